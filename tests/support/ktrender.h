// Test helper: a compact text form of maps, lists and strings for comparing parse results.
#pragma once

#include <string>
#include <vector>

#include "core/ktiter.h"
#include "core/ktmap.h"
#include "core/ktobj.h"
#include "core/ktstr.h"

namespace qbtest {

// A compact rendering of maps, lists and texts for comparisons.
inline std::string render(IKTObj* obj);
// Walks the keys in the iterator's own order without sorting, so two maps compare equal only if
// they list their keys alike. Nested values go back through render: a = "x" and b = a list of "y"
// and "z" give {a:'x',b:['y','z']}.
inline std::string renderMap(IKTMap* map) {
    std::string out = "{";
    KTRef<IKTIter> keys;
    map->newIterator(keys.put());
    bool first = true;
    for (;;) {
        // Set anew on each pass because getNext takes its address and may overwrite it.
        unsigned tag = KTTYPE_STRING;
        void* key = nullptr;
        if (keys->getNext(&tag, &key) != 0) break;
        if (!first) out += ",";
        first = false;
        out += static_cast<const char*>(key);
        out += ":";
        unsigned kt = KTTYPE_ANY;
        void* v = nullptr;
        map->get(static_cast<const char*>(key), &kt, &v);
        // A string value arrives as plain characters; anything else is cast to an object pointer,
        // so the map must hold only strings and objects.
        if (kt == KTTYPE_STRING) {
            out += std::string("'") + static_cast<const char*>(v) + "'";
        } else {
            KTRef<IKTObj> o(static_cast<IKTObj*>(v));
            out += render(o.get());
        }
    }
    return out + "}";
}
inline std::string render(IKTObj* obj) {
    KTRef<IKTMap> map;
    if (map.query(obj, KTTYPE_IID_IKTMAP) == 0) return renderMap(map.get());
    KTRef<IKTStr> str;
    if (str.query(obj, KTTYPE_IID_IKTSTR) == 0) return std::string("'") + str->getString() + "'";
    KTRef<IKTIter> iter;
    // Tried last; this reads the iterator to its end and does not rewind it.
    if (iter.query(obj, KTTYPE_IID_IKTITER) == 0) {
        std::string out = "[";
        bool first = true;
        for (;;) {
            unsigned kt = KTTYPE_ANY;
            void* v = nullptr;
            if (iter->getNext(&kt, &v) != 0) break;
            KTRef<IKTObj> o(static_cast<IKTObj*>(v));
            if (!first) out += ",";
            first = false;
            out += render(o.get());
        }
        return out + "]";
    }
    return "?";
}

// The texts an iterator of strings hands out, in order.
inline std::vector<std::string> stringsOf(IKTIter* iter) {
    std::vector<std::string> out;
    for (;;) {
        unsigned tag = KTTYPE_IID_IKTSTR;
        void* value = nullptr;
        if (iter->getNext(&tag, &value) < 0) break;
        // The temporary reference lives until the statement ends, so the text is copied before it
        // is dropped.
        out.push_back(KTRef<IKTStr>(static_cast<IKTStr*>(value))->getString());
    }
    return out;
}

}  // namespace qbtest
