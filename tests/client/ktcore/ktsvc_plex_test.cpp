// The service multiplexer on the real HTTP server on loopback: plain-folder VFSs exported as
// services, their file APIs called through "/svc/xpl/<id>/api", the "/files" route reaching a
// recording handler, listeners' vetoes, busy and idle events through the real event server,
// service commands, features and the diagnostics page; and a catalogue service's downloads on
// the server's event loop.
#include "client/ktcore/ktsvc_plex.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "catalogue/ktvfs_fsdb.h"
#include "core/ktstr.h"
#include "net/ktdiag.h"
#include "net/ktrpcevtsrv.h"
#include "runtime/ktfile.h"
#include "runtime/zrthread.h"
#include "tests/client/ktcore/svcnode_double.h"
#include "tests/client/ktcore/xplengine.h"
#include "tests/net/http_exchange.h"
#include "tests/support/ktrender.h"
#include "tests/support/logcapture.h"
#include "tests/support/nethelp.h"
#include "tests/support/testutil.h"
#include "tests/vfs/ktvfs_folder.h"
#include "vfs/ktfilecopytracker.h"
#include "vfs/ktmetaapifileserver.h"

namespace {

using svctest::TestNode;

// Stands in for the file server: answers which prefix (service) and path it was given.
class RecordingFiles : public KTObjImpl<IKTHTTPServerHandler> {
  public:
    explicit RecordingFiles(const char* prefix) : prefix_(prefix) {}
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ || iid == KTTYPE_IID_IKTHTTPSERVERHANDLER)
            return KTObj__answer(static_cast<IKTHTTPServerHandler*>(this), out);
        return ZR_ENOENT;
    }
    int check(IKTHTTPServerClientExt*, IKTHTTPServerRequestExt*) override { return 0; }
    int handle(IKTHTTPServerClientExt*, IKTHTTPServerRequestExt* rq,
               IKTHTTPServerResponseExt* rs) override {
        const std::string body = prefix_ + " " + rq->getPath();
        rs->setStatus(200, nullptr);
        rs->setHeader("Content-Length", std::to_string(body.size()).c_str());
        rs->write(body.data(), int(body.size()));
        return 0;
    }

  private:
    std::string prefix_;
};

int recordingFiles(IKTHTTPServerHandler** out, IKTVFS*, IKTVFSProgressTracker*, const char* p) {
    *out = new RecordingFiles(p);
    return 0;
}

class Listener : public KTObjImpl<IKTServiceEventListener> {
  public:
    explicit Listener(int answer) : answer(answer) {}
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ) return KTObj__answer(static_cast<IKTObj*>(this), out);
        return ZR_ENOENT;
    }
    int onServiceOperation(IKTSVCMuxService* entry, const char* operation) override {
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(std::string(entry->getID()) + ":" + operation);
        return answer;
    }
    std::vector<std::string> operations() {
        std::lock_guard<std::mutex> lock(mutex);
        return seen;
    }
    std::atomic<int> answer;
    std::mutex mutex;
    std::vector<std::string> seen;
};

class Feature : public KTObjImpl<IKTSVCFeature> {
  public:
    explicit Feature(uint32_t state) : state(state) {}
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ) return KTObj__answer(static_cast<IKTObj*>(this), out);
        return ZR_ENOENT;
    }
    uint32_t getState() override { return state; }
    int setState(uint32_t value, uint32_t mask) override {
        state = (state & ~mask) | (value & mask);
        return 0;
    }
    int setActive(int on) override {
        return setState(on ? uint32_t(KTSVCFEATURE_ACTIVE) : 0u, KTSVCFEATURE_ACTIVE);
    }
    int serviceCommand(const KTRPCMethod_s*, IKTRPCContext*, IKTRPCEnvelope*,
                       IKTRPCEnvelope*) override {
        return 602;
    }
    std::atomic<uint32_t> state;
};

class Factory : public KTObjImpl<IKTSVCFeatureFactory> {
  public:
    explicit Factory(bool supports) : supports(supports) {}
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ) return KTObj__answer(static_cast<IKTObj*>(this), out);
        return ZR_ENOENT;
    }
    int supportsService(IKTSVCMuxService*) override { return supports ? 0 : ZR_EUNSUPP; }
    int createFeature(IKTSVCFeature** out, const KTSVCFeatureFactoryRecord*,
                      IKTSVCMuxService*) override {
        if (!supports) return ZR_EUNSUPP;
        auto* f = new Feature(KTSVCFEATURE_ENABLED | KTSVCFEATURE_ACTIVE | KTSVCFEATURE_USERCTRL);
        made.push_back(KTRef<Feature>::retain(f));
        *out = f;
        return 0;
    }
    int deviceCommand(const KTRPCMethod_s*, IKTRPCContext*, IKTRPCEnvelope*,
                      IKTRPCEnvelope*) override {
        return 602;
    }
    bool supports;
    std::vector<KTRef<Feature>> made;
};

// The multiplexer's fall-back for commands nobody else takes.
class Fallback : public KTObjImpl<IKTServiceCommandHandler> {
  public:
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ) return KTObj__answer(static_cast<IKTObj*>(this), out);
        return ZR_ENOENT;
    }
    int handleServiceCommand(const char* serviceId, const char* command, const KTRPCMethod_s*,
                             IKTRPCContext*, IKTRPCEnvelope*, IKTRPCEnvelope* rs) override {
        if (strcmp(command, "eject") != 0) return ZR_EUNSUPP;
        rs->setString("ejected", serviceId);
        return 0;
    }
};

class SvcPlexTest : public ::testing::Test {
  protected:
    void SetUp() override {
        KTSVCMultiplex__TEST_setFileServerFactory(&recordingFiles);
        zrtp__setDefault(server.pool);
        qbtest::writeFile(rootA / "a.txt", "alpha");
        qbtest::writeFile(rootB / "b.txt", "bravo");
        ASSERT_EQ(KTVFSFolder__new(vfsA.put(), rootA.path().c_str(), "svcA"), 0);
        ASSERT_EQ(KTVFSFolder__new(vfsB.put(), rootB.path().c_str(), "svcB"), 0);
        ASSERT_EQ(KTSVCMultiplex__new(mux.put(), node.get(), nullptr, server.http, "/svc/xpl",
                                      server.loop_.em, server.pool),
                  0);
    }
    void TearDown() override {
        if (mux) mux->shutdown();
        mux.reset();
        zrtp__setDefault(nullptr);
        KTSVCMultiplex__TEST_setFileServerFactory(nullptr);
    }
    int exportBoth() {
        int rc = mux->exportVFSService(nullptr, "xxj:plugfs", "svcA", "Music", vfsA.get(), nullptr);
        if (rc == 0)
            rc = mux->exportVFSService(nullptr, "xxj:plugfs:disk", "svcB", "Photos", vfsB.get(),
                                       nullptr);
        return rc;
    }
    nettest::HttpReply get(const std::string& path) {
        return nettest::httpExchange(server.port, "GET", path);
    }

    nettest::Server server{nullptr, "/"};
    qbtest::TempDir rootA, rootB;
    KTRef<KTVFSFolder> vfsA, vfsB;
    KTRef<TestNode> node{new TestNode()};
    KTRef<KTSVCMultiplex> mux;
};

std::string field(const std::string& body, const std::string& name) {
    std::smatch m;
    if (std::regex_search(body, m, std::regex("\"" + name + "\"\\s*:\\s*\"([^\"]*)\"")))
        return m[1];
    return "";
}

// A copy of an exported catalogue's root folder (named ".") over the old interface, while the
// multiplexer runs, is named after the exported service; without a running multiplexer, or
// for a service that is not exported, the root keeps its name ".", which the destination
// refuses.
TEST_F(SvcPlexTest, OldInterfaceCopyOfAnExportedRootTakesTheServiceName) {
    qbtest::TempDir shared, to;
    qbtest::writeFile(shared / "c.txt", "charlie");
    zrtp_s* worker = nullptr;
    ASSERT_EQ(zrtp__new(&worker, "COPYMIG", 1, -1), 0);
    KTVFSFSDBSettings settings;
    settings.basePath = shared.path().c_str();
    settings.workerPool = worker;
    KTRef<KTVFSFSDB> catalogue;
    ASSERT_EQ(KTVFSFSDB__new(catalogue.put(), settings), 0);
    catalogue->setVFSID("svcC");
    ASSERT_EQ(
        mux->exportVFSService(nullptr, "xxj:plugfs", "svcC", "Holiday", catalogue.get(), nullptr),
        0);
    KTRef<KTVFSFolder> destination;
    ASSERT_EQ(KTVFSFolder__new(destination.put(), to.path().c_str(), "dst"), 0);
    KTRef<IKTMetadataFile> root, target;
    ASSERT_EQ(catalogue->getFileByID(nullptr, "0", 0, root.put()), 0);
    EXPECT_STREQ(root->getName(), ".");
    ASSERT_EQ(destination->getFileByID(nullptr, "0", 0, target.put()), 0);
    auto copyRoot = [&] {
        KTRef<KTVFSCopy> copy;
        EXPECT_EQ(KTVFSCopy__create(copy.put(), nullptr), 0);
        return copy->copyObject(nullptr, catalogue.get(), root.get(), destination.get(),
                                target.get());
    };

    EXPECT_EQ(copyRoot(), ZR_EINVAL) << "no multiplexer runs";
    ASSERT_EQ(KTSVCMultiplex__setInstance(mux.get()), 0);
    EXPECT_EQ(copyRoot(), 0);
    EXPECT_EQ(qbtest::readFile(to / "Holiday/c.txt"), "charlie");
    ASSERT_EQ(mux->unexportVFSService("svcC"), 0);
    EXPECT_EQ(copyRoot(), ZR_EINVAL) << "no service of that id";
    ASSERT_EQ(KTSVCMultiplex__setInstance(nullptr), 0);
    catalogue->notifyVFSShutdown();
    catalogue.reset();
    zrtp__shutdown(worker, 1);
}

// Two services answer their own file API; once one is unexported its requests answer 404 and
// the other keeps serving.
TEST_F(SvcPlexTest, FileAPIOfTwoServicesAndUnexport) {
    ASSERT_EQ(exportBoth(), 0);
    EXPECT_EQ(node->names(), (std::vector<std::string>{"Music", "Photos"}));
    nettest::HttpReply a = get("/svc/xpl/svcA/api/json/getFile?fileid=a.txt");
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(field(a.body, "name"), "a.txt");
    nettest::HttpReply b = get("/svc/xpl/svcB/api/json/listFiles?parentid=0");
    EXPECT_EQ(b.status, 200);
    EXPECT_NE(b.body.find("b.txt"), std::string::npos);
    EXPECT_EQ(b.body.find("a.txt"), std::string::npos);

    EXPECT_EQ(mux->unexportVFSService("svcA"), 0);
    EXPECT_EQ(get("/svc/xpl/svcA/api/json/getFile?fileid=a.txt").status, 404);
    EXPECT_EQ(get("/svc/xpl/svcA/files/a.txt").status, 404);
    EXPECT_EQ(get("/svc/xpl/svcB/api/json/getFile?fileid=b.txt").status, 200);
    EXPECT_EQ(node->names(), (std::vector<std::string>{"Photos"}));
    EXPECT_EQ(mux->unexportVFSService("svcA"), ZR_ENOENT);
}

// Crafted ids and paths reach only the service they name, or nothing.
TEST_F(SvcPlexTest, RequestsReachOnlyTheNamedService) {
    ASSERT_EQ(exportBoth(), 0);
    const std::string longId(KTSVCMUX_ID_MAX, 'L');
    ASSERT_EQ(
        mux->exportVFSService(nullptr, "xxj:plugfs", longId.c_str(), "Long", vfsB.get(), nullptr),
        0);
    struct Case {
        std::string path;
        int status;
        std::string reached;  // the body's prefix for a /files route, or a text the body holds
    };
    const Case cases[] = {
        {"/svc/xpl/svcA/files/a.txt", 200, "/svc/xpl/svcA/files "},
        {"/svc/xpl/svcA/albums/x", 200, "/svc/xpl/svcA/files "},
        {"/svc/xpl//svcA//files/a.txt", 200, "/svc/xpl/svcA/files "},
        {"/svc/xpl//svcA//api/json/getFile?fileid=a.txt", 200, "a.txt"},
        {"/svc/xpl/svcB/files/b.txt", 200, "/svc/xpl/svcB/files "},
        {"/svc/xpl/" + longId + "/files/x", 200, "/svc/xpl/" + longId + "/files "},
        {"/svc/xpl/" + longId + "X/files/x", 404, ""},
        {"/svc/xpl/svcA", 404, ""},
        {"/svc/xpl/svcA?x=/files", 404, ""},
        {"/svc/xpl/svcC/files/a.txt", 404, ""},
        {"/svc/xpl/svcAB/files/a.txt", 404, ""},
        {"/svc/xpl/svc%41/files/a.txt", 404, ""},
        {"/svc/xpl/../svcB/files/b.txt", 404, ""},
        {"/svc/xpl/%2e%2e/svcB/files/b.txt", 404, ""},
        {"/svc/xpl/svcA/other/x", 500, ""},
        {"/svc/xpl/svcA/filesX/a.txt", 500, ""},
        // The file API of svcA knows nothing of svcB's files or of anything above its folder.
        {"/svc/xpl/svcA/api/json/getFile?fileid=b.txt", 500, "804"},
        {"/svc/xpl/svcA/api/json/getFile?fileid=..%2Fb.txt", 500, "\"ecode\""},
        {"/svc/xpl/svcA/api/json/getFile?fileid=%2Fetc%2Fpasswd", 500, "\"ecode\""},
        {"/svc/xpl/svcA/api/json/listFiles?parentid=..", 500, "\"ecode\""},
    };
    for (const Case& c : cases) {
        nettest::HttpReply r = get(c.path);
        EXPECT_EQ(r.status, c.status) << c.path << "\n" << r.body;
        if (!c.reached.empty()) {
            EXPECT_NE(r.body.find(c.reached), std::string::npos) << c.path << "\n" << r.body;
        }
        EXPECT_EQ(r.body.find("bravo"), std::string::npos) << c.path;
    }
}

// A listener that vetoes stops every file request of every service (500), while file API
// methods still run and leave the last operation time as it was.
TEST_F(SvcPlexTest, ListenerVetoStopsFileRequests) {
    ASSERT_EQ(exportBoth(), 0);
    KTRef<IKTSVCMuxService> entryA;
    ASSERT_EQ(mux->getService(entryA.put(), "svcA"), 0);
    KTRef<Listener> watcher(new Listener(0));
    ASSERT_EQ(entryA->addOperationListener(watcher.get()), 0);
    EXPECT_EQ(get("/svc/xpl/svcA/files/a.txt").status, 200);
    EXPECT_EQ(get("/svc/xpl/svcA/api/json/getFile?fileid=a.txt").status, 200);
    EXPECT_EQ(watcher->operations(),
              (std::vector<std::string>{"svcA:svcA/files/a.txt", "svcA:getFile"}));
    char text[64];
    entryA->getLastOperationText(text, sizeof text);
    EXPECT_STREQ(text, "getFile");

    KTRef<Listener> veto(new Listener(1));
    ASSERT_EQ(mux->addServiceEventListener(veto.get()), 0);
    const int64_t before = entryA->getLastOperationTime();
    const int64_t muxBefore = mux->getLastOperationTime();
    EXPECT_EQ(get("/svc/xpl/svcA/files/a.txt").status, 500);
    EXPECT_EQ(get("/svc/xpl/svcB/files/b.txt").status, 500);
    EXPECT_EQ(get("/svc/xpl/svcA/api/json/getFile?fileid=a.txt").status, 200);
    EXPECT_EQ(entryA->getLastOperationTime(), before);
    EXPECT_EQ(mux->getLastOperationTime(), muxBefore);
    EXPECT_EQ(veto->operations().size(), 3u);
    EXPECT_EQ(watcher->operations().size(), 2u);  // the multiplexer's veto comes first

    // An entry's own listener vetoes only its service.
    EXPECT_EQ(mux->removeServiceEventListener(veto.get()), 0);
    EXPECT_EQ(mux->removeServiceEventListener(veto.get()), ZR_ENOENT);
    watcher->answer = 1;
    EXPECT_EQ(get("/svc/xpl/svcA/files/a.txt").status, 500);
    EXPECT_EQ(get("/svc/xpl/svcB/files/b.txt").status, 200);

    KTRef<Listener> more[4];
    for (int i = 0; i < 3; ++i) {
        more[i].reset(new Listener(0));
        EXPECT_EQ(mux->addServiceEventListener(more[i].get()), 0);
    }
    more[3].reset(new Listener(0));
    EXPECT_EQ(mux->addServiceEventListener(more[3].get()), 0);
    KTRef<Listener> fifth(new Listener(0));
    EXPECT_EQ(mux->addServiceEventListener(fifth.get()), ZR_ENOSPC);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(entryA->addOperationListener(more[i].get()), 0) << i;
    EXPECT_EQ(entryA->addOperationListener(fifth.get()), ZR_ENOSPC);
}

// Downloads from several threads at once: a listener hears each once while it is there and
// none after it left, and the last operation is the one they all made.
TEST_F(SvcPlexTest, ConcurrentRequestsAreEachHeardOnce) {
    ASSERT_EQ(exportBoth(), 0);
    KTRef<IKTSVCMuxService> entryA;
    ASSERT_EQ(mux->getService(entryA.put(), "svcA"), 0);
    KTRef<Listener> counter(new Listener(0));
    ASSERT_EQ(entryA->addOperationListener(counter.get()), 0);
    constexpr int kThreads = 4, kEach = 20;
    auto burst = [&] {
        std::atomic<int> served{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < kEach; ++i)
                    if (get("/svc/xpl/svcA/files/a.txt").status == 200) ++served;
            });
        for (auto& t : threads) t.join();
        return served.load();
    };
    EXPECT_EQ(burst(), kThreads * kEach);
    EXPECT_EQ(counter->operations().size(), size_t(kThreads * kEach));
    ASSERT_EQ(entryA->removeOperationListener(counter.get()), 0);
    EXPECT_EQ(burst(), kThreads * kEach);
    EXPECT_EQ(counter->operations().size(), size_t(kThreads * kEach));
    char text[64];
    entryA->getLastOperationText(text, sizeof text);
    EXPECT_STREQ(text, "svcA/files/a.txt");
}

int64_t g_clock = 0;
int64_t testClock() {
    return g_clock;
}

// Long-poll clients hear "idle" once more than a minute passed without disk activity, then
// "busy" after the next service operation.
TEST_F(SvcPlexTest, BusyAndIdleEventsInOrder) {
    // The activity monitor is process-wide: earlier tests left activity stamped on the real
    // clock, so the test clock starts there (a smaller start would make that activity "future").
    g_clock = zrtime__getTicks();
    KTSystemActivityMonitor__TEST_setClock(&testClock);
    KTRef<IKTRPCEventServer> evt;
    ASSERT_EQ(KTRPCEventServer__new(evt.put(), server.loop_.em, server.pool, nullptr, nullptr), 0);
    ASSERT_EQ(server.http->registerHandler("/svc/evt", evt.get()), 0);
    ASSERT_EQ(KTRPCEventServer__setInstance(evt.get()), 0);
    auto call = [&](const std::string& method, const std::string& query) {
        return nettest::httpExchange(server.port, "GET", "/svc/evt/json/" + method + "?" + query)
            .body;
    };
    const std::string sink =
        field(call("createEventSink", "domain=ktcore.sleep.notifyuser"), "esinkid");
    ASSERT_FALSE(sink.empty());
    ASSERT_EQ(exportBoth(), 0);

    // An operation now: still busy (the state starts as busy), nothing is posted.
    EXPECT_EQ(get("/svc/xpl/svcA/files/a.txt").status, 200);
    std::vector<std::string> seen;
    auto collect = [&](size_t count) {
        for (int asked = 0; asked < 6 && seen.size() < count; ++asked) {
            std::string body = call("getEvent", "esinkid=" + sink);
            if (!field(body, "deviceid").empty()) seen.push_back(field(body, "deviceid"));
        }
    };
    g_clock += KTSVCMUX_IDLE_MS + 1;
    mux->queueActivityCheck();
    collect(1);
    EXPECT_EQ(get("/svc/xpl/svcB/files/b.txt").status, 200);
    collect(2);
    EXPECT_EQ(seen, (std::vector<std::string>{"idle", "busy"}));
    EXPECT_EQ(field(call("getEvent", "esinkid=" + sink + "&peek=1"), "deviceid"), "");

    KTRPCEventServer__setInstance(nullptr);
    server.http->unregisterHandler("/svc/evt", evt.get());
    evt->shutdown();
    KTSystemActivityMonitor__TEST_setClock(nullptr);
}

// Names stay unique; bad exports leave nothing behind.
TEST_F(SvcPlexTest, ExportNamesAndFailures) {
    qbtest::LogCapture log(ZRLOG_INFO);
    for (const char* id : {"n1", "n2", "n3"})
        ASSERT_EQ(mux->exportVFSService(nullptr, "xxj:plugfs", id, "N", vfsA.get(), nullptr), 0);
    EXPECT_EQ(node->names(), (std::vector<std::string>{"N", "N 1", "N 2"}));
    EXPECT_TRUE(log.saw("-- NAMING CONFLICT 'N' --> Trying 'N 1'"));
    EXPECT_TRUE(log.saw("-- NAMING CONFLICT 'N 1' --> Trying 'N 2'"));

    EXPECT_EQ(mux->exportVFSService(nullptr, "xxj:plugfs", "n1", "X", vfsA.get(), nullptr),
              ZR_EBUSY);
    EXPECT_EQ(mux->exportVFSService(nullptr, "xxj:other", "t1", "X", vfsA.get(), nullptr),
              ZR_EINVAL);
    EXPECT_EQ(mux->exportVFSService(nullptr, "xxj:plugfsx", "t1", "X", vfsA.get(), nullptr),
              ZR_EINVAL);
    for (const char* id : {"", "a/b", "..", "a?b"})
        EXPECT_EQ(mux->exportVFSService(nullptr, "xxj:plugfs", id, "X", vfsA.get(), nullptr),
                  ZR_EINVAL)
            << id;
    node->refuse = true;
    EXPECT_EQ(mux->exportVFSService(nullptr, "xxj:plugfs", "t2", "X", vfsA.get(), nullptr),
              ZR_ENOSPC);
    node->refuse = false;
    // A file server that cannot be made fails the export whole.
    KTSVCMultiplex__TEST_setFileServerFactory(
        [](IKTHTTPServerHandler** out, IKTVFS*, IKTVFSProgressTracker*, const char*) {
            *out = nullptr;
            return int(ZR_ENOMEM);
        });
    EXPECT_EQ(mux->exportVFSService(nullptr, "xxj:plugfs", "t3", "X", vfsA.get(), nullptr),
              ZR_EINVAL);
    KTSVCMultiplex__TEST_setFileServerFactory(&recordingFiles);
    KTRef<IKTSVCMuxService> gone;
    for (const char* id : {"t1", "t2", "t3"}) EXPECT_EQ(mux->getService(gone.put(), id), ZR_ENOENT);
    EXPECT_EQ(node->names().size(), 3u);

    KTRef<KTSVCMultiplex> lonely;
    ASSERT_EQ(KTSVCMultiplex__new(lonely.put(), nullptr, nullptr, nullptr, "/x/", nullptr, nullptr),
              0);
    EXPECT_EQ(lonely->exportVFSService(nullptr, "xxj:plugfs", "t4", "X", vfsA.get(), nullptr),
              ZR_ENOCONN);
    lonely->shutdown();
}

// Every registered factory gives each exported service a feature; subdevice callers see only
// the factories registered for them.
TEST_F(SvcPlexTest, FeaturesAndTheSubdeviceRule) {
    KTRef<Factory> xcode(new Factory(true)), sync(new Factory(true)), none(new Factory(false));
    ASSERT_EQ(mux->registerFeatureFactory("xcode2", xcode.get(), 0), 0);
    ASSERT_EQ(mux->registerFeatureFactory("foldersync", sync.get(), KTSVCMUX_FACTORY_SUBDEVICES),
              0);
    ASSERT_EQ(mux->registerFeatureFactory("twitter", none.get(), 0), 0);
    KTRef<IKTSVCMuxService> entry;
    {
        qbtest::LogCapture log(ZRLOG_INFO);
        ASSERT_EQ(
            mux->exportVFSService(entry.put(), "xxj:plugfs", "svcA", "Music", vfsA.get(), nullptr),
            0);
        EXPECT_TRUE(log.saw("+++ [svcA] Created Service Feature 'xcode2'"));
    }
    KTRef<IKTExportedService> details;
    ASSERT_EQ(entry->getDetails(details.put()), 0);
    KTRef<IKTIter> names;
    ASSERT_EQ(details->getFeatureNames(names.put()), 0);
    std::vector<std::string> listed;
    for (;;) {
        unsigned tag = KTTYPE_IID_IKTSTR;
        void* value = nullptr;
        if (names->getNext(&tag, &value) < 0) break;
        KTRef<IKTStr> s(static_cast<IKTStr*>(value));
        listed.push_back(s->getString());
    }
    EXPECT_EQ(listed, (std::vector<std::string>{"xcode2", "foldersync"}));

    auto factoryNames = [&](const KTRPCCaller* caller) {
        KTRef<IKTIter> it;
        if (mux->listFeatureFactories(it.put(), caller) != 0) return std::vector<std::string>{};
        return qbtest::stringsOf(it.get());
    };
    KTRef<IKTSVCFeatureFactory> f;
    KTRef<IKTSVCFeature> feature;
    EXPECT_EQ(mux->getFeatureFactory("xcode2", f.put(), nullptr), 0);
    EXPECT_EQ(entry->getFeature("xcode2", feature.put(), nullptr), 0);
    EXPECT_EQ(factoryNames(nullptr).size(), 3u);
    {
        // A call that names a subdevice, as its RPC context reads it.
        KTRef<KTRPCEnvelope> args;
        KTRPCEnvelope__newFromQueryString(args.put(), "subdevid=tv1");
        KTRef<KTRPCContext> context;
        ASSERT_EQ(KTRPCContext__new(context.put(), nullptr, nullptr, nullptr, args.get(), nullptr,
                                    0, nullptr),
                  0);
        const KTRPCCaller* caller = context->getCaller();
        qbtest::LogCapture log(ZRLOG_WARNING);
        EXPECT_EQ(mux->getFeatureFactory("xcode2", f.put(), caller), ZR_ENOENT);
        EXPECT_EQ(entry->getFeature("xcode2", feature.put(), caller), ZR_ENOENT);
        EXPECT_TRUE(log.saw("DENYING FEATURE 'xcode2' TO SUBDEVICE 'tv1'!"));
        EXPECT_EQ(mux->getFeatureFactory("foldersync", f.put(), caller), 0);
        EXPECT_EQ(entry->getFeature("foldersync", feature.put(), caller), 0);
        EXPECT_EQ(factoryNames(caller), (std::vector<std::string>{"foldersync"}));
    }
    EXPECT_EQ(mux->unregisterFeatureFactory("xcode2", sync.get()), ZR_EINVAL);
    EXPECT_EQ(mux->unregisterFeatureFactory("xcode2", xcode.get()), 0);
    EXPECT_EQ(mux->getFeatureFactory("xcode2", f.put(), nullptr), ZR_ENOENT);

    // Unexport takes the features down.
    ASSERT_EQ(xcode->made.size(), 1u);
    EXPECT_NE(xcode->made[0]->state & KTSVCFEATURE_ACTIVE, 0u);
    EXPECT_EQ(mux->unexportVFSService("svcA"), 0);
    EXPECT_EQ(xcode->made[0]->state & KTSVCFEATURE_ACTIVE, 0u);
    EXPECT_EQ(entry->postMessage(1000, "late", nullptr), ZR_EBUSY);
}

// Service commands through the file API's "sendServiceCommand": messages, renaming, and the
// multiplexer's fall-back handler.
TEST_F(SvcPlexTest, ServiceCommandsThroughTheFileAPI) {
    KTRef<IKTSVCMuxService> entry;
    ASSERT_EQ(
        mux->exportVFSService(entry.put(), "xxj:plugfs", "svcA", "Music", vfsA.get(), nullptr), 0);
    ASSERT_EQ(entry->postMessage(1002, "Unsupported filesystem on disk", nullptr), 0);
    EXPECT_GE(node->notified.load(), 1);
    auto command = [&](const std::string& query) {
        return get("/svc/xpl/svcA/api/json/sendServiceCommand?" + query);
    };
    nettest::HttpReply r = command("cmd=getmessages");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.body.find("Unsupported filesystem on disk"), std::string::npos) << r.body;
    EXPECT_EQ(command("cmd=clearmessages&messageindex=x").status, 500);
    EXPECT_EQ(command("cmd=clearmessages&messageindex=3").status, 500);
    EXPECT_EQ(command("cmd=clearmessages&messageindex=0").status, 200);
    EXPECT_EQ(command("cmd=getmessages").body.find("Unsupported"), std::string::npos);

    EXPECT_EQ(command("cmd=setservicename").status, 500);
    EXPECT_EQ(command("cmd=setservicename&servicename=Tunes").status, 200);
    EXPECT_STREQ(entry->getName(), "Tunes");

    EXPECT_EQ(command("cmd=eject").status, 500);
    KTRef<Fallback> fallback(new Fallback());
    ASSERT_EQ(mux->setServiceCommandHandler(fallback.get()), 0);
    r = command("cmd=eject");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(field(r.body, "ejected"), "svcA");
    ASSERT_EQ(mux->setServiceCommandHandler(nullptr), 0);
}

// The page lists the services with their texts escaped; a POST toggles a switchable feature,
// a GET never does.
TEST_F(SvcPlexTest, DiagnosticsPage) {
    ASSERT_EQ(KTDiag__bindHTTPServer(server.http, "/wvdiag/", nullptr, ""), 0);
    KTRef<Factory> xcode(new Factory(true));
    ASSERT_EQ(mux->registerFeatureFactory("xcode2", xcode.get(), 0), 0);
    ASSERT_EQ(
        mux->exportVFSService(nullptr, "xxj:plugfs", "svcA", "<b>Music</b>", vfsA.get(), nullptr),
        0);
    nettest::HttpReply page = get("/wvdiag/SVCMUX");
    EXPECT_EQ(page.status, 200);
    for (const char* text :
         {"Service Multiplex", "&lt;b&gt;Music&lt;/b&gt;", "svcA", "/svc/xpl/svcA/api",
          "VFS Type: ", "FS", "Last Operation: ", "xcode2", "ENABLED ", "- DEACTIVATE"})
        EXPECT_NE(page.body.find(text), std::string::npos) << text;
    EXPECT_EQ(page.body.find("<b>Music"), std::string::npos);

    const std::string toggle = "/wvdiag/SVCMUX?serviceid=svcA&feature=xcode2&toggleactive=1";
    EXPECT_EQ(get(toggle).status, 200);
    EXPECT_NE(xcode->made[0]->state & KTSVCFEATURE_ACTIVE, 0u);
    nettest::HttpReply posted = nettest::httpExchange(server.port, "POST", toggle);
    EXPECT_EQ(posted.status, 200);
    EXPECT_EQ(xcode->made[0]->state & KTSVCFEATURE_ACTIVE, 0u);
    EXPECT_NE(posted.body.find("+ ACTIVATE"), std::string::npos);
    mux->shutdown();
    EXPECT_EQ(get("/wvdiag/SVCMUX").body.find("Service Multiplex"), std::string::npos);
    KTDiag__shutdown(server.http);
}

// A service that is not a VFS: serves everything below its URL itself.
class GenericService : public KTObjImpl<IKTSVC> {
  public:
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ) return KTObj__answer(static_cast<IKTObj*>(this), out);
        return ZR_ENOENT;
    }
    const char* getIdentifier() override { return "gen1"; }
    int onLifecycle(int code, IKTSVCMultiplex*, IKTSVCMuxService*, const char* url) override {
        codes.push_back(code);
        lastUrl = url;
        return code == KTSVC_LIFE_EXPORTING ? refuse : 0;
    }
    int getHTTPBinding(IKTHTTPServerHandler** out) override {
        *out = new RecordingFiles("generic");
        return 0;
    }
    int getDetails(IKTExportedService** out) override {
        KTSVCExpDetails* d = nullptr;
        int rc = KTSVCExpDetails__new(&d, "xxj:generic", "gen1", "Generic", "/svc/xpl/gen1/");
        *out = d;
        return rc;
    }
    std::vector<int> codes;
    std::string lastUrl;
    int refuse = 0;
};

TEST_F(SvcPlexTest, GenericServiceServesItsOwnPaths) {
    KTRef<GenericService> service(new GenericService());
    service->refuse = 1;
    EXPECT_EQ(mux->exportService(nullptr, service.get()), 1);
    EXPECT_EQ(service->codes, (std::vector<int>{KTSVC_LIFE_EXPORTING}));
    EXPECT_EQ(get("/svc/xpl/gen1/page").status, 404);
    service->refuse = 0;
    service->codes.clear();
    ASSERT_EQ(mux->exportService(nullptr, service.get()), 0);
    EXPECT_EQ(service->lastUrl, "/svc/xpl/gen1/");
    nettest::HttpReply r = get("/svc/xpl/gen1/page/x");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "generic /svc/xpl/gen1/page/x");
    EXPECT_EQ(get("/svc/xpl/gen1/api/json/getVersion").status, 500);  // it has no file API
    EXPECT_EQ(mux->exportService(nullptr, service.get()), ZR_EBUSY);
    EXPECT_EQ(mux->unexportService("gen1"), 0);
    EXPECT_EQ(service->codes, (std::vector<int>{KTSVC_LIFE_EXPORTING, KTSVC_LIFE_EXPORTED,
                                                KTSVC_LIFE_UNEXPORTING, KTSVC_LIFE_UNEXPORTED}));
    EXPECT_EQ(get("/svc/xpl/gen1/page/x").status, 404);
    EXPECT_TRUE(node->names().empty());
}

// Holds every thread of a pool until released.
struct PoolHold {
    std::shared_future<void> released;
    std::atomic<int> parked{0};
    static int park(void* arg) {
        auto* hold = static_cast<PoolHold*>(arg);
        ++hold->parked;
        hold->released.wait();
        return 0;
    }
};

// A catalogue service's small downloads are served on the HTTP server's event loop: they are
// answered while every pool thread is taken and a writer holds the catalogue's database in a
// transaction. Larger files and the file API go to the pool, and the listeners hear of each
// request once, wherever it was served.
TEST(SvcPlexLoop, SmallDownloadsOfACatalogueWaitOnNothing) {
    nettest::ServerOptions options;
    options.threads = 3;
    xpltest::Engine engine(options);
    ASSERT_EQ(engine.rcStart, 0);
    ASSERT_EQ(engine.start(), 0);
    qbtest::TempDir folder;
    const std::string id = engine.add(folder.path(), "Loop");
    ASSERT_NE(id, "");
    const std::string big(300 * 1024, 'b');
    const std::string smallId = engine.upload(id, "small.txt", "tiny");
    const std::string bigId = engine.upload(id, "big.bin", big);
    const std::string goneId = engine.upload(id, "gone.txt", "gone");
    ASSERT_NE(smallId, "");
    ASSERT_NE(bigId, "");
    ASSERT_NE(goneId, "");
    // Removed behind the catalogue's back: its lookup would purge the row, a write.
    ASSERT_EQ(unlink((folder / "gone.txt").c_str()), 0);
    KTRef<IKTSVCMuxService> entry;
    ASSERT_EQ(engine.mux->getService(entry.put(), id.c_str()), 0);
    KTRef<Listener> watcher(new Listener(0));
    ASSERT_EQ(entry->addOperationListener(watcher.get()), 0);

    KTRef<IKTVFS> vfs = engine.vfsOf(id);
    auto* db = dynamic_cast<KTVFSFSDB*>(vfs.get());
    ASSERT_NE(db, nullptr);
    sqlite3* writer = nullptr;
    ASSERT_EQ(db->dbOpenStandalone(&writer), 0);
    ASSERT_EQ(sqlite3_exec(writer, "BEGIN EXCLUSIVE; UPDATE vfs_files SET f_description='w'",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    std::promise<void> release;
    PoolHold hold;
    hold.released = release.get_future().share();
    for (int i = 0; i < options.threads; ++i)
        ASSERT_EQ(zrtp__dowork(engine.server.pool, &PoolHold::park, &hold), 0);
    while (hold.parked.load() < options.threads) std::this_thread::yield();

    const std::string smallPath = "/svc/xpl/" + id + "/files/" + smallId;
    nettest::HttpReply onLoop = engine.get(smallPath);
    EXPECT_EQ(onLoop.status, 200);
    EXPECT_EQ(onLoop.body, "tiny");
    EXPECT_EQ(engine.get(smallPath, {}, "HEAD").status, 200);
    // Its lookup's purge cannot have the write lock the writer holds: the loop does not wait.
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(engine.get("/svc/xpl/" + id + "/files/" + goneId).status, 404);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(20));

    EXPECT_EQ(sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(writer);
    release.set_value();
    const std::string bigPath = "/svc/xpl/" + id + "/files/" + bigId;
    nettest::HttpReply pooled = engine.get(bigPath);
    EXPECT_EQ(pooled.status, 200);
    EXPECT_EQ(pooled.body.size(), big.size());
    EXPECT_EQ(engine.api(id, "getFile", {{"fileid", smallId}}).status, 200);
    const std::string files = id + ":" + id + "/files/";
    EXPECT_EQ(watcher->operations(),
              (std::vector<std::string>{files + smallId, files + smallId, files + goneId,
                                        files + bigId, id + ":getFile"}));
}

// An engine on a loopback port sharing a temporary folder as a catalogue service, whose files
// are downloaded under `files`.
class SvcPlexShare : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(engine.rcStart, 0);
        ASSERT_EQ(engine.start(), 0);
        id = engine.add(folder.path(), "Share");
        ASSERT_NE(id, "");
        files = "/svc/xpl/" + id + "/files/";
    }
    xpltest::Engine engine;
    qbtest::TempDir folder;
    std::string id, files;
};

// A download is one pass over the catalogue: each request looks its file up once, whether it is
// served on the event loop, answered from its validators, or declined on the loop (a file too
// large to send there) and served by a pool thread, which takes over what the loop found. The
// listeners hear of each request once.
TEST_F(SvcPlexShare, EachDownloadLooksItsFileUpOnce) {
    const std::string big(KTMetaApiFileServer::kLoopBytes + 4096, 'b');
    const std::string smallId = engine.upload(id, "small.txt", "hello world");
    const std::string bigId = engine.upload(id, "big.bin", big);
    ASSERT_NE(smallId, "");
    ASSERT_NE(bigId, "");
    KTRef<IKTVFS> vfs = engine.vfsOf(id);
    auto* db = dynamic_cast<KTVFSFSDB*>(vfs.get());
    ASSERT_NE(db, nullptr);
    KTRef<IKTSVCMuxService> entry;
    ASSERT_EQ(engine.mux->getService(entry.put(), id.c_str()), 0);
    KTRef<Listener> watcher(new Listener(0));
    ASSERT_EQ(entry->addOperationListener(watcher.get()), 0);
    auto etagOf = [&](const std::string& fileId) {
        std::smatch m;
        const std::string head = engine.get(files + fileId).head;
        return std::regex_search(head, m, std::regex("etag: ([^\r\n]+)", std::regex::icase))
                   ? m[1].str()
                   : "";
    };
    const std::string smallTag = etagOf(smallId), bigTag = etagOf(bigId);
    ASSERT_NE(smallTag, "");
    ASSERT_NE(bigTag, "");

    struct Case {
        const char* what;
        const std::string& fileId;
        std::string method;
        std::vector<std::string> headers;
        int status;
        std::string body;
    };
    const Case cases[] = {
        {"GET on the loop", smallId, "GET", {}, 200, "hello world"},
        {"HEAD on the loop", smallId, "HEAD", {}, 200, ""},
        {"Range on the loop", smallId, "GET", {"Range: bytes=6-"}, 206, "world"},
        {"304 on the loop", smallId, "GET", {"If-None-Match: " + smallTag}, 304, ""},
        {"declined, then pooled", bigId, "GET", {}, 200, big},
        {"HEAD declined, then pooled", bigId, "HEAD", {}, 200, ""},
        {"Range declined, then pooled", bigId, "GET", {"Range: bytes=-3"}, 206, "bbb"},
        {"304 declined, then pooled", bigId, "GET", {"If-None-Match: " + bigTag}, 304, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint64_t before = db->TEST_lookupsByID();
        const size_t heard = watcher->operations().size();
        nettest::HttpReply reply = engine.get(files + c.fileId, c.headers, c.method);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
        EXPECT_EQ(db->TEST_lookupsByID() - before, 1u);
        EXPECT_EQ(watcher->operations().size() - heard, 1u);
    }
}

// The kept descriptors and kept rows that serve downloads by id never serve a file changed
// behind the catalogue's back: right after the change (no wait for any cache to age), a file
// rewritten in place, replaced by a rename, deleted or renamed away answers as it now is. Each
// file was downloaded twice before, so that its descriptor and its row were kept.
TEST_F(SvcPlexShare, ChangedFilesAreNeverServedFromWhatWasKept) {
    auto rewrite = [](const std::filesystem::path& path, const std::string& body) {
        qbtest::writeFile(path.string(), body);
    };
    auto replace = [](const std::filesystem::path& path, const std::string& body) {
        qbtest::writeFile(path.string() + ".new", body);
        std::filesystem::rename(path.string() + ".new", path);
    };
    auto remove = [](const std::filesystem::path& path, const std::string&) {
        std::filesystem::remove(path);
    };
    auto renameAway = [](const std::filesystem::path& path, const std::string&) {
        std::filesystem::rename(path, path.string() + ".away");
    };
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&, const std::string&)> change;
        std::string after;  // the new content; "" for a file that is no longer there
        int status;
    };
    const Case cases[] = {
        {"rewritten.txt", rewrite, "rewritten, and longer", 200},
        {"short.txt", rewrite, "s", 200},
        {"replaced.txt", replace, "replaced by a rename", 200},
        {"deleted.txt", remove, "", 404},
        {"renamed.txt", renameAway, "", 404},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string fileId = engine.upload(id, c.name, "first content");
        ASSERT_NE(fileId, "");
        for (int i = 0; i < 2; ++i) EXPECT_EQ(engine.get(files + fileId).body, "first content");
        c.change(folder / c.name, c.after);
        nettest::HttpReply reply = engine.get(files + fileId);
        EXPECT_EQ(reply.status, c.status);
        nettest::HttpReply part = engine.get(files + fileId, {"Range: bytes=0-0"});
        EXPECT_EQ(part.status, c.status == 200 ? 206 : c.status);
        if (c.status == 200) {
            EXPECT_EQ(reply.body, c.after);
            EXPECT_EQ(part.body, c.after.substr(0, 1));
        }
    }
}

// Downloads of many distinct files keep no more descriptors open than the open-file cache's
// bound, and every one of them answers its own file's bytes while older ones are let go.
TEST_F(SvcPlexShare, ManyDistinctFilesKeepABoundedNumberOfDescriptors) {
    const int kBound = 256;
    KTFile__setCacheBound(kBound);
    const int kFiles = kBound * 2 + 50;
    std::vector<std::string> ids;
    for (int i = 0; i < kFiles; ++i) {
        ids.push_back(engine.upload(id, "f" + std::to_string(i), "content " + std::to_string(i)));
        ASSERT_NE(ids.back(), "");
    }
    auto openDescriptors = [] {
        size_t n = 0;
        for (auto it = std::filesystem::directory_iterator("/proc/self/fd");
             it != std::filesystem::directory_iterator(); ++it)
            ++n;
        return n;
    };
    const size_t before = openDescriptors();
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < kFiles; ++i) {
            nettest::HttpReply reply = engine.get(files + ids[size_t(i)]);
            ASSERT_EQ(reply.status, 200) << i;
            ASSERT_EQ(reply.body, "content " + std::to_string(i));
        }
    }
    // Connections and the catalogue's own files may come and go meanwhile: a few to spare.
    EXPECT_LE(openDescriptors(), before + kBound + 32);
    KTFile__setCacheBound(0);
}

// Lines a listener writes on the posting threads, taken by the test once they arrived.
class EventLines : public KTObjImpl<IKTVFSEventListenerExt> {
  public:
    int getifc(unsigned, void**) override { return ZR_ENOENT; }
    // The lines once `count` arrived (a close is posted after its bytes left), and forgets them.
    std::vector<std::string> take(size_t count) {
        for (int i = 0; i < 5000; ++i) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (lines_.size() >= count) break;
            }
            usleep(1000);
        }
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> out;
        out.swap(lines_);
        return out;
    }

  protected:
    void add(std::string line) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(std::move(line));
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// The opens and closes a catalogue posts, as "opened <id>" and "closed <id> r<bytes read>".
class OpenCloseLog : public EventLines {
  public:
    void notifyVFSEvent(const KTVFSEventRecord* r) override {
        if (r->mask == KTVFSEVENT_OPENED)
            add("opened " + std::string(r->fileId));
        else if (r->mask == KTVFSEVENT_CLOSED)
            add("closed " + std::string(r->fileId) + " r" + std::to_string(r->bytesRead));
    }
};

// A listener of opens and closes hears of every download, with the bytes sent, and downloads
// answer alike while it listens and while none does: whole files, ranges and a file larger than
// those kept open.
TEST(SvcPlexLoop, DownloadsAnswerAlikeWithAndWithoutOpenListeners) {
    nettest::ServerOptions options;
    xpltest::Engine engine(options);
    ASSERT_EQ(engine.rcStart, 0);
    ASSERT_EQ(engine.start(), 0);
    qbtest::TempDir folder;
    const std::string id = engine.add(folder.path(), "Roads");
    ASSERT_NE(id, "");
    const std::string big(KTFILE_CACHE_MAX_BYTES + 10, 'b');
    const std::string smallId = engine.upload(id, "small.txt", "hello world");
    const std::string bigId = engine.upload(id, "big.bin", big);
    ASSERT_NE(smallId, "");
    ASSERT_NE(bigId, "");
    auto downloads = [&] {
        const std::string files = "/svc/xpl/" + id + "/files/";
        nettest::HttpReply whole = engine.get(files + smallId);
        EXPECT_EQ(whole.status, 200);
        EXPECT_EQ(whole.body, "hello world");
        nettest::HttpReply part = engine.get(files + smallId, {"Range: bytes=6-"});
        EXPECT_EQ(part.status, 206);
        EXPECT_EQ(part.body, "world");
        nettest::HttpReply large = engine.get(files + bigId);
        EXPECT_EQ(large.status, 200);
        EXPECT_EQ(large.body, big);
    };
    KTRef<IKTVFS> vfs = engine.vfsOf(id);
    auto* db = dynamic_cast<KTVFSFSDB*>(vfs.get());
    ASSERT_NE(db, nullptr);
    KTVFSEventManager* events = db->getEventManager();
    ASSERT_NE(events, nullptr);
    KTRef<OpenCloseLog> log(new OpenCloseLog);

    downloads();
    ASSERT_EQ(events->addGlobalListener(log.get()), 0);
    // The large file went the stream road before too; only the listener hears of it now.
    EXPECT_TRUE(log->take(0).empty());
    downloads();
    EXPECT_EQ(log->take(6), (std::vector<std::string>{
                                "opened " + smallId, "closed " + smallId + " r11",
                                "opened " + smallId, "closed " + smallId + " r5", "opened " + bigId,
                                "closed " + bigId + " r" + std::to_string(big.size())}));
    ASSERT_EQ(events->removeGlobalListener(log.get()), 0);
    downloads();
    EXPECT_TRUE(log->take(0).empty());
}

// Every event a catalogue posts, with all its fields and, as accounting reads it, the request
// the event names and what its endpoint admitted.
class EventRecorder : public EventLines {
  public:
    void notifyVFSEvent(const KTVFSEventRecord* r) override {
        std::string line = std::to_string(r->mask) + " " + (r->parentId ? r->parentId : "(null)") +
                           " " + (r->fileId ? r->fileId : "(null)") + " r" +
                           std::to_string(r->bytesRead) + " w" + std::to_string(r->bytesWritten);
        if (r->caller && r->caller->request)
            line += std::string(" on ") + r->caller->request->getMethodName() + " " +
                    r->caller->request->getPath() + " admitted " +
                    std::to_string(r->caller->admitted);
        else
            line += " on no request";
        add(std::move(line));
    }
};

// A download sent straight from the catalogue's descriptor tells listeners exactly what a
// download through a stream of the catalogue tells them: the same events, fields and order, on
// the thread that serves the request. Answers without a body (HEAD, not modified, a range past
// the end) open nothing on either road.
TEST(SvcPlexLoop, DirectDownloadsPostTheStreamsEvents) {
    xpltest::Engine engine;
    ASSERT_EQ(engine.rcStart, 0);
    ASSERT_EQ(engine.start(), 0);
    qbtest::TempDir folder;
    const std::string id = engine.add(folder.path(), "Roads");
    ASSERT_NE(id, "");
    const std::string big(KTFILE_CACHE_MAX_BYTES + 10, 'b');
    const std::string sub = xpltest::fileIdOf(
        engine.api(id, "createFile", {{"parentid", "0"}, {"filename", "sub"}, {"type", "1"}}).body);
    ASSERT_NE(sub, "");
    const std::string smallId = engine.upload(id, "small.txt", "hello world");
    const std::string bigId = engine.upload(id, "big.bin", big);
    const std::string innerId = engine.upload(id, "inner.txt", "inside", {{"parentid", sub}});
    const std::string emptyId = engine.upload(id, "empty.txt", "");
    for (const std::string* fileId : {&smallId, &bigId, &innerId, &emptyId}) ASSERT_NE(*fileId, "");
    const std::string files = "/svc/xpl/" + id + "/files/";
    std::string etag;
    {
        const std::regex header("\\r\\nEtag: *([^\\r]+)", std::regex::icase);
        std::smatch m;
        const std::string head = engine.get(files + smallId).head;
        ASSERT_TRUE(std::regex_search(head, m, header)) << head;
        etag = m[1];
    }
    struct Case {
        const char* name;
        std::string method, fileId;
        std::vector<std::string> headers;
        int status;
        int64_t sent;  // the bytes a listener hears of; -1: no open at all
        bool direct;   // sent from the descriptor when that road is on
    };
    const Case cases[] = {
        {"whole", "GET", smallId, {}, 200, 11, true},
        {"range", "GET", smallId, {"Range: bytes=6-"}, 206, 5, true},
        {"in a folder", "GET", innerId, {}, 200, 6, true},
        {"larger than kept open", "GET", bigId, {}, 200, int64_t(big.size()), true},
        {"with a token", "GET", smallId, {"X-XJVALTOKEN: tok"}, 200, 11, true},
        {"empty", "GET", emptyId, {}, 200, 0, false},
        {"head", "HEAD", smallId, {}, 200, -1, false},
        {"not modified", "GET", smallId, {"If-None-Match: " + etag}, 304, -1, false},
        {"past the end", "GET", smallId, {"Range: bytes=100-"}, 416, -1, false},
    };
    KTRef<IKTVFS> vfs = engine.vfsOf(id);
    auto* db = dynamic_cast<KTVFSFSDB*>(vfs.get());
    ASSERT_NE(db, nullptr);
    KTRef<EventRecorder> recorder(new EventRecorder);
    ASSERT_EQ(db->getEventManager()->addGlobalListener(recorder.get()), 0);
    // Each road's events per case, and whether the case opened a stream of the catalogue.
    auto run = [&](bool direct) {
        db->TEST_setDirectDownloads(direct);
        std::vector<std::vector<std::string>> heard;
        for (const Case& c : cases) {
            qbtest::LogCapture log(ZRLOG_VERBOSE4, qbtest::LogCapture::kAllThreads);
            const nettest::HttpReply reply = engine.get(files + c.fileId, c.headers, c.method);
            EXPECT_EQ(reply.status, c.status) << c.name << (direct ? " direct" : " stream");
            heard.push_back(recorder->take(c.sent < 0 ? 0 : 2));
            log.stop();
            const bool streamed = log.saw("OPEN-STREAM");
            EXPECT_EQ(streamed, c.sent >= 0 && !(direct && c.direct))
                << c.name << (direct ? " direct" : " stream");
        }
        return heard;
    };
    const std::vector<std::vector<std::string>> streamRoad = run(false);
    const std::vector<std::vector<std::string>> directRoad = run(true);
    ASSERT_EQ(db->getEventManager()->removeGlobalListener(recorder.get()), 0);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        std::vector<std::string> expected;
        if (c.sent >= 0) {
            const std::string parent = c.fileId == innerId ? sub : "0";
            const std::string on = " on " + c.method + " " + files + c.fileId + " admitted ";
            expected = {
                std::to_string(KTVFSEVENT_OPENED) + " " + parent + " " + c.fileId + " r0 w0" + on,
                std::to_string(KTVFSEVENT_CLOSED) + " " + parent + " " + c.fileId + " r" +
                    std::to_string(c.sent) + " w0" + on};
        }
        ASSERT_EQ(streamRoad[i].size(), expected.size()) << c.name;
        for (size_t k = 0; k < expected.size(); ++k)
            EXPECT_EQ(streamRoad[i][k].substr(0, expected[k].size()), expected[k]) << c.name;
        EXPECT_EQ(directRoad[i], streamRoad[i]) << c.name;
    }
}

TEST(SvcPlexInstance, SetGetAndClear) {
    KTRef<KTSVCMultiplex> mux;
    ASSERT_EQ(
        KTSVCMultiplex__new(mux.put(), nullptr, nullptr, nullptr, "/svc/xpl/", nullptr, nullptr),
        0);
    KTSVCMultiplex* got = nullptr;
    EXPECT_EQ(KTSVCMultiplex__getInstance(&got), ZR_ENOENT);
    EXPECT_EQ(KTSVCMultiplex__setInstance(mux.get()), 0);
    ASSERT_EQ(KTSVCMultiplex__getInstance(&got), 0);
    EXPECT_EQ(got, mux.get());
    got->dnref();
    EXPECT_EQ(KTSVCMultiplex__setInstance(nullptr), 0);
    EXPECT_EQ(KTSVCMultiplex__getInstance(&got), ZR_ENOENT);
    EXPECT_STREQ(mux->getBasePath(), "/svc/xpl/");
    mux->shutdown();
}

}  // namespace
