// zrstring: pooled short-string storage, string helpers, number texts and UTF-8 conversions.
// Threads: a KTStringAllocator belongs to one thread at a time; only saupref/sadnref may race.
//   Every other function is pure over its arguments and may run on any thread.
// Ownership: blocks from a string allocator live until its flush or destruction; the allocator
//   starts with one reference held by its creator. zrmemdup answers heap memory freed with free().
// Errors: 0 or a count on success, else -6 (ZR_EINVAL) (malformed input or a bad argument), -7
//   (ZR_ERANGE) (input ends inside a character), -12 (ZR_ENOSPC) (no room), -16 (ZR_EUNSUPP)
//   (unsupported radix). Nothing here allocates except the allocator and zrmemdup. Conversions
//   never write past the room they are given.
// Why a pool: a parse or a request makes hundreds of short strings that all die together; carving
//   them from a few large buffers turns hundreds of heap calls into a handful.
// Out-buffers after a failure: nothing past the room is written, and the contents are not to be
//   used (no terminator is promised).
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/zrhash.h"
#include "runtime/zrtree.h"

// ---- String allocator --------------------------------------------------------------------------

class KTStringAllocator {
  public:
    // A first heap buffer of firstSize bytes (none when 0) and, when growSize is above 0, new
    // buffers of growSize bytes (or the smallest multiple that holds a request) once it is full.
    KTStringAllocator(size_t firstSize, size_t growSize);
    // Carves from the caller's buffer and never grows. Flag bit 0 set: the caller keeps the
    // buffer; clear: the allocator frees it with free() when destroyed (Requires: from malloc).
    KTStringAllocator(void* buffer, size_t size, int flags);
    KTStringAllocator(const KTStringAllocator&) = delete;
    KTStringAllocator& operator=(const KTStringAllocator&) = delete;

    // Atomic reference counting; the sadnref that reaches 0 deletes the allocator.
    virtual void saupref();
    virtual void sadnref();
    virtual ~KTStringAllocator();

    // An 8-byte aligned block of n bytes rounded up to a multiple of 8; null for n below 1 or when
    // it does not fit and the allocator cannot grow (or the heap refuses).
    void* allocMem(int64_t n);
    // A terminated copy of length bytes of text (-1: up to its terminator); null for a null text
    // or when no block can be had.
    char* allocString(const char* text, int64_t length = -1);
    // Frees the buffers retired by growth and restarts the current one: every block handed out
    // before is invalid afterwards.
    void flush();
    // Bytes held in buffers (their usable sizes).
    size_t getTotalSize() const { return m_total; }

  private:
    struct Buffer;  // a heap buffer's header; its usable bytes follow it

    void freeRetired();

    volatile int32_t m_refs = 1;
    bool m_freeOnDestroy = true;
    bool m_callerBuffer = false;  // m_buffer is the caller's block, not a Buffer's bytes
    char* m_buffer = nullptr;     // usable bytes of the current buffer
    Buffer* m_current = nullptr;  // its header, null for a caller's buffer
    size_t m_pos = 0;             // offset of the next free byte in m_buffer
    size_t m_size = 0;            // usable size of the current buffer
    size_t m_growSize = 0;
    size_t m_total = 0;
    Buffer* m_retired = nullptr;  // buffers filled before the current one, newest first
    int32_t m_retiredCount = 0;
    int32_t m_bufferCount = 0;
};

// For allocators that live in a caller's stack frame: reference counting one is a programming
// error, so saupref and sadnref log it and stop the process.
class KTStringAllocatorOnStack : public KTStringAllocator {
  public:
    KTStringAllocatorOnStack(size_t firstSize, size_t growSize)
        : KTStringAllocator(firstSize, growSize) {}
    [[noreturn]] void saupref() override;
    [[noreturn]] void sadnref() override;
};

// Containers whose record and nodes come from a string allocator (zrhash.h, zrtree.h): they live
// until the allocator's flush or destruction. Giving a node back only clears it, and the record
// must not go to zrlist__destroy or zrtree__destroy (zrlist__clear and zrtree__clear are fine).
// Null when the allocator is null, cannot supply the record, or (tree) compare is null.
zrlist_s* KTStringAllocator__newList(KTStringAllocator* allocator);
zrtree_s* KTStringAllocator__newTree(KTStringAllocator* allocator, zrcmp_fn compare);

// ---- Strings -----------------------------------------------------------------------------------

// ASCII case-insensitive compare: the difference of the first differing lower-cased bytes (as
// unsigned), 0 for equal texts or the same pointer. A null text sorts before any other.
int zrstrcasecmp(const char* a, const char* b);
// The same over at most n bytes; n = 0 gives 0.
int zrstrncasecmp(const char* a, const char* b, size_t n);
// Cuts trailing white space in place and answers a pointer past the leading white space (into
// the same text). Null gives null.
char* zrstrtrim(char* text);
// Canonicalises a '/' path in place: runs of '/' collapse, a trailing '/' goes (a lone "/" stays),
// "." components go, ".." removes the component before it. -6 (ZR_EINVAL) when ".." would climb
// above the first component (and for a path that starts with ".."); the path is then unspecified.
int zrpath__canon(char* path);
// A heap copy of n bytes (free() it); null for a null pointer, n = 0 or no memory.
void* zrmemdup(const void* bytes, size_t n);
// The first position of the pattern in the buffer, including a match that ends at the buffer's
// last byte; null when absent or an argument is null; an empty pattern matches at the start.
const void* zrmemmem(const void* buffer, size_t length, const void* pattern, size_t patternLength);

// ---- Numbers -----------------------------------------------------------------------------------

// Text to unsigned 64-bit, after leading white space. Base 16: optional "0x"/"0X", up to 16
// digits. Base 10: up to 20 digits. Base 0: "0x" selects 16, a '0' followed by a digit reads
// nothing (no octal), else 10. Another base reads nothing. Values wrap modulo 2^64; digits past
// the limit stay unread. The end, when given, is the first unread character (the first non-space
// character when no digit was read).
uint64_t zrstrtoull(const char* text, const char** end, int base);
// An optional '+' or '-' after leading white space, then zrstrtoull; '-' negates (two's
// complement). When no digit follows, the end is the first non-space character.
int64_t zrstrtoll(const char* text, const char** end, int base);
// The reader behind the 64-bit forms above and the 32-bit zrstrtoul/zrstrtol of the log module:
// the same rules with at most maxHex hexadecimal or maxDecimal decimal digits (the value wraps).
uint64_t zrstr__readUnsigned(const char* text, const char** end, int base, int maxHex,
                             int maxDecimal);
int64_t zrstr__readSigned(const char* text, const char** end, int base, int maxHex, int maxDecimal);
// Unsigned value to text. Radix 10: size is the buffer size; the digits are right-aligned in
// min(size - 1, 10) positions (20 for the 64-bit form), filled in front with pad, or unpadded
// when pad is 0; a value with more digits keeps its low-order ones. Radix 16: size is the number
// of digit positions and the buffer holds size + 1 bytes; lower-case digits; with pad exactly size
// digits, without the significant ones only. Answers the characters written (a terminator
// follows), -6 (ZR_EINVAL) for a null buffer or no position, -16 (ZR_EUNSUPP) for another radix.
int zrultostr(uint32_t value, char* buffer, size_t size, int radix, char pad);
int zrulltostr(uint64_t value, char* buffer, size_t size, int radix, char pad);
// The digits under all the forms above: the value right-aligned in `positions` places (its
// lowest digits when it has more), filled in front with pad, or moved to the front when pad is
// 0; a terminator follows. Answers the characters written (0 and "" for no positions).
// Requires: radix 2 to 16; buffer holds positions + 1 bytes.
int zrstr__formatDigits(uint64_t value, char* buffer, size_t positions, unsigned radix, char pad);

// ---- UTF-8 and other encodings -----------------------------------------------------------------

// Decodes one character: its length (1 to 4) and code point. available -1 means the text is
// terminated (a terminator where a continuation byte belongs is malformed). -6 (ZR_EINVAL) for a
// bad lead or continuation byte, an overlong form, a surrogate or a value above U+10FFFF; -7
// (ZR_ERANGE) when fewer bytes are available than the lead byte announces. *codePoint is set only
// on success.
int zrutf8__decodeChar(const char* bytes, int64_t available, uint32_t* codePoint);
// Encodes one code point: its length 1 to 4, written only when room suffices (out may then be
// null to measure). U+FEFF gives 0 (byte-order marks are dropped); a surrogate or a value above
// U+10FFFF gives -6 (ZR_EINVAL).
int zrutf8__encodeChar(size_t room, char* out, uint32_t codePoint);
// The concatenated encodings (U+FEFF skipped, no terminator), whole characters written while room
// lasts: answers the total length (compare it with room), or -6 (ZR_EINVAL) for an unencodable
// value (nothing is written then).
int64_t zrutf8__encodeArray(char* out, const uint32_t* codePoints, size_t count, size_t room);
// UTF-8 of host-order UTF-16 (units -1: up to the zero unit; a zero unit always ends the text). A
// leading U+FEFF is skipped; a leading U+FFFE (byte-swapped text) gives 0 and an empty text.
// Surrogate pairs become 4-byte sequences; a lone surrogate gives -6 (ZR_EINVAL). Whole characters
// are written while they fit with the terminator, which always follows when room > 0. Answers the
// length of the complete conversion, so the text was cut exactly when the answer is >= room.
int64_t zrutf16to8(const uint16_t* text, int64_t units, char* out, size_t room);
// UTF-16 of UTF-8 (length -1 or a zero byte ends the input); characters beyond U+FFFF become
// surrogate pairs. A stray continuation byte is taken as a Latin-1 character (logged). -6
// (ZR_EINVAL) for a truncated sequence, a bad continuation byte, an overlong form, an encoded
// surrogate or a value above U+10FFFF. Whole characters are stored while they fit with the
// terminator, which always follows when room > 0. Answers the units stored plus one for the
// terminator (with out null: the units the whole text needs plus one).
int64_t zrutf8to16(const char* bytes, int64_t length, uint16_t* out, size_t room);
// UTF-8 of Latin-1 (stops at a zero byte or the length; -1: up to the terminator). Characters are
// written while they fit with the terminator, which always follows when room > 0; a cut is logged.
// Answers the bytes written counting the terminator (with out null: the bytes the whole text
// needs counting it).
int64_t zrlatin1to8(const char* bytes, int64_t length, char* out, size_t room);
// Units before the zero unit; 0 for null.
size_t zrutf16len(const uint16_t* text);
