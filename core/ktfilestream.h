// ktfilestream: local files and temporary files as IKTStream objects, and KTFile__openStream,
//   the one call through which other modules open a file plainly (or, later, as transcoded output).
// Threads: a file stream has no lock: one user at a time. Several streams may be open on one file.
// Ownership: the open calls hand out a new stream with one reference in *out (null after a
//   failure). Users close, then dnref; the destructor closes a stream left open but deletes a
//   temporary file only in close.
// Errors: -1 (ZR_EUNSPEC) refused flags or an open error without a closer meaning, -3 (ZR_ENOENT)
//   (ZR_ENOENT) a missing file or folder, -23 (ZR_EEXIST) an existing file where a new one was
//   asked for, -6 (ZR_EINVAL) a path longer than 4095 bytes, -17 (ZR_EACCES) no permission (also a
//   path that would leave the root of a confined open), -8 (ZR_EIO) a length that cannot be set or
//   a failed sync. Read and write answer -12 (ZR_ENOSPC) for a full disk, -8 (ZR_EIO) for a device
//   error, else -1 (ZR_EUNSPEC); seek errors are -1 (ZR_EUNSPEC). The file's bytes before a failed
//   write stay as they were; a write may be short, and the caller writes the rest.
// Why a confined open: a folder served to others may hold symbolic links; a path served for a
//   service is opened with KTStreamWin32__openBeneath so that no link leads out of its root.
#pragma once

#include <cstdint>

#include "core/ktstream.h"

// Open flags: the system's own POSIX-like bit set.
enum : unsigned {
    KTSTREAM_O_READ = 0x1,
    KTSTREAM_O_WRITE = 0x2,
    KTSTREAM_O_CREATE = 0x1000,
    KTSTREAM_O_TRUNCATE = 0x2000,
    KTSTREAM_O_EXCL = 0x4000,        // with create: the file must not exist yet
    KTSTREAM_O_HIDDEN = 0x10000000,  // no meaning here: dot-names are what is hidden
    // Bits 16 to 24: the permission bits of a file this open creates (0: 0666); the umask
    // applies. KTSTREAM_O_MODE(0600) for private files.
    KTSTREAM_O_MODE_MASK = 0x01FF0000,
};
constexpr unsigned KTSTREAM_O_MODE(unsigned mode) {
    return (mode & 0777u) << 16;
}

// Interface id KTTYPE_IID_IKTFILESTREAM.
class IKTFileStream : public IKTObj {
  public:
    // -3 (ZR_ENOENT) when the stream has no name; else writes the UTF-8 path into buf (cut to len
    // bytes, always terminated) when buf is given and answers the path's length in UTF-16 units.
    virtual int getFileName(char* buf, int len) = 0;
};

// Interface id KTTYPE_IID_IKTSTREAMSPACEALLOC (private).
class IKTStreamSpaceAlloc : public IKTObj {
  public:
    // Sets the file's length to `size` bytes; the position stays where it was. 0, or -8 (ZR_EIO)
    // (the reason is written to the standard error stream).
    virtual int reserveSpace(int64_t size) = 0;
};

// A stream over a file descriptor. Answers IKTObj and IKTStream (the primary face),
// IKTFileStream and IKTStreamSpaceAlloc.
class KTStreamWin32 : public KTObjImpl<IKTStream, IKTStreamSpaceAlloc, IKTFileStream> {
  public:
    int getifc(unsigned iid, void** out) override;
    int read(void* buf, int len) override;
    int write(const void* buf, int len) override;
    // whence KTSTREAM_SEEK_SET (or 0), _CUR, _END; the new position, or -1 (ZR_EUNSPEC).
    int64_t seek(int64_t offset, int whence) override;
    // Flushes the file to the disk (fsync) when it was opened for writing: 0, or -8 (ZR_EIO).
    int sync() override;
    // Closes the descriptor once; 0.
    int close() override;
    int64_t sendTo(IKTStream* dst, int64_t size) override;
    int reserveSpace(int64_t size) override;
    int getFileName(char* buf, int len) override;
    // The open descriptor (-1 once closed), for copies the kernel does (sendfile); still owned
    // by the stream.
    int getDescriptor() const { return fd_; }

    // Takes over an open descriptor; `path` (may be null) is copied. Use the open calls below.
    KTStreamWin32(int fd, unsigned flags, const char* path);

  protected:
    ~KTStreamWin32() override;

    int fd_;  // -1 once closed
    unsigned flags_;
    char* path_;  // heap copy, may be null
};

// A read-only stream on a descriptor shared through a kept root's open-file cache
// (runtime/ktfile.h): it keeps its own position and reads by position, since other streams read
// the same descriptor at once, and gives its hold back instead of closing. Writes answer
// -1 (ZR_EUNSPEC).
struct KTFileShared_s;
class KTStreamWin32Shared : public KTStreamWin32 {
  public:
    int read(void* buf, int len) override;
    int write(const void* buf, int len) override;
    int64_t seek(int64_t offset, int whence) override;
    int close() override;

    // Takes over the hold on `fd`.
    KTStreamWin32Shared(int fd, KTFileShared_s* hold, unsigned flags, const char* path);

  private:
    ~KTStreamWin32Shared() override;

    KTFileShared_s* hold_;  // null once closed
    int64_t position_ = 0;
};

// A temporary file that is deleted on close unless its name was handed out.
class KTStreamWin32Temp : public KTStreamWin32 {
  public:
    // `keep`: the file outlives close.
    KTStreamWin32Temp(int fd, unsigned flags, const char* path, bool keep);
    int close() override;

  private:
    ~KTStreamWin32Temp() override;

    char* deletePath_;  // null when the file is kept
};

// Opens `path` (UTF-8). Flags need READ or WRITE; CREATE|TRUNCATE|EXCL together are refused with "
// -- Can't combine CREAT, TRUNC and EXCL!\n". CREATE alone opens or creates, CREATE|TRUNCATE
// creates or empties, CREATE|EXCL creates a new file (an existing one: -1 (ZR_EUNSPEC)), TRUNCATE
// alone empties an existing file, neither needs an existing file. The path is opened as given:
// there are no shortcut files to follow. Failures log " -- Failed to open file: 0x%x\n" with the
// errno; an existing file with CREATE|EXCL answers -23 (ZR_EEXIST).
int KTStreamWin32__open(IKTStream** out, const char* path, unsigned flags);
// The same: paths are UTF-8 everywhere on this platform.
int KTStreamWin32__openWide(IKTStream** out, const char* path, unsigned flags);

// Opens `path`, which must lie under the folder `root`, so that neither ".." nor a symbolic link
// (in any component) leads out of `root`: such a path answers -17 (ZR_EACCES). Relative links that
// stay inside are followed; absolute links are refused (-17 (ZR_EACCES)). Requires: root
// is an existing folder.
int KTStreamWin32__openBeneath(IKTStream** out, const char* root, const char* path, unsigned flags);

// The same below a kept root (runtime/ktfile.h): `relative` lies below it, `path` is the name the
// stream reports (may be null); beneathFlags KTFILE_BENEATH_*. A plain read open (KTSTREAM_O_READ
// alone) goes through the root's open-file cache and answers a KTStreamWin32Shared; `seen` (may
// be null) is the caller's status of the path, taken just before, that lets a cached descriptor
// be served without another look.
struct KTFileRoot_s;
struct KTFile_identity_s;
int KTStreamWin32__openBeneathRoot(IKTStream** out, KTFileRoot_s* root, const char* relative,
                                   const char* path, unsigned flags, unsigned beneathFlags,
                                   const KTFile_identity_s* seen);

// A new empty file "xxj_XXXXXX" (mode 0600) in KTFile__getTempDir's folder, opened with `flags`
// (0x3: read and write). With a name buffer the UTF-8 path is written there (at most nameLen
// bytes, terminated) and the file is kept after close; else close deletes it. Open errors log
// "  -- Failed to open temp file: 0x%x\n" and answer as KTStreamWin32__open.
int KTStreamWin32Temp__new(IKTStream** out, unsigned flags, char* name, int nameLen);

// Opens `path` as `kind` with KTSTREAM_O_* flags; the display name is the path's last
// component. Kind 0 is the plain file. Answers ktfile__openStream's result.
int KTFile__openStream(IKTStream** out, const char* path, int kind, unsigned flags);
// Kind 0 opens with KTStreamWin32__open (failure: "  -- Failed to open file '%s' @ '%s'\n" and
// the open's error). Transcoded kinds (1 to 3) go to the typed open installed by the transcoder
// registry (a layer above this one); without one, and for any other kind, "Unsupported stream
// type: %d\n" and -1 (ZR_EUNSPEC).
int ktfile__openStream(IKTStream** out, const char* path, int kind, unsigned flags,
                       const char* displayName);
// The open of kinds 1 to 3, installed once at start-up before any open (null removes it).
typedef int (*KTFile_typedOpen_fn)(IKTStream** out, const char* path, int kind, unsigned flags,
                                   const char* displayName);
void KTFile__setTypedOpen(KTFile_typedOpen_fn open);
// KTFile__openStream for a path served for a service: as KTStreamWin32__openBeneath, so no link or
// ".." leads out of `root` (-17 (ZR_EACCES)). Kind 0 only; other kinds as
// ktfile__openStream.
int KTFile__openStreamBeneath(IKTStream** out, const char* root, const char* path, int kind,
                              unsigned flags);
