// The service manager: shared folders as exported catalogue services, kept across starts.
#include "client/ktcore/ktcoremgr.h"

#include <cstring>

#include "catalogue/ktvfs_fsdb.h"
#include "core/ktevent.h"
#include "core/ktmap.h"
#include "core/ktproperties_posix.h"
#include "core/ktstr.h"
#include "media/ktvfs_xcodebg.h"
#include "net/ktrpcevtsrv.h"
#include "runtime/ktfile.h"
#include "runtime/zrcodec.h"
#include "runtime/zrerror.h"
#include "runtime/zrlog.h"
#include "runtime/zrwin32.h"

namespace {

// Turns folders into catalogues exported through the multiplexer and remembers each export as a
// record in byPath_ and byId_, with pathOrder_ keeping the order of adding. Creation starts a job
// on the pool that reads the "vfsdir" values of the property store and feeds them to addService;
// saveFolders and shutdown write the list back. The mutex guards tables, flags and settings, while
// catalogue and multiplexer work is done outside it on records held by a reference. The manager's
// own lifetime is shared with the timer and the restore job, which each hold a reference.
const char kTag[] = "KTPMGR";
const char kDiskFile[] = ".xjid";

// A fresh disk id: 16 random bytes in unpadded URL-safe Base64 (22 characters).
void makeDiskId(char* out, size_t room) {
    // 16 bytes are 128 bits, which at 6 bits a character make 22 characters, so the buffer needs
    // at least 23 bytes. A failed encoding leaves an empty string.
    uint8_t uuid[16];
    zruuid__generate(nullptr, uuid);
    int n = zrbase64__encode(uuid, sizeof uuid, out, room, ZRBASE64_NOPAD | ZRBASE64_URL);
    out[n > 0 ? n : 0] = '\0';
}

// A code of 0 means that there is nothing to tell; addService tests it before it posts.
struct PendingMessage {
    int code = 0;
    std::string text;
};

// Accepts anything that can be examined, a plain file included. It only helps restore to find
// where a path begins; addService makes the stricter test with isFolderPath.
bool pathExists(const std::string& path) {
    zrfile_stat_s st;
    return zrfile__statMs(path.c_str(), &st) == 0;
}

// A folder is shared by the absolute path of an existing folder: a relative path would name
// another folder from another working folder, and anything else has no catalogue to serve.
bool isFolderPath(const char* path) {
    KTFile_stat_s st;
    // 0xF000: the type bits of the mode word (a device's or a socket's share the folder bit).
    return path[0] == '/' && KTFile__stat(path, &st) == 0 && (st.mode & 0xF000) == KTFILE_MODE_DIR;
}

// Lets a catalogue stop its scans and queued work before its last reference goes.
void stopVFS(IKTVFS* vfs) {
    KTRef<IKTVFSStateManagement> state;
    if (vfs && state.query(vfs, KTTYPE_IID_IKTVFSSTATEMANAGEMENT) == 0) state->notifyVFSShutdown();
}

// The catalogues' scans reach the clients of the event server.
class ScanAnnouncer final : public IKTVFSFSDBAnnouncer {
  public:
    void announce(const char* deviceId, const char* serviceId, const char* domain) override {
        KTRPCEventServer__postStrings(deviceId, serviceId, domain, nullptr);
    }
};
// The object has no state and static lifetime, so one instance can be lent to every catalogue made
// here.
ScanAnnouncer g_scanAnnouncer;

}  // namespace

// ---- record ----------------------------------------------------------------------------------

KTPluggedVFSData::KTPluggedVFSData(const char* id, IKTSVCMuxService* service, IKTVFS* vfs,
                                   const char* path, const char* name)
    : service_(KTRef<IKTSVCMuxService>::retain(service)),
      vfs_(KTRef<IKTVFS>::retain(vfs)),
      path_(path ? path : ""),
      name_(name ? name : "") {
    KTStr__copyOut(id_, sizeof id_, id, -1);
}

int KTPluggedVFSData::getifc(unsigned iid, void** out) {
    if (iid == KTTYPE_IID_IKTOBJ) return KTObj__answer(obj(), out);
    return ZR_ENOENT;
}

int KTPluggedVFSData::getService(IKTSVCMuxService** out) {
    if (!service_ || !out) return ZR_ENOENT;
    *out = KTRef<IKTSVCMuxService>::retain(service_.get()).release();
    return 0;
}

int KTPluggedVFSData::getVFS(IKTVFS** out) {
    // A record may have no catalogue: addService makes such records for a repair and after a
    // failure it reports as an unsupported filesystem. Callers must be ready for ZR_ENOENT here
    // even though the service exists.
    if (!vfs_ || !out) return ZR_ENOENT;
    *out = KTRef<IKTVFS>::retain(vfs_.get()).release();
    return 0;
}

int KTPluggedVFSData::getHTTPBinding(IKTHTTPServerHandler**) {
    return ZR_ENOTIMPL;
}

int KTPluggedVFSData::getDetails(IKTExportedService** out) {
    if (out) *out = nullptr;
    return 0;
}

// ---- manager ---------------------------------------------------------------------------------

int KTCoreManager__new(KTCoreManager** out, IKTObj* hotPlug, IKTSVCMultiplex* mux,
                       IKTVFSBackgroundQueue* queue, IKTObj* networkManager, zrem_s* em,
                       zrtp_s* pool, IKTSVCNode* node, const KTCoreManagerSettings* settings) {
    if (!out) return ZR_EINVAL;
    *out = nullptr;
    if (!mux || !pool || hotPlug || networkManager) {
        zrlog__print(kTag, ZRLOG_ERROR,
                     "manager needs a multiplexer and a pool, and no hot-plug "
                     "source or network manager on this platform\n");
        return ZR_EINVAL;
    }
    KTRef<KTCoreManager> mgr(new KTCoreManager());
    zrlog__print(kTag, ZRLOG_VERBOSE4, "@@@@ CONSTRUCTING %p\n", static_cast<void*>(mgr.get()));
    mgr->mux_ = KTRef<IKTSVCMultiplex>::retain(mux);
    mgr->queue_ = KTRef<IKTVFSBackgroundQueue>::retain(queue);
    if (queue) {
        // Scans and media work of every catalogue go through it.
        KTVFSBGXcode__new(mgr->policy_.put(), queue, settings ? &settings->media : nullptr);
    }
    mgr->em_ = em;
    mgr->pool_ = pool;
    if (settings) mgr->settings_ = *settings;
    if (zrmutex__new_named(&mgr->mutex_, "ktcore_mgr:671") != 0) return ZR_ENOMEM;
    // From here on other objects can reach the manager, so the mutex, the pool and the settings
    // have to be in place before. The result is remembered so that shutdown unregisters only what
    // was registered.
    mgr->registered_ = mux->registerFeatureFactory(
                           "manager", static_cast<IKTSVCFeatureFactory*>(mgr.get()), 0) == 0;
    mgr->flags_ = 0;
    mgr->provisioningFlags_ = 0;
    mux->setServiceCommandHandler(static_cast<IKTServiceCommandHandler*>(mgr.get()));
    if (node) {
        mgr->node_ = KTRef<IKTSVCNode>::retain(node);
        node->addEventListener(static_cast<IKTServiceEventListener*>(mgr.get()));
    }

    // Disk events go on to the long-poll clients; the bus holds the manager until shutdown.
    mgr->subscribed_ = KTEvent__subscribe(&KTEVENT_TOPIC_DISK_FULL,
                                          static_cast<IKTEventSink*>(mgr.get()), 0) == 0 &&
                       KTEvent__subscribe(&KTEVENT_TOPIC_DISK_ERROR,
                                          static_cast<IKTEventSink*>(mgr.get()), 0) == 0;

    // The restore holds its own reference until it has run. The feature-pack check runs first
    // in the same job, so that the settings handed in right after creation count and the call
    // to kthelper never holds up the engine's start.
    mgr->restorePending_ = true;
    mgr->upref();
    bool queued = false;
    if (em) {
        // The timer holds a reference of its own until its remove callback has run: the restore
        // job it queues may finish, and the owner let go, while the timer's callbacks still run.
        mgr->upref();
        queued = zrem__newEventEx(em, &mgr->timer_, "PMGR-MNTS", ZREVENT_TYPE_TIMER, ZREVENT_TIME,
                                  0, ZRSOCKET_INVALID, &KTCoreManager::onTimer, mgr.get(),
                                  &KTCoreManager::onTimerRemoved) == 0;
        // Only the timer's own reference is given back here; the one for the restore goes in
        // restoreFinished below, which also releases anyone waiting for the restore.
        if (!queued) {
            mgr->timer_ = nullptr;
            mgr->dnref();
        }
    } else {
        mgr->restoreQueued_ = true;
        queued = zrtp__doworkEx(pool, &KTCoreManager::runRestore, &KTCoreManager::dropRestore,
                                mgr.get()) == 0;
    }
    if (!queued) {
        zrlog__print(kTag, ZRLOG_ERROR, "cannot queue the restore of the shared folders\n");
        mgr->restoreFinished();
    }
    *out = mgr.release();
    return 0;
}

KTCoreManager::~KTCoreManager() {
    zrlog__print(kTag, ZRLOG_VERBOSE4, "@@@@ DESTROYING %p\n", static_cast<void*>(this));
    // An owner may have shut the manager down already; the call then returns at the shutDown_
    // test. The mutex is destroyed afterwards because shutdown locks it.
    shutdown();
    if (mutex_) zrmutex__destroy(mutex_);
}

int KTCoreManager::getifc(unsigned iid, void** out) {
    if (iid == KTTYPE_IID_IKTOBJ) return KTObj__answer(obj(), out);
    return ZR_ENOENT;
}

// addService copies settings_ when it begins, so new values count for folders added later. The
// media part takes effect sooner, because it goes straight to the policy object that the
// catalogues share.
void KTCoreManager::setSettings(const KTCoreManagerSettings& settings) {
    {
        ZRMutexLock lock(mutex_);
        settings_ = settings;
    }
    if (policy_) policy_->setSettings(settings.media);
}

// Replaces the media part alone, so that the device id and the other values used by later exports
// stay as they are.
void KTCoreManager::setMediaSettings(const KTVFSBGXcodeSettings& settings) {
    {
        ZRMutexLock lock(mutex_);
        settings_.media = settings;
    }
    if (policy_) policy_->setSettings(settings);
}

int KTCoreManager::onTimer(zrevent_s* event, int, uint32_t, int, void*) {
    auto* mgr = static_cast<KTCoreManager*>(event->data);
    // The restore reference moves from the timer to the pool job.
    mgr->restoreQueued_ = true;
    // The flag is set before queueing because shutdown may remove the timer at any moment: if
    // onTimerRemoved still saw it unset, it would drop the reference that the queued job relies
    // on.
    if (zrtp__doworkEx(mgr->pool_, &KTCoreManager::runRestore, &KTCoreManager::dropRestore, mgr) !=
        0) {
        zrlog__print(kTag, ZRLOG_ERROR, "cannot queue the restore of the shared folders\n");
        // With the flag cleared again, the removal callback ends the restore in the job's place,
        // so the reference is returned and waiters wake.
        mgr->restoreQueued_ = false;
    }
    // shutdown makes the same swap under the mutex, so just one of the two gets the handle and
    // drops it. It is held in a local variable because the manager may be gone once the event is
    // removed.
    zrevent_s* handle = nullptr;
    {
        ZRMutexLock lock(mgr->mutex_);
        std::swap(handle, mgr->timer_);
    }
    zrem__removeEvent(event, 0);
    if (handle) zrevent__dnref(handle);
    return 0;
}

// Reached both after the timer fired and when shutdown removes it early. If a job was queued, only
// the timer's reference goes here; otherwise the restore's reference goes first, through
// restoreFinished, and the timer's after it.
void KTCoreManager::onTimerRemoved(void* data) {
    auto* mgr = static_cast<KTCoreManager*>(data);
    if (!mgr->restoreQueued_) mgr->restoreFinished();
    mgr->dnref();
}

int KTCoreManager::runRestore(void* arg) {
    auto* mgr = static_cast<KTCoreManager*>(arg);
    mgr->checkFeaturePack();
    mgr->restore();
    // This gives up the job's reference, so the manager must not be touched afterwards.
    mgr->restoreFinished();
    return 0;
}

void KTCoreManager::dropRestore(void* arg) {
    static_cast<KTCoreManager*>(arg)->restoreFinished();
}

void KTCoreManager::restoreFinished() {
    {
        // The flag changes under the mutex that the waiter's test uses, so a wake-up cannot slip
        // in between test and wait. Dropping the reference comes last: it may destroy the manager,
        // and the condition with it.
        std::lock_guard<std::mutex> lock(restoreMutex_);
        restorePending_ = false;
    }
    restoreCond_.notify_all();
    dnref();
}

void KTCoreManager::TEST_waitForRestore() {
    std::unique_lock<std::mutex> lock(restoreMutex_);
    // Also returns when the restore was dropped or could not be queued, since those paths end in
    // restoreFinished as well. The caller needs a reference of its own during the wait.
    restoreCond_.wait(lock, [this] { return !restorePending_; });
}

void KTCoreManager::restore() {
    KTRef<KTProperties> store;
    if (KTProperties__getInstance(store.put()) != 0) return;
    // Each slot stands alone: a missing value, or one without a comma, is skipped and the later
    // slots are still read.
    for (int n = 0; n < KTCOREMGR_MAX_FOLDERS; ++n) {
        char key[16];
        snprintf(key, sizeof key, "vfsdir%d", n);
        char value[KTCOREMGR_VALUE_MAX + 1];
        if (store->getString(key, value, sizeof value) < 0) continue;
        const std::string text(value);
        size_t comma = text.rfind(',');
        if (comma == std::string::npos) continue;
        // A path may hold commas itself: when the part after the last comma does not exist,
        // earlier commas are tried, so such a share is not lost.
        size_t split = comma;
        // Example: for "Pics,/srv/a,b" the part after the last comma is "b"; if that does not
        // exist, the next try is "/srv/a,b", and if that exists the name becomes "Pics". When no
        // part exists, the split stays at the last comma and the entry is reported as missing
        // below.
        for (size_t at = comma; at != std::string::npos;
             at = at == 0 ? std::string::npos : text.rfind(',', at - 1)) {
            if (pathExists(text.substr(at + 1))) {
                split = at;
                break;
            }
        }
        const std::string name = text.substr(0, split);
        const std::string path = text.substr(split + 1);
        if (!pathExists(path)) {
            zrlog__print(kTag, ZRLOG_ERROR,
                         "[%s] Filesystem path missing, removing: \"%s\", \"%s\"\n", key,
                         name.c_str(), path.c_str());
            continue;
        }
        // The result is not looked at, so one folder that cannot be exported does not keep the
        // following ones from being restored.
        addService(path.c_str(), nullptr, 0, name.c_str(), nullptr);
    }
}

// Checks the path, settles the disk id, makes the catalogue, exports the service, stores the
// record and then posts messages. A nonzero answer does not always mean that nothing was exported:
// when only the catalogue failed, the service still exists, *out is filled and the catalogue's
// error is returned. Callers that need to know must look at *out.
int KTCoreManager::addService(const char* path, IKTObj* disk, unsigned flags, const char* name,
                              IKTPluggedVFSData** out) {
    if (out) *out = nullptr;
    if (disk) {
        zrlog__print(kTag, ZRLOG_WARNING, "disk services need a hot-plug source: %d (%s)\n",
                     ZR_ENOTIMPL, zrerror__name(ZR_ENOTIMPL));
        return ZR_ENOTIMPL;
    }
    if (!path || !*path) return ZR_EINVAL;
    if (!isFolderPath(path)) {
        zrlog__print(kTag, ZRLOG_WARNING, "Not an existing folder's absolute path: %s\n", path);
        return ZR_EINVAL;
    }
    KTCoreManagerSettings settings;
    {
        ZRMutexLock lock(mutex_);
        if (shutDown_) return ZR_EBUSY;
        if (byPath_.count(path)) {
            zrlog__print(kTag, ZRLOG_WARNING, "folder already exported: %s\n", path);
            return ZR_EEXIST;
        }
        // The copy lets the slow work below run without the mutex, and a concurrent setSettings
        // cannot change the values halfway through an export.
        settings = settings_;
    }
    char serviceName[KTCOREMGR_NAME_MAX + 1] = {0};
    if (name) KTStr__copyOut(serviceName, sizeof serviceName, name, -1);
    const char* type = KTSVCMUX_TYPE_PLUGFS;
    const char* fsType = "";

    KTRef<KTURL> url;
    if (KTURL__newFromPath(url.put(), path) == 0 &&
        KTURL__isOnVirtualDrive(url.get(), settings.url)) {
        zrlog__print(kTag, ZRLOG_WARNING, "Not allowing exporting Quillbox Drive path: %s\n", path);
        return ZR_EINVAL;
    }

    // Both "/srv/a" and "/srv/a/" give "/srv/a/.xjid". As the id lies inside the folder, it stays
    // the same when the folder is moved or exported again. The path is known not to be empty,
    // which back() requires.
    std::string file(path);
    if (file.back() != '/') file += '/';
    file += kDiskFile;
    char diskId[KTCOREMGR_ID_FIELD] = {0};
    KTRef<KTPropertiesPOSIX> diskStore;
    KTPropertiesPOSIX__newForFile(diskStore.put(), file.c_str(), 0, nullptr);
    if (diskStore && diskStore->getString("diskid", diskId, sizeof diskId) > 0) {
        // kept from an earlier start
    } else {
        makeDiskId(diskId, sizeof diskId);
        // If the id cannot be stored, as in a folder that cannot be written, the export goes on
        // with an id that lasts for this export only; the next one draws another. Resetting
        // diskStore keeps the steps below from using it.
        if (!diskStore || diskStore->setString("diskid", diskId) != 0) {
            zrlog__print(kTag, ZRLOG_WARNING, "Failed to load or create disk property file: %s\n",
                         file.c_str());
            diskStore.reset();
        }
    }
    // A service name stored in the folder takes precedence over the argument. The record below
    // still gets the argument, so that is the name written to the "vfsdir" values.
    if (diskStore) diskStore->getString("servicename", serviceName, sizeof serviceName);
    zrlog__print(kTag, ZRLOG_INFO, "   -- Disk ID: %s\n", diskId);

    int status = 0;
    PendingMessage message;
    KTRef<KTVFSFSDB> vfs;
    // A repair export gets no catalogue at all: the service appears with a message saying that a
    // repair is under way, and status stays 0.
    if (!(flags & KTCOREMGR_ADD_REPAIR)) {
        KTRef<KTProperties> process;
        KTProperties__getInstance(process.put());
        KTVFSFSDBSettings fs;
        fs.basePath = path;
        // New catalogues keep the case of names in their ids on this platform.
        fs.flags = (flags & KTCOREMGR_ADD_REBUILD) ? KTVFSFSDB_FLAG_REBUILD : 0;
        fs.workerPool = pool_;
        fs.deviceId = settings.deviceId.c_str();
        fs.diskId = diskId;
        fs.queue = queue_.get();
        fs.hooks = policy_.get();
        fs.announcer = &g_scanAnnouncer;
        fs.childCountScanPeriodMs = settings.childcountscanperiodms;
        fs.diskProperties = diskStore.get();
        fs.processProperties = process.get();
        status = KTVFSFSDB__new(vfs.put(), fs);
        if (status != 0) {
            zrlog__print(kTag, ZRLOG_WARNING, "Failed to create VFS on disk: %s: %d %s\n", path,
                         status, zrerror__name(status));
            char text[256];
            // A read-only or full disk leaves in vfs whatever the creation produced, and that is
            // exported along with the message. With other errors vfs is emptied, so the service is
            // exported without a catalogue.
            if (status == ZR_EROFS) {
                snprintf(text, sizeof text, "Read-only Filesystem [%s]: %d [%s]", fsType, status,
                         zrerror__name(status));
                message = {KTCOREMGR_MSG_READONLY, text};
            } else if (status == ZR_ENOSPC) {
                message = {KTCOREMGR_MSG_NOSPACE, ""};
            } else {
                snprintf(text, sizeof text, "Unsupported Filesystem [%s]: %d [%s]", fsType, status,
                         zrerror__name(status));
                message = {KTCOREMGR_MSG_UNSUPPORTED, text};
                vfs.reset();
            }
        }
    }

    // The folder's queue commands act on this catalogue; its service's feature finds them when
    // the export makes it.
    KTRef<KTVFSBGXcodeAPI> queueHooks;
    if (vfs && policy_ && policy_->createAPI(vfs.get(), queueHooks.put()) == 0)
        vfs->setQueueHooks(queueHooks.get());
    KTRef<IKTSVCMuxService> service;
    mux_->exportVFSService(service.put(), type, diskId, serviceName,
                           vfs ? static_cast<IKTVFS*>(vfs.get()) : nullptr, diskStore.get());
    if (!service) {
        zrlog__print(kTag, ZRLOG_WARNING, "Failed to export service on disk: [%s] %s\n", diskId,
                     path);
        // No record exists yet, so nothing has to be taken out of the tables; just the catalogue
        // must be stopped before its reference ends with this function.
        stopVFS(vfs.get());
        return ZR_EFAULT;
    }

    KTRef<KTPluggedVFSData> record(new KTPluggedVFSData(
        diskId, service.get(), vfs ? static_cast<IKTVFS*>(vfs.get()) : nullptr, path, name));
    {
        ZRMutexLock lock(mutex_);
        // The tables hold plain pointers, so each entry's reference is counted by hand: one for
        // byPath_ and one for byId_. removeLocked drops them again.
        record->upref();
        byPath_[path] = record.get();
        pathOrder_.push_back(path);
        record->upref();
        byId_[diskId] = record.get();
    }

    std::vector<PendingMessage> messages;
    // The two cases exclude each other, since a repair skips the catalogue and so cannot have a
    // creation error.
    if (flags & KTCOREMGR_ADD_REPAIR) {
        char text[128];
        snprintf(text, sizeof text, "Repairing Filesystem [%s]", fsType);
        messages.push_back({KTCOREMGR_MSG_REPAIRING, text});
    } else if (message.code) {
        messages.push_back(message);
    }
    for (const PendingMessage& m : messages) {
        KTRef<KTMap> details(KTMap__new("SVCMSG", 0, 0, nullptr));
        if (details) details->setStringAtKey("XJ:FSTYPE", fsType, 0);
        zrlog__print(kTag, ZRLOG_WARNING, "  -- Appending Service Message: %d %s\n", m.code,
                     m.text.c_str());
        service->postMessage(m.code, m.text.c_str(), details ? details->obj() : nullptr);
    }
    // The flags are read under the mutex but sent after it is released. A service under repair is
    // not sent them.
    if (!(flags & KTCOREMGR_ADD_REPAIR)) {
        uint32_t provisioning;
        {
            ZRMutexLock lock(mutex_);
            provisioning = provisioningFlags_;
        }
        sendProvFlags(service.get(), provisioning);
    }
    // A repair message counts as well, so adding a folder for repair also posts the disk error
    // event, with the disk id as its value.
    if (!messages.empty()) {
        KTRef<KTStrHeap> value(new KTStrHeap(diskId));
        KTEvent__post(0, &KTEVENT_TOPIC_DISK_ERROR, value->obj(), nullptr);
    }
    if (out) *out = record.release();
    return status;
}

// Takes `record` out of both tables; the caller holds the mutex and gets the tables' references
// back as one (the other is dropped here).
int KTCoreManager::removeLocked(KTPluggedVFSData* record) {
    // Both tables' references are dropped in this function, so the caller must hold one of its
    // own; without it the record could be destroyed before its id is read below. The search
    // compares records, not paths, so another record is not removed by mistake.
    for (auto it = byPath_.begin(); it != byPath_.end(); ++it) {
        if (it->second == record) {
            for (auto p = pathOrder_.begin(); p != pathOrder_.end(); ++p) {
                // pathOrder_ is cleaned before byPath_, because the path compared here belongs to
                // the entry about to be erased. The two must list the same paths: saveFolders and
                // shutdown look up each ordered path without testing for absence.
                if (*p == it->first) {
                    pathOrder_.erase(p);
                    break;
                }
            }
            byPath_.erase(it);
            record->dnref();
            break;
        }
    }
    auto id = byId_.find(record->getId());
    if (id != byId_.end() && id->second == record) {
        byId_.erase(id);
        record->dnref();
    }
    return 0;
}

int KTCoreManager::dropRecord(KTRef<KTPluggedVFSData> record) {
    // Runs without the mutex, on a record already out of the tables. The service is withdrawn
    // first and the catalogue stopped second, so the multiplexer no longer offers a catalogue that
    // is shutting down. A failed withdrawal is logged and does not prevent the stop.
    if (mux_ && mux_->unexportVFSService(record->getId()) != 0)
        zrlog__print(kTag, ZRLOG_WARNING, "Failed to unexport service on disk: %s\n",
                     record->getId());
    stopVFS(record->vfs());
    return 0;
}

int KTCoreManager::removeService(const char* path) {
    if (!path) return ZR_ENOENT;
    KTRef<KTPluggedVFSData> record;
    {
        ZRMutexLock lock(mutex_);
        auto it = byPath_.find(path);
        if (it == byPath_.end()) return ZR_ENOENT;
        // This reference has to be taken before removeLocked, which drops those of the tables.
        record = KTRef<KTPluggedVFSData>::retain(it->second);
        removeLocked(record.get());
    }
    return dropRecord(std::move(record));
}

int KTCoreManager::unexportService(const char* id) {
    if (!id) return ZR_ENOENT;
    KTRef<KTPluggedVFSData> record;
    {
        // Lookup and removal form one step under the mutex: if two threads withdraw the same id,
        // one gets the record and the other ZR_ENOENT.
        ZRMutexLock lock(mutex_);
        auto it = byId_.find(id);
        if (it == byId_.end()) return ZR_ENOENT;
        record = KTRef<KTPluggedVFSData>::retain(it->second);
        removeLocked(record.get());
    }
    return dropRecord(std::move(record));
}

// The path must be spelled as it was given to addService, since the table compares text: a folder
// added as "/srv/a" is not found as "/srv/a/". Without out, the call just tells whether the folder
// is exported.
int KTCoreManager::findByPath(IKTPluggedVFSData** out, const char* path) {
    if (out) *out = nullptr;
    if (!path) return ZR_ENOENT;
    ZRMutexLock lock(mutex_);
    auto it = byPath_.find(path);
    if (it == byPath_.end()) return ZR_ENOENT;
    if (out) *out = KTRef<KTPluggedVFSData>::retain(it->second).release();
    return 0;
}

int KTCoreManager::findById(IKTPluggedVFSData** out, const char* id) {
    if (out) *out = nullptr;
    if (!id) return ZR_ENOENT;
    ZRMutexLock lock(mutex_);
    auto it = byId_.find(id);
    if (it == byId_.end()) return ZR_ENOENT;
    // The reference is taken while the mutex is held; otherwise a removal on another thread could
    // free the record before the caller has it.
    if (out) *out = KTRef<KTPluggedVFSData>::retain(it->second).release();
    return 0;
}

int KTCoreManager::reindexService(const char* id) {
    KTRef<IKTPluggedVFSData> found;
    if (findById(found.put(), id) != 0) return ZR_ENOENT;
    // The cast holds because byId_ contains only records of this class.
    auto* record = static_cast<KTPluggedVFSData*>(found.get());
    const std::string path = record->getPath() ? record->getPath() : "";
    const std::string name = record->name();
    // The old export must go first, or addService would answer ZR_EEXIST for the same path. The id
    // normally survives because it is read back from the folder's file, but the folder moves to
    // the end of pathOrder_.
    int rc = unexportService(id);
    if (rc != 0) return rc;
    return addService(path.c_str(), nullptr, KTCOREMGR_ADD_REBUILD,
                      name.empty() ? nullptr : name.c_str(), nullptr);
}

int KTCoreManager::writeFolders(const std::vector<KTRef<KTPluggedVFSData>>& records) {
    KTRef<KTProperties> store;
    int rc = KTProperties__getInstance(store.put());
    if (rc != 0) return rc;
    int n = 0;
    for (const auto& record : records) {
        // Every folder with a name is kept, with or without a working catalogue: a catalogue that
        // failed for a passing reason must not cost the user the share at the next start.
        if (!record->getPath() || record->name().empty() || n >= KTCOREMGR_MAX_FOLDERS) continue;
        char key[16];
        // The number grows only for records that are written, so the slots have no gaps: of three
        // records whose second has no name, the first gets "vfsdir0" and the third "vfsdir1".
        snprintf(key, sizeof key, "vfsdir%d", n++);
        char value[KTCOREMGR_VALUE_MAX + 1];
        snprintf(value, sizeof value, "%s,%s", record->name().c_str(), record->getPath());
        store->setString(key, value);
    }
    // The remaining slots are set to null so that entries of an earlier, longer list do not come
    // back at the next restore.
    for (; n < KTCOREMGR_MAX_FOLDERS; ++n) {
        char key[16];
        snprintf(key, sizeof key, "vfsdir%d", n);
        store->setString(key, nullptr);
    }
    return 0;
}

int KTCoreManager::saveFolders() {
    std::vector<KTRef<KTPluggedVFSData>> records;
    {
        ZRMutexLock lock(mutex_);
        // Following pathOrder_ keeps the folders in the order of adding across restarts. The
        // references keep the records alive while the store is written without the mutex.
        for (const std::string& path : pathOrder_)
            records.push_back(KTRef<KTPluggedVFSData>::retain(byPath_[path]));
    }
    return writeFolders(records);
}

int KTCoreManager::shutdown() {
    std::vector<KTRef<KTPluggedVFSData>> records;
    std::vector<KTRef<KTPluggedVFSData>> plugins;
    KTRef<IKTSVCNode> node;
    zrevent_s* timer = nullptr;
    {
        ZRMutexLock lock(mutex_);
        // Later calls return at once, even if the first one is still at work on another thread.
        if (shutDown_) return 0;
        shutDown_ = true;
        node = std::move(node_);
        std::swap(timer, timer_);
    }
    // A restore that never started gives its reference back through the timer's removal.
    if (timer) {
        zrem__removeEvent(timer, 0);
        zrevent__dnref(timer);
    }
    zrlog__print(kTag, ZRLOG_VERBOSE4, "@@@@ SHUTTING DOWN %p\n", static_cast<void*>(this));
    if (subscribed_) {
        KTEvent__unsubscribe(&KTEVENT_TOPIC_DISK_FULL, static_cast<IKTEventSink*>(this));
        KTEvent__unsubscribe(&KTEVENT_TOPIC_DISK_ERROR, static_cast<IKTEventSink*>(this));
        subscribed_ = false;
    }
    // The sources of new calls are cut off before the tables are emptied: first the event bus,
    // then the node, then the multiplexer.
    if (node) node->removeEventListener(static_cast<IKTServiceEventListener*>(this));
    if (mux_) {
        mux_->setServiceCommandHandler(nullptr);
        if (registered_)
            mux_->unregisterFeatureFactory("manager", static_cast<IKTSVCFeatureFactory*>(this));
    }
    {
        ZRMutexLock lock(mutex_);
        for (const std::string& path : pathOrder_)
            records.push_back(KTRef<KTPluggedVFSData>::retain(byPath_[path]));
        // Removal needs a second loop because it erases from pathOrder_, which the first loop
        // walks through.
        for (auto& record : records) removeLocked(record.get());
        // What is left are plug-in services: they are unexported, never saved as shares.
        for (auto& [id, record] : byId_) plugins.push_back(KTRef<KTPluggedVFSData>(record));
        // The entries' references have moved into plugins without being counted again, so clearing
        // the table drops none.
        byId_.clear();
    }
    // The list is written from the collected records, since the tables are empty by now;
    // saveFolders would find nothing to save.
    writeFolders(records);
    for (auto& record : records) dropRecord(record);
    for (auto& record : plugins) dropRecord(record);
    records.clear();
    plugins.clear();
    // The multiplexer is let go last because dropRecord needs it to withdraw the services.
    queue_.reset();
    mux_.reset();
    return 0;
}

uint32_t KTCoreManager::getFlags() {
    ZRMutexLock lock(mutex_);
    return flags_;
}

int KTCoreManager::setFlags(uint32_t value, uint32_t mask) {
    std::vector<KTRef<IKTCoreManagerFlagListener>> listeners;
    uint32_t previous;
    {
        ZRMutexLock lock(mutex_);
        previous = flags_;
        // Only bits in the mask change: with flags 5, value 2 and mask 3 the result is (2 & 3) |
        // (5 & ~3) = 2 | 4 = 6. If the result equals the old flags, no listener is told.
        flags_ = (value & mask) | (previous & ~mask);
        if (flags_ == previous) return 0;
        // The copy holds references, so a listener removed by another thread meanwhile stays alive
        // and may still get this one call. It is passed the previous flags; the new ones come from
        // getFlags.
        listeners = flagListeners_;
    }
    // Told outside the mutex: a listener may call back into the manager.
    for (auto& listener : listeners) listener->onFlagsChanged(1, KTTYPE_INT, int32_t(previous));
    return 0;
}

int KTCoreManager::addFlagListener(IKTCoreManagerFlagListener* listener) {
    if (!listener) return ZR_EINVAL;
    ZRMutexLock lock(mutex_);
    // Duplicates are not filtered: a listener added twice is told twice and has to be removed
    // twice.
    flagListeners_.push_back(KTRef<IKTCoreManagerFlagListener>::retain(listener));
    return 0;
}

int KTCoreManager::removeFlagListener(IKTCoreManagerFlagListener* listener) {
    KTRef<IKTCoreManagerFlagListener> dropped;  // released outside the mutex
    // Locals are destroyed in reverse order, so the lock, declared second, is released before the
    // listener's reference is dropped.
    ZRMutexLock lock(mutex_);
    for (auto it = flagListeners_.begin(); it != flagListeners_.end(); ++it) {
        if (it->get() == listener) {
            dropped = std::move(*it);
            flagListeners_.erase(it);
            return 0;
        }
    }
    return ZR_ENOENT;
}
