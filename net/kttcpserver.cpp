// The TCP server: listeners, the fixed table of client records, probing and service passes.
#include "net/kttcpserver.h"

#include <sched.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "runtime/zrerror.h"
#include "runtime/zrevent.h"
#include "runtime/zrlog.h"
#include "runtime/zrnetif.h"
#include "runtime/zrthread.h"
#include "runtime/zrthreadpool.h"

namespace {

const char kTag[] = "TCPS";
constexpr unsigned kLoopSliceUs = 200;  // the event loops' time slice (see startLoops)

// Texts of the no-progress rule, kept whole so that they can be searched for in logs.
// clang-format off
#define QB_TCP_RUNAWAY "<<< TCP-REC [%s][%p][%lld] -- [%d] we read data but our client won't consume it, running away (SZ=%d)!!!"
#define QB_TCP_WAIT "<<< TCP-REC [%s][%p][%lld] -- [%d] no data read. going back on em to wait (SZ=%d) (buffered=%d)!!!"
#define QB_TCP_NOCONSUME "<<< TCP-REC [%s][%p][%lld] -- [%d] notifyIncomingData returned OK, but no bytes consumed (SZ=%d)!!!"
// clang-format on

enum {
    kStateUnprobed = 0,
    kStateDisconnecting = 1,
    kStateDraining = 2,
    kStateServed = 256,
    kClientFlags = ZREVENT_READ | ZREVENT_TIME | ZREVENT_RDHUP,
    kSendingFlags = ZREVENT_WRITE | ZREVENT_TIME,  // output owed: the peer's end does not stop it
    kMaxEventsOnThread = 1000,
    kDrainMs = 500,  // how long an error answer's connection discards input before closing
    kDrainBytes = 256 * 1024,  // and how much of it
    kAcceptsPerTurn = 8,       // connections a listener's readiness takes at most
};

class KTTCPServer;

// Who may touch a record: its holder, the one thread that took onThread from 0 to 1 (the loop
// while it gathers or runs a pass, the pass's pool thread, or a closer under the server lock).
// The lock guards the free list and the listeners and orders closers (stop, eviction), but the
// loop and the passes take and give back records without it, so that a request costs no lock
// shared by every loop and pool thread. A stop marks every record disconnecting before it tries
// to take it; whoever holds a marked record, or takes it back afterwards, closes it.
struct ClientRec {
    zrsocket_t sock = ZRSOCKET_INVALID;
    std::atomic<int32_t> onThread{0};
    int eventsOnThread = 0;  // the loop's count of firings while a pass runs
    std::atomic<int> state{kStateUnprobed};
    zrsockaddr_s peer{};
    int peerLen = 0;
    char peerText[24] = {};
    char* buf = nullptr;
    size_t held = 0;
    zrevent_s* event = nullptr;
    IKTTCPServerClient* client = nullptr;
    KTTCPServer* server = nullptr;
    bool inUse = false;
    bool peerEnded = false;   // the peer half-closed; read and written by the holder of onThread
    bool gathered = false;    // the loop read until it would block just before this pass
    bool sending = false;     // the client owes output that the loop sends on write readiness
    uint32_t eventFlags = 0;  // what its event was last set to watch
    int64_t passAtMs = 0;     // the client asked for a pass by then even without new bytes
    // When the record last finished work; the oldest is evicted first.
    std::atomic<int64_t> lastActiveMs{0};
    int intervalMs = 0;  // the time-out its event was last given
    size_t drained = 0;  // bytes discarded while draining
    ClientRec* nextFree = nullptr;
};

// What a released record leaves to do after the server lock is dropped: event-manager calls
// may make a system call (a wake-up), and no lock of the server is held across them.
struct Doomed {
    zrevent_s* event = nullptr;
    zrsocket_t sock = ZRSOCKET_INVALID;
    IKTTCPServerClient* client = nullptr;
    void bury() {
        if (event) {
            zrem__removeEvent(event, ZREVENT_REMOVE_CLOSE);
            zrevent__dnref(event);
        } else if (sock != ZRSOCKET_INVALID) {
            zrsocket_close(sock);
        }
        if (client) client->dnref();
        *this = Doomed();
    }
};

// One listening address: with several event loops, one socket per loop on the same port, so
// that the kernel spreads new connections over the loops and each is accepted by the loop that
// serves it.
struct ListenerRec {
    zrsocket_t sock = ZRSOCKET_INVALID;  // the first of socks
    bool reserved = false;
    zrsockaddr_s addr{};
    int addrLen = 0;
    char text[24] = {};
    int count = 0;
    zrsocket_t socks[KTTCPSERVER_MAX_LOOPS] = {};
    zrevent_s* events[KTTCPSERVER_MAX_LOOPS] = {};
};

class KTTCPServer;

// An event loop serving part of the connections: the creator's manager, or one of the server's
// own managers on its own thread.
struct LoopRec {
    KTTCPServer* server = nullptr;
    int index = 0;
    zrem_s* em = nullptr;
    std::thread thread;
};

void addrText(const zrsockaddr_s* a, char* out, size_t size) {
    if (a->family == ZRSOCKET_FAMILY_PIPE) {
        snprintf(out, size, "xxjl%.*s", int(size) - 5, reinterpret_cast<const char*>(a->data));
    } else if (zrsocket_addrtostr(a, 0, out, size) < 0) {
        snprintf(out, size, "?");
    }
}

void hexDump(int level, const char* prefix, const void* data, size_t n) {
    if (!zrlog__wanted(level)) return;
    const auto* p = static_cast<const uint8_t*>(data);
    char line[3 * 16 + 1];
    for (size_t off = 0; off < n; off += 16) {
        size_t k = 0;
        for (size_t i = off; i < n && i < off + 16; ++i) k += snprintf(line + k, 4, "%02x ", p[i]);
        line[k] = 0;
        zrlog__print(kTag, level, "%s %04zx: %s", prefix, off, line);
    }
}

// Takes a record for the caller: false when another thread holds it.
bool take(ClientRec* r) {
    int32_t free = 0;
    return r->onThread.compare_exchange_strong(free, 1);
}

// Moves a held record to state `to` unless a stop marked it disconnecting (false then).
bool moveState(ClientRec* r, int to) {
    int now = r->state.load();
    while (now != kStateDisconnecting)
        if (r->state.compare_exchange_weak(now, to)) return true;
    return false;
}

// The record whose pass runs on this thread (detachSocket asks for it).
thread_local ClientRec* tPassRecord = nullptr;

int setNonBlocking(zrsocket_t s, int on) {
    int32_t v = on;
    return zrsocket_setsockopt(s, ZRSOCKET_SOL_SOCKET, ZRSOCKET_SO_NONBLOCK, &v, sizeof v);
}

void setNoDelay(zrsocket_t s) {
    int32_t v = 1;
    zrsocket_setsockopt(s, ZRSOCKET_SOL_TCP, ZRSOCKET_TCP_NODELAY, &v, sizeof v);
}

class KTTCPServer : public KTObjImpl<IKTTCPServerExt> {
  public:
    KTTCPServer(zrem_s* em, zrtp_s* pool, const char* name, int count, int timeoutMs)
        : pool_(pool),
          name_(strdup(name ? name : "TCP-SERVER")),
          timeoutMs_(timeoutMs),
          nRecords_(count > 0 ? count : 1),
          loops_(1) {
        loops_[0].server = this;
        loops_[0].em = em;
        zrmutex__new_named(&mutex_, "kttcpserver");
        zrcond__new(&freed_);
        records_ = new ClientRec[nRecords_];
        for (int i = nRecords_ - 1; i >= 0; --i) {
            records_[i].server = this;
            records_[i].nextFree = freeHead_;
            freeHead_ = &records_[i];
        }
    }

    ~KTTCPServer() override {
        stop();
        for (int i = 0; i < nRecords_; ++i) {
            ClientRec* r = &records_[i];
            if (r->event) {
                zrem__removeEvent(r->event, ZREVENT_REMOVE_CLOSE);
                zrevent__dnref(r->event);
            } else if (r->sock != ZRSOCKET_INVALID) {
                zrsocket_close(r->sock);
            }
            if (r->client) r->client->dnref();
        }
        stopLoops();
        for (int i = 0; i < nRecords_; ++i) free(records_[i].buf);
        delete[] records_;
        for (auto& f : factories_)
            if (f) f->dnref();
        free(name_);
        zrcond__destroy(freed_);
        zrmutex__destroy(mutex_);
    }

    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ || iid == KTTYPE_IID_IKTTCPSERVER ||
            iid == KTTYPE_IID_IKTTCPSERVEREXT)
            return KTObj__answer(static_cast<IKTTCPServerExt*>(this), out);
        return ZR_ENOENT;
    }

    int addFactory(IKTTCPServerClientFactory* factory, int position) override;
    int removeFactory(IKTTCPServerClientFactory* factory) override;
    int addListener(zrsockaddr_s* address, int length, int backlog) override;
    int removeListener(const zrsockaddr_s* address) override;
    int start() override {
        zrmutex__lock(mutex_);
        running_ = true;
        zrmutex__unlock(mutex_);
        return 0;
    }
    int stop() override;
    int getListenerAddresses(int max, zrsockaddr_s* addresses, int* lengths) override;
    int createClientFromStream(IKTTCPServerClient** out, zrsocket_t socket,
                               IKTStream* stream) override;
    int getClientCount() override {
        zrmutex__lock(mutex_);
        int n = inUse_;
        zrmutex__unlock(mutex_);
        return n;
    }
    int detachSocket(zrsocket_t* socket) override;
    int attachSocket(zrsocket_t socket) override;
    void describe(KTTCPServerView* out);
    // Creates and starts `count` own loops; false when one could not be made.
    bool startLoops(int count, const char* lowHandler, int slots);

    static int onListener(zrevent_s* ev, int kind, uint32_t flags, int, void*);
    static int onClient(zrevent_s* ev, int kind, uint32_t flags, int, void*);
    static int serviceEntry(void* arg);
    static void cancelledEntry(void* arg);

  private:
    int takeSocket(zrsocket_t s, const zrsockaddr_s* peer, int peerLen, bool accepted,
                   LoopRec* loop, zrevent_s** made = nullptr);
    void stopLoops();
    void closeListener(ListenerRec* l);
    int listenOne(const zrsockaddr_s* address, int length, int backlog, bool shared,
                  zrsocket_t* out, zrsockaddr_s* bound, int* boundLen);
    ClientRec* victimLocked();
    void serviceClient(ClientRec* r, bool onLoop);
    void toPool(ClientRec* r, zrevent_s* ev);
    int gather(ClientRec* r);
    int probe(ClientRec* r);
    int readiness(ClientRec* r);
    bool drain(ClientRec* r);
    void releaseLocked(ClientRec* r, Doomed* doomed);
    // Gives back a record held with event ev; closes it (into *doomed) when a stop marked it
    // meanwhile. True when it was closed.
    bool giveBack(ClientRec* r, zrevent_s* ev, Doomed* doomed);
    // Releases a held record under the lock.
    void releaseHeld(ClientRec* r, Doomed* doomed) {
        ZRMutexLock lock(mutex_);
        releaseLocked(r, doomed);
    }

    zrtp_s* pool_;
    char* name_;
    int timeoutMs_;
    int nRecords_;
    zrmutex_s* mutex_ = nullptr;
    zrcond_s* freed_ = nullptr;
    std::atomic<bool> running_{false};  // set under mutex_, read anywhere
    IKTTCPServerClientFactory* factories_[KTTCPSERVER_MAX_FACTORIES] = {};  // guarded by mutex_
    ListenerRec listeners_[KTTCPSERVER_MAX_LISTENERS];                      // guarded by mutex_
    ClientRec* records_ = nullptr;
    std::vector<LoopRec> loops_;  // fixed after construction
    bool ownLoops_ = false;
    std::atomic<unsigned> nextLoop_{0};  // where attached sockets go, in turn
    ClientRec* freeHead_ = nullptr;      // guarded by mutex_
    int inUse_ = 0;                      // guarded by mutex_
};

int KTTCPServer::addFactory(IKTTCPServerClientFactory* factory, int position) {
    if (!factory) return ZR_EINVAL;
    zrmutex__lock(mutex_);
    int freeSlot = -1;
    for (int i = (position == -1 ? 1 : 0); i < KTTCPSERVER_MAX_FACTORIES; ++i) {
        if (!factories_[i]) {
            freeSlot = i;
            break;
        }
    }
    if (position == -1 && !factories_[0]) freeSlot = 0;
    if (freeSlot < 0) {
        zrmutex__unlock(mutex_);
        return ZR_EBUSY;
    }
    factory->upref();
    if (position == -1 && freeSlot != 0) {
        factories_[freeSlot] = factories_[0];
        freeSlot = 0;
    }
    factories_[freeSlot] = factory;
    zrmutex__unlock(mutex_);
    return 0;
}

int KTTCPServer::removeFactory(IKTTCPServerClientFactory* factory) {
    IKTTCPServerClientFactory* found = nullptr;
    zrmutex__lock(mutex_);
    for (auto& f : factories_) {
        if (f && f == factory) {
            found = f;
            f = nullptr;
            break;
        }
    }
    zrmutex__unlock(mutex_);
    if (!found) return ZR_ENOENT;
    found->dnref();
    return 0;
}

// Creates, binds and listens one socket (non-blocking). shared: the address may be bound by the
// other loops' sockets too. -8 (ZR_EIO) when it cannot be created or bound.
int KTTCPServer::listenOne(const zrsockaddr_s* address, int length, int backlog, bool shared,
                           zrsocket_t* out, zrsockaddr_s* bound, int* boundLen) {
    char text[24];
    addrText(address, text, sizeof text);
    zrsocket_t s = zrsocket_socket(address->family, ZRSOCKET_STREAM, 0);
    if (s == ZRSOCKET_INVALID) {
        zrlog__print(kTag, ZRLOG_ERROR, "Can't create server socket: %s!", text);
        return ZR_EIO;
    }
    int32_t one = 1;
    zrsocket_setsockopt(s, ZRSOCKET_SOL_SOCKET, ZRSOCKET_SO_REUSEADDR, &one, sizeof one);
    if (shared)
        zrsocket_setsockopt(s, ZRSOCKET_SOL_SOCKET, ZRSOCKET_SO_REUSEPORT, &one, sizeof one);
    if (zrsocket_bind(s, address, length) != 0) {
        zrlog__print(kTag, ZRLOG_ERROR, "Can't bind server socket: %s!", text);
        zrsocket_close(s);
        return ZR_EIO;
    }
    if (zrsocket_listen(s, backlog) != 0) {
        zrlog__print(kTag, ZRLOG_WARNING, "Can't set backlog to %d!  Reverting to %d!", backlog,
                     20);
        zrsocket_listen(s, 20);
    }
    *boundLen = ZRSOCKADDR_LEN;
    if (zrsocket_getsockname(s, bound, boundLen) != 0) {
        *bound = *address;
        *boundLen = length;
    }
    setNonBlocking(s, 1);
    if (address->family != ZRSOCKET_FAMILY_PIPE) {
        // Accepted sockets take over the listener's no-delay setting.
        setNoDelay(s);
        // Every protocol here is told by the client's first bytes, so a connection is no use
        // before they come: the kernel holds it until then, and the accept's first read finds
        // the request instead of a wait to register and a second wake-up. A connection that
        // sends nothing is still handed over after that second and meets the usual time-out.
        int32_t seconds = 1;
        zrsocket_setsockopt(s, ZRSOCKET_SOL_TCP, ZRSOCKET_TCP_DEFER_ACCEPT, &seconds,
                            sizeof seconds);
    }
    *out = s;
    return 0;
}

int KTTCPServer::addListener(zrsockaddr_s* address, int length, int backlog) {
    if (!address) return ZR_EINVAL;
    if (backlog < 20) backlog = 20;
    if (backlog > 1024) backlog = 1024;
    ListenerRec* l = nullptr;
    zrmutex__lock(mutex_);
    for (auto& cand : listeners_) {
        if (cand.sock == ZRSOCKET_INVALID && !cand.reserved) {
            l = &cand;
            l->reserved = true;
            break;
        }
    }
    zrmutex__unlock(mutex_);
    if (!l) return ZR_EBUSY;
    // Local pipes cannot share an address: one socket, on the first loop.
    int n = address->family == ZRSOCKET_FAMILY_PIPE ? 1 : int(loops_.size());
    ListenerRec made;
    zrsockaddr_s bound{};
    int boundLen = 0;
    auto fail = [&](int rc) {
        for (int i = 0; i < made.count; ++i) {
            if (made.events[i]) {
                zrem__removeEvent(made.events[i], ZREVENT_REMOVE_CLOSE);
                zrevent__dnref(made.events[i]);
            } else {
                zrsocket_close(made.socks[i]);
            }
        }
        zrmutex__lock(mutex_);
        *l = ListenerRec();
        zrmutex__unlock(mutex_);
        return rc;
    };
    for (int i = 0; i < n; ++i) {
        // The later sockets bind the port the first one got.
        const zrsockaddr_s* want = i == 0 ? address : &bound;
        int wantLen = i == 0 ? length : boundLen;
        zrsockaddr_s b{};
        int bl = 0;
        zrsocket_t s = ZRSOCKET_INVALID;
        int rc = listenOne(want, wantLen, backlog, n > 1, &s, &b, &bl);
        if (rc != 0) return fail(rc);
        if (i == 0) {
            bound = b;
            boundLen = bl;
        }
        made.socks[made.count++] = s;
    }
    char text[24];
    addrText(&bound, text, sizeof text);
    char evName[32];
    snprintf(evName, sizeof evName, "TCP-S: %s", text);
    for (int i = 0; i < n; ++i) {
        int rc = zrem__newEvent(loops_[size_t(i)].em, &made.events[i], evName, ZREVENT_TYPE_SOCKET,
                                ZREVENT_READ, -1, made.socks[i], &KTTCPServer::onListener,
                                &loops_[size_t(i)]);
        if (rc != 0) {
            // A full event table is a resource shortage to report, not a reason to stop.
            zrlog__print(kTag, ZRLOG_ERROR, "Can't add server socket to event manager!");
            return fail(rc == ZR_ENOSPC ? ZR_ENOSPC : ZR_EIO);
        }
    }
    zrmutex__lock(mutex_);
    *l = made;
    l->sock = made.socks[0];
    l->addr = bound;
    l->addrLen = boundLen;
    snprintf(l->text, sizeof l->text, "%s", text);
    zrmutex__unlock(mutex_);
    memcpy(address, &bound, sizeof bound);
    return 0;
}

int KTTCPServer::removeListener(const zrsockaddr_s* address) {
    if (!address || address->family != ZRSOCKET_FAMILY_IPV4) return ZR_ENOENT;
    ListenerRec gone;
    {
        ZRMutexLock lock(mutex_);
        for (auto& l : listeners_) {
            if (l.sock == ZRSOCKET_INVALID || l.addr.family != ZRSOCKET_FAMILY_IPV4) continue;
            if (memcmp(l.addr.data + 2, address->data + 2, 4) != 0) continue;
            bool anyPort = address->data[0] == 0 && address->data[1] == 0;
            if (!anyPort && memcmp(l.addr.data, address->data, 2) != 0) continue;
            gone = l;
            l = ListenerRec();
            break;
        }
    }
    if (gone.sock == ZRSOCKET_INVALID) return ZR_ENOENT;
    closeListener(&gone);
    return 0;
}

int KTTCPServer::stop() {
    std::vector<Doomed> doomed;
    std::vector<ListenerRec> gone;
    {
        ZRMutexLock lock(mutex_);
        running_ = false;
        for (auto& l : listeners_) {
            if (l.sock == ZRSOCKET_INVALID) continue;
            gone.push_back(l);
            l = ListenerRec();
        }
        for (int i = 0; i < nRecords_; ++i) {
            ClientRec* r = &records_[i];
            if (!r->inUse) continue;
            r->state = kStateDisconnecting;
            if (!take(r)) {
                zrlog__print(
                    kTag, ZRLOG_VERBOSE4,
                    "<<< TCP-DISC [%s][%p][%lld]    -- Still on-thread -- Not disconnecting yet",
                    r->peerText, static_cast<void*>(r), (long long)zrsocket_getHandle(r->sock));
                // The pass's end (or the loop's gathering) releases the record; its event is
                // removed then, after the loop has stopped watching it.
                continue;
            }
            doomed.emplace_back();
            releaseLocked(r, &doomed.back());
        }
    }
    for (auto& l : gone) closeListener(&l);
    for (auto& d : doomed) d.bury();
    return 0;
}

// Removes a listener's events (closing their sockets) outside the server lock.
void KTTCPServer::closeListener(ListenerRec* l) {
    for (int i = 0; i < l->count; ++i) {
        if (l->events[i]) {
            // The event goes on its loop's thread, which may be in a long pass; until then the
            // kernel would still queue connections to this socket. It stops listening now.
            zrsocket_sysShutdown(l->socks[i], ZRSOCKET_SHUT_RDWR);
            zrem__removeEvent(l->events[i], ZREVENT_REMOVE_CLOSE);
            zrevent__dnref(l->events[i]);
        } else if (l->socks[i] != ZRSOCKET_INVALID) {
            zrsocket_close(l->socks[i]);
        }
    }
    *l = ListenerRec();
}

bool KTTCPServer::startLoops(int count, const char* lowHandler, int slots) {
    loops_.clear();
    loops_.resize(size_t(count));
    ownLoops_ = true;
    for (int i = 0; i < count; ++i) {
        LoopRec& lr = loops_[size_t(i)];
        lr.server = this;
        lr.index = i;
        std::atomic<int> made{0};
        zrem_s* em = nullptr;
        std::string low = lowHandler ? lowHandler : "";
        lr.thread = std::thread([&made, &em, low, slots] {
            zrem_s* m = nullptr;
            int rc = zrem__new(&m, slots, low.c_str());
            em = m;
            made.store(rc == 0 ? 1 : -1);
            if (rc != 0) return;
            // A loop woken by a request on a core that other programs keep busy would otherwise
            // wait out their slices (about 3 ms each) before it serves it: a short slice of its
            // own makes it run first, at no more than its share. 200 us holds a pass over a few
            // ready connections. Kernels without slices per thread keep their default.
            zrthread__setSlice(kLoopSliceUs);
            // The loop owns nothing of the server: it may outlive it (see stopLoops).
            zrem__run(m);
            zrem__destroy(m);
        });
        while (made.load() == 0) std::this_thread::yield();
        if (made.load() < 0) {
            lr.thread.join();
            loops_.resize(size_t(i));
            return false;
        }
        lr.em = em;
    }
    return true;
}

// Stops the server's own loops and waits for them, except the loop of the calling thread (the
// last reference may go inside one of its callbacks): that one ends when its callback returns.
void KTTCPServer::stopLoops() {
    if (!ownLoops_) return;
    for (auto& lr : loops_)
        if (lr.em) zrem__stop(lr.em, 0);
    for (auto& lr : loops_) {
        if (!lr.thread.joinable()) continue;
        if (lr.thread.get_id() == std::this_thread::get_id()) {
            lr.thread.detach();
        } else {
            lr.thread.join();
        }
    }
}

int KTTCPServer::getListenerAddresses(int max, zrsockaddr_s* addresses, int* lengths) {
    zrmutex__lock(mutex_);
    ListenerRec copy[KTTCPSERVER_MAX_LISTENERS];
    int n = 0;
    for (auto& l : listeners_)
        if (l.sock != ZRSOCKET_INVALID) copy[n++] = l;
    zrmutex__unlock(mutex_);
    if (!addresses) return n;
    int filled = 0;
    for (int i = 0; i < n && filled < max; ++i) {
        const ListenerRec& l = copy[i];
        bool wildcard = l.addr.family == ZRSOCKET_FAMILY_IPV4 && !l.addr.data[2] &&
                        !l.addr.data[3] && !l.addr.data[4] && !l.addr.data[5];
        if (!wildcard) {
            addresses[filled] = l.addr;
            if (lengths)
                lengths[filled] = lengths[filled] < l.addrLen ? lengths[filled] : l.addrLen;
            ++filled;
            continue;
        }
        zrnetif_s ifs[10];
        int k = zrnetif__getInterfaces(ifs, 10);
        if (k > 10) k = 10;
        for (int j = 0; j < k && filled < max; ++j) {
            // Loopback counts: discovery on this host announces the listener's address there.
            if (ifs[j].flags & ZRNETIF_TUNNEL) continue;
            addresses[filled] = ifs[j].address;
            memcpy(addresses[filled].data, l.addr.data, 2);
            if (lengths)
                lengths[filled] = lengths[filled] < l.addrLen ? lengths[filled] : l.addrLen;
            ++filled;
        }
    }
    return filled;
}

int KTTCPServer::createClientFromStream(IKTTCPServerClient** out, zrsocket_t socket,
                                        IKTStream* stream) {
    if (!out || !stream) return ZR_EINVAL;
    *out = nullptr;
    char buf[KTTCPSERVER_BUFFER_SIZE];
    int n = stream->read(buf, sizeof buf);
    if (n < 0) {
        zrlog__print("TCPS", ZRLOG_ERROR, "Failed reading from stream: %d", n);
        return n;
    }
    size_t len = size_t(n);
    // Factories are taken under the lock and probed outside it: a stream read (a TLS record) may
    // wait for many seconds, and the lock guards every connection of the server.
    IKTTCPServerClientFactory* fs[KTTCPSERVER_MAX_FACTORIES] = {};
    zrmutex__lock(mutex_);
    for (int i = 0; i < KTTCPSERVER_MAX_FACTORIES; ++i) {
        fs[i] = factories_[i];
        if (fs[i]) fs[i]->upref();
    }
    zrmutex__unlock(mutex_);
    int last = ZR_EINVAL;
    IKTTCPServerClientFactory* chosen = nullptr;
    for (auto* f : fs) {
        if (!f || chosen) continue;
        int rc = f->probe(buf, len);
        while (rc == ZR_EAGAIN && len < sizeof buf) {
            int m = stream->read(buf + len, int(sizeof buf - len));
            if (m <= 0) break;
            len += size_t(m);
            rc = f->probe(buf, len);
        }
        last = rc;
        if (rc == 0) chosen = f;
    }
    int rc = last;
    if (chosen)
        rc = chosen->createClientFromBuffer(out, this, socket, stream, buf, sizeof buf, len);
    for (auto* f : fs)
        if (f) f->dnref();
    return rc;
}

int KTTCPServer::detachSocket(zrsocket_t* socket) {
    ClientRec* r = tPassRecord;
    if (!r || r->server != this || !socket) return ZR_ENOENT;
    zrevent_s* ev = nullptr;
    {
        ZRMutexLock lock(mutex_);
        zrlog__print(kTag, ZRLOG_INFO,
                     "<<< TCP-    [%s][%p][%d] -- Thread detaching socket from our control",
                     r->peerText, static_cast<void*>(r), zrsocket_getHandle(r->sock));
        *socket = r->sock;
        r->sock = ZRSOCKET_INVALID;
        r->state = kStateDisconnecting;
        ev = r->event;
        r->event = nullptr;
    }
    if (ev) {
        zrem__removeEvent(ev, ZREVENT_REMOVE_WAIT);
        zrevent__dnref(ev);
    }
    return 0;
}

int KTTCPServer::attachSocket(zrsocket_t socket) {
    if (socket == ZRSOCKET_INVALID) return ZR_EINVAL;
    zrsockaddr_s peer{};
    int peerLen = ZRSOCKADDR_LEN;
    if (zrsocket_getpeername(socket, &peer, &peerLen) != 0) peerLen = 0;
    LoopRec* loop = &loops_[nextLoop_.fetch_add(1, std::memory_order_relaxed) % loops_.size()];
    return takeSocket(socket, &peer, peerLen, false, loop);
}

// The record to give a new connection when none is free: the oldest idle one that finished an
// exchange (or drains an error answer), else the oldest that has sent an incomplete unit. Never
// one on a thread. Null when every record is busy.
ClientRec* KTTCPServer::victimLocked() {
    ClientRec* best[2] = {nullptr, nullptr};
    for (int i = 0; i < nRecords_; ++i) {
        ClientRec* r = &records_[i];
        if (!r->inUse || r->onThread.load() > 0 || r->state == kStateDisconnecting || !r->event)
            continue;
        // An answer still owed to a peer that does not take it counts as a silent socket.
        int kind =
            (r->state == kStateDraining || (r->client && r->held == 0 && !r->sending)) ? 0 : 1;
        const int64_t at = r->lastActiveMs.load(std::memory_order_relaxed);
        if (!best[kind] || at < best[kind]->lastActiveMs.load(std::memory_order_relaxed))
            best[kind] = r;
    }
    return best[0] ? best[0] : best[1];
}

// Takes a connected socket into a free record and registers its event. -12 (socket untouched)
// when no record is free; an event failure closes the socket and answers the manager's code.
// An accepted connection (on the event thread) may evict the oldest idle one to get a record.
// made (may be null) gets the record's event with a new reference (null after a failure).
int KTTCPServer::takeSocket(zrsocket_t s, const zrsockaddr_s* peer, int peerLen, bool accepted,
                            LoopRec* loop, zrevent_s** made) {
    char text[24];
    addrText(peer, text, sizeof text);
    Doomed evicted;
    ClientRec* r = nullptr;
    {
        ZRMutexLock lock(mutex_);
        zrlog__print(kTag, ZRLOG_VERBOSE4, "<<< TCP-CONN [%s] -- I currently have %d/%d connected",
                     text, inUse_, nRecords_);
        if (!freeHead_ && accepted) {
            ClientRec* v = victimLocked();
            // Its loop may have taken it since: then it is not idle, and nothing is evicted.
            if (v && take(v)) {
                zrlog__print(kTag, ZRLOG_INFO,
                             "<<< TCP-CONN [%s] -- table full, closing the oldest idle [%s]", text,
                             v->peerText);
                releaseLocked(v, &evicted);
            }
        }
        r = freeHead_;
        if (!r) {
            zrlog__print(kTag, ZRLOG_WARNING,
                         "<<< TCP-CONN [%s] -- I currently have %d/%d connected, denying more",
                         text, inUse_, nRecords_);
        } else {
            // A firing of the record's old event may hold it for a moment (it finds the record
            // free and gives it back at once).
            while (!take(r)) sched_yield();
            freeHead_ = r->nextFree;
            r->nextFree = nullptr;
            r->inUse = true;
            ++inUse_;
            r->sock = s;
            r->eventsOnThread = 0;
            r->state = kStateUnprobed;
            r->client = nullptr;
            r->peer = *peer;
            r->peerLen = peerLen;
            snprintf(r->peerText, sizeof r->peerText, "%s", text);
            r->held = 0;
            r->peerEnded = false;
            r->gathered = false;
            r->passAtMs = 0;
            r->drained = 0;
            r->intervalMs = timeoutMs_;
            r->lastActiveMs = zrtime__getTicks();
            if (!r->buf) r->buf = static_cast<char*>(malloc(KTTCPSERVER_BUFFER_SIZE));
            // The record stays held while its event is created outside the lock.
        }
    }
    evicted.bury();
    if (!r) {
        if (accepted) zrsocket_close(s);
        return ZR_ENOSPC;
    }
    zrlog__print(kTag, ZRLOG_VERBOSE4, "<<< TCP-CONN [%s][%p] -- Accepted client socket %lld", text,
                 static_cast<void*>(r), (long long)zrsocket_getHandle(s));
    char evName[32];
    snprintf(evName, sizeof evName, "TCP-C: %s", text);
    zrevent_s* ev = nullptr;
    int rc = r->buf ? zrem__newEvent(loop->em, &ev, evName, ZREVENT_TYPE_SOCKET, kClientFlags,
                                     timeoutMs_, s, &KTTCPServer::onClient, r)
                    : ZR_ENOMEM;
    Doomed failed;
    {
        ZRMutexLock lock(mutex_);
        r->eventFlags = kClientFlags;
        if (rc != 0) {
            zrlog__print(kTag, ZRLOG_ERROR, "ERROR: Can't add client socket to event manager: %d",
                         rc);
            r->event = nullptr;
            releaseLocked(r, &failed);
        } else {
            r->event = ev;
            // A stop while the event was made: the record goes now.
            if (!running_ && r->state == kStateDisconnecting) {
                releaseLocked(r, &failed);
            } else {
                if (made) {
                    zrevent__upref(ev);
                    *made = ev;
                }
                r->onThread = 0;
            }
        }
    }
    failed.bury();
    return rc;
}

int KTTCPServer::onListener(zrevent_s* ev, int kind, uint32_t flags, int, void*) {
    auto* loop = static_cast<LoopRec*>(ev->data);
    KTTCPServer* self = loop->server;
    // A few connections a turn, each served at once (below): a burst of new connections costs
    // one wait for readiness, not one each, and the loop's other connections still get their
    // turn before more are taken; the listener stays ready while more wait.
    for (int taken = 0; taken < kAcceptsPerTurn; ++taken) {
        zrsockaddr_s peer{};
        int peerLen = ZRSOCKADDR_LEN;
        zrsocket_t s = zrsocket_accept(ev->socket, &peer, &peerLen);
        if (s == ZRSOCKET_INVALID) return 0;
        zrlog__print(kTag, ZRLOG_VERBOSE3, " --  New Client Socket: %lld",
                     (long long)zrsocket_getHandle(s));
        // A TCP socket comes non-blocking and without delay from its listener, in the accept.
        if (peer.family == ZRSOCKET_FAMILY_PIPE) setNonBlocking(s, 1);
        zrevent_s* made = nullptr;
        if (self->takeSocket(s, &peer, peerLen, true, loop, &made) != 0 || !made) return 0;
        // A peer mostly sends its request with its connect: read at once, as on readiness, so
        // that the request needs no round through the loop first, and a connection that ends
        // with its answer is closed before its registration is ever made. (What the read does
        // not find is waited for as usual.) The reference keeps the event from being reused
        // meanwhile.
        onClient(made, 0, ZREVENT_READ, 0, nullptr);
        zrevent__dnref(made);
    }
    return 0;
}

// Reads what the socket holds into the record's buffer until it would block, the buffer is
// full or the peer ended. The bytes read, or a negative code (the end of stream is not one:
// it sets peerEnded). Requires: the caller holds the record (onThread).
int KTTCPServer::gather(ClientRec* r) {
    int total = 0;
    while (r->held < KTTCPSERVER_BUFFER_SIZE && !r->peerEnded) {
        size_t room = KTTCPSERVER_BUFFER_SIZE - r->held;
        int n = zrsocket_recv(r->sock, r->buf + r->held, room, 0);
        if (n == 0) {
            zrlog__print(kTag, ZRLOG_VERBOSE3, " --     Read 0 bytes (EOF)");
            r->peerEnded = true;
            break;
        }
        if (n == ZR_EINTR) continue;
        if (n == ZR_ETIMEDOUT || n == ZR_EAGAIN) break;
        if (n < 0) {
            zrlog__print(kTag, ZRLOG_VERBOSE3,
                         "<<< TCP-REC [%s][%p][%lld] -- Failed reading from socket: %d %s",
                         r->peerText, static_cast<void*>(r), (long long)zrsocket_getHandle(r->sock),
                         n, zrstrerror(n));
            return n;
        }
        if (zrlog__wanted(ZRLOG_DEBUG2)) {
            char prefix[64];
            snprintf(prefix, sizeof prefix, "<<< TCP-RECV [%s][%p][%lld] [%3d]", r->peerText,
                     static_cast<void*>(r), (long long)zrsocket_getHandle(r->sock), n);
            hexDump(ZRLOG_DEBUG2, prefix, r->buf + r->held, size_t(n));
        }
        r->held += size_t(n);
        total += n;
        // A short read drained the socket: asking again would only hear "would block".
        if (size_t(n) < room) break;
    }
    return total;
}

// Finds the protocol of an unprobed record and creates its client. 1 found, 0 undecided (more
// bytes may decide), -1 no protocol or a client that could not be made.
int KTTCPServer::probe(ClientRec* r) {
    const char* pt = r->peerText;
    void* rp = static_cast<void*>(r);
    long long sn = zrsocket_getHandle(r->sock);
    zrlog__print(kTag, ZRLOG_VERBOSE4,
                 "<<< TCP-RECV [%s][%p][%lld] Checking client type [%d bytes]...", pt, rp, sn,
                 int(r->held));
    int found = -1;
    bool unsure = false;
    IKTTCPServerClientFactory* factory = nullptr;
    {
        ZRMutexLock lock(mutex_);
        for (int i = 0; i < KTTCPSERVER_MAX_FACTORIES; ++i) {
            if (!factories_[i]) continue;
            int rc = factories_[i]->probe(r->buf, r->held);
            if (rc == ZR_EAGAIN) unsure = true;
            if (rc == 0) {
                found = i;
                break;
            }
        }
        // A later factory that recognises the bytes still waits for an earlier unsure one, so
        // that the slot order decides, not the arrival of bytes.
        if (found >= 0 && !unsure) {
            factory = factories_[found];
            factory->upref();
        }
    }
    if (factory) {
        zrlog__print(kTag, ZRLOG_VERBOSE4,
                     "<<< TCP-RECV [%s][%p][%lld]    -- Found a TCP server factory: %d", pt, rp, sn,
                     found);
        IKTTCPServerClient* client = nullptr;
        int rc = factory->createClient(&client, this, r->sock, &r->peer, r->peerLen);
        factory->dnref();
        if (rc != 0 || !client) return -1;
        r->client = client;
        return moveState(r, kStateServed + found) ? 1 : -1;
    }
    if (unsure && r->held < KTTCPSERVER_BUFFER_SIZE && !r->peerEnded) {
        zrlog__print(kTag, ZRLOG_VERBOSE4,
                     "<<< TCP-RECV [%s][%p][%lld]    -- At least one factory wasn't sure yet...",
                     pt, rp, sn);
        return 0;
    }
    zrlog__print(kTag, ZRLOG_WARNING,
                 "<<< TCP-RECV [%s][%p][%lld]    -- No factories for this stream...", pt, rp, sn);
    return -1;
}

// Whether the held bytes are worth a pass: 1 yes, 2 yes and it may run on the loop, 0 keep
// gathering, -1 close. Sets passAtMs
// from the client's deadline. Requires: the caller holds the record (onThread).
int KTTCPServer::readiness(ClientRec* r) {
    r->passAtMs = 0;
    if (r->state == kStateUnprobed) {
        if (r->held == 0) return r->peerEnded ? -1 : 0;
        int rc = probe(r);
        if (rc <= 0) return rc;
    }
    if (!r->client) return -1;
    int msDeadline = -1;
    int ready = r->client->isReady(r->buf, r->held, &msDeadline);
    if (ready) return ready == 2 ? 2 : 1;
    // An incomplete unit can no longer be completed; a full buffer that is still not ready
    // cannot take more bytes: either way the client gets its pass to answer or give up.
    if (r->held >= KTTCPSERVER_BUFFER_SIZE) return 1;
    if (r->peerEnded) return -1;
    if (msDeadline >= 0) r->passAtMs = zrtime__getTicks() + msDeadline;
    return 0;
}

// Discards what a draining connection still sends. True when it is time to close.
bool KTTCPServer::drain(ClientRec* r) {
    char sink[4096];
    for (;;) {
        int n = zrsocket_recv(r->sock, sink, sizeof sink, 0);
        if (n == ZR_EINTR) continue;
        if (n == ZR_ETIMEDOUT || n == ZR_EAGAIN) return false;
        if (n <= 0) return true;
        r->drained += size_t(n);
        if (r->drained > kDrainBytes) return true;
        if (size_t(n) < sizeof sink) return false;
    }
}

int KTTCPServer::onClient(zrevent_s* ev, int kind, uint32_t flags, int, void*) {
    auto* r = static_cast<ClientRec*>(ev->data);
    KTTCPServer* self = r->server;
    // The record is taken for the loop as for a pass, so stop and eviction leave it alone.
    if (!take(r)) {
        ZRMutexLock lock(self->mutex_);
        if (r->inUse && ev == r->event && r->state != kStateDisconnecting &&
            ++r->eventsOnThread > kMaxEventsOnThread) {
            zrlog__print(kTag, ZRLOG_WARNING,
                         "<<< TCP-EVNT [%s][%p][%lld]    -- Already running on thread [%d]!",
                         r->peerText, static_cast<void*>(r),
                         (long long)zrsocket_getHandle(ev->socket), int(r->onThread.load()));
            r->state = kStateDisconnecting;
        }
        return 0;
    }
    if (!r->inUse || ev != r->event) {
        r->onThread = 0;  // freed or reused since this event fired: not this event's record
        return 0;
    }
    if (r->state == kStateDisconnecting) {
        // Marked by a stop while another held it: the last holder closes it.
        Doomed doomed;
        self->releaseHeld(r, &doomed);
        doomed.bury();
        return 0;
    }
    r->eventsOnThread = 0;
    bool timeUp = kind == 1 || (flags & ZREVENT_TIME);
    bool readable = (flags & ZREVENT_READ) && !(flags & ZREVENT_ERR);
    int decision = 0;  // 1 pass, 0 keep gathering, -1 close
    if (r->sending) {
        int rc = (flags & ZREVENT_WRITE) && !(flags & ZREVENT_ERR) ? r->client->continueOutput()
                                                                   : ZR_ETIMEDOUT;
        if (rc == 0) {
            // The answer is out: bytes that came meanwhile (pipelined) may already be a unit.
            r->sending = false;
            decision = r->held > 0 ? self->readiness(r) : (r->peerEnded ? -1 : 0);
        } else {
            decision = rc == 1 ? 0 : -1;
        }
    } else if (r->state == kStateDraining) {
        decision = (timeUp || !readable || self->drain(r)) ? -1 : 0;
    } else if (readable) {
        // Bytes that came with the peer's end of stream are still served.
        decision = self->gather(r) < 0 ? -1 : self->readiness(r);
    } else if (timeUp && r->client && r->passAtMs && zrtime__getTicks() >= r->passAtMs - 10) {
        decision = 1;  // the client's own deadline: its pass answers the time-out
    } else {
        const char* why = timeUp ? " --     Timeout Occurred -- closing socket"
                          : (flags & ZREVENT_RDHUP)
                              ? " --     Read Hangup Occurred -- closing socket"
                          : (flags & ZREVENT_HUP) ? " --     Hangup Occurred -- closing socket"
                                                  : " --     Error Occurred -- closing socket";
        zrlog__print(kTag, ZRLOG_VERBOSE3, "%s", why);
        decision = -1;
    }
    if (decision == 2) {
        // The client promised that this pass never waits on its peer: it runs here, with no
        // hand-off. Nothing may touch the record or the server after it (it may drop the last
        // reference of either).
        r->gathered = true;
        self->serviceClient(r, true);
        return 0;
    }
    if (decision == 1) {
        self->toPool(r, ev);
        return 0;
    }
    int interval = self->timeoutMs_;
    if (r->state == kStateDraining) {
        interval = r->intervalMs;
    } else if (r->passAtMs) {
        int64_t left = r->passAtMs - zrtime__getTicks();
        if (left < interval || interval < 0) interval = int(left > 1 ? left : 1);
    }
    uint32_t want = r->sending ? uint32_t(kSendingFlags) : uint32_t(kClientFlags);
    Doomed doomed;
    bool update = false;
    if (decision < 0 || !self->running_ || r->state == kStateDisconnecting) {
        self->releaseHeld(r, &doomed);
    } else {
        if (interval != r->intervalMs || want != r->eventFlags || r->sending) {
            // An answer being sent re-arms its time-out with each send: only a peer that
            // takes nothing for the whole time-out is cut.
            r->intervalMs = interval;
            r->eventFlags = want;
            update = true;
        }
        if (self->giveBack(r, ev, &doomed)) update = false;
    }
    if (update) zrem__updateEvent(ev, want, interval);
    doomed.bury();
    return 0;
}

bool KTTCPServer::giveBack(ClientRec* r, zrevent_s* ev, Doomed* doomed) {
    r->onThread = 0;
    // A stop marks before it takes; a mark this side does not see is one whose stop takes the
    // record itself.
    if (r->state != kStateDisconnecting) return false;
    ZRMutexLock lock(mutex_);
    if (!take(r)) return false;  // its new holder closes it
    if (r->inUse && r->event == ev && r->state == kStateDisconnecting) {
        releaseLocked(r, doomed);
        return true;
    }
    r->onThread = 0;
    return false;
}

int KTTCPServer::serviceEntry(void* arg) {
    auto* r = static_cast<ClientRec*>(arg);
    KTTCPServer* self = r->server;
    self->serviceClient(r, false);
    self->dnref();
    return 0;
}

void KTTCPServer::cancelledEntry(void* arg) {
    auto* r = static_cast<ClientRec*>(arg);
    KTTCPServer* self = r->server;
    zrlog__print(kTag, ZRLOG_WARNING, "Shutting down while my client was waiting for a thread");
    Doomed doomed;
    {
        ZRMutexLock lock(self->mutex_);
        r->onThread = 0;
        self->releaseLocked(r, &doomed);
    }
    doomed.bury();
    self->dnref();
}

// One pass on a pool thread (or on the loop, onLoop, for units the client serves without
// waiting): serves every unit the held bytes complete, then gives the connection back to the
// loop (or closes or drains it, or, on the loop, hands a unit that may wait to the pool).
void KTTCPServer::serviceClient(ClientRec* r, bool onLoop) {
    long long sn = zrsocket_getHandle(r->sock);
    const char* pt = r->peerText;
    void* rp = static_cast<void*>(r);
    zrlog__print(kTag, ZRLOG_VERBOSE4,
                 "<<< TCP-    [%s][%p][%lld] -- Thread entering on client -- Renabling event [%d]",
                 pt, rp, sn, int(r->onThread.load()));
    bool close = false;
    bool drainIt = false;
    bool pool = false;      // on the loop: the next unit needs a pool thread
    bool declined = false;  // the unit held was given back once without being served
    bool mayRead = !r->gathered;
    r->gathered = false;
    for (;;) {
        if (r->state == kStateDisconnecting) {
            close = true;
            break;
        }
        if (mayRead && gather(r) < 0) {
            close = true;
            break;
        }
        mayRead = false;
        if (r->state == kStateUnprobed) {
            int rc = r->held > 0 ? probe(r) : 0;
            if (rc < 0) close = true;
            if (rc <= 0) break;
        }
        if (r->held == 0 && !r->passAtMs) {
            close = r->peerEnded;
            break;
        }
        zrlog__print(kTag, ZRLOG_DEBUG, "<<< TCP-REC [%s][%p][%lld] -- Notifying %d bytes...", pt,
                     rp, sn, int(r->held));
        size_t before = r->held;
        r->passAtMs = 0;
        ClientRec* outer = tPassRecord;
        tPassRecord = r;
        int rc = r->client->notifyIncomingData(r->buf, KTTCPSERVER_BUFFER_SIZE, &r->held);
        tPassRecord = outer;
        if (rc == ZR_ECONNABORTED) {
            drainIt = true;
            break;
        }
        if (rc == KTTCPSERVER_OUTPUT_PENDING) {
            // The rest of the answer goes out from the loop as the peer takes it: no thread
            // waits on a client that does not read.
            r->sending = true;
            break;
        }
        if (rc != 0) {
            zrlog__print(kTag, ZRLOG_VERBOSE4,
                         "<<< TCP-REC [%s][%p][%lld] -- TCP handler said to close...", pt, rp, sn);
            close = true;
            break;
        }
        if (r->held != before) {
            declined = false;
            // Serve what else is complete before going back to the loop; an incomplete rest
            // is gathered there, without a thread.
            // Asked with nothing held too: a client awaiting more of its unit sets its deadline.
            int ready = readiness(r);
            if (ready == 1 && onLoop) {
                pool = true;
                break;
            }
            if (ready > 0) continue;
            close = ready < 0 || (r->held == 0 && r->peerEnded);
            break;
        }
        if (!declined && readiness(r) == 1) {
            // The client gave a whole unit back unserved (declined on the loop, where it might
            // wait): from the loop a pool thread takes it; on a pool thread it is served here.
            declined = true;
            if (onLoop) {
                pool = true;
                break;
            }
            continue;
        }
        zrlog__print(kTag, ZRLOG_VERBOSE2, QB_TCP_NOCONSUME, pt, rp, sn, 0, int(r->held));
        if (r->held >= KTTCPSERVER_BUFFER_SIZE) {
            zrlog__print(kTag, ZRLOG_WARNING, QB_TCP_RUNAWAY, pt, rp, sn, 0, int(r->held));
            close = true;
        } else if (r->peerEnded) {
            close = true;
        } else {
            zrlog__print(kTag, ZRLOG_VERBOSE2, QB_TCP_WAIT, pt, rp, sn, 0, int(r->held),
                         int(r->held));
            readiness(r);  // for the client's deadline
        }
        break;
    }
    if (drainIt && r->sock != ZRSOCKET_INVALID) {
        // The answer is out; a half-close tells the peer no more comes, and the loop discards
        // what it still sends so that closing does not reset the connection under the answer.
        zrsocket_sysShutdown(r->sock, ZRSOCKET_SHUT_WR);
    }
    Doomed doomed;
    r->lastActiveMs.store(zrtime__getTicks(), std::memory_order_relaxed);
    zrevent_s* ev = r->event;  // fixed while the record is held
    if (pool && running_ && r->state != kStateDisconnecting && ev) {
        // Stays held: the pass goes on on a pool thread (the loop's firing holds the event).
        toPool(r, ev);
        return;
    }
    if (!running_ || close || r->state == kStateDisconnecting || !ev ||
        (drainIt && !moveState(r, kStateDraining))) {
        zrlog__print(kTag, ZRLOG_VERBOSE4,
                     "<<< TCP-    [%s][%p][%lld] -- Thread exiting on client -- Closing client", pt,
                     rp, sn);
        releaseHeld(r, &doomed);
        doomed.bury();
        return;
    }
    zrlog__print(kTag, ZRLOG_VERBOSE4,
                 "<<< TCP-    [%s][%p][%lld] -- Thread exiting on client -- Renabling event [%d]",
                 pt, rp, sn, int(r->onThread.load()));
    uint32_t flags = kClientFlags;
    int interval = timeoutMs_;
    if (drainIt) {
        r->held = 0;
        r->drained = 0;
        r->passAtMs = 0;
        interval = kDrainMs;
    } else if (r->sending) {
        flags = kSendingFlags;
    } else if (r->passAtMs) {
        int64_t left = r->passAtMs - zrtime__getTicks();
        if (left < interval || interval < 0) interval = int(left > 1 ? left : 1);
    }
    // A pass on the loop left the event as it was; a pool pass had it off.
    const bool update = flags != r->eventFlags || interval != r->intervalMs || r->sending;
    r->intervalMs = interval;
    r->eventFlags = flags;
    // Re-enabled after the record is given back (the call may wake the loop); on a pool thread
    // the reference keeps the event valid should a stop remove it meanwhile.
    if (!onLoop) zrevent__upref(ev);
    if (!giveBack(r, ev, &doomed) && update) zrem__updateEvent(ev, flags, interval);
    if (!onLoop) zrevent__dnref(ev);
    doomed.bury();
}

// On the loop, for a record it holds (onThread): queues its next pass on the pool with the
// event off (on the loop thread the change applies at once, without a wake-up); releases the
// record when the pool refuses.
void KTTCPServer::toPool(ClientRec* r, zrevent_s* ev) {
    r->gathered = true;
    zrem__updateEvent(ev, 0, timeoutMs_);
    r->intervalMs = timeoutMs_;
    r->eventFlags = 0;
    upref();  // the pass holds the server
    if (zrtp__doworkEx(pool_, &KTTCPServer::serviceEntry, &KTTCPServer::cancelledEntry, r) == 0)
        return;
    zrlog__print(kTag, ZRLOG_ERROR,
                 "<<< TCP-RECV [%s][%p][%lld]    -- Failed to spawn work thread!", r->peerText,
                 static_cast<void*>(r), (long long)zrsocket_getHandle(r->sock));
    Doomed doomed;
    {
        ZRMutexLock lock(mutex_);
        r->onThread = 0;
        releaseLocked(r, &doomed);
    }
    doomed.bury();
    dnref();
}

// Requires: the server lock. Frees the record; its event, socket and client go to *doomed, to be
// buried after the lock is dropped.
void KTTCPServer::releaseLocked(ClientRec* r, Doomed* doomed) {
    if (!r->inUse) return;
    if (r->sock == ZRSOCKET_INVALID) {
        zrlog__print(
            kTag, ZRLOG_INFO,
            "<<< TCP-DISC [%s][%p][%lld]    -- Detached socked structure released back to pool",
            r->peerText, static_cast<void*>(r), -1LL);
    } else {
        zrlog__print(kTag, ZRLOG_VERBOSE4,
                     "<<< TCP-DISC [%s][%p][%lld]    -- Actually closing socket", r->peerText,
                     static_cast<void*>(r), (long long)zrsocket_getHandle(r->sock));
        doomed->sock = r->event ? ZRSOCKET_INVALID : r->sock;
    }
    doomed->event = r->event;
    doomed->client = r->client;
    r->event = nullptr;
    r->sock = ZRSOCKET_INVALID;
    r->onThread = 0;
    r->eventsOnThread = 0;
    r->state = kStateUnprobed;
    r->peer = zrsockaddr_s{};
    r->peerLen = 0;
    r->peerText[0] = 0;
    r->held = 0;
    r->peerEnded = false;
    r->gathered = false;
    r->sending = false;
    r->eventFlags = 0;
    r->passAtMs = 0;
    r->drained = 0;
    r->client = nullptr;
    r->inUse = false;
    --inUse_;
    r->nextFree = freeHead_;
    freeHead_ = r;
    zrcond__signal(freed_);
}

void KTTCPServer::describe(KTTCPServerView* v) {
    memset(v, 0, sizeof *v);
    snprintf(v->name, sizeof v->name, "%s", name_);
    ZRMutexLock lock(mutex_);
    for (const auto& l : listeners_) {
        if (l.sock == ZRSOCKET_INVALID) continue;
        auto& o = v->listeners[v->listenerCount++];
        snprintf(o.address, sizeof o.address, "%s", l.text);
        o.socket = unsigned(zrsocket_getHandle(l.sock));
    }
    for (auto* f : factories_)
        if (f)
            snprintf(v->factories[v->factoryCount++], sizeof v->factories[0], "%s", f->getName());
    v->recordCount = nRecords_;
    for (int i = 0; i < nRecords_; ++i) {
        const ClientRec& r = records_[i];
        if (!r.inUse) continue;
        if (v->clientCount++ >= int(sizeof v->clients / sizeof v->clients[0])) continue;
        auto& o = v->clients[v->clientCount - 1];
        snprintf(o.peer, sizeof o.peer, "%s", r.peerText);
        int slot = r.state - kStateServed;
        if (r.state == kStateUnprobed)
            snprintf(o.type, sizeof o.type, "UNPROBPED");
        else if (r.state == kStateDisconnecting)
            snprintf(o.type, sizeof o.type, "DISCONNECTING");
        else if (slot >= 0 && slot < KTTCPSERVER_MAX_FACTORIES && factories_[slot])
            snprintf(o.type, sizeof o.type, "%s", factories_[slot]->getName());
        else
            snprintf(o.type, sizeof o.type, "UNKNOWN [%d]", r.state.load());
        o.socket = unsigned(zrsocket_getHandle(r.sock));
        o.onThread = r.onThread.load();
    }
}

}  // namespace

int KTTCPServer__describe(IKTTCPServer* server, KTTCPServerView* out) {
    auto* s = dynamic_cast<KTTCPServer*>(server);
    if (!s || !out) return ZR_EINVAL;
    s->describe(out);
    return 0;
}

int KTTCPServer__new(IKTTCPServerExt** out, zrem_s* manager, zrtp_s* pool, const char* name,
                     int clientCount, int clientTimeoutMs) {
    *out = new KTTCPServer(manager, pool, name, clientCount, clientTimeoutMs);
    return 0;
}

int KTTCPServer__newWithSettings(IKTTCPServerExt** out, zrtp_s* pool, const char* name,
                                 const KTTCPServerSettings* settings) {
    if (!out) return ZR_EINVAL;
    *out = nullptr;
    KTTCPServerSettings s = settings ? *settings : KTTCPServerSettings();
    if (s.eventLoops < 0 || s.clientCount <= 0) return ZR_EINVAL;
    int loops = s.eventLoops;
    if (loops == 0) loops = int(zrthread__cpuCount());
    if (loops < 1) loops = 1;
    if (loops > KTTCPSERVER_MAX_LOOPS) loops = KTTCPSERVER_MAX_LOOPS;
    // Each loop may be handed any record (attached sockets go round) plus its listeners, and
    // slots of removals queued from other threads are freed only at its next pass.
    int slots = s.slotsPerLoop > 0
                    ? s.slotsPerLoop
                    : s.clientCount + s.clientCount / 4 + KTTCPSERVER_MAX_LISTENERS + 8;
    auto* server = new KTTCPServer(nullptr, pool, name, s.clientCount, s.clientTimeoutMs);
    if (!server->startLoops(loops, s.lowHandler, slots)) {
        zrlog__print(kTag, ZRLOG_ERROR, "Can't create the event loops of [%s]",
                     name ? name : "TCP-SERVER");
        server->dnref();
        return ZR_EIO;
    }
    *out = server;
    return 0;
}
