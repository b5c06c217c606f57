/*
 * Exercises the runtime's string layer from the outside: the pool allocator behind
 * KTStringAllocator, in-place text and path helpers, number parsing and printing, and conversions
 * between UTF-8, UTF-16, UTF-32 and Latin-1. Table-driven tests run rows of input and expected
 * result through one function, often filling the output with a marker first so that a write past
 * the allowed room shows up. Log text counts as behaviour too, and is read back through a
 * LogCapture that must exist before the call it observes. The last two tests feed in seeded random
 * data: one checks that the converters undo each other, the other compares their verdicts with
 * Python's decoder.
 */
#include "runtime/zrstring.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "runtime/zrerror.h"
#include "runtime/zrhash.h"
#include "runtime/zrlog.h"
#include "runtime/zrtree.h"
#include "tests/support/logcapture.h"
#include "tests/support/testutil.h"

namespace {

// Widens nothing, only changes the element type to the uint16_t that the converters take. No
// terminator is added, so a caller that passes a count of -1 must push a 0 itself.
std::vector<uint16_t> u16(const std::u16string& s) {
    return {s.begin(), s.end()};
}

// Gives two lowercase digits per byte, the form that Python's bytes.fromhex reads and its hex()
// writes, so results can be compared as text. The loop variable must be unsigned: a negative char
// would be sign-extended and print as ffffffe9 instead of e9.
std::string hex(const std::string& s) {
    std::string h;
    char b[4];
    for (unsigned char c : s) {
        snprintf(b, sizeof b, "%02x", c);
        h += b;
    }
    return h;
}

}  // namespace

// ---- String allocator --------------------------------------------------------------------------

TEST(KTStringAllocator, OneByteBlockIsAlignedAndTakesEight) {
    // A grow size of 0 fixes the capacity, so the total must still be 1024 after all three
    // requests.
    KTStringAllocator sa(1024, 0);
    char* a = static_cast<char*>(sa.allocMem(1));
    char* b = static_cast<char*>(sa.allocMem(1));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 8, 0u);
    EXPECT_EQ(b - a, 8);
    // The distance from b to the next block measures what b took, not what the 9-byte request
    // takes.
    EXPECT_EQ(static_cast<char*>(sa.allocMem(9)) - b, 8);
    EXPECT_EQ(sa.getTotalSize(), 1024u);
}

TEST(KTStringAllocator, RefusesEmptyAndOversizedRequests) {
    KTStringAllocator fixed(64, 0);
    EXPECT_EQ(fixed.allocMem(0), nullptr);
    EXPECT_EQ(fixed.allocMem(-5), nullptr);
    // Uses up all 64 bytes in one block, which is what makes the next one-byte request fail.
    EXPECT_NE(fixed.allocMem(64), nullptr);
    EXPECT_EQ(fixed.allocMem(1), nullptr);  // full and cannot grow
    KTStringAllocator growing(64, 64);
    // Growth is allowed here, so it is the size of 2^50 bytes alone that makes this request fail.
    EXPECT_EQ(growing.allocMem(int64_t{1} << 50), nullptr);
    KTStringAllocator none(0, 0);
    EXPECT_EQ(none.allocMem(8), nullptr);
    EXPECT_EQ(none.allocString("x"), nullptr);
}

TEST(KTStringAllocator, LargeRequestGetsNextMultipleOfGrowSize) {
    KTStringAllocator sa(64, 100);
    ASSERT_NE(sa.allocMem(40), nullptr);
    char* big = static_cast<char*>(sa.allocMem(250));  // 256 after rounding: 3 x 100
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(sa.getTotalSize(), 64u + 300u);
    // Touches all 256 rounded bytes, not just the 250 asked for, so a memory checker would catch a
    // block that was only reserved on paper.
    memset(big, 'x', 256);
    // After the 300-byte buffer gives up 256 bytes, 44 remain and 40 fit, so the total stays 64 +
    // 300 = 364. The 4 bytes then left cannot hold 48, which forces one more buffer of the plain
    // grow size: 364 + 100 = 464.
    char* next = static_cast<char*>(sa.allocMem(40));  // 44 bytes left in that buffer
    EXPECT_EQ(next - big, 256);
    EXPECT_EQ(sa.getTotalSize(), 364u);
    EXPECT_NE(sa.allocMem(48), nullptr);  // a fresh 100-byte buffer
    EXPECT_EQ(sa.getTotalSize(), 464u);
}

TEST(KTStringAllocator, GrowsFromNothing) {
    KTStringAllocator sa(0, 128);
    EXPECT_EQ(sa.getTotalSize(), 0u);
    // With no starting buffer, the first request has to create one. Six bytes are needed, but a
    // full grow size of 128 is taken.
    char* s = sa.allocString("hello");
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "hello");
    EXPECT_EQ(sa.getTotalSize(), 128u);
}

TEST(KTStringAllocator, AllocStringCopiesWithTerminator) {
    KTStringAllocator sa(256, 256);
    EXPECT_EQ(sa.allocString(nullptr), nullptr);
    // A length of 3 copies just that many characters and still adds a terminator. A negative
    // length means the source is measured up to its own terminator.
    EXPECT_STREQ(sa.allocString("abcdef", 3), "abc");
    EXPECT_STREQ(sa.allocString("abcdef", -1), "abcdef");
    EXPECT_STREQ(sa.allocString("", -1), "");
    std::string many;
    for (int i = 0; i < 500; ++i) {  // spans many buffers, every copy stays intact
        char* s = sa.allocString(std::to_string(i).c_str());
        ASSERT_NE(s, nullptr);
        many += s;
    }
    std::string expect;
    for (int i = 0; i < 500; ++i) expect += std::to_string(i);
    EXPECT_EQ(many, expect);
}

TEST(KTStringAllocator, FlushFreesRetiredBuffersAndRestarts) {
    KTStringAllocator sa(64, 64);
    char* first = static_cast<char*>(sa.allocMem(8));
    // The first buffer has only 56 bytes left after the 8-byte block, so even the first of these
    // requests needs a new buffer. Each one fills its buffer completely, giving 1 + 10 = 11
    // buffers of 64 bytes.
    for (int i = 0; i < 10; ++i) ASSERT_NE(sa.allocMem(64), nullptr);
    EXPECT_EQ(sa.getTotalSize(), 64u * 11);
    qbtest::LogCapture log(ZRLOG_DEBUG5);
    sa.flush();
    EXPECT_EQ(sa.getTotalSize(), 64u);  // the current buffer stays
    EXPECT_FALSE(log.saw("Too many allocs after flush"));
    char* again = static_cast<char*>(sa.allocMem(8));
    EXPECT_NE(again, nullptr);
    EXPECT_NE(again, first);  // the first buffer was retired and freed; the last one restarts
    EXPECT_EQ(static_cast<char*>(sa.allocMem(8)) - again, 8);
}

TEST(KTStringAllocator, FlushOfSharedAllocatorWarns) {
    // Must live on the heap because the last sadnref deletes it. Construction counts as one
    // reference and saupref adds the second, hence the 2 at the end of the expected message.
    auto* sa = new KTStringAllocator(64, 64);
    sa->saupref();
    qbtest::LogCapture log(ZRLOG_DEBUG5);
    sa->flush();
    EXPECT_TRUE(log.saw("STRALLOC/2/You are flushing a string alocator that is multi-owned: 2"));
    sa->sadnref();
    sa->sadnref();  // deletes; the leak checker would report otherwise
}

TEST(KTStringAllocator, ManyGrowthsSuggestLargerGrowSize) {
    KTStringAllocator sa(0, 8);
    qbtest::LogCapture log(ZRLOG_DEBUG5);
    // Starting empty with a grow size of 8, each 8-byte request needs its own buffer. The loop
    // therefore goes just past the point where the hint starts: it appears for 101 extra buffers
    // but not yet for 100.
    for (int i = 0; i < 103; ++i) ASSERT_NE(sa.allocMem(8), nullptr);
    EXPECT_TRUE(log.saw("m_buffer newly alloced: "));
    EXPECT_TRUE(log.saw("Allocated 101 extra buffers. Maybe larger growsize?"));
    EXPECT_FALSE(log.saw("Allocated 100 extra buffers"));
}

TEST(KTStringAllocator, CallerBufferIsUsedAndKeptOrFreedByFlag) {
    // The allocator is handed stack + 1 and 71 bytes. Rounding the start up to the next multiple
    // of 8 gives stack + 8 and leaves 64 usable bytes, which the blocks of 8 and 56 use up
    // exactly. After a flush, carving begins again at stack + 8, not at the raw pointer.
    alignas(8) char stack[72];
    {
        KTStringAllocator sa(stack + 1, sizeof stack - 1, 1);  // unaligned start, caller keeps it
        char* a = static_cast<char*>(sa.allocMem(8));
        EXPECT_EQ(a, stack + 8);
        EXPECT_NE(sa.allocMem(56), nullptr);
        EXPECT_EQ(sa.allocMem(8), nullptr);  // never grows
        sa.flush();
        EXPECT_EQ(sa.allocMem(8), stack + 8);
    }
    // Must come from malloc and must not be freed in this test, because the flag 0 passes
    // ownership to the allocator. malloc's alignment also means no leading bytes are skipped, so
    // the first block is the buffer's own address.
    void* heap = malloc(100);
    {
        KTStringAllocator sa(heap, 100, 0);  // the allocator frees it (ASan checks)
        EXPECT_EQ(sa.allocMem(16), heap);
        EXPECT_EQ(sa.getTotalSize(), 100u);
    }
}

TEST(KTStringAllocator, LastReferenceDeletes) {
    auto* sa = new KTStringAllocator(128, 128);
    sa->saupref();
    // Brings the count from 2 back to 1, so the pool must still serve requests. The second sadnref
    // drops the last reference, after which sa must not be touched.
    sa->sadnref();
    EXPECT_NE(sa->allocString("still alive"), nullptr);
    sa->sadnref();
}

TEST(KTStringAllocatorOnStackDeathTest, ReferenceCountingStopsTheProcess) {
    // The threadsafe style runs the test binary again for the child process instead of continuing
    // from a bare fork, which matters if other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A death test can match only what the child writes to stderr, so the log is redirected there.
    // The statement runs in the child process, so the changed sink does not leak into other tests.
    auto withStderrLog = [](void (KTStringAllocator::*op)()) {
        zrlog__setSink(
            [](void*, const char* tag, int level, const char* format, va_list args) {
                // Separates tag and level with spaces, which is why the patterns below read
                // "STRALLOC 1 " and not the slash form that LogCapture gives.
                fprintf(stderr, "%s %d ", tag, level);
                vfprintf(stderr, format, args);
            },
            nullptr);
        KTStringAllocatorOnStack sa(1024, 1024);
        (sa.*op)();
    };
    // The (.|\n)* part lets the method name turn up on a later line than the message itself.
    EXPECT_DEATH(withStderrLog(&KTStringAllocator::saupref),
                 "STRALLOC 1 You can't reference count an on-stack string buffer!(.|\n)*saupref");
    EXPECT_DEATH(withStderrLog(&KTStringAllocator::sadnref),
                 "STRALLOC 1 You can't reference count an on-stack string buffer!(.|\n)*sadnref");
}

TEST(KTStringAllocatorOnStack, CarvesLikeTheHeapForm) {
    // Each copy needs 28 bytes with its terminator, so 1000 of them far exceed the first 2048
    // bytes and the pool must grow many times.
    KTStringAllocatorOnStack sa(2048, 2048);
    for (int i = 0; i < 1000; ++i)
        ASSERT_NE(sa.allocString("a short text of some length"), nullptr);
    EXPECT_GT(sa.getTotalSize(), 2048u);
}

TEST(KTStringAllocator, ListAndTreeLiveInThePool) {
    KTStringAllocator sa(4096, 0);
    zrlist_s* list = KTStringAllocator__newList(&sa);
    ASSERT_NE(list, nullptr);
    // The values are never read; only their addresses serve as distinct items, so they can stay
    // uninitialised.
    int values[50];
    for (int& v : values) ASSERT_EQ(zrlist__append(list, &v), 0);
    EXPECT_EQ(list->count, 50u);
    // Keeps the first node in hand so it can be inspected after it leaves the list. That works
    // only because the node's memory belongs to the pool and is not returned to the heap.
    zrlistnode_s* node = list->head;
    EXPECT_EQ(zrlist__popFront(list), &values[0]);
    EXPECT_EQ(node->value, nullptr);  // given back: cleared, not freed
    EXPECT_EQ(zrlist__clear(list), 0);

    zrtree_s* tree = KTStringAllocator__newTree(&sa, zrcmp__str);
    ASSERT_NE(tree, nullptr);
    const char* keys[] = {"pear", "apple", "fig"};
    // The key text is copied into the same pool as the tree, so both share one lifetime.
    for (const char* k : keys) ASSERT_NE(zrtree__insert(tree, sa.allocString(k), nullptr), nullptr);
    // "pear" was inserted first, so getting "apple" shows that the comparator decides the order.
    EXPECT_STREQ(static_cast<const char*>(zrtree__first(tree)->key), "apple");
    EXPECT_EQ(zrtree__count(tree), 3);
    EXPECT_EQ(sa.getTotalSize(), 4096u);  // nothing came from the heap
    EXPECT_EQ(KTStringAllocator__newTree(&sa, nullptr), nullptr);
    EXPECT_EQ(KTStringAllocator__newList(nullptr), nullptr);
    // Sixteen bytes with no growth cannot hold a tree, and the constructor reports that with null
    // instead of a half-built object.
    KTStringAllocator tiny(16, 0);
    EXPECT_EQ(KTStringAllocator__newTree(&tiny, zrcmp__str), nullptr);
}

// ---- Strings -----------------------------------------------------------------------------------

TEST(ZrString, CaseInsensitiveCompare) {
    // sign is the expected result of the full comparison and nSign that of the bounded one. A
    // limit of 99 is longer than the texts, so the bounded form must also stop at the terminator.
    // With "abc" and "ABD", a limit of 2 ends before c and D are reached and gives 0, and a limit
    // of 0 makes any two texts equal.
    struct Case {
        const char* a;
        const char* b;
        size_t n;  // for zrstrncasecmp
        int sign;
        int nSign;
    } cases[] = {
        {"Content-Length", "content-length", 99, 0, 0},
        {"abc", "ABD", 99, -1, -1},
        {"abc", "ABD", 2, -1, 0},
        {"abc", "ab", 99, 1, 1},
        {"ab", "abc", 2, -1, 0},
        {"", "", 99, 0, 0},
        {"x", "y", 0, -1, 0},
        {"Z", "a", 99, 1, 1},        // folding, not byte order: 'z' > 'a'
        {"\xe9", "\xc9", 99, 1, 1},  // only ASCII folds
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        int r = zrstrcasecmp(c.a, c.b);
        // Reduces the result to -1, 0 or 1, so the table does not depend on its magnitude.
        EXPECT_EQ((r > 0) - (r < 0), c.sign);
        int rn = zrstrncasecmp(c.a, c.b, c.n);
        EXPECT_EQ((rn > 0) - (rn < 0), c.nSign);
    }
    // Here the exact value is fixed: the difference between the first two characters that do not
    // match.
    EXPECT_EQ(zrstrcasecmp("abc", "abd"), 'c' - 'd');
    const char* same = "Same";
    EXPECT_EQ(zrstrcasecmp(same, same), 0);
    // Null is accepted: it equals null and sorts before any text.
    EXPECT_EQ(zrstrcasecmp(nullptr, nullptr), 0);
    EXPECT_LT(zrstrcasecmp(nullptr, "a"), 0);
    EXPECT_GT(zrstrncasecmp("a", nullptr, 1), 0);
}

TEST(ZrString, TrimCutsBothEnds) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {{"  a b \t\r\n", "a b"}, {"abc", "abc"}, {" \t ", ""}, {"", ""}, {"\vx\f", "x"}};
    for (const Case& c : cases) {
        // The function edits its argument, so it gets a writable copy and not the literal. The
        // result is read through the returned pointer; what buf itself starts with afterwards is
        // left open.
        std::string buf = c.in;
        EXPECT_STREQ(zrstrtrim(buf.data()), c.out);
    }
    EXPECT_EQ(zrstrtrim(nullptr), nullptr);
}

TEST(ZrString, PathCanon) {
    // Empty and "." segments vanish and ".." cancels the name before it: a/b/c/../../d loses c,
    // then b, and becomes a/d. Climbing above the start is refused, for absolute paths too. A
    // relative path that would shrink to nothing on the way, as in a/../b, is also refused, while
    // /a/.. may end at "/". Names that merely begin with dots, such as "..x" or "...", are
    // ordinary segments.
    struct Case {
        const char* in;
        int rc;
        const char* out;
    } cases[] = {
        {"/a//b/./c/../d/", 0, "/a/b/d"},
        {"a/../b", ZR_EINVAL, nullptr},
        {"/..", ZR_EINVAL, nullptr},
        {"..", ZR_EINVAL, nullptr},
        {"../x", ZR_EINVAL, nullptr},
        {"./../x", ZR_EINVAL, nullptr},
        {"/a/b/../../..", ZR_EINVAL, nullptr},
        {"./a/b", 0, "a/b"},
        {"././a", 0, "a"},
        {"a/b/c/../../d", 0, "a/d"},
        {"a/b/..", 0, "a"},
        {"/a/..", 0, "/"},
        {"/", 0, "/"},
        {"//", 0, "/"},
        {"/.", 0, "/"},
        {"/a/.", 0, "/a"},
        {"a/./b/.", 0, "a/b"},
        {"a/.hidden/..x/...", 0, "a/.hidden/..x/..."},
        {"", 0, ""},
        {"name", 0, "name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        std::string buf = c.in;
        EXPECT_EQ(zrpath__canon(buf.data()), c.rc);
        // Rejected paths have no expected text, so the buffer's content after ZR_EINVAL is not
        // part of the contract tested here.
        if (c.out) {
            EXPECT_STREQ(buf.c_str(), c.out);
        }
    }
    EXPECT_EQ(zrpath__canon(nullptr), ZR_EINVAL);
}

TEST(ZrString, PathCanonLogsBeforeAndAfter) {
    // Both messages are logged at level 19, so the capture has to be opened at a more verbose
    // level than in the other tests.
    qbtest::LogCapture log(ZRLOG_VERBOSE4);
    std::string buf = "/x/./y";
    ASSERT_EQ(zrpath__canon(buf.data()), 0);
    EXPECT_TRUE(log.saw("ZRSTR/19/Canoning: /x/./y\n"));
    EXPECT_TRUE(log.saw("ZRSTR/19/Canoned:  /x/y\n"));
}

TEST(ZrString, MemDup) {
    // The zero in the middle shows that the length decides how much is copied, not a terminator.
    const char bytes[] = {'a', 0, 'b'};
    char* copy = static_cast<char*>(zrmemdup(bytes, 3));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(memcmp(copy, bytes, 3), 0);
    // The copy belongs to the caller and is released with free.
    free(copy);
    EXPECT_EQ(zrmemdup(nullptr, 3), nullptr);
    EXPECT_EQ(zrmemdup(bytes, 0), nullptr);
}

TEST(ZrString, MemMemFindsFirstMatchIncludingAtTheEnd) {
    // Both sides are std::string with explicit lengths so that they can hold zero bytes: in a 0 b
    // 0 c, the needle 0 c is found at offset 3. Searching "aaab" for "aab" needs a restart one
    // byte further on after a partial match at 0. An empty needle matches at the start.
    struct Case {
        std::string hay;
        std::string needle;
        long at;  // -1: absent
    } cases[] = {
        {"--boundary--", "--", 0},
        {"abcabc", "cab", 2},
        {"xxxxEND", "END", 4},  // ends at the buffer's last byte
        {"abc", "abc", 0},
        {"ab", "abc", -1},
        {"aaab", "aab", 1},
        {std::string("a\0b\0c", 5), std::string("\0c", 2), 3},
        {"abc", "", 0},
        {"", "a", -1},
        {"abcd", "bd", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hay + " / " + c.needle);
        const void* r = zrmemmem(c.hay.data(), c.hay.size(), c.needle.data(), c.needle.size());
        if (c.at < 0) {
            EXPECT_EQ(r, nullptr);
        } else {
            EXPECT_EQ(r, c.hay.data() + c.at);
        }
    }
    EXPECT_EQ(zrmemmem(nullptr, 3, "a", 1), nullptr);
    EXPECT_EQ(zrmemmem("abc", 3, nullptr, 1), nullptr);
}

// ---- Numbers -----------------------------------------------------------------------------------

TEST(ZrString, StrToUll) {
    // A failed parse returns 0 with the end pointer at the first character after the white space,
    // so "  012" in base 0 gives 2, not 0. Base 0 takes decimal or 0x but refuses a leading zero
    // followed by digits, and bases 8 and 2 are refused outright. Reading stops after 20 decimal
    // or 16 hex digits, and overflow wraps without an error. A sign is not accepted.
    struct Case {
        const char* text;
        int base;
        uint64_t value;
        long end;  // offset of the end pointer
    } cases[] = {
        {"  0x1F", 0, 31, 6},
        {"012", 0, 0, 0},
        {"  012", 0, 0, 2},
        {"0", 0, 0, 1},
        {"0x", 0, 0, 0},
        {"0xg", 16, 0, 0},
        {"12abc", 10, 12, 2},
        {"ff", 16, 255, 2},
        {"0XfF", 16, 255, 4},
        {"18446744073709551615", 10, UINT64_MAX, 20},
        {"18446744073709551616", 10, 0, 20},                         // wraps
        {"123456789012345678901", 10, 12345678901234567890ull, 20},  // 21st digit unread
        {"ffffffffffffffff1", 16, UINT64_MAX, 16},
        {"\t\n 42 ", 10, 42, 5},
        {"12", 8, 0, 0},
        {"  12", 2, 0, 2},
        {"+5", 10, 0, 0},
        {"", 10, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " base " + std::to_string(c.base));
        const char* end = nullptr;
        EXPECT_EQ(zrstrtoull(c.text, &end, c.base), c.value);
        EXPECT_EQ(end - c.text, c.end);
    }
    // The end pointer is optional.
    EXPECT_EQ(zrstrtoull("99", nullptr, 10), 99u);
}

TEST(ZrString, StrToLl) {
    // The sign is handled here and the rest is left to the unsigned reader. If no digits follow,
    // the sign is given back: for "  -" the end is 2, the position of the minus. INT64_MIN has a
    // magnitude of 2^63, one more than int64_t can hold as a positive number, so that row guards
    // the way the negation is done.
    struct Case {
        const char* text;
        int base;
        int64_t value;
        long end;
    } cases[] = {
        {"-5", 10, -5, 2},
        {"  +17x", 10, 17, 5},
        {" -0x10", 0, -16, 6},
        {"-9223372036854775808", 10, INT64_MIN, 20},
        {"9223372036854775807", 10, INT64_MAX, 19},
        {"  -", 10, 0, 2},
        {"- 5", 10, -5, 3},  // the unsigned reader skips white space after the sign too
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const char* end = nullptr;
        EXPECT_EQ(zrstrtoll(c.text, &end, c.base), c.value);
        EXPECT_EQ(end - c.text, c.end);
    }
}

TEST(ZrString, NumberToText) {
    // size means different things per radix. In radix 16 it is the largest number of digits, with
    // the terminator written after them; in radix 10 it is the whole buffer, terminator included.
    // So size 4 turns 0xabcdef into "cdef" but 1234 into "234", keeping the low digits in both
    // cases. Decimal padding stops at 10 characters for zrultostr and 20 for zrulltostr, even with
    // a size of 32. A pad of 0 means no padding.
    struct Case {
        uint64_t value;
        size_t size;
        int radix;
        char pad;
        int rc;
        const char* text;
        bool wide;  // zrulltostr instead of zrultostr
    } cases[] = {
        {255, 2, 16, '0', 2, "ff", false},
        {5, 8, 16, '0', 8, "00000005", false},
        {5, 8, 16, 0, 1, "5", false},
        {0, 4, 16, 0, 1, "0", false},
        {0xabcdef, 4, 16, 0, 4, "cdef", false},
        {0xdeadbeef, 8, 16, ' ', 8, "deadbeef", false},
        {0xfedcba9876543210ull, 16, 16, 0, 16, "fedcba9876543210", true},
        {1, 12, 16, '0', 12, "000000000001", true},
        {1234, 32, 10, 0, 4, "1234", false},
        {1234, 32, 10, '0', 10, "0000001234", false},
        {1234, 32, 10, ' ', 20, "                1234", true},
        {1234, 4, 10, 0, 3, "234", false},
        {0, 2, 10, 0, 1, "0", false},
        {4294967295u, 11, 10, 0, 10, "4294967295", false},
        {UINT64_MAX, 21, 10, 0, 20, "18446744073709551615", true},
        {42, 6, 10, '*', 5, "***42", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        char buf[40];
        memset(buf, '#', sizeof buf);
        int rc = c.wide ? zrulltostr(c.value, buf, c.size, c.radix, c.pad)
                        : zrultostr(static_cast<uint32_t>(c.value), buf, c.size, c.radix, c.pad);
        EXPECT_EQ(rc, c.rc);
        EXPECT_STREQ(buf, c.text);
        // Radix 16 may write one byte more than size, for the terminator, so a caller's buffer
        // needs size + 1 bytes there.
        size_t limit = c.radix == 16 ? c.size + 1 : c.size;
        for (size_t i = limit; i < sizeof buf; ++i)
            ASSERT_EQ(buf[i], '#') << "wrote past " << limit;
    }
    qbtest::LogCapture log(ZRLOG_DEBUG5);
    char buf[32];
    EXPECT_EQ(zrultostr(1234, buf, sizeof buf, 8, 0), ZR_EUNSUPP);
    EXPECT_TRUE(log.saw("ZRSTR/2/TODO: Implement radix 8 in zrultostr"));
    EXPECT_EQ(zrulltostr(1, buf, sizeof buf, 2, 0), ZR_EUNSUPP);
    EXPECT_EQ(zrultostr(1, nullptr, 8, 10, 0), ZR_EINVAL);
    EXPECT_EQ(zrultostr(1, buf, 1, 10, 0), ZR_EINVAL);  // no room for a digit
    EXPECT_EQ(zrultostr(1, buf, 0, 16, 0), ZR_EINVAL);
}

// ---- UTF-8 -------------------------------------------------------------------------------------

TEST(ZrUtf8, DecodeChar) {
    // available is the number of readable bytes, or -1 for terminated text. A positive rc is the
    // number of bytes used. For e2 82 ac the payload bits 2, 02 and 2c join to 0x2000 + 0x80 +
    // 0x2c = 0x20AC. ZR_ERANGE means that more bytes might complete the character; ZR_EINVAL means
    // that none could.
    struct Case {
        std::string bytes;
        int64_t available;
        int rc;
        uint32_t cp;
    } cases[] = {
        {"A", -1, 1, 'A'},
        {"\xc3\xa9", -1, 2, 0xE9},
        {"\xe2\x82\xac", 3, 3, 0x20AC},
        {"\xf0\x9f\x98\x80", 4, 4, 0x1F600},
        {"\xf4\x8f\xbf\xbf", -1, 4, 0x10FFFF},
        {"\xef\xbb\xbf", -1, 3, 0xFEFF},
        {"\x80", -1, ZR_EINVAL, 0},                  // continuation byte in lead position
        {"\xf8\x88\x80\x80\x80", -1, ZR_EINVAL, 0},  // 11111xxx
        {"\xff", -1, ZR_EINVAL, 0},
        {"\xc3(", -1, ZR_EINVAL, 0},    // bad continuation
        {"\xc3", -1, ZR_EINVAL, 0},     // terminator where a continuation belongs
        {"\xe2\x82", 2, ZR_ERANGE, 0},  // fewer bytes than announced
        {"\xf0\x9f\x98", 3, ZR_ERANGE, 0},
        {"\xe2(", 1, ZR_ERANGE, 0},
        {"\xe2(\x80", 3, ZR_EINVAL, 0},  // a visible bad byte beats "too short"
        {"\xc0\xaf", -1, ZR_EINVAL, 0},  // overlong '/'
        {"\xc1\xbf", -1, ZR_EINVAL, 0},
        {"\xe0\x80\xaf", -1, ZR_EINVAL, 0},
        {"\xf0\x80\x80\xaf", -1, ZR_EINVAL, 0},
        {"\xed\xa0\x80", -1, ZR_EINVAL, 0},      // U+D800
        {"\xed\xbf\xbf", -1, ZR_EINVAL, 0},      // U+DFFF
        {"\xf4\x90\x80\x80", -1, ZR_EINVAL, 0},  // U+110000
        {"\xf5\x80\x80\x80", -1, ZR_EINVAL, 0},
        {"A", 0, ZR_ERANGE, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(hex(c.bytes));
        // A marker that no successful decode can produce, since 0xDEAD lies in the surrogate
        // range. It must survive a failed call, because errors leave the output alone.
        uint32_t cp = 0xDEAD;
        EXPECT_EQ(zrutf8__decodeChar(c.bytes.c_str(), c.available, &cp), c.rc);
        EXPECT_EQ(cp, c.rc > 0 ? c.cp : 0xDEAD);
    }
}

TEST(ZrUtf8, EncodeChar) {
    // The rows sit on the edges where the encoded length changes. U+FEFF is a special case: it
    // succeeds with 0 bytes, so a result of 0 is not an error.
    struct Case {
        uint32_t cp;
        int rc;
        const char* bytes;
    } cases[] = {
        {'a', 1, "a"},
        {0x7FF, 2, "\xdf\xbf"},
        {0x800, 3, "\xe0\xa0\x80"},
        {0xFFFD, 3, "\xef\xbf\xbd"},
        {0x10000, 4, "\xf0\x90\x80\x80"},
        {0x10FFFF, 4, "\xf4\x8f\xbf\xbf"},
        {0xFEFF, 0, ""},
        {0x110000, ZR_EINVAL, ""},
        {0xD800, ZR_EINVAL, ""},
        {0xDFFF, ZR_EINVAL, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cp);
        // Zero-filled so that the bytes can be compared as a C string without relying on the
        // encoder to terminate them.
        char out[8] = {};
        EXPECT_EQ(zrutf8__encodeChar(sizeof out, out, c.cp), c.rc);
        EXPECT_STREQ(out, c.bytes);
    }
    char small[2] = {'#', '#'};
    EXPECT_EQ(zrutf8__encodeChar(2, small, 0x20AC), 3);  // measured, not written
    EXPECT_EQ(small[0], '#');
    EXPECT_EQ(zrutf8__encodeChar(0, nullptr, 0x1F600), 4);
}

TEST(ZrUtf8, EncodeArray) {
    // The encoded lengths are 1 + 0 + 2 + 3 + 4 = 10, with U+FEFF adding nothing. The return value
    // is this full length whatever the room, so a caller detects a cut by comparing the two.
    const uint32_t cps[] = {'a', 0xFEFF, 0xE9, 0x20AC, 0x1F600};
    char out[16];
    memset(out, '#', sizeof out);
    EXPECT_EQ(zrutf8__encodeArray(out, cps, 5, sizeof out), 10);
    EXPECT_EQ(std::string(out, 10), "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
    memset(out, '#', sizeof out);
    EXPECT_EQ(zrutf8__encodeArray(out, cps, 5, 5), 10);  // only whole characters that fit
    // After a and the two-byte character, 3 of the 5 bytes are used and the three-byte euro sign
    // no longer fits. The marker right after them also shows that no terminator is written.
    EXPECT_EQ(std::string(out, 6), "a\xc3\xa9###");
    EXPECT_EQ(zrutf8__encodeArray(nullptr, cps, 5, 0), 10);
    const uint32_t bad[] = {'a', 0x110000};
    memset(out, '#', sizeof out);
    EXPECT_EQ(zrutf8__encodeArray(out, bad, 2, sizeof out), ZR_EINVAL);
    // The bad value comes second, yet the first byte is untouched: the input is checked as a whole
    // before any output appears.
    EXPECT_EQ(out[0], '#');
}

TEST(ZrUtf8, Utf16To8) {
    // rc is the full length in bytes without the terminator, while room includes it, so rc >= room
    // means the text was cut. "abc" and the euro sign need 3 + 3 = 6 bytes: room 6 yields only
    // "abc", and room 7 holds everything.
    struct Case {
        std::u16string text;
        size_t room;
        int64_t rc;
        std::string out;
    } cases[] = {
        {u"hello", 16, 5, "hello"},
        {u"\uFEFFhi", 16, 2, "hi"},
        {u"a\uFEFFb", 16, 5,
         "a\xef\xbb\xbf"
         "b"},  // only a leading mark is dropped
        {u"\u00e9\u20ac", 16, 5, "\xc3\xa9\xe2\x82\xac"},
        {u"\U0001F600!", 16, 5, "\xf0\x9f\x98\x80!"},
        {u"\U0010FFFF", 16, 4, "\xf4\x8f\xbf\xbf"},
        {u"abc\u20ac", 6, 6, "abc"},  // the euro sign and terminator need 4 bytes
        {u"abc\u20ac", 7, 6, "abc\xe2\x82\xac"},
        {u"abc", 3, 3, "ab"},  // the terminator always fits
        {u"\U0001F600", 4, 4, ""},
        {u"\uFFFEabc", 16, 0, ""},  // byte-swapped text
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(hex(c.out));
        std::vector<uint16_t> in = u16(c.text);
        in.push_back(0);
        char out[32];
        memset(out, '#', sizeof out);
        EXPECT_EQ(zrutf16to8(in.data(), -1, out, c.room), c.rc);
        EXPECT_STREQ(out, c.out.c_str());
        for (size_t i = c.room; i < sizeof out; ++i) ASSERT_EQ(out[i], '#');
        // Measuring with a null target and an explicit count, which leaves out the pushed 0, must
        // agree with the converting call.
        EXPECT_EQ(zrutf16to8(in.data(), static_cast<int64_t>(in.size() - 1), nullptr, 0), c.rc);
    }
}

TEST(ZrUtf8, Utf16To8RefusesLoneSurrogatesAndStopsAtZero) {
    // In turn: a high half followed by a letter, a low half alone, a high half at the end, and the
    // two halves in the wrong order.
    const uint16_t cases[][4] = {
        {0xD800, 'a', 0, 0}, {'a', 0xDC00, 0, 0}, {0xD83D, 0, 0, 0}, {0xDE00, 0xD83D, 0, 0}};
    for (const auto& in : cases) {
        char out[16] = "junk";
        EXPECT_EQ(zrutf16to8(in, -1, out, sizeof out), ZR_EINVAL);
        // The earlier content must be gone, so a caller that ignores the error reads an empty
        // string.
        EXPECT_STREQ(out, "");
    }
    const uint16_t pairCut[] = {0xD83D, 0xDE00};
    EXPECT_EQ(zrutf16to8(pairCut, 1, nullptr, 0), ZR_EINVAL);  // the count ends inside the pair
    const uint16_t embedded[] = {'a', 0, 'b'};
    char out[8];
    // A zero unit ends the text even though the count says 3.
    EXPECT_EQ(zrutf16to8(embedded, 3, out, sizeof out), 1);
    EXPECT_STREQ(out, "a");
    qbtest::LogCapture log(ZRLOG_DEBUG5);
    const uint16_t swapped[] = {0xFFFE, 'a', 0};
    EXPECT_EQ(zrutf16to8(swapped, -1, out, sizeof out), 0);
    EXPECT_TRUE(log.saw("ZRSTR/2/ACK: Incoming UTF-16 string not host-order!"));
    // The length counts units up to the terminator and does not treat the byte-swapped mark
    // specially.
    EXPECT_EQ(zrutf16len(swapped), 2u);
    EXPECT_EQ(zrutf16len(nullptr), 0u);
}

TEST(ZrUtf8, Utf8To16) {
    // Unlike zrutf16to8, rc here includes the terminator and, with a target given, counts the
    // units really written. For a and a surrogate pair in room 3, the total of 1 + 2 + 1 does not
    // fit, so "a" and its terminator give 2. The result alone therefore does not tell a caller
    // that text was lost.
    struct Case {
        std::string in;
        size_t room;
        int64_t rc;
        std::u16string out;
    } cases[] = {
        {"hello", 16, 6, u"hello"},
        {"\xc3\xa9\xe2\x82\xac", 16, 3, u"\u00e9\u20ac"},
        {"\xf0\x9f\x98\x80x", 16, 4, u"\U0001F600x"},
        {"a\x80"
         "b",
         16, 4, u"a\u0080b"},  // stray continuation byte read as Latin-1
        {"abcd", 3, 3, u"ab"},
        {"a\xf0\x9f\x98\x80", 3, 2, u"a"},  // a pair is never split
        {"", 4, 1, u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(hex(c.in));
        uint16_t out[16];
        for (uint16_t& u : out) u = 0x2323;
        EXPECT_EQ(zrutf8to16(c.in.c_str(), -1, out, c.room), c.rc);
        EXPECT_EQ(std::u16string(out, out + zrutf16len(out)), c.out);
        for (size_t i = c.room; i < 16; ++i) ASSERT_EQ(out[i], 0x2323);
    }
    // Two units for the pair, three letters and the terminator make 6. The literal is split
    // because a, b and c are hex digits and would otherwise be swallowed by the \x80 escape.
    EXPECT_EQ(zrutf8to16("\xf0\x9f\x98\x80"
                         "abc",
                         -1, nullptr, 0),
              6);
}

TEST(ZrUtf8, Utf8To16RefusesMalformedInput) {
    // The expected text pins the reason as well as the refusal, and some rows give only a fragment
    // of it. For c0 af the payload bits are 0 and 2f, so the value 0x2f would have fitted in one
    // byte and the sequence is overlong.
    struct Case {
        std::string in;
        const char* log;
    } cases[] = {
        {"ab\xe2\x82", "UTF8/1/Invalid UTF-8 Sequence -- Truncated UTF-8 Buffer at offset 0x2!"},
        {"a\xc3(", "UTF8/1/Invalid UTF-8 Sequence -- Truncated UTF-8 Buffer at offset 0x2!"},
        {"\xc0\xaf", "UTF8/2/Overlong encoding of UTF-8 Sequence at offset 0x0 -- 0x2f!"},
        {"x\xe0\x80\x80", "Overlong encoding of UTF-8 Sequence at offset 0x1 -- 0x0!"},
        {"\xed\xa0\x80", "surrogate at offset 0x0"},
        {"\xf4\x90\x80\x80", "no Unicode character at offset 0x0"},
        {"\xfc\x80\x80\x80\x80\x80", "no Unicode character at offset 0x0"},
        {"\xfe", "no Unicode character at offset 0x0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(hex(c.in));
        qbtest::LogCapture log(ZRLOG_DEBUG5);
        // Prefilled so that the zero expected in out[0] proves the function emptied the output on
        // failure.
        uint16_t out[16] = {'j', 'u', 'n', 'k'};
        EXPECT_EQ(zrutf8to16(c.in.data(), static_cast<int64_t>(c.in.size()), out, 16), ZR_EINVAL);
        EXPECT_EQ(out[0], 0);
        EXPECT_TRUE(log.saw(c.log)) << log.text();
    }
}

TEST(ZrUtf8, Latin1To8) {
    // rc counts the bytes written, terminator included. Bytes from 0x80 up become two: e9 splits
    // into c0 | 3 = c3 and 80 | 29 = a9. In room 4, "ab" plus that pair and a terminator would
    // need 5, so the output stops at "ab" and returns 3.
    struct Case {
        std::string in;
        size_t room;
        int64_t rc;
        std::string out;
    } cases[] = {
        {"abc", 16, 4, "abc"},
        {"caf\xe9", 16, 6, "caf\xc3\xa9"},
        {"\xff\x80", 16, 5, "\xc3\xbf\xc2\x80"},
        {"ab\xe9", 4, 3, "ab"},  // the two-byte character and terminator do not fit
        {"abc", 3, 3, "ab"},
        {"", 1, 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(hex(c.in));
        char out[16];
        memset(out, '#', sizeof out);
        EXPECT_EQ(zrlatin1to8(c.in.c_str(), -1, out, c.room), c.rc);
        EXPECT_STREQ(out, c.out.c_str());
        for (size_t i = c.room; i < sizeof out; ++i) ASSERT_EQ(out[i], '#');
    }
    char out[8];
    EXPECT_EQ(zrlatin1to8("a\0b", 3, out, sizeof out), 2);  // stops at a zero byte
    // The count of 1 covers just the first byte: two bytes of output plus the terminator.
    EXPECT_EQ(zrlatin1to8("\xe9\xe9", 1, nullptr, 0), 3);
    qbtest::LogCapture log(ZRLOG_DEBUG5);
    EXPECT_EQ(zrlatin1to8("abc", -1, out, 2), 2);
    EXPECT_TRUE(log.saw("UTF8/1/No more room converting Latin-1 to UTF-8!\n"));
    // With no room at all, nothing can be written, not even the terminator, and a different
    // message is logged.
    EXPECT_EQ(zrlatin1to8("abc", -1, out, 0), 0);
    EXPECT_TRUE(log.saw("UTF8/1/No more room for null-terminator!\n"));
}

// Random scalar values, with the astral planes and the edges near the surrogates well represented,
// go UTF-32 -> UTF-8 -> UTF-16 -> UTF-8 and decode back to themselves.
TEST(ZrUtf8, RandomRoundTrips) {
    // A fixed seed makes a failure repeatable.
    std::mt19937 rng(20261213);
    const uint32_t edges[] = {0x7F,   0x80,   0x7FF,  0x800,   0xD7FF,
                              0xE000, 0xFFFD, 0xFFFF, 0x10000, 0x10FFFF};
    for (int round = 0; round < 300; ++round) {
        std::vector<uint32_t> cps;
        // At most 40 characters need 160 bytes of UTF-8 or 81 units of UTF-16 with the terminator,
        // so the fixed buffers below cannot cut the text. Raising the limit means enlarging them
        // too.
        size_t count = 1 + rng() % 40;
        while (cps.size() < count) {
            uint32_t cp;
            switch (rng() % 4) {
                case 0:
                    cp = 1 + rng() % 0x7F;
                    break;
                case 1:
                    cp = edges[rng() % 10];
                    break;
                case 2:
                    cp = 0x10000 + rng() % 0x100000;
                    break;
                default:
                    cp = 1 + rng() % 0xFFFF;
                    break;
            }
            // Surrogates are refused by the encoder, and U+FEFF is dropped by it, so neither could
            // come back unchanged.
            if ((cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFEFF) continue;
            cps.push_back(cp);
        }
        char utf8[256];
        // One byte is held back because the array encoder writes no terminator; it is added by
        // hand below.
        int64_t n8 = zrutf8__encodeArray(utf8, cps.data(), cps.size(), sizeof utf8 - 1);
        ASSERT_GT(n8, 0);
        ASSERT_LT(n8, 256);
        utf8[n8] = '\0';
        uint16_t utf16[128];
        int64_t n16 = zrutf8to16(utf8, n8, utf16, 128);
        ASSERT_GT(n16, 0);
        ASSERT_EQ(zrutf8to16(utf8, -1, nullptr, 0), n16);
        char back[256];
        // n16 includes the terminator and n8 does not, so one is taken off to pass only the text.
        ASSERT_EQ(zrutf16to8(utf16, n16 - 1, back, sizeof back), n8);
        ASSERT_EQ(std::string(back), std::string(utf8));
        std::vector<uint32_t> decoded;
        for (int64_t i = 0; i < n8;) {
            uint32_t cp;
            int len = zrutf8__decodeChar(back + i, n8 - i, &cp);
            ASSERT_GT(len, 0);
            decoded.push_back(cp);
            i += len;
        }
        ASSERT_EQ(decoded, cps);
    }
}

// Python's strict UTF-8 codec is an independent judge of which byte strings are valid.
TEST(ZrUtf8, ValidityAgreesWithPython) {
    // Without an interpreter there is nothing to compare against, so the test is skipped and does
    // not fail.
    if (system("python3 -c 'pass' >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 not found";
    std::mt19937 rng(7);
    const unsigned char interesting[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF,
                                         0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xED, 0xEE, 0xEF,
                                         0xF0, 0xF1, 0xF4, 0xF5, 0xF8, 0xFE, 0xFF};
    std::vector<std::string> samples;
    for (int i = 0; i < 3000; ++i) {
        std::string s;
        size_t len = 1 + rng() % 6;
        for (size_t k = 0; k < len; ++k) {
            // Two draws in three come from the hand-picked bytes, the third from the whole range.
            // A zero is replaced by 0x41, so no sample holds the byte that serves as a terminator.
            unsigned char b = rng() % 3 ? interesting[rng() % sizeof interesting]
                                        : static_cast<unsigned char>(rng());
            s += static_cast<char>(b ? b : 0x41);
        }
        samples.push_back(s);
    }
    for (int i = 0; i < 1500; ++i) {  // valid text, then one byte in two samples damaged
        uint32_t cps[3];
        for (uint32_t& cp : cps) {
            do {
                // Repeats until the value is one that the encoder writes out. The inner choice
                // favours short encodings about half the time.
                cp = 1 + rng() % (rng() % 2 ? 0x10FFFF : 0x7FF);
            } while ((cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFEFF);
        }
        char buf[16];
        int64_t n = zrutf8__encodeArray(buf, cps, 3, sizeof buf);
        std::string s(buf, static_cast<size_t>(n));
        // Overwrites one byte in each odd-numbered sample. Index 0 of the table is left out
        // because it is the zero byte. The damaged text may still be valid; Python decides.
        if (i % 2)
            s[rng() % s.size()] =
                static_cast<char>(interesting[1 + rng() % (sizeof interesting - 1)]);
        samples.push_back(s);
    }
    qbtest::TempDir dir("zrstring_test");
    std::string input = dir / "samples.txt";
    std::string verdicts = dir / "verdicts.txt";
    {
        // The inner scope closes the file, and so flushes it, before Python reads it. Hex keeps
        // one sample per line even when its bytes include a newline.
        std::ofstream f(input);
        for (const std::string& s : samples) f << hex(s) << "\n";
    }
    // Each verdict line: 1 and the text's UTF-16 (little-endian hex), or 0.
    std::string cmd =
        "python3 -c '\nimport sys\nfor line in open(sys.argv[1]):\n"
        "    b = bytes.fromhex(line.strip())\n"
        "    try:\n        print(1, b.decode(\"utf-8\").encode(\"utf-16-le\").hex())\n"
        "    except UnicodeDecodeError:\n        print(0, \"-\")\n' " +
        input + " > " + verdicts;
    ASSERT_EQ(system(cmd.c_str()), 0);
    std::ifstream f(verdicts);
    int valid = 0;
    for (const std::string& s : samples) {
        // Stays -1 if the verdict file runs short, which matches neither possible verdict and
        // fails the comparison.
        int expect = -1;
        std::string expect16;
        // Invalid samples carry "-" as their second field, so each line has two words and the
        // reading stays in step with the samples.
        f >> expect >> expect16;
        bool ours = true;
        // Walks the sample one character at a time, passing the exact number of bytes left, so a
        // sequence cut off at the end counts as invalid. The first failure ends the loop.
        for (size_t i = 0; i < s.size() && ours;) {
            uint32_t cp;
            int len = zrutf8__decodeChar(s.data() + i, static_cast<int64_t>(s.size() - i), &cp);
            ours = len > 0;
            i += len > 0 ? static_cast<size_t>(len) : 0;
        }
        ASSERT_EQ(ours ? 1 : 0, expect) << hex(s);
        // The conversion is compared only for text that the decoder accepted, because zrutf8to16
        // is more lenient and reads a stray continuation byte as Latin-1.
        if (ours) {
            uint16_t out[16];
            int64_t n = zrutf8to16(s.data(), static_cast<int64_t>(s.size()), out, 16);
            ASSERT_GT(n, 0) << hex(s);
            std::string ours16;
            // k + 1 < n leaves out the terminator. The low byte goes first to match Python's
            // utf-16-le, whatever the host's byte order.
            for (int64_t k = 0; k + 1 < n; ++k) {
                ours16 += hex(
                    std::string{static_cast<char>(out[k] & 0xFF), static_cast<char>(out[k] >> 8)});
            }
            ASSERT_EQ(ours16, expect16) << hex(s);
        }
        valid += ours;
    }
    // Of the 4500 samples, these bounds require more than 800 valid and more than 800 invalid
    // ones, so agreement cannot come from a one-sided set.
    EXPECT_GT(valid, 800);  // both verdicts are well represented
    EXPECT_LT(valid, 3700);
}
