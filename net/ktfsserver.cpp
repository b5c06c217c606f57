// The pseudo file server and the folder file server.
#include "net/ktfsserver.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/ktfilestream.h"
#include "net/ktdiag.h"
#include "net/kthttpfile.h"
#include "runtime/ktfile.h"
#include "runtime/zrhttputil.h"
#include "runtime/zrlog.h"
#include "runtime/zrmime.h"
#include "runtime/zrthread.h"
#include "runtime/zrthreadpool.h"
#include "runtime/zrxml.h"

namespace {

// Answers GET and HEAD requests with one fixed policy document or with files from a web folder.
// For the folder, handle picks the host's settings, checks the credential, and has mapPath turn
// the request path into a name under the root. lookup then tells whether that name is a file or
// folder that may be served, and handle falls back to ".html", an index page or "404.html" before
// sendFile writes headers and body. The settings are filled in before a server is handed out and
// only read afterwards, so requests share them without a lock.
const char* const kTag = "FILESV";
// Longest decoded name in bytes, its leading "/" included; mapPath's buffer adds one for the NUL.
const size_t kNameMax = 511;
// One day in milliseconds. sendFile also compares a lifetime with this value to decide whether to
// look for a ".gz" sibling, so the two lifetimes must stay different.
const int64_t kDayMs = 86400000;
const int64_t kWeekMs = 604800000;

// It has to stay an array: sizeof then counts the text plus its NUL, and handle subtracts that 1
// for the length.
const char kCrossDomain[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><cross-domain-policy><site-control "
    "permitted-cross-domain-policies=\"master-only\"/><allow-access-from "
    "domain=\"*.quillbox.example\" to-ports=\"*\"/></cross-domain-policy>";

// The explicit zero length tells the client that no body follows, so it doesn't wait for one on a
// connection that stays open.
void answerStatus(IKTHTTPServerResponseExt* response, int status, const char* text) {
    response->setStatus(status, text);
    response->setHeader("Content-Length", "0");
}

void answerNotAllowed(IKTHTTPServerResponseExt* response) {
    response->setStatus(405, "Method Not Allowed");
    response->setHeader("Allow", "GET, HEAD");
    response->setHeader("Content-Length", "0");
}

bool isGetOrHead(IKTHTTPServerRequestExt* request) {
    int m = request->getMethod();
    return m == KTHTTP_GET || m == KTHTTP_HEAD;
}

// Serves the policy text from memory and never touches the file system.
class KTPseudoFileServer : public KTObjImpl<IKTHTTPServerHandler> {
  public:
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ || iid == KTTYPE_IID_IKTHTTPSERVERHANDLER)
            return KTObj__answer(static_cast<IKTHTTPServerHandler*>(this), out);
        return ZR_ENOENT;
    }
    int check(IKTHTTPServerClientExt*, IKTHTTPServerRequestExt*) override { return 0; }
    int handle(IKTHTTPServerClientExt*, IKTHTTPServerRequestExt* request,
               IKTHTTPServerResponseExt* response) override {
        if (!isGetOrHead(request)) {
            answerNotAllowed(response);
            return 0;
        }
        const char* path = request->getPath();
        // The comparison is exact and case-sensitive, so a path with a query, such as
        // "/crossdomain.xml?x", gets 404.
        if (!path || strlen(path) > kNameMax || strcmp(path, "/crossdomain.xml") != 0) {
            answerStatus(response, 404, "Not Found");
            return 0;
        }
        char length[16];
        snprintf(length, sizeof length, "%zu", sizeof kCrossDomain - 1);
        response->setStatus(200, "OK");
        response->setHeader("Content-Length", length);
        response->setHeader("Content-Type", "application/xml");
        // HEAD gets the same headers as GET, the length included, and stops before the body.
        if (request->getMethod() == KTHTTP_HEAD) return 0;
        int rc = response->write(kCrossDomain, int(sizeof kCrossDomain - 1));
        // A negative write result is passed on, while a count of bytes written becomes 0.
        return rc < 0 ? rc : 0;
    }
};

// One site's settings, as copies. An empty credential means no authentication, and hasRoot is
// false for a null as well as an empty root.
struct Host {
    std::string host, prefix, root, credential, verification;
    bool hasRoot = false;
};

// Turns an absent text into an empty one, because a std::string must not be built from a null
// pointer.
std::string text(const char* s) {
    return s ? s : "";
}

// What one lookup found beneath the root.
struct Found {
    // Set only after the status, the type check and the open beneath the root have all succeeded;
    // st may already be filled while this is still false.
    bool exists = false;
    bool folder = false;
    KTFile_stat_s st{};
};

// Holds the default site and the per-host rows; everything about a single request lives on the
// stack of handle.
class KTFSServer : public KTObjImpl<IKTHTTPServerHandler> {
  public:
    KTFSServer(const char* prefix, const char* root, const char* credential) {
        base_.prefix = text(prefix);
        base_.root = text(root);
        base_.hasRoot = root != nullptr && *root;
        base_.credential = text(credential);
    }
    // Must be called before the server takes requests: handle keeps a reference into hosts_, which
    // a push_back could move.
    void addHost(const KTFSServerHost_s& h) {
        Host e{text(h.host),       text(h.prefix),           text(h.root),
               text(h.credential), text(h.siteVerification), h.root != nullptr && *h.root};
        hosts_.push_back(e);
    }

    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ || iid == KTTYPE_IID_IKTHTTPSERVERHANDLER)
            return KTObj__answer(static_cast<IKTHTTPServerHandler*>(this), out);
        return ZR_ENOENT;
    }
    int check(IKTHTTPServerClientExt*, IKTHTTPServerRequestExt*) override { return 0; }
    int handle(IKTHTTPServerClientExt* client, IKTHTTPServerRequestExt* request,
               IKTHTTPServerResponseExt* response) override;

  private:
    // The first matching row wins, and a missing or unknown host gets the default site. The whole
    // header is compared, port included, so a row "ui.local" doesn't match "ui.local:8080".
    const Host& siteFor(const char* hostHeader) const {
        // A table row replaces prefix, root and credential; its absent texts stay absent.
        for (const auto& h : hosts_)
            if (hostHeader && h.host == hostHeader) return h;
        return base_;
    }
    Found lookup(const Host& site, const std::string& name) const;
    int sendFile(IKTHTTPServerRequestExt* request, IKTHTTPServerResponseExt* response,
                 const Host& site, const std::string& name, const Found& found, int status);

    Host base_;
    std::vector<Host> hosts_;
};

// Maps the request path to a name under the root: the prefix removed, the query cut, then
// percent-decoded. Empty result: refused (the reason is logged).
bool mapPath(const char* path, const std::string& prefix, std::string* name) {
    std::string raw = path;
    size_t q = raw.find('?');
    if (q != std::string::npos) raw.resize(q);
    // The prefix is removed before decoding, so it is compared with the path as the client sent
    // it.
    if (!prefix.empty() && raw.compare(0, prefix.size(), prefix) == 0) raw.erase(0, prefix.size());
    // An encoded separator or NUL would hide a component from the checks below.
    for (const char* bad : {"%2f", "%5c", "%00"}) {
        if (strcasestr(raw.c_str(), bad)) {
            zrlog__print(kTag, ZRLOG_ACCESS, "Refusing path with an encoded '%s': '%s'", bad, path);
            return false;
        }
    }
    char decoded[kNameMax + 1];
    int n = KTURL__decodePath(raw.c_str(), decoded, sizeof decoded);
    // A NUL inside the decoded text makes strlen shorter than n, which catches one that would cut
    // the name short in later C calls.
    if (n < 0 || size_t(n) >= sizeof decoded || size_t(n) != strlen(decoded)) {
        zrlog__print(kTag, ZRLOG_ACCESS, "Refusing undecodable or over-long path: '%s'", path);
        return false;
    }
    if (strchr(decoded, '\\')) {
        zrlog__print(kTag, ZRLOG_ACCESS, "Refusing path with a backslash: '%s'", path);
        return false;
    }
    // Walks the components between slashes and refuses only one that is exactly "..": "/a/../b"
    // fails, while "/a..b" and "/..." pass.
    for (const char* p = decoded; *p;) {
        const char* end = strchr(p, '/');
        size_t len = end ? size_t(end - p) : strlen(p);
        if (len == 2 && p[0] == '.' && p[1] == '.') {
            zrlog__print(kTag, ZRLOG_ACCESS, "Refusing path with '..': '%s'", path);
            return false;
        }
        if (!end) break;
        p = end + 1;
    }
    *name = decoded;
    return true;
}

// Joins with exactly one slash: "/srv/ui" and "/a.css" give "/srv/ui/a.css". An empty root would
// become "/", the top of the file system, which is why handle answers 404 without a root before it
// gets here.
std::string fullPath(const Host& site, const std::string& name) {
    std::string full = site.root;
    if (full.empty() || full.back() != '/') full += '/';
    size_t skip = 0;
    while (skip < name.size() && name[skip] == '/') ++skip;
    return full + name.substr(skip);
}

// Each name passes through here before it is served, guessed ones such as "404.html" included. Any
// failure gives exists = false, so the client sees a refused name as a missing one.
Found KTFSServer::lookup(const Host& site, const std::string& name) const {
    Found f;
    std::string full = fullPath(site, name);
    if (KTFile__stat(full.c_str(), &f.st) != 0) return f;
    // Only files and folders: opening a named pipe or a device could hold the thread forever.
    uint32_t type = f.st.mode & 0xF000;
    if (type != KTFILE_MODE_REG && type != KTFILE_MODE_DIR) {
        zrlog__print(kTag, ZRLOG_ACCESS, "Refusing '%s': not a file or folder", name.c_str());
        return f;
    }
    // The status follows links; the open beneath the root tells whether it may be served.
    KTRef<IKTStream> probe;
    if (KTStreamWin32__openBeneath(probe.put(), site.root.c_str(), full.c_str(), KTSTREAM_O_READ) !=
        0) {
        zrlog__print(kTag, ZRLOG_ACCESS, "Refusing '%s': it leads out of the web folder",
                     name.c_str());
        return f;
    }
    probe->close();
    f.exists = true;
    f.folder = (f.st.mode & KTFILE_MODE_DIR) != 0;
    return f;
}

// Pages, styles and scripts may be cached for a day, other types for a week.
int64_t lifetimeOf(const char* type) {
    if (!strcmp(type, "text/html") || !strcmp(type, "text/css") || !strcmp(type, "text/javascript"))
        return kDayMs;
    return kWeekMs;
}

// Sends one file that lookup has approved. status is 200, or 404 when the file is the error page.
// The return value is 0 on every path, since failures go into the response.
int KTFSServer::sendFile(IKTHTTPServerRequestExt* request, IKTHTTPServerResponseExt* response,
                         const Host& site, const std::string& name, const Found& found,
                         int status) {
    // The type comes from the requested name, not the file finally opened, so "a.css" sent from
    // "a.css.gz" is still labelled text/css.
    const char* type = zrmime__typeForPath(name.c_str());
    bool html = strcmp(type, "text/html") == 0;
    response->setHeader("Content-Type", html ? "text/html; charset=\"utf-8\"" : type);
    int64_t now = zrtime__getTimeMs();
    int64_t lifetime = lifetimeOf(type);
    char date[64];
    if (zrhttp__formatDate(now, date, sizeof date) > 0) response->setHeader("Date", date);
    if (zrhttp__formatDate(now + lifetime, date, sizeof date) > 0)
        response->setHeader("Expires", date);
    char maxAge[32];
    // The header counts in seconds: 86400000 ms gives max-age=86400, the same span as Expires.
    snprintf(maxAge, sizeof maxAge, "max-age=%lld", (long long)(lifetime / 1000));
    response->setHeader("Cache-Control", maxAge);

    // A page that stands in for a missing file is sent whole, whatever the request asked of it.
    KTHTTPFileConditions conditions;
    if (status == 200) KTHTTPFile__readConditions(request, &conditions);
    char etag[64];
    // A non-zero result ends the request here, before any file is opened. The etag it fills in is
    // needed again when the range is chosen.
    if (KTHTTPFile__validate(&conditions, response, found.st.mtime, found.st.size, etag,
                             sizeof etag) != 0)
        return 0;

    std::string served = name;
    KTFile_stat_s st = found.st;
    // Only the one-day types are tried compressed. The sibling goes through lookup too, so a ".gz"
    // link that leads out of the folder is ignored and the original is sent.
    if (lifetime == kDayMs) {
        const char* accept = request->getHeader("Accept-Encoding");
        if (accept && strstr(accept, "gzip")) {
            zrlog__print(kTag, ZRLOG_VERBOSE5, "GZIP ENCODE CHECK: '%s'", name.c_str());
            Found gz = lookup(site, name + ".gz");
            if (gz.exists && !gz.folder) {
                served = name + ".gz";
                // The size must now be that of the compressed file, since it decides the length
                // and range of the body.
                st = gz.st;
                response->setHeader("Content-Encoding", "gzip");
                zrlog__print(kTag, ZRLOG_VERBOSE4, "   -- Delivering gzipped file: '%s'",
                             served.c_str());
            } else {
                zrlog__print(kTag, ZRLOG_VERBOSE4, "   -- Delivering original file: '%s'",
                             name.c_str());
            }
        }
    }
    KTRef<IKTStream> file;
    std::string full = fullPath(site, served);
    // lookup closed its probe, so the file is opened again beneath the root; if it has vanished in
    // the meantime, the answer is 404.
    if (KTFile__openStreamBeneath(file.put(), site.root.c_str(), full.c_str(), 0,
                                  KTSTREAM_O_READ) != 0) {
        answerStatus(response, 404, "Not Found");
        return 0;
    }
    response->setStatus(status, status == 200 ? "OK" : "Not Found");
    // A range is of the bytes sent: of the compressed sibling when that goes out.
    KTHTTPFileSpan span;
    // The span is chosen before the method is tested, so HEAD goes through the same range handling
    // as GET and only the body is left out.
    const bool body = KTHTTPFile__chooseSpan(&conditions, response, etag, found.st.mtime, st.size,
                                             kTag, &span) == 0 &&
                      request->getMethod() != KTHTTP_HEAD;
    // A range from 100 with length 50 seeks to 100 and sends 50 bytes. If the seek doesn't land
    // exactly there, nothing is sent, rather than bytes from the wrong place.
    if (body && (span.offset == 0 || file->seek(span.offset, KTSTREAM_SEEK_SET) == span.offset))
        file->sendTo(response, span.length);
    file->close();
    return 0;
}

int KTFSServer::handle(IKTHTTPServerClientExt*, IKTHTTPServerRequestExt* request,
                       IKTHTTPServerResponseExt* response) {
    const char* path = request->getPath();
    if (!path) path = "/";
    zrtp__setActivity(path);
    const Host& site = siteFor(request->getHeader("Host"));

    // The credential comes before the root, method and path checks, so a caller without it gets
    // 401 and learns nothing about which files exist.
    if (!site.credential.empty() &&
        !KTDiag__credentialMatches(request->getHeader("Authorization"), site.credential.c_str())) {
        response->setHeader("WWW-Authenticate", "Basic realm=\"Tessmar\"");
        response->setStatus(401, "Unauthorized");
        // With a verification text, the 401 carries a small page holding it, so it can be read
        // without the credential.
        if (site.verification.empty()) {
            response->setHeader("Content-Length", "0");
            return 0;
        }
        // The verification text is ours, but it still goes into an attribute: escape it.
        char escaped[1024];
        // If the text can't be escaped into the buffer, the page goes out with an empty content
        // attribute.
        if (zrxml__escape(site.verification.c_str(), escaped, sizeof escaped) < 0) escaped[0] = 0;
        std::string body = std::string(
                               "<html><head><meta name=\"google-site-verification\" "
                               "content=\"") +
                           escaped + "\" /></head><body></body></html>";
        response->setHeader("Content-Type", "text/html");
        response->setHeader("Content-Length", std::to_string(body.size()).c_str());
        if (request->getMethod() != KTHTTP_HEAD) response->write(body.data(), int(body.size()));
        return 0;
    }
    if (!site.hasRoot) {
        answerStatus(response, 404, "Not Found");
        return 0;
    }
    if (!isGetOrHead(request)) {
        answerNotAllowed(response);
        return 0;
    }
    std::string name;
    if (!mapPath(path, site.prefix, &name)) {
        answerStatus(response, 400, "Bad Request");
        return 0;
    }

    Found found = lookup(site, name);
    // For "/about" with no such file, "/about.html" is tried and sent with 200; after that the
    // site's "404.html" is sent with status 404, and last an empty 404.
    if (!found.exists) {
        Found html = lookup(site, name + ".html");
        if (html.exists && !html.folder)
            return sendFile(request, response, site, name + ".html", html, 200);
        Found page = lookup(site, "404.html");
        if (page.exists && !page.folder)
            return sendFile(request, response, site, "404.html", page, 404);
        answerStatus(response, 404, "Not Found");
        return 0;
    }
    if (found.folder) {
        zrlog__print(kTag, ZRLOG_VERBOSE4, " -- '%s' is a directory, looking for index...",
                     name.c_str());
        // Without the final slash, a browser would resolve the index page's relative links against
        // the parent folder, so "/docs" is redirected to "/docs/". An empty name, from a path
        // equal to the prefix, is the root itself and goes straight to its index.
        if (!name.empty() && name.back() != '/') {
            // The "/" goes before any query, so "/dir?x" becomes "/dir/?x".
            std::string location = path;
            size_t q = location.find('?');
            location.insert(q == std::string::npos ? location.size() : q, "/");
            response->setStatus(302, nullptr);
            response->setHeader("Location", location.c_str());
            response->setHeader("Content-Length", "0");
            return 0;
        }
        Found index = lookup(site, name + "index.html");
        // A folder without an index page gives an empty 200; its contents are never listed.
        if (!index.exists || index.folder) {
            answerStatus(response, 200, "OK");
            return 0;
        }
        zrlog__print(kTag, ZRLOG_VERBOSE4, "     -- INDEX: '%s'", (name + "index.html").c_str());
        return sendFile(request, response, site, name + "index.html", index, 200);
    }
    return sendFile(request, response, site, name, found, 200);
}

}  // namespace

int KTPseudoFileServer__new(IKTHTTPServerHandler** out) {
    if (!out) return ZR_EINVAL;
    *out = new KTPseudoFileServer();
    return 0;
}

int KTFSServer__new(IKTHTTPServerHandler** out, const char* prefix, const char* root) {
    return KTFSServer__newWithAuth(out, prefix, root, nullptr);
}

// A null or empty credential leaves the site open to every caller.
int KTFSServer__newWithAuth(IKTHTTPServerHandler** out, const char* prefix, const char* root,
                            const char* credential) {
    if (!out) return ZR_EINVAL;
    *out = new KTFSServer(prefix, root, credential);
    return 0;
}

int KTFSServer__newWithTable(IKTHTTPServerHandler** out, const char* prefix, const char* root,
                             const KTFSServerHost_s* table, int count) {
    // A null table is accepted when count is 0 or less, since no row is then read.
    if (!out || (count > 0 && !table)) return ZR_EINVAL;
    // The default site gets no credential here; only table rows can ask for one, so a host that
    // matches no row is served without authentication.
    auto* server = new KTFSServer(prefix, root, nullptr);
    for (int i = 0; i < count; ++i) server->addHost(table[i]);
    *out = server;
    return 0;
}
