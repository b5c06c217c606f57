// ktfile: the plain file functions through which the system's own code touches the file system
//   by UTF-8 path: status, folders, deletion (with a last-component wildcard), truncation, the
//   hidden flag, rename, absolute paths, the temporary folder, free space and ownership.
// Threads: every call may come from any thread and blocks on the file system.
// Ownership: callers own every buffer and record; out-records are unchanged after a failure.
// Errors: 0 on success, else a negative code: -3 a missing path, -6 bad input or a path longer
//   than 4095 bytes (never cut), -8 free space that cannot be read, -17 no permission, -23 an
//   existing target, -34 a folder that is not empty; other OS failures through zrerror__fromErrno.
// Why deletion never goes through a shell and a literal name wins over a pattern: '*' is an
//   ordinary name character here, and deleting "a*b" must not delete "aXb".
#pragma once

#include <cstddef>
#include <cstdint>

enum {
    KTFILE_MODE_DIR = 0x4000,
    KTFILE_MODE_REG = 0x8000,
    KTFILE_ATTR_HIDDEN = 0x10000000,
    KTFILE_RMDIR_RECURSIVE = 1,
};

struct KTFile_stat_s {
    uint32_t mode;       // the stat mode word: KTFILE_MODE_DIR marks a folder
    int64_t size;        // bytes
    int64_t blocks;      // size / 4096 rounded up
    uint32_t blockSize;  // 4096
    int64_t ctime;       // creation (birth time, else the modification time)
    int64_t mtime;       // last modification
};

struct KTFile_statvfs_s {
    uint32_t blockSize;  // 1024
    uint64_t totalBlocks;
    uint64_t freeBlocks;
    uint64_t availBlocks;  // available to the caller
};

// Status (links followed; a trailing '/' is ignored). Times in milliseconds (whole seconds times
// 1000) for KTFile__stat, in seconds for KTFile__stat_broken. A null record makes it an
// existence test. 0, -3 when missing.
int KTFile__stat(const char* path, KTFile_stat_s* out);
int KTFile__stat_broken(const char* path, KTFile_stat_s* out);

// Creates the folder and every missing parent with `mode` (0: 0777, both before the umask);
// existing folders are no error. -1 after logging, also when a component is not a folder.
int KTFile__mkdirs(const char* path, uint32_t mode);

// Deletes the file (a symbolic link itself, never its target). When the path does not exist and
// only its last component holds '*', every regular file or link of that one folder whose name
// matches (fnmatch) is deleted, folders never; no match is success. Failures log
// "      - UNLINKING ERROR: %d!\n" (level 8).
int KTFile__unlink(const char* path);

// Sets a regular file's length.
int KTFile__truncate(const char* path, int64_t length);

// Hidden means a name beginning with '.': setting the flag cannot rename, so it only checks that
// the path exists; the flag is never cleared. Both answer -3 for a missing path.
int KTFile__setAttributes(const char* path, uint32_t flags);
// KTFILE_ATTR_HIDDEN or 0.
int KTFile__getAttributes(const char* path);

// Renames or moves within one file system (no copy: another file system answers -1).
int KTFile__rename(const char* from, const char* to);

// Absolute, lexically canonical path (the path need not exist). -6 when it does not fit.
int KTFile__realpath(const char* path, char* buffer, size_t size);

// The temporary folder with its trailing '/' ($TMPDIR when it is an absolute path, else /tmp/).
// -6 when the buffer is too small; the buffer's last byte is always NUL.
int KTFile__getTempDir(char* buffer, size_t size);

// Free space of the path's file system in KiB blocks. -8 when it cannot be read.
int KTFile__statvfs(const char* path, KTFile_statvfs_s* out);
// The conversion from the system's counts (blocks of fragmentSize bytes) to KiB, in 64 bits.
void KTFile__statvfsFromCounts(uint64_t fragmentSize, uint64_t blocks, uint64_t freeBlocks,
                               uint64_t availBlocks, KTFile_statvfs_s* out);

// Removes an empty folder; with KTFILE_RMDIR_RECURSIVE the folder and everything in it. Symbolic
// links inside are removed as links, never followed; a link given as the path is refused (-6).
int KTFile__rmdir(const char* path, int flags);

// Makes the account the owner of the path (the link itself for a link). Mode 4 is refused with
// -6; an unknown account -3; without the right to change owners -17.
int KTFile__chown(const char* path, const char* account, int mode);

// Shortcut files do not exist on this platform: always -1.
int KTFile__resolveShortcut(const char* path, char* buffer, size_t size);

// Appends as much of text as fits, keeping the buffer NUL-terminated. Answers the buffer, or
// null when it was already full (its text size characters or longer).
char* zrstrlcat(char* buffer, const char* text, size_t size);
