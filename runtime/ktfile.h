// ktfile: the plain file functions through which the system's own code touches the file system
//   by UTF-8 path: status, folders, deletion (with a last-component wildcard), truncation, the
//   hidden flag, rename, absolute paths, the temporary folder, free space and ownership.
// Threads: every call may come from any thread and blocks on the file system.
// Ownership: callers own every buffer and record; out-records are unchanged after a failure.
// Errors: 0 on success, else a negative code: -3 (ZR_ENOENT) a missing path, -6 (ZR_EINVAL) bad
//   input or a path longer than 4095 bytes (never cut), -8 (ZR_EIO) free space that cannot be read,
//   -17 (ZR_EACCES) no permission, -23 (ZR_EEXIST) an existing target, -34 (ZR_ENOTEMPTY) a folder
//   that is not empty; other OS failures through zrerror__fromErrno.
// Why deletion never goes through a shell and a literal name wins over a pattern: '*' is an
//   ordinary name character here, and deleting "a*b" must not delete "aXb".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum {
    KTFILE_MODE_DIR = 0x4000,
    KTFILE_MODE_REG = 0x8000,
    KTFILE_ATTR_HIDDEN = 0x10000000,
    KTFILE_RMDIR_RECURSIVE = 1,
};

// Which file a status found, to the nanosecond. Two identities that agree in every field but
// takenMs name the same file, unchanged in between as far as its status shows (and while a
// descriptor holds a file open, its inode number cannot go to another file).
struct KTFile_identity_s {
    uint64_t dev;
    uint64_t ino;
    int64_t size;
    int64_t mtimeNs;  // last modification, nanoseconds since 1970
    int64_t ctimeNs;  // last change of content or status (chmod, rename), nanoseconds since 1970
    int64_t takenMs;  // zrtime__getTicksCoarse() when the status was taken; 0: no identity
};

struct KTFile_stat_s {
    uint32_t mode;       // the stat mode word: KTFILE_MODE_DIR marks a folder
    int64_t size;        // bytes
    int64_t blocks;      // size / 4096 rounded up
    uint32_t blockSize;  // 4096
    int64_t ctime;       // creation (birth time, else the modification time)
    int64_t mtime;       // last modification
    KTFile_identity_s identity;
};

struct KTFile_statvfs_s {
    uint32_t blockSize;  // 1024
    uint64_t totalBlocks;
    uint64_t freeBlocks;
    uint64_t availBlocks;  // available to the caller
};

// Status (links followed; a trailing '/' is ignored). Times in milliseconds (whole seconds times
// 1000) for KTFile__stat, in seconds for KTFile__stat_broken. A null record makes it an
// existence test. 0, -3 (ZR_ENOENT) when missing.
int KTFile__stat(const char* path, KTFile_stat_s* out);
int KTFile__stat_broken(const char* path, KTFile_stat_s* out);
// As KTFile__stat for the entry `name` (one component) of the folder open at dirFd: no lookup of
// the folder's path again. -6 (ZR_EINVAL) for a name with '/' or no folder.
int KTFile__statAt(int dirFd, const char* name, KTFile_stat_s* out);
// The identity in a status the caller took with statx (STATX_BASIC_STATS), stamped now.
struct statx;
void KTFile__identityOf(const struct statx* status, KTFile_identity_s* out);

// Creates the folder and every missing parent with `mode` (0: 0777, both before the umask);
// existing folders are no error. -1 (ZR_EUNSPEC) after logging, also when a component is not a
// folder.
int KTFile__mkdirs(const char* path, uint32_t mode);

// Deletes the file (a symbolic link itself, never its target). When the path does not exist and
// only its last component holds '*', every regular file or link of that one folder whose name
// matches (fnmatch) is deleted, folders never; no match is success. Failures log
// "      - UNLINKING ERROR: %d!\n" (level 8).
int KTFile__unlink(const char* path);

// Sets a regular file's length.
int KTFile__truncate(const char* path, int64_t length);

// Hidden means a name beginning with '.': setting the flag cannot rename, so it only checks that
// the path exists; the flag is never cleared. Both answer -3 (ZR_ENOENT) for a missing path.
int KTFile__setAttributes(const char* path, uint32_t flags);
// KTFILE_ATTR_HIDDEN or 0.
int KTFile__getAttributes(const char* path);

// Renames or moves within one file system (no copy: another file system answers -1 (ZR_EUNSPEC)).
int KTFile__rename(const char* from, const char* to);
// The same, but never replaces another file: -23 (ZR_EEXIST) when the target exists, unless the
// target is the source itself under another spelling (a change of letter case on a file system
// that folds case), which is renamed. On a file system without an atomic no-replace rename the
// target is tested first.
int KTFile__renameNoReplace(const char* from, const char* to);

// Absolute, lexically canonical path (the path need not exist). -6 (ZR_EINVAL) when it does not
// fit.
int KTFile__realpath(const char* path, char* buffer, size_t size);

// The temporary folder with its trailing '/' ($TMPDIR when it is an absolute path, else /tmp/).
// -6 (ZR_EINVAL) when the buffer is too small; the buffer's last byte is always NUL.
int KTFile__getTempDir(char* buffer, size_t size);

// The root of the volume holding the path: the highest folder above it (or its nearest existing
// folder) on the same device, with no trailing '/' except for "/" itself. 0, -3 (ZR_ENOENT)
// when no part of the path exists, -6 (ZR_EINVAL) for a relative path or a buffer too small;
// the buffer holds "" after a failure.
int KTFile__volumeRoot(const char* path, char* buffer, size_t size);

// Free space of the path's file system in KiB blocks. -8 (ZR_EIO) when it cannot be read.
int KTFile__statvfs(const char* path, KTFile_statvfs_s* out);
// The conversion from the system's counts (blocks of fragmentSize bytes) to KiB, in 64 bits.
void KTFile__statvfsFromCounts(uint64_t fragmentSize, uint64_t blocks, uint64_t freeBlocks,
                               uint64_t availBlocks, KTFile_statvfs_s* out);

// Removes an empty folder; with KTFILE_RMDIR_RECURSIVE the folder and everything in it. Symbolic
// links inside are removed as links, never followed; a link given as the path is refused
// (-6 (ZR_EINVAL)).
int KTFile__rmdir(const char* path, int flags);

// Appends the names in a folder ("." and ".." left out, no status call per name) to *names. A
// path that is no folder, a symbolic link included (never followed), answers -6 (ZR_EINVAL).
int KTFile__listNames(const char* path, std::vector<std::string>* names);

// Makes the account the owner of the path (the link itself for a link). Mode 4 is refused with
// -6 (ZR_EINVAL); an unknown account -3 (ZR_ENOENT); without the right to change owners
// -17 (ZR_EACCES).
int KTFile__chown(const char* path, const char* account, int mode);

// Descriptor calls: the runtime's one road to open, read, write and sync files, so that code
// above the runtime never calls the OS for them and tests can fail them through the fault seam
// (runtime/zrfault.h). Each retries an interrupted call and answers a negative code through
// zrerror__fromErrno on failure: -3 (ZR_ENOENT) missing, -17 (ZR_EACCES) no permission or a path
// that would leave its root, -23 (ZR_EEXIST) an existing file under O_EXCL, -12 (ZR_ENOSPC) a
// full disk, -8 (ZR_EIO) a device error, -6 (ZR_EINVAL) a bad argument or an over-long path.
// They do not log: the caller knows what the file was for and logs once.

// Opens the path with open(2) flags (O_CLOEXEC is always added) and, when creating, `mode`
// before the umask. Answers the new descriptor (the caller closes it with KTFile__close).
int KTFile__open(const char* path, int oflags, uint32_t mode);

// Opens `path`, which must name `root` or lie below it, so that no "..", symbolic link or
// mount crossing leads outside the root (the kernel's confined resolution where it has it,
// else a check of where the opened descriptor really leads). A path that is not below the
// root as written, or that resolves outside it, answers -17 (ZR_EACCES). Answers the descriptor.
int KTFile__openBeneath(const char* root, const char* path, int oflags, uint32_t mode);

// A folder kept open for confined opens below it (a share's root, opened once for the share's
// life instead of once per open). Every open first checks, with one status call on the folder's
// path, that the path still names the kept folder, and opens the path again when it does not:
// a folder renamed, removed or replaced under its path is never served in its new place's stead
// (after a removal the open fails as a plain open of the path would). What the descriptor
// refers to is swapped in place (the number stays), so opens running at the same time never
// meet a closed or reused descriptor.
struct KTFileRoot_s;
enum {
    // Refuse a symbolic link anywhere below the root (-17 (ZR_EACCES)), not only one
    // that leads out.
    KTFILE_BENEATH_NO_LINKS = 1,
};
// A kept root for the folder `root` (an absolute path; opened at the first open below it).
// 0; -6 (ZR_EINVAL) without out or with a relative or over-long path; -19 (ZR_ENOMEM).
int KTFileRoot__new(KTFileRoot_s** out, const char* root);
// Closes the folder's descriptor and every cached one (see the open-file cache below) and frees
// the record (null is a no-op). Requires: no open below it runs any more (holds given out stay
// valid until released).
void KTFileRoot__free(KTFileRoot_s* root);
// Opens `relative` (a path below the root without a leading '/'; "" or "." names the root) as
// KTFile__openBeneath would open the root's path joined with it; `flags` KTFILE_BENEATH_*.
// Answers the descriptor, or the codes of KTFile__openBeneath (-3 (ZR_ENOENT) also when the
// root's path no longer names a folder). An open that may write, create or truncate drops the
// path's entry from the open-file cache first.
int KTFile__openBeneathRoot(KTFileRoot_s* root, const char* relative, int oflags, uint32_t mode,
                            unsigned flags);
// Whether `relative` resolves beneath the root as KTFile__openBeneathRoot would resolve it
// (links followed, none leading out), without opening it for use (no fault of the open road is
// injected here). 0, or that open's codes. With `real`, the path the kernel holds for it, below
// the root's own ("" for the root itself, else beginning with '/'); -1 (ZR_EUNSPEC) when the
// kernel does not tell it.
int KTFile__resolveBeneathRoot(KTFileRoot_s* root, const char* relative, std::string* real);

// The open-file cache of a kept root: read-only opens of regular files below the root share one
// open descriptor per path, so that reading an unchanged file again opens and closes nothing.
// - Kept: regular files of at most KTFILE_CACHE_MAX_BYTES; others are opened and closed per use.
// - Serving: an entry is served only when a status of the path, taken just before (`seen`, at most
//   KTFILE_CACHE_SEEN_MS old; without one the cache takes it itself, following links unless
//   KTFILE_BENEATH_NO_LINKS), shows the identity the descriptor had when it was opened (device,
//   inode, size, modification and change time to the nanosecond). Any difference, or no entry:
//   the path is opened afresh and the fresh descriptor replaces the entry. A hit with `seen`
//   makes no system call.
// - Opening afresh: beneath the kept folder's descriptor as it stands, confined as
//   KTFile__openBeneathRoot confines, and taken only when the new descriptor's status shows the
//   very file that status of the path showed: a folder that its path no longer names leads to
//   another file or to none. Else (and before the root's first open) the path is opened as
//   KTFile__openBeneathRoot opens it, with its look at the root's path. So a miss costs the open
//   and one status of the new descriptor, which its entry needs anyway.
// - Why a hit skips the kept root's check: the descriptor was opened through the confined road
//   for this very path, and the status just taken shows the path still names that same file, so
//   its bytes are what a fresh open would serve.
// - Bounds: at most KTFile__cacheBound() entries in all roots together (the least recently used
//   of the keeping shard goes first); an entry
//   no stream has used for KTFILE_CACHE_IDLE_MS is closed by the next cache call on the root (all
//   of its entries are looked over at most once a second) or by KTFileRoot__sweep. A write,
//   create or truncating open through the root drops the path's entry; KTFileRoot__forget drops a
//   removed or renamed path; KTFileRoot__closeCache and KTFileRoot__free close every entry. A
//   dropped descriptor that streams still hold is closed by the last release: a removed file's
//   space stays held only while a stream reads it, or until the idle time has passed.
// - Sharing: many holders use one descriptor at once, so they read only by position
//   (KTFile__pread, KTFile__sendfile with an offset), never by the descriptor's own position, and
//   never close it: each gives its hold back with KTFileShared__release.
// - Threads: any. The entries are spread over shards, each under its own lock; a hit takes one
//   shard's lock once, a release takes none.
enum {
    // The most descriptors kept at once; fewer where the process's descriptor limit is low.
    KTFILE_CACHE_ENTRIES = 16384,
    KTFILE_CACHE_IDLE_MS = 5000,
    KTFILE_CACHE_SEEN_MS = 100,
    // Larger files are opened afresh each time (their open is small beside their transfer):
    // a removed file's space held by the cache stays bounded by the entries times this size.
    KTFILE_CACHE_MAX_BYTES = 1 << 20,
};
struct KTFileShared_s;
// How many descriptors the open-file caches keep at most, all roots together: half the process's
// descriptor limit as it stood at the first call, at most KTFILE_CACHE_ENTRIES. Many distinct
// small files then keep being served without an open and a close each, while the other half of
// the descriptors stays for connections and everything else.
size_t KTFile__cacheBound(void);
// Sets that bound (0: taken from the descriptor limit again). Entries above a lowered bound go as
// their shards keep new ones.
void KTFile__setCacheBound(size_t entries);
// Opens `relative` below the root for reading (flags KTFILE_BENEATH_*), from the cache when it may.
// Answers the descriptor and its hold in *hold (also for a file the cache does not keep, such as
// a folder: then the release closes it), or the codes of KTFile__openBeneathRoot (*hold null).
int KTFile__openSharedBeneathRoot(KTFileRoot_s* root, const char* relative, unsigned flags,
                                  const KTFile_identity_s* seen, KTFileShared_s** hold);
// Gives a hold back (null is a no-op); the last hold of a dropped entry closes its descriptor.
void KTFileShared__release(KTFileShared_s* hold);
// The content of a small kept file, held in memory by its entry so that serving it again reads
// nothing: the first call reads the descriptor once, later calls answer the same bytes.
// - Held: a regular file the cache keeps (see above) of 1 to KTFILE_CONTENT_MAX_BYTES whose
//   modification and change times were at least KTFILE_CONTENT_SETTLED_MS old when it was read,
//   and whose status after the read still shows the entry's identity; all entries together hold
//   at most KTFILE_CONTENT_BUDGET bytes. The settled times matter: a write after the read stamps
//   a time that cannot equal the old one even on file systems of coarse time stamps, so the
//   identity every hand-out compares changes with the bytes (a write through a shared mapping
//   stamps no time while its page stays dirty: those bytes, like the validators made of the
//   same times, can lag).
// - Answers 0 with *data (valid while the hold is held) and *length (the whole file); -16
//   (ZR_EUNSUPP) when the content is not held (the caller reads the descriptor).
enum {
    KTFILE_CONTENT_MAX_BYTES = 16384,
    KTFILE_CONTENT_SETTLED_MS = 2000,
    KTFILE_CONTENT_BUDGET = 8 << 20,
};
int KTFileShared__content(KTFileShared_s* hold, const char** data, size_t* length);
// Drops the entry of `relative` and every entry below it as a folder ("" or ".": all): for a
// path removed, renamed or replaced through the owner.
void KTFileRoot__forget(KTFileRoot_s* root, const char* relative);
// Closes every entry no stream holds that was last used KTFILE_CACHE_IDLE_MS or more before
// `nowMs` (zrtime__getTicks()); for the owner's timer.
void KTFileRoot__sweep(KTFileRoot_s* root, int64_t nowMs);
// Drops every entry (at a service's stop); the root stays usable.
void KTFileRoot__closeCache(KTFileRoot_s* root);

// Creates a new empty file (0600) named "xxj_" plus six unique characters in the temporary
// folder and opens it with `oflags` (O_CREAT, O_EXCL and O_TRUNC are ignored). Answers the
// descriptor and stores the file's path in `path` (`size` bytes, at least 64); after a failure
// `path` holds "" and no file is left behind. The caller deletes the file when done.
int KTFile__openTemp(char* path, size_t size, int oflags);

// Reads, writes or reads at an offset (without moving the file position) up to `length` bytes
// (at most INT_MAX). Answers the count moved; 0 from a read is the end of the file. A write may
// move fewer bytes than asked (a short write): the caller writes the rest or fails.
int KTFile__read(int fd, void* buffer, size_t length);
int KTFile__write(int fd, const void* data, size_t length);
int KTFile__pread(int fd, void* buffer, size_t length, int64_t offset);

// Moves the file position (whence SEEK_SET, SEEK_CUR or SEEK_END); answers the new position.
int64_t KTFile__seek(int fd, int64_t offset, int whence);
// Sets the open file's length.
int KTFile__setLength(int fd, int64_t length);
// Whether the file open at fd is a regular file without bytes and without another name (one
// link): one that a write in place can fill without touching content or a name anyone else
// holds. 1 yes, 0 no, -6 (ZR_EINVAL) for a negative descriptor, else the status's error.
int KTFile__isEmptyAndAlone(int fd);
// Writes the file's data and metadata to the device.
int KTFile__sync(int fd);
// Closes the descriptor; a negative one is a harmless no-op answering 0.
int KTFile__close(int fd);

// Sends up to `count` bytes of the file from *offset to the socket descriptor without copying them
// through user memory, and advances *offset by the count sent. Answers the count sent (0 at the end
// of the file), -11 (ZR_ETIMEDOUT) when a non-blocking socket is full, -35 (ZR_ECONNRESET)
// (ZR_ECONNRESET) when the peer has gone; *offset is unchanged after a failure.
int64_t KTFile__sendfile(int socketFd, int fd, int64_t* offset, size_t count);

// Shortcut files do not exist on this platform: always -1 (ZR_EUNSPEC).
int KTFile__resolveShortcut(const char* path, char* buffer, size_t size);

// Appends as much of text as fits, keeping the buffer NUL-terminated. Answers the buffer, or
// null when it was already full (its text size characters or longer).
char* zrstrlcat(char* buffer, const char* text, size_t size);
