/*
 * Asks agents for values over SNMP, sending BER-encoded UDP packets and matching each answer to
 * its request by id. A request becomes a message with one binding, is turned into an ASN.1 tree,
 * encoded and sent; a datagram coming in runs the reverse way and is filed in a response map, from
 * which the waiting caller takes it. The request socket is polled on the caller's thread, while an
 * event watches the trap socket and files into the same map. A process-wide slot can hold one
 * client, and replacing that client shuts it down.
 */
#include "net/ktsnmp.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "core/kturl.h"
#include "runtime/zrevent.h"
#include "runtime/zrlog.h"
#include "runtime/zrsocket.h"
#include "runtime/zrthread.h"

namespace {

const char* const kTag = "SNMP";

// Log texts kept whole, so that they can be searched for in logs.
// clang-format off
const char kInitFailedText[] = "KTSNMPClient failed to initialize correctly - this client will not work.\n";
const char kTrapBindText[] = "WARNING: KTSNMPClient failed to bind to port: %d.  Async functions will not work.";
// clang-format on

// Splits "1.3.6.1.2.1.1.5.0" into arcs; each part decimal or 0x-hex, each arc one byte.
int parseOID(const char* text, std::vector<uint8_t>* arcs) {
    if (!text || !*text) return ZR_EINVAL;
    const char* p = text;
    while (true) {
        char* end = nullptr;
        // strtoul would also take leading blanks and a sign, so each part must start with a digit.
        // This check also refuses an empty part: for "1.3." the text after the last dot is the
        // terminator, which is no digit.
        if (*p < '0' || *p > '9') return ZR_EINVAL;
        unsigned long v = strtoul(p, &end, 0);
        // A number too large for unsigned long comes back as ULONG_MAX, so the range test covers
        // overflow too.
        if (end == p || v > 255 || arcs->size() >= KTASN1_MAX_ARCS) return ZR_EINVAL;
        arcs->push_back(uint8_t(v));
        p = end;
        if (*p == '\0') break;
        if (*p != '.') return ZR_EINVAL;
        p++;
    }
    // BER packs the first two arcs into one number, 40 * first + second, which is unambiguous only
    // within these limits: 1.3 becomes 43. So "1.40" and "3.1" are refused, while "2.100" passes
    // because the second arc is not limited to 39 under 2.
    if ((*arcs)[0] > 2 || (arcs->size() > 1 && (*arcs)[0] < 2 && (*arcs)[1] > 39)) {
        return ZR_EINVAL;
    }
    return 0;
}

std::string oidText(const uint8_t* arcs, int count) {
    std::string text;
    for (int i = 0; i < count; i++) {
        if (i) text += '.';
        text += std::to_string(unsigned(arcs[i]));
    }
    return text;
}

// Children of a constructed value, in order, each with a reference.
std::vector<KTRef<IKTASN1Object>> childrenOf(IKTASN1Object* object) {
    std::vector<KTRef<IKTASN1Object>> children;
    KTRef<IKTIter> iter;
    if (!object || object->newChildIterator(iter.put()) != 0) return children;
    unsigned kttype = KTTYPE_IID_IKTASN1OBJECT;
    void* item = nullptr;
    while (iter->getNext(&kttype, &item) == 0) {
        children.emplace_back(static_cast<IKTASN1Object*>(item));
    }
    return children;
}

// Reads an integer that getValue returns inside the pointer itself, not behind it. Writes *out
// only when it returns true.
bool integerOf(IKTASN1Object* object, int32_t* out) {
    uint8_t tag = 0;
    void* value = nullptr;
    // The mask 0x3f drops the two class bits but keeps the constructed bit, so a constructed value
    // with the INTEGER number is refused.
    if (!object || (object->getTag() & 0x3f) != KTASN1_INTEGER) return false;
    if (object->getValue(&tag, &value) != 0) return false;
    *out = int32_t(intptr_t(value));
    return true;
}

// One SNMP message, either put together for sending or filled from a received tree. The header
// values are fixed at construction; bindings can be added until the ASN.1 tree is built, after
// which the message is frozen, so that the tree and the bindings cannot drift apart.
class KTSNMPMessage : public KTObjImpl<IKTSNMPMessage> {
  public:
    // A null community becomes "public". The text is copied, so a caller may pass a pointer into a
    // tree that it drops later.
    KTSNMPMessage(int32_t requestId, int pduType, int errorStatus, int errorIndex, int version,
                  const char* community)
        : requestId_(requestId),
          pduType_(pduType),
          errorStatus_(errorStatus),
          errorIndex_(errorIndex),
          version_(version),
          community_(community ? community : "public") {
        zrmutex__new_named(&mutex_, "ktsnmp.cpp:message");
    }

    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ || iid == KTTYPE_IID_IKTSNMPMESSAGE) {
            return KTObj__answer(static_cast<IKTSNMPMessage*>(this), out);
        }
        return ZR_ENOENT;
    }
    int32_t getRequestID() override { return requestId_; }
    int getPDUType() override { return pduType_; }
    int getErrorStatus() override { return errorStatus_; }
    int getErrorIndex() override { return errorIndex_; }
    // Gives ZR_ENOENT, with *out null, as long as no map has been made. On 0 the caller gets the
    // message's own map, not a copy, with a reference to drop.
    int getVarBindings(KTMap** out) override {
        if (!out) return ZR_EINVAL;
        *out = nullptr;
        ZRMutexLock lock(mutex_);
        if (!bindings_) return ZR_ENOENT;
        bindings_->upref();
        *out = bindings_.get();
        return 0;
    }

    int addBinding(const char* oid, unsigned kttype, const void* value) {
        if (!oid) return ZR_EINVAL;
        ZRMutexLock lock(mutex_);
        // Once the tree exists a new binding would never reach the wire, so it is refused instead
        // of being lost silently.
        if (asn1_) return ZR_EBADSTATE;
        if (!bindings_) {
            bindings_.reset(KTMap__new(nullptr, 16, 16, nullptr));
            if (!bindings_) return ZR_ENOMEM;
            bindings_->setFlags(KTMAP_ORDERED);
        }
        switch (kttype) {
            case KTTYPE_NONE:
                return bindings_->setAtKey(oid, KTTYPE_NONE, nullptr, 0);
            case KTTYPE_STRING:
                return bindings_->setStringAtKey(oid, static_cast<const char*>(value), 0);
            // The number is stored in the pointer slot itself, so no memory has to be owned;
            // buildBindings casts it back the same way. The value must point to an int32_t that is
            // readable during this call.
            case KTTYPE_INT:
                return bindings_->setAtKey(
                    oid, KTTYPE_INT,
                    reinterpret_cast<void*>(intptr_t(*static_cast<const int32_t*>(value))), 0);
            default:
                return ZR_EINVAL;
        }
    }

    // Builds the tree at the first call and returns the same one afterwards, so each resend of a
    // request carries the same id and content. The caller gets its own reference.
    int getASN1(IKTASN1Object** out) {
        ZRMutexLock lock(mutex_);
        if (!asn1_) {
            int rc = build();
            if (rc != 0) return rc;
        }
        asn1_->upref();
        *out = asn1_.get();
        return 0;
    }

    const char* community() const { return community_.c_str(); }

  private:
    ~KTSNMPMessage() override { zrmutex__destroy(mutex_); }

    // Takes over the caller's reference to child before looking at rc, the result of creating it.
    // That lets build chain creation and adding in two lines per field; the parent must hold a
    // reference of its own, since this one ends here.
    static int add(IKTASN1Object* parent, int rc, IKTASN1Object* child) {
        KTRef<IKTASN1Object> held(child);
        if (rc != 0) return rc;
        return parent->addChild(child);
    }

    // Nests the parts as SNMP lays them down: version, community, then a PDU holding request id,
    // error status, error index and the binding list. KTSNMPMessage__newFromASN1 reads them by the
    // same positions, so the order here must not change. Runs with mutex_ held.
    int build() {
        IKTASN1Object* o = nullptr;
        KTRef<IKTASN1Object> root;
        int rc = KTASN1Object__new(root.put(), KTASN1_SEQUENCE, "SNMP_Message");
        if (rc != 0) return rc;
        rc = KTASN1Object__newInteger(&o, version_, KTASN1_INTEGER, "Version");
        if ((rc = add(root.get(), rc, o)) != 0) return rc;
        rc = KTASN1Object__newText(&o, community_.c_str(), int(community_.size()),
                                   KTASN1_OCTET_STRING, "Community");
        if ((rc = add(root.get(), rc, o)) != 0) return rc;
        KTRef<IKTASN1Object> pdu;
        // 0xa0 marks a context-specific, constructed tag, and the low five bits carry the PDU
        // type: type 0 gives 0xa0, type 1 gives 0xa1.
        rc = KTASN1Object__new(pdu.put(), uint8_t(0xa0 | (pduType_ & 0x1f)), "PDU");
        if (rc != 0) return rc;
        rc = KTASN1Object__newInteger(&o, requestId_, KTASN1_INTEGER, "request-id");
        if ((rc = add(pdu.get(), rc, o)) != 0) return rc;
        rc = KTASN1Object__newInteger(&o, errorStatus_, KTASN1_INTEGER, "error-status");
        if ((rc = add(pdu.get(), rc, o)) != 0) return rc;
        rc = KTASN1Object__newInteger(&o, errorIndex_, KTASN1_INTEGER, "error-index");
        if ((rc = add(pdu.get(), rc, o)) != 0) return rc;
        KTRef<IKTASN1Object> list;
        rc = KTASN1Object__new(list.put(), KTASN1_SEQUENCE, "VarBindings");
        if (rc != 0) return rc;
        // Without bindings the list stays empty but is still added below, because the PDU needs
        // its fourth part.
        if (bindings_) {
            rc = buildBindings(list.get());
            if (rc != 0) return rc;
        }
        if ((rc = pdu->addChild(list.get())) != 0) return rc;
        if ((rc = root->addChild(pdu.get())) != 0) return rc;
        // Set only after every part was added, so a failed build leaves asn1_ null and the next
        // getASN1 starts over.
        asn1_ = root;
        return 0;
    }

    // Adds one SEQUENCE of name and value per map entry. An entry of an unexpected type is logged
    // and left out, but a key that is no object identifier fails the whole build. Runs with mutex_
    // held, as build does.
    int buildBindings(IKTASN1Object* list) {
        KTRef<IKTIter> keys;
        bindings_->newIterator(keys.put());
        if (!keys) return ZR_ENOMEM;
        unsigned kttype = KTTYPE_STRING;
        void* item = nullptr;
        int n = 0;
        while (keys->getNext(&kttype, &item) == 0) {
            const char* key = static_cast<const char*>(item);
            const KTMapEntry* entry = bindings_->getEntry(key);
            if (!entry) {
                zrlog__print(kTag, ZRLOG_WARNING,
                             " * Failed to get variable binding while building ASN.1 object\n");
                continue;
            }
            IKTASN1Object* value = nullptr;
            int rc;
            if (entry->kttype == KTTYPE_NONE) {
                rc = KTASN1Object__new(&value, KTASN1_NULL, "Value");
            } else if (entry->kttype == KTTYPE_STRING) {
                rc = KTASN1Object__newText(&value, static_cast<const char*>(entry->value), -1,
                                           KTASN1_UTF8STRING, "Value");
            } else if (entry->kttype == KTTYPE_INT) {
                rc = KTASN1Object__newInteger(&value, int32_t(intptr_t(entry->value)),
                                              KTASN1_INTEGER, "Value");
            } else {
                zrlog__print(kTag, ZRLOG_WARNING,
                             " * Found unexpected type in variable bindings list: %d\n",
                             int(entry->kttype));
                continue;
            }
            // Owns the value from here on, so that the error returns below release it; the binding
            // takes its own reference when the value is added.
            KTRef<IKTASN1Object> valueRef(value);
            if (rc != 0) return rc;
            std::vector<uint8_t> arcs;
            if (parseOID(key, &arcs) != 0) {
                zrlog__print(kTag, ZRLOG_WARNING, " * Not an object identifier: '%s'\n", key);
                return ZR_EINVAL;
            }
            KTRef<IKTASN1Object> name;
            rc = KTASN1Object__newOID(name.put(), arcs.data(), int(arcs.size()),
                                      KTASN1_OBJECT_IDENTIFIER, "Name");
            if (rc != 0) return rc;
            char label[32];
            // Counts only entries that got this far, so labels run on from VarBinding1 without
            // gaps when an entry is skipped.
            snprintf(label, sizeof(label), "VarBinding%d", ++n);
            KTRef<IKTASN1Object> binding;
            if ((rc = KTASN1Object__new(binding.put(), KTASN1_SEQUENCE, label)) != 0) return rc;
            if ((rc = binding->addChild(name.get())) != 0) return rc;
            if ((rc = binding->addChild(value)) != 0) return rc;
            if ((rc = list->addChild(binding.get())) != 0) return rc;
        }
        return 0;
    }

    int32_t requestId_;
    int pduType_;
    int errorStatus_;
    int errorIndex_;
    int version_;
    std::string community_;
    KTRef<KTMap> bindings_;      // guarded by mutex_
    KTRef<IKTASN1Object> asn1_;  // guarded by mutex_; built once
    zrmutex_s* mutex_ = nullptr;
};

// Gives null for a null message and for another implementation of the interface, so the public
// functions below can refuse both with one test.
KTSNMPMessage* own(IKTSNMPMessage* message) {
    return dynamic_cast<KTSNMPMessage*>(message);
}

// Logs one number and returns ZR_EINVAL, so a parse step can log and leave in one statement. The
// format must hold exactly one conversion for an unsigned value.
int fail(const char* format, unsigned value) {
    zrlog__print(kTag, ZRLOG_WARNING, format, value);
    return ZR_EINVAL;
}

// Callers on several threads may wait at once: whoever receives a datagram files it under its
// request id in responses_, and each waiting call looks there for its own id. mutex_ guards that
// map and the id generator, and is not held while a call waits on the socket.
class KTSNMPClient : public KTObjImpl<IKTSNMPClient> {
  public:
    KTSNMPClient(zrem_s* manager, const KTSNMPClientSettings& settings)
        : manager_(manager), settings_(settings), random_(uint32_t(zrtime__getTimeMs())) {
        zrmutex__new_named(&mutex_, "ktsnmp.cpp:client");
    }

    // Only the request socket and the converter are essential. If the trap port cannot be bound or
    // watched, a warning is logged and the client still answers requests.
    int start() {
        requestSocket_ = openBound(settings_.requestPort);
        if (requestSocket_ == ZRSOCKET_INVALID) {
            zrlog__print(kTag, ZRLOG_WARNING, "WARNING: KTSNMPClient failed to bind to port: %d.",
                         settings_.requestPort);
            zrlog__print(kTag, ZRLOG_WARNING, kInitFailedText);
            return ZR_EIO;
        }
        zrsocket_t trap = openBound(settings_.trapPort);
        if (trap == ZRSOCKET_INVALID) {
            zrlog__print(kTag, ZRLOG_WARNING, kTrapBindText, settings_.trapPort);
        } else if (!manager_ ||
                   (upref(), zrem__newEventEx(manager_, &trapEvent_, "SNMP", ZREVENT_TYPE_SOCKET,
                                              ZREVENT_READ, -1, trap, &KTSNMPClient::onTrap, this,
                                              &KTSNMPClient::onTrapRemoved)) != 0) {
            // Undoes the upref made in the condition above for the event. Without a manager the
            // condition ended before that upref, so there is nothing to undo.
            if (manager_) dnref();
            zrlog__print(kTag, ZRLOG_WARNING,
                         "WARNING: KTSNMPClient could not watch the trap "
                         "socket.  Async functions will not work.");
            // No event took the socket over, so it has to be closed here.
            zrsocket_close(trap);
            trapEvent_ = nullptr;
        }
        return KTASN1Converter__new(converter_.put(), KTASN1_RULES_BER);
    }

    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ || iid == KTTYPE_IID_IKTSNMPCLIENT) {
            return KTObj__answer(static_cast<IKTSNMPClient*>(this), out);
        }
        return ZR_ENOENT;
    }

    int getRequest(IKTSNMPMessage** out, const char* url, const char* oid, int totalMs) override {
        return request(out, url, oid, KTSNMP_PDU_GET, KTTYPE_NONE, nullptr, totalMs);
    }
    int getWithString(IKTSNMPMessage** out, const char* url, const char* oid, const char* value,
                      int totalMs) override {
        if (!value) return ZR_EINVAL;
        return request(out, url, oid, KTSNMP_PDU_GET, KTTYPE_STRING, value, totalMs);
    }
    int getNext(IKTSNMPMessage** out, const char* url, const char* oid, int totalMs) override {
        return request(out, url, oid, KTSNMP_PDU_GETNEXT, KTTYPE_NONE, nullptr, totalMs);
    }
    // Sends the request once and does not repeat it, unlike the other getters. It then waits up to
    // KTSNMP_INTEGER_POLLS times pollMs; a datagram meant for another request also uses up one of
    // these polls. On 0 the caller owns r->response.
    int getWithInteger(KTSNMPIntegerRequest_s* r) override {
        if (!r) return ZR_EINVAL;
        r->response = nullptr;
        KTRef<IKTSNMPMessage> message;
        int rc = newRequest(message.put(), r->oid, KTSNMP_PDU_GET, KTTYPE_INT, &r->value);
        if (rc != 0) return rc;
        if ((rc = KTSNMPClient__send(this, message.get(), r->url)) != 0) return rc;
        for (int i = 0; i < KTSNMP_INTEGER_POLLS; i++) {
            rc = pollOnce(r->pollMs);
            if (rc < 0) return rc;
            if (take(message->getRequestID(), &r->response)) return 0;
        }
        return ZR_ETIMEDOUT;
    }
    const char* getCommunity() override { return community_.c_str(); }
    int setCommunity(const char* community) override {
        if (!community) return ZR_ENULLVALUE;
        ZRMutexLock lock(mutex_);
        community_ = community;
        return 0;
    }
    // May run more than once, as it does when setInstance shuts a client down and the destructor
    // follows: both members are reset, so later calls find nothing to close. Requests made
    // afterwards get ZR_EBADSTATE.
    int shutdown() override {
        zrlog__print(kTag, ZRLOG_INFO, "Shutting down SNMP - closing sockets!\n");
        if (trapEvent_) {
            // The event holds a reference on the client until its removal is done.
            zrem__removeEvent(trapEvent_, ZREVENT_REMOVE_CLOSE);
            zrevent__dnref(trapEvent_);
            trapEvent_ = nullptr;
        }
        if (requestSocket_ != ZRSOCKET_INVALID) {
            int rc = zrsocket_close(requestSocket_);
            if (rc != 0) zrlog__print(kTag, ZRLOG_WARNING, "ERROR closing SNMP socket: %d\n", rc);
            requestSocket_ = ZRSOCKET_INVALID;
        }
        return 0;
    }

    // A return of 0 means only that the datagram was handed to the socket; UDP does not report
    // whether it arrived, which is why request repeats the call. Sending also freezes the message,
    // since its tree is built here.
    int send(IKTSNMPMessage* message, const char* url) {
        if (requestSocket_ == ZRSOCKET_INVALID) return ZR_EBADSTATE;
        zrsockaddr_s to;
        int toLength = ZRSOCKADDR_LEN;
        if (destination(url, &to, &toLength) != 0) {
            zrlog__print(kTag, ZRLOG_WARNING,
                         "KTSNMPClient__send couldn't create destination socket\n");
            return ZR_EINVAL;
        }
        KTRef<IKTASN1Object> asn1;
        int rc = KTSNMPMessage__getASN1Object(message, asn1.put());
        if (rc != 0) {
            zrlog__print(kTag, ZRLOG_WARNING,
                         "KTSNMPClient__send couldn't get ASN1Object from KTSNMPMessage\n");
            return rc;
        }
        uint8_t packet[KTSNMP_MAX_REQUEST];
        // The result is the encoded length, or a negative error that is passed on to the caller.
        int length = converter_->encode(packet, sizeof(packet), asn1.get());
        if (length < 0) {
            zrlog__print(kTag, ZRLOG_WARNING,
                         "KTSNMPClient__send couldn't encode KTASN1Object request\n");
            return length;
        }
        rc = zrsocket_sendto(requestSocket_, packet, size_t(length), 0, &to, toLength);
        if (rc < 0) {
            zrlog__print(kTag, ZRLOG_WARNING, "Failed to send snmpPacket to destination!\n");
            return rc;
        }
        return 0;
    }

  private:
    ~KTSNMPClient() override {
        shutdown();
        // Answers that nobody took, such as those arriving after a timeout, still hold a reference
        // in the map.
        for (auto& entry : responses_) entry.second->dnref();
        zrmutex__destroy(mutex_);
    }

    // Returns a UDP socket bound to the port on every local IPv4 address, or ZRSOCKET_INVALID with
    // nothing left open.
    static zrsocket_t openBound(int port) {
        zrsocket_t s = zrsocket_socket(ZRSOCKET_FAMILY_IPV4, ZRSOCKET_DGRAM, 0);
        if (s == ZRSOCKET_INVALID) return s;
        int one = 1;
        // Has to come before the bind, which is when the option takes effect.
        zrsocket_setsockopt(s, ZRSOCKET_SOL_SOCKET, ZRSOCKET_SO_REUSEADDR, &one, sizeof(one));
        zrsockaddr_s any;
        memset(&any, 0, sizeof(any));
        any.family = ZRSOCKET_FAMILY_IPV4;
        // The port goes in high byte first, as the network order demands: 10162 is 0x27b2, stored
        // as 0x27, 0xb2. The address bytes stay zero from the memset, which means any local
        // address.
        any.data[0] = uint8_t(port >> 8);
        any.data[1] = uint8_t(port);
        if (zrsocket_bind(s, &any, ZRSOCKADDR_LEN) != 0) {
            zrsocket_close(s);
            return ZRSOCKET_INVALID;
        }
        return s;
    }

    // The URL's host on the agent port.
    int destination(const char* url, zrsockaddr_s* to, int* toLength) {
        // Keeps the text buffer below large enough: a host of 127 characters, a colon, up to 11
        // characters for the int and the terminator make 140 of 160 bytes. A port given in the URL
        // is ignored in favour of agentPort.
        if (!url || strlen(url) > 127) return ZR_EINVAL;
        KTRef<KTURL> parsed;
        if (KTURL__newFromString(parsed.put(), url) != 0 || !parsed->getHost() ||
            !*parsed->getHost()) {
            return ZR_EINVAL;
        }
        char text[160];
        snprintf(text, sizeof(text), "%s:%d", parsed->getHost(), settings_.agentPort);
        return zrsocket_strtoaddr(text, to, toLength) == 0 ? 0 : ZR_EINVAL;
    }

    int newRequest(IKTSNMPMessage** out, const char* oid, int pduType, unsigned kttype,
                   const void* value) {
        int32_t id;
        {
            ZRMutexLock lock(mutex_);
            // The mask keeps the id non-negative. The lock is needed because drawing a number
            // changes the generator's state.
            id = int32_t(random_() & 0x7fffffff);
        }
        KTRef<IKTSNMPMessage> message;
        // The three zeros are error status, error index and version; version 0 on the wire means
        // SNMPv1.
        int rc = KTSNMPMessage__new(message.put(), id, pduType, 0, 0, 0, "public");
        if (rc != 0) return rc;
        if ((rc = KTSNMPMessage__addVarBinding(message.get(), oid, kttype, value)) != 0) return rc;
        *out = message.release();
        return 0;
    }

    // Sends the same message again in every round until an answer with its id turns up, so a late
    // answer to an earlier round counts as well. Blocks the calling thread; on success the caller
    // owns *out, otherwise it is null.
    int request(IKTSNMPMessage** out, const char* url, const char* oid, int pduType,
                unsigned kttype, const void* value, int totalMs) {
        if (!out) return ZR_EINVAL;
        *out = nullptr;
        KTRef<IKTSNMPMessage> message;
        int rc = newRequest(message.put(), oid, pduType, kttype, value);
        if (rc != 0) return rc;
        // A round lasts a tenth of the total, kept within 1 to 1000 ms: 5000 gives up to 10 sends
        // 500 ms apart, 20000 gives up to 20 sends 1000 ms apart.
        int round = totalMs / 10;
        if (round > 1000) round = 1000;
        if (round < 1) round = 1;
        // The second test lets a total of 0 or less still have one send and one wait of 1 ms. A
        // round counts in full even when some datagram ended its wait early, so the call may give
        // up before totalMs has passed.
        for (int used = 0; used < totalMs || used == 0; used += round) {
            if ((rc = KTSNMPClient__send(this, message.get(), url)) != 0) return rc;
            // Another thread's poll or the trap event may already have filed the answer, in which
            // case waiting would waste the round.
            if (take(message->getRequestID(), out)) return 0;
            if ((rc = pollOnce(round)) < 0) return rc;
            if (take(message->getRequestID(), out)) return 0;
        }
        return ZR_ETIMEDOUT;
    }

    // One wait for the request socket; a datagram that arrives is stored. 0 or an error.
    int pollOnce(int ms) {
        if (requestSocket_ == ZRSOCKET_INVALID) return ZR_EBADSTATE;
        zrsocket_pollfd_s entry{requestSocket_, ZRSOCKET_POLLIN, 0};
        int rc = zrsocket_poll(&entry, 1, ms);
        if (rc < 0) return rc;
        if (rc == 0 || !(entry.revents & ZRSOCKET_POLLIN)) return 0;
        rc = receive(requestSocket_);
        // A datagram that is not a usable answer is the sender's problem, not this request's.
        return rc == ZR_EINVAL ? 0 : rc;
    }

    // Reads one datagram, decodes it and files the message under its request id. ZR_EIO means the
    // socket failed and ends a waiting request; ZR_EINVAL means the content was unusable, and
    // pollOnce lets the wait go on.
    int receive(zrsocket_t socket) {
        uint8_t buffer[KTSNMP_MAX_DATAGRAM];
        zrsockaddr_s from;
        int fromLength = ZRSOCKADDR_LEN;
        int n = zrsocket_recvfrom(socket, buffer, sizeof(buffer), 0, &from, &fromLength);
        if (n < 0) {
            zrlog__print(kTag, ZRLOG_WARNING, "Error receiving data from SNMP client.n");
            return ZR_EIO;
        }
        KTRef<IKTASN1Object> root;
        if (converter_->decode(root.put(), buffer, size_t(n)) < 0) {
            zrlog__print(kTag, ZRLOG_INFO, "Couldn't create KTASN1Object from SNMP packet\n");
            return ZR_EINVAL;
        }
        KTRef<IKTSNMPMessage> message;
        if (KTSNMPMessage__newFromASN1(message.put(), root.get()) != 0) {
            zrlog__print(kTag, ZRLOG_INFO,
                         "Couldn't create valid KTSNMPMessage from KTASN1Object!\n");
            return ZR_EINVAL;
        }
        if (message->getPDUType() == KTSNMP_PDU_GETNEXT) {
            zrlog__print(kTag, ZRLOG_INFO, "KTSNMPMessage is invalid - has unknown type!\n");
            return ZR_EINVAL;
        }
        int32_t id = message->getRequestID();
        // Locked only now, so that decoding does not hold up other threads.
        ZRMutexLock lock(mutex_);
        auto it = responses_.find(id);
        // A resent request can be answered twice. The newer answer replaces the one still waiting,
        // whose reference must be dropped first.
        if (it != responses_.end()) {
            it->second->dnref();
            responses_.erase(it);
        }
        responses_[id] = message.release();
        return 0;
    }

    // Moves the map's reference to the caller without an extra upref, so a response can be taken
    // only once. Leaves *out alone when the id is not there.
    bool take(int32_t id, IKTSNMPMessage** out) {
        ZRMutexLock lock(mutex_);
        auto it = responses_.find(id);
        if (it == responses_.end()) return false;
        *out = it->second;
        responses_.erase(it);
        zrlog__print(kTag, ZRLOG_VERBOSE, " * SNMP request has response - returning to caller\n");
        return true;
    }

    // Traps and late answers on the trap socket go through the same road as responses.
    static int onTrap(zrevent_s* event, int kind, uint32_t flags, int, void*) {
        KTSNMPClient* self = static_cast<KTSNMPClient*>(event->data);
        if (flags & ZREVENT_READ) self->receive(event->socket);
        return 0;
    }

    // Drops the reference that start took for the event. It may be the last one, so nothing may
    // touch the client after this.
    static void onTrapRemoved(void* data) { static_cast<KTSNMPClient*>(data)->dnref(); }

    zrem_s* manager_;
    KTSNMPClientSettings settings_;
    std::minstd_rand random_;           // guarded by mutex_
    std::string community_ = "public";  // guarded by mutex_ for writes
    // Invalid before start and after shutdown; send and pollOnce test for that.
    zrsocket_t requestSocket_ = ZRSOCKET_INVALID;
    zrevent_s* trapEvent_ = nullptr;
    KTRef<IKTASN1Converter> converter_;
    std::map<int32_t, IKTSNMPMessage*> responses_;  // guarded by mutex_; references held
    zrmutex_s* mutex_ = nullptr;
};

}  // namespace

int KTSNMPMessage__new(IKTSNMPMessage** out, int32_t requestId, int pduType, int errorStatus,
                       int errorIndex, int version, const char* community) {
    if (!out) return ZR_EINVAL;
    *out = new (std::nothrow)
        KTSNMPMessage(requestId, pduType, errorStatus, errorIndex, version, community);
    return *out ? 0 : ZR_ENOMEM;
}

// Checks the tree from the outside in and fills *out only at the end, so a failure leaves it null.
// Parts beyond those needed are ignored, and a structural error in one binding rejects the whole
// message.
int KTSNMPMessage__newFromASN1(IKTSNMPMessage** out, IKTASN1Object* root) {
    if (!out) return ZR_EINVAL;
    *out = nullptr;
    if (!root) return ZR_EINVAL;
    auto top = childrenOf(root);
    if (top.size() < 3) return fail(" * SNMP message has %u parts\n", unsigned(top.size()));
    int32_t version = 0;
    if (!integerOf(top[0].get(), &version)) {
        return fail(" * Getting version value, got type: %x\n", top[0]->getTag());
    }
    uint8_t tag = 0;
    void* text = nullptr;
    uint8_t communityType = top[1]->getTag() & KTASN1_TYPE_MASK;
    // Both string types are taken, but not a constructed one, since the value is read as plain
    // text.
    if ((communityType != KTASN1_OCTET_STRING && communityType != KTASN1_UTF8STRING) ||
        (top[1]->getTag() & KTASN1_CONSTRUCTED) || top[1]->getValue(&tag, &text) != 0) {
        return fail(" * Getting community value, got type: %x\n", top[1]->getTag());
    }
    IKTASN1Object* pdu = top[2].get();
    if (!(pdu->getTag() & KTASN1_CONSTRUCTED)) {
        return fail(" * Getting PDU, got type: %x\n", pdu->getTag());
    }
    auto fields = childrenOf(pdu);
    int32_t requestId = 0, errorStatus = 0, errorIndex = 0;
    if (fields.size() < 4 || !integerOf(fields[0].get(), &requestId) ||
        !integerOf(fields[1].get(), &errorStatus) || !integerOf(fields[2].get(), &errorIndex)) {
        return fail(" * Getting PDU header values, got %u parts\n", unsigned(fields.size()));
    }
    KTRef<IKTSNMPMessage> message;
    int rc = KTSNMPMessage__new(message.put(), requestId, pdu->getTag() & KTASN1_TYPE_MASK,
                                errorStatus, errorIndex, version, static_cast<const char*>(text));
    if (rc != 0) return rc;
    for (auto& binding : childrenOf(fields[3].get())) {
        auto pair = childrenOf(binding.get());
        void* arcs = nullptr;
        if (pair.size() != 2 || pair[0]->getTag() != KTASN1_OBJECT_IDENTIFIER ||
            pair[0]->getValue(&tag, &arcs) != 0) {
            return fail(" * Getting varBinding name, got %u parts\n", unsigned(pair.size()));
        }
        std::string name = oidText(static_cast<const uint8_t*>(arcs), pair[0]->getLength());
        uint8_t valueTag = pair[1]->getTag();
        void* value = nullptr;
        // The mask below would hide the constructed bit, so a constructed OCTET STRING, tag 0x24,
        // would pass for a plain one. 0xff matches none of the cases and sends it to the default
        // branch.
        if (valueTag & KTASN1_CONSTRUCTED) valueTag = 0xff;
        // The mask also drops the class bits, so a Gauge32, tag 0x42, takes the INTEGER branch.
        switch (valueTag & KTASN1_TYPE_MASK) {
            case KTASN1_INTEGER: {
                pair[1]->getValue(&tag, &value);
                int32_t v = int32_t(intptr_t(value));
                rc = KTSNMPMessage__addVarBinding(message.get(), name.c_str(), KTTYPE_INT, &v);
                break;
            }
            case KTASN1_OCTET_STRING:
            case KTASN1_UTF8STRING:
                // If no text comes back, value stays null and KTSNMPMessage__addVarBinding answers
                // ZR_EINVAL, which ends the parse below.
                pair[1]->getValue(&tag, &value);
                rc =
                    KTSNMPMessage__addVarBinding(message.get(), name.c_str(), KTTYPE_STRING, value);
                break;
            case KTASN1_NULL:
                rc =
                    KTSNMPMessage__addVarBinding(message.get(), name.c_str(), KTTYPE_NONE, nullptr);
                break;
            default:
                zrlog__print(kTag, ZRLOG_INFO, " * Received unexpected varBinding value type: %x\n",
                             unsigned(pair[1]->getTag()));
                // Skips just this binding; the message is still returned with the others.
                continue;
        }
        if (rc != 0) return rc;
    }
    *out = message.release();
    return 0;
}

int KTSNMPMessage__addVarBinding(IKTSNMPMessage* message, const char* oid, unsigned kttype,
                                 const void* value) {
    KTSNMPMessage* m = own(message);
    if (!m) return ZR_EINVAL;
    // addBinding reads through the pointer for an int and hands it on for a string, so null has to
    // stop here. For KTTYPE_NONE the value is not looked at.
    if (kttype == KTTYPE_STRING && !value) return ZR_EINVAL;
    if (kttype == KTTYPE_INT && !value) return ZR_EINVAL;
    return m->addBinding(oid, kttype, value);
}

int KTSNMPMessage__getASN1Object(IKTSNMPMessage* message, IKTASN1Object** out) {
    KTSNMPMessage* m = own(message);
    if (!m || !out) return ZR_EINVAL;
    *out = nullptr;
    return m->getASN1(out);
}

// The pointer belongs to the message and is valid only while that lives; the text does not change
// after construction.
const char* KTSNMPMessage__getCommunity(IKTSNMPMessage* message) {
    KTSNMPMessage* m = own(message);
    return m ? m->community() : nullptr;
}

// The manager may be null: the client then works without watching the trap port. *out is set only
// once start has succeeded.
int KTSNMPClient__new(IKTSNMPClient** out, zrem_s* manager, const KTSNMPClientSettings& settings) {
    if (!out) return ZR_EINVAL;
    *out = nullptr;
    KTRef<KTSNMPClient> client(new (std::nothrow) KTSNMPClient(manager, settings));
    if (!client) return ZR_ENOMEM;
    int rc = client->start();
    if (rc != 0) return rc;
    *out = client.release();
    return 0;
}

int KTSNMPClient__send(IKTSNMPClient* client, IKTSNMPMessage* message, const char* url) {
    KTSNMPClient* c = dynamic_cast<KTSNMPClient*>(client);
    if (!c || !message) return ZR_EINVAL;
    return c->send(message, url);
}

namespace {
std::mutex g_instanceLock;
IKTSNMPClient* g_instance = nullptr;  // guarded by g_instanceLock; holds one reference
}  // namespace

int KTSNMPClient__setInstance(IKTSNMPClient* client) {
    // Taken before the swap, so the slot owns a reference from the moment it shows the client to
    // others.
    if (client) client->upref();
    KTRef<IKTSNMPClient> old;
    {
        std::lock_guard<std::mutex> lock(g_instanceLock);
        // Takes over the slot's reference, which keeps the old client alive through its shutdown
        // below. Setting the same client again just drops the surplus reference, without a
        // shutdown.
        old.reset(g_instance);
        g_instance = client;
    }
    // Outside the lock: the shutdown waits for the trap event's removal.
    if (old && old.get() != client) old->shutdown();
    return 0;
}

int KTSNMPClient__getInstance(IKTSNMPClient** out) {
    if (!out) return ZR_EINVAL;
    std::lock_guard<std::mutex> lock(g_instanceLock);
    *out = g_instance;
    if (!g_instance) return ZR_ENOENT;
    // Done under the lock: otherwise setInstance on another thread could drop the last reference
    // between reading the pointer and counting it.
    g_instance->upref();
    return 0;
}
