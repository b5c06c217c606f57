// ktsnmp: a small SNMP v1 client (GetRequest and GetNextRequest over UDP to a host given as a
//   URL) and the SNMP message it sends and receives, built on the ASN.1 tree of ktasn1.
// Threads: a message has a mutex around its kept ASN.1 form; the client's requests may come
//   from any thread (the response map is under the client's mutex, the request socket is
//   shared: concurrent waiters may read each other's answers, which land in the map for the
//   right one). The trap socket's event runs on the event manager's thread.
// Ownership: messages and clients start with one reference. getVarBindings and the request
//   operations hand out new references. The event manager is borrowed and must outlive the
//   client; call shutdown before dropping the last reference.
// Errors: -6 (ZR_EINVAL) malformed message, OID or URL; -8 (ZR_EIO) receive failure; -11
//   (ZR_ETIMEDOUT) no answer in the time given; -4 (ZR_ENOTIMPL) the operations not built;
//   -29 (ZR_ENULLVALUE) a null community; -5 (ZR_EBADSTATE) a client whose sockets are closed.
// Why responses go into a map by request id: answers can arrive late or twice; whoever asks for
//   that id next takes it, and nobody waits on a socket read that belongs to another request.
#pragma once

#include <cstdint>

#include "core/ktmap.h"
#include "core/ktobj.h"
#include "net/ktasn1.h"

struct zrem_s;

enum {
    KTSNMP_PDU_GET = 0,
    KTSNMP_PDU_GETNEXT = 1,
    KTSNMP_PDU_RESPONSE = 2,
    KTSNMP_MAX_REQUEST = 128,  // encoded requests above this are not sent
    KTSNMP_MAX_DATAGRAM = 256,
    KTSNMP_INTEGER_POLLS = 30,
};

// Interface id KTTYPE_IID_IKTSNMPMESSAGE.
class IKTSNMPMessage : public IKTObj {
  public:
    virtual int32_t getRequestID() = 0;
    virtual int getPDUType() = 0;
    virtual int getErrorStatus() = 0;
    virtual int getErrorIndex() = 0;
    // The bindings (key: dotted object identifier; value KTTYPE_NONE, KTTYPE_STRING or
    // KTTYPE_INT) with a new reference; -3 (ZR_ENOENT) when the message has none.
    virtual int getVarBindings(KTMap** out) = 0;
};

// Values: 0 and *out a new message; bindings are added with KTSNMPMessage__addVarBinding.
// community null: "public".
int KTSNMPMessage__new(IKTSNMPMessage** out, int32_t requestId, int pduType, int errorStatus,
                       int errorIndex, int version, const char* community);
// From a decoded tree: -6 (logged) when the tree is not an SNMP message.
int KTSNMPMessage__newFromASN1(IKTSNMPMessage** out, IKTASN1Object* root);
// Adds one binding; value points to an int32_t for KTTYPE_INT and is the text for
// KTTYPE_STRING; it is ignored for KTTYPE_NONE. -6 (ZR_EINVAL) for another tag or a message not
// made by this module; -5 (ZR_EBADSTATE) once the ASN.1 form was built.
int KTSNMPMessage__addVarBinding(IKTSNMPMessage* message, const char* oid, unsigned kttype,
                                 const void* value);
// The ASN.1 form, built on first use and kept; *out gets a new reference. -6 (ZR_EINVAL) for a
// binding whose name is not a dotted identifier of arcs 0-255 (first arc 0-2).
int KTSNMPMessage__getASN1Object(IKTSNMPMessage* message, IKTASN1Object** out);
// The community text (borrowed), or null for a message not made by this module.
const char* KTSNMPMessage__getCommunity(IKTSNMPMessage* message);

// Ports; the defaults are the protocol's. Tests move them off the privileged range.
struct KTSNMPClientSettings {
    int requestPort = 38601;  // local port of the request socket (0: any)
    int agentPort = 161;      // port every request goes to, whatever the URL says
    int trapPort = 162;       // local port of the trap socket (0: any)
};

// getWithInteger's record.
struct KTSNMPIntegerRequest_s {
    IKTSNMPMessage* response;  // out: a new reference, or null
    const char* url;
    const char* oid;
    int32_t value;
    int pollMs;  // each of the polls after the one send waits this long
};

// Interface id KTTYPE_IID_IKTSNMPCLIENT.
class IKTSNMPClient : public IKTObj {
  public:
    // GetRequest of one binding with a NULL value; resends each round (a tenth of the total,
    // at most 1 s) until an answer comes or totalMs is used up (-11 (ZR_ETIMEDOUT)). Blocks the
    // caller.
    virtual int getRequest(IKTSNMPMessage** out, const char* url, const char* oid, int totalMs) = 0;
    virtual int getWithString(IKTSNMPMessage** out, const char* url, const char* oid,
                              const char* value, int totalMs) = 0;
    virtual int getWithInteger(KTSNMPIntegerRequest_s* request) = 0;
    // GetNextRequest, waiting as getRequest.
    virtual int getNext(IKTSNMPMessage** out, const char* url, const char* oid, int totalMs) = 0;
    // The community setting (borrowed). Requests carry "public" whatever it holds.
    virtual const char* getCommunity() = 0;
    virtual int setCommunity(const char* community) = 0;
    // Removes the trap event and closes both sockets; later requests answer -5 (ZR_EBADSTATE).
    virtual int shutdown() = 0;
};

// Opens and binds the request socket (failure ends the creation: -8 (ZR_EIO)), the trap socket
// (failure is logged and ignored) and its event "SNMP" on the manager. 0 and *out the client.
int KTSNMPClient__new(IKTSNMPClient** out, zrem_s* manager, const KTSNMPClientSettings& settings);
// Sends one message to the URL's host on the agent port. 0, or the error (logged).
int KTSNMPClient__send(IKTSNMPClient* client, IKTSNMPMessage* message, const char* url);

// The process-wide client. Nothing in the engine installs one, so getInstance answers -3
// (ZR_ENOENT) there; the engine clears the slot at shut-down all the same.
// Installs `client` (referenced; null empties the slot). A client it replaces or clears is shut
// down (its sockets closed, its requests answering -5 (ZR_EBADSTATE)) and its reference dropped. 0.
int KTSNMPClient__setInstance(IKTSNMPClient* client);
// The installed client with a new reference; -3 (ZR_ENOENT) when none, -6 (ZR_EINVAL) without
// `out`.
int KTSNMPClient__getInstance(IKTSNMPClient** out);
