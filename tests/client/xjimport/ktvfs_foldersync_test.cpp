// The older folder-sync engine's settings file: written and read back through real files, a file
// that is not one whole message refused with its log line, and writes killed midway.
#include "client/xjimport/ktvfs_foldersync.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/ktobj.h"
#include "core/ktpktmessage.h"
#include "runtime/zrerror.h"
#include "runtime/zrlog.h"
#include "tests/support/killwriter.h"
#include "tests/support/logcapture.h"
#include "tests/support/testutil.h"

namespace {

// Derives every field from n, so that neighbouring records differ and a swapped or lost field
// shows. For n = 4: enabled, subDevId "sub4", interval 1, from 4:04 to 9:11, weekday 4 to 0. Each
// multiple of 3 has an empty subDevId, which takes an empty text through the file as well.
KTVFSFolderSyncRecord sample(int n) {
    KTVFSFolderSyncRecord r;
    r.syncId = "sync-" + std::to_string(n);
    r.srcFileId = "src" + std::to_string(n);
    r.dstFileId = "dst" + std::to_string(n);
    r.dstDeviceId = "device" + std::to_string(n);
    r.dstServiceId = "service" + std::to_string(n);
    r.enabled = n % 2 == 0;
    r.subDevId = n % 3 == 0 ? "" : "sub" + std::to_string(n);
    r.interval = n % 3;
    r.startHour = n % 24;
    r.stopHour = (n + 5) % 24;
    r.startMin = n % 60;
    r.stopMin = (n + 7) % 60;
    r.startWeekday = n % 7;
    r.stopWeekday = (n + 3) % 7;
    return r;
}

// Compares each field that sample() fills. A field added to the record has to go into both, or its
// loss in the file passes unnoticed.
bool same(const KTVFSFolderSyncRecord& a, const KTVFSFolderSyncRecord& b) {
    return a.syncId == b.syncId && a.srcFileId == b.srcFileId && a.dstFileId == b.dstFileId &&
           a.dstDeviceId == b.dstDeviceId && a.dstServiceId == b.dstServiceId &&
           a.enabled == b.enabled && a.subDevId == b.subDevId && a.interval == b.interval &&
           a.startHour == b.startHour && a.stopHour == b.stopHour && a.startMin == b.startMin &&
           a.stopMin == b.stopMin && a.startWeekday == b.startWeekday &&
           a.stopWeekday == b.stopWeekday;
}

// The stream is a temporary, so the file is closed, with its bytes handed over, before the
// function returns. Older content is cut off first.
void writeBytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

TEST(FolderSyncFile, RecordsComeBackInOrderWithEveryField) {
    qbtest::TempDir dir;
    const std::string path = KTVFSFolderSync__pathFor(dir.path());
    EXPECT_EQ(path, dir.path() + "/.xjdata/xjfoldersync");
    for (int count : {0, 1, 2, 40}) {
        std::vector<KTVFSFolderSyncRecord> written;
        // Starting at count gives each round other records at the same places: 1, then 2 and 3,
        // then 40 to 79. What a former round left in the file cannot pass for the new list.
        for (int i = 0; i < count; ++i) written.push_back(sample(i + count));
        ASSERT_EQ(KTVFSFolderSync__writeFile(path, written), 0);
        // The list starts with a record in it, so the reader has to replace its content and not
        // append; for count 0 it has to empty it.
        std::vector<KTVFSFolderSyncRecord> read{sample(99)};
        ASSERT_EQ(KTVFSFolderSync__readFile(path, &read), 0);
        ASSERT_EQ(read.size(), written.size()) << count;
        for (size_t i = 0; i < read.size(); ++i) EXPECT_TRUE(same(read[i], written[i])) << i;
    }
}

// A file built field by field as the older engine wrote it: the reader takes the numbered fields.
TEST(FolderSyncFile, AFileOfTheOlderEngineIsRead) {
    qbtest::TempDir dir;
    KTRef<KTPKTMessage> root(KTPKTMessage__new(nullptr));
    for (int i = 0; i < 2; ++i) {
        // Each record is a child message under field 0 of the root. Fields 0 to 4 are the texts
        // and field 5 the enabled flag, here 0 for the first record and 1 for the second. The
        // later fields are left out, and a missing interval must read as 0.
        KTRef<KTPKTMessage> child(KTPKTMessage__new(root.get()));
        child->setCString(0, ("id" + std::to_string(i)).c_str());
        child->setCString(1, "S");
        child->setCString(2, "D");
        child->setCString(3, "DEV");
        child->setCString(4, "SVC");
        child->setSInt(5, i);
        root->addMessage(0, child.get());
    }
    // The first call, without a buffer, only gives the size; the second fills the buffer made from
    // it.
    std::string bytes(size_t(root->serialize(nullptr, 0)), '\0');
    root->serialize(bytes.data(), int64_t(bytes.size()));
    const std::string path = dir.path() + "/xjfoldersync";
    writeBytes(path, bytes);
    std::vector<KTVFSFolderSyncRecord> read;
    ASSERT_EQ(KTVFSFolderSync__readFile(path, &read), 0);
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[1].syncId, "id1");
    EXPECT_EQ(read[1].dstServiceId, "SVC");
    EXPECT_FALSE(read[0].enabled);
    EXPECT_TRUE(read[1].enabled);
    EXPECT_EQ(read[0].interval, 0);
}

TEST(FolderSyncFile, BrokenFilesAreRefusedWithTheirLogLine) {
    qbtest::TempDir dir;
    const std::string path = dir.path() + "/xjfoldersync";
    ASSERT_EQ(KTVFSFolderSync__writeFile(path, {sample(1), sample(2)}), 0);
    std::stringstream whole;
    whole << std::ifstream(path, std::ios::binary).rdbuf();
    const std::string good = whole.str();
    // Messages written one after the other read as one message holding the fields of both, so good
    // + stray is the valid records plus a field 1 that does not belong at the root.
    KTRef<KTPKTMessage> other(KTPKTMessage__new(nullptr));
    other->setCString(1, "stray");
    std::string stray(size_t(other->serialize(nullptr, 0)), '\0');
    other->serialize(stray.data(), int64_t(stray.size()));
    // The byte strings carry their length, since a plain literal would end at a zero byte. The
    // literal before "abc" is split because a hex escape takes every hex digit after it, and a, b
    // and c are such digits.
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"cut short", good.substr(0, good.size() - 3)},
        {"garbage", std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", 11)},
        {"a text where the records belong", std::string("\x02\x03"
                                                        "abc",
                                                        5)},
        {"a second field beside the records", good + stray},
        {"a value of no known type", std::string("\xff\xff\xff\xff\x01", 5)},
    };
    for (const Case& c : cases) {
        writeBytes(path, c.bytes);
        // A capture for each case, so the line of an earlier case cannot satisfy this one. The
        // list must stay empty even where the records themselves were whole, as with the second
        // field beside them.
        qbtest::LogCapture log(ZRLOG_DEBUG);
        std::vector<KTVFSFolderSyncRecord> read;
        EXPECT_NE(KTVFSFolderSync__readFile(path, &read), 0) << c.name;
        EXPECT_TRUE(read.empty()) << c.name;
        EXPECT_TRUE(
            log.saw("Failed to fetch folder syncs from disk!! Couldn't parse file "
                    "stream!"))
            << c.name;
    }
    // A missing file has its own answer and its own log line, which holds a fixed name and not the
    // path asked for.
    qbtest::LogCapture log(ZRLOG_DEBUG);
    std::vector<KTVFSFolderSyncRecord> read;
    EXPECT_EQ(KTVFSFolderSync__readFile(dir.path() + "/none", &read), ZR_ENOENT);
    EXPECT_TRUE(log.saw(".xjfoldersync doesn't exist!"));
}

// Killed at any moment of its writes, the writer leaves one whole generation behind.
TEST(FolderSyncFile, AWriteKilledMidwayLeavesTheOldFileOrTheNew) {
    qbtest::TempDir dir;
    const std::string path = KTVFSFolderSync__pathFor(dir.path());
    // The generation can be read back from any of its records: with at most 50 records, the ids
    // from gen * 100 upward never run into the next generation's. Generation 7 has 8 records,
    // sync-700 to sync-707. The changing length also shows a mix of two generations.
    auto generation = [](int gen) {
        std::vector<KTVFSFolderSyncRecord> records;
        for (int i = 0; i < 1 + gen % 50; ++i) records.push_back(sample(gen * 100 + i));
        return records;
    };
    for (int round = 0; round < 5; ++round) {
        ASSERT_TRUE(qbtest::killWriterMidway(
            3 + round, [&](int gen) { return KTVFSFolderSync__writeFile(path, generation(gen)); }));
        std::vector<KTVFSFolderSyncRecord> read;
        // A missing file fails too, so the writer must have completed at least one write before
        // its kill.
        ASSERT_EQ(KTVFSFolderSync__readFile(path, &read), 0) << round;
        ASSERT_FALSE(read.empty());
        // Drops the five characters of "sync-" and divides: "sync-700" gives 700 / 100 = 7. The
        // whole file is then compared with that generation made anew.
        const int gen = std::stoi(read[0].syncId.substr(5)) / 100;
        const auto expected = generation(gen);
        ASSERT_EQ(read.size(), expected.size()) << round;
        for (size_t i = 0; i < read.size(); ++i) EXPECT_TRUE(same(read[i], expected[i]));
    }
}

}  // namespace
