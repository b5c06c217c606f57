// Red-black tree with parent links (no sentinel), and the least-recently-used cache on two trees.
#include "runtime/zrtree.h"

#include <cstdlib>

#include "runtime/zrerror.h"
#include "runtime/zrlog.h"
#include "runtime/zrthread.h"

namespace {

// Keeps a red-black tree whose links the code rewrites in place, and builds a least-recently-used
// cache from two such trees. Inserts and removals go through linkNode and unlinkNode, which
// restore the colour rules by rotation; searches and walks only read the links. A cache entry
// hangs in both trees at once, by the caller's key and by its last use, and remembers both nodes
// so that it can be taken out without a search. A lookup in the cache moves the entry to the
// newest end of the age tree, so eviction and expiry just take the first node there.
const char* const kTreeTag = "ZRTREE";
const char* const kCacheTag = "ZRCACHE";
constexpr int kRed = 1;
constexpr int kBlack = 0;

// A missing child counts as black, so the repair loops can ask about an uncle, a sibling or a
// sibling's child without a null check first.
bool isRed(const zrtreenode_s* n) {
    return n && n->colour == kRed;
}

// Requires a non-null node; callers test the root or child before the call.
zrtreenode_s* minimum(zrtreenode_s* n) {
    while (n->left) n = n->left;
    return n;
}

zrtreenode_s* maximum(zrtreenode_s* n) {
    while (n->right) n = n->right;
    return n;
}

// Puts `with` where `old` hangs from its parent (with may be null).
void replaceChild(zrtree_s* tree, zrtreenode_s* old, zrtreenode_s* with) {
    zrtreenode_s* parent = old->parent;
    if (!parent) {
        tree->root = with;
    } else if (parent->left == old) {
        parent->left = with;
    } else {
        parent->right = with;
    }
    // Only the link from above and the new parent are set. The children of `with` and the links of
    // `old` stay as they were, so callers must move these themselves.
    if (with) with->parent = parent;
}

// Requires a right child. With x = 10, its right child 20 and 20's left child 15, the result is 20
// on top, 10 as its left child and 15 as the right child of 10; the order 10, 15, 20 is kept.
void rotateLeft(zrtree_s* tree, zrtreenode_s* x) {
    zrtreenode_s* y = x->right;
    x->right = y->left;
    if (y->left) y->left->parent = x;
    // Must run before x->parent changes, because replaceChild finds the place to fill through the
    // old parent of x.
    replaceChild(tree, x, y);
    y->left = x;
    x->parent = y;
}

void rotateRight(zrtree_s* tree, zrtreenode_s* x) {
    zrtreenode_s* y = x->left;
    x->left = y->right;
    if (y->right) y->right->parent = x;
    replaceChild(tree, x, y);
    y->right = x;
    x->parent = y;
}

// Links a node whose key and value are set; equal keys go to the right so that they stay in
// insertion order.
void linkNode(zrtree_s* tree, zrtreenode_s* z) {
    zrtreenode_s* parent = nullptr;
    zrtreenode_s** link = &tree->root;
    while (*link) {
        parent = *link;
        link = tree->cmp(z->key, parent->key) < 0 ? &parent->left : &parent->right;
    }
    // Every link and the colour are set here, so a node fresh from an allocator and one just
    // unlinked by touch can both be passed in.
    z->left = z->right = nullptr;
    z->parent = parent;
    // A red node leaves the number of black nodes on each path unchanged; the only rule it can
    // break is that a red node has no red parent, which the loop below repairs.
    z->colour = kRed;
    *link = z;
    tree->count++;

    while (isRed(z->parent)) {
        zrtreenode_s* p = z->parent;
        zrtreenode_s* g = p->parent;  // exists: a red parent is never the root
        if (p == g->left) {
            zrtreenode_s* uncle = g->right;
            // With a red uncle, recolouring is enough: the blackness of g moves down to both its
            // children. As g is now red, it may clash with its own parent, so the loop goes on
            // from there.
            if (isRed(uncle)) {
                p->colour = uncle->colour = kBlack;
                g->colour = kRed;
                z = g;
                continue;
            }
            // An inner grandchild is first rotated to the outside, since a single rotation at g
            // would leave the two red nodes adjacent. Afterwards z is the lower of the two again
            // and p the upper.
            if (z == p->right) {
                rotateLeft(tree, p);
                z = p;
                p = z->parent;
            }
            // p takes over the place and black colour of g, so nothing above changes and the loop
            // ends.
            p->colour = kBlack;
            g->colour = kRed;
            rotateRight(tree, g);
        } else {
            zrtreenode_s* uncle = g->left;
            if (isRed(uncle)) {
                p->colour = uncle->colour = kBlack;
                g->colour = kRed;
                z = g;
                continue;
            }
            if (z == p->left) {
                rotateRight(tree, p);
                z = p;
                p = z->parent;
            }
            // Adding 10, 20, 30 in turn ends here: z is 30, p is 20 and g is 10 with no uncle. 20
            // turns black, 10 red, and the left rotation makes 20 the root over 10 and 30.
            p->colour = kBlack;
            g->colour = kRed;
            rotateLeft(tree, g);
        }
    }
    // Covers the first node of an empty tree and a recolouring that climbed up to the root.
    tree->root->colour = kBlack;
}

// Paths through x are one black node short after a black node was taken out. x may be null, which
// is why its parent comes as a separate argument; the loop pushes the shortage upwards or settles
// it with rotations.
void repairAfterUnlink(zrtree_s* tree, zrtreenode_s* x, zrtreenode_s* parent) {
    while (x != tree->root && !isRed(x)) {
        if (x == parent->left) {
            // The sibling cannot be null here: its side still has at least one black node more
            // than the side of x.
            zrtreenode_s* w = parent->right;
            // A red sibling is rotated above the parent, which gives x a black sibling without
            // changing any black count, so the cases below need only handle a black one.
            if (isRed(w)) {
                w->colour = kBlack;
                parent->colour = kRed;
                rotateLeft(tree, parent);
                w = parent->right;
            }
            // Making the sibling red shortens its side too, so both sides match and the shortage
            // moves to the parent. If that parent is red, the loop stops and the last line paints
            // it black.
            if (!isRed(w->left) && !isRed(w->right)) {
                w->colour = kRed;
                x = parent;
                parent = x->parent;
            } else {
                // Only the near child of the sibling is red. This rotation turns it into the far
                // child, which the final rotation needs.
                if (!isRed(w->right)) {
                    w->left->colour = kBlack;
                    w->colour = kRed;
                    rotateRight(tree, w);
                    w = parent->right;
                }
                // The sibling takes the parent's place and colour, and the parent comes down as an
                // extra black node on the side of x. That settles the shortage; setting x to the
                // root ends the loop.
                w->colour = parent->colour;
                parent->colour = kBlack;
                w->right->colour = kBlack;
                rotateLeft(tree, parent);
                x = tree->root;
                parent = nullptr;
            }
        } else {
            zrtreenode_s* w = parent->left;
            if (isRed(w)) {
                w->colour = kBlack;
                parent->colour = kRed;
                rotateRight(tree, parent);
                w = parent->left;
            }
            if (!isRed(w->left) && !isRed(w->right)) {
                w->colour = kRed;
                x = parent;
                parent = x->parent;
            } else {
                if (!isRed(w->left)) {
                    w->right->colour = kBlack;
                    w->colour = kRed;
                    rotateLeft(tree, w);
                    w = parent->left;
                }
                w->colour = parent->colour;
                parent->colour = kBlack;
                w->left->colour = kBlack;
                rotateRight(tree, parent);
                x = tree->root;
                parent = nullptr;
            }
        }
    }
    // A red x absorbs the missing black by changing colour. x is null when the last node was
    // removed.
    if (x) x->colour = kBlack;
}

// Unlinks z without freeing it. With two children, z's successor node itself moves into z's
// place (links and colour), so no other node changes identity or key.
void unlinkNode(zrtree_s* tree, zrtreenode_s* z) {
    zrtreenode_s* x;
    zrtreenode_s* xParent;
    // The colour that matters is the one that disappears from its position: that of z itself, or
    // that of the successor when it moves up and takes the colour of z.
    int removedColour = z->colour;
    if (!z->left) {
        x = z->right;
        xParent = z->parent;
        replaceChild(tree, z, x);
    } else if (!z->right) {
        x = z->left;
        xParent = z->parent;
        replaceChild(tree, z, x);
    } else {
        zrtreenode_s* y = minimum(z->right);
        removedColour = y->colour;
        x = y->right;
        // When the successor is the direct right child of z, it keeps its own right subtree, and x
        // hangs below y itself rather than below the old parent of y.
        if (y->parent == z) {
            xParent = y;
        } else {
            xParent = y->parent;
            replaceChild(tree, y, x);
            y->right = z->right;
            y->right->parent = y;
        }
        replaceChild(tree, z, y);
        y->left = z->left;
        y->left->parent = y;
        y->colour = z->colour;
    }
    tree->count--;
    // Taking out a red node changes no black count and puts no two red nodes together, so only a
    // black one needs repair.
    if (removedColour == kBlack) repairAfterUnlink(tree, x, xParent);
    z->left = z->right = z->parent = nullptr;
}

// Recursion is as deep as the tree, which the colour rules keep to about twice the base-2
// logarithm of the node count. Both children are read before the callback runs.
void walkPre(zrtree_s* tree, zrtreenode_s* n, int flag, zrtree_walk_fn fn, void* user) {
    if (!n) return;
    zrtreenode_s* first = flag == 1 ? n->right : n->left;
    zrtreenode_s* second = flag == 1 ? n->left : n->right;
    fn(tree, n, user);
    walkPre(tree, first, flag, fn, user);
    walkPre(tree, second, flag, fn, user);
}

void walkPost(zrtree_s* tree, zrtreenode_s* n, int flag, zrtree_walk_fn fn, void* user) {
    if (!n) return;
    zrtreenode_s* first = flag == 1 ? n->right : n->left;
    zrtreenode_s* second = flag == 1 ? n->left : n->right;
    walkPost(tree, first, flag, fn, user);
    walkPost(tree, second, flag, fn, user);
    fn(tree, n, user);
}

int newTree(zrtree_s** out, zrcmp_fn cmp, zrallocator_s* allocator) {
    if (!out) return ZR_EFAULT;
    *out = nullptr;
    auto* tree = static_cast<zrtree_s*>(malloc(sizeof(zrtree_s)));
    if (!tree) return ZR_EFAULT;  // a refused record is a fault here, unlike a refused node
    int rc = zrtree__init(tree, cmp, allocator);
    if (rc != ZR_OK) {
        free(tree);
        return rc;
    }
    *out = tree;
    return ZR_OK;
}

// ---- cache helpers

bool keysAreText(const zrcache_s* cache) {
    // Recognises only these two functions by address; a caller's own wrapper around one of them
    // makes keys print as pointers.
    return cache->cmp == zrcmp__str || cache->cmp == zrcmp__strcase;
}

// The age is the idle time in milliseconds up to `now`. Text keys are dereferenced, so the key
// must still be alive, which is why removeEntry logs before it calls the eviction callback.
void logEntry(const zrcache_s* cache, const char* tag, int level, char op,
              const zrcacheentry_s* entry, int64_t now) {
    if (!zrlog__wanted(level)) return;
    long long age = static_cast<long long>(now - entry->lastUsed);
    if (keysAreText(cache)) {
        const char* key = entry->key ? static_cast<const char*>(entry->key) : "(null)";
        zrlog__print(tag, level, " %c [+%lld] {%p} %s\n", op, age, static_cast<const void*>(entry),
                     key);
    } else {
        zrlog__print(tag, level, " %c [+%lld] {%p} %p\n", op, age, static_cast<const void*>(entry),
                     entry->key);
    }
}

void sanityCheck(const zrcache_s* cache) {
    if (cache->byKey.count != cache->byAge.count) {
        zrlog__print(kCacheTag, ZRLOG_ERROR, "Tree Size Mismatch! %d != %d\n",
                     int(cache->byKey.count), int(cache->byAge.count));
        zrabort("_zrcache__sanitycheck", __LINE__);
    }
}

void removeEntry(zrcache_s* cache, zrcacheentry_s* entry, int64_t now) {
    logEntry(cache, kCacheTag, ZRLOG_VERBOSE2, '-', entry, now);
    // The callback sees an entry still linked in both trees. It may release the key, because the
    // removals below go by node and compare no keys.
    if (cache->evict) cache->evict(cache, entry, cache->user);
    zrtree__removeNode(&cache->byKey, entry->keyNode);
    zrtree__removeNode(&cache->byAge, entry->ageNode);
    // Comes last, because the age node's key points at lastUsed inside the entry.
    free(entry);
}

int expireAt(zrcache_s* cache, int64_t now) {
    if (cache->maxAge <= 0) return 0;
    int removed = 0;
    // The first node is fetched anew in each round, since removeEntry has freed the previous one.
    // The age order lets the loop stop at the first entry that is young enough.
    for (zrtreenode_s* oldest = zrtree__first(&cache->byAge); oldest;
         oldest = zrtree__first(&cache->byAge)) {
        auto* entry = static_cast<zrcacheentry_s*>(oldest->value);
        // An entry exactly at the maximum age stays: with now 10000 and maxAge 3000, a last use at
        // 7000 is kept and one at 6999 is removed.
        if (entry->lastUsed >= now - cache->maxAge) break;
        zrlog__print(kCacheTag, ZRLOG_VERBOSE, "Removing Old Node: %lld\n",
                     static_cast<long long>(entry->lastUsed));
        removeEntry(cache, entry, now);
        removed++;
    }
    return removed;
}

// Makes the entry the newest without giving its age node back, so a get cannot fail.
zrcacheentry_s* touch(zrcache_s* cache, zrtreenode_s* keyNode) {
    if (!keyNode) return nullptr;
    auto* entry = static_cast<zrcacheentry_s*>(keyNode->value);
    int64_t now = zrtime__getTicks();
    logEntry(cache, kCacheTag, ZRLOG_VERBOSE3, '^', entry, now);
    // lastUsed is the key of the age tree, so the node must be out before the value changes;
    // changing it in place would break the order that searches and inserts rely on. Relinking puts
    // it after entries used in the same millisecond.
    unlinkNode(&cache->byAge, entry->ageNode);
    entry->lastUsed = now;
    linkNode(&cache->byAge, entry->ageNode);
    return entry;
}

// Frees the entry but leaves its nodes in both trees, with keys that may now dangle.
// zrcache__clear must therefore drop the nodes next without comparing keys.
int freeEntryVisit(zrtree_s*, zrtreenode_s* node, void* user) {
    auto* cache = static_cast<zrcache_s*>(user);
    auto* entry = static_cast<zrcacheentry_s*>(node->value);
    if (cache->evict) cache->evict(cache, entry, cache->user);
    free(entry);
    return 0;
}

int newCache(zrcache_s** out, zrcmp_fn cmp, int capacity, zrcache_evict_fn evict, void* user,
             int64_t maxAge) {
    if (!out) return ZR_EFAULT;
    *out = nullptr;
    auto* cache = static_cast<zrcache_s*>(malloc(sizeof(zrcache_s)));
    if (!cache) return ZR_ENOMEM;
    int rc = zrcache__init(cache, cmp, capacity, evict, user, maxAge);
    if (rc != ZR_OK) {
        free(cache);
        return rc;
    }
    *out = cache;
    return ZR_OK;
}

}  // namespace

// ---- tree

int zrtree__init(zrtree_s* tree, zrcmp_fn cmp, zrallocator_s* allocator) {
    if (!tree) return ZR_EFAULT;
    if (!cmp) {
        zrlog__print(kTreeTag, ZRLOG_ERROR, "tree needs a compare callback\n");
        return ZR_EINVAL;
    }
    *tree = zrtree_s{nullptr, cmp, 0, allocator ? allocator : zrtree__defaultAllocator()};
    return ZR_OK;
}

int zrtree__new(zrtree_s** out, zrcmp_fn cmp) {
    return newTree(out, cmp, nullptr);
}

int zrtree__newWithAllocator(zrtree_s** out, zrcmp_fn cmp, zrallocator_s* allocator) {
    return newTree(out, cmp, allocator);
}

zrtreenode_s* zrtree__insert(zrtree_s* tree, const void* key, void* value) {
    if (!tree) return nullptr;
    // The allocator only has to supply the memory, although it is also told the key and value; the
    // fields are filled here and in linkNode.
    auto* node = static_cast<zrtreenode_s*>(
        tree->allocator->alloc(tree->allocator, sizeof(zrtreenode_s), key, value));
    if (!node) {
        zrlog__print(kTreeTag, ZRLOG_ERROR, "no memory for a tree node\n");
        return nullptr;
    }
    node->key = key;
    node->value = value;
    linkNode(tree, node);
    return node;
}

zrtreenode_s* zrtree__find(zrtree_s* tree, const void* key) {
    zrtreenode_s* found = nullptr;
    for (zrtreenode_s* n = tree ? tree->root : nullptr; n;) {
        int c = tree->cmp(key, n->key);
        if (c < 0) {
            n = n->left;
        } else if (c > 0) {
            n = n->right;
        } else {
            found = n;  // an earlier equal key can only be to the left
            n = n->left;
        }
    }
    return found;
}

// Each node not less than the key is a candidate, and going left looks for a smaller one. With 20
// over 10 and 30, a search for 15 notes 20, goes to 10, finds no right child and answers 20.
zrtreenode_s* zrtree__lowerBound(zrtree_s* tree, const void* key) {
    zrtreenode_s* found = nullptr;
    for (zrtreenode_s* n = tree ? tree->root : nullptr; n;) {
        if (tree->cmp(key, n->key) > 0) {
            n = n->right;
        } else {
            found = n;
            n = n->left;
        }
    }
    return found;
}

zrtreenode_s* zrtree__findPair(zrtree_s* tree, const void* key, const void* value) {
    // Starts at the first equal key and steps through its duplicates, so the cost grows with their
    // number. Values are compared as pointers, not by content. A null tree gives no first node, so
    // cmp is not reached.
    for (zrtreenode_s* n = zrtree__find(tree, key); n && tree->cmp(key, n->key) == 0;
         n = zrtree__next(tree, n)) {
        if (n->value == value) return n;
    }
    return nullptr;
}

int zrtree__remove(zrtree_s* tree, const void* key, const void* value) {
    if (!tree) return ZR_EFAULT;
    zrtreenode_s* node = zrtree__findPair(tree, key, value);
    if (!node) return ZR_ENOENT;
    return zrtree__removeNode(tree, node);
}

int zrtree__removeNode(zrtree_s* tree, zrtreenode_s* node) {
    if (!tree || !node) return ZR_EFAULT;
    unlinkNode(tree, node);
    tree->allocator->free(tree->allocator, node, sizeof(zrtreenode_s));
    return ZR_OK;
}

zrtreenode_s* zrtree__first(zrtree_s* tree) {
    return tree && tree->root ? minimum(tree->root) : nullptr;
}

zrtreenode_s* zrtree__last(zrtree_s* tree) {
    return tree && tree->root ? maximum(tree->root) : nullptr;
}

zrtreenode_s* zrtree__next(zrtree_s* tree, zrtreenode_s* node) {
    if (!node) return nullptr;
    if (node->right) return minimum(node->right);
    zrtreenode_s* p = node->parent;
    // Without a right subtree, the successor is the first ancestor reached from its left side.
    // Climbing past the root gives null, which marks the end of the order.
    while (p && node == p->right) {
        node = p;
        p = p->parent;
    }
    return p;
}

zrtreenode_s* zrtree__prev(zrtree_s* tree, zrtreenode_s* node) {
    if (!node) return nullptr;
    if (node->left) return maximum(node->left);
    zrtreenode_s* p = node->parent;
    while (p && node == p->left) {
        node = p;
        p = p->parent;
    }
    return p;
}

int zrtree__count(zrtree_s* tree) {
    return tree ? int(tree->count) : 0;
}

int zrtree__walk(zrtree_s* tree, int flag, zrtree_walk_fn fn, void* user) {
    if (!tree || !fn) return ZR_EFAULT;
    if (flag == 1) {
        // The next step starts from n after the callback returns, so a callback that removed n
        // would leave the walk on freed memory.
        for (zrtreenode_s* n = zrtree__last(tree); n; n = zrtree__prev(tree, n)) fn(tree, n, user);
    } else {
        for (zrtreenode_s* n = zrtree__first(tree); n; n = zrtree__next(tree, n)) fn(tree, n, user);
    }
    return ZR_OK;
}

int zrtree__walkPre(zrtree_s* tree, int flag, zrtree_walk_fn fn, void* user) {
    if (!tree || !fn) return ZR_EFAULT;
    walkPre(tree, tree->root, flag, fn, user);
    return ZR_OK;
}

int zrtree__walkPost(zrtree_s* tree, int flag, zrtree_walk_fn fn, void* user) {
    if (!tree || !fn) return ZR_EFAULT;
    walkPost(tree, tree->root, flag, fn, user);
    return ZR_OK;
}

// Goes down to a leaf, frees it, cuts it from its parent and resumes at the parent, so it needs
// neither recursion nor rebalancing. Keys and values are not read, so they may already be gone.
int zrtree__clear(zrtree_s* tree) {
    if (!tree) return ZR_EFAULT;
    zrtreenode_s* n = tree->root;
    while (n) {
        if (n->left) {
            n = n->left;
        } else if (n->right) {
            n = n->right;
        } else {
            zrtreenode_s* parent = n->parent;
            if (parent) (parent->left == n ? parent->left : parent->right) = nullptr;
            tree->allocator->free(tree->allocator, n, sizeof(zrtreenode_s));
            n = parent;
        }
    }
    tree->root = nullptr;
    tree->count = 0;
    return ZR_OK;
}

// Frees the record itself too, so it is meant for trees from zrtree__new or
// zrtree__newWithAllocator; a tree embedded in another structure, as in the cache, takes
// zrtree__clear.
int zrtree__destroy(zrtree_s* tree) {
    if (!tree) return ZR_OK;
    zrtree__clear(tree);
    free(tree);
    return ZR_OK;
}

zrallocator_s* zrtree__defaultAllocator() {
    return zrlist__defaultAllocator();
}

// ---- cache

int zrcache__init(zrcache_s* cache, zrcmp_fn cmp, int capacity, zrcache_evict_fn evict, void* user,
                  int64_t maxAge) {
    if (!cache) return ZR_EFAULT;
    // Refusing a capacity below 1 also keeps the unsigned comparison in zrcache__put correct,
    // where a negative capacity would turn into a huge limit.
    if (!cmp || capacity < 1) {
        zrlog__print(kCacheTag, ZRLOG_ERROR, "cache needs a compare and a capacity of 1 or more\n");
        return ZR_EINVAL;
    }
    // The results need no check: the compare functions are present and the addresses lie inside a
    // non-null cache.
    zrtree__init(&cache->byKey, cmp, nullptr);
    zrtree__init(&cache->byAge, zrcmp__int64, nullptr);
    cache->cmp = cmp;
    cache->capacity = capacity;
    cache->evict = evict;
    cache->user = user;
    cache->maxAge = maxAge;
    return ZR_OK;
}

int zrcache__new(zrcache_s** out, zrcmp_fn cmp, int capacity, zrcache_evict_fn evict, void* user) {
    // A maximum age of -1 makes expireAt return at once, so entries leave only by capacity or on
    // request.
    return newCache(out, cmp, capacity, evict, user, -1);
}

int zrcache__newWithMaxAge(zrcache_s** out, zrcmp_fn cmp, int capacity, zrcache_evict_fn evict,
                           void* user, int64_t maxAge) {
    return newCache(out, cmp, capacity, evict, user, maxAge);
}

zrcacheentry_s* zrcache__put(zrcache_s* cache, const void* key, void* value) {
    if (!cache) return nullptr;
    int64_t now = zrtime__getTicks();
    auto* entry = static_cast<zrcacheentry_s*>(malloc(sizeof(zrcacheentry_s)));
    if (!entry) return nullptr;
    *entry = zrcacheentry_s{key, value, now, now, nullptr, nullptr};
    entry->keyNode = zrtree__insert(&cache->byKey, key, entry);
    if (!entry->keyNode) {
        free(entry);
        return nullptr;
    }
    entry->ageNode = zrtree__insert(&cache->byAge, &entry->lastUsed, entry);
    if (!entry->ageNode) {
        // Undoes the first insert, so both trees keep equal counts. The eviction callback does not
        // run on this path, and the value stays with the caller.
        zrtree__removeNode(&cache->byKey, entry->keyNode);
        free(entry);
        return nullptr;
    }
    logEntry(cache, kCacheTag, ZRLOG_VERBOSE2, '+', entry, now);
    // The new entry is counted already: with capacity 2, the third put makes the count 3 and one
    // entry goes. The new one sorts last in the age tree, so the victim is an older one.
    if (cache->byKey.count > uint32_t(cache->capacity)) {
        zrlog__print(kCacheTag, ZRLOG_VERBOSE, "Cache Full (%d) -- Killing Oldest Node\n",
                     int(cache->byKey.count));
        auto* oldest = static_cast<zrcacheentry_s*>(zrtree__first(&cache->byAge)->value);
        removeEntry(cache, oldest, now);
    }
    // Uses the same `now` as the new entry, so that entry cannot expire here and the returned
    // pointer is valid.
    expireAt(cache, now);
    sanityCheck(cache);
    return entry;
}

zrcacheentry_s* zrcache__get(zrcache_s* cache, const void* key) {
    if (!cache) return nullptr;
    return touch(cache, zrtree__find(&cache->byKey, key));
}

zrcacheentry_s* zrcache__getNearest(zrcache_s* cache, const void* key) {
    if (!cache) return nullptr;
    // The hit may have a larger key than the one asked for, and it is refreshed like an exact one.
    // Entries with only smaller keys give null.
    return touch(cache, zrtree__lowerBound(&cache->byKey, key));
}

zrcacheentry_s* zrcache__find(zrcache_s* cache, const void* key, int exact) {
    return exact ? zrcache__get(cache, key) : zrcache__getNearest(cache, key);
}

int zrcache__remove(zrcache_s* cache, zrcacheentry_s* entry) {
    if (!cache || !entry) return ZR_EFAULT;
    removeEntry(cache, entry, zrtime__getTicks());
    sanityCheck(cache);
    return ZR_OK;
}

int zrcache__expire(zrcache_s* cache) {
    if (!cache) return 0;
    int removed = expireAt(cache, zrtime__getTicks());
    sanityCheck(cache);
    return removed;
}

int zrcache__count(zrcache_s* cache) {
    if (!cache) return 0;
    sanityCheck(cache);
    return int(cache->byKey.count);
}

int zrcache__clear(zrcache_s* cache) {
    if (!cache) return ZR_EFAULT;
    sanityCheck(cache);
    // The entries go first, while the age tree can still lead to them; both trees then give back
    // their nodes. Callbacks run in the shape of the tree, not from oldest to newest.
    zrtree__walkPost(&cache->byAge, 0, freeEntryVisit, cache);
    zrtree__clear(&cache->byKey);
    zrtree__clear(&cache->byAge);
    return ZR_OK;
}

int zrcache__fini(zrcache_s* cache) {
    if (!cache) return ZR_OK;
    return zrcache__clear(cache);
}

int zrcache__destroy(zrcache_s* cache) {
    if (!cache) return ZR_OK;
    zrcache__clear(cache);
    free(cache);
    return ZR_OK;
}

// Reads the entries without touching them, so a dump does not alter which one is evicted next.
void zrcache__dump(zrcache_s* cache, const char* tag, int level) {
    if (!cache || !zrlog__wanted(level)) return;
    int64_t now = zrtime__getTicks();
    zrlog__print(tag, level, " <DUMP>\n");
    for (zrtreenode_s* n = zrtree__first(&cache->byAge); n; n = zrtree__next(&cache->byAge, n)) {
        logEntry(cache, tag, level, ' ', static_cast<zrcacheentry_s*>(n->value), now);
    }
    zrlog__print(tag, level, " </DUMP>\n");
}
