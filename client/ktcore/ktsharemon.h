// ktsharemon: the share monitor (log tags "SHMON", "SHCONN"): watches the folders of exported
//   services that their users shared with friends, and once new files stopped arriving in such
//   a folder for the quiet period, tells every notifier once (the cloud notifier asks the cloud
//   service to mail the friends, "shareUpdated"; the microblog notifier posts a status).
// Threads: new-file events arrive on the threads that create files; the "SHARE" timer runs on
//   the event manager's thread and only queues; the notification job runs on the pool, one at a
//   time. The monitor's mutex guards its pending folders, due list, notifiers and job flag;
//   notifiers are called outside it.
// Ownership: KTShareMonitor__new hands out one reference; the timer holds one until shutdown(),
//   which the owner calls before dropping its own. A per-service feature holds the monitor and
//   its VFS; while it listens to folders the VFS's event manager holds it, and its deactivation
//   (the multiplexer's tear-down included) lets go of every folder.
// Errors: 0; -3 (ZR_ENOENT) createFeature for an entry without VFS; -16 (ZR_EUNSUPP) for every
//   interface query and deviceCommand; -6 (ZR_EINVAL) null arguments; -19 (ZR_ENOMEM).
// Why the quiet period: a folder filled by a copy of many files gets one mail, not one per file.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "client/ktcore/ktsvc_plex.h"
#include "core/ktproperties.h"
#include "runtime/zrevent.h"
#include "runtime/zrthreadpool.h"

enum : int {
    KTSHAREMON_EVENT_INTERVAL_MS = 120000,  // the "SHARE" timer
    KTSHAREMON_NOTIFY_DELAY_MS = 1200000,   // quiet time after a folder's last new file
    KTSHAREMON_SERVICE_ID_MAX = 48,
    KTSHAREMON_FOLDER_ID_MAX = 32,
};

struct KTShareMonitorSettings {
    int eventIntervalMs = KTSHAREMON_EVENT_INTERVAL_MS;  // "ktsharemon_eventinterval"
    int64_t notifyDelayMs = KTSHAREMON_NOTIFY_DELAY_MS;  // "ktsharemon_notifydelay"
};

// Fills `out` from the store (decimal texts; absent or malformed values keep the defaults) and
// logs both values (level 16). 0, -6 (ZR_EINVAL) without out.
int KTShareMonitor__fillSettings(KTProperties* store, KTShareMonitorSettings* out);

// Told of a shared folder after its quiet period (on the monitor's job thread).
class IKTShareNotifier : public IKTObj {
  public:
    virtual int getKind() = 0;  // 1 for the cloud notifier
    // The VFS is borrowed for the call. The answer is logged by the notifier, never looked at.
    virtual int notifyShare(IKTVFS* vfs, const char* serviceId, const char* folderId) = 0;
};

class KTShareMonitor : public KTObjImpl<IKTSVCFeatureFactory> {
  public:
    int getifc(unsigned, void**) override { return ZR_EUNSUPP; }
    // 0 for an entry whose VFS has an event manager, else -16 (ZR_EUNSUPP).
    int supportsService(IKTSVCMuxService* entry) override;
    // A KTShareVFSMonitor, made active (it listens to the shared folders).
    int createFeature(IKTSVCFeature** out, const KTSVCFeatureFactoryRecord* record,
                      IKTSVCMuxService* entry) override;
    int deviceCommand(const KTRPCMethod_s*, IKTRPCContext*, IKTRPCEnvelope*,
                      IKTRPCEnvelope*) override {
        return ZR_EUNSUPP;
    }

    // Appends a notifier (referenced); notifiers are told in the order added. 0.
    int addNotifier(IKTShareNotifier* notifier);
    // A file appeared in folderId of the service: (re)starts the folder's quiet period. Any
    // thread; never waits for a notifier.
    void noteNewFile(IKTVFS* vfs, const char* serviceId, const char* folderId);
    // One "SHARE" tick: hands folders quiet for longer than the delay to the notification job.
    // The timer calls it; tests may too.
    void tick();
    // Removes the timer and drops the notifiers. 0.
    int shutdown();

  private:
    friend int KTShareMonitor__new(KTShareMonitor** out, zrem_s* em, zrtp_s* pool,
                                   const KTShareMonitorSettings& settings);
    struct Due {
        std::string serviceId, folderId;
        KTRef<IKTVFS> vfs;
    };
    struct Pending {
        KTRef<IKTVFS> vfs;
        int64_t lastMs = 0;  // wall clock of the last new file; kNotified once handed on
    };
    KTShareMonitor(zrem_s* em, zrtp_s* pool, const KTShareMonitorSettings& settings)
        : em_(em), pool_(pool), settings_(settings) {}
    ~KTShareMonitor() override = default;
    void notifyDue();
    static int onTimer(zrevent_s* event, int, uint32_t, int, void*);
    static void onTimerRemoved(void* data);
    static int runJob(void* arg);
    static void dropJob(void* arg);

    zrem_s* em_;
    zrtp_s* pool_;
    KTShareMonitorSettings settings_;
    std::mutex mutex_;
    std::vector<KTRef<IKTShareNotifier>> notifiers_;                  // guarded by mutex_
    std::map<std::pair<std::string, std::string>, Pending> pending_;  // guarded by mutex_
    std::vector<Due> due_;                                            // guarded by mutex_
    bool jobRunning_ = false;                                         // guarded by mutex_
    zrevent_s* timer_ = nullptr;                                      // guarded by mutex_
    bool shutDown_ = false;                                           // guarded by mutex_
};

// The monitor with one reference (logs "Instantiating new Share Monitor!"). The event manager
// (may be null: no timer; tests then call tick) and the pool are borrowed and must outlive the
// monitor's shutdown(). 0, -6 (ZR_EINVAL) without out or pool, -19 (ZR_ENOMEM).
int KTShareMonitor__new(KTShareMonitor** out, zrem_s* em, zrtp_s* pool,
                        const KTShareMonitorSettings& settings);

// The cloud notifier with one reference: for a folder whose "mailnotify" is on, calls the cloud
// service's "shareUpdated" at serviceUrl (blocks the job thread for the call) and stamps
// "mailnotif_sent". 0, -6 (ZR_EINVAL) without out, device id or URL, -19 (ZR_ENOMEM).
int KTShareConnNotifier__new(IKTShareNotifier** out, const char* deviceId, const char* serviceUrl);
