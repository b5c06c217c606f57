// The share monitor: pending folders, the quiet-period tick, the notification job, the
// per-service feature with its "share" command, and the cloud notifier.
#include "client/ktcore/ktsharemon.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>

#include "catalogue/ktvfs_fsdb.h"
#include "core/ktrpcgeneric.h"
#include "core/ktsettings.h"
#include "core/kturl.h"
#include "runtime/zrerror.h"
#include "runtime/zrlog.h"
#include "runtime/zrthread.h"
#include "vfs/ktvfs_em.h"

namespace {

const char kTag[] = "SHMON";
const char kConnTag[] = "SHCONN";
const int64_t kNotified = -1;  // all bits set: handed to notification

// A text property of a catalogue object; "" when absent or not a text.
std::string textProperty(IKTMetadataFile* object, const char* name) {
    unsigned tag = KTTYPE_ANY;
    void* value = nullptr;
    if (object->getProperty(name, &tag, &value) != 0) return "";
    if (tag == KTTYPE_STRING) return value ? static_cast<const char*>(value) : "";
    // An object value comes with a reference the caller must drop; without this, reading a
    // property of the wrong type would leak it.
    if (KTTYPE__isObject(tag) && value) static_cast<IKTObj*>(value)->dnref();
    return "";
}

// The four notification switches of a folder.
const char* const kSwitches[] = {"mailnotify", "socialnotif_twitter", "socialnotif_facebook",
                                 "socialnotif_myspace"};

// A switch is on when its text begins with '1'; "0", "true" and an absent property are off. One
// switch is enough, and serviceCommand derives the folder's "share" flag from this answer.
bool anySwitchOn(IKTMetadataFile* folder) {
    for (const char* name : kSwitches)
        if (textProperty(folder, name).starts_with('1')) return true;
    return false;
}

// Accepts only a whole decimal text from 1 to INT_MAX: "5000" gives 5000, while "0", "-5" and
// "10s" give the fallback. The upper bound lets KTShareMonitor__fillSettings narrow the result to
// int without loss.
int64_t readDecimal(KTProperties* store, const char* name, int64_t fallback) {
    const std::string text = KTSettings__text(store, name);
    if (text.empty() || text.size() > 31) return fallback;
    // strtoll sets errno on overflow but does not clear it on success, so a stale error would
    // reject a good value.
    errno = 0;
    char* end = nullptr;
    long long value = strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end || value <= 0 || value > INT_MAX) return fallback;
    return value;
}

// The feature of one service: the "share" command, and the listener of its shared folders.
class KTShareVFSMonitor : public KTObjImpl<IKTVFSEventListener, IKTSVCFeature> {
  public:
    KTShareVFSMonitor(IKTVFS* vfs, const char* serviceId, KTShareMonitor* monitor)
        : vfs_(KTRef<IKTVFS>::retain(vfs)),
          serviceId_(serviceId ? std::string(serviceId).substr(0, KTSHAREMON_SERVICE_ID_MAX) : ""),
          monitor_(KTRef<KTShareMonitor>::retain(monitor)) {
        // May fail and leave em_ empty. The feature then exists but hears nothing: listen and
        // setActive both return at once.
        em_.query(vfs, KTTYPE_IID_IKTVFSEVENTMANAGER);
    }
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTVFSEVENTLISTENER)
            return KTObj__answer(static_cast<IKTVFSEventListener*>(this), out);
        return ZR_EUNSUPP;
    }
    uint32_t getState() override { return 0; }
    // The feature has no state bits. Switching the active bit off (the multiplexer's tear-down)
    // stops the listening all the same: the event manager would otherwise keep the feature, and
    // with it the VFS, alive for good.
    int setState(uint32_t value, uint32_t mask) override {
        // The mask tells which bits the caller means, so a value of 0 without the active bit in
        // the mask changes nothing. Switching the bit on does not start the listening; that takes
        // setActive.
        if ((mask & KTSVCFEATURE_ACTIVE) && !(value & KTSVCFEATURE_ACTIVE)) setActive(0);
        return 0;
    }
    int setActive(int on) override;
    int serviceCommand(const KTRPCMethod_s* method, IKTRPCContext* context, IKTRPCEnvelope* args,
                       IKTRPCEnvelope* result) override;
    void onVFSEvent(IKTVFSEvent* event) override {
        // Events of another kind are ignored. The new file's parent is the folder whose quiet
        // period starts over.
        if (!event || event->getEventMask() != KTVFSEVENT_CREATED) return;
        monitor_->noteNewFile(vfs_.get(), serviceId_.c_str(), event->getParentID());
    }

  private:
    ~KTShareVFSMonitor() override = default;
    void listen(const std::string& folderId, bool on);

    KTRef<IKTVFS> vfs_;
    std::string serviceId_;
    KTRef<KTShareMonitor> monitor_;
    KTRef<IKTVFSEventManager> em_;
    std::mutex mutex_;
    // The folder ids handed to addListener and not yet to removeListener; listen changes it
    // together with the event manager's registration.
    std::set<std::string> listening_;  // guarded by mutex_
};

// Starts or stops hearing one folder and may be repeated freely: the results of insert and erase
// tell whether anything changed, and only then is the event manager called. The lock spans both
// steps, so two threads cannot leave the set and the registrations at odds.
void KTShareVFSMonitor::listen(const std::string& folderId, bool on) {
    if (!em_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    zrlog__print(kTag, ZRLOG_DEBUG2,
                 on ? "Adding event listener for: %s\n" : "Removing event listener for: %s\n",
                 folderId.c_str());
    // Each folder once: a second activation must not make the listener hear a file twice.
    if (on && listening_.insert(folderId).second)
        em_->addListener(folderId.c_str(), KTVFSEVENT_CREATED, this);
    else if (!on && listening_.erase(folderId))
        em_->removeListener(folderId.c_str(), KTVFSEVENT_CREATED, this);
}

int KTShareVFSMonitor::setActive(int on) {
    if (!em_) return 0;
    if (!on) {
        std::set<std::string> folders;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Walks a copy, because listen locks the same non-recursive mutex and erases from the
            // set being walked.
            folders = listening_;
        }
        for (const std::string& id : folders) listen(id, false);
        return 0;
    }
    KTRef<IKTVFSShareManager> shares;
    KTRef<IKTIter> folders;
    // A VFS without a share manager or without a list is no error: the feature stays active with
    // no folders, and serviceCommand can still add some.
    if (shares.query(vfs_.get(), KTTYPE_IID_IKTVFSSHAREMANAGER) != 0 ||
        shares->iterateSharedFiles(folders.put()) != 0 || !folders)
        return 0;
    zrlog__print(kTag, ZRLOG_VERBOSE, "Iterating over shared folders\n");
    unsigned tag = KTTYPE_IID_IKTMETADATAFILE;
    void* value = nullptr;
    while (folders->getNext(&tag, &value) == 0) {
        // Takes over the reference that came with the list element and drops it at the end of the
        // round.
        KTRef<IKTMetadataFile> folder(static_cast<IKTMetadataFile*>(value));
        // getNext may overwrite the tag, so the wanted type is set again before the next step.
        tag = KTTYPE_IID_IKTMETADATAFILE;
        // The list holds every folder that ever carried the flag; unshared ones stay quiet.
        if (folder && folder->getID() && textProperty(folder.get(), "share").starts_with('1'))
            listen(folder->getID(), true);
    }
    return 0;
}

int KTShareVFSMonitor::serviceCommand(const KTRPCMethod_s*, IKTRPCContext*, IKTRPCEnvelope* args,
                                      IKTRPCEnvelope*) {
    // A command without a file id, or for a folder that cannot be found, is answered with 0 and
    // changes nothing.
    const char* fileId = args ? args->getArgument("fileid") : nullptr;
    if (!fileId) return 0;
    KTRef<IKTMetadataFile> folder;
    if (vfs_->getFileByID(args->getArgument("valtoken"), fileId, 0, folder.put()) != 0 || !folder)
        return 0;
    // Read before the switches change, so that only a real transition touches the flag and the
    // listener. With mail on, switching twitter on leaves the folder as it was; switching mail off
    // while the other three are off unshares it.
    const bool wasShared = anySwitchOn(folder.get());
    // One call changes either the mail settings or one social network; "sharevalue" wins when both
    // are given. A missing message clears the stored one.
    if (const char* value = args->getArgument("sharevalue")) {
        const char* message = args->getArgument("autonotify_msg");
        folder->setProperty("mailnotif_msg", message ? message : "");
        if (textProperty(folder.get(), "mailnotify") != value)
            folder->setProperty("mailnotify", value);
    } else if (const char* on = args->getArgument("socialnotif")) {
        const char* network = args->getArgument("network");
        static const char* const kNetworks[] = {"twitter", "facebook", "myspace"};
        for (const char* known : kNetworks) {
            // Property names are built only from the fixed list, so a missing or unknown network
            // changes nothing.
            if (!network || strcmp(network, known) != 0) continue;
            const std::string name = std::string("socialnotif_") + known;
            if (textProperty(folder.get(), name.c_str()) != on)
                folder->setProperty(name.c_str(), on);
        }
    }
    const bool shared = anySwitchOn(folder.get());
    if (shared != wasShared) {
        // The flag is what setActive reads at the next activation, and listen applies the same
        // change at once; the two must move together.
        folder->setProperty("share", shared ? "1" : "0");
        listen(fileId, shared);
    }
    folder->commitChanges(0);
    return 0;
}

// The cloud notifier.
class KTShareConnNotifier : public KTObjImpl<IKTShareNotifier> {
  public:
    // Copies both texts and needs both non-null, which KTShareConnNotifier__new checks first. The
    // URL is parsed only when a folder is due.
    KTShareConnNotifier(const char* deviceId, const char* serviceUrl)
        : deviceId_(std::string(deviceId).substr(0, 36)), serviceUrl_(serviceUrl) {}
    int getifc(unsigned, void**) override { return ZR_EUNSUPP; }
    int getKind() override { return 1; }
    int notifyShare(IKTVFS* vfs, const char* serviceId, const char* folderId) override {
        zrlog__print(kConnTag, ZRLOG_INFO, "NOTIFYING SHARE\n");
        KTRef<IKTMetadataFile> folder;
        // The folder is fetched anew, so its settings count as they are now, after the quiet
        // period, and not as they were when the file arrived.
        if (!vfs || vfs->getFileByID(nullptr, folderId, 0, folder.put()) != 0 || !folder) return 0;
        const std::string mail = textProperty(folder.get(), "mailnotify");
        // Every notifier is told of every due folder. One shared only through a social network
        // switch ends here without a call.
        if (mail.empty() || mail[0] == '0') return 0;
        const std::string message = textProperty(folder.get(), "mailnotif_msg");
        KTRef<KTURL> url;
        KTRef<KTRPCGeneric> rpc;
        // Each step runs only if the one before it succeeded, so the first failure is the code
        // that gets logged.
        int rc = KTURL__newFromString(url.put(), serviceUrl_.c_str());
        if (rc == 0) rc = KTRPCGeneric__new(url.get(), rpc.put());
        // The answer is not looked at, and a failed call is not asked again: the mail is a
        // courtesy, and the next quiet period brings another.
        if (rc == 0)
            rc = KTRPCGeneric__call(rpc.get(), "shareUpdated", "deviceid", deviceId_.c_str(),
                                    "serviceid", serviceId, "fileid", folderId, "mailnotif_msg",
                                    message.c_str(), nullptr);
        if (rc != 0) zrlog__print(kConnTag, ZRLOG_WARNING, "shareUpdated failed: %d\n", rc);
        char now[24];
        // Whole seconds as decimal text: 1500 ms becomes "1".
        snprintf(now, sizeof now, "%d", int(zrtime__getTimeMs() / 1000));
        folder->setProperty("mailnotif_sent", now);
        folder->commitChanges(0);
        return 0;
    }

  private:
    std::string deviceId_;
    std::string serviceUrl_;
};

}  // namespace

int KTShareMonitor__fillSettings(KTProperties* store, KTShareMonitorSettings* out) {
    if (!out) return ZR_EINVAL;
    *out = KTShareMonitorSettings();
    out->eventIntervalMs =
        int(readDecimal(store, "ktsharemon_eventinterval", KTSHAREMON_EVENT_INTERVAL_MS));
    out->notifyDelayMs = readDecimal(store, "ktsharemon_notifydelay", KTSHAREMON_NOTIFY_DELAY_MS);
    zrlog__print(kTag, ZRLOG_VERBOSE, "Event Interval: %d\n", out->eventIntervalMs);
    zrlog__print(kTag, ZRLOG_VERBOSE, "Notify Delay: %d\n", int(out->notifyDelayMs));
    return 0;
}

int KTShareMonitor__new(KTShareMonitor** out, zrem_s* em, zrtp_s* pool,
                        const KTShareMonitorSettings& settings) {
    if (!out) return ZR_EINVAL;
    *out = nullptr;
    if (!pool) return ZR_EINVAL;
    zrlog__print(kTag, ZRLOG_INFO, "Instantiating new Share Monitor!\n");
    *out = new (std::nothrow) KTShareMonitor(em, pool, settings);
    return *out ? 0 : ZR_ENOMEM;
}

int KTShareConnNotifier__new(IKTShareNotifier** out, const char* deviceId, const char* serviceUrl) {
    if (!out) return ZR_EINVAL;
    *out = nullptr;
    if (!deviceId || !serviceUrl) return ZR_EINVAL;
    *out = new (std::nothrow) KTShareConnNotifier(deviceId, serviceUrl);
    return *out ? 0 : ZR_ENOMEM;
}

// Without an event manager the feature could not hear of new files, so such a service is refused
// before a feature is made for it.
int KTShareMonitor::supportsService(IKTSVCMuxService* entry) {
    KTRef<IKTVFS> vfs;
    KTRef<IKTVFSEventManager> em;
    if (!entry || entry->getVFS(vfs.put()) != 0 ||
        em.query(vfs.get(), KTTYPE_IID_IKTVFSEVENTMANAGER) != 0)
        return ZR_EUNSUPP;
    return 0;
}

int KTShareMonitor::createFeature(IKTSVCFeature** out, const KTSVCFeatureFactoryRecord*,
                                  IKTSVCMuxService* entry) {
    if (!out) return ZR_EINVAL;
    *out = nullptr;
    KTRef<IKTVFS> vfs;
    if (!entry || entry->getVFS(vfs.put()) != 0 || !vfs) return ZR_ENOENT;
    KTRef<KTShareVFSMonitor> feature(new (std::nothrow)
                                         KTShareVFSMonitor(vfs.get(), entry->getID(), this));
    if (!feature) return ZR_ENOMEM;
    // Picks up the folders already shared before the caller gets the feature. Folders shared later
    // are added by its serviceCommand.
    feature->setActive(1);
    *out = static_cast<IKTSVCFeature*>(feature.release());
    return 0;
}

int KTShareMonitor::addNotifier(IKTShareNotifier* notifier) {
    if (!notifier) return ZR_EINVAL;
    std::lock_guard<std::mutex> lock(mutex_);
    notifiers_.push_back(KTRef<IKTShareNotifier>::retain(notifier));
    return 0;
}

void KTShareMonitor::noteNewFile(IKTVFS* vfs, const char* serviceId, const char* folderId) {
    if (!vfs || !serviceId || !folderId) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // After shutdown() a late event must not start a new timer, which would hold a reference that
    // nobody is left to release.
    if (shutDown_) return;
    // The timer is started by the first new file, not at construction, so a monitor that hears of
    // none has no timer. If its creation fails, the reference is given back and the next file
    // tries again.
    if (!timer_ && em_) {
        upref();  // the timer's, dropped when it is removed
        if (zrem__newEventEx(em_, &timer_, "SHARE", ZREVENT_TYPE_TIMER, ZREVENT_TIME,
                             settings_.eventIntervalMs, ZRSOCKET_INVALID, &KTShareMonitor::onTimer,
                             this, &KTShareMonitor::onTimerRemoved) != 0) {
            timer_ = nullptr;
            dnref();
        }
    }
    // The service is part of the key, so equal folder ids in two services have separate quiet
    // periods.
    const auto key = std::make_pair(std::string(serviceId).substr(0, KTSHAREMON_SERVICE_ID_MAX),
                                    std::string(folderId).substr(0, KTSHAREMON_FOLDER_ID_MAX));
    // An existing entry is kept and only its time moves, which restarts the quiet period and also
    // rearms a folder already notified. With the default delay, files at 1000000 and 1600000 ms
    // make the folder due at the first tick after 2800000.
    auto [it, added] = pending_.try_emplace(key);
    it->second.lastMs = zrtime__getTimeMs();
    if (added) {
        it->second.vfs = KTRef<IKTVFS>::retain(vfs);
        zrlog__print(kTag, ZRLOG_VERBOSE, "FILE (%s) (%s)\n", key.first.c_str(),
                     key.second.c_str());
    }
}

void KTShareMonitor::tick() {
    std::lock_guard<std::mutex> lock(mutex_);
    const int64_t now = zrtime__getTimeMs();
    zrlog__print(kTag, ZRLOG_VERBOSE2, "EVENT TIMEOUT(%lld)\n", static_cast<long long>(now));
    // While a job runs nothing is marked or queued; folders that have become due keep their times
    // and are found by a later tick.
    if (jobRunning_ || shutDown_) return;
    for (auto& [key, entry] : pending_) {
        zrlog__print(kTag, ZRLOG_VERBOSE, "CONSIDERING SHARE %s (%lld)\n", key.second.c_str(),
                     static_cast<long long>(now - entry.lastMs));
        // Without this test a notified folder would be due again at every tick: its time of -1
        // makes it look quiet for longer than the whole clock.
        if (entry.lastMs == kNotified || entry.lastMs == 0) continue;
        // The delay must be exceeded: with the default, 1200000 ms of quiet still waits and
        // 1200001 does not.
        if (now - entry.lastMs <= settings_.notifyDelayMs) continue;
        // The entry stays in the map with this mark, so the folder is told once until noteNewFile
        // writes a new time.
        entry.lastMs = kNotified;
        due_.push_back(Due{key.first, key.second, entry.vfs});
    }
    if (due_.empty()) return;
    jobRunning_ = true;
    // Keeps the monitor alive while the work is queued or running; dropJob gives it back.
    upref();  // the job's
    if (zrtp__doworkEx(pool_, &KTShareMonitor::runJob, &KTShareMonitor::dropJob, this) != 0) {
        // No job will run, so its list, its flag and its reference are taken back here. Leaving
        // the flag set would stop all later ticks.
        zrlog__print(kTag, ZRLOG_ERROR, "zrtp__dowork() FAILED -- FREEING NOTIFY LIST!\n");
        due_.clear();
        jobRunning_ = false;
        dnref();
    }
}

// Takes the due list and copies the notifiers under the lock, then calls them without it. A
// notifier may block on the network, and noteNewFile must not wait for that. The copied references
// keep the notifiers alive even if shutdown() empties the list meanwhile.
void KTShareMonitor::notifyDue() {
    std::vector<Due> due;
    std::vector<KTRef<IKTShareNotifier>> notifiers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        due.swap(due_);
        notifiers = notifiers_;
    }
    for (const Due& d : due) {
        zrlog__print(kTag, ZRLOG_INFO, "NOTIFING (%s) (%s)\n", d.serviceId.c_str(),
                     d.folderId.c_str());
        for (const auto& notifier : notifiers)
            notifier->notifyShare(d.vfs.get(), d.serviceId.c_str(), d.folderId.c_str());
    }
}

int KTShareMonitor::runJob(void* arg) {
    static_cast<KTShareMonitor*>(arg)->notifyDue();
    // Must come last: it gives up the job's reference, after which the monitor may be gone.
    dropJob(arg);
    return 0;
}

// Ends a job whether or not it ran. After a run notifyDue has already emptied the list; otherwise
// the folders still in it, and their VFS references, are released here.
void KTShareMonitor::dropJob(void* arg) {
    auto* self = static_cast<KTShareMonitor*>(arg);
    {
        // The inner block unlocks the mutex before the reference is dropped, since the last drop
        // destroys the monitor and the mutex with it.
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->due_.clear();
        self->jobRunning_ = false;
    }
    self->dnref();
}

// event->data is the monitor pointer that noteNewFile gave when it created the timer.
int KTShareMonitor::onTimer(zrevent_s* event, int, uint32_t, int, void*) {
    static_cast<KTShareMonitor*>(event->data)->tick();
    return 0;
}

// Gives back the reference noteNewFile took for the timer.
void KTShareMonitor::onTimerRemoved(void* data) {
    static_cast<KTShareMonitor*>(data)->dnref();
}

// Moves everything out under the lock and lets go of it afterwards: the references to notifiers
// and VFS objects are dropped when the locals end, outside mutex_. A second call finds nothing
// left to do. A job already running finishes with its own copy of the notifiers.
int KTShareMonitor::shutdown() {
    zrevent_s* timer;
    std::vector<KTRef<IKTShareNotifier>> notifiers;
    std::map<std::pair<std::string, std::string>, Pending> pending;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        shutDown_ = true;
        timer = timer_;
        timer_ = nullptr;
        notifiers.swap(notifiers_);
        pending.swap(pending_);
    }
    // Null when no file ever started the timer. The removal happens outside the lock, because a
    // tick on the event manager's thread takes the same mutex.
    if (timer) {
        zrem__removeEvent(timer, 0);
        zrevent__dnref(timer);
    }
    return 0;
}
