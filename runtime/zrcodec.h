// zrcodec: text forms of binary values (base32, base64, hex, UUID, backslash escapes, hex dumps),
//   the Internet checksum, UTC/local time conversion, and the validation-token decoder.
// Threads: every function may be called from any thread; none keeps state between calls.
// Ownership: the caller owns every buffer; nothing is allocated that outlives a call.
// Errors: 0 or a count on success; -6 (ZR_EINVAL) for malformed input (logged by the decoders that
//   say so), -12 (ZR_ENOSPC) when the output does not fit. Nothing is ever written past the given
//   room: a failed call writes nothing, and a terminator is added only when a byte of room remains
//   after the text.
// Encoders given no output buffer answer the room they need (without the terminator), so a
//   caller can size its buffer with one call and fill it with the next.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

struct zrcrypto_s;

// The system's base32: 5-byte groups to 8 characters of "ABCDEFGHJKLMNPQRSTUVWXYZ23456789" (no I,
// O, 0 or 1), a final partial group as 2, 4, 5 or 7 characters, never '=' padding. 16 bytes (device
// and service-node ids) give 26 characters. Answers the characters written; -12 (ZR_ENOSPC) when
// room is below 8 per started group of 5 bytes.
int zrbase32__encode(const void* bytes, size_t length, char* out, size_t room);
// Accepts exactly the upper-case alphabet; '=' ends the data and only '=' may follow it. A final
// group of k characters gives floor(5k/8) bytes, at least one. length -1 reads up to a NUL. Answers
// the bytes written (with out null: the bytes the text holds); -6 (ZR_EINVAL) on any other
// character (logged under "BASE32"); -12 (ZR_ENOSPC) when the bytes do not fit.
int zrbase32__decode(const char* text, ptrdiff_t length, void* out, size_t room);

enum zrbase64_flags_e {
    ZRBASE64_NOPAD = 1,  // no '=' after a final partial group
    ZRBASE64_URL = 2,    // 62 is '_' and 63 is '-': this order, the reverse of RFC 4648's, is
                         // what every peer of the system writes and expects
};
// Answers the characters written; -12 (ZR_ENOSPC) when room is below 4 per started group of 3
// bytes, with or without padding.
int zrbase64__encode(const void* bytes, size_t length, char* out, size_t room, int flags);
// Accepts both alphabets at once ('+' and '_' are 62, '/' and '-' are 63); '=' ends the data and
// only '=' may follow it. A final group of n characters gives n-1 bytes, at least one.
// Answers as zrbase32__decode; illegal characters are logged under "BASE64".
int zrbase64__decode(const char* text, ptrdiff_t length, void* out, size_t room);

// Two lower-case hex digits per byte. Answers the characters written; -12 (ZR_ENOSPC) when room is
// below two per byte.
int zrhex__encode(const void* bytes, size_t length, char* out, size_t room);
// Pairs of hex digits (either case) of a NUL-terminated text to bytes, '-' skipped anywhere.
// Answers the bytes written (with out null: the bytes the text holds); -1 (ZR_EUNSPEC) on any other
// character or when the text ends inside a byte; -12 (ZR_ENOSPC) when the bytes do not fit.
int zrhex__decode(const char* text, void* out, size_t room);

enum zruuid_flags_e {
    ZRUUID_PLAIN = 1,  // 32 digits without hyphens
};
// Hex text of a UUID to its 16 bytes in storage order, '-' skipped anywhere, stopping after 16
// bytes. A text of fewer than 16 bytes fills only those (the rest of out is left as it was).
// 0, or -1 (ZR_EUNSPEC) on a bad character or a text that ends inside a byte.
int zruuid__parse(const char* text, uint8_t out[16]);
// Lower-case "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", or 32 digits with ZRUUID_PLAIN. Answers the
// length of the text (36 or 32); -12 (ZR_ENOSPC) when room is below it.
int zruuid__format(const uint8_t uuid[16], char* out, size_t room, int flags);
// As zrcmp__uuid: bytewise as unsigned bytes, 0 when equal, else -1 or 1 at the first
// difference; a null value sorts before any other.
int zruuid__compare(const void* a, const void* b);
// As zrhash__uuid: the sum of the value's four 32-bit words (null gives 0).
uint32_t zruuid__hash(const void* uuid);
// 16 strong random bytes (no version or variant bits). With a null handle the crypto library is
// opened and closed around the call. 0; -1 (ZR_EUNSPEC) when the random source fails (out then
// holds zeros).
int zruuid__generate(zrcrypto_s* crypto, uint8_t out[16]);
// A random UUID formatted as zruuid__format does; its answers, or -1 (ZR_EUNSPEC) as
// zruuid__generate.
int zruuid__generateString(zrcrypto_s* crypto, char* out, size_t room, int flags);

// Backslash escaping: NUL "\0", LF "\n", CR "\r", backslash "\\", 0x20-0x7E unchanged, every
// other byte "\xhh". An escape is written only when all of it fits. Answers the full length of
// the escaped text, which exceeds the room when the text was cut.
int zrcescape(char* out, size_t room, const void* bytes, size_t length);

// Writer of hex-dump lines: the line (not NUL-terminated) and its length; a negative answer
// stops the dump.
typedef int (*zrhexdump_writer_fn)(void* context, const char* line, size_t length);
enum zrhexdump_flags_e {
    ZRHEXDUMP_XML = 1,  // '&', '<' and '>' of the text column as XML entities
};
// Hands the dump lines "oooooooo: hh hh ... hh   text\n" of the bytes to the writer, 16 bytes a
// line, offsets counted from baseOffset. The text column shows 0x20-0x7E except '%' (so a line
// can serve as a log format), anything else as '.'. Answers the writer's last answer (0 when
// there are no bytes).
int zrhexdump__format(zrhexdump_writer_fn writer, void* context, const void* bytes, size_t length,
                      uint64_t baseOffset, int flags);

// The Internet checksum (RFC 1071) of the bytes, as a host-order number.
uint16_t zrinet__checksum(const void* bytes, size_t length);
// The TCP/UDP checksum of an IPv4 packet with a 20-byte header followed by payloadLength bytes,
// pseudo-header included, in wire byte order: the caller zeroes the checksum field first and
// stores the answer unchanged. Reads exactly 20 + payloadLength bytes; writes nothing.
uint16_t zrinet__ipv4PayloadChecksum(const void* packet, size_t payloadLength);

// Gregorian calendar arithmetic (proleptic, any year).
bool zrtime__isLeap(int year);
// Leap years in [first, end); negative when end is before first.
int zrtime__leapYearsBetween(int first, int end);
// 0-based day of the year of a day of month (1-31) and month (0-11); the leap day counts from
// March onward in a leap year. Answers -1 for a month or day outside those ranges.
int zrtime__dayOfYear(int dayOfMonth, int month, int year);
// Milliseconds since 1970-01-01 UTC of a broken-down UTC time (tm_sec 0-60, tm_min, tm_hour,
// tm_mday, tm_mon 0-11, tm_year since 1900; other fields ignored), in 64 bits for any year. -1
// when a field is out of range (including a day past its month's end) or the result
// does not fit; no valid time answers -1, as results are whole seconds.
int64_t zrtime__timegmMs(const struct tm* utc);
// Broken-down local time (the platform's time-zone rules) of seconds since 1970. 0, or -6
// (ZR_EINVAL) when the time cannot be converted (out is then zeroed).
int zrtime__localtime(int64_t seconds, struct tm* out);
// The local time of ms since 1970 formatted by the platform's strftime. Answers the length; -6
// (ZR_EINVAL) when the time cannot be converted; -12 (ZR_ENOSPC) when the text and its terminator
// do not fit (out then holds an empty text when room allows).
int zrtime__strftime(int64_t ms, const char* format, char* out, size_t room);

// The decoded form of a validation token. Decoding checks only the token's shape: it never
// establishes who sent it (its signature is not verified here), so no access or ownership
// decision may rest on a parsed user id alone; trust it only after the token has been validated
// by the RPC validator or the cloud service.
struct zrvaltoken_s {
    uint64_t value;        // bytes 24-31 of the token, big-endian on the wire
    uint8_t reserved1[8];  // zero
    uint8_t userId[16];    // bytes 8-23 of the token; shown as 32 hex digits (zruuid__format)
    uint8_t reserved2[32];
};
static_assert(sizeof(zrvaltoken_s) == 64, "the token record is 64 bytes");
static_assert(offsetof(zrvaltoken_s, userId) == 16, "callers read the user id at offset 16");

// Decodes a token of 70 base64 characters (length -1 reads up to a NUL) into the record, whose size
// must be 64. 0; -6 (ZR_EINVAL) for another record size, another text length, a text that does not
// decode to 52 bytes, or a kind (byte 0) other than 0x2F, 0x37, 0xD2 and 0xE4. The record is zeroed
// whenever its size is right. Logs nothing itself (the token is a secret).
int zrvaltoken__parse(const char* token, ptrdiff_t length, void* record, size_t recordSize);
