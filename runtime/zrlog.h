// zrlog: the one logging call of every program, the assertion target, and the strict text to
//   number conversions used throughout the system.
// Threads: any thread may log. Level and global sink are read without a lock (atomically), so
//   they may change while others log. A thread sink belongs to its thread and needs no lock.
// Ownership: a sink's context belongs to whoever installed it; the cleanup of a thread sink runs
//   when it is replaced, removed, or its thread (started by zrthread__new) ends.
// Errors: zrlog__removeSink answers -1 (ZR_EUNSPEC) for a pair that is not installed; zrustostr -1
//   (ZR_EUNSPEC) for a radix other than 10 and 16 and -6 (ZR_EINVAL) for a missing buffer; the rest
//   answer 0.
// Why levels are tested first: an unwanted line must cost a comparison, no formatting, no lock.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

enum zrlog_severity_e {
    ZRLOG_ERROR = 1,
    ZRLOG_WARNING = 2,
    ZRLOG_ACCESS = 5,
    ZRLOG_MESSAGE = 7,
    ZRLOG_INFO = 8,
    ZRLOG_VERBOSE = 16,
    ZRLOG_VERBOSE2 = 17,
    ZRLOG_VERBOSE3 = 18,
    ZRLOG_VERBOSE4 = 19,
    ZRLOG_VERBOSE5 = 20,
    ZRLOG_DEBUG = 32,
    ZRLOG_DEBUG2 = 33,
    ZRLOG_DEBUG3 = 34,
    ZRLOG_DEBUG4 = 35,
    ZRLOG_DEBUG5 = 36,
};

// A sink formats the line itself from the caller's format and arguments.
typedef void (*zrlog_sink_fn)(void* context, const char* tag, int level, const char* format,
                              va_list args);
typedef void (*zrlog_cleanup_fn)(zrlog_sink_fn sink, void* context);
// A global sink that writes its lines later (on a thread of its own) pushes out what it holds.
// `crashing` false: waits, bounded, until the lines logged so far are written. `crashing` true:
// called from a fatal signal's handler: async-signal-safe, no lock, no wait.
typedef void (*zrlog_flush_fn)(void* context, bool crashing);

// The global level: a line of this level or lower reaches the global sink. Use zrlog__getLevel
// and zrlog__setLevel, which access it atomically.
extern int zrlog_globalLevel;

// The calling thread's sink level, 0 without a sink (set by zrlog__setThreadSink): read by the
// inline level test below.
extern __thread int zrlog_threadLevel;

// True when a line of this level would reach some sink on this thread: test it before building
// costly output.
inline bool zrlog__wanted(int level) {
    return level <= __atomic_load_n(&zrlog_globalLevel, __ATOMIC_RELAXED) ||
           level <= zrlog_threadLevel;
}

// Logs one line. The level is tested in place, before the arguments are evaluated: an unwanted
// line costs a comparison, and its arguments are never computed.
#define zrlog__print(tag, level, ...) \
    (zrlog__wanted(level) ? zrlog__printWanted((tag), (level), __VA_ARGS__) : (void)0)
// The line's output, for a level already found wanted (zrlog__print's second half).
void zrlog__printWanted(const char* tag, int level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void zrlog__vprint(const char* tag, int level, const char* format, va_list args);

int zrlog__getLevel();
int zrlog__setLevel(int level);

// Installs the global sink, replacing any other. The calls that replace or remove a sink return
// once no other thread is inside the old one, so its context may be freed then; a sink must not
// call them itself. 0.
int zrlog__setSink(zrlog_sink_fn sink, void* context);
// The same, with the sink's flush (null: the sink writes each line before it returns). 0.
int zrlog__setSinkEx(zrlog_sink_fn sink, zrlog_flush_fn flush, void* context);
// Has the global sink push out the lines it holds (see zrlog_flush_fn); a no-op without a sink
// or without a flush. `crashing` true only from a fatal signal's handler.
void zrlog__flush(bool crashing);
// Removes the global sink if it is exactly this pair: 0, else -1 (ZR_EUNSPEC) and nothing changes.
int zrlog__removeSink(zrlog_sink_fn sink, void* context);
// Installs the calling thread's sink (a null sink removes it); the old record's cleanup runs on
// this thread, with the record already detached, so the cleanup may log. 0.
int zrlog__setThreadSink(zrlog_sink_fn sink, int level, void* context, zrlog_cleanup_fn cleanup);

// Logs the buffer as hex dump lines (offset, 16 bytes in hex, printable text) when the level
// passes; each line starts with the prefix when one is given.
void zrlog__hexdump(const char* tag, int level, const void* buffer, size_t length,
                    const char* prefix);

// True when values under this name must never reach a log in the clear: the name contains
// "password", "passwd", "valtoken", "secret", "authorization", "cookie" or "diagauth" in any case
// (so also X-XJVALTOKEN, oauth_token_secret, Proxy-Authorization and Set-Cookie). length -1: up
// to the terminator. Null is not secret.
bool zrlog__isSecretName(const char* name, ptrdiff_t length = -1);

// Masks the values of arguments named "password" and "valtoken" (any case, also inside longer
// names such as X-XJVALTOKEN) as "XXXXXXXXXXXX" in a formatted line, in place: name=value,
// name: value, 'name' -> 'value', [name] -> [value], "name":"value" and <name>value</name>.
// `capacity` is the buffer's size; a line that grows past it is cut at its end. Answers the new
// length; the text is NUL-terminated. The log sink runs every line through it; a thread sink that
// keeps lines calls it too.
size_t zrlog__maskSecrets(char* text, size_t length, size_t capacity);

// Logs the three "ABORTING" lines under "ZRABRT", has the global sink write what it holds
// (zrlog__flush), and ends the process. Never returns.
[[noreturn]] void zrabort(const char* where, int line);

// Text to unsigned 32-bit (base 0, 10 or 16; no octal: a base-0 "0" followed by a digit reads
// nothing). At most 8 hex or 10 decimal digits are read; decimal wraps modulo 2^32. The end, when
// given, points at the first character not used (after the white space when nothing was read;
// zrstrtol: at the text itself for a sign without digits).
uint32_t zrstrtoul(const char* text, const char** end, int base);
int32_t zrstrtol(const char* text, const char** end, int base);
// Unsigned 16-bit to text in radix 10 or 16 with an optional fill character (NUL: no fill, the
// digits start the buffer); a value too long for the field keeps its lowest digits. Radix 10:
// size is the buffer's size, the field min(size - 1, 5). Radix 16: size is the number of digit
// positions and the buffer holds size + 1 bytes. Answers the number of characters written.
int zrustostr(uint16_t value, char* buffer, size_t size, int radix, char fill);
