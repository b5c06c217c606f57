/*
 * Each request here goes over a loopback socket to a diagnostics site bound at /wvdiag/, and the
 * status, headers and HTML that come back are checked. The fixture binds the site before each test
 * and shuts it down after, and pages can be registered only between those two steps. TestPage
 * supplies such pages from one shared action table, and a global counter tells whether an action
 * really ran. The last test works without the fixture, to see the calls refused when no site
 * exists.
 */
#include "net/ktdiag.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "runtime/zrsocket.h"
#include "tests/net/http_exchange.h"
#include "tests/support/logcapture.h"
#include "tests/support/otheruser.h"

namespace {

using nettest::httpExchange;

// Adjacent literals are joined at compile time, so the macro has to be a string literal.
const std::string kAuth = "Authorization: Basic " KTDIAG_DIAGAUTH_DEFAULT;

// Atomic because the count may be raised on a server thread while the test thread reads it. It is
// shared by the whole process, so a test that uses it resets it first.
std::atomic<int> g_actions{0};

// Echoes the query argument x into a table cell, which lets a test send markup in and look for it
// in the page. Without a query envelope the cell reads "none". The null pointer ends the list of
// column names.
int renderBody(const KTDiagAction_s*, IKTDiagWebUI*, KTDiagWebData_s* data, IKTRPCEnvelope* q) {
    data->diag->beginTable(data, "Name", "Value", nullptr);
    data->diag->rowLabel(data, "Query x");
    data->diag->rowValue(data, q ? q->getArgument("x") : "none", 1);
    return data->diag->endTable(data);
}
int countAction(const KTDiagAction_s*, IKTDiagWebUI*, KTDiagWebData_s*, IKTRPCEnvelope*) {
    ++g_actions;
    return 0;
}
// The all-null row ends the table. "show" has a title with markup in it and no action; "bump" has
// an action and no title.
const KTDiagAction_s kTable[] = {
    {"show", "Shown <State>", renderBody, nullptr},
    {"bump", nullptr, renderBody, countAction},
    {nullptr, nullptr, nullptr, nullptr},
};

// A provider with a given (possibly hostile) name whose page is an action page.
class TestPage : public KTObjImpl<IKTDiagWebUI> {
  public:
    explicit TestPage(std::string name) : name_(std::move(name)) {}
    // Both known ids get the same pointer. The cast matters because the caller receives it as a
    // void* and will treat it as the interface, not as a TestPage.
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ || iid == KTTYPE_IID_IKTDIAGWEBUI)
            return KTObj__answer(static_cast<IKTDiagWebUI*>(this), out);
        return ZR_ENOENT;
    }
    // The pointer stays valid as long as the page lives, since name_ is not changed after
    // construction.
    const char* getName() override { return name_.c_str(); }
    int render(KTDiagWebData_s* data) override {
        return KTDiag__renderActionPage(kTable, data, this);
    }

  private:
    std::string name_;
};

class DiagSite : public ::testing::Test {
  protected:
    // Default settings leave the built-in credential in force, which is the one kAuth carries.
    void SetUp() override {
        KTDiagSettings s;
        ASSERT_EQ(KTDiag__bindHTTPServer(server_.http, "/wvdiag/", &s, nullptr), 0);
    }
    // gtest runs this before the members are destroyed, so the site is shut down while server_
    // still exists.
    void TearDown() override { EXPECT_EQ(KTDiag__shutdown(server_.http), 0); }
    // Sends the built-in credential unless the caller passes its own headers; an empty list sends
    // none.
    nettest::HttpReply get(const std::string& path, std::vector<std::string> headers = {kAuth}) {
        return httpExchange(server_.port, "GET", path, headers);
    }
    // The caller keeps the returned reference, as unregistering needs the same object.
    KTRef<TestPage> add(const std::string& name) {
        KTRef<TestPage> page(new TestPage(name));
        EXPECT_EQ(KTDiag__registerWebUI(page.get()), 0);
        return page;
    }
    nettest::Server server_{nullptr, "/"};
};

TEST_F(DiagSite, PagesNeedTheCredentialButTheLogoDoesNot) {
    auto logo = get("/wvdiag/logo.jpg", {});
    EXPECT_EQ(logo.status, 200);
    EXPECT_TRUE(logo.hasHeader("Content-Type: image/jpeg"));
    // A JPEG file begins with the bytes ff d8.
    EXPECT_EQ(logo.body.substr(0, 2), "\xff\xd8");

    // The scheme name is matched in any case, the credential exactly and over its whole length:
    // one extra letter at the end is refused.
    struct Case {
        std::vector<std::string> headers;
        int status;
    } cases[] = {
        {{}, 401},
        {{"Authorization: Basic wrong"}, 401},
        {{"Authorization: Basic " KTDIAG_DIAGAUTH_DEFAULT "x"}, 401},
        {{"Authorization: Basic Qk7xLw2mNp9rTs4"}, 401},
        {{"Authorization: Digest " KTDIAG_DIAGAUTH_DEFAULT}, 401},
        {{"Authorization: Basic qk7xlw2mnp9rts4v"}, 401},  // the credential is case-sensitive
        {{kAuth}, 200},
        {{"Authorization: bAsIc " KTDIAG_DIAGAUTH_DEFAULT}, 200},
    };
    for (const auto& c : cases) {
        auto r = get("/wvdiag/", c.headers);
        EXPECT_EQ(r.status, c.status) << (c.headers.empty() ? "none" : c.headers[0]);
        if (c.status == 401) {
            EXPECT_TRUE(r.hasHeader("WWW-Authenticate: Basic realm=\"Tessmar\""));
            // A refusal must not give away any of the page, not even its title.
            EXPECT_EQ(r.body.find("Tessmar Diagnostics"), std::string::npos);
        } else {
            EXPECT_NE(r.body.find("Build Details"), std::string::npos);
        }
    }
}

// The main page's counters: each row holds the runtime's own count, which moves with what it
// counts.
TEST_F(DiagSite, MainPageCountersFollowTheRuntime) {
    // Fetches the page anew on each call, finds the label as the whole text of a cell, then the
    // next "#ffffff" and the end of that tag, and reads the digits there. From ">Num DNS
    // Queries<", a later "#ffffff" and ">12<" it returns 12. A label or cell that is not found
    // gives -1, which cannot be mistaken for a count.
    auto counter = [&](const std::string& label) -> long long {
        auto r = get("/wvdiag/");
        size_t at = r.body.find(">" + label + "<");
        if (at == std::string::npos) return -1;
        size_t cell = r.body.find("#ffffff", at);
        size_t open = cell == std::string::npos ? cell : r.body.find('>', cell);
        if (open == std::string::npos) return -1;
        return std::atoll(r.body.c_str() + open + 1);
    };
    for (const char* label : {"Num Mutex Lock Calls", "Num Mutex Lock Waits", "Num DNS Queries",
                              "Total Allocs", "Max Allocated Bytes"})
        EXPECT_GE(counter(label), 0) << label;
    auto page = get("/wvdiag/");
    EXPECT_NE(page.body.find("Num Mutex Lock Latent Waits"), std::string::npos);
    EXPECT_NE(page.body.find("Num Mutex Lock Latent Holds"), std::string::npos);

    long long queries = counter("Num DNS Queries");
    zrsockaddr_s address;
    int length = ZRSOCKADDR_LEN;
    zrsocket_strtoaddr("localhost:80", &address, &length);  // looked up, found or not
    // The length is passed by pointer and may have been changed by the call before, so it is set
    // again.
    length = ZRSOCKADDR_LEN;
    zrsocket_strtoaddr("127.0.0.1:80", &address, &length);  // no lookup for a dotted quad
    // The exact step of one holds only if fetching the page causes no lookup of its own.
    EXPECT_EQ(counter("Num DNS Queries"), queries + 1);
    EXPECT_GT(counter("Num Mutex Lock Calls"), counter("Num Mutex Lock Waits"));
}

TEST_F(DiagSite, TheCredentialComesFromTheSettingAndEmptySwitchesItOff) {
    KTDiagSettings s;
    s.diagauth = "T3RoZXI6c2VjcmV0";
    s.svcid = "svc-1";
    s.serialNumber = "<b>SN</b>";
    KTDiag__configure(nullptr, &s, nullptr);
    // The new settings apply to the running site without binding again, so the built-in credential
    // stops working at once.
    EXPECT_EQ(get("/wvdiag/").status, 401);
    auto r = get("/wvdiag/", {"Authorization: Basic T3RoZXI6c2VjcmV0"});
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("Unit Specific Properties"), std::string::npos);
    // The serial number was set with markup in it and must appear as text.
    EXPECT_NE(r.body.find("&lt;b&gt;SN&lt;/b&gt;"), std::string::npos);
    EXPECT_EQ(r.body.find("SKU ID"), std::string::npos);

    KTDiag__configure(nullptr, nullptr, "");
    EXPECT_EQ(get("/wvdiag/", {}).status, 200);
}

// The built-in credential is known to everyone: with it, only local callers (our own user on
// loopback) and the trusted subnet get the site; another local user is a remote caller.
TEST_F(DiagSite, TheBuiltInCredentialServesOnlyLocalAndTrustedCallers) {
    {
        qbtest::LogCapture log(ZRLOG_WARNING);
        // SetUp's binding happened before the log capture existed, so the site is bound again to
        // make the warning appear inside it.
        ASSERT_EQ(KTDiag__unbindHTTPServer(server_.http), 0);
        KTDiagSettings s;
        ASSERT_EQ(KTDiag__bindHTTPServer(server_.http, "/wvdiag/", &s, nullptr), 0);
        EXPECT_TRUE(log.saw("only local and trusted-subnet callers are answered")) << log.text();
    }
    EXPECT_EQ(get("/wvdiag/").status, 200);
    // The checks above need no privilege and still run when the rest is skipped.
    if (!qbtest::canActAsOtherUser()) GTEST_SKIP() << "needs root to connect as another user";
    // Sends the request text directly, because the shared exchange helper connects as our own
    // user. The status starts at offset 9, after "HTTP/1.1 "; an answer too short to hold one
    // gives 0.
    auto fromOtherUser = [&](const std::string& path, const std::string& credential) {
        qbtest::OtherUserConnection other(
            server_.port, "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
                              "Authorization: Basic " + credential + "\r\n\r\n");
        const std::string answer = other.answer();
        return answer.size() > 12 ? atoi(answer.c_str() + 9) : 0;
    };
    struct Case {
        const char* credential;  // the site's
        const char* subnet;
        int status;
    } cases[] = {
        {KTDIAG_DIAGAUTH_DEFAULT, "", 403},
        {KTDIAG_DIAGAUTH_DEFAULT, "10.0.0.0/8", 403},
        {KTDIAG_DIAGAUTH_DEFAULT, "127.0.0.0/8", 200},
        {"T3RoZXI6c2VjcmV0", "", 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.credential) + " " + c.subnet);
        KTDiagSettings s;
        s.diagauth = c.credential;
        ASSERT_EQ(KTRPCSubnet__parse(c.subnet, &s.trustedSubnet), 0);
        KTDiag__configure(nullptr, &s, nullptr);
        qbtest::LogCapture log(ZRLOG_ACCESS, qbtest::LogCapture::kAllThreads);
        EXPECT_EQ(fromOtherUser("/wvdiag/", c.credential), c.status);
        // The logo needs no credential, yet it is subject to the same caller check.
        EXPECT_EQ(fromOtherUser("/wvdiag/logo.jpg", c.credential), c.status);
        // The log line must appear exactly when the caller was refused, and be absent otherwise.
        EXPECT_EQ(log.saw("the built-in credential serves only local callers"), c.status == 403)
            << log.text();
    }
}

TEST_F(DiagSite, HostileNamesAndValuesReachThePageEscaped) {
    auto page = add("<script>alert(1)</script>\"'&");
    auto r = get("/wvdiag/");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body.find("<script>"), std::string::npos);
    EXPECT_NE(r.body.find("&lt;script&gt;alert(1)&lt;/script&gt;&quot;&#x27;&amp;"),
              std::string::npos);

    // A relayed base and a query value are attacker text too.
    auto p = add("Plain");
    // The query decodes to an img tag, so the escaping has to come after the percent-decoding. The
    // header value tries to close an attribute and open a script.
    r = get("/wvdiag/Plain?x=%3Cimg%20src%3Dx%20onerror%3Dalert(1)%3E",
            {kAuth, "X-WVDiagURLBase: \"><script>x</script>"});
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body.find("<img src=x"), std::string::npos);
    EXPECT_EQ(r.body.find("<script>"), std::string::npos);
    EXPECT_NE(r.body.find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
    EXPECT_NE(r.body.find("Shown &lt;State&gt;"), std::string::npos);
    EXPECT_EQ(KTDiag__unregisterWebUI(page.get()), 0);
    EXPECT_EQ(KTDiag__unregisterWebUI(p.get()), 0);
}

TEST_F(DiagSite, ProviderLookupPrefersTheExactNameAndIgnoresCase) {
    auto shortPage = add("Pool");
    auto longPage = add("PoolMain");
    // Not made through add(), which expects success: the name differs from "Pool" only in case and
    // is taken.
    KTRef<TestPage> twin(new TestPage("POOL"));
    EXPECT_EQ(KTDiag__registerWebUI(twin.get()), ZR_EBUSY);
    // The refused page was not kept, and asking to remove it does not remove the registered
    // "Pool".
    EXPECT_EQ(KTDiag__unregisterWebUI(twin.get()), ZR_ENOENT);

    // The "<" after each title keeps "PoolMain" from passing as "Pool". A name that no page has
    // gets the main page, not a 404.
    struct Case {
        const char* path;
        const char* title;
    } cases[] = {
        {"/wvdiag/Pool", "Tessmar Diagnostics : Pool<"},
        {"/wvdiag/poolmain", "Tessmar Diagnostics : PoolMain<"},
        {"/wvdiag/Pool?action=show", "Tessmar Diagnostics : Pool<"},
        {"/wvdiag/PoolMain?action=show", "Tessmar Diagnostics : PoolMain<"},
        {"/wvdiag/Nothing", "Build Details"},
    };
    for (const auto& c : cases) {
        auto r = get(c.path);
        EXPECT_EQ(r.status, 200) << c.path;
        EXPECT_NE(r.body.find(c.title), std::string::npos) << c.path;
    }
    // An unknown action draws the frame with an empty content cell.
    auto r = get("/wvdiag/Pool?action=nope");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.find("diag_subsecthead\">"), std::string::npos);
    KTDiag__unregisterWebUI(shortPage.get());
    KTDiag__unregisterWebUI(longPage.get());
}

TEST_F(DiagSite, ActionsRunOnlyForPostsFromThisOrigin) {
    auto page = add("Acts");
    g_actions = 0;
    // A GET still draws the page with 200 but leaves the action alone, so the counter is what
    // tells the cases apart.
    EXPECT_EQ(get("/wvdiag/Acts?action=bump").status, 200);
    EXPECT_EQ(g_actions, 0);
    auto posted = [&](std::vector<std::string> headers) {
        headers.push_back(kAuth);
        return httpExchange(server_.port, "POST", "/wvdiag/Acts?action=bump", headers);
    };
    EXPECT_EQ(posted({"Origin: http://evil.example"}).status, 200);
    EXPECT_EQ(g_actions, 0);
    EXPECT_EQ(posted({}).status, 200);
    EXPECT_EQ(g_actions, 1);
    EXPECT_EQ(posted({"Origin: http://127.0.0.1:" + std::to_string(server_.port)}).status, 200);
    EXPECT_EQ(g_actions, 2);
    KTDiag__unregisterWebUI(page.get());
}

TEST_F(DiagSite, HeadAnswersThePageHeadersOnly) {
    auto r = httpExchange(server_.port, "HEAD", "/wvdiag/", {kAuth});
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.hasHeader("Content-Type: text/html; charset=\"utf8\""));
    EXPECT_TRUE(r.hasHeader("Cache-Control: no-cache"));
    // The helper reads until the connection closes, so stray body bytes would show up here.
    EXPECT_EQ(r.body, "");
}

TEST(DiagSiteSlot, CallsWithoutAnInstanceAnswerBadState) {
    EXPECT_EQ(KTDiag__shutdown(nullptr), ZR_EBADSTATE);
    KTRef<TestPage> p(new TestPage("x"));
    EXPECT_EQ(KTDiag__unregisterWebUI(p.get()), ZR_EBADSTATE);
    EXPECT_EQ(KTDiag__bindHTTPServer(nullptr, "/wvdiag/", nullptr, nullptr), ZR_EBADSTATE);
    // The failed bind above must not leave a half-made site behind.
    EXPECT_EQ(KTDiag__shutdown(nullptr), ZR_EBADSTATE);
}

}  // namespace
