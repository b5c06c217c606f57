// The HTTP client against Python's http.server (a child process on loopback) and a local pipe.
#include "runtime/zrhttp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "runtime/zrerror.h"
#include "runtime/zrevent.h"
#include "runtime/zrlog.h"
#include "runtime/zrsocket.h"
#include "runtime/zrthreadpool.h"
#include "tests/support/childpeer.h"
#include "tests/support/testutil.h"

namespace {

// Test data in which byte i has the value i % 251. The period does not divide power-of-two buffer
// sizes, so shifted or repeated blocks differ from what is expected. With start set to 7 the first
// byte is 7.
std::string pattern(size_t n, size_t start = 0) {
    std::string s;
    for (size_t i = start; i < start + n; ++i) s += char(i % 251);
    return s;
}

// Runs one peer process for the whole suite, while connections belong to the single tests.
// AsyncHttp inherits the static setup and so starts a peer for its own suite.
class HttpPeer : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        peer_ = new qbtest::ChildPeer({"python3", qbtest::fixturePath("httppeer.py")});
    }
    static void TearDownTestSuite() {
        delete peer_;
        peer_ = nullptr;
    }

    ZRHTTPConnection_s* connect() {
        // Stays null when connecting fails. The EXPECT above the return does not stop the test,
        // which is why callers check the pointer.
        ZRHTTPConnection_s* c = nullptr;
        EXPECT_EQ(ZRHTTPConnection__new(&c, "http", "127.0.0.1", uint16_t(peer_->port()), 0, 5000,
                                        10000, 10000),
                  0);
        return c;
    }

    // Status and whole body of one GET (or another method without body) on `c`.
    static int get(ZRHTTPConnection_s* c, const char* path, std::string* body,
                   const char* method = "GET") {
        ZRHTTPRequest_s* r = nullptr;
        EXPECT_EQ(ZRHTTPConnection__newRequest(c, &r, method, path, nullptr), 0);
        int status = ZRHTTPRequest__receiveResponseHeader(r, nullptr, 0, nullptr, 0);
        int n = 0;
        char buf[1000];
        body->clear();
        // A failed header read gives a negative status, which skips the body loop and is returned
        // as it is.
        while (status > 0 && (n = ZRHTTPRequest__receiveResponseBody(r, buf, sizeof buf)) > 0)
            body->append(buf, size_t(n));
        // Releasing the request lets the caller start the next one on the same connection.
        ZRHTTPRequest__destroy(r);
        // An error while reading the body takes precedence over the status, so a truncated 200
        // does not look like success.
        return n < 0 ? n : status;
    }

    // The peer's counters, read over a connection of their own.
    std::string stats() {
        // Uses a separate connection so that reading the counters does not disturb the one under
        // test, at the price of one more connection seen by the peer.
        ZRHTTPConnection_s* c = connect();
        std::string body;
        EXPECT_EQ(get(c, "/stats", &body), 200);
        ZRHTTPConnection__destroy(c);
        return body;
    }

    static qbtest::ChildPeer* peer_;
};
qbtest::ChildPeer* HttpPeer::peer_ = nullptr;

TEST(ZRHTTPURL, SplitsTheParts) {
    // A missing port becomes 80 or 443 by scheme, a missing path becomes "/", and "u:p" is kept as
    // one piece. In rows with an error code the remaining columns are not compared. Port 99999
    // does not fit in 16 bits and must be refused; cut down it would turn into 34463.
    struct Case {
        const char* url;
        int rc;
        const char *scheme, *host, *path, *user;
        unsigned port;
    } cases[] = {
        {"no-scheme/x", ZR_EINVAL, "", "", "", "", 0},
        {"http://a", 0, "http", "a", "/", "", 80},
        {"https://h.example/x?y=1", 0, "https", "h.example", "/x?y=1", "", 443},
        {"http://u:p@h:8080/p", 0, "http", "h", "/p", "u:p", 8080},
        {"http://xxjlxxjktcore/svc/ktremote", 0, "http", "xxjlxxjktcore", "/svc/ktremote", "", 80},
        {"http://h:99999/", ZR_EINVAL, "", "", "", "", 0},
    };
    for (const auto& k : cases) {
        char scheme[32] = "", host[64] = "", path[64] = "", user[64] = "";
        uint16_t port = 0;
        ASSERT_EQ(ZRHTTP__parseURL(k.url, &port, scheme, sizeof scheme, host, sizeof host, path,
                                   sizeof path, user, sizeof user),
                  k.rc)
            << k.url;
        // Stops here for refused URLs, so nothing is assumed about the output buffers after an
        // error.
        if (k.rc < 0) continue;
        EXPECT_STREQ(scheme, k.scheme) << k.url;
        EXPECT_STREQ(host, k.host) << k.url;
        EXPECT_STREQ(path, k.path) << k.url;
        EXPECT_STREQ(user, k.user) << k.url;
        EXPECT_EQ(port, k.port) << k.url;
    }
}

TEST(ZRHTTPProviders, RegistryIsBoundedAndKeepsOrder) {
    ZRHTTPLowConnection_t p[33] = {};
    int rc = 0;
    // Just the last result is kept: the 33rd registration is the one that must find no room.
    for (auto& provider : p) rc = ZRHTTP__registerLowConnection(&provider);
    EXPECT_EQ(rc, ZR_ENOSPC);
    EXPECT_EQ(ZRHTTP__unregisterLowConnection(&p[5]), 0);
    // A second removal of the same provider reports that it is no longer there.
    EXPECT_EQ(ZRHTTP__unregisterLowConnection(&p[5]), ZR_ENOENT);
    EXPECT_EQ(ZRHTTP__registerLowConnection(&p[32]), 0);  // the freed place at the end
    // The registry is shared by the process and outlives this array, so the providers are taken
    // out before the test returns. The result is ignored because p[5] is already gone.
    for (auto& provider : p) ZRHTTP__unregisterLowConnection(&provider);
}

TEST_F(HttpPeer, SendsHostAndUserAgentAndKeepsTheConnection) {
    ZRHTTPConnection_s* c = connect();
    ASSERT_NE(c, nullptr);
    std::string body;
    ASSERT_EQ(get(c, "/head", &body), 200);
    // The port is part of the Host header here because it is not the default; the pipe test shows
    // the header without it for port 80.
    EXPECT_NE(body.find("Host: 127.0.0.1:" + std::to_string(peer_->port())), std::string::npos)
        << body;
    EXPECT_NE(body.find("User-Agent: RIDODE/4.5.5.26"), std::string::npos) << body;
    // Alternates the ways a body can end: by length, by its last chunk, or at once for HEAD. If
    // one were read too far or not far enough, the next answer on the same socket would be
    // misread.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(get(c, "/bytes/300", &body), 200);
        EXPECT_EQ(body, pattern(300));
        ASSERT_EQ(get(c, "/chunked/10000/3", &body), 200);
        EXPECT_EQ(body, pattern(10000));
        ASSERT_EQ(get(c, "/bytes/10", &body, "HEAD"), 200);
        EXPECT_EQ(body, "");
    }
    // All ten exchanges and the counters ride one socket.
    ASSERT_EQ(get(c, "/stats", &body), 200);
    EXPECT_NE(body.find("\"connections\": "), std::string::npos);
    // Copied because the next get overwrites body.
    std::string before = body;
    ASSERT_EQ(get(c, "/stats", &body), 200);
    EXPECT_EQ(body, before) << "a request on a kept connection opened a new one";
    EXPECT_TRUE(ZRHTTPConnection__isConnected(c));
    ZRHTTPConnection__destroy(c);
}

TEST_F(HttpPeer, ConnectionInCallerMemoryCarriesRequestsAndIsNeverFreed) {
    // The record sits inside a bigger object; ASan reports any free of it.
    struct Holder {
        // The two numbers around the record would change if the connection code wrote outside its
        // own fields.
        int before = 0x5a5a;
        ZRHTTPConnection_s connection;
        int after = 0xa5a5;
    } holder;
    // No event manager and no callback: this form connects before it returns, with the same
    // timeouts as the allocating one.
    ASSERT_EQ(
        ZRHTTPConnection__init(&holder.connection, "http", "127.0.0.1", uint16_t(peer_->port()), 0,
                               5000, 10000, 10000, nullptr, nullptr, nullptr),
        0);
    std::string body;
    ASSERT_EQ(get(&holder.connection, "/bytes/300", &body), 200);
    EXPECT_EQ(body, pattern(300));
    ASSERT_EQ(get(&holder.connection, "/bytes/20", &body), 200);
    EXPECT_EQ(body, pattern(20));
    ZRHTTPConnection__destroy(&holder.connection);
    // The record can still be queried after destroy, since its memory belongs to holder.
    EXPECT_FALSE(ZRHTTPConnection__isConnected(&holder.connection));
    EXPECT_EQ(holder.before, 0x5a5a);
    EXPECT_EQ(holder.after, 0xa5a5);

    // Failures leave nothing to release; an asynchronous record needs its callback.
    ZRHTTPConnection_s failed;
    // The .invalid domain is reserved and does not resolve, so this fails before a connection
    // exists.
    EXPECT_LT(ZRHTTPConnection__init(&failed, "http", "no-such-host.invalid", 80, 0, 1000, 1000,
                                     1000, nullptr, nullptr, nullptr),
              0);
    EXPECT_FALSE(ZRHTTPConnection__isConnected(&failed));
    zrem_s* em = nullptr;
    ASSERT_EQ(zrem__new(&em, 8, nullptr), 0);
    // Passing a manager asks for an asynchronous connection, and with no callback its events would
    // have nowhere to go.
    EXPECT_EQ(
        ZRHTTPConnection__init(&failed, "http", "127.0.0.1", 80, 0, 0, 0, 0, em, nullptr, nullptr),
        ZR_EINVAL);
    zrem__destroy(em);
    EXPECT_EQ(ZRHTTPConnection__init(nullptr, "http", "127.0.0.1", 80, 0, 0, 0, 0, nullptr, nullptr,
                                     nullptr),
              ZR_EINVAL);
}

TEST_F(HttpPeer, UploadsChunkedAndSized) {
    ZRHTTPConnection_s* c = connect();
    ASSERT_NE(c, nullptr);
    // Both rounds share one connection, so the first response has to be read to its end before the
    // second request.
    for (bool chunked : {true, false}) {
        // The second part starts at another point of the pattern, so swapped or joined pieces
        // would be noticed.
        std::string a = pattern(5000), b = pattern(3000, 7);
        ZRHTTPRequest_s* r = nullptr;
        ASSERT_EQ(ZRHTTPConnection__newRequest(c, &r, "POST", "/echo", nullptr), 0);
        if (chunked) {
            ASSERT_EQ(ZRHTTPRequest__addRequestHeader(r, "Transfer-Encoding", "chunked"), 0);
        } else {
            // Must equal the two writes below: 5000 + 3000.
            ASSERT_EQ(ZRHTTPRequest__addRequestHeader(r, "Content-Length", "8000"), 0);
        }
        // The result counts the caller's bytes, without the extra bytes of chunked framing.
        ASSERT_EQ(ZRHTTPRequest__writeRequestBody(r, a.data(), a.size()), 5000);
        ASSERT_EQ(ZRHTTPRequest__writeRequestBody(r, b.data(), b.size()), 3000);
        ASSERT_EQ(ZRHTTPRequest__receiveResponseHeader(r, nullptr, 0, nullptr, 0), 200);
        // The peer reports how the upload was framed, so the test doesn't rely on the echoed body
        // alone.
        EXPECT_STREQ(ZRHTTPRequest__getResponseHeader(r, "x-got-chunked"), chunked ? "1" : "0");
        std::string body;
        char buf[4096];
        int n;
        while ((n = ZRHTTPRequest__receiveResponseBody(r, buf, sizeof buf)) > 0)
            body.append(buf, size_t(n));
        // Zero is a proper end of the body; a negative result would mean an error.
        EXPECT_EQ(n, 0);
        EXPECT_EQ(body, a + b);
        ZRHTTPRequest__destroy(r);
    }
    ZRHTTPConnection__destroy(c);
}

TEST_F(HttpPeer, ResponseCutShortIsAnErrorNeverAnEnd) {
    // One path per framing: a body shorter than its announced length, and a chunked body that
    // breaks off.
    for (const char* path : {"/cut/20000", "/cutchunked"}) {
        ZRHTTPConnection_s* c = connect();
        ASSERT_NE(c, nullptr);
        ZRHTTPRequest_s* r = nullptr;
        ASSERT_EQ(ZRHTTPConnection__newRequest(c, &r, "GET", path, nullptr), 0);
        ASSERT_EQ(ZRHTTPRequest__receiveResponseHeader(r, nullptr, 0, nullptr, 0), 200);
        char buf[4096];
        int n;
        while ((n = ZRHTTPRequest__receiveResponseBody(r, buf, sizeof buf)) > 0) {
        }
        // The early close comes back as ZR_EOF and not as 0, so a caller can tell a truncated body
        // from a complete one.
        EXPECT_EQ(n, ZR_EOF) << path;
        EXPECT_EQ(ZRHTTPRequest__getState(r), ZRHTTP_STATE_ERROR) << path;
        ZRHTTPRequest__destroy(r);
        // After such an error the socket can't carry another exchange, so it must be closed by the
        // time the request is destroyed.
        EXPECT_FALSE(ZRHTTPConnection__isConnected(c)) << path;
        ZRHTTPConnection__destroy(c);
    }
}

TEST_F(HttpPeer, ReadsHttp10UntilCloseAndRefusesAnOverlongHead) {
    ZRHTTPConnection_s* c = connect();
    ASSERT_NE(c, nullptr);
    std::string body;
    // Here the peer's close is the regular end of the body, so get returns the status and not an
    // error.
    EXPECT_EQ(get(c, "/http10", &body), 200);
    EXPECT_EQ(body, pattern(3000));
    EXPECT_FALSE(ZRHTTPConnection__isConnected(c));
    // The next request reconnects by itself.
    ZRHTTPRequest_s* r = nullptr;
    ASSERT_EQ(ZRHTTPConnection__newRequest(c, &r, "GET", "/bighead", nullptr), 0);
    // The response head is larger than the client accepts, and the call reports that instead of
    // returning part of it.
    EXPECT_EQ(ZRHTTPRequest__receiveResponseHeader(r, nullptr, 0, nullptr, 0), ZR_ENOSPC);
    // With no complete head received there is no status to give, so asking for it is an error too.
    EXPECT_EQ(ZRHTTPRequest__getResponseStatus(r, nullptr, 0, nullptr, 0), ZR_EFAULT);
    ZRHTTPRequest__destroy(r);
    ZRHTTPConnection__destroy(c);
}

TEST_F(HttpPeer, UnreadRestIsConsumedWhenSmallElseTheConnectionCloses) {
    // The limit lies somewhere between the sized bodies: 100 unread bytes are read off and the
    // connection is kept, while 5000 are not worth it and it is closed. A chunked rest of 3000
    // bytes still counts as small.
    struct Case {
        const char* path;
        bool kept;
    } cases[] = {{"/bytes/100", true}, {"/bytes/5000", false}, {"/chunked/3000/3", true}};
    for (const auto& k : cases) {
        ZRHTTPConnection_s* c = connect();
        ASSERT_NE(c, nullptr);
        ZRHTTPRequest_s* r = nullptr;
        ASSERT_EQ(ZRHTTPConnection__newRequest(c, &r, "GET", k.path, nullptr), 0);
        ASSERT_EQ(ZRHTTPRequest__receiveResponseHeader(r, nullptr, 0, nullptr, 0), 200);
        // Destroying the request with its body unread is the step that decides whether the
        // connection survives.
        ZRHTTPRequest__destroy(r);
        EXPECT_EQ(ZRHTTPConnection__isConnected(c) != 0, k.kept) << k.path;
        ZRHTTPConnection__destroy(c);
    }
}

TEST_F(HttpPeer, LineBreaksInRequestLineOrHeaderAreRefusedBeforeSending) {
    // Taken before the connection under test exists, so that the comparison at the end covers the
    // whole test.
    std::string before = stats();
    ZRHTTPConnection_s* c = connect();
    ASSERT_NE(c, nullptr);
    ZRHTTPRequest_s* r = nullptr;
    // A line break would end the request line and begin a header, and a space would end the path
    // early. An empty path leaves the line without a target.
    for (const char* path : {"/a\r\nX-Injected: 1", "/a b", "/a\n", ""}) {
        EXPECT_EQ(ZRHTTPConnection__newRequest(c, &r, "GET", path, nullptr), ZR_EINVAL);
        // A refused request leaves a null pointer, so there is nothing to destroy.
        EXPECT_EQ(r, nullptr);
    }
    EXPECT_EQ(ZRHTTPConnection__newRequest(c, &r, "GE T", "/", nullptr), ZR_EINVAL);
    // Covers a line break in the value, a space or colon in the name, and lengths that are not
    // plain non-negative numbers.
    struct Header {
        const char *name, *value;
    } headers[] = {
        {"X-A", "v\r\nX-Injected: 1"}, {"X-A", "v\n"},          {"X A", "v"}, {"X:A", "v"},
        {"Content-Length", "12abc"},   {"Content-Length", "-1"}};
    for (const auto& h : headers) {
        ASSERT_EQ(ZRHTTPConnection__newRequest(c, &r, "GET", "/head", nullptr), 0);
        EXPECT_EQ(ZRHTTPRequest__addRequestHeader(r, h.name, h.value), ZR_EINVAL) << h.name;
        // One refused header spoils the whole request, so a caller that overlooks the error code
        // still cannot send it without that header.
        EXPECT_LT(ZRHTTPRequest__receiveResponseHeader(r, nullptr, 0, nullptr, 0), 0);
        ZRHTTPRequest__destroy(r);
    }
    // A length beside chunked coding (either order) could be framed two ways.
    for (int order = 0; order < 2; ++order) {
        ASSERT_EQ(ZRHTTPConnection__newRequest(c, &r, "POST", "/echo", nullptr), 0);
        const char* first[2] = {"Content-Length", "Transfer-Encoding"};
        const char* value[2] = {"5", "chunked"};
        // Whichever of the two comes first is accepted. In round 0 that is the length and the
        // coding is refused; in round 1 it is the other way round.
        EXPECT_EQ(ZRHTTPRequest__addRequestHeader(r, first[order], value[order]), 0);
        EXPECT_EQ(ZRHTTPRequest__addRequestHeader(r, first[1 - order], value[1 - order]),
                  ZR_EINVAL);
        // The request that lost a header can never be sent.
        EXPECT_LT(ZRHTTPRequest__receiveResponseHeader(r, nullptr, 0, nullptr, 0), 0);
        ZRHTTPRequest__destroy(r);
    }
    ZRHTTPConnection__destroy(c);
    std::string after = stats();
    // One more connection (this test's), and no request reached the server but the two reads
    // of the counters.
    auto requests = [](const std::string& s) {
        // 12 is the length of the searched text with its quotes, colon and space, so atoi starts
        // at the number itself.
        return atoi(s.c_str() + s.find("\"requests\": ") + 12);
    };
    // The counts can be equal only because reading /stats does not raise this counter.
    EXPECT_EQ(requests(after), requests(before)) << before << " / " << after;
}

TEST_F(HttpPeer, SecretHeadersNeverReachTheLogInClear) {
    struct Capture {
        std::string text;
    } capture;
    // The lambda captures nothing, so that it can serve as a plain callback. The Capture reaches
    // it through the context pointer.
    auto sink = [](void* context, const char*, int, const char* format, va_list args) {
        char line[2048];
        // Formats into a fixed buffer; a line longer than 2047 characters is cut.
        vsnprintf(line, sizeof line, format, args);
        static_cast<Capture*>(context)->text += line;
    };
    int oldLevel = zrlog__getLevel();
    // At this level the request headers are logged. Without such lines the search for secrets
    // would succeed on an empty log, which the last check of the test rules out.
    zrlog__setLevel(36);
    zrlog__setThreadSink(sink, 36, &capture, nullptr);
    ZRHTTPConnection_s* c = connect();
    ASSERT_NE(c, nullptr);
    ZRHTTPRequest_s* r = nullptr;
    ASSERT_EQ(ZRHTTPConnection__newRequest(c, &r, "GET", "/head", nullptr), 0);
    ASSERT_EQ(ZRHTTPRequest__addRequestHeader(r, "Authorization", "Basic c2CkhuD0WCG9iX=="), 0);
    ASSERT_EQ(ZRHTTPRequest__addRequestHeader(r, "Cookie", "session=cookieSecret"), 0);
    ASSERT_EQ(ZRHTTPRequest__addRequestHeader(r, "X-XJVALTOKEN", "valtokenSecret"), 0);
    ASSERT_EQ(ZRHTTPRequest__receiveResponseHeader(r, nullptr, 0, nullptr, 0), 200);
    std::string body;
    char buf[4096];
    int n;
    while ((n = ZRHTTPRequest__receiveResponseBody(r, buf, sizeof buf)) > 0)
        body.append(buf, size_t(n));
    ZRHTTPRequest__destroy(r);
    ZRHTTPConnection__destroy(c);
    // The sink points at capture in this frame, so it is removed before the test returns.
    zrlog__setThreadSink(nullptr, 0, nullptr, nullptr);
    zrlog__setLevel(oldLevel);
    // The server got them; the log holds only the mask.
    for (const char* secret : {"c2CkhuD0WCG9iX==", "cookieSecret", "valtokenSecret"}) {
        // The peer's answer to /head repeats the request's headers, which proves that the real
        // values were sent while the log was masked.
        EXPECT_NE(body.find(secret), std::string::npos) << secret;
        EXPECT_EQ(capture.text.find(secret), std::string::npos) << secret;
    }
    EXPECT_NE(capture.text.find("Adding request Header 'Authorization: XXXXXXXXXXXX'"),
              std::string::npos);
}

TEST(ZRHTTPPipe, PipeHostReachesTheLocalPipe) {
    qbtest::TempDir dir("zrhttppipe");
    // Places the pipe in a temporary directory. The setting applies to the process and is reset at
    // the end of the test.
    zrsocket_setPipeAccess(dir.path().c_str(), -1);
    zrsocket_t server = zrsocket_socket(ZRSOCKET_FAMILY_PIPE, ZRSOCKET_STREAM, 0);
    zrsockaddr_s addr{};
    int len = ZRSOCKADDR_LEN;
    ASSERT_EQ(zrsocket_strtoaddr("xxjlqbhttptest", &addr, &len), 0);
    ASSERT_EQ(zrsocket_bind(server, &addr, ZRSOCKADDR_LEN), 0);
    std::string seen;
    // The server side needs its own thread because the client calls below block until they are
    // answered.
    std::thread peer([&] {
        zrsocket_t s = ZRSOCKET_INVALID;
        // Polls in steps of 100 ms and accepts when a client is there, giving up after 1000
        // rounds.
        for (int i = 0; i < 1000 && s == ZRSOCKET_INVALID; ++i) {
            zrsocket_pollfd_s p{server, ZRSOCKET_POLLIN, 0};
            zrsocket_poll(&p, 1, 100);
            s = zrsocket_accept(server, nullptr, nullptr);
        }
        char buf[4096];
        // Collects bytes until the blank line that ends the request head, which may arrive in
        // several pieces.
        while (seen.find("\r\n\r\n") == std::string::npos) {
            int n = zrsocket_recv(s, buf, sizeof buf, 0);
            if (n == ZR_EAGAIN) continue;
            if (n <= 0) break;
            seen.append(buf, size_t(n));
        }
        const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\npipe";
        // One less than the array size, so that the string's terminating zero is not sent after
        // the four body bytes.
        zrsocket_send(s, answer, sizeof answer - 1, 0);
        zrsocket_close(s);
    });
    ZRHTTPConnection_s* c = nullptr;
    // The host is the name the server bound above, and it leads to the pipe although scheme and
    // port look like ordinary HTTP.
    ASSERT_EQ(ZRHTTPConnection__new(&c, "http", "xxjlqbhttptest", 80, 0, 5000, 5000, 5000), 0);
    ZRHTTPRequest_s* r = nullptr;
    ASSERT_EQ(ZRHTTPConnection__newRequest(c, &r, "GET", "/svc/ktremote", nullptr), 0);
    EXPECT_EQ(ZRHTTPRequest__receiveResponseHeader(r, nullptr, 0, nullptr, 0), 200);
    // Filled with zeros so that the four received bytes form a terminated string for the
    // comparison.
    char buf[16] = {};
    EXPECT_EQ(ZRHTTPRequest__receiveResponseBody(r, buf, sizeof buf), 4);
    EXPECT_STREQ(buf, "pipe");
    ZRHTTPRequest__destroy(r);
    ZRHTTPConnection__destroy(c);
    // Has to come before seen is read, because the thread writes it without a lock.
    peer.join();
    zrsocket_close(server);
    // Searching backwards from position 0 matches just the start of the text, so this checks for a
    // prefix. Host carries no port because 80 is the default.
    EXPECT_EQ(seen.rfind("GET /svc/ktremote HTTP/1.1\r\nHost: xxjlqbhttptest\r\n", 0), 0u) << seen;
    zrsocket_setPipeAccess(nullptr, -1);
}

// What the asynchronous callbacks saw.
struct AsyncLog {
    std::vector<int> connectionEvents;
    std::vector<std::string> bodies;  // per request user word (index)
    std::vector<int> doneOrder;
    // Decides where bodies are read: null means inside the event callback, otherwise on a thread
    // of this pool.
    zrtp_s* pool = nullptr;
    bool handlerDone = false;
};
// Passed as the user pointer of a request, so it must stay at its address until that request is
// finished.
struct AsyncReq {
    AsyncLog* log;
    int index;
    ZRHTTPRequest_s* request;
};

int onConnection(ZRHTTPConnection_s*, ZRHTTPRequest_s*, int event, void* user) {
    static_cast<AsyncLog*>(user)->connectionEvents.push_back(event);
    return 0;
}

void drainBody(AsyncReq* q) {
    char buf[1024];
    int n;
    // Reads until there is nothing more to get for now, and the next read event continues in the
    // same string. The slot at index must exist, so tests size bodies first.
    while ((n = ZRHTTPRequest__receiveResponseBody(q->request, buf, sizeof buf)) > 0)
        q->log->bodies[size_t(q->index)].append(buf, size_t(n));
}

int onRequest(ZRHTTPConnection_s*, ZRHTTPRequest_s* r, int event, void* user) {
    auto* q = static_cast<AsyncReq*>(user);
    if (event == ZRHTTP_ASYNC_EVENT_RESPONSE_READ) {
        if (q->log->pool) {
            // The handler runs on the pool thread with the same AsyncReq that was given as the
            // request's user pointer.
            EXPECT_EQ(ZRHTTPRequest__schedRespHandler(
                          r, q->log->pool, [](void* u) { drainBody(static_cast<AsyncReq*>(u)); }),
                      0);
        } else {
            drainBody(q);
        }
    } else if (event == ZRHTTP_ASYNC_EVENT_RESPONSE_DONE) {
        // Without a pool a request ends here, and with one it ends at the handler event below.
        // Both branches destroy the request, so it must pass through one of them only.
        q->log->doneOrder.push_back(q->index);
        ZRHTTPRequest__destroy(r);
    } else if (event == ZRHTTP_ASYNC_EVENT_RESPONSE_HANDLER_DONE) {
        q->log->handlerDone = true;
        q->log->doneOrder.push_back(q->index);
        ZRHTTPRequest__destroy(r);
    }
    return 0;
}

class AsyncHttp : public HttpPeer {
  protected:
    void SetUp() override { ASSERT_EQ(zrem__new(&em_, 64, nullptr), 0); }
    void TearDown() override {
        // Lets the manager finish pending work in a few passes without waiting before it is
        // destroyed.
        for (int i = 0; i < 5; ++i) zrem__dispatch(em_, 0, 0);
        zrem__destroy(em_);
    }
    // Runs the loop until `done` holds (at most about 10 s).
    template <class Fn>
    bool runUntil(Fn done) {
        for (int i = 0; i < 200 && !done(); ++i) zrem__dispatch(em_, 0, 50);
        return done();
    }
    ZRHTTPConnection_s* open(AsyncLog* log) {
        ZRHTTPConnection_s* c = nullptr;
        EXPECT_EQ(ZRHTTPConnection__newAsync(&c, "http", "127.0.0.1", uint16_t(peer_->port()), 0,
                                             em_, onConnection, log),
                  0);
        // Returns once the last event is the completed connection, so tests start with that event
        // recorded. The list is checked for being empty first because back() needs an element.
        EXPECT_TRUE(runUntil([&] {
            return !log->connectionEvents.empty() &&
                   log->connectionEvents.back() == ZRHTTP_ASYNC_EVENT_CONNECTION_COMPLETE;
        }));
        return c;
    }
    zrem_s* em_ = nullptr;
};

TEST_F(AsyncHttp, PipelinedResponsesArriveInRequestOrder) {
    AsyncLog log;
    // Sized before requests start, because the callbacks write into the slot of their index.
    log.bodies.resize(2);
    ZRHTTPConnection_s* c = open(&log);
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(ZRHTTPConnection__isAsync(c));
    AsyncReq q[2] = {{&log, 0, nullptr}, {&log, 1, nullptr}};
    // The longer, chunked answer is asked for first; a client that mixed up the order would hand
    // its bytes to the wrong request.
    const char* paths[2] = {"/chunked/6000/3", "/bytes/300"};
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(ZRHTTPConnection__newRequestAsync(c, &q[i].request, onRequest, &q[i], "GET",
                                                    paths[i], nullptr),
                  0);
        // Both requests are queued before the loop runs again, so the second does not wait for the
        // first answer.
        ASSERT_EQ(ZRHTTPRequest__sendRequest(q[i].request), 0);
    }
    ASSERT_TRUE(runUntil([&] { return log.doneOrder.size() == 2; }));
    EXPECT_EQ(log.doneOrder, (std::vector<int>{0, 1}));
    EXPECT_EQ(log.bodies[0], pattern(6000));
    EXPECT_EQ(log.bodies[1], pattern(300));
    // 32 requests in flight at most.
    std::vector<ZRHTTPRequest_s*> many;
    ZRHTTPRequest_s* r = nullptr;
    // These requests are created but not sent. Their user pointer is null, which onRequest could
    // not handle if a read event arrived.
    for (int i = 0; i < 32; ++i) {
        ASSERT_EQ(ZRHTTPConnection__newRequestAsync(c, &r, onRequest, nullptr, "GET", "/", nullptr),
                  0);
        many.push_back(r);
    }
    // The two finished requests no longer count, so it is the 33rd open one that is turned away.
    EXPECT_EQ(ZRHTTPConnection__newRequestAsync(c, &r, onRequest, nullptr, "GET", "/", nullptr),
              ZR_EBUSY);
    for (auto* one : many) ZRHTTPRequest__destroy(one);
    // The server closing the idle connection is a lost connection.
    std::string body;
    ZRHTTPConnection_s* other = connect();
    // Asks the peer, over another connection, to close the idle ones; the loss must then be
    // noticed without a request in progress.
    EXPECT_EQ(get(other, "/dropidle", &body), 200);
    ZRHTTPConnection__destroy(other);
    EXPECT_TRUE(runUntil(
        [&] { return log.connectionEvents.back() == ZRHTTP_ASYNC_EVENT_CONNECTION_LOST; }));
    ZRHTTPConnection__destroy(c);
    // The destroy call reports its event before it returns, so no pass of the loop is needed.
    EXPECT_EQ(log.connectionEvents.back(), ZRHTTP_ASYNC_EVENT_CONNECTION_DESTROYED);
    EXPECT_STREQ(ZRHTTPConnection__eventName(ZRHTTP_ASYNC_EVENT_RESPONSE_HANDLER_DONE),
                 "RESP-HANDLER-DONE");
    EXPECT_STREQ(ZRHTTPConnection__eventName(99), "UNKNOWN");
}

TEST_F(AsyncHttp, ResponseHandlerReadsOnAPoolThreadAndHandsBack) {
    AsyncLog log;
    log.bodies.resize(1);
    // Set before the request is made, since onRequest looks at the pool when data arrives.
    ASSERT_EQ(zrtp__new(&log.pool, "HTTPT", 1, 16), 0);
    ZRHTTPConnection_s* c = open(&log);
    ASSERT_NE(c, nullptr);
    AsyncReq q = {&log, 0, nullptr};
    ASSERT_EQ(ZRHTTPConnection__newRequestAsync(c, &q.request, onRequest, &q, "GET",
                                                "/bytes/200000", nullptr),
              0);
    ASSERT_EQ(ZRHTTPRequest__sendRequest(q.request), 0);
    ASSERT_TRUE(runUntil([&] { return log.handlerDone; }));
    // Checked as soon as the handler reports its end, so the pool thread must have read the
    // complete 200000 bytes by then.
    EXPECT_EQ(log.bodies[0], pattern(200000));
    ZRHTTPConnection__destroy(c);
    // Comes after the connection is gone, so no request can still hand work to the pool.
    zrtp__shutdown(log.pool, 1);
}

TEST_F(AsyncHttp, ConnectToAClosedPortNeverCompletes) {
    AsyncLog log;
    ZRHTTPConnection_s* c = nullptr;
    int rc = ZRHTTPConnection__newAsync(&c, "http", "127.0.0.1", 1, 0, em_, onConnection, &log);
    // The refusal may come at once as a return code or later as an event, and both are accepted.
    // Just the second leaves a connection to destroy.
    if (rc == 0) {
        EXPECT_TRUE(runUntil([&] {
            // Reading back() this early relies on the start event having been reported before
            // newAsync returned.
            return log.connectionEvents.back() == ZRHTTP_ASYNC_EVENT_CONNECTION_FAIL ||
                   log.connectionEvents.back() == ZRHTTP_ASYNC_EVENT_ERROR;
        }));
        ZRHTTPConnection__destroy(c);
    }
    // Holds on both paths: even an attempt that fails at once must have announced its start.
    ASSERT_FALSE(log.connectionEvents.empty());
    EXPECT_EQ(log.connectionEvents.front(), ZRHTTP_ASYNC_EVENT_CONNECTION_START);
    for (int e : log.connectionEvents) EXPECT_NE(e, ZRHTTP_ASYNC_EVENT_CONNECTION_COMPLETE);
}

}  // namespace
