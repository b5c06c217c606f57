// Header-block line splitter: the input is fed whole and split at a point taken from its first
// byte; both must give the same callbacks and result, and never touch bytes outside the buffer.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/zrhttputil.h"

namespace {

struct Log {
    std::string events;
};
int onFirst(zrhttp_lineparser_s*, char* line, void* user) {
    static_cast<Log*>(user)->events += std::string("F:") + line + "\n";
    return 0;
}
int onHeader(zrhttp_lineparser_s*, char* name, char* value, void* user) {
    static_cast<Log*>(user)->events += std::string("H:") + name + "=" + value + "\n";
    return 0;
}
int onEnd(zrhttp_lineparser_s*, char* buffer, void*, size_t* count, void* user) {
    static_cast<Log*>(user)->events += "E\n";  // the body held so far depends on the split
    return 0;
}
const zrhttp_linecallbacks_s kCallbacks = {onFirst, onHeader, onEnd};

int run(const uint8_t* data, size_t size, size_t cut, Log* log) {
    zrhttp_lineparser_s state;
    zrhttp__lineParserInit(&state);
    std::vector<char> buffer(size + 1, 0);
    size_t held = 0;
    int rc = -2;
    size_t given = 0;
    for (size_t to : {cut, size}) {
        memcpy(buffer.data() + held, data + given, to - given);
        held += to - given;
        given = to;
        rc = zrhttp__parseLines(&state, buffer.data(), nullptr, &held, &kCallbacks, log);
        if (held > size) __builtin_trap();
        if (rc != -2) break;
    }
    // What follows the header block: the unconsumed bytes and whatever was not fed yet.
    log->events += "B:" + std::string(buffer.data(), held) +
                   std::string(reinterpret_cast<const char*>(data) + given, size - given);
    return rc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 8192) return 0;
    size_t cut = data[0] % (size + 1);
    Log whole, split;
    int a = run(data, size, size, &whole);
    int b = run(data, size, cut, &split);
    if (a != b || whole.events != split.events) __builtin_trap();
    return 0;
}
