// xjclienttaskaimport: the automatic import.
#include "client/xjimport/xjclienttaskaimport.h"

#include <cstring>

#include "core/ktqburi.h"
#include "runtime/zrlog.h"

namespace {

const char kTag[] = "AIMPORT";

// The eventers' way to the task: a borrowed pointer the task clears before it goes.
class TaskLink {
  public:
    // The mutex belongs to the link and not to the task, so a forwarder that an eventer still
    // holds can lock it after the task is gone.
    explicit TaskLink(XJClientAutoImportTask* task) : task_(task) {
        zrmutex__new_named(&mutex_, "xjclienttaskaimport.cpp:17");
    }
    ~TaskLink() { zrmutex__destroy(mutex_); }
    // A new reference, or empty once detached or while the task is being destroyed.
    KTRef<XJClientAutoImportTask> get() {
        ZRMutexLock lock(mutex_);
        // The null test and tryUpref() must share one lock: the task's destructor has to get
        // through detach(), which takes the same mutex, so the memory behind task_ cannot go away
        // between the two. A task whose count has already reached zero refuses the upref.
        if (task_ == nullptr || !task_->tryUpref()) return {};
        // Takes over the reference tryUpref() just made; no second one is added.
        return KTRef<XJClientAutoImportTask>(task_);
    }
    // Bars later get() calls only. A caller that got its reference before this still finishes its
    // call on the living task.
    void detach() {
        ZRMutexLock lock(mutex_);
        task_ = nullptr;
    }

  private:
    zrmutex_s* mutex_ = nullptr;
    XJClientAutoImportTask* task_;  // guarded by mutex_; borrowed
};

class FSForwarder final : public KTObjImpl<IXJFSEventSink> {
  public:
    explicit FSForwarder(XJClientAutoImportTask* task) : link(task) {}
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ) return KTObj__answer<IXJFSEventSink>(this, out);
        return ZR_ENOENT;
    }
    int onFSEvents(IKTIter* events) override {
        // The reference is held for the whole call. If the other owners let go meanwhile, the
        // task's destructor runs here, on the eventer's thread.
        KTRef<XJClientAutoImportTask> task = link.get();
        // With the task gone the answer is 0, which counts as taken; ZR_EINPROGRESS would have the
        // eventer offer the same changes again.
        return task ? task->onFSEvents(events) : 0;
    }
    TaskLink link;
};

class NetForwarder final : public KTObjImpl<IXJNetEventSink> {
  public:
    explicit NetForwarder(XJClientAutoImportTask* task) : link(task) {}
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ) return KTObj__answer<IXJNetEventSink>(this, out);
        return ZR_ENOENT;
    }
    int onNetEvent(IXJNetEvent* event) override {
        KTRef<XJClientAutoImportTask> task = link.get();
        return task ? task->onNetEvent(event) : 0;
    }
    TaskLink link;
};

// A source URI text as the eventer factory takes it; empty when it parses as neither.
KTRef<IKTURI> parseSourceURI(const std::string& text) {
    // rfind(prefix, 0) can match at position 0 alone, so this is a starts-with test: "qb:a"
    // passes, "aqb:" does not.
    if (text.rfind("xxjqb:", 0) == 0 || text.rfind("qb:", 0) == 0) {
        KTRef<KTQBURI> qb;
        if (KTQBURI__newFromString(qb.put(), text.c_str()) == 0) return KTRef<IKTURI>(qb.release());
        return {};
    }
    KTRef<KTURL> url;
    if (KTURL__newFromString(url.put(), text.c_str()) == 0) return KTRef<IKTURI>(url.release());
    return {};
}

}  // namespace

// The base is constructed before the members, so getTaskID() already answers when map_ is given
// it. The map is not open yet; loadFileDB() does that.
XJClientAutoImportTask::XJClientAutoImportTask(const char* id, int cls, unsigned flags,
                                               XJClientTaskReference* source, IKTURI* dest,
                                               const XJAutoImportContext& context)
    : XJClientImportTask(XJTASK_AUTOIMPORT, id, cls, flags, source, dest, context.taskSettings,
                         context.importSettings, context.services, context.opener),
      queue_(context.queue),
      map_(getTaskID()) {}

XJClientAutoImportTask::~XJClientAutoImportTask() {
    // Harmless after a removal has already done it: the eventers are then empty and detaching
    // twice just stores null again.
    dropEventers();
    if (pendingBatch_) zrlog__print(kTag, 2, "[%s]Freeing task with pending tasks!\n", getTaskID());
}

int XJClientAutoImportTask::create(XJClientAutoImportTask** out, const char* id, int cls,
                                   unsigned flags, XJClientTaskReference* source, IKTURI* dest,
                                   const XJAutoImportContext& context) {
    if (out == nullptr) return ZR_EINVAL;
    *out = nullptr;
    if (!context.queue || !context.services || !context.opener) return ZR_EINVAL;
    // A source may be null, which gives a task without file-system eventers; a source that is
    // given must have URIs that survive saving and loading.
    if (!XJClientTask__uriReadsBack(dest) || (source != nullptr && !source->urisReadBack())) {
        zrlog__print(kTag, 2,
                     "Refusing an automatic import whose URIs would not load as saved: %s\n",
                     XJClientTask__uriText(dest).c_str());
        return ZR_EINVAL;
    }
    KTRef<XJClientAutoImportTask> task(
        new XJClientAutoImportTask(id, cls, flags, source, dest, context));
    // A new automatic import does nothing until it is started; the end of a system pause does
    // not start it either.
    task->moveState(XJTASK_PENDING, XJTASK_CANCELED);
    task->setPausedByUser(true);
    {
        // loadFileDB() needs the lock. The scope closes before the eventers are made, because
        // their events take the same mutex.
        ZRMutexLock lock(task->mutex_);
        task->loadFileDB();
    }
    // Both forwarders are set before an eventer can know them and are not replaced afterwards,
    // which is why dropEventers() reads them without the lock.
    task->fsSink_.reset(new FSForwarder(task.get()));
    task->netSink_.reset(new NetForwarder(task.get()));
    std::vector<KTRef<IXJFSEventer>> fsEventers;
    if (source != nullptr) {
        for (const std::string& text : source->getURITexts()) {
            KTRef<IKTURI> uri = parseSourceURI(text);
            KTRef<IXJFSEventer> eventer;
            // A source that does not parse or has no eventer is passed over and does not fail the
            // creation; its changes just start no run by themselves.
            if (!uri || XJFSEventer__newForURI(eventer.put(), uri.get(), 0) != 0) continue;
            // Events may arrive from here on. The task is still canceled, so onFSEvents() turns
            // them down with ZR_EINPROGRESS.
            eventer->addSink(task->fsSink_.get(), 0);
            fsEventers.push_back(std::move(eventer));
        }
    }
    KTRef<IXJNetEventer> net;
    bool offline = false;
    // Without a network eventer the task counts as online: offline stays false, and nothing would
    // ever come to lift a network pause.
    if (XJNetEventer__new(net.put(), 0) == 0) {
        net->addSink(task->netSink_.get(), 0);
        offline = net->refresh() == 0;
    }
    {
        ZRMutexLock lock(task->mutex_);
        task->fsEventers_ = std::move(fsEventers);
        task->netEventer_ = std::move(net);
        task->networkPaused_ = offline;
    }
    *out = task.release();
    return 0;
}

void XJClientAutoImportTask::loadFileDB() {
    const std::string path = QBFileMap::pathFor(getTaskID());
    const int rc = path.empty() ? ZR_ENOENT : map_.load(path);
    // A failed load is logged and the task lives on with no open map, in which state filterFile()
    // sends nothing. The older JSON map is migrated only into a map that did load.
    if (rc != 0) {
        zrlog__print(kTag, 1, "[%s]Error loading file map: %d\n", getTaskID(), rc);
        return;
    }
    map_.migrateJSON(getTaskID());
}

// Empties the members under the lock, then works on the local copies without it: a callback in
// progress may be waiting for mutex_, and removeSink() is a call to another object. Detaching
// comes before removing, so an event that still slips through finds no task.
void XJClientAutoImportTask::dropEventers() {
    std::vector<KTRef<IXJFSEventer>> fsEventers;
    KTRef<IXJNetEventer> net;
    {
        ZRMutexLock lock(mutex_);
        fsEventers.swap(fsEventers_);
        net = std::move(netEventer_);
    }
    if (fsSink_) static_cast<FSForwarder*>(fsSink_.get())->link.detach();
    if (netSink_) static_cast<NetForwarder*>(netSink_.get())->link.detach();
    for (const auto& eventer : fsEventers) eventer->removeSink(fsSink_.get());
    if (net) net->removeSink(netSink_.get());
}

int XJClientAutoImportTask::setTaskPaused(int paused) {
    // Set before canceling: the end of the canceled run may call resumeAfterSystemPause(), which
    // must already see the user's pause. On unpausing, the flag stays cleared even if restart()
    // answers ZR_EBADSTATE, as it does while the run is still being canceled.
    setPausedByUser(paused != 0);
    if (paused) return cancelTask();
    return restart();
}

int XJClientAutoImportTask::resumeAfterSystemPause() {
    if (isPausedByUser()) return 0;
    {
        ZRMutexLock lock(mutex_);
        // onNetEvent() clears networkPaused_ before it calls here; with the flag still set, this
        // would end without a restart.
        if (networkPaused_) return 0;
        // The run being canceled still holds the task; its end restarts it (notifyTask).
        if (getTaskState() == XJTASK_CANCELING) {
            resumeAtRunEnd_ = true;
            return 0;
        }
    }
    // A pending, running or finished task has nothing to resume, and that is no error.
    if (getTaskState() != XJTASK_CANCELED) return 0;
    zrlog__print(kTag, 8, "[%s]System pause over, resuming task...\n", getTaskID());
    return restart();
}

int XJClientAutoImportTask::restart() {
    const int state = getTaskState();
    // moveState() has the last word: if another thread moved the task after the state was read,
    // the move fails and the task is not queued twice.
    if (state != XJTASK_CANCELED || !moveState(XJTASK_CANCELED, XJTASK_PENDING)) {
        zrlog__print(kTag, 1, "[%s]Can't un-cancel autoimport in state: %d\n", getTaskID(), state);
        return ZR_EBADSTATE;
    }
    {
        ZRMutexLock lock(mutex_);
        // A restart gives the task its full number of retries again; nothing else sets the count
        // back to 0.
        retryStamp_ = 0;
        retryCount_ = 0;
    }
    queue_->enqueue(this, XJTASK_AUTOIMPORT);
    return 0;
}

int XJClientAutoImportTask::setTaskDestination(IKTURI* uri) {
    const int same = XJClientTask::setTaskDestination(uri);
    // ZR_EUNSUPP from the base means the change is left to this class. Any other answer is final,
    // such as ZR_EHANDLED for the same destination.
    if (same != ZR_EUNSUPP) return same;
    if (!XJClientTask__uriReadsBack(uri)) {
        zrlog__print(kTag, 2,
                     "--- Task[%s] Refusing a destination that would not load as saved: %s\n",
                     getTaskID(), XJClientTask__uriText(uri).c_str());
        return ZR_EINVAL;
    }
    // Replaced before destinationChanged_ is set. The other way round, a tick in between could
    // drop the map and start a run towards the old destination.
    replaceDestination(uri);
    {
        ZRMutexLock lock(mutex_);
        destinationChanged_ = true;
    }
    // Stops a walk in progress without marking a user's pause. The tick picks up
    // destinationChanged_ once the task is finished.
    raiseCancelFlag();
    const std::string text = XJClientTask__uriText(uri);
    zrlog__print(kTag, 8, "--- Task[%s] Destination Changed: %s\n", getTaskID(),
                 text.empty() ? "?" : text.c_str());
    return 0;
}

int XJClientAutoImportTask::notifyTask(int event) {
    switch (event) {
        case XJTASK_NOTIFY_TICK: {
            const int64_t now = XJEventClock__now();
            ZRMutexLock lock(mutex_);
            if (getTaskState() != XJTASK_FINISHED) return 0;
            if (getErrorCount() > 0) {
                // The first tick after a failed run only sets the stamp; later ticks measure from
                // it. With a stamp of 1000000, a tick at 1060000 still waits (60000 is not more
                // than 60000) and one at 1060001 retries. The count goes 1, 2, 3, and after that
                // the task stays finished.
                if (retryStamp_ == 0) {
                    retryStamp_ = now;
                } else if (now - retryStamp_ > XJAUTOIMPORT_RETRY_DELAY_MS &&
                           retryCount_ < XJAUTOIMPORT_MAX_RETRIES) {
                    ++retryCount_;
                    // Unset again, so that the next failed run waits its own full delay.
                    retryStamp_ = 0;
                    zrlog__print(kTag, 8, "[%s]Retrying import #%d...\n", getTaskID(), retryCount_);
                    if (moveState(XJTASK_FINISHED, XJTASK_PENDING)) {
                        // The queue is called without the lock, here and wherever the task is
                        // enqueued.
                        lock.unlock();
                        queue_->enqueue(this, XJTASK_AUTOIMPORT);
                    }
                }
                return 0;
            }
            if (!destinationChanged_) return 0;
            zrlog__print(kTag, 8, "[%s]Retrying import with new destination...\n", getTaskID());
            destinationChanged_ = false;
            // The old rows describe the old destination: kept, they would make filterFile() skip
            // unchanged files and createFolder() reuse folder ids from there. loadFileDB() then
            // opens a fresh map under the lock already held.
            map_.close(true);
            loadFileDB();
            if (moveState(XJTASK_FINISHED, XJTASK_PENDING)) {
                lock.unlock();
                queue_->enqueue(this, XJTASK_AUTOIMPORT);
            }
            return 0;
        }
        case XJTASK_NOTIFY_RUNSTART: {
            KTRef<IKTIter> batch;
            {
                ZRMutexLock lock(mutex_);
                // Emptying pendingBatch_ lets onFSEvents() accept a batch again after this run.
                // The local lives outside the locked block, so the batch is released without the
                // lock.
                batch = std::move(pendingBatch_);
                // The run decides nearly every key: the whole map read once is cheaper than its
                // keys looked up folder by folder (a map too large for it is read so instead).
                if (map_.isOpen())
                    map_.lookAheadAll();
                else
                    map_.forgetReadAhead();
            }
            // Whether there was a batch makes no difference to the run; its entries are not read.
            if (batch)
                zrlog__print(kTag, 8, "[%s]Always falling back to full import!\n", getTaskID());
            return 0;
        }
        case XJTASK_NOTIFY_RUNEND: {
            // From a clean run on, the map alone says what the destination holds.
            if (getErrorCount() == 0) clearTaskFlags(XJTASK_FLAG_SKIPSAME);
            bool resume = false;
            {
                ZRMutexLock lock(mutex_);
                map_.forgetReadAhead();
                // Read and cleared in one locked step, so one request gives one restart. The call
                // below comes after the block because resumeAfterSystemPause() takes the lock
                // itself.
                resume = resumeAtRunEnd_;
                resumeAtRunEnd_ = false;
            }
            return resume ? resumeAfterSystemPause() : 0;
        }
        case XJTASK_NOTIFY_REMOVED:
        case XJTASK_NOTIFY_DELETED: {
            // Comes before the lock, which dropEventers() takes itself.
            dropEventers();
            ZRMutexLock lock(mutex_);
            if (event == XJTASK_NOTIFY_DELETED && !map_.path().empty()) {
                zrlog__print(kTag, 8, "[%s]Deleting file map: %s\n", getTaskID(),
                             map_.path().c_str());
                map_.close(true);
            } else {
                // Closes the map but keeps its file, for a plain removal or when there is no path
                // to delete.
                map_.close(false);
            }
            return 0;
        }
        default:
            return 0;
    }
}

int XJClientAutoImportTask::filterFile(int phase, const char* key, const char* mime, int64_t mtime,
                                       int64_t size) {
    if (XJClientImportTask::filterFile(phase, key, mime, mtime, size) == 0) return 0;
    ZRMutexLock lock(mutex_);
    // Above 0 means send. Both 0 (unchanged) and a negative result (no map) become 0, so a missing
    // map skips files and does not resend everything.
    return map_.check(phase, key ? key : "", mtime, size, nullptr) > 0 ? 1 : 0;
}

void XJClientAutoImportTask::lookAhead(const std::string_view* keys, size_t count) {
    ZRMutexLock lock(mutex_);
    if (map_.isOpen()) map_.lookAhead(keys, count);
}

int XJClientAutoImportTask::createFolder(int level, const char* key, const char* name,
                                         int64_t ctime) {
    // The new folder's id belongs one level below its parent: a folder made at level 0 has its id
    // at level 1, where its own entries look for it.
    const std::string known = folderIdAt(level + 1);
    if (!known.empty()) {
        zrlog__print(kTag, 2, "[%s]Existing fileid at this level! '%s' [%s]\n", getTaskID(),
                     key ? key : "", known.c_str());
        return 0;
    }
    QBFileMapNode node;
    {
        ZRMutexLock lock(mutex_);
        // Folders are looked up with time and size 0. Without a map this ends before the device is
        // asked, so no folder is made that could not be remembered.
        if (map_.check(QBFILEMAP_PHASE_RECORD, key ? key : "", 0, 0, &node) < 0) return 0;
    }
    if (node.fileID) {
        setFolderId(level + 1, *node.fileID);
        return 0;
    }
    const int rc = XJClientImportTask::createFolder(level, key, name, ctime);  // not under the lock
    // After a failure no id is recorded, so the next run finds none in the map and asks the device
    // again.
    if (rc != 0) return rc;
    node.fileID = folderIdAt(level + 1);
    ZRMutexLock lock(mutex_);
    map_.replace(node);
    return 0;
}

int XJClientAutoImportTask::onFSEvents(IKTIter* events) {
    ZRMutexLock lock(mutex_);
    // Takes one batch at a time, and only between runs. A second batch that comes while the first
    // waits for its run gets ZR_EINPROGRESS and is offered again later.
    if (getTaskState() == XJTASK_FINISHED && !pendingBatch_) {
        zrlog__print(kTag, 8, "[%s] *** RECEIVED FS EVENTS: %p ***\n", getTaskID(),
                     static_cast<void*>(events));
        // The iterator is the caller's, so the task takes a reference of its own.
        pendingBatch_ = KTRef<IKTIter>::retain(events);
        if (moveState(XJTASK_FINISHED, XJTASK_PENDING)) {
            lock.unlock();
            queue_->enqueue(this, XJTASK_AUTOIMPORT);
            return 0;
        }
    } else if (pendingBatch_) {
        zrlog__print(kTag, 2, "[%s] *** RECEIVED FS EVENTS: %p -- BUT I ALREADY HAVE SOME!!! ***\n",
                     getTaskID(), static_cast<void*>(events));
    }
    zrlog__print(kTag, 2, "[%s] *** NOT READY TO RECEIVE FS EVENTS: %p ***\n", getTaskID(),
                 static_cast<void*>(events));
    return ZR_EINPROGRESS;
}

int XJClientAutoImportTask::onNetEvent(IXJNetEvent* event) {
    zrlog__print(kTag, 8, "[%s] *** RECEIVED NET EVENT ***\n", getTaskID());
    if (event == nullptr || event->getEventKind() != XJNETEVENT_KIND_CHANGED) return 0;
    const int state = getTaskState();
    const bool available = event->isAvailable() != 0;
    ZRMutexLock lock(mutex_);
    // A drop while running sets networkPaused_ and cancels. If the network returns while the state
    // is still canceling, the flag is cleared and resumeAfterSystemPause() leaves resumeAtRunEnd_
    // for the run's end, which restarts the task. A drop while the task is canceled or finished
    // changes nothing.
    if ((state == XJTASK_PENDING || state == XJTASK_PREPARING || state == XJTASK_RUNNING) &&
        !available && !networkPaused_) {
        zrlog__print(kTag, 8, "[%s]Network unavailable, pausing task...\n", getTaskID());
        networkPaused_ = true;
        lock.unlock();
        cancelTask();  // the system's pause, not the user's
    } else if ((state == XJTASK_CANCELING || state == XJTASK_CANCELED ||
                state == XJTASK_FINISHED) &&
               available && networkPaused_) {
        zrlog__print(kTag, 8, "[%s]Network available, unpausing task...\n", getTaskID());
        networkPaused_ = false;
        lock.unlock();
        resumeAfterSystemPause();
    }
    return 0;
}

bool XJClientAutoImportTask::isNetworkPaused() {
    ZRMutexLock lock(mutex_);
    return networkPaused_;
}

std::string XJClientAutoImportTask::fileMapPath() {
    ZRMutexLock lock(mutex_);
    // The string is copied while the lock is held, so the caller's copy stays good when a tick
    // swaps the map.
    return map_.path();
}

int XJClientAutoImportTask::getRetryCount() {
    ZRMutexLock lock(mutex_);
    return retryCount_;
}

XJAutoImportMaker XJClientAutoImportTask__maker(const XJAutoImportContext* context) {
    // The lambda keeps the pointer, not a copy, so the context must outlive the maker.
    return [context](XJClientTask** out, const char* id, int cls, unsigned flags,
                     XJClientTaskReference* source, IKTURI* dest) {
        // The cast gives both returns the type int, which the lambda's deduced return type
        // requires.
        if (out == nullptr || context == nullptr) return int(ZR_EINVAL);
        // create() needs a pointer of the derived type, and a pointer to that does not convert to
        // XJClientTask**. It is null after a failure, and so is *out.
        XJClientAutoImportTask* task = nullptr;
        const int rc =
            XJClientAutoImportTask::create(&task, id, cls, flags, source, dest, *context);
        *out = task;
        return rc;
    };
}
