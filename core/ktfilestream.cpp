// File streams over POSIX descriptors, temporary files and the plain-file open.
#include "core/ktfilestream.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/ktstr.h"
#include "runtime/ktfile.h"
#include "runtime/zrlog.h"

namespace {

const char kTag[] = "KTSTREAM";
constexpr size_t kMaxPath = 4095;

char* dupText(const char* text) {
    return text ? strdup(text) : nullptr;
}

// The open's errno as the stream layer reports it.
int openError(int error) {
    switch (error) {
        case ENOENT:
        case ENOTDIR:
            return ZR_ENOENT;
        case EACCES:
        case EPERM:
        case EXDEV:  // a confined open that would leave its root
        case ELOOP:
            return ZR_EACCES;
        case ENAMETOOLONG:
            return ZR_EINVAL;
        case EEXIST:
            return ZR_EEXIST;
        default:
            return ZR_EUNSPEC;
    }
}

// The flags as open(2) flags, or -1 after logging for a refused combination.
int translateFlags(unsigned flags) {
    if (!(flags & (KTSTREAM_O_READ | KTSTREAM_O_WRITE))) return -1;
    const unsigned cte = KTSTREAM_O_CREATE | KTSTREAM_O_TRUNCATE | KTSTREAM_O_EXCL;
    if ((flags & cte) == cte) {
        zrlog__print(kTag, 1, "  -- Can't combine CREAT, TRUNC and EXCL!\n");
        return -1;
    }
    int o = O_CLOEXEC;
    if ((flags & KTSTREAM_O_READ) && (flags & KTSTREAM_O_WRITE)) {
        o |= O_RDWR;
    } else {
        o |= (flags & KTSTREAM_O_WRITE) ? O_WRONLY : O_RDONLY;
    }
    if (flags & KTSTREAM_O_CREATE) {
        o |= O_CREAT;
        if (flags & KTSTREAM_O_EXCL) {
            o |= O_EXCL;
        } else if (flags & KTSTREAM_O_TRUNCATE) {
            o |= O_TRUNC;
        }
    } else if (flags & KTSTREAM_O_TRUNCATE) {
        o |= O_TRUNC;
    }
    return o;
}

mode_t createMode(unsigned flags) {
    unsigned mode = (flags & KTSTREAM_O_MODE_MASK) >> 16;
    return mode ? static_cast<mode_t>(mode) : 0666;
}

// UTF-16 units of a UTF-8 text: one per character, two for the four-byte ones.
int utf16Length(const char* text) {
    int units = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        if ((*p & 0xC0) != 0x80) units += (*p >= 0xF0) ? 2 : 1;
    }
    return units;
}

int finishOpen(int fd, unsigned flags, const char* path, IKTStream** out) {
    auto* stream = new (std::nothrow) KTStreamWin32(fd, flags, path);
    if (!stream) {
        ::close(fd);
        return ZR_ENOMEM;
    }
    *out = stream;
    return 0;
}

// openat2 with RESOLVE_BENEATH where the kernel has it; else open and check where the
// descriptor really leads.
int openBeneathFd(int rootFd, const char* rootReal, const char* relative, int oflags, mode_t mode) {
    struct open_how how;
    memset(&how, 0, sizeof how);
    how.flags = static_cast<uint64_t>(oflags);
    how.mode = (oflags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd = syscall(SYS_openat2, rootFd, relative, &how, sizeof how);
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return static_cast<int>(fd);

    int plain = openat(rootFd, relative, oflags, mode);
    if (plain < 0) return -1;
    char link[64];
    char real[kMaxPath + 2];
    snprintf(link, sizeof link, "/proc/self/fd/%d", plain);
    ssize_t n = readlink(link, real, sizeof real - 1);
    size_t rootLen = strlen(rootReal);
    if (n < 0 || static_cast<size_t>(n) < rootLen || memcmp(real, rootReal, rootLen) != 0 ||
        (static_cast<size_t>(n) > rootLen && rootLen > 1 && real[rootLen] != '/')) {
        ::close(plain);
        errno = EXDEV;
        return -1;
    }
    return plain;
}

}  // namespace

KTStreamWin32::KTStreamWin32(int fd, unsigned flags, const char* path)
    : fd_(fd), flags_(flags), path_(dupText(path)) {}

KTStreamWin32::~KTStreamWin32() {
    if (fd_ >= 0) ::close(fd_);
    free(path_);
}

int KTStreamWin32::getifc(unsigned iid, void** out) {
    switch (iid) {
        case KTTYPE_IID_IKTOBJ:
        case KTTYPE_IID_IKTSTREAM:
            return KTObj__answer(static_cast<IKTStream*>(this), out);
        case KTTYPE_IID_IKTFILESTREAM:
            return KTObj__answer(static_cast<IKTFileStream*>(this), out);
        case KTTYPE_IID_IKTSTREAMSPACEALLOC:
            return KTObj__answer(static_cast<IKTStreamSpaceAlloc*>(this), out);
        default:
            return ZR_ENOENT;
    }
}

int KTStreamWin32::read(void* buf, int len) {
    if (fd_ < 0 || len < 0) return -1;
    ssize_t n;
    do {
        n = ::read(fd_, buf, static_cast<size_t>(len));
    } while (n < 0 && errno == EINTR);
    return n < 0 ? -1 : static_cast<int>(n);
}

int KTStreamWin32::write(const void* buf, int len) {
    if (fd_ < 0 || len < 0) return -1;
    ssize_t n;
    do {
        n = ::write(fd_, buf, static_cast<size_t>(len));
    } while (n < 0 && errno == EINTR);
    return n < 0 ? -1 : static_cast<int>(n);
}

int64_t KTStreamWin32::seek(int64_t offset, int whence) {
    if (fd_ < 0) return -1;
    int how;
    switch (whence) {
        case 0:
        case KTSTREAM_SEEK_SET:
            how = SEEK_SET;
            break;
        case KTSTREAM_SEEK_CUR:
            how = SEEK_CUR;
            break;
        case KTSTREAM_SEEK_END:
            how = SEEK_END;
            break;
        default:
            return -1;
    }
    off_t pos = lseek(fd_, static_cast<off_t>(offset), how);
    return pos < 0 ? -1 : static_cast<int64_t>(pos);
}

int KTStreamWin32::sync() {
    if (fd_ < 0 || !(flags_ & KTSTREAM_O_WRITE)) return 0;
    return fsync(fd_) == 0 ? 0 : ZR_EIO;
}

int KTStreamWin32::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    return 0;
}

int64_t KTStreamWin32::sendTo(IKTStream* dst, int64_t size) {
    return KTStream__genericSendTo(this, dst, size);
}

int KTStreamWin32::reserveSpace(int64_t size) {
    if (fd_ < 0 || size < 0 || ftruncate(fd_, static_cast<off_t>(size)) != 0) {
        fprintf(stderr, " -- Failed to set file pointer: %d\n",
                fd_ < 0    ? EBADF
                : size < 0 ? EINVAL
                           : errno);
        return ZR_EIO;
    }
    return 0;
}

int KTStreamWin32::getFileName(char* buf, int len) {
    if (!path_) return ZR_ENOENT;
    if (buf && len > 0) {
        size_t n = strnlen(path_, static_cast<size_t>(len - 1));
        memcpy(buf, path_, n);
        buf[n] = '\0';
    }
    return utf16Length(path_);
}

KTStreamWin32Temp::KTStreamWin32Temp(int fd, unsigned flags, const char* path, bool keep)
    : KTStreamWin32(fd, flags, path), deletePath_(keep ? nullptr : dupText(path)) {}

KTStreamWin32Temp::~KTStreamWin32Temp() {
    free(deletePath_);
}

int KTStreamWin32Temp::close() {
    KTStreamWin32::close();
    if (deletePath_) {
        unlink(deletePath_);
        free(deletePath_);
        deletePath_ = nullptr;
    }
    return 0;
}

int KTStreamWin32__open(IKTStream** out, const char* path, unsigned flags) {
    if (out) *out = nullptr;
    if (!out || !path) return ZR_EINVAL;
    int oflags = translateFlags(flags);
    if (oflags < 0) return -1;
    if (strlen(path) > kMaxPath) {
        zrlog__print(kTag, 1, "  -- Path too long (%zu bytes)\n", strlen(path));
        return ZR_EINVAL;
    }
    int fd = ::open(path, oflags, createMode(flags));
    if (fd < 0) {
        int error = errno;
        zrlog__print(kTag, 1, "  -- Failed to open file: 0x%x\n", error);
        return openError(error);
    }
    return finishOpen(fd, flags, path, out);
}

int KTStreamWin32__openWide(IKTStream** out, const char* path, unsigned flags) {
    return KTStreamWin32__open(out, path, flags);
}

int KTStreamWin32__openBeneath(IKTStream** out, const char* root, const char* path,
                               unsigned flags) {
    if (out) *out = nullptr;
    if (!out || !root || !path || !*root) return ZR_EINVAL;
    int oflags = translateFlags(flags);
    if (oflags < 0) return -1;
    size_t rootLen = strlen(root);
    while (rootLen > 1 && root[rootLen - 1] == '/') --rootLen;
    if (strlen(path) > kMaxPath || rootLen > kMaxPath) return ZR_EINVAL;
    if (strncmp(path, root, rootLen) != 0 ||
        (path[rootLen] != '/' && path[rootLen] != '\0' && !(rootLen == 1 && root[0] == '/'))) {
        zrlog__print(kTag, 2, "  -- Path '%s' is not below '%.*s'\n", path,
                     static_cast<int>(rootLen), root);
        return ZR_EACCES;
    }
    const char* relative = path + rootLen;
    while (*relative == '/') ++relative;
    if (!*relative) relative = ".";

    char rootCopy[kMaxPath + 1];
    memcpy(rootCopy, root, rootLen);
    rootCopy[rootLen] = '\0';
    char rootReal[PATH_MAX];
    if (!realpath(rootCopy, rootReal)) return openError(errno);
    int rootFd = ::open(rootReal, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0) return openError(errno);
    int fd = openBeneathFd(rootFd, rootReal, relative, oflags, createMode(flags));
    int error = errno;
    ::close(rootFd);
    if (fd < 0) {
        zrlog__print(kTag, 1, "  -- Failed to open file: 0x%x\n", error);
        return openError(error);
    }
    return finishOpen(fd, flags, path, out);
}

int KTStreamWin32Temp__new(IKTStream** out, unsigned flags, char* name, int nameLen) {
    if (out) *out = nullptr;
    if (!out) return ZR_EINVAL;
    int oflags = translateFlags(flags);
    if (oflags < 0) return -1;
    char path[kMaxPath + 1];
    if (KTFile__getTempDir(path, sizeof path - 16) < 0) return ZR_EINVAL;
    zrstrlcat(path, "xxj_XXXXXX", sizeof path);
    int made = mkostemp(path, O_CLOEXEC);
    if (made < 0) {
        int error = errno;
        zrlog__print(kTag, 1, "  -- Failed to open temp file: 0x%x\n", error);
        return openError(error);
    }
    ::close(made);
    // Reopen with the caller's access and disposition, as for any other file.
    int fd = ::open(path, oflags, 0600);
    if (fd < 0) {
        int error = errno;
        unlink(path);
        zrlog__print(kTag, 1, "  -- Failed to open temp file: 0x%x\n", error);
        return openError(error);
    }
    bool keep = name != nullptr;
    if (keep && nameLen > 0) KTStr__copyOut(name, nameLen, path, -1);
    auto* stream = new (std::nothrow) KTStreamWin32Temp(fd, flags, path, keep);
    if (!stream) {
        ::close(fd);
        unlink(path);
        return ZR_ENOMEM;
    }
    *out = stream;
    return 0;
}

int ktfile__openStream(IKTStream** out, const char* path, int kind, unsigned flags,
                       const char* displayName) {
    if (out) *out = nullptr;
    if (kind != 0) {
        zrlog__print("KTFILE", 2, "Unsupported stream type: %d\n", kind);
        return -1;
    }
    int rc = KTStreamWin32__open(out, path, flags);
    if (rc < 0) {
        zrlog__print("KTFILE", 1, "  -- Failed to open file '%s' @ '%s'\n",
                     displayName ? displayName : "", path ? path : "");
    }
    return rc;
}

int KTFile__openStream(IKTStream** out, const char* path, int kind, unsigned flags) {
    const char* name = path;
    if (path) {
        const char* slash = strrchr(path, '/');
        const char* back = strrchr(path, '\\');
        if (slash) {
            name = slash + 1;
        } else if (back) {
            name = back + 1;
        }
    }
    return ktfile__openStream(out, path, kind, flags, name);
}

int KTFile__openStreamBeneath(IKTStream** out, const char* root, const char* path, int kind,
                              unsigned flags) {
    if (out) *out = nullptr;
    if (kind != 0) {
        zrlog__print("KTFILE", 2, "Unsupported stream type: %d\n", kind);
        return -1;
    }
    int rc = KTStreamWin32__openBeneath(out, root, path, flags);
    if (rc < 0) {
        const char* slash = path ? strrchr(path, '/') : nullptr;
        zrlog__print("KTFILE", 1, "  -- Failed to open file '%s' @ '%s'\n",
                     slash ? slash + 1 : (path ? path : ""), path ? path : "");
    }
    return rc;
}
