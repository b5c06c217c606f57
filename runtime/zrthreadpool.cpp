// Worker pools: one mutex and one condition per pool; items are an intrusive FIFO list.
#include "runtime/zrthreadpool.h"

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

void* workerMain(void* arg) {
    auto* worker = static_cast<zrtp_worker_s*>(arg);
    zrtp_s* pool = worker->pool;
    zrthreadkey__set(workerKey(), worker);
    // One lock round per item: the lock taken to finish an item is kept to take the next.
    zrmutex__lock(pool->mutex);
    for (;;) {
        while (pool->running && pool->head == nullptr) {
            zrlog__print(kTag, pool->logLevel, "Thread waiting for work [%d]\n", pool->nIdle);
            zrcond__wait(pool->cond, pool->mutex);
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
    // The worker record stays on the pool's list (freed by the joiner or by destroy); after the
    // reference is dropped this thread must not touch the pool or the record.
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
    if (pool->name == nullptr || zrmutex__new_named(&pool->mutex, "zrthreadpool.c:114") != 0 ||
        zrcond__new(&pool->cond) != 0) {
        if (pool->mutex) zrmutex__destroy(pool->mutex);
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
        if (worker == nullptr) {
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
    zrcond__signal(pool->cond);
    zrmutex__unlock(pool->mutex);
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

void zrtp__setActivity(const char* text) {
    auto* worker = static_cast<zrtp_worker_s*>(zrthreadkey__get(workerKey()));
    if (worker == nullptr || worker->pool == nullptr || text == nullptr) return;
    zrmutex__lock(worker->pool->mutex);
    if (worker->current) {
        snprintf(worker->current->activity, sizeof worker->current->activity, "%s", text);
    }
    zrmutex__unlock(worker->pool->mutex);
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
    zrcond__broadcast(pool->cond);
    if (!wait) {
        // Nobody will join these threads: let each free its own thread record.
        for (zrtp_worker_s* w = pool->workers; w; w = w->next) {
            if (w->thread) zrthread__detach(w->thread);
            w->thread = nullptr;
        }
    }
    zrmutex__unlock(pool->mutex);
    if (wait) {
        for (;;) {
            zrmutex__lock(pool->mutex);
            zrtp_worker_s* w = pool->workers;
            if (w) pool->workers = w->next;
            zrmutex__unlock(pool->mutex);
            if (w == nullptr) break;
            if (w->thread) {
                zrlog__print(kTag, pool->logLevel, "Waiting for thread '%s'\n",
                             zrthread__getName(w->thread));
                zrthread__destroy(w->thread);
            }
            free(w);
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
        free(w);  // threads were detached by a shutdown without waiting
        w = next;
    }
    zrcond__destroy(pool->cond);
    zrmutex__destroy(pool->mutex);
    free(pool->name);
    free(pool);
    return 0;
}
