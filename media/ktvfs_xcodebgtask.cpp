// The media tasks of catalogue files.
#include "media/ktvfs_xcodebgtask.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "catalogue/ktvfs_fsdb_int.h"
#include "catalogue/ktvfs_fsdbmeta.h"
#include "catalogue/ktvfs_fsdbvfolders.h"
#include "core/ktfilestream.h"
#include "core/ktstr.h"
#include "media/ktfmtparser.h"
#include "runtime/zralloc.h"
#include "runtime/zrerror.h"
#include "runtime/zrlog.h"
#include "runtime/zrthread.h"
#include "vfs/ktvfsgeneric.h"

namespace {

const char kTag[] = "KTVFSBG";
const char kLookup[] = "KTVFSBGXcodeTask::lookup";
const char kDataTask[] = "KTVFSBGXcodeData::doTask";
const char kThumbnailTask[] = "KTVFSBGXcodeThumbnail::doTask";
const char kCantRead[] = "Can't read source file";
const char kNoItems[] = "Format Parser Failed To Extract Any Data";
const char kChanged[] = "Changed since it was parsed";

bool startsWith(const char* text, const char* prefix) {
    return text && strncmp(text, prefix, strlen(prefix)) == 0;
}

// The stamp of an attempt on this version of the file: now, or the modification time when that
// lies in the future, so that the policy does not ask again until the file changes.
void setStamp(KTVFSFSDBMetadata* object, const char* key) {
    int64_t stamp = zrtime__getTimeMs();
    int64_t modified = object->getModifiedTime();
    if (modified > stamp) {
        zrlog__print(kTag, ZRLOG_VERBOSE, "Modified Time in Future -- Compensating\n");
        stamp = modified;
    }
    object->setProperty(key, KTTYPE_INT64, static_cast<const void*>(&stamp));
}

// Whether two statuses of a file show the same version of it: size and modification time, and
// where the status has them, inode and times to the nanosecond.
bool sameStatus(const KTFile_stat_s& a, const KTFile_stat_s& b) {
    const KTFile_identity_s &x = a.identity, &y = b.identity;
    return a.size == b.size && a.mtime == b.mtime && x.dev == y.dev && x.ino == y.ino &&
           x.mtimeNs == y.mtimeNs && x.ctimeNs == y.ctimeNs;
}

// The primary content at `path` (below the shared folder), read-only, never through a link that
// leaves the shared folder.
int openPrimaryAt(KTVFSFSDB* vfs, const char* path, IKTStream** out) {
    if (!path) return ZR_ENOENT;
    const std::string full = std::string(vfs->getBasePath()) + "/" + path;
    return KTFile__openStreamBeneath(out, vfs->getBasePath(), full.c_str(), 0, KTSTREAM_O_READ);
}

int openPrimary(KTVFSFSDB* vfs, KTVFSFSDBMetadata* object, IKTStream** out) {
    return openPrimaryAt(vfs, object->getPath(), out);
}

// A file's path and MIME type as its row holds them, and the file's status, read without writing
// anything (a record made from the row would write what it finds out of date). -3 when the row
// or the file is gone.
int peekFile(KTVFSFSDB* vfs, const char* fileId, std::string* path, std::string* mime,
             KTFile_stat_s* status) {
    KTVFSFSDBConn conn(vfs, kLookup);
    if (!conn) return ZR_ENOCONN;
    KTVFSFSDBStmt stmt;
    if (vfs->dbPrepare_(kLookup, conn.get(),
                        "SELECT f_path, f_mtype FROM vfs_files WHERE f_fileid=?", &stmt) != 0)
        return ZR_EUNSPEC;
    sqlite3_bind_text(stmt.get(), 1, fileId, -1, SQLITE_TRANSIENT);
    if (sqlite3_step(stmt.get()) != SQLITE_ROW || !sqlite3_column_text(stmt.get(), 0))
        return ZR_ENOENT;
    path->assign(reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0)));
    const unsigned char* type = sqlite3_column_text(stmt.get(), 1);
    mime->assign(type ? reinterpret_cast<const char*>(type) : "");
    return vfs->osStat(path->c_str(), status);
}

// The catalogue's data folder as the transcoders' work folder; "/tmp" when it does not fit the
// 128 bytes a work folder may take.
std::string workFolder(KTVFSFSDB* vfs) {
    std::string folder = std::string(vfs->getBasePath()) + "/.xjdata";
    return folder.size() < 128 ? folder : "/tmp";
}

// Preview and thumbnail from the stream item of an embedded picture.
int fromEmbedded(KTVFSFSDB* vfs, KTVFSFSDBMetadata* object, IKTObj* item) {
    KTRef<IKTStream> picture;
    if (picture.query(item, KTTYPE_IID_IKTSTREAM) != 0) return ZR_EINVAL;
    KTRef<IKTObjWithMimeType> typed;
    const char* mime =
        typed.query(item, KTTYPE_IID_IKTOBJWITHMIMETYPE) == 0 ? typed->getMimeType() : nullptr;
    return KTVFSMetadata__makePreviewAndThumbnail(nullptr, object, picture.get(), mime,
                                                  workFolder(vfs).c_str());
}

// The bytes of the pictures among a parser's items: held in memory until the batch's writes.
int64_t pictureBytes(IKTMap* items) {
    int64_t bytes = 0;
    KTMap__forEach(items, [&](const char*, unsigned kind, void* value) {
        KTRef<IKTStream> picture;
        if (kind != KTTYPE_IID_IKTSTREAM ||
            picture.query(static_cast<IKTObj*>(value), KTTYPE_IID_IKTSTREAM) != 0)
            return;
        // Measured without moving the picture's position, which its conversion starts from.
        const int64_t at = picture->seek(0, KTSTREAM_SEEK_CUR);
        const int64_t end = picture->seek(0, KTSTREAM_SEEK_END);
        if (at >= 0) picture->seek(at, KTSTREAM_SEEK_SET);
        if (end > 0) bytes += end;
    });
    return bytes;
}

// Runs the parser over the whole source and answers its items (null when it gives none).
KTRef<IKTMap> parseItems(IKTFormatParser* parser, int* rc) {
    KTRef<IKTMap> items;
    *rc = parser->parseAll();
    if (*rc == 0 && parser->getResults(items.put()) != 0) items = {};
    bool any = false;
    if (items) KTMap__forEach(items.get(), [&](const char*, unsigned, void*) { any = true; });
    if (!any) {
        if (*rc == 0) *rc = ZR_ENOENT;
        return {};
    }
    return items;
}

}  // namespace

int KTVFSBGXcodeTask__lookup(KTVFSFSDB* vfs, const char* fileId, KTVFSFSDBMetadata** out) {
    if (!out) return ZR_EINVAL;
    *out = nullptr;
    if (!vfs || !fileId || !*fileId) return ZR_EINVAL;
    KTVFSFSDBConn conn(vfs, kLookup);
    if (!conn) return ZR_ENOCONN;
    KTVFSFSDBStmt stmt;
    if (vfs->dbPrepare_(kLookup, conn.get(), KTVFSFSDB_ROW_SELECT " WHERE f_fileid=?", &stmt) != 0)
        return ZR_EUNSPEC;
    sqlite3_bind_text(stmt.get(), 1, fileId, -1, SQLITE_TRANSIENT);
    int step = sqlite3_step(stmt.get());
    if (step != SQLITE_ROW) {
        if (step != SQLITE_DONE) vfs->dbLogError_(conn.get(), kLookup, nullptr);
        return step == SQLITE_DONE ? ZR_ENOENT : ZR_EUNSPEC;
    }
    const unsigned char* path = sqlite3_column_text(stmt.get(), 5);
    std::string pathCopy = path ? reinterpret_cast<const char*>(path) : "";
    KTRef<KTVFSFSDBMetadata> object;
    int result = 0;
    // From the stepped row; a file gone from the disk purges the row and answers -3.
    KTVFSFSDBMetadata__newByID(object.put(), vfs, fileId, path ? pathCopy.c_str() : nullptr,
                               nullptr, nullptr, stmt.get(), nullptr, &result, false);
    if (result != 0) return result;
    *out = object.release();
    return 0;
}

KTVFSBGXcodeTask::KTVFSBGXcodeTask(KTVFSFSDB* vfs, uint32_t priority, const char* fileId,
                                   const char* typeName, uint32_t flags)
    : vfs_(KTRef<KTVFSFSDB>::retain(vfs)),
      flags_(flags),
      typeName_(typeName ? typeName : ""),
      priority_(priority) {
    if (fileId) snprintf(fileId_, sizeof fileId_, "%s", fileId);
}

int KTVFSBGXcodeTask::getifc(unsigned iid, void** out) {
    if (iid == KTTYPE_IID_IKTOBJ || iid == KTTYPE_CID_KTVFSBGXCODETASK ||
        (iid == classId() && iid != 0))
        return KTObj__answer(static_cast<IKTVFSBackgroundTask*>(this), out);
    if (iid == KTTYPE_IID_IKTRPCSERIALIZABLE)
        return KTObj__answer(static_cast<IKTRPCSerializable*>(this), out);
    return ZR_ENOENT;
}

int KTVFSBGXcodeTask::cancel(int) {
    flags_.fetch_or(KTVFSBGXCODE_TASK_CANCELLED);
    return 0;
}

int KTVFSBGXcodeTask::describe(char* buf, int size) {
    char text[128];
    int n = snprintf(text, sizeof text, descriptionFormat(), fileId_);
    return KTStr__copyOut(buf, size, text, n < 0 ? 0 : n);
}

const KTRPCField* KTVFSBGXcodeTask::getRPCFields(IKTRPCPath*) {
    // The fields present form a prefix of the full list; every encoding then writes only them.
#define KTVFSBGXCODE_FIELD(n) \
    { n, KTTYPE_STRING }
    static const KTRPCField kTables[4][5] = {
        {KTVFSBGXCODE_FIELD("tasktype"), {nullptr, 0}},
        {KTVFSBGXCODE_FIELD("tasktype"), KTVFSBGXCODE_FIELD("serviceid"), {nullptr, 0}},
        {KTVFSBGXCODE_FIELD("tasktype"),
         KTVFSBGXCODE_FIELD("serviceid"),
         KTVFSBGXCODE_FIELD("fileid"),
         {nullptr, 0}},
        {KTVFSBGXCODE_FIELD("tasktype"),
         KTVFSBGXCODE_FIELD("serviceid"),
         KTVFSBGXCODE_FIELD("fileid"),
         KTVFSBGXCODE_FIELD("progress"),
         {nullptr, 0}},
    };
#undef KTVFSBGXCODE_FIELD
    int present = 0;
    if (vfs_) present = !fileId_[0] ? 1 : progress_.load() < 0 ? 2 : 3;
    return kTables[present];
}

int KTVFSBGXcodeTask::getRPCObjectField(int, unsigned*, void**) {
    return ZR_EINVAL;  // every field is a text
}

int KTVFSBGXcodeTask::getRPCFieldText(int index, char* buffer, int size) {
    // Without a VFS the task is its type alone; absent fields answer 0.
    if (index == 0) return KTStr__copyOut(buffer, size, typeName_, -1);
    if (!vfs_) return 0;
    switch (index) {
        case 1:
            return KTStr__copyOut(buffer, size, vfs_->getVFSID(), -1);
        case 2:
            return KTStr__copyOut(buffer, size, fileId_, -1);
        case 3: {
            int progress = progress_.load();
            if (!fileId_[0] || progress < 0) return 0;
            return KTStr__formatInt(buffer, size, progress);
        }
        default:
            return 0;
    }
}

KTVFSBGXcodeData::KTVFSBGXcodeData(KTVFSFSDB* vfs, const char* fileId, uint32_t flags,
                                   IKTVFSBackgroundQueue* queue)
    : KTVFSBGXcodeTask(vfs, KTXcodePolicy__taskPriority(KTVFSBGXCODE_KIND_METADATA, flags), fileId,
                       "metadata", flags & KTVFSBGXCODE_USER),
      queue_(queue) {}

int KTVFSBGXcodeData::doTask() {
    KTVFSFSDB* vfs = getVFS();
    // The files are parsed first, with no lock held; then the write lock is taken for their row
    // writes alone, so that an upload waits for the writes and not for the parsing. The writes
    // (the properties one by one, then the columns and the stamp) of every file of the batch go
    // into one transaction: one sync of the log per batch instead of one per property or file,
    // which bounds a first scan's speed. Everything this thread does with the catalogue
    // meanwhile shares it.
    // The date folders the batch files its photos into are recounted once, before the COMMIT.
    // Its commits leave their sync to the next request's (a lost batch is parsed again).
    KTVFSFSDBLazySync lazy;
    KTVFSFSDBConn conn(vfs, kDataTask);
    const bool batched = conn && sqlite3_get_autocommit(conn.get());
    std::vector<Parsed> batch;
    batch.push_back(parse(vfs, getFileID()));
    if (batched) parseMore(vfs, &batch);
    const bool own =
        batched && vfs->dbExecConn_(kDataTask, "BEGIN IMMEDIATE", true, conn.get()) == 0;
    KTVFSFSDBRecountBatch counts(vfs);
    // A statement that failed badly enough ends the transaction: the files after it then commit
    // their writes one by one.
    int rc = 0;
    for (size_t i = 0; i < batch.size(); ++i) {
        const int written = write(vfs, batch[i]);
        if (i == 0) rc = written;
    }
    counts.flush();
    if (own && !sqlite3_get_autocommit(conn.get()) &&
        vfs->dbExecConn_(kDataTask, "COMMIT", true, conn.get()) != 0)
        vfs->dbExecConn_(kDataTask, "ROLLBACK", false, conn.get());
    return rc;
}

void KTVFSBGXcodeData::parseMore(KTVFSFSDB* vfs, std::vector<Parsed>* batch) {
    if (!queue_) return;
    auto sameCatalogue = [](IKTVFSBackgroundQueue*, IKTVFSBackgroundTask* task, int running,
                            uint32_t, void* context) -> int {
        auto* self = static_cast<KTVFSBGXcodeData*>(context);
        return !running && task->getifc(KTTYPE_CID_KTVFSBGXCODEDATA, nullptr) == 0 &&
               static_cast<KTVFSBGXcodeData*>(task)->getVFS() == self->getVFS();
    };
    const int64_t start = zrtime__getTicks();
    int64_t held = 0;
    for (const Parsed& file : *batch) held += file.pictureBytes;
    while (batch->size() < size_t(KTVFSBGXCODE_DATA_BATCH) && !isCancelled() &&
           held < KTVFSBGXCODE_DATA_BATCH_PICTURES &&
           zrtime__getTicks() - start < KTVFSBGXCODE_DATA_BATCH_MS) {
        IKTVFSBackgroundTask* taken = nullptr;
        if (queue_->takeNextTask(sameCatalogue, this, &taken) != 0) break;
        KTRef<KTVFSBGXcodeData> next(static_cast<KTVFSBGXcodeData*>(taken));
        batch->push_back(parse(vfs, next->getFileID()));
        held += batch->back().pictureBytes;
    }
}

KTVFSBGXcodeData::Parsed KTVFSBGXcodeData::parse(KTVFSFSDB* vfs, const char* id) {
    Parsed file;
    file.id = id;
    std::string path, mime;
    if (peekFile(vfs, id, &path, &mime, &file.seen) != 0) {
        // The lookup reports the file and purges a row whose file is gone.
        KTRef<KTVFSFSDBMetadata> object;
        if (KTVFSBGXcodeTask__lookup(vfs, id, object.put()) != 0) {
            zrlog__print(kTag, ZRLOG_WARNING, "[..........] BG TASK: '%s': No longer exists\n", id);
            file.result = ZR_ENOENT;
            return file;
        }
        path = object->getPath() ? object->getPath() : "";
        mime = object->getMimeType() ? object->getMimeType() : "";
        file.seen = object->getStat();
    }
    void* self = static_cast<void*>(this);
    KTRef<IKTStream> source;
    int rc = openPrimaryAt(vfs, path.c_str(), source.put());
    if (rc != 0) {
        zrlog__print(kTag, ZRLOG_WARNING, "[%p] META TASK: '%s': %s\n", self, id, kCantRead);
        file.result = rc;
        return file;
    }
    file.opened = true;
    KTRef<IKTFormatParser> parser;
    rc = KTFmtParser__create(source.get(), mime.c_str(), parser.put());
    if (rc != 0 || !parser) {
        zrlog__print(kTag, ZRLOG_WARNING,
                     "[%p] META TASK: '%s': No format parser available for mimetype: '%s'\n", self,
                     id, mime.c_str());
        file.result = rc != 0 ? rc : ZR_EUNSUPP;
    } else {
        file.items = parseItems(parser.get(), &file.result);
        if (file.items) file.pictureBytes = pictureBytes(file.items.get());
        if (!file.items)
            zrlog__print(kTag, ZRLOG_WARNING, "[%p] META TASK: '%s': %s\n", self, id, kNoItems);
        parser->close();
        parser = {};
    }
    source->close();
    return file;
}

int KTVFSBGXcodeData::write(KTVFSFSDB* vfs, const Parsed& file) {
    if (!file.opened) return file.result;
    const char* id = file.id.c_str();
    // Looked up again under the write lock: the row as it stands, and the file's status now.
    KTRef<KTVFSFSDBMetadata> object;
    if (KTVFSBGXcodeTask__lookup(vfs, id, object.put()) != 0) {
        zrlog__print(kTag, ZRLOG_WARNING, "[..........] BG TASK: '%s': No longer exists\n", id);
        return ZR_ENOENT;
    }
    if (!sameStatus(object->getStat(), file.seen)) {
        // What was parsed is an earlier version; whatever changed the file asks for its work.
        zrlog__print(kTag, ZRLOG_VERBOSE, "[%p] META TASK: '%s': %s\n", (void*)object.get(), id,
                     kChanged);
        return ZR_EAGAIN;
    }
    int result = file.result;
    if (file.items) {
        KTMap__forEach(file.items.get(), [&](const char* name, unsigned kind, void* value) {
            if (kind == KTTYPE_STRING) {
                // Column keys fill their columns; other names become free-form properties.
                object->setProperty(name, KTTYPE_STRING, static_cast<const void*>(value));
            } else if (kind == KTTYPE_IID_IKTSTREAM && strcmp(name, KTFMT_ITEM_THUMBNAIL) == 0) {
                int made = fromEmbedded(vfs, object.get(), static_cast<IKTObj*>(value));
                if (made != 0) {
                    zrlog__print(kTag, ZRLOG_WARNING,
                                 "-- FAILED Transcoding embedded thumbnail: %d\n", made);
                    if (result == 0) result = made;
                }
            } else {
                zrlog__print(kTag, ZRLOG_VERBOSE, "[%p] META TASK: '%s': item '%s' 0x%x\n",
                             (void*)object.get(), id, name, kind);
            }
        });
    }
    setStamp(object.get(), "mdstamp");
    object->commitChanges();
    return result;
}

KTVFSBGXcodeThumbnail::KTVFSBGXcodeThumbnail(KTVFSFSDB* vfs, const char* fileId, uint32_t flags,
                                             std::shared_ptr<std::atomic<int>> held,
                                             IKTVFSBackgroundQueue* queue)
    : KTVFSBGXcodeTask(vfs, KTXcodePolicy__taskPriority(KTVFSBGXCODE_KIND_THUMBNAIL, flags), fileId,
                       "thumbnail", flags & KTVFSBGXCODE_USER),
      held_(std::move(held)),
      queue_(queue) {
    if (held_) held_->fetch_add(1);
}

struct KTVFSBGXcodeThumbnail::Job {
    std::string id;
    KTRef<KTVFSFSDBMetadata> object;
    std::string path, mime;
    int rc = 0;            // the lookup's error: nothing more is done for the file
    bool convert = false;  // made from the file itself (no embedded picture served)
    int made = 0;          // the conversion's result
    std::vector<KTVFSDerivedImage> images;
    bool done = false;  // converted; guarded by the batch's lock
};

namespace {

// The media workers of one batch: each takes the next job in turn, converts it at the media nice
// value and marks it done; the task's thread waits for each in order and writes it.
struct MediaBatch {
    KTVFSFSDB* vfs;
    std::string folder;
    std::vector<void*>* jobs;  // KTVFSBGXcodeThumbnail::Job, by index
    std::atomic<size_t> next{0};
    std::mutex lock;
    std::condition_variable changed;
    void (*convert)(MediaBatch* batch, void* job);
    void (*markDone)(void* job);
};

void* mediaWorker(void* arg) {
    auto* batch = static_cast<MediaBatch*>(arg);
    zrthread__setNice(KTVFSBGXCODE_MEDIA_NICE);
    for (;;) {
        const size_t i = batch->next.fetch_add(1);
        if (i >= batch->jobs->size()) break;
        batch->convert(batch, (*batch->jobs)[i]);
        std::lock_guard<std::mutex> hold(batch->lock);
        batch->markDone((*batch->jobs)[i]);
        batch->changed.notify_all();
    }
    return nullptr;
}

}  // namespace

void KTVFSBGXcodeThumbnail::convertAll(std::vector<Job>* jobs) {
    KTVFSFSDB* vfs = getVFS();
    std::vector<void*> pending;
    for (Job& job : *jobs)
        if (job.convert) pending.push_back(&job);
    if (pending.empty()) return;
    // Blocks of a megabyte or more (decoded pictures, the encoder's buffers) go back to the
    // system when freed instead of staying in the workers' arenas.
    static const int mapped = zrmem__mapBlocksFrom(1 << 20);
    (void)mapped;
    MediaBatch batch;
    batch.vfs = vfs;
    batch.folder = workFolder(vfs);
    batch.jobs = &pending;
    batch.convert = [](MediaBatch* b, void* p) {
        auto* job = static_cast<Job*>(p);
        KTRef<IKTStream> whole;
        job->made = openPrimaryAt(b->vfs, job->path.c_str(), whole.put());
        if (job->made == 0)
            job->made = KTVFSMetadata__renderPreviewAndThumbnail(
                &job->images, whole.get(), job->mime.c_str(), b->folder.c_str());
        if (whole) whole->close();
    };
    batch.markDone = [](void* p) { static_cast<Job*>(p)->done = true; };
    const unsigned cpus = std::min<unsigned>(zrthread__cpuCount(), KTVFSBGXCODE_MEDIA_WORKERS);
    const size_t count = std::min<size_t>(std::max(cpus, 1u), pending.size());
    std::vector<zrthread_s*> workers;
    for (size_t i = 0; i < count; ++i) {
        zrthread_s* thread = nullptr;
        if (zrthread__new(&thread, mediaWorker, &batch, "MediaWork") == 0)
            workers.push_back(thread);
    }
    if (workers.empty()) mediaWorker(&batch);  // no thread to be had: this one converts them
    // Each file's derived files are written as soon as it is converted, so that the batch holds
    // only what the workers are making.
    for (void* p : pending) {
        Job* job = static_cast<Job*>(p);
        {
            std::unique_lock<std::mutex> hold(batch.lock);
            batch.changed.wait(hold, [job] { return job->done; });
        }
        const int stored = KTVFSMetadata__storeDerived(job->object.get(), job->images);
        if (job->made == 0) job->made = stored;
        job->images.clear();
        job->images.shrink_to_fit();
    }
    for (zrthread_s* thread : workers) zrthread__destroy(thread);
}

int KTVFSBGXcodeThumbnail::doTask() {
    leaveHeld();
    KTVFSFSDB* vfs = getVFS();
    // The closes of the derived files the task writes file the photo too: its date folder is
    // counted once, with the row's update.
    KTVFSFSDBRecountBatch counts(vfs);
    // Its commits leave their sync to the next request's (a lost stamp asks for the work again).
    KTVFSFSDBLazySync lazy;
    std::vector<Job> jobs(1);
    jobs[0].id = getFileID();
    std::vector<KTRef<KTVFSBGXcodeThumbnail>> taken;
    if (queue_) {
        auto sameCatalogue = [](IKTVFSBackgroundQueue*, IKTVFSBackgroundTask* task, int running,
                                uint32_t, void* context) -> int {
            auto* self = static_cast<KTVFSBGXcodeThumbnail*>(context);
            return !running && task->getifc(KTTYPE_CID_KTVFSBGXCODETHUMBNAIL, nullptr) == 0 &&
                   static_cast<KTVFSBGXcodeThumbnail*>(task)->getVFS() == self->getVFS();
        };
        while (jobs.size() < size_t(KTVFSBGXCODE_THUMBNAIL_BATCH) && !isCancelled()) {
            IKTVFSBackgroundTask* next = nullptr;
            if (queue_->takeNextTask(sameCatalogue, this, &next) != 0) break;
            taken.emplace_back(static_cast<KTVFSBGXcodeThumbnail*>(next));
            taken.back()->leaveHeld();
            jobs.emplace_back();
            jobs.back().id = taken.back()->getFileID();
        }
    }

    const std::string folder = workFolder(vfs);
    for (Job& job : jobs) {
        const char* id = job.id.c_str();
        job.rc = KTVFSBGXcodeTask__lookup(vfs, id, job.object.put());
        if (job.rc != 0) continue;
        KTVFSFSDBMetadata* object = job.object.get();
        void* self = object;
        job.mime = object->getMimeType() ? object->getMimeType() : "";
        job.path = object->getPath() ? object->getPath() : "";
        bool embedded = false;
        KTRef<IKTStream> source;
        if (openPrimary(vfs, object, source.put()) != 0) {
            zrlog__print(kTag, ZRLOG_WARNING, "[%p] TN TASK: '%s': %s\n", self, id, kCantRead);
        } else {
            KTRef<IKTFormatParser> parser;
            if (KTFmtParser__create(source.get(), nullptr, parser.put()) != 0 || !parser) {
                zrlog__print(kTag, ZRLOG_WARNING,
                             "[%p] TN TASK: '%s': No format parser available\n", self, id);
            } else {
                int parsed = 0;
                KTRef<IKTMap> items = parseItems(parser.get(), &parsed);
                unsigned kind = KTTYPE_IID_IKTOBJ;
                void* picture = nullptr;
                if (!items) {
                    zrlog__print(kTag, ZRLOG_WARNING, "[%p] TN TASK: '%s': %s\n", self, id,
                                 kNoItems);
                } else if (items->get(KTFMT_ITEM_THUMBNAIL, &kind, &picture) == 0 && picture) {
                    KTRef<IKTObj> held(static_cast<IKTObj*>(picture));
                    embedded = fromEmbedded(vfs, object, held.get()) == 0;
                }
                parser->close();
            }
            source->close();
        }
        job.convert = !embedded;
    }

    // Marked as trying, all in one transaction: a file that stops the process while it is
    // converted is not tried again by the policy until it changes.
    {
        KTVFSFSDBConn conn(vfs, kThumbnailTask);
        const bool own = conn && sqlite3_get_autocommit(conn.get()) &&
                         vfs->dbExecConn_(kThumbnailTask, "BEGIN IMMEDIATE", true, conn.get()) == 0;
        for (Job& job : jobs) {
            if (job.rc != 0 || !job.convert) continue;
            int64_t trying = -1;
            job.object->setProperty("tnstamp", KTTYPE_INT64, static_cast<const void*>(&trying));
            job.object->commitChanges();
        }
        if (own && !sqlite3_get_autocommit(conn.get()) &&
            vfs->dbExecConn_(kThumbnailTask, "COMMIT", true, conn.get()) != 0)
            vfs->dbExecConn_(kThumbnailTask, "ROLLBACK", false, conn.get());
    }
    convertAll(&jobs);

    // The rows' updates, and the date folders' counts when they are filed, in one transaction:
    // one sync of the log. A photo with a date was filed when that date was written, so it is
    // filed again only without one (it then takes its creation time).
    KTVFSFSDBConn conn(vfs, kThumbnailTask);
    const bool own = conn && sqlite3_get_autocommit(conn.get()) &&
                     vfs->dbExecConn_(kThumbnailTask, "BEGIN IMMEDIATE", true, conn.get()) == 0;
    for (Job& job : jobs) {
        if (job.rc != 0) continue;
        KTVFSFSDBMetadata* object = job.object.get();
        setStamp(object, "tnstamp");
        if (startsWith(job.mime.c_str(), "image/") || startsWith(job.mime.c_str(), "video/")) {
            unsigned type = KTTYPE_INT64;
            int64_t dated = 0;
            KTRef<IKTVFSDBMeta> meta;
            if (object->getProperty("origtime", &type, static_cast<void*>(&dated)) != 0 &&
                meta.query(static_cast<IKTMetadataFile*>(object), KTTYPE_IID_IKTVFSDBMETA) == 0)
                meta->reindexVirtualFolders();
        }
        object->commitChanges();
    }
    counts.flush();
    if (own && !sqlite3_get_autocommit(conn.get()) &&
        vfs->dbExecConn_(kThumbnailTask, "COMMIT", true, conn.get()) != 0)
        vfs->dbExecConn_(kThumbnailTask, "ROLLBACK", false, conn.get());
    for (const Job& job : jobs) {
        if (job.rc == 0 && job.made != 0)
            zrlog__print(kTag, ZRLOG_WARNING, "[%p] TN TASK: '%s': %s: %d\n",
                         (void*)job.object.get(), job.id.c_str(), "Failed creating thumbnails",
                         job.made);
    }
    return jobs[0].rc != 0 ? jobs[0].rc : jobs[0].made;
}

KTVFSBGXcodeTranscode::KTVFSBGXcodeTranscode(KTVFSFSDB* vfs, const char* fileId, uint32_t flags,
                                             const KTVFSBGXcodeSettings* settings)
    : KTVFSBGXcodeTask(vfs, KTXcodePolicy__taskPriority(KTVFSBGXCODE_KIND_TRANSCODE, flags), fileId,
                       "stream", flags & KTVFSBGXCODE_USER),
      quality_(settings ? settings->quality : KTVFSBGXcodeSettings().quality) {
    if (zrmutex__new_named(&lock_, "KTVFSBGXcodeTranscode") != 0) lock_ = nullptr;
}

KTVFSBGXcodeTranscode::~KTVFSBGXcodeTranscode() {
    if (lock_) zrmutex__destroy(lock_);
}

int KTVFSBGXcodeTranscode::progress(IKTTranscode*, const KTTranscodeProgress* p) {
    if (p && p->durationSeconds > 0)
        setProgress(int(int64_t(p->positionSeconds) * 100 / p->durationSeconds));
    return 0;
}

int KTVFSBGXcodeTranscode::cancel(int reason) {
    KTVFSBGXcodeTask::cancel(reason);
    KTRef<IKTTranscode> running;
    {
        ZRMutexLock lock(lock_);
        running = KTRef<IKTTranscode>::retain(transcoder_.get());
    }
    if (running) running->cancel();
    return 0;
}

int KTVFSBGXcodeTranscode::doTask() {
    KTVFSFSDB* vfs = getVFS();
    const char* id = getFileID();
    KTRef<KTVFSFSDBMetadata> object;
    if (KTVFSBGXcodeTask__lookup(vfs, id, object.put()) != 0) return 0;
    const int64_t modified = object->getModifiedTime();
    const std::string mime = object->getMimeType() ? object->getMimeType() : "";
    KTRef<IKTStream> source;
    int rc = openPrimary(vfs, object.get(), source.put());
    if (rc == 0) {
        // NUL-separated option lists, each ended by an empty item.
        char src[128], dst[128];
        int n = snprintf(src, sizeof src - 1, "mimetype=%s", mime.c_str());
        src[n < 0 ? 0 : std::min(n, int(sizeof src) - 2) + 1] = '\0';
        n = snprintf(dst, sizeof dst - 1, "mimetype=video/mp4%cquality=%s", 0, quality_.c_str());
        dst[n < 0 ? 0 : std::min(n, int(sizeof dst) - 2) + 1] = '\0';
        KTRef<IKTTranscode> transcoder;
        rc = kttranscode__findTranscode(transcoder.put(), nullptr, src, dst, source.get(),
                                        workFolder(vfs).c_str());
        if (rc == 0) {
            {
                ZRMutexLock lock(lock_);
                if (getFlags() & KTVFSBGXCODE_TASK_CANCELLED)
                    rc = ZR_ECANCELED;
                else
                    transcoder_ = KTRef<IKTTranscode>::retain(transcoder.get());
            }
            if (rc == 0) {
                rc = KTVFSMetadata__writeResource(nullptr, object.get(), KTVFS_RES_ST,
                                                  transcoder.get(), this);
                ZRMutexLock lock(lock_);
                transcoder_ = {};
            }
            transcoder->close();
        }
        source->close();
    }
    if (rc != 0) {
        zrlog__print(kTag, ZRLOG_WARNING, "[%p] XC TASK: '%s': %d\n", (void*)object.get(), id, rc);
        if (rc != ZR_ECANCELED) {
            int64_t failed = -1;
            object->setProperty("xcstamp", KTTYPE_INT64, static_cast<const void*>(&failed));
            object->commitChanges();
        }
        return rc;
    }
    if (object->refreshStat(nullptr) == 0 && object->getModifiedTime() != modified)
        zrlog__print(kTag, ZRLOG_WARNING, "Warning: file modified during transcode.\n");
    int64_t stamp = modified;
    object->setProperty("xcstamp", KTTYPE_INT64, static_cast<const void*>(&stamp));
    int32_t full = -1;
    object->setProperty("streamtype", KTTYPE_INT32, static_cast<const void*>(&full));
    object->setDBFlags(object->getDBFlags() | KTVFSFSDB_DBFLAG_ST);
    object->commitChanges();
    return 0;
}

KTVFSBGXcodePreMatch::KTVFSBGXcodePreMatch(KTVFSFSDB* vfs, const char* fileId)
    : KTVFSBGXcodeTask(vfs, 0, fileId, "", 0) {}
