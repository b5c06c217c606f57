// The media server's reading of a search datagram (any bytes from the network): the target it
// takes stays inside the datagram and within one line, the spread stays within its bound.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "media/ktupnpms.h"
#include "runtime/zrlog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zrlog__setLevel(0);
    std::string target;
    int mx = -1;
    const bool search = KTUPNPMS__readSearch(data, size, &target, &mx);
    if (!search) return 0;
    if (size < 9 || memcmp(data, "M-SEARCH ", 9) != 0) __builtin_trap();
    if (mx < 0 || mx > KTUPNPMS_MX_MAX_SECONDS) __builtin_trap();
    if (target.size() > size || target.find_first_of("\r\n") != std::string::npos) __builtin_trap();
    if (!target.empty() && (target[0] == ' ' || target[0] == '\t')) __builtin_trap();
    // The same bytes read the same way, with or without the outs.
    std::string again;
    if (!KTUPNPMS__readSearch(data, size, &again, nullptr) || again != target) __builtin_trap();
    return 0;
}
