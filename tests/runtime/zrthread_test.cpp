#include "runtime/zrthread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/zrerror.h"
#include "runtime/zrlog.h"
#include "tests/support/schedhelp.h"

namespace {

struct NameProbe {
    std::string name;
    std::string osName;
};

void* probeName(void* p) {
    auto* probe = static_cast<NameProbe*>(p);
    probe->name = zrthread__getName(zrthread__self());
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    probe->osName = buf;
    return nullptr;
}

}  // namespace

TEST(ZrThread, NamesShowInRecordAndOs) {
    NameProbe named, unnamed;
    zrthread_s* t1 = nullptr;
    zrthread_s* t2 = nullptr;
    ASSERT_EQ(zrthread__new(&t1, probeName, &named, "MTP07-a-very-long-name-beyond-31-chars"), 0);
    ASSERT_EQ(zrthread__new(&t2, probeName, &unnamed, nullptr), 0);
    ASSERT_EQ(zrthread__join(t1), 0);
    ASSERT_EQ(zrthread__join(t2), 0);
    EXPECT_EQ(named.name, std::string("MTP07-a-very-long-name-beyond-31-chars").substr(0, 31));
    EXPECT_EQ(named.osName, "MTP07-a-very-lo");
    EXPECT_EQ(unnamed.name, std::to_string(zrthread__getId(t2)));
    void* marker = nullptr;
    size_t size = 0;
    zrthread__getStackInfo(t1, &marker, &size);
    EXPECT_GE(size, 1024u * 1024u);
    EXPECT_EQ(zrthread__destroy(t1), 0);
    EXPECT_EQ(zrthread__destroy(t2), 0);
}

namespace {
std::vector<intptr_t> destroyed;
void recordDestroy(void* v) {
    destroyed.push_back(reinterpret_cast<intptr_t>(v));
}
zrthreadkey_s* sharedKey;
void* setKeyAndEnd(void*) {
    zrthreadkey__set(sharedKey, reinterpret_cast<void*>(77));
    return nullptr;
}
}  // namespace

// The count follows the calling thread's affinity mask, as a server sizing its loops on a
// pinned process needs: one CPU, the first two allowed, and all of them.
TEST(ZrThread, CpuCountFollowsTheAffinityMask) {
    cpu_set_t all;
    CPU_ZERO(&all);
    ASSERT_EQ(0, sched_getaffinity(0, sizeof all, &all));
    std::vector<int> allowed;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &all)) allowed.push_back(cpu);
    ASSERT_FALSE(allowed.empty());
    for (size_t take : {size_t(1), size_t(2), allowed.size()}) {
        if (take > allowed.size()) continue;
        SCOPED_TRACE(take);
        cpu_set_t mask;
        CPU_ZERO(&mask);
        for (size_t i = 0; i < take; ++i) CPU_SET(allowed[i], &mask);
        unsigned counted = 0;
        // On a thread of its own, so that the test's runner keeps its mask.
        std::thread pinned([&] {
            if (sched_setaffinity(0, sizeof mask, &mask) == 0) counted = zrthread__cpuCount();
        });
        pinned.join();
        EXPECT_EQ(unsigned(take), counted);
    }
}

namespace {
bool kernelKeepsSlices() {
    utsname u{};
    int major = 0, minor = 0;
    return uname(&u) == 0 && sscanf(u.release, "%d.%d", &major, &minor) == 2 &&
           (major > 6 || (major == 6 && minor >= 12));
}
}  // namespace

// The slice asked for is the one the kernel then keeps for the thread (within its bounds), and
// the thread's policy and nice value stay as they were; 0 is refused and changes nothing.
TEST(ZrThread, SetSliceKeepsPolicyAndNice) {
    if (!kernelKeepsSlices()) GTEST_SKIP() << "this kernel keeps no slice per thread";
    struct Case {
        unsigned micros;
        int policy;
        int nice;
        int rc;
        uint64_t slice;  // nanoseconds read back; 0: the one before the call
    };
    const Case cases[] = {
        {500, SCHED_OTHER, 0, 0, 500000},  {300, SCHED_BATCH, 4, 0, 300000},
        {20, SCHED_OTHER, 2, 0, 100000},   {500000, SCHED_OTHER, 0, 0, 100000000},
        {0, SCHED_OTHER, 3, ZR_EINVAL, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.micros);
        schedtest::Record before{}, after{};
        int rc = 1;
        // On a thread of its own: the runner's scheduling stays as it is.
        std::thread probe([&] {
            const sched_param none{};
            if (pthread_setschedparam(pthread_self(), c.policy, &none) != 0) return;
            if (setpriority(PRIO_PROCESS, pid_t(syscall(SYS_gettid)), c.nice) != 0) return;
            if (!schedtest::read(&before)) return;
            rc = zrthread__setSlice(c.micros);
            schedtest::read(&after);
        });
        probe.join();
        ASSERT_EQ(c.rc, rc);
        EXPECT_EQ(uint32_t(c.policy), after.policy);
        EXPECT_EQ(c.nice, after.nice);
        EXPECT_EQ(c.slice != 0 ? c.slice : before.runtime, after.runtime);
    }
}

// The value belongs to the calling thread alone: the process's other threads keep theirs.
TEST(ZrThread, SetNiceChangesTheCallingThreadOnly) {
    const int mine = getpriority(PRIO_PROCESS, pid_t(syscall(SYS_gettid)));
    const struct {
        int nice, rc, after;
    } cases[] = {{10, 0, 10}, {19, 0, 19}, {20, ZR_EINVAL, 0}, {-21, ZR_EINVAL, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nice);
        int rc = 1, seen = -100;
        std::thread probe([&] {
            rc = zrthread__setNice(c.nice);
            seen = getpriority(PRIO_PROCESS, pid_t(syscall(SYS_gettid)));
        });
        probe.join();
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(seen, c.rc == 0 ? c.after : mine);
        EXPECT_EQ(getpriority(PRIO_PROCESS, pid_t(syscall(SYS_gettid))), mine);
    }
}

TEST(ZrThreadKey, DestructorOnReplaceSameValueAndThreadEnd) {
    destroyed.clear();
    ASSERT_EQ(zrthreadkey__new(&sharedKey, recordDestroy), 0);
    EXPECT_EQ(zrthreadkey__get(sharedKey), nullptr);
    zrthreadkey__set(sharedKey, reinterpret_cast<void*>(1));
    zrthreadkey__set(sharedKey, reinterpret_cast<void*>(1));  // same value: destructor runs
    zrthreadkey__set(sharedKey, reinterpret_cast<void*>(2));
    EXPECT_EQ(destroyed, (std::vector<intptr_t>{1, 1}));
    zrthread_s* t = nullptr;
    ASSERT_EQ(zrthread__new(&t, setKeyAndEnd, nullptr, "KEYS"), 0);
    zrthread__destroy(t);
    EXPECT_EQ(destroyed, (std::vector<intptr_t>{1, 1, 77}));
    EXPECT_EQ(zrthreadkey__get(sharedKey), reinterpret_cast<void*>(2));
    zrthreadkey__set(sharedKey, nullptr);
    zrthreadkey__destroy(sharedKey);
}

TEST(ZrThreadKey, ManyKeysAndReuseHidesOldValues) {
    // One key per shared folder, across removals and re-adds: far beyond 31.
    std::vector<zrthreadkey_s*> keys(100);
    for (size_t i = 0; i < keys.size(); ++i) {
        ASSERT_EQ(zrthreadkey__new(&keys[i], nullptr), 0);
        zrthreadkey__set(keys[i], reinterpret_cast<void*>(i + 1));
    }
    for (size_t i = 0; i < keys.size(); ++i)
        EXPECT_EQ(zrthreadkey__get(keys[i]), reinterpret_cast<void*>(i + 1));
    zrthreadkey__destroy(keys[10]);
    zrthreadkey_s* reused = nullptr;
    ASSERT_EQ(zrthreadkey__new(&reused, nullptr), 0);
    EXPECT_EQ(zrthreadkey__get(reused), nullptr);
    zrthreadkey__destroy(reused);
    for (size_t i = 0; i < keys.size(); ++i)
        if (i != 10) zrthreadkey__destroy(keys[i]);
}

namespace {
struct LockProbe {
    zrmutex_s* m;
    int result;
};
void* tryFromOther(void* p) {
    auto* probe = static_cast<LockProbe*>(p);
    probe->result = zrmutex__trylock(probe->m);
    if (probe->result == 0) zrmutex__unlock(probe->m);
    return nullptr;
}
}  // namespace

TEST(ZrMutex, RecursiveAndTrylock) {
    zrmutex_s* m = nullptr;
    ASSERT_EQ(zrmutex__new_named(&m, "zrthread_test.cpp:1"), 0);
    ASSERT_EQ(zrmutex__lock(m), 0);
    EXPECT_EQ(zrmutex__trylock(m), 0);  // recursion
    LockProbe probe{m, 1};
    zrthread_s* t = nullptr;
    zrthread__new(&t, tryFromOther, &probe, "TRY");
    zrthread__destroy(t);
    EXPECT_EQ(probe.result, -25);
    zrmutex__unlock(m);
    zrmutex__unlock(m);
    zrthread__new(&t, tryFromOther, &probe, "TRY");
    zrthread__destroy(t);
    EXPECT_EQ(probe.result, 0);
    zrmutex__destroy(m);
}

// Every lock call is counted, and a call that finds the mutex held by another thread is counted
// as a wait; a recursive take by the holder is not a wait.
TEST(ZrMutex, StatsCountCallsAndWaits) {
    zrmutex_s* m = nullptr;
    ASSERT_EQ(zrmutex__new(&m), 0);
    zrmutex_stats_s before;
    zrmutex__getStats(&before);
    zrmutex__lock(m);
    zrmutex__lock(m);
    zrmutex__unlock(m);
    std::thread other([&] {
        zrmutex__lock(m);
        zrmutex__unlock(m);
    });
    // The wait is counted before the other thread blocks, so it shows while this one holds on.
    zrmutex_stats_s after;
    for (int i = 0; i < 10000; ++i) {
        zrmutex__getStats(&after);
        if (after.lockWaits > before.lockWaits) break;
        usleep(1000);
    }
    zrmutex__unlock(m);
    other.join();
    zrmutex__getStats(&after);
    EXPECT_GE(after.lockCalls - before.lockCalls, 3);
    EXPECT_LE(after.lockWaits - before.lockWaits, after.lockCalls - before.lockCalls);
    EXPECT_GE(after.lockWaits - before.lockWaits, 1);
    zrmutex__destroy(m);
}

TEST(ZrMutex, ScopeHolderReleasesOnEveryExit) {
    zrmutex_s* m = nullptr;
    ASSERT_EQ(zrmutex__new(&m), 0);
    LockProbe probe{m, 1};
    zrthread_s* t = nullptr;
    auto otherCanTake = [&] {
        zrthread__new(&t, tryFromOther, &probe, "TRY");
        zrthread__destroy(t);
        return probe.result == 0;
    };
    {
        ZRMutexLock hold(m);
        EXPECT_FALSE(otherCanTake());
        hold.unlock();  // released early, e.g. to call out
        EXPECT_TRUE(otherCanTake());
        hold.lock();
        EXPECT_FALSE(otherCanTake());
    }
    EXPECT_TRUE(otherCanTake());
    {
        ZRMutexLock hold(m);
        hold.unlock();
    }  // the destructor must not unlock a second time
    EXPECT_TRUE(otherCanTake());
    zrmutex__destroy(m);
}

namespace {
struct CondProbe {
    zrmutex_s* m;
    zrcond_s* c;
    bool ready = false;
    int result = 0;  // stays 0 when the waiter arrives after the broadcast and never waits
};
void* waitForReady(void* p) {
    auto* probe = static_cast<CondProbe*>(p);
    zrmutex__lock(probe->m);
    while (!probe->ready) probe->result = zrcond__timedwait(probe->c, probe->m, 10000);
    zrmutex__unlock(probe->m);
    return nullptr;
}
}  // namespace

TEST(ZrCond, TimeoutKeepsMutexAndSignalWakes) {
    CondProbe probe;
    zrmutex__new(&probe.m);
    ASSERT_EQ(zrcond__new(&probe.c), 0);
    zrmutex__lock(probe.m);
    EXPECT_EQ(zrcond__timedwait(probe.c, probe.m, 0), -2);
    EXPECT_EQ(zrcond__timedwait(probe.c, probe.m, 20), -2);
    // Held again: another thread cannot take it.
    LockProbe lp{probe.m, 1};
    zrthread_s* t = nullptr;
    zrthread__new(&t, tryFromOther, &lp, "TRY");
    zrthread__destroy(t);
    EXPECT_EQ(lp.result, -25);
    zrmutex__unlock(probe.m);

    zrthread__new(&t, waitForReady, &probe, "WAITER");
    zrtime__sleep(20);
    zrmutex__lock(probe.m);
    probe.ready = true;
    zrcond__broadcast(probe.c);
    zrmutex__unlock(probe.m);
    zrthread__destroy(t);
    EXPECT_EQ(probe.result, 0);
    zrcond__destroy(probe.c);
    zrmutex__destroy(probe.m);
}

TEST(ZrAtomic, CountersAnswerAsDocumented) {
    volatile int32_t c = 5;
    EXPECT_EQ(zratomic__inc(&c), 6);
    EXPECT_EQ(zratomic__dec(&c), 5);
    EXPECT_EQ(zratomic__add(&c, 10), 5);
    EXPECT_EQ(c, 15);
    volatile int64_t c64 = int64_t(1) << 40;
    EXPECT_EQ(zratomic__add64(&c64, 2), (int64_t(1) << 40) + 2);
    EXPECT_EQ(zratomic__inc64(&c64), (int64_t(1) << 40) + 3);
    EXPECT_EQ(zratomic__dec64(&c64), (int64_t(1) << 40) + 2);
    EXPECT_EQ(zratomic__add64Locked(&c64, -2), int64_t(1) << 40);
}

TEST(ZrTime, ClocksAndWrapCounting) {
    int64_t t0 = zrtime__getTicks();
    zrtime__sleep(15);
    EXPECT_GE(zrtime__getTicks() - t0, 14);
    EXPECT_GT(zrtime__getTimeMs(), int64_t(1700000000000));
    zrtickwrap_s st{};
    EXPECT_EQ(zrtime__extendTicks(&st, 0xFFFFFF00u), 0xFFFFFF00ll);
    EXPECT_EQ(zrtime__extendTicks(&st, 0x10u), 0x100000010ll);  // keeps rising across the wrap
    EXPECT_EQ(zrtime__extendTicks(&st, 0x20u), 0x100000020ll);
}

// The ticks follow the boot clock (which counts suspended time) and never go back, on any thread,
// though they are mostly taken from the monotonic clock.
TEST(ZrTime, TicksFollowTheBootClockAndNeverGoBack) {
    auto bootMs = [] {
        timespec ts;
        clock_gettime(CLOCK_BOOTTIME, &ts);
        return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    };
    std::atomic<int> backwards{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            int64_t last = zrtime__getTicks();
            for (int i = 0; i < 200000; ++i) {
                int64_t now = zrtime__getTicks();
                if (now < last) ++backwards;
                last = now;
            }
        });
    }
    for (auto& r : readers) r.join();
    EXPECT_EQ(backwards.load(), 0);
    for (int i = 0; i < 3; ++i) {
        const int64_t before = bootMs();
        const int64_t ticks = zrtime__getTicks();
        const int64_t after = bootMs();
        const int64_t coarse = zrtime__getTicksCoarse();
        EXPECT_GE(ticks, before - 1);
        EXPECT_LE(ticks, after + 1);
        // The coarse reading lags by at most a few kernel ticks, and never leads.
        EXPECT_LE(coarse, zrtime__getTicks() + 1);
        EXPECT_GE(coarse, ticks - 50);
        zrtime__sleep(600);  // past the second after which the boot clock is read again
    }
}

TEST(ZrSys, ComputerNameIsShortAndTerminated) {
    char name[64];
    memset(name, 'x', sizeof name);
    ASSERT_EQ(zrsys__getComputerName(name, sizeof name), 0);
    EXPECT_LE(strlen(name), 15u);
    EXPECT_EQ(strchr(name, '.'), nullptr);
    char tiny[4];
    ASSERT_EQ(zrsys__getComputerName(tiny, sizeof tiny), 0);
    EXPECT_LE(strlen(tiny), 3u);
}
