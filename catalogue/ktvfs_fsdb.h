// ktvfs_fsdb: the catalogue VFS of one shared folder: the VFS (IKTVFS with catalogue records as
//   its objects) and its faces, lookups by path, virtual path and id, the operations on the
//   files below the base folder, object creation (with the filing of uploads), move, copy and
//   delete; its SQLite database ".xjdata/xjdb" (tables, versions, upgrades, data migration,
//   rebuild), the pool of at most five connections to it (and up to eight reader connections
//   for lookups that must not wait, see beginNoWaitReads, and one writer connection on which the
//   catalogue's own writes run in batches, see KTVFSFSDBWrite), SQL logging, and the paths of
//   derived media files under ".xjdata/tn/". The database runs with a write-ahead log ("xjdb-wal"
//   and its index "xjdb-shm" beside it), so that lookups never wait on a writer.
// Threads: every method may be called from any thread. dbGetConn_ blocks while all five
//   connections are busy or a rebuild waits for them; the data migration runs on the worker pool.
//   The open-streams lists have their own locks, never held while a stream closes.
// Ownership: KTVFSFSDB__new gives one reference to the creator; the migration job holds one
//   while it is queued or runs, a queued background move one, an armed child-count timer one
//   (removed at shutdown). Pooled connections are borrowed from dbGetConn_ until the same
//   thread hands them back with dbReleaseConn_ (KTVFSFSDBConn does both). Objects handed out carry
//   one reference for the caller.
// Errors: 0 on success; -3 (ZR_ENOENT) a missing base folder or object, -6 (ZR_EINVAL) a base
//   that is no folder or a name that would leave the shared folder, -9 (ZR_EBUSY) lookups during
//   shutdown, -10 (ZR_ENOCONN) no connection to be had, -16 (ZR_EUNSUPP) an operation this
//   catalogue cannot do, -23 (ZR_EEXIST) an existing target, -27 (ZR_EROFS) the catalogue runs on
//   an empty in-memory database, -28 (ZR_ENAMETOOLONG) a path that does not fit, -1 (ZR_EUNSPEC) a
//   failed statement (logged "SQLERR:").
// Why names are checked here as well as in the file API: the catalogue is reached by several
//   callers (file API, file server, media tasks), and a name from any of them must never lead
//   outside the shared folder or into ".xjdata".
// Kept rows: a lookup by id on an event loop's no-wait reader keeps the row it read (the row's
//   columns and its "linkref" value) in one store the catalogue's readers share, at most
//   KTVFSFSDB_ROWS_KEPT rows, and any reader takes it again without SQLite while no write has been
//   committed to the file since it was read. Every connection of the process
//   to the file counts its commits (SQLite's write-ahead-log hook, called once a commit is
//   visible); a kept row is used only while that count is still the one read before the row was,
//   and only on a connection in no transaction. The rows go when the readers close (shutdown,
//   rebuild). Nothing else writes the file: it lives in the account's private data folder, and
//   only this module opens it.
// Why a pool re-entrant per thread: one catalogue operation often calls another that needs the
//   database too; they share one connection and its transaction instead of waiting on themselves.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/ktobj.h"
#include "core/ktproperties.h"
#include "vfs/ktmetaapi.h"
#include "vfs/ktsvcmuxifc.h"
#include "vfs/ktvfs_em.h"
#include "vfs/ktvfsbgqifc.h"
#include "vfs/ktvfsdiag.h"
#include "vfs/ktvfsdownloadifc.h"
#include "vfs/ktvfsgeneric.h"

struct zrtp_s;
struct zrmutex_s;
struct zrevent_s;
struct KTFile_stat_s;
struct KTFile_identity_s;
struct KTFileRoot_s;
struct sqlite3;
struct sqlite3_stmt;
struct KTVFSFSDBWrites;
class KTVFSFSDB;
class KTVFSFSDBRow;
class KTVFSFSDBMetadata;
class KTVFSFSDBStream;

// Interface ids of the catalogue's own faces.
enum : uint32_t {
    KTTYPE_IID_IKTVFSFOLDERSYNCMANAGEMENT = 0x1000005bu,
    KTTYPE_IID_IKTVFSSHAREMANAGER = 0x1000005fu,
    KTTYPE_IID_IKTVFSINTERNAL = 0x3000000fu,
};

// What the catalogue keeps for itself: its data folder, and its background work.
class IKTVFSInternal : public IKTObj {
  public:
    // The base path followed by "/.xjdata" into buffer; answers that text's size with its
    // terminator (buffer null: only the size); -12 (ZR_ENOSPC) for a size not above it.
    virtual int getDataPath(char* buffer, int size) = 0;
    // Queues a scan of the whole folder. -16 (ZR_EUNSUPP) without a media-task policy.
    virtual int queueScan() = 0;
    // Removes every queued or running background task of this catalogue. -16 (ZR_EUNSUPP) without a
    // policy.
    virtual int dropQueuedWork() = 0;
};

// The folder-sync rows of older catalogues, for their migration.
class IKTVFSFolderSyncManagement : public IKTObj {
  public:
    virtual int iterateFolderSyncs(IKTIter** out) = 0;
};

// The objects that carry a "share" property.
class IKTVFSShareManager : public IKTObj {
  public:
    // Yields IKTMetadataFile objects. 0; -10 (ZR_ENOCONN) without a connection, -6 (ZR_EINVAL) a
    // statement that cannot be prepared.
    virtual int iterateSharedFiles(IKTIter** out) = 0;
};

// What a catalogue's records ask of the rest of the engine beyond their events (those go to the
// catalogue's event manager): media work for the media-task policy. Called on the thread that
// commits the record; the record is borrowed for the call.
class IKTVFSFSDBHooks {
  public:
    virtual void addFileTasks(KTVFSFSDB* db, KTVFSFSDBMetadata* record, unsigned flags) = 0;
    // Removes the queued or running media tasks of file `fileId` (null: of the whole catalogue)
    // as the policy's flags say. A policy that cannot remove answers -16 (ZR_EUNSUPP).
    virtual int removeFileTasks(KTVFSFSDB*, const char*, unsigned) { return ZR_EUNSUPP; }
    // The media work the record needs now (the policy's KTVFSBGXCODE_METADATA and _THUMBNAIL
    // bits; 0 none). A policy that cannot tell asks for none.
    virtual int getAutoTaskFlags(KTVFSFSDB*, KTVFSFSDBMetadata*) { return 0; }
    // Who may stream the catalogue's videos: 0 nobody, 2 callers outside the LAN only, 1 anyone
    // (also when the policy cannot tell).
    virtual int getStreamMode(KTVFSFSDB*) { return 1; }
    // addFileTasks that also tells how many tasks wait in the queue after its adds (*waiting is
    // left alone when nothing was queued). The number queued.
    virtual int queueFileTasks(KTVFSFSDB* db, KTVFSFSDBMetadata* record, unsigned flags,
                               int* waiting) {
        addFileTasks(db, record, flags);
        return 0;
    }

  protected:
    ~IKTVFSFSDBHooks() = default;
};

enum {
    // Catalogue flags (bit 0, lower-cased ids, is KTVFSFSDB_FLAG_LOWERCASE_IDS).
    KTVFSFSDB_FLAG_READONLY = 2,      // also set when the database came up in memory
    KTVFSFSDB_FLAG_REBUILD = 0x4000,  // the database is moved aside and built new at open

    KTVFSFSDB_POOL_SIZE = 5,
    KTVFSFSDB_ROWS_KEPT = 16384,  // rows the no-wait readers keep for lookups by id, together
    KTVFSFSDB_BUSY_TIMEOUT_MS = 60000,
    KTVFSFSDB_BULK_CHECKPOINT_FRAMES = 16384,  // a first scan's log size at which it checkpoints
    // The largest whole upload written into an empty file in place (writeIntoEmpty): its body
    // is held in memory before the write.
    KTVFSFSDB_IN_PLACE_BYTES = 65536,
    KTVFSFSDB_VERSION_STRUCTURE = 17,  // row 1 of vfs_dbversion; 17 to 255 count as current
    KTVFSFSDB_VERSION_DATA = 2,        // row 2; 2 to 255 count as current

    KTVFSFSDB_CHILDCOUNT_PERIOD_MS = 604800000,  // 7 days between child-count scans
    KTVFSFSDB_FILE_CHECK_MS = 1000,  // at most this often a take of the pool checks the file
};

// Where a catalogue announces its scans to the engine's clients: the engine sets one that posts to
// its event server; a catalogue without one keeps its announcements to itself. Called on the
// scanning thread; must not wait.
class IKTVFSFSDBAnnouncer {
  public:
    // deviceId and serviceId are null when the catalogue has none; domain names the event.
    virtual void announce(const char* deviceId, const char* serviceId, const char* domain) = 0;

  protected:
    ~IKTVFSFSDBAnnouncer() = default;
};

// What the composition root hands a catalogue.
struct KTVFSFSDBSettings {
    // The shared folder. Null or empty: vfsfsBasedir, else datadir, else ".".
    const char* basePath = nullptr;
    const char* vfsfsBasedir = nullptr;  // the property "vfsfs_basedir"
    const char* datadir = nullptr;       // the property "datadir"
    unsigned flags = 0;                  // KTVFSFSDB_FLAG_LOWERCASE_IDS, _READONLY, _REBUILD
    zrtp_s* workerPool = nullptr;  // runs the data migration; borrowed, outlives the catalogue
    const char* deviceId = "";     // this device's id, as it was when the catalogue was built
    const char* diskId = "";       // the disk's id, the value of "ktcore.disk.full"
    // The media-task policy's queue-bound half: borrowed, outlives the catalogue; null: none,
    // and then no media work is asked for and no background task queued.
    IKTVFSFSDBHooks* hooks = nullptr;
    // Where scans are announced: borrowed, outlives the catalogue; null: nowhere.
    IKTVFSFSDBAnnouncer* announcer = nullptr;
    // The background queue that runs the catalogue's own tasks (moves); referenced; may be null.
    IKTVFSBackgroundQueue* queue = nullptr;
    // The queue commands' hooks for this catalogue's files (made with the policy); referenced;
    // answered as interface 0x100000a0 while the catalogue runs; may be null.
    IKTVFSBackgroundQueueAPIHooks* queueHooks = nullptr;
    KTProperties* diskProperties = nullptr;     // the per-disk store; referenced; may be null
    KTProperties* processProperties = nullptr;  // answered by getVFSProperties; may be null
    // "childcountscanperiodms": the time from one child-count scan to the next.
    int64_t childCountScanPeriodMs = KTVFSFSDB_CHILDCOUNT_PERIOD_MS;
    // How long a take of the pool trusts that ".xjdata/xjdb" is still the file the connections
    // have open (0: every take looks); see dbGetConn_.
    int64_t fileCheckPeriodMs = KTVFSFSDB_FILE_CHECK_MS;
};

// A finalizing holder for a prepared statement (the finalizer: catalogue/ktvfs_fsdb_int.h).
struct KTVFSFSDBStmtFinalize;
using KTVFSFSDBStmt = std::unique_ptr<sqlite3_stmt, KTVFSFSDBStmtFinalize>;

// The catalogue. Its declaration runs face by face, each with the state it keeps and the files
// that implement it: first what its users call (the VFS, search and the small faces, shutdown,
// the service entry, events, the download road), then what the catalogue's own parts and the
// media tasks beside it call (operations, open streams, child-count scans, the pool, statements,
// the open procedure, the files below the base folder, rows), then the test hooks.
class KTVFSFSDB : public KTVFSGeneric,
                  public IKTVFSAdvSearchable,
                  public IKTVFSOSDetails,
                  public IKTVFSStateManagement,
                  public IKTVFSInternal,
                  public IKTVFSFolderSyncManagement,
                  public IKTServiceCommandHandler,
                  public IKTSVCMuxee,
                  public IKTVFSEventManager,
                  public IKTVFSShareManager,
                  public IKTVFSEMHolder,
                  public IKTVFSNoWaitReads,
                  public IKTVFSFileOpener,
                  public IKTVFSBriefLister {
  public:
    // ---- The object and what it was made with (ktvfs_fsdb.cpp, _vfs.cpp) ----
    // One count for every face.
    int32_t upref() override { return KTVFSGeneric::upref(); }
    int32_t dnref() override { return KTVFSGeneric::dnref(); }
    // IKTObj and IKTVFS the object; the catalogue's faces by their ids; the queue's command
    // hooks (0x100000a0) only when the catalogue has a policy that gives them; else -3 (ZR_ENOENT).
    int getifc(unsigned iid, void** out) override;
    const char* getBasePath() const { return basePath_; }
    const char* getDeviceID() const { return deviceId_.c_str(); }
    // The media-task policy, or null (none given, or let go of at shutdown).
    IKTVFSFSDBHooks* getHooks() const { return hooksActive_ ? hooks_ : nullptr; }
    // Where scans are announced (borrowed), or null.
    IKTVFSFSDBAnnouncer* getAnnouncer() const { return announcer_; }
    // The catalogue's event manager (borrowed; lives as long as the catalogue): its records post
    // their created and metadata-changed events here, on the thread that changes them.
    KTVFSEventManager* getEventManager() const { return eventManager_.get(); }
    unsigned getFlags() const { return flags_; }
    // Gives the catalogue the queue commands' hooks for its files (referenced; null: none), for
    // hooks that can only be made once the catalogue exists. They are answered as 0x100000a0
    // until shutdown, which releases them; after shutdown nothing is kept.
    void setQueueHooks(IKTVFSBackgroundQueueAPIHooks* hooks);
    bool isReadOnly() const { return readOnly_ || (flags_ & KTVFSFSDB_FLAG_READONLY); }
    void setVFSID(const char* id) { vfsId_ = id ? id : ""; }

  private:
    char basePath_[4096];
    size_t basePathLength_ = 0;
    unsigned flags_;
    KTRef<IKTVFSBackgroundQueue> queue_;
    KTRef<IKTVFSBackgroundQueueAPIHooks> queueHooks_;  // released at shutdown
    KTRef<KTProperties> diskProperties_;
    KTRef<KTProperties> processProperties_;
    KTRef<KTVFSDiag> diag_;  // the page "VFSFS-<last component>", or none
    zrtp_s* workerPool_;
    std::string deviceId_;
    std::string vfsId_;
    IKTVFSFSDBHooks* hooks_;
    IKTVFSFSDBAnnouncer* announcer_;
    std::atomic<bool> hooksActive_{true};

  public:
    // ---- IKTVFS: the VFS over the catalogue's records (ktvfs_fsdb_vfs.cpp, _lookup.cpp,
    //      _objops.cpp) ----
    const char* getVFSType() override { return "FS"; }
    // The exported service id; empty until the catalogue is exported.
    const char* getVFSID() override { return vfsId_.c_str(); }
    // The path below ctx->folder (its relative path; a start of type 3 or more walks the rows,
    // lookupVirtualPath), made canonical; a path beginning ".." or keeping a ".." component
    // answers -3 (ZR_ENOENT), as does a path with no file. The object's row is made when missing.
    int lookupPath(KTVFSContext* ctx, unsigned flags, char* name, unsigned size) override;
    // -9 (ZR_EBUSY) once shutting down, else getFileByIDInt; a plain file or folder row of the
    // catalogue's own (at or under ".xjdata", or ".xjid" at the top, as an older catalogue may
    // hold) answers -6 (ZR_EINVAL), as a name of those would, and so does the path id of either
    // name at the top that no row holds. Virtual folders, substreams, links and derived files
    // are found as before.
    int getFileByID(const char* valtoken, const char* id, unsigned flags,
                    IKTMetadataFile** out) override;
    int createObject(const char* valtoken, IKTMetadataFile* parent, const char* name, int type,
                     unsigned flags, IKTMap* properties, IKTMetadataFile** out) override;
    int copyObject(const char* valtoken, IKTMetadataFile* source,
                   IKTMetadataFile* destinationFolder, const char* name, unsigned flags,
                   IKTVFSProgressTracker* tracker, IKTMetadataFile** out) override;
    int moveObject(const char* valtoken, IKTMetadataFile* object, IKTMetadataFile* newParent,
                   const char* newName, unsigned flags, IKTVFSProgressTracker* tracker,
                   IKTMetadataFile** out) override;
    // A catalogue stream (KTVFSFSDBStream) over the object's file. -6 (ZR_EINVAL) for a foreign
    // object.
    int openStream(IKTMetadataFile* file, unsigned flags, IKTStream** out) override;
    // A whole write (offset -1) of a file (a link: its target), or of a new file named ctx->path
    // in ctx->folder (null: the root) when ctx->object is null, goes into a hidden file beside
    // it, ".<name>.xjpart-<12 hex digits>", which takes the file's place by a rename only once
    // complete: until then the file and its row stay as they were, and a new file has neither.
    // The new file comes back in ctx->object (a reference the caller drops). A failure leaves
    // nothing behind; one the process does not live to see is cleaned at the next open (the
    // names being written are noted under ".xjdata/parts"). Writes at an offset, of folders and
    // of derived files: KTVFSGeneric's, in place. -6 (ZR_EINVAL) a refused name, -23 (ZR_EEXIST) a
    // new name taken meanwhile, -17 (ZR_EACCES) a link that leads out of the shared folder, else
    // the copy's codes.
    using KTVFSGeneric::pushStream;
    int pushStream(KTVFSContext* ctx, IKTStream* source, int64_t offset, int64_t size, int reserved,
                   IKTVFSProgressTracker* tracker) override;
    int statFS(KTVFSStatFS* out) override;
    KTProperties* getVFSProperties() override;
    // Loads the property rows of every listed catalogue record not loaded yet in one query.
    IKTIter* prepareBulkResponse(IKTIter* files) override;

    // ---- IKTVFSAdvSearchable, IKTVFSOSDetails, IKTVFSInternal, IKTVFSFolderSyncManagement,
    //      IKTVFSShareManager (ktvfs_fsdb_vfs.cpp, _list.cpp, ktvfs_fsdbsearch.cpp) ----
    int advSearchFiles(KTVFSContext* ctx, const char* criteria, const char* sort, int offset,
                       int count, unsigned flags, IKTIter** out) override;
    int getRootPath(char* buf, unsigned len) override;
    int getDataPath(char* buffer, int size) override;
    int queueScan() override;
    int dropQueuedWork() override;
    int iterateFolderSyncs(IKTIter** out) override;
    int iterateSharedFiles(IKTIter** out) override;

    // ---- IKTVFSStateManagement: shutdown (ktvfs_fsdb_vfs.cpp) ----
    // Closes every open stream and lets go of the policy, the stores and the connections;
    // later getFileByID calls answer -9 (ZR_EBUSY).
    int notifyVFSShutdown() override;

  private:
    void shutdownOnce();
    // Removes this catalogue's own queued or running tasks (cancels a running one and waits).
    void removeOwnTasks();
    zrmutex_s* shutdownLock_ = nullptr;
    // Written under shutdownLock_; a lookup reads it without the lock.
    std::atomic<bool> shuttingDown_{false};
    bool shutDown_ = false;  // guarded by shutdownLock_

  public:
    // ---- IKTSVCMuxee, IKTServiceCommandHandler: the service entry (ktvfs_fsdb_vfs.cpp) ----
    // Always -16 (Unsupported).
    int handleServiceCommand(const char* serviceId, const char* command,
                             const KTRPCMethod_s* method, IKTRPCContext* context,
                             IKTRPCEnvelope* request, IKTRPCEnvelope* response) override;
    // The service entry the catalogue is exported by: it takes the catalogue's service commands,
    // its id becomes the VFS id, and it shows the "Filesystem Root Missing" message while the base
    // folder is gone.
    int setEntry(IKTSVCMuxService* entry) override;
    int clearEntry() override;

  private:
    // Posts or withdraws the entry's "Filesystem Root Missing" message as the root comes and goes.
    void noteRootMissing(bool missing);
    zrmutex_s* messageLock_ = nullptr;
    KTRef<IKTSVCMuxService> entry_;   // guarded by messageLock_
    bool rootMissingPosted_ = false;  // guarded by messageLock_

  public:
    // ---- IKTVFSEventManager, IKTVFSEMHolder: the catalogue's events (ktvfs_fsdb_vfs.cpp) ----
    int postEvent(IKTVFS* vfs, const char* parentId, const char* fileId, uint32_t mask) override;
    int addListener(const char* folderId, uint32_t mask, IKTVFSEventListener* listener) override;
    int removeListener(const char* folderId, uint32_t mask, IKTVFSEventListener* listener) override;
    int getEventManager(IKTVFSEventManager** out) override;
    // Posts the record {mask, parent, id, counters, caller} to the event manager (walking the
    // parents).
    void postVFSEvent(uint32_t mask, const char* parentId, const char* id, int64_t bytesRead = 0,
                      int64_t bytesWritten = 0, const KTRPCCaller* caller = nullptr);
    // Whether a post of a kind in `mask` would reach any listener now (see
    // KTVFSEventManager::hasListeners).
    bool wantsVFSEvents(uint32_t mask) const;
    // What a stream of `record` posts when it opens, and when it closes having read and written
    // these bytes, for the caller it served (may be null): one road for streams and direct
    // downloads, so listeners hear both alike. Nothing while no one listens (the parent id may
    // be made from the path).
    void postStreamOpened(KTVFSFSDBMetadata* record, const KTRPCCaller* caller);
    void postStreamClosed(KTVFSFSDBMetadata* record, int64_t bytesRead, int64_t bytesWritten,
                          const KTRPCCaller* caller);

  private:
    KTRef<KTVFSEventManager> eventManager_;

  public:
    // ---- IKTVFSNoWaitReads, IKTVFSFileOpener, IKTVFSBriefLister: the download road
    //      (ktvfs_fsdb_readers.cpp, _vfs.cpp, _list.cpp) ----
    // Lookups that never wait: the thread takes a free reader connection (opened on first use)
    // with one atomic exchange, no lock, and keeps it to endNoWaitReads; its takes of the pool
    // meanwhile get that reader. Only with a write-ahead log, where SQLite's readers never wait
    // on a writer. Requires: the thread holds no connection of the pool.
    int beginNoWaitReads() override;
    void endNoWaitReads() override;
    // A plain regular file below the base folder, through the open-file cache with the status
    // its lookup took (a file the cache does not keep is opened for this download alone); the
    // status handed out is the record's. -16 (ZR_EUNSUPP) for every other case (links, derived
    // resources, folders, shutdown, a failed open), which the stream road then serves or refuses
    // with its own answer and log. The notes post the stream's open and close events.
    int openForDownload(IKTMetadataFile* file, KTVFSOpenedFile* out) override;
    void noteDownloadOpened(IKTMetadataFile* file, const KTRPCCaller* caller) override;
    void noteDownloadClosed(IKTMetadataFile* file, int64_t bytesSent,
                            const KTRPCCaller* caller) override;
    int openStreamFor(IKTMetadataFile* file, unsigned flags, const KTRPCCaller* caller,
                      IKTStream** out) override;
    int openVariantFor(IKTMetadataFile* file, int kind, unsigned flags, const char* mimetype,
                       const char* options, const KTRPCCaller* caller, IKTStream** out,
                       IKTMetadataFileStreamInfo** info) override;
    int listChildrenFor(IKTMetadataFile* folder, unsigned flags, const char* sort,
                        const char* criteria, int offset, int count, const KTRPCCaller* caller,
                        IKTIter** out) override;
    // A folder record of this catalogue that lists from the disk (KTVFSFSDBMetadata::listBrief).
    int listBrief(IKTMetadataFile* folder, const std::string& below,
                  std::vector<KTVFSBriefEntry>* out) override;

  private:
    std::atomic<bool> directDownloads_{true};  // TEST_setDirectDownloads
    // A statement kept on a reader connection.
    struct ReaderStmt {
        std::string sql;
        sqlite3_stmt* stmt = nullptr;
        bool inUse = false;
    };
    struct RowKeyHash {
        using is_transparent = void;
        size_t operator()(std::string_view id) const { return std::hash<std::string_view>()(id); }
    };
    // Connections of the no-wait holds, beside the pool of five so that an event loop never
    // waits for a pooled one: one per loop thread at a time, taken by the exchange of `busy`
    // (true also while closed). conn is touched only by the one that set busy: the holder opens
    // it on first use, a close takes busy first (under poolLock_).
    struct alignas(64) LoopReader {  // a line each: the loops take theirs without sharing
        sqlite3* conn = nullptr;
        std::atomic<bool> busy{true};
        // Its kept statements, touched only by the holder of busy (no lock, as conn).
        std::vector<std::unique_ptr<ReaderStmt>> stmts;
        std::atomic<uint64_t> rowHits{0};  // written by the holder only
    };
    static constexpr int kLoopReaders = 8;
    LoopReader readers_[kLoopReaders];
    // The kept rows, in parts by file id under locks of their own (held for a look-up or an
    // insert only), so that the loops seldom meet. Shared by the readers: a loop serves any
    // file, and rows kept per reader would hold each file once per loop.
    struct alignas(64) RowPart {
        std::mutex lock;
        // By file id, all read after the count of writes was `generation`.
        std::unordered_map<std::string, std::shared_ptr<const KTVFSFSDBRow>, RowKeyHash,
                           std::equal_to<>>
            rows;
        uint64_t generation = 0;
    };
    static constexpr int kRowParts = 16;
    RowPart rowParts_[kRowParts];
    RowPart& rowPartOf(std::string_view id);
    std::atomic<bool> readersOpen_{false};  // written under poolLock_
    // Whether a lookup on `conn` may use the kept rows: the connection is this thread's no-wait
    // reader and in no transaction (its next read sees the latest commit, and it holds no
    // uncommitted write of its own). Then *generation
    // gets the count of committed writes, read before anything of the row.
    bool rowCacheUsable(sqlite3* conn, uint64_t* generation);
    // Requires rowCacheUsable. The row kept for `id` while the count is still `generation`.
    std::shared_ptr<const KTVFSFSDBRow> rowCacheFind(const char* id, uint64_t generation);
    // Requires rowCacheUsable. Keeps the row read after the count was `generation`; rows of an
    // older count go, and when the store's part for the id is full one of its rows gives way.
    void rowCacheKeep(const char* id, uint64_t generation, std::shared_ptr<const KTVFSFSDBRow> row);
    // Requires: the pool lock. Refuses new no-wait holds, waits for the running ones to end and
    // closes the readers; the open procedure opens them again (with a write-ahead log).
    void closeReadersLocked();
    void openReadersLocked();

  public:
    // ---- Catalogue operations, for the records, streams and tasks (ktvfs_fsdb_lookup.cpp,
    //      _objops.cpp, _vfs.cpp, _files.cpp) ----
    // openStream with the opener's client type text ("purpose=import" keeps modification times)
    // for the caller (may be null) its events name.
    int openStreamInt(IKTMetadataFile* file, unsigned flags, const char* clientType,
                      const KTRPCCaller* caller, IKTStream** out);
    int lookupVirtualPath(KTVFSContext* ctx, unsigned flags, char* name, unsigned size);
    // lookupPath with KTVFS_LOOKUP_EXISTING, for a path below the base folder.
    int lookupExisting(KTVFSContext* ctx, const std::string& rel, char* name, unsigned size);
    // getFileByID on the given connection (null: a pooled one when needed).
    int getFileByIDInt(const char* valtoken, const char* id, unsigned flags, IKTMetadataFile** out,
                       sqlite3* conn);
    // createObject without its refusals (derived resources are made here).
    int createObjectInt(const char* valtoken, IKTMetadataFile* parent, const char* name, int type,
                        unsigned flags, IKTMap* properties, IKTMetadataFile** out);
    // "%s/%s" of the base path and the object's relative path; buffer null: the size needed.
    int getOSPath(IKTMetadataFile* object, char* buffer, size_t size);
    // Row steps of moves and deletes. moveObjectMetadata carries the derived files and the music
    // index markers of an object whose id changed (newObject may be null; its stamps follow);
    // the background move runs it for the rows below a moved folder.
    int moveObjectMetadata(const char* oldId, const char* newId, KTVFSFSDBMetadata* newObject);
    // Gives the row of oldId the path id, parent, name and path of newPath, and moves its
    // property rows along; a row already at the new id gives way. With oldPath every row below
    // oldPath follows the same way (ids, parents and paths from its new path), and *moved (may
    // be null) gets each (old id, new id) that changed. All in one transaction. 0 or
    // -1 (ZR_EUNSPEC).
    int moveDBObjectWithPath(const char* oldId, const char* newPath, const char* oldPath = nullptr,
                             std::vector<std::pair<std::string, std::string>>* moved = nullptr);
    int moveDBObjectWithoutPath(const char* oldId, const char* newName);
    int deleteObjectBGQRecursed(const char* id);
    // Queues a task of this catalogue at `priority`; *waiting (may be null) gets the number of
    // waiting tasks after the add. 0; -9 (ZR_EBUSY) without a queue, after shutdown or when the
    // queue refuses.
    int queueTask(IKTVFSBackgroundTask* task, uint32_t priority, int* waiting);
    // Queues the removal of the rows below a deleted folder; a refusal is logged. 0 or
    // -9 (ZR_EBUSY).
    int queueBackgroundDelete(const char* id);

    // ---- Open streams and the records' holds (ktvfs_fsdb_vfs.cpp) ----
    // The open streams: the stream adds itself when opened and removes itself when closed.
    void addOpenStream(KTVFSFSDBStream* stream);
    void removeOpenStream(KTVFSFSDBStream* stream);
    size_t countOpenStreams();

  private:
    // The open streams, in lists chosen by the opening thread: every download adds and removes
    // one, mostly on the event loop that serves it, so each loop keeps to a list, a lock and a
    // cache line of its own (the lock lives in the line: locks allocated one by one sit side by
    // side and would share lines between loops). The list runs through the streams themselves
    // (no allocation); a stream remembers its list, so a close on another thread finds it. No
    // references held.
    struct alignas(64) StreamShard {
        std::mutex lock;
        KTVFSFSDBStream* first = nullptr;  // guarded by lock
        size_t count = 0;                  // guarded by lock
    };
    static constexpr int kStreamShards = 16;
    // Requires: the shard's lock, the stream in it.
    static void unlinkStreamLocked(StreamShard& shard, KTVFSFSDBStream* stream);
    StreamShard streamShards_[kStreamShards];
    // The records' references (KTVFSFSDBHold): a slot of threads holds one reference on the
    // catalogue while its count is above zero.
    friend class KTVFSFSDBHold;
    struct alignas(64) HoldSlot {
        std::atomic<int64_t> count{0};
        // Lookups by id made by this slot's threads (TEST_lookupsByID): a line of their own.
        std::atomic<uint64_t> lookups{0};
    };
    static constexpr int kHoldSlots = 16;
    HoldSlot holdSlots_[kHoldSlots];

  public:
    // ---- Child-count scans (ktvfs_fsdb_tasks.cpp) ----
    // The per-disk store (borrowed; null when none, and after shutdown, which first waits for
    // the catalogue's running task).
    KTProperties* getDiskProperties() const { return diskProperties_.get(); }
    int64_t getChildCountScanPeriodMs() const { return childCountScanPeriodMs_; }
    // Unless a child-count timer exists, arms the one-shot timer "VFSCC-<VFS id>" on the default
    // event manager to queue a child-count scan after msDelay (cut to what the manager takes).
    // The timer holds a reference on the catalogue until it is removed: when it fires, when a
    // scan is queued at once, at shutdown. 0 (also with one armed already); -16 (ZR_EUNSUPP)
    // without a policy; -9 (ZR_EBUSY) after shutdown; -3 (ZR_ENOENT) without a default manager;
    // the manager's error.
    int armChildCountTimer(int64_t msDelay);
    // Removes the child-count timer (if any) and queues a child-count scan at its own priority.
    // 0; -16 (ZR_EUNSUPP) without a policy; -9 (ZR_EBUSY) when the queue refuses.
    int queueChildCountScan();

  private:
    // Takes the child-count timer out and removes it; with `close` no timer is armed again.
    void removeChildCountTimer(bool close);
    static int onChildCountTimer(zrevent_s* event, int kind, uint32_t flags, int unused,
                                 void* pointer);
    // The armed child-count timer with a handle reference of ours; guarded by messageLock_.
    zrevent_s* childCountTimer_ = nullptr;
    bool childCountClosed_ = false;  // guarded by messageLock_: set at shutdown
    int64_t childCountScanPeriodMs_;

  public:
    // ---- Connection pool (ktvfs_fsdb.cpp; the check of the file behind it: _open.cpp) ----
    // A connection for the calling thread, or null after "%s: FAILED GETTING CONNECTION!\n"
    // (no connection can be opened, or the pool is closed). A thread that already holds one gets
    // the same again (nesting counted). Waits while a deferred rebuild is pending and others hold
    // connections (then rebuilds), and while all five are busy. A take that is not nested looks,
    // at most once per fileCheckPeriodMs, whether the database file at its path is still the one
    // the connections have open: a file put in its place (the shared folder deleted and restored
    // from a copy) is reopened as a rebuild is run, so that later writes land in it instead of
    // in the removed file. `holder` is kept, not copied:
    // pass a static text. While the catalogue runs in memory only slot 0 serves, since every
    // other connection would be an empty database of its own.
    sqlite3* dbGetConn_(const char* holder);
    // Hands a connection back (null is ignored); the slot is freed by the outermost return of
    // the thread. A connection a shutdown marked is closed here. One in no slot is ignored.
    void dbReleaseConn_(sqlite3* conn, const char* holder);
    // Closes every pooled connection and refuses all later requests; waits for holders.
    void dbCloseAll();
    // A connection to the same file outside the pool (same busy time-out); the caller closes it
    // with sqlite3_close. 0; -10 (ZR_ENOCONN) when it cannot be opened; -27 (ZR_EROFS) while
    // running in memory.
    int dbOpenStandalone(sqlite3** out);
    // Lets go of what the catalogue keeps only for speed: the kept rows, the open-file cache's
    // descriptors and contents, and the page caches of the connections nobody holds (a reader
    // in use keeps its own). Nothing is lost but time: the next lookups read again. The
    // catalogue registers it with zrmem__addQuietRelease from its construction to its
    // destruction, so that a burst of work leaves none of these at its busiest size. Any thread.
    void releaseCaches();

  private:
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
    int openConn(const char* path, sqlite3** out);
    void closeConn(sqlite3* conn);

    // The writer connection (KTVFSFSDBWrite): every write transaction this catalogue begins for
    // itself runs on it, as one part of a batch (see the gate in ktvfs_fsdb.cpp), so that its
    // page cache stays valid from one write to the next: a commit on one connection empties the
    // page caches of the file's other connections, and with writes spread over the pool every
    // write began by reading its pages again. Only the part holding the gate's turn uses it.
    friend class KTVFSFSDBWrite;
    enum WriterStmt { kBegin, kCommit, kRollback, kSavepoint, kRelease, kRollbackTo, kWriterStmts };
    // A write scope's use of the writer connection, counted as a pooled connection in use (a
    // rebuild, reopen or shutdown waits for it to end). The writer connection, opened on first
    // use; null when the pool is closed or it cannot be opened. When the thread holds a pooled
    // connection in a transaction, that one instead in *held (its take counted, to be handed
    // back with dbReleaseConn_), and null.
    sqlite3* dbTakeWriter_(const char* holder, sqlite3** held);
    void dbReturnWriter_();
    // Steps one of the writer connection's transaction statements (prepared once): SQLite's code.
    // Requires: the gate's turn on it.
    int writerStep_(WriterStmt which);
    // Requires: the pool lock, no write scope on the writer. Closes it.
    void closeWriterLocked();
    sqlite3* writer_ = nullptr;                     // guarded by poolLock_
    int writerUsers_ = 0;                           // guarded by poolLock_
    sqlite3_stmt* writerStmts_[kWriterStmts] = {};  // used by the turn's holder; closed with it
    void dbShutdown(sqlite3** connVar);
    // Requires: the pool lock, and the open procedure done with `conn`, the file's only connection.
    // Makes it the pool's first connection and opens the no-wait readers.
    void dbPlaceFirstConnLocked(sqlite3* conn);
    int slotsInUseLocked() const;
    static void releaseWhenQuiet(void* self);
    // Notes the identity of the database file just opened (dbInitLocked), and whether the file at
    // the path is another one now (dbGetConn_, when the check is due). Under poolLock_.
    void rememberFileLocked();
    void checkFileLocked();
    zrmutex_s* poolLock_ = nullptr;
    zrcond_s* poolCond_ = nullptr;
    Slot slots_[KTVFSFSDB_POOL_SIZE];                            // guarded by poolLock_
    std::unordered_map<std::thread::id, ThreadRecord> threads_;  // guarded by poolLock_
    bool closed_ = false;                                        // guarded by poolLock_
    std::atomic<bool> readOnly_{false};  // written under poolLock_ by the open procedure
    // The file runs with a write-ahead log: readers never wait on a writer. Written under
    // poolLock_ by the open procedure.
    std::atomic<bool> walMode_{false};
    // The count of writes committed to the file, shared with every catalogue and connection of
    // the process on it; never freed (a standalone connection may outlive the catalogue).
    KTVFSFSDBWrites* writes_ = nullptr;
    std::atomic<bool> rebuildPending_{false};
    // The identity of the database file the connections have open; known only for a file on the
    // disk. All guarded by poolLock_.
    bool fileKnown_ = false;
    uint64_t fileDev_ = 0;
    uint64_t fileIno_ = 0;
    int64_t fileCheckPeriodMs_;
    int64_t msNextFileCheck_ = 0;
    bool reopenPending_ = false;

  public:
    // ---- Statements (ktvfs_fsdb.cpp) ----
    // Runs one statement without parameters on a pooled connection. -10 (ZR_ENOCONN) without a
    // connection, else as dbExecConn_.
    int dbExecute(const char* name, const char* sql, bool logErrors);
    // Logs "SQLEXEC:" and runs the text with sqlite3_exec: 0 for OK or SQLITE_DONE, else -1
    // (logged as an SQL error with logErrors; without it only corruption is noted).
    // "BEGIN IMMEDIATE" first waits its turn at the file's write gate, shared by every connection
    // of the process to the file and by the writer connection's batches, in the order the
    // writers came (at most the busy time-out); the turn passes on when the transaction ends (a
    // COMMIT or ROLLBACK here, or the pool's take ending after a failed statement ended it).
    // Writers of other processes, and statements that write without "BEGIN IMMEDIATE", wait as
    // SQLite's busy time-out lets them. "BEGIN IMMEDIATE", "COMMIT" and "ROLLBACK" are kept
    // prepared with the connection (not with a dbOpenStandalone one, which its caller closes).
    int dbExecConn_(const char* name, const char* sql, bool logErrors, sqlite3* conn);
    // Prepares the text (a failure is logged with the text): 0, or -1 (ZR_EUNSPEC) with *out empty.
    int dbPrepare_(const char* name, sqlite3* conn, const char* sql, KTVFSFSDBStmt* out);
    // A statement kept with its connection and reused (parsing costs more than most of the
    // catalogue's statements take to run). The holder resets and unbinds it when it goes. A
    // statement already in use on the connection (a nested call) is prepared afresh. 0 or
    // -1 (ZR_EUNSPEC).
    int dbPrepareCached_(const char* name, sqlite3* conn, const char* sql,
                         class KTVFSFSDBCachedStmt* out);
    void dbReturnCached_(sqlite3* conn, sqlite3_stmt* stmt);
    // Logs the statement and steps it once: 0 for OK or SQLITE_DONE, else -1 (ZR_EUNSPEC); anything
    // but SQLITE_DONE is logged as an error (with logErrors), so it serves statements without rows.
    int dbStepStmt_(const char* name, sqlite3_stmt* stmt, bool logErrors, sqlite3* conn);
    // Writes the "SQLERR:" line of the connection's last error (null: no connection); on
    // SQLITE_CORRUPT also the corruption line, and the rebuild is deferred to the next request.
    void dbLogError_(sqlite3* conn, const char* name, const char* extra);

  private:
    struct CachedEntry {
        sqlite3_stmt* stmt;
        bool inUse;
    };
    // The end of conn's write transaction (conn in autocommit again): the gate goes to the next
    // writer, and a transaction begun under KTVFSFSDBLazySync is lazy no longer.
    void dbEndWrite_(sqlite3* conn);
    zrmutex_s* cacheLock_ = nullptr;
    // Cached statements per connection, keyed by their text; guarded by cacheLock_.
    std::unordered_map<sqlite3*, std::unordered_map<std::string, CachedEntry>> cache_;
    // The connections dbOpenStandalone handed out, which their callers close with sqlite3_close
    // (so the transaction statements are not kept for them); guarded by cacheLock_. A handle
    // closed by its caller may come back as another connection's; it then parses them each time.
    std::unordered_set<sqlite3*> standalone_;
    bool isStandalone(sqlite3* conn);
    std::atomic<uint64_t> statements_{0};  // counted for the test hook

  public:
    // ---- Open procedure and data migration (ktvfs_fsdb_open.cpp; the bulk load's hold of
    //      the checkpoints: ktvfs_fsdb.cpp) ----
    // Takes the pool lock and runs dbInitLocked.
    int dbInit(bool deleteFirst, sqlite3** connVar);
    // Requires: the pool lock, held once. Closes idle connections (and *connVar, which the caller
    // holds; it is cleared), waits for the others, then opens or creates the database: tables,
    // version check and upgrades, indexes; on corruption, "no row" or "not a database" the file
    // is moved aside as "xjdb_bad" (with its journal or log) and built new once; when that
    // cannot help, or a version read fails for a passing reason, the catalogue runs on an empty
    // in-memory database. A file it keeps is then put in write-ahead-log mode (a catalogue of a
    // rollback journal turns over). Queues the data migration when the data version is old (a new
    // file gets both versions current). 0 on the file; -27 (ZR_EROFS) in memory; -1 (ZR_EUNSPEC)
    // when no connection could be placed in slot 0.
    int dbInitLocked(bool deleteFirst, sqlite3** connVar);
    // A first scan's bulk load: rows go into a table with only its key and unique constraints,
    // and each of its other indexes is then built once from the sorted rows instead of taking
    // every row at a random place. dbDropIndexes drops the indexes the open creates (none of
    // them unique) inside the caller's open write transaction; dbCreateIndexes creates the
    // missing ones, with the open's own statements, in one transaction of its own. A catalogue
    // left without them (a kill before the scan's end) gets them back at its next open, before
    // any other use. 0, or -1 (ZR_EUNSPEC) after a failed statement (dbCreateIndexes then
    // rolls back and the next open tries again).
    int dbDropIndexes(sqlite3* conn);
    int dbCreateIndexes(sqlite3* conn);
    // While held, the commits of `conn` (one first scan's, on this file) are not synced to disk
    // and leave the log's checkpoint until it holds KTVFSFSDB_BULK_CHECKPOINT_FRAMES frames
    // (about 64 MiB): the pages of the table's key, which every batch rewrites, then go to the
    // file once instead of at each batch's checkpoint, and after the release (synced again) the
    // next commit's checkpoint writes them. Held, a power cut may lose the last batches: none is
    // ever half there, and the next scan records what they held. Another connection already holding
    // is left as it is. Requires: no open transaction on conn (SQLite keeps the sync level of one).
    void dbHoldCheckpoints(sqlite3* conn, bool hold);
    // The data migration job (a worker-pool function): moves "origin"/"originid" property rows
    // into f_origin of the objects that have none yet (an object with an origin, such as a new
    // upload, keeps it and its "originid" row) and "EXIF-GPSCoordinates" rows into
    // f_latitude/f_longitude, then sets the data version. Each batch of 50 rows is read and
    // moved in one write transaction; a failed statement stops the job (the next open starts it
    // again). `arg` is the catalogue with the reference the job owns.
    static int dbInitMigrationThread(void* arg);
    // A property row the data migration moves into columns.
    struct PropertyRow {
        std::string fileId, key, value;
    };

  private:
    friend class KTVFSFSDBOpening;
    void moveAside(const char* dbFile);
    // Requires: the pool lock; `conn` the only connection. Puts the file in write-ahead-log mode
    // and notes whether it took (walMode_).
    void useWriteAheadLog(sqlite3* conn);
    void queueMigration();
    int migrateBatches(sqlite3* conn, const char* select, bool withKey,
                       const std::function<int(const PropertyRow&)>& move);
    int migrateOrigins(sqlite3* conn);
    // Whether the object of `fileId` has a row with an origin.
    bool objectHasOrigin(sqlite3* conn, const char* fileId);
    int migratePositions(sqlite3* conn);

  public:
    // ---- Files below the base folder (ktvfs_fsdb_files.cpp; an upload's beside-file:
    //      _objops.cpp) ----
    // Every relative path is refused with -6 (ZR_EINVAL) when it is absolute or holds a ".."
    // component, so that no call of these leaves the base folder.
    // Opens the file (KTSTREAM_O_* flags, permission bits `mode`) so that no symbolic link leads
    // out of the base folder; a missing parent is made for a write. A plain read may be served
    // from the base folder's open-file cache (runtime/ktfile.h); `seen`, the status of the file
    // the caller has just taken, spares the cache its own look. Without `named` the stream
    // answers no file name (for a stream only the catalogue's own stream wraps, which answers
    // its own): every download would copy the path for nothing.
    int osOpenStream(IKTStream** out, const char* relPath, unsigned flags, unsigned mode,
                     const KTFile_identity_s* seen = nullptr, bool named = true);
    // Renames without ever replacing an existing target (-23 (ZR_EEXIST)); the one exception is a
    // target that is the same file (a change of letter case on a folding file system). This and the
    // removals below drop what the open-file cache holds of the paths.
    int osRename(const char* oldPath, const char* newPath);
    int osCopyFile(const char* source, const char* destination);
    // Deletes exactly the named file ('*' is a name character).
    int osUnlink(const char* relPath);
    int osRmdir(const char* relPath, bool recursive);
    int osTruncate(const char* relPath, int64_t length);
    // ms since 1970; null: now.
    int osUtimes(const char* relPath, const int64_t* msTimes);
    // Makes the folder `relPath` below the base folder and its missing parents; -23 (ZR_EEXIST)
    // when it exists already.
    int osMkdir(const char* relPath, unsigned mode);
    // Writes ".xjdata/tn/" + lower(I0I1) + "/" + lower(I2I3) + "/" + lower(I4I5) + "/" + the rest
    // of the id + "___" (relative to the base folder) and answers its length; the caller appends
    // "TN-126", "TN-640", "PV" or "TS". With create the folders are made (failures ignored).
    // -1 (ZR_EUNSPEC) when the buffer cannot hold the prefix with 20 bytes to spare.
    int getTNPathPrefix(char* buffer, size_t size, const char* id, bool create);
    // Status of the file at `relPath` below the base folder ("." the base itself). 0;
    // -3 (ZR_ENOENT) missing.
    int osStat(const char* relPath, KTFile_stat_s* out);
    // Whether the base folder and its data folder are both there now. While either is away (a
    // folder moved or deleted, a disk unplugged from under its mount point) a file missing below
    // the base says nothing of the file itself, and its row must not be taken for a removed one.
    bool isRootPresent() const;
    // Drops what the open-file cache holds of `relPath` and below it: for a path the catalogue
    // learns is gone, so that its space is not held.
    void forgetOpen(const char* relPath);

  private:
    // The full path of a relative one, or -6 (ZR_EINVAL) when it would leave the base folder.
    // With `confine` (a change is coming) also -17 (ZR_EACCES) when a symbolic link below the base
    // folder leads the path (its last component too with `followLast`) out of the folder; then
    // `real` (may be null) gets what the path resolved to after the base's resolved path
    // ("/a/b"; "" for the base itself, or when the path is not there and a parent was resolved).
    int fullPath(const char* relPath, std::string* out, bool confine = false,
                 bool followLast = false, std::string* real = nullptr) const;
    // The path below the base folder that relPath names with its symbolic links followed:
    // -17 (ZR_EACCES) when that leads out of the folder, -3 (ZR_ENOENT) when nothing is there,
    // -6 (ZR_EINVAL) for no regular file.
    int realBelowBase(const char* relPath, std::string* out) const;
    // Writes the source into a new hidden file beside `target` (both relative paths), then
    // renames it to `target`, over the file there with `replace`, else only to a free name.
    // 0 once the content is in place; else the beside-file is gone.
    int writeBeside(const std::string& target, bool replace, IKTStream* source, const char* fileId,
                    int64_t size, IKTVFSProgressTracker* tracker);
    // Writes the whole source (`size` bytes, at most KTVFSFSDB_IN_PLACE_BYTES) into the file at
    // `target` when that is empty and has no other name, as the file createFile made is: the
    // body is read whole first and written in one call, and a failed write leaves the file
    // empty again. -34 (ZR_ENOTEMPTY) when the file is not such a one (the source is untouched);
    // else 0 once the content is in place, or the code of the read or the write. `asItStands`:
    // `target` is taken as the file's real path only if no link lies on the way (one leads to
    // ZR_ENOTEMPTY), and what is there now is opened without waiting on it.
    int writeIntoEmpty(const std::string& target, IKTStream* source, const char* fileId,
                       int64_t size, IKTVFSProgressTracker* tracker, bool asItStands = false);
    // Removes the beside-files that uploads noted and did not live to finish. At open.
    void removeLeftoverUploads();
    // fullPath without confine into `buf` (ZRPATH_MAX bytes), for the calls every download
    // makes: no allocation. 0; -6 (ZR_EINVAL) as fullPath, and for a path longer than the buffer,
    // which no call of the file system would take either.
    int joinPath(const char* relPath, char* buf, size_t size) const;
    void dbPath(char* out, size_t size) const;
    // The shared folder kept open for the opens below it (one open of the folder for the
    // catalogue's life instead of one per file); null: each open opens the folder by its path.
    KTFileRoot_s* baseRoot_ = nullptr;

  public:
    // ---- Rows (ktvfs_fsdb_lookup.cpp, ktvfs_fsdb.cpp) ----
    // Loads the record's row by its id: 0 found (loaded into the record), -3 (ZR_ENOENT) no row,
    // -1 (ZR_EUNSPEC) an SQL error, -10 (ZR_ENOCONN) no connection.
    int dbLazyLoadFile(KTVFSFSDBMetadata* record);
    // Makes sure the origin record of `origin` exists (id "o." and the hashed origin, type 102,
    // no path). 0 or -1 (ZR_EUNSPEC).
    int ensureOriginRecord(sqlite3* conn, const char* origin);

    // ---- Test hooks ----
    // Test hooks: slots in use, and whether a rebuild waits; lookups by id answered from a kept
    // row (read while no lookup runs); lookups by id.
    int TEST_slotsInUse();
    uint64_t TEST_rowCacheHits() const;
    // Lookups by id (getFileByID) made so far, by every thread.
    uint64_t TEST_lookupsByID() const;
    bool TEST_rebuildPending() const { return rebuildPending_; }
    // Commits made so far on every connection (each one a sync of the log).
    uint64_t TEST_commits() const;
    // The file's write gate: writers waiting now; waits begun and given up so far (all
    // catalogues on the file together).
    int TEST_gateWaiting() const;
    uint64_t TEST_gateWaits() const;
    uint64_t TEST_gateTimeouts() const;
    // Syncs of the log made so far for commits (all catalogues on the file together).
    uint64_t TEST_logSyncs() const;
    // Off: openForDownload declines every file, so downloads take the stream road.
    void TEST_setDirectDownloads(bool on) { directDownloads_.store(on); }
    // Statements run so far (prepared, or taken from a connection's kept ones), by every thread.
    uint64_t TEST_statements() const { return statements_.load(); }

  private:
    // Made by KTVFSFSDB__new only; the last dnref destroys.
    friend int KTVFSFSDB__new(KTVFSFSDB** out, const KTVFSFSDBSettings& settings);
    KTVFSFSDB(const char* basePath, const KTVFSFSDBSettings& settings);
    ~KTVFSFSDB() override;
};

// Builds the catalogue of settings.basePath (made absolute) and runs the open procedure, with
// the database built new when KTVFSFSDB_FLAG_REBUILD is set. 0 and *out; -27 (ZR_EROFS) and *out
// when it runs in memory (KTVFSFSDB_FLAG_READONLY is then set); -3 (ZR_ENOENT) or -6 (ZR_EINVAL)
// for a missing or non-folder base, *out null.
int KTVFSFSDB__new(KTVFSFSDB** out, const KTVFSFSDBSettings& settings);

// The live-streaming code, which lives above the catalogue: every stream open of a record is
// offered to openResource first (any answer but -16 (ZR_EUNSUPP) is final), and every shutdown
// calls stopTranscode with the catalogue going, which stops that catalogue's live transcode only.
// Installed once by the engine root before any catalogue opens; null removes it. The table is
// borrowed for the process's life.
struct KTVFSFSDBLiveHooks {
    int (*openResource)(KTVFSFSDB* db, KTVFSFSDBMetadata* object, int kind, unsigned flags,
                        IKTStream** out, const char* name, IKTMetadataFileStreamInfo** info);
    void (*stopTranscode)(KTVFSFSDB* db);
};
void KTVFSFSDB__setLiveHooks(const KTVFSFSDBLiveHooks* hooks);
const KTVFSFSDBLiveHooks* KTVFSFSDB__liveHooks();

// While one lives on a thread, the write transactions that thread begins on a catalogue commit
// without a sync of the log: a later synced commit of any writer (or the checkpoint) makes them
// durable. For work that is done again when its rows are missing, such as the media work, whose
// stamps a power cut may lose so that the media policy asks for it again; a process that dies
// loses nothing. The writers that wait for the file's write gate meanwhile wait for no disk
// sync of this work. Scopes nest; a first scan's held connection keeps its own level.
class KTVFSFSDBLazySync {
  public:
    KTVFSFSDBLazySync();
    ~KTVFSFSDBLazySync();
    KTVFSFSDBLazySync(const KTVFSFSDBLazySync&) = delete;
    KTVFSFSDBLazySync& operator=(const KTVFSFSDBLazySync&) = delete;
};
