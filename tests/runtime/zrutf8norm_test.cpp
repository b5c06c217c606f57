/*
 * Checks a UTF-8 normaliser that takes characters apart by a table and joins them again, treating
 * a starter and the marks after it as one run. Small helpers convert between code points and bytes
 * around the call, so cases can be written as code points. The tests look at the tables first,
 * then at composition, run length, buffer room and malformed input, and finally send each table
 * entry through twice. The expected results depart from the Unicode normalisation forms: marks
 * keep their order, Hangul is left alone and excluded characters are composed again.
 */
#include "runtime/zrutf8norm.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "runtime/zrerror.h"
#include "runtime/zrstring.h"

namespace {

std::string utf8(const std::vector<uint32_t>& cps) {
    // The longest run in these tests takes 304 bytes: 1 for e, 2 for each of 151 marks and 1 for
    // x. New cases have to fit in this buffer.
    char buf[512];
    int64_t n = zrutf8__encodeArray(buf, cps.data(), cps.size(), sizeof buf);
    EXPECT_GE(n, 0);
    EXPECT_LE(n, static_cast<int64_t>(sizeof buf));
    return std::string(buf, static_cast<size_t>(n));
}

std::vector<uint32_t> codePoints(const std::string& s) {
    std::vector<uint32_t> cps;
    for (size_t i = 0; i < s.size();) {
        uint32_t cp;
        int n = zrutf8__decodeChar(s.data() + i, static_cast<int64_t>(s.size() - i), &cp);
        EXPECT_GT(n, 0);
        // The expectation above does not stop the loop. Without this break, a result of 0 would
        // repeat forever and a negative one would wrap the index.
        if (n <= 0) break;
        cps.push_back(cp);
        i += static_cast<size_t>(n);
    }
    return cps;
}

// Calls the normaliser twice, once with -1 for terminated text and once with an explicit length
// and no buffer, which only measures. Both must agree, so a caller can size a buffer from the
// measured length.
std::vector<uint32_t> normalize(const std::vector<uint32_t>& in) {
    std::string text = utf8(in);
    char out[512];
    int64_t n = zrutf8__normalize(text.c_str(), -1, out, sizeof out);
    EXPECT_GE(n, 0);
    // A negative code would turn into a huge size in the conversions below.
    if (n < 0) return {};
    // The terminator follows the text directly and is not part of the returned length.
    EXPECT_EQ(strlen(out), static_cast<size_t>(n));
    EXPECT_EQ(zrutf8__normalize(text.data(), static_cast<int64_t>(text.size()), nullptr, 0), n);
    return codePoints(std::string(out, static_cast<size_t>(n)));
}

}  // namespace

// ---- The tables --------------------------------------------------------------------------------

TEST(ZrUtf8Norm, DecompositionTableHasTheFrozenEntries) {
    size_t count = 0;
    const zrutf8norm_entry_s* table = zrutf8norm__table(&count);
    ASSERT_EQ(count, 1491u);
    EXPECT_EQ(table[0].composed, 0x00C0u);
    EXPECT_EQ(table[0].first, 0x0041u);
    EXPECT_EQ(table[0].second, 0x0300u);
    std::vector<uint32_t> astral;
    int singles = 0;
    for (size_t i = 0; i < count; ++i) {
        const zrutf8norm_entry_s& e = table[i];
        SCOPED_TRACE(e.composed);
        // Strictly rising codes rule out duplicates and would permit a binary search.
        if (i > 0) {
            ASSERT_LT(table[i - 1].composed, e.composed);
        }
        ASSERT_GE(e.composed, 0x00C0u);
        ASSERT_LE(e.composed, 0xFB4Eu);
        ASSERT_FALSE(e.composed >= 0xAC00 && e.composed <= 0xD7A3) << "no Hangul";
        ASSERT_NE(e.second, 0u);
        // A first of 0 marks an entry that maps to one single character, held in second.
        if (e.first == 0) ++singles;
        if (e.second > 0xFFFF) astral.push_back(e.composed);
    }
    EXPECT_EQ(table[count - 1].composed, 0xFB4Eu);
    EXPECT_EQ(astral,
              (std::vector<uint32_t>{0xFA6C, 0xFACF, 0xFAD0, 0xFAD1, 0xFAD5, 0xFAD6, 0xFAD7}));
    EXPECT_GT(singles, 0);
    EXPECT_EQ(zrutf8norm__decompose(0xFA2E, nullptr, nullptr), ZR_ENOENT);  // newer than the tables
    EXPECT_EQ(zrutf8norm__decompose(0xFA2F, nullptr, nullptr), ZR_ENOENT);
    // Hangul syllables are absent from the table, and the lookup does not work out their parts by
    // arithmetic either.
    EXPECT_EQ(zrutf8norm__decompose(0xAC00, nullptr, nullptr), ZR_ENOENT);
    // Set to 1 beforehand, so the 0 expected for a single mapping must have been written by the
    // call.
    uint32_t first = 1, second = 0;
    ASSERT_EQ(zrutf8norm__decompose(0x212B, &first, &second), 0);
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(second, 0x00C5u);
    ASSERT_EQ(zrutf8norm__decompose(0xFA6C, &first, &second), 0);
    EXPECT_EQ(second, 0x242EEu);
}

TEST(ZrUtf8Norm, CombiningClassesAreExactlyTheListedMarks) {
    struct Range {
        uint32_t lo, hi;
        int cls;
    } listed[] = {
        {0x0300, 0x0304, 230}, {0x0306, 0x030C, 230}, {0x030F, 0x030F, 230}, {0x0311, 0x0311, 230},
        {0x0313, 0x0314, 230}, {0x0342, 0x0342, 230}, {0x031B, 0x031B, 216}, {0x0323, 0x0326, 220},
        {0x032D, 0x032E, 220}, {0x0330, 0x0331, 220}, {0x0327, 0x0328, 202}, {0x0338, 0x0338, 1},
        {0x0345, 0x0345, 240}, {0x05B4, 0x05B4, 14},  {0x05B7, 0x05B7, 17},  {0x05B8, 0x05B8, 18},
        {0x05B9, 0x05B9, 19},  {0x05BC, 0x05BC, 21},  {0x05BF, 0x05BF, 23},  {0x05C1, 0x05C1, 24},
        {0x05C2, 0x05C2, 25},  {0x0653, 0x0654, 230}, {0x0655, 0x0655, 220}, {0x093C, 0x093C, 7},
        {0x09BC, 0x09BC, 7},   {0x0A3C, 0x0A3C, 7},   {0x0B3C, 0x0B3C, 7},   {0x0C56, 0x0C56, 91},
        {0x0DCA, 0x0DCA, 9},   {0x0F71, 0x0F71, 129}, {0x0F72, 0x0F72, 130}, {0x0F74, 0x0F74, 132},
        {0x0F80, 0x0F80, 130}, {0x3099, 0x309A, 8},
    };
    std::set<uint32_t> marks;
    for (const Range& r : listed) {
        for (uint32_t cp = r.lo; cp <= r.hi; ++cp) {
            EXPECT_EQ(zrutf8norm__combiningClass(cp), r.cls) << std::hex << cp;
            marks.insert(cp);
        }
    }
    // The set drops duplicates, so 53 also shows that the ranges do not overlap. With the loop
    // below, which looks up each table row in the set, no unlisted mark can hide in the table.
    ASSERT_EQ(marks.size(), 53u);
    size_t count = 0;
    const zrutf8norm_class_s* table = zrutf8norm__classes(&count);
    ASSERT_EQ(count, 53u);
    for (size_t i = 0; i < count; ++i) EXPECT_TRUE(marks.count(table[i].codePoint));
    // Marks a full table would know count as starters here.
    for (uint32_t cp : {0x0305u, 0x0315u, 0x0340u, 0x0591u, 0x20D0u, 0x0041u, 0x1F600u}) {
        EXPECT_EQ(zrutf8norm__combiningClass(cp), 0) << std::hex << cp;
    }
}

// ---- Normalisation -----------------------------------------------------------------------------

TEST(ZrUtf8Norm, Cases) {
    // Marks join in text order: A with 030A gives 00C5, and that with 0301 gives 01FA. For s,
    // 0307, 0323 the first mark gives 1E61, which has no pair with 0323, so that mark stays
    // behind. A mark that cannot join does not block the next: a, 0338, 0301 becomes 00E1 followed
    // by 0338.
    struct Case {
        const char* name;
        std::vector<uint32_t> in;
        std::vector<uint32_t> out;
    } cases[] = {
        {"e + acute composes", {'e', 0x0301}, {0x00E9}},
        {"composed stays", {0x00E9}, {0x00E9}},
        {"Angstrom sign", {0x212B}, {0x00C5}},
        {"ASCII untouched", {'a', 'b', '.', 't', 'x', 't'}, {'a', 'b', '.', 't', 'x', 't'}},
        {"two marks, two steps", {'A', 0x030A, 0x0301}, {0x01FA}},
        {"decomposed then recomposed", {0x1E69}, {0x1E69}},
        {"marks are not reordered", {'s', 0x0307, 0x0323}, {0x1E61, 0x0323}},
        {"first combining mark wins", {'a', 0x0338, 0x0301}, {0x00E1, 0x0338}},
        {"mark at the start stays", {0x0301, 'e'}, {0x0301, 'e'}},
        {"marks at the start stay", {0x0308, 0x0301, 'x'}, {0x0308, 0x0301, 'x'}},
        {"no exclusions", {0x0915, 0x093C}, {0x0958}},
        {"excluded character recomposes", {0x0958}, {0x0958}},
        {"singleton to astral", {0xFA6C}, {0x242EE}},
        {"ohm sign", {0x2126}, {0x03A9}},
        {"class-0 second never joins", {0x09C7, 0x09BE}, {0x09C7, 0x09BE}},
        {"Hangul jamo stay apart", {0x1100, 0x1161}, {0x1100, 0x1161}},
        {"Hangul syllable stays", {0xAC00}, {0xAC00}},
        {"kana voiced mark", {0x304B, 0x3099}, {0x304C}},
        {"byte-order mark dropped", {'a', 0xFEFF, 'b'}, {'a', 'b'}},
        {"emoji untouched", {0x1F600, 0x0301}, {0x1F600, 0x0301}},
        {"each starter its own run", {'a', 'e', 0x0301}, {'a', 0x00E9}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(normalize(c.in), c.out);
    }
}

TEST(ZrUtf8Norm, RunsComposeOverSixteenCodePointsOnly) {
    // 'a', then 15 marks that combine with nothing, then the acute accent: the accent is the
    // 17th code point of the run and stays as it is.
    std::vector<uint32_t> in = {'a'};
    in.insert(in.end(), 15, 0x0338);
    in.push_back(0x0301);
    EXPECT_EQ(normalize(in), in);
    // One mark fewer and the accent is the 16th: it composes.
    std::vector<uint32_t> shorter = {'a'};
    shorter.insert(shorter.end(), 14, 0x0338);
    shorter.push_back(0x0301);
    std::vector<uint32_t> expect = {0x00E1};
    // The starter, 14 marks and the accent make 16 code points; the 14 marks follow the composed
    // letter unchanged.
    expect.insert(expect.end(), 14, 0x0338);
    EXPECT_EQ(normalize(shorter), expect);
    // A very long run of marks neither overflows nor loses any of them.
    std::vector<uint32_t> longRun = {'e', 0x0301};
    // The acute joins e first, and the result has no pair with 0323, so all 150 marks have to come
    // out again, including those beyond the sixteenth code point.
    longRun.insert(longRun.end(), 150, 0x0323);
    longRun.push_back('x');
    std::vector<uint32_t> longExpect = {0x00E9};
    longExpect.insert(longExpect.end(), 150, 0x0323);
    longExpect.push_back('x');
    EXPECT_EQ(normalize(longRun), longExpect);
}

TEST(ZrUtf8Norm, RoomAndBadInput) {
    char out[8];
    // U+FA6C needs 4 bytes and the terminator.
    memset(out, '#', sizeof out);
    // The bytes alone would fit in 4. The call fails all the same and leaves an empty string, not
    // an unterminated one.
    EXPECT_EQ(zrutf8__normalize("\xef\xa9\xac", -1, out, 4), ZR_ENOSPC);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(zrutf8__normalize("\xef\xa9\xac", -1, out, 5), 4);
    EXPECT_STREQ(out, "\xf0\xa4\x8b\xae");
    // Composition needs no room for the decomposed form: "é" is 2 bytes either way.
    EXPECT_EQ(zrutf8__normalize("\xc3\xa9", -1, out, 3), 2);
    EXPECT_STREQ(out, "\xc3\xa9");
    // Empty text still needs one byte, for the terminator.
    EXPECT_EQ(zrutf8__normalize("", -1, out, 1), 0);
    EXPECT_STREQ(out, "");
    // A real buffer of size 0 is an error, unlike the null buffer in normalize, which asks for the
    // length.
    EXPECT_EQ(zrutf8__normalize("abc", -1, out, 0), ZR_ENOSPC);
    EXPECT_EQ(zrutf8__normalize("e\xcc\x81xyz", 3, out, sizeof out), 2);  // length bounds input
    EXPECT_STREQ(out, "\xc3\xa9");
    // In order: a lead byte with nothing after it, a stray continuation byte, an overlong slash, a
    // surrogate, and a code point above 10FFFF.
    const char* bad[] = {"\xc3", "a\x80", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"};
    for (const char* b : bad) {
        // Refilled for each input, so an empty string cannot be left over from the previous one.
        memset(out, '#', sizeof out);
        EXPECT_EQ(zrutf8__normalize(b, -1, out, sizeof out), ZR_EINVAL);
        // Holds for the second input too, where a valid letter comes before the bad byte: no
        // partial result is left.
        EXPECT_STREQ(out, "");
    }
    EXPECT_EQ(zrutf8__normalize("\xe2\x82", 2, out, sizeof out), ZR_EINVAL);  // cut sequence
    EXPECT_EQ(zrutf8__normalize(nullptr, -1, out, sizeof out), ZR_EINVAL);
}

// Every composed character of the table normalises without error, and normalising the result
// again changes nothing.
TEST(ZrUtf8Norm, EveryTableEntryIsStable) {
    size_t count = 0;
    const zrutf8norm_entry_s* table = zrutf8norm__table(&count);
    for (size_t i = 0; i < count; ++i) {
        SCOPED_TRACE(table[i].composed);
        // The letters give each character a neighbour on both sides, so mistakes at the edges of a
        // run would show.
        std::vector<uint32_t> once = normalize({'x', table[i].composed, 'y'});
        // The helper answers an empty list on failure, and two empty lists would compare equal
        // below.
        ASSERT_FALSE(once.empty());
        ASSERT_EQ(normalize(once), once);
    }
}
