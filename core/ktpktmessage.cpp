// Packet messages: field storage, the varint wire format, the buffer and stream parsers, dumps.
#include "core/ktpktmessage.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/zrcodec.h"
#include "runtime/zrlog.h"

// Keeps a packet message as numbered fields with one or more typed values apiece, and turns such
// trees into bytes and back. Setters and adders end in setValue, addValue or setValueAt, which
// check the value and let storeValue copy it; reads go through valueAt and a hash index over the
// holders. encode walks the tree depth first, while parseLevel and readLevel rebuild it through
// addValue, so a repeated id becomes a repeated value. Strings and extra value nodes live in an
// allocator shared by a child and its parent; holders and index are separate heap blocks. Nesting
// is bounded in encoding, decoding and dumping.
struct KTPKTValueNode_t {
    KTPKTField_t field;
    KTPKTValueNode_t* next;
};

namespace {

const char kTag[] = "KTPKT";
const char kStreamTag[] = "PKTM";
const char kMask[] = "XXXXXXXXXXXX";
constexpr int kHolderGrowth = 16;
// Nine groups of seven bits carry 63 bits, and the tenth byte carries the last one.
constexpr int kMaxVarint = 10;

// Writes seven bits per byte, lowest group first, with the top bit set while more follow. 300
// becomes 0xAC 0x02: its low seven bits are 0x2C, plus 0x80, and 300 >> 7 leaves 2. Zero still
// takes one byte. The caller must provide room for kMaxVarint bytes.
int putVarint(uint8_t* out, uint64_t v) {
    int n = 0;
    while (v >= 0x80) {
        out[n++] = uint8_t(v | 0x80);
        v >>= 7;
    }
    out[n++] = uint8_t(v);
    return n;
}

// 0 and the value, or -7 when the bytes end inside it, -6 when it is longer than 10 bytes or
// overflows 64 bits.
int getVarint(const uint8_t* p, int64_t available, uint64_t* value, int* used) {
    uint64_t v = 0;
    for (int i = 0; i < kMaxVarint; ++i) {
        // Tested before the byte is read, so an available count of zero ends here without touching
        // p.
        if (i >= available) return ZR_ERANGE;
        const uint8_t b = p[i];
        // The tenth byte is shifted by 63, so just its lowest bit fits. A larger byte, including
        // one that announces an eleventh, is refused instead of losing bits.
        if (i == kMaxVarint - 1 && b > 1) return ZR_EINVAL;
        v |= uint64_t(b & 0x7f) << (7 * i);
        if (!(b & 0x80)) {
            *value = v;
            *used = i + 1;
            return 0;
        }
    }
    return ZR_EINVAL;
}

// Moves the sign into bit 0 so that small negative numbers stay short as varints: 0, -1, 1, -2
// become 0, 1, 2, 3. Without this -1 would take ten bytes.
uint64_t zigzag(int64_t v) {
    return (uint64_t(v) << 1) ^ uint64_t(v >> 63);
}
// Undoes zigzag: 3 gives 1 ^ -1, which is -2, and 2 gives 1 ^ 0, which is 1.
int64_t unzigzag(uint64_t v) {
    return int64_t(v >> 1) ^ -int64_t(v & 1);
}

// Shifts out the lowest byte first, so the wire form does not depend on the byte order of the
// host; getFixed reads it the same way.
void putFixed(uint8_t* out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out[i] = uint8_t(v >> (8 * i));
}
uint64_t getFixed(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= uint64_t(p[i]) << (8 * i);
    return v;
}

struct LogLine {
    const char* tag;
    int level;
};
void logLine(void* context, const char* line) {
    auto* l = static_cast<LogLine*>(context);
    // The line is passed as an argument and not as the format, since a dumped text may contain
    // percent signs.
    zrlog__print(l->tag, l->level, "%s", line);
}
// The sink for dumpTo: context must be the stream itself, where logLine expects a LogLine.
// dumpLevel hands over lines without a line end, so it is added here.
void streamLine(void* context, const char* line) {
    auto* s = static_cast<IKTStream*>(context);
    s->write(line, int(strlen(line)));
    s->write("\n", 1);
}

}  // namespace

KTPKTMessage::KTPKTMessage(KTPKTMessage* parent, KTStringAllocator* allocator)
    : parent_(parent), allocator_(allocator) {}

KTPKTMessage::~KTPKTMessage() {
    for (int i = 0; i < nHolders_; ++i) {
        KTPKTFieldHolder_t& h = holders_[i];
        // count is not consulted: a slot whose store failed was zeroed by storeValue first, so its
        // pointer is null and nothing is dropped.
        if (h.first.type == KTPKT_TYPE_MESSAGE && h.first.value.message)
            h.first.value.message->dnref();
        for (KTPKTValueNode_t* n = h.more; n; n = n->next) {
            if (n->field.type == KTPKT_TYPE_MESSAGE && n->field.value.message)
                n->field.value.message->dnref();
        }
    }
    free(holders_);
    free(index_);
    // Comes after the loop because the value nodes walked there are allocator memory.
    allocator_->sadnref();
}

// A child takes its own reference on the parent's allocator, so the shared memory lasts until the
// last message using it is gone; a root creates a new allocator. Passing a parent does not attach
// the child: that takes setMessage or addMessage. Answers null when out of memory.
KTPKTMessage* KTPKTMessage__new(KTPKTMessage* parent) {
    KTStringAllocator* allocator = nullptr;
    if (parent) {
        allocator = parent->allocator_;
        allocator->saupref();
    } else {
        allocator = new (std::nothrow) KTStringAllocator(2048, 2048);
        if (!allocator) return nullptr;
    }
    auto* m = new (std::nothrow) KTPKTMessage(parent, allocator);
    // The message would have given this reference back in its destructor; with no message it has
    // to be dropped here.
    if (!m) allocator->sadnref();
    return m;
}

int KTPKTMessage::getifc(unsigned iid, void** out) {
    if (iid == KTTYPE_IID_IKTOBJ) return KTObj__answer(static_cast<IKTObj*>(this), out);
    return ZR_ENOENT;
}

// Counts this message and its ancestors: 1 for a root, 3 for a grandchild. serialize, parseBytes
// and readFrom start at this level, so a subtree handled alone meets the same nesting bound as
// inside its tree.
int KTPKTMessage::depth() const {
    int d = 1;
    for (const KTPKTMessage* p = parent_; p; p = p->parent_) ++d;
    return d;
}

// ---- Field lookup --------------------------------------------------------------------------

int KTPKTMessage::rebuildIndex(int capacity) {
    // The size is a power of two, so that a mask can wrap the slot number, and at least twice the
    // capacity, so that probing meets an empty slot. A capacity of 384 needs 768 and gets 1024.
    int size = 32;
    while (size < capacity * 2) size *= 2;
    // Zero marks an empty slot, hence the cleared memory and the holder position stored plus one.
    auto* table = static_cast<int32_t*>(calloc(size_t(size), sizeof(int32_t)));
    if (!table) return ZR_ENOMEM;
    for (int i = 0; i < nHolders_; ++i) {
        uint32_t slot = (uint32_t(holders_[i].first.id) * 2654435761u) & uint32_t(size - 1);
        while (table[slot]) slot = (slot + 1) & uint32_t(size - 1);
        table[slot] = i + 1;
    }
    // The old table goes once the new one is filled, so a failed allocation above leaves lookups
    // working.
    free(index_);
    index_ = table;
    indexSize_ = size;
    return 0;
}

KTPKTFieldHolder_t* KTPKTMessage::findHolder(int id) {
    // The index does not exist until the first field is added.
    if (!index_ || id < 0) return nullptr;
    uint32_t slot = (uint32_t(id) * 2654435761u) & uint32_t(indexSize_ - 1);
    // Linear probing: the id is absent once an empty slot is met. This relies on setters emptying
    // a holder without removing its entry, so no gaps appear in a run of slots.
    while (index_[slot]) {
        KTPKTFieldHolder_t* h = &holders_[index_[slot] - 1];
        if (h->first.id == id) return h;
        slot = (slot + 1) & uint32_t(indexSize_ - 1);
    }
    return nullptr;
}

// Answers the holder of the id, or a new one with count 0 that the caller fills. The pointer holds
// until another new id is added, because growth may move the array. Null when memory or the holder
// limit is exhausted.
KTPKTFieldHolder_t* KTPKTMessage::findOrAddHolder(int id) {
    if (KTPKTFieldHolder_t* h = findHolder(id)) return h;
    if (nHolders_ == capHolders_) {
        // Keeps the grown capacity, and the doubled index size derived from it, within int.
        if (capHolders_ > (1 << 26)) return nullptr;
        // Grows in steps of 16 up to 256 and by half from there: 256 becomes 384, then 576.
        const int cap = capHolders_ + (capHolders_ < 256 ? kHolderGrowth : capHolders_ / 2);
        auto* grown =
            static_cast<KTPKTFieldHolder_t*>(realloc(holders_, size_t(cap) * sizeof(*holders_)));
        if (!grown) return nullptr;
        holders_ = grown;
        capHolders_ = cap;
    }
    // Keeps the index at most half full, which bounds the probing. It runs after the growth
    // because the new table is sized from capHolders_: the 17th field needs 34 slots, more than
    // 32, and moves to 64. On failure nHolders_ is unchanged, so no half-added field shows.
    if ((nHolders_ + 1) * 2 > indexSize_ && rebuildIndex(capHolders_) != 0) return nullptr;
    KTPKTFieldHolder_t* h = &holders_[nHolders_];
    memset(h, 0, sizeof(*h));
    h->first.id = id;
    uint32_t slot = (uint32_t(id) * 2654435761u) & uint32_t(indexSize_ - 1);
    while (index_[slot]) slot = (slot + 1) & uint32_t(indexSize_ - 1);
    // The increment yields the position plus one, which is the form the index stores.
    index_[slot] = ++nHolders_;
    return h;
}

// The first value sits in the holder and later ones in a chain, so reaching a high index costs a
// walk. Null for an unknown id or an index outside 0 to count - 1.
KTPKTField_t* KTPKTMessage::valueAt(int id, int index) {
    KTPKTFieldHolder_t* h = findHolder(id);
    if (!h || index < 0 || index >= h->count) return nullptr;
    if (index == 0) return &h->first;
    KTPKTValueNode_t* n = h->more;
    for (int i = 1; i < index && n; ++i) n = n->next;
    return n ? &n->field : nullptr;
}

// Positions follow the order in which ids were first used, which is also the order encode writes
// them. -1 outside the range.
int KTPKTMessage::getFieldIdAt(int position) const {
    if (position < 0 || position >= nHolders_) return -1;
    return holders_[position].first.id;
}

// ---- Setting -------------------------------------------------------------------------------

bool KTPKTMessage::wouldCycle(KTPKTMessage* child) {
    // Follows the parent links upwards, so the message itself and its ancestors are refused as
    // children. Such a ring of references would keep itself alive.
    for (KTPKTMessage* p = this; p; p = p->parent_) {
        if (p == child) return true;
    }
    return false;
}

// Fills slot (whose old value is already dropped) with the new value.
int KTPKTMessage::storeValue(KTPKTField_t* slot, int id, int type, uint64_t word, const void* bytes,
                             int length, KTPKTMessage* child) {
    // Cleared before anything can fail: if the copy below runs out of memory the pointer is null,
    // and later drops find nothing to release.
    memset(slot, 0, sizeof(*slot));
    slot->id = id;
    slot->type = uint8_t(type);
    if (type == KTPKT_TYPE_STRING) {
        // A negative length asks for the text to be measured up to its zero; a null text counts as
        // empty.
        if (length < 0) length = bytes ? int(strlen(static_cast<const char*>(bytes))) : 0;
        // An empty string takes no memory: its bytes pointer stays null with size 0.
        if (length > 0) {
            void* copy = allocator_->allocMem(length);
            if (!copy) return ZR_ENOMEM;
            memcpy(copy, bytes, size_t(length));
            slot->value.bytes = static_cast<const uint8_t*>(copy);
        }
        slot->size = uint32_t(length);
    } else if (type == KTPKT_TYPE_MESSAGE) {
        // This reference belongs to the slot; the caller keeps its own.
        child->upref();
        slot->value.message = child;
        slot->size = 0;
    } else {
        slot->value.u = word;
        slot->size = 8;
    }
    return 0;
}

namespace {
// Releases a child message; string bytes stay with the allocator. The pointer is cleared so that a
// slot left empty afterwards is not dropped a second time by the destructor.
void dropValue(KTPKTField_t* f) {
    if (f->type == KTPKT_TYPE_MESSAGE && f->value.message) f->value.message->dnref();
    f->value.message = nullptr;
}
// Null bytes pass with a zero or negative length, because storeValue turns that into an empty
// string.
bool validValue(int id, int type, const void* bytes, int length, KTPKTMessage* child) {
    if (id < 0) return false;
    if (type == KTPKT_TYPE_MESSAGE && !child) return false;
    if (type == KTPKT_TYPE_STRING && length > 0 && !bytes) return false;
    return true;
}
}  // namespace

// Replaces all values of the field by one, and the field keeps its position. Arguments are checked
// before anything is dropped, so a refused call leaves the old values. If the string copy fails
// the old values are already gone, and the field stays with count 0, which hasField reports as
// absent.
int KTPKTMessage::setValue(int id, int type, uint64_t word, const void* bytes, int length,
                           KTPKTMessage* child) {
    if (!validValue(id, type, bytes, length, child)) return ZR_EINVAL;
    if (child && wouldCycle(child)) return ZR_EINVAL;
    KTPKTFieldHolder_t* h = findOrAddHolder(id);
    if (!h) return ZR_ENOMEM;
    // Keep a reference on the new child across the drop: it may be one of the old values.
    KTRef<KTPKTMessage> keep = KTRef<KTPKTMessage>::retain(child);
    if (h->count > 0) dropValue(&h->first);
    for (KTPKTValueNode_t* n = h->more; n; n = n->next) dropValue(&n->field);
    h->more = h->last = nullptr;
    h->count = 0;
    int rc = storeValue(&h->first, id, type, word, bytes, length, child);
    if (rc == 0) h->count = 1;
    return rc;
}

// Appends a value to the field, creating the field when needed. Both decoders store through here,
// so values of one id keep their wire order.
int KTPKTMessage::addValue(int id, int type, uint64_t word, const void* bytes, int length,
                           KTPKTMessage* child) {
    if (!validValue(id, type, bytes, length, child)) return ZR_EINVAL;
    if (child && wouldCycle(child)) return ZR_EINVAL;
    KTPKTFieldHolder_t* h = findOrAddHolder(id);
    if (!h) return ZR_ENOMEM;
    if (h->count == 0) {
        int rc = storeValue(&h->first, id, type, word, bytes, length, child);
        if (rc == 0) h->count = 1;
        return rc;
    }
    if (h->count == INT32_MAX) return ZR_ENOSPC;
    auto* node = static_cast<KTPKTValueNode_t*>(allocator_->allocMem(sizeof(KTPKTValueNode_t)));
    if (!node) return ZR_ENOMEM;
    // The node is linked and counted after its value is stored, so a failure leaves the chain as
    // it was.
    int rc = storeValue(&node->field, id, type, word, bytes, length, child);
    if (rc != 0) return rc;
    node->next = nullptr;
    // The last pointer spares a walk along the chain for each append.
    if (h->last) {
        h->last->next = node;
    } else {
        h->more = node;
    }
    h->last = node;
    ++h->count;
    return 0;
}

// Replaces one existing value and does not append: an index equal to the count gives ZR_EINVAL.
int KTPKTMessage::setValueAt(int id, int index, int type, uint64_t word, const void* bytes,
                             int length, KTPKTMessage* child) {
    if (!validValue(id, type, bytes, length, child)) return ZR_EINVAL;
    if (child && wouldCycle(child)) return ZR_EINVAL;
    KTPKTField_t* slot = valueAt(id, index);
    if (!slot) return ZR_EINVAL;
    KTRef<KTPKTMessage> keep = KTRef<KTPKTMessage>::retain(child);
    // The copy still owns the old child's reference. It is put back if the store fails, and
    // released after the new value is in place otherwise.
    KTPKTField_t old = *slot;
    int rc = storeValue(slot, id, type, word, bytes, length, child);
    if (rc != 0) {
        *slot = old;
        return rc;
    }
    dropValue(&old);
    return 0;
}

// The literal types passed by these setters (0, 1, 2, 4, 5) are the codes that encode writes into
// the low three bits of a key.
int KTPKTMessage::setUInt(int id, uint64_t v) {
    return setValue(id, 0, v, nullptr, 0, nullptr);
}
int KTPKTMessage::setSInt(int id, int64_t v) {
    return setValue(id, 1, uint64_t(v), nullptr, 0, nullptr);
}
int KTPKTMessage::setDouble(int id, double v) {
    uint64_t w;
    // Keeps the bit pattern in the integer word; getDoubleAt reads the same bits back as a double.
    memcpy(&w, &v, 8);
    return setValue(id, 2, w, nullptr, 0, nullptr);
}
// A negative n measures the bytes as zero-terminated text, as setCString does.
int KTPKTMessage::setString(int id, const void* b, int n) {
    return setValue(id, 4, 0, b, n, nullptr);
}
int KTPKTMessage::setCString(int id, const char* t) {
    return setValue(id, 4, 0, t, -1, nullptr);
}
// The message takes its own reference on c. A null child, the message itself or one of its
// ancestors gives ZR_EINVAL.
int KTPKTMessage::setMessage(int id, KTPKTMessage* c) {
    return setValue(id, 5, 0, nullptr, 0, c);
}
int KTPKTMessage::addUInt(int id, uint64_t v) {
    return addValue(id, 0, v, nullptr, 0, nullptr);
}
int KTPKTMessage::addSInt(int id, int64_t v) {
    return addValue(id, 1, uint64_t(v), nullptr, 0, nullptr);
}
int KTPKTMessage::addDouble(int id, double v) {
    uint64_t w;
    memcpy(&w, &v, 8);
    return addValue(id, 2, w, nullptr, 0, nullptr);
}
int KTPKTMessage::addString(int id, const void* b, int n) {
    return addValue(id, 4, 0, b, n, nullptr);
}
int KTPKTMessage::addCString(int id, const char* t) {
    return addValue(id, 4, 0, t, -1, nullptr);
}
int KTPKTMessage::addMessage(int id, KTPKTMessage* c) {
    return addValue(id, 5, 0, nullptr, 0, c);
}
int KTPKTMessage::setUIntAt(int id, int i, uint64_t v) {
    return setValueAt(id, i, 0, v, nullptr, 0, nullptr);
}
int KTPKTMessage::setSIntAt(int id, int i, int64_t v) {
    return setValueAt(id, i, 1, uint64_t(v), nullptr, 0, nullptr);
}
int KTPKTMessage::setStringAt(int id, int i, const void* b, int n) {
    return setValueAt(id, i, 4, 0, b, n, nullptr);
}
int KTPKTMessage::setCStringAt(int id, int i, const char* t) {
    return setValueAt(id, i, 4, 0, t, -1, nullptr);
}
int KTPKTMessage::setMessageAt(int id, int i, KTPKTMessage* c) {
    return setValueAt(id, i, 5, 0, nullptr, 0, c);
}

// ---- Getting -------------------------------------------------------------------------------

int KTPKTMessage::hasField(int id) {
    KTPKTFieldHolder_t* h = findHolder(id);
    return h && h->count > 0 ? 1 : 0;
}

int KTPKTMessage::getValueCount(int id) {
    KTPKTFieldHolder_t* h = findHolder(id);
    return h ? h->count : 0;
}

// -1 stands for a missing value because 0 is a real type code.
int KTPKTMessage::getTypeAt(int id, int index) {
    KTPKTField_t* f = valueAt(id, index);
    return f ? f->type : -1;
}

// Types are not converted: a signed value read here gives 0, just as a missing one does. getTypeAt
// tells the cases apart.
uint64_t KTPKTMessage::getUIntAt(int id, int index) {
    KTPKTField_t* f = valueAt(id, index);
    return f && f->type == KTPKT_TYPE_UINT ? f->value.u : 0;
}

int64_t KTPKTMessage::getSIntAt(int id, int index) {
    KTPKTField_t* f = valueAt(id, index);
    return f && f->type == KTPKT_TYPE_SINT ? f->value.s : 0;
}

double KTPKTMessage::getDoubleAt(int id, int index) {
    KTPKTField_t* f = valueAt(id, index);
    if (!f || (f->type != KTPKT_TYPE_DOUBLE && f->type != KTPKT_TYPE_FIXED64)) return 0.0;
    return f->value.d;
}

// Answers the length, or -1 when there is no string at this place. *out points at the message's
// own copy, which has no terminating zero, and is null for an empty string.
int KTPKTMessage::getStringAt(int id, int index, const char** out) {
    KTPKTField_t* f = valueAt(id, index);
    if (!f || f->type != KTPKT_TYPE_STRING) return -1;
    if (out) *out = reinterpret_cast<const char*>(f->value.bytes);
    return int(f->size);
}

// Answers the full length of the value even when the buffer is too small, and also when no buffer
// is given, so a caller can ask for the size first.
int KTPKTMessage::copyStringAt(int id, int index, char* buffer, int size) {
    const char* bytes = nullptr;
    const int n = getStringAt(id, index, &bytes);
    if (n < 0 || !buffer || size <= 0) return n;
    // With a size of 4, "abc" is stored with its terminating zero, while "abcd" fills the buffer
    // without one. An answer of size or more tells the caller which case applies.
    if (n < size) {
        if (n > 0) memcpy(buffer, bytes, size_t(n));
        buffer[n] = 0;
    } else {
        memcpy(buffer, bytes, size_t(size));
    }
    return n;
}

// The child comes back with a new reference that the caller has to drop.
KTPKTMessage* KTPKTMessage::getMessageAt(int id, int index) {
    KTPKTField_t* f = valueAt(id, index);
    if (!f || f->type != KTPKT_TYPE_MESSAGE || !f->value.message) return nullptr;
    f->value.message->upref();
    return f->value.message;
}

// ---- Encoding ------------------------------------------------------------------------------

// Writes the fields that fit (out null: counts all); answers the bytes, or -1 past the depth
// limit (a tree built by hand deeper than any decoder accepts).
int64_t KTPKTMessage::encode(uint8_t* out, int64_t room, int level) {
    if (level > KTPKT_MAX_DEPTH) {
        zrlog__print(kTag, ZRLOG_ERROR, "Message nested deeper than %d levels; not encoded",
                     KTPKT_MAX_DEPTH);
        return -1;
    }
    int64_t total = 0;
    // A key has at most 34 bits, so five bytes, and a value or length at most ten; both fit.
    uint8_t head[2 * kMaxVarint];
    for (int i = 0; i < nHolders_; ++i) {
        KTPKTFieldHolder_t& h = holders_[i];
        KTPKTValueNode_t* next = h.more;
        // The step takes the current node into f before next moves on. A holder with count 0
        // writes nothing.
        for (KTPKTField_t* f = h.count > 0 ? &h.first : nullptr; f;
             f = next ? &next->field : nullptr, next = next ? next->next : nullptr) {
            // The id sits above three type bits. Field 3 with the unsigned value 300 gives the key
            // 0x18, followed by 0xAC 0x02.
            int n = putVarint(head, (uint64_t(uint32_t(f->id)) << 3) | f->type);
            int64_t bodyLen = 0;
            switch (f->type) {
                case KTPKT_TYPE_UINT:
                    n += putVarint(head + n, f->value.u);
                    break;
                case KTPKT_TYPE_SINT:
                    n += putVarint(head + n, zigzag(f->value.s));
                    break;
                case KTPKT_TYPE_DOUBLE:
                case KTPKT_TYPE_FIXED64:
                    putFixed(head + n, f->value.u);
                    n += 8;
                    break;
                case KTPKT_TYPE_STRING:
                    bodyLen = f->size;
                    n += putVarint(head + n, uint64_t(bodyLen));
                    break;
                default:
                    // The length goes before the body, so the child is measured without output
                    // first and then written below into exactly that much room. A child past the
                    // depth limit fails the whole encoding.
                    bodyLen = f->value.message->encode(nullptr, 0, level + 1);
                    if (bodyLen < 0) return -1;
                    // Both decoders discard a child without fields, so this field does not survive
                    // a round trip.
                    if (bodyLen == 0)
                        zrlog__print(kTag, ZRLOG_ERROR,
                                     "Encoding an empty child message at field %d", f->id);
                    n += putVarint(head + n, uint64_t(bodyLen));
                    break;
            }
            if (out) {
                // Output stops before the first field that does not fit, so the bytes written end
                // on a field boundary.
                if (total + n + bodyLen > room) return total;
                memcpy(out + total, head, size_t(n));
                if (f->type == KTPKT_TYPE_STRING && bodyLen > 0) {
                    memcpy(out + total + n, f->value.bytes, size_t(bodyLen));
                } else if (f->type == KTPKT_TYPE_MESSAGE && bodyLen > 0) {
                    f->value.message->encode(out + total + n, bodyLen, level + 1);
                }
            }
            total += n + bodyLen;
        }
    }
    return total;
}

// With a null buffer this answers the size needed. 0 means an empty message or one nested too
// deep.
int64_t KTPKTMessage::serialize(void* buffer, int64_t size) {
    int64_t n = encode(static_cast<uint8_t*>(buffer), buffer ? size : 0, depth());
    return n < 0 ? 0 : n;
}

// Encodes the whole message in memory and then sends it field by field. A null stream gives the
// encoded size with nothing written.
int64_t KTPKTMessage::writeTo(IKTStream* stream) {
    const int64_t size = serialize(nullptr, 0);
    if (!stream || size == 0) return size;
    auto* buffer = static_cast<uint8_t*>(malloc(size_t(size)));
    if (!buffer) return 0;
    serialize(buffer, size);
    // Field boundaries, so that a failed write answers the bytes of complete fields.
    int64_t done = 0;
    int64_t fieldsDone = 0;
    int64_t pos = 0;
    while (pos < size) {
        uint64_t key = 0, len = 0;
        int used = 0, used2 = 0;
        // The results are not checked because serialize has just produced these bytes.
        getVarint(buffer + pos, size - pos, &key, &used);
        int64_t end = pos + used;
        switch (key & 7) {
            case 0:
            case 1:
                getVarint(buffer + end, size - end, &len, &used2);
                end += used2;
                break;
            case 2:
            case 3:
                end += 8;
                break;
            default:
                getVarint(buffer + end, size - end, &len, &used2);
                // A string or child is stepped over as one field, whatever it contains. Field 0
                // with "map" is one key byte, one length byte and three bytes of text, so it ends
                // at 5.
                end += used2 + int64_t(len);
                break;
        }
        while (done < end) {
            // Chunks of at most 1 MiB keep the count within int; the loop goes on when the stream
            // takes less than offered.
            const int chunk = int(end - done > (1 << 20) ? (1 << 20) : end - done);
            const int w = stream->write(buffer + done, chunk);
            if (w <= 0) {
                free(buffer);
                // Part of the current field may already be in the stream, but it is not counted.
                return fieldsDone;
            }
            done += w;
        }
        fieldsDone = end;
        pos = end;
    }
    free(buffer);
    return fieldsDone;
}

// ---- Decoding ------------------------------------------------------------------------------

int64_t KTPKTMessage::parseLevel(const uint8_t* bytes, int64_t length, int level) {
    // pos moves once a field is completely stored, so an early return answers the start of the
    // field that failed. A result equal to length means everything was taken; fields stored before
    // a failure stay in the message.
    int64_t pos = 0;
    while (pos < length) {
        const int64_t leftBeforeKey = length - pos;
        uint64_t key = 0;
        int used = 0;
        if (getVarint(bytes + pos, length - pos, &key, &used) != 0) {
            zrlog__print(kTag, ZRLOG_ERROR, "Truncated or overlong key at offset %lld",
                         (long long)pos);
            return pos;
        }
        const int type = int(key & 7);
        // Checked before the cast, which would turn larger ids negative.
        if ((key >> 3) > uint64_t(INT32_MAX)) {
            zrlog__print(kTag, ZRLOG_ERROR, "Field id out of range at offset %lld", (long long)pos);
            return pos;
        }
        const int id = int(key >> 3);
        int64_t p = pos + used;
        if (type > KTPKT_TYPE_MESSAGE) {
            zrlog__print(kTag, ZRLOG_ERROR, "Did not recognize type: %lld", (long long)type);
            pos = p;
            continue;
        }
        uint64_t v = 0;
        int rc = 0;
        if (type == KTPKT_TYPE_DOUBLE || type == KTPKT_TYPE_FIXED64) {
            if (length - p < 8) return pos;
            v = getFixed(bytes + p);
            p += 8;
            rc = addValue(id, type, v, nullptr, 0, nullptr);
        } else {
            if (getVarint(bytes + p, length - p, &v, &used) != 0) {
                zrlog__print(kTag, ZRLOG_ERROR, "Truncated or overlong value at offset %lld",
                             (long long)p);
                return pos;
            }
            p += used;
            if (type == KTPKT_TYPE_UINT) {
                rc = addValue(id, type, v, nullptr, 0, nullptr);
            } else if (type == KTPKT_TYPE_SINT) {
                rc = addValue(id, type, uint64_t(unzigzag(v)), nullptr, 0, nullptr);
            } else {
                const bool isString = type == KTPKT_TYPE_STRING;
                // Compared unsigned, so that a huge length cannot turn negative and pass.
                if (v > uint64_t(length - p)) {
                    if (v > uint64_t(leftBeforeKey))
                        zrlog__print(kTag, ZRLOG_ERROR,
                                     isString
                                         ? "Wanted to consume %lld bytes for string, but I only "
                                           "have %lld left!"
                                         : "Wanted to consume %lld bytes for msg, but I only have "
                                           "%lld left!",
                                     (long long)v, (long long)leftBeforeKey);
                    return pos;
                }
                if (isString) {
                    rc = addValue(id, type, 0, bytes + p, int(v), nullptr);
                } else {
                    // The bytes decide how deep the recursion goes, so it is cut off here before a
                    // child is created.
                    if (level >= KTPKT_MAX_DEPTH) {
                        zrlog__print(kTag, ZRLOG_ERROR,
                                     "Child message at field %d nested deeper than %d levels", id,
                                     KTPKT_MAX_DEPTH);
                        return pos;
                    }
                    KTRef<KTPKTMessage> child(KTPKTMessage__new(this));
                    if (!child) return pos;
                    const int64_t got = child->parseLevel(bytes + p, int64_t(v), level + 1);
                    // A child must use up exactly its announced length; one parsed in part rejects
                    // the whole field.
                    if (got != int64_t(v)) return pos;
                    // A child without fields is not attached, yet its bytes count as consumed.
                    if (child->getFieldCount() > 0)
                        rc = addValue(id, type, 0, nullptr, 0, child.get());
                }
                p += int64_t(v);
            }
        }
        if (rc != 0) return pos;
        pos = p;
    }
    return pos;
}

// Adds to the fields already present, so parsing twice into one message appends values.
int64_t KTPKTMessage::parseBytes(const void* bytes, int64_t length) {
    if (!bytes || length <= 0) return 0;
    return parseLevel(static_cast<const uint8_t*>(bytes), length, depth());
}

// A message is answered even when parsing stopped early. Compare *consumed with length to learn
// whether all the bytes were taken.
KTPKTMessage* KTPKTMessage__newFromBytes(const void* bytes, int64_t length, int flags,
                                         int64_t* consumed) {
    (void)flags;  // values are always copied
    KTPKTMessage* m = KTPKTMessage__new(nullptr);
    if (!m) return nullptr;
    const int64_t n = m->parseBytes(bytes, length);
    if (consumed) *consumed = n;
    return m;
}

// A negative length means zero-terminated text. The decoded bytes go through a stack buffer, which
// is enough because newFromBytes copies the values. Null when decoding yields nothing.
KTPKTMessage* KTPKTMessage__newFromBase64(const char* text, int length, int flags) {
    if (!text) return nullptr;
    uint8_t buffer[KTPKT_BASE64_MAX];
    const int n = zrbase64__decode(text, length < 0 ? ptrdiff_t(strlen(text)) : length, buffer,
                                   sizeof(buffer));
    if (n <= 0) return nullptr;
    return KTPKTMessage__newFromBytes(buffer, n, flags);
}

namespace {
// One byte from the stream: 1, or 0 at the end or on error.
int readByte(IKTStream* s, uint8_t* b) {
    return s->read(b, 1) == 1 ? 1 : 0;
}

// Reads byte by byte, since the length is not known until the last byte and surplus bytes could
// not be put back. ZR_EOF means the stream ended before the first byte, ZR_ERANGE that it was cut
// inside the number or reached limit.
int readVarint(IKTStream* s, int64_t limit, uint64_t* value, int* used) {
    uint64_t v = 0;
    for (int i = 0; i < kMaxVarint; ++i) {
        if (i >= limit) return ZR_ERANGE;
        uint8_t b;
        if (!readByte(s, &b)) return i == 0 ? ZR_EOF : ZR_ERANGE;
        if (i == kMaxVarint - 1 && b > 1) return ZR_EINVAL;
        v |= uint64_t(b & 0x7f) << (7 * i);
        *used = i + 1;
        if (!(b & 0x80)) {
            *value = v;
            return 0;
        }
    }
    return ZR_EINVAL;
}

int readExact(IKTStream* s, uint8_t* out, int64_t n) {
    int64_t got = 0;
    // A stream may deliver less than asked, so reading goes on until n bytes are there. With n of
    // 0 nothing is read and the call succeeds.
    while (got < n) {
        const int r = s->read(out + got, int(n - got));
        if (r <= 0) return 0;
        got += r;
    }
    return 1;
}
}  // namespace

// limit < 0: until the stream ends. *failed is set when the read ended inside a field.
int64_t KTPKTMessage::readLevel(IKTStream* stream, int64_t limit, int level, bool* failed) {
    int64_t pos = 0;
    while (limit < 0 || pos < limit) {
        const int64_t left = limit < 0 ? INT64_MAX : limit - pos;
        uint64_t key = 0, v = 0;
        int used = 0;
        int rc = readVarint(stream, left, &key, &used);
        // Ending between two fields is normal at the top level. Inside a child the length was
        // announced, so an early end is a failure.
        if (rc == ZR_EOF && limit < 0) return pos;
        if (rc != 0 || (key >> 3) > uint64_t(INT32_MAX)) {
            *failed = true;
            return pos + used;
        }
        pos += used;
        const int type = int(key & 7);
        const int id = int(key >> 3);
        if (type > KTPKT_TYPE_MESSAGE) {
            zrlog__print(kTag, ZRLOG_ERROR, "Did not recognize type: %lld", (long long)type);
            continue;
        }
        if (type == KTPKT_TYPE_DOUBLE || type == KTPKT_TYPE_FIXED64) {
            uint8_t fixed[8];
            if (limit - pos < 8 && limit >= 0) {
                *failed = true;
                return pos;
            }
            if (!readExact(stream, fixed, 8)) {
                *failed = true;
                return pos;
            }
            pos += 8;
            if (addValue(id, type, getFixed(fixed), nullptr, 0, nullptr) != 0) {
                *failed = true;
                return pos;
            }
            continue;
        }
        rc = readVarint(stream, limit < 0 ? INT64_MAX : limit - pos, &v, &used);
        if (rc != 0) {
            *failed = true;
            return pos;
        }
        pos += used;
        if (type == KTPKT_TYPE_UINT || type == KTPKT_TYPE_SINT) {
            const uint64_t value = type == KTPKT_TYPE_SINT ? uint64_t(unzigzag(v)) : v;
            if (addValue(id, type, value, nullptr, 0, nullptr) != 0) {
                *failed = true;
                return pos;
            }
            continue;
        }
        const int64_t room = limit < 0 ? INT64_MAX : limit - pos;
        if (type == KTPKT_TYPE_STRING) {
            // Checked before reading because the text goes into a fixed stack array. parseLevel
            // has no such cap, so a long string may be accepted from a buffer and refused from a
            // stream.
            if (v > KTPKT_STREAM_STRING_MAX || int64_t(v) > room) {
                zrlog__print(kStreamTag, ZRLOG_ERROR,
                             "Cowardly refusing to allocate more than 4k in a shot!");
                *failed = true;
                return pos;
            }
            uint8_t text[KTPKT_STREAM_STRING_MAX];
            if (!readExact(stream, text, int64_t(v)) ||
                addValue(id, type, 0, text, int(v), nullptr) != 0) {
                *failed = true;
                return pos;
            }
            pos += int64_t(v);
            continue;
        }
        if ((limit >= 0 && int64_t(v) >= limit) || v > uint64_t(INT32_MAX) ||
            level >= KTPKT_MAX_DEPTH) {
            zrlog__print(kStreamTag, ZRLOG_ERROR, "Child message at field %d refused", id);
            *failed = true;
            return pos;
        }
        KTRef<KTPKTMessage> child(KTPKTMessage__new(this));
        if (!child) {
            *failed = true;
            return pos;
        }
        // The child reads from the same stream with its announced length as limit. A length of 0
        // returns at once and nothing is attached.
        const int64_t got = child->readLevel(stream, int64_t(v), level + 1, failed);
        // Added before the check, so that after a failure the answer still includes the bytes the
        // child took.
        pos += got;
        if (*failed || got != int64_t(v)) {
            *failed = true;
            return pos;
        }
        if (child->getFieldCount() > 0 && addValue(id, type, 0, nullptr, 0, child.get()) != 0) {
            *failed = true;
            return pos;
        }
    }
    return pos;
}

// Adds to the fields already present and answers the bytes consumed. Fields stored before a
// failure stay in the message.
int64_t KTPKTMessage::readFrom(IKTStream* stream, int flags) {
    (void)flags;
    if (!stream) return 0;
    bool failed = false;
    const int64_t n = readLevel(stream, -1, depth(), &failed);
    if (n == 0 && failed)
        zrlog__print(kStreamTag, ZRLOG_ERROR, "Got some bytes but could not parse anything!");
    return n;
}

// ---- Dump ----------------------------------------------------------------------------------

int KTPKTMessage::dumpLevel(void (*line)(void*, const char*), void* context, int level) {
    // The error code ends the loops of the levels above as well, so the whole dump stops after
    // this line.
    if (level >= KTPKT_DUMP_MAX_DEPTH) {
        line(context, "---- RECURSION TERMINATED AT 20 DEEP!");
        return ZR_ENOSPC;
    }
    char prefix[65];
    // Three spaces per level, capped at 64 to leave room for the terminating zero.
    const int indent = level * 3 > 64 ? 64 : level * 3;
    memset(prefix, ' ', size_t(indent));
    prefix[indent] = 0;
    // A map-layout message: field 0 holds "map" and odd fields hold keys.
    const char* kind = nullptr;
    // The length is compared first, so memcmp runs just when three bytes are there.
    const bool isMap = getStringAt(0, 0, &kind) == 3 && memcmp(kind, "map", 3) == 0;
    char text[256];
    int rc = 0;
    for (int i = 0; i < nHolders_ && rc == 0; ++i) {
        KTPKTFieldHolder_t& h = holders_[i];
        bool masked = false;
        // Values of a map sit at even ids with their key one below: field 6 is named by field 5.
        // Field 0 holds the layout name and is left out.
        if (isMap && h.first.id > 0 && h.first.id % 2 == 0) {
            KTPKTField_t* key = valueAt(h.first.id - 1, 0);
            masked =
                key && key->type == KTPKT_TYPE_STRING &&
                zrlog__isSecretName(reinterpret_cast<const char*>(key->value.bytes), key->size);
        }
        int index = 0;
        KTPKTValueNode_t* next = h.more;
        for (KTPKTField_t* f = h.count > 0 ? &h.first : nullptr; f && rc == 0;
             f = next ? &next->field : nullptr, next = next ? next->next : nullptr, ++index) {
            switch (f->type) {
                case KTPKT_TYPE_UINT:
                    snprintf(text, sizeof(text), "%s %3d  %3d  %-4.4s  %4d  %llu (0x%llx)", prefix,
                             f->id, index, "UINT", int(f->size), (unsigned long long)f->value.u,
                             (unsigned long long)f->value.u);
                    break;
                case KTPKT_TYPE_SINT:
                    snprintf(text, sizeof(text), "%s %3d  %3d  %-4.4s  %4d  %lld", prefix, f->id,
                             index, "SINT", int(f->size), (long long)f->value.s);
                    break;
                case KTPKT_TYPE_STRING: {
                    char printable[200];
                    if (masked) {
                        snprintf(printable, sizeof(printable), "%s", kMask);
                    } else {
                        // At most 40 bytes are shown, while the size column gives the full length.
                        const size_t n = f->size > 40 ? 40 : f->size;
                        const int w =
                            zrcescape(printable, sizeof(printable) - 1, f->value.bytes, n);
                        // Ends the text where zrcescape stopped: a negative result gives an empty
                        // text, and one past the buffer is held to its last byte.
                        printable[w < 0 ? 0
                                        : (size_t(w) < sizeof(printable) ? w
                                                                         : sizeof(printable) - 1)] =
                            0;
                    }
                    snprintf(text, sizeof(text), "%s %3d  %3d  %-4.4s  %4d  %s", prefix, f->id,
                             index, "STR", int(f->size), printable);
                    break;
                }
                case KTPKT_TYPE_MESSAGE:
                    snprintf(text, sizeof(text), "%s %3d  %3d  %-4.4s  %4d", prefix, f->id, index,
                             "MSG", int(f->size));
                    break;
                // Doubles and fixed 64-bit values are both shown as their raw bits.
                default:
                    snprintf(text, sizeof(text), "%s %3d  %3d  %-4.4s  %4d  0x%03llx", prefix,
                             f->id, index, "FIX", int(f->size), (unsigned long long)f->value.u);
                    break;
            }
            line(context, text);
            if (f->type == KTPKT_TYPE_MESSAGE)
                rc = f->value.message->dumpLevel(line, context, level + 1);
        }
    }
    return rc;
}

int KTPKTMessage::dump(const char* tag, int level) {
    // Asked first, so an unwanted level costs no formatting.
    if (!zrlog__wanted(level)) return 0;
    LogLine l{tag ? tag : kTag, level};
    zrlog__print(l.tag, level, "%s FID  IDX  TYPE  SIZE  VALUE", "");
    return dumpLevel(logLine, &l, 0);
}

int KTPKTMessage::dumpTo(IKTStream* stream) {
    if (!stream) return ZR_EINVAL;
    streamLine(stream, "FID  IDX  TYPE  SIZE  VALUE");
    return dumpLevel(streamLine, stream, 0);
}
