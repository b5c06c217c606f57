// The HTTP server: request parsing, dispatch, request/response streams and thread hand-off.
#include "net/kthttpserver.h"

#include <strings.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "runtime/zrerror.h"
#include "runtime/zrhttputil.h"
#include "runtime/zrlog.h"
#include "runtime/zrthread.h"
#include "runtime/zrwin32.h"

namespace {

const char kTag[] = "HTTP";
const char kServerText[] = "KTHTTP RARAZUV - 4.5.5.26 - WIN32";

enum {
    kArenaSize = 4096,
    kMaxHeaders = 256,
    kPathMax = 4096,
    kBlockSize = 4096,
    kMaxHeaderBlock = 65536,  // all header lines of one request together
    kDrainLimit = 32768,
    kVersion10 = 0x100,
    kVersion11 = 0x101,
};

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

const char* methodName(int bit) {
    for (const auto& m : kMethods)
        if (m.bit == bit) return m.word;
    return "UNKNOWN";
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

// ---- current exchange -------------------------------------------------------------------------

struct CurrentRec {
    IKTHTTPServerClient* client;
    IKTHTTPServerRequest* request;
    IKTHTTPServerResponse* response;
};

void dropCurrent(void* value) {
    auto* c = static_cast<CurrentRec*>(value);
    if (!c) return;
    if (c->client) c->client->dnref();
    if (c->request) c->request->dnref();
    if (c->response) c->response->dnref();
    delete c;
}

zrthreadkey_s* currentKey() {
    static zrthreadkey_s* key = nullptr;
    static std::once_flag once;
    std::call_once(once, [] { zrthreadkey__new(&key, &dropCurrent); });
    return key;
}

class Server;
class Client;
class Request;
class Response;

// ---- server -----------------------------------------------------------------------------------

class Server : public KTObjImpl<IKTHTTPServerExt> {
  public:
    Server() {
        zrmutex__new_named(&mutex_, "kthttpserver");
        currentKey();
    }
    ~Server() override {
        for (auto& h : handlers_) {
            if (h.handler) h.handler->dnref();
            free(h.prefix);
        }
        if (default_) default_->dnref();
        zrmutex__destroy(mutex_);
    }
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ || iid == KTTYPE_IID_IKTHTTPSERVER ||
            iid == KTTYPE_IID_IKTHTTPSERVEREXT)
            return KTObj__answer(static_cast<IKTHTTPServerExt*>(this), out);
        return ZR_ENOENT;
    }
    const char* getName() override { return "http"; }
    int probe(const char* bytes, size_t length) override {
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
    int createClientFromBuffer(IKTTCPServerClient** out, IKTTCPServer* server, zrsocket_t socket,
                               IKTStream* stream, char* bytes, size_t capacity,
                               size_t length) override;
    int createClient(IKTTCPServerClient** out, IKTTCPServer* server, zrsocket_t socket,
                     const zrsockaddr_s* peer, int peerLength) override;
    int setDefaultHandler(IKTHTTPServerHandler* handler) override {
        if (handler) handler->upref();
        zrmutex__lock(mutex_);
        IKTHTTPServerHandler* old = default_;
        default_ = handler;
        zrmutex__unlock(mutex_);
        zrlog__print(kTag, ZRLOG_INFO, "Default Handler Registered @ %p",
                     static_cast<void*>(handler));
        if (old) old->dnref();
        return 0;
    }
    int registerHandler(const char* prefix, IKTHTTPServerHandler* handler) override {
        if (!prefix || !handler) return ZR_EINVAL;
        zrmutex__lock(mutex_);
        for (auto& h : handlers_) {
            if (h.handler) continue;
            handler->upref();
            h.handler = handler;
            h.prefix = strdup(prefix);
            h.prefixLen = strlen(prefix);
            zrmutex__unlock(mutex_);
            zrlog__print(kTag, ZRLOG_INFO, "Handler Registered: '%s' @ %p", prefix,
                         static_cast<void*>(handler));
            return 0;
        }
        zrmutex__unlock(mutex_);
        return ZR_EBUSY;
    }
    int unregisterHandler(const char* prefix, IKTHTTPServerHandler* handler) override {
        if (!prefix) return ZR_ENOENT;
        zrmutex__lock(mutex_);
        for (auto& h : handlers_) {
            if (h.handler != handler || !h.prefix || strcmp(h.prefix, prefix) != 0) continue;
            IKTHTTPServerHandler* old = h.handler;
            char* p = h.prefix;
            h = Entry();
            zrmutex__unlock(mutex_);
            free(p);
            old->dnref();
            return 0;
        }
        zrmutex__unlock(mutex_);
        return ZR_ENOENT;
    }
    int setAccessLogLevel(int level) override {
        accessLevel_ = level;
        return 0;
    }
    int newSyntheticClient(zrsocket_t socket, IKTHTTPServerClientExt** client,
                           IKTHTTPServerResponseExt** response) override;

    // New reference, or null.
    IKTHTTPServerHandler* lookup(const char* path) {
        zrlog__print(kTag, ZRLOG_DEBUG, "Looking For Handler: '%s'", path);
        IKTHTTPServerHandler* found = nullptr;
        zrmutex__lock(mutex_);
        for (auto& h : handlers_) {
            if (!h.handler) continue;
            zrlog__print(kTag, ZRLOG_DEBUG, "    -- Checking '%s' @ %p", h.prefix,
                         static_cast<void*>(h.handler));
            if (strncmp(path, h.prefix, h.prefixLen) == 0) {
                found = h.handler;
                break;
            }
        }
        if (!found) found = default_;
        if (found) found->upref();
        zrmutex__unlock(mutex_);
        return found;
    }

    int accessLevel_ = ZRLOG_ACCESS;
    int readMs_ = 60000;
    int writeMs_ = 60000;

  private:
    struct Entry {
        IKTHTTPServerHandler* handler = nullptr;
        char* prefix = nullptr;
        size_t prefixLen = 0;
    };
    zrmutex_s* mutex_ = nullptr;
    Entry handlers_[64];                       // guarded by mutex_
    IKTHTTPServerHandler* default_ = nullptr;  // guarded by mutex_
};

// ---- client -----------------------------------------------------------------------------------

class Client : public KTObjImpl<IKTHTTPServerClientExt, IKTTCPServerClient> {
  public:
    Client(Server* server, IKTTCPServer* tcp, zrsocket_t sock, IKTStream* stream,
           const zrsockaddr_s* peer, int peerLen);
    ~Client() override;

    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ || iid == KTTYPE_IID_IKTHTTPSERVERCLIENT ||
            iid == KTTYPE_IID_IKTHTTPSERVERCLIENTEXT)
            return KTObj__answer(static_cast<IKTHTTPServerClientExt*>(this), out);
        return ZR_ENOENT;
    }
    int getPeerAddress(zrsockaddr_s* address, int* length) override {
        if (sock_ == ZRSOCKET_INVALID && peerLen_ == 0) return ZR_ENOCONN;
        if (address) *address = peer_;
        if (length) *length = peerLen_;
        return 0;
    }
    int getLocalAddress(zrsockaddr_s* address, int* length) override {
        if (sock_ == ZRSOCKET_INVALID) return ZR_ENOCONN;
        zrsockaddr_s a{};
        int n = ZRSOCKADDR_LEN;
        int rc = zrsocket_getsockname(sock_, &a, &n);
        if (rc != 0) return rc;
        if (address) *address = a;
        if (length) *length = n;
        return 0;
    }
    int setFlags(int value, int mask) override {
        flags_ = (flags_ & ~mask) | (value & mask);
        return flags_;
    }
    int getTimeouts(int* readMs, int* writeMs) override {
        if (readMs) *readMs = readMs_;
        if (writeMs) *writeMs = writeMs_;
        return 0;
    }
    int setTimeouts(int readMs, int writeMs) override {
        if (readMs != readMs_ || writeMs != writeMs_)
            zrlog__print(kTag, ZRLOG_VERBOSE,
                         "+++ Replacing client timeouts %dms,%dms with %dms,%dms", readMs_,
                         writeMs_, readMs, writeMs);
        readMs_ = readMs;
        writeMs_ = writeMs;
        return 0;
    }
    int getAccessLogLevel() override { return server_->accessLevel_; }
    int takeSocket(IKTTCPServerExt** server, zrsocket_t* socket) override;
    int releaseHTTPThread(IKTHTTPServerRequestExt** request,
                          IKTHTTPServerResponseExt** response) override;
    int returnHTTPThread() override;
    int hasConnectionDied() override;
    int getServer(IKTHTTPServer** server) override {
        if (!server) return ZR_EINVAL;
        server_->upref();
        *server = server_;
        return 0;
    }
    int notifyIncomingData(char* buffer, size_t capacity, size_t* length) override;

    // Parsing.
    static int onFirstLine(zrhttp_lineparser_s*, char* line, void* user);
    static int onHeader(zrhttp_lineparser_s*, char* name, char* value, void* user);
    static int onEndOfHeader(zrhttp_lineparser_s*, char*, void*, size_t*, void* user);
    int requestLine(char* line);
    int headerLine(const char* name, const char* value);
    int requestComplete(char* buffer, size_t capacity, size_t* length);
    int answerAndClose(int code, const char* why);
    void resetRequest();
    const char* header(const char* name) const {
        for (int i = 0; i < nHeaders_; ++i)
            if (strcasecmp(headers_[i].name, name) == 0) return headers_[i].value;
        return nullptr;
    }

    // Input and output.
    int lowRead(void* buf, int n);
    int fillFragment();
    int waitFor(uint16_t events, int ms);
    int writeSomeV(const zrsocket_iovec_s* iov, int count);
    int writeAllV(zrsocket_iovec_s* iov, int count);
    size_t fragLeft() const { return fragLen_ - fragOff_; }

    Server* server_;
    IKTTCPServerExt* tcp_ = nullptr;
    IKTStream* stream_ = nullptr;
    zrsocket_t sock_;
    zrsockaddr_s peer_{};
    int peerLen_ = 0;
    char peerText_[64] = {};

    int method_ = 0;
    bool keepAlive_ = false;
    bool expect100_ = false;
    bool chunked_ = false;
    bool lengthSeen_ = false;
    int64_t contentLength_ = 0;
    int flags_ = 0;
    int version_ = 0;
    char proto_[64] = {};
    char path_[kPathMax] = {};
    struct Header {
        const char* name;
        const char* value;
    };
    Header headers_[kMaxHeaders];
    int nHeaders_ = 0;
    char arena_[kArenaSize];
    size_t arenaUsed_ = 0;
    size_t headerBytes_ = 0;
    int64_t headerStart_ = 0;
    zrhttp_lineparser_s lines_{};

    char* frag_ = nullptr;
    size_t fragOff_ = 0, fragLen_ = 0, fragCap_ = 0;
    char* ownBuf_ = nullptr;  // the client's own buffer (stream clients, released exchanges)
    bool needCRLF_ = false;

    int readMs_, writeMs_;
    char statusLine_[256] = {};
    char headerBlock_[kBlockSize] = {};

    bool released_ = false;
    bool madeBlocking_ = false;
    Request* request_ = nullptr;
    Response* response_ = nullptr;
};

// ---- request ----------------------------------------------------------------------------------

class Request : public KTObjImpl<IKTHTTPServerRequestExt, IKTSocketStream> {
  public:
    explicit Request(Client* c) : c_(c) { c_->upref(); }
    ~Request() override { c_->dnref(); }
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ || iid == KTTYPE_IID_IKTSTREAM)
            return KTObj__answer(static_cast<IKTHTTPServerRequestExt*>(this), out);
        if (iid == KTTYPE_IID_IKTSOCKETSTREAM)
            return KTObj__answer(static_cast<IKTSocketStream*>(this), out);
        return ZR_ENOENT;
    }
    int read(void* buf, int len) override;
    int write(const void*, int) override { return ZR_EINVAL; }
    int64_t seek(int64_t offset, int whence) override {
        if ((whence == KTSTREAM_SEEK_CUR && offset == 0) ||
            ((whence == KTSTREAM_SEEK_SET || whence == 0) && offset == int64_t(pos_)))
            return int64_t(pos_);
        return ZR_EUNSUPP;
    }
    int sync() override { return 0; }
    int close() override { return 0; }
    int64_t sendTo(IKTStream* dst, int64_t size) override {
        if (ended()) return 0;
        return KTStream__sendToEx(static_cast<IKTHTTPServerRequestExt*>(this), dst, size, nullptr,
                                  nullptr);
    }
    int getMethod() override { return c_->method_; }
    const char* getMethodName() override { return methodName(c_->method_); }
    const char* getPath() override { return c_->path_; }
    const char* getHeader(const char* name) override { return name ? c_->header(name) : nullptr; }
    int forEachHeader(HeaderFn fn, void* context) override {
        if (!fn) return ZR_EINVAL;
        int w = 0;
        for (int i = 0; i < c_->nHeaders_; ++i) {
            if (fn(c_->headers_[i].name, c_->headers_[i].value, context) != 0) continue;
            c_->headers_[w++] = c_->headers_[i];
        }
        c_->nHeaders_ = w;
        return 0;
    }
    int hasBody() override { return c_->chunked_ || c_->contentLength_ > 0 ? 1 : 0; }
    int getCookie(const char* name, char* buffer, size_t size) override;
    const char* getScheme() override { return c_->stream_ ? "https" : "http"; }
    int consumeRemaining(int doNotRead) override;
    zrsocket_t lendSocket(int64_t* limit) override;
    int socketReturned(zrsocket_t socket, int64_t bytes) override {
        zrlog__print(kTag, ZRLOG_INFO,
                     "REQUEST: SENDTO GAVE MY SOCKET BACK: %lld %lld (%lld bytes)",
                     (long long)zrsocket_getHandle(socket), (long long)pos_, (long long)bytes);
        if (bytes > 0) pos_ += uint64_t(bytes);
        return 0;
    }
    bool ended() const { return c_->chunked_ ? endOfChunks_ : int64_t(pos_) >= c_->contentLength_; }

  private:
    int readChunked(void* buf, int len);
    int readChunkedStep(void* buf, int len);
    Client* c_;
    uint64_t pos_ = 0;
    bool endOfChunks_ = false;
    int64_t owed_ = -1;  // bytes left in the current chunk; -1 between chunks
};

// ---- response ---------------------------------------------------------------------------------

class Response : public KTObjImpl<IKTHTTPServerResponseExt, IKTSocketStream> {
  public:
    explicit Response(Client* c) : c_(c) {
        c_->upref();
        c_->statusLine_[0] = 0;
        c_->headerBlock_[0] = 0;
        start_ = zrtime__getTicks();
        snprintf(c_->statusLine_, sizeof c_->statusLine_, "200 OK\r\n");
    }
    ~Response() override { c_->dnref(); }
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ || iid == KTTYPE_IID_IKTSTREAM ||
            iid == KTTYPE_IID_IKTHTTPSERVERRESPONSE)
            return KTObj__answer(static_cast<IKTHTTPServerResponseExt*>(this), out);
        if (iid == KTTYPE_IID_IKTSOCKETSTREAM && c_->method_ != KTHTTP_HEAD && !chunked_)
            return KTObj__answer(static_cast<IKTSocketStream*>(this), out);
        return ZR_ENOENT;
    }
    int read(void*, int) override { return ZR_EINVAL; }
    int write(const void* buf, int len) override;
    int64_t seek(int64_t, int) override { return ZR_EUNSUPP; }
    int sync() override { return 0; }
    int close() override { return 0; }
    int64_t sendTo(IKTStream*, int64_t) override { return ZR_EUNSUPP; }
    int setStatus(int code, const char* text) override;
    int setHeader(const char* name, const char* value) override;
    int64_t getStartTime() override { return start_; }
    int sendHeaders() override;
    int sendHeadersWith(const void* body, int bodyLen, int* bodySent);
    int sendContinue() override;
    int finish() override;
    zrsocket_t lendSocket(int64_t* limit) override;
    int socketReturned(zrsocket_t socket, int64_t bytes) override {
        zrlog__print(kTag, ZRLOG_INFO,
                     "REQUEST: SENDTO GAVE MY SOCKET BACK: %lld %lld (%lld bytes)",
                     (long long)zrsocket_getHandle(socket), (long long)written_, (long long)bytes);
        if (bytes > 0) written_ += bytes;
        return 0;
    }
    int status() const { return status_; }
    bool headersSent() const { return sent_; }
    Client* client() const { return c_; }

  private:
    void accessLine();
    Client* c_;
    bool sent_ = false;
    bool chunked_ = false;
    bool chunkStarted_ = false;
    int64_t length_ = -1;
    int64_t written_ = 0;
    int status_ = 200;
    int hdrFlags_ = 0;  // 1 Server, 2 Date, 4 Connection given
    size_t hdrPos_ = 0;
    int64_t start_;
    int64_t owed_ = 0;
};

// ---- client implementation --------------------------------------------------------------------

Client::Client(Server* server, IKTTCPServer* tcp, zrsocket_t sock, IKTStream* stream,
               const zrsockaddr_s* peer, int peerLen)
    : server_(server), sock_(sock), readMs_(server->readMs_), writeMs_(server->writeMs_) {
    server_->upref();
    if (tcp) {
        void* p = nullptr;
        if (tcp->getifc(KTTYPE_IID_IKTTCPSERVEREXT, &p) == 0)
            tcp_ = static_cast<IKTTCPServerExt*>(p);
    }
    if (stream) {
        stream->upref();
        stream_ = stream;
    }
    if (peer && peerLen > 0) {
        peer_ = *peer;
        peerLen_ = peerLen;
        if (peer->family == ZRSOCKET_FAMILY_PIPE)
            snprintf(peerText_, sizeof peerText_, "xxjl%s",
                     reinterpret_cast<const char*>(peer->data));
        else
            zrsocket_addrtostr(peer, 0, peerText_, sizeof peerText_);
    }
    zrhttp__lineParserInit(&lines_);
}

Client::~Client() {
    if (stream_) stream_->dnref();
    if (tcp_) tcp_->dnref();
    free(ownBuf_);
    server_->dnref();
}

void Client::resetRequest() {
    contentLength_ = 0;
    chunked_ = false;
    lengthSeen_ = false;
    expect100_ = false;
    keepAlive_ = false;
    version_ = 0;
    nHeaders_ = 0;
    arenaUsed_ = 0;
    headerBytes_ = 0;
    needCRLF_ = false;
    flags_ &= ~KTHTTP_FLAG_NO_ACCESS_LINE;
}

int Client::onFirstLine(zrhttp_lineparser_s* st, char* line, void* user) {
    auto* c = static_cast<Client*>(user);
    if (!*line) {
        // Blank lines between requests are tolerated: the next line is the request line.
        zrhttp__lineParserInit(st);
        return 0;
    }
    return c->requestLine(line);
}

int Client::onHeader(zrhttp_lineparser_s*, char* name, char* value, void* user) {
    return static_cast<Client*>(user)->headerLine(name, value);
}

int Client::onEndOfHeader(zrhttp_lineparser_s*, char*, void*, size_t*, void*) {
    return 0;  // the exchange runs after the splitter returns, with the body bytes at the front
}

// Builds and finishes a one-shot error response and answers -8, which closes the connection.
int Client::answerAndClose(int code, const char* why) {
    zrlog__print(kTag, ZRLOG_WARNING, "%s [%s]", why, peerText_);
    keepAlive_ = false;
    Response* r = new Response(this);
    r->setStatus(code, nullptr);
    r->setHeader("Connection", "close");
    int rc = r->finish();
    if (rc != 0)
        zrlog__print(kTag, ZRLOG_WARNING, "Failed to finalize \"%s\" response: %d.",
                     KTHTTPServer__statusText(code), rc);
    r->dnref();
    return ZR_EIO;
}

int Client::requestLine(char* line) {
    zrlog__print(kTag, ZRLOG_VERBOSE3, "STATUS: %s", line);
    resetRequest();
    size_t wordLen = 0;
    size_t lineLen = strlen(line);
    method_ = methodOf(line, lineLen, &wordLen);
    headerBytes_ = lineLen;
    if (!method_) {
        // Distinguish an unknown word from a known one without its blank.
        bool known = false;
        for (const auto& m : kMethods)
            if (strncmp(line, m.word, strlen(m.word)) == 0 && line[strlen(m.word)] == 0)
                known = true;
        zrlog__print(kTag, ZRLOG_WARNING,
                     known ? "BAD URL on status line: %s" : "Unsupported method: %s", line);
        return answerAndClose(400, "bad request line");
    }
    char* p = line + wordLen;
    while (*p == ' ') ++p;
    char* target = p;
    if (*p != '/') {
        const char* slash = strncasecmp(p, "http://", 7) == 0 ? strchr(p + 7, '/') : nullptr;
        const char* sp = strchr(p, ' ');
        if (!slash || (sp && sp < slash)) {
            zrlog__print(kTag, ZRLOG_WARNING, "BAD URL on status line: %s", line);
            return answerAndClose(400, "bad request line");
        }
        char* host = p + 7;
        size_t hostLen = size_t(slash - host);
        if (hostLen + 8 < kArenaSize && nHeaders_ < kMaxHeaders) {
            memcpy(arena_, "Host", 5);
            memcpy(arena_ + 5, host, hostLen);
            arena_[5 + hostLen] = 0;
            headers_[nHeaders_++] = {arena_, arena_ + 5};
            arenaUsed_ = 6 + hostLen;
        }
        target = const_cast<char*>(slash);
    }
    char* blank = strchr(target, ' ');
    if (!blank) {
        zrlog__print(kTag, ZRLOG_WARNING, "BAD PROTOCOL on status line: %s", line);
        return answerAndClose(400, "bad request line");
    }
    size_t pathLen = size_t(blank - target);
    if (pathLen >= kPathMax) {
        zrlog__print(kTag, ZRLOG_WARNING, "ACK! We only support 4096 bytes for path length!: %s",
                     line);
        return answerAndClose(400, "bad request line");
    }
    memcpy(path_, target, pathLen);
    path_[pathLen] = 0;
    zrlog__print(kTag, ZRLOG_VERBOSE3, "  URL: %s", path_);
    p = blank;
    while (*p == ' ') ++p;
    snprintf(proto_, sizeof proto_, "%s", p);
    if (strcmp(proto_, "HTTP/1.0") == 0) {
        version_ = kVersion10;
    } else if (strcmp(proto_, "HTTP/1.1") == 0) {
        version_ = kVersion11;
        keepAlive_ = true;
    }
    return 0;
}

int Client::headerLine(const char* name, const char* value) {
    zrlog__print(kTag, ZRLOG_VERBOSE3, "HEADER: %s: %s", name, value);
    size_t nl = strlen(name), vl = strlen(value);
    headerBytes_ += nl + vl + 2;
    if (headerBytes_ > kMaxHeaderBlock) return answerAndClose(400, "request header too large");
    if (nl + vl + 2 < kArenaSize - arenaUsed_) {
        char* n = arena_ + arenaUsed_;
        memcpy(n, name, nl + 1);
        char* v = n + nl + 1;
        memcpy(v, value, vl + 1);
        arenaUsed_ += nl + vl + 2;
        int i = 0;
        while (i < nHeaders_ && strcasecmp(headers_[i].name, name) != 0) ++i;
        if (i < nHeaders_) {
            headers_[i].value = v;
        } else if (nHeaders_ < kMaxHeaders) {
            headers_[nHeaders_++] = {n, v};
        }
    }
    if (strcasecmp(name, "content-length") == 0) {
        int64_t v = 0;
        if (!parseLength(value, &v)) return answerAndClose(400, "bad Content-Length");
        if (lengthSeen_ && !chunked_ && v != contentLength_)
            return answerAndClose(400, "conflicting Content-Length");
        lengthSeen_ = true;
        // A chunked body is framed by its chunks; a length beside it is ignored, and the
        // connection is not kept (the sender's framing is ambiguous).
        if (chunked_) {
            keepAlive_ = false;
        } else {
            contentLength_ = v;
        }
    } else if (strcasecmp(name, "connection") == 0) {
        if (tokenIs(value, "keep-alive")) keepAlive_ = true;
        if (tokenIs(value, "close")) keepAlive_ = false;
    } else if (strcasecmp(name, "expect") == 0) {
        if (tokenIs(value, "100-continue")) expect100_ = true;
    } else if (strcasecmp(name, "transfer-encoding") == 0) {
        if (tokenIs(value, "chunked")) {
            if (lengthSeen_) keepAlive_ = false;
            chunked_ = true;
            contentLength_ = -1;
        } else if (!tokenIs(value, "identity")) {
            // A body in a coding we cannot frame cannot be skipped either.
            zrlog__print(kTag, ZRLOG_ERROR, "Unknown transfer encoding: '%s'", value);
            return answerAndClose(501, "unknown transfer encoding");
        }
    }
    return 0;
}

int Client::notifyIncomingData(char* buffer, size_t capacity, size_t* length) {
    if (*length > 0 && headerStart_ == 0) headerStart_ = zrtime__getTicks();
    static const zrhttp_linecallbacks_s kCallbacks = {&Client::onFirstLine, &Client::onHeader,
                                                      &Client::onEndOfHeader};
    int rc = zrhttp__parseLines(&lines_, buffer, nullptr, length, &kCallbacks, this);
    if (rc == ZR_EAGAIN || rc == ZR_ETIMEDOUT) {
        if (*length >= capacity) return answerAndClose(400, "request line or header too long");
        // A header that trickles in is bounded as a whole, not only between bytes.
        if (readMs_ >= 0 && headerStart_ && zrtime__getTicks() - headerStart_ > readMs_)
            return answerAndClose(408, "request header time-out");
        return 0;
    }
    if (rc != 0) return rc;
    zrlog__print(kTag, ZRLOG_VERBOSE3, "REQUEST COMPLETE!");
    zrhttp__lineParserInit(&lines_);
    headerStart_ = 0;
    return requestComplete(buffer, capacity, length);
}

int Client::requestComplete(char* buffer, size_t capacity, size_t* length) {
    request_ = new Request(this);
    response_ = new Response(this);
    if (zrlog_globalLevel >= ZRLOG_VERBOSE3) {
        char clen[24];
        snprintf(clen, sizeof clen, "%lld", (long long)contentLength_);
        zrlog__print(kTag, ZRLOG_VERBOSE3, "HEADER COMPLETE: CLEN: %s BUF: %p LEN: %d", clen,
                     static_cast<void*>(buffer), int(*length));
    }
    if (!stream_ && sock_ != ZRSOCKET_INVALID) {
        if (readMs_ < 0) {
            int32_t nb = 0;
            int n = sizeof nb;
            int rc = zrsocket_getsockopt(sock_, ZRSOCKET_SOL_SOCKET, ZRSOCKET_SO_NONBLOCK, &nb, &n);
            if (rc != 0) {
                zrlog__print(kTag, ZRLOG_WARNING,
                             "Failed to probe blocking status of socket: %d (assuming blocking)",
                             rc);
            } else if (nb) {
                zrlog__print(kTag, ZRLOG_VERBOSE3,
                             "--- TURNING HTTP SOCKET INTO BLOCKING SOCKET!!!!");
                int32_t zero = 0;
                zrsocket_setsockopt(sock_, ZRSOCKET_SOL_SOCKET, ZRSOCKET_SO_NONBLOCK, &zero,
                                    sizeof zero);
                madeBlocking_ = true;
            } else {
                zrlog__print(kTag, ZRLOG_VERBOSE3, "--- SOCKET ALREADY BLOCKING!!!!");
            }
        } else {
            zrlog__print(kTag, ZRLOG_DEBUG, "--- LEAVING SOCKET BLOCKING STATE ALONE!!!!");
        }
    }
    frag_ = buffer;
    fragOff_ = 0;
    fragLen_ = *length;
    fragCap_ = capacity;

    int result = 0;
    bool doNotRead = false;
    IKTHTTPServerHandler* h = server_->lookup(path_);
    if (!h) {
        zrlog__print(kTag, ZRLOG_DEBUG, "No Handler Found: '%s'", path_);
        response_->setStatus(404, "Not Found");
    } else {
        KTHTTPServer__setCurrentRequest(this, request_, response_);
        result = h->check(this, request_);
        KTHTTPServer__setCurrentRequest(nullptr, nullptr, nullptr);
        if (result != 0) {
            if (result != ZR_EHANDLED)
                response_->setStatus(result == ZR_EACCES ? 403 : 500,
                                     result == ZR_EACCES ? "Not Authorized" : "Server Error");
            if (expect100_) doNotRead = true;
        } else {
            if (expect100_) {
                int rc = response_->sendContinue();
                if (rc < 0) zrlog__print(kTag, ZRLOG_ERROR, "Failed to send 100-continue: %d", rc);
            }
            KTHTTPServer__setCurrentRequest(this, request_, response_);
            result = h->handle(this, request_, response_);
            KTHTTPServer__setCurrentRequest(nullptr, nullptr, nullptr);
            if (result != 0 && result != ZR_EHANDLED && !released_)
                response_->setStatus(500, "Server Error");
        }
        h->dnref();
    }
    if (released_) {
        *length = 0;  // the connection is no longer this thread's; its bytes went with it
        return result == ZR_EHANDLED ? 0 : result;
    }
    int cr = request_->consumeRemaining(doNotRead ? 1 : 0);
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
    frag_ = nullptr;
    fragOff_ = fragLen_ = fragCap_ = 0;
    Request* rq = request_;
    Response* rs = response_;
    request_ = nullptr;
    response_ = nullptr;
    rq->dnref();
    rs->dnref();
    method_ = 0;
    if (madeBlocking_ && sock_ != ZRSOCKET_INVALID) {
        zrlog__print(kTag, ZRLOG_VERBOSE3, "--- TURNING HTTP SOCKET INTO NON-BLOCKING SOCKET!!!!");
        int32_t one = 1;
        zrsocket_setsockopt(sock_, ZRSOCKET_SOL_SOCKET, ZRSOCKET_SO_NONBLOCK, &one, sizeof one);
        madeBlocking_ = false;
    }
    if (rc != 0) return rc;
    return keepAlive_ ? 0 : ZR_ECONNRESET;
}

// Waits for readiness: 0, -11 when `ms` passed, or the poll error.
int Client::waitFor(uint16_t events, int ms) {
    int64_t deadline = zrtime__getTicks() + ms;
    for (;;) {
        int64_t left = deadline - zrtime__getTicks();
        if (left < 0) left = 0;
        zrsocket_pollfd_s p = {sock_, events, 0};
        int rc = zrsocket_poll(&p, 1, int(left));
        if (rc == ZR_EINTR) continue;
        if (rc < 0) return rc;
        return rc == 0 ? ZR_ETIMEDOUT : 0;
    }
}

int Client::lowRead(void* buf, int n) {
    if (n <= 0) return 0;
    if (fragLeft() > 0) {
        size_t k = fragLeft() < size_t(n) ? fragLeft() : size_t(n);
        memcpy(buf, frag_ + fragOff_, k);
        fragOff_ += k;
        zrlog__print(kTag, ZRLOG_VERBOSE3, "LOWREAD: Consumed fragment %d bytes", int(k));
        return int(k);
    }
    if (stream_) return stream_->read(buf, n);
    if (sock_ == ZRSOCKET_INVALID) return ZR_EIO;
    int64_t deadline = zrtime__getTicks() + (readMs_ < 0 ? 30000 : readMs_);
    for (;;) {
        if (readMs_ >= 0) {
            int64_t left = deadline - zrtime__getTicks();
            int w = waitFor(ZRSOCKET_POLLIN, left > 0 ? int(left) : 0);
            if (w == ZR_ETIMEDOUT) {
                zrlog__print(kTag, ZRLOG_VERBOSE,
                             "LOWREAD_NF: Timeout waiting for data on connection...");
                return ZR_ETIMEDOUT;
            }
            if (w < 0) {
                zrlog__print(kTag, ZRLOG_ERROR, "LOWREAD_NF: zrsocket_poll failed: %d!", w);
                return w;
            }
        }
        int r = zrsocket_recv(sock_, buf, size_t(n), 0);
        if (r >= 0) return r;
        if (r == ZR_ETIMEDOUT || r == ZR_EAGAIN || r == ZR_EINTR) {
            if (zrtime__getTicks() >= deadline) return ZR_ETIMEDOUT;
            if (readMs_ < 0 && waitFor(ZRSOCKET_POLLIN, 30000) < 0) return ZR_ETIMEDOUT;
            continue;
        }
        zrlog__print(kTag, ZRLOG_VERBOSE, "LOWREAD_NF: recv(%d) failed: %d (%d)", n, r, r);
        return r;
    }
}

int Client::fillFragment() {
    if (!frag_) {
        // No fragment buffer (a released exchange without one): read into an own buffer.
        if (!ownBuf_) ownBuf_ = static_cast<char*>(malloc(kBlockSize));
        if (!ownBuf_) return ZR_ENOMEM;
        frag_ = ownBuf_;
        fragCap_ = kBlockSize;
        fragOff_ = fragLen_ = 0;
    }
    zrlog__print(kTag, ZRLOG_VERBOSE4, "  -- Attempting to fill fragment [%p %u %p %u]",
                 static_cast<void*>(frag_), unsigned(fragCap_),
                 static_cast<void*>(frag_ + fragOff_), unsigned(fragLeft()));
    size_t left = fragLeft();
    memmove(frag_, frag_ + fragOff_, left);
    fragOff_ = 0;
    fragLen_ = left;
    if (fragLen_ >= fragCap_) return 0;
    size_t saved = fragLen_;
    fragLen_ = fragOff_ = 0;  // read around the fragment, then restore it
    int n;
    if (stream_) {
        n = stream_->read(frag_ + saved, int(fragCap_ - saved));
    } else {
        char* f = frag_;
        frag_ = nullptr;
        n = lowRead(f + saved, int(fragCap_ - saved));
        frag_ = f;
    }
    fragLen_ = saved + (n > 0 ? size_t(n) : 0);
    zrlog__print(kTag, ZRLOG_VERBOSE4, "  -- Fill fragment result        [%p %u %p %u %d]",
                 static_cast<void*>(frag_), unsigned(fragCap_), static_cast<void*>(frag_),
                 unsigned(fragLen_), n);
    return n;
}

// One attempt to send (after waiting for room): the bytes sent, or an error.
int Client::writeSomeV(const zrsocket_iovec_s* iov, int count) {
    if (stream_) {
        KTStreamBuffer b[8];
        for (int i = 0; i < count && i < 8; ++i) b[i] = {iov[i].base, int(iov[i].length)};
        return count == 1 ? stream_->write(iov[0].base, int(iov[0].length))
                          : KTStream__writev(stream_, b, count);
    }
    const bool v = count > 1;
    if (sock_ == ZRSOCKET_INVALID) {
        zrlog__print(
            kTag, ZRLOG_VERBOSE3,
            v ? "LOWWRITEV: called on released socket!" : "LOWWRITE: called on released socket!");
        return ZR_EIO;
    }
    size_t total = 0;
    for (int i = 0; i < count; ++i) total += iov[i].length;
    auto sendOnce = [&]() {
        return v ? zrsocket_writev(sock_, iov, count)
                 : zrsocket_send(sock_, iov[0].base, iov[0].length, 0);
    };
    if (writeMs_ == -1) {
        int r = sendOnce();
        if (r < 0)
            zrlog__print(kTag, ZRLOG_VERBOSE,
                         v ? "LOWWRITEV: writev(%d) x %d failed: %d (%d)"
                           : "LOWWRITE: send(%d) x %d failed: %d (%d)",
                         int(total), count, r, r);
        return r;
    }
    int64_t start = zrtime__getTicks();
    int w = waitFor(ZRSOCKET_POLLOUT, writeMs_ < 0 ? 0 : writeMs_);
    if (w == ZR_ETIMEDOUT) {
        zrlog__print(kTag, ZRLOG_VERBOSE,
                     v ? "LOWWRITEV: Timeout waiting to write on connection: %d"
                       : "LOWWRITE: Timeout waiting to write on connection: %d",
                     w);
        return w;
    }
    if (w < 0) {
        zrlog__print(
            kTag, ZRLOG_ERROR,
            v ? "LOWWRITEV: zrsocket_poll failed: %d!" : "LOWWRITE: zrsocket_poll failed: %d!", w);
        return w;
    }
    for (int tries = 0;; ++tries) {
        int r = sendOnce();
        if (r >= 0) {
            if (tries > 0)
                zrlog__print(kTag, ZRLOG_VERBOSE2,
                             v ? "LOWWRITEV: writev(%d) x %d succeeded: %d"
                               : "LOWWRITE: send(%d) x %d succeeded: %d",
                             int(total), count, r);
            return r;
        }
        if (r != ZR_ETIMEDOUT && r != ZR_EAGAIN) {
            zrlog__print(kTag, ZRLOG_VERBOSE,
                         v ? "LOWWRITEV: writev(%d) x %d failed: %d (%d)"
                           : "LOWWRITE: send(%d) x %d failed: %d (%d)",
                         int(total), count, r, r);
            return r;
        }
        int64_t left = writeMs_ - (zrtime__getTicks() - start);
        if (left <= 0) return ZR_ETIMEDOUT;
        zrlog__print(kTag, ZRLOG_DEBUG,
                     v ? "LOWWRITEV: writev(%d) x %d timeout: %d (%d)"
                       : "LOWWRITE: send(%d) x %d timeout: %d (%d)",
                     int(total), count, r, tries);
        // Wait for room rather than sleeping blind; the pause bounds a spurious wake-up.
        int pause = (tries ^ 40) < left ? (tries ^ 40) : int(left);
        waitFor(ZRSOCKET_POLLOUT, pause);
    }
}

// Sends everything: the total, or the first error.
int Client::writeAllV(zrsocket_iovec_s* iov, int count) {
    size_t total = 0;
    while (count > 0) {
        int r = writeSomeV(iov, count);
        if (r < 0) return r;
        if (r == 0) return ZR_EIO;
        total += size_t(r);
        size_t k = size_t(r);
        while (count > 0 && k >= iov->length) {
            k -= iov->length;
            ++iov;
            --count;
        }
        if (count > 0) {
            iov->base = static_cast<char*>(iov->base) + k;
            iov->length -= k;
        }
    }
    return int(total);
}

int Client::takeSocket(IKTTCPServerExt** server, zrsocket_t* socket) {
    if (!tcp_ || !socket) return ZR_EUNSUPP;
    zrsocket_t s = sock_;
    if (!released_) {
        int rc = tcp_->detachSocket(&s);
        if (rc != 0) return rc;
    }
    sock_ = ZRSOCKET_INVALID;
    *socket = s;
    if (server) {
        tcp_->upref();
        *server = tcp_;
    }
    return 0;
}

int Client::releaseHTTPThread(IKTHTTPServerRequestExt** request,
                              IKTHTTPServerResponseExt** response) {
    if (!tcp_) return ZR_EUNSUPP;
    if (!request_ || !response_) return ZR_EBADSTATE;
    if (frag_ && frag_ != ownBuf_) {
        // The TCP server reuses its buffer for its next connection.
        char* copy = static_cast<char*>(malloc(fragCap_));
        if (!copy) return ZR_ENOMEM;
        memcpy(copy, frag_, fragLen_);
        free(ownBuf_);
        ownBuf_ = copy;
        frag_ = copy;
    }
    zrsocket_t s = ZRSOCKET_INVALID;
    int rc = tcp_->detachSocket(&s);
    if (rc != 0) return rc;
    if (s != sock_) {
        zrlog__print(kTag, ZRLOG_ERROR, "internal assertion: ts==m_s");
        return ZR_EFAULT;
    }
    released_ = true;
    if (request) {
        request_->upref();
        *request = request_;
    }
    if (response) {
        response_->upref();
        *response = response_;
    }
    return rc;
}

int Client::returnHTTPThread() {
    if (sock_ == ZRSOCKET_INVALID || !request_ || !response_ || !tcp_ || !released_) {
        zrlog__print(kTag, ZRLOG_ERROR,
                     "internal assertion: returnHTTPThread without a released exchange");
        return ZR_EBADSTATE;
    }
    int r = request_->consumeRemaining(0);
    if (r != 0) {
        response_->finish();
    } else {
        r = response_->finish();
    }
    if (r == 0 && !keepAlive_) r = ZR_ECONNRESET;
    Request* rq = request_;
    Response* rs = response_;
    request_ = nullptr;
    response_ = nullptr;
    released_ = false;
    frag_ = nullptr;
    fragOff_ = fragLen_ = fragCap_ = 0;
    zrsocket_t s = sock_;
    sock_ = ZRSOCKET_INVALID;
    if (r == 0) {
        method_ = 0;
        if (madeBlocking_) {
            zrlog__print(kTag, ZRLOG_VERBOSE3,
                         "--- TURNING HTTP SOCKET INTO NON-BLOCKING SOCKET!!!!");
            int32_t one = 1;
            zrsocket_setsockopt(s, ZRSOCKET_SOL_SOCKET, ZRSOCKET_SO_NONBLOCK, &one, sizeof one);
            madeBlocking_ = false;
        }
        r = tcp_->attachSocket(s);
        // No free record: the socket is still ours and nobody else will close it.
        if (r == ZR_ENOSPC) zrsocket_close(s);
    } else {
        zrsocket_close(s);
    }
    rs->dnref();
    rq->dnref();
    return r;
}

int Client::hasConnectionDied() {
    if (sock_ == ZRSOCKET_INVALID) {
        zrlog__print(kTag, ZRLOG_ERROR, "internal assertion: hasConnectionDied without a socket");
        return 1;
    }
    zrsocket_pollfd_s p = {sock_, 0x1b, 0};
    int rc = zrsocket_poll(&p, 1, 0);
    zrlog__print(kTag, ZRLOG_DEBUG, "+++ zrsocket_poll: %d, %#x", rc, unsigned(p.revents));
    if (rc != 0) {
        zrlog__print(kTag, ZRLOG_WARNING,
                     "+++ Client socket %lld (client path '%s') is broken/dead: %d, %#x",
                     (long long)zrsocket_getHandle(sock_), path_, rc, unsigned(p.revents));
        return 1;
    }
    return 0;
}

// ---- request implementation -------------------------------------------------------------------

int Request::read(void* buf, int len) {
    if (len <= 0) return 0;
    if (c_->chunked_) return readChunked(buf, len);
    int64_t left = c_->contentLength_ - int64_t(pos_);
    if (left <= 0) return 0;
    int n = c_->lowRead(buf, int(left < len ? left : len));
    if (n == 0) return ZR_EOF;  // the peer ended before the announced length
    if (n > 0) pos_ += uint64_t(n);
    return n;
}

int Request::readChunked(void* buf, int len) {
    int rc = readChunkedStep(buf, len);
    zrlog__print(
        kTag, ZRLOG_DEBUG,
        "### CHUNK-READ(%d) RETURN(%d) [CL %lld] [LASTCHUNKHIT %d] [FRAGLEN %d] [NEEDCRLF %d]", len,
        rc, (long long)owed_, endOfChunks_, int(c_->fragLeft()), c_->needCRLF_);
    return rc;
}

int Request::readChunkedStep(void* buf, int len) {
    Client* c = c_;
    zrlog__print(kTag, ZRLOG_DEBUG,
                 "### CHUNK-READ(%d) ENTER [CL %lld] [LASTCHUNKHIT %d] [FRAGLEN %d] [NEEDCRLF %d]",
                 len, (long long)owed_, endOfChunks_, int(c->fragLeft()), c->needCRLF_);
    if (endOfChunks_) return 0;
    auto fill = [&]() -> int {
        int n = c->fillFragment();
        if (n < 1) {
            zrlog__print(kTag, ZRLOG_WARNING, "Error reading while looking for chunk boundary: %d",
                         n);
            return n == 0 ? ZR_EIO : n;
        }
        return n;
    };
    if (owed_ < 0) {
        zrlog__print(kTag, ZRLOG_DEBUG, "### CHUNK-READ(%d) NO-CURR-CHUNK [FRAGLEN %d]", len,
                     int(c->fragLeft()));
        for (;;) {
            if (c->fragLeft() == 0) {
                int n = fill();
                if (n < 0) return n;
            }
            const char* f = c->frag_ + c->fragOff_;
            if (c->needCRLF_) {
                if (c->fragLeft() < 3) {
                    int n = fill();
                    if (n < 0) return n;
                    continue;
                }
                if (f[0] == '\r' && f[1] == '\n') {
                    c->fragOff_ += 2;
                } else if (f[0] == '\n') {
                    c->fragOff_ += 1;
                } else {
                    zrlog__print(kTag, ZRLOG_WARNING,
                                 "### CHUNK-READ(%d) missing CRLF after chunk data", len);
                    return ZR_EIO;
                }
                c->needCRLF_ = false;
                continue;
            }
            zrlog__print(kTag, ZRLOG_VERBOSE4, "  -- Looking in our buffered fragment...");
            const char* cr = static_cast<const char*>(memchr(f, '\r', c->fragLeft()));
            if (!cr || size_t(cr - f) + 1 >= c->fragLeft()) {
                if (c->fragLeft() >= c->fragCap_ - 1 || c->fragLeft() > 64) {
                    zrlog__print(kTag, ZRLOG_WARNING,
                                 "### CHUNK-READ(%d) CHUNK-BOUNDARY INVALID (line too long)", len);
                    return ZR_EIO;
                }
                zrlog__print(kTag, ZRLOG_VERBOSE3,
                             cr ? "  -- Partial, but not all of chunk EOL [%d bytes]..."
                                : "  -- Partial, but not all of chunk boundary [%d bytes]...",
                             int(c->fragLeft()));
                int n = fill();
                if (n < 0) return n;
                continue;
            }
            size_t lineLen = size_t(cr - f);
            zrlog__print(kTag, ZRLOG_DEBUG, "### CHUNK-READ(%d) CHUNK-BOUNDARY [FRAGLEN %d]", len,
                         int(c->fragLeft()));
            int64_t size = 0;
            size_t i = 0;
            for (; i < lineLen; ++i) {
                int d = isdigit(static_cast<unsigned char>(f[i])) ? f[i] - '0'
                        : (f[i] >= 'a' && f[i] <= 'f')            ? f[i] - 'a' + 10
                        : (f[i] >= 'A' && f[i] <= 'F')            ? f[i] - 'A' + 10
                                                                  : -1;
                if (d < 0 || size > (INT64_MAX >> 4)) break;
                size = size * 16 + d;
            }
            if (i != lineLen || lineLen == 0) {
                zrlog__print(
                    kTag, ZRLOG_WARNING,
                    "### CHUNK-READ(%d) CHUNK-BOUNDARY INVALID (not number at %d [0x%x]):", len,
                    int(i), i < lineLen ? unsigned(static_cast<unsigned char>(f[i])) : 0u);
                return ZR_EIO;
            }
            c->fragOff_ += lineLen + 1;
            if (c->fragLeft() > 0 && c->frag_[c->fragOff_] == '\n') ++c->fragOff_;
            if (size > 0) {
                owed_ = size;
                break;
            }
            zrlog__print(kTag, ZRLOG_DEBUG, "### CHUNK-READ(%d) LAST-CHUNK-HIT", len);
            while (c->fragLeft() < 2) {
                int n = fill();
                if (n < 0) return n;
            }
            const char* g = c->frag_ + c->fragOff_;
            if (g[0] == '\r' && g[1] == '\n') c->fragOff_ += 2;
            endOfChunks_ = true;
            return 0;
        }
    }
    zrlog__print(
        kTag, ZRLOG_DEBUG,
        "### CHUNK-READ(%d) IN-CHUNK [CL %lld] [LASTCHUNKHIT %d] [FRAGLEN %d] [NEEDCRLF %d]", len,
        (long long)owed_, endOfChunks_, int(c->fragLeft()), c->needCRLF_);
    int want = owed_ < len ? int(owed_) : len;
    int n = c->lowRead(buf, want);
    if (n == 0) return ZR_EOF;
    if (n < 0) return n;
    zrlog__print(kTag, ZRLOG_DEBUG, "### CHUNK-READ(%d) IN-CHUNK [CL %lld] READ [%d/%lld]", len,
                 (long long)owed_, n, (long long)owed_);
    pos_ += uint64_t(n);
    owed_ -= n;
    if (owed_ == 0) {
        c->needCRLF_ = true;
        owed_ = -1;
    }
    return n;
}

int Request::getCookie(const char* name, char* buffer, size_t size) {
    const char* h = c_->header("Cookie");
    if (!h || !name || !*name) return 0;
    size_t nl = strlen(name);
    // Only a whole cookie name at a pair boundary matches: "myvaltoken=" is not "valtoken=".
    const char* p = h;
    while (*p) {
        while (*p == ' ' || *p == '\t') ++p;
        const char* end = strchr(p, ';');
        size_t pairLen = end ? size_t(end - p) : strlen(p);
        if (pairLen > nl && strncmp(p, name, nl) == 0 && p[nl] == '=') {
            const char* v = p + nl + 1;
            int vl = int(pairLen - nl - 1);
            return KTURL__decodePathN(v, vl, buffer, size);
        }
        if (!end) break;
        p = end + 1;
    }
    return 0;
}

int Request::consumeRemaining(int doNotRead) {
    static char discard[kBlockSize];
    if (c_->chunked_) {
        if (endOfChunks_) return 0;
        if (doNotRead) return ZR_EIO;
        zrlog__print(kTag, ZRLOG_VERBOSE3, "Consuming remaining %lld bytes of request...", -1LL);
        for (int i = 0; i < 5 && !endOfChunks_; ++i)
            if (read(discard, sizeof discard) < 1) break;
        return endOfChunks_ ? 0 : ZR_EIO;
    }
    int64_t left = c_->contentLength_ - int64_t(pos_);
    if (left <= 0) return 0;
    if (doNotRead || left > kDrainLimit) return ZR_EIO;
    zrlog__print(kTag, ZRLOG_VERBOSE3, "Consuming remaining %lld bytes of request...",
                 (long long)left);
    for (;;) {
        int n = read(discard, sizeof discard);
        if (n == 0) return 0;
        if (n < 0) return n;
    }
}

zrsocket_t Request::lendSocket(int64_t* limit) {
    if (c_->stream_ || c_->sock_ == ZRSOCKET_INVALID) return ZRSOCKET_INVALID;
    if (c_->chunked_) {
        zrlog__print(kTag, ZRLOG_WARNING,
                     "Refusing to give socket to sendTo because we are chunked!");
        return ZRSOCKET_INVALID;
    }
    int64_t left = c_->contentLength_ - int64_t(pos_);
    // Bytes still in the fragment must be read through read(), not from the socket.
    if (left <= 0 || c_->fragLeft() > 0) {
        zrlog__print(kTag, ZRLOG_WARNING,
                     "Refusing to give socket to sendTo because we have exceeded request len!");
        return ZRSOCKET_INVALID;
    }
    zrlog__print(kTag, ZRLOG_INFO, "REQUEST: GIVING SENDTO MY SOCKET: %lld",
                 (long long)zrsocket_getHandle(c_->sock_));
    if (limit && (*limit < 0 || *limit > left)) {
        *limit = left;
        zrlog__print(kTag, ZRLOG_INFO, "   -- Setting maxlen to '%lld'", (long long)left);
    }
    return c_->sock_;
}

// ---- response implementation ------------------------------------------------------------------

int Response::setStatus(int code, const char* text) {
    if (sent_) return ZR_EINVAL;
    if (code < 200) {
        zrlog__print(kTag, ZRLOG_WARNING,
                     "Someone tried to set response code to %d '%s' -- setting to 500!", code,
                     text ? text : "");
        code = 500;
        text = nullptr;
    }
    if (!text) text = KTHTTPServer__statusText(code);
    if (strpbrk(text, "\r\n")) return ZR_EINVAL;
    status_ = code;
    char cut[241];
    snprintf(cut, sizeof cut, "%s", text);  // the line must keep its CR LF
    snprintf(c_->statusLine_, sizeof c_->statusLine_, "%d %s\r\n", code, cut);
    if (code == 204 || code == 304) length_ = 0;
    return 0;
}

int Response::setHeader(const char* name, const char* value) {
    if (sent_) return ZR_EINVAL;
    if (!name || !*name) return ZR_EINVAL;
    if (!value) value = "";
    // A value with a line break would let the handler's input write headers of its own.
    if (strpbrk(name, "\r\n:") || strpbrk(value, "\r\n")) return ZR_EINVAL;
    bool isLength = strcasecmp(name, "content-length") == 0;
    bool isTE = strcasecmp(name, "transfer-encoding") == 0;
    int64_t len = 0;
    if (isLength && !parseLength(value, &len)) return ZR_EINVAL;
    size_t nl = strlen(name), vl = strlen(value);
    bool fits = nl + vl + 7 < kBlockSize - hdrPos_;
    if (!fits && (isLength || isTE)) {
        // The framing header must go out if it is acted on: refuse instead of dropping it.
        zrlog__print(kTag, ZRLOG_WARNING, "Response header block full; refusing '%s'", name);
        return ZR_ENOSPC;
    }
    if (fits)
        hdrPos_ += size_t(
            snprintf(c_->headerBlock_ + hdrPos_, kBlockSize - hdrPos_, "%s: %s\r\n", name, value));
    if (isLength) {
        length_ = len;
    } else if (strcasecmp(name, "connection") == 0) {
        hdrFlags_ |= 4;
        if (tokenIs(value, "close")) c_->keepAlive_ = false;
    } else if (strcasecmp(name, "date") == 0) {
        hdrFlags_ |= 2;
    } else if (strcasecmp(name, "server") == 0) {
        hdrFlags_ |= 1;
    } else if (isTE && tokenIs(value, "chunked")) {
        chunked_ = true;
    }
    return 0;
}

void Response::accessLine() {
    if (c_->flags_ & KTHTTP_FLAG_NO_ACCESS_LINE) return;
    int level = c_->server_->accessLevel_;
    if (zrlog_globalLevel < level) return;
    char path[kPathMax + 64];
    maskPath(c_->path_, path, sizeof path);
    const char* ref = c_->header("referer");
    const char* ua = c_->header("user-agent");
    zrlog__print(kTag, level, "%lld \"%s\" %s \"%s\" %d %lld \"\" \"%s\" \"%s\"",
                 (long long)(zrtime__getTicks() - start_), c_->peerText_, methodName(c_->method_),
                 path, status_, (long long)length_, ref ? ref : "", ua ? ua : "");
}

int Response::sendHeaders() {
    return sendHeadersWith(nullptr, 0, nullptr);
}

// Sends the status line and headers, and with them up to bodyLen bytes of the body in the same
// write, so that a small response leaves in one segment. *bodySent: the body bytes that went.
int Response::sendHeadersWith(const void* body, int bodyLen, int* bodySent) {
    if (bodySent) *bodySent = 0;
    if (sent_) return 0;
    if (!(hdrFlags_ & 1)) setHeader("Server", kServerText);
    if (!(hdrFlags_ & 2)) {
        char date[64];
        if (zrhttp__formatDate(zrtime__getTimeMs(), date, sizeof date) > 0) setHeader("Date", date);
    }
    if (!(hdrFlags_ & 4)) {
        if (!c_->keepAlive_) {
            setHeader("Connection", "close");
        } else if (c_->version_ != kVersion11) {
            setHeader("Connection", "keep-alive");
        }
    }
    if (!c_->statusLine_[0]) snprintf(c_->statusLine_, sizeof c_->statusLine_, "200 OK\r\n");
    char end[] = "\r\n";
    char proto[] = "HTTP/1.1 ";
    zrsocket_iovec_s iov[5] = {{proto, 9},
                               {c_->statusLine_, strlen(c_->statusLine_)},
                               {c_->headerBlock_, hdrPos_},
                               {end, 2},
                               {const_cast<void*>(body), size_t(bodyLen > 0 ? bodyLen : 0)}};
    size_t headerLen = 0;
    for (int i = 0; i < 4; ++i) headerLen += iov[i].length;
    sent_ = true;
    int n = c_->writeSomeV(iov, body && bodyLen > 0 ? 5 : 4);
    if (n < 0) return n;
    if (size_t(n) >= headerLen) {
        if (bodySent) *bodySent = int(size_t(n) - headerLen);
    } else {
        // The rest of the header block must go out before any body byte.
        size_t k = size_t(n);
        int first = 0;
        while (k >= iov[first].length) k -= iov[first++].length;
        iov[first].base = static_cast<char*>(iov[first].base) + k;
        iov[first].length -= k;
        int rc = c_->writeAllV(iov + first, 4 - first);
        if (rc < 0) return rc;
    }
    zrlog__print(kTag, ZRLOG_VERBOSE3, "RESPONSE STATUS: HTTP/1.1 %s", c_->statusLine_);
    zrlog__print(kTag, ZRLOG_VERBOSE3, "RESPONSE HEADER: %s", c_->headerBlock_);
    accessLine();
    return 0;
}

int Response::sendContinue() {
    static char text[] = "HTTP/1.1 100 Continue\r\n\r\n";
    zrsocket_iovec_s iov = {text, sizeof text - 1};
    int rc = c_->writeAllV(&iov, 1);
    zrlog__print(kTag, ZRLOG_VERBOSE3, "RESPONSE STATUS: %s", "HTTP/1.1 100 Continue");
    return rc < 0 ? rc : 0;
}

int Response::write(const void* buf, int len) {
    if (!sent_) {
        if (length_ < 0 && !chunked_) {
            zrlog__print(kTag, ZRLOG_WARNING,
                         "NO CONTENT-LENGTH AND NOT-CHUNKED!  Closing on finish!");
            c_->keepAlive_ = false;
        }
        int first = len > 0 && !chunked_ && c_->method_ != KTHTTP_HEAD ? len : 0;
        if (length_ >= 0 && first > length_) first = int(length_);
        int bodySent = 0;
        int rc = sendHeadersWith(buf, first, &bodySent);
        if (rc < 0) return rc;
        if (bodySent > 0) {
            written_ += bodySent;
            return bodySent;
        }
    }
    if (len <= 0) return 0;
    if (c_->method_ == KTHTTP_HEAD) return len;
    if (chunked_) {
        if (owed_ > 0) {
            int k = owed_ < len ? int(owed_) : len;
            zrsocket_iovec_s iov = {const_cast<void*>(buf), size_t(k)};
            int n = c_->writeSomeV(&iov, 1);
            if (n < 0) return n;
            owed_ -= n;
            return n;
        }
        char hdr[32];
        int hl = snprintf(hdr, sizeof hdr, chunkStarted_ ? "\r\n%x\r\n" : "%x\r\n", unsigned(len));
        size_t hdrDone = 0;
        int data = 0;
        while (hdrDone < size_t(hl)) {
            zrsocket_iovec_s iov[2] = {{hdr + hdrDone, size_t(hl) - hdrDone},
                                       {const_cast<void*>(buf), size_t(len)}};
            int n = c_->writeSomeV(iov, 2);
            if (n == ZR_ETIMEDOUT) n = 0;
            if (n < 0) return n;
            if (size_t(n) > size_t(hl) - hdrDone) data = int(size_t(n) - (size_t(hl) - hdrDone));
            hdrDone += size_t(n) < size_t(hl) - hdrDone ? size_t(n) : size_t(hl) - hdrDone;
        }
        chunkStarted_ = true;
        owed_ = len - data;
        written_ += data;
        return data;
    }
    // A given length, 0 included (204, 304), frames the body: bytes past it would be read by
    // the peer as the start of the next response.
    if (length_ >= 0) {
        if (written_ >= length_) return ZR_ERANGE;
        if (len > length_ - written_) len = int(length_ - written_);
    }
    zrsocket_iovec_s iov = {const_cast<void*>(buf), size_t(len)};
    int n = c_->writeSomeV(&iov, 1);
    if (n > 0) written_ += n;
    return n;
}

int Response::finish() {
    if (!sent_) {
        if (length_ < 0 && !chunked_ && c_->method_ != KTHTTP_HEAD)
            setHeader("Content-Length", "0");
        int rc = sendHeaders();
        if (rc < 0) return rc;
    }
    if (!chunked_ || c_->method_ == KTHTTP_HEAD) {
        // A body shorter than its announced length leaves the peer waiting for bytes that will
        // never come: the connection cannot carry another response.
        if (length_ > 0 && written_ < length_ && c_->method_ != KTHTTP_HEAD) c_->keepAlive_ = false;
        return 0;
    }
    if (owed_ > 0) return ZR_EBADSTATE;
    static char last[] = "\r\n0\r\n\r\n";
    zrsocket_iovec_s iov = {chunkStarted_ ? last : last + 2, chunkStarted_ ? 7u : 5u};
    chunked_ = false;  // ended
    int rc = c_->writeAllV(&iov, 1);
    return rc < 0 ? rc : 0;
}

zrsocket_t Response::lendSocket(int64_t* limit) {
    if (c_->stream_ || c_->sock_ == ZRSOCKET_INVALID) return ZRSOCKET_INVALID;
    if (!sent_) {
        if (length_ < 0 && !chunked_) c_->keepAlive_ = false;
        if (sendHeaders() < 0) return ZRSOCKET_INVALID;
    }
    if (c_->method_ == KTHTTP_HEAD || chunked_) {
        zrlog__print(kTag, ZRLOG_WARNING,
                     "Refusing to give socket to sendTo because we are chunked or HEAD!");
        return ZRSOCKET_INVALID;
    }
    if (length_ < 0 || written_ >= length_) {
        zrlog__print(kTag, ZRLOG_WARNING,
                     "Refusing to give socket to sendTo because we have exceeded response len!");
        return ZRSOCKET_INVALID;
    }
    zrlog__print(kTag, ZRLOG_INFO, "RESPONSE: GIVING SENDTO MY SOCKET: %lld",
                 (long long)zrsocket_getHandle(c_->sock_));
    int64_t left = length_ - written_;
    if (limit && *limit != 0 && (*limit < 0 || *limit > left)) {
        *limit = left;
        zrlog__print(kTag, ZRLOG_INFO, "   -- Setting maxlen to '%lld'", (long long)left);
    }
    return c_->sock_;
}

// ---- server factories -------------------------------------------------------------------------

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
        if (held == 0) {
            int n = stream->read(buf, int(capacity));
            if (n == 0) break;  // the stream ended between requests
            if (n < 0) {
                zrlog__print(kTag, ZRLOG_VERBOSE3, " -- SSL READ ERROR: %d", n);
                rc = ZR_EOF;
                break;
            }
            held = size_t(n);
        }
        size_t before = held;
        rc = c->notifyIncomingData(buf, capacity, &held);
        if (rc != 0) break;
        if (held > 0 && held != before) {
            zrlog__print(kTag, ZRLOG_INFO,
                         " -- PARSE BUFFER OK -- buf: %p bsize: %u blen: %u olen: %u sblen: %u",
                         static_cast<void*>(buf), unsigned(capacity), unsigned(held),
                         unsigned(before), unsigned(held));
            continue;
        }
        if (held == 0 && before != 0 && c->lines_.firstLineSeen == 0) continue;
        // Need more: read behind what is held.
        if (held >= capacity) {
            rc = ZR_EIO;
            break;
        }
        int n = stream->read(buf + held, int(capacity - held));
        if (n < 1) {
            zrlog__print(kTag, ZRLOG_VERBOSE3, " -- SSL READ ERROR: %d", n);
            rc = ZR_EOF;
            break;
        }
        held += size_t(n);
    }
    free(buf);
    if (rc != 0) {
        if (rc != ZR_ECONNRESET && rc != ZR_EOF)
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
    char line[] = "GET / HTTP/1.1";
    c->requestLine(line);
    auto* r = new Response(c);
    *client = c;
    *response = r;
    return 0;
}

}  // namespace

// ---- free functions ---------------------------------------------------------------------------

int KTHTTPServer__new(IKTHTTPServerExt** out) {
    *out = new Server();
    return 0;
}

int KTHTTPServer__setDefaultTimeouts(IKTHTTPServer* server, int readMs, int writeMs) {
    auto* s = dynamic_cast<Server*>(server);
    if (!s) return ZR_EINVAL;
    s->readMs_ = readMs;
    s->writeMs_ = writeMs;
    return 0;
}

int64_t KTHTTPServer__sendFile(IKTHTTPServerResponseExt* response, int fd, int64_t offset,
                               int64_t length) {
    auto* rs = dynamic_cast<Response*>(response);
    if (!rs || fd < 0 || offset < 0 || length < 0) return ZR_EINVAL;
    int64_t done = 0;
    int64_t limit = length;
    // A small file goes out with the headers in one write; a large one through sendfile.
    bool small = length <= 65536 && !rs->headersSent();
    zrsocket_t s = length > 0 && !small ? rs->lendSocket(&limit) : ZRSOCKET_INVALID;
    int sfd = s != ZRSOCKET_INVALID ? zrsocket_getHandle(s) : 0;
    if (sfd > 0) {
        // The kernel moves the bytes from the page cache to the socket without a user copy.
        int writeMs = 60000;
        rs->client()->getTimeouts(nullptr, &writeMs);
        int rc = 0;
        while (done < limit) {
            off_t off = off_t(offset + done);
            size_t chunk = size_t(std::min<int64_t>(limit - done, 1 << 30));
            ssize_t n = sendfile(sfd, fd, &off, chunk);
            if (n > 0) {
                done += n;
                continue;
            }
            if (n == 0) break;  // the file is shorter than announced
            int e = zrerror__fromErrno(errno);
            if (e == ZR_ETIMEDOUT || e == ZR_EAGAIN || e == ZR_EINTR) {
                zrsocket_pollfd_s p = {s, ZRSOCKET_POLLOUT, 0};
                int w = zrsocket_poll(&p, 1, writeMs < 0 ? -1 : writeMs);
                if (w == 0) {
                    rc = ZR_ETIMEDOUT;
                    break;
                }
                if (w < 0 && w != ZR_EINTR) {
                    rc = w;
                    break;
                }
                continue;
            }
            rc = e;
            break;
        }
        rs->socketReturned(s, done);
        if (done == 0 && rc < 0) return rc;
        return done;
    }
    if (s != ZRSOCKET_INVALID) rs->socketReturned(s, 0);
    char buf[65536];
    while (done < length) {
        ssize_t n = pread(fd, buf, size_t(std::min<int64_t>(length - done, sizeof buf)),
                          off_t(offset + done));
        if (n <= 0) break;
        ssize_t off = 0;
        while (off < n) {
            int w = rs->write(buf + off, int(n - off));
            if (w <= 0) return done > 0 ? done : (w < 0 ? w : ZR_EIO);
            off += w;
            done += w;
        }
    }
    return done;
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
    zrthreadkey_s* key = currentKey();
    CurrentRec* next = nullptr;
    if (client || request || response) {
        next = new CurrentRec{client, request, response};
        if (client) client->upref();
        if (request) request->upref();
        if (response) response->upref();
    }
    // The key's destructor releases the value being replaced.
    zrthreadkey__set(key, next);
    return 0;
}

int KTHTTPServer__getCurrentRequest(IKTHTTPServerClient** client, IKTHTTPServerRequest** request,
                                    IKTHTTPServerResponse** response) {
    auto* c = static_cast<CurrentRec*>(zrthreadkey__get(currentKey()));
    if (!c) return ZR_ENOENT;
    if (client) {
        *client = c->client;
        if (c->client) c->client->upref();
    }
    if (request) {
        *request = c->request;
        if (c->request) c->request->upref();
    }
    if (response) {
        *response = c->response;
        if (c->response) c->response->upref();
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

int KTHTTPServer__isLANClient(IKTHTTPServerClient* client, int anyInterface, int excludedFlags) {
    if (!client) return 0;
    zrsockaddr_s peer{}, local{};
    int pl = ZRSOCKADDR_LEN, ll = ZRSOCKADDR_LEN;
    if (client->getPeerAddress(&peer, &pl) != 0 || client->getLocalAddress(&local, &ll) != 0)
        return 0;
    if (peer.family != ZRSOCKET_FAMILY_IPV4 || local.family != ZRSOCKET_FAMILY_IPV4) return 0;
    zrnetif_s ifs[8];
    int k = zrnetif__getInterfaces(ifs, 8);
    if (k > 8) k = 8;
    auto inNet = [](const zrsockaddr_s& a, const zrnetif_s& i) {
        for (int b = 2; b < 6; ++b)
            if ((a.data[b] & i.netmask.data[b]) != (i.address.data[b] & i.netmask.data[b]))
                return false;
        return true;
    };
    for (int i = 0; i < k; ++i) {
        if (ifs[i].flags & uint32_t(excludedFlags)) continue;
        if (!anyInterface && !inNet(local, ifs[i])) continue;
        if (inNet(peer, ifs[i])) {
            if (zrlog_globalLevel > 16) {
                char t[32];
                zrsocket_addrtostr(&peer, 0, t, sizeof t);
                zrlog__print("FSHTTP", ZRLOG_VERBOSE2, "LAN client [%s] on ifc [%s]", t,
                             ifs[i].name);
            }
            return 1;
        }
        if (!anyInterface) return 0;
    }
    return 0;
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
