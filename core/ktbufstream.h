// ktbufstream: a read buffer in front of another stream (its child) that adds reading by line.
// Threads: one user at a time; calls block as long as the child's read blocks.
// Ownership: KTBufStream__new hands out a new stream with one reference; the stream holds a
//   reference on its child until it is destroyed or the child is detached.
// Errors: read and readLine answer the bytes delivered (0 at the end) or the child's read error;
//   write and seek -6 (ZR_EINVAL). In line mode a child answering -2 (ZR_EAGAIN) or
//   -11 (ZR_ETIMEDOUT) is read again until a line end, data, the end or another error comes.
// Why lines are cut at the buffer's size: a peer that never sends a line end must not make the
//   reader grow without bound; a long line arrives in pieces, each at most the capacity.
#pragma once

#include <cstdint>

#include "core/ktstream.h"

// The line-reading face (no id of its own: it answers as IKTStream).
class IKTBufferedReadStream : public IKTStream {
  public:
    // Copies the next line with its line end ("\n"; a "\r" before it belongs to the line end, a
    // "\r" alone to the line) up to `size` bytes; when fewer than `size` bytes were copied a
    // terminator follows. A longer line comes in pieces over successive calls. Answers the bytes
    // copied, 0 at the end, a child read error when nothing is buffered, -6 (ZR_EINVAL) for size <
    // 1.
    virtual int readLine(char* buf, int size) = 0;
};

enum : unsigned {
    KTBUFSTREAM_OWNBUFFER = 0x1000,
    KTBUFSTREAM_CHILD_ENDED = 0x2000,
    KTBUFSTREAM_LINEMODE = 0x4000,
    KTBUFSTREAM_DEFAULT_CAPACITY = 4096,
};

class KTBufStream : public KTObjImpl<IKTBufferedReadStream> {
  public:
    // `child` is referenced. A capacity of 0 is taken as 4096; without a buffer one is allocated
    // and owned (an allocation failure leaves a stream that is at its end at once).
    KTBufStream(IKTStream* child, int capacity, char* buffer);

    int getifc(unsigned iid, void** out) override;
    int read(void* buf, int len) override;
    // -6 (ZR_EINVAL).
    int write(const void* buf, int len) override;
    // Logs "SEEKING NOT IMPLEMENTED!\n" and answers -6 (ZR_EINVAL).
    int64_t seek(int64_t offset, int whence) override;
    int sync() override { return 0; }
    // Closes the child (if still attached); 0.
    int close() override;
    int64_t sendTo(IKTStream* dst, int64_t size) override;
    int readLine(char* buf, int size) override;

    // Bytes buffered and not yet read.
    int getBufferedCount() const { return fill_ - readPos_; }
    // Hands the child with the stream's reference to the caller (null out: drops it); the stream
    // then behaves as if its child had ended. 0.
    int detachChild(IKTStream** out);

  private:
    ~KTBufStream() override;
    int fillBuffer(bool lineMode);
    int findLineEnd() const;  // offset after the first "\n" from readPos_, or -1

    unsigned flags_ = 0;
    char* buffer_ = nullptr;
    int capacity_ = 0;
    int fill_ = 0;
    int readPos_ = 0;
    KTRef<IKTStream> child_;
};

// A new buffered stream over `child` with 4096 bytes; 0 (null in *out when memory runs out).
int KTBufStream__new(KTBufStream** out, IKTStream* child);
