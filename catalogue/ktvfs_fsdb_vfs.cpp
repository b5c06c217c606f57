// The catalogue as a VFS: its faces, lookups, streams, the operations on the files below the
// base folder, and the shutdown.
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
const size_t kPathMax = 4096;

// The catalogue record behind a file object of this catalogue, or null.
KTVFSFSDBMetadata* recordOf(IKTMetadataFile* file) {
    if (!file) return nullptr;
    KTRef<KTVFSFSDBMetadata> record;
    if (record.query(file, KTVFSFSDB_CID_METADATA) != 0) return nullptr;
    return record.get();  // borrowed: the file holds it
}

// Whether `path` (relative, '/'-separated) has a ".." component.
bool climbs(const char* path) {
    for (const char* p = path; *p;) {
        const char* end = strchr(p, '/');
        size_t n = end ? size_t(end - p) : strlen(p);
        if (n == 2 && p[0] == '.' && p[1] == '.') return true;
        if (!end) break;
        p = end + 1;
    }
    return false;
}

// Whether a row's path is the catalogue's own: the hidden folder or anything in it, or the
// service's disk file at the top. Compared in any case, as names from requests are.
bool isCatalogueOwn(const char* path) {
    if (!path) return false;
    while (path[0] == '.' && path[1] == '/') path += 2;
    while (*path == '/') ++path;
    const char* end = strchr(path, '/');
    const size_t n = end ? size_t(end - path) : strlen(path);
    return (n == 7 && strncasecmp(path, ".xjdata", 7) == 0) ||
           (!end && strcasecmp(path, ".xjid") == 0);
}

}  // namespace

// ---- Faces ----

int KTVFSFSDB::getifc(unsigned iid, void** out) {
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
            ZRMutexLock lock(shutdownLock_);
            if (!queueHooks_ || shutDown_) return ZR_ENOENT;
            return KTObj__answer(queueHooks_.get(), out);
        }
        default:
            return ZR_ENOENT;
    }
}

void KTVFSFSDB::setQueueHooks(IKTVFSBackgroundQueueAPIHooks* hooks) {
    KTRef<IKTVFSBackgroundQueueAPIHooks> old;
    {
        ZRMutexLock lock(shutdownLock_);
        if (shutDown_) return;
        old = std::move(queueHooks_);
        queueHooks_ = KTRef<IKTVFSBackgroundQueueAPIHooks>::retain(hooks);
    }
}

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
        rootMissingPosted_ = false;
    }
    if (old) old->removeCommandHandler(static_cast<IKTServiceCommandHandler*>(this));
    return 0;
}

void KTVFSFSDB::noteRootMissing(bool missing) {
    static const char kText[] = "Filesystem Root Missing";
    static const int32_t kCode = 1000;
    KTRef<IKTSVCMuxService> entry;
    {
        ZRMutexLock lock(messageLock_);
        if (!entry_ || rootMissingPosted_ == missing) return;
        rootMissingPosted_ = missing;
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
    for (int index = 0; messages->getNext(&type, &item) == 0; ++index) {
        KTRef<IKTExportedServiceMessage> message(static_cast<IKTExportedServiceMessage*>(item));
        char text[128];
        if (message->getCode() == kCode && message->getDescription(text, sizeof text) >= 0 &&
            strcmp(text, kText) == 0) {
            details->removeMessage(index);
            return;
        }
        type = KTTYPE_IID_IKTEXPORTEDSERVICEMESSAGE;
    }
}

int KTVFSFSDB::advSearchFiles(KTVFSContext* ctx, const char* criteria, const char* sort, int offset,
                              int count, unsigned flags, IKTIter** out) {
    return KTVFSFSDB__advSearchFiles(this, ctx, criteria, sort, offset, count, flags, out);
}

int KTVFSFSDB::getRootPath(char* buf, unsigned len) {
    if (buf && len > 0) snprintf(buf, len, "%s", basePath_);
    return int(basePathLength_);
}

int KTVFSFSDB::getDataPath(char* buffer, int size) {
    int needed = int(basePathLength_) + 9;
    if (!buffer) return needed;
    if (size <= needed) return ZR_ENOSPC;
    snprintf(buffer, size_t(size), "%s/.xjdata", basePath_);
    return needed;
}

int KTVFSFSDB::queueScan() {
    if (!getHooks()) return ZR_EUNSUPP;
    dropQueuedWork();
    KTRef<KTVFSFSDBBGScan> scan(new KTVFSFSDBBGScan(this));
    if (queueTask(scan.get(), scan->getPriority(), nullptr) != 0)
        zrlog__print(kTag, ZRLOG_WARNING, "Failed creating background task for scan\n");
    return 0;
}

int KTVFSFSDB::dropQueuedWork() {
    IKTVFSFSDBHooks* hooks = getHooks();
    if (!hooks) return ZR_EUNSUPP;
    removeOwnTasks();
    return hooks->removeFileTasks(this, nullptr, 0x10000);
}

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
        if (task->getifc(KTVFSFSDB_CID_BGTASK, nullptr) != 0) return 0;
        return static_cast<KTVFSFSDBBGTask*>(task)->getVFS() == context ? 1 : 0;
    };
    queue->removeMatchingTasks(match, this, nullptr);
}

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

int KTVFSFSDB::iterateFolderSyncs(IKTIter** out) {
    if (!out) return ZR_EINVAL;
    *out = nullptr;
    static const char kHolder[] = "KTVFSFSDB::iterateFolderSyncs";
    KTVFSFSDBConn pooled(this, kHolder);
    if (!pooled) return ZR_ENOCONN;
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(pooled.get(),
                           "SELECT fs_id, fs_srcfileid, fs_dstfileid, fs_dstdeviceid, "
                           "fs_dstserviceid, fs_isenabled, fs_subdevid FROM vfs_folder_syncs",
                           -1, &raw, nullptr) != SQLITE_OK) {
        sqlite3_finalize(raw);
        return ZR_EUNSPEC;
    }
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, sqlite3_finalize);
    KTRef<KTListIterator> list(
        new (std::nothrow) KTListIterator(nullptr, KTTYPE_IID_IKTMAP, KTLISTITER_OWNLIST, nullptr));
    if (!list) return ZR_ENOMEM;
    // One "foldersync" map per row; a missing sub-device reads "(NULL)", as the rows always did.
    static const char* const kKeys[] = {"syncid",       "srcfileid", "dstfileid", "dstdeviceid",
                                        "dstserviceid", "isenabled", "subdevid"};
    while (sqlite3_step(stmt.get()) == SQLITE_ROW) {
        KTRef<KTMap> record(KTMap__new("foldersync", 0, 0, nullptr));
        if (!record) return ZR_ENOMEM;
        for (int i = 0; i < 7; ++i) {
            const unsigned char* text = sqlite3_column_text(stmt.get(), i);
            record->setStringAtKey(kKeys[i], text ? reinterpret_cast<const char*>(text) : "(NULL)",
                                   0);
        }
        list->append(static_cast<IKTMap*>(record.get()));
    }
    *out = list.release();
    return 0;
}

int KTVFSFSDB::handleServiceCommand(const char*, const char*, const KTRPCMethod_s*, IKTRPCContext*,
                                    IKTRPCEnvelope*, IKTRPCEnvelope*) {
    return ZR_EUNSUPP;
}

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
    eventManager_->upref();
    *out = eventManager_.get();
    return 0;
}

void KTVFSFSDB::postVFSEvent(uint32_t mask, const char* parentId, const char* id, int64_t bytesRead,
                             int64_t bytesWritten) {
    if (!eventManager_) return;
    KTVFSEventRecord record{mask, parentId, id, bytesRead, bytesWritten};
    eventManager_->dispatchEvent(static_cast<IKTVFS*>(this), &record);
}

bool KTVFSFSDB::wantsVFSEvents(uint32_t mask) const {
    return eventManager_ && eventManager_->hasListeners(mask);
}

void KTVFSFSDB::postStreamOpened(KTVFSFSDBMetadata* record) {
    if (wantsVFSEvents(KTVFSEVENT_OPENED))
        postVFSEvent(KTVFSEVENT_OPENED, record->getParentID(), record->getID());
}

void KTVFSFSDB::postStreamClosed(KTVFSFSDBMetadata* record, int64_t bytesRead,
                                 int64_t bytesWritten) {
    if (!wantsVFSEvents(KTVFSEVENT_CLOSED)) return;
    const char* id = record->getID();
    postVFSEvent(KTVFSEVENT_CLOSED, record->getParentID(), id ? id : "", bytesRead, bytesWritten);
}

KTProperties* KTVFSFSDB::getVFSProperties() {
    if (processProperties_) processProperties_->upref();
    return processProperties_.get();
}

int KTVFSFSDB::statFS(KTVFSStatFS* out) {
    if (!out) return ZR_EINVAL;
    KTFile_statvfs_s space;
    int rc = KTFile__statvfs(basePath_, &space);
    if (rc != 0) return rc;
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

int KTVFSFSDB::getOSPath(IKTMetadataFile* object, char* buffer, size_t size) {
    KTVFSFSDBMetadata* record = recordOf(object);
    if (!record || !record->getPath()) return ZR_ENOENT;
    size_t needed = basePathLength_ + strlen(record->getPath()) + 1;
    if (!buffer) return int(needed);
    if (size == 0) return ZR_EINVAL;
    snprintf(buffer, size, "%s/%s", basePath_, record->getPath());
    return int(needed);
}

// ---- Files below the base folder ----

namespace {

bool refusedRelative(const char* relPath) {
    if (relPath && relPath[0] != '/' && !climbs(relPath)) return false;
    zrlog__print(kTag, ZRLOG_ERROR, "Refusing a path outside the shared folder: '%s'\n",
                 relPath ? relPath : "(null)");
    return true;
}

}  // namespace

int KTVFSFSDB::joinPath(const char* relPath, char* buf, size_t size) const {
    if (refusedRelative(relPath)) return ZR_EINVAL;
    const size_t relLength = strlen(relPath);
    if (basePathLength_ + 1 + relLength >= size) return ZR_EINVAL;
    memcpy(buf, basePath_, basePathLength_);
    buf[basePathLength_] = '/';
    memcpy(buf + basePathLength_ + 1, relPath, relLength + 1);
    return 0;
}

int KTVFSFSDB::fullPath(const char* relPath, std::string* out, bool confine, bool followLast,
                        std::string* real) const {
    if (refusedRelative(relPath)) return ZR_EINVAL;
    const size_t relLength = strlen(relPath);
    out->clear();
    out->reserve(basePathLength_ + 1 + relLength);
    out->append(basePath_, basePathLength_).append(1, '/').append(relPath, relLength);
    if (!confine) return 0;
    // Where the path really leads: its deepest existing folder (or itself), links resolved.
    std::string probe = *out;
    while (!probe.empty() && probe.back() == '/') probe.pop_back();
    if (!followLast) probe = probe.substr(0, probe.rfind('/'));
    // The kernel resolves the path beneath the kept base in one call, where a resolution by
    // name asks for every component of the base's path and the path's as a link; the real form
    // of a path that exists is then the one the kernel holds for what it opened. What it cannot
    // decide (a link that leaves the base by an absolute path that may lead back) goes the long
    // way below.
    if (baseRoot_ && probe.size() >= basePathLength_) {
        std::string below = probe.size() > basePathLength_ + 1 ? probe.substr(basePathLength_ + 1)
                                                               : std::string(".");
        bool entire = true;
        for (;;) {
            const int rc = KTFile__resolveBeneathRoot(baseRoot_, below.c_str(),
                                                      real && entire ? real : nullptr);
            if (rc == 0) {
                if (real && !entire) real->clear();
                return 0;
            }
            if (rc != ZR_ENOENT || below == ".") break;
            const size_t slash = below.rfind('/');
            below = slash == std::string::npos ? std::string(".") : below.substr(0, slash);
            entire = false;
        }
    }
    char resolved[PATH_MAX], realBase[PATH_MAX];
    if (!realpath(basePath_, realBase)) return ZR_ENOENT;
    const size_t whole = probe.size();
    for (;;) {
        if (realpath(probe.c_str(), resolved)) break;
        size_t slash = probe.rfind('/');
        if (errno != ENOENT || slash == std::string::npos || probe.size() <= basePathLength_)
            return ZR_EACCES;
        probe.resize(slash);
    }
    size_t n = strlen(realBase);
    if (strncmp(resolved, realBase, n) != 0 || (resolved[n] != '\0' && resolved[n] != '/')) {
        zrlog__print(kTag, ZRLOG_ERROR,
                     "Refusing a path that leads outside the shared folder: '%s'\n", relPath);
        return ZR_EACCES;
    }
    if (real) *real = probe.size() == whole ? resolved + n : "";
    return 0;
}

int KTVFSFSDB::osOpenStream(IKTStream** out, const char* relPath, unsigned flags, unsigned mode,
                            const KTFile_identity_s* seen, bool named) {
    char full[ZRPATH_MAX];
    int rc = joinPath(relPath, full, sizeof full);
    if (rc != 0) return rc;
    const unsigned openFlags = flags | KTSTREAM_O_MODE(mode);
    auto openBelowBase = [&] {
        return baseRoot_ ? KTStreamWin32__openBeneathRoot(
                               out, baseRoot_, relPath, named ? full : nullptr, openFlags, 0, seen)
                         : KTStreamWin32__openBeneath(out, basePath_, full, openFlags);
    };
    rc = openBelowBase();
    if (rc == ZR_ENOENT && (flags & KTSTREAM_O_WRITE)) {
        const char* slash = strrchr(relPath, '/');
        std::string parent;
        if (slash && fullPath(std::string(relPath, slash).c_str(), &parent, true, true) == 0) {
            KTFile__mkdirs(parent.c_str(), 0);
            rc = openBelowBase();
        }
    }
    return rc;
}

int KTVFSFSDB::osStat(const char* relPath, KTFile_stat_s* out) {
    char full[ZRPATH_MAX + 1];
    int rc = joinPath(relPath, full, ZRPATH_MAX);
    if (rc != 0) return rc;
    const size_t length = strlen(full);
    if (full[length - 1] == '/' || full[length - 1] == '\\') memcpy(full + length, ".", 2);
    return KTFile__stat(full, out);
}

void KTVFSFSDB::forgetOpen(const char* relPath) {
    if (baseRoot_ && relPath) KTFileRoot__forget(baseRoot_, relPath);
}

int KTVFSFSDB::osRename(const char* oldPath, const char* newPath) {
    std::string from, to;
    int rc = fullPath(oldPath, &from, true);
    if (rc == 0) rc = fullPath(newPath, &to, true);
    if (rc != 0) return rc;
    forgetOpen(oldPath);
    forgetOpen(newPath);
    // A change of letter case where names fold is the one rename over an existing name.
    return KTFile__renameNoReplace(from.c_str(), to.c_str());
}

int KTVFSFSDB::osCopyFile(const char* source, const char* destination) {
    KTRef<IKTStream> in, out;
    int rc = osOpenStream(in.put(), source, KTSTREAM_O_READ, 0666);
    if (rc != 0) {
        zrlog__print(kTag, ZRLOG_ERROR, "Failed to open src: %s\n", source);
        return rc;
    }
    rc = osOpenStream(out.put(), destination, 0x3002, 0666);
    if (rc != 0) {
        zrlog__print(kTag, ZRLOG_ERROR, "Failed to open dst: %s\n", source);
        in->close();
        return rc;
    }
    int64_t n = in->sendTo(out.get(), -1);
    in->close();
    int closed = out->close();
    if (n < 0) return int(n);
    return closed < 0 ? closed : 0;
}

int KTVFSFSDB::osUnlink(const char* relPath) {
    std::string full;
    int rc = fullPath(relPath, &full, true, false);
    if (rc != 0) return rc;
    zrlog__print(kTag, ZRLOG_VERBOSE4, "UNLINK('%s')\n", full.c_str());
    forgetOpen(relPath);
    // Exactly this name: a missing "a*b" must not turn into a pattern.
    if (unlink(full.c_str()) == 0) return 0;
    return zrerror__fromErrno(errno);
}

int KTVFSFSDB::osMkdir(const char* relPath, unsigned mode) {
    // A folder reached below the base without leaving it is there already: one open beneath the
    // kept base instead of resolving the base's path and the folder's, link by link.
    if (baseRoot_ && !refusedRelative(relPath)) {
        const int fd = KTFile__openBeneathRoot(baseRoot_, relPath, O_RDONLY | O_DIRECTORY, 0, 0);
        if (fd >= 0) {
            KTFile__close(fd);
            return ZR_EEXIST;
        }
    }
    std::string full;
    int rc = fullPath(relPath, &full, true, true);
    if (rc != 0) return rc;
    if (KTFile__stat(full.c_str(), nullptr) == 0) return ZR_EEXIST;
    return KTFile__mkdirs(full.c_str(), mode & 0777);
}

int KTVFSFSDB::osRmdir(const char* relPath, bool recursive) {
    std::string full;
    int rc = fullPath(relPath, &full, true, true);
    if (rc != 0) return rc;
    zrlog__print(kTag, ZRLOG_VERBOSE4,
                 recursive ? "RMDIR('%s', RECURSIVE)\n" : "RMDIR('%s', NON_RECURSIVE)\n",
                 full.c_str());
    forgetOpen(relPath);
    return KTFile__rmdir(full.c_str(), recursive ? KTFILE_RMDIR_RECURSIVE : 0);
}

int KTVFSFSDB::osTruncate(const char* relPath, int64_t length) {
    std::string full;
    int rc = fullPath(relPath, &full, true, true);
    if (rc != 0) return rc;
    forgetOpen(relPath);
    return KTFile__truncate(full.c_str(), length);
}

int KTVFSFSDB::osUtimes(const char* relPath, const int64_t* msTimes) {
    std::string full;
    int rc = fullPath(relPath, &full, true, true);
    if (rc != 0) return rc;
    if (!msTimes) return zrfile__utimes(full.c_str(), nullptr);
    struct timeval times[2];
    for (int i = 0; i < 2; ++i) {
        times[i].tv_sec = msTimes[i] / 1000;
        times[i].tv_usec = (msTimes[i] % 1000) * 1000;
    }
    return zrfile__utimes(full.c_str(), times);
}

// ---- Lookups ----

int KTVFSFSDB::lookupPath(KTVFSContext* ctx, unsigned flags, char* name, unsigned size) {
    if (!ctx) return ZR_EINVAL;
    IKTMetadataFile* start = ctx->folder;
    // The caller drops what the context holds on return: the start gets a reference of its own.
    if (start) start->upref();
    ctx->object = nullptr;
    KTVFSFSDBMetadata* startRecord = recordOf(start);
    if (startRecord && startRecord->getFileType() >= KTVFS_TYPE_LINK)
        return lookupVirtualPath(ctx, flags, name, size);
    const char* given = ctx->path ? ctx->path : "";
    if (*given == '/') ++given;
    std::string joined;
    if (startRecord && startRecord->getPath()) {
        joined = std::string(startRecord->getPath()) + "/" + given;
    } else {
        joined = given;
    }
    if (joined.size() >= kPathMax) return ZR_ENOENT;
    std::vector<char> path(joined.begin(), joined.end());
    path.push_back('\0');
    // A path the canonical form cannot place below the base folder is not found.
    if (zrpath__canon(path.data()) != 0) {
        zrlog__print(kTag, ZRLOG_VERBOSE3, "Looking up path [%s] -> STAT FAIL: %d\n",
                     joined.c_str(), ZR_EINVAL);
        return ZR_ENOENT;
    }
    const char* p = path.data();
    while (*p == '/') ++p;
    std::string rel = *p ? p : ".";
    size_t dots = rel.find("/..");
    if (rel.compare(0, 2, "..") == 0 ||
        (dots != std::string::npos && (dots + 3 == rel.size() || rel[dots + 3] == '/'))) {
        return ZR_ENOENT;
    }
    KTFile_stat_s st;
    if (osStat(rel.c_str(), &st) != 0) {
        zrlog__print(kTag, ZRLOG_VERBOSE3, "Looking up path [%s] -> STAT FAIL: %d\n", rel.c_str(),
                     errno);
        return ZR_ENOENT;
    }
    if ((flags & KTVFS_LOOKUP_EXISTING) && rel != ".") return lookupExisting(ctx, rel, name, size);
    KTVFSFSDBMetadata* record = nullptr;
    int rc = 0;
    if (rel == ".") {
        KTRef<IKTMetadataFile> root;
        rc = getFileByIDInt(ctx->valtoken, "0", 0, root.put(), nullptr);
        if (rc != 0) return rc;
        ctx->object = root.release();
    } else {
        KTVFSFSDBMetadata__newByID(&record, this, nullptr, rel.c_str(), &st, nullptr, nullptr,
                                   nullptr, &rc, false);
        if (rc != 0 && rc != ZR_EUNSPEC) {
            if (record) record->dnref();
            return ZR_ENOENT;
        }
        ctx->object = record;
    }
    zrlog__print(kTag, ZRLOG_VERBOSE3, "Looking up path [%s] -> [%s]\n", rel.c_str(),
                 ctx->object->getID());
    if (name && size > 0) snprintf(name, size, "%s", ctx->object->getName());
    return 0;
}

// The row the path's id already has, when the path stays beneath the base folder: a look that
// records nothing.
int KTVFSFSDB::lookupExisting(KTVFSContext* ctx, const std::string& rel, char* name,
                              unsigned size) {
    std::string full;
    if (fullPath(rel.c_str(), &full, true, true) != 0) return ZR_ENOENT;
    char id[KTVFSFSDB_ID_SIZE];
    char scratch[KTVFSFSDB_CNAME_SIZE];
    if (KTVFSFSDBMetadata__getIDFromPath(rel.c_str(), nullptr, getFlags(), id, sizeof id, scratch,
                                         sizeof scratch) != 0)
        return ZR_ENOENT;
    KTRef<IKTMetadataFile> found;
    if (getFileByIDInt(ctx->valtoken, id, 0, found.put(), nullptr) != 0 || !found) return ZR_ENOENT;
    zrlog__print(kTag, ZRLOG_VERBOSE3, "Looking up recorded path [%s] -> [%s]\n", rel.c_str(), id);
    if (name && size > 0) snprintf(name, size, "%s", found->getName());
    ctx->object = found.release();
    return 0;
}

int KTVFSFSDB::lookupVirtualPath(KTVFSContext* ctx, unsigned, char* name, unsigned size) {
    static const char kHolder[] = "KTVFSFSDB::lookupVirtualPath";
    std::string path = ctx->path ? ctx->path : "";
    if (path.size() > 4095) path.resize(4095);
    size_t skip = path.find_first_not_of('/');
    path = skip == std::string::npos ? "" : path.substr(skip);
    size_t dots = path.find("/..");
    if (path.compare(0, 2, "..") == 0 ||
        (dots != std::string::npos && (dots + 3 == path.size() || path[dots + 3] == '/'))) {
        return ZR_ENOENT;
    }
    if (path.empty()) path = ".";
    const char* startId = ctx->folder ? ctx->folder->getID() : "0";
    KTRef<IKTMetadataFile> current = KTRef<IKTMetadataFile>::retain(ctx->folder);
    KTVFSFSDBConn conn(this, kHolder);
    if (!conn) return ZR_ENOCONN;
    size_t at = 0;
    while (at <= path.size()) {
        size_t end = path.find('/', at);
        if (end == std::string::npos) end = path.size();
        std::string component = path.substr(at, end - at);
        at = end + 1;
        if (component.empty() || component == ".") {
            if (at > path.size()) break;
            continue;
        }
        KTVFSFSDBCachedStmt stmt;
        if (dbPrepareCached_(kHolder, conn.get(),
                             KTVFSFSDB_ROW_SELECT " WHERE f_parentid=? AND f_name=?", &stmt) != 0) {
            return ZR_EUNSPEC;
        }
        const char* currentId = current ? current->getID() : "0";
        sqlite3_bind_text(stmt.get(), 1, currentId, -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(stmt.get(), 2, component.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(stmt.get()) != SQLITE_ROW) {
            zrlog__print(kTag, ZRLOG_VERBOSE2, "Looking up path [%s]%s -> FAIL: %d\n", startId,
                         path.c_str(), ZR_ENOENT);
            return ZR_ENOENT;
        }
        KTVFSFSDBMetadata* next = nullptr;
        int rc = 0;
        KTVFSFSDBMetadata__newByID(&next, this, nullptr, nullptr, nullptr, nullptr, stmt.get(),
                                   nullptr, &rc, true);
        current.reset(next);
    }
    if (!current) return ZR_ENOENT;
    zrlog__print(kTag, ZRLOG_VERBOSE2, "Looking up path [%s]%s -> [%s]\n", startId, path.c_str(),
                 current->getID());
    if (name && size > 0) snprintf(name, size, "%s", current->getName());
    ctx->object = current.release();
    return 0;
}

int KTVFSFSDB::getFileByID(const char* valtoken, const char* id, unsigned flags,
                           IKTMetadataFile** out) {
    if (shuttingDown_.load()) return ZR_EBUSY;
    holdSlots_[zrthread__slot(kHoldSlots)].lookups.fetch_add(1, std::memory_order_relaxed);
    const int rc = getFileByIDInt(valtoken, id, flags, out, nullptr);
    // A plain file or folder row an older catalogue kept for its own files is no object of the
    // share. What it serves from there on purpose stays: derived files are reached through
    // their owners' ids, and virtual folders, substreams and links have types of their own.
    if (rc == 0 && KTVFSFSDBMetadata__resourceKind(id) == 0) {
        KTVFSFSDBMetadata* record = recordOf(*out);
        const int type = record ? record->getFileType() : -1;
        if ((type == KTVFSFSDB_TYPE_FILE || type == KTVFSFSDB_TYPE_FOLDER) &&
            isCatalogueOwn(record->getPath())) {
            zrlog__print(kTag, ZRLOG_ACCESS, "[%s:%s] Refusing the catalogue's own file by id\n",
                         vfsId_.c_str(), id);
            (*out)->dnref();
            *out = nullptr;
            return ZR_EINVAL;
        }
    }
    return rc;
}

int KTVFSFSDB::getFileByIDInt(const char* valtoken, const char* id, unsigned flags,
                              IKTMetadataFile** out, sqlite3* conn) {
    if (!id || !out) return ZR_EINVAL;
    int kind = KTVFSFSDBMetadata__resourceKind(id);
    if (kind != 0) {
        KTRef<IKTMetadataFile> found;
        if (getFileByID(valtoken, id + 6, flags, found.put()) != 0) return ZR_ENOENT;
        KTVFSFSDBMetadata* owner = recordOf(found.get());
        if (!owner) return ZR_ENOENT;
        // The resource the owner holds: its own derived file, or the one a virtual folder
        // shows of a child.
        if (!owner->getResourcePath(kind)) return ZR_ENOENT;
        std::string path = owner->getResourcePath(kind);
        KTVFSFSDBMetadata* resource = nullptr;
        int rc = 0;
        KTVFSFSDBMetadata__newByID(&resource, this, id, path.c_str(), nullptr, nullptr, nullptr,
                                   nullptr, &rc, false);
        KTRef<KTVFSFSDBMetadata> held(resource);
        if (osStat(path.c_str(), nullptr) != 0) return ZR_ENOENT;
        // A resource answers for its owner's access, so the private filter hides it too.
        resource->inheritAccess(owner);
        *out = static_cast<IKTMetadataFile*>(held.release());
        return 0;
    }
    KTVFSFSDBMetadata* record = nullptr;
    int rc = 0;
    if (strcmp(id, "0") == 0) {
        if (osStat(".", nullptr) != 0) {
            rc = ZR_ENOENT;
            zrlog__print(kTag, ZRLOG_ERROR, "ACK! Failed to lookup root for service: '%s' %d\n",
                         vfsId_.c_str(), rc);
            noteRootMissing(true);
            zrlog__print(kTag, ZRLOG_VERBOSE3, "GETFILEBYID [%s] NOENT!\n", id);
            return rc;
        }
        noteRootMissing(false);
        KTVFSFSDBMetadata__newByPath(&record, this, nullptr, nullptr, "0", ".",
                                     KTVFS_TYPE_DIRECTORY, nullptr, nullptr);
    } else {
        static const char kHolder[] = "KTVFSFSDB::getFileByIDInt";
        KTVFSFSDBConn pooled(conn ? nullptr : this, kHolder);
        sqlite3* c = conn ? conn : pooled.get();
        if (!c) return ZR_ENOCONN;
        // A row read since the last committed write is taken again without SQLite (see
        // rowCacheUsable); the generation is read before the row, so that a write committed
        // after it leaves the copy unused.
        uint64_t generation = 0;
        const bool keep = rowCacheUsable(c, &generation);
        std::shared_ptr<const KTVFSFSDBRow> kept = keep ? rowCacheFind(id, generation) : nullptr;
        if (!kept) {
            // The "linkref" row comes along in the same read: a download asks for it, and a load
            // of every property would cost a second transaction.
            KTVFSFSDBCachedStmt stmt;
            if (dbPrepareCached_(kHolder, c,
                                 "SELECT " KTVFSFSDB_ROW_COLUMNS
                                 ", (SELECT pr_value FROM vfs_property WHERE pr_fileid=f_fileid "
                                 "AND pr_key='linkref') FROM vfs_files WHERE f_fileid=?",
                                 &stmt) != 0)
                return ZR_EUNSPEC;
            sqlite3_bind_text(stmt.get(), 1, id, -1, SQLITE_STATIC);
            if (sqlite3_step(stmt.get()) != SQLITE_ROW) {
                zrlog__print(kTag, ZRLOG_VERBOSE3, "GETFILEBYID [%s] NOENT!\n", id);
                return ZR_ENOENT;
            }
            auto row = std::make_shared<KTVFSFSDBRow>();
            row->capture(stmt.get());
            // The read ends here, before the record's own work (stat, writes) begins: a write
            // begun on this connection while the read still held its snapshot would be refused
            // as soon as another writer had committed since.
            stmt.reset();
            if (keep) rowCacheKeep(id, generation, row);
            kept = std::move(row);
        }
        if (kept) {
            // Read before the record takes the row over; it keeps the row alive.
            const char* linkRef = kept->text(kept->columnCount() - 1);
            KTVFSFSDBMetadata__newByRow(&record, this, std::move(kept), &rc);
            if (record) record->noteStoredLinkRef(reinterpret_cast<const unsigned char*>(linkRef));
        }
    }
    KTRef<KTVFSFSDBMetadata> held(record);
    if (rc == 0 && record &&
        (record->getFileType() > 2 || (record->getPath() && record->getPath()[0]))) {
        zrlog__print(kTag, ZRLOG_VERBOSE3, "GETFILEBYID [%s] '%s'\n", id,
                     record->getPath() ? record->getPath() : "");
        *out = static_cast<IKTMetadataFile*>(held.release());
        return 0;
    }
    zrlog__print(kTag, ZRLOG_VERBOSE3, "GETFILEBYID [%s] NOENT!\n", id);
    return ZR_ENOENT;
}

IKTIter* KTVFSFSDB::prepareBulkResponse(IKTIter* files) {
    static const char kHolder[] = "KTVFSFSDB::prepareBulkResponse";
    zrlog__print(kTag, ZRLOG_VERBOSE, " +++ Preparing Bulk Response (%p)...\n",
                 static_cast<void*>(files));
    auto* list =
        new KTListIterator(nullptr, KTTYPE_IID_IKTMETADATAFILE, KTLISTITER_OWNLIST, nullptr);
    std::unordered_map<std::string, KTVFSFSDBMetadata*> byId;
    std::vector<std::string> ids;
    while (files) {
        unsigned tag = KTTYPE_IID_IKTMETADATAFILE;
        void* value = nullptr;
        if (files->getNext(&tag, &value) < 0) break;
        KTRef<IKTMetadataFile> file(static_cast<IKTMetadataFile*>(value));
        if (!file) continue;
        list->append(file.get());
        KTVFSFSDBMetadata* record = recordOf(file.get());
        if (record && !record->arePropertiesLoaded() && record->getID() &&
            byId.emplace(record->getID(), record).second) {
            record->beginBulkProperties();
            ids.push_back(record->getID());
        }
    }
    zrlog__print(kTag, ZRLOG_VERBOSE, "     Bulk Loading %d file property records...\n",
                 int(ids.size()));
    if (!ids.empty()) {
        std::string sql =
            "SELECT pr_key, pr_value, pr_fileid FROM vfs_property WHERE pr_fileid in (";
        for (size_t i = 0; i < ids.size(); ++i) sql += i ? ",?" : "?";
        sql += ")";
        KTVFSFSDBConn conn(this, kHolder);
        KTVFSFSDBStmt stmt;
        if (conn && dbPrepare_(kHolder, conn.get(), sql.c_str(), &stmt) == 0) {
            for (size_t i = 0; i < ids.size(); ++i)
                sqlite3_bind_text(stmt.get(), int(i + 1), ids[i].c_str(), -1, SQLITE_TRANSIENT);
            while (sqlite3_step(stmt.get()) == SQLITE_ROW) {
                auto text = [&](int c) {
                    const unsigned char* t = sqlite3_column_text(stmt.get(), c);
                    return t ? reinterpret_cast<const char*>(t) : "";
                };
                zrlog__print(kTag, ZRLOG_VERBOSE2, "     Bulk Load:  '%s' '%s' -> '%s'\n", text(2),
                             text(0), text(1));
                auto found = byId.find(text(2));
                if (found != byId.end()) found->second->addStoredProperty(text(0), text(1));
            }
        }
    }
    zrlog__print(kTag, ZRLOG_VERBOSE, " --- Bulk response prepared\n");
    return list;
}

int KTVFSFSDB::iterateSharedFiles(IKTIter** out) {
    static const char kHolder[] = "KTVFSFSDB::iterateSharedFiles";
    if (!out) return ZR_EINVAL;
    KTVFSFSDBConn conn(this, kHolder);
    if (!conn) return ZR_ENOCONN;
    KTVFSFSDBStmt stmt;
    if (dbPrepare_(kHolder, conn.get(),
                   KTVFSFSDB_ROW_SELECT
                   " INNER JOIN vfs_property ON pr_fileid=f_fileid WHERE pr_key=?",
                   &stmt) != 0) {
        return ZR_EINVAL;
    }
    sqlite3_bind_text(stmt.get(), 1, "share", -1, SQLITE_STATIC);
    KTRef<KTListIterator> list(
        new KTListIterator(nullptr, KTTYPE_IID_IKTMETADATAFILE, KTLISTITER_OWNLIST, nullptr));
    while (sqlite3_step(stmt.get()) == SQLITE_ROW) {
        KTVFSFSDBMetadata* record = nullptr;
        int rc = 0;
        KTVFSFSDBMetadata__newByID(&record, this, nullptr, nullptr, nullptr, nullptr, stmt.get(),
                                   nullptr, &rc, false);
        KTRef<KTVFSFSDBMetadata> held(record);
        if (rc == 0 && record) list->append(static_cast<IKTMetadataFile*>(record));
    }
    *out = list.release();
    return 0;
}

// ---- Streams ----

int KTVFSFSDB::openStream(IKTMetadataFile* file, unsigned flags, IKTStream** out) {
    return openStreamInt(file, flags, nullptr, out);
}

int KTVFSFSDB::openStreamInt(IKTMetadataFile* file, unsigned flags, const char* clientType,
                             IKTStream** out) {
    KTVFSFSDBMetadata* record = recordOf(file);
    if (!record || !out) return ZR_EINVAL;
    KTRef<KTVFSFSDBMetadata> target = KTRef<KTVFSFSDBMetadata>::retain(record);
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
        rc = KTVFSFSDBStream__new(&stream, this, target.get(), inner.get(), flags, clientType);
        if (rc == 0) {
            addOpenStream(stream);
            *out = stream;
        }
    }
    zrlog__print(kTag, ZRLOG_VERBOSE4, "OPEN-STREAM '%s': %d\n", path ? path : "", rc);
    return rc;
}

int KTVFSFSDB::openForDownload(IKTMetadataFile* file, KTVFSOpenedFile* out) {
    KTVFSFSDBMetadata* record = recordOf(file);
    if (!record || !out || !baseRoot_ || record->getFileType() != KTVFS_TYPE_FILE ||
        !record->isRegularObject() || shuttingDown_.load() ||
        !directDownloads_.load(std::memory_order_relaxed))
        return ZR_EUNSUPP;
    const char* path = record->getPath();
    if (!path || !*path || path[0] == '/' || climbs(path)) return ZR_EUNSUPP;
    const int fd =
        KTFile__openSharedBeneathRoot(baseRoot_, path, 0, &record->getStat().identity, &out->hold);
    if (fd < 0) return ZR_EUNSUPP;
    out->fd = fd;
    out->size = record->getFileSize();
    out->modifiedMs = record->getModifiedTime();
    return 0;
}

int KTVFSFSDB::listBrief(IKTMetadataFile* folder, const std::string& below,
                         std::vector<KTVFSBriefEntry>* out) {
    KTVFSFSDBMetadata* record = recordOf(folder);
    if (!record || !out || record->getCatalogue() != this) return ZR_EUNSUPP;
    return record->listBrief(below, out);
}

// A download sent from the descriptor above posts what a stream opened for the same send would:
// its open, then its close with the bytes that left.
void KTVFSFSDB::noteDownloadOpened(IKTMetadataFile* file) {
    // Asked before the record's query, which every download would pay.
    if (!wantsVFSEvents(KTVFSEVENT_OPENED)) return;
    if (KTVFSFSDBMetadata* record = recordOf(file)) postStreamOpened(record);
}

void KTVFSFSDB::noteDownloadClosed(IKTMetadataFile* file, int64_t bytesSent) {
    if (!wantsVFSEvents(KTVFSEVENT_CLOSED)) return;
    if (KTVFSFSDBMetadata* record = recordOf(file))
        postStreamClosed(record, bytesSent > 0 ? bytesSent : 0, 0);
}

uint64_t KTVFSFSDB::TEST_lookupsByID() const {
    uint64_t n = 0;
    for (const HoldSlot& slot : holdSlots_) n += slot.lookups.load(std::memory_order_relaxed);
    return n;
}

KTVFSFSDBHold::KTVFSFSDBHold(KTVFSFSDB* db) : db_(db) {
    if (!db) return;
    slot_ = int(zrthread__slot(KTVFSFSDB::kHoldSlots));
    if (db->holdSlots_[slot_].count.fetch_add(1, std::memory_order_relaxed) == 0) db->upref();
}

KTVFSFSDBHold::~KTVFSFSDBHold() {
    // The slot's last hold gives back its reference, which may be the catalogue's last.
    if (db_ && db_->holdSlots_[slot_].count.fetch_sub(1, std::memory_order_acq_rel) == 1)
        db_->dnref();
}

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

void KTVFSFSDB::shutdownOnce() {
    {
        ZRMutexLock lock(shutdownLock_);
        if (shutDown_) return;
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
        for (;;) {
            KTRef<KTVFSFSDBStream> stream;
            {
                std::lock_guard<std::mutex> lock(shard.lock);
                KTVFSFSDBStream* first = shard.first;
                if (!first) break;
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
        queue = std::move(queue_);
        hooks = std::move(queueHooks_);
    }
    // Hooks bound to this catalogue may remove its tasks as they go, and wait for a running one
    // that takes this lock.
    hooks.reset();
    queue.reset();
    if (diag_) diag_->unregister();
    diag_.reset();
    dbCloseAll();
}
