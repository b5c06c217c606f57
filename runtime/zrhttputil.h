// zrhttputil: text routines shared by the HTTP client, the HTTP server and the file API:
//   URL percent-coding, HTTP dates, the Range header, the header-block line splitter, and the
//   texts of device and service status codes.
// Threads: every function is reentrant; a line parser's state belongs to one caller at a time.
// Ownership: outputs go to caller buffers (KTURL__encode answers a string); texts returned are
//   static.
// Errors: 0 or a count on success, else a negative runtime code: -6 (ZR_EINVAL) for text that
//   does not parse, -12 (ZR_ENOSPC) for output that does not fit; the percent decoder answers
//   minus the offset of a malformed escape instead.
// Why the parsers never touch a socket: they work on buffers and answer "need more"
//   (-2 (ZR_EAGAIN)), so they are driven by any transport and tested and fuzzed on their own.
// Out-buffers after a failure: a text output holds an empty or a cut, terminated text when room
//   >= 1 (each function says which); zrstrptime may have written part of *out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

// ---- Percent-coding --------------------------------------------------------------------------

enum {
    KTURL_PLUS_FOR_BLANK = 1,  // a blank becomes '+' instead of an escape
    KTURL_COMPONENT = 2,       // keep only A-Z a-z 0-9 - . _ ~; upper-case hex
    KTURL_NAME = 4,            // keep only A-Z a-z 0-9 : _ ~; lower-case hex
    KTURL_ESCAPE_DOT = 8,      // with KTURL_COMPONENT: '.' is escaped too
    KTURL_NO_TRACE = 16,       // the debug trace leaves the text out (secrets pass through)
};
// Without KTURL_COMPONENT or KTURL_NAME the kept bytes are A-Z a-z 0-9 - . / : _ ~ and the hex
// is lower-case. Bytes from 0x80 are always escaped. Which component flags a caller needs is
// fixed by its peer: an OAuth signature keeps '.' (the peer signs the same text); an id or token
// put into a path of the service API escapes it, so that no component reads as "." or "..".

// Encodes `length` bytes of text (negative: up to its terminator). Answers the length of the
// complete encoding whatever the room, so a result >= room means the output was cut. With room
// >= 1 the output is always terminated (a cut output may end in a partial escape); a null out
// only counts.
int KTURL__encodePathN(const char* text, int length, char* out, size_t room, int flags);
int KTURL__encodePath(const char* text, char* out, size_t room, int flags);
// The whole encoding of a text (null: "") as a string.
std::string KTURL__encode(const char* text, int flags);

// Decodes `length` bytes (negative: up to the terminator): '+' becomes a blank, '%' and two hex
// digits of either case become that byte. Answers the length of the complete decoding whatever
// the room (result >= room: the output was cut), or minus the offset of the first character
// that makes an escape malformed (always below zero, as that offset is at least 1). The output
// is terminated as by the encoder.
// Beware: "%00" decodes to a zero byte and "%2F" to '/'. A result larger than strlen(out) means
// an embedded zero byte. Callers that use the result as a path component must refuse a zero
// byte, '/', "." and ".." after decoding.
int KTURL__decodePathN(const char* text, int length, char* out, size_t room);
int KTURL__decodePath(const char* text, char* out, size_t room);

// ---- Dates -------------------------------------------------------------------------------------

// Writes "%a, %d %b %Y %H:%M:%S GMT" of the UTC time (milliseconds since 1970, divided by 1000
// toward zero), English names. Answers the length, or -12 (ZR_ENOSPC) when it does not fit (out
// then holds an empty text if room >= 1). Dates before 1970 and after 2038 are exact (64-bit
// arithmetic).
int zrhttp__formatDate(int64_t msSince1970, char* out, size_t room);

// Milliseconds since 1970 of a date in the format above, taken as UTC whatever the local time zone;
// trailing white space is allowed. -6 (ZR_EINVAL) when the text does not match (a real date is a
// multiple of 1000 ms, so -6 (ZR_EINVAL) is never a date).
int64_t zrhttp__parseDate(const char* text);

// Reads text by format into *out (fields not named by the format are left as they were).
// Answers the position after the matched text, or null when it does not match; out may then be
// partly written. White space in the format matches any run of it (also none); numbers have at
// most the digits of their upper bound and must lie in range: %d %e 1-31, %H %k 0-23, %I %l
// 1-12 (12 reads as 0), %M 0-59, %S 0-61, %m 1-12, %j 1-366, %Y 0-9999, %y (below 69: 20xx),
// %C, %u %w (weekday), %U %W %V %g %G (read, not stored). %a %A %b %B %h: English names, full
// or three letters, any case. %D %F %R %T expand; %E %O are ignored; %n %t match white space;
// %Z matches "GMT" or a local zone name; %z matches Z or +hh[[:]mm] into tm_gmtoff. Any other
// directive does not match.
const char* zrstrptime(const char* text, const char* format, struct tm* out);

// ---- Range -------------------------------------------------------------------------------------

// One byte range of a Range header; both bounds inclusive.
//   "bytes=F-L"  first = F, last = L
//   "bytes=F-"   first = F, last = -1 (to the end)
//   "bytes=-N"   first = -1, last = N (the last N bytes; N may be 0, which no body satisfies)
struct zrhttp_range_s {
    int64_t first;
    int64_t last;
};

// Parses a Range header value into out[0 .. room-1]. Every stored range starts as {-1, -1}.
// Answers 0 when the value is null, does not begin with "bytes=" (any case), or is malformed
// (a bound that is not a decimal number, a last bound below the first, no range at all): such a
// header is ignored and the whole body served. Else the number of ranges in the header, which
// may exceed room: only the first room ranges are stored, and a caller that serves a single
// range should serve the whole body when the result is above 1. Requires: room >= 1.
int zrhttp__parseRange(const char* value, zrhttp_range_s* out, int room);

// ---- Header-block line splitter ----------------------------------------------------------------

struct zrhttp_lineparser_s {
    int firstLineSeen;
};

struct zrhttp_linecallbacks_s {
    // The first line (request or status line), terminated in place. Negative ends the call.
    int (*firstLine)(zrhttp_lineparser_s* state, char* line, void* user);
    // A header line split at its first ':' (blanks after it skipped; trailing blanks kept); a
    // line without ':' comes as a name with an empty value. Non-zero ends the call.
    int (*header)(zrhttp_lineparser_s* state, char* name, char* value, void* user);
    // Called once after the empty line, with the bytes that followed the header block moved to
    // the buffer's start and *count of them. The callback may take bytes from the front by
    // lowering *count; those are removed. Non-zero becomes the result. Optional.
    int (*endOfHeader)(zrhttp_lineparser_s* state, char* buffer, void* context, size_t* count,
                       void* user);
};

// Sets the state to "first line not yet seen". 0.
int zrhttp__lineParserInit(zrhttp_lineparser_s* state);

// Splits the *held bytes of buffer into lines (ending at CR LF or a lone LF), calling back for
// each complete line. Every consumed byte is removed: the rest moves to the buffer's start, the
// freed tail is filled with 0xA5 and *held is lowered. Answers -2 (ZR_EAGAIN) while the block is
// incomplete (call again with more bytes behind the rest), 0 once the empty line was handled,
// or a callback's non-zero result. Callbacks may be null.
int zrhttp__parseLines(zrhttp_lineparser_s* state, char* buffer, void* context, size_t* held,
                       const zrhttp_linecallbacks_s* callbacks, void* user);

// ---- Status texts ------------------------------------------------------------------------------

// The text of a device or service status code (1000 and up); "UNSPECIFIED KTERRCODE!" for a
// code without one. Static.
const char* kterrcode__str(int code);
