#include "catalogue/ktvfs_fsdb_tasks.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "catalogue/ktvfs_fsdb.h"
#include "catalogue/ktvfs_fsdb_int.h"
#include "catalogue/ktvfs_fsdbmeta.h"
#include "core/ktstr.h"
#include "core/ktsystemactivitymonitor.h"
#include "runtime/zrevent.h"
#include "runtime/zrlog.h"
#include "runtime/zrthread.h"
#include "runtime/zrwin32.h"
#include "vfs/xcode/ktxcodepolicy.h"

namespace {

const char kTag[] = "FSDBBG";
const char kScanHolder[] = "KTVFSFSDBBGScan";
const char kDerivedRoot[] = ".xjdata/tn";
// Pre-order walk: the two bits name no post-order report or other change on this platform.
const int kScanWalkFlags = 0x2010;

// Every object that is not a plain file: the ones that can have children.
const char kChildCountCriteria[] = "type != \"0\"";
// The window's count and offset are applied in SQL, so each search reads only its window.
const unsigned kChildCountSearchFlags = 0x5000;
const char kLastChildCountScan[] = "lastchildcountscan";

// The scan's page cache: 16 MiB (negative: KiB, as SQLite takes it). A batch of
// KTVFSFSDB_SCAN_BATCH new rows dirties about 13 MiB of it (the new pages of the table and of the
// indexes that grow at their end, and most pages of those keyed by id and by name), so the batch's
// pages are written once, at its commit; a larger batch would spill them before it.
const int kScanCacheSize = -16384;

// A first scan's batch dirties only the table's new pages (about 2.7 MiB for a batch of short
// paths) and the pages of its key, which takes random places (about 42 bytes a row so far). Its
// cache grows with the key, up to the scan's usual size, instead of starting there: a page the
// cache takes is fresh memory, and its first touch costs more than the batch's inserts into it
// (a fifth of the processor time of a first scan of 100,000 files).
int firstScanCacheSize(int64_t rowsSoFar) {
    const int64_t kib = 4096 + rowsSoFar * 48 / 1024;
    return -int(kib < -kScanCacheSize ? kib : -kScanCacheSize);
}

void setPageCacheSize(KTVFSFSDB* db, sqlite3* conn, int size) {
    char pragma[64];
    snprintf(pragma, sizeof pragma, "PRAGMA cache_size=%d", size);
    db->dbExecConn_(kScanHolder, pragma, false, conn);
}

// The connection's page-cache setting, to be put back after the scan (SQLite's default when it
// cannot be read).
int pageCacheSize(sqlite3* conn) {
    int size = -2000;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(conn, "PRAGMA cache_size", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW)
        size = sqlite3_column_int(stmt, 0);
    sqlite3_finalize(stmt);
    return size;
}

// A walk entry's status as the file layer gives it (times in whole seconds, as milliseconds);
// the identity stays empty, which no opener takes for a match.
KTFile_stat_s statusOf(const zrfile_stat_s& walked) {
    KTFile_stat_s out{};
    out.mode = walked.mode;
    out.size = walked.size;
    out.blocks = (walked.size + 4095) / 4096;
    out.blockSize = 4096;
    out.mtime = walked.mtime * 1000;
    out.ctime = walked.ctime * 1000;
    return out;
}

// Whether the catalogue holds fewer than KTVFSFSDB_SCAN_BULK_ROWS rows (counting stops there).
bool isFirstScan(KTVFSFSDB* db, sqlite3* conn) {
    KTVFSFSDBStmt stmt;
    if (db->dbPrepare_(kScanHolder, conn, "SELECT COUNT(*) FROM (SELECT 1 FROM vfs_files LIMIT ?)",
                       &stmt) != 0)
        return false;
    sqlite3_bind_int(stmt.get(), 1, KTVFSFSDB_SCAN_BULK_ROWS);
    return sqlite3_step(stmt.get()) == SQLITE_ROW &&
           sqlite3_column_int(stmt.get(), 0) < KTVFSFSDB_SCAN_BULK_ROWS;
}

void postScanEvent(KTVFSFSDB* db, const char* domain) {
    IKTVFSFSDBAnnouncer* announcer = db->getAnnouncer();
    if (!announcer) return;
    const char* device = db->getDeviceID();
    const char* service = db->getVFSID();
    announcer->announce(device && *device ? device : nullptr,
                        service && *service ? service : nullptr, domain);
}

}  // namespace

const char* KTVFSFSDB__walkTypeName(int type, bool pre) {
    switch (type) {
        case ZRFTW_F:
            return "f";
        case ZRFTW_D:
            return pre ? "d" : "dp";
        case ZRFTW_DNR:
            return "dnr";
        case ZRFTW_NS:
            return "ns";
        case ZRFTW_SL:
            return "sl";
        case ZRFTW_SLN:
            return "sln";
        default:
            return "???";
    }
}

// ---- work versions ----

namespace {

const char kWorkVersions[] = "KTVFSFSDB::updateWorkVersions";
const char kOpenTag[] = "FSDB";  // a step of the catalogue's open

// The statements that clear a stamp, by the stamp's name: column names cannot be bound.
struct StampClear {
    const char* stamp;
    const char* sql;
};
const StampClear kStampClears[] = {
    {"mdstamp", "UPDATE vfs_files SET f_mdstamp=? WHERE f_type=? AND f_mdstamp<>?"},
    {"tnstamp", "UPDATE vfs_files SET f_tnstamp=? WHERE f_type=? AND f_tnstamp<>?"},
};

int storedWorkVersion(KTVFSFSDB* db, sqlite3* conn, const char* kind, int* out) {
    KTVFSFSDBStmt stmt;
    if (db->dbPrepare_(kWorkVersions, conn,
                       "SELECT wv_version FROM vfs_workversion WHERE wv_kind=?", &stmt) != 0)
        return ZR_EUNSPEC;
    sqlite3_bind_text(stmt.get(), 1, kind, -1, SQLITE_STATIC);
    const int step = sqlite3_step(stmt.get());
    if (step != SQLITE_ROW && step != SQLITE_DONE) {
        db->dbLogError_(conn, kWorkVersions, nullptr);
        return ZR_EUNSPEC;
    }
    *out = step == SQLITE_ROW ? sqlite3_column_int(stmt.get(), 0) : 0;
    return 0;
}

// Clears the stamp of every plain file whose stamp is set; the number of rows changed, or -1.
int clearStamps(KTVFSFSDB* db, sqlite3* conn, const char* stamp) {
    const StampClear* clear = nullptr;
    for (const StampClear& c : kStampClears)
        if (strcmp(c.stamp, stamp) == 0) clear = &c;
    KTVFSFSDBStmt stmt;
    if (!clear || db->dbPrepare_(kWorkVersions, conn, clear->sql, &stmt) != 0) return ZR_EUNSPEC;
    sqlite3_bind_int64(stmt.get(), 1, 0);
    sqlite3_bind_int(stmt.get(), 2, KTVFS_TYPE_FILE);
    sqlite3_bind_int64(stmt.get(), 3, 0);
    if (db->dbStepStmt_(kWorkVersions, stmt.get(), true, conn) != 0) return ZR_EUNSPEC;
    return sqlite3_changes(conn);
}

int keepWorkVersion(KTVFSFSDB* db, sqlite3* conn, const char* kind, int version) {
    KTVFSFSDBStmt stmt;
    if (db->dbPrepare_(kWorkVersions, conn,
                       "INSERT OR REPLACE INTO vfs_workversion (wv_kind, wv_version) VALUES (?, ?)",
                       &stmt) != 0)
        return ZR_EUNSPEC;
    sqlite3_bind_text(stmt.get(), 1, kind, -1, SQLITE_STATIC);
    sqlite3_bind_int(stmt.get(), 2, version);
    return db->dbStepStmt_(kWorkVersions, stmt.get(), true, conn);
}

}  // namespace

int KTVFSFSDB__updateWorkVersions(KTVFSFSDB* db, sqlite3* conn) {
    if (!db || !conn) return ZR_EINVAL;
    // Earlier builds know nothing of this table and leave it alone.
    if (db->dbExecConn_(kWorkVersions,
                        "CREATE TABLE IF NOT EXISTS vfs_workversion (  wv_kind VARCHAR(32) "
                        "PRIMARY KEY,  wv_version INTEGER NOT NULL)",
                        true, conn) != 0 ||
        db->dbExecConn_(kWorkVersions, "BEGIN IMMEDIATE", true, conn) != 0)
        return ZR_EUNSPEC;
    int rc = 0;
    for (const KTVFSBGXcodeWorkVersion& work : KTXCODE_WORK_VERSIONS) {
        int stored = 0;
        rc = storedWorkVersion(db, conn, work.kind, &stored);
        if (rc != 0) break;
        if (stored >= work.version) continue;
        const int cleared = clearStamps(db, conn, work.stamp);
        rc = cleared < 0 ? cleared : keepWorkVersion(db, conn, work.kind, work.version);
        if (rc != 0) break;
        zrlog__print(kOpenTag, ZRLOG_INFO,
                     "   -- Work '%s' was done at version %d, now %d: %d files to do again\n",
                     work.kind, stored, work.version, cleared);
    }
    if (rc == 0) rc = db->dbExecConn_(kWorkVersions, "COMMIT", true, conn);
    if (rc != 0) db->dbExecConn_(kWorkVersions, "ROLLBACK", false, conn);
    return rc != 0 ? ZR_EUNSPEC : 0;
}

// ---- base ----

KTVFSFSDBBGTask::KTVFSFSDBBGTask(KTVFSFSDB* db, uint32_t priority, const char* fileId,
                                 const char* typeName, uint32_t flags)
    : db_(KTRef<KTVFSFSDB>::retain(db)),
      flags_(flags),
      typeName_(typeName ? typeName : ""),
      priority_(priority) {
    if (fileId) snprintf(fileId_, sizeof fileId_, "%s", fileId);
}

int KTVFSFSDBBGTask::getifc(unsigned iid, void** out) {
    if (iid == KTTYPE_IID_IKTOBJ || iid == KTVFSFSDB_CID_BGTASK || (iid != 0 && iid == classId()))
        return KTObj__answer(static_cast<IKTVFSBackgroundTask*>(this), out);
    return ZR_ENOENT;
}

int KTVFSFSDBBGTask::cancel(int) {
    flags_.fetch_or(KTVFSFSDB_BGTASK_CANCELLED);
    return 0;
}

int KTVFSFSDBBGTask::describe(char* buf, int size) {
    std::string text = description();
    return KTStr__copyOut(buf, size, text.c_str(), int(text.size()));
}

// ---- scan ----

KTVFSFSDBBGScan::KTVFSFSDBBGScan(KTVFSFSDB* db, uint32_t priority, int batchSize)
    : KTVFSFSDBBGTask(db, priority, nullptr, "scan", 0),
      batchSize_(batchSize > 0 ? batchSize : KTVFSFSDB_SCAN_BATCH) {}

int KTVFSFSDBBGScan::doTask() {
    KTVFSFSDB* db = getVFS();
    const char* base = db->getBasePath();
    zrlog__print(kTag, ZRLOG_INFO, "+++ SCAN ZRFTW '%s'\n", base);
    postScanEvent(db, "ktcore.feature.xcode.scan.start");
    {
        // Lookups on this thread share this connection, and with it the open batch. A batch
        // takes the write lock at its start: one that reads first and then wants to write can
        // meet another such writer in a lock that SQLite ends by failing one of them.
        KTVFSFSDBConn conn(db, kScanHolder);
        conn_ = conn.get();
        // Derived files live below one folder: a share without it has none for a new row to find.
        KTVFSFSDBScanRows rows(db, db->osStat(kDerivedRoot, nullptr) != 0);
        rows_ = &rows;
        int cacheSize = 0;
        if (conn_) {
            cacheSize = pageCacheSize(conn.get());
            inBatch_ = db->dbExecConn_(kScanHolder, "BEGIN IMMEDIATE", true, conn.get()) == 0;
            // Counted inside the batch, so that no writer adds rows between the count and the
            // drop. A failed drop leaves an index that simply takes the rows as they come.
            bulk_ = inBatch_ && isFirstScan(db, conn.get());
            // A batch inserts into every index at random places: with the default page cache
            // most of them would be written out and read back before the batch ends.
            setPageCacheSize(db, conn.get(), bulk_ ? firstScanCacheSize(0) : kScanCacheSize);
            if (bulk_) {
                zrlog__print(kTag, ZRLOG_INFO, "   -- First scan: indexes built after the walk\n");
                db->dbDropIndexes(conn.get());
            }
        }
        zrftw(base, onEntry, KTVFSFSDB_SCAN_DEPTH, kScanWalkFlags, this);
        endBatch(false);
        // The index build's commit is synced, and checkpoints the scan's log at once.
        if (bulk_) db->dbHoldCheckpoints(conn.get(), false);
        // Rolled-back drops make this a no-op; a failure leaves them to the next open.
        if (bulk_ && db->dbCreateIndexes(conn.get()) != 0)
            zrlog__print(kTag, ZRLOG_WARNING, "Failed building the indexes after the scan\n");
        bulk_ = false;
        if (mediaHeld_ && !isCancelled()) queueMediaRest(db);
        if (conn_) setPageCacheSize(db, conn.get(), cacheSize);
        conn_ = nullptr;
        rows_ = nullptr;
    }
    postScanEvent(db, "ktcore.feature.xcode.scan.stop");
    zrlog__print(kTag, ZRLOG_INFO, "--- SCAN ZRFTW '%s'\n", base);
    return 0;
}

void KTVFSFSDBBGScan::queueMediaRest(KTVFSFSDB* db) {
    // Every row is in: a second walk after the queued media work asks the policy about the files
    // this one did not, and finds their rows at once.
    KTRef<KTVFSFSDBBGScan> next(new KTVFSFSDBBGScan(db, KTVFSFSDB_PRIORITY_SCAN_DELAYED));
    if (db->queueTask(next.get(), KTVFSFSDB_PRIORITY_SCAN_DELAYED, nullptr) != 0)
        zrlog__print(kTag, ZRLOG_WARNING, "Failed creating background task for scan\n");
}

void KTVFSFSDBBGScan::endBatch(bool reopen) {
    auto* conn = static_cast<sqlite3*>(conn_);
    if (!conn) return;
    KTVFSFSDB* db = getVFS();
    // The batch's child counts go in with its rows: rows kept without them would leave their
    // folders' counts wrong until a repair, so a failed count drops the batch like a failed commit.
    const bool counted = !rows_ || rows_->flush(conn) == 0;
    if (inBatch_ && (!counted || db->dbExecConn_(kScanHolder, "COMMIT", true, conn) != 0)) {
        // What this batch recorded is looked up again by the next scan.
        db->dbExecConn_(kScanHolder, "ROLLBACK", false, conn);
    }
    recorded_ += batched_;
    if (bulk_ && reopen) {
        setPageCacheSize(db, conn, firstScanCacheSize(recorded_));
        db->dbHoldCheckpoints(conn, true);
    }
    inBatch_ = reopen && db->dbExecConn_(kScanHolder, "BEGIN IMMEDIATE", true, conn) == 0;
    batched_ = 0;
}

int KTVFSFSDBBGScan::onEntry(const char* path, const zrfile_stat_s* st, int type, zrftw_s* walk,
                             void* context) {
    return static_cast<KTVFSFSDBBGScan*>(context)->entry(path, st, type, walk);
}

int KTVFSFSDBBGScan::entry(const char* path, const zrfile_stat_s* st, int type, zrftw_s* walk) {
    KTVFSFSDB* db = getVFS();
    const char* name = path + walk->base;
    if (zrlog__wanted(ZRLOG_VERBOSE3)) {
        zrlog__print(kTag, ZRLOG_VERBOSE3, "%s %d %lld %s %d %s\n",
                     KTVFSFSDB__walkTypeName(type, true), walk->level,
                     static_cast<long long>(st->size), path, walk->base, name);
    }
    KTSystemActivityMonitor__notifyDiskIO(KTGenericSystemActivity__catalogueScan());
    const bool folder = type == ZRFTW_D || type == ZRFTW_DNR;
    if (walk->level == 0) {
        // The base folder itself: its own name is never looked at.
        rootLength_ = strlen(path);
        return isCancelled() ? ZRFTW_STOP : ZRFTW_CONTINUE;
    }
    if (name[0] == '.') return folder ? ZRFTW_SKIP_SUBTREE : ZRFTW_CONTINUE;
    // Links are never followed, so they get no rows either; nor what cannot be stat-ed.
    if (type != ZRFTW_F && !folder) return isCancelled() ? ZRFTW_STOP : ZRFTW_CONTINUE;

    int waiting = 0;
    // The record is made from the walk's own status: the walk's names are single components
    // below the base folder and links are left out, so a lookup of the path would only stat it
    // a second time and get the same answer.
    const KTFile_stat_s status = statusOf(*st);
    KTVFSFSDBMetadata* made = nullptr;
    int rc = 0;
    KTVFSFSDBMetadata__newByID(&made, db, nullptr, path + rootLength_ + 1, &status, nullptr,
                               nullptr, nullptr, &rc, false);
    KTRef<KTVFSFSDBMetadata> record(made);
    if (!record || (rc != 0 && rc != ZR_EUNSPEC)) {
        zrlog__print(kTag, ZRLOG_WARNING, "Failed creating DB record for file at path: %s\n", path);
    } else if (IKTVFSFSDBHooks* hooks = db->getHooks(); hooks && !mediaHeld_) {
        int tasks = hooks->getAutoTaskFlags(db, record.get());
        if (tasks) hooks->queueFileTasks(db, record.get(), unsigned(tasks) | 0x1000u, &waiting);
    }
    if (++batched_ >= batchSize_) endBatch(true);

    if (!mediaHeld_ && waiting >= KTVFSFSDB_SCAN_QUEUE_LIMIT) {
        // The walk goes on recording rows: the media work runs only after this task ends, and
        // a share is browsable once its rows are in, so rows never wait for thumbnails.
        zrlog__print(kTag, ZRLOG_INFO, "--- DELAYING SCAN FOR QUEUED WORK: %d\n", waiting);
        mediaHeld_ = true;
    }
    return isCancelled() ? ZRFTW_STOP : ZRFTW_CONTINUE;
}

// ---- move ----

KTVFSFSDBBGMove::KTVFSFSDBBGMove(KTVFSFSDB* db, const char* oldId, const char* newId,
                                 std::vector<std::pair<std::string, std::string>> moved)
    : KTVFSFSDBBGTask(db, KTVFSBGQ_PRIORITY_MOVE_DELETE, oldId, "move", 0),
      newId_(newId ? newId : ""),
      moved_(std::move(moved)) {}

std::string KTVFSFSDBBGMove::description() const {
    char text[128];
    int n = snprintf(text, sizeof text, "FSDB Move: %s -> %s", getFileID(), newId_.c_str());
    return std::string(text, n < 0 ? 0 : size_t(n) < sizeof text ? size_t(n) : sizeof text - 1);
}

int KTVFSFSDBBGMove::doTask() {
    KTVFSFSDB* db = getVFS();
    zrlog__print(kTag, ZRLOG_VERBOSE, "BG MOVE: '%s' -> '%s': %zu below\n", getFileID(),
                 newId_.c_str(), moved_.size());
    for (const auto& [oldId, newId] : moved_) {
        if (isCancelled()) return ZR_ECANCELED;
        // The record gets the stamps of what is carried over (none when it is gone meanwhile:
        // its files still go to the new id, where its next record finds them).
        KTRef<IKTMetadataFile> found;
        KTRef<KTVFSFSDBMetadata> record;
        if (db->getFileByID(nullptr, newId.c_str(), 0, found.put()) == 0 && found)
            record.query(found.get(), KTVFSFSDB_CID_METADATA);
        db->moveObjectMetadata(oldId.c_str(), newId.c_str(), record.get());
        if (record) record->commitChanges();
    }
    return 0;
}

// ---- delete ----

KTVFSFSDBBGDelete::KTVFSFSDBBGDelete(KTVFSFSDB* db, const char* id)
    : KTVFSFSDBBGTask(db, KTVFSBGQ_PRIORITY_MOVE_DELETE, id, "delete", 0) {}

std::string KTVFSFSDBBGDelete::description() const {
    return std::string("FSDB Delete: ") + getFileID();
}

int KTVFSFSDBBGDelete::doTask() {
    return getVFS()->deleteObjectBGQRecursed(getFileID());
}

// ---- child-count scan ----

KTVFSFSDBBGChildCountScan::KTVFSFSDBBGChildCountScan(KTVFSFSDB* db)
    : KTVFSFSDBBGTask(db, KTVFSBGQ_PRIORITY_CHILDCOUNT, nullptr, "FSDB Child Count", 0) {}

int KTVFSFSDBBGChildCountScan::doTask() {
    KTVFSFSDB* db = getVFS();
    zrlog__print(kTag, ZRLOG_INFO, "+++ CHILD COUNT SCAN\n");
    IKTVFSAdvSearchable* search = db;
    for (int offset = 0; !isCancelled();) {
        KTVFSContext ctx{};
        KTRef<IKTIter> results;
        if (search->advSearchFiles(&ctx, kChildCountCriteria, nullptr, offset,
                                   KTVFSFSDB_CHILDCOUNT_WINDOW, kChildCountSearchFlags,
                                   results.put()) != 0 ||
            !results)
            break;
        int read = 0;
        for (;;) {
            unsigned tag = KTTYPE_ANY;
            void* item = nullptr;
            if (results->getNext(&tag, &item) != 0) break;
            ++read;
            if (tag != KTTYPE_IID_IKTMETADATAFILE || !item) continue;
            KTRef<IKTMetadataFile> object(static_cast<IKTMetadataFile*>(item));
            KTRef<KTVFSFSDBMetadata> record;
            if (record.query(object.get(), KTVFSFSDB_CID_METADATA) == 0) record->recountChildren();
        }
        // The connection goes back before the next window is searched.
        results.reset();
        if (read == 0) break;
        offset += read;
    }
    zrlog__print(kTag, ZRLOG_INFO, "--- CHILD COUNT SCAN\n");
    // A scan stopped half-way is no scan to date the next one from.
    if (isCancelled()) return ZR_ECANCELED;
    const int64_t msNow = zrtime__getTimeMs();
    if (KTProperties* disk = db->getDiskProperties()) {
        char text[32];
        snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(msNow));
        disk->setString(kLastChildCountScan, text);
    }
    return scheduleNext(db, msNow);
}

int KTVFSFSDBBGChildCountScan::scheduleNext(KTVFSFSDB* db, int64_t msNow) {
    if (!db->getHooks()) return ZR_EUNSUPP;
    const int64_t msPeriod = db->getChildCountScanPeriodMs();
    int64_t msLast = 0;
    KTProperties* disk = db->getDiskProperties();
    if (!disk || disk->getInt64(kLastChildCountScan, &msLast) != 0) msLast = 0;
    int64_t msDelay = msPeriod;
    if (msLast != 0 && msLast <= msNow) {
        if (msNow - msLast >= msPeriod) return db->queueChildCountScan();
        msDelay = msPeriod - (msNow - msLast);
    }
    return db->armChildCountTimer(msDelay);
}

// ---- the catalogue's child-count timer ----

int KTVFSFSDB::armChildCountTimer(int64_t msDelay) {
    if (!getHooks()) return ZR_EUNSUPP;
    zrem_s* manager = zrem__getDefault();
    if (!manager) {
        zrlog__print(kTag, ZRLOG_WARNING, "[%s] No event manager for the Child Count Scan timer\n",
                     getVFSID());
        return ZR_ENOENT;
    }
    // The manager counts in int milliseconds: a longer period fires at the longest it can wait.
    const int interval = int(msDelay < 0 ? 0 : msDelay > INT_MAX ? INT_MAX : msDelay);
    char name[32];
    snprintf(name, sizeof name, "VFSCC-%s", getVFSID());
    ZRMutexLock lock(messageLock_);
    if (childCountClosed_) return ZR_EBUSY;
    if (childCountTimer_) return 0;
    // The timer's reference, dropped by the remove callback.
    upref();
    int rc = zrem__newEventEx(manager, &childCountTimer_, name, ZREVENT_TYPE_TIMER, ZREVENT_TIME,
                              interval, ZRSOCKET_INVALID, &KTVFSFSDB::onChildCountTimer, this,
                              [](void* data) { static_cast<KTVFSFSDB*>(data)->dnref(); });
    if (rc != 0) {
        childCountTimer_ = nullptr;
        // Not the last reference: the caller holds one.
        dnref();
        return rc;
    }
    zrlog__print(kTag, ZRLOG_INFO, "[%s] Scheduling Child Count Scan for %lld ms from now\n",
                 getVFSID(), static_cast<long long>(msDelay));
    return 0;
}

int KTVFSFSDB::onChildCountTimer(zrevent_s* event, int, uint32_t, int, void*) {
    auto* db = static_cast<KTVFSFSDB*>(event->data);
    {
        // A timer already taken out (by shutdown, or by a scan queued at once) only waits for
        // its removal to be applied.
        ZRMutexLock lock(db->messageLock_);
        if (db->childCountTimer_ != event) return 0;
    }
    db->queueChildCountScan();
    return 0;
}

void KTVFSFSDB::removeChildCountTimer(bool close) {
    zrevent_s* timer = nullptr;
    {
        ZRMutexLock lock(messageLock_);
        timer = childCountTimer_;
        childCountTimer_ = nullptr;
        if (close) childCountClosed_ = true;
    }
    // Outside the lock: on the manager's own thread the remove callback runs at once and may
    // drop the catalogue's last reference but for the caller's.
    if (!timer) return;
    zrem__removeEvent(timer, 0);
    zrevent__dnref(timer);
}

int KTVFSFSDB::queueChildCountScan() {
    // The timer's removal may drop a reference the caller relied on.
    KTRef<KTVFSFSDB> self = KTRef<KTVFSFSDB>::retain(this);
    removeChildCountTimer(false);
    if (!getHooks()) return ZR_EUNSUPP;
    zrlog__print(kTag, ZRLOG_INFO, "[%s] Queueing Child Count Scan...", getVFSID());
    KTRef<KTVFSFSDBBGChildCountScan> scan(new KTVFSFSDBBGChildCountScan(this));
    return queueTask(scan.get(), scan->getPriority(), nullptr);
}
