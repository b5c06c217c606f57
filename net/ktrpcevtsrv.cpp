// The long-poll event server: sinks, filters, held requests, wake jobs and the sink check.
#include "net/ktrpcevtsrv.h"

#include <strings.h>

#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "net/kthttpserver.h"
#include "runtime/zrcodec.h"
#include "runtime/zrcrypto_openssl.h"
#include "runtime/zrevent.h"
#include "runtime/zrlog.h"
#include "runtime/zrsocket.h"
#include "runtime/zrthread.h"
#include "runtime/zrthreadpool.h"

namespace {

const char* const kTag = "EVTSRV";
// The single fault the sink methods use for an unknown sink, a full sink table, a peek that finds
// nothing, and a client whose socket can't be taken, so the caller can't tell these cases apart by
// the code.
const int kFaultSink = KTFAULT_NOT_AVAILABLE;
// clang-format off
const char* const kNoSocket = "Event Sink [%s] doesn't have an open socket - check to see if it's been used recently";
// Both %lli fields need a long long, hence the casts of the int64_t values where this text is
// printed.
const char* const kUnused = "Event Sink [%s] hasn't been used in %lli ms [%lli ms max timeout] - flagging for removal!";
// clang-format on

const char* str(IKTStr* s) {
    return s && s->getString() ? s->getString() : nullptr;
}
// For log lines with %s: a null object or a null string becomes "", so that printf-style
// formatting never gets a null pointer.
const char* shown(IKTStr* s) {
    const char* t = str(s);
    return t ? t : "";
}
// Null text gives an empty reference rather than a string object; the filters and events rely on
// this to mean "not specified". The constructor takes over the reference that comes with new,
// whereas KTRef::retain adds one.
KTRef<IKTStr> newStr(const char* text) {
    return text ? KTRef<IKTStr>(new KTStrHeap(text)) : KTRef<IKTStr>();
}

// One posted event, shared by every sink it is queued on.
class Event : public KTObjImpl<IKTObj> {
  public:
    // No extra reference trick is needed for sharing: postEvent fills the fields before it offers
    // the event, and afterwards the sinks only read them, so the event itself needs no lock.
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ) return KTObj__answer(static_cast<IKTObj*>(this), out);
        return ZR_ENOENT;
    }
    KTRef<IKTStr> deviceId, serviceId, domain;
    KTRef<IKTObj> value;
};

// A missing value on either side passes. A sink without a device filter gets events of every
// device, and an event posted without a device id also reaches sinks that filter on one.
bool idPasses(IKTStr* filter, IKTStr* value) {
    const char* f = str(filter);
    const char* v = str(value);
    return !f || !v || strcmp(f, v) == 0;
}

// "ktcore" passes "ktcore" and "ktcore.status.change", not "ktcoreX" nor "core.x".
bool domainPasses(IKTStr* filter, IKTStr* value) {
    const char* f = str(filter);
    const char* v = str(value);
    if (!f || !v) return true;
    // Reading v[n] is within bounds because strncmp has already matched n characters. With filter
    // "ktcore" n is 6: "ktcore.status.change" has '.' at index 6 and passes, "ktcoreX" has 'X'
    // there and fails.
    size_t n = strlen(f);
    return strncmp(f, v, n) == 0 && (v[n] == '\0' || v[n] == '.');
}

// One client's event queue together with the socket of its waiting request, if there is one.
// getEvent calls take first and, if that yields nothing, hold; postEvent calls offer and then has
// wake run on a pool thread. Methods lock the sink's own mutex, which may be taken while the
// server's mutex is held; no sink method takes the server's mutex, and that order must stay so to
// avoid a deadlock.
class KTRPCEventSink : public KTObjImpl<IKTObj> {
  public:
    explicit KTRPCEventSink(std::string id) : id_(std::move(id)) {
        zrmutex__new_named(&mutex_, "ktrpcevtsrv");
        // Counts creation as a use, so a sink whose client has not polled yet still gets the full
        // timeout before the sink check drops it.
        lastUsed_ = zrtime__getTicks();
    }
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ) return KTObj__answer(static_cast<IKTObj*>(this), out);
        return ZR_ENOENT;
    }
    const std::string& id() const { return id_; }

    // Replaces all three filters at once: an argument left out clears its filter. An update
    // carrying only "domain" therefore removes an earlier "deviceid" filter. Events already queued
    // stay, since filters are applied in offer and not in take.
    void setFilters(IKTRPCEnvelope* args) {
        ZRMutexLock lock(mutex_);
        deviceId_ = newStr(args->getArgument("deviceid"));
        serviceId_ = newStr(args->getArgument("serviceid"));
        domain_ = newStr(args->getArgument("domain"));
    }
    // Queues a matching event; answers true when a held client must be woken.
    bool offer(Event* e) {
        ZRMutexLock lock(mutex_);
        if (!idPasses(deviceId_.get(), e->deviceId.get()) ||
            !idPasses(serviceId_.get(), e->serviceId.get()) ||
            !domainPasses(domain_.get(), e->domain.get()))
            return false;
        // A full queue keeps its older events and drops the new one for this sink alone; other
        // sinks still get it. This bounds the memory held for a client that has stopped polling.
        if (queue_.size() >= KTRPCEVT_QUEUE_MAX) return false;
        queue_.push_back(KTRef<Event>::retain(e));
        // False does not mean the event was refused: it is also the answer when the event was
        // queued but no client is waiting, in which case the next getEvent picks it up.
        return waiting_ != ZRSOCKET_INVALID;
    }
    // Hands out the oldest event, or an empty reference when there is none. The use time is
    // refreshed in both cases, because an empty poll also shows that the client is alive.
    KTRef<Event> take() {
        ZRMutexLock lock(mutex_);
        lastUsed_ = zrtime__getTicks();
        if (queue_.empty()) return {};
        KTRef<Event> e = std::move(queue_.front());
        queue_.pop_front();
        return e;
    }
    // Holds the client's socket; an earlier held one is closed. An event that came in meanwhile
    // wakes the client at once.
    void hold(zrsocket_t socket, KTRef<IKTHTTPServer> server) {
        zrsocket_t earlier = ZRSOCKET_INVALID;
        zrsocket_t now = ZRSOCKET_INVALID;
        {
            ZRMutexLock lock(mutex_);
            earlier = waiting_;
            waiting_ = ZRSOCKET_INVALID;
            waitingServer_.reset();
            // Closes the gap between take and hold in getEvent. If an event is offered after take
            // found nothing but before this lock, offer saw no waiting socket and scheduled no
            // wake; without this second look the client would sit on a held request with an event
            // already queued.
            if (!queue_.empty()) {
                now = socket;
            } else {
                waiting_ = socket;
                waitingServer_ = std::move(server);
            }
        }
        // Sockets are closed after the lock is released, so a close can't delay threads that are
        // offering events to this sink. Either variable may still be ZRSOCKET_INVALID here.
        zrsocket_close(earlier);
        zrsocket_close(now);
    }
    // Ends a held request by closing its connection.
    void wake() {
        zrsocket_t socket;
        KTRef<IKTHTTPServer> server;
        {
            ZRMutexLock lock(mutex_);
            socket = waiting_;
            waiting_ = ZRSOCKET_INVALID;
            // Moved to a local so that the server reference is dropped after the socket is closed
            // and outside the lock.
            server = std::move(waitingServer_);
            if (socket != ZRSOCKET_INVALID) lastUsed_ = zrtime__getTicks();
        }
        zrsocket_close(socket);
    }
    // The sink check: true when the sink should go (no held client and unused too long).
    bool expired(int64_t timeoutMs) {
        ZRMutexLock lock(mutex_);
        if (waiting_ != ZRSOCKET_INVALID) {
            zrsocket_pollfd_s p = {waiting_, 0x1b, 0};
            // The timeout of 0 makes this a pure look at the socket. It must not block, because
            // validate calls this method with the server's mutex held, which would stall posting
            // and the sink methods.
            if (zrsocket_poll(&p, 1, 0) <= 0) return false;  // still held: in use
            zrlog__print(kTag, ZRLOG_INFO, "Event Sink [%s]: client has closed socket %lu",
                         id_.c_str(), (unsigned long)(uintptr_t)waiting_);
            char buf[256];
            // A result of 0 is the peer's orderly close; only then is the socket given up and the
            // idle time examined below.
            if (zrsocket_recv(waiting_, buf, sizeof buf, 0) != 0) return false;
            zrsocket_close(waiting_);
            waiting_ = ZRSOCKET_INVALID;
            waitingServer_.reset();
        }
        zrlog__print(kTag, ZRLOG_INFO, kNoSocket, id_.c_str());
        int64_t idle = zrtime__getTicks() - lastUsed_;
        // The limit itself still counts as in use: with a timeout of 60000 ms a sink idle for
        // exactly 60000 ms stays, and one idle for 60001 ms goes.
        if (idle <= timeoutMs) return false;
        zrlog__print(kTag, ZRLOG_INFO, kUnused, id_.c_str(), (long long)idle, (long long)timeoutMs);
        return true;
    }

  private:
    // Private, so a sink ends only through its reference count. A request still held at that point
    // is ended by closing its socket, which is how removeSink and shutdown release waiting
    // clients.
    ~KTRPCEventSink() override {
        zrsocket_close(waiting_);
        zrmutex__destroy(mutex_);
    }

    std::string id_;
    zrmutex_s* mutex_ = nullptr;
    KTRef<IKTStr> deviceId_, serviceId_, domain_;  // guarded by mutex_
    // Bounded by KTRPCEVT_QUEUE_MAX in offer.
    std::deque<KTRef<Event>> queue_;               // guarded by mutex_
    int64_t lastUsed_;                             // guarded by mutex_
    // While valid, the sink owns this socket and must close it exactly once; each path that closes
    // it first sets this to invalid or is the destructor. It is set only when the queue is empty.
    zrsocket_t waiting_ = ZRSOCKET_INVALID;        // guarded by mutex_
    KTRef<IKTHTTPServer> waitingServer_;           // guarded by mutex_
};

// Takes over the reference that postEvent added for the job, so the sink stays alive during wake
// even if it was removed from the server in the meantime.
int wakeJob(void* arg) {
    KTRef<KTRPCEventSink> sink(static_cast<KTRPCEventSink*>(arg));
    sink->wake();
    return 0;
}
// Counterpart of wakeJob for a job that is discarded without running: it gives back the job's
// reference and wakes nobody.
void dropJob(void* arg) {
    static_cast<KTRPCEventSink*>(arg)->dnref();
}

// Keeps the sinks by id and serves them through an RPC server whose context object is this
// instance. RPC calls arrive via handle, go through the method table and withServer, and end in
// createSink, updateSink, removeSink or getEvent, while postEvent feeds the sinks and a timer runs
// validate. The RPC server and this object hold each other, so shutdown must be called or the
// reference count can't reach zero.
class KTRPCEventServer : public KTObjImpl<IKTRPCEventServer> {
  public:
    KTRPCEventServer(zrem_s* em, zrtp_s* pool, const KTRPCEventServerSettings& settings)
        : em_(em), pool_(pool), settings_(settings) {
        zrmutex__new_named(&mutex_, "ktrpcevtsrv");
        zrcrypto__init(&crypto_);
    }
    int start(IKTRPCACL* acl);

    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ || iid == KTTYPE_IID_IKTHTTPSERVERHANDLER)
            return KTObj__answer(static_cast<IKTRPCEventServer*>(this), out);
        return ZR_ENOENT;
    }
    int check(IKTHTTPServerClientExt* client, IKTHTTPServerRequestExt* request) override {
        // The reference is copied under the lock and the call made without it: the sink methods
        // reached from here lock mutex_ themselves. After shutdown the copy is empty and the
        // answer is ZR_EINVAL.
        KTRef<KTRPCServer> rpc = rpcServer();
        return rpc ? rpc->check(client, request) : int(ZR_EINVAL);
    }
    int handle(IKTHTTPServerClientExt* client, IKTHTTPServerRequestExt* request,
               IKTHTTPServerResponseExt* response) override {
        KTRef<KTRPCServer> rpc = rpcServer();
        return rpc ? rpc->handle(client, request, response) : int(ZR_EINVAL);
    }
    int shutdown() override;
    int postEvent(IKTStr* deviceId, IKTStr* serviceId, IKTStr* domain, IKTObj* value) override;
    int postEventText(const char* deviceId, const char* serviceId, const char* domain,
                      IKTObj* value) override {
        return postEvent(newStr(deviceId).get(), newStr(serviceId).get(), newStr(domain).get(),
                         value);
    }
    int postEventTextValue(const char* deviceId, const char* serviceId, const char* domain,
                           const char* value) override {
        KTRef<IKTStr> v = newStr(value);
        return postEventText(deviceId, serviceId, domain, v.get());
    }

    // RPC methods.
    int createSink(IKTRPCEnvelope* request, IKTRPCEnvelope* response);
    int updateSink(IKTRPCEnvelope* request);
    int removeSink(IKTRPCEnvelope* request);
    int getEvent(IKTRPCContext* context, IKTRPCEnvelope* request, IKTRPCEnvelope* response);
    void validate();

  private:
    ~KTRPCEventServer() override {
        // Stops the timer before any member goes, since its callback uses a plain pointer to this
        // object.
        removeTimer();
        sinks_.clear();
        zrcrypto__cleanup(crypto_);
        zrmutex__destroy(mutex_);
    }
    KTRef<KTRPCServer> rpcServer() {
        ZRMutexLock lock(mutex_);
        return rpc_;
    }
    // Returns a counted reference, so the caller can use the sink without the server's lock even
    // while another thread removes it. A null id is treated like an unknown one.
    KTRef<KTRPCEventSink> find(const char* id) {
        ZRMutexLock lock(mutex_);
        auto it = id ? sinks_.find(id) : sinks_.end();
        return it == sinks_.end() ? KTRef<KTRPCEventSink>() : it->second;
    }
    void removeTimer() {
        zrevent_s* timer = nullptr;
        {
            ZRMutexLock lock(mutex_);
            // Swapping under the lock lets exactly one caller get the timer, so shutdown followed
            // by the destructor removes it once. The removal runs unlocked because it waits, and a
            // running callback needs mutex_ in validate; waiting with the lock held would
            // deadlock.
            std::swap(timer, timer_);
        }
        if (!timer) return;
        zrem__removeEvent(timer, ZREVENT_REMOVE_WAIT);
        zrevent__dnref(timer);
    }
    static int onTimer(zrevent_s* event, int, uint32_t, int, void*) {
        static_cast<KTRPCEventServer*>(event->data)->validate();
        return 0;
    }

    // The event manager and the pool are borrowed: no reference is taken or released here, so both
    // must stay valid for as long as this server uses them.
    zrem_s* em_;
    zrtp_s* pool_;
    KTRPCEventServerSettings settings_;
    zrmutex_s* mutex_ = nullptr;
    zrcrypto_s* crypto_ = nullptr;
    KTRef<KTRPCServer> rpc_;                              // guarded by mutex_
    std::map<std::string, KTRef<KTRPCEventSink>> sinks_;  // guarded by mutex_
    zrevent_s* timer_ = nullptr;                          // guarded by mutex_
};

// Runs f on the event server of the exchange (the RPC server's context object, set at
// creation), held for the call; after a shutdown there is none and the call answers 806.
template <class F>
int withServer(IKTRPCContext* context, F f) {
    // The two casts at the end retrace the one in start, where this object was stored as an
    // IKTRPCEventServer. Another type of context object would make the downcast undefined.
    KTRef<IKTObj> object(context->getServerObject());
    if (!object) return kFaultSink;
    return f(static_cast<KTRPCEventServer*>(static_cast<IKTRPCEventServer*>(object.get())));
}

int methodVersion(const KTRPCMethod_s*, IKTRPCContext*, IKTRPCEnvelope*, IKTRPCEnvelope* out) {
    out->setString("version", "WIN32 RARAZUV - 4.5.5.26");
    return 0;
}
int methodCreate(const KTRPCMethod_s*, IKTRPCContext* c, IKTRPCEnvelope* in, IKTRPCEnvelope* out) {
    return withServer(c, [&](KTRPCEventServer* s) { return s->createSink(in, out); });
}
int methodUpdate(const KTRPCMethod_s*, IKTRPCContext* c, IKTRPCEnvelope* in, IKTRPCEnvelope*) {
    return withServer(c, [&](KTRPCEventServer* s) { return s->updateSink(in); });
}
int methodRemove(const KTRPCMethod_s*, IKTRPCContext* c, IKTRPCEnvelope* in, IKTRPCEnvelope*) {
    return withServer(c, [&](KTRPCEventServer* s) { return s->removeSink(in); });
}
int methodGetEvent(const KTRPCMethod_s*, IKTRPCContext* c, IKTRPCEnvelope* in,
                   IKTRPCEnvelope* out) {
    return withServer(c, [&](KTRPCEventServer* s) { return s->getEvent(c, in, out); });
}

// Every method takes the valtoken from the header or cookie, so the access check can see it.
#define KTRPCEVT_VALTOKEN \
    { "valtoken", nullptr, KTRPCARG_FROMHEADER, nullptr }
// Argument lists and the method table have no length; an entry with a null name ends each of them
// and must stay last.
const KTRPCArgument_s kNoArgs[] = {KTRPCEVT_VALTOKEN, {nullptr, nullptr, 0, nullptr}};
const KTRPCArgument_s kCreateArgs[] = {{"deviceid", nullptr, 0, nullptr},
                                       {"serviceid", nullptr, 0, nullptr},
                                       {"domain", nullptr, 0, nullptr},
                                       KTRPCEVT_VALTOKEN,
                                       {nullptr, nullptr, 0, nullptr}};
// "esinkid" is marked as required because updateSink and removeSink turn it into a std::string key
// without a null check; only find does one.
const KTRPCArgument_s kUpdateArgs[] = {{"esinkid", nullptr, KTRPCARG_REQUIRED, nullptr},
                                       {"deviceid", nullptr, 0, nullptr},
                                       {"serviceid", nullptr, 0, nullptr},
                                       {"domain", nullptr, 0, nullptr},
                                       KTRPCEVT_VALTOKEN,
                                       {nullptr, nullptr, 0, nullptr}};
const KTRPCArgument_s kSinkArgs[] = {{"esinkid", nullptr, KTRPCARG_REQUIRED, nullptr},
                                     KTRPCEVT_VALTOKEN,
                                     {nullptr, nullptr, 0, nullptr}};
const KTRPCArgument_s kGetArgs[] = {{"esinkid", nullptr, KTRPCARG_REQUIRED, nullptr},
                                    {"peek", nullptr, 0, nullptr},
                                    KTRPCEVT_VALTOKEN,
                                    {nullptr, nullptr, 0, nullptr}};
// A new RPC method needs an entry here, an argument list and a function that reaches the server
// through withServer. The access rule receives the entry and uses its name.
const KTRPCMethod_s kMethods[] = {
    {"getVersion", 0, kNoArgs, methodVersion},
    {"createEventSink", 0, kCreateArgs, methodCreate},
    {"updateEventSink", 0, kUpdateArgs, methodUpdate},
    {"removeEventSink", 0, kSinkArgs, methodRemove},
    {"getEvent", 0, kGetArgs, methodGetEvent},
    {nullptr, 0, nullptr, nullptr},
};

int KTRPCEventServer::start(IKTRPCACL* acl) {
    KTRef<KTRPCServer> rpc;
    KTRPCServer__new(rpc.put(), kMethods, acl);
    rpc->setContextObject(static_cast<IKTRPCEventServer*>(this));
    zrlog__print(kTag, ZRLOG_INFO, "KTRPCEventServer client event sink timeout set to %lli",
                 (long long)settings_.rpcevt_client_timeout);
    zrevent_s* timer = nullptr;
    int rc = zrem__newEvent(em_, &timer, "RPCEVTSRV-VALIDATE", ZREVENT_TYPE_TIMER, ZREVENT_TIME,
                            KTRPCEVT_VALIDATE_MS, ZRSOCKET_INVALID, onTimer, this);
    // A missing timer is logged but does not stop the server: events still flow, and idle sinks
    // then go only when validate is called by other means or the client removes them.
    if (rc != 0) zrlog__print(kTag, ZRLOG_ERROR, "No timer for the sink check: %d", rc);
    ZRMutexLock lock(mutex_);
    rpc_ = std::move(rpc);
    timer_ = timer;
    return 0;
}

int KTRPCEventServer::shutdown() {
    // The timer goes first so that no sink check runs during the teardown. Sinks and RPC server
    // then move to locals under the lock and are released outside it, which closes the held
    // sockets. A second call finds nothing left and also returns 0.
    removeTimer();
    std::map<std::string, KTRef<KTRPCEventSink>> sinks;
    KTRef<KTRPCServer> rpc;
    {
        ZRMutexLock lock(mutex_);
        sinks.swap(sinks_);
        rpc = std::move(rpc_);
    }
    // The RPC server held us as its context object: the cycle ends here.
    if (rpc) rpc->setContextObject(nullptr);
    return 0;
}

int KTRPCEventServer::postEvent(IKTStr* deviceId, IKTStr* serviceId, IKTStr* domain,
                                IKTObj* value) {
    zrlog__print(kTag, ZRLOG_INFO, "POST-EVENT [%s][%s][%s] -> [%p]", shown(domain),
                 shown(deviceId), shown(serviceId), (void*)value);
    // Held over the whole loop so that the sink table can't change while it is walked. The sockets
    // of waiting clients are normally closed on pool threads, so posting does not wait for them.
    ZRMutexLock lock(mutex_);
    if (sinks_.empty()) return 0;
    KTRef<Event> e(new Event());
    e->deviceId = KTRef<IKTStr>::retain(deviceId);
    e->serviceId = KTRef<IKTStr>::retain(serviceId);
    e->domain = KTRef<IKTStr>::retain(domain);
    e->value = KTRef<IKTObj>::retain(value);
    for (auto& [id, sink] : sinks_) {
        if (!sink->offer(e.get())) continue;
        // Must come before the submission: the job may run and drop its reference before
        // zrtp__doworkEx even returns.
        sink->upref();  // the job's reference
        if (zrtp__doworkEx(pool_, wakeJob, dropJob, sink.get()) != 0) {
            // The pool did not take the job, so the wake happens here and the job's reference is
            // given back by hand; otherwise the client would keep waiting with an event queued and
            // the sink would leak.
            sink->wake();
            sink->dnref();
        }
    }
    return 0;
}

int KTRPCEventServer::createSink(IKTRPCEnvelope* request, IKTRPCEnvelope* response) {
    uint8_t bytes[16];
    int rc = zrcrypto__random(crypto_, bytes, sizeof bytes);
    if (rc < 0) return rc;
    // 16 random bytes are 128 bits; at 5 bits per character unpadded base32 needs 26 characters,
    // which leaves room for the terminator.
    char id[32];
    if (zrbase32__encode(bytes, sizeof bytes, id, sizeof id) < 0) return ZR_EUNSPEC;
    KTRef<KTRPCEventSink> sink(new KTRPCEventSink(id));
    // Filters are set before the sink enters the table, so postEvent can't see it unfiltered and
    // queue events the client did not ask for.
    sink->setFilters(request);
    {
        ZRMutexLock lock(mutex_);
        // The count and the insertion share one lock, so parallel calls can't push the table past
        // maxSinks. A refused sink is freed on return.
        if (int(sinks_.size()) >= settings_.maxSinks) {
            zrlog__print(kTag, ZRLOG_WARNING, "Refusing a new event sink: %d sinks exist",
                         int(sinks_.size()));
            return kFaultSink;
        }
        sinks_[id] = sink;
    }
    response->setString("esinkid", id);
    return 0;
}

int KTRPCEventServer::updateSink(IKTRPCEnvelope* request) {
    ZRMutexLock lock(mutex_);
    auto it = sinks_.find(request->getArgument("esinkid"));
    if (it == sinks_.end()) return kFaultSink;
    it->second->setFilters(request);
    return 0;
}

int KTRPCEventServer::removeSink(IKTRPCEnvelope* request) {
    KTRef<KTRPCEventSink> removed;
    ZRMutexLock lock(mutex_);
    auto it = sinks_.find(request->getArgument("esinkid"));
    if (it == sinks_.end()) return kFaultSink;
    // The local keeps the sink alive beyond the erase, so that its destructor can run after the
    // lock is released.
    removed = std::move(it->second);
    sinks_.erase(it);
    lock.unlock();  // the sink's end closes its held socket: not under the server lock
    return 0;
}

int KTRPCEventServer::getEvent(IKTRPCContext* context, IKTRPCEnvelope* request,
                               IKTRPCEnvelope* response) {
    KTRef<KTRPCEventSink> sink = find(request->getArgument("esinkid"));
    if (!sink) return kFaultSink;
    // A queued event is answered at once and leaves the queue, also when "peek" was given; that
    // argument matters only once the queue turns out empty.
    if (KTRef<Event> e = sink->take()) {
        zrlog__print(kTag, ZRLOG_INFO, "[%s] GET-EVENT [%s][%s][%s] -> [%p]", sink->id().c_str(),
                     shown(e->domain.get()), shown(e->deviceId.get()), shown(e->serviceId.get()),
                     (void*)e->value.get());
        response->setString("esinkid", sink->id().c_str());
        if (str(e->deviceId.get())) response->setString("deviceid", str(e->deviceId.get()));
        if (str(e->serviceId.get())) response->setString("serviceid", str(e->serviceId.get()));
        if (str(e->domain.get())) response->setString("domain", str(e->domain.get()));
        if (e->value) response->setObject("event", e->value.get());
        return 0;
    }
    const char* peek = request->getArgument("peek");
    // The test of peek[0] is needed because strchr also finds the terminating zero, so an empty
    // argument would otherwise count as yes. "true" or "1" returns the fault immediately, "0" goes
    // on to wait.
    if (peek && strchr("1TtYy", peek[0]) && peek[0]) return kFaultSink;

    KTRef<IKTHTTPServerClientExt> client;
    if (client.query(context->getClient(), KTTYPE_IID_IKTHTTPSERVERCLIENTEXT) != 0) {
        zrlog__print(kTag, ZRLOG_ERROR, "Failed to get HTTPServerClientExt Interface!");
        return kFaultSink;
    }
    zrsocket_t socket = ZRSOCKET_INVALID;
    // From here the socket belongs to this code, so each later path has to hand it to the sink,
    // which closes it. If the sink was removed meanwhile, the local reference is the last one and
    // the sink's destructor closes the socket on return.
    int rc = client->takeSocket(nullptr, &socket);
    if (rc != 0) {
        zrlog__print(kTag, ZRLOG_ERROR, "Failed to take HTTP off-thread: %d!", rc);
        return kFaultSink;
    }
    KTRef<IKTHTTPServer> http;
    client->getServer(http.put());
    zrlog__print(kTag, ZRLOG_INFO, "[%s] Sink blocked [%lu] until event available...",
                 sink->id().c_str(), (unsigned long)(uintptr_t)socket);
    sink->hold(socket, std::move(http));
    return ZR_EHANDLED;
}

void KTRPCEventServer::validate() {
    // Collects the expired sinks so that their destructors run after the unlock below, when this
    // vector goes out of scope.
    std::vector<KTRef<KTRPCEventSink>> removed;
    ZRMutexLock lock(mutex_);
    for (auto it = sinks_.begin(); it != sinks_.end();) {
        if (!it->second->expired(settings_.rpcevt_client_timeout)) {
            ++it;
            continue;
        }
        zrlog__print(kTag, ZRLOG_INFO, "  * Removing event sink [%s] from RPC event server",
                     it->first.c_str());
        removed.push_back(std::move(it->second));
        // erase returns the next valid iterator; advancing the erased one would be undefined.
        it = sinks_.erase(it);
    }
    lock.unlock();
}

// The event server's access rule: the one admission rule; any verdict but a refusal passes.
class EventACL : public KTObjImpl<IKTRPCACL> {
  public:
    explicit EventACL(const KTRPCAccess& access) : access_(access) {}
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ || iid == KTTYPE_IID_IKTRPCACL)
            return KTObj__answer(static_cast<IKTRPCACL*>(this), out);
        return ZR_ENOENT;
    }
    int check(const KTRPCMethod_s* method, IKTRPCContext* context, IKTRPCEnvelope* request,
              IKTRPCEnvelope*) override {
        // A null request is passed on as no token, and a null method as the name "?", so both
        // still go through the same admission call. Negative verdicts become
        // KTFAULT_NOT_AUTHORIZED; 0 and positive ones pass.
        const int verdict = KTRPC__admit(context->getClient(), context->getRequest(),
                                         request ? request->getArgument("valtoken") : nullptr,
                                         access_, method ? method->name : "?");
        return verdict < 0 ? KTFAULT_NOT_AUTHORIZED : 0;
    }
    int admitsPeer(IKTRPCContext* context) override {
        return KTRPC__admitPeer(context->getClient(), access_);
    }

  private:
    // A copy made at construction, so later changes to the caller's KTRPCAccess object don't alter
    // this rule.
    const KTRPCAccess access_;
};

std::mutex g_slotMutex;
KTRef<IKTRPCEventServer> g_slot;  // guarded by g_slotMutex

// Returns a counted copy, so the post functions below run without g_slotMutex and the server
// survives being replaced during the call.
KTRef<IKTRPCEventServer> slot() {
    std::lock_guard<std::mutex> lock(g_slotMutex);
    return g_slot;
}

}  // namespace

int KTRPCEventServer__newACL(IKTRPCACL** out, const KTRPCAccess& access) {
    if (!out) return ZR_EINVAL;
    *out = new EventACL(access);
    return 0;
}

int KTRPCEventServer__new(IKTRPCEventServer** out, zrem_s* em, zrtp_s* pool, IKTRPCACL* acl,
                          const KTRPCEventServerSettings* settings) {
    // After a refusal *out is left untouched. A null settings pointer selects the defaults, and
    // acl is passed on without a check.
    if (!out || !em || !pool) return ZR_EINVAL;
    auto* server =
        new KTRPCEventServer(em, pool, settings ? *settings : KTRPCEventServerSettings());
    server->start(acl);
    *out = server;
    return 0;
}

int KTRPCEventServer__validate(IKTRPCEventServer* server) {
    if (!server) return ZR_EINVAL;
    // Valid only for servers made by KTRPCEventServer__new, because the cast is not checked.
    static_cast<KTRPCEventServer*>(server)->validate();
    return 0;
}

int KTRPCEventServer__setInstance(IKTRPCEventServer* server) {
    // Declared before the lock so that it is destroyed after it: if this was the last reference,
    // the old server's destructor runs without g_slotMutex held.
    KTRef<IKTRPCEventServer> old;
    std::lock_guard<std::mutex> lock(g_slotMutex);
    old = std::move(g_slot);
    g_slot = KTRef<IKTRPCEventServer>::retain(server);
    return 0;
}

int KTRPCEventServer__post(IKTStr* deviceId, IKTStr* serviceId, IKTStr* domain, IKTObj* value) {
    KTRef<IKTRPCEventServer> s = slot();
    // ZR_ENOENT says that no instance is set; a server without sinks instead returns 0 and the
    // event is lost, as nothing is stored for later sinks.
    return s ? s->postEvent(deviceId, serviceId, domain, value) : int(ZR_ENOENT);
}

int KTRPCEventServer__postStrings(const char* deviceId, const char* serviceId, const char* domain,
                                  IKTObj* value) {
    KTRef<IKTRPCEventServer> s = slot();
    return s ? s->postEventText(deviceId, serviceId, domain, value) : int(ZR_ENOENT);
}

int KTRPCEventServer__postStringValue(const char* deviceId, const char* serviceId,
                                      const char* domain, const char* value) {
    KTRef<IKTRPCEventServer> s = slot();
    return s ? s->postEventTextValue(deviceId, serviceId, domain, value) : int(ZR_ENOENT);
}
