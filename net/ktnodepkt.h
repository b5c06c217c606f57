// ktnodepkt: the node packet, the UDP datagram format the service node and the IP tunnel speak:
//   a 64-byte header and at most 4096 payload bytes, raw or a packet message, maybe zlib'd.
// Threads: receiving runs on the thread of the socket that got the datagram, sending on any
//   thread; the only shared state is the trace level (atomic). Trace texts of unknown names
//   live in per-thread buffers and stay valid until the same thread asks again.
// Ownership: a received packet and everything it points to are borrowed for the handler call
//   only; a message given to a handler is released after the call (upref to keep it). Sending
//   borrows the message and the source.
// Errors: receive answers what the handler answered; send answers the source's sendData result
//   (bytes sent or a negative code), -6 (ZR_EINVAL) without a source or a sender id.
// Why the payload is checked against the datagram before anything reads it: the header's length
//   comes from the wire, so every read is bounded by the bytes that really arrived.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/ktobj.h"
#include "core/ktpktmessage.h"
#include "runtime/zrsocket.h"

enum {
    KTNODEPKT_HEADER_SIZE = 64,
    KTNODEPKT_MAX_PAYLOAD = 4096,
    KTNODEPKT_VERSION = 0x80,        // sent; 0x80 to 0x8F are accepted
    KTNODEPKT_TYPE_ZIP = 0x80,       // byte 2: the payload is a zlib stream
    KTNODEPKT_TYPE_MSG = 0x40,       // byte 2: the (inflated) payload is one packet message
    KTNODEPKT_CMD_ACK = 0x80,        // byte 3
    KTNODEPKT_CMD_NCK = 0x40,        // byte 3
    KTNODEPKT_LARGE_PAYLOAD = 1500,  // bigger payloads are sent with a warning
    KTNODEPKT_DEFAULT_TRACE_LEVEL = 32,
};

// Packet codes: byte 2 (type) + 256 x byte 3 (command).
enum : uint16_t {
    KTNODEPKT_SERVICE_BYEBYE = 0x104a,
    KTNODEPKT_SERVICE_PING = 0x114a,
    KTNODEPKT_SERVICE_PING_ACK = 0x914a,
    KTNODEPKT_SERVICE_CONNECT = 0x124a,
    KTNODEPKT_SERVICE_RESET = 0x134a,
    KTNODEPKT_SERVICE_MTU_PROBE = 0x144a,
    KTNODEPKT_RAW_IPDATA = 0x080f,
};

// Why a packet went to onInvalidPacket.
enum {
    KTNODEPKT_INVALID_UNKNOWN = 0,
    KTNODEPKT_INVALID_UNSUPPORTED = 1,
    KTNODEPKT_INVALID_SIZE = 2,
    KTNODEPKT_INVALID_VERSION = 3,
    KTNODEPKT_INVALID_FORMAT = 4,
    KTNODEPKT_INVALID_DESTINATION = 5,
};

// The header as it lies on the wire, except in a received packet, where length and sequence
// are in host order.
struct KTNodePktHeader_s {
    uint8_t marker;   // 0x00
    uint8_t version;  // 0x80 to 0x8F
    uint8_t type;     // bits 0-6 type number, KTNODEPKT_TYPE_ZIP, KTNODEPKT_TYPE_MSG
    uint8_t command;  // bits 0-5 command number, KTNODEPKT_CMD_ACK, KTNODEPKT_CMD_NCK
    uint16_t length;  // payload bytes, header not counted
    uint16_t sequence;
    uint8_t sender[16];       // sender node id
    uint8_t destination[16];  // destination node id of tunnelled IP data, else zero
    uint8_t packetId[4];      // low 32 bits of the sender's tick clock, big-endian
    uint8_t reserved[20];
};
static_assert(sizeof(KTNodePktHeader_s) == KTNODEPKT_HEADER_SIZE, "the header is 64 bytes");

// A received packet, valid during delivery only. payload holds payloadLength bytes (after
// inflation when the ZIP bit was set; the bit is then clear in header.type).
struct KTNodePkt_s {
    KTNodePktHeader_s header;
    const uint8_t* payload;
    uint32_t payloadLength;
    const zrsockaddr_s* from;
    int fromLength;
    const zrsockaddr_s* local;
    int localLength;
    const char* fromText;    // sender address as text
    const char* localText;   // receiving address as text
    const char* senderText;  // sender node id as base32 text
};

// Receiver of parsed packets. Each answers an int; a negative answer means "not used".
class IKTNodePktHandler {
  public:
    virtual int onMessagePacket(void* context, KTNodePkt_s* packet, KTPKTMessage* message) = 0;
    virtual int onRawPacket(void* context, KTNodePkt_s* packet) = 0;
    // message is null unless a message was parsed. A SIZE report for a datagram shorter than
    // its header announced continues delivery only when this answers above 0.
    virtual int onInvalidPacket(void* context, KTNodePkt_s* packet, KTPKTMessage* message,
                                int reason) = 0;

  protected:
    ~IKTNodePktHandler() = default;
};

class IKTNodePacketSource;

// Raw datagrams in.
class IKTNodeDataSink : public IKTObj {
  public:
    virtual int receiveData(IKTNodePacketSource* source, const void* bytes, size_t length,
                            const zrsockaddr_s* from, int fromLength, const zrsockaddr_s* local,
                            int localLength) = 0;
};

// The one place packets leave from (a bound UDP socket, or the node as a whole).
class IKTNodePacketSource : public IKTObj {
  public:
    // *owner gets a new reference (the caller drops it); address and *length the local address.
    virtual int getLocalAddress(IKTObj** owner, zrsockaddr_s* address, int* length) = 0;
    // Bytes sent, or a negative code.
    virtual int sendData(const void* bytes, size_t length, const zrsockaddr_s* address,
                         int addressLength) = 0;
};

// A set of sources that sends to all and lists their addresses.
class IKTNodePacketHandler : public IKTObj {
  public:
    // Keeps the object with a reference (16 places; -12 (ZR_ENOSPC) when full). Nothing is
    // delivered to it.
    virtual int addPacketListener(IKTObj* listener) = 0;
    // -3 (ZR_ENOENT) when absent.
    virtual int removePacketListener(IKTObj* listener) = 0;
    virtual int sendToAll(const void* bytes, size_t length, const zrsockaddr_s* address,
                          int addressLength) = 0;
    // Up to max addresses of 64 bytes each and their lengths; a null address array only counts.
    virtual int getAddresses(int max, zrsockaddr_s* addresses, int* lengths) = 0;
};

// Process-wide trace level (default 32); the setter answers the previous level.
int KTNodePkt__getTraceLevel();
int KTNodePkt__setTraceLevel(int level);

// Parses one datagram and delivers it: an old-format prefix (a non-zero first byte counting the
// prefix bytes after it) is skipped, a datagram shorter than the header is SIZE, a bad marker or
// version is VERSION, a length that differs from what arrived is SIZE (delivered with the bytes
// that arrived only when the handler answers above 0).
// Answers what the handler answered.
int KTNodePkt__receive(IKTNodePktHandler* handler, void* context, const void* bytes, size_t length,
                       const zrsockaddr_s* from, int fromLength, const zrsockaddr_s* local,
                       int localLength);
// Inflates (ZIP) and parses (MSG) the payload, then calls the handler; a payload that does not
// inflate or parse in full is FORMAT. Requires: packet->payload holds payloadLength bytes.
int KTNodePkt__deliver(KTNodePkt_s* packet, IKTNodePktHandler* handler, void* context);

// Builds a header (version 0x80, the code, a packet id from the tick clock, the sequence, the
// sender id) and the message's encoding as payload, and sends them. A message that does not fit
// 4096 bytes is sent with the fields before the first one that does not fit, and the number of
// values left out is logged as a warning.
int KTNodePkt__send(const zrsockaddr_s* destination, const uint8_t senderNodeId[16],
                    IKTNodePacketSource* source, uint16_t code, KTPKTMessage* message,
                    int destinationLength, uint16_t sequence);
// The same with the sequence taken from the low 16 bits of the tick clock.
int KTNodePkt__sendNew(const zrsockaddr_s* destination, const uint8_t senderNodeId[16],
                       IKTNodePacketSource* source, uint16_t code, KTPKTMessage* message,
                       int destinationLength);
// Answers a received packet: to its sender address, with its sequence echoed.
int KTNodePkt__reply(const KTNodePkt_s* received, const uint8_t senderNodeId[16],
                     IKTNodePacketSource* source, uint16_t code, KTPKTMessage* message);
// Traces and sends a packet that already has its header (header and payload in one buffer of
// 64 + header length bytes, length in wire order). -6 (ZR_EINVAL) without a source or when length
// is below the header plus the payload it announces; else the source's answer.
int KTNodePkt__sendPacket(IKTNodePacketSource* source, const void* packet, size_t length,
                          const zrsockaddr_s* destination, int destinationLength);
// Completes a prepared header whose type, command, length and destination id are set (marker,
// version, packet id and sequence when zero, the own node id) and sends it through the source.
// `packet` holds 64 + the announced length bytes.
int KTNodePkt__fillHeader(void* packet, const zrsockaddr_s* destination, int destinationLength,
                          const uint8_t ownNodeId[16], IKTNodePacketSource* source);

// zlib inflate of a whole payload. 0 with *outLength the inflated size; -3 (ZR_ENOENT) when the
// stream needs a dictionary, is corrupt or ended early; -5 (ZR_EBADSTATE) when it does not fit;
// other zlib codes as zlib gives them.
int KTNodePkt__inflatePayload(void* out, size_t* outLength, const void* input, size_t inputLength);

// Trace texts of a header (bytes 2 and 3 are read): 7-character names, "UNKN:%02x" forms when
// unknown, and the 7-character flag text (ACK, NCK, ZIP, MSG, at most two words).
const char* KTNodePkt__typeName(const void* header);
const char* KTNodePkt__cmdName(const void* header);
const char* KTNodePkt__flagText(const void* header);
// "UNKNOWN", "UNSUPPORTED", "SIZE", "VERSION", "FORMAT", "DESTINATION", else "UNKN:%02x".
const char* KTNodePkt__reasonText(int reason);

// What a handler without its own rule does with an invalid packet: logs it as a warning with
// the reason and answers -6 (ZR_EINVAL).
int KTNodePkt__rejectInvalid(const KTNodePkt_s* packet, int reason);
