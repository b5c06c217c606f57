// ktpktmessage: the compact binary message (numbered, typed fields whose values may be further
//   messages) used for the "pktm" RPC encoding, node packet payloads and the check-in data.
// Threads: a message has no lock; one thread builds or reads it at a time. Counts are atomic.
// Ownership: a message starts with one reference. getMessage/getMessageAt hand out a new
//   reference; string values (getString) are borrowed and live as long as the message's
//   allocator, which every message of one tree references (a child stays usable after its
//   root is dropped). A child message value holds its own reference on the child.
// Errors: setters 0, or -6 (ZR_EINVAL) for a bad id, a bad index of the "At" forms, or a child that
//   would close a cycle; -19 (ZR_ENOMEM) out of memory. Decoding never fails as a whole: it answers
//   the bytes consumed, and a count short of the input means malformed input (logged).
// Why a depth limit: each nesting level costs two bytes of input and a stack frame, so parse,
//   encode and dump all stop at KTPKT_MAX_DEPTH levels; deeper input ends the parse there.
// Out-parameters: a getter whose value is absent leaves its out-parameter unchanged.
#pragma once

#include <cstdint>

#include "core/ktobj.h"
#include "core/ktstream.h"
#include "runtime/zrstring.h"

class KTPKTMessage;

enum : int {
    KTPKT_TYPE_UINT = 0,
    KTPKT_TYPE_SINT = 1,
    KTPKT_TYPE_DOUBLE = 2,
    KTPKT_TYPE_FIXED64 = 3,
    KTPKT_TYPE_STRING = 4,
    KTPKT_TYPE_MESSAGE = 5,

    KTPKT_MAX_DEPTH = 32,            // nesting levels a tree may have (the root is level 1)
    KTPKT_STREAM_STRING_MAX = 4096,  // longest string readFrom accepts
    KTPKT_BASE64_MAX = 4096,         // most bytes newFromBase64 decodes
    KTPKT_DUMP_MAX_DEPTH = 20,
};

// One value. flags are always 0 here: every value is copied into the message.
struct KTPKTField_t {
    int32_t id;
    uint8_t type;
    uint8_t flags;
    uint32_t size;  // bytes of a string; 8 for numbers; the encoded size is not kept for children
    union {
        uint64_t u;
        int64_t s;
        double d;
        const uint8_t* bytes;  // null for an empty string
        KTPKTMessage* message;
    } value;
};

struct KTPKTValueNode_t;

// One field id: its first value and the chain of its further values (in the allocator).
struct KTPKTFieldHolder_t {
    KTPKTField_t first;
    KTPKTValueNode_t* more;
    KTPKTValueNode_t* last;
    int32_t count;
};

// Getters answer "none" (0, 0.0, -1, null) for an absent id or index and for a value
// of another type. Requires: ids are non-negative.
class KTPKTMessage : public KTObjImpl<IKTObj> {
  public:
    int getifc(unsigned iid, void** out) override;

    int setUInt(int id, uint64_t value);
    int setSInt(int id, int64_t value);
    int setDouble(int id, double value);
    // length -1: up to the terminator. Null bytes with length 0 or -1 store an empty
    // string.
    int setString(int id, const void* bytes, int length);
    int setCString(int id, const char* text);
    int setMessage(int id, KTPKTMessage* child);

    int addUInt(int id, uint64_t value);
    int addSInt(int id, int64_t value);
    int addDouble(int id, double value);
    int addString(int id, const void* bytes, int length);
    int addCString(int id, const char* text);
    int addMessage(int id, KTPKTMessage* child);

    // Replace the value at `index` of `id` (the values after it are kept); -6 (ZR_EINVAL) when
    // absent.
    int setUIntAt(int id, int index, uint64_t value);
    int setSIntAt(int id, int index, int64_t value);
    int setStringAt(int id, int index, const void* bytes, int length);
    int setCStringAt(int id, int index, const char* text);
    int setMessageAt(int id, int index, KTPKTMessage* child);

    int hasField(int id);
    int getValueCount(int id);
    uint64_t getUInt(int id) { return getUIntAt(id, 0); }
    uint64_t getUIntAt(int id, int index);
    int64_t getSInt(int id) { return getSIntAt(id, 0); }
    int64_t getSIntAt(int id, int index);
    double getDouble(int id) { return getDoubleAt(id, 0); }
    double getDoubleAt(int id, int index);
    // The length of a string value and its bytes (borrowed, not terminated; null when empty);
    // -1 when absent.
    int getString(int id, const char** out) { return getStringAt(id, 0, out); }
    int getStringAt(int id, int index, const char** out);
    // Copies a string value; a terminator follows when the value is shorter than size, else exactly
    // size bytes are copied. The value's length, -1 when absent; buffer null: length.
    int copyString(int id, char* buffer, int size) { return copyStringAt(id, 0, buffer, size); }
    int copyStringAt(int id, int index, char* buffer, int size);
    // A new reference, or null.
    KTPKTMessage* getMessage(int id) { return getMessageAt(id, 0); }
    KTPKTMessage* getMessageAt(int id, int index);
    // The type of the value (KTPKT_TYPE_*), -1 when absent.
    int getTypeAt(int id, int index);

    // The field ids in wire order: their number, and the id at a position (-1 past the
    // end).
    int getFieldCount() const { return nHolders_; }
    int getFieldIdAt(int position) const;

    // Writes the encoding into buffer and answers the bytes written; buffer null: the encoded
    // size. A buffer too small stops before the first field that does not fit.
    int64_t serialize(void* buffer, int64_t size);
    // The same onto a stream (null: the size). A failed write ends it; answers the bytes of the
    // fields completely written.
    int64_t writeTo(IKTStream* stream);

    // The buffer parser: adds the fields of `bytes` to this message and answers the bytes
    // consumed (parsing stops at the first malformed or truncated field, logged).
    int64_t parseBytes(const void* bytes, int64_t length);
    // Reads fields from the stream until it ends; answers the bytes consumed. Strings longer
    // than KTPKT_STREAM_STRING_MAX end the read.
    int64_t readFrom(IKTStream* stream, int flags);

    // Logs the message (one line per value) under `tag` at `level`. Values following the keys
    // "password", "valtoken", "secret", "token_secret" and "oauth_token_secret" of a map-layout
    // message show as "XXXXXXXXXXXX". 0, or -12 (ZR_ENOSPC) when the tree is deeper than the dump
    // shows.
    int dump(const char* tag, int level);
    // The same lines, each ended by LF, into a stream.
    int dumpTo(IKTStream* stream);

    KTPKTMessage* getParent() const { return parent_; }

  private:
    friend KTPKTMessage* KTPKTMessage__new(KTPKTMessage* parent);
    KTPKTMessage(KTPKTMessage* parent, KTStringAllocator* allocator);
    ~KTPKTMessage() override;

    KTPKTFieldHolder_t* findHolder(int id);
    KTPKTFieldHolder_t* findOrAddHolder(int id);
    KTPKTField_t* valueAt(int id, int index);
    int rebuildIndex(int capacity);
    int storeValue(KTPKTField_t* slot, int id, int type, uint64_t word, const void* bytes,
                   int length, KTPKTMessage* child);
    int setValue(int id, int type, uint64_t word, const void* bytes, int length,
                 KTPKTMessage* child);
    int addValue(int id, int type, uint64_t word, const void* bytes, int length,
                 KTPKTMessage* child);
    int setValueAt(int id, int index, int type, uint64_t word, const void* bytes, int length,
                   KTPKTMessage* child);
    bool wouldCycle(KTPKTMessage* child);
    int depth() const;
    int64_t encode(uint8_t* out, int64_t room, int level);
    int64_t parseLevel(const uint8_t* bytes, int64_t length, int level);
    int64_t readLevel(IKTStream* stream, int64_t limit, int level, bool* failed);
    int dumpLevel(void (*line)(void*, const char*), void* context, int level);

    KTPKTMessage* parent_;          // borrowed: the parent outlives its attached children
    KTStringAllocator* allocator_;  // referenced by every message of the tree
    KTPKTFieldHolder_t* holders_ = nullptr;
    int nHolders_ = 0;
    int capHolders_ = 0;
    int32_t* index_ = nullptr;  // open addressing: holder position + 1, 0 free
    int indexSize_ = 0;
};

// An empty message; a child (parent non-null) shares the parent's allocator. Null when memory
// runs out. The parent is not changed: attach the child with setMessage or addMessage.
KTPKTMessage* KTPKTMessage__new(KTPKTMessage* parent);
// A new root holding every field that could be read from the bytes (null only when memory runs
// out). flags must be 0 (every value copied). consumed (may be null) receives the bytes
// consumed: callers that need the whole input compare it with length.
KTPKTMessage* KTPKTMessage__newFromBytes(const void* bytes, int64_t length, int flags,
                                         int64_t* consumed = nullptr);
// Base64 (with "-" and "_" accepted) of at most KTPKT_BASE64_MAX bytes; null when decoding fails
// or yields nothing.
KTPKTMessage* KTPKTMessage__newFromBase64(const char* text, int length, int flags);
