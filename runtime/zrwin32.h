// zrwin32: the small file services that stood in front of the Windows API: stat and file times
//   (zrfile), the tree walk (zrftw) and path and name functions (zrpath, zrstr).
// Threads: every call may come from any thread; zrftw runs its callback on the caller's thread.
// Ownership: callers own every buffer; out-records are unchanged after a failure.
// Errors: 0 (or a count) on success, else a negative code: -3 (ZR_ENOENT) a missing path, -6
//   (ZR_EINVAL) (ZR_EINVAL) bad input or a path longer than 4095 bytes (never cut), -12 (ZR_ENOSPC)
//   no room in the caller's buffer; other OS failures through zrerror__fromErrno.
// Why zrftw never follows symbolic links: a link inside a shared folder must not lead the
//   catalogue or the file server outside it, and a link loop must not recurse.
#pragma once

#include <sys/time.h>

#include <cstddef>
#include <cstdint>

#include "runtime/zrmime.h"
#include "runtime/zrnetif.h"

enum { ZRPATH_MAX = 4096 };

// ---- status and times -------------------------------------------------------------------------

struct zrfile_stat_s {
    uint32_t mode;  // the stat mode word: 0x4000 folder, 0x8000 regular file, 0xA000 link
    int64_t mtime;  // last modification
    int64_t ctime;  // creation (birth time; the modification time where the file system has none)
    int64_t size;
    uint32_t flags;  // always 0
};

// Status of the path (links followed). Times in seconds since 1970 (zrfile__stat) or in
// milliseconds (zrfile__statMs). -3 (ZR_ENOENT) when missing, -6 (ZR_EINVAL) for an over-long path;
// the record is unchanged after a failure.
int zrfile__stat(const char* path, zrfile_stat_s* out);
int zrfile__statMs(const char* path, zrfile_stat_s* out);
// Sets access and modification times from times[0] and times[1]; null sets both to now. 0, or
// the mapped error when the times cannot be set.
int zrfile__utimes(const char* path, const struct timeval* times);
// Linux cannot set a birth time: logs and answers 0 when the path exists, -3 (ZR_ENOENT) when not.
int zrfile__setCreationTime(const char* path, const struct timeval* time);
// Absolute, lexically canonical form of the path (the cwd for a relative one; the path need not
// exist). The buffer's last byte is always NUL. 0, or -6 (ZR_EINVAL) when it does not fit or path
// is empty.
int zrfile__realpath(const char* path, char* buffer, size_t size);

// Windows FILETIME (100 ns since 1601) to time since 1970 in seconds, or ms when `ms` is set.
int64_t zrtime__fileTimeToUnix(uint64_t fileTime, int ms);
uint64_t zrtime__unixToFileTime(int64_t time, int ms);

// ---- tree walk --------------------------------------------------------------------------------

enum zrftw_type_e {
    ZRFTW_F = 0,    // file (or anything not a folder or link)
    ZRFTW_D = 1,    // folder
    ZRFTW_DNR = 2,  // folder that cannot be listed
    ZRFTW_NS = 3,   // status failed, or the path is too long to walk
    ZRFTW_SL = 4,   // symbolic link (never followed)
    ZRFTW_SLN = 6,  // symbolic link whose target is missing
};

enum {
    ZRFTW_DEPTH = 0x0008,  // report a folder after its contents
    ZRFTW_PRE = 0x1000,  // with ZRFTW_DEPTH also before them; set in state->flags during that call
};

enum { ZRFTW_CONTINUE = 0, ZRFTW_STOP = 1, ZRFTW_SKIP_SUBTREE = 2, ZRFTW_SKIP_SIBLINGS = 3 };

struct zrftw_s;
// path: the entry's full path; st: its status (times in seconds, as the walk's callers compare
// them with zrfile__stat and KTFile__stat_broken; a link's own status, never its target's).
typedef int (*zrftw_fn)(const char* path, const zrfile_stat_s* st, int type, zrftw_s* state,
                        void* context);

struct zrftw_s {
    char path[ZRPATH_MAX];
    int base;        // offset of the current entry's name in path
    int level;       // depth of the current entry; the start is 0
    int flags;       // the caller's flags without ZRFTW_PRE, which marks a call before contents
    int options;     // the caller's flags as given
    int depthLimit;  // -1: none; folders at this depth are reported but not entered
    zrftw_fn fn;
    void* context;
};

// Walks the tree at path (or the path part of a URL such as "file:///a/b"). The callback answers 0
// continue, 1 stop the walk, 2 skip this folder's contents, 3 skip the rest of this folder's
// entries. Every entry but "." and ".." is visited. Answers 1 when stopped, 0 at the end, -6
// (ZR_EINVAL) for a missing or over-long start path. Each folder's entries are statted relative to
// the open folder, so the walk holds one descriptor per level for its first 64 levels.
int zrftw(const char* path, zrftw_fn fn, int depthLimit, int flags, void* context);

// ---- paths and names --------------------------------------------------------------------------

// Splits in place at '/' or '\\' (whichever comes first), skipping empty pieces; at most
// capacity pieces. Answers the number of pieces.
int zrpath__split(char* path, char** pieces, int capacity);
// The general form: the first of `separators` met in the text is the only separator.
int zrstr__split(char* text, char** pieces, int capacity, const char* separators);
// Copies a name with '"', '*', '/', ':', '<', '>', '?', '\\' and '|' replaced by '_', UTF-8
// sequences kept whole. The destination always ends in NUL (a longer name is cut before a whole
// sequence). Answers the length written, -6 (ZR_EINVAL) for a missing argument.
int zrpath__sanitizeName(const char* source, char* destination, size_t size);
// Length of the UTF-8 sequence a lead byte starts; -1 for a continuation byte.
int zrutf8__sequenceLength(unsigned char lead);
// Appends '/' unless the text ends with one. -12 (ZR_ENOSPC) for an empty text or no room.
int zrpath__addSlash(char* text, size_t size);
// "prefix_123" → prefix and 123. -6 (ZR_EINVAL) without '_' or a number after the last one; -12
// (ZR_ENOSPC) when the prefix does not fit.
int zrstr__splitNumberSuffix(const char* text, char* prefix, size_t size, int* number);
