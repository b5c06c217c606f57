// ktvfs_fsdb: the catalogue of one shared folder: its SQLite database ".xjdata/xjdb" (tables,
//   versions, upgrades, data migration, rebuild), the pool of at most five connections to it,
//   SQL logging, and the paths of derived media files under ".xjdata/tn/".
// Threads: every method may be called from any thread. dbGetConn_ blocks while all five
//   connections are busy or a rebuild waits for them; the data migration runs on the worker pool.
// Ownership: KTVFSFSDB__new gives one reference to the creator; the migration job holds one
//   while it is queued or runs. Pooled connections are borrowed from dbGetConn_ until the same
//   thread hands them back with dbReleaseConn_ (KTVFSFSDBConn does both).
// Errors: 0 on success; -3 (ZR_ENOENT) a missing base folder, -6 (ZR_EINVAL) a base that is no
//   folder, -10 (ZR_ENOCONN) no connection to be had, -27 (ZR_EROFS) the catalogue runs on an
//   empty in-memory database, -1 (ZR_EUNSPEC) a failed statement (logged "SQLERR:").
// Why a pool re-entrant per thread: one catalogue operation often calls another that needs the
//   database too; they share one connection and its transaction instead of waiting on themselves.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>

#include "core/ktobj.h"
#include "vfs/ktvfs_em.h"

struct zrtp_s;
struct KTFile_stat_s;
class KTVFSFSDB;
class KTVFSFSDBMetadata;

// The row SELECT through which every reader takes whole rows of vfs_files; each use appends its
// condition (" WHERE f_fileid=?" and the like). Position 0 is f_fileid, 8 f_origtime, 9
// f_mdstamp, 10 f_xcstamp, 11 f_streamtype, 26 f_lref; the others follow the table.
#define KTVFSFSDB_ROW_SELECT                                                                \
    "SELECT f_fileid, f_type, f_parentid, f_mtype, f_name, f_path, f_creation, f_tnstamp, " \
    "f_origtime, f_mdstamp, f_xcstamp, f_streamtype, f_origin, f_latitude, f_longitude, "   \
    "f_ownerid, f_dbctime, f_dbmtime, f_description, f_private, f_favorite, f_importance, " \
    "f_childcount, f_modtime, f_dbflags, f_dbsize, f_lref FROM vfs_files"

// What a catalogue's records ask of the rest of the engine beyond their events (those go to the
// catalogue's event manager): media work for the media-task policy. Called on the thread that
// commits the record; the record is borrowed for the call.
class IKTVFSFSDBHooks {
  public:
    virtual void addFileTasks(KTVFSFSDB* db, KTVFSFSDBMetadata* record, unsigned flags) = 0;

  protected:
    ~IKTVFSFSDBHooks() = default;
};

enum {
    // Catalogue flags (bit 0, lower-cased ids, is KTVFSFSDB_FLAG_LOWERCASE_IDS).
    KTVFSFSDB_FLAG_READONLY = 2,      // also set when the database came up in memory
    KTVFSFSDB_FLAG_REBUILD = 0x4000,  // the database is moved aside and built new at open

    KTVFSFSDB_POOL_SIZE = 5,
    KTVFSFSDB_BUSY_TIMEOUT_MS = 60000,
    KTVFSFSDB_VERSION_STRUCTURE = 17,  // row 1 of vfs_dbversion; 17 to 255 count as current
    KTVFSFSDB_VERSION_DATA = 2,        // row 2; 2 to 255 count as current
};

// What the composition root hands a catalogue.
struct KTVFSFSDBSettings {
    const char* basePath = nullptr;    // the shared folder; required
    unsigned flags = 0;                // KTVFSFSDB_FLAG_LOWERCASE_IDS, _READONLY, _REBUILD
    zrtp_s* workerPool = nullptr;      // runs the data migration; borrowed, outlives the catalogue
    const char* deviceId = "";         // this device's id, as it was when the catalogue was built
    IKTVFSFSDBHooks* hooks = nullptr;  // borrowed, outlives the catalogue; null: none
};

// A finalizing holder for a prepared statement.
struct KTVFSFSDBStmtFinalize {
    void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using KTVFSFSDBStmt = std::unique_ptr<sqlite3_stmt, KTVFSFSDBStmtFinalize>;

class KTVFSFSDB : public KTObjImpl<IKTObj> {
  public:
    int getifc(unsigned iid, void** out) override;

    const char* getBasePath() const { return basePath_; }
    const char* getDeviceID() const { return deviceId_.c_str(); }
    // The exported service id; empty until the catalogue is exported.
    const char* getVFSID() const { return vfsId_.c_str(); }
    void setVFSID(const char* id) { vfsId_ = id ? id : ""; }
    IKTVFSFSDBHooks* getHooks() const { return hooks_; }
    // The catalogue's event manager (borrowed; lives as long as the catalogue): its records post
    // their created and metadata-changed events here, on the thread that changes them.
    KTVFSEventManager* getEventManager() const { return eventManager_.get(); }
    unsigned getFlags() const { return flags_; }
    bool isReadOnly() const { return readOnly_; }

    // ---- Connection pool ----
    // A connection for the calling thread, or null after "%s: FAILED GETTING CONNECTION!\n"
    // (no connection can be opened, or the pool is closed). A thread that already holds one gets
    // the same again (nesting counted). Waits while a deferred rebuild is pending and others hold
    // connections (then rebuilds), and while all five are busy. `holder` is kept, not copied:
    // pass a static text. While the catalogue runs in memory only slot 0 serves, since every
    // other connection would be an empty database of its own.
    sqlite3* dbGetConn_(const char* holder);
    // Hands a connection back (null is ignored); the slot is freed by the outermost return of
    // the thread. A connection a shutdown marked is closed here. One in no slot is ignored.
    void dbReleaseConn_(sqlite3* conn, const char* holder);
    // Closes every pooled connection and refuses all later requests; waits for holders.
    void dbCloseAll();
    // A connection to the same file outside the pool (same busy time-out); the caller closes it
    // with sqlite3_close. 0; -10 when it cannot be opened; -27 while running in memory.
    int dbOpenStandalone(sqlite3** out);

    // ---- Statements ----
    // Runs one statement without parameters on a pooled connection. -10 without a connection,
    // else as dbExecConn_.
    int dbExecute(const char* name, const char* sql, bool logErrors);
    // Logs "SQLEXEC:" and runs the text with sqlite3_exec: 0 for OK or SQLITE_DONE, else -1
    // (logged as an SQL error with logErrors; without it only corruption is noted).
    int dbExecConn_(const char* name, const char* sql, bool logErrors, sqlite3* conn);
    // Prepares the text (a failure is logged with the text): 0, or -1 with *out empty.
    int dbPrepare_(const char* name, sqlite3* conn, const char* sql, KTVFSFSDBStmt* out);
    // A statement kept with its connection and reused (parsing costs more than most of the
    // catalogue's statements take to run). The holder resets and unbinds it when it goes. A
    // statement already in use on the connection (a nested call) is prepared afresh. 0 or -1.
    int dbPrepareCached_(const char* name, sqlite3* conn, const char* sql,
                         class KTVFSFSDBCachedStmt* out);
    void dbReturnCached_(sqlite3* conn, sqlite3_stmt* stmt);
    // Logs the statement and steps it once: 0 for OK or SQLITE_DONE, else -1; anything but
    // SQLITE_DONE is logged as an error (with logErrors), so it serves statements without rows.
    int dbStepStmt_(const char* name, sqlite3_stmt* stmt, bool logErrors, sqlite3* conn);
    // Writes the "SQLERR:" line of the connection's last error (null: no connection); on
    // SQLITE_CORRUPT also the corruption line, and the rebuild is deferred to the next request.
    void dbLogError_(sqlite3* conn, const char* name, const char* extra);

    // ---- Open procedure ----
    // Takes the pool lock and runs dbInitLocked.
    int dbInit(bool deleteFirst, sqlite3** connVar);
    // Requires: the pool lock, held once. Closes idle connections (and *connVar, which the caller
    // holds; it is cleared), waits for the others, then opens or creates the database: tables,
    // version check and upgrades, indexes; on corruption, "no row" or "not a database" the file
    // is moved aside as "xjdb_bad" and built new once; when that cannot help, or a version read
    // fails for a passing reason, the catalogue runs on an empty in-memory database. Queues the
    // data migration when the data version is old. 0 on the file; -27 in memory; -1 when no
    // connection could be placed in slot 0.
    int dbInitLocked(bool deleteFirst, sqlite3** connVar);
    // The data migration job (a worker-pool function): moves "origin"/"originid" property rows
    // into f_origin and "EXIF-GPSCoordinates" rows into f_latitude/f_longitude, then sets the
    // data version. `arg` is the catalogue with the reference the job owns.
    static int dbInitMigrationThread(void* arg);

    // ---- Files below the base folder ----
    // Makes the folder `relPath` below the base folder and its missing parents.
    int osMkdir(const char* relPath, unsigned mode);
    // Writes ".xjdata/tn/" + lower(I0I1) + "/" + lower(I2I3) + "/" + lower(I4I5) + "/" + the rest
    // of the id + "___" (relative to the base folder) and answers its length; the caller appends
    // "TN-126", "TN-640", "PV" or "TS". With create the folders are made (failures ignored).
    // -1 when the buffer cannot hold the prefix with 20 bytes to spare.
    int getTNPathPrefix(char* buffer, size_t size, const char* id, bool create);
    // Status of the file at `relPath` below the base folder ("." the base itself). 0; -3 missing.
    int osStat(const char* relPath, KTFile_stat_s* out);

    // ---- Rows ----
    // Loads the record's row by its id: 0 found (loaded into the record), -3 no row, -1 an SQL
    // error, -10 no connection.
    int dbLazyLoadFile(KTVFSFSDBMetadata* record);
    // Makes sure the origin record of `origin` exists (id "o." and the hashed origin, type 102,
    // no path). 0 or -1.
    int ensureOriginRecord(sqlite3* conn, const char* origin);

    // A property row the data migration moves into columns.
    struct PropertyRow {
        std::string fileId, key, value;
    };

    // Test hooks: slots in use, and whether a rebuild waits.
    int TEST_slotsInUse();
    bool TEST_rebuildPending() const { return rebuildPending_; }

  private:
    friend int KTVFSFSDB__new(KTVFSFSDB** out, const KTVFSFSDBSettings& settings);
    struct Slot {
        sqlite3* conn = nullptr;
        unsigned flags = 0;  // kInUse, kCloseWhenReturned
        const char* holder = nullptr;
        int64_t msTaken = 0;
    };
    struct ThreadRecord {
        int slot;
        int nesting;
    };

    KTVFSFSDB(const char* basePath, const KTVFSFSDBSettings& settings);
    ~KTVFSFSDB() override;

    struct CachedEntry {
        sqlite3_stmt* stmt;
        bool inUse;
    };
    int openConn(const char* path, sqlite3** out);
    void closeConn(sqlite3* conn);
    void dbShutdown(sqlite3** connVar);
    int slotsInUseLocked() const;
    void dbPath(char* out, size_t size) const;
    void moveAside(const char* dbFile);
    void queueMigration();
    int migrateBatches(sqlite3* conn, const char* select, bool withKey,
                       const std::function<int(const PropertyRow&)>& move);
    int migrateOrigins(sqlite3* conn);
    int migratePositions(sqlite3* conn);

    char basePath_[4096];
    unsigned flags_;
    zrtp_s* workerPool_;
    std::string deviceId_;
    std::string vfsId_;
    IKTVFSFSDBHooks* hooks_;
    KTRef<KTVFSEventManager> eventManager_;
    zrmutex_s* poolLock_ = nullptr;
    zrcond_s* poolCond_ = nullptr;
    Slot slots_[KTVFSFSDB_POOL_SIZE];                            // guarded by poolLock_
    std::unordered_map<std::thread::id, ThreadRecord> threads_;  // guarded by poolLock_
    bool closed_ = false;                                        // guarded by poolLock_
    zrmutex_s* cacheLock_ = nullptr;
    // Cached statements per connection, keyed by their text; guarded by cacheLock_.
    std::unordered_map<sqlite3*, std::unordered_map<std::string, CachedEntry>> cache_;
    std::atomic<bool> readOnly_{false};  // written under poolLock_ by the open procedure
    std::atomic<bool> rebuildPending_{false};
};

// Builds the catalogue of settings.basePath (made absolute) and runs the open procedure, with
// the database built new when KTVFSFSDB_FLAG_REBUILD is set. 0 and *out; -27 and *out when it
// runs in memory (KTVFSFSDB_FLAG_READONLY is then set); -3 or -6 for a missing or non-folder base,
// *out null.
int KTVFSFSDB__new(KTVFSFSDB** out, const KTVFSFSDBSettings& settings);

// A statement from dbPrepareCached_, handed back (reset and unbound) when the holder goes.
class KTVFSFSDBCachedStmt {
  public:
    KTVFSFSDBCachedStmt() = default;
    ~KTVFSFSDBCachedStmt() { reset(); }
    KTVFSFSDBCachedStmt(const KTVFSFSDBCachedStmt&) = delete;
    KTVFSFSDBCachedStmt& operator=(const KTVFSFSDBCachedStmt&) = delete;
    sqlite3_stmt* get() const { return cached_ ? cached_ : own_.get(); }
    void reset() {
        if (cached_) db_->dbReturnCached_(conn_, cached_);
        cached_ = nullptr;
        own_.reset();
    }

  private:
    friend class KTVFSFSDB;
    KTVFSFSDB* db_ = nullptr;
    sqlite3* conn_ = nullptr;
    sqlite3_stmt* cached_ = nullptr;
    KTVFSFSDBStmt own_;
};

// A pooled connection held for one scope: taken in the constructor, handed back by the
// destructor on the same thread.
class KTVFSFSDBConn {
  public:
    KTVFSFSDBConn(KTVFSFSDB* db, const char* holder)
        : db_(db), holder_(holder), conn_(db ? db->dbGetConn_(holder) : nullptr) {}
    ~KTVFSFSDBConn() {
        if (conn_) db_->dbReleaseConn_(conn_, holder_);
    }
    KTVFSFSDBConn(const KTVFSFSDBConn&) = delete;
    KTVFSFSDBConn& operator=(const KTVFSFSDBConn&) = delete;
    sqlite3* get() const { return conn_; }
    explicit operator bool() const { return conn_ != nullptr; }

  private:
    KTVFSFSDB* db_;
    const char* holder_;
    sqlite3* conn_;
};
