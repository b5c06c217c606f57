// The single-instance lock file.
#include "platform/zrinstlock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "runtime/zrerror.h"
#include "runtime/zrlog.h"
#include "runtime/zrsocket.h"

struct zrinstlock_s {
    int fd;
    std::string path;
};

namespace {

const char* const kTag = "ZRINST";

bool validName(const char* name) {
    size_t n = name ? strlen(name) : 0;
    if (n == 0 || n > ZRSOCKET_PIPE_NAME_MAX || strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        return false;
    for (size_t i = 0; i < n; ++i) {
        char c = name[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// The lock lives beside the pipe sockets; a throw-away pipe path tells where that folder is.
// Missing folders are made 0700, as the pipe layer makes them.
int lockPath(const char* name, std::string* out) {
    char path[4096];
    int rc = zrsocket_pipePath(name, path, sizeof(path));
    if (rc < 0) return rc;
    *out = path;
    std::string folder = out->substr(0, out->rfind('/'));
    for (size_t at = folder.find('/', 1);; at = folder.find('/', at + 1)) {
        std::string part = at == std::string::npos ? folder : folder.substr(0, at);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return zrerror__fromErrno(errno);
        if (at == std::string::npos) break;
    }
    return 0;
}

}  // namespace

int zrinstlock__acquire(zrinstlock_s** out, const char* name) {
    if (!out) return ZR_EINVAL;
    *out = nullptr;
    if (!validName(name)) {
        zrlog__print(kTag, ZRLOG_ERROR, "refused lock name\n");
        return ZR_EINVAL;
    }
    std::string path;
    int rc = lockPath(name, &path);
    if (rc < 0) return rc;
    for (;;) {
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            rc = zrerror__fromErrno(errno);
            zrlog__print(kTag, ZRLOG_ERROR, "cannot open lock file '%s': %s\n", path.c_str(),
                         strerror(errno));
            return rc;
        }
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            int err = errno;
            close(fd);
            if (err == EWOULDBLOCK) return ZR_EEXIST;
            return zrerror__fromErrno(err);
        }
        struct stat held, named;
        if (fstat(fd, &held) == 0 && stat(path.c_str(), &named) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
            *out = new zrinstlock_s{fd, path};
            return 0;
        }
        close(fd);  // the holder removed this file while we opened it: take the new one
    }
}

void zrinstlock__release(zrinstlock_s* lock) {
    if (!lock) return;
    // Removed while still held, so no one can lock the old file and believe it is the named one.
    unlink(lock->path.c_str());
    close(lock->fd);
    delete lock;
}
