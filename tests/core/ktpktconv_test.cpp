/*
 * Checks the conversion of maps, lists, records, string pairs and argument arrays into
 * KTPKTMessage, and of messages back into maps and lists. In the layout the tests expect, field 0
 * holds a kind word, "map" or "iter", and a map then has its keys in the odd fields with each
 * value in the field after its key. Small helpers build empty maps and messages and read a field
 * as text or a message as hex. The round trip also passes through wire bytes, which shows what
 * survives and what does not.
 */
#include "core/ktpktconv.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/ktstr.h"

namespace {

// The first serialize call has no buffer and gives the size; the second fills a vector of that
// size.
std::string hexOf(KTPKTMessage* m) {
    std::vector<uint8_t> b(size_t(m->serialize(nullptr, 0)));
    m->serialize(b.data(), int64_t(b.size()));
    std::string s;
    char t[4];
    for (uint8_t c : b) {
        snprintf(t, sizeof(t), "%02X", c);
        s += t;
    }
    return s;
}

std::string str(KTPKTMessage* m, int id) {
    const char* bytes = nullptr;
    int n = m->getString(id, &bytes);
    return n < 0 ? "<none>" : std::string(bytes ? bytes : "", size_t(n));
}

// The KTRef takes over the reference the new object is born with, so callers have nothing to drop.
KTRef<KTMap> newMap() {
    return KTRef<KTMap>(KTMap__new(nullptr, 256, 256, nullptr));
}
KTRef<KTPKTMessage> newMsg() {
    return KTRef<KTPKTMessage>(KTPKTMessage__new(nullptr));
}

TEST(KTPKTConv, EmptyMapAndListLayouts) {
    auto map = newMap();
    auto m = newMsg();
    EXPECT_EQ(KTPKTConv__fromMap(map.get(), m.get()), 0);
    EXPECT_EQ(m->getFieldCount(), 1);
    EXPECT_EQ(str(m.get(), 0), "map");

    KTRef<KTListIterator> list(
        new KTListIterator(nullptr, KTTYPE_IID_IKTMAP, KTLISTITER_OWNLIST, nullptr));
    auto l = newMsg();
    EXPECT_EQ(KTPKTConv__fromList(list.get(), l.get()), 0);
    EXPECT_EQ(str(l.get(), 0), "iter");
    EXPECT_EQ(l->getFieldCount(), 1);

    unsigned tag = 0;
    IKTObj* obj = nullptr;
    EXPECT_EQ(KTPKTConv__toObject(l.get(), nullptr, &tag, &obj), 0);
    KTRef<IKTObj> held(obj);
    EXPECT_EQ(tag, KTTYPE_IID_IKTITER);
    ASSERT_TRUE(obj);
    // The tag says the pointer is already an IKTIter address, so the cast goes through void* to
    // avoid a base class adjustment.
    auto* it = static_cast<IKTIter*>(static_cast<void*>(obj));
    unsigned any = KTTYPE_ANY;
    void* v = nullptr;
    // ZR_ERANGE is the end of the list, here reached at the first call because the list is empty.
    EXPECT_EQ(it->getNext(&any, &v), ZR_ERANGE);
}

TEST(KTPKTConv, NestedMapsRoundTripAndTextListsDoNot) {
    auto map = newMap();
    map->setStringAtKey("name", "a\tb \"q\" \xC3\xA9", 0);
    auto inner = newMap();
    inner->setStringAtKey("k", "v", 0);
    map->setAtKey("inner", KTTYPE_IID_IKTMAP, static_cast<IKTMap*>(inner.get()), 0);
    // The number travels in the pointer itself. With its 32 bits all set it is read as a signed
    // value later, which is why the check below expects -1.
    map->setAtKey("zcount", KTTYPE_UINT, reinterpret_cast<void*>(uintptr_t(0xFFFFFFFFu)), 0);
    KTRef<KTListIterator> maps(
        new KTListIterator(nullptr, KTTYPE_IID_IKTMAP, KTLISTITER_OWNLIST, nullptr));
    maps->append(static_cast<IKTMap*>(inner.get()));
    maps->append(static_cast<IKTMap*>(inner.get()));
    map->setAtKey("maps", KTTYPE_IID_IKTITER, static_cast<IKTIter*>(maps.get()), 0);
    zrlist_s* texts = nullptr;
    zrlist__new(&texts);
    zrlist__append(texts, const_cast<char*>("x"));
    // The flags are 0 here, where the other iterators pass KTLISTITER_OWNLIST; the test destroys
    // texts itself at its end.
    KTRef<KTListIterator> textList(new KTListIterator(texts, KTTYPE_STRING, 0, nullptr));
    map->setAtKey("texts", KTTYPE_IID_IKTITER, static_cast<IKTIter*>(textList.get()), 0);

    auto m = newMsg();
    ASSERT_EQ(KTPKTConv__fromMap(map.get(), m.get()), 0);
    std::vector<std::string> keys;
    // Keys start at field 1 and alternate with values, so the loop steps by 2 and ends at the
    // first missing field. The five entries set above must give five keys; their order is not
    // checked.
    for (int f = 1; m->hasField(f); f += 2) keys.push_back(str(m.get(), f));
    EXPECT_EQ(keys.size(), 5u);
    // The integer travels as a signed field.
    for (int f = 1; m->hasField(f); f += 2) {
        if (str(m.get(), f) == "zcount") {
            EXPECT_EQ(m->getTypeAt(f + 1, 0), KTPKT_TYPE_SINT);
            EXPECT_EQ(m->getSInt(f + 1), -1);
        }
    }

    // Re-parse the wire bytes, then convert back (without the integer, which is not read back).
    auto m2 = newMsg();
    std::vector<uint8_t> wire(size_t(m->serialize(nullptr, 0)));
    m->serialize(wire.data(), int64_t(wire.size()));
    ASSERT_EQ(m2->parseBytes(wire.data(), int64_t(wire.size())), int64_t(wire.size()));
    auto back = newMap();
    // The error does not empty the target: "name" and "inner" must still be readable afterwards.
    EXPECT_EQ(KTPKTConv__toMap(m2.get(), back.get()), ZR_EINVAL);  // "zcount" is a number
    EXPECT_STREQ(back->getString("name"), "a\tb \"q\" \xC3\xA9");
    unsigned tag = KTTYPE_IID_IKTMAP;
    void* v = nullptr;
    ASSERT_EQ(back->get("inner", &tag, &v), 0);
    // get hands out a counted pointer, which the KTRef takes over.
    KTRef<IKTMap> innerBack(static_cast<IKTMap*>(v));
    EXPECT_STREQ(innerBack->getString("k"), "v");

    map->removeKey("zcount");
    // The first conversion ran both iterators to their end; without the rewind the second message
    // would get lists with no items.
    maps->rewind();
    textList->rewind();
    auto m3 = newMsg();
    KTPKTConv__fromMap(map.get(), m3.get());
    auto back3 = newMap();
    ASSERT_EQ(KTPKTConv__toMap(m3.get(), back3.get()), 0);
    tag = KTTYPE_IID_IKTITER;
    ASSERT_EQ(back3->get("maps", &tag, &v), 0);
    KTRef<IKTIter> mapsBack(static_cast<IKTIter*>(v));
    int n = 0;
    for (;;) {
        unsigned t = KTTYPE_IID_IKTMAP;
        void* item = nullptr;
        if (mapsBack->getNext(&t, &item) != 0) break;
        KTRef<IKTMap> im(static_cast<IKTMap*>(item));
        EXPECT_STREQ(im->getString("k"), "v");
        ++n;
    }
    EXPECT_EQ(n, 2);
    tag = KTTYPE_IID_IKTITER;
    ASSERT_EQ(back3->get("texts", &tag, &v), 0);
    KTRef<IKTIter> textsBack(static_cast<IKTIter*>(v));
    unsigned t = KTTYPE_ANY;
    EXPECT_EQ(textsBack->getNext(&t, nullptr), ZR_ERANGE);  // text items are not read back
    zrlist__destroy(texts);
}

TEST(KTPKTConv, BrokenMapsAreRefused) {
    // The last two rows mark the border: a key with no field after it is refused, while a value
    // field that is present but empty counts as an empty text.
    struct Case {
        const char* name;
        std::vector<std::pair<int, const char*>> fields;
        int rc;
    } cases[] = {
        {"MAP in capitals", {{0, "MAP"}}, ZR_EINVAL},
        {"empty key", {{0, "map"}, {1, ""}, {2, "v"}}, ZR_EINVAL},
        {"key without value", {{0, "map"}, {1, "k"}}, ZR_EINVAL},
        {"empty value is an empty text", {{0, "map"}, {1, "k"}, {2, ""}}, 0},
    };
    for (const Case& c : cases) {
        auto m = newMsg();
        for (auto& f : c.fields) m->setCString(f.first, f.second);
        auto map = newMap();
        EXPECT_EQ(KTPKTConv__toMap(m.get(), map.get()), c.rc) << c.name;
    }
}

// A record with five declared fields, each showing a different outcome. "size" answers with an
// empty text and is left out of the message, "properties" becomes a nested message, and "count"
// has a type the conversion does not carry, so a marker text takes its place.
class Record : public KTObjImpl<IKTRPCSerializable> {
  public:
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ || iid == KTTYPE_IID_IKTRPCSERIALIZABLE)
            return KTObj__answer(static_cast<IKTRPCSerializable*>(this), out);
        return ZR_ENOENT;
    }
    const char* getRPCTypeName() override { return "file"; }
    const KTRPCField* getRPCFields(IKTRPCPath* path) override {
        KTRef<IKTObj> current(path->getCurrent());
        EXPECT_EQ(current.get(), static_cast<IKTObj*>(this));
        // The table is static because the pointer is used after this method returns; the null name
        // ends it.
        static const KTRPCField kFields[] = {
            {"name", KTTYPE_STRING}, {"size", KTTYPE_STRING}, {"properties", KTTYPE_IID_IKTMAP},
            {"long", KTTYPE_STRING}, {"count", KTTYPE_UINT},  {nullptr, 0}};
        return kFields;
    }
    int getRPCObjectField(int index, unsigned* kttype, void** value) override {
        if (index != 2) return -1;
        *kttype = KTTYPE_IID_IKTMAP;
        // getifc adds a reference that passes to the caller along with the pointer.
        return props->getifc(KTTYPE_IID_IKTMAP, value);
    }
    int getRPCFieldText(int index, char* buffer, int size) override {
        const char* text = index == 0 ? "a" : index == 3 ? longText.c_str() : "";
        return KTStr__copyOut(buffer, size, text, -1);
    }
    KTRef<KTMap> props = newMap();
    // Long enough that a conversion through a short fixed buffer would cut it; field 6 is compared
    // with the full 600 characters.
    std::string longText = std::string(600, 'L');
};

TEST(KTPKTConv, RecordLayoutKeepsLongTextsWhole) {
    KTRef<Record> r(new Record);
    r->props->setStringAtKey("p", "1", 0);
    auto m = newMsg();
    ASSERT_EQ(KTPKTConv__fromObject(r->obj(), m.get()), 0);
    EXPECT_EQ(str(m.get(), 0), "map");
    EXPECT_EQ(str(m.get(), 1), "name");
    EXPECT_EQ(str(m.get(), 2), "a");
    EXPECT_EQ(str(m.get(), 3), "properties");
    EXPECT_EQ(m->getTypeAt(4, 0), KTPKT_TYPE_MESSAGE);
    EXPECT_EQ(str(m.get(), 5), "long");
    EXPECT_EQ(str(m.get(), 6), std::string(600, 'L'));
    EXPECT_EQ(str(m.get(), 7), "count");
    EXPECT_EQ(str(m.get(), 8), "___UNSUPPORTED_TYPE___");
}

TEST(KTPKTConv, SelfContainingMapIsBounded) {
    auto map = newMap();
    // The map now contains itself, so following its values has no natural end, and fromMap can
    // return only because nesting is bounded.
    map->setAtKey("self", KTTYPE_IID_IKTMAP, static_cast<IKTMap*>(map.get()), 0);
    auto m = newMsg();
    EXPECT_EQ(KTPKTConv__fromMap(map.get(), m.get()), 0);
    EXPECT_GT(m->serialize(nullptr, 0), 0);
    map->removeKey("self");  // break the cycle so that the map can go
}

TEST(KTPKTConv, PairsAndArguments) {
    const char* pairs[] = {"user", "u", "password", "p", nullptr};
    auto m = newMsg();
    KTPKTConv__fromPairs(pairs, m.get());
    // Each text is a key byte, a length byte and the characters. 04 is field 0 with type 4, 03 is
    // the length and 6D6170 is "map"; the key bytes 0C, 14, 1C and 24 then stand for fields 1 to
    // 4.
    EXPECT_EQ(hexOf(m.get()),
              "04036D61700C0475736572140175"
              "1C0870617373776F726424017"
              "0");
    auto inner = newMap();
    inner->setStringAtKey("k", "v", 0);
    // The argument with type 0 travels as text, and the null KTTYPE_UINT one takes no fields at
    // all, which is why field 5 must be unset.
    KTRPCTypedArgument args[] = {{"a", "1", 0},
                                 {"m", static_cast<IKTMap*>(inner.get()), KTTYPE_IID_IKTMAP},
                                 {"skip", nullptr, KTTYPE_UINT}};
    auto a = newMsg();
    KTPKTConv__fromArguments(args, 3, a.get());
    EXPECT_EQ(str(a.get(), 1), "a");
    EXPECT_EQ(str(a.get(), 2), "1");
    EXPECT_EQ(str(a.get(), 3), "m");
    EXPECT_EQ(a->getTypeAt(4, 0), KTPKT_TYPE_MESSAGE);
    EXPECT_FALSE(a->hasField(5));
}

}  // namespace
