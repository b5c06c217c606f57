// The https transport against Python TLS peers whose test CA and certificates are made with the
// openssl command at test time.
#include "runtime/zrhttp_ssl.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "runtime/zrerror.h"
#include "runtime/zrevent.h"
#include "tests/support/childpeer.h"
#include "tests/support/testca.h"
#include "tests/support/testutil.h"

namespace {

class Https : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new qbtest::TempDir("zrhttpssl");
        const std::string& d = dir_->path();
        // Comes first because the TLS peers and the transport are given files that this call
        // writes into the directory.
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
        // The directory goes last, after the peers that were started with files from it.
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
        // A positive result is data, 0 is the end of the body and a negative one is an error,
        // which then replaces the HTTP status so that callers see it.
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
    // The certificate lists a DNS name and an IP address, and the loop checks that the host is
    // matched against both kinds.
    for (const char* host : {"localhost", "127.0.0.1"}) {
        ZRHTTPConnection_s* c = nullptr;
        ASSERT_EQ(connect("https", host, good_->port(), 0, &c), 0) << host;
        int status = 0;
        EXPECT_EQ(get(c, "/bytes/5000", &status).size(), 5000u);
        EXPECT_EQ(status, 200);
        std::string first = get(c, "/stats", &status);
        // Equal counters in two successive answers mean that the second request travelled on the
        // existing connection.
        EXPECT_EQ(get(c, "/stats", &status), first) << "second request opened a connection";
        ZRHTTPConnection__destroy(c);
    }
}

TEST_F(Https, WrongHostNameOrUnknownCAFails) {
    ZRHTTPConnection_s* c = nullptr;
    // This certificate comes from the trusted CA but names wrong.example, so the host name check
    // is what has to refuse it.
    EXPECT_EQ(connect("https", "127.0.0.1", wrong_->port(), 0, &c), ZR_ENOCONN);
    EXPECT_EQ(c, nullptr);
    // Without the test CA the good peer is a stranger too.
    ASSERT_EQ(zrhttp_ssl__reinit(nullptr, nullptr), 0);
    EXPECT_EQ(connect("https", "localhost", good_->port(), 0, &c), ZR_ENOCONN);
    // Restores the CA for the tests that follow, and the connection after it shows that the new
    // setting took effect.
    ASSERT_EQ(zrhttp_ssl__reinit((dir_->path() + "/ca.pem").c_str(), nullptr), 0);
    ASSERT_EQ(connect("https", "localhost", good_->port(), 0, &c), 0);
    ZRHTTPConnection__destroy(c);
    // Verification cannot be switched off: the request to do so is answered as unsupported.
    EXPECT_EQ(zrhttp_ssl__setStrictVerify(0), ZR_EUNSUPP);
}

TEST_F(Https, NeverFallsBackToPlainTcp) {
    ZRHTTPConnection_s* c = nullptr;
    // A plain server fails the handshake; the secure flag asks for TLS whatever the scheme.
    EXPECT_EQ(connect("https", "127.0.0.1", plain_->port(), 0, &c), ZR_ENOCONN);
    EXPECT_EQ(connect("http", "127.0.0.1", plain_->port(), ZRHTTP_FLAG_SECURE, &c), ZR_ENOCONN);
    // Without the transport a secure connection is refused, never made in the clear.
    ASSERT_EQ(zrhttp_ssl__cleanup(), 0);
    // ZR_EUNSUPP instead of ZR_ENOCONN tells a refusal for lack of a transport from a handshake
    // that failed.
    EXPECT_EQ(connect("https", "localhost", good_->port(), 0, &c), ZR_EUNSUPP);
    EXPECT_EQ(c, nullptr);
    // Sets the transport up again, since other tests of the suite and the teardown expect it to be
    // there.
    ASSERT_EQ(zrhttp_ssl__init((dir_->path() + "/ca.pem").c_str(), nullptr), 0);
}

TEST_F(Https, ClientCertificateFilesMustLoad) {
    std::string d = dir_->path();
    // A readable certificate is not enough; the missing key file alone makes the call fail.
    EXPECT_EQ(zrhttp_ssl__useCertificate((d + "/good.pem").c_str(), (d + "/missing.key").c_str()),
              ZR_EIO);
    EXPECT_EQ(zrhttp_ssl__useCertificate((d + "/good.pem").c_str(), (d + "/good.key").c_str()), 0);
}

// ---- Asynchronous https on an event manager ----------------------------------------------------

// What the callbacks saw, in order: connection events as their codes, request events as 100 +
// code, the timer as 1000.
struct Trace {
    // The offset of 100 tells which callback recorded a code, so has() needs 100 added for request
    // events.
    std::vector<int> order;
    std::string body;
    int status = 0;
    bool done = false;
    bool has(int code) const {
        for (int e : order)
            if (e == code) return true;
        return false;
    }
};

// The Trace must outlive the connection, because destroying the connection still reports an event
// here.
int sslOnConnection(ZRHTTPConnection_s*, ZRHTTPRequest_s*, int event, void* user) {
    static_cast<Trace*>(user)->order.push_back(event);
    return 0;
}

// Reads one small piece per firing, so that bytes left inside a TLS record must be handed on
// without another socket event.
int sslOnRequest(ZRHTTPConnection_s*, ZRHTTPRequest_s* r, int event, void* user) {
    auto* t = static_cast<Trace*>(user);
    t->order.push_back(100 + event);
    if (event == ZRHTTP_ASYNC_EVENT_RESPONSE_AVAILABLE) {
        t->status = ZRHTTPRequest__getResponseStatus(r, nullptr, 0, nullptr, 0);
    } else if (event == ZRHTTP_ASYNC_EVENT_RESPONSE_READ) {
        // At 1000 bytes a read, a 3 MiB echo takes at least 3146 firings.
        char buf[1000];
        int n = ZRHTTPRequest__receiveResponseBody(r, buf, sizeof buf);
        if (n > 0) t->body.append(buf, size_t(n));
    } else if (event == ZRHTTP_ASYNC_EVENT_RESPONSE_DONE) {
        t->done = true;
        // The request is released inside its own last event, so a test must not destroy it again
        // once done is set.
        ZRHTTPRequest__destroy(r);
    }
    return 0;
}

class AsyncHttps : public Https {
  protected:
    void SetUp() override { ASSERT_EQ(zrem__new(&em_, 64, nullptr), 0); }
    void TearDown() override {
        // Gives work still pending on the manager a few passes without waiting before the manager
        // itself goes away.
        for (int i = 0; i < 5; ++i) zrem__dispatch(em_, 0, 0);
        zrem__destroy(em_);
    }
    template <class Fn>
    bool runUntil(Fn done) {
        // Gives up after 400 passes of up to 50 ms, about 20 seconds. The condition is tested
        // before each pass and once more at the end, so the last pass counts too.
        for (int i = 0; i < 400 && !done(); ++i) zrem__dispatch(em_, 0, 50);
        return done();
    }
    zrem_s* em_ = nullptr;
};

TEST_F(AsyncHttps, VerifiedPeerAnswersALargeEchoInOrder) {
    Trace t;
    ZRHTTPConnection_s* c = nullptr;
    ASSERT_EQ(ZRHTTPConnection__newAsync(&c, "https", "localhost", uint16_t(good_->port()), 0, em_,
                                         sslOnConnection, &t),
              0);
    // The request goes in while the handshake is under way; it leaves once verified.
    std::string sent;
    // The text repeats every 23 letters, which does not divide the usual power-of-two buffer
    // sizes, so a lost or swapped block would not go unnoticed.
    for (size_t i = 0; i < (3u << 20); ++i) sent += char('a' + i % 23);
    ZRHTTPRequest_s* r = nullptr;
    ASSERT_EQ(ZRHTTPConnection__newRequestAsync(c, &r, sslOnRequest, &t, "POST", "/echo", nullptr),
              0);
    ASSERT_EQ(
        ZRHTTPRequest__addRequestHeader(r, "Content-Length", std::to_string(sent.size()).c_str()),
        0);
    // The full length must be accepted at once, although the connection is not yet ready to send
    // it.
    ASSERT_EQ(ZRHTTPRequest__writeRequestBody(r, sent.data(), sent.size()), int(sent.size()));
    // A failure must not leave callbacks behind that point into this frame.
    bool done = runUntil([&] { return t.done; });
    EXPECT_TRUE(done);
    // When the loop timed out, the callback has not released the request, so it is done here.
    // After a normal end r is already gone.
    if (!done) ZRHTTPRequest__destroy(r);
    EXPECT_EQ(t.status, 200);
    // Compared inside EXPECT_TRUE so that a mismatch prints the size instead of megabytes of text.
    EXPECT_TRUE(t.body == sent) << t.body.size();
    EXPECT_GE(t.order.size(), 2u);
    // EXPECT does not stop the test, so the size is checked again before the first two entries are
    // read.
    if (t.order.size() >= 2) {
        EXPECT_EQ(t.order[0], ZRHTTP_ASYNC_EVENT_CONNECTION_START);
        EXPECT_EQ(t.order[1], ZRHTTP_ASYNC_EVENT_CONNECTION_COMPLETE);
    }
    ZRHTTPConnection__destroy(c);
    // The event arrives during the destroy call itself, with no further pass of the loop.
    EXPECT_EQ(t.order.back(), ZRHTTP_ASYNC_EVENT_CONNECTION_DESTROYED);
}

TEST_F(AsyncHttps, UnverifiedOrPlainPeerFailsAndNoResponseCompletes) {
    // One row per reason to refuse: a certificate for another host, a CA that is not trusted, and
    // a peer that does not speak TLS.
    struct Case {
        const char* host;
        qbtest::ChildPeer* peer;
        bool withoutCA;
    } cases[] = {
        {"127.0.0.1", wrong_, false}, {"localhost", good_, true}, {"127.0.0.1", plain_, false}};
    for (const Case& k : cases) {
        if (k.withoutCA) {
            ASSERT_EQ(zrhttp_ssl__reinit(nullptr, nullptr), 0);
        }
        Trace t;
        ZRHTTPConnection_s* c = nullptr;
        ASSERT_EQ(ZRHTTPConnection__newAsync(&c, "https", k.host, uint16_t(k.peer->port()), 0, em_,
                                             sslOnConnection, &t),
                  0);
        ZRHTTPRequest_s* r = nullptr;
        ASSERT_EQ(
            ZRHTTPConnection__newRequestAsync(c, &r, sslOnRequest, &t, "GET", "/bytes/10", nullptr),
            0);
        ASSERT_EQ(ZRHTTPRequest__sendRequest(r), 0);
        // The failure may arrive as either connection event, and both are accepted.
        EXPECT_TRUE(runUntil([&] {
            return t.has(ZRHTTP_ASYNC_EVENT_CONNECTION_FAIL) || t.has(ZRHTTP_ASYNC_EVENT_ERROR);
        })) << k.host;
        // Extra passes give a late event the chance to appear before its absence is checked.
        for (int i = 0; i < 5; ++i) zrem__dispatch(em_, 0, 0);
        EXPECT_FALSE(t.has(ZRHTTP_ASYNC_EVENT_CONNECTION_COMPLETE)) << k.host;
        EXPECT_FALSE(t.has(100 + ZRHTTP_ASYNC_EVENT_RESPONSE_AVAILABLE)) << k.host;
        EXPECT_FALSE(t.done) << k.host;
        // With no RESPONSE_DONE event the callback has not released the request, so the test does,
        // before the connection it belongs to.
        ZRHTTPRequest__destroy(r);
        ZRHTTPConnection__destroy(c);
        if (k.withoutCA) {
            ASSERT_EQ(zrhttp_ssl__reinit((dir_->path() + "/ca.pem").c_str(), nullptr), 0);
        }
    }
}

int onTimer(zrevent_s* event, int, uint32_t, int, void*) {
    // The Trace arrives through the event's data, the last argument given to zrem__newEvent, and
    // not through the callback's own last parameter.
    static_cast<Trace*>(event->data)->order.push_back(1000);
    // Removes itself at the first firing, so 1000 is recorded once.
    zrem__removeEvent(event, 0);
    return 0;
}

TEST_F(AsyncHttps, SilentPeerDoesNotHoldTheEventThread) {
    // A listener that never accepts: the kernel completes TCP, nobody answers the handshake.
    zrsocket_t silent = zrsocket_socket(ZRSOCKET_FAMILY_IPV4, ZRSOCKET_STREAM, 0);
    zrsockaddr_s a{};
    int n = ZRSOCKADDR_LEN;
    // Port 0 lets the system choose a free port, which is read back after the bind.
    ASSERT_EQ(zrsocket_strtoaddr("127.0.0.1:0", &a, &n), 0);
    ASSERT_EQ(zrsocket_bind(silent, &a, ZRSOCKADDR_LEN), 0);
    ASSERT_EQ(zrsocket_listen(silent, 4), 0);
    zrsocket_getsockname(silent, &a, &n);
    // The port's high byte comes first: bytes 0x1F and 0x90 would give 31 * 256 + 144 = 8080.
    int port = (a.data[0] << 8) | a.data[1];

    Trace t;
    ZRHTTPConnection_s* c = nullptr;
    ASSERT_EQ(ZRHTTPConnection__newAsync(&c, "https", "localhost", uint16_t(port), 0, em_,
                                         sslOnConnection, &t),
              0);
    // Let the TCP connect complete and the first handshake step go out, then a timer on the
    // same manager must still run.
    for (int i = 0; i < 3; ++i) zrem__dispatch(em_, 0, 20);
    ASSERT_EQ(zrem__newEvent(em_, nullptr, "other", ZREVENT_TYPE_TIMER, ZREVENT_TIME, 0,
                             ZRSOCKET_INVALID, onTimer, &t),
              0);
    EXPECT_TRUE(runUntil([&] { return t.has(1000); }));
    // The exact sequence matters: the timer ran while the connection had neither completed nor
    // failed.
    EXPECT_EQ(t.order, (std::vector<int>{ZRHTTP_ASYNC_EVENT_CONNECTION_START, 1000}));
    ZRHTTPConnection__destroy(c);
    EXPECT_FALSE(t.has(ZRHTTP_ASYNC_EVENT_CONNECTION_COMPLETE));
    zrsocket_close(silent);
}

}  // namespace
