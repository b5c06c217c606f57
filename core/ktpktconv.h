// ktpktconv: RPC values (maps, lists, records, texts) laid out in packet messages and read
//   back; the texts of the RPC fault codes come with it (core/ktfault.h).
// Threads: no state of its own; a conversion runs on the caller's thread over objects the
//   caller keeps still while it runs.
// Ownership: writers fill the caller's message (children are created under it and attached);
//   they take no reference of their own on the values and drop every reference they fetch.
//   toObject hands out a new object reference; toMap stores into the caller's map.
// Errors: writers answer 0 (a value that cannot be converted is left out; its key stays), or -16
//   (ZR_EUNSUPP) / -6 (ZR_EINVAL) from fromValue as documented there. Readers answer -6 (ZR_EINVAL)
//   for a message that is not in the expected layout, keeping what they stored before it.
// Why a depth bound on both directions: a map may hold itself and a parsed message may nest
//   as deep as its bytes allow; conversion stops at KTPKT_MAX_DEPTH levels (logged).
#pragma once

#include "core/ktfault.h"
#include "core/ktiter.h"
#include "core/ktmap.h"
#include "core/ktpktmessage.h"
#include "core/ktrpcserial.h"

// One typed RPC call argument: kttype 0 or KTTYPE_STRING with a text (null: empty),
// KTTYPE_IID_IKTMAP with an IKTMap*, KTTYPE_IID_IKTITER with an IKTIter*.
struct KTRPCTypedArgument {
    const char* name;
    const void* value;
    unsigned kttype;
};

// The position handed to records while they are converted: the record itself and the path of the
// level above. getifc answers -4 (ZR_ENOTIMPL) for every id (the object is only ever used
// directly).
class KTPKTConvRPCPath : public KTObjImpl<IKTRPCPath> {
  public:
    // Both referenced (either may be null). The reader (borrowed; null: the parent's) is whom the
    // answer is written for.
    KTPKTConvRPCPath(IKTObj* current, IKTRPCPath* parent, const KTRPCCaller* reader = nullptr);
    // Puts another object (referenced; may be null) at this level, when the caller's is the only
    // reference to the path: a writer hands one path to each record of a list in turn. false,
    // with the path unchanged, when someone else kept it.
    bool moveTo(IKTObj* current);
    int getifc(unsigned iid, void** out) override { return ZR_ENOTIMPL; }
    IKTObj* getCurrent() override;
    IKTRPCPath* getParent() override;
    const KTRPCCaller* getReader() override { return reader_; }

  private:
    ~KTPKTConvRPCPath() override = default;
    KTRef<IKTObj> current_;
    KTRef<IKTRPCPath> parent_;
    const KTRPCCaller* reader_;
};

// Map layout: field 0 "map", then key/value pairs at fields 1/2, 3/4, ... in iteration order.
// `reader` (borrowed for the call; null: nobody in particular) is whom the records inside are
// written for.
int KTPKTConv__fromMap(IKTMap* map, KTPKTMessage* message, const KTRPCCaller* reader = nullptr);
// List layout: field 0 "iter", then the items at fields 1, 2, 3, ...
int KTPKTConv__fromList(IKTIter* iter, KTPKTMessage* message);
// A record in the map layout: its text fields (empty ones left out), "___UNSUPPORTED_TYPE___"
// for other inline fields, its object fields converted.
int KTPKTConv__fromRecord(IKTRPCSerializable* record, KTPKTMessage* message);
// The layout of the first face the object answers of IKTMap, IKTIter, IKTRPCSerializable and
// IKTRPCArgumentValue; nothing for an object with none.
int KTPKTConv__fromObject(IKTObj* object, KTPKTMessage* message);
// One value at field `id`: a text, 16 bytes, an integer as a signed field (32-bit value sign
// extended), or an object as a string or a child message. -16 (ZR_EUNSUPP) for another inline
// kttype, -6 (ZR_EINVAL) for an argument value that answers an object.
int KTPKTConv__fromValue(unsigned kttype, const void* value, KTPKTMessage* message, int id,
                         IKTRPCPath* path);
// The map layout of name/value texts: pairs[0] name, pairs[1] value, ... ended by a null name.
int KTPKTConv__fromPairs(const char* const* pairs, KTPKTMessage* message);
// The map layout of typed call arguments (other kttypes are skipped).
int KTPKTConv__fromArguments(const KTRPCTypedArgument* arguments, int count, KTPKTMessage* message);

// Fills `map` from a map-layout message: texts copied, child messages converted with toObject
// (nested maps share the target map's allocator). -6 (ZR_EINVAL) when field 0 is not "map", a key
// is missing or empty, or a value is neither a text nor a child message.
int KTPKTConv__toMap(KTPKTMessage* message, KTMap* map);
// A map-layout message becomes a new KTMap (*kttype KTTYPE_IID_IKTMAP), a list-layout one a new
// KTListIterator over the converted child items (*kttype KTTYPE_IID_IKTITER); any other message
// gives 0 with *out null. allocator null: maps get a new one of 1024-byte chunks. -6 (ZR_EINVAL)
// for a broken map inside, -19 (ZR_ENOMEM) out of memory.
int KTPKTConv__toObject(KTPKTMessage* message, KTStringAllocator* allocator, unsigned* kttype,
                        IKTObj** out);
