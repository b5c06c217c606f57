// zrhttp: the HTTP/1.1 client (log tag "ZRHTTP"): a connection (ZRHTTPConnection_s) to one
//   server named by scheme, host and port, carrying requests (ZRHTTPRequest_s) one after another
//   over a kept-alive socket; hosts "xxjl"+NAME reach the local pipe NAME; https goes through a
//   registered transport provider (runtime/zrhttp_ssl).
// Threads: a synchronous connection and its requests are used by one thread at a time (the one
//   that took it from the pool); every call blocks, bounded by the connection's time-outs. An
//   asynchronous connection lives on its event manager's owner thread, which runs all its
//   callbacks, except while a response handler runs on a pool thread; its TLS handshake and
//   its request bodies advance on its socket events, so no call on that thread waits for the
//   peer. Reference counts are atomic. Providers and the User-Agent suffix are set during start-up
//   and shut-down only.
// Ownership: ZRHTTPConnection__new hands out a connection with one reference, the creator's,
//   which ZRHTTPConnection__destroy drops; a request holds a reference on its connection and its
//   creator's reference is dropped by ZRHTTPRequest__destroy. Header values are borrowed until
//   the request is destroyed. An asynchronous connection's in-flight list and socket event hold
//   references too; destroying the connection lets the list's go (requests stay their owners').
// Errors: 0 or a byte count, else -2 (ZR_EAGAIN)/-11 (ZR_ETIMEDOUT) try again / timed out (state
//   unchanged, the call may be repeated), -5 (ZR_EBADSTATE) a call in the wrong state,
//   -6 (ZR_EINVAL) a malformed URL, status line or chunk framing, or a request line or header with
//   CR, LF, NUL or another control byte (refused before anything is sent), -10 (ZR_ENOCONN) no
//   socket or no TLS, -12 (ZR_ENOSPC) a head past 4096 bytes, -16 (ZR_EUNSUPP) a secure connection
//   that no provider takes (asynchronously: no provider with the asynchronous operations),
//   -19 (ZR_ENOMEM), -24 (ZR_EOF) the server ended the stream before the response was complete,
//   -35 (ZR_ECONNRESET)/-36 (ZR_ECONNABORTED) reset or aborted.
// Why response framing is read with runtime/zrhttpcodec: server, client and tunnels must agree
//   on where a message ends; one codec decides it for all of them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/zrhttpcodec.h"
#include "runtime/zrsocket.h"

struct ZRHTTPConnection_s;
struct ZRHTTPRequest_s;
struct zrem_s;
struct zrevent_s;
struct zrtp_s;

// Events of the asynchronous mode (texts from ZRHTTPConnection__eventName). 1 to 8 and -1 go to
// the connection's callback with a null request; 9 to 14 to the request's callback.
enum zrhttp_async_event_e {
    ZRHTTP_ASYNC_EVENT_ERROR = -1,                  // "ERROR": the socket reported an error
    ZRHTTP_ASYNC_EVENT_CONNECTION_START = 1,        // "CON-START"
    ZRHTTP_ASYNC_EVENT_CONNECTION_COMPLETE = 2,     // "CON-COMPLETE": requests may be sent
    ZRHTTP_ASYNC_EVENT_CONNECTION_FAIL = 3,         // "CON-FAIL"
    ZRHTTP_ASYNC_EVENT_CONNECTION_TIMEOUT = 4,      // "CON-TIMEOUT" (not raised)
    ZRHTTP_ASYNC_EVENT_CONNECTION_CLOSE = 5,        // "CON-CLOSE": this side closed
    ZRHTTP_ASYNC_EVENT_CONNECTION_LOST = 6,         // "CON-LOST": the server hung up
    ZRHTTP_ASYNC_EVENT_CONNECTION_CLOSERETRY = 7,   // "CON-CLOSERETRY"
    ZRHTTP_ASYNC_EVENT_CONNECTION_DESTROYED = 8,    // "CON-DESTROY"
    ZRHTTP_ASYNC_EVENT_REQUEST_HEADER = 9,          // "REQ-HEADER" (not raised)
    ZRHTTP_ASYNC_EVENT_REQUEST_READ = 10,           // "REQ-READ" (not raised)
    ZRHTTP_ASYNC_EVENT_RESPONSE_AVAILABLE = 11,     // "RESP-AVAIL": the head is complete
    ZRHTTP_ASYNC_EVENT_RESPONSE_READ = 12,          // "RESP-READ": body bytes can be read
    ZRHTTP_ASYNC_EVENT_RESPONSE_DONE = 13,          // "RESP-DONE": the callback destroys it
    ZRHTTP_ASYNC_EVENT_RESPONSE_HANDLER_DONE = 14,  // "RESP-HANDLER-DONE"
};
typedef int (*zrhttp_event_cb)(ZRHTTPConnection_s* connection, ZRHTTPRequest_s* request, int event,
                               void* user);
// Runs on a pool thread with the request's user word; may block on the request's calls.
typedef void (*zrhttp_resp_handler_t)(void* user);

enum {
    ZRHTTP_FLAG_SECURE = 0x100000,  // creation flag: TLS whatever the scheme
    ZRHTTP_BUFFER_SIZE = 4096,      // request head and response head limit
    ZRHTTP_MAX_PROVIDERS = 32,
};

// The per-connection object of a transport provider; every I/O of the connection goes through
// it. Operations answer as the connection's own calls do.
struct ZRHTTPLowConn_s {
    int (*destroy)(ZRHTTPLowConn_s* low);
    int (*connect)(ZRHTTPLowConn_s* low, const char* hostText);
    int (*close)(ZRHTTPLowConn_s* low);
    int (*read)(ZRHTTPLowConn_s* low, void* buffer, size_t length);
    int (*write)(ZRHTTPLowConn_s* low, const void* buffer, size_t length);
    int (*writev)(ZRHTTPLowConn_s* low, const zrsocket_iovec_s* vectors, int count);
    ZRHTTPConnection_s* connection;  // borrowed: the connection owns the low connection
    void* impl;                      // the provider's own per-connection record
    // Asynchronous connections (null: the provider serves blocking connections only). The
    // connection opens the non-blocking socket itself and, once it is connected, calls
    // handshake on each socket event until it answers 0 (done), 1 (wants readable) or 2 (wants
    // writable), or fails. Reads and writes then answer -11 (ZR_ETIMEDOUT) instead of waiting,
    // and close leaves the socket to the connection, which removes its event first.
    int (*handshake)(ZRHTTPLowConn_s* low);
    // Application bytes the provider has already taken off the socket (which will not signal
    // them again): > 0 some, 0 none, < 0 the stream ended or failed. May read the socket.
    int (*pending)(ZRHTTPLowConn_s* low);
};

// A transport provider: match answers non-zero for a connection it serves; attach answers 0 and
// a new low connection, or an error (the next provider is then tried).
struct ZRHTTPLowConnection_t {
    int (*match)(ZRHTTPLowConnection_t* provider, ZRHTTPConnection_s* connection);
    int (*attach)(ZRHTTPLowConnection_t* provider, ZRHTTPConnection_s* connection,
                  ZRHTTPLowConn_s** out);
};

struct ZRHTTPConnection_s {
    zrsocket_t sock;  // ZRSOCKET_INVALID while closed
    uint16_t port;
    zrsockaddr_s address;  // family 2 IPv4 or 1 pipe; family 0 until resolved
    char scheme[32];
    char host[256];
    char hostText[264];  // host, plus ":port" unless http on 80; the Host header value
    int secure;
    int readTimedOut;
    int ctimeout, rtimeout, wtimeout;  // milliseconds; -1 no limit
    ZRHTTPLowConn_s* low;
    // Asynchronous mode: owned by the event manager's thread, except while a response handler
    // runs (onthr), when the handler's thread has the socket to itself.
    zrem_s* em;      // asynchronous exactly when set
    zrevent_s* evt;  // the socket event
    zrhttp_event_cb evt_cb;
    void* evt_user;
    int evt_state;               // the last connection event raised
    ZRHTTPRequest_s* evt_rhreq;  // the request whose response handler runs (referenced)
    int onthr;
    zrevent_s* resphdlrdone_evt;
    int ineventcb;
    int nreq_inflight;
    ZRHTTPRequest_s* req_inflight[32];  // oldest first; each referenced
    int handshaking;  // a provider's handshake runs (evt_state stays CON-START meanwhile)
    // Request bytes not yet taken by the socket, written on write-readiness in request order:
    // out[outStart .. outStart + outLength).
    char* out;
    size_t outStart, outLength, outCapacity;
    int indestroy;
    int nrecvpoll, nsendpoll, nwritevpoll;
    int callerMemory;  // made by ZRHTTPConnection__init: the last reference does not free it
    volatile int32_t refs;
};

// Request states (values shared with callers that test them).
enum {
    ZRHTTP_STATE_INVALID = 0,
    ZRHTTP_STATE_HEADER = 2,
    ZRHTTP_STATE_REQUEST_BODY = 4,
    ZRHTTP_STATE_RESPONSE_HEADER = 5,
    ZRHTTP_STATE_RESPONSE_BODY = 7,
    ZRHTTP_STATE_RESPONSE_TRAILER = 8,
    ZRHTTP_STATE_DONE = 9,
    ZRHTTP_STATE_ERROR = -1,
};

// ---- Connections -------------------------------------------------------------------------------

// A connected synchronous connection in *out (null after a failure, which frees everything).
// Time-outs in milliseconds, -1 no limit. Errors: the resolver's (-1 (ZR_EUNSPEC) unknown host,
// -6 (ZR_EINVAL) malformed), -10 (ZR_ENOCONN) no socket, -16 (ZR_EUNSUPP) a secure connection no
// provider takes (never plain TCP), the connect's.
int ZRHTTPConnection__new(ZRHTTPConnection_s** out, const char* scheme, const char* host,
                          uint16_t port, int flags, int connectMs, int readMs, int writeMs);
// An asynchronous connection bound to `em` (whose owner thread runs every callback): it starts
// connecting at once (CON-START, then CON-COMPLETE or CON-FAIL/ERROR on that thread; a secure
// connection completes only after a verified TLS handshake); time-outs are 0, so calls never
// block: request heads and bodies the socket cannot take yet are kept and sent as it becomes
// writable. -6 (ZR_EINVAL) without a manager or callback, -16 (ZR_EUNSUPP) for a secure connection
// without an asynchronous provider, else as ZRHTTPConnection__new.
int ZRHTTPConnection__newAsync(ZRHTTPConnection_s** out, const char* scheme, const char* host,
                               uint16_t port, int flags, zrem_s* em, zrhttp_event_cb callback,
                               void* user);
// The same in caller memory (`connection` must outlive its last reference, which releases the
// socket and provider but frees nothing). A manager makes it asynchronous (callback required,
// time-outs 0) as ZRHTTPConnection__newAsync; without one it is synchronous. On a failure the
// record holds nothing to release. Errors as the constructors', -6 (ZR_EINVAL) for a null record.
int ZRHTTPConnection__init(ZRHTTPConnection_s* connection, const char* scheme, const char* host,
                           uint16_t port, int flags, int connectMs, int readMs, int writeMs,
                           zrem_s* em, zrhttp_event_cb callback, void* user);
int ZRHTTPConnection__isAsync(ZRHTTPConnection_s* connection);
// 1 once CON-DESTROY was raised.
int ZRHTTPConnection__isDestroyed(ZRHTTPConnection_s* connection);
const char* ZRHTTPConnection__eventName(int code);
// The socket event callback of asynchronous connections (registered by their connect).
int ZRHTTPConnection__event(zrevent_s* event, int kind, uint32_t flags, int unused, void* pointer);
// (Re)connects, closing an open socket first. 0 or an error.
int ZRHTTPConnection__connect(ZRHTTPConnection_s* connection);
// Closes the socket (a closed connection: no-op). 0.
int ZRHTTPConnection__close(ZRHTTPConnection_s* connection);
// Closes and drops the creator's reference. A null connection is a no-op. 0.
int ZRHTTPConnection__destroy(ZRHTTPConnection_s* connection);
int ZRHTTPConnection__upref(ZRHTTPConnection_s* connection);
int ZRHTTPConnection__dnref(ZRHTTPConnection_s* connection);
int ZRHTTPConnection__isConnected(ZRHTTPConnection_s* connection);
int ZRHTTPConnection__setTimeouts(ZRHTTPConnection_s* connection, int connectMs, int readMs,
                                  int writeMs);
int ZRHTTPConnection__getTimeouts(ZRHTTPConnection_s* connection, int* connectMs, int* readMs,
                                  int* writeMs);
// Bytes received (0: the server closed), -11 (ZR_ETIMEDOUT) after the read time-out (readTimedOut
// set).
int ZRHTTPConnection__recv(ZRHTTPConnection_s* connection, void* buffer, size_t length);
// Bytes sent (maybe fewer), -11 (ZR_ETIMEDOUT) after the write time-out.
int ZRHTTPConnection__send(ZRHTTPConnection_s* connection, const void* buffer, size_t length);
// Total bytes sent (maybe short), or the error when nothing went out.
int ZRHTTPConnection__writev(ZRHTTPConnection_s* connection, const zrsocket_iovec_s* vectors,
                             int count);

// ---- URLs, User-Agent, providers ----------------------------------------------------------------

// Splits scheme://[userinfo@]host[:port]path. Port 80, or 443 for "https:"; path "/" when empty.
// Texts are cut to their buffer size minus one; every out may be null. 0, or -6 (ZR_EINVAL) without
// "://" or with a port that is not a number of at most 5 digits.
int ZRHTTP__parseURL(const char* url, uint16_t* port, char* scheme, size_t schemeSize, char* host,
                     size_t hostSize, char* path, size_t pathSize, char* user, size_t userSize);
// Copies the suffix (null clears it). 0.
int ZRHTTP__setUserAgentSuffix(const char* suffix);
// Writes "RIDODE/4.5.5.26" + suffix (as much as fits, terminated when size > 0); answers its full
// length.
int ZRHTTP__getUserAgent(char* buffer, size_t size);
// 0, -12 (ZR_ENOSPC) when 32 providers are registered.
int ZRHTTP__registerLowConnection(ZRHTTPLowConnection_t* provider);
// 0, -3 (ZR_ENOENT) when not registered; later providers move up.
int ZRHTTP__unregisterLowConnection(ZRHTTPLowConnection_t* provider);

// ---- Requests ----------------------------------------------------------------------------------

// A request in *out, state ZRHTTP_STATE_HEADER. method null: "GET"; protocol null: "HTTP/1.1".
// -6 (ZR_EINVAL) when method or protocol is not a token or the path is empty or holds a blank or
// control byte (nothing is built); -19 (ZR_ENOMEM).
int ZRHTTPConnection__newRequest(ZRHTTPConnection_s* connection, ZRHTTPRequest_s** out,
                                 const char* method, const char* path, const char* protocol);
// The same on an asynchronous connection: the request joins the in-flight list (responses come
// in creation order) and its events go to `callback`. -9 (ZR_EBUSY) with 32 requests in flight;
// -6 (ZR_EINVAL) on a synchronous connection or without a callback.
int ZRHTTPConnection__newRequestAsync(ZRHTTPConnection_s* connection, ZRHTTPRequest_s** out,
                                      zrhttp_event_cb callback, void* user, const char* method,
                                      const char* path, const char* protocol);
// From a RESP-READ callback: moves the reading of the body to a thread of `pool` (the socket
// event is set aside, the time-outs become 30000 ms); RESP-HANDLER-DONE follows on the event
// thread. 0, -5 (ZR_EBADSTATE) in the wrong state, or the pool's error (everything undone).
int ZRHTTPRequest__schedRespHandler(ZRHTTPRequest_s* request, zrtp_s* pool,
                                    zrhttp_resp_handler_t handler);
// Appends "name: value" (value null: empty). A null or empty name finishes the request instead.
// -6 (ZR_EINVAL) for a name that is not a token, a value with CR, LF, NUL or another control byte,
// or a body framing the server could read otherwise (a Content-Length that is not decimal, a second
// Content-Length or Transfer-Encoding, or both), -12 (ZR_ENOSPC)
// when the head would pass 4096 bytes: both put the request into the error state, so that a
// request missing a header is never sent. -5 (ZR_EBADSTATE) once the head was sent.
int ZRHTTPRequest__addRequestHeader(ZRHTTPRequest_s* request, const char* name, const char* value);
// Sends the head first when needed; with chunked coding every call is one chunk. Answers the
// bytes taken (all of them unless the Content-Length cuts), or an error (-11 (ZR_ETIMEDOUT) with
// nothing sent leaves the state; a failure after part of the data went out sets the error state).
int ZRHTTPRequest__writeRequestBody(ZRHTTPRequest_s* request, const void* data, size_t length);
// The same for the body's last piece: a chunked body's last chunk goes in the same send (with the
// head, when it has not gone yet), so that a server that starts on a request as soon as its head
// has come never waits for the end of a body the caller has finished. The request is then sent.
int ZRHTTPRequest__writeLastRequestBody(ZRHTTPRequest_s* request, const void* data, size_t length);
// Finishes the request: sends the head, or the last chunk of a chunked body. 0 or an error.
int ZRHTTPRequest__sendRequest(ZRHTTPRequest_s* request);
// Finishes the request when needed and reads the response head; interim 1xx answers are
// skipped. The status, or -6 (ZR_EINVAL) bad head, -12 (ZR_ENOSPC) head past 4096 bytes,
// -24 (ZR_EOF) the stream ended first, -11 (ZR_ETIMEDOUT) time-out (may be repeated). protocol and
// reason (may be null) receive those texts.
int ZRHTTPRequest__receiveResponseHeader(ZRHTTPRequest_s* request, char* protocol,
                                         size_t protocolSize, char* reason, size_t reasonSize);
// For a request that announced "Expect: 100-continue": sends the head and reads one response
// head (interim or final); the state becomes ZRHTTP_STATE_REQUEST_BODY so the body may follow
// when the answer is 100. A final answer is kept and returned again by
// ZRHTTPRequest__receiveResponseHeader. The status or an error.
int ZRHTTPRequest__receive100ResponseHeader(ZRHTTPRequest_s* request);
// The status; -15 (ZR_EFAULT) in the error state; -5 (ZR_EBADSTATE) before the response head.
int ZRHTTPRequest__getResponseStatus(ZRHTTPRequest_s* request, char* protocol, size_t protocolSize,
                                     char* reason, size_t reasonSize);
// The first response header of that name (any case), borrowed until the request is destroyed;
// null when absent.
const char* ZRHTTPRequest__getResponseHeader(ZRHTTPRequest_s* request, const char* name);
// Body bytes (buffer null: read and drop), 0 at the end of the body, or an error: -24 (ZR_EOF) and
// the error state when the server closed before a Content-Length or chunked body was complete
// (never reported as complete), -6 (ZR_EINVAL) bad chunk framing, -11 (ZR_ETIMEDOUT) time-out.
int ZRHTTPRequest__receiveResponseBody(ZRHTTPRequest_s* request, void* buffer, size_t length);
// In the error state only (else -5 (ZR_EBADSTATE)): closes the connection and returns to the header
// state. 0.
int ZRHTTPRequest__closeForRetry(ZRHTTPRequest_s* request);
// Ends the request and decides the connection's fate: kept only after a complete response that
// allows keep-alive (a small unread rest is read off first), else closed. Null: no-op. 0.
int ZRHTTPRequest__destroy(ZRHTTPRequest_s* request);
int ZRHTTPRequest__getState(ZRHTTPRequest_s* request);
int ZRHTTPRequest__upref(ZRHTTPRequest_s* request);
int ZRHTTPRequest__dnref(ZRHTTPRequest_s* request);
