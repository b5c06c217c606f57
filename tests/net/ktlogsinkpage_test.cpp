/*
 * Drives the logging page through HTTP requests to a local server, then checks the returned page
 * as well as the state of the log sink behind it. The fixture opens the sink on a file in a
 * temporary directory, binds the diagnostic pages under /wvdiag/ with a credential, and then
 * registers the logging page. The get and post helpers send that credential with their requests.
 * The log level and the sink belong to the whole process, so teardown puts the level back and
 * closes the sink.
 */
#include "net/ktlogsinkpage.h"

#include <gtest/gtest.h>

#include <string>

#include "net/ktdiag.h"
#include "runtime/ktlogsink.h"
#include "runtime/zrlog.h"
#include "tests/net/http_exchange.h"
#include "tests/support/testutil.h"

namespace {

using nettest::httpExchange;
using nettest::HttpReply;

const std::string kLogAuth = "Authorization: Basic bG9nOnBhZ2U=";

class LoggingPage : public ::testing::Test {
  protected:
    void SetUp() override {
        // The angle brackets here and in the first init argument end up in the page, which lets
        // ShowsTheSettingsEscaped check the escaping.
        logPath_ = tmp_ / "qb<b>.log";
        ASSERT_EQ(ktlogsink__init("qbtest<i>", logPath_.c_str(), "up", KTLOGSINK_MEMORY), 0);
        oldLevel_ = zrlog__getLevel();
        KTDiagSettings s;
        // Must equal the part of kLogAuth after "Basic ", or the helper requests stop matching.
        s.diagauth = "bG9nOnBhZ2U=";
        ASSERT_EQ(KTDiag__bindHTTPServer(server_.http, "/wvdiag/", &s, nullptr), 0);
        ASSERT_EQ(KTLogSink__register(), 0);
    }
    void TearDown() override {
        KTDiag__shutdown(server_.http);
        zrlog__setLevel(oldLevel_);
        ktlogsink__close();
    }
    HttpReply get(const std::string& page) {
        return httpExchange(server_.port, "GET", "/wvdiag/" + page, {kLogAuth});
    }
    HttpReply post(const std::string& page, const std::string& body) {
        return httpExchange(server_.port, "POST", "/wvdiag/" + page,
                            {kLogAuth, "Content-Type: application/x-www-form-urlencoded"}, body);
    }
    // Cuts the text between the first selected marker and the next '<'. Returns an empty string
    // when no option is marked.
    std::string selectedLabel() {
        std::string body = get("Logging").body;
        size_t at = body.find("selected=\"selected\">");
        if (at == std::string::npos) return "";
        at += strlen("selected=\"selected\">");
        return body.substr(at, body.find('<', at) - at);
    }

    qbtest::TempDir tmp_{"ktlogsinkpage"};
    std::string logPath_;
    int oldLevel_ = 0;
    nettest::Server server_{nullptr, "/"};
};

TEST_F(LoggingPage, ShowsTheSettingsEscaped) {
    HttpReply r = get("Logging");
    ASSERT_EQ(r.status, 200);
    for (const char* expected :
         {"Logging Configuration", "Log Verbosity", "Log To Stdout/Stderr", "qb&lt;b&gt;.log",
          "qbtest&lt;i&gt;", "Memory log size", "value=\"65536\"", " upload", "Commit Changes",
          "action=\"/wvdiag/Logging\"", "method=\"post\""})
        EXPECT_NE(r.body.find(expected), std::string::npos) << expected;
    // The escaped name being present does not rule out a raw copy elsewhere in the page, so its
    // absence is checked too.
    EXPECT_EQ(r.body.find("qb<b>"), std::string::npos);

    struct Case {
        int level;
        const char* label;
    } cases[] = {{1, "Error"}, {3, "Warning"}, {12, "Info"}, {25, "Verbose 5"}, {40, "Debug 5"}};
    for (const auto& c : cases) {
        zrlog__setLevel(c.level);
        EXPECT_EQ(selectedLabel(), c.label) << c.level;
    }
}

TEST_F(LoggingPage, ChangesArePostedOnly) {
    zrlog__setLevel(8);
    // Settings in the query of a GET must change nothing, so the level stays at 8.
    HttpReply r = get("Logging?v=16&s=o");
    EXPECT_EQ(r.status, 405);
    EXPECT_TRUE(r.hasHeader("Allow: POST"));
    EXPECT_EQ(zrlog__getLevel(), 8);
    EXPECT_EQ(get("Logging/clearAllocs").status, 405);
    // The credential is right here, but the foreign Origin header alone must get the post refused.
    r = httpExchange(server_.port, "POST", "/wvdiag/Logging",
                     {kLogAuth, "Origin: http://evil.example"}, "v=16");
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(zrlog__getLevel(), 8);

    r = post("Logging", "v=16&s=o");
    EXPECT_EQ(r.status, 302);
    EXPECT_TRUE(r.hasHeader("Location: /wvdiag/Logging\r\n"));
    EXPECT_EQ(zrlog__getLevel(), 16);
    ktlogsink_settings_s s;
    ASSERT_EQ(ktlogsink__getSettings(&s), 0);
    EXPECT_EQ(s.console, KTLOGSINK_STDOUT);
    EXPECT_FALSE(s.fileOpen);  // f absent: file logging off

    // The reverse of the post above: s=n turns the console off and f=on opens the file again.
    EXPECT_EQ(post("Logging", "v=0&s=n&f=on&c=1").status, 302);
    EXPECT_EQ(zrlog__getLevel(), 16);  // 0 leaves the level alone
    ASSERT_EQ(ktlogsink__getSettings(&s), 0);
    EXPECT_EQ(s.console, 0);
    EXPECT_TRUE(s.fileOpen);
    EXPECT_TRUE(s.compress);
    EXPECT_EQ(post("Logging/clearAllocs", "").status, 200);
}

TEST_F(LoggingPage, DownloadsTheFileAndTheMemoryRing) {
    zrlog__print("LOGTEST", 1, "a line to find");
    HttpReply file = get("Logging/download");
    EXPECT_EQ(file.status, 200);
    EXPECT_TRUE(file.hasHeader("Content-Disposition: attachment; filename=\"xj.log\""));
    EXPECT_NE(file.body.find("a line to find"), std::string::npos);
    // The lower-case page name must reach the same page as "Logging".
    HttpReply ring = get("logging/memdl");
    EXPECT_TRUE(ring.hasHeader("Content-Type: text/plain; charset=\"UTF-8\""));
    EXPECT_NE(ring.body.find("a line to find"), std::string::npos);
}

}  // namespace
