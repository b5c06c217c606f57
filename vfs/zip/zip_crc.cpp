// CRC-32 of streamed entries: folded with carry-less multiplication where the processor has it,
// which takes the checksum at several times the table method's rate; zlib's otherwise and for
// the short ends.
#include <zlib.h>

#include "vfs/zip/zipint.h"

#if defined(__x86_64__)
#include <immintrin.h>

namespace {

#define QB_CLMUL __attribute__((target("pclmul,sse4.1")))

QB_CLMUL inline __m128i load(const uint8_t* at) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// x times its two constants (high and low halves), plus the next 128 bits.
QB_CLMUL inline __m128i fold(__m128i x, __m128i k, __m128i next) {
    const __m128i high = _mm_clmulepi64_si128(x, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), high), next);
}

// Folds 64 bytes at a time in four lanes, then one lane, then reduces to 32 bits (Barrett), on
// the bit-reflected polynomial 0x104C11DB7. `crc` and the answer are the register (not
// complemented); len is at least 64; the last len % 16 bytes are left to zlib.
QB_CLMUL uint32_t foldCrc(uint32_t crc, const uint8_t* p, size_t len) {
    // x^(4*128+32) and x^(4*128-32) mod P, x^(128+32) and x^(128-32), x^64, and P' with mu.
    const __m128i k1k2 = _mm_set_epi64x(0x00000001c6e41596LL, 0x0000000154442bd4LL);
    const __m128i k3k4 = _mm_set_epi64x(0x00000000ccaa009eLL, 0x00000001751997d0LL);
    const __m128i k5 = _mm_set_epi64x(0, 0x0000000163cd6124LL);
    const __m128i poly = _mm_set_epi64x(0x00000001f7011641LL, 0x00000001db710641LL);
    const __m128i low32 = _mm_set_epi32(0, 0, 0, -1);
    __m128i x0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(int(crc)));
    __m128i x1 = load(p + 16), x2 = load(p + 32), x3 = load(p + 48);
    p += 64;
    len -= 64;
    for (; len >= 64; p += 64, len -= 64) {
        x0 = fold(x0, k1k2, load(p));
        x1 = fold(x1, k1k2, load(p + 16));
        x2 = fold(x2, k1k2, load(p + 32));
        x3 = fold(x3, k1k2, load(p + 48));
    }
    x0 = fold(x0, k3k4, x1);
    x0 = fold(x0, k3k4, x2);
    x0 = fold(x0, k3k4, x3);
    for (; len >= 16; p += 16, len -= 16) x0 = fold(x0, k3k4, load(p));
    // 128 bits to 64, 64 to 32, then the Barrett reduction.
    x0 = _mm_xor_si128(_mm_srli_si128(x0, 8), _mm_clmulepi64_si128(x0, k3k4, 0x10));
    x0 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x0, low32), k5, 0x00),
                       _mm_srli_si128(x0, 4));
    __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x0, low32), poly, 0x10);
    t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), poly, 0x00);
    const uint32_t folded = uint32_t(_mm_extract_epi32(_mm_xor_si128(x0, t), 1));
    return ~uint32_t(crc32_z(~folded, p, len));
}

bool hasClmul() {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    }();
    return has;
}

}  // namespace

uint32_t zipCrc__update(uint32_t crc, const void* data, size_t len) {
    const auto* p = static_cast<const uint8_t*>(data);
    if (len < 64 || !hasClmul()) return uint32_t(crc32_z(crc, p, len));
    return ~foldCrc(~crc, p, len);
}

#else

uint32_t zipCrc__update(uint32_t crc, const void* data, size_t len) {
    return uint32_t(crc32_z(crc, static_cast<const Bytef*>(data), len));
}

#endif
