// ktfmtparser: the format parser front: a pass-through stream that hands a file's bytes to the
//   format implementation that recognises them and collects what it reports (titles, dates,
//   embedded pictures) as named items in a map.
// Threads: a parser is used by one thread at a time.
// Ownership: KTFmtParser__create hands out one reference; the parser holds one on its source.
//   getResults hands out a new reference on the items map.
// Errors: KTFmtParser__create answers -16 (ZR_EUNSUPP) when no parser serves the MIME type. No
//   format implementation is built yet, so it answers -16 (ZR_EUNSUPP) for every type (one log
//   line, tag "KTFMT"); callers treat that as "no format parser available" and go on without items.
#pragma once

#include <cstdint>

#include "core/ktmap.h"
#include "core/ktstream.h"

// Items reported by the implementations, by the names callers look for.
#define KTFMT_ITEM_THUMBNAIL "xxj-tn"  // an embedded picture: a stream with a MIME type

// A stream that also carries a MIME type (interface id KTTYPE_IID_IKTOBJWITHMIMETYPE).
class IKTObjWithMimeType : public IKTObj {
  public:
    // Borrowed; valid while the object lives.
    virtual const char* getMimeType() = 0;
};

// The parser: reading through it feeds the implementation. getifc answers IKTObj and IKTStream
// with the parser and IKTMap with the items map.
class IKTFormatParser : public IKTStream {
  public:
    // 1 in step, 2 seeking, 3 complete, 4 failed.
    virtual int getState() = 0;
    // Where the implementation wants to be fed next; 0 for nowhere in particular.
    virtual int64_t getWantedOffset() = 0;
    // The items map, new reference. 0.
    virtual int getResults(IKTMap** out) = 0;
    // Pumps the source through the parser until the implementation is done or the source ends.
    // 0, or the read's negative code.
    virtual int parseAll() = 0;
    // Drops the reference on the source stream. 0.
    virtual int releaseSource() = 0;
};

// A parser over `source` (referenced) for `mimeType` (null: the implementations probe the
// data). 0 and *out; -16 (ZR_EUNSUPP) with *out null when no parser serves the type; -6 (ZR_EINVAL)
// for a null source or out.
int KTFmtParser__create(IKTStream* source, const char* mimeType, IKTFormatParser** out);
