/*
 * Exercises a red-black tree that keeps equal keys in insertion order, and a least-recently-used
 * cache that holds two such trees, one in key order and one in age order. Short cases pin down
 * ordering, status codes and log text, while the long random runs apply each operation both to the
 * real structure and to a model made of standard containers, then compare the two. The structural
 * checks follow the node links directly, so damage shows even when lookups still answer correctly.
 * The allocator and the eviction record are handed over as context pointers and have to outlive
 * the tree or cache that reports to them.
 */
#include "runtime/zrtree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <list>
#include <map>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/zrlog.h"
#include "tests/support/logcapture.h"

namespace {

// The tests compare or print these pointers as plain identities and do not dereference them, so
// small numbers will do.
void* word(uintptr_t v) {
    return reinterpret_cast<void*>(v);
}
uintptr_t num(const void* p) {
    return reinterpret_cast<uintptr_t>(p);
}

// Passes its own address as the context, which is how the static callbacks reach the counters. A
// copy would still point at the original, so an instance has to be used in place.
struct CountingAllocator {
    zrallocator_s base{alloc, release, this};
    int live = 0;
    // While set, alloc answers null and leaves the counters alone, which imitates running out of
    // memory.
    bool refuse = false;
    // Released addresses in order, kept for comparison only because the memory behind them is
    // gone.
    std::vector<void*> freed;
    std::set<size_t> sizes;

    static void* alloc(zrallocator_s* a, size_t size, const void*, void*) {
        auto* self = static_cast<CountingAllocator*>(a->context);
        if (self->refuse) return nullptr;
        self->live++;
        self->sizes.insert(size);
        return malloc(size);
    }
    static void release(zrallocator_s* a, void* node, size_t size) {
        auto* self = static_cast<CountingAllocator*>(a->context);
        self->live--;
        self->freed.push_back(node);
        // Fills the block first, so that a stale read is likelier to meet 0xEE bytes than
        // believable old links. The size comes from the caller and must not exceed what was
        // allocated.
        memset(node, 0xEE, size);
        free(node);
    }
};

// Red-black rules, parent links, key order and the count; answers the black height.
int checkSubtree(zrtree_s* tree, zrtreenode_s* n, zrtreenode_s* parent, int* nodes) {
    // A missing child counts as one black level, so a lone black node answers 2 and a lone red one
    // answers 1.
    if (!n) return 1;
    EXPECT_EQ(n->parent, parent);
    (*nodes)++;
    if (n->colour == 1) {
        EXPECT_FALSE(n->left && n->left->colour == 1) << "red node with a red child";
        EXPECT_FALSE(n->right && n->right->colour == 1) << "red node with a red child";
    } else {
        EXPECT_EQ(n->colour, 0);
    }
    // Equal keys may sit on either side, because a rotation can carry one from the right to the
    // left, so both comparisons admit 0. Only direct children are compared here; the order of the
    // whole tree is covered by comparing walks with expected lists.
    if (n->left) {
        EXPECT_LE(tree->cmp(n->left->key, n->key), 0);
    }
    if (n->right) {
        EXPECT_GE(tree->cmp(n->right->key, n->key), 0);
    }
    int lh = checkSubtree(tree, n->left, n, nodes);
    int rh = checkSubtree(tree, n->right, n, nodes);
    EXPECT_EQ(lh, rh) << "black heights differ";
    return lh + (n->colour == 0 ? 1 : 0);
}

// Counts the nodes afresh through the child links and holds the result against the tree's own
// count. Its checks are non-fatal, so one call can report several broken rules and the caller
// keeps running.
void checkInvariants(zrtree_s* tree) {
    if (tree->root) {
        EXPECT_EQ(tree->root->colour, 0);
    }
    int nodes = 0;
    checkSubtree(tree, tree->root, nullptr, &nodes);
    EXPECT_EQ(nodes, int(tree->count));
}

// Collects values rather than keys: the tests give each node its own value, so nodes with equal
// keys can still be told apart.
int collect(zrtree_s*, zrtreenode_s* node, void* user) {
    static_cast<std::vector<uintptr_t>*>(user)->push_back(num(node->value));
    return 0;
}

// Takes the walk as a parameter so that in-order, pre-order and post-order share one helper. Flag
// 0 visits left before right, and 1 mirrors that.
std::vector<uintptr_t> walked(int (*walk)(zrtree_s*, int, zrtree_walk_fn, void*), zrtree_s* tree,
                              int flag) {
    std::vector<uintptr_t> out;
    walk(tree, flag, collect, &out);
    return out;
}

// The keys are copied during the callback and stay readable later; the entry pointers are good
// only for comparing identities once the cache has let go of them.
struct Evictions {
    std::vector<zrcacheentry_s*> entries;
    std::vector<std::string> keys;
};

// Reads the key as a C string, so it suits only caches whose keys are text.
void recordEviction(zrcache_s*, zrcacheentry_s* entry, void* user) {
    auto* ev = static_cast<Evictions*>(user);
    ev->entries.push_back(entry);
    ev->keys.push_back(static_cast<const char*>(entry->key));
}

}  // namespace

TEST(ZrTree, EqualKeysKeepInsertionOrder) {
    zrtree_s* tree = nullptr;
    ASSERT_EQ(zrtree__new(&tree, zrcmp__str), 0);
    ASSERT_NE(zrtree__insert(tree, "b", word(10)), nullptr);
    zrtreenode_s* first = zrtree__insert(tree, "k", word(1));
    zrtree__insert(tree, "a", word(11));
    zrtree__insert(tree, "k", word(2));
    zrtreenode_s* third = zrtree__insert(tree, "k", word(3));
    zrtree__insert(tree, "z", word(12));
    // Forward, the run of k reads oldest first as 1, 2, 3. Backward, the whole sequence is
    // reversed, the run included.
    EXPECT_EQ(walked(zrtree__walk, tree, 0), (std::vector<uintptr_t>{11, 10, 1, 2, 3, 12}));
    EXPECT_EQ(walked(zrtree__walk, tree, 1), (std::vector<uintptr_t>{12, 3, 2, 1, 10, 11}));
    // A descent that stopped at the first match could meet whichever k sits highest in the tree;
    // the answer has to be the oldest one.
    EXPECT_EQ(zrtree__find(tree, "k"), first);
    EXPECT_EQ(zrtree__findPair(tree, "k", word(3)), third);
    // The value 12 is stored, but under z. Key and value must match on the same node.
    EXPECT_EQ(zrtree__findPair(tree, "k", word(12)), nullptr);
    EXPECT_EQ(zrtree__remove(tree, "k", word(12)), -3);
    EXPECT_EQ(zrtree__remove(tree, "q", word(1)), -3);
    EXPECT_EQ(zrtree__count(tree), 6);

    // The bound is the first node whose key is not less than the probe. "aa" falls between a and b
    // and gives 10, "k" gives the oldest of its run, and "zz" lies beyond z and gives none.
    struct Case {
        const char* key;
        uintptr_t want;  // 0: none
    } bounds[] = {{"", 11}, {"a", 11}, {"aa", 10}, {"k", 1}, {"j", 1}, {"ka", 12}, {"zz", 0}};
    for (const Case& c : bounds) {
        zrtreenode_s* n = zrtree__lowerBound(tree, c.key);
        EXPECT_EQ(n ? num(n->value) : 0, c.want) << c.key;
    }
    EXPECT_EQ(num(zrtree__first(tree)->value), 11u);
    EXPECT_EQ(num(zrtree__last(tree)->value), 12u);
    EXPECT_EQ(zrtree__prev(tree, zrtree__first(tree)), nullptr);
    EXPECT_EQ(zrtree__next(tree, zrtree__last(tree)), nullptr);
    EXPECT_EQ(zrtree__destroy(tree), 0);
    EXPECT_EQ(zrtree__destroy(nullptr), 0);
}

TEST(ZrTree, PreAndPostOrderWalks) {
    zrtree_s tree;
    ASSERT_EQ(zrtree__init(&tree, zrcmp__ptr, nullptr), 0);
    // Inserting 2 first puts it at the root with 1 and 3 below, and no rotation is needed, so the
    // expected orders follow directly.
    for (uintptr_t v : {2, 1, 3}) zrtree__insert(&tree, word(v), word(v));
    EXPECT_EQ(walked(zrtree__walkPre, &tree, 0), (std::vector<uintptr_t>{2, 1, 3}));
    // Flag 1 swaps the two sides but not the root's place, which stays first in pre-order and last
    // in post-order.
    EXPECT_EQ(walked(zrtree__walkPre, &tree, 1), (std::vector<uintptr_t>{2, 3, 1}));
    EXPECT_EQ(walked(zrtree__walkPost, &tree, 0), (std::vector<uintptr_t>{1, 3, 2}));
    EXPECT_EQ(walked(zrtree__walkPost, &tree, 1), (std::vector<uintptr_t>{3, 1, 2}));
    EXPECT_EQ(zrtree__clear(&tree), 0);
    EXPECT_EQ(tree.root, nullptr);
    EXPECT_EQ(zrtree__count(&tree), 0);
    EXPECT_EQ(zrtree__first(&tree), nullptr);
    EXPECT_EQ(walked(zrtree__walk, &tree, 0), std::vector<uintptr_t>{});
}

// Callers may hold node pointers across removals. A node with two children therefore has to be
// replaced by relinking its successor, not by copying the successor's contents into it.
TEST(ZrTree, RemovingANodeWithTwoChildrenMovesNoOtherNode) {
    CountingAllocator counting;
    zrtree_s tree;
    ASSERT_EQ(zrtree__init(&tree, zrcmp__ptr, &counting.base), 0);
    std::vector<zrtreenode_s*> nodes;
    for (uintptr_t v = 1; v <= 15; v++) nodes.push_back(zrtree__insert(&tree, word(v), word(v)));
    zrtreenode_s* victim = tree.root;
    ASSERT_TRUE(victim->left && victim->right);
    // Looked up before the removal, while the victim's links can still be followed.
    zrtreenode_s* successor = zrtree__next(&tree, victim);
    uintptr_t successorValue = num(successor->value);
    ASSERT_EQ(zrtree__removeNode(&tree, victim), 0);
    // Copying contents would release the successor's block here instead of the victim's.
    ASSERT_EQ(counting.freed, std::vector<void*>{victim});
    EXPECT_EQ(num(successor->value), successorValue);
    EXPECT_EQ(tree.root, successor);  // the successor node itself took the place
    for (zrtreenode_s* n : nodes) {
        // The victim's memory is already freed, so its pointer may be compared but its key and
        // value must not be read.
        if (n != victim) {
            EXPECT_EQ(zrtree__findPair(&tree, n->key, n->value), n);
        }
    }
    checkInvariants(&tree);
    zrtree__clear(&tree);
    EXPECT_EQ(counting.live, 0);
    EXPECT_EQ(counting.sizes, std::set<size_t>{sizeof(zrtreenode_s)});
}

TEST(ZrTree, BadArgumentsAndRefusedNodes) {
    zrtree_s tree;
    EXPECT_EQ(zrtree__init(nullptr, zrcmp__ptr, nullptr), -15);
    EXPECT_EQ(zrtree__init(&tree, nullptr, nullptr), -6);
    // Starts as a non-null junk pointer, so the null seen after the failed call must have been
    // written by that call.
    zrtree_s* out = reinterpret_cast<zrtree_s*>(word(1));
    EXPECT_EQ(zrtree__new(&out, nullptr), -6);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(zrtree__insert(nullptr, word(1), word(1)), nullptr);
    EXPECT_EQ(zrtree__find(nullptr, word(1)), nullptr);
    EXPECT_EQ(zrtree__count(nullptr), 0);

    CountingAllocator counting;
    ASSERT_EQ(zrtree__newWithAllocator(&out, zrcmp__ptr, &counting.base), 0);
    ASSERT_NE(zrtree__insert(out, word(1), word(1)), nullptr);
    // A refused node has to leave the tree as it was, with one entry and valid links. The flag
    // stays set to the end, so destroying the tree must work without new memory.
    counting.refuse = true;
    EXPECT_EQ(zrtree__insert(out, word(2), word(2)), nullptr);
    EXPECT_EQ(zrtree__count(out), 1);
    checkInvariants(out);
    zrtree__destroy(out);
    EXPECT_EQ(counting.live, 0);
}

TEST(ZrTree, RandomOperationsMatchMultimap) {
    // Keys are int64 values; each value exists at two addresses so that equal keys are also
    // distinct pointers.
    constexpr int kKeys = 400;
    // Nodes keep the key pointers they are given, so these vectors must not be resized while the
    // tree is in use.
    std::vector<int64_t> keysA(kKeys), keysB(kKeys);
    // Keys run from -500 to 697 in steps of 3, so a probe one above or below a key matches
    // nothing.
    for (int i = 0; i < kKeys; i++) keysA[i] = keysB[i] = int64_t(i) * 3 - 500;

    CountingAllocator counting;
    zrtree_s tree;
    ASSERT_EQ(zrtree__init(&tree, zrcmp__int64, &counting.base), 0);
    std::multimap<int64_t, uintptr_t> ref;
    // Remembers each node's address from its insertion on, to show later that other operations did
    // not move it.
    std::unordered_map<uintptr_t, zrtreenode_s*> handles;
    // The fixed seed repeats the same sequence on each run, so a reported step number can be
    // reproduced.
    std::mt19937 rng(424242);
    // Values start at 1 and do not repeat, which leaves 0 free to mean that there is no node.
    uintptr_t nextValue = 1;

    auto refFindPair = [&](int64_t key, uintptr_t value) {
        auto range = ref.equal_range(key);
        for (auto it = range.first; it != range.second; ++it) {
            if (it->second == value) return it;
        }
        return ref.end();
    };
    // Requires a non-empty model, since a remainder by 0 is undefined; callers test for that
    // first.
    auto randomStored = [&]() {
        auto it = ref.begin();
        std::advance(it, std::ptrdiff_t(rng() % ref.size()));
        return it;
    };

    for (int step = 0; step < 30000; step++) {
        // Below 50 inserts, up to 64 removes by pair, up to 79 removes by handle, up to 84 tries a
        // missing pair, and the rest searches. With an empty model both removals fall through to
        // the missing pair. In an oversized tree a 10 becomes 60 and removes instead of inserting.
        unsigned op = rng() % 100;
        int k = int(rng() % kKeys);
        // Keep the size wandering between a few hundred and about two thousand.
        if (ref.size() > 2000 && op < 50) op += 50;
        if (op < 50) {
            int64_t* key = (rng() & 1) ? &keysA[k] : &keysB[k];
            zrtreenode_s* n = zrtree__insert(&tree, key, word(nextValue));
            ASSERT_NE(n, nullptr);
            // Compares addresses, not numbers: the node must hold the very pointer that was passed
            // in.
            ASSERT_EQ(n->key, key);
            ref.emplace(*key, nextValue);  // multimap: after equal keys, as the tree must
            handles[nextValue++] = n;
        } else if (op < 65 && !ref.empty()) {
            // Remove by key and value, from the middle of runs of equal keys too.
            auto it = randomStored();
            int64_t key = it->first;
            uintptr_t value = it->second;
            // The key is a local copy at an address the tree does not hold, so the match has to
            // come from the comparison function.
            ASSERT_EQ(zrtree__remove(&tree, &key, word(value)), 0);
            ref.erase(it);
            handles.erase(value);
        } else if (op < 80 && !ref.empty()) {
            auto it = randomStored();
            zrtreenode_s* node = handles[it->second];
            ASSERT_EQ(num(node->value), it->second);  // the handle survived other removals
            ASSERT_EQ(zrtree__removeNode(&tree, node), 0);
            // The handle goes first because its value is read through the iterator, which the
            // erase below invalidates.
            handles.erase(it->second);
            ref.erase(it);
        } else if (op < 85) {
            int64_t key = keysA[k];
            // This value has not been handed out yet, so the pair is missing even when the key is
            // stored.
            uintptr_t absent = nextValue + 7;
            ASSERT_EQ(zrtree__remove(&tree, &key, word(absent)), -3);
            ASSERT_EQ(refFindPair(key, absent), ref.end());
        } else {
            int64_t key = keysA[k] + int64_t(rng() % 3) - 1;  // between stored keys as well
            zrtreenode_s* found = zrtree__find(&tree, &key);
            auto range = ref.equal_range(key);
            if (range.first == range.second) {
                ASSERT_EQ(found, nullptr);
            } else {
                ASSERT_NE(found, nullptr);
                ASSERT_EQ(num(found->value), range.first->second);  // first inserted
            }
            zrtreenode_s* lower = zrtree__lowerBound(&tree, &key);
            auto refLower = ref.lower_bound(key);
            ASSERT_EQ(lower ? num(lower->value) : 0, refLower == ref.end() ? 0 : refLower->second);
        }
        ASSERT_EQ(tree.count, ref.size());
        // A full comparison takes time in proportion to the size, so it runs at each of the first
        // 300 steps, while the tree is small, and after that once in 250.
        if (step % 250 == 0 || step < 300) {
            ASSERT_NO_FATAL_FAILURE(checkInvariants(&tree));
            std::vector<uintptr_t> want;
            for (auto& kv : ref) want.push_back(kv.second);
            ASSERT_EQ(walked(zrtree__walk, &tree, 0), want) << "step " << step;
            std::reverse(want.begin(), want.end());
            ASSERT_EQ(walked(zrtree__walk, &tree, 1), want) << "step " << step;
            ASSERT_EQ(counting.live, int(ref.size()));
            // The checks in checkInvariants are non-fatal and pass the macro above unnoticed; this
            // ends the run at the first bad checkpoint.
            if (::testing::Test::HasFailure()) FAIL() << "step " << step;
        }
    }
    // Drain in random order, checking the rules as the tree shrinks.
    while (!ref.empty()) {
        auto it = randomStored();
        ASSERT_EQ(zrtree__removeNode(&tree, handles[it->second]), 0);
        handles.erase(it->second);
        ref.erase(it);
        // The size 0 is a multiple of 97 too, so the emptied tree is checked as well.
        if (ref.size() % 97 == 0) {
            ASSERT_NO_FATAL_FAILURE(checkInvariants(&tree));
        }
    }
    EXPECT_EQ(tree.root, nullptr);
    EXPECT_EQ(counting.live, 0);
}

TEST(ZrCache, LeastRecentlyUsedIsEvicted) {
    Evictions ev;
    zrcache_s* cache = nullptr;
    ASSERT_EQ(zrcache__new(&cache, zrcmp__str, 2, recordEviction, &ev), 0);
    zrcacheentry_s* k1 = zrcache__put(cache, "k1", word(1));
    zrcacheentry_s* k2 = zrcache__put(cache, "k2", word(2));
    ASSERT_TRUE(k1 && k2);
    EXPECT_EQ(k1->created, k1->lastUsed);
    // This get makes k2 the older entry. Without it, the put of k3 would evict k1.
    EXPECT_EQ(zrcache__get(cache, "k1"), k1);
    ASSERT_NE(zrcache__put(cache, "k3", word(3)), nullptr);
    EXPECT_EQ(ev.entries, std::vector<zrcacheentry_s*>{k2});
    EXPECT_EQ(ev.keys, std::vector<std::string>{"k2"});
    EXPECT_EQ(zrcache__count(cache), 2);
    EXPECT_EQ(zrcache__get(cache, "k2"), nullptr);
    EXPECT_EQ(zrcache__get(cache, "k1"), k1);
    EXPECT_NE(zrcache__find(cache, "k3", 1), nullptr);
    // With 0 as the last argument the search settles for the next key above: k2 is gone, so k3
    // answers. Nothing lies above k4, which gives null.
    EXPECT_EQ(zrcache__find(cache, "k2", 0)->value, word(3));  // nearest: k3
    EXPECT_EQ(zrcache__find(cache, "k4", 0), nullptr);
    // An explicit removal reaches the callback as well, so an owner can release values in that one
    // place.
    EXPECT_EQ(zrcache__remove(cache, k1), 0);
    EXPECT_EQ(ev.keys, (std::vector<std::string>{"k2", "k1"}));
    EXPECT_EQ(zrcache__count(cache), 1);
    EXPECT_EQ(zrcache__destroy(cache), 0);  // k3 through the callback too
    EXPECT_EQ(ev.keys, (std::vector<std::string>{"k2", "k1", "k3"}));
    EXPECT_EQ(zrcache__destroy(nullptr), 0);
}

TEST(ZrCache, ExpiryRemovesOnlyIdleEntriesAndOnlyWithAMaximumAge) {
    // Entries are aged by moving their last use back; the oldest stays first in the age order.
    Evictions ev;
    zrcache_s* forever = nullptr;
    ASSERT_EQ(zrcache__new(&forever, zrcmp__str, 8, recordEviction, &ev), 0);
    zrcacheentry_s* old = zrcache__put(forever, "old", nullptr);
    // One year in milliseconds. The product is 31,536,000,000, too large for a 32-bit int, hence
    // the LL.
    old->lastUsed -= 1000LL * 3600 * 24 * 365;
    EXPECT_EQ(zrcache__expire(forever), 0);
    ASSERT_NE(zrcache__put(forever, "new", nullptr), nullptr);
    EXPECT_EQ(zrcache__count(forever), 2);
    zrcache__destroy(forever);
    // Destroying the first cache reported its entries here too, so the record is emptied before
    // the next one.
    ev = {};

    zrcache_s cache;
    ASSERT_EQ(zrcache__init(&cache, zrcmp__str, 8, recordEviction, &ev, 60000), 0);
    zrcacheentry_s* a = zrcache__put(&cache, "a", nullptr);
    zrcacheentry_s* b = zrcache__put(&cache, "b", nullptr);
    // Twice the limit of 60000, so a has expired while b has not.
    a->lastUsed -= 120000;
    EXPECT_EQ(zrcache__expire(&cache), 1);
    EXPECT_EQ(ev.keys, std::vector<std::string>{"a"});
    b->lastUsed -= 120000;
    ASSERT_NE(zrcache__put(&cache, "c", nullptr), nullptr);  // put expires too
    EXPECT_EQ(ev.keys, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(zrcache__count(&cache), 1);
    EXPECT_EQ(zrcache__expire(&cache), 0);
    EXPECT_EQ(zrcache__fini(&cache), 0);
    EXPECT_EQ(ev.keys, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(ZrCache, EqualTimesEvictInTheOrderLastTouched) {
    Evictions ev;
    zrcache_s cache;
    ASSERT_EQ(zrcache__init(&cache, zrcmp__str, 3, recordEviction, &ev, -1), 0);
    zrcacheentry_s* x = zrcache__put(&cache, "x", nullptr);
    zrcacheentry_s* y = zrcache__put(&cache, "y", nullptr);
    zrcacheentry_s* z = zrcache__put(&cache, "z", nullptr);
    // One common time, at or before every reading to come, keeps the age order valid.
    int64_t t = std::min({x->lastUsed, y->lastUsed, z->lastUsed}) - 1000;
    x->lastUsed = y->lastUsed = z->lastUsed = t;
    // Touching x puts it behind y and z, so those two make room for p and q. They share one time,
    // and only the order in which they were last touched decides that y goes first.
    zrcache__get(&cache, "x");
    zrcache__put(&cache, "p", nullptr);
    zrcache__put(&cache, "q", nullptr);
    EXPECT_EQ(ev.keys, (std::vector<std::string>{"y", "z"}));
    zrcache__fini(&cache);
}

TEST(ZrCache, BadArguments) {
    zrcache_s cache;
    zrcache_s* out = reinterpret_cast<zrcache_s*>(word(1));
    EXPECT_EQ(zrcache__init(nullptr, zrcmp__str, 1, nullptr, nullptr, 0), -15);
    // A cache has to hold at least one entry; a capacity of 0 gets the same code as a missing
    // comparison function.
    EXPECT_EQ(zrcache__init(&cache, zrcmp__str, 0, nullptr, nullptr, 0), -6);
    EXPECT_EQ(zrcache__new(&out, nullptr, 4, nullptr, nullptr), -6);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(zrcache__put(nullptr, "k", nullptr), nullptr);
    EXPECT_EQ(zrcache__get(nullptr, "k"), nullptr);
    EXPECT_EQ(zrcache__count(nullptr), 0);
}

TEST(ZrCache, LogLinesAndDump) {
    zrcache_s* cache = nullptr;
    ASSERT_EQ(zrcache__newWithMaxAge(&cache, zrcmp__str, 1, nullptr, nullptr, 3600000), 0);
    qbtest::LogCapture log(ZRLOG_VERBOSE3);
    zrcacheentry_s* a = zrcache__put(cache, "alpha", nullptr);
    zrcacheentry_s* b = zrcache__put(cache, "beta", nullptr);  // evicts alpha
    zrcache__get(cache, "beta");
    zrcache__dump(cache, "DIAG", ZRLOG_INFO);
    char buf[128];
    std::vector<std::string> want;
    snprintf(buf, sizeof buf, "ZRCACHE/17/ + [+0] {%p} alpha\n", static_cast<void*>(a));
    want.push_back(buf);
    snprintf(buf, sizeof buf, "ZRCACHE/17/ + [+0] {%p} beta\n", static_cast<void*>(b));
    want.push_back(buf);
    // This line follows the one for beta because the new entry goes in before the old one leaves:
    // for a moment the cache holds 2 entries with a capacity of 1.
    want.push_back("ZRCACHE/16/Cache Full (2) -- Killing Oldest Node\n");
    // Fatal on purpose, because the fixed indexes up to 6 would otherwise read past the end.
    ASSERT_GE(log.lines().size(), 7u);
    for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(log.lines()[i], want[i]);
    // The age in brackets depends on elapsed time, so only the start and the end of the line are
    // compared. Searching backward from position 0 can match at the start alone.
    EXPECT_EQ(log.lines()[3].rfind("ZRCACHE/17/ - [+", 0), 0u);
    EXPECT_NE(log.lines()[3].find("} alpha\n"), std::string::npos);
    EXPECT_EQ(log.lines()[4].rfind("ZRCACHE/18/ ^ [+", 0), 0u);
    EXPECT_EQ(log.lines()[5], "DIAG/8/ <DUMP>\n");
    EXPECT_NE(log.lines()[6].rfind("DIAG/8/   [+", 0), std::string::npos);
    EXPECT_NE(log.lines()[6].find("} beta\n"), std::string::npos);
    EXPECT_EQ(log.lines().back(), "DIAG/8/ </DUMP>\n");
    zrcache__destroy(cache);

    // Keys that are not text print as pointers.
    zrcache_s* byPtr = nullptr;
    ASSERT_EQ(zrcache__new(&byPtr, zrcmp__ptr, 4, nullptr, nullptr), 0);
    zrcacheentry_s* e = zrcache__put(byPtr, word(0x1234), nullptr);
    snprintf(buf, sizeof buf, "ZRCACHE/17/ + [+0] {%p} %p\n", static_cast<void*>(e), word(0x1234));
    EXPECT_EQ(log.lines().back(), buf);
    zrcache__destroy(byPtr);
}

TEST(ZrCache, RandomOperationsMatchAnLruModel) {
    constexpr int kKeys = 40;
    constexpr int kCapacity = 16;
    std::vector<std::string> keys;
    // The names run from key100 to key217, all with three digits, so text order equals numeric
    // order.
    for (int i = 0; i < kKeys; i++) keys.push_back("key" + std::to_string(100 + i * 3));

    Evictions ev;
    zrcache_s* cache = nullptr;
    ASSERT_EQ(zrcache__new(&cache, zrcmp__str, kCapacity, recordEviction, &ev), 0);
    // The model: recency order (front = least recently used), and key order with equal keys in
    // insertion order.
    std::list<zrcacheentry_s*> recency;
    std::multimap<std::string, zrcacheentry_s*> byKey;
    // Looks for the entry's address, because erasing by key would drop all entries that share that
    // key.
    auto forget = [&](zrcacheentry_s* e) {
        recency.remove(e);
        for (auto it = byKey.begin(); it != byKey.end(); ++it) {
            if (it->second == e) {
                byKey.erase(it);
                break;
            }
        }
    };
    // Use changes only the recency order; the place among the keys stays as it was.
    auto touch = [&](zrcacheentry_s* e) {
        recency.remove(e);
        recency.push_back(e);
    };

    std::mt19937 rng(99);
    for (int step = 0; step < 20000; step++) {
        const std::string& key = keys[rng() % kKeys];
        unsigned op = rng() % 100;
        // Emptied at each step, so the record holds just what this one operation evicted.
        ev.entries.clear();
        if (op < 40) {
            // Picked before the put changes anything. A put adds an entry even when the key is
            // already stored, so at 16 entries the front has to go whatever the key is.
            zrcacheentry_s* victim =
                recency.size() == size_t(kCapacity) ? recency.front() : nullptr;
            zrcacheentry_s* e = zrcache__put(cache, key.c_str(), nullptr);
            ASSERT_NE(e, nullptr);
            if (victim) {
                ASSERT_EQ(ev.entries, std::vector<zrcacheentry_s*>{victim}) << "step " << step;
                forget(victim);
            } else {
                ASSERT_TRUE(ev.entries.empty());
            }
            recency.push_back(e);
            byKey.emplace(key, e);
        } else if (op < 70) {
            zrcacheentry_s* e = zrcache__get(cache, key.c_str());
            auto it = byKey.find(key);
            ASSERT_EQ(e, it == byKey.end() ? nullptr : it->second);
            if (e) touch(e);
        } else if (op < 85) {
            // Probe between stored keys as well ("key101" falls between "key100" and "key103").
            std::string probe = rng() & 1 ? key : key.substr(0, key.size() - 1) + "1";
            // The nearest entry counts as used, just like an exact hit. A probe above all stored
            // keys answers null and leaves the recency order alone.
            zrcacheentry_s* e = zrcache__getNearest(cache, probe.c_str());
            auto it = byKey.lower_bound(probe);
            ASSERT_EQ(e, it == byKey.end() ? nullptr : it->second);
            if (e) touch(e);
        } else if (!recency.empty()) {
            auto it = recency.begin();
            std::advance(it, std::ptrdiff_t(rng() % recency.size()));
            zrcacheentry_s* e = *it;
            ASSERT_EQ(zrcache__remove(cache, e), 0);
            ASSERT_EQ(ev.entries, std::vector<zrcacheentry_s*>{e});
            forget(e);
        }
        ASSERT_EQ(zrcache__count(cache), int(recency.size()));
        if (step % 100 == 0) {
            std::vector<void*> age, keyOrder;
            // Reads the cache's own trees: byAge has to list the entries from least to most
            // recently used, and byKey in key order with duplicates as inserted.
            for (zrtreenode_s* n = zrtree__first(&cache->byAge); n;
                 n = zrtree__next(&cache->byAge, n)) {
                age.push_back(n->value);
            }
            for (zrtreenode_s* n = zrtree__first(&cache->byKey); n;
                 n = zrtree__next(&cache->byKey, n)) {
                keyOrder.push_back(n->value);
            }
            ASSERT_EQ(age, std::vector<void*>(recency.begin(), recency.end()));
            std::vector<void*> wantKeys;
            for (auto& kv : byKey) wantKeys.push_back(kv.second);
            ASSERT_EQ(keyOrder, wantKeys);
            checkInvariants(&cache->byAge);
            checkInvariants(&cache->byKey);
        }
    }
    ev.entries.clear();
    // The model is not updated by the clear, so its size tells how many callbacks to expect.
    size_t left = recency.size();
    zrcache__clear(cache);
    EXPECT_EQ(ev.entries.size(), left);
    EXPECT_EQ(zrcache__count(cache), 0);
    zrcache__destroy(cache);
}
