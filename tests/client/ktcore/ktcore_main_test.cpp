// The engine's composition root: its settings from a real property file, and the whole engine as
// a child process against the cloud double: device id, key and certificate, check-in, the
// multiplexer over TCP and the local pipe, the background queue's commands reaching a shared
// folder, the ordered stop on SIGTERM, the data-folder lock, a failed UDP bind, and stalled
// uploads that must not take the threads everything else needs.
#include "client/ktcore/ktcore_main.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/ktevent.h"
#include "core/ktproperties_posix.h"
#include "tests/client/ktcore/coremgr_fixture.h"
#include "tests/support/devicecloud.h"
#include "tests/support/engineprocess.h"
#include "tests/support/testutil.h"

namespace {

KTRef<KTPropertiesPOSIX> storeFor(const std::string& file, const std::string& text) {
    qbtest::writeFile(file, text);
    KTPropertiesPOSIX* raw = nullptr;
    EXPECT_EQ(KTPropertiesPOSIX__newForFile(&raw, file.c_str(), 0, nullptr), 0);
    return KTRef<KTPropertiesPOSIX>(raw);
}

TEST(EngineSettings, DefaultsAndEdgeCases) {
    qbtest::TempDir dir("ktcore_settings");
    setenv("XDG_DATA_HOME", (dir / "xdg").c_str(), 1);
    std::filesystem::create_directories(dir / "prog/bin");
    std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());

    // No entries at all: the program's folder, the current folder, both written back.
    KTRef<KTPropertiesPOSIX> empty = storeFor(dir / "empty.conf", "");
    KTCoreSettings s;
    ASSERT_EQ(KTCore__fillSettings(&s, (dir / "prog/bin/qbhost").c_str(), empty.get()), 0);
    EXPECT_EQ(s.installdir, dir / "prog/bin");
    EXPECT_EQ(s.datadir, dir.path());
    char buf[512];
    ASSERT_GE(empty->getString("installdir", buf, sizeof buf), 0);
    EXPECT_EQ(std::string(buf), dir / "prog/bin");
    ASSERT_GE(empty->getString("datadir", buf, sizeof buf), 0);
    EXPECT_EQ(std::string(buf), dir.path());
    EXPECT_EQ(s.nthreads, 24);
    EXPECT_EQ(s.tcpport, 0);
    EXPECT_EQ(s.svcudpport, 0);
    EXPECT_EQ(s.logseverity, 8);
    EXPECT_EQ(s.httplogseverity, 5);
    EXPECT_EQ(s.zremtype, "epoll");
    EXPECT_EQ(s.svcurl, KTCORE_SVCURL_DEFAULT);
    EXPECT_EQ(s.apiurl, "https://api.quillbox.example/svc/api");
    EXPECT_EQ(s.fileurl, "https://api.quillbox.example/svc/files");
    EXPECT_EQ(s.diag.diagauth, KTDIAG_DIAGAUTH_DEFAULT);
    EXPECT_EQ(s.nodeFlags, 0u);
    EXPECT_EQ(s.childcountscanperiodms, 604800000);
    EXPECT_FALSE(s.search.lazyLoad);
    EXPECT_EQ(s.keyPath, dir / "xdg/Quillbox/ktcore.key");
    EXPECT_EQ(s.certPath, dir / "xdg/Quillbox/ktcore.cert");
    // No certificates folder anywhere: an absolute path, never one below the current folder.
    EXPECT_EQ(s.certsFolder.front(), '/');

    // A program path without "/": the current folder.
    ASSERT_EQ(KTCore__fillSettings(&s, "qbhost", nullptr), 0);
    EXPECT_EQ(s.installdir, dir.path());

    struct Case {
        const char* text;
        int nthreads;
        uint32_t nodeFlags;
        int tcpport;
        bool lazyLoad = false;
    } cases[] = {
        {"nthreads=0\n", 24, 0, 0},
        {"nthreads=0x8\n", 8, 0, 0},
        {"nthreads=-3\ntcpport=12ab\n", 24, 0, 0},
        {"ktcore.enabled=no\n", 24, KTCORE_NODE_DISABLED, 0},
        {"ktcore.enabled=0\n", 24, KTCORE_NODE_DISABLED, 0},
        {"ktcore.enabled=False\n", 24, KTCORE_NODE_DISABLED, 0},
        {"ktcore.enabled=f\n", 24, KTCORE_NODE_DISABLED, 0},
        {"ktcore.enabled=\n", 24, KTCORE_NODE_DISABLED, 0},
        {"ktcore.enabled=yes\n", 24, 0, 0},
        {"ktcore.enabled=1\ntcpport=8080\n", 24, 0, 8080},
        {"ktcore.enabled=True\ntcpport=70000\n", 24, 0, 0},
        {"search.lazyload=1\n", 24, 0, 0, true},
        {"search.lazyload=0\n", 24, 0, 0, false},
        {"search.lazyload=yes\n", 24, 0, 0, false},
    };
    for (const Case& c : cases) {
        KTRef<KTPropertiesPOSIX> store = storeFor(dir / "case.conf", c.text);
        ASSERT_EQ(KTCore__fillSettings(&s, "/x/qbhost", store.get()), 0);
        EXPECT_EQ(s.nthreads, c.nthreads) << c.text;
        EXPECT_EQ(s.nodeFlags, c.nodeFlags) << c.text;
        EXPECT_EQ(s.tcpport, c.tcpport) << c.text;
        EXPECT_EQ(s.search.lazyLoad, c.lazyLoad) << c.text;
    }

    // Set values, the own certificates folder, and endpoints derived from svcurl.
    std::filesystem::create_directories(dir / "prog/etc/certs");
    KTRef<KTPropertiesPOSIX> set =
        storeFor(dir / "set.conf", "installdir=" + (dir / "prog/bin") +
                                       "\ndatadir=data\nsvcurl=https://c.test/svc/xconnect\n"
                                       "diagauth=other\ncryptokey_first_ms=5\n"
                                       "childcountscanperiodms=86400000\n");
    ASSERT_EQ(KTCore__fillSettings(&s, "/elsewhere/qbhost", set.get()), 0);
    EXPECT_EQ(s.installdir, dir / "prog/bin");
    EXPECT_EQ(s.childcountscanperiodms, 86400000);
    EXPECT_EQ(s.datadir, dir / "data");
    EXPECT_TRUE(std::filesystem::is_directory(dir / "data"));
    EXPECT_EQ(s.certsFolder, dir / "prog/bin/../etc/certs");
    EXPECT_EQ(s.apiurl, "https://c.test/svc/api");
    EXPECT_EQ(s.fileurl, "https://c.test/svc/files");
    EXPECT_EQ(s.diag.diagauth, "other");
    EXPECT_EQ(s.key.firstDelayMs, 5);
    EXPECT_EQ(KTCore__fillSettings(nullptr, "x", nullptr), ZR_EINVAL);
    std::filesystem::current_path(previous);
}

// The device type the node announces: pptype, else sku-pptype, else the engine's own
// "xxj:qbpc"; at most 127 characters.
TEST(EngineSettings, DeviceTypeFallsBackToTheEnginesOwn) {
    qbtest::TempDir dir("ktcore_pptype");
    setenv("XDG_DATA_HOME", (dir / "xdg").c_str(), 1);
    const std::string longType(200, 't');
    struct Case {
        std::string text;
        std::string type;
    } cases[] = {
        {"", "xxj:qbpc"},
        {"pptype=\n", "xxj:qbpc"},
        {"pptype=xxj:box\n", "xxj:box"},
        {"sku-pptype=xxj:sku\n", "xxj:sku"},
        {"pptype=xxj:box\nsku-pptype=xxj:sku\n", "xxj:box"},
        {"pptype=" + longType + "\n", longType.substr(0, 127)},
    };
    for (const Case& c : cases) {
        KTRef<KTPropertiesPOSIX> store = storeFor(dir / "type.conf", c.text);
        KTCoreSettings s;
        ASSERT_EQ(KTCore__fillSettings(&s, (dir / "qbhost").c_str(), store.get()), 0);
        EXPECT_EQ(s.deviceType, c.type) << c.text;
    }
}

// ---- the engine as a child process ----

using qbtest::EngineProcess;

// The whole answer to one request written to a connected socket.
std::string fullExchange(int fd, const std::string& request) {
    EXPECT_EQ(write(fd, request.data(), request.size()), ssize_t(request.size()));
    std::string answer;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) answer.append(buf, size_t(n));
    close(fd);
    return answer;
}

// The status line of one request written to a connected socket.
std::string exchange(int fd, const std::string& request) {
    std::string answer = fullExchange(fd, request);
    return answer.substr(0, answer.find("\r\n"));
}

int pipeSocket(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << path;
    return fd;
}

std::string control(const std::string& methodAndQuery) {
    return "GET /svc/ktremote/json/" + methodAndQuery +
           " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
}

// Reads and writes on fd give up after 20 s, so that an engine that does not answer fails the
// test instead of holding it.
int boundedSocket(int fd) {
    timeval limit{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    return fd;
}

int tcpSocket(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
}

std::string overTCP(int port, const std::string& request) {
    return exchange(tcpSocket(port), request);
}

std::string overPipe(const std::string& path, const std::string& request) {
    return exchange(pipeSocket(path), request);
}

const char kUnknownService[] =
    "POST /svc/xpl/NOSUCHSERVICE/files/ HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n"
    "Connection: close\r\n\r\n";
const char kCrossDomain[] = "GET /crossdomain.xml HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

// The uploads the engine's log says it began.
int uploadsStarted(const std::string& log) {
    int n = 0;
    for (size_t p = log.find("+++ Starting"); p != std::string::npos;
         p = log.find("+++ Starting", p + 1))
        ++n;
    return n;
}

class Engine : public ::testing::Test {
  protected:
    void SetUp() override {
        namespace fs = std::filesystem;
        fs::create_directories(dir_ / "bin");
        fs::create_directories(dir_ / "etc/certs");
        fs::create_directories(dir_ / "run");
        fs::copy_file(dir_ / "ca.pem", dir_ / "etc/certs/ca.pem");
        qbtest::runChild({"openssl", "rehash", dir_ / "etc/certs"});
        cloud_.table(R"({"checkin": {"answer": {"period": "60000"}}})");
        env_ = {"XDG_DATA_HOME=" + (dir_ / "xdg"), "XDG_RUNTIME_DIR=" + (dir_ / "run")};
    }
    std::string conf(const std::string& name, const std::string& extra = "") {
        std::string endpoint = cloud_.endpoint();
        std::string api = endpoint.substr(0, endpoint.rfind('/')) + "/api";
        std::string file = dir_ / name;
        qbtest::writeFile(file, "installdir=" + (dir_ / "bin") + "\ndatadir=" + (dir_ / "data") +
                                    "\nsvcurl=" + api + "\nsvcurlcrypto=" + endpoint +
                                    "\nsysfp=enginetest\ncryptokey_first_ms=1\n"
                                    "logseverity=17\n" +
                                    extra);
        return file;
    }
    std::string pipePath() { return dir_ / "run/quillbox/xxjktcore"; }
    // Shares `path` through the control RPC on the pipe: the service's id, "" when refused.
    std::string share(const std::string& path) { return share("Shared", path); }
    std::string share(const std::string& name, const std::string& path) {
        std::string added = fullExchange(pipeSocket(pipePath()),
                                         control("addService?name=" + name + "&path=" + path));
        EXPECT_EQ(added.substr(0, added.find("\r\n")), "HTTP/1.1 200 OK") << added;
        return textOf(added, "serviceid");
    }
    // The text value of the first `key` in a JSON answer, "" when there is none.
    static std::string textOf(const std::string& answer, const std::string& key) {
        size_t at = answer.find("\"" + key + "\"");
        if (at == std::string::npos) return "";
        size_t open = answer.find('"', answer.find(':', at) + 1);
        return answer.substr(open + 1, answer.find('"', open + 1) - open - 1);
    }
    static std::string listFiles(int port, const std::string& serviceId) {
        return fullExchange(boundedSocket(tcpSocket(port)),
                            "GET /svc/xpl/" + serviceId +
                                "/api/json/listFiles?parentid=0 HTTP/1.1\r\n"
                                "Host: x\r\nConnection: close\r\n\r\n");
    }
    // The folder's listing once it holds `name` (the catalogue's scan finds files a moment after
    // the folder is shared); the last listing after a bound that only stops a broken engine.
    static std::string listedOnce(int port, const std::string& serviceId, const std::string& name) {
        std::string listing;
        for (int i = 0; i < 200 && listing.find(name) == std::string::npos; ++i) {
            if (i) usleep(50 * 1000);
            listing = listFiles(port, serviceId);
        }
        return listing;
    }

    qbtest::TempDir dir_{"ktcore_engine"};
    qbtest::DeviceCloud cloud_{dir_};
    std::vector<std::string> env_;
};

TEST_F(Engine, ComesUpServesRefusesASecondEngineAndStopsInOrderOnSigterm) {
    EngineProcess engine(conf("ktsrvc.conf"), env_);
    ASSERT_TRUE(engine.waitFor("CRYPTO KEY: VALID")) << engine.output();
    ASSERT_TRUE(engine.waitFor("Bound TCP socket on 0.0.0.0:")) << engine.output();
    int port = atoi(engine.after("Bound TCP socket on 0.0.0.0:").c_str());
    ASSERT_GT(port, 0);
    ASSERT_TRUE(engine.waitFor("SVC RPC (checkin) return")) << engine.output();

    // A burst of connects waits in the accept queues rather than being dropped: every TCP
    // listener (one a loop) queues as many as a listener takes. ss shows the limit as Send-Q.
    std::istringstream listeners(
        qbtest::runChild({"ss", "-Hltn", "sport = :" + std::to_string(port)}));
    int queues = 0;
    for (std::string line; std::getline(listeners, line); ++queues) {
        std::istringstream fields(line);
        std::string state;
        long waiting = -1, limit = -1;
        fields >> state >> waiting >> limit;
        EXPECT_EQ(limit, 1024) << line;
    }
    EXPECT_GT(queues, 0);

    std::string deviceId = engine.after("SVCID [CENTRAL_SERVICE]: ");
    EXPECT_FALSE(deviceId.empty());
    std::string cert = dir_ / "xdg/Quillbox/ktcore.cert";
    EXPECT_EQ(qbtest::runChild({"openssl", "verify", "-CAfile", cloud_.signingCA(), cert}),
              cert + ": OK\n");
    EXPECT_NE(qbtest::runChild({"openssl", "x509", "-noout", "-subject", "-in", cert})
                  .find("CN = " + deviceId),
              std::string::npos);
    EXPECT_EQ(cloud_.query("stats", "[c['method'] for c in s['calls']].count('checkin') > 0"),
              "True");
    EXPECT_FALSE(engine.output().find("checkin) Failed") != std::string::npos);

    // The multiplexer answers for an id it does not export, over TCP and over the pipe.
    EXPECT_EQ(overTCP(port, kUnknownService), "HTTP/1.1 404 Not Found");
    EXPECT_EQ(overPipe(pipePath(), kUnknownService), "HTTP/1.1 404 Not Found");
    EXPECT_EQ(overPipe(pipePath(), kCrossDomain), "HTTP/1.1 200 OK");

    // The control RPC over the pipe shares a folder; its service answers under "/svc/xpl/".
    std::string shared = dir_ / "shared";
    std::filesystem::create_directories(shared);
    qbtest::writeFile(shared + "/already-there.txt", "kept");
    std::string serviceId = share(shared);
    ASSERT_FALSE(serviceId.empty());
    EXPECT_EQ(overTCP(port, "GET /svc/xpl/" + serviceId +
                                "/api/json/getFile?fileid=0 HTTP/1.1\r\nHost: x\r\n"
                                "Connection: close\r\n\r\n"),
              "HTTP/1.1 200 OK");
    // A file that was in the folder before it was shared is found by the catalogue's scan.
    std::string listing = listedOnce(port, serviceId, "already-there.txt");
    EXPECT_NE(listing.find("already-there.txt"), std::string::npos) << listing;

    // A second engine on the same data folder refuses to start and leaves the first one serving.
    EngineProcess second(conf("second.conf"), env_);
    EXPECT_EQ(second.wait(), 1);
    EXPECT_NE(second.output().find("is in use by another engine; not starting"), std::string::npos)
        << second.output();
    EXPECT_EQ(overTCP(port, kCrossDomain), "HTTP/1.1 200 OK");

    engine.signal(SIGTERM);
    EXPECT_EQ(engine.wait(), 0) << engine.output();
    std::string out = engine.output();
    EXPECT_NE(out.find("Application Shutting down on signal [15]..."), std::string::npos);
    EXPECT_NE(out.find("ENGINE EXIT 0 THREADS 1"), std::string::npos) << out;
    EXPECT_EQ(out.find("LeakSanitizer"), std::string::npos) << out;
}

// More uploads than the pool has threads announce a body and send nothing: the control RPC on
// the pipe, a file API call and a large download are still answered, within a bound far below
// the time an upload waits for its client; once those clients close, every upload ends and none
// of their files is listed.
TEST_F(Engine, StalledUploadsLeaveThreadsForThePipeTheApiAndDownloads) {
    EngineProcess engine(conf("ktsrvc.conf"), env_);
    ASSERT_TRUE(engine.waitFor("Bound TCP socket on 0.0.0.0:")) << engine.output();
    int port = atoi(engine.after("Bound TCP socket on 0.0.0.0:").c_str());
    ASSERT_GT(port, 0);
    ASSERT_TRUE(engine.waitFor("SVC RPC (checkin) return")) << engine.output();
    std::string shared = dir_ / "shared";
    std::filesystem::create_directories(shared);
    const std::string big(8 << 20, 'b');
    qbtest::writeFile(shared + "/big.bin", big);
    std::string serviceId = share(shared);
    ASSERT_FALSE(serviceId.empty());
    std::string listing = listedOnce(port, serviceId, "big.bin");
    std::string fileId = textOf(listing, "fileid");
    ASSERT_FALSE(fileId.empty()) << listing;

    const int kThreads = 24;  // the pool's default
    std::vector<int> stalled;
    for (int i = 0; i < kThreads + 8; ++i) {
        int fd = tcpSocket(port);
        std::string put = "PUT /svc/xpl/" + serviceId + "/files/0/stalled" + std::to_string(i) +
                          ".bin HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n";
        ASSERT_EQ(write(fd, put.data(), put.size()), ssize_t(put.size()));
        stalled.push_back(fd);
    }
    // Every thread of the pool has taken one of them before the others ask.
    auto started = [&] { return uploadsStarted(engine.output()); };
    for (int i = 0; i < 2000 && started() < kThreads; ++i) usleep(10 * 1000);
    ASSERT_GE(started(), kThreads) << engine.output();

    // An upload waits up to a minute for its client: answers later than the sockets' bound came
    // only after a stalled upload let its thread go.
    std::string listed =
        fullExchange(boundedSocket(pipeSocket(pipePath())), control("listServices"));
    EXPECT_EQ(listed.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << listed;
    EXPECT_NE(listed.find(shared), std::string::npos) << listed;
    std::string api = fullExchange(boundedSocket(tcpSocket(port)),
                                   "GET /svc/xpl/" + serviceId +
                                       "/api/json/listFiles?parentid=0 HTTP/1.1\r\nHost: x\r\n"
                                       "Connection: close\r\n\r\n");
    EXPECT_EQ(api.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << api;
    EXPECT_NE(api.find("big.bin"), std::string::npos) << api;
    std::string download = fullExchange(boundedSocket(tcpSocket(port)),
                                        "GET /svc/xpl/" + serviceId + "/files/" + fileId +
                                            " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(download.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << download.substr(0, 200);
    size_t body = download.find("\r\n\r\n");
    EXPECT_TRUE(body != std::string::npos &&
                download.compare(body + 4, std::string::npos, big) == 0)
        << download.size();

    // Closed clients end their uploads, and a file none of them finished is not listed.
    for (int fd : stalled) close(fd);
    for (int i = 0; i < 400; ++i) {
        listing = listFiles(port, serviceId);
        if (listing.find("stalled") == std::string::npos) break;
        usleep(50 * 1000);
    }
    EXPECT_NE(listing.find("big.bin"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("stalled"), std::string::npos) << listing;
    if (HasFailure()) return;  // the engine is killed: a pinned pool would hold up its stop
    engine.signal(SIGTERM);
    EXPECT_EQ(engine.wait(), 0) << engine.output().substr(0, 4000);
}

// Uploads that keep sending hold every thread of the main pool as long as they last; the pipe has
// threads of its own, so the owner's control calls still answer meanwhile.
TEST_F(Engine, ThePipeAnswersWhileLiveUploadsHoldEveryThreadOfTheMainPool) {
    EngineProcess engine(conf("ktsrvc.conf", "nthreads=2\n"), env_);
    ASSERT_TRUE(engine.waitFor("Bound TCP socket on 0.0.0.0:")) << engine.output();
    int port = atoi(engine.after("Bound TCP socket on 0.0.0.0:").c_str());
    ASSERT_GT(port, 0);
    ASSERT_TRUE(engine.waitFor("SVC RPC (checkin) return")) << engine.output();
    std::string shared = dir_ / "shared";
    std::filesystem::create_directories(shared);
    std::string serviceId = share(shared);
    ASSERT_FALSE(serviceId.empty());

    // Two uploads fed a little every 50 ms, far above any minimum rate, until the test is done.
    const size_t kLength = 64 << 20;
    std::vector<int> uploads;
    for (int i = 0; i < 2; ++i) {
        int fd = tcpSocket(port);
        std::string put = "PUT /svc/xpl/" + serviceId + "/files/0/live" + std::to_string(i) +
                          ".bin HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kLength) +
                          "\r\n\r\n";
        ASSERT_EQ(write(fd, put.data(), put.size()), ssize_t(put.size()));
        uploads.push_back(fd);
    }
    std::atomic<bool> done{false};
    std::thread feeder([&] {
        const std::string chunk(16 << 10, 'u');
        while (!done.load()) {
            for (int fd : uploads) (void)!send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
            usleep(50 * 1000);
        }
    });
    auto started = [&] { return uploadsStarted(engine.output()); };
    for (int i = 0; i < 2000 && started() < 2; ++i) usleep(10 * 1000);
    EXPECT_GE(started(), 2) << engine.output();

    std::string listed =
        fullExchange(boundedSocket(pipeSocket(pipePath())), control("listServices"));
    EXPECT_EQ(listed.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << listed;
    EXPECT_NE(listed.find(shared), std::string::npos) << listed;

    done.store(true);
    feeder.join();
    for (int fd : uploads) close(fd);
    engine.signal(SIGTERM);
    EXPECT_EQ(engine.wait(), 0) << engine.output().substr(0, 4000);
}

// The background queue's commands reach the engine's queue and a shared folder's catalogue
// through the device control RPC: a file copied into the share is catalogued after "addQueue"
// of a scan, without a re-index.
TEST_F(Engine, QueueCommandsReachTheQueueAndASharedFolder) {
    EngineProcess engine(conf("ktsrvc.conf"), env_);
    ASSERT_TRUE(engine.waitFor("Bound TCP socket on 0.0.0.0:")) << engine.output();
    const int port = atoi(engine.after("Bound TCP socket on 0.0.0.0:").c_str());
    const std::string shared = dir_ / "shared";
    std::filesystem::create_directories(shared);
    const std::string serviceId = share("Shared", shared);
    ASSERT_FALSE(serviceId.empty());
    auto get = [&](const std::string& path) {
        return fullExchange(tcpSocket(port),
                            "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    };
    auto feature = [&](const std::string& args) {
        return get("/svc/api/json/featureCommand?valtoken=v&deviceid=d&feature=xcode2&" + args);
    };
    auto catalogued = [&](const std::string& name) {
        return get("/svc/xpl/" + serviceId + "/api/json/searchFiles?searchcrit=name%20%3D%20%22" +
                   name + "%22")
                   .find("\"" + name + "\"") != std::string::npos;
    };
    auto eventually = [](const std::function<bool()>& done) {
        for (int i = 0; i < 1000 && !done(); ++i) usleep(20 * 1000);
        return done();
    };
    using coremgrtest::summary;
    EXPECT_TRUE(engine.waitFor("Created Service Feature 'xcode2'")) << engine.output();
    for (const std::string name : {"acct", "sharing", "twitter"})
        EXPECT_TRUE(engine.waitFor("Created Service Feature '" + name + "'")) << engine.output();
    ASSERT_TRUE(eventually([&] {
        const std::string queue = feature("command=listQueue");
        return summary(queue, {"pendingtasks"}) == "pendingtasks=0" &&
               queue.find("\"currtask\":{}") != std::string::npos;
    }));
    qbtest::writeFile(shared + "/copied-in.txt", "new");
    EXPECT_FALSE(catalogued("copied-in.txt"));
    EXPECT_EQ(summary(feature("serviceid=" + serviceId + "&command=addQueue&tasktype=scan"),
                      {"pendingtasks"}),
              "");
    EXPECT_TRUE(eventually([&] { return catalogued("copied-in.txt"); }));
    EXPECT_EQ(summary(feature("serviceid=" + serviceId + "&command=getMode"), {"metadata"}),
              "metadata=always");
    EXPECT_EQ(summary(feature("serviceid=" + serviceId + "&command=removeQueue&tasktype=scan"),
                      {"metadata"}),
              "");
    EXPECT_EQ(summary(feature("command=addQueue&tasktype=scan"), {}), "fault=818");

    engine.signal(SIGTERM);
    EXPECT_EQ(engine.wait(), 0) << engine.output();
    const std::string out = engine.output();
    EXPECT_EQ(out.find("\"xcode2\" (transcoding): not available"), std::string::npos);
    for (const std::string name : {"acct", "sharing", "twitter"})
        EXPECT_EQ(out.find("Feature factory \"" + name + "\""), std::string::npos) << name;
    EXPECT_EQ(out.find("LeakSanitizer"), std::string::npos) << out;
}

// "shutdown" of the control RPC ends the engine with the code a watchdog takes as a wanted
// stop.
TEST_F(Engine, ControlShutdownEndsTheEngineWith123) {
    EngineProcess engine(conf("ktsrvc.conf"), env_);
    ASSERT_TRUE(engine.waitFor("Bound NAMED PIPE on")) << engine.output();
    ASSERT_TRUE(engine.waitFor("Starting main event loop")) << engine.output();
    EXPECT_EQ(overPipe(pipePath(), control("shutdown")), "HTTP/1.1 200 OK");
    EXPECT_EQ(engine.wait(), 123) << engine.output();
    EXPECT_NE(engine.output().find("ENGINE EXIT 123"), std::string::npos) << engine.output();
}

TEST_F(Engine, FailedUdpBindLeavesHttpAndThePipeButNoMultiplexer) {
    int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    socklen_t length = sizeof a;
    ASSERT_EQ(bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(getsockname(udp, reinterpret_cast<sockaddr*>(&a), &length), 0);
    EngineProcess engine(
        conf("ktsrvc.conf", "svcudpport=" + std::to_string(ntohs(a.sin_port)) + "\n"), env_);
    ASSERT_TRUE(engine.waitFor("Failed to bind UDP socket on 0.0.0.0:")) << engine.output();
    EXPECT_EQ(overPipe(pipePath(), kCrossDomain), "HTTP/1.1 200 OK");
    // No multiplexer: the default handler answers, and it takes no POST.
    EXPECT_EQ(overPipe(pipePath(), kUnknownService), "HTTP/1.1 405 Method Not Allowed");
    engine.signal(SIGTERM);
    EXPECT_EQ(engine.wait(), 0) << engine.output();
    close(udp);
}

TEST(EngineStop, AStopBeforeTheEngineRanMakesItReturnAtOnce) {
    qbtest::TempDir dir("ktcore_early");
    setenv("XDG_DATA_HOME", (dir / "xdg").c_str(), 1);
    KTRef<KTPropertiesPOSIX> store =
        storeFor(dir / "ktsrvc.conf", "datadir=" + (dir / "data") + "\n");
    KTProperties__setInstance(store.get());
    ASSERT_EQ(KTCore__preInit((dir / "qbhost").c_str()), 0);
    EXPECT_EQ(KTCore__stop(), 0);
    EXPECT_EQ(KTCore__run(), 0);  // nothing built: no lock file, no loop to stop
    EXPECT_FALSE(std::filesystem::exists(dir / "data/ktcore.lock"));
    EXPECT_EQ(KTCore__stop(), 0);
    KTProperties__setInstance(nullptr);
    KTEvent__shutdown();
}

TEST(EngineStop, SigintWhileTheStartUpWaitsForTheNetworkEndsTheWait) {
    qbtest::TempDir dir("ktcore_nonet");
    // A port nobody listens on: getDeviceID fails to connect and waits to ask again.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length), 0);
    std::string url = "https://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/svc/xconnect";
    std::string conf = dir / "ktsrvc.conf";
    qbtest::writeFile(conf, "installdir=" + (dir / "bin") + "\ndatadir=" + (dir / "data") +
                                "\nsvcurlcrypto=" + url + "\nsysfp=nonet\n");
    EngineProcess engine(conf,
                         {"XDG_DATA_HOME=" + (dir / "xdg"), "XDG_RUNTIME_DIR=" + (dir / "run")});
    ASSERT_TRUE(engine.waitFor("Retrying in 30 seconds...")) << engine.output();
    engine.signal(SIGINT);
    EXPECT_EQ(engine.wait(), 0) << engine.output();
    std::string out = engine.output();
    EXPECT_NE(out.find("Shutting down while waiting for network!"), std::string::npos) << out;
    EXPECT_NE(out.find("Application Shutting down on signal [2]..."), std::string::npos);
    EXPECT_NE(out.find("ENGINE EXIT 0 THREADS 1"), std::string::npos) << out;
    close(fd);
}

}  // namespace
