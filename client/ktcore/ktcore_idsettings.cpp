// Filling the device-identity structs from a property store.
#include "client/ktcore/ktcore_idsettings.h"

#include <cstring>
#include <string>

#include "core/ktsettings.h"
#include "runtime/zrerror.h"

namespace {

// A wait in milliseconds; absent or not a number from 0 to one day: the default.
int readMs(KTProperties* store, const char* name, int fallback) {
    int value = 0;
    // The null test comes first, so getInt is never called without a store.
    if (store == nullptr || store->getInt(name, &value) != 0) return fallback;
    // Out-of-range values are replaced, not clamped: 86400000 (24 * 60 * 60 * 1000) is kept, while
    // 86400001 and -1 both give the fallback.
    return value >= 0 && value <= 86400000 ? value : fallback;
}

}  // namespace

// Leaves certsFolder, keyPath and certPath of deviceId alone; KTCore__fillSettings sets them after
// this call.
int KTCoreIdentity__fillSettings(KTProperties* store, KTSysFPSettings* sysfp,
                                 KTCoreDeviceIDSettings* deviceId, KTCryptoKeySettings* key) {
    if (sysfp == nullptr && deviceId == nullptr && key == nullptr) return ZR_EINVAL;
    std::string svcurl = KTSettings__text(store, "svcurl");
    std::string crypto = KTSettings__text(store, "svcurlcrypto");
    std::string secure = KTSettings__text(store, "xconnecturlsecure");
    if (sysfp != nullptr) sysfp->sysfp = KTSettings__text(store, "sysfp");
    if (deviceId != nullptr) {
        deviceId->svcurlcrypto = crypto;
        deviceId->xconnecturlsecure = secure;
    }
    if (key != nullptr) {
        key->svcurl = svcurl;
        key->svcurlcrypto = crypto;
        key->xconnecturlsecure = secure;
        // The field's present value is the fallback, so a reused struct keeps its earlier wait
        // when the property is absent, whereas the texts above are overwritten on every call.
        key->firstDelayMs = readMs(store, "cryptokey_first_ms", key->firstDelayMs);
        key->retryDelayMs = readMs(store, "cryptokey_retry_ms", key->retryDelayMs);
    }
    return 0;
}
