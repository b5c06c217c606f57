// zrhash: fixed-size chained hash table, doubly linked list, and the hash and compare callbacks
//   that they and the ordered tree (zrtree.h) share.
// Threads: none inside; an owner that shares a table or list guards it with its own lock.
// Ownership: keys and values are the caller's words, never copied or freed. Nodes come from the
//   container's node allocator (borrowed; it must outlive the container) and go back to it.
//   *__new results are freed with the matching destroy; destroy of null is a no-op.
// Errors: -15 (ZR_EFAULT) null memory or handle; -6 (ZR_EINVAL) missing callback or bucket count 0
//   (new: above 2^28); -19 (ZR_ENOMEM) a refused node (container unchanged); -3 (ZR_ENOENT) absent
//   key or value.
// Why allocators are told each node's size: one allocator serves list, hash and tree nodes,
//   and a size written down anywhere else goes stale (and under-allocates on 64-bit).
#pragma once

#include <cstddef>
#include <cstdint>

// Hash of a key; used only to choose a bucket, so the value never leaves the process.
typedef uint32_t (*zrhash_fn)(const void* key);
// Negative, 0 (equal) or positive. Containers call it as cmp(key sought or new, stored key).
typedef int (*zrcmp_fn)(const void* a, const void* b);

// Node allocator: alloc gets the node size and the key and value about to be stored (the list
// passes a null key) and answers the node memory or null; free gets the node and its size.
// context is for the callbacks (the string-allocator variant keeps its allocator there).
struct zrallocator_s {
    void* (*alloc)(zrallocator_s* allocator, size_t size, const void* key, void* value);
    void (*free)(zrallocator_s* allocator, void* node, size_t size);
    void* context;
};

struct zrlistnode_s {
    void* value;
    zrlistnode_s* next;
    zrlistnode_s* prev;
};

// An empty list has null head and tail and count 0.
struct zrlist_s {
    zrlistnode_s* head;
    zrlistnode_s* tail;
    uint32_t count;
    zrallocator_s* allocator;
};

struct zrhashnode_s {
    void* value;
    zrhashnode_s* next;
    const void* key;
};

// The bucket count is fixed at set-up: the table never grows or rehashes.
struct zrhash_s {
    uint32_t nBuckets;
    zrhashnode_s** buckets;
    zrhash_fn hash;
    zrcmp_fn cmp;
    zrallocator_s* allocator;
};

// Hash table. A null allocator means the default one.
int zrhash__init(zrhash_s* table, zrhash_fn hash, zrcmp_fn cmp, uint32_t nBuckets,
                 zrhashnode_s** buckets, zrallocator_s* allocator);
// One heap block holds the record and its buckets. *out is null after a failure.
int zrhash__new(zrhash_s** out, zrhash_fn hash, zrcmp_fn cmp, uint32_t nBuckets,
                zrallocator_s* allocator);
int zrhash__newDefault(zrhash_s** out, zrhash_fn hash, zrcmp_fn cmp, uint32_t nBuckets);
// Inserts, or overwrites both the stored key and the value of the first equal key.
int zrhash__put(zrhash_s* table, const void* key, void* value);
// 0 with the stored key and value (each out optional), or -3 (ZR_ENOENT) when absent.
int zrhash__get(zrhash_s* table, const void* key, const void** outKey, void** outValue);
// The value, or null when absent (a stored null value looks absent: use get to tell).
void* zrhash__lookup(zrhash_s* table, const void* key);
int zrhash__remove(zrhash_s* table, const void* key, const void** outKey, void** outValue);
// Nonzero accepts the entry for removal. It may not touch the table.
typedef int (*zrhash_pred_fn)(const void* key, void* value, void* user);
// Removes every entry the predicate accepts (all when it is null), visiting buckets in index
// order and each chain from its head; answers how many were removed.
int zrhash__purge(zrhash_s* table, zrhash_pred_fn pred, void* user);
int zrhash__clear(zrhash_s* table);  // removes all; answers the count
int zrhash__fini(zrhash_s* table);   // removes all, for tables in caller memory; 0
int zrhash__count(zrhash_s* table);  // walks every chain
int zrhash__destroy(zrhash_s* table);

// Linked list. Insertions answer 0 or -19 (ZR_ENOMEM).
int zrlist__new(zrlist_s** out);
int zrlist__newWithAllocator(zrlist_s** out, zrallocator_s* allocator);
int zrlist__append(zrlist_s* list, void* value);
int zrlist__prepend(zrlist_s* list, void* value);
// A null node appends at the tail. Requires: node belongs to list.
int zrlist__insertBefore(zrlist_s* list, zrlistnode_s* node, void* value);
int zrlist__insertAfter(zrlist_s* list, zrlistnode_s* node, void* value);
// Requires: node belongs to list. 0.
int zrlist__removeNode(zrlist_s* list, zrlistnode_s* node);
// The head's value, the head removed; null for an empty list.
void* zrlist__popFront(zrlist_s* list);
// Removes the first node holding exactly this pointer; -3 (ZR_ENOENT) when none.
int zrlist__remove(zrlist_s* list, void* value);
// First node with cmp(key, value) == 0, or with value == key when cmp is null; null when none.
zrlistnode_s* zrlist__find(zrlist_s* list, const void* key, zrcmp_fn cmp);
int zrlist__clear(zrlist_s* list);
int zrlist__destroy(zrlist_s* list);
// The process-wide heap node allocator (borrowed, static); serves lists, tables and trees.
zrallocator_s* zrlist__defaultAllocator();

// Hash callbacks. Null texts and records hash to 0, so a missing text key acts as an empty one.
uint32_t zrhash__ptr(const void* value);  // the pointer value itself, cut to 32 bits
uint32_t zrhash__int(const void* p);      // the int32 pointed to
uint32_t zrhash__uuid(const void* p);     // sum of the four 32-bit words of 16 bytes
uint32_t zrhash__pair(const void* p);     // word 0 XOR word 2 of 32-bit words
uint32_t zrhash__str(const void* text);   // h = h * 31 + c over signed chars
uint32_t zrhash__strcase(const void* text);
uint32_t zrhash__strRef(const void* ref);  // zrhash__str of *(const char**)ref

// Compare callbacks. Null texts compare as empty; null records sort before all others.
int zrcmp__ptr(const void* a, const void* b);    // unsigned addresses; -1, 0, 1
int zrcmp__int64(const void* a, const void* b);  // *(const int64_t*); -1, 0, 1
int zrcmp__uuid(const void* a, const void* b);   // 16 unsigned bytes; -1, 0, 1
int zrcmp__str(const void* a, const void* b);    // unsigned bytes; -1, 0, 1
int zrcmp__strRef(const void* a, const void* b);
int zrcmp__strcase(const void* a, const void* b);  // ASCII letters folded; sign of difference
