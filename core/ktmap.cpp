// Maps over a string allocator: a tree of entries by key, and an insertion-order list.
#include "core/ktmap.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "core/ktstr.h"
#include "runtime/zrerror.h"
#include "runtime/zrlog.h"

namespace {

// Keeps typed values under string keys in a tree, and also in an insertion-order list while
// KTMAP_ORDERED is set. Both point at the same KTMapEntry, and entries, nodes and copied texts
// share one string allocator. setAtKey is the way in; unlink takes single entries out of tree and
// list together and drops the object reference, while clear empties everything in one walk.
// Lookups go through getEntry, and iterators hold a reference on the map and step along the list
// or the tree.
const char kTag[] = "KTMAP";

// Tree and list nodes come from the map's allocator and go back only with it.
void* allocNode(zrallocator_s* allocator, size_t size, const void*, void*) {
    // The context is the KTStringAllocator that init stored. It may be null, but setAtKey turns
    // back before inserting in that case.
    return static_cast<KTStringAllocator*>(allocator->context)->allocMem((int64_t)size);
}
// Single nodes are not given back, so replacing keys over and over uses up allocator memory until
// it is flushed or released.
void freeNode(zrallocator_s*, void*, size_t) {}

}  // namespace

// Iterates a map's keys: in the tree's key order, or along the insertion-order list.
class KTMapIterator : public KTObjImpl<IKTIter> {
  public:
    // The reference keeps the map alive, but not its nodes: a clear or reset during the walk
    // leaves the saved position pointing into a dropped tree or list.
    explicit KTMapIterator(KTMap* map) : map_(KTRef<KTMap>::retain(map)) {}

    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ || iid == KTTYPE_IID_IKTITER)
            return KTObj__answer(static_cast<IKTIter*>(this), out);
        return ZR_ENOENT;
    }

    int getNext(unsigned* kttype, void** value) override {
        // The step comes before the tag checks, so a call refused with ZR_EUNSUPP has still used
        // up its key.
        const KTMapEntry* entry = advance();
        if (!entry) return ZR_ERANGE;
        // With both pointers null the call just skips a key, which is how KTMap__iterateValues
        // counts.
        if (!kttype) return value ? ZR_EUNSUPP : 0;
        if (*kttype == KTTYPE_ANY) *kttype = KTTYPE_STRING;
        if (*kttype != KTTYPE_STRING) return ZR_EUNSUPP;
        // The key is the map's own text; writing through this pointer would break the tree's
        // order.
        if (value) *value = const_cast<char*>(entry->key);
        return 0;
    }

    int getNextN(unsigned* kttypes, void** values, int n) override {
        return KTIter__getNextN(this, kttypes, values, n);
    }

  private:
    const KTMapEntry* advance() {
        KTMap* map = map_.get();
        if (map->flags_ & KTMAP_ORDERED) {
            // The next node is looked up only when asked for, so an entry appended between two
            // calls is still visited.
            zrlistnode_s* next = lastListNode_ ? lastListNode_->next : map->order_.head;
            if (!next) return nullptr;
            lastListNode_ = next;
            return static_cast<const KTMapEntry*>(next->value);
        }
        zrtreenode_s* next = lastTreeNode_ ? zrtree__next(&map->entries_, lastTreeNode_)
                                           : zrtree__first(&map->entries_);
        if (!next) return nullptr;
        lastTreeNode_ = next;
        return static_cast<const KTMapEntry*>(next->value);
    }

    KTRef<KTMap> map_;
    zrlistnode_s* lastListNode_ = nullptr;
    zrtreenode_s* lastTreeNode_ = nullptr;
};

KTMap::KTMap(const char* name, int initialSize, int growSize, IKTObj* owner) {
    allocator_ = new (std::nothrow)
        KTStringAllocator(initialSize > 0 ? initialSize : 16, growSize > 0 ? growSize : 16);
    // The flag is set even when the allocation failed, which is why reset tests the pointer as
    // well.
    flags_ = KTMAP_OWNALLOCATOR;
    init(name, owner);
}

KTMap::KTMap(const char* name, KTStringAllocator* allocator, IKTObj* owner) {
    allocator_ = allocator;
    // KTMAP_OWNALLOCATOR stays unset here, so a reset of this map does not flush memory that
    // others share.
    if (allocator_) allocator_->saupref();
    init(name, owner);
}

void KTMap::init(const char* name, IKTObj* owner) {
    if (!allocator_) {
        zrlog__print(kTag, ZRLOG_ERROR, "Map without an allocator: every store will fail\n");
    }
    if (name) name_ = strdup(name);
    owner_ = KTRef<IKTObj>::retain(owner);
    // Tree and list are given the address of this member, so a KTMap must not be moved in memory.
    nodeAllocator_ = {allocNode, freeNode, allocator_};
    zrtree__init(&entries_, zrcmp__str, &nodeAllocator_);
    order_ = {nullptr, nullptr, 0, &nodeAllocator_};
}

KTMap::~KTMap() {
    owner_.reset();
    // Must run before the allocator is released, since the entries it walks lie in that memory.
    clear();
    if (allocator_) allocator_->sadnref();
    free(name_);
}

KTMap* KTMap__new(const char* name, int initialSize, int growSize, IKTObj* owner) {
    return new (std::nothrow) KTMap(name, initialSize, growSize, owner);
}

int KTMap::getifc(unsigned iid, void** out) {
    switch (iid) {
        case KTTYPE_IID_IKTOBJ:
        case KTTYPE_IID_IKTMAP:
        case KTTYPE_CID_KTMAP:
            // All three ids answer the IKTMap face, so a caller asking for the class id must cast
            // to IKTMap first and then to KTMap.
            return KTObj__answer(static_cast<IKTMap*>(this), out);
        case KTTYPE_IID_IKTNAMEDARGUMENT:
            if (!name_) return ZR_ENOENT;
            return KTObj__answer(static_cast<IKTNamedArgument*>(this), out);
        default:
            return ZR_ENOENT;
    }
}

const KTMapEntry* KTMap::getEntry(const char* key) {
    if (!key) return nullptr;
    zrtreenode_s* node = zrtree__find(&entries_, key);
    return node ? static_cast<const KTMapEntry*>(node->value) : nullptr;
}

int KTMap::get(const char* key, unsigned* kttype, void** value) {
    const KTMapEntry* entry = getEntry(key);
    if (!entry) return ZR_ENOENT;
    if (!kttype) return 0;
    // The stored tag is written even when value is null, so a caller can ask for the type alone.
    if (*kttype == KTTYPE_ANY) *kttype = entry->kttype;
    if (!value) return 0;
    if (!KTTYPE__isObject(entry->kttype)) {
        if (entry->kttype != *kttype) return ZR_EUNSUPP;
        *value = entry->value;
        return 0;
    }
    if (!entry->value) {
        *value = nullptr;
        return 0;
    }
    // KTTYPE_ANY has become the stored tag by now, so getifc is asked for a concrete face. The
    // reference it gives belongs to the caller.
    return static_cast<IKTObj*>(entry->value)->getifc(*kttype, value);
}

int KTMap::getTyped(const char* key, unsigned kttype, void** value) {
    const KTMapEntry* entry = getEntry(key);
    if (!entry) return ZR_ENOENT;
    if (!KTTYPE__isObject(entry->kttype)) {
        // A wrong inline tag looks like an absent key here, whereas get answers ZR_EUNSUPP.
        if (entry->kttype != kttype) return ZR_ENOENT;
        if (value) *value = entry->value;
        return 0;
    }
    if (!entry->value) {
        if (value) *value = nullptr;
        return 0;
    }
    return static_cast<IKTObj*>(entry->value)->getifc(kttype, value);
}

const char* KTMap::getString(const char* key) {
    const KTMapEntry* entry = getEntry(key);
    if (!entry) return nullptr;
    if (entry->kttype == KTTYPE_STRING) return static_cast<const char*>(entry->value);
    // Only entries stored under exactly this tag are read; other objects are not asked for a
    // string face. The text belongs to the object, and no reference is taken for the caller.
    if (entry->kttype == KTTYPE_IID_IKTSTR && entry->value)
        return static_cast<IKTStr*>(entry->value)->getString();
    return nullptr;
}

int KTMap::newIterator(IKTIter** out) {
    if (!out) return ZR_EINVAL;
    *out = new (std::nothrow) KTMapIterator(this);
    return 0;
}

KTMap* KTMap::newChildMap() {
    auto* child = new (std::nothrow) KTMap(nullptr, allocator_, nullptr);
    // The mask leaves out KTMAP_OWNALLOCATOR: a parent with 0x101 passes on 0x100. Setting the
    // order bit directly is allowed because the child is still empty.
    if (child) child->flags_ |= flags_ & KTMAP_USERFLAGS;
    return child;
}

int KTMap::setFlags(unsigned flags) {
    // Entries stored before such a switch would be missing from the order list, or stay in it
    // after their removal.
    if (((flags ^ flags_) & KTMAP_ORDERED) && entries_.count > 0) zrabort(__FILE__, __LINE__);
    flags_ = (flags_ & ~KTMAP_USERFLAGS) | (flags & KTMAP_USERFLAGS);
    return 0;
}

void KTMap::releaseValue(KTMapEntry* entry) {
    if (KTTYPE__isObject(entry->kttype) && entry->value)
        static_cast<IKTObj*>(entry->value)->dnref();
}

// Releasing comes last: dnref may destroy the object, and by then the entry is out of both tree
// and list.
void KTMap::unlink(zrtreenode_s* node) {
    auto* entry = static_cast<KTMapEntry*>(node->value);
    zrtree__removeNode(&entries_, node);
    if (flags_ & KTMAP_ORDERED) zrlist__remove(&order_, entry);
    releaseValue(entry);
}

int KTMap::setAtKey(const char* key, unsigned kttype, void* value, unsigned flags) {
    if (!key) return ZR_EINVAL;
    if (!value && kttype != KTTYPE_NONE && kttype < KTTYPE_UINT) return ZR_ENULLVALUE;
    if (zrtreenode_s* old = zrtree__find(&entries_, key)) {
        if (flags & KTMAP_SET_NOREPLACE) {
            zrlog__print(kTag, ZRLOG_ERROR, "Collision in Map: '%s'\n", key);
            return ZR_EEXIST;
        }
        // Replacing is a removal followed by a new store, so in an ordered map the key moves to
        // the end: a, b, c becomes b, c, a after a is set again.
        unlink(old);
    }
    auto oom = [key] {
        zrlog__print(kTag, ZRLOG_ERROR, "OOM in Map allocator: '%s'\n", key);
        return ZR_ENOMEM;
    };
    if (!allocator_) return oom();
    auto* entry = static_cast<KTMapEntry*>(allocator_->allocMem(sizeof(KTMapEntry)));
    if (!entry) return oom();
    bool copy = !(flags & KTMAP_SET_NOCOPY);
    entry->key = copy ? allocator_->allocString(key) : key;
    if (!entry->key) return oom();
    entry->kttype = kttype;
    entry->value = value;
    if (kttype == KTTYPE_STRING && copy) {
        entry->value = allocator_->allocString(static_cast<const char*>(value));
        if (!entry->value) return oom();
    }
    // Inserted under entry->key, not the caller's key, which need not outlive this call when it
    // was copied.
    if (!zrtree__insert(&entries_, entry->key, entry)) return oom();
    if ((flags_ & KTMAP_ORDERED) && zrlist__append(&order_, entry) < 0) {
        // Takes the entry out of the tree again, so that a failed append leaves no key that
        // ordered iteration would miss.
        zrtree__remove(&entries_, entry->key, entry);
        return oom();
    }
    if (KTTYPE__isObject(kttype) && value) static_cast<IKTObj*>(value)->upref();
    return 0;
}

int KTMap::setStringAtKey(const char* key, const char* text, unsigned flags) {
    return setAtKey(key, KTTYPE_STRING, const_cast<char*>(text), flags);
}

int KTMap::removeKey(const char* key) {
    zrtreenode_s* node = key ? zrtree__find(&entries_, key) : nullptr;
    if (!node) return ZR_ENOENT;
    unlink(node);
    return 0;
}

int KTMap::removeValue(unsigned kttype, void* object) {
    for (zrtreenode_s* node = zrtree__first(&entries_); node;
         node = zrtree__next(&entries_, node)) {
        auto* entry = static_cast<KTMapEntry*>(node->value);
        // Compares pointers, so the object must be given by the same face it was stored with.
        if (entry->value == object && (kttype == KTTYPE_ANY || kttype == entry->kttype)) {
            unlink(node);
            // Returns at once, because the loop could not step on from a node that was just
            // removed.
            return 0;
        }
    }
    return ZR_ENOENT;
}

int KTMap::clear() {
    // The tree holds every entry, ordered or not, so one walk over it releases all object values.
    for (zrtreenode_s* node = zrtree__first(&entries_); node;
         node = zrtree__next(&entries_, node)) {
        releaseValue(static_cast<KTMapEntry*>(node->value));
    }
    zrtree__clear(&entries_);
    zrlist__clear(&order_);
    return 0;
}

int KTMap::reset() {
    int rc = clear();
    // Flushing has to follow clear, which still reads entries and nodes in that memory. Texts
    // borrowed from the map are invalid afterwards.
    if (rc == 0 && (flags_ & KTMAP_OWNALLOCATOR) && allocator_) allocator_->flush();
    return rc;
}

int KTMap__iterateValues(IKTMap* map, unsigned* kttype, IKTIter** out) {
    if (!map) {
        zrlog__print("VERIFY", ZRLOG_ERROR, "%s:%d VERIFY(%s) failed!\n", "ktmap", __LINE__,
                     "inMap != ((zrptrint_t)0)");
        return ZR_EINVAL;
    }
    KTRef<IKTIter> keys;
    if (map->newIterator(keys.put()) < 0 || !keys) return 0;
    if (!out) {
        int n = keys->getNextN(nullptr, nullptr, 0x7fffffff);
        return n > 0 ? n : 0;
    }
    *out = nullptr;
    if (!kttype) return ZR_EINVAL;
    zrlist_s* values = nullptr;
    if (zrlist__new(&values) < 0) return ZR_ENOMEM;
    // Gives back the references collected so far and the list itself, for failures before an
    // iterator has taken them over.
    auto dropAll = [&] {
        for (zrlistnode_s* node = values->head; node; node = node->next)
            if (KTTYPE__isObject(*kttype) && node->value)
                static_cast<IKTObj*>(node->value)->dnref();
        zrlist__destroy(values);
        return ZR_ENOMEM;
    };
    int count = 0;
    unsigned keyTag = KTTYPE_STRING;
    void* key = nullptr;
    while (keys->getNext(&keyTag, &key) == 0) {
        void* value = nullptr;
        // With KTTYPE_ANY the first value found fixes the tag for the rest, as the result has a
        // single item tag. A KTMap with a string at a and an integer at b yields only a, and the
        // count is 1.
        if (map->get(static_cast<const char*>(key), kttype, &value) < 0) {
            // clang-format off
            zrlog__print(kTag, ZRLOG_WARNING, "KTMap__iterateValues couldn't find value at key: %s. Check for synchronization issues!\n",
                         static_cast<const char*>(key));
            // clang-format on
            continue;
        }
        if (zrlist__append(values, value) < 0) {
            // This value is not in the list yet, so dropAll would miss its reference.
            if (KTTYPE__isObject(*kttype) && value) static_cast<IKTObj*>(value)->dnref();
            return dropAll();
        }
        ++count;
    }
    // The iterator always owns the list: it drops the object values' references at its end.
    auto* list = new (std::nothrow) KTListIterator(values, *kttype, KTLISTITER_OWNLIST, nullptr);
    if (!list) return dropAll();
    *out = list;
    return count;
}

int KTRPCSerializable__getObjectField(unsigned* kttype, void** value, IKTObj* object,
                                      unsigned naturalTag) {
    if (!object) return ZR_ENOENT;
    if (!value) return 0;
    if (!kttype || *kttype == KTTYPE_ANY) {
        // getifc takes a reference for its caller, so this shortcut must do the same. A null
        // kttype is served too, without a tag being reported.
        object->upref();
        *value = object;
        if (kttype) *kttype = naturalTag;
        return 0;
    }
    return object->getifc(*kttype, value);
}
