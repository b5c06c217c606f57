// gzip compression in front of a child stream.
#include "core/ktdeflatewriter.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "runtime/zrlog.h"

namespace {
const char kTag[] = "DEFLATE";
}  // namespace

KTDeflateWriter::KTDeflateWriter(IKTStream* child) : child_(KTRef<IKTStream>::retain(child)) {
    // deflateInit2 reads the allocator members, which must be null to select zlib's own allocator.
    memset(&zs_, 0, sizeof zs_);
}

KTDeflateWriter::~KTDeflateWriter() {
    // A writer dropped without close still finishes the gzip member and closes its child. close
    // clears zlibReady_, so deflateEnd does not run twice; a writer whose set-up failed skips
    // both.
    if (!closed_ && zlibReady_) close();
    if (zlibReady_) deflateEnd(&zs_);
    free(out_);
}

int KTDeflateWriter::getifc(unsigned iid, void** out) {
    if (iid == KTTYPE_IID_IKTOBJ || iid == KTTYPE_IID_IKTSTREAM) return KTObj__answer(this, out);
    return ZR_ENOENT;
}

int KTDeflateWriter::writeOut(int length) {
    int done = 0;
    while (done < length) {
        int n = child_ ? child_->write(out_ + done, length - done) : ZR_EBADSTATE;
        // The child may take fewer bytes than offered and is then offered the rest. Taking none
        // becomes an error, since the loop would otherwise not end.
        if (n == 0) n = ZR_ENOSPC;
        if (n < 0) {
            zrlog__print(kTag, ZRLOG_ERROR, "Error writing to child stream: %d!\n", n);
            return n;
        }
        done += n;
    }
    return 0;
}

int KTDeflateWriter::write(const void* buf, int len) {
    if (len < 0 || (len > 0 && !buf)) return ZR_EINVAL;
    if (finished_ || closed_ || !zlibReady_) {
        zrlog__print(kTag, ZRLOG_ERROR, "Stream Error from zlib! Did we already sync!?\n");
        return ZR_ERANGE;
    }
    zs_.next_in = static_cast<Bytef*>(const_cast<void*>(buf));
    zs_.avail_in = static_cast<uInt>(len);
    do {
        zs_.next_out = out_;
        zs_.avail_out = kOutSize;
        // Z_BUF_ERROR is let through: it only says that no progress was possible, as on the extra
        // round after output filled the buffer exactly. Room left in the buffer means that all
        // input was consumed, which ends the loop.
        if (deflate(&zs_, Z_NO_FLUSH) == Z_STREAM_ERROR) {
            zrlog__print(kTag, ZRLOG_ERROR, "Stream Error from zlib! Did we already sync!?\n");
            return ZR_ERANGE;
        }
        int rc = writeOut(kOutSize - static_cast<int>(zs_.avail_out));
        if (rc < 0) return rc;
    } while (zs_.avail_out == 0);
    return len;
}

int KTDeflateWriter::sync() {
    if (synced_ || closed_ || !zlibReady_) return 0;
    // Set before the work, so a failed finish is not tried again; close learns of it from
    // finished_.
    synced_ = true;
    int zrc;
    do {
        zs_.next_in = nullptr;
        zs_.avail_in = 0;
        zs_.next_out = out_;
        zs_.avail_out = kOutSize;
        zrc = deflate(&zs_, Z_FINISH);
        if (zrc == Z_STREAM_ERROR) {
            zrlog__print(kTag, ZRLOG_ERROR, "Stream Error from zlib! Did we already sync!?\n");
            return ZR_ERANGE;
        }
        int rc = writeOut(kOutSize - static_cast<int>(zs_.avail_out));
        if (rc < 0) return rc;
    } while (zs_.avail_out == 0 && zrc != Z_STREAM_END);
    finished_ = true;
    return child_ ? child_->sync() : 0;
}

int KTDeflateWriter::close() {
    if (closed_) return 0;
    int rc = synced_ ? 0 : sync();
    if (!finished_ && rc == 0) rc = ZR_EIO;  // a sync that failed before this close
    closed_ = true;
    if (zlibReady_) {
        deflateEnd(&zs_);
        zlibReady_ = false;
    }
    int closeRc = child_ ? child_->close() : 0;
    return rc < 0 ? rc : closeRc;
}

int KTDeflateWriter__new(KTDeflateWriter** out, IKTStream* child) {
    if (!out) return ZR_EINVAL;
    *out = nullptr;
    auto* writer = new (std::nothrow) KTDeflateWriter(child);
    if (!writer) return -1;
    writer->out_ = static_cast<unsigned char*>(malloc(KTDeflateWriter::kOutSize));
    // The order matters: deflateInit2 runs only with a child and a buffer. Window bits 31 are 15
    // plus 16, which asks zlib for the gzip format. On failure zlibReady_ is still false, so dnref
    // frees the writer without closing the child.
    if (!child || !writer->out_ ||
        deflateInit2(&writer->zs_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) !=
            Z_OK) {
        zrlog__print(kTag, ZRLOG_ERROR, "Error initializing deflate!\n");
        writer->dnref();
        return -1;
    }
    writer->zlibReady_ = true;
    *out = writer;
    return 0;
}
