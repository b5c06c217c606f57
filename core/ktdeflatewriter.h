// ktdeflatewriter: a stream that compresses everything written to it into one gzip member and
//   writes the compressed bytes to another stream, its child.
// Threads: one user at a time; calls block as long as the child's write blocks.
// Ownership: KTDeflateWriter__new hands out a new writer with one reference; the writer holds a
//   reference on its child until it is destroyed.
// Errors: write answers len, -7 (ZR_ERANGE) after the trailer was written or on a zlib stream
//   error, or the child's write error (a child write taking nothing is -12 (ZR_ENOSPC)); read, seek
//   and sendTo -6 (ZR_EINVAL).
// Why close reports a failed finish: a gzip member without its trailer is damaged, so a close
//   whose finishing write failed answers that error instead of the child's close result.
#pragma once

#include <zlib.h>

#include "core/ktstream.h"

class KTDeflateWriter : public KTObjImpl<IKTStream> {
  public:
    int getifc(unsigned iid, void** out) override;
    int read(void*, int) override { return ZR_EINVAL; }
    int write(const void* buf, int len) override;
    int64_t seek(int64_t, int) override { return ZR_EINVAL; }
    // The first call writes the gzip trailer and syncs the child (its answer is returned);
    // later calls answer 0 and do nothing, also after a failed first call.
    int sync() override;
    // Syncs when not yet done; then, once, ends zlib and closes the child. The sync's error
    // when it failed, else the child's close result.
    int close() override;
    int64_t sendTo(IKTStream*, int64_t) override { return ZR_EINVAL; }

  private:
    friend int KTDeflateWriter__new(KTDeflateWriter** out, IKTStream* child);
    explicit KTDeflateWriter(IKTStream* child);
    ~KTDeflateWriter() override;
    int writeOut(int length);

    static constexpr int kOutSize = 16384;
    KTRef<IKTStream> child_;
    bool synced_ = false;    // the first sync ran
    bool finished_ = false;  // the trailer has been written
    bool closed_ = false;
    bool zlibReady_ = false;
    z_stream zs_;
    unsigned char* out_ = nullptr;
};

// A new gzip writer over `child` (default level, 15-bit window, memory level 8). On failure
// logs "Error initializing deflate!\n", answers -1 (ZR_EUNSPEC) and stores null.
int KTDeflateWriter__new(KTDeflateWriter** out, IKTStream* child);
