// The older folder-sync engine: the manager, its syncs, and their init and sync tasks.
#include "client/xjimport/ktvfs_foldersyncmgr.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <map>
#include <vector>

#include "catalogue/ktvfs_fsdb.h"
#include "client/xjimport/ktvfs_foldersync.h"
#include "client/xjimport/ktvfs_rpc.h"
#include "client/xjimport/xjsvccache.h"
#include "core/ktmap.h"
#include "core/ktrpcgeneric.h"
#include "core/kturl.h"
#include "net/ktrpcevtsrv.h"
#include "runtime/zrcodec.h"
#include "runtime/zrcrypto_openssl.h"
#include "runtime/zrerror.h"
#include "runtime/zrevent.h"
#include "runtime/zrlog.h"
#include "runtime/zrthread.h"
#include "vfs/ktfilecopytracker.h"
#include "vfs/ktvfs_em.h"

// clang-format off
// Log texts whole on one line each, so that a search for a line of the log finds its source.
#define FSYNC_MIGRATED " -- MIGRATED FolderSync from FSDB. Source: [%s] Destination: [%s:%s:%s] SubDevID: [%s]\n"
#define FSYNC_MIGRATE_FAILED " -- MIGRATE FOLDER SYNC FROM FSDB FAILED!!! Source: [%s] Destination: [%s:%s:%s] SubDevID: [%s]\n"
// The 384 is part of the text, while the check in copyFolder compares with KTFOLDERSYNC_PATH_MAX;
// change the two together. The first argument is the path below the source folder, the second the
// destination folder's id.
#define FSYNC_PATH_TOO_LONG "Folder Sync failed on a path that exceeded the 384 max size! srcFolder: %s, dstFolder: %s\n"
#define FSYNC_NOT_INITIALIZED "Folder Sync has not been initialized - unable to queue background task for sync.\n"
#define FSYNC_NO_SUBFOLDER "FolderSync failed to create a subfolder in remote vfs.  srcFolder: %s, dstFolder: %s\n"
#define FSYNC_DESCRIBE "Syncing Folder syncid: %s, fileid: %s. Destination: deviceid = %s, serviceid = %s, fileid = %s\n"
#define FSYNC_NO_DST_FOLDER "isOnline failed to find the destination folder with deviceid: %s, serviceid: %s, fileid: %s.\n"
#define FSYNC_NO_DST_VFS "isOnline failed to get the destination vfs for sync with deviceid: %s, serviceid: %s.\n"
#define FSYNC_BAD_INTERVAL "m_timerInterval has invalid value - isInActiveTimeRange assuming no time range is set.\n"
#define FSYNC_QUEUE_MAX "Changed files queue max exceeded - indicate we need a FULL SYNC for [%s] user [%s] from [%s]\n"
#define FSYNC_NOT_CHILD "notifyVFSEvent: folder not child of given parent! childFileID: %s, parentFileID: %s\n"
// The first %s takes "FULL " or an empty text, so the line reads "Performing FULL SYNC" or
// "Performing SYNC". The last one takes kMask.
#define FSYNC_PERFORMING "Performing %sSYNC '%s' for subdevice '%s' from '%s' with valtoken '%s'\n"
// clang-format on

namespace {

const char kTag[] = "FSYNC";
// Printed wherever a log line has a place for the valtoken, so that the credential itself stays
// out of the log.
const char kMask[] = "XXXXXXXXXXXX";
// Stands in for the empty sub-device id as a key of credentials_, so that all syncs without a
// sub-device share one kept credential. The request for a credential still passes the empty id,
// not this text.
const char kNoSubDev[] = "--NONE--";
const char kSyncKey[] = "zzzz-sync";
const char kInitKey[] = "zzzz-sync-init";
// The init task's priority is -1000 as the queue compares it (unsigned): after all other work.
constexpr uint32_t kInitPriority = uint32_t(-1000);
// Longest service id that fits() accepts, terminator not counted.
constexpr int kIdMax = KTFOLDERSYNC_ID_MAX;
// Longest folder, device or sub-device id accepted, terminator not counted. 35 characters pass, 36
// are refused.
constexpr int kFolderIdMax = 35;

// Indexed by the KTFOLDERSYNC_ state values, so the order must follow those constants. setState
// appends the name to the event domain, e.g. "ktcore.feature.foldersync.state.uptodate"; listeners
// match on that text, so renaming an entry changes what they see.
const char* const kStateNames[] = {"uninitialized", "pending", "syncing",
                                   "uptodate",      "error",   "pendingretry"};

// Positions in kRecordFields. getRPCFieldText receives such a position as its index, so an entry
// added or moved here must be added or moved in the table as well, or values go out under the
// wrong names.
enum RecordField {
    kFieldSyncId,
    kFieldSrc,
    kFieldDst,
    kFieldDstDevice,
    kFieldDstService,
    kFieldEnabled,
    kFieldSubDev,
    kFieldInterval,
    kFieldStartHour,
    kFieldStopHour,
    kFieldStartMin,
    kFieldStopMin,
    kFieldStartWeekday,
    kFieldStopWeekday,
    kFieldProgress,
    kFieldState,
};
// One row per RecordField value, in the same order, closed by the null row. Numbers and flags are
// declared as strings too, because getRPCFieldText hands out each value as text.
const KTRPCField kRecordFields[] = {
    {"syncid", KTTYPE_STRING},
    {"srcfileid", KTTYPE_STRING},
    {"dstfileid", KTTYPE_STRING},
    {"dstdeviceid", KTTYPE_STRING},
    {"dstserviceid", KTTYPE_STRING},
    {"isenabled", KTTYPE_STRING},
    {"subdevid", KTTYPE_STRING},
    {"timerinterval", KTTYPE_STRING},
    {"starthour", KTTYPE_STRING},
    {"stophour", KTTYPE_STRING},
    {"startmin", KTTYPE_STRING},
    {"stopmin", KTTYPE_STRING},
    {"startweekday", KTTYPE_STRING},
    {"stopweekday", KTTYPE_STRING},
    {"progress", KTTYPE_STRING},
    {"state", KTTYPE_STRING},
    {nullptr, 0},
};

// The order is the index that KTVFSFolderSyncTask::getRPCFieldText switches on: 0 tasktype, 1
// serviceid, 2 fileid, 3 progress.
const KTRPCField kTaskFields[] = {{"tasktype", KTTYPE_STRING},
                                  {"serviceid", KTTYPE_STRING},
                                  {"fileid", KTTYPE_STRING},
                                  {"progress", KTTYPE_STRING},
                                  {nullptr, 0}};

// Copies what fits and terminates it, but returns the full length, so a caller can tell that the
// text was cut or ask for the length with a null buffer. "syncing" into 4 bytes writes "syn" and
// returns 7.
int copyText(const std::string& text, char* buffer, int size) {
    if (buffer && size > 0) {
        // A text exactly as long as the buffer loses its last character, since the terminator
        // needs the room.
        const size_t n = text.size() < size_t(size) ? text.size() : size_t(size) - 1;
        memcpy(buffer, text.data(), n);
        buffer[n] = '\0';
    }
    return int(text.size());
}

// Names starting with a dot are left out of the sync, in notifyVFSEvent as well as in
// mirrorEntries. A missing or empty name counts as hidden, so callers may use the name after this
// test without a null check.
bool isHiddenName(const char* name) {
    return !name || !*name || name[0] == '.';
}

// The children of a folder, each with its reference.
std::vector<KTRef<IKTMetadataFile>> childrenOf(IKTMetadataFile* folder) {
    // A failure to list gives an empty vector, the same as an empty folder; callers cannot tell
    // the two apart.
    std::vector<KTRef<IKTMetadataFile>> out;
    KTRef<IKTIter> iter;
    if (folder->iterateChildren(iter.put(), 0, nullptr, nullptr, 0, -1) != 0 || !iter) return out;
    for (;;) {
        unsigned tag = KTTYPE_IID_IKTMETADATAFILE;
        void* value = nullptr;
        if (iter->getNext(&tag, &value) != 0) break;
        // The iterator's reference is taken over here, not added to; the vector's KTRef drops it.
        if (value) out.emplace_back(static_cast<IKTMetadataFile*>(value));
    }
    return out;
}

// Minutes are compared in seconds from today's midnight, the way the range's ends are read.
int64_t secondsOf(int dayOffset, int hour, int minute) {
    // A day offset may be negative, which gives times before today's midnight: yesterday at 09:00
    // is -86400 + 32400 = -54000. The sums are done in 64 bits.
    return int64_t(dayOffset) * 86400 + int64_t(hour) * 3600 + int64_t(minute) * 60;
}

// A first 16 bytes of the digest, as a UUID text.
std::string uuidOf(const uint8_t digest[20]) {
    // 32 hex digits and 4 dashes make 36 characters, plus the terminator. The last 4 of the 20
    // digest bytes are not used.
    char text[40];
    snprintf(text, sizeof text,
             "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", digest[0],
             digest[1], digest[2], digest[3], digest[4], digest[5], digest[6], digest[7], digest[8],
             digest[9], digest[10], digest[11], digest[12], digest[13], digest[14], digest[15]);
    return text;
}

// For ids that must be present: null and empty are refused along with texts that are too long. An
// optional id, such as the sub-device, needs its own length check.
bool fits(const char* text, int max) {
    return text && *text && strlen(text) <= size_t(max);
}

}  // namespace

// Decides from its two arguments alone, so it can be tried with any clock value. `now` is expected
// in local time, because the range's hours and weekdays are compared with it directly. Both ends
// belong to the range: with a stop at 06:00, 06:00:00 is inside and 06:00:01 is outside.
bool KTFolderSync__isInActiveTimeRange(const KTFolderSyncTimeRange& r, const struct tm& now) {
    const int64_t at = secondsOf(0, now.tm_hour, now.tm_min) + now.tm_sec;
    int64_t start = 0, stop = 0;
    switch (r.interval) {
        case 0:
            return true;
        case 1:
            start = secondsOf(0, r.startHour, r.startMin);
            stop = secondsOf(0, r.stopHour, r.stopMin);
            // A daily range that ends before it starts runs over midnight, and the end to be moved
            // depends on the side of midnight we are on. For 22:00 to 06:00 (79200 to 21600): at
            // 23:00 (82800) the stop becomes 108000, inside; at 05:00 (18000) the start becomes
            // -7200, inside; at 12:00 (43200) the range is -7200 to 21600, outside.
            if (stop < start) {
                if (at >= start)
                    stop += 86400;
                else
                    start -= 86400;
            }
            break;
        case 2:
            start = secondsOf(r.startWeekday - now.tm_wday, r.startHour, r.startMin);
            stop = secondsOf(r.stopWeekday - now.tm_wday, r.stopHour, r.stopMin);
            break;
        default:
            // An unknown interval counts as no restriction, so a damaged setting lets the sync run
            // instead of stopping it for good.
            zrlog__print(kTag, ZRLOG_WARNING, FSYNC_BAD_INTERVAL);
            return true;
    }
    return start <= at && at <= stop;
}

namespace {

class KTVFSFolderSyncManager;

// What a run needs of the sync's two ends, found by isOnline.
struct OnlineEnds {
    // The references keep both ends alive for one pass of performSync's loop; the next pass looks
    // them up afresh.
    KTRef<IKTMetadataFile> srcFolder;
    KTRef<IKTVFS> dstVFS;
    KTRef<IKTMetadataFile> dstFolder;
};

// One folder sync: its settings, its list of changed folders and the state of its run. Changes
// come in through notifyVFSEvent or queueFolder, which only note the folder and make sure a task
// is queued; the worker then calls performSync, which empties the list. Calls that change
// settings, end a run or detach come from other threads and meet the run through mutex_, abort_
// and the state.
class KTVFSFolderSync
    : public KTObjImpl<IKTFolderSync, IKTRPCSerializable, IKTVFSEventListenerExt> {
  public:
    KTVFSFolderSync(KTVFSFolderSyncManager* owner, const KTVFSFolderSyncRecord& record);

    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ || iid == KTTYPE_IID_IKTFOLDERSYNC)
            return KTObj__answer(static_cast<IKTFolderSync*>(this), out);
        if (iid == KTTYPE_IID_IKTRPCSERIALIZABLE)
            return KTObj__answer(static_cast<IKTRPCSerializable*>(this), out);
        return ZR_ENOENT;
    }

    // syncId, srcFileId and subDevId are set by the constructor and not written again, which is
    // why the code reads them without mutex_. Anything that made one of them changeable would have
    // to add the lock at each of those places.
    const char* getID() override { return r_.syncId.c_str(); }
    const char* getSrcFileID() override { return r_.srcFileId.c_str(); }
    const char* getDstFileID() override { return r_.dstFileId.c_str(); }
    const char* getDstDeviceID() override { return r_.dstDeviceId.c_str(); }
    const char* getDstServiceID() override { return r_.dstServiceId.c_str(); }
    const char* getSubDevID() override { return r_.subDevId.c_str(); }
    int isEnabled() override {
        ZRMutexLock lock(mutex_);
        return r_.enabled ? 1 : 0;
    }
    int setEnabled(int enabled) override;
    int getActiveTimeRange(KTFolderSyncTimeRange* out) override;
    int setActiveTimeRange(const KTFolderSyncTimeRange& range) override;
    int setDestination(const char* deviceId, const char* serviceId, const char* fileId) override;
    int getProgress() override;
    // Readable without mutex_, because state_ is atomic; the value may be out of date by the time
    // the caller uses it.
    int getState() override { return state_.load(); }

    const char* getRPCTypeName() override { return "foldersync"; }
    const KTRPCField* getRPCFields(IKTRPCPath*) override { return kRecordFields; }
    int getRPCObjectField(int, unsigned*, void**) override { return ZR_EINVAL; }
    int getRPCFieldText(int index, char* buffer, int size) override;

    void notifyVFSEvent(const KTVFSEventRecord* record) override;

    // The engine's own calls.
    KTVFSFolderSyncRecord record() {
        // A copy taken under the lock, so that store() writes a consistent set of values while a
        // setter runs elsewhere.
        ZRMutexLock lock(mutex_);
        return r_;
    }
    const std::string& subDevKey() const { return subDevKey_; }
    // Takes the credential, listens to the VFS and queues the source folder.
    void initialize(const std::string& valtoken);
    // Queues the folder that holds a change (the source folder: a full sync).
    void queueFolder(const std::string& folderId);
    // The sync task's run (on the worker).
    int performSync();
    // Ends a run and waits for it (not on the worker).
    void abort();
    // The sync task's cancel: ends a run without waiting; the sync is to be retried.
    void cancelRun();
    // Takes the sync out of service for good (deletion, manager shutdown). Waits.
    void detach();
    // Lets a queued init task find out that its sync was deleted before it asks for a credential.
    bool detached() {
        ZRMutexLock lock(mutex_);
        return detached_;
    }

  private:
    ~KTVFSFolderSync() override;
    void setState(int state);
    int isOnline(const std::string& valtoken, OnlineEnds* ends);
    // The path of `folderId` below the source folder in *names (outermost first). -3 (ZR_ENOENT)
    // when it lies outside.
    int pathBelowSource(const std::string& folderId, std::vector<std::string>* names);
    int runMirror(const std::string& valtoken);
    int copyFolder(const std::string& valtoken, OnlineEnds* ends, const std::string& folderId);
    int mirrorEntries(const std::string& valtoken, OnlineEnds* ends, IKTMetadataFile* srcDir,
                      IKTMetadataFile* dstDir);
    bool aborting() {
        ZRMutexLock lock(mutex_);
        return abort_;
    }

    // Borrowed until detach (the manager's shutdown comes first); a call takes a reference under
    // mutex_ so that the manager outlives it.
    KTVFSFolderSyncManager* owner_;
    // The sub-device id, or kNoSubDev when that is empty; the key under which the manager keeps
    // the credential.
    const std::string subDevKey_;
    zrmutex_s* mutex_ = nullptr;
    // Signalled by setState on each change of state; abort waits on it for the end of a run.
    zrcond_s* cond_ = nullptr;
    std::atomic<int> state_{KTFOLDERSYNC_UNINITIALIZED};  // changed under mutex_
    // Everything below is guarded by mutex_.
    KTVFSFolderSyncRecord r_;
    std::map<std::string, int64_t> changed_;  // folder id -> when queued (ms)
    // A whole mirror of the source folder is owed. While it is set, performSync does that before
    // it looks at changed_.
    bool fullDue_ = false;
    // Tells the run to stop. Set by abort and cancelRun and cleared at the start of the next run,
    // so it stays set while no run is going.
    bool abort_ = false;
    // Tells the two ways to stop apart: cancelRun sets it so that the run ends as "pendingretry",
    // which the retry timer picks up; a plain abort leaves it alone.
    bool retryOnEnd_ = false;
    // A sync task was handed to the queue and has not started yet. Keeps a burst of changes from
    // queuing one task each.
    bool taskQueued_ = false;
    // Set once the credential is there; until then queueFolder and notifyVFSEvent turn work away.
    bool initialized_ = false;
    // Set once and not taken back. While it is false owner_ is not null, so code that tests it and
    // retains owner_ under the same lock needs no null check.
    bool detached_ = false;
    std::string valtoken_;
    // Set only while runMirror is inside the mirror's run, so that getProgress and the two
    // cancelling calls can reach it from other threads.
    KTRef<KTQBMirror> mirror_;
    // The same for a folder copy: set while mirrorEntries works on one folder.
    KTRef<KTFileCopyTracker> tracker_;
    KTRef<IKTVFSEventManager> events_;  // where the sync listens, once initialised
};

// Ties a sync to the background queue: the queue runs it, cancels it and describes it, and the
// sync does the work. It holds a reference, so a sync deleted while its task waits stays valid
// until the task is gone.
class KTVFSFolderSyncTask : public KTObjImpl<IKTVFSBackgroundTask, IKTRPCSerializable> {
  public:
    KTVFSFolderSyncTask(KTVFSFolderSync* sync, std::string serviceId)
        : sync_(KTRef<KTVFSFolderSync>::retain(sync)), serviceId_(std::move(serviceId)) {}
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ) return KTObj__answer(static_cast<IKTObj*>(obj()), out);
        if (iid == KTTYPE_IID_IKTRPCSERIALIZABLE)
            return KTObj__answer(static_cast<IKTRPCSerializable*>(this), out);
        return ZR_ENOENT;
    }
    int doTask() override { return sync_->performSync(); }
    int cancel(int) override {
        sync_->cancelRun();
        return 0;
    }
    int describe(char* buf, int size) override {
        const KTVFSFolderSyncRecord r = sync_->record();
        // A size of zero or less is passed as 0, with which snprintf writes nothing and returns
        // the length the text would need.
        return snprintf(buf, size > 0 ? size_t(size) : 0, FSYNC_DESCRIBE, r.syncId.c_str(),
                        r.srcFileId.c_str(), r.dstDeviceId.c_str(), r.dstServiceId.c_str(),
                        r.dstFileId.c_str());
    }
    const char* getKey() override { return kSyncKey; }
    uint32_t getPriority() override { return KTVFSBGQ_PRIORITY_FOLDERSYNC; }

    const char* getRPCTypeName() override { return "taskdata"; }
    const KTRPCField* getRPCFields(IKTRPCPath*) override { return kTaskFields; }
    int getRPCObjectField(int, unsigned*, void**) override { return ZR_EINVAL; }
    int getRPCFieldText(int index, char* buffer, int size) override {
        switch (index) {
            case 0:
                return copyText("sync", buffer, size);
            case 1:
                return copyText(serviceId_, buffer, size);
            case 2:
                // The field called "fileid" carries the sync's id here, not the id of a folder.
                return copyText(sync_->getID(), buffer, size);
            case 3:
                return copyText(std::to_string(sync_->getProgress()), buffer, size);
            default:
                return 0;
        }
    }
    KTVFSFolderSync* sync() { return sync_.get(); }

  private:
    ~KTVFSFolderSyncTask() override = default;
    KTRef<KTVFSFolderSync> sync_;
    std::string serviceId_;
};

// Gets the credential for a sync on the worker, since asking the service may take long, and then
// starts the sync. It runs at the lowest urgency, so that other work in the queue goes first.
class KTVFSFolderSyncInitTask : public KTObjImpl<IKTVFSBackgroundTask> {
  public:
    KTVFSFolderSyncInitTask(KTVFSFolderSyncManager* owner, KTVFSFolderSync* sync);
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ) return KTObj__answer(static_cast<IKTObj*>(this), out);
        return ZR_ENOENT;
    }
    int doTask() override;
    // Nothing to stop: the task keeps no state that outlasts doTask.
    int cancel(int) override { return 0; }
    int describe(char* buf, int size) override {
        return snprintf(buf, size > 0 ? size_t(size) : 0, "sync-init");
    }
    const char* getKey() override { return kInitKey; }
    uint32_t getPriority() override { return kInitPriority; }
    KTVFSFolderSync* sync() { return sync_.get(); }

  private:
    ~KTVFSFolderSyncInitTask() override;
    KTVFSFolderSyncManager* owner_;  // referenced (see the constructor)
    KTRef<KTVFSFolderSync> sync_;
};

// Owns the table of syncs, the credentials shared by sub-device, the settings file and two timers.
// A sync enters the table through init, migration or createFolderSync, passes registerSync to get
// its credential, and leaves through deleteFolderSync or shutdown, which both detach it. Calls
// into a sync that may wait or come back to the manager are made without mutex_.
class KTVFSFolderSyncManager : public KTObjImpl<IKTFolderSyncManager> {
  public:
    KTVFSFolderSyncManager(IKTVFS* vfs, IKTVFSManager* vfsManager, IKTVFSBackgroundQueue* queue,
                           const KTFolderSyncSettings& settings, zrem_s* em);
    // To be called once, before the manager is handed out. After a failure the caller must still
    // call shutdown, since a timer may already hold a reference.
    int init();

    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ) return KTObj__answer(static_cast<IKTObj*>(this), out);
        return ZR_ENOENT;
    }
    int createFolderSync(IKTFolderSync** out, const char* srcFileId, const char* dstDeviceId,
                         const char* dstServiceId, const char* dstFileId, const char* subDevId,
                         int enabled, const KTFolderSyncTimeRange* range) override;
    int getFolderSync(IKTFolderSync** out, const char* id, const char* subDevFilter) override;
    int store() override;
    int listFolderSyncs(IKTIter** out, const char* subDevFilter,
                        const char* srcFileFilter) override;
    int deleteFolderSync(const char* id, const char* subDevFilter) override;
    int deleteFolderSync(IKTFolderSync* sync) override;
    int setEnabled(int enabled) override;
    int shutdown() override;

    // For the syncs and their tasks.
    IKTVFS* vfs() { return vfs_.get(); }
    IKTVFSManager* vfsManager() { return vfsManager_.get(); }
    const std::string& apiURL() const { return apiUrl_; }
    const KTFolderSyncSettings& settings() const { return settings_; }
    const std::string& serviceId() const { return serviceId_; }
    const std::string& rootPath() const { return rootPath_; }
    bool enabled() const { return enabled_.load(); }
    int queueSyncTask(KTVFSFolderSync* sync);
    void queueInit(KTVFSFolderSync* sync, int64_t msDelay);
    // The kept credential of a sub-device key; false when none is kept.
    bool keptCredential(const std::string& key, std::string* valtoken);
    void keepCredential(const std::string& key, const std::string& valtoken);
    // "getOwnerAuth" at the secure URL (https forced).
    int fetchCredential(const std::string& subDevId, std::string* valtoken);
    void removeTasksOf(KTVFSFolderSync* sync);

  private:
    ~KTVFSFolderSyncManager() override;
    static int onRetryTimer(zrevent_s*, int, uint32_t, int, void* ptr);
    static int onFullTimer(zrevent_s*, int, uint32_t, int, void* ptr);
    static void onTimerRemoved(void* ptr);
    void onTimer(bool full);
    std::vector<KTRef<KTVFSFolderSync>> snapshot();
    // Must be called without mutex_, which keptCredential and queueInit take themselves.
    void registerSync(KTVFSFolderSync* sync);
    void migrateFromCatalogue();
    int addTimer(const char* name, int interval, zrevent_callback_fn callback, zrevent_s** out);

    KTRef<IKTVFS> vfs_;
    KTRef<IKTVFSManager> vfsManager_;
    KTRef<IKTVFSBackgroundQueue> queue_;
    const KTFolderSyncSettings settings_;
    // Not referenced; used through addTimer during init only.
    zrem_s* em_;
    // These four texts are written by init before it adds the timers or registers a sync, and only
    // read afterwards, so their getters need no lock.
    std::string apiUrl_;
    std::string secureUrl_;
    std::string serviceId_;
    std::string rootPath_;
    // The switch for all syncs together. It is not part of the settings file and is on again at
    // each start.
    std::atomic<bool> enabled_{true};
    // Held for short looks at the table. Not to be held while calling detach, abort or store.
    zrmutex_s* mutex_ = nullptr;      // the table
    zrmutex_s* fileMutex_ = nullptr;  // the settings file: one copy-and-write at a time
    // Each timer holds a reference to the manager until it is removed. Dropping the last outside
    // reference therefore does not free the manager; shutdown has to run first.
    zrevent_s* retryTimer_ = nullptr;
    zrevent_s* fullTimer_ = nullptr;
    // Guarded by mutex_.
    std::vector<KTRef<KTVFSFolderSync>> syncs_;
    std::map<std::string, std::string> credentials_;  // sub-device key -> valtoken
    bool shutDown_ = false;
};

// ---- KTVFSFolderSync ----------------------------------------------------------------------------

KTVFSFolderSync::KTVFSFolderSync(KTVFSFolderSyncManager* owner, const KTVFSFolderSyncRecord& record)
    : owner_(owner), subDevKey_(record.subDevId.empty() ? kNoSubDev : record.subDevId), r_(record) {
    zrmutex__new_named(&mutex_, "ktvfs_foldersyncmgr.cpp:sync");
    zrcond__new(&cond_);
}

KTVFSFolderSync::~KTVFSFolderSync() {
    zrcond__destroy(cond_);
    zrmutex__destroy(mutex_);
}

// The result is that of store(). When the file cannot be written the new setting still holds in
// memory until the program ends. Disabling waits for a running sync, so it must not be called on
// the worker.
int KTVFSFolderSync::setEnabled(int enabled) {
    KTRef<KTVFSFolderSyncManager> owner;
    {
        ZRMutexLock lock(mutex_);
        if (detached_) return ZR_EBADSTATE;
        // The flag changes before abort() is called: a run that starts in between finds the sync
        // disabled in isOnline and copies nothing.
        r_.enabled = enabled != 0;
        owner = KTRef<KTVFSFolderSyncManager>::retain(owner_);
    }
    // Enabling asks for a whole mirror, as changes made while the sync was off may not have been
    // copied.
    if (enabled)
        queueFolder(r_.srcFileId);
    else
        abort();
    return owner ? owner->store() : 0;
}

int KTVFSFolderSync::getActiveTimeRange(KTFolderSyncTimeRange* out) {
    if (!out) return ZR_EINVAL;
    ZRMutexLock lock(mutex_);
    *out = {r_.interval, r_.startHour, r_.startMin,   r_.startWeekday,
            r_.stopHour, r_.stopMin,   r_.stopWeekday};
    return 0;
}

// Only the interval is checked; hours, minutes and weekdays are stored as given. The new range
// counts from the next isOnline call, so an item already being copied is finished first.
int KTVFSFolderSync::setActiveTimeRange(const KTFolderSyncTimeRange& range) {
    if (range.interval < 0 || range.interval > 2) {
        zrlog__print(kTag, ZRLOG_WARNING, "setActiveTimeRange received invalid interval.\n");
        return ZR_EINVAL;
    }
    KTRef<KTVFSFolderSyncManager> owner;
    {
        ZRMutexLock lock(mutex_);
        if (detached_) return ZR_EBADSTATE;
        r_.interval = range.interval;
        r_.startHour = range.startHour;
        r_.startMin = range.startMin;
        r_.startWeekday = range.startWeekday;
        r_.stopHour = range.stopHour;
        r_.stopMin = range.stopMin;
        r_.stopWeekday = range.stopWeekday;
        owner = KTRef<KTVFSFolderSyncManager>::retain(owner_);
    }
    return owner ? owner->store() : 0;
}

// Points the sync at another folder. All three ids are checked before anything is stopped or
// changed, so a refused call leaves the sync as it was. The syncId stays the same, so callers that
// hold it still find the sync.
int KTVFSFolderSync::setDestination(const char* deviceId, const char* serviceId,
                                    const char* fileId) {
    if (!fits(deviceId, kFolderIdMax) || !fits(serviceId, kIdMax) || !fits(fileId, kFolderIdMax))
        return ZR_EINVAL;
    // The run has to end first: it works with the ids and folders of the old destination.
    abort();
    KTRef<KTVFSFolderSyncManager> owner;
    {
        ZRMutexLock lock(mutex_);
        if (detached_) return ZR_EBADSTATE;
        r_.dstDeviceId = deviceId;
        r_.dstServiceId = serviceId;
        r_.dstFileId = fileId;
        owner = KTRef<KTVFSFolderSyncManager>::retain(owner_);
    }
    // The new folder has to receive the whole source, not just the folders on the changed list.
    queueFolder(r_.srcFileId);
    return owner ? owner->store() : 0;
}

// Percent of the current step, not of the whole run: of the mirror for a full sync, of the one
// folder being copied otherwise. Outside a run it is 100, whatever the outcome was, so a reader
// needs getState to tell success from error.
int KTVFSFolderSync::getProgress() {
    KTRef<KTQBMirror> mirror;
    KTRef<KTFileCopyTracker> tracker;
    {
        ZRMutexLock lock(mutex_);
        if (state_.load() != KTFOLDERSYNC_SYNCING) return 100;
        // The references are copied so that the questions below are asked without mutex_, while
        // the run may drop its own references at any moment.
        mirror = mirror_;
        tracker = tracker_;
    }
    if (mirror) {
        int state = 0, percent = 0;
        mirror->getProgress(&state, &percent);
        return percent;
    }
    if (tracker) {
        // Until the tracker knows a size the answer is 0, which also avoids a division by zero.
        // With 50 of 200 bytes copied: 50 * 2 * 100 / 200 / 2 = 25.
        const int64_t total = tracker->getTotalSize();
        // Twice the copied share, halved: the two halves of a copy (count, then send) of old.
        return total > 0 ? int(tracker->getCopiedSize() * 2 * 100 / total / 2) : 0;
    }
    // Syncing, but between two steps: neither a mirror nor a tracker is set.
    return 0;
}

int KTVFSFolderSync::getRPCFieldText(int index, char* buffer, int size) {
    // Progress is answered before the lock below is taken, because getProgress takes mutex_
    // itself.
    if (index == kFieldProgress) return copyText(std::to_string(getProgress()), buffer, size);
    if (index == kFieldState) return copyText(std::to_string(state_.load()), buffer, size);
    ZRMutexLock lock(mutex_);
    switch (index) {
        case kFieldSyncId:
            return copyText(r_.syncId, buffer, size);
        case kFieldSrc:
            return copyText(r_.srcFileId, buffer, size);
        case kFieldDst:
            return copyText(r_.dstFileId, buffer, size);
        case kFieldDstDevice:
            return copyText(r_.dstDeviceId, buffer, size);
        case kFieldDstService:
            return copyText(r_.dstServiceId, buffer, size);
        case kFieldEnabled:
            return copyText(r_.enabled ? "1" : "0", buffer, size);
        case kFieldSubDev:
            return copyText(r_.subDevId, buffer, size);  // empty: no field
        case kFieldInterval:
            return copyText(std::to_string(r_.interval), buffer, size);
        case kFieldStartHour:
            return copyText(std::to_string(r_.startHour), buffer, size);
        case kFieldStopHour:
            return copyText(std::to_string(r_.stopHour), buffer, size);
        case kFieldStartMin:
            return copyText(std::to_string(r_.startMin), buffer, size);
        case kFieldStopMin:
            return copyText(std::to_string(r_.stopMin), buffer, size);
        case kFieldStartWeekday:
            return copyText(std::to_string(r_.startWeekday), buffer, size);
        case kFieldStopWeekday:
            return copyText(std::to_string(r_.stopWeekday), buffer, size);
        default:
            return 0;
    }
}

// Changes the state, wakes those who wait in abort and tells listeners through an event that
// carries the sync itself. Must be called without mutex_.
void KTVFSFolderSync::setState(int state) {
    std::string deviceId, serviceId;
    {
        ZRMutexLock lock(mutex_);
        // Stored and signalled under mutex_, so that abort cannot read the old state and then miss
        // the signal before it begins to wait.
        state_.store(state);
        zrcond__broadcast(cond_);
        if (owner_) {
            deviceId = owner_->settings().deviceId;
            serviceId = owner_->serviceId();
        }
    }
    // Guards the index into kStateNames. "uninitialized" is accepted silently but posts no event;
    // other values are logged.
    if (state < KTFOLDERSYNC_PENDING || state > KTFOLDERSYNC_PENDINGRETRY) {
        if (state != KTFOLDERSYNC_UNINITIALIZED)
            zrlog__print(kTag, ZRLOG_WARNING, "setState received unhandled state: %d\n", state);
        return;
    }
    const std::string domain = std::string("ktcore.feature.foldersync.state.") + kStateNames[state];
    // Posted with mutex_ released: the event carries this object, and reading its fields through
    // getRPCFieldText takes the same lock.
    KTRPCEventServer__postStrings(deviceId.c_str(), serviceId.c_str(), domain.c_str(),
                                  static_cast<IKTRPCSerializable*>(this));
}

void KTVFSFolderSync::initialize(const std::string& valtoken) {
    KTRef<KTVFSFolderSyncManager> owner;
    {
        ZRMutexLock lock(mutex_);
        // A second call does nothing, so the listener is added once and the first credential stays
        // in use.
        if (detached_ || initialized_) return;
        owner = KTRef<KTVFSFolderSyncManager>::retain(owner_);
        valtoken_ = valtoken;
        // Set before the listener is added; notifyVFSEvent would otherwise drop the first events,
        // and queueFolder below would refuse.
        initialized_ = true;
    }
    zrlog__print(kTag, ZRLOG_INFO, "Initializing SYNC '%s' for subdevice '%s' with valtoken '%s'\n",
                 r_.syncId.c_str(), r_.subDevId.c_str(), kMask);
    KTRef<IKTVFSEMHolder> holder;
    KTRef<IKTVFSEventManager> events;
    if (holder.query(owner->vfs(), KTTYPE_IID_IKTVFSEMHOLDER) != 0) {
        zrlog__print(kTag, ZRLOG_ERROR,
                     "FolderSync addEventListener failed - couldn't get EMHolder from IKTVFS!\n");
    } else if (holder->getEventManager(events.put()) != 0 || !events) {
        zrlog__print(kTag, ZRLOG_ERROR,
                     "Failed to get event manager from EMHolder - addEventListener failed!\n");
    }
    // Both failures above leave `events` empty; the cast then gives null and ends in the error
    // branch.
    auto* global = dynamic_cast<IKTVFSEventManagerExt*>(events.get());
    if (!global || global->addGlobalListener(this) != 0) {
        // Not fatal: without events the sync still runs from the full mirror queued below and from
        // the manager's timers.
        zrlog__print(kTag, ZRLOG_ERROR, "FolderSync initialization failed!\n");
    } else {
        ZRMutexLock lock(mutex_);
        // Kept only when the listener was really added, so that detach removes it exactly then.
        events_ = events;
    }
    // Each start begins with a whole mirror, which covers changes made while nobody was listening.
    queueFolder(r_.srcFileId);
}

// Notes what is to be copied and sees to it that one task is waiting for it. The copying itself is
// left to the worker, so this returns quickly. Call it without mutex_.
void KTVFSFolderSync::queueFolder(const std::string& folderId) {
    KTRef<KTVFSFolderSyncManager> owner;
    bool addTask = false;
    {
        ZRMutexLock lock(mutex_);
        if (detached_) return;
        if (!initialized_) {
            zrlog__print(kTag, ZRLOG_WARNING, FSYNC_NOT_INITIALIZED);
            return;
        }
        // The source folder stands for everything below it, so it becomes a flag and takes no
        // place in the list.
        if (folderId == r_.srcFileId) {
            // The full mirror includes the folders already listed, so there is no need to touch
            // changed_.
            fullDue_ = true;
        } else if (!changed_.count(folderId) && changed_.size() >= KTFOLDERSYNC_CHANGED_MAX) {
            zrlog__print(kTag, ZRLOG_INFO, FSYNC_QUEUE_MAX, r_.syncId.c_str(), r_.subDevId.c_str(),
                         r_.srcFileId.c_str());
            // With the list full, one mirror of everything replaces exact bookkeeping and no
            // change is lost. A folder that is already listed does not come here: it only gets a
            // new time.
            fullDue_ = true;
        } else {
            // The time serves as a mark: performSync removes the entry only if it still has the
            // time it read, so a folder that changed during its own copy is copied again.
            changed_[folderId] = zrtime__getTimeMs();
        }
        // Decided and marked under one lock, so of two threads arriving together only one queues a
        // task.
        addTask = !taskQueued_;
        taskQueued_ = true;
        owner = KTRef<KTVFSFolderSyncManager>::retain(owner_);
    }
    if (addTask && owner && owner->queueSyncTask(this) != 0) {
        ZRMutexLock lock(mutex_);
        // Taken back so that the next change tries to queue a task again. What was noted stays and
        // goes with that later task.
        taskQueued_ = false;
        return;
    }
    // A running sync keeps showing "syncing"; abort relies on that state to know that a run is
    // going.
    if (state_.load() != KTFOLDERSYNC_SYNCING) setState(KTFOLDERSYNC_PENDING);
}

// Turns a change in the VFS into the folder that holds it and queues that folder. Events that
// concern something outside the source, a hidden name or a sync not yet started end here.
void KTVFSFolderSync::notifyVFSEvent(const KTVFSEventRecord* record) {
    if (!record || !record->fileId) return;
    const uint32_t mask = record->mask;
    // Events with none of these three bits, whatever else they say, queue nothing.
    if (!(mask & (KTVFSEVENT_CREATED | KTVFSEVENT_WRITTEN | KTVFSEVENT_METADATA))) return;
    KTRef<KTVFSFolderSyncManager> owner;
    {
        ZRMutexLock lock(mutex_);
        if (detached_ || !initialized_) return;
        owner = KTRef<KTVFSFolderSyncManager>::retain(owner_);
    }
    IKTVFS* vfs = owner->vfs();
    KTRef<IKTMetadataFile> file;
    // The result is not tested: `file` stays empty when the file cannot be found, and the lines
    // below allow for that.
    vfs->getFileByID(nullptr, record->fileId, 0, file.put());
    // A creation counts for folders only: a new file is announced again when written.
    if (mask == KTVFSEVENT_CREATED && (!file || file->getFileType() != KTVFS_TYPE_DIRECTORY))
        return;
    if (file && isHiddenName(file->getName())) return;
    // The parent named in the event comes first, the file's own parent second. With neither, the
    // id is empty and the walk in pathBelowSource finds it outside the source.
    std::string holder = record->parentId && *record->parentId ? record->parentId
                         : file && file->getParentID()         ? file->getParentID()
                                                               : "";
    std::vector<std::string> names;
    if (pathBelowSource(holder, &names) != 0) {
        zrlog__print(kTag, ZRLOG_VERBOSE, FSYNC_NOT_CHILD, holder.c_str(), r_.srcFileId.c_str());
        return;
    }
    queueFolder(holder);
}

// Walks from the folder up through its parents until it meets the source. For b in a in the source
// the walk collects "b", "a" and turns them into "a", "b". The source itself gives 0 and no names.
int KTVFSFolderSync::pathBelowSource(const std::string& folderId, std::vector<std::string>* names) {
    KTRef<KTVFSFolderSyncManager> owner;
    {
        ZRMutexLock lock(mutex_);
        owner = KTRef<KTVFSFolderSyncManager>::retain(owner_);
    }
    // The manager is gone once the sync is detached, and with it the VFS to ask.
    if (!owner) return ZR_EBADSTATE;
    names->clear();
    std::string id = folderId;
    // Bounded like the event manager's walk: a damaged store with a parent cycle ends here.
    for (int depth = 0; depth < KTVFSEVENT_MAX_CHAIN; ++depth) {
        // Tested before the test for "0" below, so that a sync whose source is the root folder
        // itself is still recognised.
        if (id == r_.srcFileId) {
            std::reverse(names->begin(), names->end());
            return 0;
        }
        if (id.empty() || id == "0") return ZR_ENOENT;
        KTRef<IKTMetadataFile> folder;
        if (owner->vfs()->getFileByID(nullptr, id.c_str(), 0, folder.put()) != 0 || !folder)
            return ZR_ENOENT;
        names->push_back(folder->getName() ? folder->getName() : "");
        id = folder->getParentID() ? folder->getParentID() : "";
    }
    return ZR_ENOENT;
}

// Checks that a run may go ahead now and finds both ends: sync and manager enabled, inside the
// time range, source, destination VFS and destination folder there. Each refusal gives ZR_ENOCONN,
// which performSync turns into the error state. The retry timer queues such syncs again, and that
// is how a sync gets going once its time range opens or the other device is back.
int KTVFSFolderSync::isOnline(const std::string& valtoken, OnlineEnds* ends) {
    KTVFSFolderSyncRecord r;
    KTRef<KTVFSFolderSyncManager> owner;
    {
        ZRMutexLock lock(mutex_);
        // Worked on as a copy, so that no lock is held during the lookups, which may go to another
        // device.
        r = r_;
        owner = KTRef<KTVFSFolderSyncManager>::retain(owner_);
    }
    if (!owner || !r.enabled || !owner->enabled()) return ZR_ENOCONN;
    struct tm now {};
    // The clock is in milliseconds, the conversion takes seconds.
    zrtime__localtime(zrtime__getTimeMs() / 1000, &now);
    const KTFolderSyncTimeRange range{r.interval, r.startHour, r.startMin,   r.startWeekday,
                                      r.stopHour, r.stopMin,   r.stopWeekday};
    if (!KTFolderSync__isInActiveTimeRange(range, now)) return ZR_ENOCONN;
    if (owner->vfs()->getFileByID(nullptr, r.srcFileId.c_str(), 0, ends->srcFolder.put()) != 0) {
        zrlog__print(kTag, ZRLOG_VERBOSE,
                     "isOnline failed to find source folder with fileid: %s.\n",
                     r.srcFileId.c_str());
        return ZR_ENOCONN;
    }
    if (owner->vfsManager()->getVFS(ends->dstVFS.put(), valtoken.c_str(), r.dstDeviceId.c_str(),
                                    r.dstServiceId.c_str()) != 0 ||
        !ends->dstVFS) {
        zrlog__print(kTag, ZRLOG_VERBOSE, FSYNC_NO_DST_VFS, r.dstDeviceId.c_str(),
                     r.dstServiceId.c_str());
        return ZR_ENOCONN;
    }
    if (ends->dstVFS->getFileByID(valtoken.c_str(), r.dstFileId.c_str(), 0,
                                  ends->dstFolder.put()) != 0 ||
        !ends->dstFolder) {
        zrlog__print(kTag, ZRLOG_VERBOSE, FSYNC_NO_DST_FOLDER, r.dstDeviceId.c_str(),
                     r.dstServiceId.c_str(), r.dstFileId.c_str());
        return ZR_ENOCONN;
    }
    return 0;
}

// Runs on the worker and goes on until nothing is owed, the run is stopped or an error ends it.
// The work lists are only cut down after a success, so what failed is still there for the next
// task. It leaves the "syncing" state on each way out of the loop, which abort depends on.
int KTVFSFolderSync::performSync() {
    std::string valtoken;
    bool full = false;
    bool initialized = false;
    {
        ZRMutexLock lock(mutex_);
        // Cleared at the start, not at the end: a change that comes in during the run queues
        // another task, which covers the moment after the loop has seen an empty list. If the loop
        // did get to the change, that task finds nothing and ends at once.
        taskQueued_ = false;
        if (detached_) return 0;
        initialized = initialized_;
    }
    if (!initialized) {
        zrlog__print(kTag, ZRLOG_ERROR, "performSync invoked on unitialized KTVFSFolderSync!\n");
        setState(KTFOLDERSYNC_PENDINGRETRY);
        return ZR_EINVAL;
    }
    {
        ZRMutexLock lock(mutex_);
        // Left over from an earlier abort or cancel; without this the run would stop before its
        // first item.
        abort_ = false;
        retryOnEnd_ = false;
        full = fullDue_;
        valtoken = valtoken_;
        zrlog__print(kTag, ZRLOG_INFO, FSYNC_PERFORMING, full ? "FULL " : "", r_.syncId.c_str(),
                     r_.subDevId.c_str(), r_.srcFileId.c_str(), kMask);
    }
    setState(KTFOLDERSYNC_SYNCING);
    int rc = 0;
    int failed = 0;  // an item that can never be copied; the others still go
    // One item a pass: the whole mirror when it is due, else the first folder of the list. The map
    // is ordered by folder id, so that is the smallest id and not the oldest change.
    for (;;) {
        std::string folderId;
        int64_t queuedAt = 0;
        {
            ZRMutexLock lock(mutex_);
            if (abort_) break;
            // Read again on each pass, because a full mirror may have come due while a folder was
            // being copied.
            full = fullDue_;
            if (!full) {
                if (changed_.empty()) break;
                folderId = changed_.begin()->first;
                queuedAt = changed_.begin()->second;
            }
        }
        OnlineEnds ends;
        // Asked before each item, so that disabling, the end of the time range or a lost device
        // takes effect between two items.
        rc = isOnline(valtoken, &ends);
        if (rc != 0) break;
        rc = full ? runMirror(valtoken) : copyFolder(valtoken, &ends, folderId);
        // Held to the end of the pass, so the result is judged and the lists are changed in one
        // step. The copying above ran without it.
        ZRMutexLock lock(mutex_);
        // Whatever a stopped item returned says nothing about the sync, so it is dropped. The item
        // stays on the list.
        if (abort_) {
            rc = 0;
            break;
        }
        // Trying again would not shorten the path, so the item counts as done and the rest goes
        // on; the code is kept in `failed` for the end.
        if (rc == ZR_ENAMETOOLONG) {
            failed = rc;
            rc = 0;
        }
        if (rc != 0) break;
        if (full) {
            changed_.clear();
            fullDue_ = false;
        } else if (changed_.count(folderId) && changed_[folderId] == queuedAt) {
            changed_.erase(folderId);  // one queued again meanwhile runs again
        }
    }
    bool retry = false;
    {
        ZRMutexLock lock(mutex_);
        retry = abort_ && retryOnEnd_;
    }
    // An item that was passed over still makes the run end as an error when nothing worse
    // happened.
    if (rc == 0) rc = failed;
    setState(retry     ? KTFOLDERSYNC_PENDINGRETRY
             : rc != 0 ? KTFOLDERSYNC_ERROR
                       : KTFOLDERSYNC_UPTODATE);
    zrlog__print(kTag, ZRLOG_INFO, "Signaling that the syncing has completed for sync id : %s\n",
                 r_.syncId.c_str());
    return rc;
}

// Copies the whole source folder by a mirror object that reads local paths, so the source's id is
// first turned into a path: names are gathered going up to the root and then appended in reverse.
// With the root path /share and a source "photos" inside "docs" the result is /share/docs/photos.
int KTVFSFolderSync::runMirror(const std::string& valtoken) {
    KTRef<KTVFSFolderSyncManager> owner;
    KTVFSFolderSyncRecord r;
    {
        ZRMutexLock lock(mutex_);
        owner = KTRef<KTVFSFolderSyncManager>::retain(owner_);
        r = r_;
    }
    int rc = 0;
    // The source's local path: the share's folder and the names from its root down.
    std::vector<std::string> up;
    std::string id = r.srcFileId;
    for (int depth = 0; id != "0" && !id.empty() && depth < KTVFSEVENT_MAX_CHAIN; ++depth) {
        KTRef<IKTMetadataFile> folder;
        rc = owner->vfs()->getFileByID(nullptr, id.c_str(), 0, folder.put());
        if (rc != 0) return rc;
        up.push_back(folder->getName() ? folder->getName() : "");
        id = folder->getParentID() ? folder->getParentID() : "";
    }
    std::string path = owner->rootPath();
    // Innermost name last, hence the reverse order. A source that is the root itself adds nothing
    // to the root path.
    for (auto it = up.rbegin(); it != up.rend(); ++it) path += "/" + *it;
    KTRef<KTQBMirror> mirror(new (std::nothrow) KTQBMirror(
        valtoken.c_str(), owner->apiURL().c_str(), path.c_str(), r.dstFileId.c_str(),
        r.dstDeviceId.c_str(), r.dstServiceId.c_str(), owner->settings().mirror));
    if (!mirror) return ZR_ENOMEM;
    {
        ZRMutexLock lock(mutex_);
        // Tested under the same lock that publishes mirror_. An abort before this point is seen
        // here; one after it finds the mirror and cancels it. Either way no stop request is lost.
        if (abort_) return 0;
        mirror_ = mirror;
    }
    // Runs without mutex_, so that getProgress, abort and queueFolder are not held up for the
    // length of a mirror.
    rc = mirror->run();
    ZRMutexLock lock(mutex_);
    mirror_.reset();
    return rc;
}

// Brings one changed folder over: finds its path below the source, walks the same path below the
// destination, creating what is missing, and then compares the entries of the two folders.
int KTVFSFolderSync::copyFolder(const std::string& valtoken, OnlineEnds* ends,
                                const std::string& folderId) {
    std::vector<std::string> names;
    int rc = pathBelowSource(folderId, &names);
    if (rc != 0) return 0;  // moved out of the source meanwhile: nothing of ours to copy
    std::string relative;
    // Names are joined with slashes and none in front: "a", "b" give "a/b". For the source folder
    // itself the text is empty.
    for (const std::string& name : names) relative += (relative.empty() ? "" : "/") + name;
    // Checked before any folder is created, so a path that is refused leaves nothing behind at the
    // destination.
    if (relative.size() > KTFOLDERSYNC_PATH_MAX) {
        zrlog__print(kTag, ZRLOG_ERROR, FSYNC_PATH_TOO_LONG, relative.c_str(),
                     ends->dstFolder->getID());
        return ZR_ENAMETOOLONG;
    }
    KTRef<IKTMetadataFile> dstDir = ends->dstFolder;
    for (const std::string& name : names) {
        KTRef<IKTMetadataFile> next;
        // A file of the same name does not count as the folder; the search asks for name and type
        // together.
        for (auto& child : childrenOf(dstDir.get()))
            if (child->getName() && name == child->getName() &&
                child->getFileType() == KTVFS_TYPE_DIRECTORY)
                next = child;
        if (!next) {
            rc = ends->dstVFS->createObject(valtoken.c_str(), dstDir.get(), name.c_str(),
                                            KTVFS_TYPE_DIRECTORY, 0, nullptr, next.put());
            if (rc != 0 || !next) {
                zrlog__print(kTag, ZRLOG_ERROR, FSYNC_NO_SUBFOLDER, relative.c_str(),
                             dstDir->getID());
                // A success that brings no folder object is treated as a failure, since the next
                // step down needs one.
                return rc != 0 ? rc : ZR_EIO;
            }
        }
        dstDir = next;
    }
    KTRef<IKTMetadataFile> srcDir;
    KTRef<KTVFSFolderSyncManager> owner;
    {
        ZRMutexLock lock(mutex_);
        owner = KTRef<KTVFSFolderSyncManager>::retain(owner_);
    }
    // The folder is gone from the source meanwhile. That ends the item without an error, so it
    // leaves the list.
    if (owner->vfs()->getFileByID(nullptr, folderId.c_str(), 0, srcDir.put()) != 0) return 0;
    return mirrorEntries(valtoken, ends, srcDir.get(), dstDir.get());
}

// The folder's own entries into its mirror: a missing file or one that changed since its copy
// (another size, or modified after the copy was made) goes again; a missing subfolder goes whole.
// Existing subfolders are left to their own events.
int KTVFSFolderSync::mirrorEntries(const std::string& valtoken, OnlineEnds* ends,
                                   IKTMetadataFile* srcDir, IKTMetadataFile* dstDir) {
    // What the destination holds, by name, listed once and not asked for again with each file.
    std::map<std::string, KTRef<IKTMetadataFile>> present;
    for (auto& child : childrenOf(dstDir))
        if (child->getName()) present[child->getName()] = child;
    KTFileCopyTracker* madeTracker = nullptr;
    if (KTFileCopyTracker__create(&madeTracker) != 0) return ZR_ENOMEM;
    KTRef<KTFileCopyTracker> tracker(madeTracker);
    KTVFSCopy* madeCopy = nullptr;
    if (KTVFSCopy__create(&madeCopy, tracker.get()) != 0) return ZR_ENOMEM;
    KTRef<KTVFSCopy> copy(madeCopy);
    KTRef<KTVFSFolderSyncManager> owner;
    {
        ZRMutexLock lock(mutex_);
        // The same meeting point as in runMirror: abort_ is tested and the tracker published under
        // one lock, so that an abort either is seen here or reaches the tracker.
        if (abort_) return 0;
        tracker_ = tracker;
        owner = KTRef<KTVFSFolderSyncManager>::retain(owner_);
    }
    int rc = 0;
    for (auto& child : childrenOf(srcDir)) {
        // Stops between two entries; within one, the cancelled tracker is what ends the copy.
        if (aborting()) break;
        const char* name = child->getName();
        if (isHiddenName(name)) continue;
        auto it = present.find(name);
        if (it != present.end()) {
            IKTMetadataFile* there = it->second.get();
            if (child->getFileType() == KTVFS_TYPE_DIRECTORY) continue;
            // With equal sizes the times decide. A source file modified at 100 and a copy made at
            // 120 are left alone; once the source says 130 the file is sent again. A copy of the
            // same age as the source counts as current.
            if (there->getFileType() != KTVFS_TYPE_DIRECTORY &&
                there->getFileSize() == child->getFileSize() &&
                child->getModifiedTime() <= there->getModifiedTime())
                continue;
            // Removes what stands under the name, a folder included. Should the copy below fail,
            // the next run finds the name missing and sends the file again.
            rc =
                ends->dstVFS->deleteObject(valtoken.c_str(), dstDir, there, KTVFS_DELETE_RECURSIVE);
            if (rc != 0) break;
        }
        rc = copy->copyObject(valtoken.c_str(), owner->vfs(), child.get(), ends->dstVFS.get(),
                              dstDir);
        if (rc != 0) break;
    }
    ZRMutexLock lock(mutex_);
    tracker_.reset();
    // After a stop the error is just the cancelled copy and is not passed on.
    return abort_ ? 0 : rc;
}

// Raises the flag, cancels whatever is being copied and waits until the run has left the "syncing"
// state. With no run going it returns without waiting. It does not take a waiting task out of the
// queue; detach does that through the manager.
void KTVFSFolderSync::abort() {
    KTRef<KTQBMirror> mirror;
    KTRef<KTFileCopyTracker> tracker;
    {
        ZRMutexLock lock(mutex_);
        abort_ = true;
        // The references keep both objects valid for the calls below, although the run may let go
        // of them at any time.
        mirror = mirror_;
        tracker = tracker_;
    }
    zrlog__print(kTag, ZRLOG_INFO, "FolderSync id: %s is aborting...\n", r_.syncId.c_str());
    if (tracker) tracker->setCancelled(1);
    if (mirror) mirror->cancel();
    ZRMutexLock lock(mutex_);
    // Waiting gives mutex_ up, which the run needs to finish and to change the state. On the
    // worker itself this would wait for its own end.
    while (state_.load() == KTFOLDERSYNC_SYNCING) {
        zrlog__print(kTag, ZRLOG_INFO,
                     "  ++ FolderSync id: %s is waiting for sync to terminate...\n",
                     r_.syncId.c_str());
        zrcond__wait(cond_, mutex_);
    }
    zrlog__print(kTag, ZRLOG_INFO, "  ++ FolderSync id: %s aborted.\n", r_.syncId.c_str());
}

void KTVFSFolderSync::cancelRun() {
    KTRef<KTQBMirror> mirror;
    KTRef<KTFileCopyTracker> tracker;
    bool running = false;
    {
        ZRMutexLock lock(mutex_);
        abort_ = true;
        retryOnEnd_ = true;
        mirror = mirror_;
        tracker = tracker_;
        // Read in the same lock in which the flags are set, to decide who sets the final state: a
        // going run does it itself at its end.
        running = state_.load() == KTFOLDERSYNC_SYNCING;
    }
    if (tracker) tracker->setCancelled(1);
    if (mirror) mirror->cancel();
    // No run is there to do it, so the state that the retry timer looks for is set here.
    if (!running) setState(KTFOLDERSYNC_PENDINGRETRY);
}

// The order matters: first the flag, after which no new work is accepted; then waiting tasks leave
// the queue; then a going run is stopped and waited for; only then does the link to the manager
// go, because the run uses it to the end. A second call returns at once.
void KTVFSFolderSync::detach() {
    KTRef<KTVFSFolderSyncManager> owner;
    {
        ZRMutexLock lock(mutex_);
        if (detached_) return;
        detached_ = true;
        owner = KTRef<KTVFSFolderSyncManager>::retain(owner_);
    }
    if (owner) owner->removeTasksOf(this);
    abort();
    KTRef<IKTVFSEventManager> events;
    {
        ZRMutexLock lock(mutex_);
        // Moved out under the lock and used after it, so that the event manager is not called with
        // mutex_ held.
        events = std::move(events_);
        owner_ = nullptr;
    }
    if (auto* global = dynamic_cast<IKTVFSEventManagerExt*>(events.get()))
        global->removeGlobalListener(this);
}

// ---- KTVFSFolderSyncInitTask --------------------------------------------------------------------

KTVFSFolderSyncInitTask::KTVFSFolderSyncInitTask(KTVFSFolderSyncManager* owner,
                                                 KTVFSFolderSync* sync)
    : owner_(owner), sync_(KTRef<KTVFSFolderSync>::retain(sync)) {
    // The manager stays while its init tasks wait; shutdown takes them out of the queue.
    owner_->upref();
}

KTVFSFolderSyncInitTask::~KTVFSFolderSyncInitTask() {
    owner_->dnref();
}

// Starts one sync. The credential is fetched once for each sub-device and kept, so further syncs
// of that sub-device start without another request.
int KTVFSFolderSyncInitTask::doTask() {
    if (sync_->detached()) return 0;
    const std::string& key = sync_->subDevKey();
    std::string valtoken;
    if (!owner_->keptCredential(key, &valtoken)) {
        zrlog__print(kTag, ZRLOG_INFO, "Attempting to get valtoken for subdevice '%s'\n",
                     sync_->getSubDevID());
        const int rc = owner_->fetchCredential(sync_->getSubDevID(), &valtoken);
        if (rc != 0) {
            zrlog__print(kTag, ZRLOG_WARNING,
                         "Failed to obtain valtoken for subdevice '%s'! result: %d\n",
                         sync_->getSubDevID(), rc);
            // Tries again through a new task with a delay, so the worker is free meanwhile. This
            // repeats until it works or the sync is deleted.
            owner_->queueInit(sync_.get(), owner_->settings().msInitRetry);
            return rc;
        }
        owner_->keepCredential(key, valtoken);
    }
    sync_->initialize(valtoken);
    return 0;
}

// ---- KTVFSFolderSyncManager ---------------------------------------------------------------------

KTVFSFolderSyncManager::KTVFSFolderSyncManager(IKTVFS* vfs, IKTVFSManager* vfsManager,
                                               IKTVFSBackgroundQueue* queue,
                                               const KTFolderSyncSettings& settings, zrem_s* em)
    : vfs_(KTRef<IKTVFS>::retain(vfs)),
      vfsManager_(KTRef<IKTVFSManager>::retain(vfsManager)),
      queue_(KTRef<IKTVFSBackgroundQueue>::retain(queue)),
      settings_(settings),
      em_(em) {
    zrmutex__new_named(&mutex_, "ktvfs_foldersyncmgr.cpp:table");
    zrmutex__new_named(&fileMutex_, "ktvfs_foldersyncmgr.cpp:file");
}

KTVFSFolderSyncManager::~KTVFSFolderSyncManager() {
    zrmutex__destroy(fileMutex_);
    zrmutex__destroy(mutex_);
}

int KTVFSFolderSyncManager::addTimer(const char* name, int interval, zrevent_callback_fn callback,
                                     zrevent_s** out) {
    // Taken before the event exists, as its callbacks get the bare pointer.
    upref();  // the timer's, dropped by its remove callback
    const int rc = zrem__newEventEx(em_, out, name, ZREVENT_TYPE_TIMER, ZREVENT_TIME, interval,
                                    ZRSOCKET_INVALID, callback, this, onTimerRemoved);
    if (rc != 0) {
        *out = nullptr;
        dnref();
    }
    return rc;
}

// Sets up the addresses and paths, then the timers, then the syncs, either from the settings file
// or from the catalogue. The syncs come last because registering one may already queue work that
// uses everything before it.
int KTVFSFolderSyncManager::init() {
    // The constructor cannot report that a mutex was not created, so it is checked here.
    if (!mutex_ || !fileMutex_) return ZR_ENOMEM;
    KTURL* api = nullptr;
    const char* svcurl =
        settings_.svcurl.empty() ? KTVFSRPC_DEFAULT_SVCURL : settings_.svcurl.c_str();
    int rc = KTURL__newAPIURL(svcurl, &api);
    if (rc != 0) return rc;
    KTRef<KTURL> apiHeld(api);
    char text[2048];
    if (api->toString(text, sizeof text) < 0) return ZR_EINVAL;
    apiUrl_ = text;
    // The secure address as configured, else the ordinary one, else the built-in default.
    secureUrl_ = !settings_.svcurlsecure.empty() ? settings_.svcurlsecure
                 : !settings_.svcurl.empty()     ? settings_.svcurl
                                                 : XJSVCCACHE_DEFAULT_SECURE_URL;
    serviceId_ = vfs_->getVFSID() ? vfs_->getVFSID() : "";
    KTRef<IKTVFSOSDetails> details;
    if (details.query(vfs_.get(), KTTYPE_IID_IKTVFSOSDETAILS) != 0) return ZR_EINVAL;
    char root[4096];
    const int n = details->getRootPath(root, sizeof root);
    // A length that reaches the buffer's size means the path was cut, and a cut path would point
    // to another folder.
    if (n <= 0 || n >= int(sizeof root)) return ZR_EINVAL;
    rootPath_ = root;

    rc = addTimer("SYNC_TIMEOUT", KTFOLDERSYNC_RETRY_MS, onRetryTimer, &retryTimer_);
    if (rc == 0) rc = addTimer("SYNC_FULLSYNC", KTFOLDERSYNC_FULL_MS, onFullTimer, &fullTimer_);
    if (rc != 0) return rc;

    const std::string path = KTVFSFolderSync__pathFor(rootPath_);
    std::vector<KTVFSFolderSyncRecord> records;
    rc = KTVFSFolderSync__readFile(path, &records);
    // Only a missing file leads to migration. Once the file has been written the catalogue is not
    // read again.
    if (rc == ZR_ENOENT) {
        migrateFromCatalogue();
        return 0;
    }
    zrlog__print(kTag, ZRLOG_INFO,
                 "FolderSyncManager not migrating from FSDB because .xjfoldersync is present.\n");
    for (const KTVFSFolderSyncRecord& record : records) {
        KTRef<KTVFSFolderSync> sync(new (std::nothrow) KTVFSFolderSync(this, record));
        if (!sync) return ZR_ENOMEM;
        {
            ZRMutexLock lock(mutex_);
            syncs_.push_back(sync);
        }
        registerSync(sync.get());
    }
    return 0;
}

// Takes over the syncs that the catalogue holds, by way of createFolderSync, so they pass the same
// checks and get the same kind of id as new ones. A row that is refused is logged and the others
// go on.
void KTVFSFolderSyncManager::migrateFromCatalogue() {
    KTRef<IKTVFSFolderSyncManagement> catalogue;
    if (catalogue.query(vfs_.get(), KTTYPE_IID_IKTVFSFOLDERSYNCMANAGEMENT) != 0) return;
    KTRef<IKTIter> rows;
    if (catalogue->iterateFolderSyncs(rows.put()) == 0 && rows) {
        for (;;) {
            unsigned tag = KTTYPE_IID_IKTMAP;
            void* value = nullptr;
            if (rows->getNext(&tag, &value) != 0) break;
            if (!value) continue;
            KTRef<IKTMap> row(static_cast<IKTMap*>(value));
            auto text = [&](const char* key) {
                const char* v = row->getString(key);
                // A missing column becomes an empty text. For the four required ids
                // createFolderSync then refuses the row.
                return std::string(v ? v : "");
            };
            const std::string src = text("srcfileid"), dev = text("dstdeviceid"),
                              svc = text("dstserviceid"), dst = text("dstfileid");
            std::string sub = text("subdevid");
            // The catalogue may hold the word itself where there is no sub-device; taken literally
            // it would be used as an id.
            if (sub == "(NULL)") sub.clear();
            KTRef<IKTFolderSync> made;
            const int rc =
                createFolderSync(made.put(), src.c_str(), dev.c_str(), svc.c_str(), dst.c_str(),
                                 sub.c_str(), text("isenabled") != "0", nullptr);
            if (rc == 0)
                zrlog__print(kTag, ZRLOG_INFO, FSYNC_MIGRATED, src.c_str(), dev.c_str(),
                             svc.c_str(), dst.c_str(), sub.c_str());
            else
                zrlog__print(kTag, ZRLOG_WARNING, FSYNC_MIGRATE_FAILED, src.c_str(), dev.c_str(),
                             svc.c_str(), dst.c_str(), sub.c_str());
        }
    }
    // Writes the file even when there was no row to take over: its presence is what keeps the next
    // start from migrating again.
    store();
}

// Starts the sync at once if the credential of its sub-device is known, else leaves that to an
// init task. The sync should already be in the table, so that shutdown finds and detaches it.
void KTVFSFolderSyncManager::registerSync(KTVFSFolderSync* sync) {
    std::string valtoken;
    if (keptCredential(sync->subDevKey(), &valtoken))
        sync->initialize(valtoken);
    else
        queueInit(sync, 0);
}

bool KTVFSFolderSyncManager::keptCredential(const std::string& key, std::string* valtoken) {
    ZRMutexLock lock(mutex_);
    auto it = credentials_.find(key);
    if (it == credentials_.end()) return false;
    *valtoken = it->second;
    return true;
}

void KTVFSFolderSyncManager::keepCredential(const std::string& key, const std::string& valtoken) {
    ZRMutexLock lock(mutex_);
    credentials_[key] = valtoken;
}

int KTVFSFolderSyncManager::fetchCredential(const std::string& subDevId, std::string* valtoken) {
    return XJSVCCache__askOwnerAuth(secureUrl_.c_str(), subDevId.c_str(), valtoken);
}

// The task gets its own reference to the sync. Called by the sync itself, which makes sure that
// one task at a time is waiting.
int KTVFSFolderSyncManager::queueSyncTask(KTVFSFolderSync* sync) {
    KTRef<KTVFSFolderSyncTask> task(new (std::nothrow) KTVFSFolderSyncTask(sync, serviceId_));
    if (!task) return ZR_ENOMEM;
    return queue_->addTask(task.get(), task->getPriority(), 0, 0, nullptr);
}

void KTVFSFolderSyncManager::queueInit(KTVFSFolderSync* sync, int64_t msDelay) {
    {
        ZRMutexLock lock(mutex_);
        // Without this an init task that keeps failing would queue itself again after shutdown,
        // and each such task holds a reference to the manager.
        if (shutDown_) return;
    }
    KTRef<KTVFSFolderSyncInitTask> task(new (std::nothrow) KTVFSFolderSyncInitTask(this, sync));
    if (task) queue_->addTask(task.get(), task->getPriority(), 0, msDelay, nullptr);
}

// Takes both kinds of task of one sync out of the queue. Tasks of other classes share the queue,
// so the casts tell them apart and 0 leaves them in place.
void KTVFSFolderSyncManager::removeTasksOf(KTVFSFolderSync* sync) {
    queue_->removeMatchingTasks(
        [](IKTVFSBackgroundQueue*, IKTVFSBackgroundTask* task, int, uint32_t, void* context) {
            // The address is compared as an untyped pointer. That works because both sides start
            // out as KTVFSFolderSync*; one of the sync's interface pointers could have another
            // address.
            if (auto* run = dynamic_cast<KTVFSFolderSyncTask*>(task))
                return run->sync() == context ? 1 : 0;
            if (auto* init = dynamic_cast<KTVFSFolderSyncInitTask*>(task))
                return init->sync() == context ? 1 : 0;
            return 0;
        },
        sync, nullptr);
}

// The table's references are copied, so callers can go through the syncs without mutex_. A sync
// deleted meanwhile stays valid, and its detached flag makes it turn work away.
std::vector<KTRef<KTVFSFolderSync>> KTVFSFolderSyncManager::snapshot() {
    ZRMutexLock lock(mutex_);
    return syncs_;
}

int KTVFSFolderSyncManager::onRetryTimer(zrevent_s*, int, uint32_t, int, void* ptr) {
    static_cast<KTVFSFolderSyncManager*>(ptr)->onTimer(false);
    return 0;
}

int KTVFSFolderSyncManager::onFullTimer(zrevent_s*, int, uint32_t, int, void* ptr) {
    static_cast<KTVFSFolderSyncManager*>(ptr)->onTimer(true);
    return 0;
}

void KTVFSFolderSyncManager::onTimerRemoved(void* ptr) {
    // Gives back the reference that addTimer took, which may be the last one; nothing may touch
    // the manager after it.
    static_cast<KTVFSFolderSyncManager*>(ptr)->dnref();
}

// The full timer queues each sync whatever its state, the retry timer only those that ended in an
// error or were cancelled. Both ask for the source folder and so for a whole mirror. A sync still
// without a credential turns the call down in queueFolder.
void KTVFSFolderSyncManager::onTimer(bool full) {
    if (!enabled_.load()) return;
    for (auto& sync : snapshot()) {
        const int state = sync->getState();
        if (full) {
            zrlog__print(kTag, ZRLOG_INFO,
                         "Timer performing FULLSYNC '%s' for subdevice '%s' from '%s'\n",
                         sync->getID(), sync->getSubDevID(), sync->getSrcFileID());
        } else if (state == KTFOLDERSYNC_ERROR || state == KTFOLDERSYNC_PENDINGRETRY) {
            zrlog__print(kTag, ZRLOG_INFO,
                         "Timer retrying failed SYNC '%s' for subdevice '%s'  from '%s'\n",
                         sync->getID(), sync->getSubDevID(), sync->getSrcFileID());
        } else {
            continue;
        }
        sync->queueFolder(sync->getSrcFileID());
    }
}

// Checks the ids, derives the sync's id from them, adds the sync to the table, starts it and
// writes the file. The same five ids under the same key give the same syncId, so asking twice for
// one sync ends in ZR_EEXIST.
int KTVFSFolderSyncManager::createFolderSync(IKTFolderSync** out, const char* srcFileId,
                                             const char* dstDeviceId, const char* dstServiceId,
                                             const char* dstFileId, const char* subDevId,
                                             int enabled, const KTFolderSyncTimeRange* range) {
    // Cleared before the checks, so the caller finds null after each failure.
    if (out) *out = nullptr;
    if (!fits(srcFileId, kFolderIdMax) || !fits(dstDeviceId, kFolderIdMax) ||
        !fits(dstServiceId, kIdMax) || !fits(dstFileId, kFolderIdMax) ||
        (subDevId && strlen(subDevId) > size_t(kFolderIdMax)))
        return ZR_EINVAL;
    if (range && (range->interval < 0 || range->interval > 2)) {
        zrlog__print(kTag, ZRLOG_WARNING, "setActiveTimeRange received invalid interval.\n");
        return ZR_EINVAL;
    }
    KTVFSFolderSyncRecord record;
    record.srcFileId = srcFileId;
    record.dstDeviceId = dstDeviceId;
    record.dstServiceId = dstServiceId;
    record.dstFileId = dstFileId;
    record.subDevId = subDevId ? subDevId : "";
    record.enabled = enabled != 0;
    if (range) {
        record.interval = range->interval;
        record.startHour = range->startHour;
        record.startMin = range->startMin;
        record.startWeekday = range->startWeekday;
        record.stopHour = range->stopHour;
        record.stopMin = range->stopMin;
        record.stopWeekday = range->stopWeekday;
    }
    // The text that is hashed: source, device, service, destination and sub-device, as in
    // "src:dev:svc:dst:sub"; without a sub-device it ends in the colon. Changing the order or the
    // separator would give existing pairs new ids and defeat the test for duplicates.
    const std::string ids = record.srcFileId + ":" + record.dstDeviceId + ":" +
                            record.dstServiceId + ":" + record.dstFileId + ":" + record.subDevId;
    uint8_t digest[20];
    if (zrcrypto__hmacSha1(settings_.idKey.data(), settings_.idKey.size(), ids.data(), ids.size(),
                           digest) != 20) {
        zrlog__print(kTag, ZRLOG_ERROR, "createFolderSync failed: couldn't create unique ID!\n");
        return ZR_EINVAL;
    }
    record.syncId = uuidOf(digest);
    KTRef<KTVFSFolderSync> sync;
    {
        ZRMutexLock lock(mutex_);
        if (shutDown_) return ZR_EBADSTATE;
        // The search and the insertion share one lock, so two equal requests at the same time
        // cannot both get in.
        for (auto& existing : syncs_) {
            if (record.syncId == existing->getID()) {
                zrlog__print(kTag, ZRLOG_WARNING,
                             "createFolderSync failed: folder sync already exists!\n");
                return ZR_EEXIST;
            }
        }
        sync.reset(new (std::nothrow) KTVFSFolderSync(this, record));
        if (!sync) return ZR_ENOMEM;
        syncs_.push_back(sync);
    }
    // After the lock is released, since registering and storing both take mutex_ again.
    registerSync(sync.get());
    store();
    // Hands this function's reference to the caller; the table has its own. Without `out` the
    // reference is simply dropped and the sync lives on in the table.
    if (out) *out = static_cast<IKTFolderSync*>(sync.release());
    return 0;
}

// A null filter accepts any sub-device, an empty one only syncs that have none. The caller gets a
// reference of its own, so the sync stays valid even if it is deleted afterwards.
int KTVFSFolderSyncManager::getFolderSync(IKTFolderSync** out, const char* id,
                                          const char* subDevFilter) {
    if (!out || !id) return ZR_EINVAL;
    *out = nullptr;
    ZRMutexLock lock(mutex_);
    for (auto& sync : syncs_) {
        if (strcmp(sync->getID(), id) != 0) continue;
        if (subDevFilter && strcmp(sync->getSubDevID(), subDevFilter) != 0) continue;
        sync->upref();
        *out = static_cast<IKTFolderSync*>(sync.get());
        return 0;
    }
    return ZR_ENOENT;
}

int KTVFSFolderSyncManager::store() {
    // Held from the copy of the table to the end of the write. Otherwise a slower writer with an
    // older copy could overwrite a newer file. The table's mutex and each sync's are taken inside
    // this one, so store must not be called while holding either.
    ZRMutexLock fileLock(fileMutex_);
    std::vector<KTVFSFolderSyncRecord> records;
    for (auto& sync : snapshot()) records.push_back(sync->record());
    return KTVFSFolderSync__writeFile(KTVFSFolderSync__pathFor(rootPath_), records);
}

// The list shows the table at the time of the call; later changes do not appear in it. Both
// filters must match, and a null filter matches everything.
int KTVFSFolderSyncManager::listFolderSyncs(IKTIter** out, const char* subDevFilter,
                                            const char* srcFileFilter) {
    if (!out) return ZR_EINVAL;
    *out = nullptr;
    KTRef<KTListIterator> list(new (std::nothrow) KTListIterator(
        nullptr, KTTYPE_IID_IKTFOLDERSYNC, KTLISTITER_OWNLIST, "foldersyncs"));
    if (!list) return ZR_ENOMEM;
    for (auto& sync : snapshot()) {
        if (subDevFilter && strcmp(sync->getSubDevID(), subDevFilter) != 0) continue;
        if (srcFileFilter && strcmp(sync->getSrcFileID(), srcFileFilter) != 0) continue;
        const int rc = list->append(static_cast<IKTFolderSync*>(sync.get()));
        if (rc != 0) return rc;
    }
    *out = list.release();
    return 0;
}

int KTVFSFolderSyncManager::deleteFolderSync(const char* id, const char* subDevFilter) {
    KTRef<IKTFolderSync> sync;
    const int rc = getFolderSync(sync.put(), id, subDevFilter);
    if (rc != 0) return rc;
    // The reference from the lookup keeps the sync alive through the deletion.
    return deleteFolderSync(sync.get());
}

// Waits for a running sync, so it must not be called on the worker.
int KTVFSFolderSyncManager::deleteFolderSync(IKTFolderSync* face) {
    if (!face) return ZR_EINVAL;
    KTRef<KTVFSFolderSync> sync;
    {
        ZRMutexLock lock(mutex_);
        for (auto it = syncs_.begin(); it != syncs_.end(); ++it) {
            // Both sides are compared as the same interface type; the object's other interfaces
            // may have other addresses.
            if (static_cast<IKTFolderSync*>(it->get()) != face) continue;
            // Out of the table first, so that neither a timer's later round nor store() below sees
            // the sync any more.
            sync = std::move(*it);
            syncs_.erase(it);
            break;
        }
    }
    if (!sync) return ZR_ENOENT;
    // Called without mutex_: it waits for the run to end, and tasks on the worker may need the
    // table meanwhile.
    sync->detach();
    return store();
}

// Switching off ends the going runs one after the other and waits for each, so it must not be
// called on the worker. isOnline reads the flag too and refuses runs that start later. Switching
// on queues nothing itself; the timers and new changes bring the syncs back.
int KTVFSFolderSyncManager::setEnabled(int enabled) {
    enabled_.store(enabled != 0);
    if (!enabled)
        for (auto& sync : snapshot()) sync->abort();
    return 0;
}

// Has to be called before the last reference is dropped, by someone who holds one. Later calls
// return 0 at once, and may do so before the first has finished waiting. It waits for going runs
// and so must not be called on the worker.
int KTVFSFolderSyncManager::shutdown() {
    std::vector<KTRef<KTVFSFolderSync>> syncs;
    zrevent_s* timers[2] = {nullptr, nullptr};
    {
        ZRMutexLock lock(mutex_);
        if (shutDown_) return 0;
        shutDown_ = true;
        // Everything is moved out under the lock and taken apart after it, so nothing below runs
        // with mutex_ held. The settings file is not written, and so the syncs are there again at
        // the next start.
        syncs.swap(syncs_);
        credentials_.clear();
        timers[0] = retryTimer_;
        timers[1] = fullTimer_;
        retryTimer_ = fullTimer_ = nullptr;
    }
    // Timers go before the syncs, so that no later tick queues work for a sync being detached.
    for (zrevent_s* timer : timers) {
        if (!timer) continue;
        zrem__removeEvent(timer, 0);
        // The manager's own reference to the event; the one the timer holds on the manager is
        // given back by onTimerRemoved.
        zrevent__dnref(timer);
    }
    for (auto& sync : syncs) sync->detach();
    return 0;
}

}  // namespace

// Makes a manager that is ready for use and hands over one reference. The caller must call
// shutdown before releasing it. On failure *out is null.
int KTVFSFolderSyncManager__new(IKTFolderSyncManager** out, IKTVFS* vfs, IKTVFSManager* vfsManager,
                                IKTVFSBackgroundQueue* queue, const KTFolderSyncSettings& settings,
                                zrem_s* em) {
    if (!out) return ZR_EINVAL;
    *out = nullptr;
    if (!vfs || !vfsManager || !queue || !em) return ZR_EINVAL;
    KTRef<KTVFSFolderSyncManager> manager(
        new (std::nothrow) KTVFSFolderSyncManager(vfs, vfsManager, queue, settings, em));
    if (!manager) return ZR_ENOMEM;
    const int rc = manager->init();
    if (rc != 0) {
        // Letting go of the pointer is not enough here: timers and init tasks from a partly
        // finished init hold references to the manager.
        manager->shutdown();
        return rc;
    }
    *out = manager.release();
    return 0;
}
