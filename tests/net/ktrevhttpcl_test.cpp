// The reverse HTTP client against the cloud double's relay (tests/fixtures/cloud/relay.py): client
// requests sent to the relay reach a handler of a real HTTP server through the node's long polls,
// and the relay checks the framing of what comes back.
#include "net/ktrevhttpcl.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "net/ktdiag.h"
#include "net/kthttpserver.h"
#include "runtime/zrhttp.h"
#include "runtime/zrhttp_ssl.h"
#include "runtime/zrthreadpool.h"
#include "tests/support/clouddouble.h"
#include "tests/support/nethelp.h"
#include "tests/support/testca.h"

namespace {

using nettest::writeAll;

// The relay double is started with this path and start() ends the client's URL with it, so both
// ends must take it from here.
const char kRelayPath[] = "/revhttp/node1";

// The handler behind "/t/": the path picks the answer.
class Handler : public KTObjImpl<IKTHTTPServerHandler> {
  public:
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ || iid == KTTYPE_IID_IKTHTTPSERVERHANDLER)
            return KTObj__answer(static_cast<IKTHTTPServerHandler*>(this), out);
        return ZR_ENOENT;
    }
    int check(IKTHTTPServerClientExt*, IKTHTTPServerRequestExt*) override { return 0; }
    int handle(IKTHTTPServerClientExt*, IKTHTTPServerRequestExt* rq,
               IKTHTTPServerResponseExt* rs) override {
        ++served;
        std::string p = rq->getPath();
        if (p.rfind("/t/echo", 0) == 0) {
            std::string body;
            char buf[8192];
            // A read of 0 ends the body and a negative one becomes the handler's result. The whole
            // body is gathered first because its length goes into a header that is set before the
            // first byte is written.
            for (int n; (n = rq->read(buf, sizeof buf)) != 0;) {
                if (n < 0) return n;
                body.append(buf, size_t(n));
            }
            rs->setHeader("Content-Length", std::to_string(body.size()).c_str());
            return writeAll(rs, body);
        }
        if (p.rfind("/t/big/", 0) == 0) {
            // Skips the 7 characters of "/t/big/", so "/t/big/200000" gives 200000 bytes. The
            // letters repeat every 26 bytes, which lets a test work out the byte at a given
            // offset.
            size_t n = size_t(atol(p.c_str() + 7));
            std::string body(n, '\0');
            for (size_t i = 0; i < n; ++i) body[i] = char('a' + i % 26);
            rs->setHeader("Content-Length", std::to_string(n).c_str());
            return writeAll(rs, body);
        }
        if (p.rfind("/t/chunked", 0) == 0) {
            // No length is announced here: 50 writes of 1000 equal digits make 50000 bytes, and
            // write 12, for example, is all '2'.
            rs->setHeader("Transfer-Encoding", "chunked");
            for (int i = 0; i < 50; ++i) {
                int rc = writeAll(rs, std::string(1000, char('0' + i % 10)));
                if (rc) return rc;
            }
            return 0;
        }
        const char* fwd = rq->getHeader("X-XJFORWARDED-FOR");
        std::string text = std::string("hello ") + (fwd ? fwd : "-");
        rs->setHeader("Content-Length", std::to_string(text.size()).c_str());
        return writeAll(rs, text);
    }
    // Atomic because the handler runs on other threads than the test that reads the count.
    std::atomic<int> served{0};
};

// What call() brings back. A status of 0 can mean that the connection or the request could not be
// created, and rawLength stays empty when the relay sent no X-Relay-Raw-Length header.
struct Reply {
    int status = 0;
    std::string body;
    std::string rawLength;
};

// One request to the relay's client side, through the runtime's synchronous client.
Reply call(int port, const char* method, const std::string& path, const std::string& body = "",
           const char* auth = nullptr) {
    Reply out;
    ZRHTTPConnection_s* c = nullptr;
    if (ZRHTTPConnection__new(&c, "http", "127.0.0.1", uint16_t(port), 0, 5000, 30000, 5000) < 0)
        return out;
    ZRHTTPRequest_s* r = nullptr;
    if (ZRHTTPConnection__newRequest(c, &r, method, path.c_str(), nullptr) == 0) {
        if (auth) ZRHTTPRequest__addRequestHeader(r, "Authorization", auth);
        // A POST gets a Content-Length even when it has no body, so the release command goes out
        // with "Content-Length: 0" rather than with no length at all.
        if (!body.empty() || strcmp(method, "POST") == 0) {
            ZRHTTPRequest__addRequestHeader(r, "Content-Length",
                                            std::to_string(body.size()).c_str());
            if (!body.empty()) ZRHTTPRequest__writeRequestBody(r, body.data(), body.size());
        }
        out.status = ZRHTTPRequest__receiveResponseHeader(r, nullptr, 0, nullptr, 0);
        // The header text is copied into the reply while the request still exists, since the
        // request is destroyed before this function returns.
        const char* raw = ZRHTTPRequest__getResponseHeader(r, "X-Relay-Raw-Length");
        if (raw) out.rawLength = raw;
        char buf[65536];
        // The loop ends on 0 and on an error alike, so a broken transfer shows up as a short body.
        // This is why the tests compare the size or the content besides the status.
        for (int n; (n = ZRHTTPRequest__receiveResponseBody(r, buf, sizeof buf)) > 0;)
            out.body.append(buf, size_t(n));
        ZRHTTPRequest__destroy(r);
    }
    ZRHTTPConnection__destroy(c);
    return out;
}

std::string stats(int port) {
    return call(port, "GET", "/__control/stats").body;
}

// Finds the quoted key, a colon and one space, and reads the number after them. The 4 covers the
// two quotes, the colon and the space, so "served" skips 10 characters. A missing key gives -1.
int statValue(const std::string& json, const std::string& key) {
    size_t p = json.find("\"" + key + "\": ");
    return p == std::string::npos ? -1 : atoi(json.c_str() + p + key.size() + 4);
}

// Waits (bounded, generously) for a condition the event loop brings about.
bool revEventually(const std::function<bool()>& done) {
    // 1000 pauses of 10 ms make about 10 s, plus the time the condition itself takes. A condition
    // that sends requests sends them again on each try.
    for (int i = 0; i < 1000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

// SetUp leaves a server with the test handler, but the reverse client exists only after start(),
// so a test can first queue relay answers, swap the pool or set up TLS.
class RevHTTPTest : public ::testing::Test {
  protected:
    void SetUp() override {
        zrtp__new(&pool_, "RHT", 8, -1);
        KTHTTPServer__new(&http_);
        handler_ = new Handler();
        http_->registerHandler("/t/", handler_);
    }
    // The client goes first because it was created with the pool and the server, and may still be
    // handing requests to them. client_ is null when a test has already stopped it or did not
    // start it.
    void TearDown() override {
        if (client_) stop();
        http_->unregisterHandler("/t/", handler_);
        handler_->dnref();
        zrtp__shutdown(pool_, 1);
        http_->dnref();
    }
    void start(int relayPort, const char* origin = "http://127.0.0.1") {
        std::string url = origin + (":" + std::to_string(relayPort)) + kRelayPath;
        // Connections killed on purpose come back at once instead of after the 15 s retry.
        KTRevHTTPCL__TEST_setRetryPeriods(20, 20);
        ASSERT_EQ(KTRevHTTPCL__new(&client_, url.c_str(), loop_.em, pool_, http_), 0);
        KTRevHTTPCL__TEST_setRetryPeriods(0, 0);
    }
    // Shutdown returns only once every connection is dead.
    void stop() {
        ASSERT_EQ(client_->shutdown(), 0);
        KTRevHTTPCLStats s;
        // The statistics are read after the shutdown but before the reference is dropped, since
        // the call needs a live client object.
        ASSERT_EQ(KTRevHTTPCL__getStats(client_, &s), 0);
        for (auto& c : s.connections) EXPECT_EQ(c.state, KTREVHTTPCLCONN_STATE_DEAD);
        client_->dnref();
        // Tells TearDown that nothing is left to stop.
        client_ = nullptr;
    }
    KTRevHTTPCLStats statsOf() {
        KTRevHTTPCLStats s;
        KTRevHTTPCL__getStats(client_, &s);
        return s;
    }
    // The pointer to member picks the counter, so one function totals transfers, aborts or no-op
    // connects over the connections in a fresh snapshot. Two connections with 5 and 9 transfers
    // give 14.
    int sum(int KTRevHTTPCLStats::Connection::*field) {
        KTRevHTTPCLStats s = statsOf();
        int total = 0;
        for (auto& c : s.connections) total += c.*field;
        return total;
    }

    nettest::Loop loop_;
    zrtp_s* pool_ = nullptr;
    IKTHTTPServerExt* http_ = nullptr;
    Handler* handler_ = nullptr;
    IKTRevHTTPCL* client_ = nullptr;
};

TEST_F(RevHTTPTest, RelayedRequestsReachTheHandlerAndComeBackWhole) {
    qbtest::CloudDouble relay("relay.py", {"--path", kRelayPath});
    start(relay.port());
    std::string upload(300000, '\0');
    // The pattern repeats after 251 bytes, a period that does not divide the handler's 8192-byte
    // buffer, so a lost or swapped block changes the content. It also takes in zero, CR and LF
    // bytes.
    for (size_t i = 0; i < upload.size(); ++i) upload[i] = char(i * 7 % 251);
    std::string fifty;
    for (int i = 0; i < 50; ++i) fifty += std::string(1000, char('0' + i % 10));
    struct Case {
        const char* method;
        std::string path;
        std::string body;
        std::string expect;
    } cases[] = {
        {"GET", "/t/hello", "", "hello 127.0.0.1"},
        {"POST", "/t/echo", upload, upload},
        {"GET", "/t/big/1000000", "", ""},
        {"GET", "/t/chunked", "", fifty},
    };
    // Two rounds of four cases make 8 requests and the threads below add 6, hence the 14 expected
    // from the relay, the handler and the client.
    for (int round = 0; round < 2; ++round) {
        for (auto& c : cases) {
            SCOPED_TRACE(c.path);
            Reply r = call(relay.port(), c.method, c.path, c.body);
            EXPECT_EQ(r.status, 200);
            if (c.path == "/t/big/1000000") {
                // Has to end the test on a short body, because the next line reads offset 999999.
                // There 999999 % 26 is 13, so the byte is 'n'.
                ASSERT_EQ(r.body.size(), 1000000u);
                EXPECT_EQ(r.body[999999], char('a' + 999999 % 26));
            } else {
                EXPECT_TRUE(r.body == c.expect) << r.body.size() << " bytes";
            }
            // The raw answer posted to the relay carries its status line and headers besides the
            // body, so it must be longer. A missing length header reads as 0 and fails the check
            // too.
            EXPECT_GT(atol(r.rawLength.c_str()), long(r.body.size()));
        }
    }
    // Several at once: the monitor opens more connections while all open ones are busy.
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < 6; ++i)
        threads.emplace_back([&] {
            Reply r = call(relay.port(), "GET", "/t/big/200000");
            if (r.status == 200 && r.body.size() == 200000) ++ok;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 6);
    std::string st = stats(relay.port());
    EXPECT_EQ(statValue(st, "bad_posts"), 0) << st;
    EXPECT_EQ(statValue(st, "served"), 14) << st;
    EXPECT_EQ(handler_->served.load(), 14);
    // Transfers are counted once their posts are finished, after the answers arrived.
    EXPECT_TRUE(
        revEventually([&] { return sum(&KTRevHTTPCLStats::Connection::transfersTotal) == 14; }));
    EXPECT_EQ(sum(&KTRevHTTPCLStats::Connection::aborts), 0);
}

TEST_F(RevHTTPTest, RelayOverHttpsVerifiesItsCertificate) {
    qbtest::TempDir dir;
    qbtest::makeTestCA(dir.path(), {{"relay", "DNS:localhost"}});
    qbtest::CloudDouble relay(
        "relay.py", {"--path", kRelayPath, "--tls", dir / "relay.pem", dir / "relay.key"});
    // The CA has to be known before start(), because creating the client sets its connections
    // going. The certificate names localhost, so the URL must use that name instead of the default
    // numeric address.
    ASSERT_EQ(zrhttp_ssl__init((dir / "ca.pem").c_str(), nullptr), 0);
    start(relay.port(), "https://localhost");
    Reply r = call(relay.port(), "GET", "/t/hello");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "hello 127.0.0.1");
    // Stopped here and not in TearDown, because the client's TLS connections must be gone before
    // the TLS state is cleaned up.
    stop();
    zrhttp_ssl__cleanup();
}

TEST_F(RevHTTPTest, AReleaseClosesTheConnectionAndTheMonitorOpensANewOne) {
    qbtest::CloudDouble relay("relay.py", {"--path", kRelayPath});
    start(relay.port());
    ASSERT_TRUE(revEventually([&] { return statValue(stats(relay.port()), "waiting") == 1; }));
    call(relay.port(), "POST", "/__control/release");
    ASSERT_TRUE(
        revEventually([&] { return sum(&KTRevHTTPCLStats::Connection::noopConnects) == 1; }));
    // The monitor brings a connection back, and it serves.
    ASSERT_TRUE(revEventually([&] { return statValue(stats(relay.port()), "waiting") == 1; }));
    EXPECT_EQ(call(relay.port(), "GET", "/t/hello").body, "hello 127.0.0.1");
    EXPECT_GE(statValue(stats(relay.port()), "connections"), 3);
    // An orderly release counts as a no-op connect and not as an abort.
    EXPECT_EQ(sum(&KTRevHTTPCLStats::Connection::aborts), 0);
}

TEST_F(RevHTTPTest, InvalidRelayAnswersKillOnlyTheirConnection) {
    qbtest::CloudDouble relay("relay.py", {"--path", kRelayPath});
    // Eight bad answers: a wrong status, an empty answer, a body without an id, a release with a
    // body, three malformed ids and an unknown command. The raw string keeps the backslash escapes
    // as written, for the JSON parser to turn into line breaks.
    const char* answers = R"([
        {"status": 500, "body": "no"},
        {"status": 200},
        {"status": 200, "body": "GET /t/hello HTTP/1.1\r\n\r\n"},
        {"status": 200, "headers": {"X-XJREVHTTP-REQ": "r9", "X-XJREVHTTP": "release"},
         "body": "GET /t/hello HTTP/1.1\r\n\r\n"},
        {"status": 200, "headers": {"X-XJREVHTTP-REQ": "../x"}, "body": "GET /t/hello HTTP/1.1\r\n\r\n"},
        {"status": 200, "headers": {"X-XJREVHTTP-REQ": "r1 HTTP/1.1\r\nX: y"},
         "body": "GET /t/hello HTTP/1.1\r\n\r\n"},
        {"status": 200, "headers": {"X-XJREVHTTP-REQ": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
         "body": "GET /t/hello HTTP/1.1\r\n\r\n"},
        {"status": 200, "headers": {"X-XJREVHTTP": "stay"}}
    ])";
    call(relay.port(), "POST", "/__control/answers", answers);
    start(relay.port());
    ASSERT_TRUE(revEventually([&] { return sum(&KTRevHTTPCLStats::Connection::aborts) == 8; }))
        << sum(&KTRevHTTPCLStats::Connection::aborts);
    // Several of the bodies hold a well-formed GET for the handler. A count of 0 shows that they
    // were dropped and not run, and the next check that nothing was posted back for them.
    EXPECT_EQ(handler_->served.load(), 0);
    EXPECT_EQ(statValue(stats(relay.port()), "posts"), 0);
    EXPECT_EQ(call(relay.port(), "GET", "/t/hello").body, "hello 127.0.0.1");
}

// A request that finds no pool thread is answered 503 through the tunnel, and the connection
// goes on serving.
TEST_F(RevHTTPTest, ARequestWithoutAPoolThreadIsAnswered503) {
    qbtest::CloudDouble relay("relay.py", {"--path", kRelayPath});
    // The client is given the pool when it is created, so the swap has to come before start().
    // pool_ then holds the new pool, which is the one TearDown shuts down.
    zrtp__shutdown(pool_, 1);
    ASSERT_EQ(zrtp__new(&pool_, "RHT1", 1, 1), 0);
    start(relay.port());
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // A lambda without captures converts to a plain function pointer, so the future travels
    // through arg. It lives on the test's stack and must outlast the held item.
    auto hold = [](void* arg) {
        static_cast<std::shared_future<void>*>(arg)->wait();
        return 0;
    };
    ASSERT_EQ(zrtp__dowork(pool_, hold, &released), 0);
    Reply busy = call(relay.port(), "GET", "/t/hello");
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.rawLength, "55");
    EXPECT_EQ(handler_->served.load(), 0);
    release.set_value();
    // Once the held item is gone (the pool says when), requests are served again.
    Reply served;
    // The pool thread may take a moment to finish after set_value(), so a 503 is tolerated here.
    // Another status ends the wait, and the body check below then decides.
    ASSERT_TRUE(revEventually([&] {
        served = call(relay.port(), "GET", "/t/hello");
        return served.status != 503;
    }));
    EXPECT_EQ(served.body, "hello 127.0.0.1");
    EXPECT_EQ(statValue(stats(relay.port()), "bad_posts"), 0);
}

// The client's own page, served by the local server through the tunnel it describes.
TEST_F(RevHTTPTest, DiagnosticsPageShowsStatsAndTakesSettings) {
    qbtest::CloudDouble relay("relay.py", {"--path", kRelayPath});
    KTDiagSettings ds;
    // Has to equal the credentials in the Authorization header below, without the "Basic " prefix.
    ds.diagauth = "cmg6ZGlhZw==";
    ASSERT_EQ(KTDiag__bindHTTPServer(http_, "/wvdiag/", &ds, nullptr), 0);
    start(relay.port());
    const char* auth = "Basic cmg6ZGlhZw==";
    auto page = [&](const char* method, const std::string& query, const std::string& body = "") {
        return call(relay.port(), method, "/wvdiag/REVHTTPCL" + query, body, auth).body;
    };
    std::string menu = page("GET", "");
    EXPECT_NE(menu.find("<ul>"), std::string::npos) << menu;
    EXPECT_NE(menu.find("REVHTTPCL?action=stats\">Stats</a>"), std::string::npos);
    EXPECT_NE(menu.find("REVHTTPCL?action=settings\">Settings</a>"), std::string::npos);

    // This local string hides the stats() function for the rest of the test.
    std::string stats = page("GET", "?action=stats");
    for (const char* text : {"Connection Utilization Stats.:", "Latency Data:", "NOOP Connects",
                             "Reset All Stats", "?action=menu\">Back to Menu"})
        EXPECT_NE(stats.find(text), std::string::npos) << text;
    // A transfer is counted once its post to the relay is finished, after the answer arrived.
    EXPECT_TRUE(
        revEventually([&] { return sum(&KTRevHTTPCLStats::Connection::transfersTotal) >= 2; }));

    // The rows build on each other, since a refused value leaves the earlier one in place. Row 1
    // refuses "abc" and still shows 200, row 2 sets 50 but refuses "12x" as a whole, and row 3
    // refuses 0 and keeps 50.
    struct Case {
        std::string body;
        bool delayRefused, threshRefused;
        const char* delayShown;
        const char* threshShown;
    } cases[] = {
        {"mondelay=abc&idlethresh=0", true, false, "value=\"200\"", "value=\"0\""},
        {"mondelay=50&idlethresh=12x", false, true, "value=\"50\"", "value=\"0\""},
        {"mondelay=0&idlethresh=-1", true, true, "value=\"50\"", "value=\"0\""},
        {"mondelay=300&idlethresh=7", false, false, "value=\"300\"", "value=\"7\""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.body);
        std::string out = page("POST", "?action=settings", c.body);
        EXPECT_EQ(out.find("Failed to update \"Monitor Delay\"") != std::string::npos,
                  c.delayRefused);
        EXPECT_EQ(out.find("Failed to update \"Active-idle threshold\"") != std::string::npos,
                  c.threshRefused);
        EXPECT_NE(out.find(std::string("name=\"mondelay\" ") + c.delayShown), std::string::npos)
            << out;
        EXPECT_NE(out.find(std::string("name=\"idlethresh\" ") + c.threshShown), std::string::npos);
    }
    // Settings never change through a link.
    page("GET", "?action=settings&mondelay=999");
    EXPECT_EQ(page("GET", "?action=settings").find("value=\"999\""), std::string::npos);

    // Earlier exchanges are counted after their answers: let the count settle before the reset.
    int before = -1;
    ASSERT_TRUE(revEventually([&] {
        int now = sum(&KTRevHTTPCLStats::Connection::transfersTotal);
        bool settled = now == before;
        before = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return settled;
    }));
    page("POST", "?action=stats", "reset=true");
    // The reset ran while its own exchange was under way: at most that one counts.
    EXPECT_LE(sum(&KTRevHTTPCLStats::Connection::transfersTotal), 1);
    // The client is stopped while its page is still bound, and both steps come before TearDown
    // releases http_.
    stop();
    KTDiag__shutdown(http_);
}

TEST_F(RevHTTPTest, RelayURLsAreCheckedAtCreation) {
    // One slash and 175 letters make a path of 176 characters, which is still accepted. The second
    // row adds one more and must be refused.
    std::string path176 = "/" + std::string(175, 'p');
    struct Case {
        std::string url;
        int rc;
    } cases[] = {
        {"http://127.0.0.1:9" + path176, 0},
        {"http://127.0.0.1:9" + path176 + "q", ZR_EINVAL},
        {"ftp://127.0.0.1/relay", ZR_EINVAL},
        {"no url", ZR_EINVAL},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.url);
        IKTRevHTTPCL* cl = nullptr;
        EXPECT_EQ(KTRevHTTPCL__new(&cl, c.url.c_str(), loop_.em, pool_, http_), c.rc);
        if (cl) {
            EXPECT_EQ(cl->shutdown(), 0);
            cl->dnref();
        } else {
            EXPECT_EQ(c.rc, ZR_EINVAL);
        }
    }
}

// Needs no relay or client, since the classifier works on the passed values alone. A null command
// or id stands for a missing header. The rows also fix the order of the checks: a 404 is a bad
// status even with a release command.
TEST(RevHTTPAnswer, FormsOfTheRelaysAnswer) {
    struct Case {
        int status;
        const char* command;
        const char* reqId;
        int body;
        int verdict;
    } cases[] = {
        {200, "release", nullptr, 0, KTREVHTTPCL_ANSWER_RELEASE},
        {200, nullptr, "r1", 1, KTREVHTTPCL_ANSWER_REQUEST},
        {200, nullptr, "A-z_09", 1, KTREVHTTPCL_ANSWER_REQUEST},
        {404, "release", nullptr, 0, KTREVHTTPCL_ANSWER_BAD_STATUS},
        {200, nullptr, nullptr, 0, KTREVHTTPCL_ANSWER_EMPTY},
        {200, nullptr, "r1", 0, KTREVHTTPCL_ANSWER_EMPTY},
        {200, nullptr, nullptr, 1, KTREVHTTPCL_ANSWER_NO_REQID},
        {200, nullptr, "", 1, KTREVHTTPCL_ANSWER_NO_REQID},
        {200, nullptr, "a/b", 1, KTREVHTTPCL_ANSWER_NO_REQID},
        {200, nullptr, "a b", 1, KTREVHTTPCL_ANSWER_NO_REQID},
        {200, "release", "r1", 1, KTREVHTTPCL_ANSWER_RELEASE_BODY},
        {200, "Release", nullptr, 0, KTREVHTTPCL_ANSWER_BAD_COMMAND},
    };
    for (auto& c : cases) {
        char id[KTREVHTTPCL_MAX_REQID + 1] = "";
        EXPECT_EQ(KTRevHTTPCL__classifyAnswer(c.status, c.command, c.reqId, c.body, id), c.verdict)
            << c.status << " " << (c.reqId ? c.reqId : "(none)");
        if (c.verdict == KTREVHTTPCL_ANSWER_REQUEST) {
            EXPECT_STREQ(id, c.reqId);
        }
    }
    // Checks the length limit from both sides: 32 characters pass and 33 are refused. The id
    // buffer is null here, so the verdict must not depend on it.
    std::string id32(32, 'x'), id33(33, 'x');
    EXPECT_EQ(KTRevHTTPCL__classifyAnswer(200, nullptr, id32.c_str(), 1, nullptr),
              KTREVHTTPCL_ANSWER_REQUEST);
    EXPECT_EQ(KTRevHTTPCL__classifyAnswer(200, nullptr, id33.c_str(), 1, nullptr),
              KTREVHTTPCL_ANSWER_NO_REQID);
}

}  // namespace
