/*
 * Builds, sends, receives and dispatches datagrams made of a fixed header and an optional payload.
 * On the way in, KTNodePkt__receive checks the header and sizes, and KTNodePkt__deliver inflates
 * and parses the payload and calls the matching handler method. On the way out, the send functions
 * lay out the header and serialize the message, and KTNodePkt__sendPacket hands the bytes to the
 * source. Wire fields are big-endian: payload length at byte 4, sequence at 6, sender id at 8,
 * tick count at 40. The trace level is shared by all threads, while the text helpers use
 * per-thread buffers.
 */
#include "net/ktnodepkt.h"

#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "runtime/zrcodec.h"
#include "runtime/zrlog.h"
#include "runtime/zrthread.h"

namespace {

const char* const kTag = "NODPKT";
const char* const kDumpTag = "PKTDMP";

// Log texts kept whole, so that they can be searched for in logs.
// clang-format off
const char kInvalidText[] = "<<< RECV INVALID PACKET: [%s %s @ %s to %s] {0x%x TYPE:%s CMD:%s FLAG:%s LEN:%u SEQ:0x%x}\n";
const char kCutText[] = ">>> Message cut to fit the packet: %d values (%lld of %lld bytes) left out\n";
// clang-format on

std::atomic<int> traceLevel{KTNODEPKT_DEFAULT_TRACE_LEVEL};

// Both names are padded to seven characters so that columns line up in the log.
struct NameRow {
    uint8_t type;
    uint8_t command;
    const char* typeName;
    const char* commandName;
};

// Row order is lookup order: command names are found by command number alone.
const NameRow kNames[] = {
    {0x11, 0x01, "CORE   ", "PING   "}, {0x11, 0x02, "CORE   ", "PONG   "},
    {0x11, 0x03, "CORE   ", "NAK    "}, {0x11, 0x04, "CORE   ", "ACK    "},
    {0x11, 0x05, "CORE   ", "BYEBYE "}, {0x11, 0x07, "CORE   ", "RELAYPR"},
    {0x11, 0x06, "CORE   ", "RELAY  "}, {0x11, 0x09, "CORE   ", "RELAYRS"},
    {0x11, 0x08, "CORE   ", "PINGREQ"}, {0x11, 0x0a, "CORE   ", "HTTPPRE"},
    {0x11, 0x0b, "CORE   ", "SETPROP"}, {0x33, 0x00, "XMLMSG ", "----   "},
    {0x36, 0x01, "P2PDATA", "PING   "}, {0x36, 0x02, "P2PDATA", "PONG   "},
    {0x36, 0x25, "P2PDATA", "ACK    "}, {0x36, 0x03, "P2PDATA", "NAK    "},
    {0x36, 0x20, "P2PDATA", "PREPARE"}, {0x36, 0x2c, "P2PDATA", "PREPPRB"},
    {0x36, 0x21, "P2PDATA", "PREPRES"}, {0x36, 0x22, "P2PDATA", "STTRAN "},
    {0x36, 0x23, "P2PDATA", "TRANSFR"}, {0x36, 0x24, "P2PDATA", "PAYLOAD"},
    {0x36, 0x26, "P2PDATA", "TRANCMP"}, {0x36, 0x27, "P2PDATA", "RESTNOW"},
    {0x36, 0x28, "P2PDATA", "RESTCMP"}, {0x36, 0x29, "P2PDATA", "TRANPRG"},
    {0x36, 0x2a, "P2PDATA", "RESTPRG"}, {0x36, 0x2b, "P2PDATA", "REPREQ "},
    {0x36, 0x2d, "P2PDATA", "CANCEL "}, {0x47, 0x30, "METDATA", "BYEBYE "},
    {0x47, 0x33, "METDATA", "STORE  "}, {0x47, 0x34, "METDATA", "LOOKUP "},
    {0x47, 0x35, "METDATA", "LU_NODE"}, {0x47, 0x31, "METDATA", "ANNOUNC"},
    {0x47, 0x36, "METDATA", "SHARE  "}, {0x4a, 0x10, "SERVICE", "BYEBYE "},
    {0x4a, 0x11, "SERVICE", "PING   "}, {0x4a, 0x12, "SERVICE", "CONNECT"},
    {0x0f, 0x00, "RAW    ", "PING   "}, {0x0f, 0x00, "RAW    ", "IPDATA "},
};

// Indexed by the reason number, so the order must follow the KTNODEPKT_INVALID_ values; a new
// reason belongs at the end.
const char* const kReasons[] = {"UNKNOWN", "UNSUPPORTED", "SIZE",
                                "VERSION", "FORMAT",      "DESTINATION"};

// Per-thread buffers: the texts of unknown names are built on demand and several threads trace
// at once.
thread_local char unknownType[16];
// Each helper has its own buffer, so one log call can use the type, command, flag and reason texts
// together. A second call of the same helper on the same thread may overwrite its earlier text.
thread_local char unknownCommand[16];
thread_local char flagBuffer[8];
thread_local char unknownReason[16];

// The first byte must be zero and the upper half of the second must be 8, so 0x80 to 0x8f pass and
// the lower four bits are free to differ.
bool versionOk(const uint8_t* bytes) {
    return bytes[0] == 0x00 && (bytes[1] & 0xF0) == 0x80;
}

uint16_t readBE16(const uint8_t* p) {
    return uint16_t((p[0] << 8) | p[1]);
}

void writeBE16(uint8_t* p, uint16_t value) {
    p[0] = uint8_t(value >> 8);
    p[1] = uint8_t(value);
}

void writeBE32(uint8_t* p, uint32_t value) {
    p[0] = uint8_t(value >> 24);
    p[1] = uint8_t(value >> 16);
    p[2] = uint8_t(value >> 8);
    p[3] = uint8_t(value);
}

// 128 bits need 26 base32 digits, which leaves space in 32 characters. A failed encoding gives an
// empty text, so callers can print the result without a check.
void nodeIdText(const uint8_t id[16], char out[32]) {
    if (zrbase32__encode(id, 16, out, 32) < 0) out[0] = '\0';
}

// Leaves "?" for a missing, short or unprintable address, so that log lines and packet texts have
// something to show.
void addressText(const zrsockaddr_s* address, int length, char* out, size_t room) {
    if (!address || length < ZRSOCKADDR_LEN || zrsocket_addrtostr(address, 0, out, room) < 0) {
        snprintf(out, room, "%s", "?");
    }
}

// Values (not ids) of a message's top level: what a cut payload leaves out is counted in these.
int countValues(KTPKTMessage* message) {
    int total = 0;
    for (int i = 0; i < message->getFieldCount(); i++) {
        total += message->getValueCount(message->getFieldIdAt(i));
    }
    return total;
}

// The handler's answer is passed back unchanged; for a size mismatch KTNodePkt__receive uses it to
// decide whether to go on.
int invalid(IKTNodePktHandler* handler, void* context, KTNodePkt_s* packet, KTPKTMessage* message,
            int reason) {
    return handler->onInvalidPacket(context, packet, message, reason);
}

}  // namespace

int KTNodePkt__getTraceLevel() {
    return traceLevel.load();
}

// Answers the previous level, so a caller can raise tracing for a while and put the old level
// back.
int KTNodePkt__setTraceLevel(int level) {
    return traceLevel.exchange(level);
}

const char* KTNodePkt__typeName(const void* header) {
    const uint8_t* h = static_cast<const uint8_t*>(header);
    // The top bit is masked off for the lookup, so 0x91 is found as 0x11, "CORE". An unknown type
    // is printed with that bit kept: 0xd5 gives "UNKN:d5".
    uint8_t type = h[2] & 0x7f;
    for (const NameRow& row : kNames) {
        if (row.type == type) return row.typeName;
    }
    snprintf(unknownType, sizeof(unknownType), "UNKN:%02x", h[2]);
    return unknownType;
}

const char* KTNodePkt__cmdName(const void* header) {
    const uint8_t* h = static_cast<const uint8_t*>(header);
    // The two upper bits are masked off before the search. The type is not compared, so the first
    // row with the number wins: command 0x00 gives "----" even for type 0x0f. An unknown command
    // is shown with its type byte in front: type 0x11 and command 0x3e give "UNKN:113e".
    uint8_t command = h[3] & 0x3f;
    for (const NameRow& row : kNames) {
        if (row.command == command) return row.commandName;
    }
    snprintf(unknownCommand, sizeof(unknownCommand), "UNKN:%02x", h[2] * 256 + h[3]);
    return unknownCommand;
}

// Gives a text of exactly seven characters for the log column. One flag is padded with blanks, two
// fit as in "ACK ZIP", and a third is cut off. The work buffer has space for all four words of
// four characters.
const char* KTNodePkt__flagText(const void* header) {
    const uint8_t* h = static_cast<const uint8_t*>(header);
    char text[17] = "";
    size_t n = 0;
    const struct {
        bool set;
        const char* word;
    } flags[] = {{(h[3] & KTNODEPKT_CMD_ACK) != 0, "ACK "},
                 {(h[3] & KTNODEPKT_CMD_NCK) != 0, "NCK "},
                 {(h[2] & KTNODEPKT_TYPE_ZIP) != 0, "ZIP "},
                 {(h[2] & KTNODEPKT_TYPE_MSG) != 0, "MSG "}};
    for (const auto& flag : flags) {
        if (flag.set) {
            memcpy(text + n, flag.word, 4);
            n += 4;
        }
    }
    memset(text + n, ' ', sizeof(text) - 1 - n);
    memcpy(flagBuffer, text, 7);
    flagBuffer[7] = '\0';
    return flagBuffer;
}

const char* KTNodePkt__reasonText(int reason) {
    if (reason >= 0 && reason < int(sizeof(kReasons) / sizeof(kReasons[0]))) {
        return kReasons[reason];
    }
    // Only the low byte is printed, so reason -1 reads "UNKN:ff".
    snprintf(unknownReason, sizeof(unknownReason), "UNKN:%02x", unsigned(reason) & 0xffu);
    return unknownReason;
}

// outLength holds the room on entry and the inflated size on success; on failure it keeps its old
// value. A failure is either ZR_EINVAL or zlib's own code, such as Z_BUF_ERROR when the output
// does not fit, so callers should test for non-zero.
int KTNodePkt__inflatePayload(void* out, size_t* outLength, const void* input, size_t inputLength) {
    if (!out || !outLength || (!input && inputLength > 0)) return ZR_EINVAL;
    uLongf destLength = uLongf(*outLength);
    uLong sourceLength = uLong(inputLength);
    int rc = uncompress2(static_cast<Bytef*>(out), &destLength, static_cast<const Bytef*>(input),
                         &sourceLength);
    if (rc != Z_OK) return rc;
    *outLength = size_t(destLength);
    return 0;
}

// Turns raw datagram bytes into a KTNodePkt_s and passes it on. Each rejected packet goes to the
// handler with a reason, and the handler's answer becomes the result. The packet and its address
// texts live in this stack frame, and the payload points into the caller's bytes, so a handler
// must copy what it wants to keep.
int KTNodePkt__receive(IKTNodePktHandler* handler, void* context, const void* bytes, size_t length,
                       const zrsockaddr_s* from, int fromLength, const zrsockaddr_s* local,
                       int localLength) {
    if (!handler) return ZR_EINVAL;
    const uint8_t* data = static_cast<const uint8_t*>(bytes);
    // Null bytes then take the same path as an empty datagram and are reported as too small.
    if (!data) length = 0;

    KTNodePkt_s packet;
    memset(&packet, 0, sizeof(packet));
    packet.from = from;
    packet.fromLength = fromLength;
    packet.local = local;
    packet.localLength = localLength;
    char fromText[32];
    char localText[32];
    char senderText[32] = "";
    addressText(from, fromLength, fromText, sizeof(fromText));
    addressText(local, localLength, localText, sizeof(localText));
    packet.fromText = fromText;
    packet.localText = localText;
    packet.senderText = senderText;

    // A non-zero first byte is the length of an old-format prefix; a zero one starts a header
    // (whose bad version is reported as such below).
    if (length >= 2 && data[0] != 0 && !versionOk(data) && size_t(data[0]) + 1 < length) {
        size_t prefix = size_t(data[0]) + 1;
        zrlog__print(kTag, ZRLOG_VERBOSE, "<<< RECV -- POSSIBLY OLD PACKET FORMAT: %u (%u)\n",
                     unsigned(prefix), unsigned(length));
        data += prefix;
        length -= prefix;
    }
    if (length < KTNODEPKT_HEADER_SIZE) {
        zrlog__print(kTag, ZRLOG_WARNING, "<<< RECV [%s] Packet Too Small: %u\n", fromText,
                     unsigned(length));
        // No header can be read yet, so the handler gets all the bytes as payload and a zeroed
        // header.
        packet.payload = data;
        packet.payloadLength = uint32_t(length);
        return invalid(handler, context, &packet, nullptr, KTNODEPKT_INVALID_SIZE);
    }

    memcpy(&packet.header, data, KTNODEPKT_HEADER_SIZE);
    nodeIdText(packet.header.sender, senderText);
    // From here on length and sequence in the copied header are in host order, while the type and
    // command bytes stay as received. The name helpers read just those two bytes, so they work on
    // this copy as well as on wire bytes.
    packet.header.length = readBE16(data + 4);
    packet.header.sequence = readBE16(data + 6);
    packet.payload = data + KTNODEPKT_HEADER_SIZE;
    size_t arrived = length - KTNODEPKT_HEADER_SIZE;
    packet.payloadLength = packet.header.length;
    if (!versionOk(data)) {
        // The payload length is cut to what arrived before the handler sees it, since the size
        // check further down has not run yet.
        packet.payloadLength =
            uint32_t(arrived < packet.header.length ? arrived : packet.header.length);
        return invalid(handler, context, &packet, nullptr, KTNODEPKT_INVALID_VERSION);
    }
    if (arrived != packet.header.length) {
        zrlog__print(kTag, ZRLOG_WARNING,
                     "<<< RECV [%s] Packet size was %u but header implied %u!\n", fromText,
                     unsigned(length), unsigned(packet.header.length + 64u));
        // Only the bytes that arrived are ever offered, whatever the header claims.
        if (arrived < packet.header.length) packet.payloadLength = uint32_t(arrived);
        int rc = invalid(handler, context, &packet, nullptr, KTNODEPKT_INVALID_SIZE);
        // A positive answer means the handler accepts the mismatch. If the header says 100 and 60
        // bytes arrived, the packet goes on with 60; if 120 arrived, it goes on with 100 and the
        // last 20 are ignored.
        if (rc <= 0) return rc;
        packet.header.length = uint16_t(packet.payloadLength);
    }

    int level = traceLevel.load();
    if (zrlog__wanted(level)) {
        zrlog__print(kTag, level,
                     "<<< RECV [%s @ %s to %s] [%3d] {TYPE:%s CMD:%s FLAG:%s LEN:%u SEQ:0x%x}\n",
                     senderText, fromText, localText, int(length),
                     KTNodePkt__typeName(&packet.header), KTNodePkt__cmdName(&packet.header),
                     KTNodePkt__flagText(&packet.header), unsigned(packet.header.length),
                     unsigned(packet.header.sequence));
    }
    return KTNodePkt__deliver(&packet, handler, context);
}

// Can also be called directly with a filled packet, whose header must have its length in host
// order. It changes the packet: the payload pointer is cleared after a raw or message handler has
// run, so callers must not use it afterwards.
int KTNodePkt__deliver(KTNodePkt_s* packet, IKTNodePktHandler* handler, void* context) {
    if (!packet || !handler) return ZR_EINVAL;
    int level = traceLevel.load();
    // Takes the unpacked payload and ends with this call. A payload that would inflate beyond this
    // size makes the inflate fail and is reported as a bad format.
    uint8_t inflated[KTNODEPKT_MAX_PAYLOAD];
    if (packet->header.type & KTNODEPKT_TYPE_ZIP) {
        zrlog__print(kTag, level, "<<< Inflating Payload...\n");
        size_t size = sizeof(inflated);
        int rc = KTNodePkt__inflatePayload(inflated, &size, packet->payload, packet->payloadLength);
        if (rc != 0) {
            zrlog__print(kTag, ZRLOG_VERBOSE, "<<< Inflate failed: %d\n", rc);
            // The packet has not been changed at this point, so the handler still sees the
            // compressed bytes and the ZIP flag.
            return invalid(handler, context, packet, nullptr, KTNODEPKT_INVALID_FORMAT);
        }
        zrlog__print(kTag, level, "<<< Inflate Size:  %lu\n", (unsigned long)size);
        // Pointer, both lengths and the flag are changed together, so that the handler sees a
        // plain packet and passing it through here again would not inflate it twice.
        packet->payload = inflated;
        packet->payloadLength = uint32_t(size);
        packet->header.length = uint16_t(size);
        packet->header.type &= uint8_t(~KTNODEPKT_TYPE_ZIP);
    }
    if (!(packet->header.type & KTNODEPKT_TYPE_MSG)) {
        int rc = handler->onRawPacket(context, packet);
        packet->payload = nullptr;  // the inflate buffer ends here
        return rc;
    }
    int64_t consumed = 0;
    KTRef<KTPKTMessage> message(
        KTPKTMessage__newFromBytes(packet->payload, packet->payloadLength, 0, &consumed));
    int rc;
    // The message must use up the payload exactly. Bytes left over after a parsable message make
    // the packet invalid as well.
    if (!message || consumed != int64_t(packet->payloadLength)) {
        rc = invalid(handler, context, packet, nullptr, KTNODEPKT_INVALID_FORMAT);
    } else {
        if (zrlog__wanted(level + 1)) message->dump(kDumpTag, level + 1);
        rc = handler->onMessagePacket(context, packet, message.get());
    }
    packet->payload = nullptr;
    return rc;
}

// Sends a finished packet whose header is in wire order. The header's length field decides how
// much goes out: from a larger buffer with a length field of 100, the header and 100 bytes are
// sent and the rest is ignored. A buffer shorter than the field claims is refused.
int KTNodePkt__sendPacket(IKTNodePacketSource* source, const void* packet, size_t length,
                          const zrsockaddr_s* destination, int destinationLength) {
    if (!source || !packet || length < KTNODEPKT_HEADER_SIZE) return ZR_EINVAL;
    const uint8_t* bytes = static_cast<const uint8_t*>(packet);
    uint16_t payloadLength = readBE16(bytes + 4);
    if (length < size_t(KTNODEPKT_HEADER_SIZE) + payloadLength) return ZR_EINVAL;

    int level = traceLevel.load();
    if (zrlog__wanted(level)) {
        char senderText[32];
        char destinationText[32];
        // Stays "ALL" when the source gives no local address.
        char viaText[32] = "ALL";
        nodeIdText(bytes + 8, senderText);
        addressText(destination, destinationLength, destinationText, sizeof(destinationText));
        IKTObj* owner = nullptr;
        zrsockaddr_s localAddress;
        int localLength = ZRSOCKADDR_LEN;
        if (source->getLocalAddress(&owner, &localAddress, &localLength) == 0) {
            addressText(&localAddress, localLength, viaText, sizeof(viaText));
        }
        // Takes over the reference that getLocalAddress may have given, so it is released when the
        // trace block ends. On failure owner is still null.
        KTRef<IKTObj> ownerRef(owner);
        zrlog__print(kTag, level,
                     ">>> SEND [%s to %s via %s] [%3u] {TYPE:%s CMD:%s FLAG:%s LEN:%u SEQ:0x%x}\n",
                     senderText, destinationText, viaText, unsigned(length),
                     KTNodePkt__typeName(bytes), KTNodePkt__cmdName(bytes),
                     KTNodePkt__flagText(bytes), unsigned(payloadLength),
                     unsigned(readBE16(bytes + 6)));
        // Detail grows with distance from the trace level: the summary line at the level itself,
        // message dumps at one above, raw bytes at two above.
        if (zrlog__wanted(level + 2)) zrlog__hexdump(kTag, level + 2, bytes, length, nullptr);
        void* marker = nullptr;
        size_t stackSize = 0;
        if (zrthread__getStackInfo(zrthread__self(), &marker, &stackSize) == 0 && marker) {
            char here;
            ptrdiff_t used = static_cast<char*>(marker) - &here;
            // The marker may lie on either side of the local variable, so the distance is taken
            // without its sign.
            if (used < 0) used = -used;
            zrlog__print(kTag, level, ">>> SEND {STACK %d of %d bytes}\n", int(used),
                         int(stackSize));
        }
    }
    return source->sendData(bytes, size_t(KTNODEPKT_HEADER_SIZE) + payloadLength, destination,
                            destinationLength);
}

// Builds the packet in a stack buffer and sends it through KTNodePkt__sendPacket. A null message
// gives a packet of just the header. A message too large for the payload is sent in part, with a
// warning, and the result is still that of the send.
int KTNodePkt__send(const zrsockaddr_s* destination, const uint8_t senderNodeId[16],
                    IKTNodePacketSource* source, uint16_t code, KTPKTMessage* message,
                    int destinationLength, uint16_t sequence) {
    if (!source || !senderNodeId) return ZR_EINVAL;
    int level = traceLevel.load();
    if (message && zrlog__wanted(level + 1)) message->dump(kDumpTag, level + 1);

    uint8_t buffer[KTNODEPKT_HEADER_SIZE + KTNODEPKT_MAX_PAYLOAD];
    // Clears the header alone, so fields not set below go out as zero. The payload area needs no
    // clearing, because only the bytes the serializer wrote are sent.
    memset(buffer, 0, KTNODEPKT_HEADER_SIZE);
    buffer[1] = KTNODEPKT_VERSION;
    // The low byte of code is the type and the high byte the command: 0x0111 gives type 0x11 and
    // command 0x01, a "CORE" "PING".
    buffer[2] = uint8_t(code & 0xff);
    buffer[3] = uint8_t(code >> 8);
    writeBE32(buffer + 40, uint32_t(zrtime__getTicks()));
    writeBE16(buffer + 6, sequence);
    memcpy(buffer + 8, senderNodeId, 16);

    int64_t payloadLength = 0;
    if (message) {
        payloadLength = message->serialize(buffer + KTNODEPKT_HEADER_SIZE, KTNODEPKT_MAX_PAYLOAD);
        if (payloadLength < 0) return int(payloadLength);
        // Without a buffer the serializer answers the full size, and comparing it with the written
        // size shows whether something was cut.
        int64_t whole = message->serialize(nullptr, 0);
        if (whole > payloadLength) {
            // The serializer stopped at the first field that did not fit: say what is missing
            // rather than let the receiver silently miss the last entries.
            KTRef<KTPKTMessage> sent(KTPKTMessage__newFromBytes(buffer + KTNODEPKT_HEADER_SIZE,
                                                                payloadLength, 0, nullptr));
            // If ten values were to be sent and the cut bytes parse back to seven, three are
            // reported. When the cut bytes do not parse, all ten count as left out.
            int left = countValues(message) - (sent ? countValues(sent.get()) : 0);
            zrlog__print(kTag, ZRLOG_WARNING, kCutText, left, (long long)(whole - payloadLength),
                         (long long)whole);
        }
        if (payloadLength > KTNODEPKT_LARGE_PAYLOAD) {
            zrlog__print(kTag, ZRLOG_WARNING, ">>> Very large packet: (%d)\n", int(payloadLength));
        }
    }
    writeBE16(buffer + 4, uint16_t(payloadLength));
    return KTNodePkt__sendPacket(source, buffer, size_t(KTNODEPKT_HEADER_SIZE + payloadLength),
                                 destination, destinationLength);
}

// Starts a new exchange: the sequence is the low 16 bits of the tick count, so ticks of 0x12345
// give 0x2345. Use KTNodePkt__reply to answer a packet, as it keeps the other side's number.
int KTNodePkt__sendNew(const zrsockaddr_s* destination, const uint8_t senderNodeId[16],
                       IKTNodePacketSource* source, uint16_t code, KTPKTMessage* message,
                       int destinationLength) {
    return KTNodePkt__send(destination, senderNodeId, source, code, message, destinationLength,
                           uint16_t(zrtime__getTicks()));
}

// Sends to the address the packet came from and repeats its sequence, so the peer can match the
// answer to its request. The sequence is in host order in the received header and is turned back
// when written. The from address is borrowed, so this must run while it is still valid, for
// instance inside the handler.
int KTNodePkt__reply(const KTNodePkt_s* received, const uint8_t senderNodeId[16],
                     IKTNodePacketSource* source, uint16_t code, KTPKTMessage* message) {
    if (!received || !received->from) return ZR_EINVAL;
    return KTNodePkt__send(received->from, senderNodeId, source, code, message,
                           received->fromLength, received->header.sequence);
}

// Completes and sends a packet the caller has laid out. Type, command, payload length and payload
// must already be there, with the length in wire order. The buffer is changed in place and must
// really hold as many bytes as its length field says, because the total is computed from that
// field.
int KTNodePkt__fillHeader(void* packet, const zrsockaddr_s* destination, int destinationLength,
                          const uint8_t ownNodeId[16], IKTNodePacketSource* source) {
    if (!packet || !ownNodeId) return ZR_EINVAL;
    uint8_t* bytes = static_cast<uint8_t*>(packet);
    bytes[0] = 0x00;
    bytes[1] = KTNODEPKT_VERSION;
    static const uint8_t zero[4] = {0, 0, 0, 0};
    uint64_t ticks = uint64_t(zrtime__getTicks());
    // Zero counts as not set: a tick count or sequence the caller has filled in is kept. The
    // sender id, in contrast, is overwritten each time.
    if (memcmp(bytes + 40, zero, 4) == 0) writeBE32(bytes + 40, uint32_t(ticks));
    if (memcmp(bytes + 6, zero, 2) == 0) writeBE16(bytes + 6, uint16_t(ticks));
    memcpy(bytes + 8, ownNodeId, 16);
    return KTNodePkt__sendPacket(source, bytes, size_t(KTNODEPKT_HEADER_SIZE) + readBE16(bytes + 4),
                                 destination, destinationLength);
}

// Logs the packet and answers ZR_EINVAL, which is negative. A handler that returns this from
// onInvalidPacket therefore also stops a packet with a size mismatch.
int KTNodePkt__rejectInvalid(const KTNodePkt_s* packet, int reason) {
    if (!packet) return ZR_EINVAL;
    const KTNodePktHeader_s& h = packet->header;
    // Type and command are read as raw bytes, which are still in wire order, so type 0x11 and
    // command 0x01 print as 0x1101. Length and sequence come from the fields, which
    // KTNodePkt__receive has already turned to host order.
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(&h);
    zrlog__print(kTag, ZRLOG_WARNING, kInvalidText, KTNodePkt__reasonText(reason),
                 packet->senderText ? packet->senderText : "",
                 packet->fromText ? packet->fromText : "",
                 packet->localText ? packet->localText : "", unsigned(readBE16(raw + 2)),
                 KTNodePkt__typeName(raw), KTNodePkt__cmdName(raw), KTNodePkt__flagText(raw),
                 unsigned(h.length), unsigned(h.sequence));
    return ZR_EINVAL;
}
