// ktvfs_fsdb_int: the catalogue's own insides, for its parts and for the row-writing media tasks
//   beside it: the row SELECT every reader shares, the statement holders, the scoped pooled
//   connection, the thread's no-wait hold and the small helpers its parts share.
// Threads: as catalogue/ktvfs_fsdb.h says of the pool; a holder is used on the thread that made it.
// Ownership: a holder hands its statement or connection back when it goes.
// Errors: as the catalogue's.
// Why apart: the public header stays free of SQLite, so that its many users do not parse it.
#pragma once

#include <sqlite3.h>

#include "catalogue/ktvfs_fsdb.h"

// The row SELECT through which every reader takes whole rows of vfs_files; each use appends its
// condition (" WHERE f_fileid=?" and the like). Position 0 is f_fileid, 8 f_origtime, 9
// f_mdstamp, 10 f_xcstamp, 11 f_streamtype, 26 f_lref; the others follow the table. A reader
// that needs more of a row in the same read selects KTVFSFSDB_ROW_COLUMNS and adds its own after.
#define KTVFSFSDB_ROW_COLUMNS                                                               \
    "f_fileid, f_type, f_parentid, f_mtype, f_name, f_path, f_creation, f_tnstamp, "        \
    "f_origtime, f_mdstamp, f_xcstamp, f_streamtype, f_origin, f_latitude, f_longitude, "   \
    "f_ownerid, f_dbctime, f_dbmtime, f_description, f_private, f_favorite, f_importance, " \
    "f_childcount, f_modtime, f_dbflags, f_dbsize, f_lref"
#define KTVFSFSDB_ROW_SELECT "SELECT " KTVFSFSDB_ROW_COLUMNS " FROM vfs_files"

struct KTVFSFSDBStmtFinalize {
    void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};

// A statement from dbPrepareCached_, handed back (reset and unbound) when the holder goes.
class KTVFSFSDBCachedStmt {
  public:
    KTVFSFSDBCachedStmt() = default;
    ~KTVFSFSDBCachedStmt() { reset(); }
    KTVFSFSDBCachedStmt(const KTVFSFSDBCachedStmt&) = delete;
    KTVFSFSDBCachedStmt& operator=(const KTVFSFSDBCachedStmt&) = delete;
    sqlite3_stmt* get() const { return cached_ ? cached_ : own_.get(); }
    void reset() {
        if (cached_ && readerInUse_) {
            sqlite3_reset(cached_);
            sqlite3_clear_bindings(cached_);
            *readerInUse_ = false;
        } else if (cached_) {
            db_->dbReturnCached_(conn_, cached_);
        }
        cached_ = nullptr;
        readerInUse_ = nullptr;
        own_.reset();
    }

  private:
    friend class KTVFSFSDB;
    KTVFSFSDB* db_ = nullptr;
    sqlite3* conn_ = nullptr;
    sqlite3_stmt* cached_ = nullptr;
    bool* readerInUse_ = nullptr;  // set for a statement kept on a no-wait reader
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

// One write transaction of the catalogue, begun in the constructor and ended by commit() or
// rollback() (the destructor rolls back what neither ended). Writes of the catalogue run on its
// writer connection: writers that come while one writes join its batch, each its part under a
// savepoint of its own, and one commit and one sync of the log serve the batch (the writer that
// finds none of the batch's writers behind it commits). Meanwhile every take of the pool by the
// thread gets the writer connection, so that reads of the write see its rows. A scope opened
// while the thread's connection is in a transaction already joins that transaction (own() is
// false, and its commit and rollback leave the transaction to its owner). Where a transaction
// cannot begin, get() is a pooled connection without one (null: none to be had), as a plain
// take of the pool.
// Threads: used on the thread that made it; commit() blocks until the commit that holds the
//   part is made durable (a lazy scope's, KTVFSFSDBLazySync, excepted), so it also waits, with no
//   time limit, for the parts of other writers that follow it in the batch: a caller must not
//   hold, across a write, a lock that another writer's part may take.
// Errors: commit() 0; -1 (ZR_EUNSPEC) when the commit failed, which fails every part of its
//   batch (nothing of them was kept); 0 for a scope that does not own its transaction.
class KTVFSFSDBWrite {
  public:
    KTVFSFSDBWrite(KTVFSFSDB* db, const char* holder);
    ~KTVFSFSDBWrite();
    KTVFSFSDBWrite(const KTVFSFSDBWrite&) = delete;
    KTVFSFSDBWrite& operator=(const KTVFSFSDBWrite&) = delete;
    sqlite3* get() const { return conn_; }
    explicit operator bool() const { return conn_ != nullptr; }
    // This scope began the transaction (or its part of a batch) and ends it.
    bool own() const { return mode_ == Mode::kSingle || mode_ == Mode::kPart; }
    int commit();
    void rollback();

  private:
    enum class Mode { kNone, kJoined, kSingle, kPart, kEnded };
    bool beginPart(sqlite3* writer);
    int endPart(bool keep);
    KTVFSFSDB* db_;
    const char* holder_;
    sqlite3* conn_ = nullptr;
    Mode mode_ = Mode::kNone;
    bool taken_ = false;  // conn_ is a take of the pool, handed back at the end
    std::shared_ptr<struct KTVFSFSDBBatch> batch_;
    const KTVFSFSDB* outerDb_ = nullptr;  // the thread's write scope before this part
    sqlite3* outerConn_ = nullptr;
    int outerTakes_ = 0;
};

// The helpers the catalogue's parts share.
namespace KTVFSFSDBInt {

// The catalogue's own folder below the shared folder: its file, derived files and music index.
inline constexpr char kDataFolder[] = ".xjdata";

// A text field as a text: "" while it holds none.
inline const char* str(const KTVFSText& text) {
    return text.get() ? text.get() : "";
}

// Binds a text parameter, copied (the text may go before the statement runs).
inline int bindText(sqlite3_stmt* stmt, int index, const char* text) {
    return sqlite3_bind_text(stmt, index, text, -1, SQLITE_TRANSIENT);
}

// Whether `path` (relative, '/'-separated) has a ".." component.
bool climbs(const char* path);

// The catalogue record behind an object of a catalogue, or null; borrowed: the object holds it.
KTVFSFSDBMetadata* recordOf(IKTObj* object);
inline KTVFSFSDBMetadata* recordOf(IKTMetadataFile* file) {
    return recordOf(static_cast<IKTObj*>(file));
}

// The calling thread's no-wait hold: the catalogue and reader connection it took in
// beginNoWaitReads, how many begins nest, and how many takes of the pool nest inside (they get
// the reader, without the pool lock). Shared by the pool's takes and the readers' begins.
struct NoWaitHold {
    const KTVFSFSDB* db = nullptr;
    sqlite3* conn = nullptr;
    int begins = 0;
    int takes = 0;
    int reader = 0;
};
extern constinit thread_local NoWaitHold t_hold;

// The calling thread's part of a batch on a catalogue's writer connection (KTVFSFSDBWrite): the
// pool's takes of the thread get that connection while it runs, and how many nest inside.
struct WritePart {
    const KTVFSFSDB* db = nullptr;
    sqlite3* conn = nullptr;
    int takes = 0;
};
extern constinit thread_local WritePart t_write;

}  // namespace KTVFSFSDBInt
