// File streams over POSIX descriptors, temporary files and the plain-file open.
#include "core/ktfilestream.h"

#include <fcntl.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/ktstr.h"
#include "runtime/ktfile.h"
#include "runtime/zrlog.h"

namespace {

const char kTag[] = "KTSTREAM";
// Also sizes the path buffer in KTStreamWin32Temp__new, which adds one byte for the terminator.
constexpr size_t kMaxPath = 4095;

// Null stands for a stream without a name; a failed strdup gives the same result, so the stream
// still works and getFileName answers ZR_ENOENT.
char* dupText(const char* text) {
    return text ? strdup(text) : nullptr;
}

// An open's code as the stream layer reports it: only the codes its callers tell apart.
int openError(int code) {
    // The open calls log the raw code before they come here, so the log tells more than the
    // answer: an open failing with ZR_ENOSPC is logged as such but reaches the caller as
    // ZR_EUNSPEC.
    switch (code) {
        case ZR_ENOENT:
        case ZR_EACCES:
        case ZR_EINVAL:
        case ZR_EEXIST:
            return code;
        default:
            return ZR_EUNSPEC;
    }
}

// The flags as open(2) flags, or -1 after logging for a refused combination.
int translateFlags(unsigned flags) {
    // Flags without an access bit are refused without a log line.
    if (!(flags & (KTSTREAM_O_READ | KTSTREAM_O_WRITE))) return -1;
    const unsigned cte = KTSTREAM_O_CREATE | KTSTREAM_O_TRUNCATE | KTSTREAM_O_EXCL;
    // Only all three bits together (0x7000) are refused. CREATE with EXCL and WRITE (0x5002)
    // passes and becomes O_WRONLY, O_CREAT and O_EXCL.
    if ((flags & cte) == cte) {
        zrlog__print(kTag, ZRLOG_ERROR, "  -- Can't combine CREAT, TRUNC and EXCL!\n");
        return -1;
    }
    // Keeps the descriptor from being inherited by a program this process executes.
    int o = O_CLOEXEC;
    if ((flags & KTSTREAM_O_READ) && (flags & KTSTREAM_O_WRITE)) {
        o |= O_RDWR;
    } else {
        o |= (flags & KTSTREAM_O_WRITE) ? O_WRONLY : O_RDONLY;
    }
    if (flags & KTSTREAM_O_CREATE) {
        o |= O_CREAT;
        // EXCL and TRUNCATE cannot both be set here, since that combination was refused above, so
        // the else drops no request. EXCL without CREATE has no effect.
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

// A read or write failure as the stream reports it: a full disk and a device error keep their
// codes, so that a writer can tell the user why; anything else is -1.
int transferError(int rc) {
    // Zero and positive results are byte counts and pass unchanged, short transfers included.
    if (rc >= 0 || rc == ZR_ENOSPC || rc == ZR_EIO) return rc;
    return ZR_EUNSPEC;
}

uint32_t createMode(unsigned flags) {
    // The mask leaves nine bits: KTSTREAM_O_MODE(0600) is stored as 0x01800000 and shifts back to
    // 0600. Zero means that no mode was given, so a file cannot be created with mode 0 this way.
    unsigned mode = (flags & KTSTREAM_O_MODE_MASK) >> 16;
    return mode ? mode : 0666;
}

// UTF-16 units of a UTF-8 text: one per character, two for the four-byte ones.
int utf16Length(const char* text) {
    int units = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        // Bytes of the form 10xxxxxx continue a character and add nothing; a lead byte of 0xF0 or
        // more starts a four-byte character, which needs a surrogate pair. A text of one ASCII
        // letter, one two-byte and one four-byte character is 7 bytes long and counts 1 + 1 + 2 =
        // 4 units.
        if ((*p & 0xC0) != 0x80) units += (*p >= 0xF0) ? 2 : 1;
    }
    return units;
}

// A stream's whence as lseek's, or -1.
int seekOrigin(int whence) {
    switch (whence) {
        case 0:
        case KTSTREAM_SEEK_SET:
            return SEEK_SET;
        case KTSTREAM_SEEK_CUR:
            return SEEK_CUR;
        case KTSTREAM_SEEK_END:
            return SEEK_END;
        default:
            return -1;
    }
}

// Owns fd from the call on: it goes to the new stream, or is closed when there is no memory for
// one. The callers have already set *out to null, so a failure need not touch it.
int finishOpen(int fd, unsigned flags, const char* path, IKTStream** out) {
    auto* stream = new (std::nothrow) KTStreamWin32(fd, flags, path);
    if (!stream) {
        KTFile__close(fd);
        return ZR_ENOMEM;
    }
    *out = stream;
    return 0;
}

}  // namespace

KTStreamWin32::KTStreamWin32(int fd, unsigned flags, const char* path)
    : fd_(fd), flags_(flags), path_(dupText(path)) {}

KTStreamWin32::~KTStreamWin32() {
    KTFile__close(fd_);
    free(path_);
}

int KTStreamWin32::getifc(unsigned iid, void** out) {
    switch (iid) {
        case KTTYPE_IID_IKTOBJ:
        case KTTYPE_IID_IKTSTREAM:
            // The object contains more than one IKTObj base, so a plain conversion to IKTObj would
            // be ambiguous. Going through IKTStream each time gives the same pointer for every
            // IKTObj query.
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
    // A negative length must stop here, because the cast to size_t would turn it into a huge
    // count.
    if (fd_ < 0 || len < 0) return -1;
    return transferError(KTFile__read(fd_, buf, static_cast<size_t>(len)));
}

int KTStreamWin32::write(const void* buf, int len) {
    if (fd_ < 0 || len < 0) return -1;
    return transferError(KTFile__write(fd_, buf, static_cast<size_t>(len)));
}

int64_t KTStreamWin32::seek(int64_t offset, int whence) {
    const int how = seekOrigin(whence);
    if (fd_ < 0 || how < 0) return -1;
    int64_t pos = KTFile__seek(fd_, offset, how);
    return pos < 0 ? -1 : pos;
}

int KTStreamWin32::sync() {
    // A closed stream or one opened without WRITE has nothing to flush and counts as success.
    // flags_ holds the KTSTREAM_O_* bits, not the translated open(2) flags.
    if (fd_ < 0 || !(flags_ & KTSTREAM_O_WRITE)) return 0;
    return KTFile__sync(fd_) == 0 ? 0 : ZR_EIO;
}

int KTStreamWin32::close() {
    KTFile__close(fd_);
    fd_ = -1;
    return 0;
}

int64_t KTStreamWin32::sendTo(IKTStream* dst, int64_t size) {
    return KTStream__genericSendTo(this, dst, size);
}

int KTStreamWin32::reserveSpace(int64_t size) {
    // A closed stream takes the common failure path, so its ZR_EINVAL is only printed and the
    // caller gets ZR_EIO.
    int rc = fd_ < 0 ? ZR_EINVAL : KTFile__setLength(fd_, size);
    if (rc < 0) {
        fprintf(stderr, " -- Failed to set file pointer: %d\n", rc);
        return ZR_EIO;
    }
    return 0;
}

int KTStreamWin32::getFileName(char* buf, int len) {
    if (!path_) return ZR_ENOENT;
    if (buf && len > 0) {
        // One byte is kept for the terminator: with len 4, "/tmp/a" is written as "/tm" while the
        // answer is still 6. The answer counts UTF-16 units of the whole path, so for non-ASCII
        // names it is smaller than the bytes a full copy needs.
        size_t n = strnlen(path_, static_cast<size_t>(len - 1));
        memcpy(buf, path_, n);
        buf[n] = '\0';
    }
    return utf16Length(path_);
}

KTStreamWin32Shared::KTStreamWin32Shared(int fd, KTFileShared_s* hold, unsigned flags,
                                         const char* path)
    : KTStreamWin32(fd, flags, path), hold_(hold) {}

KTStreamWin32Shared::~KTStreamWin32Shared() {
    // Runs this class's close, which sets fd_ to -1 before the base destructor gets to it. Without
    // this the base would close a descriptor that other streams are still reading.
    close();
}

int KTStreamWin32Shared::read(void* buf, int len) {
    if (fd_ < 0 || len < 0) return -1;
    const int n = KTFile__pread(fd_, buf, static_cast<size_t>(len), position_);
    // Advances by the bytes really read, so end of file or a failure leaves the position alone.
    if (n > 0) position_ += n;
    return transferError(n);
}

int KTStreamWin32Shared::write(const void*, int) {
    return -1;
}

int64_t KTStreamWin32Shared::seek(int64_t offset, int whence) {
    const int how = seekOrigin(whence);
    if (fd_ < 0 || how < 0) return -1;
    // The end from the descriptor: only the answer is used, its own position serves no reader.
    const int64_t base = how == SEEK_SET   ? 0
                         : how == SEEK_CUR ? position_
                                           : KTFile__seek(fd_, 0, SEEK_END);
    // A target before the start is refused and position_ keeps its old value. In a file of 100
    // bytes, offset -10 from the end gives 90, while -200 gives -1. Targets past the end are
    // accepted.
    if (base < 0 || (offset < 0 && base + offset < 0)) return -1;
    position_ = base + offset;
    return position_;
}

int KTStreamWin32Shared::close() {
    // Given back, never closed: other streams read the same descriptor.
    fd_ = -1;
    KTFileShared__release(hold_);
    hold_ = nullptr;
    return 0;
}

KTStreamWin32Temp::KTStreamWin32Temp(int fd, unsigned flags, const char* path, bool keep)
    : KTStreamWin32(fd, flags, path), deletePath_(keep ? nullptr : dupText(path)) {}

KTStreamWin32Temp::~KTStreamWin32Temp() {
    free(deletePath_);
}

int KTStreamWin32Temp::close() {
    // The descriptor is closed before the name is removed.
    KTStreamWin32::close();
    if (deletePath_) {
        KTFile__unlink(deletePath_);
        free(deletePath_);
        // Makes a second close skip the unlink, which could otherwise hit a newer file of the same
        // name.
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
        zrlog__print(kTag, ZRLOG_ERROR, "  -- Path too long (%zu bytes)\n", strlen(path));
        return ZR_EINVAL;
    }
    int fd = KTFile__open(path, oflags, createMode(flags));
    if (fd < 0) {
        zrlog__print(kTag, ZRLOG_ERROR, "  -- Failed to open file: %d\n", fd);
        return openError(fd);
    }
    return finishOpen(fd, flags, path, out);
}

int KTStreamWin32__openWide(IKTStream** out, const char* path, unsigned flags) {
    return KTStreamWin32__open(out, path, flags);
}

int KTStreamWin32__openBeneath(IKTStream** out, const char* root, const char* path,
                               unsigned flags) {
    if (out) *out = nullptr;
    // An empty root is refused here, before any lookup, since it names no folder to confine the
    // path to.
    if (!out || !root || !path || !*root) return ZR_EINVAL;
    int oflags = translateFlags(flags);
    if (oflags < 0) return -1;
    int fd = KTFile__openBeneath(root, path, oflags, createMode(flags));
    if (fd < 0) {
        // ZR_EACCES is also the answer for a path that would leave the root, which depends on the
        // path asked for, so it is logged only as a warning.
        zrlog__print(kTag, fd == ZR_EACCES ? ZRLOG_WARNING : ZRLOG_ERROR,
                     "  -- Failed to open '%s' below '%s': %d\n", path, root, fd);
        return openError(fd);
    }
    return finishOpen(fd, flags, path, out);
}

int KTStreamWin32__openBeneathRoot(IKTStream** out, KTFileRoot_s* root, const char* relative,
                                   const char* path, unsigned flags, unsigned beneathFlags,
                                   const KTFile_identity_s* seen) {
    if (out) *out = nullptr;
    if (!out || !root || !relative) return ZR_EINVAL;
    int oflags = translateFlags(flags);
    if (oflags < 0) return -1;
    KTFileShared_s* hold = nullptr;
    // The mode bits are ignored, as a plain read creates nothing. Any other extra bit, even
    // KTSTREAM_O_HIDDEN, makes the comparison fail and gives the stream a descriptor of its own.
    const bool shared = (flags & ~KTSTREAM_O_MODE_MASK) == KTSTREAM_O_READ;
    const int fd =
        shared ? KTFile__openSharedBeneathRoot(root, relative, beneathFlags, seen, &hold)
               : KTFile__openBeneathRoot(root, relative, oflags, createMode(flags), beneathFlags);
    if (fd < 0) {
        zrlog__print(kTag, fd == ZR_EACCES ? ZRLOG_WARNING : ZRLOG_ERROR,
                     "  -- Failed to open '%s' below its kept root: %d\n", relative, fd);
        return openError(fd);
    }
    if (!shared) return finishOpen(fd, flags, path, out);
    auto* stream = new (std::nothrow) KTStreamWin32Shared(fd, hold, flags, path);
    if (!stream) {
        // The descriptor belongs to the cache, so the hold is released and fd is not closed,
        // unlike in finishOpen.
        KTFileShared__release(hold);
        return ZR_ENOMEM;
    }
    *out = stream;
    return 0;
}

int KTStreamWin32Temp__new(IKTStream** out, unsigned flags, char* name, int nameLen) {
    if (out) *out = nullptr;
    if (!out) return ZR_EINVAL;
    int oflags = translateFlags(flags);
    if (oflags < 0) return -1;
    char path[kMaxPath + 1];
    int fd = KTFile__openTemp(path, sizeof path, oflags);
    if (fd < 0) {
        zrlog__print(kTag, ZRLOG_ERROR, "  -- Failed to open temp file: %d\n", fd);
        return openError(fd);
    }
    // The pointer alone decides: a name buffer with nameLen 0 keeps the file although no name is
    // written.
    bool keep = name != nullptr;
    if (keep && nameLen > 0) KTStr__copyOut(name, nameLen, path, -1);
    auto* stream = new (std::nothrow) KTStreamWin32Temp(fd, flags, path, keep);
    if (!stream) {
        KTFile__close(fd);
        // Removes the file even if it was to be kept, because the caller gets no stream for it.
        KTFile__unlink(path);
        return ZR_ENOMEM;
    }
    *out = stream;
    return 0;
}

namespace {
// Set on the engine thread before any open; read-only afterwards.
std::atomic<KTFile_typedOpen_fn> gTypedOpen{nullptr};
}  // namespace

void KTFile__setTypedOpen(KTFile_typedOpen_fn open) {
    gTypedOpen.store(open);
}

int ktfile__openStream(IKTStream** out, const char* path, int kind, unsigned flags,
                       const char* displayName) {
    if (out) *out = nullptr;
    // Loaded once, so the test and the call below use the same pointer even if
    // KTFile__setTypedOpen runs in between.
    const KTFile_typedOpen_fn typed = gTypedOpen.load();
    if (kind >= 1 && kind <= 3 && typed) return typed(out, path, kind, flags, displayName);
    if (kind != 0) {
        zrlog__print("KTFILE", ZRLOG_WARNING, "Unsupported stream type: %d\n", kind);
        return -1;
    }
    int rc = KTStreamWin32__open(out, path, flags);
    if (rc < 0) {
        // The null checks matter because a null path gets this far as ZR_EINVAL, and %s must not
        // be given null.
        zrlog__print("KTFILE", ZRLOG_ERROR, "  -- Failed to open file '%s' @ '%s'\n",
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
            // A slash wins over a backslash, which counts only in a path without slashes:
            // "a/b\c.txt" is shown as "b\c.txt", "a\c.txt" as "c.txt". A null path leaves the name
            // null.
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
    // Kinds 1 to 3 are refused even with a typed open installed, as that function takes no root
    // and could not be told to stay below it.
    if (kind != 0) {
        zrlog__print("KTFILE", ZRLOG_WARNING, "Unsupported stream type: %d\n", kind);
        return -1;
    }
    int rc = KTStreamWin32__openBeneath(out, root, path, flags);
    if (rc < 0) {
        const char* slash = path ? strrchr(path, '/') : nullptr;
        zrlog__print("KTFILE", ZRLOG_ERROR, "  -- Failed to open file '%s' @ '%s'\n",
                     slash ? slash + 1 : (path ? path : ""), path ? path : "");
    }
    return rc;
}
