// The access accounting feature: pending closes, the flush, the database and the commands.
#include "client/ktcore/ktpf_accounting.h"

#include <sqlite3.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "client/ktcore/ktpf_advfeature.h"
#include "core/ktfault.h"
#include "core/ktiter.h"
#include "core/ktqburi.h"
#include "runtime/ktfile.h"
#include "runtime/zrcodec.h"
#include "runtime/zrerror.h"
#include "runtime/zrlog.h"
#include "runtime/zrthread.h"
#include "vfs/ktvfs_em.h"

namespace {

const char kTag[] = "ACCT";
const char kFeatureTag[] = "PFACCT";
const unsigned kIidListenerExt = 0x100000a3u;
// The kinds of event onVFSEvent reads.
const uint32_t kReadEvents = KTVFSEVENT_CLOSED | KTVFSEVENT_LISTED | KTVFSEVENT_WRITTEN;
const size_t kFileIdMax = 48;

enum {
    kFaultInactive = KTFAULT_NOT_AVAILABLE,
    kFaultUnknown = KTFAULT_NOT_IMPLEMENTED,
    kFaultBadArgument = KTFAULT_INVALID_ARGUMENT,
};

const KTRPCField kCountFields[] = {{"userid", KTTYPE_STRING},
                                   {"ndownloads", KTTYPE_STRING},
                                   {"nviews", KTTYPE_STRING},
                                   {"nstreams", KTTYPE_STRING},
                                   {nullptr, 0}};
const KTRPCField kRecordFields[] = {{"userid", KTTYPE_STRING},     {"fileid", KTTYPE_STRING},
                                    {"clienttype", KTTYPE_STRING}, {"action", KTTYPE_STRING},
                                    {"time", KTTYPE_STRING},       {nullptr, 0}};

// One user's counts of downloads, views and streams (actions 1 to 3).
struct Counts {
    std::string user;
    // Indexed by action - 1: n[0] downloads, n[1] views, n[2] streams, the order in which
    // commandCounts writes them out.
    uint32_t n[3] = {0, 0, 0};
};
using CountList = std::vector<Counts>;

void addCount(CountList* list, const std::string& user, int action, uint32_t n) {
    // Uploads and unknown actions are ignored, which also keeps action - 1 within the three
    // counters. A user not yet in the list gets an entry even when n is 0.
    if (action < KTPFACCT_DOWNLOAD || action > KTPFACCT_STREAM) return;
    for (Counts& c : *list) {
        if (c.user == user) {
            c.n[action - 1] += n;
            return;
        }
    }
    Counts c;
    c.user = user;
    c.n[action - 1] = n;
    list->push_back(c);
}

struct Row {
    std::string user, file;
    int client = 0, action = 0;
    int64_t time = 0;
};

// A filter value of a command: absent, or a whole decimal number.
bool parseNumber(const char* text, int64_t* out) {
    // An absent value counts as good and leaves *out alone, so the caller's default stands, such
    // as the maxcount of KTPFACCT_PAGE in commandDetails.
    if (!text) return true;
    errno = 0;
    char* end = nullptr;
    long long value = strtoll(text, &end, 10);
    // Refuses empty text, trailing characters and overflow, which strtoll reports through the
    // errno cleared above. "25" is accepted; "25x" leaves end at the x and fails.
    if (!*text || *end || errno != 0) return false;
    *out = value;
    return true;
}

// The file id as a row holds it (at most 48 characters): `id` itself, else its start in `cut`.
const char* idOfRow(const char* id, char (&cut)[kFileIdMax + 1]) {
    // Looks at 49 characters at most: an id of 48 is returned as it is, while one of 49 or more is
    // cut to its first 48. The result may point into `cut`, which must then live as long as it is
    // used.
    if (strnlen(id, kFileIdMax + 1) <= kFileIdMax) return id;
    memcpy(cut, id, kFileIdMax);
    cut[kFileIdMax] = '\0';
    return cut;
}

bool hasPrefix(const std::string& text, const char* prefix) {
    return text.compare(0, strlen(prefix), prefix) == 0;
}

// The user a valtoken names, as plain hex, into out (40 characters). A client sends the same
// token with every request: the last one a thread decoded is remembered, so that a run of
// downloads decodes it once.
bool userOfToken(const char* token, char (&out)[40]) {
    thread_local std::string lastToken;
    thread_local char lastUser[40];
    // An empty lastToken means that nothing is remembered, so an empty token is parsed like a new
    // one instead of being answered from lastUser.
    if (lastToken.empty() || lastToken != token) {
        zrvaltoken_s parsed;
        if (zrvaltoken__parse(token, -1, &parsed, sizeof parsed) != 0 ||
            zruuid__format(parsed.userId, lastUser, sizeof lastUser, ZRUUID_PLAIN) <= 0) {
            // lastUser may already be overwritten by the failed attempt. Forgetting the token
            // keeps a later call with the old one from returning that buffer.
            lastToken.clear();
            return false;
        }
        lastToken = token;
    }
    memcpy(out, lastUser, sizeof out);
    return true;
}

// Pending closes are looked up by a key made in a per-thread buffer, without a string of their
// own.
struct KeyHash {
    using is_transparent = void;
    // With std::equal_to<> in PendingRows this lets find() take a string_view directly; without
    // is_transparent each lookup would have to build a std::string.
    size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
};

// The first feature gets serial 1, so the lastSerial of 0 that a thread starts with in onVFSEvent
// matches no feature.
std::atomic<uint64_t> gFeatureSerial{0};

using PendingRows = std::unordered_map<std::string, Row, KeyHash, std::equal_to<>>;

// Pending closes are spread over shards by thread: a download's try-lock finds its thread's shard
// free unless the flush is sweeping it, so threads serving downloads at once never hand one lock
// (and its cache line) between them. A key pending on several threads is one access, as recent
// as its newest close there.
const unsigned kShards = 16;
// The alignment puts each shard on cache lines of its own, so locking one does not disturb a
// thread working on its neighbour.
struct alignas(64) PendingShard {
    std::mutex mutex;
    PendingRows rows;  // last closes by (client, action, user, file)  // guarded by mutex
};

unsigned threadShard() {
    static std::atomic<unsigned> next{0};
    // Threads are dealt out in turn, once in their life: the first sixteen get shards 0 to 15 and
    // the seventeenth shares shard 0. The number holds for every feature the thread serves.
    thread_local const unsigned shard = next.fetch_add(1, std::memory_order_relaxed) % kShards;
    return shard;
}

}  // namespace

// Counts who downloaded, viewed, streamed or uploaded which file. onVFSEvent gathers closes in
// pending_, flush() turns those that have rested long enough into database rows, and the service
// commands read the rows back. Folder listings skip the pending stage and are written at once.
// Where life_ is needed it is taken first; a shard's mutex and mutex_ are not held together, so
// the database does not hold up the threads that put closes.
class KTPFAccounting : public KTSVCFeatureBase {
  public:
    KTPFAccounting(IKTSVCMuxService* entry, IKTHTTPServer* http, zrem_s* em, zrtp_s* pool,
                   const KTPFAccountingSettings& settings);
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ) return KTObj__answer(static_cast<IKTObj*>(this), out);
        return ZR_ENOENT;
    }
    int setActive(int on) override;
    int serviceCommand(const KTRPCMethod_s* method, IKTRPCContext* context, IKTRPCEnvelope* args,
                       IKTRPCEnvelope* result) override;

    void onVFSEvent(const KTVFSEventRecord* event);
    void flush();
    const std::string& databasePath() const { return dbPath_; }

  private:
    ~KTPFAccounting() override;
    void onActiveChanged(bool active) override;
    void activate();
    void deactivate();

    // Database work; every one of them requires mutex_.
    void openDatabase(bool rebuild);
    void closeDatabase();
    void sqlFailed(int rc, const char* operation);
    bool insertRow(const Row& row);
    void countFile(const char* fileId, CountList* out);
    void readRows(const std::vector<std::pair<const char*, std::string>>& filters,
                  const int64_t* limit, const int64_t* offset, std::vector<Row>* out);

    // Writes a row and counts it in the cached lists of the file and its folders. A caller that
    // must not wait (an HTTP thread) drops the row when the mutex is busy.
    void record(const Row& row, bool mayWait);
    void countUp(const Row& row, bool mayWait);
    // Visits `start` and everything below it, breadth first, at most 512 folders queued.
    void walk(const std::string& start, const std::function<void(const std::string&)>& visit);
    bool identify(const KTRPCCaller& caller, char (&user)[40], int* client);

    int commandCounts(IKTRPCEnvelope* args, IKTRPCEnvelope* result);
    int commandDetails(IKTRPCEnvelope* args, IKTRPCEnvelope* result);

    static int onTimer(zrevent_s* event, int, uint32_t, int, void*);
    static void onTimerRemoved(void* data);
    static int runFlush(void* arg);
    static void dropFlush(void* arg);

    KTRef<IKTSVCMuxService> entry_;
    KTRef<IKTHTTPServer> http_;
    zrem_s* em_;
    zrtp_s* pool_;
    KTPFAccountingSettings settings_;
    std::string id_;
    KTRef<IKTVFS> vfs_;
    KTRef<KTProperties> store_;
    // Empty when the VFS cannot name a root folder. openDatabase() then does nothing, and the
    // functions that use db_ return early on the null handle.
    std::string dbPath_;

    std::mutex life_;  // activation and deactivation, one at a time
    KTRef<IKTVFSEventManager> vfsEm_;
    KTRef<IKTVFSEventListenerExt> listener_;  // guarded by life_
    zrevent_s* timer_ = nullptr;              // guarded by life_
    std::atomic<int> flushGuard_{0};
    // Tells this feature from any other a thread saw before (an address may be reused).
    const uint64_t serial_ = ++gFeatureSerial;
    // Changes whenever the flush takes pending closes: what a thread last put may be gone then.
    std::atomic<uint64_t> taken_{0};

    PendingShard pending_[kShards];

    std::mutex mutex_;
    sqlite3* db_ = nullptr;                                // guarded by mutex_
    // Count lists by the id they were asked for. commandCounts fills them and countUp adds new
    // accesses, so a repeated question needs neither a tree walk nor a query.
    std::deque<std::pair<std::string, CountList>> cache_;  // guarded by mutex_; oldest first
};

namespace {

// The feature's face as a listener of every event of the VFS; holds the feature while it is
// registered, so that an event never reaches a feature being destroyed.
class AccountingListener : public KTObjImpl<IKTVFSEventListenerExt> {
  public:
    // The feature keeps the listener in listener_ while the listener keeps the feature.
    // deactivate() opens this ring by moving listener_ out; until then neither can be destroyed.
    explicit AccountingListener(KTPFAccounting* feature)
        : feature_(KTRef<KTPFAccounting>::retain(feature)) {}
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ || iid == kIidListenerExt)
            return KTObj__answer(static_cast<IKTVFSEventListenerExt*>(this), out);
        return ZR_EUNSUPP;
    }
    void notifyVFSEvent(const KTVFSEventRecord* record) override {
        if (record) feature_->onVFSEvent(record);
    }

  private:
    KTRef<KTPFAccounting> feature_;
};

class AccountingFactory : public KTObjImpl<IKTSVCFeatureFactory> {
  public:
    AccountingFactory(IKTHTTPServer* http, zrem_s* em, zrtp_s* pool,
                      const KTPFAccountingSettings& settings)
        : http_(KTRef<IKTHTTPServer>::retain(http)), em_(em), pool_(pool), settings_(settings) {}
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ) return KTObj__answer(static_cast<IKTObj*>(this), out);
        return ZR_ENOENT;
    }
    int supportsService(IKTSVCMuxService* entry) override {
        const char* type = entry ? entry->getType() : nullptr;
        // Only the first ten characters are compared, so a longer type with the same beginning is
        // accepted too. A missing entry or type is unsupported.
        return type && strncmp(type, KTSVCMUX_TYPE_PLUGFS, 10) == 0 ? 0 : ZR_EUNSUPP;
    }
    int createFeature(IKTSVCFeature** out, const KTSVCFeatureFactoryRecord*,
                      IKTSVCMuxService* entry) override {
        if (!out) return ZR_EINVAL;
        *out = nullptr;
        // *out is already null here, so a caller whose service is refused does not go on with an
        // old pointer.
        if (supportsService(entry) != 0) return ZR_EUNSUPP;
        *out = new (std::nothrow) KTPFAccounting(entry, http_.get(), em_, pool_, settings_);
        return *out ? 0 : ZR_ENOMEM;
    }
    int deviceCommand(const KTRPCMethod_s*, IKTRPCContext*, IKTRPCEnvelope*,
                      IKTRPCEnvelope*) override {
        return KTPFFeatureFactory__noDeviceCommand(kTag);
    }

  private:
    KTRef<IKTHTTPServer> http_;
    zrem_s* em_;
    zrtp_s* pool_;
    KTPFAccountingSettings settings_;
};

}  // namespace

KTPFAccounting::KTPFAccounting(IKTSVCMuxService* entry, IKTHTTPServer* http, zrem_s* em,
                               zrtp_s* pool, const KTPFAccountingSettings& settings)
    : KTSVCFeatureBase(KTSVCFEATURE_ENABLED | KTSVCFEATURE_USERCTRL),
      entry_(KTRef<IKTSVCMuxService>::retain(entry)),
      http_(KTRef<IKTHTTPServer>::retain(http)),
      em_(em),
      pool_(pool),
      settings_(settings) {
    // The id serves the log lines only; "--" stands in when the service has none.
    id_ = entry && entry->getID() ? entry->getID() : "--";
    if (entry) entry->getVFS(vfs_.put());
    KTRef<IKTObj> extra;
    if (entry && entry->getExtraObject(extra.put()) == 0)
        store_ = KTRef<KTProperties>::retain(dynamic_cast<KTProperties*>(extra.get()));
    KTRef<IKTVFSOSDetails> os;
    char root[512];
    // The database lies in a folder below the service's own root, so each service root has its
    // own. Any failure in this chain leaves dbPath_ empty.
    if (vfs_ && os.query(vfs_.get(), KTTYPE_IID_IKTVFSOSDETAILS) == 0 &&
        os->getRootPath(root, sizeof root) > 0)
        dbPath_ = std::string(root) + "/.xjdata/xjacct";
    KTRef<IKTVFSEMHolder> holder;
    if (vfs_ && holder.query(vfs_.get(), KTTYPE_IID_IKTVFSEMHOLDER) == 0)
        holder->getEventManager(vfsEm_.put());
    // Restores the state the last run stored: a value beginning with 1, T, Y, t or y switches the
    // feature on. It comes last because activate() needs the database path, the event manager and
    // the store found above.
    char active[16] = "";
    if (store_ && store_->getString("acct.active", active, sizeof active) > 0 &&
        strchr("1TYty", active[0]))
        setState(KTSVCFEATURE_ACTIVE, KTSVCFEATURE_ACTIVE);
}

KTPFAccounting::~KTPFAccounting() {
    // Only an inactive feature gets here: the listener and the timer hold an active one.
    zrlog__print(kFeatureTag, ZRLOG_INFO, "Destroying Accounting Feature [%s]\n", id_.c_str());
    std::lock_guard<std::mutex> lock(mutex_);
    closeDatabase();
}

void KTPFAccounting::onActiveChanged(bool active) {
    // Whoever changed the state holds a reference for the call; the listener and the timer
    // taken or dropped here may hold the others.
    if (active)
        activate();
    else
        deactivate();
}

void KTPFAccounting::activate() {
    std::lock_guard<std::mutex> life(life_);
    zrlog__print(kFeatureTag, ZRLOG_INFO, "Activating Accounting Feature on service [%s]\n",
                 id_.c_str());
    // Listener, database and timer are set up independently, and one that fails does not undo the
    // others. The tests for what is already there let a repeated activation add just the missing
    // parts.
    if (!listener_ && vfsEm_) {
        KTRef<IKTVFSEventListenerExt> listener(new (std::nothrow) AccountingListener(this));
        // Told only the kinds onVFSEvent reads where the manager can filter: a download's open
        // then costs it nothing.
        auto* manager = dynamic_cast<KTVFSEventManager*>(vfsEm_.get());
        auto* ext = dynamic_cast<IKTVFSEventManagerExt*>(vfsEm_.get());
        const int rc = !listener ? ZR_ENOMEM
                       : manager ? manager->addGlobalListener(listener.get(), kReadEvents)
                       : ext     ? ext->addGlobalListener(listener.get())
                                 : ZR_EUNSUPP;
        // Kept only once registered, so that deactivate() removes nothing the manager does not
        // know. Otherwise the local reference ends here, and the listener lets go of the feature.
        if (rc == 0) listener_ = std::move(listener);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!db_) openDatabase(false);
    }
    if (!timer_ && em_) {
        // Taken before the timer exists, because the timer can fire or be removed on another
        // thread as soon as it is made.
        upref();  // the timer's, dropped when it is removed
        if (zrem__newEventEx(em_, &timer_, "ACCT", ZREVENT_TYPE_TIMER, ZREVENT_TIME,
                             settings_.timerMs, ZRSOCKET_INVALID, &KTPFAccounting::onTimer, this,
                             &KTPFAccounting::onTimerRemoved) != 0) {
            timer_ = nullptr;
            // No timer was made, so onTimerRemoved will not run and the reference is given back by
            // hand.
            dnref();
        }
    }
    if (store_) store_->setString("acct.active", "1");
}

void KTPFAccounting::deactivate() {
    // Listener and timer are moved into locals under life_ and taken down after it is released,
    // because the removals can call back and drop references to the feature.
    KTRef<IKTVFSEventListenerExt> listener;
    zrevent_s* timer;
    {
        std::lock_guard<std::mutex> life(life_);
        zrlog__print(kFeatureTag, ZRLOG_INFO, "Deactivating Accounting Feature on service [%s]\n",
                     id_.c_str());
        listener = std::move(listener_);
        timer = timer_;
        timer_ = nullptr;
        // Closes that have not been flushed yet are discarded, not written.
        for (PendingShard& shard : pending_) {
            std::lock_guard<std::mutex> lock(shard.mutex);
            shard.rows.clear();
        }
        // Tells threads that remember their last close that it is no longer pending, so they put
        // it again if the feature is switched back on.
        taken_.fetch_add(1, std::memory_order_release);
        std::lock_guard<std::mutex> lock(mutex_);
        closeDatabase();
    }
    if (listener)
        if (auto* ext = dynamic_cast<IKTVFSEventManagerExt*>(vfsEm_.get()))
            ext->removeGlobalListener(listener.get());
    if (timer) {
        zrem__removeEvent(timer, 0);
        zrevent__dnref(timer);
    }
}

int KTPFAccounting::setActive(int on) {
    setState(on ? uint32_t(KTSVCFEATURE_ACTIVE) : 0u, KTSVCFEATURE_ACTIVE);
    const bool active = (getState() & KTSVCFEATURE_ACTIVE) != 0;
    // A user's switch-off is kept; the multiplexer's tear-down (setState alone) is not.
    if (!active && store_) store_->setString("acct.active", "0");
    return active ? 0 : ZR_EINVAL;
}

// ---- events and the flush ----------------------------------------------------------------------

bool KTPFAccounting::identify(const KTRPCCaller& caller, char (&user)[40], int* client) {
    IKTHTTPServerRequest* request = caller.request;
    // Without an HTTP request there is neither a client type nor a token to name a user, so the
    // access is not counted.
    if (!request) return false;
    *client = 0;
    // The explicit client type goes before any user agent and must be a whole number from 1 to
    // INT32_MAX. A bad value such as "0" or "tv" leaves the caller uncounted; it does not fall
    // back to the agent.
    if (const char* type = request->getHeader("X-WVClientType")) {
        int64_t value = 0;
        if (!parseNumber(type, &value) || value <= 0 || value > INT32_MAX) return false;
        *client = int(value);
    } else {
        const char* agent = request->getHeader("X-WVUser-Agent");
        *client = KTClientClass__fromUserAgent(agent ? agent : request->getHeader("User-Agent"));
    }
    if (*client == 0) return false;
    // Only a caller the admission rule lets in is counted, as the user its token names; an
    // endpoint that already asked the rule for this exchange has its answer at hand.
    if (caller.admitted < 0 &&
        KTRPC__admit(caller.client, request, caller.named, settings_.access, "accounting") < 0)
        return false;
    char cookie[KTRPC_VALTOKEN_MAX + 1];
    const char* token = KTRPC__valtoken(request, caller.named, cookie);
    return token && userOfToken(token, user);
}

void KTPFAccounting::onVFSEvent(const KTVFSEventRecord* event) {
    // A whole upload is written beside the file and announced by a close without bytes and a
    // "written" event: that event counts as the write.
    if (event->mask != KTVFSEVENT_CLOSED && event->mask != KTVFSEVENT_LISTED &&
        event->mask != KTVFSEVENT_WRITTEN)
        return;
    // The active state is tested again here because an event can still arrive while deactivate()
    // is on its way to removing the listener.
    if (!event->fileId || !(getState() & KTSVCFEATURE_ACTIVE)) return;
    // The event names whom the stream or listing served, as its endpoint admitted the caller.
    const KTRPCCaller* caller = event->caller;
    if (!caller) return;
    // Nothing done in the course of a featureCommand call counts as an access.
    if (caller->method && strcmp(caller->method, "featureCommand") == 0) return;
    char user[40];
    int client = 0;
    if (!identify(*caller, user, &client)) return;
    char cut[kFileIdMax + 1];
    const char* fileId = idOfRow(event->fileId, cut);
    const std::string_view file(fileId);
    const int64_t now = zrtime__getTimeMs();
    // A listing needs no settling time and goes to the database at once as a view. This runs on
    // the thread serving the request, hence false: a busy database drops the row instead of
    // delaying the answer.
    if (event->mask == KTVFSEVENT_LISTED) {
        zrlog__print(kTag, ZRLOG_VERBOSE, "File Listed Event: %s!\n", fileId);
        record(Row{user, std::string(file), client, KTPFACCT_VIEW, now}, false);
        return;
    }
    zrlog__print(kTag, ZRLOG_VERBOSE, "File Closed Event: %s!\n", fileId);
    // Pending actions: 2 the file was written, 1 it was read.
    int action = 0;
    // Writing outweighs reading: a close with 500 bytes read and 20 written is pending as 2. One
    // that moved no bytes and is no "written" event counts for nothing.
    if (event->bytesWritten > 0 || event->mask == KTVFSEVENT_WRITTEN)
        action = 2;
    else if (event->bytesRead > 0)
        action = 1;
    else
        return;
    // Kept per thread so that its memory is reused, and a known key is looked up without a new
    // allocation.
    thread_local std::string key;
    key.clear();
    // Without printf: this runs for every download.
    char number[12];
    key.append(number, std::to_chars(number, number + sizeof number, client).ptr);
    key.push_back('|');
    key.push_back(char('0' + action));
    key.push_back('|');
    key.append(user).append("|").append(file);
    // The same close in the same millisecond this thread already put, and still pending (the
    // flush took nothing since): putting it again would change nothing but the lock's owner.
    thread_local uint64_t lastSerial = 0, lastTaken = 0;
    thread_local int64_t lastTime = -1;
    thread_local std::string lastKey;
    // Read before the shard is locked. If a flush slips in between, the older number is
    // remembered, the next comparison fails and the close is put once more, which does no harm;
    // reading it later could skip a close that is needed.
    const uint64_t taken = taken_.load(std::memory_order_acquire);
    if (lastSerial == serial_ && lastTime == now && lastTaken == taken && lastKey == key) return;
    PendingShard& shard = pending_[threadShard()];
    std::unique_lock<std::mutex> lock(shard.mutex, std::try_to_lock);
    // The shard is being swept or is in use by another thread. The close is dropped so that the
    // request does not wait.
    if (!lock.owns_lock()) return;
    auto it = shard.rows.find(std::string_view(key));
    if (it != shard.rows.end()) {
        // A newer close restarts the settling time, so a file fetched in many short reads stays
        // one pending access until the reads stop.
        it->second.time = now;  // the other fields make the key
    } else {
        shard.rows.emplace(key, Row{user, std::string(file), client, action, now});
        zrlog__print(kTag, ZRLOG_VERBOSE, "Set in my table: %s!\n", fileId);
    }
    // Remembered only after the close was really put. One dropped at the try-lock leaves these
    // alone, so its repetition is not mistaken for a duplicate.
    lastSerial = serial_;
    lastTaken = taken;
    lastTime = now;
    lastKey = key;
}

void KTPFAccounting::flush() {
    const int64_t now = zrtime__getTimeMs();
    // Rows are collected here and recorded once the shard locks are gone, so that database work
    // does not block the threads that put closes.
    std::vector<Row> due;
    {
        // Every shard at once, so that no close moves between them while the newest close of
        // each key is found.
        std::vector<std::unique_lock<std::mutex>> locks;
        locks.reserve(kShards);
        // Locked in index order. This is the only place that holds several shards at once, so no
        // other thread can hold them in a conflicting order.
        for (PendingShard& shard : pending_) locks.emplace_back(shard.mutex);
        PendingRows newest;
        for (PendingShard& shard : pending_) {
            for (auto& [key, row] : shard.rows) {
                // Folds the copies of a key into one row with the latest time: 1000 in one shard
                // and 4000 in another give a single access at 4000.
                auto [it, added] = newest.try_emplace(key, row);
                if (!added && row.time > it->second.time) it->second.time = row.time;
            }
        }
        for (auto& [key, row] : newest) {
            zrlog__print(kTag, ZRLOG_VERBOSE, "Considering: %s\n", row.file.c_str());
            // Still too recent, so the row stays pending in its shards. With a delayMs of 5000, an
            // access last seen at 4000 is passed over at 8000 and taken at 9000.
            if (now - row.time < settings_.delayMs) continue;
            zrlog__print(kTag, ZRLOG_VERBOSE, "Long enough delay\n");
            // A key may sit in several shards, so it is erased from all of them, or a left-over
            // copy would count again later. The key belongs to `newest`, so erasing in the shards
            // does not disturb this loop.
            for (PendingShard& shard : pending_) shard.rows.erase(key);
            taken_.fetch_add(1, std::memory_order_release);
            // Derived variants count for the file they belong to; thumbnails never count.
            bool keep = true;
            // The pending codes 1 and 2 are not the KTPFACCT_ values: a pending 2 is a write and
            // must become KTPFACCT_UPLOAD, or it would be stored as a view. Reads are split by the
            // prefix of the id.
            if (row.action == 1) {
                if (hasPrefix(row.file, KTVFS_PREFIX_PV)) {
                    row.action = KTPFACCT_VIEW;
                    row.file.erase(0, 6);
                } else if (hasPrefix(row.file, KTVFS_PREFIX_ST)) {
                    row.action = KTPFACCT_STREAM;
                    row.file.erase(0, 6);
                } else if (hasPrefix(row.file, "XXJ")) {
                    keep = false;
                } else {
                    row.action = KTPFACCT_DOWNLOAD;
                }
            } else {
                keep = !hasPrefix(row.file, "XXJ");
                row.action = KTPFACCT_UPLOAD;
            }
            if (keep) due.push_back(row);
        }
    }
    // The flush runs on the pool: it may wait for the database.
    for (const Row& row : due) record(row, true);
}

int KTPFAccounting::onTimer(zrevent_s* event, int, uint32_t, int, void*) {
    // The pointer given to zrem__newEventEx in activate(); the timer's reference keeps it alive
    // until onTimerRemoved.
    auto* self = static_cast<KTPFAccounting*>(event->data);
    if (self->flushGuard_.fetch_add(1) != 0) {
        self->flushGuard_.fetch_sub(1);
        return 0;
    }
    self->upref();  // the job's
    // The job's reference ends in dropFlush, which runFlush calls after the flush and the pool
    // calls for an item it discards. When queueing fails it is called directly below.
    if (zrtp__doworkEx(self->pool_, &KTPFAccounting::runFlush, &KTPFAccounting::dropFlush, self) !=
        0) {
        zrlog__print(kTag, ZRLOG_WARNING, "Cannot queue the accounting flush\n");
        dropFlush(self);
    }
    return 0;
}

void KTPFAccounting::onTimerRemoved(void* data) {
    static_cast<KTPFAccounting*>(data)->dnref();
}

int KTPFAccounting::runFlush(void* arg) {
    static_cast<KTPFAccounting*>(arg)->flush();
    dropFlush(arg);
    return 0;
}

void KTPFAccounting::dropFlush(void* arg) {
    auto* self = static_cast<KTPFAccounting*>(arg);
    self->flushGuard_.store(0);
    // Comes last because it may drop the final reference and destroy the feature, members
    // included.
    self->dnref();
}

// ---- the database --------------------------------------------------------------------------

void KTPFAccounting::openDatabase(bool rebuild) {
    // Without a path db_ stays null: nothing is recorded and the queries find nothing.
    if (dbPath_.empty()) return;
    if (rebuild) KTFile__unlink(dbPath_.c_str());
    // SQLite can hand out a handle even when opening fails, which is why the failure path closes
    // the database instead of just returning.
    if (sqlite3_open_v2(dbPath_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                        nullptr) != SQLITE_OK) {
        // clang-format off
        zrlog__print(kTag, ZRLOG_WARNING, "DB Open [%s] Failed -- It's going to be difficult to keep track of anything...\n", dbPath_.c_str());
        // clang-format on
        closeDatabase();
        return;
    }
    // Statements wait up to 60 seconds for a lock held by another connection. The caller holds
    // mutex_ meanwhile, which is why HTTP threads only try that mutex.
    sqlite3_busy_timeout(db_, 60000);
    // The statements stay whole, as the database's own schema text.
    // clang-format off
    static const char* const kSchema[] = {
        "CREATE TABLE IF NOT EXISTS accounting (a_userid CHAR(32), a_fileid CHAR[48], a_client INTEGER, a_action INTEGER, a_timestamp INTEGER(8))",
        "CREATE INDEX IF NOT EXISTS accounting_a_uid ON accounting (a_action, a_userid)",
        "CREATE INDEX IF NOT EXISTS accounting_a_fid_uid ON accounting (a_action, a_fileid, a_userid)",
        "CREATE INDEX IF NOT EXISTS accounting_timestamp ON accounting (a_timestamp)",
        "DROP INDEX IF EXISTS accounting_userid",
        "DROP INDEX IF EXISTS accounting_fileid",
        "DROP INDEX IF EXISTS accounting_client",
        "DROP INDEX IF EXISTS accounting_action",
    };
    // clang-format on
    for (const char* sql : kSchema) {
        const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) {
            sqlFailed(rc, "KTPFAccounting::dbInit");
            // The remaining statements must not run: on corruption sqlFailed has already closed
            // this handle and gone through the whole schema on a new one.
            return;
        }
    }
}

void KTPFAccounting::closeDatabase() {
    // The v2 form accepts statements that are still open and frees the handle once they are
    // finalised. sqlFailed needs this, as it can close the database while its caller's Statement
    // is still alive.
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
}

void KTPFAccounting::sqlFailed(int rc, const char* operation) {
    // Logged before anything is closed, since the message text belongs to the handle.
    zrlog__print(kTag, ZRLOG_WARNING, "SQLERR:  %d 0x%x %s (%s)\n", rc,
                 db_ ? sqlite3_extended_errcode(db_) : rc, db_ ? sqlite3_errmsg(db_) : "",
                 operation);
    // Other errors, such as a full disk or a lock time-out, leave the database open, so a later
    // row may still succeed.
    if (rc != SQLITE_CORRUPT) return;
    zrlog__print("VFSDB", ZRLOG_WARNING, "SQLERR:  Database Corruption Detected -- Rebuilding\n");
    // The rebuild deletes the file, and the rows recorded so far go with it. Afterwards db_ is a
    // new handle, or null if it could not be opened.
    closeDatabase();
    openDatabase(true);
}

namespace {

// A prepared statement that finalises itself.
struct Statement {
    sqlite3_stmt* stmt = nullptr;
    // Finalising a null statement does nothing, so a failed prepare needs no special case.
    ~Statement() { sqlite3_finalize(stmt); }
};

}  // namespace

bool KTPFAccounting::insertRow(const Row& row) {
    if (!db_) return false;
    Statement insert;
    int rc = sqlite3_prepare_v2(db_, "INSERT INTO accounting VALUES (?, ?, ?, ?, ?)", -1,
                                &insert.stmt, nullptr);
    if (rc == SQLITE_OK) {
        // The parameters follow the column order of the CREATE TABLE in openDatabase, since the
        // INSERT names no columns. readRows depends on the same order.
        sqlite3_bind_text(insert.stmt, 1, row.user.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert.stmt, 2, row.file.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(insert.stmt, 3, row.client);
        sqlite3_bind_int(insert.stmt, 4, row.action);
        sqlite3_bind_int64(insert.stmt, 5, row.time);
        rc = sqlite3_step(insert.stmt);
    }
    // One test for both steps: a failed prepare leaves its error in rc, and a good insert ends
    // with SQLITE_DONE.
    if (rc != SQLITE_DONE) {
        sqlFailed(rc, "KTPFAccounting::insertAccessRecord");
        return false;
    }
    // The newest rowLimit rows stay: everything older than the oldest of them goes.
    Statement trim;
    rc = sqlite3_prepare_v2(db_,
                            "DELETE FROM accounting WHERE a_timestamp < (SELECT a_timestamp FROM "
                            "accounting ORDER BY a_timestamp DESC LIMIT 1 OFFSET ?)",
                            -1, &trim.stmt, nullptr);
    if (rc == SQLITE_OK) {
        // With a rowLimit of 3 and times 10, 20, 30 and 40, offset 2 from the newest finds 20, and
        // the row at 10 goes. With fewer rows than the limit the subquery gives NULL and nothing
        // is deleted. Rows sharing the boundary time all stay.
        sqlite3_bind_int(trim.stmt, 1, settings_.rowLimit - 1);
        rc = sqlite3_step(trim.stmt);
    }
    if (rc != SQLITE_DONE) sqlFailed(rc, "KTPFAccounting::insertAccessRecord");
    // The new row is stored even if the trimming failed, so the caller still counts it.
    return true;
}

void KTPFAccounting::record(const Row& row, bool mayWait) {
    zrlog__print(kTag, ZRLOG_VERBOSE,
                 "INSERT INTO accounting VALUES (\"%s\", \"%s\", %d, %d, %lld)\n", row.user.c_str(),
                 row.file.c_str(), row.client, row.action, static_cast<long long>(row.time));
    {
        std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
        if (mayWait)
            lock.lock();
        else if (!lock.try_lock())
            return;
        // Without a stored row the cached lists stay untouched too, so they do not run ahead of
        // the table.
        if (!insertRow(row)) return;
    }
    // Called after mutex_ is released, because countUp locks it again for each level. Uploads have
    // no place in the count lists.
    if (row.action != KTPFACCT_UPLOAD) countUp(row, mayWait);
}

void KTPFAccounting::countUp(const Row& row, bool mayWait) {
    std::string id = row.file;
    // Climbs from the file through its parents, since a cached folder's counts include everything
    // below it. The bound ends the climb even if the parent links form a loop.
    for (int depth = 0; depth < KTVFSEVENT_MAX_CHAIN; ++depth) {
        {
            std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
            if (mayWait)
                lock.lock();
            else if (!lock.try_lock())
                zrlog__print(kTag, ZRLOG_VERBOSE,
                             "Failed to lock mutex while considering parents: %s!\n", id.c_str());
            if (lock.owns_lock()) {
                bool found = false;
                for (auto& [cachedId, list] : cache_) {
                    if (cachedId != id) continue;
                    found = true;
                    zrlog__print(kTag, ZRLOG_VERBOSE, "Found cached directory: %s\n", id.c_str());
                    const size_t before = list.size();
                    addCount(&list, row.user, row.action, 1);
                    if (list.size() != before)
                        zrlog__print(kTag, ZRLOG_VERBOSE,
                                     "Added new AccessCounts object to cache!\n");
                    static const char* const kIncremented[] = {
                        "Inc'ed ndownloads: %d\n", "Inc'ed nviews: %d\n", "Inc'ed nstreams: %d\n"};
                    for (const Counts& c : list)
                        if (c.user == row.user)
                            zrlog__print(kTag, ZRLOG_VERBOSE, kIncremented[row.action - 1],
                                         int(c.n[row.action - 1]));
                    break;
                }
                if (!found) zrlog__print(kTag, ZRLOG_VERBOSE, "Not cached: %s\n", id.c_str());
            }
        }
        // "0" stands for the whole service and is the last level to count.
        if (id == "0" || !vfs_) return;
        KTRef<IKTMetadataFile> object;
        // The lookup runs without mutex_, so a slow VFS does not hold up the database. An object
        // that can no longer be found ends the climb.
        if (vfs_->getFileByID(nullptr, id.c_str(), 0, object.put()) != 0 || !object) return;
        const char* parent = object->getParentID();
        if (!parent || !*parent) return;
        id = parent;
    }
}

void KTPFAccounting::countFile(const char* fileId, CountList* out) {
    if (!db_) return;
    // One query per action, each grouped by user, so addCount merges up to three rows into one
    // entry. Uploads are not asked for.
    for (int action = KTPFACCT_DOWNLOAD; action <= KTPFACCT_STREAM; ++action) {
        Statement count;
        // A null file id means the whole table, where the action is the only parameter; with a
        // file the id comes first and the action second.
        const char* sql = fileId ? "SELECT COUNT(*), a_userid FROM accounting WHERE a_fileid = ? "
                                   "AND a_action = ? GROUP BY a_userid"
                                 : "SELECT COUNT(*), a_userid FROM accounting WHERE a_action = ? "
                                   "GROUP BY a_userid";
        int rc = sqlite3_prepare_v2(db_, sql, -1, &count.stmt, nullptr);
        if (rc != SQLITE_OK) {
            sqlFailed(rc, "KTPFAccounting::countAccessForFile");
            return;
        }
        int n = 1;
        if (fileId) sqlite3_bind_text(count.stmt, n++, fileId, -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(count.stmt, n, action);
        while ((rc = sqlite3_step(count.stmt)) == SQLITE_ROW) {
            const auto* user = reinterpret_cast<const char*>(sqlite3_column_text(count.stmt, 1));
            addCount(out, user ? user : "", action, uint32_t(sqlite3_column_int(count.stmt, 0)));
        }
        if (rc != SQLITE_DONE) sqlFailed(rc, "KTPFAccounting::countAccessForFile");
    }
}

void KTPFAccounting::readRows(const std::vector<std::pair<const char*, std::string>>& filters,
                              const int64_t* limit, const int64_t* offset, std::vector<Row>* out) {
    if (!db_) return;
    // Columns and operators come from this code only; every value is bound.
    std::string sql = "SELECT * FROM accounting ";
    for (size_t i = 0; i < filters.size(); ++i)
        sql += std::string(i == 0 ? " WHERE " : " AND ") + filters[i].first + "?";
    sql += " ORDER BY rowid";
    // Without a limit the offset is ignored as well; commandDetails asks this way for each id of a
    // tree walk and cuts out the page afterwards.
    if (limit) sql += " LIMIT ? OFFSET ?";
    Statement select;
    int rc = sqlite3_prepare_v2(db_, sql.c_str(), -1, &select.stmt, nullptr);
    if (rc != SQLITE_OK) {
        sqlFailed(rc, "KTPFAccounting::getAccessDetails");
        return;
    }
    int n = 1;
    // Numbers are bound as text too. The client and action columns are declared INTEGER, so SQLite
    // converts the text to a number before comparing.
    for (const auto& [column, value] : filters)
        sqlite3_bind_text(select.stmt, n++, value.c_str(), -1, SQLITE_TRANSIENT);
    if (limit) {
        sqlite3_bind_int64(select.stmt, n++, *limit);
        sqlite3_bind_int64(select.stmt, n, offset ? *offset : 0);
    }
    while ((rc = sqlite3_step(select.stmt)) == SQLITE_ROW) {
        Row row;
        // Read by position in the table's column order. A NULL text column comes back as a null
        // pointer and becomes an empty string.
        const auto* user = reinterpret_cast<const char*>(sqlite3_column_text(select.stmt, 0));
        const auto* file = reinterpret_cast<const char*>(sqlite3_column_text(select.stmt, 1));
        row.user = user ? user : "";
        row.file = file ? file : "";
        row.client = sqlite3_column_int(select.stmt, 2);
        row.action = sqlite3_column_int(select.stmt, 3);
        row.time = sqlite3_column_int64(select.stmt, 4);
        out->push_back(row);
    }
    if (rc != SQLITE_DONE) sqlFailed(rc, "KTPFAccounting::getAccessDetails");
}

// ---- commands ----------------------------------------------------------------------------------

void KTPFAccounting::walk(const std::string& start,
                          const std::function<void(const std::string&)>& visit) {
    // Steps slower than 10 ms are logged with their time: a tree walk over a slow disk shows
    // where it waits.
    int64_t since = 0;
    // Measures the time since the previous step and then restarts the clock, so each logged figure
    // covers one step and not the whole walk.
    auto timed = [&since](const char* format, const char* id) {
        const int64_t ms = zrtime__getTicks() - since;
        if (ms > 10) zrlog__print(kTag, ZRLOG_VERBOSE, format, id, static_cast<long long>(ms));
        since = zrtime__getTicks();
    };
    std::deque<std::string> queue{start};
    while (!queue.empty()) {
        const std::string id = queue.front();
        queue.pop_front();
        since = zrtime__getTicks();
        // The id is visited before it is looked up, so rows of a file that no longer exists in the
        // VFS are still found when its id is asked for. No lock is held here; the visitors take
        // mutex_ themselves.
        visit(id);
        timed("Visit directroyid: %s: %lld\n", id.c_str());
        KTRef<IKTMetadataFile> object;
        const int found = vfs_ ? vfs_->getFileByID(nullptr, id.c_str(), 0, object.put()) : -1;
        timed("getFileByID %s: %lld\n", id.c_str());
        // A plain file as the start ends here, after its one visit.
        if (found != 0 || !object || object->getFileType() != KTVFS_TYPE_DIRECTORY) continue;
        KTRef<IKTIter> children;
        const int listed = object->iterateChildren(children.put(), 0, nullptr, nullptr, 0, -1);
        timed("Iterate fileid: %s: %lld\n", id.c_str());
        if (listed != 0 || !children) continue;
        unsigned tag = KTTYPE_IID_IKTMETADATAFILE;
        void* value = nullptr;
        while (children->getNext(&tag, &value) == 0) {
            KTRef<IKTMetadataFile> child(static_cast<IKTMetadataFile*>(value));
            // Set again for every call because getNext takes the tag by address and may change it.
            tag = KTTYPE_IID_IKTMETADATAFILE;
            if (!child || !child->getID()) continue;
            timed("getNext fileid: %s: %lld\n", child->getID());
            if (child->getFileType() != KTVFS_TYPE_DIRECTORY) {
                // Files are visited on the spot and only folders are queued, so the queue's limit
                // concerns folders waiting to be opened, not the number of files.
                visit(child->getID());
                timed("Visit fileid: %s: %lld\n", child->getID());
            } else if (queue.size() >= KTPFACCT_WALK_QUEUE) {
                // The folder found now is skipped with everything below it, while files in the
                // folder being read are still visited. Counts for such a wide tree cover only part
                // of it.
                zrlog__print(kTag, ZRLOG_WARNING, "Accounting refuses to iterate past %d\n",
                             int(KTPFACCT_WALK_QUEUE));
            } else {
                queue.push_back(child->getID());
            }
        }
    }
}

int KTPFAccounting::commandCounts(IKTRPCEnvelope* args, IKTRPCEnvelope* result) {
    const int64_t started = zrtime__getTicks();
    const char* given = args->getArgument("fileid");
    // A missing or empty id asks for the whole service.
    const std::string fileId = given && *given ? given : "0";
    CountList counts;
    bool cached = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [id, list] : cache_) {
            if (id == fileId) {
                // Copied so that the answer can be built without the lock while countUp goes on
                // changing the cached list.
                counts = list;
                cached = true;
                break;
            }
        }
    }
    if (!cached) {
        // One query over the whole table replaces the walk; it also covers rows whose files are no
        // longer in the tree.
        if (fileId == "0") {
            std::lock_guard<std::mutex> lock(mutex_);
            countFile(nullptr, &counts);
        } else {
            walk(fileId, [&](const std::string& id) {
                CountList one;
                {
                    // Locked for each id separately, so that rows can be written between the steps
                    // of a long walk.
                    std::lock_guard<std::mutex> lock(mutex_);
                    countFile(id.c_str(), &one);
                }
                // Adds this id's three counters to the user's totals. A user with 2 downloads in
                // one file and 3 in another ends with 5 in n[0].
                for (const Counts& c : one)
                    for (int a = 0; a < 3; ++a) addCount(&counts, c.user, a + 1, c.n[a]);
            });
        }
        std::lock_guard<std::mutex> lock(mutex_);
        // The list that entered the cache first makes room, however often it has been asked for
        // since.
        if (cache_.size() >= KTPFACCT_CACHE_IDS) cache_.pop_front();
        cache_.emplace_back(fileId, counts);
    }
    zrlog__print(kTag, ZRLOG_VERBOSE, "Count for fileid: %s: %lld\n", fileId.c_str(),
                 static_cast<long long>(zrtime__getTicks() - started));
    KTRef<KTListIterator> stats(
        new KTListIterator(nullptr, KTTYPE_IID_IKTRPCSERIALIZABLE, KTLISTITER_OWNLIST, "stats"));
    for (const Counts& c : counts) {
        KTRef<KTRPCTextRecord> record(new KTRPCTextRecord(
            "accessdata", kCountFields,
            {c.user, std::to_string(c.n[0]), std::to_string(c.n[1]), std::to_string(c.n[2])}));
        stats->append(record.get());
    }
    result->setObject("stats", static_cast<IKTIter*>(stats.get()));
    return 0;
}

int KTPFAccounting::commandDetails(IKTRPCEnvelope* args, IKTRPCEnvelope* result) {
    const char* fileId = args->getArgument("fileid");
    const char* userId = args->getArgument("userid");
    int64_t client = 0, action = 0, offset = 0, maxcount = KTPFACCT_PAGE;
    const char* clientText = args->getArgument("clienttype");
    const char* actionText = args->getArgument("action");
    const char* offsetText = args->getArgument("offset");
    const char* maxText = args->getArgument("maxcount");
    // A bad filter refuses the whole command; ignoring it would return more rows than were asked
    // for. Negative offsets and counts are refused here, which keeps the conversions to size_t
    // below sound.
    if (!parseNumber(clientText, &client) || !parseNumber(actionText, &action) ||
        !parseNumber(offsetText, &offset) || !parseNumber(maxText, &maxcount) || offset < 0 ||
        maxcount < 0) {
        zrlog__print(kTag, ZRLOG_ACCESS, "getAccessDetails: a filter is no number\n");
        return kFaultBadArgument;
    }
    std::vector<std::pair<const char*, std::string>> filters;
    if (userId) filters.emplace_back("a_userid = ", userId);
    // The place right behind the user filter, where the walk inserts each file id. With a user
    // given it is 1, otherwise 0.
    const size_t filePlace = filters.size();
    if (clientText) filters.emplace_back("a_client = ", std::to_string(client));
    if (actionText) filters.emplace_back("a_action = ", std::to_string(action));
    std::vector<Row> rows;
    if (fileId && strcmp(fileId, "0") != 0) {
        walk(fileId, [&](const std::string& id) {
            // A fresh copy for each visited id, so that the file ids do not pile up as further
            // conditions.
            auto one = filters;
            one.insert(one.begin() + ptrdiff_t(filePlace), {"a_fileid = ", id});
            std::lock_guard<std::mutex> lock(mutex_);
            readRows(one, nullptr, nullptr, &rows);
        });
        // The page is cut only after the whole tree was read, since each id has its own query.
        // Rows come in walk order, and without offset or maxcount all of them are returned.
        if (offsetText || maxText) {
            // Both ends are held within the list: 8 rows with offset 5 and maxcount 10 give places
            // 5 to 8, that is 3 rows, and an offset of 20 gives none.
            const size_t from = std::min(rows.size(), size_t(offset));
            const size_t to = std::min(rows.size(), from + size_t(maxcount));
            rows = std::vector<Row>(rows.begin() + ptrdiff_t(from), rows.begin() + ptrdiff_t(to));
        }
    } else {
        std::lock_guard<std::mutex> lock(mutex_);
        // Here the database does the paging, so even a command without limits gets at most
        // KTPFACCT_PAGE rows, in the order they were inserted.
        readRows(filters, &maxcount, &offset, &rows);
    }
    KTRef<KTListIterator> details(
        new KTListIterator(nullptr, KTTYPE_IID_IKTRPCSERIALIZABLE, KTLISTITER_OWNLIST, "details"));
    for (const Row& row : rows) {
        KTRef<KTRPCTextRecord> record(
            new KTRPCTextRecord("record", kRecordFields,
                                {row.user, row.file, std::to_string(row.client),
                                 std::to_string(row.action), std::to_string(row.time)}));
        details->append(record.get());
    }
    result->setObject("details", static_cast<IKTIter*>(details.get()));
    return 0;
}

int KTPFAccounting::serviceCommand(const KTRPCMethod_s*, IKTRPCContext*, IKTRPCEnvelope* args,
                                   IKTRPCEnvelope* result) {
    const char* command = args ? args->getArgument("command") : nullptr;
    if (!command) {
        zrlog__print(kTag, ZRLOG_WARNING, " -- SERVICE COMMAND WHILE NOT ACTIVE -- \n");
        return kFaultInactive;
    }
    // Handled before the test for the active state, because this is the command that switches an
    // inactive feature on.
    if (strcmp(command, "setProvFlags") == 0) {
        int64_t flags = 0;
        const char* text = args->getArgument("provflags");
        if (!text || !parseNumber(text, &flags)) return kFaultInactive;
        // Only the lowest bit matters: 5 switches the feature on and 4 switches it off.
        setActive((flags & 1) ? 1 : 0);
        return 0;
    }
    if (!(getState() & KTSVCFEATURE_ACTIVE)) return kFaultInactive;
    if (!result) return ZR_EINVAL;
    if (strcmp(command, "getAccessCounts") == 0) return commandCounts(args, result);
    if (strcmp(command, "getAccessDetails") == 0) return commandDetails(args, result);
    return kFaultUnknown;
}

// ---- construction and test hooks ---------------------------------------------------------------

int KTPFAccountingFeatureFactory__new(IKTSVCFeatureFactory** out, IKTHTTPServer* http, zrem_s* em,
                                      zrtp_s* pool, const KTPFAccountingSettings& settings) {
    if (!out) return ZR_EINVAL;
    *out = nullptr;
    // The pool is required because the timer queues the flush on it. The HTTP server and event
    // manager are not checked; without an event manager activate() arms no timer.
    if (!pool) return ZR_EINVAL;
    *out = new (std::nothrow) AccountingFactory(http, em, pool, settings);
    return *out ? 0 : ZR_ENOMEM;
}

int KTPFAccounting__TEST_flush(IKTSVCFeature* feature) {
    auto* accounting = dynamic_cast<KTPFAccounting*>(feature);
    if (!accounting) return ZR_ENOENT;
    // Runs on the calling thread and keeps to delayMs like the timed flush, so closes that are too
    // recent stay pending.
    accounting->flush();
    return 0;
}

int KTPFAccounting__TEST_databasePath(IKTSVCFeature* feature, char* buf, size_t size) {
    auto* accounting = dynamic_cast<KTPFAccounting*>(feature);
    if (!accounting || !buf || size == 0) return ZR_EINVAL;
    // Longer paths are cut to the buffer and still terminated. The text is empty when the service
    // has no database path.
    snprintf(buf, size, "%s", accounting->databasePath().c_str());
    return 0;
}
