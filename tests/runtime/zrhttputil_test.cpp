/*
 * Pins down URL escaping, HTTP dates, strptime-style parsing, Range values and header line
 * splitting, largely through tables that pair an input with the exact result. encode() and
 * formatDate() lend an output buffer to the C-style calls and require the returned count to equal
 * the length of the text written. For the line splitter, feed() acts like a socket reader: it
 * appends pieces to one buffer, calls the parser after each, and stops at the first result other
 * than -2, while the callbacks log into a LineRecorder passed through as the user pointer. Random
 * inputs come from fixed seeds, so a failure repeats on the next run. One date test also needs
 * python3 on the path.
 */
#include "runtime/zrhttputil.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "runtime/zrlog.h"
#include "tests/support/logcapture.h"

namespace {

std::string encode(const std::string& text, int flags) {
    // An escape turns one byte into three, so the longest random text used here, 39 bytes, needs
    // at most 117 characters plus the terminator. A much longer input would be cut, and the count
    // check below would then fail, because the count covers the whole result and not just the part
    // that fitted.
    char out[256];
    int n = KTURL__encodePathN(text.data(), int(text.size()), out, sizeof out, flags);
    EXPECT_EQ(n, int(strlen(out)));
    return out;
}

// The rows show how the flags differ. Without flags '/' stays and hex digits are lower case,
// except that a blank gives %20; KTURL_COMPONENT escapes '/' and writes upper case; KTURL_NAME
// keeps ':' but escapes '-' and '.'. KTURL_ESCAPE_DOT adds the dot to what a component escapes, so
// ".." becomes "%2E%2E".
TEST(KtUrl, EncodeTable) {
    struct {
        const char* text;
        int flags;
        const char* encoded;
    } cases[] = {
        {"/a b/c", 0, "/a%20b/c"},
        {"/a b/c", KTURL_PLUS_FOR_BLANK, "/a+b/c"},
        {"/a b/c", KTURL_COMPONENT, "%2Fa%20b%2Fc"},
        {"\xC3", 0, "%c3"},
        {"\xC3", KTURL_COMPONENT, "%C3"},
        {"a:b-c.d_e~f", KTURL_NAME, "a:b%2dc%2ed_e~f"},
        {"a:b", KTURL_COMPONENT, "a%3Ab"},
        {"x?y=1&z#", 0, "x%3fy%3d1%26z%23"},
        {"", 0, ""},
        // An OAuth signature's peer signs '.' as it stands.
        {"..", KTURL_COMPONENT, ".."},
        {"Ladies + Gentlemen", KTURL_COMPONENT, "Ladies%20%2B%20Gentlemen"},
        {"Dogs, Cats & Mice!", KTURL_COMPONENT, "Dogs%2C%20Cats%20%26%20Mice%21"},
        {"\xE2\x98\x83 v1.0", KTURL_COMPONENT | KTURL_NO_TRACE, "%E2%98%83%20v1.0"},
        // An id or token in a service path never reads as "." or "..", nor as two components.
        {"..", KTURL_COMPONENT | KTURL_ESCAPE_DOT, "%2E%2E"},
        {".", KTURL_COMPONENT | KTURL_ESCAPE_DOT, "%2E"},
        {"a/../b", KTURL_COMPONENT | KTURL_ESCAPE_DOT, "a%2F%2E%2E%2Fb"},
        {"f-1_x~y.jpg", KTURL_COMPONENT | KTURL_ESCAPE_DOT, "f-1_x~y%2Ejpg"},
        {"t=\"q\" %", KTURL_COMPONENT | KTURL_ESCAPE_DOT | KTURL_NO_TRACE, "t%3D%22q%22%20%25"},
    };
    for (auto& c : cases) {
        EXPECT_EQ(encode(c.text, c.flags), c.encoded) << c.text;
        // The string-returning form must agree with the buffer form on the same row, so a change
        // to one that misses the other shows up here.
        EXPECT_EQ(KTURL__encode(c.text, c.flags), c.encoded) << c.text;
    }
    // A null text gives an empty string here, the same result as the empty text in the table.
    EXPECT_EQ(KTURL__encode(nullptr, KTURL_COMPONENT), "");
}

TEST(KtUrl, EncodeCountsWholeResultAndStaysInRoom) {
    char out[6];
    memset(out, 'Z', sizeof out);
    // The full result "/a%20b/c" has 8 characters, and that is the count returned although a room
    // of 5 holds four of them and the terminator. A caller detects a cut by comparing the count
    // with its room: 8 >= 5 means the text is incomplete.
    EXPECT_EQ(KTURL__encodePath("/a b/c", out, 5, 0), 8);
    EXPECT_STREQ(out, "/a%2");  // a partial escape may remain before the terminator
    // The array is one byte longer than the room passed in, so this guard byte shows a write past
    // the end.
    EXPECT_EQ(out[5], 'Z');
    EXPECT_EQ(KTURL__encodePath("/a b/c", nullptr, 0, 0), 8);  // null out only counts
    // The length 3 limits the input to "a b", leaving " c" unread. Its five characters and the
    // terminator fill the six bytes of out exactly.
    EXPECT_EQ(KTURL__encodePathN("a b c", 3, out, sizeof out, 0), 5);
    EXPECT_STREQ(out, "a%20b");
}

// A result of zero or more is the decoded length. A negative one is minus the index of the first
// missing or invalid hex digit: "ab%zz" gives -3 because the 'z' at index 3 is bad, and "ab%2"
// gives -4 because the second digit would be at index 4. The index is at least 1, as a '%' comes
// before it, so an error can't be confused with the 0 of an empty text.
TEST(KtUrl, DecodeTable) {
    struct {
        const char* text;
        int result;
        const char* decoded;
    } cases[] = {
        {"a%2fb+c", 5, "a/b c"}, {"a%2Fb", 3, "a/b"},  {"ab%zz", -3, nullptr},
        {"ab%2", -4, nullptr},   {"ab%", -3, nullptr}, {"%", -1, nullptr},
        {"%41%42%43", 3, "ABC"}, {"", 0, ""},          {"%e2%82%AC", 3, "\xE2\x82\xAC"},
        {"100%", -4, nullptr},   {"%4g", -2, nullptr},
    };
    for (auto& c : cases) {
        char out[64];
        EXPECT_EQ(KTURL__decodePath(c.text, out, sizeof out), c.result) << c.text;
        // For malformed input just the result is checked; what the buffer holds after a failure is
        // left open, so callers can't rely on it.
        if (c.decoded) {
            EXPECT_STREQ(out, c.decoded) << c.text;
        }
    }
}

TEST(KtUrl, DecodedZeroByteIsCountedSoCallersCanRefuseIt) {
    char out[16];
    int n = KTURL__decodePath("a%00b", out, sizeof out);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(strlen(out), 1u);  // result above strlen: an embedded zero byte
    // Comparing four bytes covers 'a', the zero byte, 'b' and the terminator after them. A string
    // comparison would stop at the embedded zero and miss the 'b'.
    EXPECT_EQ(memcmp(out, "a\0b", 4), 0);
}

TEST(KtUrl, DecodeCutByRoomIsTerminatedAndCountsAll) {
    char out[4];
    memset(out, 'Z', sizeof out);
    // A room of 3 keeps "ab" and a terminator, yet the result is 6, the length of the whole
    // decoded text. out[3] lies outside that room and must keep its 'Z'.
    EXPECT_EQ(KTURL__decodePath("abcdef", out, 3), 6);
    EXPECT_STREQ(out, "ab");
    EXPECT_EQ(out[3], 'Z');
    // With a null buffer the call just counts. The length 3 ends the input at "a+b", before the
    // escape, so the count is 3.
    EXPECT_EQ(KTURL__decodePathN("a+b%20c", 3, nullptr, 0), 3);
}

// Encodes random texts under five flag sets and requires the decoder to restore them. The decoder
// takes no flags, so each set has to produce text that this one set of rules can read back.
TEST(KtUrl, RandomBytesRoundTripInEveryMode) {
    std::mt19937 rng(7);
    for (int round = 0; round < 300; ++round) {
        std::string text(rng() % 40, '\0');
        // The bytes run from 1 to 255. Zero is left out because encode() measures with strlen and
        // the decoded text is compared as a C string, so a zero byte would end either one early.
        for (auto& ch : text) ch = char(1 + rng() % 255);
        for (int flags :
             {0, int(KTURL_COMPONENT), int(KTURL_NAME), KTURL_COMPONENT | KTURL_PLUS_FOR_BLANK,
              KTURL_COMPONENT | KTURL_ESCAPE_DOT}) {
            std::string enc = encode(text, flags);
            // The room is exactly the original length plus the terminator, so the decoder has to
            // fit the original text without asking for spare bytes.
            std::vector<char> dec(text.size() + 1);
            // '+' is only ever written for a blank, so the decoder's '+' rule is consistent.
            ASSERT_EQ(KTURL__decodePath(enc.c_str(), dec.data(), dec.size()), int(text.size()));
            EXPECT_EQ(std::string(dec.data()), text);
        }
    }
}

// Compares the whole trace, so wording, order and spacing of the lines are all fixed. The decoded
// text is 'x', a zero byte and a blank, but the last line shows just 'x', since printing it as a C
// string ends at the zero.
TEST(KtUrl, TraceLinesAtLevel18) {
    qbtest::LogCapture log(ZRLOG_VERBOSE3);
    char out[32];
    KTURL__encodePath("a b", out, sizeof out, 0);
    KTURL__decodePath("x%00+", out, sizeof out);
    // This call must add nothing to the expected list, which ends with the decoder's result line.
    // KTURL_NO_TRACE is what keeps it out, as the two calls above are traced at the same log
    // level.
    KTURL__encode("secret key", KTURL_COMPONENT | KTURL_NO_TRACE);  // secrets leave no line
    log.stop();
    std::vector<std::string> expected = {
        "KTURL/18/Encoding URL Path 'a b'\n",
        "KTURL/18/    NON-ESCAPED RANGE: 'a'\n",
        "KTURL/18/    CHARACTER CONVERSION: 0x20 '' --> '%20'\n",
        "KTURL/18/    NON-ESCAPED RANGE: 'b'\n",
        "KTURL/18/    THERE IS ROOM AT END OF BUFFER - SETTING TERMINATING CHAR\n",
        "KTURL/18/   -- ENCODE RESULT: 'a%20b'\n",
        "KTURL/18/Decoding URL Path 'x%00+'\n",
        "KTURL/18/    NON-ESCAPED RANGE: 'x'\n",
        "KTURL/18/    CHARACTER CONVERSION: 0x0 ''\n",
        "KTURL/18/    CHARACTER CONVERSION: 0x20 ' '\n",
        "KTURL/18/    THERE IS ROOM AT END OF BUFFER - SETTING TERMINATING CHAR\n",
        "KTURL/18/   -- DECODE RESULT: 'x'\n",
    };
    EXPECT_EQ(log.lines(), expected);
}

// ---- Dates -------------------------------------------------------------------------------------

std::string formatDate(int64_t ms) {
    char out[64];
    int n = zrhttp__formatDate(ms, out, sizeof out);
    EXPECT_EQ(n, int(strlen(out)));
    return out;
}

// Besides ordinary dates, the rows cover a time before 1970, both sides of the signed 32-bit
// second limit, and the end of year 9999. The two 2100 rows are 86400000 ms apart yet go from 28
// February to 1 March, because 2100 is not a leap year while 2000 is.
TEST(ZrHttpDate, FormatAndParseTable) {
    struct {
        int64_t ms;
        const char* text;
    } cases[] = {
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {999, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {-1000, "Wed, 31 Dec 1969 23:59:59 GMT"},
        {784111777000, "Sun, 06 Nov 1994 08:49:37 GMT"},
        {951782400000, "Tue, 29 Feb 2000 00:00:00 GMT"},
        {2147483647000, "Tue, 19 Jan 2038 03:14:07 GMT"},
        {2147483648000, "Tue, 19 Jan 2038 03:14:08 GMT"},
        {4107542400000, "Mon, 01 Mar 2100 00:00:00 GMT"},
        {4107456000000, "Sun, 28 Feb 2100 00:00:00 GMT"},
        {253402300799000, "Fri, 31 Dec 9999 23:59:59 GMT"},
    };
    for (auto& c : cases) {
        EXPECT_EQ(formatDate(c.ms), c.text) << c.ms;
        // The text has no fraction of a second, so parsing returns the time cut to whole seconds:
        // 999 formats as second 0 and parses back as 999 / 1000 * 1000 = 0.
        EXPECT_EQ(zrhttp__parseDate(c.text), c.ms / 1000 * 1000) << c.text;
    }
}

TEST(ZrHttpDate, FormatNeedsRoom) {
    // The date takes 29 characters, so 29 bytes leave no place for the terminator. The call then
    // returns -12 and an empty string instead of a shortened date; 30 bytes are enough.
    char out[29];
    EXPECT_EQ(zrhttp__formatDate(0, out, sizeof out), -12);
    EXPECT_STREQ(out, "");
    char fits[30];
    EXPECT_EQ(zrhttp__formatDate(0, fits, sizeof fits), 29);
}

TEST(ZrHttpDate, ParseRefusesOtherTexts) {
    const char* bad[] = {
        nullptr,
        "",
        "Thu, 01 Jan 1970 00:00:00",
        "Thu, 01 Jan 1970 00:00:00 UTC",
        "Thu, 32 Jan 1970 00:00:00 GMT",
        "Thu, 01 Foo 1970 00:00:00 GMT",
        "Thu, 01 Jan 1970 24:00:00 GMT",
        "Thu, 01 Jan 1970 00:60:00 GMT",
        "Thu, 01 Jan 1970 00:00:00 GMT junk",
        "Thursday 01 Jan 1970",
    };
    // Dates parse to whole seconds in milliseconds, which are multiples of 1000, so -6 can't be
    // mistaken for a time just before 1970.
    for (const char* text : bad) EXPECT_EQ(zrhttp__parseDate(text), -6) << (text ? text : "null");
    // Names in any case, full names and trailing white space are accepted.
    EXPECT_EQ(zrhttp__parseDate("thursday, 01 JANUARY 1970 00:00:01 GMT \r\n"), 1000);
}

TEST(ZrHttpDate, ParseIgnoresLocalTimeZone) {
    const char* old = getenv("TZ");
    // The value is copied before setenv, because changing the variable may invalidate the pointer
    // getenv returned. Afterwards the old pointer serves just to tell a variable that was set from
    // one that was not.
    std::string saved = old ? old : "";
    // New York is five hours behind GMT in winter, so a parser that went through local time would
    // be off by 18000000 ms here. tzset makes the C library take up the new zone, and it is needed
    // again after the old value is restored, or later tests in this process would run in the wrong
    // zone.
    setenv("TZ", "America/New_York", 1);
    tzset();
    EXPECT_EQ(zrhttp__parseDate("Thu, 01 Jan 1970 00:00:00 GMT"), 0);
    EXPECT_EQ(formatDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

// Python's email.utils is an independent reference for the format over several centuries.
TEST(ZrHttpDate, AgreesWithPythonEmailUtils) {
    std::mt19937_64 rng(2038);
    // The fixed seconds sit at spots where calendar code tends to slip: 68169600 is 29 February
    // 1972, 951868800 is 1 March 2000, and 4102444800 is the start of 2100. The random ones stay
    // below 253402300800, the first second of year 10000, which would need a fifth year digit.
    std::vector<int64_t> seconds = {0, 68169600, 951868800, 2147483647, 2147483648, 4102444800};
    for (int i = 0; i < 200; ++i) seconds.push_back(int64_t(rng() % 253402300800ULL));
    std::string script =
        "import sys, email.utils\n"
        "for line in sys.stdin:\n"
        "    print(email.utils.formatdate(int(line), usegmt=True))\n";
    std::string input;
    for (int64_t s : seconds) input += std::to_string(s) + "\n";
    // popen connects one direction only, so the numbers reach Python through a file while its
    // answers come back through the pipe. The path must be a writable array because mkstemp
    // replaces the X characters in place.
    char inPath[] = "/tmp/zrhttputil_dates_XXXXXX";
    int fd = mkstemp(inPath);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, input.data(), input.size()), ssize_t(input.size()));
    close(fd);
    // The script is wrapped in single quotes for the shell and must therefore not contain one
    // itself; its own strings would need double quotes.
    std::string command = "python3 -c '" + script + "' < " + inPath;
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[128];
    size_t i = 0;
    while (fgets(line, sizeof line, pipe)) {
        // Output lines are matched to seconds by position. This stops an unexpected extra line
        // from indexing past the end of the vector.
        ASSERT_LT(i, seconds.size());
        std::string expected(line);
        // If a line holds nothing but line ends, the search returns npos, and npos + 1 wraps to 0,
        // so the whole line is erased.
        expected.erase(expected.find_last_not_of("\r\n") + 1);
        EXPECT_EQ(formatDate(seconds[i] * 1000), expected) << seconds[i];
        EXPECT_EQ(zrhttp__parseDate(expected.c_str()), seconds[i] * 1000) << expected;
        ++i;
    }
    // pclose returns the exit status, so a missing interpreter or a script error fails here. The
    // count check at the end catches output that stopped early, which the loop alone would accept.
    EXPECT_EQ(pclose(pipe), 0);
    unlink(inPath);
    EXPECT_EQ(i, seconds.size());
}

// Expected values use the conventions of struct tm: years count from 1900 and months from 0, so
// 2024-02-29 is 124, 1, 29. A -9 means the directive must leave that field alone. Two-digit years
// fall on both sides of 2000, with 24 giving 124 and 69 giving 69, while "%C" alone sets the first
// year of its century, 20 giving 2000 - 1900 = 100. A blank in the format matches any run of white
// space, including none.
TEST(ZrStrptime, DirectiveTable) {
    struct {
        const char* text;
        const char* format;
        int consumed;  // -1: no match
        int year, mon, mday, hour, min, sec;
    } cases[] = {
        {"2024-02-29", "%Y-%m-%d", 10, 124, 1, 29, -9, -9, -9},
        {"2024-02-29T23:59:60", "%FT%T", 19, 124, 1, 29, 23, 59, 60},
        {"02/29/24", "%D", 8, 124, 1, 29, -9, -9, -9},
        {"12/31/69", "%D", 8, 69, 11, 31, -9, -9, -9},
        {"19 68", "%C %y", 5, 68, -9, -9, -9, -9, -9},
        {"20", "%C", 2, 100, -9, -9, -9, -9, -9},
        {"12:30 pm", "%I:%M pm", 8, -9, -9, -9, 0, 30, -9},
        {" 7 5", "%e%k", 4, -9, -9, 7, 5, -9, -9},
        {"Mar", "%b", 3, -9, 2, -9, -9, -9, -9},
        {"september", "%B", 9, -9, 8, -9, -9, -9, -9},
        {"100%", "%j%%", 4, -9, -9, -9, -9, -9, -9},
        {"a  \t b", "a b", 6, -9, -9, -9, -9, -9, -9},
        {"ab", "a b", 2, -9, -9, -9, -9, -9, -9},
        {"2024", "%EY", 4, 124, -9, -9, -9, -9, -9},
        {"53 7", "%W %u", 4, -9, -9, -9, -9, -9, -9},
        {"123", "%d", 2, -9, -9, 12, -9, -9, -9},  // at most two digits
        {"0", "%d", -1, -9, -9, -9, -9, -9, -9},
        {"13", "%m", -1, -9, -9, -9, -9, -9, -9},
        {"24", "%H", -1, -9, -9, -9, -9, -9, -9},
        {"62", "%S", -1, -9, -9, -9, -9, -9, -9},
        {"x", "%Q", -1, -9, -9, -9, -9, -9, -9},
        {"Fo", "%a", -1, -9, -9, -9, -9, -9, -9},
        {"5", "%", -1, -9, -9, -9, -9, -9, -9},
        {"GMT", "%Z", 3, -9, -9, -9, -9, -9, -9},
        {"XYZ", "%Z", -1, -9, -9, -9, -9, -9, -9},
    };
    for (auto& c : cases) {
        struct tm tm;
        memset(&tm, 0xFF, sizeof tm);
        // The fields start at a value that no row expects as a parsed result, so an untouched
        // field can be told from one set to 0.
        tm.tm_year = tm.tm_mon = tm.tm_mday = tm.tm_hour = tm.tm_min = tm.tm_sec = -9;
        const char* end = zrstrptime(c.text, c.format, &tm);
        if (c.consumed < 0) {
            EXPECT_EQ(end, nullptr) << c.text << " / " << c.format;
            // After a mismatch the fields are not compared, since directives before the failing
            // one may already have stored values.
            continue;
        }
        ASSERT_NE(end, nullptr) << c.text << " / " << c.format;
        // The returned pointer marks where matching stopped, and input may remain after it: "%d"
        // on "123" takes "12" and leaves "3" for the caller.
        EXPECT_EQ(end - c.text, c.consumed) << c.text;
        EXPECT_EQ(tm.tm_year, c.year) << c.text;
        EXPECT_EQ(tm.tm_mon, c.mon) << c.text;
        EXPECT_EQ(tm.tm_mday, c.mday) << c.text;
        EXPECT_EQ(tm.tm_hour, c.hour) << c.text;
        EXPECT_EQ(tm.tm_min, c.min) << c.text;
        EXPECT_EQ(tm.tm_sec, c.sec) << c.text;
    }
}

// Offsets are in seconds east of GMT, and the sign covers the minutes too: "-0130" is -(3600 +
// 1800) = -5400. Hours need two digits, the minutes and the colon may be absent, and 75 minutes
// are refused.
TEST(ZrStrptime, ZoneOffsetsAndWeekdays) {
    struct {
        const char* text;
        long offset;  // LONG_MIN: no match
    } zones[] = {{"Z", 0},         {"+02", 7200},   {"-0130", -5400},   {"+05:30", 19800},
                 {"+1", LONG_MIN}, {"x", LONG_MIN}, {"+0175", LONG_MIN}};
    for (auto& z : zones) {
        struct tm tm = {};
        const char* end = zrstrptime(z.text, "%z", &tm);
        if (z.offset == LONG_MIN) {
            EXPECT_EQ(end, nullptr) << z.text;
        } else {
            ASSERT_NE(end, nullptr) << z.text;
            EXPECT_EQ(tm.tm_gmtoff, z.offset) << z.text;
        }
    }
    struct tm tm = {};
    // "%u" numbers Sunday as 7, while tm_wday counts it as 0, so the parser has to convert it.
    ASSERT_NE(zrstrptime("7", "%u", &tm), nullptr);
    EXPECT_EQ(tm.tm_wday, 0);
    ASSERT_NE(zrstrptime("Saturday", "%A", &tm), nullptr);
    EXPECT_EQ(tm.tm_wday, 6);
}

// ---- Range -------------------------------------------------------------------------------------

TEST(ZrHttpRange, Table) {
    struct {
        const char* value;
        int result;
        std::vector<zrhttp_range_s> ranges;
    } cases[] = {
        {"bytes=0-499", 1, {{0, 499}}},
        {"bytes=100-", 1, {{100, -1}}},
        {"bytes=-500", 1, {{-1, 500}}},  // the last 500 bytes, not the first 501
        {"bytes=-0", 1, {{-1, 0}}},
        {"BYTES=5-5", 1, {{5, 5}}},
        {"bytes=0-0,-1", 2, {{0, 0}, {-1, 1}}},
        {"bytes= 0-1 , 4-5 ,, 9-", 3, {{0, 1}, {4, 5}, {9, -1}}},
        {"bytes=0-9223372036854775807", 1, {{0, INT64_MAX}}},
        {nullptr, 0, {}},
        {"items=0-1", 0, {}},
        {"bytes0-1", 0, {}},
        {"bytes=", 0, {}},
        {"bytes=-", 0, {}},
        {"bytes=500-100", 0, {}},
        {"bytes=a-b", 0, {}},
        {"bytes=1-2x", 0, {}},
        {"bytes=0-1,junk", 0, {}},
        {"bytes=0-9223372036854775808", 0, {}},
        {"bytes=--5", 0, {}},
    };
    for (auto& c : cases) {
        zrhttp_range_s out[4];
        // The slots start with a pattern that matches no expected range, so the loop below shows
        // that the parser itself sets unused slots to {-1, -1}, also when it returns 0.
        memset(out, 0x11, sizeof out);
        EXPECT_EQ(zrhttp__parseRange(c.value, out, 4), c.result) << (c.value ? c.value : "null");
        for (size_t i = 0; i < 4; ++i) {
            zrhttp_range_s want = i < c.ranges.size() ? c.ranges[i] : zrhttp_range_s{-1, -1};
            EXPECT_EQ(out[i].first, want.first) << c.value << " #" << i;
            EXPECT_EQ(out[i].last, want.last) << c.value << " #" << i;
        }
    }
}

TEST(ZrHttpRange, MoreRangesThanRoomAreCountedNotStored) {
    zrhttp_range_s out[2] = {{7, 7}, {7, 7}};
    // The result counts what the value contains, not what was stored, so it can exceed the room. A
    // caller has to limit its loop to the smaller of the two, here 1 and not 3.
    EXPECT_EQ(zrhttp__parseRange("bytes=0-1,2-3,4-5", out, 1), 3);
    EXPECT_EQ(out[0].first, 0);
    EXPECT_EQ(out[0].last, 1);
    EXPECT_EQ(out[1].first, 7);  // beyond the room: untouched
}

// ---- Line splitter -----------------------------------------------------------------------------

struct LineRecorder {
    std::vector<std::string> events;
    std::string body;
    int takeFromBody = -1;  // -1: take everything
    int failHeaderAt = -1;
};

int onFirst(zrhttp_lineparser_s*, char* line, void* user) {
    static_cast<LineRecorder*>(user)->events.push_back(std::string("first[") + line + "]");
    return 0;
}
int onHeader(zrhttp_lineparser_s*, char* name, char* value, void* user) {
    auto* r = static_cast<LineRecorder*>(user);
    r->events.push_back(std::string("h[") + name + "][" + value + "]");
    // The event is recorded before the error is returned, so the failing header appears in events
    // as well.
    return int(r->events.size()) - 1 == r->failHeaderAt ? -77 : 0;
}
// On entry *count is the number of bytes after the blank line; on return it must hold how many of
// them stay in the buffer. Taking 2 of "abcd" leaves a count of 2, and the parser then keeps "cd"
// for the caller.
int onEnd(zrhttp_lineparser_s*, char* buffer, void*, size_t* count, void* user) {
    auto* r = static_cast<LineRecorder*>(user);
    size_t take = r->takeFromBody < 0 ? *count : std::min<size_t>(*count, r->takeFromBody);
    r->body.assign(buffer, take);
    r->events.push_back("end");
    *count -= take;
    return 0;
}
const zrhttp_linecallbacks_s kCallbacks = {onFirst, onHeader, onEnd};

// Feeds the text in pieces ending at the given cut points; answers the last result.
int feed(const std::string& text, const std::vector<size_t>& cuts, LineRecorder* rec,
         std::vector<int>* results, std::string* rest) {
    zrhttp_lineparser_s state;
    zrhttp__lineParserInit(&state);
    std::vector<char> buffer(text.size() + 1);
    size_t held = 0, given = 0;
    int rc = -2;
    std::vector<size_t> ends = cuts;
    ends.push_back(text.size());
    for (size_t end : ends) {
        memcpy(buffer.data() + held, text.data() + given, end - given);
        held += end - given;
        given = end;
        rc = zrhttp__parseLines(&state, buffer.data(), nullptr, &held, &kCallbacks, rec);
        if (results) results->push_back(rc);
        if (rc != -2) break;
    }
    if (rest) rest->assign(buffer.data(), held);
    return rc;
}

// The first colon separates name from value, so "K:v:w" gives "v:w". Blanks before a value are
// dropped but those after it stay, and a line without a colon is reported as a name with an empty
// value.
TEST(ZrHttpLines, WholeBlock) {
    LineRecorder rec;
    std::string rest;
    std::string text =
        "GET / HTTP/1.1\r\nHost: a\r\nX-Sp:   three  \r\nNoColon\nK:v:w\r\nEmpty:\r\n\r\nBODY";
    EXPECT_EQ(feed(text, {}, &rec, nullptr, &rest), 0);
    std::vector<std::string> expected = {"first[GET / HTTP/1.1]",
                                         "h[Host][a]",
                                         "h[X-Sp][three  ]",
                                         "h[NoColon][]",
                                         "h[K][v:w]",
                                         "h[Empty][]",
                                         "end"};
    EXPECT_EQ(rec.events, expected);
    EXPECT_EQ(rec.body, "BODY");
    EXPECT_EQ(rest, "");
}

// Results must not depend on how the bytes arrive. The body is not compared: if a cut falls behind
// the blank line, the end callback sees just the bytes given so far and feed() stops there. The
// text mixes "\r\n" with a lone "\n", so cuts also fall between '\r' and '\n'.
TEST(ZrHttpLines, EverySplitPointGivesTheSameCallbacks) {
    std::string text = "HTTP/1.1 200 OK\r\nA: 1\r\nB:\t2\nC: 3\r\n\r\nxyz";
    LineRecorder whole;
    ASSERT_EQ(feed(text, {}, &whole, nullptr, nullptr), 0);
    for (size_t cut = 0; cut <= text.size(); ++cut) {
        LineRecorder rec;
        EXPECT_EQ(feed(text, {cut}, &rec, nullptr, nullptr), 0) << cut;
        EXPECT_EQ(rec.events, whole.events) << cut;
    }
    std::mt19937 rng(3);
    for (int round = 0; round < 200; ++round) {
        std::vector<size_t> cuts;
        for (size_t i = 1; i < text.size(); ++i)
            if (rng() % 4 == 0) cuts.push_back(i);
        LineRecorder rec;
        EXPECT_EQ(feed(text, cuts, &rec, nullptr, nullptr), 0);
        EXPECT_EQ(rec.events, whole.events);
    }
}

TEST(ZrHttpLines, CutInsideHeaderLineCallsOnceInSecondCall) {
    std::string text = "GET / HTTP/1.1\r\nHost: example\r\n\r\n";
    LineRecorder rec;
    std::vector<int> results;
    // The first line takes 16 bytes and "Host: " another 6, so the cut at 22 falls just before the
    // value. The first call must hold the partial line back instead of reporting an empty value.
    feed(text, {22}, &rec, &results, nullptr);
    EXPECT_EQ(results, (std::vector<int>{-2, 0}));
    EXPECT_EQ(std::count(rec.events.begin(), rec.events.end(), "h[Host][example]"), 1);
}

TEST(ZrHttpLines, ConsumedBytesRemovedAndTailFilled) {
    zrhttp_lineparser_s state;
    zrhttp__lineParserInit(&state);
    char buffer[32] = "GET /\r\nA: 1\r\nB: 2";
    size_t held = strlen(buffer);
    LineRecorder rec;
    EXPECT_EQ(zrhttp__parseLines(&state, buffer, nullptr, &held, &kCallbacks, &rec), -2);
    EXPECT_EQ(held, 4u);
    EXPECT_EQ(std::string(buffer, 4), "B: 2");
    // Of the 17 bytes, 13 belong to the two complete lines; the remaining 4 move to the front and
    // the freed places 4 to 16 are overwritten with 0xA5. The cast is needed where char is signed,
    // as the byte would otherwise compare as -91.
    for (size_t i = 4; i < 17; ++i) EXPECT_EQ(static_cast<unsigned char>(buffer[i]), 0xA5) << i;
}

TEST(ZrHttpLines, EndCallbackTakesPartOfTheBodyAndHeaderErrorStops) {
    LineRecorder rec;
    rec.takeFromBody = 2;
    std::string rest;
    EXPECT_EQ(feed("X\r\n\r\nabcd", {}, &rec, nullptr, &rest), 0);
    EXPECT_EQ(rec.body, "ab");
    EXPECT_EQ(rest, "cd");

    LineRecorder failing;
    failing.failHeaderAt = 1;
    EXPECT_EQ(feed("X\r\nA: 1\r\nB: 2\r\n\r\n", {}, &failing, nullptr, &rest), -77);
    EXPECT_EQ(failing.events.size(), 2u);
    // The header that failed has already been removed from the buffer, so what remains starts at
    // the line after it.
    EXPECT_EQ(rest, "B: 2\r\n\r\n");
}

// Codes without a text of their own share one fallback, including 1003, which lies in a gap
// between known codes.
TEST(KtErrCode, Texts) {
    struct {
        int code;
        const char* text;
    } cases[] = {{1000, "Unknown Disk Error"},
                 {1001, "Insufficient free space on disk to provide remote access"},
                 {1002, "Unsupported filesystem on disk"},
                 {1005, "Ran out of space on disk"},
                 {1006, "Unknwon Device Type"},
                 {1010, "Transcode succeeded"},
                 {1011, "Transcode failed"},
                 {1003, "UNSPECIFIED KTERRCODE!"},
                 {0, "UNSPECIFIED KTERRCODE!"},
                 {-1, "UNSPECIFIED KTERRCODE!"}};
    for (auto& c : cases) EXPECT_STREQ(kterrcode__str(c.code), c.text) << c.code;
}

}  // namespace
