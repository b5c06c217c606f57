/*
 * Checks the lines that ktlog__dumpMap, ktlog__dumpIter and ktlog__dumpObj write for maps, lists,
 * strings and unknown objects. A LogCapture collects the lines, and each test compares their
 * number and text. Nested containers print a header with their type tag, then their items further
 * indented.
 */
#include "core/ktlogdump.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "core/ktstr.h"
#include "runtime/zrlog.h"
#include "tests/support/logcapture.h"

namespace {

// A list stores void*, and the reader casts it back to the interface named by the tag. Passing
// through IKTStr* first matters because a class with several bases may have a different address
// for each.
void* listItem(IKTStr* s) {
    return s;
}

TEST(KTLogDumpTest, MapWithStringNumberChildMapListAndSecret) {
    KTRef<KTMap> map(KTMap__new("args", 16, 16, nullptr));
    ASSERT_EQ(map->setStringAtKey("name", "alice", 0), 0);
    // Numbers travel inside the pointer itself, so this stores 7 and not an address.
    ASSERT_EQ(map->setAtKey("count", KTTYPE_INT, reinterpret_cast<void*>(intptr_t{7}), 0), 0);
    ASSERT_EQ(map->setStringAtKey("password", "hunter2", 0), 0);
    ASSERT_EQ(map->setAtKey("nothing", KTTYPE_NONE, nullptr, 0), 0);
    KTRef<KTMap> child(map->newChildMap());
    ASSERT_EQ(child->setStringAtKey("x", "y", 0), 0);
    ASSERT_EQ(map->setAtKey("child", KTTYPE_IID_IKTMAP, static_cast<IKTMap*>(child.get()), 0), 0);

    static const char* kFiles[] = {"f1", "f2"};
    zrlist_s* list = nullptr;
    ASSERT_EQ(zrlist__new(&list), 0);
    // The list goes to the iterator with KTLISTITER_OWNLIST, so this test must not destroy it.
    for (const char* f : kFiles) zrlist__append(list, const_cast<char*>(f));
    KTRef<KTListIterator> files(
        new KTListIterator(list, KTTYPE_STRING, KTLISTITER_OWNLIST, "files"));
    ASSERT_EQ(map->setAtKey("list", KTTYPE_IID_IKTITER, static_cast<IKTIter*>(files.get()), 0), 0);

    qbtest::LogCapture capture(20);
    ktlog__dumpMap("RPC", 17, map.get());
    // The lines come in key order, not in the order of the calls above. The password has seven
    // characters but prints as twelve X, so not even its length shows.
    std::vector<std::string> expected = {
        "RPC/17/  -- [child] -> {0x10000001} ",
        "RPC/17/     -- [x] -> [y]\n",
        "RPC/17/  -- [count] -> [7]\n",
        "RPC/17/  -- [list] -> {0x10000002} ",
        "RPC/17/        -- Str(files) -> [f1]\n",
        "RPC/17/        -- Str(files) -> [f2]\n",
        "RPC/17/  -- [name] -> [alice]\n",
        "RPC/17/  -- [nothing] -> NULL\n",
        "RPC/17/  -- [password] -> [XXXXXXXXXXXX]\n",
    };
    ASSERT_EQ(capture.lines().size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        // Only the beginning is compared, because a header line may go on after the type tag.
        EXPECT_EQ(capture.lines()[i].compare(0, expected[i].size(), expected[i]), 0)
            << capture.lines()[i];
    }
    // The iterator was rewound: a second dump shows its items again.
    capture.clear();
    ktlog__dumpIter("RPC", 17, files.get());
    EXPECT_EQ(capture.lines().size(), 2u);
}

TEST(KTLogDumpTest, ObjectsStringsUnknownsAndUnwantedLevels) {
    KTRef<KTStrHeap> a(new KTStrHeap("a"));
    zrlist_s* list = nullptr;
    ASSERT_EQ(zrlist__new(&list), 0);
    zrlist__append(list, listItem(a.get()));
    KTRef<KTListIterator> objects(
        new KTListIterator(list, KTTYPE_IID_IKTSTR, KTLISTITER_COPY, nullptr));
    // The iterator was made with KTLISTITER_COPY, so it works on its own list and this one can go
    // at once.
    zrlist__destroy(list);

    qbtest::LogCapture capture(20);
    ktlog__dumpObj("T", 8, objects->obj());
    ASSERT_EQ(capture.lines().size(), 2u);
    // rfind with position 0 finds the text only at the very start, which makes it a starts-with
    // test.
    EXPECT_EQ(capture.lines()[0].rfind("T/8/  -- [0] -> {0x10000008} ", 0), 0u)
        << capture.lines()[0];
    EXPECT_EQ(capture.lines()[1], "T/8/     -- Str -> [a]\n");
    EXPECT_EQ(a->TEST_refCount(), 2);  // items handed out were released

    capture.clear();
    ktlog__dumpObj("T", 8, a->obj());
    // A null object is logged as UNKNOWN-IKTOBJ instead of being skipped, so this call accounts
    // for the second of the two lines.
    ktlog__dumpObj("T", 8, nullptr);
    ktlog__dumpObj("T", 30, a->obj());  // above the thread sink's level: nothing
    ASSERT_EQ(capture.lines().size(), 2u);
    EXPECT_EQ(capture.lines()[0], "T/8/  -- Str -> [a]\n");
    EXPECT_EQ(capture.lines()[1].rfind("T/8/  ---> {UNKNOWN-IKTOBJ} ", 0), 0u)
        << capture.lines()[1];
}

TEST(KTLogDumpTest, SelfContainingMapStopsAtTheDepthLimit) {
    // Held as a raw pointer because the map is about to own a reference to itself, and its release
    // needs two steps at the end.
    KTMap* map = KTMap__new(nullptr, 16, 16, nullptr);
    ASSERT_EQ(map->setAtKey("self", KTTYPE_IID_IKTMAP, static_cast<IKTMap*>(map), 0), 0);
    qbtest::LogCapture capture(20);
    ktlog__dumpMap("T", 8, map);
    // Without a depth limit this dump would never end. The last line must be the one that says the
    // limit was hit.
    EXPECT_EQ(capture.lines().size(), 34u);
    EXPECT_NE(capture.lines().back().find("(too deep)"), std::string::npos);
    // The order matters: removeKey gives back the map's reference to itself while the test still
    // holds its own, and dnref then drops the last one.
    map->removeKey("self");  // break the cycle so the map can go
    map->dnref();
}

}  // namespace
