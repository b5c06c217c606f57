// The engine's control RPC on the real HTTP server (loopback TCP and a local pipe) with the real
// service node (offline), multiplexer and service manager over temporary folders: each method's
// main path and faults, shared folders added over the pipe and served under "/svc/xpl/", the
// access rule on the real socket peer, the device-state handling against a real property file,
// and unregisterDevice against the cloud double.
#include "client/ktcore/ktcore_ctrlrpc.h"

#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <sys/un.h>

#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "client/ktcore/ktsysfp.h"
#include "core/ktproperties_posix.h"
#include "net/ktrpcevtsrv.h"
#include "runtime/zrerror.h"
#include "tests/net/http_exchange.h"
#include "tests/support/devicecloud.h"
#include "tests/support/logcapture.h"
#include "tests/support/nethelp.h"
#include "tests/support/otheruser.h"
#include "tests/support/testutil.h"

namespace {

// The machine's first non-loopback IPv4 address, or "".
std::string ownAddress() {
    // The loop ends as soon as `found` is filled, so the list is freed in one place whether or not
    // an address turned up. A failed getifaddrs gives "" as well, which the caller takes as a
    // reason to skip.
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return "";
    std::string found;
    for (ifaddrs* i = list; i && found.empty(); i = i->ifa_next) {
        // An interface without an address has a null ifa_addr, so that test must come before the
        // family is read.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        const auto* a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
        if ((ntohl(a->sin_addr.s_addr) >> 24) == 127) continue;
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
        found = text;
    }
    freeifaddrs(list);
    return found;
}

// One request over a connected socket ("Connection: close"); the status and body.
nettest::HttpReply rpcExchange(int fd, const std::string& path,
                               const std::vector<std::string>& headers = {}) {
    // Takes over `fd` and closes it after the exchange. A failed connect may be passed straight
    // in: -1 gives back the default reply, as does an answer too short or without the blank line
    // that ends the head.
    nettest::HttpReply reply;
    if (fd < 0) return reply;
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
    for (const auto& h : headers) request += h + "\r\n";
    nettest::sendAll(fd, request + "\r\n");
    const std::string raw = nettest::readAll(fd, 10000);
    close(fd);
    const size_t end = raw.find("\r\n\r\n");
    // "HTTP/1.1 200" is 12 characters long and its status starts at offset 9, so a shorter answer
    // has no full status to read.
    if (raw.size() < 12 || end == std::string::npos) return reply;
    reply.status = atoi(raw.c_str() + 9);
    // The two extra characters keep the line end of the last header, so each header line in `head`
    // ends the same way.
    reply.head = raw.substr(0, end + 2);
    reply.body = raw.substr(end + 4);
    // Chunk sizes would otherwise stand between pieces of the JSON and could split a field that
    // faultOf or rpcField searches for.
    if (reply.hasHeader("Transfer-Encoding: chunked"))
        reply.body = nettest::decodeChunked(reply.body);
    return reply;
}

// Connects to the server's local socket and gives the descriptor to the caller, or -1 when nobody
// listens there. rpcExchange accepts both and does the closing.
int connectPipe(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A TCP connection to address:port whose source is the same address.
int connectFrom(const std::string& address, int port) {
    // Binding before connecting fixes the source address, which is what the server sees as its
    // peer. The port is still 0 at the bind, so the system picks a free source port; the same
    // structure then becomes the destination once the port is filled in.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    a.sin_port = htons(uint16_t(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The JSON fault code of a reply, 0 for an answer, -1 for anything else.
int faultOf(const nettest::HttpReply& reply) {
    // The fault code is looked for before the HTTP status counts, so a body with "ecode": 806
    // gives 806 whatever the status was. Without a code, status 200 gives 0 and something like a
    // plain 404 gives -1.
    static const std::regex ecode("\"ecode\"\\s*:\\s*(-?[0-9]+)");
    std::smatch m;
    if (std::regex_search(reply.body, m, ecode)) return atoi(m[1].str().c_str());
    return reply.status == 200 ? 0 : -1;
}

// A whole answer read off a socket.
nettest::HttpReply rawReply(const std::string& text) {
    // For text that is already complete, so nothing is read or closed here. Without a blank line
    // `end` is npos, and the head then takes the whole text while the body stays empty. Chunked
    // bodies are left as they came, which is enough for finding a fault code with faultOf.
    nettest::HttpReply reply;
    const size_t end = text.find("\r\n\r\n");
    reply.head = text.substr(0, end);
    reply.body = end == std::string::npos ? "" : text.substr(end + 4);
    if (text.size() > 12) reply.status = atoi(text.c_str() + 9);
    return reply;
}

std::string rpcField(const std::string& body, const std::string& key) {
    std::smatch m;
    const std::regex re("\"" + key + "\"\\s*:\\s*\"([^\"]*)\"");
    return std::regex_search(body, m, re) ? m[1].str() : "<none>";
}

// The engine as the control RPC sees it: records the loop stops and the switches.
struct EngineDouble {
    // The hooks are plain functions with a context pointer, and SetUp passes the recorder as that
    // context. They run while the test's thread waits for its HTTP answer, hence the lock around
    // the lists.
    static int stop(void* context, int code) {
        auto* self = static_cast<EngineDouble*>(context);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->stops.push_back(code);
        return 0;
    }
    static int enable(void* context, int on) {
        auto* self = static_cast<EngineDouble*>(context);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->switches.push_back(on);
        return 0;
    }
    // Hands over the recorded codes and leaves the list empty, so each check sees just the stops
    // since the one before it.
    std::vector<int> takeStops() {
        std::lock_guard<std::mutex> lock(mutex);
        return std::exchange(stops, {});
    }
    std::mutex mutex;
    std::vector<int> stops;
    // Never emptied, unlike `stops`: the tests compare the whole history of switches.
    std::vector<int> switches;
};

// The process id keeps test programs running side by side from claiming the same local socket.
std::string pipeName() {
    return "xxjktcore-t" + std::to_string(getpid());
}

// Builds the chain a control call runs through: property store, service node, multiplexer, manager
// and last the control RPC, all on one HTTP server. The RPC starts without the three engine
// objects, so a test that needs them calls giveObjects first. Calls go in over loopback TCP with
// call() or over the local socket with callPipe(); their effects are read from the replies, from
// `recorder` and from the store.
class CtrlRPCTest : public ::testing::Test {
  protected:
    // Each object is built from the ones before it, so the order is fixed. The store becomes the
    // process-wide instance before the manager exists, and the node starts offline with an address
    // on loopback, so no test here depends on an outside service.
    void SetUp() override {
        zrtp__setDefault(server.pool);
        ASSERT_EQ(server.rcPipe, 0);
        ASSERT_EQ(KTPropertiesPOSIX__newForFile(store.put(), (config / "ktsrvc.conf").c_str(), 0,
                                                nullptr),
                  0);
        KTProperties__setInstance(store.get());
        KTSVCNodeSettings nodeSettings;
        ASSERT_EQ(KTSVCNode__new(node.put(), nullptr, server.http, nullptr, server.loop_.em,
                                 server.pool, "http://127.0.0.1:9/svc/api", nullptr, "", "", 0,
                                 nullptr, nullptr, KTSVCNODE_OFFLINE, nodeSettings),
                  0);
        ASSERT_EQ(KTSVCMultiplex__new(mux.put(), node.get(), nullptr, server.http, "/svc/xpl",
                                      server.loop_.em, server.pool),
                  0);
        ASSERT_EQ(KTCoreManager__new(mgr.put(), nullptr, mux.get(), nullptr, nullptr,
                                     server.loop_.em, server.pool, node.get()),
                  0);
        // The restore must be over before a test adds or lists folders, or the two would run side
        // by side.
        mgr->TEST_waitForRestore();
        engine.context = &recorder;
        engine.stopEventLoop = &EngineDouble::stop;
        engine.setEnabled = &EngineDouble::enable;
        engine.store = store.get();
        // The three null arguments are the engine objects; leaving them out makes the state before
        // setObjects testable.
        ASSERT_EQ(KTCoreCtrlRPC__new(ctrl.put(), server.loop_.em, server.http, nullptr, nullptr,
                                     nullptr, engine, settings),
                  0);
    }
    // Takes things down in the reverse order of SetUp, so the RPC stops using the manager,
    // multiplexer and node before they shut down. gtest runs this even when an ASSERT in SetUp
    // failed, and some objects may then never have been made, hence the null tests. The
    // process-wide store and pool are cleared last, before the members behind them are destroyed.
    void TearDown() override {
        if (ctrl) ctrl->shutdown();
        ctrl.reset();
        if (mgr) mgr->shutdown();
        mgr.reset();
        if (mux) mux->shutdown();
        mux.reset();
        if (node) node->goOffline();
        node.reset();
        KTProperties__setInstance(nullptr);
        zrtp__setDefault(nullptr);
    }
    // Supplies the engine objects after the RPC is already answering, as a separate step that a
    // test can place where it wants.
    void giveObjects() { ASSERT_EQ(ctrl->setObjects(mgr.get(), mux.get(), node.get()), 0); }
    // The query is put into the URL unchanged, so the caller must escape it, as in
    // "name=Den%20PC".
    nettest::HttpReply call(const std::string& method, const std::string& query = "") {
        return nettest::httpExchange(
            server.port, "GET",
            "/svc/ktremote/json/" + method + (query.empty() ? "" : "?") + query);
    }
    // Opens a new connection for each call, which rpcExchange closes again.
    nettest::HttpReply callPipe(const std::string& method, const std::string& query = "") {
        return rpcExchange(connectPipe(server.pipePath),
                           "/svc/ktremote/json/" + method + (query.empty() ? "" : "?") + query);
    }
    std::string value(const char* key) {
        char buf[1024];
        return store->getString(key, buf, sizeof buf) >= 0 ? buf : "<none>";
    }

    // Declared first, so it is built before the other members and destroyed after them. The
    // options hold just a pointer to the pipe name; the name is static because it must outlive the
    // lambda that fills them in.
    nettest::Server server{nullptr, "/", [] {
                               nettest::ServerOptions o;
                               static const std::string name = pipeName();
                               o.pipeName = name.c_str();
                               return o;
                           }()};
    qbtest::TempDir config, folder;
    KTRef<KTPropertiesPOSIX> store;
    KTRef<IKTSVCNode> node;
    KTRef<KTSVCMultiplex> mux;
    KTRef<KTCoreManager> mgr;
    // Declared before `ctrl`, whose hooks point at it, so it is destroyed later than the reference
    // to the RPC.
    EngineDouble recorder;
    KTCoreCtrlRPCEngine engine;
    // Kept as a member so that a test can change one field and pass the whole set to setSettings
    // again.
    KTCoreCtrlRPCSettings settings;
    KTRef<KTCoreCtrlRPC> ctrl;
};

// Runs one table twice, first without and then with the engine objects, and afterwards checks the
// answers of single methods in detail. The later checks build on what the table left behind, such
// as the one recorded switch.
TEST_F(CtrlRPCTest, MethodsBeforeAndAfterTheEngineObjectsExist) {
    // Pipe names of 64 characters pass, longer ones do not.
    static const std::string fullPipe = "bindpipe=" + std::string(64, 'p');
    // One character more than fullPipe, 65 in all, which makes it the shortest name that must be
    // refused.
    static const std::string longPipe = fullPipe + "p";
    const char* kFullPipe = fullPipe.c_str();
    const char* kLongPipe = longPipe.c_str();
    struct Case {
        const char* method;
        const char* query;
        int before;  // before setObjects
        int after;
    };
    // Equal codes in both columns show what does not depend on the objects. setEnabled without an
    // argument gives 600 both times, so its arguments are checked before the objects are missed,
    // while "enabled=yes" gives 806 first and then 0. removePluginService gives 818 both times
    // because service s1 was refused in each pass and so was never there to remove.
    const Case cases[] = {
        {"getVersion", "", 0, 0},
        {"getStatus", "", 0, 0},
        {"setEnabled", "enabled=yes", 806, 0},
        {"setEnabled", "", 600, 600},
        {"getDeviceName", "", 0, 0},
        {"setDeviceName", "", 600, 600},
        {"listServices", "", 806, 0},
        {"addService", "name=x", 600, 600},
        {"removeService", "serviceid=nosuch", 806, 802},
        {"reindexService", "serviceid=nosuch", 806, 802},
        {"remountStorage", "", 0, 0},
        {"unregisterDevice", "", 806, 500},
        {"notifyPluginAlive", "bindpipe=qbplugin-1", 0, 0},
        {"notifyPluginDead", "bindpipe=qb.plugin_2", 0, 0},
        {"notifyPluginAlive", "bindpipe=evil.example:80/x", 600, 600},
        {"notifyPluginDead", "bindpipe=a%40b", 600, 600},
        {"notifyPluginAlive", kFullPipe, 0, 0},
        {"notifyPluginDead", kLongPipe, 600, 600},
        // With the manager a file-system service is exported at once (its VFS reaches the pipe
        // only when a file is asked for); another type has nothing to export it as.
        {"addPluginService", "bindpipe=qbplugin&serviceid=s1&type=xxj:metafs&name=Plug&version=1.0",
         806, 500},
        {"addPluginService",
         "bindpipe=qbplugin&serviceid=s2&type=xxj:plugfs:remote&name=Plug&version=1.0", 806, 0},
        {"addPluginService", "bindpipe=..&serviceid=s1&type=t&name=n&version=1", 600, 600},
        {"addPluginService", "bindpipe=qbplugin", 600, 600},
        {"removePluginService", "bindpipe=qbplugin&serviceid=s1", 818, 818},
        {"queryCanSleep", "", 0, 0},
        {"noSuchMethod", "", 602, 602},
    };
    // The unregister call has an endpoint that refuses connections.
    settings.secureEndpoint = "http://127.0.0.1:9/svc/xconnect";
    // Must come before the passes: in the second one unregisterDevice gets as far as this
    // endpoint, and the refused connection shows as 500.
    ctrl->setSettings(settings);
    for (int pass = 0; pass < 2; ++pass) {
        if (pass == 1) giveObjects();
        for (const Case& c : cases) {
            nettest::HttpReply reply = call(c.method, c.query);
            EXPECT_EQ(faultOf(reply), pass == 0 ? c.before : c.after)
                << c.method << "?" << c.query << " pass " << pass << ": " << reply.body;
        }
    }

    // The "version" text contains both the "swsku" and the "vernum" value, so these expectations
    // have to change together.
    nettest::HttpReply version = call("getVersion");
    EXPECT_EQ(rpcField(version.body, "version"), "WIN32 RARAZUV - 4.5.5.26");
    EXPECT_EQ(rpcField(version.body, "vernum"), "4.5.5.26");
    EXPECT_EQ(rpcField(version.body, "builddate"), "Feb 11 2015 15:07:09");
    EXPECT_EQ(rpcField(version.body, "swsku"), "RARAZUV");

    // "svcurl" repeats the secureEndpoint set above, which shows that new settings reach an RPC
    // that is already running.
    nettest::HttpReply status = call("getStatus");
    EXPECT_EQ(rpcField(status.body, "deviceid"), mux->getDeviceIDText());
    EXPECT_EQ(rpcField(status.body, "svcurl"), "http://127.0.0.1:9/svc/xconnect");
    EXPECT_EQ(rpcField(status.body, "enabled"), "0") << "the node is offline";
    EXPECT_EQ(rpcField(status.body, "offline"), "<none>");
    // One entry after two passes: the 806 and 600 answers never reached the hook, and "yes"
    // arrived there as 1.
    EXPECT_EQ(recorder.switches, (std::vector<int>{1}));
    EXPECT_EQ(faultOf(call("setEnabled", "enabled=0")), 0);
    EXPECT_EQ(recorder.switches, (std::vector<int>{1, 0}));

    // The name travels escaped and is stored decoded, so the %20 must come back as a blank both
    // from the store and from getDeviceName.
    EXPECT_EQ(faultOf(call("setDeviceName", "name=Den%20PC")), 0);
    EXPECT_EQ(value("devicename"), "Den PC");
    EXPECT_EQ(rpcField(call("getDeviceName").body, "name"), "Den PC");
    EXPECT_TRUE(recorder.takeStops().empty());
}

// Here the objects are there but the engine is empty, the opposite of the fixture's start. A
// missing hook answers 806, a missing store 500, and listServices needs neither.
TEST_F(CtrlRPCTest, WithoutEngineHooksOrStoreTheMethodsSaySo) {
    // The fixture's RPC has to give up its path on the server before a second one can answer
    // there.
    ctrl->shutdown();
    ctrl.reset();
    ASSERT_EQ(KTCoreCtrlRPC__new(ctrl.put(), server.loop_.em, server.http, mgr.get(), mux.get(),
                                 node.get(), KTCoreCtrlRPCEngine{}, settings),
              0);
    EXPECT_EQ(faultOf(call("setEnabled", "enabled=1")), 806);
    EXPECT_EQ(faultOf(call("getDeviceName")), 500);
    EXPECT_EQ(faultOf(call("setDeviceName", "name=x")), 500);
    EXPECT_EQ(faultOf(call("notifyDeviceState", "state=notify")), 500);
    EXPECT_EQ(faultOf(call("listServices")), 0);
}

// Follows one shared folder through its whole life: added, served, listed, refused a second time,
// reindexed and removed. The id returned by addService ties the steps together, as it is also the
// path part under "/svc/xpl/".
TEST_F(CtrlRPCTest, FolderAddedOverThePipeIsServedAndListed) {
    giveObjects();
    qbtest::writeFile(folder / "a.txt", "alpha");
    nettest::HttpReply added =
        callPipe("addService", "name=Music&path=" + folder.path());  // temp paths need no escapes
    ASSERT_EQ(faultOf(added), 0) << added.body;
    const std::string id = rpcField(added.body, "serviceid");
    ASSERT_EQ(id.size(), 22u) << added.body;
    EXPECT_EQ(rpcField(added.body, "name"), "Music");
    EXPECT_EQ(rpcField(added.body, "mountpoint"), folder.path());
    EXPECT_EQ(rpcField(added.body, "deviceid"), mux->getDeviceIDText());
    EXPECT_EQ(rpcField(added.body, "online"), "1");
    EXPECT_EQ(rpcField(added.body, "sclass"), "1");
    // An entry is the name and the path joined by a comma, under a key numbered from 0.
    EXPECT_EQ(value("vfsdir0"), "Music," + folder.path()) << "the folder list was saved";

    nettest::HttpReply root =
        nettest::httpExchange(server.port, "GET", "/svc/xpl/" + id + "/api/json/getFile?fileid=0");
    EXPECT_EQ(root.status, 200) << root.body;

    nettest::HttpReply listed = callPipe("listServices");
    ASSERT_EQ(faultOf(listed), 0) << listed.body;
    // rpcField takes the first match, which is enough here because just one service exists.
    EXPECT_EQ(rpcField(listed.body, "serviceid"), id) << listed.body;
    EXPECT_EQ(rpcField(listed.body, "mountpoint"), folder.path());
    EXPECT_EQ(rpcField(listed.body, "apiurl").find(id) != std::string::npos, true) << listed.body;

    EXPECT_EQ(faultOf(callPipe("addService", "name=Again&path=" + folder.path())), 808)
        << "a folder already shared is refused";
    EXPECT_EQ(faultOf(callPipe("reindexService", "serviceid=" + id)), 0);
    EXPECT_EQ(faultOf(callPipe("removeService", "serviceid=" + id)), 0);
    // Removal has to reach the multiplexer and the store too, so the old URL must answer 404 and
    // the saved entry must be gone. The reindex that worked a moment ago then gives 802.
    EXPECT_EQ(
        nettest::httpExchange(server.port, "GET", "/svc/xpl/" + id + "/api/json/getFile?fileid=0")
            .status,
        404);
    EXPECT_EQ(value("vfsdir0"), "<none>");
    EXPECT_EQ(faultOf(callPipe("reindexService", "serviceid=" + id)), 802);
}

// Folders that cannot be shared, a second share of one folder and the removal of an unknown
// service are refused with the fault that names the trouble, and leave nothing behind: no
// service listed or served, no disk file written, nothing saved.
TEST_F(CtrlRPCTest, RefusedFolderServicesAnswerTheirFaultAndKeepNothing) {
    giveObjects();
    qbtest::writeFile(folder / "a.txt", "alpha");
    std::error_code ec;
    // Worked out from the current directory, so the path does lead to a real folder and its
    // relative form is all that is left to refuse. The checks below make sure that it came out
    // neither empty nor absolute.
    const std::string relative = std::filesystem::relative(folder.path(), ec).string();
    ASSERT_FALSE(ec);
    ASSERT_FALSE(relative.empty());
    ASSERT_NE(relative[0], '/');
    struct Case {
        const char* what;
        std::string path;
    };
    const Case cases[] = {
        {"a missing folder", folder / "nowhere"},
        {"a file", folder / "a.txt"},
        {"a relative path to a real folder", relative},
    };
    // Collects each id in the reply, where rpcField would stop at the first, so a leftover service
    // beside the expected one is noticed.
    auto listedIds = [&] {
        nettest::HttpReply listed = callPipe("listServices");
        EXPECT_EQ(faultOf(listed), 0) << listed.body;
        std::vector<std::string> ids;
        static const std::regex id("\"serviceid\"\\s*:\\s*\"([^\"]*)\"");
        for (std::sregex_iterator m(listed.body.begin(), listed.body.end(), id), end; m != end; ++m)
            ids.push_back((*m)[1].str());
        return ids;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(faultOf(callPipe("addService", "name=Bad&path=" + c.path)), 600);
        EXPECT_TRUE(listedIds().empty());
    }
    // Looked at before the folder is really shared below, so that whatever is found could come
    // from the refused calls alone. The missing folder must not have been created either.
    EXPECT_FALSE(std::filesystem::exists(folder / "nowhere"));
    EXPECT_FALSE(std::filesystem::exists(folder / ".xjid"));
    EXPECT_FALSE(std::filesystem::exists(folder / ".xjdata"));
    EXPECT_EQ(faultOf(callPipe("removeService", "serviceid=NoSuchServiceId0000000")), 802);

    nettest::HttpReply added = callPipe("addService", "name=Music&path=" + folder.path());
    ASSERT_EQ(faultOf(added), 0) << added.body;
    const std::string id = rpcField(added.body, "serviceid");
    EXPECT_EQ(faultOf(callPipe("addService", "name=Again&path=" + folder.path())), 808);
    EXPECT_EQ(listedIds(), (std::vector<std::string>{id}));
    // Saving once more after the refused second share would write a leftover entry out as vfsdir1,
    // which must stay absent.
    ASSERT_EQ(mgr->saveFolders(), 0);
    EXPECT_EQ(value("vfsdir0"), "Music," + folder.path());
    EXPECT_EQ(value("vfsdir1"), "<none>");
    EXPECT_EQ(faultOf(callPipe("removeService", "serviceid=" + id)), 0);
    EXPECT_EQ(faultOf(callPipe("removeService", "serviceid=" + id)), 802);
    EXPECT_TRUE(listedIds().empty());
    EXPECT_EQ(value("vfsdir0"), "<none>");
}

// Tries the same RPC from the local socket, from loopback and from the machine's own network
// address. The last is refused until the trusted subnet covers it, whatever the request headers
// claim.
TEST_F(CtrlRPCTest, OnlyTheRealSocketPeerDecides) {
    giveObjects();
    EXPECT_EQ(faultOf(callPipe("getVersion")), 0) << "a pipe caller of our uid is served";
    EXPECT_EQ(faultOf(call("getVersion")), 0) << "a loopback caller is served";

    const std::string own = ownAddress();
    if (own.empty()) GTEST_SKIP() << "this machine has no non-loopback IPv4 address";
    // Port 0 lets the system choose. After addListener the real port is read from the first two
    // bytes of the address, high byte first: 0x1F and 0x90 give 31 * 256 + 144 = 8080.
    zrsockaddr_s a{};
    int n = ZRSOCKADDR_LEN;
    ASSERT_EQ(zrsocket_strtoaddr((own + ":0").c_str(), &a, &n), 0);
    ASSERT_EQ(server.tcp->addListener(&a, n, 16), 0);
    const int port = (a.data[0] << 8) | a.data[1];
    // Two of these methods would leave a trace if they ran, a recorded stop or a saved folder, so
    // the checks after the loop prove that the refusal comes before the work.
    for (const char* method : {"getVersion", "shutdown", "addService?name=x&path=/"}) {
        qbtest::LogCapture log(ZRLOG_WARNING, qbtest::LogCapture::kAllThreads);
        // The added header names loopback as the origin, yet the answer must stay 606 because the
        // address of the connection itself decides.
        nettest::HttpReply reply =
            rpcExchange(connectFrom(own, port), std::string("/svc/ktremote/json/") + method,
                        {"X-XJFORWARDED-FOR: 127.0.0.1"});
        EXPECT_EQ(faultOf(reply), 606) << method << ": " << reply.body;
        EXPECT_TRUE(log.saw("Access denied to remote host '" + own)) << log.text();
    }
    EXPECT_TRUE(recorder.takeStops().empty());
    EXPECT_EQ(value("vfsdir0"), "<none>");

    // The trusted subnet admits that address.
    ASSERT_EQ(KTRPCSubnet__parse((own + "/32").c_str(), &settings.trustedSubnet), 0);
    // /32 covers exactly one address. The same caller is served right after this call, without a
    // new RPC object.
    ctrl->setSettings(settings);
    EXPECT_EQ(faultOf(rpcExchange(connectFrom(own, port), "/svc/ktremote/json/getVersion")), 0);
}

// Another local user reaches the loopback port too: it is a remote caller, refused unless the
// trusted subnet names it.
TEST_F(CtrlRPCTest, ALoopbackCallerOfAnotherUserIsRemote) {
    // Checked first, because nothing in this test means anything unless a second user can connect.
    if (!qbtest::canActAsOtherUser()) GTEST_SKIP() << "needs root to connect as another user";
    giveObjects();
    qbtest::writeFile(folder / "a.txt", "alpha");
    for (const char* method : {"getVersion", "shutdown", "addService"}) {
        // All three methods get the query that addService needs, so its refusal cannot be put down
        // to missing arguments.
        const std::string request = std::string("GET /svc/ktremote/json/") + method +
                                    "?name=x&path=" + folder.path() +
                                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        qbtest::OtherUserConnection other(server.port, request);
        ASSERT_TRUE(other.connected());
        const std::string answer = other.answer();
        EXPECT_EQ(faultOf(rawReply(answer)), 606) << method << ": " << answer;
    }
    EXPECT_TRUE(recorder.takeStops().empty());
    EXPECT_EQ(value("vfsdir0"), "<none>") << "nothing was shared";
    EXPECT_EQ(faultOf(call("getVersion")), 0) << "our own loopback caller is still served";

    // Covers the whole loopback block, so the other user's connection now passes by its address
    // although its user has not changed.
    ASSERT_EQ(KTRPCSubnet__parse("127.0.0.0/8", &settings.trustedSubnet), 0);
    ctrl->setSettings(settings);
    qbtest::OtherUserConnection trusted(
        server.port,
        "GET /svc/ktremote/json/getVersion HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Connection: close\r\n\r\n");
    const std::string answer = trusted.answer();
    EXPECT_EQ(faultOf(rawReply(answer)), 0) << answer;
}

// The caller still gets a normal answer to "shutdown", and the engine is told to stop with 123,
// unlike the 0 that a restart uses. A repeated ctrl->shutdown() must also return 0, since TearDown
// calls it once more. The server itself keeps running, so the 404 shows that the path was unbound.
TEST_F(CtrlRPCTest, ShutdownStopsTheEngineLoopWith123AndUnbinds) {
    EXPECT_EQ(faultOf(callPipe("shutdown")), 0);
    EXPECT_EQ(recorder.takeStops(), (std::vector<int>{123}));
    EXPECT_EQ(ctrl->shutdown(), 0);
    EXPECT_EQ(ctrl->shutdown(), 0);
    EXPECT_EQ(call("getVersion").status, 404);
}

TEST_F(CtrlRPCTest, DeviceStateChanges) {
    giveObjects();
    struct Case {
        const char* query;
        int fault;
        const char* tcp;  // advertise_tcp afterwards
        const char* udp;
    };
    const Case cases[] = {
        {"state=ipchange&lanip=192.168.1.20", 0, "192.168.1.20:3528", "192.168.1.20:4365"},
        {"state=ipchange&lanip=10.0.0.7:8080", 0, "10.0.0.7:8080", "10.0.0.7:8080"},
        {"state=ipchange", 600, "10.0.0.7:8080", "10.0.0.7:8080"},
        {"state=sleepy", 818, "10.0.0.7:8080", "10.0.0.7:8080"},
        {"state=notify", 0, "10.0.0.7:8080", "10.0.0.7:8080"},
        {"state=fullspeed", 0, "10.0.0.7:8080", "10.0.0.7:8080"},
        {"state=lowerpower", 0, "10.0.0.7:8080", "10.0.0.7:8080"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(faultOf(call("notifyDeviceState", c.query)), c.fault) << c.query;
        EXPECT_EQ(value("advertise_tcp"), c.tcp) << c.query;
        EXPECT_EQ(value("advertise_udp"), c.udp) << c.query;
    }
    // The value comes from the last row of the table. None of the rows, not even the two address
    // changes, may stop the loop.
    EXPECT_EQ(value("ktcore.state"), "lowerpower");
    EXPECT_TRUE(recorder.takeStops().empty());

    // A new MAC address derives a new svcid and restarts; the same one again does neither.
    ASSERT_EQ(faultOf(call("notifyDeviceState", "state=ipchange&macaddress=00:11:22:33:44:55")), 0);
    // Code 0 stands for a restart here, against 123 for the "shutdown" method.
    EXPECT_EQ(recorder.takeStops(), (std::vector<int>{0}));
    EXPECT_EQ(value("advertise_hwaddr"), "00:11:22:33:44:55");
    const std::string svcid = value("svcid");
    EXPECT_EQ(svcid.size(), 26u);
    EXPECT_TRUE(std::regex_match(svcid, std::regex("[A-HJ-NP-Z2-9]{26}"))) << svcid;
    {
        qbtest::LogCapture log(ZRLOG_INFO, qbtest::LogCapture::kAllThreads);
        ASSERT_EQ(faultOf(call("notifyDeviceState", "state=ipchange&macaddress=00:11:22:33:44:55")),
                  0);
        EXPECT_TRUE(log.saw("MAC Address Notify but not Changed")) << log.text();
    }
    EXPECT_TRUE(recorder.takeStops().empty());
    ASSERT_EQ(faultOf(call("notifyDeviceState", "state=ipchange&macaddress=00:11:22:33:44:66")), 0);
    EXPECT_EQ(recorder.takeStops(), (std::vector<int>{0}));
    EXPECT_NE(value("svcid"), svcid) << "another MAC gives another svcid";

    // A changed feature set is stored and restarts even with an unknown state, which still answers.
    EXPECT_EQ(faultOf(call("notifyDeviceState", "state=sleepy&featureset=dlna,backup")), 818);
    EXPECT_EQ(value("advertise_features"), "dlna,backup");
    EXPECT_EQ(recorder.takeStops(), (std::vector<int>{0}));
    EXPECT_EQ(faultOf(call("notifyDeviceState", "state=notify&featureset=dlna,backup")), 0);
    EXPECT_TRUE(recorder.takeStops().empty());
}

// Checks both directions of the cloud call: the arguments that go out, and how the cloud's answer
// or fault comes back to the local caller.
TEST_F(CtrlRPCTest, UnregisterDeviceCallsTheCloudService) {
    giveObjects();
    qbtest::TempDir dir{"ctrlrpc_cloud"};
    std::filesystem::create_directories(dir / "root/etc");
    // A made-up machine id under a temporary root replaces the real one as the source of the
    // fingerprint. The cache is cleared after the root changes, or a fingerprint worked out
    // earlier in this process could still be used.
    qbtest::writeFile(dir / "root/etc/machine-id", "c0ffee42\n");
    KTSysFP__TEST_setRoot((dir / "root").c_str());
    KTSysFP__TEST_clearCache();
    qbtest::DeviceCloud cloud(dir);
    settings.xconnecturlsecure = cloud.endpoint();
    ctrl->setSettings(settings);
    char fingerprint[64] = "";
    ASSERT_EQ(KTSysFP__get(fingerprint, sizeof fingerprint), 0);

    cloud.table(R"({"unregisterDevice": {"answer": {"status": "ok"}}})");
    // The lowest flag bit of the manager must be clear before the call and set after the cloud
    // agreed, so it has to be read on both sides.
    EXPECT_EQ(mgr->getFlags() & 1u, 0u);
    EXPECT_EQ(faultOf(call("unregisterDevice")), 0);
    // The recorded arguments come back as a printed Python dictionary, so the expected text also
    // fixes their order: the fingerprint first, then the device id.
    EXPECT_EQ(cloud.query("stats",
                          "[c['args'] for c in s['calls'] if c['method'] == "
                          "'unregisterDevice'][0]"),
              std::string("{'system_fingerprint': '") + fingerprint + "', 'deviceid': '" +
                  mux->getDeviceIDText() + "'}");
    EXPECT_EQ(mgr->getFlags() & 1u, 1u);

    // 819 and 606 reach the local caller unchanged, while 401 is turned into the general 500.
    const struct {
        const char* code;
        int fault;
    } faults[] = {{"819", 819}, {"606", 606}, {"401", 500}};
    for (const auto& f : faults) {
        cloud.table(std::string(R"({"unregisterDevice": {"fault": {"errorCode": ")") + f.code +
                    R"(", "errorDescription": "no"}}})");
        EXPECT_EQ(faultOf(call("unregisterDevice")), f.fault) << f.code;
    }
    // The root and the cache belong to the process, so later tests would otherwise go on using the
    // temporary folder.
    KTSysFP__TEST_setRoot(nullptr);
    KTSysFP__TEST_clearCache();
}

// Long-poll clients hear of the status changes: the engine objects arriving, a switch of the
// cloud connection and an unregistered device.
TEST_F(CtrlRPCTest, StatusChangesReachLongPollClients) {
    // The event server is a separate handler on the same HTTP server and is also made the
    // process-wide instance, which is how the RPC's changes get to it without being passed in.
    KTRef<IKTRPCEventServer> evt;
    ASSERT_EQ(KTRPCEventServer__new(evt.put(), server.loop_.em, server.pool, nullptr, nullptr), 0);
    ASSERT_EQ(server.http->registerHandler("/svc/evt", evt.get()), 0);
    ASSERT_EQ(KTRPCEventServer__setInstance(evt.get()), 0);
    auto events = [&](const std::string& method, const std::string& query) {
        return nettest::httpExchange(server.port, "GET", "/svc/evt/json/" + method + "?" + query);
    };
    // The sink has to exist before giveObjects, or the first status change would have no one to
    // collect it.
    const std::string sink =
        rpcField(events("createEventSink", "domain=ktcore.status.change").body, "esinkid");
    ASSERT_NE(sink, "<none>");

    giveObjects();
    EXPECT_EQ(faultOf(call("setEnabled", "enabled=true")), 0);
    // Each getEvent takes one event off the sink, so the two calls match the two changes above.
    // The last one peeks, and on the emptied sink it answers 806.
    nettest::HttpReply first = events("getEvent", "esinkid=" + sink);
    EXPECT_EQ(rpcField(first.body, "domain"), "ktcore.status.change") << first.body;
    EXPECT_EQ(rpcField(first.body, "deviceid"), mux->getDeviceIDText()) << first.body;
    nettest::HttpReply second = events("getEvent", "esinkid=" + sink);
    EXPECT_EQ(rpcField(second.body, "domain"), "ktcore.status.change") << second.body;
    EXPECT_EQ(faultOf(events("getEvent", "esinkid=" + sink + "&peek=1")), 806) << "no more";

    // Undone by hand because `evt` is local to the test: the process-wide pointer is cleared and
    // the handler removed before the server shuts down, and TearDown still has the RPC to stop
    // after that.
    KTRPCEventServer__setInstance(nullptr);
    server.http->unregisterHandler("/svc/evt", evt.get());
    evt->shutdown();
}

// An activity that refuses to stop while it works.
class BusyActivity : public KTObjImpl<IKTSystemActivity> {
  public:
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ) return KTObj__answer(static_cast<IKTObj*>(this), out);
        return ZR_ENOENT;
    }
    const char* getName() override { return "busy"; }
    int setState(const char* cls, const char* state, IKTSystemActivityClient* requester,
                 IKTStr**) override {
        // Answers for "disk.io" alone. The requester is noted before the answer is chosen, so
        // refused requests are recorded too, with "" where there is no requester or no name.
        if (strcmp(cls, "disk.io") != 0) return ZR_EUNSUPP;
        requesters.push_back(requester && requester->getName() ? requester->getName() : "");
        // Busy blocks nothing but "stopped"; other states are accepted even then, so work can be
        // resumed at once.
        return strcmp(state, "stopped") == 0 && busy ? ZR_EBUSY : 0;
    }
    // Set by the test between calls to end the pretended work.
    bool busy = true;
    std::vector<std::string> requesters;
};

// Carries one activity from busy to idle to resumed, and reads the outcome both from the RPC's
// answer and from the activity's own record of who asked.
TEST_F(CtrlRPCTest, SleepIsRefusedWhileDiskWorkRuns) {
    KTRef<IKTSystemActivityMonitor> monitor;
    ASSERT_EQ(KTSystemActivityMonitor__getInstance(monitor.put()), 0);
    KTRef<BusyActivity> activity(new BusyActivity());
    ASSERT_EQ(monitor->registerActivity(activity.get()), 0);
    EXPECT_EQ(faultOf(call("queryCanSleep")), 500) << "the queue's -9 travels as a fault";
    activity->busy = false;
    EXPECT_EQ(faultOf(call("queryCanSleep")), 0);
    EXPECT_EQ(faultOf(call("queryCanSleep")), 0) << "already stopped counts as done";
    // This state makes the RPC turn to the activity again, and the last recorded requester shows
    // the name it gives.
    EXPECT_EQ(faultOf(call("notifyDeviceState", "state=useronly")), 0);
    EXPECT_EQ(activity->requesters.back(), "KTCoreCtrlRPC") << "resumed on the RPC's behalf";
    // The monitor is shared by the whole process, so an activity left registered would also be
    // asked in later tests.
    EXPECT_EQ(monitor->unregisterActivity(activity.get()), 0);
}

}  // namespace
