// The request body: framed by its length or decoded from chunks by the shared codec, read from
// the bytes that came with the head and then from the connection.
#include <cstring>

#include "net/kthttpserver_int.h"
#include "runtime/zrhttputil.h"

namespace kthttp {

Request::Request(Client* c) : c_(c) {
    c_->upref();
    zrhttp__chunkDecoderInit(&decoder_);
}

Request::~Request() {
    c_->dnref();
}

int Request::getifc(unsigned iid, void** out) {
    if (iid == KTTYPE_IID_IKTOBJ || iid == KTTYPE_IID_IKTSTREAM)
        return KTObj__answer(static_cast<IKTHTTPServerRequestExt*>(this), out);
    if (iid == KTTYPE_IID_IKTSOCKETSTREAM)
        return KTObj__answer(static_cast<IKTSocketStream*>(this), out);
    return ZR_ENOENT;
}

int64_t Request::seek(int64_t offset, int whence) {
    if ((whence == KTSTREAM_SEEK_CUR && offset == 0) ||
        ((whence == KTSTREAM_SEEK_SET || whence == 0) && offset == int64_t(pos_)))
        return int64_t(pos_);
    return ZR_EUNSUPP;
}

int64_t Request::sendTo(IKTStream* dst, int64_t size) {
    if (ended()) return 0;
    return KTStream__sendToEx(static_cast<IKTHTTPServerRequestExt*>(this), dst, size, nullptr,
                              nullptr);
}

int Request::forEachHeader(HeaderFn fn, void* context) {
    if (!fn) return ZR_EINVAL;
    int w = 0;
    for (int i = 0; i < c_->nHeaders_; ++i) {
        if (fn(c_->headers_[i].name, c_->headers_[i].value, context) != 0) continue;
        c_->headers_[w++] = c_->headers_[i];
    }
    c_->nHeaders_ = w;
    return 0;
}

int Request::socketReturned(zrsocket_t socket, int64_t bytes) {
    zrlog__print(kTag, ZRLOG_INFO, "REQUEST: SENDTO GAVE MY SOCKET BACK: %lld %lld (%lld bytes)",
                 (long long)zrsocket_getHandle(socket), (long long)pos_, (long long)bytes);
    if (bytes > 0) pos_ += uint64_t(bytes);
    return 0;
}

int Request::read(void* buf, int len) {
    if (len <= 0) return 0;
    if (c_->bodyError_) return c_->bodyError_;
    if (c_->chunked_) return readChunked(buf, len);
    int64_t left = c_->contentLength_ - int64_t(pos_);
    if (left <= 0) return 0;
    int n = c_->lowRead(buf, int(left < len ? left : len));
    if (n == 0) return ZR_EOF;  // the peer ended before the announced length
    if (n < 0) return failed(n);
    pos_ += uint64_t(n);
    return n;
}

// A body read that waited for the client in vain ends the body for good, with an error no
// caller takes for "try again": the connection read has already waited as long as the client
// is owed (a stream client's own time-out included).
int Request::failed(int rc) {
    if (rc == ZR_ETIMEDOUT || rc == ZR_ECONNABORTED) {
        c_->bodyError_ = ZR_ECONNABORTED;
        return ZR_ECONNABORTED;
    }
    return rc;
}

// Decodes chunks from the fragment, refilling it from the connection as needed. The decoded
// bytes stay where they are in the fragment (pending_) until the caller has taken them.
int Request::readChunked(void* buf, int len) {
    Client* c = c_;
    if (endOfChunks_) return 0;
    for (;;) {
        if (pending_ > 0) {
            size_t k = pending_ < size_t(len) ? pending_ : size_t(len);
            memcpy(buf, c->frag_ + c->fragOff_, k);
            c->fragOff_ += k;
            pending_ -= k;
            pos_ += k;
            return int(k);
        }
        if (c->fragLeft() > 0) {
            size_t used = 0;
            const char* data = nullptr;
            size_t dataLength = 0;
            const char* from = c->frag_ + c->fragOff_;
            int rc =
                zrhttp__decodeChunked(&decoder_, from, c->fragLeft(), &used, &data, &dataLength);
            if (rc == 1) {
                c->fragOff_ += size_t(data - from);
                pending_ = dataLength;
                continue;
            }
            c->fragOff_ += used;
            if (rc == 0) {
                zrlog__print(kTag, ZRLOG_DEBUG, "### CHUNK-READ(%d) LAST-CHUNK-HIT", len);
                endOfChunks_ = true;
                return 0;
            }
            if (rc != ZR_EAGAIN) {
                zrlog__print(kTag, ZRLOG_MESSAGE, "Bad chunked request body [%s]", c->peerText_);
                c->bodyError_ = ZR_EINVAL;
                return ZR_EIO;
            }
        }
        int n = c->fillFragment();
        if (n < 1) {
            zrlog__print(kTag, ZRLOG_WARNING, "Error reading while looking for chunk boundary: %d",
                         n);
            return n == 0 ? ZR_EIO : failed(n);
        }
    }
}

int Request::getCookie(const char* name, char* buffer, size_t size) {
    const char* h = c_->header("Cookie");
    if (!h || !name || !*name) return 0;
    size_t nl = strlen(name);
    // Only a whole cookie name at a pair boundary matches: "myvaltoken=" is not "valtoken=".
    const char* p = h;
    while (*p) {
        while (*p == ' ' || *p == '\t') ++p;
        const char* end = strchr(p, ';');
        size_t pairLen = end ? size_t(end - p) : strlen(p);
        if (pairLen > nl && strncmp(p, name, nl) == 0 && p[nl] == '=') {
            const char* v = p + nl + 1;
            int vl = int(pairLen - nl - 1);
            return KTURL__decodePathN(v, vl, buffer, size);
        }
        if (!end) break;
        p = end + 1;
    }
    return 0;
}

int Request::keep(unsigned place, IKTObj* value) {
    if (place >= KTHTTP_KEPT_PLACES) return ZR_EINVAL;
    c_->kept_[place] = KTRef<IKTObj>::retain(value);
    return 0;
}

int Request::consumeRemaining(int doNotRead) {
    static char discard[kBlockSize];
    if (c_->bodyError_) return c_->bodyError_;
    if (c_->chunked_) {
        if (endOfChunks_) return 0;
        if (doNotRead) return ZR_EIO;
        zrlog__print(kTag, ZRLOG_VERBOSE3, "Consuming remaining %lld bytes of request...", -1LL);
        for (int64_t total = 0; !endOfChunks_ && total < kDrainLimit;) {
            int n = read(discard, sizeof discard);
            if (n < 1) break;
            total += n;
        }
        return endOfChunks_ ? 0 : ZR_EIO;
    }
    int64_t left = c_->contentLength_ - int64_t(pos_);
    if (left <= 0) return 0;
    if (doNotRead || left > kDrainLimit) return ZR_EIO;
    zrlog__print(kTag, ZRLOG_VERBOSE3, "Consuming remaining %lld bytes of request...",
                 (long long)left);
    for (;;) {
        int n = read(discard, sizeof discard);
        if (n == 0) return 0;
        if (n < 0) return n;
    }
}

zrsocket_t Request::lendSocket(int64_t* limit) {
    if (c_->stream_ || c_->sock_ == ZRSOCKET_INVALID) return ZRSOCKET_INVALID;
    if (c_->chunked_) {
        zrlog__print(kTag, ZRLOG_WARNING,
                     "Refusing to give socket to sendTo because we are chunked!");
        return ZRSOCKET_INVALID;
    }
    int64_t left = c_->contentLength_ - int64_t(pos_);
    // Bytes still in the fragment must be read through read(), not from the socket.
    if (left <= 0 || c_->fragLeft() > 0) {
        zrlog__print(kTag, ZRLOG_WARNING,
                     "Refusing to give socket to sendTo because we have exceeded request len!");
        return ZRSOCKET_INVALID;
    }
    zrlog__print(kTag, ZRLOG_INFO, "REQUEST: GIVING SENDTO MY SOCKET: %lld",
                 (long long)zrsocket_getHandle(c_->sock_));
    if (limit && (*limit < 0 || *limit > left)) {
        *limit = left;
        zrlog__print(kTag, ZRLOG_INFO, "   -- Setting maxlen to '%lld'", (long long)left);
    }
    return c_->sock_;
}

}  // namespace kthttp
