// kthttpserver: the embedded HTTP/1.1 server: a protocol of the TCP server that parses requests,
//   dispatches them to the handler of the first matching path prefix, and gives handlers the
//   request and response streams (chunked both ways, cookies, socket lending).
// Threads: registration may come from any thread. A connection is served by one thread at a
//   time (a pool thread of the TCP server, its event loop for a loop handler's request, the TLS
//   layer, or the taker of a released exchange);
//   handlers run without the server lock and must be safe for concurrent connections.
// Ownership: KTHTTPServer__new gives the creator one reference. The server keeps one reference
//   per handler; a client keeps the server, its stream and (for TCP) the TCP server; request and
//   response keep their client. Handlers receive borrowed client/request/response pointers valid
//   for the call; the getters marked "new reference" hand out references the caller drops.
// Errors: handler results: 0 done, -17 (ZR_EACCES) refused (403), -25 (ZR_EHANDLED) the handler
//   answered itself, -2 (on the event loop only) declined there, for a pool thread
//   (registerLoopHandler), other negatives 500 while nothing was sent (400 when the request body
//   was badly framed, 408 when the client was too slow). -6 (ZR_EINVAL) headers already sent,
//   -7 (ZR_ERANGE) writing past the length, -8 (ZR_EIO) bad framing or a released socket,
//   -36 (ZR_ECONNABORTED) a read or write that would have to wait on a client the exchange stopped
//   waiting for: its time-out ran out, it moved below the minimum data rate, or no waiter place was
//   free (final: every later read of the body answers it too, and no later read or write waits),
//   -16 (ZR_EUNSUPP) unsupported. Requests that do not parse are answered once, by the connection:
//   400 (bad framing), 408, 501 (an unknown transfer coding), 505.
// Why the exchange is a pair of streams: handlers, the RPC server and file servers speak HTTP
//   only through them, so framing, keep-alive and the access line live in one place. Heads and
//   small bodies are gathered by the TCP server's event loop (isReady), so a handler runs only
//   once its request is there.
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
    // -9 (ZR_EBUSY) when all 64 entries are used.
    virtual int registerHandler(const char* prefix, IKTHTTPServerHandler* handler) = 0;
    // -3 (ZR_ENOENT) when not registered.
    virtual int unregisterHandler(const char* prefix, IKTHTTPServerHandler* handler) = 0;
    virtual int setAccessLogLevel(int level) = 0;
};

class IKTHTTPServerExt : public IKTHTTPServer {
  public:
    // A client on `socket` for an answer that has no request ("GET / HTTP/1.1" is assumed);
    // client and response come with new references. The caller writes through the response.
    virtual int newSyntheticClient(zrsocket_t socket, IKTHTTPServerClientExt** client,
                                   IKTHTTPServerResponseExt** response) = 0;
    // As registerHandler, for a handler that serves cheap requests on the TCP server's event
    // loop: a request for it whose head and body are already gathered runs on the loop that
    // gathered it, without a hand-off to a pool thread. On the loop (KTHTTPServer__isOnLoop)
    // the handler may only do short work of its own (no reads past the gathered body, no
    // long-held locks, no remote peers, no lookups that may wait on a writer); its writes never
    // wait: what the socket cannot take at once (up to 256 KiB, else the write fails with
    // -11 (ZR_ETIMEDOUT)) is sent by the loop as the peer takes it. A request that needs more is
    // declined: check or handle answers -2 (ZR_EAGAIN) before anything was sent or read of it, and
    // the exchange is forgotten (what the handler set on the response included) and served again,
    // from the start, on a pool thread, where isOnLoop answers 0. Removed with unregisterHandler.
    // -9 (ZR_EBUSY) when all 64 entries are used.
    virtual int registerLoopHandler(const char* prefix, IKTHTTPServerHandler* handler) = 0;
};

// How the server treats clients; filled by the composition root.
struct KTHTTPServerSettings {
    // The read and write time-outs new clients start with (negative: none). The read time-out
    // also bounds how long one request's head (with a gathered body) may take to arrive: one
    // still incomplete after it is answered 408 and the connection closed.
    int readMs = 60000;
    int writeMs = 60000;
    // Request bodies up to this many bytes (and fitting the connection's 4096-byte buffer with
    // their head) are gathered by the event loop before the handler runs, so no thread waits
    // for them. One whose client waits for "100 Continue" is gathered after the handler's check
    // passed and "100 Continue" went out, and needs to fit the buffer alone; the handler then
    // runs once it is all there (within the read time-out, counted from the request's start).
    int bodyCap = 4096;
    // A thread that waits on a client (a streamed upload, a download the client does not read)
    // gives up when the client moved fewer than minDataRate bytes per second over
    // minRateWindowMs of waiting; a trickle cannot hold the thread however each byte is timed.
    int minDataRate = 1024;
    int minRateWindowMs = 10000;
    // At most this many threads wait on clients at once; a wait beyond it fails at once (the
    // request is answered 408 when nothing was sent), so that short requests always find a
    // thread. Keep it well below the pool's thread count.
    int maxWaitingThreads = 4;
};

// Always 0. Null settings: the defaults above.
int KTHTTPServer__new(IKTHTTPServerExt** out, const KTHTTPServerSettings* settings = nullptr);

// The calling thread's current exchange, kept with a reference on each object until it is
// replaced, cleared (all three null) or the thread ends. While the server runs a handler, the
// handler's exchange is current; the one current before comes back when the handler returns
// (one the handler set meanwhile is dropped). 0.
int KTHTTPServer__setCurrentRequest(IKTHTTPServerClient* client, IKTHTTPServerRequest* request,
                                    IKTHTTPServerResponse* response);
// -3 (ZR_ENOENT) when the thread has none; else each asked-for object with a new reference.
int KTHTTPServer__getCurrentRequest(IKTHTTPServerClient** client, IKTHTTPServerRequest** request,
                                    IKTHTTPServerResponse** response);
// The address a request is accounted to: the real peer, except that "X-XJFORWARDED-FOR" is
// used for requests that arrived through the relay or the tunnel (stream clients, or a local
// address on the tunnel interface). Never use it for access decisions. -3 (ZR_ENOENT) without
// client.
int KTHTTPServer__getClientAddress(IKTHTTPServerClient* client, IKTHTTPServerRequest* request,
                                   zrsockaddr_s* address, int* length);
// 1 when the peer lies in the subnet of a local interface, else 0: KTRPC__isLANPeer, where the
// other peer checks of admission live.
int KTHTTPServer__isLANClient(IKTHTTPServerClient* client, int anyInterface, int excludedFlags);
// "<scheme>://<Host or local address>/"; answers the length, -12 (ZR_ENOSPC) when it does not fit.
int KTHTTPServer__getBaseURL(IKTHTTPServerClient* client, IKTHTTPServerRequest* request,
                             char* buffer, size_t size);
// Copies `length` bytes of the open file `fd` from `offset` to the response body: through the
// lent socket with sendfile when the response lends it (a sized, non-HEAD response on a plain
// socket), else by reading and writing. For HEAD nothing is read and `length` is answered.
// Answers the bytes sent (short when the peer stops) or an error when nothing was sent. When
// the file ends the answer of a connection served by the TCP server in its own pass, what the
// first send leaves is sent by the event thread as the peer takes it (the descriptor is
// duplicated; the caller may close its own) and counts as sent; the connection then reads its
// next request or closes. Otherwise waits for the client as the reads and writes of the exchange
// do (time-out, minimum rate, waiters).
int64_t KTHTTPServer__sendFile(IKTHTTPServerResponseExt* response, int fd, int64_t offset,
                               int64_t length);
// Sends `length` bytes from memory as the response body, the first with the head in one write
// when the head is not sent yet; for HEAD nothing is written and `length` is answered. Answers the
// bytes sent (short when the peer stops) or an error when nothing was sent.
int64_t KTHTTPServer__sendBytes(IKTHTTPServerResponseExt* response, const void* data,
                                int64_t length);
// The server's own response behind a stream (a body's destination), or null for any other
// stream (another class of response included): what a copy to the stream may hand to
// KTHTTPServer__sendFile. Borrowed.
IKTHTTPServerResponseExt* KTHTTPServer__responseOf(IKTStream* stream);
// 1 when the exchange of `response` is a loop handler's request served the loop's way (see
// registerLoopHandler): on the event loop, or on a pool thread that serves the requests a client
// pipelined behind one the pool served (it must not wait either; one it declines is served
// again on that thread). Else 0.
int KTHTTPServer__isOnLoop(IKTHTTPServerResponse* response);
// The same for the exchange of `request` (a handler's check, which has no response yet).
int KTHTTPServer__isRequestOnLoop(IKTHTTPServerRequest* request);
// Names a secret the request carries outside its headers (a valtoken in the path): the exchange's
// own log lines (the access line, the response head) show it as "XXXXXXXXXXXX", also where the
// peer percent-escaped it. Call before the headers go out. 0; -6 (ZR_EINVAL) for another class of
// response or a null or empty secret. The text is copied.
int KTHTTPServer__maskInLog(IKTHTTPServerResponse* response, const char* secret);
// The reason text of a status code ("Length Requrired" for 411 is kept as peers expect it).
const char* KTHTTPServer__statusText(int code);
