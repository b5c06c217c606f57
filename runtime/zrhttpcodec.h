// zrhttpcodec: HTTP/1.x message framing for every speaker of HTTP in the system (server, client,
//   tunnels): request and response heads, and the chunked transfer coding both ways.
// Threads: reentrant; a head or decoder state belongs to one caller at a time.
// Ownership: nothing is allocated. A parsed head holds offsets into the caller's bytes, so the
//   caller may move the bytes as a block between calls but must keep their order.
// Errors: every parser answers -2 (ZR_EAGAIN) for "need more bytes", 0 for "message part
//   complete", 1 for "body data" (chunked decoder only), -6 (ZR_EINVAL) for bad framing (answer
//   400 and close), -16 (ZR_EUNSUPP) for a well-formed but unsupported protocol version, -4
//   (ZR_ENOTIMPL) for a request body in a transfer coding other than chunked (answer 501 and
//   close), and -12 (ZR_ENOSPC) for a head past its byte limit or field count. A parser that
//   answered a negative code other than -2 (ZR_EAGAIN) answers the same code again: it cannot
//   resume.
// Why the parsers are strict: a server and a proxy in front of it must agree on where each
//   message ends; any leniency in framing (white space before a colon, a second length, a
//   stray line end) lets one peer hide a request inside another's body.
#pragma once

#include <cstddef>
#include <cstdint>

enum {
    ZRHTTP_REQUEST = 0,
    ZRHTTP_RESPONSE = 1,
    ZRHTTP_MAX_FIELDS = 100,       // header fields in one head
    ZRHTTP_MAX_CHUNK_LINE = 4096,  // bytes of one chunk-size line with its extensions
    ZRHTTP_MAX_TRAILERS = 8192,    // bytes of the trailer section of a chunked body
    ZRHTTP_CHUNK_HEAD_MAX = 18,    // "<16 hex digits>\r\n"
};

// Facts about the message found while parsing a head (zrhttp_head_s::flags).
enum {
    ZRHTTP_F_LENGTH = 1,              // a Content-Length (contentLength holds it)
    ZRHTTP_F_CHUNKED = 2,             // Transfer-Encoding ends in "chunked"
    ZRHTTP_F_LENGTH_AND_CHUNKED = 4,  // both were sent: the length is ignored and the
                                      //   connection must close after this exchange
    ZRHTTP_F_OTHER_CODING = 8,        // Transfer-Encoding names a coding besides "chunked"
    ZRHTTP_F_CONN_CLOSE = 16,         // Connection: close
    ZRHTTP_F_CONN_KEEPALIVE = 32,     // Connection: keep-alive
    ZRHTTP_F_CONN_UPGRADE = 64,       // Connection: upgrade
    ZRHTTP_F_EXPECT_CONTINUE = 128    // Expect: 100-continue
};

// A run of bytes of the parsed message: offset from the first byte given to the parser.
struct zrhttp_span_s {
    uint32_t offset;
    uint32_t length;
};

struct zrhttp_field_s {
    zrhttp_span_s name;
    zrhttp_span_s value;  // without leading and trailing blanks
};

// The state and result of parsing one head. Fill with zrhttp__headInit; the result fields are
// valid after zrhttp__parseHead answered 0.
struct zrhttp_head_s {
    // Set by init.
    int kind;         // ZRHTTP_REQUEST or ZRHTTP_RESPONSE
    size_t maxBytes;  // longest head accepted, empty line included
    // Progress (private).
    int state;
    size_t scanned;  // bytes of complete lines already examined
    // Results.
    zrhttp_span_s method;   // request: the method token
    zrhttp_span_s target;   // request: the request target as sent
    zrhttp_span_s reason;   // response: the reason phrase (may be empty)
    int status;             // response: 100..999
    int version;            // 0x100 for HTTP/1.0, 0x101 for HTTP/1.1
    int flags;              // ZRHTTP_F_*
    int64_t contentLength;  // -1 when the head has none
    int fieldCount;
    zrhttp_field_s fields[ZRHTTP_MAX_FIELDS];
    size_t length;  // bytes of the whole head, the empty line included
};

// Prepares a head for parsing a request or a response of at most maxBytes bytes. 0, or
// -6 (ZR_EINVAL) for a null head or an unknown kind.
int zrhttp__headInit(zrhttp_head_s* head, int kind, size_t maxBytes);

// Parses the head at the start of bytes[0..length). Call again with the same bytes and more
// behind them after -2 (ZR_EAGAIN); lines already examined are not examined again. Empty lines
// before the first line are skipped (they count toward maxBytes). Lines end with CR LF or a lone
// LF. Answers 0 when the head is complete (head->length bytes; the body or the next message
// follows), -2 (ZR_EAGAIN) need more, -6 (ZR_EINVAL) bad framing (a request line that is not "token
// SP target SP HTTP/1.x", a status line that is not "HTTP/1.x SP 3digits [SP reason]", a field line
// with white space before its colon, a name that is not a token, a value with NUL, CR or another
// control character except tab, a line starting with white space (folding), a Content-Length
// that is not a decimal or differs from an earlier one, an empty Transfer-Encoding),
// -4 (ZR_ENOTIMPL) a request whose Transfer-Encoding names a coding besides one "chunked" (its body
// cannot be framed or decoded here), -16 (ZR_EUNSUPP) another HTTP version, -12 (ZR_ENOSPC) more
// than maxBytes or ZRHTTP_MAX_FIELDS fields. Interprets Content-Length, Transfer-Encoding,
// Connection and Expect into flags and contentLength while going.
int zrhttp__parseHead(zrhttp_head_s* head, const char* bytes, size_t length);

// The value of the last field of that name (any case) and its length, pointing into bytes;
// null when there is none. Requires: bytes is what was parsed into head.
const char* zrhttp__field(const zrhttp_head_s* head, const char* bytes, const char* name,
                          size_t* length);

// 1 when the connection may carry another message after this one: HTTP/1.1 without
// "Connection: close", or HTTP/1.0 with "Connection: keep-alive"; never when the head had both
// a Content-Length and chunked coding.
int zrhttp__keepAlive(const zrhttp_head_s* head);

enum {
    ZRHTTP_BODY_NONE = 0,
    ZRHTTP_BODY_LENGTH = 1,      // *length bytes follow
    ZRHTTP_BODY_CHUNKED = 2,     // chunked coding: feed zrhttp__decodeChunked
    ZRHTTP_BODY_UNTIL_CLOSE = 3  // a response body that ends when the connection closes
};
// How the body of the parsed message is framed. For a response pass whether the request was
// HEAD (1xx, 204, 304 and answers to HEAD have no body). *length (may be null) gets the length
// for ZRHTTP_BODY_LENGTH, else -1.
int zrhttp__bodyFraming(const zrhttp_head_s* head, int requestWasHead, int64_t* length);

// 0 when name is a token and value holds no control character other than tab (so neither can
// break the head they are written into); else -6 (ZR_EINVAL). valueLength negative: up to the
// terminator.
int zrhttp__checkField(const char* name, const char* value, int valueLength);

// ---- Chunked coding ----------------------------------------------------------------------------

struct zrhttp_chunkdecoder_s {
    int state;  // private
    int64_t owed;
    uint32_t lineBytes;
    uint32_t trailerBytes;
    int digits;
};

// Sets the decoder to the start of a chunked body. 0.
int zrhttp__chunkDecoderInit(zrhttp_chunkdecoder_s* decoder);

// Decodes from in[0..length). *consumed (always set) gets the bytes of in that were used; the
// caller drops them and calls again with the rest plus new bytes. Answers 1 with *data and
// *dataLength (> 0) naming body bytes inside in (their bytes are within *consumed); -2 (ZR_EAGAIN)
// when all the input was consumed without data; 0 when the last chunk and the trailer section (read
// and dropped) ended: bytes of in after *consumed belong to the next message; -6 (ZR_EINVAL) bad
// framing (a size that is not hex or past 2^60, a missing CR LF after chunk data, a control
// character in an extension or a trailer, a chunk line over ZRHTTP_MAX_CHUNK_LINE or trailers over
// ZRHTTP_MAX_TRAILERS). Chunk extensions are ignored. Line ends must be CR LF.
int zrhttp__decodeChunked(zrhttp_chunkdecoder_s* decoder, const char* in, size_t length,
                          size_t* consumed, const char** data, size_t* dataLength);

// Writes the line that opens a chunk of size bytes ("1a2b\r\n", no terminator) into out, which
// must have ZRHTTP_CHUNK_HEAD_MAX bytes; answers its length. A chunk is this line, the data and
// ZRHTTP_CHUNK_TAIL. A size of 0 is the last chunk: follow it with ZRHTTP_CHUNK_TAIL (no
// trailers).
int zrhttp__chunkHead(uint64_t size, char* out);
#define ZRHTTP_CHUNK_TAIL "\r\n"
#define ZRHTTP_LAST_CHUNK "0\r\n\r\n"

// Encodes length bytes as one whole chunk into out; answers the bytes written or -12
// (ZR_ENOSPC) when they do not fit (out is then unspecified). length 0 writes the last chunk
// with its empty trailer section.
int zrhttp__encodeChunk(const void* data, size_t length, char* out, size_t room);
