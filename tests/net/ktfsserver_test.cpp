/*
 * A temporary web folder is filled with pages, compressed siblings, links and a FIFO, and a file
 * server over it is installed as the HTTP server's default handler. The tests then ask for paths
 * over a socket and compare status, headers and body with what the folder holds. File contents are
 * short distinct words, so a body shows which file was sent. The last test does the same with a
 * handler that needs no folder.
 */
#include "net/ktfsserver.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/net/http_exchange.h"
#include "tests/support/testutil.h"

namespace {

using nettest::httpExchange;
using nettest::HttpReply;

class WebFolder : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = tmp_ / "web";
        mkdir(root_.c_str(), 0755);
        // Lies beside the web root, so it can be reached only by leaving the root.
        qbtest::writeFile(tmp_ / "secret.txt", "SECRET");
        qbtest::writeFile(root_ + "/index.html", "INDEX");
        qbtest::writeFile(root_ + "/page.html", "PAGE");
        qbtest::writeFile(root_ + "/404.html", "NOT HERE");
        qbtest::writeFile(root_ + "/a.js", "plain script");
        // Not real gzip data: the readable text shows that the sibling was chosen.
        qbtest::writeFile(root_ + "/a.js.gz", "gzipped script");
        qbtest::writeFile(root_ + "/img.png", "png");
        qbtest::writeFile(root_ + "/img.png.gz", "never");
        mkdir((root_ + "/dir").c_str(), 0755);
        mkdir((root_ + "/sub").c_str(), 0755);
        qbtest::writeFile(root_ + "/sub/index.html", "SUB");
        // Three links lead out of the root, by a relative file, a relative folder and an absolute
        // path; "inlink" stays inside and must keep working.
        symlink("../secret.txt", (root_ + "/out").c_str());
        symlink("..", (root_ + "/outdir").c_str());
        symlink("/", (root_ + "/abs").c_str());
        symlink("a.js", (root_ + "/inlink").c_str());
        mkfifo((root_ + "/fifo").c_str(), 0644);
        IKTHTTPServerHandler* fs = nullptr;
        KTFSServer__new(&fs, "/", root_.c_str());
        server_.http->setDefaultHandler(fs);
        // The server holds its own reference to the handler by now, so the test gives up the one
        // it got from creation.
        fs->dnref();
    }
    void TearDown() override { server_.http->setDefaultHandler(nullptr); }
    HttpReply get(const std::string& path, std::vector<std::string> headers = {}) {
        return httpExchange(server_.port, "GET", path, headers);
    }

    // Members are destroyed in reverse order, so the server goes before the folder it reads from.
    qbtest::TempDir tmp_{"ktfsserver"};
    std::string root_;
    nettest::Server server_{nullptr, "/"};
};

TEST_F(WebFolder, NothingOutsideTheRootIsEverServed) {
    // A path that climbs, hides a slash in an escape, or holds a backslash, a NUL or a broken
    // escape gets 400. A well-formed path that is missing under the root, or leaves it through a
    // link, gets 404.
    struct Case {
        const char* path;
        int status;
    } cases[] = {
        {"/../secret.txt", 400},
        {"/%2e%2e/secret.txt", 400},
        {"/%2E%2E/secret.txt", 400},
        {"/.%2e/secret.txt", 400},
        {"/sub/../../secret.txt", 400},
        {"/..%2fsecret.txt", 400},
        {"/%2fetc%2fpasswd", 400},
        {"/%2Fetc%2Fpasswd", 400},
        {"/sub%5c..%5c..%5csecret.txt", 400},
        {"/..\\secret.txt", 400},
        {"/a.js%00.html", 400},
        {"/%zz", 400},
        {"//etc/passwd", 404},
        {"/etc/passwd", 404},
        {"/out", 404},
        {"/outdir/secret.txt", 404},
        {"/abs/etc/passwd", 404},
        {"/fifo", 404},  // never opened: it would wait for a writer
        {"/inlink", 200},
    };
    for (const auto& c : cases) {
        HttpReply r = get(c.path);
        EXPECT_EQ(r.status, c.status) << c.path;
        // The two words are the content of the outside file and the usual start of the password
        // file, so a leak is seen whatever the status says.
        EXPECT_EQ(r.body.find("SECRET"), std::string::npos) << c.path;
        EXPECT_EQ(r.body.find("root:"), std::string::npos) << c.path;
    }
}

TEST_F(WebFolder, FoldersIndexesHtmlSiblingsAndTheNotFoundPage) {
    struct Case {
        const char* path;
        int status;
        const char* body;
        // Searched for as a plain substring of the header block. The line end in the Location rows
        // pins the whole value, so a redirect that added or lost the query would fail.
        const char* header;
    } cases[] = {
        {"/", 200, "INDEX", "Content-Type: text/html; charset=\"utf-8\""},
        {"/sub", 302, "", "Location: /sub/\r\n"},
        {"/sub?x=1", 302, "", "Location: /sub/?x=1\r\n"},
        {"/sub/", 200, "SUB", "Cache-Control: max-age=86400"},
        {"/dir/", 200, "", "Content-Length: 0"},
        {"/page", 200, "PAGE", "Etag: "},
        {"/page.html?v=2", 200, "PAGE", "Expires: "},
        {"/img.png", 200, "png", "Cache-Control: max-age=604800"},
        {"/missing", 404, "NOT HERE", "Content-Length: 8"},
    };
    for (const auto& c : cases) {
        HttpReply r = get(c.path);
        EXPECT_EQ(r.status, c.status) << c.path;
        EXPECT_EQ(r.body, c.body) << c.path;
        EXPECT_TRUE(r.hasHeader(c.header)) << c.path << "\n" << r.head;
    }
    // The page was served a moment ago, so this shows that it is looked up for each request.
    // Without it the 404 has an empty body.
    unlink((root_ + "/404.html").c_str());
    HttpReply r = get("/missing");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "");
}

TEST_F(WebFolder, ConditionalRequestsAndPrecompressedSiblings) {
    HttpReply first = get("/a.js");
    ASSERT_EQ(first.status, 200);
    size_t at = first.head.find("Etag: ");
    ASSERT_NE(at, std::string::npos);
    // Skips the six characters of "Etag: " and stops at the line end. The value is put in quotes
    // when it is sent back.
    std::string etag = first.head.substr(at + 6, first.head.find("\r\n", at) - at - 6);
    EXPECT_EQ(get("/a.js", {"If-None-Match: \"" + etag + "\""}).status, 304);
    EXPECT_EQ(get("/a.js", {"If-None-Match: \"other\""}).status, 200);
    // The dates lie far on either side of the file's own time, so the results do not depend on
    // when the test runs.
    EXPECT_EQ(get("/a.js", {"If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT"}).status, 304);
    EXPECT_EQ(get("/a.js", {"If-Modified-Since: Thu, 01 Jan 1970 00:00:00 GMT"}).status, 200);
    EXPECT_EQ(get("/a.js", {"If-Unmodified-Since: Fri, 01 Jan 2100 00:00:00 GMT"}).status, 200);

    HttpReply gz = get("/a.js", {"Accept-Encoding: deflate, gzip"});
    EXPECT_EQ(gz.body, "gzipped script");
    EXPECT_TRUE(gz.hasHeader("Content-Encoding: gzip"));
    // A range is of the bytes that go out; a stand-in page goes out whole.
    HttpReply part = get("/a.js", {"Accept-Encoding: gzip", "Range: bytes=0-6"});
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.body, "gzipped");
    EXPECT_TRUE(part.hasHeader("Content-Range: bytes 0-6/14")) << part.head;
    // The not-found page ignores both the range and the condition, which might otherwise give 206
    // or 304.
    HttpReply missing = get("/missing", {"Range: bytes=0-1", "If-None-Match: *"});
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "NOT HERE");
    // A compressed sibling exists for the image too, but it is not used.
    HttpReply img = get("/img.png", {"Accept-Encoding: gzip"});
    EXPECT_EQ(img.body, "png");
    EXPECT_FALSE(img.hasHeader("Content-Encoding"));

    HttpReply head = httpExchange(server_.port, "HEAD", "/a.js");
    EXPECT_EQ(head.status, 200);
    // The length is that of the plain file, 12 bytes, although no body follows.
    EXPECT_TRUE(head.hasHeader("Content-Length: 12"));
    EXPECT_EQ(head.body, "");
    HttpReply post = httpExchange(server_.port, "POST", "/a.js");
    EXPECT_EQ(post.status, 405);
    EXPECT_TRUE(post.hasHeader("Allow: GET, HEAD"));
}

TEST_F(WebFolder, CredentialAndHostTable) {
    // The table keeps only a pointer into this string, so it has to outlive the table's use.
    std::string sub = root_ + "/sub";
    const KTFSServerHost_s table[] = {
        {"site.example", "/", sub.c_str(), "c2l0ZTpwdw==", "<x>\""},
    };
    IKTHTTPServerHandler* fs = nullptr;
    ASSERT_EQ(KTFSServer__newWithTable(&fs, "/", root_.c_str(), table, 1), 0);
    server_.http->setDefaultHandler(fs);
    fs->dnref();
    EXPECT_EQ(get("/page").body, "PAGE");  // another host: the server's own root, no credential
    // The exchange helper leaves out its own Host line when one is given, so the table row is
    // matched.
    HttpReply r = get("/", {"Host: site.example"});
    EXPECT_EQ(r.status, 401);
    EXPECT_TRUE(r.hasHeader("WWW-Authenticate: Basic realm=\"Tessmar\""));
    // The row's last text goes into an attribute of the 401 page, and its markup must arrive
    // escaped.
    EXPECT_NE(r.body.find("content=\"&lt;x&gt;&quot;\""), std::string::npos) << r.body;
    r = get("/", {"Host: site.example", "Authorization: Basic c2l0ZTpwdw=="});
    EXPECT_EQ(r.status, 200);
    // The host has its own root, so "/" gives the index of the sub folder.
    EXPECT_EQ(r.body, "SUB");

    ASSERT_EQ(KTFSServer__newWithAuth(&fs, "/", root_.c_str(), "c2l0ZTpwdw=="), 0);
    server_.http->setDefaultHandler(fs);
    fs->dnref();
    EXPECT_EQ(get("/page").status, 401);
    EXPECT_EQ(get("/page", {"Authorization: BASIC c2l0ZTpwdw=="}).body, "PAGE");

    // A null root is accepted at creation, and the page that was served before is then not found.
    ASSERT_EQ(KTFSServer__new(&fs, "/", nullptr), 0);
    server_.http->setDefaultHandler(fs);
    fs->dnref();
    EXPECT_EQ(get("/page").status, 404);
}

TEST(PseudoFileServer, ServesOnlyTheCrossDomainPolicy) {
    nettest::Server server(nullptr, "/");
    IKTHTTPServerHandler* pseudo = nullptr;
    ASSERT_EQ(KTPseudoFileServer__new(&pseudo), 0);
    server.http->setDefaultHandler(pseudo);
    pseudo->dnref();
    HttpReply r = httpExchange(server.port, "GET", "/crossdomain.xml");
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.hasHeader("Content-Type: application/xml"));
    // Searching backwards from position 0 can match only at the start, so this is a prefix check.
    EXPECT_EQ(r.body.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?><cross-domain-policy>", 0),
              0u);
    EXPECT_NE(r.body.find("permitted-cross-domain-policies=\"master-only\""), std::string::npos);
    EXPECT_EQ(r.body.find('\n'), std::string::npos);
    HttpReply head = httpExchange(server.port, "HEAD", "/crossdomain.xml");
    EXPECT_EQ(head.status, 200);
    // HEAD must announce the same length as the body that GET sent.
    EXPECT_TRUE(head.hasHeader("Content-Length: " + std::to_string(r.body.size())));
    EXPECT_EQ(head.body, "");
    HttpReply post = httpExchange(server.port, "POST", "/crossdomain.xml");
    EXPECT_EQ(post.status, 405);
    EXPECT_TRUE(post.hasHeader("Allow: GET, HEAD"));
    // The query counts as part of the name here, so even the right path with one is not found.
    EXPECT_EQ(httpExchange(server.port, "GET", "/crossdomain.xml?x=1").status, 404);
    EXPECT_EQ(httpExchange(server.port, "GET", "/other").status, 404);
    // There is no fixture to do this, so the handler is removed before the server is destroyed.
    server.http->setDefaultHandler(nullptr);
}

}  // namespace
