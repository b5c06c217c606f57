/*
 * Derives a machine fingerprint by hashing the system's hardware and product identifiers, and
 * keeps the first result for the life of the process. The uncached computation reads the
 * identifiers, joins them into one text and encodes its SHA-1 digest as Base64. The caching getter
 * runs that computation on each call, then settles under the mutex whether a forced value, the
 * cached one or the new one is handed out. Settings, test root and cache share one state object.
 */
#include "client/ktcore/ktsysfp.h"

#include <cstdio>
#include <cstring>

#include "platform/zrsysid.h"
#include "runtime/zrcodec.h"
#include "runtime/zrcrypto_openssl.h"
#include "runtime/zrerror.h"
#include "runtime/zrlog.h"
#include "runtime/zrthread.h"

namespace {

const char kTag[] = "SYSFP";

enum { kCacheSize = 256, kForcedMax = 31, kTextMax = 255, kFingerprintSize = 29 };

struct State {
    zrmutex_s* mutex = nullptr;
    char cache[kCacheSize] = {};
    std::string forced;
    std::string root;
};

// Built once on first use and never freed, so the mutex outlives every caller, including code that
// runs during static destruction.
State& state() {
    static State* s = [] {
        State* made = new State;
        zrmutex__new_named(&made->mutex, "ktsysfp");
        return made;
    }();
    return *s;
}

const char* orNull(const char* value) {
    return value[0] ? value : "(null)";
}

}  // namespace

void KTSysFP__setSettings(const KTSysFPSettings& settings) {
    State& s = state();
    ZRMutexLock lock(s.mutex);
    s.forced = settings.sysfp.substr(0, kForcedMax);
}

void KTSysFP__TEST_setRoot(const char* root) {
    State& s = state();
    ZRMutexLock lock(s.mutex);
    s.root = root ? root : "";
}

void KTSysFP__TEST_clearCache() {
    State& s = state();
    ZRMutexLock lock(s.mutex);
    s.cache[0] = '\0';
}

// The root is copied out first so that the mutex is not held during the system reads and hashing.
int KTSysFP__compute(char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) return ZR_EINVAL;
    std::string root;
    {
        State& s = state();
        ZRMutexLock lock(s.mutex);
        root = s.root;
    }
    zrsysid_s id;
    int found = zrsysid__read(&id, root.c_str());
    if (!(found & ZRSYSID_PRODUCT_ID))
        zrlog__print(kTag, ZRLOG_WARNING, "Failed to read: /etc/machine-id: %ld\n",
                     long(ZR_ENOENT));
    if (!(found & ZRSYSID_PRODUCT_UUID))
        zrlog__print(kTag, ZRLOG_VERBOSE2,
                     "Query for Win32_ComputerSystemProduct failed. No results!\n");

    char text[kTextMax + 1];
    // Field order, separators and the "(null)" filler all enter the hash, so changing one changes
    // the fingerprint. Text beyond 255 characters is cut and does not count.
    snprintf(text, sizeof text, "%s:%s:%s:%s:%s:%s", orNull(id.productUuid), orNull(id.productId),
             orNull(id.boardModel), orNull(id.boardManufacturer), orNull(id.boardName),
             orNull(id.boardSerial));
    zrlog__print(kTag, ZRLOG_VERBOSE2, "Sys FP String: '%s'\n", text);
    unsigned char digest[20];
    int rc = zrcrypto__sha1(text, strlen(text), digest, sizeof digest);
    // 28 characters and the terminator: the encoder would fill a 28-byte buffer unterminated.
    if (rc == int(sizeof digest))
        rc = size < kFingerprintSize ? int(ZR_ENOSPC)
                                     : zrbase64__encode(digest, sizeof digest, buffer, size, 0);
    if (rc < 0) {
        zrlog__print(kTag, ZRLOG_ERROR, "Failed to retrieve system fingerprint: %d\n", rc);
        buffer[0] = '\0';
        return rc;
    }
    zrlog__print(kTag, ZRLOG_VERBOSE2, "Sys FP SHA1 (Base-64): '%s'\n", buffer);
    return 0;
}

int KTSysFP__get(char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) return ZR_EINVAL;
    char computed[kCacheSize];
    // Must run before the lock below, since it takes the same mutex itself.
    int rc = KTSysFP__compute(computed, sizeof computed);
    State& s = state();
    ZRMutexLock lock(s.mutex);
    if (!s.forced.empty()) {
        snprintf(s.cache, sizeof s.cache, "%s", s.forced.c_str());
        zrlog__print(kTag, ZRLOG_WARNING, "FORCING SYSTEM FINGERPRINT: '%s'\n", s.cache);
    }
    // The first value stays: if A is cached and B is computed later, the difference is logged and
    // A is still returned.
    if (rc == 0) {
        if (s.cache[0] == '\0')
            snprintf(s.cache, sizeof s.cache, "%s", computed);
        else if (strcmp(s.cache, computed) != 0)
            zrlog__print(kTag, ZRLOG_WARNING, "ACK: Sys FP Changed '%s' != '%s'\n", s.cache,
                         computed);
    }
    // A cached or forced value is delivered even when rc reports a failed computation.
    if (s.cache[0] != '\0') snprintf(buffer, size, "%s", s.cache);
    return rc;
}
