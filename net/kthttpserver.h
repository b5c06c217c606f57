// kthttpserver: the embedded HTTP/1.1 server: a protocol of the TCP server that parses requests,
//   dispatches them to the handler of the first matching path prefix, and gives handlers the
//   request and response streams (chunked both ways, cookies, socket lending).
// Threads: registration may come from any thread. A connection is served by one thread at a
//   time (a pool thread of the TCP server, the TLS layer, or the taker of a released exchange);
//   handlers run without the server lock and must be safe for concurrent connections.
// Ownership: KTHTTPServer__new gives the creator one reference. The server keeps one reference
//   per handler; a client keeps the server, its stream and (for TCP) the TCP server; request and
//   response keep their client. Handlers receive borrowed client/request/response pointers valid
//   for the call; the getters marked "new reference" hand out references the caller drops.
// Errors: handler results: 0 done, -17 refused (403), -25 the handler answered itself, other
//   negatives 500 while nothing was sent. -6 headers already sent, -7 writing past the length,
//   -8 bad framing or a released socket, -11 a read or write time-out, -16 unsupported.
// Why the exchange is a pair of streams: handlers, the RPC server and file servers speak HTTP
//   only through them, so framing, keep-alive and the access line live in one place.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/kthttpifc.h"
#include "core/ktobj.h"
#include "core/ktstream.h"
#include "net/kttcpserver.h"
#include "runtime/zrsocket.h"

class IKTHTTPServer : public IKTTCPServerClientFactory {
  public:
    virtual int setDefaultHandler(IKTHTTPServerHandler* handler) = 0;
    // -9 when all 64 entries are used.
    virtual int registerHandler(const char* prefix, IKTHTTPServerHandler* handler) = 0;
    // -3 when not registered.
    virtual int unregisterHandler(const char* prefix, IKTHTTPServerHandler* handler) = 0;
    virtual int setAccessLogLevel(int level) = 0;
};

class IKTHTTPServerExt : public IKTHTTPServer {
  public:
    // A client on `socket` for an answer that has no request ("GET / HTTP/1.1" is assumed);
    // client and response come with new references. The caller writes through the response.
    virtual int newSyntheticClient(zrsocket_t socket, IKTHTTPServerClientExt** client,
                                   IKTHTTPServerResponseExt** response) = 0;
};

// Always 0; the first call also creates the thread key of the current exchange.
int KTHTTPServer__new(IKTHTTPServerExt** out);
// The read and write time-outs new clients start with (default 60000 ms each; negative: none).
// The read time-out also bounds how long one request's header may take to arrive: a header
// still incomplete after it is answered 408 and the connection closed. -6 for another class.
int KTHTTPServer__setDefaultTimeouts(IKTHTTPServer* server, int readMs, int writeMs);

// The calling thread's current exchange. Set with all three null clears it. 0.
int KTHTTPServer__setCurrentRequest(IKTHTTPServerClient* client, IKTHTTPServerRequest* request,
                                    IKTHTTPServerResponse* response);
// -3 when the thread has none; else each asked-for object with a new reference.
int KTHTTPServer__getCurrentRequest(IKTHTTPServerClient** client, IKTHTTPServerRequest** request,
                                    IKTHTTPServerResponse** response);
// The address a request is accounted to: the real peer, except that "X-XJFORWARDED-FOR" is
// used for requests that arrived through the relay or the tunnel (stream clients, or a local
// address on the tunnel interface). Never use it for access decisions. -3 without client.
int KTHTTPServer__getClientAddress(IKTHTTPServerClient* client, IKTHTTPServerRequest* request,
                                   zrsockaddr_s* address, int* length);
// 1 when the peer lies in the subnet of a local interface (see the .cpp), else 0.
int KTHTTPServer__isLANClient(IKTHTTPServerClient* client, int anyInterface, int excludedFlags);
// "<scheme>://<Host or local address>/"; answers the length, -12 when it does not fit.
int KTHTTPServer__getBaseURL(IKTHTTPServerClient* client, IKTHTTPServerRequest* request,
                             char* buffer, size_t size);
// Copies `length` bytes of the open file `fd` from `offset` to the response body: through the
// lent socket with sendfile when the response lends it (a sized, non-HEAD response on a plain
// socket), else by reading and writing. Answers the bytes sent (short when the peer stops) or an
// error when nothing was sent. Blocks up to the client's write time-out per step.
int64_t KTHTTPServer__sendFile(IKTHTTPServerResponseExt* response, int fd, int64_t offset,
                               int64_t length);
// The reason text of a status code ("Length Requrired" for 411 is kept as peers expect it).
const char* KTHTTPServer__statusText(int code);
