// Filling the device-identity structs from a property store.
#include "client/ktcore/ktcore_idsettings.h"

#include <cstring>
#include <string>

#include "runtime/zrerror.h"

namespace {

// The property's text, or "" when it is not set (or there is no store).
std::string readText(KTProperties* store, const char* name) {
    if (store == nullptr) return "";
    int length = store->getString(name, nullptr, 0);
    if (length < 0) return "";
    std::string text(size_t(length) + 1, '\0');
    if (store->getString(name, text.data(), int(text.size())) < 0) return "";
    text.resize(strnlen(text.c_str(), text.size()));
    return text;
}

// A wait in milliseconds; absent or not a number from 0 to one day: the default.
int readMs(KTProperties* store, const char* name, int fallback) {
    int value = 0;
    if (store == nullptr || store->getInt(name, &value) != 0) return fallback;
    return value >= 0 && value <= 86400000 ? value : fallback;
}

}  // namespace

int KTCoreIdentity__fillSettings(KTProperties* store, KTSysFPSettings* sysfp,
                                 KTCoreDeviceIDSettings* deviceId, KTCryptoKeySettings* key) {
    if (sysfp == nullptr && deviceId == nullptr && key == nullptr) return ZR_EINVAL;
    std::string svcurl = readText(store, "svcurl");
    std::string crypto = readText(store, "svcurlcrypto");
    std::string secure = readText(store, "xconnecturlsecure");
    if (sysfp != nullptr) sysfp->sysfp = readText(store, "sysfp");
    if (deviceId != nullptr) {
        deviceId->svcurlcrypto = crypto;
        deviceId->xconnecturlsecure = secure;
    }
    if (key != nullptr) {
        key->svcurl = svcurl;
        key->svcurlcrypto = crypto;
        key->xconnecturlsecure = secure;
        key->firstDelayMs = readMs(store, "cryptokey_first_ms", key->firstDelayMs);
        key->retryDelayMs = readMs(store, "cryptokey_retry_ms", key->retryDelayMs);
    }
    return 0;
}
