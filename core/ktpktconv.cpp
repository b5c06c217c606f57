// RPC values in packet messages.
#include "core/ktpktconv.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/ktstr.h"
#include "runtime/zrlog.h"

namespace {

const char kTag[] = "PCONV";

// Whom the answer KTPKTConv__fromMap writes is for, while it writes: the top records' paths take
// it from here, and the records below from their parents' paths.
thread_local const KTRPCCaller* t_reader = nullptr;

// Declared ahead because the writers recurse: maps, lists and records write their members through
// fromValueAt, which opens a child message and returns to them through fromObjectAt. `level` is
// the depth of the message being written, 1 at the top.
int fromValueAt(unsigned kttype, const void* value, KTPKTMessage* message, int id, IKTRPCPath* path,
                int level);
int fromObjectAt(IKTObj* object, KTPKTMessage* message, IKTRPCPath* path, int level);

// Writing stops one level before toObjectAt would refuse: with a limit of 4, say, messages at
// levels 1 to 3 are written and level 4 is left out, while the reader accepts level 4. Raising
// this bound past the reader's would produce messages that cannot be read back.
bool tooDeep(int level) {
    if (level < KTPKT_MAX_DEPTH) return false;
    zrlog__print(kTag, ZRLOG_ERROR, "Value nested deeper than %d levels left out", KTPKT_MAX_DEPTH);
    return true;
}

// A child message under `message` filled by `fill`, attached at `id` when it holds anything.
template <class Fill>
int attachChild(KTPKTMessage* message, int id, Fill fill) {
    KTRef<KTPKTMessage> child(KTPKTMessage__new(message));
    if (!child) return ZR_ENOMEM;
    int rc = fill(child.get());
    // A failed fill leaves the parent without the child, even a partly filled one. An empty map
    // still counts as content, since its kind text occupies field 0.
    if (rc == 0 && child->getFieldCount() > 0) rc = message->setMessage(id, child.get());
    return rc;
}

// Field 0 names the kind, keys take the odd numbers and each value the number after its key: {a:
// "x", b: "y"} becomes "map", "a", "x", "b", "y" in fields 0 to 4. The number moves on by 2
// whatever fromValueAt answers, so one value that cannot be written does not shift later keys.
int fromMapAt(IKTMap* map, KTPKTMessage* message, IKTRPCPath* path, int level) {
    message->setCString(0, "map");
    int field = 1;
    KTMap__forEach(map, [&](const char* key, unsigned kttype, void* value) {
        message->setCString(field, key);
        fromValueAt(kttype, value, message, field + 1, path, level);
        field += 2;
    });
    return 0;
}

int fromListAt(IKTIter* iter, KTPKTMessage* message, IKTRPCPath* path, int level) {
    message->setCString(0, "iter");
    int field = 1;
    for (;;) {
        // Reset on each round because getNext replaces the request for any type with the tag of
        // the item it hands out.
        unsigned kttype = KTTYPE_ANY;
        void* value = nullptr;
        if (iter->getNext(&kttype, &value) != 0) break;
        // Adopts the reference that came with an object item and drops it at the end of the round.
        // Inline values carry no reference, so the holder stays empty for them.
        KTRef<IKTObj> held(KTTYPE__isObject(kttype) ? static_cast<IKTObj*>(value) : nullptr);
        fromValueAt(kttype, value, message, field, path, level);
        ++field;
    }
    return 0;
}

// Writes a record in the same layout as a map, with its field names as keys. Rows without a value
// are passed over before `field` advances, so the numbers stay dense; toMapAt stops at the first
// missing key and would lose whatever followed a gap. With an empty `a` and b = "x", fields 1 and
// 2 hold "b" and "x".
int fromRecordAt(IKTRPCSerializable* record, KTPKTMessage* message, IKTRPCPath* parent, int level) {
    message->setCString(0, "map");
    // Only a record without a parent takes t_reader; one further down gets its reader from the
    // parent path.
    KTRef<KTPKTConvRPCPath> path(new (std::nothrow)
                                     KTPKTConvRPCPath(record, parent, parent ? nullptr : t_reader));
    if (!path) return ZR_ENOMEM;
    const KTRPCField* fields = record->getRPCFields(path.get());
    int rows = 0;
    while (fields && fields[rows].name) ++rows;
    // The texts in one call where the record offers it: then they are the reader's.
    std::vector<KTRPCFieldText> texts(size_t(rows), KTRPCFieldText{nullptr, 0});
    // Lives until the function returns, so it outlasts the loop that copies the texts fetched with
    // it.
    KTRPCTextScratch scratch;
    // When the record declines the joint call, each text is fetched on its own in the loop
    // instead.
    const bool together = rows > 0 && record->getRPCFieldTexts(fields, rows, texts.data(), &scratch,
                                                               path->getReader());
    int field = 1;
    for (int i = 0; i < rows; ++i) {
        const unsigned kttype = fields[i].kttype;
        if (kttype == KTTYPE_STRING) {
            std::string text;
            if (together) {
                if (!texts[size_t(i)].text || texts[size_t(i)].length <= 0) continue;
                text.assign(texts[size_t(i)].text, size_t(texts[size_t(i)].length));
            } else if (!KTRPCSerializable__fieldText(record, i, &text)) {
                continue;
            }
            message->setCString(field, fields[i].name);
            message->setCString(field + 1, text.c_str());
        } else if (!KTTYPE__isObject(kttype)) {
            // An inline type other than a string keeps its name with a fixed placeholder text, so
            // the pair stays complete.
            message->setCString(field, fields[i].name);
            message->setCString(field + 1, "___UNSUPPORTED_TYPE___");
        } else {
            // Starts as the declared type, but the record may answer with another tag. Ownership
            // and writing both follow the answered one.
            unsigned tag = kttype;
            void* value = nullptr;
            if (record->getRPCObjectField(i, &tag, &value) != 0) continue;
            KTRef<IKTObj> held(KTTYPE__isObject(tag) ? static_cast<IKTObj*>(value) : nullptr);
            message->setCString(field, fields[i].name);
            fromValueAt(tag, value, message, field + 1, path.get(), level);
        }
        field += 2;
    }
    return 0;
}

// The order of the questions decides for an object with several faces: map first, then list, then
// record. An object with none of them leaves the message empty, which attachChild then does not
// attach.
int fromObjectAt(IKTObj* object, KTPKTMessage* message, IKTRPCPath* path, int level) {
    if (!object || tooDeep(level)) return 0;
    KTRef<IKTMap> map;
    if (map.query(object, KTTYPE_IID_IKTMAP) == 0)
        return fromMapAt(map.get(), message, path, level);
    KTRef<IKTIter> iter;
    if (iter.query(object, KTTYPE_IID_IKTITER) == 0)
        return fromListAt(iter.get(), message, path, level);
    KTRef<IKTRPCSerializable> record;
    if (record.query(object, KTTYPE_IID_IKTRPCSERIALIZABLE) == 0)
        return fromRecordAt(record.get(), message, path, level);
    return 0;
}

int fromValueAt(unsigned kttype, const void* value, KTPKTMessage* message, int id, IKTRPCPath* path,
                int level) {
    switch (kttype) {
        case KTTYPE_STRING:
            return message->setCString(id, static_cast<const char*>(value));
        // Always 16 raw bytes without a terminator, or an empty string for null.
        case KTTYPE_BYTES16:
            return message->setString(id, value, value ? 16 : 0);
        case KTTYPE_UINT:
        case KTTYPE_UINT32:
        case KTTYPE_INT:
        case KTTYPE_INT32:
            // The integer travels in the pointer itself. The casts keep its low 32 bits and extend
            // the sign, so 0xFFFFFFFF is written as -1.
            return message->setSInt(id, int64_t(int32_t(uint32_t(uintptr_t(value)))));
        default:
            break;
    }
    // Inline tags not handled above end here, the 64-bit integers among them.
    if (!KTTYPE__isObject(kttype)) return ZR_EUNSUPP;
    auto* object = static_cast<IKTObj*>(const_cast<void*>(value));
    if (!object) return 0;
    KTRef<IKTStr> str;
    if (kttype == KTTYPE_IID_IKTSTR && str.query(object, KTTYPE_IID_IKTSTR) == 0)
        return message->setCString(id, str->getString());
    KTRef<IKTMap> map;
    KTRef<IKTIter> iter;
    KTRef<IKTRPCSerializable> record;
    // These queries only find out whether a child message is worthwhile; fromObjectAt asks again
    // and picks the writer.
    if (map.query(object, KTTYPE_IID_IKTMAP) == 0 || iter.query(object, KTTYPE_IID_IKTITER) == 0 ||
        record.query(object, KTTYPE_IID_IKTRPCSERIALIZABLE) == 0) {
        // Checked before the child is made, so a value that lies too deep leaves its field absent
        // and the rest of the message is still written. Answering 0 keeps this from counting as an
        // error.
        if (tooDeep(level + 1)) return 0;
        return attachChild(message, id, [&](KTPKTMessage* child) {
            return fromObjectAt(object, child, path, level + 1);
        });
    }
    KTRef<IKTRPCArgumentValue> arg;
    if (arg.query(object, KTTYPE_IID_IKTRPCARGUMENTVALUE) == 0) {
        unsigned tag = KTTYPE_ANY;
        void* text = nullptr;
        if (arg->getRPCArgumentValue(&tag, &text) != 0) return 0;
        if (tag != KTTYPE_STRING) {
            // An object handed out here brings a reference that no holder has adopted, so it is
            // dropped by hand before the refusal.
            if (KTTYPE__isObject(tag) && text) static_cast<IKTObj*>(text)->dnref();
            return ZR_EINVAL;
        }
        return message->setCString(id, static_cast<const char*>(text));
    }
    return 0;
}

// Field f's text, terminated; *length -1 when it is not a string.
std::vector<char> textOf(KTPKTMessage* message, int field, int* length) {
    const char* bytes = nullptr;
    *length = message->getString(field, &bytes);
    // The extra zero byte terminates the text and keeps data() usable when the length is 0 or
    // negative.
    std::vector<char> text(size_t(*length > 0 ? *length : 0) + 1, 0);
    if (*length > 0) memcpy(text.data(), bytes, size_t(*length));
    return text;
}

int toObjectAt(KTPKTMessage* message, KTStringAllocator* allocator, KTMap* sibling,
               unsigned* kttype, IKTObj** out, int level);

// Reads the layout fromMapAt writes, adding to whatever the map already holds. Entries are stored
// as they are read, so after an error those before the bad field remain.
int toMapAt(KTPKTMessage* message, KTMap* map, int level) {
    char kind[32];
    const int n = message->copyString(0, kind, sizeof(kind));
    if (n != 3 || memcmp(kind, "map", 3) != 0) return ZR_EINVAL;
    // The first missing key number ends the map, even if higher fields exist.
    for (int f = 1; message->hasField(f); f += 2) {
        int keyLength = 0;
        std::vector<char> keyText = textOf(message, f, &keyLength);
        const char* key = keyText.data();
        if (keyLength <= 0) {
            zrlog__print(kTag, ZRLOG_ERROR,
                         "Supposedly parsing a map-message, but I have not key at field: %d", f);
            return ZR_EINVAL;
        }
        if (message->getTypeAt(f + 1, 0) == KTPKT_TYPE_MESSAGE) {
            KTRef<KTPKTMessage> child(message->getMessage(f + 1));
            unsigned tag = 0;
            IKTObj* object = nullptr;
            // No allocator is needed, because a map below is made from `map`, which also passes
            // down through lists.
            int rc = toObjectAt(child.get(), nullptr, map, &tag, &object, level + 1);
            if (rc != 0) return rc;
            // Takes over the reference from toObjectAt, so it is dropped on the error return as
            // well as at the end of the round.
            KTRef<IKTObj> held(object);
            zrlog__print(kTag, ZRLOG_VERBOSE2, "Setting map from msg key: %s val: %p", key,
                         static_cast<void*>(object));
            // A child of unknown kind gives no object; its key is left out and reading goes on.
            if (object) {
                rc = map->setAtKey(key, tag, object, 0);
                if (rc != 0) return rc;
            }
            continue;
        }
        int valueLength = 0;
        std::vector<char> valueText = textOf(message, f + 1, &valueLength);
        // A negative length means the field holds no text, and the whole map is refused. Length 0
        // is a valid empty string.
        if (valueLength < 0) {
            zrlog__print(kTag, ZRLOG_WARNING,
                         "Parsing map out of message, no entry specified for field: %d key: %s!!!",
                         f + 1, key);
            return ZR_EINVAL;
        }
        if (valueLength == 0) {
            zrlog__print(kTag, ZRLOG_WARNING,
                         "Parsing map out of message, no value specified for field: %d key: %s, "
                         "assuming empty string",
                         f + 1, key);
        } else {
            zrlog__print(kTag, ZRLOG_VERBOSE2, "Setting map from msg key: %s val: %s", key,
                         zrlog__isSecretName(key) ? "XXXXXXXXXXXX" : valueText.data());
        }
        int rc = map->setStringAtKey(key, valueText.data(), 0);
        if (rc != 0) return rc;
    }
    return 0;
}

// Maps are made from `sibling` (sharing its allocator and flags) when given, else over
// `allocator` in insertion order.
int toObjectAt(KTPKTMessage* message, KTStringAllocator* allocator, KTMap* sibling,
               unsigned* kttype, IKTObj** out, int level) {
    *out = nullptr;
    *kttype = 0;
    // A missing message is no error: the answer is 0 with a null object and tag 0, so callers must
    // test the object and not just the result.
    if (!message) return 0;
    if (level > KTPKT_MAX_DEPTH) {
        zrlog__print(kTag, ZRLOG_ERROR, "Message nested deeper than %d levels", KTPKT_MAX_DEPTH);
        return ZR_EINVAL;
    }
    char kind[32];
    const int n = message->copyString(0, kind, sizeof(kind));
    if (n == 3 && memcmp(kind, "map", 3) == 0) {
        KTRef<KTMap> map(sibling ? sibling->newChildMap()
                                 : new (std::nothrow) KTMap(nullptr, allocator, nullptr));
        if (!map) return ZR_ENOMEM;
        // A map made from a sibling already has its flags; only a fresh one must be told to keep
        // insertion order.
        if (!sibling) map->setFlags(KTMAP_ORDERED);
        int rc = toMapAt(message, map.get(), level);
        if (rc != 0) return rc;
        *kttype = KTTYPE_IID_IKTMAP;
        *out = static_cast<IKTMap*>(map.release());
        return 0;
    }
    if (n == 4 && memcmp(kind, "iter", 4) == 0) {
        // Collected first because the list takes its element type when it is constructed, and that
        // is known only after the last item. On an early return the holders drop what was
        // gathered.
        std::vector<KTRef<IKTObj>> items;
        unsigned common = 0;
        for (int f = 1; message->hasField(f); ++f) {
            // Only nested messages become items; text and number fields are passed over.
            if (message->getTypeAt(f, 0) != KTPKT_TYPE_MESSAGE) continue;
            KTRef<KTPKTMessage> child(message->getMessage(f));
            unsigned tag = 0;
            IKTObj* object = nullptr;
            int rc = toObjectAt(child.get(), allocator, sibling, &tag, &object, level + 1);
            if (rc != 0) return rc;
            if (!object) continue;
            // Two maps give the map tag, a map and a list give the general object tag. Once
            // general it stays so, because toObjectAt tags its objects only as map or list and
            // neither equals it.
            common = items.empty() ? tag : (common == tag ? tag : KTTYPE_IID_IKTOBJ);
            items.emplace_back(object);
        }
        if (items.empty()) common = KTTYPE_IID_IKTOBJ;
        KTRef<KTListIterator> list(
            new (std::nothrow) KTListIterator(nullptr, common, KTLISTITER_OWNLIST, nullptr));
        if (!list) return ZR_ENOMEM;
        for (auto& item : items) {
            if (list->append(item.get()) != 0) return ZR_ENOMEM;
        }
        *kttype = KTTYPE_IID_IKTITER;
        *out = static_cast<IKTIter*>(list.release());
        return 0;
    }
    return 0;
}

}  // namespace

// Holds its own references to the object and the parent, so the chain upward stays alive as long
// as this path. A given reader wins over the parent's.
KTPKTConvRPCPath::KTPKTConvRPCPath(IKTObj* current, IKTRPCPath* parent, const KTRPCCaller* reader)
    : current_(KTRef<IKTObj>::retain(current)),
      parent_(KTRef<IKTRPCPath>::retain(parent)),
      reader_(reader   ? reader
              : parent ? parent->getReader()
                       : nullptr) {}

bool KTPKTConvRPCPath::moveTo(IKTObj* current) {
    // With a count of 1 the caller is the sole holder, so nobody else can see the object change.
    // When it is shared the path stays as it was and the caller needs a new one.
    if (__atomic_load_n(&refCount_, __ATOMIC_ACQUIRE) != 1) return false;
    current_ = KTRef<IKTObj>::retain(current);
    return true;
}

// The caller receives a new reference to drop, or null when there is no object.
IKTObj* KTPKTConvRPCPath::getCurrent() {
    if (current_) current_->upref();
    return current_.get();
}

IKTRPCPath* KTPKTConvRPCPath::getParent() {
    if (parent_) parent_->upref();
    return parent_.get();
}

int KTPKTConv__fromMap(IKTMap* map, KTPKTMessage* message, const KTRPCCaller* reader) {
    if (!map || !message) return ZR_EINVAL;
    const KTRPCCaller* const outer = t_reader;
    // Set even when `reader` is null, so a call made while another is writing on this thread does
    // not inherit the outer reader. The outer value is put back afterwards for the rest of that
    // write.
    t_reader = reader;
    const int rc = fromMapAt(map, message, nullptr, 1);
    t_reader = outer;
    return rc;
}

int KTPKTConv__fromList(IKTIter* iter, KTPKTMessage* message) {
    if (!iter || !message) return ZR_EINVAL;
    return fromListAt(iter, message, nullptr, 1);
}

int KTPKTConv__fromRecord(IKTRPCSerializable* record, KTPKTMessage* message) {
    if (!record || !message) return ZR_EINVAL;
    return fromRecordAt(record, message, nullptr, 1);
}

// A null object is accepted and leaves the message empty with answer 0.
int KTPKTConv__fromObject(IKTObj* object, KTPKTMessage* message) {
    if (!message) return ZR_EINVAL;
    return fromObjectAt(object, message, nullptr, 1);
}

// Writes one field and no kind text at field 0, so the caller lays out the rest of the message.
int KTPKTConv__fromValue(unsigned kttype, const void* value, KTPKTMessage* message, int id,
                         IKTRPCPath* path) {
    if (!message) return ZR_EINVAL;
    return fromValueAt(kttype, value, message, id, path, 1);
}

int KTPKTConv__fromPairs(const char* const* pairs, KTPKTMessage* message) {
    if (!message) return ZR_EINVAL;
    message->setCString(0, "map");
    int field = 1;
    // Only a null in a name's place ends the array, as in {"a", "1", nullptr}; each name must be
    // followed by a value slot.
    for (int i = 0; pairs && pairs[i]; i += 2, field += 2) {
        message->setCString(field, pairs[i]);
        message->setCString(field + 1, pairs[i + 1]);
    }
    return 0;
}

int KTPKTConv__fromArguments(const KTRPCTypedArgument* arguments, int count,
                             KTPKTMessage* message) {
    if (!message) return ZR_EINVAL;
    message->setCString(0, "map");
    int field = 1;
    for (int i = 0; arguments && i < count; ++i) {
        const KTRPCTypedArgument& a = arguments[i];
        if (!a.name) continue;
        // Tag 0 counts as a string. Arguments of types not handled here, or without a name, use up
        // no field numbers, so the pairs stay dense.
        if (a.kttype == 0 || a.kttype == KTTYPE_STRING) {
            message->setCString(field, a.name);
            message->setCString(field + 1, static_cast<const char*>(a.value));
        } else if (a.kttype == KTTYPE_IID_IKTMAP || a.kttype == KTTYPE_IID_IKTITER) {
            message->setCString(field, a.name);
            fromValueAt(a.kttype, a.value, message, field + 1, nullptr, 1);
        } else {
            continue;
        }
        field += 2;
    }
    return 0;
}

int KTPKTConv__toMap(KTPKTMessage* message, KTMap* map) {
    if (!message || !map) return ZR_EINVAL;
    return toMapAt(message, map, 1);
}

int KTPKTConv__toObject(KTPKTMessage* message, KTStringAllocator* allocator, unsigned* kttype,
                        IKTObj** out) {
    // Both are required because toObjectAt clears them before it looks at the message.
    if (!kttype || !out) return ZR_EINVAL;
    *out = nullptr;
    if (allocator) return toObjectAt(message, allocator, nullptr, kttype, out, 1);
    // Without a caller's allocator one is made for this call and serves all the maps in the
    // result.
    KTStringAllocator* own = new (std::nothrow) KTStringAllocator(1024, 1024);
    if (!own) return ZR_ENOMEM;
    int rc = toObjectAt(message, own, nullptr, kttype, out, 1);
    own->sadnref();  // the maps made hold their own references
    return rc;
}
