#include "media/ktvfs_xcodebgtask.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "catalogue/ktvfs_fsdb_int.h"
#include "catalogue/ktvfs_fsdb_tasks.h"
#include "catalogue/ktvfs_fsdbmeta.h"
#include "client/ktcore/ktvfs_bgq.h"
#include "core/ktevent.h"
#include "core/ktiter.h"
#include "core/ktproperties_posix.h"
#include "core/ktrpcserver.h"
#include "media/kttranscode_gd.h"
#include "media/kttranscode_img.h"
#include "runtime/zrfault.h"
#include "runtime/zrthread.h"
#include "runtime/zrthreadpool.h"
#include "tests/catalogue/catalogue_testutil.h"
#include "tests/catalogue/catvfs_testutil.h"
#include "tests/media/img_testutil.h"
#include "tests/media/tagged_writer.h"
#include "tests/support/killwriter.h"
#include "tests/support/logcapture.h"
#include "tests/support/recordforms.h"
#include "tests/support/testutil.h"

namespace {

using mediatest::kTaggedWriter;

namespace fs = std::filesystem;

const uint32_t kStreamClose = KTVFSBGXCODE_KEEP | KTVFSBGXCODE_RESTART;

// One waiting or running entry as listQueue reports it.
struct Listed {
    std::string type, fileId, priority;
    bool operator<(const Listed& o) const {
        return std::tie(fileId, type, priority) < std::tie(o.fileId, o.type, o.priority);
    }
    bool operator==(const Listed& o) const {
        return type == o.type && fileId == o.fileId && priority == o.priority;
    }
    friend void PrintTo(const Listed& l, std::ostream* os) {
        *os << l.type << "/" << l.fileId << "/" << l.priority;
    }
};

std::string text(IKTRPCSerializable* record, int index) {
    char buf[128] = "";
    return record->getRPCFieldText(index, buf, sizeof buf) > 0 ? buf : "";
}

std::multiset<Listed> listQueue(KTVFSBackgroundQueue* q) {
    KTRef<KTRPCEnvelope> args, result;
    EXPECT_EQ(KTRPCEnvelope__new(args.put()), 0);
    EXPECT_EQ(KTRPCEnvelope__new(result.put()), 0);
    args->setString("command", "listQueue");
    EXPECT_EQ(q->command(nullptr, args.get(), result.get()), 0);
    std::multiset<Listed> out;
    KTRef<IKTObj> list(result->getObject("tasks"));
    KTRef<IKTIter> tasks;
    if (!list || tasks.query(list.get(), KTTYPE_IID_IKTITER) != 0) return out;
    for (;;) {
        unsigned tag = KTTYPE_IID_IKTRPCSERIALIZABLE;
        void* value = nullptr;
        if (tasks->getNext(&tag, &value) != 0) break;
        KTRef<IKTRPCSerializable> entry(static_cast<IKTRPCSerializable*>(value));
        unsigned kt = KTTYPE_IID_IKTRPCSERIALIZABLE;
        void* data = nullptr;
        if (entry->getRPCObjectField(3, &kt, &data) != 0) continue;
        KTRef<IKTRPCSerializable> taskdata(static_cast<IKTRPCSerializable*>(data));
        out.insert({text(taskdata.get(), 0), text(taskdata.get(), 2), text(entry.get(), 1)});
    }
    return out;
}

class MediaTasks : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(KTPropertiesPOSIX__newForFile(store_.put(), (conf_ / "ktsrvc.conf").c_str(), 0,
                                                nullptr),
                  0);
        ASSERT_EQ(KTVFSBackgroundQueue__new(queue_.put(), nullptr, nullptr), 0);
        ASSERT_EQ(KTVFSBGXcode__new(policy_.put(), queue_.get(), nullptr), 0);
        ASSERT_EQ(zrtp__new(&pool_, "MIG", 1, -1), 0);
        // Recording a file asks for its work: that waits, so that only the tasks a test runs
        // itself (or lets the queue run: runAll, scanAndDrain) touch its files.
        pause();
        open();
    }
    // The catalogue of the folder, opened (again) as the engine opens it.
    void open() {
        db_ = {};
        KTVFSFSDBSettings settings;
        settings.basePath = dir_.path().c_str();
        settings.workerPool = pool_;
        settings.hooks = policy_.get();
        settings.processProperties = store_.get();
        ASSERT_EQ(KTVFSFSDB__new(db_.put(), settings), 0);
        qbtest::drainPool(pool_);
        db_->setVFSID("svc7");
    }
    void TearDown() override {
        queue_->shutdown();
        db_ = {};
        zrtp__shutdown(pool_, 1);
    }
    // A file on disk with a modification time in seconds since 1970.
    void file(const std::string& path, const std::string& body, time_t mtime = 1600000000) {
        qbtest::writeFile(dir_ / path, body);
        struct timeval times[2] = {{mtime, 0}, {mtime, 0}};
        utimes((dir_ / path).c_str(), times);
    }
    KTRef<KTVFSFSDBMetadata> record(const std::string& path) {
        KTVFSFSDBMetadata* r = nullptr;
        int rc = 0;
        KTVFSFSDBMetadata__newByID(&r, db_.get(), nullptr, path.c_str(), nullptr, nullptr, nullptr,
                                   nullptr, &rc, false);
        EXPECT_EQ(rc, 0) << path;
        return KTRef<KTVFSFSDBMetadata>(r);
    }
    // What the catalogue's stream close does once a written file is closed: the policy's answer,
    // handed to the catalogue's hooks with "keep waiting work, restart running work".
    void closeWritten(const std::string& path) {
        record(path);  // the open made the row; the close sees the record loaded from it
        auto r = record(path);
        int flags = policy_->getAutoTaskFlags(db_.get(), r.get());
        IKTVFSFSDBHooks* hooks = db_->getHooks();
        ASSERT_NE(hooks, nullptr);
        hooks->addFileTasks(db_.get(), r.get(), unsigned(flags) | kStreamClose);
    }
    std::string column(const char* name, const std::string& id) {
        std::string sql = std::string("SELECT ") + name + " FROM vfs_files WHERE f_fileid=?";
        return qbtest::queryOne(db_.get(), sql, id);
    }
    int64_t stamp(const char* name, const std::string& id) {
        std::string v = column(name, id);
        return v == "NULL" || v == "<no row>" ? 0 : strtoll(v.c_str(), nullptr, 10);
    }
    std::string idOf(const std::string& path) { return record(path)->getID(); }
    // A setting changed in the store and the media settings re-applied, as the engine does.
    void change(const char* name, const char* value) {
        ASSERT_EQ(store_->setString(name, value), 0);
        KTVFSBGXcodeSettings settings;
        ASSERT_EQ(KTXcodePolicy__fillSettings(store_.get(), &settings), 0);
        policy_->setSettings(settings);
    }
    // A catalogue over `folder` (kept alive by the caller) whose media work goes to the queue.
    KTVFSFSDBSettings queuedSettings(const std::string& folder) {
        KTVFSFSDBSettings settings;
        settings.basePath = folder.c_str();
        settings.workerPool = pool_;
        settings.hooks = policy_.get();
        settings.queue = queue_.get();
        return settings;
    }
    // Opens a catalogue over `folder` (kept alive by the caller) whose media work goes to the
    // queue, thumbnails off, and runs its scan and every task it queues; with `lines`, the lines
    // every thread logged meanwhile at `level` or above.
    void scanAndDrain(const std::string& folder, int level = 0,
                      std::vector<std::string>* lines = nullptr) {
        db_ = {};
        const KTVFSFSDBSettings settings = queuedSettings(folder);
        change("xcode.thumbnail", "never");
        std::optional<qbtest::LogCapture> log;
        if (lines) log.emplace(level, qbtest::LogCapture::kAllThreads);
        ASSERT_EQ(KTVFSFSDB__new(db_.put(), settings), 0);
        qbtest::drainPool(pool_);  // the open queues its scan from the pool
        queue_->setState("disk", "running", nullptr, nullptr);
        cattest::drainQueue(queue_.get());
        if (log) {
            log->stop();
            *lines = log->lines();
        }
    }
    // Stops the queue (it starts stopped: a second stop changes nothing).
    void pause() { queue_->setState("disk", "stopped", nullptr, nullptr); }
    // Runs every waiting task: the queue's shutdown lets the runnable ones finish first.
    void runAll() {
        queue_->setState("disk", "running", nullptr, nullptr);
        ASSERT_EQ(queue_->shutdown(), 0);
    }

    qbtest::TempDir dir_{"qbmedia"};
    qbtest::TempDir conf_{"qbmediaconf"};
    KTRef<KTPropertiesPOSIX> store_;
    KTRef<KTVFSBackgroundQueue> queue_;
    KTRef<KTVFSBGXcode> policy_;
    zrtp_s* pool_ = nullptr;
    KTRef<KTVFSFSDB> db_;
};

TEST_F(MediaTasks, ChangedFilesGetThePolicysTasksAndStampsInTheirRows) {
    file("a.jpg", "jpeg bytes");
    file("b.png", "png bytes");
    file("c.mp3", "mp3 bytes");
    file("d.txt", "text");
    file(".e.jpg", "hidden");
    file("f.jpg", "");
    mkdir((dir_ / "g.jpg").c_str(), 0755);
    pause();
    for (const char* path : {"a.jpg", "b.png", "c.mp3", "d.txt", ".e.jpg", "f.jpg", "g.jpg"})
        closeWritten(path);
    closeWritten("a.jpg");  // closed twice while its tasks wait: still one of each
    change("xcode.thumbnail", "never");
    file("h.jpg", "jpeg bytes");
    closeWritten("h.jpg");

    const std::string a = idOf("a.jpg"), b = idOf("b.png"), c = idOf("c.mp3"), h = idOf("h.jpg");
    const std::multiset<Listed> expected = {
        {"metadata", a, "100700"}, {"thumbnail", a, "101000"}, {"thumbnail", b, "101000"},
        {"metadata", c, "100700"}, {"metadata", h, "100700"},
    };
    EXPECT_EQ(listQueue(queue_.get()), expected);

    const int64_t before = zrtime__getTimeMs();
    runAll();
    for (const auto& [path, md, tn] :
         std::vector<std::tuple<std::string, bool, bool>>{{"a.jpg", true, true},
                                                          {"b.png", false, true},
                                                          {"c.mp3", true, false},
                                                          {"d.txt", false, false},
                                                          {"h.jpg", true, false}}) {
        const std::string id = idOf(path);
        EXPECT_EQ(stamp("f_mdstamp", id) >= before, md) << path;
        EXPECT_EQ(stamp("f_mdstamp", id) == 0, !md) << path;
        EXPECT_EQ(stamp("f_tnstamp", id) >= before, tn) << path;
        EXPECT_EQ(stamp("f_tnstamp", id) == 0, !tn) << path;
        // The stamps hold this version of the file: nothing more is due.
        if (path != "h.jpg") {
            EXPECT_EQ(policy_->getAutoTaskFlags(db_.get(), record(path).get()), 0) << path;
        }
    }
}

// A commit that resets a stamp to 0 asks for that work again, as the user's.
TEST_F(MediaTasks, CommitResettingAStampQueuesUserWork) {
    file("a.jpg", "jpeg bytes");
    pause();
    auto r = record("a.jpg");
    // What its recording asked for is not what this test looks at.
    ASSERT_EQ(policy_->removeFileTasks(db_.get(), r->getID(), 0), 0);
    int64_t done = 1700000000000;
    ASSERT_EQ(r->setProperty("tnstamp", KTTYPE_INT64, static_cast<const void*>(&done)), 0);
    ASSERT_EQ(r->setProperty("mdstamp", KTTYPE_INT64, static_cast<const void*>(&done)), 0);
    ASSERT_EQ(r->commitChanges(), 0);
    EXPECT_TRUE(listQueue(queue_.get()).empty());
    int64_t reset = 0;
    ASSERT_EQ(r->setProperty("tnstamp", KTTYPE_INT64, static_cast<const void*>(&reset)), 0);
    ASSERT_EQ(r->commitChanges(), 0);
    EXPECT_EQ(listQueue(queue_.get()), (std::multiset<Listed>{{"thumbnail", r->getID(), "1000"}}));
    // A waiting automatic metadata task is replaced by the user's request.
    ASSERT_EQ(policy_->addFileTasks(db_.get(), r.get(), KTVFSBGXCODE_METADATA, 0, nullptr), 1);
    ASSERT_EQ(r->setProperty("mdstamp", KTTYPE_INT64, static_cast<const void*>(&reset)), 0);
    ASSERT_EQ(r->commitChanges(), 0);
    EXPECT_EQ(listQueue(queue_.get()), (std::multiset<Listed>{{"thumbnail", r->getID(), "1000"},
                                                              {"metadata", r->getID(), "700"}}));
    EXPECT_EQ(policy_->removeFileTasks(db_.get(), r->getID(), 0), 0);
    EXPECT_TRUE(listQueue(queue_.get()).empty());
}

// The metadata task over files that carry tags: a JPEG's EXIF date and position and an MP3's
// ID3 title land in the catalogue row and properties. The files are written by python3 from the
// JPEG/TIFF and ID3v2.3 layouts.
TEST_F(MediaTasks, MetadataTaskFillsTheRowFromTheFilesTags) {
    qbtest::runChild({"python3", "-c", kTaggedWriter, dir_ / "photo.jpg", dir_ / "song.mp3"});
    const std::string photo = idOf("photo.jpg"), song = idOf("song.mp3");
    KTRef<KTVFSBGXcodeData> photoTask(new KTVFSBGXcodeData(db_.get(), photo.c_str(), 0));
    EXPECT_EQ(photoTask->doTask(), 0);
    EXPECT_EQ(column("f_origtime", photo), "1278246600000");
    EXPECT_EQ(column("round(f_latitude, 6)", photo), "48.858222");
    EXPECT_EQ(column("round(f_longitude, 6)", photo), "-2.2945");
    KTRef<KTVFSBGXcodeData> songTask(new KTVFSBGXcodeData(db_.get(), song.c_str(), 0));
    EXPECT_EQ(songTask->doTask(), 0);
    EXPECT_EQ(qbtest::queryOne(
                  db_.get(),
                  "SELECT pr_value FROM vfs_property WHERE pr_fileid=? AND pr_key='title'", song),
              "Night Song");
}

// The metadata task parses its file before it takes the write lock, and writes only if the file
// is still the one it parsed: while another writer holds the lock, a photo is rewritten without
// its tags or only touched, and then its row takes none of what the parse found and stays
// unstamped, so that the policy asks for its metadata again. An unchanged photo gets its tags.
TEST_F(MediaTasks, AFileChangedWhileItsMetadataWaitsForTheLockKeepsNoneOfTheParse) {
    qbtest::runChild({"python3", "-c", kTaggedWriter, dir_ / "photo.jpg", dir_ / "song.mp3"});
    const std::string tagged = qbtest::readFile(dir_ / "photo.jpg");
    pause();
    const struct {
        const char* label;
        void (*change)(const std::string& path);
        int rc;
        const char* origtime;
    } cases[] = {
        {"unchanged", [](const std::string&) {}, 0, "1278246600000"},
        {"rewritten", [](const std::string& path) { qbtest::writeFile(path, "\xff\xd8\xff\xd9"); },
         ZR_EAGAIN, "NULL"},
        {"touched",
         [](const std::string& path) {
             struct timeval times[2] = {{1500000000, 0}, {1500000000, 0}};
             utimes(path.c_str(), times);
         },
         ZR_EAGAIN, "NULL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string name = std::string(c.label) + ".jpg";
        file(name, tagged);
        const std::string id = idOf(name);
        // The task below is the only one: the work the recording asked for waits, then goes.
        ASSERT_EQ(policy_->removeFileTasks(db_.get(), id.c_str(), 0), 0);
        std::promise<void> begun, release;
        std::thread holder([&] {
            KTVFSFSDBConn conn(db_.get(), "holder");
            EXPECT_EQ(db_->dbExecConn_("holder", "BEGIN IMMEDIATE", true, conn.get()), 0);
            begun.set_value();
            release.get_future().wait();
            EXPECT_EQ(db_->dbExecConn_("holder", "COMMIT", true, conn.get()), 0);
        });
        begun.get_future().wait();
        auto task = std::async(std::launch::async, [&] {
            KTRef<KTVFSBGXcodeData> data(new KTVFSBGXcodeData(db_.get(), id.c_str(), 0));
            return data->doTask();
        });
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (db_->TEST_gateWaiting() == 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::yield();
        EXPECT_EQ(db_->TEST_gateWaiting(), 1);
        c.change(dir_ / name);
        release.set_value();
        holder.join();
        EXPECT_EQ(task.get(), c.rc);
        EXPECT_EQ(column("f_origtime", id), c.origtime);
        const bool stamped = stamp("f_mdstamp", id) > 0;
        EXPECT_EQ(stamped, c.rc == 0);
        EXPECT_EQ(
            (policy_->getAutoTaskFlags(db_.get(), record(name).get()) & KTVFSBGXCODE_METADATA) != 0,
            !stamped);
    }
}

// Metadata tasks commit in batches: a process killed in the middle of one leaves no stamp
// without its metadata and no metadata without its stamp, and the next start does the rest.
TEST_F(MediaTasks, AKilledMetadataBatchLeavesStampsAndMetadataTogether) {
    const int kPhotos = 120;
    qbtest::TempDir share("qbmediashare");
    qbtest::runChild({"python3", "-c", kTaggedWriter, dir_ / "photo.jpg", dir_ / "song.mp3"});
    for (int i = 0; i < kPhotos; ++i)
        fs::copy_file(dir_ / "photo.jpg", share / ("p" + std::to_string(i) + ".jpg"));

    // The child stops inside its metadata work at the 40th file it opens and is killed there.
    const std::string folder = share.path();
    ASSERT_TRUE(qbtest::killChildAtLine({QB_METADATA_CHILD, folder, "40", conf_ / "child.conf"},
                                        "stopped\n"));

    // Every photo's row: (stamped, has its date), read by SQLite itself.
    auto photos = [&] {
        std::map<std::string, std::pair<bool, bool>> rows;
        sqlite3* conn = nullptr;
        EXPECT_EQ(sqlite3_open_v2((folder + "/.xjdata/xjdb").c_str(), &conn, SQLITE_OPEN_READONLY,
                                  nullptr),
                  SQLITE_OK);
        sqlite3_stmt* stmt = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(conn,
                                     "SELECT f_path, ifnull(f_mdstamp, 0) <> 0, "
                                     "ifnull(f_origtime, 0) = 1278246600000 FROM vfs_files "
                                     "WHERE f_path LIKE '%.jpg'",
                                     -1, &stmt, nullptr),
                  SQLITE_OK);
        while (sqlite3_step(stmt) == SQLITE_ROW)
            rows[reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))] = {
                sqlite3_column_int(stmt, 1) != 0, sqlite3_column_int(stmt, 2) != 0};
        sqlite3_finalize(stmt);
        sqlite3_close(conn);
        return rows;
    };
    auto killed = photos();
    EXPECT_EQ(killed.size(), size_t(kPhotos));
    size_t stamped = 0;
    for (const auto& [path, row] : killed) {
        EXPECT_EQ(row.first, row.second) << path;
        stamped += row.first;
    }
    EXPECT_LT(stamped, size_t(kPhotos));

    ASSERT_NO_FATAL_FAILURE(scanAndDrain(folder));
    db_->notifyVFSShutdown();
    for (const auto& [path, row] : photos()) {
        EXPECT_TRUE(row.first) << path;
        EXPECT_TRUE(row.second) << path;
    }
}

// How many of the lines hold `text`.
size_t linesHolding(const std::vector<std::string>& lines, const char* text) {
    return size_t(std::count_if(lines.begin(), lines.end(), [text](const std::string& line) {
        return line.find(text) != std::string::npos;
    }));
}

// A first scan's metadata of many photos of one month: the month's date folder ends with the
// count of all of them, counted once per batch of metadata tasks, not once per photo (each count
// reads every member, so one per photo grows with the square of the month's photos).
TEST_F(MediaTasks, AMetadataBatchCountsTheMonthOfItsPhotosOnce) {
    const int kPhotos = 40;
    qbtest::TempDir share("qbmediamonth");
    qbtest::runChild({"python3", "-c", kTaggedWriter, dir_ / "photo.jpg", dir_ / "song.mp3"});
    for (int i = 0; i < kPhotos; ++i)
        fs::copy_file(dir_ / "photo.jpg", share / ("p" + std::to_string(i) + ".jpg"));
    const std::string folder = share.path();
    std::vector<std::string> lines;
    ASSERT_NO_FATAL_FAILURE(scanAndDrain(folder, ZRLOG_INFO, &lines));
    EXPECT_EQ(qbtest::queryOne(db_.get(),
                               "SELECT count(*) FROM vfs_files WHERE f_type=0 AND "
                               "ifnull(f_mdstamp, 0) <> 0 AND f_origtime=1278246600000",
                               ""),
              std::to_string(kPhotos));
    EXPECT_EQ(
        qbtest::queryOne(db_.get(),
                         "SELECT group_concat(f_childcount) FROM vfs_files WHERE f_type=20", ""),
        std::to_string(kPhotos));
    // The month's count is the search's SQL count of its members.
    const size_t counts = linesHolding(
        lines, "SELECT COUNT(*) FROM vfs_files WHERE (f_type = ?) AND (f_origtime >= ?)");
    EXPECT_GT(counts, 0u);
    EXPECT_LT(counts, size_t(kPhotos));
    db_->notifyVFSShutdown();
}

// Embedded pictures wait in memory from their parse until the batch's writes convert them under
// the write lock: a batch stops taking files once it holds a few megabytes of them.
TEST_F(MediaTasks, AMetadataBatchHoldsAFewMegabytesOfEmbeddedPicturesAtMost) {
    const int kSongs = 6;
    qbtest::TempDir share("qbmediapictures");
    // ID3v2.3 songs, each with a 3 MiB cover (no picture the converter can read: each file's
    // conversion fails and is logged, and the file is stamped all the same).
    static const char kWriter[] = R"PY(
import struct, sys
body = b"\0image/jpeg\0\3\0" + b"\xff\xd8" + bytes(3 << 20)
frame = b"APIC" + struct.pack(">I", len(body)) + b"\0\0" + body
n = len(frame)
size = bytes([(n >> 21) & 127, (n >> 14) & 127, (n >> 7) & 127, n & 127])
for path in sys.argv[1:]:
    open(path, "wb").write(b"ID3\3\0\0" + size + frame + b"\xff\xfb\x90\x64" + bytes(400))
)PY";
    std::vector<std::string> argv = {"python3", "-c", kWriter};
    for (int i = 0; i < kSongs; ++i) argv.push_back(share / ("s" + std::to_string(i) + ".mp3"));
    qbtest::runChild(argv);
    const std::string folder = share.path();
    std::vector<std::string> lines;
    ASSERT_NO_FATAL_FAILURE(scanAndDrain(folder, ZRLOG_VERBOSE4, &lines));
    EXPECT_EQ(qbtest::queryOne(db_.get(),
                               "SELECT count(*) FROM vfs_files WHERE f_type=0 AND "
                               "ifnull(f_mdstamp, 0) <> 0",
                               ""),
              std::to_string(kSongs));
    const size_t commits = linesHolding(lines, "KTVFSBGXcodeData::doTask: \"COMMIT\"");
    // Two files' pictures stay below the bound, the third reaches it: batches of three at most
    // (the batch's time bound may cut one shorter on a busy machine).
    EXPECT_GE(commits, 2u);
    db_->notifyVFSShutdown();
}

// Holds the queue's worker from its start until released: what ran before it is done, and
// nothing after it has begun.
class FirstScanGate : public KTObjImpl<IKTVFSBackgroundTask> {
  public:
    int getifc(unsigned, void**) override { return ZR_ENOENT; }
    int doTask() override {
        reached.set_value();
        released.get_future().wait();
        return 0;
    }
    int cancel(int) override { return 0; }
    int describe(char* buf, int size) override { return snprintf(buf, size_t(size), "gate"); }
    const char* getKey() override { return "gate"; }
    uint32_t getPriority() override { return KTVFSBGXCODE_PRIORITY_SCAN_THUMBNAIL - 1; }
    std::promise<void> reached, released;
};

// A first scan of more photos than the scan lets wait in the queue, thumbnails on: once the
// metadata of every photo is stamped no thumbnail has been made yet, each photo has its
// thumbnail waiting, and the scan held once, at the metadata it had queued.
// A fixture of its own: the test takes long enough to run beside the other media tasks.
class MediaFirstScan : public MediaTasks {};

TEST_F(MediaFirstScan, StampsEveryMetadataBeforeAnyThumbnail) {
    const int kPhotos = KTVFSFSDB_SCAN_QUEUE_LIMIT + 100;
    qbtest::TempDir share("qbmediafirst");
    for (int i = 0; i < kPhotos; ++i)
        qbtest::writeFile(share / ("p" + std::to_string(i) + ".jpg"), "jpeg bytes");
    db_ = {};
    pause();
    const std::string folder = share.path();
    const KTVFSFSDBSettings settings = queuedSettings(folder);
    qbtest::LogCapture log(ZRLOG_INFO, qbtest::LogCapture::kAllThreads);
    ASSERT_EQ(KTVFSFSDB__new(db_.put(), settings), 0);
    qbtest::drainPool(pool_);
    KTRef<FirstScanGate> gate(new FirstScanGate);
    ASSERT_EQ(queue_->addTask(gate.get(), gate->getPriority(), 0, 0, nullptr), 0);
    queue_->setState("disk", "running", nullptr, nullptr);
    gate->reached.get_future().wait();
    log.stop();

    sqlite3* conn = nullptr;
    ASSERT_EQ(
        sqlite3_open_v2((folder + "/.xjdata/xjdb").c_str(), &conn, SQLITE_OPEN_READONLY, nullptr),
        SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(conn,
                                 "SELECT count(*), count(nullif(ifnull(f_mdstamp, 0), 0)), "
                                 "count(nullif(ifnull(f_tnstamp, 0), 0)) FROM vfs_files "
                                 "WHERE f_type = 0",
                                 -1, &stmt, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(stmt, 0), kPhotos);
    EXPECT_EQ(sqlite3_column_int(stmt, 1), kPhotos);
    EXPECT_EQ(sqlite3_column_int(stmt, 2), 0);
    sqlite3_finalize(stmt);
    sqlite3_close(conn);
    // Every entry of the queue is looked at (listQueue shows the first ones only).
    struct Seen {
        KTVFSFSDB* db;
        std::set<std::string> files;
    } seen{db_.get(), {}};
    auto look = [](IKTVFSBackgroundQueue*, IKTVFSBackgroundTask* task, int, uint32_t priority,
                   void* context) {
        auto* s = static_cast<Seen*>(context);
        if (task->getifc(KTTYPE_CID_KTVFSBGXCODETHUMBNAIL, nullptr) == 0 &&
            static_cast<KTVFSBGXcodeTask*>(task)->getVFS() == s->db &&
            priority == KTVFSBGXCODE_PRIORITY_SCAN_THUMBNAIL)
            s->files.insert(static_cast<KTVFSBGXcodeTask*>(task)->getFileID());
        return 0;
    };
    queue_->removeMatchingTasks(look, &seen, nullptr);
    EXPECT_EQ(seen.files.size(), size_t(kPhotos));
    size_t holds = 0;
    for (const std::string& line : log.lines())
        holds += line.find("--- DELAYING SCAN FOR QUEUED WORK: 5000\n") != std::string::npos;
    EXPECT_EQ(holds, 1u);

    policy_->removeFileTasks(db_.get(), nullptr, 0);
    gate->released.set_value();
    db_->notifyVFSShutdown();
}

// A catalogue left by a build that stamped files while it had no format parsers: its files get
// their metadata once after the upgrade, and the next open does not ask again.
TEST_F(MediaTasks, FilesStampedByAnEarlierBuildGetTheirMetadataOnceAfterTheUpgrade) {
    qbtest::runChild({"python3", "-c", kTaggedWriter, dir_ / "photo.jpg", dir_ / "song.mp3"});
    file("notes.txt", "plain text");
    const std::string photo = idOf("photo.jpg"), song = idOf("song.mp3"), notes = idOf("notes.txt");
    db_ = {};
    // The file as such a build leaves it: every file stamped, no content time, no tags, and no
    // table of work versions.
    const char* earlier = R"PY(
import sqlite3, sys
c = sqlite3.connect(sys.argv[1])
c.execute("DROP TABLE IF EXISTS vfs_workversion")
c.execute("UPDATE vfs_files SET f_mdstamp = 4102444800000, f_tnstamp = 4102444800000, "
          "f_origtime = NULL WHERE f_type = 0")
c.execute("DELETE FROM vfs_property")
c.commit()
)PY";
    qbtest::runChild({"python3", "-c", earlier, dir_ / ".xjdata/xjdb"});

    open();
    EXPECT_EQ(stamp("f_mdstamp", photo), 0);
    EXPECT_EQ(stamp("f_mdstamp", notes), 0);
    // Only the kinds whose version rose are redone.
    for (const KTVFSBGXcodeWorkVersion& work : KTXCODE_WORK_VERSIONS) {
        const std::string column = std::string("f_") + work.stamp;
        EXPECT_EQ(stamp(column.c_str(), photo), work.version > 0 ? 0 : 4102444800000) << work.kind;
    }
    for (const KTVFSBGXcodeWorkVersion& work : KTXCODE_WORK_VERSIONS) {
        // A kind still at 0 needs no row: a missing one reads as 0.
        EXPECT_EQ(qbtest::queryOne(db_.get(),
                                   "SELECT coalesce((SELECT wv_version FROM vfs_workversion "
                                   "WHERE wv_kind=?1), 0)",
                                   work.kind),
                  std::to_string(work.version))
            << work.kind;
    }
    pause();
    KTRef<KTVFSFSDBBGScan> scan(new KTVFSFSDBBGScan(db_.get()));
    EXPECT_EQ(scan->doTask(), 0);
    runAll();
    EXPECT_EQ(column("f_origtime", photo), "1278246600000");
    EXPECT_EQ(qbtest::queryOne(
                  db_.get(),
                  "SELECT pr_value FROM vfs_property WHERE pr_fileid=? AND pr_key='title'", song),
              "Night Song");
    const int64_t done = stamp("f_mdstamp", photo);
    EXPECT_GT(done, 0);

    open();
    EXPECT_EQ(stamp("f_mdstamp", photo), done);
}

// A real 2 GiB file on disk (sparse) whose movie header follows the media: the metadata task
// reads its tags with a few reads of the file, never the media between.
TEST_F(MediaTasks, MovieAfterTwoGibibytesOnDiskIsReadWithAFewReads) {
    const char* writer = R"PY(
import struct, subprocess, sys
small, big = sys.argv[1], sys.argv[2]
subprocess.run(['ffmpeg', '-v', 'error', '-y', '-f', 'lavfi', '-i', 'sine=duration=1', '-c:a', 'aac',
                '-metadata', 'title=Far Away', '-metadata', 'creation_time=2010-07-04T12:30:00Z',
                small], check=True)
data = open(small, 'rb').read()
boxes, at = {}, 0
while at < len(data):
    size, kind = struct.unpack('>I4s', data[at:at + 8])
    boxes[kind] = (at, size)
    at += size
mdat, moov = boxes[b'mdat'], boxes[b'moov']
assert mdat[0] < moov[0], 'the movie header must follow the media'
gap = 2 << 30
with open(big, 'wb') as out:
    out.write(data[:mdat[0]])
    out.write(struct.pack('>I', mdat[1] + gap) + data[mdat[0] + 4:sum(mdat)])
    out.seek(gap, 1)
    out.write(data[sum(mdat):])
)PY";
    qbtest::runChild({"python3", "-c", writer, conf_ / "small.m4a", dir_ / "far.m4a"});
    ASSERT_GT(int64_t(std::filesystem::file_size(dir_ / "far.m4a")), int64_t(2) << 30);
    const std::string id = idOf("far.m4a");
    struct Reads {
        std::atomic<int> calls{0};
        std::atomic<int64_t> asked{0};
    } reads;
    zrfault__set(
        [](void* context, int op, int, size_t length) {
            if (op == ZRFAULT_FILE_READ) {
                auto* r = static_cast<Reads*>(context);
                ++r->calls;
                r->asked += int64_t(length);
            }
            return 0;
        },
        &reads);
    KTRef<KTVFSBGXcodeData> task(new KTVFSBGXcodeData(db_.get(), id.c_str(), 0));
    EXPECT_EQ(task->doTask(), 0);
    zrfault__set(nullptr, nullptr);
    EXPECT_EQ(qbtest::queryOne(
                  db_.get(),
                  "SELECT pr_value FROM vfs_property WHERE pr_fileid=? AND pr_key='title'", id),
              "Far Away");
    EXPECT_EQ(column("f_origtime", id), "1278246600000");
    // The head of the file, then its end: not one read of the media between.
    EXPECT_LE(reads.calls.load(), 4);
    EXPECT_LE(reads.asked.load(), 4 * 4096);
}

// A file without metadata and without transcoders ends a task with their error, never as a
// success; the stamps still record the attempt, at the modification time when that lies in the
// future.
TEST_F(MediaTasks, MissingWorkersGoneFilesAndFutureTimes) {
    const time_t future = time(nullptr) + 86400 * 365;
    file("z.jpg", "jpeg bytes", future);
    file("gone.jpg", "jpeg bytes");
    const std::string z = idOf("z.jpg"), gone = idOf("gone.jpg");
    ASSERT_EQ(unlink((dir_ / "gone.jpg").c_str()), 0);

    KTRef<KTVFSBGXcodeData> data(new KTVFSBGXcodeData(db_.get(), z.c_str(), 0));
    EXPECT_EQ(data->doTask(), ZR_ENOENT);  // no item in these bytes
    EXPECT_EQ(stamp("f_mdstamp", z), int64_t(future) * 1000);
    KTRef<KTVFSBGXcodeThumbnail> thumbnail(new KTVFSBGXcodeThumbnail(db_.get(), z.c_str(), 0));
    EXPECT_EQ(thumbnail->doTask(), ZR_ENOENT);  // no transcoder makes the preview
    EXPECT_EQ(stamp("f_tnstamp", z), int64_t(future) * 1000);
    EXPECT_EQ(column("f_dbflags", z), "0");

    // The transcode to MP4 (queued by nothing yet): no transcoder, so the attempt is marked failed.
    KTRef<KTVFSBGXcodeTranscode> transcode(
        new KTVFSBGXcodeTranscode(db_.get(), z.c_str(), 0, nullptr));
    EXPECT_EQ(transcode->getPriority(), 105000u);
    EXPECT_EQ(transcode->doTask(), ZR_ENOENT);
    EXPECT_EQ(column("f_xcstamp", z), "-1");
    KTTranscodeProgress half{1, 1, 60, 30};
    transcode->progress(nullptr, &half);
    EXPECT_EQ(transcode->getProgress(), 50);

    KTRef<KTVFSBGXcodeData> lost(new KTVFSBGXcodeData(db_.get(), gone.c_str(), 0));
    EXPECT_EQ(lost->doTask(), ZR_ENOENT);
    EXPECT_EQ(column("f_mdstamp", gone), "<no row>");
    KTRef<KTVFSBGXcodeThumbnail> lostTn(new KTVFSBGXcodeThumbnail(db_.get(), gone.c_str(), 0));
    EXPECT_EQ(lostTn->doTask(), ZR_ENOENT);
}

TEST_F(MediaTasks, DescriptionsKeysPrioritiesAndRecord) {
    KTRef<KTVFSBGXcodeTask> tasks[] = {
        KTRef<KTVFSBGXcodeTask>(new KTVFSBGXcodeData(db_.get(), "ID1", KTVFSBGXCODE_USER)),
        KTRef<KTVFSBGXcodeTask>(new KTVFSBGXcodeThumbnail(db_.get(), "ID2", 0)),
        KTRef<KTVFSBGXcodeTask>(new KTVFSBGXcodePreMatch(db_.get(), "ID3")),
    };
    const struct {
        const char* description;
        uint32_t priority;
        unsigned classId;
    } expected[] = {{"FSDB Data: ID1", 700, KTTYPE_CID_KTVFSBGXCODEDATA},
                    {"FSDB Thumbnail: ID2", 101000, KTTYPE_CID_KTVFSBGXCODETHUMBNAIL},
                    {"FSDB PreMatch: ID3", 0, 0}};
    for (int i = 0; i < 3; ++i) {
        char buf[64];
        tasks[i]->describe(buf, sizeof buf);
        EXPECT_STREQ(buf, expected[i].description);
        EXPECT_EQ(tasks[i]->getPriority(), expected[i].priority);
        EXPECT_EQ(tasks[i]->getifc(KTTYPE_CID_KTVFSBGXCODETASK, nullptr), 0);
        if (expected[i].classId) {
            EXPECT_EQ(tasks[i]->getifc(expected[i].classId, nullptr), 0);
        }
        EXPECT_EQ(tasks[i]->getifc(KTTYPE_CID_KTVFSBGXCODETRANSCODE, nullptr), ZR_ENOENT);
    }
    EXPECT_STREQ(tasks[0]->getKey(), "ID1");
    EXPECT_EQ(tasks[0]->cancel(0), 0);
    EXPECT_EQ(tasks[0]->getFlags(), uint32_t(KTVFSBGXCODE_USER) | KTVFSBGXCODE_TASK_CANCELLED);
    // The record "taskdata" as a peer reads it in every RPC encoding: no progress reported yet,
    // and a task without a catalogue is its type alone.
    KTRef<KTVFSBGXcodeTask> alone(new KTVFSBGXcodeThumbnail(nullptr, "ID4", 0));
    auto answers = rpctest::recordsInFiveEncodings(
        {{"withvfs", static_cast<IKTVFSBackgroundTask*>(tasks[0].get())},
         {"alone", static_cast<IKTVFSBackgroundTask*>(alone.get())}});
    for (const char* encoding : {"rest", "json", "soap", "xml", "pktm"}) {
        EXPECT_EQ(answers[std::string(encoding) + " withvfs"],
                  R"({"fileid": "ID1", "serviceid": "svc7", "tasktype": "metadata"})")
            << encoding;
        EXPECT_EQ(answers[std::string(encoding) + " alone"], R"({"tasktype": "thumbnail"})")
            << encoding;
    }
}

// The queue's commands for one catalogue, through the queue's command dispatch.
TEST_F(MediaTasks, CommandsOfACatalogue) {
    file("a.jpg", "jpeg bytes");
    file("b.mp3", "mp3 bytes");
    pause();
    KTRef<KTVFSBGXcodeAPI> api;
    ASSERT_EQ(policy_->createAPI(db_.get(), api.put()), 0);
    auto command = [&](std::vector<std::pair<const char*, const char*>> pairs,
                       KTRPCEnvelope* result = nullptr) {
        KTRef<KTRPCEnvelope> args, own;
        EXPECT_EQ(KTRPCEnvelope__new(args.put()), 0);
        EXPECT_EQ(KTRPCEnvelope__new(own.put()), 0);
        for (auto& [k, v] : pairs) args->setString(k, v);
        return queue_->command(api.get(), args.get(), result ? result : own.get());
    };
    closeWritten("a.jpg");
    closeWritten("b.mp3");
    const std::string a = idOf("a.jpg"), b = idOf("b.mp3");
    // A user request replaces the waiting automatic task: one metadata task, at 700 or as given.
    EXPECT_EQ(command({{"command", "addQueue"}, {"fileid", a.c_str()}, {"tasktype", "metadata"}}),
              0);
    EXPECT_EQ(command({{"command", "addQueue"},
                       {"fileid", b.c_str()},
                       {"tasktype", "metadata"},
                       {"priority", "42"}}),
              0);
    EXPECT_EQ(listQueue(queue_.get()),
              (std::multiset<Listed>{
                  {"metadata", a, "700"}, {"thumbnail", a, "101000"}, {"metadata", b, "42"}}));

    const struct {
        std::vector<std::pair<const char*, const char*>> args;
        int rc;
    } faults[] = {
        {{{"command", "addQueue"}, {"fileid", a.c_str()}}, 600},
        {{{"command", "addQueue"}, {"tasktype", "metadata"}}, 600},
        {{{"command", "addQueue"}, {"fileid", "nosuchfile"}, {"tasktype", "metadata"}}, 804},
        {{{"command", "addQueue"}, {"fileid", a.c_str()}, {"tasktype", "bogus"}}, 600},
        {{{"command", "addQueue"},
          {"fileid", a.c_str()},
          {"tasktype", "metadata"},
          {"priority", "12x"}},
         600},
        {{{"command", "removeQueue"}, {"fileid", a.c_str()}, {"tasktype", "bogus"}}, 600},
        {{{"command", "removeQueue"}, {"fileid", "nosuchfile"}, {"tasktype", "thumbnail"}}, 804},
        {{{"command", "addQueue"}, {"fileid", a.c_str()}, {"tasktype", "stream"}}, 0},
        {{{"command", "removeQueue"}, {"fileid", a.c_str()}, {"tasktype", "stream"}}, 0},
    };
    for (const auto& f : faults) EXPECT_EQ(command(f.args), f.rc) << f.args[0].second;
    EXPECT_EQ(listQueue(queue_.get()).size(), 3u);

    EXPECT_EQ(
        command({{"command", "removeQueue"}, {"fileid", a.c_str()}, {"tasktype", "thumbnail"}}), 0);
    EXPECT_EQ(listQueue(queue_.get()),
              (std::multiset<Listed>{{"metadata", a, "700"}, {"metadata", b, "42"}}));
    // Metadata to "never" drops every metadata task of the catalogue and is stored; the engine
    // then hands the stored settings to the policy.
    EXPECT_EQ(command({{"command", "setMode"}, {"tasktype", "metadata"}, {"value", "never"}}), 0);
    char stored[32] = "";
    EXPECT_GT(store_->getString("xcode.metadata", stored, sizeof stored), 0);
    change("xcode.metadata", stored);
    EXPECT_TRUE(listQueue(queue_.get()).empty());
    KTRef<KTRPCEnvelope> modes;
    ASSERT_EQ(KTRPCEnvelope__new(modes.put()), 0);
    EXPECT_EQ(command({{"command", "getMode"}}, modes.get()), 0);
    EXPECT_STREQ(modes->getArgument("metadata"), "never");
    EXPECT_STREQ(modes->getArgument("targetbitrate"), "384000");
    EXPECT_EQ(policy_->getAutoTaskFlags(db_.get(), record("b.mp3").get()), 0);

    closeWritten("a.jpg");
    EXPECT_EQ(command({{"command", "removeQueue"}, {"fileid", a.c_str()}, {"tasktype", "sync"}}),
              0);
    EXPECT_TRUE(listQueue(queue_.get()).empty());
    // Scans are the catalogue's own: asked for one, it takes its waiting work out first (the
    // scan itself goes to the catalogue's queue, which this one was not given); "removeQueue" of
    // a scan takes its work out.
    for (const char* word : {"addQueue", "removeQueue"}) {
        closeWritten("a.jpg");
        EXPECT_EQ(listQueue(queue_.get()).size(), 1u);
        EXPECT_EQ(command({{"command", word}, {"tasktype", "scan"}}), 0);
        EXPECT_TRUE(listQueue(queue_.get()).empty()) << word;
    }
    EXPECT_EQ(api->getifc(KTTYPE_IID_IKTVFSBACKGROUNDQUEUEAPIHOOKS, nullptr), 0);
    EXPECT_EQ(api->getifc(KTTYPE_IID_IKTMAP, nullptr), ZR_ENOENT);  // the catalogue's answer

    change("xcode.stream", "remote");
    EXPECT_EQ(policy_->getStreamMode(db_.get()), 2);
    EXPECT_EQ(policy_->shutdown(), ZR_EUNSUPP);
    EXPECT_EQ(api->shutdown(), 0);
}

// Settings handed to the policy reach every command face it made until that shuts down, and
// the queue's own face through the queue; a mode or rate set through a face answers at once.
TEST_F(MediaTasks, SettingsReachTheCommandFaces) {
    KTRef<KTVFSBGXcodeAPI> first, second;
    ASSERT_EQ(policy_->createAPI(db_.get(), first.put()), 0);
    ASSERT_EQ(policy_->createAPI(db_.get(), second.put()), 0);
    auto modes = [&](IKTVFSBackgroundQueueAPIHooks* hooks) {
        KTRef<KTRPCEnvelope> args, result;
        EXPECT_EQ(KTRPCEnvelope__new(args.put()), 0);
        EXPECT_EQ(KTRPCEnvelope__new(result.put()), 0);
        args->setString("command", "getMode");
        EXPECT_EQ(queue_->command(hooks, args.get(), result.get()), 0);
        auto arg = [&](const char* name) {
            const char* v = result->getArgument(name);
            return std::string(v ? v : "-");
        };
        return arg("metadata") + " " + arg("thumbnail") + " " + arg("stream") + " " +
               arg("targetbitrate");
    };
    EXPECT_EQ(modes(first.get()), "always always always 384000");

    KTVFSBGXcodeSettings settings;
    settings.thumbnail = KTVFSBGXCODE_MODE_NEVER;
    settings.targetBitrate = "500000";
    policy_->setSettings(settings);
    EXPECT_EQ(modes(first.get()), "always never always 500000");
    EXPECT_EQ(modes(second.get()), "always never always 500000");
    // The queue's own face has no store: it reports no bit rate.
    EXPECT_EQ(modes(nullptr), "always always always -");
    queue_->setMediaSettings(settings);
    EXPECT_EQ(modes(nullptr), "always never always -");

    EXPECT_EQ(second->shutdown(), 0);
    settings.stream = KTVFSBGXCODE_MODE_REMOTE;
    policy_->setSettings(settings);
    EXPECT_EQ(modes(first.get()), "always never remote 500000");
    EXPECT_EQ(policy_->getStreamMode(db_.get()), 2);

    KTRef<KTRPCEnvelope> args;
    ASSERT_EQ(KTRPCEnvelope__new(args.put()), 0);
    args->setString("tasktype", "metadata");
    args->setString("value", "io");
    args->setString("targetbitrate", "640000");
    EXPECT_EQ(first->setMode(args.get()), 0);
    EXPECT_EQ(modes(first.get()), "io never remote 640000");
    char stored[32] = "";
    EXPECT_GT(store_->getString("xcode2.targetbitrate", stored, sizeof stored), 0);
    EXPECT_STREQ(stored, "640000");
    EXPECT_GT(store_->getString("xcode.metadata", stored, sizeof stored), 0);
    EXPECT_STREQ(stored, "io");
    EXPECT_EQ(first->shutdown(), 0);
}

}  // namespace

// The engine's image scalers, registered once for the whole program (the registry has no removal).
void registerScalers() {
    static const bool registered = [] {
        EXPECT_EQ(kttranscode_img__init(), 0);
        EXPECT_EQ(kttranscode_gd__init(), 0);
        return true;
    }();
    (void)registered;
}

// The thumbnail task over real pictures with the engine's scalers: the derived files under
// ".xjdata/tn/" are JPEGs another program reads, of the thumbnail's and preview's sizes; a
// broken picture fails the task and still stamps the row.
// A thumbnail files its photo into a date folder only when the photo has no date yet: a dated
// photo was filed when its date was written, so its month is not counted again.
TEST_F(MediaTasks, AThumbnailFilesOnlyAPhotoWithoutADate) {
    registerScalers();
    qbtest::runChild({"python3", "-c", kTaggedWriter, dir_ / "dated.jpg", dir_ / "song.mp3"});
    imgtest::makePicture(dir_ / "undated.png", 64, 48, "PNG");
    const std::string dated = idOf("dated.jpg"), undated = idOf("undated.png");
    KTRef<KTVFSBGXcodeData> metadata(new KTVFSBGXcodeData(db_.get(), dated.c_str(), 0));
    metadata->doTask();
    EXPECT_EQ(column("f_origtime", dated), "1278246600000");
    for (const auto& [id, recounts] :
         {std::pair<std::string, size_t>{dated, 0}, std::pair<std::string, size_t>{undated, 1}}) {
        qbtest::LogCapture log(ZRLOG_INFO, qbtest::LogCapture::kAllThreads);
        KTRef<KTVFSBGXcodeThumbnail> task(new KTVFSBGXcodeThumbnail(db_.get(), id.c_str(), 0));
        task->doTask();
        log.stop();
        size_t counted = 0;
        for (const std::string& line : log.lines())
            counted += line.find(
                           "SELECT COUNT(*) FROM vfs_files WHERE (f_type = ?) AND "
                           "(f_origtime >= ?)") != std::string::npos;
        EXPECT_EQ(counted, recounts) << id;
        EXPECT_GT(stamp("f_tnstamp", id), 0) << id;
    }
    // The undated photo took its creation time; each month counts its one photo.
    EXPECT_GT(stamp("f_origtime", undated), 0);
    EXPECT_EQ(
        qbtest::queryOne(db_.get(),
                         "SELECT group_concat(f_childcount) FROM vfs_files WHERE f_type=20", ""),
        "1,1");
}

TEST_F(MediaTasks, ThumbnailTaskWritesTheDerivedJPEGsAndStampsTheRow) {
    registerScalers();
    imgtest::makePicture(dir_ / "big.jpg", 4000, 3000);
    imgtest::makePicture(dir_ / "upright.jpg", 4000, 3000);
    imgtest::setOrientation(dir_ / "upright.jpg", 6);
    imgtest::makePicture(dir_ / "photo.png", 800, 600, "PNG");
    imgtest::makePicture(dir_ / "anim.gif", 640, 480, "GIF");
    imgtest::makePicture(dir_ / "cover.jpg", 600, 600);
    const std::string big = qbtest::readFile(dir_ / "big.jpg");
    qbtest::writeFile(dir_ / "half.jpg", big.substr(0, big.size() / 2));
    qbtest::writeFile(dir_ / "broken.jpg", big.substr(0, 2) + std::string(5000, '\x55'));
    // Songs that carry the cover as an attached picture: an ID3 frame, an MP4 "covr" item.
    for (const auto& [song, codec] :
         {std::pair<std::string, std::string>{"song.mp3", "libmp3lame -id3v2_version 3"},
          {"song.m4a", "aac"}}) {
        const std::string args = "-v error -f lavfi -i sine=duration=1 -i " + (dir_ / "cover.jpg") +
                                 " -map 0 -map 1 -c:v copy -disposition:v attached_pic -c:a ";
        std::vector<std::string> argv = {"ffmpeg"};
        std::istringstream words(args + codec + " " + (dir_ / song));
        for (std::string word; words >> word;) argv.push_back(word);
        qbtest::runChild(argv);
    }
    const struct {
        const char* file;
        int rc;
        const char* thumbnail;  // identify's answer, "" when there is none
        const char* preview;
    } cases[] = {
        {"big.jpg", 0, "160x160 JPEG", "1400x1049 JPEG"},
        {"upright.jpg", 0, "160x160 JPEG", "1049x1400 JPEG"},  // orientation 6: portrait
        {"photo.png", 0, "160x160 JPEG", "800x600 JPEG"},      // never enlarged
        {"anim.gif", 0, "160x160 JPEG", "640x480 JPEG"},
        {"half.jpg", 0, "160x160 JPEG", "1400x1049 JPEG"},  // the rows it has
        {"song.mp3", 0, "160x160 JPEG", "600x600 JPEG"},    // from the cover
        {"song.m4a", 0, "160x160 JPEG", "600x600 JPEG"},
        {"broken.jpg", ZR_EUNSPEC, "", ""},
    };
    for (const auto& c : cases) {
        const std::string id = idOf(c.file);
        KTRef<KTVFSBGXcodeThumbnail> task(new KTVFSBGXcodeThumbnail(db_.get(), id.c_str(), 0));
        EXPECT_EQ(task->doTask(), c.rc) << c.file;
        EXPECT_GT(stamp("f_tnstamp", id), 0) << c.file;
        char prefix[1024];
        ASSERT_GT(db_->getTNPathPrefix(prefix, sizeof prefix, id.c_str(), false), 0);
        const std::string tn = dir_ / (std::string(prefix) + "TN-126");
        const std::string pv = dir_ / (std::string(prefix) + "TN-640");
        if (*c.thumbnail) {
            EXPECT_EQ(imgtest::identify(tn), c.thumbnail) << c.file;
            EXPECT_EQ(imgtest::identify(pv), c.preview) << c.file;
            EXPECT_EQ(column("f_dbflags", id), "3") << c.file;
        } else {
            EXPECT_FALSE(std::filesystem::exists(tn)) << c.file;
            EXPECT_FALSE(std::filesystem::exists(pv)) << c.file;
            EXPECT_EQ(column("f_dbflags", id), "0") << c.file;
        }
    }
}

// A client waits for a row's thumbnail stamp before it asks for the thumbnail or the preview,
// and the file server answers 404 for a derived file not there: at every line the task logs,
// once the stamp is in the catalogue's SQLite file, both derived files are whole on disk.
TEST_F(MediaTasks, ARowIsStampedOnlyOnceBothDerivedFilesAreThere) {
    registerScalers();
    imgtest::makePicture(dir_ / "photo.jpg", 1600, 1200);
    const std::string id = idOf("photo.jpg");
    char prefix[1024];
    ASSERT_GT(db_->getTNPathPrefix(prefix, sizeof prefix, id.c_str(), false), 0);
    struct Watch {
        sqlite3* reader = nullptr;
        std::string id, tn, pv;
        std::vector<std::string> early;  // the lines at which the stamp came first
    } watch;
    watch.id = id;
    watch.tn = dir_ / (std::string(prefix) + "TN-126");
    watch.pv = dir_ / (std::string(prefix) + "TN-640");
    ASSERT_EQ(sqlite3_open_v2((dir_ / ".xjdata/xjdb").c_str(), &watch.reader, SQLITE_OPEN_READONLY,
                              nullptr),
              SQLITE_OK);
    zrlog__setThreadSink(
        [](void* context, const char*, int, const char* format, va_list args) {
            auto* w = static_cast<Watch*>(context);
            sqlite3_stmt* stmt = nullptr;
            int64_t stamp = 0;
            if (sqlite3_prepare_v2(w->reader, "SELECT f_tnstamp FROM vfs_files WHERE f_fileid=?",
                                   -1, &stmt, nullptr) == SQLITE_OK) {
                sqlite3_bind_text(stmt, 1, w->id.c_str(), -1, SQLITE_TRANSIENT);
                if (sqlite3_step(stmt) == SQLITE_ROW) stamp = sqlite3_column_int64(stmt, 0);
            }
            sqlite3_finalize(stmt);
            std::error_code ec;
            if (stamp > 0 &&
                (fs::file_size(w->tn, ec) == 0 || ec || fs::file_size(w->pv, ec) == 0 || ec)) {
                char line[512];
                vsnprintf(line, sizeof line, format, args);
                w->early.push_back(line);
            }
        },
        ZRLOG_VERBOSE4, &watch, nullptr);
    KTRef<KTVFSBGXcodeThumbnail> task(new KTVFSBGXcodeThumbnail(db_.get(), id.c_str(), 0));
    const int rc = task->doTask();
    zrlog__setThreadSink(nullptr, 0, nullptr, nullptr);
    sqlite3_close(watch.reader);
    EXPECT_EQ(rc, 0);
    EXPECT_GT(stamp("f_tnstamp", id), 0);
    EXPECT_EQ(imgtest::identify(watch.tn), "160x160 JPEG");
    EXPECT_EQ(imgtest::identify(watch.pv), "1400x1050 JPEG");
    EXPECT_TRUE(watch.early.empty()) << "stamped while a derived file was missing, at:\n"
                                     << watch.early.front();
}

// Thumbnail tasks waiting in the queue are taken by the first one that runs and converted side by
// side: each file still gets both derived files and its stamp, and one that fails or is gone
// takes nothing from the others.
TEST_F(MediaTasks, QueuedThumbnailTasksEachGetTheirThumbnailAndPreview) {
    registerScalers();
    imgtest::makePicture(dir_ / "big.jpg", 4000, 3000);
    std::filesystem::copy_file(dir_ / "big.jpg", dir_ / "upright.jpg");
    imgtest::setOrientation(dir_ / "upright.jpg", 6);
    imgtest::makePicture(dir_ / "photo.png", 800, 600, "PNG");
    const std::string big = qbtest::readFile(dir_ / "big.jpg");
    qbtest::writeFile(dir_ / "broken.jpg", big.substr(0, 2) + std::string(5000, '\x55'));
    qbtest::writeFile(dir_ / "gone.jpg", big);
    for (int i = 0; i < 3; ++i)
        std::filesystem::copy_file(dir_ / "big.jpg", dir_ / ("copy" + std::to_string(i) + ".jpg"));
    const struct {
        const char* file;
        const char* thumbnail;  // identify's answer, "" when there is none
        const char* preview;
    } cases[] = {
        {"big.jpg", "160x160 JPEG", "1400x1049 JPEG"},
        {"upright.jpg", "160x160 JPEG", "1049x1400 JPEG"},
        {"broken.jpg", "", ""},
        {"photo.png", "160x160 JPEG", "800x600 JPEG"},
        {"gone.jpg", "", ""},
        {"copy0.jpg", "160x160 JPEG", "1400x1049 JPEG"},
        {"copy1.jpg", "160x160 JPEG", "1400x1049 JPEG"},
        {"copy2.jpg", "160x160 JPEG", "1400x1049 JPEG"},
    };
    std::vector<std::string> ids;
    for (const auto& c : cases) {
        ids.push_back(idOf(c.file));
        KTRef<KTVFSBGXcodeThumbnail> task(
            new KTVFSBGXcodeThumbnail(db_.get(), ids.back().c_str(), 0, nullptr, queue_.get()));
        ASSERT_EQ(queue_->addTask(task.get(), task->getPriority(), 0, 0, nullptr), 0);
    }
    std::filesystem::remove(dir_ / "gone.jpg");
    runAll();
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        char prefix[1024];
        ASSERT_GT(db_->getTNPathPrefix(prefix, sizeof prefix, ids[i].c_str(), false), 0);
        const std::string tn = dir_ / (std::string(prefix) + "TN-126");
        const std::string pv = dir_ / (std::string(prefix) + "TN-640");
        if (*c.thumbnail) {
            EXPECT_GT(stamp("f_tnstamp", ids[i]), 0) << c.file;
            EXPECT_EQ(imgtest::identify(tn), c.thumbnail) << c.file;
            EXPECT_EQ(imgtest::identify(pv), c.preview) << c.file;
            EXPECT_EQ(column("f_dbflags", ids[i]), "3") << c.file;
        } else {
            EXPECT_FALSE(std::filesystem::exists(tn)) << c.file;
            EXPECT_FALSE(std::filesystem::exists(pv)) << c.file;
        }
    }
}

// A catalogue left by a build that stamped photos while no transcoder existed: after the upgrade
// they get their thumbnail and preview once, and the next open does not ask again.
TEST_F(MediaTasks, PhotosStampedWithoutTranscodersGetThumbnailsOnceAfterTheUpgrade) {
    registerScalers();
    imgtest::makePicture(dir_ / "photo.jpg", 400, 300);
    const std::string photo = idOf("photo.jpg");
    db_ = {};
    const char* earlier = R"PY(
import sqlite3, sys
c = sqlite3.connect(sys.argv[1])
c.execute("DROP TABLE IF EXISTS vfs_workversion")
c.execute("UPDATE vfs_files SET f_mdstamp = 4102444800000, f_tnstamp = 4102444800000, "
          "f_dbflags = 0 WHERE f_type = 0")
c.commit()
)PY";
    qbtest::runChild({"python3", "-c", earlier, dir_ / ".xjdata/xjdb"});

    open();
    EXPECT_EQ(stamp("f_tnstamp", photo), 0);
    pause();
    KTRef<KTVFSFSDBBGScan> scan(new KTVFSFSDBBGScan(db_.get()));
    EXPECT_EQ(scan->doTask(), 0);
    runAll();
    char prefix[1024];
    ASSERT_GT(db_->getTNPathPrefix(prefix, sizeof prefix, photo.c_str(), false), 0);
    EXPECT_EQ(imgtest::identify(dir_ / (std::string(prefix) + "TN-126")), "160x160 JPEG");
    EXPECT_EQ(imgtest::identify(dir_ / (std::string(prefix) + "TN-640")), "400x300 JPEG");
    EXPECT_EQ(column("f_dbflags", photo), "3");
    const int64_t done = stamp("f_tnstamp", photo);
    EXPECT_GT(done, 0);

    open();
    EXPECT_EQ(stamp("f_tnstamp", photo), done);
}
