// ktsslserver: TLS on the TCP server's ports: a protocol factory that recognises a TLS
//   ClientHello, runs the session with OpenSSL over the client socket, and hands the decrypted
//   bytes to a next factory (the HTTP server), so one port serves both plain and TLS clients.
// Threads: the factory may be used from any thread. A connection's TLS work runs on the TCP
//   server's pool thread of its pass; its isReady runs on the event thread and only looks at
//   held bytes. Raw TLS bytes are gathered by the event loop until a whole record is held, so no
//   pool thread waits for a client that sent part of a handshake or request and went silent.
// Ownership: KTSSLServer__new gives the creator one reference; the server keeps one reference
//   on the next factory; each connection's client keeps the next factory, its stream and the
//   protocol client made over the stream.
// Current context: while a TLS connection's pass runs, KTSSLServer__getCurrentContext on that
//   thread answers a view of its session (peer certificate facts); the view counts no
//   references and is valid only during the handler call that asked for it.
// Errors: -6 (ZR_EINVAL) the TLS context could not be made (certificate, chain or key file),
//   or a connection created without a context; -16 (ZR_EUNSUPP) TLS inside a stream.
// Why a custom socket BIO: the TCP server has already read the first bytes of the connection;
//   the BIO hands those to OpenSSL before touching the socket, and during a pass it reports
//   "retry" instead of waiting when the held bytes are used up.
#pragma once

#include <string>

#include "net/kttcpserver.h"

class KTProperties;

// The device's certificate files; filled by the composition root.
struct KTSSLServerSettings {
    // Certificate chain file (PEM); when empty, ssl_cert (a single certificate) is used; when
    // both are empty the device's default chain file is used.
    std::string ssl_chain;
    std::string ssl_cert;
    // Private key file (PEM); empty: the device's default key file.
    std::string ssl_key;
    // Where client certificates are verified against (either may be empty).
    std::string ssl_cafile;
    std::string ssl_capath;
    // Ask every client for a certificate, also on port 443.
    bool alwaysgetcert = false;
};

// The server; `next` (may be null) is the factory the decrypted bytes go to. Connections are
// served only with a next factory.
int KTSSLServer__new(IKTTCPServerClientFactory** out, const KTSSLServerSettings* settings,
                     IKTTCPServerClientFactory* next);

// The same with the settings read from `store` (borrowed for the call; null reads nothing):
// "ssl_chain", "ssl_cert", "ssl_key", "ssl_cafile" and "ssl_capath" (each cut to 127
// characters) and "alwaysgetcert" (true when its text begins with 1, T, t, Y or y). Missing
// files fall back to the device's defaults as in KTSSLServerSettings. Answers as
// KTSSLServer__new. The engine uses KTSSLServer__new with its own settings.
int KTSSLServer__newFromProperties(IKTTCPServerClientFactory** out, KTProperties* store,
                                   IKTTCPServerClientFactory* next);

// Frees the server's TLS context and releases its next factory: connections are no longer
// created; sessions already running go on. The destructor calls it; a second call does nothing.
// 0; -6 (ZR_EINVAL) when `server` is not a TLS server.
int KTSSLServer__shutdown(IKTTCPServerClientFactory* server);

// The peer-certificate facts of the TLS session being served on the calling thread.
class IKTSSLContext : public IKTObj {
  public:
    // 1 when the peer presented a certificate, else 0.
    virtual int hasPeerCertificate() = 0;
    // 1 when the peer's certificate was verified against ssl_cafile / ssl_capath, else 0.
    virtual int isPeerVerified() = 0;
    // The certificate's subject (issuer) name in one line; -3 (ZR_ENOENT) without a certificate
    // or when the text could not be made, else 0.
    virtual int getPeerSubject(char* buffer, size_t length) = 0;
    virtual int getPeerIssuer(char* buffer, size_t length) = 0;
};

// The calling thread's current TLS context (borrowed, see above); -3 (ZR_ENOENT) when no TLS
// request is being served on this thread, -6 (ZR_EINVAL) without `out`.
int KTSSLServer__getCurrentContext(IKTSSLContext** out);
