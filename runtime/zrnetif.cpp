// The machine's IPv4 interfaces from getifaddrs, the default routes from /proc/net/route.
#include "runtime/zrnetif.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/route.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/zrerror.h"
#include "runtime/zrlog.h"

namespace {

// Builds the interface list in two steps: the indexes of default-route interfaces are read from
// the routing table, then the getifaddrs list is filtered into candidates that are grouped and
// sorted. Grouping needs the indexes, so the routes are read first; a failure there only loses the
// default-first order. The dump call walks the same system list on its own and only logs.
const char kNetTag[] = "ZRNETIF";

// The output is zeroed first, so a null or non-IPv4 input gives an all-zero record. The layout
// filled in is the family in bytes 0-1, the port in 2-3 and the address, still in network order,
// in 4-7.
void setInet(zrsockaddr_s* out, const sockaddr* in) {
    memset(out, 0, sizeof *out);
    if (in == nullptr || in->sa_family != AF_INET) return;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(in);
    auto* bytes = reinterpret_cast<uint8_t*>(out);
    uint16_t family = 2;
    memcpy(bytes, &family, 2);
    memcpy(bytes + 4, &sin->sin_addr.s_addr, 4);  // port stays 0
}

// Empty when the file is missing or holds nothing, and the caller then falls back to the interface
// name. An alias longer than 63 characters is cut.
std::string aliasOf(const char* ifname) {
    std::string path = std::string("/sys/class/net/") + ifname + "/ifalias";
    FILE* f = fopen(path.c_str(), "re");
    if (f == nullptr) return {};
    char line[64] = {};
    bool ok = fgets(line, sizeof line, f) != nullptr;
    fclose(f);
    if (!ok) return {};
    line[strcspn(line, "\r\n")] = '\0';
    return line;
}

const char* routeTypeText(int type) {
    switch (type) {
        case 1:
            return "other\n";
        case 2:
            return "invalid route\n";
        case 3:
            return "local route where next hop is final destination\n";
        case 4:
            return "remote route where next hop is not final destination\n";
        default:
            return "UNKNOWN Type value\n";
    }
}

// Takes the address as it lies in memory in network order, which is also how the /proc/net/route
// values come out of sscanf.
std::string ipText(uint32_t networkOrder) {
    char text[INET_ADDRSTRLEN] = {};
    in_addr a{networkOrder};
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

struct Candidate {
    zrnetif_s rec;
    unsigned ifIndex;
    int group;  // 0 default route, 1 other, 2 loopback
    int order;  // position in the system's list
};

}  // namespace

int zrnetif__getDefaultRouteIfIndexes(uint32_t* indexes, int capacity) {
    FILE* f = fopen("/proc/net/route", "re");
    if (f == nullptr) {
        zrlog__print(kNetTag, ZRLOG_ERROR, "\tGetIpForwardTable failed.\n");
        return ZR_EUNSPEC;
    }
    char line[512];
    int row = 0, count = 0;
    bool header = true;
    while (fgets(line, sizeof line, f)) {
        if (header) {
            header = false;
            continue;
        }
        char ifname[IFNAMSIZ + 1] = {};
        unsigned dest, gateway, flags, refs, use, metric, mask;
        // The kernel prints the address words as raw hexadecimal numbers, so %x gives back the
        // network-order word without a swap: on a little-endian machine 0101A8C0 is 192.168.1.1. A
        // row that does not give all eight fields is skipped.
        if (sscanf(line, "%16s %x %x %x %u %u %u %x", ifname, &dest, &gateway, &flags, &refs, &use,
                   &metric, &mask) != 8)
            continue;
        unsigned ifIndex = if_nametoindex(ifname);
        int type = (flags & RTF_GATEWAY) ? 4 : 3;
        if (zrlog__wanted(ZRLOG_DEBUG)) {
            zrlog__print(kNetTag, ZRLOG_DEBUG, "\n\tRoute[%d] Dest IP: %s\n", row,
                         ipText(dest).c_str());
            zrlog__print(kNetTag, ZRLOG_DEBUG, "\tRoute[%d] Subnet Mask: %s\n", row,
                         ipText(mask).c_str());
            zrlog__print(kNetTag, ZRLOG_DEBUG, "\tRoute[%d] Next Hop: %s\n", row,
                         ipText(gateway).c_str());
            zrlog__print(kNetTag, ZRLOG_DEBUG, "\tRoute[%d] If Index: %ld\n", row,
                         static_cast<long>(ifIndex));
            zrlog__print(kNetTag, ZRLOG_DEBUG, "\tRoute[%d] Type: %ld - %s", row,
                         static_cast<long>(type), routeTypeText(type));
            // /proc/net/route carries no protocol; every row is reported as "other".
            zrlog__print(kNetTag, ZRLOG_DEBUG, "\tRoute[%d] Proto: %ld - %s", row, 1L, "other\n");
            zrlog__print(kNetTag, ZRLOG_DEBUG, "\tRoute[%d] Age: %ld\n", row, 0L);
            zrlog__print(kNetTag, ZRLOG_DEBUG, "\tRoute[%d] Metric1: %ld\n", row,
                         static_cast<long>(metric));
        }
        // A name that no longer maps to an interface has index 0 and is left out. When the array
        // is full the loop goes on, since the remaining routes are still logged. Two default
        // routes on one interface give its index twice.
        if (dest == 0 && mask == 0 && ifIndex != 0 && count < capacity && indexes != nullptr)
            indexes[count++] = ifIndex;
        row++;
    }
    fclose(f);
    return count;
}

int zrnetif__getInterfaces(zrnetif_s* records, int capacity) {
    zrlog__print(kNetTag, ZRLOG_DEBUG, "Getting network interfaces...\n");
    uint32_t defaults[16];
    int nDefaults = zrnetif__getDefaultRouteIfIndexes(defaults, 16);
    if (nDefaults <= 0) {
        // -1 must not reach the pointer arithmetic of the search below, so a failure becomes an
        // empty set.
        nDefaults = 0;
        zrlog__print(kNetTag, ZRLOG_WARNING, "Failed to get default route interface!\n");
    }
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        zrlog__print(kNetTag, ZRLOG_ERROR, "Failed to get network interfaces\n");
        return 0;
    }
    std::vector<Candidate> found;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
        if ((a->ifa_flags & IFF_UP) == 0 || (a->ifa_flags & IFF_RUNNING) == 0) continue;
        Candidate c{};
        c.ifIndex = if_nametoindex(a->ifa_name);
        std::string alias = aliasOf(a->ifa_name);
        snprintf(c.rec.name, sizeof c.rec.name, "%s", alias.empty() ? a->ifa_name : alias.c_str());
        setInet(&c.rec.address, a->ifa_addr);
        setInet(&c.rec.netmask, a->ifa_netmask);
        // On Linux the broadcast address shares its storage with the peer address of a
        // point-to-point link, so the flag decides whether it may be read as a broadcast.
        if (a->ifa_flags & IFF_BROADCAST) setInet(&c.rec.broadcast, a->ifa_broadaddr);
        if (strncasecmp(a->ifa_name, "xxjtap", 6) == 0) c.rec.flags |= ZRNETIF_TUNNEL;
        unsigned short hatype = 0;
        // getifaddrs lists the hardware address as a separate AF_PACKET entry of the same name,
        // hence the second walk. An address that is not 6 bytes long leaves hwaddr zero.
        for (ifaddrs* p = list; p; p = p->ifa_next) {
            if (p->ifa_addr && p->ifa_addr->sa_family == AF_PACKET &&
                strcmp(p->ifa_name, a->ifa_name) == 0) {
                const auto* ll = reinterpret_cast<const sockaddr_ll*>(p->ifa_addr);
                if (ll->sll_halen == 6) memcpy(c.rec.hwaddr, ll->sll_addr, 6);
                hatype = ll->sll_hatype;
            }
        }
        c.group = 1;
        // Loopback is tested first, so it stays in the last group even if a default route names
        // it.
        if (a->ifa_flags & IFF_LOOPBACK) {
            c.rec.flags |= ZRNETIF_LOOPBACK;
            c.group = 2;
        } else if (std::find(defaults, defaults + nDefaults, c.ifIndex) != defaults + nDefaults) {
            c.group = 0;
        }
        const uint8_t* ip = reinterpret_cast<const uint8_t*>(&c.rec.address) + 4;
        const uint8_t* hw = c.rec.hwaddr;
        zrlog__print(kNetTag, ZRLOG_VERBOSE4,
                     "   [0x%08x] %02x IPV4: %u.%u.%u.%u %02x:%02x:%02x:%02x:%02x:%02x [%s]\n",
                     c.ifIndex, hatype, ip[0], ip[1], ip[2], ip[3], hw[0], hw[1], hw[2], hw[3],
                     hw[4], hw[5], c.rec.name);
        c.order = static_cast<int>(found.size());
        found.push_back(c);
    }
    // The candidates hold copies, so the list can go; the inner walk above needed it whole until
    // now.
    freeifaddrs(list);
    // A stable sort keeps the system's order inside each group: lo, eth0, wlan0 with the default
    // route on wlan0 becomes wlan0, eth0, lo.
    std::stable_sort(found.begin(), found.end(),
                     [](const Candidate& a, const Candidate& b) { return a.group < b.group; });
    int n = static_cast<int>(found.size());
    for (int i = 0; i < n; i++) {
        // Past the capacity the loop goes on only to log. The answer is still the full count, so a
        // null array can be used to ask for the number.
        if (i >= capacity || records == nullptr) {
            zrlog__print(kNetTag, ZRLOG_VERBOSE4, "    -- No room for address\n");
            continue;
        }
        zrlog__print(kNetTag, ZRLOG_VERBOSE4, "    -- Returning address\n");
        // A position that differs from the one in the system's list means the sort moved the
        // record.
        if (found[i].group == 0 && found[i].order != i) {
            zrlog__print(kNetTag, ZRLOG_VERBOSE4, "    -- Moving default interface up to #%d\n", i);
        } else if (found[i].group == 0) {
            zrlog__print(kNetTag, ZRLOG_VERBOSE4, "    -- Leaving default interface at #%d\n", i);
        }
        records[i] = found[i].rec;
    }
    return n;
}

void zrnetif__dumpInterfaces(int level) {
    // Tested first, so a level that is not logged does not cost a walk of the system's list.
    if (!zrlog__wanted(level)) return;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        zrlog__print(kNetTag, ZRLOG_ERROR, "Failed to get network interfaces\n");
        return;
    }
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        // Interfaces that are down are listed here too, unlike in zrnetif__getInterfaces.
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
        auto ipOf = [](const sockaddr* s) {
            return s ? ipText(reinterpret_cast<const sockaddr_in*>(s)->sin_addr.s_addr)
                     : std::string("-");
        };
        std::string flags;
        const struct {
            unsigned bit;
            const char* name;
        } names[] = {{IFF_UP, "IFF_UP"},
                     {IFF_BROADCAST, "IFF_BROADCAST"},
                     {IFF_LOOPBACK, "IFF_LOOPBACK"},
                     {IFF_POINTOPOINT, "IFF_POINTTOPOINT"},
                     {IFF_MULTICAST, "IFF_MULTICAST"}};
        for (const auto& n : names) {
            if ((a->ifa_flags & n.bit) == 0) continue;
            if (!flags.empty()) flags += "|";
            flags += n.name;
        }
        zrlog__print(kNetTag, level, "%s: %s bcast %s mask %s %s\n", a->ifa_name,
                     ipOf(a->ifa_addr).c_str(),
                     ipOf((a->ifa_flags & IFF_BROADCAST) ? a->ifa_broadaddr : nullptr).c_str(),
                     ipOf(a->ifa_netmask).c_str(), flags.c_str());
    }
    freeifaddrs(list);
}
