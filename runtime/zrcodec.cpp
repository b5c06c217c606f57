// Text codecs, checksums, time conversion and the validation-token decoder.
#include "runtime/zrcodec.h"

#include <climits>
#include <cstring>
#include <string>

#include "runtime/zrcrypto_openssl.h"
#include "runtime/zrerror.h"
#include "runtime/zrhash.h"
#include "runtime/zrlog.h"

namespace {

// A character's position is its value: the encoders index these strings and the decode tables are
// built from them, so an edit here changes both directions at once.
constexpr char kBase32[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
constexpr char kBase64Std[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kBase64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";
const char kHexDigits[] = "0123456789abcdef";

// Value of each character in an alphabet, -1 for characters outside it.
struct DecodeTable {
    // Signed so that -1 can stand beside the values 0 to 63. Index it with an unsigned char: a
    // plain char may be negative for bytes from 0x80 up and would reach in front of the array.
    int8_t value[256];
};

constexpr DecodeTable makeBase32Table() {
    // The zeros of this initialisation are not enough: 0 is the value of 'A', so a character left
    // at zero would decode as 'A' instead of being refused. Hence the fill with -1 before the
    // alphabet goes in.
    DecodeTable t{};
    for (int i = 0; i < 256; ++i) t.value[i] = -1;
    for (int i = 0; i < 32; ++i) t.value[static_cast<unsigned char>(kBase32[i])] = int8_t(i);
    return t;
}

// Both alphabets go into one table. They agree on values 0 to 61, so those entries are written
// twice with the same number, and only the last two positions add separate characters. '=' stays
// at -1, which is why dataLength tests for it before it looks a character up.
constexpr DecodeTable makeBase64Table() {
    DecodeTable t{};
    for (int i = 0; i < 256; ++i) t.value[i] = -1;
    for (int i = 0; i < 64; ++i) {
        t.value[static_cast<unsigned char>(kBase64Std[i])] = int8_t(i);
        t.value[static_cast<unsigned char>(kBase64Url[i])] = int8_t(i);
    }
    return t;
}

constexpr DecodeTable kBase32Table = makeBase32Table();
constexpr DecodeTable kBase64Table = makeBase64Table();

// A control byte printed raw would break the log line it appears in.
char printable(unsigned char c) {
    return (c >= 0x20 && c < 0x7f) ? char(c) : '?';
}

size_t textLength(const char* text, ptrdiff_t length) {
    // A null text with length 0 never reaches strlen; decodeGroups relies on this for its empty
    // input.
    return length < 0 ? strlen(text) : size_t(length);
}

// Finds where the data of a padded text ends: at the first '=', after which only '=' may
// follow. Answers the data length, or -1 with *bad at the offending offset.
ptrdiff_t dataLength(const char* text, size_t n, const DecodeTable& table, size_t* bad) {
    // For "QQ==" the answer is 2; "QQ=A" is refused with *bad at 3. The number of '=' is not
    // checked against the group size, and a text that starts with '=' holds no data and answers 0.
    size_t i = 0;
    while (i < n && text[i] != '=') {
        if (table.value[static_cast<unsigned char>(text[i])] < 0) {
            *bad = i;
            return -1;
        }
        ++i;
    }
    size_t data = i;
    for (; i < n; ++i) {
        if (text[i] != '=') {
            *bad = i;
            return -1;
        }
    }
    return ptrdiff_t(data);
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes hex pairs with '-' skipped, up to maxBytes bytes (the rest of the text is not read
// once that many were decoded). Writes only when out is given. Answers the bytes or -1.
ptrdiff_t hexPairs(const char* text, uint8_t* out, size_t maxBytes) {
    size_t nBytes = 0;
    // The first digit of a pair waits here until its second arrives; -1 means none is waiting. A
    // hyphen leaves it alone, so "a-b" still gives the byte 0xab.
    int high = -1;
    for (const char* p = text; *p && nBytes < maxBytes; ++p) {
        if (*p == '-') continue;
        int v = hexValue(*p);
        if (v < 0) return -1;
        if (high < 0) {
            high = v;
            continue;
        }
        // Bytes are counted whether or not they are stored, so a pass without output both checks
        // the text and measures it before a second pass writes.
        if (out) out[nBytes] = uint8_t(high << 4 | v);
        ++nBytes;
        high = -1;
    }
    // A digit still waiting means the text ended inside a byte: "abc" answers -1. When the loop
    // stops at maxBytes a pair has just been completed, so nothing is waiting.
    return high >= 0 ? -1 : ptrdiff_t(nBytes);
}

// Days from 1970-01-01 to the given proleptic Gregorian date (month 1-12).
int64_t daysFromCivil(int64_t year, unsigned month, unsigned day) {
    // Years are counted from March, so January and February belong to the year before and the leap
    // day becomes the last day of its year, where it shifts no other month.
    year -= month <= 2;
    // An era is 400 years. Subtracting 399 from a negative year makes the truncating division
    // round down, which keeps yoe within 0 to 399.
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const unsigned yoe = unsigned(year - era * 400);
    // With March as month 0, (153 * m + 2) / 5 gives the days before month m: 0, 31, 61, 92 and so
    // on, following the pattern of 31- and 30-day months without a table.
    const unsigned doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For
    // 1970-01-01 the shifted year is 1969, so era is 4, yoe 369, doy 306 and doe 135080; 584388 +
    // 135080 - 719468 is 0.
    return era * 146097 + int64_t(doe) - 719468;
}

// The month counts from 0 here, unlike in daysFromCivil, and indexes the table unchecked: the
// caller makes sure that it lies within 0 to 11.
int daysInMonth(int month, int year) {
    static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 1 && zrtime__isLeap(year) ? 29 : kDays[month];
}

// Leap years in [0, year) for any year, counting the proleptic year 0 as leap.
int64_t leapsBefore(int64_t year) {
    // Plain division rounds toward zero, so -1 / 4 would be 0; years before 0 need -1 for the
    // count to keep falling evenly.
    auto floorDiv = [](int64_t a, int64_t b) {
        return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
    };
    int64_t y = year - 1;
    // The final 1 is year 0 itself. For year 1 the sum is 0 - 0 + 0 + 1 = 1; for year 0 it is -1 +
    // 1 - 1 + 1 = 0.
    return floorDiv(y, 4) - floorDiv(y, 100) + floorDiv(y, 400) + 1;
}

int64_t floorDivMs(int64_t ms) {
    // Rounds down, so that a time before 1970 falls in the second that contains it: -1 ms belongs
    // to second -1, not to second 0.
    return ms / 1000 - (ms % 1000 < 0 ? 1 : 0);
}

// A group alphabet: groupChars characters of bitsPerChar bits each make groupBytes bytes.
struct GroupCodec {
    const DecodeTable& table;
    int bitsPerChar;
    size_t groupChars;
    const char* tag;
    int level;  // of the refusal line
    const char* name;
};
// In both codecs a full group ends on a byte boundary: 8 characters of 5 bits are 5 bytes, 4
// characters of 6 bits are 3. decodeGroups derives its byte counts from this, so another codec has
// to keep it and fit a group into 64 bits.
constexpr GroupCodec kBase32Codec{kBase32Table, 5, 8, "BASE32", ZRLOG_VERBOSE, "32"};
constexpr GroupCodec kBase64Codec{kBase64Table, 6, 4, "BASE64", ZRLOG_ERROR, "64"};

// The one decoder of both group alphabets: a last, partial group of `rest` characters carries
// rest * bitsPerChar / 8 bytes, at least one.
int decodeGroups(const char* text, ptrdiff_t length, void* out, size_t room, const GroupCodec& c) {
    if (!text && length != 0) return ZR_EINVAL;
    const size_t n = textLength(text, length);
    size_t bad = 0;
    const ptrdiff_t data = dataLength(text, n, c.table, &bad);
    if (data < 0) {
        unsigned char ch = static_cast<unsigned char>(text[bad]);
        zrlog__print(c.tag, c.level, "Illegal Base %s character '%c' (0x%02x) at offset %d\n",
                     c.name, printable(ch), ch, int(bad));
        return ZR_EINVAL;
    }
    const size_t groupBits = c.groupChars * size_t(c.bitsPerChar);
    const size_t groupBytes = groupBits / 8;
    const size_t full = size_t(data) / c.groupChars, rest = size_t(data) % c.groupChars;
    const size_t restBytes = rest * size_t(c.bitsPerChar) / 8;
    // 26 base32 characters are 3 full groups and 2 more: 15 + 10 / 8 = 16 bytes. A single base64
    // character left over carries only 6 bits, which rounds down to 0 and is raised to 1.
    const size_t need = full * groupBytes + (rest ? (restBytes ? restBytes : 1) : 0);
    if (need > size_t(INT_MAX)) return ZR_EINVAL;
    // The sizing answer comes after the character check, so a call without output refuses a bad
    // text just as a real one does.
    if (!out) return int(need);
    if (room < need) return ZR_ENOSPC;
    auto* dst = static_cast<uint8_t*>(out);
    size_t written = 0;
    for (size_t pos = 0; pos < size_t(data); pos += c.groupChars) {
        // One group is gathered here with its first character in the highest bits. Positions past
        // the data count as zero bits, so a partial group sits where a full one would and the same
        // shifts fit both.
        uint64_t bits = 0;
        for (size_t i = 0; i < c.groupChars; ++i) {
            int v = pos + i < size_t(data)
                        ? c.table.value[static_cast<unsigned char>(text[pos + i])]
                        : 0;
            bits = bits << c.bitsPerChar | uint64_t(v);
        }
        // Bytes leave from the top of the group: for base64 the shifts are 16, 8 and 0. The test
        // against need ends a partial group early, dropping the bytes that came only from
        // filled-in zeros.
        for (size_t i = 0; i < groupBytes && written < need; ++i)
            dst[written++] = uint8_t(bits >> (groupBits - 8 - 8 * i));
    }
    return int(written);
}

}  // namespace

int zrbase32__encode(const void* bytes, size_t length, char* out, size_t room) {
    const size_t groups = (length + 4) / 5;
    // Keeps need within an int, the type of the answer.
    if (groups > size_t(INT_MAX) / 8) return ZR_ENOSPC;
    const size_t need = groups * 8;
    if (!out) return int(need);
    if (room < need) return ZR_ENOSPC;
    // Characters for 1 to 4 left-over bytes: the bits divided by 5, rounded up. 16 bytes need room
    // for 4 groups, 32 characters, yet write 3 * 8 + 2 = 26.
    static const int kChars[5] = {0, 2, 4, 5, 7};
    const auto* in = static_cast<const uint8_t*>(bytes);
    size_t written = 0;
    for (size_t pos = 0; pos < length; pos += 5) {
        size_t n = length - pos < 5 ? length - pos : 5;
        uint64_t bits = 0;
        // Missing bytes enter as zeros, so a partial group is aligned like a full one and the
        // unused low bits of its last character are zero.
        for (size_t i = 0; i < 5; ++i) bits = bits << 8 | (i < n ? in[pos + i] : 0);
        int chars = n == 5 ? 8 : kChars[n];
        for (int i = 0; i < chars; ++i) out[written++] = kBase32[(bits >> (35 - 5 * i)) & 31];
    }
    // Input of whole groups fills a buffer of exactly the size a sizing call answered and gets no
    // terminator; a caller that wants a C string adds one byte.
    if (written < room) out[written] = '\0';
    return int(written);
}

int zrbase32__decode(const char* text, ptrdiff_t length, void* out, size_t room) {
    return decodeGroups(text, length, out, room, kBase32Codec);
}

int zrbase64__encode(const void* bytes, size_t length, char* out, size_t room, int flags) {
    const size_t groups = (length + 2) / 3;
    if (groups > size_t(INT_MAX) / 4) return ZR_ENOSPC;
    const size_t need = groups * 4;
    if (!out) return int(need);
    if (room < need) return ZR_ENOSPC;
    const char* alphabet = (flags & ZRBASE64_URL) ? kBase64Url : kBase64Std;
    const auto* in = static_cast<const uint8_t*>(bytes);
    size_t written = 0;
    size_t pos = 0;
    // Whole groups of three bytes first, four characters each: ids are encoded this way for every
    // listed entry.
    for (; length - pos >= 3; pos += 3) {
        const uint32_t bits =
            uint32_t(in[pos]) << 16 | uint32_t(in[pos + 1]) << 8 | uint32_t(in[pos + 2]);
        // No mask is needed for the first character: bits holds 24 bits, so the shift leaves at
        // most 63.
        out[written] = alphabet[bits >> 18];
        out[written + 1] = alphabet[(bits >> 12) & 63];
        out[written + 2] = alphabet[(bits >> 6) & 63];
        out[written + 3] = alphabet[bits & 63];
        written += 4;
    }
    // Runs at most once, for the 1 or 2 bytes left by the loop above.
    for (; pos < length; pos += 3) {
        size_t n = length - pos < 3 ? length - pos : 3;
        uint32_t bits = uint32_t(in[pos]) << 16;
        if (n > 1) bits |= uint32_t(in[pos + 1]) << 8;
        if (n > 2) bits |= in[pos + 2];
        // n bytes spread over n + 1 characters. The single byte 0x41 gives the values 16 and 16,
        // "QQ", and padding makes it "QQ==".
        for (size_t i = 0; i <= n; ++i) out[written++] = alphabet[(bits >> (18 - 6 * i)) & 63];
        if (!(flags & ZRBASE64_NOPAD))
            for (size_t i = n; i < 3; ++i) out[written++] = '=';
    }
    // Padded output fills need exactly, so a difference means the counting above is broken; it is
    // logged and the call still answers. Without padding a partial group is shorter than need, so
    // there is nothing to compare.
    if (!(flags & ZRBASE64_NOPAD) && written != need) {
        zrlog__print("BASE64", ZRLOG_ERROR, "Goofey error in base64 encode: %d!=%d (%d, %d)\n",
                     int(written), int(need), int(length), int(room));
    }
    if (written < room) out[written] = '\0';
    return int(written);
}

int zrbase64__decode(const char* text, ptrdiff_t length, void* out, size_t room) {
    return decodeGroups(text, length, out, room, kBase64Codec);
}

int zrhex__encode(const void* bytes, size_t length, char* out, size_t room) {
    if (length > size_t(INT_MAX) / 2) return ZR_ENOSPC;
    const size_t need = length * 2;
    if (!out) return int(need);
    if (room < need) return ZR_ENOSPC;
    const auto* in = static_cast<const uint8_t*>(bytes);
    for (size_t i = 0; i < length; ++i) {
        out[2 * i] = kHexDigits[in[i] >> 4];
        out[2 * i + 1] = kHexDigits[in[i] & 15];
    }
    if (need < room) out[need] = '\0';
    return int(need);
}

int zrhex__decode(const char* text, void* out, size_t room) {
    if (!text) return ZR_EUNSPEC;
    // A first pass over the whole text finds a bad character or a missing digit before any byte is
    // written; the INT_MAX limit keeps the count within the answer's type.
    const ptrdiff_t need = hexPairs(text, nullptr, size_t(INT_MAX));
    if (need < 0) {
        zrlog__print("HEX", ZRLOG_DEBUG, "Hex text refused: bad character or odd digit count\n");
        return ZR_EUNSPEC;
    }
    if (!out) return int(need);
    if (room < size_t(need)) return ZR_ENOSPC;
    return int(hexPairs(text, static_cast<uint8_t*>(out), size_t(need)));
}

int zruuid__parse(const char* text, uint8_t out[16]) {
    if (!text || !out) return ZR_EUNSPEC;
    // A dry run first, so that a refused text leaves out untouched. Both passes stop after 16
    // bytes, so whatever follows the sixteenth is neither read nor checked.
    if (hexPairs(text, nullptr, 16) < 0) return ZR_EUNSPEC;
    hexPairs(text, out, 16);
    return ZR_OK;
}

int zruuid__format(const uint8_t uuid[16], char* out, size_t room, int flags) {
    const bool plain = flags & ZRUUID_PLAIN;
    const size_t need = plain ? 32 : 36;
    // This answer comes before the check for a null uuid because zruuid__generateString asks for
    // the length with both pointers null.
    if (!out) return int(need);
    if (room < need || !uuid) return room < need ? ZR_ENOSPC : ZR_EINVAL;
    size_t w = 0;
    for (int i = 0; i < 16; ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give the groups of 8, 4, 4, 4 and 12 digits.
        if (!plain && (i == 4 || i == 6 || i == 8 || i == 10)) out[w++] = '-';
        out[w++] = kHexDigits[uuid[i] >> 4];
        out[w++] = kHexDigits[uuid[i] & 15];
    }
    if (w < room) out[w] = '\0';
    return int(w);
}

int zruuid__compare(const void* a, const void* b) {
    return zrcmp__uuid(a, b);
}

uint32_t zruuid__hash(const void* uuid) {
    return zrhash__uuid(uuid);
}

int zruuid__generate(zrcrypto_s* crypto, uint8_t out[16]) {
    if (!out) return ZR_EINVAL;
    zrcrypto_s* own = nullptr;
    if (!crypto) {
        zrcrypto__init(&own);
        crypto = own;
    }
    int rc = zrcrypto__random(crypto, out, 16);
    // Only a handle opened here is closed; one passed in stays open for its owner.
    if (own) zrcrypto__cleanup(own);
    // The random call reports success as 1, not as ZR_OK, so a test for a negative answer would
    // not do here.
    if (rc != 1) {
        memset(out, 0, 16);
        zrlog__print("UUID", ZRLOG_ERROR, "Random source failed: no UUID generated\n");
        return ZR_EUNSPEC;
    }
    return ZR_OK;
}

int zruuid__generateString(zrcrypto_s* crypto, char* out, size_t room, int flags) {
    // The length is known and the room checked before any random bytes are drawn, so a sizing call
    // or a short buffer never opens the crypto library.
    const int need = zruuid__format(nullptr, nullptr, 0, flags);
    if (!out) return need;
    if (room < size_t(need)) return ZR_ENOSPC;
    uint8_t uuid[16];
    int rc = zruuid__generate(crypto, uuid);
    if (rc < 0) return rc;
    return zruuid__format(uuid, out, room, flags);
}

int zrcescape(char* out, size_t room, const void* bytes, size_t length) {
    const auto* in = static_cast<const uint8_t*>(bytes);
    // full counts the whole escaped text, written only what was stored. With room 3, the bytes
    // 'a', LF, LF store "a\n" as three characters and answer 5.
    size_t full = 0, written = 0;
    bool cut = false;
    for (size_t i = 0; i < length; ++i) {
        char esc[4];
        size_t n = 2;
        uint8_t c = in[i];
        esc[0] = '\\';
        if (c == 0) {
            esc[1] = '0';
        } else if (c == '\n') {
            esc[1] = 'n';
        } else if (c == '\r') {
            esc[1] = 'r';
        } else if (c == '\\') {
            esc[1] = '\\';
        } else if (c >= 0x20 && c <= 0x7e) {
            esc[0] = char(c);
            n = 1;
        } else {
            esc[1] = 'x';
            esc[2] = kHexDigits[c >> 4];
            esc[3] = kHexDigits[c & 15];
            n = 4;
        }
        // Counted before the room is looked at, so a call with out null still measures the
        // complete text.
        full += n;
        // Once one escape did not fit, later shorter ones must not fill the gap out of order.
        if (!cut && out && written + n <= room) {
            memcpy(out + written, esc, n);
            written += n;
        } else {
            cut = true;
        }
    }
    if (out && written < room) out[written] = '\0';
    return full > size_t(INT_MAX) ? INT_MAX : int(full);
}

int zrhexdump__format(zrhexdump_writer_fn writer, void* context, const void* bytes, size_t length,
                      uint64_t baseOffset, int flags) {
    if (!writer || (!bytes && length)) return ZR_EINVAL;
    const auto* in = static_cast<const uint8_t*>(bytes);
    int result = 0;
    std::string line;
    for (size_t pos = 0; pos < length; pos += 16) {
        const size_t n = length - pos < 16 ? length - pos : 16;
        char head[32];
        // Eight digits are the minimum: an offset above 32 bits widens the column, to at most 16
        // digits, which with the colon, space and terminator still fits head.
        int headLen = snprintf(head, sizeof head,
                               "%08llx: ", static_cast<unsigned long long>(baseOffset + pos));
        line.assign(head, size_t(headLen));
        for (size_t i = 0; i < 16; ++i) {
            if (i < n) {
                line += kHexDigits[in[pos + i] >> 4];
                line += kHexDigits[in[pos + i] & 15];
                line += ' ';
            } else {
                // A short last line is filled with blanks as wide as a byte's digits and space, so
                // its text column lines up with the lines above.
                line += "   ";
            }
        }
        line += "  ";
        for (size_t i = 0; i < n; ++i) {
            const uint8_t c = in[pos + i];
            if ((flags & ZRHEXDUMP_XML) && c == '&') {
                line += "&amp;";
            } else if ((flags & ZRHEXDUMP_XML) && c == '<') {
                line += "&lt;";
            } else if ((flags & ZRHEXDUMP_XML) && c == '>') {
                line += "&gt;";
            } else {
                line += (c >= 0x20 && c <= 0x7e && c != '%') ? char(c) : '.';
            }
        }
        line += '\n';
        result = writer(context, line.data(), line.size());
        if (result < 0) break;
    }
    return result;
}

uint16_t zrinet__checksum(const void* bytes, size_t length) {
    const auto* in = static_cast<const uint8_t*>(bytes);
    // Carries collect in the upper bits and are folded back at the end: ff ff 00 01 sums to
    // 0x10000, folds to 1 and answers 0xfffe. At 64 bits the sum cannot overflow for a buffer that
    // fits in memory.
    uint64_t sum = 0;
    size_t i = 0;
    for (; i + 1 < length; i += 2) sum += uint32_t(in[i]) << 8 | in[i + 1];
    // An odd last byte counts as the high half of a word whose low half is zero.
    if (i < length) sum += uint32_t(in[i]) << 8;
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return uint16_t(~sum);
}

uint16_t zrinet__ipv4PayloadChecksum(const void* packet, size_t payloadLength) {
    const auto* ip = static_cast<const uint8_t*>(packet);
    const uint8_t* payload = ip + 20;
    uint64_t sum = 0;
    // The pseudo-header starts here: bytes 12 to 19 are the source and destination addresses, byte
    // 9 is the protocol. The protocol is the low half of its word, so it is added without a shift.
    for (int i = 12; i < 20; i += 2) sum += uint32_t(ip[i]) << 8 | ip[i + 1];
    sum += ip[9];
    // The length comes from the caller, not from the packet's own length field, and is counted in
    // the 16 bits the pseudo-header gives it.
    sum += payloadLength & 0xffff;
    size_t i = 0;
    for (; i + 1 < payloadLength; i += 2) sum += uint32_t(payload[i]) << 8 | payload[i + 1];
    // An odd final byte is the high half of a word whose low half is zero; nothing is written
    // past the payload, whose buffer may end exactly there.
    if (i < payloadLength) sum += uint32_t(payload[i]) << 8;
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    const uint16_t host = uint16_t(~sum);
    // Laying the bytes out high half first and copying them into the result makes a plain 16-bit
    // store put them in wire order on a host of either byte order.
    const uint8_t wire[2] = {uint8_t(host >> 8), uint8_t(host)};
    uint16_t result;
    memcpy(&result, wire, 2);
    return result;
}

bool zrtime__isLeap(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int zrtime__leapYearsBetween(int first, int end) {
    return int(leapsBefore(end) - leapsBefore(first));
}

int zrtime__dayOfYear(int dayOfMonth, int month, int year) {
    static const int kBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    if (month < 0 || month > 11 || dayOfMonth < 1 || dayOfMonth > 31) return -1;
    // For 1 March 2024 this is 59 + 1 - 1 + 1 = 60. The day is not checked against its month's
    // length.
    return kBefore[month] + dayOfMonth - 1 + (month >= 2 && zrtime__isLeap(year) ? 1 : 0);
}

int64_t zrtime__timegmMs(const struct tm* utc) {
    if (!utc) return -1;
    // Second 60 is let through for leap seconds and counts on into the next minute: 23:59:60 gives
    // the same answer as 00:00:00 of the next day.
    if (utc->tm_sec < 0 || utc->tm_sec > 60 || utc->tm_min < 0 || utc->tm_min > 59 ||
        utc->tm_hour < 0 || utc->tm_hour > 23 || utc->tm_mon < 0 || utc->tm_mon > 11)
        return -1;
    // Widened before the addition, because tm_year near the top of its range would overflow an
    // int.
    const int64_t year = int64_t(utc->tm_year) + 1900;
    // Leap years repeat every 400 years, so the year is brought into 1 to 799, which fits the int
    // parameter and keeps its leap status: 1900 becomes 700, neither a leap year. The month has
    // been checked above, as daysInMonth requires.
    if (utc->tm_mday < 1 || utc->tm_mday > daysInMonth(utc->tm_mon, int(year % 400 + 400)))
        return -1;
    const int64_t days = daysFromCivil(year, unsigned(utc->tm_mon + 1), unsigned(utc->tm_mday));
    const int64_t secondsOfDay = utc->tm_hour * 3600 + utc->tm_min * 60 + utc->tm_sec;
    int64_t ms;
    // A tm_year near its limits lies some 780 thousand million days away, which is more
    // milliseconds than 64 bits hold, so both steps are checked.
    if (__builtin_mul_overflow(days, int64_t(86400000), &ms) ||
        __builtin_add_overflow(ms, secondsOfDay * 1000, &ms))
        return -1;
    return ms;
}

int zrtime__localtime(int64_t seconds, struct tm* out) {
    if (!out) return ZR_EINVAL;
    memset(out, 0, sizeof *out);
    const time_t t = time_t(seconds);
    // Converting back catches a time_t too narrow for the value; localtime_r itself fails when the
    // year does not fit tm_year. The second clearing removes anything a failed conversion left
    // behind.
    if (int64_t(t) != seconds || !localtime_r(&t, out)) {
        memset(out, 0, sizeof *out);
        return ZR_EINVAL;
    }
    return ZR_OK;
}

int zrtime__strftime(int64_t ms, const char* format, char* out, size_t room) {
    if (!format || !out) return ZR_EINVAL;
    struct tm local;
    if (zrtime__localtime(floorDivMs(ms), &local) < 0) return ZR_EINVAL;
    // An empty format is settled here, since strftime would answer 0 for it and the search below
    // would run for nothing.
    if (!*format) {
        if (!room) return ZR_ENOSPC;
        out[0] = '\0';
        return 0;
    }
    size_t n = room ? strftime(out, room, format, &local) : 0;
    if (n > 0) return int(n);
    // strftime answers 0 both for a text that does not fit and for an empty one ("%p" in some
    // locales): growing scratch buffers tell the two apart.
    for (size_t size = 256; size <= 65536; size *= 4) {
        std::string scratch(size, '\0');
        // Text that appears in a larger buffer proves that the result is not empty, so the 0 above
        // meant too little room.
        if (strftime(scratch.data(), size, format, &local) > 0) {
            if (room) out[0] = '\0';
            return ZR_ENOSPC;
        }
    }
    // No scratch size produced any text, so the result is taken as empty; even that needs one byte
    // for its terminator.
    if (!room) return ZR_ENOSPC;
    out[0] = '\0';
    return 0;
}

int zrvaltoken__parse(const char* token, ptrdiff_t length, void* record, size_t recordSize) {
    // The size is checked before the clearing below, which trusts it as the number of bytes to
    // write.
    if (!record || recordSize != sizeof(zrvaltoken_s)) return ZR_EINVAL;
    memset(record, 0, recordSize);
    if (!token) return ZR_EINVAL;
    const size_t n = textLength(token, length);
    // 70 characters are 17 groups of 4 and 2 more: 51 bytes + 1 = 52, the size of raw.
    if (n != 70) return ZR_EINVAL;
    uint8_t raw[52];
    if (zrbase64__decode(token, 70, raw, sizeof raw) != 52) return ZR_EINVAL;
    if (raw[0] != 0x2F && raw[0] != 0x37 && raw[0] != 0xD2 && raw[0] != 0xE4) return ZR_EINVAL;
    zrvaltoken_s parsed{};
    // Shifting byte by byte reads the big-endian number correctly whatever the host's byte order.
    for (int i = 24; i < 32; ++i) parsed.value = parsed.value << 8 | raw[i];
    memcpy(parsed.userId, raw + 8, 16);
    // The record is filled in one step after every check has passed, so a refused token leaves
    // only zeros. Copying bytes also spares the caller's buffer any alignment rule.
    memcpy(record, &parsed, sizeof parsed);
    memset(raw, 0, sizeof raw);
    return ZR_OK;
}
