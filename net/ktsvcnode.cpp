// The service node: check-in, the UDP heartbeat, firewall detection and the service's packets.
#include "net/ktsvcnode.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "core/ktrpcgeneric.h"
#include "core/ktstr.h"
#include "net/kthttpserver.h"
#include "net/ktiptun.h"
#include "net/ktrevhttpcl.h"
#include "net/kttcpserver.h"
#include "runtime/zrcodec.h"
#include "runtime/zrevent.h"
#include "runtime/zrlog.h"
#include "runtime/zrnetif.h"
#include "runtime/zrthread.h"
#include "runtime/zrthreadpool.h"

namespace {
const char* kTag = "SVCND";
const char* kLifeTag = "SVCNODE";
const char* kOsText = "WIN32 RARAZUV - 4.5.5.26";
const char* kDefaultTunnelAddress = "10.67.101.1";
const char* kTunnelMask = "255.255.255.0";
// The ping data travels base64-encoded in at most 4095 characters: 3071 bytes fill them.
const int kPingDataMax = 3071;
// The path-MTU probe: sizes from 550 in steps of 50, each tried 11 times, ending at 1350.
const int kMtuFirstSize = 550;
const int kMtuStep = 50;
const int kMtuLastSize = 1350;
const int kMtuTries = 11;
const int kMtuFieldBytes = 100;

uint32_t ipv4HostOrder(const zrsockaddr_s& a) {
    return (uint32_t(a.data[2]) << 24) | (uint32_t(a.data[3]) << 16) | (uint32_t(a.data[4]) << 8) |
           a.data[5];
}
// The port sits in the first two bytes, high byte first: 0x1F and 0x90 give 8080.
uint16_t portOf(const zrsockaddr_s& a) {
    return uint16_t((a.data[0] << 8) | a.data[1]);
}
// An unset length or an address that can't be formatted gives an empty string, so callers can log
// or test the result without a separate error path.
std::string addressText(const zrsockaddr_s& a, int length) {
    char text[64] = "";
    if (length <= 0 || zrsocket_addrtostr(&a, 0, text, sizeof text) < 0) return "";
    return text;
}
bool isLoopbackText(const std::string& text) {
    return text.rfind("127.0.0.1", 0) == 0;
}
}  // namespace

class KTSVCNode;

// One bound UDP socket of the node. It has no count of its own: references go to the node.
struct KTSVCListener final : public IKTNodePacketSource {
    // Both counts are forwarded to the node, because the slots are members of the node's own
    // array: a slot can't outlive the node, so whoever holds a slot must keep the whole node
    // alive.
    int32_t upref() override;
    int32_t dnref() override;
    int getifc(unsigned iid, void** out) override {
        if (iid != KTTYPE_IID_IKTOBJ) return ZR_ENOENT;
        return KTObj__answer(static_cast<IKTObj*>(this), out);
    }
    int getLocalAddress(IKTObj** owner, zrsockaddr_s* out, int* outLength) override;
    // Sends through this one socket, while the node's own sendData goes out through every
    // listener. A reply that uses the slot as its source therefore leaves from the port the packet
    // came in on.
    int sendData(const void* bytes, size_t length, const zrsockaddr_s* to, int toLength) override {
        return zrsocket_sendto(socket, bytes, length, 0, to, toLength);
    }

    KTSVCNode* node = nullptr;
    zrsocket_t socket = ZRSOCKET_INVALID;
    bool reserved = false;  // taken (bound, or being bound or closed)
    // After a successful bind this is what the socket reports, not what was asked for, so a
    // requested port 0 has been replaced by the real one.
    zrsockaddr_s address{};
    int length = 0;
    char text[64] = {};
    // Set as the last step of a bind and cleared as the first step of a close. A slot counts as
    // live only when it is reserved and has an event, which is the test the loops over the slots
    // make.
    zrevent_s* event = nullptr;
};

// Callbacks arrive on the event thread, check-ins run on a pool thread, and the tunnel's read
// thread and outside callers come in as well; mutex_ keeps them apart. Operations that wait for
// another thread, such as closing the tunnel, removing an event with a wait or shutting down the
// reverse HTTP client, are made without the lock, since the thread waited for may need it.
// Progress is kept in flags_: a check-in sets CHECKED_IN and usually makes the service's UDP
// address known, pings then go there, and an answer sets ACKED, after which the timer slows to the
// service's period.
class KTSVCNode final
    : public KTObjImpl<IKTSVCNode, IKTIPTunSink, IKTNodeDataSink, IKTNodePacketSource>,
      public IKTNodePktHandler {
  public:
    KTSVCNode(IKTHTTPServer* http, IKTTCPServer* tcp, zrem_s* em, zrtp_s* pool,
              const KTSVCNodeSettings& settings);
    int init(const char* nodeId, const char* serviceUrl, const char* serviceUdp, const char* apiUrl,
             const char* fileUrl, int tunnelIndex, const char* tunnelAddress,
             const char* deviceType, uint32_t flags);

    // The node has several interface bases, so the cast names one of them to give a single,
    // unambiguous IKTObj pointer.
    int getifc(unsigned iid, void** out) override {
        if (iid != KTTYPE_IID_IKTOBJ) return ZR_ENOENT;
        return KTObj__answer(static_cast<IKTSVCNode*>(this), out);
    }

    // IKTNodePacketHandler
    int addPacketListener(IKTObj* listener) override;
    int removePacketListener(IKTObj* listener) override;
    int sendToAll(const void* bytes, size_t length, const zrsockaddr_s* to, int toLength) override;
    int getAddresses(int max, zrsockaddr_s* addresses, int* lengths) override;
    // IKTSVCNode
    int setUpstreamHandler(IKTNodePacketHandler* handler) override;
    int bindUDP(zrsockaddr_s* address, int length) override;
    int unbindUDP(const zrsockaddr_s* address, int length) override;
    int addEventListener(IKTServiceEventListener* listener) override;
    int removeEventListener(IKTServiceEventListener* listener) override;
    int addExportedService(IKTExportedService* service) override;
    int removeExportedService(IKTExportedService* service) override;
    int notifyChanged(void* unused) override;
    int newServicesIterator(IKTIter** out) override;
    int goOffline() override;
    IKTURL* getURL(int kind) override;
    const uint8_t* getNodeID() override { return nodeId_; }
    int setFlags(uint32_t, uint32_t) override { return ZR_EUNSUPP; }
    // A snapshot: the event thread or a check-in may change the flags as soon as the lock is
    // released.
    uint32_t getFlags() override {
        ZRMutexLock lock(mutex_);
        return flags_;
    }
    int goOnline() override;
    // IKTNodeDataSink
    int receiveData(IKTNodePacketSource* source, const void* bytes, size_t length,
                    const zrsockaddr_s* from, int fromLength, const zrsockaddr_s* local,
                    int localLength) override;
    // IKTNodePacketSource: the node as a whole sends through every listener.
    int getLocalAddress(IKTObj** owner, zrsockaddr_s* out, int* outLength) override;
    int sendData(const void* bytes, size_t length, const zrsockaddr_s* to, int toLength) override {
        return sendToAll(bytes, length, to, toLength);
    }
    // IKTNodePktHandler
    int onMessagePacket(void* context, KTNodePkt_s* packet, KTPKTMessage* message) override;
    // Raw packets take the same path with a null message. That is enough for tunnelled IP data and
    // for codes that carry nothing, while a CONNECT without a message is turned down as invalid.
    int onRawPacket(void* context, KTNodePkt_s* packet) override {
        return onMessagePacket(context, packet, nullptr);
    }
    int onInvalidPacket(void*, KTNodePkt_s* packet, KTPKTMessage*, int reason) override;

    void setSettings(const KTSVCNodeSettings& settings);
    // IKTIPTunSink
    int lookupByAddress(uint32_t address, KTSVCTableEntry* out) override;
    int lookupByNodeID(const uint8_t nodeId[16], KTSVCTableEntry* out) override;
    int sendPrepared(void* packet, const zrsockaddr_s* to, int toLength) override;
    int timerInterval() {
        ZRMutexLock lock(mutex_);
        return timerInterval_;
    }
    int checkinCount() const { return checkinCount_.load(); }
    int startMTUProbe(int msInterval);
    int pathMTU();

  private:
    friend struct KTSVCListener;
    ~KTSVCNode() override;

    int parseNodeId(const char* text);
    KTPKTMessage* buildPing();
    void addServiceEntries(KTPKTMessage* ping);
    std::string pingData(KTPKTMessage* ping);
    void sendPing();
    void sendToService(uint16_t code, int times);
    void scheduleCheckin();
    void checkin();
    int callCheckin(KTRPCGeneric* rpc, const char* flagsText, const std::string& pingdata);
    void checkinPM(KTRef<KTRPCGeneric>* rpc, const char* pmText);
    void applyServiceUdp(const char* text);
    void applyRelayUrl(const char* text);
    void timerRound();
    // The suffix Locked marks methods whose caller must already hold mutex_.
    void setTimerLocked(int ms);
    void removeNotifyLocked();
    void emitLocked(KTPKTMessage* message, const KTSVCTableEntry* entry, int code);
    bool fromService(const KTNodePkt_s* packet);
    void onConnect(IKTNodePacketSource* source, KTNodePkt_s* packet, KTPKTMessage* message);
    void onReset();
    void onPingAck();
    void closeListener(KTSVCListener* slot, bool wait);
    int createTunnel(KTRef<KTIPTun>* out);
    void openTunnel();
    int createReverseHTTP(IKTURL* relay);

    static int onTimer(zrevent_s* event, int, uint32_t, int, void*);
    static int onNotify(zrevent_s* event, int, uint32_t, int, void*);
    static int onReadable(zrevent_s* event, int, uint32_t flags, int, void*);
    static int onMtuTimer(zrevent_s* event, int, uint32_t, int, void*);
    void onMtuAnswer(uint16_t sequence);
    void endMtuProbeLocked();
    static int runCheckin(void* arg);
    static void dropCheckin(void* arg);
    static void onExpired(const KTSVCTableEntry* entry, void* data);

    zrmutex_s* mutex_ = nullptr;
    // Tick count at creation; the ping reports the time elapsed since then in field 11.
    int64_t created_ = 0;
    uint8_t nodeId_[16] = {};
    // The text form of nodeId_, used as field 0 of the ping and as "nid" in the RPC calls, while
    // the binary form goes into packets. It holds up to 48 characters and the terminator.
    char nodeIdText_[49] = {};
    KTRef<IKTHTTPServer> http_;
    KTRef<IKTTCPServer> tcp_;
    // The event manager and the pool are borrowed: the node takes no reference and never frees
    // them, so they must outlive it. A null pool makes check-ins run on the default one.
    zrem_s* em_;
    zrtp_s* pool_;
    KTSVCListener listeners_[KTSVCNODE_LISTENERS];
    uint8_t buffer_[KTNODEPKT_HEADER_SIZE + KTNODEPKT_MAX_PAYLOAD];  // event thread only
    KTSVCTable* table_ = nullptr;                                    // made at the first bind
    KTRef<IKTNodePacketHandler> upstream_;
    KTRef<IKTObj> packetListeners_[KTSVCNODE_LISTENERS];
    KTRef<IKTServiceEventListener> eventListeners_[KTSVCNODE_LISTENERS];
    // Guarded by mutex_ from here on.
    uint32_t flags_ = 0;
    // Only ever counts up, so the limit on new sockets holds for the node's whole life and not for
    // each silent spell.
    int rebinds_ = 0;
    // Raised by each ping before it is sent; set back to 0 by a ping answer and by a new service
    // address.
    int unanswered_ = 0;
    KTRef<IKTURL> checkinUrl_;  // set once at creation
    // The address exactly as the check-in or the creator gave it. A check-in that names the same
    // text again changes nothing, so a reset clears this to have the address applied afresh.
    std::string serviceUdpText_;
    zrsockaddr_s serviceAddress_{};
    int serviceAddressLength_ = ZRSOCKADDR_LEN;
    bool serviceOnRecord_ = false;  // an address the check-in (or the creator) named
    KTRef<IKTURL> pmUrl_;
    KTRef<IKTURL> relayUrl_;
    KTRef<IKTRevHTTPCL> revHttp_;
    KTRef<KTIPTun> tunnel_;
    std::string apiUrl_, fileUrl_, tunnelAddress_, deviceType_;
    int tunnelIndex_ = 0;
    zrevent_s* timer_ = nullptr;
    int timerInterval_ = 1000;
    // The timer interval the service asked for. It takes effect once the node is both checked in
    // and acknowledged; until then the timer keeps its starting interval.
    int period_ = KTSVCNODE_DEFAULT_PERIOD_MS;
    zrevent_s* notify_ = nullptr;
    std::vector<KTRef<IKTExportedService>> services_;
    KTSVCNodeSettings settings_;
    // The last provisioning flags seen. Starting at -1 makes the first value from the service
    // count as a change, unless it is -1 itself.
    int64_t provFlags_ = -1;
    // The path-MTU probe: the size in flight, how often it went out, the largest answered size.
    zrevent_s* mtuTimer_ = nullptr;
    int mtuSize_ = 0;
    int mtuTries_ = 0;
    int mtuBest_ = 0;
    // Taken when a check-in starts, whether or not it succeeds, so the time to the next regular
    // one runs from the start and not from the answer.
    int64_t lastCheckinStart_ = 0;
    // Check-ins run one at a time on the pool.
    std::atomic<bool> checkinRunning_{false};
    // Counts check-ins that ran to their end, failed ones included, but not jobs the pool dropped.
    std::atomic<int> checkinCount_{0};
};

int32_t KTSVCListener::upref() {
    return node->upref();
}
int32_t KTSVCListener::dnref() {
    return node->dnref();
}
int KTSVCListener::getLocalAddress(IKTObj** owner, zrsockaddr_s* out, int* outLength) {
    // The owner is handed out with a reference the caller must release. tryUpref refuses once the
    // node is going away, and the caller then gets a null owner along with a valid address.
    if (owner) *owner = node->tryUpref() ? static_cast<IKTSVCNode*>(node) : nullptr;
    if (out) *out = address;
    if (outLength) *outLength = length;
    return 0;
}

// Does only what can't fail; whatever can fail is left to init, which can return an error. A timer
// setting of zero or less falls back to 1000 ms.
KTSVCNode::KTSVCNode(IKTHTTPServer* http, IKTTCPServer* tcp, zrem_s* em, zrtp_s* pool,
                     const KTSVCNodeSettings& settings)
    : http_(KTRef<IKTHTTPServer>::retain(http)),
      tcp_(KTRef<IKTTCPServer>::retain(tcp)),
      em_(em),
      pool_(pool),
      timerInterval_(settings.timerMs > 0 ? settings.timerMs : 1000),
      settings_(settings) {
    // The slots forward their reference counts to this pointer, so it must be set before a slot is
    // handed out as a packet source.
    for (KTSVCListener& l : listeners_) l.node = this;
}

// Accepts a null text (a new id is generated), a base32 id or a UUID text, and leaves both the
// binary and the text form filled in. On a malformed id it returns ZR_EINVAL, which makes the
// creation of the node fail.
int KTSVCNode::parseNodeId(const char* text) {
    if (!text) {
        zruuid__generate(nullptr, nodeId_);
        zruuid__format(nodeId_, nodeIdText_, sizeof nodeIdText_, ZRUUID_PLAIN);
        return 0;
    }
    std::string given = text;
    // Sixteen bytes are 128 bits, and at 5 bits a character they need 26 base32 characters. A
    // plain UUID has 32 hex digits, so it is too long to be mistaken for base32. A short text that
    // doesn't decode is left as it is and goes to the UUID parser below.
    if (given.size() <= 26) {
        uint8_t id[16] = {};
        if (zrbase32__decode(given.c_str(), -1, id, sizeof id) > 0) {
            char hex[33];
            zruuid__format(id, hex, sizeof hex, ZRUUID_PLAIN);
            given = hex;
        }
    }
    memset(nodeId_, 0, sizeof nodeId_);
    // The length test comes first so that the copy into nodeIdText_ can't be cut short, which
    // would leave the text and the binary id in disagreement.
    if (given.size() >= sizeof nodeIdText_ || zruuid__parse(given.c_str(), nodeId_) != 0) {
        zrlog__print(kTag, ZRLOG_ERROR, " --  Invalid svcnode ID format: '%s'\n", text);
        zrlog__hexdump(kTag, ZRLOG_ERROR, text, strlen(text), nullptr);
        return ZR_EINVAL;
    }
    snprintf(nodeIdText_, sizeof nodeIdText_, "%s", given.c_str());
    return 0;
}

// The order matters: the mutex comes first because later steps lock it, the flags, addresses and
// texts come next, and the tunnel and the timer come last because their callbacks read what was
// set before. After an error return the caller drops the half-built node, and the destructor
// releases what exists by then.
int KTSVCNode::init(const char* nodeId, const char* serviceUrl, const char* serviceUdp,
                    const char* apiUrl, const char* fileUrl, int tunnelIndex,
                    const char* tunnelAddress, const char* deviceType, uint32_t flags) {
    zrlog__print(kLifeTag, ZRLOG_INFO, KTOBJ_LOG_CONSTRUCTING, static_cast<void*>(this));
    created_ = zrtime__getTicks();
    if (zrmutex__new_named(&mutex_, "ktsvcnode") != 0) return ZR_ENOMEM;
    int rc = parseNodeId(nodeId);
    if (rc != 0) return rc;
    char b32[32] = "";
    zrbase32__encode(nodeId_, sizeof nodeId_, b32, sizeof b32);
    zrlog__print(kTag, ZRLOG_INFO, "   -- SVCID [B32]  '%s'\n", b32);
    zrlog__print(kTag, ZRLOG_INFO, "   -- SVCID [UUID] '%s'\n", nodeIdText_);

    // Bits outside this mask record the node's own progress, such as CHECKED_IN, so a creator
    // can't preset them.
    flags_ = flags & KTSVCNODE_CREATOR_FLAGS;
    KTRef<KTURL> url;
    // The check-in URL is taken from the first source that yields a readable one: the override in
    // the settings (up to 256 characters), the creator's serviceUrl, svcurl from the settings, and
    // finally a URL built from cloudhost. The middle branches are empty because their conditions
    // already fill url. Only when the built-in URL can't be read either does creation fail.
    if (!settings_.xconnecturl.empty() && settings_.xconnecturl.size() <= 256 &&
        KTURL__newFromString(url.put(), settings_.xconnecturl.c_str()) == 0) {
        zrlog__print("MAIN", ZRLOG_INFO, "XCONNECTURL Override: '%s'\n",
                     settings_.xconnecturl.c_str());
    } else if (serviceUrl && KTURL__newXConnectURL(serviceUrl, url.put()) == 0) {
    } else if (!settings_.svcurl.empty() &&
               KTURL__newXConnectURL(settings_.svcurl.c_str(), url.put()) == 0) {
    } else {
        std::string builtIn = "https://" + settings_.cloudhost + "/svc/xconnect";
        if (KTURL__newFromString(url.put(), builtIn.c_str()) != 0) return ZR_EINVAL;
    }
    checkinUrl_.reset(url.release());
    char urlText[1024] = "";
    checkinUrl_->toString(urlText, sizeof urlText);
    zrlog__print(kTag, ZRLOG_INFO, "Using '%s' for xconnect URL\n", urlText);

    apiUrl_ = apiUrl ? apiUrl : "";
    fileUrl_ = fileUrl ? fileUrl : "";
    deviceType_ = deviceType ? deviceType : "";
    tunnelIndex_ = tunnelIndex;
    tunnelAddress_ = tunnelAddress ? tunnelAddress : "";
    // An address given here is pinned: UDP_GIVEN makes check-in leave the service's reply values
    // aside, and UDP_KNOWN lets the first timer round ping at once. An unreadable text is skipped,
    // and the node then learns the address from a check-in.
    if (serviceUdp) {
        zrsockaddr_s a{};
        int n = ZRSOCKADDR_LEN;
        if (zrsocket_strtoaddr(serviceUdp, &a, &n) == 0) {
            serviceUdpText_ = serviceUdp;
            serviceAddress_ = a;
            serviceAddressLength_ = n;
            serviceOnRecord_ = true;
            flags_ |= KTSVCNODE_UDP_GIVEN | KTSVCNODE_UDP_KNOWN;
            zrlog__print(kTag, ZRLOG_INFO, "Using '%s' for service UDP.\n", serviceUdp);
        }
    }
    // A relay node has no tunnel, and an offline one gets its tunnel from goOnline. A tunnel that
    // can't be created is logged and doesn't stop the node from starting.
    if (!(flags_ & (KTSVCNODE_RELAY | KTSVCNODE_OFFLINE))) openTunnel();

    // Created last, because the event thread may run timerRound from this moment on. An offline
    // node has the timer too; its rounds return early until goOnline clears the flag.
    rc = zrem__newEvent(em_, &timer_, "SVC-TIMER", ZREVENT_TYPE_TIMER, ZREVENT_TIME, timerInterval_,
                        ZRSOCKET_INVALID, onTimer, this);
    if (rc != 0) zrlog__print(kTag, ZRLOG_ERROR, "Can't create the heartbeat timer: %d\n", rc);
    return 0;
}

// A scheduled check-in holds a reference, so none is running when this begins. Sources of
// callbacks are shut down one after another, and the table and the mutex go last because the
// callbacks use them.
KTSVCNode::~KTSVCNode() {
    zrlog__print(kLifeTag, ZRLOG_INFO, KTOBJ_LOG_DESTROYING, static_cast<void*>(this));
    // First of all: the tunnel's read thread uses this node as its sink until it is closed.
    if (mutex_) goOffline();
    // Moved out under the lock but shut down after it is released, since the shutdown waits for
    // the event thread, which may itself be waiting for mutex_.
    KTRef<IKTRevHTTPCL> revHttp;
    {
        ZRMutexLock lock(mutex_);
        revHttp = std::move(revHttp_);
    }
    if (revHttp) revHttp->shutdown();
    revHttp.reset();
    zrevent_s* timer = timer_;
    timer_ = nullptr;
    if (timer) {
        zrem__removeEvent(timer, ZREVENT_REMOVE_WAIT);
        zrevent__dnref(timer);
    }
    // Taken under the lock, so that a callback that runs meanwhile finds its slot empty.
    for (zrevent_s** slot : {&notify_, &mtuTimer_}) {
        zrevent_s* event;
        {
            ZRMutexLock lock(mutex_);
            event = *slot;
            *slot = nullptr;
        }
        // The removal waits for a callback already running, and that callback takes mutex_, so the
        // lock must be free here.
        if (event) {
            zrem__removeEvent(event, ZREVENT_REMOVE_WAIT);
            zrevent__dnref(event);
        }
    }
    services_.clear();
    // Also takes the node off the old handler's listener list, so that the handler doesn't keep a
    // pointer to it.
    setUpstreamHandler(nullptr);
    // Closing waits for receive callbacks in flight, because they work on the slot and on buffer_,
    // both members of this object.
    for (KTSVCListener& l : listeners_) closeListener(&l, true);
    for (auto& p : packetListeners_) p.reset();
    for (auto& p : eventListeners_) p.reset();
    KTSVCTable__destroy(table_);
    if (mutex_) zrmutex__destroy(mutex_);
}

// --- IP tunnel and reverse HTTP.

// A new tunnel with this node as its sink; nothing is kept. Runs without the lock: opening
// the device asks kthelper over its pipe.
int KTSVCNode::createTunnel(KTRef<KTIPTun>* out) {
    // tunnelAddress_ is written only in init, so its text can be used here without the lock.
    const char* address = tunnelAddress_.empty() ? kDefaultTunnelAddress : tunnelAddress_.c_str();
    KTIPTunSettings tunnelSettings;
    {
        // The settings are copied, because setSettings may replace them while the device is being
        // opened.
        ZRMutexLock lock(mutex_);
        tunnelSettings = settings_.tunnel;
    }
    int rc = KTIPTun__new(out->put(), static_cast<IKTIPTunSink*>(this), em_, tunnelIndex_, address,
                          kTunnelMask, &tunnelSettings);
    if (rc != 0)
        zrlog__print(kTag, ZRLOG_WARNING, "IP tunnel %s/%s (index %d) could not be created: %d\n",
                     address, kTunnelMask, tunnelIndex_, rc);
    return rc;
}

// Creates a tunnel and keeps it unless another appeared meanwhile or the node went offline or
// to relay mode; a tunnel not kept is closed again.
void KTSVCNode::openTunnel() {
    KTRef<KTIPTun> tunnel;
    if (createTunnel(&tunnel) != 0) return;
    {
        ZRMutexLock lock(mutex_);
        // The state is tested again because opening the device ran without the lock: meanwhile
        // goOffline may have set OFFLINE, a check-in may have switched to RELAY, or a second call
        // may have stored its own tunnel.
        if (!tunnel_ && !(flags_ & (KTSVCNODE_OFFLINE | KTSVCNODE_RELAY))) {
            tunnel_ = std::move(tunnel);
            return;
        }
    }
    tunnel->close();
}

// Replaces the reverse HTTP client by one for this relay. Runs on the check-in's pool thread:
// shutting the previous one down waits for the event thread, so never under the lock.
int KTSVCNode::createReverseHTTP(IKTURL* relay) {
    KTRef<IKTRevHTTPCL> previous;
    {
        ZRMutexLock lock(mutex_);
        // The old client is given up before the new one exists, so when creating the new one fails
        // the node is left with none. applyRelayUrl sees the error and doesn't set REVHTTP.
        previous = std::move(revHttp_);
    }
    if (previous) previous->shutdown();
    previous.reset();
    char text[1024] = "";
    relay->toString(text, sizeof text);
    KTRef<IKTRevHTTPCL> client;
    int rc = KTRevHTTPCL__new(client.put(), text, em_, pool_, http_.get());
    if (rc != 0) return rc;
    ZRMutexLock lock(mutex_);
    revHttp_ = std::move(client);
    return 0;
}

// --- Packet handler and listeners.

namespace {
// The fixed places of listeners: the first free one takes a reference; `full` when none is.
template <class T, size_t N>
int placeAdd(zrmutex_s* mutex, KTRef<T> (&places)[N], T* item, int full) {
    // The item isn't searched for first: adding the same one twice fills two places and takes two
    // removals. With no place free the caller's own code comes back, ZR_ENOSPC for packet
    // listeners and ZR_EBUSY for event listeners.
    if (!item) return ZR_EINVAL;
    ZRMutexLock lock(mutex);
    for (KTRef<T>& p : places) {
        if (!p) {
            p = KTRef<T>::retain(item);
            return 0;
        }
    }
    return full;
}

template <class T, size_t N>
int placeRemove(zrmutex_s* mutex, KTRef<T> (&places)[N], T* item) {
    // Declared before the lock because locals are destroyed in reverse order. Giving up the last
    // reference may run the listener's destructor, which could call back into the node.
    KTRef<T> gone;  // dropped after the lock is released
    ZRMutexLock lock(mutex);
    for (KTRef<T>& p : places) {
        if (p && p.get() == item) {
            gone = std::move(p);
            return 0;
        }
    }
    return ZR_ENOENT;
}
}  // namespace

int KTSVCNode::addPacketListener(IKTObj* listener) {
    return placeAdd(mutex_, packetListeners_, listener, ZR_ENOSPC);
}

int KTSVCNode::removePacketListener(IKTObj* listener) {
    return placeRemove(mutex_, packetListeners_, listener);
}

int KTSVCNode::sendToAll(const void* bytes, size_t length, const zrsockaddr_s* to, int toLength) {
    // The result is that of the last sender tried, not a sum: if the first socket fails and the
    // second sends 40 bytes, 40 comes back, and an upstream handler's result replaces both.
    // ZR_ENOENT remains only when there is neither a live listener nor an upstream handler.
    int rc = ZR_ENOENT;
    KTRef<IKTNodePacketHandler> upstream;
    {
        // Held while sending: a listener closes only under the lock, so no socket goes away
        // under a send (a UDP send does not block).
        ZRMutexLock lock(mutex_);
        for (KTSVCListener& l : listeners_)
            if (l.reserved && l.event)
                rc = zrsocket_sendto(l.socket, bytes, length, 0, to, toLength);
        // The handler gets its own reference so that it can be called after the lock is released,
        // even if setUpstreamHandler swaps it in the meantime.
        upstream = KTRef<IKTNodePacketHandler>::retain(upstream_.get());
    }
    if (upstream) rc = upstream->sendToAll(bytes, length, to, toLength);
    return rc;
}

// With null arrays it only counts, so a caller can ask for the number first and allocate
// accordingly; with arrays it stores at most max entries and returns how many it stored. The
// upstream handler's addresses come first, followed by those of the node's own listeners.
int KTSVCNode::getAddresses(int max, zrsockaddr_s* addresses, int* lengths) {
    int count = 0;
    auto put = [&](const zrsockaddr_s& a, int n) {
        if (addresses && lengths) {
            if (count >= max) return;
            addresses[count] = a;
            lengths[count] = n < ZRSOCKADDR_LEN ? n : ZRSOCKADDR_LEN;
        }
        ++count;
    };
    KTRef<IKTNodePacketHandler> upstream;
    {
        ZRMutexLock lock(mutex_);
        upstream = KTRef<IKTNodePacketHandler>::retain(upstream_.get());
    }
    if (upstream) {
        int n = upstream->getAddresses(addresses ? max : 0, addresses, lengths);
        // The count is limited to max, because put goes on writing at this index.
        if (n > 0) count = addresses && n > max ? max : n;
    }
    ZRMutexLock lock(mutex_);
    for (KTSVCListener& l : listeners_) {
        if (!l.reserved || !l.event) continue;
        if (ipv4HostOrder(l.address) != 0) {
            put(l.address, l.length);
            continue;
        }
        zrnetif_s ifs[10];
        int n = zrnetif__getInterfaces(ifs, 10);
        for (int i = 0; i < n; ++i) {
            if (ifs[i].flags & (ZRNETIF_LOOPBACK | ZRNETIF_TUNNEL)) continue;
            zrsockaddr_s a = ifs[i].address;
            // The interface address brings no useful port, so the listener's two port bytes are
            // copied over it.
            a.data[0] = l.address.data[0];
            a.data[1] = l.address.data[1];
            put(a, ZRSOCKADDR_LEN);
        }
    }
    return count;
}

// The swap is made under the lock and the calls into both handlers after it, so that they may call
// back into the node. The same cast of this is used to register and to unregister, because removal
// finds a listener by comparing pointers.
int KTSVCNode::setUpstreamHandler(IKTNodePacketHandler* handler) {
    KTRef<IKTNodePacketHandler> old;
    {
        ZRMutexLock lock(mutex_);
        old = std::move(upstream_);
        upstream_ = KTRef<IKTNodePacketHandler>::retain(handler);
    }
    // The old handler holds the node as its listener; let go of it so that neither keeps the
    // other alive.
    if (old) old->removePacketListener(static_cast<IKTNodePacketHandler*>(this));
    if (handler) handler->addPacketListener(static_cast<IKTNodePacketHandler*>(this));
    return 0;
}

// Binds one more socket and writes the address really bound back to the caller. The slot is
// reserved under the lock, the socket calls run without it, and the slot goes live only when its
// event is stored at the end. With no slot free the result is ZR_EBUSY.
int KTSVCNode::bindUDP(zrsockaddr_s* address, int length) {
    if (!address || length < ZRSOCKADDR_LEN) return ZR_EINVAL;
    KTSVCListener* slot = nullptr;
    {
        ZRMutexLock lock(mutex_);
        for (KTSVCListener& l : listeners_) {
            if (!l.reserved) {
                slot = &l;
                slot->reserved = true;
                break;
            }
        }
    }
    if (!slot) return ZR_EBUSY;
    // Common way out for each failure after the reservation. The socket is closed while the slot
    // is still reserved, so no other bind can take the slot before it is empty again.
    auto cleanUp = [&] {
        zrsocket_close(slot->socket);
        ZRMutexLock lock(mutex_);
        slot->socket = ZRSOCKET_INVALID;
        slot->address = {};
        slot->length = 0;
        slot->text[0] = 0;
        slot->reserved = false;
        return ZR_EIO;
    };
    slot->socket = zrsocket_socket(ZRSOCKET_FAMILY_IPV4, ZRSOCKET_DGRAM, 0);
    snprintf(slot->text, sizeof slot->text, "%s", addressText(*address, length).c_str());
    if (slot->socket == ZRSOCKET_INVALID) {
        zrlog__print(kTag, ZRLOG_ERROR, "Can't create server socket: %s!\n", slot->text);
        return cleanUp();
    }
    int one = 1;
    zrsocket_setsockopt(slot->socket, ZRSOCKET_SOL_SOCKET, ZRSOCKET_SO_REUSEADDR, &one, 4);
    if (zrsocket_bind(slot->socket, address, length) != 0) {
        zrlog__print(kTag, ZRLOG_ERROR, "Can't bind server socket: %s!\n", slot->text);
        return cleanUp();
    }
    // Asks the socket for its address, because a bind to port 0 lets the system choose the port,
    // and both the ping and the caller need the real one.
    int n = ZRSOCKADDR_LEN;
    zrsocket_getsockname(slot->socket, &slot->address, &n);
    slot->length = n;
    *address = slot->address;

    {
        ZRMutexLock lock(mutex_);
        // The table needs the node's own address and port, which are known only once a socket is
        // bound. It is made once and kept until the node is destroyed, so a pointer to it stays
        // valid after the lock is released.
        if (!table_) {
            zrsockaddr_s own{};
            int ownLength = ZRSOCKADDR_LEN;
            zrsocket_strtoaddr("127.0.0.1", &own, &ownLength);
            own.data[0] = slot->address.data[0];
            own.data[1] = slot->address.data[1];
            // Stays 0 when no tunnel address was given or the text can't be read.
            uint32_t tunnel = 0;
            zrsockaddr_s t{};
            int tl = ZRSOCKADDR_LEN;
            if (!tunnelAddress_.empty() && zrsocket_strtoaddr(tunnelAddress_.c_str(), &t, &tl) == 0)
                tunnel = ipv4HostOrder(t);
            KTSVCTable__new(&table_, nodeId_, &own, ownLength, tunnel, 0);
            if (table_) table_->showDiagPage(settings_.tunipalt.c_str());
            // A service address learnt before the first bind goes into the table now, so that
            // the tunnel's sender checks know it.
            if (table_ && serviceOnRecord_)
                table_->setServiceAddress(&serviceAddress_, serviceAddressLength_);
        }
    }

    // Written a second time: the first text held the requested address for the error messages,
    // this one holds the port in use and names the event.
    snprintf(slot->text, sizeof slot->text, "%s", addressText(slot->address, slot->length).c_str());
    // onReadable reads until nothing is left, so a blocking socket would hang the event thread on
    // its last read.
    zrsocket_setsockopt(slot->socket, ZRSOCKET_SOL_SOCKET, ZRSOCKET_SO_NONBLOCK, &one, 4);
    char name[32];
    snprintf(name, sizeof name, "SVC-N: %s", slot->text);
    zrevent_s* event = nullptr;
    if (zrem__newEvent(em_, &event, name, ZREVENT_TYPE_SOCKET, ZREVENT_READ, -1, slot->socket,
                       onReadable, slot) != 0) {
        zrlog__print(kTag, ZRLOG_ERROR, "Can't add server socket to event manager!\n");
        return cleanUp();
    }
    ZRMutexLock lock(mutex_);
    // From here on the slot is live: sends, address lists and pings include it.
    slot->event = event;
    return 0;
}

// Closes in three steps: detach the event under the lock so that no new send picks the slot,
// remove the event without the lock, then clear the slot and free it. With wait set it returns
// only after a running receive callback has finished. The timer round passes false, because it
// runs on the event thread itself and would be waiting for its own thread.
void KTSVCNode::closeListener(KTSVCListener* slot, bool wait) {
    zrevent_s* event;
    zrsocket_t socket;
    {
        ZRMutexLock lock(mutex_);
        if (!slot->reserved || (!slot->event && slot->socket == ZRSOCKET_INVALID)) return;
        event = slot->event;
        socket = slot->socket;
        slot->event = nullptr;  // still reserved: nobody takes the slot while it closes
    }
    // Without the lock: a receive callback in flight may need it before the removal completes.
    if (event) {
        // With an event, the removal takes care of closing the socket too; only a socket that
        // never got an event is closed directly.
        zrem__removeEvent(event, ZREVENT_REMOVE_CLOSE | (wait ? ZREVENT_REMOVE_WAIT : 0));
        zrevent__dnref(event);
    } else {
        zrsocket_close(socket);
    }
    ZRMutexLock lock(mutex_);
    slot->socket = ZRSOCKET_INVALID;
    slot->address = {};
    slot->length = 0;
    slot->text[0] = 0;
    slot->reserved = false;
}

int KTSVCNode::unbindUDP(const zrsockaddr_s* address, int length) {
    if (!address || length < ZRSOCKADDR_LEN) return ZR_EINVAL;
    KTSVCListener* match = nullptr;
    {
        ZRMutexLock lock(mutex_);
        for (KTSVCListener& l : listeners_) {
            if (!l.reserved || !l.event) continue;
            if (ipv4HostOrder(l.address) != ipv4HostOrder(*address)) continue;
            if (portOf(*address) != 0 && portOf(*address) != portOf(l.address)) continue;
            match = &l;
            break;
        }
    }
    if (!match) return ZR_ENOENT;
    closeListener(match, true);
    return 0;
}

// Reads datagrams until the socket has no more and passes each one on with the slot as its source.
// buffer_ is shared by all the listeners, which works because they are served one after another on
// the event thread; a packet's bytes are overwritten by the next read.
int KTSVCNode::onReadable(zrevent_s* event, int, uint32_t flags, int, void*) {
    KTSVCListener* slot = static_cast<KTSVCListener*>(event->data);
    KTSVCNode* node = slot->node;
    zrlog__print(kTag, ZRLOG_DEBUG, " --  Event %d 0x%x on svc socket\n", event->kind,
                 unsigned(flags));
    int rc;
    for (;;) {
        zrsockaddr_s from{};
        int fromLength = ZRSOCKADDR_LEN;
        rc = zrsocket_recvfrom(slot->socket, node->buffer_, sizeof node->buffer_, 0, &from,
                               &fromLength);
        if (rc < 1) break;
        node->receiveData(slot, node->buffer_, size_t(rc), &from, fromLength, &slot->address,
                          slot->length);
    }
    // A timeout is the normal end on a non-blocking socket. Another result is logged and the
    // socket stays bound, since an error reported by a remote host says nothing about later
    // datagrams.
    if (rc != ZR_ETIMEDOUT)
        zrlog__print(kTag, ZRLOG_WARNING, "RECVFROM returned %d -- Likely ICMP error!\n", rc);
    return 0;
}

int KTSVCNode::receiveData(IKTNodePacketSource* source, const void* bytes, size_t length,
                           const zrsockaddr_s* from, int fromLength, const zrsockaddr_s* local,
                           int localLength) {
    // The node passes itself as the handler, so parsed packets come back through onMessagePacket,
    // onRawPacket or onInvalidPacket.
    return KTNodePkt__receive(this, source, bytes, length, from, fromLength, local, localLength);
}

int KTSVCNode::getLocalAddress(IKTObj** owner, zrsockaddr_s* out, int* outLength) {
    ZRMutexLock lock(mutex_);
    for (KTSVCListener& l : listeners_) {
        if (!l.reserved || !l.event) continue;
        // The first live listener in slot order stands for the whole node.
        return l.getLocalAddress(owner, out, outLength);
    }
    return ZR_ENOENT;
}

// --- Event listeners, exported services, offline and online.

int KTSVCNode::addEventListener(IKTServiceEventListener* listener) {
    return placeAdd(mutex_, eventListeners_, listener, ZR_EBUSY);
}

int KTSVCNode::removeEventListener(IKTServiceEventListener* listener) {
    return placeRemove(mutex_, eventListeners_, listener);
}

// Listeners are called with mutex_ held, so they hold up all other work on the node and should
// return quickly. Message and entry may be null, and both belong to the caller: a listener that
// needs them after the call must keep its own copy or reference.
void KTSVCNode::emitLocked(KTPKTMessage* message, const KTSVCTableEntry* entry, int code) {
    for (auto& p : eventListeners_)
        if (p) p->onServiceEvent(message, entry, code);
}

int KTSVCNode::addExportedService(IKTExportedService* service) {
    if (!service) return ZR_EINVAL;
    {
        ZRMutexLock lock(mutex_);
        services_.push_back(KTRef<IKTExportedService>::retain(service));
    }
    return notifyChanged(nullptr);
}

// Removes the first entry for this service. The reference is parked in gone, so a service that
// loses its last reference here is destroyed after the lock is released.
int KTSVCNode::removeExportedService(IKTExportedService* service) {
    KTRef<IKTExportedService> gone;
    {
        ZRMutexLock lock(mutex_);
        auto it = services_.begin();
        while (it != services_.end() && it->get() != service) ++it;
        if (it == services_.end()) return ZR_ENOENT;
        gone = std::move(*it);
        services_.erase(it);
    }
    return notifyChanged(nullptr);
}

int KTSVCNode::notifyChanged(void*) {
    ZRMutexLock lock(mutex_);
    // Gathers changes: the first one starts the short timer and later ones join it without
    // restarting it. With 1000 ms, changes at 0, 300 and 900 ms lead to a single ping at 1000 ms.
    if (notify_) return 0;
    int ms = settings_.notifyMs > 0 ? settings_.notifyMs : 1000;
    return zrem__newEvent(em_, &notify_, "SVC-NOTIFY", ZREVENT_TYPE_TIMER, ZREVENT_TIME, ms,
                          ZRSOCKET_INVALID, onNotify, this);
}

void KTSVCNode::removeNotifyLocked() {
    if (!notify_) return;
    // Removed without waiting, because the callback takes the mutex held here. A callback already
    // on its way finds notify_ changed and returns.
    zrem__removeEvent(notify_, 0);
    zrevent__dnref(notify_);
    notify_ = nullptr;
}

int KTSVCNode::onNotify(zrevent_s* event, int, uint32_t, int, void*) {
    KTSVCNode* node = static_cast<KTSVCNode*>(event->data);
    {
        ZRMutexLock lock(node->mutex_);
        // The timer may have been removed, or replaced by a newer one, between firing and getting
        // the lock; only the current one may send. It is then removed, so it fires once for each
        // batch of changes.
        if (node->notify_ != event) return 0;
        node->removeNotifyLocked();
    }
    zrlog__print(kTag, ZRLOG_VERBOSE, "--- SVC SHORT-TIMER sendingNotify ---!\n");
    node->sendPing();
    return 0;
}

int KTSVCNode::newServicesIterator(IKTIter** out) {
    if (!out) return ZR_EINVAL;
    *out = nullptr;
    // The iterator gets its own list, so services added or removed later don't disturb someone
    // walking it. If an append fails, the unfinished iterator is dropped and the caller's pointer
    // stays null.
    KTRef<KTListIterator> it(new (std::nothrow) KTListIterator(
        nullptr, KTTYPE_IID_IKTEXPORTEDSERVICE, KTLISTITER_OWNLIST, nullptr));
    if (!it) return ZR_ENOMEM;
    ZRMutexLock lock(mutex_);
    for (auto& s : services_) {
        int rc = it->append(s.get());
        if (rc != 0) return rc;
    }
    *out = it.release();
    return 0;
}

// Sets OFFLINE before anything else, so that an openTunnel in progress closes its tunnel instead
// of keeping it. The goodbye goes out while the sockets are still open: three times in tunnel mode
// because UDP may lose packets, once in relay mode, and not at all if there is neither a tunnel
// nor a relay.
int KTSVCNode::goOffline() {
    uint32_t flags;
    KTRef<KTIPTun> tunnel;
    {
        ZRMutexLock lock(mutex_);
        flags_ |= KTSVCNODE_OFFLINE;
        removeNotifyLocked();
        flags = flags_;
        // Detached under the lock: tunnelled data handed over under it has finished, and no
        // more reaches the tunnel from here on.
        tunnel = std::move(tunnel_);
    }
    if (tunnel) {
        zrlog__print(kLifeTag, ZRLOG_INFO, "@@@@ SHUTTING DOWN %p\n", static_cast<void*>(this));
        sendToService(KTNODEPKT_SERVICE_BYEBYE, 3);
        // Joins the read thread, which may wait for this node's lock: never under it.
        tunnel->close();
        return 0;
    }
    if (flags & KTSVCNODE_RELAY) sendToService(KTNODEPKT_SERVICE_BYEBYE, 1);
    return 0;
}

int KTSVCNode::goOnline() {
    uint32_t flags;
    {
        ZRMutexLock lock(mutex_);
        if (!(flags_ & KTSVCNODE_OFFLINE)) return 0;
        // Must be cleared before openTunnel, which refuses to keep a tunnel while the flag is set.
        // Check-ins and pings resume with the next timer round.
        flags_ &= ~uint32_t(KTSVCNODE_OFFLINE);
        flags = flags_;
    }
    if (!(flags & KTSVCNODE_RELAY)) openTunnel();
    return 0;
}

// Each non-null result carries a reference for the caller to release. Kind 0 is the shared
// check-in URL; 1 and 2 parse the API and file URLs anew on each call and give null when the text
// can't be read, as does an unknown kind.
IKTURL* KTSVCNode::getURL(int kind) {
    KTRef<KTURL> url;
    switch (kind) {
        case 0:
            checkinUrl_->upref();
            return checkinUrl_.get();
        case 1:
            if (KTURL__newFromString(url.put(), apiUrl_.c_str()) == 0) return url.release();
            return nullptr;
        case 2:
            if (KTURL__newFromString(url.put(), fileUrl_.c_str()) == 0) return url.release();
            return nullptr;
        default:
            return nullptr;
    }
}

void KTSVCNode::setSettings(const KTSVCNodeSettings& settings) {
    bool changed;
    {
        ZRMutexLock lock(mutex_);
        // Compared before the old settings are overwritten. Only these three go into the ping and
        // are worth announcing at once; the rest are picked up when next used, and the running
        // timer isn't changed.
        changed = settings.devicename != settings_.devicename ||
                  settings.advertiseTcp != settings_.advertiseTcp ||
                  settings.advertiseUdp != settings_.advertiseUdp;
        settings_ = settings;
    }
    if (changed) notifyChanged(nullptr);
}

// --- The ping.

KTPKTMessage* KTSVCNode::buildPing() {
    zrlog__print(kTag, ZRLOG_DEBUG, "  + Sending UDP ping to service...\n");
    KTRef<KTPKTMessage> ping(KTPKTMessage__new(nullptr));
    if (!ping) return nullptr;
    // Settings, flags and listener addresses are copied in one locked step, so the lock isn't held
    // while the computer name, the TCP server and the interfaces are queried.
    KTSVCNodeSettings s;
    uint32_t flags;
    std::vector<std::string> udp;
    {
        ZRMutexLock lock(mutex_);
        s = settings_;
        flags = flags_;
        for (KTSVCListener& l : listeners_) {
            if (!l.reserved || !l.event || udp.size() >= 32) continue;
            std::string text = addressText(l.address, l.length);
            if (!isLoopbackText(text)) udp.push_back(text);
        }
    }
    ping->setCString(0, nodeIdText_);
    // PINGING is added only to the value sent; flags_ itself isn't touched.
    ping->setUInt(1, flags | KTSVCNODE_PINGING);
    // The configured device name wins, then the computer's name, then skuUsername when the system
    // call fails.
    std::string name = s.devicename;
    if (name.empty()) {
        char host[256];
        name = zrsys__getComputerName(host, sizeof host) == 0 ? host : s.skuUsername;
    }
    ping->setCString(6, name.c_str());
    ping->setCString(7, kOsText);
    ping->setCString(9, deviceType_.empty() ? "xxj:unknown" : deviceType_.c_str());
    if (!s.boardVersion.empty()) ping->setCString(20, s.boardVersion.c_str());
    if (!s.serialNumber.empty()) ping->setCString(21, s.serialNumber.c_str());
    if (!s.advertiseTcp.empty()) ping->addCString(5, s.advertiseTcp.c_str());
    // A configured UDP address replaces the bound ones instead of joining them, and the same goes
    // for TCP below. This lets a node behind a port mapping announce the address others can reach.
    if (!s.advertiseUdp.empty()) {
        ping->addCString(4, s.advertiseUdp.c_str());
    } else {
        for (const std::string& text : udp) ping->addCString(4, text.c_str());
    }
    if (s.advertiseTcp.empty() && tcp_) {
        zrsockaddr_s addresses[32];
        int lengths[32];
        int n = tcp_->getListenerAddresses(32, addresses, lengths);
        // The second bound keeps the loop inside the arrays even if the server reports more
        // listeners than fit.
        for (int i = 0; i < n && i < 32; ++i) {
            std::string text = addressText(addresses[i], lengths[i]);
            if (!text.empty() && !isLoopbackText(text)) ping->addCString(5, text.c_str());
        }
    }
    zrnetif_s ifs[16];
    int n = zrnetif__getInterfaces(ifs, 16);
    for (int i = 0; i < n; ++i) {
        if (ifs[i].flags & (ZRNETIF_LOOPBACK | ZRNETIF_TUNNEL)) continue;
        const uint8_t* m = ifs[i].hwaddr;
        // Six pairs of hex digits, five colons and the terminator make 18.
        char mac[18];
        snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4],
                 m[5]);
        ping->addCString(10, mac);
    }
    ping->setSInt(11, zrtime__getTicks() - created_);
    addServiceEntries(ping.get());
    // The caller owns the message and must wrap or release it; null means that it could not be
    // created.
    return ping.release();
}

// Adds one nested message to field 8 for each exported service. The lock is held throughout, so
// the list can't change, but the services' own getters run under it and should be quick. If a
// message can't be created, the entries already added remain.
void KTSVCNode::addServiceEntries(KTPKTMessage* ping) {
    ZRMutexLock lock(mutex_);
    for (auto& svc : services_) {
        KTRef<KTPKTMessage> entry(KTPKTMessage__new(ping));
        if (!entry) return;
        // The getters may return null, which is sent as an empty string.
        auto text = [](const char* t) { return t ? t : ""; };
        entry->setUInt(0, svc->getServiceClass());
        entry->setCString(1, text(svc->getType()));
        entry->setCString(2, text(svc->getID()));
        entry->setCString(3, text(svc->getName()));
        entry->setCString(4, text(svc->getVersion()));
        entry->setCString(5, text(svc->getAPIPath()));
        entry->setUInt(7, uint64_t(svc->getMessageCount()));
        KTRef<KTPKTMessage> status(svc->getStatusRecord(entry.get()));
        if (status) entry->setMessage(6, status.get());
        KTRef<IKTIter> features;
        if (svc->getFeatureNames(features.put()) == 0 && features) {
            // getNext writes to both variables, so they are reset after each round; otherwise the
            // next call would start with the previous item's type and pointer.
            unsigned tag = KTTYPE_ANY;
            void* value = nullptr;
            while (features->getNext(&tag, &value) == 0) {
                // A feature name may come as a plain string or as an object that offers IKTSTR.
                // Items of another type and null values are passed over.
                if (tag == KTTYPE_STRING && value) {
                    entry->addCString(8, static_cast<const char*>(value));
                } else if (!KTTYPE__isObject(tag) || !value) {
                } else {
                    // Takes over the reference that came with the item, so it is released at the
                    // end of the round even when the object isn't a string.
                    KTRef<IKTObj> object(static_cast<IKTObj*>(value));
                    KTRef<IKTStr> str;
                    if (str.query(object.get(), KTTYPE_IID_IKTSTR) == 0 && str->getString())
                        entry->addCString(8, str->getString());
                }
                tag = KTTYPE_ANY;
                value = nullptr;
            }
        }
        ping->addMessage(8, entry.get());
    }
}

// Turns the ping into text for the check-in call. A message larger than the buffer is cut and
// logged, not refused; an empty result makes callCheckin leave the argument out.
std::string KTSVCNode::pingData(KTPKTMessage* ping) {
    if (!ping) return "";
    uint8_t bytes[kPingDataMax];
    int64_t n = ping->serialize(bytes, sizeof bytes);
    if (n <= 0) return "";
    // A call without a buffer only measures, which shows whether the copy above is complete.
    int64_t whole = ping->serialize(nullptr, 0);
    if (whole > n)
        zrlog__print(kTag, ZRLOG_WARNING,
                     "Ping data cut to %lld of %lld bytes: the last fields are left out\n",
                     (long long)n, (long long)whole);
    // 3071 bytes are 1023 groups of three, giving 4092 characters, and two bytes over, giving
    // three more without padding: 4095 in all, which leaves one place for the terminator. The URL
    // alphabet uses - and _ in place of + and /.
    char text[4096];
    int length =
        zrbase64__encode(bytes, size_t(n), text, sizeof text, ZRBASE64_NOPAD | ZRBASE64_URL);
    return length > 0 ? std::string(text, size_t(length)) : "";
}

// Sends a packet that is only a header, and does nothing while no service address is on record.
// The address is copied so that the lock is free during the send, because sending through the node
// ends in sendToAll, which takes it.
void KTSVCNode::sendToService(uint16_t code, int times) {
    zrsockaddr_s to;
    int toLength;
    {
        ZRMutexLock lock(mutex_);
        if (!serviceOnRecord_) return;
        to = serviceAddress_;
        toLength = serviceAddressLength_;
    }
    for (int i = 0; i < times; ++i)
        KTNodePkt__sendNew(&to, nodeId_, static_cast<IKTNodePacketSource*>(this), code, nullptr,
                           toLength);
}

void KTSVCNode::sendPing() {
    KTRef<KTPKTMessage> ping(buildPing());
    zrsockaddr_s to;
    int toLength;
    {
        ZRMutexLock lock(mutex_);
        // Counted before the send, so a ping that couldn't leave counts as unanswered as well.
        ++unanswered_;
        to = serviceAddress_;
        toLength = serviceAddressLength_;
    }
    int rc = KTNodePkt__sendNew(&to, nodeId_, static_cast<IKTNodePacketSource*>(this),
                                KTNODEPKT_SERVICE_PING, ping.get(), toLength);
    if (rc < 1) zrlog__print(kTag, ZRLOG_ERROR, "  + SVC UDP (ping) Failed: %d!\n", rc);
    ZRMutexLock lock(mutex_);
    // The 16th ping in a row without an answer is the first to raise this event, and each further
    // one raises it again until an answer arrives.
    if (unanswered_ > 15) emitLocked(nullptr, nullptr, KTSVCNODE_EVENT_UNANSWERED);
}

// --- The timer round.

void KTSVCNode::setTimerLocked(int ms) {
    // An unchanged interval is left alone so that the timer isn't set anew for nothing. The stored
    // value changes only when the update worked, so a failed one is tried again at the next call.
    if (!timer_ || timerInterval_ == ms) return;
    if (zrem__updateEvent(timer_, ZREVENT_TIME, ms) == 0) timerInterval_ = ms;
}

int KTSVCNode::onTimer(zrevent_s* event, int, uint32_t, int, void*) {
    static_cast<KTSVCNode*>(event->data)->timerRound();
    return 0;
}

void KTSVCNode::onExpired(const KTSVCTableEntry* entry, void* data) {
    KTSVCNode* node = static_cast<KTSVCNode*>(data);
    // The callback takes the lock itself; timerRound therefore calls expire without holding it.
    ZRMutexLock lock(node->mutex_);
    node->emitLocked(nullptr, entry, KTSVCNODE_EVENT_EXPIRED);
}

// One heartbeat: start a check-in if one is due, look for a firewall, ping the service, ask again
// for a relay if firewalled, and expire old table entries. The lock is released around each step
// that takes it itself, so flags are read again wherever a step may have changed them.
void KTSVCNode::timerRound() {
    ZRMutexLock lock(mutex_);
    uint32_t flags = flags_;
    if (flags & KTSVCNODE_OFFLINE) {
        int unanswered = unanswered_, interval = timerInterval_;
        lock.unlock();
        zrlog__print(kTag, ZRLOG_VERBOSE4, "+++ [OFFLINE] SVC TIMER 0x%x %d %d +++!\n", flags,
                     unanswered, interval);
        zrlog__print(kTag, ZRLOG_VERBOSE4, "--- [OFFLINE] SVC TIMER 0x%x %d %d ---!\n", flags,
                     unanswered, interval);
        return;
    }
    // When the service's UDP address is known, the ping of this round already carries the change
    // the short timer was waiting to announce.
    removeNotifyLocked();
    zrlog__print(kTag, ZRLOG_VERBOSE4, "+++ SVC TIMER 0x%x %d %d +++!\n", flags, unanswered_,
                 timerInterval_);
    // A node that isn't checked in tries again on each round; a checked-in one only after the
    // re-check-in interval, counted from the start of the last attempt.
    bool due = zrtime__getTicks() - lastCheckinStart_ > KTSVCNODE_RECHECKIN_MS ||
               !(flags & KTSVCNODE_CHECKED_IN);
    lock.unlock();
    if (!checkinRunning_.load() && due) scheduleCheckin();

    if (flags & KTSVCNODE_UDP_KNOWN) {
        lock.lock();
        // Too many pings without an answer, and not yet marked as firewalled. The first reaction
        // is a new socket, since a different port may get through. unanswered_ isn't reset by
        // that, so the following rounds rebind again until the limit is reached or an answer
        // comes, and the next silent round marks the node as firewalled.
        bool silent =
            unanswered_ >= KTSVCNODE_UNANSWERED_FIREWALL && !(flags_ & KTSVCNODE_FIREWALLED);
        bool rebind = silent && rebinds_ < KTSVCNODE_REBINDS;
        if (silent) {
            zrlog__print(kTag, ZRLOG_WARNING,
                         "  + SVC UDP -- Firewalled or otherwise can't hear ACK '%s'!\n",
                         serviceUdpText_.c_str());
        }
        if (rebind) {
            ++rebinds_;
            zrlog__print(kTag, ZRLOG_WARNING,
                         "  + SVC UDP -- Recreating socket to try a new UDP port...!\n");
        } else if (silent) {
            // ACKED is set although no answer came: it marks the end of the fast start-up phase,
            // so the timer may slow to the service's period. A later ping answer clears FIREWALLED
            // again.
            flags_ |= KTSVCNODE_FIREWALLED | KTSVCNODE_ACKED;
            if (flags_ & KTSVCNODE_CHECKED_IN) setTimerLocked(period_);
        }
        lock.unlock();
        if (rebind) {
            // All listeners are closed, and a single one on the wildcard address with a port
            // chosen by the system takes their place.
            for (KTSVCListener& l : listeners_) closeListener(&l, false);
            zrsockaddr_s any{};
            int anyLength = ZRSOCKADDR_LEN;
            zrsocket_strtoaddr("0.0.0.0:0", &any, &anyLength);
            any.family = ZRSOCKET_FAMILY_IPV4;
            bindUDP(&any, anyLength);
        }
        sendPing();
    }

    lock.lock();
    flags = flags_;
    lock.unlock();
    // A firewalled node outside relay mode checks in on each round, because the reply to a
    // check-in is what can name the server that switches it to relay mode.
    if (!(flags & KTSVCNODE_RELAY) && (flags & KTSVCNODE_FIREWALLED) && !checkinRunning_.load())
        scheduleCheckin();
    lock.lock();
    KTSVCTable* table = table_;
    lock.unlock();
    // The table lives until the destructor, which first removes this timer and waits for it, so
    // the pointer is still good without the lock.
    if (table) table->expire(onExpired, this);
    lock.lock();
    zrlog__print(kTag, ZRLOG_VERBOSE4, "--- SVC TIMER 0x%x %d %d ---!\n", flags_, unanswered_,
                 timerInterval_);
}

// --- Check-in.

void KTSVCNode::scheduleCheckin() {
    bool idle = false;
    // The exchange lets one caller through even when the timer and a RESET arrive together; the
    // others return without effect.
    if (!checkinRunning_.compare_exchange_strong(idle, true)) return;
    // The job needs its own reference, because the node could otherwise be destroyed while the job
    // waits in the pool or talks to the server. It fails only when the node is already going away.
    if (!tryUpref()) {
        checkinRunning_.store(false);
        return;
    }
    // The job ends in either runCheckin or dropCheckin, and each clears the running mark and
    // releases the reference. If the pool refuses the job, both are undone below.
    int rc = pool_ ? zrtp__doworkEx(pool_, runCheckin, dropCheckin, this)
                   : zrtp__doworkDefaultEx(runCheckin, dropCheckin, this);
    if (rc != 0) {
        checkinRunning_.store(false);
        dnref();
    }
}

int KTSVCNode::runCheckin(void* arg) {
    KTSVCNode* node = static_cast<KTSVCNode*>(arg);
    node->checkin();
    node->checkinRunning_.store(false);
    ++node->checkinCount_;
    // Must come last: this may be the final reference, and the node is gone after it.
    node->dnref();
    return 0;
}

// Called for a job the pool discards without running it. Without this the running mark would stay
// set and no further check-in could start.
void KTSVCNode::dropCheckin(void* arg) {
    KTSVCNode* node = static_cast<KTSVCNode*>(arg);
    node->checkinRunning_.store(false);
    node->dnref();
}

int KTSVCNode::callCheckin(KTRPCGeneric* rpc, const char* flagsText, const std::string& pingdata) {
    // The argument list is made of name and value pairs and ends with a null pointer.
    if (pingdata.empty())
        return KTRPCGeneric__call(rpc, "checkin", "nid", nodeIdText_, "flags", flagsText, nullptr);
    return KTRPCGeneric__call(rpc, "checkin", "nid", nodeIdText_, "flags", flagsText, "pingdata",
                              pingdata.c_str(), nullptr);
}

// Runs on a pool thread: sends the node's state to the check-in URL and applies what the reply
// names, which may be the timer period, a server for relay mode, the service's UDP address,
// provisioning flags and a relay URL. The choices below use the flags as they were at the start,
// so a change made during the call counts from the next check-in on.
void KTSVCNode::checkin() {
    KTRef<KTPKTMessage> ping(buildPing());
    uint32_t flags;
    {
        ZRMutexLock lock(mutex_);
        lastCheckinStart_ = zrtime__getTicks();
        flags = flags_;
    }
    char flagsText[16];
    snprintf(flagsText, sizeof flagsText, "0x%x", flags);
    KTRef<KTRPCGeneric> rpc(new (std::nothrow)
                                KTRPCGeneric(checkinUrl_.get(), 0, nullptr, nullptr, 0));
    if (!rpc) return;
    zrlog__print(kTag, ZRLOG_INFO, "  + SVC RPC (checkin : 0x%x)\n", flags);
    std::string data = pingData(ping.get());
    if (!data.empty())
        zrlog__print(kTag, ZRLOG_INFO, "      -- Including %d bytes of ping data:\n",
                     int(data.size()));
    int rc = callCheckin(rpc.get(), flagsText, data);
    if (rc != 0) {
        {
            // With the flag cleared, the next timer round finds a check-in due and tries again.
            ZRMutexLock lock(mutex_);
            flags_ &= ~uint32_t(KTSVCNODE_CHECKED_IN);
        }
        zrlog__print(kTag, ZRLOG_ERROR, "  + SVC RPC (checkin) Failed: %d!\n", rc);
        zrlog__print(kTag, ZRLOG_VERBOSE2, "SVC RPC (checkin) return\n");
        return;
    }
    bool provChanged = false;
    int64_t prov = 0;
    if (flags & KTSVCNODE_UDP_GIVEN) {
        zrlog__print(kTag, ZRLOG_INFO, "PROP_UDP flag was set...\n");
    } else {
        const char* period = rpc->getArgmentByName("period");
        if (period) {
            // Base 0 accepts decimal and 0x notation. Zero, unreadable or negative values fall
            // back to the default, so the timer never gets an interval below 1.
            int32_t ms = int32_t(zrstrtoul(period, nullptr, 0));
            ZRMutexLock lock(mutex_);
            period_ = ms > 0 ? ms : KTSVCNODE_DEFAULT_PERIOD_MS;
        }
        const char* pm = rpc->getArgmentByName("pmrpc");
        if ((flags & KTSVCNODE_FIREWALLED) && (flags & KTSVCNODE_PM_ALLOWED) && pm) {
            // Copied because pm points into the reply held by rpc, and checkinPM may replace that
            // object. After a successful relay check-in the arguments below are read from the new
            // server's reply, after a failed one from the first.
            std::string pmText = pm;
            checkinPM(&rpc, pmText.c_str());
        }
        applyServiceUdp(rpc->getArgmentByName("xconnudp"));
        const char* provText = rpc->getArgmentByName("provflags");
        if (provText) {
            prov = strtoll(provText, nullptr, 10);
            ZRMutexLock lock(mutex_);
            // Listeners hear of provisioning flags only when the value differs from the last one.
            // The event itself is sent further down, once the node is marked as checked in.
            if (prov != provFlags_) {
                provFlags_ = prov;
                provChanged = true;
            }
        }
        applyRelayUrl(rpc->getArgmentByName("xconnhttp"));
    }
    ZRMutexLock lock(mutex_);
    flags_ |= KTSVCNODE_CHECKED_IN;
    // The node needs both a check-in and an acknowledgement before it slows down, and they may
    // come in either order; onPingAck makes the same test from the other side.
    if (flags_ & KTSVCNODE_ACKED) setTimerLocked(period_);
    if (provChanged) {
        KTRef<KTPKTMessage> message(KTPKTMessage__new(nullptr));
        if (message) {
            message->setSInt(0, prov);
            emitLocked(message.get(), nullptr, KTSVCNODE_EVENT_PROVFLAGS);
        }
    }
    lock.unlock();
    zrlog__print(kTag, ZRLOG_VERBOSE2, "SVC RPC (checkin) return\n");
}

void KTSVCNode::checkinPM(KTRef<KTRPCGeneric>* rpc, const char* pmText) {
    uint32_t flags;
    {
        ZRMutexLock lock(mutex_);
        // Set before the ping is built, so that both the ping and the flags text tell the new
        // server that this node is in relay mode. Each failure below takes it back, and a later
        // check-in can try again.
        flags_ |= KTSVCNODE_RELAY;
        flags = flags_;
    }
    KTRef<KTPKTMessage> ping(buildPing());
    std::string data = pingData(ping.get());
    char flagsText[16];
    snprintf(flagsText, sizeof flagsText, "0x%x", flags);
    KTRef<KTURL> url;
    if (KTURL__newFromString(url.put(), pmText) != 0) {
        zrlog__print(kTag, ZRLOG_ERROR, "  + SVC RPC (PM-checkin) Failed: %d!\n", ZR_EINVAL);
        ZRMutexLock lock(mutex_);
        flags_ &= ~uint32_t(KTSVCNODE_RELAY);
        return;
    }
    KTRef<IKTURL> previous;
    {
        ZRMutexLock lock(mutex_);
        // previous is filled only when an earlier server is replaced by a different one. That
        // server gets a goodbye, whose result doesn't matter; a repeated check-in with the same
        // server sends none.
        if (!pmUrl_ || KTURL__compare(pmUrl_.get(), url.get()) != 0) {
            previous = std::move(pmUrl_);
            pmUrl_ = KTRef<IKTURL>::retain(url.get());
        }
    }
    if (previous) {
        KTRef<KTRPCGeneric> bye(new (std::nothrow)
                                    KTRPCGeneric(previous.get(), 0, nullptr, nullptr, 0));
        if (bye) KTRPCGeneric__call(bye.get(), "byebye", "nid", nodeIdText_, nullptr);
    }
    // On success this call object replaces the caller's, so the rest of the check-in works with
    // this server's reply.
    KTRef<KTRPCGeneric> pmRpc(new (std::nothrow) KTRPCGeneric(url.get(), 0, nullptr, nullptr, 0));
    int rc = pmRpc ? callCheckin(pmRpc.get(), flagsText, data) : ZR_ENOMEM;
    if (rc != 0) {
        zrlog__print(kTag, ZRLOG_ERROR, "  + SVC RPC (PM-checkin) Failed: %d!\n", rc);
        ZRMutexLock lock(mutex_);
        flags_ &= ~uint32_t(KTSVCNODE_RELAY);
        return;
    }
    *rpc = std::move(pmRpc);
}

// Takes over the service's UDP address from a check-in. A missing, unchanged or unreadable text,
// or one that isn't IPv4, leaves the present address in use.
void KTSVCNode::applyServiceUdp(const char* text) {
    if (!text) {
        zrlog__print(kTag, ZRLOG_ERROR, "xconnudp was not set\n");
        return;
    }
    {
        ZRMutexLock lock(mutex_);
        if (serviceUdpText_ == text) {
            zrlog__print(kTag, ZRLOG_INFO, "xconnudp didn't change: %s\n", text);
            return;
        }
    }
    zrlog__print(kTag, ZRLOG_INFO, "  + Service gave us new UDP node '%s'\n", text);
    zrsockaddr_s a{};
    int n = ZRSOCKADDR_LEN;
    if (zrsocket_strtoaddr(text, &a, &n) != 0 || a.family != ZRSOCKET_FAMILY_IPV4) {
        zrlog__print(kTag, ZRLOG_ERROR, "  + Failed to parse UDP node '%s'\n", text);
        return;
    }
    ZRMutexLock lock(mutex_);
    // The table and the node's own copy change in the same locked step, so the tunnel's sender
    // check and fromService can't disagree about who the service is.
    if (table_) table_->setServiceAddress(&a, n);
    serviceAddress_ = a;
    serviceAddressLength_ = n;
    serviceOnRecord_ = true;
    serviceUdpText_ = text;
    flags_ |= KTSVCNODE_UDP_KNOWN;
    // Silence from the old address says nothing about the new one, so the firewall count starts
    // over.
    unanswered_ = 0;
}

// Remembers the relay and, in relay mode, connects to it. A new URL in tunnel mode is only stored;
// the same URL in relay mode creates a client if none was created yet, and is otherwise ignored.
void KTSVCNode::applyRelayUrl(const char* text) {
    if (!text) return;
    KTRef<KTURL> url;
    if (KTURL__newFromString(url.put(), text) != 0) {
        // A relay the node cannot read leaves everything as it was.
        zrlog__print(kTag, ZRLOG_WARNING, "  + Ignoring unreadable HTTP node '%s'\n", text);
        return;
    }
    uint32_t flags;
    {
        ZRMutexLock lock(mutex_);
        flags = flags_;
        bool same = relayUrl_ && KTURL__compare(relayUrl_.get(), url.get()) == 0;
        // A relay learnt in tunnel mode still gets its client once the node turns to relay
        // mode; otherwise relay mode would go on without one.
        if (same && (!(flags & KTSVCNODE_RELAY) || (flags & KTSVCNODE_REVHTTP))) return;
        if (!same) {
            relayUrl_ = KTRef<IKTURL>::retain(url.get());
            zrlog__print(kTag, ZRLOG_INFO, "  + Service gave us new HTTP node '%s'\n", text);
        }
    }
    if (!(flags & KTSVCNODE_RELAY)) return;
    zrlog__print(kTag, ZRLOG_INFO, "  + Creating new async connection to '%s'\n", text);
    if (createReverseHTTP(url.get()) != 0) {
        zrlog__print("MAIN", ZRLOG_WARNING, "Failed to create Reverse HTTP client!\n");
        return;
    }
    ZRMutexLock lock(mutex_);
    // Set only after success, so a client that could not be created is tried again when the next
    // check-in names the same relay.
    flags_ |= KTSVCNODE_REVHTTP;
}

// --- Packets from the service.

bool KTSVCNode::fromService(const KTNodePkt_s* packet) {
    // Compares address and port with the address on record. Until there is one no packet counts as
    // the service's.
    ZRMutexLock lock(mutex_);
    return serviceOnRecord_ && packet->from &&
           zrsocket_addrportcmp(packet->from, packet->fromLength, &serviceAddress_,
                                serviceAddressLength_) == 0;
}

// Sorts packets by sender first and code second. Tunnelled data comes from other nodes and must
// match the table; all other codes are accepted only from the service's own address.
int KTSVCNode::onMessagePacket(void* context, KTNodePkt_s* packet, KTPKTMessage* message) {
    IKTNodePacketSource* source = static_cast<IKTNodePacketSource*>(context);
    // The type is the low byte and the command the high byte: type 0x12 with command 0x03 gives
    // 0x0312.
    uint16_t code = uint16_t(packet->header.type | (packet->header.command << 8));
    if (code == KTNODEPKT_RAW_IPDATA) {
        ZRMutexLock lock(mutex_);
        if (!table_ || !table_->acceptsTunnelData(packet->header.sender, packet->header.destination,
                                                  packet->from, packet->fromLength)) {
            zrlog__print(kTag, ZRLOG_MESSAGE, "Dropping IP data from '%s': not a known sender\n",
                         packet->fromText ? packet->fromText : "");
            return ZR_EACCES;
        }
        // Handed over under the lock, so that goOffline cannot close the tunnel meanwhile.
        KTRef<KTIPTun> tunnel = KTRef<KTIPTun>::retain(tunnel_.get());
        // Without a tunnel, as in relay mode or offline, the data is dropped and the packet still
        // counts as handled.
        if (tunnel) tunnel->receivePacket(packet);
        return 0;
    }
    if (!fromService(packet)) {
        zrlog__print(kTag, ZRLOG_MESSAGE,
                     "Ignoring packet 0x%04x from '%s': not the service's address\n", code,
                     packet->fromText ? packet->fromText : "");
        return ZR_EACCES;
    }
    switch (code) {
        case KTNODEPKT_SERVICE_PING:
            KTNodePkt__reply(packet, nodeId_, source, KTNODEPKT_SERVICE_PING_ACK, nullptr);
            return 0;
        case KTNODEPKT_SERVICE_CONNECT:
            if (!message) break;
            onConnect(source, packet, message);
            return 0;
        case KTNODEPKT_SERVICE_RESET:
            onReset();
            return 0;
        case KTNODEPKT_SERVICE_PING_ACK:
            onPingAck();
            return 0;
        // The service answers a probe with the same code, so a probe packet arriving here is the
        // echo of one this node sent.
        case KTNODEPKT_SERVICE_MTU_PROBE:
            onMtuAnswer(packet->header.sequence);
            return 0;
        default:
            break;
    }
    return onInvalidPacket(context, packet, message, KTNODEPKT_INVALID_UNSUPPORTED);
}

// The service announces another node. The request is answered first, then the node's id and UDP
// address are put into the table, and in the end the event listeners are told.
void KTSVCNode::onConnect(IKTNodePacketSource* source, KTNodePkt_s* packet, KTPKTMessage* message) {
    KTRef<KTPKTMessage> child(message->getMessage(0));
    if (!child) {
        onInvalidPacket(source, packet, message, KTNODEPKT_INVALID_FORMAT);
        return;
    }
    uint64_t ttl = message->getUInt(2);
    KTNodePkt__reply(packet, nodeId_, source, uint16_t(KTNODEPKT_SERVICE_CONNECT | 0x8000),
                     nullptr);
    char idText[64] = "";
    char udpText[64] = "";
    // One byte less than the buffer is offered; since the buffer starts zeroed, the text stays
    // terminated even when it fills the space.
    bool haveId = child->copyString(0, idText, sizeof idText - 1) > 0;
    bool haveUdp = child->copyString(2, udpText, sizeof udpText - 1) > 0;
    KTSVCTableEntry entry{};
    bool haveEntry = false;
    uint8_t id[16] = {};
    zrsockaddr_s a{};
    int n = ZRSOCKADDR_LEN;
    ZRMutexLock lock(mutex_);
    if (haveId && haveUdp && zruuid__parse(idText, id) == 0 &&
        zrsocket_strtoaddr(udpText, &a, &n) == 0 && table_) {
        int rc = table_->setAddress(id, &a, n);
        // A known node only gets its new address; an unknown one is added. A time to live of 0
        // leaves the entry's lifetime as the table set it.
        if (rc == ZR_ENOENT) rc = table_->addEntry(id, &a, n, nullptr);
        if (rc == 0 && ttl > 0) table_->setTTL(id, int64_t(ttl));
        haveEntry = rc == 0 && table_->lookupByNodeID(id, &entry) == 0;
    }
    // Sent even when nothing could be stored; the entry is then null and listeners have only the
    // message to go by.
    emitLocked(message, haveEntry ? &entry : nullptr, KTSVCNODE_EVENT_CONNECT);
}

void KTSVCNode::onReset() {
    {
        ZRMutexLock lock(mutex_);
        // A reset already in progress, or a check-in on its way, will bring fresh data anyway.
        // Repeated RESET packets therefore lead to one check-in, not to several.
        if ((flags_ & KTSVCNODE_RESETTING) || checkinRunning_.load()) {
            zrlog__print(kTag, ZRLOG_INFO, "Ignoring RESET as I'm already working on it.\n");
            return;
        }
    }
    zrlog__print(kTag, ZRLOG_INFO, "Got a RESET, Doing new checkin!\n");
    sendToService(KTNODEPKT_SERVICE_BYEBYE, 3);
    {
        ZRMutexLock lock(mutex_);
        // Without UDP_KNOWN the timer rounds send no pings until an address is applied again.
        // RESETTING stays set until a ping is answered, which shows that the new registration
        // works.
        flags_ &= ~uint32_t(KTSVCNODE_CHECKED_IN | KTSVCNODE_UDP_KNOWN | KTSVCNODE_ACKED);
        flags_ |= KTSVCNODE_RESETTING;
        serviceUdpText_.clear();
    }
    scheduleCheckin();
}

// An answer proves that UDP gets through in both directions, so it ends a reset, withdraws the
// firewall mark and restarts the count. If the check-in is done as well, the timer slows to the
// service's period.
void KTSVCNode::onPingAck() {
    ZRMutexLock lock(mutex_);
    flags_ &= ~uint32_t(KTSVCNODE_FIREWALLED | KTSVCNODE_RESETTING);
    flags_ |= KTSVCNODE_ACKED;
    unanswered_ = 0;
    if (flags_ & KTSVCNODE_CHECKED_IN) setTimerLocked(period_);
    emitLocked(nullptr, nullptr, KTSVCNODE_EVENT_ACK);
}

// --- The path-MTU probe. Nothing in the engine starts it.

int KTSVCNode::startMTUProbe(int msInterval) {
    // Only prepares the state and starts a timer; the first probe goes out one interval later. A
    // probe already running gives ZR_EBUSY, and without a service address there is nobody to
    // answer, hence ZR_ENOENT.
    ZRMutexLock lock(mutex_);
    if (mtuTimer_) return ZR_EBUSY;
    if (!serviceOnRecord_) return ZR_ENOENT;
    mtuSize_ = kMtuFirstSize;
    mtuTries_ = 0;
    mtuBest_ = 0;
    return zrem__newEvent(em_, &mtuTimer_, "SVC-MTU", ZREVENT_TYPE_TIMER, ZREVENT_TIME,
                          msInterval > 0 ? msInterval : 1000, ZRSOCKET_INVALID, onMtuTimer, this);
}

int KTSVCNode::pathMTU() {
    ZRMutexLock lock(mutex_);
    // A running probe has no result yet. Afterwards this is the largest size answered, or 0 if
    // none was or no probe has run.
    return mtuTimer_ ? ZR_EBUSY : mtuBest_;
}

// Each tick sends the current size once more; onMtuAnswer moves on to the next size. With 1000 ms
// and no answer at all, ticks 1 to 11 send size 550 and tick 12 ends the probe with 0.
int KTSVCNode::onMtuTimer(zrevent_s* event, int, uint32_t, int, void*) {
    KTSVCNode* node = static_cast<KTSVCNode*>(event->data);
    ZRMutexLock lock(node->mutex_);
    // The probe may have ended while this callback waited for the lock; its timer is then no
    // longer the current one.
    if (node->mtuTimer_ != event) return 0;
    if (node->mtuTries_ >= kMtuTries) {
        node->endMtuProbeLocked();
        return 0;
    }
    ++node->mtuTries_;
    int size = node->mtuSize_;
    zrsockaddr_s to = node->serviceAddress_;
    int toLength = node->serviceAddressLength_;
    // The send ends in sendToAll, which takes the lock itself, so size and address were copied
    // first.
    lock.unlock();
    KTRef<KTPKTMessage> probe(KTPKTMessage__new(nullptr));
    if (!probe) return 0;
    const std::string filler(kMtuFieldBytes, 'a');
    for (int field = 0; field < size / kMtuFieldBytes; ++field)
        probe->setCString(uint32_t(field), filler.c_str());
    // The probe's size is its sequence, which the answer echoes: an answer late for a smaller
    // probe then never counts for a bigger one.
    int rc = KTNodePkt__send(&to, node->nodeId_, static_cast<IKTNodePacketSource*>(node),
                             KTNODEPKT_SERVICE_MTU_PROBE, probe.get(), toLength, uint16_t(size));
    if (rc < 1) zrlog__print(kTag, ZRLOG_WARNING, "  + SVC UDP (MTU %d) Failed: %d!\n", size, rc);
    return 0;
}

// The service answered the probe in flight: that size gets through.
void KTSVCNode::onMtuAnswer(uint16_t sequence) {
    ZRMutexLock lock(mutex_);
    // Ignores answers after the end and repeated ones: once 550 is answered the size in flight is
    // 600, so a second echo numbered 550 changes nothing.
    if (!mtuTimer_ || sequence != mtuSize_) return;
    mtuBest_ = mtuSize_;
    if (mtuSize_ >= kMtuLastSize) {
        endMtuProbeLocked();
        return;
    }
    mtuSize_ += kMtuStep;
    // Each size gets its full number of tries. The next probe leaves with the next tick, not right
    // away.
    mtuTries_ = 0;
}

// The caller holds the lock and has checked that a probe is running. The timer is removed without
// waiting, since its callback takes the same lock and may even be the caller; the null pointer
// then marks the probe as finished.
void KTSVCNode::endMtuProbeLocked() {
    zrlog__print(kTag, ZRLOG_INFO, "  + SVC UDP path MTU: %d\n", mtuBest_);
    char text[16];
    snprintf(text, sizeof text, "%d", mtuBest_);
    // The tunnel keeps no properties: the value is offered and has no effect.
    if (tunnel_) tunnel_->setProperty("mtu", text);
    zrem__removeEvent(mtuTimer_, 0);
    zrevent__dnref(mtuTimer_);
    mtuTimer_ = nullptr;
}

int KTSVCNode::onInvalidPacket(void*, KTNodePkt_s* packet, KTPKTMessage*, int reason) {
    uint16_t code = uint16_t(packet->header.type | (packet->header.command << 8));
    if (code == KTNODEPKT_SERVICE_MTU_PROBE && fromService(packet)) {
        // A probe that came back broken ends the probe at the largest size answered whole.
        ZRMutexLock lock(mutex_);
        // Only the size in flight counts. Other invalid packets, a broken echo of an earlier size
        // included, go to the common rejection below.
        if (mtuTimer_ && packet->header.sequence == mtuSize_) {
            endMtuProbeLocked();
            return 0;
        }
    }
    return KTNodePkt__rejectInvalid(packet, reason);
}

// --- The IP tunnel's sink.

int KTSVCNode::lookupByAddress(uint32_t address, KTSVCTableEntry* out) {
    ZRMutexLock lock(mutex_);
    // Before the first bind there is no table, and the answer is the same as for an unknown
    // address.
    return table_ ? table_->lookupByAddress(address, out) : ZR_ENOENT;
}

int KTSVCNode::lookupByNodeID(const uint8_t nodeId[16], KTSVCTableEntry* out) {
    ZRMutexLock lock(mutex_);
    return table_ ? table_->lookupByNodeID(nodeId, out) : ZR_ENOENT;
}

int KTSVCNode::sendPrepared(void* packet, const zrsockaddr_s* to, int toLength) {
    // Passes the node itself as the source, so the packet isn't tied to one listener's socket.
    return KTNodePkt__fillHeader(packet, to, toLength, nodeId_,
                                 static_cast<IKTNodePacketSource*>(this));
}

// --- Creation and the free functions.

int KTSVCNode__new(IKTSVCNode** out, const char* nodeId, IKTHTTPServer* http, IKTTCPServer* tcp,
                   zrem_s* em, zrtp_s* pool, const char* serviceUrl, const char* serviceUdp,
                   const char* apiUrl, const char* fileUrl, int tunnelIndex,
                   const char* tunnelAddress, const char* deviceType, uint32_t flags,
                   const KTSVCNodeSettings& settings) {
    if (!out) return ZR_EINVAL;
    *out = nullptr;
    // The event manager is the one object the node can't do without; the pool and the TCP server
    // may be null.
    if (!em) return ZR_EINVAL;
    KTRef<KTSVCNode> node(new (std::nothrow) KTSVCNode(http, tcp, em, pool, settings));
    if (!node) return ZR_ENOMEM;
    int rc = node->init(nodeId, serviceUrl, serviceUdp, apiUrl, fileUrl, tunnelIndex, tunnelAddress,
                        deviceType, flags);
    // The local reference is dropped on the way out, which destroys a node whose init failed. The
    // caller's pointer is set only for a node that is fully set up.
    if (rc != 0) return rc;
    *out = node.release();
    return 0;
}

namespace {
// Gives null for a null pointer and for another implementation of the interface. The free
// functions below rely on this and answer ZR_EINVAL in both cases.
KTSVCNode* asNode(IKTSVCNode* node) {
    return dynamic_cast<KTSVCNode*>(node);
}
}  // namespace

int KTSVCNode__setSettings(IKTSVCNode* node, const KTSVCNodeSettings& settings) {
    KTSVCNode* n = asNode(node);
    if (!n) return ZR_EINVAL;
    n->setSettings(settings);
    return 0;
}

int KTSVCNode__lookupByAddress(IKTSVCNode* node, uint32_t address, KTSVCTableEntry* out) {
    KTSVCNode* n = asNode(node);
    return n ? n->lookupByAddress(address, out) : ZR_EINVAL;
}

int KTSVCNode__lookupByNodeID(IKTSVCNode* node, const uint8_t nodeId[16], KTSVCTableEntry* out) {
    KTSVCNode* n = asNode(node);
    return n ? n->lookupByNodeID(nodeId, out) : ZR_EINVAL;
}

int KTSVCNode__sendPrepared(IKTSVCNode* node, void* packet, const zrsockaddr_s* destination,
                            int destinationLength) {
    KTSVCNode* n = asNode(node);
    return n ? n->sendPrepared(packet, destination, destinationLength) : ZR_EINVAL;
}

int KTSVCNode__TEST_timerInterval(IKTSVCNode* node) {
    KTSVCNode* n = asNode(node);
    return n ? n->timerInterval() : ZR_EINVAL;
}

int KTSVCNode__startMTUProbe(IKTSVCNode* node, int msInterval) {
    KTSVCNode* n = asNode(node);
    return n ? n->startMTUProbe(msInterval) : ZR_EINVAL;
}

int KTSVCNode__getPathMTU(IKTSVCNode* node) {
    KTSVCNode* n = asNode(node);
    return n ? n->pathMTU() : ZR_EINVAL;
}

int KTSVCNode__TEST_checkinCount(IKTSVCNode* node) {
    KTSVCNode* n = asNode(node);
    return n ? n->checkinCount() : ZR_EINVAL;
}
