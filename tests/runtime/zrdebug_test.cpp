/*
 * Exercises frame tracing and the catching of fatal signals. The tracing tests install a hand-set
 * clock, configure tracing, then enter and exit frames while a thread sink collects the lines to
 * compare; they finish by switching tracing off and restoring the clock, since later tests share
 * both. The signal tests check that held log lines are flushed before the process dies, and that
 * nested requests to catch signals end with the earlier handler in place.
 */
#include "runtime/zrdebug.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/zrlog.h"

namespace {

// Collects log lines as "tag|level|text", with the text cut at 511 characters. Its own address is
// handed to the sink as context, so the object must not move while installed; the destructor
// removes the sink.
struct LogCapture {
    std::vector<std::string> lines;
    explicit LogCapture(int level) { zrlog__setThreadSink(sink, level, this, nullptr); }
    ~LogCapture() { zrlog__setThreadSink(nullptr, 0, nullptr, nullptr); }
    static void sink(void* ctx, const char* tag, int level, const char* format, va_list args) {
        char buf[512];
        vsnprintf(buf, sizeof buf, format, args);
        static_cast<LogCapture*>(ctx)->lines.push_back(std::string(tag) + "|" +
                                                       std::to_string(level) + "|" + buf);
    }
};

// Time moves just when a test assigns it, which makes the reported durations exact.
int64_t g_now = 0;
int64_t fakeClock() {
    return g_now;
}

TEST(ZRDebug, NestedFramesAreReportedWithDepthAndDuration) {
    zrdebug__TEST_setClock(fakeClock);
    zrdebug__configure(ZRDEBUG_TRACE | 0x1, 8);
    LogCapture log(8);
    g_now = 1000;
    zrdebug__enter(0, 0, "outer");
    zrdebug__enter(0, 0, "inner");
    g_now = 1005;
    zrdebug__exit(0, 0, "inner");
    g_now = 1012;
    zrdebug__exit(0, 0, "outer");
    ASSERT_EQ(log.lines.size(), 4u);
    // The bracketed hex value varies between runs, so entry lines are matched by prefix. Each
    // depth adds two spaces, and durations come from the clock: inner is 1005 - 1000 = 5, outer
    // 1012 - 1000 = 12.
    EXPECT_EQ(log.lines[0].rfind("STACK|8|  +++ [0x", 0), 0u) << log.lines[0];
    EXPECT_NE(log.lines[0].find("] outer\n"), std::string::npos);
    EXPECT_EQ(log.lines[1].rfind("STACK|8|    +++ [0x", 0), 0u) << log.lines[1];
    EXPECT_EQ(log.lines[2], "STACK|8|    --- [5] inner\n");
    EXPECT_EQ(log.lines[3], "STACK|8|  --- [12] outer\n");
    zrdebug__configure(0, 32);
    zrdebug__TEST_setClock(nullptr);
}

TEST(ZRDebug, SlowFramesMismatchesAndTracingOff) {
    zrdebug__TEST_setClock(fakeClock);
    LogCapture log(36);
    zrdebug__configure(ZRDEBUG_TRACE | ZRDEBUG_SLOW, 32);
    g_now = 0;
    zrdebug__enter(0, 0, "quick");
    g_now = 400;
    zrdebug__exit(0, 0, "quick");  // 400 ms: not slow, no report bit: silent
    zrdebug__enter(0, 0, "slow");
    g_now = 801;
    // The frame was entered at 400, so it lasts 401, one past the 400 that stayed silent above. A
    // wrong name is reported but still closes the current frame, under the name it was entered
    // with; the next exit then finds no frame.
    zrdebug__exit(0, 0, "other");
    zrdebug__exit(0, 0, "none");
    EXPECT_EQ(log.lines, (std::vector<std::string>{
                             "STACK|2|Current Frame: slow but exiting: other \n",
                             "STACK|2|  --- [SLOW FRAME] [401] slow\n",
                             "STACK|1|No Current Frame when exiting: none\n",
                         }));
    log.lines.clear();
    zrdebug__configure(0, 32);
    // With tracing off even a mismatched pair must produce nothing.
    zrdebug__enter(0, 0, "x");
    zrdebug__exit(0, 0, "y");
    EXPECT_TRUE(log.lines.empty());
    zrdebug__TEST_setClock(nullptr);
}

void ignoreLine(void*, const char*, int, const char*, va_list) {}

// Calls write directly because it runs inside a signal handler, where stdio is not allowed. The
// two texts tell the crash's flush from the waiting one.
void noteFlush(void*, bool crashing) {
    const char* note = crashing ? "held lines written\n" : "waited for the writer\n";
    (void)!write(2, note, strlen(note));
}

// Whatever the fatal signal, the sink's held lines go out first, the crash's way (no waiting),
// and the signal then ends the process as it would have.
TEST(ZRDebugDeathTest, FatalSignalsHaveTheSinkWriteItsHeldLinesFirst) {
    const struct {
        const char* name;
        void (*die)();
    } cases[] = {
        {"abort", [] { abort(); }},
        {"sent SIGBUS", [] { raise(SIGBUS); }},
        {"write to a page that allows none",
         [] {
             // A real memory fault, unlike the two signals the process sends itself.
             void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
             *static_cast<volatile int*>(page) = 1;
         }},
    };
    for (const auto& c : cases) {
        // The statement runs in a child process, so the sink and handlers set there do not reach
        // later tests. The caret requires the note to be the first thing on the child's stderr.
        EXPECT_DEATH(
            {
                zrlog__setSinkEx(ignoreLine, noteFlush, nullptr);
                zrdebug__catchFatalSignals(true);
                c.die();
            },
            "^held lines written\n")
            << c.name;
    }
}

TEST(ZRDebug, CatchingFatalSignalsNestsAndPutsTheEarlierHandlerBack) {
    // Passing no new action reads the current one without changing it. The flag decides which of
    // the two handler fields is the valid one.
    auto handlerOf = [](int signal) {
        struct sigaction now {};
        sigaction(signal, nullptr, &now);
        return (now.sa_flags & SA_SIGINFO) ? reinterpret_cast<void*>(now.sa_sigaction)
                                           : reinterpret_cast<void*>(now.sa_handler);
    };
    void* before = handlerOf(SIGABRT);
    ASSERT_EQ(zrdebug__catchFatalSignals(true), 0);
    ASSERT_EQ(zrdebug__catchFatalSignals(true), 0);
    EXPECT_NE(handlerOf(SIGABRT), before);
    // Two requests are outstanding, so the first release must leave the catching handler
    // installed; the second puts the earlier one back.
    ASSERT_EQ(zrdebug__catchFatalSignals(false), 0);
    EXPECT_NE(handlerOf(SIGABRT), before);
    ASSERT_EQ(zrdebug__catchFatalSignals(false), 0);
    EXPECT_EQ(handlerOf(SIGABRT), before);
    EXPECT_EQ(zrdebug__catchFatalSignals(false), 0);  // one off too many changes nothing
    EXPECT_EQ(handlerOf(SIGABRT), before);
}

}  // namespace
