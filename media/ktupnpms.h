// ktupnpms: the media server around the content directory: the device's UDN, SSDP on every
//   usable interface (announcements, answers to searches), the device and service descriptions,
//   the "/upnpms/" HTTP handler (descriptions, SOAP control, event subscriptions, file
//   downloads) and the list of services shown as local drives.
// Threads: activateService, deactivateService and shutdown may run on any thread except the
//   event manager's (unbinding waits for the loop to drop the sockets). SSDP datagrams are read
//   and answered on the event manager's thread from per-interface records that never change
//   after binding. A search is answered at once when its MX is 0, else later by the server's
//   answer thread, at a random moment within the MX (capped at KTUPNPMS_MX_MAX_SECONDS). HTTP
//   requests run on pool threads; event messages never do: the server's own small sender
//   (KTUPNPMS_EVENT_SENDERS threads, started on the first message) delivers them, at most
//   KTUPNPMS_EVENTS_PER_PEER at once to one subscriber address, and waits at most
//   KTUPNPMS_NOTIFY_WAIT_MS for each of connect, send and answer. A subscription that ends
//   (cancelled, expired, or the last folder withdrawn) cancels its message, waiting or under way.
// Ownership: KTUPNPMSServer__new hands out one reference. The server holds the TCP and HTTP
//   servers and the content directory; while any service is active the HTTP server holds the
//   server as the "/upnpms/" handler. The owner calls shutdown() before its last dnref.
// Errors: activateService -9 (ZR_EBUSY) for a service id already active, -6 (ZR_EINVAL) without
//   id or VFS; deactivateService -3 (ZR_ENOENT) when it is not active. Socket failures on one
//   interface are logged and leave that interface unbound.
// Access: requests are served only to peers on the subnet of a non-tunnel interface or on
//   loopback (others get 403), searches are answered only to senders inside the receiving
//   interface's subnet, and event callbacks are delivered only to the subscriber's own address.
// Search answers are bounded three ways, so a flood of searches cannot make the server flood the
//   network: one answer burst per sender (address and port) and search target within the MX
//   window (at least a second), KTUPNPMS_SEARCH_ANSWERS_PER_SECOND datagrams in all, and
//   KTUPNPMS_SEARCH_PENDING bursts waiting for their moment; what is over is dropped and counted
//   in a log line.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/kthttpifc.h"
#include "core/ktobj.h"
#include "core/ktrpcserver.h"
#include "media/ktupnpmscds.h"
#include "net/kthttpserver.h"
#include "net/kttcpserver.h"
#include "runtime/zrevent.h"
#include "vfs/ktvfs.h"

enum {
    KTUPNPMS_MAX_INTERFACES = 32,  // interfaces read when the protocol starts
    KTUPNPMS_NAME_MAX = 118,       // bytes of the friendly name, cut on a character boundary
    KTUPNPMS_SUBSCRIPTIONS = 64,   // event subscriptions kept at once
    KTUPNPMS_SUBSCRIBE_SECONDS = 1800,
    KTUPNPMS_NOTIFY_WAIT_MS = 3000,  // connect and answer waits of one event message
    KTUPNPMS_EVENT_SENDERS = 4,      // event messages under way at once, to all subscribers
    KTUPNPMS_EVENTS_PER_PEER = 2,    // ... to one subscriber address
    KTUPNPMS_EVENT_QUEUE = 64,       // event messages waiting for a sender; more are dropped
    KTUPNPMS_MX_MAX_SECONDS = 5,     // the longest spread of a search's answers
    KTUPNPMS_SEARCH_ANSWERS_PER_SECOND = 120,  // answer datagrams, all senders together
    KTUPNPMS_SEARCH_PENDING = 256,             // answer bursts waiting for their moment
    KTUPNPMS_SEARCH_SENDERS = 1024,            // sender and target pairs remembered per window
};

// Filled by the composition root.
struct KTUPNPMSSettings {
    // The device name ("devicename", else the computer name, else "sku-username").
    std::string deviceName;
    // The key of the UDN digest; the UDN is public, the key only keeps it apart from the id.
    std::string udnKey = "QBXUPNP1";
    std::string makerURL = "http://www.quillbox.example/";
};

struct KTUPNPMSInterface;
class KTUPNPMSEventSender;
class KTUPNPMSSearchAnswers;
struct zrmcast_s;
struct zrnetif_s;

enum : unsigned {
    KTTYPE_IID_IKTCORENETMGRLISTENER = 0x100000e0u,
};
enum {
    KTCORENETMGR_INTERFACE_UP = 1,
    KTCORENETMGR_INTERFACE_DOWN = 2,
};

// What a network manager tells its listeners: an interface came up or went down. This platform
// has no network manager, so nothing sends these yet; a listener acts on them when told.
class IKTCoreNetMgrListener : public IKTObj {
  public:
    // kind: KTCORENETMGR_INTERFACE_UP or _DOWN; the value is the interface's name when kttype is
    // KTTYPE_STRING, and an event of any other type is not taken. 0, also for an event not
    // taken; -6 (ZR_EINVAL) for a text event without its text.
    virtual int onInterfaceEvent(int kind, unsigned kttype, const void* value) = 0;
};

// One event subscription: where its messages go and until when.
struct KTUPNPMSSubscription {
    int service = 0;  // 0 connection manager, 1 content directory, 2 registrar
    zrsockaddr_s callback{};
    std::string callbackPath;
    std::string callbackHost;  // "a.b.c.d:port", the Host header of its messages
    int64_t expiresMs = 0;     // zrtime__getTicks
    uint32_t seq = 0;
};

class KTUPNPMSServer : public KTObjImpl<IKTHTTPServerHandler, IKTCoreNetMgrListener> {
  public:
    // IKTObj, IKTHTTPServerHandler, and the listener face (KTTYPE_IID_IKTCORENETMGRLISTENER).
    int getifc(unsigned iid, void** out) override;
    // -17 (ZR_EACCES) unless the peer is on loopback or a LAN subnet of a non-tunnel interface.
    int check(IKTHTTPServerClientExt* client, IKTHTTPServerRequestExt* request) override;
    int handle(IKTHTTPServerClientExt* client, IKTHTTPServerRequestExt* request,
               IKTHTTPServerResponseExt* response) override {
        return handleRequest(client, request, response);
    }

    // Shows the service's VFS as a local drive named `name`; the first active service binds
    // "/upnpms/" and every usable interface and announces the device on each.
    int activateService(const char* serviceId, const char* name, IKTVFS* vfs);
    // The last one withdraws the device (byebye) and unbinds everything.
    int deactivateService(const char* serviceId);
    // Deactivates what is still active and detaches the SOAP servers. Idempotent.
    void shutdown();
    // While any service is active: an interface up is bound and announced on (each of its IPv4
    // addresses not bound yet, unless it is the tunnel), one down is withdrawn (byebye) and
    // unbound. Taken on any thread but the event manager's, as activation.
    int onInterfaceEvent(int kind, unsigned kttype, const void* value) override;

    const char* getUDN() const { return udn_; }
    // Borrowed for the server's life.
    KTUPNPMSFeatureFactory* getContentDirectory() const { return cds_.get(); }
    // Interfaces bound now.
    int getBoundInterfaceCount();
    // On the event loop, at the time-out of the unicast event of an interface bound before the
    // engine's listener: looks for the listener's port again, and announces the interface once
    // it is there.
    void lookForPort(KTUPNPMSInterface& bound, zrevent_s* event);

  private:
    friend int KTUPNPMSServer__new(KTUPNPMSServer** out, IKTTCPServer* tcp, IKTHTTPServer* http,
                                   zrem_s* em, const char* deviceId,
                                   const KTUPNPMSSettings& settings);
    KTUPNPMSServer();
    ~KTUPNPMSServer() override;

    int handleRequest(IKTHTTPServerClientExt* client, IKTHTTPServerRequestExt* request,
                      IKTHTTPServerResponseExt* response);
    void startProtocol();
    void stopProtocol();
    std::shared_ptr<KTUPNPMSInterface> bindInterface(const zrnetif_s& netif);
    void unbindInterface(KTUPNPMSInterface& bound);
    static void receiveMulticast(zrmcast_s* receiver, const void* data, int size,
                                 const zrsockaddr_s* sender, int senderLength,
                                 const zrsockaddr_s* group, int groupLength, void* context);
    void answerSearch(KTUPNPMSInterface& bound, const char* target, size_t targetLength, int mx,
                      const zrsockaddr_s* sender);
    void sendNotifies(KTUPNPMSInterface& bound, bool alive);
    std::string writeDeviceDescription() const;
    int serveFile(IKTHTTPServerClientExt* client, IKTHTTPServerRequestExt* request,
                  IKTHTTPServerResponseExt* response, const char* rest);
    int serveEvents(IKTHTTPServerClientExt* client, IKTHTTPServerRequestExt* request,
                    IKTHTTPServerResponseExt* response, int service);

    // Serialises activation, deactivation and shutdown; held while interfaces are bound and
    // unbound, which waits for the event loop, so nothing on the loop may take it.
    std::mutex protocol_;
    std::mutex lock_;
    KTRef<IKTTCPServer> tcp_;
    KTRef<IKTHTTPServer> http_;
    zrem_s* em_ = nullptr;
    KTUPNPMSSettings settings_;
    char udn_[48] = {};
    KTRef<KTUPNPMSFeatureFactory> cds_;
    KTRef<KTRPCServer> soap_[3];                                  // cm, cds, mrr
    std::map<std::string, int> services_;                         // guarded by lock_: drive numbers
    std::vector<std::shared_ptr<KTUPNPMSInterface>> interfaces_;  // guarded by lock_
    std::map<std::string, KTUPNPMSSubscription> subscriptions_;   // guarded by lock_
    bool shutDown_ = false;                                       // guarded by lock_
    // Both have locks of their own, taken after lock_ and never around it.
    std::unique_ptr<KTUPNPMSEventSender> events_;
    std::unique_ptr<KTUPNPMSSearchAnswers> answers_;
};

// 0 and a server with one reference in *out, null after a failure: -6 (ZR_EINVAL) without a
// TCP server, HTTP server, event manager or device id; -19 (ZR_ENOMEM). The same device id and
// key give the same UDN on every start.
int KTUPNPMSServer__new(KTUPNPMSServer** out, IKTTCPServer* tcp, IKTHTTPServer* http, zrem_s* em,
                        const char* deviceId, const KTUPNPMSSettings& settings);

// Reads a search datagram (network input, any bytes): true when it begins with "M-SEARCH " and
// has an ST header (found in any case), with its value (up to the line's end) in *target and in
// *mx the seconds its answers may be spread over: its MX, at most KTUPNPMS_MX_MAX_SECONDS, one
// when it has none or one that is no number. Either out may be null.
bool KTUPNPMS__readSearch(const void* data, size_t size, std::string* target, int* mx);
