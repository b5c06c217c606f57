// zrstring: string allocator, string helpers, number texts and UTF-8 conversions.
#include "runtime/zrstring.h"

#include <cstdlib>
#include <cstring>

#include "runtime/zrerror.h"
#include "runtime/zrhash.h"
#include "runtime/zrlog.h"
#include "runtime/zrthread.h"
#include "runtime/zrtree.h"

namespace {

// Hands out memory from a bump allocator and offers text helpers: comparing without case,
// trimming, path normalising, number parsing and formatting, and conversion between UTF-8, UTF-16
// and Latin-1. Blocks are carved off the current buffer by moving a position forward; a full
// buffer is retired, not freed, so pointers into it hold until flush or destruction. Lists and
// trees made on an allocator draw their nodes from it and share that lifetime. Both checked UTF-8
// decoders go through decodeUtf8 and differ in how they answer its faults, and the encoders share
// utf8Length and putUtf8. Number readers and writers funnel into one routine per direction, with
// digit limits passed in by thin wrappers.
const char kAllocTag[] = "STRALLOC";
const char kStrTag[] = "ZRSTR";
const char kUtf8Tag[] = "UTF8";

// Larger single requests are refused, so that rounding and growth arithmetic cannot overflow.
const int64_t kMaxRequest = int64_t{1} << 40;

// clang-format off
const char kLatin1Guess[] = "Invalid UTF-8 Sequence -- Assuming ISO Latin-1 character at offset 0x%x -- 0x%x!\n";
// clang-format on

// How much of a malformed input a log line dumps.
const size_t kMaxDump = 1024;

// A fixed ASCII set, so the result does not depend on the locale and a negative char is harmless,
// which the C library's isspace does not promise.
bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Folds ASCII letters only; bytes from 0x80 up pass unchanged, so UTF-8 sequences are compared
// byte for byte.
unsigned char lower(unsigned char c) {
    return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
}

// The terminator also gives -1, which is what stops the digit loop in zrstr__readUnsigned at the
// end of a text.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// ---- UTF-8 decoding shared by the checked decoders ----

enum class Utf8Fault {
    kNone,
    // A continuation byte (0x80 to 0xBF) where a sequence should start. zrutf8to16 recovers from
    // this fault alone.
    kStray,
    // The bytes 0xFE and 0xFF, which start no sequence of any length.
    kBadLead,
    // The bytes given ran out inside a sequence that was well formed so far; more input could
    // complete it.
    kTruncated,
    kBadContinuation,
    // More bytes than the value needs, such as C0 80 for 0, which would give one character several
    // spellings.
    kOverlong,
    kSurrogate,
    // Either a lead byte 0xF8 to 0xFD, or a decoded value above 0x10FFFF: F4 90 80 80 gives
    // 0x110000.
    kTooLarge
};

struct Utf8Char {
    Utf8Fault fault = Utf8Fault::kNone;
    // Stays 0 after a stray or unusable lead byte, so a caller that wants to go on must choose its
    // own step.
    int length = 0;  // bytes of the sequence (on a bad continuation: the offending offset)
    uint32_t value = 0;
};

// Decodes one sequence of at most `available` bytes. A terminated text passes SIZE_MAX: its
// terminator is not a continuation byte, so the scan never reads past it.
Utf8Char decodeUtf8(const unsigned char* p, size_t available) {
    // At least one byte must be readable, since the lead is fetched before `available` is looked
    // at.
    Utf8Char c;
    unsigned char lead = p[0];
    uint32_t minimum;
    if (lead < 0x80) {
        c.length = 1;
        c.value = lead;
        return c;
    }
    if (lead < 0xC0) {
        c.fault = Utf8Fault::kStray;
        return c;
    }
    // The lead byte fixes the length and supplies the top bits; `minimum` is the smallest value
    // that really needs that length and is compared once the value is complete.
    if (lead < 0xE0) {
        c.length = 2;
        c.value = lead & 0x1F;
        minimum = 0x80;
    } else if (lead < 0xF0) {
        c.length = 3;
        c.value = lead & 0x0F;
        minimum = 0x800;
    } else if (lead < 0xF8) {
        c.length = 4;
        c.value = lead & 0x07;
        minimum = 0x10000;
    } else {
        c.fault = lead < 0xFE ? Utf8Fault::kTooLarge : Utf8Fault::kBadLead;
        return c;
    }
    for (int i = 1; i < c.length; ++i) {
        // Tested before the byte is read, so a counted buffer is not overrun.
        if (static_cast<size_t>(i) >= available) {
            c.fault = Utf8Fault::kTruncated;
            return c;
        }
        if ((p[i] & 0xC0) != 0x80) {
            c.fault = Utf8Fault::kBadContinuation;
            c.length = i;
            return c;
        }
        // Each continuation byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82 and ends as
        // 0x20AC.
        c.value = (c.value << 6) | (p[i] & 0x3F);
    }
    // The range checks wait for the full value, because the lead byte alone does not settle them:
    // E0 may begin a valid or an overlong form, and ED a valid character or a surrogate.
    if (c.value < minimum) {
        c.fault = Utf8Fault::kOverlong;
    } else if (c.value >= 0xD800 && c.value <= 0xDFFF) {
        c.fault = Utf8Fault::kSurrogate;
    } else if (c.value > 0x10FFFF) {
        c.fault = Utf8Fault::kTooLarge;
    }
    return c;
}

// Does not validate: surrogates count as 3 bytes and anything from 0x10000 up as 4, so callers
// reject bad values first.
int utf8Length(uint32_t cp) {
    return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
}

// Requires: a valid scalar value and room for utf8Length(cp) bytes.
void putUtf8(char* out, uint32_t cp) {
    unsigned char* o = reinterpret_cast<unsigned char*>(out);
    switch (utf8Length(cp)) {
        case 1:
            o[0] = static_cast<unsigned char>(cp);
            break;
        case 2:
            o[0] = static_cast<unsigned char>(0xC0 | (cp >> 6));
            o[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
            break;
        case 3:
            o[0] = static_cast<unsigned char>(0xE0 | (cp >> 12));
            o[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
            o[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
            break;
        default:
            o[0] = static_cast<unsigned char>(0xF0 | (cp >> 18));
            o[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
            o[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
            o[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
            break;
    }
}

// These code points exist only as halves of UTF-16 pairs and have no legal UTF-8 form.
bool isSurrogate(uint32_t cp) {
    return cp >= 0xD800 && cp <= 0xDFFF;
}

// Right-aligns the digits of value in `positions` places ending at buffer[positions - 1]; the
// places in front take pad, or are dropped without one. Answers the characters written, followed
// by a terminator. Requires: positions >= 1 and positions + 1 bytes of buffer.
// Requires: radix 10 or 16.
int formatNumber(uint64_t value, char* buffer, size_t size, int radix, char pad,
                 size_t maxDecimal) {
    if (!buffer) return ZR_EINVAL;
    // For radix 10, size is the whole buffer and one byte is set aside for the terminator. For
    // radix 16, size counts digit places and the terminator comes on top, so a full result needs
    // size + 1 bytes.
    size_t positions = radix == 10 ? (size > 0 ? size - 1 : 0) : size;
    // With a pad character this also limits the width: a 32-bit value in a 64-byte buffer is
    // padded to 10 places, not 63.
    if (radix == 10 && positions > maxDecimal) positions = maxDecimal;
    if (positions == 0) return ZR_EINVAL;
    return zrstr__formatDigits(value, buffer, positions, static_cast<unsigned>(radix), pad);
}

}  // namespace

// Digits are produced from the lowest upward, hence the filling from the right. With 5 places, 42
// becomes "00042" with pad '0' and "42" without a pad. When the places run out the high digits are
// dropped: 12345 in 3 places gives "345".
int zrstr__formatDigits(uint64_t value, char* buffer, size_t positions, unsigned radix, char pad) {
    static const char kDigits[] = "0123456789abcdef";
    size_t pos = positions;
    while (pos > 0) {
        buffer[--pos] = kDigits[value % radix];
        value /= radix;
        // Tested after a digit is stored, so that 0 still prints as "0".
        if (value == 0) break;
    }
    if (pad) {
        while (pos > 0) buffer[--pos] = pad;
    } else if (pos > 0) {
        // The digits slide to the front over a possibly overlapping range, hence memmove.
        memmove(buffer, buffer + pos, positions - pos);
    }
    size_t n = positions - pos;
    buffer[n] = '\0';
    return static_cast<int>(n);
}

// ---- String allocator --------------------------------------------------------------------------

struct KTStringAllocator::Buffer {
    // The header sits directly in front of the bytes it describes, so one malloc holds both and
    // the usable bytes begin at header + 1.
    Buffer* next;  // the next older retired buffer
    size_t size;   // usable bytes after this header
};
// With firstSize 0, or when malloc fails, there is no buffer yet, and the first allocMem must grow
// to get one. That works only with a non-zero growSize; otherwise allocMem answers null.
KTStringAllocator::KTStringAllocator(size_t firstSize, size_t growSize) : m_growSize(growSize) {
    static_assert(sizeof(Buffer) % 16 == 0, "keeps the usable bytes as aligned as malloc's");
    if (firstSize > 0) {
        m_current = static_cast<Buffer*>(malloc(sizeof(Buffer) + firstSize));
        if (m_current) {
            m_current->next = nullptr;
            m_current->size = firstSize;
            m_buffer = reinterpret_cast<char*>(m_current + 1);
            m_size = firstSize;
            m_total = firstSize;
            m_bufferCount = 1;
        } else {
            zrlog__print(kAllocTag, ZRLOG_ERROR, "No memory for a first buffer of %zu bytes\n",
                         firstSize);
        }
    }
}

// Bit 0 of flags set means the caller keeps the buffer and the destructor leaves it alone. With
// the bit clear the destructor passes it to free(), so it must then come from malloc.
KTStringAllocator::KTStringAllocator(void* buffer, size_t size, int flags)
    : m_freeOnDestroy((flags & 1) == 0), m_callerBuffer(true) {
    if (buffer) {
        m_buffer = static_cast<char*>(buffer);
        m_size = size;
        m_total = size;
        m_bufferCount = 1;
        // A caller's buffer need not be aligned: blocks start at its first 8-byte boundary.
        size_t skew = (8 - (reinterpret_cast<uintptr_t>(buffer) & 7)) & 7;
        // A buffer at an address ending in 5 starts at position 3. One smaller than its skew is
        // marked full, which keeps m_pos <= m_size.
        m_pos = skew < size ? skew : size;
    }
}

void KTStringAllocator::saupref() {
    zratomic__inc(&m_refs);
}

// The release that reaches zero deletes the object, so a counted allocator must have been created
// with new and must not be touched after its last release.
void KTStringAllocator::sadnref() {
    int32_t left = zratomic__dec(&m_refs);
    if (left == 0) {
        delete this;
    } else if (left < 0) {
        zrlog__print(kAllocTag, ZRLOG_ERROR, "sadnref past zero: %d\n", left);
    }
}

KTStringAllocator::~KTStringAllocator() {
    if (!m_freeOnDestroy) {
        if (m_growSize != 0 || m_retired) {
            zrlog__print(kAllocTag, ZRLOG_ERROR,
                         "m_freeondestroy was false but growsize = %d and m_list.allocator = %p\n",
                         static_cast<int>(m_growSize), static_cast<void*>(m_retired));
        }
        return;
    }
    if (m_buffer) {
        // A caller's buffer has no header and is freed by its own address. An own buffer starts
        // one header past what malloc returned, so m_current is the pointer to free.
        free(m_callerBuffer ? static_cast<void*>(m_buffer) : static_cast<void*>(m_current));
        --m_bufferCount;
    } else if (m_bufferCount > 0) {
        zrlog__print(kAllocTag, ZRLOG_ERROR, "m_buffer was null when it really ought not to be!\n");
    }
    m_buffer = nullptr;
    m_current = nullptr;
    freeRetired();
    // Every buffer counted in must have been counted out by now; a remainder means the bookkeeping
    // and the frees disagree.
    if (m_bufferCount != 0) {
        zrlog__print(kAllocTag, ZRLOG_ERROR, "Too many allocs after destroy: %d\n", m_bufferCount);
    }
}

// Frees the buffers that growth left behind but not the current one, and takes them out of the
// totals. Pointers into them are dead afterwards.
void KTStringAllocator::freeRetired() {
    while (m_retired) {
        Buffer* b = m_retired;
        m_retired = b->next;
        m_total -= b->size;
        --m_bufferCount;
        free(b);
    }
    m_retiredCount = 0;
}

// Answers an 8-byte aligned block, not cleared, or null for a size below 1, a refused size or no
// memory. Blocks cannot be freed singly.
void* KTStringAllocator::allocMem(int64_t n) {
    if (n < 1) return nullptr;
    if (n > kMaxRequest) {
        zrlog__print(kAllocTag, ZRLOG_ERROR, "Refusing a block of %lld bytes\n",
                     static_cast<long long>(n));
        return nullptr;
    }
    // Rounding to a multiple of 8 (13 becomes 16) keeps m_pos aligned for the next block.
    size_t need = (static_cast<size_t>(n) + 7) & ~size_t{7};
    char* block;
    // The subtraction cannot wrap because m_pos never exceeds m_size.
    if (m_buffer && m_size - m_pos >= need) {
        block = m_buffer + m_pos;
        m_pos += need;
    } else if (m_growSize == 0) {
        // A full fixed buffer is an ordinary outcome and answers null without a log line; only a
        // buffer that was never there is reported.
        if (!m_buffer)
            zrlog__print(kAllocTag, ZRLOG_ERROR, "This is bad, why was m_buffer NULL?\n");
        return nullptr;
    } else {
        // The smallest multiple of the grow size that holds the request: 5000 bytes with a grow
        // size of 4096 take 8192.
        size_t size = (need + m_growSize - 1) / m_growSize * m_growSize;
        Buffer* fresh = static_cast<Buffer*>(malloc(sizeof(Buffer) + size));
        if (!fresh) {
            zrlog__print(kAllocTag, ZRLOG_ERROR, "No memory for a buffer of %zu bytes\n", size);
            return nullptr;
        }
        fresh->next = nullptr;
        fresh->size = size;
        // The old buffer is kept on the retired list because blocks in it are still in use; its
        // unused tail is not handed out again. This happens only after malloc succeeded, so a
        // failed growth leaves the allocator as it was.
        if (m_current) {
            m_current->next = m_retired;
            m_retired = m_current;
            if (++m_retiredCount > 100) {
                zrlog__print(kAllocTag, ZRLOG_VERBOSE,
                             "Allocated %d extra buffers. Maybe larger growsize?\n",
                             m_retiredCount);
            }
        }
        m_current = fresh;
        m_buffer = reinterpret_cast<char*>(fresh + 1);
        m_size = size;
        m_pos = need;
        m_total += size;
        ++m_bufferCount;
        zrlog__print(kAllocTag, ZRLOG_VERBOSE, "m_buffer newly alloced: %p\n",
                     static_cast<void*>(m_buffer));
        block = m_buffer;
    }
    // Callers place structs with pointers in these blocks, so a misaligned one ends the process
    // instead of being handed out.
    if (reinterpret_cast<uintptr_t>(block) & 7) zrabort("allocMem", __LINE__);
    return block;
}

// A negative length means a terminated text. A given length is copied in full, zero bytes
// included, and a terminator is added. An empty text still gets a block of its own, so null means
// a null text or no memory.
char* KTStringAllocator::allocString(const char* text, int64_t length) {
    if (!text) return nullptr;
    size_t n = length < 0 ? strlen(text) : static_cast<size_t>(length);
    char* copy = static_cast<char*>(allocMem(static_cast<int64_t>(n) + 1));
    if (!copy) return nullptr;
    memcpy(copy, text, n);
    copy[n] = '\0';
    return copy;
}

// Makes the memory reusable at once: blocks, lists and trees handed out earlier become invalid.
// Only the newest buffer is kept for reuse. Other owners bring a warning, not a refusal.
void KTStringAllocator::flush() {
    if (m_refs > 1) {
        zrlog__print(kAllocTag, ZRLOG_WARNING,
                     "You are flushing a string alocator that is multi-owned: %d\n", m_refs);
    }
    freeRetired();
    if (m_callerBuffer) {
        // The same alignment skew as in the constructor; starting at 0 would hand out misaligned
        // blocks from an odd address.
        size_t skew = (8 - (reinterpret_cast<uintptr_t>(m_buffer) & 7)) & 7;
        m_pos = skew < m_size ? skew : m_size;
    } else {
        m_pos = 0;
    }
    if (m_bufferCount != (m_buffer ? 1 : 0)) {
        zrlog__print(kAllocTag, ZRLOG_ERROR, "Too many allocs after flush: %d\n", m_bufferCount);
    }
}

// Dropping a count to zero would run `delete this` on memory that did not come from new, so
// counting is stopped at the first attempt.
void KTStringAllocatorOnStack::saupref() {
    zrlog__print(kAllocTag, ZRLOG_ERROR, "You can't reference count an on-stack string buffer!\n");
    zrabort("saupref", __LINE__);
}

void KTStringAllocatorOnStack::sadnref() {
    zrlog__print(kAllocTag, ZRLOG_ERROR, "You can't reference count an on-stack string buffer!\n");
    zrabort("sadnref", __LINE__);
}

namespace {

// Adapts the node allocator interface of lists and trees to the pool, which travels in `context`.
void* poolNodeAlloc(zrallocator_s* a, size_t size, const void*, void*) {
    return static_cast<KTStringAllocator*>(a->context)->allocMem(static_cast<int64_t>(size));
}

// Pool memory goes back only with the whole pool; a cleared node cannot be misread as live.
void poolNodeFree(zrallocator_s*, void* node, size_t size) {
    memset(node, 0, size);
}

// The list keeps a pointer to its node allocator, so both lie in one pool block and live equally
// long.
struct PoolList {
    zrlist_s list;
    zrallocator_s nodes;
};

struct PoolTree {
    zrtree_s tree;
    zrallocator_s nodes;
};

}  // namespace

// The result lives until the pool is flushed or destroyed and must not be freed by itself. Null
// without an allocator or memory.
zrlist_s* KTStringAllocator__newList(KTStringAllocator* allocator) {
    if (!allocator) return nullptr;
    auto* rec = static_cast<PoolList*>(allocator->allocMem(sizeof(PoolList)));
    if (!rec) return nullptr;
    rec->nodes = zrallocator_s{poolNodeAlloc, poolNodeFree, allocator};
    rec->list = zrlist_s{nullptr, nullptr, 0, &rec->nodes};
    return &rec->list;
}

zrtree_s* KTStringAllocator__newTree(KTStringAllocator* allocator, zrcmp_fn compare) {
    if (!allocator || !compare) return nullptr;
    auto* rec = static_cast<PoolTree*>(allocator->allocMem(sizeof(PoolTree)));
    if (!rec) return nullptr;
    rec->nodes = zrallocator_s{poolNodeAlloc, poolNodeFree, allocator};
    // On failure the record's bytes stay taken until the pool is flushed.
    if (zrtree__init(&rec->tree, compare, &rec->nodes) != ZR_OK) return nullptr;
    return &rec->tree;
}

// ---- Strings -----------------------------------------------------------------------------------

int zrstrcasecmp(const char* a, const char* b) {
    // Null equals null and sorts before any text, the empty one included.
    if (a == b) return 0;
    if (!a) return -1;
    if (!b) return 1;
    // Unsigned bytes, so that characters from 0x80 up sort after ASCII whether or not plain char
    // is signed.
    const unsigned char* x = reinterpret_cast<const unsigned char*>(a);
    const unsigned char* y = reinterpret_cast<const unsigned char*>(b);
    for (;; ++x, ++y) {
        int d = lower(*x) - lower(*y);
        // Reaching a zero with no difference means that both texts ended together.
        if (d != 0 || *x == 0) return d;
    }
}

int zrstrncasecmp(const char* a, const char* b, size_t n) {
    // With n 0 the texts count as equal even when one of them is null.
    if (a == b || n == 0) return 0;
    if (!a) return -1;
    if (!b) return 1;
    const unsigned char* x = reinterpret_cast<const unsigned char*>(a);
    const unsigned char* y = reinterpret_cast<const unsigned char*>(b);
    for (; n > 0; --n, ++x, ++y) {
        int d = lower(*x) - lower(*y);
        if (d != 0 || *x == 0) return d;
    }
    return 0;
}

// Trims in place: the end is cut by writing a terminator, the front by answering a later pointer.
// The text must be writable, and a heap block must still be freed by its original address.
char* zrstrtrim(char* text) {
    if (!text) return nullptr;
    while (isSpace(*text)) ++text;
    size_t n = strlen(text);
    while (n > 0 && isSpace(text[n - 1])) --n;
    text[n] = '\0';
    return text;
}

// Rewrites the path in place, and it only ever gets shorter: "/a//b/./../c/" becomes "/a/c". It
// works on the text alone and does not consult the file system, so symbolic links are not
// followed. After ZR_EINVAL the path may be partly rewritten.
int zrpath__canon(char* path) {
    if (!path) return ZR_EINVAL;
    zrlog__print(kStrTag, ZRLOG_VERBOSE4, "Canoning: %s\n", path);
    size_t len = strlen(path);
    bool rooted = path[0] == '/';
    while (path[0] == '.' && path[1] == '/') {
        // len - 1 bytes are the remaining text plus its terminator.
        memmove(path, path + 2, len - 1);
        len -= 2;
    }
    // A leading ".." is a climb above the first component as much as "a/../..".
    if (path[0] == '.' && path[1] == '.' && (path[2] == '/' || path[2] == '\0')) {
        zrlog__print(kStrTag, ZRLOG_WARNING, "Path climbs above its start: %s\n", path);
        return ZR_EINVAL;
    }
    size_t i = 0;
    while (i < len) {
        if (path[i] != '/') {
            ++i;
            continue;
        }
        char next = path[i + 1];
        size_t cut = 0;
        // Drops one slash of a doubled pair, or a trailing slash. The position stays put after a
        // cut, so "///" shrinks one slash per round.
        if (next == '/' || next == '\0') {
            cut = 1;
        } else if (next == '.' && (path[i + 2] == '/' || path[i + 2] == '\0')) {
            cut = 2;
        } else if (next == '.' && path[i + 2] == '.' &&
                   (path[i + 3] == '/' || path[i + 3] == '\0')) {
            // Steps back to the start of the component before this slash. It is 0 for the root
            // itself and for the first component of a relative path, and both are refused.
            size_t j = i;
            while (j > 0 && path[j - 1] != '/') --j;
            if (j == 0) {
                zrlog__print(kStrTag, ZRLOG_WARNING, "Path climbs above its start: %s\n", path);
                return ZR_EINVAL;
            }
            --j;  // the '/' before the component that ".." removes
            // For "/a/b/../c" i is 4 and j ends at 2, so "/c" moves over "/b/.." and leaves
            // "/a/c". Scanning resumes at j, where another slash may now need the same treatment.
            memmove(path + j, path + i + 3, len - (i + 3) + 1);
            len -= i + 3 - j;
            i = j;
            continue;
        } else {
            ++i;
            continue;
        }
        memmove(path + i, path + i + cut, len - (i + cut) + 1);
        len -= cut;
    }
    // The trailing-slash rule also eats the slash of "/" and of "/a/..", so the root is put back
    // here.
    if (len == 0 && rooted) {
        path[0] = '/';
        path[1] = '\0';
    }
    zrlog__print(kStrTag, ZRLOG_VERBOSE4, "Canoned:  %s\n", path);
    return ZR_OK;
}

// The copy comes from malloc and belongs to the caller. Null also stands for an empty input, not
// only for no memory.
void* zrmemdup(const void* bytes, size_t n) {
    if (!bytes || n == 0) return nullptr;
    void* copy = malloc(n);
    if (copy) memcpy(copy, bytes, n);
    return copy;
}

const void* zrmemmem(const void* buffer, size_t length, const void* pattern, size_t patternLength) {
    // This test comes before `last` is formed, whose subtraction would wrap for a pattern longer
    // than the buffer.
    if (!buffer || !pattern || patternLength > length) return nullptr;
    if (patternLength == 0) return buffer;
    const unsigned char* b = static_cast<const unsigned char*>(buffer);
    const unsigned char* p = static_cast<const unsigned char*>(pattern);
    const unsigned char* last = b + (length - patternLength);  // the last start that can match
    for (const unsigned char* s = b; s <= last; ++s) {
        // memchr jumps to the next place where the first byte fits, bounded by `last` so that the
        // memcmp stays inside the buffer.
        s = static_cast<const unsigned char*>(memchr(s, p[0], static_cast<size_t>(last - s) + 1));
        if (!s) return nullptr;
        if (memcmp(s, p, patternLength) == 0) return s;
    }
    return nullptr;
}

// ---- Numbers -----------------------------------------------------------------------------------

uint64_t zrstr__readUnsigned(const char* text, const char** end, int base, int maxHex,
                             int maxDecimal) {
    if (!text) {
        if (end) *end = text;
        return 0;
    }
    const char* p = text;
    while (isSpace(*p)) ++p;
    // When no digits are read, *end lands here, past the leading white space, and not on `text`.
    const char* start = p;
    uint64_t value = 0;
    // Short-circuiting keeps this within the text: p[1] is read only when p[0] is not the
    // terminator.
    bool hexPrefix = p[0] == '0' && (p[1] == 'x' || p[1] == 'X');
    if (base == 16 || (base == 0 && hexPrefix)) {
        if (hexPrefix) p += 2;
        int digits = 0;
        for (int d; digits < maxHex && (d = hexValue(*p)) >= 0; ++p, ++digits) {
            value = value * 16 + static_cast<uint64_t>(d);
        }
        // A bare "0x" counts as no number at all, so the prefix is given back too.
        if (digits == 0) p = start;
    } else if (base == 10 || base == 0) {
        // There is no octal form: a base-0 number with a leading zero reads nothing.
        if (base == 0 && p[0] == '0' && p[1] >= '0' && p[1] <= '9') {
            if (end) *end = start;
            return 0;
        }
        // The limit counts digits, leading zeros included; later digits stay unread and *end
        // points at them. Base 10 reads the "0" of "0x1F" and stops at the 'x'.
        for (int digits = 0; digits < maxDecimal && *p >= '0' && *p <= '9'; ++p, ++digits) {
            value = value * 10u + static_cast<uint64_t>(*p - '0');
        }
    }
    if (end) *end = p;
    return value;
}

int64_t zrstr__readSigned(const char* text, const char** end, int base, int maxHex,
                          int maxDecimal) {
    if (!text) {
        if (end) *end = text;
        return 0;
    }
    const char* p = text;
    while (isSpace(*p)) ++p;
    const char* start = p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    const char* stop = nullptr;
    uint64_t v = zrstr__readUnsigned(p, &stop, base, maxHex, maxDecimal);
    if (stop == p) stop = start;  // a sign alone is not a number
    if (end) *end = stop;
    // Negating as unsigned avoids signed overflow: "-9223372036854775808" reads as 2^63, whose
    // negation is again 2^63 and converts to the smallest int64_t.
    return static_cast<int64_t>(negative ? 0u - v : v);
}

uint64_t zrstrtoull(const char* text, const char** end, int base) {
    // 64 bits fill at most 16 hex digits, and the largest value, 18446744073709551615, has 20
    // decimal ones.
    return zrstr__readUnsigned(text, end, base, 16, 20);
}

int64_t zrstrtoll(const char* text, const char** end, int base) {
    return zrstr__readSigned(text, end, base, 16, 20);
}

int zrultostr(uint32_t value, char* buffer, size_t size, int radix, char pad) {
    if (radix != 10 && radix != 16) {
        zrlog__print(kStrTag, ZRLOG_WARNING, "TODO: Implement radix %d in zrultostr\n", radix);
        return ZR_EUNSUPP;
    }
    // 4294967295, the largest 32-bit value, has 10 digits.
    return formatNumber(value, buffer, size, radix, pad, 10);
}

int zrulltostr(uint64_t value, char* buffer, size_t size, int radix, char pad) {
    if (radix != 10 && radix != 16) {
        zrlog__print(kStrTag, ZRLOG_WARNING, "TODO: Implement radix %d in zrulltostr\n", radix);
        return ZR_EUNSUPP;
    }
    return formatNumber(value, buffer, size, radix, pad, 20);
}

// ---- UTF-8 and other encodings -----------------------------------------------------------------

int zrutf8__decodeChar(const char* bytes, int64_t available, uint32_t* codePoint) {
    if (!bytes || available == 0 || available < -1) return available == 0 ? ZR_ERANGE : ZR_EINVAL;
    size_t avail = available < 0 ? SIZE_MAX : static_cast<size_t>(available);
    Utf8Char c = decodeUtf8(reinterpret_cast<const unsigned char*>(bytes), avail);
    if (c.fault == Utf8Fault::kTruncated) return ZR_ERANGE;
    if (c.fault != Utf8Fault::kNone) return ZR_EINVAL;
    if (codePoint) *codePoint = c.value;
    return c.length;
}

// Answers the bytes needed even when nothing was written for lack of room, so the caller must
// compare the result with its room. A byte order mark takes 0 bytes.
int zrutf8__encodeChar(size_t room, char* out, uint32_t codePoint) {
    if (codePoint == 0xFEFF) return 0;
    if (codePoint > 0x10FFFF || isSurrogate(codePoint)) return ZR_EINVAL;
    int n = utf8Length(codePoint);
    if (out && room >= static_cast<size_t>(n)) putUtf8(out, codePoint);
    return n;
}

int64_t zrutf8__encodeArray(char* out, const uint32_t* codePoints, size_t count, size_t room) {
    if (!codePoints && count > 0) return ZR_EINVAL;
    // Everything is checked before the first write, so ZR_EINVAL leaves the output untouched.
    for (size_t i = 0; i < count; ++i) {
        if (codePoints[i] > 0x10FFFF || isSurrogate(codePoints[i])) return ZR_EINVAL;
    }
    size_t total = 0;
    bool writing = out != nullptr;
    for (size_t i = 0; i < count; ++i) {
        if (codePoints[i] == 0xFEFF) continue;
        size_t n = static_cast<size_t>(utf8Length(codePoints[i]));
        if (writing && total + n <= room) {
            putUtf8(out + total, codePoints[i]);
        } else {
            writing = false;  // never a later, shorter character after a gap
        }
        // Counting goes on after the room is used up, so the answer is the size needed for the
        // whole array; no terminator is written or counted.
        total += n;
    }
    return static_cast<int64_t>(total);
}

// Answers the UTF-8 bytes needed without the terminator, whatever the room; a result of room or
// more means that the output was cut. Conversion ends at a zero unit even when `units` goes
// further.
int64_t zrutf16to8(const uint16_t* text, int64_t units, char* out, size_t room) {
    if (!text || units < -1) return ZR_EINVAL;
    if (!out) room = 0;
    size_t n = units < 0 ? zrutf16len(text) : static_cast<size_t>(units);
    size_t i = 0;
    // A byte order mark read with its bytes swapped: the text has the other byte order and would
    // convert to nonsense.
    if (n > 0 && text[0] == 0xFFFE) {
        zrlog__print(kStrTag, ZRLOG_WARNING, "ACK: Incoming UTF-16 string not host-order!\n");
        if (room > 0) out[0] = '\0';
        return 0;
    }
    if (n > 0 && text[0] == 0xFEFF) i = 1;
    size_t total = 0;
    size_t written =
        0;  // bytes written whole; output stops at the first character that does not fit
    bool writing = room > 0;
    for (; i < n && text[i] != 0; ++i) {
        uint32_t cp = text[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra ++i skips the
            // low half.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00u);
            ++i;
        } else if (isSurrogate(cp)) {
            zrlog__print(kStrTag, ZRLOG_WARNING, "Lone UTF-16 surrogate 0x%x at unit %zu\n", cp, i);
            if (room > 0) out[0] = '\0';
            return ZR_EINVAL;
        }
        size_t len = static_cast<size_t>(utf8Length(cp));
        // Strictly less, which leaves a byte for the terminator.
        if (writing && total + len < room) {
            putUtf8(out + total, cp);
            written = total + len;
        } else {
            writing = false;
        }
        total += len;
    }
    // At `written`, not at `total`, which may lie beyond the buffer after a cut.
    if (room > 0) out[written] = '\0';
    return static_cast<int64_t>(total);
}

// Answers 16-bit units including the terminator. A null `out` or no room only measures; with room,
// a text that does not fit is cut and the answer counts what was stored, unlike zrutf16to8.
// Malformed input other than a stray byte gives ZR_EINVAL and an empty output.
int64_t zrutf8to16(const char* bytes, int64_t length, uint16_t* out, size_t room) {
    if (!bytes || length < -1) return ZR_EINVAL;
    if (!out) room = 0;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes);
    size_t n = length < 0 ? strlen(bytes) : static_cast<size_t>(length);
    size_t stored = 0;  // units stored, or needed when measuring
    bool writing = room > 0;
    size_t i = 0;
    auto fail = [&](int level, const char* format, size_t offset, unsigned detail) {
        zrlog__print(kUtf8Tag, level, format, static_cast<unsigned>(offset), detail);
        if (room > 0) out[0] = 0;
        return int64_t{ZR_EINVAL};
    };
    while (i < n && p[i] != 0) {
        Utf8Char c = decodeUtf8(p + i, n - i);
        switch (c.fault) {
            case Utf8Fault::kNone:
                break;
            case Utf8Fault::kStray:
                zrlog__print(kUtf8Tag, ZRLOG_WARNING, kLatin1Guess, static_cast<unsigned>(i), p[i]);
                // decodeUtf8 left the length at 0, so without this the loop would not advance.
                // Latin-1 bytes equal their code points: A9 becomes U+00A9.
                c.length = 1;
                c.value = p[i];
                break;
            case Utf8Fault::kTruncated:
            case Utf8Fault::kBadContinuation: {
                // A truncated sequence is reported at its start, a bad continuation at the byte
                // that broke it.
                size_t at =
                    c.fault == Utf8Fault::kTruncated ? i : i + static_cast<size_t>(c.length);
                zrlog__print(kUtf8Tag, ZRLOG_ERROR,
                             "Invalid UTF-8 Sequence -- Truncated UTF-8 Buffer at offset 0x%x!\n",
                             static_cast<unsigned>(at));
                zrlog__hexdump(kUtf8Tag, ZRLOG_ERROR, bytes, n < kMaxDump ? n : kMaxDump, nullptr);
                if (room > 0) out[0] = 0;
                return ZR_EINVAL;
            }
            case Utf8Fault::kOverlong:
                return fail(ZRLOG_WARNING,
                            "Overlong encoding of UTF-8 Sequence at offset 0x%x -- 0x%x!\n", i,
                            c.value);
            case Utf8Fault::kSurrogate:
                return fail(ZRLOG_WARNING,
                            "UTF-8 Sequence encodes a surrogate at offset 0x%x -- 0x%x!\n", i,
                            c.value);
            case Utf8Fault::kTooLarge:
            case Utf8Fault::kBadLead:
                return fail(ZRLOG_WARNING,
                            "UTF-8 Sequence encodes no Unicode character at offset 0x%x -- 0x%x!\n",
                            i, p[i]);
        }
        size_t units = c.value > 0xFFFF ? 2 : 1;
        // Keeps a unit for the terminator and stores a surrogate pair whole or not at all.
        if (writing && stored + units < room) {
            if (units == 2) {
                // The inverse of the pairing in zrutf16to8: 0x1F600 leaves 0xF600, whose top ten
                // bits 0x3D give D83D and low ten 0x200 give DE00.
                out[stored] = static_cast<uint16_t>(0xD800 + ((c.value - 0x10000) >> 10));
                out[stored + 1] = static_cast<uint16_t>(0xDC00 + ((c.value - 0x10000) & 0x3FF));
            } else {
                out[stored] = static_cast<uint16_t>(c.value);
            }
            stored += units;
        } else if (writing) {
            zrlog__print(kUtf8Tag, ZRLOG_WARNING, "No more room converting UTF-8 to UTF-16!\n");
            break;
        } else {
            // Reached only when measuring, since running out of room leaves the loop.
            stored += units;
        }
        i += static_cast<size_t>(c.length);
    }
    if (room > 0) out[stored] = 0;
    return static_cast<int64_t>(stored + 1);
}

// Answers the bytes including the terminator, or 0 when there is no room even for that. A null
// `out` measures. Bytes from 0x80 up become two: E9 turns into C3 A9.
int64_t zrlatin1to8(const char* bytes, int64_t length, char* out, size_t room) {
    if (!bytes || length < -1) return ZR_EINVAL;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes);
    size_t n = length < 0 ? strlen(bytes) : static_cast<size_t>(length);
    size_t written = 0;
    if (!out) {
        for (size_t i = 0; i < n && p[i] != 0; ++i) written += p[i] < 0x80 ? 1 : 2;
        return static_cast<int64_t>(written + 1);
    }
    if (room == 0) {
        zrlog__print(kUtf8Tag, ZRLOG_ERROR, "No more room for null-terminator!\n");
        return 0;
    }
    for (size_t i = 0; i < n && p[i] != 0; ++i) {
        size_t len = p[i] < 0x80 ? 1 : 2;
        // On equality the terminator would no longer fit, so the output ends before this
        // character.
        if (written + len >= room) {
            zrlog__print(kUtf8Tag, ZRLOG_ERROR, "No more room converting Latin-1 to UTF-8!\n");
            break;
        }
        putUtf8(out + written, p[i]);
        written += len;
    }
    out[written] = '\0';
    return static_cast<int64_t>(written + 1);
}

// Counts units, not characters: a surrogate pair counts as 2. The text must end with a zero unit;
// null counts as empty.
size_t zrutf16len(const uint16_t* text) {
    if (!text) return 0;
    size_t n = 0;
    while (text[n] != 0) ++n;
    return n;
}
