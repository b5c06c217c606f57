// Threads, keys, locks, condition variables, atomics and clocks on pthreads.
#include "runtime/zrthread.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "runtime/zrerror.h"
#include "runtime/zrlog.h"

// A key is a table position plus the generation that position had at creation. Positions are
// reused: when the key at index 0, generation 1 is destroyed, the next key gets index 0,
// generation 2, and a value a thread stored under generation 1 then reads as null.
struct zrthreadkey_s {
    size_t index;
    uint64_t generation;
    // Fixed at creation: a replacing set reads it here, not from the table behind its lock
    // (every HTTP exchange sets and clears keys on each serving thread).
    zrthreadkey_dtor dtor;
};

namespace {

struct KeySlot {
    // Stays 0 until the first set. Keys start at generation 1, so an untouched slot matches no
    // key.
    uint64_t generation = 0;  // generation of the key that set this value
    void* value = nullptr;
};

// The process-wide side of a key, guarded by keyTableLock. The generation survives destruction so
// that the next key at this position gets a higher one.
struct KeyEntry {
    bool inUse = false;
    uint64_t generation = 0;
    zrthreadkey_dtor dtor = nullptr;
};

}  // namespace

struct zrthread_s {
    pthread_t handle{};
    uint64_t tid = 0;
    // True for a thread that zrthread__new did not start. Its record cannot be joined, detached or
    // destroyed, and its key destructors do not run at thread end, since only trampoline runs
    // them.
    bool adopted = false;
    bool detached = false;  // guarded by stateLock
    // With detached it settles who frees a detached record: whichever of trampoline and
    // zrthread__detach sets its flag second finds the other one set and deletes.
    bool finished = false;  // guarded by stateLock
    std::mutex stateLock;
    zrthread_fn fn = nullptr;
    void* arg = nullptr;
    void* stackMarker = nullptr;
    size_t stackSize = ZRTHREAD_STACK_SIZE;
    char name[ZRTHREAD_NAME_MAX + 1] = {};
    std::vector<KeySlot> keys;  // touched only by the owning thread
};

namespace {

thread_local zrthread_s* tlsSelf = nullptr;

// Function-local statics are built on first use, so keys can also be created from static
// initialisers in other files.
std::mutex& keyTableLock() {
    static std::mutex m;
    return m;
}
std::vector<KeyEntry>& keyTable() {
    static std::vector<KeyEntry> t;
    return t;
}

// Adopted records stay reachable here so that they live (and are not reported as leaks) until
// the process ends.
std::mutex adoptedLock;
// A pointer that is never deleted: no exit-time destructor tears the list down while a thread may
// still be adopting itself.
std::vector<zrthread_s*>* adoptedRecords = nullptr;

uint64_t currentTid() {
    return static_cast<uint64_t>(syscall(SYS_gettid));
}

// Linux takes at most 15 characters and a terminator and refuses a longer name outright, so the
// name is cut first. The record keeps the longer form.
void setOsName(const char* name) {
    char shortName[16];
    snprintf(shortName, sizeof shortName, "%s", name);
    pthread_setname_np(pthread_self(), shortName);
}

void* trampoline(void* p) {
    auto* t = static_cast<zrthread_s*>(p);
    int marker = 0;
    // This frame lasts until the thread ends, so the address marks the outer end of the stack that
    // fn uses.
    t->stackMarker = &marker;
    t->tid = currentTid();
    // Must precede fn: otherwise zrthread__self would adopt this thread under a second record, and
    // the keys set there would be missed by the loop below.
    tlsSelf = t;
    {
        std::lock_guard<std::mutex> g(t->stateLock);
        if (t->name[0] == '\0') snprintf(t->name, sizeof t->name, "%lu", (unsigned long)t->tid);
    }
    setOsName(t->name);

    t->fn(t->arg);

    // Key destructors run in slot order for values still set; the values are left in place.
    for (size_t i = 0; i < t->keys.size(); ++i) {
        // A copy, because a destructor may set keys and reallocate the vector. The loop also
        // rereads the size, so slots added that way are visited, while a value set into an earlier
        // slot is not.
        KeySlot slot = t->keys[i];
        if (slot.value == nullptr) continue;
        zrthreadkey_dtor dtor = nullptr;
        {
            // The lock covers the lookup only. The destructor runs outside it and may create or
            // destroy keys itself. A key destroyed meanwhile, or its position taken by a newer
            // key, leaves dtor null and the value untouched.
            std::lock_guard<std::mutex> g(keyTableLock());
            auto& table = keyTable();
            if (i < table.size() && table[i].inUse && table[i].generation == slot.generation)
                dtor = table[i].dtor;
        }
        if (dtor) dtor(slot.value);
    }

    tlsSelf = nullptr;
    bool freeSelf;
    {
        // The scope ends before the delete because the lock is part of the record. If the thread
        // is not detached, the record stays for zrthread__join or zrthread__destroy.
        std::lock_guard<std::mutex> g(t->stateLock);
        t->finished = true;
        freeSelf = t->detached;
    }
    if (freeSelf) delete t;
    return nullptr;
}

}  // namespace

// The new thread may run, and even finish, before *out is set, so fn should find its own record
// through zrthread__self. On failure after the argument check *out is null.
int zrthread__new(zrthread_s** out, zrthread_fn fn, void* arg, const char* name) {
    if (!out || !fn) return ZR_EINVAL;
    *out = nullptr;
    auto* t = new (std::nothrow) zrthread_s;
    if (!t) return ZR_EUNSPEC;
    if (name) snprintf(t->name, sizeof t->name, "%s", name);
    t->fn = fn;
    t->arg = arg;

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, ZRTHREAD_STACK_SIZE);
    int rc = pthread_create(&t->handle, &attr, trampoline, t);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        zrlog__print("THREAD", ZRLOG_ERROR, "pthread_create '%s' failed: %d\n", t->name, rc);
        delete t;
        return ZR_EUNSPEC;
    }
    *out = t;
    return 0;
}

// Waits for the thread but keeps the record, which zrthread__destroy frees. A zeroed handle marks
// a joined thread, so joining again answers 0 at once.
int zrthread__join(zrthread_s* t) {
    if (!t || t->adopted || t->detached) return ZR_EUNSPEC;
    {
        std::lock_guard<std::mutex> g(t->stateLock);
        if (t->handle == pthread_t{}) return 0;  // joined already
    }
    // Called without stateLock: the ending thread takes that lock in trampoline, so holding it
    // here would leave both waiting for ever.
    if (pthread_join(t->handle, nullptr) != 0) return ZR_EUNSPEC;
    std::lock_guard<std::mutex> g(t->stateLock);
    t->handle = pthread_t{};
    return 0;
}

// Blocks until the thread has ended. A detached thread is refused through zrthread__join, since
// its record is freed without the caller's help.
int zrthread__destroy(zrthread_s* t) {
    if (!t) return 0;
    if (t->adopted) return ZR_EINVAL;
    if (zrthread__join(t) != 0) return ZR_EUNSPEC;
    delete t;
    return 0;
}

// The caller must not use the record after success: it is freed here if the thread has finished or
// was joined, otherwise by the thread itself at any moment.
int zrthread__detach(zrthread_s* t) {
    if (!t || t->adopted) return ZR_EINVAL;
    bool freeNow;
    {
        std::lock_guard<std::mutex> g(t->stateLock);
        if (t->handle == pthread_t{}) {
            freeNow = true;  // joined already: nobody else holds the record
        } else {
            pthread_detach(t->handle);
            t->detached = true;
            freeNow = t->finished;
        }
    }
    if (freeNow) delete t;
    return 0;
}

// Each thread draws one number at its first call and keeps it, so its slot for a given count never
// changes. Number 18 with count 16 gives slot 2, shared with number 2; slots therefore need atomic
// access. Requires: count above 0.
unsigned zrthread__slot(unsigned count) {
    static std::atomic<unsigned> next{0};
    thread_local const unsigned mine = next.fetch_add(1, std::memory_order_relaxed);
    return mine % count;
}

unsigned zrthread__cpuCount() {
    // The affinity mask comes first because a process confined to a few processors should not size
    // itself by the whole machine. The online count serves only when the mask cannot be read.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return unsigned(CPU_COUNT(&set));
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? unsigned(online) : 1;
}

namespace {
// The kernel's sched_attr (its first version); glibc has no wrapper for sched_[gs]etattr.
struct SchedAttr {
    uint32_t size;
    uint32_t policy;
    uint64_t flags;
    int32_t nice;
    uint32_t priority;
    uint64_t runtime;
    uint64_t deadline;
    uint64_t period;
};
}  // namespace

// Changes the calling thread only (thread id 0). The current attributes are read first so that
// policy and nice value are passed back unchanged; policies other than the two fair ones are
// refused.
int zrthread__setSlice(unsigned microseconds) {
    if (microseconds == 0) return ZR_EINVAL;
    SchedAttr attr{};
    if (syscall(SYS_sched_getattr, 0, &attr, unsigned(sizeof attr), 0u) != 0) return ZR_EUNSPEC;
    if (attr.policy != SCHED_OTHER && attr.policy != SCHED_BATCH) return ZR_EUNSUPP;
    // The nice value read back is passed again: a fair policy's attributes set the nice value too.
    constexpr uint64_t kResetOnFork = 0x01;  // the only flag a fair thread reads back
    attr.size = sizeof attr;
    attr.flags &= kResetOnFork;
    // Nanoseconds, widened before multiplying: 3000 microseconds become 3000000, and 5000000 would
    // already overflow 32 bits.
    attr.runtime = uint64_t(microseconds) * 1000u;
    if (syscall(SYS_sched_setattr, 0, &attr, 0u) != 0) return ZR_EUNSPEC;
    return 0;
}

int zrthread__setNice(int nice) {
    if (nice < -20 || nice > 19) return ZR_EINVAL;
    // On Linux a nice value belongs to the thread: PRIO_PROCESS with a thread id sets that one.
    if (setpriority(PRIO_PROCESS, id_t(currentTid()), nice) == 0) return 0;
    // Lowering the nice value usually needs a privilege, so a refusal is told apart from other
    // failures.
    return errno == EACCES || errno == EPERM ? ZR_EACCES : ZR_EUNSPEC;
}

// A thread from zrthread__new gets the record trampoline stored. Any other thread is given an
// adopted record at its first call, and the same one from then on; callers never free it.
zrthread_s* zrthread__self() {
    if (tlsSelf) return tlsSelf;
    auto* t = new zrthread_s;
    int marker = 0;
    t->adopted = true;
    t->handle = pthread_self();
    t->tid = currentTid();
    t->stackMarker = &marker;
    pthread_attr_t attr;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_destroy(&attr);
    }
    t->stackSize = size ? size : static_cast<size_t>(ZRTHREAD_STACK_SIZE);
    snprintf(t->name, sizeof t->name, "%lu", (unsigned long)t->tid);
    {
        std::lock_guard<std::mutex> g(adoptedLock);
        if (!adoptedRecords) adoptedRecords = new std::vector<zrthread_s*>;
        adoptedRecords->push_back(t);
    }
    tlsSelf = t;
    return t;
}

// The pointer leads into the record: it is valid only as long as the record, and its text changes
// with zrthread__setName.
const char* zrthread__getName(zrthread_s* t) {
    return t ? t->name : "";
}

int zrthread__setName(const char* name) {
    zrthread_s* t = zrthread__self();
    {
        std::lock_guard<std::mutex> g(t->stateLock);
        snprintf(t->name, sizeof t->name, "%s", name ? name : "");
    }
    // Read without the lock because a running thread's name is written only by that thread.
    setOsName(t->name);
    return 0;
}

uint64_t zrthread__getId(zrthread_s* t) {
    return t ? t->tid : 0;
}

int zrthread__getStackInfo(zrthread_s* t, void** marker, size_t* size) {
    if (!t) return ZR_EINVAL;
    if (marker) *marker = t->stackMarker;
    if (size) *size = t->stackSize;
    return 0;
}

// --- keys -------------------------------------------------------------------------------------

int zrthreadkey__new(zrthreadkey_s** out, zrthreadkey_dtor dtor) {
    if (!out) return ZR_EINVAL;
    std::lock_guard<std::mutex> g(keyTableLock());
    auto& table = keyTable();
    size_t index = 0;
    while (index < table.size() && table[index].inUse) ++index;
    // Entries are never removed, so an index stays valid for good and the table grows only when
    // every position is in use.
    if (index == table.size()) table.emplace_back();
    KeyEntry& e = table[index];
    e.inUse = true;
    e.generation += 1;
    e.dtor = dtor;
    *out = new zrthreadkey_s{index, e.generation, dtor};
    return 0;
}

// Values that threads still hold under the key are not destroyed, neither now nor at thread end,
// so their owners must clear them first. No other thread may be using the key, as its record is
// deleted.
int zrthreadkey__destroy(zrthreadkey_s* key) {
    if (!key) return 0;
    {
        std::lock_guard<std::mutex> g(keyTableLock());
        auto& table = keyTable();
        if (key->index < table.size() && table[key->index].generation == key->generation) {
            table[key->index].inUse = false;
            table[key->index].dtor = nullptr;
        }
    }
    delete key;
    return 0;
}

void* zrthreadkey__get(zrthreadkey_s* key) {
    if (!key) return nullptr;
    zrthread_s* t = zrthread__self();
    if (key->index >= t->keys.size()) return nullptr;
    const KeySlot& s = t->keys[key->index];
    return s.generation == key->generation ? s.value : nullptr;
}

// The old value goes to the destructor before the new one is stored, even when both are the same
// pointer; setting null is how a value is released early. While the destructor runs,
// zrthreadkey__get still answers the old value.
int zrthreadkey__set(zrthreadkey_s* key, void* value) {
    if (!key) return ZR_EINVAL;
    zrthread_s* t = zrthread__self();
    if (key->index >= t->keys.size()) t->keys.resize(key->index + 1);
    KeySlot& s = t->keys[key->index];
    if (s.generation == key->generation && s.value != nullptr && key->dtor) key->dtor(s.value);
    // The destructor may itself have set keys and grown the vector: index again.
    KeySlot& slot = t->keys[key->index];
    slot.generation = key->generation;
    slot.value = value;
    return 0;
}

// --- mutexes and condition variables ----------------------------------------------------------

struct zrmutex_s {
    pthread_mutex_t m;
};

struct zrcond_s {
    pthread_cond_t c;
};

int zrmutex__new_named(zrmutex_s** out, const char* /*name*/) {
    if (!out) return ZR_EINVAL;
    auto* m = new zrmutex_s;
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    // The owner may lock again without blocking itself, and each successful lock needs its own
    // unlock.
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&m->m, &a);
    pthread_mutexattr_destroy(&a);
    *out = m;
    return 0;
}

int zrmutex__new(zrmutex_s** out) {
    return zrmutex__new_named(out, nullptr);
}

int zrmutex__destroy(zrmutex_s* m) {
    if (!m) return 0;
    pthread_mutex_destroy(&m->m);
    delete m;
    return 0;
}

namespace {
constexpr unsigned kStatSlots = 16;
// One cache line per slot, so threads counting in different slots do not slow each other down.
struct alignas(64) MutexStatSlot {
    std::atomic<int64_t> calls{0};
    std::atomic<int64_t> waits{0};
};
MutexStatSlot g_mutexStats[kStatSlots];
}  // namespace

int zrmutex__lock(zrmutex_s* m) {
    if (!m) return ZR_EINVAL;
    MutexStatSlot& slot = g_mutexStats[zrthread__slot(kStatSlots)];
    slot.calls.fetch_add(1, std::memory_order_relaxed);
    // Trying first is what reveals contention. A recursive lock by the owner succeeds here and
    // does not count as a wait.
    if (pthread_mutex_trylock(&m->m) != 0) {
        slot.waits.fetch_add(1, std::memory_order_relaxed);
        pthread_mutex_lock(&m->m);
    }
    return 0;
}

void zrmutex__getStats(zrmutex_stats_s* out) {
    if (!out) return;
    *out = zrmutex_stats_s{};
    // The slots are read one after another while other threads count on, so the sums are not a
    // snapshot of one instant.
    for (const MutexStatSlot& slot : g_mutexStats) {
        out->lockCalls += slot.calls.load(std::memory_order_relaxed);
        out->lockWaits += slot.waits.load(std::memory_order_relaxed);
    }
}

int zrmutex__unlock(zrmutex_s* m) {
    if (!m) return ZR_EINVAL;
    pthread_mutex_unlock(&m->m);
    return 0;
}

int zrmutex__trylock(zrmutex_s* m) {
    if (!m) return ZR_EINVAL;
    return pthread_mutex_trylock(&m->m) == 0 ? 0 : ZR_EHANDLED;
}

int zrcond__new(zrcond_s** out) {
    if (!out) return ZR_EINVAL;
    *out = nullptr;
    auto* c = new (std::nothrow) zrcond_s;
    if (!c) return ZR_EUNSPEC;
    pthread_condattr_t a;
    pthread_condattr_init(&a);
    // zrcond__timedwait computes its deadline on this same clock; with the default one the two
    // would not be comparable, and setting the wall clock would shift timeouts.
    pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
    int rc = pthread_cond_init(&c->c, &a);
    pthread_condattr_destroy(&a);
    if (rc != 0) {
        delete c;
        return ZR_EUNSPEC;
    }
    *out = c;
    return 0;
}

int zrcond__destroy(zrcond_s* c) {
    if (!c) return 0;
    pthread_cond_destroy(&c->c);
    delete c;
    return 0;
}

int zrcond__signal(zrcond_s* c) {
    return c && pthread_cond_signal(&c->c) == 0 ? 0 : ZR_EUNSPEC;
}

int zrcond__broadcast(zrcond_s* c) {
    return c && pthread_cond_broadcast(&c->c) == 0 ? 0 : ZR_EUNSPEC;
}

int zrcond__wait(zrcond_s* c, zrmutex_s* m) {
    return zrcond__timedwait(c, m, -1);
}

// The caller holds m exactly once: waiting gives up a single level of a recursive mutex. m is held
// again on return, also after a timeout. A wait may end with 0 without a signal, so callers
// recheck their condition in a loop.
int zrcond__timedwait(zrcond_s* c, zrmutex_s* m, int ms) {
    if (!c || !m) return ZR_EUNSPEC;
    if (ms < 0) return pthread_cond_wait(&c->c, &m->m) == 0 ? 0 : ZR_EUNSPEC;
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += ms / 1000;
    deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    // Both parts are below one second, so one carry is enough: 1500 ms from 10 s 700000000 ns
    // gives 11 s 1200000000 ns, carried to 12 s 200000000 ns.
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    int rc = pthread_cond_timedwait(&c->c, &m->m, &deadline);
    if (rc == 0) return 0;
    return rc == ETIMEDOUT ? ZR_EAGAIN : ZR_EUNSPEC;
}

// --- atomics ----------------------------------------------------------------------------------

int32_t zratomic__inc(volatile int32_t* c) {
    return __atomic_add_fetch(c, 1, __ATOMIC_SEQ_CST);
}
// Answers the new value, so of several threads dropping references exactly one sees 0.
int32_t zratomic__dec(volatile int32_t* c) {
    return __atomic_sub_fetch(c, 1, __ATOMIC_SEQ_CST);
}
// Answers the value before the addition, while the other forms here answer the one after it:
// adding 3 to 5 gives 5.
int32_t zratomic__add(volatile int32_t* c, int32_t d) {
    return __atomic_fetch_add(c, d, __ATOMIC_SEQ_CST);
}
int64_t zratomic__add64(volatile int64_t* c, int64_t d) {
    return __atomic_add_fetch(c, d, __ATOMIC_SEQ_CST);
}
int64_t zratomic__inc64(volatile int64_t* c) {
    return __atomic_add_fetch(c, 1, __ATOMIC_SEQ_CST);
}
int64_t zratomic__dec64(volatile int64_t* c) {
    return __atomic_sub_fetch(c, 1, __ATOMIC_SEQ_CST);
}

// One lock serves all counters and excludes only other calls of this function, so a counter
// changed here must not also be changed through the lock-free forms.
int64_t zratomic__add64Locked(volatile int64_t* c, int64_t d) {
    static std::mutex lock;
    std::lock_guard<std::mutex> g(lock);
    *c = *c + d;
    return *c;
}

// --- clocks -----------------------------------------------------------------------------------

namespace {

int64_t clockNs(clockid_t id) {
    timespec ts;
    clock_gettime(id, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The boot clock less the monotonic clock (the time spent suspended, plus a constant). The
// event loops read the clock several times per request, and the monotonic clock reads several
// times faster than the boot clock; so the boot clock is read again only after a second of
// monotonic time. The offset only ever grows, so readings never go back.
std::atomic<int64_t> gBootOffsetNs{INT64_MIN};
std::atomic<int64_t> gBootCheckedNs{0};

int64_t bootOffset(int64_t mono) {
    // INT64_MIN means not measured yet and forces a reading. A coarse mono may lie slightly before
    // the last check; the negative difference simply keeps the cached offset.
    int64_t offset = gBootOffsetNs.load(std::memory_order_relaxed);
    if (offset != INT64_MIN && mono - gBootCheckedNs.load(std::memory_order_relaxed) < 1000000000)
        return offset;
    // The boot clock between two monotonic readings close together, so that a thread preempted
    // between the readings does not skew the offset.
    for (int tries = 0; tries < 4; ++tries) {
        const int64_t before = clockNs(CLOCK_MONOTONIC);
        const int64_t boot = clockNs(CLOCK_BOOTTIME);
        const int64_t after = clockNs(CLOCK_MONOTONIC);
        // Over 100 microseconds between the outer readings means an interruption, so the
        // measurement is repeated; the fourth try is accepted however long it took.
        if (after - before > 100000 && tries < 3) continue;
        // Boot time less the midpoint of the two monotonic readings: before 1000, boot 5050, after
        // 1100 gives 5050 - 500 - 550 = 4000.
        const int64_t fresh = boot - before / 2 - after / 2;
        // Stores only a larger offset. A failed exchange reloads offset, so the loop ends once
        // another thread has stored one at least as large.
        while (fresh > offset && !gBootOffsetNs.compare_exchange_weak(offset, fresh)) {
        }
        gBootCheckedNs.store(after, std::memory_order_relaxed);
        break;
    }
    return gBootOffsetNs.load(std::memory_order_relaxed);
}

}  // namespace

int64_t zrtime__getTicks() {
    const int64_t mono = clockNs(CLOCK_MONOTONIC);
    // Added as nanoseconds and divided once: 1600000 + 2700000 gives 4 ms, where dividing each
    // part first would give 3.
    return (mono + bootOffset(mono)) / 1000000;
}

// The coarse clock advances only with the kernel's timer tick, so a reading can lie a few
// milliseconds behind zrtime__getTicks taken earlier.
int64_t zrtime__getTicksCoarse() {
    const int64_t mono = clockNs(CLOCK_MONOTONIC_COARSE);
    return (mono + bootOffset(mono)) / 1000000;
}

// Wall-clock time, which can jump when the system clock is set; intervals belong to
// zrtime__getTicks.
int64_t zrtime__getTimeMs() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int zrtime__sleep(int ms) {
    if (ms <= 0) return 0;
    timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    // An interrupting signal leaves the remaining time in ts, so the loop sleeps only the rest.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
    return 0;
}

// Widens a 32-bit counter to 64 bits by counting wraps: after 4294967290 a reading of 5 gives 5 +
// 4294967296 = 4294967301. Any smaller reading counts as a wrap, so readings must arrive in order,
// and often enough that no full cycle passes unseen. The state has no lock; the caller serialises
// the calls.
int64_t zrtime__extendTicks(zrtickwrap_s* st, uint32_t reading) {
    bool wrapped = reading < st->last;
    uint32_t previous = st->last;
    if (wrapped) st->wraps += 1;
    st->last = reading;
    int64_t ticks = static_cast<int64_t>(reading) + (static_cast<int64_t>(st->wraps) << 32);
    if (wrapped)
        zrlog__print("GETTICKS", ZRLOG_WARNING, "OVERFLOW: LASTTC: %u TC: %u TICKS: %lld\n",
                     previous, reading, (long long)ticks);
    return ticks;
}

int zrsys__getComputerName(char* buffer, size_t size) {
    if (!buffer || size == 0) return ZR_EINVAL;
    char host[256];
    if (gethostname(host, sizeof host) != 0) {
        buffer[0] = '\0';
        return ZR_EUNSPEC;
    }
    // A name cut by gethostname may come without a terminator.
    host[sizeof host - 1] = '\0';
    // Keeps the part before the first dot, at most 15 characters and no more than fit with the
    // terminator: "alpha.example" in a buffer of 4 gives "alp".
    size_t n = strcspn(host, ".");
    if (n > 15) n = 15;
    if (n > size - 1) n = size - 1;
    memcpy(buffer, host, n);
    buffer[n] = '\0';
    return 0;
}
