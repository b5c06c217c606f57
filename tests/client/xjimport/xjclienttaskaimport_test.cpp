// Automatic import: the file map deciding what a run sends (first run all, then nothing, then
// what changed), the real folder eventer starting runs, retries after errors, a new destination,
// the network pause and removal; with a real queue, real files and real SQLite maps.
#include "client/xjimport/xjclienttaskaimport.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>

#include "client/xjimport/xjfsevent_win.h"
#include "tests/support/logcapture.h"
#include "tests/support/testutil.h"

namespace fs = std::filesystem;

namespace {

std::atomic<int64_t> gAImportNow{3000000000};
int64_t aimportClock() {
    return gAImportNow.load();
}

// Stands in for the import's walks: copies every file of the source folder that the map lets
// through into the destination folder (a "file" URL), records each copied one, and fails files
// named "bad*". Keys are the paths below the source.
struct CopyRun {
    std::atomic<int> sent{0};
    std::atomic<int> runs{0};
    std::atomic<bool> failBad{true};
    std::atomic<bool> hold{false};  // keeps a run waiting (a run in progress)
    std::atomic<bool> holding{false};

    int operator()(XJClientAutoImportTask* task, const std::string& source) {
        ++runs;
        holding = true;
        while (hold) usleep(1000);
        holding = false;
        KTRef<IKTURI> dest;
        if (task->getTaskDestination(dest.put()) != 0) return ZR_ENOENT;
        KTRef<IKTURL> url;
        url.query(dest.get(), KTTYPE_IID_IKTURL);
        const std::string target = url->getPath();
        std::error_code ec;
        for (const auto& entry : fs::recursive_directory_iterator(source, ec)) {
            if (task->isCancelRequested()) return ZR_ECANCELED;
            const std::string rel = fs::relative(entry.path(), source).string();
            if (entry.is_directory()) {
                std::string id;
                task->createFolder(
                    rel,
                    [&](std::string* made) {
                        fs::create_directories(target + "/" + rel);
                        *made = "folder:" + rel;
                        return 0;
                    },
                    &id);
                continue;
            }
            const int64_t size = static_cast<int64_t>(entry.file_size());
            const int64_t time = std::chrono::duration_cast<std::chrono::milliseconds>(
                                     entry.last_write_time().time_since_epoch())
                                     .count();
            if (task->filterFile(QBFILEMAP_PHASE_DECIDE, rel, time, size, nullptr) != 1) continue;
            if (failBad && entry.path().filename().string().rfind("bad", 0) == 0) {
                task->addError(nullptr, XJTASK_ERR_OTHER);
                continue;
            }
            fs::copy_file(entry.path(), target + "/" + rel, fs::copy_options::overwrite_existing,
                          ec);
            ++sent;
            task->filterFile(QBFILEMAP_PHASE_RECORD, rel, time, size, nullptr);
        }
        return 0;
    }
};

class XJClientAutoImportTaskTest : public ::testing::Test {
  protected:
    void SetUp() override {
        XJEventClock__TEST_set(&aimportClock);
        setenv("XDG_DATA_HOME", data_.path().c_str(), 1);
        fs::create_directories(source_.path() + "/sub");
        for (const char* name : {"a.jpg", "b.txt", "sub/c.mp3"})
            qbtest::writeFile(source_.path() + "/" + name, name);
        queue_ = std::make_unique<XJClientTaskQueue>(XJTASKQ_NOSELFSAVE, nullptr);
    }
    void TearDown() override {
        if (task_) queue_->removeTask(task_.get(), XJTASKQ_REMOVE_CANCEL);
        task_.reset();
        queue_.reset();
        XJFSEventerWin__shutdown();
        XJNetEventerWin__shutdown();
        unsetenv("XDG_DATA_HOME");
        XJEventClock__TEST_set(nullptr);
    }

    KTRef<IKTURI> folderURL(const std::string& path) {
        KTRef<KTURL> url;
        EXPECT_EQ(KTURL__newFromPath(url.put(), path.c_str()), 0);
        return KTRef<IKTURI>(url.release());
    }
    void makeTask(const char* id = "task+id/1") {
        XJClientTaskReference* ref = nullptr;
        ASSERT_EQ(XJClientTaskReference::create(&ref, nullptr, "pictures", nullptr, 1), 0);
        KTRef<XJClientTaskReference> source(ref);
        source->appendURI(folderURL(source_.path()).get());
        const std::string from = source_.path();
        XJClientAutoImportTask* task = nullptr;
        ASSERT_EQ(
            XJClientAutoImportTask::create(
                &task, id, XJTASK_USER, 0, source.get(), folderURL(dest_.path()).get(),
                queue_.get(), XJClientTaskSettings(),
                [this, from](XJClientAutoImportTask* t, const char*) { return run_(t, from); }),
            0);
        task_.reset(task);
        queue_->enqueue(task, XJTASK_AUTOIMPORT);  // into the list; canceled, it does not run
        ASSERT_TRUE(waitState(XJTASK_CANCELED));
    }
    // Waits (bounded) until the task is in `state` with nothing of it waiting on the queue.
    bool waitState(int state) {
        for (int i = 0; i < 30000; ++i) {
            if (task_->getTaskState() == state && queue_->pendingIDs().empty() && !run_.holding)
                return true;
            usleep(1000);
        }
        return false;
    }
    // One run to its end; the files it sent.
    int runAndCount(const std::function<void()>& start) {
        const int before = run_.sent;
        const int runs = run_.runs;
        start();
        for (int i = 0; i < 30000 && run_.runs == runs; ++i) usleep(1000);
        EXPECT_TRUE(waitState(XJTASK_FINISHED));
        return run_.sent - before;
    }
    int fsBatch() {
        KTRef<KTListIterator> empty(new KTListIterator(nullptr, XJTASK_IID_IXJFSEVENT, 0, "e"));
        return task_->onFSEvents(empty.get());
    }

    qbtest::TempDir data_, source_, dest_;
    std::unique_ptr<XJClientTaskQueue> queue_;
    CopyRun run_;
    KTRef<XJClientAutoImportTask> task_;
};

TEST_F(XJClientAutoImportTaskTest, FirstRunSendsAllThenOnlyWhatChangedAndFolderEventsStartRuns) {
    makeTask();
    EXPECT_EQ(fs::path(task_->fileMapPath()).filename(), "QBFileMap_task_id-1.db");
    EXPECT_EQ(run_.runs, 0) << "a new automatic import waits to be started";
    EXPECT_EQ(runAndCount([&] { EXPECT_EQ(task_->setTaskPaused(0), 0); }), 3);
    EXPECT_EQ(qbtest::readFile(dest_.path() + "/sub/c.mp3"), "sub/c.mp3");
    EXPECT_EQ(task_->setTaskPaused(0), ZR_EBADSTATE) << "only a canceled one restarts";

    EXPECT_EQ(runAndCount([&] { EXPECT_EQ(fsBatch(), 0); }), 0) << "nothing changed";
    EXPECT_EQ(task_->getSkipCount(), 3);

    // A change seen by the folder's eventer starts a run that sends just that file.
    qbtest::writeFile(source_.path() + "/b.txt", "b.txt, longer now");
    qbtest::writeFile(source_.path() + "/sub/new.png", "new");
    EXPECT_EQ(runAndCount([&] {
                  EXPECT_TRUE(XJFSEventerWin__TEST_settle());
                  gAImportNow += XJFSEVENTER_WIN_QUIET_MS + 1;
                  EXPECT_TRUE(XJFSEventerWin__TEST_settle());
              }),
              2);
    EXPECT_EQ(qbtest::readFile(dest_.path() + "/b.txt"), "b.txt, longer now");
}

TEST_F(XJClientAutoImportTaskTest, BatchesDuringARunAreRefusedAndLaterOffered) {
    makeTask();
    run_.hold = true;
    ASSERT_EQ(task_->setTaskPaused(0), 0);
    for (int i = 0; i < 30000 && !run_.holding; ++i) usleep(1000);
    EXPECT_EQ(fsBatch(), ZR_EINPROGRESS) << "a run is under way";
    run_.hold = false;
    ASSERT_TRUE(waitState(XJTASK_FINISHED));
    const int runs = run_.runs;
    EXPECT_EQ(fsBatch(), 0) << "offered again once finished, it starts a run";
    for (int i = 0; i < 30000 && run_.runs == runs; ++i) usleep(1000);
    EXPECT_TRUE(waitState(XJTASK_FINISHED));
    EXPECT_EQ(run_.runs, runs + 1);
}

TEST_F(XJClientAutoImportTaskTest, ARunWithErrorsIsRetriedAtMostThreeTimesAMinuteApart) {
    qbtest::writeFile(source_.path() + "/bad.jpg", "x");
    makeTask();
    EXPECT_EQ(runAndCount([&] { task_->setTaskPaused(0); }), 3);
    EXPECT_EQ(task_->getErrorCount(), 1);
    for (int retry = 1; retry <= XJAUTOIMPORT_MAX_RETRIES; ++retry) {
        const int runs = run_.runs;
        task_->notifyTask(XJTASK_NOTIFY_TICK);  // the first tick that sees the failure
        gAImportNow += XJAUTOIMPORT_RETRY_DELAY_MS;
        task_->notifyTask(XJTASK_NOTIFY_TICK);
        ASSERT_TRUE(waitState(XJTASK_FINISHED));
        EXPECT_EQ(run_.runs, runs) << "not yet a minute past: retry " << retry;
        gAImportNow += 1;
        EXPECT_EQ(runAndCount([&] { task_->notifyTask(XJTASK_NOTIFY_TICK); }), 0);
        EXPECT_EQ(run_.runs, runs + 1) << "retry " << retry;
        EXPECT_EQ(task_->getRetryCount(), retry);
    }
    const int runs = run_.runs;
    for (int i = 0; i < 3; ++i) {
        gAImportNow += 10 * XJAUTOIMPORT_RETRY_DELAY_MS;
        task_->notifyTask(XJTASK_NOTIFY_TICK);
    }
    ASSERT_TRUE(waitState(XJTASK_FINISHED));
    EXPECT_EQ(run_.runs, runs) << "three retries at most";
    // The failing file now goes through: a run without errors is not retried.
    run_.failBad = false;
    EXPECT_EQ(runAndCount([&] { fsBatch(); }), 1);
    task_->notifyTask(XJTASK_NOTIFY_TICK);
    gAImportNow += 2 * XJAUTOIMPORT_RETRY_DELAY_MS;
    task_->notifyTask(XJTASK_NOTIFY_TICK);
    ASSERT_TRUE(waitState(XJTASK_FINISHED));
    EXPECT_EQ(run_.runs, runs + 1);
}

TEST_F(XJClientAutoImportTaskTest, ANewDestinationGetsANewMapAndEveryFileAgain) {
    makeTask();
    EXPECT_EQ(runAndCount([&] { task_->setTaskPaused(0); }), 3);
    const std::string map = task_->fileMapPath();
    qbtest::TempDir other;
    EXPECT_EQ(task_->setTaskDestination(folderURL(dest_.path()).get()), ZR_EHANDLED);
    EXPECT_EQ(task_->setTaskDestination(nullptr), ZR_EINVAL);
    EXPECT_EQ(task_->setTaskDestination(folderURL(other.path()).get()), 0);
    EXPECT_EQ(runAndCount([&] { task_->notifyTask(XJTASK_NOTIFY_TICK); }), 3);
    EXPECT_EQ(qbtest::readFile(other.path() + "/sub/c.mp3"), "sub/c.mp3");
    EXPECT_EQ(task_->fileMapPath(), map) << "the same name, a new file";
    EXPECT_EQ(runAndCount([&] { fsBatch(); }), 0);
}

TEST_F(XJClientAutoImportTaskTest, LosingTheNetworkPausesAndItsReturnResumes) {
    makeTask();
    run_.hold = true;
    ASSERT_EQ(task_->setTaskPaused(0), 0);
    for (int i = 0; i < 30000 && !run_.holding; ++i) usleep(1000);
    KTRef<XJNetEvent> lost(new XJNetEvent(XJNETEVENT_KIND_CHANGED, 0));
    KTRef<XJNetEvent> back(new XJNetEvent(XJNETEVENT_KIND_CHANGED, 1));
    EXPECT_EQ(task_->onNetEvent(lost.get()), 0);
    EXPECT_TRUE(task_->isNetworkPaused());
    EXPECT_EQ(task_->getTaskState(), XJTASK_CANCELING);
    run_.hold = false;
    ASSERT_TRUE(waitState(XJTASK_CANCELED));
    const int runs = run_.runs;
    EXPECT_EQ(runAndCount([&] { task_->onNetEvent(back.get()); }), 3)
        << "the canceled run had sent nothing";
    EXPECT_EQ(run_.runs, runs + 1) << "restarted once the network is back";
    EXPECT_FALSE(task_->isNetworkPaused());
    // A task the user paused stays paused when the network returns.
    ASSERT_EQ(task_->setTaskPaused(1), 0);
    task_->onNetEvent(back.get());
    EXPECT_TRUE(waitState(XJTASK_CANCELED));
}

TEST_F(XJClientAutoImportTaskTest, RemovalDeletesTheMapOnlyWhenAskedTo) {
    const struct {
        unsigned flags;
        bool kept;
    } cases[] = {{XJTASKQ_REMOVE_CANCEL, true},
                 {XJTASKQ_REMOVE_CANCEL | XJTASKQ_REMOVE_DELETE, false}};
    for (const auto& c : cases) {
        makeTask();
        EXPECT_EQ(runAndCount([&] { task_->setTaskPaused(0); }), c.kept ? 3 : 0)
            << "a kept map remembers the first removal's files";
        const std::string map = task_->fileMapPath();
        ASSERT_TRUE(fs::exists(map));
        EXPECT_EQ(queue_->removeTask(task_.get(), c.flags), 0);
        task_.reset();
        EXPECT_EQ(fs::exists(map), c.kept) << c.flags;
    }
}

}  // namespace
