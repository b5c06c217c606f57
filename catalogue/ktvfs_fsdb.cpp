#include "catalogue/ktvfs_fsdb.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "catalogue/ktvfs_fsdb_int.h"
#include "catalogue/ktvfs_fsdb_tasks.h"
#include "catalogue/ktvfs_fsdbmeta.h"
#include "core/ktevent.h"
#include "core/ktstr.h"
#include "runtime/ktfile.h"
#include "runtime/zralloc.h"
#include "runtime/zrlog.h"
#include "runtime/zrthread.h"
#include "runtime/zrthreadpool.h"

namespace {

const char* const kTag = "FSDB";
const char* const kInit = "KTVFSFSDB::dbInitLocked";
const char* const kMigration = "KTVFSFSDB::dbInitMigrationThread";
const char* const kExecute = "KTVFSFSDB::dbExecute";
const char* const kDashes = "-----------------------------------------------------\n";
const char* const kDataFolder = ".xjdata";
const char* const kDbFile = ".xjdata/xjdb";

enum : unsigned { kInUse = 1, kCloseWhenReturned = 0x8000 };
const int kWaitMs = 1000;

struct Table {
    const char* name;
    const char* create;
};
// The texts are kept whole, one to a line, exactly as every catalogue has been created.
// clang-format off
const Table kTables[] = {
    {"vfs_dbversion", "CREATE TABLE vfs_dbversion (  dbv_versionid INTEGER PRIMARY KEY,  dbv_versionnum INTEGER)"},
    {"vfs_files", "CREATE TABLE vfs_files (  f_fileid        VARCHAR(32)     PRIMARY KEY,  f_type          INTEGER         NOT NULL,  f_parentid      VARCHAR(32)     DEFAULT NULL,  f_mtype         VARCHAR(50),  f_name          VARCHAR(255),  f_path          VARCHAR(2047),  f_creation      INTEGER(8),  f_tnstamp       INTEGER(8)      DEFAULT 0,  f_mdstamp       INTEGER(8)      DEFAULT NULL,  f_xcstamp       INTEGER(8)      DEFAULT NULL,  f_streamtype    INTEGER         DEFAULT NULL,  f_origtime      INTEGER(8)      DEFAULT NULL,  f_origin        VARCHAR(32)     DEFAULT NULL,  f_latitude      DOUBLE          DEFAULT NULL,  f_longitude     DOUBLE          DEFAULT NULL,  f_ownerid       VARCHAR(36)     DEFAULT NULL,  f_dbctime       INTEGER(8)      DEFAULT NULL,  f_dbmtime       INTEGER(8)      DEFAULT NULL,  f_description   VARCHAR(32)     DEFAULT NULL,  f_private       INTEGER         NOT NULL DEFAULT 0,  f_favorite      INTEGER         NOT NULL DEFAULT 0,  f_importance    INTEGER         NOT NULL DEFAULT 0,  f_childcount    INTEGER         NOT NULL DEFAULT -1,  f_modtime       INTEGER(8)      DEFAULT NULL,  f_dbflags       INTEGER(8)      DEFAULT NULL,  f_dbsize        INTEGER(8)      DEFAULT NULL,  f_lref          VARCHAR(32)     DEFAULT NULL)"},
    {"vfs_property", "CREATE TABLE vfs_property (  pr_fileid   CHAR(32)       NOT NULL,  pr_key      VARCHAR(32)    NOT NULL,  pr_value    VARCHAR(255)   DEFAULT NULL,  PRIMARY KEY (pr_fileid, pr_key))"},
    {"vfs_folder_syncs", "CREATE TABLE vfs_folder_syncs (  fs_id            INTEGER        PRIMARY KEY AUTOINCREMENT,  fs_srcfileid     CHAR(32)       NOT NULL,  fs_dstfileid     CHAR(32)       NOT NULL,  fs_dstdeviceid   CHAR(32)       NOT NULL,  fs_dstserviceid  CHAR(32)       NOT NULL,  fs_isenabled     INTEGER(1)     DEFAULT 1,  fs_subdevid      CHAR(32)       DEFAULT NULL,  UNIQUE (fs_srcfileid, fs_dstfileid, fs_dstdeviceid, fs_dstserviceid))"},
};

const char* const kIndexes[] = {
    "CREATE INDEX IF NOT EXISTS vfs_files_name ON vfs_files (f_name)",
    "CREATE INDEX IF NOT EXISTS vfs_files_mtype ON vfs_files (f_mtype)",
    "CREATE INDEX IF NOT EXISTS vfs_files_type ON vfs_files (f_type, f_name)",
    "CREATE INDEX IF NOT EXISTS vfs_files_origtime ON vfs_files (f_type, f_origtime)",
    "CREATE INDEX IF NOT EXISTS vfs_files_latlong ON vfs_files (f_type, f_latitude, f_longitude)",
    "CREATE INDEX IF NOT EXISTS vfs_files_ownerid ON vfs_files (f_type, f_ownerid)",
    "CREATE INDEX IF NOT EXISTS vfs_files_lref ON vfs_files (f_lref)",
    "CREATE INDEX IF NOT EXISTS vfs_files_owneridorigtime ON vfs_files (f_type, f_ownerid, f_origtime)",
    "CREATE INDEX IF NOT EXISTS vfs_files_dbctime ON vfs_files (f_type, f_dbctime)",
    "CREATE INDEX IF NOT EXISTS vfs_files_origindbctime ON vfs_files (f_type, f_origin, f_dbctime)",
    "CREATE INDEX IF NOT EXISTS vfs_files_favoriteorigtime ON vfs_files (f_type, f_favorite, f_origtime)",
    "CREATE INDEX IF NOT EXISTS vfs_files_privateorigtime ON vfs_files (f_type, f_private, f_origtime)",
    "CREATE INDEX IF NOT EXISTS vfs_files_favoriteownerid ON vfs_files (f_type, f_favorite, f_ownerid)",
    "CREATE INDEX IF NOT EXISTS vfs_files_privateownerid ON vfs_files (f_type, f_private, f_ownerid)",
    "CREATE INDEX IF NOT EXISTS vfs_files_importance ON vfs_files (f_type, f_importance)",
};
// clang-format on

// The upgrade chain: the structure version a step starts from and its statements; each step
// leads to the next version.
struct UpgradeStep {
    int from;
    std::vector<const char*> statements;
};
const UpgradeStep kUpgrades[] = {
    {7, {"ALTER TABLE vfs_folder_syncs ADD fs_subdevid CHAR(32) DEFAULT NULL"}},
    {8,
     {"ALTER TABLE vfs_files ADD f_origin VARCHAR(32) DEFAULT NULL",
      "ALTER TABLE vfs_files ADD f_latitude DOUBLE DEFAULT NULL",
      "ALTER TABLE vfs_files ADD f_longitude DOUBLE DEFAULT NULL",
      "ALTER TABLE vfs_files ADD f_ownerid VARCHAR(36) DEFAULT NULL",
      "ALTER TABLE vfs_files ADD f_dbctime INTEGER(8) DEFAULT NULL",
      "ALTER TABLE vfs_files ADD f_dbmtime INTEGER(8) DEFAULT NULL"}},
    {9, {"ALTER TABLE vfs_files ADD f_description VARCHAR(32) DEFAULT NULL"}},
    {10,
     {"ALTER TABLE vfs_files ADD f_private INTEGER NOT NULL DEFAULT 0",
      "ALTER TABLE vfs_files ADD f_favorite INTEGER NOT NULL DEFAULT 0"}},
    {11, {"ALTER TABLE vfs_files ADD f_importance INTEGER NOT NULL DEFAULT 0"}},
    {12, {"ALTER TABLE vfs_files ADD f_childcount INTEGER NOT NULL DEFAULT -1"}},
    {13, {"ALTER TABLE vfs_files ADD f_modtime INTEGER(8) DEFAULT NULL"}},
    {14, {"ALTER TABLE vfs_files ADD f_dbflags INTEGER(8) DEFAULT NULL"}},
    {15, {"ALTER TABLE vfs_files ADD f_dbsize INTEGER(8) DEFAULT NULL"}},
    {16, {"ALTER TABLE vfs_files ADD f_lref VARCHAR(32) DEFAULT NULL"}},
};

const char* const kVersionSelect =
    "SELECT dbv_versionid, dbv_versionnum FROM vfs_dbversion WHERE dbv_versionid=?";
const char* const kVersionInsert =
    "INSERT INTO vfs_dbversion (dbv_versionid, dbv_versionnum) VALUES (?, ?)";
const char* const kVersionUpdate =
    "UPDATE vfs_dbversion SET dbv_versionnum=? WHERE dbv_versionid=?";

bool isCurrent(int version, int least) {
    return (version & ~0xFF) == 0 && version >= least;
}

// What a version read found: a row, no row, or the SQLite error that stopped it.
struct VersionRead {
    int status;  // 0 a row, ZR_ENOENT no row, else SQLite's error code
    int value;   // 0 unless a row was read
};

// Whether a failed version read says the file holds no usable catalogue (rebuild), as opposed to
// a passing trouble (busy, I/O, full disk, memory) after which the file must stay untouched.
bool readSaysRebuild(const VersionRead& read) {
    return read.status == ZR_ENOENT || read.status == SQLITE_NOTADB ||
           read.status == SQLITE_CORRUPT || read.status == SQLITE_ERROR;
}

int bindText(sqlite3_stmt* stmt, int index, const char* text) {
    return sqlite3_bind_text(stmt, index, text, -1, SQLITE_TRANSIENT);
}

std::string columnText(sqlite3_stmt* stmt, int column) {
    const unsigned char* text = sqlite3_column_text(stmt, column);
    return text ? reinterpret_cast<const char*>(text) : "";
}

}  // namespace

// The write gate of one database file: the connection of this process whose write transaction
// runs, and the connections waiting to begin theirs, in the order they came. SQLite lets a
// writer that finds the lock taken sleep in growing steps (1 ms up to 100 ms) and try again, so
// it starts late, often long after the lock came free; a writer queued here starts as soon as the
// one before it ends, and the sleeps stay for the writers of other processes.
class KTVFSFSDBWriteGate {
  public:
    // Requires: conn is in no transaction, or holds the gate already. Whether conn holds the gate
    // on return: false only after msWait passed with the gate held by another.
    bool enter(sqlite3* conn, int64_t msWait) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (owner_ == conn) return true;
        if (!owner_ && waiting_.empty()) {
            owner_ = conn;
            return true;
        }
        Waiter self{conn, false};
        waiting_.push_back(&self);
        ++waits_;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(msWait);
        if (granted_.wait_until(lock, deadline, [&] { return self.granted; })) return true;
        for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
            if (*it == &self) {
                waiting_.erase(it);
                break;
            }
        }
        ++timeouts_;
        return false;
    }
    // Hands the gate to the first waiter when conn holds it; else nothing.
    void leave(sqlite3* conn) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (owner_ != conn) return;
        owner_ = nullptr;
        if (waiting_.empty()) return;
        Waiter* next = waiting_.front();
        waiting_.pop_front();
        next->granted = true;
        owner_ = next->conn;
        granted_.notify_all();
    }
    int waitingNow() {
        std::lock_guard<std::mutex> lock(mutex_);
        return int(waiting_.size());
    }
    uint64_t waits() {
        std::lock_guard<std::mutex> lock(mutex_);
        return waits_;
    }
    uint64_t timeouts() {
        std::lock_guard<std::mutex> lock(mutex_);
        return timeouts_;
    }

  private:
    struct Waiter {
        sqlite3* conn;
        bool granted;
    };
    std::mutex mutex_;
    std::condition_variable granted_;
    sqlite3* owner_ = nullptr;     // guarded by mutex_
    std::deque<Waiter*> waiting_;  // guarded by mutex_; each on its waiter's stack
    uint64_t waits_ = 0;           // guarded by mutex_
    uint64_t timeouts_ = 0;        // guarded by mutex_
};

// The writes committed to one database file by the connections of this process.
struct KTVFSFSDBWrites {
    std::atomic<uint64_t> generation{1};
    // The automatic checkpoint's threshold in frames that the hook below stands in for.
    std::atomic<int> checkpointFrames{1000};
    // The connection of a first scan, whose commits leave the checkpoint to its end (null: none).
    std::atomic<sqlite3*> bulkConn{nullptr};
    KTVFSFSDBWriteGate gate;
    // Commits made durable together (group commit): a commit writes its log frames without a
    // sync and, before its statement returns, waits for one sync of the log begun after it.
    // One sync so serves every commit that came in while the one before ran, where a sync per
    // commit inside SQLite held the write lock through each and made every writer wait for it.
    std::mutex syncLock;
    std::condition_variable syncEnded;
    uint64_t committed = 0;  // commits counted so far; guarded by syncLock
    uint64_t durable = 0;    // commits a finished sync covers
    uint64_t syncs = 0;      // syncs made; guarded by syncLock
    bool syncing = false;
};

namespace {

// One count per file for the process's life: every catalogue on the file shares it, and a
// connection that outlives its catalogue still has it to count on.
KTVFSFSDBWrites* writesOf(const char* dbFile) {
    static std::mutex lock;
    static std::unordered_map<std::string, std::unique_ptr<KTVFSFSDBWrites>> counts;
    std::lock_guard<std::mutex> held(lock);
    std::unique_ptr<KTVFSFSDBWrites>& count = counts[dbFile];
    if (!count) count = std::make_unique<KTVFSFSDBWrites>();
    return count.get();
}

// The calling thread's KTVFSFSDBLazySync scopes, and the connection whose write transaction
// runs without syncs now (null: none).
thread_local int t_lazySync = 0;
thread_local sqlite3* t_lazyConn = nullptr;

// Makes every commit counted before the call durable: syncs the log itself, through the
// committing connection's own handle of it (SQLite's file layer), or waits for a sync begun
// after the commit. SQLite's code, or 0.
int syncCommitted(KTVFSFSDBWrites* writes, sqlite3* conn, const char* name) {
    std::unique_lock<std::mutex> held(writes->syncLock);
    const uint64_t mine = ++writes->committed;
    while (writes->durable < mine) {
        if (writes->syncing) {
            writes->syncEnded.wait(held);
            continue;
        }
        writes->syncing = true;
        const uint64_t covered = writes->committed;
        held.unlock();
        sqlite3_file* log = nullptr;
        int rc = sqlite3_file_control(conn, name, SQLITE_FCNTL_JOURNAL_POINTER, &log);
        if (rc == SQLITE_OK && log && log->pMethods)
            rc = log->pMethods->xSync(log, SQLITE_SYNC_NORMAL);
        held.lock();
        writes->syncing = false;
        if (rc == SQLITE_OK) {
            writes->durable = std::max(writes->durable, covered);
            ++writes->syncs;
        }
        writes->syncEnded.notify_all();
        if (rc != SQLITE_OK) return rc;
    }
    return SQLITE_OK;
}

// SQLite's write-ahead-log hook: called on the committing thread once the commit is visible to
// every reader and the write lock is free. It makes the commit durable before the statement
// returns (a lazy transaction's and a first scan's commits excepted), and it replaces SQLite's
// automatic checkpoint, so it checkpoints as that would have (passively, from the same number of
// frames on).
int onWalCommit(void* arg, sqlite3* conn, const char* name, int frames) {
    auto* writes = static_cast<KTVFSFSDBWrites*>(arg);
    writes->generation.fetch_add(1);
    const bool bulk = conn == writes->bulkConn.load(std::memory_order_relaxed);
    int every = writes->checkpointFrames.load(std::memory_order_relaxed);
    if (every > 0 && bulk) every = KTVFSFSDB_BULK_CHECKPOINT_FRAMES;
    const bool checkpoint = every > 0 && frames >= every;
    // SQLite's write lock is free already: the next writer of this process may begin while this
    // one waits for its sync, so that its commit joins the next sync (held through the wait, the
    // gate made every commit wait for the sync of the one before and then sync alone). A commit
    // that checkpoints keeps the gate until its end: with writers always under way the log would
    // never start over and would grow without bound.
    if (!checkpoint) writes->gate.leave(conn);
    if (!bulk && conn != t_lazyConn) {
        const int failed = syncCommitted(writes, conn, name);
        if (failed != SQLITE_OK) {
            zrlog__print(kTag, ZRLOG_ERROR, "Could not sync the catalogue's log: %d\n", failed);
            return failed;
        }
    }
    if (checkpoint) sqlite3_wal_checkpoint(conn, name);
    return SQLITE_OK;
}

}  // namespace

// ---- Construction ----

KTVFSFSDB::KTVFSFSDB(const char* basePath, const KTVFSFSDBSettings& settings)
    : flags_(settings.flags),
      queue_(KTRef<IKTVFSBackgroundQueue>::retain(settings.queue)),
      queueHooks_(KTRef<IKTVFSBackgroundQueueAPIHooks>::retain(settings.queueHooks)),
      diskProperties_(KTRef<KTProperties>::retain(settings.diskProperties)),
      processProperties_(KTRef<KTProperties>::retain(settings.processProperties)),
      childCountScanPeriodMs_(settings.childCountScanPeriodMs),
      workerPool_(settings.workerPool),
      deviceId_(settings.deviceId ? settings.deviceId : ""),
      hooks_(settings.hooks),
      fileCheckPeriodMs_(settings.fileCheckPeriodMs) {
    zrlog__print(kTag, ZRLOG_VERBOSE4, KTOBJ_LOG_CONSTRUCTING, static_cast<void*>(this));
    snprintf(basePath_, sizeof basePath_, "%s", basePath);
    basePathLength_ = strlen(basePath_);
    char dbFile[4200];
    dbPath(dbFile, sizeof dbFile);
    writes_ = writesOf(dbFile);
    KTFileRoot__new(&baseRoot_, basePath_);
    // SQLite's count of its memory takes a process-wide mutex on every allocation, which the
    // event loops' lookups would queue on; nothing here reads the count. Only possible before
    // SQLite's first use: later it stays as it is.
    static std::once_flag memoryCount;
    std::call_once(memoryCount, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
    zrmutex__new_named(&poolLock_, "ktvfs_fsdb.cpp:pool");
    zrmutex__new_named(&cacheLock_, "ktvfs_fsdb.cpp:cache");
    zrmutex__new_named(&shutdownLock_, "ktvfs_fsdb.cpp:shutdown");
    zrmutex__new_named(&messageLock_, "ktvfs_fsdb.cpp:messages");
    zrcond__new(&poolCond_);
    if (zrmem__addQuietRelease(releaseWhenQuiet, this) != 0)
        zrlog__print(kTag, ZRLOG_WARNING, "%s: caches stay at their size after work\n", basePath_);
}

KTVFSFSDB::~KTVFSFSDB() {
    zrlog__print(kTag, ZRLOG_VERBOSE, "@@@@ DESTROYING INSTANCE %p\n", static_cast<void*>(this));
    // First: the release may run until this returns, and it uses everything below.
    zrmem__removeQuietRelease(releaseWhenQuiet, this);
    shutdownOnce();
    dbCloseAll();
    zrcond__destroy(poolCond_);
    zrmutex__destroy(poolLock_);
    zrmutex__destroy(cacheLock_);
    zrmutex__destroy(shutdownLock_);
    entry_.reset();
    zrmutex__destroy(messageLock_);
    KTFileRoot__free(baseRoot_);
}

int KTVFSFSDB__new(KTVFSFSDB** out, const KTVFSFSDBSettings& settings) {
    if (!out) return ZR_EINVAL;
    *out = nullptr;
    const char* given = settings.basePath;
    if (!given || !given[0]) given = settings.vfsfsBasedir;
    if (!given || !given[0]) given = settings.datadir;
    if (!given || !given[0]) given = ".";
    char base[4096];
    if (KTFile__realpath(given, base, sizeof base) != 0) return ZR_EINVAL;
    size_t n = strlen(base);
    if (n > 1 && (base[n - 1] == '/' || base[n - 1] == '\\')) base[n - 1] = '\0';
    KTFile_stat_s st;
    if (KTFile__stat(base, &st) != 0) return ZR_ENOENT;
    if (!(st.mode & KTFILE_MODE_DIR)) return ZR_EINVAL;
    KTFile_statvfs_s space;
    int rc = KTFile__statvfs(base, &space);
    if (rc != 0) return rc;

    KTVFSEventManager* events = nullptr;
    if (KTVFSEventManager__create(&events) != 0) return ZR_ENOMEM;
    KTVFSFSDB* db = new KTVFSFSDB(base, settings);
    db->eventManager_.reset(events);
    db->dbInit((settings.flags & KTVFSFSDB_FLAG_REBUILD) != 0, nullptr);
    char page[64];
    const char* last = strrchr(base, '/');
    snprintf(page, sizeof page, "VFSFS-%s", last && last[1] ? last + 1 : base);
    if (KTVFSDiag__new(db->diag_.put(), static_cast<IKTVFS*>(db), page, nullptr) != 0)
        zrlog__print(kTag, ZRLOG_WARNING, "No diagnostics page '%s'\n", page);
    *out = db;
    int result = 0;
    if (db->readOnly_) {
        db->flags_ |= KTVFSFSDB_FLAG_READONLY;
        result = ZR_EROFS;
    } else {
        db->removeLeftoverUploads();
        db->queueScan();
    }
    if (space.totalBlocks > 0 &&
        double(space.totalBlocks - space.freeBlocks) / double(space.totalBlocks) > 0.9) {
        static KTStrStatic domain("ktcore.disk.full");
        KTRef<KTStrHeap> value(new KTStrHeap(settings.diskId ? settings.diskId : ""));
        KTEvent__post(0, &domain, value->obj(), nullptr);
    }
    return result;
}

// ---- Files below the base folder ----

void KTVFSFSDB::dbPath(char* out, size_t size) const {
    snprintf(out, size, "%s/%s", basePath_, kDbFile);
}

bool KTVFSFSDB::isRootPresent() const {
    KTFile_stat_s st;
    if (KTFile__stat(basePath_, &st) != 0 || !(st.mode & KTFILE_MODE_DIR)) return false;
    const std::string data = std::string(basePath_) + "/" + kDataFolder;
    return KTFile__stat(data.c_str(), &st) == 0 && (st.mode & KTFILE_MODE_DIR);
}

int KTVFSFSDB::getTNPathPrefix(char* buffer, size_t size, const char* id, bool create) {
    static const char kRoot[] = ".xjdata/tn/";
    if (!buffer || !id || size < sizeof kRoot) return -1;
    size_t len = sizeof kRoot - 1;
    memcpy(buffer, kRoot, len + 1);
    if (create) osMkdir(buffer, 0755);
    size_t idLength = strlen(id);
    size_t used = 0;  // id characters placed in folder names
    for (int level = 0; level < 3; ++level) {
        if (size - len < 5 || used >= idLength) continue;
        size_t take = idLength - used < 2 ? idLength - used : 2;
        for (size_t i = 0; i < take; ++i) {
            char c = id[used + i];
            buffer[len++] = (c >= 'A' && c <= 'Z') ? char(c + 'a' - 'A') : c;
        }
        buffer[len++] = '/';
        buffer[len] = '\0';
        used += take;
        if (create) osMkdir(buffer, 0755);
    }
    const char* rest = id + used;
    size_t restLength = strlen(rest);
    if (len + restLength + 20 >= size) return -1;
    memcpy(buffer + len, rest, restLength);
    len += restLength;
    memcpy(buffer + len, "___", 4);
    return int(len + 3);
}

int KTVFSFSDB::dbLazyLoadFile(KTVFSFSDBMetadata* record) {
    static const char kHolder[] = "KTVFSFSDB::dbLazyLoadFile";
    KTVFSFSDBConn conn(this, kHolder);
    if (!conn) return ZR_ENOCONN;
    KTVFSFSDBCachedStmt stmt;
    if (dbPrepareCached_(kHolder, conn.get(), KTVFSFSDB_ROW_SELECT " WHERE f_fileid=?", &stmt) !=
        0) {
        return ZR_EUNSPEC;
    }
    sqlite3_bind_text(stmt.get(), 1, record->getID(), -1, SQLITE_TRANSIENT);
    int rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_ROW) return record->loadRow(stmt.get());
    if (rc == SQLITE_DONE) return ZR_ENOENT;
    dbLogError_(conn.get(), kHolder, sqlite3_sql(stmt.get()));
    return ZR_EUNSPEC;
}

// ---- SQL logging and statements ----

void KTVFSFSDB::dbLogError_(sqlite3* conn, const char* name, const char* extra) {
    int savedErrno = errno;
    int code = conn ? sqlite3_errcode(conn) : 0;
    int extended = conn ? sqlite3_extended_errcode(conn) : -999;
    zrlog__print(kTag, ZRLOG_WARNING, "SQLERR:  %d 0x%x (%d) %s %s\n", code, unsigned(extended),
                 savedErrno, conn ? sqlite3_errmsg(conn) : "", extra ? extra : "");
    if ((code & 0xFF) == SQLITE_CORRUPT) {
        zrlog__print(kTag, ZRLOG_WARNING,
                     "SQLERR:  Database Corruption Detected -- Rebuilding (deferred)\n");
        rebuildPending_ = true;
    }
    (void)name;
}

namespace {
// Without error logging a statement still reports corruption, so that the rebuild is not lost.
void noteCorruption(sqlite3* conn, std::atomic<bool>* rebuildPending) {
    if (conn && (sqlite3_errcode(conn) & 0xFF) == SQLITE_CORRUPT) {
        zrlog__print(kTag, ZRLOG_WARNING,
                     "SQLERR:  Database Corruption Detected -- Rebuilding (deferred)\n");
        *rebuildPending = true;
    }
}
}  // namespace

KTVFSFSDBLazySync::KTVFSFSDBLazySync() {
    ++t_lazySync;
}

KTVFSFSDBLazySync::~KTVFSFSDBLazySync() {
    --t_lazySync;
}

void KTVFSFSDB::dbEndWrite_(sqlite3* conn) {
    writes_->gate.leave(conn);
    if (t_lazyConn == conn) t_lazyConn = nullptr;
}

int KTVFSFSDB::dbExecConn_(const char* name, const char* sql, bool logErrors, sqlite3* conn) {
    zrlog__print(kTag, ZRLOG_VERBOSE4, "SQLEXEC: %s: \"%s\"\n", name, sql);
    if (!conn) return ZR_EUNSPEC;
    const bool begin = strcmp(sql, "BEGIN IMMEDIATE") == 0;
    // The commit hook leaves this transaction's commit unsynced.
    if (begin && t_lazySync > 0 && !t_lazyConn && conn != writes_->bulkConn.load())
        t_lazyConn = conn;
    int rc = SQLITE_OK;
    if (begin && !writes_->gate.enter(conn, KTVFSFSDB_BUSY_TIMEOUT_MS)) {
        // A writer of this process held the file for the whole busy time: SQLite's own wait
        // would end the same way, so it is not waited for again.
        sqlite3_busy_timeout(conn, 0);
        rc = sqlite3_exec(conn, sql, nullptr, nullptr, nullptr);
        sqlite3_busy_timeout(conn, KTVFSFSDB_BUSY_TIMEOUT_MS);
    } else {
        rc = sqlite3_exec(conn, sql, nullptr, nullptr, nullptr);
    }
    // The gate goes with the transaction: at its end, and when it could not begin.
    if (sqlite3_get_autocommit(conn)) dbEndWrite_(conn);
    if (rc != SQLITE_OK) {
        if (logErrors) {
            dbLogError_(conn, name, sql);
        } else {
            noteCorruption(conn, &rebuildPending_);
        }
    }
    return (rc == SQLITE_OK || rc == SQLITE_DONE) ? 0 : ZR_EUNSPEC;
}

int KTVFSFSDB::dbPrepare_(const char* name, sqlite3* conn, const char* sql, KTVFSFSDBStmt* out) {
    out->reset();
    if (!conn) return ZR_EUNSPEC;
    statements_.fetch_add(1, std::memory_order_relaxed);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(conn, sql, -1, &stmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        dbLogError_(conn, name, sql);
        return ZR_EUNSPEC;
    }
    out->reset(stmt);
    return 0;
}

namespace {
// The calling thread's no-wait hold: the catalogue and reader connection it took in
// beginNoWaitReads, how many begins nest, and how many takes of the pool nest inside (they get
// the reader, without the pool lock).
struct NoWaitHold {
    const KTVFSFSDB* db = nullptr;
    sqlite3* conn = nullptr;
    int begins = 0;
    int takes = 0;
    int reader = 0;
};
thread_local NoWaitHold t_hold;
thread_local int t_lastReader = 0;
}  // namespace

int KTVFSFSDB::dbPrepareCached_(const char* name, sqlite3* conn, const char* sql,
                                KTVFSFSDBCachedStmt* out) {
    out->reset();
    if (!conn) return ZR_EUNSPEC;
    statements_.fetch_add(1, std::memory_order_relaxed);
    // Enough for the catalogue's fixed statements; the commit's UPDATE varies with the columns
    // it writes, and its rarer forms are prepared each time rather than kept without bound.
    const size_t kMaxPerConnection = 48;
    if (t_hold.db == this && conn == t_hold.conn) {
        // The hold's reader is this thread's alone: its statements need no lock.
        LoopReader& reader = readers_[t_hold.reader];
        const size_t length = strlen(sql);
        ReaderStmt* found = nullptr;
        for (auto& kept : reader.stmts) {
            if (kept->inUse || kept->sql.size() != length ||
                memcmp(kept->sql.data(), sql, length) != 0)
                continue;
            found = kept.get();
            break;
        }
        if (!found && reader.stmts.size() < kMaxPerConnection) {
            sqlite3_stmt* stmt = nullptr;
            if (sqlite3_prepare_v3(conn, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) !=
                SQLITE_OK) {
                sqlite3_finalize(stmt);
                dbLogError_(conn, name, sql);
                return ZR_EUNSPEC;
            }
            reader.stmts.push_back(std::make_unique<ReaderStmt>(ReaderStmt{sql, stmt, false}));
            found = reader.stmts.back().get();
        }
        if (!found) return dbPrepare_(name, conn, sql, &out->own_);
        found->inUse = true;
        out->db_ = this;
        out->conn_ = conn;
        out->cached_ = found->stmt;
        out->readerInUse_ = &found->inUse;
        return 0;
    }
    {
        ZRMutexLock lock(cacheLock_);
        auto& statements = cache_[conn];
        auto found = statements.find(sql);
        if (found != statements.end() && !found->second.inUse) {
            found->second.inUse = true;
            out->db_ = this;
            out->conn_ = conn;
            out->cached_ = found->second.stmt;
            return 0;
        }
        if (found == statements.end() && statements.size() < kMaxPerConnection) {
            sqlite3_stmt* stmt = nullptr;
            if (sqlite3_prepare_v3(conn, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) !=
                SQLITE_OK) {
                sqlite3_finalize(stmt);
                lock.unlock();
                dbLogError_(conn, name, sql);
                return ZR_EUNSPEC;
            }
            statements.emplace(sql, CachedEntry{stmt, true});
            out->db_ = this;
            out->conn_ = conn;
            out->cached_ = stmt;
            return 0;
        }
    }
    return dbPrepare_(name, conn, sql, &out->own_);
}

void KTVFSFSDB::dbReturnCached_(sqlite3* conn, sqlite3_stmt* stmt) {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    ZRMutexLock lock(cacheLock_);
    auto statements = cache_.find(conn);
    if (statements == cache_.end()) return;
    for (auto& entry : statements->second) {
        if (entry.second.stmt == stmt) entry.second.inUse = false;
    }
}

int KTVFSFSDB::dbStepStmt_(const char* name, sqlite3_stmt* stmt, bool logErrors, sqlite3* conn) {
    if (!stmt) return ZR_EUNSPEC;
    if (zrlog__wanted(ZRLOG_VERBOSE4)) {
        char* expanded = sqlite3_expanded_sql(stmt);
        const char* text = expanded ? expanded : sqlite3_sql(stmt);
        if (text) zrlog__print(kTag, ZRLOG_VERBOSE4, "SQLEXEC: %s: \"%s\"\n", name, text);
        sqlite3_free(expanded);
    }
    int rc = sqlite3_step(stmt);
    if (rc != SQLITE_DONE) {
        if (logErrors) {
            dbLogError_(conn, name, sqlite3_sql(stmt));
        } else {
            noteCorruption(conn, &rebuildPending_);
        }
    }
    return (rc == SQLITE_OK || rc == SQLITE_DONE) ? 0 : ZR_EUNSPEC;
}

int KTVFSFSDB::dbExecute(const char* name, const char* sql, bool logErrors) {
    KTVFSFSDBConn conn(this, kExecute);
    if (!conn) return ZR_ENOCONN;
    return dbExecConn_(name, sql, logErrors, conn.get());
}

// ---- Connections ----

int KTVFSFSDB::openConn(const char* path, sqlite3** out) {
    sqlite3* db = nullptr;
    // The pool hands a connection to one thread at a time, so SQLite's own locking of each call
    // on it would only cost.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    int rc = sqlite3_open_v2(path, &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        dbLogError_(db, kInit, path);
        sqlite3_close(db);
        *out = nullptr;
        return rc;
    }
    sqlite3_busy_timeout(db, KTVFSFSDB_BUSY_TIMEOUT_MS);
    // A page cache of 512 KiB per connection (SQLite's default is 2 MiB): the pages a connection
    // once read stay in its cache until it closes, and a catalogue keeps up to 13 connections
    // open, while the file's pages stay in the system's cache anyway. A scan raises its own.
    sqlite3_exec(db, "PRAGMA cache_size=-512", nullptr, nullptr, nullptr);
    // A commit answered as done is on the disk: SQLite writes the log without a sync of its own
    // ("NORMAL" leaves it to the next checkpoint), and the hook below syncs the log once for the
    // commits that came in together.
    sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    // Every commit is counted (the kept rows of lookups by id), by the hook that takes the place
    // of the automatic checkpoint: its threshold is read first.
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA wal_autocheckpoint", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
        writes_->checkpointFrames.store(sqlite3_column_int(stmt, 0), std::memory_order_relaxed);
    }
    sqlite3_finalize(stmt);
    sqlite3_wal_hook(db, onWalCommit, writes_);
    *out = db;
    return SQLITE_OK;
}

bool KTVFSFSDB::rowCacheUsable(sqlite3* conn, uint64_t* generation) {
    if (t_hold.db != this || conn != t_hold.conn) return false;
    if (sqlite3_txn_state(conn, nullptr) != SQLITE_TXN_NONE) return false;
    *generation = writes_->generation.load();
    return true;
}

KTVFSFSDB::RowPart& KTVFSFSDB::rowPartOf(std::string_view id) {
    static_assert(kRowParts == 16, "the part is the top four bits of the mixed hash");
    const uint64_t mixed = uint64_t(RowKeyHash()(id)) * 0x9E3779B97F4A7C15ull;
    return rowParts_[mixed >> 60];
}

std::shared_ptr<const KTVFSFSDBRow> KTVFSFSDB::rowCacheFind(const char* id, uint64_t generation) {
    RowPart& part = rowPartOf(id);
    std::shared_ptr<const KTVFSFSDBRow> row;
    {
        std::lock_guard<std::mutex> lock(part.lock);
        if (part.generation != generation) return nullptr;
        auto found = part.rows.find(std::string_view(id));
        if (found == part.rows.end()) return nullptr;
        row = found->second;
    }
    LoopReader& reader = readers_[t_hold.reader];
    reader.rowHits.store(reader.rowHits.load(std::memory_order_relaxed) + 1,
                         std::memory_order_relaxed);
    return row;
}

void KTVFSFSDB::rowCacheKeep(const char* id, uint64_t generation,
                             std::shared_ptr<const KTVFSFSDBRow> row) {
    RowPart& part = rowPartOf(id);
    // Rows of an older count are let go after the lock: the last hold frees a row.
    std::unordered_map<std::string, std::shared_ptr<const KTVFSFSDBRow>, RowKeyHash,
                       std::equal_to<>>
        stale;
    std::shared_ptr<const KTVFSFSDBRow> displaced;
    std::lock_guard<std::mutex> lock(part.lock);
    // Another lookup kept a newer row meanwhile: this one is of no use after it.
    if (generation < part.generation) return;
    if (generation != part.generation) {
        stale.swap(part.rows);
        part.generation = generation;
    }
    if (part.rows.size() >= KTVFSFSDB_ROWS_KEPT / kRowParts &&
        part.rows.find(std::string_view(id)) == part.rows.end()) {
        displaced = std::move(part.rows.begin()->second);
        part.rows.erase(part.rows.begin());
    }
    part.rows.insert_or_assign(std::string(id), std::move(row));
}

int KTVFSFSDB::TEST_gateWaiting() const {
    return writes_->gate.waitingNow();
}

uint64_t KTVFSFSDB::TEST_gateWaits() const {
    return writes_->gate.waits();
}

uint64_t KTVFSFSDB::TEST_gateTimeouts() const {
    return writes_->gate.timeouts();
}

uint64_t KTVFSFSDB::TEST_logSyncs() const {
    std::lock_guard<std::mutex> held(writes_->syncLock);
    return writes_->syncs;
}

uint64_t KTVFSFSDB::TEST_commits() const {
    return writes_->generation.load();
}

uint64_t KTVFSFSDB::TEST_rowCacheHits() const {
    uint64_t hits = 0;
    for (const LoopReader& reader : readers_) hits += reader.rowHits.load();
    return hits;
}

void KTVFSFSDB::closeConn(sqlite3* conn) {
    if (!conn) return;
    writes_->gate.leave(conn);
    if (t_lazyConn == conn) t_lazyConn = nullptr;
    {
        ZRMutexLock lock(cacheLock_);
        auto statements = cache_.find(conn);
        if (statements != cache_.end()) {
            for (auto& entry : statements->second) sqlite3_finalize(entry.second.stmt);
            cache_.erase(statements);
        }
    }
    int rc = sqlite3_close(conn);
    for (int retry = 0; rc == SQLITE_BUSY && retry < 3; ++retry) {
        zrtime__sleep(10);
        rc = sqlite3_close(conn);
    }
    if (rc != SQLITE_OK) {
        zrlog__print(kTag, ZRLOG_WARNING, "@@@@ ERROR SHUTTING DOWN DB: %d\n", rc);
        // The handle is forgotten either way; let SQLite free it once its statements are gone.
        sqlite3_close_v2(conn);
    }
}

int KTVFSFSDB::slotsInUseLocked() const {
    int n = 0;
    for (const Slot& slot : slots_) n += (slot.flags & kInUse) ? 1 : 0;
    return n;
}

int KTVFSFSDB::TEST_slotsInUse() {
    ZRMutexLock lock(poolLock_);
    return slotsInUseLocked();
}

sqlite3* KTVFSFSDB::dbGetConn_(const char* holder) {
    if (t_hold.db == this) {
        ++t_hold.takes;
        return t_hold.conn;
    }
    zrlog__print(kTag, ZRLOG_VERBOSE4, "%s: Attempting to retrieve DB connection...\n", holder);
    ZRMutexLock lock(poolLock_);
    int taken = -1;
    bool waited = false;
    std::thread::id self = std::this_thread::get_id();
    auto known = threads_.find(self);
    if (!closed_ && known != threads_.end()) {
        ThreadRecord& record = known->second;
        // clang-format off
        zrlog__print(kTag, ZRLOG_VERBOSE4, "%s: Asked for a %d connection but this same thread had one upstack from %s\n", holder, record.nesting, slots_[record.slot].holder);
        // clang-format on
        ++record.nesting;
        return slots_[record.slot].conn;
    }
    while (!closed_) {
        checkFileLocked();
        // A rebuild or reopen waits until nobody holds a connection; this thread holds none, so
        // it cannot be the one it waits for.
        if (rebuildPending_ || reopenPending_) {
            if (slotsInUseLocked() == 0) {
                // A corruption met in a file that was replaced since is no reason to move its
                // replacement aside.
                if (reopenPending_) {
                    zrlog__print(kTag, ZRLOG_INFO, "%s: Reopening the replaced database now...\n",
                                 holder);
                } else {
                    zrlog__print(kTag, ZRLOG_INFO, "%s: Doing delayed rebuild now...\n", holder);
                }
                dbInitLocked(!reopenPending_, nullptr);
                // A rebuild that failed twice over stays pending for a later request, rather
                // than being retried by this one without end.
                if (rebuildPending_) break;
            } else {
                zrlog__print(kTag, ZRLOG_INFO, "%s: Waiting for rebuild...\n", holder);
                if (zrcond__timedwait(poolCond_, poolLock_, kWaitMs) == ZR_EAGAIN) {
                    zrlog__print(kTag, ZRLOG_WARNING,
                                 "%s: Waiting for rebuild took more than %d ms\n", holder, kWaitMs);
                }
            }
            continue;
        }
        char path[4200];
        dbPath(path, sizeof path);
        for (int i = 0; i < KTVFSFSDB_POOL_SIZE && taken < 0; ++i) {
            Slot& slot = slots_[i];
            if (slot.flags & kInUse) continue;
            if (!slot.conn) {
                // In memory every connection would be a database of its own: only slot 0 serves.
                if (readOnly_) continue;
                if (openConn(path, &slot.conn) != SQLITE_OK) continue;
                zrlog__print(kTag, ZRLOG_INFO, "%s: Created new DB Connection %p [%d]\n", holder,
                             static_cast<void*>(slot.conn), i);
            }
            slot.flags = kInUse;
            slot.holder = holder;
            slot.msTaken = zrtime__getTicks();
            taken = i;
        }
        if (taken >= 0) break;
        int inUse = slotsInUseLocked();
        if (inUse == 0) break;
        // Said once a call: a taker that another one beat to a freed slot waits again.
        if (!waited)
            zrlog__print(kTag, ZRLOG_INFO, "%s: Waiting for 1 of %d connections to be released\n",
                         holder, inUse);
        waited = true;
        if (zrcond__timedwait(poolCond_, poolLock_, kWaitMs) == ZR_EAGAIN) {
            // clang-format off
            zrlog__print(kTag, ZRLOG_WARNING, "%s: Waiting for 1 of %d connections to be released took more than %d ms\n", holder, inUse, kWaitMs);
            // clang-format on
            for (int i = 0; i < KTVFSFSDB_POOL_SIZE; ++i) {
                if (slots_[i].flags & kInUse) {
                    zrlog__print(kTag, ZRLOG_WARNING, "   [%d] in use by '%s'\n", i,
                                 slots_[i].holder);
                }
            }
            zrcond__wait(poolCond_, poolLock_);
        }
    }
    if (taken < 0) {
        lock.unlock();
        zrlog__print(kTag, ZRLOG_WARNING, "%s: FAILED GETTING CONNECTION!\n", holder);
        return nullptr;
    }
    threads_[self] = ThreadRecord{taken, 1};
    sqlite3* conn = slots_[taken].conn;
    lock.unlock();
    zrlog__print(kTag, ZRLOG_VERBOSE3, "%s: Retrieved DB connection %p [%d]\n", holder,
                 static_cast<void*>(conn), taken);
    return conn;
}

void KTVFSFSDB::dbReleaseConn_(sqlite3* conn, const char* holder) {
    if (!conn) return;
    if (t_hold.db == this && conn == t_hold.conn && t_hold.takes > 0) {
        --t_hold.takes;
        return;
    }
    zrlog__print(kTag, ZRLOG_VERBOSE4, "%s: Releasing DB connection %p\n", holder,
                 static_cast<void*>(conn));
    ZRMutexLock lock(poolLock_);
    auto known = threads_.find(std::this_thread::get_id());
    if (known != threads_.end()) {
        if (--known->second.nesting > 0) return;
        threads_.erase(known);
    }
    // A transaction that a failed statement ended holds the gate until here.
    if (sqlite3_get_autocommit(conn)) dbEndWrite_(conn);
    for (int i = 0; i < KTVFSFSDB_POOL_SIZE; ++i) {
        Slot& slot = slots_[i];
        if (slot.conn != conn) continue;
        zrlog__print(kTag, ZRLOG_VERBOSE4, "%s:  -- Found %p at slot [%d]\n", holder,
                     static_cast<void*>(conn), i);
        if (!(slot.flags & kInUse)) {
            zrlog__print(kTag, ZRLOG_WARNING,
                         "%s: Attempting to return non-inuse connection: %p [%d]\n", holder,
                         static_cast<void*>(conn), i);
            return;
        }
        const bool closing = (slot.flags & kCloseWhenReturned) != 0;
        if (closing) {
            zrlog__print(kTag, ZRLOG_VERBOSE3,
                         "%s:  -- Asked to destroy this connection: %p [%d]\n", holder,
                         static_cast<void*>(conn), i);
            closeConn(slot.conn);
            slot = Slot();
        } else {
            slot.flags &= ~kInUse;
            slot.holder = nullptr;
        }
        slot.msTaken = 0;
        // While a shutdown, a rebuild or a reopen waits for the slots, every waiter looks again:
        // waking only one could leave that one asleep while a taker consumed the signal. Else
        // the freed slot serves one taker: waking them all for it made every one take the lock,
        // find the slot gone and sleep again, once per release.
        if (closing || closed_ || rebuildPending_.load() || reopenPending_) {
            zrcond__broadcast(poolCond_);
        } else {
            zrcond__signal(poolCond_);
        }
        return;
    }
}

int KTVFSFSDB::beginNoWaitReads() {
    if (t_hold.db == this) {
        ++t_hold.begins;
        return 0;
    }
    if (!readersOpen_.load() || shuttingDown_.load()) return ZR_EBUSY;
    // A thread tries the reader it had last first: the loops then keep to readers of their own
    // (and their page caches) instead of all trying the first one.
    const int first = t_lastReader;
    for (int n = 0; n < kLoopReaders; ++n) {
        const int i = (first + n) % kLoopReaders;
        LoopReader& reader = readers_[i];
        bool idle = false;
        if (!reader.busy.compare_exchange_strong(idle, true)) continue;
        // Taken; a close that began meanwhile waits for this flag, so it is looked at again.
        if (!readersOpen_.load()) {
            reader.busy.store(false);
            return ZR_EBUSY;
        }
        if (!reader.conn) {
            char path[4200];
            dbPath(path, sizeof path);
            if (openConn(path, &reader.conn) != SQLITE_OK) {
                reader.conn = nullptr;
                reader.busy.store(false);
                return ZR_EBUSY;
            }
            // A write a lookup makes in its hold (a purge, a new row) fails at once where
            // another writer has the lock, instead of waiting on the event loop for it.
            sqlite3_busy_timeout(reader.conn, 0);
        }
        t_hold = NoWaitHold{this, reader.conn, 1, 0, i};
        t_lastReader = i;
        return 0;
    }
    return ZR_EBUSY;
}

void KTVFSFSDB::endNoWaitReads() {
    if (t_hold.db != this) return;
    if (--t_hold.begins > 0) return;
    const int reader = t_hold.reader;
    t_hold = NoWaitHold();
    readers_[reader].busy.store(false);
}

void KTVFSFSDB::releaseWhenQuiet(void* self) {
    static_cast<KTVFSFSDB*>(self)->releaseCaches();
}

void KTVFSFSDB::releaseCaches() {
    // Kept rows go after their part's lock: the last hold frees a row.
    for (RowPart& part : rowParts_) {
        std::unordered_map<std::string, std::shared_ptr<const KTVFSFSDBRow>, RowKeyHash,
                           std::equal_to<>>
            kept;
        std::lock_guard<std::mutex> lock(part.lock);
        kept.swap(part.rows);
    }
    // A descriptor a stream still reads stays open until that stream lets go of it.
    if (baseRoot_) KTFileRoot__closeCache(baseRoot_);
    // A reader another thread holds is skipped: its connection is that thread's alone.
    for (LoopReader& reader : readers_) {
        bool idle = false;
        if (!reader.busy.compare_exchange_strong(idle, true)) continue;
        if (reader.conn) sqlite3_db_release_memory(reader.conn);
        reader.busy.store(false);
    }
    ZRMutexLock lock(poolLock_);
    for (Slot& slot : slots_)
        if (slot.conn && !(slot.flags & kInUse)) sqlite3_db_release_memory(slot.conn);
}

void KTVFSFSDB::closeReadersLocked() {
    // Closed readers stay busy: only open ones have holds to wait for.
    if (!readersOpen_.exchange(false)) return;
    for (LoopReader& reader : readers_) {
        // A hold ends with its request, which never waits: this wait is short.
        for (bool idle = false; !reader.busy.compare_exchange_strong(idle, true); idle = false)
            zrtime__sleep(1);
        for (auto& kept : reader.stmts) sqlite3_finalize(kept->stmt);
        reader.stmts.clear();
        closeConn(reader.conn);
        reader.conn = nullptr;
    }
    for (RowPart& part : rowParts_) {
        std::lock_guard<std::mutex> lock(part.lock);
        part.rows.clear();
        part.generation = 0;
    }
}

void KTVFSFSDB::openReadersLocked() {
    if (!walMode_ || readOnly_ || closed_) return;
    for (LoopReader& reader : readers_) reader.busy.store(false);
    readersOpen_.store(true);
}

void KTVFSFSDB::dbShutdown(sqlite3** connVar) {
    closeReadersLocked();
    sqlite3* callers = connVar ? *connVar : nullptr;
    for (;;) {
        int marked = 0;
        for (Slot& slot : slots_) {
            if (!slot.conn) continue;
            if ((callers && slot.conn == callers) || !(slot.flags & kInUse)) {
                closeConn(slot.conn);
                slot = Slot();
            } else {
                slot.flags |= kCloseWhenReturned;
                ++marked;
            }
        }
        if (marked == 0) break;
        zrlog__print(kTag, ZRLOG_VERBOSE3,
                     "dbShutdown: %d connections still in use, waiting for their return\n", marked);
        zrcond__wait(poolCond_, poolLock_);
    }
    if (connVar) {
        *connVar = nullptr;
        threads_.erase(std::this_thread::get_id());
    }
    zrcond__broadcast(poolCond_);
}

void KTVFSFSDB::dbCloseAll() {
    ZRMutexLock lock(poolLock_);
    closed_ = true;
    dbShutdown(nullptr);
}

int KTVFSFSDB::dbOpenStandalone(sqlite3** out) {
    if (!out) return ZR_EINVAL;
    *out = nullptr;
    if (readOnly_) return ZR_EROFS;
    char path[4200];
    dbPath(path, sizeof path);
    return openConn(path, out) == SQLITE_OK ? 0 : ZR_ENOCONN;
}

// ---- Open procedure ----

namespace {

VersionRead readVersion(KTVFSFSDB* db, sqlite3* conn, const char* name, int row) {
    KTVFSFSDBStmt stmt;
    if (db->dbPrepare_(name, conn, kVersionSelect, &stmt) != 0) {
        return {sqlite3_errcode(conn) & 0xFF, 0};
    }
    sqlite3_bind_int(stmt.get(), 1, row);
    int rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_ROW) return {0, sqlite3_column_int(stmt.get(), 1)};
    if (rc == SQLITE_DONE) return {ZR_ENOENT, 0};
    db->dbLogError_(conn, name, kVersionSelect);
    return {sqlite3_errcode(conn) & 0xFF, 0};
}

int writeVersion(KTVFSFSDB* db, sqlite3* conn, const char* name, const char* sql, int first,
                 int second) {
    KTVFSFSDBStmt stmt;
    if (db->dbPrepare_(name, conn, sql, &stmt) != 0) return ZR_EUNSPEC;
    sqlite3_bind_int(stmt.get(), 1, first);
    sqlite3_bind_int(stmt.get(), 2, second);
    return db->dbStepStmt_(name, stmt.get(), true, conn);
}

// One upgrade step as a whole: its columns and the version it leads to are written together or
// not at all, so a step cut short never leaves a column that the next attempt would add again.
int runUpgradeStep(KTVFSFSDB* db, sqlite3* conn, const UpgradeStep& step, int to) {
    if (db->dbExecConn_(kInit, "BEGIN IMMEDIATE", true, conn) != 0) return ZR_EUNSPEC;
    int rc = 0;
    for (const char* sql : step.statements) {
        rc = db->dbExecConn_(kInit, sql, false, conn);
        // An older program's upgrade may have stopped half-way, after some of the step's
        // columns: a column that is already there counts as added.
        if (rc != 0 && strncmp(sqlite3_errmsg(conn), "duplicate column name", 21) == 0) rc = 0;
        if (rc != 0) {
            db->dbLogError_(conn, kInit, sql);
            break;
        }
    }
    if (rc == 0) rc = writeVersion(db, conn, kInit, kVersionUpdate, to, 1);
    if (rc == 0) rc = db->dbExecConn_(kInit, "COMMIT", true, conn);
    if (rc != 0) db->dbExecConn_(kInit, "ROLLBACK", false, conn);
    return rc;
}

}  // namespace

void KTVFSFSDB::moveAside(const char* dbFile) {
    // The old file is kept, with its journal or write-ahead log and the log's index, so that
    // what cannot be rebuilt from the disk (favourites, descriptions, private flags, links) can
    // still be recovered by hand. They go along so that they are never replayed into the new
    // file.
    static const char* const kCompanions[] = {"", "-journal", "-wal", "-shm"};
    char bad[4300];
    snprintf(bad, sizeof bad, "%s_bad", dbFile);
    for (const char* suffix : kCompanions) {
        std::string from = std::string(dbFile) + suffix;
        std::string to = std::string(bad) + suffix;
        KTFile__unlink(to.c_str());
        if (KTFile__stat(from.c_str(), nullptr) == 0) KTFile__rename(from.c_str(), to.c_str());
    }
}

void KTVFSFSDB::useWriteAheadLog(sqlite3* conn) {
    walMode_ = false;
    if (readOnly_) return;
    // The mode is kept in the file: a catalogue made with a rollback journal turns over here,
    // once, while this is its only connection. Where the log cannot be had (a file system
    // without shared memory) the journal stays, and readers then wait on writers as before.
    KTVFSFSDBStmt stmt;
    if (dbPrepare_(kInit, conn, "PRAGMA journal_mode=WAL", &stmt) == 0 &&
        sqlite3_step(stmt.get()) == SQLITE_ROW) {
        const unsigned char* mode = sqlite3_column_text(stmt.get(), 0);
        walMode_ = mode && strcmp(reinterpret_cast<const char*>(mode), "wal") == 0;
    }
    if (!walMode_)
        zrlog__print(kTag, ZRLOG_WARNING, "   -- No write-ahead log: readers wait on writers\n");
}

void KTVFSFSDB::rememberFileLocked() {
    fileKnown_ = false;
    if (readOnly_) return;
    char path[4200];
    dbPath(path, sizeof path);
    KTFile_stat_s st;
    if (KTFile__stat(path, &st) != 0) return;
    fileKnown_ = true;
    fileDev_ = st.identity.dev;
    fileIno_ = st.identity.ino;
    msNextFileCheck_ = zrtime__getTicks() + fileCheckPeriodMs_;
}

void KTVFSFSDB::checkFileLocked() {
    if (!fileKnown_ || reopenPending_) return;
    const int64_t now = zrtime__getTicks();
    if (now < msNextFileCheck_) return;
    msNextFileCheck_ = now + fileCheckPeriodMs_;
    char path[4200];
    dbPath(path, sizeof path);
    KTFile_stat_s st;
    // No file at the path (the folder is away): there is nothing better to write to yet.
    if (KTFile__stat(path, &st) != 0) return;
    if (st.identity.dev == fileDev_ && st.identity.ino == fileIno_) return;
    zrlog__print(kTag, ZRLOG_WARNING, "Database file replaced, reopening: %s\n", path);
    reopenPending_ = true;
}

int KTVFSFSDB::dbInit(bool deleteFirst, sqlite3** connVar) {
    ZRMutexLock lock(poolLock_);
    return dbInitLocked(deleteFirst, connVar);
}

int KTVFSFSDB::dbInitLocked(bool deleteFirst, sqlite3** connVar) {
    dbShutdown(connVar);
    // A corruption noted before this call was met on the connections just closed, and is settled
    // here; left standing, the first statement on the new file would take it for its own and
    // move that file over the copy kept aside.
    rebuildPending_ = false;
    reopenPending_ = false;
    fileKnown_ = false;

    // The data folder holds owner ids, private flags and thumbnails of private photos: it is
    // for this account only.
    osMkdir(kDataFolder, 0700);
    std::string dataFolder = std::string(basePath_) + "/" + kDataFolder;
    if (KTFile__getAttributes(dataFolder.c_str()) == 0) {
        KTFile__setAttributes(dataFolder.c_str(), KTFILE_ATTR_HIDDEN);
    }

    char path[4200];
    dbPath(path, sizeof path);
    if (deleteFirst) moveAside(path);
    zrlog__print(kTag, ZRLOG_INFO, "%s", kDashes);
    zrlog__print(kTag, ZRLOG_INFO, "  Initializing DB: %s\n", path);

    int attempts = 0;
    bool forceReadOnly = false;
    sqlite3* conn = nullptr;
    int version = 0;
    enum class Next { Go, Restart, Return };

    // After a table or index statement: a corruption it met rebuilds the file, once per call.
    auto afterStatement = [&]() -> Next {
        if (!rebuildPending_) return Next::Go;
        if (attempts > 0) {
            zrlog__print(kTag, ZRLOG_WARNING,
                         "   -- Database recreation already attempted and failed!\n");
            return Next::Return;
        }
        zrlog__print(kTag, ZRLOG_INFO, "   -- Attempting to recreate database...\n");
        ++attempts;
        rebuildPending_ = false;
        closeConn(conn);
        conn = nullptr;
        moveAside(path);
        return Next::Restart;
    };

    for (;;) {
        readOnly_ = false;
        conn = nullptr;
        if (!forceReadOnly && openConn(path, &conn) != SQLITE_OK) {
            moveAside(path);
            if (openConn(path, &conn) != SQLITE_OK) conn = nullptr;
        }
        if (!conn) {
            zrlog__print(kTag, ZRLOG_WARNING,
                         "  DB Open Failed -- Treating as read/only in-memory db\n");
            if (openConn(":memory:", &conn) == SQLITE_OK) readOnly_ = true;
        }
        if (!conn) {
            zrlog__print(kTag, ZRLOG_WARNING, "DB Open [%s] Failed -- We are in trouble now!\n",
                         path);
            dbLogError_(nullptr, kInit, "");
            zrlog__print(kTag, ZRLOG_INFO, "%s", kDashes);
            rebuildPending_ = false;
            return ZR_EUNSPEC;
        }
        zrlog__print(kTag, ZRLOG_INFO, "%s: Created first DB Connection %p [%d]\n", kInit,
                     static_cast<void*>(conn), 0);

        // One transaction for the tables and one for the indexes: a new catalogue then costs
        // two syncs to disk instead of one per statement. A file that cannot begin one (not a
        // database) runs the statements alone and fails them there.
        bool inTransaction = dbExecConn_(kInit, "BEGIN IMMEDIATE", false, conn) == 0;
        Next next = Next::Go;
        for (const Table& table : kTables) {
            zrlog__print(kTag, ZRLOG_VERBOSE3, "   -- Checking or creating table '%s'\n",
                         table.name);
            if (dbExecConn_(kInit, table.create, false, conn) == 0) {
                zrlog__print(kTag, ZRLOG_INFO, "   -- Created table '%s'\n", table.name);
                if (&table == &kTables[0]) {
                    writeVersion(this, conn, kInit, kVersionInsert, 1, KTVFSFSDB_VERSION_STRUCTURE);
                    // Nothing of an older form to migrate either. The migration would run while
                    // the catalogue is in use and move the "originid" rows new uploads write
                    // into f_origin.
                    writeVersion(this, conn, kInit, kVersionInsert, 2, KTVFSFSDB_VERSION_DATA);
                }
            }
            next = afterStatement();
            if (next != Next::Go) break;
        }
        if (next == Next::Return) {
            closeConn(conn);
            return ZR_EUNSPEC;
        }
        if (next == Next::Restart) continue;
        if (inTransaction) dbExecConn_(kInit, "COMMIT", true, conn);

        zrlog__print(kTag, ZRLOG_VERBOSE3, "   -- Checking db Version...\n");
        VersionRead read = readVersion(this, conn, kInit, 1);
        version = read.value;
        if (read.status != 0 && !readSaysRebuild(read) && !readOnly_) {
            // Busy, I/O, full disk, memory: the file may be fine, so it is left as it is and
            // this start runs in memory.
            zrlog__print(kTag, ZRLOG_WARNING,
                         "   -- Version read failed (%d) -- Forcing read-only...\n", read.status);
            ++attempts;
            closeConn(conn);
            forceReadOnly = true;
            continue;
        }
        if (!(read.status == 0 && isCurrent(version, KTVFSFSDB_VERSION_STRUCTURE))) {
            zrlog__print(kTag, ZRLOG_INFO, "   -- Incorrect Version Num '%d' != '%d'\n", version,
                         int(KTVFSFSDB_VERSION_STRUCTURE));
            for (;;) {
                if (isCurrent(version, KTVFSFSDB_VERSION_STRUCTURE)) {
                    writeVersion(this, conn, kInit, kVersionUpdate, KTVFSFSDB_VERSION_STRUCTURE, 1);
                    break;
                }
                const UpgradeStep* step = nullptr;
                for (const UpgradeStep& s : kUpgrades) {
                    if (s.from == version) step = &s;
                }
                if (step) {
                    int to = (step + 1 < std::end(kUpgrades)) ? (step + 1)->from
                                                              : int(KTVFSFSDB_VERSION_STRUCTURE);
                    if (runUpgradeStep(this, conn, *step, to) != 0) {
                        zrlog__print(kTag, ZRLOG_INFO,
                                     "   -- Failed to upgrade DB -- Forcing read-only...\n");
                        ++attempts;
                        closeConn(conn);
                        conn = nullptr;
                        forceReadOnly = true;
                        next = Next::Restart;
                        break;
                    }
                    version = to;
                    continue;
                }
                if (attempts > 0) {
                    zrlog__print(kTag, ZRLOG_WARNING,
                                 "   -- Database recreation already attempted and failed!\n");
                    break;
                }
                zrlog__print(kTag, ZRLOG_INFO, "   -- Attempting to recreate database...\n");
                ++attempts;
                rebuildPending_ = false;  // a corruption the read met is settled by this rebuild
                closeConn(conn);
                conn = nullptr;
                moveAside(path);
                next = Next::Restart;
                break;
            }
            if (next == Next::Restart) continue;
        }

        inTransaction = dbExecConn_(kInit, "BEGIN IMMEDIATE", false, conn) == 0;
        for (const char* sql : kIndexes) {
            dbExecConn_(kInit, sql, true, conn);
            next = afterStatement();
            if (next != Next::Go) break;
        }
        if (next == Next::Go && inTransaction) dbExecConn_(kInit, "COMMIT", true, conn);
        if (next == Next::Return) {
            closeConn(conn);
            return ZR_EUNSPEC;
        }
        if (next == Next::Restart) continue;
        break;
    }

    zrlog__print(kTag, ZRLOG_INFO, "   -- DB Open successfully version [%u.%u]\n",
                 unsigned(version) >> 8, unsigned(version) & 0xFF);
    useWriteAheadLog(conn);
    // A file built new here committed its tables before the log took over, without the hook.
    writes_->generation.fetch_add(1);
    slots_[0] = Slot();
    slots_[0].conn = conn;
    openReadersLocked();
    rememberFileLocked();

    // Media work that earlier builds did with less than this one does is asked for again.
    if (!readOnly_) KTVFSFSDB__updateWorkVersions(this, conn);
    zrlog__print(kTag, ZRLOG_VERBOSE3, "   -- Checking db Version (Data)...\n");
    VersionRead data = readVersion(this, conn, kInit, 2);
    if (!(data.status == 0 && isCurrent(data.value, KTVFSFSDB_VERSION_DATA)) &&
        (data.status == 0 || data.status == ZR_ENOENT)) {
        zrlog__print(kTag, ZRLOG_INFO, "   -- Incorrect Version Num Data '%d' != '%d'\n",
                     data.value, int(KTVFSFSDB_VERSION_DATA));
        queueMigration();
    }
    zrlog__print(kTag, ZRLOG_INFO, "%s", kDashes);
    rebuildPending_ = false;
    return readOnly_ ? ZR_EROFS : 0;
}

// ---- Bulk load ----

void KTVFSFSDB::dbHoldCheckpoints(sqlite3* conn, bool hold) {
    sqlite3* expected = hold ? nullptr : conn;
    writes_->bulkConn.compare_exchange_strong(expected, hold ? conn : nullptr);
    // A commit answered as done may be lost to a power cut until the next sync (the commit hook
    // leaves the held connection's commits unsynced): the rows a first scan loses so are
    // recorded by the next scan, while a process that dies loses nothing.
}

int KTVFSFSDB::dbDropIndexes(sqlite3* conn) {
    static const char kHolder[] = "KTVFSFSDB::dbDropIndexes";
    static const char kCreate[] = "CREATE INDEX IF NOT EXISTS ";
    int rc = 0;
    for (const char* sql : kIndexes) {
        const char* name = sql + sizeof kCreate - 1;
        std::string drop = "DROP INDEX IF EXISTS " + std::string(name, strcspn(name, " "));
        if (dbExecConn_(kHolder, drop.c_str(), true, conn) != 0) rc = ZR_EUNSPEC;
    }
    return rc;
}

int KTVFSFSDB::dbCreateIndexes(sqlite3* conn) {
    static const char kHolder[] = "KTVFSFSDB::dbCreateIndexes";
    if (dbExecConn_(kHolder, "BEGIN IMMEDIATE", true, conn) != 0) return ZR_EUNSPEC;
    int rc = 0;
    for (const char* sql : kIndexes) {
        rc = dbExecConn_(kHolder, sql, true, conn);
        if (rc != 0) break;
    }
    if (rc == 0) rc = dbExecConn_(kHolder, "COMMIT", true, conn);
    if (rc != 0) dbExecConn_(kHolder, "ROLLBACK", false, conn);
    return rc != 0 ? ZR_EUNSPEC : 0;
}

// ---- Data migration ----

namespace {
void dropMigrationReference(void* arg) {
    static_cast<KTVFSFSDB*>(arg)->dnref();
}
}  // namespace

void KTVFSFSDB::queueMigration() {
    if (!workerPool_) {
        zrlog__print(kTag, ZRLOG_INFO, "%s: no worker pool, data migration left for later\n",
                     kInit);
        return;
    }
    // The job keeps the catalogue alive until it has run (or the pool drops it).
    upref();
    if (zrtp__doworkEx(workerPool_, &KTVFSFSDB::dbInitMigrationThread, dropMigrationReference,
                       this) != 0) {
        zrlog__print(kTag, ZRLOG_WARNING, "%s: could not queue the data migration\n", kInit);
        dnref();
    }
}

int KTVFSFSDB::ensureOriginRecord(sqlite3* conn, const char* origin) {
    char id[KTVFSFSDB_ID_SIZE];
    if (KTVFSFSDBMetadata__makeOriginID(origin, id, sizeof id) != 0) return ZR_EINVAL;
    static const char kInsert[] =
        "INSERT OR IGNORE INTO vfs_files (f_fileid, f_type, f_parentid, f_mtype, f_name, "
        "f_path, f_creation, f_tnstamp, f_dbctime, f_dbmtime, f_childcount, f_modtime, "
        "f_dbsize) VALUES (?, 102, NULL, '', ?, '', 0, 0, ?, ?, 0, 0, 0)";
    // Kept prepared: every commit of a row with an origin (each imported file) comes here.
    KTVFSFSDBCachedStmt stmt;
    if (dbPrepareCached_(kMigration, conn, kInsert, &stmt) != 0) return ZR_EUNSPEC;
    int64_t now = zrtime__getTimeMs();
    bindText(stmt.get(), 1, id);
    bindText(stmt.get(), 2, origin);
    sqlite3_bind_int64(stmt.get(), 3, now);
    sqlite3_bind_int64(stmt.get(), 4, now);
    return dbStepStmt_(kMigration, stmt.get(), true, conn);
}

namespace {

// Reads one batch; ZR_EUNSPEC when the SELECT cannot be prepared.
int selectBatch(KTVFSFSDB* db, sqlite3* conn, const char* sql, bool withKey,
                std::vector<KTVFSFSDB::PropertyRow>* rows) {
    rows->clear();
    KTVFSFSDBStmt stmt;
    if (db->dbPrepare_(kMigration, conn, sql, &stmt) != 0) return ZR_EUNSPEC;
    int rc;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
        KTVFSFSDB::PropertyRow row;
        row.fileId = columnText(stmt.get(), 0);
        if (withKey) {
            row.key = columnText(stmt.get(), 1);
            row.value = columnText(stmt.get(), 2);
        } else {
            row.value = columnText(stmt.get(), 1);
        }
        rows->push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) {
        db->dbLogError_(conn, kMigration, sql);
        return ZR_EUNSPEC;
    }
    return 0;
}

// Runs a bound statement of text parameters.
int runBound(KTVFSFSDB* db, sqlite3* conn, const char* sql,
             std::initializer_list<const char*> args) {
    KTVFSFSDBStmt stmt;
    if (db->dbPrepare_(kExecute, conn, sql, &stmt) != 0) return ZR_EUNSPEC;
    int index = 1;
    for (const char* arg : args) bindText(stmt.get(), index++, arg);
    return db->dbStepStmt_(kExecute, stmt.get(), true, conn);
}

}  // namespace

int KTVFSFSDB::migrateBatches(sqlite3* conn, const char* select, bool withKey,
                              const std::function<int(const PropertyRow&)>& move) {
    std::vector<PropertyRow> rows;
    for (;;) {
        // A batch is chosen and moved in one write transaction: nothing the catalogue's users
        // write (an upload's origin) falls between a row's selection and its move.
        if (dbExecConn_(kMigration, "BEGIN IMMEDIATE", true, conn) != 0) return ZR_EUNSPEC;
        const int rc = selectBatch(this, conn, select, withKey, &rows);
        if (rc != 0 || rows.empty()) {
            dbExecConn_(kMigration, "ROLLBACK", false, conn);
            return rc;
        }
        for (const PropertyRow& row : rows) {
            // A row that cannot be moved or deleted would be selected again and again: the job
            // stops instead, and the next open starts it again.
            if (move(row) != 0) {
                dbExecConn_(kMigration, "ROLLBACK", false, conn);
                return ZR_EUNSPEC;
            }
        }
        if (dbExecConn_(kMigration, "COMMIT", true, conn) != 0) {
            dbExecConn_(kMigration, "ROLLBACK", false, conn);
            return ZR_EUNSPEC;
        }
    }
}

int KTVFSFSDB::migrateOrigins(sqlite3* conn) {
    // Only objects whose origin column is still empty need their rows moved. The job runs while
    // the catalogue is in use, and an upload writes its origin into the column and keeps its
    // origin id as a property row: that row is the upload's, not one of an older form. Rows with
    // an empty field are never selected, so that they cannot fill every batch and end the stage
    // while usable rows remain. An "origin" row goes before an "originid" row of the same
    // object, which then stays a property, as an upload's would.
    static const char kSelect[] =
        "SELECT pr_fileid, pr_key, pr_value FROM vfs_property LEFT JOIN vfs_files ON "
        "f_fileid=pr_fileid WHERE (pr_key='origin' OR pr_key='originid') AND pr_value<>'' AND "
        "pr_fileid<>'' AND (f_origin IS NULL OR f_origin='') ORDER BY pr_key='originid' LIMIT 50";
    return migrateBatches(conn, kSelect, true, [&](const PropertyRow& row) {
        int rc = runBound(this, conn,
                          "UPDATE vfs_files SET f_origin=? WHERE f_fileid=? AND (f_origin IS NULL "
                          "OR f_origin='')",
                          {row.value.c_str(), row.fileId.c_str()});
        if (rc != 0) return rc;
        // An earlier row of this batch gave the object its origin.
        if (sqlite3_changes(conn) == 0 && objectHasOrigin(conn, row.fileId.c_str())) return 0;
        ensureOriginRecord(conn, row.value.c_str());
        return runBound(this, conn, "DELETE FROM vfs_property WHERE pr_fileid=? AND pr_key=?",
                        {row.fileId.c_str(), row.key.c_str()});
    });
}

bool KTVFSFSDB::objectHasOrigin(sqlite3* conn, const char* fileId) {
    static const char kSelect[] =
        "SELECT 1 FROM vfs_files WHERE f_fileid=? AND f_origin IS NOT NULL AND f_origin<>''";
    KTVFSFSDBStmt stmt;
    if (dbPrepare_(kMigration, conn, kSelect, &stmt) != 0) return false;
    bindText(stmt.get(), 1, fileId);
    return sqlite3_step(stmt.get()) == SQLITE_ROW;
}

int KTVFSFSDB::migratePositions(sqlite3* conn) {
    static const char kSelect[] =
        "SELECT pr_fileid, pr_value FROM vfs_property WHERE pr_key='EXIF-GPSCoordinates' AND "
        "pr_fileid<>'' AND instr(pr_value, ',')>0 LIMIT 50";
    return migrateBatches(conn, kSelect, false, [&](const PropertyRow& row) {
        size_t comma = row.value.rfind(',');
        std::string latitude = row.value.substr(0, comma);
        std::string longitude = row.value.substr(comma + 1);
        // Text into the DOUBLE columns: their affinity stores a number when it reads as one.
        runBound(this, conn, "UPDATE vfs_files SET f_latitude=?, f_longitude=? WHERE f_fileid=?",
                 {latitude.c_str(), longitude.c_str(), row.fileId.c_str()});
        return runBound(this, conn,
                        "DELETE FROM vfs_property WHERE pr_fileid=? AND "
                        "pr_key='EXIF-GPSCoordinates'",
                        {row.fileId.c_str()});
    });
}

int KTVFSFSDB::dbInitMigrationThread(void* arg) {
    KTRef<KTVFSFSDB> db(static_cast<KTVFSFSDB*>(arg));
    // A pooled connection like any other user's, so that a rebuild or shutdown waits for it.
    KTVFSFSDBConn conn(db.get(), kMigration);
    if (!conn) return ZR_ENOCONN;
    zrlog__print(kTag, ZRLOG_VERBOSE3, "   -- Checking db Version (Data)...\n");
    VersionRead read = readVersion(db.get(), conn.get(), kMigration, 2);
    if (read.status == ZR_ENOENT) {
        if (writeVersion(db.get(), conn.get(), kMigration, kVersionInsert, 2, 0) != 0) {
            return ZR_EUNSPEC;
        }
        read = {0, 0};
    }
    if (read.status != 0) return ZR_EUNSPEC;
    int version = read.value;
    if (isCurrent(version, KTVFSFSDB_VERSION_DATA)) return 0;
    zrlog__print(kTag, ZRLOG_INFO, "   -- Incorrect Version Num (Data) '%d' != '%d'\n", version,
                 int(KTVFSFSDB_VERSION_DATA));
    while (!isCurrent(version, KTVFSFSDB_VERSION_DATA)) {
        int rc;
        if (version == 0) {
            rc = db->migrateOrigins(conn.get());
        } else if (version == 1) {
            rc = db->migratePositions(conn.get());
        } else {
            return 0;
        }
        if (rc != 0) return rc;
        ++version;
    }
    writeVersion(db.get(), conn.get(), kMigration, kVersionUpdate, KTVFSFSDB_VERSION_DATA, 2);
    return 0;
}
