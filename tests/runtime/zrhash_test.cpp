/*
 * Drives a node-based hash table and a doubly linked list through their C-style functions and
 * compares them with expected results. The first tests feed the hash and compare callbacks fixed
 * inputs, and the table tests then depend on those callbacks agreeing with one another. Small
 * fixed cases cover replacement, null values and keys, error codes and refused memory. Two long
 * random runs mirror their changes in a standard container and stop at the first difference. An
 * allocator that counts nodes is handed to table and list, so a lost or doubly released node shows
 * in its live count.
 */
#include "runtime/zrhash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <list>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// Makes a pointer out of a number, to serve as a value or as an address-compared key. The result
// must not be dereferenced, so it cannot be given to callbacks that read text or integers through
// their argument.
void* word(uintptr_t v) {
    return reinterpret_cast<void*>(v);
}

// Counts what goes through it, checks sizes, and can be told to refuse.
struct CountingAllocator {
    // The context is this object's own address, which is how the static callbacks find their
    // counters. A copy of the struct would still point at the object it was copied from, so it is
    // used in place.
    zrallocator_s base{alloc, release, this};
    // Nodes handed out and not yet released; zero after a destroy means that nothing leaked.
    int live = 0;
    int allocs = 0;
    bool refuse = false;
    std::vector<size_t> sizes;

    static void* alloc(zrallocator_s* a, size_t size, const void*, void*) {
        auto* self = static_cast<CountingAllocator*>(a->context);
        // Refusing comes before the counters change, so a failed request leaves live and sizes as
        // they were.
        if (self->refuse) return nullptr;
        self->live++;
        self->allocs++;
        self->sizes.push_back(size);
        return malloc(size);
    }
    static void release(zrallocator_s* a, void* node, size_t size) {
        auto* self = static_cast<CountingAllocator*>(a->context);
        self->live--;
        // Relies on the caller passing the same size at release as at allocation, since a larger
        // one would write past the block.
        memset(node, 0xEE, size);  // a later use of the node would then show up at once
        free(node);
    }
};

std::vector<void*> listValues(const zrlist_s* list) {
    std::vector<void*> out;
    for (zrlistnode_s* n = list->head; n; n = n->next) out.push_back(n->value);
    return out;
}

// Head, tail, count and both link directions agree with the reference.
void expectListMatches(const zrlist_s* list, const std::list<void*>& ref) {
    ASSERT_EQ(list->count, ref.size());
    std::vector<void*> forward = listValues(list);
    ASSERT_EQ(forward, std::vector<void*>(ref.begin(), ref.end()));
    std::vector<void*> backward;
    // Walking from the tail finds a wrong prev link, which the forward walk cannot notice.
    for (zrlistnode_s* n = list->tail; n; n = n->prev) backward.push_back(n->value);
    ASSERT_EQ(backward, std::vector<void*>(ref.rbegin(), ref.rend()));
    if (ref.empty()) {
        ASSERT_EQ(list->head, nullptr);
        ASSERT_EQ(list->tail, nullptr);
    } else {
        ASSERT_EQ(list->head->prev, nullptr);
        ASSERT_EQ(list->tail->next, nullptr);
    }
}

// The index must be below the count, with one exception: index 0 on an empty list gives null,
// which the insert functions accept as a position.
zrlistnode_s* nodeAt(zrlist_s* list, size_t index) {
    zrlistnode_s* n = list->head;
    while (index--) n = n->next;
    return n;
}

// Purge predicate that selects by the lowest bit of the value: word(7) gives 1 and is removed,
// word(8) gives 0 and stays.
int acceptOdd(const void*, void* value, void*) {
    return reinterpret_cast<uintptr_t>(value) & 1;
}
int acceptNone(const void*, void*, void*) {
    return 0;
}

// Sends all keys to one bucket with a hash whose top bit is set. Read as a signed number it is
// negative, and a signed remainder would then give a negative index.
uint32_t topBitHash(const void*) {
    return 0x80000001u;
}

}  // namespace

TEST(ZrHashCallbacks, HashesFollowTheirFormulas) {
    // The four words are added: 1 + 2 + 3 + 0xFFFFFFFF is 0x100000005, and its low 32 bits are 5.
    const uint32_t uuidWords[4] = {1, 2, 3, 0xFFFFFFFFu};
    // The first and third words are combined by exclusive or: 0xF0F0 ^ 0x0FF0 is 0xFF00. The 7
    // between them takes no part.
    const uint32_t pairWords[3] = {0xF0F0, 7, 0x0FF0};
    const int32_t minusOne = -1;
    const char* textRef = "abc";
    // Text hashes multiply by 31 and add the next character, so "abc" gives 97 * 961 + 98 * 31 +
    // 99 = 96354. The "\x80" "a" literal is split because a following 'a' would otherwise be read
    // as one more hex digit.
    struct Case {
        uint32_t got, want;
    } cases[] = {
        {zrhash__str("abc"), 'a' * 31 * 31 + 'b' * 31 + 'c'},
        {zrhash__str("a"), 'a'},
        {zrhash__str(""), 0},
        {zrhash__str(nullptr), 0},
        {zrhash__str("\xff"), 0xFFFFFFFFu},  // characters are signed
        {zrhash__str("\x80"
                     "a"),
         uint32_t(-128 * 31 + 'a')},
        {zrhash__strcase("ABC"), zrhash__str("abc")},
        {zrhash__strcase("MiXeD-9"), zrhash__str("mixed-9")},
        {zrhash__strcase(nullptr), 0},
        {zrhash__strRef(&textRef), zrhash__str("abc")},
        {zrhash__strRef(nullptr), 0},
        {zrhash__ptr(word(0x1234567887654321ull)), 0x87654321u},
        {zrhash__int(&minusOne), 0xFFFFFFFFu},
        {zrhash__uuid(uuidWords), 5u},  // wraps at 32 bits
        {zrhash__uuid(nullptr), 0},
        {zrhash__pair(pairWords), 0xFF00u},
        {zrhash__pair(nullptr), 0},
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
    }
    // A long text wraps at 32 bits like the reference loop.
    std::string longText(1000, 'z');
    // Unsigned arithmetic makes the wrap well defined, so the reference loop may overflow freely
    // over 1000 characters.
    uint32_t h = 0;
    for (char c : longText) h = h * 31 + uint32_t(c);
    EXPECT_EQ(zrhash__str(longText.c_str()), h);
}

TEST(ZrHashCallbacks, CompareCallbacksOrderValues) {
    // Two equal numbers at different addresses show that the integer callback compares what the
    // pointers lead to.
    int64_t small = -5, big = 7, big2 = 7;
    unsigned char u1[16] = {}, u2[16] = {};
    // The arrays differ in the last byte alone, so a comparison that stops early would report them
    // equal. Taken as signed, 0x80 would sort below 0 and reverse the expected order.
    u2[15] = 0x80;
    const char* refA = "apple";
    const char* refB = "banana";
    // Most rows pin the exact results -1, 0 and 1. The zrcmp__strcase rows test just the sign, by
    // turning the comparison into a truth value that must be 1.
    struct Case {
        int got, want;
    } cases[] = {
        {zrcmp__ptr(word(1), word(2)), -1},
        {zrcmp__ptr(word(~uintptr_t(0)), word(1)), 1},  // unsigned addresses
        {zrcmp__ptr(word(9), word(9)), 0},
        {zrcmp__int64(&small, &big), -1},
        {zrcmp__int64(&big, &small), 1},
        {zrcmp__int64(&big, &big2), 0},
        {zrcmp__uuid(u1, u2), -1},
        {zrcmp__uuid(u2, u1), 1},
        {zrcmp__uuid(u1, u1), 0},
        {zrcmp__str("abc", "abd"), -1},
        {zrcmp__str("abc", "ab"), 1},
        {zrcmp__str("\xe9", "z"), 1},  // unsigned bytes
        {zrcmp__str("", nullptr), 0},
        {zrcmp__strRef(&refA, &refB), -1},
        {zrcmp__strRef(&refB, &refB), 0},
        {zrcmp__strcase("HeLLo", "hello") == 0, 1},
        {zrcmp__strcase("abc", "ABD") < 0, 1},
        {zrcmp__strcase("b", "A") > 0, 1},
        {zrcmp__strcase("", "a") < 0, 1},
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
    }
}

TEST(ZrHash, PutReplacesKeyPointerAndValue) {
    zrhash_s* table = nullptr;
    ASSERT_EQ(zrhash__newDefault(&table, zrhash__str, zrcmp__str, 32), 0);
    // Equal text in two arrays: the address that comes back tells which put supplied the stored
    // key.
    char first[] = "name";
    char second[] = "name";
    ASSERT_EQ(zrhash__put(table, first, word(1)), 0);
    ASSERT_EQ(zrhash__put(table, second, word(2)), 0);
    const void* storedKey = nullptr;
    void* value = nullptr;
    ASSERT_EQ(zrhash__get(table, "name", &storedKey, &value), 0);
    // The table keeps the caller's key pointer, so key storage has to outlive its entry. After a
    // replacement it is the second array that must stay alive.
    EXPECT_EQ(storedKey, second);
    EXPECT_EQ(value, word(2));
    EXPECT_EQ(zrhash__count(table), 1);

    // A stored null value looks absent to lookup; get tells the two apart.
    ASSERT_EQ(zrhash__put(table, "empty", nullptr), 0);
    EXPECT_EQ(zrhash__lookup(table, "empty"), nullptr);
    EXPECT_EQ(zrhash__get(table, "empty", nullptr, nullptr), 0);
    EXPECT_EQ(zrhash__get(table, "absent", nullptr, nullptr), -3);
    EXPECT_EQ(zrhash__remove(table, "absent", nullptr, nullptr), -3);

    // A missing text key is hashed and compared as an empty one.
    ASSERT_EQ(zrhash__put(table, nullptr, word(9)), 0);
    EXPECT_EQ(zrhash__lookup(table, ""), word(9));

    EXPECT_EQ(zrhash__purge(table, acceptNone, nullptr), 0);
    // The three entries are "name", "empty" and the one stored under the null key.
    EXPECT_EQ(zrhash__count(table), 3);
    EXPECT_EQ(zrhash__remove(table, "name", &storedKey, &value), 0);
    EXPECT_EQ(storedKey, second);
    // The result is the number of entries dropped: three, less the "name" removed just before.
    EXPECT_EQ(zrhash__clear(table), 2);
    EXPECT_EQ(zrhash__count(table), 0);
    EXPECT_EQ(zrhash__destroy(table), 0);
    EXPECT_EQ(zrhash__destroy(nullptr), 0);
}

TEST(ZrHash, TopBitHashSelectsAnUnsignedBucket) {
    // The bucket array and the table record both belong to this frame, and init only takes them
    // over for use. That is why the array can still be inspected after fini.
    zrhashnode_s* buckets[10];
    zrhash_s table;
    ASSERT_EQ(zrhash__init(&table, topBitHash, zrcmp__ptr, 10, buckets, nullptr), 0);
    ASSERT_EQ(zrhash__put(&table, word(5), word(6)), 0);
    // 0x80000001 is 2147483649, so the unsigned remainder by 10 selects bucket 9.
    EXPECT_NE(buckets[0x80000001u % 10], nullptr);
    EXPECT_EQ(zrhash__lookup(&table, word(5)), word(6));
    EXPECT_EQ(zrhash__fini(&table), 0);
    EXPECT_EQ(buckets[0x80000001u % 10], nullptr);
}

TEST(ZrHash, BadArgumentsAndRefusedNodes) {
    zrhashnode_s* buckets[4];
    zrhash_s table;
    EXPECT_EQ(zrhash__init(nullptr, zrhash__ptr, zrcmp__ptr, 4, buckets, nullptr), -15);
    EXPECT_EQ(zrhash__init(&table, zrhash__ptr, zrcmp__ptr, 4, nullptr, nullptr), -15);
    EXPECT_EQ(zrhash__init(&table, zrhash__ptr, zrcmp__ptr, 0, buckets, nullptr), -6);
    // Starts as a non-null junk pointer, so the null found afterwards proves that a failed
    // zrhash__new overwrites its output.
    zrhash_s* out = reinterpret_cast<zrhash_s*>(word(1));
    EXPECT_EQ(zrhash__new(&out, nullptr, zrcmp__ptr, 4, nullptr), -6);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(zrhash__put(nullptr, "k", nullptr), -15);
    EXPECT_EQ(zrhash__lookup(nullptr, "k"), nullptr);

    CountingAllocator counting;
    ASSERT_EQ(zrhash__init(&table, zrhash__str, zrcmp__str, 4, buckets, &counting.base), 0);
    ASSERT_EQ(zrhash__put(&table, "a", word(1)), 0);
    counting.refuse = true;
    // A new key needs a node, so the refusal comes back as -19 and the count checked below stays
    // at 1.
    EXPECT_EQ(zrhash__put(&table, "b", word(2)), -19);
    EXPECT_EQ(zrhash__put(&table, "a", word(3)), 0);  // replacing needs no node
    EXPECT_EQ(zrhash__count(&table), 1);
    EXPECT_EQ(zrhash__lookup(&table, "a"), word(3));
    zrhash__fini(&table);
    EXPECT_EQ(counting.live, 0);
    for (size_t size : counting.sizes) EXPECT_EQ(size, sizeof(zrhashnode_s));
}

TEST(ZrHash, RandomOperationsMatchUnorderedMap) {
    // Two copies of each key text, so that replacement of the stored key pointer shows.
    constexpr int kKeys = 600;
    // The table stores c_str() pointers into these strings. Both vectors are filled before the
    // first put, because later growth could move the strings and leave those pointers dangling.
    std::vector<std::string> copyA, copyB;
    for (int i = 0; i < kKeys; i++) {
        copyA.push_back("key-" + std::to_string(i * 7919));
        copyB.push_back(copyA.back());
    }
    struct Ref {
        const char* key;
        uintptr_t value;
    };
    // Looked up by text, as the table does, while Ref remembers which of the two copies was passed
    // last.
    std::unordered_map<std::string, Ref> ref;
    CountingAllocator counting;
    zrhash_s* table = nullptr;
    ASSERT_EQ(zrhash__new(&table, zrhash__str, zrcmp__str, 13, &counting.base), 0);

    // The seed is fixed and the generator's sequence is set by the C++ standard, so a failing step
    // comes back on the next run.
    std::mt19937 rng(20240601);
    // Values grow with each put and so do not repeat, which exposes a stale one. They start above
    // zero, so a null from lookup can only mean an absent key.
    uintptr_t nextValue = 2;
    for (int step = 0; step < 40000; step++) {
        int k = int(rng() % kKeys);
        const std::string& text = copyA[k];
        // Of 100 draws about 45 store, 30 read, 24 remove and one purges, which makes some 400
        // purges in 40000 steps.
        unsigned op = rng() % 100;
        if (op < 45) {
            const char* key = (rng() & 1) ? copyA[k].c_str() : copyB[k].c_str();
            uintptr_t value = nextValue++;
            ASSERT_EQ(zrhash__put(table, key, word(value)), 0);
            ref[text] = {key, value};
        } else if (op < 75) {
            const void* storedKey = nullptr;
            void* value = nullptr;
            int rc = zrhash__get(table, text.c_str(), &storedKey, &value);
            auto it = ref.find(text);
            if (it == ref.end()) {
                ASSERT_EQ(rc, -3);
                ASSERT_EQ(zrhash__lookup(table, text.c_str()), nullptr);
            } else {
                ASSERT_EQ(rc, 0);
                ASSERT_EQ(storedKey, it->second.key);
                ASSERT_EQ(value, word(it->second.value));
            }
        } else if (op < 99) {
            const void* storedKey = nullptr;
            int rc = zrhash__remove(table, text.c_str(), &storedKey, nullptr);
            auto it = ref.find(text);
            if (it == ref.end()) {
                ASSERT_EQ(rc, -3);
            } else {
                ASSERT_EQ(rc, 0);
                ASSERT_EQ(storedKey, it->second.key);
                ref.erase(it);
            }
        } else {
            int expected = 0;
            for (auto it = ref.begin(); it != ref.end();) {
                // Has to be the same rule as acceptOdd, since the number erased here is what purge
                // must return.
                if (it->second.value & 1) {
                    it = ref.erase(it);
                    expected++;
                } else {
                    ++it;
                }
            }
            ASSERT_EQ(zrhash__purge(table, acceptOdd, nullptr), expected);
        }
        if (step % 500 == 0) {
            ASSERT_EQ(zrhash__count(table), int(ref.size()));
            // Equality with the entry count also shows that the table record and its buckets do
            // not come from this allocator.
            ASSERT_EQ(counting.live, int(ref.size()));
        }
    }
    ASSERT_EQ(zrhash__count(table), int(ref.size()));
    // Destroying a table that still has entries must give their nodes back, as the live count then
    // confirms.
    zrhash__destroy(table);
    EXPECT_EQ(counting.live, 0);
}

TEST(ZrList, EdgeCases) {
    zrlist_s* list = nullptr;
    ASSERT_EQ(zrlist__new(&list), 0);
    EXPECT_EQ(list->allocator, zrlist__defaultAllocator());
    // Popping from an empty list gives null and must leave the count at 0 instead of stepping
    // below it.
    EXPECT_EQ(zrlist__popFront(list), nullptr);
    EXPECT_EQ(list->count, 0u);
    EXPECT_EQ(zrlist__remove(list, word(1)), -3);
    ASSERT_EQ(zrlist__insertBefore(list, nullptr, word(1)), 0);
    ASSERT_EQ(zrlist__insertAfter(list, nullptr, word(2)), 0);  // null appends too
    ASSERT_EQ(zrlist__prepend(list, word(0)), 0);
    EXPECT_EQ(listValues(list), (std::vector<void*>{word(0), word(1), word(2)}));

    std::string a = "alpha", b = "beta";
    ASSERT_EQ(zrlist__append(list, a.data()), 0);
    ASSERT_EQ(zrlist__append(list, b.data()), 0);
    // With a null comparator the stored pointers themselves are compared.
    EXPECT_EQ(zrlist__find(list, word(2), nullptr)->value, word(2));
    EXPECT_EQ(zrlist__find(list, word(7), nullptr), nullptr);
    // The comparator receives the sought key first and the stored value second. Values below 16
    // come from word() and are no readable addresses, so they count as different before zrcmp__str
    // would read them.
    zrlistnode_s* found = zrlist__find(list, "beta", [](const void* k, const void* v) {
        return reinterpret_cast<uintptr_t>(v) < 16 ? 1 : zrcmp__str(k, v);
    });
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->value, b.data());
    EXPECT_EQ(zrlist__popFront(list), word(0));
    // Returns 0 on success, unlike zrhash__clear, which returns how many entries it dropped.
    EXPECT_EQ(zrlist__clear(list), 0);
    EXPECT_EQ(list->count, 0u);
    EXPECT_EQ(list->head, nullptr);
    EXPECT_EQ(zrlist__destroy(list), 0);
    EXPECT_EQ(zrlist__destroy(nullptr), 0);

    CountingAllocator counting;
    ASSERT_EQ(zrlist__newWithAllocator(&list, &counting.base), 0);
    ASSERT_EQ(zrlist__append(list, word(1)), 0);
    counting.refuse = true;
    EXPECT_EQ(zrlist__append(list, word(2)), -19);
    EXPECT_EQ(zrlist__insertBefore(list, list->head, word(2)), -19);
    EXPECT_EQ(list->count, 1u);
    // After the two refused inserts the single node must still be both ends of the list.
    EXPECT_EQ(list->head, list->tail);
    zrlist__destroy(list);
    EXPECT_EQ(counting.live, 0);
    for (size_t size : counting.sizes) EXPECT_EQ(size, sizeof(zrlistnode_s));
}

TEST(ZrList, RandomOperationsMatchStdList) {
    CountingAllocator counting;
    zrlist_s* list = nullptr;
    ASSERT_EQ(zrlist__newWithAllocator(&list, &counting.base), 0);
    std::list<void*> ref;
    std::mt19937 rng(77);
    uintptr_t nextValue = 1;
    for (int step = 0; step < 20000; step++) {
        // 0 to 3 insert, 4 to 6 remove, 7 searches and 8 occasionally clears. Above 200 elements
        // an insert is shifted by four, so that op 2 becomes 6 and the list can't grow further.
        unsigned op = rng() % 9;
        // Grow while small, shrink while large, so the length wanders around 100.
        if (ref.size() > 200 && op < 4) op += 4;
        // The check for empty avoids a remainder by zero. Index 0 then makes refAt equal to end()
        // and nodeAt return null.
        size_t index = ref.empty() ? 0 : rng() % ref.size();
        auto refAt = std::next(ref.begin(), std::ptrdiff_t(index));
        switch (op) {
            case 0:
                ASSERT_EQ(zrlist__append(list, word(nextValue)), 0);
                // The value is used for both containers before it is incremented, so they receive
                // the same one and it stays unique.
                ref.push_back(word(nextValue++));
                break;
            case 1:
                ASSERT_EQ(zrlist__prepend(list, word(nextValue)), 0);
                ref.push_front(word(nextValue++));
                break;
            case 2:
                ASSERT_EQ(zrlist__insertBefore(list, nodeAt(list, index), word(nextValue)), 0);
                ref.insert(refAt, word(nextValue++));
                break;
            case 3:
                ASSERT_EQ(zrlist__insertAfter(list, nodeAt(list, index), word(nextValue)), 0);
                // On an empty list the null node makes the call append. The reference needs its
                // own branch there, because stepping past end() is undefined.
                ref.insert(ref.empty() ? ref.end() : std::next(refAt), word(nextValue++));
                break;
            case 4:
                if (ref.empty()) break;
                ASSERT_EQ(zrlist__removeNode(list, nodeAt(list, index)), 0);
                ref.erase(refAt);
                break;
            case 5:
                ASSERT_EQ(zrlist__popFront(list), ref.empty() ? nullptr : ref.front());
                if (!ref.empty()) ref.pop_front();
                break;
            case 6: {
                // An existing value or one never stored.
                void* value = (rng() & 1) && !ref.empty() ? *refAt : word(nextValue + 1000);
                int rc = zrlist__remove(list, value);
                auto it = std::find(ref.begin(), ref.end(), value);
                ASSERT_EQ(rc, it == ref.end() ? -3 : 0);
                if (it != ref.end()) ref.erase(it);
                break;
            }
            case 7: {
                void* value = ref.empty() ? word(5) : *refAt;
                zrlistnode_s* node = zrlist__find(list, value, nullptr);
                ASSERT_EQ(node != nullptr, !ref.empty());
                if (node) {
                    ASSERT_EQ(node->value, value);
                }
                break;
            }
            default:
                // Reached in one step of nine and then taken once in fifty, so a full clear
                // happens about 44 times in the run.
                if (rng() % 50 == 0) {
                    ASSERT_EQ(zrlist__clear(list), 0);
                    ref.clear();
                }
                break;
        }
        ASSERT_NO_FATAL_FAILURE(expectListMatches(list, ref)) << "step " << step;
        ASSERT_EQ(counting.live, int(ref.size()));
    }
    zrlist__destroy(list);
    EXPECT_EQ(counting.live, 0);
}
