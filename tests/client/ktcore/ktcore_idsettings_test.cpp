// The device-identity settings filled from a real property file.
#include "client/ktcore/ktcore_idsettings.h"

#include <gtest/gtest.h>

#include <string>

#include "core/ktproperties_posix.h"
#include "runtime/zrerror.h"
#include "tests/support/testutil.h"

namespace {

// The same three structs are filled twice, so the second half also shows stored values replacing
// the defaults.
TEST(IdentitySettings, FilledFromTheStoreOrLeftAtTheirDefaults) {
    KTSysFPSettings fp;
    KTCoreDeviceIDSettings id;
    KTCryptoKeySettings key;
    // A null store is allowed and gives the defaults.
    ASSERT_EQ(KTCoreIdentity__fillSettings(nullptr, &fp, &id, &key), 0);
    EXPECT_EQ(fp.sysfp, "");
    EXPECT_EQ(KTCryptoKey__endpoint(key), KTCORE_SECURE_ENDPOINT);
    EXPECT_EQ(id.secureEndpoint, KTCORE_SECURE_ENDPOINT);
    // With no struct to fill, the call is refused.
    EXPECT_EQ(KTCoreIdentity__fillSettings(nullptr, nullptr, nullptr, nullptr), ZR_EINVAL);

    qbtest::TempDir dir("idsettings");
    qbtest::writeFile(dir / "ktsrvc.conf",
                      "sysfp=forced\nsvcurl=https://api.example/svc/api\n"
                      "xconnecturlsecure=https://x.example/svc/xconnect\n");
    KTPropertiesPOSIX* raw = nullptr;
    ASSERT_EQ(KTPropertiesPOSIX__newForFile(&raw, (dir / "ktsrvc.conf").c_str(), 0, nullptr), 0);
    KTRef<KTPropertiesPOSIX> store(raw);
    ASSERT_EQ(KTCoreIdentity__fillSettings(store.get(), &fp, &id, &key), 0);
    EXPECT_EQ(fp.sysfp, "forced");
    EXPECT_EQ(id.xconnecturlsecure, "https://x.example/svc/xconnect");
    EXPECT_EQ(id.svcurlcrypto, "");
    // The endpoint comes from xconnecturlsecure while svcurlcrypto is empty; svcurl, though set,
    // plays no part.
    EXPECT_EQ(KTCryptoKey__endpoint(key), "https://x.example/svc/xconnect");
    // Changed in the live store, not in the file: the next fill picks it up, and svcurlcrypto now
    // goes before xconnecturlsecure.
    store->setString("svcurlcrypto", "https://c.example/svc/xconnect");
    // Null for one struct just skips it; only all three null is an error.
    ASSERT_EQ(KTCoreIdentity__fillSettings(store.get(), nullptr, &id, &key), 0);
    EXPECT_EQ(id.svcurlcrypto, "https://c.example/svc/xconnect");
    EXPECT_EQ(KTCryptoKey__endpoint(key), "https://c.example/svc/xconnect");
}

}  // namespace
