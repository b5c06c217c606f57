// HTTP/1.x heads and chunked coding as state machines over caller buffers.
#include "runtime/zrhttpcodec.h"

#include <cstring>

#include "runtime/zrerror.h"

namespace {

// A failed head keeps its (negative) code as its state.
enum HeadState { kStartLine = 0, kFields = 1, kDone = 2 };

// RFC 9110 token characters.
bool isTchar(unsigned char c) {
    // strchr also finds the terminator of its string, so the test on the next line has to exclude
    // a zero byte by hand; without it NUL would count as a token character.
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool isBlank(unsigned char c) {
    return c == ' ' || c == '\t';
}

// A field value byte: visible, blank, or obs-text; never NUL, CR, LF or another control.
bool isValueByte(unsigned char c) {
    // The unsigned parameter matters: bytes from 0x80 up compare as large numbers and pass, while
    // as signed chars they would be negative and fail.
    return c == '\t' || (c >= 0x20 && c != 0x7F);
}

// Folds ASCII letters only, so a comparison of header names does not change with the process
// locale as tolower would.
char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

// a is a run of n bytes without a terminator, b is a terminated string. Comparing the lengths
// first keeps the loop inside both.
bool equalsNoCase(const char* a, size_t n, const char* b) {
    size_t m = strlen(b);
    if (n != m) return false;
    for (size_t i = 0; i < n; ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// p must lie at or after base. Both numbers are narrowed to 32 bits, so a head has to stay below 4
// GiB.
zrhttp_span_s span(const char* base, const char* p, size_t n) {
    return zrhttp_span_s{uint32_t(p - base), uint32_t(n)};
}

// Calls fn(element, length) for each comma-separated element of a list value, trimmed.
template <typename Fn>
void forEachElement(const char* v, size_t n, Fn fn) {
    // The loop runs while i <= n and ends when i becomes n + 1 behind the last element. Empty
    // elements make no call: "a, ,b" calls fn for "a" and "b" only, and an empty value calls it
    // not at all, which interpret uses to detect an empty list.
    size_t i = 0;
    while (i <= n) {
        size_t j = i;
        while (j < n && v[j] != ',') ++j;
        size_t a = i, b = j;
        while (a < b && isBlank(v[a])) ++a;
        while (b > a && isBlank(v[b - 1])) --b;
        if (b > a) fn(v + a, b - a);
        i = j + 1;
    }
}

// "HTTP/1.0" -> 0x100, "HTTP/1.1" -> 0x101; another "HTTP/d.d" -> -16; anything else -6.
int parseVersion(const char* p, size_t n) {
    // The length is tested first, so the fixed indexes up to p[7] stay within the n bytes given.
    if (n != 8 || memcmp(p, "HTTP/", 5) != 0 || p[6] != '.' || p[5] < '0' || p[5] > '9' ||
        p[7] < '0' || p[7] > '9')
        return ZR_EINVAL;
    if (p[5] == '1' && (p[7] == '0' || p[7] == '1')) return 0x100 + (p[7] - '0');
    return ZR_EUNSUPP;
}

// For "GET /a HTTP/1.1" the method is 3 bytes at 0, the target 2 bytes at 4, and the 8 bytes from
// 7 go to parseVersion. Exactly one space separates the parts: a second one gives an empty target
// or a version that is not 8 bytes long, and both are refused.
int requestLine(zrhttp_head_s* h, const char* base, const char* line, size_t n) {
    size_t i = 0;
    while (i < n && isTchar(static_cast<unsigned char>(line[i]))) ++i;
    // i >= n comes before line[i], because a line made of token characters alone leaves i at n,
    // one past its last byte.
    if (i == 0 || i >= n || line[i] != ' ') return ZR_EINVAL;
    h->method = span(base, line, i);
    size_t t = ++i;
    while (i<n&& static_cast<unsigned char>(line[i])> 0x20 && line[i] != 0x7F) ++i;
    if (i == t || i >= n || line[i] != ' ') return ZR_EINVAL;
    h->target = span(base, line + t, i - t);
    int v = parseVersion(line + i + 1, n - i - 1);
    if (v < 0) return v;
    h->version = v;
    return 0;
}

int statusLine(zrhttp_head_s* h, const char* base, const char* line, size_t n) {
    // The shortest status line is "HTTP/1.1 200": 8 bytes of version, one space, three digits.
    // This check makes the fixed indexes below valid.
    if (n < 12 || line[8] != ' ') return ZR_EINVAL;
    int v = parseVersion(line, 8);
    if (v < 0) return v;
    int status = 0;
    for (int k = 9; k < 12; ++k) {
        if (line[k] < '0' || line[k] > '9') return ZR_EINVAL;
        status = status * 10 + (line[k] - '0');
    }
    // Three digits can still spell a number below 100, as in "099".
    if (status < 100) return ZR_EINVAL;
    if (n > 12 && line[12] != ' ') return ZR_EINVAL;
    // The space after the code is not part of the reason. With exactly 12 bytes, or 13 with a
    // closing space, the reason is an empty span.
    size_t r = n > 12 ? 13 : 12;
    for (size_t k = r; k < n; ++k)
        if (!isValueByte(static_cast<unsigned char>(line[k]))) return ZR_EINVAL;
    h->version = v;
    h->status = status;
    h->reason = span(base, line + r, n - r);
    return 0;
}

// Turns the fields that decide framing and connection reuse into flags. Other names change nothing
// here and stay reachable through zrhttp__field.
int interpret(zrhttp_head_s* h, const char* name, size_t nn, const char* v, size_t vn) {
    if (equalsNoCase(name, nn, "content-length")) {
        // 18 digits give at most 10^18 - 1, which fits an int64_t, so the loop below cannot
        // overflow. Signs, blanks and lists such as "5, 5" fail its digit test.
        if (vn == 0 || vn > 18) return ZR_EINVAL;
        int64_t value = 0;
        for (size_t k = 0; k < vn; ++k) {
            if (v[k] < '0' || v[k] > '9') return ZR_EINVAL;
            value = value * 10 + (v[k] - '0');
        }
        // A repeated field is accepted only with the same value: 5 and 5 pass, 5 and 6 fail,
        // because the two would put the end of the body in different places.
        if ((h->flags & ZRHTTP_F_LENGTH) && value != h->contentLength) return ZR_EINVAL;
        h->flags |= ZRHTTP_F_LENGTH;
        h->contentLength = value;
    } else if (equalsNoCase(name, nn, "transfer-encoding")) {
        // Only the last coding decides; a later field continues the list.
        bool lastChunked = false, any = false;
        // "gzip, chunked" sets OTHER_CODING at the first element and leaves lastChunked true after
        // the second, so both flags end up set. "chunked, gzip" ends with lastChunked false.
        forEachElement(v, vn, [&](const char* e, size_t en) {
            any = true;
            // Parameters after ';' do not change which coding it is.
            size_t k = 0;
            while (k < en && e[k] != ';' && !isBlank(e[k])) ++k;
            lastChunked = equalsNoCase(e, k, "chunked");
            if (!lastChunked) h->flags |= ZRHTTP_F_OTHER_CODING;
        });
        if (!any) return ZR_EINVAL;
        if (h->flags & ZRHTTP_F_CHUNKED) h->flags |= ZRHTTP_F_OTHER_CODING;  // chunked twice
        // The flag is cleared as well as set: "chunked" in one field followed by "gzip" in a later
        // one means that chunked is no longer the final coding.
        if (lastChunked)
            h->flags |= ZRHTTP_F_CHUNKED;
        else
            h->flags &= ~ZRHTTP_F_CHUNKED;
    } else if (equalsNoCase(name, nn, "connection")) {
        // Options accumulate over all Connection fields, so close and keep-alive may both be set;
        // zrhttp__keepAlive then lets close win.
        forEachElement(v, vn, [&](const char* e, size_t en) {
            if (equalsNoCase(e, en, "close")) h->flags |= ZRHTTP_F_CONN_CLOSE;
            if (equalsNoCase(e, en, "keep-alive")) h->flags |= ZRHTTP_F_CONN_KEEPALIVE;
            if (equalsNoCase(e, en, "upgrade")) h->flags |= ZRHTTP_F_CONN_UPGRADE;
        });
    } else if (equalsNoCase(name, nn, "expect")) {
        if (equalsNoCase(v, vn, "100-continue")) h->flags |= ZRHTTP_F_EXPECT_CONTINUE;
    }
    return 0;
}

int fieldLine(zrhttp_head_s* h, const char* base, const char* line, size_t n) {
    size_t i = 0;
    while (i < n && isTchar(static_cast<unsigned char>(line[i]))) ++i;
    // No name, white space before the colon, or a byte outside the token set: bad framing.
    if (i == 0 || i >= n || line[i] != ':') return ZR_EINVAL;
    // The value is checked before it is trimmed, so a control byte is refused wherever it stands.
    // The two trims meet at a == b for a value of blanks only, which gives an empty span.
    size_t a = i + 1, b = n;
    for (size_t k = a; k < n; ++k)
        if (!isValueByte(static_cast<unsigned char>(line[k]))) return ZR_EINVAL;
    while (a < b && isBlank(line[a])) ++a;
    while (b > a && isBlank(line[b - 1])) --b;
    // The count is checked before the slot is taken, so a field past the limit never writes behind
    // the array.
    if (h->fieldCount >= ZRHTTP_MAX_FIELDS) return ZR_ENOSPC;
    zrhttp_field_s& f = h->fields[h->fieldCount++];
    f.name = span(base, line, i);
    f.value = span(base, line + a, b - a);
    return interpret(h, line, i, line + a, b - a);
}

// Runs at the empty line, since Content-Length and Transfer-Encoding may arrive in either order
// and only then are all of them known.
int finishHead(zrhttp_head_s* h) {
    if ((h->flags & ZRHTTP_F_CHUNKED) && (h->flags & ZRHTTP_F_LENGTH))
        h->flags |= ZRHTTP_F_LENGTH_AND_CHUNKED;
    // A request body must be delimited by chunked alone: this side decodes no other coding,
    // and a final coding other than chunked leaves the body without an end.
    if (h->kind == ZRHTTP_REQUEST && (h->flags & ZRHTTP_F_OTHER_CODING)) return ZR_ENOTIMPL;
    return 0;
}

}  // namespace

int zrhttp__headInit(zrhttp_head_s* head, int kind, size_t maxBytes) {
    if (!head || (kind != ZRHTTP_REQUEST && kind != ZRHTTP_RESPONSE)) return ZR_EINVAL;
    // Zeroing also sets the state to kStartLine, so a head can be used again for the next message
    // by another init.
    memset(head, 0, sizeof *head);
    head->kind = kind;
    head->maxBytes = maxBytes;
    head->contentLength = -1;
    return 0;
}

// Walks complete lines from h->scanned, handing the first to requestLine or statusLine and the
// others to fieldLine. The state carries the progress between calls, and a finished or failed head
// answers at once without looking at the bytes.
int zrhttp__parseHead(zrhttp_head_s* h, const char* bytes, size_t length) {
    if (!h || (!bytes && length > 0)) return ZR_EINVAL;
    if (h->state == kDone) return 0;
    if (h->state < 0) return h->state;
    // Bytes past maxBytes are not looked at, so the same oversized head fails however the input
    // was split.
    size_t limit = length < h->maxBytes ? length : h->maxBytes;
    int rc = ZR_EAGAIN;
    while (h->scanned < limit) {
        const char* line = bytes + h->scanned;
        const char* lf = static_cast<const char*>(memchr(line, '\n', limit - h->scanned));
        // An unfinished line leaves scanned at its start, so the next call reads that line again
        // as a whole.
        if (!lf) break;
        size_t n = size_t(lf - line);
        if (n > 0 && line[n - 1] == '\r') --n;
        size_t next = size_t(lf - bytes) + 1;
        if (h->state == kStartLine) {
            h->scanned = next;
            if (n == 0) continue;  // empty lines before the first line are skipped
            // A CR inside the line (not before its LF) is refused by the line checks.
            rc = h->kind == ZRHTTP_REQUEST ? requestLine(h, bytes, line, n)
                                           : statusLine(h, bytes, line, n);
            if (rc < 0) break;
            h->state = kFields;
            // The line check answered 0, which from this function would mean a complete head; the
            // answer has to go back to "need more" before the loop can end.
            rc = ZR_EAGAIN;
            continue;
        }
        h->scanned = next;
        if (n == 0) {
            rc = finishHead(h);
            if (rc == 0) {
                h->length = next;
                h->state = kDone;
            }
            break;
        }
        rc = fieldLine(h, bytes, line, n);
        if (rc < 0) break;
        rc = ZR_EAGAIN;
    }
    // With maxBytes already present and no end found, waiting for more could not help, so "need
    // more" turns into "too long".
    if (rc == ZR_EAGAIN && length >= h->maxBytes) rc = ZR_ENOSPC;
    // The code becomes the state, so the next call gives the same answer. ZR_EAGAIN is left out
    // because it must stay resumable.
    if (rc < 0 && rc != ZR_EAGAIN) h->state = rc;
    return rc;
}

const char* zrhttp__field(const zrhttp_head_s* head, const char* bytes, const char* name,
                          size_t* length) {
    if (!head || !bytes || !name) return nullptr;
    // Searching from the back makes the last of several equal names win.
    for (int i = head->fieldCount - 1; i >= 0; --i) {
        const zrhttp_field_s& f = head->fields[i];
        if (equalsNoCase(bytes + f.name.offset, f.name.length, name)) {
            if (length) *length = f.value.length;
            return bytes + f.value.offset;
        }
    }
    return nullptr;
}

int zrhttp__keepAlive(const zrhttp_head_s* head) {
    // The order of the tests is the rule: a head with both length and chunked ends the connection
    // first, then close, and only then do the version's default and keep-alive count.
    if (!head || (head->flags & ZRHTTP_F_LENGTH_AND_CHUNKED)) return 0;
    if (head->flags & ZRHTTP_F_CONN_CLOSE) return 0;
    if (head->version == 0x101) return 1;
    return (head->flags & ZRHTTP_F_CONN_KEEPALIVE) ? 1 : 0;
}

int zrhttp__bodyFraming(const zrhttp_head_s* head, int requestWasHead, int64_t* length) {
    if (length) *length = -1;
    if (!head) return ZRHTTP_BODY_NONE;
    if (head->kind == ZRHTTP_RESPONSE) {
        // These answers have no body whatever their fields say: a reply to HEAD may carry a
        // Content-Length of 500 and still be followed directly by the next message.
        if (requestWasHead || head->status < 200 || head->status == 204 || head->status == 304)
            return ZRHTTP_BODY_NONE;
        // Chunked is tested before the length, so when both were sent the length is not used.
        if (head->flags & ZRHTTP_F_CHUNKED) return ZRHTTP_BODY_CHUNKED;
        if (head->flags & ZRHTTP_F_OTHER_CODING) return ZRHTTP_BODY_UNTIL_CLOSE;
        if (!(head->flags & ZRHTTP_F_LENGTH)) return ZRHTTP_BODY_UNTIL_CLOSE;
    } else {
        if (head->flags & ZRHTTP_F_CHUNKED) return ZRHTTP_BODY_CHUNKED;
        // A request without a length has no body, since waiting for the close would leave the
        // client without its answer. A length of 0 is reported as no body too, with *length still
        // -1.
        if (!(head->flags & ZRHTTP_F_LENGTH) || head->contentLength == 0) return ZRHTTP_BODY_NONE;
    }
    if (head->flags & ZRHTTP_F_CHUNKED) return ZRHTTP_BODY_CHUNKED;
    if (length) *length = head->contentLength;
    return ZRHTTP_BODY_LENGTH;
}

int zrhttp__checkField(const char* name, const char* value, int valueLength) {
    if (!name || !*name || !value) return ZR_EINVAL;
    for (const char* p = name; *p; ++p)
        if (!isTchar(static_cast<unsigned char>(*p))) return ZR_EINVAL;
    size_t n = valueLength < 0 ? strlen(value) : size_t(valueLength);
    for (size_t i = 0; i < n; ++i)
        if (!isValueByte(static_cast<unsigned char>(value[i]))) return ZR_EINVAL;
    return 0;
}

// ---- Chunked coding ----------------------------------------------------------------------------

namespace {

// The order counts: zrhttp__decodeChunked compares states as a range, and everything from
// kTrailerStart to kFinalLf is charged to the trailer limit.
enum ChunkState {
    kSize = 0,      // hex digits of the chunk size
    kSizeBlank,     // blanks after the size
    kExtension,     // inside chunk extensions, ignored
    kSizeLf,        // CR seen at the end of the size line
    kData,          // owed bytes of chunk data
    kDataCr,        // CR after the data
    kDataLf,        // LF after the data
    kTrailerStart,  // start of a trailer line or of the final empty line
    kTrailerName,   // inside a trailer field name
    kTrailerValue,  // inside a trailer field value
    kTrailerLf,     // CR seen at the end of a trailer line
    kFinalLf,       // CR seen on the final empty line
    kEnd,
    kBad
};

const int64_t kMaxChunk = int64_t(1) << 60;

int hexDigit(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

int zrhttp__chunkDecoderInit(zrhttp_chunkdecoder_s* d) {
    if (!d) return ZR_EINVAL;
    memset(d, 0, sizeof *d);
    d->state = kSize;
    return 0;
}

// A byte-driven state machine: all progress is in d, so input may be split anywhere, even between
// a CR and its LF. It returns at each run of body data, and the caller loops, dropping *consumed
// bytes each time.
int zrhttp__decodeChunked(zrhttp_chunkdecoder_s* d, const char* in, size_t length, size_t* consumed,
                          const char** data, size_t* dataLength) {
    size_t dummy;
    if (!consumed) consumed = &dummy;
    *consumed = 0;
    if (!d || (!in && length > 0) || !data || !dataLength) return ZR_EINVAL;
    *data = nullptr;
    *dataLength = 0;
    size_t i = 0;
    // i still names the byte that failed, so *consumed counts only the bytes before it. kBad makes
    // later calls fail as well.
    auto fail = [&]() {
        d->state = kBad;
        *consumed = i;
        return int(ZR_EINVAL);
    };
    while (i < length) {
        unsigned char c = static_cast<unsigned char>(in[i]);
        switch (d->state) {
            case kSize: {
                int h = hexDigit(c);
                if (h >= 0) {
                    // Before the multiplication owed is at most 2^56, so the result stays far
                    // below the int64_t limit. The digit count also bounds leading zeros, which
                    // would not make owed grow.
                    if (++d->digits > 16 || d->owed > (kMaxChunk >> 4)) return fail();
                    d->owed = d->owed * 16 + h;
                    break;
                }
                // A size line needs at least one digit; an empty line or one starting with ';'
                // must not pass as size 0, which would end the body.
                if (d->digits == 0) return fail();
                if (isBlank(c)) {
                    d->state = kSizeBlank;
                } else if (c == ';') {
                    d->state = kExtension;
                } else if (c == '\r') {
                    d->state = kSizeLf;
                } else {
                    return fail();
                }
                break;
            }
            case kSizeBlank:
                if (c == ';')
                    d->state = kExtension;
                else if (c == '\r')
                    d->state = kSizeLf;
                else if (!isBlank(c))
                    return fail();
                break;
            case kExtension:
                if (c == '\r')
                    d->state = kSizeLf;
                else if (!isValueByte(c))
                    return fail();
                break;
            case kSizeLf:
                if (c != '\n') return fail();
                d->lineBytes = 0;
                d->digits = 0;
                // Size 0 is the last chunk, so trailers follow instead of data.
                d->state = d->owed > 0 ? kData : kTrailerStart;
                ++i;
                // continue skips the shared accounting and the ++i at the bottom, which is why i
                // is advanced here by hand.
                continue;
            case kData: {
                // Hands out what the input holds, up to the chunk's end. With 10 bytes owed and 4
                // present it answers those 4 and keeps owed at 6 for the next call; nothing is
                // copied.
                size_t n = length - i;
                if (int64_t(n) > d->owed) n = size_t(d->owed);
                d->owed -= int64_t(n);
                if (d->owed == 0) d->state = kDataCr;
                *data = in + i;
                *dataLength = n;
                *consumed = i + n;
                return 1;
            }
            case kDataCr:
                if (c != '\r') return fail();
                d->state = kDataLf;
                break;
            case kDataLf:
                if (c != '\n') return fail();
                d->state = kSize;
                d->lineBytes = 0;
                ++i;
                continue;
            case kTrailerStart:
                // A CR at the start of a line means the final empty line; any other line must
                // begin a field name.
                if (c == '\r') {
                    d->state = kFinalLf;
                } else if (isTchar(c)) {
                    d->state = kTrailerName;
                } else {
                    return fail();
                }
                break;
            case kTrailerName:
                if (c == ':')
                    d->state = kTrailerValue;
                else if (!isTchar(c))
                    return fail();
                break;
            case kTrailerValue:
                if (c == '\r')
                    d->state = kTrailerLf;
                else if (!isValueByte(c))
                    return fail();
                break;
            case kTrailerLf:
                if (c != '\n') return fail();
                d->state = kTrailerStart;
                break;
            case kFinalLf:
                if (c != '\n') return fail();
                d->state = kEnd;
                *consumed = i + 1;
                return 0;
            // Reached by a call after the end: it consumes nothing, since the bytes belong to the
            // next message.
            case kEnd:
                *consumed = 0;
                return 0;
            default:
                return fail();
        }
        // Bytes of framing lines are bounded, so a peer cannot stream framing forever.
        if (d->state >= kTrailerStart && d->state <= kFinalLf) {
            // A byte is charged by the state it led to. trailerBytes is not reset between lines,
            // so its limit covers the whole section, while lineBytes starts over with each size
            // line.
            if (++d->trailerBytes > ZRHTTP_MAX_TRAILERS) return fail();
        } else if (++d->lineBytes > ZRHTTP_MAX_CHUNK_LINE) {
            return fail();
        }
        ++i;
    }
    *consumed = i;
    if (d->state == kEnd) return 0;
    if (d->state == kBad) return ZR_EINVAL;
    return ZR_EAGAIN;
}

int zrhttp__chunkHead(uint64_t size, char* out) {
    static const char kHex[] = "0123456789abcdef";
    char tmp[16];
    int n = 0;
    // do-while, so that a size of 0 still writes one digit. Digits come out lowest first, 0x1a2b
    // as b, 2, a, 1, and are copied back in reverse.
    do {
        tmp[n++] = kHex[size & 15];
        size >>= 4;
    } while (size);
    int len = 0;
    while (n > 0) out[len++] = tmp[--n];
    out[len++] = '\r';
    out[len++] = '\n';
    return len;
}

int zrhttp__encodeChunk(const void* data, size_t length, char* out, size_t room) {
    if (!out || (!data && length > 0)) return ZR_EINVAL;
    char head[ZRHTTP_CHUNK_HEAD_MAX];
    int h = zrhttp__chunkHead(length, head);
    // Size line, data and closing CR LF. Length 0 gives "0\r\n" plus "\r\n", 5 bytes, where the
    // second CR LF serves as the empty trailer section.
    size_t total = size_t(h) + length + 2;
    if (total > room) return ZR_ENOSPC;
    memcpy(out, head, size_t(h));
    if (length > 0) memcpy(out + h, data, length);
    memcpy(out + h + length, "\r\n", 2);
    return int(total);
}
