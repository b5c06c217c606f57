// zrhttp_ssl: the https transport of the HTTP client over OpenSSL 3 (log tag "ZRHTTPSSL"): a
//   transport provider that takes every connection whose scheme is "https" or that was created
//   secure, and runs TLS over the runtime's socket.
// Threads: init, reinit, useCertificate and cleanup run on the engine thread during start-up
//   and shut-down; a mutex guards the client context against connections attaching meanwhile.
//   Each connection's TLS object is used by that connection's thread only. A blocking
//   connection's handshake runs within its connect; an asynchronous connection's advances one
//   step per socket event on its event thread, and its reads and writes answer -11 (ZR_ETIMEDOUT)
//   instead of waiting.
// Ownership: the process owns one client context; each connection owns its TLS object.
// Errors: -8 (ZR_EIO) a TLS read or write failure, or a certificate or key file that does not
//   load; -10 (ZR_ENOCONN) the handshake failed (unknown CA, wrong host name, a peer that does
//   not speak TLS 1.2 or later); -11 (ZR_ETIMEDOUT) the read time-out, or would block; -15
//   (ZR_EFAULT) no TLS object; -19 (ZR_ENOMEM).
// Why verification is not optional: every call to the cloud service carries tokens and
//   credentials, so the server's certificate chain and its host name are always checked, against
//   the system's trust store and the extra CA locations the settings name.
#pragma once

#include "runtime/zrhttp.h"

// Once per process (later calls answer 0): the TLS library, the client context (peer
// verification on, TLS 1.2 at least, the system's trust store plus caFile and caFolder, either
// may be null) and the provider's registration. Answers the registration's result, or -8 (ZR_EIO)
// when a named CA location does not load.
int zrhttp_ssl__init(const char* caFile, const char* caFolder);
// Replaces the client context by a new one with these CA locations. 0, -8 (ZR_EIO), or
// -5 (ZR_EBADSTATE) before init.
int zrhttp_ssl__reinit(const char* caFile, const char* caFolder);
// Loads the client certificate chain and private key (PEM) into the client context, so that
// outgoing https calls present them. 0; -8 (ZR_EIO) when a file does not load (logged with its
// name).
int zrhttp_ssl__useCertificate(const char* certificateFile, const char* keyFile);
// Unregisters the provider and frees the context. Answers the unregistration's result.
int zrhttp_ssl__cleanup();
// Frees the calling thread's TLS error state. 0.
int zrhttp_ssl__threadCleanup();
// Verification of the peer is always strict; a request to relax it is refused with -16 (ZR_EUNSUPP)
// and a warning, so that no setting can make https accept any certificate. 1 keeps it: 0.
int zrhttp_ssl__setStrictVerify(int flag);
// Provider operations (exported for the registry and tests).
int zrhttp_ssl__match(ZRHTTPLowConnection_t* provider, ZRHTTPConnection_s* connection);
int zrhttp_ssl__attach(ZRHTTPLowConnection_t* provider, ZRHTTPConnection_s* connection,
                       ZRHTTPLowConn_s** out);
