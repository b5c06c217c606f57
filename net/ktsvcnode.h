// ktsvcnode: the PC's presence at the cloud service (KTSVCNode; log tag "SVCND"): checks in over
//   RPC ("checkin", SOAP or packet message by the endpoint's path), keeps a UDP heartbeat with
//   the service address the answer names, re-binds and finally marks itself firewalled when
//   pings go unanswered, handles the service's PING, CONNECT, RESET and tunnelled IP packets,
//   and announces the exported services in every ping.
// Threads: the timer round, the UDP receive loop and the notify event run on the event
//   manager's thread; check-ins run on the thread pool (one at a time); every method may be
//   called from any thread. One recursive mutex guards flags, listeners, services, the service
//   address and the timer handles; listeners' onServiceEvent runs with it held.
// Ownership: KTSVCNode__new hands out one reference. The node holds references on the servers,
//   listeners, exported services, the upstream handler, its IP tunnel and its reverse HTTP
//   client; its events are removed (and waited for) when the last reference goes, so the last
//   dnref must not come while the event loop is stopped, nor on the event thread (the reverse
//   HTTP client's shutdown waits for it). The tunnel borrows the node as its sink, so the node
//   closes it (goOffline, and at the latest when the last reference goes) before anything the
//   tunnel's read thread uses is torn down. getURL and newServicesIterator hand out new
//   references.
// Errors: 0 on success; -3 (ZR_ENOENT) nothing matched; -9 (ZR_EBUSY) all places taken; -8
//   (ZR_EIO) a UDP socket that could not be made, bound or watched; -6 (ZR_EINVAL) bad input or
//   a node id text that is neither base32 nor a UUID; -16 (ZR_EUNSUPP) setFlags; -17 (ZR_EACCES)
//   a control packet from an address that is not the service's on record.
// Why the sender check: control packets can reset the node, announce peers and feed the IP
//   tunnel, so they count only from the address the authenticated check-in named.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/ktiter.h"
#include "core/ktpktmessage.h"
#include "core/ktsvcexpifc.h"
#include "core/kturl.h"
#include "net/ktiptun.h"
#include "net/ktnodepkt.h"
#include "net/ktsvctable.h"
#include "runtime/zrsettings.h"

struct zrem_s;
struct zrtp_s;
class IKTHTTPServer;
class IKTTCPServer;

// Node flags: the word sent as "flags" in the check-in and (with KTSVCNODE_PINGING) the ping.
enum : uint32_t {
    KTSVCNODE_CHECKED_IN = 0x0001,
    KTSVCNODE_KEY_VALID = 0x0002,
    KTSVCNODE_RELAY = 0x0004,
    KTSVCNODE_PINGING = 0x0008,  // set in every ping, never stored
    KTSVCNODE_UDP_GIVEN = 0x0010,
    KTSVCNODE_UDP_KNOWN = 0x0020,
    KTSVCNODE_ACKED = 0x0040,
    KTSVCNODE_FIREWALLED = 0x0080,
    KTSVCNODE_RESETTING = 0x0100,
    KTSVCNODE_REVHTTP = 0x0200,
    KTSVCNODE_OFFLINE = 0x1000,
    KTSVCNODE_PM_ALLOWED = 0x4000,
    KTSVCNODE_CREATOR_FLAGS = 0x5006,  // the creator's flags that are kept
};

// Codes of onServiceEvent.
enum {
    KTSVCNODE_EVENT_ACK = 1,         // the service acknowledged a ping
    KTSVCNODE_EVENT_UNANSWERED = 2,  // a ping went out with more than 15 unanswered
    KTSVCNODE_EVENT_CONNECT = 3,     // a remote node announced itself (message, entry or null)
    KTSVCNODE_EVENT_EXPIRED = 5,     // a remote-table entry expired (entry)
    KTSVCNODE_EVENT_PROVFLAGS = 6,   // the provisioning flags changed (message field 0)
};

enum {
    KTSVCNODE_LISTENERS = 16,
    KTSVCNODE_UNANSWERED_FIREWALL = 32,  // unanswered pings that start the re-binds
    KTSVCNODE_REBINDS = 4,
    KTSVCNODE_DEFAULT_PERIOD_MS = 60000,
    KTSVCNODE_RECHECKIN_MS = 14400000,
};

// The node's settings (filled by the composition root from the properties named in
// KTSETTINGS_SVCNODE; a change is handed in again with setSettings).
struct KTSVCNodeSettings {
    std::string xconnecturl;  // a check-in URL used as it is
    std::string svcurl;       // the service URL, when the creator gives none
    std::string cloudhost = "cloud.quillbox.example";
    std::string devicename;
    std::string skuUsername;   // "sku-username"
    std::string advertiseTcp;  // "advertise_tcp"
    std::string advertiseUdp;  // "advertise_udp"
    std::string boardVersion;  // "BL.xjboardver"
    std::string serialNumber;  // "BL.xjserialno"
    std::string tunipalt;      // names the remote table's diagnostics page (SVCTableAlt)
    int timerMs = 1000;        // the heartbeat timer until the service acknowledges a ping
    int notifyMs = 1000;       // delay of the ping that announces a change
    KTIPTunSettings tunnel;    // the TUN interface and kthelper of the node's IP tunnel
};

inline constexpr ZRSettingRow KTSETTINGS_SVCNODE[] = {
    {"xconnecturl", "", "URL", "the check-in endpoint, used as it is (no \"/xconnect\" rewrite)"},
    {"svcurl", "", "URL", "the cloud service's API URL; its \"/api\" becomes \"/xconnect\""},
    {"cloudhost", "cloud.quillbox.example", "host name",
     "the host of the built-in check-in endpoint https://HOST/svc/xconnect"},
    {"devicename", "", "text", "the device name in the ping (else the computer name)"},
    {"sku-username", "", "text", "the device name when neither devicename nor a host name is set"},
    {"advertise_tcp", "", "host:port", "the only TCP address the ping announces"},
    {"advertise_udp", "", "host:port", "the only UDP address the ping announces"},
    {"BL.xjboardver", "", "text", "the board version in the ping"},
    {"BL.xjserialno", "", "text", "the serial number in the ping"},
    {"tunipalt", "", "a.b.c.d",
     "when equal to the tunnel address, the remote table's page is \"SVCTableAlt\""},
    {"svc_timer_ms", "1000", "ms", "the heartbeat interval until the service acknowledges a ping"},
    {"svc_notify_ms", "1000", "ms", "the delay of the ping that announces a changed service list"},
};

// The node's listeners (IKTServiceEventListener::onServiceEvent) are declared in
// core/ktsvcexpifc.h, beside the exported-service faces.

class IKTSVCNode : public IKTNodePacketHandler {
  public:
    // Releases the previous handler (unregistering the node from it) and keeps this one,
    // registering the node with its addPacketListener. Null only releases. 0.
    virtual int setUpstreamHandler(IKTNodePacketHandler* handler) = 0;
    // Binds the next UDP listener; the bound address (with the chosen port) is copied back.
    // 0, -9 (ZR_EBUSY) all 16 in use, -8 (ZR_EIO) socket, bind or event failure.
    virtual int bindUDP(zrsockaddr_s* address, int length) = 0;
    // Closes the listener of that IPv4 address and port (port 0: any). 0, or -3 (ZR_ENOENT).
    virtual int unbindUDP(const zrsockaddr_s* address, int length) = 0;
    // 16 places; -9 (ZR_EBUSY) when all are taken. Remove: -3 (ZR_ENOENT) when absent.
    virtual int addEventListener(IKTServiceEventListener* listener) = 0;
    virtual int removeEventListener(IKTServiceEventListener* listener) = 0;
    // Each change announces itself with one ping within the notify delay. Remove: -3 (ZR_ENOENT)
    // when absent.
    virtual int addExportedService(IKTExportedService* service) = 0;
    virtual int removeExportedService(IKTExportedService* service) = 0;
    // Sends one ping after the notify delay unless one is already pending. 0 or the manager's
    // error.
    virtual int notifyChanged(void* unused) = 0;
    // A snapshot of the exported services (tag KTTYPE_IID_IKTEXPORTEDSERVICE), new reference.
    virtual int newServicesIterator(IKTIter** out) = 0;
    // Stops the heartbeat's work (timer rounds only log) and closes the IP tunnel after three
    // BYEBYE to the service; without a tunnel, relay mode sends one BYEBYE. 0.
    virtual int goOffline() = 0;
    // kind 0 the check-in URL, 1 the API URL, 2 the file URL; a new reference or null.
    virtual IKTURL* getURL(int kind) = 0;
    virtual const uint8_t* getNodeID() = 0;
    // Not supported: -16 (ZR_EUNSUPP), nothing changes.
    virtual int setFlags(uint32_t mask, uint32_t value) = 0;
    virtual uint32_t getFlags() = 0;
    // Unless relay mode, opens the IP tunnel again (a failure is logged; the node runs on). 0.
    virtual int goOnline() = 0;
};

// Creates a node. nodeId: 26 base32 characters or a UUID in hex ("-" ignored); null for a
// random id. http and tcp may be null (no reverse HTTP target; no TCP addresses in the ping).
// serviceUrl: the API or check-in URL (null: the settings decide). serviceUdp: the service's
// UDP address when fixed (check-in answers are then not read). flags: only
// KTSVCNODE_CREATOR_FLAGS are kept. *out is null after a failure: -6 (ZR_EINVAL) a bad node id,
// -19 (ZR_ENOMEM).
int KTSVCNode__new(IKTSVCNode** out, const char* nodeId, IKTHTTPServer* http, IKTTCPServer* tcp,
                   zrem_s* em, zrtp_s* pool, const char* serviceUrl, const char* serviceUdp,
                   const char* apiUrl, const char* fileUrl, int tunnelIndex,
                   const char* tunnelAddress, const char* deviceType, uint32_t flags,
                   const KTSVCNodeSettings& settings);

// Replaces the node's settings; a changed device name or advertised address announces itself
// with one ping (notifyChanged). 0, -6 (ZR_EINVAL) for a node that is not a KTSVCNode.
int KTSVCNode__setSettings(IKTSVCNode* node, const KTSVCNodeSettings& settings);

// The node's faces of the IP tunnel's sink: the remote table's entry that owns a tunnel address
// (host order) or a node id, as a copy (-3 (ZR_ENOENT) when none, or no table yet); and the sending
// of a packet whose header the tunnel prepared (type, command, length, destination id), completed
// and sent through every bound UDP listener.
int KTSVCNode__lookupByAddress(IKTSVCNode* node, uint32_t address, KTSVCTableEntry* out);
int KTSVCNode__lookupByNodeID(IKTSVCNode* node, const uint8_t nodeId[16], KTSVCTableEntry* out);
int KTSVCNode__sendPrepared(IKTSVCNode* node, void* packet, const zrsockaddr_s* destination,
                            int destinationLength);

// The path-MTU probe, which nothing in the engine starts: the timer "SVC-MTU" sends the service
// a probe (code 0x144a) of 550 bytes (a 100-byte filler string per full hundred; the size is
// the probe's sequence, which the answer echoes), again each interval while unanswered, 11 times
// in all; each answer raises the next probe by 50 bytes. It ends after 11 unanswered sends, at
// an answered probe of 1350 bytes or more, or when a probe comes back broken; the largest
// answered size is then offered to the IP tunnel as its "mtu" (which keeps no properties).
// msInterval <= 0: 1000 ms. 0; -9 (ZR_EBUSY) a probe is running; -3 (ZR_ENOENT) no service
// address on record yet; -6 (ZR_EINVAL) not a KTSVCNode; the event manager's error.
int KTSVCNode__startMTUProbe(IKTSVCNode* node, int msInterval);
// The largest size the last probe saw answered (0 for none, or before any probe); -9 (ZR_EBUSY)
// while a probe runs; -6 (ZR_EINVAL) not a KTSVCNode.
int KTSVCNode__getPathMTU(IKTSVCNode* node);

// For tests: the heartbeat timer's current interval and the number of check-ins that ended.
int KTSVCNode__TEST_timerInterval(IKTSVCNode* node);
int KTSVCNode__TEST_checkinCount(IKTSVCNode* node);
