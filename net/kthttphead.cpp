// The request head: gathered on the event loop (isReady), parsed by the shared codec, taken into
// the request state, and every request that cannot be served answered once, here.
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "net/kthttpserver_int.h"
#include "net/kttcpserver.h"
#include "runtime/zrstring.h"

namespace kthttp {

namespace {

// The status that answers a head the codec refused.
int statusOf(int rc) {
    switch (rc) {
        case ZR_EUNSUPP:
            return 505;
        case ZR_ENOTIMPL:
            return 501;
        default:
            return 400;  // bad framing, or a head past the buffer
    }
}

}  // namespace

void Client::resetRequest() {
    contentLength_ = 0;
    chunked_ = false;
    expect100_ = false;
    keepAlive_ = false;
    peerCloses_ = false;
    version_ = 0;
    nHeaders_ = 0;
    arenaUsed_ = 0;
    proto_[0] = 0;
    flags_ &= ~KTHTTP_FLAG_NO_ACCESS_LINE;
}

// Starts the next request: its head is parsed from the buffer's start.
void Client::startUnit(size_t held) {
    zrhttp__headInit(&head_, ZRHTTP_REQUEST, headCap_ ? headCap_ : size_t(KTTCPSERVER_BUFFER_SIZE));
    unitStart_ = held > 0 ? zrtime__getTicks() : 0;
}

const char* Client::header(const char* name) const {
    for (int i = 0; i < nHeaders_; ++i)
        if (zrstrcasecmp(headers_[i].name, name) == 0) return headers_[i].value;
    return nullptr;
}

// Milliseconds left for the request being gathered; -1 without a read time-out.
int Client::deadlineLeft() const {
    if (readMs_ < 0 || !unitStart_) return -1;
    int64_t left = unitStart_ + readMs_ - zrtime__getTicks();
    return left > 0 ? int(left) : 0;
}

int Client::isReady(const char* buffer, size_t length, int* msDeadline) {
    if (awaitedHandler_) {
        // A body after "100 Continue": its pass runs once it is all here, or when the request's
        // time-out or the minimum rate's window has run out (the pass then judges it).
        if (length >= size_t(contentLength_)) return 1;
        int left = awaitLeft();
        if (left == 0) return 1;
        if (msDeadline) *msDeadline = left;
        return 0;
    }
    if (length == 0) return 0;  // an idle connection: the server's idle time-out applies
    if (!unitStart_) unitStart_ = zrtime__getTicks();
    int rc = zrhttp__parseHead(&head_, buffer, length);
    if (rc == 0) {
        // A small body is gathered here too, unless the client waits for "100 Continue".
        int64_t bodyLength = 0;
        int framing = zrhttp__bodyFraming(&head_, 0, &bodyLength);
        bool expect = (head_.flags & ZRHTTP_F_EXPECT_CONTINUE) != 0;
        bool gather = framing == ZRHTTP_BODY_LENGTH && !expect &&
                      bodyLength <= server_->settings_.bodyCap &&
                      head_.length + size_t(bodyLength) <= KTTCPSERVER_BUFFER_SIZE;
        bool whole =
            framing == ZRHTTP_BODY_NONE || (gather && length >= head_.length + size_t(bodyLength));
        if (whole && !expect && !stream_ && !toPool_ && server_->hasLoopHandlers()) {
            // A request that is all here, for a loop handler: served on the loop (unless its
            // handler already declined it there).
            const char* target = buffer + head_.target.offset;
            if (head_.target.length > 0 && *target == '/') {
                bool onLoop = false;
                IKTHTTPServerHandler* h = server_->lookup(target, head_.target.length, &onLoop);
                if (loopHandler_) loopHandler_->dnref();
                loopHandler_ = nullptr;
                if (h && onLoop) {
                    loopHandler_ = h;
                    return 2;
                }
                if (h) h->dnref();
            }
        }
        if (!gather || length >= head_.length + size_t(bodyLength)) return 1;
    } else if (rc != ZR_EAGAIN) {
        return 1;  // a pass answers it
    }
    int left = deadlineLeft();
    if (left == 0) return 1;  // a pass answers the time-out
    if (msDeadline) *msDeadline = left;
    return 0;
}

int Client::notifyIncomingData(char* buffer, size_t capacity, size_t* length) {
    if (awaitedHandler_) {
        // The loop gathered the body, or a bound ran out first: the read time-out, or the
        // minimum rate over its window, as for a thread that waits. Then no thread waits for the
        // rest either, and the handler's read of it fails (408).
        if (*length < size_t(contentLength_) && awaitLeft() == 0) {
            const KTHTTPServerSettings& s = server_->settings_;
            const int64_t ms = zrtime__getTicks() - awaitWindowStart_;
            const int64_t moved = int64_t(*length - awaitWindowBytes_);
            if (deadlineLeft() != 0 && moved * 1000 >= int64_t(s.minDataRate) * ms) {
                awaitWindowStart_ += ms;  // fast enough: the next window
                awaitWindowBytes_ = *length;
                return 0;
            }
            if (deadlineLeft() != 0)
                zrlog__print(kTag, ZRLOG_MESSAGE,
                             "Client below the minimum data rate: %lld bytes in %lld ms [%s] %s",
                             (long long)moved, (long long)ms, peerText_, path_);
            abandoned_ = true;
        } else if (*length < size_t(contentLength_)) {
            return 0;  // a pass before either bound ran out: keep gathering
        }
        return requestComplete(buffer, capacity, length);
    }
    if (*length == 0) return 0;
    if (headCap_ != capacity) {
        // The limit of a head is the buffer it must fit.
        headCap_ = capacity;
        head_.maxBytes = capacity;
    }
    if (!unitStart_) unitStart_ = zrtime__getTicks();
    int rc = zrhttp__parseHead(&head_, buffer, *length);
    if (rc == ZR_EAGAIN) {
        if (*length >= capacity) return answerError(400, "request line or header too long");
        // A head that trickles in is bounded as a whole, not only between bytes.
        if (deadlineLeft() == 0) return answerError(408, "request header time-out");
        return 0;
    }
    if (rc != 0) {
        zrlog__print(kTag, ZRLOG_WARNING, "Bad request head: %d %s [%s]", rc, zrstrerror(rc),
                     peerText_);
        return answerError(
            statusOf(rc), rc == ZR_ENOSPC ? "request line or header too long" : "bad request head");
    }
    zrlog__print(kTag, ZRLOG_VERBOSE3, "REQUEST COMPLETE!");
    const int64_t started = unitStart_;
    int status = takeHead(buffer);
    toPool_ = false;
    if (status != 0) return answerError(status, "bad request line");
    size_t headLength = head_.length;
    if (loopHandler_) {
        // On the loop the head stays in the buffer until the handler took the request: one it
        // declines there is served again, from the same bytes, by a pool thread.
        size_t rest = *length - headLength;
        int rc = requestComplete(buffer + headLength, capacity - headLength, &rest);
        if (rc == kToPool) {
            toPool_ = true;
            startUnit(*length);
            unitStart_ = started;
            return 0;
        }
        memmove(buffer, buffer + headLength, rest);
        *length = rest;
        return rc;
    }
    memmove(buffer, buffer + headLength, *length - headLength);
    *length -= headLength;
    mayAwaitBody_ = bodyFitsLoop(capacity);
    rc = requestComplete(buffer, capacity, length);
    mayAwaitBody_ = false;
    // An awaited body keeps the request's start: its time-out bounds the body's arrival too.
    return rc == kAwaitBody ? 0 : rc;
}

int Client::awaitLeft() const {
    int left = deadlineLeft();
    const int windowMs = server_->settings_.minRateWindowMs;
    if (windowMs > 0) {
        int64_t windowLeft = awaitWindowStart_ + windowMs - zrtime__getTicks();
        if (windowLeft < 0) windowLeft = 0;
        if (left < 0 || windowLeft < left) left = int(windowLeft);
    }
    return left;
}

bool Client::bodyFitsLoop(size_t capacity) const {
    return expect100_ && tcp_ && !stream_ && !released_ && !onLoop_ && !chunked_ &&
           contentLength_ > 0 && contentLength_ <= server_->settings_.bodyCap &&
           size_t(contentLength_) <= capacity;
}

int Client::takeHead(const char* bytes) {
    resetRequest();
    const zrhttp_head_s& h = head_;
    const char* line = bytes + h.method.offset;
    method_ = methodOfWord(line, h.method.length);
    if (!method_) {
        zrlog__print(kTag, ZRLOG_WARNING, "Unsupported method: %.*s", int(h.method.length), line);
        return 400;
    }
    const char* target = bytes + h.target.offset;
    size_t targetLen = h.target.length;
    if (*target != '/') {
        // An absolute target: the path is dispatched, the host is recorded as if sent.
        const char* slash = targetLen > 7 && strncasecmp(target, "http://", 7) == 0
                                ? static_cast<const char*>(memchr(target + 7, '/', targetLen - 7))
                                : nullptr;
        if (!slash) {
            zrlog__print(kTag, ZRLOG_WARNING, "BAD URL on status line: %.*s", int(targetLen),
                         target);
            return 400;
        }
        size_t hostLen = size_t(slash - target - 7);
        if (hostLen + 6 < kArenaSize) {
            memcpy(arena_, "Host", 5);
            memcpy(arena_ + 5, target + 7, hostLen);
            arena_[5 + hostLen] = 0;
            headers_[nHeaders_++] = {arena_, arena_ + 5};
            arenaUsed_ = 6 + hostLen;
        }
        targetLen -= size_t(slash - target);
        target = slash;
    }
    if (targetLen >= kPathMax) {
        zrlog__print(kTag, ZRLOG_WARNING, "ACK! We only support 4096 bytes for path length!: %.*s",
                     int(targetLen > 200 ? 200 : targetLen), target);
        return 400;
    }
    memcpy(path_, target, targetLen);
    path_[targetLen] = 0;
    version_ = h.version;
    memcpy(proto_, version_ == kVersion11 ? "HTTP/1.1" : "HTTP/1.0", 9);
    // The head's log lines are asked for once: each header would otherwise pay for the level
    // test and the secret-name scan of a line nobody reads.
    const bool logHead = zrlog__wanted(ZRLOG_VERBOSE3);
    if (logHead) zrlog__print(kTag, ZRLOG_VERBOSE3, "  URL: %s", path_);
    for (int i = 0; i < h.fieldCount; ++i) {
        const zrhttp_field_s& f = h.fields[i];
        size_t nl = f.name.length, vl = f.value.length;
        if (logHead) {
            // Credentials and cookies stay out of the log even at the most verbose level.
            const bool secret = zrlog__isSecretName(bytes + f.name.offset, ptrdiff_t(nl));
            zrlog__print(kTag, ZRLOG_VERBOSE3, "HEADER: %.*s: %.*s", int(nl), bytes + f.name.offset,
                         secret ? 12 : int(vl), secret ? "XXXXXXXXXXXX" : bytes + f.value.offset);
        }
        // A header that does not fit the arena is not stored (the codec interpreted it).
        if (nl + vl + 2 >= kArenaSize - arenaUsed_) continue;
        char* n = arena_ + arenaUsed_;
        memcpy(n, bytes + f.name.offset, nl);
        n[nl] = 0;
        char* v = n + nl + 1;
        memcpy(v, bytes + f.value.offset, vl);
        v[vl] = 0;
        arenaUsed_ += nl + vl + 2;
        int k = 0;
        while (k < nHeaders_ && zrstrcasecmp(headers_[k].name, n) != 0) ++k;
        if (k < nHeaders_) {
            headers_[k].value = v;  // a later header of the same name replaces the earlier
        } else if (nHeaders_ < kMaxHeaders) {
            headers_[nHeaders_++] = {n, v};
        }
    }
    chunked_ = (h.flags & ZRHTTP_F_CHUNKED) != 0;
    contentLength_ = chunked_ ? -1 : (h.flags & ZRHTTP_F_LENGTH) ? h.contentLength : 0;
    expect100_ = (h.flags & ZRHTTP_F_EXPECT_CONTINUE) != 0;
    // Both a length and chunked coding: the sender's framing is ambiguous, so the connection
    // closes after this exchange whatever later headers said.
    keepAlive_ = zrhttp__keepAlive(&h) != 0;
    // An ambiguous framing closes too, but its sender may still be sending what it meant as body.
    peerCloses_ = !keepAlive_ && !(h.flags & ZRHTTP_F_LENGTH_AND_CHUNKED);
    return 0;
}

void Client::assumeRequest() {
    resetRequest();
    method_ = KTHTTP_GET;
    snprintf(path_, sizeof path_, "/");
    version_ = kVersion11;
    snprintf(proto_, sizeof proto_, "HTTP/1.1");
    keepAlive_ = true;
}

int Client::answerError(int status, const char* why) {
    zrlog__print(kTag, ZRLOG_WARNING, "%s [%s]", why, peerText_);
    keepAlive_ = false;
    Response* r = new Response(this);
    r->setStatus(status, nullptr);
    r->setHeader("Connection", "close");
    int rc = r->finish();
    if (rc != 0)
        zrlog__print(kTag, ZRLOG_WARNING, "Failed to finalize \"%s\" response: %d.",
                     KTHTTPServer__statusText(status), rc);
    r->dnref();
    return ZR_ECONNABORTED;
}

}  // namespace kthttp
