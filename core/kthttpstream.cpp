// Seekable streams over HTTP: ranged or linear GETs, PUTs with "100-Continue" and Range.
#include "core/kthttpstream.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/ktfilestream.h"
#include "runtime/zrlog.h"

namespace {
// Turns positioned reads and writes into HTTP exchanges, keeping at most one GET and one PUT open
// between calls. A call whose offset matches what the open request has reached goes on with that
// request; another offset ends it and starts a new one. read and write put a current position on
// top of pread and pwrite. The open requests and their positions share one mutex, and state_
// carries what earlier answers revealed, so a GET whose range was ignored also stops new PUTs. A
// PUT's final status is collected by syncLocked, which sync and close call.
const char* kTag = "HTTPST";
const char* kTagStr = "HTTPSTR";
// Counts the repeats after the first try, so one pwrite makes at most 11 attempts.
const int kRetries = 10;
}  // namespace

// The four parts of the stream's URL for the log lines' "%s://%s:%u%s".
#define KTHTTPSTREAM_URL \
    url_->getScheme(), url_->getHost(), unsigned(url_->getPort()), logPath_.c_str()

namespace {}  // namespace

KTHTTPStream::KTHTTPStream(IKTHTTPConnPool* pool, IKTURL* url, unsigned openFlags, int streamFlags,
                           const KTHTTPHeader* headers, IKTHTTPStreamHook* hook,
                           const char* logMask)
    : pool_(KTRef<IKTHTTPConnPool>::retain(pool)),
      url_(KTRef<IKTURL>::retain(url)),
      hook_(KTRef<IKTHTTPStreamHook>::retain(hook)),
      openFlags_(openFlags),
      streamFlags_(streamFlags) {
    zrmutex__new_named(&lock_, "kthttpstream.cpp:stream");
    logPath_ = url_->getPath() ? url_->getPath() : "/";
    // An empty mask counts as none, because find would match an empty string at every position.
    const size_t masked = logMask ? strlen(logMask) : 0;
    // The search resumes 12 characters on, just behind the inserted X's, so a mask that occurs in
    // its own replacement can't keep the loop running. Requests take their path from url_, so they
    // still carry the real text.
    for (size_t at = masked ? logPath_.find(logMask) : std::string::npos; at != std::string::npos;
         at = logPath_.find(logMask, at + 12))
        logPath_.replace(at, masked, "XXXXXXXXXXXX");
    int n = 0;
    while (headers && headers[n].name) ++n;
    // Two slots per header plus a closing null: 3 headers need 7 slots. The trailing () zeroes the
    // array, so the terminator is in place from the start.
    headers_ = new (std::nothrow) char*[size_t(2 * n + 1)]();
    if (headers_) {
        for (int i = 0; i < n; ++i) {
            headers_[2 * i] = strdup(headers[i].name);
            // Null and empty values are both stored as null. The list ends at a null name, so a
            // null value doesn't cut it short.
            headers_[2 * i + 1] =
                headers[i].value && *headers[i].value ? strdup(headers[i].value) : nullptr;
        }
    }
    zrlog__print(kTag, ZRLOG_VERBOSE3, "@@@@ CREATING HTTP STREAM %p (0x%x) [%s://%s:%u%s]\n",
                 (void*)this, unsigned(streamFlags), KTHTTPSTREAM_URL);
}

KTHTTPStream::~KTHTTPStream() {
    // Must run before the mutex is destroyed, since close locks it. The result is dropped here, so
    // an owner who needs the PUT's outcome has to call sync or close first.
    close();
    zrlog__print(kTag, ZRLOG_VERBOSE3, "@@@@ FREEING HTTP STREAM %p\n", (void*)this);
    zrmutex__destroy(lock_);
    if (headers_) {
        for (int i = 0; headers_[2 * i]; ++i) {
            free(headers_[2 * i]);
            free(headers_[2 * i + 1]);
        }
        delete[] headers_;
    }
}

int KTHTTPStream__new(KTHTTPStream** out, IKTHTTPConnPool* pool, IKTURL* url, unsigned openFlags,
                      int streamFlags, const KTHTTPHeader* headers, const char* logMask) {
    if (!out) return ZR_EINVAL;
    *out = url ? new (std::nothrow)
                     KTHTTPStream(pool, url, openFlags, streamFlags, headers, nullptr, logMask)
               : nullptr;
    return url ? 0 : ZR_EINVAL;
}

int KTHTTPStream__newFromString(KTHTTPStream** out, IKTHTTPConnPool* pool, const char* text,
                                unsigned openFlags, int streamFlags, const KTHTTPHeader* headers) {
    if (!out) return ZR_EINVAL;
    *out = nullptr;
    // This reference ends with the function; the stream holds its own by then.
    KTRef<KTURL> url;
    int rc = KTURL__newFromString(url.put(), text);
    if (rc < 0) return rc;
    return KTHTTPStream__new(out, pool, url.get(), openFlags, streamFlags, headers);
}

int KTHTTPStream__newWithHook(KTHTTPStream** out, IKTHTTPConnPool* pool, IKTURL* url,
                              unsigned openFlags, int streamFlags, IKTHTTPStreamHook* hook) {
    if (!out) return ZR_EINVAL;
    *out = url ? new (std::nothrow) KTHTTPStream(pool, url, openFlags, streamFlags, nullptr, hook)
               : nullptr;
    return url ? 0 : ZR_EINVAL;
}

int KTHTTPStream::getifc(unsigned iid, void** out) {
    if (iid == KTTYPE_IID_IKTOBJ || iid == KTTYPE_IID_IKTSTREAM ||
        iid == KTTYPE_IID_IKTSEEKABLESTREAM)
        return KTObj__answer(static_cast<IKTHTTPStream*>(this), out);
    return ZR_ENOENT;
}

int KTHTTPStream::setStreamFlags(int flags) {
    // An open GET is left as it is; the new flags count from the next GET or the next failed
    // write.
    streamFlags_ = flags;
    return 0;
}

// Each connection obtained here goes back through putConn, which takes the matching route: to the
// pool if there is one, else it is destroyed.
int KTHTTPStream::getConn(ZRHTTPConnection_s** out) {
    if (pool_) return pool_->getConnection(url_.get(), out);
    return ZRHTTPConnection__new(out, url_->getScheme(), url_->getHost(), url_->getPort(), 0, 30000,
                                 30000, 30000);
}

void KTHTTPStream::putConn(ZRHTTPConnection_s* c) {
    if (!c) return;
    if (pool_)
        pool_->releaseConnection(url_.get(), c);
    else
        ZRHTTPConnection__destroy(c);
}

int KTHTTPStream::newRequest(ZRHTTPConnection_s* c, const char* method, ZRHTTPRequest_s** out,
                             bool* hasLength) {
    // An HTTP request line can't have an empty target, so an empty or null path becomes "/".
    const char* path = url_->getPath() && *url_->getPath() ? url_->getPath() : "/";
    int rc = ZRHTTPConnection__newRequest(c, out, method, path, "HTTP/1.1");
    if (rc < 0) return rc;
    // The hook runs before the stored headers are added. Its result isn't looked at, so it can't
    // stop the request.
    if (hook_) hook_->onRequest(c, *out, method, path, "HTTP/1.1");
    for (int i = 0; headers_ && headers_[2 * i]; ++i) {
        // HTTP header names ignore case, so "content-length" counts too. pwriteOnce uses the
        // answer to decide on chunked encoding; the GET path passes null.
        if (hasLength && strcasecmp(headers_[2 * i], "Content-Length") == 0) *hasLength = true;
        rc = ZRHTTPRequest__addRequestHeader(*out, headers_[2 * i], headers_[2 * i + 1]);
        if (rc < 0) {
            // After a failure the request is gone, but the connection still belongs to the caller,
            // which has to give it back.
            ZRHTTPRequest__destroy(*out);
            *out = nullptr;
            return rc;
        }
    }
    return 0;
}

// The caller holds lock_. The request is destroyed before its connection goes back, so the next
// user of the connection doesn't find it still attached. With nothing open this does nothing, as
// putConn ignores null.
void KTHTTPStream::endRead() {
    if (readReq_) ZRHTTPRequest__destroy(readReq_);
    readReq_ = nullptr;
    putConn(readConn_);
    readConn_ = nullptr;
}

int KTHTTPStream::pread(void* buf, int len, int64_t offset) {
    // Negative lengths stop here because the code below casts len to size_t, where -1 would become
    // a huge size.
    if (!buf || len < 0 || offset < 0) return ZR_EINVAL;
    int rc = preadOnce(buf, len, offset);
    zrlog__print(kTag, ZRLOG_VERBOSE2, "@@@ %p [%s://%s:%u%s] PREAD %u @ %lld: %d\n", (void*)this,
                 KTHTTPSTREAM_URL, unsigned(len), (long long)offset, rc);
    return rc;
}

// Each turn of the loop either reads from an open GET that stands at offset, or opens a new GET,
// brings it to offset and goes round again. A ranged 206 is read and closed within the turn
// instead. The lock is held for the whole exchange, so a pwrite from another thread waits.
int KTHTTPStream::preadOnce(void* buf, int len, int64_t offset) {
    zrlog__print(kTag, ZRLOG_VERBOSE2, "@@@ %p [%s://%s:%u%s] PREAD %u @ %lld\n", (void*)this,
                 KTHTTPSTREAM_URL, unsigned(len), (long long)offset);
    ZRMutexLock lock(lock_);
    for (;;) {
        if (readReq_ && readPos_ == offset) {
            int n = ZRHTTPRequest__receiveResponseBody(readReq_, buf, size_t(len));
            if (n > 0) {
                readPos_ += n;
                return n;
            }
            if (n < 0) return n;
            // The body is used up. That means the end unless this stream has written further: with
            // readPos_ at 100 and writePos_ at 300, a fresh GET looks for the newer data.
            if (readPos_ >= writePos_) return 0;
        }
        endRead();
        zrlog__print(kTag, ZRLOG_VERBOSE2, "@@@ NEW GET [%s://%s:%u%s]\n", KTHTTPSTREAM_URL);
        int rc = getConn(&readConn_);
        if (rc < 0) return rc;
        rc = newRequest(readConn_, "GET", &readReq_, nullptr);
        if (rc < 0) {
            endRead();
            return rc;
        }
        char range[64] = "";
        // HTTP ranges include their last byte, hence the - 1: offset 100 and len 50 give
        // "bytes=100-149". Linear mode leaves the end open, and at offset 0 it sends no Range at
        // all.
        if (!(streamFlags_ & KTHTTPSTREAM_LINEAR))
            snprintf(range, sizeof range, "bytes=%lld-%lld", (long long)offset,
                     (long long)(offset + len - 1));
        else if (offset != 0)
            snprintf(range, sizeof range, "bytes=%lld-", (long long)offset);
        if (*range) {
            zrlog__print(kTag, ZRLOG_VERBOSE2, "@@@     -- Range: %s\n", range);
            ZRHTTPRequest__addRequestHeader(readReq_, "Range", range);
        }
        int status = ZRHTTPRequest__receiveResponseHeader(readReq_, nullptr, 0, nullptr, 0);
        zrlog__print(kTag, ZRLOG_VERBOSE2, "@@@     -- Respcode: %d\n", status);
        // The range starts beyond the last byte, which a reader sees as the end of the file rather
        // than as an error.
        if (status == 416) {
            endRead();
            return 0;
        }
        if (status == 206) {
            if (state_ & 0x1) {
                zrlog__print(kTag, ZRLOG_VERBOSE, "GET [%s://%s:%u%s] Supports Range\n",
                             KTHTTPSTREAM_URL);
                // The server has now honoured a range, so pwriteOnce may start new PUTs again.
                state_ &= ~0x1;
            }
            if (!(streamFlags_ & KTHTTPSTREAM_LINEAR)) {
                int n = 0, total = 0;
                // The body can arrive in pieces, so this reads on until len bytes, the end or an
                // error. An error after some bytes isn't reported; the caller gets the bytes and
                // asks again from there.
                while (total < len &&
                       (n = ZRHTTPRequest__receiveResponseBody(
                            readReq_, static_cast<char*>(buf) + total, size_t(len - total))) > 0)
                    total += n;
                endRead();
                return total > 0 ? total : n;
            }
            // The body starts at offset, so the next turn reads from it. The request stays open
            // for the calls that follow.
            readPos_ = offset;
            continue;
        }
        if (status == 200) {
            if (streamFlags_ & KTHTTPSTREAM_LINEAR) {
                zrlog__print(kTag, ZRLOG_VERBOSE,
                             "GET [%s://%s:%u%s] Preferring Linear -- May support Range\n",
                             KTHTTPSTREAM_URL);
            } else {
                zrlog__print(kTag, ZRLOG_WARNING, "GET [%s://%s:%u%s] Doesn't support Range\n",
                             KTHTTPSTREAM_URL);
                // Remembered for pwriteOnce, which starts no PUT while this bit is set.
                state_ |= 0x1;
            }
            // A 200 carries the file from byte 0, so the bytes before offset are read and thrown
            // away, with the caller's buffer as scratch space. For offset 1000 and len 400 the
            // requests are for at most 400, 400 and 200 bytes; then readPos_ equals offset and the
            // next turn reads real data.
            readPos_ = 0;
            while (readPos_ < offset) {
                int64_t want = offset - readPos_;
                int n = ZRHTTPRequest__receiveResponseBody(readReq_, buf,
                                                           size_t(want < len ? want : len));
                zrlog__print(kTag, ZRLOG_VERBOSE,
                             "@@@ %p [%s://%s:%u%s] PREAD-DISCARD %u @ %lld/%lld\n", (void*)this,
                             KTHTTPSTREAM_URL, unsigned(n), (long long)readPos_, (long long)offset);
                // The body ended or failed before offset was reached: 0 tells the caller it is
                // past the end, a negative code is passed on.
                if (n <= 0) {
                    endRead();
                    return n;
                }
                readPos_ += n;
            }
            continue;
        }
        zrlog__print(kTagStr, ZRLOG_WARNING, "GET [%s://%s:%u%s] Returned %d result! %d\n",
                     KTHTTPSTREAM_URL, status, 0);
        endRead();
        // A negative status is the client's own error code and is kept; an HTTP status becomes
        // ZR_EIO.
        return status < 0 ? status : ZR_EIO;
    }
}

// The caller holds lock_. Waits for the PUT's final status and then releases request and
// connection whatever it was, so a failure is reported once and a second sync returns 0.
int KTHTTPStream::syncLocked() {
    if (!writeReq_) return 0;
    zrlog__print(kTag, ZRLOG_VERBOSE2, "@@@ SYNC %p [%s://%s:%u%s]\n", (void*)this,
                 KTHTTPSTREAM_URL);
    int status = ZRHTTPRequest__receiveResponseHeader(writeReq_, nullptr, 0, nullptr, 0);
    zrlog__print(kTag, ZRLOG_VERBOSE2, "@@@ PUT [%s://%s:%u%s] Respcode: %d\n", KTHTTPSTREAM_URL,
                 status);
    int rc = 0;
    if (status >= 400) {
        zrlog__print(kTagStr, ZRLOG_WARNING, "PUT [%s://%s:%u%s] Returned %d result!\n",
                     KTHTTPSTREAM_URL, status);
        rc = ZR_EIO;
    } else if (status < 0) {
        zrlog__print(kTagStr, ZRLOG_WARNING, "PUT [%s://%s:%u%s] Failed: %d!\n", KTHTTPSTREAM_URL,
                     status);
        rc = status;
    }
    ZRHTTPRequest__destroy(writeReq_);
    writeReq_ = nullptr;
    putConn(writeConn_);
    writeConn_ = nullptr;
    return rc;
}

int KTHTTPStream::sync() {
    ZRMutexLock lock(lock_);
    return syncLocked();
}

int KTHTTPStream::pwriteOnce(const void* buf, int len, int64_t offset) {
    if (state_ & 0x100) return ZR_EWRITE2;
    ZRMutexLock lock(lock_);
    // The write continues where the open PUT stands, so its bytes simply extend the same request
    // body.
    if (writeReq_ && writePos_ == offset) {
        int rc = ZRHTTPRequest__writeRequestBody(writeReq_, buf, size_t(len));
        if (rc >= 0) {
            // Moves by the count the client took, so the caller has to go by the returned number,
            // not by len.
            writePos_ += rc;
            return rc;
        }
        // After a timeout the PUT stays open and writePos_ unchanged, so a repeat at the same
        // offset goes on in the same request. Other errors end the request, and a repeat opens a
        // new one.
        if (rc != ZR_ETIMEDOUT) syncLocked();
        return rc;
    }
    if (writeReq_) {
        zrlog__print(kTag, ZRLOG_VERBOSE, "@@@ [%s://%s:%u%s] PWRITE %u @ %lld != %lld\n",
                     KTHTTPSTREAM_URL, unsigned(len), (long long)offset, (long long)writePos_);
        // The old PUT must be finished before another starts. If it failed, that error is returned
        // and nothing of the new data is sent, although the error concerns earlier writes.
        int rc = syncLocked();
        if (rc < 0) return rc;
    }
    // Checked only when a new PUT is needed; a PUT that is already open may go on.
    if (state_ & 0x1) {
        zrlog__print(kTag, ZRLOG_VERBOSE,
                     "@@@ [%s://%s:%u%s] PWRITE %u @ %lld : %d ((( LINEAR MODE UNSUPPORTED )))\n",
                     KTHTTPSTREAM_URL, unsigned(len), (long long)offset, ZR_EUNSUPP);
        return ZR_EUNSUPP;
    }
    for (;;) {
        zrlog__print(kTag, ZRLOG_VERBOSE2, "@@@ NEW PUT [%s://%s:%u%s]\n", KTHTTPSTREAM_URL);
        int rc = getConn(&writeConn_);
        if (rc < 0) return rc;
        bool hasLength = false;
        rc = newRequest(writeConn_, "PUT", &writeReq_, &hasLength);
        if (rc < 0) {
            putConn(writeConn_);
            writeConn_ = nullptr;
            return rc;
        }
        bool truncating = false;
        if (openFlags_ & KTSTREAM_O_TRUNCATE) {
            // Cleared at the first PUT, so that later PUTs don't empty the file again.
            openFlags_ &= ~unsigned(KTSTREAM_O_TRUNCATE);
            if (offset != 0) {
                // Empty the remote file first, then write at the offset.
                zrlog__print(kTag, ZRLOG_VERBOSE, "@@@     -- TRUNCATING NOW\n");
                ZRHTTPRequest__addRequestHeader(writeReq_, "Content-Length", "0");
                rc = syncLocked();
                if (rc < 0) return rc;
                // The second turn finds the flag cleared and opens a ranged PUT. A first write at
                // offset 500 thus makes two requests: an empty one, then one with "bytes=500-".
                continue;
            }
            // At offset 0 no Range is sent, so this one PUT replaces the whole content.
            truncating = true;
        }
        if (!truncating) {
            char range[64];
            snprintf(range, sizeof range, "bytes=%lld-", (long long)offset);
            ZRHTTPRequest__addRequestHeader(writeReq_, "Range", range);
        }
        // The server gets to refuse before any of the body is sent.
        ZRHTTPRequest__addRequestHeader(writeReq_, "Expect", "100-Continue");
        // Chunked encoding lets later pwrite calls add to the body without a total length known in
        // advance.
        if (!hasLength) ZRHTTPRequest__addRequestHeader(writeReq_, "Transfer-Encoding", "chunked");
        int status = ZRHTTPRequest__receive100ResponseHeader(writeReq_);
        zrlog__print(kTag, ZRLOG_VERBOSE2, "@@@     -- 100 Respcode: %d\n", status);
        if (status != 100) {
            zrlog__print(kTagStr, ZRLOG_WARNING, "PUT [%s://%s:%u%s] Returned %d result!\n",
                         KTHTTPSTREAM_URL, status);
            // Any answer but 100, a negative client code included, ends writing on this stream:
            // later calls return ZR_EWRITE2 at the top of this method.
            state_ |= 0x100;
            ZRHTTPRequest__destroy(writeReq_);
            writeReq_ = nullptr;
            putConn(writeConn_);
            writeConn_ = nullptr;
            return status < 0 ? status : ZR_EUNSUPP;
        }
        rc = ZRHTTPRequest__writeRequestBody(writeReq_, buf, size_t(len));
        if (rc < 0) {
            syncLocked();
            return rc;
        }
        writePos_ = offset + rc;
        return rc;
    }
}

int KTHTTPStream::pwrite(const void* buf, int len, int64_t offset) {
    if (!buf || len < 0 || offset < 0) return ZR_EINVAL;
    // The wait doubles each time: 500 ms, 1000 ms and so on up to 256000 ms before the tenth
    // repeat, about 511 seconds in all.
    int64_t delay = 500;
    for (int attempt = 0;; ++attempt) {
        zrlog__print(kTag, ZRLOG_VERBOSE3, "@@@ [%s://%s:%u%s] PWRITE %u @ %lld\n",
                     KTHTTPSTREAM_URL, unsigned(len), (long long)offset);
        int rc = pwriteOnce(buf, len, offset);
        zrlog__print(kTag, rc < 0 ? 2 : 18, "@@@ [%s://%s:%u%s] PWRITE %u @ %lld : %d\n",
                     KTHTTPSTREAM_URL, unsigned(len), (long long)offset, rc);
        // Only connection failures and timeouts are worth repeating; a refusal or an HTTP error is
        // returned at once.
        bool transient =
            rc == ZR_ECONNABORTED || rc == ZR_ECONNRESET || rc == ZR_ETIMEDOUT || rc == ZR_ENOCONN;
        if (!transient || !(streamFlags_ & KTHTTPSTREAM_RETRY_WRITES) || attempt >= kRetries)
            return rc;
        zrlog__print(kTag, ZRLOG_INFO, "@@@ Retry [%d/%d] pwrite in %lldms: %d %s\n", attempt + 1,
                     kRetries, (long long)delay, rc, zrstrerror(rc));
        // pwriteOnce has released the lock by now, so reads can go on during the wait.
        zrtime__sleep(int(delay));
        delay *= 2;
    }
}

int KTHTTPStream::read(void* buf, int len) {
    int n = this->pread(buf, len, position_);
    // The position moves by the bytes received, so after a short read the next call carries on
    // behind them.
    if (n > 0) position_ += n;
    return n;
}

int KTHTTPStream::write(const void* buf, int len) {
    int n = this->pwrite(buf, len, position_);
    if (n > 0) position_ += n;
    return n;
}

int64_t KTHTTPStream::seek(int64_t offset, int whence) {
    if (whence == KTSTREAM_SEEK_END) {
        zrlog__print(kTagStr, ZRLOG_ERROR, "Can't seek from the end!\n");
        return ZR_EUNSUPP;
    }
    if (whence == KTSTREAM_SEEK_SET)
        position_ = offset;
    else if (whence == KTSTREAM_SEEK_CUR)
        position_ += offset;
    else
        return ZR_EINVAL;
    // A seek before the start stops at 0: from position 10, moving by -30 gives 0. No request is
    // made here; the next read or write compares the new offset with its open request.
    if (position_ < 0) position_ = 0;
    return position_;
}

int KTHTTPStream::close() {
    zrlog__print(kTag, ZRLOG_VERBOSE3, "@@@@ CLOSING HTTP STREAM %p\n", (void*)this);
    ZRMutexLock lock(lock_);
    // The PUT's result is what close returns. Nothing marks the stream as closed, so a later read
    // or write opens a new request.
    int rc = syncLocked();
    endRead();
    return rc;
}

int64_t KTHTTPStream::sendTo(IKTStream* dst, int64_t size) {
    return KTStream__genericSendTo(this, dst, size);
}

int KTZRHTTPReqStrm::read(void* buf, int len) {
    // A negative len would turn into a huge size_t in the call below.
    if (len < 0) return ZR_EINVAL;
    return ZRHTTPRequest__receiveResponseBody(request_, buf, size_t(len));
}

int KTZRHTTPReqStrm::write(const void* buf, int len) {
    if (len < 0) return ZR_EINVAL;
    return ZRHTTPRequest__writeRequestBody(request_, buf, size_t(len));
}

int64_t KTZRHTTPReqStrm::sendTo(IKTStream* dst, int64_t size) {
    return KTStream__genericSendTo(this, dst, size);
}
