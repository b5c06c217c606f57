// The catalogue's open procedure: the tables, the structure version and its upgrades, the indexes
// (also around a first scan's bulk load), and the data migration it queues for older catalogues.
#include <cstdio>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

#include "catalogue/ktvfs_fsdb.h"
#include "catalogue/ktvfs_fsdb_int.h"
#include "catalogue/ktvfs_fsdb_tasks.h"
#include "catalogue/ktvfs_fsdbmeta.h"
#include "runtime/ktfile.h"
#include "runtime/zrlog.h"
#include "runtime/zrthread.h"
#include "runtime/zrthreadpool.h"

namespace {

const char* const kTag = "FSDB";
const char* const kInit = "KTVFSFSDB::dbInitLocked";
const char* const kMigration = "KTVFSFSDB::dbInitMigrationThread";
const char* const kExecute = "KTVFSFSDB::dbExecute";
const char* const kDashes = "-----------------------------------------------------\n";
using KTVFSFSDBInt::kDataFolder;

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

using KTVFSFSDBInt::bindText;

std::string columnText(sqlite3_stmt* stmt, int column) {
    const unsigned char* text = sqlite3_column_text(stmt, column);
    return text ? reinterpret_cast<const char*>(text) : "";
}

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

// One run of the open procedure on the database file at `path`: the connection it opened, the
// structure version it came to, and the attempts it made (the file is built new at most once
// per run). Requires: the pool lock.
class KTVFSFSDBOpening {
  public:
    KTVFSFSDBOpening(KTVFSFSDB* db, const char* path) : db_(db), path_(path) {}
    // Opens the file and brings its tables, version and indexes up to date, beginning again
    // whenever a step moved the file aside or forced the catalogue into memory. 0 with conn()
    // and version() set, or -1 (ZR_EUNSPEC) with no connection left open.
    int run();
    sqlite3* conn() const { return conn_; }
    int version() const { return version_; }

  private:
    // What a step leaves to do: go on, begin again with a new connection, or give up.
    enum class Next { Go, Restart, Return };
    int openFirstConn();
    Next createTables();
    Next checkVersion();
    Next upgrade();
    Next createIndexes();
    // After a table or index statement: a corruption it met rebuilds the file, once per run.
    Next afterStatement();
    // Moves the file aside to be built new and begins again, the first time in a run; after
    // that, `afterTried`.
    Next rebuildOnce(Next afterTried);

    KTVFSFSDB* db_;
    const char* path_;
    int attempts_ = 0;
    bool forceReadOnly_ = false;
    sqlite3* conn_ = nullptr;
    int version_ = 0;
};

int KTVFSFSDBOpening::run() {
    for (;;) {
        if (openFirstConn() != 0) return ZR_EUNSPEC;
        Next next = createTables();
        if (next == Next::Go) next = checkVersion();
        if (next == Next::Go) next = createIndexes();
        if (next == Next::Return) {
            db_->closeConn(conn_);
            return ZR_EUNSPEC;
        }
        if (next == Next::Restart) continue;
        return 0;
    }
}

int KTVFSFSDBOpening::openFirstConn() {
    db_->readOnly_ = false;
    conn_ = nullptr;
    if (!forceReadOnly_ && db_->openConn(path_, &conn_) != SQLITE_OK) {
        db_->moveAside(path_);
        if (db_->openConn(path_, &conn_) != SQLITE_OK) conn_ = nullptr;
    }
    if (!conn_) {
        zrlog__print(kTag, ZRLOG_WARNING,
                     "  DB Open Failed -- Treating as read/only in-memory db\n");
        if (db_->openConn(":memory:", &conn_) == SQLITE_OK) db_->readOnly_ = true;
    }
    if (!conn_) {
        zrlog__print(kTag, ZRLOG_WARNING, "DB Open [%s] Failed -- We are in trouble now!\n", path_);
        db_->dbLogError_(nullptr, kInit, "");
        zrlog__print(kTag, ZRLOG_INFO, "%s", kDashes);
        db_->rebuildPending_ = false;
        return ZR_EUNSPEC;
    }
    zrlog__print(kTag, ZRLOG_INFO, "%s: Created first DB Connection %p [%d]\n", kInit,
                 static_cast<void*>(conn_), 0);
    return 0;
}

KTVFSFSDBOpening::Next KTVFSFSDBOpening::createTables() {
    // One transaction for the tables and one for the indexes: a new catalogue then costs
    // two syncs to disk instead of one per statement. A file that cannot begin one (not a
    // database) runs the statements alone and fails them there.
    const bool inTransaction = db_->dbExecConn_(kInit, "BEGIN IMMEDIATE", false, conn_) == 0;
    for (const Table& table : kTables) {
        zrlog__print(kTag, ZRLOG_VERBOSE3, "   -- Checking or creating table '%s'\n", table.name);
        if (db_->dbExecConn_(kInit, table.create, false, conn_) == 0) {
            zrlog__print(kTag, ZRLOG_INFO, "   -- Created table '%s'\n", table.name);
            if (&table == &kTables[0]) {
                writeVersion(db_, conn_, kInit, kVersionInsert, 1, KTVFSFSDB_VERSION_STRUCTURE);
                // Nothing of an older form to migrate either. The migration would run while
                // the catalogue is in use and move the "originid" rows new uploads write
                // into f_origin.
                writeVersion(db_, conn_, kInit, kVersionInsert, 2, KTVFSFSDB_VERSION_DATA);
            }
        }
        const Next next = afterStatement();
        if (next != Next::Go) return next;
    }
    if (inTransaction) db_->dbExecConn_(kInit, "COMMIT", true, conn_);
    return Next::Go;
}

KTVFSFSDBOpening::Next KTVFSFSDBOpening::checkVersion() {
    zrlog__print(kTag, ZRLOG_VERBOSE3, "   -- Checking db Version...\n");
    VersionRead read = readVersion(db_, conn_, kInit, 1);
    version_ = read.value;
    if (read.status != 0 && !readSaysRebuild(read) && !db_->readOnly_) {
        // Busy, I/O, full disk, memory: the file may be fine, so it is left as it is and
        // this start runs in memory.
        zrlog__print(kTag, ZRLOG_WARNING,
                     "   -- Version read failed (%d) -- Forcing read-only...\n", read.status);
        ++attempts_;
        db_->closeConn(conn_);
        forceReadOnly_ = true;
        return Next::Restart;
    }
    if (read.status == 0 && isCurrent(version_, KTVFSFSDB_VERSION_STRUCTURE)) return Next::Go;
    zrlog__print(kTag, ZRLOG_INFO, "   -- Incorrect Version Num '%d' != '%d'\n", version_,
                 int(KTVFSFSDB_VERSION_STRUCTURE));
    return upgrade();
}

KTVFSFSDBOpening::Next KTVFSFSDBOpening::upgrade() {
    for (;;) {
        if (isCurrent(version_, KTVFSFSDB_VERSION_STRUCTURE)) {
            writeVersion(db_, conn_, kInit, kVersionUpdate, KTVFSFSDB_VERSION_STRUCTURE, 1);
            return Next::Go;
        }
        const UpgradeStep* step = nullptr;
        for (const UpgradeStep& s : kUpgrades) {
            if (s.from == version_) step = &s;
        }
        if (step) {
            int to = (step + 1 < std::end(kUpgrades)) ? (step + 1)->from
                                                      : int(KTVFSFSDB_VERSION_STRUCTURE);
            if (runUpgradeStep(db_, conn_, *step, to) != 0) {
                zrlog__print(kTag, ZRLOG_INFO,
                             "   -- Failed to upgrade DB -- Forcing read-only...\n");
                ++attempts_;
                db_->closeConn(conn_);
                conn_ = nullptr;
                forceReadOnly_ = true;
                return Next::Restart;
            }
            version_ = to;
            continue;
        }
        // A version no upgrade leads from: the file is built new (which settles a corruption
        // the read met), or, when that was tried already in this run, used as it is.
        return rebuildOnce(Next::Go);
    }
}

KTVFSFSDBOpening::Next KTVFSFSDBOpening::createIndexes() {
    const bool inTransaction = db_->dbExecConn_(kInit, "BEGIN IMMEDIATE", false, conn_) == 0;
    for (const char* sql : kIndexes) {
        db_->dbExecConn_(kInit, sql, true, conn_);
        const Next next = afterStatement();
        if (next != Next::Go) return next;
    }
    if (inTransaction) db_->dbExecConn_(kInit, "COMMIT", true, conn_);
    return Next::Go;
}

KTVFSFSDBOpening::Next KTVFSFSDBOpening::afterStatement() {
    if (!db_->rebuildPending_) return Next::Go;
    return rebuildOnce(Next::Return);
}

KTVFSFSDBOpening::Next KTVFSFSDBOpening::rebuildOnce(Next afterTried) {
    if (attempts_ > 0) {
        zrlog__print(kTag, ZRLOG_WARNING,
                     "   -- Database recreation already attempted and failed!\n");
        return afterTried;
    }
    zrlog__print(kTag, ZRLOG_INFO, "   -- Attempting to recreate database...\n");
    ++attempts_;
    db_->rebuildPending_ = false;
    db_->closeConn(conn_);
    conn_ = nullptr;
    db_->moveAside(path_);
    return Next::Restart;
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

    KTVFSFSDBOpening opening(this, path);
    if (opening.run() != 0) return ZR_EUNSPEC;
    sqlite3* conn = opening.conn();
    const int version = opening.version();
    zrlog__print(kTag, ZRLOG_INFO, "   -- DB Open successfully version [%u.%u]\n",
                 unsigned(version) >> 8, unsigned(version) & 0xFF);
    useWriteAheadLog(conn);
    dbPlaceFirstConnLocked(conn);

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
