// zrlog: the one logging call of every program, the assertion target, and the strict text to
//   number conversions used throughout the system.
// Threads: any thread may log. Level and global sink are plain variables read without a lock;
//   set them at start-up. A thread sink belongs to its thread and needs no lock.
// Ownership: a sink's context belongs to whoever installed it; the cleanup of a thread sink runs
//   when it is replaced, removed, or its thread (started by zrthread__new) ends.
// Errors: zrlog__removeSink answers -1 for a pair that is not installed; the rest answer 0.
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

// The level below which a line is wanted by the global sink; read without a lock.
extern int zrlog_globalLevel;

void zrlog__print(const char* tag, int level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void zrlog__vprint(const char* tag, int level, const char* format, va_list args);

int zrlog__getLevel();
int zrlog__setLevel(int level);

// Installs the global sink, replacing any other. 0.
int zrlog__setSink(zrlog_sink_fn sink, void* context);
// Removes the global sink if it is exactly this pair: 0, else -1 and nothing changes.
int zrlog__removeSink(zrlog_sink_fn sink, void* context);
// Installs the calling thread's sink (a null sink removes it); the old record's cleanup runs.
int zrlog__setThreadSink(zrlog_sink_fn sink, int level, void* context, zrlog_cleanup_fn cleanup);

// Logs the buffer as hex dump lines (offset, 16 bytes in hex, printable text) when the level
// passes; each line starts with the prefix when one is given.
void zrlog__hexdump(const char* tag, int level, const void* buffer, size_t length,
                    const char* prefix);

// True when a line of this level would reach some sink on this thread: test it before building
// costly output.
bool zrlog__wanted(int level);

// Logs the three "ABORTING" lines under "ZRABRT" and ends the process at once. Never returns.
[[noreturn]] void zrabort(const char* where, int line);

// Text to unsigned 32-bit (base 0, 10 or 16; no octal: a base-0 "0" followed by a digit reads
// nothing). The end, when given, points at the first character not used.
uint32_t zrstrtoul(const char* text, const char** end, int base);
int32_t zrstrtol(const char* text, const char** end, int base);
// Unsigned 16-bit to text in radix 10 or 16 with an optional fill character; answers the number
// of characters written, -1 for another radix.
int zrustostr(uint16_t value, char* buffer, size_t size, int radix, char fill);
