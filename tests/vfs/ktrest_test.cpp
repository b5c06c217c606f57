// Downloads, uploads and feeds of a plain folder through the test router at "/svc/xpl/" on the
// real HTTP server, with curl, wget, python and raw sockets as clients.
#include "vfs/ktrest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include "tests/net/http_exchange.h"
#include "tests/support/testutil.h"
#include "tests/vfs/ktvfs_folder.h"
#include "tests/vfs/xplrouter.h"

namespace {

// A byte depends only on its index, so a shorter pattern is a prefix of a longer one, which the
// resume test relies on. Letters step by 7 and by one more after each 251 bytes: index 0 is 'a', 1
// is 'h', and 251 is 'q' where the plain step would give 'p'. The text repeats only after 3263
// bytes, so a block written to the wrong offset rarely goes unnoticed.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char('a' + (i * 7 + i / 251) % 26);
    return s;
}

// Must run after the last write to the file, because writing sets the modification time again.
void setAge(const std::string& path, int seconds) {
    struct utimbuf t;
    t.actime = t.modtime = time(nullptr) - seconds;
    utime(path.c_str(), &t);
}

class RestTest : public ::testing::Test {
  protected:
    // The files exist and k.bin has its age before the server starts. A failed ASSERT here also
    // keeps the test body from running, so the tests use server without checking it.
    void SetUp() override {
        qbtest::writeFile(root / "k.bin", pattern(1000));
        qbtest::writeFile(root / "empty", "");
        std::filesystem::create_directories(root / "up");
        setAge(root / "k.bin", 1000);
        ASSERT_EQ(KTVFSFolder__new(vfs.put(), root.path().c_str(), "svc1"), 0);
        router->add("svc1", vfs.get());
        // Only the token "good" yields 0; the other value stands for a refusal, which the remote
        // caller test sees as 403.
        router->validate = [](const char* token) { return strcmp(token, "good") == 0 ? 0 : -17; };
        server = std::make_unique<nettest::Server>(router.get(), "/svc/xpl/");
        ASSERT_EQ(server->rcListen, 0);
    }
    // Stops the server while the router and the folder it serves from still exist.
    void TearDown() override { server.reset(); }
    // The path goes into the request line as it is, so callers percent-encode it themselves and
    // may append a query such as "?valtoken=good".
    nettest::HttpReply get(const std::string& path, const std::vector<std::string>& headers = {},
                           const std::string& method = "GET") {
        return nettest::httpExchange(server->port, method, "/svc/xpl/svc1/files/" + path, headers);
    }
    std::string url(const std::string& path) { return server->url("/svc/xpl/svc1/files/" + path); }

    // Members are destroyed in reverse order, so the directory on disk outlives the folder object,
    // the router and the server.
    qbtest::TempDir root{"restroot"};
    KTRef<KTVFSFolder> vfs;
    KTRef<xpltest::Router> router{new xpltest::Router()};
    std::unique_ptr<nettest::Server> server;
};

std::string header(const nettest::HttpReply& r, const std::string& name) {
    const std::string key = "\r\n" + name + ": ";
    const size_t at = r.head.find(key);
    if (at == std::string::npos) return "<none>";
    const size_t start = at + key.size();
    return r.head.substr(start, r.head.find("\r\n", start) - start);
}

TEST_F(RestTest, RangesOfOneFile) {
    const std::string body = pattern(1000);
    // An end past the file is clamped (500-2000 becomes 500-999, 500 bytes), and a suffix longer
    // than the file means all of it. Of several ranges only the first is served, as a plain 206. A
    // start at the size or a suffix of 0 gives 416 with an empty body, while an unknown unit is
    // ignored and gives 200.
    struct Case {
        const char* range;
        int status;
        const char* contentRange;
        size_t first, length;
    } cases[] = {
        {nullptr, 200, "<none>", 0, 1000},
        {"bytes=0-", 206, "bytes 0-999/1000", 0, 1000},
        {"bytes=0-99", 206, "bytes 0-99/1000", 0, 100},
        {"bytes=500-2000", 206, "bytes 500-999/1000", 500, 500},
        {"bytes=-100", 206, "bytes 900-999/1000", 900, 100},
        {"bytes=-5000", 206, "bytes 0-999/1000", 0, 1000},
        {"bytes=0-99,200-299", 206, "bytes 0-99/1000", 0, 100},
        {"bytes=1000-", 416, "<none>", 0, 0},
        {"bytes=-0", 416, "<none>", 0, 0},
        {"items=0-5", 200, "<none>", 0, 1000},
    };
    for (const Case& c : cases) {
        std::vector<std::string> headers;
        if (c.range) headers.push_back(std::string("Range: ") + c.range);
        auto r = get("k.bin", headers);
        const char* label = c.range ? c.range : "none";
        EXPECT_EQ(r.status, c.status) << label;
        EXPECT_EQ(header(r, "Content-Range"), c.contentRange) << label;
        EXPECT_EQ(header(r, "Content-Length"), std::to_string(c.length)) << label;
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing both bodies; the label and
        // the received size are shown instead.
        EXPECT_TRUE(r.body == body.substr(c.first, c.length)) << label << " " << r.body.size();
    }
}

TEST_F(RestTest, ValidatorsCacheLifetimeAndConditions) {
    struct stat st {};
    ASSERT_EQ(stat((root / "k.bin").c_str(), &st), 0);
    char etag[64];
    // The tag is built from the modification time in milliseconds and the size, so the expected
    // value has to come from the same stat data.
    KTREST__formatEtag(int64_t(st.st_mtime) * 1000, 1000, etag, sizeof etag);
    auto r = get("k.bin");
    EXPECT_EQ(header(r, "Etag"), etag);
    // SetUp made the file 1000 s old, and 100 s is a tenth of that.
    EXPECT_EQ(header(r, "Cache-Control"), "max-age=100");
    EXPECT_NE(header(r, "Date"), "<none>");
    EXPECT_NE(header(r, "Expires"), "<none>");
    // Age cases: recent files get no lifetime, old ones one hour.
    setAge(root / "k.bin", 10);
    EXPECT_EQ(header(get("k.bin"), "Cache-Control"), "<none>");
    // At 32400 s a tenth would be 3240, so the expected 3600 is not simply a tenth of the age.
    setAge(root / "k.bin", 9 * 3600);
    EXPECT_EQ(header(get("k.bin"), "Cache-Control"), "max-age=3600");

    // setAge changed the modification time and with it the tag, so the one computed above no
    // longer matches.
    ASSERT_EQ(stat((root / "k.bin").c_str(), &st), 0);
    KTREST__formatEtag(int64_t(st.st_mtime) * 1000, 1000, etag, sizeof etag);
    char future[64], past[64];
    zrhttp__formatDate((int64_t(time(nullptr)) + 3600) * 1000, future, sizeof future);
    // The file is 9 hours old, so this date lies 10 hours back, before its last change, while the
    // other lies an hour ahead of now.
    zrhttp__formatDate((int64_t(st.st_mtime) - 3600) * 1000, past, sizeof past);
    // One match in a list is enough, also with the weak prefix W/. The tag with a "0" appended
    // must not match, which rules out a prefix comparison. A date that can't be parsed leaves the
    // request unconditional.
    struct Case {
        std::string header;
        int status;
    } cases[] = {
        {std::string("If-None-Match: \"") + etag + "\"", 304},
        {std::string("If-None-Match: \"x\", W/\"") + etag + "\"", 304},
        {"If-None-Match: *", 304},
        {std::string("If-None-Match: \"") + etag + "0\"", 200},
        {std::string("If-None-Match: \"zz\""), 200},
        {std::string("If-Modified-Since: ") + future, 304},
        {std::string("If-Modified-Since: ") + past, 200},
        {std::string("If-Unmodified-Since: ") + past, 412},
        {std::string("If-Unmodified-Since: ") + future, 200},
        {"If-Unmodified-Since: not a date", 200},
    };
    for (const Case& c : cases) {
        auto reply = get("k.bin", {c.header});
        EXPECT_EQ(reply.status, c.status) << c.header;
        // Neither 304 nor 412 carries a body here.
        EXPECT_EQ(reply.body.empty(), c.status != 200) << c.header;
    }
    // An empty file: a length of 0 and no range handling.
    auto e = get("empty", {"Range: bytes=0-"});
    EXPECT_EQ(e.status, 200);
    EXPECT_EQ(header(e, "Content-Length"), "0");
}

TEST_F(RestTest, HeadAnswersTheHeadersOfGet) {
    // The first round sends no Range header. In the second, HEAD has to announce the 10 bytes of
    // the range although its own body is empty.
    for (const char* range : {"", "Range: bytes=10-19"}) {
        std::vector<std::string> h;
        if (*range) h.push_back(range);
        auto g = get("k.bin", h);
        auto head = get("k.bin", h, "HEAD");
        EXPECT_EQ(head.status, g.status);
        EXPECT_TRUE(head.body.empty());
        for (const char* name :
             {"Etag", "Content-Length", "Content-Range", "Content-Type", "Cache-Control"})
            EXPECT_EQ(header(head, name), header(g, name)) << name;
    }
}

TEST_F(RestTest, LargeFileArrivesWholeAndWgetResumes) {
    const std::string big = root / "big.bin";
    qbtest::writeFile(big, pattern(6 * 1024 * 1024 + 17));
    qbtest::TempDir out("restout");
    // sha256sum prints 64 hex digits and then the path, which differs between the copies, so only
    // the digits are compared.
    const std::string sum = qbtest::runChild({"sha256sum", big}).substr(0, 64);
    qbtest::runChild({"curl", "-sS", "-f", "-o", out / "curl.bin", url("big.bin")});
    EXPECT_EQ(qbtest::runChild({"sha256sum", out / "curl.bin"}).substr(0, 64), sum);
    // A partial copy is completed by a resuming client.
    qbtest::writeFile(out / "big.bin", pattern(6 * 1024 * 1024 + 17).substr(0, 1234567));
    // wget -c looks for a local file named like the last part of the URL, hence the cd. It asks
    // for the bytes from 1234567 on, and the digest of the joined file shows a gap or an overlap
    // at the seam.
    qbtest::runChild({"sh", "-c", "cd " + out.path() + " && wget -q -c " + url("big.bin")});
    EXPECT_EQ(qbtest::runChild({"sha256sum", out / "big.bin"}).substr(0, 64), sum);
}

TEST_F(RestTest, UploadsPutRangeMultipartAndCutShort) {
    // PUT of a new file into a folder.
    auto r = nettest::httpExchange(server->port, "PUT", "/svc/xpl/svc1/files/up/new.txt", {},
                                   "hello upload");
    EXPECT_EQ(r.status, 201);
    EXPECT_EQ(qbtest::readFile(root / "up/new.txt"), "hello upload");
    // PUT with a Range writes from that byte on and keeps what is before it.
    qbtest::writeFile(root / "up/r.bin", std::string(2000, 'a'));
    // The encoded slash puts the whole path of the file into one segment, unlike the folder and
    // name form above. Bytes 1000 to 1499 are overwritten and the last 500 stay, so the file keeps
    // its 2000 bytes.
    r = nettest::httpExchange(server->port, "PUT", "/svc/xpl/svc1/files/up%2Fr.bin",
                              {"Range: bytes=1000-"}, std::string(500, 'b'));
    EXPECT_EQ(r.status, 201);
    EXPECT_EQ(qbtest::readFile(root / "up/r.bin"),
              std::string(1000, 'a') + std::string(500, 'b') + std::string(500, 'a'));
    // A PUT without Range replaces the content.
    r = nettest::httpExchange(server->port, "PUT", "/svc/xpl/svc1/files/up%2Fr.bin", {}, "short");
    EXPECT_EQ(r.status, 201);
    EXPECT_EQ(qbtest::readFile(root / "up/r.bin"), "short");
    // Names that climb or reach the hidden folder are refused.
    for (const char* bad : {"up/..%2F..%2Fescape", "0/.xjdata", "up/a%00b"}) {
        r = nettest::httpExchange(server->port, "PUT", std::string("/svc/xpl/svc1/files/") + bad,
                                  {}, "x");
        EXPECT_EQ(r.status, 404) << bad;
    }
    // Decoded, the first bad name leads from up/ to a file beside the temporary root, so that is
    // the place to look.
    EXPECT_FALSE(std::filesystem::exists(root.path() + "/../escape"));
    // Multipart POST into a folder.
    qbtest::TempDir src("restsrc");
    qbtest::writeFile(src / "form.bin", pattern(300000));
    // The plain field ahead of the file must not end up in it, and the "dir/" in the sent name is
    // dropped: the file lands directly in up.
    qbtest::runChild({"curl", "-sS", "-f", "-F", "field=1", "-F",
                      "file=@" + (src / "form.bin") + ";filename=dir/form.bin", url("up")});
    EXPECT_TRUE(qbtest::readFile(root / "up/form.bin") == pattern(300000));
    // Bodies cut short: the connection ends before the announced length.
    struct Cut {
        const char* name;
        std::string request;
    } cuts[] = {
        {"put",
         "PUT /svc/xpl/svc1/files/up/cut.bin HTTP/1.1\r\nHost: x\r\nContent-Length: "
         "100000\r\n\r\n" +
             pattern(40000)},
        {"replace",
         "PUT /svc/xpl/svc1/files/up%2Fr.bin HTTP/1.1\r\nHost: x\r\nContent-Length: "
         "100000\r\n\r\n" +
             pattern(40000)},
        {"multipart",
         "POST /svc/xpl/svc1/files/up HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; "
         "boundary=XyZ\r\nContent-Length: 100000\r\n\r\n--XyZ\r\nContent-Disposition: form-data; "
         "name=\"f\"; filename=\"cutm.bin\"\r\n\r\n" +
             pattern(40000)},
    };
    for (const Cut& c : cuts) {
        int fd = nettest::connectTo(server->port);
        ASSERT_GE(fd, 0);
        nettest::sendAll(fd, c.request);
        // Ends only the sending direction: the server sees the body stop at about 40000 of 100000
        // bytes, and its answer can still be read.
        shutdown(fd, SHUT_WR);
        std::string answer = nettest::readAll(fd, 5000);
        close(fd);
        // An empty answer passes too; only a 2xx status would be wrong.
        EXPECT_TRUE(answer.rfind("HTTP/1.1 2", 0) != 0) << c.name << ": " << answer;
    }
    EXPECT_FALSE(std::filesystem::exists(root / "up/cut.bin"));
    // This file held "short" before the cut replacement. A failed PUT leaves neither the old
    // content nor the partial one.
    EXPECT_FALSE(std::filesystem::exists(root / "up/r.bin"));
    EXPECT_FALSE(std::filesystem::exists(root / "up/cutm.bin"));
}

TEST_F(RestTest, RemoteCallersNeedAnAcceptedValtoken) {
    // Set after the server has started; from here on requests need a token, which the header, the
    // cookie and the query can each carry.
    router->everyoneRemote = true;
    EXPECT_EQ(get("k.bin").status, 403);
    EXPECT_EQ(get("k.bin", {"X-XJVALTOKEN: bad"}).status, 403);
    EXPECT_EQ(get("k.bin", {"X-XJVALTOKEN: good"}).status, 200);
    EXPECT_EQ(get("k.bin", {"Cookie: valtoken=good"}).status, 200);
    EXPECT_EQ(get("k.bin?valtoken=good").status, 200);
    EXPECT_EQ(get("k.bin?valtoken=bad").status, 403);
}

TEST_F(RestTest, FeedParsesWhateverTheNamesHold) {
    // Covers markup characters, quotes, bytes that are not UTF-8, a control character XML 1.0 does
    // not allow, and a long name ending in multibyte characters.
    const std::vector<std::string> names = {
        "a&b.jpg",         "<tag>.mp3",
        "q\"uote's.txt",   "bad\xff\xfeutf8.txt",
        "ctl\x01name.txt", std::string(120, 'x') + "\xe6\xbc\xa2\xe5\xad\x97"};
    std::filesystem::create_directories(root / "feed<&>");
    for (const auto& n : names) qbtest::writeFile(root / ("feed<&>/" + n), "data");
    // Must stay out of the feed, which is why six entries are expected and not seven.
    qbtest::writeFile(root / "feed<&>/.hidden", "h");
    // The two headers give the host and path prefix under which a relay's client reached the
    // folder, and the links are built from them.
    auto r = get("feed%3C%26%3E",
                 {"X-WVOrigHost: relay.example:8080", "X-WVOrigURL: /r/a&b/svc/xpl/svc1/files/"});
    ASSERT_EQ(r.status, 200) << r.head;
    EXPECT_EQ(header(r, "Content-Type"), "application/rss+xml; charset=utf-8");
    qbtest::TempDir tmp("feed");
    qbtest::writeFile(tmp / "feed.xml", r.body);
    const std::string script = R"(
import sys, feedparser, xml.etree.ElementTree as ET
ET.parse(sys.argv[1])
d = feedparser.parse(sys.argv[1])
print(int(d.bozo), len(d.entries), d.feed.title)
for e in sorted(d.entries, key=lambda e: e.title):
    print(e.link)
)";
    // The distribution's python carries the feed parser; another python on PATH may not.
    const char* python = "python3";
    for (const char* candidate : {"/usr/bin/python3", "python3"}) {
        if (system((std::string(candidate) + " -c 'import feedparser' 2>/dev/null").c_str()) == 0) {
            python = candidate;
            break;
        }
    }
    // ElementTree raises on XML that isn't well formed, before feedparser, which is more lenient,
    // gets to print its summary line.
    const std::string out = qbtest::runChild({python, "-c", script, tmp / "feed.xml"});
    // A bozo flag of 0, six entries and the folder name with its markup characters restored.
    EXPECT_EQ(out.substr(0, out.find('\n')), "0 6 feed<&>") << out;
    EXPECT_NE(out.find("http://relay.example:8080/r/a&b/svc/xpl/svc1/files/"
                       "feed%3C%26%3E%2Fa%26b.jpg/a%26b.jpg"),
              std::string::npos)
        << out;
    // Without the relay headers, an item link downloads the file.
    auto local = get("feed%3C%26%3E");
    const size_t at = local.body.find("<link>/svc/xpl/svc1/files/feed");
    ASSERT_NE(at, std::string::npos) << local.body;
    // Skips the 6 characters of "<link>".
    const size_t start = at + 6;
    const std::string link = local.body.substr(start, local.body.find("</link>", start) - start);
    // Every visible file holds "data", so it does not matter which item comes first in the feed.
    auto file = nettest::httpExchange(server->port, "GET", link);
    EXPECT_EQ(file.status, 200) << link;
    EXPECT_EQ(file.body, "data");
}

}  // namespace
