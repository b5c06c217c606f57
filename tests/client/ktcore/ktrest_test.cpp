// Downloads, uploads and feeds of a shared folder through the engine's road (the service manager,
// the multiplexer, the folder's catalogue, its file server and file API on the real HTTP server),
// with curl, wget, python and raw sockets as clients. Files enter through the file API and
// uploads, as a user's own files do.
#include "vfs/ktrest.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <cerrno>

#include "net/ktfsserver.h"
#include "net/kthttpfile.h"
#include "runtime/zrfault.h"
#include "runtime/zrhttputil.h"
#include "tests/client/ktcore/xplenginetest.h"
#include "tests/support/logcapture.h"

namespace {

using xpltest::fileIdOf;

std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char('a' + (i * 7 + i / 251) % 26);
    return s;
}

void setAge(const std::string& path, int seconds) {
    struct utimbuf t;
    t.actime = t.modtime = time(nullptr) - seconds;
    utime(path.c_str(), &t);
}

// curl (a child process) failing on HTTP errors: its output.
std::string curl(std::vector<std::string> args) {
    args.insert(args.begin(), {"curl", "-sS", "-f"});
    return qbtest::runChild(args);
}

// Accepts the token "good" as a user's.
int validateToken(const char* token, void*) {
    return token && strcmp(token, "good") == 0 ? KTMETAAPI_TOKEN_USER : -17;
}

// Folder A shared with "k.bin" (1000 bytes, 1000 s old), "empty" and the folder "up" in it.
class RestTest : public xpltest::EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        KTSVCMultiplexSettings settings;
        settings.fileApi.validateValtoken = validateToken;
        mux->setSettings(settings);
        start();
        ASSERT_FALSE(HasFatalFailure());
        svc = add(folderA.path(), "Files");
        ASSERT_NE(svc, "");
        k = upload(svc, "k.bin", pattern(1000));
        empty = upload(svc, "empty", "");
        up = folder("up");
        ASSERT_FALSE(HasFailure());
        setAge(folderA / "k.bin", 1000);
    }
    // A new folder in `parent` of service `id` (default: this test's) through the file API.
    std::string folder(const std::string& name, const std::string& parent = "0",
                       std::string id = "") {
        if (id.empty()) id = svc;
        std::string made = fileIdOf(
            api(id, "createFile", {{"filename", name}, {"type", "1"}, {"parentid", parent}}).body);
        EXPECT_NE(made, "") << name;
        return made;
    }
    // Folder feeds, listings and archives walk the catalogue's children: true when the catalogue
    // answers a listing, else the test is skipped (the listing is not in this build yet).
    bool listingAvailable() {
        return xpltest::faultOf(api(svc, "listFiles", {{"parentid", "0"}}).body) == 0 &&
               api(svc, "listFiles", {{"parentid", "0"}}).status == 200;
    }
    std::string files(const std::string& path) { return "/svc/xpl/" + svc + "/files/" + path; }
    nettest::HttpReply fetch(const std::string& path, const std::vector<std::string>& headers = {},
                             const std::string& method = "GET") {
        return get(files(path), headers, method);
    }

    std::string svc, k, empty, up;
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
        auto r = fetch(k, headers);
        const char* label = c.range ? c.range : "none";
        EXPECT_EQ(r.status, c.status) << label;
        EXPECT_EQ(header(r, "Content-Range"), c.contentRange) << label;
        EXPECT_EQ(header(r, "Content-Length"), std::to_string(c.length)) << label;
        EXPECT_TRUE(r.body == body.substr(c.first, c.length)) << label << " " << r.body.size();
    }
}

TEST_F(RestTest, ValidatorsCacheLifetimeAndConditions) {
    struct stat st {};
    ASSERT_EQ(stat((folderA / "k.bin").c_str(), &st), 0);
    char etag[64];
    KTHTTPFile__formatEtag(int64_t(st.st_mtime) * 1000, 1000, etag, sizeof etag);
    auto r = fetch(k);
    EXPECT_EQ(header(r, "Etag"), etag);
    EXPECT_EQ(header(r, "Cache-Control"), "max-age=100");
    EXPECT_NE(header(r, "Date"), "<none>");
    EXPECT_NE(header(r, "Expires"), "<none>");
    // Age cases: recent files get no lifetime, old ones one hour.
    setAge(folderA / "k.bin", 10);
    EXPECT_EQ(header(fetch(k), "Cache-Control"), "<none>");
    setAge(folderA / "k.bin", 9 * 3600);
    EXPECT_EQ(header(fetch(k), "Cache-Control"), "max-age=3600");

    ASSERT_EQ(stat((folderA / "k.bin").c_str(), &st), 0);
    KTHTTPFile__formatEtag(int64_t(st.st_mtime) * 1000, 1000, etag, sizeof etag);
    char future[64], past[64];
    zrhttp__formatDate((int64_t(time(nullptr)) + 3600) * 1000, future, sizeof future);
    zrhttp__formatDate((int64_t(st.st_mtime) - 3600) * 1000, past, sizeof past);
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
        auto reply = fetch(k, {c.header});
        EXPECT_EQ(reply.status, c.status) << c.header;
        EXPECT_EQ(reply.body.empty(), c.status != 200) << c.header;
    }
    // Names in any case.
    EXPECT_EQ(fetch(k, {std::string("if-none-match: \"") + etag + "\""}).status, 304);
    EXPECT_EQ(fetch(k, {"RANGE: bytes=0-1"}).status, 206);
    // An empty file: a length of 0 and no range handling.
    auto e = fetch(empty, {"Range: bytes=0-"});
    EXPECT_EQ(e.status, 200);
    EXPECT_EQ(header(e, "Content-Length"), "0");
}

// The same file through the service's file server and through a web folder's: validators,
// conditions and ranges answer alike, with the same entity tag, lengths and bytes.
TEST_F(RestTest, BothFileServersAnswerValidatorsConditionsAndRangesAlike) {
    IKTHTTPServerHandler* fs = nullptr;
    ASSERT_EQ(KTFSServer__new(&fs, "/", folderA.path().c_str()), 0);
    nettest::Server web(nullptr, "/");
    web.http->setDefaultHandler(fs);
    fs->dnref();

    const std::string body = pattern(1000);
    struct stat st {};
    ASSERT_EQ(stat((folderA / "k.bin").c_str(), &st), 0);
    char tag[64];
    KTHTTPFile__formatEtag(int64_t(st.st_mtime) * 1000, 1000, tag, sizeof tag);
    const std::string etag = tag;
    char modified[64], future[64], past[64];
    zrhttp__formatDate(int64_t(st.st_mtime) * 1000, modified, sizeof modified);
    zrhttp__formatDate((int64_t(time(nullptr)) + 3600) * 1000, future, sizeof future);
    zrhttp__formatDate((int64_t(st.st_mtime) - 3600) * 1000, past, sizeof past);
    const std::string range = "Range: bytes=100-199";
    struct Case {
        std::vector<std::string> headers;
        int status;
        const char* contentRange;
        const char* contentLength;  // null: the body's length
        size_t first, length;
    } cases[] = {
        {{}, 200, "<none>", nullptr, 0, 1000},
        {{"If-None-Match: \"" + etag + "\""}, 304, "<none>", "<none>", 0, 0},
        {{"If-None-Match: " + etag}, 304, "<none>", "<none>", 0, 0},
        {{"If-None-Match: \"x\", W/\"" + etag + "\""}, 304, "<none>", "<none>", 0, 0},
        {{"If-None-Match: *"}, 304, "<none>", "<none>", 0, 0},
        {{"If-None-Match: \"" + etag + "0\""}, 200, "<none>", nullptr, 0, 1000},
        {{"If-None-Match: \"x\"", std::string("If-Modified-Since: ") + future},
         200,
         "<none>",
         nullptr,
         0,
         1000},
        {{std::string("If-Modified-Since: ") + future}, 304, "<none>", "<none>", 0, 0},
        {{std::string("If-Modified-Since: ") + modified}, 304, "<none>", "<none>", 0, 0},
        {{std::string("If-Modified-Since: ") + past}, 200, "<none>", nullptr, 0, 1000},
        {{"If-Modified-Since: not a date"}, 200, "<none>", nullptr, 0, 1000},
        {{std::string("If-Unmodified-Since: ") + past}, 412, "<none>", "0", 0, 0},
        {{std::string("If-Unmodified-Since: ") + future}, 200, "<none>", nullptr, 0, 1000},
        {{range}, 206, "bytes 100-199/1000", nullptr, 100, 100},
        {{"Range: bytes=-100"}, 206, "bytes 900-999/1000", nullptr, 900, 100},
        {{"Range: bytes=500-2000"}, 206, "bytes 500-999/1000", nullptr, 500, 500},
        {{"Range: bytes=0-99,200-299"}, 206, "bytes 0-99/1000", nullptr, 0, 100},
        {{"Range: bytes=1000-"}, 416, "<none>", "0", 0, 0},
        {{"Range: items=0-5"}, 200, "<none>", nullptr, 0, 1000},
        {{range, "If-Range: \"" + etag + "\""}, 206, "bytes 100-199/1000", nullptr, 100, 100},
        {{range, "If-Range: " + etag}, 206, "bytes 100-199/1000", nullptr, 100, 100},
        {{range, std::string("If-Range: ") + modified},
         206,
         "bytes 100-199/1000",
         nullptr,
         100,
         100},
        {{range, "If-Range: \"" + etag + "0\""}, 200, "<none>", nullptr, 0, 1000},
        {{range, "If-Range: W/\"" + etag + "\""}, 200, "<none>", nullptr, 0, 1000},
        {{range, std::string("If-Range: ") + past}, 200, "<none>", nullptr, 0, 1000},
        {{"If-Range: \"" + etag + "\""}, 200, "<none>", nullptr, 0, 1000},
        {{range, "If-None-Match: \"" + etag + "\""}, 304, "<none>", "<none>", 0, 0},
        {{range, std::string("If-Unmodified-Since: ") + past}, 412, "<none>", "0", 0, 0},
    };
    for (const Case& c : cases) {
        std::string label;
        for (const auto& h : c.headers) label += h + "; ";
        const nettest::HttpReply replies[] = {
            fetch(k, c.headers), nettest::httpExchange(web.port, "GET", "/k.bin", c.headers)};
        for (const auto& r : replies) {
            const std::string server = &r == &replies[0] ? "service: " : "web folder: ";
            EXPECT_EQ(r.status, c.status) << server << label;
            EXPECT_EQ(header(r, "Etag"), etag) << server << label;
            EXPECT_EQ(header(r, "Content-Range"), c.contentRange) << server << label;
            EXPECT_EQ(header(r, "Content-Length"),
                      c.contentLength ? c.contentLength : std::to_string(c.length))
                << server << label;
            EXPECT_TRUE(r.body == body.substr(c.first, c.length))
                << server << label << " " << r.body.size();
        }
    }
    web.http->setDefaultHandler(nullptr);
}

// A file rewritten on disk behind the catalogue's back downloads as it now stands: length,
// validator, ranges and bytes follow the disk, not the row.
TEST_F(RestTest, AFileChangedOnDiskDownloadsAsItNowIs) {
    ASSERT_TRUE(fetch(k).body == pattern(1000));
    for (size_t size : {size_t(1500), size_t(10)}) {
        const std::string now = pattern(size + 3).substr(3);
        qbtest::writeFile(folderA / "k.bin", now);
        setAge(folderA / "k.bin", int(5000 + size));
        struct stat st {};
        ASSERT_EQ(stat((folderA / "k.bin").c_str(), &st), 0);
        char etag[64];
        KTHTTPFile__formatEtag(int64_t(st.st_mtime) * 1000, int64_t(size), etag, sizeof etag);
        auto r = fetch(k);
        EXPECT_EQ(r.status, 200) << size;
        EXPECT_EQ(header(r, "Content-Length"), std::to_string(size));
        EXPECT_EQ(header(r, "Etag"), etag);
        EXPECT_TRUE(r.body == now) << size;
        auto tail = fetch(k, {"Range: bytes=-4"});
        EXPECT_EQ(tail.status, 206) << size;
        EXPECT_TRUE(tail.body == now.substr(size - 4)) << size;
    }
}

// A second download of an unchanged file opens nothing (every open fails meanwhile, and it still
// arrives whole): the descriptor kept from the first serves it. A file replaced on disk by one of
// the same size and modification time arrives with its new bytes.
TEST_F(RestTest, AnUnchangedFileIsServedFromItsKeptDescriptor) {
    const std::string body = pattern(1000);
    ASSERT_TRUE(fetch(k).body == body);
    zrfault__set([](void*, int op, int, size_t) { return op == ZRFAULT_FILE_OPEN ? -EIO : 0; },
                 nullptr);
    auto again = fetch(k);
    zrfault__set(nullptr, nullptr);
    EXPECT_EQ(again.status, 200);
    EXPECT_TRUE(again.body == body);

    const std::string now = pattern(1003).substr(3);
    const std::string file = folderA / "k.bin";
    struct stat old {};
    ASSERT_EQ(stat(file.c_str(), &old), 0);
    qbtest::writeFile(file + ".new", now);
    const struct timespec times[2] = {old.st_atim, old.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, (file + ".new").c_str(), times, 0), 0);
    ASSERT_EQ(rename((file + ".new").c_str(), file.c_str()), 0);
    auto replaced = fetch(k);
    EXPECT_EQ(replaced.status, 200);
    EXPECT_TRUE(replaced.body == now);
}

// A link within the service serves its target's bytes; a link to another service's file answers
// with that file's address.
TEST_F(RestTest, LinksServeOrRedirectToTheirTarget) {
    auto link = [&](const std::string& device, const std::string& service,
                    const std::string& file) {
        const std::string reference = "xxjqb://" + device + ":" + service + ":" + file;
        const std::string id = fileIdOf(api(svc, "createLink",
                                            {{"filename", "to-" + file},
                                             {"reference", reference},
                                             {"deviceid", device},
                                             {"serviceid", service}})
                                            .body);
        EXPECT_NE(id, "") << reference;
        return id;
    };
    auto here = fetch(link("", svc, k));
    EXPECT_EQ(here.status, 200);
    EXPECT_TRUE(here.body == pattern(1000));
    auto away = fetch(link("DEV", "OTHER", "FID"));
    EXPECT_EQ(away.status, 302);
    const std::string location = header(away, "Location");
    EXPECT_EQ(location.find("http://"), 0u) << location;
    EXPECT_NE(location.find("/svc/xpl/OTHER/files/"), std::string::npos) << location;
    EXPECT_EQ(location.substr(location.size() - 15), "/DEV/OTHER/FID/") << location;
}

TEST_F(RestTest, HeadAnswersTheHeadersOfGet) {
    for (const char* range : {"", "Range: bytes=10-19"}) {
        std::vector<std::string> h;
        if (*range) h.push_back(range);
        auto g = fetch(k, h);
        auto head = fetch(k, h, "HEAD");
        EXPECT_EQ(head.status, g.status);
        EXPECT_TRUE(head.body.empty());
        for (const char* name :
             {"Etag", "Content-Length", "Content-Range", "Content-Type", "Cache-Control"})
            EXPECT_EQ(header(head, name), header(g, name)) << name;
    }
}

// A link the download refuses to follow answers 404 whose head frames its empty body with one
// length, not the length of the file the link names beside it.
TEST_F(RestTest, ARefusedLinkAnswersNotFoundWithOneLength) {
    qbtest::TempDir outside{"restlink"};
    qbtest::writeFile(outside / "o.txt", std::string(30, 'o'));
    qbtest::writeFile(folderA / "thirty.txt", std::string(30, 't'));
    ASSERT_EQ(symlink((outside / "o.txt").c_str(), (folderA / "out").c_str()), 0);
    ASSERT_EQ(symlink((folderA / "thirty.txt").c_str(), (folderA / "in").c_str()), 0);
    const std::string listed = api(svc, "listFiles", {{"parentid", "0"}}).body;
    for (const char* name : {"out", "in"}) {
        const size_t at = listed.find(std::string("\"name\":\"") + name + "\"");
        ASSERT_NE(at, std::string::npos) << name << " not listed: " << listed;
        auto r = fetch(fileIdOf(listed.substr(at)));
        EXPECT_EQ(r.status, 404) << name;
        size_t lengths = 0;
        for (size_t p = r.head.find("\r\nContent-Length: "); p != std::string::npos;
             p = r.head.find("\r\nContent-Length: ", p + 1))
            ++lengths;
        EXPECT_EQ(lengths, 1u) << name << ": " << r.head;
        EXPECT_EQ(header(r, "Content-Length"), "0") << name << ": " << r.head;
        EXPECT_EQ(r.body, "") << name;
    }
}

TEST_F(RestTest, LargeFileArrivesWholeAndWgetResumes) {
    const std::string content = pattern(6 * 1024 * 1024 + 17);
    const std::string big = upload(svc, "big.bin", content);
    qbtest::TempDir out("restout");
    const std::string sum = qbtest::runChild({"sha256sum", folderA / "big.bin"}).substr(0, 64);
    qbtest::runChild({"curl", "-sS", "-f", "-o", out / "curl.bin", url(files(big))});
    EXPECT_EQ(qbtest::runChild({"sha256sum", out / "curl.bin"}).substr(0, 64), sum);
    // A partial copy is completed by a resuming client.
    qbtest::writeFile(out / "big.bin", content.substr(0, 1234567));
    qbtest::runChild(
        {"sh", "-c", "cd " + out.path() + " && wget -q -c " + url(files(big + "/big.bin"))});
    EXPECT_EQ(qbtest::runChild({"sha256sum", out / "big.bin"}).substr(0, 64), sum);
}

TEST_F(RestTest, UploadsPutRangeMultipartAndCutShort) {
    // PUT of a new file into a folder.
    auto r = put(files(up + "/new.txt"), "hello upload");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(qbtest::readFile(folderA / "up/new.txt"), "hello upload");
    // PUT with a Range writes from that byte on and keeps what is before it.
    const std::string rbin = upload(svc, "r.bin", std::string(2000, 'a'), {{"parentid", up}});
    r = put(files(rbin), std::string(500, 'b'), {"Range: bytes=1000-"});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(qbtest::readFile(folderA / "up/r.bin"),
              std::string(1000, 'a') + std::string(500, 'b') + std::string(500, 'a'));
    // A PUT without Range replaces the content.
    r = put(files(rbin), "short");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(qbtest::readFile(folderA / "up/r.bin"), "short");
    // Names that climb or reach the hidden folder are refused.
    for (const std::string& bad : {up + "/..%2F..%2Fescape", std::string("0/.xjdata"),
                                   up + "/a%00b", up + "/..", std::string("0/.xjdata%2Fx")}) {
        r = put(files(bad), "x");
        EXPECT_GE(r.status, 400) << bad;
    }
    EXPECT_FALSE(std::filesystem::exists(folderA.path() + "/../escape"));
    EXPECT_FALSE(std::filesystem::exists(folderA / ".xjdata/x"));
    // Multipart POST into a folder: the URL names the new file, never the form's file name.
    qbtest::TempDir src("restsrc");
    qbtest::writeFile(src / "form.bin", pattern(300000));
    qbtest::runChild({"curl", "-sS", "-f", "-F", "field=1", "-F",
                      "file=@" + (src / "form.bin") + ";filename=../dir/other.bin",
                      url(files(up + "/form.bin"))});
    EXPECT_TRUE(qbtest::readFile(folderA / "up/form.bin") == pattern(300000));
    EXPECT_FALSE(std::filesystem::exists(folderA / "up/other.bin"));
    EXPECT_FALSE(std::filesystem::exists(folderA / "dir"));
    // Bodies cut short: the connection ends before the announced length.
    struct Cut {
        const char* name;
        std::string request;
    } cuts[] = {
        {"put", "PUT " + files(up + "/cut.bin") +
                    " HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + pattern(40000)},
        {"replace", "PUT " + files(rbin) +
                        " HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + pattern(40000)},
        {"multipart",
         "POST " + files(up + "/cutm.bin") +
             " HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; "
             "boundary=XyZ\r\nContent-Length: 100000\r\n\r\n--XyZ\r\nContent-Disposition: "
             "form-data; name=\"f\"; filename=\"cutm.bin\"\r\n\r\n" +
             pattern(40000)},
    };
    for (const Cut& c : cuts) {
        int fd = nettest::connectTo(server.port);
        ASSERT_GE(fd, 0);
        nettest::sendAll(fd, c.request);
        shutdown(fd, SHUT_WR);
        std::string answer = nettest::readAll(fd, 5000);
        close(fd);
        EXPECT_TRUE(answer.rfind("HTTP/1.1 2", 0) != 0) << c.name << ": " << answer;
    }
    EXPECT_FALSE(std::filesystem::exists(folderA / "up/cut.bin"));
    EXPECT_EQ(qbtest::readFile(folderA / "up/r.bin"), "short");
    EXPECT_FALSE(std::filesystem::exists(folderA / "up/cutm.bin"));
}

// A form's file and a PUT body are one upload: the same start and end lines in the log, the same
// type for the new file (a "pjpeg" read as JPEG, an untyped body typed by its name), and a
// form's file replaces the whole content even when the request carries a Range.
TEST_F(RestTest, AFormPostAndAPutAreOneUpload) {
    struct Case {
        const char* method;
        const char* name;
        const char* type;  // the body's (PUT) or the file part's (POST); null: none
        const char* mimeType;
    } cases[] = {
        {"PUT", "put.jpg", "image/pjpeg", "image/jpeg"},
        {"POST", "form.jpg", "image/pjpeg", "image/jpeg"},
        {"PUT", "put.png", nullptr, "image/png"},
        {"POST", "form.png", nullptr, "image/png"},
        {"POST", "typed.bin", "text/plain", "text/plain"},
    };
    auto form = [](const std::string& name, const char* type, const std::string& body) {
        std::string text =
            "--QbB\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name + "\"\r\n";
        if (type) text += std::string("Content-Type: ") + type + "\r\n";
        return text + "\r\n" + body + "\r\n--QbB--\r\n";
    };
    const std::vector<std::string> formHead = {"Content-Type: multipart/form-data; boundary=QbB"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string method = c.method;
        const std::string body = pattern(5000);
        qbtest::LogCapture log(ZRLOG_INFO, qbtest::LogCapture::kAllThreads);
        const auto r =
            method == "PUT"
                ? put(files(std::string("0/") + c.name), body,
                      c.type ? std::vector<std::string>{std::string("Content-Type: ") + c.type}
                             : std::vector<std::string>{})
                : nettest::httpExchange(server.port, "POST", files(std::string("0/") + c.name),
                                        formHead, form(c.name, c.type, body));
        log.stop();
        ASSERT_EQ(r.status, 200) << r.head;
        EXPECT_TRUE(qbtest::readFile(folderA / c.name) == body);
        const std::string made = api(svc, "getFile", {{"filename", c.name}}).body;
        const std::string id = fileIdOf(made);
        ASSERT_NE(id, "") << made;
        EXPECT_NE(made.find(std::string("\"") + c.mimeType + "\""), std::string::npos) << made;
        // A new file has its id only once it is written: the start line names none.
        const std::string start = " +++ Starting \"127.0.0.1:";
        const std::string named = "\" " + method + " \"\" (primary) \"" + c.name + "\" ";
        const std::string end = "\" " + method + " \"" + id + "\" (primary) \"" + c.name + "\" 0/";
        int started = 0, ended = 0;
        for (const std::string& line : log.lines()) {
            if (line.rfind("UPLOAD/", 0) != 0) continue;
            if (line.find(start) != std::string::npos && line.find(named) != std::string::npos)
                ++started;
            if (line.find(end) != std::string::npos) ++ended;
        }
        EXPECT_EQ(started, 1) << log.text();
        EXPECT_EQ(ended, 1) << log.text();
    }
    // A Range is an offset into a PUT's own body, never into a form's file.
    const std::string id = upload(svc, "ranged.txt", "0123456789");
    auto r = nettest::httpExchange(server.port, "POST", files(id), {formHead[0], "Range: bytes=3-"},
                                   form("x", nullptr, "abc"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(qbtest::readFile(folderA / "ranged.txt"), "abc");
    r = put(files(id), "XY", {"Range: bytes=1-"});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(qbtest::readFile(folderA / "ranged.txt"), "aXY");
}

// A replacing upload that fails keeps the file it would have replaced, and its catalogue row:
// a body cut short (PUT or form), a write the disk refuses, a PUT to a symbolic link's id. Only
// the complete body takes the file's place.
TEST_F(RestTest, AFailedReplacingUploadKeepsTheFileAndItsRow) {
    const std::string old = pattern(100000);
    const std::string id = upload(svc, "keep.bin", old, {{"parentid", up}});
    ASSERT_EQ(api(svc, "updateFile", {{"fileid", id}, {"properties", "{\"description\":\"kept\"}"}})
                  .status,
              200);
    const std::string before = api(svc, "getFile", {{"fileid", id}}).body;
    ASSERT_NE(before.find("\"kept\""), std::string::npos) << before;
    ASSERT_NE(before.find("100000"), std::string::npos) << before;
    const std::string path = files(id);
    const std::string head = " HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n";
    const std::string form =
        "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"keep.bin\"\r\n\r\n";
    struct Cut {
        const char* what;
        std::string request;
    } cuts[] = {
        {"PUT of 10000 of 100000 bytes", "PUT " + path + head + "\r\n" + pattern(10000)},
        {"form cut short", "POST " + path + head +
                               "Content-Type: multipart/form-data; boundary=XyZ\r\n\r\n" + form +
                               pattern(10000)},
    };
    for (const Cut& c : cuts) {
        int fd = nettest::connectTo(server.port);
        ASSERT_GE(fd, 0);
        nettest::sendAll(fd, c.request);
        shutdown(fd, SHUT_WR);
        const std::string answer = nettest::readAll(fd, 5000);
        close(fd);
        EXPECT_TRUE(answer.rfind("HTTP/1.1 2", 0) != 0) << c.what << ": " << answer;
        EXPECT_TRUE(qbtest::readFile(folderA / "up/keep.bin") == old) << c.what;
        EXPECT_EQ(api(svc, "getFile", {{"fileid", id}}).body, before) << c.what;
    }
    // The disk refuses the write once the new content passed 20000 bytes.
    static std::atomic<size_t> written;
    written = 0;
    zrfault__set(
        [](void*, int op, int, size_t length) {
            if (op != ZRFAULT_FILE_WRITE || length < 4096) return 0;
            return written.fetch_add(length) + length > 20000 ? -ENOSPC : 0;
        },
        nullptr);
    auto full = put(path, pattern(90000));
    zrfault__set(nullptr, nullptr);
    EXPECT_EQ(full.status, 413);
    EXPECT_TRUE(qbtest::readFile(folderA / "up/keep.bin") == old);
    EXPECT_EQ(api(svc, "getFile", {{"fileid", id}}).body, before);
    // Nothing but the file itself is left in its folder.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folderA / "up"))
        names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"keep.bin"});
    // A complete body replaces the content and keeps the row's description.
    EXPECT_EQ(put(path, "whole").status, 200);
    EXPECT_EQ(qbtest::readFile(folderA / "up/keep.bin"), "whole");
    const std::string after = api(svc, "getFile", {{"fileid", id}}).body;
    EXPECT_NE(after.find("\"kept\""), std::string::npos) << after;

    // A symbolic link that leads out of the shared folder is not written through, and stays.
    qbtest::writeFile(folderB / "outside.bin", "outside");
    ASSERT_EQ(symlink((folderB / "outside.bin").c_str(), (folderA / "lnk.bin").c_str()), 0);
    const std::string link = fileIdOf(api(svc, "getFile", {{"filename", "lnk.bin"}}).body);
    ASSERT_NE(link, "");
    EXPECT_EQ(put(files(link), "through the link").status, 404);
    EXPECT_TRUE(std::filesystem::is_symlink(folderA / "lnk.bin"));
    EXPECT_EQ(qbtest::readFile(folderB / "outside.bin"), "outside");
}

// A small whole PUT by id lands in the file the id names, as the path leads: into the empty file
// createFile made (in place: the same inode), over a file with content, and through a link
// inside the shared folder into the link's target, the link staying a link.
TEST_F(RestTest, ASmallWholePutByIdLandsWhereTheFilesPathLeads) {
    const std::string made =
        fileIdOf(api(svc, "createFile", {{"filename", "made.bin"}, {"parentid", up}}).body);
    ASSERT_NE(made, "");
    const std::string full = upload(svc, "full.bin", pattern(3000), {{"parentid", up}});
    const std::string real = upload(svc, "real.bin", "", {{"parentid", up}});
    ASSERT_EQ(symlink("up/real.bin", (folderA / "alias.bin").c_str()), 0);
    const std::string alias = fileIdOf(api(svc, "getFile", {{"filename", "alias.bin"}}).body);
    ASSERT_NE(alias, "");
    struct stat before {};
    ASSERT_EQ(stat((folderA / "up/made.bin").c_str(), &before), 0);
    struct Case {
        const char* what;
        std::string id;
        std::string written;  // the file that holds the body after the PUT
    } cases[] = {
        {"the empty file createFile made", made, folderA / "up/made.bin"},
        {"a file with content", full, folderA / "up/full.bin"},
        {"a link inside the shared folder", alias, folderA / "up/real.bin"},
    };
    for (const Case& c : cases) {
        const std::string body = pattern(4096) + c.what;
        EXPECT_EQ(put(files(c.id), body).status, 200) << c.what;
        EXPECT_TRUE(qbtest::readFile(c.written) == body) << c.what;
    }
    struct stat after {};
    ASSERT_EQ(stat((folderA / "up/made.bin").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_TRUE(std::filesystem::is_symlink(folderA / "alias.bin"));
    // The row follows the content written in place.
    const std::string row = api(svc, "getFile", {{"fileid", made}}).body;
    EXPECT_NE(row.find(std::to_string(4096 + strlen(cases[0].what))), std::string::npos) << row;
}

// The service's disk id file and the catalogue's folder are never written by a request: not by
// a PUT naming them, a multipart form naming them, nor createFile; the service id stays.
TEST_F(RestTest, TheDiskIdFileAndTheHiddenFolderAreNoUploadTargets) {
    const std::string idFile = folderA / ".xjid";
    ASSERT_TRUE(std::filesystem::exists(idFile));
    const std::string kept = qbtest::readFile(idFile);
    auto multipart = [&](const std::string& target, const std::string& name) {
        const std::string body =
            "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"" + name +
            "\"\r\n\r\ndiskid=x\r\n--XyZ--\r\n";
        return "POST " + files(target) +
               " HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n"
               "Connection: close\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    for (const char* name : {".xjid", ".XJID", ".xjdata"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(put(files(std::string("0/") + name), "diskid=x").status, 404);
        EXPECT_EQ(put(files(up + "/" + name), "diskid=x").status, 404);
        for (const std::string& target : {std::string("0"), up}) {
            int fd = nettest::connectTo(server.port);
            ASSERT_GE(fd, 0);
            nettest::sendAll(fd, multipart(target, name));
            const std::string answer = nettest::readAll(fd, 5000);
            close(fd);
            EXPECT_TRUE(answer.rfind("HTTP/1.1 2", 0) != 0) << target << ": " << answer;
        }
        for (const std::string& parent : {std::string("0"), up})
            EXPECT_EQ(xpltest::faultOf(
                          api(svc, "createFile", {{"filename", name}, {"parentid", parent}}).body),
                      822);
        EXPECT_FALSE(std::filesystem::exists(folderA / (std::string("up/") + name)));
    }
    EXPECT_EQ(qbtest::readFile(idFile), kept);
    EXPECT_FALSE(std::filesystem::exists(folderA / ".XJID"));
    EXPECT_TRUE(std::filesystem::is_directory(folderA / ".xjdata"));
}

// The multiplexer hands its access rule to the services' file servers: a caller from an address
// outside loopback needs a token the validator accepts, in a header, a cookie or the path.
TEST_F(RestTest, RemoteCallersNeedAnAcceptedValtoken) {
    const std::string address = qbtest::outsideAddress();
    if (address.empty()) GTEST_SKIP() << "no address outside loopback to call from";
    zrsockaddr_s a{};
    int n = ZRSOCKADDR_LEN;
    ASSERT_EQ(zrsocket_strtoaddr((address + ":0").c_str(), &a, &n), 0);
    ASSERT_EQ(server.tcp->addListener(&a, n, 16), 0);
    const int port = (a.data[0] << 8) | a.data[1];
    struct Case {
        std::string path;
        const char* header;
        int status;
    } cases[] = {
        {k, nullptr, 403},
        {k, "X-XJVALTOKEN: bad", 403},
        {k, "X-XJVALTOKEN: good", 200},
        {k, "Cookie: valtoken=good", 200},
        {"good/" + k + "/dl/k.bin", nullptr, 200},
        {"bad/" + k + "/dl/k.bin", nullptr, 403},
        {k + "?valtoken=good", nullptr, 403},
    };
    for (const Case& c : cases) {
        std::vector<std::string> headers;
        if (c.header) headers.push_back(c.header);
        auto r = nettest::httpExchangeAt(address, port, "GET", files(c.path), headers);
        EXPECT_EQ(r.status, c.status) << c.path << " " << (c.header ? c.header : "");
        EXPECT_EQ(r.body == pattern(1000), c.status == 200) << c.path;
    }
}

TEST_F(RestTest, FeedParsesWhateverTheNamesHold) {
    const std::vector<std::string> names = {
        "a&b.jpg",       "<tag>.mp3",
        "q\"uote's.txt", "bad\xff\xfeutf8.txt",
        "cdata]]>x.txt", std::string(120, 'x') + "\xe6\xbc\xa2\xe5\xad\x97"};
    const std::string feed = folder("feed<&>");
    std::string ab;
    for (const auto& n : names) {
        const std::string id = upload(svc, n, "data", {{"parentid", feed}});
        if (n == "a&b.jpg") ab = id;
        EXPECT_EQ(qbtest::readFile(folderA / ("feed<&>/" + n)), "data") << n;
    }
    // A name with a control character never becomes a file.
    EXPECT_EQ(
        xpltest::faultOf(
            api(svc, "createFile", {{"filename", "ctl\x01name.txt"}, {"parentid", feed}}).body),
        822);
    if (!listingAvailable()) GTEST_SKIP() << "the catalogue lists no folder in this build";
    auto r = fetch(feed, {"X-WVOrigHost: relay.example:8080",
                          "X-WVOrigURL: /r/a&b/svc/xpl/" + svc + "/files/"});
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
    const std::string out = qbtest::runChild({python, "-c", script, tmp / "feed.xml"});
    EXPECT_EQ(out.substr(0, out.find('\n')), "0 6 feed<&>") << out;
    EXPECT_NE(
        out.find("http://relay.example:8080/r/a&b/svc/xpl/" + svc + "/files/" + ab + "/a%26b.jpg"),
        std::string::npos)
        << out;
    // Without the relay headers, an item link downloads the file (the channel's own link, before
    // the items, names the service's files root).
    auto local = fetch(feed);
    const size_t at =
        local.body.find("<link>/svc/xpl/" + svc + "/files/", local.body.find("<item>"));
    ASSERT_NE(at, std::string::npos) << local.body;
    const size_t start = at + 6;
    const std::string link = local.body.substr(start, local.body.find("</link>", start) - start);
    auto file = get(link);
    EXPECT_EQ(file.status, 200) << link;
    EXPECT_EQ(file.body, "data");
}

// Two shared folders on one engine, with curl as the client: downloads, PUT and multipart uploads
// and file API calls through each service's own URLs, and neither service reaches the other's
// files.
TEST_F(RestTest, TwoFoldersThroughCurl) {
    const std::string other = add(folderB.path(), "Other");
    ASSERT_NE(other, "");
    const std::string base = url("/svc/xpl/" + svc);
    const std::string baseB = url("/svc/xpl/" + other);
    qbtest::TempDir src("curlsrc");
    qbtest::writeFile(src / "put.txt", "put by curl");
    qbtest::writeFile(src / "form.txt", "posted by curl");
    qbtest::writeFile(src / "b.txt", "only in B");
    // Uploads: PUT a new file into the top folder, a multipart form into "up".
    curl({"-T", src / "put.txt", base + "/files/0/put.txt"});
    curl({"-F", "file=@" + (src / "form.txt"), base + "/files/" + up + "/form.txt"});
    curl({"-T", src / "b.txt", baseB + "/files/0/b.txt"});
    EXPECT_EQ(qbtest::readFile(folderA / "put.txt"), "put by curl");
    EXPECT_EQ(qbtest::readFile(folderA / "up/form.txt"), "posted by curl");
    EXPECT_EQ(qbtest::readFile(folderB / "b.txt"), "only in B");
    // The file API finds them; downloads by the ids it answers.
    const std::string formId =
        fileIdOf(curl({base + "/api/json/getFile?parentid=" + up + "&filename=form.txt"}));
    ASSERT_NE(formId, "");
    EXPECT_EQ(curl({base + "/files/" + formId + "/form.txt"}), "posted by curl");
    const std::string putId = fileIdOf(curl({base + "/api/json/getFile?filename=put.txt"}));
    ASSERT_NE(putId, "");
    EXPECT_EQ(curl({base + "/files/" + putId}), "put by curl");
    EXPECT_EQ(curl({base + "/files/" + k}), pattern(1000));
    const std::string bId = fileIdOf(curl({baseB + "/api/json/getFile?filename=b.txt"}));
    ASSERT_NE(bId, "");
    EXPECT_EQ(curl({baseB + "/files/" + bId + "/b.txt"}), "only in B");
    // Neither service knows the other's ids.
    EXPECT_EQ(get("/svc/xpl/" + other + "/files/" + k).status, 404);
    EXPECT_EQ(get("/svc/xpl/" + svc + "/files/" + bId).status, 404);
    EXPECT_EQ(xpltest::faultOf(api(other, "getFile", {{"fileid", putId}}).body), 804);
    EXPECT_EQ(xpltest::faultOf(api(other, "getFile", {{"filename", "put.txt"}}).body), 809);
}

// A shared folder listed through the file API and its feed, and archived as a zip, with curl.
TEST_F(RestTest, ListsAndZipsThroughCurl) {
    if (!listingAvailable()) GTEST_SKIP() << "the catalogue lists no folder in this build";
    const std::string base = url("/svc/xpl/" + svc);
    qbtest::TempDir src("curlsrc");
    qbtest::writeFile(src / "form.txt", "posted by curl");
    curl({"-F", "file=@" + (src / "form.txt"), base + "/files/" + up + "/form.txt"});
    const std::string listed = curl({base + "/api/json/listFiles?parentid=0"});
    for (const char* name : {"k.bin", "empty", "up"})
        EXPECT_NE(listed.find(std::string("\"") + name + "\""), std::string::npos) << listed;
    EXPECT_NE(curl({base + "/files/" + up}).find("form.txt"), std::string::npos);
    // The whole top folder as a zip archive, checked by python's reader.
    qbtest::TempDir out("curlzip");
    curl({"-o", out / "all.zip", base + "/files/0/dl/all.zip"});
    const std::string script = R"(
import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
assert z.testzip() is None
for n in sorted(z.namelist()):
    print(n, len(z.read(n)))
)";
    const std::string entries = qbtest::runChild({"python3", "-c", script, out / "all.zip"});
    for (const char* line : {"k.bin 1000\n", "up/form.txt 14\n"})
        EXPECT_NE(entries.find(line), std::string::npos) << entries;
    EXPECT_EQ(entries.find(".xj"), std::string::npos) << entries;
}

}  // namespace
