/*
 * Exercises sending and receiving node packets, each a 64-byte header with an optional body that
 * is a packet message or raw bytes, possibly zlib-compressed. Datagrams are built by hand or by
 * the send functions and handed to KTNodePkt__receive, which calls the message, raw or invalid
 * callback of a recording handler and passes its answer back as the result. Outgoing packets go
 * through a packet source: one kind uses real loopback UDP sockets, the other just keeps the bytes
 * so that they can be fed back in. Tests that check log text create the capture before the call
 * that logs.
 */
#include "net/ktnodepkt.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../support/logcapture.h"
#include "../support/testutil.h"
#include "runtime/zrlog.h"

namespace {

using Bytes = std::vector<uint8_t>;

// What the handler saw; answers are set by the test.
struct Recorder : IKTNodePktHandler {
    // The answer given for an invalid packet. A negative value makes the receiver drop it, while 1
    // lets a packet of the wrong size go on to delivery.
    int invalidAnswer = -6;
    std::vector<int> reasons;
    int raws = 0;
    int messages = 0;
    Bytes payload;
    KTNodePktHeader_s header{};
    std::string field1;
    uint64_t field2 = 0;
    int valueCount = 0;

    // Copies what it sees instead of keeping pointers, because the tests look at it after receive
    // has returned. The answer 1 here and 2 for raw packets show in the result of receive which
    // callback ran.
    int onMessagePacket(void*, KTNodePkt_s* p, KTPKTMessage* m) override {
        messages++;
        header = p->header;
        payload.assign(p->payload, p->payload + p->payloadLength);
        char text[256] = "";
        m->copyString(1, text, sizeof(text));
        field1 = text;
        field2 = m->getUInt(2);
        // Counts the repeated entries of field 3, which shows how many survived when an oversized
        // message was cut.
        valueCount = m->getValueCount(3);
        return 1;
    }
    int onRawPacket(void*, KTNodePkt_s* p) override {
        raws++;
        header = p->header;
        payload.assign(p->payload, p->payload + p->payloadLength);
        return 2;
    }
    int onInvalidPacket(void*, KTNodePkt_s* p, KTPKTMessage*, int reason) override {
        reasons.push_back(reason);
        return invalidAnswer;
    }
};

// A bound loopback UDP socket as the packet source.
class UdpSource : public KTObjImpl<IKTNodePacketSource> {
  public:
    // Binds to port 0 so that the system picks a free port, then reads the real address back.
    // Tests use address_ as the destination, and it would be useless without that second step.
    UdpSource() {
        socket_ = zrsocket_socket(ZRSOCKET_FAMILY_IPV4, ZRSOCKET_DGRAM, 0);
        zrsockaddr_s any;
        int len = ZRSOCKADDR_LEN;
        zrsocket_strtoaddr("127.0.0.1:0", &any, &len);
        EXPECT_EQ(zrsocket_bind(socket_, &any, len), 0);
        len = ZRSOCKADDR_LEN;
        zrsocket_getsockname(socket_, &address_, &len);
    }
    ~UdpSource() override { zrsocket_close(socket_); }
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ) return KTObj__answer(obj(), out);
        return ZR_ENOENT;
    }
    int getLocalAddress(IKTObj** owner, zrsockaddr_s* address, int* length) override {
        // The caller receives this object as the owner together with a reference of its own, so
        // the count goes up before it is handed out.
        upref();
        *owner = this;
        *address = address_;
        *length = ZRSOCKADDR_LEN;
        return 0;
    }
    int sendData(const void* bytes, size_t length, const zrsockaddr_s* to, int toLength) override {
        return zrsocket_sendto(socket_, bytes, length, 0, to, toLength);
    }
    // One datagram, waiting at most 5 s for it to arrive.
    Bytes receive(zrsockaddr_s* from) {
        zrsocket_pollfd_s entry{socket_, ZRSOCKET_POLLIN, 0};
        EXPECT_EQ(zrsocket_poll(&entry, 1, 5000), 1);
        // Larger than any UDP datagram can be, so a packet is never cut here and its size can be
        // compared with what was sent.
        Bytes buffer(70000);
        int len = ZRSOCKADDR_LEN;
        int n = zrsocket_recvfrom(socket_, buffer.data(), buffer.size(), 0, from, &len);
        EXPECT_GT(n, 0);
        // A failed receive gives an empty buffer, so callers check the size before they index into
        // it.
        buffer.resize(n > 0 ? size_t(n) : 0);
        return buffer;
    }
    zrsockaddr_s address_{};

  private:
    zrsocket_t socket_;
};

const uint8_t kNodeA[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Builds a header with the version, type and command in bytes 1 to 3, the length in 4 and 5 and
// the sequence 0x1234 in 6 and 7, both high byte first, and the sender id from byte 8. The rest
// stays zero. The length is only what the header claims: callers append the body themselves and
// may make the two disagree.
Bytes header(uint8_t type, uint8_t command, uint16_t length, uint8_t version = 0x80) {
    Bytes h(64, 0);
    h[1] = version;
    h[2] = type;
    h[3] = command;
    h[4] = uint8_t(length >> 8);
    h[5] = uint8_t(length);
    h[6] = 0x12;
    h[7] = 0x34;
    memcpy(h.data() + 8, kNodeA, 16);
    return h;
}

// Hands a datagram straight to the receiver without a socket, using one fixed address as both
// sender and receiver. Returns what receive answered.
int feed(Recorder& r, const Bytes& datagram) {
    zrsockaddr_s from{};
    int len = ZRSOCKADDR_LEN;
    zrsocket_strtoaddr("127.0.0.1:4000", &from, &len);
    return KTNodePkt__receive(&r, nullptr, datagram.data(), datagram.size(), &from, len, &from,
                              len);
}

Bytes zlibOf(const std::string& hexText) {
    std::string out = qbtest::runPython(
                          "import sys,zlib\n"
                          "print(zlib.compress(bytes.fromhex(sys.stdin.read())).hex())\n",
                          hexText)
                          .at(0);
    Bytes b;
    // Turns each pair of hex digits into a byte, so "789c" becomes 0x78 and 0x9c. The bound i + 1
    // keeps a lone last digit from being read as a pair.
    for (size_t i = 0; i + 1 < out.size(); i += 2)
        b.push_back(uint8_t(stoi(out.substr(i, 2), 0, 16)));
    return b;
}

TEST(KTNodePkt, SendAndReceiveMessageOverLoopbackUdp) {
    KTRef<UdpSource> a(new UdpSource), b(new UdpSource);
    KTRef<KTPKTMessage> m(KTPKTMessage__new(nullptr));
    m->setCString(1, "hello node");
    m->setUInt(2, 4242);
    // Captures at the level the packet trace uses, since the line checked below is written by the
    // send itself.
    qbtest::LogCapture log(KTNodePkt__getTraceLevel());
    int sent = KTNodePkt__send(&b->address_, kNodeA, a.get(), KTNODEPKT_SERVICE_PING, m.get(),
                               ZRSOCKADDR_LEN, 0xBEEF);
    ASSERT_GT(sent, 64);
    EXPECT_TRUE(log.saw("{TYPE:SERVICE CMD:PING    FLAG:MSG     LEN:"));

    zrsockaddr_s from;
    Bytes datagram = b->receive(&from);
    ASSERT_EQ(int(datagram.size()), sent);
    EXPECT_EQ(datagram[0], 0x00);
    EXPECT_EQ(datagram[1], 0x80);
    EXPECT_EQ(datagram[2], 0x4a);
    EXPECT_EQ(datagram[3], 0x11);
    // The length field covers the body only, while the result of send also counts the 64 header
    // bytes.
    EXPECT_EQ(datagram[4] * 256 + datagram[5], sent - 64);
    EXPECT_EQ(datagram[6], 0xBE);
    EXPECT_EQ(datagram[7], 0xEF);
    EXPECT_EQ(memcmp(datagram.data() + 8, kNodeA, 16), 0);
    EXPECT_EQ(Bytes(datagram.begin() + 44, datagram.begin() + 64), Bytes(20, 0));

    Recorder r;
    EXPECT_EQ(KTNodePkt__receive(&r, nullptr, datagram.data(), datagram.size(), &from,
                                 ZRSOCKADDR_LEN, &b->address_, ZRSOCKADDR_LEN),
              1);
    EXPECT_EQ(r.messages, 1);
    EXPECT_EQ(r.field1, "hello node");
    EXPECT_EQ(r.field2, 4242u);
    EXPECT_EQ(r.header.sequence, 0xBEEF);  // host order for handlers
    EXPECT_EQ(r.header.length, sent - 64);

    // A reply goes back to the sender address with the sequence echoed.
    KTNodePkt_s received{};
    // Only the sequence and the sender address are filled in, which is enough for a reply. As from
    // was set by the receive on b, the answer goes to the socket of a. Without a message the
    // packet is just its 64-byte header.
    received.header.sequence = 0xBEEF;
    received.from = &from;
    received.fromLength = ZRSOCKADDR_LEN;
    ASSERT_EQ(KTNodePkt__reply(&received, kNodeA, b.get(), KTNODEPKT_SERVICE_PING_ACK, nullptr),
              64);
    Bytes answer = a->receive(&from);
    ASSERT_EQ(answer.size(), 64u);
    // The command 0x11 with the 0x80 acknowledge bit set.
    EXPECT_EQ(answer[3], 0x91);
    EXPECT_EQ(answer[6] * 256 + answer[7], 0xBEEF);
}

TEST(KTNodePkt, MalformedDatagramsAreReportedWithTheirReason) {
    Bytes tooSmall = header(0x0f, 0x08, 0);
    // One byte less than a full header.
    tooSmall.resize(63);
    Bytes v8f = header(0x0f, 0x08, 0, 0x8F);
    Bytes v90 = header(0x0f, 0x08, 0, 0x90);
    // The leading 5 gives the number of bytes that follow before the real packet starts. The
    // receiver has to skip six bytes in all and then find a normal header with a 3-byte body.
    Bytes oldPrefix = {5, 0xaa, 0xbb, 0xcc, 0xdd, 0xee};
    Bytes inner = header(0x0f, 0x08, 3);
    inner.insert(inner.end(), {7, 8, 9});
    oldPrefix.insert(oldPrefix.end(), inner.begin(), inner.end());
    // Claims 100 bytes but carries 80. The handler's answer decides whether it is dropped or
    // delivered with the 80 that arrived.
    Bytes shortBody = header(0x0f, 0x08, 100);
    shortBody.resize(64 + 80, 0x5a);
    // Claims 2 bytes but carries 4. When the handler accepts it, the payload is cut to the claimed
    // 2.
    Bytes longBody = header(0x0f, 0x08, 2);
    longBody.insert(longBody.end(), {1, 2, 3, 4});
    // Type 0x4a has the message bit 0x40 set, so the body must decode as a packet message, which
    // these two bytes do not.
    Bytes badMessage = header(0x4a, 0x11, 2);
    badMessage.insert(badMessage.end(), {0xff, 0xff});
    // Type 0x8f is the raw type 0x0f with the ZIP bit 0x80, so the body must be a zlib stream, and
    // these four bytes are not.
    Bytes badZip = header(0x8f, 0x08, 4);
    badZip.insert(badZip.end(), {1, 2, 3, 4});

    struct Row {
        const char* what;
        Bytes datagram;
        int invalidAnswer;
        std::vector<int> reasons;
        int raws;
        size_t payload;
    } rows[] = {
        {"63 bytes", tooSmall, -6, {KTNODEPKT_INVALID_SIZE}, 0, 0},
        {"64 bytes, empty", header(0x0f, 0x08, 0), -6, {}, 1, 0},
        {"version 0x8F", v8f, -6, {}, 1, 0},
        {"version 0x90", v90, -6, {KTNODEPKT_INVALID_VERSION}, 0, 0},
        {"old prefix skipped", oldPrefix, -6, {}, 1, 3},
        {"short body dropped", shortBody, -6, {KTNODEPKT_INVALID_SIZE}, 0, 0},
        {"short body kept", shortBody, 1, {KTNODEPKT_INVALID_SIZE}, 1, 80},
        {"long body cut", longBody, 1, {KTNODEPKT_INVALID_SIZE}, 1, 2},
        {"bad message", badMessage, -6, {KTNODEPKT_INVALID_FORMAT}, 0, 0},
        {"bad zlib", badZip, -6, {KTNODEPKT_INVALID_FORMAT}, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Recorder r;
        r.invalidAnswer = row.invalidAnswer;
        feed(r, row.datagram);
        EXPECT_EQ(r.reasons, row.reasons);
        EXPECT_EQ(r.raws, row.raws);
        // The payload size means something only when a packet was delivered, so it is not compared
        // for the rejected rows.
        if (row.raws) {
            EXPECT_EQ(r.payload.size(), row.payload);
        }
    }
}

TEST(KTNodePkt, TheDefaultRejectionLogsTheReasonAndRefuses) {
    // Replaces only the invalid callback and passes the packet to the stock rejection, whose
    // result comes back out of receive as ZR_EINVAL.
    struct Rejecter : Recorder {
        int onInvalidPacket(void*, KTNodePkt_s* p, KTPKTMessage*, int reason) override {
            return KTNodePkt__rejectInvalid(p, reason);
        }
    } r;
    qbtest::LogCapture log(ZRLOG_WARNING);
    // Version 0x90 causes the rejection. Command 0x13 has no name, so the log shows it as UNKN
    // with the type and command bytes. Both addresses in the text are the same because feed uses
    // one address for both ends.
    EXPECT_EQ(feed(r, header(0x4a, 0x13, 0, 0x90)), ZR_EINVAL);
    EXPECT_TRUE(
        log.saw("<<< RECV INVALID PACKET: [VERSION AEBAGBAFA2DSSCJLBNGA4DSRCA @ "
                "127.0.0.1:4000 to 127.0.0.1:4000] {0x4a13 TYPE:SERVICE CMD:UNKN:4a13 "
                "FLAG:MSG     LEN:0 SEQ:0x1234}"))
        << log.text();
}

TEST(KTNodePkt, ZlibPayloadsAreInflatedBeforeDelivery) {
    // Raw bytes and a packet message, each compressed by an independent zlib.
    Bytes raw = header(0x8f, 0x08, 0);
    Bytes z = zlibOf("00112233445566778899");
    raw.insert(raw.end(), z.begin(), z.end());
    // The compressed size is known only now, so the length is patched in afterwards. Setting the
    // low byte alone is enough because these streams stay below 256 bytes.
    raw[5] = uint8_t(z.size());
    Recorder r;
    EXPECT_EQ(feed(r, raw), 2);
    EXPECT_EQ(qbtest::toHex(r.payload), "00112233445566778899");
    EXPECT_EQ(r.header.type, 0x0f);  // the ZIP bit is cleared once inflated

    KTRef<KTPKTMessage> m(KTPKTMessage__new(nullptr));
    m->setCString(1, "zipped");
    // The first call, with no buffer, returns the size needed, and the second writes the message
    // into a buffer of exactly that size.
    Bytes encoded(size_t(m->serialize(nullptr, 0)));
    m->serialize(encoded.data(), int64_t(encoded.size()));
    // 0xca is the message type 0x4a with the ZIP bit 0x80 added.
    Bytes msg = header(0xca, 0x11, 0);
    z = zlibOf(qbtest::toHex(encoded));
    msg.insert(msg.end(), z.begin(), z.end());
    msg[5] = uint8_t(z.size());
    Recorder r2;
    EXPECT_EQ(feed(r2, msg), 1);
    EXPECT_EQ(r2.field1, "zipped");

    // More than 4096 bytes once inflated is refused.
    Bytes big = header(0x8f, 0x08, 0);
    // 8194 hex digits make 4097 zero bytes, one more than the limit. They compress to very little,
    // so it is the inflated size that gets the packet refused and not its size on the wire.
    z = zlibOf(std::string(2 * 4097, '0'));
    big.insert(big.end(), z.begin(), z.end());
    big[5] = uint8_t(z.size());
    Recorder r3;
    feed(r3, big);
    EXPECT_EQ(r3.reasons, std::vector<int>{KTNODEPKT_INVALID_FORMAT});
}

// In the type byte, 0x80 shows as ZIP and 0x40 as MSG. In the command byte, 0x80 shows as ACK and
// 0x40 as NCK, and the name comes from the remaining bits, so 0x91 is still PING. Known names and
// flags are padded to seven characters to line up in the log, but an unknown command such as
// UNKN:4a13 runs longer.
TEST(KTNodePkt, TraceTexts) {
    struct Row {
        uint8_t type, command;
        const char* typeName;
        const char* cmdName;
        const char* flags;
    } rows[] = {
        {0x4a, 0x11, "SERVICE", "PING   ", "MSG    "},
        {0x4a, 0x91, "SERVICE", "PING   ", "ACK MSG"},
        {0x4a, 0x13, "SERVICE", "UNKN:4a13", "MSG    "},
        {0x0f, 0x08, "RAW    ", "PINGREQ", "       "},
        {0x11, 0x07, "CORE   ", "RELAYPR", "       "},
        {0x0f, 0xc0, "RAW    ", "----   ", "ACK NCK"},
        {0xcf, 0x00, "UNKN:cf", "----   ", "ZIP MSG"},
        {0x7e, 0x01, "UNKN:7e", "PING   ", "MSG    "},
        {0x8f, 0x00, "RAW    ", "----   ", "ZIP    "},
    };
    for (const Row& row : rows) {
        uint8_t h[64] = {0, 0x80, row.type, row.command};
        EXPECT_STREQ(KTNodePkt__typeName(h), row.typeName);
        EXPECT_STREQ(KTNodePkt__cmdName(h), row.cmdName);
        EXPECT_STREQ(KTNodePkt__flagText(h), row.flags);
    }
    EXPECT_STREQ(KTNodePkt__reasonText(KTNODEPKT_INVALID_DESTINATION), "DESTINATION");
    // A reason without a name must still give readable text.
    EXPECT_STREQ(KTNodePkt__reasonText(9), "UNKN:09");
}

// Records what a send hands to the source instead of putting it on a socket.
class CaptureSource : public KTObjImpl<IKTNodePacketSource> {
  public:
    int getifc(unsigned, void**) override { return ZR_ENOENT; }
    // The sends below succeed with this source, so they must not depend on a local address being
    // available.
    int getLocalAddress(IKTObj**, zrsockaddr_s*, int*) override { return ZR_ENOENT; }
    int sendData(const void* bytes, size_t length, const zrsockaddr_s*, int) override {
        const uint8_t* p = static_cast<const uint8_t*>(bytes);
        last.assign(p, p + length);
        // Reports the whole length as sent, so the result of a send can be checked as 64 plus the
        // body.
        return int(length);
    }
    Bytes last;
};

TEST(KTNodePkt, LargeMessagesWarnAndOversizedOnesSayWhatWasLeftOut) {
    KTRef<CaptureSource> source(new CaptureSource);
    zrsockaddr_s to{};
    int len = ZRSOCKADDR_LEN;
    zrsocket_strtoaddr("127.0.0.1:9", &to, &len);

    // One string of n bytes: key byte and two length bytes, so 1498 bytes make 1501.
    KTRef<KTPKTMessage> large(KTPKTMessage__new(nullptr));
    large->setString(1, std::string(1498, 'x').data(), 1498);
    ASSERT_EQ(large->serialize(nullptr, 0), 1501);
    {
        qbtest::LogCapture log(ZRLOG_WARNING);
        // Above 1500 bytes a packet is only warned about: it still goes out whole, here as 1565
        // bytes.
        EXPECT_EQ(
            KTNodePkt__sendNew(&to, kNodeA, source.get(), KTNODEPKT_SERVICE_PING, large.get(), len),
            64 + 1501);
        EXPECT_TRUE(log.saw(">>> Very large packet: (1501)"));
    }

    // Ten entries of 1000 bytes: four fit, six are reported missing.
    KTRef<KTPKTMessage> huge(KTPKTMessage__new(nullptr));
    // With three bytes of overhead each, four entries take 4012 bytes and a fifth would make 5015,
    // which is over the 4096 allowed for a body.
    for (int i = 0; i < 10; i++) huge->addString(3, std::string(1000, 'y').data(), 1000);
    qbtest::LogCapture log(ZRLOG_WARNING);
    int sent =
        KTNodePkt__sendNew(&to, kNodeA, source.get(), KTNODEPKT_SERVICE_PING, huge.get(), len);
    ASSERT_GT(sent, 64);
    ASSERT_LE(sent, 64 + 4096);
    EXPECT_TRUE(log.saw("6 values"));
    Recorder r;
    // The shortened message must still decode on the receiving side, with the four entries that
    // fit.
    EXPECT_EQ(feed(r, source->last), 1);
    EXPECT_EQ(r.valueCount, 4);

    EXPECT_EQ(KTNodePkt__sendNew(&to, kNodeA, nullptr, KTNODEPKT_SERVICE_PING, nullptr, len),
              ZR_EINVAL);
}

TEST(KTNodePkt, FillHeaderCompletesAPreparedPacket) {
    KTRef<CaptureSource> source(new CaptureSource);
    zrsockaddr_s to{};
    int len = ZRSOCKADDR_LEN;
    zrsocket_strtoaddr("127.0.0.1:9", &to, &len);
    // The first byte and the version are wrong on purpose: feed accepts the packet below only if
    // fillHeader has set them. The type, the command and the body length of 4 are the caller's and
    // must be kept.
    uint8_t packet[64 + 4] = {0xff, 0x00, 0x0f, 0x08, 0x00, 0x04};
    packet[6] = 0x00;
    packet[7] = 0x07;  // a set sequence is kept
    // The destination id takes the 16 bytes from offset 24, and the caller provides it. The sender
    // id at offset 8 is left for fillHeader to write.
    memset(packet + 24, 0x44, 16);
    // The literal contains zero bytes, so it is copied by count and not as a string.
    memcpy(packet + 64, "\x45\x00\x00\x14", 4);
    ASSERT_EQ(KTNodePkt__fillHeader(packet, &to, len, kNodeA, source.get()), 68);
    Recorder r;
    EXPECT_EQ(feed(r, source->last), 2);
    EXPECT_EQ(r.header.sequence, 7);
    EXPECT_EQ(memcmp(r.header.sender, kNodeA, 16), 0);
    EXPECT_EQ(r.header.destination[0], 0x44);
    EXPECT_EQ(qbtest::toHex(r.payload), "45000014");

    // A prepared length beyond the buffer the caller says it has is refused.
    EXPECT_EQ(KTNodePkt__sendPacket(source.get(), packet, 66, &to, len), ZR_EINVAL);
}

}  // namespace
