// The logging core: level tests, the global sink and per-thread sinks.
#include "runtime/zrlog.h"

#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/zrerror.h"
#include "runtime/zrstring.h"
#include "runtime/zrthread.h"

int zrlog_globalLevel = ZRLOG_INFO;
__thread int zrlog_threadLevel = 0;

namespace {

// The sink and its context are read together without a lock on every wanted line, so they live
// in one immutable record behind one atomic pointer. Records are kept (a few per process: one per
// setSink) so that a writer still holding an old one never reads freed memory. Setting and
// removing are serialised by sinkLock so that removeSink's compare-and-clear is one step.
// The record outlives its context, so removing or replacing a sink also waits until no writer
// is inside it: the owner may free the context as soon as the call returns.
struct SinkPair {
    zrlog_sink_fn sink;
    zrlog_flush_fn flush;
    void* context;
    mutable std::atomic<int> writers{0};
};
std::atomic<const SinkPair*> globalPair{nullptr};
std::mutex sinkLock;
std::vector<std::unique_ptr<SinkPair>>& keptPairs() {
    static auto* kept = new std::vector<std::unique_ptr<SinkPair>>;
    return *kept;
}

// A writer inside a sink is formatting one line; yielding lets it finish on a busy machine.
void awaitWriters(const SinkPair* old) {
    if (!old) return;
    while (old->writers.load() != 0) std::this_thread::yield();
}

int globalLevel() {
    return std::atomic_ref<int>(zrlog_globalLevel).load(std::memory_order_relaxed);
}

struct ThreadSink {
    int level;
    zrlog_sink_fn sink;
    void* context;
    zrlog_cleanup_fn cleanup;
};

// Thread-local copy of the record pointer: the level test must not take the key table's lock.
thread_local ThreadSink* tlsSink = nullptr;

// Runs on the record's own thread (on replacement and at thread end). The thread-local copy is
// cleared first: later key destructors or the cleanup itself may still log on this thread.
void destroyThreadSink(void* p) {
    auto* rec = static_cast<ThreadSink*>(p);
    if (tlsSink == rec) {
        tlsSink = nullptr;
        zrlog_threadLevel = 0;
    }
    if (rec->cleanup) rec->cleanup(rec->sink, rec->context);
    delete rec;
}

zrthreadkey_s* threadSinkKey() {
    static zrthreadkey_s* key = [] {
        zrthreadkey_s* k = nullptr;
        zrthreadkey__new(&k, destroyThreadSink);
        return k;
    }();
    return key;
}

}  // namespace

void zrlog__vprint(const char* tag, int level, const char* format, va_list args) {
    ThreadSink* ts = tlsSink;
    int global = globalLevel();
    if (level > global && (!ts || ts->level < level)) return;
    if (ts && ts->level >= level && ts->sink) {
        va_list copy;
        va_copy(copy, args);
        ts->sink(ts->context, tag, level, format, copy);
        va_end(copy);
    }
    if (level > global) return;
    const SinkPair* pair = globalPair.load(std::memory_order_acquire);
    if (!pair) return;
    // Counted first, then checked again: a sink taken away between the two is not called, and
    // one still installed after the count is waited for by whoever takes it away.
    pair->writers.fetch_add(1);
    if (globalPair.load() == pair) {
        va_list copy;
        va_copy(copy, args);
        pair->sink(pair->context, tag, level, format, copy);
        va_end(copy);
    }
    pair->writers.fetch_sub(1, std::memory_order_release);
}

void zrlog__printWanted(const char* tag, int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    zrlog__vprint(tag, level, format, args);
    va_end(args);
}

int zrlog__getLevel() {
    return globalLevel();
}

int zrlog__setLevel(int level) {
    std::atomic_ref<int>(zrlog_globalLevel).store(level, std::memory_order_relaxed);
    return 0;
}

int zrlog__setSink(zrlog_sink_fn sink, void* context) {
    return zrlog__setSinkEx(sink, nullptr, context);
}

int zrlog__setSinkEx(zrlog_sink_fn sink, zrlog_flush_fn flush, void* context) {
    std::lock_guard<std::mutex> g(sinkLock);
    const SinkPair* pair = nullptr;
    if (sink) {
        auto made = std::make_unique<SinkPair>();
        made->sink = sink;
        made->flush = flush;
        made->context = context;
        keptPairs().push_back(std::move(made));
        pair = keptPairs().back().get();
    }
    awaitWriters(globalPair.exchange(pair));
    return 0;
}

int zrlog__removeSink(zrlog_sink_fn sink, void* context) {
    std::lock_guard<std::mutex> g(sinkLock);
    const SinkPair* pair = globalPair.load(std::memory_order_relaxed);
    if (!pair || pair->sink != sink || pair->context != context) return ZR_EUNSPEC;
    awaitWriters(globalPair.exchange(nullptr));
    return 0;
}

void zrlog__flush(bool crashing) {
    const SinkPair* pair = globalPair.load(std::memory_order_acquire);
    if (pair && pair->flush) pair->flush(pair->context, crashing);
}

int zrlog__setThreadSink(zrlog_sink_fn sink, int level, void* context, zrlog_cleanup_fn cleanup) {
    zrthreadkey_s* key = threadSinkKey();
    if (!key) return ZR_EUNSPEC;
    ThreadSink* rec = nullptr;
    if (sink) rec = new ThreadSink{level, sink, context, cleanup};
    tlsSink = nullptr;  // the old record is destroyed by the key's destructor below
    zrlog_threadLevel = 0;
    zrthreadkey__set(key, rec);
    tlsSink = rec;
    zrlog_threadLevel = rec ? rec->level : 0;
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
    zrlog__flush(false);
    abort();
}

namespace {

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

uint32_t zrstrtoul(const char* text, const char** end, int base) {
    return static_cast<uint32_t>(zrstr__readUnsigned(text, end, base, 8, 10));
}

int32_t zrstrtol(const char* text, const char** end, int base) {
    return static_cast<int32_t>(static_cast<uint32_t>(zrstr__readSigned(text, end, base, 8, 10)));
}

int zrustostr(uint16_t value, char* buffer, size_t size, int radix, char fill) {
    if (radix != 10 && radix != 16) {
        zrlog__print("ZRSTR", ZRLOG_WARNING, "TODO: Implement radix %d in zrustostr\n", radix);
        return ZR_EUNSPEC;
    }
    if (!buffer || size == 0) return ZR_EINVAL;
    // Radix 10: `size` counts the terminator and the field holds at most 5 digits. Radix 16:
    // `size` counts digit positions only; the caller provides one more byte for the terminator.
    size_t field = radix == 10 ? (size - 1 < 5 ? size - 1 : 5) : size;
    return zrstr__formatDigits(value, buffer, field, static_cast<unsigned>(radix), fill);
}

namespace {

const char kMask[] = "XXXXXXXXXXXX";
const size_t kMaskLength = sizeof kMask - 1;

bool isValueEnd(char c) {
    return c == '\0' || isSpace(c) || c == '&' || c == ',' || c == ';' || c == '<' || c == '"' ||
           c == '\'' || c == ')' || c == ']' || c == '}';
}

// The value that follows a secret's name at `key` .. `afterKey`, as [begin, end), or false
// when the name is not followed by a value (prose such as "wrong password for ...").
bool findSecretValue(const char* text, size_t length, size_t key, size_t afterKey, size_t* begin,
                     size_t* end) {
    size_t p = afterKey;
    // <password ...>value</password>: the element's text up to the next tag.
    if (key > 0 && text[key - 1] == '<') {
        while (p < length && text[p] != '>' && text[p] != '<' && text[p] != '\n') ++p;
        if (p >= length || text[p] != '>' || text[p - 1] == '/') return false;
        *begin = ++p;
        while (p < length && text[p] != '<') ++p;
        *end = p;
        return true;
    }
    // 'password', "password", [password] or (password) followed by a separator.
    if (p < length && (text[p] == '\'' || text[p] == '"' || text[p] == ']' || text[p] == ')')) ++p;
    while (p < length && (text[p] == ' ' || text[p] == '\t')) ++p;
    if (p + 1 < length && text[p] == '-' && text[p + 1] == '>') {
        p += 2;
    } else if (p < length && (text[p] == '=' || text[p] == ':')) {
        ++p;
    } else {
        return false;
    }
    while (p < length && (text[p] == ' ' || text[p] == '\t')) ++p;
    char close = 0;
    if (p < length && (text[p] == '\'' || text[p] == '"'))
        close = text[p++];
    else if (p < length && text[p] == '[')
        close = ']', ++p;
    *begin = p;
    if (close) {
        while (p < length && text[p] != close && text[p] != '\n') ++p;
    } else {
        while (p < length && !isValueEnd(text[p])) ++p;
    }
    *end = p;
    return close != 0 || p > *begin;
}

}  // namespace

bool zrlog__isSecretName(const char* name, ptrdiff_t length) {
    if (!name) return false;
    const size_t n = length < 0 ? strlen(name) : static_cast<size_t>(length);
    for (const char* word :
         {"password", "passwd", "valtoken", "secret", "authorization", "cookie", "diagauth"}) {
        const size_t w = strlen(word);
        for (size_t i = 0; i + w <= n; ++i) {
            if (strncasecmp(name + i, word, w) == 0) return true;
        }
    }
    return false;
}

size_t zrlog__maskSecrets(char* text, size_t length, size_t capacity) {
    if (!text || capacity == 0) return 0;
    if (length >= capacity) length = capacity - 1;
    static const char* const kNames[] = {"password", "valtoken"};
    const size_t kNameLength = 8;
    for (size_t i = 0; i + kNameLength <= length; ++i) {
        char c = text[i] | 0x20;
        if (c != 'p' && c != 'v') continue;
        const char* name = c == 'p' ? kNames[0] : kNames[1];
        if (strncasecmp(text + i, name, kNameLength) != 0) continue;
        size_t begin, end;
        if (!findSecretValue(text, length, i, i + kNameLength, &begin, &end)) continue;
        if (end - begin == kMaskLength && memcmp(text + begin, kMask, kMaskLength) == 0) {
            i = end - 1;
            continue;
        }
        // Replace the value by the mask; when the mask is longer than the value and the text
        // is full, the tail is cut (the cut part never holds the secret, which is gone).
        size_t tail = length - end;
        size_t newEnd = begin + kMaskLength;
        if (newEnd > capacity - 1) newEnd = capacity - 1;
        size_t keep = tail;
        if (newEnd + keep > capacity - 1) keep = capacity - 1 - newEnd;
        memmove(text + newEnd, text + end, keep);
        memcpy(text + begin, kMask, newEnd - begin);
        length = newEnd + keep;
        i = newEnd - 1;
    }
    text[length] = '\0';
    return length;
}
