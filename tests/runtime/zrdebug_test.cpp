#include "runtime/zrdebug.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "runtime/zrlog.h"

namespace {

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
    zrdebug__exit(0, 0, "other");
    zrdebug__exit(0, 0, "none");
    EXPECT_EQ(log.lines, (std::vector<std::string>{
                             "STACK|2|Current Frame: slow but exiting: other \n",
                             "STACK|2|  --- [SLOW FRAME] [401] slow\n",
                             "STACK|1|No Current Frame when exiting: none\n",
                         }));
    log.lines.clear();
    zrdebug__configure(0, 32);
    zrdebug__enter(0, 0, "x");
    zrdebug__exit(0, 0, "y");
    EXPECT_TRUE(log.lines.empty());
    zrdebug__TEST_setClock(nullptr);
}

}  // namespace
