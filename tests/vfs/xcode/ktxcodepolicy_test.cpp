/*
 * Runs the background media policy through tables of cases: which work a file needs, how mode
 * texts are read, what happens to a task already queued, and how settings are filled. Each row
 * goes straight into one KTXcodePolicy function, with no queue or worker behind it, and its answer
 * is compared with the row's flags or numbers. The settings tests compare the built-in defaults
 * with the settings table, then fill the same struct from a stored configuration file. The tests
 * share no changing state, so they can run in any order.
 */
#include "vfs/xcode/ktxcodepolicy.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/ktproperties_posix.h"
#include "runtime/zrerror.h"
#include "tests/support/testutil.h"

namespace {

const int MD = KTVFSBGXCODE_METADATA, TN = KTVFSBGXCODE_THUMBNAIL;

// The starting point of the rows below: a file with content and a modification time, whose other
// fields, among them the type and the work stamps, keep the struct's defaults. A row changes just
// what it is about. The name serves as the id too.
KTVFSBGXcodeFile file(const char* name, const char* mime) {
    KTVFSBGXcodeFile f;
    f.id = name;
    f.name = name;
    f.mimeType = mime;
    f.size = 100;
    f.modified = 1700000000000;
    return f;
}

TEST(MediaPolicy, WorkPerFileTypeStampsAndModes) {
    KTVFSBGXcodeSettings defaults;
    KTVFSBGXcodeSettings noThumbs;
    noThumbs.thumbnail = KTVFSBGXCODE_MODE_NEVER;
    KTVFSBGXcodeSettings nMeta;
    nMeta.metadata = KTVFSBGXCODE_MODE_NEVER;
    KTVFSBGXcodeSettings otherLetter;
    // Modes other than "never" and "always" still ask for work: the row using these settings
    // expects both flags, as the defaults do.
    otherLetter.metadata = KTVFSBGXCODE_MODE_REMOTE;
    otherLetter.thumbnail = KTVFSBGXCODE_MODE_IO;

    // Takes the file by value and returns the changed copy, so a row can adjust a file inside the
    // table's initialiser. Both parameters suit any lambda that edits the file in place.
    auto with = [](KTVFSBGXcodeFile f, auto change) {
        change(f);
        return f;
    };
    const struct {
        const char* what;
        KTVFSBGXcodeFile f;
        // A reference, so the settings objects must be declared before the table and outlive it.
        const KTVFSBGXcodeSettings& s;
        int flags;
    } cases[] = {
        {"new jpeg", file("a.jpg", "image/jpeg"), defaults, MD | TN},
        {"png", file("a.png", "image/png"), defaults, TN},
        {"mp3", file("a.mp3", "audio/mpeg"), defaults, MD},
        {"video", file("a.mp4", "video/mp4"), defaults, MD | TN},
        {"text", file("a.txt", "text/plain"), defaults, 0},
        {"dot name jpeg", file(".a.jpg", "image/jpeg"), defaults, 0},
        {"folder", with(file("d", "image/jpeg"), [](auto& f) { f.type = 1; }), defaults, 0},
        {"empty file", with(file("e.jpg", "image/jpeg"), [](auto& f) { f.size = 0; }), defaults, 0},
        {"thumbnails never", file("a.jpg", "image/jpeg"), noThumbs, MD},
        {"metadata never", file("a.mp3", "audio/mpeg"), nMeta, 0},
        {"remote and io ask too", file("a.jpg", "image/jpeg"), otherLetter, MD | TN},
        {"stamps current",
         with(file("a.jpg", "image/jpeg"), [](auto& f) { f.mdstamp = f.tnstamp = f.modified; }),
         defaults, 0},
        {"thumbnail attempt stuck",
         with(file("a.jpg", "image/jpeg"), [](auto& f) { f.tnstamp = -1; }), defaults, MD},
        {"transcode never asked",
         with(file("a.mp4", "video/mp4"),
              [](auto& f) { f.mdstamp = f.tnstamp = f.modified, f.xcstamp = -1; }),
         defaults, 0},
    };
    // A stamp equal to the modification time means the work is done, and -1 means it was tried and
    // is not asked for again. So a jpeg with tnstamp -1 and no metadata stamp yields MD alone, and
    // one with both stamps current yields 0.
    for (const auto& c : cases)
        EXPECT_EQ(KTXcodePolicy__getAutoTaskFlags(c.f, c.s), c.flags) << c.what;
}

// The first letter decides, so "nothing" reads as "never". Null, empty and unknown texts all
// become mode 1. The last column is the stream mode derived from the parsed mode: 0 stays 0, 1 and
// 2 both give 1, and 3 gives 2.
TEST(MediaPolicy, ModesReadByFirstLetterAndNamed) {
    const struct {
        const char* text;
        int mode, stream;
    } cases[] = {{"never", 0, 0},   {"always", 1, 1}, {"io", 2, 1},    {"remote", 3, 2},
                 {"nothing", 0, 0}, {"x", 1, 1},      {nullptr, 1, 1}, {"", 1, 1}};
    for (const auto& c : cases) {
        EXPECT_EQ(KTXcodePolicy__parseMode(c.text), c.mode) << (c.text ? c.text : "(null)");
        EXPECT_EQ(KTXcodePolicy__streamMode(c.mode), c.stream);
    }
    EXPECT_STREQ(KTXcodePolicy__modeName(2), "io");
    // Names exist for modes 0 to 3; a value on either side of that range gives null instead of
    // reading past the names.
    EXPECT_EQ(KTXcodePolicy__modeName(4), nullptr);
    EXPECT_EQ(KTXcodePolicy__modeName(-1), nullptr);
    // User work and automatic work lie 100000 apart: metadata is 700 for a user here, and the
    // automatic metadata tasks in the matcher table carry 100700.
    EXPECT_EQ(KTXcodePolicy__taskPriority(KTVFSBGXCODE_KIND_METADATA, KTVFSBGXCODE_USER), 700u);
    EXPECT_EQ(KTXcodePolicy__taskPriority(KTVFSBGXCODE_KIND_THUMBNAIL, 0), 101000u);
}

TEST(MediaPolicy, MatcherReplacesKeepsOrRemoves) {
    const uint32_t kClose = 0x10001000, kScan = 0x1000, kUser = 0x500, kAddQueueMd = 0x2300;
    const struct {
        const char* what;
        uint32_t flags;
        KTVFSBGXcodeKind kind;
        int running;
        uint32_t priority;
        int removed;
        uint32_t kept;
    } cases[] = {
        // Stream close: waiting tasks stay (one task, not two); a running one is replaced.
        {"close, md waiting", kClose, KTVFSBGXCODE_KIND_METADATA, 0, 100700, 0, MD},
        {"close, md running", kClose, KTVFSBGXCODE_KIND_METADATA, 1, 100700, 1, 0},
        {"scan, tn running", kScan, KTVFSBGXCODE_KIND_THUMBNAIL, 1, 101000, 0, TN},
        {"scan, transcode", kScan, KTVFSBGXCODE_KIND_TRANSCODE, 0, 105000, 0, 0},
        {"scan, catalogue task", kScan, KTVFSBGXCODE_KIND_OTHER, 0, 100900, 0, 0},
        // addQueue metadata: an automatic-priority task is replaced, a user one stays.
        {"addQueue md auto", kAddQueueMd, KTVFSBGXCODE_KIND_METADATA, 0, 100700, 1, 0},
        {"reprioritise, user priority stays", kAddQueueMd | 0x400, KTVFSBGXCODE_KIND_METADATA, 0,
         700, 0, MD},
        {"addQueue, tn untouched", kAddQueueMd, KTVFSBGXCODE_KIND_THUMBNAIL, 0, 101000, 0, 0},
        {"user request md auto", kUser | MD, KTVFSBGXCODE_KIND_METADATA, 0, 100700, 1, 0},
        {"user request md running", kUser | MD, KTVFSBGXCODE_KIND_METADATA, 1, 100700, 0, MD},
        {"commit reset running", 0x10000500 | TN, KTVFSBGXCODE_KIND_THUMBNAIL, 1, 1000, 1, 0},
        {"remove all", 0x800, KTVFSBGXCODE_KIND_OTHER, 1, 500, 1, 0},
        {"stream names no kind", 0x300, KTVFSBGXCODE_KIND_TRANSCODE, 0, 5000, 0, 0},
    };
    // A fresh match per row, because the matcher adds its results to it. The count is 1 even for
    // rows that neither remove nor keep the task, so it counts tasks looked at, not tasks chosen.
    for (const auto& c : cases) {
        KTVFSBGXcodeMatch m;
        m.fileId = "f";
        m.flags = c.flags;
        // The answer 1 means the task is to be removed. Otherwise the kept flags name the kind of
        // work that the existing task already covers, and 0 in both leaves it alone. A waiting
        // automatic metadata task shows the difference: a stream close keeps it and sets MD, while
        // a user request removes it. When the task is running, the two answers swap.
        EXPECT_EQ(KTXcodePolicy__matchTask(&m, c.kind, c.running, c.priority), c.removed) << c.what;
        EXPECT_EQ(m.kept, c.kept) << c.what;
        EXPECT_EQ(m.matches, 1) << c.what;
    }
}

// Looks up a row by its exact name and returns null if the table has none.
const char* defaultOf(const char* name) {
    for (const ZRSettingRow& row : KTSETTINGS_MEDIA)
        if (strcmp(row.name, name) == 0) return row.defaultValue;
    return nullptr;
}

// The table, the struct's defaults and a fill without a store say the same thing.
TEST(MediaSettings, TableDefaultsAreTheStructDefaults) {
    KTVFSBGXcodeSettings s;
    // Moves the modes and the quality away from the values expected below, so a fill that left
    // them untouched would fail the test.
    s.metadata = s.thumbnail = s.stream = KTVFSBGXCODE_MODE_NEVER;
    s.quality = "changed";
    // Having no store is no error: the fill succeeds and writes the defaults. Only a missing
    // target is refused, as the last check shows.
    ASSERT_EQ(KTXcodePolicy__fillSettings(nullptr, &s), 0);
    EXPECT_EQ(s.metadata, KTXcodePolicy__parseMode(defaultOf("xcode.metadata")));
    EXPECT_EQ(s.thumbnail, KTXcodePolicy__parseMode(defaultOf("xcode.thumbnail")));
    EXPECT_EQ(s.stream, KTXcodePolicy__parseMode(defaultOf("xcode.stream")));
    EXPECT_EQ(s.quality, defaultOf("xcode.quality"));
    EXPECT_EQ(s.targetBitrate, defaultOf("xcode2.targetbitrate"));
    EXPECT_EQ(KTXcodePolicy__fillSettings(nullptr, nullptr), ZR_EINVAL);
}

// Stored texts become the settings: modes by their first letter, texts cut to their fields, a
// missing setting keeps its default.
TEST(MediaSettings, FilledFromAStore) {
    // Declared before the store, so the store is released first and the directory goes after it.
    qbtest::TempDir conf{"qbxcodeconf"};
    KTRef<KTPropertiesPOSIX> store;
    ASSERT_EQ(
        KTPropertiesPOSIX__newForFile(store.put(), (conf / "ktsrvc.conf").c_str(), 0, nullptr), 0);
    // Not a mode name, but its first letter makes it "never".
    store->setString("xcode.metadata", "nope");
    store->setString("xcode.stream", "remote");
    // Thirty characters go in and twenty are expected back, the most this field takes.
    store->setString("xcode.quality", std::string(30, 'h').c_str());
    store->setString("xcode2.targetbitrate", "1000000");
    KTVFSBGXcodeSettings s;
    ASSERT_EQ(KTXcodePolicy__fillSettings(store.get(), &s), 0);
    EXPECT_EQ(s.metadata, KTVFSBGXCODE_MODE_NEVER);
    // No thumbnail mode was stored, so this is the default showing through.
    EXPECT_EQ(s.thumbnail, KTVFSBGXCODE_MODE_ALWAYS);
    EXPECT_EQ(s.stream, KTVFSBGXCODE_MODE_REMOTE);
    EXPECT_EQ(s.quality, std::string(20, 'h'));
    EXPECT_EQ(s.targetBitrate, "1000000");
}

}  // namespace
