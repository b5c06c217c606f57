// The background queue and its worker.
#include "client/ktcore/ktvfs_bgq.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/ktiter.h"
#include "core/ktmap.h"
#include "core/ktstr.h"
#include "net/ktdiag.h"
#include "net/ktrpcevtsrv.h"
#include "runtime/zrlog.h"

namespace ktvfsbgq {

// Sentinel for Entry::notBefore. The readers test for it before comparing with the clock, so an
// undelayed entry is due at once.
const int64_t kNoDelay = -1;

// One queued or running piece of work. It is either linked in the queue's maps or is current_, and
// whoever unlinks it must free it and settle the task reference it holds. The two stored iterators
// are valid only while the entry is linked; other insertions and erasures in a multimap leave them
// intact.
struct Entry {
    uint32_t sequence = 0;                 // 0: the stop entry
    IKTVFSBackgroundTask* task = nullptr;  // one reference while the entry exists
    // Unsigned and sorted in ascending order, so smaller numbers are taken first. The listing and
    // the page print it as signed: 4294967295 sorts last but shows as -1.
    uint32_t priority = 0;
    uint32_t flags = 0;
    int64_t queued = 0;
    // Stays 0 until the worker takes the entry; readers use that to tell a waiting entry from a
    // running one.
    int64_t started = 0;
    int64_t notBefore = kNoDelay;
    std::multimap<uint32_t, Entry*>::iterator byPriority;
    std::multimap<std::string, Entry*>::iterator byKey;
    // True while byKey points into the key map. An entry without a task, such as the stop entry,
    // is linked by priority only.
    bool keyed = false;
};

}  // namespace ktvfsbgq

using ktvfsbgq::Entry;

namespace {

const char kTag[] = "BGQ";
const char kWorkStart[] = "ktcore.feature.bgq.work.start";
const char kWorkDone[] = "ktcore.feature.bgq.work.done";
// Limits for one listQueue answer and for one status page. The listing counts only entries that
// have a task; the page counts those without one too.
const int kListMax = 50;
const int kPageMax = 16;

// Asks the task for its text and forces a terminator into the last byte, so room must be at least
// 1. Some callers hold the queue's mutex, so a task's describe can run under it.
std::string describe(IKTVFSBackgroundTask* task, int room) {
    if (!task) return "";
    std::vector<char> buf((size_t)room, '\0');
    task->describe(buf.data(), room);
    buf[(size_t)room - 1] = '\0';
    return buf.data();
}

// Insertion and prefix search both go through here, so they agree on the key. A null key is
// replaced because building a std::string from null is undefined.
const char* keyOf(IKTVFSBackgroundTask* task) {
    const char* key = task->getKey();
    return key ? key : "";
}

// What listQueue reports of one entry: a snapshot taken under the queue's lock.
class KTVFSBGTask : public KTObjImpl<IKTRPCSerializable> {
  public:
    // Must run under the queue's lock, since it reads a live entry. The record takes its own task
    // reference and so outlives the entry. Run time is fixed here: started at 1000 and now 1250
    // gives 250, while -1 marks a task not yet started.
    KTVFSBGTask(const Entry& e, int64_t now)
        : sequence_(e.sequence),
          priority_((int32_t)e.priority),
          runtime_(e.started ? now - e.started : -1),
          task_(KTRef<IKTVFSBackgroundTask>::retain(e.task)) {}
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ || iid == KTTYPE_IID_IKTRPCSERIALIZABLE)
            return KTObj__answer(static_cast<IKTRPCSerializable*>(this), out);
        return ZR_ENOENT;
    }
    const char* getRPCTypeName() override { return "task"; }
    const KTRPCField* getRPCFields(IKTRPCPath*) override {
        // The order is a contract: getRPCFieldText answers indexes 0 to 2 and getRPCObjectField
        // answers index 3. Moving a row means changing both.
        static const KTRPCField fields[] = {{"id", KTTYPE_STRING},
                                            {"priority", KTTYPE_STRING},
                                            {"runtime", KTTYPE_STRING},
                                            {"taskdata", KTTYPE_IID_IKTOBJ},
                                            {nullptr, 0}};
        return fields;
    }
    int getRPCObjectField(int index, unsigned* kttype, void** value) override {
        if (index != 3 || !task_) return ZR_ENOENT;
        return KTRPCSerializable__getObjectField(kttype, value, task_.get(), KTTYPE_IID_IKTOBJ);
    }
    int getRPCFieldText(int index, char* buffer, int size) override {
        char text[32];
        switch (index) {
            case 0:
                snprintf(text, sizeof text, "%u", sequence_);
                break;
            case 1:
                snprintf(text, sizeof text, "%d", priority_);
                break;
            case 2:
                // A waiting task has no run time; the buffer is left untouched rather than filled
                // with -1.
                if (runtime_ < 0) return 0;
                snprintf(text, sizeof text, "%lld", (long long)runtime_);
                break;
            default:
                return 0;
        }
        return KTStr__copyOut(buffer, size, text, -1);
    }

  private:
    // Private, so outside code can neither delete a record nor put one on the stack; its life is
    // governed by its references.
    ~KTVFSBGTask() override = default;
    uint32_t sequence_;
    int32_t priority_;
    int64_t runtime_;
    KTRef<IKTVFSBackgroundTask> task_;
};

// What the page shows of one entry, copied under the lock.
struct EntryCopy {
    uint32_t sequence, priority, flags;
    int64_t queued, started;
    KTRef<IKTVFSBackgroundTask> task;
};

// Call with the lock held. The retained reference keeps the task usable after the lock is
// released, even if the worker finishes and frees the entry meanwhile.
EntryCopy copyOf(const Entry* e) {
    return {e->sequence, e->priority, e->flags,
            e->queued,   e->started,  KTRef<IKTVFSBackgroundTask>::retain(e->task)};
}

// The worker releases the queue's mutex before calling this, so handling the event cannot hold the
// queue up.
void postEvent(const char* domain) {
    // No event server installed (tests, early start-up) is not an error for the queue.
    KTRPCEventServer__postStrings(nullptr, nullptr, domain, nullptr);
}

}  // namespace

// The queue has several base interfaces whose addresses may differ within the object, so the cast
// decides which pointer goes out.
int KTVFSBackgroundQueue::getifc(unsigned iid, void** out) {
    if (iid == KTTYPE_IID_BASE)
        return KTObj__answer(static_cast<IKTVFSBackgroundQueue*>(this), out);
    if (iid == KTTYPE_IID_IKTVFSBACKGROUNDQUEUE)
        return KTObj__answer(static_cast<IKTSVCFeatureFactory*>(this), out);
    return ZR_ENOENT;
}

int KTVFSBackgroundQueue::supportsService(IKTSVCMuxService* entry) {
    // Leaving out the terminator makes this a prefix length: a type that continues after the
    // PLUGFS text is accepted too. A null entry or null type is unsupported.
    static const size_t kTypeLength = sizeof KTSVCMUX_TYPE_PLUGFS - 1;
    const char* type = entry ? entry->getType() : nullptr;
    return type && strncmp(type, KTSVCMUX_TYPE_PLUGFS, kTypeLength) == 0 ? 0 : ZR_EUNSUPP;
}

int KTVFSBackgroundQueue::createFeature(IKTSVCFeature** out, const KTSVCFeatureFactoryRecord*,
                                        IKTSVCMuxService* entry) {
    if (!out) return ZR_EINVAL;
    // Repeats the check so that a caller who skipped supportsService gets no feature for an
    // unsuitable service; a null entry is refused here as well.
    if (supportsService(entry) != 0) return ZR_EUNSUPP;
    *out = new KTVFSBGQFeature(this, entry);
    return 0;
}

int KTVFSBackgroundQueue::deviceCommand(const KTRPCMethod_s*, IKTRPCContext*, IKTRPCEnvelope* args,
                                        IKTRPCEnvelope* result) {
    // Null hooks make command() fall back on the queue's own hooks.
    return command(nullptr, args, result);
}

// ---- the feature of one folder service ----

KTVFSBGQFeature::KTVFSBGQFeature(KTVFSBackgroundQueue* queue, IKTSVCMuxService* entry)
    : KTSVCFeatureBase(KTSVCFEATURE_ENABLED | KTSVCFEATURE_USERCTRL),
      queue_(KTRef<KTVFSBackgroundQueue>::retain(queue)),
      entry_(KTRef<IKTSVCMuxService>::retain(entry)) {
    // The file system is needed only to ask for its hooks. If it offers none, hooks_ stays empty
    // and the feature still works through the queue's own hooks.
    KTRef<IKTVFS> vfs;
    if (entry && entry->getVFS(vfs.put()) == 0 && vfs)
        hooks_.query(vfs.get(), KTTYPE_IID_IKTVFSBACKGROUNDQUEUEAPIHOOKS);
    if (entry) entry->getExtraObject(extra_.put());
    setActive(1);
}

KTVFSBGQFeature::~KTVFSBGQFeature() {
    // onActiveChanged reads entry_ for its log line, so the state change has to come before the
    // references are dropped.
    setActive(0);
    hooks_.reset();
    extra_.reset();
    entry_.reset();
    queue_.reset();
}

int KTVFSBGQFeature::getifc(unsigned iid, void** out) {
    if (iid == KTTYPE_IID_BASE) return KTObj__answer(static_cast<IKTSVCFeature*>(this), out);
    return ZR_ENOENT;
}

void KTVFSBGQFeature::onActiveChanged(bool active) {
    const char* id = entry_ && entry_->getID() ? entry_->getID() : "";
    zrlog__print(
        kTag, ZRLOG_INFO,
        active ? "Activating Feature on service [%s]\n" : "Deactivating Feature on service [%s]\n",
        id);
}

int KTVFSBGQFeature::setActive(int on) {
    setState(on ? uint32_t(KTSVCFEATURE_ACTIVE) : 0u, KTSVCFEATURE_ACTIVE);
    return 0;
}

int KTVFSBGQFeature::serviceCommand(const KTRPCMethod_s*, IKTRPCContext*, IKTRPCEnvelope* args,
                                    IKTRPCEnvelope* result) {
    // The service's own hooks take precedence; when hooks_ is empty, the null passed here selects
    // the queue's.
    return queue_->command(hooks_.get(), args, result);
}

// Call with mutex_ held, because workerSelf_ is written under it. It is false before the worker
// has entered run() and after shutdown has cleared the value.
bool KTVFSBackgroundQueue::onWorker() {
    return workerSelf_ && zrthread__self() == workerSelf_;
}

void KTVFSBackgroundQueue::insertLocked(Entry* e) {
    // multimap inserts after equal keys: equal priorities keep the order they were added in.
    e->byPriority = byPriority_.emplace(e->priority, e);
    if (e->task) {
        // The key is read once, at insertion. A task whose key changes later stays filed under the
        // old one.
        e->byKey = byKey_.emplace(keyOf(e->task), e);
        e->keyed = true;
    }
}

// Erases through the stored iterators, without a search. Loops over either map must step past the
// entry first, because its node is gone afterwards.
void KTVFSBackgroundQueue::unlinkLocked(Entry* e) {
    byPriority_.erase(e->byPriority);
    if (e->keyed) byKey_.erase(e->byKey);
    e->keyed = false;
}

// Queues a task and takes a reference that the entry holds. A null task is allowed: it passes
// through the worker without running anything. A delay of 0 or less means none; queued at 5000
// with a delay of 200, the entry is due at 5200.
int KTVFSBackgroundQueue::addTask(IKTVFSBackgroundTask* task, uint32_t priority, uint32_t flags,
                                  int64_t msDelay, int* waiting) {
    ZRMutexLock lock(mutex_);
    // Once shutdown began an entry might sort after the stop entry and never run: refuse it.
    if (!accepting_ || shuttingDown_) return ZR_EBUSY;
    auto* e = new Entry();
    e->sequence = ++sequence_;
    // After 4294967295 the counter wraps to 0, which run() would take for the order to exit, so
    // numbering continues at 1.
    if (e->sequence == 0) e->sequence = ++sequence_;  // 0 belongs to the stop entry
    e->task = task;
    if (task) task->upref();
    e->priority = priority;
    e->flags = flags;
    e->queued = zrtime__getTicks();
    e->notBefore = msDelay > 0 ? e->queued + msDelay : ktvfsbgq::kNoDelay;
    insertLocked(e);
    if (byPriority_.size() > maxDepth_) maxDepth_ = (uint32_t)byPriority_.size();
    // The count includes the new entry and delayed ones, but not the running task.
    if (waiting) *waiting = (int)byPriority_.size();
    // Needed for a delayed entry too: the worker must rescan to time its wait by the new due time.
    zrcond__signal(work_);
    return 0;
}

// With a null match the task pointer travels as context and is compared by address. If the task is
// running, this cancels it and blocks until it ends, except on the worker's own thread.
int KTVFSBackgroundQueue::removeTask(IKTVFSBackgroundTask* task) {
    return removeMatchingTasks(nullptr, task, nullptr) > 0 ? 0 : ZR_ENOENT;
}

// Call with the mutex held and current_ set. After the wait the worker may already have freed the
// entry, so callers must read current_ again instead of keeping the old pointer.
void KTVFSBackgroundQueue::cancelCurrentAndWaitLocked(ZRMutexLock& lock, int level) {
    Entry* e = current_;
    zrlog__print(kTag, level, "+++ Removing Current Task: %u %s\n", e->sequence,
                 describe(e->task, 64).c_str());
    // Called under the mutex while doTask runs on the worker without it, so a task's cancel has to
    // cope with running beside its doTask.
    if (e->task) e->task->cancel(0);
    if (onWorker()) {
        // A task asking to remove itself would wait for itself forever.
        zrlog__print(kTag, ZRLOG_WARNING,
                     "+++ Not waiting for the current task on its own thread\n");
        return;
    }
    zrlog__print(kTag, level, "+++ Wating for it to complete...\n");
    // Waits on a counter rather than on current_: the worker may have started the next task before
    // this thread wakes, and a new entry could even reuse the old address. The loop also absorbs
    // spurious wake-ups.
    uint64_t seen = finished_;
    while (finished_ == seen) zrcond__wait(done_, mutex_);
    (void)lock;
}

// Drops waiting tasks that match, then cancels the running one if it matches, and returns how many
// were removed. The match function runs under the mutex, with running 0 for waiting tasks and 1
// for the current one. A search key only narrows the waiting entries looked at; match still
// decides.
int KTVFSBackgroundQueue::removeMatchingTasks(KTVFSBGQMatch_fn match, void* context,
                                              IKTVFSBackgroundTask* searchKey) {
    auto accepts = [&](IKTVFSBackgroundTask* task, int running, uint32_t priority) {
        if (!match) return task == context;
        return match(this, task, running, priority, context) != 0;
    };
    std::vector<IKTVFSBackgroundTask*> released;
    int looked = 0, removed = 0;
    {
        ZRMutexLock lock(mutex_);
        auto drop = [&](Entry* e) {
            zrlog__print(kTag, ZRLOG_VERBOSE, "+++ Removing Task: %u %s\n", e->sequence,
                         describe(e->task, 64).c_str());
            unlinkLocked(e);
            if (e->task) released.push_back(e->task);
            delete e;
            ++removed;
        };
        if (searchKey) {
            // Keys with a common prefix are neighbours in the sorted map. A search for "ab" starts
            // at its lower bound, visits "ab" and "abc", and stops at "ac".
            std::string k = keyOf(searchKey);
            for (auto it = byKey_.lower_bound(k);
                 it != byKey_.end() && it->first.compare(0, k.size(), k) == 0;) {
                // Step on before drop() erases this node; the iterator would otherwise be invalid.
                Entry* e = (it++)->second;
                ++looked;
                if (accepts(e->task, 0, e->priority)) drop(e);
            }
        } else {
            for (auto it = byPriority_.begin(); it != byPriority_.end();) {
                Entry* e = (it++)->second;
                if (!e->task) continue;  // the stop entry and empty entries are nobody's
                ++looked;
                if (accepts(e->task, 0, e->priority)) drop(e);
            }
        }
        // The running task: with a search key asked twice, for whatever runs after the first.
        for (int pass = searchKey ? 2 : 1; pass > 0; --pass) {
            // Read afresh on each pass: after the first wait the worker may be idle or already
            // busy with another matching task.
            Entry* e = current_;
            if (!e || !e->task || !accepts(e->task, 1, e->priority)) break;
            if (pass == 1 && searchKey) ++looked;
            ++removed;
            cancelCurrentAndWaitLocked(lock, ZRLOG_INFO);
            // On the worker's thread nothing was waited for, so current_ is still the same task
            // and a second pass would cancel and count it again.
            if (onWorker()) break;
        }
    }
    // Done after the mutex is released, so that a destructor run by a last reference does not
    // execute under it.
    for (IKTVFSBackgroundTask* t : released) t->dnref();
    // The level rises when 129 or more entries were examined and kept: 200 looked at and 50
    // removed leaves 150, which warns.
    zrlog__print(kTag, looked - removed < 129 ? ZRLOG_VERBOSE : ZRLOG_WARNING,
                 "+++ removeMatchingTasks - Looked at %d - removed %d\n", looked, removed);
    return removed;
}

// Hands the caller the task the worker would take next, if match accepts it. The entry's reference
// passes to the caller, who must release it and run the task; the queue no longer tracks it.
// Nothing is given out while the queue is paused.
int KTVFSBackgroundQueue::takeNextTask(KTVFSBGQMatch_fn match, void* context,
                                       IKTVFSBackgroundTask** out) {
    if (!match || !out) return ZR_EINVAL;
    *out = nullptr;
    ZRMutexLock lock(mutex_);
    if (!running_) return ZR_ENOENT;
    const int64_t now = zrtime__getTicks();
    for (const auto& byPriority : byPriority_) {
        Entry* e = byPriority.second;  // unlinking erases the map's node
        if (e->notBefore != ktvfsbgq::kNoDelay && e->notBefore > now) continue;
        // The first runnable entry only: what the worker would take next keeps its turn.
        if (!e->task || match(this, e->task, 0, e->priority, context) == 0) return ZR_ENOENT;
        unlinkLocked(e);
        // Counted as completed with its waiting time but no run time, since the queue never sees
        // it run; this lowers the average task time.
        ++completed_;
        totalLatencyMs_ += now - e->queued;
        *out = e->task;
        delete e;
        return 0;
    }
    return ZR_ENOENT;
}

// Makes sure something wakes the worker after msWait. Without an event manager it does nothing,
// and run() then uses a timed wait.
void KTVFSBackgroundQueue::armTimerLocked(int64_t msWait, int64_t now) {
    if (!em_) return;
    // A pending timer that fires no later is enough; a later one is replaced, so that a short
    // delay added after a long one is not held back by it.
    if (timer_ && timerDue_ <= now + msWait) return;
    // With a timer due at 10000 and now 4000, a wait of 7000 keeps it, since 11000 is later; a
    // wait of 2000 is due at 6000 and replaces it.
    if (timer_) {
        zrem__removeEvent(timer_, 0);
        zrevent__dnref(timer_);
        timer_ = nullptr;
    }
    zrlog__print(kTag, ZRLOG_VERBOSE,
                 "Have to delay but queue is empty, registering timer: %lld!\n", (long long)msWait);
    // A longer wait is clamped. The timer then fires early, and the worker finds the entry still
    // delayed and arms another.
    int interval = msWait > INT32_MAX ? INT32_MAX : (int)msWait;
    upref();  // the timer's; dropped when the event is gone
    // The event may fire on another thread before this call returns. Its callback then blocks on
    // the mutex held here, so it sees timer_ and timerDue_ already set.
    int rc = zrem__newEventEx(em_, &timer_, "BGQDLAY", ZREVENT_TYPE_TIMER, ZREVENT_TIME, interval,
                              ZRSOCKET_INVALID, onDelayTimer, this, onDelayTimerRemoved);
    if (rc != 0) {
        timer_ = nullptr;
        dnref();  // never the last: the worker holds one
        zrlog__print(kTag, ZRLOG_WARNING, "No delay timer (%d); the worker times the wait\n", rc);
        return;
    }
    timerDue_ = now + interval;
}

int KTVFSBackgroundQueue::onDelayTimer(zrevent_s* event, int, uint32_t, int, void*) {
    auto* q = static_cast<KTVFSBackgroundQueue*>(event->data);
    ZRMutexLock lock(q->mutex_);
    // A timer that was replaced just as it fired no longer equals timer_; releasing it again or
    // clearing the field would lose its successor.
    if (q->timer_ == event) {
        zrem__removeEvent(event, 0);
        zrevent__dnref(event);
        q->timer_ = nullptr;
    }
    zrlog__print(kTag, ZRLOG_VERBOSE, "Signalling Timeout!\n");
    // This only prompts a rescan; run() decides what is due, so a late or stale signal costs one
    // pass.
    zrcond__signal(q->work_);
    return 0;
}

// Balances the upref in armTimerLocked. Until this runs, the event's data pointer keeps the queue
// alive.
void KTVFSBackgroundQueue::onDelayTimerRemoved(void* data) {
    static_cast<KTVFSBackgroundQueue*>(data)->dnref();
}

void* KTVFSBackgroundQueue::threadMain(void* arg) {
    auto* q = static_cast<KTVFSBackgroundQueue*>(arg);
    q->run();
    q->dnref();  // the worker's reference
    return nullptr;
}

// Books the finished entry and wakes those waiting for it. It does not free the entry: run() keeps
// the pointer and does that after unlocking.
void KTVFSBackgroundQueue::finishCurrentLocked(int64_t now) {
    Entry* e = current_;
    if (e->task) {
        ++completed_;
        // Queued at 1000, started at 1300 and finished at 1800 adds 500 to run time and 300 to
        // latency.
        totalRunMs_ += now - e->started;
        totalLatencyMs_ += e->started - e->queued;
        zrlog__print(kTag, ZRLOG_VERBOSE, "+++ Completed Task: %u %s\n", e->sequence,
                     describe(e->task, 256).c_str());
    }
    // Counts entries without a task as well, unlike completed_. It has to change before the
    // broadcast, since waiters compare it when they wake.
    ++finished_;
    current_ = nullptr;
    // A broadcast, because several removers and callers of shutdown() can wait on this one
    // condition.
    zrcond__broadcast(done_);
}

// The worker's loop. Each pass retires the entry that just ran, picks the first due entry in
// priority order, and then sleeps, exits or runs it. The mutex is held at the top of every pass
// and released around calls into tasks and event posting.
void KTVFSBackgroundQueue::run() {
    zrlog__print(kTag, ZRLOG_INFO, ">>> Entering thread\n");
    // Set from the first task of a burst until nothing is runnable, so one start event and one
    // done event frame the whole burst rather than each task.
    bool busy = false;
    ZRMutexLock lock(mutex_);
    workerSelf_ = zrthread__self();
    for (;;) {
        if (Entry* e = current_) {
            finishCurrentLocked(zrtime__getTicks());
            lock.unlock();
            // With current_ cleared no other thread can reach this entry, so it can be released
            // without the lock, and a task's destructor may call the queue.
            if (e->task) e->task->dnref();
            delete e;
            lock.lock();
        }
        int64_t now = zrtime__getTicks();
        Entry* taken = nullptr;
        int64_t minWait = 0;
        for (const auto& [priority, e] : byPriority_) {
            // While paused, only the stop entry passes, so shutdown works on a paused queue.
            // Entries skipped here add nothing to minWait and arm no timer.
            if (e->sequence != 0 && !running_) continue;
            // The first due entry wins; a delayed one of better priority does not hold back those
            // behind it.
            if (e->notBefore == ktvfsbgq::kNoDelay || e->notBefore <= now) {
                taken = e;
                break;
            }
            int64_t left = e->notBefore - now;
            zrlog__print(kTag, ZRLOG_VERBOSE, "Skipping delayed task: %u %s: %lld\n", e->sequence,
                         describe(e->task, 64).c_str(), (long long)left);
            // Here 0 means no delay seen yet; a real remainder is always above 0 because due
            // entries were taken above.
            if (minWait == 0 || left < minWait) minWait = left;
        }
        if (!taken) {
            if (minWait > 0) armTimerLocked(minWait, now);
            if (busy) {
                zrlog__print(kTag, ZRLOG_VERBOSE, "All Work items done, event that...\n");
                // The lock is dropped to post, and a task added meanwhile would signal while
                // nobody waits. The continue forces a rescan, so that task is not left lying.
                lock.unlock();
                busy = false;
                postEvent(kWorkDone);
                lock.lock();
                continue;
            }
            zrlog__print(kTag, ZRLOG_VERBOSE, "Waiting for something to happen!\n");
            // With a timer armed its callback signals work_, so a plain wait is enough; without
            // one the worker has to time the delay itself.
            if (minWait > 0 && !timer_)
                zrcond__timedwait(work_, mutex_, minWait > INT32_MAX ? INT32_MAX : (int)minWait);
            else
                zrcond__wait(work_, mutex_);
            continue;
        }
        // Unlinking and setting current_ happen under one hold of the lock, so other threads see a
        // task either as waiting or as running, never as both or neither.
        unlinkLocked(taken);
        // The stop entry never becomes current_. Entries still queued stay in the maps for
        // shutdown() to release after the join.
        if (taken->sequence == 0) {
            lock.unlock();
            if (taken->task) taken->task->dnref();
            delete taken;
            zrlog__print(kTag, ZRLOG_INFO, "<<< Exiting thread\n");
            return;
        }
        current_ = taken;
        taken->started = zrtime__getTicks();
        IKTVFSBackgroundTask* task = taken->task;
        lock.unlock();
        // An entry without a task still becomes current_, so the next pass counts and frees it in
        // the usual place. It does not open a burst.
        if (!task) {
            zrlog__print(kTag, ZRLOG_VERBOSE, "+++ Received Task: %u\n", taken->sequence);
            lock.lock();
            continue;
        }
        zrlog__print(kTag, ZRLOG_VERBOSE, "+++ Received Task: %u %s\n", taken->sequence,
                     describe(task, 256).c_str());
        if (!busy) {
            busy = true;
            postEvent(kWorkStart);
        }
        // The same face that is registered and unregistered with the monitor, so the activity is
        // attributed to this queue.
        auto* activity = static_cast<ktvfsbgq::ActivityFace*>(this);
        KTSystemActivityMonitor__notifyDiskIO(activity);
        // Runs without the mutex, so a task may add or remove tasks, itself included, while it
        // works.
        task->doTask();  // the entry holds the task until it is finished
        KTSystemActivityMonitor__notifyDiskIO(activity);
        lock.lock();
    }
}

// Pauses or resumes the worker for the "disk" activity class. Asking for the state already in
// force answers ZR_EHANDLED and leaves prior untouched.
int KTVFSBackgroundQueue::setState(const char* cls, const char* state, IKTSystemActivityClient*,
                                   IKTStr** prior) {
    // Accepts "disk" and names below it such as "disk.x"; "diskette" is refused because the dot is
    // part of the comparison.
    if (!cls || (strcmp(cls, "disk") != 0 && strncmp(cls, "disk.", 5) != 0)) return ZR_EUNSUPP;
    if (!state) return ZR_EUNSUPP;
    ZRMutexLock lock(mutex_);
    if (strcmp(state, "running") == 0) {
        if (running_) return ZR_EHANDLED;
        running_ = true;
        // Waiting entries were skipped during the pause without arming a timer, so only this
        // signal makes the worker look at them again.
        zrcond__signal(work_);
    } else if (strcmp(state, "stopped") == 0) {
        if (!running_) return ZR_EHANDLED;
        // A running task is not interrupted; the caller has to ask again. Success therefore means
        // the worker is running nothing.
        if (current_) return ZR_EBUSY;
        running_ = false;
    } else {
        return ZR_EUNSUPP;
    }
    if (prior) *prior = new KTStrHeap("stopped");
    return 0;
}

// Stops the worker, then releases what the queue still holds. Calls that can block or come back
// into the queue are made between the locked blocks, so the order of those blocks matters.
int KTVFSBackgroundQueue::shutdown() {
    bool page = false;
    {
        ZRMutexLock lock(mutex_);
        // Swapping the flag under the lock lets one caller alone unregister. The call itself is
        // made unlocked, because render() takes the same mutex.
        std::swap(page, registeredPage_);
    }
    if (page) KTDiag__unregisterWebUI(static_cast<ktvfsbgq::DiagFace*>(this));
    zrthread_s* worker = nullptr;
    {
        ZRMutexLock lock(mutex_);
        // Joining from the worker's own thread would wait for itself.
        if (onWorker()) {
            zrlog__print(kTag, ZRLOG_ERROR, "Shutdown from a task refused\n");
            return 0;
        }
        // A second caller returns once the first has stopped the worker.
        while (thread_ && shuttingDown_) zrcond__wait(done_, mutex_);
        // Either the worker never started or an earlier call has already stopped it.
        if (!thread_) return 0;
        zrlog__print(kTag, ZRLOG_INFO, "Shutting down...\n");
        // Set in the same locked step that queues the stop entry, so addTask cannot slip anything
        // in behind it.
        shuttingDown_ = true;
        // Built by hand because addTask never gives out sequence 0, the default here that tells
        // run() to exit.
        auto* stop = new Entry();
        stop->priority = KTVFSBGQ_PRIORITY_STOP;
        stop->queued = zrtime__getTicks();
        insertLocked(stop);
        zrcond__signal(work_);
        if (current_ && current_->task) {
            cancelCurrentAndWaitLocked(lock, ZRLOG_INFO);
            zrlog__print(kTag, ZRLOG_INFO, "+++ Current task complete...\n");
        }
        worker = thread_;
    }
    // The mutex must be free here: the worker needs it to retire its last entry and find the stop
    // entry.
    zrthread__join(worker);
    zrthread__destroy(worker);
    std::vector<IKTVFSBackgroundTask*> leftOver;
    {
        ZRMutexLock lock(mutex_);
        // Cleared before the broadcast, since a second caller of shutdown() loops until thread_ is
        // null.
        thread_ = nullptr;
        workerSelf_ = nullptr;
        accepting_ = false;
        zrcond__broadcast(done_);
        // A timer may still be pending for a delayed entry. Removing it leads to
        // onDelayTimerRemoved, which returns the reference it holds on the queue.
        if (timer_) {
            zrem__removeEvent(timer_, 0);
            zrevent__dnref(timer_);
            timer_ = nullptr;
        }
    }
    zrlog__print(kTag, ZRLOG_INFO, "Shutdown complete\n");
    // Takes the mutex itself, hence its place between locked blocks, and comes before the maps are
    // emptied so the pending count shows what was left.
    logStatus(ZRLOG_INFO);
    {
        // Entries left now are never run: their tasks go back at once rather than whenever the
        // last reference on the queue goes.
        ZRMutexLock lock(mutex_);
        for (const auto& [priority, e] : byPriority_) {
            if (e->task) leftOver.push_back(e->task);
            delete e;
        }
        // Both maps point at the entries just deleted, so both are emptied before the lock is
        // released.
        byPriority_.clear();
        byKey_.clear();
    }
    for (IKTVFSBackgroundTask* t : leftOver) t->dnref();
    KTRef<KTVFSBGXcodeAPI> hooks;
    {
        ZRMutexLock lock(mutex_);
        // Moved out under the lock, so a concurrent command or setMediaSettings either holds its
        // own reference or finds none.
        hooks = std::move(ownHooks_);
    }
    // The hooks hold a subscription on the event bus until they are shut down.
    if (hooks) hooks->shutdown();
    bool activity = false;
    {
        ZRMutexLock lock(mutex_);
        std::swap(activity, registeredActivity_);
    }
    if (activity) {
        KTRef<IKTSystemActivityMonitor> monitor;
        if (KTSystemActivityMonitor__getInstance(monitor.put()) == 0)
            monitor->unregisterActivity(static_cast<ktvfsbgq::ActivityFace*>(this));
    }
    return 0;
}

// Collects the text under the lock and logs it afterwards, one call per line, so slow log output
// does not block the worker.
void KTVFSBackgroundQueue::logStatus(int level) {
    std::string text = "---- BACKGROUND QUEUE STATUS ----\n";
    char line[128];
    auto add = [&](const char* format, auto... args) {
        snprintf(line, sizeof line, format, args...);
        text += line;
    };
    {
        ZRMutexLock lock(mutex_);
        add("     Num Tasks Completed: %u\n", completed_);
        add("     Max Queue Depth:     %u\n", maxDepth_);
        // Guards the divisions: nothing has completed yet on a fresh queue.
        if (completed_ > 0) {
            add("     Avg Task Time:       %lld ms\n", (long long)(totalRunMs_ / completed_));
            add("     Avg Task Latency:    %lld ms\n", (long long)(totalLatencyMs_ / completed_));
        }
        add("     Num Pending Tasks:   %u\n", (unsigned)byPriority_.size());
        if (current_) add("     Current Task:        %u\n", current_->sequence);
        if (!byPriority_.empty()) {
            add("     Next %d Tasks:\n", 5);
            int n = 0;
            for (const auto& [priority, e] : byPriority_) {
                if (n++ == 5) break;
                add("        [%3u] Task:       %u\n", e->sequence, e->sequence);
            }
        }
    }
    size_t start = 0;
    while (start < text.size()) {
        // Relies on each added line ending in a newline and fitting the 128-byte buffer. Without a
        // final newline, find() would return npos and start would wrap to 0.
        size_t end = text.find('\n', start);
        zrlog__print(kTag, level, "%s\n", text.substr(start, end - start).c_str());
        start = end + 1;
    }
}

// Answers listQueue and setProvFlags itself and passes the four hooked words on. The hooks
// argument is the service's; null means the queue's own. Missing args or a missing word gives the
// same fault as an unknown one.
int KTVFSBackgroundQueue::command(IKTVFSBackgroundQueueAPIHooks* hooks, IKTRPCEnvelope* args,
                                  IKTRPCEnvelope* result) {
    const char* word = args ? args->getArgument("command") : nullptr;
    if (!word) return KTVFSBGQ_FAULT_UNKNOWN;
    // Words are compared whole and case-sensitively.
    if (strcmp(word, "listQueue") == 0) {
        KTRef<KTListIterator> tasks(new KTListIterator(nullptr, KTTYPE_IID_IKTRPCSERIALIZABLE,
                                                       KTLISTITER_OWNLIST, "tasks"));
        KTRef<IKTObj> currentRecord;
        size_t pending;
        {
            ZRMutexLock lock(mutex_);
            int64_t now = zrtime__getTicks();
            // Counts all waiting entries, so with 80 queued the answer says 80 but lists 50. The
            // running task is in neither; it goes out as currtask.
            pending = byPriority_.size();
            if (current_ && current_->task)
                currentRecord = KTRef<IKTObj>(new KTVFSBGTask(*current_, now));
            int listed = 0;
            for (const auto& [priority, e] : byPriority_) {
                if (listed == kListMax) break;
                if (!e->task) continue;
                KTRef<KTVFSBGTask> record(new KTVFSBGTask(*e, now));
                tasks->append(record.get());
                ++listed;
            }
        }
        // An idle queue reports an empty map, so currtask is an object in every answer.
        if (!currentRecord)
            currentRecord =
                KTRef<IKTObj>(static_cast<IKTMap*>(new KTMap(nullptr, 16, 16, nullptr)));
        result->setObject("currtask", currentRecord.get());
        result->setString("pendingtasks", std::to_string(pending).c_str());
        result->setObject("tasks", static_cast<IKTIter*>(tasks.get()));
        return 0;
    }
    // Accepted without effect, and before the hooks are looked up, so it succeeds even when there
    // are none.
    if (strcmp(word, "setProvFlags") == 0) return 0;
    KTRef<IKTVFSBackgroundQueueAPIHooks> own;
    if (!hooks) {
        ZRMutexLock lock(mutex_);
        // The extra reference keeps the hooks alive through the call even if shutdown() takes
        // ownHooks_ meanwhile. The call is made unlocked, so a hook may queue tasks.
        own = KTRef<IKTVFSBackgroundQueueAPIHooks>::retain(ownHooks_.get());
        hooks = own.get();
    }
    using Hook = int (*)(IKTVFSBackgroundQueueAPIHooks*, IKTRPCEnvelope*, IKTRPCEnvelope*);
    // The lambdas capture nothing and so convert to plain function pointers, giving hooks with
    // different parameters one shape. A new word needs only a row here.
    static const std::pair<const char*, Hook> kHooked[] = {
        {"addQueue", [](IKTVFSBackgroundQueueAPIHooks* h, IKTRPCEnvelope* a,
                        IKTRPCEnvelope*) { return h->addQueue(a); }},
        {"removeQueue", [](IKTVFSBackgroundQueueAPIHooks* h, IKTRPCEnvelope* a,
                           IKTRPCEnvelope*) { return h->removeQueue(a); }},
        {"getMode", [](IKTVFSBackgroundQueueAPIHooks* h, IKTRPCEnvelope* a,
                       IKTRPCEnvelope* r) { return h->getMode(a, r); }},
        {"setMode", [](IKTVFSBackgroundQueueAPIHooks* h, IKTRPCEnvelope* a,
                       IKTRPCEnvelope*) { return h->setMode(a); }},
    };
    for (const auto& [name, hook] : kHooked)
        if (strcmp(word, name) == 0)
            return hooks ? hook(hooks, args, result) : KTVFSBGQ_FAULT_UNKNOWN;
    return KTVFSBGQ_FAULT_UNKNOWN;
}

namespace {

// Works on a copy and without the lock, so the task's own describe and render can take their time
// or call the queue.
void taskRows(KTDiagWebData_s* data, const EntryCopy& e, int64_t now) {
    IKTDiag* d = data->diag;
    char text[64];
    std::string name = describe(e.task.get(), 128);
    if (!name.empty()) {
        d->rowLabel(data, "Name");
        d->rowValue(data, name.c_str(), 1);
    }
    if (e.task) {
        KTRef<IKTDiagWebUI> own;
        // A task that answers ZR_EHANDLED has drawn its own rows, and the standard ones are left
        // out. The name row above appears either way.
        if (own.query(e.task.get(), KTTYPE_IID_IKTDIAGWEBUI) == 0 &&
            own->render(data) == ZR_EHANDLED)
            return;
    }
    // The comma expression fills text first and then copies it into the string, so the buffer can
    // be reused.
    const std::pair<const char*, std::string> rows[] = {
        {"Priority", std::to_string((int32_t)e.priority)},
        {"Flags", (snprintf(text, sizeof text, "0x%x", e.flags), std::string(text))},
    };
    for (const auto& [label, value] : rows) {
        d->rowLabel(data, label);
        d->rowValue(data, value.c_str(), 1);
    }
    if (e.started) {
        d->rowLabel(data, "Run Time");
        d->rowValue(data, (std::to_string((long long)(now - e.started)) + " ms").c_str(), 1);
    }
    d->rowLabel(data, "Queue Time");
    // Time since the entry was added, so for a running task it includes the run: queued 1000,
    // started 1300, now 1800 shows 500 ms run and 800 ms queue time.
    d->rowValue(data, (std::to_string((long long)(now - e.queued)) + " ms").c_str(), 1);
}

}  // namespace

// Copies the figures and up to 16 waiting entries under the lock, then draws without it. The page
// is thus one consistent snapshot, and the copied references drop when the vectors go.
int KTVFSBackgroundQueue::render(KTDiagWebData_s* data) {
    uint32_t completed, maxDepth;
    int64_t run, latency;
    size_t pending;
    std::vector<EntryCopy> current, next;
    {
        ZRMutexLock lock(mutex_);
        completed = completed_;
        maxDepth = maxDepth_;
        run = totalRunMs_;
        latency = totalLatencyMs_;
        pending = byPriority_.size();
        if (current_) current.push_back(copyOf(current_));
        for (const auto& [priority, e] : byPriority_) {
            if ((int)next.size() == kPageMax) break;
            next.push_back(copyOf(e));
        }
    }
    IKTDiag* d = data->diag;
    int64_t now = zrtime__getTicks();
    d->beginPage(data, "BGQueue");
    d->beginSection(data, "Background Queue Stats");
    d->beginTable(data, nullptr);
    // Gives an empty value until something has completed, which also avoids dividing by zero.
    auto avg = [&](int64_t total) {
        return completed ? std::to_string((long long)(total / completed)) + " ms" : std::string();
    };
    const std::pair<const char*, std::string> stats[] = {
        {"Num Tasks Completed", std::to_string(completed)},
        {"Max Queue Depth", std::to_string(maxDepth)},
        {"Average Task Time", avg(run)},
        {"Average Task Latency", avg(latency)},
        {"Num Pending Tasks", std::to_string(pending)},
    };
    for (const auto& [label, value] : stats) {
        d->rowLabel(data, label);
        d->rowValue(data, value.c_str(), 1);
    }
    d->endTable(data);
    d->endSection(data);
    if (!current.empty()) {
        d->beginSection(data, "Current Task");
        d->beginTable(data, nullptr);
        d->rowLabel(data, "Task ID");
        d->rowValue(data, std::to_string(current[0].sequence).c_str(), 1);
        taskRows(data, current[0], now);
        d->endTable(data);
        d->endSection(data);
    }
    if (!next.empty()) {
        d->beginSection(data, "Next Pending Tasks");
        for (const EntryCopy& e : next) {
            // The scratch buffer belongs to the page, so it is written out before taskRows hands
            // data to a task's own renderer.
            snprintf(data->scratch, sizeof data->scratch, "Task ID %u", e.sequence);
            KTDiagWeb__raw(data, "<div><b>");
            KTDiagWeb__text(data, data->scratch);
            KTDiagWeb__raw(data, "</b></div>\n");
            d->beginTable(data, nullptr);
            taskRows(data, e, now);
            d->endTable(data);
        }
        d->endSection(data);
    }
    return d->endPage(data);
}

KTVFSBackgroundQueue::~KTVFSBackgroundQueue() {
    // The worker, the site and the monitor hold references until shutdown, so a queue that gets
    // here was shut down (or never started its worker); what still waits goes with it.
    for (const auto& [priority, e] : byPriority_) {
        if (e->task) e->task->dnref();
        delete e;
    }
    // The checks matter when creation failed partway and some of these were never made.
    if (work_) zrcond__destroy(work_);
    if (done_) zrcond__destroy(done_);
    if (mutex_) zrmutex__destroy(mutex_);
}

// Takes a reference under the lock and calls without it. After shutdown() there are no hooks, and
// the settings are dropped silently.
void KTVFSBackgroundQueue::setMediaSettings(const KTVFSBGXcodeSettings& settings) {
    KTRef<KTVFSBGXcodeAPI> hooks;
    {
        ZRMutexLock lock(mutex_);
        hooks = ownHooks_;
    }
    if (hooks) hooks->setSettings(settings);
}

// Builds the queue in dependency order: hooks, locks, registrations, then the worker. em may be
// null, in which case the worker times delays itself. On an early return the local reference
// releases the half-built queue.
int KTVFSBackgroundQueue__new(KTVFSBackgroundQueue** out, IKTObj* multiplexer, zrem_s* em,
                              KTProperties* store, const KTVFSBGXcodeSettings* xcode) {
    if (!out) return ZR_EINVAL;
    KTRef<KTVFSBackgroundQueue> q(new KTVFSBackgroundQueue());
    KTVFSBGXcode::createAPI(store, xcode ? *xcode : KTVFSBGXcodeSettings(), q->ownHooks_.put());
    q->multiplexer_ = KTRef<IKTObj>::retain(multiplexer);
    q->em_ = em;
    // Must precede the registrations and the thread, because render(), setState() and run() lock
    // this mutex straight away.
    if (zrmutex__new_named(&q->mutex_, "BGQ") != 0 || zrcond__new(&q->work_) != 0 ||
        zrcond__new(&q->done_) != 0)
        return ZR_ENOMEM;
    // A failed registration is not fatal; the flag records whether shutdown() has something to
    // undo.
    if (KTDiag__registerWebUI(static_cast<ktvfsbgq::DiagFace*>(q.get())) == 0)
        q->registeredPage_ = true;
    KTRef<IKTSystemActivityMonitor> monitor;
    if (KTSystemActivityMonitor__getInstance(monitor.put()) == 0 &&
        monitor->registerActivity(static_cast<ktvfsbgq::ActivityFace*>(q.get())) == 0)
        q->registeredActivity_ = true;
    q->accepting_ = true;
    // Taken before the thread exists, because threadMain drops it at its end and could get there
    // at any time after the start.
    q->upref();  // the worker's
    int rc = zrthread__new(&q->thread_, KTVFSBackgroundQueue::threadMain, q.get(), "BGQ");
    if (rc != 0) {
        // threadMain will never run, so the reference meant for it is taken back here.
        q->dnref();
        q->thread_ = nullptr;
        q->shutdown();
        zrlog__print(kTag, ZRLOG_ERROR, "No worker thread: %d\n", rc);
        return rc;
    }
    *out = q.release();
    return 0;
}
