// The catalogue's background tasks against real folders, a real SQLite file, the real background
// queue and media-task policy: the scan (dot names, depth limit, rows before queued media work,
// a kill in the middle), and the move and delete tasks with their derived files.
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "catalogue/ktvfs_fsdb.h"
#include "catalogue/ktvfs_fsdb_tasks.h"
#include "catalogue/ktvfs_fsdbmeta.h"
#include "client/ktcore/ktcoremgr.h"
#include "client/ktcore/ktvfs_bgq.h"
#include "core/ktproperties_posix.h"
#include "media/ktvfs_xcodebg.h"
#include "runtime/zrthreadpool.h"
#include "tests/catalogue/catalogue_testutil.h"
#include "tests/catalogue/catvfs_testutil.h"
#include "tests/client/ktcore/svcnode_double.h"
#include "tests/support/killwriter.h"
#include "tests/support/logcapture.h"
#include "tests/support/nethelp.h"
#include "tests/support/testutil.h"

namespace {

namespace fs = std::filesystem;

struct Row {
    std::string id, parent;
    int type = 0;
    int children = 0;
    int64_t mdstamp = 0;
};

// Every row with a path, by path, read by SQLite itself from the catalogue's file.
std::map<std::string, Row> rowsOf(const std::string& root) {
    std::map<std::string, Row> rows;
    sqlite3* conn = nullptr;
    EXPECT_EQ(
        sqlite3_open_v2((root + "/.xjdata/xjdb").c_str(), &conn, SQLITE_OPEN_READONLY, nullptr),
        SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(conn,
                                 "SELECT f_path, f_fileid, f_parentid, f_type, f_childcount, "
                                 "f_mdstamp FROM vfs_files WHERE f_path IS NOT NULL",
                                 -1, &stmt, nullptr),
              SQLITE_OK);
    auto text = [&](int column) {
        const unsigned char* t = sqlite3_column_text(stmt, column);
        return std::string(t ? reinterpret_cast<const char*>(t) : "");
    };
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        rows[text(0)] = {text(1), text(2), sqlite3_column_int(stmt, 3), sqlite3_column_int(stmt, 4),
                         sqlite3_column_int64(stmt, 5)};
    }
    sqlite3_finalize(stmt);
    sqlite3_close(conn);
    return rows;
}

using cattest::idOf;
using Marker = cattest::QueueMarker;

// The first column of every row of `sql` on the catalogue file of root, read by SQLite itself.
std::vector<std::string> columnOf(const std::string& root, const char* sql) {
    std::vector<std::string> values;
    sqlite3* conn = nullptr;
    EXPECT_EQ(
        sqlite3_open_v2((root + "/.xjdata/xjdb").c_str(), &conn, SQLITE_OPEN_READONLY, nullptr),
        SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(conn, sql, -1, &stmt, nullptr), SQLITE_OK) << sql;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        const unsigned char* t = sqlite3_column_text(stmt, 0);
        values.emplace_back(t ? reinterpret_cast<const char*>(t) : "NULL");
    }
    sqlite3_finalize(stmt);
    sqlite3_close(conn);
    return values;
}

// The catalogue's schema as its file holds it: every table, index and their texts, by name.
std::vector<std::string> schemaOf(const std::string& root) {
    return columnOf(root,
                    "SELECT type || ' ' || name || ' ' || tbl_name || ' ' || IFNULL(sql, '-') "
                    "FROM sqlite_master ORDER BY name");
}

const char kIndexCount[] =
    "SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name LIKE 'vfs_files_%'";

// Folders whose child count is not the number of rows below them, as "path: count != rows".
std::vector<std::string> countsOff(const std::string& root) {
    return columnOf(root,
                    "SELECT p.f_path || ': ' || p.f_childcount || ' != ' || COUNT(c.f_fileid) "
                    "FROM vfs_files p LEFT JOIN vfs_files c ON c.f_parentid = p.f_fileid "
                    "WHERE p.f_type = 1 GROUP BY p.f_fileid "
                    "HAVING p.f_childcount <> COUNT(c.f_fileid)");
}

// The ends of the commit frames of a write-ahead log, in bytes from its start: a frame whose
// header names the database's size after it ends a transaction.
std::vector<size_t> commitEnds(const std::string& log) {
    const std::string bytes = qbtest::readFile(log);
    auto word = [&](size_t at) {
        uint32_t value = 0;
        for (size_t i = 0; i < 4; ++i) value = value << 8 | uint8_t(bytes[at + i]);
        return value;
    };
    std::vector<size_t> ends;
    if (bytes.size() < 32) return ends;
    const size_t frame = 24 + word(8);
    for (size_t at = 32; at + frame <= bytes.size(); at += frame)
        if (word(at + 4) != 0) ends.push_back(at + frame);
    return ends;
}

// Counts, at the first file a scan records, the catalogue's secondary indexes as the scan's own
// connection (inside its open batch) sees them.
struct IndexWatch : IKTVFSFSDBHooks {
    void addFileTasks(KTVFSFSDB*, KTVFSFSDBMetadata*, unsigned) override {}
    int getAutoTaskFlags(KTVFSFSDB* db, KTVFSFSDBMetadata* record) override {
        if (seen >= 0 || record->getFileType() != 0) return 0;
        KTVFSFSDBConn conn(db, "IndexWatch");
        sqlite3_stmt* stmt = nullptr;
        if (conn && sqlite3_prepare_v2(conn.get(), kIndexCount, -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW)
            seen = sqlite3_column_int(stmt, 0);
        sqlite3_finalize(stmt);
        return 0;
    }
    int seen = -1;
};

// Hears the scan record its first file (inside its open batch) and says so once.
struct FirstRecorded : IKTVFSFSDBHooks {
    void addFileTasks(KTVFSFSDB*, KTVFSFSDBMetadata*, unsigned) override {}
    int getAutoTaskFlags(KTVFSFSDB*, KTVFSFSDBMetadata*) override {
        std::call_once(once, [&] { heard.set_value(); });
        return 0;
    }
    std::once_flag once;
    std::promise<void> heard;
};

// One shared folder under a temporary parent, opened as a catalogue with the real queue and the
// real media-task policy (modes from a settings file).
class ScanTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = parent_.path() + "/share";
        fs::create_directories(root_);
        ASSERT_EQ(KTPropertiesPOSIX__newForFile(
                      store_.put(), (conf_.path() + "/ktsrvc.conf").c_str(), 0, nullptr),
                  0);
        ASSERT_EQ(KTVFSBackgroundQueue__new(queue_.put(), nullptr, nullptr), 0);
        ASSERT_EQ(KTVFSBGXcode__new(policy_.put(), queue_.get(), nullptr), 0);
        ASSERT_EQ(zrtp__new(&pool_, "MIG", 1, -1), 0);
    }
    void TearDown() override {
        queue_->shutdown();
        if (db_) db_->notifyVFSShutdown();
        db_ = {};
        zrtp__shutdown(pool_, 1);
    }
    // The settings "xcode.metadata" and "xcode.thumbnail" at "never", as the engine hands them in.
    void noMediaWork() {
        ASSERT_EQ(store_->setString("xcode.metadata", "never"), 0);
        ASSERT_EQ(store_->setString("xcode.thumbnail", "never"), 0);
        KTVFSBGXcodeSettings settings;
        ASSERT_EQ(KTXcodePolicy__fillSettings(store_.get(), &settings), 0);
        policy_->setSettings(settings);
    }
    // Opening queues the first scan (hooks: the media-task policy's stand-in; null: the policy).
    void open(IKTVFSFSDBHooks* hooks = nullptr) {
        KTVFSFSDBSettings settings;
        settings.basePath = root_.c_str();
        settings.workerPool = pool_;
        settings.hooks = hooks ? hooks : policy_.get();
        settings.queue = queue_.get();
        ASSERT_EQ(KTVFSFSDB__new(db_.put(), settings), 0);
        qbtest::drainPool(pool_);
    }
    // Waits until the queue ran everything queued so far (with what that queued at lower
    // priority numbers).
    void drainQueue() {
        KTRef<Marker> marker(new Marker);
        auto done = marker->done.get_future();
        ASSERT_EQ(queue_->addTask(marker.get(), marker->getPriority(), 0, 0, nullptr), 0);
        done.wait();
    }
    void file(const std::string& rel, const std::string& body = "bytes") {
        fs::create_directories(fs::path(root_ + "/" + rel).parent_path());
        qbtest::writeFile(root_ + "/" + rel, body);
    }
    // A first scan (a child's, in batches of 512) of 20 folders of 100 files ("f<n>/t<i>.txt")
    // killed inside its third batch, after 1300 files.
    static constexpr int kFolders = 20, kFiles = 100;
    void killAFirstScanMidway() {
        for (int f = 0; f < kFolders; ++f)
            for (int i = 0; i < kFiles; ++i)
                file("f" + std::to_string(f) + "/t" + std::to_string(i) + ".txt");
        fs::create_directories(root_ + "/.xjdata");
        ASSERT_TRUE(qbtest::killChildAtLine({QB_SCAN_CHILD, root_, "1300"}, "stopped\n"));
    }
    // After killAFirstScanMidway: the open puts the indexes back before anything else uses the
    // catalogue, and the next scan records every file and folder with its parent and every
    // folder's count.
    void expectTheNextScanCompletes() {
        const std::vector<std::string> fresh = freshSchema();
        open();
        EXPECT_EQ(schemaOf(root_), fresh);
        drainQueue();
        std::map<std::string, Row> rows = rowsOf(root_);
        rows.erase(".");
        EXPECT_EQ(rows.size(), size_t(kFolders * (kFiles + 1)));
        for (int f = 0; f < kFolders; ++f) {
            const std::string folder = "f" + std::to_string(f);
            EXPECT_EQ(rows[folder].children, kFiles) << folder;
            EXPECT_EQ(rows[folder].type, KTVFSFSDB_TYPE_FOLDER) << folder;
            for (int i = 0; i < kFiles; i += 33) {
                const std::string rel = folder + "/t" + std::to_string(i) + ".txt";
                EXPECT_EQ(rows[rel].parent, idOf(folder)) << rel;
            }
        }
        EXPECT_EQ(columnOf(root_, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
        EXPECT_EQ(schemaOf(root_), fresh);
    }
    // The schema of a new catalogue with no scan, in a folder of its own.
    std::vector<std::string> freshSchema() {
        qbtest::TempDir other{"qbscanfresh"};
        KTVFSFSDBSettings settings;
        settings.basePath = other.path().c_str();
        settings.workerPool = pool_;
        KTRef<KTVFSFSDB> made;
        EXPECT_EQ(KTVFSFSDB__new(made.put(), settings), 0);
        if (made) made->notifyVFSShutdown();
        made = {};
        return schemaOf(other.path());
    }
    // The derived file `suffix` of id, made by hand as the media tasks would.
    std::string derived(const std::string& id, const char* suffix) {
        char prefix[1024];
        int n = db_->getTNPathPrefix(prefix, sizeof prefix, id.c_str(), true);
        EXPECT_GT(n, 0);
        return root_ + "/" + prefix + suffix;
    }

    qbtest::TempDir parent_{"qbscan"};
    qbtest::TempDir conf_{"qbscanconf"};
    std::string root_;
    KTRef<KTPropertiesPOSIX> store_;
    KTRef<KTVFSBackgroundQueue> queue_;
    KTRef<KTVFSBGXcode> policy_;
    zrtp_s* pool_ = nullptr;
    FirstRecorded firstRecorded_;  // a stand-in policy for open(); outlives the catalogue
    IndexWatch indexWatch_;        // the same
    KTRef<KTVFSFSDB> db_;
};

// Media work stand-in on the real queue: every file the scan has not asked about before gets two
// cheap tasks at the metadata priority, so the scan meets the queue's real waiting count. What
// happens is kept in order: 'a' a file asked about, 'r' a task run. The first task run also
// counts the rows the catalogue's file holds at that moment.
class CheapMedia : public IKTVFSFSDBHooks {
  public:
    CheapMedia(IKTVFSBackgroundQueue* queue, std::string root)
        : queue_(queue), root_(std::move(root)) {}
    void addFileTasks(KTVFSFSDB*, KTVFSFSDBMetadata*, unsigned) override {}
    int getAutoTaskFlags(KTVFSFSDB*, KTVFSFSDBMetadata* record) override {
        if (record->getFileType() != 0) return 0;
        std::lock_guard<std::mutex> lock(mutex_);
        trace_ += 'a';
        return asked_.count(record->getID()) ? 0 : 0x2000;
    }
    int queueFileTasks(KTVFSFSDB*, KTVFSFSDBMetadata* record, unsigned, int* waiting) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            asked_.insert(record->getID());
        }
        for (int i = 0; i < 2; ++i) {
            KTRef<Work> work(new Work(this));
            queue_->addTask(work.get(), KTVFSBGQ_PRIORITY_METADATA, 0, 0, waiting);
        }
        return 2;
    }
    std::string trace() {
        std::lock_guard<std::mutex> lock(mutex_);
        return trace_;
    }
    size_t rowsAtFirstRun() {
        std::lock_guard<std::mutex> lock(mutex_);
        return rowsAtFirstRun_;
    }

  private:
    class Work : public KTObjImpl<IKTVFSBackgroundTask> {
      public:
        explicit Work(CheapMedia* owner) : owner_(owner) {}
        int getifc(unsigned, void**) override { return ZR_ENOENT; }
        int doTask() override {
            std::lock_guard<std::mutex> lock(owner_->mutex_);
            if (owner_->trace_.find('r') == std::string::npos)
                owner_->rowsAtFirstRun_ = rowsOf(owner_->root_).size();
            owner_->trace_ += 'r';
            return 0;
        }
        int cancel(int) override { return 0; }
        int describe(char* buf, int size) override { return snprintf(buf, size_t(size), "work"); }
        const char* getKey() override { return "work"; }
        uint32_t getPriority() override { return KTVFSBGQ_PRIORITY_METADATA; }

      private:
        CheapMedia* owner_;
    };
    IKTVFSBackgroundQueue* queue_;
    std::mutex mutex_;
    std::string root_;
    std::set<std::string> asked_;
    std::string trace_;
    size_t rowsAtFirstRun_ = 0;
};

TEST_F(ScanTest, RecordsTheTreeWithoutDotNamesDownToTheDepthLimitBeforeAnyMediaWork) {
    std::set<std::string> expected = {"a", "a/b", "a/b/photo.jpg", "photos"};
    for (const char* hidden : {".git/config", ".git/objects/ab/cdef.jpg", ".DS_Store",
                               "a/.hidden/x.jpg", "a/.cache.jpg"})
        file(hidden);
    file("a/b/photo.jpg");
    // A chain of 100 folders: the one at depth 96 gets its row but is not entered.
    std::string chain;
    for (int level = 1; level <= 100; ++level) {
        chain += (level > 1 ? "/c" : "c") + std::to_string(level);
        if (level <= KTVFSFSDB_SCAN_DEPTH) expected.insert(chain);
    }
    file(chain + "/deep.jpg");
    // Two tasks a file: the queue reaches 5000 waiting tasks before the scan is through.
    const int kPhotos = 2600;
    for (int i = 0; i < kPhotos; ++i) {
        char rel[64];
        snprintf(rel, sizeof rel, "photos/p%02d/img%04d.jpg", i / 100, i);
        file(rel);
        expected.insert(rel);
        expected.insert(fs::path(rel).parent_path().string());
    }

    // Nothing runs before the marker is queued, so the waiting counts are the scan's own.
    ASSERT_EQ(queue_->setState("disk", "stopped", nullptr, nullptr), 0);
    CheapMedia media(queue_.get(), root_);
    KTVFSFSDBSettings settings;
    settings.basePath = root_.c_str();
    settings.workerPool = pool_;
    settings.hooks = &media;
    settings.queue = queue_.get();
    qbtest::LogCapture log(ZRLOG_INFO, qbtest::LogCapture::kAllThreads);
    ASSERT_EQ(KTVFSFSDB__new(db_.put(), settings), 0);
    KTRef<Marker> marker(new Marker);
    auto done = marker->done.get_future();
    ASSERT_EQ(queue_->addTask(marker.get(), marker->getPriority(), 0, 0, nullptr), 0);
    ASSERT_EQ(queue_->setState("disk", "running", nullptr, nullptr), 0);
    done.wait();
    log.stop();
    db_->notifyVFSShutdown();  // lets go of `media` before it goes

    std::map<std::string, Row> rows = rowsOf(root_);
    std::set<std::string> recorded;
    for (const auto& [path, row] : rows) {
        if (path == "." || path.empty()) continue;
        recorded.insert(path);
        EXPECT_EQ(row.id, idOf(path)) << path;
    }
    EXPECT_EQ(recorded, expected);
    // Every row was in before the first media task ran.
    EXPECT_EQ(media.rowsAtFirstRun(), rows.size());
    EXPECT_EQ(rows["photos/p07"].children, 100);
    EXPECT_EQ(rows["c1"].children, 1);

    // The scan stopped asking at 5000 waiting tasks (the marker waits as well) but recorded the
    // rest; all of them ran, then the next scan looked at every file again and queued work only
    // for those the first one had not asked about.
    std::vector<std::string> lines;
    for (const std::string& l : log.lines())
        if (l.rfind("FSDBBG/", 0) == 0) lines.push_back(l.substr(l.find('/', 7) + 1));
    const std::string start = "+++ SCAN ZRFTW '" + root_ + "'\n";
    const std::string stop = "--- SCAN ZRFTW '" + root_ + "'\n";
    // The first, into an empty catalogue, built the indexes at its end.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         start, "   -- First scan: indexes built after the walk\n",
                         "--- DELAYING SCAN FOR QUEUED WORK: 5001\n", stop, start, stop}));
    const std::string trace = media.trace();
    const size_t files = kPhotos + 1;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(trace, m, std::regex("(a+)(r+)(a+)(r+)"))) << trace.substr(0, 80);
    EXPECT_EQ(m[1].length(), 2500);
    EXPECT_EQ(m[2].length(), 5000);
    EXPECT_EQ(m[3].length(), long(files));
    EXPECT_EQ(m[4].length(), long(2 * (files - 2500)));
}

// Queueing a scan drops what the catalogue had waiting, an earlier scan included; the scan's
// own describing and class ids are what the queue's pages and walks see.
TEST_F(ScanTest, QueueingAScanDropsTheCatalogueWaitingWork) {
    ASSERT_EQ(queue_->setState("disk", "stopped", nullptr, nullptr), 0);
    open();  // queues the first scan
    KTRef<KTVFSFSDBBGDelete> del(new KTVFSFSDBBGDelete(db_.get(), "gone"));
    ASSERT_EQ(db_->queueTask(del.get(), del->getPriority(), nullptr), 0);
    auto waiting = [&] {
        struct Seen {
            KTVFSFSDB* db;
            std::vector<std::string> tasks;
        } seen{db_.get(), {}};
        auto look = [](IKTVFSBackgroundQueue*, IKTVFSBackgroundTask* task, int, uint32_t priority,
                       void* context) {
            auto* s = static_cast<Seen*>(context);
            if (task->getifc(KTVFSFSDB_CID_BGTASK, nullptr) == 0 &&
                static_cast<KTVFSFSDBBGTask*>(task)->getVFS() == s->db) {
                char text[64];
                task->describe(text, sizeof text);
                s->tasks.push_back(std::string(text) + " " + std::to_string(priority));
            }
            return 0;
        };
        queue_->removeMatchingTasks(look, &seen, nullptr);
        return seen.tasks;
    };
    EXPECT_EQ(waiting(), (std::vector<std::string>{"FSDB Delete: gone 500", "FSDB Scan 100900"}));
    EXPECT_EQ(db_->queueScan(), 0);
    EXPECT_EQ(waiting(), (std::vector<std::string>{"FSDB Scan 100900"}));

    KTRef<KTVFSFSDBBGMove> move(new KTVFSFSDBBGMove(db_.get(), "old", "new"));
    char text[8];
    EXPECT_EQ(move->describe(text, sizeof text), int(strlen("FSDB Move: old -> new")));
    EXPECT_STREQ(text, "FSDB Mo");
    const unsigned answered[] = {KTTYPE_IID_IKTOBJ, KTVFSFSDB_CID_BGTASK, KTVFSFSDB_CID_BGMOVE};
    for (unsigned id : answered) EXPECT_EQ(move->getifc(id, nullptr), 0) << std::hex << id;
    EXPECT_EQ(move->getifc(KTVFSFSDB_CID_BGSCAN, nullptr), ZR_ENOENT);
    EXPECT_STREQ(move->getKey(), "old");
    ASSERT_EQ(queue_->setState("disk", "running", nullptr, nullptr), 0);
    drainQueue();
}

TEST_F(ScanTest, AScanKilledMidwayIsCompletedByTheNextOne) {
    ASSERT_NO_FATAL_FAILURE(killAFirstScanMidway());

    // Whole batches survived, the open one did not, with the child counts of their rows; the
    // first scan had dropped the indexes it builds at its end.
    size_t before = rowsOf(root_).size();
    EXPECT_GE(before, size_t(2 * 512));  // the child's batches
    EXPECT_LT(before, 1300u);
    EXPECT_EQ(columnOf(root_, kIndexCount), std::vector<std::string>{"0"});
    EXPECT_EQ(columnOf(root_, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    EXPECT_EQ(countsOff(root_), std::vector<std::string>{});

    expectTheNextScanCompletes();
}

// A first scan's commits after its first batch are not synced: a power cut may lose the last of
// them (as if the log ended before its last commit), and the next scan records their rows.
TEST_F(ScanTest, AFirstScansBatchesLostToAPowerCutAreRecordedByTheNextScan) {
    ASSERT_NO_FATAL_FAILURE(killAFirstScanMidway());

    // The child's two whole batches are both in the log, never checkpointed; the cut leaves the
    // first. The log index goes too, as the next open rebuilds it from the log after a crash.
    const std::string log = root_ + "/.xjdata/xjdb-wal";
    const std::vector<size_t> ends = commitEnds(log);
    ASSERT_GE(ends.size(), 2u);
    fs::resize_file(log, ends[ends.size() - 2]);
    fs::remove(root_ + "/.xjdata/xjdb-shm");
    const size_t before = rowsOf(root_).size();
    EXPECT_GE(before, size_t(512));
    EXPECT_LT(before, size_t(2 * 512));
    EXPECT_EQ(columnOf(root_, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    EXPECT_EQ(countsOff(root_), std::vector<std::string>{});

    expectTheNextScanCompletes();
}

TEST_F(ScanTest, AFirstScanBuildsTheIndexesAtItsEndAndALaterOneKeepsThem) {
    const std::vector<std::string> fresh = freshSchema();
    const int kFolders = 11, kFiles = 100;  // past the rows of a first scan, with their folders
    for (int f = 0; f < kFolders; ++f)
        for (int i = 0; i < kFiles; ++i)
            file("f" + std::to_string(f) + "/t" + std::to_string(i) + ".txt");
    IndexWatch& watch = indexWatch_;
    open(&watch);
    drainQueue();
    EXPECT_EQ(watch.seen, 0);
    EXPECT_EQ(schemaOf(root_), fresh);
    EXPECT_EQ(columnOf(root_, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    EXPECT_EQ(rowsOf(root_).size(), size_t(kFolders * (kFiles + 1)));
    EXPECT_EQ(countsOff(root_), std::vector<std::string>{});

    // A scan into a catalogue that holds rows takes the new ones with every index in place.
    for (int i = 0; i < 10; ++i) file("added/n" + std::to_string(i) + ".txt");
    watch.seen = -1;
    ASSERT_EQ(db_->queueScan(), 0);
    drainQueue();
    EXPECT_EQ(std::to_string(watch.seen), columnOf(root_, kIndexCount).at(0));
    EXPECT_EQ(schemaOf(root_), fresh);
    EXPECT_EQ(rowsOf(root_).at("added").children, 10);
    EXPECT_EQ(countsOff(root_), std::vector<std::string>{});
}

// A batch whose folder counts cannot be written keeps none of its rows: the next scan records
// them with their counts, instead of rows below folders whose counts stay wrong.
TEST_F(ScanTest, ABatchWhoseCountsFailKeepsNoRowsAndTheNextScanRecordsThem) {
    file("first.txt");
    open(nullptr);
    drainQueue();
    auto exec = [this](const char* sql) {
        sqlite3* conn = nullptr;
        ASSERT_EQ(sqlite3_open((root_ + "/.xjdata/xjdb").c_str(), &conn), SQLITE_OK);
        sqlite3_busy_timeout(conn, 30000);
        EXPECT_EQ(sqlite3_exec(conn, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
        sqlite3_close(conn);
    };
    exec(
        "CREATE TRIGGER refuse_counts BEFORE UPDATE OF f_childcount ON vfs_files "
        "BEGIN SELECT RAISE(ABORT, 'counts refused'); END");
    for (int i = 0; i < 5; ++i) file("added/n" + std::to_string(i) + ".txt");
    ASSERT_EQ(db_->queueScan(), 0);
    drainQueue();
    EXPECT_EQ(rowsOf(root_).count("added/n0.txt"), 0u);
    EXPECT_EQ(countsOff(root_), std::vector<std::string>{});

    exec("DROP TRIGGER refuse_counts");
    ASSERT_EQ(db_->queueScan(), 0);
    drainQueue();
    EXPECT_EQ(rowsOf(root_).at("added").children, 5);
    EXPECT_EQ(countsOff(root_), std::vector<std::string>{});
}

TEST_F(ScanTest, MoveAndDeleteTasksLeaveNoRowAndNoDerivedFileBehind) {
    const std::vector<std::string> files = {"album/a.jpg", "album/sub/b.jpg",
                                            "album/sub/deep/c.jpg"};
    for (const std::string& f : files) file(f);
    noMediaWork();
    open();
    drainQueue();
    ASSERT_EQ(rowsOf(root_).count("album/sub/deep/c.jpg"), 1u);
    for (const std::string& f : files) {
        qbtest::writeFile(derived(idOf(f), "TN-126"), "tn");
        qbtest::writeFile(derived(idOf(f), "PV"), "pv");
    }

    KTRef<IKTMetadataFile> album, top, moved;
    ASSERT_EQ(db_->getFileByID(nullptr, idOf("album").c_str(), 0, album.put()), 0);
    ASSERT_EQ(db_->getFileByID(nullptr, "0", 0, top.put()), 0);
    ASSERT_EQ(static_cast<IKTVFS*>(db_.get())->moveObject(nullptr, album.get(), top.get(), "trip",
                                                          0, nullptr, moved.put()),
              0);
    drainQueue();
    std::map<std::string, Row> rows = rowsOf(root_);
    for (const std::string& f : files) {
        const std::string now = "trip" + f.substr(5);
        EXPECT_EQ(rows.count(f), 0u) << f;
        EXPECT_EQ(rows[now].id, idOf(now)) << now;
        EXPECT_FALSE(fs::exists(derived(idOf(f), "TN-126"))) << f;
        EXPECT_TRUE(fs::exists(derived(idOf(now), "TN-126"))) << now;
    }

    KTRef<IKTMetadataFile> trip;
    ASSERT_EQ(db_->getFileByID(nullptr, idOf("trip").c_str(), 0, trip.put()), 0);
    ASSERT_EQ(trip->deleteMetadata(0x1000000), 0);
    drainQueue();
    rows = rowsOf(root_);
    for (const auto& [path, row] : rows) EXPECT_NE(path.rfind("trip", 0), 0u) << path;
    size_t leftover = 0;
    if (fs::exists(root_ + "/.xjdata/tn")) {
        for (auto& e : fs::recursive_directory_iterator(root_ + "/.xjdata/tn"))
            leftover += e.is_regular_file() ? 1 : 0;
    }
    EXPECT_EQ(leftover, 0u);
}

// A moved folder's files keep their rows, marks and thumbnails whatever looks at their old and
// new paths before the move's queued work runs: lookups by path and id, listings, a scan.
TEST_F(ScanTest, AMovedFolderLosesNothingToLookupsBeforeItsQueuedWorkRuns) {
    const std::vector<std::string> files = {"album/a.jpg", "album/sub/b.jpg",
                                            "album/sub/deep/c.jpg"};
    // Neighbours whose paths begin like the moved folder's stay as they are.
    const std::vector<std::string> neighbours = {"albumx/d.jpg", "album-2/e.jpg", "album_/f.jpg",
                                                 "album%/g.jpg"};
    for (const std::string& f : files) file(f);
    for (const std::string& f : neighbours) file(f);
    noMediaWork();
    open();
    drainQueue();
    auto byPath = [&](const std::string& path, int* rc) {
        KTVFSContext ctx{};
        ctx.path = path.c_str();
        *rc = db_->lookupPath(&ctx, 0, nullptr, 0);
        return KTRef<IKTMetadataFile>(ctx.object);
    };
    for (size_t i = 0; i < files.size(); ++i) {
        int rc = 0;
        KTRef<IKTMetadataFile> f = byPath(files[i], &rc);
        ASSERT_EQ(rc, 0) << files[i];
        const std::string n = std::to_string(i);
        f->setProperty("favorite", KTTYPE_STRING, (void*)"1");
        cattest::describeRecord(f.get(), n, true);
    }
    KTRef<IKTMetadataFile> album, top, moved;
    ASSERT_EQ(db_->getFileByID(nullptr, idOf("album").c_str(), 0, album.put()), 0);
    ASSERT_EQ(db_->getFileByID(nullptr, "0", 0, top.put()), 0);
    const std::map<std::string, Row> before = rowsOf(root_);

    // The queue holds the move's work while everything below looks at both paths.
    ASSERT_EQ(queue_->setState("disk", "stopped", nullptr, nullptr), 0);
    ASSERT_EQ(static_cast<IKTVFS*>(db_.get())->moveObject(nullptr, album.get(), top.get(), "trip",
                                                          0, nullptr, moved.put()),
              0);
    for (const std::string& f : files) {
        const std::string now = "trip" + f.substr(5);
        int rc = 0;
        EXPECT_FALSE(byPath(f, &rc)) << f;
        EXPECT_EQ(rc, ZR_ENOENT) << f;
        KTRef<IKTMetadataFile> gone;
        EXPECT_EQ(db_->getFileByID(nullptr, idOf(f).c_str(), 0, gone.put()), ZR_ENOENT) << f;
        KTRef<IKTMetadataFile> found = byPath(now, &rc);
        ASSERT_EQ(rc, 0) << now;
        EXPECT_STREQ(found->getID(), idOf(now).c_str());
        unsigned type = KTTYPE_STRING;
        const char* favorite = nullptr;
        EXPECT_EQ(found->getProperty("favorite", &type, (void**)&favorite), 0) << now;
        EXPECT_STREQ(favorite, "1") << now;
    }
    for (const char* folder : {"trip", "trip/sub", "trip/sub/deep"}) {
        int rc = 0;
        KTRef<IKTMetadataFile> listed = byPath(folder, &rc);
        ASSERT_EQ(rc, 0) << folder;
        KTRef<IKTIter> children;
        ASSERT_EQ(listed->iterateChildren(children.put(), 0, nullptr, nullptr, 0, 100), 0);
        EXPECT_FALSE(cattest::drainNames(children.get()).empty()) << folder;
    }
    KTRef<KTVFSFSDBBGScan> scan(new KTVFSFSDBBGScan(db_.get()));
    EXPECT_EQ(scan->doTask(), 0);
    ASSERT_EQ(queue_->setState("disk", "running", nullptr, nullptr), 0);
    drainQueue();

    const std::map<std::string, Row> after = rowsOf(root_);
    EXPECT_EQ(after.size(), before.size());
    for (const std::string& f : neighbours) EXPECT_EQ(after.at(f).id, before.at(f).id) << f;
    for (size_t i = 0; i < files.size(); ++i) {
        const std::string n = std::to_string(i);
        const std::string now = "trip" + files[i].substr(5);
        const std::string id = idOf(now);
        ASSERT_EQ(after.count(now), 1u) << now;
        EXPECT_EQ(after.at(now).id, id);
        EXPECT_EQ(after.at(now).parent, idOf(now.substr(0, now.rfind('/'))));
        EXPECT_EQ(
            qbtest::queryOne(db_.get(), "SELECT f_favorite FROM vfs_files WHERE f_fileid=?", id),
            "1")
            << now;
        EXPECT_EQ(
            qbtest::queryOne(db_.get(), "SELECT f_description FROM vfs_files WHERE f_fileid=?", id),
            "about " + n);
        EXPECT_EQ(qbtest::queryOne(db_.get(),
                                   "SELECT pr_value FROM vfs_property WHERE pr_fileid=? AND "
                                   "pr_key='rating'",
                                   id),
                  "r" + n);
        KTRef<IKTMetadataFile> tn;
        ASSERT_EQ(db_->getFileByID(nullptr, ("XXJTN-" + id).c_str(), 0, tn.put()), 0) << now;
        EXPECT_EQ(
            qbtest::readFile(root_ + "/" + dynamic_cast<KTVFSFSDBMetadata*>(tn.get())->getPath()),
            "tn" + n);
        EXPECT_FALSE(fs::exists(derived(idOf(files[i]), "TN-126"))) << files[i];
    }
}

// A catalogue's first scan records a big tree while another thread looks files up in it: the
// lookups that meet the scan's open batch wait for it and answer the row it recorded.
TEST_F(ScanTest, LookupsDuringTheFirstScanAnswerTheRowsItRecords) {
    const int kFolders = 20, kFiles = 100;
    std::vector<std::string> paths;
    for (int f = 0; f < kFolders; ++f) {
        for (int i = 0; i < kFiles; ++i) {
            paths.push_back("f" + std::to_string(f) + "/t" + std::to_string(i) + ".txt");
            file(paths.back());
        }
    }
    auto heard = firstRecorded_.heard.get_future();
    open(&firstRecorded_);
    heard.wait();
    for (const std::string& path : paths) {
        KTVFSContext ctx{};
        ctx.path = path.c_str();
        ASSERT_EQ(db_->lookupPath(&ctx, 0, nullptr, 0), 0) << path;
        KTRef<IKTMetadataFile> object(ctx.object);
        auto* record = dynamic_cast<KTVFSFSDBMetadata*>(object.get());
        ASSERT_TRUE(record) << path;
        EXPECT_TRUE(record->isLoaded()) << path;
        EXPECT_TRUE(record->getPresentFlags() & KTVFSFSDB_COL_DBCTIME) << path;
        EXPECT_STREQ(record->getID(), idOf(path).c_str());
    }
    drainQueue();
    const std::map<std::string, Row> rows = rowsOf(root_);
    EXPECT_EQ(rows.size(), paths.size() + kFolders);
    for (const std::string& path : paths) EXPECT_EQ(rows.at(path).id, idOf(path)) << path;
}

// Every column of every row with a path, as one text by path, read by SQLite itself from the
// catalogue's file; without `recordTimes` the times the rows were written are left out.
std::map<std::string, std::string> columnsOf(const std::string& root, bool recordTimes) {
    std::map<std::string, std::string> rows;
    sqlite3* conn = nullptr;
    EXPECT_EQ(
        sqlite3_open_v2((root + "/.xjdata/xjdb").c_str(), &conn, SQLITE_OPEN_READONLY, nullptr),
        SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(conn, "SELECT * FROM vfs_files WHERE f_path IS NOT NULL", -1,
                                 &stmt, nullptr),
              SQLITE_OK);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        std::string path, text;
        for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
            const std::string column = sqlite3_column_name(stmt, i);
            const unsigned char* value = sqlite3_column_text(stmt, i);
            const std::string shown = value ? reinterpret_cast<const char*>(value) : "NULL";
            if (column == "f_path") path = value ? shown : "";
            if (!recordTimes && (column == "f_dbctime" || column == "f_dbmtime")) continue;
            text += column + "=" + shown + " ";
        }
        if (path != "." && !path.empty()) rows[path] = text;  // the top folder's row aside
    }
    sqlite3_finalize(stmt);
    sqlite3_close(conn);
    return rows;
}

// Changes the tree while the scan walks it, once, as it records its first entry: files it has
// not reached yet get new contents and times, and a file goes from a folder it has not listed
// yet (a folder already recorded would then hold a time its row does not).
class ChangingTree : public IKTVFSFSDBHooks {
  public:
    ChangingTree(std::string root, std::vector<std::string> grown,
                 std::vector<std::string> removable)
        : root_(std::move(root)), grown_(std::move(grown)), removable_(std::move(removable)) {}
    void addFileTasks(KTVFSFSDB*, KTVFSFSDBMetadata*, unsigned) override {}
    int getAutoTaskFlags(KTVFSFSDB*, KTVFSFSDBMetadata* record) override {
        if (changed_) return 0;
        changed_ = true;
        const char* path = record->getPath();
        const std::string first = path ? path : "";
        const std::string top = first.substr(0, first.find('/'));
        for (const std::string& rel : grown_) {
            if (rel == first) continue;
            const size_t size = 1000 + grownSizes_.size();
            qbtest::writeFile(root_ + "/" + rel, std::string(size, 'g'));
            fs::last_write_time(root_ + "/" + rel, fs::file_time_type::clock::now());
            grownSizes_[rel] = size;
        }
        for (const std::string& rel : removable_) {
            if (rel.substr(0, rel.find('/')) == top) continue;
            fs::remove(root_ + "/" + rel);
            removed_ = rel;
            break;
        }
        return 0;
    }
    std::map<std::string, size_t> grownSizes_;
    std::string removed_;

  private:
    std::string root_;
    std::vector<std::string> grown_, removable_;
    bool changed_ = false;
};

// The tree at `from` (links and dot names left out) at `to`, with the same modification times.
void copyTreeWithTimes(const std::string& from, const std::string& to) {
    std::vector<std::pair<fs::path, fs::path>> copied;
    for (auto it = fs::recursive_directory_iterator(from); it != fs::recursive_directory_iterator();
         ++it) {
        const std::string name = it->path().filename().string();
        if (name[0] == '.' || it->is_symlink()) {
            if (it->is_directory() && !it->is_symlink()) it.disable_recursion_pending();
            continue;
        }
        const fs::path target = fs::path(to) / fs::relative(it->path(), from);
        if (it->is_directory()) {
            fs::create_directories(target);
        } else {
            fs::copy_file(it->path(), target);
        }
        copied.emplace_back(it->path(), target);
    }
    for (const auto& [source, target] : copied)
        fs::last_write_time(target, fs::last_write_time(source));
}

// The scan records what the walk saw with the walk's own status; the rows are the ones lookups
// of every path make in a catalogue of a copy of the tree, nested folders and odd names
// included, also for files that changed while the scan walked; a rescan then changes nothing.
TEST_F(ScanTest, RecordsTheRowsLookupsMakeAndARescanFindsNothingChanged) {
    const std::vector<std::string> files = {
        "top.jpg",
        "with space/and more.jpg",
        "naïve/ünï cödé 写真.png",
        "back\\slash.txt",
        "quote'and\"double.txt",
        "percent%41 #hash?.txt",
        "trailing space .txt",
        "a/b/c/d/e/deep file.jpg",
        "a/b/c/side.mp3",
        std::string(200, 'n') + ".jpg",
        "grow/one.jpg",
        "grow/sub/two.mp4",
        "gone1/old.jpg",
        "gone1/kept.jpg",
        "gone2/old.jpg",
        "gone2/kept.jpg",
        "..twodots.txt",
        "a/.hidden/x.jpg",
    };
    for (size_t i = 0; i < files.size(); ++i) file(files[i], std::string(i + 1, 'x'));
    fs::create_directories(root_ + "/empty");
    fs::create_symlink(root_ + "/top.jpg", root_ + "/link.jpg");
    // Times of their own, whole hours apart, well before the scan.
    auto when = fs::file_time_type::clock::now() - std::chrono::hours(1000);
    for (const auto& entry : fs::recursive_directory_iterator(root_)) {
        when += std::chrono::hours(1);
        if (!entry.is_symlink()) fs::last_write_time(entry.path(), when);
    }
    ChangingTree changing(root_, {"grow/one.jpg", "grow/sub/two.mp4", "back\\slash.txt"},
                          {"gone1/old.jpg", "gone2/old.jpg"});

    open(&changing);
    drainQueue();
    ASSERT_FALSE(changing.removed_.empty());
    const std::map<std::string, std::string> scanned = columnsOf(root_, false);
    const std::map<std::string, Row> rows = rowsOf(root_);
    EXPECT_EQ(rows.count(changing.removed_), 0u);
    EXPECT_EQ(rows.count("..twodots.txt") + rows.count("a/.hidden") + rows.count("link.jpg"), 0u);
    for (const auto& [rel, size] : changing.grownSizes_) {
        ASSERT_TRUE(scanned.count(rel)) << rel;
        EXPECT_NE(scanned.at(rel).find(" f_dbsize=" + std::to_string(size) + " "),
                  std::string::npos)
            << scanned.at(rel);
    }

    // The same tree looked up path by path, parents first, in a catalogue of its own.
    qbtest::TempDir other{"qbscanlook"};
    copyTreeWithTimes(root_, other.path());
    {
        KTVFSFSDBSettings settings;
        settings.basePath = other.path().c_str();
        settings.workerPool = pool_;
        KTRef<KTVFSFSDB> looked;
        ASSERT_EQ(KTVFSFSDB__new(looked.put(), settings), 0);
        std::vector<std::string> paths;
        for (const auto& entry : fs::recursive_directory_iterator(other.path())) {
            const std::string rel = fs::relative(entry.path(), other.path()).string();
            if (rel.rfind(".xjdata", 0) != 0 && rel != ".xjid") paths.push_back(rel);
        }
        std::sort(paths.begin(), paths.end());
        for (const std::string& rel : paths) {
            KTVFSContext ctx{};
            ctx.path = rel.c_str();
            ASSERT_EQ(looked->lookupPath(&ctx, 0x1000000, nullptr, 0), 0) << rel;
            KTRef<IKTMetadataFile> object(ctx.object);
        }
        looked->notifyVFSShutdown();
    }
    const std::map<std::string, std::string> looked = columnsOf(other.path(), false);
    for (const auto& [rel, columns] : looked) EXPECT_EQ(scanned.count(rel), 1u) << rel;
    for (const auto& [rel, columns] : scanned) {
        ASSERT_TRUE(looked.count(rel)) << rel;
        EXPECT_EQ(columns, looked.at(rel));
    }
    EXPECT_EQ(scanned.size(), 27u);  // 15 files and 12 folders

    const std::map<std::string, std::string> before = columnsOf(root_, true);
    ASSERT_EQ(db_->queueScan(), 0);
    drainQueue();
    const std::map<std::string, std::string> after = columnsOf(root_, true);
    EXPECT_EQ(after.size(), before.size());
    for (const auto& [rel, columns] : before)
        EXPECT_EQ(after.count(rel) ? after.at(rel) : "", columns);
}

// A file that reaches the share while the catalogue runs is first met where something records it:
// a lookup, a listing, or a scan. Each of them asks for its media work once; a file already
// recorded, or one the policy wants nothing for, asks for none.
TEST(RecordedFiles, AskForTheirMediaWorkOnceWhateverRecordsThem) {
    KTRef<KTVFSBackgroundQueue> queue;
    ASSERT_EQ(KTVFSBackgroundQueue__new(queue.put(), nullptr, nullptr), 0);
    {
        cattest::Catalogue c(queue.get());
        ASSERT_EQ(c.rcNew, 0);
        fs::create_directories(c.path("d"));
        for (const char* rel : {"top.jpg", "d/in.mp4", "notes.txt", "s/scanned.jpg", "d/s.png"}) {
            fs::create_directories(fs::path(c.path(rel)).parent_path());
            qbtest::writeFile(c.path(rel), "content");
        }
        qbtest::writeFile(c.path("empty.jpg"), "");
        c.hooks.taken();
        // Metadata and thumbnail (a picture without tags: a thumbnail), with "keep what waits".
        auto request = [](const char* rel) {
            return idOf(rel) + (fs::path(rel).extension() == ".png" ? " 0x5000" : " 0x7000");
        };
        auto asked = [&](const char* rel) { return std::vector<std::string>{request(rel)}; };
        const std::vector<std::string> none;
        // Looked up by path: the photo asks; again, nothing; nothing for a text or an empty file.
        const struct {
            const char* rel;
            bool asks;
        } lookups[] = {
            {"top.jpg", true}, {"top.jpg", false}, {"notes.txt", false}, {"empty.jpg", false}};
        for (const auto& l : lookups) {
            EXPECT_TRUE(c.byPath(l.rel)) << l.rel;
            EXPECT_EQ(c.hooks.taken(), l.asks ? asked(l.rel) : none) << l.rel;
        }
        // Listed: the new video of the folder asks; a second listing, nothing.
        KTRef<IKTMetadataFile> folder = c.byPath("d");
        ASSERT_TRUE(folder);
        c.hooks.taken();
        for (bool first : {true, false}) {
            KTRef<IKTIter> children;
            ASSERT_EQ(cattest::Catalogue::record(folder.get())
                          ->iterateChildren(children.put(), 0, nullptr, nullptr, 0, -1),
                      0);
            cattest::drainNames(children.get());
            std::vector<std::string> taken = c.hooks.taken();
            std::sort(taken.begin(), taken.end());
            std::vector<std::string> expected;
            if (first) {
                expected = {request("d/in.mp4"), request("d/s.png")};
                std::sort(expected.begin(), expected.end());
            }
            EXPECT_EQ(taken, expected) << first;
        }
        // A scan asks for every file still without its work (nothing ran it here), its new file
        // included, and the record of that file asks nothing more.
        ASSERT_EQ(c.db->queueScan(), 0);
        cattest::drainQueue(queue.get());
        std::vector<std::string> scanned = c.hooks.taken();
        std::sort(scanned.begin(), scanned.end());
        std::vector<std::string> expected;
        for (const char* rel : {"top.jpg", "d/in.mp4", "d/s.png", "s/scanned.jpg"})
            expected.push_back(request(rel));
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(scanned, expected);
    }
    queue->shutdown();
}

}  // namespace

namespace {

// A folder shared through the service manager, with the real multiplexer and background queue:
// the files it held before it was added get their rows.
TEST(ManagerScan, AFolderAddedThroughTheManagerGetsRowsForItsFiles) {
    nettest::Server server{nullptr, "/"};
    qbtest::TempDir folder{"qbscanmgr"}, config{"qbscanmgrconf"};
    for (const char* rel : {"old.jpg", "docs/readme.txt", ".hidden/no.txt"}) {
        fs::create_directories(fs::path(folder.path() + "/" + rel).parent_path());
        qbtest::writeFile(folder.path() + "/" + rel, "before");
    }
    zrtp__setDefault(server.pool);
    KTRef<KTPropertiesPOSIX> store;
    ASSERT_EQ(KTPropertiesPOSIX__newForFile(store.put(), (config.path() + "/ktsrvc.conf").c_str(),
                                            0, nullptr),
              0);
    KTProperties__setInstance(store.get());
    KTRef<svctest::TestNode> node{new svctest::TestNode()};
    KTRef<KTSVCMultiplex> mux;
    ASSERT_EQ(KTSVCMultiplex__new(mux.put(), node.get(), nullptr, server.http, "/svc/xpl",
                                  server.loop_.em, server.pool),
              0);
    KTRef<KTVFSBackgroundQueue> queue;
    ASSERT_EQ(KTVFSBackgroundQueue__new(queue.put(), nullptr, nullptr), 0);
    KTRef<KTCoreManager> mgr;
    ASSERT_EQ(KTCoreManager__new(mgr.put(), nullptr, mux.get(), queue.get(), nullptr,
                                 server.loop_.em, server.pool, node.get()),
              0);
    mgr->TEST_waitForRestore();
    KTRef<IKTPluggedVFSData> record;
    ASSERT_EQ(mgr->addService(folder.path().c_str(), nullptr, 0, "Photos", record.put()), 0);

    KTRef<Marker> marker(new Marker);
    auto done = marker->done.get_future();
    ASSERT_EQ(queue->addTask(marker.get(), marker->getPriority(), 0, 0, nullptr), 0);
    done.wait();
    std::map<std::string, Row> rows = rowsOf(folder.path());
    for (const char* rel : {"old.jpg", "docs", "docs/readme.txt"})
        EXPECT_EQ(rows[rel].id, idOf(rel)) << rel;
    EXPECT_EQ(rows.count(".hidden/no.txt"), 0u);
    EXPECT_EQ(rows.count(".hidden"), 0u);

    mgr->shutdown();
    queue->shutdown();
    mgr.reset();
    mux->shutdown();
    mux.reset();
    KTProperties__setInstance(nullptr);
    zrtp__setDefault(nullptr);
}

}  // namespace
