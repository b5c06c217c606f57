// ktvfs_fsdb_tasks: the catalogue's own background tasks on the background queue. The scan walks
//   the base folder, records what the catalogue does not know yet and asks the media-task policy
//   for their media work. The move carries the derived files of the rows below a moved folder to
//   their new ids (the rows moved with the folder); the delete removes the rows below a deleted
//   folder. The child-count scan recounts the children of every folder and arms the timer of the
//   next one. At the catalogue's open, the work-version step clears the stamps of media work
//   whose version rose, so that the scan's policy asks for it again.
// Threads: doTask runs on the queue's worker; cancel, describe and getKey may come from any
//   thread while it runs (they read fields fixed at construction and an atomic flag word).
// Ownership: a task starts with one reference (its creator's) and holds one reference on its
//   catalogue until it is destroyed.
// Errors: doTask answers 0, or the last step's error (the queue does not look at it): -18
//   (ZR_ECANCELED) for a cancelled move, -10 (ZR_ENOCONN) without a connection.
// Why the scan commits in batches: one transaction per row costs a journal sync per file, and
//   one transaction for the whole walk would hold every other writer off for its whole length
//   and lose everything to a kill; a batch at a time keeps both short.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/ktobj.h"
#include "vfs/ktvfsbgqifc.h"

// The log name of a folder walk's entry type (ZRFTW_*); a folder seen after its contents
// (pre false) is "dp".
const char* KTVFSFSDB__walkTypeName(int type, bool pre);

class KTVFSFSDB;
struct zrfile_stat_s;
struct zrftw_s;
struct sqlite3;

// Brings the catalogue's media work up to the versions of KTXCODE_WORK_VERSIONS: each kind the
// table "vfs_workversion" records at a lower version (a missing row counts as 0, what builds
// before the table did) has its stamps cleared by one statement, and its new version is kept,
// all in one transaction; the policy then asks for that work again, once, as the next scan
// meets each file. A catalogue never lowers a version a newer build kept. Runs at the open, on
// its first connection. 0; -1 (ZR_EUNSPEC) when a statement failed (nothing is changed, and the
// next open tries again).
int KTVFSFSDB__updateWorkVersions(KTVFSFSDB* db, sqlite3* conn);

// Class ids of the catalogue's tasks: every one answers KTVFSFSDB_CID_BGTASK (and is then a
// KTVFSFSDBBGTask), and its own.
enum : uint32_t {
    KTVFSFSDB_CID_BGTASK = 0x38031000u,
    KTVFSFSDB_CID_BGMOVE = 0x38031004u,
    KTVFSFSDB_CID_BGSCAN = 0x38031005u,
    KTVFSFSDB_CID_BGDELETE = 0x38031006u,
};

enum : uint32_t {
    KTVFSFSDB_BGTASK_CANCELLED = 2,            // set in a task's flags by cancel
    KTVFSFSDB_PRIORITY_SCAN_DELAYED = 200000,  // the scan asking for work one held back
};

enum {
    KTVFSFSDB_SCAN_DEPTH = 96,          // folders at this depth get rows but are not entered
    KTVFSFSDB_SCAN_QUEUE_LIMIT = 5000,  // waiting tasks at which the scan stops asking
    KTVFSFSDB_SCAN_BATCH = 16384,       // entries recorded per transaction
    KTVFSFSDB_SCAN_BULK_ROWS = 1000,    // below this many rows a scan is a first one (bulk load)
    KTVFSFSDB_CHILDCOUNT_WINDOW = 10,   // objects a child-count scan reads per search
};

// The base of the catalogue's tasks. getifc answers IKTObj, KTVFSFSDB_CID_BGTASK and the
// class's own id with the task; anything else -3 (ZR_ENOENT).
class KTVFSFSDBBGTask : public KTObjImpl<IKTVFSBackgroundTask> {
  public:
    int getifc(unsigned iid, void** out) override;
    // Sets KTVFSFSDB_BGTASK_CANCELLED; a running scan stops at its next entry. 0.
    int cancel(int reason) override;
    // The class's description into buf (cut, always terminated); the full text's length.
    int describe(char* buf, int size) override;
    // The file id ("" for none).
    const char* getKey() override { return fileId_; }
    uint32_t getPriority() override { return priority_; }

    // Borrowed while the task lives.
    KTVFSFSDB* getVFS() const { return db_.get(); }
    const char* getFileID() const { return fileId_; }
    const char* getTypeName() const { return typeName_; }
    uint32_t getFlags() const { return flags_.load(); }
    bool isCancelled() const { return (flags_.load() & KTVFSFSDB_BGTASK_CANCELLED) != 0; }

  protected:
    // db referenced; fileId copied (null: none; cut to 48 characters); typeName static.
    KTVFSFSDBBGTask(KTVFSFSDB* db, uint32_t priority, const char* fileId, const char* typeName,
                    uint32_t flags);
    ~KTVFSFSDBBGTask() override = default;
    // The class's own id (0: none) and its description text.
    virtual unsigned classId() const = 0;
    virtual std::string description() const = 0;

  private:
    KTRef<KTVFSFSDB> db_;
    std::atomic<uint32_t> flags_;
    const char* typeName_;
    char fileId_[49] = {0};
    uint32_t priority_;
};

// Walks the base folder (depth limit KTVFSFSDB_SCAN_DEPTH, names beginning with "." left out
// with their subtrees, symbolic links not followed and not recorded), records every file and
// folder without a row and asks the policy for the media work each needs. At
// KTVFSFSDB_SCAN_QUEUE_LIMIT waiting tasks it stops asking but walks on, recording rows only, so
// that every row is in before any media work runs; at its end it queues a new scan at
// KTVFSFSDB_PRIORITY_SCAN_DELAYED, which asks for the rest after the queued work ran. A scan
// that meets fewer than KTVFSFSDB_SCAN_BULK_ROWS rows (a new share's first) drops the table's
// secondary indexes with its first batch and builds them at its end, cancelled or not; queries
// meanwhile answer the same, only slower.
class KTVFSFSDBBGScan : public KTVFSFSDBBGTask {
  public:
    // batchSize: entries per transaction (0 or less: KTVFSFSDB_SCAN_BATCH).
    explicit KTVFSFSDBBGScan(KTVFSFSDB* db, uint32_t priority = KTVFSBGQ_PRIORITY_SCAN,
                             int batchSize = KTVFSFSDB_SCAN_BATCH);
    int doTask() override;

  protected:
    unsigned classId() const override { return KTVFSFSDB_CID_BGSCAN; }
    std::string description() const override { return "FSDB Scan"; }

  private:
    ~KTVFSFSDBBGScan() override = default;
    static int onEntry(const char* path, const zrfile_stat_s* st, int type, zrftw_s* walk,
                       void* context);
    int entry(const char* path, const zrfile_stat_s* st, int type, zrftw_s* walk);
    // Ends the open batch (COMMIT) and, with `reopen`, begins the next.
    void endBatch(bool reopen);
    // Queues the scan that asks for the media work this one held back.
    static void queueMediaRest(KTVFSFSDB* db);

    void* conn_ = nullptr;  // the walking thread's pooled connection (sqlite3*) while it runs
    class KTVFSFSDBScanRows* rows_ = nullptr;  // how the walking thread records, while it runs
    const int batchSize_;
    bool inBatch_ = false;
    bool mediaHeld_ = false;  // the queue was full: the rest of the walk records rows only
    bool bulk_ = false;       // the indexes were dropped: they are built at the walk's end
    int batched_ = 0;
    int64_t recorded_ = 0;   // entries of the batches ended so far
    size_t rootLength_ = 0;  // length of the walk's root path
};

// The rest of a folder's move from oldId to newId: the move itself rewrote the rows below the
// folder (new ids, parents, paths, property rows) together with the rename, so no lookup ever
// meets a row that names a path gone from the disk. What is left to the queue is the disk work
// of each row whose id changed: its derived files and music index markers go to the new id.
class KTVFSFSDBBGMove : public KTVFSFSDBBGTask {
  public:
    // moved: the (old id, new id) of the rows below the folder.
    KTVFSFSDBBGMove(KTVFSFSDB* db, const char* oldId, const char* newId,
                    std::vector<std::pair<std::string, std::string>> moved = {});
    // 0; -18 (ZR_ECANCELED) when cancelled before the end.
    int doTask() override;

  protected:
    unsigned classId() const override { return KTVFSFSDB_CID_BGMOVE; }
    std::string description() const override;

  private:
    ~KTVFSFSDBBGMove() override = default;
    std::string newId_;
    std::vector<std::pair<std::string, std::string>> moved_;
};

// Removes the rows (and derived files) below a deleted folder.
class KTVFSFSDBBGDelete : public KTVFSFSDBBGTask {
  public:
    KTVFSFSDBBGDelete(KTVFSFSDB* db, const char* id);
    int doTask() override;

  protected:
    unsigned classId() const override { return KTVFSFSDB_CID_BGDELETE; }
    std::string description() const override;

  private:
    ~KTVFSFSDBBGDelete() override = default;
};

// Recounts the children of every catalogue object that is not a plain file, reading them through
// the catalogue's search a window of KTVFSFSDB_CHILDCOUNT_WINDOW at a time, stores the time it
// ended as "lastchildcountscan" in the per-disk store and schedules the next scan. Nothing
// queues the first one.
class KTVFSFSDBBGChildCountScan : public KTVFSFSDBBGTask {
  public:
    explicit KTVFSFSDBBGChildCountScan(KTVFSFSDB* db);
    int doTask() override;
    // The next scan of db after one that ended at msNow: queued at once when the last scan
    // ("lastchildcountscan") is a whole period old, else the catalogue's timer is armed for
    // the rest of the period (the whole period when there is no last scan or it lies ahead).
    // 0; -16 (ZR_EUNSUPP) without a policy; the errors of queueing or arming.
    static int scheduleNext(KTVFSFSDB* db, int64_t msNow);

  protected:
    unsigned classId() const override { return 0; }
    std::string description() const override { return "FSDB Child Count Scan"; }

  private:
    ~KTVFSFSDBBGChildCountScan() override = default;
};
