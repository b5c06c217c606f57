// Chunked codec: the input is decoded whole and byte by byte (the same result, data and end
// position), and the decoded data, encoded again in chunks sized by the input, decodes back to
// itself.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/zrhttpcodec.h"

namespace {

// Decodes feeding at most `step` new bytes per call; answers the result, data and bytes used.
int decode(const char* in, size_t n, size_t step, std::string* out, size_t* used) {
    zrhttp_chunkdecoder_s d;
    zrhttp__chunkDecoderInit(&d);
    size_t pos = 0, avail = 0;
    for (;;) {
        avail = avail + step > n ? n : avail + step;
        size_t consumed = 0;
        const char* p = nullptr;
        size_t pn = 0;
        int rc = zrhttp__decodeChunked(&d, in + pos, avail - pos, &consumed, &p, &pn);
        if (consumed > avail - pos) __builtin_trap();
        if (rc == 1) {
            if (pn == 0 || p < in + pos || p + pn > in + pos + consumed) __builtin_trap();
            out->append(p, pn);
        }
        pos += consumed;
        if (rc == 0 || (rc < 0 && rc != -2) || (rc == -2 && avail == n)) {
            *used = pos;
            return rc;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return 0;
    const char* in = reinterpret_cast<const char*>(data);
    std::vector<char> copy(in, in + size);
    std::string a, b;
    size_t ua = 0, ub = 0;
    int ra = decode(copy.data(), size, size ? size : 1, &a, &ua);
    int rb = decode(copy.data(), size, 1, &b, &ub);
    if (ra != rb || (ra == 0 && (a != b || ua != ub))) __builtin_trap();

    std::string wire;
    size_t piece = size ? 1 + data[0] % 97 : 1;
    for (size_t i = 0; i < size; i += piece) {
        size_t n = size - i < piece ? size - i : piece;
        std::vector<char> out(n + ZRHTTP_CHUNK_HEAD_MAX + 2);
        int w = zrhttp__encodeChunk(in + i, n, out.data(), out.size());
        if (w < 0) __builtin_trap();
        wire.append(out.data(), size_t(w));
    }
    wire += ZRHTTP_LAST_CHUNK;
    std::string back;
    size_t used = 0;
    if (decode(wire.data(), wire.size(), 1 + size % 13, &back, &used) != 0 ||
        back != std::string(in, size) || used != wire.size())
        __builtin_trap();
    return 0;
}
