// XML escaping, reference replacement and the in-place event-driven tokenizer.
#include "runtime/zrxml.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "runtime/zrerror.h"
#include "runtime/zrlog.h"

namespace {

// Escaping and reference replacement log under kTag, the tokenizer under kParseTag.
const char* const kTag = "ZRXML";
const char* const kParseTag = "XML";

// These four bytes are all the white space XML knows; a form feed or vertical tab counts as an
// ordinary character.
bool isSpace(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The escaped form of one byte: an entity, '_' or the byte itself (in *one).
const char* escapedPiece(unsigned char c, bool nameMode, char* one, size_t* length) {
    // A piece points either at a literal or at the caller's one-byte buffer, which gets no
    // terminator, so callers must go by *length.
    const char* piece = nullptr;
    switch (c) {
        case '&':
            piece = "&amp;";
            break;
        case '<':
            piece = "&lt;";
            break;
        case '>':
            piece = "&gt;";
            break;
        case '"':
            piece = "&quot;";
            break;
        case '\'':
            piece = "&#x27;";
            break;
        default:
            break;
    }
    if (piece) {
        *length = strlen(piece);
        return piece;
    }
    // The byte must arrive unsigned: 0xC3 is kept because it is at least 0x20, while as a negative
    // char it would turn into '_'. A tab (0x09) becomes '_' in both modes.
    bool keep = c == '\n' || c == '\r' || c >= 0x20;
    if (nameMode && c == ' ') keep = false;
    one[0] = keep ? static_cast<char>(c) : '_';
    *length = 1;
    return one;
}

// Stops at the first negative answer of the writer, so pieces written before it stay written; a
// positive answer counts as success.
int escapeTo(const char* text, bool nameMode, zrxml_writer_fn writer, void* context) {
    if (!text) {
        zrlog__print(kTag, ZRLOG_ERROR, "NOT ESCAPING NULL STRING\n");
        return -1;
    }
    if (!writer) return ZR_EINVAL;
    for (const char* p = text; *p; ++p) {
        char one[1];
        size_t length;
        const char* piece = escapedPiece(static_cast<unsigned char>(*p), nameMode, one, &length);
        int rc = writer(context, piece, length);
        if (rc < 0) return rc;
    }
    return 0;
}

int escapeInto(const char* text, bool nameMode, char* out, size_t room) {
    if (!text) {
        zrlog__print(kTag, ZRLOG_ERROR, "NOT ESCAPING NULL STRING\n");
        return -1;
    }
    if (!out || room == 0) return -1;
    size_t count = 0;
    for (const char* p = text; *p; ++p) {
        char one[1];
        size_t length;
        const char* piece = escapedPiece(static_cast<unsigned char>(*p), nameMode, one, &length);
        // The >= keeps one byte back for the terminator. With room 6, "&" fits as five bytes plus
        // the null; for "a&" the test is 1 + 5 >= 6, so out holds "a" and the answer is -1. An
        // entity is never cut in half.
        if (count + length >= room) {
            out[count] = '\0';
            return -1;
        }
        memcpy(out + count, piece, length);
        count += length;
    }
    out[count] = '\0';
    return static_cast<int>(count);
}

// Writes a code point as UTF-8; answers the byte count (1-4).
size_t putUtf8(uint32_t cp, char* out) {
    // Code points that UTF-8 may not carry, and 0, which would end the text early, are replaced
    // before the length is chosen, so they take the three bytes of U+FFFD.
    if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
    if (cp < 0x80) {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<char>(0xC0 | (cp >> 6));
        out[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    // Four bits go into the lead byte and six into each byte after it: U+20AC gives E2 82 AC.
    if (cp < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (cp >> 12));
        out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (cp >> 18));
    out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
}

// Reads the number of a numeric reference body ("#65", "#x41"); false when it is not one.
// Numbers past U+10FFFF saturate so that they become U+FFFD.
bool numericReference(const char* body, size_t length, uint32_t* cp) {
    // Needs '#' and at least one digit, so "#" and "#x" are refused. *cp is written only on
    // success; "#x41" runs 4, then 4 * 16 + 1 = 65.
    if (length < 2 || body[0] != '#') return false;
    size_t i = 1;
    int base = 10;
    if (body[1] == 'x' || body[1] == 'X') {
        base = 16;
        i = 2;
    }
    if (i >= length) return false;
    uint32_t value = 0;
    for (; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(body[i]);
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return false;
        value = value * base + digit;
        // Clamping after each digit keeps the next multiplication within 32 bits however long the
        // number is, and a clamped value can only clamp again.
        if (value > 0x10FFFF) value = 0x110000;
    }
    *cp = value;
    return true;
}

// Compares lengths first, so memcmp stays inside the unterminated body. The match is
// case-sensitive, and 0 can mean "no such name" because no entry stands for it.
char namedReference(const char* body, size_t length) {
    static const struct {
        const char* name;
        char c;
    } kNames[] = {{"amp", '&'}, {"apos", '\''}, {"quot", '"'}, {"lt", '<'}, {"gt", '>'}};
    for (const auto& entry : kNames) {
        if (strlen(entry.name) == length && memcmp(entry.name, body, length) == 0) return entry.c;
    }
    return 0;
}

}  // namespace

int zrxml__escapeTo(const char* text, zrxml_writer_fn writer, void* context) {
    return escapeTo(text, false, writer, context);
}

int zrxml__escapeNameTo(const char* text, zrxml_writer_fn writer, void* context) {
    return escapeTo(text, true, writer, context);
}

int zrxml__escape(const char* text, char* out, size_t room) {
    return escapeInto(text, false, out, room);
}

int zrxml__escapeName(const char* text, char* out, size_t room) {
    return escapeInto(text, true, out, room);
}

// One pass with a read index r and a write index w that never overtakes it. "a&lt;b" reads six
// bytes and leaves "a<b" with length 3. Replaced text is not scanned again, so "&amp;lt;" ends as
// "&lt;".
int zrxml__unescape(char* buffer, size_t* length) {
    if (!buffer || !length) return ZR_EINVAL;
    size_t n = *length;
    size_t r = 0, w = 0;
    int result = 0;
    while (r < n) {
        if (buffer[r] != '&') {
            buffer[w++] = buffer[r++];
            continue;
        }
        size_t k = r + 1;
        while (k < n && buffer[k] != ';' && !isSpace(static_cast<unsigned char>(buffer[k]))) ++k;
        if (k >= n) {  // cut off by the end of the text: dropped
            r = n;
            break;
        }
        if (buffer[k] != ';') {
            // Not a reference after all: keep the rest as it is rather than lose it.
            memmove(buffer + w, buffer + r, n - r);
            w += n - r;
            r = n;
            result = -1;
            break;
        }
        const char* body = buffer + r + 1;
        size_t bodyLength = k - r - 1;
        uint32_t cp;
        if (char c = namedReference(body, bodyLength)) {
            buffer[w++] = c;
        } else if (numericReference(body, bodyLength, &cp)) {
            // The reference is at least as long as its UTF-8 form, so w stays behind r.
            w += putUtf8(cp, buffer + w);
        } else {
            // The copy is cut to 63 bytes for the log, while the logged length is that of the
            // whole reference with '&' and ';'. As w does not move, the reference vanishes from
            // the text.
            char shown[64];
            size_t len = k - r + 1;
            size_t copy = len < sizeof shown - 1 ? len : sizeof shown - 1;
            memcpy(shown, buffer + r, copy);
            shown[copy] = '\0';
            zrlog__print(kTag, ZRLOG_WARNING, "UNHANDLED ESCAPE SEQUENCE: %d at %s\n", int(len),
                         shown);
        }
        r = k + 1;
    }
    // With nothing replaced w equals the old length, which is why the buffer needs one byte beyond
    // it.
    buffer[w] = '\0';
    *length = w;
    return result;
}

// ---- Tokenizer
// -----------------------------------------------------------------------------------

namespace {

// Stands in for a null callback table, so the code below tests single members only.
const zrxmlcallbacks_s kNoCallbacks = {};
char kEmpty[1] = "";

// Offsets into the input, ends exclusive. The value offsets mean something only when hasValue is
// set.
struct Attribute {
    size_t name, nameEnd, value, valueEnd;
    bool hasValue;
};

// Answers n when only white space is left, which callers take as "more input needed".
size_t skipSpace(const char* in, size_t i, size_t n) {
    while (i < n && isSpace(static_cast<unsigned char>(in[i]))) ++i;
    return i;
}

// A start tag found complete within the held bytes, before anything was written.
struct StartTag {
    size_t nameEnd;
    size_t close;  // index of its '>'
    // Set for "<x/>"; close is then still the index of '>', not of '/'.
    bool empty;
    Attribute attributes[ZRXML_ATTRIBUTES_MAX];
    int count;
    // Leads to a warning only; the element is reported with the attributes that were kept.
    bool dropped;
};

// Scans the start tag at in[lt] == '<' without writing; false when it is not complete yet.
bool scanStartTag(const char* in, size_t lt, size_t n, StartTag* tag) {
    // For "<a b='1' c>" with lt 0 this finds nameEnd 2, b at 3 to 4 with its value at 6 to 7, c at
    // 9 to 10 without a value, and close 10. After a false answer the tag's content is not to be
    // used.
    size_t i = lt + 1;
    while (i < n && !isSpace(static_cast<unsigned char>(in[i])) && in[i] != '>' && in[i] != '/')
        ++i;
    tag->nameEnd = i;
    tag->count = 0;
    tag->dropped = false;
    for (;;) {
        i = skipSpace(in, i, n);
        if (i >= n) return false;
        if (in[i] == '>') {
            tag->close = i;
            tag->empty = false;
            return true;
        }
        if (in[i] == '/') {
            // A '/' as the last held byte could still become "/>", so the decision waits for more
            // input.
            if (i + 1 >= n) return false;
            if (in[i + 1] == '>') {
                tag->close = i + 1;
                tag->empty = true;
                return true;
            }
            ++i;  // a stray '/'
            continue;
        }
        // Each pass moves forward: the byte here is not white space, '>' or '/', so it is either
        // taken into the name or is the '=' handled below.
        Attribute a{};
        a.name = i;
        while (i < n && !isSpace(static_cast<unsigned char>(in[i])) && in[i] != '=' &&
               in[i] != '>' && in[i] != '/')
            ++i;
        a.nameEnd = i;
        size_t j = skipSpace(in, i, n);
        if (j >= n) return false;
        if (in[j] == '=') {
            j = skipSpace(in, j + 1, n);
            if (j >= n) return false;
            if (in[j] == '"' || in[j] == '\'') {
                // Only the same quote character ends the value, so a '>' or the other quote inside
                // it belongs to the value and does not close the tag.
                const void* q = memchr(in + j + 1, in[j], n - j - 1);
                if (!q) return false;
                a.value = j + 1;
                a.valueEnd = static_cast<size_t>(static_cast<const char*>(q) - in);
                i = a.valueEnd + 1;
            } else {
                // An unquoted value keeps its slashes unless '>' follows: in "<a b=x/y/>" the
                // value is "x/y".
                a.value = j;
                while (j < n && !isSpace(static_cast<unsigned char>(in[j])) && in[j] != '>' &&
                       !(in[j] == '/' && j + 1 < n && in[j + 1] == '>')) {
                    if (in[j] == '/' && j + 1 >= n) return false;  // "/>" or more value?
                    ++j;
                }
                if (j >= n) return false;
                a.valueEnd = j;
                i = j;
            }
            a.hasValue = true;
        }
        // Scanning goes on past the limit, since the closing '>' must still be found.
        if (tag->count < ZRXML_ATTRIBUTES_MAX)
            tag->attributes[tag->count++] = a;
        else
            tag->dropped = true;
    }
}

void endDocument(zrxmlparser_s* parser, const zrxmlcallbacks_s* cb, void* user) {
    // Set before the callback; it is what ends the loops of zrxml__parse and zrxml__parseStream.
    parser->ended = 1;
    if (cb->documentEnd) cb->documentEnd(parser, user);
}

// Handles the complete start tag at in[lt]; answers the index after its '>'.
size_t startElement(zrxmlparser_s* parser, char* in, size_t lt, StartTag* tag,
                    const zrxmlcallbacks_s* cb, void* user) {
    // Room for a name and a value per attribute and the closing null: 99 pointers for 49
    // attributes.
    const char* attributes[2 * ZRXML_ATTRIBUTES_MAX + 1];
    int k = 0;
    // Terminators go in only now: every position was found before the first write.
    for (int i = 0; i < tag->count; ++i) {
        Attribute& a = tag->attributes[i];
        // The terminator lands on the delimiter after the name or value, which can be the tag's
        // own '>'. The bytes can't be scanned again afterwards, so the caller must count the tag
        // as consumed.
        in[a.nameEnd] = '\0';
        attributes[k++] = in + a.name;
        if (a.hasValue) {
            in[a.valueEnd] = '\0';
            attributes[k++] = in + a.value;
        } else {
            attributes[k++] = kEmpty;
        }
    }
    attributes[k] = nullptr;
    in[tag->nameEnd] = '\0';
    const char* name = in + lt + 1;
    if (tag->dropped)
        zrlog__print(kParseTag, ZRLOG_WARNING, "element <%s>: attributes past %d dropped\n", name,
                     ZRXML_ATTRIBUTES_MAX);
    // documentStart comes before the root's elementStart and already finds rootName filled; longer
    // names are cut to 49 characters.
    if (!parser->rootSeen) {
        parser->rootSeen = 1;
        size_t len = strnlen(name, ZRXML_NAME_MAX);
        memcpy(parser->rootName, name, len);
        parser->rootName[len] = '\0';
        if (cb->documentStart) cb->documentStart(parser, user);
    }
    if (cb->elementStart) cb->elementStart(parser, name, attributes, user);
    // An empty element gets its end at once and leaves depth alone. Depth 0 here means it is the
    // root, so "<r/>" alone yields all four document and element events.
    if (tag->empty) {
        if (cb->elementEnd) cb->elementEnd(parser, name, user);
        if (parser->depth == 0) endDocument(parser, cb, user);
    } else {
        ++parser->depth;
    }
    return tag->close + 1;
}

}  // namespace

int zrxml__parserInit(zrxmlparser_s* parser) {
    if (!parser) return ZR_EINVAL;
    // This clears callerBuffer, buffer and bufferSize too, so a caller that brings its own buffer
    // sets them after this call.
    memset(parser, 0, sizeof *parser);
    return 0;
}

int zrxml__parse(zrxmlparser_s* parser, char* input, size_t* length,
                 const zrxmlcallbacks_s* callbacks, void* user) {
    if (!parser || !length || (!input && *length > 0)) return ZR_EINVAL;
    const zrxmlcallbacks_s* cb = callbacks ? callbacks : &kNoCallbacks;
    size_t n = *length;
    size_t pos = 0;
    // pos moves only past what has been dealt with, so every break below leaves an unfinished
    // piece, from its '<' on, to the caller.
    while (pos < n && !parser->ended) {
        if (!parser->rootSeen) {
            pos = skipSpace(input, pos, n);
            if (pos >= n) break;
            // Before the root only white space, declarations and instructions may come. A lone '<'
            // at the end of the input is not judged yet.
            if (input[pos] != '<' || (pos + 1 < n && input[pos + 1] == '/')) {
                zrlog__print(kParseTag, ZRLOG_ERROR, "Bad XML input: %.*s!\n", int(pos + 1), input);
                *length = pos;
                return ZR_EUNSUPP;
            }
        } else {
            char* lt = static_cast<char*>(memchr(input + pos, '<', n - pos));
            if (!lt) break;  // text waits for the '<' that ends it
            size_t at = static_cast<size_t>(lt - input);
            if (at > pos && cb->text) {
                *lt = '\0';
                cb->text(parser, input + pos, at - pos, user);
                *lt = '<';  // the tag may still be incomplete and stay with the caller
            }
            // Moving to the '<' now keeps a text run already reported from being reported again
            // when its tag is completed by a later call.
            pos = at;
        }
        // The byte after '<' decides the kind of tag. This test also keeps n - pos - 2 below from
        // wrapping around.
        if (pos + 1 >= n) break;
        char kind = input[pos + 1];
        // Skipped up to the first '>' without a callback.
        if (kind == '!' || kind == '?') {
            const void* gt = memchr(input + pos + 2, '>', n - pos - 2);
            if (!gt) break;
            pos = static_cast<size_t>(static_cast<const char*>(gt) - input) + 1;
        } else if (kind == '/') {
            char* gt = static_cast<char*>(memchr(input + pos + 2, '>', n - pos - 2));
            if (!gt) break;
            // White space before '>' is cut off, so "</a >" reports "a". The null may overwrite
            // '>' itself, but gt still gives the position to go on from.
            char* name = input + pos + 2;
            char* nameEnd = gt;
            while (nameEnd > name && isSpace(static_cast<unsigned char>(nameEnd[-1]))) --nameEnd;
            *nameEnd = '\0';
            pos = static_cast<size_t>(gt - input) + 1;
            // The callback runs before depth falls: the end of a root with content sees depth 1,
            // while its start saw 0.
            if (cb->elementEnd) cb->elementEnd(parser, name, user);
            if (parser->depth > 0) --parser->depth;
            if (parser->depth == 0) endDocument(parser, cb, user);
        } else {
            StartTag tag;
            if (!scanStartTag(input, pos, n, &tag)) break;
            pos = startElement(parser, input, pos, &tag, cb, user);
        }
    }
    *length = pos;
    return 0;
}

int zrxml__parseStream(zrxmlparser_s* parser, zrxml_reader_fn reader, void* readerContext,
                       const zrxmlcallbacks_s* callbacks, void* user) {
    if (!parser || !reader) return ZR_EINVAL;
    // A caller's buffer keeps its unconsumed bytes in held from one call to the next; a buffer
    // allocated here starts empty and is freed at the end.
    if (parser->callerBuffer) {
        if (!parser->buffer || parser->bufferSize == 0) return -1;
    } else {
        parser->buffer = static_cast<char*>(malloc(ZRXML_STREAM_BUFFER));
        if (!parser->buffer) return ZR_ENOMEM;
        parser->bufferSize = ZRXML_STREAM_BUFFER;
        parser->held = 0;
    }
    char* buffer = parser->buffer;
    size_t size = parser->bufferSize;
    size_t held = parser->held <= size ? parser->held : 0;
    int result = 0;
    while (!parser->ended) {
        // The tokenizer has already seen these bytes and could not use them, and there is no room
        // left to read the rest of the piece.
        if (held == size) {
            zrlog__print(kParseTag, ZRLOG_ERROR,
                         "a tag or text run does not fit the %zu-byte buffer\n", size);
            result = ZR_ENOSPC;
            break;
        }
        int got = reader(readerContext, buffer + held, size - held);
        if (got < 0) {
            result = got;
            break;
        }
        // The end of input is not an error, even in the middle of the document; parser->ended
        // tells whether the root was closed.
        if (got == 0) break;
        // Checked before held grows, so a reader that claims more than its room cannot push the
        // indexes past the buffer.
        if (static_cast<size_t>(got) > size - held) {
            result = ZR_EINVAL;
            break;
        }
        held += static_cast<size_t>(got);
        size_t consumed = held;
        result = zrxml__parse(parser, buffer, &consumed, callbacks, user);
        // The rest moves to the front: with 10 bytes held and 7 consumed, 3 stay and the next read
        // starts at buffer + 3. This comes before the error test so that held also fits the buffer
        // after a failure.
        memmove(buffer, buffer + consumed, held - consumed);
        held -= consumed;
        if (result < 0) break;
    }
    parser->held = held;
    if (!parser->callerBuffer) {
        free(parser->buffer);
        parser->buffer = nullptr;
        parser->bufferSize = 0;
        parser->held = 0;
    }
    return result;
}
