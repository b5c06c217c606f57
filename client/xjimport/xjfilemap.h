// xjfilemap: an automatic import's file map: one SQLite file per task ("QBFileMap_<task id>.db"
//   in the per-user data folder) that records, for every file and folder sent, its key, its
//   modification time and size when sent, and its id on the device; and the decision made from
//   it, file by file, whether a file still has to be sent.
// Threads: not thread-safe; the owning task serialises every call (its lock). The file may be
//   open in other processes meanwhile: SQLite waits up to 60 s for their locks.
// Ownership: the map owns its connection and statements; entries are plain values.
// Errors: -6 (ZR_EINVAL) a map already open, or no key; -6 (ZR_EINVAL) find/remove without a
//   connection; -3 (ZR_ENOENT) no such key (or a failed lookup); -1 (ZR_EUNSPEC) SQLite refused
//   (logged with its codes). No value ever becomes part of SQL text: all are bound.
// Why an index beside the table the older maps were made with: without it every lookup scans
//   the table, and a run over 50,000 unchanged files would read 50,000 x 50,000 rows; older
//   files get the index at their next open, and stay readable by older programs.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

// One row of the map. Times are ms since 1970, sizes bytes; -1 when the column is NULL.
struct QBFileMapNode {
    std::string key;
    int64_t modTime = -1;
    int64_t fileSize = -1;
    std::optional<std::string> fileID;    // the file's or folder's id on the device
    std::optional<std::string> updateID;  // read back, never written
};

// Keys whose rows a map holds read ahead at most (about 250 bytes each).
constexpr size_t QBFILEMAP_AHEAD_MAX = 65536;

enum : int {
    QBFILEMAP_PHASE_DECIDE = 1,  // before a file is sent: look only
    QBFILEMAP_PHASE_RECORD = 2,  // after it was sent without error: record it
};

class QBFileMap {
  public:
    // `taskId` names the task in log lines.
    explicit QBFileMap(std::string taskId);
    ~QBFileMap();
    QBFileMap(const QBFileMap&) = delete;
    QBFileMap& operator=(const QBFileMap&) = delete;

    // The map's file name for a task id: "QBFileMap_<id>.db" with every "+" of the id replaced
    // by "_" and every "/" by "-" (ids may be Base64).
    static std::string fileNameFor(const std::string& taskId);
    // The per-user data folder's map file for the task (the folder is made when missing); empty
    // when the data folder is unknown or cannot be made (logged).
    static std::string pathFor(const std::string& taskId);

    // Opens (creating) the file and its table and index. -6 (ZR_EINVAL) when already open.
    int load(const std::string& path);
    // Closes; with `unlink` also deletes the file. Forgets the path. A closed map: no-op.
    void close(bool unlink);
    bool isOpen() const { return db_ != nullptr; }
    const std::string& path() const { return path_; }

    // Adds a row (another row of the same key may stay; lookups take the newest).
    int put(const QBFileMapNode& node);
    // The newest row of the key into *out.
    int find(const std::string& key, QBFileMapNode* out);
    // Deletes every row of the key.
    int remove(const std::string& key);
    // remove, then put.
    int replace(const QBFileMapNode& node);
    // Reads the newest rows of those of `keys` (the entries of one listed folder) not read ahead
    // already, in one statement per 500 keys; find and check then answer the keys read from
    // memory until forgetReadAhead, a write of the key, or close. Rows of up to
    // QBFILEMAP_AHEAD_MAX keys are held: a look-ahead that would hold more starts afresh. -6
    // (ZR_EINVAL) without a connection; -1 (ZR_EUNSPEC) SQLite refused (logged; nothing is then
    // held, and every key is read on its own, as without a look-ahead).
    int lookAhead(const std::vector<std::string>& keys);
    // The same for `count` keys that the caller's own strings hold (no copy of a key held
    // already, nor of any key once the map is held whole).
    int lookAhead(const std::string_view* keys, size_t count);
    // Reads every row of the map in one statement and holds them all: find and check then
    // answer every key from memory (a key not held has no row), writes keep what is held in
    // step with the file, and lookAhead has nothing left to read, until forgetReadAhead or
    // close. A map of more than QBFILEMAP_AHEAD_MAX keys is not held whole (nothing is then
    // held; lookAhead reads as before): -7 (ZR_ERANGE). -6 (ZR_EINVAL) without a connection;
    // -1 (ZR_EUNSPEC) SQLite refused (logged; nothing held).
    // Why the whole map at once: a run over unchanged files needs the row of nearly every key,
    // and one pass over the table costs a fraction of looking each key up in the index.
    int lookAheadAll();
    bool holdsAll() const { return whole_; }
    // Drops every row read ahead (the owner's run starts or ends: the map holds no rows between
    // runs, and a run reads the rows its walks need once).
    void forgetReadAhead() {
        ahead_.clear();
        whole_ = false;
    }

    // Reads the older JSON map ("QBFileMap_<id>" beside the file, no extension) into the map
    // and renames it "QBFileMap_<id>.migrated", so that it is read once. A missing or
    // unreadable file does nothing. 0, or the first failed insert's code (the file then stays).
    int migrateJSON(const std::string& taskId);

    // The decision for one file (or folder: time and size 0): 1 when it is to be sent, 0 when
    // it is unchanged (same time and size). In QBFILEMAP_PHASE_RECORD the row is added, or
    // replaced when time or size changed. The row as it stands afterwards goes to *out when
    // given. -3 (ZR_ENOENT) without an open map ("No file DB!").
    int check(int phase, std::string_view key, int64_t modTime, int64_t size, QBFileMapNode* out);

  private:
    // Logs SQLite's codes and message for `rc` (and a corrupt file).
    void logError(int rc);
    // The lines of a row found for a key, and of a key whose time or size differ from its row's.
    void logFound(std::string_view key, const QBFileMapNode& node) const;
    void logMismatch(std::string_view key, int64_t modTime, int64_t size,
                     const QBFileMapNode& node) const;
    // A cached prepared statement, reset and cleared for new bindings; null after a failure.
    sqlite3_stmt* statement(sqlite3_stmt** slot, const char* sql);

    std::string taskId_;
    std::string path_;
    sqlite3* db_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
    sqlite3_stmt* insertWithID_ = nullptr;
    sqlite3_stmt* select_ = nullptr;
    sqlite3_stmt* delete_ = nullptr;
    // lookAhead's, one per batch size (a short batch pads its last keys with NULLs).
    sqlite3_stmt* selectMany_[3] = {};
    sqlite3_stmt* selectAll_ = nullptr;
    // Keys are looked up as they come (a row's column, a caller's text) without a copy.
    struct KeyHash {
        using is_transparent = void;
        size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
    };
    // A key read ahead: its newest row (its own key left empty: the map's key is it), none when
    // the key has no row; and that row's rowid while the rows are read.
    struct Held {
        std::optional<QBFileMapNode> row;
        int64_t rowid = -1;
    };
    std::unordered_map<std::string, Held, KeyHash, std::equal_to<>> ahead_;
    // ahead_ holds every row of the file (lookAheadAll): a key it lacks has none.
    bool whole_ = false;
    // Keeps a held key in step with a write: its row as written, none once removed, or, when
    // the write failed or the map would grow too large, no longer held.
    void heldWrite(const std::string& key, const QBFileMapNode* row, bool done);
    // Reads the rows of one statement into ahead_, each key's newest kept; SQLite's code.
    int readRows(sqlite3_stmt* stmt, bool addKeys);
};
