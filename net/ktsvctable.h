// ktsvctable: the service node's table of the nodes it reaches over UDP (the cloud service with
//   the all-zero id, the node itself, the nodes that announced themselves), each with its UDP
//   address, an address in the private tunnel network, and a time to live.
// Threads: every method may be called from any thread; one mutex guards the indexes and the
//   entries. Expiry callbacks run after the lock is released.
// Ownership: entries belong to the table. Lookups answer copies, so nothing a caller holds can
//   be freed under it by an expiry or removal on another thread.
// Errors: -3 (ZR_ENOENT) no such entry; -12 (ZR_ENOSPC) no tunnel address left to give; -23
//   (ZR_EEXIST) a node id already in the table; -17 (ZR_EACCES) a change of the service's or
//   the own entry through the road other nodes reach (announcements); -6 (ZR_EINVAL) bad input.
// Why the service and own entries are guarded: a forged announcement could otherwise redirect
//   the service's traffic or the node's own tunnel address to a stranger.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/ktstream.h"
#include "runtime/zrsocket.h"

struct zrmutex_s;
struct zrtree_s;

enum : int64_t {
    KTSVCTABLE_PERMANENT = -1,  // expiry of an entry that never expires
    KTSVCTABLE_DUE = 0,         // expiry of an entry the next expiry removes
};

enum : uint32_t {
    KTSVCTABLE_DEFAULT_ADDRESS = 0x0A436501,  // 10.67.101.1, host order
    KTSVCTABLE_DEFAULT_MASK = 0xFFFFFF00,     // 255.255.255.0
};

// A copy of one entry.
struct KTSVCTableEntry {
    zrsockaddr_s tunnelAddress;  // IPv4 (family 2), port 0
    uint8_t nodeId[16];
    zrsockaddr_s udpAddress;
    int udpAddressLength;  // 0: none
    int64_t expiry;        // wall-clock ms since 1970, or KTSVCTABLE_PERMANENT / KTSVCTABLE_DUE
};

// Called once per expired entry, without the table lock.
typedef void (*KTSVCTable_expire_fn)(const KTSVCTableEntry* entry, void* data);

class KTSVCTable {
  public:
    ~KTSVCTable();
    KTSVCTable(const KTSVCTable&) = delete;
    KTSVCTable& operator=(const KTSVCTable&) = delete;

    // The entry whose tunnel address is this (host order). -3 (ZR_ENOENT) for an address outside
    // the network (logged "IP Not in our Network") or not handed out ("IP Not in our table").
    int lookupByAddress(uint32_t address, KTSVCTableEntry* out);
    int lookupByNodeID(const uint8_t nodeId[16], KTSVCTableEntry* out);

    // A new entry for an announced node, with the next free tunnel address and expiry 0; out
    // (may be null) gets its copy. -17 (ZR_EACCES) for the all-zero or the own id, -23 (ZR_EEXIST)
    // when the id is in the table, -12 (ZR_ENOSPC) when no address was free within the search
    // budget.
    int addEntry(const uint8_t nodeId[16], const zrsockaddr_s* udpAddress, int length,
                 KTSVCTableEntry* out);
    // Replaces the UDP address of a node's entry (64 bytes kept). -17 (ZR_EACCES) for the service's
    // and the own entry, -3 (ZR_ENOENT) when absent.
    int setAddress(const uint8_t nodeId[16], const zrsockaddr_s* udpAddress, int length);
    // Expiry = now + ms, unless the entry is permanent. -17 (ZR_EACCES) / -3 (ZR_ENOENT) as
    // setAddress.
    int setTTL(const uint8_t nodeId[16], int64_t ms);
    // The service's entry (all-zero id), permanent, created or readdressed from a check-in
    // answer. 0, or -12 (ZR_ENOSPC) when no tunnel address is free.
    int setServiceAddress(const zrsockaddr_s* udpAddress, int length);
    // Removes every entry whose expiry has passed (not the own, not permanent ones) and hands
    // each to the callback after the lock is released. Answers 0.
    int expire(KTSVCTable_expire_fn callback, void* data);
    // Removes a node's entry; -3 (ZR_ENOENT) when absent, -17 (ZR_EACCES) for the own entry.
    int removeEntry(const uint8_t nodeId[16]);

    // Sender checks for datagrams. Control packets count only from the service's address (and
    // port) on record. Tunnelled IP counts only when addressed to this node and sent from the
    // service's address or from the address on record for the sender id.
    bool isFromService(const zrsockaddr_s* from, int length);
    bool acceptsTunnelData(const uint8_t senderId[16], const uint8_t destinationId[16],
                           const zrsockaddr_s* from, int length);

    // The rows of the diagnostics page: the "Service Remote Table" section with one row per
    // entry in tunnel-address order, links to "/wvdiag/<pageName>/RemoveEntry?deviceid=".
    int writeDiagTable(IKTStream* out, const char* pageName);
    // A diagnostics request path: with "/RemoveEntry?deviceid=" and a base32 node id of 16
    // bytes, that entry is removed. Answers 1 when the marker was present (the page then
    // redirects to itself), else 0.
    int applyDiagRequest(const char* path);
    // Registers the table's page (KTSVCTableDiag, named by KTSVCTable__diagPageName) with the
    // diagnostics site; the table unregisters it when destroyed, and a request still rendering
    // finishes first. -23 (ZR_EEXIST) when the table already shows one, else the site's answer.
    // Removal through the page is a state change: POST only (a link cannot remove an entry).
    int showDiagPage(const char* tunipalt);

    uint32_t TEST_network() const { return network_; }

  private:
    friend int KTSVCTable__new(KTSVCTable** out, const uint8_t nodeId[16],
                               const zrsockaddr_s* ownUdpAddress, int ownLength,
                               uint32_t tunnelAddress, uint32_t mask);
    struct Record;
    class Diag;
    KTSVCTable() = default;
    bool isProtected(const uint8_t nodeId[16]) const;
    Record* findById(const uint8_t nodeId[16]);
    int insert(Record* record);  // gives it a tunnel address; under the lock
    void unlink(Record* record);

    uint8_t ownId_[16] = {};
    uint32_t address_ = KTSVCTABLE_DEFAULT_ADDRESS;  // host order
    uint32_t mask_ = KTSVCTABLE_DEFAULT_MASK;
    uint32_t network_ = 0;
    uint32_t nextHost_ = 2;          // guarded by mutex_
    zrtree_s* byId_ = nullptr;       // guarded by mutex_
    zrtree_s* byAddress_ = nullptr;  // guarded by mutex_
    zrmutex_s* mutex_ = nullptr;
    Diag* diag_ = nullptr;  // the registered page, or null
};

// Creates the table. tunnelAddress and mask in host order, 0 for the defaults (10.67.101.1,
// 255.255.255.0). With an own UDP address the own entry (the node id, that address, the
// table's tunnel address, permanent) is added. 0, or -6 (ZR_EINVAL) / -19 (ZR_ENOMEM).
int KTSVCTable__new(KTSVCTable** out, const uint8_t nodeId[16], const zrsockaddr_s* ownUdpAddress,
                    int ownLength, uint32_t tunnelAddress, uint32_t mask);
// Destroys the table and every entry. Null is a no-op.
void KTSVCTable__destroy(KTSVCTable* table);
// The page name: "SVCTableAlt" when tunipalt (text, may be null) parses as an IPv4 address
// equal to the tunnel address (host order), else "SVCTable".
const char* KTSVCTable__diagPageName(const char* tunipalt, uint32_t tunnelAddress);
