// The media-task policy bound to the background queue, and its command faces.
#include "media/ktvfs_xcodebg.h"

#include <algorithm>
#include <cstring>

#include "catalogue/ktvfs_fsdbmeta.h"
#include "media/ktvfs_xcodebgtask.h"
#include "runtime/zrerror.h"
#include "runtime/zrlog.h"

namespace {

// Queues metadata and thumbnail work for catalogue files and answers the remote commands that
// steer it. Requests for a file meet in queueWork, which first walks the queue for the file's
// existing tasks when the flags ask for it, then creates the wanted ones and hands them to
// queueTask. The command face parses arguments in KTVFSBGXcodeAPI and calls overridable hooks; the
// version bound to a catalogue carries them out through the policy, the base version mostly
// refuses. Settings are kept as a shared snapshot in the policy, and setSettings copies them into
// each face listed in apis_. A catalogue's face must leave that list before it goes away, which
// its shutdown does.
const char kTag[] = "VFSDB";
const char kApiTag[] = "XCBG";
const char kNoInternal[] =
    "VFS doesn't support IKTVFSInternal interface!  Metadata may not work in all cases!\n";

// Null and empty text fail, as do signs and blanks: "250" passes, "-5" and "2 " don't. The length
// limit keeps the text short enough for the callers' number handling.
bool isDigits(const char* text, size_t maxLength) {
    size_t n = text ? strlen(text) : 0;
    if (n == 0 || n > maxLength) return false;
    for (size_t i = 0; i < n; ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    return true;
}

// The matcher's context over one walk of the queue.
struct Walk {
    KTVFSFSDB* vfs;
    const char* fileId;  // null: every file of the VFS
    // Carries the request's flags into the policy for each task, and brings back in `kept` the
    // kinds that were left in the queue.
    KTVFSBGXcodeMatch match;
};

// Passing null for the out pointer only asks whether the task has that class id, so no reference
// is taken that would need releasing.
KTVFSBGXcodeKind kindOf(IKTVFSBackgroundTask* task) {
    if (task->getifc(KTTYPE_CID_KTVFSBGXCODEDATA, nullptr) == 0) return KTVFSBGXCODE_KIND_METADATA;
    if (task->getifc(KTTYPE_CID_KTVFSBGXCODETHUMBNAIL, nullptr) == 0)
        return KTVFSBGXCODE_KIND_THUMBNAIL;
    if (task->getifc(KTTYPE_CID_KTVFSBGXCODETRANSCODE, nullptr) == 0)
        return KTVFSBGXCODE_KIND_TRANSCODE;
    return KTVFSBGXCODE_KIND_OTHER;
}

// Runs inside the queue's lock: it looks at the task only.
int matchQueued(IKTVFSBackgroundQueue*, IKTVFSBackgroundTask* task, int running, uint32_t priority,
                void* context) {
    auto* walk = static_cast<Walk*>(context);
    // Every task answering the media-task class id derives from KTVFSBGXcodeTask.
    if (task->getifc(KTTYPE_CID_KTVFSBGXCODETASK, nullptr) != 0) return 0;
    // The cast is valid only because of the class id check above; keep the two together when
    // changing either.
    auto* media = static_cast<KTVFSBGXcodeTask*>(task);
    // The queue may hold tasks of several catalogues, and equal file ids can occur in two of them,
    // so the catalogue is compared as well as the id.
    if (media->getVFS() != walk->vfs) return 0;
    if (walk->fileId && strcmp(media->getFileID(), walk->fileId) != 0) return 0;
    return KTXcodePolicy__matchTask(&walk->match, kindOf(task), running, priority);
}

}  // namespace

// Without settings the policy keeps the initial value of settings_. The caller gets the first
// reference, and the policy holds its own on the queue.
int KTVFSBGXcode__new(KTVFSBGXcode** out, IKTVFSBackgroundQueue* queue,
                      const KTVFSBGXcodeSettings* settings) {
    if (!out) return ZR_EINVAL;
    *out = nullptr;
    if (!queue) return ZR_EINVAL;
    auto* policy = new KTVFSBGXcode();
    policy->queue_ = KTRef<IKTVFSBackgroundQueue>::retain(queue);
    if (settings) policy->settings_.store(std::make_shared<const KTVFSBGXcodeSettings>(*settings));
    *out = policy;
    return 0;
}

// The snapshot is stored before apisLock_ is taken. A face being created at that moment either
// copies the new snapshot or is already in apis_ when the loop runs, so none is left with old
// settings.
void KTVFSBGXcode::setSettings(const KTVFSBGXcodeSettings& settings) {
    // The settings are replaced as a whole, not edited in place, so a thread still working with
    // the previous snapshot keeps a consistent one.
    settings_.store(std::make_shared<const KTVFSBGXcodeSettings>(settings));
    std::lock_guard<std::mutex> lock(apisLock_);
    for (KTVFSBGXcodeAPI* api : apis_) api->setSettings(settings);
}

// apis_ holds plain pointers without references, so a face must be taken out before its memory
// goes. Waiting for the lock also lets a running setSettings finish with it. A pointer that isn't
// listed changes nothing.
void KTVFSBGXcode::forgetAPI(KTVFSBGXcodeAPI* api) {
    std::lock_guard<std::mutex> lock(apisLock_);
    apis_.erase(std::remove(apis_.begin(), apis_.end(), api), apis_.end());
}

int KTVFSBGXcode::getifc(unsigned iid, void** out) {
    if (iid == KTTYPE_IID_IKTOBJ) return KTObj__answer(static_cast<IKTObj*>(this), out);
    return ZR_ENOENT;
}

// Gathers what the catalogue knows of the file and leaves the decision to the policy function. A
// missing catalogue or object answers 0, no work.
int KTVFSBGXcode::getAutoTaskFlags(KTVFSFSDB* vfs, KTVFSFSDBMetadata* object) {
    if (!vfs || !object) return 0;
    // A property that can't be read counts as 0, so a file without a "tnstamp" goes to the policy
    // with tnstamp 0.
    auto stamp = [&](const char* key) {
        unsigned type = KTTYPE_INT64;
        int64_t value = 0;
        return object->getProperty(key, &type, static_cast<void*>(&value)) == 0 ? value : 0;
    };
    KTVFSBGXcodeFile file;
    file.id = object->getID();
    file.name = object->getName();
    file.mimeType = object->getMimeType();
    file.type = object->getFileType();
    file.size = object->getFileSize();
    file.modified = object->getModifiedTime();
    file.mdstamp = stamp("mdstamp");
    file.tnstamp = stamp("tnstamp");
    file.xcstamp = stamp("xcstamp");
    return KTXcodePolicy__getAutoTaskFlags(file, *settings());
}

// Priority 0 means "use the task's own". A task without the media class id is accepted too and
// queued with flags 0.
int KTVFSBGXcode::queueTask(IKTVFSBackgroundTask* task, uint32_t priority, int* queued) {
    if (!task) return ZR_EINVAL;
    uint32_t flags = 0;
    if (task->getifc(KTTYPE_CID_KTVFSBGXCODETASK, nullptr) == 0)
        flags = static_cast<KTVFSBGXcodeTask*>(task)->getFlags();
    return queue_->addTask(task, priority ? priority : task->getPriority(), flags, 0, queued);
}

int KTVFSBGXcode::addFileTasks(KTVFSFSDB* vfs, KTVFSFSDBMetadata* object, uint32_t flags,
                               uint32_t priority, int* queued) {
    return queueWork(vfs, object, flags, priority, false, queued);
}

// The form that marks its work as coming from a scan, so thumbnails may be queued as held ones and
// left out of the waiting count.
int KTVFSBGXcode::queueFileTasks(KTVFSFSDB* db, KTVFSFSDBMetadata* record, unsigned flags,
                                 int* waiting) {
    // Stays at -1 when no task reaches the queue; *waiting is then left as the caller set it.
    int queued = -1;
    const int added = queueWork(db, record, flags, 0, true, &queued);
    // With 12 reported by the queue and 5 held thumbnails, the caller sees 7. The two numbers are
    // read at different moments, so the difference could drop below zero and is cut off there.
    if (waiting && queued >= 0) *waiting = std::max(0, queued - heldThumbnails_->load());
    return added;
}

// Answers how many tasks were queued, 0 to 2. An object without an id gets none, since tasks refer
// to their file by id.
int KTVFSBGXcode::queueWork(KTVFSFSDB* vfs, KTVFSFSDBMetadata* object, uint32_t flags,
                            uint32_t priority, bool scan, int* queued) {
    if (!vfs || !object || !object->getID()) return 0;
    const char* id = object->getID();
    uint32_t kept = 0;
    const uint32_t lookFirst =
        KTVFSBGXCODE_REPLACE | KTVFSBGXCODE_REPRIORITY | KTVFSBGXCODE_REMOVEALL | KTVFSBGXCODE_KEEP;
    // The walk must come before the new tasks are added, or it could match them as well. Without
    // one of these flags there is no walk, and `kept` stays 0.
    if (flags & lookFirst) walkFileTasks(vfs, id, flags, &kept);
    struct Wanted {
        uint32_t bit;
        const char* failure;
    };
    // The order matters for the queue: the metadata task of a file is handed over before its
    // thumbnail task.
    static const Wanted kWanted[] = {
        {KTVFSBGXCODE_METADATA, "Failed creating background md task on changed file: %s\n"},
        {KTVFSBGXCODE_THUMBNAIL, "Failed creating background tn task on changed file: %s\n"},
    };
    int added = 0;
    for (const Wanted& w : kWanted) {
        if (!(flags & w.bit)) continue;
        // With both kinds and KTVFSBGXCODE_KEEP requested and a metadata task kept by the walk,
        // the metadata pass stops here, the thumbnail is still queued and the result is 1. With
        // KTVFSBGXCODE_REPLACE alone, `kept` isn't looked at.
        if ((flags & (KTVFSBGXCODE_REPRIORITY | KTVFSBGXCODE_KEEP)) && (kept & w.bit)) {
            zrlog__print(kTag, ZRLOG_VERBOSE, "  --- Not replacing existing task: %s\n", id);
            continue;
        }
        KTRef<KTVFSBGXcodeTask> task;
        uint32_t taskPriority = priority;
        if (w.bit == KTVFSBGXCODE_METADATA) {
            task = KTRef<KTVFSBGXcodeTask>(new KTVFSBGXcodeData(vfs, id, flags, queue_.get()));
        } else if (scan && !priority && !(flags & KTVFSBGXCODE_USER)) {
            // Only scan work without an explicit priority or the user flag comes here. The task is
            // given the shared heldThumbnails_ counter, the one queueFileTasks subtracts, and the
            // scan's own priority.
            task = KTRef<KTVFSBGXcodeTask>(
                new KTVFSBGXcodeThumbnail(vfs, id, flags, heldThumbnails_, queue_.get()));
            taskPriority = KTVFSBGXCODE_PRIORITY_SCAN_THUMBNAIL;
        } else {
            // Thumbnails asked for directly get no counter, so they count as waiting work. Their
            // priority is the caller's, or the task's own when that is 0.
            task = KTRef<KTVFSBGXcodeTask>(
                new KTVFSBGXcodeThumbnail(vfs, id, flags, nullptr, queue_.get()));
        }
        // A refused task is logged and released with its reference at the end of this pass; the
        // other kind still gets its turn.
        if (queueTask(task.get(), taskPriority, queued) != 0) {
            zrlog__print(kTag, ZRLOG_WARNING, w.failure, id);
            continue;
        }
        ++added;
    }
    return added;
}

void KTVFSBGXcode::addFileTasks(KTVFSFSDB* db, KTVFSFSDBMetadata* record, unsigned flags) {
    addFileTasks(db, record, flags, 0, nullptr);
}

// One routine for looking and for removing: the flags decide, through the policy, which tasks go.
// Answers the number removed. A null fileId covers each file of the catalogue.
int KTVFSBGXcode::walkFileTasks(KTVFSFSDB* vfs, const char* fileId, uint32_t flags,
                                uint32_t* kept) {
    // Lives on the stack, so the queue may use it only during the removeMatchingTasks call.
    Walk walk{vfs, fileId, {}};
    walk.match.fileId = fileId;
    walk.match.flags = flags;
    KTRef<KTVFSBGXcodePreMatch> key;
    // The key names one file of one catalogue; a walk over all files has nothing to build it from
    // and passes null.
    if (fileId) key = KTRef<KTVFSBGXcodePreMatch>(new KTVFSBGXcodePreMatch(vfs, fileId));
    int removed = queue_->removeMatchingTasks(matchQueued, &walk, key.get());
    if (kept) *kept = walk.match.kept;
    return removed;
}

// Answers 0 whether or not tasks were found, so callers can use it for files that never had any.
int KTVFSBGXcode::removeFileTasks(KTVFSFSDB* vfs, const char* fileId, unsigned flags) {
    walkFileTasks(vfs, fileId, flags | KTVFSBGXCODE_REMOVEALL, nullptr);
    return 0;
}

// Selects by catalogue and class id alone, without asking the policy, so flags and priorities play
// no part. setMode reaches it through dropKind when a kind is switched to "never".
int KTVFSBGXcode::removeKindTasks(KTVFSFSDB* vfs, unsigned classId) {
    struct Kind {
        KTVFSFSDB* vfs;
        unsigned classId;
    } kind{vfs, classId};
    // The lambda captures nothing so that it can be passed as a plain function; its data travels
    // through the context pointer instead.
    auto match = [](IKTVFSBackgroundQueue*, IKTVFSBackgroundTask* task, int, uint32_t,
                    void* context) {
        auto* k = static_cast<Kind*>(context);
        if (task->getifc(KTTYPE_CID_KTVFSBGXCODETASK, nullptr) != 0) return 0;
        if (static_cast<KTVFSBGXcodeTask*>(task)->getVFS() != k->vfs) return 0;
        return task->getifc(k->classId, nullptr) == 0 ? 1 : 0;
    };
    queue_->removeMatchingTasks(match, &kind, nullptr);
    return 0;
}

int KTVFSBGXcode::getStreamMode(KTVFSFSDB*) {
    return KTXcodePolicy__streamMode(settings()->stream);
}

int KTVFSBGXcode::shutdown() {
    return ZR_EUNSUPP;
}

namespace {

// The command face of one catalogue: files are looked up in it and its tasks are its own.
class KTVFSBGXcodeVFSAPI : public KTVFSBGXcodeAPI {
  public:
    // The face keeps the policy and the catalogue alive, while the policy knows the face only by a
    // plain pointer, so the two don't hold each other in a cycle.
    KTVFSBGXcodeVFSAPI(KTVFSBGXcode* policy, KTVFSFSDB* vfs, KTProperties* store) {
        policy_ = KTRef<KTVFSBGXcode>::retain(policy);
        vfs_ = KTRef<KTVFSFSDB>::retain(vfs);
        store_ = KTRef<KTProperties>::retain(store);
    }

    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ || iid == KTTYPE_IID_IKTVFSBACKGROUNDQUEUEAPIHOOKS)
            return KTObj__answer(static_cast<IKTVFSBackgroundQueueAPIHooks*>(this), out);
        // Other interface ids are passed on to the catalogue, so the face can be asked for what
        // the catalogue offers. After the shutdown there is no catalogue left to ask.
        return vfs_ ? vfs_->getifc(iid, out) : ZR_ENOENT;
    }

    // Moving the references into locals empties the members first, so a second call, such as the
    // destructor's, does nothing. The locals keep policy and catalogue alive until the last step
    // is done.
    int shutdown() override {
        KTVFSBGXcodeAPI::shutdown();
        KTRef<KTVFSBGXcode> policy = std::move(policy_);
        KTRef<KTVFSFSDB> vfs = std::move(vfs_);
        // Must happen while the face is still whole: afterwards setSettings can no longer reach
        // it.
        if (policy) policy->forgetAPI(this);
        // A null file id removes the queued work of the whole catalogue, not of one file.
        if (policy && vfs) policy->removeFileTasks(vfs.get(), nullptr, 0);
        store_ = {};
        return 0;
    }

  protected:
    // Covers a face that is released without a shutdown; otherwise apis_ would keep a dangling
    // pointer.
    ~KTVFSBGXcodeVFSAPI() override { shutdown(); }

    // The catalogue queues its own scan (after dropping its queued work) and drops its work
    // itself, through its internal face: its answer is the command's.
    int queueScan() override {
        KTRef<IKTVFSInternal> internal = internalFace();
        return internal ? internal->queueScan() : noInternal();
    }

    int dropQueuedWork() override {
        KTRef<IKTVFSInternal> internal = internalFace();
        return internal ? internal->dropQueuedWork() : noInternal();
    }

    // The file is looked up before the task type is checked, so an unknown file with an unknown
    // type is reported as a missing file. An answer of 0 means the request was understood, not
    // that a task was queued: the count from addFileTasks isn't passed on.
    int addFileWork(const char*, const char* fileId, const char* taskType,
                    uint32_t priority) override {
        if (!policy_ || !vfs_) return KTVFSBGXCODE_FAULT_NOFILE;
        KTRef<KTVFSFSDBMetadata> object;
        if (KTVFSBGXcodeTask__lookup(vfs_.get(), fileId, object.put()) != 0)
            return KTVFSBGXCODE_FAULT_NOFILE;
        uint32_t flags = kindFlags(taskType);
        if (!flags) return KTVFSBGXCODE_FAULT_ARGUMENT;
        policy_->addFileTasks(vfs_.get(), object.get(), flags, priority, nullptr);
        return 0;
    }

    int removeFileWork(const char*, const char* fileId, const char* taskType) override {
        if (!policy_ || !vfs_) return KTVFSBGXCODE_FAULT_NOFILE;
        // Handled before the lookup, so the tasks of a file that has already left the catalogue
        // can still be removed.
        if (strcmp(taskType, "sync") == 0) {
            policy_->removeFileTasks(vfs_.get(), fileId, 0);
            return 0;
        }
        KTRef<KTVFSFSDBMetadata> object;
        if (KTVFSBGXcodeTask__lookup(vfs_.get(), fileId, object.put()) != 0)
            return KTVFSBGXCODE_FAULT_NOFILE;
        uint32_t flags = kindFlags(taskType);
        if (!flags) return KTVFSBGXCODE_FAULT_ARGUMENT;
        // The walk alone: it removes the queued or running task of that kind, and queues nothing.
        policy_->walkFileTasks(vfs_.get(), fileId, flags);
        return 0;
    }

    void dropKind(unsigned classId) override {
        if (policy_ && vfs_) policy_->removeKindTasks(vfs_.get(), classId);
    }

  private:
    // Null after the shutdown or when the catalogue lacks the internal interface; both callers
    // then answer with noInternal.
    KTRef<IKTVFSInternal> internalFace() {
        KTRef<IKTVFSInternal> internal;
        if (vfs_) internal.query(vfs_.get(), KTTYPE_IID_IKTVFSINTERNAL);
        return internal;
    }

    // "stream" names no kind: nothing is queued or removed for it.
    static uint32_t kindFlags(const char* taskType) {
        // KTVFSBGXCODE_REPLACE makes queueWork walk the queue for older tasks of the file before
        // adding. The base bits also keep "stream" apart from an unknown word, which gives 0 and
        // is refused by the callers.
        const uint32_t base = KTVFSBGXCODE_USER | KTVFSBGXCODE_REPLACE;
        if (strcmp(taskType, "stream") == 0) return base;
        if (strcmp(taskType, "thumbnail") == 0) return base | KTVFSBGXCODE_THUMBNAIL;
        if (strcmp(taskType, "metadata") == 0) return base | KTVFSBGXCODE_METADATA;
        return 0;
    }

    // Both are empty after the shutdown, so the hooks check them before use.
    KTRef<KTVFSBGXcode> policy_;
    KTRef<KTVFSFSDB> vfs_;
};

}  // namespace

int KTVFSBGXcode::createAPI(KTVFSFSDB* vfs, KTVFSBGXcodeAPI** out) {
    if (!out) return ZR_EINVAL;
    // The catalogue's settings store (the process-wide one) takes the mode changes.
    KTRef<KTProperties> store;
    // Wrapped directly, not through retain: getVFSProperties hands over a reference, which this
    // local releases after the face has taken its own.
    if (vfs) store = KTRef<KTProperties>(vfs->getVFSProperties());
    auto* api = new KTVFSBGXcodeVFSAPI(this, vfs, store.get());
    // Copying the settings and entering the list happen under one lock, so no change can slip in
    // between. The face's rateLock_ is taken inside this lock; keep that order.
    std::lock_guard<std::mutex> lock(apisLock_);
    api->setSettings(*settings());
    apis_.push_back(api);
    *out = api;
    return 0;
}

// Makes a face without a catalogue. It isn't entered in apis_, so it works with the settings given
// here and later setSettings calls on a policy don't reach it.
int KTVFSBGXcode::createAPI(KTProperties* store, const KTVFSBGXcodeSettings& settings,
                            KTVFSBGXcodeAPI** out) {
    if (!out) return ZR_EINVAL;
    auto* api = new KTVFSBGXcodeAPI();
    api->store_ = KTRef<KTProperties>::retain(store);
    api->setSettings(settings);
    *out = api;
    return 0;
}

int KTVFSBGXcodeAPI::shutdown() {
    return 0;
}

int KTVFSBGXcodeAPI::getifc(unsigned iid, void** out) {
    if (iid == KTTYPE_IID_IKTOBJ || iid == KTTYPE_IID_IKTVFSBACKGROUNDQUEUEAPIHOOKS)
        return KTObj__answer(static_cast<IKTVFSBackgroundQueueAPIHooks*>(this), out);
    return ZR_ENOENT;
}

// The modes are separate atomics and need no lock; the bit rate is a string that getMode may be
// reading, so it does.
void KTVFSBGXcodeAPI::setSettings(const KTVFSBGXcodeSettings& s) {
    metadata_ = s.metadata;
    thumbnail_ = s.thumbnail;
    stream_ = s.stream;
    std::lock_guard<std::mutex> lock(rateLock_);
    targetBitrate_ = s.targetBitrate;
}

// Shared by the base class, which has no catalogue, and by the catalogue's face when the internal
// interface can't be had.
int KTVFSBGXcodeAPI::noInternal() {
    zrlog__print(kApiTag, ZRLOG_WARNING, kNoInternal);
    return KTVFSBGXCODE_FAULT_NOINTERNAL;
}

int KTVFSBGXcodeAPI::queueScan() {
    return noInternal();
}

int KTVFSBGXcodeAPI::dropQueuedWork() {
    return noInternal();
}

int KTVFSBGXcodeAPI::addFileWork(const char*, const char*, const char*, uint32_t) {
    // Without a VFS no file can be looked up.
    return KTVFSBGXCODE_FAULT_NOFILE;
}

int KTVFSBGXcodeAPI::removeFileWork(const char*, const char*, const char* taskType) {
    // "sync" removes the file's tasks of this VFS: without a VFS there are none.
    return strcmp(taskType, "sync") == 0 ? 0 : KTVFSBGXCODE_FAULT_NOFILE;
}

int KTVFSBGXcodeAPI::getMode(IKTRPCEnvelope*, IKTRPCEnvelope* result) {
    zrlog__print(kApiTag, ZRLOG_VERBOSE, "-- GET BG MODE --\n");
    result->setString("metadata", KTXcodePolicy__modeName(metadata_));
    result->setString("thumbnail", KTXcodePolicy__modeName(thumbnail_));
    result->setString("stream", KTXcodePolicy__modeName(stream_));
    if (store_) {
        // The lock stays held during setString because c_str points into targetBitrate_, which
        // setMode may reassign on another thread. The rate is reported only with a store, the same
        // condition under which setMode accepts one.
        std::lock_guard<std::mutex> lock(rateLock_);
        result->setString("targetbitrate", targetBitrate_.c_str());
    }
    return 0;
}

// Takes a mode change, a target bit rate or both in one call. The result starts as an argument
// fault and becomes 0 once either part is applied. The mode is handled first, so it has already
// taken effect when the rate after it is refused.
int KTVFSBGXcodeAPI::setMode(IKTRPCEnvelope* args) {
    const char* taskType = args->getArgument("tasktype");
    const char* value = args->getArgument("value");
    int rc = KTVFSBGXCODE_FAULT_ARGUMENT;
    if (taskType && value) {
        zrlog__print(kApiTag, ZRLOG_VERBOSE, "-- SET BG MODE [%s] -> [%s] --\n", taskType, value);
        int mode;
        // Only the first letter counts: "always" and "a" are the same. An empty or unknown value
        // returns before anything is changed, the bit rate included.
        switch (value[0]) {
            case 'a':
                mode = KTVFSBGXCODE_MODE_ALWAYS;
                break;
            case 'i':
                mode = KTVFSBGXCODE_MODE_IO;
                break;
            case 'n':
                mode = KTVFSBGXCODE_MODE_NEVER;
                break;
            case 'r':
                mode = KTVFSBGXCODE_MODE_REMOTE;
                break;
            default:
                return KTVFSBGXCODE_FAULT_ARGUMENT;
        }
        struct Held {
            std::atomic<int>* slot;
            const char* setting;
            unsigned classId;
        };
        // The positions must match the index computed below: 0 metadata, 1 stream, 2 thumbnail.
        const Held held[] = {{&metadata_, "xcode.metadata", KTTYPE_CID_KTVFSBGXCODEDATA},
                             {&stream_, "xcode.stream", KTTYPE_CID_KTVFSBGXCODETRANSCODE},
                             {&thumbnail_, "xcode.thumbnail", KTTYPE_CID_KTVFSBGXCODETHUMBNAIL}};
        // Again decided by the first letter. An unknown task type changes no mode and leaves the
        // fault standing unless a bit rate is applied afterwards.
        int index = taskType[0] == 'm' ? 0 : taskType[0] == 's' ? 1 : taskType[0] == 't' ? 2 : -1;
        if (index >= 0) {
            // The old mode is compared before it is overwritten. Going from "never" to "always"
            // starts a scan, "always" to "never" drops that kind's tasks, and a change between two
            // other modes does neither.
            const Held& h = held[index];
            // Back from "never": files passed over meanwhile are found by a catalogue scan.
            if (*h.slot == KTVFSBGXCODE_MODE_NEVER && mode != KTVFSBGXCODE_MODE_NEVER)
                queueScan();
            else if (*h.slot != KTVFSBGXCODE_MODE_NEVER && mode == KTVFSBGXCODE_MODE_NEVER)
                dropKind(h.classId);
            *h.slot = mode;
            if (store_) store_->setString(h.setting, KTXcodePolicy__modeName(mode));
            rc = 0;
        }
    }
    if (const char* rate = args->getArgument("targetbitrate"); rate && store_) {
        // The store is shared by the whole process: only a plain number goes into it.
        if (!isDigits(rate, 10)) {
            zrlog__print(kApiTag, ZRLOG_WARNING, "Refused target bit rate [%s]\n", rate);
            return KTVFSBGXCODE_FAULT_ARGUMENT;
        }
        {
            // The lock covers only the assignment. The store is called without it, so a
            // setSettings reached from that call would find the lock free.
            std::lock_guard<std::mutex> lock(rateLock_);
            targetBitrate_ = rate;
        }
        store_->setString("xcode2.targetbitrate", rate);
        rc = 0;
    }
    return rc;
}

// "scan" concerns the whole catalogue and needs no file id; the other types do. The task type word
// itself is checked later, in addFileWork.
int KTVFSBGXcodeAPI::addQueue(IKTRPCEnvelope* args) {
    const char* fileId = args->getArgument("fileid");
    const char* taskType = args->getArgument("tasktype");
    zrlog__print(kApiTag, ZRLOG_VERBOSE, "-- ADD QUEUE [%s] -- [%s] --\n", fileId ? fileId : "",
                 taskType ? taskType : "");
    if (!taskType) return KTVFSBGXCODE_FAULT_ARGUMENT;
    if (strcmp(taskType, "scan") == 0) return queueScan();
    if (!fileId) return KTVFSBGXCODE_FAULT_ARGUMENT;
    // A missing or empty priority stays 0, which queueTask turns into the task's own priority; an
    // explicit "0" therefore means the same.
    uint32_t priority = 0;
    if (const char* text = args->getArgument("priority"); text && *text) {
        // A priority that is not a plain number is refused, not read as 0.
        if (!isDigits(text, 10)) return KTVFSBGXCODE_FAULT_ARGUMENT;
        unsigned long value = strtoul(text, nullptr, 10);
        // Ten digits can exceed 32 bits: where unsigned long has 64 bits, 4294967295 passes and
        // 4294967296 is refused instead of being cut down to 0.
        if (value > UINT32_MAX) return KTVFSBGXCODE_FAULT_ARGUMENT;
        priority = uint32_t(value);
    }
    return addFileWork(args->getArgument("valtoken"), fileId, taskType, priority);
}

// Mirrors addQueue: "scan" drops the catalogue's queued work, and anything else goes to
// removeFileWork with its file id.
int KTVFSBGXcodeAPI::removeQueue(IKTRPCEnvelope* args) {
    const char* fileId = args->getArgument("fileid");
    const char* taskType = args->getArgument("tasktype");
    zrlog__print(kApiTag, ZRLOG_VERBOSE, "-- REMOVE QUEUE [%s] -- [%s] --\n", fileId ? fileId : "",
                 taskType ? taskType : "");
    if (!taskType) return KTVFSBGXCODE_FAULT_ARGUMENT;
    if (strcmp(taskType, "scan") == 0) return dropQueuedWork();
    if (!fileId) return KTVFSBGXCODE_FAULT_ARGUMENT;
    return removeFileWork(args->getArgument("valtoken"), fileId, taskType);
}
