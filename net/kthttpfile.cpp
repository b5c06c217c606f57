// The validators, conditions and range of a file's answer.
#include "net/kthttpfile.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "runtime/zrhttputil.h"
#include "runtime/zrlog.h"
#include "runtime/zrstring.h"

namespace {

// Visitor that readConditions passes to forEachHeader; context is the KTHTTPFileConditions being
// filled, and only the value's pointer is stored.
int noteCondition(const char* name, const char* value, void* context) {
    if (!name) return 0;
    auto& c = *static_cast<KTHTTPFileConditions*>(context);
    // Most headers are passed over at their first letter.
    const char first = char(name[0] | 0x20);
    const char** slot = nullptr;
    // Setting bit 0x20 makes 'I' and 'i' alike; it can also fold unrelated characters together,
    // which is harmless because the full name is still compared.
    if (first == 'i') {
        slot = zrstrcasecmp(name, "If-None-Match") == 0         ? &c.noneMatch
               : zrstrcasecmp(name, "If-Modified-Since") == 0   ? &c.modifiedSince
               : zrstrcasecmp(name, "If-Unmodified-Since") == 0 ? &c.unmodifiedSince
               : zrstrcasecmp(name, "If-Range") == 0            ? &c.ifRange
                                                                : nullptr;
    } else if (first == 'r' && zrstrcasecmp(name, "Range") == 0) {
        slot = &c.range;
    }
    // A slot already filled is left alone, so a repeated header cannot override the first one.
    if (slot && !*slot) *slot = value;
    return 0;  // the header stays
}

// The hex digits of `value` without leading zeros ("0" for zero) at out; answers their end.
// Written from the end two at a time, from a table of every byte's two digits.
char* hexDigits(char* out, uint64_t value) {
    static constexpr auto kPairs = [] {
        std::array<char, 512> pairs{};
        for (int i = 0; i < 256; ++i) {
            pairs[2 * i] = "0123456789abcdef"[i >> 4];
            pairs[2 * i + 1] = "0123456789abcdef"[i & 15];
        }
        return pairs;
    }();
    // Rounds the significant bits up to whole hex digits: 0x100 has 55 leading zeros, so (67 - 55)
    // / 4 = 3. Zero is handled apart because __builtin_clzll(0) is undefined.
    const int digits = value ? (67 - __builtin_clzll(value)) / 4 : 1;
    char* at = out + digits;
    for (; value >= 0x100; value >>= 8) {
        at -= 2;
        memcpy(at, &kPairs[2 * (value & 0xff)], 2);
    }
    // One or two digits remain here. A lone digit must be written singly, since a pair would put a
    // leading zero before the start of out.
    if (value >= 0x10)
        memcpy(at - 2, &kPairs[2 * value], 2);
    else
        at[-1] = kPairs[2 * value + 1];
    return out + digits;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

std::string_view unquoted(std::string_view tag) {
    if (tag.size() >= 2 && tag.front() == '"' && tag.back() == '"')
        tag = tag.substr(1, tag.size() - 2);
    return tag;
}

// An If-Range holds either an entity tag, compared strongly (a weak one never matches), or a
// date, which must be the modification time's second.
bool ifRangeHolds(const char* value, const char* etag, int64_t mtimeMs) {
    const std::string_view v = trimmed(value);
    // Tested before unquoting, so a weak tag fails even when its quoted part equals etag.
    if (v.substr(0, 2) == "W/") return false;
    if (!v.empty() && unquoted(v) == etag) return true;
    // Text that is not the tag is tried as a date; a negative result means it is unreadable, and
    // the condition then fails.
    const int64_t date = zrhttp__parseDate(value);
    return date >= 0 && date / 1000 == mtimeMs / 1000;
}

// A decimal number, NUL-terminated, into a buffer of at least 24 bytes.
const char* decimal(int64_t value, char* out, size_t room) {
    // One byte is held back from to_chars for the terminator.
    const auto end = std::to_chars(out, out + room - 1, value).ptr;
    *end = '\0';
    return out;
}

}  // namespace

void KTHTTPFile__readConditions(IKTHTTPServerRequest* rq, KTHTTPFileConditions* out) {
    *out = KTHTTPFileConditions{};
    if (rq) rq->forEachHeader(noteCondition, out);
}

int KTHTTPFile__formatEtag(int64_t mtimeMs, int64_t size, char* buf, size_t room) {
    // As snprintf with "%llx-%llx" would write it: every download formats one, straight into
    // the caller's buffer when it has the room for the longest.
    char text[40];
    // 34 bytes is the longest result: 16 digits, the dash, 16 digits and the NUL. A smaller or
    // null buffer gets its text by way of the local array.
    char* const start = buf && room >= 34 ? buf : text;
    char* at = hexDigits(start, uint64_t(mtimeMs));
    *at++ = '-';
    at = hexDigits(at, uint64_t(size));
    *at = '\0';
    const size_t n = size_t(at - start);
    if (start == text && buf && room > 0) {
        // With mtimeMs 1000 and size 256 the tag is "3e8-100"; a room of 5 keeps "3e8-" and the
        // return value is still 7.
        const size_t kept = n < room ? n : room - 1;
        memcpy(buf, text, kept);
        buf[kept] = '\0';
    }
    return int(n);
}

int KTHTTPFile__etagMatches(const char* headerValue, const char* etag) {
    if (!headerValue || !etag || !*etag) return 0;
    std::string_view rest = headerValue;
    while (!rest.empty()) {
        const size_t comma = rest.find(',');
        std::string_view member = trimmed(rest.substr(0, comma));
        // Without another comma the rest becomes empty, which ends the loop after this member.
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        if (member == "*") return 1;
        if (member.substr(0, 2) == "W/") member.remove_prefix(2);
        if (unquoted(member) == etag) return 1;
    }
    return 0;
}

int KTHTTPFile__validate(const KTHTTPFileConditions* c, IKTHTTPServerResponse* rs, int64_t mtimeMs,
                         int64_t size, char* etag, size_t room) {
    KTHTTPFile__formatEtag(mtimeMs, size, etag, room);
    rs->setHeader("Etag", etag);
    int status = 0;
    // The header's presence decides, not its match: a tag that differs serves the body even if a
    // date would have given 304.
    if (c->noneMatch) {
        status = KTHTTPFile__etagMatches(c->noneMatch, etag) ? 304 : 0;
    } else {
        // HTTP dates have whole seconds: compare at that grain.
        const int64_t mtimeSeconds = mtimeMs / 1000;
        const int64_t since = c->modifiedSince ? zrhttp__parseDate(c->modifiedSince) : -1;
        const int64_t until = c->unmodifiedSince ? zrhttp__parseDate(c->unmodifiedSince) : -1;
        // A time of 1500999 ms against a date of 1500000 ms compares 1500 with 1500 and gives 304;
        // in milliseconds the file would look newer than its own date. This test comes first, so
        // 304 wins when both dates would apply.
        if (since >= 0 && mtimeSeconds <= since / 1000)
            status = 304;
        else if (until >= 0 && mtimeSeconds > until / 1000)
            status = 412;
    }
    if (status != 0) {
        rs->setStatus(status, nullptr);
        if (status == 412) rs->setHeader("Content-Length", "0");
    }
    return status;
}

int KTHTTPFile__chooseSpan(const KTHTTPFileConditions* c, IKTHTTPServerResponse* rs,
                           const char* etag, int64_t mtimeMs, int64_t size, const char* logTag,
                           KTHTTPFileSpan* out) {
    *out = KTHTTPFileSpan{0, size < 0 ? -1 : size};
    // No range can be placed in a body of unknown size, and no length is set, which leaves the
    // framing to the response.
    if (size < 0) return 0;
    char text[96];  // "bytes F-L/S" of three 19-digit numbers
    const char* range = size > 0 ? c->range : nullptr;
    // A failed If-Range drops the range instead of failing the request: the client's partial copy
    // is stale, so it gets the whole body.
    if (range && c->ifRange && !ifRangeHolds(c->ifRange, etag, mtimeMs)) range = nullptr;
    zrhttp_range_s r{-1, -1};
    if (range && zrhttp__parseRange(range, &r, 1) < 1) {
        zrlog__print(logTag, ZRLOG_WARNING, "RANGE '%s' Failed to parse!\n", range);
        range = nullptr;
    }
    if (range) {
        int64_t first = r.first;
        int64_t last = r.last;
        // A negative first marks a suffix range, with the count in last. For size 1000, a count of
        // 200 gives 800 to 999 and a count of 5000 gives the whole body; a count of 0 gives first
        // 1000 and last 999, so a length of 0 and a 416 below.
        if (first < 0) {
            // The last N bytes.
            first = last >= size ? 0 : size - last;
            last = last == 0 ? first - 1 : size - 1;
        }
        int64_t length;
        if (last < 0) {
            length = size - first;
        } else {
            // For size 1000, 900 to 5000 is cut to 900 to 999, a length of 100.
            if (last >= size) last = size - 1;
            length = last - first + 1;
        }
        zrlog__print(logTag, ZRLOG_VERBOSE3,
                     "RANGE '%s' Parsed to SOFF: %lld EOFF: %lld CLEN: %lld (FSIZE: %lld)\n", range,
                     (long long)first, (long long)last, (long long)length, (long long)size);
        // Catches empty, reversed and out-of-reach ranges alike. *out still describes the whole
        // body here, so callers must check the result before using it.
        if (length <= 0 || first >= size) {
            rs->setStatus(416, nullptr);
            rs->setHeader("Content-Length", "0");
            return 416;
        }
        rs->setStatus(206, nullptr);
        snprintf(text, sizeof text, "bytes %lld-%lld/%lld", (long long)first,
                 (long long)(first + length - 1), (long long)size);
        rs->setHeader("Content-Range", text);
        *out = KTHTTPFileSpan{first, length};
    }
    // Uses the chosen span, so a 206 announces the length of the part and not of the file. The
    // text buffer can be reused because the response writer copies header values into its own
    // block.
    rs->setHeader("Content-Length", decimal(out->length, text, sizeof text));
    return 0;
}
