// Files of another device through this engine: a plug-in service added over the control RPC's
// pipe whose files live in a second engine (reached through a plug-in process on a local socket,
// tests/fixtures/device.py --plugin) is served under this engine's "/svc/xpl/<id>/files/", and the
// multiplexer hands out another device's service as a remote VFS found through the cloud's
// "getService".
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <memory>
#include <string>

#include "client/ktcore/ktcore_ctrlrpc.h"
#include "runtime/zrsocket.h"
#include "tests/client/ktcore/xplengine.h"
#include "tests/support/childpeer.h"
#include "tests/support/logcapture.h"
#include "tests/support/secondengine.h"

namespace {

const char kHello[] = "hello from the second engine";

class OtherDevice : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(b_.serviceId().empty()) << b_.output();
        // A file in the second engine's share, put there through its own file API.
        const std::string api = "/svc/xpl/" + b_.serviceId() + "/api/json/createFile?filename=";
        fileId_ =
            xpltest::fileIdOf(nettest::httpExchange(b_.port(), "GET", api + "hello.txt").body);
        ASSERT_FALSE(fileId_.empty());
        ASSERT_EQ(
            nettest::httpExchange(b_.port(), "PUT",
                                  "/svc/xpl/" + b_.serviceId() + "/files/" + fileId_, {}, kHello)
                .status,
            200);
        // This engine's pipes (its control RPC's and the plug-in's) in a folder of the test.
        ASSERT_EQ(zrsocket_setPipeAccess(pipes_.path().c_str(), -1), 0);
        nettest::ServerOptions options;
        options.pipeName = "qbtestengine";
        a_ = std::make_unique<xpltest::Engine>(options);
        ASSERT_EQ(a_->rcStart, 0);
        ASSERT_EQ(a_->start(), 0);
    }
    void TearDown() override {
        if (ctrl_) ctrl_->shutdown();
        ctrl_.reset();
        a_.reset();
        zrsocket_setPipeAccess(nullptr, -1);
    }
    // One control call over this engine's pipe.
    nettest::HttpReply overPipe(const std::string& path) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", a_->server.pipePath.c_str());
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(fd);
            fd = -1;
        }
        return nettest::exchangeOn(fd, 0, "GET", path, {"Host: x"}, "", 20000);
    }

    qbtest::SecondEngine b_;
    qbtest::TempDir pipes_{"plugin_pipes"};
    std::string fileId_;
    std::unique_ptr<xpltest::Engine> a_;
    KTRef<KTCoreCtrlRPC> ctrl_;
};

TEST_F(OtherDevice, APlugInServiceAddedOverThePipeServesTheOtherEnginesFiles) {
    qbtest::ChildPeer plugin(
        {"python3", "-u", qbtest::fixturePath("device.py"), "--plugin", pipes_ / "qbplugin",
         "http://127.0.0.1:" + std::to_string(b_.port()) + "/svc/xpl/" + b_.serviceId()});
    ASSERT_EQ(KTCoreCtrlRPC__new(ctrl_.put(), a_->server.loop_.em, a_->server.http, a_->mgr.get(),
                                 a_->mux.get(), a_->node.get(), KTCoreCtrlRPCEngine{},
                                 KTCoreCtrlRPCSettings{}),
              0);
    qbtest::LogCapture log(ZRLOG_VERBOSE, qbtest::LogCapture::kAllThreads);
    // The plug-in serves the other engine's service under that service's id.
    const std::string id = b_.serviceId();
    nettest::HttpReply added =
        overPipe("/svc/ktremote/json/addPluginService?bindpipe=qbplugin&serviceid=" + id +
                 "&type=xxj:plugfs:remote&name=Plugged&version=4.5.5.26");
    ASSERT_EQ(added.status, 200) << added.head << added.body << log.text();
    EXPECT_EQ(xpltest::faultOf(added.body), 0) << added.body;

    nettest::HttpReply listing = a_->api(id, "listFiles", {{"parentid", "0"}});
    ASSERT_EQ(listing.status, 200) << listing.body;
    EXPECT_NE(listing.body.find("hello.txt"), std::string::npos) << listing.body;
    EXPECT_EQ(xpltest::fileIdOf(listing.body), fileId_);
    nettest::HttpReply file = a_->get("/svc/xpl/" + id + "/files/" + fileId_);
    EXPECT_EQ(file.status, 200) << file.head << log.text();
    EXPECT_EQ(file.body, kHello);
}

TEST_F(OtherDevice, TheMultiplexerHandsOutAnotherDevicesServiceAsARemoteVFS) {
    // The cloud knows where the other device serves; this node's API URL is the cloud's.
    int status = 0;
    b_.cloud().request("POST", "/__control/services",
                       R"({"services": [{"deviceid": ")" + b_.deviceId() + R"(", "serviceid": ")" +
                           b_.serviceId() + R"(", "apiurl": ")" + b_.apiURL() +
                           R"(", "fileurl": ")" + b_.filesURL() + R"("}]})",
                       &status);
    ASSERT_EQ(status, 200);
    const std::string cloud = b_.cloud().endpoint();
    const std::string base = cloud.substr(0, cloud.rfind('/'));
    KTRef<KTURL> api, files;
    ASSERT_EQ(KTURL__newFromString(api.put(), (base + "/api").c_str()), 0);
    ASSERT_EQ(KTURL__newFromString(files.put(), (base + "/files").c_str()), 0);
    a_->node->urls[1] = KTRef<IKTURL>::retain(api.get());
    a_->node->urls[2] = KTRef<IKTURL>::retain(files.get());

    KTRef<IKTVFS> vfs;
    ASSERT_EQ(
        a_->mux->getVFS(vfs.put(), "tok-other", b_.deviceId().c_str(), b_.serviceId().c_str()), 0);
    KTRef<IKTMetadataFile> found;
    ASSERT_EQ(vfs->getFileByPath(nullptr, "hello.txt", 0, nullptr, found.put(), nullptr, 0), 0);
    EXPECT_STREQ(found->getID(), fileId_.c_str());
    KTRef<KTMemStream> sink;
    ASSERT_EQ(KTMemStream__new(sink.put(), nullptr, 256, 0x70003), 0);
    ASSERT_EQ(vfs->pullStream(nullptr, found.get(), sink.get(), 0, -1, 0), 0);
    void* data = nullptr;
    int n = 0;
    sink->getBuffer(&data, &n);
    EXPECT_EQ(std::string(static_cast<char*>(data), size_t(n)), kHello);

    // An id of this node's own is looked up among its own services.
    KTRef<IKTVFS> own;
    EXPECT_EQ(a_->mux->getVFS(own.put(), "t", "AEBAGBAFAYDQQCIKBMGA2DQPCA", "nosuch"), ZR_EINVAL);
}

}  // namespace
