// ktmap: maps from a UTF-8 key to a typed value (RPC arguments and results, record properties,
//   settings handed between components, JSON objects), their key iterator, and the helper
//   records use to answer a typed request for an object field.
// Threads: a map has no lock. Readers may share a map nobody changes; the owner keeps every
//   change away from all other use of the same map.
// Ownership: a map starts with one reference; it keeps one reference on each object value, on
//   its owner object and on its string allocator. get and getTyped hand out objects with a new
//   reference (the object's getifc); texts (getString, string values, keys) are borrowed from
//   the map's allocator and stay valid while the map holds the entry.
// Errors: -3 (ZR_ENOENT) absent key (and an inline tag mismatch in getTyped), -16 (ZR_EUNSUPP)
//   inline tag mismatch in get, -29 (ZR_ENULLVALUE) a null value where one is required, -23
//   (ZR_EEXIST) an existing key refused, -19 (ZR_ENOMEM) the allocator is exhausted.
// Why one allocator: keys, copied strings, entries and nodes all come from it, so an argument
//   map is built and dropped without a single free of its own.
#pragma once

#include <cstdint>

#include "core/ktiter.h"
#include "core/ktobj.h"
#include "core/ktrpcserial.h"
#include "runtime/zrhash.h"
#include "runtime/zrstring.h"
#include "runtime/zrtree.h"

// Interface id KTTYPE_IID_IKTMAP.
class IKTMap : public IKTObj {
  public:
    // -3 (ZR_ENOENT) when absent; kttype null: 0 (presence). *kttype KTTYPE_ANY becomes the stored
    // tag; value null: 0. Inline: the tags must be equal (else -16 (ZR_EUNSUPP)), *value the value
    // word. Object: the object's getifc for the requested tag (a stored null gives null and 0).
    virtual int get(const char* key, unsigned* kttype, void** value) = 0;
    // The text of a string entry, or getString of an IKTStr entry; null when absent or else.
    virtual const char* getString(const char* key) = 0;
    // A new iterator over the keys (KTTYPE_STRING items), in insertion order for maps with
    // KTMAP_ORDERED, else in byte-wise key order. 0; *out null when memory runs out.
    virtual int newIterator(IKTIter** out) = 0;
};

// Calls fn(key, kttype, value) for each entry in the map's key order, the value as get answers
// it for KTTYPE_ANY; an object value is held for the call only (fn takes its own reference to
// keep it). Entries that vanish during the walk are skipped. Answers false, calling nothing,
// when the map is null or no iterator can be made.
template <class Fn>
bool KTMap__forEach(IKTMap* map, Fn fn) {
    KTRef<IKTIter> keys;
    if (!map || map->newIterator(keys.put()) != 0 || !keys) return false;
    for (;;) {
        unsigned tag = KTTYPE_STRING;
        void* key = nullptr;
        if (keys->getNext(&tag, &key) != 0) break;
        if (!key) continue;
        unsigned kt = KTTYPE_ANY;
        void* value = nullptr;
        if (map->get(static_cast<const char*>(key), &kt, &value) != 0) continue;
        KTRef<IKTObj> held(KTTYPE__isObject(kt) ? static_cast<IKTObj*>(value) : nullptr);
        fn(static_cast<const char*>(key), kt, value);
    }
    return true;
}

// Map flags: 0x1 owns its allocator; 0x100 keeps insertion order; the other bits of 0xff00 are
// kept for the owner and mean nothing here.
enum : unsigned {
    KTMAP_OWNALLOCATOR = 0x1,
    KTMAP_ORDERED = 0x100,
    KTMAP_USERFLAGS = 0xff00,
};

// setAtKey flags.
enum : unsigned {
    KTMAP_SET_NOCOPY = 0x1,     // store the caller's key and string: they outlive the map
    KTMAP_SET_NOREPLACE = 0x2,  // an existing key is refused with -23 (ZR_EEXIST)
};

struct KTMapEntry {
    const char* key;
    unsigned kttype;
    void* value;  // a text, a number of at most a machine word, or an object face
};

// Answers IKTObj, IKTMap and KTTYPE_CID_KTMAP on its primary face, and IKTNamedArgument only
// while it has a name.
class KTMap : public KTObjImpl<IKTMap, IKTNamedArgument> {
  public:
    // With its own allocator of the two sizes (16/16 up to 4096/4096 by expected volume).
    // The name is copied (null allowed); the owner (null allowed) is referenced for life.
    KTMap(const char* name, int initialSize, int growSize, IKTObj* owner);
    // Sharing `allocator` (referenced).
    KTMap(const char* name, KTStringAllocator* allocator, IKTObj* owner);

    int getifc(unsigned iid, void** out) override;
    int get(const char* key, unsigned* kttype, void** value) override;
    const char* getString(const char* key) override;
    int newIterator(IKTIter** out) override;
    const char* getName() override { return name_; }

    // Like get, but an inline tag must equal kttype exactly (else -3 (ZR_ENOENT)) and KTTYPE_ANY is
    // not special.
    virtual int getTyped(const char* key, unsigned kttype, void** value);

    // A nameless map sharing this map's allocator with its KTMAP_USERFLAGS bits; null when
    // memory runs out.
    KTMap* newChildMap();
    // The entry, borrowed (no reference taken), or null.
    const KTMapEntry* getEntry(const char* key);
    int getCount() const { return (int)entries_.count; }
    unsigned getFlags() const { return flags_; }
    // Takes the KTMAP_USERFLAGS bits. Requires: KTMAP_ORDERED changes only while the map is
    // empty (else the process stops: a usage error). 0.
    int setFlags(unsigned flags);

    // Stores a value. A null value is refused (-29 (ZR_ENULLVALUE)) unless the tag
    // is KTTYPE_NONE or an integer tag. Strings are copied into the allocator and objects
    // referenced (KTMAP_SET_NOCOPY keeps the caller's key and string pointers). Other inline
    // values, KTTYPE_BYTES16's pointer included, are stored as given. An existing key is replaced,
    // or refused with KTMAP_SET_NOREPLACE (-23 (ZR_EEXIST), logged). -19 (ZR_ENOMEM) when the
    // allocator is exhausted (logged).
    int setAtKey(const char* key, unsigned kttype, void* value, unsigned flags);
    int setStringAtKey(const char* key, const char* text, unsigned flags);
    // -3 (ZR_ENOENT) when absent; the entry's object reference is dropped.
    int removeKey(const char* key);
    // Removes the first entry in key order holding `object` under `kttype` (KTTYPE_ANY: any
    // tag); -3 (ZR_ENOENT) when none.
    int removeValue(unsigned kttype, void* object);
    // Drops every object reference and empties the map. 0.
    int clear();
    // clear, then with an own allocator starts its memory over. 0.
    int reset();

  private:
    friend class KTMapIterator;
    ~KTMap() override;
    void init(const char* name, IKTObj* owner);
    void releaseValue(KTMapEntry* entry);
    void unlink(zrtreenode_s* node);

    char* name_ = nullptr;  // a heap copy, so that reset cannot take it away
    KTRef<IKTObj> owner_;
    unsigned flags_ = 0;
    KTStringAllocator* allocator_ = nullptr;
    zrallocator_s nodeAllocator_;
    zrtree_s entries_;
    zrlist_s order_;
};

// A new KTMap on the heap; null when memory runs out.
KTMap* KTMap__new(const char* name, int initialSize, int growSize, IKTObj* owner);

// The values of the map in its iteration order, as a new list iterator in *out (the tag is read and
// written as in IKTMap::get, and becomes the iterator's item tag). A key whose value cannot be had
// under the tag is logged and skipped. With out null: the number of keys. Answers the count; -6
// (ZR_EINVAL) for a null map (logged). The iterator owns its list and the object values'
// references; strings are borrowed from the map, which must outlive the iterator.
int KTMap__iterateValues(IKTMap* map, unsigned* kttype, IKTIter** out);

// A record's answer to a typed request for one of its object fields: object null: -3 (ZR_ENOENT);
// value null: 0; requested KTTYPE_ANY: the object itself with a new reference, the tag set to
// `naturalTag`; any other tag: the object's getifc for it.
int KTRPCSerializable__getObjectField(unsigned* kttype, void** value, IKTObj* object,
                                      unsigned naturalTag);
