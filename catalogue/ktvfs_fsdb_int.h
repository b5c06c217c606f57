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

}  // namespace KTVFSFSDBInt
