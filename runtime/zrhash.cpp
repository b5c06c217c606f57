// Chained hash table, doubly linked list, and the shared hash and compare callbacks.
#include "runtime/zrhash.h"

#include <cstdlib>
#include <cstring>

#include "runtime/zrerror.h"
#include "runtime/zrlog.h"

namespace {

// Keeps key and value pointers in a chained hash table or a doubly linked list, and supplies the
// hash and compare functions used to search them. A table operation hashes the key, takes the
// remainder by the bucket count and walks that chain with the table's compare callback, so the two
// callbacks must agree: keys that compare equal must hash alike. List insertions meet in one
// helper that links a node between two neighbours. Containers record their node allocator at
// set-up and use it for allocation and release alike.
const char* const kTag = "ZRHASH";

void* heapAlloc(zrallocator_s*, size_t size, const void*, void*) {
    return malloc(size);
}
void heapFree(zrallocator_s*, void* node, size_t) {
    free(node);
}

zrallocator_s defaultAllocator = {heapAlloc, heapFree, nullptr};

zrallocator_s* orDefault(zrallocator_s* allocator) {
    return allocator ? allocator : &defaultAllocator;
}

// The remainder keeps the index below nBuckets: hash 3105 with 64 buckets gives 3105 % 64 = 33. A
// count of 0 would divide by zero, which is why zrhash__init and zrhash__new refuse it.
uint32_t bucketOf(const zrhash_s* table, const void* key) {
    return table->hash(key) % table->nBuckets;
}

zrlistnode_s* newListNode(zrlist_s* list, void* value) {
    auto* node = static_cast<zrlistnode_s*>(
        list->allocator->alloc(list->allocator, sizeof(zrlistnode_s), nullptr, value));
    if (!node) {
        zrlog__print(kTag, ZRLOG_ERROR, "no memory for a list node\n");
        return nullptr;
    }
    node->value = value;
    node->next = nullptr;
    node->prev = nullptr;
    return node;
}

// Links node between prev and next (either may be null at an end).
void linkBetween(zrlist_s* list, zrlistnode_s* node, zrlistnode_s* prev, zrlistnode_s* next) {
    node->prev = prev;
    node->next = next;
    if (prev) {
        prev->next = node;
    } else {
        list->head = node;
    }
    if (next) {
        next->prev = node;
    } else {
        list->tail = node;
    }
    list->count++;
}

// Expects prev and next to be neighbours, or null at an end of the list. The node is allocated
// before a link is touched, so a refused allocation leaves the list as it was.
int insertBetween(zrlist_s* list, zrlistnode_s* prev, zrlistnode_s* next, void* value) {
    zrlistnode_s* node = newListNode(list, value);
    if (!node) return ZR_ENOMEM;
    linkBetween(list, node, prev, next);
    return ZR_OK;
}

// The record comes from malloc even with a custom allocator, which serves just the nodes;
// zrlist__destroy relies on that when it calls free. After a failed malloc *out is null.
int newList(zrlist_s** out, zrallocator_s* allocator) {
    if (!out) return ZR_EFAULT;
    auto* list = static_cast<zrlist_s*>(malloc(sizeof(zrlist_s)));
    *out = list;
    if (!list) return ZR_ENOMEM;
    *list = zrlist_s{nullptr, nullptr, 0, orDefault(allocator)};
    return ZR_OK;
}

uint32_t word(const void* p, int index) {
    uint32_t w;
    memcpy(&w, static_cast<const char*>(p) + 4 * index, 4);
    return w;
}

// Folds just the 26 ASCII letters, 'A' (65) becoming 'a' (97), and ignores the locale, so hash and
// comparison agree whatever locale the process runs in.
unsigned char lower(unsigned char c) {
    return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
}

const char* textOf(const void* p) {
    return p ? static_cast<const char*>(p) : "";
}
const void* deref(const void* ref) {
    return ref ? *static_cast<const char* const*>(ref) : nullptr;
}

int sign(int v) {
    return (v > 0) - (v < 0);
}

}  // namespace

// ---- hash table

int zrhash__init(zrhash_s* table, zrhash_fn hash, zrcmp_fn cmp, uint32_t nBuckets,
                 zrhashnode_s** buckets, zrallocator_s* allocator) {
    if (!table || !buckets) return ZR_EFAULT;
    if (!hash || !cmp || nBuckets == 0) {
        zrlog__print(kTag, ZRLOG_ERROR, "hash table needs callbacks and at least one bucket\n");
        return ZR_EINVAL;
    }
    memset(buckets, 0, nBuckets * sizeof(zrhashnode_s*));
    *table = zrhash_s{nBuckets, buckets, hash, cmp, orDefault(allocator)};
    return ZR_OK;
}

int zrhash__new(zrhash_s** out, zrhash_fn hash, zrcmp_fn cmp, uint32_t nBuckets,
                zrallocator_s* allocator) {
    if (!out) return ZR_EFAULT;
    *out = nullptr;
    // The limit keeps the block size computable: with 8-byte pointers the buckets take at most
    // 2^31 bytes, with 4-byte pointers 2^30, which still fits a 32-bit size_t.
    if (!hash || !cmp || nBuckets == 0 || nBuckets > (1u << 28)) {
        zrlog__print(kTag, ZRLOG_ERROR, "hash table needs callbacks and 1..2^28 buckets\n");
        return ZR_EINVAL;
    }
    void* block = malloc(sizeof(zrhash_s) + nBuckets * sizeof(zrhashnode_s*));
    if (!block) return ZR_ENOMEM;
    auto* table = static_cast<zrhash_s*>(block);
    // The bucket array starts right behind the record in the same block, so the single free in
    // zrhash__destroy releases both.
    auto** buckets = reinterpret_cast<zrhashnode_s**>(table + 1);
    zrhash__init(table, hash, cmp, nBuckets, buckets, allocator);
    *out = table;
    return ZR_OK;
}

int zrhash__newDefault(zrhash_s** out, zrhash_fn hash, zrcmp_fn cmp, uint32_t nBuckets) {
    return zrhash__new(out, hash, cmp, nBuckets, nullptr);
}

// Walks the chain for an equal key before allocating, which keeps keys unique in the table. A new
// node goes in at the head of its chain, so the latest insertion is met first.
int zrhash__put(zrhash_s* table, const void* key, void* value) {
    if (!table) return ZR_EFAULT;
    zrhashnode_s** head = &table->buckets[bucketOf(table, key)];
    for (zrhashnode_s* node = *head; node; node = node->next) {
        if (table->cmp(key, node->key) == 0) {
            node->key = key;
            node->value = value;
            return ZR_OK;
        }
    }
    auto* node = static_cast<zrhashnode_s*>(
        table->allocator->alloc(table->allocator, sizeof(zrhashnode_s), key, value));
    if (!node) {
        zrlog__print(kTag, ZRLOG_ERROR, "no memory for a hash node\n");
        return ZR_ENOMEM;
    }
    node->key = key;
    node->value = value;
    node->next = *head;
    *head = node;
    return ZR_OK;
}

int zrhash__get(zrhash_s* table, const void* key, const void** outKey, void** outValue) {
    if (!table) return ZR_EFAULT;
    for (zrhashnode_s* node = table->buckets[bucketOf(table, key)]; node; node = node->next) {
        if (table->cmp(key, node->key) == 0) {
            if (outKey) *outKey = node->key;
            if (outValue) *outValue = node->value;
            return ZR_OK;
        }
    }
    return ZR_ENOENT;
}

void* zrhash__lookup(zrhash_s* table, const void* key) {
    void* value = nullptr;
    return zrhash__get(table, key, nullptr, &value) == ZR_OK ? value : nullptr;
}

int zrhash__remove(zrhash_s* table, const void* key, const void** outKey, void** outValue) {
    if (!table) return ZR_EFAULT;
    // link points at the pointer that leads to the current node, either the bucket head or the
    // previous node's next, so unlinking is one store without a special case for the head.
    for (zrhashnode_s** link = &table->buckets[bucketOf(table, key)]; *link;
         link = &(*link)->next) {
        zrhashnode_s* node = *link;
        if (table->cmp(key, node->key) == 0) {
            *link = node->next;
            if (outKey) *outKey = node->key;
            if (outValue) *outValue = node->value;
            table->allocator->free(table->allocator, node, sizeof(zrhashnode_s));
            return ZR_OK;
        }
    }
    return ZR_ENOENT;
}

int zrhash__purge(zrhash_s* table, zrhash_pred_fn pred, void* user) {
    if (!table) return 0;
    int removed = 0;
    for (uint32_t i = 0; i < table->nBuckets; i++) {
        zrhashnode_s** link = &table->buckets[i];
        while (*link) {
            zrhashnode_s* node = *link;
            // After a removal link stays put, since it already points at the successor; it moves
            // on just past nodes that are kept. For a chain A, B, C with B accepted, A's next is
            // rewritten to C and C is tested next.
            if (!pred || pred(node->key, node->value, user)) {
                *link = node->next;
                table->allocator->free(table->allocator, node, sizeof(zrhashnode_s));
                removed++;
            } else {
                link = &node->next;
            }
        }
    }
    return removed;
}

int zrhash__clear(zrhash_s* table) {
    return zrhash__purge(table, nullptr, nullptr);
}

int zrhash__fini(zrhash_s* table) {
    zrhash__purge(table, nullptr, nullptr);
    return ZR_OK;
}

int zrhash__count(zrhash_s* table) {
    if (!table) return 0;
    int count = 0;
    for (uint32_t i = 0; i < table->nBuckets; i++) {
        for (zrhashnode_s* node = table->buckets[i]; node; node = node->next) count++;
    }
    return count;
}

// Requires a table made by zrhash__new or zrhash__newDefault, since the record is passed to free.
// One set up in caller memory ends with zrhash__fini instead.
int zrhash__destroy(zrhash_s* table) {
    if (!table) return ZR_OK;
    zrhash__purge(table, nullptr, nullptr);
    free(table);
    return ZR_OK;
}

// ---- list

int zrlist__new(zrlist_s** out) {
    return newList(out, nullptr);
}

int zrlist__newWithAllocator(zrlist_s** out, zrallocator_s* allocator) {
    return newList(out, allocator);
}

int zrlist__append(zrlist_s* list, void* value) {
    if (!list) return ZR_EFAULT;
    return insertBetween(list, list->tail, nullptr, value);
}

int zrlist__prepend(zrlist_s* list, void* value) {
    if (!list) return ZR_EFAULT;
    return insertBetween(list, nullptr, list->head, value);
}

int zrlist__insertBefore(zrlist_s* list, zrlistnode_s* node, void* value) {
    if (!list) return ZR_EFAULT;
    if (!node) return insertBetween(list, list->tail, nullptr, value);
    return insertBetween(list, node->prev, node, value);
}

int zrlist__insertAfter(zrlist_s* list, zrlistnode_s* node, void* value) {
    if (!list) return ZR_EFAULT;
    if (!node) return insertBetween(list, list->tail, nullptr, value);
    return insertBetween(list, node, node->next, value);
}

// The neighbours are joined around the node, with head or tail taking the place of a missing one,
// so removing the sole node sets both to null. The node is freed, so a caller walking the list
// must fetch next beforehand.
int zrlist__removeNode(zrlist_s* list, zrlistnode_s* node) {
    if (!list || !node) return ZR_EFAULT;
    if (node->prev) {
        node->prev->next = node->next;
    } else {
        list->head = node->next;
    }
    if (node->next) {
        node->next->prev = node->prev;
    } else {
        list->tail = node->prev;
    }
    list->count--;
    list->allocator->free(list->allocator, node, sizeof(zrlistnode_s));
    return ZR_OK;
}

// A null answer can also mean a stored null value; list->count tells the two apart.
void* zrlist__popFront(zrlist_s* list) {
    if (!list || !list->head) return nullptr;
    void* value = list->head->value;
    zrlist__removeNode(list, list->head);
    return value;
}

int zrlist__remove(zrlist_s* list, void* value) {
    if (!list) return ZR_EFAULT;
    for (zrlistnode_s* node = list->head; node; node = node->next) {
        if (node->value == value) return zrlist__removeNode(list, node);
    }
    return ZR_ENOENT;
}

zrlistnode_s* zrlist__find(zrlist_s* list, const void* key, zrcmp_fn cmp) {
    if (!list) return nullptr;
    for (zrlistnode_s* node = list->head; node; node = node->next) {
        if (cmp ? cmp(key, node->value) == 0 : node->value == key) return node;
    }
    return nullptr;
}

int zrlist__clear(zrlist_s* list) {
    if (!list) return ZR_EFAULT;
    zrlistnode_s* node = list->head;
    while (node) {
        zrlistnode_s* next = node->next;
        list->allocator->free(list->allocator, node, sizeof(zrlistnode_s));
        node = next;
    }
    list->head = list->tail = nullptr;
    list->count = 0;
    return ZR_OK;
}

int zrlist__destroy(zrlist_s* list) {
    if (!list) return ZR_OK;
    zrlist__clear(list);
    free(list);
    return ZR_OK;
}

zrallocator_s* zrlist__defaultAllocator() {
    return &defaultAllocator;
}

// ---- hash callbacks

uint32_t zrhash__ptr(const void* value) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(value));
}

uint32_t zrhash__int(const void* p) {
    return p ? word(p, 0) : 0;
}

// A sum does not depend on word order, so ids with the same words in another order share a bucket;
// the compare callback tells them apart.
uint32_t zrhash__uuid(const void* p) {
    return p ? word(p, 0) + word(p, 1) + word(p, 2) + word(p, 3) : 0;
}

uint32_t zrhash__pair(const void* p) {
    return p ? word(p, 0) ^ word(p, 2) : 0;
}

// Unsigned arithmetic wraps at 2^32. "ab" gives 97 * 31 + 98 = 3105. The cast through int8_t makes
// byte 0xE9 count as -23 whether plain char is signed or not.
uint32_t zrhash__str(const void* text) {
    uint32_t h = 0;
    for (const char* s = textOf(text); *s; s++) h = h * 31 + uint32_t(int32_t(int8_t(*s)));
    return h;
}

// Folds before hashing so that texts equal under zrcmp__strcase land in the same bucket: "AB" and
// "ab" both give 3105.
uint32_t zrhash__strcase(const void* text) {
    uint32_t h = 0;
    for (const char* s = textOf(text); *s; s++) {
        h = h * 31 + uint32_t(int32_t(int8_t(lower(static_cast<unsigned char>(*s)))));
    }
    return h;
}

uint32_t zrhash__strRef(const void* ref) {
    return zrhash__str(deref(ref));
}

// ---- compare callbacks

int zrcmp__ptr(const void* a, const void* b) {
    auto x = reinterpret_cast<uintptr_t>(a);
    auto y = reinterpret_cast<uintptr_t>(b);
    return (x > y) - (x < y);
}

// Two nulls compare equal, and a null sorts first: null against a value gives 0 - 1 = -1.
// Comparing instead of subtracting avoids the overflow that x - y could have.
int zrcmp__int64(const void* a, const void* b) {
    if (!a || !b) return (a != nullptr) - (b != nullptr);
    int64_t x = *static_cast<const int64_t*>(a);
    int64_t y = *static_cast<const int64_t*>(b);
    return (x > y) - (x < y);
}

int zrcmp__uuid(const void* a, const void* b) {
    if (!a || !b) return (a != nullptr) - (b != nullptr);
    return sign(memcmp(a, b, 16));
}

int zrcmp__str(const void* a, const void* b) {
    return sign(strcmp(textOf(a), textOf(b)));
}

int zrcmp__strRef(const void* a, const void* b) {
    return zrcmp__str(deref(a), deref(b));
}

// Stops at the first folded difference or at the end of a. If b ends earlier, its 0 byte differs
// from the current byte of a, so neither text is read past its end. The raw difference is
// returned, such as 97 - 99 = -2 for "A" against "c", so callers may test just the sign.
int zrcmp__strcase(const void* a, const void* b) {
    auto* x = reinterpret_cast<const unsigned char*>(textOf(a));
    auto* y = reinterpret_cast<const unsigned char*>(textOf(b));
    while (*x && lower(*x) == lower(*y)) {
        x++;
        y++;
    }
    return int(lower(*x)) - int(lower(*y));
}
