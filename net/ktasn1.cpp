/*
 * Turns trees of ASN.1 values into BER bytes and back, with definite lengths only. Encoding takes
 * two passes over the tree: the first adds up sizes from the leaves, because each value's length
 * goes out before its contents, and the second writes tag, length and contents. Both passes reach
 * a value through its interface alone, while decoding builds this file's own objects and fills
 * their fields directly. Decoding calls itself for the children of a constructed value and moves
 * on by the byte count each call answers. The converter object adds the choice of rules: it
 * refuses to encode or decode until BER is set.
 */
#include "net/ktasn1.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "runtime/zrlog.h"

namespace {

const char* const kTag = "KTASN1";

// Log texts kept whole, so that they can be searched for in logs.
// clang-format off
const char kShortBufferText[] = "Output Buffer provided isn't large enough for encoding.  Is: %d Needs: %d\n";
const char kLengthText[] = "buffer to decode reports a different length: %d than indicated in call argument: %d\n";
// clang-format on

// Encoding a tree nests this deep at most, which also stops a tree that holds itself.
constexpr int kMaxEncodeDepth = 64;

// How a value is held and coded. Several tags can share one kind, as octet strings and UTF-8
// strings do.
enum class Kind { Unknown, Integer, Text, Null, OID, Constructed };

// The constructed bit is tested first, so a constructed octet string is read as a list of
// children, not as text. Bits outside KTASN1_TYPE_MASK and the constructed bit play no part in the
// choice.
Kind kindOfTag(uint8_t tag) {
    if (tag & KTASN1_CONSTRUCTED) return Kind::Constructed;
    switch (tag & KTASN1_TYPE_MASK) {
        case KTASN1_INTEGER:
            return Kind::Integer;
        case KTASN1_OCTET_STRING:
        case KTASN1_UTF8STRING:
            return Kind::Text;
        case KTASN1_NULL:
            return Kind::Null;
        case KTASN1_OBJECT_IDENTIFIER:
            return Kind::OID;
        default:
            return Kind::Unknown;
    }
}

// One node of a tree. The tag decides which of integer_, text_, arcs_ and children_ counts; the
// others stay at their defaults. The value fields are public because the makers and the decoder
// below fill them after construction.
class KTASN1Object : public KTObjImpl<IKTASN1Object> {
  public:
    KTASN1Object(uint8_t tag, const char* name) : tag_(tag) {
        if (name) name_ = name;
        // Kept apart from name_ so that getName can tell a missing name (null) from an empty one.
        hasName_ = name != nullptr;
    }

    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ || iid == KTTYPE_IID_IKTASN1OBJECT) {
            return KTObj__answer(static_cast<IKTASN1Object*>(this), out);
        }
        return ZR_ENOENT;
    }
    const char* getName() override { return hasName_ ? name_.c_str() : nullptr; }
    uint8_t getTag() override { return tag_; }
    // The length of what getValue hands out, not of the encoding: an integer answers 4 even when
    // it encodes to one byte, an OID answers its number of arcs, and a constructed value answers 0
    // however many children it has.
    int getLength() override {
        switch (kindOfTag(tag_)) {
            case Kind::Integer:
                return 4;
            case Kind::Text:
                return int(text_.size());
            case Kind::OID:
                return int(arcs_.size());
            default:
                return 0;
        }
    }
    // Text and arcs are lent, not copied: the pointer is good only while the object lives and its
    // value stays unchanged. A constructed value has no value of its own and answers ZR_ENOENT,
    // with *tag already set and *value untouched.
    int getValue(uint8_t* tag, void** value) override {
        if (tag) *tag = tag_;
        void* v = nullptr;
        switch (kindOfTag(tag_)) {
            case Kind::Integer:
                // The number itself travels in the pointer, so it must never be dereferenced. The
                // size and write passes cast it back through intptr_t, which keeps the sign: -1
                // comes back as -1.
                v = reinterpret_cast<void*>(intptr_t(integer_));
                break;
            case Kind::Text:
                v = const_cast<char*>(text_.c_str());
                break;
            case Kind::Null:
                break;
            case Kind::OID:
                v = arcs_.data();
                break;
            default:
                zrlog__print(kTag, ZRLOG_WARNING, "KTASN1Object has unexpected type: %x!\n",
                             unsigned(tag_));
                return ZR_ENOENT;
        }
        if (value) *value = v;
        return 0;
    }
    // The tree takes its own reference on the child, so the caller still has to drop the one it
    // holds. Only a direct self-reference is refused here; a longer loop is met by the depth limit
    // when sizes are added up.
    int addChild(IKTASN1Object* child) override {
        if (!child || child == this || kindOfTag(tag_) != Kind::Constructed) return ZR_EINVAL;
        child->upref();
        children_.push_back(child);
        return 0;
    }
    // The iterator is filled with the children present now, so one added later does not show up in
    // it. Having no children answers ZR_ENOENT rather than an empty iterator.
    int newChildIterator(IKTIter** out) override {
        if (!out) return ZR_EINVAL;
        *out = nullptr;
        if (children_.empty()) return ZR_ENOENT;
        KTRef<KTListIterator> iter(new (std::nothrow) KTListIterator(
            nullptr, KTTYPE_IID_IKTASN1OBJECT, KTLISTITER_OWNLIST, nullptr));
        if (!iter) return ZR_ENOMEM;
        for (IKTASN1Object* child : children_) {
            if (iter->append(child) != 0) return ZR_ENOMEM;
        }
        *out = iter.release();
        return 0;
    }

    const std::vector<IKTASN1Object*>& children() const { return children_; }

    int32_t integer_ = 0;
    std::string text_;
    std::vector<uint8_t> arcs_;

  private:
    ~KTASN1Object() override {
        for (IKTASN1Object* child : children_) child->dnref();
    }

    uint8_t tag_;
    bool hasName_ = false;
    std::string name_;
    std::vector<IKTASN1Object*> children_;
};

// Bytes taken by the length field: 127 fits in one, 128 needs two (81 80), 300 needs three (82 01
// 2c).
int lengthOfLength(size_t n) {
    if (n < 128) return 1;
    int bytes = 0;
    while (n) {
        bytes++;
        n >>= 8;
    }
    return 1 + bytes;
}

// Minimal two's complement: drop leading bytes that only repeat the sign.
int integerBytes(int32_t value, uint8_t out[4]) {
    uint32_t u = uint32_t(value);
    uint8_t all[4] = {uint8_t(u >> 24), uint8_t(u >> 16), uint8_t(u >> 8), uint8_t(u)};
    int start = 0;
    // A leading byte may go only if the next one still shows the same sign. 128 is 00 00 00 80 and
    // stops at 00 80, since 80 alone would read as -128; -128 is ff ff ff 80 and shrinks to 80.
    // The bound of 3 keeps one byte, so 0 encodes as 00.
    while (start < 3 && ((all[start] == 0x00 && !(all[start + 1] & 0x80)) ||
                         (all[start] == 0xff && (all[start + 1] & 0x80)))) {
        start++;
    }
    memcpy(out, all + start, size_t(4 - start));
    return 4 - start;
}

// Sub-identifiers: the first joins the first two arcs.
int oidContents(const std::vector<uint8_t>& arcs, uint8_t* out) {
    int n = 0;
    // Two groups of seven bits are enough: arcs are bytes, so even 40 * 255 + 255 = 10455 is below
    // 16384. An arc of 200 becomes 81 48.
    auto put = [&](unsigned v) {
        if (v >= 128) {
            if (out) out[n] = uint8_t(0x80 | (v >> 7));
            n++;
        }
        if (out) out[n] = uint8_t(v & 0x7f);
        n++;
    };
    if (arcs.empty()) return 0;
    // 1.3 gives 43 (2b). A lone arc is encoded as if a 0 followed, so it reads back as two arcs.
    put(40u * arcs[0] + (arcs.size() > 1 ? arcs[1] : 0u));
    for (size_t i = 2; i < arcs.size(); i++) put(arcs[i]);
    return n;
}

int contentsSize(IKTASN1Object* object, int depth);

// Tag, length field and contents together: the integer 5 takes 1 + 1 + 1 = 3 bytes. A negative
// answer is an error and is passed up unchanged, here and in contentsSize.
int encodedSize(IKTASN1Object* object, int depth) {
    int contents = contentsSize(object, depth);
    if (contents < 0) return contents;
    return 1 + lengthOfLength(size_t(contents)) + contents;
}

int contentsSize(IKTASN1Object* object, int depth) {
    // The root is at depth 0 and each step to a child adds one. The write pass makes the same test
    // through its own call of contentsSize.
    if (depth > kMaxEncodeDepth) return ZR_EINVAL;
    uint8_t tag = object->getTag();
    void* value = nullptr;
    switch (kindOfTag(tag)) {
        case Kind::Integer: {
            uint8_t b[4];
            object->getValue(nullptr, &value);
            return integerBytes(int32_t(intptr_t(value)), b);
        }
        case Kind::Text:
            return object->getLength();
        case Kind::Null:
            return 0;
        case Kind::OID: {
            object->getValue(nullptr, &value);
            const uint8_t* arcs = static_cast<const uint8_t*>(value);
            std::vector<uint8_t> list(arcs, arcs + object->getLength());
            return oidContents(list, nullptr);
        }
        case Kind::Constructed: {
            KTRef<IKTIter> iter;
            // A constructed value without children is valid and has empty contents.
            if (object->newChildIterator(iter.put()) != 0) return 0;
            int total = 0;
            unsigned kttype = KTTYPE_IID_IKTASN1OBJECT;
            void* item = nullptr;
            while (iter->getNext(&kttype, &item) == 0) {
                // Takes over the reference that getNext hands out, so it is dropped on each turn
                // and on the early return too.
                KTRef<IKTASN1Object> child(static_cast<IKTASN1Object*>(item));
                int size = encodedSize(child.get(), depth + 1);
                if (size < 0) return size;
                total += size;
            }
            return total;
        }
        default:
            zrlog__print(kTag, ZRLOG_WARNING, "Unexpected value type: %x on encode!\n",
                         unsigned(tag));
            return ZR_EINVAL;
    }
}

// Writes one value; its size was checked by the caller. Answers the bytes written.
int encodeValue(uint8_t* out, IKTASN1Object* object, int depth) {
    int contents = contentsSize(object, depth);
    if (contents < 0) return contents;
    int n = 0;
    uint8_t tag = object->getTag();
    out[n++] = tag;
    if (contents < 128) {
        out[n++] = uint8_t(contents);
    } else {
        // The first byte holds the number of length bytes, then they follow with the highest
        // first: 300 gives bytes = 2 and writes 82 01 2c.
        int bytes = lengthOfLength(size_t(contents)) - 1;
        out[n++] = uint8_t(0x80 | bytes);
        for (int i = bytes - 1; i >= 0; i--) out[n++] = uint8_t(unsigned(contents) >> (8 * i));
    }
    void* value = nullptr;
    switch (kindOfTag(tag)) {
        case Kind::Integer: {
            object->getValue(nullptr, &value);
            n += integerBytes(int32_t(intptr_t(value)), out + n);
            break;
        }
        case Kind::Text:
            object->getValue(nullptr, &value);
            memcpy(out + n, value, size_t(contents));
            n += contents;
            break;
        case Kind::Null:
            break;
        case Kind::OID: {
            object->getValue(nullptr, &value);
            const uint8_t* arcs = static_cast<const uint8_t*>(value);
            std::vector<uint8_t> list(arcs, arcs + object->getLength());
            n += oidContents(list, out + n);
            break;
        }
        case Kind::Constructed: {
            KTRef<IKTIter> iter;
            // The tag and a zero length are already written, which is the whole encoding of an
            // empty constructed value.
            if (object->newChildIterator(iter.put()) != 0) {
                zrlog__print(kTag, ZRLOG_VERBOSE,
                             "Encoding - Constructed ASN.1 object has no children!\n");
                break;
            }
            unsigned kttype = KTTYPE_IID_IKTASN1OBJECT;
            void* item = nullptr;
            while (iter->getNext(&kttype, &item) == 0) {
                KTRef<IKTASN1Object> child(static_cast<IKTASN1Object*>(item));
                int written = encodeValue(out + n, child.get(), depth + 1);
                if (written < 0) return written;
                n += written;
            }
            break;
        }
        default:
            return ZR_EINVAL;
    }
    return n;
}

// Each byte adds seven bits, and a clear top bit ends a sub-identifier. 2b 06 01 gives 43, 6, 1;
// the 43 splits into 1 and 3, so the arcs are 1.3.6.1. A failure may leave some arcs on the
// object, which the caller then drops.
int decodeOID(KTASN1Object* object, const uint8_t* p, size_t length) {
    if (length == 0) return ZR_EINVAL;
    std::vector<unsigned> subids;
    unsigned v = 0;
    int bytes = 0;
    for (size_t i = 0; i < length; i++) {
        v = (v << 7) | (p[i] & 0x7fu);
        if (++bytes > 2) return ZR_EINVAL;  // no arc we can hold needs three bytes
        if (!(p[i] & 0x80)) {
            subids.push_back(v);
            v = 0;
            bytes = 0;
        }
    }
    if (bytes != 0) return ZR_EINVAL;  // the last sub-identifier was cut
    unsigned first = subids[0];
    // Under roots 0 and 1 the second arc is at most 39, so everything from 80 up belongs to root
    // 2: 335 is 2.255, and 336 is refused because its second arc would not fit a byte.
    unsigned a0 = first < 40 ? 0 : first < 80 ? 1 : 2;
    unsigned a1 = first - 40 * a0;
    // The first sub-identifier yields two arcs, hence the + 1.
    if (a1 > 255 || subids.size() + 1 > KTASN1_MAX_ARCS) return ZR_EINVAL;
    object->arcs_.push_back(uint8_t(a0));
    object->arcs_.push_back(uint8_t(a1));
    for (size_t i = 1; i < subids.size(); i++) {
        // Arcs are stored as bytes, so 86 48, which is 840, is refused rather than cut.
        if (subids[i] > 255) return ZR_EINVAL;
        object->arcs_.push_back(uint8_t(subids[i]));
    }
    return 0;
}

int decodeInteger(KTASN1Object* object, const uint8_t* p, size_t length) {
    // Five bytes pass only as a leading zero before a full 32-bit pattern. That pattern is kept as
    // it is, so 00 ff ff ff ff reads as -1.
    if (length == 0 || length > 5 || (length == 5 && p[0] != 0x00)) return ZR_EINVAL;
    // Sign-extend from the first byte, so that a value sent as two's complement reads back.
    uint32_t u = (p[0] & 0x80) ? 0xffffffffu : 0u;
    // ff 7f starts from all ones and ends as ffffff7f, which is -129; without the sign fill it
    // would be 65407.
    for (size_t i = 0; i < length; i++) u = (u << 8) | p[i];
    object->integer_ = int32_t(u);
    return 0;
}

class KTASN1ConverterImpl : public KTObjImpl<IKTASN1Converter> {
  public:
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ) return KTObj__answer(obj(), out);
        return ZR_ENOENT;
    }
    // The size is worked out here so that a short buffer can be logged with the bytes it needs. A
    // null buffer is logged as size 0.
    int encode(void* buffer, size_t size, IKTASN1Object* object) override {
        if (rules_ != KTASN1_RULES_BER) {
            zrlog__print(kTag, ZRLOG_WARNING,
                         "encode invoked but no encoding rules have been set\n");
            return ZR_EINVAL;
        }
        if (!object) return ZR_EINVAL;
        int need = KTASN1BERConverter::calculateSize(object);
        if (need < 0) return need;
        if (!buffer || size < size_t(need)) {
            zrlog__print(kTag, ZRLOG_WARNING, kShortBufferText, int(buffer ? size : 0), need);
            return ZR_EINVAL;
        }
        return KTASN1BERConverter::encode(static_cast<uint8_t*>(buffer), size, object);
    }
    int decode(IKTASN1Object** out, const void* bytes, size_t length) override {
        if (out) *out = nullptr;
        if (rules_ != KTASN1_RULES_BER) {
            zrlog__print(kTag, ZRLOG_WARNING,
                         "decode invoked but no encoding rules have been set\n");
            return ZR_EINVAL;
        }
        if (!bytes || !out) {
            zrlog__print(kTag, ZRLOG_WARNING, "NULL buffer passed to decode!\n");
            return ZR_EINVAL;
        }
        int consumed =
            KTASN1BERConverter::decode(out, static_cast<const uint8_t*>(bytes), length, 0);
        // Bytes left after the first value are logged but are no error; a caller that needs an
        // exact fit must compare the answer with its length.
        if (consumed >= 0 && size_t(consumed) != length) {
            zrlog__print(kTag, ZRLOG_INFO, kLengthText, consumed, int(length));
        }
        return consumed;
    }
    // Works whatever rules are set, unlike encode and decode.
    int calculateSize(IKTASN1Object* object) override {
        if (!object) return ZR_EINVAL;
        return KTASN1BERConverter::calculateSize(object);
    }
    // KTASN1_RULES_NONE is accepted and switches encode and decode off again. Rules that are known
    // but not served answer ZR_EUNSUPP, other numbers ZR_EINVAL; either way the earlier setting
    // stays.
    int setEncodingRules(int rules) override {
        if (rules == KTASN1_RULES_BER || rules == KTASN1_RULES_NONE) {
            rules_ = rules;
            return 0;
        }
        if (rules > KTASN1_RULES_BER && rules <= KTASN1_RULES_LAST_KNOWN) return ZR_EUNSUPP;
        return ZR_EINVAL;
    }

  private:
    int rules_ = KTASN1_RULES_NONE;
};

}  // namespace

// The value starts as 0, empty text, no arcs or no children, whichever the tag calls for. This is
// also the way to make a constructed value to fill through addChild.
int KTASN1Object__new(IKTASN1Object** out, uint8_t tag, const char* name) {
    if (!out) return ZR_EINVAL;
    *out = new (std::nothrow) KTASN1Object(tag, name);
    return *out ? 0 : ZR_ENOMEM;
}

// A negative length means text ends at its zero byte; a given length keeps zero bytes inside it.
// Null text with a length of 0 or less makes an empty value. The tag is not checked, so one of
// another kind would leave the text unread.
int KTASN1Object__newText(IKTASN1Object** out, const char* text, int length, uint8_t tag,
                          const char* name) {
    if (!out) return ZR_EINVAL;
    *out = nullptr;
    if (!text && length > 0) return ZR_EINVAL;
    KTASN1Object* object = new (std::nothrow) KTASN1Object(tag, name);
    if (!object) return ZR_ENOMEM;
    if (text) object->text_.assign(text, length < 0 ? strlen(text) : size_t(length));
    *out = object;
    return 0;
}

int KTASN1Object__newOID(IKTASN1Object** out, const uint8_t* arcs, int count, uint8_t tag,
                         const char* name) {
    if (!out) return ZR_EINVAL;
    *out = nullptr;
    // The second arc is limited because the first two share one number: 1.40 would become 80,
    // which reads back as 2.0.
    if (!arcs || count <= 0 || count > KTASN1_MAX_ARCS || arcs[0] > 2 ||
        (count > 1 && arcs[0] < 2 && arcs[1] > 39)) {
        return ZR_EINVAL;
    }
    KTASN1Object* object = new (std::nothrow) KTASN1Object(tag, name);
    if (!object) return ZR_ENOMEM;
    object->arcs_.assign(arcs, arcs + count);
    *out = object;
    return 0;
}

int KTASN1Object__newInteger(IKTASN1Object** out, int32_t value, uint8_t tag, const char* name) {
    if (!out) return ZR_EINVAL;
    KTASN1Object* object = new (std::nothrow) KTASN1Object(tag, name);
    if (!object) {
        *out = nullptr;
        return ZR_ENOMEM;
    }
    object->integer_ = value;
    *out = object;
    return 0;
}

int KTASN1BERConverter::calculateSize(IKTASN1Object* object) {
    return encodedSize(object, 0);
}

int KTASN1BERConverter::encode(uint8_t* buffer, size_t size, IKTASN1Object* object) {
    int need = encodedSize(object, 0);
    if (need < 0) return need;
    // The only room check made for encodeValue, which writes without looking at the size.
    if (size_t(need) > size) return ZR_EINVAL;
    return encodeValue(buffer, object, 0);
}

// Answers the bytes used by this one value, header included, or a negative error with *out null.
// Bytes after the value are left to the caller.
int KTASN1BERConverter::decode(IKTASN1Object** out, const uint8_t* bytes, size_t length,
                               int depth) {
    *out = nullptr;
    // Two bytes are the shortest value, a tag and a length, so both can be read below without
    // another check.
    if (depth >= KTASN1_MAX_DEPTH || length < 2) return ZR_EINVAL;
    uint8_t tag = bytes[0];
    if ((tag & KTASN1_TYPE_MASK) == KTASN1_TYPE_MASK) return ZR_EINVAL;  // multi-byte tags
    size_t pos = 1;
    size_t contents = bytes[pos++];
    if (contents & 0x80) {
        // 82 01 2c has n = 2 and gives 300. At most four length bytes are taken. pos is 2 here and
        // length at least 2, so length - pos cannot wrap.
        size_t n = contents & 0x7f;
        // 0x80 is the indefinite form, which only constructed CER values use.
        if (n == 0 || n > 4 || length - pos < n) return ZR_EINVAL;
        contents = 0;
        for (size_t i = 0; i < n; i++) contents = (contents << 8) | bytes[pos++];
    }
    // Compared with what is left instead of adding to pos, so a huge claimed length cannot
    // overflow the sum.
    if (contents > length - pos) return ZR_EINVAL;
    const uint8_t* p = bytes + pos;

    // Held from here on, so every early return also frees the children already attached.
    KTRef<KTASN1Object> object(new (std::nothrow) KTASN1Object(tag, nullptr));
    if (!object) return ZR_ENOMEM;
    int rc = 0;
    switch (kindOfTag(tag)) {
        case Kind::Integer:
            rc = decodeInteger(object.get(), p, contents);
            break;
        case Kind::Text:
            object->text_.assign(reinterpret_cast<const char*>(p), contents);
            break;
        case Kind::Null:
            rc = contents == 0 ? 0 : ZR_EINVAL;
            break;
        case Kind::OID:
            rc = decodeOID(object.get(), p, contents);
            break;
        case Kind::Constructed: {
            size_t used = 0;
            // Each child sees only the rest of its parent's contents, so its length cannot reach
            // past the parent's end, and the loop ends with the contents used up exactly. One bad
            // child fails the whole tree.
            while (used < contents) {
                IKTASN1Object* child = nullptr;
                int n = decode(&child, p + used, contents - used, depth + 1);
                if (n < 0) {
                    zrlog__print(kTag, ZRLOG_VERBOSE, "decode failed! %i aborting...\n", n);
                    return n;
                }
                // decode gave one reference and addChild takes another; dropping the first here
                // leaves the parent as the only owner.
                KTRef<IKTASN1Object> held(child);
                object->addChild(child);
                used += size_t(n);
            }
            break;
        }
        default:
            zrlog__print(kTag, ZRLOG_VERBOSE, "decode received unknown type content: %d\n",
                         int(tag));
            return ZR_EINVAL;
    }
    if (rc != 0) return rc;
    *out = object.release();
    return int(pos + contents);
}

// Creating with KTASN1_RULES_NONE succeeds, but setEncodingRules must then be called before encode
// or decode. With refused rules the new converter is freed and *out stays null.
int KTASN1Converter__new(IKTASN1Converter** out, int rules) {
    if (!out) return ZR_EINVAL;
    *out = nullptr;
    KTRef<KTASN1ConverterImpl> converter(new (std::nothrow) KTASN1ConverterImpl);
    if (!converter) return ZR_ENOMEM;
    int rc = converter->setEncodingRules(rules);
    if (rc != 0) return rc;
    *out = converter.release();
    return 0;
}
