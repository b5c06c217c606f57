// Buffered reading and line reading over a child stream.
#include "core/ktbufstream.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "runtime/zrlog.h"

// Puts a buffer between a child stream and its reader. Unread bytes lie between readPos_ and
// fill_; read and readLine take from there and call fillBuffer when they need more, which compacts
// the buffer and then reads the child. Once the ended flag is set by a zero read, a detach or a
// failed allocation, the child is not read again, yet bytes already buffered can still be taken.
KTBufStream::KTBufStream(IKTStream* child, int capacity, char* buffer)
    : capacity_(capacity > 0 ? capacity : static_cast<int>(KTBUFSTREAM_DEFAULT_CAPACITY)),
      child_(KTRef<IKTStream>::retain(child)) {
    if (buffer) {
        buffer_ = buffer;
    } else {
        buffer_ = static_cast<char*>(malloc(static_cast<size_t>(capacity_)));
        flags_ |= KTBUFSTREAM_OWNBUFFER;
        if (!buffer_) {
            zrlog__print("BUFSTR", ZRLOG_ERROR, "Out of memory for a %d-byte buffer\n", capacity_);
            capacity_ = 0;
            flags_ |= KTBUFSTREAM_CHILD_ENDED;
        }
    }
}

KTBufStream::~KTBufStream() {
    if (flags_ & KTBUFSTREAM_OWNBUFFER) free(buffer_);
}

int KTBufStream::getifc(unsigned iid, void** out) {
    if (iid == KTTYPE_IID_IKTOBJ || iid == KTTYPE_IID_IKTSTREAM) return KTObj__answer(this, out);
    return ZR_ENOENT;
}

int KTBufStream::fillBuffer(bool lineMode) {
    if (readPos_ >= fill_) {
        readPos_ = fill_ = 0;
    } else if (readPos_ > 0) {
        // Moving the unread tail to the front makes room: with capacity 4096, readPos_ 4000 and
        // fill_ 4096, 96 bytes move and 4000 become free.
        memmove(buffer_, buffer_ + readPos_, static_cast<size_t>(fill_ - readPos_));
        fill_ -= readPos_;
        readPos_ = 0;
    }
    while (!(flags_ & KTBUFSTREAM_CHILD_ENDED) && fill_ < capacity_) {
        int n = child_ ? child_->read(buffer_ + fill_, capacity_ - fill_) : 0;
        if (n == 0) {
            flags_ |= KTBUFSTREAM_CHILD_ENDED;
            break;
        }
        if (n < 0) {
            bool retry = lineMode && (n == ZR_EAGAIN || n == ZR_ETIMEDOUT) &&
                         !memchr(buffer_, '\n', static_cast<size_t>(fill_));
            if (retry) continue;
            return n;
        }
        fill_ += n;
        // Block mode stops after one successful child read, so read does not wait for a full
        // buffer; line mode goes on until a line end arrives or the buffer is full.
        if (!lineMode || memchr(buffer_ + fill_ - n, '\n', static_cast<size_t>(n))) break;
    }
    return 0;
}

int KTBufStream::findLineEnd() const {
    const void* nl = memchr(buffer_ + readPos_, '\n', static_cast<size_t>(fill_ - readPos_));
    // The offset counts from buffer_, not readPos_: with readPos_ 10 and the line end at index 14
    // this gives 15, and readLine takes 5 bytes.
    return nl ? static_cast<int>(static_cast<const char*>(nl) - buffer_) + 1 : -1;
}

int KTBufStream::read(void* buf, int len) {
    if (!buf || len < 0) return ZR_EINVAL;
    if (readPos_ >= fill_) {
        int rc = fillBuffer(false);
        if (rc < 0) return rc;
    }
    int n = fill_ - readPos_ < len ? fill_ - readPos_ : len;
    memcpy(buf, buffer_ + readPos_, static_cast<size_t>(n));
    readPos_ += n;
    return n;
}

int KTBufStream::readLine(char* buf, int size) {
    if (!buf || size < 1) return ZR_EINVAL;
    if (readPos_ >= fill_) {
        int rc = fillBuffer(true);
        // An error is held back while bytes are buffered, so a partial line is delivered first.
        if (rc < 0 && readPos_ >= fill_) return rc;
    }
    int end = findLineEnd();
    // A full buffer with readPos_ 0 cannot take more, so looping on would never end; a 5000-byte
    // line comes as 4096, then 904, if size allows.
    while (end < 0 && !(flags_ & KTBUFSTREAM_CHILD_ENDED) &&
           !(readPos_ == 0 && fill_ == capacity_)) {
        if (fillBuffer(true) < 0) break;
        end = findLineEnd();
    }
    int take = (end >= 0 ? end : fill_) - readPos_;
    if (take > size) take = size;
    memcpy(buf, buffer_ + readPos_, static_cast<size_t>(take));
    if (take < size) buf[take] = '\0';
    readPos_ += take;
    return take;
}

int KTBufStream::write(const void*, int) {
    return ZR_EINVAL;
}

int64_t KTBufStream::seek(int64_t, int) {
    zrlog__print("BUFSTR", ZRLOG_WARNING, "SEEKING NOT IMPLEMENTED!\n");
    return ZR_EINVAL;
}

int KTBufStream::close() {
    if (child_) child_->close();
    return 0;
}

int64_t KTBufStream::sendTo(IKTStream* dst, int64_t size) {
    // Sends from this stream, since the child is already past the bytes buffered here.
    return KTStream__sendToEx(this, dst, size, nullptr, nullptr);
}

int KTBufStream::detachChild(IKTStream** out) {
    if (out) {
        *out = child_.release();
    } else {
        child_.reset();
    }
    flags_ |= KTBUFSTREAM_CHILD_ENDED;
    return 0;
}

int KTBufStream__new(KTBufStream** out, IKTStream* child) {
    if (!out) return ZR_EINVAL;
    *out = new (std::nothrow) KTBufStream(child, KTBUFSTREAM_DEFAULT_CAPACITY, nullptr);
    return 0;
}
