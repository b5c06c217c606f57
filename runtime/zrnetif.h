// zrnetif: the machine's IPv4 interfaces that are up, default-route interfaces first and
//   loopback last, and the default routes, for servers that announce or bind per interface.
// Threads: every call may come from any thread; each reads the system's tables afresh.
// Ownership: callers own the record arrays.
// Errors: no negative codes: a table that cannot be read answers 0 interfaces (or -1
//   routes) and logs under "ZRNETIF".
// Why loopback last: callers that pick the first interface must never announce 127.0.0.1 to
//   other machines while a real interface exists.
#pragma once

#include <cstdint>

#include "runtime/zrsocket.h"

enum {
    ZRNETIF_LOOPBACK = 0x0001,  // the loopback interface; always listed after the others
    ZRNETIF_TUNNEL = 0x0002,    // the system's own tunnel device (name begins with "xxjtap")
};

struct zrnetif_s {
    char name[64];  // the interface name, or its alias when one is set
    zrsockaddr_s address;
    zrsockaddr_s netmask;
    zrsockaddr_s broadcast;  // as the system reports it; zero when the interface has none
    uint32_t flags;
    uint8_t hwaddr[6];
};

// Fills up to `capacity` records with the IPv4 addresses of interfaces that are up and running:
// those of default-route interfaces first, loopback last. Answers the number of such addresses,
// which may exceed the capacity; 0 when the system's list cannot be read.
int zrnetif__getInterfaces(zrnetif_s* records, int capacity);
// Interface indexes of the routes whose destination and mask are 0.0.0.0, in table order, at most
// `capacity`; every route is logged at level 32. The count, or -1 (ZR_EUNSPEC) when the table
// cannot be read.
int zrnetif__getDefaultRouteIfIndexes(uint32_t* indexes, int capacity);
// Logs every IPv4 interface (address, broadcast, netmask, flag names) at the given level.
void zrnetif__dumpInterfaces(int level);
