// The file server over a real loopback HTTP server and the plain-folder VFS: the URL grammar as
// a table, uploads, CORS, the access rule and private files seen from an outside address, and
// folders streamed as archives checked by independent readers.
#include "vfs/ktmetaapifileserver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/zrcodec.h"
#include "runtime/zrhttputil.h"
#include "tests/support/logcapture.h"
#include "tests/support/nethelp.h"
#include "tests/support/testutil.h"
#include "tests/vfs/ktvfs_folder.h"

namespace {

namespace fs = std::filesystem;
using qbtest::readFile;
using qbtest::runChild;
using qbtest::TempDir;
using qbtest::writeFile;

// The handler answers below this prefix, but the server is mounted one level up at
// "/svc/xpl/svc1/", so that the albums paths, which do not start with this prefix, reach the
// handler too.
const char* const kPrefix = "/svc/xpl/svc1/files";
const char* const kOrigin = "https://web.quillbox.example";
const std::string kDevice26 = "D0123456789012345678901234";  // a device id is 26 characters

// An HTTP reply taken apart for comparison. The status stays 0 when the bytes held no complete
// header block, so a test can tell a missing answer from a refused one.
struct Reply {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    // A header that is absent and one that is empty both read as "", which lets the tables say
    // "must not be sent" by expecting an empty string.
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? "" : it->second;
    }
};

// Splits raw reply bytes into status, headers and body. Anything too short or without the blank
// line that ends the headers gives the default Reply instead of a partly filled one.
Reply parse(const std::string& raw) {
    Reply r;
    const size_t end = raw.find("\r\n\r\n");
    // Twelve bytes is the length of "HTTP/1.1 200", the least that can hold a status, so the read
    // at offset 9 below stays inside the string.
    if (raw.size() < 12 || end == std::string::npos) return r;
    // Offset 9 skips "HTTP/1.1 " and lands on the first digit of the status; atoi stops at the
    // space after it.
    r.status = atoi(raw.c_str() + 9);
    std::istringstream lines(raw.substr(0, end));
    std::string line;
    // The status line is read and dropped here, because it is not a header and the loop below
    // expects "name: value" lines.
    std::getline(lines, line);
    while (std::getline(lines, line)) {
        // getline splits at "\n" and leaves the "\r". The last header line has none, since the
        // block was cut just before its "\r\n\r\n".
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        // tolower is undefined for negative values, which a plain char can hold, hence the cast to
        // unsigned char.
        for (char& c : name) c = char(tolower((unsigned char)c));
        // At most one space after the colon is dropped. With nothing after the colon, line[colon +
        // 1] is the string's terminating NUL and the value becomes empty. When a header repeats,
        // the last one wins.
        r.headers[name] = line.substr(colon + 1 + (line[colon + 1] == ' ' ? 1 : 0));
    }
    r.body = raw.substr(end + 4);
    // A body of unknown length comes chunked; broken framing stays as it came, for the report.
    std::string body;
    if (r.header("transfer-encoding") == "chunked" && nettest::dechunk(r.body, &body))
        r.body = body;
    return r;
}

// One exchange on a fresh connection (from `from` when given, else loopback).
Reply call(int port, const std::string& method, const std::string& path,
           const std::vector<std::string>& headers = {}, const std::string& body = "",
           const std::string& from = "", bool announceMore = false) {
    // The request carries "Connection: close", so reading until the peer closes collects the whole
    // answer without having to interpret its length first.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, from.empty() ? "127.0.0.1" : from.c_str(), &to.sin_addr);
    if (!from.empty()) {
        // Binding before connecting fixes the source address; port 0 lets the system pick a free
        // one.
        sockaddr_in local = to;
        local.sin_port = 0;
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    }
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    // The Host value is fixed and differs from the real address and port, so the redirect test can
    // see that the Location is built from this header.
    std::string request =
        method + " " + path + " HTTP/1.1\r\nHost: files.test:8080\r\n" + "Connection: close\r\n";
    for (const std::string& h : headers) request += h + "\r\n";
    // PUT and POST announce a length even for an empty body. With announceMore the announced
    // length is 100 above what is sent, so ten bytes are announced as 110 and the server waits for
    // the rest until the stream ends.
    if (!body.empty() || method == "PUT" || method == "POST")
        request +=
            "Content-Length: " + std::to_string(body.size() + (announceMore ? 100 : 0)) + "\r\n";
    request += "\r\n" + body;
    nettest::sendAll(fd, request);
    // A body announced longer than sent: the client goes away mid-upload.
    if (announceMore) shutdown(fd, SHUT_WR);
    // Only the sending half was shut down in the cut-short case, so whatever the server still
    // answers can be read here.
    std::string raw = nettest::readAll(fd, 10000);
    close(fd);
    return parse(raw);
}

// A validator that knows the owner's token and other users' tokens.
int fileServerValidateToken(const char* token, void*) {
    // A request without a token is refused like one with an unknown token, by the same negative
    // result.
    if (!token) return -17;
    if (strcmp(token, "owner-token") == 0) return KTMETAAPI_TOKEN_OWNER;
    // The length 70 stands for the tokens made by tokenOfUser: 52 bytes in base64 without padding
    // take 70 characters. Their content is not examined here, only that they count as some user's.
    if (strcmp(token, "user-token") == 0 || strlen(token) == 70) return KTMETAAPI_TOKEN_USER;
    return -17;
}

// A well-formed valtoken of the user whose id is 16 bytes of `fill`.
std::string tokenOfUser(uint8_t fill) {
    // The first byte is set and the rest are zero, apart from the user id written at bytes 8 to
    // 23.
    uint8_t raw[52] = {0x2F};
    memset(raw + 8, fill, 16);
    char text[80];
    // Padding would bring the text to 72 characters, and fileServerValidateToken, which accepts
    // length 70, would refuse it. The 80-byte buffer leaves room for the terminator.
    zrbase64__encode(raw, sizeof raw, text, sizeof text, ZRBASE64_NOPAD);
    return text;
}

// Gives each test its own share folder, a file next to it that must never be reached, and a
// running server over both. Requests from loopback are served even with tokens the validator does
// not know, such as "tok"; the access rule shows only on connections from an outside address.
class FileServerTest : public ::testing::Test {
  protected:
    // The order matters: the files are written before the VFS opens the folder, the handler needs
    // the VFS, the server needs the handler, and the properties are set through the VFS on files
    // that already exist.
    void SetUp() override {
        share = tmp / "share";
        fs::create_directories(share + "/docs/sub");
        // A folder whose name already ends in an upper-case ZIP extension, to check that its
        // archive does not get a second one.
        fs::create_directories(share + "/Album.ZIP");
        writeFile(share + "/a.txt", "alpha");
        writeFile(share + "/docs/b.txt", "bravo");
        writeFile(share + "/docs/.hidden", "not shown");
        writeFile(share + "/docs/sub/c.txt", "charlie");
        writeFile(share + "/docs/Ünï 日本.txt", "unicode");
        // The name holds a literal "%41". If it were unescaped once too often on the way into an
        // archive, it would become "A" and the unpacked folder would differ from the share.
        writeFile(share + "/docs/quote\"and'apos %41.txt", "odd");
        writeFile(share + "/docs/mine.txt", "private");
        writeFile(share + "/Album.ZIP/x.txt", "x");
        writeFile(share + "/link", "");
        // Lies beside the share, one level above its root, as the target of the climbing paths in
        // the tests.
        writeFile(tmp / "secret.txt", "SECRET");
        // The root is reached as "share/.", so that its name is "." as some VFSs answer.
        ASSERT_EQ(KTVFSFolder__new(vfs.put(), (share + "/.").c_str(), "svc1"), 0);
        // One origin is listed and the validator is set; everything else keeps its default. In
        // particular lookupsNeverWait is left alone here, and LoopFileServerTest turns it on for
        // its own handler.
        KTMetaApiFileServerSettings settings;
        settings.access.validateValtoken = fileServerValidateToken;
        settings.allowedOrigins = {kOrigin};
        ASSERT_EQ(KTMetaApiFileServer__create(handler.put(), vfs.get(), nullptr, kPrefix, settings),
                  0);
        server = std::make_unique<nettest::Server>(handler.get(), "/svc/xpl/svc1/");
        ASSERT_EQ(server->rcListen, 0);
        setProperty("docs/mine.txt", "private", "1");
        // Thirty-two times "a" is the hex form of sixteen 0xaa bytes, so the owner of this file is
        // the user of tokenOfUser(0xaa).
        setProperty("docs/mine.txt", "ownerid", std::string(32, 'a').c_str());
        // The file itself is empty; this property is what makes a request for it answer with a
        // redirect.
        setProperty("link", "linkref", "xxjqb://DEVX:SVCX:FILEX");
    }
    // Sets one metadata property on an existing file. The assertion ends only this helper, not the
    // calling test, and prints the id that was not found.
    void setProperty(const char* id, const char* name, const char* value) {
        KTRef<IKTMetadataFile> file;
        ASSERT_EQ(vfs->getFileByID(nullptr, id, 0, file.put()), 0) << id;
        file->setProperty(name, value);
    }
    Reply get(const std::string& rest, const std::vector<std::string>& headers = {}) {
        return call(server->port, "GET", kPrefix + rest, headers);
    }

    // Members are destroyed in reverse order, so the server stops first, then the handler and the
    // VFS go, and the folder they work on is removed last. Keep this order when adding members.
    TempDir tmp{"qbfsrv"};
    std::string share;
    KTRef<KTVFSFolder> vfs;
    KTRef<IKTHTTPServerHandler> handler;
    std::unique_ptr<nettest::Server> server;
};

// Every form of the grammar by method: what answers, and whether the verb was read.
TEST_F(FileServerTest, TheUrlGrammarReadsEveryFormByMethod) {
    const std::string attach = "attachment; filename*=UTF-8''a.txt";
    // `rest` is appended to kPrefix exactly as written, so each row controls its own leading
    // separator and escapes.
    struct Case {
        const char* method;
        std::string rest;
        int status;
        const char* body;  // null: not checked
        std::string disposition;
    };
    const std::string d = kDevice26;
    // Which part is the file id depends on the number of components and on where a verb stands.
    // "/a.txt/dl/x" is id, verb and name, while "/dev/svc/a.txt" has no verb in the middle and
    // reads as device, service and id. Of the two four-part rows without a verb, the one starting
    // with a 26-character device id ends in a name, and the one starting with "tok" ends in the
    // id.
    const std::vector<Case> cases = {
        {"GET", "/a.txt", 200, "alpha", ""},
        {"GET", "/a.txt/any-name", 200, "alpha", ""},
        {"GET", "/a.txt/dl/x", 200, "alpha", attach},
        {"GET", "/a.txt/rss/x", 200, "alpha", ""},  // a file with rss downloads
        {"HEAD", "/a.txt/dl/x", 404, nullptr, ""},  // read as device, service and file "x"
        {"GET", "/dev/svc/a.txt", 200, "alpha", ""},
        {"GET", "/tok/a.txt/dlie/x", 200, "alpha", attach},
        {"GET", "/dev/svc/a.txt/dl", 200, "alpha", attach},
        {"GET", "/" + d + "/svc/a.txt/name", 200, "alpha", ""},
        {"GET", "/tok/dev/svc/a.txt", 200, "alpha", ""},
        {"HEAD", "/dev/svc/a.txt/dl", 404, nullptr, ""},  // HEAD takes no verb: token "dev"
        {"GET", "/dev/svc/a.txt/dl/name", 200, "alpha", attach},
        {"GET", "/tok/dev/svc/a.txt/dl", 200, "alpha", attach},
        {"GET", "/tok/dev/svc/a.txt/name", 200, "alpha", ""},
        {"GET", "/tok/dev/svc/a.txt/dl/name", 200, "alpha", attach},
        {"GET", "/1/2/3/4/5/6/a.txt", 404, nullptr, ""},
        {"GET", "", 404, nullptr, ""},
        {"GET", "/missing", 404, nullptr, ""},
        // Percent-encoded: "%5C" first makes "\" the only separator, so "/" stays in the id.
        {"GET", "/%61.txt", 200, "alpha", ""},
        {"GET", "%5Cdocs%2Fb.txt", 200, "bravo", ""},
        {"GET", "%5Cdocs%2Fsub%2Fc.txt%5Cx", 200, "charlie", ""},
        // Unescaped the same: the first separator rules; empty parts and the query go.
        {"GET", "\\docs/sub/c.txt\\x", 200, "charlie", ""},
        {"GET", "//a.txt//?v=/dl/x", 200, "alpha", ""},
        // Hostile: climbing, NUL, broken escapes, the variant folder.
        {"GET", "%5C..%2Fsecret.txt", 404, nullptr, ""},
        {"GET", "/..%2F..%2Fsecret.txt", 404, nullptr, ""},
        {"GET", "/a.txt%00.jpg", 404, nullptr, ""},
        {"GET", "/a.txt%zz", 400, nullptr, ""},
        {"GET", "/.xjdata", 404, nullptr, ""},
        {"HEAD", "/a.txt", 200, "", ""},
        {"DELETE", "/a.txt", 500, nullptr, ""},
        {"PROPFIND", "/a.txt", 500, nullptr, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.rest);
        Reply r = call(server->port, c.method, kPrefix + c.rest);
        EXPECT_EQ(r.status, c.status);
        // Error rows leave the body open. The HEAD row that succeeds gives "" instead, and so does
        // check that no body came.
        if (c.body) {
            EXPECT_EQ(r.body, c.body);
        }
        // Compared on every row, so a plain download or an error that carried an attachment header
        // would fail as well.
        EXPECT_EQ(r.header("content-disposition"), c.disposition);
        if (!c.disposition.empty()) {
            // An attachment goes out as plain bytes whatever the file's extension says, so a
            // browser saves it and does not display it.
            EXPECT_EQ(r.header("content-type"), "application/octet-stream");
        }
    }
    EXPECT_EQ(readFile(tmp / "secret.txt"), "SECRET");
}

// The longest albums form is token, album, device, service and file id, then an optional name or a
// verb with a name. Parts missing from the path may come from cookies or the token header, which
// is why the shorter rows bring those along.
TEST_F(FileServerTest, TheAlbumsFormTakesCookiesAndCutsALongVerb) {
    const std::string albums = "/svc/xpl/svc1/albums/";
    struct Case {
        std::string path;
        std::vector<std::string> headers;
        int status;
        std::string disposition;
    };
    // The "tok" and "t" tokens mean nothing to the validator; these calls come from loopback and
    // succeed regardless. What the rows check is which component ends up as the file id.
    const std::vector<Case> cases = {
        {albums + "tok/album/dev/svc/a.txt", {}, 200, ""},
        {albums + "tok/album/dev/svc/a.txt/some-name", {}, 200, ""},
        {albums + "tok/album/dev/svc/a.txt/dl/name", {}, 200, "attachment; filename*=UTF-8''a.txt"},
        // 40 characters of verb are cut to 31; the file id stays "a.txt".
        {albums + "tok/album/dev/svc/a.txt/dl" + std::string(38, 'x') + "/n",
         {},
         200,
         "attachment; filename*=UTF-8''a.txt"},
        {albums + "album/a.txt", {"Cookie: valtoken=t; deviceid=dev; serviceid=svc"}, 200, ""},
        {albums + "album/svc/a.txt", {"X-XJVALTOKEN: t", "Cookie: deviceid=dev"}, 200, ""},
        {albums + "tok/album/dev/svc/missing", {}, 404, ""},
        {albums + "tok/album/dev/svc/..%2Fsecret.txt", {}, 404, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Reply r = call(server->port, "GET", c.path, c.headers);
        EXPECT_EQ(r.status, c.status);
        // Only a success has a defined body; for failures the status and the missing disposition
        // are enough.
        if (c.status == 200) {
            EXPECT_EQ(r.body, "alpha");
        }
        EXPECT_EQ(r.header("content-disposition"), c.disposition);
    }
}

// The file's name must come from the URL, whether the content is a raw PUT body or a part of a
// POST form, and no spelling of that name may lead out of the share.
TEST_F(FileServerTest, PutAndPostWriteFilesAndNeverLeaveTheShare) {
    struct Case {
        const char* method;
        std::string path;
        std::string body;
        int status;
        std::string file;  // relative to the share, "" when nothing may be written
    };
    const std::string albums = "/svc/xpl/svc1/albums/tok/album/dev/svc/";
    // The part's own filename climbs out of the folder on purpose. It must have no effect: the
    // rows expect the file under the URL's name, and the loop after the table looks for
    // "ignored.txt".
    const std::string form =
        "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; "
        "filename=\"../../ignored.txt\"\r\nContent-Type: text/plain\r\n\r\n"
        "posted\r\n--XyZ--\r\n";
    // A first component of "0" names the root as the parent and the next one the new file; a lone
    // name that does not exist yet is created in the root. Two rows overwrite a.txt, which is fine
    // because each row is checked right after its own request.
    const std::vector<Case> cases = {
        {"PUT", std::string(kPrefix) + "/0/new.txt", "put body", 200, "new.txt"},
        {"PUT", std::string(kPrefix) + "/root.txt", "in the root", 200, "root.txt"},
        {"PUT", std::string(kPrefix) + "/docs/in-docs.txt", "in docs", 200, "docs/in-docs.txt"},
        {"PUT", std::string(kPrefix) + "/a.txt", "replaced", 200, "a.txt"},
        {"PUT", albums + "0/albums.txt", "via albums", 200, "albums.txt"},
        {"POST", std::string(kPrefix) + "/0/posted.txt", form, 200, "posted.txt"},
        {"POST", std::string(kPrefix) + "/a.txt/stream/x", form, 200, "a.txt"},
        // Names that are not one plain component are refused before anything is made.
        {"PUT", std::string(kPrefix) + "%5C..%2Fevil.txt", "x", 404, ""},
        {"PUT", std::string(kPrefix) + "/0/..%5Cevil.txt", "x", 404, ""},
        {"PUT", std::string(kPrefix) + "/0/.xjdata", "x", 404, ""},
        {"PUT", std::string(kPrefix) + "/0/bad%01name", "x", 404, ""},
        {"PUT", albums + "0/x/../../evil.txt", "x", 404, ""},
        // Not percent-decoded: a literal name inside the share.
        {"POST", albums + "0/x/..%2F..%2Fevil.txt", form, 200, "..%2F..%2Fevil.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        std::vector<std::string> headers;
        if (std::string(c.method) == "POST")
            headers.push_back("Content-Type: multipart/form-data; boundary=XyZ");
        Reply r = call(server->port, c.method, c.path, headers, c.body);
        EXPECT_EQ(r.status, c.status);
        if (!c.file.empty()) {
            // For a POST the file must hold only the part's content, "posted", without the
            // boundary lines and part headers around it.
            EXPECT_EQ(readFile(share + "/" + c.file),
                      std::string(c.method) == "POST" ? "posted" : c.body);
        }
    }
    // Seen from the share, "../evil.txt" is the temporary folder and "../../evil.txt" the one
    // above it, so a name that climbed one or two levels would be found.
    for (const char* evil : {"evil.txt", "../evil.txt", "../../evil.txt", "ignored.txt"})
        EXPECT_FALSE(fs::exists(share + "/" + evil)) << evil;
    EXPECT_FALSE(fs::exists(tmp / "evil.txt"));
    // A variant goes where the VFS keeps variants, not over the file.
    Reply r = call(server->port, "PUT", std::string(kPrefix) + "/dev/svc/docs/tn", {}, "thumb");
    EXPECT_EQ(r.status, 404) << "a folder takes no variant";
    // This relies on the table above, which created root.txt. The path is device, service, id and
    // the variant "tn", and the last check shows that the file's own content survived.
    r = call(server->port, "PUT", std::string(kPrefix) + "/dev/svc/root.txt/tn", {}, "thumb");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(readFile(share + "/root.txt"), "in the root");
}

// Each row uploads under a name that does not exist before, so finding a file afterwards means a
// failed upload left something behind.
TEST_F(FileServerTest, FailedUploadsAnswerAFailureAndLeaveNoFileBehind) {
    struct Case {
        const char* what;
        const char* method;
        std::string name;
        std::vector<std::string> headers;
        std::string body;
        bool cutShort;
        int status;
    };
    const std::vector<Case> cases = {
        {"PUT cut short", "PUT", "cut.txt", {}, "ten bytes!", true, 404},
        {"POST without a boundary",
         "POST",
         "nob.txt",
         {"Content-Type: multipart/form-data"},
         "x",
         false,
         400},
        {"POST without a file part",
         "POST",
         "nofile.txt",
         {"Content-Type: multipart/form-data; boundary=B"},
         "--B\r\nContent-Disposition: form-data; name=\"field\"\r\n\r\nvalue\r\n--B--\r\n",
         false,
         400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reply r = call(server->port, c.method, std::string(kPrefix) + "/0/" + c.name, c.headers,
                       c.body, "", c.cutShort);
        // A client that stopped in the middle is judged by the missing file alone; the status is
        // compared where the whole request was delivered.
        if (!c.cutShort) {
            EXPECT_EQ(r.status, c.status);
        }
        EXPECT_FALSE(fs::exists(share + "/" + c.name));
    }
}

TEST_F(FileServerTest, CorsAnswersOnlyListedOrigins) {
    // Sends what a browser sends before a cross-origin request: the method and the header it
    // intends to use. An empty origin leaves the Origin header out altogether instead of sending
    // it empty.
    auto preflight = [&](const std::string& origin, const std::string& method) {
        std::vector<std::string> h = {"Access-Control-Request-Method: " + method,
                                      "Access-Control-Request-Headers: X-XJVALTOKEN"};
        if (!origin.empty()) h.push_back("Origin: " + origin);
        return call(server->port, "OPTIONS", std::string(kPrefix) + "/a.txt", h);
    };
    Reply r = preflight(kOrigin, "PUT");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("access-control-allow-origin"), kOrigin);
    EXPECT_EQ(r.header("access-control-allow-methods"), "GET, HEAD, PUT, POST, OPTIONS");
    // The answer names the header that the preflight asked for; without it a browser would not let
    // a page send its token this way.
    EXPECT_EQ(r.header("access-control-allow-headers"), "X-XJVALTOKEN");
    r = preflight("https://evil.example", "PUT");
    // Without this header the browser stops the page's request, so its absence is the refusal.
    EXPECT_EQ(r.header("access-control-allow-origin"), "");
    EXPECT_EQ(preflight(kOrigin, "DELETE").status, 405);
    EXPECT_EQ(preflight("", "PUT").header("access-control-allow-origin"), "");

    r = get("/a.txt", {std::string("Origin: ") + kOrigin});
    EXPECT_EQ(r.header("access-control-allow-origin"), kOrigin);
    // The answer differs by origin, and Vary tells caches to keep them apart. Otherwise a copy
    // stored for one origin could be handed to another.
    EXPECT_EQ(r.header("vary"), "Origin");
    r = get("/a.txt", {"Origin: https://evil.example"});
    // The file is still sent to an unlisted origin. It is the browser that withholds the content
    // from the page when the allow header is missing.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("access-control-allow-origin"), "");
}

TEST_F(FileServerTest, ALinkRedirectsAndRepeatsOnlyAPathToken) {
    Reply r = get("/link");
    EXPECT_EQ(r.status, 302);
    // The double slash is the empty place of the token, since this request had none in its path.
    // Scheme and host follow the request's Host header.
    EXPECT_EQ(r.header("location"), "http://files.test:8080/svc/xpl/SVCX/files//DEVX/SVCX/FILEX/");
    r = get("/tok/dev/svc/link");
    EXPECT_EQ(r.header("location"),
              "http://files.test:8080/svc/xpl/SVCX/files/tok/DEVX/SVCX/FILEX/");
    r = get("/dev/svc/link", {"X-XJVALTOKEN: header-token"});
    // A token sent in a header was not part of the URL. Copying it into the Location would put it
    // where browser histories and logs keep it.
    EXPECT_EQ(r.header("location").find("header-token"), std::string::npos);
}

// A valtoken the URL path carries shows masked in the access line, as one in a header or the
// query does, in every form that reads it from the path and however the peer escaped it.
TEST_F(FileServerTest, AValtokenInThePathShowsMaskedInTheAccessLine) {
    const std::string token = "path-secret-token";
    std::string escaped;
    for (char ch : token) {
        // Room for a percent sign, two hex digits and the terminator: "p" becomes "%70". Every
        // character is escaped, even those that need no escaping, so the token's plain text does
        // not occur in the request.
        char hex[4];
        snprintf(hex, sizeof hex, "%%%02X", (unsigned char)ch);
        escaped += hex;
    }
    for (const std::string& sent : {token, escaped}) {
        const std::string files = std::string(kPrefix) + "/" + sent;
        for (const std::string& path :
             {files + "/a.txt/dl/a.txt", files + "/dev/svc/a.txt", files + "/dev/svc/a.txt/dl",
              files + "/dev/svc/a.txt/dl/a.txt",
              "/svc/xpl/svc1/albums/" + sent + "/al/d/s/a.txt"}) {
            // The line is written by a server thread, not by this one, so the capture has to cover
            // all threads.
            qbtest::LogCapture log(ZRLOG_ACCESS, qbtest::LogCapture::kAllThreads);
            const Reply r = call(server->port, "GET", path);
            log.stop();
            // The token is not a valid one and the status is of no interest, but some answer must
            // have come. Without an exchange there would be no access line to check.
            EXPECT_NE(r.status, 0) << path;
            const std::string text = log.text();
            EXPECT_EQ(text.find(token), std::string::npos) << path << ": " << text;
            EXPECT_EQ(text.find(escaped), std::string::npos) << path << ": " << text;
            // The mask is twelve characters wide for the 17-character token and for its
            // 51-character escaped form alike, so it does not give the length away. This check
            // also proves that the line was captured, without which the two searches above would
            // pass on empty text.
            EXPECT_NE(text.find("/XXXXXXXXXXXX/"), std::string::npos) << path << ": " << text;
        }
    }
}

TEST_F(FileServerTest, OutsideCallersNeedATokenAndPrivateFilesStayTheirOwners) {
    // On a machine with only loopback there is no way to appear as an outside caller, so the test
    // is skipped instead of failing.
    const std::string address = qbtest::outsideAddress();
    if (address.empty()) GTEST_SKIP() << "no address outside loopback to call from";
    zrsockaddr_s a{};
    int n = ZRSOCKADDR_LEN;
    // Port 0 lets the system choose; addListener leaves the chosen port in `a`, from where it is
    // read below.
    ASSERT_EQ(zrsocket_strtoaddr((address + ":0").c_str(), &a, &n), 0);
    ASSERT_EQ(server->tcp->addListener(&a, n, 16), 0);
    // The port is in the first two bytes, high byte first: 0x1F and 0x90 give 8080.
    const int port = (a.data[0] << 8) | a.data[1];
    auto remote = [&](const std::string& method, const std::string& rest,
                      const std::vector<std::string>& headers, const std::string& body = "") {
        return call(port, method, kPrefix + rest, headers, body, address);
    };
    // This fill matches the ownerid set on docs/mine.txt in SetUp, and the next one is a different
    // user with an equally well-formed token.
    const std::string ownerOfFile = tokenOfUser(0xaa);
    const std::string other = tokenOfUser(0xbb);
    struct Case {
        const char* method;
        std::string rest;
        std::vector<std::string> headers;
        int status;
    };
    // Two kinds of refusal must stay distinct. A caller without an accepted token gets 403 for
    // anything. A known user who asks for another's private file gets 404, as if it did not exist,
    // so the answer does not reveal that it does.
    const std::vector<Case> cases = {
        {"GET", "/a.txt", {}, 403},
        {"GET", "/a.txt", {"X-XJVALTOKEN: forged"}, 403},
        {"PUT", "/0/remote.txt", {}, 403},
        {"POST", "/0/remote.txt", {"Content-Type: multipart/form-data; boundary=B"}, 403},
        {"GET", "/a.txt", {"X-XJVALTOKEN: user-token"}, 200},
        {"GET", "/a.txt", {"Cookie: valtoken=user-token"}, 200},
        {"GET", "/user-token/a.txt/dl/x", {}, 200},
        {"GET", "%5Cdocs%2Fmine.txt", {"X-XJVALTOKEN: user-token"}, 404},
        {"GET", "%5Cdocs%2Fmine.txt", {"X-XJVALTOKEN: " + other}, 404},
        {"GET", "%5Cdocs%2Fmine.txt", {"X-XJVALTOKEN: " + ownerOfFile}, 200},
        {"GET", "%5Cdocs%2Fmine.txt", {"X-XJVALTOKEN: owner-token"}, 200},
        {"PUT", "%5Cdocs%2Fmine.txt", {"X-XJVALTOKEN: user-token"}, 404},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.rest);
        // The body "x" goes along with every request. For the refused PUT rows it is the content
        // that must not appear in the two files checked below.
        EXPECT_EQ(remote(c.method, c.rest, c.headers, "x").status, c.status);
    }
    EXPECT_EQ(readFile(share + "/docs/mine.txt"), "private");
    EXPECT_FALSE(fs::exists(share + "/remote.txt"));
    // Folder walks leave the private file out for other users, as the feed does.
    for (const char* verb : {"/dl/x", ""}) {
        Reply r = remote("GET", std::string("/docs") + verb, {"X-XJVALTOKEN: user-token"});
        EXPECT_EQ(r.status, 200);
        EXPECT_NE(r.body.find("b.txt"), std::string::npos);
        EXPECT_EQ(r.body.find("mine.txt"), std::string::npos) << verb;
        r = remote("GET", std::string("/docs") + verb, {"X-XJVALTOKEN: owner-token"});
        // The owner's view shows that the file is really part of the walk; otherwise its absence
        // for the other user would prove nothing.
        EXPECT_NE(r.body.find("mine.txt"), std::string::npos) << verb;
    }
}

TEST_F(FileServerTest, FoldersAnswerFeedsAndArchivesNamedAfterThem) {
    Reply r = get("/docs");
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("<rss"), std::string::npos);
    EXPECT_EQ(r.body.find(".hidden"), std::string::npos);
    // An item's link is the server's prefix, "/", the file's id and its name.
    r = get("/0");
    // The file's id and its name are both "a.txt" in the root, hence the repeated component in the
    // link.
    EXPECT_NE(r.body.find(std::string("<link>") + kPrefix + "/a.txt/a.txt</link>"),
              std::string::npos)
        << r.body;
    struct Case {
        std::string rest;
        std::vector<std::string> headers;
        std::string disposition;
    };
    // The archive takes the folder's name plus ".zip", unless the name already ends so in any
    // case. The root is called "." here, so its archive is named after the URL's last part,
    // "Holiday". The User-Agent picks the header form: the MSIE rows get a quoted filename with
    // both verbs, and the others get filename*.
    const std::vector<Case> cases = {
        {"/docs/dl/x", {}, "attachment; filename*=UTF-8''docs.zip"},
        {"/Album.ZIP/dl/x", {}, "attachment; filename*=UTF-8''Album.ZIP"},
        {"/0/dl/Holiday", {}, "attachment; filename*=UTF-8''Holiday.zip"},
        {"/docs/dlie/x",
         {"User-Agent: Mozilla/4.0 (compatible; MSIE 8.0; Windows NT 6.1)"},
         "attachment; filename=\"docs.zip\""},
        {"/Album.ZIP/dl/x", {"User-Agent: MSIE"}, "attachment; filename=\"Album.ZIP\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rest);
        r = get(c.rest, c.headers);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("content-type"), "application/zip");
        EXPECT_EQ(r.header("content-disposition"), c.disposition);
        // "PK" are the first two bytes of a ZIP entry's header.
        EXPECT_EQ(r.body.substr(0, 2), "PK");
    }
    // HEAD reads a verb only in the six-component form: the archive's headers, no body.
    r = call(server->port, "HEAD", std::string(kPrefix) + "/dev/svc/docs/dl");
    EXPECT_EQ(r.status, 404) << "HEAD takes no verb here";
    r = call(server->port, "HEAD", std::string(kPrefix) + "/tok/dev/svc/docs/dl/x");
    // Token, device, service, id, verb and name make the six components; the request above it
    // lacks token and name and is read differently.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "application/zip");
    EXPECT_EQ(r.body, "");
}

// A file's name with characters that need escaping, and names long enough to be cut.
TEST_F(FileServerTest, AttachmentNamesAreEscapedAndCutAtWholeEscapes) {
    // Ten plain letters, eighty characters of three bytes each and the extension make 254 bytes,
    // just within the 255 that common file systems allow for a name.
    std::string longName = std::string(10, 'n');
    for (int i = 0; i < 80; ++i) longName += "日";
    longName += ".txt";  // 254 bytes, 734 escaped: more than a header value may hold
    writeFile(share + "/" + longName, "long");
    writeFile(share + "/q\"uote;x.txt", "quoted");
    Reply r = get("/q%22uote;x.txt/dl/x", {"User-Agent: MSIE 6"});
    EXPECT_EQ(r.body, "quoted");
    // The quote and the semicolon stay percent-encoded inside the quoted value; a bare quote would
    // end the filename early.
    EXPECT_EQ(r.header("content-disposition"), "attachment; filename=\"q%22uote%3Bx.txt\"");
    // Escaping makes three characters of one byte at worst, plus the terminator. The encoder's
    // result is the length written, and the next line cuts the string to it.
    std::string escaped(longName.size() * 3 + 1, '\0');
    escaped.resize(size_t(KTURL__encodePath(longName.c_str(), escaped.data(), escaped.size(), 0)));
    r = get("/" + escaped + "/dl/x");
    EXPECT_EQ(r.body, "long");
    const std::string value = r.header("content-disposition");
    EXPECT_LE(value.size(), 511u);
    // rfind with position 0 can match only at the start, so this is a "starts with" check: the
    // prefix, the plain letters and the first escaped character.
    EXPECT_EQ(value.rfind("attachment; filename*=UTF-8''" + std::string(10, 'n') + "%E6%97%A5", 0),
              0u)
        << value;
    // Never a partial escape at the end.
    const size_t percent = value.rfind('%');
    // The cut falls within the long run of escapes, so the value must end in a complete "%XX",
    // with the last percent sign three from the end. The prefix and the ten letters take 39 bytes,
    // which leaves room for at most 157 whole escapes in 511.
    EXPECT_EQ(percent + 3, value.size()) << value;
}

TEST_F(FileServerTest, StreamedArchivesPassEveryReaderAndUnpackToTheFolder) {
    const std::string url = server->url(std::string(kPrefix) + "/docs/dl/x");
    // tee stores the bytes that pass through the pipe, so the readers below test the same download
    // that bsdtar listed while it was arriving.
    const std::string archive = tmp / "docs.zip";
    // bsdtar reads the archive from the HTTP connection through a pipe, as it arrives.
    const std::string listing =
        runChild({"sh", "-c",
                  "curl -sf '" + url + "' | tee '" + archive + "' | LC_ALL=C.UTF-8 bsdtar -tvf -"});
    // bsdtar cannot seek in a pipe, so this listing also shows that the entries can be read from
    // front to back, without the directory at the archive's end.
    EXPECT_NE(listing.find("docs/sub/c.txt"), std::string::npos) << listing;
    runChild(qbtest::inUtf8Locale({"unzip", "-tq", archive}));
    runChild(qbtest::inUtf8Locale({"7z", "t", archive}));
    // testzip reads every entry and returns None only when all checksums match. The sorted names
    // are printed so that the test can search them as text.
    const std::string names = runChild(
        {"python3", "-c",
         "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1])\nassert z.testzip() is None\n"
         "print('\\n'.join(sorted(z.namelist())))",
         archive});
    EXPECT_NE(names.find("docs/Ünï 日本.txt"), std::string::npos) << names;
    EXPECT_EQ(names.find(".hidden"), std::string::npos);
    const std::string out = tmp / "unpacked";
    runChild(qbtest::inUtf8Locale({"unzip", "-q", archive, "-d", out}));
    // The comparison runs both ways, so an extra file in the archive counts as much as a missing
    // one. Hidden names are excluded because the share has one that the archive must leave out.
    runChild({"diff", "-r", "-x", ".*", share + "/docs", out + "/docs"});
}

// Where the file server's exchanges ran: "loop", "pool", or "declined" (given up on the loop).
class WhereHandler : public KTObjImpl<IKTHTTPServerHandler> {
  public:
    // Wraps a handler without changing its answers. It takes a reference of its own, so the inner
    // handler lives as long as the wrapper.
    explicit WhereHandler(IKTHTTPServerHandler* inner)
        : inner_(KTRef<IKTHTTPServerHandler>::retain(inner)) {}
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ || iid == KTTYPE_IID_IKTHTTPSERVERHANDLER)
            return KTObj__answer(static_cast<IKTHTTPServerHandler*>(this), out);
        return ZR_ENOENT;
    }
    int check(IKTHTTPServerClientExt* c, IKTHTTPServerRequestExt* rq) override {
        return inner_->check(c, rq);
    }
    int handle(IKTHTTPServerClientExt* c, IKTHTTPServerRequestExt* rq,
               IKTHTTPServerResponseExt* rs) override {
        // The inner handler runs before the lock is taken, so the mutex never covers file or
        // network work, only the short write of last_.
        const int rc = inner_->handle(c, rq, rs);
        std::lock_guard<std::mutex> lock(mutex_);
        // ZR_EAGAIN on the loop means the handler gave the exchange up there. When a pool thread
        // then runs it, this line is reached a second time and "pool" replaces "declined", so the
        // tests see where the exchange ended.
        last_ = KTHTTPServer__isOnLoop(rs) != 1 ? "pool" : rc == ZR_EAGAIN ? "declined" : "loop";
        return rc;
    }
    // Reading also clears the value, so a request that never reached the handler shows as "" and
    // not as the previous request's place.
    std::string last() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string out = last_;
        last_.clear();
        return out;
    }

  private:
    KTRef<IKTHTTPServerHandler> inner_;
    std::mutex mutex_;
    std::string last_;
};

// The same file server on one event loop that serves small downloads itself: every answer
// equals the pool's (statuses, validators, ranges, conditional GET, HEAD), only small regular
// files are served on the loop, and a large download left unread blocks neither the loop nor
// the next client.
class LoopFileServerTest : public FileServerTest {
  protected:
    // The base SetUp must run first: it makes the share and the VFS that the second handler is
    // built on. Both servers then serve the same folder, which makes their answers comparable.
    void SetUp() override {
        FileServerTest::SetUp();
        std::string big(kBig, '\0');
        // The pattern repeats every 251 bytes, which does not divide any power-of-two block size,
        // so a block that is lost, repeated or swapped shows up as a mismatch.
        for (size_t i = 0; i < big.size(); ++i) big[i] = char(i % 251);
        writeFile(share + "/big.bin", big);
        // Exactly kLoopBytes long, the size at the limit, which is still expected to be served on
        // the loop.
        writeFile(share + "/edge.bin", std::string(size_t(KTMetaApiFileServer::kLoopBytes), 'e'));
        KTMetaApiFileServerSettings settings;
        settings.access.validateValtoken = fileServerValidateToken;
        // States that this VFS answers lookups without blocking, the condition for doing them on
        // the event loop.
        settings.lookupsNeverWait = true;
        ASSERT_EQ(
            KTMetaApiFileServer__create(loopFiles.put(), vfs.get(), nullptr, kPrefix, settings), 0);
        where.reset(new WhereHandler(loopFiles.get()));
        nettest::ServerOptions o;
        // With a single loop, anything that blocks it stops every connection of this server, so
        // blocking cannot hide behind another loop.
        o.eventLoops = 1;
        loopServer = std::make_unique<nettest::Server>(where.get(), "/svc/xpl/svc1/", o);
        ASSERT_EQ(loopServer->rcListen, 0);
    }
    // Stops the loop server while the wrapper, the handler and the base fixture's VFS, all of
    // which it uses, still exist.
    void TearDown() override { loopServer.reset(); }
    static constexpr size_t kBig = 16u << 20;  // past what loopback sockets buffer
    KTRef<IKTHTTPServerHandler> loopFiles;
    KTRef<WhereHandler> where;
    std::unique_ptr<nettest::Server> loopServer;
};

TEST_F(LoopFileServerTest, LoopAndPoolGiveTheSameAnswers) {
    const std::string etag = get("/a.txt").header("etag");
    // The validator: the file's modification time (ms) and size, in hex.
    struct stat st {};
    ASSERT_EQ(stat((share + "/a.txt").c_str(), &st), 0);
    char expected[40];
    // A file changed 1.5 seconds after the epoch with 5 bytes gives 1500 and 5, that is "5dc-5".
    // The nanoseconds are cut to whole milliseconds, not rounded.
    snprintf(expected, sizeof expected, "%llx-%llx",
             (unsigned long long)(st.st_mtim.tv_sec * 1000 + st.st_mtim.tv_nsec / 1000000),
             (unsigned long long)st.st_size);
    EXPECT_EQ(etag, expected);
    struct Case {
        const char* method;
        std::string rest;
        std::vector<std::string> headers;
        int status;
        const char* served;  // where the loop server's exchange ended
    };
    // The ranges count on the five bytes of "alpha": "0-1" is "al", "-2" and "3-" are both "ha",
    // and "9-20" starts past the end and gives 416. The size of the file decides the place, not
    // the size of the answer, so a hundred-byte range or a HEAD of big.bin still goes to the pool.
    const std::vector<Case> cases = {
        {"GET", "/a.txt/a.txt", {}, 200, "loop"},
        {"GET", "/a.txt/dl/x", {}, 200, "loop"},
        {"HEAD", "/a.txt", {}, 200, "loop"},
        {"GET", "/a.txt", {"Range: bytes=0-1"}, 206, "loop"},
        {"GET", "/a.txt", {"Range: bytes=1-2"}, 206, "loop"},
        {"GET", "/a.txt", {"Range: bytes=-2"}, 206, "loop"},
        {"GET", "/a.txt", {"Range: bytes=3-"}, 206, "loop"},
        {"HEAD", "/a.txt", {"Range: bytes=1-2"}, 206, "loop"},
        {"GET", "/a.txt", {"Range: bytes=9-20"}, 416, "loop"},
        {"GET", "/a.txt", {"If-None-Match: " + etag}, 304, "loop"},
        {"HEAD", "/a.txt", {"If-None-Match: " + etag}, 304, "loop"},
        {"GET", "/a.txt", {"If-None-Match: \"other\""}, 200, "loop"},
        {"GET", "/edge.bin", {}, 200, "loop"},
        {"GET", "/missing", {}, 404, "loop"},
        {"GET", "/a.txt%zz", {}, 400, "loop"},
        {"GET", "/big.bin", {}, 200, "pool"},
        {"GET", "/big.bin", {"Range: bytes=100-199"}, 206, "pool"},
        {"HEAD", "/big.bin", {}, 200, "pool"},
        {"GET", "/docs/dl/x", {}, 200, "pool"},
        {"GET", "/docs", {}, 200, "pool"},
        {"OPTIONS", "/a.txt", {"Origin: " + std::string(kOrigin)}, 405, "pool"},
    };
    // What may differ between two answers a moment apart.
    const std::vector<std::string> clock = {"date", "expires", "cache-control"};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.rest +
                     (c.headers.empty() ? "" : " " + c.headers[0]));
        Reply pool = call(server->port, c.method, kPrefix + c.rest, c.headers);
        Reply loop = call(loopServer->port, c.method, kPrefix + c.rest, c.headers);
        // Only the loop server has the WhereHandler in front, so this refers to the second of the
        // two calls.
        EXPECT_EQ(where->last(), c.served);
        EXPECT_EQ(pool.status, c.status);
        EXPECT_EQ(loop.status, pool.status);
        for (const std::string& name : clock) {
            // Both answers must agree on whether the header is there at all; only its value is
            // then taken out of the comparison.
            EXPECT_EQ(loop.headers.count(name), pool.headers.count(name)) << name;
            pool.headers.erase(name);
            loop.headers.erase(name);
        }
        EXPECT_EQ(loop.headers, pool.headers);
        EXPECT_EQ(loop.body.size(), pool.body.size());
        // A plain truth check, because EXPECT_EQ would print both bodies on failure, and one row
        // has 16 MiB.
        EXPECT_TRUE(loop.body == pool.body);
    }
}

// A caller whose token must be checked is given up on the loop before any check and served by
// a pool thread from what the loop read: the validator is asked once per download, and a refused
// token is refused once.
TEST_F(LoopFileServerTest, ATokenIsCheckedOncePerDownloadTheLoopGaveUp) {
    const std::string address = qbtest::outsideAddress();
    if (address.empty()) GTEST_SKIP() << "no address outside loopback to call from";
    // Static, so that the lambda below can use it without a capture and still convert to a plain
    // function pointer; atomic, because the server's threads count while the test thread reads.
    static std::atomic<int> asked{0};
    KTMetaApiFileServerSettings settings;
    settings.access.validateValtoken = [](const char* token, void* context) {
        ++asked;
        return fileServerValidateToken(token, context);
    };
    // The settings are replaced as a whole, so this has to be set again. Without it the loop would
    // have no part in these downloads and the test would not show the handover.
    settings.lookupsNeverWait = true;
    static_cast<KTMetaApiFileServer*>(loopFiles.get())->setSettings(settings);
    zrsockaddr_s a{};
    int n = ZRSOCKADDR_LEN;
    ASSERT_EQ(zrsocket_strtoaddr((address + ":0").c_str(), &a, &n), 0);
    ASSERT_EQ(loopServer->tcp->addListener(&a, n, 16), 0);
    const int port = (a.data[0] << 8) | a.data[1];
    struct Case {
        std::string rest;
        std::vector<std::string> headers;
        int status;
        const char* body;
    };
    // The validator is asked even when the file is missing, and a token in the path counts like
    // one in the header.
    const std::vector<Case> cases = {
        {"/a.txt", {"X-XJVALTOKEN: user-token"}, 200, "alpha"},
        {"/user-token/a.txt/dl/x", {}, 200, "alpha"},
        {"/missing", {"X-XJVALTOKEN: user-token"}, 404, ""},
        {"/a.txt", {"X-XJVALTOKEN: forged"}, 403, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rest);
        // Each row starts from zero, so the check at the end counts the calls of one download.
        asked = 0;
        const Reply r = call(port, "GET", kPrefix + c.rest, c.headers, "", address);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(where->last(), "pool");
        // A check made on the loop before giving up would add to the one made in the pool, and the
        // count would be 2.
        EXPECT_EQ(asked.load(), 1);
    }
}

TEST_F(LoopFileServerTest, AnUnreadLargeDownloadBlocksNeitherTheLoopNorOtherClients) {
    // This client sends a request and reads little more than the headers. The 16 MiB body does not
    // fit in the socket buffers, so the server is left with data it cannot send yet.
    const int stalled = nettest::connectTo(loopServer->port);
    nettest::sendAll(stalled, std::string("GET ") + kPrefix + "/big.bin HTTP/1.1\r\n\r\n");
    // Once its exchange ended, the rest of the answer waits on the peer, not on a thread.
    std::string got = nettest::readUntil(stalled, "\r\n\r\n", 1, 10000);
    // The headers must have arrived before the other clients start, so that the large answer is
    // really under way by then.
    ASSERT_NE(got.find("\r\n\r\n"), std::string::npos);
    // Small downloads keep being served on the one loop, on fresh and kept connections.
    const int kept = nettest::connectTo(loopServer->port);
    // Each round uses two fresh connections and one that stays open, all on the same loop as the
    // stalled download. A blocked loop would leave these reads without their "alpha" or "bravo".
    for (int i = 0; i < 20; ++i) {
        Reply r = call(loopServer->port, "GET", std::string(kPrefix) + "/a.txt");
        EXPECT_EQ(r.body, "alpha");
        r = call(loopServer->port, "GET", std::string(kPrefix) + "%5Cdocs%2Fb.txt");
        EXPECT_EQ(r.body, "bravo");
        nettest::sendAll(kept, std::string("GET ") + kPrefix + "/a.txt HTTP/1.1\r\n\r\n");
        EXPECT_NE(nettest::readUntil(kept, "alpha", 1, 10000).find("alpha"), std::string::npos);
    }
    close(kept);
    // The stalled reader then gets every byte, in order.
    bool closed = false;
    // `got` already holds the headers and perhaps the start of the body. The request did not ask
    // to close the connection, so the byte count ends the loop; a closed connection or a read that
    // brings nothing ends it too.
    while (!closed) {
        const size_t at = got.find("\r\n\r\n");
        if (got.size() - at - 4 >= kBig) break;
        const std::string more = nettest::readAll(stalled, 2000, &closed);
        if (more.empty()) break;
        got += more;
    }
    close(stalled);
    const std::string body = got.substr(got.find("\r\n\r\n") + 4);
    // The length is settled first, so the comparison below covers exactly the whole file.
    ASSERT_EQ(body.size(), kBig);
    bool inOrder = true;
    for (size_t i = 0; i < body.size() && inOrder; ++i) inOrder = body[i] == char(i % 251);
    EXPECT_TRUE(inOrder);
}

// The share's folder stays open between downloads; renamed away or replaced under its path, it
// is never served in place of what the path names now, on the loop or in the pool.
TEST_F(LoopFileServerTest, DownloadsFollowTheFolderTheSharePathNames) {
    // Asks both servers for the same path, requires equal answers, and returns the body or, for a
    // failure, the status as text, so that each step below is one comparison.
    auto both = [&](const std::string& rest) {
        Reply pool = get(rest);
        Reply loop = call(loopServer->port, "GET", kPrefix + rest);
        EXPECT_EQ(loop.status, pool.status);
        EXPECT_EQ(loop.body, pool.body);
        return pool.status == 200 ? pool.body : std::to_string(pool.status);
    };
    EXPECT_EQ(both("/a.txt"), "alpha");
    // The folder still exists under another name and a descriptor kept open on it would still
    // reach a.txt, so the 404 shows that the path is what counts.
    fs::rename(share, tmp / "moved");
    EXPECT_EQ(both("/a.txt"), "404");
    // A new folder now stands at the same path with an a.txt of its own and no docs. Serving
    // "alpha" or "bravo" here would mean that the old folder was still in use.
    fs::create_directories(share);
    writeFile(share + "/a.txt", "another");
    EXPECT_EQ(both("/a.txt"), "another");
    EXPECT_EQ(both("%5Cdocs%2Fb.txt"), "404");
    // The original folder returns to its path, and both its files must be served again; having
    // been replaced for a while must leave no lasting mark on either server.
    fs::rename(share, tmp / "another");
    fs::rename(tmp / "moved", share);
    EXPECT_EQ(both("/a.txt"), "alpha");
    EXPECT_EQ(both("%5Cdocs%2Fb.txt"), "bravo");
}

}  // namespace
