// xjfsevent_vfs: the eventer of an exported service's folder, with coalescing.
#include "client/xjimport/xjfsevent_vfs.h"

#include <algorithm>

#include "runtime/zrlog.h"
#include "vfs/ktsvcmuxifc.h"

namespace {

// Collects change records of an exported service and reports them to the sinks as few events once
// the service has been quiet. Records arrive through Forwarder on any thread and only leave a file
// id in waiting_; runPass, on the loop's thread, resolves each id to its chain of parents, merges
// it into pending_ and later delivers the batch. lastEvent_ drives the timing, with 0 meaning
// idle. root_ replaces the list by one event for the whole watched folder. The base's mutex guards
// this state and is released while sinks run.
const char kTag[] = "XJFSEV";
constexpr uint32_t kChangeMask = KTVFSEVENT_CREATED | KTVFSEVENT_WRITTEN | KTVFSEVENT_METADATA;

XJEventLoop& loop() {
    static XJEventLoop* instance = new XJEventLoop("FSEVENT", kTag);  // never destroyed
    return *instance;
}

// What the event manager holds: passes events on while its eventer lives. The eventer clears
// the pointer in its destructor, before it unregisters this.
class Forwarder final : public KTObjImpl<IKTVFSEventListenerExt> {
  public:
    // The eventer pointer is borrowed on purpose: a reference here would form a cycle, as the
    // eventer owns its forwarder, and the eventer's destructor would not run.
    explicit Forwarder(XJFSEventerVFS* eventer) : eventer_(eventer) {
        zrmutex__new_named(&mutex_, "xjfsevent_vfs.cpp:25");
    }
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ) return KTObj__answer<IKTVFSEventListenerExt>(this, out);
        return ZR_ENOENT;
    }
    void notifyVFSEvent(const KTVFSEventRecord* record) override {
        ZRMutexLock lock(mutex_);
        // tryUpref refuses an eventer whose last reference is already gone but whose destructor
        // has not yet reached detach. On success the new reference keeps it alive once the mutex
        // is released.
        if (eventer_ == nullptr || !eventer_->tryUpref()) return;
        XJFSEventerVFS* eventer = eventer_;
        // Must come before dnref: if that drops the last reference, the eventer's destructor calls
        // detach, which takes this same mutex and would block.
        lock.unlock();
        eventer->notifyVFSEvent(record);
        eventer->dnref();
    }
    void detach() {
        ZRMutexLock lock(mutex_);
        eventer_ = nullptr;
    }

  private:
    ~Forwarder() override { zrmutex__destroy(mutex_); }
    zrmutex_s* mutex_ = nullptr;
    XJFSEventerVFS* eventer_;  // guarded by mutex_; borrowed
};

}  // namespace

XJFSEventerVFS::XJFSEventerVFS(IKTQBURI* watched, unsigned flags, XJFSVFSLookup lookup)
    : XJFSEventer(watched, flags),
      watched_(KTRef<IKTQBURI>::retain(watched)),
      watchedId_(watched && watched->getFileID() ? watched->getFileID() : ""),
      lookup_(std::move(lookup)) {
    zrlog__print(kTag, 8, "[%p]New FS listener: '%s'\n", static_cast<void*>(this),
                 getWatchedText().c_str());
}

XJFSEventerVFS::~XJFSEventerVFS() {
    zrlog__print(kTag, 8, "[%p]Removed FS listener: '%s'\n", static_cast<void*>(this),
                 getWatchedText().c_str());
    // Leaves the loop first, before the state that a pass works on is torn down.
    if (inLoop_) loop().remove(this);
    if (forwarder_) {
        // From here on a late record finds a null pointer instead of a destroyed eventer, even if
        // the manager still holds the forwarder.
        static_cast<Forwarder*>(forwarder_.get())->detach();
        if (auto* ext = dynamic_cast<IKTVFSEventManagerExt*>(manager_.get()))
            ext->removeGlobalListener(forwarder_.get());
        zrlog__print(kTag, 8, "[%p]Unregistered VFS event listener for: '%s'\n",
                     static_cast<void*>(this), getWatchedText().c_str());
    }
    if (!pending_.empty())
        zrlog__print(kTag, 1, "[%p]Destroying FS listener with %d pending events: '%s'\n",
                     static_cast<void*>(this), static_cast<int>(pending_.size()),
                     getWatchedText().c_str());
    if (!waiting_.empty())
        zrlog__print(kTag, 1, "[%p]Destroying FS listener with %d URIs to coalesce: '%s'\n",
                     static_cast<void*>(this), static_cast<int>(waiting_.size()),
                     getWatchedText().c_str());
}

void XJFSEventerVFS::notifyVFSEvent(const KTVFSEventRecord* record) {
    if (record == nullptr || (record->mask & kChangeMask) == 0 || record->fileId == nullptr) return;
    zrlog__print(kTag, 17, "*** RECEIVED VFS EVENT *** '%s': %p [0x%x][%s]\n",
                 getWatchedText().c_str(), static_cast<void*>(this), record->mask, record->fileId);
    const int64_t now = XJEventClock__now();
    ZRMutexLock lock(mutex_);
    // Only the step from idle to busy needs a wake; later records are picked up by the passes that
    // are already scheduled.
    const bool first = lastEvent_ == 0;
    // The clock is read before the lock, so two threads may get here in the opposite order; max
    // keeps the later time.
    lastEvent_ = std::max(lastEvent_, now);
    // A set, so a file written a hundred times in the quiet period is looked up once per pass.
    waiting_.insert(record->fileId);
    lock.unlock();
    if (first && inLoop_) loop().wake();  // the thread sleeps without limit while idle
}

// Walks from the file up to the watched folder, filling out->parents on the way. With "10" watched
// and file "42" in folder "20" in "10", parents becomes {"20", "10"} and the answer is true. False
// means that the file is gone or lies outside the watched folder, and the caller drops the change.
// Runs without the mutex, since it may make many lookups.
bool XJFSEventerVFS::resolve(const std::string& id, XJFSVFSPending* out, bool* isWatched) {
    const void* self = this;
    XJFSVFSNode node;
    if (lookup_(id, &node) != 0) {
        zrlog__print(kTag, 18, "[%p]COALESCE: Check failed: file '%s' not found\n", self,
                     id.c_str());
        return false;
    }
    out->id = id;
    // Kept now because node is overwritten by each parent during the walk.
    out->folder = node.folder;
    *isWatched = false;
    std::string current = id;
    // The bound ends the walk even if the parent ids form a loop.
    for (int depth = 0; depth < KTVFSEVENT_MAX_CHAIN; ++depth) {
        // Tested before "0", so that a watch on the root folder itself still matches.
        if (current == watchedId_) {
            zrlog__print(kTag, 18,
                         "[%p]COALESCE: Hit root parent, don't care about further parents!\n",
                         self);
            *isWatched = current == id;
            return true;
        }
        if (current == "0") {
            zrlog__print(kTag, 18, "[%p]COALESCE: Hit root, don't care about further parents!\n",
                         self);
            break;
        }
        XJFSVFSNode parent;
        if (node.parentId.empty() || lookup_(node.parentId, &parent) != 0) {
            zrlog__print(kTag, 18, "[%p]COALESCE: Don't have a parent!\n", self);
            break;
        }
        current = node.parentId;
        node = parent;
        out->parents.push_back(current);
        zrlog__print(kTag, 18, "[%p]COALESCE: Got parent: %s\n", self, current.c_str());
    }
    zrlog__print(kTag, 18, "[%p]COALESCE: Got event for file in unknown path: %s\n", self,
                 id.c_str());
    return false;
}

// Caller holds mutex_. While root_ is set, merge ignores further changes, so pending_ stays empty
// until the whole folder has been offered.
void XJFSEventerVFS::eventRoot() {
    root_ = true;
    pending_.clear();  // the event of the whole folder covers them
}

// Caller holds mutex_. Keeps pending_ free of entries that another one covers. Say "42" in folder
// "20" is pending: a change of "20" itself erases "42" and is added, and a later change of "43" in
// "20" is then discarded, because its parents contain "20".
void XJFSEventerVFS::merge(XJFSVFSPending change, bool isWatched) {
    const void* self = this;
    if (root_) {
        zrlog__print(kTag, 18, "[%p]COALESCE: Nothing to coalesce, already eventing root\n", self);
        return;
    }
    if (isWatched) {
        zrlog__print(kTag, 18, "[%p]COALESCE: Ultimate coalescence, got a root event\n", self);
        eventRoot();
        return;
    }
    zrlog__print(kTag, 18, "[%p]COALESCE: Coalescing for: %s\n", self, change.id.c_str());
    bool discard = false;
    if (pending_.empty()) {
        zrlog__print(kTag, 18, "[%p]COALESCE: Nothing to coalesce, no events yet\n", self);
    } else {
        zrlog__print(kTag, 18, "[%p]COALESCE: Doing the hard work...\n", self);
    }
    auto has = [](const std::vector<std::string>& ids, const std::string& id) {
        return std::find(ids.begin(), ids.end(), id) != ids.end();
    };
    // clang-format off
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (zrlog__getLevel() > 17)
            zrlog__print(kTag, 19, "[%p]COALESCE: Examining pending event: %p [%s]\n", self, static_cast<const void*>(&*it), it->id.c_str());
        if (it->id == change.id) {
            zrlog__print(kTag, 18, "[%p]COALESCE: Existing event for this file, removing old event: %s\n", self, it->id.c_str());
            it = pending_.erase(it);
        } else if (has(change.parents, it->id)) {
            zrlog__print(kTag, 18, "[%p]COALESCE: Existing event for parent of this file, discarding new event: %s\n", self, change.id.c_str());
            discard = true;
            ++it;
        } else if (change.folder && has(it->parents, change.id)) {
            zrlog__print(kTag, 18, "[%p]COALESCE: Existing event for child of this file, removing old event: %s\n", self, it->id.c_str());
            it = pending_.erase(it);
        } else {
            ++it;
        }
    }
    // clang-format on
    if (discard) return;
    // Counted after the erasures above, so a change that replaces an older entry still fits into a
    // full list.
    if (pending_.size() < XJFSEVENTER_VFS_MAX_PENDING) {
        zrlog__print(kTag, 17, "[%p]COALESCE: Adding new event after coalescence: %s\n", self,
                     change.id.c_str());
        pending_.push_back(std::move(change));
        return;
    }
    zrlog__print(kTag, 17, "[%p]COALESCE: Too many events: %d! Just eventing root\n", self,
                 static_cast<int>(pending_.size()));
    eventRoot();
}

std::vector<KTRef<IXJFSEvent>> XJFSEventerVFS::eventsOf(const std::vector<XJFSVFSPending>& batch) {
    std::vector<KTRef<IXJFSEvent>> events;
    for (const XJFSVFSPending& change : batch) {
        KTRef<KTQBURI> uri;
        // A change whose URI cannot be made is left out; the rest of the batch still goes.
        if (KTQBURI__newForFileInService(uri.put(), watched_.get(), change.id.c_str()) != 0)
            continue;
        events.emplace_back(new XJFSEvent(XJFSEVENT_KIND_FILE, uri.get(),
                                          change.folder ? unsigned(XJFSEVENT_FLAG_FOLDER) : 0u));
    }
    return events;
}

// One turn of the loop: merge what came in, then deliver if the quiet period is over. Returns the
// milliseconds until the next turn, or -1 to sleep until notifyVFSEvent wakes the loop.
int64_t XJFSEventerVFS::runPass(int64_t now) {
    const void* self = this;
    std::set<std::string> ids;
    {
        ZRMutexLock lock(mutex_);
        if (lastEvent_ == 0) return -1;
        // Taken out in one step, so that new records can be added while the slow lookups below run
        // unlocked.
        ids.swap(waiting_);
    }
    if (!ids.empty()) {
        zrlog__print(kTag, 18, "[%p]COALESCE: Coalescing %d pending VFS event URIs...\n", self,
                     static_cast<int>(ids.size()));
        for (const std::string& id : ids) {
            XJFSVFSPending change;
            bool isWatched = false;
            if (!resolve(id, &change, &isWatched)) continue;
            ZRMutexLock lock(mutex_);
            merge(std::move(change), isWatched);
        }
    }
    std::vector<XJFSVFSPending> batch;
    {
        ZRMutexLock lock(mutex_);
        const int64_t elapsed = now - lastEvent_;
        // Checks soon after a change and then more slowly: 300 ms after the last record the wait
        // is 500 ms, and from 800 ms on it is 1000. Merging has already been done by then, so a
        // long burst is held in the bounded pending_ list.
        if (elapsed <= XJFSEVENTER_VFS_QUIET_MS) return std::min<int64_t>(elapsed + 200, 1000);
        if (root_) {
            XJFSVFSNode node;
            XJFSVFSPending whole{watchedId_, lookup_(watchedId_, &node) == 0 && node.folder, {}};
            batch.push_back(std::move(whole));
            root_ = false;
        } else {
            batch.swap(pending_);
        }
        // Every change was outside the watched folder or already gone, so the eventer goes idle
        // without calling a sink.
        if (batch.empty()) {
            lastEvent_ = 0;
            return -1;
        }
    }
    // Called without the mutex, because a sink may call back into the eventer, for example
    // removeSink, which locks it.
    const int rc = notifyBatch(eventsOf(batch));
    ZRMutexLock lock(mutex_);
    if (rc == 0) {
        lastEvent_ = 0;
        return -1;
    }
    // Starts another full quiet period before the next attempt, for a busy sink as well as a
    // failed one.
    lastEvent_ = now;
    if (rc == ZR_EINPROGRESS) {
        zrlog__print(kTag, 1,
                     "[%p]Sink wasn't ready for events, keeping them for another %dms...\n", self,
                     XJFSEVENTER_VFS_QUIET_MS);
        // Changes coalesced meanwhile stay; the kept batch goes first.
        batch.insert(batch.end(), pending_.begin(), pending_.end());
        // If the refused batch was the whole folder, it returns as an ordinary entry with the
        // watched id. It still absorbs later changes below it, since the parents of each end with
        // that id.
        pending_.swap(batch);
        if (root_) pending_.clear();
    } else {
        zrlog__print(kTag, 1, "[%p]Sink failed to consume events, must event the root\n", self);
        // Also reached when one of several sinks was merely busy, because notifyBatch then answers
        // ZR_EUNSPEC.
        eventRoot();
    }
    return 1000;
}

// Lists merged changes only; ids still in waiting_ appear after the next runPass.
std::vector<std::string> XJFSEventerVFS::pendingIds() {
    ZRMutexLock lock(mutex_);
    std::vector<std::string> ids;
    for (const auto& change : pending_) ids.push_back(change.id);
    return ids;
}

bool XJFSEventerVFS::isEventingRoot() {
    ZRMutexLock lock(mutex_);
    return root_;
}

// Needs a service whose VFS offers an event manager with global listeners; otherwise the answer is
// ZR_EUNSUPP, or the code of the directory or service call that failed.
int XJFSEventerVFS__new(IXJFSEventer** out, IKTQBURI* uri, unsigned flags) {
    if (out == nullptr) return ZR_EINVAL;
    *out = nullptr;
    if (uri == nullptr || uri->getDeviceID() == nullptr || uri->getServiceID() == nullptr ||
        uri->getFileID() == nullptr)
        return ZR_EINVAL;
    KTRef<IKTSVCMuxDirectory> directory;
    KTRef<IKTSVCMuxService> service;
    KTRef<IKTVFS> vfs;
    int rc = KTSVCMuxDirectory__getInstance(directory.put());
    if (rc == 0) rc = directory->getService(service.put(), uri->getServiceID());
    if (rc == 0) rc = service->getVFS(vfs.put());
    if (rc != 0) return rc;
    KTRef<IKTVFSEMHolder> holder;
    KTRef<IKTVFSEventManager> manager;
    if (holder.query(vfs.get(), KTTYPE_IID_IKTVFSEMHOLDER) != 0 ||
        holder->getEventManager(manager.put()) != 0)
        return ZR_EUNSUPP;
    auto* ext = dynamic_cast<IKTVFSEventManagerExt*>(manager.get());
    if (ext == nullptr) return ZR_EUNSUPP;
    KTRef<IKTVFS> lookupVFS = vfs;
    // The lambda's own reference keeps the VFS alive for as long as the eventer can look files up.
    XJFSVFSLookup lookup = [lookupVFS](const std::string& id, XJFSVFSNode* node) {
        KTRef<IKTMetadataFile> file;
        const int found = lookupVFS->getFileByID(nullptr, id.c_str(), 0, file.put());
        // Success without a file counts as not found, so the lines below can use the pointer.
        if (found != 0 || !file) return found != 0 ? found : ZR_ENOENT;
        node->parentId = file->getParentID() ? file->getParentID() : "";
        node->folder = file->getFileType() == KTVFS_TYPE_DIRECTORY;
        return 0;
    };
    KTRef<XJFSEventerVFS> eventer(new XJFSEventerVFS(uri, flags, std::move(lookup)));
    eventer->manager_ = manager;
    // Set before the listener is registered, because notifyVFSEvent reads inLoop_ on other threads
    // as soon as records arrive.
    eventer->inLoop_ = loop().add(eventer.get()) >= 0;
    eventer->forwarder_.reset(new Forwarder(eventer.get()));
    if (ext->addGlobalListener(eventer->forwarder_.get()) == 0)
        zrlog__print(kTag, 8, "[%p]Registered VFS event listener for %s:%s\n",
                     static_cast<void*>(eventer.get()), uri->getDeviceID(), uri->getServiceID());
    *out = eventer.release();
    return 0;
}

void XJFSEventerVFS__shutdown() {
    loop().shutdown();
}
