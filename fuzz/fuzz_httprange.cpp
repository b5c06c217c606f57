// Range parser on arbitrary header values: stays within its room, and every stored range is one
// of the three valid forms.
#include <cstdint>
#include <string>

#include "runtime/zrhttputil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string value(reinterpret_cast<const char*>(data), size);
    zrhttp_range_s ranges[4];
    int room = size > 0 ? 1 + data[0] % 3 : 1;
    ranges[3] = {7, 7};
    int n = zrhttp__parseRange(value.c_str(), ranges, room);
    if (n < 0 || ranges[3].first != 7) __builtin_trap();
    for (int i = 0; i < n && i < room; ++i) {
        const zrhttp_range_s& r = ranges[i];
        bool suffix = r.first == -1 && r.last >= 0;
        bool open = r.first >= 0 && r.last == -1;
        bool closed = r.first >= 0 && r.last >= r.first;
        if (!suffix && !open && !closed) __builtin_trap();
    }
    // Dates ride along: whatever parses must format back to a date that parses to the same.
    int64_t ms = zrhttp__parseDate(value.c_str());
    if (ms != -6) {
        char text[64];
        if (zrhttp__formatDate(ms, text, sizeof text) < 0) __builtin_trap();
        if (zrhttp__parseDate(text) != ms) __builtin_trap();
    }
    return 0;
}
