/*
 * Exercises logging from delivery to shutdown, together with number conversion and the masking of
 * secrets in log text. The ZrLog fixture supplies Capture objects as sink contexts: a printed line
 * goes to the process-wide sink and to the calling thread's own sink, each judged by its own
 * level, and the tests then read the captured lines. Sink state outlives a single test, so the
 * fixture resets it before the contexts are destroyed. Thread sinks can carry a cleanup, which
 * reports through gCleanups because its signature has no place for the fixture. The conversion and
 * masking tests need no sink and run from tables.
 */
#include "runtime/zrlog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "runtime/zrthread.h"

namespace {

// A sink that records each line it is handed, formatted.
struct Capture {
    std::vector<std::string> lines;
};

// Stores tag, level and text joined by '|', so one comparison checks all three. Text beyond 511
// characters is cut by vsnprintf. The vector has no lock, so a Capture must not receive lines from
// two threads at once.
void captureSink(void* context, const char* tag, int level, const char* format, va_list args) {
    char buf[512];
    vsnprintf(buf, sizeof buf, format, args);
    static_cast<Capture*>(context)->lines.push_back(std::string(tag) + "|" + std::to_string(level) +
                                                    "|" + buf);
}

// Gives the removal test a second function address to pair with a context that is really
// installed.
void otherSink(void*, const char*, int, const char*, va_list) {}

struct Cleanups {
    std::vector<std::pair<zrlog_sink_fn, void*>> calls;
    int linesSeenDuringCleanup = 0;
};
Cleanups* gCleanups = nullptr;

// Runs as the cleanup of a thread sink and logs a line from inside it. VERBOSE is a level the
// thread sinks in these tests accept, so if the sink were still attached the context would grow by
// one line. The context is cast to Capture, so only sinks with such a context may use this
// cleanup.
void recordCleanup(zrlog_sink_fn sink, void* context) {
    gCleanups->calls.emplace_back(sink, context);
    // The record is detached before its cleanup runs: this line must not reach it.
    size_t before = static_cast<Capture*>(context)->lines.size();
    zrlog__print("TEST", ZRLOG_VERBOSE, "from cleanup\n");
    if (static_cast<Capture*>(context)->lines.size() != before) ++gCleanups->linesSeenDuringCleanup;
}

class ZrLog : public ::testing::Test {
  protected:
    void SetUp() override {
        zrlog__setLevel(ZRLOG_INFO);
        gCleanups = &cleanups;
    }
    void TearDown() override {
        // Removing the thread sink can run recordCleanup, which writes through gCleanups, so this
        // has to come before that pointer is cleared. Both sinks must also be gone before the
        // fixture's Capture members are destroyed. Removing a pair that is not installed just
        // returns -1, so tests without a global sink can pass through here too.
        zrlog__setThreadSink(nullptr, 0, nullptr, nullptr);
        zrlog__removeSink(captureSink, &global);
        zrlog__setLevel(ZRLOG_INFO);
        gCleanups = nullptr;
    }
    Capture global;
    Capture thread;
    Cleanups cleanups;
};

}  // namespace

// A line is delivered when its level number is not above the sink's level, and the two sinks
// decide independently. With the global level at 8 and a thread level of 20, a VERBOSE line (16)
// reaches just the thread; with a thread level of 1, an INFO line (8) reaches just the global
// sink.
TEST_F(ZrLog, DeliveryFollowsGlobalAndThreadLevels) {
    struct Case {
        int threadLevel;  // 0: no thread sink
        int lineLevel;
        bool toThread;
        bool toGlobal;
    } cases[] = {
        {0, ZRLOG_INFO, false, true},     {0, ZRLOG_VERBOSE, false, false},
        {16, ZRLOG_VERBOSE, true, false}, {20, ZRLOG_VERBOSE, true, false},
        {8, ZRLOG_VERBOSE, false, false}, {16, ZRLOG_ERROR, true, true},
        {16, ZRLOG_DEBUG, false, false},  {1, ZRLOG_INFO, false, true},
    };
    ASSERT_EQ(zrlog__setSink(captureSink, &global), 0);
    for (const Case& c : cases) {
        global.lines.clear();
        thread.lines.clear();
        zrlog__setThreadSink(c.threadLevel ? captureSink : nullptr, c.threadLevel, &thread,
                             nullptr);
        zrlog__print("TAG", c.lineLevel, "n=%d\n", 5);
        SCOPED_TRACE(std::to_string(c.threadLevel) + "/" + std::to_string(c.lineLevel));
        EXPECT_EQ(thread.lines.size(), c.toThread ? 1u : 0u);
        EXPECT_EQ(global.lines.size(), c.toGlobal ? 1u : 0u);
        // zrlog__wanted has to answer yes if either sink would take the line; looking at the
        // global level alone would lose lines meant for a thread sink.
        EXPECT_EQ(zrlog__wanted(c.lineLevel), c.toThread || c.toGlobal);
    }
    // The lists are emptied in each round, so this is the line from the last case, which only the
    // global sink accepts.
    EXPECT_EQ(global.lines.back(), "TAG|8|n=5\n");
}

TEST_F(ZrLog, LevelIsSetAndRead) {
    EXPECT_EQ(zrlog__getLevel(), 8);
    zrlog__setLevel(ZRLOG_DEBUG);
    EXPECT_EQ(zrlog__getLevel(), 32);
    zrlog__setSink(captureSink, &global);
    zrlog__print("T", ZRLOG_DEBUG, "x\n");
    EXPECT_EQ(global.lines.size(), 1u);
}

// A sink is identified by function and context together. A mismatch in either one returns -1 and
// leaves the installed sink working, so a component can't take away a sink that someone else has
// put in place since.
TEST_F(ZrLog, RemoveSinkOnlyRemovesTheExactPair) {
    Capture other;
    ASSERT_EQ(zrlog__setSink(captureSink, &global), 0);
    EXPECT_EQ(zrlog__removeSink(captureSink, &other), -1);
    EXPECT_EQ(zrlog__removeSink(otherSink, &global), -1);
    zrlog__print("T", ZRLOG_INFO, "still installed\n");
    EXPECT_EQ(global.lines.size(), 1u);
    EXPECT_EQ(zrlog__removeSink(captureSink, &global), 0);
    zrlog__print("T", ZRLOG_INFO, "dropped\n");
    EXPECT_EQ(global.lines.size(), 1u);
    EXPECT_EQ(zrlog__removeSink(captureSink, &global), -1);
}

TEST_F(ZrLog, SetSinkReplacesTheOld) {
    Capture other;
    zrlog__setSink(captureSink, &other);
    zrlog__setSink(captureSink, &global);
    zrlog__print("T", ZRLOG_INFO, "x\n");
    EXPECT_EQ(other.lines.size(), 0u);
    EXPECT_EQ(global.lines.size(), 1u);
    // Replacing has already detached the old pair, so removing it reports -1 and the new sink
    // stays.
    EXPECT_EQ(zrlog__removeSink(captureSink, &other), -1);
}

// A writer still inside the sink when it is taken away would write into a freed context.
struct SlowSink {
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    std::atomic<bool> left{false};
};

void slowSink(void* context, const char*, int, const char*, va_list) {
    auto* slow = static_cast<SlowSink*>(context);
    slow->entered = true;
    while (!slow->release) std::this_thread::yield();
    slow->left = true;
}

// Removing and replacing must both block until no thread is running the old sink, since callers
// free the context right after the call returns. The test parks a writer inside the sink and
// checks that the taker has not come back before the writer is released.
TEST_F(ZrLog, TakingASinkAwayWaitsForWritersInsideIt) {
    for (bool replace : {false, true}) {
        SCOPED_TRACE(replace ? "replaced" : "removed");
        SlowSink slow;
        ASSERT_EQ(zrlog__setSink(slowSink, &slow), 0);
        std::thread writer([] { zrlog__print("T", ZRLOG_INFO, "slow\n"); });
        while (!slow.entered) std::this_thread::yield();
        std::atomic<bool> returned{false};
        std::thread taker([&] {
            if (replace)
                zrlog__setSink(captureSink, &global);
            else
                zrlog__removeSink(slowSink, &slow);
            returned = true;
        });
        // The taker must still be waiting while the writer is held inside the sink.
        for (int i = 0; i < 1000; ++i) std::this_thread::yield();
        EXPECT_FALSE(returned);
        // Both threads use objects local to this loop round, so they are joined before the round
        // ends. The taker can be joined first because release already lets the writer leave the
        // sink.
        slow.release = true;
        taker.join();
        writer.join();
        EXPECT_TRUE(slow.left);
        zrlog__print("T", ZRLOG_INFO, "after\n");
        // Shows which sink is in place afterwards: the replacement takes this line, while after a
        // plain removal it goes nowhere. The two lines below reset that state for the next round.
        EXPECT_EQ(global.lines.size(), replace ? 1u : 0u);
        global.lines.clear();
        zrlog__removeSink(captureSink, &global);
    }
}

TEST_F(ZrLog, ThreadSinkCleanupRunsOnReplaceAndRemove) {
    Capture second;
    zrlog__setThreadSink(captureSink, ZRLOG_VERBOSE, &thread, recordCleanup);
    // Installing a second sink on the same thread hands the first one's function and context to
    // its cleanup, so an owner can free the context there. The cleanup belongs to the record being
    // dropped, not to the one arriving.
    zrlog__setThreadSink(captureSink, ZRLOG_VERBOSE, &second, recordCleanup);
    ASSERT_EQ(cleanups.calls.size(), 1u);
    EXPECT_EQ(cleanups.calls[0].first, captureSink);
    EXPECT_EQ(cleanups.calls[0].second, &thread);
    zrlog__print("T", ZRLOG_VERBOSE, "to second\n");
    EXPECT_EQ(thread.lines.size(), 0u);
    EXPECT_EQ(second.lines.size(), 1u);
    // A null sink removes the thread's sink, and the cleanup for the second context runs within
    // this call.
    zrlog__setThreadSink(nullptr, 0, nullptr, nullptr);
    ASSERT_EQ(cleanups.calls.size(), 2u);
    EXPECT_EQ(cleanups.calls[1].second, &second);
    EXPECT_EQ(cleanups.linesSeenDuringCleanup, 0);
    zrlog__print("T", ZRLOG_VERBOSE, "nobody\n");
    EXPECT_EQ(second.lines.size(), 1u);
}

namespace {

// Returns with the sink still installed, so running the cleanup is left to the end of the thread.
void* threadWithSink(void* p) {
    zrlog__setThreadSink(captureSink, ZRLOG_VERBOSE, p, recordCleanup);
    zrlog__print("T", ZRLOG_VERBOSE, "inside\n");
    return nullptr;
}

}  // namespace

TEST_F(ZrLog, ThreadSinkCleanupRunsAtThreadEnd) {
    zrthread_s* t = nullptr;
    ASSERT_EQ(zrthread__new(&t, threadWithSink, &thread, "SINKT"), 0);
    // The ending thread writes to cleanups and thread.lines without a lock; the join orders those
    // writes before the checks below. The handle is destroyed only after the join.
    ASSERT_EQ(zrthread__join(t), 0);
    zrthread__destroy(t);
    ASSERT_EQ(cleanups.calls.size(), 1u);
    EXPECT_EQ(cleanups.calls[0].first, captureSink);
    EXPECT_EQ(cleanups.calls[0].second, &thread);
    EXPECT_EQ(thread.lines, std::vector<std::string>{"T|16|inside\n"});
    EXPECT_EQ(cleanups.linesSeenDuringCleanup, 0);
    // The main thread's own sink state is untouched.
    zrlog__print("T", ZRLOG_VERBOSE, "main\n");
    EXPECT_EQ(thread.lines.size(), 1u);
}

TEST_F(ZrLog, HexdumpWritesOffsetHexAndText) {
    zrlog__setSink(captureSink, &global);
    const char data[] = "ABCDEFGHIJKLMNOP\x01qr";
    // The length 19 leaves out the array's terminator and makes one full row of 16 bytes and one
    // of 3. The second row's offset is 16, shown as 00000010, its byte 0x01 appears as '.', and
    // its hex part is padded so that the text columns line up.
    zrlog__hexdump("HEX", ZRLOG_INFO, data, 19, "> ");
    ASSERT_EQ(global.lines.size(), 2u);
    EXPECT_EQ(global.lines[0],
              "HEX|8|> 00000000  41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50  "
              "ABCDEFGHIJKLMNOP\n");
    EXPECT_EQ(global.lines[1],
              "HEX|8|> 00000010  01 71 72                                         .qr\n");
    // VERBOSE is above the global level and there is no thread sink, so the dump must produce no
    // lines at all.
    zrlog__hexdump("HEX", ZRLOG_VERBOSE, data, 19, nullptr);
    EXPECT_EQ(global.lines.size(), 2u);
}

TEST_F(ZrLog, AbortLogsThreeLinesAndEnds) {
    auto toStderr = [](void*, const char* tag, int level, const char* format, va_list args) {
        fprintf(stderr, "%s|%d|", tag, level);
        vfprintf(stderr, format, args);
    };
    // The statement runs in a child process, so neither the abort nor the sink installed there
    // affects this one. The pattern is matched against the child's standard error, which is why
    // the sink writes there and why dots and bars are escaped. The padding shrinks as the dots
    // grow, keeping the word in one column.
    EXPECT_DEATH(
        {
            zrlog__setSink(toStderr, nullptr);
            zrabort("_zrsocket_zrsockaddr_to_nsa", 42);
        },
        "ZRABRT\\|1\\|_zrsocket_zrsockaddr_to_nsa:42   \\.ABORTING\\.\n"
        "ZRABRT\\|1\\|_zrsocket_zrsockaddr_to_nsa:42  \\.\\.ABORTING\\.\\.\n"
        "ZRABRT\\|1\\|_zrsocket_zrsockaddr_to_nsa:42 \\.\\.\\.ABORTING\\.\\.\\.\n");
}

// The sink's held lines are written before the process ends, after the three lines.
TEST_F(ZrLog, AbortHasTheSinkWriteWhatItHoldsLast) {
    auto toStderr = [](void*, const char* tag, int level, const char* format, va_list args) {
        fprintf(stderr, "%s|%d|", tag, level);
        vfprintf(stderr, format, args);
    };
    // zrabort must call the flush function with crashing false. The pattern has "flushed" directly
    // after the third line, so an earlier flush or the other text would not match.
    auto flush = [](void*, bool crashing) {
        fprintf(stderr, crashing ? "crash flush\n" : "flushed\n");
    };
    EXPECT_DEATH(
        {
            zrlog__setSinkEx(toStderr, flush, nullptr);
            zrabort("here", 7);
        },
        "here:7 \\.\\.\\.ABORTING\\.\\.\\.\nflushed\n");
}

// Base 0 chooses 16 for an "0x" prefix and 10 otherwise; a leading zero followed by more digits is
// refused, not read as octal. At most 10 decimal or 8 hex digits are taken, so "12345678901" stops
// before its last digit. Where nothing converts, the end pointer stands after the leading blanks,
// unlike the C library's strtoul, which returns the start of the text. Bases such as 8 and 2
// convert nothing.
TEST(ZrStrToUl, Conversions) {
    struct Case {
        const char* text;
        int base;
        uint32_t value;
        int endOffset;
    } cases[] = {
        {"  0x1F", 0, 31, 6},
        {"012", 0, 0, 0},
        {"  012", 0, 0, 2},
        {"012", 10, 12, 3},
        {"12345678901", 10, 1234567890u, 10},
        {"4294967296", 10, 0, 10},  // wraps modulo 2^32
        {"4294967295", 10, 4294967295u, 10},
        {"0x1f", 16, 31, 4},
        {"1F", 16, 31, 2},
        {"123456789", 16, 0x12345678u, 8},
        {"0XaBc", 0, 0xabc, 5},
        {"0", 0, 0, 1},
        {"0x", 0, 0, 0},
        {"42abc", 0, 42, 2},
        {"abc", 10, 0, 0},
        {"  x", 0, 0, 2},
        {"42", 8, 0, 0},
        {"  42", 2, 0, 2},
        {"", 0, 0, 0},
    };
    for (const Case& c : cases) {
        const char* end = nullptr;
        SCOPED_TRACE(std::string(c.text) + " base " + std::to_string(c.base));
        EXPECT_EQ(zrstrtoul(c.text, &end, c.base), c.value);
        EXPECT_EQ(end - c.text, c.endOffset);
    }
    EXPECT_EQ(zrstrtoul("17", nullptr, 10), 17u);
}

// A sign counts as consumed only if a number follows it: " +x" leaves the end pointer at offset 1,
// on the '+' itself.
TEST(ZrStrToL, Conversions) {
    struct Case {
        const char* text;
        int base;
        int32_t value;
        int endOffset;
    } cases[] = {
        {"-42", 10, -42, 3},    {"+7", 0, 7, 2},
        {"  -0x10", 0, -16, 7}, {"-2147483648", 10, INT32_MIN, 11},
        {"-", 10, 0, 0},        {" +x", 0, 0, 1},
        {"99 ", 10, 99, 2},
    };
    for (const Case& c : cases) {
        const char* end = nullptr;
        SCOPED_TRACE(c.text);
        EXPECT_EQ(zrstrtol(c.text, &end, c.base), c.value);
        EXPECT_EQ(end - c.text, c.endOffset);
    }
}

// The meaning of size depends on the radix. For 10 it includes the terminator, so 42 in size 6
// with '0' fill gives five characters; for 16 it is the number of digits, and the terminator goes
// after them, so size 4 needs a buffer of 5 bytes. If the digits don't fit, the low ones are kept:
// 65535 in size 4 gives "535". A fill of 0 means no padding.
TEST(ZrUsToStr, Conversions) {
    struct Case {
        uint16_t value;
        size_t size;
        int radix;
        char fill;
        const char* text;
    } cases[] = {
        {42, 6, 10, '0', "00042"}, {42, 6, 10, 0, "42"},       {42, 4, 10, ' ', " 42"},
        {65535, 4, 10, 0, "535"},  {65535, 8, 10, 0, "65535"}, {0, 6, 10, 0, "0"},
        {7, 1, 10, 0, ""},         {0x1f, 4, 16, '0', "001f"}, {0x1f, 4, 16, 0, "1f"},
        {0xabcd, 2, 16, 0, "cd"},  {0, 4, 16, 0, "0"},         {0xBEEF, 6, 16, '0', "00beef"},
    };
    for (const Case& c : cases) {
        char buf[16];
        memset(buf, '#', sizeof buf);
        SCOPED_TRACE(std::to_string(c.value) + " radix " + std::to_string(c.radix));
        EXPECT_EQ(zrustostr(c.value, buf, c.size, c.radix, c.fill),
                  static_cast<int>(strlen(c.text)));
        EXPECT_STREQ(buf, c.text);
    }
    char buf[8];
    // Other radixes return -1 and a null buffer returns -6; both are negative, while a successful
    // call returns the length of the text.
    EXPECT_EQ(zrustostr(1, buf, sizeof buf, 8, 0), -1);
    EXPECT_EQ(zrustostr(1, nullptr, 4, 10, 0), -6);
}

// A value is masked when a name ending in a secret word, in any letter case, is followed by a
// separator; plain prose such as "wrong password for bob" and a longer name such as passwordHint
// stay as they are. The mask has 12 characters whatever the value's length, even for an empty one,
// so it doesn't show how long the secret was.
TEST(ZrLogMask, SecretsAreMaskedInEveryCommonForm) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"      'password' -> 'hunter2'\n", "      'password' -> 'XXXXXXXXXXXX'\n"},
        {"   -- [valtoken] -> [abc123]\n", "   -- [valtoken] -> [XXXXXXXXXXXX]\n"},
        {"   -- [valtoken] -> XXXXXXXXXXXX\n", "   -- [valtoken] -> XXXXXXXXXXXX\n"},
        {"GET /x?user=a&valtoken=Zm9v&y=1\n", "GET /x?user=a&valtoken=XXXXXXXXXXXX&y=1\n"},
        {"X-XJVALTOKEN: Zm9vYmFy\n", "X-XJVALTOKEN: XXXXXXXXXXXX\n"},
        {"{\"Password\":\"a b\",\"x\":1}\n", "{\"Password\":\"XXXXXXXXXXXX\",\"x\":1}\n"},
        {"<password>s3cr3t</password>\n", "<password>XXXXXXXXXXXX</password>\n"},
        {"<valtoken xsi:type=\"xsd:string\">t0k</valtoken>",
         "<valtoken xsi:type=\"xsd:string\">XXXXXXXXXXXX</valtoken>"},
        {"newPassword=verylongsecretvalue12345", "newPassword=XXXXXXXXXXXX"},
        {"'password' -> ''\n", "'password' -> 'XXXXXXXXXXXX'\n"},
        {"wrong password for bob\n", "wrong password for bob\n"},
        {"password\n", "password\n"},
        {"passwordHint=abc\n", "passwordHint=abc\n"},
        {"a=1 password=p1 valtoken=v2\n", "a=1 password=XXXXXXXXXXXX valtoken=XXXXXXXXXXXX\n"},
    };
    for (const Case& c : cases) {
        char buf[256];
        snprintf(buf, sizeof buf, "%s", c.in);
        // Masking works in place and can lengthen the line, so the call needs the capacity as well
        // as the length, and returns the new length.
        size_t n = zrlog__maskSecrets(buf, strlen(buf), sizeof buf);
        EXPECT_STREQ(buf, c.out);
        EXPECT_EQ(n, strlen(c.out));
    }
}

TEST(ZrLogMask, GrowthPastCapacityCutsTheTailNotTheMask) {
    char buf[20];
    snprintf(buf, sizeof buf, "password=ab tail");
    size_t n = zrlog__maskSecrets(buf, strlen(buf), sizeof buf);
    // The full result would be 9 + 12 + 5 = 26 characters, but 20 bytes hold 19 and the
    // terminator. The trailing text is dropped and the mask keeps ten characters, so no part of
    // the secret remains.
    EXPECT_EQ(n, 19u);
    EXPECT_STREQ(buf, "password=XXXXXXXXXX");
    // A secret cut by the end of the buffer is masked as well.
    char cut[16] = "valtoken=abcdef";
    zrlog__maskSecrets(cut, strlen(cut), sizeof cut);
    EXPECT_STREQ(cut, "valtoken=XXXXXX");
}

TEST(ZrLogMask, RandomLinesStayInBoundsAndMaskingIsStable) {
    const char* pieces[] = {"password", "VALTOKEN", "=", ":", "->", "'",  "\"",  "[",           "]",
                            "<",        ">",        "/", " ", "&",  "\n", "abc", "XXXXXXXXXXXX"};
    uint32_t seed = 12345;
    // A small generator on uint32_t, whose overflow wraps by definition, gives the same sequence
    // on each platform. Picks from it are shifted right by 8 because the lowest bits of such a
    // generator repeat after a short cycle.
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
    for (int round = 0; round < 3000; ++round) {
        std::string line;
        int count = next() % 24;
        for (int i = 0; i < count; ++i)
            line += pieces[(next() >> 8) % (sizeof pieces / sizeof *pieces)];
        size_t capacity = 1 + (next() >> 8) % 96;
        std::vector<char> buf(capacity, '#');
        size_t length = line.size() < capacity ? line.size() : capacity - 1;
        memcpy(buf.data(), line.data(), length);
        // Passes the full line length even where the buffer holds less, so the function has to
        // limit the length to the capacity itself. The copied text has no terminator either; the
        // checks below require one at the returned length, inside the capacity.
        size_t n = zrlog__maskSecrets(buf.data(), line.size(), capacity);
        ASSERT_LT(n, capacity);
        ASSERT_EQ(buf[n], '\0');
        ASSERT_EQ(strlen(buf.data()), n);
        std::string once(buf.data(), n);
        // A second pass must change nothing. Text may be masked more than once on its way to a
        // log, and an existing mask must not be taken for a new value and grow.
        size_t n2 = zrlog__maskSecrets(buf.data(), n, capacity);
        EXPECT_EQ(std::string(buf.data(), n2), once) << line;
    }
}

// A length of -1 means the name ends at its terminator; otherwise just that many characters count,
// so "valtokenXYZ" is secret with 8 ("valtoken") and not with 7 ("valtoke"). The word "token"
// alone is not enough, and a null name is answered with false.
TEST(ZrLogSecrets, OneRuleForSecretNames) {
    struct Case {
        const char* name;
        ptrdiff_t length;
        bool secret;
    } cases[] = {
        {"password", -1, true},
        {"X-XJVALTOKEN", -1, true},
        {"oauth_token_secret", -1, true},
        {"userPasswd", -1, true},
        {"valtokenXYZ", 8, true},
        {"valtokenXYZ", 7, false},
        {"Authorization", -1, true},
        {"Proxy-Authorization", -1, true},
        {"Cookie", -1, true},
        {"Set-Cookie", -1, true},
        {"diagauth", -1, true},
        {"user", -1, false},
        {"token", -1, false},
        {"", -1, false},
        {nullptr, -1, false},
    };
    for (const Case& c : cases) EXPECT_EQ(zrlog__isSecretName(c.name, c.length), c.secret);
}
