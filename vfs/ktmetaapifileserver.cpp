// The file server of an exported service: URL grammar, access, and the download, folder, upload
// and multipart steps.
#include "vfs/ktmetaapifileserver.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <new>
#include <string_view>
#include <typeinfo>

#include "core/ktiter.h"
#include "core/ktqburi.h"
#include "core/ktrpcserver.h"
#include "core/ktstream.h"
#include "net/kthttpserver.h"
#include "net/ktmultipart.h"
#include "runtime/zrcodec.h"
#include "runtime/zrerror.h"
#include "runtime/zrhttputil.h"
#include "runtime/zrlog.h"
#include "runtime/zrmime.h"
#include "runtime/zrthreadpool.h"
#include "runtime/zrwin32.h"
#include "vfs/ktdirzipstreamer.h"
#include "vfs/ktrssstreamer.h"
#include "vfs/ktvfsdownloadifc.h"
#include "vfs/ktvfsgeneric.h"

namespace {

// Cookie values read (the valtoken and the ids a cookie may give).
const size_t kMaxIdentity = 159;
const size_t kMaxVerb = 31;
const size_t kDecodeRoom = 4096;
const int kMaxComponents = 16;
const int kMemBuffer = 256 * 1024;
// Header values: a file's disposition, an archive's.
const size_t kMaxDisposition = 511;
const size_t kMaxArchiveDisposition = 16383;
// A folder walk deeper than this is a damaged tree (a parent cycle), not a real one.
const int kMaxDepth = 256;
const int kUploadTimeoutMs = 300000;
const char* const kDirectoryPut =
    "  -- File was a directory, so we need to create a new file to put data\n";

const char* const kVerbs[] = {"dl", "dlie", "rss", "tn", "pv", "hd", "st", "ts"};

bool isVerb(std::string_view c) {
    for (const char* v : kVerbs)
        if (c == v) return true;
    return false;
}

bool isTransferVerb(std::string_view c) {
    return c == "dl" || c == "dlie" || c == "rss";
}

bool isTrue(const char* text) {
    return text && (strcmp(text, "1") == 0 || strcasecmp(text, "true") == 0 ||
                    strcasecmp(text, "yes") == 0);
}

void setEmpty(IKTHTTPServerResponse* rs, int status) {
    rs->setStatus(status, nullptr);
    rs->setHeader("Content-Length", "0");
}

// Encodes a name for a header value and cuts it at a whole escape so that the value (`around`
// characters besides the name) stays within `room`: a value cut mid-escape or without its
// closing quote would name a different file or none.
std::string encodedFor(const char* name, size_t room, size_t around) {
    std::string out(strlen(name) * 3 + 1, '\0');
    const int n = KTURL__encodePath(name, out.data(), out.size(), KTURL_COMPONENT);
    out.resize(n > 0 ? size_t(n) : 0);
    const size_t limit = room > around ? room - around : 0;
    if (out.size() > limit) {
        size_t cut = limit;
        // Back off over a partial "%XY".
        if (cut >= 1 && out[cut - 1] == '%')
            cut -= 1;
        else if (cut >= 2 && out[cut - 2] == '%')
            cut -= 2;
        out.resize(cut);
    }
    return out;
}

// printf into a string of the length the text needs.
template <typename... Args>
std::string formatted(const char* format, Args... args) {
    std::string out(size_t(snprintf(nullptr, 0, format, args...)) + 1, '\0');
    snprintf(out.data(), out.size(), format, args...);
    out.pop_back();
    return out;
}

// The attachment header of a download: quoted for a user agent with "MSIE", else the RFC 5987
// form; archives get ".zip" unless their name ends in it. The value stays within `room`.
std::string disposition(const char* name, bool msie, bool addZip, size_t room) {
    const char* format =
        msie ? (addZip ? "attachment; filename=\"%s.zip\"" : "attachment; filename=\"%s\"")
             : (addZip ? "attachment; filename*=UTF-8''%s.zip" : "attachment; filename*=UTF-8''%s");
    return formatted(format, encodedFor(name, room, strlen(format) - 2).c_str());
}

bool fromMSIE(IKTHTTPServerRequest* rq) {
    const char* agent = rq->getHeader("User-Agent");
    if (!agent) agent = rq->getHeader("X-WVUser-Agent");
    return agent && strstr(agent, "MSIE");
}

// Hides dot-names (as the file API's filter does) and private files the caller may not see.
class WalkFilter : public KTObjImpl<IKTIterFilter> {
  public:
    explicit WalkFilter(std::function<bool(IKTMetadataFile*)> hidden)
        : hidden_(std::move(hidden)) {}
    int getifc(unsigned, void**) override { return ZR_ENOENT; }
    int accept(unsigned kttype, void* value) override {
        if (dotNames_->filter(kttype, value)) return 1;
        if (kttype == KTTYPE_IID_IKTMETADATAFILE && value &&
            hidden_(static_cast<IKTMetadataFile*>(value)))
            return 1;
        return 0;
    }

  private:
    ~WalkFilter() override = default;
    KTRef<KTMetaApiFileFilter> dotNames_{new KTMetaApiFileFilter()};
    std::function<bool(IKTMetadataFile*)> hidden_;
};

}  // namespace

// Everything one exchange reads from its URL and headers, and what it found.
struct KTMetaApiFileServer::Request {
    IKTHTTPServerClientExt* client = nullptr;
    IKTHTTPServerRequestExt* rq = nullptr;
    IKTHTTPServerResponseExt* rs = nullptr;
    int method = 0;
    std::string_view path;  // as sent, query included: the request's own text (NUL-terminated)
    // Each ends just before a NUL, so that data() is the C string a VFS call takes: they lie in
    // `text`, in `cookies` or in the request's own headers. The verb alone may end early (a cut
    // one): it is only compared.
    std::string_view valtoken = "", deviceId = "", serviceId = "", fileId = "", verb = "",
                     name = "";
    bool nameFromId = false;  // name is the file id of a one-part URL, not a name the URL gave
    bool tokenInPath = false;
    int components = 0;
    // The caller's standing, decided once (admitted): whether it is the device owner (a local
    // or trusted peer, or the owner's token), and the record the request carries below.
    bool admitted = false;
    bool owner = false;
    KTRPCCaller caller;
    KTRef<IKTMetadataFile> object;
    bool created = false;
    // A whole upload of a new file: the VFS makes `name` in `folder` (null: the root) once its
    // content is complete, and object stays null until then.
    bool pending = false;
    KTRef<IKTMetadataFile> folder;
    bool answered = false;  // a step already set its failure status
    bool done = false;      // answered on the loop before any step (a bad path, no object)
    // Served on the event loop; declined there (the pool serves it from what the loop kept);
    // found fit for the loop by its question.
    bool onLoop = false;
    bool declined = false;
    bool fitForLoop = false;
    const KTMetaApiFileServerSettings* settings = nullptr;  // borrowed from the server
    // The URL's components, decoded, each followed by a NUL; and the cookies that stand for the
    // valtoken, the device and the service. Left unset until read: a download names its parts
    // without a copy into strings of their own.
    char text[kDecodeRoom];
    char cookies[3][kMaxIdentity + 1];

    // The exchange (this pass's objects) and the settings it follows throughout.
    void begin(IKTHTTPServerClientExt* c, IKTHTTPServerRequestExt* request,
               IKTHTTPServerResponseExt* response, const KTMetaApiFileServerSettings* s) {
        client = c;
        rq = request;
        rs = response;
        method = request->getMethod();
        settings = s;
        declined = false;
    }
};

namespace {

// What the loop read, admitted and found for one exchange, kept with it (KTHTTP_KEPT_FOUND) for
// the pass that serves it.
class Prepared : public KTObjImpl<IKTObj> {
  public:
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ) return KTObj__answer(static_cast<IKTObj*>(this), out);
        return ZR_ENOENT;
    }
    KTMetaApiFileServer::Request r;

  private:
    ~Prepared() override = default;
};

// Borrowed while the exchange lasts; null when it keeps none.
Prepared* preparedOf(IKTHTTPServerRequestExt* rq) {
    IKTObj* kept = rq->kept(KTHTTP_KEPT_FOUND);
    if (!kept) return nullptr;
    return typeid(*kept) == typeid(Prepared) ? static_cast<Prepared*>(kept) : nullptr;
}

// The cookie `name` in `buffer`, or "".
std::string_view cookieOf(IKTHTTPServerRequest* rq, const char* name,
                          char (&buffer)[kMaxIdentity + 1]) {
    if (rq->getCookie(name, buffer, sizeof buffer) > 0) return buffer;
    return "";
}

std::string_view headerToken(KTMetaApiFileServer::Request& r) {
    if (const char* h = r.rq->getHeader("X-XJVALTOKEN")) return h;
    return cookieOf(r.rq, "valtoken", r.cookies[0]);
}

// The table of forms by component count; rows tried top to bottom.
void readForms(KTMetaApiFileServer::Request& r, const std::string_view* parts, int n) {
    auto c = [parts](int i) { return parts[i]; };
    const bool getOrPut = r.method == KTHTTP_GET || r.method == KTHTTP_PUT;
    auto fromPath = [&](int i) {
        r.valtoken = c(i);
        r.tokenInPath = true;
    };
    auto fromHeader = [&] { r.valtoken = headerToken(r); };
    switch (n) {
        case 1:
            r.fileId = c(0);
            break;
        case 2:
            r.fileId = c(0);
            r.name = c(1);
            break;
        case 3:
            if (r.method == KTHTTP_GET && isTransferVerb(c(1))) {
                r.fileId = c(0), r.verb = c(1), r.name = c(2);
            } else if (r.method == KTHTTP_POST && c(1) == "stream") {
                r.fileId = c(0), r.name = c(2);
            } else {
                fromHeader();
                r.deviceId = c(0), r.serviceId = c(1), r.fileId = c(2);
            }
            break;
        case 4:
            if (getOrPut && isTransferVerb(c(2))) {
                fromPath(0);
                r.fileId = c(1), r.verb = c(2), r.name = c(3);
            } else if (getOrPut && isVerb(c(3))) {
                fromHeader();
                r.deviceId = c(0), r.serviceId = c(1), r.fileId = c(2), r.verb = c(3);
            } else if (c(0).size() == 26) {
                fromHeader();
                r.deviceId = c(0), r.serviceId = c(1), r.fileId = c(2), r.name = c(3);
            } else {
                fromPath(0);
                r.deviceId = c(1), r.serviceId = c(2), r.fileId = c(3);
            }
            break;
        case 5:
            if (getOrPut && isVerb(c(3))) {
                fromHeader();
                r.deviceId = c(0), r.serviceId = c(1), r.fileId = c(2);
                r.verb = c(3), r.name = c(4);
            } else if (getOrPut && isVerb(c(4))) {
                fromPath(0);
                r.deviceId = c(1), r.serviceId = c(2), r.fileId = c(3), r.verb = c(4);
            } else {
                fromPath(0);
                r.deviceId = c(1), r.serviceId = c(2), r.fileId = c(3), r.name = c(4);
            }
            break;
        case 6:
            fromPath(0);
            r.deviceId = c(1), r.serviceId = c(2), r.fileId = c(3);
            r.verb = c(4), r.name = c(5);
            break;
        default:
            break;
    }
}

// "albums/<valtoken>/<album>/<device>/<service>/<file id>[/<verb>/<name>|/<name>]", where the
// cookies may stand for the valtoken, the device and the service; not percent-decoded. False
// for a text longer than the request's room (answered 404).
bool readAlbums(KTMetaApiFileServer::Request& r, std::string_view text) {
    if (text.size() >= sizeof r.text) return false;
    memcpy(r.text, text.data(), text.size());
    r.text[text.size()] = '\0';
    char* const end = r.text + text.size();
    r.valtoken = headerToken(r);
    r.deviceId = cookieOf(r.rq, "deviceid", r.cookies[1]);
    r.serviceId = cookieOf(r.rq, "serviceid", r.cookies[2]);
    char* at = r.text;  // past end: nothing left, not even an empty part
    auto next = [&]() -> std::string_view {
        if (at > end) return "";
        char* slash = static_cast<char*>(memchr(at, '/', size_t(end - at)));
        if (!slash) slash = end;
        *slash = '\0';
        const std::string_view part(at, size_t(slash - at));
        at = slash + 1;
        return part;
    };
    if (r.valtoken.empty()) {
        r.valtoken = next();
        r.tokenInPath = true;
    }
    next();  // the album
    if (r.deviceId.empty()) r.deviceId = next();
    if (r.serviceId.empty()) r.serviceId = next();
    r.fileId = next();
    if (at >= end) return true;
    char* slash = static_cast<char*>(memchr(at, '/', size_t(end - at)));
    if (!slash) {
        r.name = std::string_view(at, size_t(end - at));
    } else {
        *slash = '\0';
        r.verb = std::string_view(at, size_t(slash - at));
        r.name = std::string_view(slash + 1, size_t(end - slash - 1));
    }
    return true;
}

}  // namespace

// ---- creation and settings --------------------------------------------------------------------

int KTMetaApiFileServer__create(IKTHTTPServerHandler** out, IKTVFS* vfs,
                                IKTVFSProgressTracker* tracker, const char* prefix) {
    return KTMetaApiFileServer__create(out, vfs, tracker, prefix, KTMetaApiFileServerSettings{});
}

int KTMetaApiFileServer__create(IKTHTTPServerHandler** out, IKTVFS* vfs,
                                IKTVFSProgressTracker* tracker, const char* prefix,
                                const KTMetaApiFileServerSettings& settings) {
    if (!out) return ZR_EINVAL;
    *out = nullptr;
    if (!prefix) return ZR_EINVAL;
    auto* s = new (std::nothrow) KTMetaApiFileServer();
    if (!s) return ZR_ENOMEM;
    KTRef<KTMetaApiFileServer> holder(s);
    s->vfs_ = KTRef<IKTVFS>::retain(vfs);
    s->tracker_ = KTRef<IKTVFSProgressTracker>::retain(tracker);
    s->prefix_ = prefix;
    if (s->prefix_.size() >= 5)
        s->albumsPrefix_ = s->prefix_.substr(0, s->prefix_.size() - 5) + "albums/";
    s->setSettings(settings);
    if (vfs) {
        int rc = KTRESTDownloadHandler__create(s->download_.put(), vfs);
        if (rc == 0) rc = KTRESTUploadHandler__create(s->upload_.put(), vfs);
        if (rc < 0) return rc;
    }
    *out = holder.release();
    return 0;
}

int KTMetaApiFileServer::getifc(unsigned iid, void** out) {
    if (iid == KTTYPE_IID_IKTOBJ || iid == KTTYPE_IID_IKTHTTPSERVERHANDLER)
        return KTObj__answer(static_cast<IKTHTTPServerHandler*>(this), out);
    return ZR_ENOENT;
}

void KTMetaApiFileServer::setSettings(const KTMetaApiFileServerSettings& settings) {
    auto copy = std::make_unique<const KTMetaApiFileServerSettings>(settings);
    std::lock_guard<std::mutex> lock(settingsMutex_);
    settings_.store(copy.get(), std::memory_order_release);
    allSettings_.push_back(std::move(copy));
}

void KTMetaApiFileServer::setAccess(const KTRPCAccess& access) {
    KTMetaApiFileServerSettings changed = *settings();
    changed.access = access;
    setSettings(changed);
}

bool KTMetaApiFileServer::originAllowed(const KTMetaApiFileServerSettings& s, const char* origin) {
    if (!origin) return false;
    for (const std::string& allowed : s.allowedOrigins)
        if (allowed == origin) return true;
    return false;
}

// ---- the exchange -----------------------------------------------------------------------------

int KTMetaApiFileServer::preflight(IKTHTTPServerRequestExt* rq, IKTHTTPServerResponseExt* rs) {
    const char* origin = rq->getHeader("Origin");
    if (!origin) return 0;
    const char* method = rq->getHeader("Access-Control-Request-Method");
    const char* headers = rq->getHeader("Access-Control-Request-Headers");
    zrlog__print("PMFILE", ZRLOG_VERBOSE,
                 "OPTIONS request -- origin: '%s' method: '%s' headers: '%s'\n", origin,
                 method ? method : "", headers ? headers : "");
    if (!method || !headers ||
        (strcmp(method, "POST") != 0 && strcmp(method, "PUT") != 0 && strcmp(method, "GET") != 0)) {
        setEmpty(rs, 405);
        return 0;
    }
    rs->setStatus(200, "OK");
    rs->setHeader("Vary", "Origin");
    rs->setHeader("Content-Length", "0");
    // A page from an origin not on the list learns nothing: the browser then refuses the call.
    if (!originAllowed(*settings(), origin)) return 0;
    rs->setHeader("Access-Control-Allow-Origin", origin);
    rs->setHeader("Access-Control-Allow-Methods", "GET, HEAD, PUT, POST, OPTIONS");
    rs->setHeader("Access-Control-Allow-Headers", headers);
    return 0;
}

int KTMetaApiFileServer::prepareOnLoop(IKTHTTPServerClientExt* client, IKTHTTPServerRequestExt* rq,
                                       IKTHTTPServerResponseExt* rs) {
    const int method = rq->getMethod();
    // Read once per exchange, so that one exchange follows one set of settings.
    const KTMetaApiFileServerSettings* now = settings();
    if ((method != KTHTTP_GET && method != KTHTTP_HEAD) || !vfs_ || !now->lookupsNeverWait)
        return ZR_EAGAIN;
    KTRef<Prepared> prepared(new (std::nothrow) Prepared());
    if (!prepared || rq->keep(KTHTTP_KEPT_FOUND, prepared.get()) != 0) return ZR_EAGAIN;
    Request& r = prepared->r;
    r.begin(client, rq, rs, now);
    r.onLoop = true;
    const char* rawPath = rq->getPath();
    if (!rawPath || !*rawPath) {
        setEmpty(rs, 400);
        r.done = true;
        return 0;
    }
    r.path = rawPath;
    if (readPath(r) != 0) {
        r.done = true;
        return 0;
    }
    if (!admit(r)) return ZR_EAGAIN;
    const int rc = find(r);
    if (rc < 0 || !r.object) {
        setEmpty(rs, 404);
        r.done = true;
        return 0;
    }
    // The loop sends only a small regular file as it is; a variant may be made on demand.
    const int64_t size = r.object->getFileSize();
    if (r.object->getFileType() != KTVFS_TYPE_FILE || size < 0 || size > kLoopBytes ||
        r.path.find(".xxj.") != std::string_view::npos)
        return ZR_EAGAIN;
    r.fitForLoop = true;
    return 0;
}

int KTMetaApiFileServer::handle(IKTHTTPServerClientExt* client, IKTHTTPServerRequestExt* rq,
                                IKTHTTPServerResponseExt* rs) {
    const bool onLoop = KTHTTPServer__isOnLoop(rs) == 1;
    Prepared* prepared = preparedOf(rq);
    if (onLoop && !prepared) {
        // Registered as a loop handler itself: it asks its own question.
        const int rc = prepareOnLoop(client, rq, rs);
        if (rc != 0) return rc;
        prepared = preparedOf(rq);
        if (!prepared) return ZR_EAGAIN;
    }
    if (prepared) {
        // Served on the loop right after its question, or on a pool thread after the loop
        // declined it: either way from what the loop kept. A declined one stays off the loop.
        if (onLoop && !prepared->r.done && !prepared->r.fitForLoop) return ZR_EAGAIN;
        KTRef<Prepared> held = KTRef<Prepared>::retain(prepared);
        Request& r = held->r;
        int rc = 0;
        if (!r.done) {
            r.begin(client, rq, rs, r.settings);
            r.onLoop = onLoop;
            rc = serve(r);
        }
        // Served: the connection keeps no object for its next request.
        rq->keep(KTHTTP_KEPT_FOUND, nullptr);
        return rc;
    }

    const int method = rq->getMethod();
    if (method == KTHTTP_OPTIONS) return preflight(rq, rs);
    if (method != KTHTTP_GET && method != KTHTTP_HEAD && method != KTHTTP_POST &&
        method != KTHTTP_PUT)
        return ZR_EUNSUPP;
    if (!vfs_) {
        setEmpty(rs, 404);
        return 0;
    }
    const char* rawPath = rq->getPath();
    if (!rawPath || !*rawPath) {
        setEmpty(rs, 400);
        return 0;
    }
    Request r;
    r.begin(client, rq, rs, settings());
    r.path = rawPath;
    if (readPath(r) != 0) return 0;
    return serve(r);
}

int KTMetaApiFileServer::serve(Request& r) {
    IKTHTTPServerRequestExt* rq = r.rq;
    IKTHTTPServerResponseExt* rs = r.rs;
    const int method = r.method;
    if (!r.admitted && !admit(r)) return r.declined ? ZR_EAGAIN : 0;

    // Who the caller is, as read and admitted here, travels with the request (the contexts
    // handed to the VFS and the download and upload handlers carry it). The exchange's objects
    // are this pass's own: a pass on a pool thread serves what the loop read.
    KTRPCCaller& caller = r.caller;
    caller.client = r.client;
    caller.request = rq;
    caller.named = r.valtoken.empty() ? nullptr : r.valtoken.data();
    caller.admitted = r.owner ? KTRPC_ADMIT_OWNER : KTRPC_ADMIT_USER;
    caller.clientType = rq->getHeader("X-WVClientType");
    // Only a variant's answer depends on it (and the loop serves none).
    if (caller.lan < 0 && !r.onLoop && r.path.find(".xxj.") != std::string_view::npos)
        caller.lan = KTHTTPServer__isLANClient(r.client, 0, 3);
    // The request's RPC context is the thread's current one, made only when something asks.
    struct Current {
        explicit Current(Request* request) {
            KTRPCContext__setCurrentMaker(&KTMetaApiFileServer::makeContext, request);
        }
        ~Current() { KTRPCContext__setCurrent(nullptr); }
    } current(&r);

    const int rc = find(r);
    if (rc < 0 || (!r.object && !r.pending)) {
        setEmpty(rs, 404);
        return 0;
    }
    if (r.object && hiddenFrom(r, r.object.get())) {
        const char* owner = nullptr;
        if (auto* m = dynamic_cast<KTVFSMetadata*>(r.object.get())) owner = m->getOwnerID();
        zrlog__print("FSHTTP", ZRLOG_WARNING,
                     "  -- Filtered private file owned by '%s': [%s] '%s'\n",
                     owner && *owner ? owner : "(NULL)", r.fileId.data(), r.name.data());
        setEmpty(rs, 404);
        return 0;
    }

    // Set before the step: a download's headers leave with its first bytes.
    if (const char* origin = rq->getHeader("Origin")) {
        rs->setHeader("Vary", "Origin");
        if (originAllowed(*r.settings, origin))
            rs->setHeader("Access-Control-Allow-Origin", origin);
    }
    int result = 0;
    if (method == KTHTTP_GET || method == KTHTTP_HEAD) {
        result = download(r);
    } else {
        const int step = method == KTHTTP_PUT ? upload(r) : multipart(r);
        if (step < 0 && r.created) {
            // What this request created holds nothing the client meant to keep.
            r.object->deleteMetadata(0);
        }
        if (method == KTHTTP_POST && !r.answered) result = step;
    }
    return result;
}

int KTMetaApiFileServer::makeContext(void* request, IKTRPCContext** out) {
    const Request& r = *static_cast<const Request*>(request);
    KTRef<KTRPCEnvelope> envelope;
    int rc = KTRPCEnvelope__new(envelope.put());
    if (rc != 0) return rc;
    const std::pair<const char*, const std::string_view*> args[] = {{"valtoken", &r.valtoken},
                                                                    {"deviceid", &r.deviceId},
                                                                    {"serviceid", &r.serviceId},
                                                                    {"fileid", &r.fileId},
                                                                    {"filename", &r.name}};
    for (const auto& [key, value] : args)
        if (!value->empty() && !(value == &r.name && r.nameFromId))
            envelope->setString(key, value->data());
    KTRPCContext* context = nullptr;
    rc = KTRPCContext__new(&context, r.client, r.rq, r.rs, envelope.get(), nullptr, 0, nullptr);
    if (rc != 0) return rc;
    *out = context;
    return 0;
}

// Step by step: the object the URL names; for an upload that names a folder or nothing, a new
// file of that name in the folder (or the root). 0, or the code that makes the answer 404.
int KTMetaApiFileServer::find(Request& r) {
    if (r.object) return 0;  // found on the loop
    const char* valtoken = r.valtoken.empty() ? nullptr : r.valtoken.data();
    int rc = ZR_ENOENT;
    if (r.fileId.empty()) {
        zrlog__print("FSHTTP", ZRLOG_WARNING, "  -- FileID not found on URL line!\n");
    } else {
        rc = vfs_->getFileByID(valtoken, r.fileId.data(), 0, r.object.put());
        // An object that is none of the share's (-6) is refused, never replaced by a new file.
        if (rc == ZR_EINVAL) return rc;
        if (rc < 0) {
            zrlog__print("FSHTTP", ZRLOG_WARNING, "  -- FileID not found in VFS: '%s'!\n",
                         r.fileId.data());
            if (r.components == 1) {
                r.name = r.fileId;
                r.nameFromId = true;
            }
        }
    }
    if ((r.method == KTHTTP_POST || r.method == KTHTTP_PUT) &&
        (rc < 0 || r.object->getFileType() == KTVFS_TYPE_DIRECTORY)) {
        KTRef<IKTMetadataFile> parent;
        if (rc < 0) {
            zrlog__print("FSHTTP", ZRLOG_INFO, "  -- File was put in ROOT\n");
        } else {
            zrlog__print("FSHTTP", ZRLOG_INFO, kDirectoryPut);
            parent = r.object;
            if (hiddenFrom(r, parent.get())) parent.reset();
        }
        // Only one plain component may become a name on disk.
        if ((rc == 0 && !parent) || !KTMetaApiRPC__isValidName(r.name.data())) {
            if (!r.name.empty())
                zrlog__print("FSHTTP", ZRLOG_ACCESS,
                             "  -- Refused a name to create: not one plain name\n");
            rc = ZR_EINVAL;
        } else if (r.method == KTHTTP_POST || (r.verb.empty() && KTREST__uploadOffset(r.rq) < 0)) {
            r.pending = true;
            r.folder = parent;
            r.object.reset();
            rc = 0;
        } else {
            rc = vfs_->createObject(valtoken, parent.get(), r.name.data(), KTVFS_TYPE_FILE, 0,
                                    nullptr, r.object.put());
            r.created = rc == 0;
        }
    }
    return rc;
}

// Reads the identity, file id, verb and name from the URL by its form. 0, or the status it set.
int KTMetaApiFileServer::readPath(Request& r) {
    // A query is never part of a name (a browser's cache breaker, for one).
    const std::string_view target = r.path.substr(0, r.path.find('?'));
    const bool inFiles = target.starts_with(prefix_);
    if (!albumsPrefix_.empty() && !inFiles && target.starts_with(albumsPrefix_)) {
        if (!readAlbums(r, target.substr(albumsPrefix_.size()))) {
            zrlog__print("FSHTTP", ZRLOG_ACCESS, "  -- Refused URL path: too long\n");
            setEmpty(r.rs, 404);
            return 404;
        }
    } else {
        const std::string_view rest = inFiles ? target.substr(prefix_.size()) : target;
        // Most paths hold no escape: they are their own decoding.
        size_t n = rest.size();
        const bool escaped = memchr(rest.data(), '%', n) || memchr(rest.data(), '+', n);
        if (escaped) {
            const int decoded = KTURL__decodePathN(rest.data(), int(n), r.text, sizeof r.text);
            if (decoded < 0) {
                zrlog__print("FSHTTP", ZRLOG_ACCESS, "  -- Malformed escape in URL path\n");
                setEmpty(r.rs, 400);
                return 400;
            }
            n = size_t(decoded);
        }
        // A zero byte ("%00") would cut a name short; a path too long for the buffer would
        // address something other than what was asked.
        if (n >= sizeof r.text || (escaped && strlen(r.text) != n)) {
            zrlog__print("FSHTTP", ZRLOG_ACCESS, "  -- Refused URL path: NUL byte or too long\n");
            setEmpty(r.rs, 404);
            return 404;
        }
        if (!escaped) {
            memcpy(r.text, rest.data(), n);
            r.text[n] = '\0';
        }
        char* pieces[kMaxComponents];
        r.components = zrpath__split(r.text, pieces, kMaxComponents);
        std::string_view parts[kMaxComponents];
        for (int i = 0; i < r.components; ++i) parts[i] = pieces[i];
        readForms(r, parts, r.components);
    }
    if (r.tokenInPath && !r.valtoken.empty()) KTHTTPServer__maskInLog(r.rs, r.valtoken.data());
    // Ids and names stay whole: a cut one would name another object. Only the verb has a
    // length that decides anything.
    if (r.verb.size() > kMaxVerb) r.verb = r.verb.substr(0, kMaxVerb);
    return 0;
}

// The access rule: the real peer decides, then a token the validator accepts. False when the
// caller was refused (403 set).
bool KTMetaApiFileServer::admit(Request& r) {
    const KTMetaApiFileServerSettings* s = r.settings;
    if (KTRPC__admitPeer(r.client, s->access)) {
        r.admitted = r.owner = r.caller.trusted = true;
        return true;
    }
    if (r.onLoop) {
        // A validator may ask a peer or wait on a lock: not on the loop.
        r.declined = true;
        return false;
    }
    const int verdict =
        KTRPC__admit(r.client, r.rq, r.valtoken.empty() ? nullptr : r.valtoken.data(), s->access,
                     r.rq->getMethodName());
    if (verdict < 0) {
        setEmpty(r.rs, 403);
        return false;
    }
    r.admitted = true;
    r.owner = verdict == KTRPC_ADMIT_OWNER;
    // Read only after the validator accepted the token: the shape alone proves nothing.
    char cookie[KTRPC_VALTOKEN_MAX + 1];
    const char* token =
        KTRPC__valtoken(r.rq, r.valtoken.empty() ? nullptr : r.valtoken.data(), cookie);
    zrvaltoken_s parsed;
    if (!token || zrvaltoken__parse(token, -1, &parsed, sizeof parsed) != 0 ||
        zruuid__format(parsed.userId, r.caller.userId, sizeof r.caller.userId, ZRUUID_PLAIN) <= 0)
        r.caller.userId[0] = '\0';
    return true;
}

// A private file is the owner's alone: local callers, the device owner, or a token of the
// file's own user.
bool KTMetaApiFileServer::hiddenFrom(Request& r, IKTMetadataFile* file) {
    if (r.owner || !file) return false;
    bool isPrivate = false;
    std::string owner;
    if (auto* m = dynamic_cast<KTVFSMetadata*>(file)) {
        isPrivate = m->getPrivate() == 1;
        if (m->getOwnerID()) owner = m->getOwnerID();
    }
    auto text = [&](const char* key, std::string* out) {
        unsigned tag = KTTYPE_ANY;
        void* value = nullptr;
        if (file->getProperty(key, &tag, &value) != 0) return false;
        if (tag == KTTYPE_STRING && value) {
            *out = static_cast<const char*>(value);
            return true;
        }
        if (tag == KTTYPE_INT || tag == KTTYPE_INT32) {
            *out = std::to_string(reinterpret_cast<intptr_t>(value));
            return true;
        }
        if (KTTYPE__isObject(tag) && value) static_cast<IKTObj*>(value)->dnref();
        return false;
    };
    std::string value;
    if (!isPrivate && text("private", &value)) isPrivate = isTrue(value.c_str());
    if (!isPrivate) return false;
    if (owner.empty() && text("ownerid", &value)) owner = value;
    return owner.empty() || !r.caller.userId[0] || strcasecmp(owner.c_str(), r.caller.userId) != 0;
}

// ---- download ---------------------------------------------------------------------------------

int KTMetaApiFileServer::download(Request& r) {
    IKTMetadataFile* object = r.object.get();
    IKTHTTPServerRequestExt* rq = r.rq;
    IKTHTTPServerResponseExt* rs = r.rs;
    // A variant of the file is named after the file's own path.
    const size_t variantAt = r.path.find(".xxj.");

    // A link answers with the address of what it stands for.
    unsigned tag = KTTYPE_STRING;
    void* value = nullptr;
    if (object->getProperty("linkref", &tag, &value) == 0) {
        if (tag != KTTYPE_STRING) {
            if (KTTYPE__isObject(tag) && value) static_cast<IKTObj*>(value)->dnref();
        } else if (value) {
            KTRef<KTQBURI> uri;
            const char* host = rq->getHeader("Host");
            zrsockaddr_s local{};
            int localLength = ZRSOCKADDR_LEN;
            if (KTQBURI__newFromString(uri.put(), static_cast<const char*>(value)) == 0 && host &&
                r.client && r.client->getLocalAddress(&local, &localLength) == 0) {
                const size_t hostLength = strlen(host);
                const bool tls = hostLength >= 4 && strcmp(host + hostLength - 4, ":443") == 0;
                auto part = [](const char* p) { return p ? p : ""; };
                // A token from a header or cookie is sent again by its client; only one the
                // client put in the path goes back into a path.
                const char* token = r.tokenInPath ? r.valtoken.data() : "";
                char location[1024];
                snprintf(location, sizeof location,
                         tls ? "https://%s/svc/xpl/%s/files/%s/%s/%s/%s/"
                             : "http://%s/svc/xpl/%s/files/%s/%s/%s/%s/",
                         host, part(uri->getServiceID()), token, part(uri->getDeviceID()),
                         part(uri->getServiceID()), part(uri->getFileID()));
                rs->setStatus(302, "Found");
                rs->setHeader("Location", location);
                rs->setHeader("Content-Length", "0");
                return 0;
            }
        }
    }

    KTRestContext ctx;  // fileName unset: a download has no use for it
    ctx.valtoken = r.valtoken.empty() ? nullptr : r.valtoken.data();
    ctx.caller = &r.caller;
    ctx.object = object;
    ctx.requestPath = r.path.data();
    ctx.client = r.client;
    ctx.request = rq;
    ctx.response = rs;

    const char* id = object->getID() ? object->getID() : "";
    KTRef<IKTStream> stream;
    KTRef<IKTMetadataFileStreamInfo> info;
    bool typed = false;
    if (variantAt != std::string_view::npos) {
        const int kind = strncmp(id, KTVFS_PREFIX_TN, 6) == 0   ? KTVFS_RES_TN
                         : strncmp(id, KTVFS_PREFIX_PV, 6) == 0 ? KTVFS_RES_PV
                         : strncmp(id, KTVFS_PREFIX_ST, 6) == 0 ? KTVFS_RES_ST
                                                                : KTVFS_RES_PRIMARY;
        const std::string options(r.path.substr(variantAt + 5));
        unsigned flags = KTVFS_OPEN_READ;
        if (r.caller.lan == 1) flags |= 0x10000000u;
        KTRef<IKTVFSFileOpener> opener;
        const int rc = opener.query(vfs_.get(), KTTYPE_IID_IKTVFSFILEOPENER) == 0
                           ? opener->openVariantFor(object, kind, flags, nullptr, options.c_str(),
                                                    &r.caller, stream.put(), info.put())
                           : object->openMetadataFileStream(kind, flags, stream.put(), nullptr,
                                                            options.c_str(), info.put());
        if (rc == ZR_EUNSUPP) {
            stream.reset();
            info.reset();
        } else if (rc == ZR_ENOENT) {
            // The object has no such sub-resource (a live segment past its end, say).
            setEmpty(rs, 404);
            return 0;
        } else if (rc < 0) {
            return rc;
        } else if (info && info->getMimeType() && *info->getMimeType()) {
            rs->setHeader("Content-Type", info->getMimeType());
            typed = true;
        }
        if (stream && info) {
            ctx.stream = stream.get();
            ctx.streamInfo = info.get();
        }
    }
    if (!typed) {
        zrlog__print("FSHTTP", ZRLOG_VERBOSE, "Using old download method!\n");
        const int answered = answersAsFolder(r) ? folder(r) : ZR_ENOTIMPL;
        if (answered != ZR_ENOTIMPL) {
            if (stream) stream->close();
            return answered;
        }
        const char* objectName = object->getName() ? object->getName() : "";
        if (r.verb.find("dl") != std::string_view::npos) {
            rs->setHeader("Content-Type", "application/octet-stream");
            const std::string value = disposition(objectName, fromMSIE(rq), false, kMaxDisposition);
            rs->setHeader("Content-Disposition", value.c_str());
        } else {
            const char* mimeType = object->getMimeType();
            if (!mimeType) mimeType = zrmime__typeForPath(objectName);
            if (mimeType && *mimeType) rs->setHeader("Content-Type", mimeType);
        }
    }
    if (!r.onLoop) {
        // What a pool thread is busy with, for the pool's own report (a loop thread has none),
        // which keeps 31 characters of it.
        char activity[32];
        snprintf(activity, sizeof activity, "GET: [%s] %s",
                 variantAt != std::string_view::npos ? r.path.data() + variantAt
                                                     : (object->getName() ? object->getName() : ""),
                 id);
        zrtp__setActivity(activity);
    }
    // The status stays the 200 every response starts with: nothing before set another.
    int rc = download_->acceptDownload(&ctx);
    if (stream) stream->close();
    if (rc < 0) {
        // Once the headers are out only closing the connection tells the client.
        if (rs->setStatus(404, nullptr) != 0) return rc;
        rs->setHeader("Content-Length", "0");
    }
    return 0;
}

bool KTMetaApiFileServer::answersAsFolder(const Request& r) {
    const int type = r.object->getFileType();
    if (r.verb.find("dl") != std::string_view::npos)
        return type != KTVFS_TYPE_FILE && type != KTVFS_TYPE_LINK;
    return r.method != KTHTTP_HEAD && type == KTVFS_TYPE_DIRECTORY;
}

// A folder as a zip archive (verbs with "dl") or as a feed; ZR_ENOTIMPL when no archive can be
// made of it (the plain download answers then).
int KTMetaApiFileServer::folder(Request& r) {
    IKTMetadataFile* object = r.object.get();
    const bool zip = r.verb.find("dl") != std::string_view::npos;
    KTRef<KTMemStream> buffered(new (std::nothrow) KTMemStream(
        KTMEMSTREAM_WRITE | KTMEMSTREAM_WRITETHROUGH | KTMEMSTREAM_ALLOCATE, nullptr, kMemBuffer,
        r.rs));
    if (!buffered) return ZR_ENOMEM;
    if (!zip) {
        KTRef<KTRSSStreamer> rss;
        int rc =
            KTRSSStreamer__new(rss.put(), buffered.get(), r.rq, r.client, r.rs, prefix_.c_str());
        if (rc < 0) return rc;
        r.rs->setStatus(200, nullptr);
        rc = walk(r, object, rss.get(), false, 0);
        return rc < 0 ? rc : 0;
    }
    KTRef<KTDirZipStreamer> streamer;
    const char* valtoken = r.valtoken.empty() ? nullptr : r.valtoken.data();
    if (KTDirZipStreamer__create(streamer.put(), buffered.get(), vfs_.get(), valtoken, object,
                                 &r.caller) < 0)
        return ZR_ENOTIMPL;
    std::string name = object->getName() ? object->getName() : "";
    // Else the name the URL gave (not a file id that stood for one).
    if ((name.empty() || name == ".") && !r.name.empty() && !r.nameFromId) name = r.name;
    if (name.empty() || name == ".") name = "archive";
    const size_t dot = name.rfind('.');
    const bool hasZip = dot != std::string::npos && strcasecmp(name.c_str() + dot, ".zip") == 0;
    const std::string value =
        disposition(name.c_str(), fromMSIE(r.rq), !hasZip, kMaxArchiveDisposition);
    r.rs->setStatus(200, nullptr);
    r.rs->setHeader("Content-Disposition", value.c_str());
    r.rs->setHeader("Content-Type", "application/zip");
    if (r.method == KTHTTP_HEAD) return 0;
    const int rc = walk(r, object, streamer.get(), true, 0);
    if (rc != 0) {
        // The archive lacks its directory: the client must see a broken transfer, not an end.
        zrlog__print("FSHTTP", ZRLOG_WARNING, "  -- Folder archive of '%s' broke off: %d\n",
                     name.c_str(), rc);
        return rc < 0 ? rc : ZR_EIO;
    }
    return 0;
}

// Feeds the visible children (a folder's contents before the folder when recursive), then ends
// the listing at depth 0. 0, the listing's failure, or the first failure to list the top folder.
int KTMetaApiFileServer::walk(Request& r, IKTMetadataFile* folder, IKTFileListStreamer* streamer,
                              bool recursive, int depth) {
    if (depth == 0) streamer->begin(folder->getName(), vfs_.get(), folder);
    if (depth > kMaxDepth) {
        zrlog__print("FSHTTP", ZRLOG_WARNING, "  -- Folder walk deeper than %d levels: cut\n",
                     kMaxDepth);
        return ZR_ERANGE;
    }
    int rc = 0;
    int count = 0;
    KTRef<IKTIter> children;
    KTRef<KTWindowedIter> visible;
    KTRef<WalkFilter> filter(
        new WalkFilter([this, &r](IKTMetadataFile* f) { return hiddenFrom(r, f); }));
    KTRef<IKTVFSFileOpener> opener;
    rc =
        opener.query(vfs_.get(), KTTYPE_IID_IKTVFSFILEOPENER) == 0
            ? opener->listChildrenFor(folder, 0, nullptr, nullptr, 0, -1, &r.caller, children.put())
            : folder->iterateChildren(children.put(), 0, nullptr, nullptr, 0, -1);
    if (rc == 0)
        rc = KTWindowedIter__newWithTotal(visible.put(), children.get(), filter.get(), 0, 0, 0);
    if (rc == 0) {
        for (;;) {
            unsigned tag = KTTYPE_IID_IKTMETADATAFILE;
            void* item = nullptr;
            if (visible->getNext(&tag, &item) != 0) break;
            KTRef<IKTMetadataFile> child(static_cast<IKTMetadataFile*>(item));
            if (!child) continue;
            ++count;
            if (recursive && child->getFileType() == KTVFS_TYPE_DIRECTORY)
                walk(r, child.get(), streamer, true, depth + 1);
            streamer->addFile(vfs_.get(), child.get());
        }
    }
    if (depth > 0) return rc;
    if (count == 0) streamer->addFile(vfs_.get(), folder);
    const int ended = streamer->end(vfs_.get(), folder);
    if (rc < 0) return rc;
    // A feed answers the bytes it wrote; an archive a positive library code when it failed.
    if (ended < 0) return ended;
    return dynamic_cast<KTDirZipStreamer*>(streamer) ? ended : 0;
}

// ---- upload -----------------------------------------------------------------------------------

int KTMetaApiFileServer::accept(Request& r, int kind, IKTStream* source, const char* mimeType,
                                IKTVFSProgressTracker* tracker) {
    KTRestContext ctx{};
    ctx.valtoken = r.valtoken.empty() ? nullptr : r.valtoken.data();
    ctx.caller = &r.caller;
    ctx.object = r.object.get();
    ctx.folder = r.folder.get();
    snprintf(ctx.fileName, sizeof ctx.fileName, "%s", r.name.data());
    ctx.requestPath = r.path.data();
    ctx.client = r.client;
    ctx.request = r.rq;
    ctx.response = r.rs;
    ctx.stream = source;
    ctx.resourceType = kind;
    const int rc = upload_->acceptUpload(&ctx, mimeType, -1, tracker);
    if (!r.object && ctx.object) r.object = KTRef<IKTMetadataFile>(ctx.object);
    return rc;
}

int KTMetaApiFileServer::upload(Request& r) {
    IKTVFSProgressTracker* tracker = tracker_.get();
    const char* agent = r.rq->getHeader("User-Agent");
    if (agent && strncmp(agent, "RIDODE/", 7) == 0) tracker = nullptr;
    if (const char* features = r.rq->getHeader("X-XJFeatures")) {
        zrlog__print("FSSRV", ZRLOG_VERBOSE, "X-XJFeatures Specified: '%s'\n", features);
        if (strstr(features, "-ptracker")) tracker = nullptr;
    }
    const int kind = r.verb == "tn"   ? KTVFS_RES_TN
                     : r.verb == "pv" ? KTVFS_RES_PV
                     : r.verb == "hd" ? KTVFS_RES_HD
                     : r.verb == "st" ? KTVFS_RES_ST
                     : r.verb == "ts" ? KTVFS_RES_TS
                                      : KTVFS_RES_PRIMARY;
    const int rc = accept(r, kind, nullptr, nullptr, tracker);
    if (rc < 0) {
        setEmpty(r.rs, rc == ZR_ENOSPC ? 413 : 404);
        r.answered = true;
        return rc;
    }
    setEmpty(r.rs, 200);
    return 0;
}

// Hands the first file part of a form to the upload road as the file's content. 0, or a
// negative code: the write's (the answer is left to the HTTP server), or -6 (ZR_EINVAL) for an
// unusable form (answered 400).
int KTMetaApiFileServer::multipart(Request& r) {
    const char* length = r.rq->getHeader("Content-Length");
    if (length && tracker_ && r.object)
        tracker_->setProgressStatus(r.object->getID(), -1, strtoll(length, nullptr, 10));
    const char* contentType = r.rq->getHeader("Content-Type");
    char boundary[KTMULTIPART_BOUNDARY_MAX + 1];
    // A form without a usable file answers 400: success would leave the client believing an
    // empty file holds its upload.
    auto refuse = [&] {
        setEmpty(r.rs, 400);
        r.answered = true;
        return ZR_EINVAL;
    };
    if (KTMultipart__boundaryOf(contentType, boundary, sizeof boundary) <= 0) {
        zrlog__print("HTTP", ZRLOG_WARNING, "Incorrect request Content-Type: %s\n",
                     contentType ? contentType : "");
        return refuse();
    }
    KTRef<IKTMultipartParser> parser;
    if (KTMultipartParser__new(parser.put(), boundary, r.rq) < 0) return refuse();
    zrlog__print("HTTP", ZRLOG_VERBOSE, "MP-PARSER With Boundary: %s\n", boundary);
    KTRef<IKTMultipartParserPart> part;
    do {
        if (parser->nextPart(part.put()) < 0) return refuse();
    } while (part->getType() != KTMULTIPART_FILE);
    zrlog__print("HTTP", ZRLOG_VERBOSE, "   PART: %d -- %s (%s)\n", part->getType(),
                 part->getName() ? part->getName() : "",
                 part->getFileName() ? part->getFileName() : "");
    KTRef<IKTStream> body;
    if (part->getStream(body.put()) < 0 || !body) return refuse();
    // The request's own type describes the form: a part without one is untyped bytes, which the
    // upload road types by the file's name.
    const char* mimeType = part->getHeader("Content-Type");
    if (!mimeType) mimeType = "application/octet-stream";
    int readMs = -1, writeMs = -1;
    const bool timed = r.client && r.client->getTimeouts(&readMs, &writeMs) == 0;
    if (r.client) r.client->setTimeouts(kUploadTimeoutMs, kUploadTimeoutMs);
    const int rc = accept(r, KTVFS_RES_PRIMARY, body.get(), mimeType, tracker_.get());
    if (timed) r.client->setTimeouts(readMs, writeMs);
    if (rc < 0) return rc;
    if (!r.object) return ZR_EUNSPEC;
    setEmpty(r.rs, 200);
    return 0;
}
