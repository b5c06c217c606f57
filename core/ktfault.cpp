// The RPC fault table's texts and the RPC answer's map from runtime results.
#include "core/ktfault.h"

#include "runtime/zrerror.h"

namespace {

struct Row {
    int code;
    const char* text;
};

#define KTFAULT_ROW(name, code, text) {code, text},
constexpr Row kRows[] = {KTFAULT_TABLE(KTFAULT_ROW)};
#undef KTFAULT_ROW

}  // namespace

const char* kterrcode__toString(int code) {
    for (const Row& row : kRows) {
        if (row.code == code) return row.text;
    }
    if (code <= 0) return zrstrerror(code);
    if (code <= 99) return zrstrerror(-code);
    return "UNSPECIFIED KTERRCODE!";
}

int ktfault__fromResult(int result) {
    if (result >= 0) return result;
    return result == ZR_ETIMEDOUT ? KTFAULT_TIMEOUT : KTFAULT_SERVER;
}
