#include "catalogue/ktvfs_fsdb.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "catalogue/ktvfs_fsdb_int.h"
#include "catalogue/ktvfs_fsdbmeta.h"
#include "core/ktevent.h"
#include "core/ktstr.h"
#include "runtime/ktfile.h"
#include "runtime/zralloc.h"
#include "runtime/zrlog.h"
#include "runtime/zrthread.h"

namespace {

const char* const kTag = "FSDB";
const char* const kInit = "KTVFSFSDB::dbInitLocked";
const char* const kMigration = "KTVFSFSDB::dbInitMigrationThread";
const char* const kExecute = "KTVFSFSDB::dbExecute";

enum : unsigned { kInUse = 1, kCloseWhenReturned = 0x8000 };
const int kWaitMs = 1000;

using KTVFSFSDBInt::bindText;
using KTVFSFSDBInt::t_hold;
using KTVFSFSDBInt::t_write;

}  // namespace

// The write gate of one database file: the connection of this process whose write transaction
// runs, and the writers waiting to begin theirs, in the order they came. SQLite lets a
// writer that finds the lock taken sleep in growing steps (1 ms up to 100 ms) and try again, so
// it starts late, often long after the lock came free; a writer queued here starts as soon as the
// one before it ends, and the sleeps stay for the writers of other processes.
//
// A catalogue's own writes come as parts of a batch on its writer connection (KTVFSFSDBWrite):
// the gate hands the writer connection's turn from part to part while the batch is open, and the
// batch ends with one commit (and one sync of the log) for all its parts. The line stays in the
// order writers came: a writer of another connection waiting first ends the open batch, and is let
// in once that batch is committed.
// A batch of parts on one writer connection; its result is known once ended. Guarded by the
// gate's lock.
struct KTVFSFSDBBatch {
    int parts = 0;
    std::chrono::steady_clock::time_point begun;
    bool synced = false;  // a part of it asked for its commit to be synced
    bool ended = false;
    int rc = SQLITE_OK;                // SQLite's code of its commit
    std::condition_variable endedNow;  // the writers waiting for its end
};

class KTVFSFSDBWriteGate {
  public:
    using Batch = KTVFSFSDBBatch;
    // Requires: conn is in no transaction, or holds the gate already. Whether conn holds the gate
    // on return: false only after msWait passed with the gate held by another.
    bool enter(sqlite3* conn, int64_t msWait) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (owner_ == conn) return true;
        if (!owner_ && waiting_.empty()) {
            owner_ = conn;
            return true;
        }
        Waiter self(conn, false);
        return waitLocked(lock, self, msWait);
    }
    // Hands the gate to the first waiter when conn holds it; else nothing. A batch open on conn
    // keeps it until endBatch, whatever ended a transaction on the way (a commit's hook, a
    // statement that failed).
    void leave(sqlite3* conn) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (owner_ != conn || batch_) return;
        owner_ = nullptr;
        grantNextLocked();
    }

    // The writer connection's turn for one part, in the writers' line: the batch the part joins,
    // *opens set when the part is the batch's first (it begins the transaction). Null after msWait
    // passed in the line.
    std::shared_ptr<Batch> enterPart(sqlite3* writer, int64_t msWait, bool* opens) {
        std::unique_lock<std::mutex> lock(mutex_);
        Waiter self(writer, true);
        if (!owner_ && waiting_.empty()) {
            owner_ = writer;
            openBatchLocked(self);
        } else if (!waitLocked(lock, self, msWait)) {
            return nullptr;
        }
        *opens = self.opens;
        return self.batch;
    }
    // The end of the running part of writer's batch. False: the turn went to the next writer's
    // part, in the same batch, and the caller waits for the batch's end (waitBatch). True: the
    // caller ends the batch (commits it, then endBatch): no part of this writer is first in line,
    // or the batch is as large, or as old, as a batch may be.
    //
    // The bounds: the batch holds the file's write lock from its first part to its commit, so
    // writers of other processes (and statements that write outside a batch) wait for all of
    // it, and its first writer is answered only after its last part. A catalogue write takes
    // well under a millisecond, the sync it shares about as long or longer: 32 parts share one
    // sync (which is most of the saving, against one each) while the hold stays a few
    // milliseconds, and 20 ms cuts a batch of slow parts (a rename, a large commit) short
    // before a waiting caller notices.
    bool endPart(sqlite3* writer) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!batch_ || owner_ != writer || waiting_.empty()) return true;
        Waiter* next = waiting_.front();
        if (!next->part || next->conn != writer || batch_->parts >= kMaxParts ||
            std::chrono::steady_clock::now() - batch_->begun > kMaxHeld)
            return true;
        waiting_.pop_front();
        next->granted = true;
        next->batch = batch_;
        ++batch_->parts;
        next->grantedNow.notify_one();
        return false;
    }
    // Notes that a part of the open batch wants its commit synced.
    void wantSync(const std::shared_ptr<Batch>& batch) {
        std::lock_guard<std::mutex> lock(mutex_);
        batch->synced = true;
    }
    // Whether a part of the batch wants its commit synced.
    bool wantsSync(const std::shared_ptr<Batch>& batch) {
        std::lock_guard<std::mutex> lock(mutex_);
        return batch->synced;
    }
    // The batch's end with SQLite's code of its commit: its parts' callers are told, and the gate
    // goes to the next in line.
    void endBatch(sqlite3* writer, const std::shared_ptr<Batch>& batch, int rc) {
        std::lock_guard<std::mutex> lock(mutex_);
        batch->rc = rc;
        batch->ended = true;
        batch->endedNow.notify_all();
        if (batch_ != batch || owner_ != writer) return;
        batch_.reset();
        owner_ = nullptr;
        grantNextLocked();
    }
    // SQLite's code of the batch's commit, once the batch has ended.
    int waitBatch(const std::shared_ptr<Batch>& batch) {
        std::unique_lock<std::mutex> lock(mutex_);
        batch->endedNow.wait(lock, [&] { return batch->ended; });
        return batch->rc;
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
    static constexpr int kMaxParts = 32;
    static constexpr std::chrono::milliseconds kMaxHeld{20};
    // Each waiter is woken alone when its turn comes: with one condition for all, every turn
    // woke every writer in line to find it was not theirs.
    struct Waiter {
        Waiter(sqlite3* c, bool p) : conn(c), part(p) {}
        sqlite3* conn;
        bool granted = false;
        bool part;                     // a part of a batch on the writer connection conn
        std::shared_ptr<Batch> batch;  // a part's batch, set when granted
        bool opens = false;            // the part begins its batch
        std::condition_variable grantedNow;
    };
    // Requires: mutex_, held by `lock`. Queues `self` and waits for its turn: true once granted,
    // false after msWait.
    bool waitLocked(std::unique_lock<std::mutex>& lock, Waiter& self, int64_t msWait) {
        waiting_.push_back(&self);
        ++waits_;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(msWait);
        if (self.grantedNow.wait_until(lock, deadline, [&] { return self.granted; })) return true;
        for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
            if (*it == &self) {
                waiting_.erase(it);
                break;
            }
        }
        ++timeouts_;
        // Gone from the line: a turn passed over it went to the next (in grantNextLocked).
        return false;
    }
    // Requires: mutex_, owner_ set to self's writer. A new batch with self as its first part.
    void openBatchLocked(Waiter& self) {
        batch_ = std::make_shared<Batch>();
        batch_->parts = 1;
        batch_->begun = std::chrono::steady_clock::now();
        self.batch = batch_;
        self.opens = true;
    }
    // Requires: mutex_, the gate free. The first in line gets it.
    void grantNextLocked() {
        if (waiting_.empty()) return;
        Waiter* next = waiting_.front();
        waiting_.pop_front();
        next->granted = true;
        owner_ = next->conn;
        if (next->part) openBatchLocked(*next);
        next->grantedNow.notify_one();
    }
    std::mutex mutex_;
    sqlite3* owner_ = nullptr;      // guarded by mutex_
    std::shared_ptr<Batch> batch_;  // guarded by mutex_: the batch open on owner_, if any
    std::deque<Waiter*> waiting_;   // guarded by mutex_; each on its waiter's stack
    uint64_t waits_ = 0;            // guarded by mutex_
    uint64_t timeouts_ = 0;         // guarded by mutex_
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
    // never start over and would grow without bound. The writer connection's batches keep the
    // gate through their sync (leave does nothing while a batch is open): the next batch waits.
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
      workerPool_(settings.workerPool),
      deviceId_(settings.deviceId ? settings.deviceId : ""),
      hooks_(settings.hooks),
      announcer_(settings.announcer),
      childCountScanPeriodMs_(settings.childCountScanPeriodMs),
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
    // A transaction's own statements are kept prepared with the connection: parsed for every
    // write they cost more than running them.
    const bool kept = begin || strcmp(sql, "COMMIT") == 0 || strcmp(sql, "ROLLBACK") == 0;
    auto run = [&] {
        KTVFSFSDBCachedStmt stmt;
        if (!kept || isStandalone(conn) || dbPrepareCached_(name, conn, sql, &stmt) != 0)
            return sqlite3_exec(conn, sql, nullptr, nullptr, nullptr);
        const int stepped = sqlite3_step(stmt.get());
        return stepped == SQLITE_DONE ? SQLITE_OK : stepped;
    };
    int rc = SQLITE_OK;
    // A no-wait hold's reader runs on the event loop: its write does not queue behind the
    // writers in line, it fails at once where one of them has the file (its busy time-out is 0).
    const bool noWait = t_hold.db == this && conn == t_hold.conn;
    if (begin && !writes_->gate.enter(conn, noWait ? 0 : KTVFSFSDB_BUSY_TIMEOUT_MS)) {
        // A writer of this process held the file for the whole busy time (or, for the no-wait
        // reader, holds it now): SQLite's own wait would end the same way, so it is not waited
        // for again.
        if (!noWait) sqlite3_busy_timeout(conn, 0);
        rc = run();
        if (!noWait) sqlite3_busy_timeout(conn, KTVFSFSDB_BUSY_TIMEOUT_MS);
    } else {
        rc = run();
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

namespace KTVFSFSDBInt {
constinit thread_local NoWaitHold t_hold;
constinit thread_local WritePart t_write;
}  // namespace KTVFSFSDBInt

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
    int n = writerUsers_ > 0 ? 1 : 0;
    for (const Slot& slot : slots_) n += (slot.flags & kInUse) ? 1 : 0;
    return n;
}

int KTVFSFSDB::TEST_slotsInUse() {
    ZRMutexLock lock(poolLock_);
    return slotsInUseLocked();
}

sqlite3* KTVFSFSDB::dbGetConn_(const char* holder) {
    if (t_write.db == this) {
        ++t_write.takes;
        return t_write.conn;
    }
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
    if (t_write.db == this && conn == t_write.conn && t_write.takes > 0) {
        --t_write.takes;
        return;
    }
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
    if (writer_ && writerUsers_ == 0) sqlite3_db_release_memory(writer_);
}

void KTVFSFSDB::dbShutdown(sqlite3** connVar) {
    closeReadersLocked();
    sqlite3* callers = connVar ? *connVar : nullptr;
    for (;;) {
        int marked = 0;
        if (writerUsers_ > 0) {
            ++marked;
        } else {
            closeWriterLocked();
        }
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

void KTVFSFSDB::dbPlaceFirstConnLocked(sqlite3* conn) {
    // A file built new here committed its tables before the log took over, without the hook.
    writes_->generation.fetch_add(1);
    slots_[0] = Slot();
    slots_[0].conn = conn;
    openReadersLocked();
    rememberFileLocked();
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
    if (openConn(path, out) != SQLITE_OK) return ZR_ENOCONN;
    ZRMutexLock lock(cacheLock_);
    standalone_.insert(*out);
    return 0;
}

bool KTVFSFSDB::isStandalone(sqlite3* conn) {
    ZRMutexLock lock(cacheLock_);
    return standalone_.count(conn) != 0;
}

// ---- The writer connection ----

sqlite3* KTVFSFSDB::dbTakeWriter_(const char* holder, sqlite3** held) {
    *held = nullptr;
    ZRMutexLock lock(poolLock_);
    auto known = threads_.find(std::this_thread::get_id());
    if (known != threads_.end()) {
        // The thread's own transaction on a pooled connection (a scan's batch, the open
        // procedure) takes the write in: the writer connection would wait for it to end.
        sqlite3* conn = slots_[known->second.slot].conn;
        if (!sqlite3_get_autocommit(conn)) {
            ++known->second.nesting;
            *held = conn;
            return nullptr;
        }
    } else {
        // As a take of the pool: a replaced file is reopened, a pending rebuild run, before
        // anything is written. The thread holds nothing the pool's take could wait for.
        checkFileLocked();
        if (!closed_ && (rebuildPending_ || reopenPending_)) {
            lock.unlock();
            sqlite3* conn = dbGetConn_(holder);
            if (!conn) return nullptr;
            dbReleaseConn_(conn, holder);
            lock.lock();
        }
    }
    if (closed_ || readOnly_ || !walMode_) return nullptr;
    if (!writer_) {
        char path[4200];
        dbPath(path, sizeof path);
        if (openConn(path, &writer_) != SQLITE_OK) {
            writer_ = nullptr;
            return nullptr;
        }
        // Every write goes through this connection, and a write of a new file touches a page of
        // each of the table's indexes: a cache of 4 MiB keeps the pages of a few thousand files'
        // writes, where the pool's 512 KiB were emptied by each other connection's commit anyway.
        sqlite3_exec(writer_, "PRAGMA cache_size=-4096", nullptr, nullptr, nullptr);
        // Each part's savepoint keeps the pages the part changes until the part ends: in memory,
        // where SQLite would spill them to a temporary file once past 64 KiB, and a batch of new
        // files' rows passes that (a file opened, written and deleted per batch).
        sqlite3_exec(writer_, "PRAGMA temp_store=MEMORY", nullptr, nullptr, nullptr);
        zrlog__print(kTag, ZRLOG_INFO, "%s: Created the writer connection %p\n", holder,
                     static_cast<void*>(writer_));
    }
    ++writerUsers_;
    return writer_;
}

void KTVFSFSDB::dbReturnWriter_() {
    ZRMutexLock lock(poolLock_);
    if (--writerUsers_ > 0) return;
    // A shutdown, rebuild or reopen may wait for this last use.
    if (closed_ || rebuildPending_.load() || reopenPending_) {
        zrcond__broadcast(poolCond_);
    } else {
        zrcond__signal(poolCond_);
    }
}

int KTVFSFSDB::writerStep_(WriterStmt which) {
    static const char* const kTexts[kWriterStmts] = {"BEGIN IMMEDIATE", "COMMIT",
                                                     "ROLLBACK",        "SAVEPOINT part",
                                                     "RELEASE part",    "ROLLBACK TO part"};
    sqlite3_stmt*& stmt = writerStmts_[which];
    if (!stmt && sqlite3_prepare_v3(writer_, kTexts[which], -1, SQLITE_PREPARE_PERSISTENT, &stmt,
                                    nullptr) != SQLITE_OK) {
        dbLogError_(writer_, "KTVFSFSDBWrite", kTexts[which]);
        sqlite3_finalize(stmt);
        stmt = nullptr;
        return SQLITE_ERROR;
    }
    zrlog__print(kTag, ZRLOG_VERBOSE4, "SQLEXEC: KTVFSFSDBWrite: \"%s\"\n", kTexts[which]);
    int rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    if (rc == SQLITE_DONE) return SQLITE_OK;
    // The ROLLBACK after a failed statement finds no transaction at times: nothing to say then.
    if (which != kRollback && which != kRollbackTo)
        dbLogError_(writer_, "KTVFSFSDBWrite", kTexts[which]);
    return rc;
}

void KTVFSFSDB::closeWriterLocked() {
    if (!writer_) return;
    for (sqlite3_stmt*& stmt : writerStmts_) {
        sqlite3_finalize(stmt);
        stmt = nullptr;
    }
    closeConn(writer_);
    writer_ = nullptr;
}

KTVFSFSDBWrite::KTVFSFSDBWrite(KTVFSFSDB* db, const char* holder) : db_(db), holder_(holder) {
    if (!db_) return;
    if (t_write.db == db_) {
        conn_ = db_->dbGetConn_(holder_);
        taken_ = true;
        mode_ = Mode::kJoined;
        return;
    }
    // A no-wait hold writes on its reader as before: it must not wait on the event loop for the
    // writers in line (its reader fails at once where another writer has the lock).
    if (t_hold.db != db_) {
        sqlite3* held = nullptr;
        sqlite3* writer = db_->dbTakeWriter_(holder_, &held);
        if (held) {
            conn_ = held;
            taken_ = true;
            mode_ = Mode::kJoined;
            return;
        }
        // A part that could not begin leaves the writer connection as it found it.
        if (writer && beginPart(writer)) return;
    }
    conn_ = db_->dbGetConn_(holder_);
    taken_ = conn_ != nullptr;
    if (!conn_) return;
    if (!sqlite3_get_autocommit(conn_)) {
        mode_ = Mode::kJoined;
    } else if (db_->dbExecConn_(holder_, "BEGIN IMMEDIATE", true, conn_) == 0) {
        mode_ = Mode::kSingle;
    }
}

bool KTVFSFSDBWrite::beginPart(sqlite3* writer) {
    KTVFSFSDBWrites* writes = db_->writes_;
    bool opens = false;
    batch_ = writes->gate.enterPart(writer, KTVFSFSDB_BUSY_TIMEOUT_MS, &opens);
    if (!batch_) {
        db_->dbReturnWriter_();
        return false;
    }
    if (opens && db_->writerStep_(KTVFSFSDB::kBegin) != SQLITE_OK) {
        writes->gate.endBatch(writer, batch_, SQLITE_ERROR);
        batch_.reset();
        db_->dbReturnWriter_();
        return false;
    }
    if (db_->writerStep_(KTVFSFSDB::kSavepoint) != SQLITE_OK) {
        // Nothing of this part is written: the turn passes on (or the batch commits) as at any
        // part's end, and the write begins a transaction of its own on a pooled connection.
        conn_ = writer;
        endPart(false);
        mode_ = Mode::kNone;
        return false;
    }
    if (t_lazySync == 0) writes->gate.wantSync(batch_);
    conn_ = writer;
    mode_ = Mode::kPart;
    outerDb_ = t_write.db;
    outerConn_ = t_write.conn;
    outerTakes_ = t_write.takes;
    t_write = KTVFSFSDBInt::WritePart{db_, writer, 0};
    return true;
}

int KTVFSFSDBWrite::endPart(bool keep) {
    KTVFSFSDBWrites* writes = db_->writes_;
    sqlite3* writer = conn_;
    if (t_write.db == db_ && t_write.conn == writer)
        t_write = KTVFSFSDBInt::WritePart{outerDb_, outerConn_, outerTakes_};
    mode_ = Mode::kEnded;
    int partRc = SQLITE_OK;
    if (!sqlite3_get_autocommit(writer)) {
        if (!keep) db_->writerStep_(KTVFSFSDB::kRollbackTo);
        partRc = db_->writerStep_(KTVFSFSDB::kRelease);
    }
    // A statement that failed on the way may have ended the whole transaction (SQLite rolls it
    // back on a full disk, an I/O error, a lack of memory): the parts before this one are gone
    // with it, and their writers are told so.
    const bool lost = sqlite3_get_autocommit(writer) != 0;
    int rc = SQLITE_OK;
    if (!lost && !writes->gate.endPart(writer)) {
        rc = keep ? writes->gate.waitBatch(batch_) : SQLITE_OK;
    } else {
        if (lost) {
            rc = SQLITE_ABORT;
        } else {
            // The commit is synced unless every part of it was lazy (the hook reads it).
            sqlite3* const lazyBefore = t_lazyConn;
            if (!writes->gate.wantsSync(batch_)) t_lazyConn = writer;
            rc = db_->writerStep_(KTVFSFSDB::kCommit);
            t_lazyConn = lazyBefore;
            if (rc != SQLITE_OK && !sqlite3_get_autocommit(writer))
                db_->writerStep_(KTVFSFSDB::kRollback);
        }
        writes->gate.endBatch(writer, batch_, rc);
        if (!keep) rc = SQLITE_OK;
    }
    batch_.reset();
    conn_ = nullptr;
    db_->dbReturnWriter_();
    if (rc != SQLITE_OK || partRc != SQLITE_OK) return ZR_EUNSPEC;
    return 0;
}

int KTVFSFSDBWrite::commit() {
    switch (mode_) {
        case Mode::kPart:
            return endPart(true);
        case Mode::kSingle: {
            mode_ = Mode::kEnded;
            if (db_->dbExecConn_(holder_, "COMMIT", true, conn_) == 0) return 0;
            db_->dbExecConn_(holder_, "ROLLBACK", false, conn_);
            return ZR_EUNSPEC;
        }
        default:
            return 0;
    }
}

void KTVFSFSDBWrite::rollback() {
    switch (mode_) {
        case Mode::kPart:
            endPart(false);
            break;
        case Mode::kSingle:
            mode_ = Mode::kEnded;
            db_->dbExecConn_(holder_, "ROLLBACK", false, conn_);
            break;
        default:
            break;
    }
}

KTVFSFSDBWrite::~KTVFSFSDBWrite() {
    rollback();
    if (taken_ && conn_) db_->dbReleaseConn_(conn_, holder_);
}

// ---- Bulk load ----

void KTVFSFSDB::dbHoldCheckpoints(sqlite3* conn, bool hold) {
    sqlite3* expected = hold ? nullptr : conn;
    writes_->bulkConn.compare_exchange_strong(expected, hold ? conn : nullptr);
    // A commit answered as done may be lost to a power cut until the next sync (the commit hook
    // leaves the held connection's commits unsynced): the rows a first scan loses so are
    // recorded by the next scan, while a process that dies loses nothing.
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
