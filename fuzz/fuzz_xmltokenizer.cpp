// XML tokenizer: a document fed whole and in pieces (cut points from the input's first bytes)
// must give the same callbacks and result; unescaping each text must stay within it.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/zrxml.h"

namespace {

void onDocStart(zrxmlparser_s*, void* user) {
    *static_cast<std::string*>(user) += "{";
}
void onDocEnd(zrxmlparser_s*, void* user) {
    *static_cast<std::string*>(user) += "}";
}
// Attributes arrive as a flat list of name and value pointers ended by a null, hence the step of
// two.
void onStart(zrxmlparser_s*, const char* name, const char** attributes, void* user) {
    auto* s = static_cast<std::string*>(user);
    *s += std::string("<") + name;
    int count = 0;
    for (const char** a = attributes; *a; a += 2, ++count)
        *s += std::string(" ") + a[0] + "=" + a[1];
    if (count > ZRXML_ATTRIBUTES_MAX) __builtin_trap();
    *s += ">";
}
void onEnd(zrxmlparser_s*, const char* name, void* user) {
    *static_cast<std::string*>(user) += std::string("</") + name + ">";
}
// Unescaping works in place, so it runs on a terminated copy. It may only shorten the text and
// must leave a terminator at the new length. The log gets the raw text.
void onText(zrxmlparser_s*, const char* text, size_t length, void* user) {
    std::vector<char> copy(text, text + length);
    copy.push_back('\0');
    size_t n = length;
    zrxml__unescape(copy.data(), &n);
    if (n > length || copy[n] != '\0') __builtin_trap();
    *static_cast<std::string*>(user) += "'" + std::string(text, length) + "'";
}
const zrxmlcallbacks_s kCallbacks = {onDocStart, onDocEnd, onStart, onEnd, onText};

// Feeds the document up to each cut in turn and then to its end, so an empty cut list means one
// feed. Cuts must ascend and not exceed size, as each piece's length is an unsigned difference.
int run(const char* doc, size_t size, const std::vector<size_t>& cuts, std::string* events) {
    zrxmlparser_s parser;
    zrxml__parserInit(&parser);
    std::string held;
    size_t given = 0;
    int rc = 0;
    std::vector<size_t> ends = cuts;
    ends.push_back(size);
    for (size_t end : ends) {
        held.append(doc + given, end - given);
        given = end;
        // A new buffer of exactly the held bytes for each call: a read past them can be caught,
        // and the parser cannot rely on the address of an earlier piece.
        std::vector<char> buffer(held.begin(), held.end());
        size_t length = buffer.size();
        // The length goes in as the bytes offered and comes back as the bytes consumed; the
        // remainder stays in held and precedes the next piece.
        rc = zrxml__parse(&parser, buffer.data(), &length, &kCallbacks, events);
        if (length > buffer.size()) __builtin_trap();
        if (rc < 0) break;
        held.erase(0, length);
    }
    return rc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > 8192) return 0;
    const char* doc = reinterpret_cast<const char*>(data) + 2;
    size_t n = size - 2;
    std::vector<size_t> cuts;
    // Both cuts lie in 0 to n and are sorted for run(). With n 10, bytes 18 and 3 give 7 and 3, so
    // the pieces end at 3, 7 and 10.
    size_t a = data[0] % (n + 1), b = data[1] % (n + 1);
    cuts.push_back(a < b ? a : b);
    cuts.push_back(a < b ? b : a);
    std::string whole, split;
    int rcWhole = run(doc, n, {}, &whole);
    int rcSplit = run(doc, n, cuts, &split);
    if (rcWhole != rcSplit || whole != split) __builtin_trap();
    return 0;
}
