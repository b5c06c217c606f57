// ktmultipart: splits a "multipart/form-data" body into parts while it is read from a stream,
//   without holding the body: each part gives its field name, file name, content type and its
//   content as a stream that ends at the next boundary.
// Threads: a parser and its parts belong to one thread at a time.
// Ownership: KTMultipartParser__new gives one reference; the parser holds the source stream.
//   nextPart gives each part with a new reference; a part holds the parser. A part is valid
//   until the next nextPart (which ends it: its reads answer -8) or its last dnref.
// Errors: -8 after the last part, at the end of input, or a body cut short; -6 an internal
//   window inconsistency; the source stream's read errors (-2, -11) are passed up.
// Why a fixed 16 KiB window: memory stays the same whatever the body size, and the content is
//   copied once, from the window to the reader's buffer.
#pragma once

#include <cstddef>

#include "core/ktobj.h"
#include "core/ktstream.h"

enum { KTMULTIPART_UNKNOWN = 0, KTMULTIPART_FIELD = 1, KTMULTIPART_FILE = 2 };

class IKTMultipartParserPart : public IKTObj {
  public:
    virtual int getType() = 0;
    // Borrowed texts valid as long as the part; null when absent. The file name is outside
    // input: users must strip directory parts before using it as a name.
    virtual const char* getName() = 0;
    virtual const char* getFileName() = 0;
    // The content type for "Content-Type" (any case); null for any other name.
    virtual const char* getHeader(const char* name) = 0;
    // The part's content: bytes, 0 at its end, -8 for an ended part or a body cut short.
    virtual int read(void* buffer, int n) = 0;
    // The part's stream face with a new reference; 0.
    virtual int getStream(IKTStream** out) = 0;
};

class IKTMultipartParser : public IKTObj {
  public:
    // The next part (new reference); -8 at the terminal boundary or the end of input.
    virtual int nextPart(IKTMultipartParserPart** out) = 0;
};

enum { KTMULTIPART_BOUNDARY_MAX = 200 };

// The "boundary" parameter of a "Content-Type" value: the text after the first "=" behind
// "boundary" (any case), blanks skipped, up to a ";", trailing blanks and enclosing quotes taken
// off. Answers its length, 0 when there is none (null or empty text included), or -12
// (ZR_ENOSPC) when it does not fit room with its terminator; out is then empty.
// Requires: room >= 1.
int KTMultipart__boundaryOf(const char* contentType, char* out, size_t room);

// boundary: the "boundary" parameter without its leading "--" (1 to KTMULTIPART_BOUNDARY_MAX
// characters, else -6).
int KTMultipartParser__new(IKTMultipartParser** out, const char* boundary, IKTStream* source);

// 1 when the text (its first n characters; n negative: all) holds a character other than
// letters, digits, "-", ".", "/", ":", "%", "_" and "~"; else 0.
int KTMultipart__hasUnsafeChars(const char* text, int n);
