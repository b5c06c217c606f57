// Linux forms of the Windows-facing file services: statx for birth times, utimensat for times,
// opendir/readdir for the walk.
#include "runtime/zrwin32.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/zrerror.h"
#include "runtime/zrlog.h"

namespace {

const char kFtwTag[] = "FTW";

// ---- status -----------------------------------------------------------------------------------

// `path` relative to the folder `dirFd` (AT_FDCWD: to the working folder, or absolute).
int statAt(int dirFd, const char* path, zrfile_stat_s* out, bool ms, bool followLinks) {
    if (path == nullptr || *path == '\0') return ZR_EINVAL;
    if (strlen(path) >= ZRPATH_MAX) return ZR_EINVAL;
    struct statx sx;
    int atFlags = followLinks ? 0 : AT_SYMLINK_NOFOLLOW;
    if (statx(dirFd, path, atFlags, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
        return zrerror__fromErrno(errno);
    if (out == nullptr) return 0;
    auto toTime = [ms](const statx_timestamp& t) -> int64_t {
        return ms ? t.tv_sec * 1000 + t.tv_nsec / 1000000 : t.tv_sec;
    };
    out->mode = sx.stx_mode;
    out->size = static_cast<int64_t>(sx.stx_size);
    out->mtime = toTime(sx.stx_mtime);
    out->ctime = (sx.stx_mask & STATX_BTIME) ? toTime(sx.stx_btime) : out->mtime;
    out->flags = 0;
    return 0;
}

int statPath(const char* path, zrfile_stat_s* out, bool ms, bool followLinks) {
    return statAt(AT_FDCWD, path, out, ms, followLinks);
}

// ---- walk -------------------------------------------------------------------------------------

int percentValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The path part of "scheme://host/path", percent-decoded; plain paths unchanged.
std::string walkRoot(const char* path) {
    const char* scheme = strstr(path, "://");
    if (scheme == nullptr) return path;
    const char* slash = strchr(scheme + 3, '/');
    if (slash == nullptr) return "/";
    std::string out;
    for (const char* p = slash; *p && *p != '?' && *p != '#'; p++) {
        int hi, lo;
        if (*p == '%' && (hi = percentValue(p[1])) >= 0 && (lo = percentValue(p[2])) >= 0) {
            out.push_back(static_cast<char>(hi * 16 + lo));
            p += 2;
        } else {
            out.push_back(*p);
        }
    }
    return out;
}

int call(zrftw_s* st, const char* path, const zrfile_stat_s* info, int type, bool pre) {
    if (pre) st->flags |= ZRFTW_PRE;
    int answer = st->fn(path, info, type, st, st->context);
    if (pre) st->flags &= ~ZRFTW_PRE;
    return answer;
}

// The walk keeps a folder's descriptor open while it visits the folder's entries, and states and
// opens them relative to it: by full path the kernel would resolve every component again for
// each entry. Below this depth entries go by full path again, so that a deep tree cannot use up
// the process's descriptors.
constexpr int kHeldFolderDepth = 64;

// A folder's names, "." and ".." left out, one after another, each ending in NUL: one buffer for
// the folder rather than an allocation per name.
struct FolderNames {
    std::string packed;

    template <typename Fn>
    int each(Fn fn) const {
        for (size_t at = 0; at < packed.size();) {
            const char* name = packed.c_str() + at;
            const size_t length = strlen(name);
            int answer = fn(name, length);
            if (answer != 0) return answer;
            at += length + 1;
        }
        return 0;
    }
};

// Where the walk's current entry is: the open folder that holds it and its name there, or, with
// no folder held (the start, or a deep entry), its full path.
struct EntryPlace {
    int dirFd;
    const char* name;
};

EntryPlace placeOf(const zrftw_s* st, int parentFd) {
    if (parentFd < 0) return {AT_FDCWD, st->path};
    return {parentFd, st->path + st->base};
}

// Reads the folder's names and closes the listing before any recursion; *held gets a descriptor
// of the folder for its entries (the caller closes it), or -1 when the walk is too deep to keep
// one or none is left. -1 when the folder cannot be listed.
int listFolder(const zrftw_s* st, int parentFd, FolderNames* names, int* held) {
    *held = -1;
    const EntryPlace at = placeOf(st, parentFd);
    int fd = openat(at.dirFd, at.name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
        close(fd);
        return -1;
    }
    errno = 0;
    while (dirent* e = readdir(dir)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        names->packed.append(e->d_name, strlen(e->d_name) + 1);
    }
    int failed = errno != 0;
    if (!failed && st->level < kHeldFolderDepth) *held = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    closedir(dir);
    return failed ? -1 : 0;
}

// Closes a folder descriptor of the walk on every way out of a folder's visit.
struct HeldFolder {
    int fd = -1;
    ~HeldFolder() {
        if (fd >= 0) close(fd);
    }
};

int visit(zrftw_s* st, size_t len, int parentFd);

bool depthAllows(zrftw_s* st) {
    if (st->depthLimit < 0 || st->level < st->depthLimit) return true;
    zrlog__print(kFtwTag, ZRLOG_VERBOSE,
                 "%2d +++ DEPTH SPECIFIED BY NOPENFD EXCEEDED - NOT RECURSING (%s)!\n", st->level,
                 st->path);
    return false;
}

// Visits every entry of the folder at st->path[0..len), held open as dirFd (-1: none); answers 1
// when the walk stops.
int visitEntries(zrftw_s* st, size_t len, const FolderNames& names, int dirFd) {
    st->level++;
    int answer = names.each([&](const char* name, size_t length) {
        int one;
        if (len + 1 + length >= ZRPATH_MAX) {
            // A cut path would name another file: report the entry as unreadable and go on.
            std::string full = std::string(st->path, len) + "/" + name;
            zrlog__print(kFtwTag, ZRLOG_WARNING, "%2d +++ PATH TOO LONG: %.200s...\n", st->level,
                         full.c_str());
            zrfile_stat_s none{};
            int saved = st->base;
            st->base = static_cast<int>(len + 1);
            one = call(st, full.c_str(), &none, ZRFTW_NS, false);
            st->base = saved;
        } else {
            st->path[len] = '/';
            memcpy(st->path + len + 1, name, length + 1);
            st->base = static_cast<int>(len + 1);
            one = visit(st, len + 1 + length, dirFd);
            st->path[len] = '\0';
        }
        if (one == ZRFTW_SKIP_SIBLINGS) return 1;
        return one == ZRFTW_STOP ? 2 : 0;
    });
    st->level--;
    return answer == 2 ? ZRFTW_STOP : 0;
}

// Visits the entry at st->path[0..len), whose name starts at st->base, in the folder held open
// as parentFd (-1: by its full path).
int visit(zrftw_s* st, size_t len, int parentFd) {
    zrfile_stat_s info{};
    EntryPlace at = placeOf(st, parentFd);
    int rc = statAt(at.dirFd, at.name, &info, false, false);
    if (rc != 0) {
        zrlog__print(kFtwTag, ZRLOG_WARNING, "%2d +++ RSTAT FAIL: %s\n", st->level, st->path);
        return call(st, st->path, &info, ZRFTW_NS, false);
    }
    if (S_ISLNK(info.mode)) {
        struct stat target;
        int type = fstatat(at.dirFd, at.name, &target, 0) == 0 ? ZRFTW_SL : ZRFTW_SLN;
        return call(st, st->path, &info, type, false);
    }
    if (!S_ISDIR(info.mode)) return call(st, st->path, &info, ZRFTW_F, false);

    FolderNames names;
    HeldFolder held;
    int type = listFolder(st, parentFd, &names, &held.fd) == 0 ? ZRFTW_D : ZRFTW_DNR;
    int base = st->base;
    if ((st->options & ZRFTW_DEPTH) && type == ZRFTW_D) {
        if (st->options & ZRFTW_PRE) {
            int answer = call(st, st->path, &info, type, true);
            if (answer == ZRFTW_STOP || answer == ZRFTW_SKIP_SIBLINGS) return answer;
            if (answer == ZRFTW_SKIP_SUBTREE) return 0;
        }
        if (depthAllows(st) && visitEntries(st, len, names, held.fd) == ZRFTW_STOP)
            return ZRFTW_STOP;
        st->path[len] = '\0';
        st->base = base;
        at = placeOf(st, parentFd);
        if (statAt(at.dirFd, at.name, &info, false, false) != 0) return 0;
        return call(st, st->path, &info, S_ISDIR(info.mode) ? ZRFTW_D : ZRFTW_F, false);
    }
    int answer = call(st, st->path, &info, type, false);
    if (answer != ZRFTW_CONTINUE || type != ZRFTW_D)
        return answer == ZRFTW_SKIP_SUBTREE ? 0 : answer;
    if (depthAllows(st) && visitEntries(st, len, names, held.fd) == ZRFTW_STOP) return ZRFTW_STOP;
    st->path[len] = '\0';
    st->base = base;
    return 0;
}

}  // namespace

// ---- status and times -------------------------------------------------------------------------

int zrfile__stat(const char* path, zrfile_stat_s* out) {
    return statPath(path, out, false, true);
}

int zrfile__statMs(const char* path, zrfile_stat_s* out) {
    return statPath(path, out, true, true);
}

int zrfile__utimes(const char* path, const struct timeval* times) {
    if (path == nullptr || strlen(path) >= ZRPATH_MAX) return ZR_EINVAL;
    timespec ts[2];
    if (times) {
        for (int i = 0; i < 2; i++) {
            ts[i].tv_sec = times[i].tv_sec;
            ts[i].tv_nsec = times[i].tv_usec * 1000;
        }
    }
    if (utimensat(AT_FDCWD, path, times ? ts : nullptr, 0) != 0) return zrerror__fromErrno(errno);
    return 0;
}

int zrfile__setCreationTime(const char* path, const struct timeval* time) {
    (void)time;
    int rc = statPath(path, nullptr, false, true);
    if (rc == 0)
        zrlog__print("ZRFILE", ZRLOG_VERBOSE4, "Creation time of '%s' left unchanged\n", path);
    return rc;
}

int zrfile__realpath(const char* path, char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) return ZR_EINVAL;
    buffer[0] = '\0';
    if (path == nullptr || *path == '\0') return ZR_EINVAL;
    std::string full;
    if (path[0] != '/') {
        char cwd[ZRPATH_MAX];
        if (getcwd(cwd, sizeof cwd) == nullptr) return ZR_EINVAL;
        full = cwd;
        full += '/';
    }
    full += path;
    // Lexical canonical form: the path need not exist, and links are not resolved.
    std::vector<std::string> parts;
    size_t i = 0;
    while (i < full.size()) {
        size_t j = full.find('/', i);
        if (j == std::string::npos) j = full.size();
        std::string piece = full.substr(i, j - i);
        if (piece == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!piece.empty() && piece != ".") {
            parts.push_back(piece);
        }
        i = j + 1;
    }
    std::string out;
    for (const std::string& p : parts) {
        out.push_back('/');
        out += p;
    }
    if (out.empty()) out.push_back('/');
    if (out.size() >= ZRPATH_MAX || out.size() >= size) return ZR_EINVAL;
    memcpy(buffer, out.c_str(), out.size() + 1);
    return 0;
}

namespace {
// 100 ns intervals between 1601-01-01 and 1970-01-01.
constexpr uint64_t kEpochDelta = 116444736000000000ull;
}  // namespace

int64_t zrtime__fileTimeToUnix(uint64_t fileTime, int ms) {
    int64_t since1970 = static_cast<int64_t>(fileTime - kEpochDelta);
    return since1970 / (ms ? 10000 : 10000000);
}

uint64_t zrtime__unixToFileTime(int64_t time, int ms) {
    return static_cast<uint64_t>(time * (ms ? 10000 : 10000000)) + kEpochDelta;
}

// ---- tree walk --------------------------------------------------------------------------------

int zrftw(const char* path, zrftw_fn fn, int depthLimit, int flags, void* context) {
    if (path == nullptr || *path == '\0' || fn == nullptr) return ZR_EINVAL;
    auto* st = new zrftw_s{};  // 4 KiB: kept off the caller's stack
    std::string root = walkRoot(path);
    int rc = zrfile__realpath(root.c_str(), st->path, sizeof st->path);
    if (rc != 0) {
        zrlog__print(kFtwTag, ZRLOG_WARNING, "Cannot walk '%.200s': path too long\n", path);
        delete st;
        return rc;
    }
    size_t len = strlen(st->path);
    const char* slash = strrchr(st->path, '/');
    st->base = slash ? static_cast<int>(slash - st->path + 1) : 0;
    st->flags = flags & ~ZRFTW_PRE;
    st->options = flags;
    st->depthLimit = depthLimit;
    st->fn = fn;
    st->context = context;
    int answer = visit(st, len, -1);
    delete st;
    return answer == ZRFTW_STOP ? 1 : 0;
}

// ---- paths and names --------------------------------------------------------------------------

int zrstr__split(char* text, char** pieces, int capacity, const char* separators) {
    if (text == nullptr || pieces == nullptr || separators == nullptr) return 0;
    // The first separator met is the only one from then on: found once, and each piece's end
    // then found by a search for that one character (a download's URL is split here).
    const char sep = text[strcspn(text, separators)];
    if (capacity <= 0) {
        if (sep != '\0' && *text == sep) *text = '\0';
        return 0;
    }
    int n = 0;
    char* p = text;
    while (*p && n < capacity) {
        if (*p == sep) {
            *p++ = '\0';
            continue;
        }
        pieces[n++] = p;
        char* end = sep != '\0' ? strchr(p, sep) : nullptr;
        if (end == nullptr) break;
        *end = '\0';
        p = end + 1;
    }
    return n;
}

int zrpath__split(char* path, char** pieces, int capacity) {
    return zrstr__split(path, pieces, capacity, "\\/");
}

int zrutf8__sequenceLength(unsigned char lead) {
    if (lead < 0x80 || lead >= 0xFE) return 1;
    if (lead < 0xC0) return -1;
    if (lead < 0xE0) return 2;
    if (lead < 0xF0) return 3;
    if (lead < 0xF8) return 4;
    if (lead < 0xFC) return 5;
    return 6;
}

int zrpath__sanitizeName(const char* source, char* destination, size_t size) {
    if (source == nullptr || destination == nullptr || size == 0) return ZR_EINVAL;
    size_t out = 0;
    const auto* s = reinterpret_cast<const unsigned char*>(source);
    while (*s) {
        int n = zrutf8__sequenceLength(*s);
        if (n < 0) {
            zrlog__print("UTF8", ZRLOG_WARNING,
                         "Invalid UTF-8 Sequence -- Assuming ISO Latin-1 string??? -- 0x%x!", *s);
            n = 1;
        }
        size_t have = 1;
        while (have < static_cast<size_t>(n) && s[have]) have++;
        if (out + have >= size) break;  // keep room for the NUL; never split a sequence
        if (have == 1 && strchr("\"*/:<>?\\|", *s)) {
            destination[out++] = '_';
        } else {
            memcpy(destination + out, s, have);
            out += have;
        }
        s += have;
    }
    destination[out] = '\0';
    return static_cast<int>(out);
}

int zrpath__addSlash(char* text, size_t size) {
    if (text == nullptr) return ZR_ENOSPC;
    size_t len = strnlen(text, size);
    if (len == 0 || len >= size) return ZR_ENOSPC;
    if (text[len - 1] == '/') return 0;
    if (len + 2 > size) return ZR_ENOSPC;
    text[len] = '/';
    text[len + 1] = '\0';
    return 0;
}

int zrstr__splitNumberSuffix(const char* text, char* prefix, size_t size, int* number) {
    if (text == nullptr || prefix == nullptr || number == nullptr) return ZR_EINVAL;
    const char* underscore = strrchr(text, '_');
    if (underscore == nullptr) return ZR_EINVAL;
    const char* digits = underscore + 1;
    if (*digits == '\0' || strspn(digits, "0123456789") != strlen(digits) || strlen(digits) > 9)
        return ZR_EINVAL;
    size_t len = static_cast<size_t>(underscore - text);
    if (len + 1 > size) return ZR_ENOSPC;
    memcpy(prefix, text, len);
    prefix[len] = '\0';
    *number = static_cast<int>(zrstrtol(digits, nullptr, 10));
    return 0;
}
