// The cache of the owner's cloud services: process-wide entries, the owner's credential and the
// worker that keeps both fresh.
#include "client/xjimport/xjsvccache.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/ktfault.h"
#include "core/ktrpcgeneric.h"
#include "core/ktsvcexpifc.h"
#include "net/ktsvcnode.h"
#include "runtime/zrerror.h"
#include "runtime/zrlog.h"
#include "runtime/zrmsgqueue.h"
#include "runtime/zrthread.h"

namespace {

// Keeps a map of the owner's services, keyed by device and service id, together with the
// credential needed to list them. Callers and the worker share one State under its mutex; remote
// calls are made without it, on copies of the URL and the valtoken. setUser, flush and
// getOwnerAuth change the valtoken and then tell the listener, while post hands work to the
// worker. The worker asks for the owner's valtoken, lists services and albums, and repeats the
// listing when it grows old. A refused credential empties the cache and queues a new question for
// the owner.
const char kTag[] = "SVCCACHE";
const char kMask[] = "XXXXXXXXXXXX";
constexpr int kQueueCapacity = 128;
// The longest wait for a message; when it passes, the worker does its idle checks: node online,
// listing due.
constexpr int kWaitMs = 1000;

enum : uint32_t { kMsgExit = 0, kMsgUpdate = 1, kMsgOwnerAuth = 2 };

const KTSoapType_s kServiceHints[] = {{"services", 1}, {nullptr, 0}};
const KTSoapType_s kAlbumHints[] = {{"albums", 1}, {nullptr, 0}};

struct XJSVCCacheNode {
    KTRef<IKTURL> apiUrl;  // null: the cache's API URL
    KTRef<IKTStr> name;
    KTRef<IKTStr> version;
    int64_t space = 0;
    int64_t created = 0;
    // Renewed by every merge of the entry's record; update drops the entry once this is more than
    // XJSVCCACHE_EXPIRE_MS old.
    int64_t lastSeen = 0;
};

using Key = std::pair<std::string, std::string>;

struct State {
    zrmutex_s* mutex = nullptr;
    zrmsgqueue_s* queue = nullptr;
    std::string valtoken;  // empty: none
    // Time of the last listServices answer that was merged; failures, album listings and
    // single-service updates leave it alone.
    int64_t lastListing = 0;
    std::map<Key, XJSVCCacheNode> entries;
    KTRef<IKTURL> apiUrl;
    XJSVCCacheSettings settings;
    zrthread_s* worker = nullptr;
    bool listening = false;
    // Written by the service node's thread, read by the worker.
    std::atomic<bool> online{false};
};

std::atomic<int64_t (*)()> gClock{nullptr};

// The valtoken listener and what it was last told. Its mutex is held across a call and taken
// before the state's, never while holding it: a listener may read the cache, not change it.
struct Listener {
    std::mutex mutex;
    void (*fn)(const char*) = nullptr;
    std::string told;
    bool toldAny = false;  // false: the listener hears the next valtoken even when it is none
};
Listener& listener() {
    static Listener* l = new Listener;  // as the state: never destroyed
    return *l;
}

int64_t now() {
    int64_t (*clock)() = gClock.load();
    return clock ? clock() : zrtime__getTicks();
}

// Created on first use and never destroyed: the worker may still run while the process exits.
State& state() {
    static State* s = [] {
        auto* made = new State;
        zrmutex__new_named(&made->mutex, "xjsvccache.cpp:state");
        return made;
    }();
    return *s;
}

const char* orEmpty(const char* s) {
    return s ? s : "";
}

const char* textOf(IKTStr* s) {
    return s && s->getString() ? s->getString() : "";
}

// A non-empty text of the record as a new string, else null.
KTRef<IKTStr> textField(IKTMap* record, const char* key) {
    const char* text = record->getString(key);
    if (!text || !*text) return {};
    return KTRef<IKTStr>(new KTStrHeap(text));
}

// "%lld/%lld": the first number; a record without "space" has no known limit; anything else -1.
int64_t parseSpace(const char* text) {
    // "500/2000" gives 500, the free part. "500" alone gives -1, because both numbers must be
    // read, while a missing text means no limit.
    if (!text) return XJSVCCACHE_NO_LIMIT;
    long long free = 0;
    long long total = 0;
    if (sscanf(text, "%lld/%lld", &free, &total) != 2) return -1;
    return free;
}

void post(uint32_t message) {
    State& s = state();
    zrmsgqueue_s* queue;
    bool waiting;
    {
        // Queue and worker are read under the mutex, but the put happens after it is released: a
        // put that waits for room while holding the mutex would stop the worker from taking it and
        // emptying the queue.
        ZRMutexLock lock(s.mutex);
        queue = s.queue;
        waiting = s.worker != nullptr;
    }
    // Without a worker nobody empties the queue: a full one drops the message rather than block
    // the caller for ever.
    if (queue) zrmsgqueue__put(queue, message, 0, waiting ? 1 : 0);
}

// Merges one service or album-root record. Requires: the mutex held and a valtoken stored.
void merge(State& s, IKTMap* record, const char* type, bool album, int64_t stamp) {
    const char* device = record->getString("deviceid");
    const char* service = record->getString("serviceid");
    if (!device || !*device || !service || !*service) {
        zrlog__print(kTag, ZRLOG_WARNING, "  -- Record without device or service id skipped\n");
        return;
    }
    KTRef<IKTURL> api;
    const char* apiText = record->getString("apiurl");
    if (apiText && *apiText) {
        KTURL* parsed = nullptr;
        if (KTURL__newFromString(&parsed, apiText) == 0)
            api = KTRef<IKTURL>(parsed);
        else
            zrlog__print(kTag, ZRLOG_WARNING, "  -- Unreadable apiurl of [%s:%s] ignored\n", device,
                         service);
    }
    const char* spaceText = record->getString("space");
    Key key(device, service);
    auto found = s.entries.find(key);
    const bool fresh = found == s.entries.end();
    XJSVCCacheNode& e = fresh ? s.entries[key] : found->second;
    // The new record replaces every described field, including with null: a record that no longer
    // carries an apiurl sends the entry back to the cache's own URL, and a missing name or version
    // clears the old one.
    e.apiUrl = std::move(api);
    e.name = textField(record, "name");
    e.version = textField(record, "version");
    e.space = parseSpace(spaceText);
    e.lastSeen = stamp;
    if (fresh) e.created = stamp;
    // What follows is the log line for a new entry; a known one is refreshed silently.
    if (!fresh) return;
    char urlText[1024] = "";
    IKTURL* shown = e.apiUrl ? e.apiUrl.get() : s.apiUrl.get();
    if (shown) shown->toString(urlText, sizeof urlText);
    if (album)
        zrlog__print(kTag, ZRLOG_INFO, "  -- NEW ALBUM ROOT: [%s:%s] '%s' @ %s [%s]\n", device,
                     service, textOf(e.name.get()), urlText, orEmpty(spaceText));
    else
        zrlog__print(kTag, ZRLOG_INFO, "  -- NEW SERVICE: [%s:%s] [%s] '%s' @ %s [%s]\n", device,
                     service, orEmpty(type), textOf(e.name.get()), urlText, orEmpty(spaceText));
}

// Each map of the answer's list `name`, in order.
std::vector<KTRef<IKTMap>> recordsOf(KTRPCGeneric* rpc, const char* name) {
    std::vector<KTRef<IKTMap>> records;
    KTRef<IKTIter> list(rpc->getArgmentIterator(name));
    if (!list) return records;
    for (;;) {
        // The tag is set again for each round because getNext receives it by pointer. An item's
        // reference passes to the vector, so the records stay valid after the iterator is gone.
        unsigned tag = KTTYPE_IID_IKTMAP;
        void* item = nullptr;
        if (list->getNext(&tag, &item) != 0) break;
        if (item) records.emplace_back(static_cast<IKTMap*>(item));
    }
    return records;
}

// The failure lines of one listing call.
struct FailureTexts {
    const char* clientError;  // "%d %s": the client's code and its name
    const char* fault;        // "%d %s": the fault code and its description
};
const FailureTexts kServicesFailed = {"FAILED listServices RPC Client Error: %d %s\n",
                                      "FAILED listServices RPC: %d %s\n"};
const FailureTexts kAlbumsFailed = {"FAILED listAlbums RPC Client Error: %d %s\n",
                                    "FAILED listAlbums RPC: %d %s\n"};

// Logs a failed listing; true when the credential was refused.
bool logFailure(KTRPCGeneric* rpc, const FailureTexts& texts, int rc) {
    // ZR_EFAULT means the peer answered with a fault, whose code is then read from the call. Other
    // codes come from the client side and say nothing about the credential, so they answer false
    // and do not cause a flush.
    if (rc != ZR_EFAULT) {
        zrlog__print(kTag, ZRLOG_ERROR, texts.clientError, rc, orEmpty(zrerror__name(rc)));
        return false;
    }
    const int code = rpc->getErrorCode();
    zrlog__print(kTag, ZRLOG_ERROR, texts.fault, code,
                 orEmpty(rpc->getArgmentByName("errorDescription")));
    return code == KTFAULT_NOT_AUTHORIZED;
}

// A new RPC client on the cache's API URL (no pool: listings are rare), or null.
KTRef<KTRPCGeneric> apiClient(const KTSoapType_s* hints) {
    State& s = state();
    KTRef<IKTURL> api;
    {
        ZRMutexLock lock(s.mutex);
        // Takes its own reference, so setAPIURL may replace the URL while a call on the old one is
        // under way.
        api = KTRef<IKTURL>::retain(s.apiUrl.get());
    }
    if (!api) {
        zrlog__print(kTag, ZRLOG_WARNING, "No API URL set: nothing asked\n");
        return {};
    }
    KTRef<KTRPCGeneric> rpc(new KTRPCGeneric(api.get(), 0, nullptr, nullptr, 0));
    if (hints) rpc->setSoapType(hints);
    return rpc;
}

std::string valtoken() {
    State& s = state();
    ZRMutexLock lock(s.mutex);
    return s.valtoken;
}

// Tells the listener the stored valtoken when it differs from what it was told last. Requires:
// the state's mutex not held.
void notifyValtoken() {
    Listener& l = listener();
    // The valtoken is read again after this lock is taken, not passed in by the caller. When two
    // threads change it at once, the later of the two notifications therefore reports the value
    // stored by then, and an outdated one cannot arrive last.
    std::lock_guard<std::mutex> hold(l.mutex);
    if (!l.fn) return;
    std::string now = valtoken();
    if (l.toldAny && now == l.told) return;
    l.toldAny = true;
    l.told = std::move(now);
    l.fn(l.told.c_str());
}

// Lists `method`'s records and merges them (services only of type "xxj:plugfs"; an album's
// "root" whatever its type). The call's code; *refused on 606.
int listAndMerge(const char* method, const char* listName, const KTSoapType_s* hints,
                 const std::string& token, bool album, bool* refused) {
    KTRef<KTRPCGeneric> rpc = apiClient(hints);
    if (!rpc) return ZR_EINVAL;
    int rc = album ? KTRPCGeneric__call(rpc.get(), method, "shared", "1", "valtoken", token.c_str(),
                                        nullptr)
                   : KTRPCGeneric__call(rpc.get(), method, "valtoken", token.c_str(), nullptr);
    if (rc != 0) {
        // *refused is set here and otherwise left as it is, so one flag can collect the outcome of
        // both listings in update.
        if (logFailure(rpc.get(), album ? kAlbumsFailed : kServicesFailed, rc)) *refused = true;
        return rc;
    }
    std::vector<KTRef<IKTMap>> records = recordsOf(rpc.get(), listName);
    State& s = state();
    const int64_t stamp = now();
    ZRMutexLock lock(s.mutex);
    if (s.valtoken.empty()) return 0;  // signed out meanwhile: the answer is someone else's
    for (const auto& record : records) {
        if (album) {
            unsigned tag = KTTYPE_IID_IKTMAP;
            void* root = nullptr;
            // An album without a root map has no service to record and is passed over.
            if (record->get("root", &tag, &root) != 0 || !root) continue;
            KTRef<IKTMap> held(static_cast<IKTMap*>(root));
            merge(s, held.get(), nullptr, true, stamp);
            continue;
        }
        const char* type = record->getString("type");
        // Compares the first 10 characters, the length of "xxj:plugfs", so a type with something
        // after that prefix is accepted too.
        if (!type || strncmp(type, "xxj:plugfs", 10) != 0) continue;
        merge(s, record.get(), type, false, stamp);
    }
    // Set after a merged service listing. A failed call returns earlier and leaves the old time,
    // so the listing stays due and the worker tries again on an idle round.
    if (!album) s.lastListing = stamp;
    return 0;
}

void* workerMain(void*);

class MySVCNodeEventSink : public KTObjImpl<IKTServiceEventListener> {
  public:
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ)
            return KTObj__answer(static_cast<IKTServiceEventListener*>(this), out);
        return ZR_ENOENT;
    }
    int onServiceEvent(KTPKTMessage*, const KTSVCTableEntry*, int code) override {
        XJSVCCache__onNodeEvent(code);
        return 0;
    }
};

void runOwnerAuth(bool* waitingForNode) {
    // A valtoken may have been stored after the question was queued; then there is nothing to ask.
    if (!valtoken().empty()) return;
    const int rc = XJSVCCache__getOwnerAuth();
    // While the node is offline these two codes are treated as temporary. The flag belongs to the
    // worker's loop, which queues the question again once the node is online.
    if ((rc == XJSVCCACHE_ENOCREDENTIAL || rc == ZR_EAGAIN) && !state().online.load()) {
        zrlog__print(kTag, ZRLOG_INFO, "Waiting for plug to go online...\n");
        *waitingForNode = true;
        return;
    }
    // The stored valtoken decides, not the code: getOwnerAuth also answers 0 when the service sent
    // none, and setUser may have stored one while a failing question was under way.
    if (!valtoken().empty()) {
        XJSVCCache__update();
    } else if (rc == XJSVCCACHE_EREFUSED) {
        zrlog__print(kTag, ZRLOG_WARNING,
                     "getOwnerAuth returned %d -- This may recover once we generate our key...\n",
                     rc);
    } else if (rc == XJSVCCACHE_ENOOWNER) {
        zrlog__print(kTag, ZRLOG_INFO,
                     "getOwnerAuth returned %d -- This means no user has registered this device.\n",
                     rc);
    } else {
        zrlog__print(kTag, ZRLOG_WARNING,
                     "getOwnerAuth returned %d -- This isn't handled explicitly!\n", rc);
    }
}

// Handles one message per round and does idle work when the wait ends with ZR_EAGAIN. Messages
// come first, so a busy queue delays the idle checks. The loop ends on kMsgExit alone; other queue
// errors are logged and the wait starts again.
void* workerMain(void*) {
    State& s = state();
    zrlog__print(kTag, ZRLOG_INFO, "Thread Starting\n");
    bool waitingForNode = false;
    for (;;) {
        uint32_t message = 0;
        uintptr_t data = 0;
        const int rc = zrmsgqueue__get(s.queue, &message, &data, kWaitMs);
        if (rc == 0) {
            if (message == kMsgExit) break;
            if (message == kMsgUpdate) {
                if (!valtoken().empty()) XJSVCCache__update();
            } else if (message == kMsgOwnerAuth) {
                runOwnerAuth(&waitingForNode);
            } else {
                zrlog__print(kTag, ZRLOG_WARNING, "Unexpected message: %p\n",
                             reinterpret_cast<void*>(uintptr_t(message)));
            }
            continue;
        }
        if (rc != ZR_EAGAIN) {
            zrlog__print(kTag, ZRLOG_WARNING, "Unexpected error: %d\n", rc);
            continue;
        }
        // onNodeEvent just sets the atomic, so the change is noticed here, on the first idle round
        // after it. The flag is cleared first, and runOwnerAuth sets it again if the node has gone
        // offline by then.
        if (waitingForNode && s.online.load()) {
            zrlog__print(kTag, ZRLOG_INFO, "Plug went online\n");
            waitingForNode = false;
            if (valtoken().empty()) post(kMsgOwnerAuth);
            continue;
        }
        if (valtoken().empty()) continue;
        int64_t last;
        {
            ZRMutexLock lock(s.mutex);
            last = s.lastListing;
        }
        if (now() - last >= XJSVCCACHE_REFRESH_MS) XJSVCCache__update();
    }
    zrlog__print(kTag, ZRLOG_INFO, "Thread Exiting\n");
    return nullptr;
}

// Copies of an entry's field under the mutex; null when there is no entry.
template <class Fn>
auto withEntry(const char* deviceId, const char* serviceId, Fn fn) -> decltype(fn(nullptr)) {
    State& s = state();
    ZRMutexLock lock(s.mutex);
    // A null id is treated like an unknown entry, so fn must accept null. It runs with the mutex
    // held and must return a value, a copy or a new reference, as the entry may be changed or
    // dropped right after.
    if (!deviceId || !serviceId) return fn(nullptr);
    auto found = s.entries.find(Key(deviceId, serviceId));
    return fn(found == s.entries.end() ? nullptr : &found->second);
}

}  // namespace

void XJSVCCache__setSettings(const XJSVCCacheSettings& settings) {
    State& s = state();
    ZRMutexLock lock(s.mutex);
    s.settings = settings;
}

namespace {

int setAPIURL(const char* url, bool replace) {
    KTURL* parsed = nullptr;
    if (!url || KTURL__newFromString(&parsed, url) != 0) return ZR_EINVAL;
    KTRef<IKTURL> held(parsed);
    State& s = state();
    ZRMutexLock lock(s.mutex);
    // Tested under the same lock as the store, so of two threads calling
    // XJSVCCache__setAPIURLIfUnset at once one sets its URL and the other gets ZR_EHANDLED.
    if (s.apiUrl && !replace) return ZR_EHANDLED;
    s.apiUrl = std::move(held);
    return 0;
}

}  // namespace

int XJSVCCache__setAPIURL(const char* url) {
    return setAPIURL(url, true);
}

int XJSVCCache__setAPIURLIfUnset(const char* url) {
    return setAPIURL(url, false);
}

// With a valtoken stored, the same one changes nothing, a different one replaces it and drops the
// entries, and null clears it but keeps the entries. With none stored, a non-empty one is kept,
// while null or empty text leads to a question for the owner's.
int XJSVCCache__setUser(const char* valtoken, unsigned flags) {
    State& s = state();
    std::map<Key, XJSVCCacheNode> dropped;
    bool askOwner = false;
    {
        ZRMutexLock lock(s.mutex);
        // Made before the worker starts, because workerMain reads s.queue without the mutex.
        if (!s.queue) zrmsgqueue__new(&s.queue, kQueueCapacity);
        if (!s.valtoken.empty()) {
            if (valtoken && s.valtoken != valtoken) {
                zrlog__print(kTag, ZRLOG_WARNING, "USER CHANGE WITHOUT FLUSH!  Compensating\n");
                dropped.swap(s.entries);
                s.valtoken = valtoken;
            } else if (!valtoken) {
                s.valtoken.clear();
                askOwner = true;
            }
        } else if (valtoken && *valtoken) {
            s.valtoken = valtoken;
        } else {
            askOwner = true;
        }
        if ((flags & XJSVCCACHE_START_WORKER) && !s.worker) {
            if (zrthread__new(&s.worker, &workerMain, nullptr, "SVCCACHE") != 0) {
                zrlog__print(kTag, ZRLOG_ERROR, "Worker thread could not start\n");
                s.worker = nullptr;
            }
        }
    }
    // Called after the block has released the mutex, since it takes the listener's mutex first and
    // then the state's.
    notifyValtoken();
    // The owner question is queued ahead of the update, because the worker ignores an update while
    // no valtoken is stored.
    if (askOwner) post(kMsgOwnerAuth);
    post(kMsgUpdate);
    return 0;  // the dropped entries go here, outside the mutex
}

int XJSVCCache__askOwnerAuth(const char* urlText, const char* subDevId, std::string* valtoken) {
    if (!urlText || !valtoken) return ZR_EINVAL;
    KTURL* parsed = nullptr;
    int rc = KTURL__newFromString(&parsed, urlText);
    if (rc != 0) return ZR_EINVAL;
    KTRef<KTURL> url(parsed);
    // The owner's credential travels only over TLS, whatever the settings say.
    if (strcmp(url->getScheme(), "http") == 0) {
        url->setScheme("https");
        // Port 80 moves to 443 along with the scheme; another port is kept, so http on 8080
        // becomes https on 8080.
        if (url->getPort() == 80) url->setPort(443);
    }
    KTRPCGeneric* made = nullptr;
    rc = KTRPCGeneric__new(url.get(), &made);
    if (rc != 0) return rc;
    KTRef<KTRPCGeneric> rpc(made);
    rc = subDevId && *subDevId
             ? KTRPCGeneric__call(rpc.get(), "getOwnerAuth", "subdevid", subDevId, nullptr)
             : KTRPCGeneric__call(rpc.get(), "getOwnerAuth", nullptr);
    if (rc != 0) {
        // A positive fault code is returned negated, so a 606 comes back as -606 and can be told
        // from transport codes, which pass unchanged.
        const int code = rc == ZR_EFAULT ? rpc->getErrorCode() : -1;
        return code > 0 ? -code : rc;
    }
    const char* token = rpc->getArgmentByName("valtoken");
    if (!token || !*token) return ZR_ENOENT;
    *valtoken = token;
    return 0;
}

// Picks the first URL that is set: svcurlsecure, then svcurl, then the default. An answer without
// a valtoken is reported as 0, so a caller must look at the stored valtoken to learn whether there
// is one.
int XJSVCCache__getOwnerAuth() {
    State& s = state();
    std::string urlText;
    {
        ZRMutexLock lock(s.mutex);
        if (!s.valtoken.empty()) return 0;
        urlText = !s.settings.svcurlsecure.empty() ? s.settings.svcurlsecure
                  : !s.settings.svcurl.empty()     ? s.settings.svcurl
                                                   : XJSVCCACHE_DEFAULT_SECURE_URL;
    }
    std::string token;
    const int rc = XJSVCCache__askOwnerAuth(urlText.c_str(), nullptr, &token);
    if (rc == ZR_EINVAL) {
        zrlog__print(kTag, ZRLOG_ERROR, "Unreadable service URL '%s'\n", urlText.c_str());
        return rc;
    }
    if (rc == ZR_ENOENT) return 0;
    if (rc != 0) return rc;
    // The log gets the fixed mask in place of the credential.
    zrlog__print(kTag, ZRLOG_INFO, "Retrieved valtoken from central service: %s\n", kMask);
    {
        ZRMutexLock lock(s.mutex);
        // The call ran without the mutex; a valtoken that setUser stored meanwhile wins over the
        // owner's.
        if (s.valtoken.empty()) s.valtoken = std::move(token);
    }
    notifyValtoken();
    return 0;
}

// Expires old entries first, even when signed out, then lists services and albums with the
// valtoken copied in the same locked step. A failing service listing does not stop the album
// listing; its code is the one returned if both fail.
int XJSVCCache__update() {
    State& s = state();
    std::vector<Key> expired;
    std::string token;
    {
        std::map<Key, XJSVCCacheNode> dropped;
        const int64_t stamp = now();
        ZRMutexLock lock(s.mutex);
        token = s.valtoken;
        for (auto it = s.entries.begin(); it != s.entries.end();) {
            if (stamp - it->second.lastSeen > XJSVCCACHE_EXPIRE_MS) {
                expired.push_back(it->first);
                // it++ moves on before extract detaches the node, which would leave the iterator
                // pointing outside this map. The nodes go to dropped, declared before the lock, so
                // the entries are released after the mutex.
                dropped.insert(s.entries.extract(it++));
            } else {
                ++it;
            }
        }
    }
    for (const auto& key : expired)
        zrlog__print(kTag, ZRLOG_INFO, "  -- EXPIRING STALE SERVICE: [%s:%s]\n", key.first.c_str(),
                     key.second.c_str());
    if (token.empty()) {
        zrlog__print(kTag, ZRLOG_VERBOSE, "Skipping Update - Not logged in...\n");
        return 0;
    }
    zrlog__print(kTag, ZRLOG_INFO, "Updating Service Cache...\n");
    bool refused = false;
    const int listed =
        listAndMerge("listServices", "services", kServiceHints, token, false, &refused);
    const int albums = listAndMerge("listAlbums", "albums", kAlbumHints, token, true, &refused);
    // Handled after both listings, so two refusals lead to one flush and one owner question. The
    // flush must come first, as runOwnerAuth does nothing while a valtoken is stored.
    if (refused) {
        XJSVCCache__flush();
        post(kMsgOwnerAuth);
    }
    return listed != 0 ? listed : albums;
}

// Refreshes a single entry and leaves lastListing alone, so the next full listing is not put off.
// It answers 0 whatever happens; failures show in the log alone.
int XJSVCCache__updateService(const char* deviceId, const char* serviceId) {
    const std::string token = valtoken();
    if (token.empty()) {
        zrlog__print(kTag, ZRLOG_VERBOSE, "Skipping Update - Not logged in...\n");
        return 0;
    }
    zrlog__print(kTag, ZRLOG_INFO, "Updating Service Cache...\n");
    KTRef<KTRPCGeneric> rpc = apiClient(nullptr);
    if (!rpc || !deviceId || !serviceId) return 0;
    const int rc = KTRPCGeneric__call(rpc.get(), "getService", "valtoken", token.c_str(),
                                      "deviceid", deviceId, "serviceid", serviceId, nullptr);
    if (rc != 0) {
        if (logFailure(rpc.get(), kServicesFailed, rc)) {
            XJSVCCache__flush();
            post(kMsgOwnerAuth);
        }
        return 0;
    }
    KTRef<IKTMap> record(rpc->getArgmentMap("service"));
    const char* type = record ? record->getString("type") : nullptr;
    if (!type || strncmp(type, "xxj:plugfs", 10) != 0) return 0;
    State& s = state();
    const int64_t stamp = now();
    ZRMutexLock lock(s.mutex);
    // Checked again under the mutex: a flush during the call must not be followed by a record of
    // the former user.
    if (!s.valtoken.empty()) merge(s, record.get(), type, false, stamp);
    return 0;
}

IKTURL* XJSVCCache__getAPIURL(const char* deviceId, const char* serviceId) {
    return withEntry(deviceId, serviceId, [](XJSVCCacheNode* e) -> IKTURL* {
        if (!e) return nullptr;
        // Falls back to the cache's URL as it is now, so an entry without its own follows a later
        // setAPIURL. The state is read directly because withEntry already holds the mutex.
        IKTURL* source = e->apiUrl ? e->apiUrl.get() : state().apiUrl.get();
        KTURL* copy = nullptr;
        if (!source || KTURL__newCopy(&copy, source) != 0) return nullptr;
        return copy;
    });
}

IKTStr* XJSVCCache__getServiceName(const char* deviceId, const char* serviceId) {
    return withEntry(deviceId, serviceId, [](XJSVCCacheNode* e) -> IKTStr* {
        // The caller gets a reference of its own, so the text outlives a merge that replaces the
        // name. An entry without a name gives null, just like a missing entry.
        return e ? KTRef<IKTStr>::retain(e->name.get()).release() : nullptr;
    });
}

IKTStr* XJSVCCache__getServiceVersion(const char* deviceId, const char* serviceId) {
    return withEntry(deviceId, serviceId, [](XJSVCCacheNode* e) -> IKTStr* {
        return e ? KTRef<IKTStr>::retain(e->version.get()).release() : nullptr;
    });
}

int64_t XJSVCCache__getSpace(const char* deviceId, const char* serviceId) {
    return withEntry(deviceId, serviceId,
                     [](XJSVCCacheNode* e) -> int64_t { return e ? e->space : -1; });
}

int XJSVCCache__useSpace(const char* deviceId, const char* serviceId, int64_t bytes) {
    return withEntry(deviceId, serviceId, [bytes](XJSVCCacheNode* e) {
        // Subtracts without going below zero: 100 free less 30 leaves 70, and less 150 leaves 0.
        // Zero and -1 (unknown) stay as they are, and the next merge overwrites the estimate with
        // the reported number.
        if (e && e->space > 0) e->space = bytes >= e->space ? 0 : e->space - bytes;
        return -1;
    });
}

IKTStr* XJSVCCache__getValtoken() {
    const std::string token = valtoken();
    return token.empty() ? nullptr : new KTStrHeap(token.c_str());
}

int XJSVCCache__flush() {
    State& s = state();
    zrlog__print(kTag, ZRLOG_INFO, "Flushing cache...\n");
    std::map<Key, XJSVCCacheNode> dropped;
    {
        ZRMutexLock lock(s.mutex);
        // Swapped out so that the entries are released at the end of the function, after the
        // mutex.
        dropped.swap(s.entries);
        s.valtoken.clear();
    }
    notifyValtoken();
    return 0;
}

int XJSVCCache__shutdown() {
    State& s = state();
    zrlog__print(kTag, ZRLOG_INFO, "Shutting down...\n");
    // With the valtoken gone, a listing still under way discards its answer, and queued updates
    // find nothing to do.
    XJSVCCache__flush();
    zrthread_s* worker;
    {
        ZRMutexLock lock(s.mutex);
        worker = s.worker;
    }
    if (!worker) return 0;
    zrmsgqueue__put(s.queue, kMsgExit, 0, 1);
    // Waits without the mutex, because the worker needs it to finish its round and reach the exit
    // message. s.worker is reset after the join, so setUser cannot start a second worker while the
    // first still runs.
    zrthread__join(worker);
    zrthread__destroy(worker);
    ZRMutexLock lock(s.mutex);
    s.worker = nullptr;
    return 0;
}

void XJSVCCache__setValtokenListener(void (*fn)(const char* valtoken)) {
    {
        Listener& l = listener();
        std::lock_guard<std::mutex> hold(l.mutex);
        l.fn = fn;
        // Makes notifyValtoken report the current state to the new listener at once, even when no
        // valtoken is stored.
        l.toldAny = false;
    }
    // Must follow the block: it locks the same std::mutex, which a thread cannot take twice.
    notifyValtoken();
}

void XJSVCCache__onNodeEvent(int code) {
    // 1 means online and 2 offline; other codes leave the flag as it was. Nothing is posted from
    // here, so the node's thread does not wait for the queue.
    if (code == 1) state().online.store(true);
    if (code == 2) state().online.store(false);
}

int XJSVCCache__listenTo(IKTSVCNode* node) {
    if (!node) return ZR_EINVAL;
    State& s = state();
    {
        ZRMutexLock lock(s.mutex);
        if (s.listening) return 0;
        // Claimed under the mutex, so of two callers at once just one adds a listener; later calls
        // answer 0, even for another node.
        s.listening = true;
    }
    KTRef<MySVCNodeEventSink> listener(new MySVCNodeEventSink);
    return node->addEventListener(listener.get());
}

void XJSVCCache__TEST_setClock(int64_t (*ticksMs)()) {
    // Null brings back the runtime's ticks, as now() tests the pointer on every call.
    gClock.store(ticksMs);
}
