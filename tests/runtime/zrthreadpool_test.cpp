#include "runtime/zrthreadpool.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/zrerror.h"

namespace {

// A gate the test opens to let blocked items finish.
struct Gate {
    zrmutex_s* mutex = nullptr;
    zrcond_s* cond = nullptr;
    bool open = false;
    std::atomic<int> entered{0};
    Gate() {
        zrmutex__new(&mutex);
        zrcond__new(&cond);
    }
    ~Gate() {
        zrcond__destroy(cond);
        zrmutex__destroy(mutex);
    }
    void wait() {
        entered++;
        zrmutex__lock(mutex);
        while (!open) zrcond__wait(cond, mutex);
        zrmutex__unlock(mutex);
    }
    void release() {
        zrmutex__lock(mutex);
        open = true;
        zrcond__broadcast(cond);
        zrmutex__unlock(mutex);
    }
    void waitEntered(int n) {
        while (entered.load() < n) zrtime__sleep(1);
    }
};

int blockOnGate(void* arg) {
    static_cast<Gate*>(arg)->wait();
    return 0;
}

struct Recorder {
    std::mutex lock;
    std::vector<int> order;
    std::atomic<int> ran{0};
    std::atomic<int> cleaned{0};
};

struct Job {
    Recorder* rec;
    int id;
};

int recordJob(void* arg) {
    auto* job = static_cast<Job*>(arg);
    {
        std::lock_guard<std::mutex> g(job->rec->lock);
        job->rec->order.push_back(job->id);
    }
    job->rec->ran++;
    return 0;
}

void countCleanup(void* arg) {
    static_cast<Job*>(arg)->rec->cleaned++;
}

struct PoolNameProbe {
    std::string name;
    std::atomic<bool> done{false};
};

int recordThreadName(void* arg) {
    auto* probe = static_cast<PoolNameProbe*>(arg);
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    probe->name = buf;
    probe->done = true;
    return 0;
}

struct ActivityProbe {
    zrtp_s* pool;
    std::string seen;
};

int setAndReadActivity(void* arg) {
    auto* probe = static_cast<ActivityProbe*>(arg);
    zrtp__setActivity("scanning /a/very/long/path/that/is/cut/at/31/characters");
    zrmutex__lock(probe->pool->mutex);
    for (zrtp_worker_s* w = probe->pool->workers; w; w = w->next) {
        if (w->current) probe->seen = w->current->activity;
    }
    zrmutex__unlock(probe->pool->mutex);
    return 0;
}

}  // namespace

TEST(ZrThreadPool, ThreadsAreNamedByPoolAndIndex) {
    zrtp_s* pool = nullptr;
    ASSERT_EQ(zrtp__new(&pool, "MTP", 2, -1), 0);
    PoolNameProbe probe;
    ASSERT_EQ(zrtp__dowork(pool, recordThreadName, &probe), 0);
    while (!probe.done.load()) zrtime__sleep(1);
    EXPECT_EQ(zrtp__shutdown(pool, 1), 0);
    EXPECT_TRUE(probe.name == "MTP00" || probe.name == "MTP01") << probe.name;
}

TEST(ZrThreadPool, OneThreadRunsItemsInOrder) {
    zrtp_s* pool = nullptr;
    ASSERT_EQ(zrtp__new(&pool, "ORD", 1, -1), 0);
    Recorder rec;
    std::vector<Job> jobs(200);
    for (int i = 0; i < 200; i++) {
        jobs[i] = Job{&rec, i};
        ASSERT_EQ(zrtp__dowork(pool, recordJob, &jobs[i]), 0);
    }
    while (rec.ran.load() < 200) zrtime__sleep(1);
    EXPECT_EQ(zrtp__shutdown(pool, 1), 0);
    for (int i = 0; i < 200; i++) EXPECT_EQ(rec.order[i], i);
}

TEST(ZrThreadPool, WorkLimitCountsQueuedAndRunningItems) {
    zrtp_s* pool = nullptr;
    ASSERT_EQ(zrtp__new(&pool, "LIM", 24, 4096), 0);
    Gate gate;
    for (int i = 0; i < 24; i++) ASSERT_EQ(zrtp__dowork(pool, blockOnGate, &gate), 0);
    gate.waitEntered(24);
    Recorder rec;
    std::vector<Job> jobs(4096 - 24);
    for (size_t i = 0; i < jobs.size(); i++) {
        jobs[i] = Job{&rec, static_cast<int>(i)};
        ASSERT_EQ(zrtp__doworkEx(pool, recordJob, countCleanup, &jobs[i]), 0) << i;
    }
    Job refused{&rec, -1};
    EXPECT_EQ(zrtp__doworkEx(pool, recordJob, countCleanup, &refused), ZR_ENOSPC);
    gate.release();
    while (rec.ran.load() < static_cast<int>(jobs.size())) zrtime__sleep(1);
    EXPECT_EQ(zrtp__shutdown(pool, 1), 0);
    EXPECT_EQ(rec.cleaned.load(), 0);  // a refused item's cleanup is never called
}

TEST(ZrThreadPool, NoLimitNeverRefuses) {
    zrtp_s* pool = nullptr;
    ASSERT_EQ(zrtp__new(&pool, "NOL", 1, -1), 0);
    Gate gate;
    ASSERT_EQ(zrtp__dowork(pool, blockOnGate, &gate), 0);
    Recorder rec;
    std::vector<Job> jobs(10000);
    for (auto& j : jobs) {
        j.rec = &rec;
        ASSERT_EQ(zrtp__dowork(pool, recordJob, &j), 0);
    }
    gate.release();
    while (rec.ran.load() < 10000) zrtime__sleep(1);
    EXPECT_EQ(zrtp__shutdown(pool, 1), 0);
}

TEST(ZrThreadPool, ShutdownDropsQueuedItemsThroughTheirCleanupOnce) {
    zrtp_s* pool = nullptr;
    ASSERT_EQ(zrtp__new(&pool, "SHD", 2, 100), 0);
    Gate gate;
    ASSERT_EQ(zrtp__dowork(pool, blockOnGate, &gate), 0);
    ASSERT_EQ(zrtp__dowork(pool, blockOnGate, &gate), 0);
    gate.waitEntered(2);
    Recorder rec;
    std::vector<Job> jobs(10);
    for (auto& j : jobs) {
        j.rec = &rec;
        ASSERT_EQ(zrtp__doworkEx(pool, recordJob, countCleanup, &j), 0);
    }
    // Hold an extra reference, as the diagnostics page does, so the pool outlives shutdown.
    zratomic__inc(&pool->refs);
    zrtp_s* held = pool;
    std::atomic<bool> done{false};
    zrthread_s* stopper = nullptr;
    struct Ctx {
        zrtp_s* pool;
        std::atomic<bool>* done;
    } ctx{pool, &done};
    ASSERT_EQ(zrthread__new(
                  &stopper,
                  [](void* a) -> void* {
                      auto* c = static_cast<Ctx*>(a);
                      zrtp__shutdown(c->pool, 1);
                      *c->done = true;
                      return nullptr;
                  },
                  &ctx, "stopper"),
              0);
    // Release the running items only once the shutdown has begun, or they would pick up the
    // queued ones; the waiting shutdown cannot finish while they are blocked.
    for (bool stopping = false; !stopping;) {
        zrmutex__lock(pool->mutex);
        stopping = !pool->running;
        zrmutex__unlock(pool->mutex);
        if (!stopping) zrtime__sleep(1);
    }
    EXPECT_FALSE(done.load());
    gate.release();
    zrthread__destroy(stopper);
    EXPECT_TRUE(done.load());
    EXPECT_EQ(rec.ran.load(), 0);
    EXPECT_EQ(rec.cleaned.load(), 0);  // cleanups run when the last reference goes
    EXPECT_EQ(zrtp__doworkEx(held, recordJob, countCleanup, &jobs[0]), ZR_EBADSTATE);
    if (zratomic__dec(&held->refs) == 0) zrtp__destroy(held);
    EXPECT_EQ(rec.cleaned.load(), 10);
    EXPECT_EQ(rec.ran.load(), 0);
}

TEST(ZrThreadPool, BackgroundShutdownFreesPoolWhenLastWorkerEnds) {
    zrtp_s* pool = nullptr;
    ASSERT_EQ(zrtp__new(&pool, "BG", 1, -1), 0);
    Gate gate;
    ASSERT_EQ(zrtp__dowork(pool, blockOnGate, &gate), 0);
    gate.waitEntered(1);
    Recorder rec;
    Job j{&rec, 1};
    ASSERT_EQ(zrtp__doworkEx(pool, recordJob, countCleanup, &j), 0);
    ASSERT_EQ(zrtp__shutdown(pool, 0), 0);  // returns while the item still runs
    EXPECT_EQ(rec.cleaned.load(), 0);
    gate.release();
    // The worker ends after its item, drops the last reference and so runs the cleanup.
    while (rec.cleaned.load() < 1) zrtime__sleep(1);
    EXPECT_EQ(rec.ran.load(), 0);
    EXPECT_EQ(rec.cleaned.load(), 1);
}

TEST(ZrThreadPool, DefaultPool) {
    Recorder rec;
    Job j{&rec, 7};
    EXPECT_EQ(zrtp__doworkDefault(recordJob, &j), ZR_EBADSTATE);
    zrtp_s* pool = nullptr;
    ASSERT_EQ(zrtp__new(&pool, "DEF", 2, 16), 0);
    ASSERT_EQ(zrtp__setDefault(pool), 0);
    EXPECT_EQ(zrtp__doworkDefault(recordJob, &j), 0);
    EXPECT_EQ(zrtp__doworkDefaultEx(recordJob, countCleanup, &j), 0);
    while (rec.ran.load() < 2) zrtime__sleep(1);
    ASSERT_EQ(zrtp__setDefault(nullptr), 0);
    EXPECT_EQ(zrtp__doworkDefault(recordJob, &j), ZR_EBADSTATE);
    EXPECT_EQ(zrtp__shutdown(pool, 1), 0);
}

TEST(ZrThreadPool, ActivityOnlyOnPoolThreads) {
    zrtp_s* pool = nullptr;
    ASSERT_EQ(zrtp__new(&pool, "ACT", 1, -1), 0);
    zrtp__setActivity("not a pool thread");  // no effect, no crash
    ActivityProbe probe{pool, {}};
    ASSERT_EQ(zrtp__dowork(pool, setAndReadActivity, &probe), 0);
    while (probe.seen.empty()) zrtime__sleep(1);
    EXPECT_EQ(probe.seen, std::string("scanning /a/very/long/path/that/is/cut").substr(0, 31));
    EXPECT_EQ(zrtp__shutdown(pool, 1), 0);
}

TEST(ZrThreadPool, BadArgumentsAreRefused) {
    zrtp_s* pool = reinterpret_cast<zrtp_s*>(1);
    EXPECT_EQ(zrtp__new(&pool, "X", 0, -1), ZR_EINVAL);
    EXPECT_EQ(pool, nullptr);
    EXPECT_EQ(zrtp__dowork(nullptr, recordJob, nullptr), ZR_EINVAL);
    EXPECT_EQ(zrtp__shutdown(nullptr, 1), ZR_EINVAL);
}

TEST(ZrThreadPool, WaitingShutdownFromAPoolThreadDoesNotDeadlock) {
    zrtp_s* pool = nullptr;
    ASSERT_EQ(zrtp__new(&pool, "SELF", 1, -1), 0);
    Gate gate;
    ASSERT_EQ(zrtp__dowork(pool, blockOnGate, &gate), 0);
    gate.waitEntered(1);
    Recorder rec;
    Job queued{&rec, 1};
    ASSERT_EQ(zrtp__doworkEx(pool, recordJob, countCleanup, &queued), 0);
    ASSERT_EQ(zrtp__dowork(
                  pool, [](void* p) { return zrtp__shutdown(static_cast<zrtp_s*>(p), 1); }, pool),
              0);
    Job dropped{&rec, 2};
    ASSERT_EQ(zrtp__doworkEx(pool, recordJob, countCleanup, &dropped), 0);
    gate.release();
    // The worker runs the first queued item, then the shutdown item, then leaves instead of
    // running the last one; ending, it drops the last reference and so runs its cleanup.
    while (rec.cleaned.load() < 1) zrtime__sleep(1);
    EXPECT_EQ(rec.ran.load(), 1);
    EXPECT_EQ(rec.cleaned.load(), 1);
}

namespace {

// Waits until every thread of the pool is idle again (its item ended and it went back to sleep
// or to look for work).
void waitAllIdle(zrtp_s* pool) {
    for (;;) {
        zrmutex__lock(pool->mutex);
        bool idle = pool->nIdle == pool->nThreads && pool->head == nullptr;
        int sleeping = 0;
        for (zrtp_worker_s* w = pool->idle; w; w = w->nextIdle) ++sleeping;
        zrmutex__unlock(pool->mutex);
        if (idle && sleeping == pool->nThreads) return;
        zrtime__sleep(1);
    }
}

struct ActivityFlipper {
    std::atomic<bool> started{false};
    std::atomic<bool> stop{false};
};

const char kAs[] = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";  // 31: the whole room
const char kBs[] = "bbbbbbbbbbbbbbb";                  // shorter: its end moves too

int flipActivity(void* arg) {
    auto* f = static_cast<ActivityFlipper*>(arg);
    f->started = true;
    // As fast as requests could name themselves: a text, then a moment before the next one.
    for (unsigned i = 0; !f->stop.load(); ++i) {
        zrtp__setActivity(i % 2 ? kAs : kBs);
        std::this_thread::yield();
    }
    return 0;
}

}  // namespace

// Items that come one at a time, each after the last one ended, all go to the thread that
// went idle last: a light load keeps one thread warm instead of waking every thread in turn.
TEST(ZrThreadPool, OneItemAtATimeGoesToTheThreadIdleLast) {
    zrtp_s* pool = nullptr;
    ASSERT_EQ(zrtp__new(&pool, "LIFO", 8, -1), 0);
    waitAllIdle(pool);
    std::vector<std::string> names;
    for (int i = 0; i < 20; ++i) {
        PoolNameProbe probe;
        ASSERT_EQ(zrtp__dowork(pool, recordThreadName, &probe), 0);
        while (!probe.done.load()) zrtime__sleep(1);
        waitAllIdle(pool);
        names.push_back(probe.name);
    }
    EXPECT_EQ(zrtp__shutdown(pool, 1), 0);
    for (const std::string& name : names) EXPECT_EQ(names[0], name);
}

// The activity is set without the pool mutex while readers copy it under it: every copy is
// one of the texts whole, never a mix of two (a text longer, then shorter, than the other).
TEST(ZrThreadPool, ActivityCopiesAreNeverTorn) {
    zrtp_s* pool = nullptr;
    ASSERT_EQ(zrtp__new(&pool, "ACT", 1, -1), 0);
    ActivityFlipper flipper;
    ASSERT_EQ(zrtp__dowork(pool, flipActivity, &flipper), 0);
    while (!flipper.started.load()) zrtime__sleep(1);
    int seenA = 0, seenB = 0;
    for (int i = 0; i < 20000; ++i) {
        char copy[ZRTP_ACTIVITY_MAX + 1];
        zrmutex__lock(pool->mutex);
        bool running = pool->workers->current != nullptr;
        if (running) zrtp__copyActivity(pool->workers->current, copy);
        zrmutex__unlock(pool->mutex);
        if (!running) continue;
        std::string text(copy);
        if (text == kAs) {
            ++seenA;
        } else if (text == kBs) {
            ++seenB;
        } else {
            ASSERT_TRUE(text.empty()) << "torn copy: " << text;
        }
    }
    flipper.stop = true;
    EXPECT_EQ(zrtp__shutdown(pool, 1), 0);
    EXPECT_GT(seenA + seenB, 0);
}
