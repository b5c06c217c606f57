// ktiptun: the IP tunnel (log tag "IPTUN"): IPv4 packets the system sends into the private
//   tunnel network through the TUN interface go out as RAW node packets over UDP to the node
//   that owns the destination address; RAW node packets from other nodes get their addresses
//   rewritten to the tunnel addresses of sender and receiver and are written into the interface.
//   The interface's address is set by kthelper over its local pipe ("initTunnel").
// Threads: the read thread "TUN-RD" reads the interface and sends through the sink; incoming
//   packets arrive on the caller's thread (the node's event thread). close joins the read
//   thread: never call it from the sink's send or lookups.
// Ownership: KTIPTun__new gives the creator one reference. The sink (the tunnel's owner) is
//   borrowed, so that owner and tunnel hold no cycle: it must stay valid until the tunnel is
//   closed and the owner has stopped handing it packets. Lookups answer copies.
// Errors: -3 (ZR_ENOENT) no TUN device, or an unknown destination; -1 (ZR_EUNSPEC) the device
//   cannot be opened or kthelper did not configure the address; -5 (ZR_EBADSTATE) init on an
//   open tunnel; -6 (ZR_EINVAL) an address text that is not IPv4, or a packet that is not a
//   whole IPv4 packet; -16 (ZR_EUNSUPP) properties.
// Why packets are checked before anything is rewritten: both directions carry outside input
//   (frames the system emits, IPv6 among them, and datagrams from the network), so only whole
//   IPv4 packets pass, and transport checksums are adjusted for the address change (RFC 1624)
//   so that TCP and UDP survive the rewrite, fragments included.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/ktobj.h"
#include "net/ktnodepkt.h"
#include "net/ktsvctable.h"

struct zrem_s;

enum {
    KTIPTUN_STATE_CLOSED = 0,
    KTIPTUN_STATE_OPEN = 1,
    KTIPTUN_READ_CODE = 8,  // the read thread's code: type RAW 0x0f, command 0x08
    KTIPTUN_MAX_PACKET = 4096,
};

// What the tunnel needs of its owner (the service node).
class IKTIPTunSink : public IKTObj {
  public:
    // The entry that owns the tunnel address (host order); 0, or -3 (ZR_ENOENT) for none.
    virtual int lookupByAddress(uint32_t address, KTSVCTableEntry* out) = 0;
    virtual int lookupByNodeID(const uint8_t nodeId[16], KTSVCTableEntry* out) = 0;
    // Completes the node packet header (64 bytes, then the length it announces, big-endian, in
    // bytes 4-5) and sends it over UDP. Bytes sent, or a negative code (-11 (ZR_ETIMEDOUT) or
    // -2 (ZR_EAGAIN): try again).
    virtual int sendPrepared(void* packet, const zrsockaddr_s* destination,
                             int destinationLength) = 0;
};

// Settings the composition root fills.
struct KTIPTunSettings {
    // "tunifname": the TUN interface (a persistent one owned by the user, or one this process
    // may create with CAP_NET_ADMIN).
    std::string tunifname = "xxjtap0";
    // kthelper's RPC endpoint.
    std::string helperURL = "http://xxjlxxjkthelper/svc/kthelper";
};

class KTIPTun : public KTObjImpl<IKTObj> {
  public:
    int getifc(unsigned iid, void** out) override;
    int getState() const { return state_.load(); }
    // An open tunnel becomes closed (the device stays as it is). 0.
    int markClosed();
    // Stops the read thread and closes the device. 0.
    virtual int close() = 0;
    int getProperty(const char* name, char* out, size_t size);
    int setProperty(const char* name, const char* value);
    // `buffer` holds 64 free header bytes followed by one packet read from the device; `length`
    // counts both. Routes it to the owner of its destination. 0; -3 (ZR_ENOENT) for no owner;
    // -6 (ZR_EINVAL) for a frame that is not a whole IPv4 packet (IPv6 included).
    int sendOutgoingPacket(uint8_t* buffer, int length, int code);
    // A received RAW node packet: checked, rewritten, written into the device. 0; -3 (ZR_ENOENT)
    // for an unknown sender or receiver; -6 (ZR_EINVAL) for a payload that is not a whole IPv4
    // packet; -17 (ZR_EACCES) for a packet addressed to another node.
    int receivePacket(const KTNodePkt_s* packet);
    // Writes one IPv4 packet into the device: bytes written or a negative code.
    virtual int writePacket(const uint8_t* packet, int length) = 0;
    virtual int init() = 0;

  protected:
    KTIPTun(IKTIPTunSink* sink, zrem_s* em, int index, uint32_t address, uint32_t mask);
    ~KTIPTun() override;

    std::atomic<int> state_{KTIPTUN_STATE_CLOSED};
    IKTIPTunSink* sink_;  // borrowed
    uint32_t address_;    // host order
    uint32_t mask_;
    uint32_t network_;
    zrem_s* em_;
    int index_;
};

// Creates the tunnel on the Linux TUN interface and opens it (init). Both texts must be dotted
// IPv4 addresses (-6 (ZR_EINVAL)). Null settings: the defaults. *out is null after a failure, which
// leaves nothing open.
int KTIPTun__new(KTIPTun** out, IKTIPTunSink* sink, zrem_s* em, int index, const char* address,
                 const char* mask, const KTIPTunSettings* settings = nullptr);
// The same with binary addresses (host order).
int KTIPTunLinux__new(KTIPTun** out, IKTIPTunSink* sink, zrem_s* em, int index, uint32_t address,
                      uint32_t mask, const KTIPTunSettings* settings = nullptr);
// The device path and the interface name when the kernel offers TUN devices; -3 (ZR_ENOENT)
// otherwise.
int KTIPTunLinux__findTAPDevice(const KTIPTunSettings* settings, char* path, size_t pathSize,
                                char* name, size_t nameSize);

// Checks one IPv4 packet and rewrites its source and destination (host order): the header
// checksum is recomputed, TCP and UDP checksums (first fragment only; UDP only when not 0) are
// adjusted for the change. Bytes past the packet's total length are not part of it: *length is
// lowered to it. 0, or -6 (ZR_EINVAL) for anything but a whole IPv4 packet (nothing is written).
int KTIPTun__rewritePacket(uint8_t* packet, size_t* length, uint32_t source, uint32_t destination);
