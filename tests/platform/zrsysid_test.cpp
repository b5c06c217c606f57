// The identity files under a fake root: what is read, trimmed and refused.
#include "platform/zrsysid.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "tests/support/testutil.h"

namespace {

void put(const std::string& root, const std::string& path, const std::string& body) {
    std::filesystem::create_directories(std::filesystem::path(root + path).parent_path());
    qbtest::writeFile(root + path, body);
}

TEST(SysId, ReadsTheFilesThatAreThereAndNothingElse) {
    qbtest::TempDir dir("zrsysid");
    const std::string root = dir.path();
    zrsysid_s id;
    EXPECT_EQ(zrsysid__read(&id, root.c_str()), 0);  // a container: nothing at all
    EXPECT_STREQ(id.productUuid, "");
    EXPECT_STREQ(id.productId, "");

    put(root, "/var/lib/dbus/machine-id", "dbus-id\n");
    put(root, "/sys/class/dmi/id/product_uuid", "  4C4C4544-0042\n");
    put(root, "/sys/class/dmi/id/board_vendor", "Vendor\tInc\n");  // a tab inside becomes '?'
    put(root, "/sys/class/dmi/id/board_name", "\n");               // empty counts as unread
    put(root, "/sys/class/dmi/id/board_serial", std::string(300, 's'));
    chmod((root + "/sys/class/dmi/id/board_serial").c_str(), 0);  // root-only, as on most systems
    bool runsAsRoot = geteuid() == 0;
    int found = zrsysid__read(&id, root.c_str());
    int expected = ZRSYSID_PRODUCT_UUID | ZRSYSID_PRODUCT_ID | ZRSYSID_BOARD_MANUFACTURER;
    if (runsAsRoot) expected |= ZRSYSID_BOARD_SERIAL;
    EXPECT_EQ(found, expected);
    EXPECT_STREQ(id.productUuid, "4C4C4544-0042");
    EXPECT_STREQ(id.productId, "dbus-id");
    EXPECT_STREQ(id.boardManufacturer, "Vendor?Inc");
    EXPECT_STREQ(id.boardName, "");
    EXPECT_STREQ(id.boardModel, "");
    if (runsAsRoot) {
        EXPECT_EQ(std::string(id.boardSerial), std::string(127, 's'));
    }

    put(root, "/etc/machine-id", "etc-id\n");  // wins over the D-Bus copy
    zrsysid__read(&id, root.c_str());
    EXPECT_STREQ(id.productId, "etc-id");
}

}  // namespace
