// Tree copies and their trackers.
#include "vfs/ktfilecopytracker.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/ktmap.h"
#include "runtime/zrerror.h"
#include "runtime/zrlog.h"
#include "runtime/zrthread.h"
#include "runtime/zrthreadpool.h"
#include "vfs/ktsvcmuxifc.h"

namespace {

const char kTag[] = "COPY";

// Every child of a folder of either generation (File: IKTVFSFile with its id, or
// IKTMetadataFile), in listing order (new references).
template <class File>
int listChildren(File* folder, unsigned iid, std::vector<KTRef<File>>* out) {
    KTRef<IKTIter> iter;
    int rc = folder->iterateChildren(iter.put(), 0, nullptr, nullptr, 0, -1);
    if (rc < 0) return rc;
    for (;;) {
        unsigned tag = iid;
        void* value = nullptr;
        if (iter->getNext(&tag, &value) < 0) break;
        if (value) out->emplace_back(static_cast<File*>(value));
    }
    return 0;
}

int listChildren(IKTVFSFile* folder, std::vector<KTRef<IKTVFSFile>>* out) {
    return listChildren(folder, KTTYPE_IID_IKTVFSFILE, out);
}

int listChildren(IKTMetadataFile* folder, std::vector<KTRef<IKTMetadataFile>>* out) {
    return listChildren(folder, KTTYPE_IID_IKTMETADATAFILE, out);
}

template <class VFS>
bool sameVFS(VFS* a, VFS* b) {
    if (a == b) return true;
    const char* ia = a->getVFSID();
    const char* ib = b->getVFSID();
    return ia && ib && strcmp(ia, ib) == 0;
}

// True when `folder` is `source` or lies below it, by the destination's parent chain (capped,
// so that a damaged chain cannot loop). Either generation.
template <class VFS, class File>
bool insideSource(VFS* vfs, File* source, File* folder) {
    const char* sourceId = source->getID();
    if (!sourceId) return false;
    KTRef<File> at = KTRef<File>::retain(folder);
    for (int step = 0; step < 4096 && at; ++step) {
        const char* id = at->getID();
        if (id && strcmp(id, sourceId) == 0) return true;
        if (!id || strcmp(id, "0") == 0) return false;
        const char* parent = at->getParentID();
        if (!parent || !*parent) return false;
        KTRef<File> next;
        if (vfs->getFileByID(nullptr, parent, 0, next.put()) < 0) return false;
        at = next;
    }
    return false;
}

// One queued run of either copy: the copy object, its own valtoken and the four objects.
template <class Copy, class VFS, class File>
struct QueuedRun {
    KTRef<Copy> copy;
    std::string valtoken;
    KTRef<VFS> sourceVFS;
    KTRef<File> source;
    KTRef<VFS> destinationVFS;
    KTRef<File> destinationFolder;

    static int run(void* arg) {
        std::unique_ptr<QueuedRun> job(static_cast<QueuedRun*>(arg));
        return job->copy->run(job->valtoken.c_str(), job->sourceVFS.get(), job->source.get(),
                              job->destinationVFS.get(), job->destinationFolder.get());
    }
    static void drop(void* arg) { delete static_cast<QueuedRun*>(arg); }
    static int queue(zrtp_s* pool, Copy* copy, const char* valtoken, VFS* sourceVFS, File* source,
                     VFS* destinationVFS, File* destinationFolder) {
        auto* job = new (std::nothrow)
            QueuedRun{KTRef<Copy>::retain(copy),          valtoken ? valtoken : "",
                      KTRef<VFS>::retain(sourceVFS),      KTRef<File>::retain(source),
                      KTRef<VFS>::retain(destinationVFS), KTRef<File>::retain(destinationFolder)};
        if (!job) return ZR_ENOMEM;
        int rc = zrtp__doworkEx(pool, run, drop, job);
        if (rc < 0) drop(job);
        return rc;
    }
};

}  // namespace

// ---- tracker ------------------------------------------------------------------------------------

KTFileCopyTracker::KTFileCopyTracker() {
    zrmutex__new_named(&mutex_, "ktfilecopytracker.cpp:236");
}

KTFileCopyTracker::~KTFileCopyTracker() {
    if (mutex_) zrmutex__destroy(mutex_);
}

int KTFileCopyTracker__create(KTFileCopyTracker** out) {
    auto* tracker = new (std::nothrow) KTFileCopyTracker();
    if (!tracker || !tracker->mutex_) {
        delete tracker;
        *out = nullptr;
        return ZR_ENOMEM;
    }
    *out = tracker;
    return 0;
}

int KTFileCopyTracker::getifc(unsigned iid, void** out) {
    if (iid == KTTYPE_IID_IKTOBJ || iid == KTTYPE_IID_IKTFILECOPYTRACKER)
        return KTObj__answer(static_cast<IKTFileCopyTracker*>(this), out);
    if (iid == KTTYPE_IID_IKTVFSOPCANCELLER)
        return KTObj__answer(static_cast<IKTVFSOpCanceller*>(this), out);
    return ZR_EUNSUPP;
}

void KTFileCopyTracker::setProgressStatus(const char* fileId, int64_t done, int64_t total) {
    ZRMutexLock lock(mutex_);
    if (!fileId || currentFileId_ != fileId) lastDone_ = 0;
    if (fileId) currentFileId_ = fileId;
    if (firstFileId_.empty()) firstFileId_ = currentFileId_;
    if (done >= 0) {
        doneBytes_ = done;
        if (done >= lastDone_) zratomic__add64(&copiedSize_, done - lastDone_);
        lastDone_ = done;
    }
    if (total >= 0) totalBytes_ = total;
}

int KTFileCopyTracker::getProgressStatus(const char*, int64_t* done, int64_t* total) {
    ZRMutexLock lock(mutex_);
    if (done) *done = doneBytes_;
    if (total) *total = totalBytes_;
    return 0;
}

int KTFileCopyTracker::getCurrentName(char* buf, int len) {
    if (!buf || len < 1) return 0;
    ZRMutexLock lock(mutex_);
    snprintf(buf, size_t(len), "%s", currentName_.c_str());
    return 0;
}

int KTFileCopyTracker::setCurrentName(const char* name) {
    ZRMutexLock lock(mutex_);
    currentName_ = name ? std::string(name).substr(0, KTFILECOPYTRACKER_NAME_MAX) : std::string();
    return 0;
}

int KTFileCopyTracker::setDone(int done) {
    __atomic_store_n(&done_, done, __ATOMIC_SEQ_CST);
    return 0;
}

void KTFileCopyTracker::addFileCount(int n) {
    zratomic__add(&fileCount_, n);
}
void KTFileCopyTracker::addFileIndex(int n) {
    zratomic__add(&fileIndex_, n);
}
void KTFileCopyTracker::addTotalSize(int64_t n) {
    zratomic__add64(&totalSize_, n);
}
void KTFileCopyTracker::addCopiedSize(int64_t n) {
    zratomic__add64(&copiedSize_, n);
}

int KTFileCopyTracker::setCancelled(int cancelled) {
    __atomic_store_n(&cancelled_, cancelled, __ATOMIC_SEQ_CST);
    return 0;
}

std::string KTFileCopyTracker::getProgressID() {
    ZRMutexLock lock(mutex_);
    return progressId_;
}

void KTFileCopyTracker::setProgressID(const char* id) {
    ZRMutexLock lock(mutex_);
    progressId_ = id ? id : "";
}

// ---- manager ------------------------------------------------------------------------------------

KTFileCopyTrackerManager::KTFileCopyTrackerManager() {
    zrmutex__new_named(&mutex_, "ktfilecopytracker.cpp:339");
    zrlog__print("KTFCT", ZRLOG_VERBOSE4, KTOBJ_LOG_CONSTRUCTING, static_cast<void*>(this));
}

KTFileCopyTrackerManager::~KTFileCopyTrackerManager() {
    zrlog__print("KTFCT", ZRLOG_VERBOSE4, KTOBJ_LOG_DESTROYING, static_cast<void*>(this));
    trackers_.clear();
    if (mutex_) zrmutex__destroy(mutex_);
}

int KTFileCopyTrackerManager__create(KTFileCopyTrackerManager** out) {
    auto* manager = new (std::nothrow) KTFileCopyTrackerManager();
    if (!manager || !manager->mutex_) {
        delete manager;
        *out = nullptr;
        return ZR_ENOMEM;
    }
    *out = manager;
    return 0;
}

int KTFileCopyTrackerManager::getifc(unsigned iid, void** out) {
    if (iid == KTTYPE_IID_IKTOBJ) return KTObj__answer(static_cast<IKTObj*>(this), out);
    return ZR_EUNSUPP;
}

int KTFileCopyTrackerManager::getTracker(IKTFileCopyTracker** out, const char* progressId) {
    return TEST_getTrackerAt(out, progressId, zrtime__getTicks());
}

int KTFileCopyTrackerManager::TEST_getTrackerAt(IKTFileCopyTracker** out, const char* progressId,
                                                int64_t nowMs) {
    const std::string key = progressId ? progressId : "";
    ZRMutexLock lock(mutex_);
    auto found = trackers_.find(key);
    KTRef<KTFileCopyTracker> tracker;
    if (found != trackers_.end()) {
        tracker = found->second;
    } else {
        int rc = KTFileCopyTracker__create(tracker.put());
        if (rc < 0) return rc;
        tracker->setProgressID(key.c_str());
        trackers_[key] = tracker;
    }
    tracker->stamp = nowMs;
    for (auto it = trackers_.begin(); it != trackers_.end();) {
        if (nowMs - it->second->stamp > KTFILECOPYTRACKER_EXPIRY_MS)
            it = trackers_.erase(it);
        else
            ++it;
    }
    *out = tracker.release();
    return 0;
}

// ---- new-interface copy ------------------------------------------------------------------------

KTVFS2Copy::KTVFS2Copy(IKTFileCopyTracker* tracker)
    : tracker_(KTRef<IKTFileCopyTracker>::retain(tracker)) {
    if (tracker) canceller_.query(tracker, KTTYPE_IID_IKTVFSOPCANCELLER);
}

int KTVFS2Copy__create(KTVFS2Copy** out, IKTFileCopyTracker* tracker) {
    *out = new (std::nothrow) KTVFS2Copy(tracker);
    return *out ? 0 : ZR_ENOMEM;
}

int KTVFS2Copy::getifc(unsigned iid, void** out) {
    if (iid == KTTYPE_IID_IKTOBJ) return KTObj__answer(static_cast<IKTObj*>(this), out);
    return ZR_ENOENT;
}

int KTVFS2Copy::startCopy(zrtp_s* pool, const char* valtoken, IKTVFS2* sourceVFS,
                          IKTVFSFile* sourceFile, IKTVFS2* destinationVFS,
                          IKTVFSFile* destinationFolder) {
    if (!pool) return run(valtoken, sourceVFS, sourceFile, destinationVFS, destinationFolder);
    return QueuedRun<KTVFS2Copy, IKTVFS2, IKTVFSFile>::queue(
        pool, this, valtoken, sourceVFS, sourceFile, destinationVFS, destinationFolder);
}

int KTVFS2Copy::run(const char*, IKTVFS2* sourceVFS, IKTVFSFile* sourceFile,
                    IKTVFS2* destinationVFS, IKTVFSFile* destinationFolder) {
    int rc = 0;
    if (!sourceVFS || !sourceFile || !destinationVFS || !destinationFolder) {
        rc = ZR_ENOENT;
    } else if (sourceFile->getFileType() == KTVFS_TYPE_DIRECTORY &&
               sameVFS(sourceVFS, destinationVFS) &&
               insideSource(destinationVFS, sourceFile, destinationFolder)) {
        zrlog__print(kTag, ZRLOG_ERROR, "Refusing to copy '%s' into itself\n",
                     sourceFile->getName());
        rc = ZR_EINVAL;
    } else {
        rc = count(sourceFile, 0);
        if (rc == 0) {
            if (sameVFS(sourceVFS, destinationVFS)) {
                rc = sameCopy(sourceVFS, sourceFile, destinationFolder, 0);
                if (rc == ZR_EUNSUPP || rc == ZR_ENOTIMPL)
                    rc = crossCopy(sourceVFS, sourceFile, destinationVFS, destinationFolder, 0);
            } else {
                rc = crossCopy(sourceVFS, sourceFile, destinationVFS, destinationFolder, 0);
            }
        }
    }
    if (tracker_) {
        tracker_->setError(rc);
        tracker_->setDone(1);
    }
    return rc;
}

int KTVFS2Copy::count(IKTVFSFile* file, int depth) {
    if (depth > KTVFSCOPY_MAX_DEPTH) return 0;
    if (file->getFileType() == KTVFS_TYPE_DIRECTORY) {
        std::vector<KTRef<IKTVFSFile>> children;
        listChildren(file, &children);
        int rc = 0;
        for (auto& child : children) {
            rc = count(child.get(), depth + 1);
            if (rc == ZR_ECANCELED) break;
        }
        return rc;
    }
    if (tracker_) {
        for (int kind = 0; kind < KTVFS_RES_COUNT; ++kind) {
            KTRef<IKTVFSResource> resource;
            if (file->getResource(IKTVFSResourceType_e(kind), resource.put()) == 0)
                tracker_->addTotalSize(resource->getSize() > 0 ? resource->getSize() : 0);
        }
        tracker_->addFileCount(1);
    }
    return 0;
}

namespace {

int64_t resourceTotal(IKTVFSFile* file, bool skipPrimary) {
    int64_t total = 0;
    for (int kind = skipPrimary ? 1 : 0; kind < KTVFS_RES_COUNT; ++kind) {
        KTRef<IKTVFSResource> resource;
        if (file->getResource(IKTVFSResourceType_e(kind), resource.put()) == 0 &&
            resource->getSize() > 0)
            total += resource->getSize();
    }
    return total;
}

}  // namespace

int KTVFS2Copy::sameCopy(IKTVFS2* vfs, IKTVFSFile* file, IKTVFSFile* folder, int depth) {
    if (depth > KTVFSCOPY_MAX_DEPTH) return 0;
    int64_t total = 0;
    if (file->getFileType() == KTVFS_TYPE_FILE) total = resourceTotal(file, false);
    if (tracker_ && total > 0) {
        tracker_->setCurrentName(file->getName());
        tracker_->setProgressStatus(file->getID(), 0, total);
    }
    if (cancelled()) return ZR_ECANCELED;
    KTRef<IKTVFSFile> copy;
    int rc = vfs->copyFile(file, folder, nullptr, 0, copy.put());
    if (rc < 0) {
        zrlog__print(kTag, ZRLOG_ERROR, "Failed to copy to dest file: [%d] %s\n", rc,
                     file->getName());
        return rc;
    }
    if (tracker_ && total > 0) tracker_->setProgressStatus(file->getID(), total, -1);
    if (file->getFileType() == KTVFS_TYPE_DIRECTORY) {
        std::vector<KTRef<IKTVFSFile>> children;
        listChildren(file, &children);
        for (auto& child : children) {
            rc = sameCopy(vfs, child.get(), copy.get(), depth + 1);
            if (rc != 0) break;
        }
    } else if (tracker_) {
        tracker_->addFileIndex(1);
    }
    return rc;
}

int KTVFS2Copy::crossCopy(IKTVFS2* sourceVFS, IKTVFSFile* file, IKTVFS2* destinationVFS,
                          IKTVFSFile* folder, int depth) {
    if (depth > KTVFSCOPY_MAX_DEPTH) return 0;
    if (cancelled()) return ZR_ECANCELED;
    const char* name = file->getName();
    if (!name) return ZR_ENOENT;
    const int type = file->getFileType();
    KTRef<IKTMap> properties;
    if (file->getProperties(properties.put()) < 0) properties.reset();
    if (type == KTVFS_TYPE_FILE && properties && folder->getChild(name, nullptr) == 0) {
        void* map = nullptr;
        if (properties->getifc(KTTYPE_CID_KTMAP, &map) == 0) {
            static_cast<KTMap*>(map)->setStringAtKey("overwrite", "1", 0);
            static_cast<KTMap*>(map)->dnref();
        }
    }
    const char* id = file->getID();
    if (depth == 0 && id && strcmp(id, "0") == 0 && strcmp(name, ".") == 0 &&
        sourceVFS->getVFSName())
        name = sourceVFS->getVFSName();
    KTRef<IKTVFSFile> copy;
    int rc = destinationVFS->createFile(folder, name, IKTVFSFileType_e(type), properties.get(),
                                        copy.put());
    properties.reset();
    if (rc < 0) {
        zrlog__print(kTag, ZRLOG_ERROR, "Failed to create dest file: [%d] %s\n", rc, name);
        return rc;
    }
    const bool isFolder = type == KTVFS_TYPE_DIRECTORY;
    if (isFolder) {
        std::vector<KTRef<IKTVFSFile>> children;
        listChildren(file, &children);
        for (auto& child : children) {
            rc = crossCopy(sourceVFS, child.get(), destinationVFS, copy.get(), depth + 1);
            if (rc != 0) return rc;
        }
    }
    const int64_t total = resourceTotal(file, isFolder);
    int64_t running = 0;
    if (tracker_ && total > 0) {
        tracker_->setCurrentName(name);
        tracker_->setProgressStatus(file->getID(), 0, total);
    }
    currentId_ = file->getID() ? file->getID() : "";
    for (int kind = isFolder ? 1 : 0; kind < KTVFS_RES_COUNT; ++kind) {
        if (file->getResource(IKTVFSResourceType_e(kind), nullptr) < 0) continue;
        int one = copyResource(file, copy.get(), kind, &running);
        if (one < 0) rc = one;
    }
    if (!isFolder && tracker_) tracker_->addFileIndex(1);
    return rc;
}

namespace {

struct BlockContext {
    KTVFS2Copy* copy;
    IKTFileCopyTracker* tracker;
    IKTVFSOpCanceller* canceller;
    const std::string* fileId;
    int64_t base;
};

int onBlock(KTStreamProgress* progress) {
    auto* ctx = static_cast<BlockContext*>(progress->context);
    if (ctx->canceller && ctx->canceller->isCancelled()) return ZR_ECANCELED;
    if (ctx->tracker)
        ctx->tracker->setProgressStatus(ctx->fileId->c_str(), ctx->base + progress->written, -1);
    return 0;
}

}  // namespace

int KTVFS2Copy::copyResource(IKTVFSFile* file, IKTVFSFile* copy, int kind, int64_t* running) {
    KTRef<IKTVFSResource> source;
    if (file->getResource(IKTVFSResourceType_e(kind), source.put()) < 0) return 0;
    KTRef<IKTVFSResource> target;
    if (copy->createResource(IKTVFSResourceType_e(kind), target.put()) < 0) return 0;
    const int64_t size = source->getSize();
    target->setMimeType(source->getMimeType());
    target->setSize(size);
    target->setCreationTime(source->getCreationTime());
    target->setModifiedTime(source->getModifiedTime());
    KTRef<IKTStream> in;
    int rc = source->openStream(KTVFS_OPEN_READ, nullptr, in.put());
    if (rc < 0) return rc;
    KTRef<IKTStream> out;
    rc = target->openStream(KTVFS_OPEN_WRITE_AT, "purpose=import", out.put());
    if (rc < 0) {
        in->close();
        return rc;
    }
    BlockContext ctx{this, tracker_.get(), canceller_.get(), &currentId_, *running};
    const int64_t copied = KTStream__sendToEx(in.get(), out.get(), -1, onBlock, &ctx);
    const int closeIn = in->close();
    const int closeOut = out->close();
    (void)closeIn;
    if (copied == size || (size < 0 && copied >= 0)) {
        zrlog__print(kTag, ZRLOG_VERBOSE, "Copied %lld bytes!\n", (long long)copied);
        *running += copied;
        rc = closeOut < 0 ? closeOut : 0;
    } else {
        zrlog__print(kTag, ZRLOG_ERROR,
                     "Attempted inter-vfs copy of %lld bytes, but only copied %lld bytes\n",
                     (long long)size, (long long)copied);
        rc = copied < 0 ? int(copied) : ZR_ENOCONN;
    }
    if (rc == 0) {
        target->setMimeType(source->getMimeType());
        target->setModifiedTime(source->getModifiedTime());
        target->setCreationTime(source->getCreationTime());
    }
    return rc;
}

// ---- old-interface copy ------------------------------------------------------------------------

namespace {
// The name of the service the running multiplexer exports under the VFS's id; "" when there is
// no multiplexer, no such service or no name.
std::string exportedServiceName(IKTVFS* vfs) {
    const char* id = vfs->getVFSID();
    KTRef<IKTSVCMuxDirectory> multiplexer;
    if (!id || KTSVCMuxDirectory__getInstance(multiplexer.put()) != 0) return "";
    KTRef<IKTSVCMuxService> service;
    if (multiplexer->getService(service.put(), id) != 0 || !service) return "";
    const char* name = service->getName();
    return name ? name : "";
}
}  // namespace

KTVFSCopy::KTVFSCopy(IKTFileCopyTracker* tracker)
    : tracker_(KTRef<IKTFileCopyTracker>::retain(tracker)) {
    if (tracker) canceller_.query(tracker, KTTYPE_IID_IKTVFSOPCANCELLER);
}

int KTVFSCopy__create(KTVFSCopy** out, IKTFileCopyTracker* tracker) {
    *out = new (std::nothrow) KTVFSCopy(tracker);
    return *out ? 0 : ZR_ENOMEM;
}

int KTVFSCopy::getifc(unsigned iid, void** out) {
    if (iid == KTTYPE_IID_IKTOBJ) return KTObj__answer(static_cast<IKTObj*>(this), out);
    return ZR_ENOENT;
}

int KTVFSCopy::copyObject(const char* valtoken, IKTVFS* sourceVFS, IKTMetadataFile* source,
                          IKTVFS* destinationVFS, IKTMetadataFile* destinationFolder) {
    int rc = 0;
    if (!sourceVFS || !source || !destinationVFS || !destinationFolder) {
        rc = ZR_ENOENT;
    } else if (source->getFileType() == KTVFS_TYPE_DIRECTORY &&
               sameVFS(sourceVFS, destinationVFS) &&
               insideSource(destinationVFS, source, destinationFolder)) {
        zrlog__print(kTag, ZRLOG_ERROR, "Refusing to copy '%s' into itself\n", source->getName());
        rc = ZR_EINVAL;
    } else {
        if (tracker_) rc = count(source, 0);
        if (rc == 0) rc = copy(valtoken, sourceVFS, source, destinationVFS, destinationFolder, 0);
    }
    if (tracker_) {
        tracker_->setError(rc);
        tracker_->setDone(1);
    }
    return rc;
}

int KTVFSCopy::queueCopyObject(zrtp_s* pool, const char* valtoken, IKTVFS* sourceVFS,
                               IKTMetadataFile* source, IKTVFS* destinationVFS,
                               IKTMetadataFile* destinationFolder) {
    if (!pool) return ZR_EINVAL;
    return QueuedRun<KTVFSCopy, IKTVFS, IKTMetadataFile>::queue(
        pool, this, valtoken, sourceVFS, source, destinationVFS, destinationFolder);
}

int KTVFSCopy::count(IKTMetadataFile* object, int depth) {
    if (depth > KTVFSCOPY_MAX_DEPTH) return 0;
    if (object->getFileType() == KTVFS_TYPE_DIRECTORY) {
        std::vector<KTRef<IKTMetadataFile>> children;
        listChildren(object, &children);
        int rc = 0;
        for (auto& child : children) {
            rc = count(child.get(), depth + 1);
            if (rc == ZR_ECANCELED) break;
        }
        return rc;
    }
    const int64_t size = object->getFileSize();
    tracker_->addTotalSize(size > 0 ? size : 0);
    tracker_->addFileCount(1);
    return 0;
}

int KTVFSCopy::copy(const char* valtoken, IKTVFS* sourceVFS, IKTMetadataFile* object,
                    IKTVFS* destinationVFS, IKTMetadataFile* folder, int depth) {
    if (depth > KTVFSCOPY_MAX_DEPTH) return 0;
    const char* name = object->getName();
    const char* id = object->getID();
    // The root of a VFS has no name of its own: it is copied under its exported service's name.
    std::string serviceName;
    if (id && strcmp(id, "0") == 0 && (!name || strcmp(name, ".") == 0))
        serviceName = exportedServiceName(sourceVFS);
    if (!serviceName.empty()) name = serviceName.c_str();
    KTRef<IKTMetadataFile> made;
    int rc = destinationVFS->createObject(valtoken, folder, name, object->getFileType(), 0, nullptr,
                                          made.put());
    if (rc < 0) return rc;
    if (cancelled()) {
        rc = ZR_ECANCELED;
    } else {
        const int64_t size = object->getFileSize();
        if (tracker_) {
            tracker_->setCurrentName(object->getName());
            tracker_->setProgressStatus(made->getID(), 0, size);
        }
        if (object->getFileType() == KTVFS_TYPE_DIRECTORY) {
            std::vector<KTRef<IKTMetadataFile>> children;
            listChildren(object, &children);
            for (auto& child : children) {
                rc = copy(valtoken, sourceVFS, child.get(), destinationVFS, made.get(), depth + 1);
                if (rc == ZR_ECANCELED) break;
            }
        } else {
            KTRef<IKTStream> in;
            rc = sourceVFS->openStream(object, KTVFS_OPEN_READ, in.put());
            if (rc == 0) {
                rc = destinationVFS->pushStream(valtoken, made.get(), in.get(), 0, size, 0,
                                                tracker_.get());
                in->close();
            }
            // A source that cannot be read leaves no empty copy that looks complete.
            if (rc < 0 && rc != ZR_ECANCELED)
                destinationVFS->deleteObject(valtoken, folder, made.get(), 0);
            if (tracker_) tracker_->addFileIndex(1);
        }
    }
    if (rc == ZR_ECANCELED)
        destinationVFS->deleteObject(valtoken, folder, made.get(), KTVFS_DELETE_RECURSIVE);
    return rc;
}
