/*
 * Pins down the wire form of KTPKTMessage and the behaviour of its setters, getters, parser,
 * stream reader and dump. A field on the wire starts with a varint key, made of the id shifted
 * left by 3 and the type in the low bits, followed by its value, with a length in front of texts
 * and nested messages. Tests build a message and compare its encoded bytes, or feed handmade bytes
 * to the parser and compare how many it consumed. One round trip is also read by a separate Python
 * decoder, so a mistake shared by writer and parser would still show.
 */
#include "core/ktpktmessage.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/zrlog.h"
#include "tests/support/testutil.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Sizes the buffer with a first call and checks that the second writes exactly that much, so a
// test that encodes also proves the two answers agree.
Bytes encode(KTPKTMessage* m) {
    Bytes out(size_t(m->serialize(nullptr, 0)));
    EXPECT_EQ(m->serialize(out.data(), int64_t(out.size())), int64_t(out.size()));
    return out;
}

std::string hex(const Bytes& b) {
    std::string s;
    char t[4];
    for (uint8_t c : b) {
        snprintf(t, sizeof(t), "%02X ", c);
        s += t;
    }
    if (!s.empty()) s.pop_back();
    return s;
}

// Runs the independent decoder of the cloud double over the bytes; its standard output.
std::string pythonDecode(const Bytes& bytes) {
    std::string out = qbtest::runChild({"python3", qbtest::fixturePath("cloud/pktm.py")},
                                       std::string(bytes.begin(), bytes.end()));
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// Takes over the reference the pointer carries, so a message from KTPKTMessage__new is dropped
// when the MsgRef leaves scope.
struct MsgRef {
    KTRef<KTPKTMessage> ref;
    explicit MsgRef(KTPKTMessage* m) : ref(m) {}
    KTPKTMessage* operator->() { return ref.get(); }
    KTPKTMessage* get() { return ref.get(); }
};

TEST(KTPKTMessage, EncodesTheDocumentedExamples) {
    MsgRef m(KTPKTMessage__new(nullptr));
    // Key 08 is id 1 with type 0. 300 is split into groups of 7 bits, lowest first: 0x2C with the
    // continuation bit gives AC, and the remaining 2 gives 02.
    ASSERT_EQ(m->setUInt(1, 300), 0);
    EXPECT_EQ(hex(encode(m.get())), "08 AC 02");
    MsgRef s(KTPKTMessage__new(nullptr));
    // Signed values are zigzag coded, so -1 becomes 1 and small negative numbers stay short. Key
    // 11 is id 2 with type 1.
    s->setSInt(2, -1);
    EXPECT_EQ(hex(encode(s.get())), "11 01");
    MsgRef t(KTPKTMessage__new(nullptr));
    t->setCString(3, "abc");
    EXPECT_EQ(hex(encode(t.get())), "1C 03 61 62 63");
    MsgRef root(KTPKTMessage__new(nullptr));
    MsgRef child(KTPKTMessage__new(root.get()));
    child->setUInt(1, 1);
    root->setMessage(4, child.get());
    // 25 is id 4 with type 5, 02 the length of the child, and 08 01 the child itself.
    EXPECT_EQ(hex(encode(root.get())), "25 02 08 01");
}

TEST(KTPKTMessage, SetReplacesAllValuesAndAddAppends) {
    MsgRef m(KTPKTMessage__new(nullptr));
    m->setUInt(5, 1);
    m->addUInt(5, 2);
    m->addUInt(5, 3);
    EXPECT_EQ(m->getValueCount(5), 3);
    EXPECT_EQ(m->getUIntAt(5, 2), 3u);
    m->setUInt(5, 9);
    EXPECT_EQ(m->getValueCount(5), 1);
    EXPECT_EQ(m->getUInt(5), 9u);
    // The set left a single value, so index 1 is past the end and reads as 0.
    EXPECT_EQ(m->getUIntAt(5, 1), 0u);
}

TEST(KTPKTMessage, WireOrderIsFirstUseOrderWithValuesGrouped) {
    MsgRef m(KTPKTMessage__new(nullptr));
    m->setUInt(7, 1);
    m->setUInt(3, 2);
    // Added after id 3 was set, yet written beside the first value of id 7: 38 01 38 03, then 18
    // 02.
    m->addUInt(7, 3);
    EXPECT_EQ(hex(encode(m.get())), "38 01 38 03 18 02");
}

TEST(KTPKTMessage, RoundTripsEveryTypeAndAgreesWithTheIndependentDecoder) {
    MsgRef m(KTPKTMessage__new(nullptr));
    // The values sit at the edges of the format: the two 64-bit extremes need ten varint bytes
    // each, the text with a zero byte works only if the length is trusted over a terminator, and
    // id 200000 makes a key of three bytes.
    m->setUInt(0, UINT64_MAX);
    m->setSInt(1, INT64_MIN);
    m->addSInt(1, 63);
    m->setDouble(2, 2.5);
    m->setString(3, "a\0b", 3);
    m->setCString(4, "");
    MsgRef child(KTPKTMessage__new(m.get()));
    child->setCString(1, "\xF0\x9F\x98\x80");
    m->setMessage(200000, child.get());
    const Bytes wire = encode(m.get());

    int64_t consumed = 0;
    MsgRef back(KTPKTMessage__newFromBytes(wire.data(), int64_t(wire.size()), 0, &consumed));
    EXPECT_EQ(consumed, int64_t(wire.size()));
    EXPECT_EQ(back->getUInt(0), UINT64_MAX);
    EXPECT_EQ(back->getSIntAt(1, 0), INT64_MIN);
    EXPECT_EQ(back->getSIntAt(1, 1), 63);
    EXPECT_EQ(back->getDouble(2), 2.5);
    const char* bytes = nullptr;
    EXPECT_EQ(back->getString(3, &bytes), 3);
    EXPECT_EQ(memcmp(bytes, "a\0b", 3), 0);
    EXPECT_EQ(back->getString(4, &bytes), 0);
    EXPECT_EQ(back->getUInt(3), 0u);  // another type reads as none
    MsgRef c2(back->getMessage(200000));
    ASSERT_TRUE(c2.get());
    char text[8];
    EXPECT_EQ(c2->copyString(1, text, sizeof(text)), 4);
    EXPECT_STREQ(text, "\xF0\x9F\x98\x80");
    // Encoding the parsed message again must give identical bytes, which covers the field order as
    // well as the values.
    EXPECT_EQ(encode(back.get()), wire);

    EXPECT_EQ(pythonDecode(wire),
              "[[0, 0, 18446744073709551615], [1, 1, -9223372036854775808], [1, 1, 63], "
              "[2, 2, 2.5], [3, 4, \"a\\u0000b\"], [4, 4, \"\"], [200000, 5, [[1, 4, \"😀\"]]]]");
}

TEST(KTPKTMessage, CopyStringTerminatesOnlyWhenThereIsRoom) {
    MsgRef m(KTPKTMessage__new(nullptr));
    m->setCString(1, "abcd");
    char buf[6];
    memset(buf, 'x', sizeof(buf));
    // Four bytes of text fill the four offered, so no terminator is written and buf[4] keeps its
    // 'x'. A caller has to compare the result with the size before using the buffer as a C string.
    EXPECT_EQ(m->copyString(1, buf, 4), 4);
    EXPECT_EQ(memcmp(buf, "abcdxx", 6), 0);
    EXPECT_EQ(m->copyString(1, buf, 5), 4);
    EXPECT_STREQ(buf, "abcd");
    // A null buffer of size 0 just asks for the length. A missing field answers -1, so it differs
    // from an empty text, which has length 0.
    EXPECT_EQ(m->copyString(1, nullptr, 0), 4);
    EXPECT_EQ(m->copyString(2, buf, 5), -1);
}

TEST(KTPKTMessage, ParserStopsAtMalformedInputAndReportsConsumed) {
    // consumed ends after the last complete field. In the first row 08 01 is whole, but 1C 05
    // promises five characters and two follow, so the answer is 2. A child must be whole too: one
    // with a broken varint inside is not consumed, even though good bytes follow it. Type 6 loses
    // its key byte alone, and an empty child is consumed without making a field.
    struct Case {
        const char* name;
        Bytes bytes;
        int64_t consumed;
        int fields;
    } cases[] = {
        {"string cut short", {0x08, 0x01, 0x1C, 0x05, 'a', 'b'}, 2, 1},
        {"truncated key varint", {0x08, 0x01, 0x80}, 2, 1},
        {"truncated value varint", {0x08, 0x01, 0x10, 0xFF, 0xFF}, 2, 1},
        {"overlong varint",
         {0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
         0,
         0},
        {"varint above 64 bits",
         {0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02},
         0,
         0},
        {"fixed cut short", {0x12, 1, 2, 3}, 0, 0},
        {"child longer than input", {0x2D, 0x09, 0x08, 0x01}, 0, 0},
        {"child with truncated content", {0x2D, 0x02, 0x08, 0x80, 0x08, 0x01}, 0, 0},
        {"type 6 is skipped", {0x0E, 0x08, 0x01}, 3, 1},
        {"empty child is dropped", {0x2D, 0x00, 0x08, 0x01}, 4, 1},
        {"id above 32 bits", {0xF8, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x01}, 0, 0},
    };
    for (const Case& c : cases) {
        // Starts at -1 so that a parser that failed to store a count would be noticed, as 0 is a
        // valid answer.
        int64_t consumed = -1;
        MsgRef m(KTPKTMessage__newFromBytes(c.bytes.data(), int64_t(c.bytes.size()), 0, &consumed));
        ASSERT_TRUE(m.get()) << c.name;
        EXPECT_EQ(consumed, c.consumed) << c.name;
        EXPECT_EQ(m->getFieldCount(), c.fields) << c.name;
    }
}

// Builds the given number of levels from the inside out. The innermost is 08 01, and each round
// puts 0D, which is id 1 with type 5, and the length in front; nested(3) is 0D 04 0D 02 08 01. A
// length from 0x80 up takes two varint bytes, which suffices up to 16383.
Bytes nested(int levels) {
    Bytes inner = {0x08, 0x01};
    for (int i = 1; i < levels; ++i) {
        Bytes outer = {0x0D};
        if (inner.size() >= 0x80) {
            outer.push_back(uint8_t(inner.size() | 0x80));
            outer.push_back(uint8_t(inner.size() >> 7));
        } else {
            outer.push_back(uint8_t(inner.size()));
        }
        outer.insert(outer.end(), inner.begin(), inner.end());
        inner = outer;
    }
    return inner;
}

TEST(KTPKTMessage, NestingIsBoundedInParseAndStreamRead) {
    Bytes ok = nested(KTPKT_MAX_DEPTH);
    int64_t consumed = 0;
    MsgRef m(KTPKTMessage__newFromBytes(ok.data(), int64_t(ok.size()), 0, &consumed));
    EXPECT_EQ(consumed, int64_t(ok.size()));
    EXPECT_EQ(encode(m.get()), ok);
    Bytes deep = nested(KTPKT_MAX_DEPTH + 1);
    MsgRef d(KTPKTMessage__newFromBytes(deep.data(), int64_t(deep.size()), 0, &consumed));
    // One level too many spoils the outermost field as well, because it cannot be completed, so
    // nothing counts as consumed.
    EXPECT_EQ(consumed, 0);

    for (const Bytes* input : {&ok, &deep}) {
        KTMemStream stream(KTMEMSTREAM_READ, const_cast<uint8_t*>(input->data()),
                           int(input->size()), nullptr);
        MsgRef r(KTPKTMessage__new(nullptr));
        const int64_t n = r->readFrom(&stream, 0);
        if (input == &ok) {
            EXPECT_EQ(n, int64_t(ok.size()));
            EXPECT_EQ(encode(r.get()), ok);
        } else {
            // No partly read child may be left in the message when the limit is hit.
            EXPECT_EQ(r->getFieldCount(), 0);
        }
    }
}

TEST(KTPKTMessage, StreamReaderRefusesLongStringsAndReadsTheRest) {
    MsgRef m(KTPKTMessage__new(nullptr));
    m->setUInt(1, 5);
    m->setString(2, std::string(100, 'q').c_str(), 100);
    Bytes wire = encode(m.get());
    KTMemStream ok(KTMEMSTREAM_READ, wire.data(), int(wire.size()), nullptr);
    MsgRef r(KTPKTMessage__new(nullptr));
    EXPECT_EQ(r->readFrom(&ok, 0), int64_t(wire.size()));
    EXPECT_EQ(encode(r.get()), wire);

    // 5000 characters is more than the stream reader accepts for one text, although serialize
    // writes it. Field 1, read before it, is kept, and field 2 is absent rather than cut short.
    std::string big(5000, 'z');
    m->setString(2, big.data(), int(big.size()));
    wire = encode(m.get());
    KTMemStream tooBig(KTMEMSTREAM_READ, wire.data(), int(wire.size()), nullptr);
    MsgRef r2(KTPKTMessage__new(nullptr));
    EXPECT_LT(r2->readFrom(&tooBig, 0), int64_t(wire.size()));
    EXPECT_EQ(r2->getUInt(1), 5u);
    EXPECT_FALSE(r2->hasField(2));
}

TEST(KTPKTMessage, SerializeStopsBeforeTheFirstFieldThatDoesNotFit) {
    MsgRef m(KTPKTMessage__new(nullptr));
    m->setUInt(1, 1);
    m->setCString(2, "hello");
    uint8_t buf[5];
    // Field 1 takes 2 bytes and field 2 takes 1 + 1 + 5 = 7. After field 1 there are 3 bytes left,
    // so the text is left out whole. Without a stream, writeTo gives the full size of 9.
    EXPECT_EQ(m->serialize(buf, sizeof(buf)), 2);
    EXPECT_EQ(m->writeTo(nullptr), 9);
}

TEST(KTPKTMessage, RefusesCyclesAndBadIds) {
    MsgRef root(KTPKTMessage__new(nullptr));
    MsgRef child(KTPKTMessage__new(root.get()));
    child->setUInt(1, 1);
    EXPECT_EQ(root->setMessage(1, root.get()), ZR_EINVAL);
    // child was created under root, so putting root into it would close a loop; this is refused
    // even before child has been set as a field.
    EXPECT_EQ(child->setMessage(1, root.get()), ZR_EINVAL);
    EXPECT_EQ(root->setUInt(-1, 1), ZR_EINVAL);
    // Id 9 has no values yet, and setting by index replaces an existing value rather than adding
    // one.
    EXPECT_EQ(root->setUIntAt(9, 0, 1), ZR_EINVAL);
    EXPECT_EQ(root->setMessage(1, child.get()), 0);
    EXPECT_EQ(root->setMessage(1, child.get()), 0);  // replacing a child by itself keeps it
    EXPECT_EQ(hex(encode(root.get())), "0D 02 08 01");
}

TEST(KTPKTMessage, ChildOutlivesItsRoot) {
    KTPKTMessage* root = KTPKTMessage__new(nullptr);
    root->setCString(1, "kept");
    MsgRef child(KTPKTMessage__new(root));
    child->setCString(1, "value");
    root->setMessage(2, child.get());
    // This drops the reference the test holds on root; the one on child must be enough to keep its
    // text readable.
    root->dnref();
    const char* text = nullptr;
    EXPECT_EQ(child->getString(1, &text), 5);
    EXPECT_EQ(memcmp(text, "value", 5), 0);
}

TEST(KTPKTMessage, ManyDistinctIdsStayFast) {
    MsgRef m(KTPKTMessage__new(nullptr));
    // The ids have gaps of 7, so they cannot serve directly as positions. A linear search on each
    // set would add up to about five billion steps here.
    for (int i = 0; i < 100000; ++i) ASSERT_EQ(m->setUInt(i * 7, uint64_t(i)), 0);
    EXPECT_EQ(m->getUInt(7 * 99999), 99999u);
    Bytes wire = encode(m.get());
    int64_t consumed = 0;
    MsgRef back(KTPKTMessage__newFromBytes(wire.data(), int64_t(wire.size()), 0, &consumed));
    EXPECT_EQ(consumed, int64_t(wire.size()));
    EXPECT_EQ(back->getFieldCount(), 100000);
}

TEST(KTPKTMessage, DumpMasksSecretsAndStopsAtTwentyLevels) {
    MsgRef m(KTPKTMessage__new(nullptr));
    m->setCString(0, "map");
    // The fields follow the map layout, with a key and then its value. The text after the key
    // "valtoken" must be masked in the dump, while the one after "name" is printed.
    m->setCString(1, "valtoken");
    m->setCString(2, "SECRETTOKEN");
    m->setCString(3, "name");
    m->setCString(4, "visible");
    KTMemStream out(
        KTMEMSTREAM_WRITE | KTMEMSTREAM_GROWABLE | KTMEMSTREAM_OWNBUFFER | KTMEMSTREAM_ALLOCATE,
        nullptr, 256, nullptr);
    EXPECT_EQ(m->dumpTo(&out), 0);
    void* buf = nullptr;
    int len = 0;
    out.getBuffer(&buf, &len);
    std::string text(static_cast<char*>(buf), size_t(len));
    EXPECT_EQ(text.find("SECRETTOKEN"), std::string::npos);
    EXPECT_NE(text.find("XXXXXXXXXXXX"), std::string::npos);
    EXPECT_NE(text.find("visible"), std::string::npos);
    EXPECT_EQ(text.find("FID  IDX  TYPE  SIZE  VALUE\n"), 0u);

    Bytes deep = nested(21);
    MsgRef d(KTPKTMessage__newFromBytes(deep.data(), int64_t(deep.size()), 0));
    KTMemStream out2(
        KTMEMSTREAM_WRITE | KTMEMSTREAM_GROWABLE | KTMEMSTREAM_OWNBUFFER | KTMEMSTREAM_ALLOCATE,
        nullptr, 256, nullptr);
    // 21 levels is one more than the dump descends. It writes a marker line and returns ZR_ENOSPC,
    // and what was written up to then stays in the stream.
    EXPECT_EQ(d->dumpTo(&out2), ZR_ENOSPC);
    out2.getBuffer(&buf, &len);
    text.assign(static_cast<char*>(buf), size_t(len));
    EXPECT_NE(text.find("---- RECURSION TERMINATED AT 20 DEEP!"), std::string::npos);
    // The 57 spaces are 19 steps of 3, the indentation of the twentieth level.
    EXPECT_NE(text.find(std::string(57, ' ') + "   1    0  MSG "), std::string::npos);
}

TEST(KTPKTMessage, Base64Input) {
    // "CKwC" decodes to 08 AC 02, the encoding of 300 in field 1. Text that is not base64 gives a
    // null pointer, unlike malformed bytes, which give a message holding the fields read so far.
    MsgRef m(KTPKTMessage__newFromBase64("CKwC", -1, 0));
    ASSERT_TRUE(m.get());
    EXPECT_EQ(m->getUInt(1), 300u);
    EXPECT_EQ(KTPKTMessage__newFromBase64("!!", -1, 0), nullptr);
}

}  // namespace
