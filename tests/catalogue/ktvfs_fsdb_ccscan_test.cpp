// The catalogue's child-count scan against a real folder, a real SQLite file, the real background
// queue, a per-disk properties file and an event manager owned by the test thread: counts broken
// by SQL are repaired, the time is stored, and the next scan is queued at once or waits on the
// "VFSCC-" timer, which the catalogue's shutdown removes with the reference it holds.
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <string>

#include "catalogue/ktvfs_fsdb.h"
#include "catalogue/ktvfs_fsdb_tasks.h"
#include "client/ktcore/ktvfs_bgq.h"
#include "core/ktproperties_posix.h"
#include "runtime/zrevent.h"
#include "runtime/zrthread.h"
#include "tests/catalogue/catalogue_testutil.h"
#include "tests/catalogue/catvfs_testutil.h"
#include "tests/support/logcapture.h"
#include "tests/support/testutil.h"

namespace {

namespace fs = std::filesystem;

const int64_t kDayMs = 86400000;

class ChildCountScanTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = parent_.path() + "/share";
        fs::create_directories(root_);
        ASSERT_EQ(zrem__new(&manager_, 16, nullptr), 0);
        zrem__setDefault(manager_);
        ASSERT_EQ(KTVFSBackgroundQueue__new(queue_.put(), nullptr, nullptr), 0);
        ASSERT_EQ(
            KTPropertiesPOSIX__newForFile(disk_.put(), (root_ + "/.xjid").c_str(), 0, nullptr), 0);
        ASSERT_EQ(zrtp__new(&pool_, "MIG", 1, -1), 0);
    }
    void TearDown() override {
        if (db_) {
            db_->notifyVFSShutdown();
            // Nothing else holds the catalogue once it is shut down: no timer kept a reference.
            db_->upref();
            EXPECT_EQ(db_->dnref(), 1);
            EXPECT_EQ(armedTimers(), 0);
        }
        queue_->shutdown();
        db_ = {};
        zrtp__shutdown(pool_, 1);
        zrem__setDefault(nullptr);
        zrem__destroy(manager_);
    }
    void open(int64_t periodMs = KTVFSFSDB_CHILDCOUNT_PERIOD_MS, bool withDiskStore = true) {
        KTVFSFSDBSettings settings;
        settings.basePath = root_.c_str();
        settings.workerPool = pool_;
        settings.hooks = &hooks_;
        settings.queue = queue_.get();
        settings.diskProperties = withDiskStore ? disk_.get() : nullptr;
        settings.childCountScanPeriodMs = periodMs;
        ASSERT_EQ(KTVFSFSDB__new(db_.put(), settings), 0);
        qbtest::drainPool(pool_);
        db_->setVFSID("disk-1234");
    }
    // Slots of the manager in use by child-count timers, after one pass has applied the adds
    // and removals queued from other threads.
    int armedTimers(int* interval = nullptr) {
        zrem__dispatch(manager_, 0, 0);
        zrem_snapshot_s snap{};
        zrevent_s slots[16];
        int n = zrem__snapshot(manager_, &snap, slots, 16);
        int armed = 0;
        for (int i = 0; i < n; ++i) {
            if (!(slots[i].flags & ZREVENT_ACTIVE) ||
                std::string(slots[i].name) != "VFSCC-disk-1234")
                continue;
            ++armed;
            if (interval) *interval = slots[i].interval;
        }
        return armed;
    }
    // The delays of the scheduling lines logged so far.
    static std::vector<int64_t> scheduledDelays(const qbtest::LogCapture& log) {
        std::vector<int64_t> delays;
        static const std::regex line(
            R"(\[disk-1234\] Scheduling Child Count Scan for (-?\d+) ms from now)");
        std::string text = log.text();
        for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it)
            delays.push_back(std::stoll((*it)[1]));
        return delays;
    }
    int childCount(const std::string& relPath) {
        return std::atoi(qbtest::queryOne(db_.get(),
                                          "SELECT f_childcount FROM vfs_files WHERE f_path=?",
                                          relPath)
                             .c_str());
    }
    void setCount(const std::string& relPath, int count) {
        sqlite3* conn = nullptr;
        ASSERT_EQ(db_->dbOpenStandalone(&conn), 0);
        sqlite3_stmt* stmt = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(conn, "UPDATE vfs_files SET f_childcount=? WHERE f_path=?", -1,
                                     &stmt, nullptr),
                  SQLITE_OK);
        sqlite3_bind_int(stmt, 1, count);
        sqlite3_bind_text(stmt, 2, relPath.c_str(), -1, SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
        EXPECT_EQ(sqlite3_changes(conn), 1);
        sqlite3_finalize(stmt);
        sqlite3_close(conn);
    }
    void setLast(int64_t ms) {
        ASSERT_EQ(disk_->setString("lastchildcountscan", std::to_string(ms).c_str()), 0);
    }

    qbtest::TempDir parent_{"qbccscan"};
    std::string root_;
    zrem_s* manager_ = nullptr;
    cattest::Hooks hooks_;
    KTRef<KTVFSBackgroundQueue> queue_;
    KTRef<KTPropertiesPOSIX> disk_;
    zrtp_s* pool_ = nullptr;
    KTRef<KTVFSFSDB> db_;
};

TEST_F(ChildCountScanTest, RepairsBrokenCountsAcrossWindowsStoresTheTimeAndArmsTheTimer) {
    // 14 folders (more than one window of the search), with 1 to 3 files each.
    std::map<std::string, int> expected;
    for (int i = 0; i < 14; ++i) {
        std::string folder = "f" + std::to_string(100 + i);
        fs::create_directories(root_ + "/" + folder);
        for (int j = 0; j <= i % 3; ++j)
            qbtest::writeFile(root_ + "/" + folder + "/p" + std::to_string(j) + ".txt", "x");
        expected[folder] = i % 3 + 1;
    }
    fs::create_directories(root_ + "/f100/inner");
    expected["f100"] = 2;
    open();
    {
        KTRef<KTVFSFSDBBGScan> scan(new KTVFSFSDBBGScan(db_.get()));
        ASSERT_EQ(scan->doTask(), 0);
    }
    const char* broken[] = {"f100", "f104", "f109", "f113", "f100/inner"};
    for (const char* folder : broken) setCount(folder, 77);
    expected["f100/inner"] = 0;

    qbtest::LogCapture log(ZRLOG_INFO);
    const int64_t before = zrtime__getTimeMs();
    KTRef<KTVFSFSDBBGChildCountScan> task(new KTVFSFSDBBGChildCountScan(db_.get()));
    EXPECT_EQ(task->getPriority(), 100920u);
    char text[64];
    task->describe(text, sizeof text);
    EXPECT_STREQ(text, "FSDB Child Count Scan");
    EXPECT_STREQ(task->getTypeName(), "FSDB Child Count");
    ASSERT_EQ(task->doTask(), 0);
    const int64_t after = zrtime__getTimeMs();

    for (const auto& [folder, count] : expected) EXPECT_EQ(childCount(folder), count) << folder;
    int64_t last = 0;
    ASSERT_EQ(disk_->getInt64("lastchildcountscan", &last), 0);
    EXPECT_GE(last, before);
    EXPECT_LE(last, after);
    EXPECT_TRUE(log.saw("+++ CHILD COUNT SCAN\n"));
    EXPECT_TRUE(log.saw("--- CHILD COUNT SCAN\n"));
    // The scan just ended: the next one is a whole period away.
    EXPECT_EQ(scheduledDelays(log), std::vector<int64_t>{KTVFSFSDB_CHILDCOUNT_PERIOD_MS});
    int interval = 0;
    EXPECT_EQ(armedTimers(&interval), 1);
    EXPECT_EQ(interval, KTVFSFSDB_CHILDCOUNT_PERIOD_MS);
}

TEST_F(ChildCountScanTest, TheLastScansAgeDecidesBetweenQueueingAtOnceAndArmingTheTimer) {
    open();
    qbtest::LogCapture log(ZRLOG_INFO, qbtest::LogCapture::kAllThreads);

    // One day old: the timer waits for the six days left.
    int64_t now = zrtime__getTimeMs();
    setLast(now - kDayMs);
    ASSERT_EQ(KTVFSFSDBBGChildCountScan::scheduleNext(db_.get(), now), 0);
    EXPECT_EQ(scheduledDelays(log), std::vector<int64_t>{6 * kDayMs});
    int interval = 0;
    EXPECT_EQ(armedTimers(&interval), 1);
    EXPECT_EQ(interval, 6 * kDayMs);
    // A second scheduling leaves the armed timer alone.
    ASSERT_EQ(KTVFSFSDBBGChildCountScan::scheduleNext(db_.get(), now), 0);
    EXPECT_EQ(scheduledDelays(log).size(), 1u);
    EXPECT_EQ(armedTimers(), 1);

    // Eight days old: queued at once, which takes the armed timer out; the scan that runs then
    // arms it again for a whole period.
    log.clear();
    setLast(now - 8 * kDayMs);
    ASSERT_EQ(KTVFSFSDBBGChildCountScan::scheduleNext(db_.get(), now), 0);
    EXPECT_TRUE(log.saw("[disk-1234] Queueing Child Count Scan..."));
    EXPECT_EQ(armedTimers(), 0);
    cattest::drainQueue(queue_.get());
    EXPECT_TRUE(log.saw("+++ CHILD COUNT SCAN\n"));
    EXPECT_EQ(scheduledDelays(log), std::vector<int64_t>{KTVFSFSDB_CHILDCOUNT_PERIOD_MS});
    EXPECT_EQ(armedTimers(), 1);
}

TEST_F(ChildCountScanTest, AFiringTimerQueuesTheScanAndIsRemoved) {
    // No per-disk store and a period of 0: every scheduling arms a timer that fires at the
    // manager's next pass, so the test's own passes drive the cycle.
    open(0, false);
    qbtest::LogCapture log(ZRLOG_INFO, qbtest::LogCapture::kAllThreads);
    ASSERT_EQ(KTVFSFSDBBGChildCountScan::scheduleNext(db_.get(), zrtime__getTimeMs()), 0);
    for (int pass = 0; pass < 5 && !log.saw("Queueing Child Count Scan"); ++pass)
        zrem__dispatch(manager_, 0, 0);
    ASSERT_TRUE(log.saw("[disk-1234] Queueing Child Count Scan..."));
    cattest::drainQueue(queue_.get());
    EXPECT_TRUE(log.saw("--- CHILD COUNT SCAN\n"));
    EXPECT_EQ(scheduledDelays(log), (std::vector<int64_t>{0, 0}));
}

TEST_F(ChildCountScanTest, WithoutAPolicyNothingIsScheduled) {
    KTVFSFSDBSettings settings;
    settings.basePath = root_.c_str();
    settings.workerPool = pool_;
    settings.diskProperties = disk_.get();
    ASSERT_EQ(KTVFSFSDB__new(db_.put(), settings), 0);
    qbtest::drainPool(pool_);
    db_->setVFSID("disk-1234");
    EXPECT_EQ(KTVFSFSDBBGChildCountScan::scheduleNext(db_.get(), zrtime__getTimeMs()), ZR_EUNSUPP);
    EXPECT_EQ(db_->queueChildCountScan(), ZR_EUNSUPP);
    EXPECT_EQ(armedTimers(), 0);
}

}  // namespace
