// Exclusive file locks with flock(2).
#include "runtime/zrlockfile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "runtime/zrerror.h"

int zrlockfile__acquire(const char* path, int* fd) {
    if (fd == nullptr) return ZR_EINVAL;
    *fd = -1;
    if (path == nullptr || path[0] == '\0') return ZR_EINVAL;
    // O_CLOEXEC matters for the lock too: a program started by exec would otherwise inherit the
    // descriptor and keep the lock held.
    int f = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (f < 0) return zrerror__fromErrno(errno);
    int rc;
    while ((rc = flock(f, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
        // Read errno before close, which may overwrite it.
        int code = errno == EWOULDBLOCK ? ZR_EBUSY : zrerror__fromErrno(errno);
        close(f);
        return code;
    }
    *fd = f;
    return 0;
}

int zrlockfile__release(int fd) {
    if (fd < 0) return 0;
    // Unlocking frees the lock even while a forked child holds a copy of the descriptor; close
    // alone would not.
    flock(fd, LOCK_UN);
    close(fd);
    return 0;
}
