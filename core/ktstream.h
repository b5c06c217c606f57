// ktstream: the byte stream interface every transport implements (files, HTTP bodies, sockets,
//   pipes, RPC output), the memory stream, the stream-to-stream copy, the gather write and
//   the line reader.
// Threads: a stream belongs to one user at a time; none of these calls locks. Copy, gather
//   write and line reader block as long as the streams they call block.
// Ownership: users close a stream, then drop their reference; after close only dnref is
//   called. A memory stream holds a reference on its child stream until it is destroyed.
// Errors: read answers the bytes read (0 at the end) and write the bytes taken (maybe fewer than
//   asked); -2 (ZR_EAGAIN) (try again) and -11 (ZR_ETIMEDOUT) (timed out) mean nothing moved now
//   and the call may be repeated; -6 (ZR_EINVAL) a call against the stream's flags or a position it
//   cannot reach.
// Why one copy loop: classes without a faster path use KTStream__sendToEx as their sendTo, so
//   progress reporting, timing lines and error handling are the same for every stream.
#pragma once

#include <cstdint>
#include <string>

#include "core/ktobj.h"

// seek's whence. 0 is taken as "from the start" too; any other value is logged and counts from
// the start.
enum {
    KTSTREAM_SEEK_SET = 1,
    KTSTREAM_SEEK_CUR = 2,
    KTSTREAM_SEEK_END = 3,
};

// Interface id KTTYPE_IID_IKTSTREAM.
class IKTStream : public IKTObj {
  public:
    virtual int read(void* buf, int len) = 0;
    virtual int write(const void* buf, int len) = 0;
    // The new position, or a negative code.
    virtual int64_t seek(int64_t offset, int whence) = 0;
    // Pushes buffered bytes down.
    virtual int sync() = 0;
    // Ends the use: files closed, temporary files deleted, uploads finished.
    virtual int close() = 0;
    // Copies up to `size` bytes (-1: to the end of this stream) to dst; the bytes written, or a
    // negative code when nothing was written.
    virtual int64_t sendTo(IKTStream* dst, int64_t size) = 0;
};

// Interface id KTTYPE_IID_IKTSEEKABLESTREAM: reads and writes at an absolute offset that leave
// the current position where it was.
class IKTSeekableStream : public IKTStream {
  public:
    virtual int pread(void* buf, int len, int64_t offset) = 0;
    virtual int pwrite(const void* buf, int len, int64_t offset) = 0;
};

// The memory stream's own operations (no id of its own: ask for the class's faces).
class IKTMemStream : public IKTSeekableStream {
  public:
    // The buffer (borrowed; valid until the next write or the object's end) and its length:
    // the written length for writable streams, else the capacity.
    virtual int getBuffer(void** buf, int* len) = 0;
    // Write the number in decimal ("%llu", "%lld", "%u", "%d"), or the text without its
    // terminator ("(null)" for null). Answer as write does.
    virtual int writeUInt64(uint64_t value) = 0;
    virtual int writeInt64(int64_t value) = 0;
    virtual int writeUInt(unsigned value) = 0;
    virtual int writeInt(int value) = 0;
    virtual int writeString(const char* text) = 0;
};

// Memory stream flags.
enum : unsigned {
    KTMEMSTREAM_READ = 0x1,
    KTMEMSTREAM_WRITE = 0x2,
    KTMEMSTREAM_OWNBUFFER = 0x10000,      // the stream frees the buffer
    KTMEMSTREAM_GROWABLE = 0x20000,       // a write that does not fit enlarges the buffer
    KTMEMSTREAM_ALLOCATE = 0x40000,       // allocate `size` bytes at creation
    KTMEMSTREAM_CALLERBUFFER = 0x80000,   // the caller's buffer: the first growth copies it
    KTMEMSTREAM_WRITETHROUGH = 0x100000,  // collect bytes, push them to the child stream
};

// A buffer as a stream. Answers IKTObj, IKTStream and IKTSeekableStream (one face). Reads stop
// at the written length when the stream is writable, else at the capacity. A read/write
// stream's seek moves only its read position. A write-through stream pushes its buffer to the
// child when a write does not fit, on a zero-length write, on sync and at its end; child
// writes answering -2 (ZR_EAGAIN) or -11 (ZR_ETIMEDOUT) are repeated.
class KTMemStream : public KTObjImpl<IKTMemStream> {
  public:
    // For instances on the stack or inside other objects (see KTObjImpl's Requires). The child
    // (may be null) is referenced. Flags without READ or WRITE make every read and write
    // -6 (ZR_EINVAL).
    KTMemStream(unsigned flags, void* buffer, int size, IKTStream* child);
    ~KTMemStream() override;

    int getifc(unsigned iid, void** out) override;
    int read(void* buf, int len) override;
    int write(const void* buf, int len) override;
    int64_t seek(int64_t offset, int whence) override;
    int sync() override;
    int close() override { return 0; }
    int64_t sendTo(IKTStream* dst, int64_t size) override;
    // At `offset` of the data (pwrite: at most the written length, so no gap is left).
    int pread(void* buf, int len, int64_t offset) override;
    int pwrite(const void* buf, int len, int64_t offset) override;
    int getBuffer(void** buf, int* len) override;
    int writeUInt64(uint64_t value) override;
    int writeInt64(int64_t value) override;
    int writeUInt(unsigned value) override;
    int writeInt(int value) override;
    int writeString(const char* text) override;
    // Writes the buffered bytes to the child from the buffer's start, then empties the buffer. The
    // count, or the child's error (other than -2 (ZR_EAGAIN) and -11 (ZR_ETIMEDOUT), which are
    // repeated; a child taking nothing is -12 (ZR_ENOSPC)); what the child took before an error
    // leaves the buffer.
    int flushStream();

  private:
    int grow(int64_t need);
    int writeAllToChild(const uint8_t* data, int len, int* done);

    unsigned flags_;
    uint8_t* buffer_ = nullptr;
    int capacity_ = 0;
    int growStep_ = 0;  // the initial size
    int readPos_ = 0;
    int writePos_ = 0;  // the length written
    KTRef<IKTStream> child_;
};

// A new memory stream with one reference in *out. flags must hold KTMEMSTREAM_READ or
// KTMEMSTREAM_WRITE, else -6 (ZR_EINVAL). With KTMEMSTREAM_ALLOCATE `size` bytes are allocated (the
// common 0x70003: growable, own buffer, read and write). -19 (ZR_ENOMEM) and *out null when memory
// runs out.
int KTMemStream__new(KTMemStream** out, void* buffer, int size, unsigned flags);

// What the copy hands its progress callback after each successful write. A non-zero answer
// ends the copy.
struct KTStreamProgress {
    int64_t written;
    void* context;
};
typedef int (*KTStreamProgress_fn)(KTStreamProgress* progress);

// Copies up to `size` bytes (negative: to the end of src) in 128 KiB blocks. Answers the bytes
// written; when a read or write failed before anything was written, that error. Any read or write
// error ends the copy without retrying (a write taking nothing counts as -12 (ZR_ENOSPC), so a full
// destination cannot spin the loop). Logs its timing under "SENDTO" at level 16.
int64_t KTStream__sendToEx(IKTStream* src, IKTStream* dst, int64_t size,
                           KTStreamProgress_fn callback, void* context);
int64_t KTStream__sendTo(IKTStream* src, IKTStream* dst, int64_t size);
// The sendTo of stream classes that have nothing faster.
int64_t KTStream__genericSendTo(IKTStream* src, IKTStream* dst, int64_t size);

struct KTStreamBuffer {
    const void* data;
    int length;
};
// Writes the buffers in order. Up to 4096 bytes in all go out in one write (its answer is
// returned as is); more are written one buffer at a time: an error on the first buffer is
// returned, a later error or short write answers the total written so far.
int KTStream__writev(IKTStream* stream, const KTStreamBuffer* buffers, int count);
// Writes all of data, however many writes it takes: 0, or the failing write's error (-5 (ZR_EIO)
// for a write that took nothing).
int KTStream__writeAll(IKTStream* stream, const std::string& data);

// Called for each line (without its line end); a non-zero answer stops the reading and is returned.
// Also called with an empty line while the stream times out (-11 (ZR_ETIMEDOUT)), at
// most once a second, so that the caller can check for cancellation.
typedef int (*KTStreamLine_fn)(IKTStream* stream, const char* line, void* context);
// Reads text lines: each CR or LF ends a line (so CR LF also yields an empty line). A line of
// 4095 bytes without a line end is handed over as it is, and so is an unterminated last line.
// Each line is logged at `level`. Answers 0 at the end of the stream, the read error (other
// than -11 (ZR_ETIMEDOUT)), or the callback's non-zero answer.
int KTStream__readLines(IKTStream* stream, int level, KTStreamLine_fn callback, void* context);
