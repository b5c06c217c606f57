/*
 * Checks the interface list for its order, flags and IPv4 addresses, then compares its first entry
 * with the default route read straight from the kernel's table.
 */
#include "runtime/zrnetif.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "runtime/zrlog.h"

namespace {

TEST(ZrNetif, InterfacesDefaultRouteFirstLoopbackLast) {
    zrnetif_s recs[32];
    int n = zrnetif__getInterfaces(recs, 32);
    ASSERT_GE(n, 1);  // at least loopback
    int stored = std::min(n, 32);
    // With no room given the call still answers the total, so n may exceed the 32 records stored.
    EXPECT_EQ(zrnetif__getInterfaces(nullptr, 0), n);
    int firstLoop = -1;
    for (int i = 0; i < stored; i++) {
        uint16_t family;
        memcpy(&family, &recs[i].address, 2);
        EXPECT_EQ(family, 2);
        if (recs[i].flags & ZRNETIF_LOOPBACK) {
            if (firstLoop < 0) firstLoop = i;
            // Skips the two-byte family and two-byte port to reach the IPv4 address.
            const uint8_t* ip = reinterpret_cast<const uint8_t*>(&recs[i].address) + 4;
            EXPECT_EQ(ip[0], 127);
        } else {
            EXPECT_EQ(firstLoop, -1) << "loopback must come last";
        }
        EXPECT_EQ((recs[i].flags & ZRNETIF_TUNNEL) != 0, strncmp(recs[i].name, "xxjtap", 6) == 0);
    }
    EXPECT_GE(firstLoop, 0);

    // Independent reading of the route table: the default route's interface comes first.
    std::ifstream routes("/proc/net/route");
    std::string line, defaultIf;
    // Drops the column headings.
    std::getline(routes, line);
    while (std::getline(routes, line)) {
        char ifname[32];
        unsigned dest, gw, flags, refs, use, metric, mask;
        // A default route has both destination and mask 0.
        if (sscanf(line.c_str(), "%31s %x %x %x %u %u %u %x", ifname, &dest, &gw, &flags, &refs,
                   &use, &metric, &mask) == 8 &&
            dest == 0 && mask == 0) {
            defaultIf = ifname;
            break;
        }
    }
    uint32_t indexes[16];
    int nDefault = zrnetif__getDefaultRouteIfIndexes(indexes, 16);
    ASSERT_GE(nDefault, 0);
    EXPECT_EQ(nDefault > 0, !defaultIf.empty());
    bool defaultHasAddress = false;
    for (int i = 0; i < stored; i++) defaultHasAddress |= defaultIf == recs[i].name;
    // The default interface may have no record in the list, and then there is no first place to
    // check.
    if (defaultHasAddress) {
        EXPECT_EQ(defaultIf, recs[0].name);
    }
    zrnetif__dumpInterfaces(ZRLOG_ERROR);
}

}  // namespace
