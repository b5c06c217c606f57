// The https transport against Python TLS peers whose test CA and certificates are made with the
// openssl command at test time.
#include "runtime/zrhttp_ssl.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "runtime/zrerror.h"
#include "tests/support/childpeer.h"
#include "tests/support/testca.h"
#include "tests/support/testutil.h"

namespace {

class Https : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new qbtest::TempDir("zrhttpssl");
        const std::string& d = dir_->path();
        qbtest::makeTestCA(
            d, {{"good", "DNS:localhost,IP:127.0.0.1"}, {"wrong", "DNS:wrong.example"}});
        good_ = new qbtest::ChildPeer({"python3", qbtest::fixturePath("httppeer.py"), "--tls",
                                       d + "/good.pem", d + "/good.key"});
        wrong_ = new qbtest::ChildPeer({"python3", qbtest::fixturePath("httppeer.py"), "--tls",
                                        d + "/wrong.pem", d + "/wrong.key"});
        plain_ = new qbtest::ChildPeer({"python3", qbtest::fixturePath("httppeer.py")});
        ASSERT_EQ(zrhttp_ssl__init((d + "/ca.pem").c_str(), nullptr), 0);
    }
    static void TearDownTestSuite() {
        zrhttp_ssl__cleanup();
        delete good_;
        delete wrong_;
        delete plain_;
        delete dir_;
    }

    static int connect(const char* scheme, const char* host, int port, int flags,
                       ZRHTTPConnection_s** c) {
        return ZRHTTPConnection__new(c, scheme, host, uint16_t(port), flags, 5000, 5000, 5000);
    }

    static std::string get(ZRHTTPConnection_s* c, const char* path, int* status) {
        ZRHTTPRequest_s* r = nullptr;
        EXPECT_EQ(ZRHTTPConnection__newRequest(c, &r, "GET", path, nullptr), 0);
        *status = ZRHTTPRequest__receiveResponseHeader(r, nullptr, 0, nullptr, 0);
        std::string body;
        char buf[4096];
        int n;
        while ((n = ZRHTTPRequest__receiveResponseBody(r, buf, sizeof buf)) > 0)
            body.append(buf, size_t(n));
        if (n < 0) *status = n;
        ZRHTTPRequest__destroy(r);
        return body;
    }

    static qbtest::TempDir* dir_;
    static qbtest::ChildPeer *good_, *wrong_, *plain_;
};
qbtest::TempDir* Https::dir_ = nullptr;
qbtest::ChildPeer* Https::good_ = nullptr;
qbtest::ChildPeer* Https::wrong_ = nullptr;
qbtest::ChildPeer* Https::plain_ = nullptr;

TEST_F(Https, VerifiedPeerByNameAndAddressKeepsItsConnection) {
    for (const char* host : {"localhost", "127.0.0.1"}) {
        ZRHTTPConnection_s* c = nullptr;
        ASSERT_EQ(connect("https", host, good_->port(), 0, &c), 0) << host;
        int status = 0;
        EXPECT_EQ(get(c, "/bytes/5000", &status).size(), 5000u);
        EXPECT_EQ(status, 200);
        std::string first = get(c, "/stats", &status);
        EXPECT_EQ(get(c, "/stats", &status), first) << "second request opened a connection";
        ZRHTTPConnection__destroy(c);
    }
}

TEST_F(Https, WrongHostNameOrUnknownCAFails) {
    ZRHTTPConnection_s* c = nullptr;
    EXPECT_EQ(connect("https", "127.0.0.1", wrong_->port(), 0, &c), ZR_ENOCONN);
    EXPECT_EQ(c, nullptr);
    // Without the test CA the good peer is a stranger too.
    ASSERT_EQ(zrhttp_ssl__reinit(nullptr, nullptr), 0);
    EXPECT_EQ(connect("https", "localhost", good_->port(), 0, &c), ZR_ENOCONN);
    ASSERT_EQ(zrhttp_ssl__reinit((dir_->path() + "/ca.pem").c_str(), nullptr), 0);
    ASSERT_EQ(connect("https", "localhost", good_->port(), 0, &c), 0);
    ZRHTTPConnection__destroy(c);
    EXPECT_EQ(zrhttp_ssl__setStrictVerify(0), ZR_EUNSUPP);
}

TEST_F(Https, NeverFallsBackToPlainTcp) {
    ZRHTTPConnection_s* c = nullptr;
    // A plain server fails the handshake; the secure flag asks for TLS whatever the scheme.
    EXPECT_EQ(connect("https", "127.0.0.1", plain_->port(), 0, &c), ZR_ENOCONN);
    EXPECT_EQ(connect("http", "127.0.0.1", plain_->port(), ZRHTTP_FLAG_SECURE, &c), ZR_ENOCONN);
    // Without the transport a secure connection is refused, never made in the clear.
    ASSERT_EQ(zrhttp_ssl__cleanup(), 0);
    EXPECT_EQ(connect("https", "localhost", good_->port(), 0, &c), ZR_EUNSUPP);
    EXPECT_EQ(c, nullptr);
    ASSERT_EQ(zrhttp_ssl__init((dir_->path() + "/ca.pem").c_str(), nullptr), 0);
}

TEST_F(Https, ClientCertificateFilesMustLoad) {
    std::string d = dir_->path();
    EXPECT_EQ(zrhttp_ssl__useCertificate((d + "/good.pem").c_str(), (d + "/missing.key").c_str()),
              ZR_EIO);
    EXPECT_EQ(zrhttp_ssl__useCertificate((d + "/good.pem").c_str(), (d + "/good.key").c_str()), 0);
}

}  // namespace
