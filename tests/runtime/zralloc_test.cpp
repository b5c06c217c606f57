/*
 * Exercises the zrmem allocator, its counters and its quiet-time heap trimming through GoogleTest.
 * The allocation tests take a counter snapshot, run some calls and compare the counters with that
 * snapshot, because the counts belong to the whole process and earlier tests have already moved
 * them. The trimming tests burn real CPU time and then poll zrmem__trimHeapWhenQuiet with a state
 * struct that carries the history from one call to the next. Polls must therefore be made in order
 * on the same state, and a zeroed state starts a new history.
 */
#include "runtime/zralloc.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "runtime/zrerror.h"

namespace {

zrmem_stats_s stats() {
    zrmem_stats_s s;
    zrmem__getStats(&s);
    return s;
}

// Reads the 32-bit tag stored four bytes into the header that sits directly before the user
// pointer. The pointer must come from zrmem and still be live, otherwise this reads memory outside
// the block. Going through memcpy avoids alignment and aliasing assumptions about the header
// bytes.
uint32_t headerTag(void* p) {
    uint32_t tag;
    memcpy(&tag, static_cast<char*>(p) - ZRMEM_HEADER_SIZE + 4, 4);
    return tag;
}

}  // namespace

TEST(ZrMem, AllocAndFreeBalanceCounts) {
    zrmem_stats_s before = stats();
    void* p = zrmem__alloc(100, __FILE__, __LINE__);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
    EXPECT_EQ(headerTag(p), ZRMEM_TAG);
    EXPECT_EQ(zrmem__size(p), 100u);
    zrmem_stats_s during = stats();
    EXPECT_EQ(during.nBlocks, before.nBlocks + 1);
    EXPECT_EQ(during.nBytes, before.nBytes + 100);
    // Fills the full requested size, so the free that follows runs on a block whose every user
    // byte has been overwritten.
    memset(p, 0xAB, 100);
    zrmem__free(p, __FILE__, __LINE__);
    zrmem_stats_s after = stats();
    EXPECT_EQ(after.nBlocks, before.nBlocks);
    EXPECT_EQ(after.nBytes, before.nBytes);
    EXPECT_EQ(after.nAllocs, before.nAllocs + 1);
    EXPECT_EQ(after.nFrees, before.nFrees + 1);
    // The peaks cover the whole process and earlier tests may have raised them, so only a lower
    // bound holds here: this test alone had one block of 100 bytes live.
    EXPECT_GE(after.maxBlocks, 1u);
    EXPECT_GE(after.maxBytes, 100u);
}

TEST(ZrMem, DoubleFreeAndForeignPointerAreReportedAndLeftAlone) {
    void* p = zrmem__alloc(32, __FILE__, __LINE__);
    zrmem__free(p, __FILE__, __LINE__);
    // Taken after the valid free, so any later difference could only come from the rejected calls
    // below.
    zrmem_stats_s before = stats();

    testing::internal::CaptureStderr();
    // The file and line arguments are plain literals rather than the macros, which makes the
    // expected message ending predictable: second.cpp and 7 must come back as " -- second.cpp:7!".
    zrmem__free(p, "second.cpp", 7);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("WARNING: POINTER NOT ALLOCATED: "), std::string::npos);
    EXPECT_NE(err.find(" -- second.cpp:7!\n"), std::string::npos);

    // A block from the plain heap is neither freed nor resized by us.
    char* foreign = static_cast<char*>(malloc(64));
    strcpy(foreign, "still mine");
    testing::internal::CaptureStderr();
    zrmem__free(foreign, "f.cpp", 1);
    EXPECT_EQ(zrmem__realloc(foreign, 128, "f.cpp", 2), nullptr);
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(" -- f.cpp:1!"), std::string::npos);
    EXPECT_NE(err.find(" -- f.cpp:2!"), std::string::npos);
    EXPECT_STREQ(foreign, "still mine");
    // The block came from malloc and zrmem refused it twice, so it still belongs to the plain heap
    // and has to be released there.
    free(foreign);

    zrmem_stats_s after = stats();
    EXPECT_EQ(after.nBlocks, before.nBlocks);
    EXPECT_EQ(after.nBytes, before.nBytes);
    EXPECT_EQ(after.nFrees, before.nFrees);
    EXPECT_EQ(after.nAllocs, before.nAllocs);
}

TEST(ZrMem, ReallocCopiesTheSmallerSizeAndCountsNoFree) {
    zrmem_stats_s before = stats();
    // Resizing a null pointer acts as a fresh allocation and is counted as one.
    auto* p = static_cast<char*>(zrmem__realloc(nullptr, 8, __FILE__, __LINE__));
    ASSERT_NE(p, nullptr);
    memcpy(p, "abcdefgh", 8);
    auto* bigger = static_cast<char*>(zrmem__realloc(p, 4000, __FILE__, __LINE__));
    ASSERT_NE(bigger, nullptr);
    EXPECT_EQ(memcmp(bigger, "abcdefgh", 8), 0);
    auto* smaller = static_cast<char*>(zrmem__realloc(bigger, 3, __FILE__, __LINE__));
    ASSERT_NE(smaller, nullptr);
    EXPECT_EQ(memcmp(smaller, "abc", 3), 0);
    EXPECT_EQ(zrmem__size(smaller), 3u);
    zrmem_stats_s during = stats();
    // The chain 8, 4000, 3 leaves one live block of 3 bytes, yet counts three allocations and no
    // frees. Live blocks therefore cannot be computed as nAllocs minus nFrees once a realloc has
    // happened.
    EXPECT_EQ(during.nBlocks, before.nBlocks + 1);
    EXPECT_EQ(during.nBytes, before.nBytes + 3);
    EXPECT_EQ(during.nAllocs, before.nAllocs + 3);
    EXPECT_EQ(during.nFrees, before.nFrees);
    zrmem__free(smaller, __FILE__, __LINE__);
    EXPECT_EQ(stats().nBlocks, before.nBlocks);
}

TEST(ZrMem, CopiesAndZeroedBlocks) {
    auto* z = static_cast<unsigned char*>(zrmem__calloc(10, 10, __FILE__, __LINE__));
    ASSERT_NE(z, nullptr);
    for (int i = 0; i < 100; i++) ASSERT_EQ(z[i], 0);
    zrmem__free(z, __FILE__, __LINE__);
    // The product of count and size does not fit in size_t, so the call must fail instead of
    // allocating the wrapped size. The next line asks for one byte more than a 32-bit size can
    // hold, which is refused too; cut to 32 bits it would become 0.
    EXPECT_EQ(zrmem__calloc(SIZE_MAX / 2, 3, __FILE__, __LINE__), nullptr);
    EXPECT_EQ(zrmem__alloc(size_t(UINT32_MAX) + 1, __FILE__, __LINE__), nullptr);

    struct Case {
        void* copy;
        const char* expect;
    };
    // The copies are made while this array is initialised, and the loop below frees each after
    // checking it. A strndup limit beyond the end, 10 for "hi", stops at the terminator. The
    // memdup source is the four bytes x, y, null, z, which a string comparison reads as "xy".
    Case cases[] = {
        {zrmem__strdup("hello", __FILE__, __LINE__), "hello"},
        {zrmem__strndup("hello", 3, __FILE__, __LINE__), "hel"},
        {zrmem__strndup("hi", 10, __FILE__, __LINE__), "hi"},
        {zrmem__strndup("", 0, __FILE__, __LINE__), ""},
        {zrmem__memdup("xy\0z", 4, __FILE__, __LINE__), "xy"},
    };
    for (const Case& c : cases) {
        ASSERT_NE(c.copy, nullptr);
        EXPECT_STREQ(static_cast<char*>(c.copy), c.expect);
        zrmem__free(c.copy, __FILE__, __LINE__);
    }
    auto* w = static_cast<wchar_t*>(zrmem__wcsdup(L"wide\u00e9", __FILE__, __LINE__));
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(wcscmp(w, L"wide\u00e9"), 0);
    zrmem__free(w, __FILE__, __LINE__);
    EXPECT_EQ(zrmem__strdup(nullptr, __FILE__, __LINE__), nullptr);
    zrmem__free(nullptr, __FILE__, __LINE__);  // harmless

    // These tracking calls are expected to report success with 0, whether or not anything is being
    // tracked.
    EXPECT_EQ(zrmem__enableTracking(), 0);
    EXPECT_EQ(zrmem__disableTracking(), 0);
    EXPECT_EQ(zrmem__clearAllocs(), 0);
    EXPECT_EQ(zrmem__dumpAllocs(stdout), 0);
}

TEST(ZrMem, CountsStayExactAcrossThreads) {
    zrmem_stats_s before = stats();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        // Each thread frees only its own blocks. Sizes run from 1 to 97 bytes; every third block,
        // 667 of 2000, is freed at once, and the other 1333 stay live until the loop ends, so
        // allocations and frees from four threads interleave.
        threads.emplace_back([] {
            std::vector<void*> blocks;
            for (int i = 0; i < 2000; i++) {
                blocks.push_back(zrmem__alloc(size_t(i % 97 + 1), __FILE__, __LINE__));
                if (i % 3 == 0) {
                    zrmem__free(blocks.back(), __FILE__, __LINE__);
                    blocks.pop_back();
                }
            }
            for (void* b : blocks) zrmem__free(b, __FILE__, __LINE__);
        });
    }
    // Joining first means no thread is still counting when the snapshot is read. Four threads
    // times 2000 blocks gives the 8000 allocations and 8000 frees expected below.
    for (auto& t : threads) t.join();
    zrmem_stats_s after = stats();
    EXPECT_EQ(after.nBlocks, before.nBlocks);
    EXPECT_EQ(after.nBytes, before.nBytes);
    EXPECT_EQ(after.nAllocs - before.nAllocs, 8000);
    EXPECT_EQ(after.nFrees - before.nFrees, 8000);
}

namespace {

// Uses at least `ms` more CPU time on this thread (so in the process).
void burnCpu(int64_t ms) {
    // CPU time used by the whole process in whole milliseconds. Unlike a wall clock it barely
    // moves while the process sleeps or waits.
    auto cpuMs = [] {
        timespec ts{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
        return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    };
    // Volatile keeps the compiler from removing the loop, which has no other effect.
    volatile uint64_t sink = 0;
    for (const int64_t until = cpuMs() + ms; cpuMs() < until;) {
        for (int i = 0; i < 100000; ++i) sink = sink + uint64_t(i);
    }
}

}  // namespace

// The heap is trimmed once per burst of work, in the first quiet period after it: never while
// the process works, never twice for one burst, never before any work.
TEST(ZrMem, HeapTrimsOnceInTheFirstQuietPeriodAfterWork) {
    const int64_t kQuietMs = 20;
    zrmem_quiet_s idle{};
    // A process that has not worked past the threshold yet (a huge one) never trims.
    EXPECT_EQ(zrmem__trimHeapWhenQuiet(&idle, INT64_MAX / 2), 0);
    EXPECT_EQ(zrmem__trimHeapWhenQuiet(&idle, INT64_MAX / 2), 0);

    zrmem_quiet_s state{};
    // The extra 5 ms puts the burst clearly past the threshold, since the clock is read in
    // truncated milliseconds. The calls that should count as quiet follow at once, so they use far
    // less than 20 ms.
    burnCpu(kQuietMs + 5);
    // The time before the first call is work; the calls right after it are quiet.
    EXPECT_EQ(zrmem__trimHeapWhenQuiet(&state, kQuietMs), 0);
    EXPECT_EQ(zrmem__trimHeapWhenQuiet(&state, kQuietMs), 1);
    EXPECT_EQ(zrmem__trimHeapWhenQuiet(&state, kQuietMs), 0);
    for (int burst = 0; burst < 2; ++burst) {
        burnCpu(kQuietMs + 5);
        EXPECT_EQ(zrmem__trimHeapWhenQuiet(&state, kQuietMs), 0) << "working: burst " << burst;
        // A second stretch of work before any quiet call must postpone the trim, not trigger it.
        burnCpu(kQuietMs + 5);
        EXPECT_EQ(zrmem__trimHeapWhenQuiet(&state, kQuietMs), 0) << "still working: " << burst;
        EXPECT_EQ(zrmem__trimHeapWhenQuiet(&state, kQuietMs), 1) << "quiet: burst " << burst;
        EXPECT_EQ(zrmem__trimHeapWhenQuiet(&state, kQuietMs), 0) << "trimmed: burst " << burst;
    }
    EXPECT_EQ(zrmem__trimHeapWhenQuiet(nullptr, kQuietMs), 0);
}

// Asked for several quiet periods in a row, the trim waits for all of them after the work, and
// work among them starts the count again.
TEST(ZrMem, HeapTrimWaitsForQuietPeriodsInARow) {
    const int64_t kQuietMs = 20;
    struct Case {
        int periods;
        const char* steps;  // w: a period of work, q: a quiet one; '1' where the trim must happen
    } cases[] = {
        {1, "wq1qq"},
        {3, "wqqq1qqq"},
        {3, "wqqwqqq1q"},
        {2, "wqq1wwqq1qwqwqq1"},
    };
    for (const Case& c : cases) {
        zrmem_quiet_s state{};
        // Returns 0 however much CPU earlier tests used. Each script then opens with w, so its
        // result does not depend on that earlier time.
        ASSERT_EQ(zrmem__trimHeapWhenQuiet(&state, kQuietMs, c.periods), 0);  // the first call
        for (const char* s = c.steps; *s; ++s) {
            // A '1' is not a step but a mark on the step before it, read below through s[1]. On
            // the last step s[1] is the string's terminator, so the lookahead stays in bounds. In
            // "wqqwqqq1q" with three periods, the second w discards two quiet steps and the trim
            // falls on the third q after it.
            if (*s == '1') continue;
            if (*s == 'w') burnCpu(kQuietMs + 5);
            const int expected = s[1] == '1' ? 1 : 0;
            EXPECT_EQ(zrmem__trimHeapWhenQuiet(&state, kQuietMs, c.periods), expected)
                << c.steps << " at " << (s - c.steps);
        }
    }
}

// The registered caches let go in the trimming call alone, in the order they came, and a removed
// one is never called again.
TEST(ZrMem, QuietReleasesRunRightBeforeTheTrimUntilRemoved) {
    const int64_t kQuietMs = 20;
    // Static storage lets the lambdas below use the string without capturing it, and a lambda
    // without captures can convert to a plain function pointer. It outlives a single run of the
    // test, hence the clear.
    static std::string calls;
    calls.clear();
    auto first = [](void* arg) { calls += *static_cast<const char*>(arg); };
    auto second = [](void* arg) { calls += static_cast<const char*>(arg)[1]; };
    static const char kNames[] = "ab";
    // Both entries share one argument and differ only in function: the first appends its character
    // 0, 'a', and the second its character 1, 'b'. The text in calls thus shows who ran and in
    // what order.
    ASSERT_EQ(zrmem__addQuietRelease(first, const_cast<char*>(kNames)), 0);
    ASSERT_EQ(zrmem__addQuietRelease(second, const_cast<char*>(kNames)), 0);
    EXPECT_EQ(zrmem__addQuietRelease(nullptr, nullptr), ZR_EINVAL);

    zrmem_quiet_s state{};
    burnCpu(kQuietMs + 5);
    EXPECT_EQ(zrmem__trimHeapWhenQuiet(&state, kQuietMs), 0);  // the work before the first call
    EXPECT_EQ(calls, "");
    EXPECT_EQ(zrmem__trimHeapWhenQuiet(&state, kQuietMs), 1);
    EXPECT_EQ(calls, "ab");
    EXPECT_EQ(zrmem__trimHeapWhenQuiet(&state, kQuietMs), 0);
    EXPECT_EQ(calls, "ab");

    zrmem__removeQuietRelease(first, const_cast<char*>(kNames));
    zrmem__removeQuietRelease(first, const_cast<char*>(kNames));  // absent: a no-op
    burnCpu(kQuietMs + 5);
    EXPECT_EQ(zrmem__trimHeapWhenQuiet(&state, kQuietMs), 0);
    EXPECT_EQ(zrmem__trimHeapWhenQuiet(&state, kQuietMs), 1);
    // Only the second callback is left, so this trim adds one 'b' to "ab". Removing the first did
    // not drop the other entry, although both were registered with the same argument.
    EXPECT_EQ(calls, "abb");
    // The registrations are not held in the local state, so the remaining one is taken out here to
    // keep it from running in later trims.
    zrmem__removeQuietRelease(second, const_cast<char*>(kNames));
}
