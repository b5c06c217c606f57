// zrthreadpool: named pools of worker threads that run queued work items first in, first out.
// Threads: every call may come from any thread; item functions run on the pool's threads without
//   the pool mutex; cleanups run on the thread that drops the pool's last reference.
// Ownership: a pool starts with one reference for its creator (dropped by zrtp__shutdown) plus
//   one per live worker thread; other holders add one with zratomic__inc(&pool->refs) and call
//   zrtp__destroy when their zratomic__dec reaches 0. A queued argument belongs to the pool until
//   its function or cleanup has run; a refused one stays with the caller.
// Errors: -12 (ZR_ENOSPC) the work limit is reached (nothing queued), -5 (ZR_EBADSTATE) no default
//   pool or a stopped pool, -6 (ZR_EINVAL) a missing pool or function, -19 (ZR_ENOMEM) no memory,
//   -1 (ZR_EUNSPEC) a thread that could not start.
// Why blocking work goes here: event-loop threads must never block, so every request, copy job
//   and blocking engine job runs on the process default pool ("MTP").
#pragma once

#include <cstdint>

#include "runtime/zrthread.h"

typedef int (*zrtp_work_fn)(void* arg);
typedef void (*zrtp_cleanup_fn)(void* arg);

enum { ZRTP_ACTIVITY_MAX = 31, ZRTP_LOG_LEVEL = 19 };

struct zrtp_item_s {
    zrtp_work_fn fn;
    zrtp_cleanup_fn cleanup;  // may be null
    void* arg;
    int64_t msQueued;   // zrtime__getTicks() when queued
    int64_t msStarted;  // when a worker took it; 0 while queued
    // Written by the running item's own thread without the pool mutex (zrtp__setActivity); read
    // it with zrtp__copyActivity.
    char activity[ZRTP_ACTIVITY_MAX + 1];
    uint32_t activitySeq;  // odd while the activity is being written
    zrtp_item_s* next;
};

struct zrtp_s;

struct zrtp_worker_s {
    zrthread_s* thread;    // null once joined or detached by a shutdown
    zrtp_s* pool;          // null once the worker has left its loop
    zrtp_item_s* current;  // the running item, null when idle; guarded by pool->mutex
    zrtp_worker_s* next;
    // Each idle worker sleeps on its own condition, so that an item wakes one chosen thread.
    zrcond_s* wake;
    bool woken;              // guarded by pool->mutex: taken off the idle stack to look for work
    zrtp_worker_s* nextIdle;  // guarded by pool->mutex
};

// Readers outside this module (the diagnostics page) hold the mutex while they look at the
// queue, the workers and their current items.
struct zrtp_s {
    volatile int32_t refs;
    bool running;  // guarded by mutex
    int logLevel;
    int nThreads;
    int limit;               // -1: no limit
    int nIdle;               // guarded by mutex
    char* name;              // default "TP"
    zrtp_worker_s* workers;  // guarded by mutex; freed by zrtp__destroy
    // Guarded by mutex: the idle workers, the most recently idle first. An item goes to the
    // thread whose stack and caches were used last, so a light load keeps a few threads warm
    // instead of waking each thread of the pool in turn.
    zrtp_worker_s* idle;
    zrtp_item_s* head;       // guarded by mutex; oldest item first
    zrtp_item_s* tail;       // guarded by mutex
    int nQueued;             // guarded by mutex
    zrmutex_s* mutex;        // "zrthreadpool.c:114"
};

// Creates the pool and starts nThreads threads named "%.28s%02d" (name, index). The pool holds
// at most `limit` queued plus running items (-1: no limit). *out is null after a failure; when a
// thread cannot start, the threads already started are stopped and waited for. Null or empty
// name: "TP".
int zrtp__new(zrtp_s** out, const char* name, int nThreads, int limit);
// Queues fn(arg). 0, -12 (ZR_ENOSPC) at the limit (the caller keeps arg), -5 (ZR_EBADSTATE) after
// shutdown.
int zrtp__dowork(zrtp_s* pool, zrtp_work_fn fn, void* arg);
// As zrtp__dowork; cleanup(arg) runs instead of fn when the item is dropped without running
// (the pool was shut down with it still queued). It never runs for a refused item.
int zrtp__doworkEx(zrtp_s* pool, zrtp_work_fn fn, zrtp_cleanup_fn cleanup, void* arg);

// The process default pool (borrowed: the caller that sets it keeps it alive until it clears
// it). Null clears it. 0.
int zrtp__setDefault(zrtp_s* pool);
// Queue on the default pool under its mutex; -5 (ZR_EBADSTATE) when there is none.
int zrtp__doworkDefault(zrtp_work_fn fn, void* arg);
int zrtp__doworkDefaultEx(zrtp_work_fn fn, zrtp_cleanup_fn cleanup, void* arg);

// On a pool thread running an item: copies at most 31 characters into the item's activity
// text, without taking the pool mutex. Elsewhere nothing changes.
void zrtp__setActivity(const char* text);
// Copies an item's activity text into out (always terminated): one whole text even while its
// thread sets a new one, unless that thread sets texts without pause for the 10,000 tries the copy
// makes. Requires: the pool mutex, which keeps the item alive.
void zrtp__copyActivity(const zrtp_item_s* item, char out[ZRTP_ACTIVITY_MAX + 1]);

// Stops the pool: running items finish, queued ones never run (their cleanups run when the pool
// is destroyed). wait 1: joins every worker before returning; called from one of the pool's own
// threads it cannot wait and stops the pool in the background. Drops the creator's reference. Null
// is a no-op answering -6 (ZR_EINVAL).
int zrtp__shutdown(zrtp_s* pool, int wait);
// Frees a pool whose last reference is gone, running the cleanup of every item still queued.
int zrtp__destroy(zrtp_s* pool);
