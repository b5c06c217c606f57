// zrtree: the ordered map of the system (a red-black tree keeping equal keys in insertion order)
//   and, on top of it, a bounded cache that evicts the least recently used entry.
// Threads: none inside; owners lock. The cache runs its eviction callback synchronously from
//   put, remove, expire and clear, on the caller's thread and under the caller's lock.
// Ownership: keys and values stay the caller's. Nodes come from the tree's node allocator
//   (zrhash.h; borrowed); cache entries are the cache's own. A node or entry pointer stays valid
//   until that very node or entry is removed. Destroy and fini of null are no-ops.
// Errors: -15 (ZR_EFAULT) null memory or handle, -6 (ZR_EINVAL) missing compare or capacity below
//   1, -3 (ZR_ENOENT) pair not stored; node and entry results are null for absence and for a
//   refused allocation (nothing changed).
// Why a second tree keyed by last use: eviction and expiry take the oldest first, in touch order.
#pragma once

#include <cstdint>

#include "runtime/zrhash.h"

// colour: 1 red, 0 black.
struct zrtreenode_s {
    const void* key;
    void* value;
    zrtreenode_s* left;
    zrtreenode_s* right;
    zrtreenode_s* parent;
    int colour;
};

struct zrtree_s {
    zrtreenode_s* root;
    zrcmp_fn cmp;
    uint32_t count;
    zrallocator_s* allocator;
};

// Walk callbacks may not change the tree; their results are ignored.
typedef int (*zrtree_walk_fn)(zrtree_s* tree, zrtreenode_s* node, void* user);

// A null allocator means the default one.
int zrtree__init(zrtree_s* tree, zrcmp_fn cmp, zrallocator_s* allocator);
// A heap tree record. *out is null after a failure.
int zrtree__new(zrtree_s** out, zrcmp_fn cmp);
int zrtree__newWithAllocator(zrtree_s** out, zrcmp_fn cmp, zrallocator_s* allocator);
// Places the node after any nodes with an equal key. Null when no node can be allocated.
zrtreenode_s* zrtree__insert(zrtree_s* tree, const void* key, void* value);
// First node, in key order, whose key compares equal.
zrtreenode_s* zrtree__find(zrtree_s* tree, const void* key);
// First node whose key is not less than the key.
zrtreenode_s* zrtree__lowerBound(zrtree_s* tree, const void* key);
// First node with an equal key that holds exactly this value.
zrtreenode_s* zrtree__findPair(zrtree_s* tree, const void* key, const void* value);
// Removes the node of findPair; -3 (ZR_ENOENT) when there is none.
int zrtree__remove(zrtree_s* tree, const void* key, const void* value);
// Requires: node belongs to tree. Gives the node back to the allocator. 0.
int zrtree__removeNode(zrtree_s* tree, zrtreenode_s* node);
zrtreenode_s* zrtree__first(zrtree_s* tree);
zrtreenode_s* zrtree__last(zrtree_s* tree);
zrtreenode_s* zrtree__next(zrtree_s* tree, zrtreenode_s* node);
zrtreenode_s* zrtree__prev(zrtree_s* tree, zrtreenode_s* node);
int zrtree__count(zrtree_s* tree);
// In-order visit; flag 1 visits in descending order.
int zrtree__walk(zrtree_s* tree, int flag, zrtree_walk_fn fn, void* user);
// Node, left, right (flag 1: right before left).
int zrtree__walkPre(zrtree_s* tree, int flag, zrtree_walk_fn fn, void* user);
// Left, right, node (flag 1: right before left).
int zrtree__walkPost(zrtree_s* tree, int flag, zrtree_walk_fn fn, void* user);
// Gives every node back (post-order); the tree is then empty and reusable. 0.
int zrtree__clear(zrtree_s* tree);
int zrtree__destroy(zrtree_s* tree);
// The process-wide heap node allocator (the same one as zrlist__defaultAllocator).
zrallocator_s* zrtree__defaultAllocator();

// Times are monotonic milliseconds (zrtime__getTicks).
struct zrcacheentry_s {
    const void* key;
    void* value;
    int64_t lastUsed;
    int64_t created;
    zrtreenode_s* keyNode;
    zrtreenode_s* ageNode;
};

struct zrcache_s;
// Called before an entry leaves the cache, so that the owner can release what it holds. It may
// not call back into the cache.
typedef void (*zrcache_evict_fn)(zrcache_s* cache, zrcacheentry_s* entry, void* user);

// Both trees always hold the same number of nodes (checked; a mismatch stops the process).
struct zrcache_s {
    zrtree_s byKey;  // key -> entry, the caller's compare
    zrtree_s byAge;  // &entry->lastUsed -> entry, zrcmp__int64
    zrcmp_fn cmp;
    int capacity;
    zrcache_evict_fn evict;
    void* user;
    int64_t maxAge;  // milliseconds of idleness before expiry; 0 or below: never
};

// Keys print as text in log lines when cmp is zrcmp__str or zrcmp__strcase, else as pointers.
int zrcache__init(zrcache_s* cache, zrcmp_fn cmp, int capacity, zrcache_evict_fn evict, void* user,
                  int64_t maxAge);
// Heap cache without expiry. *out is null after a failure.
int zrcache__new(zrcache_s** out, zrcmp_fn cmp, int capacity, zrcache_evict_fn evict, void* user);
int zrcache__newWithMaxAge(zrcache_s** out, zrcmp_fn cmp, int capacity, zrcache_evict_fn evict,
                           void* user, int64_t maxAge);
// Adds an entry (it does not look for an equal key: look up first), evicts the least recently
// used entry when over capacity, then expires idle entries. The new entry, or null.
zrcacheentry_s* zrcache__put(zrcache_s* cache, const void* key, void* value);
// The first entry with an equal key, made the newest; null when none.
zrcacheentry_s* zrcache__get(zrcache_s* cache, const void* key);
// The first entry whose key is not less than the key, made the newest; null when none.
zrcacheentry_s* zrcache__getNearest(zrcache_s* cache, const void* key);
zrcacheentry_s* zrcache__find(zrcache_s* cache, const void* key, int exact);
// Requires: entry belongs to cache. Eviction callback, then the entry is freed. 0.
int zrcache__remove(zrcache_s* cache, zrcacheentry_s* entry);
// Removes entries idle for longer than the maximum age; answers how many.
int zrcache__expire(zrcache_s* cache);
int zrcache__count(zrcache_s* cache);
// Every entry through the eviction callback (post-order of the age tree) and freed. 0.
int zrcache__clear(zrcache_s* cache);
int zrcache__fini(zrcache_s* cache);  // clear, for caches in caller memory
int zrcache__destroy(zrcache_s* cache);
// " <DUMP>", one line per entry from oldest to newest, " </DUMP>", at the given tag and level.
void zrcache__dump(zrcache_s* cache, const char* tag, int level);
