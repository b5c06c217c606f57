// Head parser: the input (after a first byte that picks the message kind and a split point) is
// parsed whole and fed in two pieces; both must agree, and every span must lie inside the head.
#include <cstdint>
#include <cstring>
#include <vector>

#include "runtime/zrhttpcodec.h"

namespace {

void checkSpan(const zrhttp_span_s& s, size_t limit) {
    if (size_t(s.offset) + s.length > limit) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > 16384) return 0;
    int kind = (data[0] & 1) ? ZRHTTP_RESPONSE : ZRHTTP_REQUEST;
    const char* bytes = reinterpret_cast<const char*>(data + 1);
    size_t n = size - 1;
    size_t cut = data[0] % (n + 1);
    // A copy of exactly the bytes given, so any read past them is caught.
    std::vector<char> first(bytes, bytes + cut);
    zrhttp_head_s whole, split;
    zrhttp__headInit(&whole, kind, 8192);
    zrhttp__headInit(&split, kind, 8192);
    int a = zrhttp__parseHead(&whole, bytes, n);
    int b = zrhttp__parseHead(&split, first.data(), first.size());
    if (b == -2) b = zrhttp__parseHead(&split, bytes, n);
    if (a != b) __builtin_trap();
    if (a == 0) {
        if (whole.length > n || whole.length != split.length || whole.flags != split.flags ||
            whole.fieldCount != split.fieldCount || whole.contentLength != split.contentLength)
            __builtin_trap();
        for (int i = 0; i < whole.fieldCount; ++i) {
            checkSpan(whole.fields[i].name, whole.length);
            checkSpan(whole.fields[i].value, whole.length);
        }
        checkSpan(whole.method, whole.length);
        checkSpan(whole.target, whole.length);
        checkSpan(whole.reason, whole.length);
        int64_t len;
        int framing = zrhttp__bodyFraming(&whole, data[0] & 2, &len);
        if (framing == ZRHTTP_BODY_LENGTH && len < 0) __builtin_trap();
        if (kind == ZRHTTP_REQUEST && framing == ZRHTTP_BODY_UNTIL_CLOSE) __builtin_trap();
        zrhttp__keepAlive(&whole);
        zrhttp__field(&whole, bytes, "content-length", nullptr);
    }
    return 0;
}
