// The process-wide connection pool slot and the pool-less fallback.
#include "core/kthttpconnpoolifc.h"

#include <atomic>

namespace {

// The lock is created on first use, once even if two threads arrive together, and is never
// destroyed, so it still works during shut-down.
zrmutex_s* slotLock() {
    static zrmutex_s* lock = [] {
        zrmutex_s* m = nullptr;
        zrmutex__new_named(&m, "kthttpconnpoolifc.cpp:slot");
        return m;
    }();
    return lock;
}

IKTHTTPConnPool* g_pool = nullptr;  // guarded by slotLock()
// Set by every pool's creation (always the same two calls), read by setInstance.
std::atomic<KTHTTPConnPool_page_fn> g_registerPage{nullptr};
std::atomic<KTHTTPConnPool_page_fn> g_unregisterPage{nullptr};

void pageCall(IKTHTTPConnPool* pool, KTHTTPConnPool_page_fn fn) {
    if (!pool || !fn) return;
    KTRef<IKTDiagWebUI> page;
    if (page.query(pool, KTTYPE_IID_IKTDIAGWEBUI) == 0) fn(page.get());
}

}  // namespace

void KTHTTPConnPool__setPageHooks(KTHTTPConnPool_page_fn registerPage,
                                  KTHTTPConnPool_page_fn unregisterPage) {
    g_registerPage = registerPage;
    g_unregisterPage = unregisterPage;
}

int KTHTTPConnPool__setInstance(IKTHTTPConnPool* pool) {
    // Referenced before it is published, so no thread can find a pool the slot does not yet hold.
    if (pool) pool->upref();
    IKTHTTPConnPool* old;
    {
        // Only the swap is locked. The page hooks and dnref run code from elsewhere, which could
        // come back for the slot and would then meet its lock still held.
        ZRMutexLock lock(slotLock());
        old = g_pool;
        g_pool = pool;
    }
    // Old before new: reinstalling the same pool then ends with the register call, not the
    // unregister one.
    pageCall(old, g_unregisterPage);
    pageCall(pool, g_registerPage);
    if (old) old->dnref();
    return 0;
}

int KTHTTPConnPool__getInstance(IKTHTTPConnPool** out) {
    if (!out) return ZR_EINVAL;
    ZRMutexLock lock(slotLock());
    *out = g_pool;
    if (!g_pool) return ZR_ENOENT;
    // Taken under the lock, since a concurrent setInstance could otherwise drop the last reference
    // between the read and this call.
    g_pool->upref();
    return 0;
}

int KTHTTPConnPool__getConnection(IKTURL* url, ZRHTTPConnection_s** out) {
    if (!url || !out) return ZR_EINVAL;
    KTRef<IKTHTTPConnPool> pool;
    if (KTHTTPConnPool__getInstance(pool.put()) == 0) return pool->getConnection(url, out);
    return ZRHTTPConnection__new(out, url->getScheme(), url->getHost(), url->getPort(), 0, 30000,
                                 30000, 30000);
}

int KTHTTPConnPool__releaseConnection(IKTURL* url, ZRHTTPConnection_s* connection) {
    if (!connection) return ZR_EINVAL;
    KTRef<IKTHTTPConnPool> pool;
    // Without a URL the connection is destroyed even when a pool is installed.
    if (url && KTHTTPConnPool__getInstance(pool.put()) == 0)
        return pool->releaseConnection(url, connection);
    ZRHTTPConnection__destroy(connection);
    return 0;
}
