// The HTTP server: the handler table, dispatch of a complete request, the protocol factory and
// the free functions. Head, body framing, response writer and connection input and output live in
// kthttphead.cpp, kthttpbody.cpp, kthttpresponse.cpp and kthttpconn.cpp.
#include "net/kthttpserver.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "core/ktrpcserver.h"
#include "net/kthttpserver_int.h"
#include "runtime/zrerror.h"
#include "runtime/zrhttputil.h"
#include "runtime/zrlog.h"
#include "runtime/zrnetif.h"
#include "runtime/zrthread.h"

namespace kthttp {

const char kTag[] = "HTTP";
const char kServerText[] = "KTHTTP RARAZUV - 4.5.5.26 - WIN32";

namespace {

struct MethodRow {
    int bit;
    const char* word;
};
const MethodRow kMethods[] = {
    {KTHTTP_GET, "GET"},
    {KTHTTP_HEAD, "HEAD"},
    {KTHTTP_POST, "POST"},
    {KTHTTP_PUT, "PUT"},
    {KTHTTP_DELETE, "DELETE"},
    {KTHTTP_OPTIONS, "OPTIONS"},
    {KTHTTP_PROPFIND, "PROPFIND"},
    {KTHTTP_PROPPATCH, "PROPPATCH"},
    {KTHTTP_COPY, "COPY"},
    {KTHTTP_MOVE, "MOVE"},
    {KTHTTP_MKCOL, "MKCOL"},
    {KTHTTP_LOCK, "LOCK"},
    {KTHTTP_UNLOCK, "UNLOCK"},
    {KTHTTP_SUBSCRIBE, "SUBSCRIBE"},
    {KTHTTP_UNSUBSCRIBE, "UNSUBSCRIBE"},
};

}  // namespace

const char* methodName(int bit) {
    for (const auto& m : kMethods)
        if (m.bit == bit) return m.word;
    return "UNKNOWN";
}

int methodOfWord(const char* text, size_t length) {
    for (const auto& m : kMethods)
        if (strlen(m.word) == length && memcmp(text, m.word, length) == 0) return m.bit;
    return 0;
}

// The method of a line's first word (followed by one blank), 0 when none.
int methodOf(const char* text, size_t length, size_t* wordLen) {
    for (const auto& m : kMethods) {
        size_t n = strlen(m.word);
        if (length > n && memcmp(text, m.word, n) == 0 && text[n] == ' ') {
            if (wordLen) *wordLen = n;
            return m.bit;
        }
    }
    return 0;
}

struct StatusRow {
    int code;
    const char* text;
};
const StatusRow kStatus[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Time-out"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Requrired"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request-URI Too Large"},
    {415, "Unsupported Media Type"},
    {416, "Requested Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Time-out"},
    {505, "HTTP Version Not Supported"},
};

// Strict non-negative decimal: digits only (blanks around allowed), no overflow.
bool parseLength(const char* text, int64_t* out) {
    while (*text == ' ' || *text == '\t') ++text;
    if (!isdigit(static_cast<unsigned char>(*text))) return false;
    int64_t v = 0;
    while (isdigit(static_cast<unsigned char>(*text))) {
        int d = *text++ - '0';
        if (v > (INT64_MAX - d) / 10) return false;
        v = v * 10 + d;
    }
    while (*text == ' ' || *text == '\t') ++text;
    if (*text) return false;
    *out = v;
    return true;
}

// Case-insensitive equality of a value with a token, trailing blanks ignored.
bool tokenIs(const char* value, const char* token) {
    size_t n = strlen(token);
    if (strncasecmp(value, token, n) != 0) return false;
    for (value += n; *value; ++value)
        if (*value != ' ' && *value != '\t') return false;
    return true;
}

// Copies a path for logging with the values of "valtoken" parameters masked.
void maskPath(const char* path, char* out, size_t size) {
    snprintf(out, size, "%s", path);
    for (char* p = strcasestr(out, "valtoken="); p; p = strcasestr(p, "valtoken=")) {
        p += 9;
        char* end = p;
        while (*end && *end != '&' && *end != '#') ++end;
        if (end == p) continue;
        const char mask[] = "XXXXXXXXXXXX";
        size_t rest = strlen(end);
        size_t room = size - size_t(p - out) - 1;
        size_t m = sizeof mask - 1 < room ? sizeof mask - 1 : room;
        memmove(p + m, end, rest + 1 <= room - m + 1 ? rest + 1 : room - m + 1);
        memcpy(p, mask, m);
        out[size - 1] = 0;
        p += m;
    }
}

void maskSecret(char* text, size_t size, std::string_view secret) {
    if (secret.empty() || size == 0) return;
    const char mask[] = "XXXXXXXXXXXX";
    size_t len = strnlen(text, size - 1);
    for (size_t i = 0; i < len;) {
        size_t j = i, k = 0;
        // As sent (a form that is not decoded), or as it reads decoded.
        if (len - i >= secret.size() && memcmp(text + i, secret.data(), secret.size()) == 0) {
            j = i + secret.size();
            k = secret.size();
        }
        for (; k < secret.size() && j < len; ++k) {
            char c = text[j];
            size_t step = 1;
            if (c == '%' && j + 2 < len && isxdigit(static_cast<unsigned char>(text[j + 1])) &&
                isxdigit(static_cast<unsigned char>(text[j + 2]))) {
                const char hex[3] = {text[j + 1], text[j + 2], 0};
                c = char(strtoul(hex, nullptr, 16));
                step = 3;
            } else if (c == '+' && secret[k] == ' ') {
                c = ' ';
            }
            if (c != secret[k]) break;
            j += step;
        }
        if (k < secret.size()) {
            ++i;
            continue;
        }
        const size_t m = std::min(sizeof mask - 1, size - 1 - i);
        const size_t tail = std::min(len - j, size - 1 - i - m);
        memmove(text + i + m, text + j, tail);
        memcpy(text + i, mask, m);
        len = i + m + tail;
        text[len] = 0;
        i += m;
    }
}

// ---- current exchange -------------------------------------------------------------------------

// The calling thread's current exchange. One that the server runs itself is only borrowed (the
// exchange holds its objects for the whole call), so a request costs no allocation and no
// reference counting for it; one set through KTHTTPServer__setCurrentRequest is owned.
struct CurrentRec {
    IKTHTTPServerClient* client = nullptr;
    IKTHTTPServerRequest* request = nullptr;
    IKTHTTPServerResponse* response = nullptr;
    bool owned = false;

    ~CurrentRec() { drop(); }
    void drop() {
        if (owned) {
            if (client) client->dnref();
            if (request) request->dnref();
            if (response) response->dnref();
        }
        client = nullptr;
        request = nullptr;
        response = nullptr;
        owned = false;
    }
};

namespace {
thread_local CurrentRec tCurrent;
}  // namespace

CurrentScope::CurrentScope(IKTHTTPServerClient* client, IKTHTTPServerRequest* request,
                           IKTHTTPServerResponse* response)
    : client_(tCurrent.client),
      request_(tCurrent.request),
      response_(tCurrent.response),
      owned_(tCurrent.owned) {
    tCurrent.client = client;
    tCurrent.request = request;
    tCurrent.response = response;
    tCurrent.owned = false;
}

CurrentScope::~CurrentScope() {
    tCurrent.drop();  // what a handler may have set meanwhile
    tCurrent.client = client_;
    tCurrent.request = request_;
    tCurrent.response = response_;
    tCurrent.owned = owned_;
}

// ---- server -----------------------------------------------------------------------------------

Server::Server(const KTHTTPServerSettings& settings) : settings_(settings) {}

Server::~Server() {
    for (auto& h : handlers_) {
        if (h.handler) h.handler->dnref();
        free(h.prefix);
    }
    if (default_) default_->dnref();
}

int Server::getifc(unsigned iid, void** out) {
    if (iid == KTTYPE_IID_IKTOBJ || iid == KTTYPE_IID_IKTHTTPSERVER ||
        iid == KTTYPE_IID_IKTHTTPSERVEREXT)
        return KTObj__answer(static_cast<IKTHTTPServerExt*>(this), out);
    return ZR_ENOENT;
}

int Server::probe(const char* bytes, size_t length) {
    if (length <= 9) return ZR_EAGAIN;
    if (methodOf(bytes, length, nullptr)) return 0;
    char word[16];
    size_t n = 0;
    while (n < length && n < sizeof word - 1 && isprint(static_cast<unsigned char>(bytes[n])) &&
           bytes[n] != ' ')
        word[n] = bytes[n], ++n;
    word[n] = 0;
    zrlog__print(kTag, ZRLOG_WARNING, "Invalid METHOD: '%s'", word);
    return ZR_EINVAL;
}

int Server::setDefaultHandler(IKTHTTPServerHandler* handler) {
    if (handler) handler->upref();
    IKTHTTPServerHandler* old = nullptr;
    {
        std::unique_lock<std::shared_mutex> lock(table_);
        old = default_;
        default_ = handler;
    }
    zrlog__print(kTag, ZRLOG_INFO, "Default Handler Registered @ %p", static_cast<void*>(handler));
    if (old) old->dnref();
    return 0;
}

int Server::registerHandler(const char* prefix, IKTHTTPServerHandler* handler) {
    return addEntry(prefix, handler, false);
}

int Server::registerLoopHandler(const char* prefix, IKTHTTPServerHandler* handler) {
    return addEntry(prefix, handler, true);
}

int Server::addEntry(const char* prefix, IKTHTTPServerHandler* handler, bool onLoop) {
    if (!prefix || !handler) return ZR_EINVAL;
    {
        std::unique_lock<std::shared_mutex> lock(table_);
        Entry* free = nullptr;
        for (auto& h : handlers_) {
            if (!h.handler) {
                free = &h;
                break;
            }
        }
        if (!free) return ZR_EBUSY;
        handler->upref();
        free->handler = handler;
        free->prefix = strdup(prefix);
        free->prefixLen = strlen(prefix);
        free->onLoop = onLoop;
        if (onLoop) loopHandlers_.fetch_add(1);
    }
    zrlog__print(kTag, ZRLOG_INFO, "Handler Registered: '%s' @ %p", prefix,
                 static_cast<void*>(handler));
    return 0;
}

int Server::unregisterHandler(const char* prefix, IKTHTTPServerHandler* handler) {
    if (!prefix) return ZR_ENOENT;
    Entry gone;
    {
        std::unique_lock<std::shared_mutex> lock(table_);
        for (auto& h : handlers_) {
            if (h.handler != handler || !h.prefix || strcmp(h.prefix, prefix) != 0) continue;
            gone = h;
            if (h.onLoop) loopHandlers_.fetch_sub(1);
            h = Entry();
            break;
        }
    }
    if (!gone.handler) return ZR_ENOENT;
    free(gone.prefix);
    gone.handler->dnref();
    return 0;
}

IKTHTTPServerHandler* Server::lookup(const char* path, size_t length, bool* onLoop) {
    zrlog__print(kTag, ZRLOG_DEBUG, "Looking For Handler: '%.*s'", int(length), path);
    IKTHTTPServerHandler* found = nullptr;
    *onLoop = false;
    // Every request of every loop and pool thread looks here, while the table changes rarely:
    // lookups share the table and never wait for each other.
    std::shared_lock<std::shared_mutex> lock(table_);
    for (auto& h : handlers_) {
        if (!h.handler) continue;
        zrlog__print(kTag, ZRLOG_DEBUG, "    -- Checking '%s' @ %p", h.prefix,
                     static_cast<void*>(h.handler));
        if (h.prefixLen <= length && memcmp(path, h.prefix, h.prefixLen) == 0) {
            found = h.handler;
            *onLoop = h.onLoop;
            break;
        }
    }
    if (!found) found = default_;
    if (found) found->upref();
    return found;
}

bool Server::enterWait() {
    if (waiting_.fetch_add(1) < settings_.maxWaitingThreads) return true;
    waiting_.fetch_sub(1);
    return false;
}

void Server::leaveWait() {
    waiting_.fetch_sub(1);
}

// ---- dispatch ---------------------------------------------------------------------------------

// A loop exchange the handler may still give up: nothing of it was read, sent, kept or lent.
bool Client::declinable() const {
    return onLoop_ && !released_ && response_ && !response_->headersSent() && fragOff_ == 0 &&
           !owesOutput();
}

void Client::endExchange(bool keepKept) {
    frag_ = nullptr;
    fragOff_ = fragLen_ = fragCap_ = 0;
    Request* rq = request_;
    Response* rs = response_;
    request_ = nullptr;
    response_ = nullptr;
    rq->dnref();
    rs->dnref();
    method_ = 0;
    onLoop_ = false;
    if (!keepKept)
        for (KTRef<IKTObj>& value : kept_) value.reset();
}

// Forgets the exchange as if it never started (no answer, no access line); the request's bytes
// stay where they are for the pool thread that serves it again, and so does what its handlers
// found for it.
int Client::declineToPool() {
    zrlog__print(kTag, ZRLOG_DEBUG, "Declined on the loop, to a pool thread: '%s'", path_);
    endExchange(true);
    keptCarried_ = true;
    return kToPool;
}

// Runs the exchange of a complete request whose body (or its start) lies at buffer[0..*length):
// the handler of the path, then the rest of the body and the end of the response. Leaves the
// bytes after the body at the buffer's start. 0 keeps the connection.
int Client::requestComplete(char* buffer, size_t capacity, size_t* length) {
    // Only the pool's pass of a declined exchange starts with what its handlers kept (an
    // exchange a handler took over ends without endExchange).
    if (!keptCarried_)
        for (KTRef<IKTObj>& value : kept_) value.reset();
    keptCarried_ = false;
    request_ = new Request(this);
    response_ = new Response(this);
    if (zrlog__wanted(ZRLOG_VERBOSE3)) {
        char clen[24];
        snprintf(clen, sizeof clen, "%lld", (long long)contentLength_);
        zrlog__print(kTag, ZRLOG_VERBOSE3, "HEADER COMPLETE: CLEN: %s BUF: %p LEN: %d", clen,
                     static_cast<void*>(buffer), int(*length));
    }
    frag_ = buffer;
    fragOff_ = 0;
    fragLen_ = *length;
    fragCap_ = capacity;
    windowBytes_ = 0;
    waitedMs_ = 0;
    bodyError_ = 0;

    int result = 0;
    bool doNotRead = false;
    IKTHTTPServerHandler* h = loopHandler_;
    loopHandler_ = nullptr;
    onLoop_ = h != nullptr;
    // Checked, and invited to send its body, before the loop gathered it.
    const bool invited = awaitedHandler_.get() != nullptr;
    if (invited) h = awaitedHandler_.release();
    if (!h) {
        bool onLoop = false;
        h = server_->lookup(path_, strlen(path_), &onLoop);
    }
    if (!h) {
        zrlog__print(kTag, ZRLOG_DEBUG, "No Handler Found: '%s'", path_);
        response_->setStatus(404, "Not Found");
    } else {
        // The exchange is the thread's current one while its handler works on it.
        CurrentScope current(this, request_, response_);
        result = invited ? 0 : h->check(this, request_);
        if (result == ZR_EAGAIN && declinable()) {
            h->dnref();
            return declineToPool();
        }
        if (result != 0) {
            if (result != ZR_EHANDLED)
                response_->setStatus(result == ZR_EACCES ? 403 : 500,
                                     result == ZR_EACCES ? "Not Authorized" : "Server Error");
            if (expect100_) doNotRead = true;
        } else {
            if (expect100_ && !invited) {
                int rc = response_->sendContinue();
                if (rc < 0) zrlog__print(kTag, ZRLOG_ERROR, "Failed to send 100-continue: %d", rc);
                if (rc >= 0 && mayAwaitBody_ && fragLeft() < size_t(contentLength_)) {
                    // The body comes after a round trip: the loop gathers it, so that no thread
                    // (and no waiter place) is held for a prompt client, nor for a slow one.
                    awaitedHandler_ = KTRef<IKTHTTPServerHandler>(h);
                    *length = fragLeft();
                    memmove(buffer, buffer + fragOff_, *length);
                    awaitWindowStart_ = zrtime__getTicks();
                    awaitWindowBytes_ = *length;
                    const int method = method_;  // the head is not taken again
                    endExchange(true);
                    method_ = method;
                    keptCarried_ = true;
                    return kAwaitBody;
                }
            }
            result = h->handle(this, request_, response_);
            if (result == ZR_EAGAIN && declinable()) {
                h->dnref();
                return declineToPool();
            }
            if (result != 0 && result != ZR_EHANDLED && !released_ && !response_->headersSent()) {
                // The one place a failed exchange is answered: the client's fault when its body
                // could not be read, ours otherwise.
                int status = bodyError_ == ZR_EINVAL         ? 400
                             : bodyError_ == ZR_ECONNABORTED ? 408
                                                             : 500;
                response_->replaceWithError(status);
            }
        }
        h->dnref();
    }
    if (released_) {
        *length = 0;  // the connection is no longer this thread's; its bytes went with it
        return result == ZR_EHANDLED ? 0 : result;
    }
    int cr = bodyError_ ? bodyError_ : request_->consumeRemaining(doNotRead ? 1 : 0);
    if (cr != 0) keepAlive_ = false;
    // A handler that failed after its head went out stopped its body short.
    if (result < 0 && result != ZR_EHANDLED && response_->headersSent()) response_->cutBody();
    int fr = response_->finish();
    int rc = cr != 0 ? cr : fr;
    // What followed the body in the buffer is the start of the next request.
    size_t left = fragLeft();
    if (frag_ == buffer) {
        memmove(buffer, buffer + fragOff_, left);
        *length = left;
    } else {
        *length = 0;
    }
    endExchange();
    startUnit(*length);
    if (owesOutput()) {
        // The rest of the answer goes out from the event thread; the connection then reads
        // the next request or closes.
        outClose_ = bodyError_ != 0 || rc != 0 || !keepAlive_;
        return KTTCPSERVER_OUTPUT_PENDING;
    }
    // Only an answer whose connection ends here was held; were it otherwise, it leaves alone.
    sendHeldTail(!keepAlive_ || rc != 0 || bodyError_ != 0);
    // A body that failed to frame or arrive leaves unread bytes: drain them under the answer.
    if (bodyError_ != 0) return ZR_ECONNABORTED;
    if (rc != 0) return rc;
    return keepAlive_ ? 0 : ZR_ECONNRESET;
}

// ---- factories --------------------------------------------------------------------------------

int Server::createClient(IKTTCPServerClient** out, IKTTCPServer* server, zrsocket_t socket,
                         const zrsockaddr_s* peer, int peerLength) {
    if (!out) return ZR_EINVAL;
    auto* c = new Client(this, server, socket, nullptr, peer, peerLength);
    *out = static_cast<IKTTCPServerClient*>(c);
    return 0;
}

int Server::createClientFromBuffer(IKTTCPServerClient** out, IKTTCPServer*, zrsocket_t socket,
                                   IKTStream* stream, char* bytes, size_t capacity, size_t length) {
    if (!out || !stream) return ZR_EINVAL;
    *out = nullptr;
    if (!bytes) {
        zrlog__print(kTag, ZRLOG_INFO, " -- BUF IS NULL -- ALLOCATING");
        capacity = kBlockSize;
        length = 0;
    }
    if (capacity == 0 || length > capacity) return ZR_EINVAL;
    zrsockaddr_s peer{};
    int peerLen = 0;
    if (socket != ZRSOCKET_INVALID) {
        peerLen = ZRSOCKADDR_LEN;
        if (zrsocket_getpeername(socket, &peer, &peerLen) != 0) peerLen = 0;
    }
    auto* c = new Client(this, nullptr, socket, stream, &peer, peerLen);
    char* buf = static_cast<char*>(malloc(capacity));
    if (!buf) {
        c->obj()->dnref();
        return ZR_ENOMEM;
    }
    if (length) memcpy(buf, bytes, length);
    size_t held = length;
    int rc = 0;
    for (;;) {
        if (held > 0) {
            size_t before = held;
            rc = c->notifyIncomingData(buf, capacity, &held);
            if (rc != 0) break;
            if (held != before) {
                if (held > 0)
                    zrlog__print(
                        kTag, ZRLOG_INFO,
                        " -- PARSE BUFFER OK -- buf: %p bsize: %u blen: %u olen: %u sblen: %u",
                        static_cast<void*>(buf), unsigned(capacity), unsigned(held),
                        unsigned(before), unsigned(held));
                continue;
            }
        }
        // Need more: read behind what is held.
        if (held >= capacity) {
            rc = ZR_EIO;
            break;
        }
        int n = stream->read(buf + held, int(capacity - held));
        if (n == 0 && held == 0) break;  // the stream ended between requests
        if (n < 1) {
            zrlog__print(kTag, ZRLOG_VERBOSE3, " -- SSL READ ERROR: %d", n);
            rc = ZR_EOF;
            break;
        }
        held += size_t(n);
    }
    free(buf);
    if (rc != 0) {
        if (rc != ZR_ECONNRESET && rc != ZR_EOF && rc != ZR_ECONNABORTED)
            zrlog__print(kTag, ZRLOG_ERROR,
                         "Failed parsing buffer when trying to create new client!");
        c->obj()->dnref();
        return rc;
    }
    *out = static_cast<IKTTCPServerClient*>(c);
    return 0;
}

int Server::newSyntheticClient(zrsocket_t socket, IKTHTTPServerClientExt** client,
                               IKTHTTPServerResponseExt** response) {
    if (!client || !response) return ZR_EINVAL;
    zrsockaddr_s peer{};
    int peerLen = ZRSOCKADDR_LEN;
    if (zrsocket_getpeername(socket, &peer, &peerLen) != 0) peerLen = 0;
    auto* c = new Client(this, nullptr, socket, nullptr, &peer, peerLen);
    c->assumeRequest();
    auto* r = new Response(c);
    *client = c;
    *response = r;
    return 0;
}

}  // namespace kthttp

using kthttp::Client;
using kthttp::CurrentRec;
using kthttp::kStatus;
using kthttp::tCurrent;

// ---- free functions ---------------------------------------------------------------------------

int KTHTTPServer__new(IKTHTTPServerExt** out, const KTHTTPServerSettings* settings) {
    *out = new kthttp::Server(settings ? *settings : KTHTTPServerSettings());
    return 0;
}

const char* KTHTTPServer__statusText(int code) {
    for (const auto& s : kStatus)
        if (s.code == code) return s.text;
    if (code >= 500) return "Server Error";
    if (code >= 400) return "Client Error";
    if (code >= 300) return "Redirection";
    return "Success";
}

int KTHTTPServer__setCurrentRequest(IKTHTTPServerClient* client, IKTHTTPServerRequest* request,
                                    IKTHTTPServerResponse* response) {
    // The new references are taken before the old ones go: the same objects may be set again.
    if (client) client->upref();
    if (request) request->upref();
    if (response) response->upref();
    tCurrent.drop();
    tCurrent.client = client;
    tCurrent.request = request;
    tCurrent.response = response;
    tCurrent.owned = client || request || response;
    return 0;
}

int KTHTTPServer__getCurrentRequest(IKTHTTPServerClient** client, IKTHTTPServerRequest** request,
                                    IKTHTTPServerResponse** response) {
    const CurrentRec& c = tCurrent;
    if (!c.client && !c.request && !c.response) return ZR_ENOENT;
    if (client) {
        *client = c.client;
        if (c.client) c.client->upref();
    }
    if (request) {
        *request = c.request;
        if (c.request) c.request->upref();
    }
    if (response) {
        *response = c.response;
        if (c.response) c.response->upref();
    }
    return 0;
}

int KTHTTPServer__getClientAddress(IKTHTTPServerClient* client, IKTHTTPServerRequest* request,
                                   zrsockaddr_s* address, int* length) {
    auto* c = dynamic_cast<Client*>(client);
    if (!c) return ZR_ENOENT;
    const char* fwd = request ? request->getHeader("X-XJFORWARDED-FOR") : nullptr;
    bool relayed = c->stream_ && c->sock_ == ZRSOCKET_INVALID;
    if (fwd && !relayed && c->sock_ != ZRSOCKET_INVALID) {
        // A connection to our address on the tunnel interface came through the IP tunnel.
        zrsockaddr_s local{};
        int n = ZRSOCKADDR_LEN;
        if (zrsocket_getsockname(c->sock_, &local, &n) == 0 &&
            local.family == ZRSOCKET_FAMILY_IPV4) {
            zrnetif_s ifs[8];
            int k = zrnetif__getInterfaces(ifs, 8);
            for (int i = 0; i < k && i < 8; ++i)
                if ((ifs[i].flags & ZRNETIF_TUNNEL) &&
                    memcmp(ifs[i].address.data + 2, local.data + 2, 4) == 0)
                    relayed = true;
        }
    }
    if (fwd && relayed) {
        zrsockaddr_s a{};
        int n = ZRSOCKADDR_LEN;
        char text[32];
        snprintf(text, sizeof text, "%.31s", fwd);
        char* comma = strchr(text, ',');
        if (comma) *comma = 0;
        bool dotted = text[0] && strspn(text, "0123456789.") == strlen(text);
        if (dotted && zrsocket_strtoaddr(text, &a, &n) == 0) {
            if (address) *address = a;
            if (length) *length = n;
            return 0;
        }
    }
    return c->getPeerAddress(address, length);
}

int KTHTTPServer__isOnLoop(IKTHTTPServerResponse* response) {
    kthttp::Response* r = kthttp::ownResponse(response);
    return r && r->client()->onLoop_ ? 1 : 0;
}

int KTHTTPServer__isRequestOnLoop(IKTHTTPServerRequest* request) {
    if (!request) return 0;
    auto* r = typeid(*request) == typeid(kthttp::Request) ? static_cast<kthttp::Request*>(request)
                                                          : dynamic_cast<kthttp::Request*>(request);
    return r && r->client()->onLoop_ ? 1 : 0;
}

int KTHTTPServer__maskInLog(IKTHTTPServerResponse* response, const char* secret) {
    kthttp::Response* r = kthttp::ownResponse(response);
    if (!r || !secret || !*secret) return ZR_EINVAL;
    r->maskInLog(secret);
    return 0;
}

int KTHTTPServer__isLANClient(IKTHTTPServerClient* client, int anyInterface, int excludedFlags) {
    return KTRPC__isLANPeer(client, anyInterface, excludedFlags);
}

int KTHTTPServer__getBaseURL(IKTHTTPServerClient* client, IKTHTTPServerRequest* request,
                             char* buffer, size_t size) {
    if (!client || !request || !buffer) return ZR_EINVAL;
    const char* host = request->getHeader("Host");
    char local[32] = {};
    if (!host) {
        zrsockaddr_s a{};
        int n = ZRSOCKADDR_LEN;
        if (client->getLocalAddress(&a, &n) == 0) zrsocket_addrtostr(&a, 0, local, sizeof local);
        host = local;
    }
    int n = snprintf(buffer, size, "%s://%s/", request->getScheme(), host);
    if (n < 0 || size_t(n) >= size) return ZR_ENOSPC;
    return n;
}
