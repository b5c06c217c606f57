// The outgoing connection pool against Python's http.server (a child process on loopback).
#include "net/kthttpconnpool.h"

#include <gtest/gtest.h>

#include <string>

#include "net/ktdiag.h"
#include "runtime/zrerror.h"
#include "tests/net/http_exchange.h"
#include "tests/support/childpeer.h"

namespace {

// Runs the pool against a freshly started HTTP peer and checks, from the outside, when a
// connection is reused, dropped or refused. Tests borrow a connection with getConnection, may run
// a request on it through exchange, and hand it back with releaseConnection. Reuse shows in two
// ways: the pool returns the same pointer, and the peer's own count of accepted connections, read
// by connections, grows no further than expected. The process-wide instance is state shared
// between tests, so a test that installs a pool must uninstall it before it ends.
class ConnPool : public ::testing::Test {
  protected:
    void SetUp() override {
        peer_ = std::make_unique<qbtest::ChildPeer>(
            std::vector<std::string>{"python3", qbtest::fixturePath("httppeer.py")});
        // The port is known once the peer runs, so the base URL and its parsed form are built
        // after it.
        base_ = "http://127.0.0.1:" + std::to_string(peer_->port()) + "/";
        ASSERT_EQ(KTURL__newFromString(url_.put(), base_.c_str()), 0);
    }

    // One GET on `c`, body read off. The status.
    static int exchange(ZRHTTPConnection_s* c, const char* path) {
        ZRHTTPRequest_s* r = nullptr;
        EXPECT_EQ(ZRHTTPConnection__newRequest(c, &r, "GET", path, nullptr), 0);
        int status = ZRHTTPRequest__receiveResponseHeader(r, nullptr, 0, nullptr, 0);
        char buf[4096];
        // Reads until the end of the body or an error and discards the bytes. Left unread, they
        // would precede the answer to the next request on a reused connection.
        while (ZRHTTPRequest__receiveResponseBody(r, buf, sizeof buf) > 0) {
        }
        ZRHTTPRequest__destroy(r);
        return status;
    }

    // Connections the peer accepted so far, read over a connection of its own (counted too).
    int connections() {
        // Opened outside the pool, so that asking for the count neither takes an idle connection
        // nor adds one.
        ZRHTTPConnection_s* c = nullptr;
        EXPECT_EQ(ZRHTTPConnection__new(&c, "http", "127.0.0.1", uint16_t(peer_->port()), 0, 5000,
                                        5000, 5000),
                  0);
        ZRHTTPRequest_s* r = nullptr;
        EXPECT_EQ(ZRHTTPConnection__newRequest(c, &r, "GET", "/stats", nullptr), 0);
        EXPECT_EQ(ZRHTTPRequest__receiveResponseHeader(r, nullptr, 0, nullptr, 0), 200);
        char buf[256] = {};
        // One read of at most 255 bytes; the zeroed last byte keeps the text terminated for
        // strstr.
        ZRHTTPRequest__receiveResponseBody(r, buf, sizeof buf - 1);
        ZRHTTPRequest__destroy(r);
        ZRHTTPConnection__destroy(c);
        // The key text is 15 characters long, so the number starts at `at + 15`. The 1 taken off
        // is this call's own connection: a reported 4 gives 3. Without the key the answer is -1.
        // Connections of earlier calls stay in the count.
        const char* at = strstr(buf, "\"connections\": ");
        return at ? atoi(at + 15) - 1 : -1;
    }

    // Waits (bounded) until the peer's close of `c` has arrived.
    static void awaitClosedByPeer(ZRHTTPConnection_s* c) {
        // End of stream makes a socket readable, so POLLIN reports the close, provided earlier
        // answers were read off. A result of 0 would mean that 5 seconds passed without it.
        zrsocket_pollfd_s p{c->sock, ZRSOCKET_POLLIN, 0};
        ASSERT_EQ(zrsocket_poll(&p, 1, 5000), 1);
    }

    std::unique_ptr<qbtest::ChildPeer> peer_;
    std::string base_;
    KTRef<KTURL> url_;
};

TEST_F(ConnPool, ReleasedConnectionsAreReusedPerSchemeHostAndPort) {
    KTRef<KTHTTPConnPool> pool;
    ASSERT_EQ(KTHTTPConnPool__new(pool.put(), nullptr, -1, 64), 0);
    ZRHTTPConnection_s *a = nullptr, *b = nullptr;
    ASSERT_EQ(pool->getConnection(url_.get(), &a), 0);
    // Taken while `a` is still out, so the pool has nothing idle to offer and must open a second
    // connection.
    ASSERT_EQ(pool->getConnection(url_.get(), &b), 0);
    EXPECT_EQ(exchange(a, "/bytes/10"), 200);
    EXPECT_EQ(exchange(b, "/bytes/10"), 200);
    int before = connections();
    ASSERT_EQ(pool->releaseConnection(url_.get(), a), 0);
    // The host in another case names the same server.
    std::string upper = "http://LOCALHOST:" + std::to_string(peer_->port()) + "/";
    // Differs from `upper` in host case and path, neither of which may matter to the lookup.
    std::string lower = "http://localhost:" + std::to_string(peer_->port()) + "/other";
    ASSERT_EQ(pool->releaseConnectionByText(upper.c_str(), b), 0);
    EXPECT_EQ(pool->listIdle().size(), 2u);
    std::string page;
    pool->renderTable(&page);
    EXPECT_NE(page.find("HTTP CONNECTION POOL"), std::string::npos);
    EXPECT_NE(page.find("<tr><td bgcolor=\"#ffffff\">" + base_), std::string::npos) << page;
    ZRHTTPConnection_s *c = nullptr, *d = nullptr, *e = nullptr;
    ASSERT_EQ(pool->getConnection(url_.get(), &c), 0);
    EXPECT_EQ(c, a);
    ASSERT_EQ(pool->getConnectionByText(lower.c_str(), &d), 0);
    EXPECT_EQ(d, b);
    // The 1 is the connection that the earlier connections() call opened for itself; a new pool
    // connection would make it 2.
    EXPECT_EQ(connections(), before + 1) << "a pooled connection was not reused";
    // Another scheme or port does not share the entry.
    ASSERT_EQ(pool->releaseConnection(url_.get(), c), 0);
    std::string otherPort = "http://127.0.0.1:" + std::to_string(peer_->port() + 1) + "/";
    // An idle connection for the original port is in the pool here. A lookup that ignored the port
    // would return it with 0 instead of failing to connect.
    EXPECT_LT(pool->getConnectionByText(otherPort.c_str(), &e), 0);
    std::string https = "https://127.0.0.1:" + std::to_string(peer_->port()) + "/";
    EXPECT_LT(pool->getConnectionByText(https.c_str(), &e), 0);
    // Just `c` is idle: `d` is still held by the test, and the failed lookups left nothing behind.
    EXPECT_EQ(pool->listIdle().size(), 1u);
    EXPECT_EQ(pool->getConnectionByText("no url", &e), ZR_EUNSPEC);
    EXPECT_EQ(pool->releaseConnection(url_.get(), d), 0);
    EXPECT_EQ(pool->drain(), 0);
    EXPECT_TRUE(pool->listIdle().empty());
}

TEST_F(ConnPool, ConnectionClosedByThePeerIsNeverHandedOut) {
    KTRef<KTHTTPConnPool> pool;
    ASSERT_EQ(KTHTTPConnPool__new(pool.put(), nullptr, -1, 64), 0);
    ZRHTTPConnection_s* a = nullptr;
    ASSERT_EQ(pool->getConnection(url_.get(), &a), 0);
    EXPECT_EQ(exchange(a, "/bytes/10"), 200);
    ASSERT_EQ(pool->releaseConnection(url_.get(), a), 0);
    int before = connections();
    // The drop request travels on its own connection, because `a` is idle in the pool and must
    // stay untouched.
    ZRHTTPConnection_s* dropper = nullptr;
    ASSERT_EQ(ZRHTTPConnection__new(&dropper, "http", "127.0.0.1", uint16_t(peer_->port()), 0, 5000,
                                    5000, 5000),
              0);
    EXPECT_EQ(exchange(dropper, "/dropidle"), 200);
    ZRHTTPConnection__destroy(dropper);
    awaitClosedByPeer(a);  // `a` is still the pool's; only its socket is watched here
    ZRHTTPConnection_s* b = nullptr;
    ASSERT_EQ(pool->getConnection(url_.get(), &b), 0);
    EXPECT_EQ(exchange(b, "/bytes/10"), 200);
    // Three more than before: the first count's own connection, the dropper and `b`. Reusing `a`
    // would give two.
    EXPECT_EQ(connections(), before + 3) << "the dead connection was reused";
    // Released dead: refused and destroyed.
    ZRHTTPConnection_s* dropper2 = nullptr;
    ASSERT_EQ(ZRHTTPConnection__new(&dropper2, "http", "127.0.0.1", uint16_t(peer_->port()), 0,
                                    5000, 5000, 5000),
              0);
    EXPECT_EQ(exchange(dropper2, "/dropidle"), 200);
    ZRHTTPConnection__destroy(dropper2);
    awaitClosedByPeer(b);
    // The pool takes ownership even when it refuses, so `b` must be neither used nor destroyed
    // after this call.
    EXPECT_EQ(pool->releaseConnection(url_.get(), b), ZR_EINVAL);
    EXPECT_TRUE(pool->listIdle().empty());
}

TEST_F(ConnPool, KeepsAtMostTheLimitClosingTheOldest) {
    KTRef<KTHTTPConnPool> pool;
    ASSERT_EQ(KTHTTPConnPool__new(pool.put(), nullptr, -1, 2), 0);
    ZRHTTPConnection_s* c[3] = {};
    // All three are borrowed before one is returned, which makes them three distinct connections.
    for (auto& one : c) ASSERT_EQ(pool->getConnection(url_.get(), &one), 0);
    // With a limit of 2, returning c[0] and c[1] fills the pool, and returning c[2] pushes out
    // c[0].
    for (auto* one : c) ASSERT_EQ(pool->releaseConnection(url_.get(), one), 0);
    EXPECT_EQ(pool->listIdle().size(), 2u);
    ZRHTTPConnection_s* got = nullptr;
    ASSERT_EQ(pool->getConnection(url_.get(), &got), 0);
    // Compares the pointer value alone; c[0] is already destroyed and must not be dereferenced.
    EXPECT_NE(got, c[0]) << "the oldest should have been reaped";
    pool->releaseConnection(url_.get(), got);
}

TEST_F(ConnPool, IdleEventRemovesAConnectionThePeerClosed) {
    zrem_s* em = nullptr;
    ASSERT_EQ(zrem__new(&em, 32, nullptr), 0);
    {
        // The inner block ends the pool's reference before zrem__destroy, since the pool was given
        // `em`.
        KTRef<KTHTTPConnPool> pool;
        ASSERT_EQ(KTHTTPConnPool__new(pool.put(), em, -1, 64), 0);
        ZRHTTPConnection_s* a = nullptr;
        ASSERT_EQ(pool->getConnection(url_.get(), &a), 0);
        EXPECT_EQ(exchange(a, "/bytes/10"), 200);
        ASSERT_EQ(pool->releaseConnection(url_.get(), a), 0);
        zrem__dispatch(em, 0, 0);
        ZRHTTPConnection_s* dropper = nullptr;
        ASSERT_EQ(ZRHTTPConnection__new(&dropper, "http", "127.0.0.1", uint16_t(peer_->port()), 0,
                                        5000, 5000, 5000),
                  0);
        EXPECT_EQ(exchange(dropper, "/dropidle"), 200);
        ZRHTTPConnection__destroy(dropper);
        // No lookup happens in this loop, so the removal has to come from a dispatched event. It
        // stops early once the list is empty and gives up after 100 rounds.
        for (int i = 0; i < 100 && !pool->listIdle().empty(); ++i) zrem__dispatch(em, 0, 50);
        EXPECT_TRUE(pool->listIdle().empty());
        pool->drain();
    }
    zrem__destroy(em);
}

TEST_F(ConnPool, InstalledPoolShowsItsIdleConnectionsOnTheDiagnosticsSite) {
    nettest::Server site{nullptr, "/"};
    KTDiagSettings settings;
    // The same text follows "Basic" in the header that `page` sends; a request without that header
    // gets 401 below.
    settings.diagauth = "cDpk";
    ASSERT_EQ(KTDiag__bindHTTPServer(site.http, "/wvdiag/", &settings, nullptr), 0);
    // Fetches the page anew on each call, so the result reflects whichever pool is installed at
    // that moment.
    auto page = [&] {
        return nettest::httpExchange(site.port, "GET", "/wvdiag/HTTPConnPool",
                                     {"Authorization: Basic cDpk"});
    };

    KTRef<KTHTTPConnPool> pool;
    ASSERT_EQ(KTHTTPConnPool__new(pool.put(), nullptr, -1, 64), 0);
    // An unknown page name answers the main page.
    EXPECT_EQ(page().body.find("HTTP CONNECTION POOL"), std::string::npos)
        << "a pool that is not installed shows no page";
    ASSERT_EQ(KTHTTPConnPool__setInstance(pool.get()), 0);

    // A URL may carry markup: released under a path with every character that needs escaping.
    KTRef<KTURL> marked;
    std::string text = base_ + "x<script>&\"'";
    ASSERT_EQ(KTURL__newFromString(marked.put(), text.c_str()), 0);
    ZRHTTPConnection_s* c = nullptr;
    ASSERT_EQ(pool->getConnection(marked.get(), &c), 0);
    EXPECT_EQ(exchange(c, "/bytes/10"), 200);
    ASSERT_EQ(pool->releaseConnection(marked.get(), c), 0);

    nettest::HttpReply reply = page();
    ASSERT_EQ(reply.status, 200) << reply.head;
    for (const char* expected :
         {"HTTP CONNECTION POOL", "<table bgcolor=\"#999999\" border=\"0\" cellspacing=\"1\">",
          // The URL's text form encodes '<' and '"' itself; the page escapes '&' and '\''.
          "x%3Cscript%3E&amp;%22&#39;<td bgcolor=\"#ffffff\">0</td>"})
        EXPECT_NE(reply.body.find(expected), std::string::npos) << expected << "\n" << reply.body;
    EXPECT_EQ(reply.body.find("<script>"), std::string::npos);
    EXPECT_NE(reply.body.find(base_.substr(0, base_.size() - 1)), std::string::npos);
    EXPECT_EQ(nettest::httpExchange(site.port, "GET", "/wvdiag/HTTPConnPool").status, 401);

    // Uninstalling takes the page off the site.
    ASSERT_EQ(KTHTTPConnPool__setInstance(nullptr), 0);
    EXPECT_EQ(page().body.find("HTTP CONNECTION POOL"), std::string::npos);
    pool->drain();
    KTDiag__shutdown(site.http);
}

TEST_F(ConnPool, ProcessWideFunctionsWorkWithAndWithoutAnInstalledPool) {
    IKTHTTPConnPool* none = nullptr;
    EXPECT_EQ(KTHTTPConnPool__getInstance(&none), ZR_ENOENT);
    int before = connections();
    for (int i = 0; i < 2; ++i) {
        ZRHTTPConnection_s* c = nullptr;
        ASSERT_EQ(KTHTTPConnPool__getConnection(url_.get(), &c), 0);
        EXPECT_EQ(exchange(c, "/bytes/10"), 200);
        EXPECT_EQ(KTHTTPConnPool__releaseConnection(url_.get(), c), 0);
    }
    // One for the first count's own connection and two for the rounds: with no pool installed,
    // each round opens a new connection.
    EXPECT_EQ(connections(), before + 1 + 2);
    KTRef<KTHTTPConnPool> pool;
    ASSERT_EQ(KTHTTPConnPool__new(pool.put(), nullptr, -1, 64), 0);
    ASSERT_EQ(KTHTTPConnPool__setInstance(pool.get()), 0);
    before = connections();
    for (int i = 0; i < 2; ++i) {
        ZRHTTPConnection_s* c = nullptr;
        ASSERT_EQ(KTHTTPConnPool__getConnection(url_.get(), &c), 0);
        EXPECT_EQ(exchange(c, "/bytes/10"), 200);
        EXPECT_EQ(KTHTTPConnPool__releaseConnection(url_.get(), c), 0);
    }
    // The second round now gets the first round's connection back, so the two rounds add one
    // instead of two.
    EXPECT_EQ(connections(), before + 1 + 1);
    KTRef<IKTHTTPConnPool> got;
    ASSERT_EQ(KTHTTPConnPool__getInstance(got.put()), 0);
    // The cast brings both sides to the interface pointer type before their addresses are
    // compared.
    EXPECT_EQ(got.get(), static_cast<IKTHTTPConnPool*>(pool.get()));
    ASSERT_EQ(KTHTTPConnPool__setInstance(nullptr), 0);
}

}  // namespace
