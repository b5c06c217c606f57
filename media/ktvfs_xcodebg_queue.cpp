// The media-task policy bound to the background queue, and the command face bound to one
// catalogue. The pure decisions are in ktvfs_xcodebg.cpp.
#include <cstring>

#include "catalogue/ktvfs_fsdbmeta.h"
#include "media/ktvfs_xcodebg.h"
#include "media/ktvfs_xcodebgtask.h"
#include "runtime/zrerror.h"
#include "runtime/zrlog.h"

namespace {

const char kTag[] = "VFSDB";
const char kApiTag[] = "XCBG";

// The matcher's context over one walk of the queue.
struct Walk {
    KTVFSFSDB* vfs;
    const char* fileId;  // null: every file of the VFS
    KTVFSBGXcodeMatch match;
};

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
    auto* media = static_cast<KTVFSBGXcodeTask*>(task);
    if (media->getVFS() != walk->vfs) return 0;
    if (walk->fileId && strcmp(media->getFileID(), walk->fileId) != 0) return 0;
    return KTVFSBGXcode::matchTask(&walk->match, kindOf(task), running, priority);
}

}  // namespace

int KTVFSBGXcode__new(KTVFSBGXcode** out, IKTVFSBackgroundQueue* queue, KTProperties* store) {
    if (!out) return ZR_EINVAL;
    *out = nullptr;
    if (!queue) return ZR_EINVAL;
    auto* policy = new KTVFSBGXcode();
    policy->queue_ = KTRef<IKTVFSBackgroundQueue>::retain(queue);
    policy->store_ = KTRef<KTProperties>::retain(store);
    *out = policy;
    return 0;
}

int KTVFSBGXcode::getifc(unsigned iid, void** out) {
    if (iid == KTTYPE_IID_IKTOBJ) return KTObj__answer(static_cast<IKTObj*>(this), out);
    return ZR_ENOENT;
}

int KTVFSBGXcode::getAutoTaskFlags(KTVFSFSDB* vfs, KTVFSFSDBMetadata* object) {
    if (!vfs || !object) return 0;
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
    char metadata[256], thumbnail[256];
    KTVFSBGXcodeSettings settings;
    if (store_ && store_->getString("xcode.metadata", metadata, sizeof metadata) >= 0)
        settings.metadata = metadata;
    if (store_ && store_->getString("xcode.thumbnail", thumbnail, sizeof thumbnail) >= 0)
        settings.thumbnail = thumbnail;
    return getAutoTaskFlags(file, settings);
}

int KTVFSBGXcode::queueTask(IKTVFSBackgroundTask* task, uint32_t priority, int* queued) {
    if (!task) return ZR_EINVAL;
    uint32_t flags = 0;
    if (task->getifc(KTTYPE_CID_KTVFSBGXCODETASK, nullptr) == 0)
        flags = static_cast<KTVFSBGXcodeTask*>(task)->getFlags();
    return queue_->addTask(task, priority ? priority : task->getPriority(), flags, 0, queued);
}

int KTVFSBGXcode::addFileTasks(KTVFSFSDB* vfs, KTVFSFSDBMetadata* object, uint32_t flags,
                               uint32_t priority, int* queued) {
    if (!vfs || !object || !object->getID()) return 0;
    const char* id = object->getID();
    uint32_t kept = 0;
    const uint32_t lookFirst =
        KTVFSBGXCODE_REPLACE | KTVFSBGXCODE_REPRIORITY | KTVFSBGXCODE_REMOVEALL | KTVFSBGXCODE_KEEP;
    if (flags & lookFirst) walkFileTasks(vfs, id, flags, &kept);
    struct Wanted {
        uint32_t bit;
        const char* failure;
    };
    static const Wanted kWanted[] = {
        {KTVFSBGXCODE_METADATA, "Failed creating background md task on changed file: %s\n"},
        {KTVFSBGXCODE_THUMBNAIL, "Failed creating background tn task on changed file: %s\n"},
    };
    int added = 0;
    for (const Wanted& w : kWanted) {
        if (!(flags & w.bit)) continue;
        if ((flags & (KTVFSBGXCODE_REPRIORITY | KTVFSBGXCODE_KEEP)) && (kept & w.bit)) {
            zrlog__print(kTag, ZRLOG_VERBOSE, "  --- Not replacing existing task: %s\n", id);
            continue;
        }
        KTRef<KTVFSBGXcodeTask> task;
        if (w.bit == KTVFSBGXCODE_METADATA)
            task = KTRef<KTVFSBGXcodeTask>(new KTVFSBGXcodeData(vfs, id, flags));
        else
            task = KTRef<KTVFSBGXcodeTask>(new KTVFSBGXcodeThumbnail(vfs, id, flags));
        if (queueTask(task.get(), priority, queued) != 0) {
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

int KTVFSBGXcode::walkFileTasks(KTVFSFSDB* vfs, const char* fileId, uint32_t flags,
                                uint32_t* kept) {
    Walk walk{vfs, fileId, {}};
    walk.match.fileId = fileId;
    walk.match.flags = flags;
    KTRef<KTVFSBGXcodePreMatch> key;
    if (fileId) key = KTRef<KTVFSBGXcodePreMatch>(new KTVFSBGXcodePreMatch(vfs, fileId));
    int removed = queue_->removeMatchingTasks(matchQueued, &walk, key.get());
    if (kept) *kept = walk.match.kept;
    return removed;
}

int KTVFSBGXcode::removeFileTasks(KTVFSFSDB* vfs, const char* fileId, uint32_t flags) {
    walkFileTasks(vfs, fileId, flags | KTVFSBGXCODE_REMOVEALL, nullptr);
    return 0;
}

int KTVFSBGXcode::removeKindTasks(KTVFSFSDB* vfs, unsigned classId) {
    struct Kind {
        KTVFSFSDB* vfs;
        unsigned classId;
    } kind{vfs, classId};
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
    char text[256];
    if (!store_ || store_->getString("xcode.stream", text, sizeof text) < 0)
        return getStreamMode(static_cast<const char*>(nullptr));
    return getStreamMode(static_cast<const char*>(text));
}

int KTVFSBGXcode::shutdown() {
    return ZR_EUNSUPP;
}

namespace {

// The command face of one catalogue: files are looked up in it and its tasks are its own.
class KTVFSBGXcodeVFSAPI : public KTVFSBGXcodeAPI {
  public:
    KTVFSBGXcodeVFSAPI(KTVFSBGXcode* policy, KTVFSFSDB* vfs, KTProperties* store) {
        policy_ = KTRef<KTVFSBGXcode>::retain(policy);
        vfs_ = KTRef<KTVFSFSDB>::retain(vfs);
        store_ = KTRef<KTProperties>::retain(store);
    }

    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ || iid == KTTYPE_IID_IKTVFSBACKGROUNDQUEUEAPIHOOKS)
            return KTObj__answer(static_cast<IKTVFSBackgroundQueueAPIHooks*>(this), out);
        return vfs_ ? vfs_->getifc(iid, out) : ZR_ENOENT;
    }

    int shutdown() override {
        KTVFSBGXcodeAPI::shutdown();
        KTRef<KTVFSBGXcode> policy = std::move(policy_);
        KTRef<KTVFSFSDB> vfs = std::move(vfs_);
        if (policy && vfs) policy->removeFileTasks(vfs.get(), nullptr, 0);
        store_ = {};
        return 0;
    }

  protected:
    ~KTVFSBGXcodeVFSAPI() override { shutdown(); }

    // The catalogue's scan task is queued through its internal face, which it does not offer
    // yet: 818, as for a VFS without it.
    int queueScan() override { return noInternal(); }

    int dropQueuedWork() override {
        if (!policy_ || !vfs_) return noInternal();
        return policy_->removeFileTasks(vfs_.get(), nullptr, 0x10000);
    }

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
    // "stream" names no kind: nothing is queued or removed for it.
    static uint32_t kindFlags(const char* taskType) {
        const uint32_t base = KTVFSBGXCODE_USER | KTVFSBGXCODE_REPLACE;
        if (strcmp(taskType, "stream") == 0) return base;
        if (strcmp(taskType, "thumbnail") == 0) return base | KTVFSBGXCODE_THUMBNAIL;
        if (strcmp(taskType, "metadata") == 0) return base | KTVFSBGXCODE_METADATA;
        return 0;
    }

    KTRef<KTVFSBGXcode> policy_;
    KTRef<KTVFSFSDB> vfs_;
};

}  // namespace

int KTVFSBGXcode::createAPI(KTVFSFSDB* vfs, KTVFSBGXcodeAPI** out) {
    if (!out) return ZR_EINVAL;
    auto* api = new KTVFSBGXcodeVFSAPI(this, vfs, store_.get());
    KTVFSBGXcodeSettings settings;
    char texts[3][256];
    const char* names[] = {"xcode.metadata", "xcode.thumbnail", "xcode.stream"};
    const char** slots[] = {&settings.metadata, &settings.thumbnail, &settings.stream};
    for (int i = 0; i < 3; ++i)
        if (store_ && store_->getString(names[i], texts[i], sizeof texts[i]) >= 0)
            *slots[i] = texts[i];
    api->reloadModes(nullptr, settings);
    api->subscribe();
    *out = api;
    return 0;
}
