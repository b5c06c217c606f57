// kthttpifc: the faces of one HTTP exchange (handler, request, response, connection) that
//   components above the object model implement or consume; the server that produces them is
//   net/kthttpserver.
// Threads: an exchange is served on one pool thread at a time; see each method.
// Ownership: faces passed to a handler are borrowed for the call; methods that hand out an
//   object say so (new reference).
// Errors: 0 or a negative runtime code, as each method says.
// Why here: the RPC server (core) answers exchanges without linking the network server.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/ktobj.h"
#include "core/ktstream.h"
#include "runtime/zrsocket.h"

class IKTTCPServerExt;

// Method bit values.
enum {
    KTHTTP_GET = 1,
    KTHTTP_HEAD = 2,
    KTHTTP_POST = 4,
    KTHTTP_PUT = 8,
    KTHTTP_DELETE = 16,
    KTHTTP_OPTIONS = 32,
    KTHTTP_PROPFIND = 64,
    KTHTTP_PROPPATCH = 128,
    KTHTTP_COPY = 256,
    KTHTTP_MOVE = 512,
    KTHTTP_MKCOL = 1024,
    KTHTTP_LOCK = 2048,
    KTHTTP_UNLOCK = 4096,
    KTHTTP_SUBSCRIBE = 8192,
    KTHTTP_UNSUBSCRIBE = 16384,
};

enum { KTHTTP_FLAG_NO_ACCESS_LINE = 1 };

// Places where a handler keeps a value with its exchange (IKTHTTPServerRequestExt::keep): one
// for the handler that routes a request on, one for the handler that serves it.
enum {
    KTHTTP_KEPT_ROUTE = 0,
    KTHTTP_KEPT_FOUND = 1,
    KTHTTP_KEPT_PLACES = 2,
};

class IKTHTTPServerClient;
class IKTHTTPServerRequest;
class IKTHTTPServerResponse;
class IKTHTTPServer;

class IKTHTTPServerClientExt;
class IKTHTTPServerRequestExt;
class IKTHTTPServerResponseExt;

// What a component implements to serve HTTP (interface id KTTYPE_IID_IKTHTTPSERVERHANDLER).
// The exchange comes as its full faces, so that a handler can finish, release or take it.
class IKTHTTPServerHandler : public IKTObj {
  public:
    // 0 lets the request through; -17 (ZR_EACCES) answers 403; -25 (ZR_EHANDLED) the handler
    // answered; else 500.
    virtual int check(IKTHTTPServerClientExt* client, IKTHTTPServerRequestExt* request) = 0;
    // 0 success; -25 (ZR_EHANDLED) the handler dealt with the response; else an unsent response
    // becomes 500.
    virtual int handle(IKTHTTPServerClientExt* client, IKTHTTPServerRequestExt* request,
                       IKTHTTPServerResponseExt* response) = 0;
};

// The socket face of request and response (KTTYPE_IID_IKTSOCKETSTREAM): lends the raw socket
// to a copy that moves bytes faster than read/write (sendfile), then takes it back.
class IKTSocketStream : public IKTObj {
  public:
    // The socket, or ZRSOCKET_INVALID when lending is refused (stream connections, chunked
    // bodies, HEAD, nothing left). *limit (0: no limit asked) is lowered to what is left.
    virtual zrsocket_t lendSocket(int64_t* limit) = 0;
    // Bytes moved (negative: unknown) advance the body position or the bytes written.
    virtual int socketReturned(zrsocket_t socket, int64_t bytes) = 0;
};

// The request body stream plus the request line and headers. read answers body bytes (chunked
// bodies decoded), 0 at the body's end, -24 (ZR_EOF) when the peer ended the connection before the
// announced length, -8 (ZR_EIO) for bad chunk framing (extensions included), -11 (ZR_ETIMEDOUT)
// after the read time-out.
class IKTHTTPServerRequest : public IKTStream {
  public:
    virtual int getMethod() = 0;
    virtual const char* getMethodName() = 0;
    // The target as sent (path and query, not decoded); borrowed for the exchange.
    virtual const char* getPath() = 0;
    // Case-insensitive; null when absent or not stored (the 4096-byte arena was full).
    virtual const char* getHeader(const char* name) = 0;
    typedef int (*HeaderFn)(const char* name, const char* value, void* context);
    // In table order; a header for which the callback answers non-zero is removed. 0.
    virtual int forEachHeader(HeaderFn fn, void* context) = 0;
    virtual int hasBody() = 0;
    // The percent-decoded value of the cookie `name` (matched at a cookie-pair boundary only).
    // The decoder's length, 0 when there is no such cookie, negative for a malformed escape.
    virtual int getCookie(const char* name, char* buffer, size_t size) = 0;
    virtual const char* getScheme() = 0;
};

class IKTHTTPServerRequestExt : public IKTHTTPServerRequest {
  public:
    // Reads and discards the unread body (at most 32768 bytes, or five 4096-byte reads of a chunked
    // body); doNotRead: only report. 0 when the body is fully consumed, else -8 (ZR_EIO) (the
    // connection must then close) or the read error.
    virtual int consumeRemaining(int doNotRead) = 0;
    // Keeps `value` (referenced; null empties the place) in place KTHTTP_KEPT_* of this exchange
    // until the exchange ends, and across the one end that is no end: a loop handler declining
    // the exchange to a pool thread (-2 (ZR_EAGAIN)). There the pool's pass of the same request
    // finds what the loop's pass found and does not look it up again. 0; -6 (ZR_EINVAL) for
    // another place; -16 (ZR_EUNSUPP) for a request that keeps nothing.
    virtual int keep(unsigned place, IKTObj* value) {
        (void)place, (void)value;
        return ZR_EUNSUPP;
    }
    // What the place holds, borrowed while the exchange lasts; null when it holds nothing.
    virtual IKTObj* kept(unsigned place) {
        (void)place;
        return nullptr;
    }
};

// The response body stream plus status and headers (KTTYPE_IID_IKTHTTPSERVERRESPONSE). write sends
// the headers first; it may take fewer bytes than asked (write the rest again) and answers -7
// (ZR_ERANGE) past a given Content-Length. Without a length or chunking the connection closes after
// the body; a sized body left short also closes it.
class IKTHTTPServerResponse : public IKTStream {
  public:
    // -6 (ZR_EINVAL) once the headers are sent; below 200 becomes 500. Null text: the table's text.
    virtual int setStatus(int code, const char* text) = 0;
    // -6 (ZR_EINVAL) once sent; -12 (ZR_ENOSPC) when the header block is full and the header would
    // frame the body ("Content-Length", "Transfer-Encoding"); other headers that do not fit are
    // dropped.
    virtual int setHeader(const char* name, const char* value) = 0;
    virtual int64_t getStartTime() = 0;
};

class IKTHTTPServerResponseExt : public IKTHTTPServerResponse {
  public:
    virtual int sendHeaders() = 0;
    virtual int sendContinue() = 0;
    // Sends the headers if not yet sent and ends a chunked body. -5 (ZR_EBADSTATE) with a chunk
    // unfinished.
    virtual int finish() = 0;
};

// One connection (KTTYPE_IID_IKTHTTPSERVERCLIENT).
class IKTHTTPServerClient : public IKTObj {
  public:
    // -10 (ZR_ENOCONN) without a socket.
    virtual int getPeerAddress(zrsockaddr_s* address, int* length) = 0;
    virtual int getLocalAddress(zrsockaddr_s* address, int* length) = 0;
    // The uid that owns the peer's end of a loopback TCP connection, with zrsocket_peerUid's
    // codes (-10 (ZR_ENOCONN) without both addresses). The owner cannot change while the
    // connection lasts, so a connection may remember it instead of asking the kernel each time.
    virtual int getPeerUid(unsigned* uid) {
        zrsockaddr_s peer{}, local{};
        int peerLength = ZRSOCKADDR_LEN, localLength = ZRSOCKADDR_LEN;
        if (getPeerAddress(&peer, &peerLength) != 0 || getLocalAddress(&local, &localLength) != 0)
            return ZR_ENOCONN;
        return zrsocket_peerUid(&local, localLength, &peer, peerLength, uid);
    }
    // Answers the new flags (bit 0: no access line for this exchange).
    virtual int setFlags(int value, int mask) = 0;
    virtual int getTimeouts(int* readMs, int* writeMs) = 0;
    // Negative: no time-out.
    virtual int setTimeouts(int readMs, int writeMs) = 0;
    virtual int getAccessLogLevel() = 0;
};

// The hand-off face of a connection; the same object answers both ids.
class IKTHTTPServerClientExt : public IKTHTTPServerClient {
  public:
    // Hands the raw socket to the caller (TCP connections only, else -16 (ZR_EUNSUPP)); *server
    // (may be null) gets the TCP server with a new reference.
    virtual int takeSocket(IKTTCPServerExt** server, zrsocket_t* socket) = 0;
    // Inside handle, on the serving thread: takes the exchange off that thread; request and
    // response are given with new references. -16 (ZR_EUNSUPP) for non-TCP clients, -3 (ZR_ENOENT)
    // off the thread.
    virtual int releaseHTTPThread(IKTHTTPServerRequestExt** request,
                                  IKTHTTPServerResponseExt** response) = 0;
    // Ends a released exchange and gives the connection back to the TCP server (or closes it:
    // the error, or -35 (ZR_ECONNRESET) without keep-alive). Any thread, once.
    virtual int returnHTTPThread() = 0;
    // 1 when the silent peer has closed or broken the connection, else 0.
    virtual int hasConnectionDied() = 0;
    // New reference.
    virtual int getServer(IKTHTTPServer** server) = 0;
};
