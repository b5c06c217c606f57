// The catalogue as a VFS: its faces, streams and shutdown. Its lookups are in
// ktvfs_fsdb_lookup.cpp, its listings in ktvfs_fsdb_list.cpp, the operations on the files below
// the base folder in ktvfs_fsdb_files.cpp.
#include <fcntl.h>
#include <stdio.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "catalogue/ktvfs_fsdb.h"
#include "catalogue/ktvfs_fsdb_int.h"
#include "catalogue/ktvfs_fsdb_tasks.h"
#include "catalogue/ktvfs_fsdbmeta.h"
#include "catalogue/ktvfs_fsdbsearch.h"
#include "catalogue/ktvfs_fsdbstream.h"
#include "core/ktfilestream.h"
#include "core/ktiter.h"
#include "core/ktmap.h"
#include "runtime/ktfile.h"
#include "runtime/zrlog.h"
#include "runtime/zrstring.h"
#include "runtime/zrthread.h"
#include "runtime/zrwin32.h"

namespace {

const char* const kTag = "FSDB";

using KTVFSFSDBInt::climbs;
using KTVFSFSDBInt::recordOf;

}  // namespace

// Tells the catalogue's own records from objects of another VFS by asking for the class id
// KTVFSFSDB_CID_METADATA; null for a null object or a foreign one. The reference the query took is
// dropped on return, so a caller that needs the record beyond the object's life must retain it, as
// openStreamInt does.
KTVFSFSDBMetadata* KTVFSFSDBInt::recordOf(IKTObj* object) {
    if (!object) return nullptr;
    KTRef<KTVFSFSDBMetadata> record;
    if (record.query(object, KTVFSFSDB_CID_METADATA) != 0) return nullptr;
    return record.get();  // borrowed: the object holds it
}

// ---- Faces ----

int KTVFSFSDB::getifc(unsigned iid, void** out) {
    // Each case casts to the named base before answering, because the bases lie at different
    // addresses within the object and the caller will use the pointer as exactly that interface.
    // IKTObj is answered through the IKTVFS base, so both ids give the same pointer.
    switch (iid) {
        case KTTYPE_IID_IKTOBJ:
        case KTTYPE_IID_IKTVFS:
            return KTObj__answer(static_cast<IKTVFS*>(this), out);
        case KTTYPE_IID_IKTVFSADVSEARCHABLE:
            return KTObj__answer(static_cast<IKTVFSAdvSearchable*>(this), out);
        case KTTYPE_IID_IKTVFSEVENTMANAGER:
            return KTObj__answer(static_cast<IKTVFSEventManager*>(this), out);
        case KTTYPE_IID_IKTVFSOSDETAILS:
            return KTObj__answer(static_cast<IKTVFSOSDetails*>(this), out);
        case KTTYPE_IID_IKTVFSFOLDERSYNCMANAGEMENT:
            return KTObj__answer(static_cast<IKTVFSFolderSyncManagement*>(this), out);
        case KTTYPE_IID_IKTVFSSHAREMANAGER:
            return KTObj__answer(static_cast<IKTVFSShareManager*>(this), out);
        case KTTYPE_IID_IKTSVCMUXEE:
            return KTObj__answer(static_cast<IKTSVCMuxee*>(this), out);
        case KTTYPE_IID_IKTVFSEMHOLDER:
            return KTObj__answer(static_cast<IKTVFSEMHolder*>(this), out);
        case KTTYPE_IID_IKTVFSSTATEMANAGEMENT:
            return KTObj__answer(static_cast<IKTVFSStateManagement*>(this), out);
        case KTTYPE_IID_IKTVFSINTERNAL:
            return KTObj__answer(static_cast<IKTVFSInternal*>(this), out);
        case KTTYPE_IID_IKTVFSNOWAITREADS:
            return KTObj__answer(static_cast<IKTVFSNoWaitReads*>(this), out);
        case KTTYPE_IID_IKTVFSFILEOPENER:
            return KTObj__answer(static_cast<IKTVFSFileOpener*>(this), out);
        case KTTYPE_IID_IKTVFSBRIEFLISTER:
            return KTObj__answer(static_cast<IKTVFSBriefLister*>(this), out);
        case KTTYPE_IID_IKTVFSBACKGROUNDQUEUEAPIHOOKS: {
            // The hooks are a separate object that setQueueHooks and shutdownOnce may swap out, so
            // the lock stays held until the answer is made. From shutdown on the id is answered as
            // unknown.
            ZRMutexLock lock(shutdownLock_);
            if (!queueHooks_ || shutDown_) return ZR_ENOENT;
            return KTObj__answer(queueHooks_.get(), out);
        }
        default:
            return ZR_ENOENT;
    }
}

// Replaces the hooks; null just removes them. The old ones are moved to a local declared outside
// the locked block, so their release runs after the lock is gone: hooks may wait, as they go, for
// a task that needs shutdownLock_.
void KTVFSFSDB::setQueueHooks(IKTVFSBackgroundQueueAPIHooks* hooks) {
    KTRef<IKTVFSBackgroundQueueAPIHooks> old;
    {
        ZRMutexLock lock(shutdownLock_);
        // Shutdown has taken or is about to take the hooks; storing new ones now could leave them
        // held with nobody to release them.
        if (shutDown_) return;
        old = std::move(queueHooks_);
        queueHooks_ = KTRef<IKTVFSBackgroundQueueAPIHooks>::retain(hooks);
    }
}

// Swaps the service entry under messageLock_, then moves the command handler from the old entry to
// the new. A null entry only detaches. An entry with an id also gives the catalogue its VFS id.
int KTVFSFSDB::setEntry(IKTSVCMuxService* entry) {
    KTRef<IKTSVCMuxService> old;
    {
        ZRMutexLock lock(messageLock_);
        old = std::move(entry_);
        entry_ = KTRef<IKTSVCMuxService>::retain(entry);
    }
    // The entries are told outside the lock: their handler lists have locks of their own.
    if (old) old->removeCommandHandler(static_cast<IKTServiceCommandHandler*>(this));
    if (entry) {
        entry->addCommandHandler(static_cast<IKTServiceCommandHandler*>(this));
        if (entry->getID()) setVFSID(entry->getID());
    }
    return 0;
}

int KTVFSFSDB::clearEntry() {
    KTRef<IKTSVCMuxService> old;
    {
        ZRMutexLock lock(messageLock_);
        old = std::move(entry_);
        // The flag speaks of the entry just dropped; cleared, it lets the next entry get the
        // message again if the root is still missing.
        rootMissingPosted_ = false;
    }
    if (old) old->removeCommandHandler(static_cast<IKTServiceCommandHandler*>(this));
    return 0;
}

// Posts or withdraws the service message only when the state changes: calls with true, true, false
// post once, do nothing, then remove. Without an entry the flag is left alone, so the first call
// after one is set still posts.
void KTVFSFSDB::noteRootMissing(bool missing) {
    static const char kText[] = "Filesystem Root Missing";
    static const int32_t kCode = 1000;
    KTRef<IKTSVCMuxService> entry;
    {
        ZRMutexLock lock(messageLock_);
        if (!entry_ || rootMissingPosted_ == missing) return;
        rootMissingPosted_ = missing;
        // A reference of its own keeps the entry alive for the calls below, which run without the
        // lock even if clearEntry comes in between.
        entry = entry_;
    }
    if (missing) {
        zrlog__print("KTPMGR", ZRLOG_WARNING, "  -- Appending Service Message: %d %s\n", kCode,
                     kText);
        entry->postMessage(kCode, kText, nullptr);
        return;
    }
    KTRef<IKTExportedService> details;
    KTRef<IKTIter> messages;
    if (entry->getDetails(details.put()) != 0 || details->getMessages(messages.put()) != 0) return;
    unsigned type = KTTYPE_IID_IKTEXPORTEDSERVICEMESSAGE;
    void* item = nullptr;
    // The message is removed by its position, so index must advance with every item read, matching
    // or not. The search ends at the first removal, after which the later positions would no
    // longer fit.
    for (int index = 0; messages->getNext(&type, &item) == 0; ++index) {
        KTRef<IKTExportedServiceMessage> message(static_cast<IKTExportedServiceMessage*>(item));
        char text[128];
        // Code and text must both match, so that another message using the same code stays.
        if (message->getCode() == kCode && message->getDescription(text, sizeof text) >= 0 &&
            strcmp(text, kText) == 0) {
            details->removeMessage(index);
            return;
        }
        // getNext takes the type by pointer and may change it, so the wanted one is set again
        // before each call.
        type = KTTYPE_IID_IKTEXPORTEDSERVICEMESSAGE;
    }
}

// Answers the full length even when the text was cut to len, so a caller can compare the two; a
// null buf asks for the length only.
int KTVFSFSDB::getRootPath(char* buf, unsigned len) {
    if (buf && len > 0) snprintf(buf, len, "%s", basePath_);
    return int(basePathLength_);
}

int KTVFSFSDB::getDataPath(char* buffer, int size) {
    // The count is the base path's length plus 9: one more than the text, whose suffix has 8
    // characters. For a base path of 6 characters it is 15, and a buffer must be larger than that,
    // at least 16. A null buffer asks for the count.
    int needed = int(basePathLength_) + 9;
    if (!buffer) return needed;
    if (size <= needed) return ZR_ENOSPC;
    snprintf(buffer, size_t(size), "%s/.xjdata", basePath_);
    return needed;
}

// Starts the scan afresh: what is queued goes first, since the new walk asks the policy again for
// the work each file needs. A scan that could not be queued is only logged; the answer is still 0,
// and ZR_EUNSUPP is kept for a catalogue without hooks.
int KTVFSFSDB::queueScan() {
    if (!getHooks()) return ZR_EUNSUPP;
    dropQueuedWork();
    KTRef<KTVFSFSDBBGScan> scan(new KTVFSFSDBBGScan(this));
    if (queueTask(scan.get(), scan->getPriority(), nullptr) != 0)
        zrlog__print(kTag, ZRLOG_WARNING, "Failed creating background task for scan\n");
    return 0;
}

// Removes the catalogue's own tasks before the policy's: a scan left in place could queue more
// media work behind the removal. Without hooks nothing is removed, not even the own tasks.
int KTVFSFSDB::dropQueuedWork() {
    IKTVFSFSDBHooks* hooks = getHooks();
    if (!hooks) return ZR_EUNSUPP;
    removeOwnTasks();
    return hooks->removeFileTasks(this, nullptr, 0x10000);
}

// Takes this catalogue's tasks out of the queue and leaves those of other owners. The queue is
// referenced under shutdownLock_ but called without it, so that this lock is never held while
// waiting for the queue's.
void KTVFSFSDB::removeOwnTasks() {
    KTRef<IKTVFSBackgroundQueue> queue;
    {
        ZRMutexLock lock(shutdownLock_);
        queue = queue_;
    }
    if (!queue) return;
    // Runs inside the queue's lock: it looks at the task only.
    auto match = [](IKTVFSBackgroundQueue*, IKTVFSBackgroundTask* task, int, uint32_t,
                    void* context) {
        // The class id is tested first because the cast below is valid only for a KTVFSFSDBBGTask.
        // The context is compared by address, so it has to be passed as a KTVFSFSDB pointer and
        // not as one of its bases, which may lie elsewhere in the object.
        if (task->getifc(KTVFSFSDB_CID_BGTASK, nullptr) != 0) return 0;
        return static_cast<KTVFSFSDBBGTask*>(task)->getVFS() == context ? 1 : 0;
    };
    queue->removeMatchingTasks(match, this, nullptr);
}

// The one gate to the queue for a task: after shutdown began, without a queue, or when the queue
// refuses it, the answer is ZR_EBUSY alike. The local reference keeps the queue alive while
// shutdownOnce lets go of its own.
int KTVFSFSDB::queueTask(IKTVFSBackgroundTask* task, uint32_t priority, int* waiting) {
    if (!task) return ZR_EINVAL;
    KTRef<IKTVFSBackgroundQueue> queue;
    {
        ZRMutexLock lock(shutdownLock_);
        if (!shutDown_) queue = queue_;
    }
    if (!queue) return ZR_EBUSY;
    return queue->addTask(task, priority, 0, 0, waiting) == 0 ? 0 : ZR_EBUSY;
}

// The catalogue is registered as a command handler by setEntry but takes no command itself; each
// one is answered as unsupported.
int KTVFSFSDB::handleServiceCommand(const char*, const char*, const KTRPCMethod_s*, IKTRPCContext*,
                                    IKTRPCEnvelope*, IKTRPCEnvelope*) {
    return ZR_EUNSUPP;
}

// A null vfs stands for this catalogue. Without an event manager the event is dropped and counts
// as posted, while adding or removing a listener then answers ZR_EUNSUPP.
int KTVFSFSDB::postEvent(IKTVFS* vfs, const char* parentId, const char* fileId, uint32_t mask) {
    if (!eventManager_) return 0;
    return eventManager_->postEvent(vfs ? vfs : static_cast<IKTVFS*>(this), parentId, fileId, mask);
}

int KTVFSFSDB::addListener(const char* folderId, uint32_t mask, IKTVFSEventListener* listener) {
    if (!eventManager_) return ZR_EUNSUPP;
    return eventManager_->addListener(folderId, mask, listener);
}

int KTVFSFSDB::removeListener(const char* folderId, uint32_t mask, IKTVFSEventListener* listener) {
    if (!eventManager_) return ZR_EUNSUPP;
    return eventManager_->removeListener(folderId, mask, listener);
}

int KTVFSFSDB::getEventManager(IKTVFSEventManager** out) {
    if (!out) return ZR_EINVAL;
    if (!eventManager_) return ZR_ENOENT;
    // The caller gets a reference of its own and must give it back.
    eventManager_->upref();
    *out = eventManager_.get();
    return 0;
}

void KTVFSFSDB::postVFSEvent(uint32_t mask, const char* parentId, const char* id, int64_t bytesRead,
                             int64_t bytesWritten, const KTRPCCaller* caller) {
    if (!eventManager_) return;
    KTVFSEventRecord record{mask, parentId, id, bytesRead, bytesWritten, caller};
    eventManager_->dispatchEvent(static_cast<IKTVFS*>(this), &record);
}

// Lets callers skip the work of building an event nobody listens for; the stream and download
// notes below ask it first.
bool KTVFSFSDB::wantsVFSEvents(uint32_t mask) const {
    return eventManager_ && eventManager_->hasListeners(mask);
}

void KTVFSFSDB::postStreamOpened(KTVFSFSDBMetadata* record, const KTRPCCaller* caller) {
    if (wantsVFSEvents(KTVFSEVENT_OPENED))
        postVFSEvent(KTVFSEVENT_OPENED, record->getParentID(), record->getID(), 0, 0, caller);
}

void KTVFSFSDB::postStreamClosed(KTVFSFSDBMetadata* record, int64_t bytesRead, int64_t bytesWritten,
                                 const KTRPCCaller* caller) {
    if (!wantsVFSEvents(KTVFSEVENT_CLOSED)) return;
    const char* id = record->getID();
    postVFSEvent(KTVFSEVENT_CLOSED, record->getParentID(), id ? id : "", bytesRead, bytesWritten,
                 caller);
}

// Answers with a reference added for the caller, or null when there are no properties.
KTProperties* KTVFSFSDB::getVFSProperties() {
    if (processProperties_) processProperties_->upref();
    return processProperties_.get();
}

int KTVFSFSDB::statFS(KTVFSStatFS* out) {
    if (!out) return ZR_EINVAL;
    KTFile_statvfs_s space;
    int rc = KTFile__statvfs(basePath_, &space);
    if (rc != 0) return rc;
    // Cleared only after the disk answered: on an error out is left as it was, and on success the
    // fields not set below read as 0.
    memset(out, 0, sizeof *out);
    out->bsize = space.blockSize;
    out->namelen = 255;
    out->blocks = space.totalBlocks;
    out->bfree = space.freeBlocks;
    out->bavail = space.availBlocks;
    static const uint8_t kVolume[8] = {'Q', 'B', 'C', 'A', 'T', 'V', 'F', 'S'};
    memcpy(out->volumeId, kVolume, sizeof kVolume);
    out->flags |= 0x3000;
    return 0;
}

// ---- Streams ----

int KTVFSFSDB::openStream(IKTMetadataFile* file, unsigned flags, IKTStream** out) {
    return openStreamInt(file, flags, nullptr, nullptr, out);
}

int KTVFSFSDB::openStreamFor(IKTMetadataFile* file, unsigned flags, const KTRPCCaller* caller,
                             IKTStream** out) {
    return openStreamInt(file, flags, nullptr, caller, out);
}

// A record of this catalogue gets the caller passed along; another VFS's file is opened through
// its public interface, which has no place for a caller. A null file is ZR_EINVAL.
int KTVFSFSDB::openVariantFor(IKTMetadataFile* file, int kind, unsigned flags, const char* mimetype,
                              const char* options, const KTRPCCaller* caller, IKTStream** out,
                              IKTMetadataFileStreamInfo** info) {
    if (KTVFSFSDBMetadata* record = recordOf(file))
        return record->openMetadataFileStreamFor(kind, flags, out, mimetype, options, info, caller);
    return file ? file->openMetadataFileStream(kind, flags, out, mimetype, options, info)
                : ZR_EINVAL;
}

int KTVFSFSDB::listChildrenFor(IKTMetadataFile* folder, unsigned flags, const char* sort,
                               const char* criteria, int offset, int count,
                               const KTRPCCaller* caller, IKTIter** out) {
    // Another VFS's folder lists as its own, naming no caller.
    if (KTVFSFSDBMetadata* record = recordOf(folder))
        return record->iterateChildrenFor(out, flags, sort, criteria, offset, count, caller);
    return folder ? folder->iterateChildren(out, flags, sort, criteria, offset, count) : ZR_EINVAL;
}

// Opens the file on disk, wraps it in a catalogue stream and lists that stream for shutdown. Only
// this catalogue's class of record is taken; other objects and a null out are ZR_EINVAL.
int KTVFSFSDB::openStreamInt(IKTMetadataFile* file, unsigned flags, const char* clientType,
                             const KTRPCCaller* caller, IKTStream** out) {
    KTVFSFSDBMetadata* record = recordOf(file);
    if (!record || !out) return ZR_EINVAL;
    KTRef<KTVFSFSDBMetadata> target = KTRef<KTVFSFSDBMetadata>::retain(record);
    // A link is opened as the file it names. When that cannot be loaded or is not a catalogue
    // record, target stays the link itself and its own path is tried.
    if (record->getFileType() == KTVFS_TYPE_LINK && record->loadLinkedFile() == 0) {
        KTVFSFSDBMetadata* linked = recordOf(record->getLinkedFile());
        if (linked) target = KTRef<KTVFSFSDBMetadata>::retain(linked);
    }
    const char* path = target->getPath();
    int rc = ZR_ENOENT;
    KTRef<IKTStream> inner;
    // The lookup's status of the file lets an unchanged file's kept descriptor serve the read.
    if (path)
        rc = osOpenStream(inner.put(), path, flags & ~0x4000u, 0666, &target->getStat().identity,
                          false);
    if (rc == 0) {
        KTVFSFSDBStream* stream = nullptr;
        rc = KTVFSFSDBStream__new(&stream, this, target.get(), inner.get(), flags, clientType,
                                  caller);
        if (rc == 0) {
            // Listed before the caller gets it, so that shutdownOnce can find and close it. The
            // list takes no reference; the one from creation goes to the caller.
            addOpenStream(stream);
            *out = stream;
        }
    }
    zrlog__print(kTag, ZRLOG_VERBOSE4, "OPEN-STREAM '%s': %d\n", path ? path : "", rc);
    return rc;
}

// Gives a plain file's descriptor for sending without a stream. Whatever rules this out, from a
// link or a shutdown to a failed open, answers ZR_EUNSUPP, and out's fd, size and time are then
// not set.
int KTVFSFSDB::openForDownload(IKTMetadataFile* file, KTVFSOpenedFile* out) {
    KTVFSFSDBMetadata* record = recordOf(file);
    if (!record || !out || !baseRoot_ || record->getFileType() != KTVFS_TYPE_FILE ||
        !record->isRegularObject() || shuttingDown_.load() ||
        !directDownloads_.load(std::memory_order_relaxed))
        return ZR_EUNSUPP;
    const char* path = record->getPath();
    // The path is resolved beneath baseRoot_, so it has to be relative, not empty and must not
    // climb out of that folder.
    if (!path || !*path || path[0] == '/' || climbs(path)) return ZR_EUNSUPP;
    const int fd =
        KTFile__openSharedBeneathRoot(baseRoot_, path, 0, &record->getStat().identity, &out->hold);
    if (fd < 0) return ZR_EUNSUPP;
    out->fd = fd;
    // Size and time come from the catalogue's record, not from the descriptor; the record's
    // identity is handed to the open above so that both can speak of the same file.
    out->size = record->getFileSize();
    out->modifiedMs = record->getModifiedTime();
    return 0;
}

// A download sent from the descriptor above posts what a stream opened for the same send would:
// its open, then its close with the bytes that left.
void KTVFSFSDB::noteDownloadOpened(IKTMetadataFile* file, const KTRPCCaller* caller) {
    // Asked before the record's query, which every download would pay.
    if (!wantsVFSEvents(KTVFSEVENT_OPENED)) return;
    if (KTVFSFSDBMetadata* record = recordOf(file)) postStreamOpened(record, caller);
}

// Bytes written are 0, as a download only reads; a negative count of bytes sent is reported as 0.
void KTVFSFSDB::noteDownloadClosed(IKTMetadataFile* file, int64_t bytesSent,
                                   const KTRPCCaller* caller) {
    if (!wantsVFSEvents(KTVFSEVENT_CLOSED)) return;
    if (KTVFSFSDBMetadata* record = recordOf(file))
        postStreamClosed(record, bytesSent > 0 ? bytesSent : 0, 0, caller);
}

// Holds the catalogue through a per-slot count, so that many short holds share one reference. The
// first hold in a slot takes it and the last gives it back: three overlapping holds count 1, 2, 3
// but call upref once. The caller must already have the catalogue alive, since its slots are
// touched before the reference is taken.
KTVFSFSDBHold::KTVFSFSDBHold(KTVFSFSDB* db) : db_(db) {
    if (!db) return;
    // Remembered because the hold may end on another thread, and must lower the same count it
    // raised.
    slot_ = int(zrthread__slot(KTVFSFSDB::kHoldSlots));
    if (db->holdSlots_[slot_].count.fetch_add(1, std::memory_order_relaxed) == 0) db->upref();
}

KTVFSFSDBHold::~KTVFSFSDBHold() {
    // The slot's last hold gives back its reference, which may be the catalogue's last.
    if (db_ && db_->holdSlots_[slot_].count.fetch_sub(1, std::memory_order_acq_rel) == 1)
        db_->dnref();
}

// Puts the stream at the head of its shard's list: with A, B listed, adding C gives C, A, B. A
// stream already listed is left alone, so a repeated call neither breaks the links nor counts it
// twice. The list holds bare pointers, so a stream has to leave it before it is destroyed.
void KTVFSFSDB::addOpenStream(KTVFSFSDBStream* stream) {
    if (stream->openShard_ < 0) stream->openShard_ = int(zrthread__slot(kStreamShards));
    StreamShard& shard = streamShards_[stream->openShard_];
    std::lock_guard<std::mutex> lock(shard.lock);
    if (stream->listed_) return;
    stream->openPrev_ = nullptr;
    stream->openNext_ = shard.first;
    if (shard.first) shard.first->openPrev_ = stream;
    shard.first = stream;
    stream->listed_ = true;
    ++shard.count;
}

// The caller holds the shard's lock and has made sure the stream is listed; a second unlinking
// would overwrite the list's head and lower the count again. Clearing listed_ makes a later
// removeOpenStream do nothing.
void KTVFSFSDB::unlinkStreamLocked(StreamShard& shard, KTVFSFSDBStream* stream) {
    if (stream->openPrev_)
        stream->openPrev_->openNext_ = stream->openNext_;
    else
        shard.first = stream->openNext_;
    if (stream->openNext_) stream->openNext_->openPrev_ = stream->openPrev_;
    stream->openPrev_ = stream->openNext_ = nullptr;
    stream->listed_ = false;
    --shard.count;
}

void KTVFSFSDB::removeOpenStream(KTVFSFSDBStream* stream) {
    // openShard_ is set before the stream is first listed and never again.
    if (stream->openShard_ < 0) return;
    StreamShard& shard = streamShards_[stream->openShard_];
    std::lock_guard<std::mutex> lock(shard.lock);
    if (stream->listed_) unlinkStreamLocked(shard, stream);
}

// Locks one shard after the other, so with streams opening and closing meanwhile the sum need not
// match any single moment.
size_t KTVFSFSDB::countOpenStreams() {
    size_t n = 0;
    for (StreamShard& shard : streamShards_) {
        std::lock_guard<std::mutex> lock(shard.lock);
        n += shard.count;
    }
    return n;
}

// ---- Live streaming ----

namespace {
// Shared by the whole process, not by catalogue. Only the pointer is kept, so the hooks must
// outlive their use, also by a thread that fetched them just before they were replaced; null means
// none.
std::atomic<const KTVFSFSDBLiveHooks*> liveHooks{nullptr};
}  // namespace

void KTVFSFSDB__setLiveHooks(const KTVFSFSDBLiveHooks* hooks) {
    liveHooks.store(hooks);
}

const KTVFSFSDBLiveHooks* KTVFSFSDB__liveHooks() {
    return liveHooks.load();
}

// ---- Shutdown ----

int KTVFSFSDB::notifyVFSShutdown() {
    shutdownOnce();
    return 0;
}

// Takes the catalogue down in a fixed order: timer, kept descriptors, queued tasks, open streams,
// live transcode, queue and at last the database. Only the first call does the work; a later one
// returns at once, perhaps while the first is still busy.
void KTVFSFSDB::shutdownOnce() {
    {
        ZRMutexLock lock(shutdownLock_);
        if (shutDown_) return;
        // Two flags for two kinds of reader: openForDownload reads shuttingDown_ without a lock,
        // while queueTask, getifc and setQueueHooks test shutDown_ under shutdownLock_.
        shuttingDown_ = true;
        shutDown_ = true;
    }
    // The timer holds a reference on the catalogue: left armed it would keep it for good.
    removeChildCountTimer(true);
    // Nothing is served any more: no kept descriptor holds a file (streams still open keep theirs
    // until they close, below).
    if (baseRoot_) KTFileRoot__closeCache(baseRoot_);
    // The scan first: it would queue media work again while it runs.
    removeOwnTasks();
    if (hooks_) hooks_->removeFileTasks(this, nullptr, 0x10000);
    hooksActive_ = false;
    for (StreamShard& shard : streamShards_) {
        // Takes the head again in each round instead of following the links, since the lock is let
        // go during the close and the list may change by then.
        for (;;) {
            KTRef<KTVFSFSDBStream> stream;
            {
                std::lock_guard<std::mutex> lock(shard.lock);
                KTVFSFSDBStream* first = shard.first;
                if (!first) break;
                // A listed stream may already be on its way to destruction, as the list holds no
                // reference. Only a reference won here, under the lock, makes it usable after the
                // lock is released; the KTRef below takes that reference over.
                if (!first->tryUpref()) {
                    // Its last reference went on another thread, whose close removes it (and
                    // waits for this lock to do so): it is no longer ours to close or to hold.
                    unlinkStreamLocked(shard, first);
                    continue;
                }
                stream = KTRef<KTVFSFSDBStream>(first);
                KTVFSFSDBMetadata* record = stream->getRecord();
                if (record) {
                    zrlog__print(kTag, ZRLOG_VERBOSE,
                                 "--- SHUTDOWN -- FORCING STREAM CLOSED %s: '%s'\n",
                                 record->getID(), record->getPath() ? record->getPath() : "");
                } else {
                    zrlog__print(kTag, ZRLOG_VERBOSE, "--- SHUTDOWN -- FORCING STREAM CLOSED %p\n",
                                 static_cast<void*>(stream.get()));
                }
            }
            // Closing removes it from its shard; a stream that cannot is dropped from it here, so
            // the loop always ends.
            stream->close();
            removeOpenStream(stream.get());
        }
    }
    diskProperties_.reset();
    // The live transcode of this catalogue's video holds it: it goes with it. Another
    // catalogue's goes on.
    if (const KTVFSFSDBLiveHooks* live = KTVFSFSDB__liveHooks()) live->stopTranscode(this);
    KTRef<IKTVFSBackgroundQueue> queue;
    KTRef<IKTVFSBackgroundQueueAPIHooks> hooks;
    {
        ZRMutexLock lock(shutdownLock_);
        // Moved out under the lock so that getifc and queueTask see either the live object or
        // none, and released below without it.
        queue = std::move(queue_);
        hooks = std::move(queueHooks_);
    }
    // Hooks bound to this catalogue may remove its tasks as they go, and wait for a running one
    // that takes this lock.
    hooks.reset();
    queue.reset();
    if (diag_) diag_->unregister();
    diag_.reset();
    // The connections go last, after the forced closes and the release of the hooks and the queue,
    // which may still lead back into the catalogue.
    dbCloseAll();
}
