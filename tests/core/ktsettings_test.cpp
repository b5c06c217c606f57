/*
 * Fills three settings structs from a property store and checks the results field by field. With
 * no store, the values must agree with the default column of KTSETTINGS_CORE; with a store opened
 * on a temporary file, they must follow its text. The second test then changes the store and fills
 * the same structs again, so a fill has to replace what an earlier one left behind.
 */
#include "core/ktsettings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/ktproperties_posix.h"
#include "tests/support/testutil.h"

namespace {

// Matches the exact, case-sensitive name and gives nullptr for an unknown one. The atoi and atoll
// calls below cannot take nullptr, so a row renamed in the table must be renamed here too.
const char* defaultOf(const char* name) {
    for (const ZRSettingRow& row : KTSETTINGS_CORE) {
        if (strcmp(row.name, name) == 0) return row.defaultValue;
    }
    return nullptr;
}

// The table and the structs' own defaults say the same thing.
TEST(KTSettings, TableDefaultsAreTheStructDefaults) {
    KTURLSettings url;
    ASSERT_EQ(KTSettings__fillURL(nullptr, &url), 0);
    EXPECT_STREQ(defaultOf("VIRTUAL_DRIVE_MARKER"), url.virtualDriveMarker);
    KTRPCServerSettings rpc;
    ASSERT_EQ(KTSettings__fillRPCServer(nullptr, &rpc), 0);
    EXPECT_STREQ(defaultOf("rpc_allowed_origins"), "");
    EXPECT_TRUE(rpc.allowedOrigins.empty());
    EXPECT_EQ(atoi(defaultOf("rpc_includelog_local")) != 0, rpc.includeLogForLocal);
    EXPECT_EQ(atoll(defaultOf("rpc_max_body_bytes")), rpc.maxBodyBytes);
    EXPECT_EQ(atoi(defaultOf("rpc_log_capture_max_bytes")), rpc.logCaptureMaxBytes);
    KTRPCSubnet subnet;
    ASSERT_EQ(KTSettings__fillTrustedSubnet(nullptr, &subnet), 0);
    EXPECT_STREQ(defaultOf("trusted_subnet"), "");
    EXPECT_EQ(subnet.mask, 0u);
    EXPECT_EQ(KTSettings__fillURL(nullptr, nullptr), ZR_EINVAL);
}

TEST(KTSettings, FilledFromAStoreFileAndReappliedAfterAChange) {
    qbtest::TempDir dir("ktsettings_test");
    qbtest::writeFile(dir / "s.conf",
                      "VIRTUAL_DRIVE_MARKER=.drive\n"
                      "trusted_subnet=10.1.0.0/16\n"
                      "rpc_allowed_origins=http://a.example, http://b.example:8080\n"
                      "rpc_includelog_local=0\n"
                      "rpc_max_body_bytes=4096\n"
                      "rpc_log_capture_max_bytes=abc\n");
    KTPropertiesPOSIX* raw = nullptr;
    ASSERT_EQ(KTPropertiesPOSIX__newForFile(&raw, (dir / "s.conf").c_str(), 0, nullptr), 0);
    KTRef<KTPropertiesPOSIX> store(raw);

    KTURLSettings url;
    KTSettings__fillURL(store.get(), &url);
    EXPECT_STREQ(url.virtualDriveMarker, ".drive");
    KTRPCSubnet subnet;
    KTSettings__fillTrustedSubnet(store.get(), &subnet);
    EXPECT_EQ(subnet.address, 0x0A010000u);
    EXPECT_EQ(subnet.mask, 0xFFFF0000u);
    KTRPCServerSettings rpc;
    KTSettings__fillRPCServer(store.get(), &rpc);
    ASSERT_EQ(rpc.allowedOrigins.size(), 2u);
    EXPECT_EQ(rpc.allowedOrigins[0], "http://a.example");
    EXPECT_EQ(rpc.allowedOrigins[1], "http://b.example:8080");
    EXPECT_FALSE(rpc.includeLogForLocal);
    EXPECT_EQ(rpc.maxBodyBytes, 4096);
    EXPECT_EQ(rpc.logCaptureMaxBytes, KTRPC_LOG_CAPTURE_MAX_DEFAULT);  // "abc" keeps the default

    ASSERT_EQ(store->setString("trusted_subnet", "garbage"), 0);
    KTSettings__fillTrustedSubnet(store.get(), &subnet);
    EXPECT_EQ(subnet.mask, 0u) << "a malformed subnet trusts nobody";
    ASSERT_EQ(store->setString("VIRTUAL_DRIVE_MARKER", std::string(200, 'm').c_str()), 0);
    KTSettings__fillURL(store.get(), &url);
    EXPECT_STREQ(url.virtualDriveMarker, "") << "a name that does not fit marks nothing";
}

}  // namespace
