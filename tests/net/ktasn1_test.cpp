/*
 * Object trees are built in memory, encoded under BER rules and checked three ways: against
 * hand-written hex, by decoding them again, and through the openssl command-line parser. Small
 * helpers make the converter, the byte buffers and the integer objects, and the tests chain them.
 * The last two tests turn to refusals: malformed bytes, unsupported rules, short buffers and trees
 * that may not be built.
 */
#include "net/ktasn1.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "../support/testutil.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Makes a fresh converter for each call. The check is EXPECT and not ASSERT because gtest's ASSERT
// returns without a value, which a function with a result cannot do.
KTRef<IKTASN1Converter> ber() {
    KTRef<IKTASN1Converter> c;
    EXPECT_EQ(KTASN1Converter__new(c.put(), KTASN1_RULES_BER), 0);
    return c;
}

// Sizes the object first and then encodes into a buffer of exactly that size, so both calls must
// agree on the length. A size of zero or less gives an empty buffer, because casting a negative
// int to size_t would ask for a huge allocation.
Bytes encode(IKTASN1Object* object) {
    KTRef<IKTASN1Converter> c = ber();
    int size = c->calculateSize(object);
    EXPECT_GT(size, 0);
    Bytes out(size_t(size > 0 ? size : 0));
    EXPECT_EQ(c->encode(out.data(), out.size(), object), size);
    return out;
}

// Reads two digits at a time: "020100" becomes the bytes 2, 1, 0. An odd last digit is dropped,
// and an empty string gives no bytes.
Bytes fromHex(const std::string& hex) {
    Bytes b;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        b.push_back(uint8_t(stoi(hex.substr(i, 2), 0, 16)));
    return b;
}

KTRef<IKTASN1Object> integer(int32_t v) {
    KTRef<IKTASN1Object> o;
    KTASN1Object__newInteger(o.put(), v, KTASN1_INTEGER, nullptr);
    return o;
}

// A tree shaped like an SNMP request, with every primitive type and a long-form length.
KTRef<IKTASN1Object> sampleTree() {
    KTRef<IKTASN1Object> root, pdu, text, utf, nul, oid;
    KTASN1Object__new(root.put(), KTASN1_SEQUENCE, "root");
    // The temporary reference from integer() ends with this statement, so the tree must hold its
    // own reference for the child to be there at encoding time.
    root->addChild(integer(0).get());
    // 200 content bytes do not fit the short length form, which ends at 127, so the header becomes
    // 04 81 c8.
    KTASN1Object__newText(text.put(), std::string(200, 'c').c_str(), -1, KTASN1_OCTET_STRING,
                          nullptr);
    root->addChild(text.get());
    KTASN1Object__new(pdu.put(), 0xa1, "PDU");
    pdu->addChild(integer(200).get());
    pdu->addChild(integer(-129).get());
    // The last arc is above 127 and takes two base-128 bytes: 200 = 1 * 128 + 72, written 81 48.
    const uint8_t arcs[] = {1, 3, 6, 1, 2, 1, 1, 5, 200};
    KTASN1Object__newOID(oid.put(), arcs, 9, KTASN1_OBJECT_IDENTIFIER, nullptr);
    pdu->addChild(oid.get());
    KTASN1Object__new(nul.put(), KTASN1_NULL, nullptr);
    pdu->addChild(nul.get());
    KTASN1Object__newText(utf.put(), "h\xc3\xa9", -1, KTASN1_UTF8STRING, nullptr);
    pdu->addChild(utf.get());
    root->addChild(pdu.get());
    return root;
}

TEST(KTASN1, IntegersAndIdentifiersEncodeAsX690Says) {
    // Contents are the shortest two's complement form. 128 needs a leading zero byte, since 80
    // alone would read as -128, and -129 needs two bytes, ff 7f.
    struct Row {
        int32_t value;
        const char* hex;
    } rows[] = {
        {0, "020100"},
        {127, "02017f"},
        {128, "02020080"},
        {200, "020200c8"},
        {-1, "0201ff"},
        {-128, "020180"},
        {-129, "0202ff7f"},
        {65535, "020300ffff"},
        {INT_MAX, "02047fffffff"},
        {INT_MIN, "020480000000"},
    };
    KTRef<IKTASN1Converter> c = ber();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.hex);
        KTRef<IKTASN1Object> o = integer(row.value);
        EXPECT_EQ(qbtest::toHex(encode(o.get())), row.hex);
        Bytes wire = fromHex(row.hex);
        KTRef<IKTASN1Object> back;
        ASSERT_EQ(c->decode(back.put(), wire.data(), wire.size()), int(wire.size()));
        void* v = nullptr;
        uint8_t tag = 0;
        ASSERT_EQ(back->getValue(&tag, &v), 0);
        // The integer travels inside the pointer variable itself, so it is cast back and never
        // dereferenced.
        EXPECT_EQ(int32_t(intptr_t(v)), row.value);
    }
    // A counter sent as five bytes led by zero reads as its unsigned 32-bit value.
    Bytes counter = fromHex("020500ffffffff");
    KTRef<IKTASN1Object> back;
    // Seven bytes are consumed: tag, length and five content bytes.
    ASSERT_EQ(c->decode(back.put(), counter.data(), counter.size()), 7);
    void* v = nullptr;
    back->getValue(nullptr, &v);
    EXPECT_EQ(uint32_t(intptr_t(v)), 0xffffffffu);

    const uint8_t sysName[] = {1, 3, 6, 1, 2, 1, 1, 5, 0};
    KTRef<IKTASN1Object> oid;
    ASSERT_EQ(KTASN1Object__newOID(oid.put(), sysName, 9, KTASN1_OBJECT_IDENTIFIER, "Name"), 0);
    // The first two arcs share one byte, 1 * 40 + 3 = 43 = 2b, so nine arcs give eight content
    // bytes.
    EXPECT_EQ(qbtest::toHex(encode(oid.get())), "06082b06010201010500");
    EXPECT_EQ(KTASN1Object__newOID(oid.put(), sysName, 0, KTASN1_OBJECT_IDENTIFIER, nullptr),
              ZR_EINVAL);
}

TEST(KTASN1, EncodingReadsBackInAnIndependentParser) {
    KTRef<IKTASN1Object> root = sampleTree();
    Bytes wire = encode(root.get());
    qbtest::TempDir dir;
    std::string path = dir.path() + "/tree.ber";
    qbtest::writeFile(path, std::string(wire.begin(), wire.end()));
    std::string out = qbtest::runChild({"openssl", "asn1parse", "-inform", "DER", "-in", path});
    // The 234 is 3 for the integer, 203 for the text and 28 for the PDU, whose children take 4 + 4
    // + 11 + 2 + 5 = 26 bytes after a two-byte header.
    EXPECT_NE(out.find("d=0  hl=3 l= 234 cons: SEQUENCE"), std::string::npos) << out;
    EXPECT_NE(out.find("hl=3 l= 200 prim: OCTET STRING"), std::string::npos) << out;
    EXPECT_NE(out.find("cons: cont [ 1 ]"), std::string::npos) << out;
    EXPECT_NE(out.find("INTEGER           :C8"), std::string::npos) << out;
    // openssl prints integers in hex, so -81 stands for -129.
    EXPECT_NE(out.find("INTEGER           :-81"), std::string::npos) << out;
    EXPECT_NE(out.find("OBJECT            :1.3.6.1.2.1.1.5.200"), std::string::npos) << out;
    EXPECT_NE(out.find("prim: NULL"), std::string::npos) << out;
    EXPECT_NE(out.find("UTF8STRING        :h\xc3\xa9"), std::string::npos) << out;

    // Decoding gives the same tree: it encodes to the same bytes.
    KTRef<IKTASN1Converter> c = ber();
    KTRef<IKTASN1Object> back;
    ASSERT_EQ(c->decode(back.put(), wire.data(), wire.size()), int(wire.size()));
    EXPECT_EQ(encode(back.get()), wire);
}

TEST(KTASN1, MalformedInputIsRefused) {
    // Each row breaks one rule. "300502010005" announces five content bytes and has four;
    // "06022b86" ends on a byte whose high bit promises another; "06032b8400" holds the arc 4 *
    // 128 = 512.
    struct Row {
        const char* what;
        const char* hex;
    } rows[] = {
        {"empty", ""},
        {"tag only", "30"},
        {"length past the end", "300502010005"},
        {"child past its parent", "30030204010203"},
        {"indefinite length", "3080020100"},
        {"five length bytes", "0285000000000100"},
        {"long length past the end", "0482ffff00"},
        {"multi-byte tag", "1f0100"},
        {"empty integer", "0200"},
        {"six-byte integer", "0206000000000001"},
        {"five-byte integer not led by zero", "02050100000000"},
        {"null with contents", "050100"},
        {"empty identifier", "0600"},
        {"identifier arc above 255", "06032b8400"},
        {"identifier cut inside an arc", "06022b86"},
        {"unknown primitive type", "410101"},
    };
    KTRef<IKTASN1Converter> c = ber();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Bytes wire = fromHex(row.hex);
        // Starts as a non-null dummy so that the check below proves a failed decode clears it. A
        // plain pointer is used because a KTRef would try to release the dummy.
        IKTASN1Object* out = reinterpret_cast<IKTASN1Object*>(1);
        EXPECT_EQ(c->decode(&out, wire.data(), wire.size()), ZR_EINVAL);
        EXPECT_EQ(out, nullptr);
    }
    KTRef<IKTASN1Object> ok;
    EXPECT_EQ(c->decode(ok.put(), nullptr, 4), ZR_EINVAL);

    // Nesting is bounded: sixteen levels decode, seventeen do not.
    auto nested = [](int levels) {
        Bytes b;
        // Wraps what exists so far in one more SEQUENCE header, whose length is the 2 * i bytes
        // already there. Three levels give 30 04 30 02 30 00.
        for (int i = 0; i < levels; i++) b.insert(b.begin(), {0x30, uint8_t(2 * i)});
        return b;
    };
    Bytes deep = nested(KTASN1_MAX_DEPTH);
    EXPECT_EQ(c->decode(ok.put(), deep.data(), deep.size()), int(deep.size()));
    deep = nested(KTASN1_MAX_DEPTH + 1);
    EXPECT_EQ(c->decode(ok.put(), deep.data(), deep.size()), ZR_EINVAL);
}

TEST(KTASN1, ConverterRulesAndBufferChecks) {
    KTRef<IKTASN1Converter> none;
    ASSERT_EQ(KTASN1Converter__new(none.put(), KTASN1_RULES_NONE), 0);
    KTRef<IKTASN1Object> o = integer(5);
    uint8_t buffer[8];
    EXPECT_EQ(none->encode(buffer, sizeof(buffer), o.get()), ZR_EINVAL);
    EXPECT_EQ(none->decode(o.put(), buffer, 3), ZR_EINVAL);
    EXPECT_EQ(none->setEncodingRules(3), ZR_EUNSUPP);
    EXPECT_EQ(none->setEncodingRules(6), ZR_EINVAL);
    KTRef<IKTASN1Converter> refused;
    EXPECT_EQ(KTASN1Converter__new(refused.put(), 1), ZR_EUNSUPP);
    // A refused creation leaves the reference empty.
    EXPECT_FALSE(refused);

    KTRef<IKTASN1Converter> c = ber();
    o = integer(300);
    // 300 is 012c, so the encoding is 02 02 01 2c: three bytes are one too few and four fit
    // exactly.
    EXPECT_EQ(c->encode(buffer, 3, o.get()), ZR_EINVAL);
    EXPECT_EQ(c->encode(buffer, 4, o.get()), 4);

    KTRef<IKTASN1Object> odd;
    KTASN1Object__new(odd.put(), 0x07, nullptr);  // no type this codec knows
    EXPECT_EQ(c->calculateSize(odd.get()), ZR_EINVAL);
    uint8_t tag = 0;
    void* value = nullptr;
    EXPECT_EQ(odd->getValue(&tag, &value), ZR_ENOENT);

    // An empty constructed value is a valid empty SEQUENCE; it has no child iterator.
    KTRef<IKTASN1Object> seq;
    KTASN1Object__new(seq.put(), KTASN1_SEQUENCE, nullptr);
    EXPECT_EQ(qbtest::toHex(encode(seq.get())), "3000");
    KTRef<IKTIter> iter;
    EXPECT_EQ(seq->newChildIterator(iter.put()), ZR_ENOENT);
    // Adding a node to itself would make a cycle, and an INTEGER such as o cannot take children.
    EXPECT_EQ(seq->addChild(seq.get()), ZR_EINVAL);
    EXPECT_EQ(o->addChild(seq.get()), ZR_EINVAL);
}

}  // namespace
