// The media server: UDN, SSDP per interface, descriptions, the "/upnpms/" handler and eventing.
#include "media/ktupnpms.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <new>
#include <system_error>
#include <thread>

#include "runtime/zrcodec.h"
#include "runtime/zrcrypto_openssl.h"
#include "runtime/zrerror.h"
#include "runtime/zrhttputil.h"
#include "runtime/zrlog.h"
#include "runtime/zrmcast.h"
#include "runtime/zrnetif.h"
#include "runtime/zrthread.h"
#include "runtime/zrthreadpool.h"
#include "vfs/ktrest.h"

// Held by shared_ptr in the server's list, while the multicast listener and the socket event carry
// its raw address. unbindInterface() therefore has to detach both before the last shared_ptr may
// go.
struct KTUPNPMSInterface {
    KTUPNPMSServer* server = nullptr;  // borrowed: the server unbinds before it goes
    zrnetif_s netif{};
    char address[24] = {};
    // The port of the TCP server's listener on this address; 0 while there is none, when
    // nothing is announced and searches look again (the engine may bind after the first export).
    std::atomic<unsigned> httpPort{0};
    int portLooks = 0;                 // on the event loop: the looks for the port so far
    std::atomic<bool> leaving{false};  // set as the interface is unbound
    // Points into the server's own udn_ array, so it is not freed here.
    const char* udn = nullptr;
    zrmcast_s* multicast = nullptr;
    // Sends the announcements and the search answers. Once unicastEvent exists, removing that
    // event also closes this socket; before that, bindInterface() closes it on its failure paths.
    zrsocket_t unicast = ZRSOCKET_INVALID;
    zrevent_s* unicastEvent = nullptr;
};

namespace {

const char kTag[] = "KTUPNPMS";
// An array rather than a pointer, because handleRequest() takes the prefix length as sizeof
// kPrefix - 1, which is 8.
const char kPrefix[] = "/upnpms/";
const char kServer[] = "XXJ/4.5.5.26 UPnP/1.0 Quillbox/4.5.5.26";
// The SSDP group as text for zrsocket_strtoaddr(). sendNotifies() spells the same address again in
// its HOST headers, so the two must change together.
const char kGroup[] = "239.255.255.250:1900";
// The engine binds its listener after the shares come up, so an interface bound first looks for
// the listener's port every 100 ms, for up to 30 s, to announce itself as soon as it can; searches
// look again whenever they come.
constexpr int kPortLookMs = 100;
constexpr int kPortLooks = 300;
const char kXmlType[] = "text/xml; charset=\"utf-8\"";

const unsigned char kIconPng[] = {
#include "media/ktupnpms_icon.inc"
};

// The six announced variants in NOTIFY order; searches answer in kSearchOrder.
enum { kRoot, kDevice, kMediaServer, kCM, kCDS, kMRR, kVariants };
// Indexed by the variant enum. The null entry stands for the one text that depends on the UDN, so
// readers must handle it: variantTexts() branches on kDevice, and answerSearch() tests for null
// before comparing.
const char* const kTypes[kVariants] = {
    "upnp:rootdevice",
    nullptr,  // "uuid:" + UDN
    "urn:schemas-upnp-org:device:MediaServer:1",
    KTUPNPMS_cmType,
    KTUPNPMS_cdsType,
    KTUPNPMS_mrrType,
};
// Has to name each variant once: one left out would still be admitted and charged to the budget,
// but sendSearchAnswers() would not send it. The difference from the NOTIFY order is that
// ContentDirectory comes before ConnectionManager.
const int kSearchOrder[kVariants] = {kRoot, kDevice, kMediaServer, kCDS, kCM, kMRR};

// The three services: path suffix, type, id.
struct Service {
    const char* suffix;
    const char* type;
    const char* id;
};
// The positions 0, 1 and 2 are the service numbers used throughout: kScpds, the soap_ servers, the
// service column of kRoutes and propertySet() rely on the same order.
const Service kServices[3] = {
    {"cm", KTUPNPMS_cmType, "urn:upnp-org:serviceId:ConnectionManager"},
    {"cds", KTUPNPMS_cdsType, "urn:upnp-org:serviceId:ContentDirectory"},
    {"mrr", KTUPNPMS_mrrType, "urn:microsoft.com:serviceId:X_MS_MediaReceiverRegistrar"},
};

// Service descriptions, from tables: an action's arguments are "in:Name:Variable" or
// "out:Name:Variable"; a state variable is "Name:type" with "+" before the name when evented.
struct Action {
    const char* name;
    // Browse and Search fill ten entries, six in and four out, which leaves one null to end the
    // list. Unused entries are null through aggregate initialization.
    const char* arguments[11];
};
// Both arrays carry no length: the actions end at an entry with a null name, the variables at a
// null pointer. Dropping either terminator sends writeScpd() past the end.
struct Scpd {
    const Action* actions;
    const char* const* variables;
};

// The last part of each argument must name an entry of the variables table below, since the
// description links them by name and nothing here checks it.
const Action kCMActions[] = {
    {"GetProtocolInfo", {"out:Source:SourceProtocolInfo", "out:Sink:SinkProtocolInfo"}},
    {"GetCurrentConnectionIDs", {"out:ConnectionIDs:CurrentConnectionIDs"}},
    {"GetCurrentConnectionInfo",
     {"in:ConnectionID:A_ARG_TYPE_ConnectionID", "out:RcsID:A_ARG_TYPE_RcsID",
      "out:AVTransportID:A_ARG_TYPE_AVTransportID", "out:ProtocolInfo:A_ARG_TYPE_ProtocolInfo",
      "out:PeerConnectionManager:A_ARG_TYPE_ConnectionManager",
      "out:PeerConnectionID:A_ARG_TYPE_ConnectionID", "out:Direction:A_ARG_TYPE_Direction",
      "out:Status:A_ARG_TYPE_ConnectionStatus"}},
    {nullptr, {}},
};
// The three entries marked "+" are the same three that propertySet() writes for service 0. A
// variable that gains or loses the mark needs the same change there.
const char* const kCMVariables[] = {"+SourceProtocolInfo:string",
                                    "+SinkProtocolInfo:string",
                                    "+CurrentConnectionIDs:string",
                                    "A_ARG_TYPE_ConnectionStatus:string",
                                    "A_ARG_TYPE_ConnectionManager:string",
                                    "A_ARG_TYPE_Direction:string",
                                    "A_ARG_TYPE_ProtocolInfo:string",
                                    "A_ARG_TYPE_ConnectionID:i4",
                                    "A_ARG_TYPE_AVTransportID:i4",
                                    "A_ARG_TYPE_RcsID:i4",
                                    nullptr};

// The four results that Browse and Search share, kept in one place so that both actions list them
// in the same order.
#define KTUPNPMS_LISTING_OUT                                               \
    "out:Result:A_ARG_TYPE_Result", "out:NumberReturned:A_ARG_TYPE_Count", \
        "out:TotalMatches:A_ARG_TYPE_Count", "out:UpdateID:A_ARG_TYPE_UpdateID"
const Action kCDSActions[] = {
    {"GetSearchCapabilities", {"out:SearchCaps:SearchCapabilities"}},
    {"GetSortCapabilities", {"out:SortCaps:SortCapabilities"}},
    {"GetSystemUpdateID", {"out:Id:SystemUpdateID"}},
    {"Browse",
     {"in:ObjectID:A_ARG_TYPE_ObjectID", "in:BrowseFlag:A_ARG_TYPE_BrowseFlag",
      "in:Filter:A_ARG_TYPE_Filter", "in:StartingIndex:A_ARG_TYPE_Index",
      "in:RequestedCount:A_ARG_TYPE_Count", "in:SortCriteria:A_ARG_TYPE_SortCriteria",
      KTUPNPMS_LISTING_OUT}},
    {"Search",
     {"in:ContainerID:A_ARG_TYPE_ObjectID", "in:SearchCriteria:A_ARG_TYPE_SearchCriteria",
      "in:Filter:A_ARG_TYPE_Filter", "in:StartingIndex:A_ARG_TYPE_Index",
      "in:RequestedCount:A_ARG_TYPE_Count", "in:SortCriteria:A_ARG_TYPE_SortCriteria",
      KTUPNPMS_LISTING_OUT}},
    {nullptr, {}},
};
#undef KTUPNPMS_LISTING_OUT
// SystemUpdateID is the one evented variable, matching what propertySet() sends for service 1.
const char* const kCDSVariables[] = {"A_ARG_TYPE_ObjectID:string",
                                     "A_ARG_TYPE_Result:string",
                                     "A_ARG_TYPE_SearchCriteria:string",
                                     "A_ARG_TYPE_BrowseFlag:string",
                                     "A_ARG_TYPE_Filter:string",
                                     "A_ARG_TYPE_SortCriteria:string",
                                     "A_ARG_TYPE_Index:ui4",
                                     "A_ARG_TYPE_Count:ui4",
                                     "A_ARG_TYPE_UpdateID:ui4",
                                     "A_ARG_TYPE_TagValueList:string",
                                     "SearchCapabilities:string",
                                     "SortCapabilities:string",
                                     "+SystemUpdateID:ui4",
                                     nullptr};

const Action kMRRActions[] = {
    {"IsAuthorized", {"in:DeviceID:A_ARG_TYPE_DeviceID", "out:Result:A_ARG_TYPE_Result"}},
    {"RegisterDevice",
     {"in:RegistrationReqMsg:A_ARG_TYPE_RegistrationReqMsg",
      "out:RegistrationRespMsg:A_ARG_TYPE_RegistrationRespMsg"}},
    {"IsValidated", {"in:DeviceID:A_ARG_TYPE_DeviceID", "out:Result:A_ARG_TYPE_Result"}},
    {nullptr, {}},
};
// No variable is marked as evented, which is why propertySet() returns an empty body for service 2
// and a subscriber to it gets no first message.
const char* const kMRRVariables[] = {"A_ARG_TYPE_DeviceID:string",
                                     "A_ARG_TYPE_Result:int",
                                     "A_ARG_TYPE_RegistrationReqMsg:bin.base64",
                                     "A_ARG_TYPE_RegistrationRespMsg:bin.base64",
                                     "AuthorizationGrantedUpdateID:ui4",
                                     "AuthorizationDeniedUpdateID:ui4",
                                     "ValidationSucceededUpdateID:ui4",
                                     "ValidationRevokedUpdateID:ui4",
                                     nullptr};

const Scpd kScpds[3] = {
    {kCMActions, kCMVariables}, {kCDSActions, kCDSVariables}, {kMRRActions, kMRRVariables}};

// Turns one service's tables into its SCPD document by cutting the table strings at their colons.
// The names go out unescaped, so the tables must not hold characters that are special in XML.
std::string writeScpd(const Scpd& scpd) {
    std::string out =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
        "<scpd xmlns=\"urn:schemas-upnp-org:service-1-0\">"
        "<specVersion><major>1</major><minor>0</minor></specVersion><actionList>";
    for (const Action* a = scpd.actions; a->name; ++a) {
        out += "<action><name>" + std::string(a->name) + "</name><argumentList>";
        for (const char* arg : a->arguments) {
            if (!arg) break;
            const char* colon1 = strchr(arg, ':');
            // "in:ObjectID:A_ARG_TYPE_ObjectID" gives the direction "in", the name "ObjectID" and
            // the variable "A_ARG_TYPE_ObjectID". Both colons must be present, because the results
            // of strchr() are used without a test.
            const char* colon2 = strchr(colon1 + 1, ':');
            out += "<argument><name>" + std::string(colon1 + 1, colon2) + "</name><direction>" +
                   std::string(arg, colon1) + "</direction><relatedStateVariable>" +
                   std::string(colon2 + 1) + "</relatedStateVariable></argument>";
        }
        out += "</argumentList></action>";
    }
    out += "</actionList><serviceStateTable>";
    for (const char* const* v = scpd.variables; *v; ++v) {
        // "+SystemUpdateID:ui4" becomes the name "SystemUpdateID" with type "ui4" and sendEvents
        // "yes"; without the plus sign it would say "no".
        const char* name = **v == '+' ? *v + 1 : *v;
        const char* colon = strchr(name, ':');
        out += std::string("<stateVariable sendEvents=\"") + (**v == '+' ? "yes" : "no") +
               "\"><name>" + std::string(name, colon) + "</name><dataType>" + (colon + 1) +
               "</dataType></stateVariable>";
    }
    out += "</serviceStateTable></scpd>\r\n";
    return out;
}

// The device name cut to `max` bytes without splitting a UTF-8 sequence.
std::string cutName(const std::string& name, size_t max) {
    if (name.size() <= max) return name;
    // Steps back while the first byte to be dropped is a continuation byte. For the bytes 61 C3 A9
    // and max 2, name[2] is A9, so end falls to 1, where C3 starts a sequence, and just "a" is
    // kept.
    size_t end = max;
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
    return name.substr(0, end);
}

// Compares the four address bytes at data[2] to data[5] and leaves out the port in data[0] and
// data[1]. Two addresses that are not both IPv4 count as different.
bool sameAddress(const zrsockaddr_s& a, const zrsockaddr_s& b) {
    return a.family == ZRSOCKET_FAMILY_IPV4 && b.family == ZRSOCKET_FAMILY_IPV4 &&
           memcmp(a.data + 2, b.data + 2, 4) == 0;
}

bool inSubnet(const zrsockaddr_s& peer, const zrnetif_s& netif) {
    if (peer.family != ZRSOCKET_FAMILY_IPV4) return false;
    for (int b = 2; b < 6; ++b)
        if ((peer.data[b] & netif.netmask.data[b]) !=
            (netif.address.data[b] & netif.netmask.data[b]))
            return false;
    return true;
}

void addressText(const zrsockaddr_s& a, char* out, size_t room) {
    snprintf(out, room, "%u.%u.%u.%u", a.data[2], a.data[3], a.data[4], a.data[5]);
}

// Case-insensitive search of `needle` in the first `size` bytes of `data`.
const char* findNoCase(const char* data, size_t size, const char* needle) {
    // The data is a received datagram without a terminator, so the loop stops while a whole needle
    // still fits. A needle longer than the data ends it before the first comparison.
    const size_t n = strlen(needle);
    for (size_t i = 0; i + n <= size; ++i)
        if (strncasecmp(data + i, needle, n) == 0) return data + i;
    return nullptr;
}

// The variant's NT (or ST) and USN texts.
void variantTexts(int variant, const char* udn, char* nt, size_t ntRoom, char* usn,
                  size_t usnRoom) {
    // For the device variant both texts are the bare "uuid:" form; the others join UDN and type
    // with "::" in the USN.
    if (variant == kDevice) {
        snprintf(nt, ntRoom, "uuid:%s", udn);
        snprintf(usn, usnRoom, "uuid:%s", udn);
    } else {
        snprintf(nt, ntRoom, "%s", kTypes[variant]);
        snprintf(usn, usnRoom, "uuid:%s::%s", udn, kTypes[variant]);
    }
}

// The port of the TCP server's listener on the interface's address (up to 32 are looked at: a
// wildcard listener counts once per interface, loopback last), or 0.
unsigned listenerPort(IKTTCPServer* tcp, const zrnetif_s& netif) {
    zrsockaddr_s listeners[32];
    int lengths[32];
    // Each entry tells the call how much room its address has, so the lengths must be set before
    // the call.
    for (int& length : lengths) length = ZRSOCKADDR_LEN;
    int n = tcp->getListenerAddresses(32, listeners, lengths);
    // The count is also held to 32, so that a larger result cannot lead past the array.
    for (int i = 0; i < n && i < 32; ++i)
        if (sameAddress(listeners[i], netif.address))
            return (unsigned(listeners[i].data[0]) << 8) | listeners[i].data[1];
    return 0;
}

// Returns 0 for error statuses too, since the request has then been answered. The zero
// Content-Length tells the client that no body follows.
int answerStatus(IKTHTTPServerResponseExt* response, int status) {
    response->setStatus(status, nullptr);
    response->setHeader("Content-Length", "0");
    return 0;
}

// A fixed document for GET (HEAD: its headers only); 405 for other methods.
int sendDocument(IKTHTTPServerRequestExt* request, IKTHTTPServerResponseExt* response,
                 const char* type, const void* data, size_t size) {
    const int method = request->getMethod();
    if (method != KTHTTP_GET && method != KTHTTP_HEAD) return answerStatus(response, 405);
    response->setHeader("Content-Type", type);
    response->setHeader("Content-Length", std::to_string(size).c_str());
    // HEAD leaves after the headers, so its Content-Length gives the size that a GET would send.
    if (method == KTHTTP_HEAD) return 0;
    // In blocks of 4096 bytes, as a stream of memory would hand them out.
    const char* p = static_cast<const char*>(data);
    for (size_t done = 0; done < size;) {
        // A document of 10000 bytes goes out as blocks of 4096, 4096 and 1808. A short write is
        // fine, as done advances by what was taken.
        const size_t block = size - done < 4096 ? size - done : 4096;
        int n = response->write(p + done, int(block));
        // A write that takes nothing would leave done unchanged and repeat forever, so 0 becomes
        // an error.
        if (n <= 0) return n < 0 ? n : ZR_EIO;
        done += size_t(n);
    }
    return 0;
}

// "<http://a.b.c.d[:port]/path>" (the first URL of a CALLBACK header) into the subscription.
bool parseCallback(const char* header, KTUPNPMSSubscription* sub) {
    // A missing header, '<' or '>' carries a null through to the one test below. On a false return
    // the subscription may already be partly filled, so the caller must discard it.
    const char* open = header ? strchr(header, '<') : nullptr;
    const char* close = open ? strchr(open, '>') : nullptr;
    if (!close) return false;
    std::string url(open + 1, close);
    if (url.compare(0, 7, "http://") != 0) return false;
    const size_t slash = url.find('/', 7);
    std::string host = url.substr(7, slash == std::string::npos ? std::string::npos : slash - 7);
    sub->callbackPath = slash == std::string::npos ? "/" : url.substr(slash);
    // Only an address: a name would be looked up, and could name any host.
    if (host.empty() || host.find_first_not_of("0123456789.:") != std::string::npos) return false;
    // The default port is written out, so callbackHost has a port both for the address conversion
    // and in the HOST header of the events.
    if (host.find(':') == std::string::npos) host += ":80";
    int length = ZRSOCKADDR_LEN;
    if (zrsocket_strtoaddr(host.c_str(), &sub->callback, &length) != 0 ||
        sub->callback.family != ZRSOCKET_FAMILY_IPV4)
        return false;
    // The path is copied into the request line of each event message, where a space, CR or LF
    // would end the path early or start a header of its own.
    for (char c : sub->callbackPath)
        if (static_cast<unsigned char>(c) <= ' ') return false;
    sub->callbackHost = host;
    return true;
}

// The event message with the service's evented variables; empty for a service that has none.
std::string propertySet(int service, uint32_t systemUpdateId) {
    std::string body;
    auto property = [&](const char* name, const std::string& value) {
        body += std::string("<e:property><") + name + ">" + KTUPNPMS__xmlEscape(value.c_str()) +
                "</" + name + "></e:property>";
    };
    // The names must stay in step with the "+" entries of the state variable tables; the values
    // are escaped, so they may hold XML characters.
    if (service == 0) {
        property("SourceProtocolInfo", KTUPNPMS_sourceProtocolInfo);
        property("SinkProtocolInfo", "");
        property("CurrentConnectionIDs", "0");
    } else if (service == 1) {
        property("SystemUpdateID", std::to_string(systemUpdateId));
    } else {
        return {};
    }
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
           "<e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\">" +
           body + "</e:propertyset>";
}

// The IPv4 address of a callback, the key of the per-subscriber bound.
uint32_t peerKey(const zrsockaddr_s& a) {
    return uint32_t(a.data[2]) << 24 | uint32_t(a.data[3]) << 16 | uint32_t(a.data[4]) << 8 |
           a.data[5];
}

// One event message: copies of everything it needs.
struct EventJob {
    // A copy, so the message can still be sent while the entry in subscriptions_ is renewed or
    // erased by another request.
    KTUPNPMSSubscription sub;
    std::string sid;
    std::string body;
};

}  // namespace

// The event messages' own sender: a few threads of its own, so that a subscriber that never
// answers holds one of them (for at most the message's waits), never a thread that serves HTTP.
class KTUPNPMSEventSender {
  public:
    KTUPNPMSEventSender() = default;
    KTUPNPMSEventSender(const KTUPNPMSEventSender&) = delete;
    KTUPNPMSEventSender& operator=(const KTUPNPMSEventSender&) = delete;
    ~KTUPNPMSEventSender() { stop(); }

    // Queues the message; false when the queue is full or the sender stopped.
    bool post(EventJob&& job) {
        std::lock_guard<std::mutex> hold(mutex_);
        // Refusing at the limit keeps the queue bounded when subscribers are slow. The caller
        // learns of it and logs the loss.
        if (stopping_ || queue_.size() >= KTUPNPMS_EVENT_QUEUE) return false;
        queue_.push_back(std::move(job));
        // Threads are made on demand: one more starts when none is waiting and the limit is not
        // reached. It blocks on mutex_ until this call is over and then finds the message in the
        // queue.
        if (idle_ == 0 && threads_.size() < KTUPNPMS_EVENT_SENDERS) {
            // A thread that cannot be made leaves the message to the ones there are.
            try {
                threads_.emplace_back([this] { run(); });
            } catch (const std::system_error& e) {
                zrlog__print(kTag, ZRLOG_WARNING, "No event sender thread: %s\n", e.what());
            }
        }
        wake_.notify_all();
        return true;
    }
    // Drops the subscription's waiting messages and cuts the one under way.
    void cancel(const std::string& sid) {
        std::lock_guard<std::mutex> hold(mutex_);
        // run() moves a message from queue_ to flights_ within one hold of mutex_, so under the
        // same lock it is found in one of the two and cannot slip between them.
        std::erase_if(queue_, [&](const EventJob& job) { return job.sid == sid; });
        for (Flight& f : flights_)
            if (f.sid == sid) cut(f);
    }
    void cancelAll() {
        std::lock_guard<std::mutex> hold(mutex_);
        queue_.clear();
        for (Flight& f : flights_) cut(f);
    }
    // Cancels everything and joins the threads. Idempotent.
    void stop() {
        std::vector<std::thread> threads;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            stopping_ = true;
            queue_.clear();
            for (Flight& f : flights_) cut(f);
            // The threads are taken out under the lock but joined after it, because run() needs
            // mutex_ to finish. A second call finds an empty vector and has nothing to join.
            threads.swap(threads_);
        }
        wake_.notify_all();
        for (auto& t : threads) t.join();
    }

  private:
    // A message under way; its socket is set while it is open, so that a cancellation can end
    // its waits at once.
    struct Flight {
        std::string sid;
        uint32_t peer = 0;
        zrsocket_t socket = ZRSOCKET_INVALID;
        bool cancelled = false;
    };

    // Requires mutex_.
    static void cut(Flight& f) {
        // The flag covers a message whose socket does not exist yet. An open socket is shut down
        // rather than closed, which ends the waits while deliver() remains the one that closes it.
        f.cancelled = true;
        if (f.socket != ZRSOCKET_INVALID) zrsocket_sysShutdown(f.socket, ZRSOCKET_SHUT_RDWR);
    }
    // Requires mutex_: the first waiting message whose subscriber is below its bound.
    std::deque<EventJob>::iterator next() {
        // A message whose subscriber is at its bound is passed over, not waited for: if A is at
        // the bound and B's message stands behind A's, B goes first. Messages for one address keep
        // their queue order when picked.
        for (auto it = queue_.begin(); it != queue_.end(); ++it) {
            auto busy = perPeer_.find(peerKey(it->sub.callback));
            if (busy == perPeer_.end() || busy->second < KTUPNPMS_EVENTS_PER_PEER) return it;
        }
        return queue_.end();
    }
    void run() {
        zrthread__setName("UPNP-EVT");
        std::unique_lock<std::mutex> hold(mutex_);
        while (!stopping_) {
            auto it = next();
            if (it == queue_.end()) {
                // Counted just around the wait, with mutex_ held at both changes, so post() sees
                // how many threads can take work.
                ++idle_;
                wake_.wait(hold);
                --idle_;
                // Going round again rechecks stopping_ and the queue, which handles spurious
                // wakeups and a message that another thread took first.
                continue;
            }
            EventJob job = std::move(*it);
            queue_.erase(it);
            const uint32_t peer = peerKey(job.sub.callback);
            // Counted before the lock is released, so another thread looking for work already sees
            // this message against the subscriber's bound.
            ++perPeer_[peer];
            // A list keeps the element in place while other threads insert and erase theirs, so
            // deliver() can hold a reference to it without the lock.
            auto flight = flights_.insert(flights_.end(), Flight{job.sid, peer});
            // The network waits happen without mutex_, otherwise one slow subscriber would block
            // post(), cancel() and the other senders.
            hold.unlock();
            deliver(job, *flight);
            hold.lock();
            // Erasing the entry at zero keeps the map down to addresses with a message under way.
            if (--perPeer_[peer] <= 0) perPeer_.erase(peer);
            flights_.erase(flight);
            wake_.notify_all();  // a subscriber may be below its bound again
        }
    }
    // Sends one event message and waits for its answer's status line, each step bounded; a
    // cancellation ends the waits. 0 or an error.
    int deliver(const EventJob& job, Flight& flight) {
        const KTUPNPMSSubscription& sub = job.sub;
        zrsocket_t s = zrsocket_socket(ZRSOCKET_FAMILY_IPV4, ZRSOCKET_STREAM, 0);
        if (s == ZRSOCKET_INVALID) return ZR_EIO;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            // A cancellation may have come between the unlocking in run() and this point. From the
            // assignment below on, cut() can reach the socket itself.
            if (flight.cancelled) {
                zrsocket_close(s);
                return ZR_ECANCELED;
            }
            flight.socket = s;
        }
        int one = 1;
        // With a non-blocking socket the waiting is done in connectWait() and poll(), which take a
        // time limit.
        zrsocket_setsockopt(s, ZRSOCKET_SOL_SOCKET, ZRSOCKET_SO_NONBLOCK, &one, 4);
        int rc = zrsocket_connect(s, &sub.callback, ZRSOCKADDR_LEN);
        if (rc == 0) rc = zrsocket_connectWait(s, KTUPNPMS_NOTIFY_WAIT_MS);
        // A cancellation that came before the connect had nothing to cut yet.
        if (rc == 0) {
            std::lock_guard<std::mutex> hold(mutex_);
            if (flight.cancelled) rc = ZR_ECANCELED;
        }
        std::string message = "NOTIFY " + sub.callbackPath +
                              " HTTP/1.1\r\nHOST: " + sub.callbackHost +
                              "\r\nCONTENT-TYPE: " + kXmlType +
                              "\r\nNT: upnp:event\r\nNTS: upnp:propchange\r\nSID: " + job.sid +
                              "\r\nSEQ: " + std::to_string(sub.seq) +
                              "\r\nCONTENT-LENGTH: " + std::to_string(job.body.size()) +
                              "\r\nCONNECTION: close\r\n\r\n" + job.body;
        // A send may take part of the message, so done moves on and the rest is polled for again.
        // The time limit applies to each wait, not to the whole message.
        for (size_t done = 0; rc == 0 && done < message.size();) {
            zrsocket_pollfd_s p{s, ZRSOCKET_POLLOUT, 0};
            if (zrsocket_poll(&p, 1, KTUPNPMS_NOTIFY_WAIT_MS) <= 0) {
                rc = ZR_ETIMEDOUT;
                break;
            }
            int n = zrsocket_send(s, message.data() + done, message.size() - done, 0);
            // A send that reports a timeout is not a failure: done stays as it is and the loop
            // polls again. Another negative result ends the loop through rc.
            if (n < 0 && n != ZR_ETIMEDOUT) rc = n;
            if (n > 0) done += size_t(n);
            if (n == 0) rc = ZR_EOF;
        }
        // Room for the start of the status line: at most 15 bytes are read, so the last one stays
        // zero and the text is terminated. The log prints 12 of them, enough for "HTTP/1.1 200".
        char status[16] = {};
        if (rc == 0) {
            zrsocket_pollfd_s p{s, ZRSOCKET_POLLIN, 0};
            // One read is enough, as the answer's text goes to the log and does not change rc.
            // There is no second attempt: run() drops the message whatever the result.
            int n = zrsocket_poll(&p, 1, KTUPNPMS_NOTIFY_WAIT_MS) > 0
                        ? zrsocket_recv(s, status, sizeof status - 1, 0)
                        : ZR_ETIMEDOUT;
            if (n <= 0) rc = n < 0 ? n : ZR_EOF;
        }
        bool cancelled = false;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            // Cleared under the lock before the close, so that cut() cannot shut down a descriptor
            // number that the system has meanwhile given to another socket.
            flight.socket = ZRSOCKET_INVALID;
            cancelled = flight.cancelled;
        }
        zrsocket_close(s);
        // Cutting the socket shows up as some send or receive error, or even as success; the flag
        // replaces it with the real reason.
        if (cancelled) rc = ZR_ECANCELED;
        zrlog__print(kTag, ZRLOG_VERBOSE, "Event %s seq %u to [%s%s]: %d \"%.12s\"\n",
                     job.sid.c_str(), sub.seq, sub.callbackHost.c_str(), sub.callbackPath.c_str(),
                     rc, status);
        return rc;
    }

    // Also taken by callers that hold the server's lock_, so the code under it must not take lock_
    // in turn.
    std::mutex mutex_;
    // Signals three things: a new message, a subscriber that may be below its bound again, and the
    // stop.
    std::condition_variable wake_;
    std::deque<EventJob> queue_;        // guarded by mutex_
    std::list<Flight> flights_;         // guarded by mutex_; stable while under way
    std::map<uint32_t, int> perPeer_;   // guarded by mutex_: messages under way per address
    std::vector<std::thread> threads_;  // guarded by mutex_
    int idle_ = 0;                      // guarded by mutex_: threads waiting for work
    bool stopping_ = false;             // guarded by mutex_
};

namespace {

// Sends the wanted variants' answers to a search from the interface's own socket.
void sendSearchAnswers(const KTUPNPMSInterface& bound, const bool* wanted,
                       const zrsockaddr_s& sender) {
    // Read once, so the answers of one burst carry the same port even if the atomic changes
    // meanwhile.
    const unsigned port = bound.httpPort;
    if (port == 0) return;
    char date[64] = "";
    zrhttp__formatDate(zrtime__getTimeMs(), date, sizeof date);
    for (int v : kSearchOrder) {
        if (!wanted[v]) continue;
        char nt[128], usn[192], message[512];
        variantTexts(v, bound.udn, nt, sizeof nt, usn, sizeof usn);
        int n = snprintf(message, sizeof message,
                         "HTTP/1.1 200 OK\r\n"
                         "CACHE-CONTROL: max-age=1800\r\n"
                         "DATE: %s\r\n"
                         "EXT:\r\n"
                         "LOCATION: http://%s:%u/upnpms/dev\r\n"
                         "SERVER: %s\r\n"
                         "ST: %s\r\n"
                         "USN: %s\r\n\r\n",
                         date, bound.address, port, kServer, nt, usn);
        // snprintf() returns the length it needed. A text that did not fit is skipped, since a cut
        // datagram would lack its closing empty line.
        if (n <= 0 || size_t(n) >= sizeof message) continue;
        // The answer goes straight to the searcher's address and port, not to the group.
        zrsocket_sendto(bound.unicast, message, size_t(n), 0, &sender, ZRSOCKADDR_LEN);
    }
}

}  // namespace

// The answers to searches: what is admitted (one burst per sender and target per window, an
// overall budget of datagrams), and the bursts that wait for their moment within the MX.
class KTUPNPMSSearchAnswers {
  public:
    KTUPNPMSSearchAnswers() = default;
    KTUPNPMSSearchAnswers(const KTUPNPMSSearchAnswers&) = delete;
    KTUPNPMSSearchAnswers& operator=(const KTUPNPMSSearchAnswers&) = delete;
    ~KTUPNPMSSearchAnswers() { stop(); }

    // On the event loop: admits the search and answers it at once (mx 0) or queues its burst.
    void take(KTUPNPMSInterface& bound, const std::string& target, const bool* wanted, int mx,
              const zrsockaddr_s& sender) {
        int count = 0;
        for (int v = 0; v < kVariants; ++v) count += wanted[v] ? 1 : 0;
        // A search for something this device does not have ends silently here and costs neither a
        // window nor budget.
        if (count == 0) return;
        char key[320];
        char from[24];
        addressText(sender, from, sizeof from);
        snprintf(key, sizeof key, "%s:%u|%s", from,
                 (unsigned(sender.data[0]) << 8) | sender.data[1], target.c_str());
        const int64_t now = zrtime__getTicks();
        std::lock_guard<std::mutex> hold(mutex_);
        if (stopping_) return;
        auto seen = windows_.find(key);
        // Control points commonly repeat a search to make up for lost datagrams. The repeats
        // within the window are dropped, because the first one is answered or already queued.
        if (seen != windows_.end() && seen->second > now) return drop(now, count, "repeated");
        if (seen == windows_.end() && windows_.size() >= KTUPNPMS_SEARCH_SENDERS) {
            // Ended windows are swept out only when the table is full, which spares the scan on
            // ordinary searches. If all of them are still running, the new searcher is turned
            // away.
            std::erase_if(windows_, [&](const auto& w) { return w.second <= now; });
            if (windows_.size() >= KTUPNPMS_SEARCH_SENDERS)
                return drop(now, count, "too many searchers");
        }
        // The budget refills continuously; milli-datagrams keep the arithmetic in integers.
        const int64_t full = int64_t(KTUPNPMS_SEARCH_ANSWERS_PER_SECOND) * 1000;
        // A datagram costs 1000 units and each elapsed millisecond adds
        // KTUPNPMS_SEARCH_ANSWERS_PER_SECOND units, so after 1000 ms one second's worth of
        // datagrams is back. The cap keeps a quiet spell from saving up more than that.
        budget_ =
            std::min(full, budget_ + (now - refilledMs_) * KTUPNPMS_SEARCH_ANSWERS_PER_SECOND);
        refilledMs_ = now;
        // A burst is admitted whole or not at all: "ssdp:all" wants six datagrams and needs 6000
        // units.
        if (budget_ < int64_t(count) * 1000) return drop(now, count, "over the answer budget");
        if (mx > 0 && pending_.size() >= KTUPNPMS_SEARCH_PENDING)
            return drop(now, count, "too many waiting");
        // Budget and window are touched after the last refusal, so a dropped search costs nothing
        // and its repeat may still be admitted.
        budget_ -= int64_t(count) * 1000;
        // The window lasts as long as the answers may be spread: 3000 ms for an MX of 3, and one
        // second for an MX of 0.
        windows_[key] = now + int64_t(std::max(mx, 1)) * 1000;
        if (mx == 0) {
            // Sent with mutex_ held, as run() does, so forget() cannot return in the middle of a
            // burst.
            sendSearchAnswers(bound, wanted, sender);
            return;
        }
        uint32_t r = 0;
        // The number merely spreads the load, so the tick is good enough when the random source
        // fails.
        if (zrcrypto__random(nullptr, &r, sizeof r) != 1) r = uint32_t(now);
        Burst burst{&bound, sender, {}};
        std::copy(wanted, wanted + kVariants, burst.wanted);
        // With an MX of 2 the delay is between 0 and 1999 ms, so the burst falls due within the
        // time the searcher waits. A multimap allows several bursts at the same tick.
        pending_.emplace(now + int64_t(r % uint32_t(mx * 1000)), burst);
        // The thread is started by the first burst that has to wait; searches with an MX of 0 do
        // not need it.
        if (!thread_.joinable()) {
            try {
                thread_ = std::thread([this] { run(); });
            } catch (const std::system_error& e) {
                zrlog__print(kTag, ZRLOG_WARNING, "No search answer thread: %s\n", e.what());
                // Without a thread nothing would take the bursts out again. The next search with a
                // delay tries to start one once more.
                pending_.clear();
                return;
            }
        }
        // The new burst may be due earlier than the one the thread is sleeping for, so it must
        // work out its wait again.
        wake_.notify_all();
    }
    // Drops what waits for the interface; on return nothing is sent on its socket any more.
    void forget(const KTUPNPMSInterface& bound) {
        std::lock_guard<std::mutex> hold(mutex_);
        std::erase_if(pending_, [&](const auto& p) { return p.second.bound == &bound; });
    }
    void stop() {
        std::thread thread;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            stopping_ = true;
            pending_.clear();
            // Moved out under the lock and joined after it, since run() needs mutex_ to see
            // stopping_. A second call finds no thread to join.
            thread.swap(thread_);
        }
        wake_.notify_all();
        if (thread.joinable()) thread.join();
    }

  private:
    struct Burst {
        KTUPNPMSInterface* bound;  // forget() removes the burst before the interface goes
        zrsockaddr_s sender;
        bool wanted[kVariants];
    };

    // Requires mutex_. One line a second at most, with what was dropped since the last.
    void drop(int64_t now, int count, const char* why) {
        // Counts datagrams that were not sent, not searches: a refused "ssdp:all" adds six.
        dropped_ += unsigned(count);
        if (now - droppedLogMs_ < 1000) return;
        zrlog__print(kTag, ZRLOG_INFO, "Search answers dropped: %u (last: %s)\n", dropped_, why);
        dropped_ = 0;
        droppedLogMs_ = now;
    }
    void run() {
        zrthread__setName("UPNP-SSDP");
        std::unique_lock<std::mutex> hold(mutex_);
        while (!stopping_) {
            if (pending_.empty()) {
                wake_.wait(hold);
                continue;
            }
            const int64_t now = zrtime__getTicks();
            // Looked up again on each round, because while the lock is released in a wait, take()
            // may add an earlier burst and forget() may erase this one.
            auto first = pending_.begin();
            if (first->first > now) {
                // Sleeps until the earliest burst is due. A notification ends the wait early, and
                // the loop then decides afresh.
                wake_.wait_for(hold, std::chrono::milliseconds(first->first - now));
                continue;
            }
            // Sent under the lock: forget() then knows no datagram is on its way.
            sendSearchAnswers(*first->second.bound, first->second.wanted, first->second.sender);
            pending_.erase(first);
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::multimap<int64_t, Burst> pending_;   // guarded by mutex_, by due tick
    std::map<std::string, int64_t> windows_;  // guarded by mutex_: sender|target to window end
    int64_t budget_ = int64_t(KTUPNPMS_SEARCH_ANSWERS_PER_SECOND) * 1000;  // guarded by mutex_
    int64_t refilledMs_ = zrtime__getTicks();                              // guarded by mutex_
    unsigned dropped_ = 0;                                                 // guarded by mutex_
    // So far in the past that the first drop is logged at once; half the minimum leaves room for
    // now - droppedLogMs_ without overflow.
    int64_t droppedLogMs_ = INT64_MIN / 2;                                 // guarded by mutex_
    std::thread thread_;                                                   // guarded by mutex_
    bool stopping_ = false;                                                // guarded by mutex_
};

namespace {

// The seconds a search's answers may be spread over: its MX, at most KTUPNPMS_MX_MAX_SECONDS; a
// search without a readable MX gets a second.
int searchWait(const char* text, size_t size) {
    // The leading newline ties the name to the start of a line, so "MX:" inside another header's
    // value does not count.
    const char* mx = findNoCase(text, size, "\nMX:");
    if (!mx) return 1;
    const char* end = text + size;
    const char* p = mx + 4;
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
    int seconds = 0, digits = 0;
    // Once the value is above the cap, further digits are consumed but no longer added, so a very
    // long number cannot overflow.
    for (; p < end && *p >= '0' && *p <= '9'; ++p, ++digits)
        if (seconds <= KTUPNPMS_MX_MAX_SECONDS) seconds = seconds * 10 + (*p - '0');
    // "MX: 3" gives 3 before the cap, while "MX: 3x" or an empty value falls back to 1. An
    // explicit 0 stays 0 and makes take() answer at once.
    if (digits == 0 || (p < end && *p != '\r' && *p != '\n' && *p != ' ' && *p != '\t')) return 1;
    return std::min(seconds, int(KTUPNPMS_MX_MAX_SECONDS));
}

int onUnicast(zrevent_s* event, int, uint32_t flags, int, void*) {
    auto* bound = static_cast<KTUPNPMSInterface*>(event->data);
    // The timer is armed while the interface has no HTTP port. A timer call leaves the socket
    // alone.
    if (flags & ZREVENT_TIME) {
        bound->server->lookForPort(*bound, event);
        return 0;
    }
    char buffer[1024];
    zrsockaddr_s sender{};
    int length = ZRSOCKADDR_LEN;
    // Nothing is expected on this socket, which exists for sending. Reading takes the datagram off
    // it; the content is not used beyond the size in the log.
    int n = zrsocket_recvfrom(bound->unicast, buffer, sizeof buffer, 0, &sender, &length);
    // ZR_ETIMEDOUT means there was nothing to read, so neither branch logs it.
    if (n < 0 && n != ZR_ETIMEDOUT)
        zrlog__print(kTag, ZRLOG_WARNING, "FAILED RECV ON IF '%s' %s\n", bound->netif.name,
                     bound->address);
    else if (n >= 0)
        zrlog__print(kTag, ZRLOG_VERBOSE, "UNICAST PACKET of size %d on IF '%s'\n", n,
                     bound->netif.name);
    return 0;
}

}  // namespace

// Builds the server without touching the network: binding starts with the first activateService().
// On failure *out stays null and the reference drops the partly built object, whose shutdown()
// allows for missing members.
int KTUPNPMSServer__new(KTUPNPMSServer** out, IKTTCPServer* tcp, IKTHTTPServer* http, zrem_s* em,
                        const char* deviceId, const KTUPNPMSSettings& settings) {
    if (!out) return ZR_EINVAL;
    *out = nullptr;
    if (!tcp || !http || !em || !deviceId || !*deviceId) return ZR_EINVAL;
    KTRef<KTUPNPMSServer> server(new (std::nothrow) KTUPNPMSServer());
    if (!server) return ZR_ENOMEM;
    server->events_.reset(new (std::nothrow) KTUPNPMSEventSender());
    server->answers_.reset(new (std::nothrow) KTUPNPMSSearchAnswers());
    if (!server->events_ || !server->answers_) return ZR_ENOMEM;
    server->tcp_ = KTRef<IKTTCPServer>::retain(tcp);
    server->http_ = KTRef<IKTHTTPServer>::retain(http);
    server->em_ = em;
    server->settings_ = settings;
    uint8_t digest[20];
    const std::string& key = settings.udnKey;
    // The same key and device id give the same UDN again, so control points recognise the server
    // after a restart. 20 is the length of a SHA-1 digest; without it there is no identity to run
    // under.
    if (zrcrypto__hmacSha1(key.data(), key.size(), deviceId, strlen(deviceId), digest) != 20)
        zrabort(__FILE__, __LINE__);
    // Takes the first 16 of the 20 bytes in the 8-4-4-4-12 layout of a UUID. They are written as
    // they are, without setting version or variant bits.
    snprintf(server->udn_, sizeof server->udn_,
             "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", digest[0],
             digest[1], digest[2], digest[3], digest[4], digest[5], digest[6], digest[7], digest[8],
             digest[9], digest[10], digest[11], digest[12], digest[13], digest[14], digest[15]);
    int rc = KTUPNPMSFeatureFactory__new(server->cds_.put());
    // In the order of kServices, because handleRequest() picks the SOAP server by service number.
    const KTRPCMethod_s* tables[3] = {KTUPNPMS_cmMethods, KTUPNPMS_cdsMethods, KTUPNPMS_mrrMethods};
    for (int i = 0; rc == 0 && i < 3; ++i) {
        rc = KTRPCServer__new(server->soap_[i].put(), tables[i], nullptr);
        // The three SOAP servers share one content object, the same one that serveFile() opens
        // objects from.
        if (rc == 0) rc = server->soap_[i]->setContextObject(server->cds_.get());
    }
    if (rc != 0) return rc;
    *out = server.release();
    return 0;
}

KTUPNPMSServer::KTUPNPMSServer() = default;

KTUPNPMSServer::~KTUPNPMSServer() {
    shutdown();
}

int KTUPNPMSServer::getifc(unsigned iid, void** out) {
    // The class has several interface bases at different addresses, so the cast must pick the
    // right one before the pointer goes out as void*. The base object id is answered through the
    // HTTP handler base.
    if (iid == KTTYPE_IID_IKTOBJ || iid == KTTYPE_IID_IKTHTTPSERVERHANDLER)
        return KTObj__answer(static_cast<IKTHTTPServerHandler*>(this), out);
    if (iid == KTTYPE_IID_IKTCORENETMGRLISTENER)
        return KTObj__answer(static_cast<IKTCoreNetMgrListener*>(this), out);
    return ZR_ENOENT;
}

int KTUPNPMSServer::onInterfaceEvent(int kind, unsigned kttype, const void* value) {
    if (kttype != KTTYPE_STRING) return 0;
    if (!value) return ZR_EINVAL;
    const char* name = static_cast<const char*>(value);
    if (kind != KTCORENETMGR_INTERFACE_UP && kind != KTCORENETMGR_INTERFACE_DOWN) return 0;
    // protocol_ is held for the whole change, so binding, unbinding and service changes run one at
    // a time. lock_ guards the lists and is taken briefly inside it; the order is protocol_ first,
    // then lock_.
    std::lock_guard<std::mutex> serial(protocol_);
    {
        std::lock_guard<std::mutex> hold(lock_);
        // Without a shared service the protocol is not running. The first activation lists the
        // interfaces itself, so the event can be dropped.
        if (shutDown_ || services_.empty()) return 0;
    }
    zrlog__print(kTag, ZRLOG_INFO, "Interface '%s' %s\n", name,
                 kind == KTCORENETMGR_INTERFACE_UP ? "up" : "down");
    if (kind == KTCORENETMGR_INTERFACE_DOWN) {
        std::vector<std::shared_ptr<KTUPNPMSInterface>> gone;
        {
            std::lock_guard<std::mutex> hold(lock_);
            std::erase_if(interfaces_, [&](const std::shared_ptr<KTUPNPMSInterface>& b) {
                if (strcmp(b->netif.name, name) != 0) return false;
                // Taken off the list under lock_ but unbound after it, because unbinding waits for
                // the event loop.
                gone.push_back(b);
                return true;
            });
        }
        for (auto& b : gone) unbindInterface(*b);
        return 0;
    }
    zrnetif_s netifs[KTUPNPMS_MAX_INTERFACES];
    const int count = std::min(zrnetif__getInterfaces(netifs, KTUPNPMS_MAX_INTERFACES),
                               int(KTUPNPMS_MAX_INTERFACES));
    for (int i = 0; i < count; ++i) {
        // One name may appear several times, once per address, so the loop goes on after a match.
        if (strcmp(netifs[i].name, name) != 0 || (netifs[i].flags & ZRNETIF_TUNNEL)) continue;
        {
            std::lock_guard<std::mutex> hold(lock_);
            // A repeated "up" must not bind an address twice, which would announce it twice. The
            // same name with another address is bound as an interface of its own.
            const bool known = std::any_of(interfaces_.begin(), interfaces_.end(),
                                           [&](const std::shared_ptr<KTUPNPMSInterface>& b) {
                                               return strcmp(b->netif.name, name) == 0 &&
                                                      memcmp(b->netif.address.data + 2,
                                                             netifs[i].address.data + 2, 4) == 0;
                                           });
            if (known) continue;
        }
        // Done without lock_, as it opens sockets and sends. The check above still holds
        // afterwards, because protocol_ keeps other changes out.
        auto bound = bindInterface(netifs[i]);
        if (!bound) continue;
        std::lock_guard<std::mutex> hold(lock_);
        interfaces_.push_back(std::move(bound));
    }
    return 0;
}

int KTUPNPMSServer::activateService(const char* serviceId, const char* name, IKTVFS* vfs) {
    if (!serviceId || !*serviceId || !vfs) return ZR_EINVAL;
    std::lock_guard<std::mutex> serial(protocol_);
    bool first = false;
    {
        std::lock_guard<std::mutex> hold(lock_);
        // A service id can be active once; a second activation is refused before a drive is added.
        if (shutDown_ || services_.count(serviceId)) return ZR_EBUSY;
        first = services_.empty();
    }
    int number = 0;
    // The drive comes first, so a failure leaves services_ untouched. An empty or missing name
    // falls back to the service id.
    int rc = cds_->addLocalDrive(name && *name ? name : serviceId, vfs, &number);
    if (rc != 0) return rc;
    {
        std::lock_guard<std::mutex> hold(lock_);
        services_[serviceId] = number;
    }
    // Starts last, so the first announcement goes out when there is a drive to browse.
    if (first) startProtocol();
    return 0;
}

int KTUPNPMSServer::deactivateService(const char* serviceId) {
    if (!serviceId) return ZR_EINVAL;
    std::lock_guard<std::mutex> serial(protocol_);
    int number = 0;
    bool last = false;
    {
        std::lock_guard<std::mutex> hold(lock_);
        auto it = services_.find(serviceId);
        if (it == services_.end()) return ZR_ENOENT;
        number = it->second;
        services_.erase(it);
        last = services_.empty();
    }
    // Needs the number saved above, since the entry in services_ is already gone. Stopping after
    // the last one keeps the protocol running exactly while something is shared.
    cds_->removeLocalDrive(number);
    if (last) stopProtocol();
    return 0;
}

void KTUPNPMSServer::shutdown() {
    std::vector<std::string> ids;
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (shutDown_) return;
        // The ids are copied because deactivateService() erases from the map and takes protocol_
        // and lock_ itself; calling it while iterating under lock_ would deadlock.
        for (auto& [id, number] : services_) ids.push_back(id);
    }
    for (auto& id : ids) deactivateService(id.c_str());
    std::lock_guard<std::mutex> serial(protocol_);
    {
        std::lock_guard<std::mutex> hold(lock_);
        shutDown_ = true;
        // Detaches the content object from the SOAP servers; the null test covers a server whose
        // construction stopped halfway.
        for (auto& soap : soap_)
            if (soap) soap->setContextObject(nullptr);
    }
    // Joined outside lock_: their threads never take it, but a request may wait on it.
    if (events_) events_->stop();
    if (answers_) answers_->stop();
}

int KTUPNPMSServer::getBoundInterfaceCount() {
    std::lock_guard<std::mutex> hold(lock_);
    return int(interfaces_.size());
}

void KTUPNPMSServer::startProtocol() {
    // Registered before the interfaces are bound, because a control point may fetch the LOCATION
    // address as soon as it sees the announcement.
    http_->registerHandler(kPrefix, this);
    zrlog__print(kTag, ZRLOG_INFO, "Firing up UPNP protocol: INTERACE MAP:\n");
    zrnetif_s netifs[KTUPNPMS_MAX_INTERFACES];
    int count = zrnetif__getInterfaces(netifs, KTUPNPMS_MAX_INTERFACES);
    if (count > KTUPNPMS_MAX_INTERFACES) count = KTUPNPMS_MAX_INTERFACES;
    for (int i = 0; i < count; ++i) {
        // SSDP never runs on the tunnel: peers behind it are not on this network.
        if (netifs[i].flags & ZRNETIF_TUNNEL) continue;
        auto bound = bindInterface(netifs[i]);
        if (!bound) continue;
        std::lock_guard<std::mutex> hold(lock_);
        interfaces_.push_back(std::move(bound));
    }
}

void KTUPNPMSServer::stopProtocol() {
    std::vector<std::shared_ptr<KTUPNPMSInterface>> bound;
    {
        std::lock_guard<std::mutex> hold(lock_);
        // Emptying the list under lock_ and unbinding after it keeps requests from waiting on
        // lock_ while the event loop lets go of the sockets.
        bound.swap(interfaces_);
        subscriptions_.clear();
        // Takes the sender's mutex inside lock_. That is the order here and in serveEvents(), and
        // the sender does not take lock_ itself.
        events_->cancelAll();
    }
    for (auto& b : bound) unbindInterface(*b);
    // Removed after the byebye messages, so the description can still be fetched while an
    // interface is announced.
    http_->unregisterHandler(kPrefix, this);
    cds_->clearAlbums();
}

// Sets up one interface: the multicast membership for searches, the sending socket, its event,
// then the announcements. A failing step undoes the earlier ones and returns null, and the callers
// go on with the next interface.
std::shared_ptr<KTUPNPMSInterface> KTUPNPMSServer::bindInterface(const zrnetif_s& netif) {
    auto bound = std::make_shared<KTUPNPMSInterface>();
    bound->server = this;
    bound->netif = netif;
    bound->udn = udn_;
    addressText(netif.address, bound->address, sizeof bound->address);
    zrlog__print(kTag, ZRLOG_INFO, "    IF: %-4.32s: %-16.16s <BOUND>\n", netif.name,
                 bound->address);
    zrsockaddr_s group{};
    int groupLength = ZRSOCKADDR_LEN;
    zrsocket_strtoaddr(kGroup, &group, &groupLength);
    int rc = zrmcast__new(&bound->multicast, em_, &netif, &group, groupLength);
    if (rc != 0) {
        zrlog__print(kTag, ZRLOG_ERROR, "FAILED CREATING MULTICAST ON IF '%s' %s: %d\n", netif.name,
                     bound->address, rc);
        return nullptr;
    }
    // The raw pointer stays valid when the shared_ptr is moved into interfaces_, since the record
    // itself does not move.
    if (zrmcast__addListener(bound->multicast, &KTUPNPMSServer::receiveMulticast, bound.get()) !=
        0) {
        zrlog__print(kTag, ZRLOG_ERROR, "FAILED EVENTING MULTICAST ON IF '%s' %s\n", netif.name,
                     bound->address);
        zrmcast__destroy(bound->multicast);
        return nullptr;
    }
    bound->unicast = zrsocket_socket(ZRSOCKET_FAMILY_IPV4, ZRSOCKET_DGRAM, 0);
    if (bound->unicast == ZRSOCKET_INVALID) {
        zrlog__print(kTag, ZRLOG_ERROR, "FAILED CREATING UNICAST ON IF '%s' %s\n", netif.name,
                     bound->address);
        zrmcast__destroy(bound->multicast);
        return nullptr;
    }
    zrsockaddr_s local = netif.address;
    // Port 0 lets the system choose a free one. The address is kept, so answers leave with this
    // interface's address as their source.
    local.data[0] = local.data[1] = 0;
    const int one = 1;
    // Single bytes to match the length of 1 passed with these two options, while the integer flag
    // goes with a length of 4.
    const uint8_t loop = 1, ttl = 2;
    if (zrsocket_bind(bound->unicast, &local, ZRSOCKADDR_LEN) != 0) {
        zrlog__print(kTag, ZRLOG_ERROR, "FAILED BINDING UNICAST ON IF '%s' %s\n", netif.name,
                     bound->address);
        zrsocket_close(bound->unicast);
        zrmcast__destroy(bound->multicast);
        return nullptr;
    }
    // Binding does not choose the egress of multicast datagrams; loop them back so that control
    // points on this host see the announcements.
    zrsocket_setsockopt(bound->unicast, ZRSOCKET_SOL_IP, ZRSOCKET_IP_MULTICAST_IF,
                        netif.address.data + 2, 4);
    zrsocket_setsockopt(bound->unicast, ZRSOCKET_SOL_IP, ZRSOCKET_IP_MULTICAST_LOOP, &loop, 1);
    zrsocket_setsockopt(bound->unicast, ZRSOCKET_SOL_IP, ZRSOCKET_IP_MULTICAST_TTL, &ttl, 1);
    zrsocket_setsockopt(bound->unicast, ZRSOCKET_SOL_SOCKET, ZRSOCKET_SO_NONBLOCK, &one, 4);
    // 0 when the listener is not up yet; the event below then carries a timer besides reading, and
    // lookForPort() takes over.
    bound->httpPort = listenerPort(tcp_.get(), netif);
    const bool portLater = bound->httpPort == 0;
    if (zrem__newEvent(em_, &bound->unicastEvent, "UPNP_UDP", ZREVENT_TYPE_SOCKET,
                       portLater ? uint32_t(ZREVENT_READ | ZREVENT_TIME) : uint32_t(ZREVENT_READ),
                       portLater ? kPortLookMs : -1, bound->unicast, onUnicast, bound.get()) != 0) {
        zrlog__print(kTag, ZRLOG_ERROR, "FAILED EVENTING UNICAST ON IF '%s' %s\n", netif.name,
                     bound->address);
        zrsocket_close(bound->unicast);
        zrmcast__destroy(bound->multicast);
        return nullptr;
    }
    // The byebye comes first so that control points drop what they remember of this UDN from an
    // earlier run. The alive that follows sends nothing while the port is 0.
    sendNotifies(*bound, false);
    sendNotifies(*bound, true);
    return bound;
}

void KTUPNPMSServer::lookForPort(KTUPNPMSInterface& bound, zrevent_s* event) {
    if (bound.httpPort == 0) bound.httpPort = listenerPort(tcp_.get(), bound.netif);
    // True also when a search found the port in the meantime through answerSearch(). That search
    // did not announce anything, so the alive messages still go out from here.
    const bool found = bound.httpPort != 0;
    if (found && !bound.leaving) sendNotifies(bound, true);
    // Turns the timer off and keeps reading, once the port is found, the interface is leaving, or
    // 300 looks at 100 ms have passed. After that, only a search looks for the port again.
    if (found || bound.leaving || ++bound.portLooks >= kPortLooks)
        zrem__updateEvent(event, ZREVENT_READ, -1);
}

void KTUPNPMSServer::unbindInterface(KTUPNPMSInterface& bound) {
    // Set before the byebye, so that a timer call on the event loop does not announce the
    // interface as alive again afterwards.
    bound.leaving = true;
    sendNotifies(bound, false);
    // Both waits return once the loop dropped the socket, so no callback sees the record after.
    // The searches go first, then their waiting answers, and only then the socket they use.
    zrmcast__destroy(bound.multicast);
    bound.multicast = nullptr;
    answers_->forget(bound);
    // Closes the unicast socket as well, which is why there is no separate close here. The byebye
    // messages and the waiting answers need it and had to be dealt with before.
    zrem__removeEvent(bound.unicastEvent, ZREVENT_REMOVE_CLOSE | ZREVENT_REMOVE_WAIT);
    zrevent__dnref(bound.unicastEvent);
    bound.unicastEvent = nullptr;
    zrlog__print(kTag, ZRLOG_INFO, "    IF: %-4.32s: %-16.16s <UNBOUND>\n", bound.netif.name,
                 bound.address);
}

void KTUPNPMSServer::sendNotifies(KTUPNPMSInterface& bound, bool alive) {
    // An alive message must carry a LOCATION with a port. A byebye has none, so it goes out
    // without one.
    if (alive && bound.httpPort == 0) return;
    zrsockaddr_s group{};
    int groupLength = ZRSOCKADDR_LEN;
    zrsocket_strtoaddr(kGroup, &group, &groupLength);
    for (int v = 0; v < kVariants; ++v) {
        char nt[128], usn[192], message[512];
        variantTexts(v, bound.udn, nt, sizeof nt, usn, sizeof usn);
        int n = alive ? snprintf(message, sizeof message,
                                 "NOTIFY * HTTP/1.1\r\n"
                                 "HOST: 239.255.255.250:1900\r\n"
                                 "CACHE-CONTROL: max-age=1800\r\n"
                                 "LOCATION: http://%s:%u/upnpms/dev\r\n"
                                 "NT: %s\r\n"
                                 "NTS: ssdp:alive\r\n"
                                 "SERVER: %s\r\n"
                                 "USN: %s\r\n\r\n",
                                 bound.address, bound.httpPort.load(), nt, kServer, usn)
                      : snprintf(message, sizeof message,
                                 "NOTIFY * HTTP/1.1\r\n"
                                 "HOST: 239.255.255.250:1900\r\n"
                                 "NT: %s\r\n"
                                 "NTS: ssdp:byebye\r\n"
                                 "USN: %s\r\n\r\n",
                                 nt, usn);
        // A message that did not fit is left out rather than sent cut; the other variants still
        // go.
        if (n <= 0 || size_t(n) >= sizeof message) continue;
        int sent = zrsocket_sendto(bound.unicast, message, size_t(n), 0, &group, groupLength);
        if (sent != n)
            zrlog__print(kTag, ZRLOG_WARNING, "NOTIFY on IF '%s' %s not sent: %d\n",
                         bound.netif.name, bound.address, sent);
    }
}

void KTUPNPMSServer::receiveMulticast(zrmcast_s*, const void* data, int size,
                                      const zrsockaddr_s* sender, int, const zrsockaddr_s*, int,
                                      void* context) {
    auto* bound = static_cast<KTUPNPMSInterface*>(context);
    const char* text = static_cast<const char*>(data);
    // Lets through searches only. NOTIFY messages arrive on the same group, among them this
    // server's own, which are looped back.
    if (!bound || !text || size < 9 || memcmp(text, "M-SEARCH ", 9) != 0) return;
    // Only senders on this interface's own network are answered.
    if (!sender || !inSubnet(*sender, bound->netif)) {
        zrlog__print(kTag, ZRLOG_VERBOSE, "M-SEARCH from outside the subnet of IF '%s' ignored\n",
                     bound->netif.name);
        return;
    }
    std::string target;
    int mx = 0;
    if (!KTUPNPMS__readSearch(text, size_t(size), &target, &mx)) return;
    bound->server->answerSearch(*bound, target.data(), target.size(), mx, sender);
}

void KTUPNPMSServer::answerSearch(KTUPNPMSInterface& bound, const char* target, size_t targetLength,
                                  int mx, const zrsockaddr_s* sender) {
    // Covers an engine whose listener came up after the timer gave up. Without a port there is no
    // LOCATION to answer with, so the search is ignored.
    if (bound.httpPort == 0) bound.httpPort = listenerPort(tcp_.get(), bound.netif);
    if (bound.httpPort == 0) return;
    const std::string st(target, targetLength);
    bool wanted[kVariants] = {};
    if (st == "ssdp:all") {
        for (bool& w : wanted) w = true;
    } else if (st.compare(0, 5, "uuid:") == 0) {
        // "uuid:" must be followed by exactly this server's UDN, in the same lower case. A search
        // for another device leaves wanted empty and take() returns silently.
        wanted[kDevice] = st.compare(5, std::string::npos, udn_) == 0;
    } else {
        // The whole text must match, version included, so a typed search yields one answer where
        // "ssdp:all" yields six.
        for (int v = 0; v < kVariants; ++v)
            if (kTypes[v] && st == kTypes[v]) wanted[v] = true;
    }
    answers_->take(bound, st, wanted, mx, *sender);
}

std::string KTUPNPMSServer::writeDeviceDescription() const {
    // Cut first and escaped after, so the limit counts the name's own bytes and cannot split an
    // entity such as "&amp;". The escaped text is then reused in three elements.
    const std::string friendly = KTUPNPMS__xmlEscape(
        cutName("Quillbox: " + settings_.deviceName, KTUPNPMS_NAME_MAX).c_str());
    const std::string maker = KTUPNPMS__xmlEscape(settings_.makerURL.c_str());
    std::string out =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
        "<root xmlns=\"urn:schemas-upnp-org:device-1-0\""
        " xmlns:dlna=\"urn:schemas-dlna-org:device-1-0\">"
        "<specVersion><major>1</major><minor>0</minor></specVersion><device>"
        "<UDN>uuid:" +
        std::string(udn_) + "</UDN><friendlyName>" + friendly +
        "</friendlyName><deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType>"
        "<manufacturer>Tessmar, Inc.</manufacturer><manufacturerURL>" +
        maker + "</manufacturerURL><modelName>Windows Media Connect Compatible (" + friendly +
        ")</modelName><modelDescription>" + friendly +
        " : UPnP Media Server</modelDescription><modelNumber>2.0</modelNumber><modelURL>" + maker +
        "</modelURL><serialNumber></serialNumber>"
        "<dlna:X_DLNADOC>DMS-1.50</dlna:X_DLNADOC>"
        "<iconList><icon><mimetype>image/png</mimetype><width>128</width><height>128</height>"
        "<depth>24</depth><url>/upnpms/icon</url></icon></iconList><serviceList>";
    // The paths are built from the suffixes, so "cds" gives /upnpms/svc_cds, evt_cds and scpd_cds.
    // These must match the prefixes in kRoutes, or the control point is sent to a 404.
    for (const Service& s : kServices)
        out += std::string("<service><serviceType>") + s.type + "</serviceType><serviceId>" + s.id +
               "</serviceId><controlURL>/upnpms/svc_" + s.suffix +
               "</controlURL><eventSubURL>/upnpms/evt_" + s.suffix +
               "</eventSubURL><SCPDURL>/upnpms/scpd_" + s.suffix + "</SCPDURL></service>";
    out += "</serviceList><presentationURL>/upnpms/icon</presentationURL></device></root>\r\n";
    return out;
}

int KTUPNPMSServer::check(IKTHTTPServerClientExt* client, IKTHTTPServerRequestExt* request) {
    zrsockaddr_s peer{};
    int length = ZRSOCKADDR_LEN;
    // A client whose address cannot be read is refused, since it cannot be placed on any network.
    if (!client || client->getPeerAddress(&peer, &length) != 0) return ZR_EACCES;
    const bool loopback = peer.family == ZRSOCKET_FAMILY_IPV4 && peer.data[2] == 127;
    // Loopback is accepted first, so control points on this host get in regardless of the LAN
    // test.
    if (loopback || KTHTTPServer__isLANClient(client, 1, ZRNETIF_TUNNEL)) return 0;
    char text[32] = "";
    zrsocket_addrtostr(&peer, 0, text, sizeof text);
    zrlog__print(kTag, ZRLOG_WARNING, "Refused %s from [%s]: not on a local network\n",
                 request ? request->getPath() : "", text);
    return ZR_EACCES;
}

int KTUPNPMSServer::handleRequest(IKTHTTPServerClientExt* client, IKTHTTPServerRequestExt* request,
                                  IKTHTTPServerResponseExt* response) {
    const char* path = request->getPath();
    // Set before the routing, so that the 404 answers carry it too.
    response->setHeader("Server", kServer);
    if (!path || strncmp(path, kPrefix, sizeof kPrefix - 1) != 0)
        return answerStatus(response, 404);
    const char* rest = path + sizeof kPrefix - 1;
    enum { kIcon, kDev, kScpd, kSvc, kEvt, kFiles };
    // Matched by prefix from top to bottom, and the first match wins. No entry is the beginning of
    // another, so the order does not matter now; a new one such as "scpd" would hide those after
    // it.
    static const struct {
        const char* prefix;
        int kind;
        int service;
    } kRoutes[] = {
        {"icon", kIcon, 0},     {"dev", kDev, 0},     {"scpd_cm", kScpd, 0}, {"scpd_cds", kScpd, 1},
        {"scpd_mrr", kScpd, 2}, {"svc_cm", kSvc, 0},  {"svc_cds", kSvc, 1},  {"svc_mrr", kSvc, 2},
        {"evt_cm", kEvt, 0},    {"evt_cds", kEvt, 1}, {"evt_mrr", kEvt, 2},  {"xfiles", kFiles, 0},
    };
    for (const auto& route : kRoutes) {
        if (strncmp(rest, route.prefix, strlen(route.prefix)) != 0) continue;
        switch (route.kind) {
            case kIcon:
                return sendDocument(request, response, "image/png", kIconPng, sizeof kIconPng);
            case kDev: {
                // Written anew for each request from the current settings, unlike the service
                // descriptions, which come from constant tables.
                const std::string doc = writeDeviceDescription();
                return sendDocument(request, response, kXmlType, doc.data(), doc.size());
            }
            case kScpd: {
                // Built once, by the first request for a service description. Initialization of a
                // function's static is thread-safe in C++, so requests arriving together wait for
                // it.
                static const std::string docs[3] = {writeScpd(kScpds[0]), writeScpd(kScpds[1]),
                                                    writeScpd(kScpds[2])};
                const std::string& doc = docs[route.service];
                return sendDocument(request, response, kXmlType, doc.data(), doc.size());
            }
            case kSvc:
                return soap_[route.service]->handleRequest(client, request, response, nullptr);
            case kEvt:
                return serveEvents(client, request, response, route.service);
            default:
                // Passes on what follows the prefix: for "/upnpms/xfiles/12/a.mp3" that is
                // "/12/a.mp3".
                return serveFile(client, request, response, rest + strlen(route.prefix));
        }
    }
    return answerStatus(response, 404);
}

int KTUPNPMSServer::serveFile(IKTHTTPServerClientExt* client, IKTHTTPServerRequestExt* request,
                              IKTHTTPServerResponseExt* response, const char* rest) {
    const int method = request->getMethod();
    // Without the slash a path such as "/upnpms/xfilesabc" would pass too, as the route matched by
    // prefix alone. The error code is returned and no status is set here.
    if (*rest != '/' || (method != KTHTTP_GET && method != KTHTTP_HEAD)) return ZR_EINVAL;
    // The id ends at the next slash or question mark, so "/12/a.mp3?x=1" opens the object "12" and
    // the rest has no part in the lookup.
    std::string id(rest + 1, strcspn(rest + 1, "/?"));
    char peer[32] = "";
    zrsockaddr_s address{};
    int length = ZRSOCKADDR_LEN;
    // The address is for the access log; if it cannot be read the field stays empty and the
    // request goes on.
    if (client->getPeerAddress(&address, &length) == 0)
        zrsocket_addrtostr(&address, 0, peer, sizeof peer);
    zrlog__print("XFILES", ZRLOG_ACCESS, "\"%s\" %s \"[%s][%s]\"\n", peer, request->getMethodName(),
                 kPrefix, id.c_str());
    KTRef<IKTVFS> vfs;
    KTRef<IKTMetadataFile> object;
    int rc = cds_->openObject(id.c_str(), vfs.put(), object.put());
    if (rc != 0) return rc;
    KTRef<IKTRESTDownloadHandler> download;
    rc = KTRESTDownloadHandler__create(download.put(), vfs.get());
    if (rc != 0) return rc;
    const char* mime = object->getMimeType();
    response->setHeader("Content-Type", mime && *mime ? mime : "application/octet-stream");
    // Filled with borrowed pointers: object and vfs are kept alive by the references in this
    // function until acceptDownload() returns.
    KTRestContext ctx;
    ctx.object = object.get();
    ctx.requestPath = request->getPath();
    ctx.client = client;
    ctx.request = request;
    ctx.response = response;
    return download->acceptDownload(&ctx);
}

int KTUPNPMSServer::serveEvents(IKTHTTPServerClientExt* client, IKTHTTPServerRequestExt* request,
                                IKTHTTPServerResponseExt* response, int service) {
    const int method = request->getMethod();
    if (method != KTHTTP_SUBSCRIBE && method != KTHTTP_UNSUBSCRIBE)
        return answerStatus(response, 405);
    const char* sidHeader = request->getHeader("SID");
    const char* nt = request->getHeader("NT");
    const char* callback = request->getHeader("CALLBACK");
    const std::string sid = sidHeader ? sidHeader : "";
    const int64_t now = zrtime__getTicks();
    const std::string timeout = "Second-" + std::to_string(int(KTUPNPMS_SUBSCRIBE_SECONDS));
    std::unique_lock<std::mutex> hold(lock_);
    // Expired subscriptions are removed whenever an event request comes in, whichever service it
    // is for. This must come before the lookup, so that an expired SID is not renewed, and before
    // the count, so that it takes no place.
    for (auto it = subscriptions_.begin(); it != subscriptions_.end();) {
        if (it->second.expiresMs > now) {
            ++it;
            continue;
        }
        events_->cancel(it->first);
        it = subscriptions_.erase(it);
    }
    auto found = sidHeader ? subscriptions_.find(sid) : subscriptions_.end();
    // A SID is good only at the event address of the service it was given for; at another one it
    // counts as unknown.
    const bool known = found != subscriptions_.end() && found->second.service == service;
    if (method == KTHTTP_UNSUBSCRIBE || sidHeader) {
        // A renewal or a cancellation names its subscription and nothing else.
        if (sidHeader && (nt || callback)) return answerStatus(response, 400);
        // Also reached by an UNSUBSCRIBE without a SID, as known is then false.
        if (!known) return answerStatus(response, 412);
        if (method == KTHTTP_UNSUBSCRIBE) {
            // Drops a message that is still waiting or under way, so the subscriber is not sent to
            // after it has left.
            events_->cancel(sid);
            subscriptions_.erase(found);
            return answerStatus(response, 200);
        }
        // Counts from now, not from the old end, so renewing early does not add up.
        found->second.expiresMs = now + KTUPNPMS_SUBSCRIBE_SECONDS * 1000LL;
        response->setHeader("SID", sid.c_str());
        response->setHeader("TIMEOUT", timeout.c_str());
        return answerStatus(response, 200);
    }
    KTUPNPMSSubscription sub;
    sub.service = service;
    sub.expiresMs = now + KTUPNPMS_SUBSCRIBE_SECONDS * 1000LL;
    zrsockaddr_s peer{};
    int length = ZRSOCKADDR_LEN;
    // The peer address is read last and needed just below. A failure in any of the four leaves
    // nothing behind, because the subscription is still a local variable.
    if (!nt || strcmp(nt, "upnp:event") != 0 || !parseCallback(callback, &sub) ||
        client->getPeerAddress(&peer, &length) != 0)
        return answerStatus(response, 412);
    // Event messages go only back to the subscriber, never to a third host it names.
    if (!sameAddress(peer, sub.callback)) {
        zrlog__print(kTag, ZRLOG_WARNING, "Refused event callback [%s]: not the subscriber\n",
                     sub.callbackHost.c_str());
        return answerStatus(response, 412);
    }
    if (subscriptions_.size() >= KTUPNPMS_SUBSCRIPTIONS) return answerStatus(response, 503);
    char uuid[40] = "";
    if (zruuid__generateString(nullptr, uuid, sizeof uuid, 0) < 0)
        return answerStatus(response, 500);
    const std::string newSid = std::string("uuid:") + uuid;
    subscriptions_[newSid] = sub;
    // The stored copy gets the number after the first message, while the local one, which goes
    // into the job below, keeps its initial value.
    subscriptions_[newSid].seq = 1;
    // Released before the answer is written, so a slow client does not hold up other event
    // requests on lock_.
    hold.unlock();
    response->setHeader("SID", newSid.c_str());
    response->setHeader("TIMEOUT", timeout.c_str());
    answerStatus(response, 200);
    // The first event message follows the answer to the subscription.
    response->finish();
    EventJob job{sub, newSid, propertySet(service, cds_->getSystemUpdateID())};
    // The registrar service has no evented variables, so its subscription stands but no message is
    // sent.
    if (job.body.empty()) return 0;
    if (!events_->post(std::move(job)))
        zrlog__print(kTag, ZRLOG_WARNING, "Event %s to [%s] dropped: too many waiting\n",
                     newSid.c_str(), sub.callbackHost.c_str());
    return 0;
}

bool KTUPNPMS__readSearch(const void* data, size_t size, std::string* target, int* mx) {
    const char* text = static_cast<const char*>(data);
    // receiveMulticast() makes the same test before calling; it is repeated here so that the
    // function holds for data from another caller.
    if (!text || size < 9 || memcmp(text, "M-SEARCH ", 9) != 0) return false;
    // The newline matters: "HOST:" contains "ST:" too and usually comes first. A search without an
    // ST line is rejected.
    const char* st = findNoCase(text, size, "\nST:");
    if (!st) return false;
    const char* end = text + size;
    const char* value = st + 4;
    while (value < end && (*value == ' ' || *value == '\t')) ++value;
    // "ST: ssdp:all" followed by CR LF gives "ssdp:all". The value also ends at the end of the
    // data, as the datagram has no terminator; spaces behind it are kept and would make the match
    // fail.
    const char* stop = value;
    while (stop < end && *stop != '\r' && *stop != '\n') ++stop;
    // Both results are optional: a null pointer skips that one.
    if (target) target->assign(value, stop);
    if (mx) *mx = searchWait(text, size);
    return true;
}
