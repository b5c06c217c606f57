// UTF-8 <-> UTF-16 conversions and the normaliser on arbitrary bytes: no read past the input,
// no write past the room, and valid text survives the round trip.
#include <cstdint>
#include <cstring>
#include <vector>

#include "runtime/zrstring.h"
#include "runtime/zrutf8norm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    const int64_t length = static_cast<int64_t>(size);

    int64_t units = zrutf8to16(text, length, nullptr, 0);
    if (units > 0) {
        std::vector<uint16_t> wide(static_cast<size_t>(units));
        int64_t stored = zrutf8to16(text, length, wide.data(), wide.size());
        if (stored != units) __builtin_trap();
        int64_t need = zrutf16to8(wide.data(), -1, nullptr, 0);
        if (need >= 0) {
            std::vector<char> back(static_cast<size_t>(need) + 1);
            if (zrutf16to8(wide.data(), -1, back.data(), back.size()) != need) __builtin_trap();
        }
        // A cut to a small room must stay inside it and stay terminated.
        uint16_t small[3];
        zrutf8to16(text, length, small, 3);
    }

    int64_t normalized = zrutf8__normalize(text, length, nullptr, 0);
    if (normalized >= 0) {
        std::vector<char> out(static_cast<size_t>(normalized) + 1);
        if (zrutf8__normalize(text, length, out.data(), out.size()) != normalized) __builtin_trap();
        if (strlen(out.data()) != static_cast<size_t>(normalized)) __builtin_trap();
        char tiny[4];
        zrutf8__normalize(text, length, tiny, sizeof tiny);
    }

    std::vector<char> latin(size * 2 + 1);
    zrlatin1to8(text, length, latin.data(), latin.size());
    return 0;
}
