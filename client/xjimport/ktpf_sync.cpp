// The folder-sync feature: service commands over the automatic imports of the task queue.
#include "client/xjimport/ktpf_sync.h"

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "client/xjimport/ktvfs_foldersync.h"
#include "client/xjimport/xjsvccache.h"
#include "core/ktdiagifc.h"
#include "core/ktevent.h"
#include "core/ktfault.h"
#include "core/ktiter.h"
#include "core/ktqburi.h"
#include "core/ktstr.h"
#include "net/ktdiag.h"
#include "runtime/ktfile.h"
#include "runtime/zrerror.h"
#include "runtime/zrlog.h"
#include "vfs/ktvfs.h"

namespace {

// Tags the log lines and names the diagnostics page. pageURL appends it to the URL base through
// getName, so a change here moves the page's address too.
const char kTag[] = "SYNC";

// Atomic because save() can run on another thread than the one that sets the hook. While the hook
// is null, save() goes straight from the copy to the write.
std::atomic<void (*)(void*)> gSaveHook{nullptr};
std::atomic<void*> gSaveHookContext{nullptr};
const char kServiceType[] = "xxj:plugfs";
const char kDisabledProperty[] = "folderSyncDisabled";

enum : unsigned {
    // For syncs taken over from the older file; one made by createFolderSync is queued with flags
    // 0.
    kFlagsMigrated = XJTASK_FLAG_CONTENTSONLY | XJTASK_FLAG_SKIPSAME,
};

// Folder-sync states as the records show them.
enum : int {
    // These numbers leave the program as text in a record's "state" field, so a finished sync
    // without errors answers "3". Renumbering them changes what the callers of the commands read.
    kSyncOther = 0,
    kSyncPending = 1,
    kSyncSyncing = 2,
    kSyncUpToDate = 3,
    kSyncError = 4,
};

// Looks at the first character only: "1", "true" and "Yes" are true, "0" and "false" are not. A
// null is true, which makes a missing argument mean enabled. An empty text is true as well, since
// strchr finds the terminator it is asked for.
bool isTrue(const char* text) {
    return !text || strchr("1TYty", text[0]) != nullptr;
}

// recordOf fills the record by position, so its list of values must keep this order and count:
// eight names, then the null entry that ends the table.
const KTRPCField kSyncFields[] = {
    {"syncid", KTTYPE_STRING},      {"srcfileid", KTTYPE_STRING},    {"dstfileid", KTTYPE_STRING},
    {"dstdeviceid", KTTYPE_STRING}, {"dstserviceid", KTTYPE_STRING}, {"progress", KTTYPE_STRING},
    {"isenabled", KTTYPE_STRING},   {"state", KTTYPE_STRING},        {nullptr, 0}};

// "foldersyncs": a map holding one record under "foldersync".
class SyncHolder : public KTObjImpl<IKTRPCSerializable> {
  public:
    // Takes a reference of its own, so the holder stays usable after the caller lets go of the
    // record.
    explicit SyncHolder(IKTRPCSerializable* record)
        : record_(KTRef<IKTRPCSerializable>::retain(record)) {}
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ || iid == KTTYPE_IID_IKTRPCSERIALIZABLE)
            return KTObj__answer(static_cast<IKTRPCSerializable*>(this), out);
        return ZR_ENOENT;
    }
    const char* getRPCTypeName() override { return "foldersyncs"; }
    const KTRPCField* getRPCFields(IKTRPCPath*) override {
        // Static because the caller gets a pointer to the table and reads it after this call has
        // returned.
        static const KTRPCField kFields[] = {{"foldersync", KTTYPE_IID_IKTRPCSERIALIZABLE},
                                             {nullptr, 0}};
        return kFields;
    }
    // Index 0 is the one field there is. The value handed out carries a new reference, made by
    // copying record_ and releasing the copy, so the caller has to release it and the holder keeps
    // its own.
    int getRPCObjectField(int index, unsigned* kttype, void** value) override {
        if (index != 0 || !kttype || !value) return ZR_EINVAL;
        *kttype = KTTYPE_IID_IKTRPCSERIALIZABLE;
        *value = KTRef<IKTRPCSerializable>(record_).release();
        return 0;
    }
    // The single field is an object and has no text form, so a request for text is refused at each
    // index.
    int getRPCFieldText(int, char*, int) override { return ZR_EINVAL; }

  private:
    KTRef<IKTRPCSerializable> record_;
};

// Folds the queue's task states into the few a record can show. Preparing and running both read as
// syncing, canceling and canceled both as an error, and a state not listed here becomes
// kSyncOther.
int syncStateOf(XJClientTask* task) {
    switch (task->getTaskState()) {
        case XJTASK_PENDING:
            return kSyncPending;
        case XJTASK_PREPARING:
        case XJTASK_RUNNING:
            return kSyncSyncing;
        case XJTASK_CANCELING:
        case XJTASK_CANCELED:
            return kSyncError;
        case XJTASK_FINISHED:
            // Finished alone does not mean up to date: a task with an error count of 0 but a
            // nonzero error mask is still shown as an error.
            return task->getErrorCount() > 0 || task->getErrorMask() != 0 ? kSyncError
                                                                          : kSyncUpToDate;
        default:
            return kSyncOther;
    }
}

// The "foldersync" record of a task; null (soft check logged) when its source or destination
// cannot be read as one qb URI each.
KTRef<IKTRPCSerializable> recordOf(XJClientTask* task) {
    KTRef<XJClientTaskReference> source;
    KTRef<IKTURI> srcUri, dstUri;
    KTRef<IKTQBURI> src, dst;
    // The order matters, as each test uses what the one before it filled in. getReferenceURI
    // returns the pointer instead of a status, so the comma expression stores it first and then
    // tests it for null.
    if (task->getTaskSource(source.put()) != 0 ||
        (srcUri.reset(source->getReferenceURI()), !srcUri) ||
        src.query(srcUri.get(), KTTYPE_IID_IKTQBURI) != 0 ||
        task->getTaskDestination(dstUri.put()) != 0 ||
        dst.query(dstUri.get(), KTTYPE_IID_IKTQBURI) != 0) {
        zrlog__print(kTag, ZRLOG_WARNING, "SOFT CHECK FAILED: %s:%d\n", __FILE__, __LINE__);
        return {};
    }
    const int state = task->getTaskState();
    // Read once and used twice below, so that the percentage and the "isenabled" text of one
    // record rest on the same state.
    XJClientTaskProgress progress;
    int percent = 0;
    // A finished task counts as 100 without asking for its progress. For the others a failed
    // progress call leaves 0, and the record is still made.
    if (state == XJTASK_FINISHED)
        percent = 100;
    else if (task->getTaskProgress(&progress) == 0)
        percent = progress.overallProgress;
    auto text = [](const char* s) { return std::string(s ? s : ""); };
    // The order is that of kSyncFields. The IDs taken from the URIs pass through text(), because a
    // std::string built from a null pointer is undefined behaviour. Under low memory the result is
    // a null reference, which callers treat like an unreadable task.
    return KTRef<IKTRPCSerializable>(new (std::nothrow) KTRPCTextRecord(
        "foldersync", kSyncFields,
        {task->getTaskID(), text(src->getFileID()), text(dst->getFileID()),
         text(dst->getDeviceID()), text(dst->getServiceID()), std::to_string(percent),
         state == XJTASK_CANCELING || state == XJTASK_CANCELED ? "0" : "1",
         std::to_string(syncStateOf(task))}));
}

// The counters the "SYNC" page shows. Nothing in this build adds to them; the page's reset zeroes
// them.
struct SyncStats {
    std::atomic<uint32_t> failures{0};
    std::atomic<uint64_t> filesSent{0}, filesReceived{0}, bytesSent{0}, bytesReceived{0};
    std::atomic<uint64_t> lanBandwidth{0}, wanBandwidth{0};
    // Each counter is zeroed by itself, so a page rendered at the same moment can show some old
    // values beside new zeros.
    void reset() {
        failures = 0;
        // `failures` is set apart because it is 32 bits wide and its address does not fit in this
        // list of 64-bit counters.
        for (auto* n :
             {&filesSent, &filesReceived, &bytesSent, &bytesReceived, &lanBandwidth, &wanBandwidth})
            *n = 0;
    }
};

// The diagnostics page "SYNC": the global counters and the (empty) job tables.
class KTPFSyncDiag : public KTObjImpl<IKTDiagWebUI> {
  public:
    explicit KTPFSyncDiag(SyncStats* stats) : stats_(stats) {}
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ) return KTObj__answer(static_cast<IKTDiagWebUI*>(this), out);
        return ZR_ENOENT;
    }
    const char* getName() override { return kTag; }
    int render(KTDiagWebData_s* data) override;
    SyncStats* stats() { return stats_; }

  private:
    SyncStats* stats_;  // borrowed: the factory's, which unregisters the page before it goes
};

// The cast is unchecked. It holds because kPageActions is rendered from KTPFSyncDiag::render only,
// which passes itself as the provider; using these handlers for another page would break it.
SyncStats* statsOf(IKTDiagWebUI* provider) {
    return static_cast<KTPFSyncDiag*>(provider)->stats();
}

// Built from the request's data each time, so the links and the redirect follow the base under
// which the page was asked for.
std::string pageURL(KTDiagWebData_s* data, IKTDiagWebUI* provider) {
    return std::string(data->diag->getURLBase(data)) + provider->getName();
}

// The fixed markup goes out through KTDiagWeb__raw and the variable parts through KTDiagWeb__text;
// keep that split when a link gets more attributes.
void pageLink(KTDiagWebData_s* data, const std::string& href, const char* label) {
    KTDiagWeb__raw(data, "<a href=\"");
    KTDiagWeb__text(data, href.c_str());
    KTDiagWeb__raw(data, "\">");
    KTDiagWeb__text(data, label);
    KTDiagWeb__raw(data, "</a>");
}

int renderSyncState(const KTDiagAction_s*, IKTDiagWebUI* provider, KTDiagWebData_s* data,
                    IKTRPCEnvelope*) {
    const SyncStats* st = statsOf(provider);
    const std::string self = pageURL(data, provider);
    IKTDiag* d = data->diag;
    KTDiagWeb__raw(data, "<p><b>");
    KTDiagWeb__text(data, "Global Stats");
    // Resetting changes state, so the grey "(reset)" posts a form instead of following a link.
    KTDiagWeb__raw(data, "</b> <form method=\"post\" style=\"display:inline\" action=\"");
    KTDiagWeb__text(data, (self + "?action=resetstats").c_str());
    KTDiagWeb__raw(data,
                   "\"><button type=\"submit\" style=\"border:none;background:none;"
                   "color:grey;padding:0;cursor:pointer\">(reset)</button></form></p>\n");
    // The null ends the list of column headings, so this table has none, while the job tables
    // further down pass four before theirs.
    d->beginTable(data, nullptr);
    const struct {
        const char *label, *query, *text;
    } linked[] = {{"Schedule State", "?action=schedule", "RUNNING"},
                  {"Throttle State", "?action=throttle", "NO THROTTLE"}};
    for (const auto& row : linked) {
        d->rowLabel(data, row.label);
        // The value cell and the end of the row are written by hand here because the value is a
        // link; the counters below are plain text and use rowValue.
        KTDiagWeb__raw(data, "<td valign=\"top\" bgcolor=\"#ffffff\">");
        pageLink(data, self + row.query, row.text);
        KTDiagWeb__raw(data, "</td></tr>\n");
    }
    // The counters are loaded one after another, not as one snapshot, so two rows can stem from
    // slightly different moments.
    const std::pair<const char*, uint64_t> rows[] = {
        {"Failures", st->failures.load()},
        {"Total Files TX", st->filesSent.load()},
        {"Total Files RX", st->filesReceived.load()},
        {"Total Bytes TX", st->bytesSent.load()},
        {"Total Bytes RX", st->bytesReceived.load()},
        {"LAN Bandwidth (last 5 minutes)", st->lanBandwidth.load()},
        {"WAN Bandwidth (last 5 minutes)", st->wanBandwidth.load()},
    };
    for (const auto& [label, value] : rows) {
        d->rowLabel(data, label);
        d->rowValue(data, std::to_string(value).c_str(), 1);
    }
    d->endTable(data);
    for (const char* title :
         {"Current Sync Jobs", "Current Copy Jobs", "All Registered VFS Instances"}) {
        KTDiagWeb__raw(data, "<p><b>");
        KTDiagWeb__text(data, title);
        KTDiagWeb__raw(data, "</b></p>\n");
        d->beginTable(data, "ID", "Status", "Source", "Destination", nullptr);
        d->endTable(data);
    }
    return 0;
}

// Answers the form's post with a redirect to the plain page. The browser then loads the page anew
// with a GET, so reloading it afterwards does not reset the counters a second time.
int resetSyncStats(const KTDiagAction_s*, IKTDiagWebUI* provider, KTDiagWebData_s* data,
                   IKTRPCEnvelope*) {
    statsOf(provider)->reset();
    const std::string location = pageURL(data, provider);
    data->response->setStatus(302, nullptr);
    // A header value has to stay on one line, so a URL holding CR or LF is replaced by "/".
    data->response->setHeader(
        "Location", location.find_first_of("\r\n") == std::string::npos ? location.c_str() : "/");
    // The redirect has no body, and the length says so; without it a client on a kept-open
    // connection could wait for one.
    data->response->setHeader("Content-Length", "0");
    return ZR_EHANDLED;
}

// "getstate" has only a function that draws and "resetstats" only one that acts. The row of nulls
// ends the table, so new actions go above it.
const KTDiagAction_s kPageActions[] = {
    {"getstate", "Current State", renderSyncState, nullptr},
    {"schedule", "Manage Schedule", nullptr, nullptr},
    {"throttle", "Manage Throttle", nullptr, nullptr},
    {"resetstats", "Reset Stats", nullptr, resetSyncStats},
    {nullptr, nullptr, nullptr, nullptr},
};

int KTPFSyncDiag::render(KTDiagWebData_s* data) {
    return KTDiag__renderActionPage(kPageActions, data, this);
}

// Declared early because the factory's map holds pointers to it. The unnamed namespace reopened
// further down is the same one, so this is the class defined there.
class KTPFSync;

}  // namespace

// Makes one KTPFSync for each service it is asked about and holds what they share: the queue, the
// mutex and the tree that finds a feature by its service id. Each feature keeps a reference to the
// factory while the tree only borrows the features, so the factory outlives them and no reference
// cycle arises.
class KTPFSyncFeatureFactory : public KTObjImpl<IKTSVCFeatureFactory, IKTEventSink> {
  public:
    explicit KTPFSyncFeatureFactory(const KTPFSyncSettings& settings) : settings_(settings) {}
    int init();
    void shutdown();

    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ)
            return KTObj__answer(static_cast<IKTSVCFeatureFactory*>(this), out);
        return ZR_ENOENT;
    }
    int supportsService(IKTSVCMuxService* entry) override;
    int createFeature(IKTSVCFeature** out, const KTSVCFeatureFactoryRecord* record,
                      IKTSVCMuxService* entry) override;
    int deviceCommand(const KTRPCMethod_s*, IKTRPCContext*, IKTRPCEnvelope*,
                      IKTRPCEnvelope*) override {
        zrlog__print(kTag, ZRLOG_WARNING, " -- DEVICE COMMAND -- \n");
        return KTFAULT_NOT_IMPLEMENTED;
    }
    // "ktcore.registered": every finished sync runs again.
    int onEvent(unsigned flags, IKTStr* domain, IKTObj* value, IKTObj* source) override;

    XJClientTaskQueue* queue() { return settings_.context->queue; }
    // A new automatic import (a new id, class 0) queued on the run and automatic-import lists.
    int queueAutoImport(XJClientTask** out, XJClientTaskReference* source, IKTURI* dest,
                        unsigned flags);
    const char* deviceId() { return settings_.multiplexer->getDeviceIDText(); }
    std::mutex& mutex() { return mutex_; }
    // Requires: mutex() held.
    std::map<std::string, KTPFSync*>& tree() { return tree_; }

  private:
    // Calling shutdown() again after an explicit shutdown is harmless, since it clears what it has
    // undone.
    ~KTPFSyncFeatureFactory() override { shutdown(); }

    KTPFSyncSettings settings_;
    std::mutex mutex_;
    // start() enters a feature and its destructor takes it out, both under the mutex. A pointer
    // read from here is therefore good only as long as the mutex stays held.
    std::map<std::string, KTPFSync*> tree_;  // guarded by mutex_; borrowed
    bool subscribed_ = false;
    SyncStats stats_;
    KTRef<KTPFSyncDiag> page_;
};

namespace {

// The sync feature of one service. The queue runs the tasks; tasks_ lists those that belong to
// this service, and store_ keeps that list from one start to the next. Commands change the queue
// first, then the list under the factory mutex, then call save(). Where both locks are needed,
// saveMutex_ is taken before the factory mutex.
class KTPFSync : public KTSVCFeatureBase {
  public:
    KTPFSync(KTPFSyncFeatureFactory* factory, IKTSVCMuxService* entry, IKTVFSOSDetails* details,
             uint32_t state)
        : KTSVCFeatureBase(state),
          factory_(KTRef<KTPFSyncFeatureFactory>::retain(factory)),
          entry_(KTRef<IKTSVCMuxService>::retain(entry)),
          details_(KTRef<IKTVFSOSDetails>::retain(details)) {
        // The extra object is optional. If there is none, or it is not a KTProperties, store_
        // stays null: the syncs then live in memory only, and save() reports success without
        // writing.
        KTRef<IKTObj> extra;
        if (entry->getExtraObject(extra.put()) == 0)
            store_ = KTRef<KTProperties>::retain(dynamic_cast<KTProperties*>(extra.get()));
        serviceId_ = entry->getID() ? entry->getID() : "";
    }
    // Reloads the saved syncs, migrates the older file, enters the factory's tree.
    void start();

    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ) return KTObj__answer(static_cast<IKTObj*>(this), out);
        return ZR_ENOENT;
    }
    int setActive(int on) override {
        setState(on ? uint32_t(KTSVCFEATURE_ACTIVE) : 0u, KTSVCFEATURE_ACTIVE);
        return (getState() & KTSVCFEATURE_ACTIVE) ? 0 : ZR_EINVAL;
    }
    int serviceCommand(const KTRPCMethod_s* method, IKTRPCContext* context, IKTRPCEnvelope* args,
                       IKTRPCEnvelope* result) override;

    // Requires: the factory mutex held.
    void appendRecords(KTListIterator* list);

  private:
    ~KTPFSync() override;
    void onActiveChanged(bool active) override {
        zrlog__print(kTag, ZRLOG_INFO,
                     active ? "Activating Sync Feature on service [%s]\n"
                            : "Deactivating Sync Feature on service [%s]\n",
                     serviceId_.c_str());
    }

    int createSyncTask(XJClientTask** out, const char* src, const char* dstDevice,
                       const char* dstService, const char* dstFile, bool enabled, bool migrated);
    int save();
    void migrateOlderFile();
    void dropFromList(XJClientTask* task);
    int answerRecord(XJClientTask* task, IKTRPCEnvelope* result);
    // The queue's task of that sync id (a new reference); the failure is logged.
    int findTask(const char* id, XJClientTask** out);

    int commandCreate(IKTRPCEnvelope* args, IKTRPCEnvelope* result);
    int commandUpdate(IKTRPCEnvelope* args, IKTRPCEnvelope* result);
    int commandList(IKTRPCEnvelope* args, IKTRPCEnvelope* result);
    int commandDelete(IKTRPCEnvelope* args, IKTRPCEnvelope* result);
    int commandGetProperties(IKTRPCEnvelope* args, IKTRPCEnvelope* result);
    int commandSetProperties(IKTRPCEnvelope* args, IKTRPCEnvelope* result);

    KTRef<KTPFSyncFeatureFactory> factory_;
    KTRef<IKTSVCMuxService> entry_;
    KTRef<IKTVFSOSDetails> details_;
    KTRef<KTProperties> store_;
    std::string serviceId_;
    bool inTree_ = false;                     // guarded by the factory mutex
    std::vector<KTRef<XJClientTask>> tasks_;  // guarded by the factory mutex
    // Held across the copy of the list and the write, so that an older list never overwrites a
    // newer one when two commands finish in reverse order.
    std::mutex saveMutex_;
};

// Loading comes before the migration because each migrated sync saves the whole list; migrating
// first would overwrite the stored syncs with a list that lacks them. The queue is asked without
// the mutex held, and the migration also runs after its release, since createSyncTask locks it
// again and std::mutex is not recursive.
void KTPFSync::start() {
    std::vector<KTRef<XJClientTask>> loaded;
    if (store_) factory_->queue()->loadState(store_.get(), &loaded);
    {
        std::lock_guard<std::mutex> lock(factory_->mutex());
        tasks_.swap(loaded);
        // A later feature with the same service id takes the place of the earlier one; the earlier
        // one's destructor allows for that.
        factory_->tree()[serviceId_] = this;
        inTree_ = true;
    }
    loaded.clear();
    migrateOlderFile();
}

// The steps depend on their order: the list is saved while it is still full, then taken out of
// reach together with the tree entry, and only then are its tasks removed from the queue. Saving
// after the swap would store an empty list.
KTPFSync::~KTPFSync() {
    // Done here and not left to the base class: a virtual call made from the base's destructor
    // would no longer reach onActiveChanged of this class.
    setState(0, KTSVCFEATURE_ACTIVE);
    zrlog__print(kTag, ZRLOG_INFO, "Destroying Sync Feature on service [%s]\n", serviceId_.c_str());
    save();
    std::vector<KTRef<XJClientTask>> tasks;
    {
        std::lock_guard<std::mutex> lock(factory_->mutex());
        tasks.swap(tasks_);
        auto it = factory_->tree().find(serviceId_);
        // The entry is erased only if it is still this object's; a newer feature may have been
        // entered under the same id and must stay findable.
        if (inTree_ && it != factory_->tree().end() && it->second == this)
            factory_->tree().erase(it);
    }
    // Runs on the local list with the mutex released. The flags lack XJTASKQ_REMOVE_DELETE, which
    // commandDelete adds: here the feature ends, not the sync, and the list just saved is what
    // start() loads next time.
    for (const auto& task : tasks) {
        const int rc = factory_->queue()->removeTask(task.get(), XJTASKQ_REMOVE_CANCEL);
        if (rc != 0)
            zrlog__print(kTag, ZRLOG_WARNING, "Failed to removeTask %s: %d\n", task->getTaskID(),
                         rc);
    }
}

// Must be called without the factory mutex, which it takes itself for the copy. That lock is free
// again during the write, so listing and changing syncs need not wait for the store.
int KTPFSync::save() {
    if (!store_) return 0;
    std::lock_guard<std::mutex> saving(saveMutex_);
    std::vector<KTRef<XJClientTask>> copy;
    {
        std::lock_guard<std::mutex> lock(factory_->mutex());
        copy = tasks_;
    }
    // Called between the copy and the write, with saveMutex_ held and the factory mutex free. A
    // hook may let another command change the list at this point, but must not wait for a save of
    // the same feature, which would wait for saveMutex_ in turn.
    if (void (*hook)(void*) = gSaveHook.load()) hook(gSaveHookContext.load());
    return factory_->queue()->saveState(store_.get(), &copy);
}

// Compares by identity, not by id, and does nothing for a task that is not in the list. The caller
// has to hold its own reference, so that the erase is not the last release and no task is
// destroyed under the mutex.
void KTPFSync::dropFromList(XJClientTask* task) {
    std::lock_guard<std::mutex> lock(factory_->mutex());
    for (auto it = tasks_.begin(); it != tasks_.end(); ++it)
        if (it->get() == task) {
            tasks_.erase(it);
            return;
        }
}

// Builds the source and destination URIs, queues an automatic import for them and adds it to this
// service's list. `out` is written only on success. A failure up to and including the queueing
// leaves tasks_ and the store as they were. commandCreate and migrateOlderFile share this path and
// differ in `migrated`.
int KTPFSync::createSyncTask(XJClientTask** out, const char* src, const char* dstDevice,
                             const char* dstService, const char* dstFile, bool enabled,
                             bool migrated) {
    if (!src || !dstDevice || !dstService || !dstFile) {
        zrlog__print(kTag, ZRLOG_WARNING, "SOFT CHECK FAILED: %s:%d\n", __FILE__, __LINE__);
        return ZR_EINVAL;
    }
    KTRef<XJClientTaskReference> ref;
    int rc =
        factory_->queue()->createReference(ref.put(), "user", "Unspecified Source", nullptr, 1);
    if (rc != 0) {
        zrlog__print(kTag, ZRLOG_WARNING, "Failed to createReference: %d\n", rc);
        return rc;
    }
    KTRef<KTQBURI> srcUri, dstUri;
    // The source is always on this device and this service, so the caller gives just its file id;
    // the destination may be on another device and comes with all three parts.
    rc = KTQBURI__newForFile(srcUri.put(), factory_->deviceId(), serviceId_.c_str(), src);
    if (rc != 0) {
        zrlog__print(kTag, ZRLOG_WARNING, "Failed to create KTQBURI for %s:%s:%s: %d\n",
                     factory_->deviceId(), serviceId_.c_str(), src, rc);
        return rc;
    }
    rc = ref->appendURI(srcUri.get());
    if (rc != 0) {
        zrlog__print(kTag, ZRLOG_WARNING, "Failed to appendURI: %d\n", rc);
        return rc;
    }
    rc = KTQBURI__newForFile(dstUri.put(), dstDevice, dstService, dstFile);
    if (rc != 0) {
        zrlog__print(kTag, ZRLOG_WARNING, "Failed to create KTQBURI for %s:%s:%s: %d\n", dstDevice,
                     dstService, dstFile, rc);
        return rc;
    }
    // A sync copies its source folder itself into the destination; the share's top folder is
    // named after the share there, so that two shares synced into one folder never mix.
    const unsigned flags = migrated ? unsigned(kFlagsMigrated) : 0u;
    KTRef<XJClientTask> task;
    rc = factory_->queueAutoImport(task.put(), ref.get(), dstUri.get(), flags);
    if (rc != 0) {
        zrlog__print(kTag, ZRLOG_WARNING, "Failed to queueNewAutoImportTask: %d\n", rc);
        return rc;
    }
    // Set for both values, so the result does not depend on how the queue starts a new task. A
    // failure is logged and the sync is kept.
    rc = task->setTaskPaused(enabled ? 0 : 1);
    if (rc != 0)
        zrlog__print(kTag, ZRLOG_WARNING, "Failed to %spause task: %d\n", enabled ? "un" : "", rc);
    {
        std::lock_guard<std::mutex> lock(factory_->mutex());
        tasks_.push_back(task);
    }
    // The scope above has closed by now, as save() locks the factory mutex itself.
    save();
    *out = task.release();
    return 0;
}

// Turns the records of the older file into tasks, once per file: with the file gone, the next
// start finds nothing to do. Each record goes through createSyncTask and so is saved at once; a
// file with three records writes the list up to three times.
void KTPFSync::migrateOlderFile() {
    char base[512] = {};
    // Zero and negative lengths both mean that there is no root path to look under.
    if (!details_ || details_->getRootPath(base, sizeof base) <= 0) return;
    const std::string path = KTVFSFolderSync__pathFor(base);
    // No file is the normal case and ends quietly, before anything is logged.
    if (KTFile__stat(path.c_str(), nullptr) != 0) return;
    zrlog__print(kTag, ZRLOG_INFO, "Migrating Sync Feature on service [%s]\n", serviceId_.c_str());
    std::vector<KTVFSFolderSyncRecord> records;
    // ZR_EIO selects the message about parsing; other codes are logged as a failure to open.
    // Neither ends the function, so the loop runs over whatever `records` holds.
    const int rc = KTVFSFolderSync__readFile(path, &records);
    if (rc != 0)
        zrlog__print(kTag, ZRLOG_WARNING,
                     rc == ZR_EIO ? "Failed to parse old folder syncs %d: %s\n"
                                  : "Failed to open old folder sync %d: %s\n",
                     rc, path.c_str());
    for (const KTVFSFolderSyncRecord& r : records) {
        KTRef<XJClientTask> task;
        createSyncTask(task.put(), r.srcFileId.c_str(), r.dstDeviceId.c_str(),
                       r.dstServiceId.c_str(), r.dstFileId.c_str(), r.enabled, true);
    }
    // Deleted also when it could not be read: a broken file is tried once, not at every start.
    KTFile__unlink(path.c_str());
}

// Wraps the task's record in a SyncHolder, so a single record is answered under "foldersyncs" just
// like the list of commandList. Fails when the task has no readable record, even though the task
// itself is in order.
int KTPFSync::answerRecord(XJClientTask* task, IKTRPCEnvelope* result) {
    KTRef<IKTRPCSerializable> record = recordOf(task);
    if (!record) return ZR_EINVAL;
    KTRef<SyncHolder> holder(new (std::nothrow) SyncHolder(record.get()));
    if (!holder) return ZR_ENOMEM;
    return result->setObject("foldersyncs", static_cast<IKTRPCSerializable*>(holder.get()));
}

// A task without a readable record is passed over, so one bad task does not cost the caller the
// whole list.
void KTPFSync::appendRecords(KTListIterator* list) {
    for (const auto& task : tasks_) {
        KTRef<IKTRPCSerializable> record = recordOf(task.get());
        if (record) list->append(record.get());
    }
}

// The five arguments must be present before anything is created; "isenabled" may be missing and
// then counts as true. Failures come back as one and the same fault, and the log tells which step
// it was.
int KTPFSync::commandCreate(IKTRPCEnvelope* args, IKTRPCEnvelope* result) {
    const char* required[] = {"valtoken", "srcfileid", "dstdeviceid", "dstserviceid", "dstfileid"};
    for (const char* name : required)
        if (!args->getArgument(name)) return KTFAULT_INVALID_ARGUMENT;
    KTRef<XJClientTask> task;
    if (createSyncTask(task.put(), args->getArgument("srcfileid"), args->getArgument("dstdeviceid"),
                       args->getArgument("dstserviceid"), args->getArgument("dstfileid"),
                       isTrue(args->getArgument("isenabled")), false) != 0 ||
        answerRecord(task.get(), result) != 0)
        return KTFAULT_INVALID_ARGUMENT;
    return 0;
}

// A missing id is refused before the queue is asked, which also keeps a null out of the log's %s.
int KTPFSync::findTask(const char* id, XJClientTask** out) {
    if (!id) return ZR_EINVAL;
    const int rc = factory_->queue()->getTask(out, id);
    if (rc != 0) zrlog__print(kTag, ZRLOG_WARNING, "Failed to getTask %s: %d\n", id, rc);
    return rc;
}

// Changes the destination, the enabled state, or both. The destination goes first, and a failure
// there returns before the pause state is touched or anything is saved. The answer is a fresh
// record of the task, so it shows what the task took on and not what was asked for.
int KTPFSync::commandUpdate(IKTRPCEnvelope* args, IKTRPCEnvelope* result) {
    const char* id = args->getArgument("syncid");
    KTRef<XJClientTask> task;
    if (findTask(id, task.put()) != 0) return KTFAULT_NOT_IMPLEMENTED;
    int rc = 0;
    const char* device = args->getArgument("dstdeviceid");
    const char* service = args->getArgument("dstserviceid");
    const char* file = args->getArgument("dstfileid");
    if (device) {
        // A destination is replaced as a whole: all three parts or none. Taking a device alone
        // would leave a file id that belongs to another service.
        if (!service || !file) {
            zrlog__print(kTag, ZRLOG_WARNING, "SOFT CHECK FAILED: %s:%d\n", __FILE__, __LINE__);
            return KTFAULT_NOT_IMPLEMENTED;
        }
        KTRef<XJClientTask> mutableFace;
        // The setter is reached through a separate interface of the same task; a task that does
        // not offer it cannot be redirected.
        rc = mutableFace.query(task.get(), XJTASK_IID_IXJCLIENTTASKMUTABLE);
        if (rc != 0) {
            zrlog__print(kTag, ZRLOG_WARNING, "Failed to get IXJClientTaskMutable ifc: %d\n", rc);
            return KTFAULT_NOT_IMPLEMENTED;
        }
        KTRef<KTQBURI> dest;
        rc = KTQBURI__newForFile(dest.put(), device, service, file);
        if (rc != 0) {
            zrlog__print(kTag, ZRLOG_WARNING, "Failed to create KTQBURI for %s:%s:%s: %d\n", device,
                         service, file, rc);
            return KTFAULT_NOT_IMPLEMENTED;
        }
        rc = mutableFace->setTaskDestination(dest.get());
        // ZR_EHANDLED is taken as success too, so the update goes on to the pause state and the
        // save.
        if (rc != 0 && rc != ZR_EHANDLED) {
            zrlog__print(kTag, ZRLOG_WARNING, "Failed to setTaskDestination: %d\n", rc);
            return KTFAULT_NOT_IMPLEMENTED;
        }
    } else if (service || file) {
        // Service or file without a device is the other half of the all-or-none rule.
        zrlog__print(kTag, ZRLOG_WARNING, "SOFT CHECK FAILED: %s:%d\n", __FILE__, __LINE__);
        return KTFAULT_NOT_IMPLEMENTED;
    }
    // Missing here means unchanged, unlike in commandCreate, where it means enabled.
    if (const char* enabled = args->getArgument("isenabled")) {
        const bool on = isTrue(enabled);
        rc = task->setTaskPaused(on ? 0 : 1);
        if (rc != 0)
            zrlog__print(kTag, ZRLOG_WARNING, "Failed to %spause task: %d\n", on ? "un" : "", rc);
    }
    save();
    return answerRecord(task.get(), result) == 0 ? 0 : KTFAULT_NOT_IMPLEMENTED;
}

// The service is named in the arguments and need not be this one: any service with a feature in
// the factory's tree can be listed. One that is not there gives a fault, whereas one without syncs
// gives an empty list.
int KTPFSync::commandList(IKTRPCEnvelope* args, IKTRPCEnvelope* result) {
    const char* service = args->getArgument("serviceid");
    if (!service) return KTFAULT_NOT_IMPLEMENTED;
    KTRef<KTListIterator> list(new (std::nothrow) KTListIterator(
        nullptr, KTTYPE_IID_IKTRPCSERIALIZABLE, KTLISTITER_OWNLIST, "foldersyncs"));
    if (!list) return KTFAULT_NOT_IMPLEMENTED;
    {
        // Held from the lookup to the last record. A feature's destructor takes this mutex to
        // leave the tree before its members go, so the pointer found stays usable until the lock
        // is released.
        std::lock_guard<std::mutex> lock(factory_->mutex());
        auto it = factory_->tree().find(service);
        if (it == factory_->tree().end()) return KTFAULT_NOT_IMPLEMENTED;
        it->second->appendRecords(list.get());
    }
    // Comes after the locked scope, so filling in the answer does not hold up other commands.
    return result->setObject("foldersyncs", static_cast<IKTIter*>(list.get())) == 0
               ? 0
               : KTFAULT_NOT_IMPLEMENTED;
}

// The queue is asked first. If it refuses, the list and the store still hold the sync and the
// caller can try again; only after it agrees is the task dropped and the shorter list saved.
int KTPFSync::commandDelete(IKTRPCEnvelope* args, IKTRPCEnvelope*) {
    const char* id = args->getArgument("syncid");
    KTRef<XJClientTask> task;
    if (findTask(id, task.put()) != 0) return KTFAULT_NOT_IMPLEMENTED;
    const int rc =
        factory_->queue()->removeTask(task.get(), XJTASKQ_REMOVE_CANCEL | XJTASKQ_REMOVE_DELETE);
    if (rc != 0) {
        zrlog__print(kTag, ZRLOG_WARNING, "Failed to removeTask %s: %d\n", id, rc);
        return KTFAULT_NOT_IMPLEMENTED;
    }
    dropFromList(task.get());
    save();
    return 0;
}

int KTPFSync::commandGetProperties(IKTRPCEnvelope*, IKTRPCEnvelope* result) {
    // Without a stored value the answer is an empty text, never an unfilled buffer.
    char value[4] = {};
    // The buffer takes three characters and the terminator. A negative result means there is no
    // value, and the reset then also removes anything a failed read may have left behind.
    if (!store_ || store_->getString(kDisabledProperty, value, sizeof value) < 0) value[0] = '\0';
    result->setString("syncingdisabled", value);
    return 0;
}

// Stores the text as given, without checking it as a flag. A missing argument or store changes
// nothing and is still answered with success.
int KTPFSync::commandSetProperties(IKTRPCEnvelope* args, IKTRPCEnvelope*) {
    const char* value = args->getArgument("syncingdisabled");
    if (value && store_) store_->setString(kDisabledProperty, value);
    return 0;
}

int KTPFSync::serviceCommand(const KTRPCMethod_s*, IKTRPCContext*, IKTRPCEnvelope* args,
                             IKTRPCEnvelope* result) {
    // Tested before the arguments are read, so an inactive feature answers each command, even a
    // malformed one, with the same fault.
    if (!(getState() & KTSVCFEATURE_ACTIVE)) {
        zrlog__print(kTag, ZRLOG_WARNING, " -- SERVICE COMMAND WHILE NOT ACTIVE -- \n");
        return KTFAULT_NOT_AVAILABLE;
    }
    const char* command = args ? args->getArgument("command") : nullptr;
    if (!command) {
        zrlog__print(kTag, ZRLOG_WARNING, " -- SERVICE COMMAND WITH NO COMMAND -- \n");
        return KTFAULT_NOT_IMPLEMENTED;
    }
    zrlog__print(kTag, ZRLOG_VERBOSE, " -- SERVICE COMMAND '%s' -- \n", command);
    using Handler = int (KTPFSync::*)(IKTRPCEnvelope*, IKTRPCEnvelope*);
    // To add a command, write a handler with this signature and add a row. Names are compared
    // whole and with their case, and one without a row falls through to the fault at the end.
    static const std::pair<const char*, Handler> kCommands[] = {
        {"createFolderSync", &KTPFSync::commandCreate},
        {"updateFolderSync", &KTPFSync::commandUpdate},
        {"listFolderSyncs", &KTPFSync::commandList},
        {"deleteFolderSync", &KTPFSync::commandDelete},
        {"getProperties", &KTPFSync::commandGetProperties},
        {"setProperties", &KTPFSync::commandSetProperties},
    };
    // Accepted without effect, so a caller that sends it gets success and not a fault.
    if (strcmp(command, "setProvFlags") == 0) return 0;
    for (const auto& [name, handler] : kCommands)
        if (strcmp(command, name) == 0) return (this->*handler)(args, result);
    if (strcmp(command, "getFolderSyncProgress") == 0 && !args->getArgument("syncid"))
        zrlog__print(kTag, ZRLOG_WARNING, "SOFT CHECK FAILED: %s:%d\n", __FILE__, __LINE__);
    return KTFAULT_NOT_IMPLEMENTED;
}

}  // namespace

// Running out of memory for the page is the only failure. The feature works without a registered
// page and without the subscription, so those two do not stop it.
int KTPFSyncFeatureFactory::init() {
    page_.reset(new (std::nothrow) KTPFSyncDiag(&stats_));
    if (!page_) return ZR_ENOMEM;
    KTDiag__registerWebUI(page_.get());  // without a site there is no page to show
    // Remembers success, so that shutdown() does not cancel a subscription that was never made.
    if (KTEvent__subscribe(&KTEVENT_TOPIC_REGISTERED, this, 0) == 0) subscribed_ = true;
    return 0;
}

// May be called more than once, and after an init() that failed halfway: the flag and the page
// pointer say what is left to undo. The page points at stats_, so it has to be unregistered while
// the factory still exists.
void KTPFSyncFeatureFactory::shutdown() {
    if (subscribed_) KTEvent__unsubscribe(&KTEVENT_TOPIC_REGISTERED, this);
    subscribed_ = false;
    if (page_) KTDiag__unregisterWebUI(page_.get());
    page_.reset();
}

int KTPFSyncFeatureFactory::queueAutoImport(XJClientTask** out, XJClientTaskReference* source,
                                            IKTURI* dest, unsigned flags) {
    return queue()->queueAutoImport(out, source, dest, XJTASK_USER, flags);
}

// Returns 0 for yes. Only the start of the type is compared, so a type with something after
// "xxj:plugfs" is accepted too; a null entry or type is not.
int KTPFSyncFeatureFactory::supportsService(IKTSVCMuxService* entry) {
    const char* type = entry ? entry->getType() : nullptr;
    return type && strncmp(type, kServiceType, strlen(kServiceType)) == 0 ? 0 : ZR_EUNSUPP;
}

// Refuses a service that lacks a file system with IKTVFSOSDetails, since the migration needs the
// root path from it. New features begin active, so commands are served as soon as the feature is
// handed over.
int KTPFSyncFeatureFactory::createFeature(IKTSVCFeature** out, const KTSVCFeatureFactoryRecord*,
                                          IKTSVCMuxService* entry) {
    if (!out || supportsService(entry) != 0) return ZR_EUNSUPP;
    KTRef<IKTVFS> vfs;
    KTRef<IKTVFSOSDetails> details;
    if (entry->getVFS(vfs.put()) != 0) return ZR_EUNSUPP;
    if (details.query(vfs.get(), KTTYPE_IID_IKTVFSOSDETAILS) != 0) {
        zrlog__print(kTag, ZRLOG_WARNING, "Sync Feature requires IKTVFSOSDetails!\n");
        return ZR_EUNSUPP;
    }
    const uint32_t state = KTSVCFEATURE_ENABLED | KTSVCFEATURE_USERCTRL | KTSVCFEATURE_ACTIVE;
    KTRef<KTPFSync> feature(new (std::nothrow) KTPFSync(this, entry, details.get(), state));
    if (!feature) return ZR_ENOMEM;
    // Separate from the constructor because it enters `this` into the tree, where other threads
    // can find it; by now the object is complete and held by a reference.
    feature->start();
    *out = feature.release();
    return 0;
}

// Ignores other topics and events without a token text. The token's content is not used: its
// presence is enough to clear the cached credential and restart the finished imports. The cache is
// cleared first, so that the restarted tasks do not run with the old credential.
int KTPFSyncFeatureFactory::onEvent(unsigned, IKTStr* domain, IKTObj* value, IKTObj*) {
    KTRef<IKTStr> token;
    if (!domain || !domain->getString() ||
        strcmp(domain->getString(), KTEVENT_TOPIC_REGISTERED.getString()) != 0 ||
        token.query(value, KTTYPE_IID_IKTSTR) != 0 || !token->getString())
        return 0;
    // The cache forgets the credential it had and asks for the new owner's.
    XJSVCCache__setUser(nullptr, 0);
    std::vector<KTRef<XJClientTask>> tasks;
    // Asks the queue and not the tree, so this covers its automatic imports across services and
    // needs no factory mutex. The vector's references keep the tasks alive during the loop.
    if (queue()->getTasks(XJTASK_AUTOIMPORT, &tasks) != 0) return 0;
    for (const auto& task : tasks) {
        // Tasks in other states are left alone; pausing and resuming one that runs would interrupt
        // it, and one paused by the user would be switched on.
        if (task->getTaskState() != XJTASK_FINISHED) continue;
        zrlog__print(kTag, ZRLOG_INFO, "Kicking task: %s\n", task->getTaskID());
        task->setTaskPaused(1);
        task->setTaskPaused(0);
    }
    return 0;
}

// Checks what the features will later use without testing it, such as the queue and the
// multiplexer. `out` is written only on success.
int KTPFSyncFeatureFactory__new(IKTSVCFeatureFactory** out, const KTPFSyncSettings& settings) {
    const XJAutoImportContext* context = settings.context;
    if (!out || !settings.multiplexer || !context || !context->queue || !context->services ||
        !context->opener)
        return ZR_EINVAL;
    KTRef<KTPFSyncFeatureFactory> factory(new (std::nothrow) KTPFSyncFeatureFactory(settings));
    if (!factory) return ZR_ENOMEM;
    const int rc = factory->init();
    // The local reference frees the factory here, and its destructor calls shutdown() to undo
    // whatever init() had done.
    if (rc != 0) return rc;
    *out = factory.release();
    return 0;
}

void KTPFSync__TEST_setSaveHook(void (*hook)(void*), void* context) {
    // The context is stored before the hook, and save() loads them the other way round, so a save
    // that sees a new hook does not pair it with the context from before.
    gSaveHookContext = context;
    gSaveHook = hook;
}

// Needed besides releasing the factory, because live features hold references that keep it alive;
// this ends the page and the event subscription right away. A null or a factory of another kind is
// ignored, as the cast then gives null.
void KTPFSyncFeatureFactory__shutdown(IKTSVCFeatureFactory* factory) {
    if (auto* sync = dynamic_cast<KTPFSyncFeatureFactory*>(factory)) sync->shutdown();
}
