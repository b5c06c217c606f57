// The JSON reader's state machine, string unescaping and the whole-text and stream wrappers.
#include "core/ktjson.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "core/ktstr.h"
#include "runtime/zrlog.h"
#include "runtime/zrstring.h"

namespace {

// Turns JSON text into a KTMap tree one byte at a time, with a stack of levels in place of
// recursion. feed runs step over a buffer; step opens a level through push for a key, value, array
// or object and closes it through popState, which stores the result in the level below. A token
// cut off by the buffer's end is kept by the caller and offered again with more bytes behind it.
// The two wrappers drive feed from a string or a stream and then fetch the tree with getMap. An
// error passed to fail sticks to the parser.
const char kTag[] = "KTJSON";

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}
// Bytes allowed in an unquoted key. A "-" or "." is not among them, so a key such as a-b has to be
// quoted.
bool isKeyChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
// Unquoted values also take "." and "-" (numbers), and "+" for exponents such as 1e+5.
bool isValueChar(char c) {
    return isKeyChar(c) || c == '.' || c == '-' || c == '+';
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Four hex digits at p (p has at least 4 bytes) as a UTF-16 unit, or -1.
int hexUnit(const char* p) {
    int v = 0;
    for (int i = 0; i < 4; ++i) {
        const int h = hexValue(p[i]);
        if (h < 0) return -1;
        // Each digit shifts the earlier ones up by four bits: "00E9" runs through 0, 0, 14 and 14
        // * 16 + 9 = 233.
        v = v * 16 + h;
    }
    return v;
}

// Replaces the escapes of text[0..length) in place (the result is never longer) and
// terminates it. Surrogate pairs become one 4-byte character; a lone surrogate and \u0000
// (which would cut the text) become U+FFFD. -6 for "\u" without four hex digits.
int unescape(char* text, int length, int* outLength) {
    // w never overtakes r, which is what lets the same buffer be read and written. The buffer
    // needs length + 1 bytes, because the terminator lands at text[length] when there was nothing
    // to shorten.
    int w = 0;
    for (int r = 0; r < length; ++r) {
        // A backslash that is the last byte has nothing to escape and is copied as it stands.
        if (text[r] != '\\' || r + 1 >= length) {
            text[w++] = text[r];
            continue;
        }
        const char c = text[++r];
        switch (c) {
            case 'b':
                text[w++] = '\b';
                break;
            case 'f':
                text[w++] = '\f';
                break;
            case 'n':
                text[w++] = '\n';
                break;
            case 'r':
                text[w++] = '\r';
                break;
            case 't':
                text[w++] = '\t';
                break;
            case 'u': {
                // r is on the "u" here, so the four digits must lie within length before hexUnit
                // reads them.
                if (length - (r + 1) < 4) return ZR_EINVAL;
                int unit = hexUnit(text + r + 1);
                if (unit < 0) return ZR_EINVAL;
                r += 4;
                uint32_t cp = uint32_t(unit);
                if (unit >= 0xD800 && unit <= 0xDBFF && length - (r + 1) >= 6 &&
                    text[r + 1] == '\\' && text[r + 2] == 'u') {
                    const int low = hexUnit(text + r + 3);
                    if (low >= 0xDC00 && low <= 0xDFFF) {
                        // Each half supplies ten bits. For D83D and DE00: 0x10000 + (0x3D << 10 =
                        // 0xF400) + 0x200 = 0x1F600. If the second unit is not a low surrogate, r
                        // stays put, so that escape is decoded by itself on the next round.
                        cp = 0x10000 + ((uint32_t(unit) - 0xD800) << 10) + (uint32_t(low) - 0xDC00);
                        r += 6;
                    }
                }
                if ((cp >= 0xD800 && cp <= 0xDFFF) || cp == 0) cp = 0xFFFD;
                // Six escape bytes (twelve for a pair) always hold the 1 to 4 bytes written.
                const int n = zrutf8__encodeChar(4, text + w, cp);
                if (n > 0) w += n;
                break;
            }
            default:
                // Covers the escaped quote, backslash and slash; an unknown escape likewise gives
                // the character without its backslash.
                text[w++] = c;
                break;
        }
    }
    text[w] = 0;
    *outLength = w;
    return 0;
}

}  // namespace

// The names are indexed by state value, so the table must keep the order of the state constants,
// and KTJSON_FINISHED must stay the last one for the range check to hold.
const char* KTJSONParser::stateName(int state) {
    static const char* const kNames[] = {
        "TOP",      "MAPSTART", "MAPKEY", "MAPKEYSEP", "MAPVAL",  "MAPSEP",  "ARRAYSTART",
        "ARRAYVAL", "ARRAYSEP", "TOKEN",  "TOKENVAL",  "QSTRING", "FINISHED"};
    if (state < 0 || state > KTJSON_FINISHED) return "UNKNOWN";
    return kNames[state];
}

// A constructor has no return value, so a failed allocation is kept in failed_ and comes back from
// feed.
KTJSONParser::KTJSONParser() {
    memset(levels_, 0, sizeof(levels_));
    allocator_ = new (std::nothrow) KTStringAllocator(1024, 1024);
    if (!allocator_) failed_ = ZR_ENOMEM;
}

// When parsing stopped midway, the open levels still hold their maps and lists. popState zeroes
// the slots it closes, so nothing is released twice here.
KTJSONParser::~KTJSONParser() {
    for (Level& l : levels_) {
        if (l.map) l.map->dnref();
        if (l.list) l.list->dnref();
    }
    if (top_) top_->dnref();
    if (allocator_) allocator_->sadnref();
}

// Gives the caller a reference of its own, so the map outlives the parser. Null until the opening
// brace has been read; from then on the map is available even while it is still being filled.
KTMap* KTJSONParser::getMap() {
    if (top_) top_->upref();
    return top_;
}

// Logs the stack depth, state, byte and stream offset, then stores rc in failed_, so later feed
// calls return it without parsing. Unprintable bytes are logged as "?".
int KTJSONParser::fail(int rc, const char* what, char c, int64_t offset) {
    const int state = depth_ >= 0 ? levels_[depth_].state : KTJSON_TOP;
    const char shown = (c >= 0x20 && c < 0x7f) ? c : '?';
    if (rc == ZR_ENOMEM && strcmp(what, "DEPTH EXCEEDED") == 0) {
        zrlog__print(kTag, ZRLOG_WARNING, "DEPTH EXCEEDED IN STATE %d - '%s': '%c' @ %d", depth_,
                     stateName(state), shown, int(offset));
    } else if (strcmp(what, "BAD CHARACTER") == 0) {
        zrlog__print(kTag, ZRLOG_WARNING, "BAD CHARACTER IN STATE %d - '%s': '%c' @ %d", depth_,
                     stateName(state), shown, int(offset));
    } else {
        zrlog__print(kTag, ZRLOG_WARNING, "%s IN STATE %d - '%s': '%c' @ %d", what, depth_,
                     stateName(state), shown, int(offset));
    }
    failed_ = rc;
    return rc;
}

// Opens a level above the current one and creates its container; a string level has none until
// finishToken sets its text. The depth check comes before depth_ moves, so a refused push leaves
// the stack as it was.
int KTJSONParser::push(int state, unsigned kttype, char c, int64_t offset) {
    if (depth_ + 1 >= KTJSON_MAX_LEVELS) return fail(ZR_ENOMEM, "DEPTH EXCEEDED", c, offset);
    Level& l = levels_[++depth_];
    memset(&l, 0, sizeof(l));
    l.state = state;
    l.kttype = kttype;
    if (kttype == KTTYPE_IID_IKTMAP) {
        l.map = top_ ? top_->newChildMap() : nullptr;
        if (!l.map) return fail(ZR_ENOMEM, "OUT OF MEMORY", c, offset);
    } else if (kttype == KTTYPE_IID_IKTITER) {
        l.list = new (std::nothrow)
            KTListIterator(nullptr, KTTYPE_IID_IKTOBJ, KTLISTITER_OWNLIST, nullptr);
        if (!l.list) return fail(ZR_ENOMEM, "OUT OF MEMORY", c, offset);
    }
    return 0;
}

// Closes the current level and hands its result down: a key's text becomes the parent's pending
// key, and a value goes into the parent's map under that key or to the end of its list.
int KTJSONParser::popState() {
    if (depth_ < 0) return ZR_EBADSTATE;
    Level l = levels_[depth_];
    // The slot is cleared once copied, leaving l as the sole holder of the level's references;
    // otherwise the destructor would drop them again.
    memset(&levels_[depth_], 0, sizeof(Level));
    --depth_;
    if (depth_ < 0) {
        // The top object: it stays in top_, which holds the reference.
        if (l.map) l.map->dnref();
        // Slot 0 is reused as an end marker, so blanks after the document are accepted and other
        // bytes are refused.
        levels_[0].state = KTJSON_FINISHED;
        depth_ = 0;
        levels_[0].kttype = KTTYPE_IID_IKTMAP;
        return 0;
    }
    Level& parent = levels_[depth_];
    int rc = 0;
    if (l.isKey) {
        parent.key = l.text;
    } else if (parent.kttype == KTTYPE_IID_IKTMAP && parent.map) {
        if (parent.key) {
            // A repeated key keeps the later value, placed at the end of the order.
            parent.map->removeKey(parent.key);
            if (l.kttype == KTTYPE_STRING) {
                rc = parent.map->setStringAtKey(parent.key, l.text ? l.text : "", 0);
            } else if (l.map) {
                rc = parent.map->setAtKey(parent.key, KTTYPE_IID_IKTMAP,
                                          static_cast<IKTMap*>(l.map), 0);
            } else if (l.list) {
                l.list->rewind();
                rc = parent.map->setAtKey(parent.key, KTTYPE_IID_IKTITER,
                                          static_cast<IKTIter*>(l.list), 0);
            }
            // A key serves one value; the next one has to come from a new key level.
            parent.key = nullptr;
        }
    } else if (parent.kttype == KTTYPE_IID_IKTITER && parent.list) {
        if (l.kttype == KTTYPE_STRING) {
            // The list was created for object items, so a string is wrapped in an object first.
            // append takes its own reference and KTRef drops the one from creation.
            KTRef<KTStrSA> s(new (std::nothrow) KTStrSA(allocator_, l.text ? l.text : "", -1));
            rc = s ? parent.list->append(static_cast<IKTStr*>(s.get())) : ZR_ENOMEM;
        } else if (l.map) {
            rc = parent.list->append(static_cast<IKTMap*>(l.map));
        } else if (l.list) {
            l.list->rewind();
            rc = parent.list->append(static_cast<IKTIter*>(l.list));
        }
    }
    // Drops the reference the level got when push created the container.
    if (l.map) l.map->dnref();
    if (l.list) l.list->dnref();
    return rc;
}

// Copies the token out of the feed buffer, so the caller may reuse or free those bytes, and then
// closes the string level. Escapes are decoded in the copy, and only for quoted text, since a
// backslash cannot occur in an unquoted token.
int KTJSONParser::finishToken(char* bytes, int start, int end, bool quoted) {
    Level& l = levels_[depth_];
    int length = end - start;
    char* text = allocator_->allocString(bytes + start, length);
    if (!text) return ZR_ENOMEM;
    if (quoted) {
        int rc = unescape(text, length, &length);
        if (rc != 0) return fail(rc, "BAD ESCAPE", '\\', offset_ + start);
    }
    l.text = text;
    return popState();
}

// Runs the state machine over count bytes. *consumed tells feed how many bytes are finished with;
// it is set only when the result is 0 or ZR_EAGAIN.
int KTJSONParser::step(char* bytes, int count, int* consumed) {
    int tokenStart = 0;  // when resuming inside a token it starts at the buffer's front
    for (int i = 0; i < count; ++i) {
        const char c = bytes[i];
        const int64_t at = offset_ + i;
        if (depth_ < 0) {
            if (isBlank(c)) continue;
            if (c != '{') return fail(ZR_EINVAL, "BAD CHARACTER", c, at);
            top_ = new (std::nothrow) KTMap(nullptr, 1024, 1024, nullptr);
            if (!top_) return fail(ZR_ENOMEM, "OUT OF MEMORY", c, at);
            top_->setFlags(KTMAP_ORDERED);
            depth_ = 0;
            Level& l = levels_[0];
            memset(&l, 0, sizeof(l));
            l.kttype = KTTYPE_IID_IKTMAP;
            l.map = top_;
            // Two references now exist, one for top_ and one for level 0; popState or the
            // destructor drops the level's.
            top_->upref();
            // An empty top object "{}" is a valid document (the writers emit it).
            l.state = KTJSON_MAPSTART;
            continue;
        }
        Level& l = levels_[depth_];
        switch (l.state) {
            case KTJSON_FINISHED:
                if (!isBlank(c)) return fail(ZR_EBADSTATE, "BAD CHARACTER", c, at);
                break;
            case KTJSON_MAPSTART:
            case KTJSON_ARRAYSTART: {
                if (isBlank(c)) break;
                const bool isMap = l.state == KTJSON_MAPSTART;
                if (c == (isMap ? '}' : ']')) {
                    int rc = popState();
                    if (rc != 0) return fail(rc, "OUT OF MEMORY", c, at);
                    break;
                }
                // The first byte is not a closing bracket, so it is read again in the new state. A
                // comma leads straight to MAPKEY or ARRAYVAL, where a closing bracket is an error:
                // "[]" is accepted, "[1,]" is not.
                l.state = isMap ? KTJSON_MAPKEY : KTJSON_ARRAYVAL;
                --i;
                break;
            }
            case KTJSON_MAPKEY:
                if (isBlank(c)) break;
                if (c == '"' || c == '\'' || isKeyChar(c)) {
                    // Set before the push, because this level resumes in that state once the key
                    // level above it has closed.
                    l.state = KTJSON_MAPKEYSEP;
                    const bool quoted = !isKeyChar(c);
                    if (push(quoted ? KTJSON_QSTRING : KTJSON_TOKEN, KTTYPE_STRING, c, at) != 0)
                        return failed_;
                    levels_[depth_].isKey = true;
                    if (quoted) quote_ = c;
                    tokenStart = quoted ? i + 1 : i;
                    break;
                }
                return fail(ZR_EINVAL, "BAD CHARACTER", c, at);
            case KTJSON_MAPKEYSEP:
                if (isBlank(c)) break;
                if (c == ':') {
                    l.state = KTJSON_MAPVAL;
                } else if (c == '}') {
                    // A key without a value is dropped: "{a:1,b}" gives a map holding only a.
                    l.key = nullptr;
                    if (popState() != 0) return fail(ZR_ENOMEM, "OUT OF MEMORY", c, at);
                } else {
                    return fail(ZR_EINVAL, "BAD CHARACTER", c, at);
                }
                break;
            case KTJSON_MAPVAL:
            case KTJSON_ARRAYVAL: {
                if (isBlank(c)) break;
                // As with keys, the state for after the value is set first, so the level expects a
                // comma or its closing bracket when the value's level is gone.
                l.state = l.state == KTJSON_MAPVAL ? KTJSON_MAPSEP : KTJSON_ARRAYSEP;
                int rc;
                if (c == '"' || c == '\'') {
                    rc = push(KTJSON_QSTRING, KTTYPE_STRING, c, at);
                    quote_ = c;
                    tokenStart = i + 1;
                } else if (isValueChar(c)) {
                    // Unquoted values are stored as strings without conversion: 12 becomes "12"
                    // and true becomes "true".
                    rc = push(KTJSON_TOKENVAL, KTTYPE_STRING, c, at);
                    tokenStart = i;
                } else if (c == '[') {
                    rc = push(KTJSON_ARRAYSTART, KTTYPE_IID_IKTITER, c, at);
                } else if (c == '{') {
                    rc = push(KTJSON_MAPSTART, KTTYPE_IID_IKTMAP, c, at);
                } else {
                    return fail(ZR_EINVAL, "BAD CHARACTER", c, at);
                }
                if (rc != 0) return failed_;
                break;
            }
            case KTJSON_MAPSEP:
                if (isBlank(c)) break;
                if (c == ',') {
                    l.state = KTJSON_MAPKEY;
                } else if (c == '}') {
                    if (popState() != 0) return fail(ZR_ENOMEM, "OUT OF MEMORY", c, at);
                } else {
                    return fail(ZR_EINVAL, "BAD CHARACTER", c, at);
                }
                break;
            case KTJSON_ARRAYSEP:
                if (isBlank(c)) break;
                if (c == ',') {
                    l.state = KTJSON_ARRAYVAL;
                } else if (c == ']') {
                    if (popState() != 0) return fail(ZR_ENOMEM, "OUT OF MEMORY", c, at);
                } else {
                    return fail(ZR_EINVAL, "BAD CHARACTER", c, at);
                }
                break;
            case KTJSON_TOKEN:
            case KTJSON_TOKENVAL:
                // Keys and values differ only in the bytes they accept. A token ends at the first
                // byte outside its set, so "12" at the buffer's end stays open: the next byte
                // could be another digit.
                if (l.state == KTJSON_TOKEN ? isKeyChar(c) : isValueChar(c)) break;
                if (int rc = finishToken(bytes, tokenStart, i, false); rc != 0) return rc;
                --i;  // the character that ended the token belongs to the level above
                break;
            case KTJSON_QSTRING:
                if (c == '\\') {
                    // If the backslash is the last byte, i passes count and the loop ends. The
                    // string is then scanned again from its start with the next bytes, so the
                    // escape is seen whole.
                    ++i;  // the escaped character never closes the string
                    break;
                }
                if (c != quote_) break;
                if (int rc = finishToken(bytes, tokenStart, i, true); rc != 0) return rc;
                break;
            default:
                return fail(ZR_EINVAL, "BAD CHARACTER", c, at);
        }
    }
    if (depth_ >= 0) {
        const int s = levels_[depth_].state;
        // The token's bytes must be offered again. For {"a":"he the value starts at byte 6, so 6
        // bytes are consumed and "he" remains for the next call.
        if (s == KTJSON_TOKEN || s == KTJSON_TOKENVAL || s == KTJSON_QSTRING) {
            *consumed = tokenStart;
            return ZR_EAGAIN;
        }
    }
    *consumed = count;
    return 0;
}

// Parses *count bytes and moves an unfinished token to the front of the buffer, with *count set to
// its length. On ZR_EAGAIN the caller adds new bytes directly behind it and passes the total. On
// other errors the buffer, *count and the offset stay unchanged.
int KTJSONParser::feed(char* bytes, int* count) {
    if (!count || (*count > 0 && !bytes)) return ZR_EINVAL;
    if (failed_) return failed_;
    int consumed = 0;
    int rc = step(bytes, *count, &consumed);
    if (rc != 0 && rc != ZR_EAGAIN) return rc;
    const int rest = *count - consumed;
    if (consumed > 0 && rest > 0) memmove(bytes, bytes + consumed, size_t(rest));
    offset_ += consumed;
    *count = rest;
    return rc;
}

// Parses one complete text and returns the length used, or a negative error; a negative length
// means text is terminated. Text that is blank or ends inside a token gives ZR_EAGAIN.
int KTJSONParser__parseString(KTMap** out, const char* text, int length) {
    if (!out) return ZR_EINVAL;
    *out = nullptr;
    if (!text) return ZR_EINVAL;
    if (length < 0) length = int(strlen(text));
    // feed may move bytes within its buffer, so the caller's const text is copied. The extra byte
    // keeps the request above zero for empty text.
    char* copy = static_cast<char*>(malloc(size_t(length) + 1));
    if (!copy) return ZR_ENOMEM;
    memcpy(copy, text, size_t(length));
    KTJSONParser parser;
    int count = length;
    int rc = parser.feed(copy, &count);
    free(copy);
    if (rc != 0) return rc;
    KTMap* map = parser.getMap();
    if (!map) {
        zrlog__print(kTag, ZRLOG_WARNING, "No JSON object in %d bytes", length);
        return ZR_EAGAIN;
    }
    *out = map;
    return length;
}

// Reads until the stream reports 0 bytes, keeping the unfinished token at the front of the buffer
// between reads. *out is set only on success and carries a reference for the caller.
int KTJSONParser__parseStream(KTMap** out, IKTStream* stream) {
    if (!out) return ZR_EINVAL;
    *out = nullptr;
    if (!stream) return ZR_EINVAL;
    int size = KTJSON_STREAM_BUFFER;
    char* buffer = static_cast<char*>(malloc(size_t(size)));
    if (!buffer) return ZR_ENOMEM;
    KTJSONParser parser;
    int held = 0;
    int rc = 0;
    for (;;) {
        // The buffer is full only when a single token fills it, so it must double. This also keeps
        // the read size above zero, so that a read of 0 means the end of the stream.
        if (held == size) {
            if (size * 2 >= KTJSON_STREAM_BUFFER_LIMIT) {
                zrlog__print(kTag, ZRLOG_ERROR,
                             "Attempting to realloc buffer to ridiculously large size: %d",
                             size * 2);
                rc = ZR_ENOSPC;
                break;
            }
            // The result goes to a separate pointer because a failed realloc leaves the old block
            // allocated, and it is still freed below.
            char* grown = static_cast<char*>(realloc(buffer, size_t(size) * 2));
            if (!grown) {
                rc = ZR_ENOMEM;
                break;
            }
            buffer = grown;
            size *= 2;
        }
        const int n = stream->read(buffer + held, size - held);
        if (n < 0) {
            rc = n;
            break;
        }
        if (n == 0) break;
        int count = held + n;
        rc = parser.feed(buffer, &count);
        held = count;
        if (rc != 0 && rc != ZR_EAGAIN) break;
        // ZR_EAGAIN only says that a token is open; the next read may complete it, and held
        // remembers its bytes.
        rc = 0;
    }
    free(buffer);
    if (rc == 0 && held > 0) rc = ZR_EAGAIN;  // the stream ended inside a token
    if (rc != 0) return rc;
    KTMap* map = parser.getMap();
    if (!map) return ZR_EAGAIN;
    *out = map;
    return 0;
}
