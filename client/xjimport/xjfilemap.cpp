// xjfilemap: the automatic import's file map over SQLite.
#include "client/xjimport/xjfilemap.h"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "core/ktiter.h"
#include "core/ktjson.h"
#include "core/ktmap.h"
#include "runtime/ktfile.h"
#include "runtime/zrdatadir.h"
#include "runtime/zrerror.h"
#include "runtime/zrlog.h"

namespace {

// Records the modification time, size and optional file id of each key in an SQLite table, and
// tells by comparison whether a file is new or changed. check asks find, which answers from the
// rows held in ahead_ or else from the table; lookAhead and lookAheadAll fill ahead_ in bulk. put
// and remove write the table first and then pass through heldWrite, so that a held row never
// outlives a write that contradicts it. load has to come before the other calls, and close ends
// the statements, the held rows and the connection together.
const char kTag[] = "AIMPORT";

// The table as older maps were made, and the index added beside it.
// clang-format off
const char kCreateTable[] = "CREATE TABLE IF NOT EXISTS filedb (  f_id VARCHAR(255),   f_modTime VARCHAR(255),   f_fileSize VARCHAR(255),   f_fileID VARCHAR(255) DEFAULT NULL,  f_updateID VARCHAR(255) DEFAULT NULL)";
// clang-format on
const char kCreateIndex[] = "CREATE INDEX IF NOT EXISTS filedb_f_id ON filedb (f_id)";
const char kInsert[] = "INSERT INTO filedb (f_id,f_modTime,f_fileSize) VALUES (?1, ?2, ?3)";
// Neither insert names f_updateID, so a new row has the column's default there, NULL, which
// textColumn reads as no value.
const char kInsertWithID[] =
    "INSERT INTO filedb (f_id,f_modTime,f_fileSize,f_fileID) VALUES (?1, ?2, ?3, ?4)";
// Several rows of a key can exist (older maps); the newest one tells.
const char kSelect[] =
    "SELECT f_modTime,f_fileSize,f_fileID,f_updateID FROM filedb WHERE f_id = ?1 "
    "ORDER BY rowid DESC LIMIT 1";
// Takes every row of the key, not just the newest; an older duplicate left behind would become the
// answer of the next lookup.
const char kDelete[] = "DELETE FROM filedb WHERE f_id=?1";
// The rows of many keys with their rowids, which tell the newest row of a key (no ORDER BY: its
// sort cost more than the search itself).
const char kSelectManyHead[] =
    "SELECT rowid,f_id,f_modTime,f_fileSize,f_fileID,f_updateID FROM filedb WHERE f_id IN (?";
// Every row, in the table's own order (no index: a pass over the table is the cheapest read).
const char kSelectAll[] =
    "SELECT rowid,f_id,f_modTime,f_fileSize,f_fileID,f_updateID FROM filedb";
// The batch sizes, each a statement parsed once per map; a shorter batch leaves its last keys
// NULL, which match no row. Several sizes, because every key bound, NULL or not, costs SQLite an
// insert into the IN list's table at each run. The last is below SQLite's oldest bound on
// parameters (999).
constexpr size_t kBatchSizes[] = {16, 128, 500};
// The last batch size counts as the largest, so kBatchSizes must stay in ascending order;
// lookAhead's search for a fitting size depends on that too.
constexpr size_t kKeysPerStatement = kBatchSizes[std::size(kBatchSizes) - 1];

// The head already ends in the first "(?", so the loop adds one parameter less than keys: 3 gives
// "(?,?,?)".
std::string selectManyStatement(size_t keys) {
    std::string sql = kSelectManyHead;
    for (size_t i = 1; i < keys; ++i) sql += ",?";
    return sql + ")";
}

// The pointer belongs to the optional's own string and is good only as long as that string is
// unchanged.
const char* orNull(const std::optional<std::string>& text) {
    return text ? text->c_str() : "(null)";
}

// A signed decimal column; -1 when NULL or not a number.
int64_t numberColumn(sqlite3_stmt* stmt, int column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
    // Empty text needs its own test: strtoll would give 0 with end on the terminator, which passes
    // the check below as a valid number.
    if (text == nullptr || *text == '\0') return -1;
    char* end = nullptr;
    // strtoll reports an overflow through errno and leaves errno alone on success, so an old value
    // would spoil a good number. "120" gives 120, "12a" gives -1 because end stops at the "a".
    errno = 0;
    const long long value = strtoll(text, &end, 10);
    return errno == 0 && *end == '\0' ? value : -1;
}

std::optional<std::string> textColumn(sqlite3_stmt* stmt, int column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
    if (text == nullptr) return std::nullopt;
    // The byte count is asked for after the text, since it describes the UTF-8 form that the text
    // call produced.
    return std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt, column)));
}

// Binds a text value (copied by SQLite).
int bindText(sqlite3_stmt* stmt, int index, std::string_view text) {
    // The copy is needed because put binds temporaries from std::to_string, which are gone before
    // the statement is stepped. The length is passed along, as a view need not end in a zero byte.
    return sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()),
                             SQLITE_TRANSIENT);
}

}  // namespace

QBFileMap::QBFileMap(std::string taskId) : taskId_(std::move(taskId)) {}

QBFileMap::~QBFileMap() {
    close(false);
}

// An id may hold characters that do not belong in a file name, above all the path separator. The
// loop starts at 10, the length of the prefix, so "a+b/c" gives "QBFileMap_a_b-c.db".
std::string QBFileMap::fileNameFor(const std::string& taskId) {
    std::string name = "QBFileMap_" + taskId;
    for (size_t i = 10; i < name.size(); ++i) {
        if (name[i] == '+') name[i] = '_';
        if (name[i] == '/') name[i] = '-';
    }
    return name + ".db";
}

// Answers an empty path when there is no data folder, and load refuses an empty path. The name is
// appended without a separator, so the folder text has to end in one.
std::string QBFileMap::pathFor(const std::string& taskId) {
    char folder[4096];
    const int rc = zrsys__getDataDir(folder, sizeof folder);
    if (rc != 0) {
        zrlog__print(kTag, 1, "[%s]No data folder for the file map: %d\n", taskId.c_str(), rc);
        return {};
    }
    return std::string(folder) + fileNameFor(taskId);
}

// The low byte of an SQLite result is its primary code: 267 (0x10b) is one of the extended forms
// of 11, SQLITE_CORRUPT. The message comes from the connection's latest error, so call this before
// any unrelated SQLite call.
void QBFileMap::logError(int rc) {
    zrlog__print(kTag, 2, "SQLERR:  %d 0x%x %s\n", rc & 0xff,
                 db_ ? sqlite3_extended_errcode(db_) : rc, db_ ? sqlite3_errmsg(db_) : "");
    if ((rc & 0xff) == SQLITE_CORRUPT)
        zrlog__print(kTag, 2, "SQLERR:  Database Corruption Detected -- Not Rebuilding!\n");
}

int QBFileMap::load(const std::string& path) {
    // A map is loaded once; only close, which clears path_, makes it ready for another load. The
    // failure paths below go through close for the same reason.
    if (db_ != nullptr || !path_.empty() || path.empty()) return ZR_EINVAL;
    path_ = path;
    zrlog__print(kTag, 8, "[%s]*** loadFileMap {\n", taskId_.c_str());
    // No connection mutex: the owner serialises every call already, and SQLite would otherwise
    // take it again for every column read.
    const int rc = sqlite3_open_v2(path.c_str(), &db_,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                   nullptr);
    if (rc != SQLITE_OK || db_ == nullptr) {
        zrlog__print(kTag, 2, "DB Open [%s] Failed\n", path.c_str());
        logError(rc);
        // SQLite usually hands out a connection even when the open fails, and it must be closed
        // like any other.
        close(false);
        return ZR_EUNSPEC;
    }
    // Another connection's lock is waited for up to 60 seconds instead of failing the statement at
    // once.
    sqlite3_busy_timeout(db_, 60000);
    for (const char* sql : {kCreateTable, kCreateIndex}) {
        const int done = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
        if (done != SQLITE_OK) {
            logError(done);
            close(false);
            return ZR_EUNSPEC;
        }
    }
    zrlog__print(kTag, 8, "[%s]*** }\n", taskId_.c_str());
    return 0;
}

void QBFileMap::close(bool unlink) {
    // Statements go before the connection: sqlite3_close_v2 keeps a connection alive in the
    // background while any of them is left. Slots never prepared are null, which sqlite3_finalize
    // accepts.
    for (sqlite3_stmt** stmt : {&insert_, &insertWithID_, &select_, &delete_, &selectMany_[0],
                                &selectMany_[1], &selectMany_[2], &selectAll_}) {
        sqlite3_finalize(*stmt);
        *stmt = nullptr;
    }
    forgetReadAhead();
    if (db_ != nullptr) {
        sqlite3_close_v2(db_);
        db_ = nullptr;
        zrlog__print(kTag, 8, "[%s]Closed DB: '%s'\n", taskId_.c_str(), path_.c_str());
    }
    if (unlink && !path_.empty()) {
        KTFile__unlink(path_.c_str());
        zrlog__print(kTag, 8, "[%s]Unlinked DB: '%s'\n", taskId_.c_str(), path_.c_str());
    }
    // Cleared last, because the log lines and the unlink above still need it. A second close finds
    // nothing to do.
    path_.clear();
}

// Prepares the SQL on first use and keeps it in the slot until close. Answers null without a
// connection or when the SQL does not compile; callers turn that into their own error.
sqlite3_stmt* QBFileMap::statement(sqlite3_stmt** slot, const char* sql) {
    if (db_ == nullptr) return nullptr;
    if (*slot == nullptr) {
        const int rc = sqlite3_prepare_v2(db_, sql, -1, slot, nullptr);
        if (rc != SQLITE_OK) {
            logError(rc);
            return nullptr;
        }
    }
    // A statement that has been stepped must be reset before it takes new values. Clearing the
    // bindings turns the parameters a shorter batch leaves unused into NULL, so that no key of an
    // earlier batch is searched again.
    sqlite3_reset(*slot);
    sqlite3_clear_bindings(*slot);
    return *slot;
}

// Only appends: a row the key already has stays in the table, hidden behind the new one by its
// lower rowid. Use replace for a key that may have a row. node.updateID is logged but not stored.
int QBFileMap::put(const QBFileMapNode& node) {
    if (node.key.empty()) return ZR_EINVAL;
    sqlite3_stmt* stmt =
        node.fileID ? statement(&insertWithID_, kInsertWithID) : statement(&insert_, kInsert);
    // This value stands when no statement could be had, so the write counts as failed without a
    // step.
    int rc = SQLITE_MISUSE;
    if (stmt != nullptr) {
        bindText(stmt, 1, node.key);
        bindText(stmt, 2, std::to_string(node.modTime));
        bindText(stmt, 3, std::to_string(node.fileSize));
        if (node.fileID) bindText(stmt, 4, *node.fileID);
        rc = sqlite3_step(stmt);
        sqlite3_reset(stmt);
    }
    const bool done = rc == SQLITE_DONE;
    if (!done && stmt != nullptr) logError(rc);
    // Called for failed writes as well, since the held answer for the key can then no longer be
    // relied on.
    heldWrite(node.key, &node, done);
    zrlog__print(kTag, 17,
                 done ? "[%s]Inserted into DB: '%s',%lld,%lld,'%s','%s'\n"
                      : "[%s]Failed inserting into DB: '%s',%lld,%lld,'%s','%s'\n",
                 taskId_.c_str(), node.key.c_str(), static_cast<long long>(node.modTime),
                 static_cast<long long>(node.fileSize), orNull(node.fileID), orNull(node.updateID));
    return done ? 0 : ZR_EUNSPEC;
}

// A null row stands for a removal. While the whole table is held, the write is mirrored here, and
// a removed key stays as an entry without a row.
void QBFileMap::heldWrite(const std::string& key, const QBFileMapNode* row, bool done) {
    if (!whole_ || !done || (ahead_.size() >= QBFILEMAP_AHEAD_MAX && !ahead_.count(key))) {
        // Not held now: the next lookup of the key reads the file. A map no longer held whole
        // reads the file for every key it does not hold.
        ahead_.erase(key);
        whole_ = false;
        return;
    }
    Held& held = ahead_[key];
    // SQLite gives the rowid of the connection's latest insert, so this has to run before another
    // put.
    held.rowid = row ? sqlite3_last_insert_rowid(db_) : -1;
    if (!row) {
        held.row.reset();
        return;
    }
    held.row = *row;
    // The key is already the key of ahead_, so the held row carries no second copy; find puts it
    // back into the node it hands out.
    held.row->key.clear();
    held.row->updateID.reset();  // never written
}

// Looks first among the held keys, where an entry without a row means "known to be absent", and
// reads the table only when neither that nor whole_ settles the question. A failed query is logged
// and answered like a missing row. out may be null, and is written only on success.
int QBFileMap::find(const std::string& key, QBFileMapNode* out) {
    if (db_ == nullptr || key.empty()) return ZR_EINVAL;
    QBFileMapNode node;
    if (auto known = ahead_.find(key); known != ahead_.end()) {
        if (!known->second.row) {
            zrlog__print(kTag, 17, "[%s]Not found in DB: '%s'\n", taskId_.c_str(), key.c_str());
            return ZR_ENOENT;
        }
        node = *known->second.row;
        node.key = key;
    } else if (whole_) {
        zrlog__print(kTag, 17, "[%s]Not found in DB: '%s'\n", taskId_.c_str(), key.c_str());
        return ZR_ENOENT;
    } else {
        sqlite3_stmt* stmt = statement(&select_, kSelect);
        if (stmt == nullptr) return ZR_ENOENT;
        bindText(stmt, 1, key);
        const int rc = sqlite3_step(stmt);
        if (rc != SQLITE_ROW) {
            if (rc != SQLITE_DONE) logError(rc);
            sqlite3_reset(stmt);
            zrlog__print(kTag, 17, "[%s]Not found in DB: '%s'\n", taskId_.c_str(), key.c_str());
            return ZR_ENOENT;
        }
        node.key = key;
        node.modTime = numberColumn(stmt, 0);
        node.fileSize = numberColumn(stmt, 1);
        node.fileID = textColumn(stmt, 2);
        node.updateID = textColumn(stmt, 3);
        // Comes after the columns are copied, because the reset ends the life of SQLite's text
        // pointers. Without it the statement would stay on its row and keep its read lock on the
        // file.
        sqlite3_reset(stmt);
    }
    logFound(key, node);
    if (out != nullptr) *out = std::move(node);
    return 0;
}

void QBFileMap::logFound(std::string_view key, const QBFileMapNode& node) const {
    // Asked before the arguments are built, as this runs for every file found and the line is
    // seldom wanted at this level.
    if (zrlog__wanted(17))
        zrlog__print(kTag, 17, "[%s]Found in DB: '%.*s' --> '%.*s',%lld,%lld,'%s','%s'\n",
                     taskId_.c_str(), int(key.size()), key.data(), int(key.size()), key.data(),
                     static_cast<long long>(node.modTime), static_cast<long long>(node.fileSize),
                     orNull(node.fileID), orNull(node.updateID));
}

void QBFileMap::logMismatch(std::string_view key, int64_t modTime, int64_t size,
                            const QBFileMapNode& node) const {
    // The row's key is the key looked up (a row read ahead holds none of its own).
    zrlog__print(kTag, 17, "[%s]Mismatch: '%.*s',%lld,%lld != '%.*s',%lld,%lld\n",
                 taskId_.c_str(), int(key.size()), key.data(), static_cast<long long>(modTime),
                 static_cast<long long>(size), int(key.size()), key.data(),
                 static_cast<long long>(node.modTime),
                 static_cast<long long>(node.fileSize));
}

int QBFileMap::lookAhead(const std::vector<std::string>& keys) {
    const std::vector<std::string_view> views(keys.begin(), keys.end());
    return lookAhead(views.data(), views.size());
}

// Enters every key not yet held as "no row" and lets readRows fill in those the table has. What
// stays empty is a known absence, so later lookups of these keys need no read either way.
int QBFileMap::lookAhead(const std::string_view* keys, size_t count) {
    if (db_ == nullptr) {
        forgetReadAhead();
        return ZR_EINVAL;
    }
    if (whole_) return 0;
    // All held keys go at once when the sum passes the limit. count includes duplicates and keys
    // already held, so this can come earlier than strictly needed.
    if (ahead_.size() + count > QBFILEMAP_AHEAD_MAX) ahead_.clear();
    std::vector<std::string_view> unread;
    unread.reserve(count);
    for (size_t i = 0; i < count; ++i)
        if (ahead_.find(keys[i]) == ahead_.end()) {
            // Entering the key right away also takes care of duplicates: its second occurrence is
            // found and not read again.
            ahead_.try_emplace(std::string(keys[i]));
            unread.push_back(keys[i]);
        }
    static const std::string kSelectMany[] = {selectManyStatement(kBatchSizes[0]),
                                              selectManyStatement(kBatchSizes[1]),
                                              selectManyStatement(kBatchSizes[2])};
    // With 620 unread keys the first round takes 500. The second has 120 left and picks the
    // statement for 128, whose last 8 parameters stay NULL. The size search ends because batch is
    // never above the last size.
    for (size_t first = 0; first < unread.size(); first += kKeysPerStatement) {
        const size_t batch = std::min(kKeysPerStatement, unread.size() - first);
        size_t size = 0;
        while (kBatchSizes[size] < batch) ++size;
        sqlite3_stmt* stmt = statement(&selectMany_[size], kSelectMany[size].c_str());
        int rc = stmt == nullptr ? SQLITE_ERROR : SQLITE_OK;
        for (size_t i = 0; rc == SQLITE_OK && i < batch; ++i)
            rc = bindText(stmt, int(i + 1), unread[first + i]);
        // One statement reads the whole batch, so a batch is one read of the file.
        if (rc == SQLITE_OK) rc = readRows(stmt, false);
        if (stmt != nullptr) sqlite3_reset(stmt);
        if (rc != SQLITE_DONE) {
            // The keys of this call are held as "no row" and might have one.
            ahead_.clear();
            logError(rc);
            return ZR_EUNSPEC;
        }
    }
    return 0;
}

int QBFileMap::lookAheadAll() {
    forgetReadAhead();
    sqlite3_stmt* stmt = statement(&selectAll_, kSelectAll);
    if (stmt == nullptr) return db_ == nullptr ? ZR_EINVAL : ZR_EUNSPEC;
    const int rc = readRows(stmt, true);
    sqlite3_reset(stmt);
    if (rc == SQLITE_DONE) {
        // Set only after the last row was read: from here on a key that is not held counts as
        // absent, so after a partial read recorded files would look new.
        whole_ = true;
        return 0;
    }
    ahead_.clear();
    // This is readRows' sign for more keys than may be held, not a fault of the database, so it is
    // not logged; lookups go on reading the file.
    if (rc == SQLITE_FULL) return ZR_ERANGE;
    logError(rc);
    return ZR_EUNSPEC;
}

// Steps to the end and answers SQLite's last result, SQLITE_DONE when all rows were read. Without
// addKeys it fills only entries that lookAhead made; with it each new key gets an entry, up to the
// limit.
int QBFileMap::readRows(sqlite3_stmt* stmt, bool addKeys) {
    for (;;) {
        const int rc = sqlite3_step(stmt);
        if (rc != SQLITE_ROW) return rc;
        const auto* key = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
        if (key == nullptr) continue;
        const std::string_view name(key, size_t(sqlite3_column_bytes(stmt, 1)));
        auto slot = ahead_.find(name);
        if (slot == ahead_.end()) {
            if (!addKeys) continue;
            // More keys than are held at most: the caller holds none.
            if (ahead_.size() >= QBFILEMAP_AHEAD_MAX) return SQLITE_FULL;
            slot = ahead_.try_emplace(std::string(name)).first;
        }
        const int64_t rowid = sqlite3_column_int64(stmt, 0);
        // The highest rowid wins in whatever order the rows arrive: after row 7 of a key, row 3 is
        // skipped, and after row 3, row 7 overwrites it. That is the same choice as the single-key
        // query makes.
        if (rowid < slot->second.rowid) continue;
        Held& held = slot->second;
        held.rowid = rowid;
        QBFileMapNode& node = held.row ? *held.row : held.row.emplace();
        node.modTime = numberColumn(stmt, 2);
        node.fileSize = numberColumn(stmt, 3);
        node.fileID = textColumn(stmt, 4);
        node.updateID = textColumn(stmt, 5);
    }
}

// Removing a key without rows still succeeds, as SQLite finishes the statement normally; ZR_ENOENT
// here means that the statement failed. replace depends on this.
int QBFileMap::remove(const std::string& key) {
    if (db_ == nullptr || key.empty()) return ZR_EINVAL;
    sqlite3_stmt* stmt = statement(&delete_, kDelete);
    int rc = SQLITE_MISUSE;
    if (stmt != nullptr) {
        bindText(stmt, 1, key);
        rc = sqlite3_step(stmt);
        sqlite3_reset(stmt);
        if (rc != SQLITE_DONE) logError(rc);
    }
    const bool done = rc == SQLITE_DONE;
    heldWrite(key, nullptr, done);
    zrlog__print(kTag, 17, done ? "[%s]Removed from DB: '%s'\n" : "[%s]Not removed from DB: '%s'\n",
                 taskId_.c_str(), key.c_str());
    return done ? 0 : ZR_ENOENT;
}

// The remove and the put are two separate writes. When the put fails, the key is left without a
// row, and the next check answers 1 for it.
int QBFileMap::replace(const QBFileMapNode& node) {
    const int rc = remove(node.key);
    if (rc != 0) return rc;
    return put(node);
}

// Answers 1 for a new or changed file, 0 for an unchanged one and a negative code without a
// database. Only the record phase writes. With a recorded time of 100 and size of 5, asking for
// 100 and 5 gives 0, and 100 and 6 gives 1.
int QBFileMap::check(int phase, std::string_view key, int64_t modTime, int64_t size,
                     QBFileMapNode* out) {
    if (db_ == nullptr) {
        zrlog__print(kTag, 1, "[%s]No file DB!\n", taskId_.c_str());
        return ZR_ENOENT;
    }
    // A decision alone on a key read ahead compares the held row in place: a run over unchanged
    // files asks this once per file and walk, and a copy of the row costs more than the rest.
    if (phase == QBFILEMAP_PHASE_DECIDE && out == nullptr) {
        if (auto known = ahead_.find(key); known != ahead_.end()) {
            if (!known->second.row) {
                zrlog__print(kTag, 17, "[%s]Not found in DB: '%.*s'\n", taskId_.c_str(),
                             int(key.size()), key.data());
                return 1;
            }
            const QBFileMapNode& held = *known->second.row;
            logFound(key, held);
            if (held.modTime == modTime && held.fileSize == size) return 0;
            logMismatch(key, modTime, size, held);
            return 1;
        }
        if (whole_) {
            zrlog__print(kTag, 17, "[%s]Not found in DB: '%.*s'\n", taskId_.c_str(),
                         int(key.size()), key.data());
            return 1;
        }
    }
    QBFileMapNode node;
    if (find(std::string(key), &node) != 0) {
        // The caller's values make up the node, so out is filled for an unknown file too, whatever
        // the phase.
        node = QBFileMapNode{std::string(key), modTime, size, std::nullopt, std::nullopt};
        if (phase == QBFILEMAP_PHASE_RECORD) {
            const int rc = put(node);
            if (rc != 0)
                zrlog__print(kTag, 1, "[%s]File DB node collision '%s': %d\n", taskId_.c_str(),
                             node.key.c_str(), rc);
        }
        if (out != nullptr) *out = std::move(node);
        return 1;
    }
    int send = 0;
    // The test is for any difference, not for a newer time: a file restored from 200 back to 150
    // counts as changed.
    if (node.modTime != modTime || node.fileSize != size) {
        logMismatch(key, modTime, size, node);
        send = 1;
        if (phase == QBFILEMAP_PHASE_RECORD) {
            // Only time and size are overwritten, so a file id from the old row goes along into
            // the new one.
            node.modTime = modTime;
            node.fileSize = size;
            replace(node);
        }
    }
    // After a change the phases differ in what out holds: the new time and size when recording,
    // the recorded old ones when only deciding.
    if (out != nullptr) *out = std::move(node);
    return send;
}

// Takes over the entries of an older JSON map in the database's folder. Needs a loaded map. A
// missing or unreadable JSON file answers 0 and is left as it is.
int QBFileMap::migrateJSON(const std::string& taskId) {
    if (path_.empty()) return ZR_EINVAL;
    // "/data/x.db" gives "/data/". For a path without a slash, npos + 1 wraps to 0 and the folder
    // is empty.
    const std::string folder = path_.substr(0, path_.rfind('/') + 1);
    std::string name = fileNameFor(taskId);
    name.resize(name.size() - 3);  // the older map has no extension
    const std::string jsonPath = folder + name;
    std::ifstream in(jsonPath, std::ios::binary);
    if (!in) return 0;
    std::ostringstream text;
    text << in.rdbuf();
    const std::string body = text.str();
    KTMap* top = nullptr;
    if (KTJSONParser__parseString(&top, body.c_str(), static_cast<int>(body.size())) < 0 ||
        top == nullptr)
        return 0;
    KTRef<KTMap> map(top);
    zrlog__print(kTag, 8, "[%s]*** migrateJSONFileMap {\n", taskId_.c_str());
    KTRef<IKTIter> files;
    int rc = 0;
    if (map->getTyped("files", KTTYPE_IID_IKTITER, reinterpret_cast<void**>(files.put())) == 0) {
        for (;;) {
            // Set anew in each round, because getNext receives its address and may change it.
            unsigned tag = KTTYPE_IID_IKTMAP;
            void* item = nullptr;
            if (files->getNext(&tag, &item) != 0) break;
            if (item == nullptr) continue;
            // The void pointer came from an IKTMap, so it goes back to that type first; a direct
            // cast to KTMap could give a wrong address.
            KTRef<KTMap> file(static_cast<KTMap*>(static_cast<IKTMap*>(item)));
            const char* id = file->getString("id");
            const char* modTime = file->getString("modTime");
            const char* size = file->getString("fileSize");
            const char* fileID = file->getString("fileID");
            zrlog__print(kTag, 8, "[%s]*** [%s] [%s] [%s] [%s]\n", taskId_.c_str(),
                         id ? id : "NULL", modTime ? modTime : "NULL", size ? size : "NULL",
                         fileID ? fileID : "NULL");
            if (id == nullptr || modTime == nullptr || size == nullptr) continue;
            QBFileMapNode node{id, strtoll(modTime, nullptr, 10), strtoll(size, nullptr, 10),
                               fileID ? std::optional<std::string>(fileID) : std::nullopt,
                               std::nullopt};
            const int put = this->put(node);
            // The first error is kept for the answer while the remaining entries are still tried.
            if (put != 0 && rc == 0) rc = put;
        }
    }
    zrlog__print(kTag, 8, "[%s]*** }\n", taskId_.c_str());
    // The rename keeps the next call from importing again, so it waits until every put succeeded.
    // After a failure the file keeps its name and a later call repeats all entries; the second
    // rows this makes do no harm to lookups, where the newest row tells.
    if (rc == 0) KTFile__rename(jsonPath.c_str(), (jsonPath + ".migrated").c_str());
    return rc;
}
