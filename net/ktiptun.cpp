// The IP tunnel: the packet path (KTIPTun) and the Linux TUN device under it (KTIPTunLinux).
#include "net/ktiptun.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "core/ktrpcgeneric.h"
#include "platform/zrtun.h"
#include "runtime/zrcodec.h"
#include "runtime/zrerror.h"
#include "runtime/zrlog.h"
#include "runtime/zrthread.h"

namespace {

// Moves IPv4 packets between a TUN interface and node packets that travel over UDP. Outbound, the
// read thread takes a packet from the device, looks up the owner of its destination and hands
// header plus packet to the sink. Inbound, the caller's thread looks up sender and receiver,
// copies the payload, replaces both addresses and writes the result to the device. The
// platform-neutral part does checking, lookup and rewriting; the Linux class supplies device,
// thread and helper call. Both share the device handle, so opening comes before the thread starts
// and closing comes after it has ended.
const char kTag[] = "IPTUN";
const char kDevTag[] = "IPTLNX";
const char kNodeTag[] = "SVCND";
const char kDevicePath[] = "/dev/net/tun";

// Big-endian read. Each byte is widened before its shift because an int shifted by 24 would
// overflow for a first octet of 128 or more. The bytes 10, 0, 0, 1 give 0x0a000001, the host order
// used for every address here.
uint32_t rd32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
void wr32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
uint16_t rd16(const uint8_t* p) {
    return uint16_t(p[0] << 8 | p[1]);
}
void wr16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

// The IPv4 address sits behind the two port bytes of the socket address data, hence the offset of
// 2. The result is in host order and compares directly with address_.
uint32_t entryAddress(const KTSVCTableEntry& e) {
    return rd32(e.tunnelAddress.data + 2);
}

// RFC 1624 eqn. 3: HC' = ~(~HC + ~m + m') over the 16-bit words that changed.
uint16_t adjustChecksum(uint16_t checksum, const uint8_t* oldWords, const uint8_t* newWords,
                        size_t length) {
    // The cast drops the upper bits that ~ sets after promotion to int; without it they would
    // enter the sum. Example: checksum 0x1234 and a word going from 0x0a00 to 0x0b00 give 0xedcb +
    // 0xf5ff + 0x0b00 = 0x1eeca, folded to 0xeecb, inverted to 0x1134.
    uint32_t sum = uint16_t(~checksum);
    for (size_t i = 0; i + 1 < length; i += 2) {
        sum += uint16_t(~rd16(oldWords + i));
        sum += rd16(newWords + i);
    }
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return uint16_t(~sum);
}

// The four octets of a host-order address, for "%u.%u.%u.%u".
#define OCTETS(a) \
    unsigned((a) >> 24), unsigned(((a) >> 16) & 255), unsigned(((a) >> 8) & 255), unsigned((a)&255)

void traceAddress(char* out, size_t size, uint32_t a) {
    snprintf(out, size, "%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
}

// A whole IPv4 packet: header length and total length inside what arrived.
int checkIPv4(const uint8_t* p, size_t length, size_t* headerLength, size_t* totalLength) {
    if (length < 20 || (p[0] >> 4) != 4) return ZR_EINVAL;
    // The low nibble counts 32-bit words: a first byte of 0x45 means version 4 and a 20-byte
    // header.
    size_t ihl = size_t(p[0] & 15) * 4;
    size_t total = rd16(p + 2);
    // Arriving bytes may exceed the total length, but never the reverse. With 60 bytes received
    // and a total of 40 the packet passes and the last 20 bytes are ignored. The outputs are
    // written only on success.
    if (ihl < 20 || ihl > length || total < ihl || total > length) return ZR_EINVAL;
    *headerLength = ihl;
    *totalLength = total;
    return 0;
}

// Strict dotted quad (no host names), host order.
int parseIPv4(const char* text, uint32_t* out) {
    if (!text || !*text) return ZR_EINVAL;
    // Letting only digits and dots through before zrsocket_strtoaddr keeps out names, ports and
    // IPv6 text, whatever that function would accept.
    for (const char* c = text; *c; ++c)
        if (!((*c >= '0' && *c <= '9') || *c == '.')) return ZR_EINVAL;
    zrsockaddr_s a{};
    int n = ZRSOCKADDR_LEN;
    if (zrsocket_strtoaddr(text, &a, &n) < 0 || a.family != ZRSOCKET_FAMILY_IPV4) return ZR_EINVAL;
    *out = rd32(a.data + 2);
    return 0;
}

}  // namespace

int KTIPTun__rewritePacket(uint8_t* p, size_t* length, uint32_t source, uint32_t destination) {
    size_t ihl = 0, total = 0;
    if (!p || !length || checkIPv4(p, *length, &ihl, &total) < 0) return ZR_EINVAL;
    *length = total;
    uint8_t oldAddrs[8], newAddrs[8];
    // The old addresses must be saved before they are overwritten, because the transport checksum
    // adjustment below needs both versions. Source and destination are adjacent, so 8 bytes from
    // offset 12 cover the pair.
    memcpy(oldAddrs, p + 12, 8);
    wr32(newAddrs, source);
    wr32(newAddrs + 4, destination);
    memcpy(p + 12, newAddrs, 8);

    bool trace = zrlog__wanted(ZRLOG_DEBUG2);
    if (trace)
        zrlog__print(kTag, ZRLOG_DEBUG2, "   -- IP CSUM WAS (%d):   %02x%02x\n", int(total), p[10],
                     p[11]);
    // The header checksum covers its own field, so the field has to be zero while the sum is
    // taken.
    p[10] = p[11] = 0;
    wr16(p + 10, zrinet__checksum(p, ihl));
    if (trace)
        zrlog__print(kTag, ZRLOG_DEBUG2, "   -- IP CSUM NOW (%d):   %02x%02x\n", int(total), p[10],
                     p[11]);

    // Transport checksums cover the addresses through the pseudo-header. Only the first
    // fragment carries the transport header; later fragments are payload and stay as they are.
    bool firstFragment = (rd16(p + 6) & 0x1fff) == 0;
    // The mask removes the three flag bits and leaves the fragment offset in units of 8 bytes.
    // 0x2000 is a first fragment with more to follow; 0x20b9 has offset 185, or 1480 bytes, and
    // stops here with its payload untouched.
    if (!firstFragment) return 0;
    uint8_t* l4 = p + ihl;
    size_t l4len = total - ihl;
    // The TCP checksum occupies bytes 16 and 17, so 18 bytes must be present. It is adjusted
    // rather than recomputed because a first fragment does not hold the whole segment that the
    // checksum covers.
    if (p[9] == 6 && l4len >= 18) {
        if (trace)
            zrlog__print(kTag, ZRLOG_DEBUG2, "   -- TCP CSUM WAS (%d):  %02x%02x\n", int(total),
                         l4[16], l4[17]);
        wr16(l4 + 16, adjustChecksum(rd16(l4 + 16), oldAddrs, newAddrs, 8));
        if (trace)
            zrlog__print(kTag, ZRLOG_DEBUG2, "   -- TCP CSUM NOW (%d):  %02x%02x\n", int(total),
                         l4[16], l4[17]);
    } else if (p[9] == 17 && l4len >= 8 && rd16(l4 + 6) != 0) {
        // 0 means "no checksum" in UDP: a computed 0 is sent as 0xffff.
        uint16_t c = adjustChecksum(rd16(l4 + 6), oldAddrs, newAddrs, 8);
        wr16(l4 + 6, c ? c : 0xffff);
    }
    return 0;
}

// ---- the packet path ----------------------------------------------------------------------------

KTIPTun::KTIPTun(IKTIPTunSink* sink, zrem_s* em, int index, uint32_t address, uint32_t mask)
    : sink_(sink),
      address_(address),
      mask_(mask),
      network_(address & mask),
      em_(em),
      index_(index) {}

// Does not close the device: close() is pure virtual at this level, so the derived destructor has
// to do it.
KTIPTun::~KTIPTun() = default;

int KTIPTun::getifc(unsigned iid, void** out) {
    if (iid == KTTYPE_IID_IKTOBJ) return KTObj__answer(static_cast<IKTObj*>(this), out);
    return ZR_ENOENT;
}

// Moves only from open to closed, so repeated calls change nothing. The read loop does not look at
// state_; it ends only when a read fails.
int KTIPTun::markClosed() {
    int open = KTIPTUN_STATE_OPEN;
    state_.compare_exchange_strong(open, KTIPTUN_STATE_CLOSED);
    return 0;
}

int KTIPTun::getProperty(const char*, char*, size_t) {
    return ZR_EUNSUPP;
}

int KTIPTun::setProperty(const char*, const char*) {
    return ZR_EUNSUPP;
}

// Builds the node header in place in front of the packet, which avoids a copy. Invalid packets and
// unknown destinations are reported as errors, but a failed send is only logged and still returns
// 0, so a lost packet looks like ordinary IP loss to the caller.
int KTIPTun::sendOutgoingPacket(uint8_t* buffer, int length, int code) {
    if (!buffer || length < KTNODEPKT_HEADER_SIZE) return ZR_EINVAL;
    uint8_t* ip = buffer + KTNODEPKT_HEADER_SIZE;
    size_t ipLen = size_t(length - KTNODEPKT_HEADER_SIZE);
    size_t ihl = 0, total = 0;
    if (checkIPv4(ip, ipLen, &ihl, &total) < 0) {
        // The interface also emits IPv6 (router solicitations) and could hand up anything.
        zrlog__print(kTag, ZRLOG_VERBOSE4, "---- DROP ---- OUT-PACKET (%d): not an IPv4 packet\n",
                     int(ipLen));
        return ZR_EINVAL;
    }
    // Bytes 16 to 19 of the IPv4 header are the destination; checkIPv4 has already made sure that
    // they exist.
    uint32_t dest = rd32(ip + 16);
    KTSVCTableEntry entry;
    if (!sink_ || sink_->lookupByAddress(dest, &entry) < 0) {
        zrlog__print(kTag, ZRLOG_VERBOSE4, "---- UNK ---- OUT-PACKET (%d) -> %u.%u.%u.%u\n",
                     int(total), OCTETS(dest));
        return ZR_ENOENT;
    }
    // Clears whatever the header space held, then fills in type, command, length and receiver. For
    // code 8 and an 84-byte packet, bytes 2 to 5 become 0f 08 00 54. The length is the packet's
    // own total, so trailing bytes from the device are not announced.
    memset(buffer, 0, KTNODEPKT_HEADER_SIZE);
    buffer[2] = uint8_t((code >> 8) | 0x0f);
    buffer[3] = uint8_t(code & 0xff);
    wr16(buffer + 4, uint16_t(total));
    memcpy(buffer + 24, entry.nodeId, 16);
    if (zrlog__wanted(ZRLOG_DEBUG3)) {
        zrlog__hexdump(kTag, ZRLOG_DEBUG3, buffer, KTNODEPKT_HEADER_SIZE + total, nullptr);
        char udpText[32] = "";
        zrsocket_addrtostr(&entry.udpAddress, 0, udpText, sizeof udpText);
        zrlog__print(kTag, ZRLOG_DEBUG3, "------------- OUT-PACKET (%hd) %u.%u.%u.%u -> %s\n",
                     short(total), OCTETS(dest), udpText);
    }
    int rc = 0;
    // Only ZR_ETIMEDOUT and ZR_EAGAIN are retried. The first six attempts follow one another at
    // once, and the last four each sleep first, so a persistently busy socket holds up the calling
    // thread for a bounded time.
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (attempt >= 6) zrtime__sleep(10);
        rc = sink_->sendPrepared(buffer, &entry.udpAddress, entry.udpAddressLength);
        if (rc > 0) break;
        if (rc != ZR_ETIMEDOUT && rc != ZR_EAGAIN) {
            zrlog__print(kNodeTag, ZRLOG_ERROR, "  + SVC UDP (RAWIP) Failed: %d!\n", rc);
            break;
        }
    }
    if (rc < int(total))
        zrlog__print(kNodeTag, ZRLOG_WARNING, "  + SVC UDP (RAWIP) Gave up: %d of %d!\n", rc,
                     int(total));
    return 0;
}

// The addresses written into the packet come from the table entries of the sender and receiver
// node IDs, not from the payload, whose own addresses are overwritten. As on the way out, a device
// write failure is logged and 0 is returned.
int KTIPTun::receivePacket(const KTNodePkt_s* packet) {
    if (!packet || !packet->payload || !sink_) return ZR_EINVAL;
    KTSVCTableEntry from, to;
    // Used only in the log line for unknown nodes. The payload has not been checked yet, so one
    // too short for an IPv4 header shows as 0.0.0.0.
    uint32_t claimed = packet->payloadLength >= 20 ? rd32(packet->payload + 16) : 0;
    if (sink_->lookupByNodeID(packet->header.sender, &from) < 0 ||
        sink_->lookupByNodeID(packet->header.destination, &to) < 0) {
        zrlog__print(kTag, ZRLOG_VERBOSE4, "---- UNK ---- IN-PACKET (%hd) -> %u.%u.%u.%u\n",
                     short(packet->payloadLength), OCTETS(claimed));
        return ZR_ENOENT;
    }
    // Only packets for this node go into the interface: a packet naming another node as its
    // receiver would otherwise be delivered here with that node's address.
    if (entryAddress(to) != address_) {
        zrlog__print(kTag, ZRLOG_WARNING, "---- DROP ---- IN-PACKET (%hd) for another node\n",
                     short(packet->payloadLength));
        return ZR_EACCES;
    }
    // Must stay ahead of the memcpy, since the stack buffer holds exactly KTIPTUN_MAX_PACKET
    // bytes. The copy is needed because the rewrite works in place and the received payload is
    // const.
    if (packet->payloadLength > KTIPTUN_MAX_PACKET) return ZR_EINVAL;
    uint8_t buf[KTIPTUN_MAX_PACKET];
    size_t len = packet->payloadLength;
    memcpy(buf, packet->payload, len);
    zrlog__print(kTag, ZRLOG_DEBUG2, "------------- IN-PACKET (%hd) %u.%u.%u.%u -> %u.%u.%u.%u\n",
                 short(len), OCTETS(entryAddress(from)), OCTETS(entryAddress(to)));
    if (zrlog__wanted(ZRLOG_DEBUG3)) zrlog__hexdump(kTag, ZRLOG_DEBUG3, buf, len, nullptr);
    // Also lowers len to the packet's total length, so that padding behind the packet is not
    // written to the device.
    if (KTIPTun__rewritePacket(buf, &len, entryAddress(from), entryAddress(to)) < 0) {
        zrlog__print(kTag, ZRLOG_WARNING,
                     "---- DROP ---- IN-PACKET (%hd): not a whole IPv4 packet\n", short(len));
        return ZR_EINVAL;
    }
    if (zrlog__wanted(ZRLOG_DEBUG3)) {
        zrlog__print(kTag, ZRLOG_DEBUG3, " -- AFTER REWRITE --\n");
        zrlog__hexdump(kTag, ZRLOG_DEBUG3, buf, len, nullptr);
    }
    int rc = writePacket(buf, int(len));
    if (rc < 1) zrlog__print(kNodeTag, ZRLOG_ERROR, "  + PUSH TUNNEL PACKET Failed: %d!\n", rc);
    return 0;
}

// ---- the Linux TUN device -----------------------------------------------------------------------

namespace {

// Owns the device handle and the read thread. Writes come in on the caller's thread while the read
// thread blocks on the same handle.
class KTIPTunLinux : public KTIPTun {
  public:
    KTIPTunLinux(IKTIPTunSink* sink, zrem_s* em, int index, uint32_t address, uint32_t mask,
                 const KTIPTunSettings& settings)
        : KTIPTun(sink, em, index, address, mask), settings_(settings) {}
    // Calling close() here runs this class's version, and the thread has to end before the members
    // it uses are destroyed.
    ~KTIPTunLinux() override { close(); }
    int close() override;
    int writePacket(const uint8_t* packet, int length) override;
    int init() override;

  private:
    // Plain function for the thread to start with. The raw pointer takes no reference; it stays
    // valid because close() waits for the thread before the object goes away.
    static void* readThread(void* arg) {
        static_cast<KTIPTunLinux*>(arg)->readLoop();
        return nullptr;
    }
    void readLoop();
    // kthelper's "initTunnel"; without address and mask the update form. 0 or a negative code.
    int callHelper(const char* ipaddr, const char* nmask);

    // A copy, so the caller's settings need not outlive the constructor call.
    KTIPTunSettings settings_;
    zrtun_s* tun_ = nullptr;
    zrthread_s* thread_ = nullptr;
    char ifname_[64] = {};
};

// The argument list is name and value pairs ended by a null pointer, so ipaddr decides which form
// is sent. A reply without an exitCode counts as success, and in the update form the exit code is
// not looked at.
int KTIPTunLinux::callHelper(const char* ipaddr, const char* nmask) {
    KTRef<KTRPCGeneric> rpc;
    rpc.reset(new (std::nothrow) KTRPCGeneric(settings_.helperURL.c_str(), 0, nullptr, nullptr, 0));
    if (!rpc) return ZR_ENOMEM;
    int rc = ipaddr ? KTRPCGeneric__call(rpc.get(), "initTunnel", "ifname", ifname_, "ipaddr",
                                         ipaddr, "nmask", nmask, nullptr)
                    : KTRPCGeneric__call(rpc.get(), "initTunnel", "ifname", ifname_, nullptr);
    if (rc < 0) return rc;
    // kthelper answers success whenever its command could run; its exit code says whether the
    // address is set.
    const char* exitCode = rpc->getArgmentByName("exitCode");
    if (ipaddr && exitCode && strcmp(exitCode, "0") != 0) {
        zrlog__print(kDevTag, ZRLOG_ERROR, "kthelper could not set the address: exit code %s\n",
                     exitCode);
        return ZR_EUNSPEC;
    }
    return 0;
}

// Each step undoes the earlier ones on failure: a helper or thread error closes the device again
// and leaves the state closed. Causes are logged and then reduced to a few codes for the caller.
int KTIPTunLinux::init() {
    if (state_ != KTIPTUN_STATE_CLOSED) {
        zrlog__print(kDevTag, ZRLOG_ERROR, "init() invoked in bad state: %d\n", state_.load());
        return ZR_EBADSTATE;
    }
    char addr[16], mask[16], path[64];
    traceAddress(addr, sizeof addr, address_);
    traceAddress(mask, sizeof mask, mask_);
    // Fills ifname_, which the open, the helper calls and the read thread all use. The path serves
    // only the log lines.
    int rc = KTIPTunLinux__findTAPDevice(&settings_, path, sizeof path, ifname_, sizeof ifname_);
    if (rc < 0) return ZR_ENOENT;
    rc = zrtun__open(&tun_, ifname_);
    if (rc < 0) {
        zrlog__print(kDevTag, ZRLOG_ERROR, "Failed to CreateFile(%s,READ|WRITE): %d\n", path, rc);
        return ZR_EUNSPEC;
    }
    zrlog__print(kDevTag, ZRLOG_INFO, "Opened TAP/TUN device @ '%s'\n", path);
    zrlog__print(kDevTag, ZRLOG_INFO, "TAP/TUN driver version: %d.%d%s\n", 0, 0, "");
    zrlog__print(kDevTag, ZRLOG_INFO, "Init tunnel interface '%s'\n", ifname_);
    rc = callHelper(addr, mask);
    if (rc < 0) {
        zrlog__print(kDevTag, ZRLOG_ERROR, "Failed to configure tunnel interface '%s': %s/%s %d\n",
                     ifname_, addr, mask, rc);
        zrtun__close(tun_);
        tun_ = nullptr;
        return ZR_EUNSPEC;
    }
    zrlog__print(kDevTag, ZRLOG_INFO, "Configured tunnel interface '%s': %s/%s\n", ifname_, addr,
                 mask);
    // A TUN interface is layer 3 already, and its carrier is up while the descriptor is attached.
    zrlog__print(kDevTag, ZRLOG_INFO, "Initialized tunnel interface '%s'\n", ifname_);
    zrlog__print(kDevTag, ZRLOG_INFO, "Activated tunnel interface\n");
    // Set before the thread exists, so that the first packet it handles already sees an open
    // tunnel. If the thread cannot start, the state is put back.
    state_ = KTIPTUN_STATE_OPEN;
    if (zrthread__new(&thread_, readThread, this, "TUN-RD") < 0) {
        thread_ = nullptr;
        state_ = KTIPTUN_STATE_CLOSED;
        zrtun__close(tun_);
        tun_ = nullptr;
        return ZR_EUNSPEC;
    }
    return 0;
}

void KTIPTunLinux::readLoop() {
    zrlog__print(kDevTag, ZRLOG_VERBOSE, "Read Thread Enter\n");
    zrlog__print(kDevTag, ZRLOG_VERBOSE, "Update tunnel interface '%s'\n", ifname_);
    // The result is ignored: a failed update does not keep the loop from carrying packets.
    callHelper(nullptr, nullptr);
    uint8_t buf[int(KTNODEPKT_HEADER_SIZE) + int(KTIPTUN_MAX_PACKET)];
    int rc;
    for (;;) {
        // Reads behind the space reserved for the node header, so sendOutgoingPacket can fill that
        // space without moving the packet. A read of 0 bytes does not end the loop; it is dropped
        // there as too short for IPv4.
        rc = zrtun__read(tun_, buf + KTNODEPKT_HEADER_SIZE, KTIPTUN_MAX_PACKET);
        if (rc < 0) break;
        if (zrlog__wanted(ZRLOG_DEBUG3)) {
            zrlog__print(kDevTag, ZRLOG_DEBUG3, "ReadFile() read %d bytes:\n", rc);
            zrlog__hexdump(kDevTag, ZRLOG_DEBUG3, buf + KTNODEPKT_HEADER_SIZE, size_t(rc), nullptr);
        }
        zrlog__print(kDevTag, ZRLOG_DEBUG2, "INCOMING IPTUN PACKET: %d\n", rc);
        memset(buf, 0, KTNODEPKT_HEADER_SIZE);
        // The result is ignored on purpose of the loop: an IPv6 frame or an unknown destination
        // costs that one packet and reading goes on.
        sendOutgoingPacket(buf, rc + KTNODEPKT_HEADER_SIZE, KTIPTUN_READ_CODE);
    }
    if (rc == ZR_ECANCELED)
        zrlog__print(kDevTag, ZRLOG_VERBOSE, "Read Thread Loop Break: 0x%x\n", 0);
    else
        zrlog__print(kDevTag, ZRLOG_ERROR, "ReadFile() failed: %d\n", rc);
    zrlog__print(kDevTag, ZRLOG_VERBOSE, "Read Thread Exit\n");
}

int KTIPTunLinux::writePacket(const uint8_t* packet, int length) {
    if (!tun_ || !packet || length <= 0) return ZR_ENOCONN;
    if (zrlog__wanted(ZRLOG_DEBUG3)) {
        zrlog__print(kDevTag, ZRLOG_DEBUG3, "OUTGOING IPTUN PACKET: %d\n", length);
        zrlog__hexdump(kDevTag, ZRLOG_DEBUG3, packet, size_t(length), nullptr);
    }
    int rc = zrtun__write(tun_, packet, size_t(length));
    if (rc < 0) {
        zrlog__print(kDevTag, ZRLOG_ERROR, "WriteFile() failed: %d\n", rc);
        return ZR_EUNSPEC;
    }
    zrlog__print(kDevTag, ZRLOG_DEBUG3, "WriteFile() wrote %d bytes:\n", rc);
    return rc;
}

// The order matters: stop the device so the blocked read returns, wait for the thread, and only
// then release the handle. Closing first would leave the read loop using a handle that is gone.
int KTIPTunLinux::close() {
    if (tun_) zrtun__stop(tun_);
    if (thread_) {
        zrthread__destroy(thread_);
        thread_ = nullptr;
    }
    markClosed();
    zrtun__close(tun_);
    tun_ = nullptr;
    return 0;
}

}  // namespace

// Either output may be null when it is not wanted, and long names are cut to the buffer size. If
// TUN is unavailable, neither output is touched.
int KTIPTunLinux__findTAPDevice(const KTIPTunSettings* settings, char* path, size_t pathSize,
                                char* name, size_t nameSize) {
    KTIPTunSettings defaults;
    if (!settings) settings = &defaults;
    if (zrtun__available() < 0) return ZR_ENOENT;
    if (path) snprintf(path, pathSize, "%s", kDevicePath);
    if (name) snprintf(name, nameSize, "%s", settings->tunifname.c_str());
    zrlog__print(kDevTag, ZRLOG_VERBOSE, "Found 'vuveri0' device @ '%s'\n", kDevicePath);
    zrlog__print(kDevTag, ZRLOG_VERBOSE, "Found TUN interface @ '%s'\n",
                 settings->tunifname.c_str());
    return 0;
}

int KTIPTunLinux__new(KTIPTun** out, IKTIPTunSink* sink, zrem_s* em, int index, uint32_t address,
                      uint32_t mask, const KTIPTunSettings* settings) {
    if (!out) return ZR_EINVAL;
    *out = nullptr;
    KTIPTunSettings defaults;
    auto* tun = new (std::nothrow)
        KTIPTunLinux(sink, em, index, address, mask, settings ? *settings : defaults);
    if (!tun) return ZR_ENOMEM;
    // *out is set only after init() succeeds. On failure the creation reference is dropped here,
    // so the caller has nothing to release.
    int rc = tun->init();
    if (rc < 0) {
        tun->dnref();
        return rc;
    }
    *out = tun;
    return 0;
}

int KTIPTun__new(KTIPTun** out, IKTIPTunSink* sink, zrem_s* em, int index, const char* address,
                 const char* mask, const KTIPTunSettings* settings) {
    if (!out) return ZR_EINVAL;
    *out = nullptr;
    uint32_t a = 0, m = 0;
    // Both texts are parsed before anything is created, so a bad address opens no device and
    // starts no helper call.
    if (parseIPv4(address, &a) < 0 || parseIPv4(mask, &m) < 0) {
        zrlog__print(kTag, ZRLOG_ERROR, "Tunnel address or mask is not an IPv4 address\n");
        return ZR_EINVAL;
    }
    return KTIPTunLinux__new(out, sink, em, index, a, m, settings);
}
