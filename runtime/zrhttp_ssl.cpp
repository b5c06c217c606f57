// TLS for the HTTP client: a BIO over the runtime's socket, a verifying client context, and the
// provider operations the connection calls.
#include "runtime/zrhttp_ssl.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "runtime/zrerror.h"
#include "runtime/zrlog.h"
#include "runtime/zrthread.h"

namespace {

const char* kTag = "ZRHTTPSSL";
const int kDefaultIoMs = 30000;

// The context from which startTls makes each TLS object. g_lock guards the pointer:
// zrhttp_ssl__reinit swaps it and zrhttp_ssl__cleanup clears it while other threads may be opening
// connections.
SSL_CTX* g_ctx = nullptr;
// Created by the first zrhttp_ssl__init and, like g_method, kept through zrhttp_ssl__cleanup, so a
// later init reuses both.
zrmutex_s* g_lock = nullptr;
BIO_METHOD* g_method = nullptr;
bool g_initialised = false;

// Per-connection TLS state, held in ZRHTTPLowConn_s::impl from zrhttp_ssl__attach until
// lowDestroy. A null ssl means there is no TLS session, and the read, write and pending calls then
// answer ZR_ENOCONN.
struct SslConn {
    SSL* ssl;
    // Set by bioRead when its poll runs out and read by lowRead, because the TLS library reports
    // only a general failure and would lose the reason.
    bool timedOut;
};

ZRHTTPLowConnection_t g_provider = {zrhttp_ssl__match, zrhttp_ssl__attach};

// Drains the calling thread's OpenSSL error queue into the log. Emptying it matters as much as
// printing: SSL_get_error looks at this queue, so a leftover entry could make a later, unrelated
// call look failed.
void logErrorQueue() {
    unsigned long e;
    const char* file = nullptr;
    int line = 0;
    while ((e = ERR_get_error_all(&file, &line, nullptr, nullptr, nullptr)) != 0) {
        char text[121];
        ERR_error_string_n(e, text, sizeof text);
        zrlog__print("SSL", ZRLOG_WARNING, "file: %s line: %d string: %s!\n", file ? file : "?",
                     line, text);
    }
}

// Maps an unset time-out to the default: 0 or a negative value gives 30000 ms, 5000 stays 5000.
// The connect wait uses it as well as the two BIO polls.
int ioMs(int ms) {
    return ms > 0 ? ms : kDefaultIoMs;
}

// On the event thread of an asynchronous connection nothing waits: the socket event says when
// to try again. A response handler on a pool thread waits as a blocking connection does.
bool nonBlocking(const ZRHTTPConnection_s* c) {
    // Evaluated on every BIO call, so one TLS object can serve the event thread and a handler
    // thread in turn as onthr changes.
    return c->em && !c->onthr;
}

bool wouldBlock(int rc) {
    return rc == ZR_ETIMEDOUT || rc == ZR_EAGAIN;
}

// BIO over the connection's socket: each read or write first polls with the connection's
// time-out (30 s when it has none), so a silent peer cannot hold a thread forever.
int bioRead(BIO* bio, char* buffer, int length) {
    auto* low = static_cast<ZRHTTPLowConn_s*>(BIO_get_data(bio));
    ZRHTTPConnection_s* c = low->connection;
    // Retry flags persist on the BIO between calls. A stale one would make SSL_get_error report
    // "want read" or "want write" for what is really a hard failure.
    BIO_clear_retry_flags(bio);
    if (!buffer || length <= 0) return 0;
    if (nonBlocking(c)) {
        int n = zrsocket_recv(c->sock, buffer, size_t(length), 0);
        if (n >= 0) return n;
        if (wouldBlock(n)) {
            // This flag turns the -1 into SSL_ERROR_WANT_READ, which lowHandshake maps to 1,
            // lowPending to 0 and lowRead to ZR_ETIMEDOUT. Without it a socket with no data yet
            // would count as a broken connection.
            BIO_set_retry_read(bio);
        } else {
            zrlog__print("ZRHTTP", ZRLOG_ERROR, "LOWREAD_NF: recv(%d) failed: %d (%d)\n", length, n,
                         0);
        }
        return -1;
    }
    for (;;) {
        // The time-out bounds one wait for readiness, not a whole SSL_read, which may call this
        // function several times to collect a record.
        zrsocket_pollfd_s p{c->sock, ZRSOCKET_POLLIN, 0};
        int rc = zrsocket_poll(&p, 1, ioMs(c->rtimeout));
        if (rc == ZR_EINTR) continue;
        if (rc == 0) {
            zrlog__print("ZRHTTP", ZRLOG_WARNING,
                         "LOWREAD_NF: Timeout waiting for data on connection...\n");
            // No retry flag is set here, so the TLS library treats the time-out as final and a
            // blocking handshake ends instead of repeating. The field tells lowRead why.
            static_cast<SslConn*>(low->impl)->timedOut = true;
            return -1;
        }
        if (rc < 0) {
            zrlog__print("ZRHTTP", ZRLOG_ERROR, "LOWREAD_NF: zrsocket_poll failed: %d!\n", rc);
            return -1;
        }
        zrlog__print("ZRHTTP", ZRLOG_DEBUG, "LOWREAD_NF: Socket readable...\n");
        int n = zrsocket_recv(c->sock, buffer, size_t(length), 0);
        // Readiness can be gone by the time of the recv, so these codes lead back to the poll
        // rather than to an error. A result of 0, the end of the stream, is returned as it is.
        if (n == ZR_ETIMEDOUT || n == ZR_EAGAIN) continue;
        if (n < 0)
            zrlog__print("ZRHTTP", ZRLOG_ERROR, "LOWREAD_NF: recv(%d) failed: %d (%d)\n", length, n,
                         0);
        return n;
    }
}

int bioWrite(BIO* bio, const char* buffer, int length) {
    auto* low = static_cast<ZRHTTPLowConn_s*>(BIO_get_data(bio));
    ZRHTTPConnection_s* c = low->connection;
    BIO_clear_retry_flags(bio);
    if (length < 1) return 0;
    if (nonBlocking(c)) {
        int n = zrsocket_send(c->sock, buffer, size_t(length), 0);
        if (n >= 0) return n;
        if (wouldBlock(n)) {
            // The write counterpart of the retry flag in bioRead: SSL_get_error then gives
            // SSL_ERROR_WANT_WRITE, so lowHandshake returns 2 and lowWrite ZR_ETIMEDOUT.
            BIO_set_retry_write(bio);
        } else {
            zrlog__print("HTTP", ZRLOG_ERROR, "LOWWRITE: send(%d) x %d failed: %d (%d)\n", length,
                         0, n, 0);
        }
        return -1;
    }
    for (;;) {
        zrsocket_pollfd_s p{c->sock, ZRSOCKET_POLLOUT, 0};
        int rc = zrsocket_poll(&p, 1, ioMs(c->wtimeout));
        if (rc == ZR_EINTR) continue;
        if (rc == 0) {
            zrlog__print("HTTP", ZRLOG_WARNING,
                         "LOWWRITE: Timeout waiting to write on connection: %d\n", length);
            return -1;
        }
        if (rc < 0) {
            zrlog__print("HTTP", ZRLOG_ERROR, "LOWWRITE: zrsocket_poll failed: %d!\n", rc);
            return -1;
        }
        zrlog__print("HTTP", ZRLOG_DEBUG, "LOWWRITE: Socket writable...\n");
        int n = zrsocket_send(c->sock, buffer, size_t(length), 0);
        if (n == ZR_ETIMEDOUT || n == ZR_EAGAIN) continue;
        if (n < 0)
            zrlog__print("HTTP", ZRLOG_ERROR, "LOWWRITE: send(%d) x %d failed: %d (%d)\n", length,
                         0, n, 0);
        return n;
    }
}

// Flush must report success even though nothing is buffered here: the TLS library flushes its BIO
// during the handshake and takes 0 as a failure. Other commands are answered 0, meaning
// unsupported.
long bioCtrl(BIO*, int cmd, long, void*) {
    return (cmd == BIO_CTRL_FLUSH || cmd == BIO_CTRL_DUP) ? 1 : 0;
}

int bioCreate(BIO* bio) {
    // OpenSSL refuses reads and writes on a BIO that is not marked initialised. The connection
    // pointer itself is attached later, by BIO_set_data in startTls.
    BIO_set_init(bio, 1);
    return 1;
}

// Nothing is freed, because the BIO's data pointer is the ZRHTTPLowConn_s, which the BIO only
// borrows and lowDestroy deletes.
int bioDestroy(BIO*) {
    return 1;
}

int verifyCallback(int ok, X509_STORE_CTX* store) {
    zrlog__print(kTag, ZRLOG_VERBOSE3, "Verifying SSL certificate of peer...\n");
    if (!ok) {
        char subject[256] = "", issuer[256] = "";
        // Some verification errors have no current certificate; subject and issuer are then logged
        // as empty strings.
        X509* cert = X509_STORE_CTX_get_current_cert(store);
        if (cert) {
            X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof subject);
            X509_NAME_oneline(X509_get_issuer_name(cert), issuer, sizeof issuer);
        }
        int err = X509_STORE_CTX_get_error(store);
        zrlog__print(kTag, ZRLOG_INFO, "Error with certificate at depth: %i\n",
                     X509_STORE_CTX_get_error_depth(store));
        zrlog__print(kTag, ZRLOG_INFO, "    subject: %s\n", subject);
        zrlog__print(kTag, ZRLOG_INFO, "    issuer:  %s\n", issuer);
        zrlog__print(kTag, ZRLOG_INFO, "    error:   %i:%s\n", err,
                     X509_verify_cert_error_string(err));
    }
    return ok;  // the library's verdict: an unverified peer ends the handshake
}

// Builds a complete client context that the caller owns, or returns null. Since it never touches
// g_ctx, a bad CA path during zrhttp_ssl__reinit leaves the working context in place.
SSL_CTX* newContext(const char* caFile, const char* caFolder) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) return nullptr;
    // A server that offers nothing newer than TLS 1.1 fails the handshake.
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, verifyCallback);
    SSL_CTX_set_default_verify_paths(ctx);
    // The given CA file or folder adds to the default paths loaded above and does not replace
    // them. An empty string counts as not given, and with neither given this step is skipped.
    if ((caFile && *caFile) || (caFolder && *caFolder)) {
        if (SSL_CTX_load_verify_locations(ctx, caFile && *caFile ? caFile : nullptr,
                                          caFolder && *caFolder ? caFolder : nullptr) != 1) {
            zrlog__print(kTag, ZRLOG_ERROR, "Failed loading CA locations '%s' '%s'\n",
                         caFile ? caFile : "", caFolder ? caFolder : "");
            logErrorQueue();
            SSL_CTX_free(ctx);
            return nullptr;
        }
    }
    return ctx;
}

// Frees the TLS object, its BIO and both structures, but leaves the socket alone; closing that is
// the work of lowClose or of the connection's event.
int lowDestroy(ZRHTTPLowConn_s* low) {
    auto* s = static_cast<SslConn*>(low->impl);
    if (s->ssl) SSL_free(s->ssl);
    delete s;
    delete low;
    return 0;
}

// Ends the TLS session and may be called repeatedly, since ssl and sock are reset once released.
// lowConnect relies on this to clear an earlier attempt before starting anew.
int lowClose(ZRHTTPLowConn_s* low) {
    auto* s = static_cast<SslConn*>(low->impl);
    ZRHTTPConnection_s* c = low->connection;
    if (s->ssl) {
        // close_notify is sent only after a finished handshake and while the socket is still open.
        // The result is ignored, so the peer's own close_notify is not waited for, and the error
        // queue is cleared below.
        if (c->sock != ZRSOCKET_INVALID && SSL_is_init_finished(s->ssl)) SSL_shutdown(s->ssl);
        SSL_free(s->ssl);
        s->ssl = nullptr;
        ERR_clear_error();
    }
    // An asynchronous connection's socket belongs to its event, which closes it.
    if (c->em) return 0;
    if (c->sock != ZRSOCKET_INVALID) {
        zrsocket_close(c->sock);
        c->sock = ZRSOCKET_INVALID;
    }
    return 0;
}

bool isIpv4Literal(const char* host) {
    in_addr a;
    return inet_pton(AF_INET, host, &a) == 1;
}

// A TLS object over the connection's socket that verifies the peer's chain and host name.
int startTls(ZRHTTPLowConn_s* low, const char* hostText) {
    auto* s = static_cast<SslConn*>(low->impl);
    ZRHTTPConnection_s* c = low->connection;
    {
        // The lock covers just SSL_new, which takes its own reference to the context. After that a
        // zrhttp_ssl__reinit on another thread can release the old context without harming this
        // connection.
        ZRMutexLock lock(g_lock);
        s->ssl = g_ctx ? SSL_new(g_ctx) : nullptr;
    }
    if (!s->ssl) {
        zrlog__print(kTag, ZRLOG_ERROR, "Failed creating SSL object for connection '%s'\n",
                     hostText);
        return ZR_EFAULT;
    }
    // The certificate must name the host we asked for: by DNS name, or by address for an IP.
    if (isIpv4Literal(c->host)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s->ssl), c->host);
    } else {
        zrlog__print(kTag, ZRLOG_INFO, "Adding TLS SNI Hostname Extension [%s]\n", c->host);
        SSL_set_tlsext_host_name(s->ssl, c->host);
        SSL_set1_host(s->ssl, c->host);
    }
    // A write that would block is repeated later from the connection's kept bytes, which may
    // have moved and grown meanwhile.
    if (c->em)
        SSL_set_mode(s->ssl, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_ENABLE_PARTIAL_WRITE);
    BIO* bio = BIO_new(g_method);
    if (!bio) {
        SSL_free(s->ssl);
        s->ssl = nullptr;
        return ZR_ENOMEM;
    }
    BIO_set_data(bio, low);
    // The TLS object takes over the BIO, used here for both directions, so from now on SSL_free
    // releases it too and no separate BIO_free may follow.
    SSL_set_bio(s->ssl, bio, bio);
    s->timedOut = false;
    return 0;
}

void logHandshakeFailure(SslConn* s, int rc, ZRHTTPConnection_s* c, const char* hostText) {
    // Must run before logErrorQueue, as SSL_get_error consults the queue that call empties, and
    // before the caller frees s->ssl.
    int err = SSL_get_error(s->ssl, rc);
    // Indexed by the SSL_get_error code, so the order must follow OpenSSL's numbering: code 5,
    // SSL_ERROR_SYSCALL, prints "Syscall".
    static const char* const kNames[] = {
        "No Error!\n", "SSL\n",         "Want Read\n",    "Want Write\n", "Want X509 Lookup\n",
        "Syscall\n",   "Zero Return\n", "Want Connect\n", "Want Accept\n"};
    zrlog__print("SSL", ZRLOG_WARNING, "%s",
                 err >= 0 && err <= 8 ? kNames[err] : "Something else?\n");
    long verify = SSL_get_verify_result(s->ssl);
    if (verify != X509_V_OK)
        zrlog__print(kTag, ZRLOG_WARNING, "[%s] peer not verified: %s\n", hostText,
                     X509_verify_cert_error_string(verify));
    logErrorQueue();
    zrlog__print(kTag, ZRLOG_WARNING, "connect was controlledly shut down on socket[%lld]\n",
                 (long long)zrsocket_getHandle(c->sock));
}

// Opens a connection in one blocking call: resolve, connect, then the full handshake. hostText
// serves only for log messages; the name that is resolved and verified is c->host.
int lowConnect(ZRHTTPLowConn_s* low, const char* hostText) {
    auto* s = static_cast<SslConn*>(low->impl);
    ZRHTTPConnection_s* c = low->connection;
    lowClose(low);
    // Family 0 marks an address not yet resolved. A resolved one is kept in the connection, so a
    // reconnect skips the lookup; a non-IPv4 result is reset to 0 so that the next attempt
    // resolves again.
    if (c->address.family == 0) {
        int len = ZRSOCKADDR_LEN;
        int rc = zrsocket_strtoaddr(c->host, &c->address, &len);
        if (rc < 0) {
            zrlog__print("ZRHTTP", ZRLOG_WARNING, "Failed to parse or resolve host '%s'\n",
                         c->host);
            return rc;
        }
        if (c->address.family != ZRSOCKET_FAMILY_IPV4) {
            c->address.family = 0;
            return ZR_EINVAL;
        }
        // The port goes in high byte first, in network order: 443 is 0x01BB, stored as 1 and 187.
        c->address.data[0] = uint8_t(c->port >> 8);
        c->address.data[1] = uint8_t(c->port & 0xFF);
    }
    zrsocket_t sock = zrsocket_socket(ZRSOCKET_FAMILY_IPV4, ZRSOCKET_STREAM, 0);
    if (sock == ZRSOCKET_INVALID) return ZR_EUNSPEC;
    int32_t one = 1;
    // Non-blocking even for a blocking connection, so that the waits happen in
    // zrsocket_connectWait and in the BIO's polls, where the time-outs apply.
    zrsocket_setsockopt(sock, ZRSOCKET_SOL_SOCKET, ZRSOCKET_SO_NONBLOCK, &one, sizeof one);
    zrsocket_setsockopt(sock, ZRSOCKET_SOL_TCP, ZRSOCKET_TCP_NODELAY, &one, sizeof one);
    int rc = zrsocket_connect(sock, &c->address, ZRSOCKADDR_LEN);
    if (rc == 0) rc = zrsocket_connectWait(sock, ioMs(c->ctimeout));
    if (rc < 0) {
        zrsocket_close(sock);
        return rc;
    }
    // The BIO reads the socket from c->sock, so it must be stored before the handshake. Until here
    // a failure closes the local sock; from here on the connection holds it.
    c->sock = sock;
    if ((rc = startTls(low, hostText)) < 0) {
        lowClose(low);
        return rc;
    }
    rc = SSL_connect(s->ssl);
    if (rc != 1) {
        logHandshakeFailure(s, rc, c, hostText);
        SSL_free(s->ssl);
        s->ssl = nullptr;
        zrsocket_close(c->sock);
        c->sock = ZRSOCKET_INVALID;
        return ZR_ENOCONN;
    }
    zrlog__print(kTag, ZRLOG_VERBOSE3, "SSL Connection complete using cipher: %s\n",
                 SSL_get_cipher_name(s->ssl));
    return 0;
}

// One step of the handshake over the connection's connected non-blocking socket: 0 done, 1
// wants readable, 2 wants writable, -10 (ZR_ENOCONN) failed (an unverified peer among the
// causes). The socket stays the connection's to close.
int lowHandshake(ZRHTTPLowConn_s* low) {
    auto* s = static_cast<SslConn*>(low->impl);
    ZRHTTPConnection_s* c = low->connection;
    // Only the first step creates the TLS object; later steps resume the same one. For example,
    // with the first message sent and no reply yet, this returns 1, and the next call goes on from
    // there.
    if (!s->ssl) {
        int rc = startTls(low, c->hostText);
        if (rc < 0) return rc;
    }
    // SSL_get_error below is reliable only if the thread's queue was empty before the TLS call.
    ERR_clear_error();
    int rc = SSL_connect(s->ssl);
    if (rc == 1) {
        zrlog__print(kTag, ZRLOG_VERBOSE3, "SSL Connection complete using cipher: %s\n",
                     SSL_get_cipher_name(s->ssl));
        return 0;
    }
    int err = SSL_get_error(s->ssl, rc);
    if (err == SSL_ERROR_WANT_READ) return 1;
    if (err == SSL_ERROR_WANT_WRITE) return 2;
    logHandshakeFailure(s, rc, c, c->hostText);
    SSL_free(s->ssl);
    s->ssl = nullptr;
    return ZR_ENOCONN;
}

// Application bytes already inside the TLS object: a record read whole may hold more than the
// caller asked for, and the socket will not signal it again.
int lowPending(ZRHTTPLowConn_s* low) {
    auto* s = static_cast<SslConn*>(low->impl);
    if (!s->ssl) return ZR_ENOCONN;
    char byte;
    ERR_clear_error();
    // SSL_pending counts only bytes of a record already decrypted, so the peek first makes the
    // library process one without consuming it. If a caller took 100 bytes of a 300-byte record,
    // the peek gives 1 and SSL_pending 200, which is returned. 0 means nothing yet and ZR_EOF an
    // orderly end.
    int n = SSL_peek(s->ssl, &byte, 1);
    if (n > 0) return SSL_pending(s->ssl) > 0 ? SSL_pending(s->ssl) : 1;
    int err = SSL_get_error(s->ssl, n);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return 0;
    if (err == SSL_ERROR_ZERO_RETURN) return ZR_EOF;
    logErrorQueue();
    return ZR_EIO;
}

int lowRead(ZRHTTPLowConn_s* low, void* buffer, size_t length) {
    auto* s = static_cast<SslConn*>(low->impl);
    if (!s->ssl) return ZR_ENOCONN;
    // Returned before the TLS call; for a non-zero length, 0 means the peer has closed.
    if (length == 0) return 0;
    s->timedOut = false;
    // SSL_read takes an int, so a larger request is cut to 1 GiB and the caller gets a short
    // count.
    int n = SSL_read(s->ssl, buffer, length > 0x40000000 ? 0x40000000 : int(length));
    if (n > 0) return n;
    int err = SSL_get_error(s->ssl, n);
    if (err == SSL_ERROR_ZERO_RETURN) return 0;  // the peer's close_notify: an orderly end
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        // Only a non-blocking socket answers so: the next socket event brings the rest.
        ERR_clear_error();
        low->connection->readTimedOut = 1;
        return ZR_ETIMEDOUT;
    }
    // Set by bioRead during this very call, since the flag was reset above. It separates a silent
    // peer from a broken connection.
    if (s->timedOut) {
        low->connection->readTimedOut = 1;
        return ZR_ETIMEDOUT;
    }
    // An end without close_notify may be a cut made by a third party: a failure, not an end.
    logErrorQueue();
    return ZR_EIO;
}

int lowWrite(ZRHTTPLowConn_s* low, const void* buffer, size_t length) {
    auto* s = static_cast<SslConn*>(low->impl);
    if (!s->ssl) return ZR_ENOCONN;
    if (length == 0) return 0;
    int n = SSL_write(s->ssl, buffer, length > 0x40000000 ? 0x40000000 : int(length));
    if (n > 0) return n;
    int err = SSL_get_error(s->ssl, n);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        ERR_clear_error();
        return ZR_ETIMEDOUT;
    }
    logErrorQueue();
    return ZR_EIO;
}

int lowWritev(ZRHTTPLowConn_s* low, const zrsocket_iovec_s* v, int count) {
    size_t total = 0;
    for (int i = 0; i < count; ++i) total += v[i].length;
    // Small pieces are joined so they leave as one TLS record: 200 bytes of headers and 1000 of
    // body become a single 1200-byte write. The test on the total also keeps the copies inside the
    // 4096-byte buffer.
    if (total <= 4096) {
        char gathered[4096];
        size_t at = 0;
        for (int i = 0; i < count; ++i) {
            memcpy(gathered + at, v[i].base, v[i].length);
            at += v[i].length;
        }
        return lowWrite(low, gathered, at);
    }
    size_t sent = 0;
    for (int i = 0; i < count; ++i) {
        if (v[i].length == 0) continue;
        int n = lowWrite(low, v[i].base, v[i].length);
        // Once some bytes have gone out, their count is returned in place of the error, so the
        // caller does not send them again.
        if (n < 0) return sent ? int(sent) : n;
        sent += size_t(n);
    }
    return int(sent);
}

}  // namespace

// Claims a connection when it is flagged secure or its scheme is "https" in any letter case. A
// null connection gives 0.
int zrhttp_ssl__match(ZRHTTPLowConnection_t*, ZRHTTPConnection_s* c) {
    return c && (c->secure || strcasecmp(c->scheme, "https") == 0) ? 1 : 0;
}

// Creates the operations table and TLS state for one connection, with no network traffic yet. The
// result is released through its destroy operation, and c must outlive it because only the pointer
// is kept.
int zrhttp_ssl__attach(ZRHTTPLowConnection_t*, ZRHTTPConnection_s* c, ZRHTTPLowConn_s** out) {
    if (!c || !out) return ZR_EINVAL;
    auto* low = new (std::nothrow) ZRHTTPLowConn_s();
    auto* s = new (std::nothrow) SslConn{nullptr, false};
    // Either allocation may fail alone; deleting the null one has no effect, so one branch covers
    // both cases.
    if (!low || !s) {
        delete low;
        delete s;
        return ZR_ENOMEM;
    }
    low->destroy = lowDestroy;
    low->connect = lowConnect;
    low->close = lowClose;
    low->read = lowRead;
    low->write = lowWrite;
    low->writev = lowWritev;
    low->handshake = lowHandshake;
    low->pending = lowPending;
    low->connection = c;
    low->impl = s;
    *out = low;
    return 0;
}

// Repeated calls return 0 and ignore new CA paths; zrhttp_ssl__reinit is the way to change them.
// After a failure here the lock and BIO method already made are kept, and the next call carries on
// with them.
int zrhttp_ssl__init(const char* caFile, const char* caFolder) {
    if (g_initialised) return 0;
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    if (!g_lock && zrmutex__new_named(&g_lock, "zrhttp_ssl.cpp:init") != 0) return ZR_ENOMEM;
    if (!g_method) {
        g_method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "zrhttpssl");
        if (!g_method) return ZR_ENOMEM;
        BIO_meth_set_read(g_method, bioRead);
        BIO_meth_set_write(g_method, bioWrite);
        BIO_meth_set_ctrl(g_method, bioCtrl);
        BIO_meth_set_create(g_method, bioCreate);
        BIO_meth_set_destroy(g_method, bioDestroy);
    }
    // The BIO method must exist before the provider is registered at the end, since startTls
    // builds a BIO from it for each connection.
    SSL_CTX* ctx = newContext(caFile, caFolder);
    if (!ctx) return ZR_EIO;
    {
        ZRMutexLock lock(g_lock);
        g_ctx = ctx;
    }
    g_initialised = true;
    return ZRHTTP__registerLowConnection(&g_provider);
}

// Replaces the CA settings for connections opened from now on. The new context holds no client
// certificate, so zrhttp_ssl__useCertificate has to be called again afterwards.
int zrhttp_ssl__reinit(const char* caFile, const char* caFolder) {
    if (!g_initialised) return ZR_EBADSTATE;
    SSL_CTX* ctx = newContext(caFile, caFolder);
    if (!ctx) return ZR_EIO;
    SSL_CTX* old;
    {
        ZRMutexLock lock(g_lock);
        old = g_ctx;
        g_ctx = ctx;
    }
    SSL_CTX_free(old);  // TLS objects made from it keep their own reference
    return 0;
}

// Loads a client certificate chain and then its PEM key into the current context. The order
// matters: OpenSSL checks the key against the certificate already loaded. TLS objects that exist
// already keep the settings they were made with.
int zrhttp_ssl__useCertificate(const char* certificateFile, const char* keyFile) {
    if (!g_initialised) return ZR_EBADSTATE;
    ZRMutexLock lock(g_lock);
    if (!certificateFile || SSL_CTX_use_certificate_chain_file(g_ctx, certificateFile) != 1) {
        zrlog__print(kTag, ZRLOG_ERROR, "Failed reading certificate file: %s\n",
                     certificateFile ? certificateFile : "(null)");
        ERR_clear_error();
        return ZR_EIO;
    }
    if (!keyFile || SSL_CTX_use_PrivateKey_file(g_ctx, keyFile, SSL_FILETYPE_PEM) != 1) {
        zrlog__print(kTag, ZRLOG_ERROR, "Failed reading key file: %s\n",
                     keyFile ? keyFile : "(null)");
        ERR_clear_error();
        return ZR_EIO;
    }
    return 0;
}

int zrhttp_ssl__cleanup() {
    // The provider is withdrawn before its context goes. A connection attached earlier that starts
    // TLS later finds g_ctx null and gets ZR_EFAULT.
    int rc = ZRHTTP__unregisterLowConnection(&g_provider);
    if (g_initialised) {
        {
            ZRMutexLock lock(g_lock);
            SSL_CTX_free(g_ctx);
            g_ctx = nullptr;
        }
        g_initialised = false;
    }
    return rc;
}

int zrhttp_ssl__threadCleanup() {
    // Releases OpenSSL's state for the calling thread only, so it has to run on the thread that is
    // ending.
    OPENSSL_thread_stop();
    return 0;
}

// Verification is fixed in newContext, so this changes nothing: a non-zero flag gets 0 and a zero
// flag is refused with ZR_EUNSUPP.
int zrhttp_ssl__setStrictVerify(int flag) {
    if (!flag) {
        zrlog__print(kTag, ZRLOG_WARNING,
                     "Peer verification stays on: https never accepts an unverified "
                     "server\n");
        return ZR_EUNSUPP;
    }
    return 0;
}
