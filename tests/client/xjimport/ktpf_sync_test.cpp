// The folder-sync feature on the engine's real road: its commands through the device control
// RPC's "featureCommand", its records saved in the service's settings store across a restart,
// and the older engine's settings file brought over once.
#include "client/xjimport/ktpf_sync.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "client/xjimport/ktvfs_foldersync.h"
#include "core/ktevent.h"
#include "core/ktfault.h"
#include "core/ktstr.h"
#include "net/ktdiag.h"
#include "runtime/zrerror.h"
#include "runtime/zrfault.h"
#include "runtime/zrlog.h"
#include "tests/client/ktcore/acctengine.h"
#include "tests/client/ktcore/xplenginetest.h"
#include "tests/client/xjimport/taskqueue.h"
#include "tests/support/logcapture.h"
#include "tests/support/testutil.h"
#include "vfs/ktmetaapi.h"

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
        context.services = &nowhere;
        context.opener = &nowhere;
        context.queue = &queue;
        settings.context = &context;
        ASSERT_EQ(KTPFSyncFeatureFactory__new(factory.put(), settings), 0);
        ASSERT_EQ(mux->registerFeatureFactory("foldersync", factory.get(), 0), 0);
    }
    void TearDown() override {
        EngineTest::TearDown();
        KTPFSyncFeatureFactory__shutdown(factory.get());
        queue.shutdown();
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
    // The saved syncs as the service's settings store holds them.
    std::string savedSyncs() {
        KTRef<IKTSVCMuxService> entry;
        KTRef<IKTObj> extra;
        if (mux->getService(entry.put(), id.c_str()) != 0 ||
            entry->getExtraObject(extra.put()) != 0)
            return "";
        auto* store = dynamic_cast<KTProperties*>(extra.get());
        std::string value(65536, '\0');
        const int n = store ? store->getString("autoimports", value.data(), int(value.size())) : -1;
        return n > 0 ? value.substr(0, size_t(n)) : "";
    }
    // Every thread's lines from now on. The capture lives until the engine's threads are gone:
    // a line still being written must not reach a capture that went.
    qbtest::LogCapture& captureLog() {
        capture =
            std::make_unique<qbtest::LogCapture>(ZRLOG_DEBUG, qbtest::LogCapture::kAllThreads);
        return *capture;
    }

    std::unique_ptr<qbtest::LogCapture> capture;
    qbtest::TempDir data;
    NoDestinations nowhere;
    XJAutoImportContext context;
    KTRef<XJClientTaskQueue> queueRef =
        xjtest::newQueue(XJTASKQ_NOSELFSAVE, XJClientAutoImportTask__maker(&context));
    XJClientTaskQueue& queue = *queueRef;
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
    qbtest::LogCapture& log = captureLog();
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
    qbtest::LogCapture& log = captureLog();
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
    qbtest::LogCapture& log = captureLog();
    KTRef<KTStrHeap> token(new KTStrHeap("new-token"));
    auto* sink = dynamic_cast<IKTEventSink*>(factory.get());
    ASSERT_NE(sink, nullptr);
    sink->onEvent(0, &KTEVENT_TOPIC_REGISTERED, token->obj(), nullptr);
    EXPECT_TRUE(log.saw("Kicking task: " + running));
    EXPECT_FALSE(log.saw("Kicking task: " + paused));
}

}  // namespace

namespace {

// Holds the first save after the copy of its list until another save has copied its own and
// written it (the store's rename), or a bound passes: without the save lock the first, older list
// is then written last.
struct HeldSave {
    static void onSave(void* context) {
        auto* self = static_cast<HeldSave*>(context);
        std::unique_lock<std::mutex> lock(self->mutex);
        if (self->held) {
            self->later = true;
            return;
        }
        self->held = true;
        self->changed.notify_all();
        // The bound only matters when the second save waits for this one, as it should; it stays
        // below the test client's answer time.
        self->changed.wait_for(lock, std::chrono::seconds(2), [&] { return self->laterWritten; });
    }
    static int onFileCall(void* context, int op, int, size_t) {
        auto* self = static_cast<HeldSave*>(context);
        std::lock_guard<std::mutex> lock(self->mutex);
        if (op == ZRFAULT_FILE_RENAME && self->later) {
            self->laterWritten = true;
            self->changed.notify_all();
        }
        return 0;
    }
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false, later = false, laterWritten = false;
};

// Two commands whose saves finish in reverse order: the removal's list must still be the one
// kept, so that a removed sync does not come back after a restart.
TEST_F(FolderSyncTest, AnOlderSaveNeverOverwritesANewerOne) {
    share();
    const std::string first = createPaused("0", "FIRST")["syncid"];
    ASSERT_FALSE(first.empty());
    HeldSave held;
    KTPFSync__TEST_setSaveHook(&HeldSave::onSave, &held);
    zrfault__set(&HeldSave::onFileCall, &held);
    std::string second;
    std::thread creator([&] { second = createPaused("0", "SECOND")["syncid"]; });
    {
        std::unique_lock<std::mutex> lock(held.mutex);
        ASSERT_TRUE(
            held.changed.wait_for(lock, std::chrono::seconds(60), [&] { return held.held; }));
    }
    // The creation's save holds both syncs and waits before its write; the removal saves one.
    EXPECT_EQ(fault("deleteFolderSync", {{"syncid", first}}), 0);
    creator.join();
    zrfault__set(nullptr, nullptr);
    KTPFSync__TEST_setSaveHook(nullptr, nullptr);
    ASSERT_FALSE(second.empty());
    // What is saved now is what a kill would leave (a clean stop saves again).
    const std::string saved = savedSyncs();
    EXPECT_NE(saved.find(second), std::string::npos) << saved;
    EXPECT_EQ(saved.find(first), std::string::npos) << saved;
}

// Only the owner changes syncs from outside this machine: another user's valtoken, or none, is
// refused before the feature sees the command, and nothing is made.
int folderSyncValidateToken(const char* token, void*) {
    if (token && strcmp(token, "owner-token") == 0) return KTMETAAPI_TOKEN_OWNER;
    if (token && strcmp(token, "user-token") == 0) return KTMETAAPI_TOKEN_USER;
    return ZR_EACCES;
}

TEST_F(FolderSyncTest, OnlyTheOwnerChangesSyncsFromOutside) {
    const std::string address = qbtest::outsideAddress();
    if (address.empty()) GTEST_SKIP() << "no address outside loopback to call from";
    share();
    KTSVCMultiplexSettings settings;
    settings.fileApi.validateValtoken = folderSyncValidateToken;
    mux->setSettings(settings);
    const int port = nettest::listenAlsoOn(server, address);
    ASSERT_GT(port, 0);
    const std::string create =
        "/svc/api/json/featureCommand?deviceid=d&feature=foldersync&serviceid=" + id +
        "&command=createFolderSync&srcfileid=0&dstdeviceid=DEV&dstserviceid=SVC&dstfileid=X";
    const struct {
        const char* token;
        int fault;
    } cases[] = {{"user-token", KTFAULT_NOT_AUTHORIZED},
                 {"forged", KTFAULT_NOT_AUTHORIZED},
                 {"owner-token", 0}};
    for (const auto& c : cases) {
        auto reply = nettest::httpExchangeAt(address, port, "GET",
                                             create + "&valtoken=" + std::string(c.token));
        EXPECT_EQ(xpltest::faultOf(reply.body), c.fault) << c.token << ": " << reply.body;
        EXPECT_EQ(list().size(), c.fault == 0 ? 1u : 0u) << c.token;
    }
}

// The "SYNC" page on the diagnostics site: the counters, the job tables, and a reset that
// answers with the page again.
TEST_F(FolderSyncTest, TheSyncPageShowsCountersAndResets) {
    KTDiagSettings site;
    ASSERT_EQ(KTDiag__bindHTTPServer(server.http, "/wvdiag/", &site, nullptr), 0);
    const std::string auth = "Authorization: Basic " KTDIAG_DIAGAUTH_DEFAULT;
    auto page = nettest::httpExchange(server.port, "GET", "/wvdiag/SYNC", {auth});
    ASSERT_EQ(page.status, 200) << page.head;
    size_t at = 0;
    for (const char* part : {"Current State",
                             "Global Stats",
                             "?action=resetstats",
                             "(reset)",
                             "Schedule State",
                             "RUNNING",
                             "Throttle State",
                             "NO THROTTLE",
                             "Failures",
                             "Total Files TX",
                             "Total Files RX",
                             "Total Bytes TX",
                             "Total Bytes RX",
                             "LAN Bandwidth (last 5 minutes)",
                             "WAN Bandwidth (last 5 minutes)",
                             "Current Sync Jobs",
                             "ID",
                             "Status",
                             "Source",
                             "Destination",
                             "Current Copy Jobs",
                             "All Registered VFS Instances"}) {
        at = page.body.find(part, at);
        ASSERT_NE(at, std::string::npos) << part << " in order in\n" << page.body;
    }
    for (const char* action : {"schedule", "throttle"}) {
        auto section = nettest::httpExchange(server.port, "GET",
                                             std::string("/wvdiag/SYNC?action=") + action, {auth});
        EXPECT_EQ(section.status, 200) << action;
    }
    auto reset = nettest::httpExchange(server.port, "POST", "/wvdiag/SYNC?action=resetstats",
                                       {auth, "Content-Length: 0"});
    EXPECT_EQ(reset.status, 302) << reset.head;
    EXPECT_NE(reset.head.find("Location: /wvdiag/SYNC\r\n"), std::string::npos) << reset.head;
    EXPECT_EQ(KTDiag__shutdown(server.http), 0);
}

}  // namespace
