// The response writer: status line and headers (sent with the first body bytes in one write),
// length-framed or chunked bodies, and files through sendfile.
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>

#include "net/kthttpserver_int.h"
#include "runtime/ktfile.h"
#include "runtime/zrhttputil.h"
#include "runtime/zrstring.h"

namespace kthttp {

Response::Response(Client* c) : c_(c) {
    c_->upref();
    c_->statusLine_[0] = 0;
    c_->headerBlock_[0] = 0;
    start_ = zrtime__getTicks();
    memcpy(c_->statusLine_, "200 OK\r\n", 9);
}

Response::~Response() {
    c_->dnref();
}

int Response::getifc(unsigned iid, void** out) {
    if (iid == KTTYPE_IID_IKTOBJ || iid == KTTYPE_IID_IKTSTREAM ||
        iid == KTTYPE_IID_IKTHTTPSERVERRESPONSE)
        return KTObj__answer(static_cast<IKTHTTPServerResponseExt*>(this), out);
    if (iid == KTTYPE_IID_IKTSOCKETSTREAM && c_->method_ != KTHTTP_HEAD && !chunked_)
        return KTObj__answer(static_cast<IKTSocketStream*>(this), out);
    return ZR_ENOENT;
}

int Response::socketReturned(zrsocket_t socket, int64_t bytes) {
    zrlog__print(kTag, ZRLOG_INFO, "REQUEST: SENDTO GAVE MY SOCKET BACK: %lld %lld (%lld bytes)",
                 (long long)zrsocket_getHandle(socket), (long long)written_, (long long)bytes);
    if (bytes > 0) written_ += bytes;
    return 0;
}

void Response::replaceWithError(int status) {
    if (sent_) return;
    // What the handler set (a Content-Length above all) must not frame an empty answer.
    hdrPos_ = 0;
    c_->headerBlock_[0] = 0;
    hdrFlags_ = 0;
    chunked_ = false;
    length_ = -1;
    written_ = 0;
    setStatus(status, status == 500 ? "Server Error" : nullptr);
}

int Response::setStatus(int code, const char* text) {
    if (sent_) return ZR_EINVAL;
    if (code < 200) {
        zrlog__print(kTag, ZRLOG_WARNING,
                     "Someone tried to set response code to %d '%s' -- setting to 500!", code,
                     text ? text : "");
        code = 500;
        text = nullptr;
    }
    if (!text) text = KTHTTPServer__statusText(code);
    if (strpbrk(text, "\r\n")) return ZR_EINVAL;
    status_ = code;
    // "<code> <text>\r\n", the text cut so that the line keeps its CR LF; without printf, as
    // every answer sets its status at least once.
    char* at = std::to_chars(c_->statusLine_, c_->statusLine_ + 11, code).ptr;
    *at++ = ' ';
    const size_t n = strnlen(text, sizeof c_->statusLine_ - 16);
    memcpy(at, text, n);
    memcpy(at + n, "\r\n", 3);
    if (code == 204 || code == 304) length_ = 0;
    return 0;
}

bool Response::append(const char* name, size_t nl, const char* value, size_t vl) {
    if (nl + vl + 7 >= kBlockSize - hdrPos_) return false;
    char* at = c_->headerBlock_ + hdrPos_;
    memcpy(at, name, nl);
    at[nl] = ':';
    at[nl + 1] = ' ';
    memcpy(at + nl + 2, value, vl);
    memcpy(at + nl + 2 + vl, "\r\n", 3);  // kept NUL-terminated
    hdrPos_ += nl + vl + 4;
    return true;
}

void Response::remove(const char* name, size_t nl) {
    char* block = c_->headerBlock_;
    size_t at = 0;
    while (at < hdrPos_) {
        char* line = block + at;
        const size_t lineLen = size_t(strstr(line, "\r\n") - line) + 2;
        if (strncasecmp(line, name, nl) == 0 && line[nl] == ':') {
            memmove(line, line + lineLen, hdrPos_ - at - lineLen + 1);  // its NUL too
            hdrPos_ -= lineLen;
        } else {
            at += lineLen;
        }
    }
}

int Response::setHeader(const char* name, const char* value) {
    if (sent_) return ZR_EINVAL;
    if (!name || !*name) return ZR_EINVAL;
    if (!value) value = "";
    // A line break in either would let the handler's input write headers of its own; the scan
    // that finds one also measures the text.
    const size_t nl = strcspn(name, "\r\n:");
    if (name[nl]) return ZR_EINVAL;
    const size_t vl = strcspn(value, "\r\n");
    if (value[vl]) return ZR_EINVAL;
    // The names the writer acts on, told apart by length before any compare.
    enum { kOther, kLength, kTE, kConnection, kDate, kServer } known = kOther;
    switch (nl) {
        case 4:
            if (zrstrcasecmp(name, "date") == 0) known = kDate;
            break;
        case 6:
            if (zrstrcasecmp(name, "server") == 0) known = kServer;
            break;
        case 10:
            if (zrstrcasecmp(name, "connection") == 0) known = kConnection;
            break;
        case 14:
            if (zrstrcasecmp(name, "content-length") == 0) known = kLength;
            break;
        case 17:
            if (zrstrcasecmp(name, "transfer-encoding") == 0) known = kTE;
            break;
    }
    int64_t len = 0;
    if (known == kLength && !parseLength(value, &len)) return ZR_EINVAL;
    // A head carries one length, the last one set, and none beside chunked framing: the peer
    // cannot tell which of two lengths frames the body.
    if (known == kLength && chunked_) return 0;
    if (known == kLength || (known == kTE && tokenIs(value, "chunked"))) {
        remove("Content-Length", 14);
        length_ = -1;
    }
    if (!append(name, nl, value, vl) && (known == kLength || known == kTE)) {
        // The framing header must go out if it is acted on: refuse instead of dropping it.
        zrlog__print(kTag, ZRLOG_WARNING, "Response header block full; refusing '%s'", name);
        return ZR_ENOSPC;
    }
    switch (known) {
        case kLength:
            length_ = len;
            break;
        case kConnection:
            hdrFlags_ |= 4;
            if (tokenIs(value, "close")) c_->keepAlive_ = false;
            break;
        case kDate:
            hdrFlags_ |= 2;
            break;
        case kServer:
            hdrFlags_ |= 1;
            break;
        case kTE:
            if (tokenIs(value, "chunked")) chunked_ = true;
            break;
        case kOther:
            break;
    }
    return 0;
}

void Response::writeAccessLine(int level) {
    char path[kPathMax + 64];
    maskPath(c_->path_, path, sizeof path);
    const char* ref = c_->header("referer");
    char referer[kPathMax + 64];
    if (!secret_.empty()) {
        maskSecret(path, sizeof path, secret_);
        snprintf(referer, sizeof referer, "%s", ref ? ref : "");
        maskSecret(referer, sizeof referer, secret_);
        ref = referer;
    }
    const char* ua = c_->header("user-agent");
    zrlog__print(kTag, level, "%lld \"%s\" %s \"%s\" %d %lld \"\" \"%s\" \"%s\"",
                 (long long)(zrtime__getTicks() - start_), c_->peerText_, methodName(c_->method_),
                 path, status_, (long long)length_, ref ? ref : "", ua ? ua : "");
}

int Response::sendHeaders() {
    return sendHeadersWith(nullptr, 0, nullptr);
}

// A body whose length is not known when the head goes out is chunked for an HTTP/1.1 peer, which
// can then tell a whole body from a cut one and send its next request on the connection; an
// HTTP/1.0 peer reads it to the close. A HEAD answer carries no body to frame.
void Response::frameUnknownLength() {
    if (hdrFlags_ & 8) return;
    hdrFlags_ |= 8;
    if (length_ >= 0 || chunked_ || c_->method_ == KTHTTP_HEAD) return;
    if (c_->version_ == kVersion11 && append("Transfer-Encoding", 17, "chunked", 7)) {
        chunked_ = true;
        return;
    }
    zrlog__print(kTag, ZRLOG_WARNING, "NO CONTENT-LENGTH AND NOT-CHUNKED!  Closing on finish!");
    c_->keepAlive_ = false;
}

// Sends the status line and headers, and with them up to bodyLen bytes of the body in the same
// write, so that a small response leaves in one segment. *bodySent: the body bytes that went.
int Response::sendHeadersWith(const void* body, int bodyLen, int* bodySent) {
    if (bodySent) *bodySent = 0;
    if (sent_) return 0;
    frameUnknownLength();
    // The server's own headers are known to be well formed: they skip setHeader's checks.
    if (!(hdrFlags_ & 1)) append("Server", 6, kServerText, strlen(kServerText));
    if (!(hdrFlags_ & 2)) {
        char date[64];
        const int n = zrhttp__formatDate(zrtime__getTimeMs(), date, sizeof date);
        if (n > 0) append("Date", 4, date, size_t(n));
    }
    if (!(hdrFlags_ & 4)) {
        if (!c_->keepAlive_) {
            append("Connection", 10, "close", 5);
        } else if (c_->version_ != kVersion11) {
            append("Connection", 10, "keep-alive", 10);
        }
    }
    if (!c_->statusLine_[0]) memcpy(c_->statusLine_, "200 OK\r\n", 9);
    char end[] = "\r\n";
    char proto[] = "HTTP/1.1 ";
    zrsocket_iovec_s iov[5] = {{proto, 9},
                               {c_->statusLine_, strlen(c_->statusLine_)},
                               {c_->headerBlock_, hdrPos_},
                               {end, 2},
                               {const_cast<void*>(body), size_t(bodyLen > 0 ? bodyLen : 0)}};
    size_t headerLen = 0;
    for (int i = 0; i < 4; ++i) headerLen += iov[i].length;
    sent_ = true;
    const int withBody = body && bodyLen > 0 ? bodyLen : 0;
    const bool whole = !chunked_ && endsWith(withBody);
    int n = c_->writeSomeV(iov, withBody ? 5 : 4, whole);
    if (n < 0) return n;
    if (size_t(n) >= headerLen) {
        if (bodySent) *bodySent = int(size_t(n) - headerLen);
    } else {
        // The rest of the header block must go out before any body byte.
        size_t k = size_t(n);
        int first = 0;
        while (k >= iov[first].length) k -= iov[first++].length;
        iov[first].base = static_cast<char*>(iov[first].base) + k;
        iov[first].length -= k;
        int rc = c_->writeAllV(iov + first, 4 - first, whole && !withBody);
        if (rc < 0) return rc;
    }
    if (zrlog__wanted(ZRLOG_VERBOSE3)) {
        zrlog__print(kTag, ZRLOG_VERBOSE3, "RESPONSE STATUS: HTTP/1.1 %s", c_->statusLine_);
        // A redirect may repeat a secret of the request (a link's location with its valtoken).
        char block[kBlockSize];
        const char* shown = c_->headerBlock_;
        if (!secret_.empty()) {
            memcpy(block, c_->headerBlock_, hdrPos_ + 1);
            maskSecret(block, sizeof block, secret_);
            shown = block;
        }
        zrlog__print(kTag, ZRLOG_VERBOSE3, "RESPONSE HEADER: %s", shown);
    }
    accessLine();
    return 0;
}

int Response::sendContinue() {
    static char text[] = "HTTP/1.1 100 Continue\r\n\r\n";
    zrsocket_iovec_s iov = {text, sizeof text - 1};
    int rc = c_->writeAllV(&iov, 1);
    zrlog__print(kTag, ZRLOG_VERBOSE3, "RESPONSE STATUS: %s", "HTTP/1.1 100 Continue");
    return rc < 0 ? rc : 0;
}

int Response::write(const void* buf, int len) {
    if (!sent_) {
        frameUnknownLength();
        int first = len > 0 && !chunked_ && c_->method_ != KTHTTP_HEAD ? len : 0;
        if (length_ >= 0 && first > length_) first = int(length_);
        int bodySent = 0;
        int rc = sendHeadersWith(buf, first, &bodySent);
        if (rc < 0) return rc;
        if (bodySent > 0) {
            written_ += bodySent;
            return bodySent;
        }
    }
    if (len <= 0) return 0;
    if (c_->method_ == KTHTTP_HEAD) return len;
    if (chunked_) {
        if (owed_ > 0) {
            int k = owed_ < len ? int(owed_) : len;
            zrsocket_iovec_s iov = {const_cast<void*>(buf), size_t(k)};
            int n = c_->writeSomeV(&iov, 1);
            if (n < 0) return n;
            owed_ -= n;
            return n;
        }
        char hdr[32];
        int hl = snprintf(hdr, sizeof hdr, chunkStarted_ ? "\r\n%x\r\n" : "%x\r\n", unsigned(len));
        size_t hdrDone = 0;
        int data = 0;
        while (hdrDone < size_t(hl)) {
            zrsocket_iovec_s iov[2] = {{hdr + hdrDone, size_t(hl) - hdrDone},
                                       {const_cast<void*>(buf), size_t(len)}};
            int n = c_->writeSomeV(iov, 2);
            if (n == ZR_ETIMEDOUT) n = 0;
            if (n < 0) return n;
            if (size_t(n) > size_t(hl) - hdrDone) data = int(size_t(n) - (size_t(hl) - hdrDone));
            hdrDone += size_t(n) < size_t(hl) - hdrDone ? size_t(n) : size_t(hl) - hdrDone;
        }
        chunkStarted_ = true;
        owed_ = len - data;
        written_ += data;
        return data;
    }
    // A given length, 0 included (204, 304), frames the body: bytes past it would be read by
    // the peer as the start of the next response.
    if (length_ >= 0) {
        if (written_ >= length_) return ZR_ERANGE;
        if (len > length_ - written_) len = int(length_ - written_);
    }
    zrsocket_iovec_s iov = {const_cast<void*>(buf), size_t(len)};
    int n = c_->writeSomeV(&iov, 1, endsWith(len));
    if (n > 0) written_ += n;
    return n;
}

void Response::cutBody() {
    owed_ = 0;
    chunked_ = false;
    c_->keepAlive_ = false;
}

int Response::finish() {
    if (!sent_) {
        if (length_ < 0 && !chunked_ && c_->method_ != KTHTTP_HEAD)
            setHeader("Content-Length", "0");
        int rc = sendHeaders();
        if (rc < 0) return rc;
    }
    if (!chunked_ || c_->method_ == KTHTTP_HEAD) {
        // A body shorter than its announced length leaves the peer waiting for bytes that will
        // never come: the connection cannot carry another response.
        if (length_ > 0 && written_ < length_ && c_->method_ != KTHTTP_HEAD) c_->keepAlive_ = false;
        return 0;
    }
    if (owed_ > 0) return ZR_EBADSTATE;
    static char last[] = "\r\n0\r\n\r\n";
    zrsocket_iovec_s iov = {chunkStarted_ ? last : last + 2, chunkStarted_ ? 7u : 5u};
    chunked_ = false;  // ended
    int rc = c_->writeAllV(&iov, 1, true);
    return rc < 0 ? rc : 0;
}

zrsocket_t Response::lendSocket(int64_t* limit) {
    if (c_->stream_ || c_->sock_ == ZRSOCKET_INVALID) return ZRSOCKET_INVALID;
    if (!sent_ && sendHeaders() < 0) return ZRSOCKET_INVALID;
    if (c_->method_ == KTHTTP_HEAD || chunked_) {
        zrlog__print(kTag, ZRLOG_WARNING,
                     "Refusing to give socket to sendTo because we are chunked or HEAD!");
        return ZRSOCKET_INVALID;
    }
    if (length_ < 0 || written_ >= length_) {
        zrlog__print(kTag, ZRLOG_WARNING,
                     "Refusing to give socket to sendTo because we have exceeded response len!");
        return ZRSOCKET_INVALID;
    }
    zrlog__print(kTag, ZRLOG_INFO, "RESPONSE: GIVING SENDTO MY SOCKET: %lld",
                 (long long)zrsocket_getHandle(c_->sock_));
    int64_t left = length_ - written_;
    if (limit && *limit != 0 && (*limit < 0 || *limit > left)) {
        *limit = left;
        zrlog__print(kTag, ZRLOG_INFO, "   -- Setting maxlen to '%lld'", (long long)left);
    }
    return c_->sock_;
}

}  // namespace kthttp

using kthttp::Response;

namespace {

// Gives the rest of a file answer to the connection, to be sent by the event thread when the
// peer takes bytes, so that no pool thread waits on a client that does not read. Only a
// connection of the TCP server in its own pass can, and only for the answer's last bytes (the
// handler can then add nothing after them). False leaves the rest to the caller.
bool handOff(Response* rs, int fd, int64_t offset, int64_t done, int64_t limit) {
    kthttp::Client* c = rs->client();
    if (!c->tcp_ || c->released_ || c->response_ != rs || c->outFd_ >= 0) return false;
    if (!rs->endsWith(limit)) return false;
    int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return false;
    c->outFd_ = own;
    c->outOffset_ = offset + done;
    c->outLeft_ = limit - done;
    return true;
}

// Writes `length` bytes of a body (the first of them with the head when it is not sent yet):
// answers how many went, or an error when none did.
int64_t writeBody(Response* rs, const char* data, int length) {
    int done = 0;
    while (done < length) {
        int w = rs->write(data + done, length - done);
        if (w <= 0) return done > 0 ? done : (w < 0 ? w : ZR_EIO);
        done += w;
    }
    return done;
}

}  // namespace

IKTHTTPServerResponseExt* KTHTTPServer__responseOf(IKTStream* stream) {
    return kthttp::ownResponse(stream);
}

int64_t KTHTTPServer__sendFile(IKTHTTPServerResponseExt* response, int fd, int64_t offset,
                               int64_t length) {
    Response* rs = kthttp::ownResponse(response);
    if (!rs || fd < 0 || offset < 0 || length < 0) return ZR_EINVAL;
    kthttp::Client* c = rs->client();
    if (c->method_ == KTHTTP_HEAD) {
        // The headers tell the length; not a byte of the file is read.
        int rc = rs->sendHeaders();
        return rc < 0 ? rc : length;
    }
    int64_t done = 0;
    int64_t limit = length;
    // A small file goes out with the headers in one write; a large one through sendfile.
    bool small = length <= 65536 && !rs->headersSent();
    // Corked from before the headers to the file's last byte, so that the headers leave in one
    // segment with the file's first bytes and the body in full segments: uncorked, each send
    // the peer's window cuts short leaves a small segment, and a fast reader then spends its
    // time on many small segments (and their retransmissions when its buffer overflows).
    if (length > 0 && !small && !c->stream_) c->cork(true);
    zrsocket_t s = length > 0 && !small ? rs->lendSocket(&limit) : ZRSOCKET_INVALID;
    int sfd = s != ZRSOCKET_INVALID ? zrsocket_getHandle(s) : 0;
    if (sfd > 0) {
        // The kernel moves the bytes from the page cache to the socket without a user copy. What
        // the first send leaves goes out from the event loop as the peer takes it.
        int writeMs = 60000;
        c->getTimeouts(nullptr, &writeMs);
        int rc = 0;
        // The rest is owed by the connection, which uncorks once it is out.
        bool handed = false;
        // Headers kept for the loop go out first: the file follows them from the loop too.
        if (c->outKeptLen_ > 0) {
            if (handOff(rs, fd, offset, 0, limit)) {
                done = limit;
                handed = true;
            } else {
                rc = ZR_ETIMEDOUT;
            }
        }
        while (rc == 0 && done < limit) {
            int64_t off = offset + done;
            size_t chunk = size_t(std::min<int64_t>(limit - done, kthttp::kFileCall));
            int64_t n = KTFile__sendfile(sfd, fd, &off, chunk);
            if (n > 0) {
                done += n;
                c->moved(n);
                if (done < limit && handOff(rs, fd, offset, done, limit)) {
                    done = limit;  // owed now by the connection, which sends it from the loop
                    handed = true;
                    break;
                }
                continue;
            }
            if (n == 0) break;  // the file is shorter than announced
            int e = int(n);
            if ((e == ZR_ETIMEDOUT || e == ZR_EAGAIN) && handOff(rs, fd, offset, done, limit)) {
                done = limit;
                handed = true;
                break;
            }
            if (e == ZR_ETIMEDOUT || e == ZR_EAGAIN || e == ZR_EINTR) {
                int w = c->waitReady(ZRSOCKET_POLLOUT, writeMs);
                if (w < 0) {
                    rc = w;
                    break;
                }
                continue;
            }
            rc = e;
            break;
        }
        // The last bytes leave now instead of waiting for more that will not come.
        if (!handed) c->cork(false);
        rs->socketReturned(s, done);
        if (done == 0 && rc < 0) return rc;
        return done;
    }
    c->cork(false);
    if (s != ZRSOCKET_INVALID) rs->socketReturned(s, 0);
    char buf[65536];
    while (done < length) {
        int n = KTFile__pread(fd, buf, size_t(std::min<int64_t>(length - done, sizeof buf)),
                              offset + done);
        if (n <= 0) break;
        const int64_t w = writeBody(rs, buf, n);
        if (w < 0) return done > 0 ? done : w;
        if (w < n) return done + w;
        done += n;
    }
    return done;
}

int64_t KTHTTPServer__sendBytes(IKTHTTPServerResponseExt* response, const void* data,
                                int64_t length) {
    Response* rs = kthttp::ownResponse(response);
    if (!rs || (!data && length > 0) || length < 0 || length > INT_MAX) return ZR_EINVAL;
    if (rs->client()->method_ == KTHTTP_HEAD) {
        int rc = rs->sendHeaders();
        return rc < 0 ? rc : length;
    }
    return writeBody(rs, static_cast<const char*>(data), int(length));
}
