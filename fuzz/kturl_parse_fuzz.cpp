// URL and qb URI parsing from untrusted text: parse, print, parse the print again.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/ktqburi.h"
#include "core/kturl.h"
#include "runtime/zrlog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zrlog__setLevel(0);
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.c_str();  // stop at an embedded zero, as a C caller would
    KTURL* url = nullptr;
    if (KTURL__newFromString(&url, text.c_str()) == 0) {
        char printed[2048];
        int n = url->toString(printed, sizeof printed);
        if (n >= 0) {
            // What is printed has no blank or line break and parses again.
            if (strpbrk(printed, " \r\n")) __builtin_trap();
            KTURL* again = nullptr;
            if (KTURL__newFromString(&again, printed) == 0) again->dnref();
        }
        IKTStr* str = url->toStringObject();
        if (str) str->dnref();
        url->dnref();
    }
    KTQBURI* uri = nullptr;
    if (KTQBURI__newFromString(&uri, text.c_str()) == 0) {
        IKTStr* str = uri->toStringObject();
        if (str) str->dnref();
        uri->dnref();
    }
    KTClientClass__fromUserAgent(text.c_str());
    return 0;
}
