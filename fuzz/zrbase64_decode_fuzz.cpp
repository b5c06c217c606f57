// Base64 decoder under arbitrary text: never reads past the given length, never writes past the
// room, and every decoded value survives a round trip through the encoder.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/zrcodec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exactly sized copy without a terminator, so that any read past it is caught.
    std::vector<char> text(data, data + size);
    const int need = zrbase64__decode(text.data(), ptrdiff_t(size), nullptr, 0);
    if (need < 0) return 0;
    std::vector<uint8_t> out(static_cast<size_t>(need));
    if (zrbase64__decode(text.data(), ptrdiff_t(size), out.data(), out.size()) != need) abort();
    if (need > 0 && zrbase64__decode(text.data(), ptrdiff_t(size), out.data(), out.size() - 1) >= 0)
        abort();
    for (int flags = 0; flags < 4; ++flags) {
        const int room = zrbase64__encode(out.data(), out.size(), nullptr, 0, flags);
        std::vector<char> enc(static_cast<size_t>(room));
        const int n = zrbase64__encode(out.data(), out.size(), enc.data(), enc.size(), flags);
        if (n < 0) abort();
        std::vector<uint8_t> back(out.size());
        if (zrbase64__decode(enc.data(), n, back.data(), back.size()) != need) abort();
        if (back != out) abort();
    }
    return 0;
}
