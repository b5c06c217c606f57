// ktvfs_bgq: the one background queue of the engine: tasks wait by priority (lower first, equal
//   priorities in the order added) and optional delay, and the worker thread "BGQ" runs them one
//   at a time. The queue pauses and resumes through the activity monitor (class "disk"), tells
//   long-poll clients when work starts and when it runs dry, and shows its state on the
//   diagnostics page "BGQueue". As the multiplexer's feature factory "xcode2" it gives every
//   folder service a feature (KTVFSBGQFeature) through which its remote commands reach the
//   command hooks of that folder's catalogue; without a service they reach the queue's own.
// Threads: every call may come from any thread except that removeTask, removeMatchingTasks and
//   shutdown must not come from a task (they may wait for the running task; from the worker
//   itself they do not wait). doTask, event posts and page writes run without the lock; match
//   functions run inside it. The delay timer fires on the event manager's thread and only
//   signals.
// Ownership: KTVFSBackgroundQueue__new hands out one reference; the worker, the diagnostics site,
//   the activity monitor and a pending delay timer each hold one more until shutdown. Entries
//   hold one reference on their task; entries still waiting when the worker ends (delayed ones,
//   or all while paused) are never run, and shutdown releases them. Records of listQueue
//   reference their task. A feature holds the queue, its service entry, the entry's settings
//   store and its catalogue's command hooks until its last dnref (at the entry's tear-down);
//   the queue holds its multiplexer until its destructor, so the multiplexer's shutdown (which
//   drops its factories and entries) ends that cycle.
// Errors: addTask -9 (ZR_EBUSY) once shutdown began; removeTask -3 (ZR_ENOENT); activity
//   requests -16 (ZR_EUNSUPP) another class or state, -25 (ZR_EHANDLED) no change, -9 pausing
//   while a task runs; commands answer 0 or the RPC fault 602 (unknown command, or no hooks).
// Why one worker: background work (scans, metadata, thumbnails) competes for the same disk;
//   one at a time keeps the machine usable while it runs.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "client/ktcore/ktsvc_plex.h"
#include "core/ktdiagifc.h"
#include "core/ktsystemactivitymonitor.h"
#include "media/ktvfs_xcodebg.h"
#include "runtime/zrevent.h"
#include "runtime/zrthread.h"
#include "vfs/ktvfsbgqifc.h"

// The stop entry's priority: after every task class, so runnable tasks still run at shutdown.
enum : uint32_t { KTVFSBGQ_PRIORITY_STOP = 0xFFF0BDC0u };

// The RPC fault of an unknown command or of a hooked command nobody answers.
enum { KTVFSBGQ_FAULT_UNKNOWN = KTFAULT_NOT_IMPLEMENTED };

namespace ktvfsbgq {
struct Entry;
// Two faces named differently on the one object.
class DiagFace : public IKTDiagWebUI {
  public:
    const char* getName() override { return "BGQueue"; }
};
class ActivityFace : public IKTSystemActivity {
  public:
    const char* getName() override { return "KTVFSBackgroundQueue"; }
};
}  // namespace ktvfsbgq

class KTVFSBackgroundQueue : public KTObjImpl<IKTVFSBackgroundQueue, ktvfsbgq::DiagFace,
                                              ktvfsbgq::ActivityFace, IKTSVCFeatureFactory> {
  public:
    // The base id with the queue face, KTTYPE_IID_IKTVFSBACKGROUNDQUEUE (0x100000a4) with the
    // feature-factory face; anything else -3.
    int getifc(unsigned iid, void** out) override;

    // Feature factory "xcode2": 0 for a folder service (type "xxj:plugfs..."), else -16.
    int supportsService(IKTSVCMuxService* entry) override;
    // A new KTVFSBGQFeature, active, for a folder service; -16 for another; -6 without out.
    int createFeature(IKTSVCFeature** out, const KTSVCFeatureFactoryRecord* record,
                      IKTSVCMuxService* entry) override;
    // The commands with no service: command(null, ...).
    int deviceCommand(const KTRPCMethod_s* method, IKTRPCContext* context, IKTRPCEnvelope* args,
                      IKTRPCEnvelope* result) override;

    int shutdown() override;
    int addTask(IKTVFSBackgroundTask* task, uint32_t priority, uint32_t flags, int64_t msDelay,
                int* waiting) override;
    int removeTask(IKTVFSBackgroundTask* task) override;
    int removeMatchingTasks(KTVFSBGQMatch_fn match, void* context,
                            IKTVFSBackgroundTask* searchKey) override;
    // The taken entry counts as a completed task.
    int takeNextTask(KTVFSBGQMatch_fn match, void* context, IKTVFSBackgroundTask** out) override;

    // Diagnostics page "BGQueue".
    int render(KTDiagWebData_s* data) override;
    // Activity "KTVFSBackgroundQueue": state "stopped" pauses (only between tasks), "running"
    // resumes; *prior gets "stopped" on a change.
    int setState(const char* cls, const char* state, IKTSystemActivityClient* requester,
                 IKTStr** prior) override;

    // One remote command by args' "command": "addQueue", "removeQueue", "getMode", "setMode"
    // go to `hooks` (null: the queue's own, those of no VFS; 602 once shut down), "listQueue" fills
    // result with "currtask", "pendingtasks" and "tasks" (at most 50 records "task"),
    // "setProvFlags" does nothing. 0 or a fault code.
    int command(IKTVFSBackgroundQueueAPIHooks* hooks, IKTRPCEnvelope* args, IKTRPCEnvelope* result);
    // Hands new media settings to the queue's own command hooks (any thread; nothing once shut
    // down).
    void setMediaSettings(const KTVFSBGXcodeSettings& settings);

    // Writes the status lines (tag "BGQ") at `level`.
    void logStatus(int level);

  private:
    friend int KTVFSBackgroundQueue__new(KTVFSBackgroundQueue** out, IKTObj* multiplexer,
                                         zrem_s* em, KTProperties* store,
                                         const KTVFSBGXcodeSettings* xcode);
    KTVFSBackgroundQueue() = default;
    ~KTVFSBackgroundQueue() override;

    static void* threadMain(void* arg);
    static int onDelayTimer(zrevent_s* event, int kind, uint32_t flags, int unused, void* ptr);
    static void onDelayTimerRemoved(void* data);
    void run();
    void finishCurrentLocked(int64_t now);
    void insertLocked(ktvfsbgq::Entry* entry);
    void unlinkLocked(ktvfsbgq::Entry* entry);
    void armTimerLocked(int64_t msWait, int64_t now);
    // Cancels the running entry and waits until the worker finished it (not on the worker).
    void cancelCurrentAndWaitLocked(ZRMutexLock& lock, int level);
    bool onWorker();

    zrmutex_s* mutex_ = nullptr;
    zrcond_s* work_ = nullptr;
    zrcond_s* done_ = nullptr;
    zrthread_s* thread_ = nullptr;
    zrthread_s* workerSelf_ = nullptr;  // the worker's own record, for "am I the worker"
    zrem_s* em_ = nullptr;
    KTRef<IKTObj> multiplexer_;
    KTRef<KTVFSBGXcodeAPI> ownHooks_;  // guarded by mutex_; released at shutdown

    // Everything below is guarded by mutex_.
    std::multimap<uint32_t, ktvfsbgq::Entry*> byPriority_;
    std::multimap<std::string, ktvfsbgq::Entry*> byKey_;
    ktvfsbgq::Entry* current_ = nullptr;
    uint32_t sequence_ = 0;
    uint64_t finished_ = 0;
    uint32_t completed_ = 0;
    uint32_t maxDepth_ = 0;
    int64_t totalRunMs_ = 0;
    int64_t totalLatencyMs_ = 0;
    zrevent_s* timer_ = nullptr;
    int64_t timerDue_ = 0;
    bool shuttingDown_ = false;
    bool running_ = true;  // the state of activity class "disk"
    bool accepting_ = false;
    bool registeredPage_ = false;      // guarded by mutex_ after construction
    bool registeredActivity_ = false;  // guarded by mutex_ after construction
};

// The queue's feature of one folder service: its commands go to the service's catalogue.
class KTVFSBGQFeature : public KTSVCFeatureBase {
  public:
    // Keeps the queue, the entry (both referenced), the entry's settings store and the command
    // hooks its VFS answers (0x100000a0) when it has them; starts enabled and user-switchable
    // (5) and activates itself (7). A change of the active bit is logged.
    KTVFSBGQFeature(KTVFSBackgroundQueue* queue, IKTSVCMuxService* entry);
    int getifc(unsigned iid, void** out) override;  // the base id only, else -3
    // setState(on ? 2 : 0, 2). 0.
    int setActive(int on) override;
    // The queue's command() with this service's hooks (the queue's own when it has none).
    int serviceCommand(const KTRPCMethod_s* method, IKTRPCContext* context, IKTRPCEnvelope* args,
                       IKTRPCEnvelope* result) override;

  private:
    ~KTVFSBGQFeature() override;
    void onActiveChanged(bool active) override;
    KTRef<KTVFSBackgroundQueue> queue_;
    KTRef<IKTSVCMuxService> entry_;
    KTRef<IKTVFSBackgroundQueueAPIHooks> hooks_;
    KTRef<IKTObj> extra_;
};

// A queue whose worker has started, idle and running. The multiplexer (may be null) is kept
// referenced; without an event manager delays are timed by the worker's own wait. The queue's
// own command hooks take their media modes from `xcode` (null: defaults) and write changes to
// `store` (may be null). 0, or -19.
int KTVFSBackgroundQueue__new(KTVFSBackgroundQueue** out, IKTObj* multiplexer, zrem_s* em,
                              KTProperties* store = nullptr,
                              const KTVFSBGXcodeSettings* xcode = nullptr);
