// File functions on POSIX calls; tree removal and pattern deletion work through directory
// descriptors so that no symbolic link is ever followed.
#include "runtime/ktfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/zrerror.h"
#include "runtime/zrlog.h"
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

int statCommon(const char* path, KTFile_stat_s* out, int64_t scale) {
    if (!pathOk(path)) return ZR_EINVAL;
    zrfile_stat_s st;
    int rc = zrfile__stat(path, &st);
    if (rc != 0 || out == nullptr) return rc;
    out->mode = st.mode;
    out->size = st.size;
    out->blocks = (st.size + 4095) / 4096;
    out->blockSize = 4096;
    out->ctime = st.ctime * scale;
    out->mtime = st.mtime * scale;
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

int KTFile__stat(const char* path, KTFile_stat_s* out) {
    return statCommon(path, out, 1000);
}

int KTFile__stat_broken(const char* path, KTFile_stat_s* out) {
    return statCommon(path, out, 1);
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
    if (rename(from, to) != 0) {
        int rc = zrerror__fromErrno(errno);
        zrlog__print(kTag, ZRLOG_VERBOSE, "rename '%s' -> '%s' failed: %d\n", from, to, rc);
        return rc;
    }
    return 0;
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
