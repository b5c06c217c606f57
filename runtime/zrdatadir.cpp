// The per-user data folder: resolved from the environment, created with owner-only access.
#include "runtime/zrdatadir.h"

#include <errno.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/zrerror.h"
#include "runtime/zrlog.h"

namespace {

// Settles the folder's path first and touches the disk second. An absolute XDG_DATA_HOME supplies
// the base; otherwise it is built from the home folder, taken from HOME or, failing that, from the
// password database. The caller's buffer receives the path only once the whole chain of folders
// exists, so it stays an empty text on a later failure.
const char kTag[] = "ZRSYS";

std::string homeFolder() {
    const char* home = getenv("HOME");
    if (home && home[0] == '/') return home;
    struct passwd pw;
    struct passwd* found = nullptr;
    char buf[4096];
    // A user without an entry gives 0 with found left null, so both are tested. pw_dir points into
    // buf, and the returned string copies it before buf goes away.
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] == '/')
        return found->pw_dir;
    return std::string();
}

// mkdir -p with mode 0700 for every folder it creates; existing folders are left as they are.
int makeFolders(const std::string& path) {
    // Each '/' and the end of the path close one prefix: "/a/b" tries "/a", then "/a/b". Starting
    // at 1 passes over the root's slash.
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos < path.size() && path[pos] != '/') continue;
        std::string part = path.substr(0, pos);
        if (mkdir(part.c_str(), 0700) == 0 || errno == EEXIST) continue;
        int err = errno;
        zrlog__print(kTag, ZRLOG_ERROR, "Failed to create dir: %d '%s'\n", err, part.c_str());
        return zrerror__fromErrno(err);
    }
    // EEXIST also comes back for a plain file, so the end result is checked to be a folder; stat
    // follows a symbolic link to one.
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        zrlog__print(kTag, ZRLOG_ERROR, "Not a folder: '%s'\n", path.c_str());
        return ZR_ENOENT;
    }
    return 0;
}

}  // namespace

int zrsys__getDataDir(char* buffer, size_t size) {
    if (!buffer || size == 0) return ZR_EINVAL;
    buffer[0] = '\0';
    std::string base;
    const char* xdg = getenv("XDG_DATA_HOME");
    if (xdg && xdg[0] == '/') {
        base = xdg;
    } else {
        std::string home = homeFolder();
        if (home.empty()) {
            zrlog__print(kTag, ZRLOG_ERROR, "No home folder for the data folder\n");
            return ZR_ENOENT;
        }
        base = home + "/.local/share";
    }
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    std::string dir = base + "/Quillbox";
    // The 2 covers the closing '/' and the terminator: a 20-character path needs 22 bytes. Testing
    // before makeFolders means a short buffer creates nothing.
    if (dir.size() + 2 > size) return ZR_ENOSPC;
    int rc = makeFolders(dir);
    if (rc != 0) return rc;
    memcpy(buffer, dir.data(), dir.size());
    buffer[dir.size()] = '/';
    buffer[dir.size() + 1] = '\0';
    return 0;
}
