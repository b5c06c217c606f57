// The device control RPC over HTTP on loopback, bound by the real multiplexer at "/svc/api" and
// "/svc/files", with the real service manager and catalogues behind it: its methods as a table
// (main paths and faults), the manager's device commands reaching every feature through it, and
// callers from an address outside loopback needing the owner's valtoken.
#include "client/ktcore/ktsvc_devrpc.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <sstream>

#include "client/ktcore/ktcore_valtoken.h"
#include "net/ktrpcevtsrv.h"
#include "tests/client/ktcore/coremgr_fixture.h"
#include "tests/support/clouddouble.h"
#include "tests/support/otheruser.h"

namespace {

using coremgrtest::CommandLog;
using coremgrtest::RecordingFactory;
using coremgrtest::summary;

class DevRpcTest : public coremgrtest::CoreMgrTest {
  protected:
    void SetUp() override {
        CoreMgrTest::SetUp();
        // The manager hands provisioning flags out through the process-wide multiplexer.
        KTSVCMultiplex__setInstance(mux.get());
        ASSERT_EQ(mux->registerFeatureFactory("recorder", recorder.get(), 0), 0);
        ASSERT_EQ(mux->registerFeatureFactory("locked", locked.get(), 0), 0);
        start();
        id = add(folderA.path(), "Music");
        add(folderB.path(), "Photos");
        log->take();
    }
    void TearDown() override {
        mux->unregisterFeatureFactory("recorder", recorder.get());
        mux->unregisterFeatureFactory("locked", locked.get());
        CoreMgrTest::TearDown();
        KTSVCMultiplex__setInstance(nullptr);
    }

    std::shared_ptr<CommandLog> log = std::make_shared<CommandLog>();
    KTRef<RecordingFactory> recorder{new RecordingFactory(
        log, 0, KTSVCFEATURE_ENABLED | KTSVCFEATURE_ACTIVE | KTSVCFEATURE_USERCTRL)};
    KTRef<RecordingFactory> locked{new RecordingFactory(log, 0)};
    std::string id;
};

// Every method with its main paths and faults, in order (state changes carry over).
TEST_F(DevRpcTest, MethodsAndFaults) {
    const std::string auth = "valtoken=v&deviceid=d";
    const std::string svc = auth + "&serviceid=" + id;
    struct Case {
        std::string path;
        std::vector<std::string> fields;
        std::string expected;
        std::vector<std::string> features;  // sorted
    };
    const Case cases[] = {
        {"/svc/api/json/getVersion",
         {"version", "builddate"},
         "version=WIN32 RARAZUV - 4.5.5.26 builddate=Feb 11 2015 15:07:09",
         {}},
        {"/svc/files/json/getVersion", {"version"}, "version=WIN32 RARAZUV - 4.5.5.26", {}},
        {"/svc/api/json/checkUpgrade?deviceid=d&perform=t",
         {"available", "reason", "progressing"},
         "available=0 reason=3 progressing=0",
         {}},
        {"/svc/api/json/checkUpgrade?deviceid=d",
         {"available", "reason", "progressing"},
         "available=0 reason=3",
         {}},
        {"/svc/api/json/checkUpgrade?perform=1", {}, "fault=600", {}},
        {"/svc/api/json/listFeatures?deviceid=d", {}, "fault=600", {}},
        {"/svc/api/json/featureCommand?" + auth +
             "&feature=manager&command=setProvFlags&provflags=12",
         {},
         "",
         {"Music recorder/setProvFlags/12", "Photos recorder/setProvFlags/12",
          "Music locked/setProvFlags/12", "Photos locked/setProvFlags/12"}},
        {"/svc/api/json/featureCommand?" + auth + "&feature=manager", {}, "fault=602", {}},
        {"/svc/api/json/featureCommand?" + auth + "&feature=nosuch&command=x", {}, "fault=602", {}},
        {"/svc/api/json/featureCommand?" + auth + "&serviceid=nosuch&feature=recorder",
         {},
         "fault=802",
         {}},
        {"/svc/api/json/featureCommand?" + svc + "&feature=nosuch", {}, "fault=602", {}},
        {"/svc/api/json/featureCommand?" + svc + "&feature=recorder&command=getstate",
         {"enabled", "active", "userctrl"},
         "enabled=1 active=1 userctrl=1",
         {}},
        {"/svc/api/json/featureCommand?" + svc + "&feature=recorder&command=deactivate",
         {"active"},
         "active=0",
         {}},
        {"/svc/api/json/featureCommand?" + svc + "&feature=recorder&command=getstate",
         {"enabled", "active", "userctrl"},
         "enabled=1 active=0 userctrl=1",
         {}},
        {"/svc/api/json/featureCommand?" + svc + "&feature=locked&command=activate",
         {},
         "fault=606",
         {}},
        {"/svc/api/json/featureCommand?" + svc + "&feature=recorder&command=ping",
         {},
         "",
         {"Music recorder/ping/-"}},
        {"/svc/api/json/featureCommand?" + svc + "&feature=recorder",
         {},
         "",
         {"Music recorder/-/-"}},
        {"/svc/api/json/setDeviceName?valtoken=v&devicename=Den", {}, "", {}},
        {"/svc/api/json/setDeviceName?devicename=Other", {}, "fault=600", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        nettest::HttpReply reply = get(c.path);
        EXPECT_EQ(summary(reply.body, c.fields), c.expected) << reply.body;
        std::vector<std::string> features = log->take();
        std::sort(features.begin(), features.end());
        std::vector<std::string> expected = c.features;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(features, expected);
    }
    EXPECT_EQ(value("devicename"), "Den");
    store->setString("skipupgrade", "1");
    EXPECT_EQ(summary(get("/svc/api/json/checkUpgrade?deviceid=d").body, {"reason"}), "reason=32");

    nettest::HttpReply listed = get("/svc/api/json/listFeatures?" + auth);
    for (const char* name : {"manager", "recorder", "locked"})
        EXPECT_NE(listed.body.find(std::string("\"") + name + "\""), std::string::npos)
            << listed.body;
}

// A validator that knows the owner's token and one other user's.
int devrpcValidateToken(const char* token, void*) {
    if (token && strcmp(token, "owner-token") == 0) return KTMETAAPI_TOKEN_OWNER;
    if (token && strcmp(token, "user-token") == 0) return KTMETAAPI_TOKEN_USER;
    return -17;
}

// Callers from an address outside loopback reach the version, but the commands only with the
// owner's valtoken.
TEST_F(DevRpcTest, OutsideCallersNeedTheOwnersToken) {
    std::string address;
    {
        std::istringstream words(qbtest::runChild({"hostname", "-I"}));
        std::string word;
        while (address.empty() && words >> word)
            if (word.find('.') != std::string::npos && word.rfind("127.", 0) != 0) address = word;
    }
    if (address.empty()) GTEST_SKIP() << "no address outside loopback to call from";
    KTSVCMultiplexSettings settings;
    settings.fileApi.validateValtoken = devrpcValidateToken;
    mux->setSettings(settings);
    const int port = nettest::listenAlsoOn(server, address);
    ASSERT_GT(port, 0);
    auto call = [&](const std::string& path, const std::string& token) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        inet_pton(AF_INET, address.c_str(), &from.sin_addr);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
        sockaddr_in to = from;
        to.sin_port = htons(uint16_t(port));
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        nettest::sendAll(fd, "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
                                 (token.empty() ? "" : "X-XJVALTOKEN: " + token + "\r\n") + "\r\n");
        std::string raw = nettest::readAll(fd, 5000);
        close(fd);
        return raw.substr(raw.find("\r\n\r\n") + 4);
    };
    const std::string reset =
        "/svc/api/json/featureCommand?deviceid=d&feature=manager&command=resetSettings";
    store->setString("devicename", "Mine");
    struct Case {
        std::string path, token, expected;
    };
    const Case cases[] = {
        {"/svc/api/json/getVersion", "", "version=WIN32 RARAZUV - 4.5.5.26"},
        {reset, "", "fault=600"},
        {reset, "forged", "fault=606"},
        {reset, "user-token", "fault=606"},
        {"/svc/api/json/setDeviceName?valtoken=user-token&devicename=Theirs", "", "fault=606"},
        {"/svc/api/json/listFeatures?deviceid=d", "user-token", "fault=606"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(summary(call(c.path, c.token), {"version"}), c.expected) << c.path << c.token;
    EXPECT_EQ(value("devicename"), "Mine");
    EXPECT_EQ(summary(call(reset, "owner-token"), {}), "");
    EXPECT_EQ(value("devicename"), "<none>");
}

// One table of callers over every endpoint that admits remote callers: the event server, the
// file API, the file server (a small file the multiplexer may serve on its event loop, and a
// large one always served on a pool thread) and the device control RPC. Callers come from
// loopback (our own user), and from an address of this host outside loopback, which is the
// trusted subnet in one pass and any other address in the next; their valtokens are judged by
// the engine's judge against the cloud-service double.
class AdmissionTest : public DevRpcTest {
  protected:
    void SetUp() override {
        DevRpcTest::SetUp();
        ASSERT_GT(cloud.port(), 0);
        cloudCall("/__control/account",
                  R"({"users": {"owner@example.org": {"password": "pw1", "screenname": "O"},)"
                  R"( "other@example.org": {"password": "pw2", "screenname": "U"}}})");
        owner = login("owner@example.org", "pw1");
        ownerAgain = login("owner@example.org", "pw1");
        other = login("other@example.org", "pw2");
        ASSERT_FALSE(owner.empty() || ownerAgain.empty() || other.empty());
        KTCoreValtokenSettings tokens;
        tokens.svcurl = "http://127.0.0.1:" + std::to_string(cloud.port()) + "/svc/api";
        tokens.ownerToken = owner;
        judge.setSettings(tokens);
        small = upload(id, "small.txt", "small");
        large = upload(id, "large.bin", std::string(300 * 1024, 'x'));
    }
    void TearDown() override {
        serveEvents(nullptr);
        DevRpcTest::TearDown();
    }
    std::string cloudCall(const std::string& path, const std::string& body) {
        return nettest::httpExchange(cloud.port(), "POST", path, {}, body).body;
    }
    std::string login(const std::string& email, const std::string& password) {
        const std::string body = cloudCall(
            "/json/loginUser", R"({"email": ")" + email + R"(", "password": ")" + password + "\"}");
        std::smatch m;
        return std::regex_search(body, m, std::regex("\"valtoken\"\\s*:\\s*\"([^\"]+)\""))
                   ? m[1].str()
                   : "";
    }
    // The access settings the engine hands every endpoint, on `subnet`.
    void applyAccess(const char* subnet) {
        KTRPCAccess access;
        ASSERT_EQ(KTRPCSubnet__parse(subnet, &access.trustedSubnet), 0);
        judge.fill(&access);
        KTSVCMultiplexSettings settings;
        settings.fileApi = access;
        mux->setSettings(settings);
        KTRef<IKTRPCACL> acl;
        ASSERT_EQ(KTRPCEventServer__newACL(acl.put(), access), 0);
        serveEvents(acl.get());
    }
    // Serves the event server with `acl` at "/svc/evt" (null: none).
    void serveEvents(IKTRPCACL* acl) {
        if (events) {
            server.http->unregisterHandler("/svc/evt", events.get());
            events->shutdown();
            events.reset();
        }
        if (!acl) return;
        ASSERT_EQ(KTRPCEventServer__new(events.put(), server.loop_.em, server.pool, acl, nullptr),
                  0);
        server.http->registerHandler("/svc/evt", events.get());
    }
    // What each endpoint answered the caller, "evt=ok api=ok small=200 large=200 dev=606".
    std::string answers(const std::string& from, const std::string& token) {
        const std::vector<std::string> headers =
            token.empty() ? std::vector<std::string>{}
                          : std::vector<std::string>{"X-XJVALTOKEN: " + token};
        auto call = [&](const std::string& path) {
            return from.empty() ? nettest::httpExchange(server.port, "GET", path, headers)
                                : nettest::httpExchangeAt(from, outsidePort, "GET", path, headers);
        };
        auto rpc = [&](const std::string& path) {
            const nettest::HttpReply reply = call(path);
            const std::string got = summary(reply.body, {});
            if (got.rfind("fault=", 0) == 0) return got.substr(6);
            return reply.status == 200 ? std::string("ok") : std::to_string(reply.status);
        };
        const std::string files = "/svc/xpl/" + id + "/files/";
        return "evt=" + rpc("/svc/evt/json/getVersion") +
               " api=" + rpc("/svc/xpl/" + id + "/api/json/getVersion") +
               " small=" + std::to_string(call(files + small).status) +
               " large=" + std::to_string(call(files + large).status) +
               " dev=" + rpc("/svc/api/json/listFeatures?deviceid=d");
    }

    qbtest::CloudDouble cloud{"cloud.py"};
    KTCoreValtokenJudge judge;
    KTRef<IKTRPCEventServer> events;
    std::string owner, ownerAgain, other, small, large;
    int outsidePort = 0;
};

TEST_F(AdmissionTest, EveryEndpointAdmitsTheSameCallers) {
    const std::string address = qbtest::outsideAddress();
    if (address.empty()) GTEST_SKIP() << "no address outside loopback to call from";
    outsidePort = nettest::listenAlsoOn(server, address);
    ASSERT_GT(outsidePort, 0);

    // The admission rule's verdict as each endpoint shows it: the device control RPC lets in
    // the owner alone, and its argument rule refuses a call without a valtoken (600) first.
    enum Verdict { kOwner, kUser, kRefused };
    auto shown = [](Verdict verdict, bool token) {
        const std::string dev = !token ? "600" : verdict == kOwner ? "ok" : "606";
        if (verdict == kRefused) return "evt=606 api=606 small=403 large=403 dev=" + dev;
        return "evt=ok api=ok small=200 large=200 dev=" + dev;
    };
    enum Peer { kLoopback, kTrusted, kOther };
    struct Case {
        Peer peer;
        std::string token;
        Verdict verdict;
    };
    const std::string forged = "0123456789abcdef0123456789abcdef";
    const Case cases[] = {
        {kLoopback, "", kOwner},    {kLoopback, forged, kOwner}, {kLoopback, owner, kOwner},
        {kLoopback, other, kOwner}, {kTrusted, "", kOwner},      {kTrusted, forged, kOwner},
        {kTrusted, owner, kOwner},  {kTrusted, other, kOwner},   {kOther, "", kRefused},
        {kOther, forged, kRefused}, {kOther, owner, kOwner},     {kOther, ownerAgain, kOwner},
        {kOther, other, kUser},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "peer " << c.peer << " token "
                                        << (c.token == owner        ? "owner"
                                            : c.token == ownerAgain ? "owner (second sign-in)"
                                            : c.token == other      ? "other user"
                                                                    : c.token));
        applyAccess(c.peer == kTrusted ? (address + "/32").c_str() : "");
        EXPECT_EQ(answers(c.peer == kLoopback ? "" : address, c.token),
                  shown(c.verdict, !c.token.empty()));
    }
}

// Rows an older catalogue kept for its own files (the hidden folder, the database in it, the
// service's disk file) stay in its database, but neither the file API nor the file server takes
// them as objects, even by id; a file of the share next to them still is one.
TEST_F(AdmissionTest, TheCataloguesOwnRowsAreNoObjects) {
    const std::string db = folderA.path() + "/.xjdata/xjdb";
    qbtest::runChild({"python3", "-c",
                      "import sqlite3, sys\n"
                      "c = sqlite3.connect(sys.argv[1], timeout=30)\n"
                      "c.executemany('INSERT INTO vfs_files (f_fileid, f_type, f_parentid, f_name,"
                      " f_path) VALUES (?, ?, ?, ?, ?)', ["
                      "('OLDDATA', 1, '0', '.xjdata', '.xjdata'),"
                      "('OLDDB', 0, 'OLDDATA', 'xjdb', '.xjdata/xjdb'),"
                      "('OLDDISKID', 0, '0', '.xjid', '.xjid'),"
                      "('OLDDOTTED', 0, '0', 'xjdb', './.xjdata/xjdb')])\n"
                      "c.commit()\n",
                      db});
    const std::string files = "/svc/xpl/" + id + "/files/";
    const std::string api = "/svc/xpl/" + id + "/api/json/getFile?fileid=";
    for (const char* row : {"OLDDATA", "OLDDB", "OLDDISKID", "OLDDOTTED"}) {
        SCOPED_TRACE(row);
        EXPECT_EQ(get(files + row).status, 404);
        EXPECT_EQ(summary(get(api + row).body, {}), "fault=822");
    }
    EXPECT_EQ(get(files + small).status, 200);
    EXPECT_EQ(summary(get(api + small).body, {"name"}), "name=small.txt");
    const std::string listed =
        get("/svc/xpl/" + id + "/api/json/listFiles?parentid=0&showhidden=1&maxcount=100").body;
    EXPECT_NE(listed.find("\"small.txt\""), std::string::npos) << listed;
    EXPECT_EQ(listed.find("\".xjdata\""), std::string::npos) << listed;
    EXPECT_EQ(listed.find("\".xjid\""), std::string::npos) << listed;
}

}  // namespace

// Records name their place on disk ("localpath") only to local callers: our own user on
// loopback, not another user's loopback socket, even one the owner's valtoken admits.
TEST_F(AdmissionTest, OnlyOurOwnUserIsShownLocalPaths) {
    if (!qbtest::canActAsOtherUser()) GTEST_SKIP() << "only root can call as another user";
    applyAccess("");
    const std::string request = "GET /svc/xpl/" + id +
                                "/api/json/listFiles?parentid=0 HTTP/1.1\r\nHost: x\r\n"
                                "X-XJVALTOKEN: " +
                                owner + "\r\nConnection: close\r\n\r\n";
    const nettest::HttpReply own = nettest::httpExchange(
        server.port, "GET", "/svc/xpl/" + id + "/api/json/listFiles?parentid=0",
        {"X-XJVALTOKEN: " + owner});
    EXPECT_EQ(own.status, 200);
    EXPECT_NE(own.body.find("small.txt"), std::string::npos) << own.body;
    EXPECT_NE(own.body.find("\"localpath\""), std::string::npos) << own.body;

    qbtest::OtherUserConnection other(server.port, request);
    ASSERT_TRUE(other.connected());
    const std::string answer = other.answer();
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    EXPECT_NE(answer.find("small.txt"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("\"localpath\""), std::string::npos) << answer;
}

// The trusted subnet of the endpoint's access settings counts as local for records too: another
// user's loopback socket on it is shown the places on disk that a caller off it is not.
TEST_F(AdmissionTest, ATrustedSubnetsCallerIsShownLocalPaths) {
    if (!qbtest::canActAsOtherUser()) GTEST_SKIP() << "only root can call as another user";
    const std::string request = "GET /svc/xpl/" + id +
                                "/api/json/listFiles?parentid=0 HTTP/1.1\r\nHost: x\r\n"
                                "X-XJVALTOKEN: " +
                                owner + "\r\nConnection: close\r\n\r\n";
    for (const auto& [subnet, shown] : {std::pair{"127.0.0.0/8", true}, {"10.9.0.0/16", false}}) {
        applyAccess(subnet);
        qbtest::OtherUserConnection other(server.port, request);
        ASSERT_TRUE(other.connected());
        const std::string answer = other.answer();
        EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << subnet << answer;
        EXPECT_NE(answer.find("small.txt"), std::string::npos) << subnet << answer;
        EXPECT_EQ(answer.find("\"localpath\"") != std::string::npos, shown) << subnet << answer;
    }
}
