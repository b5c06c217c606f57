// ktfmtparser: the format parser front: a pass-through stream that hands a file's bytes to the
//   format implementation that recognises them and collects what it reports (titles, dates,
//   embedded pictures) as named items in a map named "FMTITEMS".
// Threads: a parser is used by one thread at a time. The implementation table is fixed before
//   main runs and only read afterwards.
// Ownership: the create calls hand out one reference; the parser holds one on its source and on
//   its implementation; an implementation holds one on the parser's sink face until the parser's
//   close releases it. getResults hands out a new reference on the items map, which may outlive
//   the parser.
// Errors: KTFmtParser__create answers -16 (ZR_EUNSUPP) for a MIME type no implementation serves;
//   KTFmtParser__createWithImpl -3 (ZR_ENOENT) when its factory does not recognise the data.
//   Feeding fails (state 4) with -19 (ZR_ENOMEM) when an implementation needs more than 255 bytes
//   carried between reads, -3 when no implementation recognises the first bytes.
// Why a stream: callers that copy a file elsewhere read through the parser and get the items for
//   free; parseAll pumps a file nobody else reads, following the offsets the implementation asks
//   for.
#pragma once

#include <cstdint>

#include "core/ktmap.h"
#include "core/ktstream.h"

// Items reported by the implementations, by the names callers look for.
#define KTFMT_ITEM_THUMBNAIL "xxj-tn"  // an embedded picture: a stream with a MIME type

// parseSlice answers besides 0 (used "used" bytes, wants to go on) and other failures.
enum {
    KTFMT_MORE = -2,  // needs more bytes than are available
    KTFMT_DONE = -7,  // finished
};

// Parser states.
enum {
    KTFMT_STATE_INSTEP = 1,    // bytes are fed as they come
    KTFMT_STATE_SEEKING = 2,   // after a seek: bytes are skipped until the sync target
    KTFMT_STATE_COMPLETE = 3,  // the implementation finished
    KTFMT_STATE_FAILED = 4,
};

// A stream that also carries a MIME type (interface id KTTYPE_IID_IKTOBJWITHMIMETYPE).
class IKTObjWithMimeType : public IKTObj {
  public:
    // Borrowed; valid while the object lives.
    virtual const char* getMimeType() = 0;
};

// A memory stream with a MIME type; read, write, seek, sync and sendTo pass through, close closes
// and drops the inner stream and answers -25 (ZR_EHANDLED). The text is copied, the stream
// referenced. 0 and *out with one reference; -6 (ZR_EINVAL) for a null argument.
int KTStreamWithMimeType__new(IKTStream* inner, const char* mimeType, IKTStream** out);

// What an implementation reports to: the parser's own face.
class IKTFormatImplSink : public IKTObj {
  public:
    // value: a UTF-8 text for KTTYPE_STRING, else an object (referenced when stored). 0.
    virtual int notifyItemFound(const char* name, unsigned kttype, void* value) = 0;
};

// The context an implementation works on: the bytes at hand and their place in the file.
struct KTFormatImplInfo_t {
    IKTFormatImplSink* sink;  // borrowed; an implementation keeps its own reference
    const char* fileName;     // UTF-8 path of the source, or null when it has none
    int available;
    const uint8_t* data;
    int64_t offset;        // the file offset of data[0]
    int used;              // set by the implementation: bytes consumed in this call
    int64_t wantedOffset;  // set by the implementation: where to be fed next (0: go on)
};

// One format implementation for one file. getifc answers only IKTObj.
class IKTFormatImpl : public IKTObj {
  public:
    // 0 (used ctx->used bytes, go on), KTFMT_MORE, KTFMT_DONE, or another negative failure.
    virtual int parseSlice(KTFormatImplInfo_t* ctx) = 0;
};

// The common body of the implementations: each holds the parser's sink face for its life and
// answers only IKTObj.
class KTFmtImplBase : public KTObjImpl<IKTFormatImpl> {
  public:
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ) return KTObj__answer(static_cast<IKTObj*>(this), out);
        return ZR_ENOENT;
    }

  protected:
    explicit KTFmtImplBase(IKTFormatImplSink* sink)
        : sink_(KTRef<IKTFormatImplSink>::retain(sink)) {}

    KTRef<IKTFormatImplSink> sink_;
};

// A factory of one implementation; factories are process-wide and never freed.
class IKTFormatImplFact {
  public:
    virtual const char* name() = 0;
    // 0 or more when the data are recognised: *out holds a new implementation and ctx->used may
    // count bytes before the data it wants to start with. Negative otherwise (*out untouched).
    virtual int probe(KTFormatImplInfo_t* ctx, IKTFormatImpl** out) = 0;

  protected:
    ~IKTFormatImplFact() = default;
};

// The parser: reading through it feeds the implementation. getifc answers IKTObj and IKTStream
// with the parser and IKTMap with the items map.
class IKTFormatParser : public IKTStream {
  public:
    // KTFMT_STATE_*.
    virtual int getState() = 0;
    // Where the implementation wants to be fed next; 0 for nowhere in particular.
    virtual int64_t getWantedOffset() = 0;
    // The items map, new reference. 0.
    virtual int getResults(IKTMap** out) = 0;
    // Pumps the source through the parser in 4096-byte reads, seeking to the offsets the
    // implementation asks for, until it is done or the source ends. 0, or the read's negative code.
    virtual int parseAll() = 0;
    // Drops the reference on the source stream. 0.
    virtual int releaseSource() = 0;
};

// A parser over `source` (referenced) for `mimeType` (null: any data). 0 and *out; -16
// (ZR_EUNSUPP) with *out null when the type is not one the implementations serve; -6 for a null
// source or out.
int KTFmtParser__create(IKTStream* source, const char* mimeType, IKTFormatParser** out);
// A parser bound to `factory` alone: probes it on the first 4096 bytes from the source's current
// position, then seeks the source back there. 0 and *out; -3 (ZR_ENOENT) when the factory does
// not recognise them; -6 for a null argument; a read or seek error as it came.
int KTFmtParser__createWithImpl(IKTStream* source, IKTFormatImplFact* factory,
                                IKTFormatParser** out);

// The probing table in order, ended by null.
IKTFormatImplFact* const* KTFmtParser__implTable();
