// File functions on POSIX calls; tree removal and pattern deletion work through directory
// descriptors so that no symbolic link is ever followed.
#include "runtime/ktfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <linux/openat2.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "runtime/zrerror.h"
#include "runtime/zrfault.h"
#include "runtime/zrlog.h"
#include "runtime/zrthread.h"
#include "runtime/zrwin32.h"

namespace {

const char kTag[] = "KTFILE";
const char kTagWin32[] = "KTFileWin32";

bool pathOk(const char* path) {
    if (path == nullptr || *path == '\0') return false;
    if (strlen(path) >= ZRPATH_MAX) {
        zrlog__print(kTag, ZRLOG_WARNING, "Path too long (%zu bytes): %.200s...\n", strlen(path),
                     path);
        return false;
    }
    return true;
}

// A fault the seam asks for, as the errno the system would have set; 0 for none.
int injected(int op, int fd, size_t* length) {
    int answer = zrfault__check(op, fd, *length);
    if (answer < 0) return -answer;
    if (answer > 0 && static_cast<size_t>(answer) < *length) *length = static_cast<size_t>(answer);
    return 0;
}

int statCommon(int dirFd, const char* path, KTFile_stat_s* out, int64_t scale) {
    if (!pathOk(path)) return ZR_EINVAL;
    struct statx sx;
    if (statx(dirFd, path, 0, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
        return zrerror__fromErrno(errno);
    if (out == nullptr) return 0;
    out->mode = sx.stx_mode;
    out->size = static_cast<int64_t>(sx.stx_size);
    out->blocks = (out->size + 4095) / 4096;
    out->blockSize = 4096;
    out->mtime = sx.stx_mtime.tv_sec * scale;
    out->ctime = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime.tv_sec * scale : out->mtime;
    KTFile__identityOf(&sx, &out->identity);
    return 0;
}

// Names of a folder open at fd, "." and ".." left out; the listing is complete before any entry
// is removed.
int readNames(int fd, std::vector<std::string>* names) {
    int dupFd = dup(fd);
    if (dupFd < 0) return zrerror__fromErrno(errno);
    DIR* dir = fdopendir(dupFd);
    if (dir == nullptr) {
        int rc = zrerror__fromErrno(errno);
        close(dupFd);
        return rc;
    }
    errno = 0;
    while (dirent* e = readdir(dir)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        names->emplace_back(e->d_name);
    }
    int rc = errno ? zrerror__fromErrno(errno) : 0;
    closedir(dir);
    return rc;
}

// Empties the folder open at fd, depth first, removing links as links.
int emptyFolder(int fd) {
    std::vector<std::string> names;
    int rc = readNames(fd, &names);
    if (rc != 0) return rc;
    for (const std::string& name : names) {
        struct stat st;
        if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            return zrerror__fromErrno(errno);
        }
        if (S_ISDIR(st.st_mode)) {
            int child = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0) return zrerror__fromErrno(errno);
            rc = emptyFolder(child);
            close(child);
            if (rc != 0) return rc;
            if (unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0) return zrerror__fromErrno(errno);
        } else if (unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT) {
            return zrerror__fromErrno(errno);
        }
    }
    return 0;
}

int unlinkPattern(const char* path) {
    const char* slash = strrchr(path, '/');
    std::string folder = slash ? std::string(path, static_cast<size_t>(slash - path)) : ".";
    if (folder.empty()) folder.push_back('/');
    const char* pattern = slash ? slash + 1 : path;
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return zrerror__fromErrno(errno);
    std::vector<std::string> names;
    int rc = readNames(fd, &names);
    int deleted = 0;
    for (const std::string& name : names) {
        if (rc != 0) break;
        // FNM_PERIOD: a pattern never deletes hidden (dot) names unless it names the dot itself.
        if (fnmatch(pattern, name.c_str(), FNM_NOESCAPE | FNM_PERIOD) != 0) continue;
        struct stat st;
        if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) continue;
        if (unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT) {
            rc = zrerror__fromErrno(errno);
        } else {
            deleted++;
        }
    }
    close(fd);
    zrlog__print(kTag, ZRLOG_VERBOSE, "Pattern '%s' in '%s': %d deleted\n", pattern, folder.c_str(),
                 deleted);
    return rc;
}

}  // namespace

void KTFile__identityOf(const struct statx* sx, KTFile_identity_s* out) {
    auto ns = [](const statx_timestamp& t) { return t.tv_sec * 1000000000 + t.tv_nsec; };
    out->dev = (uint64_t(sx->stx_dev_major) << 32) | sx->stx_dev_minor;
    out->ino = sx->stx_ino;
    out->size = static_cast<int64_t>(sx->stx_size);
    out->mtimeNs = ns(sx->stx_mtime);
    out->ctimeNs = ns(sx->stx_ctime);
    out->takenMs = zrtime__getTicksCoarse();
}

int KTFile__stat(const char* path, KTFile_stat_s* out) {
    return statCommon(AT_FDCWD, path, out, 1000);
}

int KTFile__stat_broken(const char* path, KTFile_stat_s* out) {
    return statCommon(AT_FDCWD, path, out, 1);
}

int KTFile__statAt(int dirFd, const char* name, KTFile_stat_s* out) {
    if (dirFd < 0 || !name || strchr(name, '/')) return ZR_EINVAL;
    return statCommon(dirFd, name, out, 1000);
}

int KTFile__mkdirs(const char* path, uint32_t mode) {
    if (!pathOk(path)) return ZR_EUNSPEC;
    mode_t m = mode ? static_cast<mode_t>(mode) : 0777;
    std::string prefix(path);
    size_t len = prefix.size();
    for (size_t i = 1; i <= len; i++) {
        if (i < len && prefix[i] != '/') continue;
        if (prefix[i - 1] == '/') continue;  // a run of separators
        std::string part = prefix.substr(0, i);
        if (mkdir(part.c_str(), m) == 0) continue;
        int err = errno;
        struct stat st;
        if (err == EEXIST && stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        if (err == EEXIST) err = ENOTDIR;
        zrlog__print(kTag, ZRLOG_ERROR, "Failed to create dir: %lu '%s'\n",
                     static_cast<unsigned long>(err), part.c_str());
        return ZR_EUNSPEC;
    }
    return 0;
}

int KTFile__unlink(const char* path) {
    if (!pathOk(path)) return ZR_EINVAL;
    int rc = 0;
    struct stat st;
    const char* last = strrchr(path, '/');
    last = last ? last + 1 : path;
    if (lstat(path, &st) == 0) {
        rc = unlink(path) == 0 ? 0 : zrerror__fromErrno(errno);
    } else if (errno == ENOENT && strchr(last, '*')) {
        rc = unlinkPattern(path);
    } else {
        rc = zrerror__fromErrno(errno);
    }
    if (rc != 0) zrlog__print(kTag, ZRLOG_INFO, "      - UNLINKING ERROR: %d!\n", rc);
    return rc;
}

int KTFile__truncate(const char* path, int64_t length) {
    if (!pathOk(path) || length < 0) return ZR_EINVAL;
    if (truncate(path, static_cast<off_t>(length)) != 0) return zrerror__fromErrno(errno);
    return 0;
}

int KTFile__setAttributes(const char* path, uint32_t flags) {
    if (!pathOk(path)) return ZR_EINVAL;
    struct stat st;
    if (lstat(path, &st) != 0) return zrerror__fromErrno(errno);
    if ((flags & KTFILE_ATTR_HIDDEN) && !(KTFile__getAttributes(path) & KTFILE_ATTR_HIDDEN))
        zrlog__print(kTag, ZRLOG_VERBOSE, "Cannot hide '%s': only dot-names are hidden\n", path);
    return 0;
}

int KTFile__getAttributes(const char* path) {
    if (!pathOk(path)) return ZR_EINVAL;
    struct stat st;
    if (lstat(path, &st) != 0) return zrerror__fromErrno(errno);
    std::string p(path);
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    size_t slash = p.rfind('/');
    std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
    bool hidden = name.size() > 1 && name[0] == '.' && name != "..";
    return hidden ? KTFILE_ATTR_HIDDEN : 0;
}

int KTFile__rename(const char* from, const char* to) {
    if (!pathOk(from) || !pathOk(to)) return ZR_EINVAL;
    size_t none = 0;
    int error = injected(ZRFAULT_FILE_RENAME, -1, &none);
    if (error != 0 || rename(from, to) != 0) {
        int rc = zrerror__fromErrno(error != 0 ? error : errno);
        zrlog__print(kTag, ZRLOG_VERBOSE, "rename '%s' -> '%s' failed: %d\n", from, to, rc);
        return rc;
    }
    return 0;
}

int KTFile__renameNoReplace(const char* from, const char* to) {
    if (!pathOk(from) || !pathOk(to)) return ZR_EINVAL;
    size_t none = 0;
    int error = injected(ZRFAULT_FILE_RENAME, -1, &none);
    if (error == 0 && renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
    if (error == 0) error = errno;
    if (error == EEXIST) {
        struct stat a, b;
        if (lstat(from, &a) == 0 && lstat(to, &b) == 0 && a.st_dev == b.st_dev &&
            a.st_ino == b.st_ino)
            return KTFile__rename(from, to);
        return ZR_EEXIST;
    }
    if (error == EINVAL || error == ENOSYS) {
        struct stat b;
        if (lstat(to, &b) == 0) return ZR_EEXIST;
        return KTFile__rename(from, to);
    }
    int rc = zrerror__fromErrno(error);
    zrlog__print(kTag, ZRLOG_VERBOSE, "rename '%s' -> '%s' failed: %d\n", from, to, rc);
    return rc;
}

int KTFile__realpath(const char* path, char* buffer, size_t size) {
    return zrfile__realpath(path, buffer, size);
}

int KTFile__getTempDir(char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) return ZR_EINVAL;
    buffer[0] = '\0';
    std::string dir = "/tmp/";
    const char* env = getenv("TMPDIR");
    struct stat st;
    if (env && env[0] == '/' && stat(env, &st) == 0 && S_ISDIR(st.st_mode)) {
        dir = env;
        if (dir.back() != '/') dir += '/';
    }
    if (dir.size() >= size) return ZR_EINVAL;
    memcpy(buffer, dir.c_str(), dir.size() + 1);
    return 0;
}

int KTFile__volumeRoot(const char* path, char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) return ZR_EINVAL;
    buffer[0] = '\0';
    if (!pathOk(path) || path[0] != '/') return ZR_EINVAL;
    std::string folder(path);
    struct stat st;
    while (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        if (folder == "/") return ZR_ENOENT;
        size_t slash = folder.rfind('/');
        folder.resize(slash ? slash : 1);
    }
    const dev_t device = st.st_dev;
    while (folder != "/") {
        size_t slash = folder.rfind('/');
        std::string parent = folder.substr(0, slash ? slash : 1);
        if (stat(parent.c_str(), &st) != 0 || st.st_dev != device) break;
        folder = parent;
    }
    if (folder.size() >= size) return ZR_EINVAL;
    memcpy(buffer, folder.c_str(), folder.size() + 1);
    return 0;
}

void KTFile__statvfsFromCounts(uint64_t fragmentSize, uint64_t blocks, uint64_t freeBlocks,
                               uint64_t availBlocks, KTFile_statvfs_s* out) {
    auto kib = [fragmentSize](uint64_t n) {
        return static_cast<uint64_t>(static_cast<unsigned __int128>(n) * fragmentSize / 1024);
    };
    out->blockSize = 1024;
    out->totalBlocks = kib(blocks);
    out->freeBlocks = kib(freeBlocks);
    out->availBlocks = kib(availBlocks);
}

int KTFile__statvfs(const char* path, KTFile_statvfs_s* out) {
    if (!pathOk(path) || out == nullptr) return ZR_EINVAL;
    struct statvfs sv;
    if (statvfs(path, &sv) != 0) {
        zrlog__print(kTag, ZRLOG_VERBOSE, "statvfs '%s' failed: %d\n", path, errno);
        return ZR_EIO;
    }
    uint64_t fragment = sv.f_frsize ? sv.f_frsize : sv.f_bsize;
    KTFile__statvfsFromCounts(fragment, sv.f_blocks, sv.f_bfree, sv.f_bavail, out);
    return 0;
}

int KTFile__rmdir(const char* path, int flags) {
    if (!pathOk(path)) return ZR_EINVAL;
    if (!(flags & KTFILE_RMDIR_RECURSIVE))
        return ::rmdir(path) == 0 ? 0 : zrerror__fromErrno(errno);
    struct stat st;
    if (lstat(path, &st) != 0) return zrerror__fromErrno(errno);
    if (S_ISLNK(st.st_mode)) {
        zrlog__print(kTag, ZRLOG_WARNING, "Refusing to remove the tree behind link '%s'\n", path);
        return ZR_EINVAL;
    }
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return zrerror__fromErrno(errno);
    int rc = emptyFolder(fd);
    close(fd);
    if (rc == 0 && ::rmdir(path) != 0) rc = zrerror__fromErrno(errno);
    if (rc != 0) zrlog__print(kTag, ZRLOG_WARNING, "Failed to remove tree '%s': %d\n", path, rc);
    return rc;
}

int KTFile__listNames(const char* path, std::vector<std::string>* names) {
    if (!pathOk(path) || names == nullptr) return ZR_EINVAL;
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno == ELOOP || errno == ENOTDIR ? ZR_EINVAL : zrerror__fromErrno(errno);
    int rc = readNames(fd, names);
    close(fd);
    return rc;
}

int KTFile__chown(const char* path, const char* account, int mode) {
    if (mode == 4) {
        zrlog__print(kTagWin32, ZRLOG_ERROR, "Can't set ownership from struct!\n");
        return ZR_EINVAL;
    }
    if (!pathOk(path) || account == nullptr || *account == '\0') return ZR_EINVAL;
    passwd pw;
    passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (getpwnam_r(account, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
        zrlog__print(kTagWin32, ZRLOG_ERROR, "Unknown account '%s'\n", account);
        return ZR_ENOENT;
    }
    if (lchown(path, found->pw_uid, static_cast<gid_t>(-1)) != 0) {
        int rc = zrerror__fromErrno(errno);
        zrlog__print(kTagWin32, ZRLOG_ERROR, "Failed to give '%s' to '%s': %d\n", path, account,
                     rc);
        return rc;
    }
    return 0;
}

int KTFile__resolveShortcut(const char* path, char* buffer, size_t size) {
    (void)path;
    if (buffer && size) buffer[0] = '\0';
    return ZR_EUNSPEC;
}

char* zrstrlcat(char* buffer, const char* text, size_t size) {
    if (buffer == nullptr || size == 0) return nullptr;
    size_t len = strnlen(buffer, size);
    if (len >= size) return nullptr;
    if (text == nullptr) return buffer;
    size_t n = strnlen(text, size - 1 - len);
    memcpy(buffer + len, text, n);
    buffer[len + n] = '\0';
    return buffer;
}

namespace {

// openat2 with RESOLVE_BENEATH where the kernel has it; else openat and a check of where the
// descriptor really leads, against the root's canonical path (resolved only then: it costs a
// readlink per path component, on every open). With KTFILE_BENEATH_NO_LINKS no link is followed
// at all (there: the real path must be the root's joined with the path as written). -1 with
// errno set (EXDEV for a path leaving the root, ELOOP for a refused link).
int openBeneathFd(int rootFd, const char* root, const char* relative, int oflags, mode_t mode,
                  unsigned flags) {
    struct open_how how;
    memset(&how, 0, sizeof how);
    how.flags = static_cast<uint64_t>(oflags);
    how.mode = (oflags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    if (flags & KTFILE_BENEATH_NO_LINKS) how.resolve |= RESOLVE_NO_SYMLINKS;
    long fd = syscall(SYS_openat2, rootFd, relative, &how, sizeof how);
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return static_cast<int>(fd);

    char rootReal[PATH_MAX];
    if (realpath(root, rootReal) == nullptr) return -1;
    int plain = openat(rootFd, relative,
                       oflags | ((flags & KTFILE_BENEATH_NO_LINKS) ? O_NOFOLLOW : 0), mode);
    if (plain < 0) return -1;
    char link[64];
    char real[ZRPATH_MAX + 1];
    snprintf(link, sizeof link, "/proc/self/fd/%d", plain);
    ssize_t n = readlink(link, real, sizeof real - 1);
    size_t rootLen = strlen(rootReal);
    bool inside = n >= 0 && static_cast<size_t>(n) >= rootLen &&
                  memcmp(real, rootReal, rootLen) == 0 &&
                  (static_cast<size_t>(n) == rootLen || rootLen == 1 || real[rootLen] == '/');
    if (inside && (flags & KTFILE_BENEATH_NO_LINKS)) {
        real[n] = '\0';
        std::string written = rootReal;
        if (strcmp(relative, ".") != 0) written += (rootLen > 1 ? "/" : "") + std::string(relative);
        if (written != real) {
            close(plain);
            errno = ELOOP;
            return -1;
        }
    }
    if (!inside) {
        close(plain);
        errno = EXDEV;
        return -1;
    }
    return plain;
}

// A confined open's errno as a code: leaving the root, or a refused link, is a refusal, not a
// missing file.
int beneathError(int error, unsigned flags) {
    if (error == EXDEV || (error == ELOOP && (flags & KTFILE_BENEATH_NO_LINKS))) return ZR_EACCES;
    return zrerror__fromErrno(error);
}

// The identity of a folder: its device and inode.
struct FolderId {
    uint64_t dev = 0;
    uint64_t ino = 0;
};

bool folderId(int dirFd, const char* path, int atFlags, FolderId* out) {
    struct statx sx;
    if (statx(dirFd, path, atFlags, STATX_TYPE | STATX_INO, &sx) != 0) return false;
    if (!S_ISDIR(sx.stx_mode)) {
        errno = ENOTDIR;
        return false;
    }
    out->dev = (uint64_t(sx.stx_dev_major) << 32) | sx.stx_dev_minor;
    out->ino = sx.stx_ino;
    return true;
}

}  // namespace

// One cached descriptor, and the hold handed to its users: the cache's own hold while it lists the
// entry, plus one per user. Whoever lets go of the last hold closes the descriptor.
struct KTFileShared_s {
    std::atomic<int> holds{1};
    int fd = -1;
    unsigned flags = 0;                // KTFILE_BENEATH_* it was opened with
    KTFile_identity_s identity = {};   // of the descriptor, as opened
    std::atomic<int64_t> lastUsed{0};  // ticks of the last hand-out or release
    // Below: written under the shard's lock held alone, read under it held shared.
    std::string key;
    bool listed = false;   // in the shard's map and list
    int64_t handedMs = 0;  // ticks of the last hand-out: the list's order
    KTFileShared_s* newer = nullptr;
    KTFileShared_s* older = nullptr;
    // The file's bytes once KTFileShared__content has read them: set once, freed with the entry.
    std::atomic<char*> content{nullptr};

    ~KTFileShared_s();
};

namespace {

constexpr int kCacheShards = 16;
constexpr int64_t kSweepEveryMs = 1000;

std::atomic<size_t> gCacheBound{0};  // 0: not taken from the descriptor limit yet
std::atomic<size_t> gKept{0};        // entries listed in every root's cache

bool sameFile(const KTFile_identity_s& a, const KTFile_identity_s& b) {
    return a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.mtimeNs == b.mtimeNs &&
           a.ctimeNs == b.ctimeNs;
}

struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view key) const { return std::hash<std::string_view>()(key); }
};

// Entries taken out of the cache, whose cache hold is given back once no lock is held (the last
// release closes a descriptor: a system call kept out of the shard's lock).
struct Dropped {
    std::vector<KTFileShared_s*> entries;
    ~Dropped() {
        for (KTFileShared_s* e : entries) KTFileShared__release(e);
    }
};

// A part of a root's cache under its own lock: the entries by path, and in the order of their
// last hand-out (newest first). A hand-out holds the lock shared, so that the loops serving one
// hot file never wait for each other (nor for one of them preempted while it holds the lock);
// the changes hold it alone.
struct CacheShard {
    std::shared_mutex lock;
    std::unordered_map<std::string, KTFileShared_s*, KeyHash, std::equal_to<>> byKey;
    KTFileShared_s* newest = nullptr;
    KTFileShared_s* oldest = nullptr;

    void unlinkEntry(KTFileShared_s* e) {
        (e->newer ? e->newer->older : newest) = e->older;
        (e->older ? e->older->newer : oldest) = e->newer;
        e->newer = e->older = nullptr;
    }
    void pushNewest(KTFileShared_s* e) {
        e->older = newest;
        e->newer = nullptr;
        (newest ? newest->newer : oldest) = e;
        newest = e;
    }
    // Takes the entry out; its cache hold goes to `dropped`.
    void remove(KTFileShared_s* e, Dropped* dropped) {
        gKept.fetch_sub(1, std::memory_order_relaxed);
        byKey.erase(e->key);
        unlinkEntry(e);
        e->listed = false;
        dropped->entries.push_back(e);
    }
    // Entries handed out last at least the idle time ago and held by no stream since.
    void expire(int64_t nowMs, Dropped* dropped) {
        for (KTFileShared_s* e = oldest; e && nowMs - e->handedMs >= KTFILE_CACHE_IDLE_MS;) {
            KTFileShared_s* newer = e->newer;
            // A hold is only taken under this lock: one hold now is the cache's own.
            if (e->holds.load(std::memory_order_acquire) == 1 &&
                nowMs - e->lastUsed.load(std::memory_order_relaxed) >= KTFILE_CACHE_IDLE_MS)
                remove(e, dropped);
            e = newer;
        }
    }
};

}  // namespace

// The kept descriptor's number never changes once set; what it refers to and its identity are
// replaced together under the mutex, the identity behind a sequence count that readers check.
struct KTFileRoot_s {
    std::string path;
    CacheShard shards[kCacheShards];
    std::atomic<int64_t> nextSweepMs{0};  // when every shard is looked over next
    std::mutex mutex;                     // serializes re-opens
    std::atomic<int> fd{-1};
    std::atomic<unsigned> seq{0};  // odd while a re-open writes
    std::atomic<uint64_t> dev{0};
    std::atomic<uint64_t> ino{0};

    // The kept descriptor as it stands (whatever folder it refers to now), else -1.
    int keptAny() const {
        const unsigned before = seq.load(std::memory_order_acquire);
        if (before & 1) return -1;
        const int f = fd.load(std::memory_order_relaxed);
        const bool known = ino.load(std::memory_order_relaxed) != 0;
        std::atomic_thread_fence(std::memory_order_acquire);
        if (seq.load(std::memory_order_relaxed) != before) return -1;
        return known ? f : -1;
    }
    // The kept descriptor when it refers to the folder `id`, else -1.
    int keptFor(const FolderId& id) const {
        const unsigned before = seq.load(std::memory_order_acquire);
        if (before & 1) return -1;
        const int f = fd.load(std::memory_order_relaxed);
        const bool same = dev.load(std::memory_order_relaxed) == id.dev &&
                          ino.load(std::memory_order_relaxed) == id.ino;
        std::atomic_thread_fence(std::memory_order_acquire);
        if (seq.load(std::memory_order_relaxed) != before) return -1;
        return same ? f : -1;
    }
    // Opens the path again and makes the kept descriptor refer to it. The descriptor, or -1 with
    // errno set.
    int reopen() {
        const int fresh = open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fresh < 0) return -1;
        FolderId id;
        if (!folderId(fresh, "", AT_EMPTY_PATH, &id)) {
            const int error = errno;
            close(fresh);
            errno = error;
            return -1;
        }
        const unsigned s = seq.load(std::memory_order_relaxed);
        seq.store(s + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        int kept = fd.load(std::memory_order_relaxed);
        if (kept < 0) {
            kept = fresh;
            fd.store(kept, std::memory_order_relaxed);
        } else {
            // In place: an open running on the old folder keeps its own hold on it.
            const int rc = dup3(fresh, kept, O_CLOEXEC);
            const int error = errno;
            close(fresh);
            if (rc < 0) {
                // The old identity no longer holds for sure: readers re-open.
                dev.store(0, std::memory_order_relaxed);
                ino.store(0, std::memory_order_relaxed);
                seq.store(s + 2, std::memory_order_release);
                errno = error;
                return -1;
            }
        }
        dev.store(id.dev, std::memory_order_relaxed);
        ino.store(id.ino, std::memory_order_relaxed);
        seq.store(s + 2, std::memory_order_release);
        return kept;
    }
};

int KTFileRoot__new(KTFileRoot_s** out, const char* root) {
    if (!out) return ZR_EINVAL;
    *out = nullptr;
    if (!root || root[0] != '/' || strlen(root) >= ZRPATH_MAX) return ZR_EINVAL;
    auto* r = new (std::nothrow) KTFileRoot_s();
    if (!r) return ZR_ENOMEM;
    size_t len = strlen(root);
    while (len > 1 && root[len - 1] == '/') --len;
    r->path.assign(root, len);
    *out = r;
    return 0;
}

void KTFileRoot__free(KTFileRoot_s* root) {
    if (!root) return;
    KTFileRoot__closeCache(root);
    const int fd = root->fd.load();
    if (fd >= 0) close(fd);
    delete root;
}

namespace {

CacheShard& shardOf(KTFileRoot_s* root, std::string_view key) {
    const uint64_t mixed = uint64_t(KeyHash()(key)) * 0x9E3779B97F4A7C15ull;
    return root->shards[mixed >> 60];
}

// Drops, in every shard, the entries the test picks.
template <typename Test>
void dropWhere(KTFileRoot_s* root, Test test) {
    Dropped dropped;
    for (CacheShard& shard : root->shards) {
        std::lock_guard<std::shared_mutex> lock(shard.lock);
        for (KTFileShared_s* e = shard.newest; e;) {
            KTFileShared_s* older = e->older;
            if (test(e)) shard.remove(e, &dropped);
            e = older;
        }
    }
}

// Drops the entry of exactly this path.
void dropKey(KTFileRoot_s* root, std::string_view key) {
    CacheShard& shard = shardOf(root, key);
    Dropped dropped;
    std::lock_guard<std::shared_mutex> lock(shard.lock);
    auto it = shard.byKey.find(key);
    if (it != shard.byKey.end()) shard.remove(it->second, &dropped);
}

// Looks every shard over for idle entries when that is due (at most once a second, by one caller).
void sweepIfDue(KTFileRoot_s* root, int64_t nowMs) {
    int64_t due = root->nextSweepMs.load(std::memory_order_relaxed);
    if (nowMs < due || !root->nextSweepMs.compare_exchange_strong(due, nowMs + kSweepEveryMs,
                                                                  std::memory_order_relaxed))
        return;
    KTFileRoot__sweep(root, nowMs);
}

// KTFile__openBeneathRoot's open, after its guards: the kept descriptor checked against what the
// root's path names (and opened again when it no longer is that folder), then the open beneath it.
int openBeneathChecked(KTFileRoot_s* root, const char* relative, int oflags, uint32_t mode,
                       unsigned flags);

// The open of a path whose status the caller has just taken through the root's path (`seen`):
// beneath the kept descriptor as it stands, without the look at the root's path that the plain
// road makes. The descriptor's own status (into *sx) must show the very file the path showed;
// a kept folder that the path no longer names leads to another file or to none, and then the
// caller takes the plain road. Confinement is the kept folder's, as on that road. The
// descriptor, or -1 (nothing left open).
int openSeenBeneathKept(KTFileRoot_s* root, const char* relative, unsigned flags,
                        const KTFile_identity_s& seen, struct statx* sx) {
    const int rootFd = root->keptAny();
    if (rootFd < 0) return -1;
    const int fd =
        openBeneathFd(rootFd, root->path.c_str(), relative, O_RDONLY | O_CLOEXEC, 0, flags);
    if (fd < 0) return -1;
    KTFile_identity_s opened;
    if (statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, sx) == 0) {
        KTFile__identityOf(sx, &opened);
        if (sameFile(opened, seen)) return fd;
    }
    close(fd);
    return -1;
}

}  // namespace

void KTFileRoot__sweep(KTFileRoot_s* root, int64_t nowMs) {
    if (!root) return;
    Dropped dropped;
    for (CacheShard& shard : root->shards) {
        std::lock_guard<std::shared_mutex> lock(shard.lock);
        shard.expire(nowMs, &dropped);
    }
}

void KTFileRoot__closeCache(KTFileRoot_s* root) {
    if (root) dropWhere(root, [](const KTFileShared_s*) { return true; });
}

void KTFileRoot__forget(KTFileRoot_s* root, const char* relative) {
    if (!root || !relative) return;
    std::string_view path(relative);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    if (path.empty() || path == ".") {
        KTFileRoot__closeCache(root);
        return;
    }
    dropWhere(root, [path](const KTFileShared_s* e) {
        std::string_view key(e->key);
        return key.substr(0, path.size()) == path &&
               (key.size() == path.size() || key[path.size()] == '/');
    });
}

namespace {
std::atomic<int64_t> gContentBytes{0};  // held by every entry's content together
}  // namespace

KTFileShared_s::~KTFileShared_s() {
    if (char* bytes = content.load(std::memory_order_acquire)) {
        gContentBytes.fetch_sub(identity.size, std::memory_order_relaxed);
        delete[] bytes;
    }
}

int KTFileShared__content(KTFileShared_s* hold, const char** data, size_t* length) {
    if (!hold || !data || !length) return ZR_EINVAL;
    const KTFile_identity_s& id = hold->identity;
    if (char* bytes = hold->content.load(std::memory_order_acquire)) {
        *data = bytes;
        *length = size_t(id.size);
        return 0;
    }
    // An entry the cache does not keep has no identity (takenMs 0) to vouch for the bytes.
    if (id.takenMs == 0 || id.size <= 0 || id.size > KTFILE_CONTENT_MAX_BYTES) return ZR_EUNSUPP;
    struct timespec wall;
    clock_gettime(CLOCK_REALTIME, &wall);
    const int64_t settled =
        wall.tv_sec * 1000000000LL + wall.tv_nsec - int64_t(KTFILE_CONTENT_SETTLED_MS) * 1000000;
    if (id.mtimeNs > settled || id.ctimeNs > settled) return ZR_EUNSUPP;
    if (gContentBytes.fetch_add(id.size, std::memory_order_relaxed) + id.size >
        KTFILE_CONTENT_BUDGET) {
        gContentBytes.fetch_sub(id.size, std::memory_order_relaxed);
        return ZR_EUNSUPP;
    }
    char* bytes = new (std::nothrow) char[size_t(id.size)];
    bool whole = bytes && KTFile__pread(hold->fd, bytes, size_t(id.size), 0) == id.size;
    if (whole) {
        // The bytes belong to the identity only if the file did not change while they were read.
        struct statx sx;
        KTFile_identity_s after;
        whole = statx(hold->fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &sx) == 0;
        if (whole) KTFile__identityOf(&sx, &after);
        whole = whole && sameFile(after, id);
    }
    char* none = nullptr;
    if (!whole || !hold->content.compare_exchange_strong(none, bytes, std::memory_order_acq_rel)) {
        // Not read whole, or another thread's copy came first (`none` then holds it).
        gContentBytes.fetch_sub(id.size, std::memory_order_relaxed);
        delete[] bytes;
        if (!none) return ZR_EUNSUPP;
        bytes = none;
    }
    *data = bytes;
    *length = size_t(id.size);
    return 0;
}

void KTFileShared__release(KTFileShared_s* hold) {
    if (!hold) return;
    // Stamped before the hold goes: a sweep that sees the cache's hold alone sees this time.
    const int64_t now = zrtime__getTicksCoarse();
    if (hold->lastUsed.load(std::memory_order_relaxed) != now)
        hold->lastUsed.store(now, std::memory_order_relaxed);
    if (hold->holds.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    close(hold->fd);
    delete hold;
}

size_t KTFile__cacheBound(void) {
    size_t bound = gCacheBound.load(std::memory_order_relaxed);
    if (bound != 0) return bound;
    struct rlimit limit;
    rlim_t soft = 1024;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0)
        soft = limit.rlim_cur == RLIM_INFINITY ? rlim_t(KTFILE_CACHE_ENTRIES) * 2 : limit.rlim_cur;
    bound = size_t(soft / 2);
    if (bound > KTFILE_CACHE_ENTRIES) bound = KTFILE_CACHE_ENTRIES;
    if (bound < 1) bound = 1;
    gCacheBound.store(bound, std::memory_order_relaxed);
    return bound;
}

void KTFile__setCacheBound(size_t entries) {
    if (entries > KTFILE_CACHE_ENTRIES) entries = KTFILE_CACHE_ENTRIES;
    gCacheBound.store(entries, std::memory_order_relaxed);
}

int KTFile__openSharedBeneathRoot(KTFileRoot_s* root, const char* relative, unsigned flags,
                                  const KTFile_identity_s* seen, KTFileShared_s** hold) {
    if (hold) *hold = nullptr;
    if (!root || !relative || !hold || relative[0] == '/') return ZR_EINVAL;
    if (root->path.size() + strlen(relative) + 1 >= ZRPATH_MAX) return ZR_EINVAL;
    if (*relative == '\0') relative = ".";
    const int64_t now = zrtime__getTicksCoarse();
    KTFile_identity_s own;
    if (!seen || seen->takenMs == 0 || now - seen->takenMs > KTFILE_CACHE_SEEN_MS) {
        // The caller's status is missing or old: one look here, as the open would resolve it.
        std::string full = root->path;
        if (strcmp(relative, ".") != 0) full.append(full.size() > 1 ? "/" : "").append(relative);
        struct statx sx;
        const int atFlags = (flags & KTFILE_BENEATH_NO_LINKS) ? AT_SYMLINK_NOFOLLOW : 0;
        seen = nullptr;
        if (statx(AT_FDCWD, full.c_str(), atFlags, STATX_BASIC_STATS, &sx) == 0) {
            KTFile__identityOf(&sx, &own);
            seen = &own;
        }
    }
    const std::string_view key(relative);
    CacheShard& shard = shardOf(root, key);
    KTFileShared_s* stale = nullptr;
    bool reorder = false;
    {
        std::shared_lock<std::shared_mutex> lock(shard.lock);
        auto it = shard.byKey.find(key);
        KTFileShared_s* e = it == shard.byKey.end() ? nullptr : it->second;
        if (e && seen && e->flags == flags && sameFile(e->identity, *seen)) {
            // Holds are taken only under the lock: expire, holding it alone, sees them all.
            e->holds.fetch_add(1, std::memory_order_relaxed);
            // A hot file is handed out many times a millisecond: what already stands is not
            // written again (every loop shares these lines).
            if (e->lastUsed.load(std::memory_order_relaxed) != now)
                e->lastUsed.store(now, std::memory_order_relaxed);
            reorder = e->handedMs != now || shard.newest != e;
            *hold = e;
        } else {
            stale = e;
        }
    }
    if (stale) {
        // Replaced, changed or gone: never served again. Without a hold of ours it may have been
        // dropped (and freed) meanwhile: only the one still listed goes.
        Dropped dropped;
        std::lock_guard<std::shared_mutex> lock(shard.lock);
        auto it = shard.byKey.find(key);
        if (it != shard.byKey.end() && it->second == stale) shard.remove(stale, &dropped);
    } else if (reorder) {
        // The order only guides eviction: while another thread holds the lock, this hand-out
        // leaves it as it stands rather than wait. Our hold keeps the entry alive, though
        // another thread may have dropped it from the shard meanwhile.
        Dropped dropped;
        std::unique_lock<std::shared_mutex> lock(shard.lock, std::try_to_lock);
        KTFileShared_s* e = *hold;
        if (lock.owns_lock() && e->listed) {
            e->handedMs = now;
            shard.unlinkEntry(e);
            shard.pushNewest(e);
            shard.expire(now, &dropped);
        }
    }
    sweepIfDue(root, now);
    if (*hold) return (*hold)->fd;

    size_t none = 0;
    if (int error = injected(ZRFAULT_FILE_OPEN, -1, &none)) return zrerror__fromErrno(error);
    struct statx sx;
    bool known = false;  // sx holds the descriptor's status
    int fd = seen ? openSeenBeneathKept(root, relative, flags, *seen, &sx) : -1;
    if (fd >= 0) {
        known = true;
    } else {
        fd = openBeneathChecked(root, relative, O_RDONLY, 0, flags);
        if (fd < 0) return fd;
        known = statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &sx) == 0;
    }
    auto* fresh = new (std::nothrow) KTFileShared_s();
    if (!fresh) {
        close(fd);
        return ZR_ENOMEM;
    }
    fresh->fd = fd;
    fresh->flags = flags;
    fresh->lastUsed.store(now, std::memory_order_relaxed);
    *hold = fresh;
    // Only a small regular file is kept: its identity from the descriptor itself, as opened.
    if (!known || !S_ISREG(sx.stx_mode) || sx.stx_size > KTFILE_CACHE_MAX_BYTES) return fd;
    KTFile__identityOf(&sx, &fresh->identity);
    fresh->key.assign(key);
    fresh->handedMs = now;
    fresh->holds.store(2, std::memory_order_relaxed);
    Dropped dropped;
    std::lock_guard<std::shared_mutex> lock(shard.lock);
    // Another open of the path may have been kept meanwhile: the fresher one stays.
    auto it = shard.byKey.find(key);
    if (it != shard.byKey.end()) shard.remove(it->second, &dropped);
    shard.byKey.emplace(fresh->key, fresh);
    shard.pushNewest(fresh);
    fresh->listed = true;
    // Over the bound, this shard gives up its least recently used; when it has no other, the
    // fresh one is not kept.
    const size_t bound = KTFile__cacheBound();
    if (gKept.fetch_add(1, std::memory_order_relaxed) + 1 > bound) {
        while (gKept.load(std::memory_order_relaxed) > bound && shard.oldest != fresh)
            shard.remove(shard.oldest, &dropped);
        if (gKept.load(std::memory_order_relaxed) > bound) shard.remove(fresh, &dropped);
    }
    return fd;
}

int KTFile__openBeneathRoot(KTFileRoot_s* root, const char* relative, int oflags, uint32_t mode,
                            unsigned flags) {
    if (root == nullptr || relative == nullptr || relative[0] == '/') return ZR_EINVAL;
    if (root->path.size() + strlen(relative) + 1 >= ZRPATH_MAX) return ZR_EINVAL;
    if (*relative == '\0') relative = ".";
    // A writer may change the file in place within the granularity of its times: the entry goes
    // (a file's: what it opens has nothing below it).
    if ((oflags & O_ACCMODE) != O_RDONLY || (oflags & (O_CREAT | O_TRUNC))) dropKey(root, relative);
    size_t none = 0;
    if (int error = injected(ZRFAULT_FILE_OPEN, -1, &none)) return zrerror__fromErrno(error);
    return openBeneathChecked(root, relative, oflags, mode, flags);
}

namespace {

int openBeneathChecked(KTFileRoot_s* root, const char* relative, int oflags, uint32_t mode,
                       unsigned flags) {
    // One look at the path decides whether the kept folder is still the one it names.
    FolderId now;
    if (!folderId(AT_FDCWD, root->path.c_str(), 0, &now)) return zrerror__fromErrno(errno);
    int rootFd = root->keptFor(now);
    if (rootFd < 0) {
        std::lock_guard<std::mutex> lock(root->mutex);
        rootFd = root->keptFor(now);
        if (rootFd < 0) rootFd = root->reopen();
        if (rootFd < 0) return zrerror__fromErrno(errno);
    }
    int fd = openBeneathFd(rootFd, root->path.c_str(), relative, oflags | O_CLOEXEC,
                           static_cast<mode_t>(mode), flags);
    return fd < 0 ? beneathError(errno, flags) : fd;
}

}  // namespace

namespace {
// The path the kernel holds for an open descriptor (what it opened, links resolved).
bool descriptorPath(int fd, std::string* out) {
    char link[64], path[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    if (n <= 0 || path[0] != '/') return false;
    out->assign(path, size_t(n));
    return true;
}
}  // namespace

int KTFile__resolveBeneathRoot(KTFileRoot_s* root, const char* relative, std::string* real) {
    if (root == nullptr || relative == nullptr || relative[0] == '/') return ZR_EINVAL;
    if (root->path.size() + strlen(relative) + 1 >= ZRPATH_MAX) return ZR_EINVAL;
    if (*relative == '\0') relative = ".";
    const int fd = openBeneathChecked(root, relative, O_PATH, 0, 0);
    if (fd < 0) return fd;
    int rc = 0;
    if (real) {
        const int top = openBeneathChecked(root, ".", O_PATH, 0, 0);
        std::string at, base;
        const bool known = top >= 0 && descriptorPath(fd, &at) && descriptorPath(top, &base) &&
                           at.compare(0, base.size(), base) == 0 &&
                           (at.size() == base.size() || at[base.size()] == '/');
        if (top >= 0) close(top);
        if (known)
            real->assign(at, base.size(), std::string::npos);
        else
            rc = ZR_EUNSPEC;
    }
    close(fd);
    return rc;
}

int KTFile__open(const char* path, int oflags, uint32_t mode) {
    if (path == nullptr || *path == '\0') return ZR_EINVAL;
    if (strlen(path) >= ZRPATH_MAX) return ZR_EINVAL;
    size_t none = 0;
    if (int error = injected(ZRFAULT_FILE_OPEN, -1, &none)) return zrerror__fromErrno(error);
    int fd;
    do {
        fd = open(path, oflags | O_CLOEXEC, static_cast<mode_t>(mode));
    } while (fd < 0 && errno == EINTR);
    return fd < 0 ? zrerror__fromErrno(errno) : fd;
}

int KTFile__openBeneath(const char* root, const char* path, int oflags, uint32_t mode) {
    if (root == nullptr || path == nullptr || *root == '\0') return ZR_EINVAL;
    size_t rootLen = strlen(root);
    while (rootLen > 1 && root[rootLen - 1] == '/') --rootLen;
    if (strlen(path) >= ZRPATH_MAX || rootLen >= ZRPATH_MAX) return ZR_EINVAL;
    if (strncmp(path, root, rootLen) != 0 ||
        (path[rootLen] != '/' && path[rootLen] != '\0' && !(rootLen == 1 && root[0] == '/'))) {
        return ZR_EACCES;
    }
    const char* relative = path + rootLen;
    while (*relative == '/') ++relative;
    if (*relative == '\0') relative = ".";
    size_t none = 0;
    if (int error = injected(ZRFAULT_FILE_OPEN, -1, &none)) return zrerror__fromErrno(error);

    std::string rootCopy(root, rootLen);
    int rootFd = open(rootCopy.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0) return zrerror__fromErrno(errno);
    int fd = openBeneathFd(rootFd, rootCopy.c_str(), relative, oflags | O_CLOEXEC,
                           static_cast<mode_t>(mode), 0);
    int error = errno;
    close(rootFd);
    return fd < 0 ? beneathError(error, 0) : fd;
}

int KTFile__openTemp(char* path, size_t size, int oflags) {
    if (path == nullptr || size < 64) return ZR_EINVAL;
    path[0] = '\0';
    char made[ZRPATH_MAX];
    if (KTFile__getTempDir(made, sizeof made - 16) < 0) return ZR_EINVAL;
    zrstrlcat(made, "xxj_XXXXXX", sizeof made);
    if (strlen(made) >= size) return ZR_EINVAL;
    size_t none = 0;
    if (int error = injected(ZRFAULT_FILE_OPEN, -1, &none)) return zrerror__fromErrno(error);
    int first = mkostemp(made, O_CLOEXEC);
    if (first < 0) return zrerror__fromErrno(errno);
    close(first);
    // Reopened with the caller's access; the name is ours, so no creation flag is needed.
    int fd = open(made, (oflags & ~(O_CREAT | O_EXCL | O_TRUNC)) | O_CLOEXEC);
    if (fd < 0) {
        int rc = zrerror__fromErrno(errno);
        unlink(made);
        return rc;
    }
    memcpy(path, made, strlen(made) + 1);
    return fd;
}

int KTFile__read(int fd, void* buffer, size_t length) {
    if (fd < 0 || (buffer == nullptr && length > 0)) return ZR_EINVAL;
    if (length > INT_MAX) length = INT_MAX;
    if (int error = injected(ZRFAULT_FILE_READ, fd, &length)) return zrerror__fromErrno(error);
    ssize_t n;
    do {
        n = read(fd, buffer, length);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? zrerror__fromErrno(errno) : static_cast<int>(n);
}

int KTFile__write(int fd, const void* data, size_t length) {
    if (fd < 0 || (data == nullptr && length > 0)) return ZR_EINVAL;
    if (length > INT_MAX) length = INT_MAX;
    if (int error = injected(ZRFAULT_FILE_WRITE, fd, &length)) return zrerror__fromErrno(error);
    ssize_t n;
    do {
        n = write(fd, data, length);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? zrerror__fromErrno(errno) : static_cast<int>(n);
}

int KTFile__pread(int fd, void* buffer, size_t length, int64_t offset) {
    if (fd < 0 || offset < 0 || (buffer == nullptr && length > 0)) return ZR_EINVAL;
    if (length > INT_MAX) length = INT_MAX;
    if (int error = injected(ZRFAULT_FILE_READ, fd, &length)) return zrerror__fromErrno(error);
    ssize_t n;
    do {
        n = pread(fd, buffer, length, static_cast<off_t>(offset));
    } while (n < 0 && errno == EINTR);
    return n < 0 ? zrerror__fromErrno(errno) : static_cast<int>(n);
}

int64_t KTFile__seek(int fd, int64_t offset, int whence) {
    if (fd < 0) return ZR_EINVAL;
    off_t pos = lseek(fd, static_cast<off_t>(offset), whence);
    return pos < 0 ? zrerror__fromErrno(errno) : static_cast<int64_t>(pos);
}

int KTFile__setLength(int fd, int64_t length) {
    if (fd < 0 || length < 0) return ZR_EINVAL;
    int rc;
    do {
        rc = ftruncate(fd, static_cast<off_t>(length));
    } while (rc != 0 && errno == EINTR);
    return rc != 0 ? zrerror__fromErrno(errno) : 0;
}

int KTFile__isEmptyAndAlone(int fd) {
    if (fd < 0) return ZR_EINVAL;
    struct stat st;
    if (fstat(fd, &st) != 0) return zrerror__fromErrno(errno);
    return S_ISREG(st.st_mode) && st.st_size == 0 && st.st_nlink == 1 ? 1 : 0;
}

int KTFile__sync(int fd) {
    if (fd < 0) return ZR_EINVAL;
    size_t none = 0;
    if (int error = injected(ZRFAULT_FILE_SYNC, fd, &none)) return zrerror__fromErrno(error);
    return fsync(fd) != 0 ? zrerror__fromErrno(errno) : 0;
}

int KTFile__close(int fd) {
    if (fd < 0) return 0;
    // Linux frees the descriptor even when close reports an error; never retry it.
    return close(fd) != 0 && errno != EINTR ? zrerror__fromErrno(errno) : 0;
}

int64_t KTFile__sendfile(int socketFd, int fd, int64_t* offset, size_t count) {
    if (socketFd < 0 || fd < 0 || offset == nullptr || *offset < 0) return ZR_EINVAL;
    if (int error = injected(ZRFAULT_SOCKET_SEND, socketFd, &count)) {
        return zrerror__fromErrno(error);
    }
    off_t position = static_cast<off_t>(*offset);
    ssize_t n;
    do {
        n = sendfile(socketFd, fd, &position, count);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return zrerror__fromErrno(errno);
    *offset = static_cast<int64_t>(position);
    return static_cast<int64_t>(n);
}
