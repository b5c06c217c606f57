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

#include "tests/client/ktcore/coremgr_fixture.h"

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
    zrsockaddr_s a{};
    int n = ZRSOCKADDR_LEN;
    ASSERT_EQ(zrsocket_strtoaddr((address + ":0").c_str(), &a, &n), 0);
    ASSERT_EQ(server.tcp->addListener(&a, n, 16), 0);
    const int port = (a.data[0] << 8) | a.data[1];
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

}  // namespace
