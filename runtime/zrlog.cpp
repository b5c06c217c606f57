// The logging core: level tests, the global sink and per-thread sinks.
#include "runtime/zrlog.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "runtime/zrerror.h"
#include "runtime/zrthread.h"

int zrlog_globalLevel = ZRLOG_INFO;

namespace {

zrlog_sink_fn globalSink = nullptr;
void* globalContext = nullptr;

struct ThreadSink {
    int level;
    zrlog_sink_fn sink;
    void* context;
    zrlog_cleanup_fn cleanup;
};

void destroyThreadSink(void* p) {
    auto* rec = static_cast<ThreadSink*>(p);
    if (rec->cleanup) rec->cleanup(rec->sink, rec->context);
    delete rec;
}

// Thread-local copy of the record pointer: the level test must not take the key table's lock.
thread_local ThreadSink* tlsSink = nullptr;

zrthreadkey_s* threadSinkKey() {
    static zrthreadkey_s* key = [] {
        zrthreadkey_s* k = nullptr;
        zrthreadkey__new(&k, destroyThreadSink);
        return k;
    }();
    return key;
}

}  // namespace

bool zrlog__wanted(int level) {
    if (level <= zrlog_globalLevel) return true;
    ThreadSink* ts = tlsSink;
    return ts && level <= ts->level;
}

void zrlog__vprint(const char* tag, int level, const char* format, va_list args) {
    ThreadSink* ts = tlsSink;
    if (level > zrlog_globalLevel && (!ts || ts->level < level)) return;
    if (ts && ts->level >= level && ts->sink) {
        va_list copy;
        va_copy(copy, args);
        ts->sink(ts->context, tag, level, format, copy);
        va_end(copy);
    }
    zrlog_sink_fn sink = globalSink;
    if (level <= zrlog_globalLevel && sink) {
        va_list copy;
        va_copy(copy, args);
        sink(globalContext, tag, level, format, copy);
        va_end(copy);
    }
}

void zrlog__print(const char* tag, int level, const char* format, ...) {
    if (!zrlog__wanted(level)) return;
    va_list args;
    va_start(args, format);
    zrlog__vprint(tag, level, format, args);
    va_end(args);
}

int zrlog__getLevel() { return zrlog_globalLevel; }

int zrlog__setLevel(int level) {
    zrlog_globalLevel = level;
    return 0;
}

int zrlog__setSink(zrlog_sink_fn sink, void* context) {
    globalContext = context;
    globalSink = sink;
    return 0;
}

int zrlog__removeSink(zrlog_sink_fn sink, void* context) {
    if (globalSink != sink || globalContext != context) return ZR_EUNSPEC;
    globalSink = nullptr;
    globalContext = nullptr;
    return 0;
}

int zrlog__setThreadSink(zrlog_sink_fn sink, int level, void* context, zrlog_cleanup_fn cleanup) {
    ThreadSink* rec = nullptr;
    if (sink) rec = new ThreadSink{level, sink, context, cleanup};
    tlsSink = nullptr;  // the old record is destroyed by the key's destructor below
    zrthreadkey__set(threadSinkKey(), rec);
    tlsSink = rec;
    return 0;
}

void zrlog__hexdump(const char* tag, int level, const void* buffer, size_t length,
                    const char* prefix) {
    if (!zrlog__wanted(level) || !buffer) return;
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    for (size_t off = 0; off < length; off += 16) {
        char hex[16 * 3 + 1] = {};
        char text[17] = {};
        size_t n = length - off < 16 ? length - off : 16;
        for (size_t i = 0; i < 16; ++i) {
            if (i < n) {
                snprintf(hex + i * 3, 4, "%02x ", bytes[off + i]);
                unsigned char c = bytes[off + i];
                text[i] = (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '.';
            } else {
                snprintf(hex + i * 3, 4, "   ");
            }
        }
        zrlog__print(tag, level, "%s%08zx  %s %s\n", prefix ? prefix : "", off, hex, text);
    }
}

void zrabort(const char* where, int line) {
    zrlog__print("ZRABRT", ZRLOG_ERROR, "%s:%d   .ABORTING.\n", where, line);
    zrlog__print("ZRABRT", ZRLOG_ERROR, "%s:%d  ..ABORTING..\n", where, line);
    zrlog__print("ZRABRT", ZRLOG_ERROR, "%s:%d ...ABORTING...\n", where, line);
    abort();
}

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

uint32_t zrstrtoul(const char* text, const char** end, int base) {
    if (!text) {
        if (end) *end = text;
        return 0;
    }
    const char* p = text;
    while (isSpace(*p)) ++p;
    const char* start = p;
    uint32_t value = 0;
    bool hexPrefix = p[0] == '0' && (p[1] == 'x' || p[1] == 'X');
    if (base == 16 || (base == 0 && hexPrefix)) {
        if (hexPrefix) p += 2;
        int digits = 0;
        for (int d; digits < 8 && (d = hexValue(*p)) >= 0; ++p, ++digits) value = value * 16 + d;
        if (digits == 0) p = start;
    } else if (base == 10 || base == 0) {
        if (base == 0 && p[0] == '0' && p[1] >= '0' && p[1] <= '9') {
            if (end) *end = start;
            return 0;
        }
        int digits = 0;
        for (; digits < 10 && *p >= '0' && *p <= '9'; ++p, ++digits)
            value = value * 10u + static_cast<uint32_t>(*p - '0');
    }
    if (end) *end = p;
    return value;
}

int32_t zrstrtol(const char* text, const char** end, int base) {
    if (!text) {
        if (end) *end = text;
        return 0;
    }
    const char* p = text;
    while (isSpace(*p)) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    uint32_t v = zrstrtoul(p, end, base);
    return negative ? static_cast<int32_t>(0u - v) : static_cast<int32_t>(v);
}

int zrustostr(uint16_t value, char* buffer, size_t size, int radix, char fill) {
    if (!buffer || size == 0) return ZR_EINVAL;
    if (radix == 10) {
        size_t field = size - 1 < 5 ? size - 1 : 5;
        char tmp[6];
        size_t pos = field;
        unsigned v = value;
        do {
            tmp[--pos] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v && pos > 0);
        if (fill) {
            while (pos > 0) tmp[--pos] = fill;
        }
        size_t n = field - pos;
        for (size_t i = 0; i < n; ++i) buffer[i] = tmp[pos + i];
        buffer[n] = '\0';
        return static_cast<int>(n);
    }
    if (radix == 16) {
        static const char kDigits[] = "0123456789abcdef";
        size_t field = size;  // digit positions; the caller provides one more byte
        if (field > 15) field = 15;
        char tmp[16];
        size_t pos = field;
        unsigned v = value;
        do {
            tmp[--pos] = kDigits[v & 0xF];
            v >>= 4;
        } while (v && pos > 0);
        if (fill) {
            while (pos > 0) tmp[--pos] = fill;
        }
        size_t n = field - pos;
        for (size_t i = 0; i < n; ++i) buffer[i] = tmp[pos + i];
        buffer[n] = '\0';
        return static_cast<int>(n);
    }
    zrlog__print("ZRSTR", ZRLOG_WARNING, "TODO: Implement radix %d in zrustostr\n", radix);
    return ZR_EUNSPEC;
}
