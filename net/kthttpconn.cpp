// Connection input and output of a client: reads that take the bytes that came with the head
// first, sends that try first and wait only when the socket is full, and every wait on the
// client bounded by the minimum data rate and by the number of threads allowed to wait.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "net/kthttpserver_int.h"
#include "runtime/ktfile.h"

namespace kthttp {

Client::Client(Server* server, IKTTCPServer* tcp, zrsocket_t sock, IKTStream* stream,
               const zrsockaddr_s* peer, int peerLen)
    : server_(server),
      sock_(sock),
      readMs_(server->settings_.readMs),
      writeMs_(server->settings_.writeMs) {
    server_->upref();
    if (tcp) {
        void* p = nullptr;
        if (tcp->getifc(KTTYPE_IID_IKTTCPSERVEREXT, &p) == 0)
            tcp_ = static_cast<IKTTCPServerExt*>(p);
    }
    if (stream) {
        stream->upref();
        stream_ = stream;
    }
    if (peer && peerLen > 0) {
        peer_ = *peer;
        peerLen_ = peerLen;
        if (peer->family == ZRSOCKET_FAMILY_PIPE)
            snprintf(peerText_, sizeof peerText_, "xxjl%s",
                     reinterpret_cast<const char*>(peer->data));
        else
            zrsocket_addrtostr(peer, 0, peerText_, sizeof peerText_);
    }
    startUnit(0);
}

Client::~Client() {
    if (loopHandler_) loopHandler_->dnref();
    free(outKept_);
    KTFile__close(outFd_);
    if (stream_) stream_->dnref();
    if (tcp_) tcp_->dnref();
    free(ownBuf_);
    server_->dnref();
}

void Client::cork(bool on) {
    if (on == corked_ || sock_ == ZRSOCKET_INVALID) return;
    int v = on ? 1 : 0;
    // Without it the answer is only split into more packets: a failure is no reason to stop.
    zrsocket_setsockopt(sock_, ZRSOCKET_SOL_TCP, ZRSOCKET_TCP_CORK, &v, sizeof v);
    corked_ = on;
}

int Client::continueOutput() {
    while (outKeptOff_ < outKeptLen_) {
        int n = zrsocket_send(sock_, outKept_ + outKeptOff_, outKeptLen_ - outKeptOff_, 0);
        if (n == ZR_ETIMEDOUT || n == ZR_EAGAIN || n == ZR_EINTR) return 1;
        if (n <= 0) {
            zrlog__print(kTag, ZRLOG_VERBOSE3, "Answer cut with %lld bytes owed: %d [%s]",
                         (long long)(outKeptLen_ - outKeptOff_), n, peerText_);
            outKeptOff_ = outKeptLen_ = 0;
            outLeft_ = 0;
            KTFile__close(outFd_);
            outFd_ = -1;
            return n < 0 ? n : ZR_EIO;
        }
        outKeptOff_ += size_t(n);
    }
    outKeptOff_ = outKeptLen_ = 0;
    if (outFd_ < 0) return outClose_ ? ZR_ECONNRESET : 0;
    int sfd = zrsocket_getHandle(sock_);
    int64_t turn = 0;
    while (outLeft_ > 0) {
        // The socket may still take more: the loop asks again at once, after its other events.
        if (turn >= kFileTurn) return 1;
        int64_t n =
            KTFile__sendfile(sfd, outFd_, &outOffset_,
                             size_t(outLeft_ < int64_t(kFileCall) ? outLeft_ : int64_t(kFileCall)));
        if (n == ZR_ETIMEDOUT || n == ZR_EAGAIN || n == ZR_EINTR) return 1;
        if (n <= 0) {
            // The peer went, or the file is shorter than announced: the framing is lost.
            zrlog__print(kTag, ZRLOG_VERBOSE3, "File answer cut with %lld bytes owed: %lld [%s]",
                         (long long)outLeft_, (long long)n, peerText_);
            outLeft_ = 0;
            KTFile__close(outFd_);
            outFd_ = -1;
            return n < 0 ? int(n) : ZR_EIO;
        }
        outLeft_ -= n;
        turn += n;
    }
    // The answer's last segment leaves now (the body went out corked, in full segments).
    cork(false);
    KTFile__close(outFd_);
    outFd_ = -1;
    return outClose_ ? ZR_ECONNRESET : 0;
}

int Client::getifc(unsigned iid, void** out) {
    if (iid == KTTYPE_IID_IKTOBJ || iid == KTTYPE_IID_IKTHTTPSERVERCLIENT ||
        iid == KTTYPE_IID_IKTHTTPSERVERCLIENTEXT)
        return KTObj__answer(static_cast<IKTHTTPServerClientExt*>(this), out);
    return ZR_ENOENT;
}

int Client::getPeerAddress(zrsockaddr_s* address, int* length) {
    if (sock_ == ZRSOCKET_INVALID && peerLen_ == 0) return ZR_ENOCONN;
    if (address) *address = peer_;
    if (length) *length = peerLen_;
    return 0;
}

int Client::getPeerUid(unsigned* uid) {
    int64_t known = peerUid_.load(std::memory_order_relaxed);
    if (known < 0) {
        unsigned found = 0;
        // A failure is not remembered: the next request asks again.
        int rc = IKTHTTPServerClientExt::getPeerUid(&found);
        if (rc != 0) return rc;
        known = found;
        peerUid_.store(known, std::memory_order_relaxed);
    }
    if (uid) *uid = unsigned(known);
    return 0;
}

int Client::getLocalAddress(zrsockaddr_s* address, int* length) {
    if (sock_ == ZRSOCKET_INVALID) return ZR_ENOCONN;
    zrsockaddr_s a{};
    int n = ZRSOCKADDR_LEN;
    int rc = zrsocket_getsockname(sock_, &a, &n);
    if (rc != 0) return rc;
    if (address) *address = a;
    if (length) *length = n;
    return 0;
}

int Client::setTimeouts(int readMs, int writeMs) {
    if (readMs != readMs_ || writeMs != writeMs_)
        zrlog__print(kTag, ZRLOG_VERBOSE, "+++ Replacing client timeouts %dms,%dms with %dms,%dms",
                     readMs_, writeMs_, readMs, writeMs);
    readMs_ = readMs;
    writeMs_ = writeMs;
    return 0;
}

int Client::getServer(IKTHTTPServer** server) {
    if (!server) return ZR_EINVAL;
    server_->upref();
    *server = server_;
    return 0;
}

// Waits for readiness: 0, -11 when `ms` passed, or the poll error.
int Client::waitFor(uint16_t events, int ms) {
    int64_t deadline = zrtime__getTicks() + ms;
    for (;;) {
        int64_t left = deadline - zrtime__getTicks();
        if (left < 0) left = 0;
        zrsocket_pollfd_s p = {sock_, events, 0};
        int rc = zrsocket_poll(&p, 1, ms < 0 ? -1 : int(left));
        if (rc == ZR_EINTR) continue;
        if (rc < 0) return rc;
        return rc == 0 ? ZR_ETIMEDOUT : 0;
    }
}

int Client::waitReady(uint16_t events, int capMs) {
    // A peer the exchange stopped waiting for is not waited for again: its next read or write
    // takes what the socket has or has room for, and fails at once otherwise.
    if (abandoned_) return ZR_ECONNABORTED;
    if (onLoop_) {
        // A loop handler's exchange runs on the event loop, which never waits on one peer.
        zrlog__print(kTag, ZRLOG_MESSAGE, "A loop handler would wait on [%s] %s: refused",
                     peerText_, path_);
        abandoned_ = true;
        return ZR_ECONNABORTED;
    }
    if (!server_->enterWait()) {
        zrlog__print(kTag, ZRLOG_MESSAGE,
                     "Too many threads waiting on clients: not waiting for [%s] %s", peerText_,
                     path_);
        abandoned_ = true;
        return ZR_ECONNABORTED;
    }
    const KTHTTPServerSettings& s = server_->settings_;
    int64_t start = zrtime__getTicks();
    int rc;
    for (;;) {
        int64_t now = zrtime__getTicks();
        if (s.minRateWindowMs > 0 && waitedMs_ >= s.minRateWindowMs) {
            // Judged over time spent waiting, so a handler's own work never counts against
            // the client.
            if (windowBytes_ * 1000 < int64_t(s.minDataRate) * waitedMs_) {
                zrlog__print(kTag, ZRLOG_MESSAGE,
                             "Client below the minimum data rate: %lld bytes in %lld ms [%s] %s",
                             (long long)windowBytes_, (long long)waitedMs_, peerText_, path_);
                rc = ZR_ETIMEDOUT;
                break;
            }
            windowBytes_ = 0;
            waitedMs_ = 0;
        }
        int64_t slice = s.minRateWindowMs > 0 ? s.minRateWindowMs - waitedMs_ : -1;
        if (capMs >= 0) {
            int64_t capLeft = start + capMs - now;
            if (capLeft <= 0) {
                rc = ZR_ETIMEDOUT;
                break;
            }
            if (slice < 0 || capLeft < slice) slice = capLeft;
        }
        rc = waitFor(events, int(slice));
        waitedMs_ += zrtime__getTicks() - now;
        if (rc != ZR_ETIMEDOUT) break;
    }
    server_->leaveWait();
    if (rc == ZR_ETIMEDOUT) {
        abandoned_ = true;
        rc = ZR_ECONNABORTED;
    }
    return rc;
}

int Client::lowRead(void* buf, int n) {
    if (n <= 0) return 0;
    if (fragLeft() > 0) {
        size_t k = fragLeft() < size_t(n) ? fragLeft() : size_t(n);
        memcpy(buf, frag_ + fragOff_, k);
        fragOff_ += k;
        zrlog__print(kTag, ZRLOG_VERBOSE3, "LOWREAD: Consumed fragment %d bytes", int(k));
        return int(k);
    }
    if (stream_) return stream_->read(buf, n);
    if (sock_ == ZRSOCKET_INVALID) return ZR_EIO;
    for (;;) {
        int r = zrsocket_recv(sock_, buf, size_t(n), 0);
        if (r >= 0) {
            windowBytes_ += r;
            return r;
        }
        if (r != ZR_ETIMEDOUT && r != ZR_EAGAIN && r != ZR_EINTR) {
            zrlog__print(kTag, ZRLOG_VERBOSE, "LOWREAD_NF: recv(%d) failed: %d (%d)", n, r, r);
            return r;
        }
        int w = waitReady(ZRSOCKET_POLLIN, readMs_);
        if (w == ZR_ECONNABORTED) {
            zrlog__print(kTag, ZRLOG_VERBOSE,
                         "LOWREAD_NF: Timeout waiting for data on connection...");
            return w;
        }
        if (w < 0) {
            zrlog__print(kTag, ZRLOG_ERROR, "LOWREAD_NF: zrsocket_poll failed: %d!", w);
            return w;
        }
    }
}

int Client::fillFragment() {
    if (!frag_) {
        // No fragment buffer (a released exchange without one): read into an own buffer.
        if (!ownBuf_) ownBuf_ = static_cast<char*>(malloc(kBlockSize));
        if (!ownBuf_) return ZR_ENOMEM;
        frag_ = ownBuf_;
        fragCap_ = kBlockSize;
        fragOff_ = fragLen_ = 0;
    }
    zrlog__print(kTag, ZRLOG_VERBOSE4, "  -- Attempting to fill fragment [%p %u %p %u]",
                 static_cast<void*>(frag_), unsigned(fragCap_),
                 static_cast<void*>(frag_ + fragOff_), unsigned(fragLeft()));
    size_t left = fragLeft();
    memmove(frag_, frag_ + fragOff_, left);
    fragOff_ = 0;
    fragLen_ = left;
    if (fragLen_ >= fragCap_) return 0;
    size_t saved = fragLen_;
    fragLen_ = fragOff_ = 0;  // read around the fragment, then restore it
    int n;
    if (stream_) {
        n = stream_->read(frag_ + saved, int(fragCap_ - saved));
    } else {
        char* f = frag_;
        frag_ = nullptr;
        n = lowRead(f + saved, int(fragCap_ - saved));
        frag_ = f;
    }
    fragLen_ = saved + (n > 0 ? size_t(n) : 0);
    zrlog__print(kTag, ZRLOG_VERBOSE4, "  -- Fill fragment result        [%p %u %p %u %d]",
                 static_cast<void*>(frag_), unsigned(fragCap_), static_cast<void*>(frag_),
                 unsigned(fragLen_), n);
    return n;
}

bool Client::closesAfter() const {
    return peerCloses_ && !keepAlive_ && bodyError_ == 0 && tcp_ && !stream_ && !released_ &&
           sock_ != ZRSOCKET_INVALID && request_ && request_->ended() && outKeptLen_ == 0 &&
           outFd_ < 0;
}

void Client::sendHeldTail(bool ending) {
    if (!heldTail_ || sock_ == ZRSOCKET_INVALID) return;
    heldTail_ = false;
    if (ending) {
        // The FIN goes now, with the held bytes: bytes the peer sent meanwhile would make the
        // close a reset, and a reset drops what the socket still holds.
        zrsocket_sysShutdown(sock_, ZRSOCKET_SHUT_WR);
        return;
    }
    // Setting no-delay (already on) sends what waits in the socket.
    int v = 1;
    zrsocket_setsockopt(sock_, ZRSOCKET_SOL_TCP, ZRSOCKET_TCP_NODELAY, &v, sizeof v);
}

// One send (waiting for room only when the socket is full): the bytes sent, or an error.
int Client::writeSomeV(const zrsocket_iovec_s* iov, int count, bool last) {
    if (stream_) {
        KTStreamBuffer b[8];
        for (int i = 0; i < count && i < 8; ++i) b[i] = {iov[i].base, int(iov[i].length)};
        return count == 1 ? stream_->write(iov[0].base, int(iov[0].length))
                          : KTStream__writev(stream_, b, count);
    }
    const bool v = count > 1;
    if (sock_ == ZRSOCKET_INVALID) {
        zrlog__print(
            kTag, ZRLOG_VERBOSE3,
            v ? "LOWWRITEV: called on released socket!" : "LOWWRITE: called on released socket!");
        return ZR_EIO;
    }
    size_t total = 0;
    for (int i = 0; i < count; ++i) total += iov[i].length;
    // Bytes kept for the loop go first: later ones wait behind them.
    if (outKeptLen_ > 0) return keepOutput(iov, count, 0);
    // The close follows at once and takes the FIN into the answer's last segment: one segment
    // fewer for the peer to take and acknowledge. The event loop sends a short send's rest
    // without it.
    const int flags = last && closesAfter() ? ZRSOCKET_MSG_MORE : 0;
    for (int tries = 0;; ++tries) {
        int r = v ? zrsocket_writevFlags(sock_, iov, count, flags)
                  : zrsocket_send(sock_, iov[0].base, iov[0].length, flags);
        if (r >= 0) {
            if (flags) heldTail_ = true;
            windowBytes_ += r;
            if (tries > 0)
                zrlog__print(kTag, ZRLOG_VERBOSE2,
                             v ? "LOWWRITEV: writev(%d) x %d succeeded: %d"
                               : "LOWWRITE: send(%d) x %d succeeded: %d",
                             int(total), count, r);
            return r;
        }
        if (r != ZR_ETIMEDOUT && r != ZR_EAGAIN && r != ZR_EINTR) {
            zrlog__print(kTag, ZRLOG_VERBOSE,
                         v ? "LOWWRITEV: writev(%d) x %d failed: %d (%d)"
                           : "LOWWRITE: send(%d) x %d failed: %d (%d)",
                         int(total), count, r, r);
            return r;
        }
        zrlog__print(kTag, ZRLOG_DEBUG,
                     v ? "LOWWRITEV: writev(%d) x %d timeout: %d (%d)"
                       : "LOWWRITE: send(%d) x %d timeout: %d (%d)",
                     int(total), count, r, tries);
        if (onLoop_) return keepOutput(iov, count, 0);
        int w = waitReady(ZRSOCKET_POLLOUT, writeMs_);
        if (w == ZR_ECONNABORTED) {
            zrlog__print(kTag, ZRLOG_VERBOSE,
                         v ? "LOWWRITEV: Timeout waiting to write on connection: %d"
                           : "LOWWRITE: Timeout waiting to write on connection: %d",
                         w);
            return w;
        }
        if (w < 0) {
            zrlog__print(
                kTag, ZRLOG_ERROR,
                v ? "LOWWRITEV: zrsocket_poll failed: %d!" : "LOWWRITE: zrsocket_poll failed: %d!",
                w);
            return w;
        }
    }
}

int Client::keepOutput(const zrsocket_iovec_s* iov, int count, size_t from) {
    enum { kKeepCap = 256 * 1024 };
    size_t total = 0;
    for (int i = 0; i < count; ++i) total += iov[i].length;
    size_t add = total - from;
    if (outKeptLen_ + add > kKeepCap) {
        zrlog__print(kTag, ZRLOG_MESSAGE, "Loop handler answer past %d bytes owed to [%s] %s",
                     int(kKeepCap), peerText_, path_);
        return ZR_ETIMEDOUT;
    }
    if (outKeptLen_ + add > outKeptCap_) {
        size_t cap = outKeptCap_ ? outKeptCap_ : 4096;
        while (cap < outKeptLen_ + add) cap *= 2;
        char* grown = static_cast<char*>(realloc(outKept_, cap));
        if (!grown) return ZR_ENOMEM;
        outKept_ = grown;
        outKeptCap_ = cap;
    }
    size_t skip = from;
    for (int i = 0; i < count; ++i) {
        size_t len = iov[i].length;
        if (skip >= len) {
            skip -= len;
            continue;
        }
        memcpy(outKept_ + outKeptLen_, static_cast<const char*>(iov[i].base) + skip, len - skip);
        outKeptLen_ += len - skip;
        skip = 0;
    }
    windowBytes_ += int64_t(add);
    return int(add);
}

// Sends everything: the total, or the first error.
int Client::writeAllV(zrsocket_iovec_s* iov, int count, bool last) {
    size_t total = 0;
    while (count > 0) {
        int r = writeSomeV(iov, count, last);
        if (r < 0) return r;
        if (r == 0) return ZR_EIO;
        total += size_t(r);
        size_t k = size_t(r);
        while (count > 0 && k >= iov->length) {
            k -= iov->length;
            ++iov;
            --count;
        }
        if (count > 0) {
            iov->base = static_cast<char*>(iov->base) + k;
            iov->length -= k;
        }
    }
    return int(total);
}

int Client::takeSocket(IKTTCPServerExt** server, zrsocket_t* socket) {
    if (!tcp_ || !socket) return ZR_EUNSUPP;
    sendHeldTail(false);  // its new owner may keep it open
    zrsocket_t s = sock_;
    if (!released_) {
        int rc = tcp_->detachSocket(&s);
        if (rc != 0) return rc;
    }
    sock_ = ZRSOCKET_INVALID;
    *socket = s;
    if (server) {
        tcp_->upref();
        *server = tcp_;
    }
    return 0;
}

int Client::releaseHTTPThread(IKTHTTPServerRequestExt** request,
                              IKTHTTPServerResponseExt** response) {
    if (!tcp_) return ZR_EUNSUPP;
    if (!request_ || !response_) return ZR_EBADSTATE;
    if (frag_ && frag_ != ownBuf_) {
        // The TCP server reuses its buffer for its next connection.
        char* copy = static_cast<char*>(malloc(fragCap_));
        if (!copy) return ZR_ENOMEM;
        memcpy(copy, frag_, fragLen_);
        free(ownBuf_);
        ownBuf_ = copy;
        frag_ = copy;
    }
    zrsocket_t s = ZRSOCKET_INVALID;
    int rc = tcp_->detachSocket(&s);
    if (rc != 0) return rc;
    if (s != sock_) {
        zrlog__print(kTag, ZRLOG_ERROR, "internal assertion: ts==m_s");
        return ZR_EFAULT;
    }
    released_ = true;
    if (request) {
        request_->upref();
        *request = request_;
    }
    if (response) {
        response_->upref();
        *response = response_;
    }
    return rc;
}

int Client::returnHTTPThread() {
    if (sock_ == ZRSOCKET_INVALID || !request_ || !response_ || !tcp_ || !released_) {
        zrlog__print(kTag, ZRLOG_ERROR,
                     "internal assertion: returnHTTPThread without a released exchange");
        return ZR_EBADSTATE;
    }
    int r = request_->consumeRemaining(0);
    if (r != 0) {
        response_->finish();
    } else {
        r = response_->finish();
    }
    if (r == 0 && !keepAlive_) r = ZR_ECONNRESET;
    Request* rq = request_;
    Response* rs = response_;
    request_ = nullptr;
    response_ = nullptr;
    released_ = false;
    frag_ = nullptr;
    fragOff_ = fragLen_ = fragCap_ = 0;
    zrsocket_t s = sock_;
    sock_ = ZRSOCKET_INVALID;
    if (r == 0) {
        method_ = 0;
        startUnit(0);
        r = tcp_->attachSocket(s);
        // No free record: the socket is still ours and nobody else will close it.
        if (r == ZR_ENOSPC) zrsocket_close(s);
    } else {
        zrsocket_close(s);
    }
    rs->dnref();
    rq->dnref();
    return r;
}

int Client::hasConnectionDied() {
    if (sock_ == ZRSOCKET_INVALID) {
        zrlog__print(kTag, ZRLOG_ERROR, "internal assertion: hasConnectionDied without a socket");
        return 1;
    }
    zrsocket_pollfd_s p = {sock_, 0x1b, 0};
    int rc = zrsocket_poll(&p, 1, 0);
    zrlog__print(kTag, ZRLOG_DEBUG, "+++ zrsocket_poll: %d, %#x", rc, unsigned(p.revents));
    if (rc != 0) {
        zrlog__print(kTag, ZRLOG_WARNING,
                     "+++ Client socket %lld (client path '%s') is broken/dead: %d, %#x",
                     (long long)zrsocket_getHandle(sock_), path_, rc, unsigned(p.revents));
        return 1;
    }
    return 0;
}

}  // namespace kthttp
