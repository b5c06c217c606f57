// Worker pools: one mutex per pool and one condition per worker; items are an intrusive FIFO
// list, idle workers a stack.
#include "runtime/zrthreadpool.h"

#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "runtime/zrerror.h"
#include "runtime/zrlog.h"

namespace {

const char kTag[] = "ZRTP";

zrthreadkey_s* workerKey() {
    static zrthreadkey_s* key = [] {
        zrthreadkey_s* k = nullptr;
        if (zrthreadkey__new(&k, nullptr) != 0) zrabort("zrthreadpool workerKey", __LINE__);
        return k;
    }();
    return key;
}

struct DefaultPool {
    zrmutex_s* mutex = nullptr;
    zrtp_s* pool = nullptr;
};

DefaultPool& defaultPool() {
    static DefaultPool* d = [] {
        auto* p = new DefaultPool;
        if (zrmutex__new_named(&p->mutex, "zrthreadpool.c:220") != 0)
            zrabort("zrthreadpool defaultPool", __LINE__);
        return p;
    }();
    return *d;
}

void dropRef(zrtp_s* pool) {
    if (zratomic__dec(&pool->refs) == 0) zrtp__destroy(pool);
}

// Requires: the pool mutex. Takes the most recently idle worker off the stack for the caller to
// wake (after unlocking: the record lives until the pool is destroyed); null when none is idle.
zrtp_worker_s* takeIdleLocked(zrtp_s* pool) {
    zrtp_worker_s* w = pool->idle;
    if (w == nullptr) return nullptr;
    pool->idle = w->nextIdle;
    w->nextIdle = nullptr;
    w->woken = true;
    return w;
}

// Requires: the pool mutex. Sleeps on the idle stack until an item or a shutdown wakes it.
void waitIdleLocked(zrtp_s* pool, zrtp_worker_s* worker) {
    worker->woken = false;
    worker->nextIdle = pool->idle;
    pool->idle = worker;
    while (!worker->woken) zrcond__wait(worker->wake, pool->mutex);
}

void* workerMain(void* arg) {
    auto* worker = static_cast<zrtp_worker_s*>(arg);
    zrtp_s* pool = worker->pool;
    zrthreadkey__set(workerKey(), worker);
    // One lock round per item: the lock taken to finish an item is kept to take the next.
    zrmutex__lock(pool->mutex);
    for (;;) {
        while (pool->running && pool->head == nullptr) {
            zrlog__print(kTag, pool->logLevel, "Thread waiting for work [%d]\n", pool->nIdle);
            waitIdleLocked(pool, worker);
        }
        if (!pool->running) {
            zrmutex__unlock(pool->mutex);
            break;
        }
        zrtp_item_s* item = pool->head;
        pool->head = item->next;
        if (pool->head == nullptr) pool->tail = nullptr;
        pool->nQueued--;
        pool->nIdle--;
        item->msStarted = zrtime__getTicks();
        worker->current = item;
        zrmutex__unlock(pool->mutex);

        zrlog__print(kTag, pool->logLevel, "+++Thread executing work item [%p(%p)]\n",
                     reinterpret_cast<void*>(item->fn), item->arg);
        item->fn(item->arg);
        zrlog__print(kTag, pool->logLevel, "---Thread work item complete  [%p(%p)]\n",
                     reinterpret_cast<void*>(item->fn), item->arg);

        zrmutex__lock(pool->mutex);
        worker->current = nullptr;
        pool->nIdle++;
        free(item);
    }
    // The worker record stays on the pool's list (freed by destroy); after the reference is
    // dropped this thread must not touch the pool or the record.
    zrthreadkey__set(workerKey(), nullptr);
    worker->pool = nullptr;
    dropRef(pool);
    return nullptr;
}

}  // namespace

int zrtp__new(zrtp_s** out, const char* name, int nThreads, int limit) {
    if (out == nullptr || nThreads < 1 || limit < -1 || limit == 0) {
        zrlog__print(kTag, ZRLOG_ERROR, "zrtp__new: bad arguments [%d, %d]\n", nThreads, limit);
        if (out) *out = nullptr;
        return ZR_EINVAL;
    }
    *out = nullptr;
    if (name == nullptr || *name == '\0') name = "TP";
    auto* pool = static_cast<zrtp_s*>(calloc(1, sizeof(zrtp_s)));
    if (pool == nullptr) return ZR_ENOMEM;
    pool->name = strdup(name);
    if (pool->name == nullptr || zrmutex__new_named(&pool->mutex, "zrthreadpool.c:114") != 0) {
        free(pool->name);
        free(pool);
        return ZR_ENOMEM;
    }
    pool->refs = 1;
    pool->running = true;
    pool->logLevel = ZRTP_LOG_LEVEL;
    pool->nThreads = nThreads;
    pool->limit = limit;
    zrlog__print(kTag, pool->logLevel, "Creating Thread Pool '%s' [%d, %d]\n", pool->name, nThreads,
                 limit);

    int rc = 0;
    zrmutex__lock(pool->mutex);
    for (int i = 0; i < nThreads; i++) {
        auto* worker = static_cast<zrtp_worker_s*>(calloc(1, sizeof(zrtp_worker_s)));
        if (worker == nullptr || zrcond__new(&worker->wake) != 0) {
            free(worker);
            rc = ZR_ENOMEM;
            break;
        }
        char threadName[ZRTHREAD_NAME_MAX + 1];
        snprintf(threadName, sizeof threadName, "%.28s%02d", pool->name, i);
        worker->pool = pool;
        zratomic__inc(&pool->refs);
        pool->nIdle++;
        rc = zrthread__new(&worker->thread, workerMain, worker, threadName);
        if (rc != 0) {
            zratomic__dec(&pool->refs);
            pool->nIdle--;
            zrcond__destroy(worker->wake);
            free(worker);
            zrlog__print(kTag, ZRLOG_ERROR, "Failed to start thread '%s': %d\n", threadName, rc);
            break;
        }
        worker->next = pool->workers;
        pool->workers = worker;
    }
    zrmutex__unlock(pool->mutex);
    if (rc != 0) {
        zrtp__shutdown(pool, 1);
        return rc;
    }
    *out = pool;
    return 0;
}

int zrtp__dowork(zrtp_s* pool, zrtp_work_fn fn, void* arg) {
    return zrtp__doworkEx(pool, fn, nullptr, arg);
}

int zrtp__doworkEx(zrtp_s* pool, zrtp_work_fn fn, zrtp_cleanup_fn cleanup, void* arg) {
    if (pool == nullptr || fn == nullptr) {
        zrlog__print(kTag, ZRLOG_ERROR, "zrtp__doworkEx: missing pool or function\n");
        return ZR_EINVAL;
    }
    // Allocated before the lock, so the queue's lock is held only to link the item.
    auto* item = static_cast<zrtp_item_s*>(calloc(1, sizeof(zrtp_item_s)));
    if (item == nullptr) return ZR_ENOMEM;
    zrmutex__lock(pool->mutex);
    if (!pool->running) {
        zrmutex__unlock(pool->mutex);
        free(item);
        zrlog__print(kTag, ZRLOG_WARNING, "Thread Pool '%s' is shut down: item refused\n",
                     pool->name);
        return ZR_EBADSTATE;
    }
    int busy = pool->nThreads - pool->nIdle;
    if (pool->limit >= 0 && pool->nQueued + busy >= pool->limit) {
        zrlog__print(kTag, ZRLOG_WARNING, "No Room in Queue: [%d, %d, %d, %d]\n", pool->limit,
                     pool->nIdle, pool->nQueued, pool->nThreads);
        zrmutex__unlock(pool->mutex);
        free(item);
        return ZR_ENOSPC;
    }
    item->fn = fn;
    item->cleanup = cleanup;
    item->arg = arg;
    item->msQueued = zrtime__getTicks();
    if (pool->nIdle == 0) {
        zrlog__print(kTag, pool->logLevel,
                     "+++ PENDING WORK ITEM (inqueue, no threads available) [%p(%p)]\n",
                     reinterpret_cast<void*>(fn), arg);
    }
    if (pool->tail) {
        pool->tail->next = item;
    } else {
        pool->head = item;
    }
    pool->tail = item;
    pool->nQueued++;
    zrtp_worker_s* waker = takeIdleLocked(pool);
    zrmutex__unlock(pool->mutex);
    // Woken outside the lock, so that the worker does not wake into a held mutex.
    if (waker) zrcond__signal(waker->wake);
    return 0;
}

int zrtp__setDefault(zrtp_s* pool) {
    DefaultPool& d = defaultPool();
    zrmutex__lock(d.mutex);
    d.pool = pool;
    zrmutex__unlock(d.mutex);
    return 0;
}

int zrtp__doworkDefault(zrtp_work_fn fn, void* arg) {
    return zrtp__doworkDefaultEx(fn, nullptr, arg);
}

int zrtp__doworkDefaultEx(zrtp_work_fn fn, zrtp_cleanup_fn cleanup, void* arg) {
    DefaultPool& d = defaultPool();
    zrmutex__lock(d.mutex);
    int rc = d.pool ? zrtp__doworkEx(d.pool, fn, cleanup, arg) : ZR_EBADSTATE;
    zrmutex__unlock(d.mutex);
    if (rc == ZR_EBADSTATE) zrlog__print(kTag, ZRLOG_WARNING, "No default thread pool\n");
    return rc;
}

// The activity is a sequence lock with one writer, the item's thread: a request names itself
// without taking the mutex every other thread of the pool queues and takes work under.
void zrtp__setActivity(const char* text) {
    auto* worker = static_cast<zrtp_worker_s*>(zrthreadkey__get(workerKey()));
    if (worker == nullptr || worker->pool == nullptr || text == nullptr) return;
    zrtp_item_s* item = worker->current;  // set and cleared by this thread only
    if (item == nullptr) return;
    const uint32_t seq = item->activitySeq;
    __atomic_store_n(&item->activitySeq, seq + 1, __ATOMIC_RELAXED);
    __atomic_thread_fence(__ATOMIC_RELEASE);
    size_t i = 0;
    for (; i < ZRTP_ACTIVITY_MAX && text[i] != '\0'; ++i)
        __atomic_store_n(&item->activity[i], text[i], __ATOMIC_RELAXED);
    __atomic_store_n(&item->activity[i], '\0', __ATOMIC_RELAXED);
    __atomic_store_n(&item->activitySeq, seq + 2, __ATOMIC_RELEASE);
}

void zrtp__copyActivity(const zrtp_item_s* item, char out[ZRTP_ACTIVITY_MAX + 1]) {
    // A writer holds the text for a few stores; one that never stops writing still cannot keep
    // the reader (who holds the pool mutex) for long: it then gets a copy that may be torn.
    for (int tries = 1;; ++tries) {
        const uint32_t before = __atomic_load_n(&item->activitySeq, __ATOMIC_ACQUIRE);
        for (size_t i = 0; i <= ZRTP_ACTIVITY_MAX; ++i)
            out[i] = __atomic_load_n(&item->activity[i], __ATOMIC_RELAXED);
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        if ((before & 1) == 0 && __atomic_load_n(&item->activitySeq, __ATOMIC_RELAXED) == before)
            break;
        if (tries == 10000) break;
        if (tries % 16 == 0) sched_yield();
    }
    out[ZRTP_ACTIVITY_MAX] = '\0';
}

int zrtp__shutdown(zrtp_s* pool, int wait) {
    if (pool == nullptr) return ZR_EINVAL;
    zrlog__print(kTag, pool->logLevel, "Shutting Down Thread Pool '%s'\n", pool->name);
    auto* self = static_cast<zrtp_worker_s*>(zrthreadkey__get(workerKey()));
    if (wait && self != nullptr && self->pool == pool) {
        // A worker cannot join itself: its pool ends in the background instead.
        zrlog__print(kTag, ZRLOG_WARNING, "Shutdown of '%s' from its own thread: not waiting\n",
                     pool->name);
        wait = 0;
    }
    zrmutex__lock(pool->mutex);
    pool->running = false;
    while (zrtp_worker_s* w = takeIdleLocked(pool)) zrcond__signal(w->wake);
    if (!wait) {
        // Nobody will join these threads: let each free its own thread record.
        for (zrtp_worker_s* w = pool->workers; w; w = w->next) {
            if (w->thread) zrthread__detach(w->thread);
            w->thread = nullptr;
        }
    }
    zrmutex__unlock(pool->mutex);
    if (wait) {
        // The records stay until the pool is destroyed: a queuing thread may still be waking one.
        for (;;) {
            zrmutex__lock(pool->mutex);
            zrtp_worker_s* w = pool->workers;
            while (w && w->thread == nullptr) w = w->next;
            zrthread_s* thread = w ? w->thread : nullptr;
            if (w) w->thread = nullptr;
            zrmutex__unlock(pool->mutex);
            if (thread == nullptr) break;
            zrlog__print(kTag, pool->logLevel, "Waiting for thread '%s'\n",
                         zrthread__getName(thread));
            zrthread__destroy(thread);
        }
        zrlog__print(kTag, pool->logLevel, "Shutdown complete\n");
    } else {
        zrlog__print(kTag, pool->logLevel, "Shutting down in background...\n");
    }
    dropRef(pool);
    return 0;
}

int zrtp__destroy(zrtp_s* pool) {
    if (pool == nullptr) return ZR_EINVAL;
    zrlog__print(kTag, pool->logLevel, "Destroying Thread Pool '%s' [%d, %d]\n", pool->name,
                 pool->nThreads, pool->limit);
    for (zrtp_item_s* item = pool->head; item;) {
        zrtp_item_s* next = item->next;
        if (item->cleanup) item->cleanup(item->arg);
        free(item);
        item = next;
    }
    for (zrtp_worker_s* w = pool->workers; w;) {
        zrtp_worker_s* next = w->next;
        zrcond__destroy(w->wake);
        free(w);  // threads were joined, or detached by a shutdown without waiting
        w = next;
    }
    zrmutex__destroy(pool->mutex);
    free(pool->name);
    free(pool);
    return 0;
}
