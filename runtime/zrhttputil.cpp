// URL percent-coding, HTTP dates, Range headers, the header-block line splitter, status texts.
#include "runtime/zrhttputil.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>

#include "runtime/zrerror.h"
#include "runtime/zrlog.h"

namespace {

const char* const kUrlTag = "KTURL";
const char* const kHttpTag = "ZRHTTP";
const int kUrlLogLevel = ZRLOG_VERBOSE3;

bool isAlnum(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Decides which bytes stay as they are. "a-b.c/d:e" is unchanged by default, becomes
// "a-b.c%2Fd%3Ae" with KTURL_COMPONENT and "a%2db%2ec%2fd:e" with KTURL_NAME. KTURL_COMPONENT is
// tested first and wins when both are given. '%' and '+' are not in any of the sets, so decoding
// gives them back unchanged.
bool isSafe(unsigned char c, int flags) {
    if (isAlnum(c) || c == '_' || c == '~') return true;
    if (flags & KTURL_COMPONENT) return c == '-' || (c == '.' && !(flags & KTURL_ESCAPE_DOT));
    if (flags & KTURL_NAME) return c == ':';
    return c == '-' || c == '.' || c == '/' || c == ':';
}

int hexValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool isBlank(unsigned char c) {
    return c == ' ' || c == '\t';
}
// The range from tab to CR also takes in LF, vertical tab and form feed, independent of the
// locale.
bool isSpace(unsigned char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

char lowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

// True when text begins with the first n characters of prefix (all of it when shorter), in any
// case; never reads text past its terminator.
bool startsWithNoCase(const char* text, const char* prefix, size_t n = SIZE_MAX) {
    // The end of text needs no test of its own: its terminator differs from any remaining prefix
    // character, so the comparison fails there.
    for (; n > 0 && *prefix; ++text, ++prefix, --n) {
        if (lowerAscii(*text) != lowerAscii(*prefix)) return false;
    }
    return true;
}

// Appends bytes to a bounded output that keeps one byte for the terminator; counts everything.
struct BoundedOut {
    char* out;
    size_t room;
    size_t count = 0;

    // count grows even when nothing is written, so a null out measures the length, and after the
    // first cut later calls write nothing. With room 4, "a" and "%20" leave "a%2" in the buffer
    // and 4 in count.
    void put(const char* bytes, size_t n) {
        if (out && room > 0 && count < room - 1) {
            size_t fit = room - 1 - count;
            memcpy(out + count, bytes, n < fit ? n : fit);
        }
        count += n;
    }
    // Terminates the output; logs which way it ended.
    void finish(bool log) {
        if (!out || room == 0) return;
        // count equal to room already means a cut, because the terminator needs a byte too.
        if (count < room) {
            out[count] = '\0';
            if (log)
                zrlog__print(kUrlTag, kUrlLogLevel,
                             "    THERE IS ROOM AT END OF BUFFER - SETTING TERMINATING CHAR\n");
        } else {
            out[room - 1] = '\0';
            if (log)
                zrlog__print(kUrlTag, kUrlLogLevel,
                             "    BUFFER WAS INSUFFICIENT - SETTING TERMINATING CHAR\n");
        }
    }
};

// A negative length means the text is terminated; otherwise exactly that many bytes are used, NUL
// included.
size_t inputLength(const char* text, int length) {
    return length < 0 ? strlen(text) : static_cast<size_t>(length);
}

}  // namespace

// Alternates between runs of safe bytes, copied whole, and single bytes that are escaped. The
// answer is the full encoded length without the terminator, even when out was too small, so an
// answer of room or more tells the caller that the text was cut.
int KTURL__encodePathN(const char* text, int length, char* out, size_t room, int flags) {
    if (!text) text = "";
    size_t n = inputLength(text, length);
    // Tested once up front, so the string copies made for tracing cost nothing when the level is
    // off. KTURL_NO_TRACE keeps a text out of the log whatever the level.
    bool log = !(flags & KTURL_NO_TRACE) && zrlog__wanted(kUrlLogLevel);
    if (log)
        zrlog__print(kUrlTag, kUrlLogLevel, "Encoding URL Path '%s'\n",
                     std::string(text, n).c_str());
    // Components get upper-case hex digits and the other modes lower-case: '/' gives %2F here, and
    // '?' in a path gives %3f.
    const char* hexFormat = (flags & KTURL_COMPONENT) ? "%%%02X" : "%%%02x";
    BoundedOut o{out, room};
    size_t i = 0;
    while (i < n) {
        size_t run = i;
        while (run < n && isSafe(static_cast<unsigned char>(text[run]), flags)) ++run;
        if (run > i) {
            if (log)
                zrlog__print(kUrlTag, kUrlLogLevel, "    NON-ESCAPED RANGE: '%-*.*s'\n",
                             int(run - i), int(run - i), text + i);
            o.put(text + i, run - i);
            i = run;
            continue;
        }
        unsigned char c = static_cast<unsigned char>(text[i++]);
        // Room for '%', two digits and the terminator. c is unsigned, so the format never yields
        // more than two digits.
        char escaped[4];
        if (c == ' ' && (flags & KTURL_PLUS_FOR_BLANK)) {
            escaped[0] = '+';
            escaped[1] = '\0';
        } else {
            snprintf(escaped, sizeof escaped, hexFormat, c);
        }
        if (log)
            zrlog__print(kUrlTag, kUrlLogLevel, "    CHARACTER CONVERSION: 0x%x '' --> '%s'\n", c,
                         escaped);
        o.put(escaped, strlen(escaped));
    }
    o.finish(log);
    if (log && out && room > 0)
        zrlog__print(kUrlTag, kUrlLogLevel, "   -- ENCODE RESULT: '%s'\n", out);
    return static_cast<int>(o.count);
}

int KTURL__encodePath(const char* text, char* out, size_t room, int flags) {
    return KTURL__encodePathN(text, -1, out, room, flags);
}

std::string KTURL__encode(const char* text, int flags) {
    // The first pass only measures. The second has one byte more than that for the terminator,
    // which the final resize removes again. Both passes need the same flags or the lengths would
    // differ.
    const int n = KTURL__encodePathN(text, -1, nullptr, 0, flags);
    std::string out(size_t(n) + 1, '\0');
    KTURL__encodePathN(text, -1, out.data(), out.size(), flags);
    out.resize(size_t(n));
    return out;
}

// The reverse of KTURL__encodePathN, with '+' read as a blank in every mode. The answer is the
// decoded length; "%00" puts a NUL into the output, so rely on the length and not on strlen for
// such input.
int KTURL__decodePathN(const char* text, int length, char* out, size_t room) {
    if (!text) text = "";
    size_t n = inputLength(text, length);
    bool log = zrlog__wanted(kUrlLogLevel);
    if (log)
        zrlog__print(kUrlTag, kUrlLogLevel, "Decoding URL Path '%s'\n",
                     std::string(text, n).c_str());
    BoundedOut o{out, room};
    size_t i = 0;
    while (i < n) {
        size_t run = i;
        while (run < n && text[run] != '%' && text[run] != '+') ++run;
        if (run > i) {
            if (log)
                zrlog__print(kUrlTag, kUrlLogLevel, "    NON-ESCAPED RANGE: '%-*.*s'\n",
                             int(run - i), int(run - i), text + i);
            o.put(text + i, run - i);
            i = run;
            continue;
        }
        char c;
        if (text[i] == '+') {
            c = ' ';
            i += 1;
        } else {
            // The bounds test comes first, so an escape cut off by the end of the text counts as a
            // bad digit and nothing behind n is read.
            int hi = i + 1 < n ? hexValue(static_cast<unsigned char>(text[i + 1])) : -1;
            if (hi < 0) {
                o.finish(false);
                // The negative answer carries the index of the offending byte: "ab%zz" gives -3
                // and "%4" gives -2. It cannot be 0, as a '%' always comes before that byte. What
                // was decoded so far is terminated.
                return -static_cast<int>(i + 1);
            }
            int lo = i + 2 < n ? hexValue(static_cast<unsigned char>(text[i + 2])) : -1;
            if (lo < 0) {
                o.finish(false);
                return -static_cast<int>(i + 2);
            }
            c = static_cast<char>(hi * 16 + lo);
            i += 3;
        }
        if (log) {
            unsigned char u = static_cast<unsigned char>(c);
            if (u == 0)
                zrlog__print(kUrlTag, kUrlLogLevel, "    CHARACTER CONVERSION: 0x%x ''\n", u);
            else
                zrlog__print(kUrlTag, kUrlLogLevel, "    CHARACTER CONVERSION: 0x%x '%c'\n", u,
                             (u >= 0x20 && u < 0x7F) ? c : '?');
        }
        o.put(&c, 1);
    }
    o.finish(log);
    if (log && out && room > 0)
        zrlog__print(kUrlTag, kUrlLogLevel, "   -- DECODE RESULT: '%s'\n", out);
    return static_cast<int>(o.count);
}

int KTURL__decodePath(const char* text, char* out, size_t room) {
    return KTURL__decodePathN(text, -1, out, room);
}

// ---- Dates
// ---------------------------------------------------------------------------------------

namespace {

const char* const kDayNames[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                  "Thursday", "Friday", "Saturday"};
const char* const kMonthNames[12] = {"January",   "February", "March",    "April",
                                     "May",       "June",     "July",     "August",
                                     "September", "October",  "November", "December"};

// Days since 1970-01-01 of a proleptic Gregorian date (month 1-12), any 64-bit year.
int64_t daysFromCivil(int64_t year, int64_t month, int64_t day) {
    // Years are counted from March, so that the leap day is the last day of a year and month
    // lengths follow one formula. January and February belong to the year before.
    year -= month <= 2;
    // An era is 400 years, or 146097 days. C++ division rounds toward zero, so negative years are
    // shifted by 399 to round down.
    int64_t era = (year >= 0 ? year : year - 399) / 400;
    int64_t yoe = year - era * 400;
    // Traced for 1970-01-01: the year becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 *
    // 146097 + 135080 - 719468 is 0.
    int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// Inverse of daysFromCivil, with the same March-based years. Day 0 gives era 4, doe 135080, yoe
// 369, doy 306 and mp 10, which reads back as day 1, month 1, year 1970.
void civilFromDays(int64_t days, int64_t* year, int* month, int* day) {
    days += 719468;
    int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    int64_t doe = days - era * 146097;
    // The corrections remove the leap days before dividing by 365; without them the last days of a
    // long span would fall into the following year.
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // mp counts months from March, so 0 to 9 are March to December, and 10 and 11 are January and
    // February, whose year is one higher.
    int64_t mp = (5 * doy + 2) / 153;
    *day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    *month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    *year = yoe + era * 400 + (*month <= 2);
}

// Rounds down where C++ rounds toward zero: floorDiv(-1, 86400) is -1, so a second before 1970
// falls on the previous day.
int64_t floorDiv(int64_t a, int64_t b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// Matches a full or three-letter English name, case-insensitively; answers its index or -1.
int matchName(const char** text, const char* const* names, int count) {
    // Full names are tried first over the whole table. With the short forms first, "Sunday" would
    // match as "Sun" and leave "day" for the rest of the format to trip over.
    for (int i = 0; i < count; ++i) {
        size_t len = strlen(names[i]);
        if (startsWithNoCase(*text, names[i])) {
            *text += len;
            return i;
        }
    }
    for (int i = 0; i < count; ++i) {
        if (startsWithNoCase(*text, names[i], 3)) {
            *text += 3;
            return i;
        }
    }
    return -1;
}

// Reads a decimal number of at most maxDigits digits within [low, high].
bool readNumber(const char** text, int maxDigits, int64_t low, int64_t high, int64_t* value) {
    // Works on a copy, so *text and *value change only on success. The digit limit lets fields
    // stand side by side: "0930" under "%H%M" reads as 09 and 30.
    const char* p = *text;
    int64_t v = 0;
    int digits = 0;
    while (*p >= '0' && *p <= '9' && (maxDigits <= 0 || digits < maxDigits)) {
        // Tested before each step, so v * 10 + 9 still fits. This matters for a maxDigits of 0 or
        // less, which sets no limit on the digits.
        if (v > (INT64_MAX - 9) / 10) return false;
        v = v * 10 + (*p - '0');
        ++p;
        ++digits;
    }
    if (digits == 0 || v < low || v > high) return false;
    *text = p;
    *value = v;
    return true;
}

// %C and %y each give half of a year and may come in either order, so they are collected here and
// joined by zrstrptime after the whole format has matched.
struct YearParts {
    bool haveCentury = false;
    bool haveShortYear = false;
    int century = 0;
    int shortYear = 0;
};

const char* strptimeRec(const char* text, const char* format, struct tm* out, YearParts* yp,
                        int depth);

// Matches one directive at text and answers the position behind it, or null. The pointer p is a
// local copy, but fields of out set by earlier directives stay set after a failure.
const char* strptimeOne(const char* text, char directive, struct tm* out, YearParts* yp,
                        int depth) {
    int64_t v = 0;
    const char* p = text;
    switch (directive) {
        case '%':
            return *p == '%' ? p + 1 : nullptr;
        case 'd':
        case 'e':
            if (directive == 'e')
                while (isBlank(*p)) ++p;
            if (!readNumber(&p, 2, 1, 31, &v)) return nullptr;
            out->tm_mday = int(v);
            return p;
        case 'H':
        case 'k':
            if (directive == 'k')
                while (isBlank(*p)) ++p;
            if (!readNumber(&p, 2, 0, 23, &v)) return nullptr;
            out->tm_hour = int(v);
            return p;
        case 'I':
        case 'l':
            if (directive == 'l')
                while (isBlank(*p)) ++p;
            if (!readNumber(&p, 2, 1, 12, &v)) return nullptr;
            // 12 o'clock becomes 0, the other hours stay as they are.
            out->tm_hour = int(v % 12);
            return p;
        case 'M':
            if (!readNumber(&p, 2, 0, 59, &v)) return nullptr;
            out->tm_min = int(v);
            return p;
        case 'S':
            // Up to 61, the range the C library gives tm_sec to allow for leap seconds.
            if (!readNumber(&p, 2, 0, 61, &v)) return nullptr;
            out->tm_sec = int(v);
            return p;
        case 'm':
            if (!readNumber(&p, 2, 1, 12, &v)) return nullptr;
            out->tm_mon = int(v - 1);
            return p;
        case 'j':
            if (!readNumber(&p, 3, 1, 366, &v)) return nullptr;
            out->tm_yday = int(v - 1);
            return p;
        case 'Y':
            if (!readNumber(&p, 4, 0, 9999, &v)) return nullptr;
            out->tm_year = int(v - 1900);
            // A full year overrides halves read before it; a %y or %C that follows still counts.
            yp->haveCentury = yp->haveShortYear = false;
            return p;
        case 'y':
            if (!readNumber(&p, 2, 0, 99, &v)) return nullptr;
            yp->haveShortYear = true;
            yp->shortYear = int(v);
            return p;
        case 'C':
            if (!readNumber(&p, 2, 0, 99, &v)) return nullptr;
            yp->haveCentury = true;
            yp->century = int(v);
            return p;
        case 'u':
            if (!readNumber(&p, 1, 1, 7, &v)) return nullptr;
            // %u numbers Monday to Sunday as 1 to 7, while tm_wday has Sunday as 0; the modulo
            // turns 7 into 0.
            out->tm_wday = int(v % 7);
            return p;
        case 'w':
            if (!readNumber(&p, 1, 0, 6, &v)) return nullptr;
            out->tm_wday = int(v);
            return p;
        case 'U':
        case 'W':
        case 'V':
            // Week numbers and week-based years are checked for range but stored nowhere, as
            // struct tm has no place for them.
            return readNumber(&p, 2, 0, 53, &v) ? p : nullptr;
        case 'g':
            return readNumber(&p, 2, 0, 99, &v) ? p : nullptr;
        case 'G':
            return readNumber(&p, 0, 0, INT64_MAX, &v) ? p : nullptr;
        case 'a':
        case 'A': {
            int i = matchName(&p, kDayNames, 7);
            if (i < 0) return nullptr;
            out->tm_wday = i;
            return p;
        }
        case 'b':
        case 'B':
        case 'h': {
            int i = matchName(&p, kMonthNames, 12);
            if (i < 0) return nullptr;
            out->tm_mon = i;
            return p;
        }
        case 'D':
            // The composite directives pass the same yp on, so the %y inside %D is resolved
            // together with the outer format.
            return strptimeRec(p, "%m/%d/%y", out, yp, depth + 1);
        case 'F':
            return strptimeRec(p, "%Y-%m-%d", out, yp, depth + 1);
        case 'R':
            return strptimeRec(p, "%H:%M", out, yp, depth + 1);
        case 'T':
            return strptimeRec(p, "%H:%M:%S", out, yp, depth + 1);
        case 'n':
        case 't':
            while (isSpace(*p)) ++p;
            return p;
        case 'Z': {
            // Accepts GMT without asking the system, then the process's own two zone names, which
            // tzset loads. The zone is only skipped and does not change out.
            if (strncmp(p, "GMT", 3) == 0) return p + 3;
            tzset();
            for (const char* zone : {tzname[0], tzname[1]}) {
                size_t len = zone ? strlen(zone) : 0;
                if (len > 0 && strncmp(p, zone, len) == 0) return p + len;
            }
            return nullptr;
        }
        case 'z': {
            if (*p == 'Z') {
                out->tm_gmtoff = 0;
                return p + 1;
            }
            if (*p != '+' && *p != '-') return nullptr;
            int sign = *p == '-' ? -1 : 1;
            ++p;
            int64_t hours = 0, minutes = 0;
            if (!(p[0] >= '0' && p[0] <= '9' && p[1] >= '0' && p[1] <= '9')) return nullptr;
            readNumber(&p, 2, 0, 99, &hours);
            // Minutes are optional, so they are tried on a second pointer. When two digits do not
            // follow, p stays behind the hours and a ':' is left for the format.
            const char* q = p;
            if (*q == ':') ++q;
            if (q[0] >= '0' && q[0] <= '9' && q[1] >= '0' && q[1] <= '9') {
                if (!readNumber(&q, 2, 0, 59, &minutes)) return nullptr;
                p = q;
            }
            // "+05:30" gives 19800 and "-0800" gives -28800. The offset is only recorded; the hour
            // and minute fields are not shifted by it.
            out->tm_gmtoff = sign * (hours * 3600 + minutes * 60);
            return p;
        }
        default:
            return nullptr;
    }
}

const char* strptimeRec(const char* text, const char* format, struct tm* out, YearParts* yp,
                        int depth) {
    const char* p = text;
    for (const char* f = format; *f; ++f) {
        // White space in the format matches any amount of it in the text, none included.
        if (isSpace(*f)) {
            while (isSpace(*p)) ++p;
            continue;
        }
        if (*f != '%') {
            if (*p != *f) return nullptr;
            ++p;
            continue;
        }
        ++f;
        while (*f == 'E' || *f == 'O') ++f;
        // The E and O modifiers are skipped; a format that ends behind its '%' is refused here,
        // before ++f could step over the terminator.
        if (!*f) return nullptr;
        p = strptimeOne(p, *f, out, yp, depth);
        if (!p) return nullptr;
    }
    return p;
}

}  // namespace

// Fields that the format does not name keep the caller's values, so out should be initialised
// first. Nothing is cross-checked: a weekday that does not fit the date is accepted. On success
// the answer points behind the matched text, which may have more after it.
const char* zrstrptime(const char* text, const char* format, struct tm* out) {
    if (!text || !format || !out) return nullptr;
    YearParts yp;
    const char* end = strptimeRec(text, format, out, &yp, 0);
    if (!end) return nullptr;
    // Century 20 with short year 24 gives 124, the year 2024. A short year alone is split at 69:
    // 68 means 2068 and 69 means 1969.
    if (yp.haveCentury)
        out->tm_year = yp.century * 100 + (yp.haveShortYear ? yp.shortYear : 0) - 1900;
    else if (yp.haveShortYear)
        out->tm_year = (yp.shortYear < 69 ? 100 : 0) + yp.shortYear;
    return end;
}

int zrhttp__formatDate(int64_t msSince1970, char* out, size_t room) {
    int64_t seconds = msSince1970 / 1000;
    int64_t days = floorDiv(seconds, 86400);
    int64_t secondOfDay = seconds - days * 86400;
    int64_t year;
    int month, day;
    civilFromDays(days, &year, &month, &day);
    // The remainder lies between -6 and 6, so adding 11 keeps it positive: day 0 gives 4,
    // Thursday, and day -1 gives 3, Wednesday.
    int weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
    char text[64];
    // Built from the fixed English tables, not strftime, as HTTP dates must not follow the locale.
    // A four-digit year makes 29 characters, so the caller needs room for 30.
    int n = snprintf(text, sizeof text, "%.3s, %02d %.3s %04lld %02d:%02d:%02d GMT",
                     kDayNames[weekday], day, kMonthNames[month - 1], static_cast<long long>(year),
                     int(secondOfDay / 3600), int(secondOfDay / 60 % 60), int(secondOfDay % 60));
    // The text is never cut: when it does not fit with its terminator, out becomes an empty
    // string.
    if (!out || n < 0 || static_cast<size_t>(n) >= room) {
        if (out && room > 0) out[0] = '\0';
        return ZR_ENOSPC;
    }
    memcpy(out, text, size_t(n) + 1);
    return n;
}

// Accepts the one form that zrhttp__formatDate writes, with white space allowed behind it. "Thu,
// 01 Jan 1970 00:01:00 GMT" gives 60000. Dates before 1970 are negative too, so callers must
// compare with ZR_EINVAL instead of testing the sign; results are multiples of 1000 and cannot
// equal it.
int64_t zrhttp__parseDate(const char* text) {
    struct tm tm = {};
    tm.tm_mday = 1;
    const char* end = text ? zrstrptime(text, "%a, %d %b %Y %H:%M:%S GMT", &tm) : nullptr;
    if (end)
        while (isSpace(*end)) ++end;
    if (!end || *end) {
        zrlog__print(kHttpTag, ZRLOG_VERBOSE, "not an HTTP date: '%s'\n", text ? text : "(null)");
        return ZR_EINVAL;
    }
    int64_t days = daysFromCivil(tm.tm_year + 1900LL, tm.tm_mon + 1, tm.tm_mday);
    int64_t seconds = days * 86400 + tm.tm_hour * 3600LL + tm.tm_min * 60LL + tm.tm_sec;
    return seconds * 1000;
}

// ---- Range
// ---------------------------------------------------------------------------------------

namespace {

// Reads a run of decimal digits as a non-negative 64-bit number; false when there is none or it
// overflows.
bool readBound(const char** text, int64_t* value) {
    const char* p = *text;
    int64_t v = 0;
    if (*p < '0' || *p > '9') return false;
    for (; *p >= '0' && *p <= '9'; ++p) {
        // Takes the next digit into account, so INT64_MAX itself is still read and the number
        // after it is refused.
        if (v > (INT64_MAX - (*p - '0')) / 10) return false;
        v = v * 10 + (*p - '0');
    }
    *text = p;
    *value = v;
    return true;
}

}  // namespace

int zrhttp__parseRange(const char* value, zrhttp_range_s* out, int room) {
    // All slots start as -1, which stands for an absent bound, so entries beyond the answer are
    // defined as well.
    for (int i = 0; out && i < room; ++i) out[i] = {-1, -1};
    if (!value || !startsWithNoCase(value, "bytes=")) return 0;
    const char* p = value + 6;
    int count = 0;
    for (;;) {
        while (isBlank(*p) || *p == ',') ++p;  // empty list elements are allowed
        if (!*p) break;
        // "bytes=0-499,-200,500-" gives {0, 499}, {-1, 200} and {500, -1}. With first at -1, last
        // is the number of bytes wanted from the end, not a position.
        zrhttp_range_s r{-1, -1};
        if (*p == '-') {
            ++p;
            if (!readBound(&p, &r.last)) goto malformed;
        } else {
            if (!readBound(&p, &r.first) || *p++ != '-') goto malformed;
            if (*p >= '0' && *p <= '9') {
                // A range that ends before it starts, such as "5-2", spoils the whole header and
                // not only this element.
                if (!readBound(&p, &r.last) || r.last < r.first) goto malformed;
            }
        }
        while (isBlank(*p)) ++p;
        if (*p && *p != ',') goto malformed;
        // Ranges past room are counted but not stored, so the answer may exceed room and callers
        // must limit their loop.
        if (out && count < room) out[count] = r;
        if (count < INT32_MAX) ++count;
    }
    if (count == 0) goto malformed;
    return count;

malformed:
    zrlog__print(kHttpTag, ZRLOG_INFO, "ignoring malformed Range header '%s'\n", value);
    // Entries stored before the error are wiped, so a malformed header looks the same as none:
    // answer 0 and no bounds.
    for (int i = 0; out && i < room; ++i) out[i] = {-1, -1};
    return 0;
}

// ---- Header-block line splitter
// ------------------------------------------------------------------

namespace {

// Removes the first `consumed` of *held bytes: the rest moves to the front and the freed tail is
// filled with 0xA5, so stale header bytes can never be mistaken for new input.
void dropFront(char* buffer, size_t* held, size_t consumed) {
    size_t rest = *held - consumed;
    if (consumed > 0) {
        memmove(buffer, buffer + consumed, rest);
        memset(buffer + rest, 0xA5, consumed);
    }
    *held = rest;
}

}  // namespace

// Needed before each message, because zrhttp__parseLines does not clear the flag at the end of a
// header block.
int zrhttp__lineParserInit(zrhttp_lineparser_s* state) {
    if (!state) return ZR_EINVAL;
    state->firstLineSeen = 0;
    return 0;
}

// Splits the lines in place and drops them from the buffer before returning, so callbacks must
// copy any text they want to keep. *held is updated to the bytes left at the front; the caller
// appends new input there and calls again after ZR_EAGAIN.
int zrhttp__parseLines(zrhttp_lineparser_s* state, char* buffer, void* context, size_t* held,
                       const zrhttp_linecallbacks_s* callbacks, void* user) {
    if (!state || !held || (!buffer && *held > 0)) return ZR_EINVAL;
    static const zrhttp_linecallbacks_s kNone = {};
    if (!callbacks) callbacks = &kNone;
    size_t pos = 0;
    int result = ZR_EAGAIN;
    while (pos < *held) {
        char* line = buffer + pos;
        char* lf = static_cast<char*>(memchr(line, '\n', *held - pos));
        // A partial line stays in the buffer untouched and is searched again from its start next
        // time.
        if (!lf) break;
        size_t next = size_t(lf - buffer) + 1;
        char* end = (lf > line && lf[-1] == '\r') ? lf - 1 : lf;
        *end = '\0';
        *lf = '\0';
        if (!state->firstLineSeen) {
            state->firstLineSeen = 1;
            // The line counts as consumed before its callback runs, so it is dropped even when the
            // callback stops the parsing.
            pos = next;
            int rc = callbacks->firstLine ? callbacks->firstLine(state, line, user) : 0;
            // Only a negative answer stops here, whereas the header callback below stops the
            // parsing with any value other than 0.
            if (rc < 0) {
                result = rc;
                break;
            }
            continue;
        }
        pos = next;
        if (end == line) {
            // The header bytes go first, so that endOfHeader finds the body at the very start of
            // buffer.
            dropFront(buffer, held, pos);
            pos = 0;
            result = 0;
            if (callbacks->endOfHeader) {
                // count goes in as the bytes available and comes back as the bytes to keep. With
                // 100 held and 30 returned, the first 70 are dropped; an untouched count keeps
                // them all.
                size_t count = *held;
                int rc = callbacks->endOfHeader(state, buffer, context, &count, user);
                // Without this limit the unsigned subtraction below would wrap and dropFront would
                // move memory far outside the buffer.
                if (count > *held) count = *held;
                pos = *held - count;
                if (rc != 0) result = rc;
            }
            break;
        }
        char* colon = strchr(line, ':');
        // A line without a colon is reported with the whole line as its name and an empty value,
        // not refused.
        char* value = end;  // the terminator: an empty value
        if (colon) {
            *colon = '\0';
            value = colon + 1;
            while (isBlank(*value)) ++value;
        }
        int rc = callbacks->header ? callbacks->header(state, line, value, user) : 0;
        if (rc != 0) {
            result = rc;
            break;
        }
    }
    dropFront(buffer, held, pos);
    return result;
}

// ---- Status texts
// --------------------------------------------------------------------------------

const char* kterrcode__str(int code) {
    // Answers string constants, so callers must not free them; a code outside the table gets the
    // default text, never null.
    switch (code) {
        case 1000:
            return "Unknown Disk Error";
        case 1001:
            return "Insufficient free space on disk to provide remote access";
        case 1002:
            return "Unsupported filesystem on disk";
        case 1005:
            return "Ran out of space on disk";
        case 1006:
            return "Unknwon Device Type";
        case 1010:
            return "Transcode succeeded";
        case 1011:
            return "Transcode failed";
        default:
            return "UNSPECIFIED KTERRCODE!";
    }
}
