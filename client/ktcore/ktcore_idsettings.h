// ktcore_idsettings: the device-identity settings of the engine: one table (property name,
//   default, unit, meaning) and the call with which the composition root fills the fingerprint,
//   device-id and key-job structs from the process-wide property store.
// Threads: any thread; the call reads the store given and nothing else.
// Ownership: the store is borrowed for the call; the structs belong to the caller.
// Errors: 0; -6 (ZR_EINVAL) when no struct is given. A missing property keeps the default.
// Why here and not in the modules: the fingerprint, the device id and the key job never read the
//   store; a property change re-applies the structs through this one call.
#pragma once

#include "client/ktcore/ktcore_devid.h"
#include "client/ktcore/ktcryptokey.h"
#include "client/ktcore/ktsysfp.h"
#include "core/ktproperties.h"
#include "runtime/zrsettings.h"

inline constexpr ZRSettingRow KTSETTINGS_DEVICE_IDENTITY[] = {
    {"sysfp", "", "text, 31 characters at most",
     "forces the system fingerprint sent to the cloud service (tests, support)"},
    {"svcurl", "", "URL",
     "the cloud service's endpoint; the key job's last choice before the "
     "built-in secure endpoint " KTCORE_SECURE_ENDPOINT},
    {"svcurlcrypto", "", "URL, 1023 characters at most",
     "the secure endpoint for getDeviceID and the certificate request, before all others"},
    {"xconnecturlsecure", "", "URL",
     "the secure endpoint when svcurlcrypto is not set; the only override of --unregisterDevice"},
    {"cryptokey_first_ms", "10000", "ms", "the wait before the key job's first attempt"},
    {"cryptokey_retry_ms", "6000", "ms", "the wait after each of the key job's first ten failures"},
};

// Fills each struct given (any may be null) from the store (null: only the defaults).
int KTCoreIdentity__fillSettings(KTProperties* store, KTSysFPSettings* sysfp,
                                 KTCoreDeviceIDSettings* deviceId, KTCryptoKeySettings* key);
