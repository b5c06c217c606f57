// The memory stream, the copy loop, the gather write and the line reader.
#include "core/ktstream.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "runtime/zrerror.h"
#include "runtime/zrlog.h"
#include "runtime/zrthread.h"

namespace {

const char kTag[] = "KTSTRM";
// The copy loop takes this block from the heap, as it is large for a thread's stack.
constexpr int kCopyBlock = 128 * 1024;
// The gather write puts an array of this size on the stack, so raising it costs stack in every
// caller.
constexpr int kCollateMax = 4096;
constexpr int kLineBuffer = 4096;

// These two codes mean "try again" when a child write answers them; other negative codes end the
// write.
bool isRetry(int rc) {
    return rc == ZR_EAGAIN || rc == ZR_ETIMEDOUT;
}

// A retried child write backs off a little once it has failed many times in a row, so that a
// busy child is not spun against.
void retryPause(int& failures) {
    // The first 15 failures in a row retry at once; from the 16th on each one sleeps. The caller
    // sets the count back to 0 when the child takes bytes.
    if (++failures >= 16) zrtime__sleep(1);
}

}  // namespace

// The starting size is also the growth step. With KTMEMSTREAM_ALLOCATE the buffer argument is
// ignored and the stream owns a zeroed block; otherwise it works in the given buffer. A
// constructor cannot answer an error, so a missing buffer shows as capacity 0.
KTMemStream::KTMemStream(unsigned flags, void* buffer, int size, IKTStream* child)
    : flags_(flags), child_(KTRef<IKTStream>::retain(child)) {
    if (size < 0) size = 0;
    growStep_ = size;
    if (flags_ & KTMEMSTREAM_ALLOCATE) {
        // At least one byte is asked for, so that a null buffer_ means a failed allocation even
        // for size 0.
        buffer_ = static_cast<uint8_t*>(calloc(1, size > 0 ? size : 1));
        if (!buffer_) {
            zrlog__print(kTag, ZRLOG_ERROR, "Out of memory allocating %d bytes\n", size);
            size = 0;
        }
        flags_ = (flags_ | KTMEMSTREAM_OWNBUFFER) & ~KTMEMSTREAM_CALLERBUFFER;
    } else {
        buffer_ = static_cast<uint8_t*>(buffer);
        if (!buffer_) size = 0;
    }
    capacity_ = size;
}

KTMemStream::~KTMemStream() {
    // Buffered bytes get a last chance to reach the child before the buffer goes. The result is
    // dropped here, so a caller who must know whether they arrived calls sync first.
    if (child_ && writePos_ > 0 && (flags_ & KTMEMSTREAM_WRITE)) flushStream();
    // A buffer handed in with KTMEMSTREAM_OWNBUFFER is freed here too, so it must come from
    // malloc.
    if (flags_ & KTMEMSTREAM_OWNBUFFER) free(buffer_);
}

int KTMemStream__new(KTMemStream** out, void* buffer, int size, unsigned flags) {
    if (!out) return ZR_EINVAL;
    *out = nullptr;
    if (!(flags & (KTMEMSTREAM_READ | KTMEMSTREAM_WRITE))) return ZR_EINVAL;
    auto* stream = new (std::nothrow) KTMemStream(flags, buffer, size, nullptr);
    if (!stream) return ZR_ENOMEM;
    // The constructor only logs a failed allocation; asking for the buffer is how it is noticed
    // here. The arguments are reused as scratch, and dnref gives up the only reference.
    if ((flags & KTMEMSTREAM_ALLOCATE) && size > 0 && stream->getBuffer(&buffer, &size) == 0 &&
        !buffer) {
        stream->dnref();
        return ZR_ENOMEM;
    }
    *out = stream;
    return 0;
}

int KTMemStream::getifc(unsigned iid, void** out) {
    switch (iid) {
        case KTTYPE_IID_IKTOBJ:
        case KTTYPE_IID_IKTSTREAM:
        case KTTYPE_IID_IKTSEEKABLESTREAM:
            return KTObj__answer(static_cast<IKTMemStream*>(this), out);
        default:
            return ZR_ENOENT;
    }
}

int KTMemStream::read(void* buf, int len) {
    if (!(flags_ & KTMEMSTREAM_READ) || len < 0 || (!buf && len > 0)) return ZR_EINVAL;
    // A writable stream can be read up to what was written; a read-only one has its whole buffer
    // as data.
    int end = (flags_ & KTMEMSTREAM_WRITE) ? writePos_ : capacity_;
    // A seek may have put the read position beyond the end; that reads as end of data, not as an
    // error.
    if (readPos_ >= end) return 0;
    int n = end - readPos_ < len ? end - readPos_ : len;
    memcpy(buf, buffer_ + readPos_, n);
    readPos_ += n;
    return n;
}

// Enlarges the buffer to hold `need` bytes plus the growth step. A buffer the stream does not
// own is copied, never reallocated or freed. The new tail is zeroed.
int KTMemStream::grow(int64_t need) {
    // With a step of 100 and 110 bytes needed, the buffer becomes 210, so a run of small writes
    // does not reallocate each time. Close to the int limit the step is dropped, and only a need
    // that is itself too large fails.
    int64_t want = need + growStep_;
    if (want > INT32_MAX) want = need;
    if (want > INT32_MAX) return ZR_ERANGE;
    uint8_t* bigger;
    if (flags_ & KTMEMSTREAM_OWNBUFFER) {
        // If realloc fails the old block is still valid and still in buffer_, so the stream goes
        // on with what it held.
        bigger = static_cast<uint8_t*>(realloc(buffer_, want > 0 ? want : 1));
    } else {
        bigger = static_cast<uint8_t*>(malloc(want > 0 ? want : 1));
        if (bigger && capacity_ > 0) memcpy(bigger, buffer_, capacity_);
    }
    if (!bigger) {
        zrlog__print(kTag, ZRLOG_ERROR, "Out of memory growing to %" PRId64 " bytes\n", want);
        return ZR_ENOMEM;
    }
    memset(bigger + capacity_, 0, want - capacity_);
    buffer_ = bigger;
    capacity_ = (int)want;
    // From here on the stream frees the buffer. Later writes no longer show in the block the
    // caller supplied, so the result must be fetched with getBuffer.
    flags_ = (flags_ | KTMEMSTREAM_OWNBUFFER) & ~KTMEMSTREAM_CALLERBUFFER;
    return 0;
}

// Writes until the child has taken all len bytes or fails. *done is kept current on failure too,
// because flushStream needs it to know which bytes to drop. Retry codes never reach the caller;
// the loop goes on as long as the child answers them.
int KTMemStream::writeAllToChild(const uint8_t* data, int len, int* done) {
    *done = 0;
    int failures = 0;
    while (*done < len) {
        int n = child_->write(data + *done, len - *done);
        if (isRetry(n)) {
            retryPause(failures);
            continue;
        }
        if (n == 0) n = ZR_ENOSPC;  // a child that takes nothing would spin this loop
        if (n < 0) return n;
        failures = 0;
        *done += n;
    }
    return 0;
}

int KTMemStream::flushStream() {
    if (!child_) return ZR_EBADSTATE;
    int sent = 0;
    int rc = writeAllToChild(buffer_, writePos_, &sent);
    // What the child took is gone from the buffer either way, so nothing is sent twice.
    memmove(buffer_, buffer_ + sent, writePos_ - sent);
    writePos_ -= sent;
    // The remaining bytes moved to the front, so the old read position would point at other data.
    readPos_ = 0;
    // An error wins over a partial count; the unsent rest stays buffered for the next flush.
    return rc < 0 ? rc : sent;
}

int KTMemStream::write(const void* buf, int len) {
    if (!(flags_ & KTMEMSTREAM_WRITE) || len < 0 || (!buf && len > 0)) return ZR_EINVAL;
    if ((flags_ & KTMEMSTREAM_WRITETHROUGH) && child_) {
        // An empty write acts as a flush. With capacity 100 and 90 bytes held, a write of 20 first
        // sends the 90 and then buffers the 20.
        if (len == 0 || (int64_t)writePos_ + len > capacity_) {
            int rc = flushStream();
            if (rc < 0) return rc;
        }
        // A block larger than the buffer goes straight to the child. Such a length always passed
        // the flush above, so the buffer is empty and the order of bytes holds.
        if (len > capacity_) {
            int sent = 0;
            int rc = writeAllToChild(static_cast<const uint8_t*>(buf), len, &sent);
            // Once some bytes went out the count is answered instead of the error, so the caller
            // must compare it with len.
            return sent > 0 ? sent : rc;
        }
    }
    // With write-through to a child this never triggers: after the flush above the data fits.
    if ((flags_ & KTMEMSTREAM_GROWABLE) && (int64_t)writePos_ + len > capacity_) {
        int rc = grow((int64_t)writePos_ + len);
        if (rc < 0) return rc;
    }
    int room = capacity_ > writePos_ ? capacity_ - writePos_ : 0;
    // A buffer that cannot grow takes what fits: 95 of 100 used and 10 offered stores 5 and
    // answers 5. A full one answers 0.
    int n = len < room ? len : room;
    if (n > 0) memcpy(buffer_ + writePos_, buf, n);
    writePos_ += n;
    return n;
}

// Which position moves depends on the mode: the read position when the stream can be read, else
// the write position. In a write-only stream the write position is also the end of the data, so
// seeking back shortens it.
int64_t KTMemStream::seek(int64_t offset, int whence) {
    bool readable = flags_ & KTMEMSTREAM_READ;
    bool writable = flags_ & KTMEMSTREAM_WRITE;
    if (!readable && !writable) return ZR_EINVAL;
    int64_t base = 0;
    switch (whence) {
        case 0:
        case KTSTREAM_SEEK_SET:
            break;
        case KTSTREAM_SEEK_CUR:
            base = readable ? readPos_ : writePos_;
            break;
        case KTSTREAM_SEEK_END:
            // The end of the data, as read sees it (not the slack of a grown buffer).
            base = writable ? writePos_ : capacity_;
            break;
        default:
            // An unknown whence is only logged; base stays 0, so the offset counts from the start.
            zrlog__print(kTag, ZRLOG_WARNING, "Invalid whence: %d -- Setting to SEEK_SET\n",
                         whence);
            break;
    }
    int64_t target = base + offset;
    if (target < 0 || target > INT32_MAX) return ZR_EINVAL;
    if (readable && writable) {
        // clang-format off
        zrlog__print(kTag, ZRLOG_VERBOSE, "Stream is read/write -- just seeking read pointer from %u to %lld at %d = %lld\n",
                     (unsigned)readPos_, (long long)offset, whence, (long long)target);
        // clang-format on
        readPos_ = (int)target;
    } else if (writable) {
        if (target > capacity_) {
            if (!(flags_ & KTMEMSTREAM_GROWABLE)) return ZR_EINVAL;
            int rc = grow(target);
            if (rc < 0) return rc;
        }
        // The skipped range may hold old bytes from before a flush or a seek back, so it is
        // cleared before it becomes data.
        if (target > writePos_) memset(buffer_ + writePos_, 0, target - writePos_);
        writePos_ = (int)target;
    } else {
        // No upper check against the capacity is needed, since read answers 0 beyond the end.
        readPos_ = (int)target;
    }
    return target;
}

int KTMemStream::pread(void* buf, int len, int64_t offset) {
    if (offset < 0 || offset > INT32_MAX) return ZR_EINVAL;
    // The read borrows the stream's own read position and puts it back, whatever read answered. No
    // other call may use the stream in between.
    int saved = readPos_;
    readPos_ = (int)offset;
    int n = read(buf, len);
    readPos_ = saved;
    return n;
}

int KTMemStream::pwrite(const void* buf, int len, int64_t offset) {
    // An offset past the written end is refused, as it would leave a gap of bytes nobody wrote.
    if (!(flags_ & KTMEMSTREAM_WRITE) || offset < 0 || offset > writePos_) return ZR_EINVAL;
    if (flags_ & KTMEMSTREAM_WRITETHROUGH) return ZR_EUNSUPP;  // flushed bytes are gone
    int saved = writePos_;
    writePos_ = (int)offset;
    int n = write(buf, len);
    // Overwriting must not shorten the data. With 100 bytes written, 10 bytes at 20 end at 30 and
    // the end goes back to 100; 10 bytes at 95 end at 105, which stays.
    if (n >= 0 && writePos_ < saved) writePos_ = saved;
    if (n < 0) writePos_ = saved;
    return n;
}

int KTMemStream::sync() {
    if (!child_) return 0;
    int rc = flushStream();
    if (rc < 0) return rc;
    // Whatever the child's sync failed with, the caller sees ZR_EIO; an error of the flush above
    // is passed on as it is.
    return child_->sync() < 0 ? ZR_EIO : 0;
}

int64_t KTMemStream::sendTo(IKTStream* dst, int64_t size) {
    return KTStream__sendToEx(this, dst, size, nullptr, nullptr);
}

// The pointer is borrowed and goes stale when a later write or seek grows the buffer. The length
// is the written bytes for a writable stream, else the capacity.
int KTMemStream::getBuffer(void** buf, int* len) {
    if (buf) *buf = buffer_;
    if (len) *len = (flags_ & KTMEMSTREAM_WRITE) ? writePos_ : capacity_;
    return 0;
}

int KTMemStream::writeString(const char* text) {
    // Null text is written as the six characters "(null)", so a dump shows it instead of failing.
    if (!text) text = "(null)";
    return write(text, (int)strlen(text));
}

int KTMemStream::writeUInt64(uint64_t value) {
    char digits[24];
    // 24 bytes hold the longest 64-bit text, 20 characters and a terminator, so snprintf's answer
    // is exactly the length to write.
    return write(digits, snprintf(digits, sizeof digits, "%llu", (unsigned long long)value));
}

int KTMemStream::writeInt64(int64_t value) {
    char digits[24];
    return write(digits, snprintf(digits, sizeof digits, "%lld", (long long)value));
}

int KTMemStream::writeUInt(unsigned value) {
    char digits[16];
    return write(digits, snprintf(digits, sizeof digits, "%u", value));
}

int KTMemStream::writeInt(int value) {
    char digits[16];
    return write(digits, snprintf(digits, sizeof digits, "%d", value));
}

// Copies size bytes, or up to the end of src when size is negative. It answers the bytes dst took;
// an error is answered only when nothing was written, so a count below size may hide a late
// failure or a stop by the callback.
int64_t KTStream__sendToEx(IKTStream* src, IKTStream* dst, int64_t size,
                           KTStreamProgress_fn callback, void* context) {
    if (!src || !dst) return ZR_EINVAL;
    if (size == 0) return 0;
    zrlog__print("SENDTO", ZRLOG_VERBOSE, "USING read/write loop to send %lld bytes\n",
                 (long long)size);
    auto* block = static_cast<uint8_t*>(malloc(kCopyBlock));
    if (!block) return ZR_ENOMEM;

    int64_t written = 0, totRead = 0, readMs = 0, writeMs = 0;
    int nReads = 0, nWrites = 0, failure = 0;
    int64_t started = zrtime__getTicks();
    while (failure == 0 && (size < 0 || written < size)) {
        int64_t left = size - written;
        // 300000 bytes go as 131072, 131072 and 37856. Never asking for more than is left keeps
        // src positioned right after the wanted bytes.
        int want = (size < 0 || left > kCopyBlock) ? kCopyBlock : (int)left;
        int64_t t0 = zrtime__getTicks();
        int n = src->read(block, want);
        int64_t took = zrtime__getTicks() - t0;
        readMs += took;
        if (n == 0) break;
        if (n < 0) {
            zrlog__print("SENDTO", ZRLOG_ERROR, "Failed to read src @ %lld in %lldms: %d %s\n",
                         (long long)written, (long long)took, n, zrstrerror(n));
            failure = n;
            break;
        }
        ++nReads;
        totRead += n;
        // dst may take a block in pieces; the loop offers the rest until the block is gone.
        for (int off = 0; off < n;) {
            t0 = zrtime__getTicks();
            int w = dst->write(block + off, n - off);
            took = zrtime__getTicks() - t0;
            writeMs += took;
            // A write that takes nothing would repeat forever, so it counts as no space.
            if (w == 0) w = ZR_ENOSPC;
            if (w < 0) {
                zrlog__print("SENDTO", ZRLOG_ERROR, "Failed to write dst @ %lld in %lldms: %d %s\n",
                             (long long)written, (long long)took, w, zrstrerror(w));
                failure = w;
                break;
            }
            ++nWrites;
            off += w;
            written += w;
            if (callback) {
                KTStreamProgress progress{written, context};
                // The callback runs after every successful write, not once per block, and sees the
                // running total.
                if (callback(&progress) != 0) {
                    zrlog__print("SENDTO", ZRLOG_WARNING, "read/write loop break!\n");
                    // Being positive, this stops both loops but is not taken for an error in the
                    // final answer.
                    failure = 1;  // ends the copy; not an error
                    break;
                }
            }
        }
    }
    free(block);

    if (zrlog__wanted(ZRLOG_VERBOSE)) {
        // clang-format off
        zrlog__print("SENDTO", ZRLOG_VERBOSE, "read/write loop sent %lld bytes in %lldms (%lldms reading, %lldms writing)\n",
                     // clang-format on
                     (long long)written, (long long)(zrtime__getTicks() - started),
                     (long long)readMs, (long long)writeMs);
        zrlog__print("SENDTO", ZRLOG_VERBOSE, "    nreads:    %d\n", nReads);
        zrlog__print("SENDTO", ZRLOG_VERBOSE, "    nwrites:   %d\n", nWrites);
        zrlog__print("SENDTO", ZRLOG_VERBOSE, "    totread:   %lld\n", (long long)totRead);
        zrlog__print("SENDTO", ZRLOG_VERBOSE, "    totwrite:  %lld\n", (long long)written);
        if (nReads)
            zrlog__print("SENDTO", ZRLOG_VERBOSE, "    avgreads:  %lld\n",
                         (long long)(totRead / nReads));
        if (nWrites)
            zrlog__print("SENDTO", ZRLOG_VERBOSE, "    avgwrites: %lld\n",
                         (long long)(written / nWrites));
    }
    if (failure < 0 && written == 0) return failure;
    return written;
}

int64_t KTStream__sendTo(IKTStream* src, IKTStream* dst, int64_t size) {
    return KTStream__sendToEx(src, dst, size, nullptr, nullptr);
}

int64_t KTStream__genericSendTo(IKTStream* src, IKTStream* dst, int64_t size) {
    return KTStream__sendToEx(src, dst, size, nullptr, nullptr);
}

// Unlike the memory stream's own flush this does not retry: a retry code from the stream is
// answered as a failure, and how much had gone out is not told.
int KTStream__writeAll(IKTStream* stream, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        const int n = stream->write(data.data() + done, int(data.size() - done));
        if (n <= 0) return n < 0 ? n : ZR_EIO;
        done += size_t(n);
    }
    return 0;
}

int KTStream__writev(IKTStream* stream, const KTStreamBuffer* buffers, int count) {
    if (!stream || (!buffers && count > 0) || count < 0) return ZR_EINVAL;
    int64_t total = 0;
    for (int i = 0; i < count; ++i) {
        // All entries are checked before the first byte goes out, so a bad one cannot leave half a
        // message sent.
        if (buffers[i].length < 0 || (!buffers[i].data && buffers[i].length > 0)) return ZR_EINVAL;
        total += buffers[i].length;
    }
    // Small messages go out in one write call, up to 4096 bytes in total; larger ones are not
    // copied and take one call per buffer.
    if (total <= kCollateMax) {
        uint8_t collated[kCollateMax];
        int used = 0;
        zrlog__print("WRITEV", ZRLOG_DEBUG3, "Collating into single buffer to call send on...\n");
        for (int i = 0; i < count; ++i) {
            if (buffers[i].length > 0) memcpy(collated + used, buffers[i].data, buffers[i].length);
            used += buffers[i].length;
        }
        zrlog__print("WRITEV", ZRLOG_DEBUG3, "Calling Send on Collated - Length %d:\n", used);
        zrlog__hexdump("WRITEV", ZRLOG_DEBUG3, collated, used, nullptr);
        int rc = stream->write(collated, used);
        if (rc < 0) zrlog__print("ZRSOCK", ZRLOG_ERROR, "Stream write failed: %d!\n", rc);
        // The answer of the single write is passed on, so a short count is possible here as well.
        return rc;
    }
    zrlog__print("WRITEV", ZRLOG_DEBUG3, "Calling str->write on each individual buffer...\n");
    int done = 0;
    for (int i = 0; i < count; ++i) {
        zrlog__print("WRITEV", ZRLOG_DEBUG3, "Calling str->write on VECTOR[%d] - Length %d:\n", i,
                     buffers[i].length);
        zrlog__hexdump("WRITEV", ZRLOG_DEBUG3, buffers[i].data, buffers[i].length, nullptr);
        int rc = stream->write(buffers[i].data, buffers[i].length);
        if (rc < 0) {
            zrlog__print("ZRSOCK", ZRLOG_ERROR, "Stream write failed: %d!\n", rc);
            // After the first buffer a failure is answered as the count so far, so that the caller
            // knows what already left.
            return i == 0 ? rc : done;
        }
        done += rc;
        // Going on after a short write would put the next buffer in place of the missing bytes.
        // Buffers of 5000 and 3000 with only 1000 taken of the second answer 6000.
        if (rc != buffers[i].length) {
            zrlog__print("WRITEV", ZRLOG_VERBOSE,
                         "Short write in simulated writev (%d): %d != %d\n", i, rc,
                         buffers[i].length);
            return done;
        }
    }
    return done;
}

// Calls back for each line until the callback answers nonzero, which becomes the result, or the
// stream ends (0) or fails (its code). The line is borrowed from the buffer and valid only during
// the call. CR and LF each end a line, so "a\r\nb\n" delivers "a", an empty line and "b".
int KTStream__readLines(IKTStream* stream, int level, KTStreamLine_fn callback, void* context) {
    if (!stream || !callback) return ZR_EINVAL;
    char* buf = static_cast<char*>(malloc(kLineBuffer));
    if (!buf) return ZR_ENOMEM;
    constexpr int kMaxHeld = kLineBuffer - 1;  // the last byte stays a terminator
    int held = 0;
    int result = 0;
    bool called = false;
    int64_t lastCall = 0;
    auto deliver = [&](char* line) {
        zrlog__print(kTag, level, "LINE: '%s'\n", line);
        called = true;
        lastCall = zrtime__getTicks();
        return callback(stream, line, context);
    };

    for (;;) {
        // Without this the next read would be asked for 0 bytes, and its answer of 0 would look
        // like the end of the stream.
        if (held == kMaxHeld) {
            // A line longer than the buffer goes out in buffer-sized pieces.
            buf[held] = '\0';
            held = 0;
            if ((result = deliver(buf)) != 0) break;
        }
        int n = stream->read(buf + held, kMaxHeld - held);
        if (n == ZR_ETIMEDOUT) {
            zrlog__print(kTag, ZRLOG_VERBOSE2, "READ TIMED OUT\n");
            // An empty line tells the callback that time passes, so it can stop a quiet stream. It
            // comes at once if nothing was delivered yet, otherwise only when the last call is
            // more than 1000 ticks ago.
            if (!called || zrtime__getTicks() - lastCall > 1000) {
                called = true;
                lastCall = zrtime__getTicks();
                if ((result = callback(stream, "", context)) != 0) break;
            }
            continue;
        }
        if (n <= 0) {
            result = n;
            // At the end of the stream a last line without a line end is still delivered. After a
            // read error the held part is dropped.
            if (n == 0 && held > 0) {
                buf[held] = '\0';
                result = deliver(buf);
            }
            break;
        }
        // A stream that claims more than it was offered has written past the buffer, so going on
        // makes no sense.
        if (n > kMaxHeld - held) zrabort(__FILE__, __LINE__);
        zrlog__print(kTag, ZRLOG_DEBUG, "READ: %d\n", n);
        int start = 0;
        int end = held + n;
        // The scan starts at the new bytes; those held from before are known to have no line end.
        for (int i = held; i < end; ++i) {
            if (buf[i] != '\r' && buf[i] != '\n') continue;
            buf[i] = '\0';
            // This break leaves only the scan; the check of result after it ends the read loop.
            if ((result = deliver(buf + start)) != 0) break;
            start = i + 1;
        }
        if (result != 0) break;
        held = end - start;
        // The unfinished line moves to the front so the next read can append to it; the ranges may
        // overlap, hence memmove.
        memmove(buf, buf + start, held);
    }
    free(buf);
    return result;
}
