/*
 * Exercises KTMap: storing under type tags, lookup, replacement, removal, iteration, child maps
 * and an allocator that runs out. Values travel as void* beside a tag that names their type; for a
 * lookup the caller sets the tag it wants and gets the stored type back. TEST_refCount shows when
 * the map takes and gives back references to objects. Objects handed out by get, newIterator and
 * KTMap__iterateValues belong to the caller, who must release them.
 */
#include "core/ktmap.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "core/ktstr.h"
#include "runtime/zrlog.h"
#include "tests/support/logcapture.h"

namespace {

// Collects the keys in iteration order, copied so that they outlast the iterator. The first
// getNext replaces KTTYPE_ANY by KTTYPE_STRING, and the check after the loop relies on that, so
// pass a map with at least one key.
std::vector<std::string> keysOf(IKTMap* map) {
    std::vector<std::string> keys;
    KTRef<IKTIter> it;
    EXPECT_EQ(map->newIterator(it.put()), 0);
    unsigned tag = KTTYPE_ANY;
    void* key = nullptr;
    while (it->getNext(&tag, &key) == 0) keys.push_back(static_cast<const char*>(key));
    EXPECT_EQ(tag, KTTYPE_STRING);
    return keys;
}

// Packs a number into a pointer, the form in which the map takes values under numeric tags.
void* word(intptr_t n) {
    return reinterpret_cast<void*>(n);
}

}  // namespace

TEST(KTMap, StringsAreCopiedUnlessToldNotTo) {
    KTRef<KTMap> map(KTMap__new("args", 16, 16, nullptr));
    std::string text = "value";
    ASSERT_EQ(map->setStringAtKey("copied", text.c_str(), 0), 0);
    // A NOCOPY string must outlive its entry, since the map keeps the caller's pointer; hence
    // static.
    static const char kept[] = "kept";
    ASSERT_EQ(map->setStringAtKey("borrowed", kept, KTMAP_SET_NOCOPY), 0);
    // On char pointers EXPECT_NE and EXPECT_EQ compare addresses, not text, which is what tells a
    // copied string from a borrowed one.
    EXPECT_NE(map->getString("copied"), text.c_str());
    EXPECT_STREQ(map->getString("copied"), "value");
    EXPECT_EQ(map->getString("borrowed"), kept);
    EXPECT_EQ(map->getString("absent"), nullptr);
    EXPECT_EQ(map->getCount(), 2);
}

TEST(KTMap, NullValuesOnlyUnderNoneAndNumbers) {
    KTRef<KTMap> map(KTMap__new(nullptr, 16, 16, nullptr));
    struct Case {
        unsigned tag;
        int answer;
    };
    // Under a numeric tag a null pointer is simply the number 0, and KTTYPE_NONE has no value at
    // all. Under the other tags tried here it would be a missing string, object or buffer, so it
    // is refused.
    const Case cases[] = {{KTTYPE_INT, 0},
                          {KTTYPE_NONE, 0},
                          {KTTYPE_UINT64, 0},
                          {KTTYPE_STRING, ZR_ENULLVALUE},
                          {KTTYPE_IID_IKTSTR, ZR_ENULLVALUE},
                          {KTTYPE_BYTES16, ZR_ENULLVALUE}};
    for (const Case& c : cases) EXPECT_EQ(map->setAtKey("k", c.tag, nullptr, 0), c.answer) << c.tag;
    EXPECT_EQ(map->setStringAtKey("s", nullptr, 0), ZR_ENULLVALUE);
}

TEST(KTMap, GetFollowsTheTagRules) {
    KTRef<KTMap> map(KTMap__new(nullptr, 16, 16, nullptr));
    ASSERT_EQ(map->setStringAtKey("name", "x.txt", 0), 0);
    ASSERT_EQ(map->setAtKey("size", KTTYPE_INT64, word(1234), 0), 0);

    // The tag works both ways: KTTYPE_ANY accepts whatever is stored and is overwritten with the
    // type found.
    unsigned tag = KTTYPE_ANY;
    void* value = nullptr;
    EXPECT_EQ(map->get("name", &tag, &value), 0);
    EXPECT_EQ(tag, KTTYPE_STRING);
    EXPECT_STREQ(static_cast<const char*>(value), "x.txt");
    tag = KTTYPE_INT;
    // A present key of another type answers ZR_EUNSUPP, while a missing key answers ZR_ENOENT.
    EXPECT_EQ(map->get("name", &tag, &value), ZR_EUNSUPP);
    // With both outputs null, get becomes a plain test for whether the key exists.
    EXPECT_EQ(map->get("name", nullptr, nullptr), 0);
    EXPECT_EQ(map->get("nothing", nullptr, nullptr), ZR_ENOENT);
    tag = KTTYPE_ANY;
    EXPECT_EQ(map->get("size", &tag, nullptr), 0);  // the tag alone
    EXPECT_EQ(tag, KTTYPE_INT64);

    EXPECT_EQ(map->getTyped("size", KTTYPE_INT64, &value), 0);
    EXPECT_EQ(value, word(1234));
    // getTyped wants the exact tag. KTTYPE_INT does not match a stored KTTYPE_INT64, KTTYPE_ANY is
    // no wildcard here, and a mismatch looks the same as a missing key.
    EXPECT_EQ(map->getTyped("size", KTTYPE_INT, &value), ZR_ENOENT);
    EXPECT_EQ(map->getTyped("size", KTTYPE_ANY, &value), ZR_ENOENT);
    const KTMapEntry* entry = map->getEntry("size");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->kttype, KTTYPE_INT64);
}

TEST(KTMap, ObjectsAreReferencedReplacedAndAskedByFace) {
    KTRef<KTStrHeap> first(new KTStrHeap("first"));
    KTRef<KTStrHeap> second(new KTStrHeap("second"));
    KTRef<KTMap> map(KTMap__new(nullptr, 16, 16, nullptr));
    // setAtKey takes a void*, so the object must first be converted to the interface that the tag
    // names; the casts further down do the same.
    IKTStr* firstFace = first.get();
    ASSERT_EQ(map->setAtKey("obj", KTTYPE_IID_IKTSTR, firstFace, 0), 0);
    // One reference is the test's own and one is the map's.
    EXPECT_EQ(first->TEST_refCount(), 2);
    EXPECT_STREQ(map->getString("obj"), "first");

    // The entry is stored as an IKTStr but asked for by another interface. get queries the object
    // for it and hands out a new reference, which raises the count from 2 to 3 until arg is reset.
    unsigned tag = KTTYPE_IID_IKTRPCARGUMENTVALUE;
    void* value = nullptr;
    ASSERT_EQ(map->get("obj", &tag, &value), 0);
    KTRef<IKTRPCArgumentValue> arg(static_cast<IKTRPCArgumentValue*>(value));
    EXPECT_EQ(first->TEST_refCount(), 3);
    arg.reset();

    {
        qbtest::LogCapture capture(ZRLOG_ERROR);
        // With KTMAP_SET_NOREPLACE a taken key is an error that is also logged, and the old value
        // stays.
        EXPECT_EQ(map->setAtKey("obj", KTTYPE_IID_IKTSTR, static_cast<IKTStr*>(second.get()),
                                KTMAP_SET_NOREPLACE),
                  ZR_EEXIST);
        EXPECT_EQ(capture.lines(), std::vector<std::string>{"KTMAP/1/Collision in Map: 'obj'\n"});
    }
    EXPECT_STREQ(map->getString("obj"), "first");
    ASSERT_EQ(map->setAtKey("obj", KTTYPE_IID_IKTSTR, static_cast<IKTStr*>(second.get()), 0), 0);
    EXPECT_EQ(first->TEST_refCount(), 1);  // the replaced object was let go
    EXPECT_EQ(second->TEST_refCount(), 2);

    ASSERT_EQ(map->setAtKey("again", KTTYPE_IID_IKTSTR, static_cast<IKTStr*>(second.get()), 0), 0);
    // removeValue compares tag and pointer, so the wrong tag finds nothing although the object is
    // there. KTTYPE_ANY matches on the pointer alone, and one call removes one entry: of "again"
    // and "obj", the first in key order.
    EXPECT_EQ(map->removeValue(KTTYPE_INT, static_cast<IKTStr*>(second.get())), ZR_ENOENT);
    EXPECT_EQ(map->removeValue(KTTYPE_ANY, static_cast<IKTStr*>(second.get())), 0);
    EXPECT_EQ(keysOf(map.get()), std::vector<std::string>{"obj"});  // "again" went first
    EXPECT_EQ(map->removeKey("obj"), 0);
    EXPECT_EQ(map->removeKey("obj"), ZR_ENOENT);
    EXPECT_EQ(second->TEST_refCount(), 1);

    ASSERT_EQ(map->setAtKey("x", KTTYPE_IID_IKTSTR, static_cast<IKTStr*>(first.get()), 0), 0);
    EXPECT_EQ(map->clear(), 0);
    // clear gives back the references of the objects it drops, leaving only the test's own.
    EXPECT_EQ(first->TEST_refCount(), 1);
    EXPECT_EQ(map->getCount(), 0);
}

TEST(KTMap, KeyOrderOrInsertionOrder) {
    KTRef<KTMap> sorted(KTMap__new(nullptr, 16, 16, nullptr));
    KTRef<KTMap> ordered(KTMap__new(nullptr, 16, 16, nullptr));
    ASSERT_EQ(ordered->setFlags(KTMAP_ORDERED | 0x200), 0);
    // KTMAP_OWNALLOCATOR was not passed to setFlags and is still set, so setting flags does not
    // take it away.
    EXPECT_EQ(ordered->getFlags(), KTMAP_OWNALLOCATOR | KTMAP_ORDERED | 0x200u);
    for (const char* key : {"b", "a", "B"}) {
        ASSERT_EQ(sorted->setAtKey(key, KTTYPE_INT, nullptr, 0), 0);
        ASSERT_EQ(ordered->setAtKey(key, KTTYPE_INT, nullptr, 0), 0);
    }
    // Sorting goes by byte value, which puts the capital B (0x42) before a (0x61).
    EXPECT_EQ(keysOf(sorted.get()), (std::vector<std::string>{"B", "a", "b"}));
    EXPECT_EQ(keysOf(ordered.get()), (std::vector<std::string>{"b", "a", "B"}));
    // In insertion order, replacing counts as a new insertion: b, a, B becomes a, B, b, and
    // removing "a" leaves B, b.
    ASSERT_EQ(ordered->setAtKey("b", KTTYPE_INT, word(2), 0), 0);  // replaced: goes last
    ASSERT_EQ(ordered->removeKey("a"), 0);
    EXPECT_EQ(keysOf(ordered.get()), (std::vector<std::string>{"B", "b"}));

    KTRef<IKTIter> it;
    ASSERT_EQ(sorted->newIterator(it.put()), 0);
    unsigned tag = KTTYPE_INT;
    void* key = nullptr;
    // A getNext that fails on the type still moves on, so the two errors use up two of the three
    // keys. The end is reported differently, as ZR_ERANGE.
    EXPECT_EQ(it->getNext(&tag, &key), ZR_EUNSUPP);     // consumes "B"
    EXPECT_EQ(it->getNext(nullptr, &key), ZR_EUNSUPP);  // consumes "a"
    EXPECT_EQ(it->getNext(nullptr, nullptr), 0);        // skips "b"
    EXPECT_EQ(it->getNext(nullptr, nullptr), ZR_ERANGE);
}

TEST(KTMap, NamesOwnersChildrenAndReset) {
    KTRef<KTStrHeap> owner(new KTStrHeap("owner"));
    KTMap* raw = KTMap__new("listing", 16, 16, static_cast<IKTStr*>(owner.get()));
    KTRef<KTMap> named(raw);
    EXPECT_EQ(owner->TEST_refCount(), 2);
    KTRef<IKTNamedArgument> name;
    // A map answers for the named-argument interface only if it was created with a name; the
    // nameless map below answers ZR_ENOENT.
    ASSERT_EQ(name.query(named.get(), KTTYPE_IID_IKTNAMEDARGUMENT), 0);
    EXPECT_STREQ(name->getName(), "listing");
    KTRef<KTMap> cls;
    // Asking for the class tag leads from an interface back to the KTMap itself.
    ASSERT_EQ(cls.query(name.get(), KTTYPE_CID_KTMAP), 0);
    EXPECT_EQ(cls.get(), named.get());
    KTRef<KTMap> nameless(KTMap__new(nullptr, 16, 16, nullptr));
    EXPECT_EQ(name.query(nameless.get(), KTTYPE_IID_IKTNAMEDARGUMENT), ZR_ENOENT);

    ASSERT_EQ(named->setFlags(0x400), 0);
    KTRef<KTMap> child(named->newChildMap());
    ASSERT_TRUE(child);
    // The child took over 0x400 from its parent but not KTMAP_OWNALLOCATOR.
    EXPECT_EQ(child->getFlags(), 0x400u);  // shares the allocator, does not own it
    ASSERT_EQ(child->setStringAtKey("path", "/a/b", 0), 0);
    // query adds references, so cls and name must let go as well before named.reset() can destroy
    // the parent.
    cls.reset();
    name.reset();
    named.reset();  // the parent goes; the child keeps the allocator alive
    // A count of 1 proves that the parent is gone, as it held the other reference to its owner.
    EXPECT_EQ(owner->TEST_refCount(), 1);
    EXPECT_STREQ(child->getString("path"), "/a/b");

    // Filling the same map again after each reset shows that it stays usable and that old entries
    // do not linger.
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 50; ++i)
            ASSERT_EQ(nameless->setStringAtKey(std::to_string(i).c_str(), "some text", 0), 0);
        EXPECT_EQ(nameless->reset(), 0);
        EXPECT_EQ(nameless->getCount(), 0);
    }
}

TEST(KTMap, ExhaustedAllocatorIsReported) {
    static char buffer[96];
    auto* allocator = new KTStringAllocator(buffer, sizeof buffer, 1);
    KTRef<KTMap> map(new KTMap(nullptr, allocator, nullptr));
    // The map holds its own reference to the allocator, so the test gives up the one it got from
    // new; the map's release then ends it.
    allocator->sadnref();
    qbtest::LogCapture capture(ZRLOG_ERROR);
    int rc = 0;
    int stored = 0;
    // The counter grows only on success, so it ends as the number of entries that fit and as the
    // suffix of the key that failed.
    while ((rc = map->setStringAtKey(("key" + std::to_string(stored)).c_str(), "v", 0)) == 0)
        ++stored;
    EXPECT_EQ(rc, ZR_ENOMEM);
    // The low bound shows that the map does not turn to other memory once the 96 bytes are used
    // up.
    EXPECT_LT(stored, 10);
    ASSERT_FALSE(capture.lines().empty());
    EXPECT_EQ(capture.lines().back().rfind("KTMAP/1/OOM in Map allocator: 'key", 0), 0u);
}

TEST(KTMap, IterateValuesAndObjectFields) {
    KTRef<KTMap> map(KTMap__new(nullptr, 16, 16, nullptr));
    KTRef<KTStrHeap> a(new KTStrHeap("A"));
    KTRef<KTStrHeap> b(new KTStrHeap("B"));
    ASSERT_EQ(map->setAtKey("1", KTTYPE_IID_IKTSTR, static_cast<IKTStr*>(a.get()), 0), 0);
    ASSERT_EQ(map->setAtKey("2", KTTYPE_IID_IKTSTR, static_cast<IKTStr*>(b.get()), 0), 0);
    ASSERT_EQ(map->setStringAtKey("3", "text", 0), 0);
    // Without a tag and an output the function just counts the values, whatever their type.
    EXPECT_EQ(KTMap__iterateValues(map.get(), nullptr, nullptr), 3);

    unsigned tag = KTTYPE_IID_IKTSTR;
    KTRef<IKTIter> values;
    {
        qbtest::LogCapture capture(ZRLOG_WARNING);
        // With KTTYPE_IID_IKTSTR set, only values that offer that interface are collected. The
        // plain string under "3" is skipped with a warning, so the answer is 2 and not an error.
        EXPECT_EQ(KTMap__iterateValues(map.get(), &tag, values.put()), 2);
        ASSERT_EQ(capture.lines().size(), 1u);  // the string entry is not an IKTStr object
        EXPECT_EQ(capture.lines()[0].rfind(
                      "KTMAP/2/KTMap__iterateValues couldn't find value at key: 3", 0),
                  0u);
    }
    EXPECT_EQ(a->TEST_refCount(), 3);  // the map's and the list's
    std::vector<std::string> texts;
    unsigned want = KTTYPE_ANY;
    void* value = nullptr;
    while (values->getNext(&want, &value) == 0) {
        // Each getNext hands out a reference. The KTRef drops it at the end of the round;
        // otherwise the count of 2 checked below would not be reached.
        KTRef<IKTStr> str(static_cast<IKTStr*>(value));
        texts.push_back(str->getString());
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"A", "B"}));
    values.reset();
    EXPECT_EQ(a->TEST_refCount(), 2);

    {
        qbtest::LogCapture capture(ZRLOG_ERROR);
        EXPECT_EQ(KTMap__iterateValues(nullptr, &tag, values.put()), ZR_EINVAL);
        ASSERT_EQ(capture.lines().size(), 1u);
        EXPECT_NE(capture.lines()[0].find("VERIFY(inMap != ((zrptrint_t)0)) failed!"),
                  std::string::npos);
    }

    tag = KTTYPE_ANY;
    value = nullptr;
    IKTObj* obj = a->obj();
    EXPECT_EQ(KTRPCSerializable__getObjectField(&tag, &value, nullptr, KTTYPE_IID_IKTSTR),
              ZR_ENOENT);
    // With a null value pointer only the type is checked. No reference is handed out, so there is
    // nothing to release here.
    EXPECT_EQ(KTRPCSerializable__getObjectField(&tag, nullptr, obj, KTTYPE_IID_IKTSTR), 0);
    EXPECT_EQ(KTRPCSerializable__getObjectField(&tag, &value, obj, KTTYPE_IID_IKTSTR), 0);
    EXPECT_EQ(tag, KTTYPE_IID_IKTSTR);
    EXPECT_EQ(value, static_cast<void*>(obj));
    // Releases the reference from the call just above. The count of 2 at the end confirms that the
    // failed calls and the one without an output left none behind.
    static_cast<IKTObj*>(value)->dnref();
    tag = KTTYPE_IID_IKTMAP;
    EXPECT_EQ(KTRPCSerializable__getObjectField(&tag, &value, obj, KTTYPE_IID_IKTSTR), ZR_ENOENT);
    EXPECT_EQ(a->TEST_refCount(), 2);
}
