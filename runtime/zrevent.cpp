// The event manager: slots, pending lists, a time order (binary heap), the generic poll backend
// and the epoll backend.
#include "runtime/zrevent.h"

#include <sched.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "runtime/zrerror.h"
#include "runtime/zrlog.h"
#include "runtime/zrthread.h"

// The system's own log lines, kept whole so that they can be searched for.
// clang-format off
#define FMT_BAD_DESTROY_ADD "**** BAD DESTROY -- STILL PENDING ADD [%p][%s] -- %d 0x%x %d %lld -- 0x%x %d -- %d\n"
#define FMT_BAD_DESTROY_REMOVE "**** BAD DESTROY -- STILL PENDING REMOVE [%p][%s] -- %d 0x%x %d %lld -- 0x%x %d -- %d\n"
#define FMT_BAD_DESTROY_UPDATE "**** BAD DESTROY -- STILL PENDING UPDATE [%p][%s] -- %d 0x%x %d %lld -- 0x%x %d -- %d\n"
#define FMT_BAD_UPDATE_ADD "**** BAD UPDATE -- STILL PENDING ADD [%p][%s] -- %d 0x%x %d %lld -- 0x%x %d -- %d\n"
#define FMT_BAD_UPDATE_REMOVE "**** BAD UPDATE -- STILL PENDING REMOVE [%p][%s] -- %d 0x%x %d %lld -- 0x%x %d -- %d\n"
#define FMT_BAD_UPDATE_UPDATE "**** BAD UPDATE -- STILL PENDING UPDATE [%p][%s] -- %d 0x%x %d %lld -- 0x%x %d -- %d\n"
#define FMT_TNODE_MISSING "**** DESTROY -- TNODE NOT PRESENT [%p][%s] -- %d 0x%x %d %lld -- 0x%x %d -- %d\n"
#define FMT_CLOSE_TOO_SOON "**** BAD DESTROY -- SOCKET CLOSE TOO SOON [%p][%s] -- %d 0x%x %d %lld -- 0x%x %d -- %d\n"
#define FMT_IGNORE_UPDATE "++++ Ignoring update -- already in that state [%p][%s] -- %d 0x%x %d %lld -- 0x%x %d -- %s\n"
#define FMT_BAD_USAGE "**** BAD USAGE -- zrem__dispatch must be caled from thread that called zrem__new!\n"
// clang-format on

namespace {

const char kTag[] = "ZREVENT";
const char kPollTag[] = "EVPOLL";
const char kGenericTag[] = "EVGEN";
const char kEpollTag[] = "EVEPOLL";

constexpr uint32_t kInterest = 0x0F07;
// The longest one wait of zrem__run lasts; shorter than the connections' read time-outs.
constexpr int kRunWaitMs = 10000;
constexpr uint32_t kState =
    ZREVENT_ACTIVE | ZREVENT_PENDADD | ZREVENT_PENDREMOVE | ZREVENT_PENDUPDATE;

enum { kListNone = 0, kListFree, kListPendAdd, kListPendRemove };

struct List {
    zrevent_s* head = nullptr;
    zrevent_s* tail = nullptr;
};

struct Removal {
    zrevent_remove_fn callback;
    void* data;
};

zrevent_s* const kMarked = reinterpret_cast<zrevent_s*>(static_cast<intptr_t>(-1));

}  // namespace

// The backend's table of operations.
struct zrem_lowhandler_s {
    const char* name;
    int (*init)(zrem_s* manager);
    void (*destroy)(zrem_s* manager);
    int (*add)(zrem_s* manager, zrevent_s* event);
    int (*remove)(zrem_s* manager, zrevent_s* event);
    int (*update)(zrem_s* manager, zrevent_s* event);
    int (*wait)(zrem_s* manager, int ms);
    void (*wake)(zrem_s* manager);
    // Whether add, remove and update may run on any thread (under the manager's lock) while the
    // owner waits: the kernel keeps the watched set, and the wait reads only its own results.
    bool anyThread;
};

struct zrem_s {
    std::atomic<int> stop{0};
    std::atomic<int> stopCode{0};
    // zrem__stop calls still inside their wake: the loop may not end (and the manager may not be
    // destroyed) until they are out, or the wake would touch a freed manager.
    std::atomic<int> stopWakers{0};
    int dispatching = 0;
    // Guarded by mutex: run has returned and no dispatch has begun since. Nothing would carry out
    // a queued removal then (the owner may be waiting for the very thread that asks for it), so a
    // removal that waits is carried out by the asking thread itself.
    bool ended = false;
    zrthread_s* owner = nullptr;
    zrmutex_s* mutex = nullptr;  // guards lists, the time order and event state
    zrevent_s* slots = nullptr;
    int slotCount = 0;
    zrevent_s* freeHead = nullptr;
    List pendingAdd;
    List pendingRemove;
    zrevent_s** heap = nullptr;
    int heapCount = 0;
    uint64_t heapSeq = 0;
    Removal* removals = nullptr;
    const zrem_lowhandler_s* low = nullptr;
    void* lowState = nullptr;
    // The owner's latest clock reading: taken when the wait returns, then at the end of each
    // firing, so that a firing reads the clock once (its start is the previous reading).
    int64_t readingMs = 0;
    // Guarded by mutex: when the owner's wait under way ends at the latest (INT64_MAX: no limit;
    // INT64_MIN: not waiting, the next wait is planned from the time order). A change from another
    // thread wakes the owner only when it needs the wait to end sooner.
    int64_t waitEnd = INT64_MIN;
};

namespace {

std::atomic<zrem_s*> g_default{nullptr};

int32_t refsOf(const zrevent_s* ev) {
    return __atomic_load_n(&ev->refs, __ATOMIC_RELAXED);
}

bool isOwner(zrem_s* m) {
    return zrthread__self() == m->owner;
}

const char* whereIs(const zrevent_s* ev) {
    bool time = ev->heapIndex >= 0;
    bool sock = ev->inSocketSet;
    if (sock && time) return "SOCKET & TIME TREE";
    if (sock) return "SOCKET TREE";
    if (time) return "TIME TREE";
    switch (ev->list) {
        case kListPendAdd:
            return (ev->flags & ZREVENT_PENDUPDATE) ? "PENDUPDATE LIST" : "PENDADD LIST";
        case kListPendRemove:
            return "PENDREMOVE LIST";
        case kListFree:
            return "EMPTY LIST";
        default:
            return (ev->flags & ZREVENT_ACTIVE) ? "ORPHANED?" : "EMPTY LIST";
    }
}

long long socketNumber(const zrevent_s* ev) {
    return ev->socketHandle;
}

// ---- lists -------------------------------------------------------------------------------

void listAppend(List* list, zrevent_s* ev, int which) {
    ev->listNext = nullptr;
    ev->listPrev = list->tail;
    if (list->tail != nullptr) {
        list->tail->listNext = ev;
    } else {
        list->head = ev;
    }
    list->tail = ev;
    ev->list = which;
}

void listRemove(List* list, zrevent_s* ev) {
    if (ev->listPrev != nullptr) {
        ev->listPrev->listNext = ev->listNext;
    } else {
        list->head = ev->listNext;
    }
    if (ev->listNext != nullptr) {
        ev->listNext->listPrev = ev->listPrev;
    } else {
        list->tail = ev->listPrev;
    }
    ev->listNext = ev->listPrev = nullptr;
    ev->list = kListNone;
}

// ---- time order: a min-heap on (next firing, insertion order) ----------------------------

bool earlier(const zrevent_s* a, const zrevent_s* b) {
    if (a->timeKey != b->timeKey) return a->timeKey < b->timeKey;
    return a->heapSeq < b->heapSeq;
}

void heapSet(zrem_s* m, int i, zrevent_s* ev) {
    m->heap[i] = ev;
    ev->heapIndex = i;
}

void heapSiftUp(zrem_s* m, int i) {
    zrevent_s* ev = m->heap[i];
    while (i > 0) {
        int parent = (i - 1) / 2;
        if (!earlier(ev, m->heap[parent])) break;
        heapSet(m, i, m->heap[parent]);
        i = parent;
    }
    heapSet(m, i, ev);
}

void heapSiftDown(zrem_s* m, int i) {
    zrevent_s* ev = m->heap[i];
    for (;;) {
        int child = 2 * i + 1;
        if (child >= m->heapCount) break;
        if (child + 1 < m->heapCount && earlier(m->heap[child + 1], m->heap[child])) ++child;
        if (!earlier(m->heap[child], ev)) break;
        heapSet(m, i, m->heap[child]);
        i = child;
    }
    heapSet(m, i, ev);
}

// The caller hands the heap one reference.
void heapInsert(zrem_s* m, zrevent_s* ev) {
    ev->timeKey = ev->nextFire;
    ev->heapSeq = m->heapSeq++;
    int i = m->heapCount++;
    heapSet(m, i, ev);
    heapSiftUp(m, i);
}

// The heap's reference passes to the caller.
void heapRemove(zrem_s* m, zrevent_s* ev) {
    int i = ev->heapIndex;
    int last = --m->heapCount;
    ev->heapIndex = -1;
    ev->timeKey = 0;
    if (i == last) return;
    heapSet(m, i, m->heap[last]);
    heapSiftDown(m, i);
    heapSiftUp(m, m->heap[i]->heapIndex);
}

bool wantsTime(const zrevent_s* ev) {
    return ev->interval >= 0 && (ev->kind == ZREVENT_TYPE_TIMER || (ev->flags & ZREVENT_TIME));
}

// ---- references --------------------------------------------------------------------------

// A slot going back to the free list must be in no list, tree or pending state.
bool zrevent__sanity_check(zrevent_s* ev) {
    if (ev->flags & (ZREVENT_PENDADD | ZREVENT_PENDREMOVE | ZREVENT_PENDUPDATE)) {
        if (ev->flags & ZREVENT_PENDADD) {
            zrlog__print(kTag, ZRLOG_ERROR, FMT_BAD_DESTROY_ADD, static_cast<void*>(ev), ev->name,
                         ev->kind, ev->flags, ev->interval, socketNumber(ev), ev->pendingFlags,
                         ev->pendingInterval, refsOf(ev));
        } else if (ev->flags & ZREVENT_PENDREMOVE) {
            zrlog__print(kTag, ZRLOG_ERROR, FMT_BAD_DESTROY_REMOVE, static_cast<void*>(ev),
                         ev->name, ev->kind, ev->flags, ev->interval, socketNumber(ev),
                         ev->pendingFlags, ev->pendingInterval, refsOf(ev));
        } else {
            zrlog__print(kTag, ZRLOG_ERROR, FMT_BAD_DESTROY_UPDATE, static_cast<void*>(ev),
                         ev->name, ev->kind, ev->flags, ev->interval, socketNumber(ev),
                         ev->pendingFlags, ev->pendingInterval, refsOf(ev));
        }
        return false;
    }
    if (ev->list != kListNone || ev->heapIndex >= 0 || ev->inSocketSet) {
        zrlog__print(kTag, ZRLOG_ERROR,
                     "**** BAD LIST DESTROY EVENT [%p][%s] -- %d 0x%x %d %lld -- 0x%x %d -- %d\n",
                     static_cast<void*>(ev), ev->name, ev->kind, ev->flags, ev->interval,
                     socketNumber(ev), ev->pendingFlags, ev->pendingInterval, ev->list);
        return false;
    }
    return true;
}

void destroySlot(zrem_s* m, zrevent_s* ev) {
    if (!zrevent__sanity_check(ev)) return;  // leaked rather than reused while still referenced
    zrlog__print(kTag, ZRLOG_DEBUG, "++++ Destroying event [%p][%s] -- %d 0x%x %d %lld\n",
                 static_cast<void*>(ev), ev->name, ev->kind, ev->flags, ev->interval,
                 socketNumber(ev));
    memset(static_cast<void*>(ev), 0, sizeof(*ev));
    ev->manager = m;
    ev->socket = ZRSOCKET_INVALID;
    ev->socketHandle = -1;
    ev->heapIndex = -1;
    ev->pollIndex = -1;
    ev->pendingInterval = -1;
    ev->listNext = m->freeHead;
    ev->list = kListFree;
    m->freeHead = ev;
}

void ref(zrevent_s* ev) {
    zratomic__inc(&ev->refs);
}

// Requires: the manager's mutex is held.
void unrefLocked(zrem_s* m, zrevent_s* ev) {
    int32_t left = zratomic__dec(&ev->refs);
    if (left == 0) destroySlot(m, ev);
    if (left < 0) {
        zrlog__print(kTag, ZRLOG_ERROR, "**** event [%p][%s] released once too often\n",
                     static_cast<void*>(ev), ev->name);
    }
}

// ---- generic backend ---------------------------------------------------------------------

struct Generic {
    zrsocket_t wakePair[2];
    std::atomic<bool> wakePending{false};
    zrsocket_pollfd_s* table = nullptr;
    zrevent_s** events = nullptr;
    int count = 0;
    int capacity = 0;
};

Generic* generic(zrem_s* m) {
    return static_cast<Generic*>(m->lowState);
}

uint16_t pollEventsOf(uint32_t flags) {
    uint16_t events = 0;
    if (flags & ZREVENT_READ) events |= ZRSOCKET_POLLIN;
    if (flags & ZREVENT_WRITE) events |= ZRSOCKET_POLLOUT;
    return events;
}

uint32_t resultFlagsOf(uint16_t revents) {
    uint32_t flags = 0;
    if (revents & ZRSOCKET_POLLIN) flags |= ZREVENT_READ;
    if (revents & ZRSOCKET_POLLPRI) flags |= ZREVENT_PRI;
    if (revents & ZRSOCKET_POLLOUT) flags |= ZREVENT_WRITE;
    if (revents & ZRSOCKET_POLLERR) flags |= ZREVENT_ERR;
    if (revents & ZRSOCKET_POLLHUP) flags |= ZREVENT_HUP;
    return flags;
}

int genericInit(zrem_s* m) {
    auto* g = new (std::nothrow) Generic();
    if (g == nullptr) return ZR_ENOMEM;
    // Entries marked during a pass stay until its end, so room for them is kept as well.
    g->capacity = 2 * m->slotCount + 1;
    g->table = static_cast<zrsocket_pollfd_s*>(
        calloc(static_cast<size_t>(g->capacity), sizeof(zrsocket_pollfd_s)));
    g->events =
        static_cast<zrevent_s**>(calloc(static_cast<size_t>(g->capacity), sizeof(zrevent_s*)));
    if (g->table == nullptr || g->events == nullptr) {
        free(g->table);
        free(g->events);
        delete g;
        return ZR_ENOMEM;
    }
    int rc = zrsocket_socketpair(g->wakePair);
    if (rc < 0) {
        zrlog__print(kGenericTag, ZRLOG_ERROR, "Can't create break socket: %d: %s\n", rc,
                     zrstrerror(rc));
        free(g->table);
        free(g->events);
        delete g;
        return ZR_EIO;
    }
    g->table[0].socket = g->wakePair[0];
    g->table[0].events = ZRSOCKET_POLLIN;
    g->events[0] = nullptr;
    g->count = 1;
    m->lowState = g;
    return 0;
}

void genericDestroy(zrem_s* m) {
    Generic* g = generic(m);
    if (g == nullptr) return;
    zrsocket_close(g->wakePair[0]);
    zrsocket_close(g->wakePair[1]);
    free(g->table);
    free(g->events);
    delete g;
    m->lowState = nullptr;
}

int genericAdd(zrem_s* m, zrevent_s* ev) {
    Generic* g = generic(m);
    if (ev->kind != ZREVENT_TYPE_SOCKET || ev->socket == ZRSOCKET_INVALID) return ZR_EUNSUPP;
    if (g->count >= g->capacity) {
        zrlog__print(kPollTag, ZRLOG_ERROR, "++++ poll table full, event [%s] not watched\n",
                     ev->name);
        return ZR_ENOSPC;
    }
    int i = g->count++;
    g->table[i].socket = ev->socket;
    g->table[i].events = pollEventsOf(ev->flags);
    g->table[i].revents = 0;
    g->events[i] = ev;
    ev->pollIndex = i;
    return 0;
}

void genericCompact(Generic* g, int i) {
    for (int j = i + 1; j < g->count; ++j) {
        g->table[j - 1] = g->table[j];
        g->events[j - 1] = g->events[j];
        if (g->events[j - 1] != kMarked && g->events[j - 1] != nullptr) {
            g->events[j - 1]->pollIndex = j - 1;
        }
    }
    --g->count;
}

int genericRemove(zrem_s* m, zrevent_s* ev) {
    Generic* g = generic(m);
    if (ev->kind != ZREVENT_TYPE_SOCKET || ev->socket == ZRSOCKET_INVALID) return ZR_EUNSUPP;
    int i = ev->pollIndex;
    if (i <= 0 || i >= g->count || g->events[i] != ev) return ZR_ENOENT;
    ev->pollIndex = -1;
    if (m->dispatching > 0) {
        // The wait may be walking the table: leave the entry in place until the walk ends.
        zrlog__print(kPollTag, ZRLOG_DEBUG, "++++ Just marking for later removal [%d]\n", i);
        g->table[i].socket = ZRSOCKET_INVALID;
        g->table[i].events = 0;
        g->events[i] = kMarked;
        return 0;
    }
    zrlog__print(kPollTag, ZRLOG_DEBUG, "++++ Removing event [%d]\n", i);
    genericCompact(g, i);
    return 0;
}

int genericUpdate(zrem_s* m, zrevent_s* ev) {
    Generic* g = generic(m);
    uint16_t events = pollEventsOf(ev->flags);
    if (events == 0) {
        if (ev->pollIndex > 0) return genericRemove(m, ev);
        return 0;
    }
    int i = ev->pollIndex;
    if (i > 0 && i < g->count && g->events[i] == ev) {
        zrlog__print(kPollTag, ZRLOG_DEBUG, "++++ Updating socket flags [%d] 0x%x -> 0x%x\n", i,
                     g->table[i].events, events);
        g->table[i].events = events;
        return 0;
    }
    return genericAdd(m, ev);
}

void genericWake(zrem_s* m) {
    Generic* g = generic(m);
    // One byte in flight is enough; the loop re-arms after draining.
    if (g->wakePending.exchange(true)) return;
    zrsocket_send(g->wakePair[1], "x", 1, 0);
}

int zrem__fire(zrem_s* m, zrevent_s* ev, int kind, uint32_t result, void* pointer);

void genericCompactMarked(Generic* g) {
    for (int i = g->count - 1; i > 0; --i) {
        if (g->events[i] == kMarked) {
            zrlog__print(kPollTag, ZRLOG_DEBUG, "++++ Removing marked for later removal [%d]\n", i);
            genericCompact(g, i);
        }
    }
}

int genericWait(zrem_s* m, int ms) {
    Generic* g = generic(m);
    if (ms < 0) ms = -1;
    genericCompactMarked(g);  // marked by timer callbacks and removals after the last walk
    zrlog__print(kGenericTag, ZRLOG_DEBUG,
                 "<--- Calling zrsocket_poll() with %d fds and %d timeout\n", g->count, ms);
    for (int i = 0; i < g->count; ++i) g->table[i].revents = 0;
    int rc = zrsocket_poll(g->table, g->count, ms);
    m->readingMs = zrtime__getTicks();
    if (rc == ZR_EINTR) {
        zrlog__print(kGenericTag, ZRLOG_DEBUG,
                     "---> zrsocket_poll() interrupted -- returning up stack...\n");
        return 0;
    }
    if (rc < 0) {
        zrlog__print(kGenericTag, ZRLOG_ERROR, "zrsocket_poll failed: %d\n", rc);
        return rc;
    }
    zrlog__print(kGenericTag, ZRLOG_DEBUG, "---> zrsocket_poll() returned %d fds\n", rc);
    int fired = 0;
    int walked = g->count;  // entries added by callbacks wait for the next pass
    for (int i = 0; i < walked; ++i) {
        uint16_t revents = g->table[i].revents;
        if (revents == 0) continue;
        zrevent_s* ev = g->events[i];
        if (ev == kMarked) continue;
        if (revents & ZRSOCKET_POLLNVAL) {
            zrlog__print(kGenericTag, ZRLOG_WARNING,
                         " --  [%d] Event 0x%x -- File descriptor closed!\n", i, revents);
            if (ev != nullptr) ev->pollIndex = -1;
            g->table[i].socket = ZRSOCKET_INVALID;
            g->table[i].events = 0;
            g->events[i] = kMarked;
            continue;
        }
        if (i == 0) {
            // Wakers send one byte while none is pending, so one receive drains the pair.
            char drain[32];
            zrsocket_recv(g->wakePair[0], drain, sizeof(drain), 0);
            g->wakePending.store(false);
            continue;
        }
        fired += zrem__fire(m, ev, 2, resultFlagsOf(revents), nullptr);
    }
    genericCompactMarked(g);
    return fired;
}

// ---- epoll backend -----------------------------------------------------------------------
// Same contract as the generic backend (level-triggered; only the owner adds, changes and
// removes watches), but the kernel keeps the watched set: a pass costs what is ready.

constexpr uint64_t kEpollWakeTag = ~uint64_t(0);

// The watch's place and mark are set under the manager's lock, by any thread, and read by the
// owner's wait without it: the epoll calls order them, these accesses keep them whole.
int watchOf(const zrevent_s* ev) {
    return __atomic_load_n(&ev->pollIndex, __ATOMIC_RELAXED);
}
uint32_t tagOf(const zrevent_s* ev) {
    return __atomic_load_n(&ev->lowTag, __ATOMIC_RELAXED);
}
void setWatch(zrevent_s* ev, int pollIndex, uint32_t tag) {
    __atomic_store_n(&ev->lowTag, tag, __ATOMIC_RELAXED);
    __atomic_store_n(&ev->pollIndex, pollIndex, __ATOMIC_RELAXED);
}

struct Epoll {
    int fd = -1;
    zrsocket_t wakePair[2] = {ZRSOCKET_INVALID, ZRSOCKET_INVALID};
    std::atomic<bool> wakePending{false};
    epoll_event* ready = nullptr;
    int readyCap = 0;
    uint32_t nextTag = 0;
    // The event watching each descriptor: a descriptor closed by another owner while watched
    // and reused by a new socket must not lose the new watch when the old event goes.
    std::vector<zrevent_s*> byFd;
};

Epoll* epollOf(zrem_s* m) {
    return static_cast<Epoll*>(m->lowState);
}

uint32_t epollEventsOf(uint32_t flags) {
    uint32_t events = 0;
    if (flags & ZREVENT_READ) events |= EPOLLIN;
    if (flags & ZREVENT_WRITE) events |= EPOLLOUT;
    return events;
}

uint32_t resultFlagsOfEpoll(uint32_t events) {
    uint32_t flags = 0;
    if (events & EPOLLIN) flags |= ZREVENT_READ;
    if (events & EPOLLPRI) flags |= ZREVENT_PRI;
    if (events & EPOLLOUT) flags |= ZREVENT_WRITE;
    if (events & EPOLLERR) flags |= ZREVENT_ERR;
    if (events & EPOLLHUP) flags |= ZREVENT_HUP;
    return flags;
}

void epollDestroy(zrem_s* m) {
    Epoll* e = epollOf(m);
    if (e == nullptr) return;
    if (e->fd >= 0) close(e->fd);
    if (e->wakePair[0] != ZRSOCKET_INVALID) zrsocket_close(e->wakePair[0]);
    if (e->wakePair[1] != ZRSOCKET_INVALID) zrsocket_close(e->wakePair[1]);
    free(e->ready);
    delete e;
    m->lowState = nullptr;
}

int epollInit(zrem_s* m) {
    auto* e = new (std::nothrow) Epoll();
    if (e == nullptr) return ZR_ENOMEM;
    m->lowState = e;
    e->readyCap = m->slotCount + 1 < 1024 ? m->slotCount + 1 : 1024;
    e->ready = static_cast<epoll_event*>(calloc(size_t(e->readyCap), sizeof(epoll_event)));
    e->fd = epoll_create1(EPOLL_CLOEXEC);
    if (e->ready == nullptr || e->fd < 0) {
        int rc = e->ready == nullptr ? ZR_ENOMEM : ZR_EIO;
        zrlog__print(kEpollTag, ZRLOG_ERROR, "Can't create epoll set: %d\n", errno);
        epollDestroy(m);
        return rc;
    }
    int rc = zrsocket_socketpair(e->wakePair);
    if (rc < 0) {
        zrlog__print(kEpollTag, ZRLOG_ERROR, "Can't create break socket: %d: %s\n", rc,
                     zrstrerror(rc));
        e->wakePair[0] = e->wakePair[1] = ZRSOCKET_INVALID;
        epollDestroy(m);
        return ZR_EIO;
    }
    epoll_event w{};
    w.events = EPOLLIN;
    w.data.u64 = kEpollWakeTag;
    if (epoll_ctl(e->fd, EPOLL_CTL_ADD, zrsocket_getDescriptor(e->wakePair[0]), &w) != 0) {
        epollDestroy(m);
        return ZR_EIO;
    }
    return 0;
}

int epollAdd(zrem_s* m, zrevent_s* ev) {
    Epoll* e = epollOf(m);
    if (ev->kind != ZREVENT_TYPE_SOCKET || ev->socket == ZRSOCKET_INVALID) return ZR_EUNSUPP;
    int fd = zrsocket_getDescriptor(ev->socket);
    if (fd < 0) return ZR_EINVAL;
    const uint32_t tag = ++e->nextTag;
    // Marked before the kernel can report it: the owner's wait checks results against the mark.
    setWatch(ev, -1, tag);
    epoll_event w{};
    w.events = epollEventsOf(ev->flags);
    w.data.u64 = uint64_t(ev - m->slots) | (uint64_t(tag) << 32);
    int rc = epoll_ctl(e->fd, EPOLL_CTL_ADD, fd, &w);
    // A watch left by an event whose descriptor another owner closed and reused is taken over.
    if (rc != 0 && errno == EEXIST) rc = epoll_ctl(e->fd, EPOLL_CTL_MOD, fd, &w);
    if (rc != 0) {
        zrlog__print(kEpollTag, ZRLOG_ERROR, "++++ epoll add failed, event [%s] not watched: %d\n",
                     ev->name, errno);
        return ZR_EIO;
    }
    if (size_t(fd) >= e->byFd.size()) e->byFd.resize(size_t(fd) + 64, nullptr);
    e->byFd[size_t(fd)] = ev;
    // The descriptor is kept here: the socket may be closed by another owner before the removal.
    setWatch(ev, fd + 1, tag);
    return 0;
}

int epollRemove(zrem_s* m, zrevent_s* ev) {
    Epoll* e = epollOf(m);
    if (ev->kind != ZREVENT_TYPE_SOCKET || ev->socket == ZRSOCKET_INVALID) return ZR_EUNSUPP;
    if (ev->pollIndex <= 0) return ZR_ENOENT;
    int fd = ev->pollIndex - 1;
    setWatch(ev, -1, 0);  // results of this watch still in the pass's batch are ignored
    if (size_t(fd) >= e->byFd.size() || e->byFd[size_t(fd)] != ev) return 0;
    e->byFd[size_t(fd)] = nullptr;
    // Fails harmlessly when another owner already closed the descriptor (the kernel dropped it).
    epoll_ctl(e->fd, EPOLL_CTL_DEL, fd, nullptr);
    return 0;
}

int epollUpdate(zrem_s* m, zrevent_s* ev) {
    Epoll* e = epollOf(m);
    uint32_t events = epollEventsOf(ev->flags);
    // No interest: not watched at all, so that hang-ups and errors are not reported either.
    if (events == 0) return ev->pollIndex > 0 ? epollRemove(m, ev) : 0;
    if (ev->pollIndex <= 0) return epollAdd(m, ev);
    epoll_event w{};
    // Same watch, new interest: results of the old interest still in the batch stay valid.
    w.events = events;
    w.data.u64 = uint64_t(ev - m->slots) | (uint64_t(ev->lowTag) << 32);
    if (epoll_ctl(e->fd, EPOLL_CTL_MOD, ev->pollIndex - 1, &w) == 0) return 0;
    epollRemove(m, ev);
    return epollAdd(m, ev);
}

void epollWake(zrem_s* m) {
    Epoll* e = epollOf(m);
    if (e->wakePending.exchange(true)) return;
    zrsocket_send(e->wakePair[1], "x", 1, 0);
}

int epollWait(zrem_s* m, int ms) {
    Epoll* e = epollOf(m);
    if (ms < 0) ms = -1;
    int n = epoll_wait(e->fd, e->ready, e->readyCap, ms);
    const int waitErrno = errno;
    m->readingMs = zrtime__getTicks();
    if (n < 0) {
        if (waitErrno == EINTR) return 0;
        zrlog__print(kEpollTag, ZRLOG_ERROR, "epoll_wait failed: %d\n", waitErrno);
        return ZR_EIO;
    }
    int fired = 0;
    for (int i = 0; i < n; ++i) {
        uint64_t tag = e->ready[i].data.u64;
        if (tag == kEpollWakeTag) {
            char drain[32];
            zrsocket_recv(e->wakePair[0], drain, sizeof(drain), 0);
            e->wakePending.store(false);
            continue;
        }
        uint32_t slot = uint32_t(tag & 0xFFFFFFFFu);
        if (slot >= uint32_t(m->slotCount)) continue;
        zrevent_s* ev = &m->slots[slot];
        // A watch removed or replaced by an earlier callback of this pass.
        if (watchOf(ev) <= 0 || tagOf(ev) != uint32_t(tag >> 32)) continue;
        fired += zrem__fire(m, ev, 2, resultFlagsOfEpoll(e->ready[i].events), nullptr);
    }
    return fired;
}

const zrem_lowhandler_s kLowHandlers[] = {
    {"generic", genericInit, genericDestroy, genericAdd, genericRemove, genericUpdate, genericWait,
     genericWake, false},
    {"epoll", epollInit, epollDestroy, epollAdd, epollRemove, epollUpdate, epollWait, epollWake,
     true},
};

// ---- the manager -------------------------------------------------------------------------

void wake(zrem_s* m) {
    m->low->wake(m);
}

void waitStopWakers(zrem_s* m) {
    while (m->stopWakers.load() > 0) sched_yield();
}

int zrem__fire(zrem_s* m, zrevent_s* ev, int kind, uint32_t result, void* pointer) {
    zrmutex__lock(m->mutex);  // other threads change the flags (under the lock)
    uint32_t flags = ev->flags;
    zrmutex__unlock(m->mutex);
    if (!(flags & ZREVENT_ACTIVE) || (flags & ZREVENT_PENDREMOVE) ||
        !(result & ((flags & 0x0007) | 0x0F00))) {
        zrlog__print(kTag, ZRLOG_WARNING,
                     "++++ Ignoring event [%p][%s] {%d 0x%x} -- %d 0x%x %d %lld -- %d -- %s\n",
                     static_cast<void*>(ev), ev->name, kind, result, ev->kind, flags, ev->interval,
                     socketNumber(ev), refsOf(ev), whereIs(ev));
        return 0;
    }
    zrlog__print(kTag, ZRLOG_DEBUG, "++++ Firing event [%p][%s] {%d 0x%x} -- %d 0x%x %d %lld\n",
                 static_cast<void*>(ev), ev->name, kind, result, ev->kind, flags, ev->interval,
                 socketNumber(ev));
    int64_t start = m->readingMs;
    ref(ev);  // the callback may remove the event; the slot must outlive the call
    if (ev->callback != nullptr) ev->callback(ev, kind, result, 0, pointer);
    int64_t end = zrtime__getTicks();
    m->readingMs = end;

    int64_t between = start - ev->lastFire;
    int64_t spent = end - start;
    ev->fireCount++;
    ev->sumBetween += between;
    if (between > ev->maxBetween) ev->maxBetween = between;
    if (between < ev->minBetween) ev->minBetween = between;
    ev->sumCallback += spent;
    if (spent > ev->maxCallback) ev->maxCallback = spent;
    if (spent < ev->minCallback) ev->minCallback = spent;

    // Under the lock: another thread may have changed the interval during the callback.
    zrmutex__lock(m->mutex);
    ev->lastFire = end;
    ev->nextFire = end + (ev->interval > 0 ? ev->interval : 0);
    if ((ev->flags & ZREVENT_ACTIVE) && wantsTime(ev)) {
        if (ev->heapIndex >= 0) {
            heapRemove(m, ev);  // the heap's reference stays with the re-insertion
        } else {
            ref(ev);
        }
        heapInsert(m, ev);
    }
    unrefLocked(m, ev);
    zrmutex__unlock(m->mutex);
    return 1;
}

// Requires: the mutex is held and the caller holds a reference to the event.
void zrem__removeEventInternal(zrem_s* m, zrevent_s* ev, int removeFlags) {
    zrlog__print(kTag, ZRLOG_DEBUG, "---- Removing pending event [%p][%s] -- %d 0x%x %d %lld\n",
                 static_cast<void*>(ev), ev->name, ev->kind, ev->flags, ev->interval,
                 socketNumber(ev));
    // A queued removal may already have been taken out of the time order by the timer step.
    bool queued = (ev->flags & ZREVENT_PENDREMOVE) != 0;
    ev->flags &= ~(ZREVENT_ACTIVE | ZREVENT_PENDADD);
    ev->flags |= ZREVENT_PENDREMOVE;
    if (ev->heapIndex >= 0) {
        heapRemove(m, ev);
        unrefLocked(m, ev);
    } else if (wantsTime(ev) && !ev->timerInFlight && !queued) {
        zrlog__print(kTag, ZRLOG_ERROR, FMT_TNODE_MISSING, static_cast<void*>(ev), ev->name,
                     ev->kind, ev->flags, ev->interval, socketNumber(ev), ev->pendingFlags,
                     ev->pendingInterval, refsOf(ev));
    }
    if (ev->kind == ZREVENT_TYPE_SOCKET) {
        if (ev->socket == ZRSOCKET_INVALID) {
            zrlog__print(kTag, ZRLOG_ERROR, FMT_CLOSE_TOO_SOON, static_cast<void*>(ev), ev->name,
                         ev->kind, ev->flags, ev->interval, socketNumber(ev), ev->pendingFlags,
                         ev->pendingInterval, refsOf(ev));
        } else {
            if (ev->pollIndex > 0) m->low->remove(m, ev);
            if (removeFlags & ZREVENT_REMOVE_CLOSE) {
                zrlog__print(kTag, ZRLOG_DEBUG, "(-) Closed socket [%lld]\n", socketNumber(ev));
                zrsocket_close(ev->socket);
                ev->socket = ZRSOCKET_INVALID;
            }
        }
    }
    if (ev->removeWaiter != nullptr) {
        zrlog__print(kTag, ZRLOG_DEBUG, "(-) Notify remove waiter [%p]\n",
                     static_cast<void*>(ev->removeWaiter));
        zrcond__broadcast(ev->removeWaiter);
    }
    if (ev->inSocketSet) {
        ev->inSocketSet = false;
        unrefLocked(m, ev);
    }
}

// Requires: the mutex is held and the caller holds a reference to the event.
void zrem__updateEventInternal(zrem_s* m, zrevent_s* ev) {
    // A firing under way sets the next firing itself when its callback returns.
    const bool timed = ev->heapIndex >= 0 || ev->timerInFlight;
    if (ev->heapIndex >= 0) {
        heapRemove(m, ev);
        unrefLocked(m, ev);
    }
    ev->flags = (ev->flags & kState) | (ev->pendingFlags & kInterest);
    ev->interval = ev->pendingInterval;
    ev->pendingFlags = 0;
    ev->pendingInterval = -1;
    if (wantsTime(ev)) {
        // An event that had no time interest kept the next firing of long ago: counting from
        // then would fire it at once, so time interest starts over from now.
        if (!timed) ev->nextFire = zrtime__getTicks() + (ev->interval > 0 ? ev->interval : 0);
        ref(ev);
        heapInsert(m, ev);
    }
    if (ev->kind == ZREVENT_TYPE_SOCKET) m->low->update(m, ev);
}

void logSlots(zrem_s* m) {
    for (int i = 0; i < m->slotCount; ++i) {
        const zrevent_s* ev = &m->slots[i];
        zrlog__print(kTag, ZRLOG_ERROR, "    [%3d][%s] %d 0x%x %d %lld %s\n", i, ev->name, ev->kind,
                     ev->flags, ev->interval, socketNumber(ev), whereIs(ev));
    }
}

// Under the mutex, on the owner's thread, outside a wait: carries out the queued removals,
// wakes their waiters and keeps their callbacks in m->removals. Answers how many were kept.
int takeQueuedRemovals(zrem_s* m) {
    int removals = 0;
    while (m->pendingRemove.head != nullptr) {
        zrevent_s* ev = m->pendingRemove.head;
        if (removals < m->slotCount) {
            m->removals[removals++] = Removal{ev->removeCallback, ev->data};
        }
        ev->removeCallback = nullptr;
        zrem__removeEventInternal(m, ev, ev->removeFlags);
        listRemove(&m->pendingRemove, ev);
        ev->flags &= ~ZREVENT_PENDREMOVE;
        if (ev->removeWaiter != nullptr) zrcond__broadcast(ev->removeWaiter);
        unrefLocked(m, ev);
    }
    return removals;
}

// Without the mutex: the callbacks takeQueuedRemovals kept.
void callRemovalCallbacks(zrem_s* m, int removals) {
    for (int i = 0; i < removals; ++i) {
        if (m->removals[i].callback != nullptr) m->removals[i].callback(m->removals[i].data);
    }
}

}  // namespace

int zrem__new(zrem_s** out, int slots, const char* lowHandler) {
    if (out == nullptr || slots <= 0) return ZR_EINVAL;
    *out = nullptr;
    auto* m = new (std::nothrow) zrem_s();
    if (m == nullptr) return ZR_ENOMEM;
    m->low = &kLowHandlers[0];
    for (const zrem_lowhandler_s& low : kLowHandlers) {
        if (lowHandler != nullptr && strcmp(lowHandler, low.name) == 0) {
            m->low = &low;
            zrlog__print(kTag, ZRLOG_INFO, "Using Low Handler '%s'\n", low.name);
        }
    }
    m->owner = zrthread__self();
    m->slotCount = slots;
    m->slots = static_cast<zrevent_s*>(calloc(static_cast<size_t>(slots), sizeof(zrevent_s)));
    m->heap = static_cast<zrevent_s**>(calloc(static_cast<size_t>(slots), sizeof(zrevent_s*)));
    m->removals = static_cast<Removal*>(calloc(static_cast<size_t>(slots), sizeof(Removal)));
    int rc = (m->slots && m->heap && m->removals) ? zrmutex__new_named(&m->mutex, "zrevent.c:252")
                                                  : ZR_ENOMEM;
    if (rc == 0) rc = m->low->init(m);
    if (rc < 0) {
        if (m->mutex != nullptr) zrmutex__destroy(m->mutex);
        free(m->slots);
        free(m->heap);
        free(m->removals);
        delete m;
        return rc;
    }
    for (int i = slots - 1; i >= 0; --i) {
        zrevent_s* ev = &m->slots[i];
        ev->manager = m;
        ev->socket = ZRSOCKET_INVALID;
        ev->socketHandle = -1;
        ev->heapIndex = -1;
        ev->pollIndex = -1;
        ev->pendingInterval = -1;
        ev->list = kListFree;
        ev->listNext = m->freeHead;
        m->freeHead = ev;
    }
    *out = m;
    return 0;
}

int zrem__destroy(zrem_s* m) {
    if (m == nullptr) return 0;
    zrem_s* expected = m;
    g_default.compare_exchange_strong(expected, nullptr);
    waitStopWakers(m);
    for (zrevent_s* ev = m->pendingRemove.head; ev != nullptr; ev = ev->listNext) {
        // Removals queued after the loop stopped still owe their socket's close.
        if ((ev->removeFlags & ZREVENT_REMOVE_CLOSE) && ev->socket != ZRSOCKET_INVALID) {
            zrsocket_close(ev->socket);
            ev->socket = ZRSOCKET_INVALID;
        }
        if (ev->removeCallback != nullptr) ev->removeCallback(ev->data);
    }
    m->low->destroy(m);
    zrmutex__destroy(m->mutex);
    free(m->slots);
    free(m->heap);
    free(m->removals);
    delete m;
    return 0;
}

int zrem__setDefault(zrem_s* manager) {
    g_default.store(manager);
    return 0;
}

zrem_s* zrem__getDefault() {
    return g_default.load();
}

int zrem__newEvent(zrem_s* manager, zrevent_s** out, const char* name, int kind, uint32_t flags,
                   int interval, zrsocket_t socket, zrevent_callback_fn callback, void* data) {
    return zrem__newEventEx(manager, out, name, kind, flags, interval, socket, callback, data,
                            nullptr);
}

int zrem__newEventEx(zrem_s* m, zrevent_s** out, const char* name, int kind, uint32_t flags,
                     int interval, zrsocket_t socket, zrevent_callback_fn callback, void* data,
                     zrevent_remove_fn removeCallback) {
    if (out != nullptr) *out = nullptr;
    if (name == nullptr) name = "";
    bool valid = m != nullptr;
    flags &= kInterest;
    if (kind == ZREVENT_TYPE_TIMER) {
        valid = valid && interval >= 0;
        flags |= ZREVENT_TIME;
    } else if (kind == ZREVENT_TYPE_SOCKET) {
        valid = valid && socket != ZRSOCKET_INVALID && socket != nullptr &&
                !(interval > 0 && !(flags & ZREVENT_TIME)) &&
                !((flags & ZREVENT_TIME) && interval < 0);
    } else {
        valid = false;
    }
    if (!valid) {
        zrlog__print(kTag, ZRLOG_WARNING, "Invalid Argument: event [%s] %d 0x%x %d\n", name, kind,
                     flags, interval);
        return ZR_EINVAL;
    }
    zrlog__print(kTag, ZRLOG_DEBUG, "++++ Creating event [%s] -- %d 0x%x %d %p\n", name, kind,
                 flags, interval, static_cast<void*>(socket));

    ZRMutexLock lock(m->mutex);
    zrevent_s* ev = m->freeHead;
    if (ev == nullptr) {
        zrlog__print(kTag, ZRLOG_ERROR, "**** No room to creating event [%s] -- %d 0x%x %d %p\n",
                     name, kind, flags, interval, static_cast<void*>(socket));
        logSlots(m);
        return ZR_ENOSPC;
    }
    m->freeHead = ev->listNext;
    ev->listNext = nullptr;
    ev->list = kListNone;
    ev->kind = kind;
    ev->flags = flags | ZREVENT_PENDADD;
    ev->interval = interval;
    ev->socket = kind == ZREVENT_TYPE_SOCKET ? socket : ZRSOCKET_INVALID;
    ev->socketHandle = ev->socket == ZRSOCKET_INVALID
                           ? -1LL
                           : static_cast<long long>(zrsocket_getHandle(ev->socket));
    ev->callback = callback;
    ev->data = data;
    ev->removeCallback = removeCallback;
    snprintf(ev->name, sizeof(ev->name), "%s", name);
    ev->minBetween = 0x7FFFFFFF;
    ev->minCallback = 0x7FFFFFFF;
    ev->manager = m;
    ev->refs = 1;  // held by the pending-add list
    if (out != nullptr) {
        ref(ev);
        *out = ev;
    }
    listAppend(&m->pendingAdd, ev, kListPendAdd);
    lock.unlock();
    if (!isOwner(m)) wake(m);
    return 0;
}

int zrem__updateEvent(zrevent_s* ev, uint32_t flags, int interval) {
    if (ev == nullptr || ev->manager == nullptr) return ZR_EINVAL;
    zrem_s* m = ev->manager;
    flags &= kInterest;
    if (ev->kind == ZREVENT_TYPE_TIMER) flags |= ZREVENT_TIME;
    ZRMutexLock lock(m->mutex);
    zrlog__print(
        kTag, ZRLOG_DEBUG,
        "++++ Attempting to update event [%p][%s] -- %d 0x%x %d %lld -- 0x%x %d [%p][%p]\n",
        static_cast<void*>(ev), ev->name, ev->kind, ev->flags, ev->interval, socketNumber(ev),
        flags, interval, static_cast<void*>(ev->listPrev), static_cast<void*>(ev->listNext));
    if (!(ev->flags & (ZREVENT_ACTIVE | ZREVENT_PENDADD)) || ev->list == kListFree) {
        return ZR_ENOENT;
    }
    if ((ev->flags & kInterest) == flags && ev->interval == interval) {
        zrlog__print(kTag, ZRLOG_DEBUG, FMT_IGNORE_UPDATE, static_cast<void*>(ev), ev->name,
                     ev->kind, ev->flags, ev->interval, socketNumber(ev), flags, interval,
                     whereIs(ev));
        return 0;
    }
    if ((ev->flags & kState) == ZREVENT_PENDADD && ev->list == kListPendAdd) {
        // Never added yet: the add takes the event as it stands now (an accepted connection
        // served before its registration, for one).
        ev->flags = (ev->flags & ~kInterest) | flags;
        ev->interval = interval;
        return 0;
    }
    if (ev->flags & (ZREVENT_PENDADD | ZREVENT_PENDREMOVE | ZREVENT_PENDUPDATE)) {
        if (ev->flags & ZREVENT_PENDUPDATE) {
            zrlog__print(kTag, ZRLOG_ERROR, FMT_BAD_UPDATE_UPDATE, static_cast<void*>(ev), ev->name,
                         ev->kind, ev->flags, ev->interval, socketNumber(ev), flags, interval,
                         refsOf(ev));
        } else if (ev->flags & ZREVENT_PENDREMOVE) {
            // An owner that re-enables its event while another thread removes it (a stop racing
            // the end of a pass) is told it is gone; that is not a usage error.
            zrlog__print(kTag, ZRLOG_DEBUG, FMT_BAD_UPDATE_REMOVE, static_cast<void*>(ev), ev->name,
                         ev->kind, ev->flags, ev->interval, socketNumber(ev), flags, interval,
                         refsOf(ev));
            zrmutex__unlock(m->mutex);
            return ZR_ENOENT;
        } else {
            zrlog__print(kTag, ZRLOG_ERROR, FMT_BAD_UPDATE_ADD, static_cast<void*>(ev), ev->name,
                         ev->kind, ev->flags, ev->interval, socketNumber(ev), flags, interval,
                         refsOf(ev));
        }
        return ZR_EBADSTATE;
    }
    ev->pendingFlags = flags;
    ev->pendingInterval = interval;
    bool wakeOwner = false;
    if (isOwner(m)) {
        ref(ev);
        zrem__updateEventInternal(m, ev);
        unrefLocked(m, ev);
    } else if (m->low->anyThread && ev->kind == ZREVENT_TYPE_SOCKET && !ev->timerInFlight) {
        // Applied here: a pool thread giving a connection back costs the loop no wake-up and
        // no pass of its own. The owner's wait hears the socket from the kernel; only a time-out
        // due before its wait ends needs it woken.
        ref(ev);
        zrem__updateEventInternal(m, ev);
        wakeOwner = ev->heapIndex >= 0 && ev->nextFire < m->waitEnd;
        unrefLocked(m, ev);
    } else {
        zrlog__print(kTag, ZRLOG_DEBUG,
                     "++++ Scheduling Updating event [%p][%s] -- %d 0x%x %d %lld -- 0x%x %d\n",
                     static_cast<void*>(ev), ev->name, ev->kind, ev->flags, ev->interval,
                     socketNumber(ev), flags, interval);
        ev->flags |= ZREVENT_PENDADD | ZREVENT_PENDUPDATE;
        ref(ev);
        listAppend(&m->pendingAdd, ev, kListPendAdd);
        wakeOwner = true;
    }
    lock.unlock();
    if (wakeOwner) wake(m);
    return 0;
}

int zrem__removeEvent(zrevent_s* ev, int removeFlags) {
    if (ev == nullptr || ev->manager == nullptr) return ZR_EINVAL;
    zrem_s* m = ev->manager;
    zrevent_remove_fn callback = nullptr;
    void* data = nullptr;
    bool queued = false;
    int rc = ZR_ENOENT;
    ZRMutexLock lock(m->mutex);
    if (ev->list == kListFree) {
        return ZR_ENOENT;
    }
    ref(ev);
    if (ev->flags & ZREVENT_PENDADD) {
        zrlog__print(kTag, ZRLOG_DEBUG,
                     "---- Scheduling removal of pending event [%p][%s] -- %d 0x%x %d %lld\n",
                     static_cast<void*>(ev), ev->name, ev->kind, ev->flags, ev->interval,
                     socketNumber(ev));
        ev->flags &= ~(ZREVENT_PENDADD | ZREVENT_PENDUPDATE);
        ev->pendingFlags = 0;
        ev->pendingInterval = -1;
        if (ev->list == kListPendAdd) {
            listRemove(&m->pendingAdd, ev);
            unrefLocked(m, ev);
        }
        rc = 0;
        if (!(ev->flags & ZREVENT_ACTIVE)) {
            callback = ev->removeCallback;
            data = ev->data;
            ev->removeCallback = nullptr;
            if ((removeFlags & ZREVENT_REMOVE_CLOSE) && ev->socket != ZRSOCKET_INVALID) {
                zrsocket_close(ev->socket);
                ev->socket = ZRSOCKET_INVALID;
            }
        }
        // An active event whose update was still queued is removed below, not just un-updated.
    }
    if ((ev->flags & ZREVENT_ACTIVE) && !(ev->flags & ZREVENT_PENDREMOVE)) {
        rc = 0;
        if (isOwner(m) || (m->ended && (removeFlags & ZREVENT_REMOVE_WAIT))) {
            callback = ev->removeCallback;
            data = ev->data;
            ev->removeCallback = nullptr;
            zrem__removeEventInternal(m, ev, removeFlags);
            ev->flags &= ~ZREVENT_PENDREMOVE;
        } else {
            zrlog__print(kTag, ZRLOG_DEBUG,
                         "---- Scheduling removal of event [%p][%s] -- %d 0x%x %d %lld\n",
                         static_cast<void*>(ev), ev->name, ev->kind, ev->flags, ev->interval,
                         socketNumber(ev));
            ev->flags |= ZREVENT_PENDREMOVE;
            ev->removeFlags = removeFlags;
            ref(ev);
            listAppend(&m->pendingRemove, ev, kListPendRemove);
            if (removeFlags & ZREVENT_REMOVE_WAIT) {
                zrcond_s* waiter = nullptr;
                if (zrcond__new(&waiter) == 0) {
                    ev->removeWaiter = waiter;
                    wake(m);
                    while (ev->list == kListPendRemove) zrcond__wait(waiter, m->mutex);
                    ev->removeWaiter = nullptr;
                    zrcond__destroy(waiter);
                } else {
                    queued = true;
                }
            } else {
                queued = true;
            }
        }
    }
    unrefLocked(m, ev);
    lock.unlock();
    if (callback != nullptr) callback(data);
    if (queued) wake(m);
    return rc;
}

int zrevent__upref(zrevent_s* ev) {
    if (ev == nullptr) return ZR_EINVAL;
    ref(ev);
    return 0;
}

int zrevent__dnref(zrevent_s* ev) {
    if (ev == nullptr) return 0;
    zrem_s* m = ev->manager;
    zrmutex__lock(m->mutex);
    unrefLocked(m, ev);
    zrmutex__unlock(m->mutex);
    return 0;
}

int zrem__dispatch(zrem_s* m, int unused, int ms) {
    if (m == nullptr) return ZR_EINVAL;
    if (!isOwner(m)) {
        zrlog__print(kTag, ZRLOG_ERROR, FMT_BAD_USAGE);
        return ZR_EBADSTATE;
    }
    int64_t now = zrtime__getTicks();

    zrmutex__lock(m->mutex);
    m->dispatching++;
    m->ended = false;
    while (m->pendingAdd.head != nullptr) {
        zrevent_s* ev = m->pendingAdd.head;
        listRemove(&m->pendingAdd, ev);
        ev->flags &= ~ZREVENT_PENDADD;
        ev->flags |= ZREVENT_ACTIVE;
        ev->lastFire = now;
        ev->nextFire = now + (ev->interval > 0 ? ev->interval : 0);
        if (ev->flags & ZREVENT_PENDUPDATE) {
            ev->flags &= ~ZREVENT_PENDUPDATE;
            zrem__updateEventInternal(m, ev);
        } else {
            if (wantsTime(ev)) {
                ref(ev);
                heapInsert(m, ev);
            }
            if (ev->kind == ZREVENT_TYPE_SOCKET && !ev->inSocketSet) {
                m->low->add(m, ev);
                ev->inSocketSet = true;
                ref(ev);
            }
        }
        unrefLocked(m, ev);
    }
    int timeout = ms < 0 ? -1 : ms;
    if (m->heapCount > 0) {
        int64_t due = m->heap[0]->nextFire - now;
        if (due < 0) due = 0;
        if (due > INT_MAX) due = INT_MAX;
        zrlog__print(kTag, ZRLOG_DEBUG, "<--- Found at least one pending timer event: %lld\n",
                     static_cast<long long>(due));
        if (timeout < 0 || due < timeout) timeout = static_cast<int>(due);
    }
    m->waitEnd = timeout < 0 ? INT64_MAX : now + timeout;
    zrmutex__unlock(m->mutex);

    int rc = m->low->wait(m, timeout);
    if (rc < 0) {
        m->dispatching--;
        return rc;
    }
    int fired = rc;

    zrmutex__lock(m->mutex);
    m->waitEnd = INT64_MIN;
    int64_t reading = m->readingMs;  // the wait's, or the end of its last firing
    while (m->heapCount > 0 && m->heap[0]->nextFire <= reading) {
        zrevent_s* ev = m->heap[0];
        heapRemove(m, ev);  // its reference is ours now
        if (!(ev->flags & ZREVENT_PENDREMOVE)) {
            ev->timerInFlight = true;
            zrmutex__unlock(m->mutex);
            fired += zrem__fire(m, ev, 1, ZREVENT_TIME, &reading);
            zrmutex__lock(m->mutex);
            ev->timerInFlight = false;
        }
        unrefLocked(m, ev);
    }

    int removals = takeQueuedRemovals(m);
    zrmutex__unlock(m->mutex);
    callRemovalCallbacks(m, removals);
    m->dispatching--;
    return fired;
}

int zrem__run(zrem_s* m) {
    if (m == nullptr) return ZR_EINVAL;
    while (!m->stop.load()) {
        // A wait without end would make every change from another thread that brings a time-out
        // wake the loop, however far off that time-out lies (a pool thread giving back each
        // connection it served); a bounded wait needs a wake only for one due before it ends.
        int rc = zrem__dispatch(m, 0, kRunWaitMs);
        if (rc == ZR_EBADSTATE) return rc;
    }
    waitStopWakers(m);
    // A removal queued after the last pass took the queue would wait for a loop that no longer
    // turns: it is carried out here, and later ones that wait by their own threads.
    zrmutex__lock(m->mutex);
    m->ended = true;
    int removals = takeQueuedRemovals(m);
    zrmutex__unlock(m->mutex);
    callRemovalCallbacks(m, removals);
    return m->stopCode.load();
}

int zrem__stop(zrem_s* m, int code) {
    if (m == nullptr) return ZR_EINVAL;
    // Counted before the flag is raised, so a loop that sees the flag also sees this call.
    m->stopWakers.fetch_add(1);
    m->stopCode.store(code);
    m->stop.store(1);
    wake(m);
    m->stopWakers.fetch_sub(1);
    return 0;
}

int zrem__signalMessage(zrem_s* manager, int message, void* data) {
    zrlog__print(kTag, ZRLOG_ERROR, "message events are not supported\n");
    return ZR_ENOTIMPL;
}

int zrem__snapshot(zrem_s* m, zrem_snapshot_s* out, zrevent_s* slots, int room) {
    if (!m || !out || room < 0 || (room > 0 && !slots)) return ZR_EINVAL;
    ZRMutexLock lock(m->mutex);
    auto count = [](zrevent_s* e) {
        int n = 0;
        for (; e; e = e->listNext) ++n;
        return n;
    };
    out->dispatching = m->dispatching;
    out->slotCount = m->slotCount;
    out->nFree = count(m->freeHead);
    out->nPendingAdd = count(m->pendingAdd.head);
    out->nPendingRemove = count(m->pendingRemove.head);
    int n = room < m->slotCount ? room : m->slotCount;
    for (int i = 0; i < n; ++i) slots[i] = m->slots[i];
    return n;
}
