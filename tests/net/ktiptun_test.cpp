// The IP tunnel: the packet path against a table-backed sink, and the TUN interface in a network
// namespace the test makes, where the kernel itself judges the rewritten packets (it answers a
// ping and a SYN and delivers a UDP datagram only when every checksum is right). kthelper is the
// real program, reached over the local pipe; a kthelper that refuses the address is the double in
// tests/fixtures/kthelper.py (the real one refuses nothing the tunnel asks).
#include "net/ktiptun.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/zrtun.h"
#include "runtime/zrsocket.h"
#include "tests/companions/companions.h"
#include "tests/support/childpeer.h"
#include "tests/support/logcapture.h"
#include "tests/support/netns.h"
#include "tests/support/testutil.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The first byte alone tells the three node ids apart; the other fifteen are the same in each, so
// a comparison that skipped byte 0 would confuse the nodes.
const uint8_t kSelf[16] = {0xA1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
const uint8_t kPeer[16] = {0xB2, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
const uint8_t kStranger[16] = {0xC3, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
const uint32_t kSelfAddr = 0x0A436501;  // 10.67.101.1
const uint32_t kPeerAddr = 0x0A436502;  // 10.67.101.2
const uint32_t kStrangerAddr = 0x0A436503;
// Addresses the remote system put in its packets; the tunnel replaces them.
const uint32_t kRemoteSrc = 0xC0000232;  // 192.0.2.50
const uint32_t kRemoteDst = 0xC0000201;  // 192.0.2.1

uint16_t rd16(const uint8_t* p) {
    return uint16_t(p[0] << 8 | p[1]);
}
uint32_t rd32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
void put16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
void put32(uint8_t* p, uint32_t v) {
    put16(p, uint16_t(v >> 16));
    put16(p + 2, uint16_t(v));
}

// The Internet checksum, written out here so that the test does not lean on the runtime's.
uint16_t sum16(const uint8_t* p, size_t n, uint32_t sum = 0) {
    // Sixteen-bit words are added in network order. An odd last byte counts as the high half of a
    // word padded with zero, so a lone 0x21 adds 0x2100.
    for (size_t i = 0; i + 1 < n; i += 2) sum += rd16(p + i);
    if (n & 1) sum += uint32_t(p[n - 1]) << 8;
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    // Data that already holds its right checksum sums to 0xffff, so the complement is 0. The
    // validity checks below compare with 0 for that reason.
    return uint16_t(~sum);
}
bool ipHeaderValid(const Bytes& ip) {
    return sum16(ip.data(), size_t(ip[0] & 15) * 4) == 0;
}
// The segment length comes from the IP total length, not from the vector's size. The pseudo-header
// (both addresses, the protocol and that length) seeds the sum, so a packet whose addresses
// changed without its checksum fails here. The total length must be at least the header length, or
// the unsigned subtraction wraps.
bool transportValid(const Bytes& ip) {
    size_t ihl = size_t(ip[0] & 15) * 4, n = rd16(&ip[2]) - ihl;
    uint32_t pseudo =
        rd16(&ip[12]) + rd16(&ip[14]) + rd16(&ip[16]) + rd16(&ip[18]) + ip[9] + uint32_t(n);
    return sum16(&ip[ihl], n, pseudo) == 0;
}
void fixTransport(Bytes& ip, size_t checksumOffset) {
    size_t ihl = size_t(ip[0] & 15) * 4, n = rd16(&ip[2]) - ihl;
    // The old checksum has to be zero while the sum is taken, or it would be counted into the new
    // one. The offset is within the transport header: 16 for TCP, 6 for UDP.
    put16(&ip[ihl + checksumOffset], 0);
    uint32_t pseudo =
        rd16(&ip[12]) + rd16(&ip[14]) + rd16(&ip[16]) + rd16(&ip[18]) + ip[9] + uint32_t(n);
    put16(&ip[ihl + checksumOffset], sum16(&ip[ihl], n, pseudo));
}

// An IPv4 packet from kRemoteSrc to kRemoteDst with valid checksums for those addresses.
Bytes ipPacket(uint8_t proto, const Bytes& l4, size_t options = 0) {
    // The option length must be a multiple of 4, since the header stores its length in 4-byte
    // words: 8 option bytes give a 28-byte header and a first byte of 0x47.
    size_t ihl = 20 + options;
    Bytes p(ihl + l4.size(), 0);
    p[0] = uint8_t(0x40 | (ihl / 4));
    put16(&p[2], uint16_t(p.size()));
    put16(&p[4], 0x1234);
    p[8] = 64;
    p[9] = proto;
    put32(&p[12], kRemoteSrc);
    put32(&p[16], kRemoteDst);
    for (size_t i = 20; i < ihl; ++i) p[i] = 1;  // NOP options
    std::copy(l4.begin(), l4.end(), p.begin() + long(ihl));
    // This comes after the other header fields are filled in. Bytes 10 and 11 are still zero from
    // the vector's construction, so they add nothing to the sum.
    put16(&p[10], sum16(p.data(), ihl));
    // The transport sums read the addresses, protocol and total length back from the IP header, so
    // they can only follow it.
    if (proto == 6) fixTransport(p, 16);
    if (proto == 17) fixTransport(p, 6);
    if (proto == 1) {
        put16(&p[ihl + 2], 0);
        put16(&p[ihl + 2], sum16(&p[ihl], l4.size()));
    }
    return p;
}
// A bare 20-byte header: 0x50 says five 4-byte words and 0x02 is the SYN flag. The checksum stays
// zero here because it depends on the addresses; ipPacket fills it in.
Bytes tcpSyn(uint16_t srcPort, uint16_t dstPort) {
    Bytes t(20, 0);
    put16(&t[0], srcPort);
    put16(&t[2], dstPort);
    put32(&t[4], 1000);
    t[12] = 0x50;
    t[13] = 0x02;
    put16(&t[14], 65535);
    return t;
}
Bytes udpDatagram(uint16_t srcPort, uint16_t dstPort, const std::string& text) {
    Bytes u(8 + text.size(), 0);
    put16(&u[0], srcPort);
    put16(&u[2], dstPort);
    // The UDP length counts its own 8-byte header, so "query" gives 13. That odd length also
    // exercises the padded last byte in sum16.
    put16(&u[4], uint16_t(u.size()));
    std::copy(text.begin(), text.end(), u.begin() + 8);
    return u;
}
Bytes icmpEcho(uint16_t id, uint16_t seq) {
    // Eight header bytes and eight data bytes. The checksum field holds filler until ipPacket
    // clears it and writes the real sum.
    Bytes e(16, 0x5a);
    e[0] = 8;
    e[1] = 0;
    put16(&e[4], id);
    put16(&e[6], seq);
    return e;
}

zrsockaddr_s udpAddr(const char* text) {
    zrsockaddr_s a{};
    int n = ZRSOCKADDR_LEN;
    zrsocket_strtoaddr(text, &a, &n);
    return a;
}

// The node's side as the tunnel sees it: three entries and a record of what was sent.
class Sink : public KTObjImpl<IKTIPTunSink> {
  public:
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ) return KTObj__answer(static_cast<IKTObj*>(this), out);
        return ZR_ENOENT;
    }
    // The IPv4 address sits two bytes into the entry's address data, in network order, as
    // entries() puts it there. The return copies the entry out and yields 0; on a miss the
    // caller's entry is left untouched.
    int lookupByAddress(uint32_t address, KTSVCTableEntry* out) override {
        for (auto& e : entries())
            if (rd32(e.tunnelAddress.data + 2) == address) return *out = e, 0;
        return ZR_ENOENT;
    }
    int lookupByNodeID(const uint8_t id[16], KTSVCTableEntry* out) override {
        for (auto& e : entries())
            if (memcmp(e.nodeId, id, 16) == 0) return *out = e, 0;
        return ZR_ENOENT;
    }
    int sendPrepared(void* packet, const zrsockaddr_s* to, int toLength) override {
        auto* p = static_cast<uint8_t*>(packet);
        std::lock_guard<std::mutex> hold(mutex_);
        // Counted before the forced answer is looked at, so failed attempts show up in calls
        // although they leave nothing in sent.
        ++calls;
        if (answer != 0) return answer;
        EXPECT_EQ(toLength, ZRSOCKADDR_LEN);
        EXPECT_EQ(zrsocket_addrportcmp(to, toLength, &peerUdp_, ZRSOCKADDR_LEN), 0);
        // The packet is copied whole: a 64-byte node header plus the payload length read from
        // offset 4. A 36-byte IP packet is therefore kept as 100 bytes.
        sent.emplace_back(p, p + 64 + rd16(p + 4));
        cv_.notify_all();
        return int(sent.back().size());
    }
    // The next sent packet whose IP payload satisfies `match` (others are skipped: the kernel
    // may send more than the answer a test waits for).
    bool next(Bytes* out, const std::function<bool(const Bytes&)>& match) {
        std::unique_lock<std::mutex> hold(mutex_);
        for (;;) {
            // Packets that do not match are dropped for good, so a test must ask for its answers
            // in the order they are expected.
            while (!sent.empty()) {
                Bytes p = sent.front();
                sent.pop_front();
                Bytes ip(p.begin() + 64, p.end());
                if (match(ip)) return *out = p, true;
            }
            // The ten seconds start anew after each batch of unmatched packets. The lock is
            // released during the wait, which lets sendPrepared add to the queue from another
            // thread.
            if (!cv_.wait_for(hold, std::chrono::seconds(10), [&] { return !sent.empty(); }))
                return false;
        }
    }
    // Zero accepts and records packets; any other value is returned by sendPrepared as its result,
    // with nothing recorded.
    int answer = 0;
    int calls = 0;
    std::deque<Bytes> sent;

  private:
    // The table is built afresh for each lookup. Each node has its own UDP port, so a packet sent
    // to the wrong owner fails the address comparison in sendPrepared, which accepts the peer's
    // 7002 only.
    std::vector<KTSVCTableEntry> entries() {
        std::vector<KTSVCTableEntry> v;
        auto add = [&](const uint8_t* id, uint32_t addr, const zrsockaddr_s& udp) {
            KTSVCTableEntry e{};
            e.tunnelAddress.family = ZRSOCKET_FAMILY_IPV4;
            put32(e.tunnelAddress.data + 2, addr);
            memcpy(e.nodeId, id, 16);
            e.udpAddress = udp;
            e.udpAddressLength = ZRSOCKADDR_LEN;
            e.expiry = KTSVCTABLE_PERMANENT;
            v.push_back(e);
        };
        add(kSelf, kSelfAddr, udpAddr("127.0.0.1:7000"));
        add(kPeer, kPeerAddr, peerUdp_);
        add(kStranger, kStrangerAddr, udpAddr("127.0.0.1:7003"));
        return v;
    }
    zrsockaddr_s peerUdp_ = udpAddr("127.0.0.1:7002");
    std::mutex mutex_;
    std::condition_variable cv_;
};

// The result points into the payload instead of copying it, so the Bytes passed in must outlive
// the node packet.
KTNodePkt_s nodePacket(const Bytes& payload, const uint8_t* from, const uint8_t* to) {
    KTNodePkt_s p{};
    p.header.version = KTNODEPKT_VERSION;
    p.header.type = 0x0f;
    p.header.command = 0x08;
    p.header.length = uint16_t(payload.size());
    memcpy(p.header.sender, from, 16);
    memcpy(p.header.destination, to, 16);
    p.payload = payload.data();
    p.payloadLength = uint32_t(payload.size());
    return p;
}

// The packet path without a device: what would be written is kept.
class MemTun : public KTIPTun {
  public:
    explicit MemTun(IKTIPTunSink* sink) : KTIPTun(sink, nullptr, 0, kSelfAddr, 0xFFFFFF00) {}
    int close() override { return 0; }
    // The bytes are copied because the buffer belongs to the caller; returning the full length
    // reports a complete write.
    int writePacket(const uint8_t* packet, int length) override {
        written.emplace_back(packet, packet + length);
        return length;
    }
    int init() override { return 0; }
    std::vector<Bytes> written;
};

TEST(IPTunRewrite, TransportChecksumsFollowTheNewAddresses) {
    Bytes syn = tcpSyn(40000, 80);
    Bytes withPayload = syn;
    // Five data bytes make a 25-byte segment, so the checksum has to deal with an odd last byte.
    withPayload.insert(withPayload.end(), {'d', 'a', 't', 'a', '!'});
    struct Case {
        const char* name;
        Bytes packet;
        bool transport;  // a transport checksum to check afterwards
    } cases[] = {
        {"tcp", ipPacket(6, syn), true},
        {"tcp odd length", ipPacket(6, withPayload), true},
        {"tcp after options", ipPacket(6, syn, 8), true},
        {"udp", ipPacket(17, udpDatagram(5000, 53, "query")), true},
        {"icmp", ipPacket(1, icmpEcho(7, 1)), false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes p = c.packet;
        p.push_back(0xEE);  // a byte past the total length is not part of the packet
        size_t len = p.size();
        // The length goes in as the buffer's size and comes back as the packet's own: the plain
        // TCP case enters with 41 and leaves with 40.
        ASSERT_EQ(KTIPTun__rewritePacket(p.data(), &len, kPeerAddr, kSelfAddr), 0);
        ASSERT_EQ(len, c.packet.size());
        p.resize(len);
        EXPECT_EQ(rd32(&p[12]), kPeerAddr);
        EXPECT_EQ(rd32(&p[16]), kSelfAddr);
        EXPECT_TRUE(ipHeaderValid(p));
        if (c.transport) {
            EXPECT_TRUE(transportValid(p));
        } else {
            EXPECT_EQ(sum16(&p[20], len - 20), 0);  // ICMP has no pseudo-header
        }
    }
}

TEST(IPTunRewrite, UnsummedUDPAndLaterFragmentsKeepTheirBytes) {
    Bytes udp = ipPacket(17, udpDatagram(5000, 53, "query"));
    // In UDP over IPv4 a zero checksum means that none was computed. Adjusting it for the new
    // addresses would turn it into a wrong checksum, so it has to stay zero.
    put16(&udp[26], 0);  // no UDP checksum
    put16(&udp[10], 0);
    put16(&udp[10], sum16(udp.data(), 20));
    size_t len = udp.size();
    ASSERT_EQ(KTIPTun__rewritePacket(udp.data(), &len, kPeerAddr, kSelfAddr), 0);
    EXPECT_EQ(rd16(&udp[26]), 0);

    Bytes frag = ipPacket(6, tcpSyn(40000, 80));
    // The offset counts units of 8 bytes, so 185 means 1480 bytes into the datagram. What would be
    // the TCP checksum in a first fragment is plain data here, and changing it would corrupt the
    // stream. The IP header is summed again because this field belongs to it.
    put16(&frag[6], 0x00b9);  // fragment offset 185: payload only
    put16(&frag[10], 0);
    put16(&frag[10], sum16(frag.data(), 20));
    Bytes before(frag.begin() + 20, frag.end());
    len = frag.size();
    ASSERT_EQ(KTIPTun__rewritePacket(frag.data(), &len, kPeerAddr, kSelfAddr), 0);
    EXPECT_EQ(Bytes(frag.begin() + 20, frag.end()), before);
    EXPECT_TRUE(ipHeaderValid(frag));
}

TEST(IPTunRewrite, AnythingButAWholeIPv4PacketIsRefused) {
    Bytes good = ipPacket(6, tcpSyn(1, 2));
    // Starts from a valid 40-byte packet and spoils one byte. 0x44 claims a 16-byte header, under
    // the minimum of 20; 0x4f claims 60 bytes, more than there are; 1 at offset 2 turns the total
    // length 0x0028 into 0x0128, or 296.
    auto with = [&](size_t at, uint8_t v) {
        Bytes p = good;
        p[at] = v;
        return p;
    };
    // Longer than an IPv4 header, so it cannot be refused merely for being short.
    Bytes ipv6(48, 0);
    ipv6[0] = 0x60;
    struct Case {
        const char* name;
        Bytes packet;
    } cases[] = {
        {"empty", {}},
        {"short", Bytes(good.begin(), good.begin() + 19)},
        {"ipv6", ipv6},
        {"header length 16", with(0, 0x44)},
        {"header past the data", with(0, 0x4f)},
        {"total past the data", with(2, 0x01)},
        {"total below the header",
         [&] {
             Bytes p = good;
             put16(&p[2], 12);
             return p;
         }()},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes p = c.packet;
        // A refused packet must come back unchanged, so the checks have to finish before the first
        // byte is rewritten.
        Bytes before = p;
        size_t len = p.size();
        EXPECT_EQ(KTIPTun__rewritePacket(p.data(), &len, kPeerAddr, kSelfAddr), ZR_EINVAL);
        EXPECT_EQ(p, before);
    }
}

TEST(IPTunPath, OutgoingPacketsBecomeRawNodePacketsForTheOwnerOfTheirDestination) {
    Sink* sink = new Sink();
    MemTun* tun = new MemTun(sink);
    Bytes ip = ipPacket(1, icmpEcho(1, 1));
    // The header checksum is not redone after this change. The comparison further down expects the
    // same bytes in the node packet, so the outgoing path is held to carrying the IP packet as it
    // stands.
    put32(&ip[16], kPeerAddr);
    // The first 64 bytes are room for the node header, which is built in front of the IP packet.
    // Filling them with 0xFF shows that the fields checked below were really written.
    Bytes buf(64, 0xFF);
    buf.insert(buf.end(), ip.begin(), ip.end());
    ASSERT_EQ(tun->sendOutgoingPacket(buf.data(), int(buf.size()), KTIPTUN_READ_CODE), 0);
    ASSERT_EQ(sink->sent.size(), 1u);
    const Bytes& pkt = sink->sent.front();
    EXPECT_EQ(pkt[2], 0x0f);
    EXPECT_EQ(pkt[3], 0x08);
    EXPECT_EQ(rd16(&pkt[4]), ip.size());
    // The destination node id starts at offset 24 of the node header. It is the peer's because the
    // IP destination was looked up in the sink's table.
    EXPECT_EQ(memcmp(&pkt[24], kPeer, 16), 0);
    EXPECT_EQ(Bytes(pkt.begin() + 64, pkt.end()), ip);

    // Unknown owners, IPv6 frames and truncated frames go nowhere.
    Bytes unknown = buf;
    put32(&unknown[64 + 16], 0x0A436509);
    EXPECT_EQ(tun->sendOutgoingPacket(unknown.data(), int(unknown.size()), 8), ZR_ENOENT);
    Bytes v6(64 + 48, 0);
    v6[64] = 0x60;
    EXPECT_EQ(tun->sendOutgoingPacket(v6.data(), int(v6.size()), 8), ZR_EINVAL);
    // The header still says 36 bytes while only 32 are left after the node header.
    EXPECT_EQ(tun->sendOutgoingPacket(buf.data(), int(buf.size()) - 4, 8), ZR_EINVAL);
    EXPECT_EQ(sink->sent.size(), 1u);

    // A send that keeps answering "try again" is tried ten times, then given up.
    sink->answer = ZR_ETIMEDOUT;
    sink->calls = 0;
    {
        qbtest::LogCapture log(ZRLOG_WARNING);
        // Giving up still returns 0: the lost packet is reported in the log, not to the caller.
        EXPECT_EQ(tun->sendOutgoingPacket(buf.data(), int(buf.size()), 8), 0);
        EXPECT_TRUE(log.saw("Gave up: -11 of " + std::to_string(ip.size())));
    }
    EXPECT_EQ(sink->calls, 10);
    // An error other than "try again" is not retried: one call, and again a result of 0.
    sink->answer = ZR_EIO;
    sink->calls = 0;
    EXPECT_EQ(tun->sendOutgoingPacket(buf.data(), int(buf.size()), 8), 0);
    EXPECT_EQ(sink->calls, 1);
    EXPECT_EQ(tun->setProperty("mtu", "1400"), ZR_EUNSUPP);
    // Both objects are reference counted, so they are released and not deleted; the tunnel goes
    // first because it was built on the sink.
    tun->dnref();
    sink->dnref();
}

TEST(IPTunPath, IncomingPacketsAreCheckedAndOnlyThoseForThisNodeAreWritten) {
    Sink* sink = new Sink();
    MemTun* tun = new MemTun(sink);
    Bytes syn = ipPacket(6, tcpSyn(40000, 80));
    KTNodePkt_s ok = nodePacket(syn, kPeer, kSelf);
    ASSERT_EQ(tun->receivePacket(&ok), 0);
    ASSERT_EQ(tun->written.size(), 1u);
    EXPECT_EQ(rd32(&tun->written[0][12]), kPeerAddr);
    EXPECT_TRUE(transportValid(tun->written[0]));

    Bytes v6(48, 0);
    v6[0] = 0x60;
    // Only 30 of the 40 bytes that the total length promises.
    Bytes cut(syn.begin(), syn.begin() + 30);
    uint8_t nobody[16] = {9};
    // Each case must fail with its own code. The stranger is in the table, so its lookup succeeds
    // and the refusal is ZR_EACCES, while an id with no entry gives ZR_ENOENT.
    struct Case {
        const char* name;
        Bytes payload;
        const uint8_t* from;
        const uint8_t* to;
        int rc;
    } cases[] = {
        {"ipv6", v6, kPeer, kSelf, ZR_EINVAL},
        {"truncated", cut, kPeer, kSelf, ZR_EINVAL},
        {"unknown sender", syn, nobody, kSelf, ZR_ENOENT},
        {"unknown receiver", syn, kPeer, nobody, ZR_ENOENT},
        {"for another node", syn, kPeer, kStranger, ZR_EACCES},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        KTNodePkt_s p = nodePacket(c.payload, c.from, c.to);
        EXPECT_EQ(tun->receivePacket(&p), c.rc);
    }
    // Still only the first packet: none of the refused ones was written.
    EXPECT_EQ(tun->written.size(), 1u);
    tun->dnref();
    sink->dnref();
}

// ---- the kernel's view
// ---------------------------------------------------------------------------

const char kInnerEnv[] = "QB_TUN_NAMESPACE";

// Runs inside the namespace made by TunNamespace.KernelAcceptsRewrittenPackets only.
TEST(TunNamespace, DISABLED_Inside) {
    // Without this variable the test would touch the interfaces of the machine itself if someone
    // ran the disabled tests by hand.
    if (!getenv(kInnerEnv)) GTEST_SKIP() << "runs only inside the test's network namespace";
    if (zrtun__available() < 0) GTEST_SKIP() << "no /dev/net/tun on this kernel";
    {
        // /dev/net/tun is usually root's alone: an ordinary account's namespace may not use it.
        zrtun_s* probe = nullptr;
        if (zrtun__open(&probe, "qbtunprobe0") != 0)
            GTEST_SKIP() << "needs the right to create a TUN interface (/dev/net/tun), which this "
                            "account lacks";
        zrtun__close(probe);
    }
    qbtest::TempDir dir("qbtun");
    // The engine reaches kthelper's pipe where kthelper puts it below its root folder.
    const std::string pipeFolder = dir / "run/quillbox";
    std::filesystem::create_directories(pipeFolder);
    std::filesystem::permissions(pipeFolder, std::filesystem::perms::owner_all);
    // Set before the path is worked out, so that the test and the engine look for the pipe below
    // the temporary folder. The call with nullptr at the end undoes it.
    zrsocket_setPipeAccess(pipeFolder.c_str(), -1);
    char pipePath[512];
    ASSERT_GT(zrsocket_pipePath("xxjkthelper", pipePath, sizeof pipePath), 0);

    Sink* sink = new Sink();
    KTIPTun* tun = nullptr;
    {
        // kthelper refusing the address: no tunnel.
        qbtest::ChildPeer helper({"python3", "-u", qbtest::fixturePath("kthelper.py"), "--socket",
                                  pipePath, "--fault", "806"});
        qbtest::LogCapture log(ZRLOG_ERROR);
        EXPECT_EQ(KTIPTun__new(&tun, sink, nullptr, 0, "10.67.101.1", "255.255.255.0"), ZR_EUNSPEC);
        EXPECT_EQ(tun, nullptr);
        EXPECT_TRUE(
            log.saw("Failed to configure tunnel interface 'xxjtap0': "
                    "10.67.101.1/255.255.255.0"));
    }
    companions::Program helper({KTHELPER_PROGRAM, "--run"}, {"KTHELPER_ROOT=" + dir.path()},
                               dir / "kthelper.out");
    // The tunnel is configured through kthelper while it is being created, so the program must be
    // answering before KTIPTun__new is called.
    ASSERT_TRUE(companions::kthelperAnswers(pipePath)) << helper.output();
    ASSERT_EQ(KTIPTun__new(&tun, sink, nullptr, 0, "10.67.101.1", "255.255.255.0"), 0)
        << helper.output();
    // KTIPTun__new has already initialised the tunnel, so a second init is refused.
    EXPECT_EQ(tun->init(), ZR_EBADSTATE);
    EXPECT_NE(helper.output().find(
                  "initTunnel: 'xxjtap0' ipaddr('10.67.101.1') netmask('255.255.255.0')"),
              std::string::npos)
        << helper.output();

    auto deliver = [&](const Bytes& ip) {
        KTNodePkt_s p = nodePacket(ip, kPeer, kSelf);
        return tun->receivePacket(&p);
    };
    Bytes out;
    // Ping: the kernel answers only a packet whose IP and ICMP checksums hold.
    ASSERT_EQ(deliver(ipPacket(1, icmpEcho(0x4242, 1))), 0);
    // Protocol 1 with type 0 is an echo reply. Byte 20 is the ICMP type as long as the IP header
    // has no options.
    ASSERT_TRUE(sink->next(&out, [](const Bytes& ip) { return ip[9] == 1 && ip[20] == 0; }))
        << "no echo reply";
    EXPECT_EQ(out[2], 0x0f);
    EXPECT_EQ(out[3], 0x08);
    EXPECT_EQ(memcmp(&out[24], kPeer, 16), 0);
    Bytes reply(out.begin() + 64, out.end());
    EXPECT_EQ(rd32(&reply[12]), kSelfAddr);
    EXPECT_EQ(rd32(&reply[16]), kPeerAddr);
    // The echo id sits 4 bytes into the ICMP header, so at 24; the kernel returns the one that was
    // sent.
    EXPECT_EQ(rd16(&reply[24]), 0x4242);
    EXPECT_TRUE(ipHeaderValid(reply));

    // SYN to a listening port: SYN-ACK only when the TCP checksum holds for the new addresses.
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in la{};
    la.sin_family = AF_INET;
    la.sin_port = htons(8080);
    // Binding to this address works only once the interface carries it, so it also shows that
    // kthelper configured the tunnel.
    la.sin_addr.s_addr = htonl(kSelfAddr);
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&la), sizeof la), 0);
    ASSERT_EQ(listen(lfd, 4), 0);
    ASSERT_EQ(deliver(ipPacket(6, tcpSyn(40000, 8080))), 0);
    ASSERT_TRUE(sink->next(&out, [](const Bytes& ip) { return ip[9] == 6; })) << "no SYN-ACK";
    Bytes synAck(out.begin() + 64, out.end());
    // 0x12 is SYN (0x02) plus ACK (0x10). A reset from a closed port would also be TCP and pass
    // the match above, but not this check.
    EXPECT_EQ(synAck[20 + 13], 0x12);
    EXPECT_EQ(rd16(&synAck[22]), 40000);
    EXPECT_TRUE(transportValid(synAck));
    close(lfd);

    // UDP: delivered to the socket only when its checksum holds for the new addresses.
    int ufd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The family and address from the TCP part are reused; only the port changes.
    la.sin_port = htons(5353);
    ASSERT_EQ(bind(ufd, reinterpret_cast<sockaddr*>(&la), sizeof la), 0);
    ASSERT_EQ(deliver(ipPacket(17, udpDatagram(6000, 5353, "through the tunnel"))), 0);
    pollfd pf = {ufd, POLLIN, 0};
    ASSERT_EQ(poll(&pf, 1, 10000), 1) << "the datagram was dropped";
    char got[64] = {};
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = recvfrom(ufd, got, sizeof got, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    // A failed receive gives -1, which is turned into an empty string here instead of a huge
    // length.
    EXPECT_EQ(std::string(got, size_t(n > 0 ? n : 0)), "through the tunnel");
    EXPECT_EQ(ntohl(from.sin_addr.s_addr), kPeerAddr);
    close(ufd);

    // Frames that are not whole IPv4 packets never reach the interface.
    Bytes v6(48, 0);
    v6[0] = 0x60;
    EXPECT_EQ(deliver(v6), ZR_EINVAL);

    // Closed explicitly while the test still holds its reference, so that the state can be read
    // afterwards.
    tun->close();
    EXPECT_EQ(tun->getState(), KTIPTUN_STATE_CLOSED);
    tun->dnref();
    sink->dnref();
    // kthelper must end by itself on SIGTERM with status 0; its output is shown if it does not.
    helper.signal(SIGTERM);
    EXPECT_EQ(helper.wait(), 0) << helper.output();
    zrsocket_setPipeAccess(nullptr, -1);
}

TEST(TunNamespace, KernelAcceptsRewrittenPackets) {
    // Runs the disabled test above in a namespace of its own, with the variable that unlocks it. A
    // run that could not take place is reported as skipped with its reason, not as a failure.
    qbtest::NamespaceRun run = qbtest::runInNetNamespace(kInnerEnv, "TunNamespace.DISABLED_Inside");
    if (run.skipped) GTEST_SKIP() << run.why;
    EXPECT_TRUE(run.passed) << run.output;
}

}  // namespace
