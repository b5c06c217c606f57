// kttcpserver: accepts TCP and local-pipe stream connections and hands each one to the protocol
//   whose factory recognises its first bytes (HTTP, TLS).
// Threads: every method may be called from any thread. Accepts, socket events and the gathering
//   of a connection's bytes until its client calls them ready run on an event loop's thread:
//   the creator's manager, or (KTTCPServer__newWithSettings) the server's own loops, each
//   accepting on its own listening socket of every address and serving the connections it
//   accepted. Protocol work runs on the thread pool, at most one pass per connection at a time
//   (the socket's event is disabled while a pass is queued or running); a pass the client
//   promises never to wait on its peer (isReady 2) runs on the loop itself, without a hand-off.
// Ownership: KTTCPServer__new gives one reference to the creator. The server keeps a reference
//   on each factory and on each protocol client; the event manager and the pool are borrowed and
//   must outlive the server. Call stop before dropping the last reference: protocol clients may
//   hold the server, and stop is what releases them.
// Errors: -9 (ZR_EBUSY) no free listener or factory slot, -8 (ZR_EIO) a socket that cannot be
//   created or bound, -12 (ZR_ENOSPC) no free client record or event slot, -3 (ZR_ENOENT) absent
//   (listener, factory, serving record).
// Why a fixed table of records: a connection costs one record and its 4096-byte buffer, reused
//   across connections, so a flood of connections cannot grow memory. When the table is full, a
//   new connection takes the record of the oldest idle connection (one that finished an
//   exchange, then one that has sent an incomplete unit), so silent sockets cannot lock others
//   out.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/ktobj.h"
#include "core/ktstream.h"
#include "runtime/zrsocket.h"

struct zrem_s;
struct zrtp_s;
class IKTTCPServer;

enum {
    KTTCPSERVER_BUFFER_SIZE = 4096,
    KTTCPSERVER_MAX_LISTENERS = 16,
    KTTCPSERVER_MAX_FACTORIES = 16,
    KTTCPSERVER_MAX_LOOPS = 64,
    // notifyIncomingData's answer when the client owes output it sends on write readiness
    // (continueOutput); the connection gets no pass until that output is out.
    KTTCPSERVER_OUTPUT_PENDING = 1
};

// The protocol side of one connection.
class IKTTCPServerClient : public IKTObj {
  public:
    // Offered the bytes held for the connection; consumes from the front (the rest is moved to
    // the buffer's start and *length lowered). 0 keeps the connection (0 with *length unchanged:
    // need more bytes); -36 (ZR_ECONNABORTED) closes it after a brief drain (the client has
    // answered an error: the server half-closes and discards what the peer still sends for a
    // moment, so that the peer reads the answer instead of a reset); KTTCPSERVER_OUTPUT_PENDING
    // hands the rest of the answer to the event thread (continueOutput); anything else closes
    // it. Runs on a pool thread, without the server lock, or on the event thread after isReady
    // 2. 0 with *length unchanged and isReady now 1 gives a whole unit back unserved: it is
    // offered again once, on a pool thread (from the loop, it goes to one).
    virtual int notifyIncomingData(char* buffer, size_t capacity, size_t* length) = 0;
    // Asked on the event thread, without the server lock, each time the socket can take bytes
    // after a pass answered KTTCPSERVER_OUTPUT_PENDING: sends what it can without blocking. 1
    // more remains (wait for write readiness again), 0 done (back to reading), anything else
    // closes the connection. Must not block. The default owes nothing.
    virtual int continueOutput() { return 0; }
    // Asked on the event thread, without the server lock, whenever bytes arrived and no pass
    // runs (and at a pass's end, on its thread, after it consumed bytes, even if none are left): 1
    // when the held bytes are worth a pass (notifyIncomingData on a pool thread), 2 for a pass that
    // can run on the event thread because it will never wait on the peer (its output that the
    // socket cannot take at once is left to continueOutput), 0 to keep gathering on the loop, so
    // that no pool thread waits for a client's next bytes. With 0 the client may set *msDeadline
    // (-1 on entry) to ask for a pass after that many ms even if nothing more arrives (to answer a
    // time-out). Must not block. The default asks for a pass whenever bytes are held.
    virtual int isReady(const char* buffer, size_t length, int* msDeadline) {
        (void)buffer;
        (void)msDeadline;
        return length > 0 ? 1 : 0;
    }
};

// A protocol: recognises the first bytes of a connection and creates its client.
class IKTTCPServerClientFactory : public IKTObj {
  public:
    // Short protocol name ("http"); static.
    virtual const char* getName() = 0;
    // 0 this protocol, -2 (ZR_EAGAIN) need more bytes to decide, any other negative (by convention
    // -6 (ZR_EINVAL)) not. Called under the server lock: must not block.
    virtual int probe(const char* bytes, size_t length) = 0;
    // A client whose bytes come from `stream` (socket may be ZRSOCKET_INVALID); the given bytes
    // were already read from it. *out gets a new reference on success.
    virtual int createClientFromBuffer(IKTTCPServerClient** out, IKTTCPServer* server,
                                       zrsocket_t socket, IKTStream* stream, char* bytes,
                                       size_t capacity, size_t length) = 0;
    // A client for a probed socket connection; *out gets a new reference on success.
    virtual int createClient(IKTTCPServerClient** out, IKTTCPServer* server, zrsocket_t socket,
                             const zrsockaddr_s* peer, int peerLength) = 0;
};

// Interface id KTTYPE_IID_IKTTCPSERVER.
class IKTTCPServer : public IKTObj {
  public:
    // Takes a reference. position -1: slot 0, the factory there moves to the first free slot of
    // 1-15; any other: the first free slot. -9 (ZR_EBUSY) when none is free.
    virtual int addFactory(IKTTCPServerClientFactory* factory, int position) = 0;
    virtual int removeFactory(IKTTCPServerClientFactory* factory) = 0;
    // Binds and listens (backlog clamped to 20..1024); the bound address (with the chosen port)
    // is written back into *address. -9 (ZR_EBUSY) no free listener, -8 (ZR_EIO) create/bind
    // failed, -12 (ZR_ENOSPC) no event slot (the socket is closed and the record freed).
    virtual int addListener(zrsockaddr_s* address, int length, int backlog) = 0;
    // Closes the IPv4 listener with that address and port (port 0: any). -3 (ZR_ENOENT) when none.
    virtual int removeListener(const zrsockaddr_s* address) = 0;
    virtual int start() = 0;
    // Closes listeners and idle clients; clients on a thread are closed when their pass ends.
    virtual int stop() = 0;
    // Null addresses: the number of listeners. Else fills at most max entries (the IPv4 wildcard
    // expands to one entry per interface but the tunnel, loopback included) and answers the count.
    virtual int getListenerAddresses(int max, zrsockaddr_s* addresses, int* lengths) = 0;
    // Reads the first bytes from `stream`, probes the factories and creates a client through
    // createClientFromBuffer. No factory: the last probe's answer (-6 (ZR_EINVAL) when there is
    // none).
    virtual int createClientFromStream(IKTTCPServerClient** out, zrsocket_t socket,
                                       IKTStream* stream) = 0;
    virtual int getClientCount() = 0;
};

// Interface id KTTYPE_IID_IKTTCPSERVEREXT.
class IKTTCPServerExt : public IKTTCPServer {
  public:
    // On the thread inside notifyIncomingData of this server: gives out the record's socket and
    // takes it off the server's control without closing it; the record is freed when the pass
    // ends. -3 (ZR_ENOENT) on any other thread.
    virtual int detachSocket(zrsocket_t* socket) = 0;
    // Serves a connected socket as a new unprobed connection. -12 (ZR_ENOSPC) when no record is
    // free (the socket is left to the caller); an event-manager failure closes the socket and is
    // answered.
    virtual int attachSocket(zrsocket_t socket) = 0;
};

// Always 0. clientCount records; clientTimeoutMs is the idle time-out of every client socket.
// The name (copied; null: "TCP-SERVER") names the server in logs. Every socket is served by
// `manager`'s loop.
int KTTCPServer__new(IKTTCPServerExt** out, zrem_s* manager, zrtp_s* pool, const char* name,
                     int clientCount, int clientTimeoutMs);

// How a server with its own event loops serves; filled by the composition root.
struct KTTCPServerSettings {
    int clientCount = 256;        // client records (connections at once)
    int clientTimeoutMs = 60000;  // idle time-out of every client socket
    // Event loops, each a thread of the server with its own manager: 0 one per core the process may
    // run on (at most KTTCPSERVER_MAX_LOOPS). Small answers then do not all funnel through one
    // thread.
    int eventLoops = 0;
    // The loops' readiness backend (zrem__new): "epoll" or "generic".
    const char* lowHandler = "epoll";
    // Event slots of each loop: its share of the records, its listeners and room to spare.
    int slotsPerLoop = 0;  // 0: computed from clientCount
};

// As KTTCPServer__new, but the server runs its own event loops (started here, stopped when the
// last reference goes). -6 (ZR_EINVAL) bad settings, -8 (ZR_EIO) a loop
// that could not be created (*out null).
int KTTCPServer__newWithSettings(IKTTCPServerExt** out, zrtp_s* pool, const char* name,
                                 const KTTCPServerSettings* settings);

// A copy of a server's state for its diagnostics page.
struct KTTCPServerView {
    struct Listener {
        char address[24];
        unsigned socket;
    };
    struct Client {
        char peer[24];
        char type[32];  // "UNPROBPED", "DISCONNECTING", "UNKNOWN [state]" or the factory's name
        unsigned socket;
        int onThread;
    };
    char name[64];
    int listenerCount;
    Listener listeners[KTTCPSERVER_MAX_LISTENERS];
    int factoryCount;
    char factories[KTTCPSERVER_MAX_FACTORIES][32];
    int clientCount;  // records in use; `clients` holds the first 256 of them
    int recordCount;
    Client clients[256];
};
// Copies the state under the server's lock. -6 (ZR_EINVAL) for a server not made by
// KTTCPServer__new.
int KTTCPServer__describe(IKTTCPServer* server, KTTCPServerView* out);
