// kthttpconnpool: the process-wide pool of idle keep-alive client connections (log tag
//   "HTTPCONNPOOL"), keyed by scheme, host (any case) and port.
// Threads: any thread may get and release; one mutex guards both orders. The liveness poll and
//   the connect run outside the lock. Idle events run on the event manager's owner thread and
//   re-check under the lock that their entry is still pooled.
// Ownership: a pooled connection belongs to its entry; get hands it to the caller, release
//   takes it back (or destroys it). KTHTTPConnPool__new hands out the pool with one reference.
//   Shut-down: uninstall (KTHTTPConnPool__setInstance(null)), drain, then drop the reference
//   before the event manager is destroyed, so that no idle event outlives the pool.
// Errors: as IKTHTTPConnPool (core/kthttpconnpoolifc.h); getifc -3 (ZR_ENOENT) for other ids.
// Why prove liveness with a zero-time poll: a peer that closed an idle connection (or sent bytes
//   nobody asked for) shows as readable, and handing that socket out would fail the next call.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/ktdiagifc.h"
#include "core/kthttpconnpoolifc.h"
#include "runtime/zrevent.h"

struct KTHTTPConnPoolEntry;

namespace kthttpconnpool {
// The diagnostics face: the page "HTTPConnPool".
class DiagFace : public IKTDiagWebUI {
  public:
    const char* getName() override { return "HTTPConnPool"; }
};
}  // namespace kthttpconnpool

class KTHTTPConnPool : public KTObjImpl<IKTHTTPConnPool, kthttpconnpool::DiagFace> {
  public:
    // em may be null (no idle events); ioTimeoutMs -1 means 30000; maxIdle bounds the idle
    // connections kept (the oldest are closed beyond it).
    KTHTTPConnPool(zrem_s* em, int ioTimeoutMs, int maxIdle);

    // The base id and the pool id with the pool face, the page id with the page face; else
    // -3 (ZR_ENOENT).
    int getifc(unsigned iid, void** out) override;
    // The page: the frame around renderTable.
    int render(KTDiagWebData_s* data) override;
    int getConnection(IKTURL* url, ZRHTTPConnection_s** out) override;
    int getConnectionByText(const char* url, ZRHTTPConnection_s** out) override;
    int releaseConnection(IKTURL* url, ZRHTTPConnection_s* connection) override;
    int releaseConnectionByText(const char* url, ZRHTTPConnection_s* connection) override;
    int drain() override;

    // The idle connections, oldest first: URL text and idle milliseconds.
    struct IdleRow {
        std::string url;
        int64_t idleMs;
    };
    std::vector<IdleRow> listIdle();
    // The table of the "HTTPConnPool" diagnostics page (its rows copied under the lock, written
    // without it, every URL escaped), for the page frame of the diagnostics pages to wrap.
    void renderTable(std::string* out);

  private:
    friend struct KTHTTPConnPoolEntry;
    ~KTHTTPConnPool() override;
    void removeFromPool(KTHTTPConnPoolEntry* entry, bool closeConnection, bool closeSocket);
    friend int KTHTTPConnPool__idleEvent(zrevent_s* event, int kind, uint32_t flags, int unused,
                                         void* pointer);

    struct UrlLess {
        bool operator()(IKTURL* a, IKTURL* b) const;
    };
    zrem_s* em_;
    int ioTimeoutMs_;
    int maxIdle_;
    zrmutex_s* lock_ = nullptr;
    std::multimap<IKTURL*, KTHTTPConnPoolEntry*, UrlLess> byUrl_;  // guarded by lock_
    std::multimap<int64_t, KTHTTPConnPoolEntry*> byTime_;          // guarded by lock_
};

// The idle event of a pooled connection (event manager's thread): the peer closed it, sent
// bytes nobody asked for, or it stayed idle for 300000 ms; the entry leaves the pool.
int KTHTTPConnPool__idleEvent(zrevent_s* event, int kind, uint32_t flags, int unused,
                              void* pointer);

// A new pool with one reference in *out. 0 or -19 (ZR_ENOMEM).
int KTHTTPConnPool__new(KTHTTPConnPool** out, zrem_s* em, int ioTimeoutMs, int maxIdle);
