// String objects and the bounded text helpers.
#include "core/ktstr.h"

#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

#include "runtime/zrerror.h"
#include "runtime/zrlog.h"

// The out pointer is untyped, so each case casts to the wanted base first: the two faces sit at
// different addresses inside one object. IKTObj and IKTStr share the IKTStr address.
int KTStr::getifc(unsigned iid, void** out) {
    switch (iid) {
        case KTTYPE_IID_IKTOBJ:
        case KTTYPE_IID_IKTSTR:
            return KTObj__answer(static_cast<IKTStr*>(this), out);
        case KTTYPE_IID_IKTRPCARGUMENTVALUE:
            return KTObj__answer(static_cast<IKTRPCArgumentValue*>(this), out);
        default:
            return ZR_ENOENT;
    }
}

// Both pointers and the tag are checked before anything is stored, which keeps the two
// out-parameters unchanged on failure. A caller that passes KTTYPE_ANY finds the tag rewritten to
// KTTYPE_STRING. The const is cast away only to fit the void** signature; the text is still
// read-only.
int KTStr::getRPCArgumentValue(unsigned* kttype, void** value) {
    if (!kttype || !value) return ZR_EINVAL;
    if (*kttype == KTTYPE_ANY) {
        *kttype = KTTYPE_STRING;
    } else if (*kttype != KTTYPE_STRING) {
        return ZR_EINVAL;
    }
    *value = const_cast<char*>(text_);
    return 0;
}

KTStrHeap::KTStrHeap(const char* text) {
    if (!text) return;
    // The copy comes from malloc, to match the free in the destructor.
    text_ = strdup(text);
    if (!text_) zrlog__print("KTSTR", ZRLOG_ERROR, "Out of memory copying a string\n");
}

KTStrHeap::~KTStrHeap() {
    // This serves copied and adopted texts alike, which is why an adopted block must come from
    // malloc. A null text is fine, since free ignores it.
    free(const_cast<char*>(text_));
}

KTStrHeap* KTStrHeap__adopt(char* text) {
    // When the nothrow new answers null, the constructor has not run, so nobody has taken the text
    // and the caller still has to free it.
    return new (std::nothrow) KTStrHeap(text, KTStrHeap::Adopt{});
}

KTStrSA::KTStrSA(KTStringAllocator* allocator, const char* text, int length) {
    if (!text || !allocator) return;
    // Every negative length becomes -1 before it reaches the allocator.
    text_ = allocator->allocString(text, length < 0 ? -1 : length);
    if (!text_) {
        zrlog__print("KTSTR", ZRLOG_ERROR, "Out of memory copying a string\n");
        return;
    }
    // The allocator is noted and counted only once the copy exists. On the earlier returns
    // allocator_ stays null, so the destructor gives back no reference it never took.
    allocator_ = allocator;
    allocator_->saupref();
}

KTStrSA::~KTStrSA() {
    // The text lives in the allocator, so it must not be used after this release, which may be the
    // last one.
    if (allocator_) allocator_->sadnref();
}

int KTStr__copyOut(char* buf, int len, const char* text, int textLength) {
    if (!text) return 0;
    size_t full = textLength < 0 ? strlen(text) : (size_t)textLength;
    if (buf && len > 0) {
        // One byte is kept for the terminator. "hello" into 4 bytes: full is 5, n becomes 3, buf
        // holds "hel" and the answer is 5. With len 5 the text is still cut, to "hell"; it needs
        // 6.
        size_t n = full < (size_t)len ? full : (size_t)len - 1;
        memcpy(buf, text, n);
        buf[n] = '\0';
    }
    return (int)full;
}

namespace {

int formatInto(char* buf, int len, const char* format, va_list args) {
    char scratch[256];
    // Measuring shares the limit of the scratch buffer: a text of 256 characters or more answers
    // -1, not its length.
    if (!buf) {
        buf = scratch;
        len = sizeof scratch;
    }
    if (len <= 0) return -1;
    int n = vsnprintf(buf, (size_t)len, format, args);
    // vsnprintf answers the length the whole text would need, so n equal to len already means the
    // last character gave way to the terminator.
    if (n < 0 || n >= len) return -1;
    return n;
}

}  // namespace

int KTStr__format(char* buf, int len, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = formatInto(buf, len, format, args);
    va_end(args);
    return n;
}

namespace {

// The number of decimal digits of v.
int decimalDigits(uint64_t v) {
    // The entry at 0 is 0 and not 1, so that v = 0 is not taken as below its power and counts as
    // one digit.
    static constexpr uint64_t kPowers[] = {0,
                                           10ull,
                                           100ull,
                                           1000ull,
                                           10000ull,
                                           100000ull,
                                           1000000ull,
                                           10000000ull,
                                           100000000ull,
                                           1000000000ull,
                                           10000000000ull,
                                           100000000000ull,
                                           1000000000000ull,
                                           10000000000000ull,
                                           100000000000000ull,
                                           1000000000000000ull,
                                           10000000000000000ull,
                                           100000000000000000ull,
                                           1000000000000000000ull,
                                           10000000000000000000ull};
    // An estimate from the bit length (log10(2) ~ 1233 / 4096), one below at most.
    const int estimate = ((64 - __builtin_clzll(v | 1)) * 1233) >> 12;
    // For 999 and 1000 the bit length is 10, and 10 * 1233 >> 12 is 3. 999 is below kPowers[3] =
    // 1000 and gets 3 digits; 1000 is not and gets 4. The largest 64-bit value gives estimate 19,
    // the last entry, and 20 digits.
    return estimate + 1 - (v < kPowers[estimate] ? 1 : 0);
}

// v in decimal, two digits a step from the end, into buf (room for its digits and a NUL).
int writeDecimal(char* buf, uint64_t v, bool negative) {
    static constexpr char kPairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    if (negative) *buf++ = '-';
    const int n = decimalDigits(v);
    char* at = buf + n;
    *at = '\0';
    // 12345 has 5 digits: "45" goes to offset 3, "23" to offset 1, and the 1 left over is written
    // below at offset 0.
    while (v >= 100) {
        at -= 2;
        memcpy(at, kPairs + 2 * (v % 100), 2);
        v /= 100;
    }
    if (v >= 10) {
        memcpy(at - 2, kPairs + 2 * v, 2);
    } else {
        // This also writes the single "0" for v = 0, which never enters the loop.
        at[-1] = char('0' + v);
    }
    return n + (negative ? 1 : 0);
}

// The text of one integer as "%d" and its kin would make it, without the format parser: record
// answers write several numbers per entry. Placed as vsnprintf places text, truncated included.
template <typename T>
int formatInteger(char* buf, int len, T value) {
    // Room for any 64-bit number: written in place, as records write several numbers each.
    if (buf && len > 20) {
        bool negative = false;
        if constexpr (std::is_signed_v<T>) negative = value < 0;
        // The magnitude in unsigned arithmetic: the most negative value has no positive twin.
        const uint64_t magnitude =
            negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
        return writeDecimal(buf, magnitude, negative);
    }
    char digits[24];
    // 24 bytes hold every 64-bit number, so the conversion cannot run out of room and ec needs no
    // look. to_chars writes no terminator.
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    const int n = int(end - digits);
    if (!buf) return n;  // measured, as in the scratch of formatInto
    if (len <= 0) return -1;
    // 12345 into 4 bytes leaves "123" terminated and answers -1, just as formatInto does.
    const int kept = n < len ? n : len - 1;
    memcpy(buf, digits, size_t(kept));
    buf[kept] = '\0';
    return n < len ? n : -1;
}

}  // namespace

int KTStr__formatInt(char* buf, int len, int value) {
    return formatInteger(buf, len, value);
}

int KTStr__formatUInt(char* buf, int len, unsigned value) {
    return formatInteger(buf, len, value);
}

int KTStr__formatInt64(char* buf, int len, int64_t value) {
    return formatInteger(buf, len, static_cast<long long>(value));
}

int KTStr__formatUInt64(char* buf, int len, uint64_t value) {
    return formatInteger(buf, len, static_cast<unsigned long long>(value));
}

int KTStr__formatDouble(char* buf, int len, double value) {
    // "%lf" gives six decimals: 1.5 becomes "1.500000".
    return KTStr__format(buf, len, "%lf", value);
}

int KTStr__formatHex16(char* buf, int len, const unsigned char* bytes) {
    // Null bytes leave buf untouched. A full answer needs 33 bytes of room, 32 digits and the
    // terminator.
    if (!bytes) return ZR_EINVAL;
    return KTStr__format(
        buf, len, "%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x", bytes[0],
        bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9],
        bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
}
