// The TCP server: listeners, the fixed table of client records, probing and service passes.
#include "net/kttcpserver.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/zrerror.h"
#include "runtime/zrevent.h"
#include "runtime/zrlog.h"
#include "runtime/zrthread.h"
#include "runtime/zrthreadpool.h"
#include "runtime/zrwin32.h"

namespace {

const char kTag[] = "TCPS";

// Texts of the no-progress rule, kept whole so that they can be searched for in logs.
// clang-format off
#define QB_TCP_RUNAWAY "<<< TCP-REC [%s][%p][%lld] -- [%d] we read data but our client won't consume it, running away (SZ=%d)!!!"
#define QB_TCP_WAIT "<<< TCP-REC [%s][%p][%lld] -- [%d] no data read. going back on em to wait (SZ=%d) (buffered=%d)!!!"
#define QB_TCP_STUCK "<<< TCP-REC [%s][%p][%lld] -- [%d] keep getting em notification but not reading or parsing anything (buffered=%d)!"
#define QB_TCP_NOCONSUME "<<< TCP-REC [%s][%p][%lld] -- [%d] notifyIncomingData returned OK, but no bytes consumed (SZ=%d)!!!"
// clang-format on

enum {
    kStateUnprobed = 0,
    kStateDisconnecting = 1,
    kStateServed = 256,
    kClientFlags = ZREVENT_READ | ZREVENT_TIME | ZREVENT_RDHUP,
    kMaxTries = 10,
    kMaxNoProgress = 5,
    kMaxEventsOnThread = 1000,
};

class KTTCPServer;

struct ClientRec {
    zrsocket_t sock = ZRSOCKET_INVALID;
    volatile int32_t onThread = 0;
    int eventsOnThread = 0;
    int state = kStateUnprobed;
    zrsockaddr_s peer{};
    int peerLen = 0;
    char peerText[24] = {};
    char* buf = nullptr;
    size_t held = 0;
    zrevent_s* event = nullptr;
    IKTTCPServerClient* client = nullptr;
    KTTCPServer* server = nullptr;
    int noProgress = 0;
    bool inUse = false;
    ClientRec* nextFree = nullptr;
};

struct ListenerRec {
    zrsocket_t sock = ZRSOCKET_INVALID;
    bool reserved = false;
    zrsockaddr_s addr{};
    int addrLen = 0;
    char text[24] = {};
    zrevent_s* event = nullptr;
};

void addrText(const zrsockaddr_s* a, char* out, size_t size) {
    if (a->family == ZRSOCKET_FAMILY_PIPE) {
        snprintf(out, size, "xxjl%.*s", int(size) - 5, reinterpret_cast<const char*>(a->data));
    } else if (zrsocket_addrtostr(a, 0, out, size) < 0) {
        snprintf(out, size, "?");
    }
}

void hexDump(int level, const char* prefix, const void* data, size_t n) {
    if (zrlog_globalLevel < level) return;
    const auto* p = static_cast<const uint8_t*>(data);
    char line[3 * 16 + 1];
    for (size_t off = 0; off < n; off += 16) {
        size_t k = 0;
        for (size_t i = off; i < n && i < off + 16; ++i) k += snprintf(line + k, 4, "%02x ", p[i]);
        line[k] = 0;
        zrlog__print(kTag, level, "%s %04zx: %s", prefix, off, line);
    }
}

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
        : em_(em),
          pool_(pool),
          name_(strdup(name ? name : "TCP-SERVER")),
          timeoutMs_(timeoutMs),
          nRecords_(count > 0 ? count : 1) {
        zrmutex__new_named(&mutex_, "kttcpserver");
        zrcond__new(&freed_);
        zrthreadkey__new(&key_, nullptr);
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
            free(r->buf);
        }
        delete[] records_;
        for (auto& f : factories_)
            if (f) f->dnref();
        free(name_);
        zrthreadkey__destroy(key_);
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

    static int onListener(zrevent_s* ev, int kind, uint32_t flags, int, void*);
    static int onClient(zrevent_s* ev, int kind, uint32_t flags, int, void*);
    static int serviceEntry(void* arg);
    static void cancelledEntry(void* arg);

  private:
    int takeSocket(zrsocket_t s, const zrsockaddr_s* peer, int peerLen, bool logAccept);
    void serviceClient(ClientRec* r);
    int fillBuffer(ClientRec* r);
    void disconnectLocked(ClientRec* r, zrevent_s* from, IKTTCPServerClient** drop);
    void releaseLocked(ClientRec* r, IKTTCPServerClient** drop);
    void closeListenerLocked(ListenerRec* l);
    void dumpPending(ClientRec* r);

    zrem_s* em_;
    zrtp_s* pool_;
    char* name_;
    int timeoutMs_;
    int nRecords_;
    zrmutex_s* mutex_ = nullptr;
    zrcond_s* freed_ = nullptr;
    zrthreadkey_s* key_ = nullptr;
    bool running_ = false;                                                  // guarded by mutex_
    IKTTCPServerClientFactory* factories_[KTTCPSERVER_MAX_FACTORIES] = {};  // guarded by mutex_
    ListenerRec listeners_[KTTCPSERVER_MAX_LISTENERS];                      // guarded by mutex_
    ClientRec* records_ = nullptr;
    ClientRec* freeHead_ = nullptr;  // guarded by mutex_
    int inUse_ = 0;                  // guarded by mutex_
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
    char text[24];
    addrText(address, text, sizeof text);
    auto fail = [&](int rc, zrsocket_t s) {
        zrsocket_close(s);
        zrmutex__lock(mutex_);
        *l = ListenerRec();
        zrmutex__unlock(mutex_);
        return rc;
    };
    zrsocket_t s = zrsocket_socket(address->family, ZRSOCKET_STREAM, 0);
    if (s == ZRSOCKET_INVALID) {
        zrlog__print(kTag, ZRLOG_ERROR, "Can't create server socket: %s!", text);
        return fail(ZR_EIO, ZRSOCKET_INVALID);
    }
    int32_t one = 1;
    zrsocket_setsockopt(s, ZRSOCKET_SOL_SOCKET, ZRSOCKET_SO_REUSEADDR, &one, sizeof one);
    if (zrsocket_bind(s, address, length) != 0) {
        zrlog__print(kTag, ZRLOG_ERROR, "Can't bind server socket: %s!", text);
        return fail(ZR_EIO, s);
    }
    if (zrsocket_listen(s, backlog) != 0) {
        zrlog__print(kTag, ZRLOG_WARNING, "Can't set backlog to %d!  Reverting to %d!", backlog,
                     20);
        zrsocket_listen(s, 20);
    }
    zrsockaddr_s bound{};
    int boundLen = ZRSOCKADDR_LEN;
    if (zrsocket_getsockname(s, &bound, &boundLen) != 0) {
        bound = *address;
        boundLen = length;
    }
    setNonBlocking(s, 1);
    if (address->family != ZRSOCKET_FAMILY_PIPE) setNoDelay(s);
    addrText(&bound, text, sizeof text);
    char evName[32];
    snprintf(evName, sizeof evName, "TCP-S: %s", text);
    zrevent_s* ev = nullptr;
    zrmutex__lock(mutex_);
    l->sock = s;
    l->addr = bound;
    l->addrLen = boundLen;
    snprintf(l->text, sizeof l->text, "%s", text);
    zrmutex__unlock(mutex_);
    int rc = zrem__newEvent(em_, &ev, evName, ZREVENT_TYPE_SOCKET, ZREVENT_READ, -1, s,
                            &KTTCPServer::onListener, this);
    if (rc != 0) {
        // A full event table is a resource shortage to report, not a reason to stop the process.
        zrlog__print(kTag, ZRLOG_ERROR, "Can't add server socket to event manager!");
        return fail(rc == ZR_ENOSPC ? ZR_ENOSPC : ZR_EIO, s);
    }
    zrmutex__lock(mutex_);
    l->event = ev;
    zrmutex__unlock(mutex_);
    memcpy(address, &bound, sizeof bound);
    return 0;
}

void KTTCPServer::closeListenerLocked(ListenerRec* l) {
    if (l->event) {
        zrem__removeEvent(l->event, ZREVENT_REMOVE_CLOSE);
        zrevent__dnref(l->event);
    } else if (l->sock != ZRSOCKET_INVALID) {
        zrsocket_close(l->sock);
    }
    *l = ListenerRec();
}

int KTTCPServer::removeListener(const zrsockaddr_s* address) {
    if (!address || address->family != ZRSOCKET_FAMILY_IPV4) return ZR_ENOENT;
    zrmutex__lock(mutex_);
    for (auto& l : listeners_) {
        if (l.sock == ZRSOCKET_INVALID || l.addr.family != ZRSOCKET_FAMILY_IPV4) continue;
        if (memcmp(l.addr.data + 2, address->data + 2, 4) != 0) continue;
        bool anyPort = address->data[0] == 0 && address->data[1] == 0;
        if (!anyPort && memcmp(l.addr.data, address->data, 2) != 0) continue;
        closeListenerLocked(&l);
        zrmutex__unlock(mutex_);
        return 0;
    }
    zrmutex__unlock(mutex_);
    return ZR_ENOENT;
}

int KTTCPServer::stop() {
    IKTTCPServerClient* drops[64];
    int nDrops = 0;
    zrmutex__lock(mutex_);
    running_ = false;
    for (auto& l : listeners_)
        if (l.sock != ZRSOCKET_INVALID) closeListenerLocked(&l);
    for (int i = 0; i < nRecords_; ++i) {
        ClientRec* r = &records_[i];
        if (!r->inUse) continue;
        r->state = kStateDisconnecting;
        if (r->onThread > 0) {
            zrlog__print(
                kTag, ZRLOG_VERBOSE4,
                "<<< TCP-DISC [%s][%p][%lld]    -- Still on-thread -- Not disconnecting yet",
                r->peerText, static_cast<void*>(r), (long long)zrsocket_getHandle(r->sock));
            // The event stays: the pass's end releases the record, and the removal then closes
            // the socket in the event manager, after the loop has stopped watching it.
            continue;
        }
        IKTTCPServerClient* drop = nullptr;
        releaseLocked(r, &drop);
        if (drop) {
            if (nDrops == 64) {
                zrmutex__unlock(mutex_);
                for (int k = 0; k < nDrops; ++k) drops[k]->dnref();
                nDrops = 0;
                zrmutex__lock(mutex_);
            }
            drops[nDrops++] = drop;
        }
    }
    zrmutex__unlock(mutex_);
    for (int k = 0; k < nDrops; ++k) drops[k]->dnref();
    return 0;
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
            if (ifs[j].flags & (ZRNETIF_LOOPBACK | ZRNETIF_TUNNEL)) continue;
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
    auto* r = static_cast<ClientRec*>(zrthreadkey__get(key_));
    if (!r || r->server != this || !socket) return ZR_ENOENT;
    zrmutex__lock(mutex_);
    zrlog__print(kTag, ZRLOG_INFO,
                 "<<< TCP-    [%s][%p][%d] -- Thread detaching socket from our control",
                 r->peerText, static_cast<void*>(r), zrsocket_getHandle(r->sock));
    *socket = r->sock;
    r->sock = ZRSOCKET_INVALID;
    r->state = kStateDisconnecting;
    zrevent_s* ev = r->event;
    r->event = nullptr;
    zrmutex__unlock(mutex_);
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
    return takeSocket(socket, &peer, peerLen, false);
}

// Takes a connected socket into a free record and registers its event. -12 (socket untouched)
// when no record is free; an event failure closes the socket and answers the manager's code.
int KTTCPServer::takeSocket(zrsocket_t s, const zrsockaddr_s* peer, int peerLen, bool accepted) {
    char text[24];
    addrText(peer, text, sizeof text);
    zrmutex__lock(mutex_);
    zrlog__print(kTag, ZRLOG_VERBOSE4, "<<< TCP-CONN [%s] -- I currently have %d/%d connected",
                 text, inUse_, nRecords_);
    ClientRec* r = freeHead_;
    if (!r) {
        zrlog__print(kTag, ZRLOG_WARNING,
                     "<<< TCP-CONN [%s] -- I currently have %d/%d connected, denying more", text,
                     inUse_, nRecords_);
        zrmutex__unlock(mutex_);
        if (accepted) zrsocket_close(s);
        return ZR_ENOSPC;
    }
    freeHead_ = r->nextFree;
    r->nextFree = nullptr;
    r->inUse = true;
    ++inUse_;
    r->sock = s;
    r->onThread = 0;
    r->eventsOnThread = 0;
    r->state = kStateUnprobed;
    r->client = nullptr;
    r->peer = *peer;
    r->peerLen = peerLen;
    snprintf(r->peerText, sizeof r->peerText, "%s", text);
    r->held = 0;
    r->noProgress = 0;
    if (!r->buf) r->buf = static_cast<char*>(malloc(KTTCPSERVER_BUFFER_SIZE));
    zrlog__print(kTag, ZRLOG_VERBOSE4, "<<< TCP-CONN [%s][%p] -- Accepted client socket %lld", text,
                 static_cast<void*>(r), (long long)zrsocket_getHandle(s));
    char evName[32];
    snprintf(evName, sizeof evName, "TCP-C: %s", text);
    zrevent_s* ev = nullptr;
    int rc = r->buf ? zrem__newEvent(em_, &ev, evName, ZREVENT_TYPE_SOCKET, kClientFlags,
                                     timeoutMs_, s, &KTTCPServer::onClient, r)
                    : ZR_ENOMEM;
    IKTTCPServerClient* drop = nullptr;
    if (rc != 0) {
        zrlog__print(kTag, ZRLOG_ERROR, "ERROR: Can't add client socket to event manager: %d", rc);
        r->event = nullptr;
        disconnectLocked(r, nullptr, &drop);
    } else {
        r->event = ev;
    }
    zrmutex__unlock(mutex_);
    if (drop) drop->dnref();
    return rc;
}

int KTTCPServer::onListener(zrevent_s* ev, int kind, uint32_t flags, int, void*) {
    auto* self = static_cast<KTTCPServer*>(ev->data);
    for (;;) {
        zrsockaddr_s peer{};
        int peerLen = ZRSOCKADDR_LEN;
        zrsocket_t s = zrsocket_accept(ev->socket, &peer, &peerLen);
        if (s == ZRSOCKET_INVALID) break;
        zrlog__print(kTag, ZRLOG_VERBOSE3, " --  New Client Socket: %lld",
                     (long long)zrsocket_getHandle(s));
        if (peer.family != ZRSOCKET_FAMILY_PIPE) setNoDelay(s);
        setNonBlocking(s, 1);
        self->takeSocket(s, &peer, peerLen, true);
    }
    return 0;
}

int KTTCPServer::onClient(zrevent_s* ev, int kind, uint32_t flags, int, void*) {
    auto* r = static_cast<ClientRec*>(ev->data);
    KTTCPServer* self = r->server;
    if (!r->inUse || ev != r->event) return 0;  // an event of a record released meanwhile
    const char* why = nullptr;
    // Bytes that came with the peer's end of stream are still served: the pass reads them, sees
    // the end and closes. Only an error, or a hang-up with nothing to read, closes at once.
    bool readable = (flags & ZREVENT_READ) && !(flags & ZREVENT_ERR);
    if (kind == 1 || (flags & ZREVENT_TIME)) {
        why = " --     Timeout Occurred -- closing socket";
    } else if (readable) {
        why = nullptr;
    } else if (flags & ZREVENT_RDHUP) {
        why = " --     Read Hangup Occurred -- closing socket";
    } else if (flags & ZREVENT_HUP) {
        why = " --     Hangup Occurred -- closing socket";
    } else if (flags & ZREVENT_ERR) {
        why = " --     Error Occurred -- closing socket";
    }
    if (why) {
        zrlog__print(kTag, ZRLOG_VERBOSE3, "%s", why);
        IKTTCPServerClient* drop = nullptr;
        zrmutex__lock(self->mutex_);
        self->disconnectLocked(r, ev, &drop);
        zrmutex__unlock(self->mutex_);
        if (drop) drop->dnref();
        return 0;
    }
    if (!(flags & ZREVENT_READ)) return 0;
    long long sn = zrsocket_getHandle(ev->socket);
    int32_t now = zratomic__inc(&r->onThread);
    if (now == 1) {
        r->eventsOnThread = 0;
        zrem__updateEvent(ev, 0, self->timeoutMs_);  // the re-enable re-arms from now
        self->upref();                               // the pass holds the server
        if (zrtp__doworkEx(self->pool_, &KTTCPServer::serviceEntry, &KTTCPServer::cancelledEntry,
                           r) != 0) {
            zrlog__print(kTag, ZRLOG_ERROR,
                         "<<< TCP-RECV [%s][%p][%lld]    -- Failed to spawn work thread!",
                         r->peerText, static_cast<void*>(r), sn);
            zrem__updateEvent(ev, kClientFlags, self->timeoutMs_);
            zratomic__dec(&r->onThread);
            self->dnref();
        }
        return 0;
    }
    ++r->eventsOnThread;
    int32_t after = zratomic__dec(&r->onThread);
    if (after != now - 1)
        zrlog__print(
            kTag, ZRLOG_MESSAGE,
            "<<< TCP-EVNT [%s][%p][%lld]    -- Expected post-onthread of %d, but it is %d!",
            r->peerText, static_cast<void*>(r), sn, now - 1, after);
    if (r->eventsOnThread > kMaxEventsOnThread) {
        zrlog__print(kTag, ZRLOG_WARNING,
                     "<<< TCP-EVNT [%s][%p][%lld]    -- Already running on thread [%d]!",
                     r->peerText, static_cast<void*>(r), sn, after);
        self->dumpPending(r);
        IKTTCPServerClient* drop = nullptr;
        zrmutex__lock(self->mutex_);
        self->disconnectLocked(r, ev, &drop);
        zrmutex__unlock(self->mutex_);
        if (drop) drop->dnref();
    }
    return 0;
}

void KTTCPServer::dumpPending(ClientRec* r) {
    zrlog__print(kTag, ZRLOG_MESSAGE,
                 "<<< TCP-    [%s][%p][%lld] -- DATA DUMP OF PENDING SOCKET DATA:", r->peerText,
                 static_cast<void*>(r), (long long)zrsocket_getHandle(r->sock));
    setNonBlocking(r->sock, 1);
    char tmp[4096];
    for (int i = 0; i < 64; ++i) {
        int n = zrsocket_recv(r->sock, tmp, sizeof tmp, 0);
        if (n <= 0) break;
        hexDump(ZRLOG_MESSAGE, "DUMP", tmp, size_t(n));
    }
}

int KTTCPServer::serviceEntry(void* arg) {
    auto* r = static_cast<ClientRec*>(arg);
    KTTCPServer* self = r->server;
    self->serviceClient(r);
    self->dnref();
    return 0;
}

void KTTCPServer::cancelledEntry(void* arg) {
    auto* r = static_cast<ClientRec*>(arg);
    KTTCPServer* self = r->server;
    zrlog__print(kTag, ZRLOG_WARNING, "Shutting down while my client was waiting for a thread");
    zratomic__dec(&r->onThread);
    IKTTCPServerClient* drop = nullptr;
    zrmutex__lock(self->mutex_);
    self->disconnectLocked(r, nullptr, &drop);
    zrmutex__unlock(self->mutex_);
    if (drop) drop->dnref();
    self->dnref();
}

int KTTCPServer::fillBuffer(ClientRec* r) {
    int total = 0;
    while (r->held < KTTCPSERVER_BUFFER_SIZE) {
        int n = zrsocket_recv(r->sock, r->buf + r->held, KTTCPSERVER_BUFFER_SIZE - r->held, 0);
        if (n == 0) {
            zrlog__print(kTag, ZRLOG_VERBOSE3, " --     Read 0 bytes (EOF)");
            return ZR_EOF;
        }
        if (n == ZR_EINTR) continue;
        if (n == ZR_ETIMEDOUT || n == ZR_EAGAIN) break;
        if (n < 0) {
            zrlog__print(kTag, ZRLOG_ERROR, "Can't read from client socket: %d", n);
            return n;
        }
        if (zrlog_globalLevel > 32) {
            char prefix[64];
            snprintf(prefix, sizeof prefix, "<<< TCP-RECV [%s][%p][%lld] [%3d]", r->peerText,
                     static_cast<void*>(r), (long long)zrsocket_getHandle(r->sock), n);
            hexDump(ZRLOG_DEBUG2, prefix, r->buf + r->held, size_t(n));
        }
        r->held += size_t(n);
        total += n;
    }
    return total;
}

void KTTCPServer::serviceClient(ClientRec* r) {
    long long sn = zrsocket_getHandle(r->sock);
    const char* pt = r->peerText;
    void* rp = static_cast<void*>(r);
    zrlog__print(kTag, ZRLOG_VERBOSE4,
                 "<<< TCP-    [%s][%p][%lld] -- Thread entering on client -- Renabling event [%d]",
                 pt, rp, sn, r->onThread);
    int tries = 0;
    bool close = false;
    for (;;) {
        if (r->state == kStateDisconnecting) close = true;
        if (close) break;
        int n = fillBuffer(r);
        if (n < 0) {
            close = true;
            if (n != ZR_EOF)
                zrlog__print(kTag, ZRLOG_VERBOSE3,
                             "<<< TCP-REC [%s][%p][%lld] -- Failed reading from socket: %d %s", pt,
                             rp, sn, n, zrstrerror(n));
        }
        if (r->held == 0) break;
        if (r->state == kStateUnprobed) {
            zrlog__print(kTag, ZRLOG_VERBOSE4,
                         "<<< TCP-RECV [%s][%p][%lld] Checking client type [%d bytes]...", pt, rp,
                         sn, int(r->held));
            zrlog__print(kTag, ZRLOG_VERBOSE4,
                         "<<< TCP-RECV [%s][%p][%lld]    -- Checking our TCP server factories", pt,
                         rp, sn);
            int found = -1;
            bool unsure = false;
            IKTTCPServerClientFactory* factory = nullptr;
            zrmutex__lock(mutex_);
            for (int i = 0; i < KTTCPSERVER_MAX_FACTORIES; ++i) {
                if (!factories_[i]) continue;
                int rc = factories_[i]->probe(r->buf, r->held);
                if (rc == ZR_EAGAIN) unsure = true;
                if (rc == 0) {
                    found = i;
                    break;
                }
            }
            // A later factory that recognises the bytes still waits for an earlier unsure one,
            // so that the slot order decides, not the arrival of bytes.
            if (found >= 0 && !unsure) {
                zrlog__print(kTag, ZRLOG_VERBOSE4,
                             "<<< TCP-RECV [%s][%p][%lld]    -- Found a TCP server factory: %d", pt,
                             rp, sn, found);
                r->state = kStateServed + found;
                factory = factories_[found];
                factory->upref();
            }
            zrmutex__unlock(mutex_);
            if (factory) {
                IKTTCPServerClient* client = nullptr;
                int rc = factory->createClient(&client, this, r->sock, &r->peer, r->peerLen);
                factory->dnref();
                if (rc != 0 || !client) {
                    close = true;
                    continue;
                }
                r->client = client;
            } else if (unsure) {
                zrlog__print(
                    kTag, ZRLOG_VERBOSE4,
                    "<<< TCP-RECV [%s][%p][%lld]    -- At least one factory wasn't sure yet...", pt,
                    rp, sn);
                if (n > 0 && r->held < KTTCPSERVER_BUFFER_SIZE) continue;
                if (r->held >= KTTCPSERVER_BUFFER_SIZE) close = true;
                break;
            } else {
                zrlog__print(kTag, ZRLOG_WARNING,
                             "<<< TCP-RECV [%s][%p][%lld]    -- No factories for this stream...",
                             pt, rp, sn);
                close = true;
                continue;
            }
        }
        if (r->state == kStateDisconnecting) {
            close = true;
            continue;
        }
        zrlog__print(kTag, ZRLOG_DEBUG, "<<< TCP-REC [%s][%p][%lld] -- [%d] Notifying %d bytes...",
                     pt, rp, sn, tries, int(r->held));
        size_t before = r->held;
        zrthreadkey__set(key_, r);
        int rc = r->client->notifyIncomingData(r->buf, KTTCPSERVER_BUFFER_SIZE, &r->held);
        zrthreadkey__set(key_, nullptr);
        if (rc != 0 || r->held != before) {
            r->noProgress = 0;
            tries = 0;
            if (rc != 0) {
                zrlog__print(kTag, ZRLOG_VERBOSE4,
                             "<<< TCP-REC [%s][%p][%lld] -- TCP handler said to close...", pt, rp,
                             sn);
                close = true;
            }
            continue;
        }
        zrlog__print(kTag, ZRLOG_VERBOSE2, QB_TCP_NOCONSUME, pt, rp, sn, tries, int(r->held));
        if (++tries < kMaxTries) continue;
        if (n > 0) {
            zrlog__print(kTag, ZRLOG_WARNING, QB_TCP_RUNAWAY, pt, rp, sn, tries, int(r->held));
            close = true;
            continue;
        }
        if (++r->noProgress <= kMaxNoProgress) {
            zrlog__print(kTag, ZRLOG_VERBOSE2, QB_TCP_WAIT, pt, rp, sn, tries, int(r->held),
                         int(r->held));
            break;
        }
        zrlog__print(kTag, ZRLOG_VERBOSE, QB_TCP_STUCK, pt, rp, sn, tries, int(r->held));
        close = true;
    }
    IKTTCPServerClient* drop = nullptr;
    zrmutex__lock(mutex_);
    if (!running_ || close || r->state == kStateDisconnecting) {
        zrlog__print(kTag, ZRLOG_VERBOSE4,
                     "<<< TCP-    [%s][%p][%lld] -- Thread exiting on client -- Closing client", pt,
                     rp, sn);
        releaseLocked(r, &drop);
    } else {
        zrlog__print(
            kTag, ZRLOG_VERBOSE4,
            "<<< TCP-    [%s][%p][%lld] -- Thread exiting on client -- Renabling event [%d]", pt,
            rp, sn, r->onThread);
        int32_t left = zratomic__dec(&r->onThread);
        if (left != 0) {
            zrlog__print(
                kTag, ZRLOG_WARNING,
                "<<< TCP-RECV [%s][%p][%lld]    -- Expected onthread of 0, but it is %d (%d)!", pt,
                rp, sn, left, r->eventsOnThread);
            r->onThread = 0;
        }
        if (r->event) zrem__updateEvent(r->event, kClientFlags, timeoutMs_);
    }
    zrmutex__unlock(mutex_);
    if (drop) drop->dnref();
}

void KTTCPServer::disconnectLocked(ClientRec* r, zrevent_s* from, IKTTCPServerClient** drop) {
    if (!r->inUse) return;
    if (from && (from != r->event || from->socket != r->sock)) return;
    r->state = kStateDisconnecting;
    if (r->onThread > 0) {
        zrlog__print(kTag, ZRLOG_VERBOSE4,
                     "<<< TCP-DISC [%s][%p][%lld]    -- Still on-thread -- Not disconnecting yet",
                     r->peerText, static_cast<void*>(r), (long long)zrsocket_getHandle(r->sock));
        return;
    }
    releaseLocked(r, drop);
}

void KTTCPServer::releaseLocked(ClientRec* r, IKTTCPServerClient** drop) {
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
        if (r->event) {
            zrem__removeEvent(r->event, ZREVENT_REMOVE_CLOSE);
        } else {
            zrsocket_close(r->sock);
        }
    }
    if (r->event) zrevent__dnref(r->event);
    r->event = nullptr;
    r->sock = ZRSOCKET_INVALID;
    r->onThread = 0;
    r->eventsOnThread = 0;
    r->state = kStateUnprobed;
    r->peer = zrsockaddr_s{};
    r->peerLen = 0;
    r->peerText[0] = 0;
    r->held = 0;
    r->noProgress = 0;
    *drop = r->client;
    r->client = nullptr;
    r->inUse = false;
    --inUse_;
    r->nextFree = freeHead_;
    freeHead_ = r;
    zrcond__signal(freed_);
}

}  // namespace

int KTTCPServer__new(IKTTCPServerExt** out, zrem_s* manager, zrtp_s* pool, const char* name,
                     int clientCount, int clientTimeoutMs) {
    *out = new KTTCPServer(manager, pool, name, clientCount, clientTimeoutMs);
    return 0;
}
