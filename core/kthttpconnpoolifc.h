// kthttpconnpoolifc: the face of the outgoing HTTP connection pool (IKTHTTPConnPool) and the
//   process-wide slot through which every outgoing HTTP and RPC call takes its connection; the
//   pool itself is net/kthttpconnpool.
// Threads: any thread may get and release; setInstance runs during start-up and shut-down.
// Ownership: the slot holds one reference on the installed pool; getInstance hands out a new
//   reference. A connection got from the pool is owned by the caller until it is released
//   under the same URL; release always takes ownership (the caller never touches it again).
// Errors: getConnection answers 0 or the connect error (-1 (ZR_EUNSPEC) unknown host,
//   -10 (ZR_ENOCONN), -16 (ZR_EUNSUPP), ...); the text variants also the URL parse error (-1);
//   releaseConnection 0, -6 (the connection was dead and was destroyed) or -19 (ZR_ENOMEM);
//   getInstance -3 (ZR_ENOENT) when no pool is installed.
// Why here: the HTTP streams and the RPC client (core) take connections without linking the
//   network servers above them.
#pragma once

#include "core/ktdiagifc.h"
#include "core/ktobj.h"
#include "core/kturl.h"
#include "runtime/zrhttp.h"

// Interface id KTTYPE_IID_IKTHTTPCONNPOOL.
class IKTHTTPConnPool : public IKTObj {
  public:
    virtual int getConnection(IKTURL* url, ZRHTTPConnection_s** out) = 0;
    virtual int getConnectionByText(const char* url, ZRHTTPConnection_s** out) = 0;
    virtual int releaseConnection(IKTURL* url, ZRHTTPConnection_s* connection) = 0;
    virtual int releaseConnectionByText(const char* url, ZRHTTPConnection_s* connection) = 0;
    // Closes every idle connection. 0.
    virtual int drain() = 0;
};

// Installs `pool` (null uninstalls), dropping the previous one's reference. The previous pool's
// diagnostics page (its IKTDiagWebUI face, when it has one) leaves the site and the new one's
// joins it, through the page hooks. 0.
int KTHTTPConnPool__setInstance(IKTHTTPConnPool* pool);
// The site's register and unregister calls, set by the pool implementation (which links the
// site); until set, installing shows no page.
typedef int (*KTHTTPConnPool_page_fn)(IKTDiagWebUI* page);
void KTHTTPConnPool__setPageHooks(KTHTTPConnPool_page_fn registerPage,
                                  KTHTTPConnPool_page_fn unregisterPage);
// -3 (ZR_ENOENT) without a pool, else 0 and the pool with a new reference.
int KTHTTPConnPool__getInstance(IKTHTTPConnPool** out);
// From the installed pool; without one a new connection to the URL's scheme, host and port
// with 30000 ms time-outs.
int KTHTTPConnPool__getConnection(IKTURL* url, ZRHTTPConnection_s** out);
// To the installed pool; without one the connection is closed and destroyed. 0 or the pool's
// answer.
int KTHTTPConnPool__releaseConnection(IKTURL* url, ZRHTTPConnection_s* connection);
