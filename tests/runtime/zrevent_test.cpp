// The event manager on real sockets: timers, socket readiness, idle time-outs, removal and
// updates from callbacks and from other threads, slot exhaustion, and descriptors past 1024.
#include "runtime/zrevent.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "runtime/zrerror.h"
#include "runtime/zrlog.h"
#include "runtime/zrthread.h"
#include "runtime/zrthreadpool.h"
#include "tests/support/logcapture.h"

namespace {

// The backend the running test is about; every test runs once per backend.
const char* g_low = "generic";

struct Manager {
    zrem_s* m = nullptr;
    explicit Manager(int slots = 32, const char* low = g_low) {
        EXPECT_EQ(0, zrem__new(&m, slots, low));
    }
    ~Manager() { zrem__destroy(m); }
    // Dispatches until the predicate holds or the passes run out.
    template <typename F>
    bool runUntil(F done, int passes = 500, int ms = 20) {
        for (int i = 0; i < passes && !done(); ++i) zrem__dispatch(m, 0, ms);
        return done();
    }
};

// Counts error lines of the manager while alive: the paths under test must log none.
struct ErrorWatch : qbtest::LogCapture {
    ErrorWatch() : qbtest::LogCapture(ZRLOG_ERROR, kAllThreads) {}
    int count() const {
        int n = 0;
        for (const std::string& line : lines()) {
            // The refused second update is a caller's mistake the stress test makes on purpose.
            if (line.find("/**** BAD UPDATE") != std::string::npos) continue;
            ++n;
            fprintf(stderr, "%s", line.c_str());
        }
        return n;
    }
};

class Zrevent : public ::testing::TestWithParam<const char*> {
  protected:
    void SetUp() override { g_low = GetParam(); }
    void TearDown() override { g_low = "generic"; }
};

struct Record {
    std::vector<int> order;
    std::vector<int64_t> when;
    int fired = 0;
    int removed = 0;
    bool stopOnFiring = false;  // countTimeouts ends the running loop (code 7)
};

int recordFiring(zrevent_s* ev, int kind, uint32_t flags, int, void* pointer) {
    auto* r = static_cast<Record*>(ev->data);
    r->order.push_back(ev->interval);
    r->when.push_back(zrtime__getTicks());
    r->fired++;
    return 0;
}

void countRemoval(void* data) {
    static_cast<Record*>(data)->removed++;
}

TEST_P(Zrevent, TimersFireInOrderWithBoundedLateness) {
    Manager mgr;
    Record r;
    std::vector<zrevent_s*> events;
    for (int interval : {60, 20, 40, 0}) {
        zrevent_s* ev = nullptr;
        ASSERT_EQ(0, zrem__newEvent(mgr.m, &ev, "timer", ZREVENT_TYPE_TIMER, 0, interval,
                                    ZRSOCKET_INVALID, recordFiring, &r));
        events.push_back(ev);
    }
    int64_t start = zrtime__getTicks();
    ASSERT_TRUE(mgr.runUntil([&] { return std::count(r.order.begin(), r.order.end(), 60) > 0; }));
    // The interval-0 timer fires every pass; the others first fire in the order of their
    // intervals, one interval after activation, late by a bounded amount.
    std::vector<int> others;
    for (size_t i = 0; i < r.order.size(); ++i) {
        if (r.order[i] == 0 || std::count(others.begin(), others.end(), r.order[i]) > 0) continue;
        others.push_back(r.order[i]);
        EXPECT_GE(r.when[i] - start, r.order[i] - 1);
        EXPECT_LT(r.when[i] - start, r.order[i] + 500);  // generous bound for sanitizer builds
    }
    EXPECT_EQ((std::vector<int>{20, 40, 60}), others);
    for (zrevent_s* ev : events) {
        EXPECT_EQ(0, zrem__removeEvent(ev, 0));
        EXPECT_EQ(ZR_ENOENT, zrem__removeEvent(ev, 0));
        EXPECT_EQ(ZR_ENOENT, zrem__updateEvent(ev, 0, 5));
        zrevent__dnref(ev);
    }
}

struct SelfUpdate {
    int fired = 0;
    int removed = 0;
};

int slowDown(zrevent_s* ev, int, uint32_t, int, void*) {
    auto* s = static_cast<SelfUpdate*>(ev->data);
    if (++s->fired == 1) {
        EXPECT_EQ(0, zrem__updateEvent(ev, 0, -1));  // stops after this one
    }
    return 0;
}

TEST_P(Zrevent, UpdatingAnIntervalToMinusOneFromTheCallbackStopsTheTimer) {
    Manager mgr;
    SelfUpdate s;
    zrevent_s* ev = nullptr;
    ASSERT_EQ(0, zrem__newEvent(mgr.m, &ev, "self", ZREVENT_TYPE_TIMER, 0, 1, ZRSOCKET_INVALID,
                                slowDown, &s));
    mgr.runUntil([&] { return s.fired >= 1; });
    for (int i = 0; i < 5; ++i) zrem__dispatch(mgr.m, 0, 5);
    EXPECT_EQ(1, s.fired);
    // Back to an interval: due at once, then every interval.
    ASSERT_EQ(0, zrem__updateEvent(ev, 0, 1));
    EXPECT_TRUE(mgr.runUntil([&] { return s.fired >= 3; }));
    zrem__removeEvent(ev, 0);
    zrevent__dnref(ev);
}

int removeSelf(zrevent_s* ev, int kind, uint32_t flags, int, void*) {
    auto* r = static_cast<Record*>(ev->data);
    r->fired++;
    EXPECT_EQ(2, kind);
    EXPECT_TRUE(flags & ZREVENT_READ);
    char buf[8];
    EXPECT_EQ(1, zrsocket_recv(ev->socket, buf, sizeof(buf), 0));
    EXPECT_EQ(0, zrem__removeEvent(ev, ZREVENT_REMOVE_CLOSE));
    EXPECT_EQ(1, r->removed);  // called once the event is out, before this callback returns
    return 0;
}

int oneShot(zrevent_s* ev, int kind, uint32_t, int, void*) {
    static_cast<Record*>(ev->data)->fired++;
    EXPECT_EQ(1, kind);
    EXPECT_EQ(0, zrem__removeEvent(ev, 0));
    return 0;
}

TEST_P(Zrevent, OneShotTimerRemovesItselfCleanly) {
    ErrorWatch errors;
    Manager mgr;
    Record r;
    ASSERT_EQ(0, zrem__newEventEx(mgr.m, nullptr, "once", ZREVENT_TYPE_TIMER, 0, 1,
                                  ZRSOCKET_INVALID, oneShot, &r, countRemoval));
    ASSERT_TRUE(mgr.runUntil([&] { return r.removed == 1; }));
    for (int i = 0; i < 3; ++i) zrem__dispatch(mgr.m, 0, 5);
    EXPECT_EQ(1, r.fired);
    EXPECT_EQ(0, errors.count());
}

TEST_P(Zrevent, SocketReadinessAndRemovalFromTheOwnCallback) {
    Manager mgr;
    zrsocket_t pair[2];
    ASSERT_EQ(0, zrsocket_socketpair(pair));
    Record r;
    ASSERT_EQ(0, zrem__newEventEx(mgr.m, nullptr, "sock", ZREVENT_TYPE_SOCKET, ZREVENT_READ, 0,
                                  pair[0], removeSelf, &r, countRemoval));
    zrem__dispatch(mgr.m, 0, 0);
    EXPECT_EQ(0, r.fired);
    ASSERT_EQ(1, zrsocket_send(pair[1], "x", 1, 0));
    ASSERT_TRUE(mgr.runUntil([&] { return r.removed == 1; }));
    EXPECT_EQ(1, r.fired);
    // The socket was closed with the event: the peer sees the end.
    char buf[4];
    EXPECT_EQ(0, zrsocket_recv(pair[1], buf, sizeof(buf), 0));
    zrsocket_close(pair[1]);
}

// One socket passed from an event that lets it go without closing to one that closes it: the
// first event's removal, handled after the second closed the socket, must not touch it.
TEST_P(Zrevent, EventRemovedWithoutCloseOutlivesItsSocket) {
    Manager mgr;
    zrsocket_t pair[2];
    ASSERT_EQ(0, zrsocket_socketpair(pair));
    zrevent_s* first = nullptr;
    zrevent_s* second = nullptr;
    ASSERT_EQ(0, zrem__newEvent(mgr.m, &first, "first", ZREVENT_TYPE_SOCKET, ZREVENT_READ, -1,
                                pair[0], recordFiring, nullptr));
    zrem__dispatch(mgr.m, 0, 0);
    EXPECT_EQ(0, zrem__removeEvent(first, 0));
    zrem__dispatch(mgr.m, 0, 0);
    ASSERT_EQ(0, zrem__newEvent(mgr.m, &second, "second", ZREVENT_TYPE_SOCKET, ZREVENT_READ, -1,
                                pair[0], recordFiring, nullptr));
    zrem__dispatch(mgr.m, 0, 0);
    EXPECT_EQ(0, zrem__removeEvent(second, ZREVENT_REMOVE_CLOSE));
    zrem__dispatch(mgr.m, 0, 0);
    zrevent__dnref(second);
    zrevent__dnref(first);  // the last reference: the slot goes back after its socket closed
    char buf[4];
    EXPECT_EQ(0, zrsocket_recv(pair[1], buf, sizeof(buf), 0));
    zrsocket_close(pair[1]);
}

int countTimeouts(zrevent_s* ev, int kind, uint32_t flags, int, void*) {
    auto* r = static_cast<Record*>(ev->data);
    r->fired++;
    r->order.push_back(kind);
    if (kind == 2) {
        char buf[8];
        zrsocket_recv(ev->socket, buf, sizeof(buf), 0);
    }
    if (r->stopOnFiring) zrem__stop(ev->manager, 7);
    return 0;
}

TEST_P(Zrevent, SocketIdleTimeOutFiresWhenNothingArrives) {
    Manager mgr;
    zrsocket_t pair[2];
    ASSERT_EQ(0, zrsocket_socketpair(pair));
    Record r;
    zrevent_s* ev = nullptr;
    EXPECT_EQ(ZR_EINVAL, zrem__newEvent(mgr.m, nullptr, "bad", ZREVENT_TYPE_SOCKET, ZREVENT_READ,
                                        10, pair[0], countTimeouts, &r));
    EXPECT_EQ(ZR_EINVAL,
              zrem__newEvent(mgr.m, nullptr, "bad", ZREVENT_TYPE_SOCKET,
                             ZREVENT_READ | ZREVENT_TIME, -1, pair[0], countTimeouts, &r));
    EXPECT_EQ(ZR_EINVAL, zrem__newEvent(mgr.m, nullptr, "bad", ZREVENT_TYPE_TIMER, 0, -1,
                                        ZRSOCKET_INVALID, countTimeouts, &r));
    EXPECT_EQ(ZR_EINVAL,
              zrem__newEvent(mgr.m, nullptr, "bad", 3, 0, 0, ZRSOCKET_INVALID, countTimeouts, &r));
    ASSERT_EQ(0, zrem__newEvent(mgr.m, &ev, "idle", ZREVENT_TYPE_SOCKET,
                                ZREVENT_READ | ZREVENT_TIME, 10, pair[0], countTimeouts, &r));
    ASSERT_TRUE(mgr.runUntil([&] { return r.fired >= 2; }));
    EXPECT_EQ(1, r.order[0]);
    zrsocket_send(pair[1], "x", 1, 0);
    ASSERT_TRUE(mgr.runUntil([&] { return r.order.back() == 2; }));
    EXPECT_EQ(0, zrem__removeEvent(ev, ZREVENT_REMOVE_CLOSE));
    zrevent__dnref(ev);
    zrsocket_close(pair[1]);
}

TEST_P(Zrevent, RunningOutOfSlotsAnswersNoSpace) {
    Manager mgr(4);
    std::vector<zrevent_s*> events(4);
    for (auto& ev : events) {
        ASSERT_EQ(0, zrem__newEvent(mgr.m, &ev, "fill", ZREVENT_TYPE_TIMER, 0, 1000,
                                    ZRSOCKET_INVALID, nullptr, nullptr));
    }
    zrem__dispatch(mgr.m, 0, 0);
    EXPECT_EQ(ZR_ENOSPC, zrem__newEvent(mgr.m, nullptr, "extra", ZREVENT_TYPE_TIMER, 0, 1000,
                                        ZRSOCKET_INVALID, nullptr, nullptr));
    // A removed slot is reused once the last reference goes.
    zrem__removeEvent(events[0], 0);
    zrevent__dnref(events[0]);
    EXPECT_EQ(0, zrem__newEvent(mgr.m, nullptr, "again", ZREVENT_TYPE_TIMER, 0, 1000,
                                ZRSOCKET_INVALID, nullptr, nullptr));
    for (size_t i = 1; i < events.size(); ++i) {
        zrem__removeEvent(events[i], 0);
        zrevent__dnref(events[i]);
    }
}

TEST_P(Zrevent, CrossThreadUsageErrorsAreAnsweredNotFatal) {
    Manager mgr;
    zrevent_s* ev = nullptr;
    ASSERT_EQ(0, zrem__newEvent(mgr.m, &ev, "t", ZREVENT_TYPE_TIMER, 0, 1000, ZRSOCKET_INVALID,
                                nullptr, nullptr));
    zrem__dispatch(mgr.m, 0, 0);
    int dispatchRc = 0, first = 0, second = 0;
    std::thread other([&] {
        dispatchRc = zrem__dispatch(mgr.m, 0, 0);
        first = zrem__updateEvent(ev, 0, 500);
        second = zrem__updateEvent(ev, 0, 200);
    });
    other.join();
    EXPECT_EQ(ZR_EBADSTATE, dispatchRc);
    EXPECT_EQ(0, first);
    EXPECT_EQ(ZR_EBADSTATE, second);
    zrem__dispatch(mgr.m, 0, 0);
    EXPECT_EQ(500, ev->interval);
    EXPECT_EQ(ZR_ENOTIMPL, zrem__signalMessage(mgr.m, 1, nullptr));
    zrem__removeEvent(ev, 0);
    zrevent__dnref(ev);
}

TEST_P(Zrevent, StopFromAnotherThreadAndWaitingRemoval) {
    Manager mgr;
    EXPECT_EQ(nullptr, zrem__getDefault());
    zrem__setDefault(mgr.m);
    EXPECT_EQ(mgr.m, zrem__getDefault());
    Record r;
    zrevent_s* ev = nullptr;
    ASSERT_EQ(0, zrem__newEventEx(mgr.m, &ev, "slow", ZREVENT_TYPE_TIMER, 0, 100000,
                                  ZRSOCKET_INVALID, recordFiring, &r, countRemoval));
    zrem__dispatch(mgr.m, 0, 0);
    std::atomic<int> removeRc{1};
    std::thread other([&] {
        // The loop below sleeps with no timer due; the wake must reach it.
        removeRc = zrem__removeEvent(ev, ZREVENT_REMOVE_WAIT);
        zrem__stop(mgr.m, 42);
    });
    EXPECT_EQ(42, zrem__run(mgr.m));
    other.join();
    EXPECT_EQ(0, removeRc.load());
    EXPECT_EQ(1, r.removed);
    zrevent__dnref(ev);
    zrem__setDefault(nullptr);
}

// A removal that waits, asked from another thread around the loop's end: nothing would carry it
// out once run has returned, while the loop's thread goes on to wait for the asking thread (the
// engine's stop joins its pool while a pool item removes one of the loop's events). The removal
// must end either way: asked before the end, run carries it out as it returns; asked after, the
// asking thread does. Every wait here is bounded; a stuck removal is released by one more pass.
TEST_P(Zrevent, WaitingRemovalAroundTheLoopsEndDoesNotWaitForever) {
    struct Case {
        const char* name;
        bool askedBeforeTheEnd;
    };
    for (const Case& c : {Case{"asked before the end", true}, Case{"asked after the end", false}}) {
        SCOPED_TRACE(c.name);
        Manager mgr;
        Record r;
        zrevent_s* ev = nullptr;
        ASSERT_EQ(0, zrem__newEventEx(mgr.m, &ev, "late", ZREVENT_TYPE_TIMER, 0, 100000,
                                      ZRSOCKET_INVALID, recordFiring, &r, countRemoval));
        zrem__dispatch(mgr.m, 0, 0);  // active: its removal from another thread is queued
        std::atomic<int> removeRc{1};
        std::atomic<bool> removed{false};
        auto remove = [&] {
            removeRc = zrem__removeEvent(ev, ZREVENT_REMOVE_WAIT);
            removed = true;
        };
        using Remove = decltype(remove);
        zrtp_work_fn run = [](void* arg) {
            (*static_cast<Remove*>(arg))();
            return 0;
        };
        // The asking thread is a pool thread, as in the engine; the loop's thread joins the pool.
        zrtp_s* pool = nullptr;
        ASSERT_EQ(0, zrtp__new(&pool, "RMW", 1, -1));
        if (c.askedBeforeTheEnd) {
            ASSERT_EQ(0, zrtp__dowork(pool, run, &remove));
            for (int i = 0;
                 i < 2000 && !(__atomic_load_n(&ev->flags, __ATOMIC_ACQUIRE) & ZREVENT_PENDREMOVE);
                 ++i)
                zrtime__sleep(5);
        }
        zrem__stop(mgr.m, 3);
        EXPECT_EQ(3, zrem__run(mgr.m));
        if (!c.askedBeforeTheEnd) {
            ASSERT_EQ(0, zrtp__dowork(pool, run, &remove));
        }
        for (int i = 0; i < 2000 && !removed; ++i) zrtime__sleep(5);
        EXPECT_TRUE(removed.load()) << "the removal waits for a loop that has ended";
        if (!removed) zrem__dispatch(mgr.m, 0, 0);
        EXPECT_EQ(0, zrtp__shutdown(pool, 1));
        EXPECT_EQ(0, removeRc.load());
        EXPECT_EQ(1, r.removed);
        EXPECT_EQ(0, r.fired);
        zrevent__dnref(ev);
    }
}

TEST_P(Zrevent, ManagerMayBeDestroyedAsSoonAsRunReturnsAfterAStopFromAnotherThread) {
    // The loop thread destroys the manager the moment run returns, while the stopping thread may
    // still be inside its wake; the sanitizers catch a wake that touches the freed manager.
    for (int i = 0; i < 200; ++i) {
        zrem_s* m = nullptr;
        std::atomic<bool> created{false};
        std::atomic<int> code{0};
        std::thread loop([&] {
            ASSERT_EQ(0, zrem__new(&m, 4, g_low));
            created = true;
            code = zrem__run(m);
            zrem__destroy(m);
        });
        while (!created) std::this_thread::yield();
        zrem__stop(m, 7);
        loop.join();
        ASSERT_EQ(7, code.load());
    }
}

struct Stress {
    std::atomic<int> created{0}, removed{0}, fired{0}, noSpace{0}, busy{0};
};

void stressRemoved(void* data) {
    static_cast<Stress*>(data)->removed++;
}
int stressFired(zrevent_s* ev, int kind, uint32_t, int, void*) {
    static_cast<Stress*>(ev->data)->fired++;
    if (kind == 2) {
        char buf[64];
        zrsocket_recv(ev->socket, buf, sizeof(buf), 0);
    }
    return 0;
}

TEST_P(Zrevent, TenThreadsAddUpdateAndRemoveConcurrently) {
    ErrorWatch errors;
    Manager mgr(256);
    Stress s;
    std::atomic<bool> running{true};
    std::vector<std::thread> threads;
    for (int t = 0; t < 10; ++t) {
        threads.emplace_back([&, t] {
            zrsocket_t pair[2];
            ASSERT_EQ(0, zrsocket_socketpair(pair));
            unsigned seed = static_cast<unsigned>(t) * 7919u + 1;
            while (running.load()) {
                seed = seed * 1103515245u + 12345u;
                bool socket = (seed >> 8) % 3 == 0;
                zrevent_s* ev = nullptr;
                int rc =
                    socket
                        ? zrem__newEventEx(mgr.m, &ev, "stress-sock", ZREVENT_TYPE_SOCKET,
                                           ZREVENT_READ, 0, pair[0], stressFired, &s, stressRemoved)
                        : zrem__newEventEx(mgr.m, &ev, "stress-timer", ZREVENT_TYPE_TIMER, 0,
                                           static_cast<int>((seed >> 4) % 4), ZRSOCKET_INVALID,
                                           stressFired, &s, stressRemoved);
                if (rc == ZR_ENOSPC) {
                    s.noSpace++;
                    std::this_thread::yield();
                    continue;
                }
                ASSERT_EQ(0, rc);
                s.created++;
                if (socket) zrsocket_send(pair[1], "x", 1, 0);
                std::this_thread::yield();
                rc = zrem__updateEvent(ev, socket ? ZREVENT_READ | ZREVENT_WRITE : 0,
                                       static_cast<int>((seed >> 12) % 3));
                if (rc == ZR_EBADSTATE) s.busy++;
                EXPECT_TRUE(rc == 0 || rc == ZR_EBADSTATE) << rc;
                // A socket event shares the thread's socket: wait for it to be gone before the
                // next one watches the same socket.
                EXPECT_EQ(0, zrem__removeEvent(ev, socket || (seed & 1) ? ZREVENT_REMOVE_WAIT : 0));
                zrevent__dnref(ev);
            }
            zrsocket_close(pair[0]);
            zrsocket_close(pair[1]);
        });
    }
    std::thread stopper([&] {
        zrtime__sleep(2000);
        running = false;
        for (auto& th : threads) th.join();
        zrem__stop(mgr.m, 7);
    });
    EXPECT_EQ(7, zrem__run(mgr.m));
    stopper.join();
    zrem__dispatch(mgr.m, 0, 0);  // the last queued removals
    EXPECT_GT(s.created.load(), 100);
    EXPECT_EQ(s.created.load(), s.removed.load());
    // Every slot came back: the whole table can be taken again.
    for (int i = 0; i < 256; ++i) {
        ASSERT_EQ(0, zrem__newEvent(mgr.m, nullptr, "refill", ZREVENT_TYPE_TIMER, 0, 1000,
                                    ZRSOCKET_INVALID, nullptr, nullptr))
            << i;
    }
    EXPECT_EQ(0, errors.count());
    printf("created %d, fired %d, no room %d, busy updates %d\n", s.created.load(), s.fired.load(),
           s.noSpace.load(), s.busy.load());
}

TEST_P(Zrevent, DescriptorsAbove1024Work) {
    rlimit lim{};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &lim));
    if (lim.rlim_max < 2048) GTEST_SKIP() << "hard descriptor limit below 2048";
    rlimit raised = lim;
    raised.rlim_cur = 2048;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &raised));
    std::vector<int> filler;
    for (int i = 0; i < 1100; ++i) {
        int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        filler.push_back(fd);
    }
    {
        Manager mgr;
        zrsocket_t rx = zrsocket_socket(ZRSOCKET_FAMILY_IPV4, ZRSOCKET_DGRAM, 0);
        zrsocket_t tx = zrsocket_socket(ZRSOCKET_FAMILY_IPV4, ZRSOCKET_DGRAM, 0);
        EXPECT_GT(zrsocket_getHandle(rx), 1024);
        zrsockaddr_s a{};
        int len = ZRSOCKADDR_LEN;
        ASSERT_EQ(0, zrsocket_strtoaddr("127.0.0.1", &a, &len));
        ASSERT_EQ(0, zrsocket_bind(rx, &a, len));
        ASSERT_EQ(0, zrsocket_getsockname(rx, &a, &len));
        Record r;
        zrevent_s* ev = nullptr;
        ASSERT_EQ(0, zrem__newEvent(mgr.m, &ev, "high", ZREVENT_TYPE_SOCKET, ZREVENT_READ, 0, rx,
                                    countTimeouts, &r));
        ASSERT_EQ(1, zrsocket_sendto(tx, "x", 1, 0, &a, len));
        EXPECT_TRUE(mgr.runUntil([&] { return r.fired >= 1; }));
        zrem__removeEvent(ev, ZREVENT_REMOVE_CLOSE);
        zrevent__dnref(ev);
        zrsocket_close(tx);
    }
    for (int fd : filler) close(fd);
    setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace

// An idle time-out switched off (interval -1) and back on counts from the re-enable, not from
// the firing it had due long ago: no spurious time-out, whichever thread re-enables it.
TEST_P(Zrevent, ReenabledTimeOutCountsFromTheReenable) {
    for (bool fromOtherThread : {false, true}) {
        SCOPED_TRACE(fromOtherThread ? "other thread" : "owner");
        Manager mgr;
        zrsocket_t pair[2];
        ASSERT_EQ(0, zrsocket_socketpair(pair));
        Record r;
        zrevent_s* ev = nullptr;
        ASSERT_EQ(0, zrem__newEvent(mgr.m, &ev, "idle", ZREVENT_TYPE_SOCKET,
                                    ZREVENT_READ | ZREVENT_TIME, 20, pair[0], countTimeouts, &r));
        zrem__dispatch(mgr.m, 0, 0);
        ASSERT_EQ(0, zrem__updateEvent(ev, 0, -1));
        zrem__dispatch(mgr.m, 0, 0);
        zrtime__sleep(40);  // the firing it had due is now in the past
        int64_t reenabled = zrtime__getTicks();
        if (fromOtherThread) {
            std::thread other(
                [&] { EXPECT_EQ(0, zrem__updateEvent(ev, ZREVENT_READ | ZREVENT_TIME, 60)); });
            other.join();
        } else {
            ASSERT_EQ(0, zrem__updateEvent(ev, ZREVENT_READ | ZREVENT_TIME, 60));
        }
        ASSERT_TRUE(mgr.runUntil([&] { return r.fired >= 1; }));
        EXPECT_EQ(1, r.order[0]);
        EXPECT_GE(zrtime__getTicks() - reenabled, 59);
        zrem__removeEvent(ev, ZREVENT_REMOVE_CLOSE);
        zrevent__dnref(ev);
        zrsocket_close(pair[1]);
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, Zrevent, ::testing::Values("generic", "epoll"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param);
                         });

// An unknown backend name keeps the generic one: the manager works all the same.
TEST(ZreventBackend, UnknownNameKeepsTheGenericBackend) {
    zrem_s* m = nullptr;
    ASSERT_EQ(0, zrem__new(&m, 4, "no-such-backend"));
    zrsocket_t pair[2];
    ASSERT_EQ(0, zrsocket_socketpair(pair));
    int fired = 0;
    zrevent_s* ev = nullptr;
    ASSERT_EQ(0, zrem__newEvent(
                     m, &ev, "rx", ZREVENT_TYPE_SOCKET, ZREVENT_READ, -1, pair[0],
                     [](zrevent_s* e, int, uint32_t, int, void*) {
                         ++*static_cast<int*>(e->data);
                         return 0;
                     },
                     &fired));
    ASSERT_EQ(1, zrsocket_send(pair[1], "x", 1, 0));
    for (int i = 0; i < 50 && fired == 0; ++i) zrem__dispatch(m, 0, 20);
    EXPECT_EQ(1, fired);
    zrem__removeEvent(ev, ZREVENT_REMOVE_CLOSE);
    zrevent__dnref(ev);
    zrsocket_close(pair[1]);
    zrem__destroy(m);
}

// An event changed before the loop's first pass over it is added as changed: a socket made
// deaf before its add is never fired for its bytes, and one that hears again is fired once it
// is added.
TEST_P(Zrevent, AnEventChangedBeforeItsAddIsAddedAsChanged) {
    ErrorWatch errors;
    Manager mgr;
    zrsocket_t pair[2];
    ASSERT_EQ(0, zrsocket_socketpair(pair));
    ASSERT_EQ(1, zrsocket_send(pair[1], "x", 1, 0));
    Record r;
    zrevent_s* ev = nullptr;
    ASSERT_EQ(0, zrem__newEvent(mgr.m, &ev, "sock", ZREVENT_TYPE_SOCKET, ZREVENT_READ, 0, pair[0],
                                recordFiring, &r));
    EXPECT_EQ(0, zrem__updateEvent(ev, 0, 0));
    for (int i = 0; i < 5; ++i) zrem__dispatch(mgr.m, 0, 0);
    EXPECT_EQ(0, r.fired);
    EXPECT_EQ(0, zrem__updateEvent(ev, ZREVENT_READ, 0));
    ASSERT_TRUE(mgr.runUntil([&] { return r.fired > 0; }));
    zrem__removeEvent(ev, ZREVENT_REMOVE_CLOSE);
    zrevent__dnref(ev);
    zrsocket_close(pair[1]);
    EXPECT_EQ(0, errors.count());
}

// Another thread gives an event back to a waiting owner (as a pool thread gives back a
// connection): with epoll the change applies on that thread, so the owner's wait under way
// hears the socket without a pass of its own first; a time-out due before that wait would end
// still wakes it in time; a later one does not end the wait early. A running loop (zrem__run)
// bounds each wait, so that a long time-out needs no wake-up; a short one still wakes it.
TEST_P(Zrevent, AnotherThreadReenablesAnEventWhileTheOwnerWaits) {
    struct Case {
        const char* name;
        uint32_t flags;
        int interval;
        bool send;        // a byte arrives after the change
        int waitMs;       // the owner's wait per pass; -1: the owner runs the loop
        bool expectTime;  // fired by its time-out
    };
    const Case cases[] = {
        {"socket, no time-out", ZREVENT_READ, -1, true, 5000, false},
        {"socket with a time-out past the wait", ZREVENT_READ | ZREVENT_TIME, 60000, true, 5000,
         false},
        {"time-out due before the wait ends", ZREVENT_READ | ZREVENT_TIME, 30, false, 5000, true},
        {"time-out set while the loop runs", ZREVENT_READ | ZREVENT_TIME, 200, false, -1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ErrorWatch errors;
        Manager mgr;
        zrsocket_t pair[2];
        ASSERT_EQ(0, zrsocket_socketpair(pair));
        Record r;
        zrevent_s* ev = nullptr;
        ASSERT_EQ(0, zrem__newEvent(mgr.m, &ev, "given back", ZREVENT_TYPE_SOCKET, ZREVENT_READ, -1,
                                    pair[0], countTimeouts, &r));
        zrem__dispatch(mgr.m, 0, 0);
        ASSERT_EQ(0, zrem__updateEvent(ev, 0, -1));  // handed off: no interest, no time-out
        zrem__dispatch(mgr.m, 0, 0);
        int64_t changedAt = 0;
        std::thread other([&] {
            zrtime__sleep(50);  // the owner is in its wait by now
            changedAt = zrtime__getTicks();
            EXPECT_EQ(0, zrem__updateEvent(ev, c.flags, c.interval));
            if (c.send) {
                EXPECT_EQ(1, zrsocket_send(pair[1], "x", 1, 0));
            }
        });
        int passes = 0;
        r.stopOnFiring = c.waitMs < 0;
        if (c.waitMs < 0) {
            EXPECT_EQ(7, zrem__run(mgr.m));
        }
        while (c.waitMs >= 0 && r.fired == 0 && passes < 4) {
            zrem__dispatch(mgr.m, 0, c.waitMs);
            ++passes;
        }
        other.join();
        ASSERT_EQ(1, r.fired);
        EXPECT_EQ(c.expectTime ? 1 : 2, r.order[0]);
        if (c.expectTime) {
            // Fired near its due time, not when the owner's 5-s wait ran out.
            EXPECT_LT(zrtime__getTicks() - changedAt, 2500);
        } else if (std::string(GetParam()) == "epoll") {
            EXPECT_EQ(1, passes);
        }
        zrem__removeEvent(ev, ZREVENT_REMOVE_CLOSE);
        if (c.waitMs >= 0) zrem__dispatch(mgr.m, 0, 0);
        zrevent__dnref(ev);
        zrsocket_close(pair[1]);
        EXPECT_EQ(0, errors.count());
    }
}
