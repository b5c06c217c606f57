// The operations of the catalogue on the files below its base folder: paths confined to the
// folder, opens, renames, copies, removals and times.
#include <fcntl.h>
#include <stdio.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "catalogue/ktvfs_fsdb.h"
#include "catalogue/ktvfs_fsdb_int.h"
#include "catalogue/ktvfs_fsdb_tasks.h"
#include "catalogue/ktvfs_fsdbmeta.h"
#include "catalogue/ktvfs_fsdbsearch.h"
#include "catalogue/ktvfs_fsdbstream.h"
#include "core/ktfilestream.h"
#include "core/ktiter.h"
#include "core/ktmap.h"
#include "runtime/ktfile.h"
#include "runtime/zrlog.h"
#include "runtime/zrstring.h"
#include "runtime/zrthread.h"
#include "runtime/zrwin32.h"

namespace {

const char* const kTag = "FSDB";
using KTVFSFSDBInt::kDataFolder;
const char* const kDbFile = ".xjdata/xjdb";

using KTVFSFSDBInt::climbs;

using KTVFSFSDBInt::recordOf;

// True means refused: a null path, one starting with '/' or one with a ".." component, and each
// refusal is logged. An empty path passes and stands for the base folder itself. This looks at the
// text alone; links are the business of fullPath.
bool refusedRelative(const char* relPath) {
    if (relPath && relPath[0] != '/' && !climbs(relPath)) return false;
    zrlog__print(kTag, ZRLOG_ERROR, "Refusing a path outside the shared folder: '%s'\n",
                 relPath ? relPath : "(null)");
    return true;
}

}  // namespace

// Returns the length of the full path without its terminator, whatever the size of the buffer, so
// a null buffer is the way to ask for it. With a base of 4 characters and a record path "a/b" the
// answer is 4 + 3 + 1 = 8 and the buffer needs 9 bytes. A result equal to or above `size` means
// the text was cut short.
int KTVFSFSDB::getOSPath(IKTMetadataFile* object, char* buffer, size_t size) {
    KTVFSFSDBMetadata* record = recordOf(object);
    if (!record || !record->getPath()) return ZR_ENOENT;
    size_t needed = basePathLength_ + strlen(record->getPath()) + 1;
    if (!buffer) return int(needed);
    if (size == 0) return ZR_EINVAL;
    snprintf(buffer, size, "%s/%s", basePath_, record->getPath());
    return int(needed);
}

// Whether `path` (relative, '/'-separated) has a ".." component.
bool KTVFSFSDBInt::climbs(const char* path) {
    for (const char* p = path; *p;) {
        const char* end = strchr(p, '/');
        size_t n = end ? size_t(end - p) : strlen(p);
        // The whole component must be "..": "a/../b" climbs, while "a..b" and "..." are ordinary
        // names.
        if (n == 2 && p[0] == '.' && p[1] == '.') return true;
        if (!end) break;
        p = end + 1;
    }
    return false;
}

// Joins by text only and resolves no links. The buffer is written only on success.
int KTVFSFSDB::joinPath(const char* relPath, char* buf, size_t size) const {
    if (refusedRelative(relPath)) return ZR_EINVAL;
    const size_t relLength = strlen(relPath);
    // The sum leaves out the terminator, so equality with `size` is already one byte too long.
    if (basePathLength_ + 1 + relLength >= size) return ZR_EINVAL;
    memcpy(buf, basePath_, basePathLength_);
    buf[basePathLength_] = '/';
    memcpy(buf + basePathLength_ + 1, relPath, relLength + 1);
    return 0;
}

// Builds base + '/' + relPath in `out` and, with `confine`, also proves that the path stays below
// the base once links are resolved. The path need not exist: its deepest existing ancestor is
// judged instead. `out` keeps the unresolved spelling; the resolved one goes to `real`, which is
// left empty when part of the path is missing.
int KTVFSFSDB::fullPath(const char* relPath, std::string* out, bool confine, bool followLast,
                        std::string* real) const {
    if (refusedRelative(relPath)) return ZR_EINVAL;
    const size_t relLength = strlen(relPath);
    out->clear();
    out->reserve(basePathLength_ + 1 + relLength);
    out->append(basePath_, basePathLength_).append(1, '/').append(relPath, relLength);
    if (!confine) return 0;
    // Where the path really leads: its deepest existing folder (or itself), links resolved.
    std::string probe = *out;
    while (!probe.empty() && probe.back() == '/') probe.pop_back();
    // Dropping the last component judges only the folder that holds the name, so a link can be
    // handled as itself wherever it points.
    if (!followLast) probe = probe.substr(0, probe.rfind('/'));
    // The kernel resolves the path beneath the kept base in one call, where a resolution by
    // name asks for every component of the base's path and the path's as a link; the real form
    // of a path that exists is then the one the kernel holds for what it opened. What it cannot
    // decide (a link that leaves the base by an absolute path that may lead back) goes the long
    // way below.
    if (baseRoot_ && probe.size() >= basePathLength_) {
        std::string below = probe.size() > basePathLength_ + 1 ? probe.substr(basePathLength_ + 1)
                                                               : std::string(".");
        // Stays true while the full path is being tried. For "a/b/c" with only "a" present, the
        // loop tries "a/b/c", "a/b" and then "a", which succeeds with `entire` false, so `real` is
        // cleared rather than set to the form of a mere ancestor.
        bool entire = true;
        for (;;) {
            const int rc = KTFile__resolveBeneathRoot(baseRoot_, below.c_str(),
                                                      real && entire ? real : nullptr);
            if (rc == 0) {
                if (real && !entire) real->clear();
                return 0;
            }
            // Only a missing name is worth a shorter try. Any other error, or a base that itself
            // is not found, is left to the resolution by name below.
            if (rc != ZR_ENOENT || below == ".") break;
            const size_t slash = below.rfind('/');
            below = slash == std::string::npos ? std::string(".") : below.substr(0, slash);
            entire = false;
        }
    }
    char resolved[PATH_MAX], realBase[PATH_MAX];
    if (!realpath(basePath_, realBase)) return ZR_ENOENT;
    const size_t whole = probe.size();
    for (;;) {
        if (realpath(probe.c_str(), resolved)) break;
        size_t slash = probe.rfind('/');
        // The walk upwards must not go above the base, and an error other than a missing name (a
        // loop of links, a folder that may not be searched) counts as a refusal.
        if (errno != ENOENT || slash == std::string::npos || probe.size() <= basePathLength_)
            return ZR_EACCES;
        probe.resize(slash);
    }
    size_t n = strlen(realBase);
    // The prefix must end at a component boundary: with a base of "/srv/a", the resolved path
    // "/srv/ab" shares the prefix but is refused because 'b' follows it.
    if (strncmp(resolved, realBase, n) != 0 || (resolved[n] != '\0' && resolved[n] != '/')) {
        zrlog__print(kTag, ZRLOG_ERROR,
                     "Refusing a path that leads outside the shared folder: '%s'\n", relPath);
        return ZR_EACCES;
    }
    // Here the real form is what follows the base, with its leading '/'; it is empty for the base
    // itself.
    if (real) *real = probe.size() == whole ? resolved + n : "";
    return 0;
}

// Opens below the base, through the kept base when there is one and by full name otherwise; `seen`
// and `named` matter only in the first case. A write that fails for a missing name creates the
// parent folders and is tried once more.
int KTVFSFSDB::osOpenStream(IKTStream** out, const char* relPath, unsigned flags, unsigned mode,
                            const KTFile_identity_s* seen, bool named) {
    char full[ZRPATH_MAX];
    int rc = joinPath(relPath, full, sizeof full);
    if (rc != 0) return rc;
    const unsigned openFlags = flags | KTSTREAM_O_MODE(mode);
    auto openBelowBase = [&] {
        return baseRoot_ ? KTStreamWin32__openBeneathRoot(
                               out, baseRoot_, relPath, named ? full : nullptr, openFlags, 0, seen)
                         : KTStreamWin32__openBeneath(out, basePath_, full, openFlags);
    };
    rc = openBelowBase();
    if (rc == ZR_ENOENT && (flags & KTSTREAM_O_WRITE)) {
        const char* slash = strrchr(relPath, '/');
        std::string parent;
        // The parent goes through the confined check before anything is created, so a link in it
        // cannot make folders appear outside the base. A name without a slash has the base as
        // parent and gets no second try.
        if (slash && fullPath(std::string(relPath, slash).c_str(), &parent, true, true) == 0) {
            // The result is not needed: if the folders could not be made, the second open reports
            // the error.
            KTFile__mkdirs(parent.c_str(), 0);
            rc = openBelowBase();
        }
    }
    return rc;
}

int KTVFSFSDB::osStat(const char* relPath, KTFile_stat_s* out) {
    // The extra byte is for the "." added below: joinPath is told ZRPATH_MAX, so the longest
    // result still has room for one more character and the terminator.
    char full[ZRPATH_MAX + 1];
    int rc = joinPath(relPath, full, ZRPATH_MAX);
    if (rc != 0) return rc;
    const size_t length = strlen(full);
    // A path ending in a separator is asked about as "a/.", and an empty relPath as the base
    // followed by "/.". The length is never zero, since joinPath always writes a '/'.
    if (full[length - 1] == '/' || full[length - 1] == '\\') memcpy(full + length, ".", 2);
    return KTFile__stat(full, out);
}

// Called with the relative name just before a rename, unlink, folder removal or truncation, so
// that the kept base does not go on holding what it had for that name. Without a kept base there
// is nothing to do.
void KTVFSFSDB::forgetOpen(const char* relPath) {
    if (baseRoot_ && relPath) KTFileRoot__forget(baseRoot_, relPath);
}

int KTVFSFSDB::osRename(const char* oldPath, const char* newPath) {
    std::string from, to;
    int rc = fullPath(oldPath, &from, true);
    // Both names are checked before anything changes, so a refused target leaves the source
    // untouched.
    if (rc == 0) rc = fullPath(newPath, &to, true);
    if (rc != 0) return rc;
    forgetOpen(oldPath);
    forgetOpen(newPath);
    // A change of letter case where names fold is the one rename over an existing name.
    return KTFile__renameNoReplace(from.c_str(), to.c_str());
}

int KTVFSFSDB::osCopyFile(const char* source, const char* destination) {
    KTRef<IKTStream> in, out;
    int rc = osOpenStream(in.put(), source, KTSTREAM_O_READ, 0666);
    if (rc != 0) {
        zrlog__print(kTag, ZRLOG_ERROR, "Failed to open src: %s\n", source);
        return rc;
    }
    rc = osOpenStream(out.put(), destination, 0x3002, 0666);
    if (rc != 0) {
        zrlog__print(kTag, ZRLOG_ERROR, "Failed to open dst: %s\n", source);
        in->close();
        return rc;
    }
    int64_t n = in->sendTo(out.get(), -1);
    in->close();
    // The close of the destination is part of the copy: its error is returned even when every byte
    // was sent. An error from the transfer itself takes precedence.
    int closed = out->close();
    if (n < 0) return int(n);
    return closed < 0 ? closed : 0;
}

int KTVFSFSDB::osUnlink(const char* relPath) {
    std::string full;
    // The last component is not followed, so unlinking a link removes the link and not the file it
    // points to.
    int rc = fullPath(relPath, &full, true, false);
    if (rc != 0) return rc;
    zrlog__print(kTag, ZRLOG_VERBOSE4, "UNLINK('%s')\n", full.c_str());
    forgetOpen(relPath);
    // Exactly this name: a missing "a*b" must not turn into a pattern.
    if (unlink(full.c_str()) == 0) return 0;
    return zrerror__fromErrno(errno);
}

int KTVFSFSDB::osMkdir(const char* relPath, unsigned mode) {
    // A folder reached below the base without leaving it is there already: one open beneath the
    // kept base instead of resolving the base's path and the folder's, link by link.
    if (baseRoot_ && !refusedRelative(relPath)) {
        // Any failure here, a missing folder included, only means the question is still open; the
        // full check below decides.
        const int fd = KTFile__openBeneathRoot(baseRoot_, relPath, O_RDONLY | O_DIRECTORY, 0, 0);
        if (fd >= 0) {
            KTFile__close(fd);
            return ZR_EEXIST;
        }
    }
    std::string full;
    int rc = fullPath(relPath, &full, true, true);
    if (rc != 0) return rc;
    // Any existing entry gives this answer, a plain file as well as a folder.
    if (KTFile__stat(full.c_str(), nullptr) == 0) return ZR_EEXIST;
    return KTFile__mkdirs(full.c_str(), mode & 0777);
}

int KTVFSFSDB::osRmdir(const char* relPath, bool recursive) {
    std::string full;
    int rc = fullPath(relPath, &full, true, true);
    if (rc != 0) return rc;
    zrlog__print(kTag, ZRLOG_VERBOSE4,
                 recursive ? "RMDIR('%s', RECURSIVE)\n" : "RMDIR('%s', NON_RECURSIVE)\n",
                 full.c_str());
    forgetOpen(relPath);
    return KTFile__rmdir(full.c_str(), recursive ? KTFILE_RMDIR_RECURSIVE : 0);
}

int KTVFSFSDB::osTruncate(const char* relPath, int64_t length) {
    std::string full;
    int rc = fullPath(relPath, &full, true, true);
    if (rc != 0) return rc;
    forgetOpen(relPath);
    return KTFile__truncate(full.c_str(), length);
}

// Takes two times in milliseconds, or null, which is handed on as null.
int KTVFSFSDB::osUtimes(const char* relPath, const int64_t* msTimes) {
    std::string full;
    int rc = fullPath(relPath, &full, true, true);
    if (rc != 0) return rc;
    if (!msTimes) return zrfile__utimes(full.c_str(), nullptr);
    struct timeval times[2];
    for (int i = 0; i < 2; ++i) {
        times[i].tv_sec = msTimes[i] / 1000;
        // The remainder becomes microseconds: 1500 ms is 1 s and 500000 us.
        times[i].tv_usec = (msTimes[i] % 1000) * 1000;
    }
    return zrfile__utimes(full.c_str(), times);
}

void KTVFSFSDB::dbPath(char* out, size_t size) const {
    snprintf(out, size, "%s/%s", basePath_, kDbFile);
}

bool KTVFSFSDB::isRootPresent() const {
    KTFile_stat_s st;
    if (KTFile__stat(basePath_, &st) != 0 || !(st.mode & KTFILE_MODE_DIR)) return false;
    const std::string data = std::string(basePath_) + "/" + kDataFolder;
    // `st` is reused, and && makes sure its mode is read only after the second call has filled it.
    return KTFile__stat(data.c_str(), &st) == 0 && (st.mode & KTFILE_MODE_DIR);
}

// Spreads ids over up to three levels of folders named by two characters each and returns the
// length of the prefix, or -1. "ABCDEFGH" gives ".xjdata/tn/ab/cd/ef/GH___" and 25; the short id
// "abc" gives ".xjdata/tn/ab/c/___". With `create` the folders are made on the way, so they may
// exist even when the result is -1.
int KTVFSFSDB::getTNPathPrefix(char* buffer, size_t size, const char* id, bool create) {
    static const char kRoot[] = ".xjdata/tn/";
    if (!buffer || !id || size < sizeof kRoot) return -1;
    size_t len = sizeof kRoot - 1;
    memcpy(buffer, kRoot, len + 1);
    // The result is ignored because an existing folder is the usual case and is reported as
    // ZR_EEXIST.
    if (create) osMkdir(buffer, 0755);
    size_t idLength = strlen(id);
    size_t used = 0;  // id characters placed in folder names
    for (int level = 0; level < 3; ++level) {
        // A level needs two characters, a slash and the terminator. When room is short the level
        // is skipped, and its characters stay in the rest of the id.
        if (size - len < 5 || used >= idLength) continue;
        size_t take = idLength - used < 2 ? idLength - used : 2;
        for (size_t i = 0; i < take; ++i) {
            char c = id[used + i];
            // Only the folder names are lowered, and only for ASCII letters; the rest of the id
            // keeps its case.
            buffer[len++] = (c >= 'A' && c <= 'Z') ? char(c + 'a' - 'A') : c;
        }
        buffer[len++] = '/';
        buffer[len] = '\0';
        used += take;
        if (create) osMkdir(buffer, 0755);
    }
    const char* rest = id + used;
    size_t restLength = strlen(rest);
    // Of the 20 bytes, three go to the underscores; a caller can append up to 17 characters and a
    // terminator after them.
    if (len + restLength + 20 >= size) return -1;
    memcpy(buffer + len, rest, restLength);
    len += restLength;
    memcpy(buffer + len, "___", 4);
    return int(len + 3);
}
