// The process-wide connection pool slot and the pool-less fallback.
#include "core/kthttpconnpoolifc.h"

namespace {

zrmutex_s* slotLock() {
    static zrmutex_s* lock = [] {
        zrmutex_s* m = nullptr;
        zrmutex__new_named(&m, "kthttpconnpoolifc.cpp:slot");
        return m;
    }();
    return lock;
}

IKTHTTPConnPool* g_pool = nullptr;  // guarded by slotLock()

}  // namespace

int KTHTTPConnPool__setInstance(IKTHTTPConnPool* pool) {
    if (pool) pool->upref();
    IKTHTTPConnPool* old;
    {
        ZRMutexLock lock(slotLock());
        old = g_pool;
        g_pool = pool;
    }
    if (old) old->dnref();
    return 0;
}

int KTHTTPConnPool__getInstance(IKTHTTPConnPool** out) {
    if (!out) return ZR_EINVAL;
    ZRMutexLock lock(slotLock());
    *out = g_pool;
    if (!g_pool) return ZR_ENOENT;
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
    if (url && KTHTTPConnPool__getInstance(pool.put()) == 0)
        return pool->releaseConnection(url, connection);
    ZRHTTPConnection__destroy(connection);
    return 0;
}
