// Percent-decoder and encoder on arbitrary bytes: no overrun, decode(encode(x)) == x, and a
// cut output is always terminated inside its room.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/zrhttputil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    const char* text = reinterpret_cast<const char*>(data);
    // Gives 0 to 31. The buffer has one byte more, a guard the decoder is not told about: a first
    // byte of 37 gives room 5, with the guard at small[5].
    size_t room = size > 0 ? data[0] % 32 : 0;
    std::vector<char> small(room + 1, '\x5A');
    int cut = KTURL__decodePathN(text, int(size), small.data(), room);
    if (room > 0 && !memchr(small.data(), '\0', room)) __builtin_trap();
    if (small[room] != '\x5A') __builtin_trap();

    std::vector<char> out(size + 1);
    int n = KTURL__decodePathN(text, int(size), out.data(), out.size());
    // The cut call must still report the full decoded length, not what it stored.
    if (n != cut || n > int(size)) __builtin_trap();

    for (int flags : {0, int(KTURL_COMPONENT), KTURL_NAME | KTURL_PLUS_FOR_BLANK}) {
        // The call without a buffer only measures; the second must report the same length, with
        // one byte added for the terminator.
        int need = KTURL__encodePathN(text, int(size), nullptr, 0, flags);
        std::vector<char> enc(size_t(need) + 1);
        if (KTURL__encodePathN(text, int(size), enc.data(), enc.size(), flags) != need)
            __builtin_trap();
        std::vector<char> dec(size + 1);
        if (KTURL__decodePathN(enc.data(), need, dec.data(), dec.size()) != int(size))
            __builtin_trap();
        // Compared by size, since the input may contain zero bytes.
        if (memcmp(dec.data(), text, size) != 0) __builtin_trap();
    }
    return 0;
}
