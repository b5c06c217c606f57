/*
 * Publishes services below one base path of an HTTP server and routes the requests there to a
 * service's file server, file API or own handler. An export builds an entry, has the node accept
 * it, and then puts it in the service list and the route table under one lock; an unexport takes
 * it out of both before tearing it down. A download goes from path to route, past the operation
 * listeners, to its handler, and each noted operation also feeds a busy/idle state that a timer
 * and pool jobs turn into events. Listeners, command handlers, feature factories and lifecycle
 * calls run on copies taken under a mutex, after that mutex is released. The entries, the shim and
 * the timer each hold the multiplexer, so shutdown has to run before its last reference can go.
 */
#include "client/ktcore/ktsvc_plex.h"

#include <cctype>
#include <cstring>
#include <string_view>

#include "client/ktcore/ktsvc_devrpc.h"
#include "client/xjimport/ktvfs_rpc.h"
#include "core/ktstr.h"
#include "net/ktdiag.h"
#include "net/ktrpcevtsrv.h"
#include "runtime/zrcodec.h"
#include "runtime/zrerror.h"
#include "runtime/zrlog.h"
#include "vfs/ktmetaapifileserver.h"
#include "vfs/ktprogresstracker.h"

namespace {

const char kTag[] = "SVCMUX";

// Null stands for KTMetaApiFileServer__create. An export loads the pointer once into a local, so
// the null test and the call see the same value even while the test hook changes it.
std::atomic<KTSVCMultiplex_fileServer_fn> g_fileServerFactory{nullptr};

// Accepts the exact type or anything behind the prefix with its closing colon: "xxj:plugfs:a"
// passes, "xxj:plugfsa" does not unless it is the exact type. Null is refused.
bool isPlugfsType(const char* type) {
    return type && (strcmp(type, KTSVCMUX_TYPE_PLUGFS) == 0 ||
                    strncmp(type, "xxj:plugfs:", strlen("xxj:plugfs:")) == 0);
}

// An id the shim can route to: what a request path can name, and nothing that could be read as
// another part of the path.
bool isRoutableId(const char* id) {
    // The length limit is the one routeForPath applies to the id in a URL. An id accepted here but
    // longer than that would be exported and then never found by a request.
    if (!id || !*id || strlen(id) > KTSVCMUX_ID_MAX) return false;
    if (strcmp(id, ".") == 0 || strcmp(id, "..") == 0) return false;
    for (const char* p = id; *p; ++p) {
        // Without the unsigned cast, bytes from 0x80 up would be negative where char is signed and
        // fall under the 0x20 test, so an id with UTF-8 letters would be refused: 0xC3 would read
        // as -61 instead of 195.
        const unsigned char c = static_cast<unsigned char>(*p);
        // '/', '?' and '#' end the id in routeForPath. An id "a/b" would be looked up as service
        // "a" with sub-path "b", and "a?b" would not be taken for a service path.
        if (c < 0x20 || c == 0x7f || c == '/' || c == '\\' || c == '?' || c == '#') return false;
    }
    return true;
}

// Used in two shapes: the service events pass an id and no device text, the sleep events pass
// "idle" or "busy" as the device text and no id.
void postEvent(const char* deviceText, const char* serviceId, const char* domain) {
    KTRPCEventServer__postStrings(deviceText, serviceId, domain, nullptr);
}

// A list iterator of string objects.
KTListIterator* newStringList(const char* name, const std::vector<std::string>& items) {
    // The caller gets the list with the reference it was created with; the users here store it
    // straight into their out argument.
    auto* list = new KTListIterator(nullptr, KTTYPE_IID_IKTSTR, 0, name);
    for (const std::string& item : items) {
        KTRef<KTStrHeap> s(new KTStrHeap(item.c_str()));
        list->append(s->obj());
    }
    return list;
}

using ListenerPlaces = KTRef<IKTServiceEventListener>[KTSVCMUX_LISTENERS];

// `count` follows the places taken (changed under the mutex), so that a request finds "none"
// without the lock.
int addListener(zrmutex_s* mutex, ListenerPlaces& places, std::atomic<int>& count,
                IKTServiceEventListener* listener) {
    // Takes the first free place, so a listener's turn depends on which places were free. Nothing
    // looks for duplicates: a listener added twice is asked twice and needs two removals. With all
    // places taken the answer is ZR_ENOSPC.
    if (!listener) return ZR_EINVAL;
    ZRMutexLock lock(mutex);
    for (auto& place : places) {
        if (!place) {
            place = KTRef<IKTServiceEventListener>::retain(listener);
            ++count;
            return 0;
        }
    }
    return ZR_ENOSPC;
}

int removeListener(zrmutex_s* mutex, ListenerPlaces& places, std::atomic<int>& count,
                   IKTServiceEventListener* listener) {
    // Locals are destroyed in reverse order, so this has to be declared before the lock. Otherwise
    // a listener's destructor would run with the mutex held.
    KTRef<IKTServiceEventListener> gone;  // dropped after the lock
    ZRMutexLock lock(mutex);
    for (auto& place : places) {
        if (place && place.get() == listener) {
            gone = std::move(place);
            --count;
            return 0;
        }
    }
    return ZR_ENOENT;
}

// Called in place order on copies, outside the lock: the first non-zero answer, else 0. A
// listener added while a request runs may or may not hear of it, as with the lock.
int askListeners(zrmutex_s* mutex, ListenerPlaces& places, const std::atomic<int>& count,
                 IKTSVCMuxService* entry, const char* operation) {
    if (count.load() == 0) return 0;
    // The copies hold references, so a listener removed on another thread stays alive through its
    // call. It also means a listener can still be asked once after its removal has returned.
    ListenerPlaces copies;
    {
        ZRMutexLock lock(mutex);
        for (int i = 0; i < KTSVCMUX_LISTENERS; ++i) copies[i] = places[i];
    }
    for (auto& l : copies) {
        if (!l) continue;
        int rc = l->onServiceOperation(entry, operation);
        if (rc != 0) return rc;
    }
    return 0;
}

}  // namespace

namespace ktsvcplex {

// The factory pointer is raw but owns one reference, taken by registerFeatureFactory and given
// back by unregisterFeatureFactory or shutdown. Whoever copies a record, as createFeatures does,
// has to take a reference for the copy.
struct FactoryRecord : KTSVCFeatureFactoryRecord {};

// A feature made for one service. The name is cut to the field, and the flags are the factory's at
// the time of creation, so getFeature can apply the subdevice rule after the factory is gone.
struct FeatureRecord {
    char name[KTSVCMUX_NAME_FIELD];
    KTRef<IKTSVCFeature> feature;
    uint32_t flags;
};

// One exported service. Handlers are handed out as copies taken under the entry's mutex, so a
// tear-down on another thread never frees one a request is using. The record stays until the
// entry goes, because readers hold its texts as borrowed pointers.
class KTSVCMuxEntry : public KTObjImpl<IKTSVCMuxService, IKTServiceCommandHandler> {
  public:
    // The entry holds the multiplexer while the multiplexer's list holds the entry. tearDown
    // breaks that circle by moving mux_ out, so an exported entry that is never torn down keeps
    // both alive.
    KTSVCMuxEntry(KTSVCMultiplex* mux, const char* id)
        : mux_(KTRef<KTSVCMultiplex>::retain(mux)), id_(id) {
        zrmutex__new_named(&mutex_, "ktsvc_plex:entry");
        // Starting at the present tick makes the page show the time since the export until a first
        // operation is noted.
        lastOperation_ = zrtime__getTicks();
        zrlog__print(kTag, ZRLOG_VERBOSE4, "@@@@ CONSTRUCTING %p\n", static_cast<void*>(this));
    }

    int getifc(unsigned iid, void** out) override {
        // IKTObj sits below both bases, so the cast names one of them. Asking for IKTObj through
        // either face then gives the same pointer, and objects can be compared by it.
        if (iid == KTTYPE_IID_IKTOBJ || iid == KTTYPE_IID_IKTSVCMUXSERVICE)
            return KTObj__answer(static_cast<IKTSVCMuxService*>(this), out);
        if (iid == KTTYPE_IID_IKTSERVICECOMMANDHANDLER)
            return KTObj__answer(static_cast<IKTServiceCommandHandler*>(this), out);
        return ZR_ENOENT;
    }

    int64_t getLastOperationTime() override { return lastOperation_.load(); }
    int postMessage(int32_t code, const char* description, IKTObj* details) override;
    int addCommandHandler(IKTServiceCommandHandler* handler) override;
    int removeCommandHandler(IKTServiceCommandHandler* handler) override;
    const char* getType() override { return details_ ? details_->getType() : nullptr; }
    const char* getID() override { return details_ ? details_->getID() : nullptr; }
    const char* getName() override { return details_ ? details_->getName() : nullptr; }
    // Still answers after the tear-down, because details_ stays until the destructor. getVFS and
    // getExtraObject answer ZR_ENOENT from then on, since their members have been moved out.
    int getDetails(IKTExportedService** out) override {
        if (!out || !details_) return ZR_ENOENT;
        details_->upref();
        *out = details_.get();
        return 0;
    }
    // Copying the KTRef adds a reference and release() hands it over, so the caller owns what
    // lands in out. On failure out is left as it was, which getVFS of the multiplexer relies on by
    // clearing it first.
    int getVFS(IKTVFS** out) override {
        ZRMutexLock lock(mutex_);
        if (!out || !vfs_) return ZR_ENOENT;
        *out = KTRef<IKTVFS>(vfs_).release();
        return 0;
    }
    int getExtraObject(IKTObj** out) override {
        ZRMutexLock lock(mutex_);
        if (!out || !extra_) return ZR_ENOENT;
        extra_->upref();
        *out = extra_.get();
        return 0;
    }
    int getFeature(const char* name, IKTSVCFeature** out, const KTRPCCaller* caller) override;
    int addOperationListener(IKTServiceEventListener* listener) override;
    int removeOperationListener(IKTServiceEventListener* listener) override;
    int getLastOperationText(char* buf, int size) override {
        // noteAllowed stores the text word by word under the mutex. Reading under the same mutex
        // keeps the first half of one operation from being joined with the second half of another.
        uint64_t words[KTSVCMUX_NAME_FIELD / 8];
        {
            ZRMutexLock lock(mutex_);
            for (size_t i = 0; i < std::size(words); ++i) words[i] = lastText_[i].load();
        }
        char text[sizeof words];
        memcpy(text, words, sizeof words);
        return KTStr__copyOut(buf, size, text, -1);
    }

    int handleServiceCommand(const char* serviceId, const char* command,
                             const KTRPCMethod_s* method, IKTRPCContext* context,
                             IKTRPCEnvelope* args, IKTRPCEnvelope* result) override;

    // Filling, done by the export before the entry is announced.
    void fillVFS(IKTExportedService* details, IKTVFS* vfs, IKTRPCServer* api,
                 IKTHTTPServerHandler* apiHandler, IKTHTTPServerHandler* files,
                 KTProperties* settings) {
        ZRMutexLock lock(mutex_);
        details_ = KTRef<IKTExportedService>::retain(details);
        vfs_ = KTRef<IKTVFS>::retain(vfs);
        api_ = KTRef<IKTRPCServer>::retain(api);
        apiHandler_ = KTRef<IKTHTTPServerHandler>::retain(apiHandler);
        files_ = KTRef<IKTHTTPServerHandler>::retain(files);
        extra_ = KTRef<KTProperties>::retain(settings);
        if (vfs) noWaitReads_.query(vfs, KTTYPE_IID_IKTVFSNOWAITREADS);
    }
    // Fills an entry for a service with a handler of its own. Files and API stay null, so the
    // sub-paths "files", "albums" and "api" of such a service find no handler; its other sub-paths
    // go to `other`.
    void fillGeneric(IKTExportedService* details, IKTHTTPServerHandler* other, IKTSVC* service,
                     const char* url) {
        ZRMutexLock lock(mutex_);
        details_ = KTRef<IKTExportedService>::retain(details);
        other_ = KTRef<IKTHTTPServerHandler>::retain(other);
        service_ = KTRef<IKTSVC>::retain(service);
        url_ = url;
    }
    // Called once the node has accepted the details. tearDown posts the remove event and leaves
    // the node only when this is set, so an export the node refused is undone without a word to
    // anyone.
    void setAnnounced() {
        ZRMutexLock lock(mutex_);
        announced_ = true;
    }
    void appendFeature(const char* name, IKTSVCFeature* feature, uint32_t flags);

    KTRef<IKTHTTPServerHandler> fileHandler() {
        ZRMutexLock lock(mutex_);
        return files_;
    }
    // The file handler and the VFS's face for lookups on the event loop (null when its lookups
    // may wait), taken together.
    void fileTargets(KTRef<IKTHTTPServerHandler>* files, KTRef<IKTVFSNoWaitReads>* reads) {
        ZRMutexLock lock(mutex_);
        *files = files_;
        *reads = noWaitReads_;
    }
    KTRef<IKTHTTPServerHandler> apiHandler() {
        ZRMutexLock lock(mutex_);
        return apiHandler_;
    }
    KTRef<IKTRPCServer> apiServer() {
        ZRMutexLock lock(mutex_);
        return api_;
    }
    KTRef<IKTHTTPServerHandler> otherHandler() {
        ZRMutexLock lock(mutex_);
        return other_;
    }
    KTRef<IKTSVC> service() {
        ZRMutexLock lock(mutex_);
        return service_;
    }
    std::string url() {
        ZRMutexLock lock(mutex_);
        return url_;
    }
    const std::string& id() const { return id_; }
    // Names and states of the features, for the page.
    std::vector<std::pair<std::string, KTRef<IKTSVCFeature>>> features() {
        // tearDown deletes the records after taking them out of the list, so no record pointer may
        // leave the lock. The copied name and the feature reference can.
        ZRMutexLock lock(mutex_);
        std::vector<std::pair<std::string, KTRef<IKTSVCFeature>>> out;
        for (FeatureRecord* f : features_) out.emplace_back(f->name, f->feature);
        return out;
    }

    // Records an operation the listeners let through. The shared lines are only written when
    // what they hold changes: the loops serving this entry would otherwise take them from each
    // other on every request.
    void noteAllowed(const char* operation, int64_t now) {
        // The test before the store keeps the cache line shared: requests within the same tick
        // read it and write nothing.
        if (lastOperation_.load() != now) lastOperation_.store(now);
        // Zero-filled to the end because the whole field is compared as words. Leftover bytes
        // behind the terminator would make equal texts look different and cause a write on each
        // request.
        char text[KTSVCMUX_NAME_FIELD] = {0};
        KTStr__copyOut(text, sizeof text, operation, -1);
        uint64_t words[KTSVCMUX_NAME_FIELD / 8];
        memcpy(words, text, sizeof words);
        size_t same = 0;
        while (same < std::size(words) && lastText_[same].load() == words[same]) ++same;
        if (same == std::size(words)) return;
        // A request repeating the stored text has returned by now. A changed one pays for the
        // mutex, so that getLastOperationText sees the words of one text.
        ZRMutexLock lock(mutex_);
        for (size_t i = 0; i < std::size(words); ++i) lastText_[i].store(words[i]);
    }
    // The operation listeners' answer: the first non-zero one, else 0.
    int askListeners(const char* operation);

    // Takes the features down, leaves the node and releases everything the service holds. -9
    // when it ran before.
    int tearDown();

  private:
    // Covers an entry given up half way through its export; for one torn down already the call
    // returns at once. details_ goes after it, because tearDown still needs the record to leave
    // the node.
    ~KTSVCMuxEntry() override {
        zrlog__print(kTag, ZRLOG_VERBOSE4, "@@@@ DESTROYING %p\n", static_cast<void*>(this));
        tearDown();
        details_.reset();
        zrmutex__destroy(mutex_);
    }

    zrmutex_s* mutex_ = nullptr;
    KTRef<KTSVCMultiplex> mux_;  // guarded by mutex_; cleared by the tear-down
    const std::string id_;
    KTRef<IKTExportedService> details_;  // set before the entry is shared; kept to the end
    KTRef<IKTVFS> vfs_;
    KTRef<IKTVFSNoWaitReads> noWaitReads_;
    KTRef<IKTRPCServer> api_;
    KTRef<IKTHTTPServerHandler> apiHandler_;
    KTRef<IKTHTTPServerHandler> files_;
    KTRef<IKTHTTPServerHandler> other_;
    KTRef<IKTSVC> service_;
    KTRef<KTProperties> extra_;
    std::string url_;
    // Asked in the order they were added, until one answers something other than ZR_EUNSUPP. An
    // object can stand here once.
    std::vector<KTRef<IKTServiceCommandHandler>> handlers_;
    std::vector<FeatureRecord*> features_;
    KTRef<IKTServiceEventListener> listeners_[KTSVCMUX_LISTENERS];
    std::atomic<int> listenerCount_{0};
    std::atomic<int64_t> lastOperation_{0};
    // The last operation's text, terminated, in words: a request sees without the mutex that it
    // repeats the text already there. Written under the mutex.
    std::atomic<uint64_t> lastText_[KTSVCMUX_NAME_FIELD / 8] = {};
    bool announced_ = false;
    bool tornDown_ = false;
};

// What a request needs of an exported service, taken when the service entered the table: its
// handlers and no-wait reads do not change while it stands there (its tear-down comes after it
// left), so a request reads them without the entry's mutex.
struct Route {
    // Keeps the entry alive for a request that found the route just before an unexport. The
    // tear-down still empties the entry meanwhile, and such a request then gets null from
    // apiServer or otherHandler.
    KTRef<KTSVCMuxEntry> entry;
    KTRef<IKTHTTPServerHandler> files;  // null without a file server
    KTRef<IKTVFSNoWaitReads> reads;     // null when the VFS's lookups may wait
    // The file server behind `files` when it is the system's own (borrowed: files holds it),
    // the one that can say whether a request may be served on the event loop; else null.
    KTMetaApiFileServer* server = nullptr;
};

std::shared_ptr<const Route> RouteTable::find(std::string_view id) {
    // Each slot has a full copy of the table and a mutex of its own, so callers in different slots
    // do not wait for each other. The scan needs no tie-break, because insert refuses a second
    // entry with the same id.
    Slot& slot = slots_[zrthread__slot(kSlots)];
    std::lock_guard<std::mutex> lock(slot.mutex);
    for (auto& [key, route] : slot.routes)
        if (key == id) return route;
    return nullptr;
}

void RouteTable::add(const std::string& id, const std::shared_ptr<const Route>& route) {
    // A slot's copy points at the route but counts its users in a holder of its own, which holds
    // the route for it.
    std::shared_ptr<const Route> copies[kSlots];
    // The copies are made before any slot is locked, so these allocations do not hold up requests.
    // The caller holds the multiplexer's mutex, which keeps two changes to the table apart.
    for (auto& copy : copies) {
        // The aliasing constructor below yields a pointer to the route that shares ownership with
        // this holder. Copying it in find changes the holder's count, a different one per slot,
        // instead of one count all threads would fight over. The route goes when the last slot's
        // holder has gone.
        auto holder = std::make_shared<std::shared_ptr<const Route>>(route);
        copy = std::shared_ptr<const Route>(holder, holder->get());
    }
    // All slots are locked before the first is changed, so an id cannot be found through one slot
    // while another still lacks it. Both add and remove lock in ascending order, which rules out a
    // deadlock between them.
    for (Slot& slot : slots_) slot.mutex.lock();
    for (unsigned i = 0; i < kSlots; ++i) slots_[i].routes.emplace_back(id, std::move(copies[i]));
    for (Slot& slot : slots_) slot.mutex.unlock();
}

// A null id takes everything out, as shutdown needs. One service yields one element per slot in
// `gone`, since each slot has its own copy.
void RouteTable::remove(const std::string* id, Routes* gone) {
    for (Slot& slot : slots_) slot.mutex.lock();
    for (Slot& slot : slots_) {
        for (auto it = slot.routes.begin(); it != slot.routes.end();) {
            if (id && it->first != *id) {
                ++it;
                continue;
            }
            // Moved out rather than destroyed here: dropping a route can drop the last reference
            // to an entry, whose destructor runs the whole tear-down. The caller clears `gone`
            // after releasing its own mutex as well.
            gone->push_back(std::move(*it));
            it = slot.routes.erase(it);
        }
    }
    for (Slot& slot : slots_) slot.mutex.unlock();
}

namespace {

// What the multiplexer found for one exchange, kept with it (KTHTTP_KEPT_ROUTE) from its check
// to its handle, and from a pass on the event loop that declined it to the pool thread's pass:
// the route (null: no such service), the path below the service, and whether the operation was
// noted already (the loop's pass notes it before its file server may decline it).
class FoundRoute : public KTObjImpl<IKTObj> {
  public:
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ) return KTObj__answer(static_cast<IKTObj*>(this), out);
        return ZR_ENOENT;
    }
    std::shared_ptr<const Route> route;
    char sub[KTSVCMUX_SUBPATH_MAX + 1] = {0};
    bool noted = false;

  private:
    ~FoundRoute() override = default;
};

// The route the exchange keeps, borrowed while it lasts; null when it keeps none.
FoundRoute* foundRouteOf(IKTHTTPServerRequestExt* request) {
    // The cast answers null both for an empty place and for a kept object of another type.
    return dynamic_cast<FoundRoute*>(request->kept(KTHTTP_KEPT_ROUTE));
}

}  // namespace

// The HTTP handler at the base path and the watcher of the file APIs' methods.
class KTSVCMuxShim : public KTObjImpl<IKTHTTPServerHandler, IKTRPCWatcher> {
  public:
    explicit KTSVCMuxShim(KTSVCMultiplex* mux) : mux_(KTRef<KTSVCMultiplex>::retain(mux)) {}
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ)
            return KTObj__answer(static_cast<IKTHTTPServerHandler*>(this), out);
        return ZR_ENOENT;
    }
    // The multiplexer's reference stays to the shim's end (the multiplexer no longer holds the
    // shim after its shutdown, so nothing circles); requests find it gone from here on.
    void detach() {
        zrlog__print(kTag, ZRLOG_VERBOSE4, "@@@@ SHUTTING DOWN %p\n", static_cast<void*>(this));
        // A request that got the multiplexer before this goes on with it, and mux_ keeps it alive
        // meanwhile. A later one gets ZR_ENOENT, even when it arrives before the handler is
        // unregistered.
        detached_.store(true);
    }

    // Runs ahead of handle: finds the route, keeps it with the exchange, and lets the chosen
    // handler do its own check. ZR_EAGAIN sends a request from the event loop to a pool thread,
    // which comes through here again and uses the kept route.
    int check(IKTHTTPServerClientExt* client, IKTHTTPServerRequestExt* request) override {
        KTSVCMultiplex* mux = multiplexer();
        if (!mux) return ZR_ENOENT;
        // Found once per exchange, also when the loop's pass declined it to the pool.
        FoundRoute* found = foundRouteOf(request);
        KTRef<FoundRoute> made;  // for a request that keeps nothing: this call's alone
        if (!found) {
            made = KTRef<FoundRoute>(new FoundRoute);
            // The sub-path is written into the kept object itself, so handle can read it later
            // without parsing the URL again. For a path that does not parse it stays the empty
            // text.
            made->route = mux->routeForPath(request->getPath(), made->sub, sizeof made->sub);
            request->keep(KTHTTP_KEPT_ROUTE, made.get());
            found = made.get();
        }
        // Not exported: handle answers 404 (a missing service is not a server fault).
        const Route* route = found->route.get();
        if (!route) return 0;
        // The event loop takes only downloads from a VFS whose lookups never wait; the file
        // API and other services' handlers run on a pool thread.
        const bool onLoop = KTHTTPServer__isRequestOnLoop(request) == 1;
        // The route holds its file server while this runs: a download takes no reference of
        // its own on an object every event loop shares.
        IKTHTTPServerHandler* target = nullptr;
        KTRef<IKTHTTPServerHandler> other;
        if (isFiles(found->sub)) {
            // Both conditions are needed: without `reads` a lookup could block the loop, and
            // without `server` nobody can say whether this request suits it.
            if (onLoop && (!route->reads || !route->server)) return ZR_EAGAIN;
            target = route->files.get();
        } else {
            if (onLoop) return ZR_EAGAIN;
            // The API and other handlers come from the entry under its mutex, with a reference of
            // their own. Once a tear-down has begun emptying the entry this can be null, unlike
            // the file handler held by the route.
            other = handlerFor(route->entry.get(), found->sub);
            target = other.get();
        }
        // The service exists but serves nothing under this sub-path, for example one exported
        // without a VFS. That is an error answer, unlike the plain 404 for an unknown service.
        if (!target) {
            zrlog__print(kTag, ZRLOG_WARNING,
                         "No IKTHTTPServerHandler is associated with path: %s.  Check that URL is "
                         "correct\n",
                         request->getPath());
            return ZR_ENOENT;
        }
        return target->check(client, request);
    }

    // Answers from the route check kept. Downloads are noted here or in filesOnLoop and can be
    // vetoed by a listener; file API methods are noted one by one in beforeInvoke.
    int handle(IKTHTTPServerClientExt* client, IKTHTTPServerRequestExt* request,
               IKTHTTPServerResponseExt* response) override {
        KTSVCMultiplex* mux = multiplexer();
        if (!mux) return ZR_ENOENT;
        const char* path = request->getPath();
        FoundRoute* found = foundRouteOf(request);
        char own[KTSVCMUX_SUBPATH_MAX + 1];
        // When the request keeps nothing, the route is looked up again, and `looked` holds it
        // until the handler returns. `own` is filled by that same lookup, so it is read only in
        // that case.
        std::shared_ptr<const Route> looked;
        if (!found) looked = mux->routeForPath(path, own, sizeof own);
        const Route* route = found ? found->route.get() : looked.get();
        const char* sub = found ? found->sub : own;
        if (!route) {
            response->setStatus(404, nullptr);
            response->setHeader("Content-Length", "0");
            return 0;
        }
        KTSVCMuxEntry* entry = route->entry.get();
        if (isFiles(sub)) {
            IKTHTTPServerHandler* files = route->files.get();
            if (!files) return ZR_ENOENT;
            // A route was found, so the path begins with the base path and the offset stays inside
            // it. With base "/media/", the path "/media/photos/files/a.jpg" is noted as
            // "photos/files/a.jpg".
            const char* operation = path + strlen(mux->getBasePath());
            if (KTHTTPServer__isOnLoop(response) == 1)
                return filesOnLoop(mux, found, route, client, request, response);
            // A request the loop noted before the file server gave it up is noted once.
            if (!(found && found->noted) && mux->noteOperation(entry, operation) != 0)
                return ZR_ENOENT;
            // Reached when the listeners let the download through, now or in the loop's pass. A
            // veto has already ended the request with ZR_ENOENT.
            return files->handle(client, request, response);
        }
        if (strcmp(sub, "api") == 0) {
            KTRef<IKTRPCServer> api = entry->apiServer();
            if (!api) return ZR_ENOENT;
            // The shim goes along as the watcher, which is how beforeInvoke gets to see the
            // methods of this request.
            return api->handleRequest(client, request, response, this);
        }
        // Requests to a service's own handler are not noted: they ask no operation listener and do
        // not count towards the busy state.
        KTRef<IKTHTTPServerHandler> other = entry->otherHandler();
        if (!other) return ZR_ENOENT;
        return other->handle(client, request, response);
    }

    // Notes each file API method. Its answer is always 0: a veto keeps the last operation time
    // as it was but does not stop the method.
    int beforeInvoke(const KTRPCMethod_s* method, IKTRPCContext* context, IKTRPCEnvelope*,
                     IKTRPCEnvelope*) override {
        KTSVCMultiplex* mux = multiplexer();
        // A method invoked without an HTTP request has no path to find the service by, so it
        // passes unnoted.
        IKTHTTPServerRequest* request = context ? context->getRequest() : nullptr;
        if (!mux || !request) return 0;
        KTRef<KTSVCMuxEntry> entry;
        char sub[KTSVCMUX_SUBPATH_MAX + 1];
        if (mux->findForPath(request->getPath(), entry.put(), sub, sizeof sub) != 0) return 0;
        // The method's name takes the place of the path a download is noted with. A method without
        // a name is noted as the empty text.
        mux->noteOperation(entry.get(), method && method->name ? method->name : "");
        return 0;
    }

  private:
    ~KTSVCMuxShim() override {
        zrlog__print(kTag, ZRLOG_VERBOSE4, "@@@@ DESTROYING %p\n", static_cast<void*>(this));
    }
    // A download on the event loop, while the VFS's lookups cannot wait: the file server says
    // whether the request may be served there (it keeps what it read, admitted and found with
    // the exchange, for whichever pass serves it); one it declines (-2) goes to the pool before
    // anything is answered. The listeners are asked here, on the loop, once: the exchange keeps
    // that they were (`found`, null when the request keeps nothing), so the pool's pass of a
    // declined one does not ask again.
    int filesOnLoop(KTSVCMultiplex* mux, FoundRoute* found, const Route* route,
                    IKTHTTPServerClientExt* client, IKTHTTPServerRequestExt* request,
                    IKTHTTPServerResponseExt* response) {
        // Without a kept record the `noted` mark would be lost between the two passes, and the
        // listeners could be asked twice. Such a request goes to the pool at once.
        if (!found || !route->server) return ZR_EAGAIN;
        IKTVFSNoWaitReads* reads = route->reads.get();
        if (!reads || reads->beginNoWaitReads() != 0) return ZR_EAGAIN;
        // Ends the no-wait reads on each way out below. It is made after beginNoWaitReads
        // succeeded, so a refused begin is not followed by an end.
        struct Reads {
            IKTVFSNoWaitReads* held;
            ~Reads() { held->endNoWaitReads(); }
        } readsHeld{reads};
        // Asked before the operation is noted, so a request declined here reaches the pool with
        // nothing recorded and is noted there.
        const int verdict = route->server->prepareOnLoop(client, request, response);
        if (verdict != 0) return verdict;
        // The handler called below may still give the request up to the pool. The mark set here
        // travels with the exchange and keeps the pool's pass from noting it a second time.
        if (!found->noted) {
            const char* operation = request->getPath() + strlen(mux->getBasePath());
            if (mux->noteOperation(route->entry.get(), operation) != 0) return ZR_ENOENT;
            found->noted = true;
        }
        return route->files->handle(client, request, response);
    }
    static bool isFiles(const char* sub) {
        return strcmp(sub, "files") == 0 || strcmp(sub, "albums") == 0;
    }
    // A sub-path other than the three known names belongs to the service's own handler. A VFS
    // service has none, so "/photos/other" ends in check's warning.
    static KTRef<IKTHTTPServerHandler> handlerFor(KTSVCMuxEntry* entry, const char* sub) {
        if (isFiles(sub)) return entry->fileHandler();
        if (strcmp(sub, "api") == 0) return entry->apiHandler();
        return entry->otherHandler();
    }
    // Borrowed for the call: the shim holds it (the caller holds the shim). Null once detached.
    KTSVCMultiplex* multiplexer() { return detached_.load() ? nullptr : mux_.get(); }

    const KTRef<KTSVCMultiplex> mux_;
    std::atomic<bool> detached_{false};
};

// ---- KTSVCMuxEntry ----

int KTSVCMuxEntry::postMessage(int32_t code, const char* description, IKTObj* details) {
    // Copied under the lock because tearDown moves mux_ out. The node is then notified without the
    // entry's mutex, so it may call back into the entry.
    KTRef<KTSVCMultiplex> mux;
    {
        ZRMutexLock lock(mutex_);
        if (tornDown_) return ZR_EBUSY;
        mux = mux_;
    }
    // Messages can be added to a KTSVCExpDetails record. A service that brought a details object
    // of another kind gets ZR_EUNSUPP.
    auto* record = dynamic_cast<KTSVCExpDetails*>(details_.get());
    if (!record) return ZR_EUNSUPP;
    int rc = record->addMessage(code, description, details);
    if (rc != 0) return rc;
    KTRef<IKTSVCNode> node;
    // The message is stored by now. Without a multiplexer or a node there is nobody to notify, and
    // the call still succeeds.
    if (mux && mux->getServiceNode(node.put()) == 0) node->notifyChanged(nullptr);
    return 0;
}

// A handler already in the list is refused with ZR_EEXIST, so one removal is enough to be rid of
// it. New ones go to the end and are asked last.
int KTSVCMuxEntry::addCommandHandler(IKTServiceCommandHandler* handler) {
    if (!handler) return ZR_EINVAL;
    ZRMutexLock lock(mutex_);
    for (auto& h : handlers_)
        if (h.get() == handler) return ZR_EEXIST;
    handlers_.push_back(KTRef<IKTServiceCommandHandler>::retain(handler));
    return 0;
}

// The last reference may go here, so `gone` is declared before the lock and dropped after it. A
// command that copied the list earlier may still call the handler.
int KTSVCMuxEntry::removeCommandHandler(IKTServiceCommandHandler* handler) {
    KTRef<IKTServiceCommandHandler> gone;
    ZRMutexLock lock(mutex_);
    for (auto it = handlers_.begin(); it != handlers_.end(); ++it) {
        if (it->get() == handler) {
            gone = std::move(*it);
            handlers_.erase(it);
            return 0;
        }
    }
    return ZR_ENOENT;
}

int KTSVCMuxEntry::getFeature(const char* name, IKTSVCFeature** out, const KTRPCCaller* caller) {
    if (!name || !out) return ZR_EINVAL;
    const char* subdevice = KTSVCMultiplex::subdeviceOf(caller);
    ZRMutexLock lock(mutex_);
    for (FeatureRecord* f : features_) {
        // The stored name is terminated inside the field, so the bounded comparison ends there at
        // the latest, however long the requested name is.
        if (strncmp(f->name, name, KTSVCMUX_NAME_FIELD) != 0) continue;
        if (subdevice && !(f->flags & KTSVCMUX_FACTORY_SUBDEVICES)) {
            zrlog__print(kTag, ZRLOG_WARNING, "DENYING FEATURE '%s' TO SUBDEVICE '%s'!\n", name,
                         subdevice);
            // A refused subdevice gets the same answer as for an unknown name; only the log tells
            // the two apart.
            return ZR_ENOENT;
        }
        *out = KTRef<IKTSVCFeature>(f->feature).release();
        return 0;
    }
    return ZR_ENOENT;
}

int KTSVCMuxEntry::addOperationListener(IKTServiceEventListener* listener) {
    return addListener(mutex_, listeners_, listenerCount_, listener);
}

int KTSVCMuxEntry::removeOperationListener(IKTServiceEventListener* listener) {
    return removeListener(mutex_, listeners_, listenerCount_, listener);
}

int KTSVCMuxEntry::askListeners(const char* operation) {
    return ::askListeners(mutex_, listeners_, listenerCount_, this, operation);
}

// The service is already in the table when its features are made, so an unexport can overtake this
// call. Testing tornDown_ in the same lock as the push decides who switches the feature off:
// tearDown when it is in the list, this method otherwise.
void KTSVCMuxEntry::appendFeature(const char* name, IKTSVCFeature* feature, uint32_t flags) {
    auto* record = new FeatureRecord();
    KTStr__copyOut(record->name, sizeof record->name, name, -1);
    record->feature = KTRef<IKTSVCFeature>::retain(feature);
    record->flags = flags;
    {
        ZRMutexLock lock(mutex_);
        if (!tornDown_) {
            features_.push_back(record);
            return;
        }
    }
    // Unexported while its features were made: this one goes at once.
    feature->setState(0, KTSVCFEATURE_ACTIVE);
    delete record;
}

// Runs in stages: mark and take the features under the lock, switch them off while handlers and
// VFS are still in place, leave the node, and then release the rest. The handlers thus stay
// reachable through the entry until the node has let go of the service.
int KTSVCMuxEntry::tearDown() {
    std::vector<FeatureRecord*> features;
    KTRef<KTSVCMultiplex> mux;
    bool announced;
    {
        ZRMutexLock lock(mutex_);
        // The flag is set in the same lock, so of two threads one does the work and the other gets
        // ZR_EBUSY without waiting for it to finish.
        if (tornDown_) return ZR_EBUSY;
        tornDown_ = true;
        features.swap(features_);
        mux = std::move(mux_);
        announced = announced_;
    }
    for (FeatureRecord* f : features) {
        f->feature->setState(0, KTSVCFEATURE_ACTIVE);
        delete f;
    }
    int rc = 0;
    if (mux && details_ && announced) {
        zrlog__print(kTag, ZRLOG_VERBOSE4, "@@@@ UNEXPORT [%s] [%s] %p\n", id_.c_str(),
                     details_->getName() ? details_->getName() : "", static_cast<void*>(this));
        postEvent(nullptr, id_.c_str(), "ktcore.service.remove");
        KTRef<IKTSVCNode> node;
        // The node's answer becomes the result of the tear-down and so of unexportService. A
        // failure does not stop the releases that follow.
        if (mux->getServiceNode(node.put()) == 0) rc = node->removeExportedService(details_.get());
    }
    // Gives up the reference that tied the entry to the multiplexer. Nothing below may use it.
    mux.reset();
    // Released outside the lock: their destructors may call back into the entry.
    KTRef<IKTHTTPServerHandler> files, apiHandler, other;
    KTRef<IKTRPCServer> api;
    KTRef<IKTSVC> service;
    KTRef<IKTVFS> vfs;
    KTRef<IKTVFSNoWaitReads> noWaitReads;
    KTRef<KTProperties> extra;
    std::vector<KTRef<IKTServiceCommandHandler>> handlers;
    {
        ZRMutexLock lock(mutex_);
        files = std::move(files_);
        apiHandler = std::move(apiHandler_);
        api = std::move(api_);
        other = std::move(other_);
        service = std::move(service_);
        vfs = std::move(vfs_);
        noWaitReads = std::move(noWaitReads_);
        extra = std::move(extra_);
        handlers.swap(handlers_);
    }
    // The file server and the API go before the VFS they were built over. `vfs` itself is dropped
    // at the end of the method, after clearEntry.
    files.reset();
    apiHandler.reset();
    api.reset();
    other.reset();
    service.reset();
    // Undoes the setEntry of the export, so that the VFS does not go on naming an entry that has
    // been taken down. A VFS without this face was never told of one.
    KTRef<IKTSVCMuxee> muxee;
    if (vfs && muxee.query(vfs.get(), KTTYPE_IID_IKTSVCMUXEE) == 0) muxee->clearEntry();
    return rc;
}

// Three commands are answered here, others go to the added handlers in turn, and what is still
// ZR_EUNSUPP goes to the multiplexer's handler. Handlers run on a copied list without the mutex,
// so they may add or remove handlers.
int KTSVCMuxEntry::handleServiceCommand(const char* serviceId, const char* command,
                                        const KTRPCMethod_s* method, IKTRPCContext* context,
                                        IKTRPCEnvelope* args, IKTRPCEnvelope* result) {
    if (!command) return ZR_EINVAL;
    zrlog__print(kTag, ZRLOG_INFO, "-- PERFORMING COMMAND '%s' --\n", command);
    KTRef<KTSVCMultiplex> mux;
    std::vector<KTRef<IKTServiceCommandHandler>> handlers;
    {
        ZRMutexLock lock(mutex_);
        mux = mux_;
        handlers = handlers_;
    }
    int rc = ZR_EUNSUPP;
    if (strcmp(command, "getmessages") == 0) {
        KTRef<IKTIter> messages;
        rc = details_ ? details_->getMessages(messages.put()) : ZR_EUNSUPP;
        if (rc == 0) {
            result->setString("cmd", "getmessages");
            result->setObject("messages", messages.get());
        }
    } else if (strcmp(command, "clearmessages") == 0) {
        const char* text = args ? args->getArgument("messageindex") : nullptr;
        char* end = nullptr;
        // "12" gives 12; "12x" leaves `end` at the 'x' and is refused, as are "-1" and anything
        // above INT32_MAX, before the cast to int. `end` stays null when the text is missing or
        // empty, but the tests for those come first, so it is not read then.
        long index = text && *text ? strtol(text, &end, 10) : -1;
        if (!text || !*text || *end || index < 0 || index > INT32_MAX)
            rc = ZR_EINVAL;
        else
            rc = details_ ? details_->removeMessage(int(index)) : ZR_EUNSUPP;
    } else if (strcmp(command, "setservicename") == 0) {
        const char* name = args ? args->getArgument("servicename") : nullptr;
        if (!name) {
            rc = ZR_EINVAL;
        } else {
            rc = details_ ? details_->setName(name) : ZR_EUNSUPP;
            KTRef<IKTSVCNode> node;
            // The node is told after the name has changed, so that it can announce the new one.
            if (rc == 0 && mux && mux->getServiceNode(node.put()) == 0)
                node->notifyChanged(nullptr);
            KTRef<KTProperties> store;
            {
                ZRMutexLock lock(mutex_);
                // Taken as a reference under the lock, because a tear-down on another thread moves
                // extra_ out.
                store = extra_;
            }
            if (store) store->setString("servicename", name);
        }
    } else {
        for (auto& h : handlers) {
            rc = h->handleServiceCommand(serviceId, command, method, context, args, result);
            // ZR_EUNSUPP means "not mine" and passes the command on. Any other answer, an error
            // included, consumes it, so a handler must not use this code for a failure of its own.
            if (rc != ZR_EUNSUPP) {
                zrlog__print(kTag, ZRLOG_VERBOSE2, "SVC-CMD CONSUMED: [%s][%s] by %p\n",
                             serviceId ? serviceId : "", command, static_cast<void*>(h.get()));
                return rc;
            }
        }
    }
    // A command named above can get here too, when the entry has no details record. After a
    // tear-down there is no multiplexer to ask, and the command ends as unsupported.
    if (rc != ZR_EUNSUPP) return rc;
    if (!mux) return ZR_EUNSUPP;
    return mux->serviceCommandFallback(serviceId, command, method, context, args, result);
}

}  // namespace ktsvcplex

using ktsvcplex::FactoryRecord;
using ktsvcplex::KTSVCMuxEntry;
using ktsvcplex::KTSVCMuxShim;

// ---- Multiplexer ----

int KTSVCMultiplex__new(KTSVCMultiplex** out, IKTSVCNode* node, IKTObj* upgradeHost,
                        IKTHTTPServer* http, const char* basePath, zrem_s* em, zrtp_s* pool) {
    if (!out) return ZR_EINVAL;
    *out = nullptr;
    // An empty path has to be refused here: further down the last character is read at length
    // minus one.
    if (!basePath || !*basePath) {
        zrlog__print(kTag, ZRLOG_ERROR, "No base path for the service multiplexer\n");
        return ZR_EINVAL;
    }
    KTRef<KTSVCMultiplex> mux(new KTSVCMultiplex());
    zrlog__print(kTag, ZRLOG_VERBOSE4, "@@@@ CONSTRUCTING %p\n", static_cast<void*>(mux.get()));
    if (zrmutex__new_named(&mux->mutex_, "ktsvc_plex:mux") != 0 ||
        zrmutex__new_named(&mux->activityMutex_, "ktsvc_plex:activity") != 0 ||
        zrmutex__new_named(&mux->deviceIdMutex_, "ktsvc_plex:deviceid") != 0)
        return ZR_ENOMEM;
    mux->node_ = KTRef<IKTSVCNode>::retain(node);
    mux->em_ = em;
    mux->pool_ = pool;
    KTStr__copyOut(mux->basePath_, KTSVCMUX_BASE_MAX + 1, basePath, -1);
    mux->baseLength_ = strlen(mux->basePath_);
    // Routing compares by prefix and expects the id right behind it, so the path has to end in a
    // slash. "/media" has length 6 and becomes "/media/" with length 7; "/media/" stays as it is.
    if (mux->basePath_[mux->baseLength_ - 1] != '/') mux->basePath_[mux->baseLength_++] = '/';

    // The shim retains the multiplexer and the multiplexer the shim. This circle lasts until
    // shutdown moves shim_ out.
    mux->shim_.reset(new KTSVCMuxShim(mux.get()));
    // The host's registration face is not settled; the multiplexer only keeps the host.
    mux->upgradeHost_ = KTRef<IKTObj>::retain(upgradeHost);
    if (http) {
        // Without a server the multiplexer still exports and announces services. A failed
        // registration is logged and does not fail the creation, so success here does not prove
        // that requests arrive.
        mux->http_ = KTRef<IKTHTTPServer>::retain(http);
        // On the event loop where the server has one: small downloads of a VFS whose lookups
        // never wait are served there, and the shim hands the rest to the pool.
        auto* ext = dynamic_cast<IKTHTTPServerExt*>(http);
        if ((ext ? ext->registerLoopHandler(mux->basePath_, mux->shim_.get())
                 : http->registerHandler(mux->basePath_, mux->shim_.get())) != 0)
            zrlog__print(kTag, ZRLOG_ERROR, "Failed to bind shim HTTP handler in http server!\n");
        // On failure the reference is cleared, and the loop below logs the missing binding for
        // both paths instead of registering a null handler.
        if (KTSVCDeviceRPC__new(mux->deviceRpc_.put(), mux.get()) != 0) mux->deviceRpc_.reset();
        for (const char* path : {"/svc/api", "/svc/files"}) {
            if (!mux->deviceRpc_ || http->registerHandler(path, mux->deviceRpc_.get()) != 0)
                zrlog__print(kTag, ZRLOG_ERROR,
                             "Failed to bind APIRPC HTTP handler in http server!\n");
        }
    }
    mux->lastOperation_ = zrtime__getTicks();

    // Remembered so that shutdown unregisters the page only when this registration succeeded.
    if (KTDiag__registerWebUI(static_cast<ktsvcplex::DiagFace*>(mux.get())) == 0)
        mux->registeredPage_ = true;
    KTSVCVFSDetails__setFeaturesAccessor(mux.get());
    if (em) {
        // Taken before the timer exists, because it may fire as soon as it is created.
        // onTimerRemoved gives the reference back.
        mux->upref();  // the timer's
        if (zrem__newEventEx(em, &mux->timer_, "SYSACT-CTLRPC", ZREVENT_TYPE_TIMER, ZREVENT_TIME,
                             KTSVCMUX_CHECK_MS, ZRSOCKET_INVALID, &KTSVCMultiplex::onTimer,
                             mux.get(), &KTSVCMultiplex::onTimerRemoved) != 0) {
            // No timer was made, so the reference meant for it is given back here, and the null
            // keeps shutdown from removing an event that does not exist.
            mux->timer_ = nullptr;
            mux->dnref();
        }
    }
    *out = mux.release();
    return 0;
}

// The shim, the timer and the exported entries each hold a reference, so a multiplexer that has
// any of them gets here after shutdown, and the call below returns at once. The mutexes go last,
// since shutdown locks one of them.
KTSVCMultiplex::~KTSVCMultiplex() {
    shutdown();
    node_.reset();
    upgradeHost_.reset();
    http_.reset();
    commandHandler_.reset();
    zrmutex__destroy(mutex_);
    zrmutex__destroy(activityMutex_);
    zrmutex__destroy(deviceIdMutex_);
}

int KTSVCMultiplex::getifc(unsigned iid, void** out) {
    switch (iid) {
        case KTTYPE_IID_IKTOBJ:
        case KTTYPE_IID_IKTSVCMULTIPLEX:
        case KTTYPE_IID_IKTSVCMULTIPLEX2:
            return KTObj__answer(static_cast<IKTSVCMultiplex*>(this), out);
        case KTTYPE_IID_IKTVFSMANAGER:
            return KTObj__answer(static_cast<IKTVFSManager*>(this), out);
        default:
            return ZR_ENOENT;
    }
}

void KTSVCMultiplex::setSettings(const KTSVCMultiplexSettings& settings) {
    // The entries are retained under the lock and updated after it, because the calls below take
    // each entry's own mutex. An entry unexported meanwhile gives null handlers and is passed
    // over.
    std::vector<KTRef<KTSVCMuxEntry>> entries;
    {
        ZRMutexLock lock(mutex_);
        settings_ = settings;
        for (auto& [id, e] : services_) entries.push_back(KTRef<KTSVCMuxEntry>::retain(e));
    }
    // The services exported already follow the new access settings too.
    for (const KTRef<KTSVCMuxEntry>& entry : entries) {
        KTRef<IKTHTTPServerHandler> handler = entry->fileHandler();
        // A service without files, or with a file server of another class from the test hook,
        // yields null here and keeps its own access rule.
        if (auto* files = dynamic_cast<KTMetaApiFileServer*>(handler.get()))
            files->setAccess(settings.fileApi);
        KTRef<IKTRPCServer> api = entry->apiServer();
        // The plain KTRef constructor takes over a reference, where retain would add one. The one
        // getContextObject hands out is thus dropped at the end of the turn.
        KTRef<IKTObj> context(api ? api->getContextObject() : nullptr);
        if (auto* object = dynamic_cast<KTMetaApiRPC*>(context.get()))
            object->setSettings(settings.fileApi);
    }
}

KTSVCMultiplexSettings KTSVCMultiplex::getSettings() {
    ZRMutexLock lock(mutex_);
    return settings_;
}

// Moves everything out under the lock and takes it apart afterwards. The caller needs a reference
// of its own: those of the timer, the shim and the entries go during this call. A second call
// returns 0 at once.
int KTSVCMultiplex::shutdown() {
    zrevent_s* timer;
    KTRef<KTSVCMuxShim> shim;
    KTRef<KTRPCServer> deviceRpc;
    std::vector<std::pair<std::string, KTSVCMuxEntry*>> services;
    ktsvcplex::RouteTable::Routes routes;
    std::vector<FactoryRecord*> factories;
    {
        ZRMutexLock lock(mutex_);
        if (shutDown_) return 0;
        // insert tests this under the same mutex, so an export still under way cannot put a
        // service into the emptied list.
        shutDown_ = true;
        timer = timer_;
        timer_ = nullptr;
        shim = std::move(shim_);
        deviceRpc = std::move(deviceRpc_);
        services.swap(services_);
        routes_.remove(nullptr, &routes);
        factories.swap(factories_);
    }
    // The local list still holds a reference to each service, so dropping the routes here does not
    // destroy an entry ahead of its lifecycle calls below.
    routes.clear();
    if (timer) {
        // Removes the event from its loop; the next line gives up the reference this object held
        // on it. The multiplexer's own reference for the timer comes back through onTimerRemoved.
        zrem__removeEvent(timer, 0);
        zrevent__dnref(timer);
    }
    KTSVCVFSDetails__setFeaturesAccessor(nullptr);
    zrlog__print(kTag, ZRLOG_VERBOSE4, "@@@@ SHUTTING DOWN %p [%d]\n", static_cast<void*>(this),
                 int(TEST_refCount()));
    if (registeredPage_) {
        registeredPage_ = false;
        KTDiag__unregisterWebUI(static_cast<ktsvcplex::DiagFace*>(this));
    }
    if (shim) {
        // Detached before it is unregistered, so that a request arriving in between is turned away
        // instead of reaching services that are being taken down.
        shim->detach();
        if (http_) http_->unregisterHandler(basePath_, shim.get());
        shim.reset();
    }
    if (deviceRpc) {
        if (http_) {
            http_->unregisterHandler("/svc/api", deviceRpc.get());
            http_->unregisterHandler("/svc/files", deviceRpc.get());
        }
        // The server holds the multiplexer as its context object.
        deviceRpc->setContextObject(nullptr);
        deviceRpc.reset();
    }
    for (auto& [id, entry] : services) {
        // Fetched before tearDown, which empties service_. The reference also keeps the service
        // alive for its UNEXPORTED call.
        KTRef<IKTSVC> service = entry->service();
        const std::string url = entry->url();
        if (service) service->onLifecycle(KTSVC_LIFE_UNEXPORTING, this, entry, url.c_str());
        entry->tearDown();
        if (service) service->onLifecycle(KTSVC_LIFE_UNEXPORTED, this, entry, url.c_str());
        // Gives back the reference insert took for the list. The entry lives on while a request or
        // a caller of getService still holds it.
        entry->dnref();
    }
    for (FactoryRecord* f : factories) {
        f->factory->dnref();
        delete f;
    }
    return 0;
}

// The event loop only queues the check; the work runs on a pool thread, so a slow monitor or event
// receiver does not hold up the loop.
int KTSVCMultiplex::onTimer(zrevent_s* event, int, uint32_t, int, void*) {
    // The timer's data is the multiplexer, which the timer's reference keeps alive.
    static_cast<KTSVCMultiplex*>(event->data)->queueActivityCheck();
    return 0;
}

// The counterpart of the reference taken when the timer was created. It can be the last one, so
// nothing may touch the multiplexer afterwards.
void KTSVCMultiplex::onTimerRemoved(void* data) {
    static_cast<KTSVCMultiplex*>(data)->dnref();
}

// The reference is taken under the lock, so an unexport cannot free the entry between the find and
// the return. The caller has to give it back, and must pass neither a null id nor a null out.
int KTSVCMultiplex::lookup(const char* serviceId, KTSVCMuxEntry** out) {
    ZRMutexLock lock(mutex_);
    for (auto& [id, entry] : services_) {
        if (id == serviceId) {
            entry->upref();
            *out = entry;
            return 0;
        }
    }
    return ZR_ENOENT;
}

int KTSVCMultiplex::insert(KTSVCMuxEntry* entry) {
    auto route = std::make_shared<ktsvcplex::Route>();  // dropped after the lock when refused
    route->entry = KTRef<KTSVCMuxEntry>::retain(entry);
    // Read before the multiplexer's mutex is taken, so the two mutexes are not nested here. The
    // entry has to be filled by now: the route keeps these pointers for as long as the service
    // stands in the table.
    entry->fileTargets(&route->files, &route->reads);
    route->server = dynamic_cast<KTMetaApiFileServer*>(route->files.get());
    {
        ZRMutexLock lock(mutex_);
        // The id is tested again although the exports tested it at their start. They released the
        // lock in between, so two exports of one id meet here, and the second gets ZR_EBUSY.
        if (shutDown_) return ZR_EBADSTATE;
        for (auto& [id, e] : services_)
            if (id == entry->id()) return ZR_EBUSY;
        // The list's own reference, apart from the route's and the caller's. List and routes
        // change under one lock, so lookup by id and routing by path agree.
        entry->upref();
        services_.emplace_back(entry->id(), entry);
        routes_.add(entry->id(), route);
    }
    return 0;
}

// With "Photos" taken the result is "Photos 1", and with that taken too, "Photos 2". A service
// without a name clashes with nothing.
std::string KTSVCMultiplex::uniqueName(const char* requested) {
    std::string candidate = requested;
    for (int counter = 1;; ++counter) {
        bool clash = false;
        {
            ZRMutexLock lock(mutex_);
            for (auto& [id, entry] : services_) {
                const char* name = entry->getName();
                if (name && candidate == name) {
                    clash = true;
                    break;
                }
            }
        }
        if (!clash) return candidate;
        // Built from the requested name and not from the last candidate, or the third try would
        // read "Photos 1 2".
        const std::string next = std::string(requested) + " " + std::to_string(counter);
        zrlog__print(kTag, ZRLOG_INFO, "-- NAMING CONFLICT '%s' --> Trying '%s'\n",
                     candidate.c_str(), next.c_str());
        candidate = next;
    }
}

// Runs after the entry is in the table, so a request can arrive before the features exist.
// Factories registered later make nothing for services already exported.
void KTSVCMultiplex::createFeatures(KTSVCMuxEntry* entry) {
    std::vector<FactoryRecord> copies;
    {
        ZRMutexLock lock(mutex_);
        for (FactoryRecord* f : factories_) {
            // The reference goes with the copied record, because another thread may unregister the
            // factory and delete the original while createFeature runs.
            f->factory->upref();
            copies.push_back(*f);
        }
    }
    for (FactoryRecord& f : copies) {
        KTRef<IKTSVCFeature> feature;
        // The factory gets the address of the local copy, which ends with this method, so a
        // feature must not keep that pointer. A factory that fails or yields nothing just leaves
        // its feature out.
        if (f.factory->createFeature(feature.put(), &f, entry) == 0 && feature) {
            zrlog__print(kTag, ZRLOG_INFO, "+++ [%s] Created Service Feature '%.*s'\n",
                         entry->id().c_str(), KTSVCMUX_NAME_FIELD, f.name);
            entry->appendFeature(f.name, feature.get(), f.flags);
        }
        f.factory->dnref();
    }
}

// Builds the file server and the API first, then the details; the entry is filled before the node
// hears of it and inserted last. A failure before the node accepted it leaves no trace outside; a
// later one is undone by tearDown.
int KTSVCMultiplex::exportVFSService(IKTSVCMuxService** out, const char* type,
                                     const char* serviceId, const char* name, IKTVFS* vfs,
                                     KTProperties* settings) {
    if (out) *out = nullptr;
    if (!isRoutableId(serviceId)) {
        zrlog__print(kTag, ZRLOG_ERROR, "Refusing to export service '%s'\n",
                     serviceId ? serviceId : "(NULL)");
        return ZR_EINVAL;
    }
    KTMetaApiRPCSettings apiSettings;
    {
        ZRMutexLock lock(mutex_);
        // An early refusal that spares building the servers. It reserves nothing; insert makes the
        // binding decision.
        for (auto& [id, e] : services_)
            if (id == serviceId) return ZR_EBUSY;
        apiSettings = settings_.fileApi;
    }
    if (!node_) return ZR_ENOCONN;
    KTRef<KTSVCMuxEntry> entry(new KTSVCMuxEntry(this, serviceId));
    if (!isPlugfsType(type)) {
        zrlog__print(kTag, ZRLOG_ERROR, "Cannot export service '%s' of type '%s'\n", serviceId,
                     type ? type : "(NULL)");
        return ZR_EINVAL;
    }
    // With base "/media/" and id "photos" these become "/media/photos/files" and
    // "/media/photos/api", the same sub-path names the shim tells apart.
    char fileURL[256], apiURL[256];
    snprintf(fileURL, sizeof fileURL, "%s%s/files", basePath_, serviceId);
    snprintf(apiURL, sizeof apiURL, "%s%s/api", basePath_, serviceId);
    // A service without a VFS (a folder whose catalogue failed) is announced with its messages
    // but serves no files and no file API: its sub-paths have no handler.
    KTRef<IKTHTTPServerHandler> files;
    KTRef<IKTRPCServer> api;
    KTRef<IKTHTTPServerHandler> apiHandler;
    int rc = 0;
    if (vfs) {
        // One tracker goes to both the file server and the API, so the two work on the same
        // progress records.
        KTRef<KTProgressTracker> tracker;
        if (KTProgressTracker__new(tracker.put()) != 0) return ZR_ENOMEM;
        KTSVCMultiplex_fileServer_fn makeFiles = g_fileServerFactory.load();
        if (!makeFiles) makeFiles = &KTMetaApiFileServer__create;
        rc = makeFiles(files.put(), vfs, tracker.get(), fileURL);
        if (rc != 0 || !files) {
            zrlog__print(kTag, ZRLOG_ERROR, "No file server for service '%s': %d\n", serviceId, rc);
            return ZR_EINVAL;
        }
        // The file server keeps the file API's access rule: the same validator and trusted
        // subnet.
        if (auto* server = dynamic_cast<KTMetaApiFileServer*>(files.get())) {
            KTMetaApiFileServerSettings fileSettings;
            fileSettings.access = apiSettings;
            // The shim lets it serve on the loop only while it holds the VFS's no-wait reads.
            KTRef<IKTVFSNoWaitReads> reads;
            fileSettings.lookupsNeverWait = reads.query(vfs, KTTYPE_IID_IKTVFSNOWAITREADS) == 0;
            server->setSettings(fileSettings);
        }
        // The entry is passed as the command handler, which is how a service command sent to the
        // file API reaches handleServiceCommand.
        rc = KTMetaApiRPC__createServer(
            api.put(), vfs, tracker.get(), static_cast<IKTServiceCommandHandler*>(entry.get()),
            serviceId, static_cast<IKTVFSManager*>(this), pool_, apiSettings);
        if (rc != 0 || apiHandler.query(api.get(), KTTYPE_IID_IKTHTTPSERVERHANDLER) != 0) {
            zrlog__print(kTag, ZRLOG_ERROR, "No file API for service '%s': %d\n", serviceId, rc);
            return ZR_EINVAL;
        }
    }
    // Made unique against the services in the list. Without a name the details are created with
    // none, and no number is tried.
    const std::string unique = name ? uniqueName(name) : std::string();
    KTRef<KTSVCVFSDetails> details;
    rc = KTSVCVFSDetails__create(details.put(), type, serviceId, name ? unique.c_str() : nullptr,
                                 apiURL, vfs);
    if (rc != 0) return rc;
    entry->fillVFS(details.get(), vfs, api.get(), apiHandler.get(), files.get(), settings);
    KTRef<IKTSVCMuxee> muxee;
    // Done before the announcement, so the VFS knows its entry by the time anyone can hear of the
    // service.
    if (vfs && muxee.query(vfs, KTTYPE_IID_IKTSVCMUXEE) == 0) muxee->setEntry(entry.get());
    rc = node_->addExportedService(details.get());
    if (rc != 0) {
        // The node refused, so announced_ is still false: the tear-down posts no remove event and
        // leaves no node, but it does clear the VFS's entry and release the servers.
        entry->tearDown();
        return rc;
    }
    entry->setAnnounced();
    // Posted before the insert. Should the insert fail, tearDown sees the entry as announced,
    // posts the matching remove event and takes it off the node again.
    postEvent(nullptr, serviceId, "ktcore.service.add");
    rc = insert(entry.get());
    if (rc != 0) {
        entry->tearDown();
        return rc;
    }
    createFeatures(entry.get());
    // The caller gets the reference from the creation. Without `out` it is dropped on return, and
    // the list's reference keeps the service.
    if (out) *out = entry.release();
    return 0;
}

// Exports a service that brings its own details and handler. It hears EXPORTING first, then
// EXPORTED or FAILED. No VFS, file API or features are made for it.
int KTSVCMultiplex::exportService(IKTSVCMuxService** out, IKTSVC* service) {
    if (out) *out = nullptr;
    const char* serviceId = service ? service->getIdentifier() : nullptr;
    if (!isRoutableId(serviceId)) {
        zrlog__print(kTag, ZRLOG_ERROR, "Refusing to export service '%s'\n",
                     serviceId ? serviceId : "(NULL)");
        return ZR_EINVAL;
    }
    {
        ZRMutexLock lock(mutex_);
        for (auto& [id, e] : services_)
            if (id == serviceId) return ZR_EBUSY;
    }
    if (!node_) return ZR_ENOCONN;
    KTRef<KTSVCMuxEntry> entry(new KTSVCMuxEntry(this, serviceId));
    char url[64];
    snprintf(url, sizeof url, "%s%s/", basePath_, serviceId);
    int rc = service->onLifecycle(KTSVC_LIFE_EXPORTING, this, entry.get(), url);
    // The service itself declined. It gets no FAILED call, since its export had not begun.
    if (rc != 0) return rc;
    KTRef<IKTExportedService> details;
    KTRef<IKTHTTPServerHandler> handler;
    rc = service->getDetails(details.put());
    // A service that reports success without a details object is treated as a failure, because the
    // node needs one to announce.
    if (rc == 0 && !details) rc = ZR_ENOENT;
    if (rc == 0) rc = service->getHTTPBinding(handler.put());
    if (rc == 0) {
        entry->fillGeneric(details.get(), handler.get(), service, url);
        rc = node_->addExportedService(details.get());
        if (rc == 0) {
            entry->setAnnounced();
            postEvent(nullptr, serviceId, "ktcore.service.add");
            rc = insert(entry.get());
        }
        // Ahead of the FAILED call, so that the service hears of the failure when the node and the
        // entry have let go of it. A failure before the filling leaves the tear-down to the
        // entry's destructor.
        if (rc != 0) entry->tearDown();
    }
    if (rc != 0) {
        service->onLifecycle(KTSVC_LIFE_FAILED, this, entry.get(), url);
        return rc;
    }
    service->onLifecycle(KTSVC_LIFE_EXPORTED, this, entry.get(), url);
    if (out) *out = entry.release();
    return 0;
}

// Takes the service out of list and routes under the lock and does the rest outside it. New
// requests stop finding it at that point, while those with a route finish on their references. The
// result is the tear-down's, so the node's refusal shows here although the service is gone.
int KTSVCMultiplex::unexportService(const char* serviceId) {
    if (!serviceId) return ZR_ENOENT;
    KTSVCMuxEntry* entry = nullptr;
    ktsvcplex::RouteTable::Routes routes;  // dropped after the lock
    {
        ZRMutexLock lock(mutex_);
        for (auto it = services_.begin(); it != services_.end(); ++it) {
            if (it->first == serviceId) {
                entry = it->second;
                // The key is passed by address and lives in the list element, so the routes have
                // to go before the erase.
                routes_.remove(&it->first, &routes);
                services_.erase(it);
                break;
            }
        }
    }
    routes.clear();
    if (!entry) return ZR_ENOENT;
    // Service and URL are fetched first because the tear-down releases the service. `entry` still
    // carries the list's reference, which is dropped after the last lifecycle call.
    KTRef<IKTSVC> service = entry->service();
    const std::string url = entry->url();
    if (service) service->onLifecycle(KTSVC_LIFE_UNEXPORTING, this, entry, url.c_str());
    int rc = entry->tearDown();
    if (service) service->onLifecycle(KTSVC_LIFE_UNEXPORTED, this, entry, url.c_str());
    entry->dnref();
    return rc;
}

// Replaces the handler asked last for commands nobody took; null leaves none. `old` is declared
// before the lock, so the former handler is released outside it.
int KTSVCMultiplex::setServiceCommandHandler(IKTServiceCommandHandler* handler) {
    KTRef<IKTServiceCommandHandler> old;
    ZRMutexLock lock(mutex_);
    old = std::move(commandHandler_);
    commandHandler_ = KTRef<IKTServiceCommandHandler>::retain(handler);
    return 0;
}

int KTSVCMultiplex::getUpgradeTimerHost(IKTObj** out) {
    if (!out || !upgradeHost_) return ZR_ENOENT;
    *out = KTRef<IKTObj>(upgradeHost_).release();
    return 0;
}

int KTSVCMultiplex::getService(IKTSVCMuxService** out, const char* serviceId) {
    if (!out || !serviceId) return ZR_ENOENT;
    KTSVCMuxEntry* entry = nullptr;
    int rc = lookup(serviceId, &entry);
    if (rc == 0) *out = entry;
    return rc;
}

// Names are not checked for duplicates: with two factories of one name, getFeatureFactory finds
// the earlier one, while createFeatures runs both.
int KTSVCMultiplex::registerFeatureFactory(const char* name, IKTSVCFeatureFactory* factory,
                                           uint32_t flags) {
    if (!name || !factory) return ZR_EINVAL;
    auto* record = new FactoryRecord();
    KTStr__copyOut(record->name, sizeof record->name, name, -1);
    factory->upref();
    record->factory = factory;
    record->flags = flags;
    ZRMutexLock lock(mutex_);
    factories_.push_back(record);
    return 0;
}

int KTSVCMultiplex::unregisterFeatureFactory(const char* name, IKTSVCFeatureFactory* factory) {
    if (!name) return ZR_EINVAL;
    FactoryRecord* gone = nullptr;
    {
        ZRMutexLock lock(mutex_);
        for (auto it = factories_.begin(); it != factories_.end(); ++it) {
            // Name and factory both have to match, so one factory registered under two names can
            // be withdrawn from one of them. Features it already made stay with their services.
            if ((*it)->factory == factory && strncmp((*it)->name, name, KTSVCMUX_NAME_FIELD) == 0) {
                gone = *it;
                factories_.erase(it);
                break;
            }
        }
    }
    if (!gone) return ZR_EINVAL;
    gone->factory->dnref();
    delete gone;
    return 0;
}

// The first factory of that name decides: if it is closed to subdevices, a later one of the same
// name is not tried.
int KTSVCMultiplex::getFeatureFactory(const char* name, IKTSVCFeatureFactory** out,
                                      const KTRPCCaller* caller) {
    if (!name || !out) return ZR_ENOENT;
    const char* subdevice = subdeviceOf(caller);
    ZRMutexLock lock(mutex_);
    for (FactoryRecord* f : factories_) {
        if (strncmp(f->name, name, KTSVCMUX_NAME_FIELD) != 0) continue;
        if (subdevice && !(f->flags & KTSVCMUX_FACTORY_SUBDEVICES)) {
            zrlog__print(kTag, ZRLOG_WARNING, "DENYING FEATURE '%s' TO SUBDEVICE '%s'!\n", name,
                         subdevice);
            return ZR_ENOENT;
        }
        // Taken under the lock, so unregisterFeatureFactory cannot give up the last reference
        // before the caller has its own.
        f->factory->upref();
        *out = f->factory;
        return 0;
    }
    return ZR_ENOENT;
}

int KTSVCMultiplex::listFeatureFactories(IKTIter** out, const KTRPCCaller* caller) {
    if (!out) return ZR_EINVAL;
    const bool isSubdevice = subdeviceOf(caller) != nullptr;
    std::vector<std::string> names;
    {
        ZRMutexLock lock(mutex_);
        for (FactoryRecord* f : factories_) {
            if (!f->factory) continue;
            // Left out without a log line, whereas asking for such a factory by name is refused
            // with a warning. The list thus names what getFeatureFactory would give this caller.
            if (isSubdevice && !(f->flags & KTSVCMUX_FACTORY_SUBDEVICES)) continue;
            names.emplace_back(f->name);
        }
    }
    *out = newStringList("feature", names);
    return 0;
}

int KTSVCMultiplex::addServiceEventListener(IKTServiceEventListener* listener) {
    return addListener(mutex_, listeners_, listenerCount_, listener);
}

int KTSVCMultiplex::removeServiceEventListener(IKTServiceEventListener* listener) {
    return removeListener(mutex_, listeners_, listenerCount_, listener);
}

IKTURL* KTSVCMultiplex::getNodeURL(int kind) {
    return node_ ? node_->getURL(kind) : nullptr;
}

const uint8_t* KTSVCMultiplex::getNodeID() {
    return node_ ? node_->getNodeID() : nullptr;
}

// Encoded on the first call and kept: 16 bytes are 128 bits, which take 26 characters of five
// bits. The caller gets a pointer into this object. Without a node the text is empty, and the next
// call tries again.
const char* KTSVCMultiplex::getDeviceIDText() {
    ZRMutexLock lock(deviceIdMutex_);
    const uint8_t* id = getNodeID();
    if (!deviceId_[0] && id) zrbase32__encode(id, 16, deviceId_, sizeof deviceId_ - 1);
    return deviceId_;
}

// Appended under the lock, because the list's reference is what keeps an entry alive at this
// moment. The result is a snapshot; services exported later are not in it.
int KTSVCMultiplex::listServices(IKTIter** out) {
    if (!out) return ZR_EINVAL;
    auto* list = new KTListIterator(nullptr, KTTYPE_IID_IKTSVCMUXSERVICE, 0, "service");
    {
        ZRMutexLock lock(mutex_);
        for (auto& [id, entry] : services_) list->append(static_cast<IKTSVCMuxService*>(entry));
    }
    *out = list;
    return 0;
}

int KTSVCMultiplex::getServiceNode(IKTSVCNode** out) {
    if (!out || !node_) return ZR_ENOENT;
    *out = KTRef<IKTSVCNode>(node_).release();
    return 0;
}

int KTSVCMultiplex::serviceCommandFallback(const char* serviceId, const char* command,
                                           const KTRPCMethod_s* method, IKTRPCContext* context,
                                           IKTRPCEnvelope* args, IKTRPCEnvelope* result) {
    // Held for the call, so a handler replaced on another thread stays alive until it has
    // answered.
    KTRef<IKTServiceCommandHandler> handler;
    {
        ZRMutexLock lock(mutex_);
        handler = commandHandler_;
    }
    if (!handler) return ZR_EUNSUPP;
    int rc = handler->handleServiceCommand(serviceId, command, method, context, args, result);
    zrlog__print(kTag, ZRLOG_VERBOSE2, "SVC-CMD CONSUMED: [%s][%s] by %p\n",
                 serviceId ? serviceId : "", command ? command : "",
                 static_cast<void*>(handler.get()));
    return rc;
}

// Files of another device: a remote VFS over the cloud's service API, which finds the device's
// own endpoint through the service-info cache the VFS makes.
int KTSVCMultiplex::remoteVFS(IKTVFS** out, const char* valtoken, const char* deviceId,
                              const char* serviceId) {
    KTRef<IKTURL> api(getNodeURL(1));
    KTRef<IKTURL> files(getNodeURL(2));
    KTRef<IKTHTTPConnPool> pool;
    KTHTTPConnPool__getInstance(pool.put());
    KTVFSRPCCredential credential{1, valtoken, nullptr};
    int rc = KTVFSRPC__new(out, &credential, nullptr, nullptr, deviceId, serviceId, nullptr,
                           api.get(), files.get(), pool.get(), KTVFSRPC_CLIENTTYPE);
    if (rc != 0)
        zrlog__print(kTag, ZRLOG_WARNING, "No remote VFS for device '%s' service '%s': %d\n",
                     deviceId, serviceId ? serviceId : "", rc);
    return rc;
}

// A device id other than this node's leads to a remote VFS. An empty or missing one, this node's
// own, or a node without an id leads to the local service.
int KTSVCMultiplex::getVFS(IKTVFS** out, const char* valtoken, const char* deviceId,
                           const char* serviceId) {
    if (!out) return ZR_EINVAL;
    const uint8_t* own = getNodeID();
    if (deviceId && *deviceId && own) {
        uint8_t id[16] = {0};
        const size_t n = strlen(deviceId);
        int rc = 0;
        // 16 bytes take at most 26 base32 characters, so anything longer is read as hexadecimal:
        // 32 digits, or 36 characters when written with dashes. Both spellings end in the same 16
        // bytes for the comparison.
        if (n > 26) {
            int digits = 0;
            for (const char* p = deviceId; *p && rc == 0; ++p) {
                if (*p == '-') continue;
                // The limit guards the array: a 33rd digit would be written to id[16], behind its
                // end.
                if (!isxdigit(static_cast<unsigned char>(*p)) || digits >= 32) {
                    rc = ZR_EINVAL;
                    break;
                }
                const int v = isdigit(static_cast<unsigned char>(*p))
                                  ? *p - '0'
                                  : tolower(static_cast<unsigned char>(*p)) - 'a' + 10;
                // An even digit fills the upper half of a byte and an odd one the lower half: for
                // "a3", 10 << 4 gives 0xa0, and adding 3 gives 0xa3.
                id[digits / 2] = uint8_t(id[digits / 2] | (digits % 2 ? v : v << 4));
                ++digits;
            }
        } else {
            rc = zrbase32__decode(deviceId, ptrdiff_t(n), id, sizeof id) < 0 ? ZR_EINVAL : 0;
        }
        if (rc != 0) return ZR_EINVAL;
        if (memcmp(id, own, sizeof id) != 0) return remoteVFS(out, valtoken, deviceId, serviceId);
    }
    KTSVCMuxEntry* entry = nullptr;
    if (!serviceId || lookup(serviceId, &entry) != 0) return ZR_EINVAL;
    // Takes over the reference from lookup, so the entry survives an unexport while its VFS is
    // fetched.
    KTRef<KTSVCMuxEntry> held(entry);
    *out = nullptr;
    // The answer is read from `out` instead of the return code: it was cleared before and stays
    // null when the service has no VFS or has been torn down.
    held->getVFS(out);
    return *out ? 0 : ZR_EINVAL;
}

int KTSVCMultiplex::getFeatureNames(KTSVCVFSDetails* details, IKTVFS*, IKTIter** out) {
    if (!details || !details->getID() || !out) return ZR_ENOENT;
    KTSVCMuxEntry* entry = nullptr;
    if (lookup(details->getID(), &entry) != 0) return ZR_ENOENT;
    KTRef<KTSVCMuxEntry> held(entry);
    std::vector<std::string> names;
    for (auto& [name, feature] : held->features()) names.push_back(name);
    *out = newStringList(nullptr, names);
    return 0;
}

// ---- Routing and activity ----

int KTSVCMultiplex::findForPath(const char* path, KTSVCMuxEntry** out, char* subpath, size_t size) {
    std::shared_ptr<const ktsvcplex::Route> route = routeForPath(path, subpath, size);
    if (!route) return ZR_ENOENT;
    *out = KTRef<KTSVCMuxEntry>::retain(route->entry.get()).release();
    return 0;
}

// With base "/media/", the path "/media//photos/files/a.jpg?x=1" gives id "photos" and sub-path
// "files". "/media/photos/" gives an empty sub-path, and "/media/photos" is no service path. The
// sub-path is also written when the id is unknown, but not when the path fails to parse.
std::shared_ptr<const ktsvcplex::Route> KTSVCMultiplex::routeForPath(const char* path,
                                                                     char* subpath, size_t size) {
    if (!path || strncmp(path, basePath_, baseLength_) != 0) {
        zrlog__print(kTag, ZRLOG_ERROR, "Failed to parse URL: '%s'!\n", path ? path : "");
        return nullptr;
    }
    const char* p = path + baseLength_;
    while (*p == '/') ++p;
    const size_t idLength = strcspn(p, "/?#");
    // Without a '/' after the id there is neither id nor sub-path.
    if (idLength == 0 || p[idLength] != '/') return nullptr;
    if (idLength > KTSVCMUX_ID_MAX) {
        zrlog__print(kTag, ZRLOG_WARNING, "Service id too long in URL: '%.80s'\n", path);
        return nullptr;
    }
    // A view into the path, so no string is built per request. It is not terminated, which is why
    // the log lines print it with a length.
    const std::string_view id(p, idLength);
    p += idLength;
    while (*p == '/') ++p;
    const size_t subLength = strcspn(p, "/?#");
    // The second test counts the terminator: a sub-path of exactly `size` characters no longer
    // fits.
    if (subLength > KTSVCMUX_SUBPATH_MAX || subLength >= size) return nullptr;
    memcpy(subpath, p, subLength);
    subpath[subLength] = 0;
    zrlog__print(kTag, ZRLOG_VERBOSE, "Parsed URL -- ID: '%.*s' SUBURL: '%s'\n", int(idLength),
                 id.data(), subpath);
    std::shared_ptr<const ktsvcplex::Route> found = routes_.find(id);
    if (!found)
        zrlog__print(kTag, ZRLOG_WARNING, "Failed to find exported VFS with ID: '%.*s'!\n",
                     int(idLength), id.data());
    return found;
}

// Reports the activity first and asks the listeners afterwards, so a vetoed operation still counts
// as disk activity. The multiplexer's listeners come before the service's, and a veto from either
// ends the call with that answer.
int KTSVCMultiplex::noteOperation(KTSVCMuxEntry* entry, const char* operation) {
    const int64_t now = zrtime__getTicks();
    // The report comes before the state is read; the check clears the state before it reads
    // the age (both in one order of all threads): a request that finds "busy" standing has its
    // report seen by any check that clears it.
    KTSystemActivityMonitor__notifyDiskIO(KTGenericSystemActivity__svcMultiplex());
    // In activity_, 1 marks a queued check, 2 activity noted since the last idle, and 4 that
    // "busy" was posted for it. 6 is therefore the steady state under load, and such a request
    // gets by without the mutex.
    bool busyPosted = (activity_.load() & 6u) == 6u;
    if (!busyPosted) {
        ZRMutexLock lock(activityMutex_);
        // fetch_or returns the value before the change, so the test asks whether "busy" already
        // stood when this request marked its activity.
        busyPosted = (activity_.fetch_or(2u) & 4u) != 0;
    }
    // While "busy" stands, a check right behind this report finds it fresh: no idle and no new
    // busy can come of it (the timer's check finds the idle), so the pool is spared a job per
    // request. Only a "disk.io" class put in "stopped" makes such a check post busy again.
    if (!busyPosted || diskIOStopped()) queueActivityCheck();
    int rc = ::askListeners(mutex_, listeners_, listenerCount_, entry, operation);
    if (rc != 0) return rc;
    // Set between the two rounds of listeners: a veto by the service's own listener leaves the
    // service's time as it was, but the multiplexer's has moved on.
    if (lastOperation_.load() != now) lastOperation_.store(now);
    rc = entry->askListeners(operation);
    if (rc != 0) return rc;
    entry->noteAllowed(operation, now);
    return 0;
}

bool KTSVCMultiplex::diskIOStopped() {
    return KTSystemActivityMonitor__isClassInState("disk.io", "stopped") == 1;
}

int KTSVCMultiplex::queueActivityCheck() {
    ZRMutexLock lock(activityMutex_);
    // One check at a time is enough: the queued one looks at the state when it runs, not when it
    // was queued.
    if (activity_.load() & 1u) return 0;
    upref();  // the queued check's
    // Queued with the mutex held, and the mark is set behind it. A job that starts at once has to
    // wait for the mutex in activityCheck, so it cannot clear the mark before it was set, which
    // would leave the mark standing with no check behind it.
    if (zrtp__doworkDefaultEx(&KTSVCMultiplex::runActivityCheck, &KTSVCMultiplex::dropActivityCheck,
                              this) != 0) {
        // Unlocked before the reference goes, because the last dnref would destroy the mutex while
        // it is held.
        lock.unlock();
        dnref();
        return 0;
    }
    activity_.fetch_or(1u);
    return 0;
}

int KTSVCMultiplex::runActivityCheck(void* arg) {
    auto* mux = static_cast<KTSVCMultiplex*>(arg);
    mux->activityCheck();
    mux->dnref();
    return 0;
}

// Called when the pool drops the job without running it. The mark has to be cleared here, or no
// check would be queued again; the inner block releases the mutex before the reference goes.
void KTSVCMultiplex::dropActivityCheck(void* arg) {
    auto* mux = static_cast<KTSVCMultiplex*>(arg);
    {
        ZRMutexLock lock(mux->activityMutex_);
        mux->activity_.fetch_and(~1u);
    }
    mux->dnref();
}

// After a first operation the state is 2: the age is fresh, so the second block makes it 6 and
// "busy" is posted. At 6 with a fresh age nothing changes. At 6 with an age above KTSVCMUX_IDLE_MS
// it becomes 0 and "idle" is posted.
void KTSVCMultiplex::activityCheck() {
    KTRef<IKTSystemActivityMonitor> monitor;
    KTSystemActivityMonitor__getInstance(monitor.put());
    bool postIdle = false;
    bool postBusy = false;
    {
        ZRMutexLock lock(activityMutex_);
        if ((activity_.load() & 2u) && monitor) {
            if (!diskIOStopped()) {
                // Cleared first: a request that still found "busy" standing reported before
                // this, and the age read next sees it; then nothing was idle, and the state
                // goes back as it was.
                const uint32_t before = activity_.fetch_and(~6u);
                if (monitor->getLastActivityAge("disk.io", "running") > KTSVCMUX_IDLE_MS)
                    postIdle = true;
                else
                    activity_.fetch_or(before & 6u);
            } else {
                // A stopped class has no age worth reading. Dropping the 4 turns 6 into 2, so the
                // second block posts "busy" again while the activity mark stands.
                activity_.fetch_and(~4u);
            }
        }
    }
    // Posted between the two locks, so receivers run without the mutex. An operation arriving
    // meanwhile sets 2, and the same check then posts "busy" after "idle", in the order in which
    // things happened.
    if (postIdle) postEvent("idle", nullptr, "ktcore.sleep.notifyuser");
    {
        ZRMutexLock lock(activityMutex_);
        if ((activity_.load() & 6u) == 2u) {
            activity_.fetch_or(4u);
            postBusy = true;
        }
        // Cleared at the end of the check, together with the last look at the state. An operation
        // after this can queue a new check.
        activity_.fetch_and(~1u);
    }
    if (postBusy) postEvent("busy", nullptr, "ktcore.sleep.notifyuser");
}

// ---- Diagnostics page ----

namespace {

// 1999 gives "1999 ms", 89999 "89 sec", 125000 "2 min 5 sec" and 5400000 "1 hrs 30 min". Parts are
// cut, not rounded.
std::string elapsedText(int64_t ms) {
    char text[64];
    if (ms < 2000)
        snprintf(text, sizeof text, "%lld ms", (long long)ms);
    else if (ms < 90000)
        snprintf(text, sizeof text, "%lld sec", (long long)(ms / 1000));
    else if (ms <= 3599999)
        snprintf(text, sizeof text, "%lld min %lld sec", (long long)(ms / 60000),
                 (long long)(ms / 1000 % 60));
    else
        snprintf(text, sizeof text, "%lld hrs %lld min", (long long)(ms / 3600000),
                 (long long)(ms / 60000 % 60));
    return text;
}

}  // namespace

// Handles a switch first and draws the page afterwards, so the answer to a POST already shows the
// new state.
int KTSVCMultiplex::render(KTDiagWebData_s* data) {
    IKTDiag* d = data->diag;
    // "serviceid=" and "feature=" name a switchable feature to toggle; only a POST the site
    // allows may change it, so a link followed by someone else's page cannot.
    const char* query = data->page ? strchr(data->page, '?') : nullptr;
    if (query && KTDiag__isStateChangeAllowed(data)) {
        KTRef<KTRPCEnvelope> args;
        if (KTRPCEnvelope__newFromQueryString(args.put(), query + 1) == 0) {
            const char* serviceId = args->getArgument("serviceid");
            const char* name = args->getArgument("feature");
            KTSVCMuxEntry* entry = nullptr;
            if (serviceId && name && lookup(serviceId, &entry) == 0) {
                KTRef<KTSVCMuxEntry> held(entry);
                for (auto& [featureName, feature] : held->features()) {
                    if (featureName != name) continue;
                    const uint32_t state = feature->getState();
                    // A feature without this bit is not switched even when the request names it.
                    // The new state is the opposite of the present one, so sending the same form
                    // twice leads back to the start.
                    if (state & KTSVCFEATURE_USERCTRL)
                        feature->setActive((state & KTSVCFEATURE_ACTIVE) ? 0 : 1);
                    break;
                }
            }
        }
    }
    // The page is written from retained entries, without the multiplexer's mutex. A service
    // unexported meanwhile is still shown, with "NONE" for its VFS once that is released.
    std::vector<KTRef<KTSVCMuxEntry>> entries;
    {
        ZRMutexLock lock(mutex_);
        for (auto& [id, entry] : services_) entries.push_back(KTRef<KTSVCMuxEntry>::retain(entry));
    }
    const int64_t now = zrtime__getTicks();
    const char* base = d->getURLBase(data);
    d->beginPage(data, "SVCMUX");
    d->beginSection(data, "Service Multiplex");
    for (auto& entry : entries) {
        // Fixed markup goes through raw, and names, ids and other values through text. Keep to
        // this when adding fields, because services and users choose those values.
        KTDiagWeb__raw(data, "<div class=\"svc\"><h3>");
        KTDiagWeb__text(data, entry->getName());
        KTDiagWeb__raw(data, "</h3><div>");
        KTDiagWeb__text(data, entry->id().c_str());
        KTDiagWeb__raw(data, "</div>\n");
        KTRef<IKTExportedService> details;
        entry->getDetails(details.put());
        d->beginTable(data, nullptr);
        d->rowLabel(data, "Type: ");
        d->rowValue(data, entry->getType(), 1);
        d->rowLabel(data, "Version: ");
        d->rowValue(data, details ? details->getVersion() : nullptr, 1);
        d->rowLabel(data, "URL: ");
        const char* api = details ? details->getAPIPath() : nullptr;
        KTDiagWeb__raw(data, "<td><a href=\"");
        KTDiagWeb__text(data, api ? api : "");
        KTDiagWeb__raw(data, "\">");
        KTDiagWeb__text(data, api);
        KTDiagWeb__raw(data, "</a></td></tr>\n");
        KTRef<IKTVFS> vfs;
        entry->getVFS(vfs.put());
        d->rowLabel(data, "VFS Type: ");
        d->rowValue(data, vfs ? vfs->getVFSType() : "NONE", 1);
        char text[KTSVCMUX_NAME_FIELD];
        entry->getLastOperationText(text, sizeof text);
        const std::string last = elapsedText(now - entry->getLastOperationTime()) + " - " + text;
        d->rowLabel(data, "Last Operation: ");
        d->rowValue(data, last.c_str(), 1);
        d->endTable(data);

        d->beginTable(data, "Private", nullptr);
        // Declared before the status record made under it, so it is released after that record.
        KTRef<KTPKTMessage> parent(KTPKTMessage__new(nullptr));
        KTRef<KTPKTMessage> status(details && parent ? details->getStatusRecord(parent.get())
                                                     : nullptr);
        if (status) {
            // Stays empty when the stream, the dump or the buffer fails, and the page then shows
            // an empty block. The bytes are copied with their length, which also gives the text
            // its terminator.
            std::string dump;
            KTRef<KTMemStream> text;
            void* bytes = nullptr;
            int length = 0;
            if (KTMemStream__new(text.put(), nullptr, 1024, 0x70003) == 0 &&
                status->dumpTo(text.get()) == 0 && text->getBuffer(&bytes, &length) == 0)
                dump.assign(static_cast<const char*>(bytes), size_t(length));
            KTDiagWeb__raw(data, "<tr><td><pre>");
            KTDiagWeb__text(data, dump.c_str());
            KTDiagWeb__raw(data, "</pre></td></tr>\n");
        } else {
            d->rowValue(data, "NONE", 1);
        }
        d->endTable(data);

        d->beginTable(data, "Features", nullptr);
        for (auto& [name, feature] : entry->features()) {
            const uint32_t state = feature->getState();
            d->rowLabel(data, name.c_str());
            KTDiagWeb__raw(data, "<td>");
            KTDiagWeb__text(data, (state & KTSVCFEATURE_ENABLED) ? "ENABLED " : "DISABLED ");
            if (state & KTSVCFEATURE_USERCTRL) {
                // The form posts back to this page with the service and feature in the query,
                // where the start of render reads them. The names are put in as they are, without
                // URL encoding of their own.
                KTDiagWeb__raw(data, "<form method=\"post\" style=\"display:inline\" action=\"");
                KTDiagWeb__text(data, base);
                KTDiagWeb__text(data, "SVCMUX?serviceid=");
                KTDiagWeb__text(data, entry->id().c_str());
                KTDiagWeb__text(data, "&feature=");
                KTDiagWeb__text(data, name.c_str());
                KTDiagWeb__text(data, "&toggleactive=1");
                KTDiagWeb__raw(data, "\"><button type=\"submit\">");
                KTDiagWeb__text(data,
                                (state & KTSVCFEATURE_ACTIVE) ? "- DEACTIVATE" : "+ ACTIVATE");
                KTDiagWeb__raw(data, "</button></form>");
            } else if (state & KTSVCFEATURE_ACTIVE) {
                KTDiagWeb__text(data, "ACTIVE ");
            }
            // Bits beyond the three shown above appear as a hexadecimal number, so a state that a
            // feature defines for itself is not lost.
            const uint32_t other =
                state & ~(KTSVCFEATURE_ENABLED | KTSVCFEATURE_ACTIVE | KTSVCFEATURE_USERCTRL);
            if (other) KTDiagWeb__textf(data, "OTHER: 0x%x", other);
            KTDiagWeb__raw(data, "</td></tr>\n");
        }
        d->endTable(data);

        KTRef<IKTIter> messages;
        if (details && details->getMessageCount() > 0 &&
            details->getMessages(messages.put()) == 0) {
            d->beginTable(data, "Pending Messages", nullptr);
            for (;;) {
                unsigned tag = KTTYPE_IID_IKTEXPORTEDSERVICEMESSAGE;
                void* value = nullptr;
                // A negative answer ends the list. The value comes with a reference, which the
                // KTRef on the next line takes over.
                if (messages->getNext(&tag, &value) < 0) break;
                KTRef<IKTExportedServiceMessage> m(static_cast<IKTExportedServiceMessage*>(value));
                if (!m) continue;
                char code[16], description[256] = {0};
                // The longest 32-bit number, "-2147483648", has 11 characters and fits with its
                // terminator. The description starts zeroed, so a failed read shows as an empty
                // cell.
                snprintf(code, sizeof code, "%d", int(m->getCode()));
                m->getDescription(description, sizeof description);
                d->rowLabel(data, code);
                d->rowValue(data, description, 1);
            }
            d->endTable(data);
        }
        KTDiagWeb__raw(data, "</div>\n");
    }
    d->endSection(data);
    return d->endPage(data);
}

// ---- Process-wide instance and test hooks ----

int KTSVCMultiplex__getInstance(KTSVCMultiplex** out) {
    KTRef<IKTSVCMuxDirectory> installed;
    if (!out || KTSVCMuxDirectory__getInstance(installed.put()) != 0) return ZR_ENOENT;
    // The directory may hold another implementation of the interface. The cast answers null for
    // it, and the caller gets ZR_ENOENT as if nothing were installed.
    auto* multiplexer = dynamic_cast<KTSVCMultiplex*>(installed.get());
    if (!multiplexer) return ZR_ENOENT;
    // `installed` drops its reference on return, so the caller needs one of its own.
    multiplexer->upref();
    *out = multiplexer;
    return 0;
}

int KTSVCMultiplex__setInstance(KTSVCMultiplex* multiplexer) {
    return KTSVCMuxDirectory__setInstance(multiplexer);
}

// Affects exports from now on; services already exported keep their file server. Null brings the
// default back.
void KTSVCMultiplex__TEST_setFileServerFactory(KTSVCMultiplex_fileServer_fn factory) {
    g_fileServerFactory = factory;
}
