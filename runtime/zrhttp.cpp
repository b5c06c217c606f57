// The HTTP client: connections with time-outs over IPv4 or local pipes, requests with plain or
// chunked bodies, responses framed by the shared codec.
#include "runtime/zrhttp.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "runtime/zrerror.h"
#include "runtime/zrevent.h"
#include "runtime/zrlog.h"
#include "runtime/zrthread.h"
#include "runtime/zrthreadpool.h"

namespace {

// Carries HTTP exchanges over a socket or a registered transport provider, either blocking with
// time-outs or driven by an event manager. A request collects its head in a buffer, sends it with
// the first body bytes, then parses the response from a receive buffer; its state decides which
// call is allowed next. In asynchronous mode unsent bytes queue on the connection, and socket
// events advance the connect, flush that queue and feed the oldest request in flight. Counted
// references keep records alive across callbacks that destroy them. A response handler can borrow
// the socket on a pool thread, during which callbacks are held back.
const char* kTag = "ZRHTTP";
const char* kUserAgent = "RIDODE/4.5.5.26";
// Logged in place of a secret header value; the fixed length also hides how long the value is.
const char* kMask = "XXXXXXXXXXXX";

// Filled from slot 0 without gaps: the search in initConnection stops at the first null slot, so
// unregistering has to close the gap it leaves.
ZRHTTPLowConnection_t* g_providers[ZRHTTP_MAX_PROVIDERS];
// Heap copy owned here, freed and replaced by ZRHTTP__setUserAgentSuffix; null means no suffix.
char* g_userAgentSuffix = nullptr;

// Copies at most size - 1 bytes and terminates the result, cutting silently: a 5-byte text into
// size 4 leaves 3 bytes and the NUL. A null or zero-sized out is skipped, which lets callers pass
// null for results they do not want.
void copyCut(char* out, size_t size, const char* text, size_t length) {
    if (!out || size == 0) return;
    if (length >= size) length = size - 1;
    memcpy(out, text, length);
    out[length] = '\0';
}

bool equalsNoCase(const char* a, const char* b) {
    return strcasecmp(a, b) == 0;
}

// Header names whose values never reach the log in the clear.
bool isSecretHeader(const char* name) {
    static const char* const kSecret[] = {"authorization", "proxy-authorization", "cookie",
                                          "set-cookie", nullptr};
    for (int i = 0; kSecret[i]; ++i)
        if (equalsNoCase(name, kSecret[i])) return true;
    return zrlog__isSecretName(name);
}

// RFC 9110 token.
bool isToken(const char* s) {
    if (!s || !*s) return false;
    for (; *s; ++s) {
        unsigned char c = static_cast<unsigned char>(*s);
        // strchr also finds the terminating NUL of its text, so c has to be nonzero before it is
        // asked.
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              (c && strchr("!#$%&'*+-.^_`|~", c))))
            return false;
    }
    return true;
}

// A request target: visible ASCII only, no blank (which would end the target early).
bool isTarget(const char* s) {
    if (!s || !*s) return false;
    for (; *s; ++s) {
        unsigned char c = static_cast<unsigned char>(*s);
        // CR and LF lie below 0x20, so a path or protocol that passes cannot end the request line
        // early.
        if (c <= 0x20 || c == 0x7F) return false;
    }
    return true;
}

int setNonBlocking(zrsocket_t sock, int on) {
    int32_t value = on;
    return zrsocket_setsockopt(sock, ZRSOCKET_SOL_SOCKET, ZRSOCKET_SO_NONBLOCK, &value,
                               sizeof value);
}

// Tells "try again later" from a real failure. The functions that read a response leave the
// request's state as it is for these two codes, so the same call can be repeated once the socket
// is ready.
bool wouldBlock(int rc) {
    return rc == ZR_ETIMEDOUT || rc == ZR_EAGAIN;
}

// Waits for `events` on the socket; 1 ready, 0 expiry, or the poll error. Interrupted polls are
// repeated. *revents gets the returned bits.
int waitSocket(zrsocket_t sock, uint16_t events, int ms, uint16_t* revents,
               const char* interruptedLine) {
    for (;;) {
        // An interrupted poll starts again with the full ms, so interruptions can stretch the
        // total wait beyond it.
        zrsocket_pollfd_s p{sock, events, 0};
        int rc = zrsocket_poll(&p, 1, ms);
        if (rc == ZR_EINTR) {
            zrlog__print(kTag, ZRLOG_DEBUG, "%s", interruptedLine);
            continue;
        }
        *revents = p.revents;
        return rc;
    }
}

}  // namespace

// Facts gathered while the head is built, from the request line (REQ_HTTP, REQ_HTTP11, REQ_NOBODY)
// and from headers as they are added. sendHead uses them to decide which default headers to add,
// how to frame the body and which state follows; applyHead passes REQ_NOBODY on to the framing
// decision for the response.
enum {
    REQ_HTTP = 0x1,
    REQ_HTTP11 = 0x2,
    REQ_HOST = 0x4,
    REQ_CLEN = 0x8,
    REQ_CHUNKED = 0x10,
    REQ_NOBODY = 0x20,
    REQ_AGENT = 0x40,
    RESP_HEAD_KEPT = 0x100,  // a final head read by receive100ResponseHeader
};

// One exchange, from the request line to the end of the response. state runs HEADER, REQUEST_BODY,
// RESPONSE_HEADER, RESPONSE_BODY, DONE; a body state is skipped when there is no such body, ERROR
// follows a failure, and INVALID marks a destroyed request that others still hold. The request
// keeps a reference on its connection until its own count reaches 0.
struct ZRHTTPRequest_s {
    ZRHTTPConnection_s* connection;
    int state;
    int flags;
    // Request line and headers as wire text; two bytes stay in reserve for the blank line that
    // sendHead appends.
    char head[ZRHTTP_BUFFER_SIZE];
    size_t headLength;
    // Response bytes received and not yet used: rbuf[rstart .. rstart + rcount).
    char rbuf[ZRHTTP_BUFFER_SIZE];
    // Consumed bytes stay in front of rstart until refill moves the rest down, because decoded
    // chunk data may still lie among them.
    size_t rstart, rcount;
    // Decoded chunk data not yet delivered (inside rbuf, before rstart).
    size_t dataOffset, dataLength;
    int64_t reqLength;   // Content-Length still to send
    int64_t respLength;  // Content-Length still to read; -1 unknown
    int framing;         // ZRHTTP_BODY_*
    int keepAlive;
    // 0 until a final response head was applied, which getResponseStatus takes as "no response
    // yet".
    int status;
    char protocol[32];
    char reason[128];
    // Response headers as name NUL value NUL, in arrival order.
    char store[ZRHTTP_BUFFER_SIZE];
    size_t storeLength;
    zrhttp_chunkdecoder_s chunks;
    // Asynchronous mode.
    zrhttp_event_cb cb;
    void* user;
    int ineventcb;
    zrhttp_resp_handler_t evt_resphdlr;
    // Guards against a second destroy from inside a callback that the first one raised.
    int indestroy;
    volatile int32_t refs;
};

// ---- Connections -------------------------------------------------------------------------------

int ZRHTTPConnection__upref(ZRHTTPConnection_s* c) {
    int32_t ret = zratomic__inc(&c->refs);
    // After the increment the count must be at least 1; anything less means references were
    // dropped too often, and going on would use freed memory.
    if (!(ret > 0)) zrabort("ZRHTTPConnection__upref: ret > 0", __LINE__);
    return ret;
}

// The last reference ends the connection. The provider's part goes first, while the socket still
// exists, then the socket, then the kept output; memory passed to ZRHTTPConnection__init stays
// with the caller. A socket that is still watched cannot get here, since its event holds a
// reference of its own and keeps the count above 0.
int ZRHTTPConnection__dnref(ZRHTTPConnection_s* c) {
    int32_t ret = zratomic__dec(&c->refs);
    if (!(ret >= 0)) zrabort("ZRHTTPConnection__dnref: ret >= 0", __LINE__);
    if (ret == 0) {
        if (c->low) c->low->destroy(c->low);
        c->low = nullptr;
        if (c->sock != ZRSOCKET_INVALID) zrsocket_close(c->sock);
        c->sock = ZRSOCKET_INVALID;
        free(c->out);
        c->out = nullptr;
        if (!c->callerMemory) free(c);
    }
    return ret;
}

int ZRHTTPConnection__isConnected(ZRHTTPConnection_s* c) {
    return c && c->sock != ZRSOCKET_INVALID;
}

// The read and write values reach the poll calls as they are, so 0 means a poll that does not
// wait. A negative connect time-out makes ZRHTTPConnection__connect wait inside the connect call
// itself.
int ZRHTTPConnection__setTimeouts(ZRHTTPConnection_s* c, int connectMs, int readMs, int writeMs) {
    if (!c) return ZR_EINVAL;
    c->ctimeout = connectMs;
    c->rtimeout = readMs;
    c->wtimeout = writeMs;
    if (writeMs == 0)
        zrlog__print(kTag, ZRLOG_WARNING, "Are you really sure you want a zero write timeout!\n");
    return 0;
}

int ZRHTTPConnection__getTimeouts(ZRHTTPConnection_s* c, int* connectMs, int* readMs,
                                  int* writeMs) {
    if (!c) return ZR_EINVAL;
    if (connectMs) *connectMs = c->ctimeout;
    if (readMs) *readMs = c->rtimeout;
    if (writeMs) *writeMs = c->wtimeout;
    return 0;
}

namespace {

// Records the event as the connection's state and then calls the owner. The state is set first, so
// the callback and code it calls already see the new one; ZRHTTPConnection__event and canFlush
// decide by it. The callback may destroy the connection, and the counter is touched after it, so
// callers need a reference that outlives the call.
void conEvent(ZRHTTPConnection_s* c, int code) {
    zrlog__print(kTag, ZRLOG_VERBOSE5, "+++ Con Event [%.16s][%s]\n", c->hostText,
                 ZRHTTPConnection__eventName(code));
    if (!c->em) return;
    if (c->onthr) {
        zrlog__print(kTag, ZRLOG_WARNING,
                     "[notifyEventState][%p][%p][%s] In response handler; updating 'evt_state' "
                     "w/o invoking callback...\n",
                     (void*)c, nullptr, ZRHTTPConnection__eventName(code));
        c->evt_state = code;
        return;
    }
    if (c->evt_state == code)
        zrlog__print(kTag, ZRLOG_WARNING, "[notifyEventState][%p][%p][%s] WARNING: repeat event.\n",
                     (void*)c, nullptr, ZRHTTPConnection__eventName(code));
    c->evt_state = code;
    if (!c->evt_cb) return;
    ++c->ineventcb;
    c->evt_cb(c, nullptr, code, c->evt_user);
    --c->ineventcb;
}

// Unlike conEvent this records nothing: while a pool thread runs the handler the event is dropped,
// so the owner's callback does not run beside the handler on the same request. The caller must
// hold a reference on r, because the callback may destroy it and ineventcb is touched afterwards.
void reqEvent(ZRHTTPRequest_s* r, int code) {
    ZRHTTPConnection_s* c = r->connection;
    zrlog__print(kTag, ZRLOG_VERBOSE5, "+++ Req Event [%.16s][%s] %p\n", c->hostText,
                 ZRHTTPConnection__eventName(code), (void*)r);
    if (c->onthr) {
        zrlog__print(kTag, ZRLOG_VERBOSE5,
                     "[notifyEventState][%p][%p][%s] In response handler; req event "
                     "suppressed...\n",
                     (void*)c, (void*)r, ZRHTTPConnection__eventName(code));
        return;
    }
    if (!r->cb) return;
    ++r->ineventcb;
    r->cb(c, r, code, r->user);
    --r->ineventcb;
}

void dropEventRef(void* data) {
    ZRHTTPConnection__dnref(static_cast<ZRHTTPConnection_s*>(data));
}

// The socket event of an asynchronous connection; it holds a reference on the connection until
// the event manager lets it go.
int watchSocket(ZRHTTPConnection_s* c, const char* prefix, uint32_t flags) {
    char name[32];
    snprintf(name, sizeof name, "%s%s", prefix, c->hostText);
    // Taken before the event exists, because from then on the event manager may run dropEventRef;
    // if creation fails, the reference is given back here.
    ZRHTTPConnection__upref(c);
    int rc = zrem__newEventEx(c->em, &c->evt, name, ZREVENT_TYPE_SOCKET, flags, -1, c->sock,
                              ZRHTTPConnection__event, c, dropEventRef);
    if (rc < 0) {
        c->evt = nullptr;
        ZRHTTPConnection__dnref(c);
    }
    return rc;
}

// With ZREVENT_REMOVE_CLOSE the event manager also closes the socket; with 0 it stays open, as
// schedRespHandler needs. The event's reference on the connection may go in here while c is still
// written to, so the caller must hold another one.
void unwatchSocket(ZRHTTPConnection_s* c, int removeFlags) {
    if (!c->evt) return;
    zrem__removeEvent(c->evt, removeFlags);
    zrevent__dnref(c->evt);
    c->evt = nullptr;
}

// Closes the socket, raising `code` first on an asynchronous connection (0: no event).
void closeWith(ZRHTTPConnection_s* c, int code) {
    // A blocking connection under a provider leaves the closing to that provider, and no event is
    // raised for it.
    if (c->low && !c->em) {
        c->low->close(c->low);
        return;
    }
    if (c->sock == ZRSOCKET_INVALID) {
        if (c->low) c->low->close(c->low);
        return;
    }
    zrlog__print(kTag, ZRLOG_VERBOSE4, "CLOSING SOCKET...\n");
    // The event goes out while the socket is still open, and the callback may close or destroy the
    // connection itself. The extra reference keeps c readable for the check that follows; if the
    // callback already did the work, closing again would hit a socket that is no longer ours.
    if (code && c->em) {
        ZRHTTPConnection__upref(c);
        conEvent(c, code);
        bool gone =
            c->evt_state == ZRHTTP_ASYNC_EVENT_CONNECTION_DESTROYED || c->sock == ZRSOCKET_INVALID;
        ZRHTTPConnection__dnref(c);
        if (gone) return;
    }
    c->handshaking = 0;
    // Bytes kept for this socket mean nothing to the next one.
    c->outStart = c->outLength = 0;
    // The provider says goodbye over the socket and leaves it to us.
    if (c->low) c->low->close(c->low);
    if (c->evt) {
        // The event manager closes the socket once the event is gone.
        unwatchSocket(c, ZREVENT_REMOVE_CLOSE);
    } else {
        zrsocket_close(c->sock);
    }
    c->sock = ZRSOCKET_INVALID;
}

}  // namespace

int ZRHTTPConnection__close(ZRHTTPConnection_s* c) {
    if (!c) return 0;
    closeWith(c, ZRHTTP_ASYNC_EVENT_CONNECTION_CLOSE);
    return 0;
}

int ZRHTTPConnection__destroy(ZRHTTPConnection_s* c) {
    if (!c) return 0;
    // The close below and the final event can run the owner's callback, which may call destroy
    // again. The flag turns that inner call into a no-op, so the owner's reference is dropped
    // once.
    if (c->indestroy) {
        zrlog__print(kTag, ZRLOG_ERROR, "[%p] WARNING: Nested connection destroy (%d)!\n", (void*)c,
                     c->indestroy);
        return 0;
    }
    c->indestroy = 1;
    ZRHTTPConnection__close(c);
    // Held since schedRespHandler; clearing the field tells handlerDone that there is no request
    // left to notify.
    if (c->evt_rhreq) {
        ZRHTTPRequest__dnref(c->evt_rhreq);
        c->evt_rhreq = nullptr;
    }
    // The in-flight list's references go: requests stay their owners' to destroy.
    int n = c->nreq_inflight;
    // Emptied before the references go, so the list does not name a request that may already be
    // freed.
    c->nreq_inflight = 0;
    for (int i = 0; i < n; ++i) ZRHTTPRequest__dnref(c->req_inflight[i]);
    if (c->em) conEvent(c, ZRHTTP_ASYNC_EVENT_CONNECTION_DESTROYED);
    // Also set on a blocking connection, which raises no event. Requests that still hold
    // references keep the record alive after this, and ZRHTTPConnection__isDestroyed reports 1 for
    // it.
    c->evt_state = ZRHTTP_ASYNC_EVENT_CONNECTION_DESTROYED;
    ZRHTTPConnection__dnref(c);
    return 0;
}

namespace {

// Starts a connect without waiting for its outcome: raise CON-START, begin the connect, then watch
// the socket, with connectStep finishing the job from the event. CON-START comes first because
// ZRHTTPConnection__event and canFlush judge by evt_state, which must show a connect in progress
// before the first socket event arrives.
int connectAsync(ZRHTTPConnection_s* c) {
    zrsocket_t sock = zrsocket_socket(c->address.family, ZRSOCKET_STREAM, 0);
    if (sock == ZRSOCKET_INVALID) return ZR_ENOCONN;
    zrlog__print(kTag, ZRLOG_VERBOSE4, "[%s] Unblocking socket for asynchronous http\n",
                 c->hostText);
    setNonBlocking(sock, 1);
    if (c->address.family == ZRSOCKET_FAMILY_IPV4) {
        int32_t one = 1;
        zrsocket_setsockopt(sock, ZRSOCKET_SOL_TCP, ZRSOCKET_TCP_NODELAY, &one, sizeof one);
    }
    c->sock = sock;
    ZRHTTPConnection__upref(c);
    conEvent(c, ZRHTTP_ASYNC_EVENT_CONNECTION_START);
    bool gone = c->evt_state == ZRHTTP_ASYNC_EVENT_CONNECTION_DESTROYED;
    ZRHTTPConnection__dnref(c);
    if (gone) return ZR_EUNSPEC;
    int rc = zrsocket_connect(sock, &c->address, ZRSOCKADDR_LEN);
    if (rc < 0) {
        closeWith(c, ZRHTTP_ASYNC_EVENT_ERROR);
        return rc;
    }
    zrlog__print(kTag, ZRLOG_VERBOSE4, "[%s] Binding event for socket events\n", c->hostText);
    rc = watchSocket(c, "HTTP-NEW-", ZREVENT_READ | ZREVENT_WRITE);
    if (rc < 0) {
        zrlog__print(kTag, ZRLOG_ERROR, "ERROR: Can't add client socket to event manager: %d\n",
                     rc);
        closeWith(c, ZRHTTP_ASYNC_EVENT_ERROR);
        return rc;
    }
    return 0;
}

}  // namespace

// Closes what is left of an earlier connection and opens a new one, so it also serves to
// reconnect. The event manager is tested before the provider, because an asynchronous connection
// opens its own socket even under a provider, which joins later through connectStep.
int ZRHTTPConnection__connect(ZRHTTPConnection_s* c) {
    if (!c) return ZR_EINVAL;
    if (c->low || c->sock != ZRSOCKET_INVALID)
        zrlog__print(kTag, c->low ? 32 : 2, "RECONNECTING %p\n", (void*)c);
    ZRHTTPConnection__close(c);
    if (c->em) return connectAsync(c);
    if (c->low) return c->low->connect(c->low, c->hostText);

    int family = c->address.family;
    zrsocket_t sock = zrsocket_socket(family, ZRSOCKET_STREAM, 0);
    if (sock == ZRSOCKET_INVALID) return ZR_ENOCONN;
    int32_t one = 1;
    // Lets TCP send small request pieces at once instead of gathering them; a local pipe has no
    // such option.
    if (family == ZRSOCKET_FAMILY_IPV4)
        zrsocket_setsockopt(sock, ZRSOCKET_SOL_TCP, ZRSOCKET_TCP_NODELAY, &one, sizeof one);
    int rc;
    // A negative time-out means wait without limit, so the connect runs on a blocking socket.
    // Otherwise the socket turns non-blocking first and connectWait bounds the wait to ctimeout.
    if (c->ctimeout < 0) {
        rc = zrsocket_connect(sock, &c->address, ZRSOCKADDR_LEN);
    } else {
        zrlog__print(kTag, ZRLOG_VERBOSE4, "[%s] Unblocking for %dms connect timeout\n",
                     c->hostText, c->ctimeout);
        setNonBlocking(sock, 1);
        rc = zrsocket_connect(sock, &c->address, ZRSOCKADDR_LEN);
        if (rc == 0) rc = zrsocket_connectWait(sock, c->ctimeout);
    }
    if (rc < 0) {
        zrsocket_close(sock);
        return rc;
    }
    // Every later call polls first (with the time-out, or without limit), so the socket stays
    // non-blocking and a would-block answer never reaches the caller as a failure.
    if (c->ctimeout < 0) {
        zrlog__print(kTag, ZRLOG_VERBOSE4, "[%s] Unblocking for %dms write timeout\n", c->hostText,
                     c->wtimeout);
        setNonBlocking(sock, 1);
    } else {
        zrlog__print(kTag, ZRLOG_VERBOSE4, "[%s] Leaving in non-blcoking state\n", c->hostText);
    }
    c->sock = sock;
    return 0;
}

namespace {

// Fills a zeroed record and connects; a failure leaves the record released (freed unless it is
// the caller's memory).
int initConnection(ZRHTTPConnection_s* c, const char* scheme, const char* host, uint16_t port,
                   int flags, int connectMs, int readMs, int writeMs, zrem_s* em,
                   zrhttp_event_cb callback, void* user) {
    // This one reference is the creator's; ZRHTTPConnection__destroy drops it.
    c->refs = 1;
    // Set before a step can fail, since the failure path ends in destroy, which closes whatever
    // socket the field names.
    c->sock = ZRSOCKET_INVALID;
    copyCut(c->scheme, sizeof c->scheme, scheme, strlen(scheme));
    copyCut(c->host, sizeof c->host, host, strlen(host));
    c->port = port;
    // hostText goes into the Host header as well as the logs. The port is left out just for http
    // on 80: http on 8080 gives host:8080, and https on 443 keeps :443.
    if (strcmp(c->scheme, "http") != 0 || port != 80)
        snprintf(c->hostText, sizeof c->hostText, "%s:%u", c->host, unsigned(port));
    else
        snprintf(c->hostText, sizeof c->hostText, "%s", c->host);
    c->secure = (flags & ZRHTTP_FLAG_SECURE) || equalsNoCase(c->scheme, "https");
    c->ctimeout = connectMs;
    c->rtimeout = readMs;
    c->wtimeout = writeMs;
    c->em = em;
    c->evt_cb = callback;
    c->evt_user = user;
    if (writeMs == 0 && !em)
        zrlog__print(kTag, ZRLOG_WARNING, "Are you really sure you want a zero write timeout!\n");

    // The first provider that both matches and attaches wins; one that matches but fails to attach
    // lets the search go on to the next.
    for (int i = 0; i < ZRHTTP_MAX_PROVIDERS && g_providers[i]; ++i) {
        ZRHTTPLowConnection_t* p = g_providers[i];
        ZRHTTPLowConn_s* low = nullptr;
        if (p->match(p, c) && p->attach(p, c, &low) == 0 && low) {
            c->low = low;
            break;
        }
    }
    int rc = 0;
    if (!c->low && c->secure) {
        // A secure connection never goes out as plain TCP: secrets would travel in the clear.
        zrlog__print(kTag, ZRLOG_WARNING,
                     "Failed to find ZRHTTPLowConnection_t for SSL connection!\n");
        rc = ZR_EUNSUPP;
    } else if (!c->low || em) {
        // An asynchronous connection opens its socket itself, also under a provider.
        zrlog__print(kTag, ZRLOG_VERBOSE4, "Parsing or looking up host: %s\n", c->host);
        int len = ZRSOCKADDR_LEN;
        rc = zrsocket_strtoaddr(c->host, &c->address, &len);
        if (rc < 0) {
            zrlog__print(kTag, ZRLOG_WARNING, "Failed to parse or resolve host '%s'\n", c->host);
        } else if (c->address.family == ZRSOCKET_FAMILY_IPV4) {
            // The port goes into the address in network byte order: 8080 is 0x1F90, stored as 0x1F
            // (31) and 0x90 (144).
            c->address.data[0] = uint8_t(port >> 8);
            c->address.data[1] = uint8_t(port & 0xFF);
        } else if (c->address.family != ZRSOCKET_FAMILY_PIPE) {
            rc = ZR_EINVAL;
        }
    }
    if (rc == 0 && em && c->low && (!c->low->handshake || !c->low->pending)) {
        // A provider that can only wait for its peer would block the event thread.
        zrlog__print(kTag, ZRLOG_WARNING,
                     "[%s] Transport provider cannot serve asynchronous connections\n",
                     c->hostText);
        rc = ZR_EUNSUPP;
    } else if (rc == 0 && em && c->low && c->address.family != ZRSOCKET_FAMILY_IPV4) {
        rc = ZR_EINVAL;
    }
    if (rc == 0) rc = ZRHTTPConnection__connect(c);
    if (rc < 0) {
        c->evt_cb = nullptr;  // creation failed: the caller learns it from the answer
        ZRHTTPConnection__destroy(c);
        return rc;
    }
    return 0;
}

int createConnection(ZRHTTPConnection_s** out, const char* scheme, const char* host, uint16_t port,
                     int flags, int connectMs, int readMs, int writeMs, zrem_s* em,
                     zrhttp_event_cb callback, void* user) {
    if (!out) return ZR_EINVAL;
    *out = nullptr;
    if (!scheme || !host || !*host) return ZR_EINVAL;
    zrlog__print(kTag, ZRLOG_VERBOSE4, "ZRHTTPConnection__new\n");
    auto* c = static_cast<ZRHTTPConnection_s*>(calloc(1, sizeof(ZRHTTPConnection_s)));
    if (!c) {
        zrlog__print(kTag, ZRLOG_ERROR, "malloc failed!\n");
        return ZR_ENOMEM;
    }
    int rc = initConnection(c, scheme, host, port, flags, connectMs, readMs, writeMs, em, callback,
                            user);
    // initConnection has already released the record on failure, so it may not be touched or freed
    // here.
    if (rc < 0) return rc;
    *out = c;
    return 0;
}

}  // namespace

int ZRHTTPConnection__new(ZRHTTPConnection_s** out, const char* scheme, const char* host,
                          uint16_t port, int flags, int connectMs, int readMs, int writeMs) {
    return createConnection(out, scheme, host, port, flags, connectMs, readMs, writeMs, nullptr,
                            nullptr, nullptr);
}

int ZRHTTPConnection__newAsync(ZRHTTPConnection_s** out, const char* scheme, const char* host,
                               uint16_t port, int flags, zrem_s* em, zrhttp_event_cb callback,
                               void* user) {
    if (out) *out = nullptr;
    if (!em || !callback) return ZR_EINVAL;
    return createConnection(out, scheme, host, port, flags, 0, 0, 0, em, callback, user);
}

int ZRHTTPConnection__init(ZRHTTPConnection_s* c, const char* scheme, const char* host,
                           uint16_t port, int flags, int connectMs, int readMs, int writeMs,
                           zrem_s* em, zrhttp_event_cb callback, void* user) {
    if (!c) return ZR_EINVAL;
    memset(c, 0, sizeof *c);
    // Set before the argument checks, so that even a refused record reads as not connected.
    c->sock = ZRSOCKET_INVALID;
    if (!scheme || !host || !*host) return ZR_EINVAL;
    if (em && !callback) return ZR_EINVAL;
    zrlog__print(kTag, ZRLOG_VERBOSE4, "ZRHTTPConnection__init\n");
    c->callerMemory = 1;
    // On the event thread the polls must answer at once, so the caller's time-outs give way to 0.
    if (em) connectMs = readMs = writeMs = 0;
    return initConnection(c, scheme, host, port, flags, connectMs, readMs, writeMs, em, callback,
                          user);
}

int ZRHTTPConnection__isAsync(ZRHTTPConnection_s* c) {
    return c && c->em ? 1 : 0;
}

int ZRHTTPConnection__isDestroyed(ZRHTTPConnection_s* c) {
    return c && c->evt_state == ZRHTTP_ASYNC_EVENT_CONNECTION_DESTROYED ? 1 : 0;
}

const char* ZRHTTPConnection__eventName(int code) {
    switch (code) {
        case ZRHTTP_ASYNC_EVENT_ERROR:
            return "ERROR";
        case ZRHTTP_ASYNC_EVENT_CONNECTION_START:
            return "CON-START";
        case ZRHTTP_ASYNC_EVENT_CONNECTION_COMPLETE:
            return "CON-COMPLETE";
        case ZRHTTP_ASYNC_EVENT_CONNECTION_FAIL:
            return "CON-FAIL";
        case ZRHTTP_ASYNC_EVENT_CONNECTION_TIMEOUT:
            return "CON-TIMEOUT";
        case ZRHTTP_ASYNC_EVENT_CONNECTION_CLOSE:
            return "CON-CLOSE";
        case ZRHTTP_ASYNC_EVENT_CONNECTION_LOST:
            return "CON-LOST";
        case ZRHTTP_ASYNC_EVENT_CONNECTION_CLOSERETRY:
            return "CON-CLOSERETRY";
        case ZRHTTP_ASYNC_EVENT_CONNECTION_DESTROYED:
            return "CON-DESTROY";
        case ZRHTTP_ASYNC_EVENT_REQUEST_HEADER:
            return "REQ-HEADER";
        case ZRHTTP_ASYNC_EVENT_REQUEST_READ:
            return "REQ-READ";
        case ZRHTTP_ASYNC_EVENT_RESPONSE_AVAILABLE:
            return "RESP-AVAIL";
        case ZRHTTP_ASYNC_EVENT_RESPONSE_READ:
            return "RESP-READ";
        case ZRHTTP_ASYNC_EVENT_RESPONSE_DONE:
            return "RESP-DONE";
        case ZRHTTP_ASYNC_EVENT_RESPONSE_HANDLER_DONE:
            return "RESP-HANDLER-DONE";
        default:
            return "UNKNOWN";
    }
}

// Polls, then reads once data is there, and answers the byte count, 0 at end of stream, or an
// error. A length of 0 also answers 0 without touching the socket, so callers that take 0 for end
// of stream must not ask for nothing. Under a provider the call is passed on whole, without the
// poll.
int ZRHTTPConnection__recv(ZRHTTPConnection_s* c, void* buffer, size_t length) {
    if (!c) return ZR_EINVAL;
    // ZRHTTPRequest__destroy reads this flag: after a time-out it does not try to drain the rest
    // of the response, which could make it wait once more.
    c->readTimedOut = 0;
    if (c->low) return c->low->read(c->low, buffer, length);
    if (c->sock == ZRSOCKET_INVALID) return ZR_ENOCONN;
    if (length == 0) return 0;
    for (int polls = 0;; ++polls) {
        ++c->nrecvpoll;
        uint16_t rev = 0;
        int rc = waitSocket(
            c->sock, ZRSOCKET_POLLIN | ZRSOCKET_POLLERR | ZRSOCKET_POLLHUP | ZRSOCKET_POLLNVAL,
            c->rtimeout, &rev, "READ: Poll was interrupted, trying again...\n");
        if (rc == 0) {
            zrlog__print(kTag, ZRLOG_VERBOSE,
                         "READ: Timeout (%d) waiting for data on connection...\n", c->rtimeout);
            c->readTimedOut = 1;
            return ZR_ETIMEDOUT;
        }
        if (rc < 0) {
            zrlog__print(kTag, ZRLOG_ERROR, "READ: zrsocket_poll failed: %d!\n", rc);
            return rc;
        }
        zrlog__print(kTag, ZRLOG_DEBUG, "READ: Socket readable...\n");
        int n = zrsocket_recv(c->sock, buffer, length, 0);
        if (n >= 0) {
            zrlog__print(kTag, ZRLOG_DEBUG, "READ:    -- READ %d bytes...\n", n);
            return n;
        }
        // A socket reported as readable can still answer would-block; five such answers are
        // retried and the sixth is returned as the result.
        if (wouldBlock(n) && polls < 5) {
            zrlog__print(kTag, ZRLOG_VERBOSE3, "READ: zrsocket_recv failed: %d %s!\n", n,
                         zrstrerror(n));
            zrlog__print(kTag, ZRLOG_VERBOSE3, "READ: TIMEOUT when it should have worked!\n");
            continue;
        }
        zrlog__print(kTag, ZRLOG_ERROR, "READ: zrsocket_recv failed: %d %s!\n", n, zrstrerror(n));
        return n;
    }
}

int ZRHTTPConnection__send(ZRHTTPConnection_s* c, const void* buffer, size_t length) {
    zrsocket_iovec_s v{const_cast<void*>(buffer), length};
    if (!c) return ZR_EINVAL;
    // Tested before the zero-length shortcut, so a provider sees empty writes too.
    if (c->low) return c->low->write(c->low, buffer, length);
    if (length == 0) return 0;
    return ZRHTTPConnection__writev(c, &v, 1);
}

// Answers how much the socket took in one write, which may be less than the vectors hold; sendAll
// carries on from there. The poll waits up to wtimeout, which is 0 for event-driven use, so a full
// socket then comes back at once as ZR_ETIMEDOUT.
int ZRHTTPConnection__writev(ZRHTTPConnection_s* c, const zrsocket_iovec_s* vectors, int count) {
    if (!c || (!vectors && count > 0)) return ZR_EINVAL;
    if (zrlog__wanted(20)) {
        zrlog__print(kTag, ZRLOG_VERBOSE5, "[%lld] WRITEV [%d]:\n",
                     (long long)zrsocket_getHandle(c->sock), count);
    }
    if (c->low) return c->low->writev(c->low, vectors, count);
    if (c->sock == ZRSOCKET_INVALID) return ZR_ENOCONN;
    for (int polls = 0;; ++polls) {
        ++c->nwritevpoll;
        uint16_t rev = 0;
        int rc = waitSocket(c->sock, ZRSOCKET_POLLOUT, c->wtimeout, &rev,
                            "WRITE: Poll was interrupted, trying again...\n");
        if (rc == 0) {
            zrlog__print(kTag, ZRLOG_VERBOSE,
                         "WRITE: Timeout (%d) waiting to write on connection...\n", c->wtimeout);
            return ZR_ETIMEDOUT;
        }
        if (rc < 0) {
            zrlog__print(kTag, ZRLOG_ERROR, "WRITE: zrsocket_poll failed: %d!\n", rc);
            return rc;
        }
        // A poll can end with a hang-up or an error but no room to write. Trying the write would
        // not help then, so the condition itself becomes the answer.
        if (!(rev & ZRSOCKET_POLLOUT)) return (rev & ZRSOCKET_POLLHUP) ? ZR_ECONNRESET : ZR_EUNSPEC;
        zrlog__print(kTag, ZRLOG_DEBUG, "WRITE: Socket writable...\n");
        int n = zrsocket_writev(c->sock, vectors, count);
        // Up to fifty would-block answers go back to the poll; the fifty-first is returned to the
        // caller.
        if (wouldBlock(n) && polls < 50) {
            zrlog__print(kTag, ZRLOG_VERBOSE3, "WRITEV: zrsocket_writev failed: %d %s!\n", n,
                         zrstrerror(n));
            zrlog__print(kTag, ZRLOG_VERBOSE3, "WRITEV: Retrying in 20ms...\n");
            continue;
        }
        if (n < 0)
            zrlog__print(kTag, ZRLOG_ERROR, "WRITEV: zrsocket_writev failed: %d %s!\n", n,
                         zrstrerror(n));
        zrlog__print(kTag, ZRLOG_VERBOSE5, "[%lld] WRITEV RETURNING: %d\n",
                     (long long)zrsocket_getHandle(c->sock), n);
        return n;
    }
}

// ---- URLs, User-Agent, providers ---------------------------------------------------------------

int ZRHTTP__parseURL(const char* url, uint16_t* port, char* scheme, size_t schemeSize, char* host,
                     size_t hostSize, char* path, size_t pathSize, char* user, size_t userSize) {
    // Splits the text at "://", then takes user information up to an '@', then host, port and
    // path. Each output may be null and is cut to its size. With box:8443/a behind the scheme, the
    // host is box, the port 8443 and the path /a; without a port, https gives 443 and other
    // schemes give 80.
    if (!url) return ZR_EINVAL;
    const char* sep = strstr(url, "://");
    if (!sep) return ZR_EINVAL;
    uint16_t p = strncasecmp(url, "https:", 6) == 0 ? 443 : 80;
    copyCut(scheme, schemeSize, url, size_t(sep - url));
    const char* h = sep + 3;
    const char* slash = strchr(h, '/');
    const char* at = strchr(h, '@');
    if (user && userSize) user[0] = '\0';
    // An '@' behind the first slash belongs to the path, not to user information.
    if (at && (!slash || at < slash)) {
        copyCut(user, userSize, h, size_t(at - h));
        h = at + 1;
    }
    size_t hn = strcspn(h, ":/");
    copyCut(host, hostSize, h, hn);
    const char* rest = h + hn;
    if (*rest == ':') {
        ++rest;
        size_t digits = strcspn(rest, "/");
        // At most five digits keep v at 99999 or below, so the sum cannot overflow before the
        // range check: 65535 passes and 65536 is refused.
        if (digits == 0 || digits > 5) return ZR_EINVAL;
        unsigned v = 0;
        for (size_t i = 0; i < digits; ++i) {
            if (rest[i] < '0' || rest[i] > '9') return ZR_EINVAL;
            v = v * 10 + unsigned(rest[i] - '0');
        }
        if (v > 65535) return ZR_EINVAL;
        p = uint16_t(v);
        rest += digits;
    }
    // An absent path becomes "/", because ZRHTTPConnection__newRequest refuses an empty one.
    if (path) copyCut(path, pathSize, *rest ? rest : "/", strlen(*rest ? rest : "/"));
    if (port) *port = p;
    zrlog__print(kTag, ZRLOG_VERBOSE5, "Parsed url '%s' -> host '%s' port '%u' path '%s'\n",
                 zrlog__wanted(20) ? (user && *user ? "(with user information)" : url) : "",
                 host ? host : "", unsigned(p), path ? path : "");
    return 0;
}

// Copies the text, so the caller may release its own; null removes the suffix. A failed strdup
// leaves no suffix and still answers 0.
int ZRHTTP__setUserAgentSuffix(const char* suffix) {
    free(g_userAgentSuffix);
    g_userAgentSuffix = suffix ? strdup(suffix) : nullptr;
    return 0;
}

// Answers the full length as snprintf does, even when the text was cut to fit, so a result of size
// or more tells the caller that its buffer was too small.
int ZRHTTP__getUserAgent(char* buffer, size_t size) {
    char full[512];
    int n =
        snprintf(full, sizeof full, "%s%s", kUserAgent, g_userAgentSuffix ? g_userAgentSuffix : "");
    if (buffer && size > 0) copyCut(buffer, size, full, strlen(full));
    return n;
}

// Stores the pointer itself in the first free slot, so the provider must stay valid until it is
// unregistered. The order of registration is the order in which initConnection asks.
int ZRHTTP__registerLowConnection(ZRHTTPLowConnection_t* provider) {
    if (!provider) return ZR_EINVAL;
    for (auto& slot : g_providers) {
        if (!slot) {
            slot = provider;
            return 0;
        }
    }
    return ZR_ENOSPC;
}

int ZRHTTP__unregisterLowConnection(ZRHTTPLowConnection_t* provider) {
    for (int i = 0; i < ZRHTTP_MAX_PROVIDERS; ++i) {
        if (g_providers[i] == provider && provider) {
            // Moves the later entries down one slot and clears the last, which keeps the table
            // free of gaps. For the last slot itself the move covers 0 bytes.
            memmove(&g_providers[i], &g_providers[i + 1],
                    sizeof(g_providers[0]) * size_t(ZRHTTP_MAX_PROVIDERS - 1 - i));
            g_providers[ZRHTTP_MAX_PROVIDERS - 1] = nullptr;
            return 0;
        }
    }
    return ZR_ENOENT;
}

// ---- Requests ----------------------------------------------------------------------------------

namespace {

// Once the state is ERROR, the calls that add headers, send or receive refuse to go on, and
// ZRHTTPRequest__destroy closes the connection instead of leaving it for reuse.
void failRequest(ZRHTTPRequest_s* r) {
    r->state = ZRHTTP_STATE_ERROR;
}

// Appends the vectors to the bytes an asynchronous connection still owes its socket. 0 or -19.
int queueOut(ZRHTTPConnection_s* c, const zrsocket_iovec_s* v, int count) {
    size_t total = 0;
    for (int i = 0; i < count; ++i) total += v[i].length;
    // Kept bytes plus new ones. With a capacity of 16384, outStart 12000, outLength 2000 and 3000
    // new bytes, need is 5000: 17000 would pass the end, and 5000 is at most 8192, so the kept
    // bytes move to the front and no allocation follows.
    size_t need = c->outLength + total;
    // Moving the kept bytes to the front only when they fill at most half the buffer keeps
    // every byte's share of the moving constant while the socket drains the front.
    if (c->outStart > 0 && c->outStart + need > c->outCapacity && need <= c->outCapacity / 2) {
        memmove(c->out, c->out + c->outStart, c->outLength);
        c->outStart = 0;
    }
    if (c->outStart + need > c->outCapacity) {
        // Doubles until the buffer holds twice what is needed, leaving room for later pieces. From
        // 16384 with a need of 10000 the result is 32768.
        size_t capacity = c->outCapacity ? c->outCapacity : size_t(ZRHTTP_BUFFER_SIZE);
        while (capacity < 2 * need) capacity *= 2;
        auto* grown = static_cast<char*>(realloc(c->out, capacity));
        if (!grown) {
            zrlog__print(kTag, ZRLOG_ERROR, "malloc failed!\n");
            return ZR_ENOMEM;
        }
        // realloc may have moved the block, so the new pointer is stored at once. After a failed
        // realloc the old block and its bytes stay valid and remain the connection's.
        c->out = grown;
        c->outCapacity = capacity;
        memmove(c->out, c->out + c->outStart, c->outLength);
        c->outStart = 0;
    }
    for (int i = 0; i < count; ++i) {
        if (v[i].length == 0) continue;
        memcpy(c->out + c->outStart + c->outLength, v[i].base, v[i].length);
        c->outLength += v[i].length;
    }
    return 0;
}

// Writes kept bytes until the socket would block; the socket event then also asks for
// write-readiness, and asks for readable data only once everything went out. 0 or the error.
int flushOut(ZRHTTPConnection_s* c) {
    // On the event thread wtimeout is 0, so a full socket answers without waiting and the rest
    // stays queued. Of 5000 kept bytes with 3000 taken, outStart grows by 3000 and 2000 wait for
    // the next write event.
    while (c->outLength > 0) {
        int n = ZRHTTPConnection__send(c, c->out + c->outStart, c->outLength);
        if (n > 0) {
            c->outStart += size_t(n);
            c->outLength -= size_t(n);
            continue;
        }
        if (n == 0) return ZR_ECONNRESET;
        if (!wouldBlock(n)) {
            zrlog__print(kTag, ZRLOG_ERROR, "[%s] Failed to send kept request bytes: %d\n",
                         c->hostText, n);
            return n;
        }
        zrlog__print(kTag, ZRLOG_VERBOSE5, "[%s] %u request bytes wait for the socket\n",
                     c->hostText, unsigned(c->outLength));
        if (c->evt) zrem__updateEvent(c->evt, ZREVENT_READ | ZREVENT_WRITE, -1);
        return 0;
    }
    c->outStart = 0;
    if (c->evt) zrem__updateEvent(c->evt, ZREVENT_READ, -1);
    return 0;
}

// Before the connection is complete, or while a provider's handshake goes on, bytes just queue up;
// connectStep flushes them afterwards.
bool canFlush(ZRHTTPConnection_s* c) {
    return c->evt_state == ZRHTTP_ASYNC_EVENT_CONNECTION_COMPLETE && !c->handshaking &&
           c->sock != ZRSOCKET_INVALID;
}

// Sends every byte of the vectors, continuing after short writes. 0, or the error; *sent gets
// the bytes that went out. On the event thread of an asynchronous connection the bytes the
// socket cannot take now are kept and follow on write-readiness (also before the connection
// completed): a body larger than the socket buffer must not fail there.
int sendAll(ZRHTTPConnection_s* c, zrsocket_iovec_s* v, int count, size_t* sent) {
    *sent = 0;
    // A handler thread started by schedRespHandler takes the direct path below instead, since it
    // has the socket to itself and time-outs long enough to wait.
    if (c->em && !c->onthr) {
        int rc = queueOut(c, v, count);
        if (rc < 0) return rc;
        if (canFlush(c) && (rc = flushOut(c)) < 0) return rc;
        // Queued bytes count as sent, because the connection now has its own copy and the caller
        // may reuse its memory.
        for (int i = 0; i < count; ++i) *sent += v[i].length;
        return 0;
    }
    int first = 0;
    while (first < count) {
        if (v[first].length == 0) {
            ++first;
            continue;
        }
        int n = ZRHTTPConnection__writev(c, v + first, count - first);
        if (n < 0) return n;
        if (n == 0) return ZR_ECONNRESET;
        *sent += size_t(n);
        // Skips the vectors that went out whole and trims the one cut short. With parts of 10 and
        // 20 bytes and n = 15, the first is passed, left becomes 5, and the second goes on at its
        // byte 5 with 15 to send. The caller's vector array is changed by this.
        size_t left = size_t(n);
        while (first < count && left >= v[first].length) left -= v[first++].length;
        if (first < count) {
            v[first].base = static_cast<char*>(v[first].base) + left;
            v[first].length -= left;
        }
    }
    return 0;
}

// Closes the head and sends it with the first body part (chunk framing when chunked); `last`:
// that part ends a chunked body, and its last chunk goes in the same send.
int sendHead(ZRHTTPRequest_s* r, const void* data, size_t length, bool last = false) {
    // Adds Host and User-Agent unless the caller set them, appends the blank line, connects if the
    // socket is gone, and sends. Answers the number of body bytes taken, which is less than length
    // when Content-Length allows less. Unlike a later body piece, a failed send here fails the
    // request even on a time-out.
    ZRHTTPConnection_s* c = r->connection;
    if ((r->flags & REQ_HTTP11) && !(r->flags & REQ_HOST))
        ZRHTTPRequest__addRequestHeader(r, "Host", c->hostText);
    if (!(r->flags & REQ_AGENT)) {
        char agent[128];
        ZRHTTP__getUserAgent(agent, sizeof agent);
        ZRHTTPRequest__addRequestHeader(r, "User-Agent", agent);
    }
    // Adding a default header can itself fail the request, for instance when the buffer is full;
    // nothing has been sent at this point.
    if (r->state != ZRHTTP_STATE_HEADER) return r->state == ZRHTTP_STATE_ERROR ? ZR_ENOSPC : 0;
    if (r->headLength + 2 > sizeof r->head - 1) {
        // An unterminated head would make the server read body bytes as header lines.
        zrlog__print(kTag, ZRLOG_VERBOSE4, "BUFFER OVERFLOW!\n");
        failRequest(r);
        return ZR_ENOSPC;
    }
    memcpy(r->head + r->headLength, "\r\n", 2);
    r->headLength += 2;
    // A previous exchange that could not be kept alive left the socket closed, so the request
    // connects again by itself. On an asynchronous connection the bytes below then wait in the
    // queue until the connect completes.
    if (c->sock == ZRSOCKET_INVALID) {
        zrlog__print(kTag, ZRLOG_VERBOSE, "Implicitly reconnecting to support non-keep alive...\n");
        int rc = ZRHTTPConnection__connect(c);
        if (rc < 0) {
            zrlog__print(kTag, ZRLOG_WARNING, "Failed to reconnect to server: %d\n", rc);
            failRequest(r);
            return rc;
        }
    }
    // Bytes beyond the announced length would be read by the server as the start of the next
    // request. With 10 announced and 12 given, 10 go out.
    if ((r->flags & REQ_CLEN) && int64_t(length) > r->reqLength) length = size_t(r->reqLength);
    char chunkHead[ZRHTTP_CHUNK_HEAD_MAX];
    // Five parts at most: the head, the chunk's size line, its data, the line end and the last
    // chunk. A chunked "hello" that is also the last piece follows the head as 5 CRLF hello CRLF 0
    // CRLF CRLF.
    zrsocket_iovec_s v[5];
    int n = 0;
    v[n++] = {r->head, r->headLength};
    const bool chunked = (r->flags & REQ_CHUNKED) != 0;
    // A chunk of size 0 marks the end of a chunked body, so empty data must not produce a chunk.
    const bool chunk = chunked && length > 0;
    const bool ends = chunked && last;
    if (chunk) v[n++] = {chunkHead, size_t(zrhttp__chunkHead(length, chunkHead))};
    if (length > 0) v[n++] = {const_cast<void*>(data), length};
    if (chunk) v[n++] = {const_cast<char*>("\r\n"), 2};
    if (ends) v[n++] = {const_cast<char*>(ZRHTTP_LAST_CHUNK), 5};
    size_t sent = 0;
    int rc = sendAll(c, v, n, &sent);
    if (rc < 0) {
        zrlog__print(kTag, ZRLOG_ERROR, "Failed to send: %s %d\n", c->hostText, rc);
        failRequest(r);
        return rc;
    }
    if (r->flags & REQ_CLEN) r->reqLength -= int64_t(length);
    // The body state follows when more may come: a chunked body not yet ended, a Content-Length
    // not yet used up, or a protocol that is not HTTP. With 10 announced and 4 sent here, 6 remain
    // and the state is REQUEST_BODY; otherwise the response is awaited.
    if (!ends && (!(r->flags & REQ_HTTP) || chunked || ((r->flags & REQ_CLEN) && r->reqLength > 0)))
        r->state = ZRHTTP_STATE_REQUEST_BODY;
    else
        r->state = ZRHTTP_STATE_RESPONSE_HEADER;
    return int(length);
}

// Refills rbuf: moves pending bytes to its start and reads after them. Bytes read, 0 at end of
// stream, or the error.
int refill(ZRHTTPRequest_s* r) {
    // Moving the bytes overwrites decoded chunk data lying in front of them, so that data must
    // have been delivered first; readChunked calls this when dataLength is 0.
    if (r->rstart > 0) {
        memmove(r->rbuf, r->rbuf + r->rstart, r->rcount);
        r->rstart = 0;
    }
    r->dataLength = 0;
    size_t room = sizeof r->rbuf - r->rcount;
    // A read of 0 bytes would look like end of stream, so a full buffer gets an error of its own.
    if (room == 0) return ZR_ENOSPC;
    int n = ZRHTTPConnection__recv(r->connection, r->rbuf + r->rcount, room);
    if (n > 0) r->rcount += size_t(n);
    return n;
}

// Applies a parsed final head: status texts, header store, body framing, next state.
void applyHead(ZRHTTPRequest_s* r, const zrhttp_head_s* h, const char* bytes) {
    // bytes points at the start of the head inside rbuf and the parsed offsets count from there,
    // so this has to run before those bytes are moved or overwritten.
    r->status = h->status;
    snprintf(r->protocol, sizeof r->protocol, "HTTP/1.%d", h->version & 0xFF);
    copyCut(r->reason, sizeof r->reason, bytes + h->reason.offset, h->reason.length);
    r->storeLength = 0;
    for (int i = 0; i < h->fieldCount; ++i) {
        const zrhttp_field_s& f = h->fields[i];
        // Two NULs are added per field: Age with value 5 takes 3 + 1 + 2 = 6 bytes. A field that
        // does not fit ends the copy, while the framing below is still taken from the parsed head.
        size_t need = f.name.length + f.value.length + 2;
        if (r->storeLength + need > sizeof r->store) break;
        char* p = r->store + r->storeLength;
        memcpy(p, bytes + f.name.offset, f.name.length);
        p[f.name.length] = '\0';
        memcpy(p + f.name.length + 1, bytes + f.value.offset, f.value.length);
        p[f.name.length + 1 + f.value.length] = '\0';
        r->storeLength += need;
        if (zrlog__wanted(19))
            zrlog__print(kTag, ZRLOG_VERBOSE4, "Response line: '%s: %s'\n", p,
                         isSecretHeader(p) ? kMask : p + f.name.length + 1);
    }
    if (h->version == 0x100)
        zrlog__print(kTag, ZRLOG_VERBOSE4, "  -- Closing connection after response\n");
    if (h->flags & ZRHTTP_F_LENGTH_AND_CHUNKED)
        zrlog__print(kTag, ZRLOG_WARNING,
                     "Chunked reponse with Content-length, ignoring Content-length\n");
    int64_t length = -1;
    r->framing = zrhttp__bodyFraming(h, (r->flags & REQ_NOBODY) != 0, &length);
    // A body that ends with the connection uses the connection up, so it cannot be kept for
    // another request whatever the headers say.
    r->keepAlive = zrhttp__keepAlive(h) && r->framing != ZRHTTP_BODY_UNTIL_CLOSE;
    r->respLength = length;
    if (r->framing == ZRHTTP_BODY_LENGTH)
        zrlog__print(kTag, ZRLOG_VERBOSE4, "  -- Content length of response: %llu\n",
                     (unsigned long long)length);
    if (r->framing == ZRHTTP_BODY_CHUNKED) {
        zrlog__print(kTag, ZRLOG_VERBOSE4, "  -- Response is chunked\n");
        zrhttp__chunkDecoderInit(&r->chunks);
    }
    // With nothing to read the request is done at once; asking the socket for body bytes would
    // wait in vain or take bytes of the next response.
    bool empty =
        r->framing == ZRHTTP_BODY_NONE || (r->framing == ZRHTTP_BODY_LENGTH && r->respLength == 0);
    r->state = empty ? ZRHTTP_STATE_DONE : ZRHTTP_STATE_RESPONSE_BODY;
}

// Reads one response head from the pending bytes and the connection. Answers the status of that
// head (interim or final) with its bytes consumed, or an error. `prefix` names the caller in
// log lines. Interim heads are not applied.
int readOneHead(ZRHTTPRequest_s* r, const char* prefix) {
    // The parser state lives just for this call. After a would-block answer the received bytes
    // stay in rbuf, and the next call parses them again from the start of the head.
    zrhttp_head_s h;
    zrhttp__headInit(&h, ZRHTTP_RESPONSE, sizeof r->rbuf);
    for (;;) {
        int rc = zrhttp__parseHead(&h, r->rbuf + r->rstart, r->rcount);
        if (rc == 0) break;
        if (rc == ZR_EAGAIN && r->rstart + r->rcount == sizeof r->rbuf && r->rstart > 0) {
            // The parse can go on after the move, as its offsets count from the start of the head
            // and not of the buffer.
            memmove(r->rbuf, r->rbuf + r->rstart, r->rcount);
            r->rstart = 0;
            continue;
        }
        if (rc == ZR_ENOSPC) {
            zrlog__print(kTag, ZRLOG_ERROR, "%s -- header buffer overflow!\n", prefix);
            failRequest(r);
            return rc;
        }
        if (rc != ZR_EAGAIN) {
            zrlog__print(kTag, ZRLOG_ERROR, "%s -- Failed to parse status line '%.40s'!\n", prefix,
                         r->rbuf + r->rstart);
            failRequest(r);
            return ZR_EINVAL;
        }
        int n = refill(r);
        if (n == 0) {
            zrlog__print(kTag, ZRLOG_ERROR, "%s -- EOF while reading HTTP header (%d %d %d)!\n",
                         prefix, int(r->rstart), int(r->rcount), r->state);
            failRequest(r);
            return ZR_EOF;
        }
        if (n < 0) {
            // The request's state is left alone, so the caller may come back when more data has
            // arrived.
            if (wouldBlock(n)) {
                zrlog__print(kTag, ZRLOG_VERBOSE5, "%s -- timed out recving header!\n", prefix);
                return n;
            }
            zrlog__print(kTag, ZRLOG_ERROR, "%s -- failed to recv header!\n", prefix);
            failRequest(r);
            return n;
        }
    }
    int status = h.status;
    // An interim head leaves status, header store and state untouched, so the request goes on
    // waiting for its final one.
    if (status >= 200) applyHead(r, &h, r->rbuf + r->rstart);
    r->rstart += h.length;
    r->rcount -= h.length;
    if (status < 200)
        zrlog__print(kTag, ZRLOG_VERBOSE4, "%s -- 100 Continue Response -- Eating it!\n", prefix);
    else if (r->rcount > 0)
        zrlog__print(kTag, ZRLOG_DEBUG2, "End of header -- Still have %u bytes of response body:\n",
                     unsigned(r->rcount));
    return status;
}

// Reads body bytes from pending bytes first, then from the connection.
int readRaw(ZRHTTPRequest_s* r, void* buffer, size_t length) {
    // Pending bytes are served without also reading the socket, so the result can be shorter than
    // length although more would follow. That keeps the call from waiting while it already has
    // something to deliver.
    if (r->rcount > 0) {
        size_t n = length < r->rcount ? length : r->rcount;
        zrlog__print(kTag, ZRLOG_DEBUG3, "Delivering %u of %u pending bytes first\n", unsigned(n),
                     unsigned(r->rcount));
        if (buffer) memcpy(buffer, r->rbuf + r->rstart, n);
        r->rstart += n;
        r->rcount -= n;
        return int(n);
    }
    zrlog__print(kTag, ZRLOG_DEBUG4, "Receiving %u bytes...\n", unsigned(length));
    if (buffer) return ZRHTTPConnection__recv(r->connection, buffer, length);
    // A null buffer means discard, which ZRHTTPRequest__destroy uses to drain a response; the
    // bytes still need somewhere to land.
    char scratch[ZRHTTP_BUFFER_SIZE];
    return ZRHTTPConnection__recv(r->connection, scratch,
                                  length < sizeof scratch ? length : sizeof scratch);
}

int readChunked(ZRHTTPRequest_s* r, void* buffer, size_t length) {
    for (;;) {
        // Data already decoded goes out before more is read, since refill would overwrite it.
        // Asked for 100 with 300 decoded, this hands out 100 and keeps 200 for the next call.
        if (r->dataLength > 0) {
            size_t n = length < r->dataLength ? length : r->dataLength;
            if (buffer) memcpy(buffer, r->rbuf + r->dataOffset, n);
            r->dataOffset += n;
            r->dataLength -= n;
            return int(n);
        }
        if (r->rcount > 0) {
            size_t used = 0;
            const char* data = nullptr;
            size_t dataLength = 0;
            // The decoder consumes framing and data together, so rstart passes the data before it
            // is delivered; dataOffset remembers where it lies in rbuf.
            int rc = zrhttp__decodeChunked(&r->chunks, r->rbuf + r->rstart, r->rcount, &used, &data,
                                           &dataLength);
            r->rstart += used;
            r->rcount -= used;
            if (rc == 1) {
                r->dataOffset = size_t(data - r->rbuf);
                r->dataLength = dataLength;
                continue;
            }
            if (rc == 0) {
                r->state = ZRHTTP_STATE_DONE;
                return 0;
            }
            if (rc != ZR_EAGAIN) {
                zrlog__print(kTag, ZRLOG_ERROR,
                             "%s:%d -- Chunk header format error: '%.20s' '%.20s'!\n", __FILE__,
                             __LINE__, r->connection->hostText, "");
                failRequest(r);
                return ZR_EINVAL;
            }
        }
        // Reached when nothing is buffered or the decoder needs more bytes to go on. An end of
        // stream here comes before the last chunk, so the body is incomplete and the request
        // fails.
        int n = refill(r);
        if (n == 0) {
            zrlog__print(kTag, ZRLOG_ERROR, "%s:%d -- Failed reading chunk data: %d!\n", __FILE__,
                         __LINE__, ZR_EOF);
            failRequest(r);
            return ZR_EOF;
        }
        if (n < 0) {
            if (wouldBlock(n)) {
                zrlog__print(kTag, ZRLOG_VERBOSE3, "%s:%d -- Timeout reading chunk data...!\n",
                             __FILE__, __LINE__);
                return n;
            }
            zrlog__print(kTag, ZRLOG_ERROR, "%s:%d -- Failed reading chunk data: %d!\n", __FILE__,
                         __LINE__, n);
            failRequest(r);
            return n;
        }
    }
}

}  // namespace

int ZRHTTPRequest__upref(ZRHTTPRequest_s* r) {
    int32_t ret = zratomic__inc(&r->refs);
    if (!(ret > 0)) zrabort("ZRHTTPRequest__upref: ret > 0", __LINE__);
    return ret;
}

int ZRHTTPRequest__dnref(ZRHTTPRequest_s* r) {
    int32_t ret = zratomic__dec(&r->refs);
    if (!(ret >= 0)) zrabort("ZRHTTPRequest__dnref: ret >= 0", __LINE__);
    if (ret == 0) {
        // This may be the last reference on the connection and free it too, for instance when its
        // owner destroyed it earlier.
        if (r->connection) ZRHTTPConnection__dnref(r->connection);
        delete r;
    }
    return ret;
}

int ZRHTTPRequest__getState(ZRHTTPRequest_s* r) {
    return r ? r->state : ZRHTTP_STATE_INVALID;
}

int ZRHTTPConnection__newRequest(ZRHTTPConnection_s* c, ZRHTTPRequest_s** out, const char* method,
                                 const char* path, const char* protocol) {
    if (!out) return ZR_EINVAL;
    *out = nullptr;
    if (!c) return ZR_EINVAL;
    if (!method) method = "GET";
    if (!protocol) protocol = "HTTP/1.1";
    // A CR or LF here would let outside text start a second request or add header lines.
    if (!isToken(method) || !isTarget(path) || !isTarget(protocol)) {
        zrlog__print(kTag, ZRLOG_WARNING,
                     "Refusing request line with a bad method, path or protocol\n");
        return ZR_EINVAL;
    }
    auto* r = new (std::nothrow) ZRHTTPRequest_s();
    if (!r) {
        zrlog__print(kTag, ZRLOG_ERROR, "malloc failed!\n");
        return ZR_ENOMEM;
    }
    int n = snprintf(r->head, sizeof r->head, "%s %s %s\r\n", method, path, protocol);
    // Leaves room for the blank line that sendHead appends, and refuses a request line that
    // snprintf had to cut.
    if (n < 0 || size_t(n) >= sizeof r->head - 2) {
        delete r;
        return ZR_ENOSPC;
    }
    r->refs = 1;
    r->connection = c;
    // Keeps the connection's record alive until the request is freed, even if the owner destroys
    // the connection first.
    ZRHTTPConnection__upref(c);
    r->headLength = size_t(n);
    r->respLength = -1;
    if (strncmp(protocol, "HTTP", 4) == 0) r->flags |= REQ_HTTP;
    // A protocol that is not HTTP gets this flag too, so sendHead adds a Host header unless the
    // protocol is exactly HTTP/1.0.
    if (strcmp(protocol, "HTTP/1.0") != 0) r->flags |= REQ_HTTP11;
    // A response to HEAD may announce a length without sending a body, and reading it would wait
    // for bytes that do not come.
    if (equalsNoCase(method, "HEAD") || equalsNoCase(method, "CONNECT")) r->flags |= REQ_NOBODY;
    r->state = ZRHTTP_STATE_HEADER;
    *out = r;
    return 0;
}

// Appends one line to the head, which is possible until the head is sent. A refused header fails
// the whole request, so the server does not get a message that silently lacks it. A null or empty
// name ends the head and sends it.
int ZRHTTPRequest__addRequestHeader(ZRHTTPRequest_s* r, const char* name, const char* value) {
    if (!r) return ZR_EINVAL;
    if (!name || !*name) return ZRHTTPRequest__sendRequest(r);
    if (r->state != ZRHTTP_STATE_HEADER) return ZR_EBADSTATE;
    if (!value) value = "";
    bool secret = isSecretHeader(name);
    zrlog__print(kTag, ZRLOG_VERBOSE4, "Adding request Header '%s: %s'\n", name,
                 secret ? kMask : value);
    if (zrhttp__checkField(name, value, -1) != 0) {
        zrlog__print(kTag, ZRLOG_WARNING, "Refusing request header '%s' with a control character\n",
                     name);
        failRequest(r);
        return ZR_EINVAL;
    }
    // The body's framing must be one the server reads the same way: a decimal length, and never
    // a length beside chunked coding.
    bool isLength = equalsNoCase(name, "content-length");
    bool isCoding = equalsNoCase(name, "transfer-encoding");
    // Eighteen digits are at most 10^18 - 1, which fits int64_t, so the strtoull below cannot go
    // out of range. An empty value, a sign or a second length is refused, as is one framing header
    // once the other has set its flag.
    if ((isLength && (!*value || strspn(value, "0123456789") != strlen(value) ||
                      strlen(value) > 18 || (r->flags & (REQ_CLEN | REQ_CHUNKED)))) ||
        (isCoding && (r->flags & (REQ_CLEN | REQ_CHUNKED)))) {
        zrlog__print(kTag, ZRLOG_WARNING,
                     "Refusing request header '%s: %s': conflicting body framing\n", name, value);
        failRequest(r);
        return ZR_EINVAL;
    }
    // Name, colon, blank, value, CR and LF: Host with value box takes 4 + 3 + 4 = 11 bytes. The
    // check below keeps two more bytes back for the blank line.
    size_t need = strlen(name) + strlen(value) + 4;
    if (r->headLength + need > sizeof r->head - 2) {
        zrlog__print(kTag, ZRLOG_ERROR, "BUFFER OVERFLOW! YIKES -- Dropping header '%s: %s'\n",
                     name, secret ? kMask : value);
        failRequest(r);
        return ZR_ENOSPC;
    }
    r->headLength += size_t(snprintf(r->head + r->headLength, sizeof r->head - r->headLength,
                                     "%s: %s\r\n", name, value));
    if (equalsNoCase(name, "content-length")) {
        char* end = nullptr;
        r->reqLength = int64_t(strtoull(value, &end, 10));
        r->flags |= REQ_CLEN;
        zrlog__print(kTag, ZRLOG_VERBOSE4, "  -- Content length of request: %llu\n",
                     (unsigned long long)r->reqLength);
    } else if (equalsNoCase(name, "transfer-encoding")) {
        zrlog__print(kTag, ZRLOG_VERBOSE4, "  -- Transfer Encoding is '%s'\n", value);
        if (equalsNoCase(value, "chunked")) {
            r->flags |= REQ_CHUNKED;
            zrlog__print(kTag, ZRLOG_VERBOSE4, "  -- Request is chunked\n");
        }
    } else if (equalsNoCase(name, "host")) {
        // This flag, like the one for User-Agent, keeps sendHead from adding a second header of
        // the same name.
        r->flags |= REQ_HOST;
    } else if (equalsNoCase(name, "user-agent")) {
        r->flags |= REQ_AGENT;
    }
    return 0;
}

// One piece of the body; `last`: it ends a chunked body, whose last chunk goes in the same send.
static int writeBodyPiece(ZRHTTPRequest_s* r, const void* data, size_t length, bool last) {
    // The first piece travels with the head, so a small request needs one send. Answers how many
    // body bytes were taken, which can be fewer than given when Content-Length cuts them.
    if (!r || (!data && length > 0)) return ZR_EINVAL;
    if (r->state != ZRHTTP_STATE_HEADER && r->state != ZRHTTP_STATE_REQUEST_BODY) {
        zrlog__print(kTag, ZRLOG_WARNING, "writeRequestBody -- bad state: %d!\n", r->state);
        return ZR_EBADSTATE;
    }
    if (r->state == ZRHTTP_STATE_HEADER) {
        int rc = sendHead(r, data, length, last);
        if (rc < 0) zrlog__print(kTag, ZRLOG_ERROR, "Failed to send request header\n");
        return rc;
    }
    if ((r->flags & REQ_CLEN) && int64_t(length) > r->reqLength) length = size_t(r->reqLength);
    const bool chunk = (r->flags & REQ_CHUNKED) != 0;
    if (chunk && last) {
        if (length == 0) {
            // An empty last piece has no data to frame, so sendRequest just writes the last chunk.
            const int rc = ZRHTTPRequest__sendRequest(r);
            return rc < 0 ? rc : 0;
        }
    } else if (length == 0) {
        // With nothing left under Content-Length the body is complete. For a chunked body an empty
        // piece is skipped, since a chunk of size 0 would end it too early.
        if ((r->flags & REQ_CLEN) && r->reqLength == 0) r->state = ZRHTTP_STATE_RESPONSE_HEADER;
        return 0;
    }
    zrlog__print(kTag, ZRLOG_DEBUG3, "Writing %u bytes...\n", unsigned(length));
    char chunkHead[ZRHTTP_CHUNK_HEAD_MAX];
    zrsocket_iovec_s v[4];
    int n = 0;
    if (chunk) v[n++] = {chunkHead, size_t(zrhttp__chunkHead(length, chunkHead))};
    v[n++] = {const_cast<void*>(data), length};
    if (chunk) v[n++] = {const_cast<char*>("\r\n"), 2};
    if (chunk && last) v[n++] = {const_cast<char*>(ZRHTTP_LAST_CHUNK), 5};
    size_t sent = 0;
    int rc = sendAll(r->connection, v, n, &sent);
    if (rc < 0) {
        if (rc == ZR_ECONNABORTED)
            zrlog__print(kTag, ZRLOG_WARNING, "writeRequestBody -- failed to send: CONNABORTED\n");
        else if (rc == ZR_ECONNRESET)
            zrlog__print(kTag, ZRLOG_WARNING, "writeRequestBody -- failed to send: CONNRESET\n");
        else if (wouldBlock(rc))
            zrlog__print(kTag, ZRLOG_VERBOSE2, "writeRequestBody -- failed to send: TIMEOUT\n");
        else
            zrlog__print(kTag, ZRLOG_ERROR, "writeRequestBody -- failed to send: %d\n", rc);
        // Once part of a body went out the message cannot be resumed.
        if (sent > 0 || !wouldBlock(rc)) failRequest(r);
        return rc;
    }
    if (chunk && last) r->state = ZRHTTP_STATE_RESPONSE_HEADER;
    // Reaching 0 moves on to the response without a call to sendRequest: with 6 bytes owed and 6
    // written, the request now waits for its response head.
    if (r->flags & REQ_CLEN) {
        r->reqLength -= int64_t(length);
        if (r->reqLength == 0) {
            zrlog__print(kTag, ZRLOG_VERBOSE4, "All request body data sent!\n");
            r->state = ZRHTTP_STATE_RESPONSE_HEADER;
        }
    }
    return int(length);
}

int ZRHTTPRequest__writeRequestBody(ZRHTTPRequest_s* r, const void* data, size_t length) {
    return writeBodyPiece(r, data, length, false);
}

// Saves a separate send for the end mark; without chunked coding it acts just like
// writeRequestBody.
int ZRHTTPRequest__writeLastRequestBody(ZRHTTPRequest_s* r, const void* data, size_t length) {
    return writeBodyPiece(r, data, length, true);
}

int ZRHTTPRequest__sendRequest(ZRHTTPRequest_s* r) {
    if (!r) return ZR_EINVAL;
    if (r->state == ZRHTTP_STATE_HEADER) {
        int rc = sendHead(r, nullptr, 0);
        if (rc < 0) {
            zrlog__print(kTag, ZRLOG_ERROR, "sendRequest -- sendReqInternal failed!\n");
            return rc;
        }
        if (r->state == ZRHTTP_STATE_REQUEST_BODY && (r->flags & REQ_CHUNKED)) {
            // A chunked request finished without body: only the last chunk follows.
        } else if (r->state != ZRHTTP_STATE_RESPONSE_HEADER) {
            zrlog__print(kTag, ZRLOG_ERROR,
                         "sendRequest -- sendReqInternal didn't fix state: %d!\n", r->state);
            return ZR_EBADSTATE;
        } else {
            return 0;
        }
    }
    // The last chunk ends the body. This also serves the chunked request whose head went out just
    // above without data, so an empty chunked body is still terminated.
    if (r->state == ZRHTTP_STATE_REQUEST_BODY && (r->flags & REQ_CHUNKED)) {
        zrsocket_iovec_s v{const_cast<char*>(ZRHTTP_LAST_CHUNK), 5};
        size_t sent = 0;
        int rc = sendAll(r->connection, &v, 1, &sent);
        if (rc < 0) {
            zrlog__print(kTag, ZRLOG_ERROR, "sendRequest -- sendBody failed!\n");
            if (sent > 0 || !wouldBlock(rc)) failRequest(r);
            return rc;
        }
        r->state = ZRHTTP_STATE_RESPONSE_HEADER;
        return 0;
    }
    if (r->state == ZRHTTP_STATE_REQUEST_BODY && (r->flags & REQ_CLEN) && r->reqLength > 0) {
        // A request cut short of its Content-Length leaves the server waiting for the rest.
        zrlog__print(kTag, ZRLOG_WARNING, "sendRequest -- %lld body bytes still owed\n",
                     (long long)r->reqLength);
        return ZR_EBADSTATE;
    }
    // Nothing is owed any more: the protocol frames no body, or receive100ResponseHeader put a
    // request without one into this state.
    if (r->state == ZRHTTP_STATE_REQUEST_BODY) {
        r->state = ZRHTTP_STATE_RESPONSE_HEADER;
        return 0;
    }
    zrlog__print(kTag, ZRLOG_WARNING, "sendRequest -- bad state: %d!\n", r->state);
    return ZR_EBADSTATE;
}

int ZRHTTPRequest__receiveResponseHeader(ZRHTTPRequest_s* r, char* protocol, size_t protocolSize,
                                         char* reason, size_t reasonSize) {
    if (!r) return ZR_EINVAL;
    // A final answer that receive100ResponseHeader already read is handed out from the stored
    // status, once, instead of waiting for a second head that will not come.
    if ((r->flags & RESP_HEAD_KEPT) &&
        (r->state == ZRHTTP_STATE_RESPONSE_BODY || r->state == ZRHTTP_STATE_DONE)) {
        r->flags &= ~RESP_HEAD_KEPT;
        return ZRHTTPRequest__getResponseStatus(r, protocol, protocolSize, reason, reasonSize);
    }
    // Finishes the request first if needed, so a caller without a body can go straight from adding
    // headers to reading the response.
    if (r->state == ZRHTTP_STATE_HEADER || r->state == ZRHTTP_STATE_REQUEST_BODY) {
        int rc = ZRHTTPRequest__sendRequest(r);
        if (rc < 0) return rc;
    }
    if (r->state != ZRHTTP_STATE_RESPONSE_HEADER) {
        zrlog__print(kTag, ZRLOG_WARNING, "receiveResponseHeader -- bad state: %d!\n", r->state);
        return ZR_EBADSTATE;
    }
    for (;;) {
        int status = readOneHead(r, "receiveResponseHeader");
        if (status < 0) return status;
        if (status >= 200) break;
    }
    return ZRHTTPRequest__getResponseStatus(r, protocol, protocolSize, reason, reasonSize);
}

// Sends the head without body and waits for one response head. An interim status lets the caller
// go on with the body, while 200 or more is already the response. A would-block answer restores
// the state after sending, so the caller may send the body without the go-ahead.
int ZRHTTPRequest__receive100ResponseHeader(ZRHTTPRequest_s* r) {
    if (!r) return ZR_EINVAL;
    if (r->state != ZRHTTP_STATE_HEADER) {
        zrlog__print(kTag, ZRLOG_WARNING, "receive100ResponseHeader -- bad state: %d!\n", r->state);
        return ZR_EBADSTATE;
    }
    int rc = sendHead(r, nullptr, 0);
    if (rc < 0) return rc;
    if (r->state != ZRHTTP_STATE_REQUEST_BODY && r->state != ZRHTTP_STATE_RESPONSE_HEADER)
        return ZR_EBADSTATE;
    int saved = r->state;
    r->state = ZRHTTP_STATE_RESPONSE_HEADER;
    int status = readOneHead(r, "receive100ResponseHeader");
    if (status < 0) {
        if (wouldBlock(status)) r->state = saved;
        return status;
    }
    if (status < 200) {
        // Set even for a request without a body; receiveResponseHeader then passes through
        // sendRequest, which moves it on to the response.
        r->state = ZRHTTP_STATE_REQUEST_BODY;
    } else {
        // The server answered without waiting for the body: that answer is the response.
        r->flags |= RESP_HEAD_KEPT;
    }
    return status;
}

int ZRHTTPRequest__getResponseStatus(ZRHTTPRequest_s* r, char* protocol, size_t protocolSize,
                                     char* reason, size_t reasonSize) {
    if (!r) return ZR_EINVAL;
    if (r->state == ZRHTTP_STATE_ERROR) return ZR_EFAULT;
    if (r->status == 0) return ZR_EBADSTATE;
    copyCut(protocol, protocolSize, r->protocol, strlen(r->protocol));
    copyCut(reason, reasonSize, r->reason, strlen(r->reason));
    return r->status;
}

// Walks the store pair by pair, ignoring letter case, and answers the first match, so later
// headers of the same name are not reached. The pointer leads into the request's own buffer and
// must not be used once the request is freed.
const char* ZRHTTPRequest__getResponseHeader(ZRHTTPRequest_s* r, const char* name) {
    if (!r || !name) return nullptr;
    size_t at = 0;
    while (at < r->storeLength) {
        const char* n = r->store + at;
        const char* v = n + strlen(n) + 1;
        if (equalsNoCase(n, name)) return v;
        at = size_t(v - r->store) + strlen(v) + 1;
    }
    return nullptr;
}

// Answers the bytes delivered, 0 at the end of the body, or an error; fewer bytes than asked for
// is normal. A would-block or time-out leaves the state unchanged, so the call can be repeated,
// while other errors fail the request. A null buffer discards the data.
int ZRHTTPRequest__receiveResponseBody(ZRHTTPRequest_s* r, void* buffer, size_t length) {
    if (!r) return ZR_EINVAL;
    if (r->state == ZRHTTP_STATE_DONE || r->state == ZRHTTP_STATE_RESPONSE_TRAILER) return 0;
    if (r->state != ZRHTTP_STATE_RESPONSE_BODY) {
        zrlog__print(kTag, ZRLOG_WARNING, "Attempt to call receiveResponseBody in bad state: %d\n",
                     r->state);
        return ZR_EBADSTATE;
    }
    if (length == 0) return 0;
    // The result is an int, so the length is cut to 2^30 bytes, which fits.
    if (length > 0x40000000) length = 0x40000000;
    int n;
    if (r->framing == ZRHTTP_BODY_CHUNKED) {
        n = readChunked(r, buffer, length);
    } else if (r->framing == ZRHTTP_BODY_LENGTH) {
        zrlog__print(kTag, ZRLOG_DEBUG3, "Asked for %u bytes from remaining content length %llu\n",
                     unsigned(length), (unsigned long long)r->respLength);
        if (r->respLength <= 0) {
            r->state = ZRHTTP_STATE_DONE;
            return 0;
        }
        // Stops at the end of this body; what follows on the connection belongs to the next
        // response.
        if (int64_t(length) > r->respLength) length = size_t(r->respLength);
        n = readRaw(r, buffer, length);
        if (n > 0) {
            r->respLength -= n;
            if (r->respLength == 0) r->state = ZRHTTP_STATE_DONE;
        } else if (n == 0) {
            // A body shorter than announced is a failed transfer, never a complete one.
            zrlog__print(kTag, ZRLOG_ERROR, "%s:%d -- Error reading response body: %d!\n", __FILE__,
                         __LINE__, ZR_EOF);
            failRequest(r);
            return ZR_EOF;
        }
    } else {
        n = readRaw(r, buffer, length);
        if (n == 0) {
            zrlog__print(kTag, ZRLOG_VERBOSE4, "EOF on stream -- Assume end...\n");
            r->state = ZRHTTP_STATE_DONE;
        }
    }
    // readChunked has already logged and failed the request for its own errors; this covers the
    // direct reads.
    if (n < 0 && !wouldBlock(n) && r->state != ZRHTTP_STATE_ERROR) {
        zrlog__print(kTag, ZRLOG_ERROR, "%s:%d -- Failed reading data: %d - %s!\n", __FILE__,
                     __LINE__, n, zrstrerror(n));
        failRequest(r);
    }
    return n;
}

int ZRHTTPRequest__closeForRetry(ZRHTTPRequest_s* r) {
    if (!r) return ZR_EINVAL;
    if (r->state != ZRHTTP_STATE_ERROR) return ZR_EBADSTATE;
    zrlog__print(kTag, ZRLOG_VERBOSE, "Closing connection for retry\n");
    closeWith(r->connection, ZRHTTP_ASYNC_EVENT_CONNECTION_CLOSERETRY);
    r->state = ZRHTTP_STATE_HEADER;
    r->rstart = r->rcount = r->dataLength = 0;
    return 0;
}

// Decides whether the connection can serve another request, then releases this one. The connection
// stays open when nothing was sent, or when the response was read to its end and allowed reuse.
// Otherwise it is closed, because response bytes still on their way would be taken for the next
// answer.
int ZRHTTPRequest__destroy(ZRHTTPRequest_s* r) {
    if (!r) return 0;
    if (r->indestroy) {
        zrlog__print(kTag, ZRLOG_ERROR, "[%p][%p] WARNING: Nested request destroy (%d)!\n",
                     (void*)r->connection, (void*)r, r->indestroy);
        return 0;
    }
    r->indestroy = 1;
    ZRHTTPConnection_s* c = r->connection;
    for (int i = 0; i < c->nreq_inflight; ++i) {
        if (c->req_inflight[i] != r) continue;
        zrlog__print(kTag, ZRLOG_VERBOSE5, "Destroying %srequest: [%s][%p]  -- State %d\n",
                     i == 0 ? "in-flight " : "", c->hostText, (void*)r, r->state);
        // Closes the gap while keeping the order, as responses are matched to requests by position
        // in the list.
        memmove(&c->req_inflight[i], &c->req_inflight[i + 1],
                sizeof(c->req_inflight[0]) * size_t(c->nreq_inflight - i - 1));
        --c->nreq_inflight;
        ZRHTTPRequest__dnref(r);  // the list's reference; the caller's is dropped below
        break;
    }
    zrlog__print(kTag, ZRLOG_VERBOSE5,
                 "[%s] -- Destroying request in state [%d] flags [0x%x] resp_clen [%lld]\n",
                 c->hostText, r->state, unsigned(r->flags), (long long)r->respLength);
    bool keep = false;
    if (r->state == ZRHTTP_STATE_HEADER) {
        keep = true;  // nothing was sent: the connection is as the last exchange left it
    } else if (r->state == ZRHTTP_STATE_DONE) {
        keep = r->keepAlive;
    } else if (r->state == ZRHTTP_STATE_RESPONSE_BODY && !c->readTimedOut && r->keepAlive) {
        if (r->framing == ZRHTTP_BODY_CHUNKED) {
            zrlog__print(kTag, ZRLOG_VERBOSE4,
                         "[%s] -- Request response still has pending chunks, consuming...\n",
                         c->hostText);
            // At most four reads, so a long chunked body cannot hold up the destroy; if it is not
            // finished by then, the connection is closed.
            for (int i = 0; i < 4 && r->state == ZRHTTP_STATE_RESPONSE_BODY; ++i)
                if (ZRHTTPRequest__receiveResponseBody(r, nullptr, ZRHTTP_BUFFER_SIZE) < 0) break;
        } else if (r->framing == ZRHTTP_BODY_LENGTH && r->respLength <= ZRHTTP_BUFFER_SIZE) {
            zrlog__print(kTag, ZRLOG_VERBOSE4,
                         "[%s] -- Request response still has pending %lld bytes, consuming...\n",
                         c->hostText, (long long)r->respLength);
            // The rest is at most one buffer's worth and shrinks with each successful read; an end
            // of stream, a time-out or an error stops the loop.
            while (r->state == ZRHTTP_STATE_RESPONSE_BODY)
                if (ZRHTTPRequest__receiveResponseBody(r, nullptr, ZRHTTP_BUFFER_SIZE) <= 0) break;
        }
        keep = r->state == ZRHTTP_STATE_DONE;
    }
    // Bytes beyond the response would be read as the next answer: such a connection goes.
    if (keep && (r->rcount > 0 || r->dataLength > 0)) keep = false;
    if (!keep && c->sock != ZRSOCKET_INVALID) {
        zrlog__print(kTag, ZRLOG_VERBOSE3, "DISCONNECTING %p in state %d\n", (void*)c, r->state);
        ZRHTTPConnection__close(c);
    }
    if (zrlog__wanted(20)) {
        zrlog__print(kTag, ZRLOG_VERBOSE5, "[%s] REQ DESTROY STATS (%p):\n", c->hostText, (void*)r);
        zrlog__print(kTag, ZRLOG_VERBOSE5, "[%s]    ctimeout:    %d\n", c->hostText, c->ctimeout);
        zrlog__print(kTag, ZRLOG_VERBOSE5, "[%s]    rtimeout:    %d\n", c->hostText, c->rtimeout);
        zrlog__print(kTag, ZRLOG_VERBOSE5, "[%s]    wtimeout:    %d\n", c->hostText, c->wtimeout);
        zrlog__print(kTag, ZRLOG_VERBOSE5, "[%s]    nrecvpoll:   %d\n", c->hostText, c->nrecvpoll);
        zrlog__print(kTag, ZRLOG_VERBOSE5, "[%s]    nsendpoll:   %d\n", c->hostText, c->nsendpoll);
        zrlog__print(kTag, ZRLOG_VERBOSE5, "[%s]    nwritevpoll: %d\n", c->hostText,
                     c->nwritevpoll);
        zrlog__print(kTag, ZRLOG_VERBOSE5, "[%s] FREEING REQUEST (%p)\n", c->hostText, (void*)r);
    }
    // Reset so that the next request on this connection logs its own poll counts.
    c->nrecvpoll = c->nsendpoll = c->nwritevpoll = 0;
    // Code that still holds a reference, such as dispatch after a callback, learns from INVALID
    // that the request was destroyed.
    r->state = ZRHTTP_STATE_INVALID;
    ZRHTTPRequest__dnref(r);
    return 0;
}

// ---- Asynchronous mode -------------------------------------------------------------------------

int ZRHTTPConnection__newRequestAsync(ZRHTTPConnection_s* c, ZRHTTPRequest_s** out,
                                      zrhttp_event_cb callback, void* user, const char* method,
                                      const char* path, const char* protocol) {
    if (out) *out = nullptr;
    if (!c || !c->em || !callback) return ZR_EINVAL;
    if (c->nreq_inflight >= 32) {
        zrlog__print(kTag, ZRLOG_ERROR, "Too many in-flight requests!\n");
        return ZR_EBUSY;
    }
    int rc = ZRHTTPConnection__newRequest(c, out, method, path, protocol);
    if (rc < 0) return rc;
    (*out)->cb = callback;
    (*out)->user = user;
    ZRHTTPRequest__upref(*out);
    // The list holds the reference taken above, beside the caller's own. Its order is the order of
    // creation and decides which request gets the next response, so requests must also be sent in
    // that order.
    c->req_inflight[c->nreq_inflight++] = *out;
    return 0;
}

namespace {

// Asked after callbacks, which may have closed or destroyed the connection; the caller needs a
// reference to be able to look.
bool connectionGone(ZRHTTPConnection_s* c) {
    return c->evt_state == ZRHTTP_ASYNC_EVENT_CONNECTION_DESTROYED || c->sock == ZRSOCKET_INVALID;
}

// Hands the readable data of one socket firing to the requests in flight, oldest first, so
// that pipelined responses already received are all handled in this firing.
void dispatch(ZRHTTPConnection_s* c) {
    for (;;) {
        if (c->nreq_inflight == 0) {
            zrlog__print(kTag, ZRLOG_WARNING,
                         "[%s] DATAIN while no inflight requests -- Either server hangup or "
                         "protocol error -- closing socket\n",
                         c->hostText);
            closeWith(c, ZRHTTP_ASYNC_EVENT_CONNECTION_LOST);
            return;
        }
        ZRHTTPRequest_s* r = c->req_inflight[0];
        // Keeps r readable through callbacks that destroy it; each way out of the loop body gives
        // this reference back.
        ZRHTTPRequest__upref(r);
        zrlog__print(kTag, ZRLOG_VERBOSE5, "[%s][%p] Event in state %d\n", c->hostText, (void*)r,
                     r->state);
        if (r->state == ZRHTTP_STATE_HEADER || r->state == ZRHTTP_STATE_REQUEST_BODY ||
            r->state == ZRHTTP_STATE_ERROR) {
            // An answer before the request was complete, or after it failed, cannot be
            // matched to its request any more.
            closeWith(c, ZRHTTP_ASYNC_EVENT_CONNECTION_LOST);
            ZRHTTPRequest__dnref(r);
            return;
        }
        if (r->state == ZRHTTP_STATE_RESPONSE_HEADER) {
            zrlog__print(kTag, ZRLOG_VERBOSE5, "DATAIN part of response header...\n");
            int status = readOneHead(r, "responseHeaderData");
            if (wouldBlock(status)) {
                ZRHTTPRequest__dnref(r);
                return;
            }
            if (status < 0) {
                if (status == ZR_EOF)
                    zrlog__print(kTag, ZRLOG_WARNING,
                                 "[%s] EOF hit while parsing response header\n", c->hostText);
                closeWith(c, ZRHTTP_ASYNC_EVENT_CONNECTION_LOST);
                ZRHTTPRequest__dnref(r);
                return;
            }
            if (status < 200) {
                // The interim head is used up. The loop starts over with the same request and
                // looks at the bytes behind it.
                ZRHTTPRequest__dnref(r);
                continue;
            }
            zrlog__print(kTag, ZRLOG_VERBOSE5,
                         "[%s] END OF RESPONSE HEADER (%d bytes pending @ %p)\n", c->hostText,
                         int(r->rcount), (void*)(r->rbuf + r->rstart));
            reqEvent(r, ZRHTTP_ASYNC_EVENT_RESPONSE_AVAILABLE);
            if (connectionGone(c) || r->state == ZRHTTP_STATE_INVALID) {
                ZRHTTPRequest__dnref(r);
                return;
            }
        }
        while (r->state == ZRHTTP_STATE_RESPONSE_BODY) {
            zrlog__print(kTag, ZRLOG_VERBOSE5, "DATAIN part of response body...\n");
            // RESP-READ asks the callback to read, and comparing the buffered bytes before and
            // after shows whether it took some. From 500 down to 200 the event is raised again; at
            // 500 both times the loop ends, as it would otherwise spin without progress.
            size_t before = r->rcount + r->dataLength;
            reqEvent(r, ZRHTTP_ASYNC_EVENT_RESPONSE_READ);
            if (connectionGone(c) || r->state == ZRHTTP_STATE_INVALID || c->onthr) {
                ZRHTTPRequest__dnref(r);
                return;
            }
            size_t after = r->rcount + r->dataLength;
            // Without buffered bytes left (or without progress) the next bytes come with the
            // next firing.
            if (r->state == ZRHTTP_STATE_RESPONSE_BODY && (after == 0 || after == before)) {
                ZRHTTPRequest__dnref(r);
                return;
            }
        }
        // The callback's reading ended in a failure, so where the next response begins is unknown
        // and the connection cannot go on.
        if (r->state != ZRHTTP_STATE_DONE) {
            closeWith(c, ZRHTTP_ASYNC_EVENT_CONNECTION_LOST);
            ZRHTTPRequest__dnref(r);
            return;
        }
        // Done: the request leaves the list; bytes beyond its response belong to the next.
        memmove(&c->req_inflight[0], &c->req_inflight[1],
                sizeof(c->req_inflight[0]) * size_t(c->nreq_inflight - 1));
        --c->nreq_inflight;
        // Pipelined bytes move on before RESP-DONE, because the callback is to destroy r, and
        // ZRHTTPRequest__destroy closes the connection if r still holds unread bytes. The next
        // request has received nothing yet, so its buffer can be filled from the start.
        if (c->nreq_inflight > 0 && r->rcount > 0) {
            ZRHTTPRequest_s* next = c->req_inflight[0];
            zrlog__print(kTag, ZRLOG_VERBOSE5,
                         "DATAIN moving %d pending bytes to next request...\n", int(r->rcount));
            memcpy(next->rbuf, r->rbuf + r->rstart, r->rcount);
            next->rstart = 0;
            next->rcount = r->rcount;
            r->rcount = 0;
        }
        ZRHTTPRequest__dnref(r);  // the list's reference
        reqEvent(r, ZRHTTP_ASYNC_EVENT_RESPONSE_DONE);
        // The callback is expected to destroy the request, which sets INVALID. The local reference
        // keeps r readable for this check although the list's is gone.
        if (r->state != ZRHTTP_STATE_INVALID)
            zrlog__print(kTag, ZRLOG_ERROR, "[%s] RESP-DONE callback left its request alive\n",
                         c->hostText);
        ZRHTTPRequest__dnref(r);
        if (connectionGone(c) || c->nreq_inflight == 0) return;
        zrlog__print(kTag, ZRLOG_VERBOSE5, "DATAIN hit DONE state -- RECURSE...\n");
    }
}

// What the pool thread needs for one handler run. It owns a reference on the connection and one on
// the request, which go back together with the job's memory.
struct HandlerJob {
    ZRHTTPConnection_s* connection;
    ZRHTTPRequest_s* request;
    zrhttp_resp_handler_t handler;
};

// Runs on the event thread after the handler returned and takes the socket back: time-outs return
// to 0 and the socket is watched again before the owner hears RESP-HANDLER-DONE. onthr has to be
// cleared first, as reqEvent drops events while it is set. If the connection was destroyed
// meanwhile, the socket stays unwatched and just the references are returned.
int handlerDone(zrevent_s* event, int, uint32_t, int, void*) {
    auto* c = static_cast<ZRHTTPConnection_s*>(event->data);
    zrem__removeEvent(event, 0);
    if (c->resphdlrdone_evt) zrevent__dnref(c->resphdlrdone_evt);
    c->resphdlrdone_evt = nullptr;
    ZRHTTPRequest_s* r = c->evt_rhreq;
    c->evt_rhreq = nullptr;
    c->onthr = 0;
    c->rtimeout = c->wtimeout = 0;
    if (c->sock != ZRSOCKET_INVALID && c->evt_state != ZRHTTP_ASYNC_EVENT_CONNECTION_DESTROYED)
        watchSocket(c, "HTTP-DONE-", ZREVENT_READ);
    if (r) {
        if (c->evt_state != ZRHTTP_ASYNC_EVENT_CONNECTION_DESTROYED)
            reqEvent(r, ZRHTTP_ASYNC_EVENT_RESPONSE_HANDLER_DONE);
        ZRHTTPRequest__dnref(r);
    }
    ZRHTTPConnection__dnref(c);  // the timer's reference
    return 0;
}

int runHandler(void* arg) {
    auto* job = static_cast<HandlerJob*>(arg);
    ZRHTTPConnection_s* c = job->connection;
    // Reads and writes may wait here, up to the time-outs set by schedRespHandler. The handler
    // gets the request's user pointer, not the request.
    job->handler(job->request->user);
    if (c->evt_state != ZRHTTP_ASYNC_EVENT_CONNECTION_DESTROYED) {
        // Control goes back to the event thread through a timer of interval 0.
        ZRHTTPConnection__upref(c);
        if (zrem__newEvent(c->em, &c->resphdlrdone_evt, "HTTP-RESPHANDLERDONE", ZREVENT_TYPE_TIMER,
                           ZREVENT_TIME, 0, ZRSOCKET_INVALID, handlerDone, c) < 0)
            ZRHTTPConnection__dnref(c);
    }
    ZRHTTPRequest__dnref(job->request);
    ZRHTTPConnection__dnref(c);
    delete job;
    return 0;
}

void handlerNeverCleaned(void* arg) {
    // The pool runs every queued item; a clean-up instead means the pool dropped our work.
    zrlog__print(kTag, ZRLOG_ERROR, "response handler work item dropped unrun\n");
    auto* job = static_cast<HandlerJob*>(arg);
    ZRHTTPRequest__dnref(job->request);
    ZRHTTPConnection__dnref(job->connection);
    delete job;
}

// The socket is connected (or a provider's handshake goes on): under a provider the handshake
// advances one step per socket event in the direction it asks for; CON-COMPLETE follows only
// once it succeeded, a failure (an unverified peer among them) is CON-FAIL.
void connectStep(ZRHTTPConnection_s* c) {
    if (!c->handshaking) {
        // Write readiness can also mean that the connect failed, so its outcome is asked for here
        // without waiting.
        if (zrsocket_connectWait(c->sock, 0) < 0) {
            closeWith(c, ZRHTTP_ASYNC_EVENT_CONNECTION_FAIL);
            return;
        }
        c->handshaking = c->low ? 1 : 0;
    }
    if (c->handshaking) {
        int rc = c->low->handshake(c->low);
        // 1 asks for readable data and 2 for room to write; watching just that direction keeps the
        // event from firing when the handshake could not advance.
        if (rc == 1 || rc == 2) {
            zrem__updateEvent(c->evt, rc == 1 ? ZREVENT_READ : ZREVENT_WRITE, -1);
            return;
        }
        c->handshaking = 0;
        if (rc < 0) {
            zrlog__print(kTag, ZRLOG_WARNING, "[%s] TLS handshake failed: %d\n", c->hostText, rc);
            closeWith(c, ZRHTTP_ASYNC_EVENT_CONNECTION_FAIL);
            return;
        }
    }
    // Write interest ends here, since a connected socket with an empty send buffer would report
    // room to write again and again; flushOut turns it back on when bytes are left over.
    zrem__updateEvent(c->evt, ZREVENT_READ, -1);
    // This has to come before the flush, since canFlush tests for the state it sets. The callback
    // may close the connection, hence the second look before writing.
    conEvent(c, ZRHTTP_ASYNC_EVENT_CONNECTION_COMPLETE);
    // Requests made while connecting go out now.
    if (!connectionGone(c) && canFlush(c) && c->outLength > 0 && flushOut(c) < 0)
        closeWith(c, ZRHTTP_ASYNC_EVENT_CONNECTION_LOST);
}

// Readable data on a connected socket. A provider may hold decrypted bytes the socket will not
// signal again; they are handed on in this firing. Handshake traffic after the handshake (such
// as session tickets) is no data and no reason to drop an idle connection.
void readable(ZRHTTPConnection_s* c) {
    if (c->low && c->nreq_inflight == 0 && c->low->pending(c->low) == 0) return;
    dispatch(c);
    for (int last = 0; c->low;) {
        if (connectionGone(c) || c->onthr || c->nreq_inflight == 0 ||
            c->evt_state != ZRHTTP_ASYNC_EVENT_CONNECTION_COMPLETE)
            return;
        // If the provider held 500 bytes and now holds 200, dispatch runs again; the same number
        // twice in a row ends the loop.
        int held = c->low->pending(c->low);
        // Nothing held, or a handler that took nothing last time: the next firing goes on.
        if (held == 0 || held == last) return;
        last = held;
        dispatch(c);
    }
}

}  // namespace

// Routes a socket event by the connection's state. While connecting, write readiness, or read
// readiness during a handshake, advances connectStep; once connected, write readiness flushes kept
// bytes and readable data goes to the requests. An error flag is looked at first in both states,
// because no further transfer can succeed after it.
int ZRHTTPConnection__event(zrevent_s* event, int kind, uint32_t flags, int, void*) {
    auto* c = static_cast<ZRHTTPConnection_s*>(event->data);
    if (kind != ZREVENT_TYPE_SOCKET) {
        zrlog__print(kTag, ZRLOG_ERROR, "Non socket event: %d!\n", kind);
        return 0;
    }
    // An event for a socket that was since unwatched or replaced no longer matches c->evt and must
    // not act on the new socket.
    if (!c || event != c->evt) {
        zrlog__print(kTag, ZRLOG_WARNING, "Mismatched socket on event!\n");
        return 0;
    }
    zrlog__print(kTag, ZRLOG_VERBOSE5, "[%s] Event %d 0x%x on http socket %lld\n", c->hostText,
                 kind, flags, (long long)zrsocket_getHandle(c->sock));
    // Callbacks below may drop the owner's and the event's references; this one keeps c valid to
    // the end of the function.
    ZRHTTPConnection__upref(c);
    if (c->evt_state == ZRHTTP_ASYNC_EVENT_CONNECTION_START) {
        if (flags & ZREVENT_ERR) {
            zrlog__print(kTag, ZRLOG_VERBOSE, "[%s] Error Occurred -- closing socket\n",
                         c->hostText);
            closeWith(c, ZRHTTP_ASYNC_EVENT_ERROR);
        } else if (flags & (ZREVENT_HUP | ZREVENT_RDHUP)) {
            if (flags & ZREVENT_RDHUP)
                zrlog__print(kTag, ZRLOG_VERBOSE, "[%s] Read Hangup Occurred -- closing socket\n",
                             c->hostText);
            else
                zrlog__print(kTag, ZRLOG_VERBOSE, "[%s] Hangup Occurred -- closing socket\n",
                             c->hostText);
            closeWith(c, ZRHTTP_ASYNC_EVENT_CONNECTION_FAIL);
        } else if ((flags & ZREVENT_WRITE) || (c->handshaking && (flags & ZREVENT_READ))) {
            connectStep(c);
        } else {
            zrlog__print(kTag, ZRLOG_ERROR, "Event in unexpected event flags: 0x%x!\n", flags);
        }
    } else if (c->evt_state == ZRHTTP_ASYNC_EVENT_CONNECTION_COMPLETE) {
        // The write branch of this chain is taken just when the flush fails. After a successful
        // flush the tests go on, so data that arrived in the same event is still read.
        if (flags & ZREVENT_ERR) {
            zrlog__print(kTag, ZRLOG_VERBOSE, "[%s] Error Occurred -- closing socket\n",
                         c->hostText);
            closeWith(c, ZRHTTP_ASYNC_EVENT_ERROR);
        } else if ((flags & ZREVENT_WRITE) && c->outLength > 0 && flushOut(c) < 0) {
            closeWith(c, ZRHTTP_ASYNC_EVENT_CONNECTION_LOST);
        } else if (flags & ZREVENT_READ) {
            // Data that came with a hang-up is read first: the end shows as end of stream.
            readable(c);
        } else if (flags & (ZREVENT_HUP | ZREVENT_RDHUP)) {
            if (flags & ZREVENT_RDHUP)
                zrlog__print(kTag, ZRLOG_VERBOSE, "[%s] Read Hangup Occurred -- closing socket\n",
                             c->hostText);
            else
                zrlog__print(kTag, ZRLOG_VERBOSE, "[%s] Hangup Occurred -- closing socket\n",
                             c->hostText);
            closeWith(c, ZRHTTP_ASYNC_EVENT_CONNECTION_LOST);
        }
    } else {
        zrlog__print(kTag, ZRLOG_WARNING, "Event in unexpected state: %d!\n", c->evt_state);
    }
    ZRHTTPConnection__dnref(c);
    return 0;
}

// Lends the connection to a pool thread so that a handler can read the body with waiting calls. It
// belongs on the event thread while a response body is pending, for example in the RESP-AVAIL
// callback; a response without a body is already DONE and is refused.
int ZRHTTPRequest__schedRespHandler(ZRHTTPRequest_s* r, zrtp_s* pool,
                                    zrhttp_resp_handler_t handler) {
    if (!r || !pool || !handler) return ZR_EINVAL;
    ZRHTTPConnection_s* c = r->connection;
    if (!c->em || c->evt_state != ZRHTTP_ASYNC_EVENT_CONNECTION_COMPLETE ||
        r->state != ZRHTTP_STATE_RESPONSE_BODY || c->onthr)
        return ZR_EBADSTATE;
    auto* job = new (std::nothrow) HandlerJob{c, r, handler};
    if (!job) return ZR_ENOMEM;
    // The handler's thread gets the socket to itself, with blocking calls bounded by 30 s.
    unwatchSocket(c, 0);
    c->rtimeout = c->wtimeout = 30000;
    // From here on callbacks are held back, and sendAll writes directly instead of queueing.
    c->onthr = 1;
    // This reference belongs to evt_rhreq and is passed on to handlerDone; the two taken below
    // belong to the job and are dropped by whatever ends it.
    ZRHTTPRequest__upref(r);
    c->evt_rhreq = r;
    r->evt_resphdlr = handler;
    ZRHTTPRequest__upref(r);
    ZRHTTPConnection__upref(c);
    int rc = zrtp__doworkEx(pool, runHandler, handlerNeverCleaned, job);
    if (rc < 0) {
        zrlog__print(kTag, ZRLOG_WARNING,
                     "[%s] Failed to queue threadq work item for request: %d.\n", c->hostText, rc);
        // The job was not queued, so its two references go back along with the one in evt_rhreq.
        // Then onthr and the time-outs return to their event-driven values before the socket is
        // watched again.
        ZRHTTPRequest__dnref(r);
        ZRHTTPConnection__dnref(c);
        delete job;
        c->evt_rhreq = nullptr;
        ZRHTTPRequest__dnref(r);
        c->onthr = 0;
        c->rtimeout = c->wtimeout = 0;
        watchSocket(c, "HTTP-", ZREVENT_READ);
        return rc;
    }
    return 0;
}
