/*
 * Tests the string objects and the helpers that copy or format text into a caller's buffer. The
 * objects differ in who owns the text: borrowed from the caller, copied or adopted on the heap,
 * kept in a counted allocator, or static. Their tests walk the reference counts down and lean on
 * ASan and the leak checker for what no assertion can see. The helpers mostly write into buffers
 * filled with '#', so that a byte written out of bounds shows up.
 */
#include "core/ktstr.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {
// constinit has the object built at compile time, so it needs no start-up order. Its storage is
// not from the heap, so no drop may free it.
constinit KTStrStatic topic("ktcore.status.change");
}  // namespace

TEST(KTStr, FacesAndArgumentValue) {
    char text[] = "borrowed";
    auto* str = new KTStr(text);
    EXPECT_STREQ(str->getString(), "borrowed");

    KTRef<IKTRPCArgumentValue> arg;
    ASSERT_EQ(arg.query(str, KTTYPE_IID_IKTRPCARGUMENTVALUE), 0);
    KTRef<IKTStr> back;
    ASSERT_EQ(back.query(arg.get(), KTTYPE_IID_IKTSTR), 0);
    EXPECT_EQ(back.get(), static_cast<IKTStr*>(str));
    void* out = nullptr;
    EXPECT_EQ(str->getifc(KTTYPE_IID_IKTOBJ, &out), 0);
    EXPECT_EQ(out, static_cast<void*>(static_cast<IKTStr*>(str)));
    // getifc handed out a reference; without this drop the count checked below would be one
    // higher.
    static_cast<IKTObj*>(out)->dnref();
    out = nullptr;
    EXPECT_EQ(str->getifc(KTTYPE_IID_IKTMAP, &out), ZR_ENOENT);
    EXPECT_EQ(out, nullptr);

    unsigned tag = 0x40008000u;  // an integer tag is refused, the value left alone
    void* value = &tag;
    EXPECT_EQ(arg->getRPCArgumentValue(&tag, &value), ZR_EINVAL);
    EXPECT_EQ(value, &tag);
    tag = KTTYPE_ANY;
    EXPECT_EQ(arg->getRPCArgumentValue(&tag, &value), 0);
    EXPECT_EQ(tag, KTTYPE_STRING);
    EXPECT_EQ(value, static_cast<void*>(text));
    EXPECT_EQ(arg->getRPCArgumentValue(&tag, &value), 0);  // asking for string itself works

    // Three references are held here: the one from new, arg and back. This drops the first, so str
    // must not be used after the two resets.
    EXPECT_EQ(str->dnref(), 2);
    arg.reset();
    back.reset();  // the last drop leaves the borrowed text alone (ASan would see a bad free)
    EXPECT_STREQ(text, "borrowed");
}

TEST(KTStr, HeapCopiesAndFreesItsText) {
    std::string source = "copied";
    KTRef<KTStrHeap> heap(new KTStrHeap(source.c_str()));
    source[0] = 'X';
    EXPECT_STREQ(heap->getString(), "copied");

    KTRef<KTStrHeap> empty(new KTStrHeap(nullptr));
    EXPECT_EQ(empty->getString(), nullptr);
    unsigned tag = KTTYPE_ANY;
    void* value = &tag;
    // A null text stays null and still answers as a string. value starts non-null, so the null
    // must have been written by the call.
    EXPECT_EQ(empty->getRPCArgumentValue(&tag, &value), 0);
    EXPECT_EQ(tag, KTTYPE_STRING);
    EXPECT_EQ(value, nullptr);

    char* block = strdup("adopted");
    KTRef<KTStrHeap> adopted(KTStrHeap__adopt(block));
    ASSERT_TRUE(adopted);
    EXPECT_EQ(adopted->getString(), block);  // no copy; freed with the object (leak check)
}

TEST(KTStr, AllocatorStringsKeepTheirAllocatorAlive) {
    auto* allocator = new KTStringAllocator(64, 64);
    const char source[] = "ktcore.registered and more";
    // 17 is the length of "ktcore.registered"; -1 takes the text up to its NUL. With a null source
    // the text stays null although a length of 5 is given.
    KTRef<KTStrSA> cut(new KTStrSA(allocator, source, 17));
    KTRef<KTStrSA> whole(new KTStrSA(allocator, source, -1));
    KTRef<KTStrSA> none(new KTStrSA(allocator, nullptr, 5));
    allocator->sadnref();  // the strings hold the allocator now
    EXPECT_STREQ(cut->getString(), "ktcore.registered");
    EXPECT_STREQ(whole->getString(), source);
    EXPECT_NE(whole->getString(), source);
    EXPECT_EQ(none->getString(), nullptr);
    cut.reset();
    EXPECT_STREQ(whole->getString(), source);  // still alive; the last one frees it (ASan)
}

TEST(KTStr, StaticObjectsNeverCount) {
    EXPECT_EQ(topic.upref(), 1);
    EXPECT_EQ(topic.upref(), 1);
    EXPECT_EQ(topic.dnref(), 1);
    EXPECT_EQ(topic.dnref(), 1);
    // One drop more than there were additions: a counting object would go 2, 3, 2, 1, 0 and be
    // destroyed here.
    EXPECT_EQ(topic.dnref(), 1);
    KTRef<IKTStr> held = KTRef<IKTStr>::retain(&topic);
    held.reset();
    EXPECT_STREQ(topic.getString(), "ktcore.status.change");
}

TEST(KTStrCopyOut, CopiesBoundedAndAlwaysTerminated) {
    struct Case {
        int len;
        const char* text;
        int textLength;
        int answer;
        const char* written;  // what the buffer holds as a C string afterwards
    };
    // The answer is the length of the text, not of what was written: "abc" into 3 bytes gives 3
    // and leaves "ab" with its NUL. So an answer of len or more means the text was cut.
    const Case cases[] = {
        {8, "abc", -1, 3, "abc"}, {4, "abc", -1, 3, "abc"}, {3, "abc", -1, 3, "ab"},
        {2, "abc", -1, 3, "a"},   {1, "abc", -1, 3, ""},    {8, "abcdef", 2, 2, "ab"},
        {8, "", -1, 0, ""},
    };
    for (const Case& c : cases) {
        char buf[16];
        memset(buf, '#', sizeof buf);
        EXPECT_EQ(KTStr__copyOut(buf, c.len, c.text, c.textLength), c.answer) << c.len;
        EXPECT_STREQ(buf, c.written) << c.len;
        for (int i = c.len; i < (int)sizeof buf; ++i) ASSERT_EQ(buf[i], '#') << "wrote past len";
    }
    char untouched[4] = {'#', '#', '#', '#'};
    // Without a buffer, or with a length of 0, the text is just measured; a null text counts 0 and
    // not even a terminator is written.
    EXPECT_EQ(KTStr__copyOut(nullptr, 3, "abc", -1), 3);
    EXPECT_EQ(KTStr__copyOut(untouched, 4, nullptr, -1), 0);
    EXPECT_EQ(KTStr__copyOut(untouched, 0, "abc", -1), 3);
    EXPECT_EQ(untouched[0], '#');
}

TEST(KTStrFormat, FormatsOrRefusesWhatDoesNotFit) {
    char buf[40];
    EXPECT_EQ(KTStr__formatInt(buf, sizeof buf, -42), 3);
    EXPECT_STREQ(buf, "-42");
    EXPECT_EQ(KTStr__formatUInt(buf, sizeof buf, 4000000000u), 10);
    EXPECT_STREQ(buf, "4000000000");
    EXPECT_EQ(KTStr__formatInt64(buf, sizeof buf, -9000000000LL), 11);
    EXPECT_STREQ(buf, "-9000000000");
    EXPECT_EQ(KTStr__formatUInt64(buf, sizeof buf, 18446744073709551615ULL), 20);
    EXPECT_STREQ(buf, "18446744073709551615");
    EXPECT_EQ(KTStr__formatDouble(buf, sizeof buf, 1.5), 8);
    EXPECT_STREQ(buf, "1.500000");

    const unsigned char bytes[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    EXPECT_EQ(KTStr__formatHex16(buf, 33, bytes), 32);
    EXPECT_STREQ(buf, "000102030405060708090a0b0c0d0e0f");
    EXPECT_EQ(KTStr__formatHex16(buf, 32, bytes), -1);  // no room for the terminator

    // Unlike KTStr__copyOut, a text that does not fit answers -1, but the part that fits is still
    // left in the buffer, terminated.
    EXPECT_EQ(KTStr__format(buf, 4, "%s", "abcd"), -1);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(KTStr__format(nullptr, 0, "%d-%d", 12, 34), 5);  // measured in scratch
    EXPECT_EQ(KTStr__format(nullptr, 0, "%300d", 1), -1);
}

// The integer forms place their text exactly as the general form does, refusals included.
TEST(KTStrFormat, IntegersMatchTheGeneralForm) {
    struct Case {
        int64_t value;
        int len;
    };
    // Most lengths come as the exact fit and one less: -1 needs 3 bytes with its NUL, INT64_MAX
    // has 19 digits and needs 20, INT32_MIN needs 12.
    const Case cases[] = {
        {0, 40},          {7, 2},
        {-1, 3},          {-1, 2},
        {12345, 6},       {12345, 5},
        {12345, 1},       {INT64_MIN, 40},
        {INT64_MAX, 20},  {INT64_MAX, 19},
        {INT32_MIN, 12},  {INT32_MIN, 11},
    };
    for (const Case& c : cases) {
        char ours[40], general[40];
        memset(ours, '#', sizeof ours);
        memset(general, '#', sizeof general);
        EXPECT_EQ(KTStr__formatInt64(ours, c.len, c.value),
                  KTStr__format(general, c.len, "%lld", (long long)c.value))
            << c.value << " in " << c.len;
        // All 40 bytes are compared, so the cut text left by a refusal must match too. Both
        // buffers are then equal, and the next pair can start without a refill.
        EXPECT_EQ(memcmp(ours, general, sizeof ours), 0) << c.value << " in " << c.len;
        EXPECT_EQ(KTStr__formatUInt64(ours, c.len, uint64_t(c.value)),
                  KTStr__format(general, c.len, "%llu", (unsigned long long)c.value));
        EXPECT_EQ(memcmp(ours, general, sizeof ours), 0) << c.value << " in " << c.len;
        if (c.value >= INT32_MIN && c.value <= INT32_MAX) {
            EXPECT_EQ(KTStr__formatInt(ours, c.len, int(c.value)),
                      KTStr__format(general, c.len, "%d", int(c.value)));
            EXPECT_EQ(memcmp(ours, general, sizeof ours), 0) << c.value << " in " << c.len;
            EXPECT_EQ(KTStr__formatUInt(ours, c.len, unsigned(c.value)),
                      KTStr__format(general, c.len, "%u", unsigned(c.value)));
            EXPECT_EQ(memcmp(ours, general, sizeof ours), 0) << c.value << " in " << c.len;
        }
    }
    // Every digit count, at its edges, with room for any number (the text written in place).
    for (uint64_t power = 1;; power *= 10) {
        // At 100 these are 99, 100 and 101, where the digit count steps from 2 to 3.
        for (const uint64_t value : {power - 1, power, power + 1}) {
            char ours[40], general[40];
            memset(ours, '#', sizeof ours);
            memset(general, '#', sizeof general);
            EXPECT_EQ(KTStr__formatUInt64(ours, 21, value),
                      KTStr__format(general, 21, "%llu", (unsigned long long)value));
            EXPECT_EQ(memcmp(ours, general, sizeof ours), 0) << value;
            // Clearing the top bit keeps the value within int64_t, so the negation cannot
            // overflow: 10^19 becomes 776627963145224192 and is then negated.
            const int64_t negative = -int64_t(value & uint64_t(INT64_MAX));
            EXPECT_EQ(KTStr__formatInt64(ours, 40, negative),
                      KTStr__format(general, 40, "%lld", (long long)negative));
            EXPECT_EQ(memcmp(ours, general, sizeof ours), 0) << negative;
        }
        // Tested before the multiplication, which would wrap: 10^19 is the last power that fits,
        // and it has been checked by now.
        if (power > UINT64_MAX / 10) break;
    }
    char untouched[4] = {'#', '#', '#', '#'};
    // A real buffer of length 0 is a refusal, while a null buffer with length 0 asks for the
    // measure.
    EXPECT_EQ(KTStr__formatInt(untouched, 0, 5), -1);
    EXPECT_EQ(untouched[0], '#');
    EXPECT_EQ(KTStr__formatInt64(nullptr, 0, -9000000000LL), 11);  // measured
}
