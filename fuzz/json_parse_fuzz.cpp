// JSON reader under arbitrary text: whole-text, split and stream parsing never read past the
// input or crash, and a document fed in two pieces gives the same answer as in one.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/ktjson.h"
#include "runtime/zrlog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zrlog__setLevel(0);
    if (size > 65536) return 0;
    std::vector<char> text(data, data + size);
    KTMap* whole = nullptr;
    const int rc = KTJSONParser__parseString(&whole, text.data(), int(size));
    if ((rc >= 0) != (whole != nullptr)) abort();
    if (whole) whole->dnref();

    const size_t split = size ? data[0] % size : 0;
    KTJSONParser parser;
    std::vector<char> buffer(data, data + split);
    int count = int(split);
    int rc1 = parser.feed(buffer.data(), &count);
    if (count < 0 || size_t(count) > split) abort();
    if (rc1 == 0 || rc1 == ZR_EAGAIN) {
        std::vector<char> rest(buffer.begin(), buffer.begin() + count);
        rest.insert(rest.end(), data + split, data + size);
        count = int(rest.size());
        int rc2 = parser.feed(rest.data(), &count);
        if (rc >= 0 && rc2 != 0) abort();
    }

    KTMemStream stream(KTMEMSTREAM_READ, text.data(), int(size), nullptr);
    KTMap* fromStream = nullptr;
    KTJSONParser__parseStream(&fromStream, &stream);
    if (fromStream) fromStream->dnref();
    return 0;
}
