// The folder-sync feature on the engine's real road: its commands through the device control
// RPC's "featureCommand", its records saved in the service's settings store across a restart,
// and the older engine's settings file brought over once.
#include "client/xjimport/ktpf_sync.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "client/xjimport/ktvfs_foldersync.h"
#include "core/ktevent.h"
#include "core/ktfault.h"
#include "core/ktstr.h"
#include "runtime/zrlog.h"
#include "tests/client/ktcore/acctengine.h"
#include "tests/client/ktcore/xplenginetest.h"
#include "tests/support/logcapture.h"

namespace {

using accttest::featureCommand;
using accttest::fieldOf;
using accttest::recordsOf;
using Records = std::vector<std::map<std::string, std::string>>;

// No destination is known and none opens: a run of these syncs ends at once, sending nothing.
class NoDestinations : public IXJImportServices, public IXJImportVFSOpener {
  public:
    std::string getServiceVersion(const char*, const char*) override { return ""; }
    std::string getAPIURL(const char*, const char*) override { return ""; }
    int64_t getSpace(const char*, const char*) override { return -1; }
    void useSpace(const char*, const char*, int64_t) override {}
    void updateService(const char*, const char*) override {}
    std::string getValtoken() override { return ""; }
    int openVFS(const char*, const char*, const char*, IKTVFS** out) override {
        *out = nullptr;
        return ZR_ENOENT;
    }
};

class FolderSyncTest : public xpltest::EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        // The syncs' file maps go below a private data folder.
        setenv("XDG_DATA_HOME", data.path().c_str(), 1);
        KTPFSyncSettings settings;
        settings.multiplexer = mux.get();
        settings.services = &nowhere;
        settings.opener = &nowhere;
        ASSERT_EQ(KTPFSyncFeatureFactory__new(factory.put(), settings), 0);
        ASSERT_EQ(mux->registerFeatureFactory("foldersync", factory.get(), 0), 0);
    }
    void TearDown() override {
        EngineTest::TearDown();
        KTPFSyncFeatureFactory__shutdown(factory.get());
        unsetenv("XDG_DATA_HOME");
    }
    void share() {
        start();
        id = add(folderA.path(), "Source");
        ASSERT_FALSE(id.empty());
    }
    nettest::HttpReply command(const std::string& word, const xpltest::Args& args = {}) {
        xpltest::Args all{{"command", word}};
        all.insert(all.end(), args.begin(), args.end());
        return featureCommand(*this, "foldersync", id, all);
    }
    int fault(const std::string& word, const xpltest::Args& args = {}) {
        return xpltest::faultOf(command(word, args).body);
    }
    Records list() {
        auto reply = command("listFolderSyncs", {{"serviceid", id}});
        EXPECT_EQ(xpltest::faultOf(reply.body), 0) << reply.body;
        return recordsOf(reply.body, "syncid");
    }
    // A paused sync of source folder `src` into DEV:SVC:`dst`: its record.
    std::map<std::string, std::string> createPaused(const std::string& src,
                                                    const std::string& dst) {
        auto reply = command("createFolderSync", {{"valtoken", "v"},
                                                  {"srcfileid", src},
                                                  {"dstdeviceid", "DEV"},
                                                  {"dstserviceid", "SVC"},
                                                  {"dstfileid", dst},
                                                  {"isenabled", "no"}});
        EXPECT_EQ(xpltest::faultOf(reply.body), 0) << reply.body;
        Records records = recordsOf(reply.body, "syncid");
        return records.empty() ? std::map<std::string, std::string>{} : records[0];
    }
    std::string olderFile() { return KTVFSFolderSync__pathFor(folderA.path()); }

    qbtest::TempDir data;
    NoDestinations nowhere;
    KTRef<IKTSVCFeatureFactory> factory;
    std::string id;
};

TEST_F(FolderSyncTest, CommandsCreateListChangeAndRemoveSyncs) {
    share();
    // Missing arguments and commands that do nothing.
    EXPECT_EQ(fault("createFolderSync", {{"valtoken", "v"},
                                         {"srcfileid", "0"},
                                         {"dstdeviceid", "DEV"},
                                         {"dstserviceid", "SVC"}}),
              KTFAULT_INVALID_ARGUMENT);
    EXPECT_TRUE(list().empty());
    const struct {
        const char* command;
        xpltest::Args args;
        int fault;
    } plain[] = {
        {"setProvFlags", {}, 0},
        {"getFolderSyncProgress", {{"syncid", "x"}}, KTFAULT_NOT_IMPLEMENTED},
        {"getFolderSyncProgress", {}, KTFAULT_NOT_IMPLEMENTED},
        {"noSuchCommand", {}, KTFAULT_NOT_IMPLEMENTED},
        {"updateFolderSync", {{"syncid", "nosuchsync"}}, KTFAULT_NOT_IMPLEMENTED},
        {"deleteFolderSync", {{"syncid", "nosuchsync"}}, KTFAULT_NOT_IMPLEMENTED},
    };
    for (const auto& c : plain) EXPECT_EQ(fault(c.command, c.args), c.fault) << c.command;

    auto record = createPaused("0", "D1");
    const std::string syncId = record["syncid"];
    ASSERT_FALSE(syncId.empty());
    EXPECT_EQ(record["isenabled"], "0");
    EXPECT_EQ(record["state"], "4");
    EXPECT_EQ(record["srcfileid"], "0");
    EXPECT_EQ(record["dstdeviceid"], "DEV");
    EXPECT_EQ(record["dstserviceid"], "SVC");
    EXPECT_EQ(record["dstfileid"], "D1");
    Records all = list();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]["syncid"], syncId);

    // The same destination again is accepted; a new one shows in the record.
    EXPECT_EQ(fault("updateFolderSync", {{"syncid", syncId},
                                         {"dstdeviceid", "DEV"},
                                         {"dstserviceid", "SVC"},
                                         {"dstfileid", "D1"}}),
              0);
    auto moved = command("updateFolderSync", {{"syncid", syncId},
                                              {"dstdeviceid", "DEV2"},
                                              {"dstserviceid", "SVC2"},
                                              {"dstfileid", "D2"}});
    EXPECT_EQ(fieldOf(moved.body, "dstfileid"), "D2") << moved.body;
    EXPECT_EQ(fault("updateFolderSync", {{"syncid", syncId}, {"dstfileid", "D3"}}),
              KTFAULT_NOT_IMPLEMENTED);

    // The disabled flag is kept as given; without one the answer is an empty text.
    EXPECT_EQ(fieldOf(command("getProperties").body, "syncingdisabled"), "");
    EXPECT_EQ(fault("setProperties", {{"syncingdisabled", "1"}}), 0);
    EXPECT_EQ(fieldOf(command("getProperties").body, "syncingdisabled"), "1");

    EXPECT_EQ(fault("deleteFolderSync", {{"syncid", syncId}}), 0);
    EXPECT_TRUE(list().empty());
    EXPECT_EQ(fault("deleteFolderSync", {{"syncid", syncId}}), KTFAULT_NOT_IMPLEMENTED);
}

TEST_F(FolderSyncTest, SyncsAreSavedAndComeBackAfterARestart) {
    share();
    std::set<std::string> made;
    for (int i = 0; i < 3; ++i) made.insert(createPaused("0", "D" + std::to_string(i))["syncid"]);
    ASSERT_EQ(fault("deleteFolderSync", {{"syncid", *made.begin()}}), 0);
    made.erase(made.begin());
    restart();
    std::set<std::string> back;
    for (auto& r : list()) {
        back.insert(r["syncid"]);
        EXPECT_EQ(r["isenabled"], "0");
    }
    EXPECT_EQ(back, made);
}

TEST_F(FolderSyncTest, TheOlderSettingsFileIsMigratedOnce) {
    std::vector<KTVFSFolderSyncRecord> older(2);
    older[0].srcFileId = "0";
    older[0].dstDeviceId = "DEV";
    older[0].dstServiceId = "SVC";
    older[0].dstFileId = "OLD1";
    older[0].enabled = false;
    older[1] = older[0];
    older[1].dstFileId = "OLD2";
    ASSERT_EQ(KTVFSFolderSync__writeFile(olderFile(), older), 0);
    qbtest::LogCapture log(ZRLOG_DEBUG, qbtest::LogCapture::kAllThreads);
    share();
    EXPECT_TRUE(log.saw("Migrating Sync Feature on service ["));
    Records first = list();
    ASSERT_EQ(first.size(), 2u);
    std::set<std::string> dst;
    for (auto& r : first) dst.insert(r["dstfileid"]);
    EXPECT_EQ(dst, (std::set<std::string>{"OLD1", "OLD2"}));
    EXPECT_FALSE(std::filesystem::exists(olderFile()));
    log.clear();
    restart();
    EXPECT_FALSE(log.saw("Migrating Sync Feature"));
    EXPECT_EQ(list().size(), 2u);
}

TEST_F(FolderSyncTest, ABrokenSettingsFileIsLoggedAndRemoved) {
    std::filesystem::create_directories(folderA.path() + "/.xjdata");
    std::ofstream(olderFile(), std::ios::binary) << std::string("\xff\xff\xff\xff\x01", 5);
    qbtest::LogCapture log(ZRLOG_DEBUG, qbtest::LogCapture::kAllThreads);
    share();
    EXPECT_TRUE(log.saw("Failed to parse old folder syncs"));
    EXPECT_TRUE(list().empty());
    EXPECT_FALSE(std::filesystem::exists(olderFile()));
}

}  // namespace

namespace {

// A device registration runs every finished sync again; paused ones stay paused.
TEST_F(FolderSyncTest, RegistrationKicksFinishedSyncs) {
    share();
    auto reply = command("createFolderSync", {{"valtoken", "v"},
                                              {"srcfileid", "0"},
                                              {"dstdeviceid", "DEV"},
                                              {"dstserviceid", "SVC"},
                                              {"dstfileid", "RUN"}});
    const std::string running = fieldOf(reply.body, "syncid");
    ASSERT_FALSE(running.empty()) << reply.body;
    const std::string paused = createPaused("0", "PAUSED")["syncid"];
    // This factory has no import work, so the run ends at once: up to date or in error.
    bool finished = false;
    for (int i = 0; i < 600 && !finished; ++i) {
        for (auto& r : list())
            if (r["syncid"] == running && r["isenabled"] == "1" &&
                (r["state"] == "3" || r["state"] == "4"))
                finished = true;
        if (!finished) usleep(50000);
    }
    ASSERT_TRUE(finished);
    qbtest::LogCapture log(ZRLOG_DEBUG, qbtest::LogCapture::kAllThreads);
    KTRef<KTStrHeap> token(new KTStrHeap("new-token"));
    auto* sink = dynamic_cast<IKTEventSink*>(factory.get());
    ASSERT_NE(sink, nullptr);
    sink->onEvent(0, &KTEVENT_TOPIC_REGISTERED, token->obj(), nullptr);
    EXPECT_TRUE(log.saw("Kicking task: " + running));
    EXPECT_FALSE(log.saw("Kicking task: " + paused));
}

}  // namespace
