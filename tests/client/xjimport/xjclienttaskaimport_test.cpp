// Automatic import through the real import task and a real queue: the file map deciding what a
// run sends (first run all, then nothing, then what changed), the real folder eventer starting
// runs, retries after errors, a new destination, the network pause, removal, the media filter
// and the exact-match flag; local folders into the device double (a child process), and an
// exported folder into a second engine (the real engine as a child process) whose own access
// log counts what reached it. Maps are real SQLite files.
#include "client/xjimport/xjclienttaskaimport.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#include "client/xjimport/xjfsevent_win.h"
#include "core/ktproperties_posix.h"
#include "tests/catalogue/catvfs_testutil.h"
#include "tests/client/xjimport/importpeers.h"
#include "tests/client/xjimport/taskqueue.h"
#include "tests/support/logcapture.h"
#include "tests/support/secondengine.h"
#include "tests/support/testutil.h"

namespace fs = std::filesystem;

namespace {

using importtest::DeviceState;

std::atomic<int64_t> gAImportNow{3000000000};
int64_t aimportClock() {
    return gAImportNow.load();
}

// Every row of a map file: key -> device id ("" when none).
std::multimap<std::string, std::string> mapRows(const std::string& path) {
    std::multimap<std::string, std::string> rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT f_id, f_fileID FROM filedb", -1, &st, nullptr) ==
            SQLITE_OK) {
            while (sqlite3_step(st) == SQLITE_ROW) {
                const auto* id = sqlite3_column_text(st, 1);
                rows.emplace(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                             id ? reinterpret_cast<const char*>(id) : "");
            }
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return rows;
}

// Runs one statement on the map file through a connection of its own, `keys` bound as ?1, ?2...
void mapExec(const std::string& path, const char* sql, const std::vector<std::string>& keys) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    for (size_t i = 0; i < keys.size(); ++i)
        sqlite3_bind_text(st, int(i + 1), keys[i].c_str(), -1, SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE) << sqlite3_errmsg(db);
    sqlite3_finalize(st);
    sqlite3_close(db);
}

// Occurrences of `needle` in `text`.
int countOf(const std::string& text, const std::string& needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

class XJClientAutoImportTaskTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_GT(device_.port(), 0);
        XJEventClock__TEST_set(&aimportClock);
        setenv("XDG_DATA_HOME", data_.path().c_str(), 1);
        fs::create_directories(source_.path() + "/sub");
        importtest::writePhoto(source_.path() + "/a.jpg", 64, 48);
        for (const char* name : {"b.txt", "sub/c.mp3"})
            qbtest::writeFile(source_.path() + "/" + name, name);
        const std::string base = "http://127.0.0.1:" + std::to_string(device_.port());
        opener_.add("dev1", {base + "/svc/api", base + "/svc/files", "dev1", "svc1"});
        queue_ = xjtest::newQueue(XJTASKQ_NOSELFSAVE, XJClientAutoImportTask__maker(&context_));
        context_.queue = queue_.get();
    }
    void TearDown() override {
        if (HasFailure()) std::cerr << "the log:\n" << log_.text();
        if (task_) queue_->removeTask(task_.get(), XJTASKQ_REMOVE_CANCEL);
        task_.reset();
        queue_.reset();
        XJFSEventerWin__shutdown();
        XJNetEventerWin__shutdown();
        unsetenv("XDG_DATA_HOME");
        XJEventClock__TEST_set(nullptr);
    }

    static KTRef<IKTURI> uri(const std::string& text) {
        KTRef<IKTURI> out;
        if (text.rfind("/", 0) == 0) {
            KTRef<KTURL> url;
            EXPECT_EQ(KTURL__newFromPath(url.put(), text.c_str()), 0);
            out.reset(url.release());
        } else {
            KTRef<KTQBURI> qb;
            EXPECT_EQ(KTQBURI__newFromString(qb.put(), text.c_str()), 0) << text;
            out.reset(qb.release());
        }
        return out;
    }
    // Made by the queue's maker, as the queue makes the tasks it loads; in the automatic-import
    // list, canceled until started.
    void makeTask(unsigned flags = XJTASK_FLAG_FOLDERS, const std::string& source = "",
                  const std::string& dest = "xxjqb://dev1:svc1:0", const char* id = "task+id/1") {
        KTRef<XJClientTaskReference> ref;
        ASSERT_EQ(XJClientTaskReference::create(ref.put(), nullptr, "pictures", nullptr, 1), 0);
        ref->appendURI(uri(source.empty() ? source_.path() : source).get());
        XJClientTask* made = nullptr;
        ASSERT_EQ(XJClientAutoImportTask__maker(&context_)(&made, id, XJTASK_USER, flags, ref.get(),
                                                           uri(dest).get()),
                  0);
        task_.reset(static_cast<XJClientAutoImportTask*>(made));
        EXPECT_EQ(task_->getTaskType(), XJTASK_AUTOIMPORT);
        queue_->enqueue(made, XJTASK_AUTOIMPORT);  // into the list; canceled, it does not run
        ASSERT_TRUE(waitState(XJTASK_CANCELED));
    }
    // A task keeping the folder "album" of the catalogue behind `opener` (device "devA") copied
    // into `engine`, whose API `services` names; both are borrowed for the task's life.
    void makeAlbumTask(qbtest::SecondEngine& engine, IXJImportVFSOpener* opener,
                       IXJImportServices* services) {
        opener_.add(engine.deviceId(),
                    {engine.apiURL(), engine.filesURL(), engine.deviceId(), engine.serviceId()});
        context_.opener = opener;
        context_.services = services;
        makeTask(0, "xxjqb://devA:svcA:" + cattest::idOf("album"),
                 "xxjqb://" + engine.deviceId() + ":" + engine.serviceId() + ":0");
    }
    // Runs that have ended (finished or canceled).
    int ended() const {
        const std::string text = log_.text();
        return countOf(text, "--- Task[task+id/1] Finished") +
               countOf(text, "--- Task[task+id/1] Canceled");
    }
    // Waits (bounded) until the task is in `state` with nothing of it waiting on the queue.
    bool waitState(int state) {
        for (int i = 0; i < 30000; ++i) {
            if (task_->getTaskState() == state && queue_->pendingIDs().empty()) return true;
            usleep(1000);
        }
        return false;
    }
    // One run to its end; the files it sent to the double.
    int runAndCount(const std::function<void()>& start) {
        const int before = device_.state().count("createFile") - folderCalls();
        const int runs = ended();
        start();
        for (int i = 0; i < 30000 && ended() == runs; ++i) usleep(1000);
        EXPECT_EQ(ended(), runs + 1) << "one run";
        EXPECT_TRUE(waitState(XJTASK_FINISHED));
        return device_.state().count("createFile") - folderCalls() - before;
    }
    // One run started by `start`, to its end (a minute at most), without errors; the engine's
    // output is shown when it has any.
    void runWithoutErrors(const std::function<void()>& start, qbtest::SecondEngine& engine) {
        const int runs = ended();
        start();
        for (int i = 0; i < 60000 && ended() == runs; ++i) usleep(1000);
        ASSERT_TRUE(waitState(XJTASK_FINISHED));
        EXPECT_EQ(task_->getErrorCount(), 0) << engine.output();
    }
    int folderCalls() {
        int n = 0;
        for (const auto& c : device_.state().calls)
            n += c.method == "createFile" && DeviceState::get(c.args, "type") == "1";
        return n;
    }
    int fsBatch() {
        KTRef<KTListIterator> empty(new KTListIterator(nullptr, XJTASK_IID_IXJFSEVENT, 0, "e"));
        return task_->onFSEvents(empty.get());
    }
    // The task's state after a restart: the queue saves its automatic imports into a real
    // settings file, which a fresh queue loads. That queue is stopped, so the loaded copy never
    // runs beside the task.
    int reloadedState() {
        const std::string path = data_.path() + "/ktsrvc.conf";
        auto open = [&] {
            KTRef<KTPropertiesPOSIX> store(
                new KTPropertiesPOSIX(path.c_str(), 0, nullptr, 0, nullptr));
            store->readStore(path.c_str());
            return store;
        };
        EXPECT_EQ(queue_->saveState(open().get(), nullptr), 0);
        XJAutoImportContext context = context_;
        KTRef<XJClientTaskQueue> queueRef =
            xjtest::newQueue(XJTASKQ_NOSELFSAVE, XJClientAutoImportTask__maker(&context));
        XJClientTaskQueue& queue = *queueRef;
        context.queue = &queue;
        EXPECT_EQ(queue.onActivity("disk", "stopped"), 0);
        std::vector<KTRef<XJClientTask>> loaded;
        EXPECT_EQ(queue.loadState(open().get(), &loaded), 0);
        const int state = loaded.size() == 1 ? loaded[0]->getTaskState() : -1;
        for (const auto& task : loaded) queue.removeTask(task.get(), XJTASKQ_REMOVE_CANCEL);
        return state;
    }
    // Waits (bounded) until the double holds a PUT.
    bool waitHeld() {
        for (int i = 0; i < 30000; ++i) {
            if (device_.holding()) return true;
            usleep(1000);
        }
        return false;
    }

    qbtest::LogCapture log_{8, qbtest::LogCapture::kAllThreads};
    qbtest::TempDir data_{"aimport_data"}, source_{"aimport_source"};
    importtest::DeviceDouble device_;
    importtest::FixedServices services_{device_.api()};
    importtest::RemoteOpener opener_;
    XJAutoImportContext context_{nullptr, &services_, &opener_, {}, {}};
    KTRef<XJClientTaskQueue> queue_;
    KTRef<XJClientAutoImportTask> task_;
};

TEST_F(XJClientAutoImportTaskTest, FirstRunSendsAllThenOnlyWhatChangedAndFolderEventsStartRuns) {
    makeTask();
    EXPECT_EQ(fs::path(task_->fileMapPath()).filename(), "QBFileMap_task_id-1.db");
    EXPECT_EQ(ended(), 0) << "a new automatic import waits to be started";
    EXPECT_EQ(runAndCount([&] { EXPECT_EQ(task_->setTaskPaused(0), 0); }), 3);
    DeviceState s = device_.state();
    const std::string top = fs::path(source_.path()).filename();
    EXPECT_EQ(device_.download(s.idOf(top + "/sub/c.mp3")), "sub/c.mp3");
    EXPECT_EQ(task_->setTaskPaused(0), ZR_EBADSTATE) << "only a canceled one restarts";
    // Every file and both folders are in the map; the folders with their device ids.
    const auto rows = mapRows(task_->fileMapPath());
    EXPECT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows.count(XJClientImportTask__makeFileKey((source_.path() + "/sub").c_str())), 1u);
    EXPECT_EQ(rows.find(XJClientImportTask__makeFileKey((source_.path() + "/sub").c_str()))->second,
              s.idOf(top + "/sub"));

    const int folders = folderCalls();
    EXPECT_EQ(runAndCount([&] { EXPECT_EQ(fsBatch(), 0); }), 0) << "nothing changed";
    EXPECT_EQ(folderCalls(), folders) << "folders come from the map";
    EXPECT_EQ(task_->getSkipCount(), 3);

    // A deleted file is not a change to send; the run is clean.
    fs::remove(source_.path() + "/a.jpg");
    EXPECT_EQ(runAndCount([&] { EXPECT_EQ(fsBatch(), 0); }), 0);
    EXPECT_EQ(task_->getErrorCount(), 0);

    // A change seen by the folder's eventer starts a run that sends just what changed: the new
    // file into the folder the first run made, and the changed one again (the device keeps its
    // first copy and says so: one error).
    qbtest::writeFile(source_.path() + "/b.txt", "b.txt, longer now");
    qbtest::writeFile(source_.path() + "/sub/new.txt", "new");
    EXPECT_EQ(runAndCount([&] {
                  EXPECT_TRUE(XJFSEventerWin__TEST_settle());
                  gAImportNow += XJFSEVENTER_WIN_QUIET_MS + 1;
                  EXPECT_TRUE(XJFSEventerWin__TEST_settle());
              }),
              2);
    s = device_.state();
    EXPECT_EQ(device_.download(s.idOf(top + "/sub/new.txt")), "new");
    EXPECT_EQ(folderCalls(), folders);
    EXPECT_EQ(task_->getErrorCount(), 1);
}

TEST_F(XJClientAutoImportTaskTest, BatchesDuringARunAreRefusedAndLaterOffered) {
    makeTask();
    device_.control(R"({"holdput": 1})");
    ASSERT_EQ(task_->setTaskPaused(0), 0);
    ASSERT_TRUE(waitHeld());
    EXPECT_EQ(fsBatch(), ZR_EINPROGRESS) << "a run is under way";
    device_.control(R"({"release": true})");
    ASSERT_TRUE(waitState(XJTASK_FINISHED));
    EXPECT_EQ(runAndCount([&] { EXPECT_EQ(fsBatch(), 0); }), 0)
        << "offered again once finished, it starts a run";
}

TEST_F(XJClientAutoImportTaskTest, ARunWithErrorsIsRetriedAtMostThreeTimesAMinuteApart) {
    makeTask(XJTASK_FLAG_SKIPSAME);
    device_.control(R"({"faults": {"createFile": {"errorCode": "900"}}})");
    runAndCount([&] { task_->setTaskPaused(0); });
    EXPECT_EQ(task_->getErrorCount(), 3);
    EXPECT_TRUE(task_->getTaskFlags() & XJTASK_FLAG_SKIPSAME) << "kept after a run with errors";
    for (int retry = 1; retry <= XJAUTOIMPORT_MAX_RETRIES; ++retry) {
        const int runs = ended();
        task_->notifyTask(XJTASK_NOTIFY_TICK);  // the first tick that sees the failure
        gAImportNow += XJAUTOIMPORT_RETRY_DELAY_MS;
        task_->notifyTask(XJTASK_NOTIFY_TICK);
        ASSERT_TRUE(waitState(XJTASK_FINISHED));
        EXPECT_EQ(ended(), runs) << "not yet a minute past: retry " << retry;
        gAImportNow += 1;
        runAndCount([&] { task_->notifyTask(XJTASK_NOTIFY_TICK); });
        EXPECT_EQ(task_->getRetryCount(), retry);
    }
    const int runs = ended();
    for (int i = 0; i < 3; ++i) {
        gAImportNow += 10 * XJAUTOIMPORT_RETRY_DELAY_MS;
        task_->notifyTask(XJTASK_NOTIFY_TICK);
    }
    ASSERT_TRUE(waitState(XJTASK_FINISHED));
    EXPECT_EQ(ended(), runs) << "three retries at most";
    EXPECT_TRUE(mapRows(task_->fileMapPath()).empty()) << "failed files are not recorded";

    // The device takes files again: every file goes, and a clean run is neither retried nor
    // keeps the exact-match flag.
    device_.control(R"({"faults": {"createFile": {}}})");
    EXPECT_EQ(runAndCount([&] { fsBatch(); }), 3);
    EXPECT_EQ(task_->getErrorCount(), 0);
    EXPECT_FALSE(task_->getTaskFlags() & XJTASK_FLAG_SKIPSAME);
    task_->notifyTask(XJTASK_NOTIFY_TICK);
    gAImportNow += 2 * XJAUTOIMPORT_RETRY_DELAY_MS;
    task_->notifyTask(XJTASK_NOTIFY_TICK);
    ASSERT_TRUE(waitState(XJTASK_FINISHED));
    EXPECT_EQ(ended(), runs + 1);
}

TEST_F(XJClientAutoImportTaskTest, MediaFilterSendsOnlyItsKindsAndTheMapRecordsOnlyThose) {
    makeTask(XJTASK_FLAG_AUDIO);
    EXPECT_EQ(runAndCount([&] { task_->setTaskPaused(0); }), 1);
    EXPECT_EQ(task_->getSkipCount(), 2);
    const auto rows = mapRows(task_->fileMapPath());
    EXPECT_EQ(rows.count(XJClientImportTask__makeFileKey((source_.path() + "/a.jpg").c_str())), 0u)
        << "a file the filter refuses is not recorded";
    EXPECT_EQ(rows.count(XJClientImportTask__makeFileKey((source_.path() + "/sub/c.mp3").c_str())),
              1u);
}

TEST_F(XJClientAutoImportTaskTest, ANewDestinationGetsANewMapAndEveryFileAgain) {
    makeTask();
    EXPECT_EQ(runAndCount([&] { task_->setTaskPaused(0); }), 3);
    const std::string map = task_->fileMapPath();
    device_.add("d9", "0", "other", nullptr);
    EXPECT_EQ(task_->setTaskDestination(uri("xxjqb://dev1:svc1:0").get()), ZR_EHANDLED);
    EXPECT_EQ(task_->setTaskDestination(nullptr), ZR_EINVAL);
    EXPECT_EQ(task_->setTaskDestination(uri("xxjqb://dev1:svc1:d9").get()), 0);
    EXPECT_EQ(runAndCount([&] { task_->notifyTask(XJTASK_NOTIFY_TICK); }), 3);
    const DeviceState s = device_.state();
    const auto top = s.named("d9", fs::path(source_.path()).filename());
    ASSERT_EQ(top.size(), 1u);
    const auto sub = s.named(DeviceState::get(top[0], "fileid"), "sub");
    ASSERT_EQ(sub.size(), 1u);
    const auto c = s.named(DeviceState::get(sub[0], "fileid"), "c.mp3");
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(device_.download(DeviceState::get(c[0], "fileid")), "sub/c.mp3");
    EXPECT_EQ(task_->fileMapPath(), map) << "the same name, a new file";
    EXPECT_EQ(runAndCount([&] { fsBatch(); }), 0);
}

TEST_F(XJClientAutoImportTaskTest, LosingTheNetworkPausesAndItsReturnResumes) {
    makeTask(0);
    device_.control(R"({"holdput": 1})");
    ASSERT_EQ(task_->setTaskPaused(0), 0);
    ASSERT_TRUE(waitHeld());
    KTRef<XJNetEvent> lost(new XJNetEvent(XJNETEVENT_KIND_CHANGED, 0));
    KTRef<XJNetEvent> back(new XJNetEvent(XJNETEVENT_KIND_CHANGED, 1));
    EXPECT_EQ(task_->onNetEvent(lost.get()), 0);
    EXPECT_TRUE(task_->isNetworkPaused());
    EXPECT_EQ(task_->getTaskState(), XJTASK_CANCELING);
    device_.control(R"({"release": true})");
    ASSERT_TRUE(waitState(XJTASK_CANCELED));
    runAndCount([&] { task_->onNetEvent(back.get()); });
    EXPECT_FALSE(task_->isNetworkPaused());
    // What the canceled run had sent is not sent again; the rest arrives.
    for (const char* name : {"a.jpg", "b.txt", "c.mp3"})
        EXPECT_EQ(device_.state().named("0", name).size(), 1u) << name;
    // A task the user paused stays paused when the network returns.
    ASSERT_EQ(task_->setTaskPaused(1), 0);
    task_->onNetEvent(back.get());
    EXPECT_TRUE(waitState(XJTASK_CANCELED));
}

// The engine leaving full speed and the network going away pause a sync for the system. Such a
// pause is saved as enabled and ends when its cause does, also when it ends while the canceled
// run still unwinds; the user's pause outlasts both, and a restart.
TEST_F(XJClientAutoImportTaskTest, SystemPausesEndAndAreNotSavedButTheUsersPauseHolds) {
    KTRef<XJNetEvent> lost(new XJNetEvent(XJNETEVENT_KIND_CHANGED, 0));
    KTRef<XJNetEvent> back(new XJNetEvent(XJNETEVENT_KIND_CHANGED, 1));
    // Each cause syncs into a folder of its own. `idle`: what its pause does to a task between
    // runs (the network's pause stops runs only).
    const struct {
        const char* cause;
        const char* folder;
        std::function<void()> pause, lift;
        int idle;
    } cases[] = {
        {"engine", "d1", [&] { queue_->onPropertyChanged("ktcore.state", "idle"); },
         [&] { queue_->onPropertyChanged("ktcore.state", "fullspeed"); }, XJTASK_CANCELED},
        {"network", "d2", [&] { task_->onNetEvent(lost.get()); },
         [&] { task_->onNetEvent(back.get()); }, XJTASK_FINISHED},
    };
    // Starts a run and waits (bounded) until the double holds its first PUT.
    auto startHeld = [&] {
        const std::string before = device_.heldPath();
        device_.control(R"({"holdput": 1})");
        EXPECT_EQ(task_->setTaskPaused(0), 0);
        for (int i = 0; i < 30000 && device_.heldPath() == before; ++i) usleep(1000);
        return device_.heldPath() != before;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cause);
        device_.add(c.folder, "0", c.folder, nullptr);
        makeTask(XJTASK_FLAG_FOLDERS, "", std::string("xxjqb://dev1:svc1:") + c.folder);
        // The user pauses during the system's pause: its end leaves the task paused.
        ASSERT_TRUE(startHeld());
        c.pause();
        EXPECT_EQ(task_->getTaskState(), XJTASK_CANCELING);
        ASSERT_EQ(task_->setTaskPaused(1), 0);
        device_.control(R"({"release": true})");
        ASSERT_TRUE(waitState(XJTASK_CANCELED));
        c.lift();
        EXPECT_EQ(task_->getTaskState(), XJTASK_CANCELED);
        EXPECT_TRUE(queue_->pendingIDs().empty());
        EXPECT_EQ(reloadedState(), XJTASK_CANCELED);

        // The system alone pauses: saved enabled, and its end, before the canceled run is over,
        // runs the task again to its end.
        ASSERT_TRUE(startHeld());
        c.pause();
        EXPECT_EQ(task_->getTaskState(), XJTASK_CANCELING);
        EXPECT_EQ(reloadedState(), XJTASK_PENDING);
        c.lift();
        device_.control(R"({"release": true})");
        ASSERT_TRUE(waitState(XJTASK_FINISHED));
        const std::string top =
            std::string(c.folder) + "/" + fs::path(source_.path()).filename().string() + "/";
        for (const char* name : {"a.jpg", "b.txt", "sub/c.mp3"})
            EXPECT_NE(device_.state().idOf(top + name), "") << name << ": once";

        // Paused with the run over: saved enabled, and resumed when the cause ends.
        c.pause();
        ASSERT_EQ(task_->getTaskState(), c.idle);
        if (c.idle == XJTASK_CANCELED) {
            EXPECT_EQ(reloadedState(), XJTASK_PENDING);
            EXPECT_EQ(runAndCount(c.lift), 0);
        }
        EXPECT_EQ(queue_->removeTask(task_.get(), XJTASKQ_REMOVE_CANCEL | XJTASKQ_REMOVE_DELETE),
                  0);
        task_.reset();
    }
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

// An exported folder of the double kept copied into the second engine: what reaches the engine
// is read from its own access log, one line per call.
TEST_F(XJClientAutoImportTaskTest, ExportedFolderIntoSecondEngine) {
    qbtest::SecondEngine engine;
    ASSERT_FALSE(engine.serviceId().empty()) << engine.output();
    const std::string a = "alpha", b(300000, 'b'), q = "quoted";
    device_.add("d1", "0", "album", nullptr);
    device_.add("f1", "d1", "a.txt", &a);
    device_.add("d2", "d1", "deep", nullptr);
    device_.add("f2", "d2", "b.bin", &b);
    // Keys that SQL text would misread: a column's name and a quote; a name with quotes.
    device_.add("f_id", "d1", R"(say \"hi\".txt)", &q);
    device_.add("o'k", "d2", "it's.txt", &q);
    opener_.add(engine.deviceId(),
                {engine.apiURL(), engine.filesURL(), engine.deviceId(), engine.serviceId()});
    importtest::FixedServices services(engine.apiURL());
    context_.services = &services;
    makeTask(XJTASK_FLAG_SKIPSAME, "xxjqb://dev1:svc1:d1",
             "xxjqb://" + engine.deviceId() + ":" + engine.serviceId() + ":0");
    auto creates = [&] { return countOf(engine.output(), "(createFile)"); };
    auto run = [&](const std::function<void()>& start) { runWithoutErrors(start, engine); };

    run([&] { task_->setTaskPaused(0); });
    const std::string shared = engine.sharedFolder();
    EXPECT_EQ(qbtest::readFile(shared + "/album/a.txt"), a);
    EXPECT_EQ(qbtest::readFile(shared + "/album/deep/b.bin"), b);
    EXPECT_EQ(qbtest::readFile(shared + R"(/album/say "hi".txt)"), q);
    EXPECT_EQ(qbtest::readFile(shared + "/album/deep/it's.txt"), q);
    EXPECT_FALSE(task_->getTaskFlags() & XJTASK_FLAG_SKIPSAME) << "cleared by a clean run";
    auto rows = mapRows(task_->fileMapPath());
    EXPECT_EQ(rows.size(), 6u);
    for (const char* key : {"d1", "d2", "f1", "f2", "f_id", "o'k"})
        EXPECT_EQ(rows.count(key), 1u) << key;
    EXPECT_FALSE(rows.find("d2")->second.empty()) << "a folder keeps its id on the engine";
    const int first = creates();
    EXPECT_GE(first, 6);
    struct stat before {};
    ASSERT_EQ(stat((shared + "/album/deep/b.bin").c_str(), &before), 0);

    run([&] { EXPECT_EQ(fsBatch(), 0); });
    EXPECT_EQ(creates(), first) << "a second run sends nothing";
    EXPECT_EQ(mapRows(task_->fileMapPath()).size(), 6u);
    struct stat after {};
    ASSERT_EQ(stat((shared + "/album/deep/b.bin").c_str(), &after), 0);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);

    // A changed file goes again, alone; a deleted one is not an error.
    const std::string changed = "alpha, changed";
    device_.add("f1", "d1", "a.txt", &changed, "1700000000000");
    device_.remove("o'k");
    run([&] { EXPECT_EQ(fsBatch(), 0); });
    EXPECT_EQ(creates(), first + 1);
    EXPECT_EQ(qbtest::readFile(shared + "/album/a.txt"), changed);
    EXPECT_EQ(qbtest::readFile(shared + "/album/deep/it's.txt"), q) << "copies stay";
}

// The source as a folder sync has it: a real catalogue of this process for device "devA" (the
// catalogue's own VFS, as the multiplexer hands out a local service's), every other device
// through `remote`. `betweenWalks` runs once, at the source's open by the copying walk of the
// next run (after its counting walk): the catalogue's statements until then are counted.
class CatalogueOpener : public IXJImportVFSOpener {
  public:
    CatalogueOpener(cattest::Catalogue* catalogue, importtest::RemoteOpener* remote)
        : catalogue_(catalogue), remote_(remote) {}
    int openVFS(const char* valtoken, const char* deviceId, const char* serviceId,
                IKTVFS** out) override {
        if (std::string(deviceId ? deviceId : "") != "devA")
            return remote_->openVFS(valtoken, deviceId, serviceId, out);
        if (++opens_ % 2 == 1) {
            countStart_ = catalogue_->db->TEST_statements();
        } else {
            countStatements_ = catalogue_->db->TEST_statements() - countStart_;
            if (betweenWalks) std::exchange(betweenWalks, nullptr)();
        }
        *out = KTRef<IKTVFS>::retain(catalogue_->vfs()).release();
        return 0;
    }
    // The catalogue's statements from the counting walk's open to the copying walk's.
    uint64_t countStatements() const { return countStatements_; }
    std::function<void()> betweenWalks;

  private:
    cattest::Catalogue* catalogue_;
    importtest::RemoteOpener* remote_;
    int opens_ = 0;
    uint64_t countStart_ = 0, countStatements_ = 0;
};

// A folder of a real catalogue kept copied into a second engine. The counting walk reads no row
// of the catalogue (it lists names and statuses), and still counts what the copying walk sends.
// Files grown, touched, made and removed between the counting walk and the copying walk are
// found by the copying walk: the changed and new ones go (once), the removed one is no error,
// and the run after sends nothing.
TEST_F(XJClientAutoImportTaskTest, ChangesBetweenTheCountingAndTheCopyingWalkAreCopied) {
    qbtest::SecondEngine engine;
    ASSERT_FALSE(engine.serviceId().empty()) << engine.output();
    cattest::Catalogue catalogue(nullptr, false);
    ASSERT_TRUE(catalogue.db);
    fs::create_directories(catalogue.path("album/deep"));
    const std::map<std::string, std::string> initial = {{"a.txt", "alpha"},
                                                        {"grow.txt", "grow"},
                                                        {"touch.txt", "touch"},
                                                        {"gone.txt", "gone"},
                                                        {"deep/b.bin", std::string(70000, 'b')}};
    for (const auto& [rel, bytes] : initial)
        qbtest::writeFile(catalogue.path("album/" + rel), bytes);
    ASSERT_TRUE(catalogue.byPath("album"));
    CatalogueOpener opener(&catalogue, &opener_);
    importtest::FixedServices services(engine.apiURL());
    makeAlbumTask(engine, &opener, &services);
    auto creates = [&] { return countOf(engine.output(), "(createFile)"); };
    auto counted = [&] {
        const std::string text = log_.text();
        const size_t at = text.rfind("Prepare counted ");
        return at == std::string::npos ? -1 : atoi(text.c_str() + at + 16);
    };
    auto run = [&](const std::function<void()>& start) { runWithoutErrors(start, engine); };
    const std::string shared = engine.sharedFolder() + "/album/";

    run([&] { task_->setTaskPaused(0); });
    EXPECT_EQ(counted(), 5);
    for (const auto& [rel, bytes] : initial)
        EXPECT_EQ(qbtest::readFile(shared + rel), bytes) << rel;
    // The start's lookup; no listing's rows.
    EXPECT_LE(opener.countStatements(), 3u);
    const int first = creates();

    opener.betweenWalks = [&] {
        std::ofstream(catalogue.path("album/grow.txt"), std::ios::app) << ", grown";
        struct timeval later[2] = {{2000000000, 0}, {2000000000, 0}};
        EXPECT_EQ(utimes(catalogue.path("album/touch.txt").c_str(), later), 0);
        qbtest::writeFile(catalogue.path("album/deep/new.txt"), "new");
        fs::remove(catalogue.path("album/gone.txt"));
    };
    run([&] { EXPECT_EQ(fsBatch(), 0); });
    EXPECT_FALSE(opener.betweenWalks) << "the copying walk opened the source";
    EXPECT_EQ(counted(), 0) << "counted before the changes";
    EXPECT_EQ(creates(), first + 3);
    EXPECT_EQ(qbtest::readFile(shared + "grow.txt"), "grow, grown");
    EXPECT_EQ(qbtest::readFile(shared + "deep/new.txt"), "new");
    EXPECT_EQ(qbtest::readFile(shared + "gone.txt"), "gone") << "copies stay";

    run([&] { EXPECT_EQ(fsBatch(), 0); });
    EXPECT_EQ(counted(), 0);
    EXPECT_EQ(creates(), first + 3) << "the changes were recorded with what was sent";
}

// Changes between runs over a folder of a real catalogue: a file rewritten to the same size with
// another time goes again, a new folder goes with its file, and an unchanged file the catalogue
// lost its row of (as after a rescan) stays unsent, without an error and without a record made of
// it by the walk: the catalogue makes its row again when it next lists the folder. The run after
// sends nothing.
TEST_F(XJClientAutoImportTaskTest, ChangesBetweenRunsGoAndAnEntryWithoutItsRowStaysUnsent) {
    qbtest::SecondEngine engine;
    ASSERT_FALSE(engine.serviceId().empty()) << engine.output();
    cattest::Catalogue catalogue(nullptr, false);
    ASSERT_TRUE(catalogue.db);
    fs::create_directories(catalogue.path("album/deep"));
    for (const char* rel : {"same.txt", "deep/norow.txt", "deep/b.txt"})
        qbtest::writeFile(catalogue.path(std::string("album/") + rel), rel);
    ASSERT_TRUE(catalogue.byPath("album"));
    CatalogueOpener opener(&catalogue, &opener_);
    importtest::FixedServices services(engine.apiURL());
    makeAlbumTask(engine, &opener, &services);
    auto creates = [&] { return countOf(engine.output(), "(createFile)"); };
    auto run = [&] { runWithoutErrors([&] { EXPECT_EQ(fsBatch(), 0); }, engine); };
    const std::string shared = engine.sharedFolder() + "/album/";
    const std::string noRow = cattest::idOf("album/deep/norow.txt");

    runWithoutErrors([&] { task_->setTaskPaused(0); }, engine);
    EXPECT_EQ(qbtest::readFile(shared + "same.txt"), "same.txt");
    ASSERT_NE(catalogue.column("f_name", noRow), "<no row>");
    const int first = creates();

    qbtest::writeFile(catalogue.path("album/same.txt"), "SAME.TXT");
    struct timeval later[2] = {{2000000000, 0}, {2000000000, 0}};
    ASSERT_EQ(utimes(catalogue.path("album/same.txt").c_str(), later), 0);
    fs::create_directories(catalogue.path("album/fresh"));
    qbtest::writeFile(catalogue.path("album/fresh/new.txt"), "new");
    catalogue.exec("DELETE FROM vfs_files WHERE f_fileid='" + noRow + "'");
    ASSERT_EQ(catalogue.column("f_name", noRow), "<no row>");
    const int walked = countOf(log_.text(), "/album/deep/norow.txt");
    run();
    EXPECT_EQ(creates(), first + 3) << "the rewritten file, the new folder and its file";
    EXPECT_EQ(qbtest::readFile(shared + "same.txt"), "SAME.TXT");
    EXPECT_EQ(qbtest::readFile(shared + "fresh/new.txt"), "new");
    EXPECT_EQ(qbtest::readFile(shared + "deep/norow.txt"), "deep/norow.txt");
    EXPECT_EQ(countOf(log_.text(), "/album/deep/norow.txt"), walked + 1) << "its WALK: line stays";
    EXPECT_EQ(catalogue.column("f_name", noRow), "<no row>") << "no record taken of it";
    KTRef<IKTIter> listing;
    ASSERT_EQ(
        catalogue.byPath("album/deep")->iterateChildren(listing.put(), 0, nullptr, nullptr, 0, -1),
        0);
    EXPECT_EQ(cattest::drainNames(listing.get()).size(), 2u);
    qbtest::drainPool(catalogue.pool);
    EXPECT_EQ(catalogue.column("f_name", noRow), "norow.txt") << "the next listing makes it";

    run();
    EXPECT_EQ(creates(), first + 3) << "the changes were recorded with what was sent";
}

// The file map's rows changed between two syncs by another connection (a folder's rows
// deleted, a file's size made wrong): the next sync decides from the rows as they stand then,
// and sends exactly those files again; the sync after sends nothing.
TEST_F(XJClientAutoImportTaskTest, FileMapRowsChangedBetweenSyncsDecideTheNextSync) {
    qbtest::SecondEngine engine;
    ASSERT_FALSE(engine.serviceId().empty()) << engine.output();
    cattest::Catalogue catalogue(nullptr, false);
    ASSERT_TRUE(catalogue.db);
    const std::vector<std::string> files = {"keep/a.txt", "keep/b.txt", "redo/c.txt", "redo/d.txt",
                                            "e.txt"};
    for (const std::string& rel : files) {
        fs::create_directories(fs::path(catalogue.path("album/" + rel)).parent_path());
        qbtest::writeFile(catalogue.path("album/" + rel), rel);
    }
    ASSERT_TRUE(catalogue.byPath("album"));
    CatalogueOpener opener(&catalogue, &opener_);
    importtest::FixedServices services(engine.apiURL());
    makeAlbumTask(engine, &opener, &services);
    auto creates = [&] { return countOf(engine.output(), "(createFile)"); };
    auto run = [&] { runWithoutErrors([&] { EXPECT_EQ(fsBatch(), 0); }, engine); };

    runWithoutErrors([&] { task_->setTaskPaused(0); }, engine);
    const int first = creates();
    run();
    ASSERT_EQ(creates(), first) << "unchanged";

    const std::string map = task_->fileMapPath();
    mapExec(map, "DELETE FROM filedb WHERE f_id IN (?1, ?2)",
            {cattest::idOf("album/redo/c.txt"), cattest::idOf("album/redo/d.txt")});
    mapExec(map, "UPDATE filedb SET f_fileSize = '1' WHERE f_id = ?1",
            {cattest::idOf("album/e.txt")});
    run();
    EXPECT_EQ(creates(), first + 3) << "the two files without rows and the one with a wrong size";
    for (const std::string& rel : files)
        EXPECT_EQ(qbtest::readFile(engine.sharedFolder() + "/album/" + rel), rel);
    run();
    EXPECT_EQ(creates(), first + 3) << "recorded again with what was sent";
}

// The lines of the log from `from` on that tell what a walk visited and sent.
std::vector<std::string> walkLines(const std::string& log, size_t from) {
    std::vector<std::string> lines;
    std::istringstream in(log.substr(from));
    for (std::string line; std::getline(in, line);)
        for (const char* kind : {"WALK:", "Copying Source", "Copy Failed", "Prepare counted"})
            if (line.find(kind) != std::string::npos) lines.push_back(line.substr(line.find(kind)));
    return lines;
}

// A folder of a real catalogue with many small folders and one large one, walked with the
// folders listed ahead of the walk and in order: a stop in the middle of the first run ends the
// lister with the run; two runs that each find the same four files changed, one in order and one
// ahead, write the same walk and send the same files; the run after sends nothing.
TEST_F(XJClientAutoImportTaskTest, TheWalkWithFoldersListedAheadIsTheInOrderWalk) {
    qbtest::SecondEngine engine;
    ASSERT_FALSE(engine.serviceId().empty()) << engine.output();
    cattest::Catalogue catalogue(nullptr, false);
    ASSERT_TRUE(catalogue.db);
    std::vector<std::string> files;
    for (int i = 0; i < 16; ++i) {
        const std::string folder = "album/small" + std::to_string(i) + (i % 5 ? "" : "/inner");
        files.push_back(folder + "/s.txt");
    }
    for (int i = 0; i < 30; ++i) files.push_back("album/large/l" + std::to_string(i) + ".txt");
    for (const std::string& rel : files) {
        fs::create_directories(fs::path(catalogue.path(rel)).parent_path());
        qbtest::writeFile(catalogue.path(rel), rel);
    }
    ASSERT_TRUE(catalogue.byPath("album"));
    CatalogueOpener opener(&catalogue, &opener_);
    importtest::FixedServices services(engine.apiURL());
    makeAlbumTask(engine, &opener, &services);
    auto creates = [&] { return countOf(engine.output(), "(createFile)"); };

    // Stopped while the lister is ahead of the first run's walk, held by its limit.
    XJClientImportTask__TEST_setListingsAhead(2);
    ASSERT_EQ(task_->setTaskPaused(0), 0);
    for (int i = 0; i < 60000 && creates() < 5; ++i) usleep(1000);
    EXPECT_EQ(qbtest::threadsNamedOnceAt("IMPLIST", 1), 1) << "listing ahead";
    ASSERT_EQ(task_->setTaskPaused(1), 0);
    ASSERT_TRUE(waitState(XJTASK_CANCELED));
    EXPECT_EQ(qbtest::threadsNamedOnceAt("IMPLIST", 0), 0) << "ended with the run";
    EXPECT_LT(creates(), int(files.size()));

    runWithoutErrors([&] { task_->setTaskPaused(0); }, engine);
    const int first = creates();
    const std::vector<std::string> changed = {"album/small3/s.txt", "album/small15/inner/s.txt",
                                              "album/large/l0.txt", "album/large/l29.txt"};
    auto runChanged = [&](size_t listingsAhead, time_t stamp) {
        for (const std::string& rel : changed) {
            qbtest::writeFile(catalogue.path(rel), rel + " " + std::to_string(stamp));
            struct timeval at[2] = {{stamp, 0}, {stamp, 0}};
            EXPECT_EQ(utimes(catalogue.path(rel).c_str(), at), 0);
        }
        XJClientImportTask__TEST_setListingsAhead(listingsAhead);
        const size_t from = log_.text().size();
        runWithoutErrors([&] { EXPECT_EQ(fsBatch(), 0); }, engine);
        XJClientImportTask__TEST_setListingsAhead(64);
        return walkLines(log_.text(), from);
    };
    const std::vector<std::string> inOrder = runChanged(0, 1900000000);
    EXPECT_EQ(creates(), first + 4);
    EXPECT_GT(inOrder.size(), files.size());
    const std::vector<std::string> ahead = runChanged(2, 2000000000);
    EXPECT_EQ(creates(), first + 8);
    EXPECT_EQ(ahead, inOrder);
    for (const std::string& rel : changed)
        EXPECT_EQ(qbtest::readFile(engine.sharedFolder() + "/" + rel), rel + " 2000000000");

    runWithoutErrors([&] { EXPECT_EQ(fsBatch(), 0); }, engine);
    EXPECT_EQ(creates(), first + 8) << "nothing changed, nothing sent";
}

}  // namespace
