/*
 * Accepts TLS connections and feeds their decrypted bytes to a client made by another factory.
 * Each pass moves incoming bytes from the caller's buffer into the stream's raw store, from where
 * OpenSSL pulls them through a custom BIO, and the plain text gathers in the connection's own
 * buffer. That text is probed once to create the inner client, which is then offered it until it
 * stops consuming. The stream's flags decide whether a read past the held bytes reports retry,
 * answers nothing or waits on the socket, so they must be set and cleared around the right calls.
 */
#include "net/ktsslserver.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>

#include "core/ktproperties.h"
#include "runtime/zrerror.h"
#include "runtime/zrlog.h"
#include "runtime/zrthread.h"

namespace {

const char* kTag = "SSLS";
// The largest TLS record (header, 16 KiB of data and the most expansion TLS 1.2 allows), and
// room for one more TCP buffer behind a partial record.
constexpr size_t kRecordMax = 5 + 16384 + 2048;
// A pass finds less than one record left over, so a full TCP buffer still fits behind it.
constexpr size_t kRawCap = kRecordMax + KTTCPSERVER_BUFFER_SIZE;
// Decrypted bytes held for the inner client. It is also the most that its factory may ask to see
// before it recognises the protocol.
constexpr size_t kPlainCap = 4096;
// The limit for a single wait on the socket, not for a whole read or write: each time some bytes
// move, the next wait starts again from 30 seconds.
constexpr int kWaitMs = 30000;
const char* kDefaultChain = "/etc/ssl/wc_quillbox.crt";
const char* kDefaultKey = "/etc/ssl/private/wc_quillbox_np.key";

// Takes the oldest entry of this thread's OpenSSL error queue and throws the rest away. Clearing
// matters because SSL_get_error looks at that queue, so a leftover entry could turn a later plain
// retry into an error. Call it after SSL_get_error, not before.
std::string libraryError() {
    char text[256] = "";
    unsigned long e = ERR_get_error();
    ERR_error_string_n(e, text, sizeof text);
    ERR_clear_error();
    return text;
}

long long socketNumber(zrsocket_t s) {
    return static_cast<long long>(zrsocket_getHandle(s));
}

// Waits for the socket; 0 ready, -11 (ZR_ETIMEDOUT) or another negative on failure.
int waitFor(zrsocket_t s, uint16_t events) {
    // An interrupted poll starts over with the full time, so a wait may last longer than kWaitMs
    // when signals arrive.
    for (;;) {
        zrsocket_pollfd_s p{s, events, 0};
        int rc = zrsocket_poll(&p, 1, kWaitMs);
        if (rc == ZR_EINTR) continue;
        if (rc == 0) return ZR_ETIMEDOUT;
        return rc < 0 ? rc : 0;
    }
}

int g_appIndex = -1;
// The calling thread's current KTSSLContext; made by the first server that could be created.
std::atomic<zrthreadkey_s*> g_ctxKey{nullptr};
// Held while the key is created, so that two servers made at the same time cannot each store one.
// Readers only load the atomic and need no lock.
std::mutex g_ctxKeyLock;
BIO_METHOD* g_method = nullptr;
std::once_flag g_once;

class KTSSLStream;
// Declared ahead because initOnce registers these callbacks, while their bodies need the complete
// stream class.
int bioWrite(BIO* b, const char* data, int n);
int bioRead(BIO* b, char* data, int n);
long bioCtrl(BIO* b, int cmd, long num, void* ptr);

// Runs once per process, from the first server's constructor. If the method table or the index
// cannot be had, the globals show it and every server constructor stops before making a context,
// so creation fails cleanly.
void initOnce() {
    g_appIndex =
        SSL_get_ex_new_index(0, const_cast<char*>("ktsslserver"), nullptr, nullptr, nullptr);
    g_method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "KTSSL");
    if (!g_method) return;
    BIO_meth_set_write(g_method, bioWrite);
    BIO_meth_set_read(g_method, bioRead);
    BIO_meth_set_ctrl(g_method, bioCtrl);
    BIO_meth_set_create(g_method, [](BIO* b) {
        // OpenSSL refuses to read or write a BIO that is not marked initialised. There is nothing
        // else to set up here, as the stream attaches itself afterwards with BIO_set_data.
        BIO_set_init(b, 1);
        return 1;
    });
    BIO_meth_set_destroy(g_method, [](BIO*) { return 1; });
}

// One TLS session over a client socket.
class KTSSLStream : public KTObjImpl<IKTStream> {
  public:
    // Takes over the SSL object. The session and the BIO both keep a plain pointer back to this
    // stream without counting a reference, which holds because the stream frees the SSL in its
    // destructor. The socket is only used, never closed here.
    KTSSLStream(SSL* ssl, zrsocket_t sock) : ssl_(ssl), sock_(sock) {
        SSL_set_ex_data(ssl_, g_appIndex, this);
        BIO* bio = BIO_new(g_method);
        BIO_set_data(bio, this);
        // The same BIO serves both directions; SSL_set_bio then takes a single reference, and
        // SSL_free releases the BIO with the session.
        SSL_set_bio(ssl_, bio, bio);
    }
    ~KTSSLStream() override { SSL_free(ssl_); }

    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ || iid == KTTYPE_IID_IKTSTREAM)
            return KTObj__answer(this, out);
        return ZR_ENOENT;
    }
    // Used by the inner client for data beyond what it was offered. A result of 0 means either
    // that nothing is available now or that the peer has sent its close-notify; failures, and
    // reads before the handshake is done or after close, give ZR_EIO.
    int read(void* buf, int len) override {
        if (!accepted_ || closed_ || len <= 0) return ZR_EIO;
        if (quiet_) return 0;
        int r = SSL_read(ssl_, buf, len);
        if (r > 0) return r;
        int e = SSL_get_error(ssl_, r);
        if (e == SSL_ERROR_ZERO_RETURN || e == SSL_ERROR_WANT_READ) return 0;
        zrlog__print(kTag, ZRLOG_VERBOSE, "SSL read failed on socket [%lld]: %d %s",
                     socketNumber(sock_), e, libraryError().c_str());
        return ZR_EIO;
    }
    // OpenSSL's default mode returns success only when all of len is written, and rawWrite waits
    // for room instead of reporting retry, so a positive result is the full length and anything
    // else is final.
    int write(const void* buf, int len) override {
        if (closed_) return ZR_EIO;
        if (len <= 0) return 0;
        int r = SSL_write(ssl_, buf, len);
        if (r > 0) return r;
        zrlog__print(kTag, ZRLOG_VERBOSE, "SSL write failed on socket [%lld]: %s",
                     socketNumber(sock_), libraryError().c_str());
        return ZR_EIO;
    }
    int64_t seek(int64_t, int) override { return ZR_EUNSUPP; }
    int sync() override { return 0; }
    // Sends the close-notify without waiting for the peer's. It is skipped before the handshake is
    // complete, when OpenSSL does not allow SSL_shutdown, and on a second call. The session counts
    // as closed even when sending failed.
    int close() override {
        if (accepted_ && !closed_ && SSL_shutdown(ssl_) == -1)
            zrlog__print(kTag, ZRLOG_ERROR, "IO Error on shutdown: %s", libraryError().c_str());
        closed_ = true;
        return 0;
    }
    int64_t sendTo(IKTStream*, int64_t) override { return ZR_EUNSUPP; }

    // Bytes already held count first; past them a pass reports "retry" (the event loop gathers
    // the rest), while a handler reading a long body waits for the socket.
    int rawRead(BIO* b, char* out, int n) {
        // With 130 bytes held, of which 100 form whole records, a pass can take 100 and then gets
        // a retry, leaving the 30 byte fragment in place. A waiting handler may take all 130 and
        // go on from the socket.
        size_t avail = waiting_ ? rawLen_ : whole_;
        if (avail > 0) {
            size_t k = avail < size_t(n) ? avail : size_t(n);
            memcpy(out, raw_, k);
            memmove(raw_, raw_ + k, rawLen_ - k);
            rawLen_ -= k;
            // In waiting mode k may reach past the whole records, for example 130 taken when
            // whole_ is 100, so the count stops at 0 instead of wrapping around.
            whole_ = whole_ > k ? whole_ - k : 0;
            return int(k);
        }
        // The retry flag is what makes OpenSSL report SSL_ERROR_WANT_READ. Returning -1 without
        // it, as the socket failures below do, makes the operation fail for good.
        if (!waiting_) {
            BIO_set_retry_read(b);
            return -1;
        }
        // Bytes go straight from the socket into OpenSSL's buffer without passing through raw_,
        // which is empty by now. The receive is tried first, and the wait comes only when it has
        // nothing to give.
        for (;;) {
            int r = zrsocket_recv(sock_, out, size_t(n), 0);
            if (r >= 0) return r;
            if (r != ZR_ETIMEDOUT && r != ZR_EAGAIN && r != ZR_EINTR) {
                zrlog__print(kTag, ZRLOG_VERBOSE, "LOWREAD_NF: recv(%d) failed: %d (%d)", n, r, r);
                return -1;
            }
            int w = waitFor(sock_, ZRSOCKET_POLLIN);
            if (w == ZR_ETIMEDOUT) {
                zrlog__print(kTag, ZRLOG_VERBOSE,
                             "LOWREAD_NF: Timeout waiting for data on connection...");
                return -1;
            }
            if (w < 0) {
                zrlog__print(kTag, ZRLOG_ERROR, "LOWREAD_NF: zrsocket_poll failed: %d!", w);
                return -1;
            }
        }
    }
    // Returns n only when every byte is sent. A full send buffer is waited out here, even during
    // the handshake, so OpenSSL never has to repeat a partial write.
    int rawWrite(const char* data, int n) {
        int off = 0;
        while (off < n) {
            int r = zrsocket_send(sock_, data + off, size_t(n - off), 0);
            if (r > 0) {
                off += r;
                continue;
            }
            if (r != ZR_ETIMEDOUT && r != ZR_EAGAIN && r != ZR_EINTR) {
                zrlog__print(kTag, ZRLOG_VERBOSE, "LOWWRITE: send(%d) failed: %d (%d)", n - off, r,
                             r);
                return -1;
            }
            int w = waitFor(sock_, ZRSOCKET_POLLOUT);
            if (w == ZR_ETIMEDOUT) {
                zrlog__print(kTag, ZRLOG_VERBOSE,
                             "LOWWRITE: Timeout waiting to write on connection: %d", w);
                return -1;
            }
            if (w < 0) {
                zrlog__print(kTag, ZRLOG_ERROR, "LOWWRITE: zrsocket_poll failed: %d!", w);
                return -1;
            }
        }
        return n;
    }

    SSL* ssl_;
    zrsocket_t sock_;
    unsigned char raw_[kRawCap];
    // At all times whole_ <= rawLen_ <= kRawCap. Reads lower both counts, and only
    // notifyIncomingData raises them.
    size_t rawLen_ = 0;
    // How many of the held bytes are whole records. Only those are handed over during a pass,
    // so OpenSSL never holds part of a record and the held bytes always start at a record
    // header, which is what isReady reads.
    size_t whole_ = 0;
    bool waiting_ = false;  // a handler reads past the held bytes: wait for the socket
    bool quiet_ = false;    // reads answer "nothing now" while a protocol client is made
    // Set once SSL_accept succeeds and never cleared. Until then each pass continues the handshake
    // from where it stopped.
    bool accepted_ = false;
    bool closed_ = false;
    int verified_ = 0;  // 1 verified, -1 verification failed
};

int bioWrite(BIO* b, const char* data, int n) {
    return static_cast<KTSSLStream*>(BIO_get_data(b))->rawWrite(data, n);
}
int bioRead(BIO* b, char* data, int n) {
    // A retry flag left from an earlier read would make a real failure or end of data look like
    // "try again later", so each read starts without it.
    BIO_clear_retry_flags(b);
    return static_cast<KTSSLStream*>(BIO_get_data(b))->rawRead(b, data, n);
}
long bioCtrl(BIO*, int cmd, long, void*) {
    // Nothing is buffered in the BIO itself: no pending bytes either way, never at an end.
    if (cmd == BIO_CTRL_EOF || cmd == BIO_CTRL_PENDING || cmd == BIO_CTRL_WPENDING) return 0;
    // The range includes BIO_CTRL_FLUSH, which OpenSSL issues during the handshake and treats as
    // failed unless the answer is positive.
    return cmd >= 1 && cmd <= 13 ? 1 : 0;
}

// OpenSSL calls this for the certificates of the client's chain, possibly several times in one
// handshake. A success counts only while no verdict exists and a failure overwrites any, so one
// bad link leaves verified_ at -1 whatever comes before or after it.
int verifyPeer(int ok, X509_STORE_CTX* store) {
    zrlog__print(kTag, ZRLOG_VERBOSE3, "Verifying SSL certificate of peer...");
    auto* ssl =
        static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* s = ssl ? static_cast<KTSSLStream*>(SSL_get_ex_data(ssl, g_appIndex)) : nullptr;
    if (ok > 0) {
        if (s && s->verified_ == 0) s->verified_ = 1;
    } else {
        char subject[256] = "", issuer[256] = "";
        X509* cert = X509_STORE_CTX_get_current_cert(store);
        if (cert) {
            X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof subject);
            X509_NAME_oneline(X509_get_issuer_name(cert), issuer, sizeof issuer);
        }
        int err = X509_STORE_CTX_get_error(store);
        zrlog__print(kTag, ZRLOG_INFO, "Error with certificate at depth: %i",
                     X509_STORE_CTX_get_error_depth(store));
        zrlog__print(kTag, ZRLOG_INFO, "    subject: %s", subject);
        zrlog__print(kTag, ZRLOG_INFO, "    issuer:  %s", issuer);
        zrlog__print(kTag, ZRLOG_INFO, "    error:   %i:%s", err,
                     X509_verify_cert_error_string(err));
        if (s) s->verified_ = -1;
    }
    // The handshake goes on: handlers decide what an unverified client may do.
    return 1;
}

// The length of the whole records at the start of the bytes.
size_t wholeRecords(const unsigned char* p, size_t n) {
    size_t off = 0;
    // Each header holds the payload length in its bytes 3 and 4, high byte first. With payloads of
    // 10 and 20 and 30 bytes held, the first record ends at 15, the second would end at 40, and
    // the result is 15.
    while (off + 5 <= n) {
        size_t len = 5 + ((size_t(p[off + 3]) << 8) | p[off + 4]);
        if (off + len > n) break;
        off += len;
    }
    return off;
}

// Whether the bytes (a, then b) hold a whole TLS record, or more than a record may take.
bool recordHeld(const unsigned char* a, size_t an, const unsigned char* b, size_t bn) {
    size_t total = an + bn;
    if (total < 5) return false;
    // Indexes both pieces as one run, since the header may be split between them: with 3 bytes in
    // a, the length comes from b[0] and b[1].
    auto at = [&](size_t i) { return i < an ? a[i] : b[i - an]; };
    size_t len = 5 + ((size_t(at(3)) << 8) | at(4));
    // Length bytes 2 and 0 mean 512 of payload, so 517 bytes must be present. A length above the
    // maximum counts as held at once, because waiting for it could outgrow the buffer; the pass
    // then lets OpenSSL reject it.
    return len > kRecordMax || total >= len;
}

// A view of one session, made on the stack of its pass: counts no references.
class KTSSLContext final : public IKTSSLContext {
  public:
    explicit KTSSLContext(KTSSLStream* s) : s_(s) {}
    int32_t upref() override { return 1; }
    int32_t dnref() override { return 1; }
    int getifc(unsigned iid, void** out) override {
        if (iid != KTTYPE_IID_IKTOBJ || !out) return ZR_ENOENT;
        *out = static_cast<IKTObj*>(this);
        return 0;
    }
    int hasPeerCertificate() override { return SSL_get0_peer_certificate(s_->ssl_) ? 1 : 0; }
    int isPeerVerified() override { return s_->verified_ == 1 ? 1 : 0; }
    int getPeerSubject(char* buffer, size_t length) override {
        X509* cert = SSL_get0_peer_certificate(s_->ssl_);
        return cert ? name(X509_get_subject_name(cert), buffer, length) : ZR_ENOENT;
    }
    int getPeerIssuer(char* buffer, size_t length) override {
        X509* cert = SSL_get0_peer_certificate(s_->ssl_);
        return cert ? name(X509_get_issuer_name(cert), buffer, length) : ZR_ENOENT;
    }

  private:
    static int name(X509_NAME* n, char* buffer, size_t length) {
        // OpenSSL takes the size as an int, and with a null buffer it would allocate the text
        // itself, so both cases are turned away first. A name too long for the buffer is cut to
        // fit.
        if (!n || !buffer || length == 0 || length > size_t(INT_MAX)) return ZR_ENOENT;
        return X509_NAME_oneline(n, buffer, int(length)) ? 0 : ZR_ENOENT;
    }
    KTSSLStream* s_;
};

// Makes a session the thread's current context for one pass.
class CurrentContext {
  public:
    explicit CurrentContext(KTSSLStream* s) : ctx_(s) {
        if (zrthreadkey_s* key = g_ctxKey.load()) zrthreadkey__set(key, &ctx_);
    }
    ~CurrentContext() {
        if (zrthreadkey_s* key = g_ctxKey.load()) zrthreadkey__set(key, nullptr);
    }
    CurrentContext(const CurrentContext&) = delete;
    CurrentContext& operator=(const CurrentContext&) = delete;

  private:
    KTSSLContext ctx_;
};

// Joins one stream to one inner client. The constructor retains the server and the next factory
// but takes over the caller's reference to the stream.
class KTSSLServerClient : public KTObjImpl<IKTTCPServerClient> {
  public:
    KTSSLServerClient(KTSSLStream* stream, IKTTCPServer* tcp, IKTTCPServerClientFactory* next)
        : stream_(stream),
          tcp_(KTRef<IKTTCPServer>::retain(tcp)),
          next_(KTRef<IKTTCPServerClientFactory>::retain(next)) {}
    ~KTSSLServerClient() override {
        // The inner client goes first because it was made over the stream and may still use it
        // while being destroyed.
        if (inner_) inner_->dnref();
        stream_->dnref();
    }
    int getifc(unsigned, void**) override { return ZR_ENOENT; }

    // The new bytes are still in the caller's buffer, so they are judged together with the
    // fragment in raw_. There is no lock here: the caller must not run this while a pass changes
    // the same buffers.
    int isReady(const char* buffer, size_t length, int* msDeadline) override {
        if (recordHeld(stream_->raw_, stream_->rawLen_,
                       reinterpret_cast<const unsigned char*>(buffer), length))
            return 1;
        // A partial request inside the session keeps its own deadline.
        if (inner_ && plainLen_ > 0) return inner_->isReady(plain_, plainLen_, msDeadline);
        return 0;
    }

    int notifyIncomingData(char* buffer, size_t, size_t* length) override {
        KTSSLStream* s = stream_;
        // Takes what fits and moves the remainder to the front of the caller's buffer, with
        // *length telling how much is left for a later pass.
        size_t take = kRawCap - s->rawLen_ < *length ? kRawCap - s->rawLen_ : *length;
        memcpy(s->raw_ + s->rawLen_, buffer, take);
        memmove(buffer, buffer + take, *length - take);
        s->rawLen_ += take;
        *length -= take;
        s->whole_ = wholeRecords(s->raw_, s->rawLen_);
        // With length bytes 255 and 255 the record would take 65540 bytes, which never fits. Were
        // whole_ left at 0, OpenSSL would only see a retry while isReady kept answering 1.
        if (s->whole_ == 0 && s->rawLen_ >= 5 &&
            5 + ((size_t(s->raw_[3]) << 8) | s->raw_[4]) > kRecordMax)
            s->whole_ = s->rawLen_;  // no valid record: OpenSSL refuses it
        long long sn = socketNumber(s->sock_);
        CurrentContext current(s);
        if (!s->accepted_) {
            int r = SSL_accept(s->ssl_);
            if (r <= 0) {
                int e = SSL_get_error(s->ssl_, r);
                if (e == SSL_ERROR_WANT_READ) return 0;  // the rest of the handshake comes later
                zrlog__print(kTag, ZRLOG_WARNING, "accept failed  on socket [%lld] %s!", sn,
                             libraryError().c_str());
                return ZR_EIO;
            }
            s->accepted_ = true;
            zrlog__print(kTag, ZRLOG_VERBOSE3, "SSL Connection complete using cipher: %s",
                         SSL_get_cipher(s->ssl_));
        }
        // Decrypts until the plain buffer is full or the whole records run out. waiting_ is still
        // false here, so the end of the held bytes shows as WANT_READ and the pool thread does not
        // block.
        while (plainLen_ < kPlainCap) {
            int r = SSL_read(s->ssl_, plain_ + plainLen_, int(kPlainCap - plainLen_));
            if (r > 0) {
                plainLen_ += size_t(r);
                continue;
            }
            int e = SSL_get_error(s->ssl_, r);
            if (e == SSL_ERROR_WANT_READ) break;
            if (e == SSL_ERROR_ZERO_RETURN) {
                zrlog__print(kTag, ZRLOG_VERBOSE,
                             "Received Close-Notify from Peer on socket [%lld]", sn);
                return ZR_ENOCONN;
            }
            zrlog__print(kTag, ZRLOG_VERBOSE, "SSL read failed on socket [%lld]: %s", sn,
                         libraryError().c_str());
            return ZR_EIO;
        }
        if (plainLen_ == 0) return 0;
        if (!inner_) {
            if (!next_) return ZR_EINVAL;
            int rc = next_->probe(plain_, plainLen_);
            // ZR_EAGAIN means the factory needs more bytes to decide. That is granted only while
            // there is room: with all 4096 bytes in use no more could ever be added, so the
            // connection is refused.
            if (rc == ZR_EAGAIN) return plainLen_ < kPlainCap ? 0 : ZR_EINVAL;
            if (rc != 0) return rc;
            zrlog__print(kTag, ZRLOG_VERBOSE,
                         "Attempting to create new client with SSL-wrapped stream on socket[%lld]",
                         sn);
            // Made empty (the stream has nothing more now); the held bytes are offered below.
            s->quiet_ = true;
            rc = next_->createClientFromBuffer(&inner_, tcp_.get(), s->sock_, s, plain_, kPlainCap,
                                               0);
            s->quiet_ = false;
            if (rc != 0 || !inner_) return rc != 0 ? rc : ZR_EINVAL;
        }
        // From here the inner client may read a body through the stream, so reads may block. The
        // flag must be cleared before the next pass, or decrypting would wait on the socket for a
        // partial record.
        s->waiting_ = true;
        int rc = 0;
        for (;;) {
            // Goes on while the client consumes something. Two requests of 150 bytes in one buffer
            // take plainLen_ from 300 to 150 to 0; an incomplete one leaves it unchanged and stays
            // for the next pass.
            size_t before = plainLen_;
            rc = inner_->notifyIncomingData(plain_, kPlainCap, &plainLen_);
            if (rc != 0 || plainLen_ == 0 || plainLen_ == before) break;
        }
        s->waiting_ = false;
        return rc;
    }

  private:
    KTSSLStream* stream_;
    KTRef<IKTTCPServer> tcp_;
    KTRef<IKTTCPServerClientFactory> next_;
    IKTTCPServerClient* inner_ = nullptr;
    char plain_[kPlainCap];
    size_t plainLen_ = 0;
};

// The factory the TCP server calls for new connections. mutex_ guards ctx_ and next_, which
// shutdown clears while other threads may be creating clients.
class KTSSLServer : public KTObjImpl<IKTTCPServerClientFactory> {
  public:
    // Reports failure by leaving ctx_ null, which ok() shows to the creator. The early returns are
    // fine for the destructor, as the mutex already exists and shutdown accepts a null context.
    KTSSLServer(const KTSSLServerSettings& s, IKTTCPServerClientFactory* next)
        : next_(KTRef<IKTTCPServerClientFactory>::retain(next)), always_(s.alwaysgetcert) {
        zrmutex__new_named(&mutex_, "ktsslserver");
        std::call_once(g_once, initOnce);
        if (!g_method || g_appIndex < 0) return;
        ctx_ = SSL_CTX_new(TLS_server_method());
        if (!ctx_) {
            zrlog__print(kTag, ZRLOG_ERROR, "Error: %s", libraryError().c_str());
            return;
        }
        // Older protocol versions have known weaknesses: only TLS 1.2 and 1.3 are spoken.
        SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
        // A chain file wins over a single certificate: with both set, ssl_cert is ignored, and the
        // default chain is used only when neither is given.
        std::string chain = s.ssl_chain, cert = s.ssl_chain.empty() ? s.ssl_cert : "";
        if (chain.empty() && cert.empty()) {
            zrlog__print(kTag, ZRLOG_VERBOSE2, "No ssl_chain or ssl_cert specified, guessing!");
            chain = kDefaultChain;
        }
        std::string key = s.ssl_key.empty() ? kDefaultKey : s.ssl_key;
        bool ok;
        if (!cert.empty()) {
            zrlog__print(kTag, ZRLOG_INFO, "Reading certificate file: %s", cert.c_str());
            ok = SSL_CTX_use_certificate_file(ctx_, cert.c_str(), SSL_FILETYPE_PEM) == 1;
            if (!ok)
                zrlog__print(kTag, ZRLOG_ERROR, "Failed reading certificate file: %s",
                             cert.c_str());
        } else {
            zrlog__print(kTag, ZRLOG_INFO, "Reading certificate chain: %s", chain.c_str());
            ok = SSL_CTX_use_certificate_chain_file(ctx_, chain.c_str()) == 1;
            if (!ok)
                zrlog__print(kTag, ZRLOG_ERROR, "Failed reading certificate chain: %s",
                             chain.c_str());
        }
        if (ok) {
            // Loaded after the certificate, because OpenSSL then checks that the two belong
            // together and fails here on a mismatch.
            ok = SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) == 1;
            if (!ok) zrlog__print(kTag, ZRLOG_ERROR, "Failed reading key file: %s", key.c_str());
        }
        if (!ok) {
            zrlog__print(kTag, ZRLOG_ERROR, "Error: %s", libraryError().c_str());
            SSL_CTX_free(ctx_);
            ctx_ = nullptr;
            return;
        }
        const char* caFile = s.ssl_cafile.empty() ? nullptr : s.ssl_cafile.c_str();
        const char* caPath = s.ssl_capath.empty() ? nullptr : s.ssl_capath.c_str();
        // A failure is only logged: the server still starts, but client certificates that depend
        // on these files will not verify.
        if ((caFile || caPath) && SSL_CTX_load_verify_locations(ctx_, caFile, caPath) != 1)
            zrlog__print(kTag, ZRLOG_WARNING, "Error: %s", libraryError().c_str());
        // No client certificate is requested by default; createClient turns the request on for
        // single sessions.
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, verifyPeer);
        // OpenSSL needs this context to resume sessions when peer verification is on. The last
        // argument is the length of the text and must change with it.
        SSL_CTX_set_session_id_context(ctx_, reinterpret_cast<const unsigned char*>("QUILLBOX"), 8);
    }
    ~KTSSLServer() override {
        shutdown();
        zrmutex__destroy(mutex_);
    }
    bool ok() const { return ctx_ != nullptr; }

    // Sessions already made keep the context alive through their own SSL objects.
    int shutdown() {
        SSL_CTX* ctx;
        KTRef<IKTTCPServerClientFactory> next;
        {
            // The members are only detached under the lock. Freeing the context and dropping the
            // factory, whose destructor may run other code, happen after it is released.
            ZRMutexLock lock(mutex_);
            ctx = ctx_;
            ctx_ = nullptr;
            next = std::move(next_);
        }
        if (ctx) SSL_CTX_free(ctx);
        return 0;
    }

    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ) return KTObj__answer(this, out);
        return ZR_ENOENT;
    }
    const char* getName() override { return "SSL"; }
    // A record starting 22, 3, 1 passes on its third byte alone. One starting 22, 3, 3 needs six
    // bytes, as the handshake type 1 of a ClientHello follows the five byte header. Plain text
    // such as "GET" matches neither.
    int probe(const char* bytes, size_t length) override {
        auto* b = reinterpret_cast<const unsigned char*>(bytes);
        if (length >= 3 && b[2] == 1) return 0;
        if (length >= 6 && b[0] == 22 && b[5] == 1) return 0;
        return ZR_EINVAL;
    }
    int createClientFromBuffer(IKTTCPServerClient**, IKTTCPServer*, zrsocket_t, IKTStream*, char*,
                               size_t, size_t) override {
        return ZR_EUNSUPP;
    }
    int createClient(IKTTCPServerClient** out, IKTTCPServer* server, zrsocket_t socket,
                     const zrsockaddr_s*, int) override {
        SSL* ssl;
        KTRef<IKTTCPServerClientFactory> next;
        {
            // Creating the session and retaining the next factory under one lock means shutdown
            // cannot come between them. SSL_new takes its own reference on the context, which may
            // then be freed at any time.
            ZRMutexLock lock(mutex_);
            if (!ctx_) return ZR_EINVAL;
            ssl = SSL_new(ctx_);
            next = KTRef<IKTTCPServerClientFactory>::retain(next_.get());
        }
        if (!ssl) return ZR_ENOMEM;
        zrsockaddr_s local{};
        int n = ZRSOCKADDR_LEN;
        if (zrsocket_getsockname(socket, &local, &n) == 0 && local.family == ZRSOCKET_FAMILY_IPV4) {
            // The port is stored high byte first, so 1 and 187 give 443, and the four address
            // bytes follow it.
            int port = (local.data[0] << 8) | local.data[1];
            const unsigned char* ip = local.data + 2;
            bool tunnel = ip[0] == 10 && ip[1] == 67 && ip[2] == 101 && ip[3] == 1;
            // Port 8443 always asks for a certificate; port 443 does so only with the setting on
            // or on the one fixed local address. SSL_VERIFY_PEER alone lets a client without a
            // certificate connect, so handlers must check hasPeerCertificate and isPeerVerified.
            if (always_ || port != 443 || tunnel) {
                zrlog__print(kTag, ZRLOG_INFO,
                             "SSL connection on ip %u.%u.%u.%u port %d -- enable VERIFY_PEER",
                             ip[0], ip[1], ip[2], ip[3], port);
                SSL_set_verify(ssl, SSL_VERIFY_PEER, verifyPeer);
            }
        }
        auto* stream = new KTSSLStream(ssl, socket);
        auto* client = new KTSSLServerClient(stream, server, next.get());
        if (out)
            *out = client;
        else
            client->dnref();
        return 0;
    }

  private:
    SSL_CTX* ctx_ = nullptr;
    zrmutex_s* mutex_ = nullptr;
    KTRef<IKTTCPServerClientFactory> next_;
    bool always_;
};

}  // namespace

int KTSSLServer__new(IKTTCPServerClientFactory** out, const KTSSLServerSettings* settings,
                     IKTTCPServerClientFactory* next) {
    if (!out || !settings) return ZR_EINVAL;
    *out = nullptr;
    auto* s = new KTSSLServer(*settings, next);
    if (!s->ok()) {
        s->dnref();
        return ZR_EINVAL;
    }
    {
        std::lock_guard<std::mutex> lock(g_ctxKeyLock);
        zrthreadkey_s* key = nullptr;
        // A failure here does not stop the server: sessions run without a current context, and the
        // next server created tries again.
        if (!g_ctxKey.load() && zrthreadkey__new(&key, nullptr) == 0) g_ctxKey.store(key);
    }
    *out = s;
    return 0;
}

int KTSSLServer__newFromProperties(IKTTCPServerClientFactory** out, KTProperties* store,
                                   IKTTCPServerClientFactory* next) {
    auto text = [store](const char* name) {
        char value[128] = "";
        if (!store || store->getString(name, value, sizeof value) < 0) return std::string();
        return std::string(value);
    };
    KTSSLServerSettings settings;
    settings.ssl_chain = text("ssl_chain");
    settings.ssl_cert = text("ssl_cert");
    settings.ssl_key = text("ssl_key");
    settings.ssl_cafile = text("ssl_cafile");
    settings.ssl_capath = text("ssl_capath");
    std::string always = text("alwaysgetcert");
    // The test for empty text is needed because strchr also finds the terminating zero, so an
    // unset value would otherwise count as true. "yes" gives true, "0" and "on" give false.
    settings.alwaysgetcert = !always.empty() && strchr("1TtYy", always[0]) != nullptr;
    return KTSSLServer__new(out, &settings, next);
}

int KTSSLServer__shutdown(IKTTCPServerClientFactory* server) {
    // The cast gives null for a null pointer and for a factory of another class, so both end in
    // ZR_EINVAL.
    auto* s = dynamic_cast<KTSSLServer*>(server);
    return s ? s->shutdown() : ZR_EINVAL;
}

int KTSSLServer__getCurrentContext(IKTSSLContext** out) {
    if (!out) return ZR_EINVAL;
    *out = nullptr;
    // Before the first server exists there is no key, which is answered like a thread without a
    // session.
    zrthreadkey_s* key = g_ctxKey.load();
    auto* ctx = key ? static_cast<IKTSSLContext*>(zrthreadkey__get(key)) : nullptr;
    if (!ctx) return ZR_ENOENT;
    *out = ctx;
    return 0;
}
