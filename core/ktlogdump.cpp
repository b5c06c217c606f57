// Object-tree dump into the log.
#include "core/ktlogdump.h"

#include <strings.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/ktstr.h"
#include "runtime/zrlog.h"

namespace {

// Walks a tree of objects and logs it line by line. ktlog__dumpObj starts a Dumper at depth 0;
// dump asks an object what kind it is and passes maps and lists on to their own walkers. Those
// come back to dump one level deeper for nested objects, map values by way of entry. Tag and log
// level stay fixed for the walk, while the depth sets the indent and ends the recursion.
constexpr int kMaxDepth = 32;
// The fixed length keeps a masked value from showing how long the real text is.
const char kMask[] = "XXXXXXXXXXXX";

class Dumper {
  public:
    Dumper(const char* tag, int level) : tag_(tag), level_(level) {}

    void dump(IKTObj* object, int depth) {
        char indent[256];
        // Three spaces per level, so depth 2 gives six; the bound of 255 leaves room for the
        // terminator.
        int spaces = depth * 3 < 255 ? depth * 3 : 255;
        memset(indent, ' ', static_cast<size_t>(spaces));
        indent[spaces] = '\0';
        // Depth 32 is still dumped and 33 is cut, which also ends the walk of a map that contains
        // itself.
        if (depth > kMaxDepth) {
            zrlog__print(tag_, level_, "%s  ---> (too deep)\n", indent);
            return;
        }
        void* face = nullptr;
        // The class id is asked before KTTYPE_IID_IKTMAP because a KTMap answers both, and only
        // the class id allows the direct entry access of dumpKTMap. The face is an IKTMap pointer,
        // so it is cast to that first and then down to KTMap. The KTRef drops the reference getifc
        // gave.
        if (object && object->getifc(KTTYPE_CID_KTMAP, &face) == 0) {
            KTRef<IKTMap> map(static_cast<IKTMap*>(face));
            dumpKTMap(static_cast<KTMap*>(map.get()), indent, depth);
        } else if (object && object->getifc(KTTYPE_CID_KTLISTITERATOR, &face) == 0) {
            KTRef<IKTIter> iter(static_cast<IKTIter*>(face));
            dumpList(static_cast<KTListIterator*>(iter.get()), indent, depth);
        } else if (object && object->getifc(KTTYPE_IID_IKTSTR, &face) == 0) {
            KTRef<IKTStr> str(static_cast<IKTStr*>(face));
            const char* text = str->getString();
            zrlog__print(tag_, level_, "%s  -- Str -> [%s]\n", indent, text ? text : "(null)");
        } else if (object && object->getifc(KTTYPE_IID_IKTMAP, &face) == 0) {
            KTRef<IKTMap> map(static_cast<IKTMap*>(face));
            dumpIKTMap(map.get(), indent, depth);
        } else {
            zrlog__print(tag_, level_, "%s  ---> {UNKNOWN-IKTOBJ} %p\n", indent,
                         static_cast<void*>(object));
        }
    }

  private:
    // One entry; the value is borrowed.
    void entry(const char* indent, int depth, const char* key, unsigned kttype, void* value) {
        // Only a null object counts as NULL here; a null integer value goes on and prints as 0.
        if (kttype == KTTYPE_NONE || (KTTYPE__isObject(kttype) && !value)) {
            zrlog__print(tag_, level_, "%s  -- [%s] -> NULL\n", indent, key);
        } else if (kttype == KTTYPE_STRING) {
            const char* text = zrlog__isSecretName(key) ? kMask : static_cast<const char*>(value);
            zrlog__print(tag_, level_, "%s  -- [%s] -> [%s]\n", indent, key,
                         text ? text : "(null)");
        } else if (kttype == KTTYPE_INT) {
            zrlog__print(tag_, level_, "%s  -- [%s] -> [%d]\n", indent, key,
                         static_cast<int>(reinterpret_cast<intptr_t>(value)));
        } else {
            zrlog__print(tag_, level_, "%s  -- [%s] -> {0x%x} %p\n", indent, key, kttype, value);
            if (KTTYPE__isObject(kttype)) {
                // The contents of an object under a secret name are not walked; the mask stands in
                // their place.
                if (zrlog__isSecretName(key)) {
                    zrlog__print(tag_, level_, "%s     -- %s\n", indent, kMask);
                } else {
                    dump(static_cast<IKTObj*>(value), depth + 1);
                }
            }
        }
    }

    template <class Fn>
    void forEachKey(IKTMap* map, Fn fn) {
        IKTIter* raw = nullptr;
        // newIterator can answer 0 and still leave a null iterator when memory runs out, so both
        // are tested.
        if (map->newIterator(&raw) < 0 || !raw) return;
        KTRef<IKTIter> keys(raw);
        unsigned tag = KTTYPE_STRING;
        void* key = nullptr;
        while (keys->getNext(&tag, &key) == 0) {
            if (key) fn(static_cast<const char*>(key));
            // getNext reads the tag as a request and may write it, so it is set again before each
            // step.
            tag = KTTYPE_STRING;
        }
    }

    void dumpKTMap(KTMap* map, const char* indent, int depth) {
        forEachKey(map, [&](const char* key) {
            const KTMapEntry* e = map->getEntry(key);
            if (e) entry(indent, depth, key, e->kttype, e->value);
        });
    }

    void dumpIKTMap(IKTMap* map, const char* indent, int depth) {
        forEachKey(map, [&](const char* key) {
            unsigned tag = KTTYPE_ANY;
            void* value = nullptr;
            if (map->get(key, &tag, &value) < 0) return;
            entry(indent, depth, key, tag, value);
            // get handed out the object with a new reference, and entry only borrows it, so it is
            // dropped here.
            if (KTTYPE__isObject(tag) && value) static_cast<IKTObj*>(value)->dnref();
        });
    }

    void dumpList(KTListIterator* iter, const char* indent, int depth) {
        const char* name = iter->getName();
        char inner[256];
        snprintf(inner, sizeof inner, "%s   ", indent);
        unsigned tag = KTTYPE_ANY;
        void* item = nullptr;
        // The index also counts strings, although their lines don't show it: in a list of a string
        // and then an object, the object is logged as [1].
        for (int index = 0; iter->getNext(&tag, &item) == 0; ++index, tag = KTTYPE_ANY) {
            if (tag == KTTYPE_STRING) {
                const char* text = item ? static_cast<const char*>(item) : "(null)";
                if (name) {
                    zrlog__print(tag_, level_, "%s  -- Str(%s) -> [%s]\n", inner, name, text);
                } else {
                    zrlog__print(tag_, level_, "%s  -- Str -> [%s]\n", inner, text);
                }
                continue;
            }
            if (name) {
                zrlog__print(tag_, level_, "%s  -- (%s)[%d] -> {0x%x} %p\n", indent, name, index,
                             tag, item);
            } else {
                zrlog__print(tag_, level_, "%s  -- [%d] -> {0x%x} %p\n", indent, index, tag, item);
            }
            if (KTTYPE__isObject(tag) && item) {
                dump(static_cast<IKTObj*>(item), depth + 1);
                // Drops the reference that came with the item, after the nested dump has finished
                // with it.
                static_cast<IKTObj*>(item)->dnref();
            }
        }
        iter->rewind();
    }

    const char* tag_;
    int level_;
};

}  // namespace

void ktlog__dumpObj(const char* tag, int level, IKTObj* object) {
    if (!zrlog__wanted(level)) return;
    Dumper(tag, level).dump(object, 0);
}

void ktlog__dumpMap(const char* tag, int level, KTMap* map) {
    // A null map becomes a null object, which dump reports as one {UNKNOWN-IKTOBJ} line.
    ktlog__dumpObj(tag, level, map ? map->obj() : nullptr);
}

void ktlog__dumpIter(const char* tag, int level, KTListIterator* iter) {
    ktlog__dumpObj(tag, level, iter ? iter->obj() : nullptr);
}
