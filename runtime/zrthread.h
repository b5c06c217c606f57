// zrthread: named threads, thread keys, recursive mutexes, condition variables, atomic
//   counters, clocks and the host name.
// Threads: every call may come from any thread; a key's value and a thread's name belong to
//   the calling thread. Condition waits block; nothing else does but join and lock.
// Ownership: handles (zrthread_s, zrthreadkey_s, zrmutex_s, zrcond_s) are opaque; the creator
//   frees them with the matching destroy. A thread's name text is borrowed from its record.
// Errors: 0 or a negative runtime code: -1 (ZR_EUNSPEC) when the OS refuses, -2 (ZR_EAGAIN) a timed
//   wait that expired, -25 (ZR_EHANDLED) a trylock on a mutex another thread holds.
// Why a large stack: pool threads run SQLite, image libraries and OpenSSL, which a small stack
//   would overflow; the size is reported to the frame tracer.
#pragma once

#include <cstddef>
#include <cstdint>

struct zrthread_s;
struct zrthreadkey_s;
struct zrmutex_s;
struct zrcond_s;

// A thread's start function; its return value is ignored.
typedef void* (*zrthread_fn)(void* arg);
typedef void (*zrthreadkey_dtor)(void* value);

enum { ZRTHREAD_NAME_MAX = 31, ZRTHREAD_STACK_SIZE = 4 * 1024 * 1024 };

// Starts fn(arg) on a new thread named `name` (31 characters at most; null or empty: the decimal
// thread id). The first 15 characters show in `ps -L`. -1 (ZR_EUNSPEC) when it cannot start.
int zrthread__new(zrthread_s** out, zrthread_fn fn, void* arg, const char* name);
// Waits without limit for the thread's end; the record stays allocated. 0, or -1 (ZR_EUNSPEC).
int zrthread__join(zrthread_s* thread);
// Waits for the thread's end if it still runs, then frees its record. Null is a no-op.
int zrthread__destroy(zrthread_s* thread);
// Lets the thread free its own record when it ends; the handle is invalid afterwards.
int zrthread__detach(zrthread_s* thread);
// The calling thread's record (borrowed, never null). A thread not started here is adopted on
// its first call, named by its id; adopted records live until the process ends.
zrthread_s* zrthread__self();
// The calling thread's slot among `count` (> 0): threads take slots in turn as they first ask
// and keep theirs, so that threads started together (the event loops) each get one of their
// own. For state kept apart per thread, so that threads do not write each other's cache lines.
unsigned zrthread__slot(unsigned count);
// The number of CPUs the calling thread may run on (its affinity mask), at least 1: a process
// pinned to a few cores runs best with as many busy threads as it has cores.
unsigned zrthread__cpuCount();
// Gives the calling thread a time slice of `microseconds` in its fair scheduling class (the
// kernel keeps it within 100 us .. 100 ms); its policy and nice value stay. A short slice gives
// a thread that wakes for a little work an early deadline: it runs before threads in the middle
// of longer slices instead of queueing behind them, and still gets no more than its share of the
// CPU. For the threads whose wake-to-run delay is a client's latency (the event loops). Kernels
// before 6.12 ignore the slice. 0, -6 (ZR_EINVAL) for 0 microseconds, -16 (ZR_EUNSUPP) for a
// thread outside the fair classes, -1 (ZR_EUNSPEC) when the OS refuses.
int zrthread__setSlice(unsigned microseconds);
// Gives the calling thread the nice value `nice` (-20 .. 19; threads it starts later inherit it).
// Raising it needs no privilege. For background work that must give way to the threads serving
// requests. 0, -6 (ZR_EINVAL) out of range, -17 (ZR_EACCES) a lower value this process may not
// take, -1 (ZR_EUNSPEC) when the OS refuses otherwise.
int zrthread__setNice(int nice);
const char* zrthread__getName(zrthread_s* thread);
// Renames the calling thread (31 characters at most). 0.
int zrthread__setName(const char* name);
uint64_t zrthread__getId(zrthread_s* thread);
int zrthread__getStackInfo(zrthread_s* thread, void** marker, size_t* size);

// Thread keys. Indexes of destroyed keys are reused; a value set under a destroyed key is never
// seen through its successor. The destructor runs on the old value whenever a non-null value is
// replaced (also by the same pointer) and at the end of threads started by zrthread__new.
int zrthreadkey__new(zrthreadkey_s** out, zrthreadkey_dtor dtor);
int zrthreadkey__destroy(zrthreadkey_s* key);
void* zrthreadkey__get(zrthreadkey_s* key);
int zrthreadkey__set(zrthreadkey_s* key, void* value);

// Recursive mutexes. The name (by convention "file.cpp:line") is for debugging only.
int zrmutex__new_named(zrmutex_s** out, const char* name);
int zrmutex__new(zrmutex_s** out);
int zrmutex__destroy(zrmutex_s* mutex);
int zrmutex__lock(zrmutex_s* mutex);
int zrmutex__unlock(zrmutex_s* mutex);
// 0 when taken (also by the thread that already holds it), -25 (ZR_EHANDLED) when another thread
// holds it.
int zrmutex__trylock(zrmutex_s* mutex);

// Counts of the mutex layer since the process began, for the diagnostics pages: every lock call,
// and those that found the mutex held by another thread and had to wait. Counted per slot of
// threads, so that counting writes no line other threads write; a reading sums the slots and may
// miss calls made while it runs.
struct zrmutex_stats_s {
    int64_t lockCalls;
    int64_t lockWaits;
};
void zrmutex__getStats(zrmutex_stats_s* out);

// Scope holder for a mutex: locks in the constructor, unlocks in the destructor, so that no
// exit path can leave the mutex held. `unlock` releases early (to call out without the lock);
// `lock` takes it again; the destructor unlocks only while held. Null mutex: a no-op holder.
class ZRMutexLock {
  public:
    explicit ZRMutexLock(zrmutex_s* mutex) : mutex_(mutex) { lock(); }
    ~ZRMutexLock() { unlock(); }
    ZRMutexLock(const ZRMutexLock&) = delete;
    ZRMutexLock& operator=(const ZRMutexLock&) = delete;
    void lock() {
        if (mutex_ != nullptr && !held_) {
            zrmutex__lock(mutex_);
            held_ = true;
        }
    }
    void unlock() {
        if (held_) {
            held_ = false;
            zrmutex__unlock(mutex_);
        }
    }
    bool held() const { return held_; }

  private:
    zrmutex_s* mutex_;
    bool held_ = false;
};

// Condition variables. Requires: the caller holds the mutex exactly once (a recursive hold
// would stay locked during the wait and deadlock). The mutex is held again on every return.
int zrcond__new(zrcond_s** out);
int zrcond__destroy(zrcond_s* cond);
int zrcond__signal(zrcond_s* cond);
int zrcond__broadcast(zrcond_s* cond);
int zrcond__wait(zrcond_s* cond, zrmutex_s* mutex);
// ms -1: no limit. 0 when woken, -2 (ZR_EAGAIN) on time-out, -1 (ZR_EUNSPEC) on failure.
int zrcond__timedwait(zrcond_s* cond, zrmutex_s* mutex, int ms);

// Atomic counters. inc/dec answer the new value, add the value before the addition.
int32_t zratomic__inc(volatile int32_t* counter);
int32_t zratomic__dec(volatile int32_t* counter);
int32_t zratomic__add(volatile int32_t* counter, int32_t delta);
// 64-bit counters; add64 answers the value after the addition, as the byte counters expect.
int64_t zratomic__add64(volatile int64_t* counter, int64_t delta);
int64_t zratomic__inc64(volatile int64_t* counter);
int64_t zratomic__dec64(volatile int64_t* counter);
// The same addition under one process-wide lock; answers the new value.
int64_t zratomic__add64Locked(volatile int64_t* counter, int64_t delta);

// Monotonic milliseconds; keeps counting during suspend (the time spent suspended shows within a
// second of running time after a resume: the boot clock is read once a second, the cheaper
// monotonic clock in between).
int64_t zrtime__getTicks();
// The same clock read at the kernel's tick resolution (up to a few milliseconds behind
// zrtime__getTicks(), and several times cheaper): for stamps that only judge ages far longer
// than a tick.
int64_t zrtime__getTicksCoarse();
// Wall-clock milliseconds since 1970-01-01 00:00 UTC.
int64_t zrtime__getTimeMs();
int zrtime__sleep(int ms);

// Extends a 32-bit tick reading to 64 bits by counting wraps; logs each wrap under "GETTICKS".
struct zrtickwrap_s {
    uint32_t last;
    uint32_t wraps;
};
int64_t zrtime__extendTicks(zrtickwrap_s* state, uint32_t reading);

// The host name cut at its first '.' and at 15 characters; the buffer always ends in NUL.
// 0, or -6 (ZR_EINVAL) for a missing buffer, -1 (ZR_EUNSPEC) when the system has no name.
int zrsys__getComputerName(char* buffer, size_t size);
