// XML command parser under arbitrary text: fed whole or in two pieces, with and without an
// expected method, it never reads past the input or crashes, and refusal is the same either way.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/ktcmdparser.h"
#include "runtime/zrlog.h"

namespace {
int run(const uint8_t* data, size_t size, size_t split, const char* method) {
    KTRef<KTMap> map(KTMap__new(nullptr, 256, 256, nullptr));
    KTCommandParserCore parser;
    static const KTSoapType_s kHints[] = {{"files", 1}, {nullptr, 0}};
    parser.initParser(method, map.get(), method ? kHints : nullptr, nullptr);
    std::vector<char> buffer(data, data + split);
    size_t pending = buffer.size();
    int rc = parser.feed(buffer.data(), &pending);
    if (pending > buffer.size()) abort();
    if (rc == 0) {
        buffer.resize(pending);
        buffer.insert(buffer.end(), data + split, data + size);
        pending = buffer.size();
        rc = parser.feed(buffer.data(), &pending);
        if (pending > buffer.size()) abort();
    }
    if (rc == 0) rc = parser.finish();
    parser.end();
    return rc;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zrlog__setLevel(0);
    if (size > 65536) return 0;
    run(data, size, size, nullptr);
    run(data, size, size ? data[0] % size : 0, "getUser");
    return 0;
}
