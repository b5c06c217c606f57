// The task queue: one task at a time on its worker, the run list, the activity answers, the
// engine-state pause and the saved automatic imports (real property files, a killed writer).
#include "client/xjimport/xjclienttaskqueue.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "core/ktjson.h"
#include "core/ktproperties_posix.h"
#include "core/ktqburi.h"
#include "runtime/ktfile.h"
#include "tests/client/xjimport/taskqueue.h"
#include "tests/support/killwriter.h"
#include "tests/support/logcapture.h"
#include "tests/support/testutil.h"

namespace {

// What the worker did, shared by the test's tasks.
struct RunLog {
    // Guards the fields below. Tests read started and maxRunning without it, but only after
    // waitFinished has seen the last task count itself, when no task touches the log any more.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> started;
    int running = 0;
    int maxRunning = 0;
    int finished = 0;
    // While this is false, a task that has started stays inside runTask and so keeps the worker
    // occupied. Tests close it to look at the queue with exactly one task in progress.
    bool gateOpen = true;

    // Bounded waits: a broken queue fails the test instead of hanging it.
    bool waitFinished(int count) {
        std::unique_lock<std::mutex> lock(mutex);
        // With a predicate, wait_for returns the predicate's last value, so a timeout comes back
        // as false and the caller's ASSERT_TRUE reports it.
        return changed.wait_for(lock, std::chrono::seconds(60), [&] { return finished >= count; });
    }
    // Counts only tasks that got past beginPreparing. A task canceled before its turn shows up in
    // finished alone, so waiting for it here would run into the timeout.
    bool waitStarted(size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(60),
                                [&] { return started.size() >= count; });
    }
    void open() {
        std::lock_guard<std::mutex> lock(mutex);
        gateOpen = true;
        changed.notify_all();
    }
};

// A task whose work is to record itself in the log and wait at the gate. It borrows the log, so
// the RunLog must outlive both the task and any queue that may still run it; the tests therefore
// declare the log before the queue.
class LoggedTask : public XJClientTask {
  public:
    LoggedTask(RunLog* log, int type, const char* id, int cls, unsigned flags,
               XJClientTaskReference* source, IKTURI* dest)
        : XJClientTask(type, id, cls, flags, source, dest, {}), log_(log) {}
    int runTask(const char*) override {
        // A nonzero answer means the task may not start, as for one canceled while it waited. It
        // is left out of started but still counted in finished below, so waitFinished covers both
        // outcomes.
        if (beginPreparing() != 0) {
            moveState(XJTASK_CANCELING, XJTASK_CANCELED);
        } else {
            std::unique_lock<std::mutex> lock(log_->mutex);
            log_->started.emplace_back(getTaskID());
            // Increment and maximum are taken under one lock, so an overlap cannot slip by: a
            // second task entering while the first is at the gate would raise running to 2 and
            // leave maxRunning at 2 for good.
            log_->maxRunning = std::max(log_->maxRunning, ++log_->running);
            log_->changed.notify_all();
            // The wait gives up the mutex, which lets the test inspect the log and call open
            // meanwhile. After the time limit the task goes on even with the gate closed, so the
            // worker is not stuck for good.
            log_->changed.wait_for(lock, std::chrono::seconds(60), [&] { return log_->gateOpen; });
            --log_->running;
            // The state changes below run without the log's mutex. They come before the task is
            // counted as finished, so a test that returns from waitFinished can expect
            // XJTASK_FINISHED at once.
            lock.unlock();
            beginRunning();
            endRun();
        }
        std::lock_guard<std::mutex> lock(log_->mutex);
        ++log_->finished;
        log_->changed.notify_all();
        return 0;
    }
    // A loaded automatic import resumes as the real one does: pending again, queued again; the
    // user's word is kept as the real one keeps it.
    int setTaskPaused(int paused) override {
        // The user's wish is stored apart from the task state, because a cancel by the engine
        // leads to the same canceled state. The saved value needs this to tell the two apart.
        setPausedByUser(paused != 0);
        if (paused) return cancelTask();
        // Resuming starts from the canceled state; it sets the task back to pending but does not
        // put it in a queue by itself.
        moveState(XJTASK_CANCELED, XJTASK_PENDING);
        return 0;
    }

  private:
    RunLog* log_;
};

// These tasks have neither source nor destination, which is enough for order and state tests. Do
// not pass one to describe, which uses the source without a null check.
KTRef<XJClientTask> newTask(RunLog* log, const char* id, int type = XJTASK_IMPORT) {
    return KTRef<XJClientTask>(new LoggedTask(log, type, id, XJTASK_USER, 0, nullptr, nullptr));
}

KTRef<IKTURI> deviceURI(const char* device, const char* service, const char* file) {
    KTQBURI* uri = nullptr;
    // EXPECT rather than ASSERT, since ASSERT can only be used in functions returning void. On
    // failure the caller gets an empty reference.
    EXPECT_EQ(KTQBURI__newForFile(&uri, device, service, file), 0);
    return KTRef<IKTURI>(uri);
}

// One saved value as the tests compare it.
struct Saved {
    // The order of these fields matters: describe fills them by position. A new field joins the
    // defaulted comparison by itself but has to be added to PrintTo and describe by hand.
    std::string id, refId, refClass, refName, dest;
    int cls, state;
    unsigned flags;
    std::vector<std::string> uris;
    bool operator==(const Saved&) const = default;
};

// gtest shows a mismatch as the texts.
void PrintTo(const Saved& s, std::ostream* os) {
    *os << s.id << " | " << s.refId << " | " << s.refClass << " | " << s.refName << " | " << s.dest
        << " | " << s.cls << " | " << s.state << " | " << s.flags;
    for (const auto& uri : s.uris) *os << " | " << uri;
}

// Flattens a task into plain values, so that a loaded task can be compared with the one it was
// saved from although they are different objects.
Saved describe(XJClientTask* task) {
    KTRef<XJClientTaskReference> source;
    KTRef<IKTURI> dest;
    EXPECT_EQ(task->getTaskSource(source.put()), 0);
    EXPECT_EQ(task->getTaskDestination(dest.put()), 0);
    // A null class or name becomes "(none)", because building a std::string from a null pointer is
    // undefined. It also keeps a missing value distinct from an empty one, so a reload that turns
    // null into an empty text fails.
    return {task->getTaskID(),
            source->getReferenceID(),
            source->getReferenceClass() ? source->getReferenceClass() : "(none)",
            source->getReferenceName() ? source->getReferenceName() : "(none)",
            XJClientTask__uriText(dest.get()),
            task->getTaskClass(),
            task->getTaskState(),
            task->getTaskFlags(),
            source->getURITexts()};
}

// An automatic import made from values that need escaping; `tag` varies the texts.
KTRef<XJClientTask> savedTask(RunLog* log, int n, const std::string& tag) {
    // Quotes, a backslash, a newline, a tab and multibyte UTF-8 all have to survive the saved
    // JSON. The tag must stay the first quoted part: the killed-writer test cuts it out again from
    // between the first two quotes.
    const std::string name =
        "Trip \"" + tag + "\" C:\\x\n\ttab \xc3\xa9t\xc3\xa9 \xe6\x97\x85 #" + std::to_string(n);
    XJClientTaskReference* ref = nullptr;
    // Odd n get the class "photo" and even n get none, so a series covers both the present and the
    // absent class. The ID carries a quote too, as in ref"1.
    EXPECT_EQ(XJClientTaskReference::create(&ref, n % 2 ? "photo" : nullptr, name.c_str(),
                                            ("ref\"" + std::to_string(n)).c_str(), 1),
              0);
    KTRef<XJClientTaskReference> source(ref);
    KTURL* local = nullptr;
    EXPECT_EQ(KTURL__newFromPath(&local, ("/home/u/Bilder \"" + tag + "\"/\xc3\xa4").c_str()), 0);
    KTRef<IKTURI> localURI(local);
    source->appendURI(localURI.get());
    // The source holds one local file URL and one device URI, so both kinds and their order are
    // part of each comparison.
    KTRef<IKTURI> remote = deviceURI("dev", "svc", ("dir\"" + tag).c_str());
    source->appendURI(remote.get());
    KTRef<IKTURI> dest = deviceURI("dev2", "svc2", ("f\\" + std::to_string(n)).c_str());
    std::string id = "task" + std::to_string(n);
    // The class cycles through 0 to 3 and the flags differ for each n below 128: n = 3 gives class
    // 3 and flags 0x83, n = 59 gives class 3 and flags 0xbb. Mixed-up entries therefore do not
    // compare equal.
    return KTRef<XJClientTask>(new LoggedTask(log, XJTASK_AUTOIMPORT, id.c_str(), n % 4,
                                              0x80u | static_cast<unsigned>(n), source.get(),
                                              dest.get()));
}

// Builds the callback through which a queue creates its automatic imports, used both by loadState
// and by queueAutoImport. The lambda keeps only the log pointer, so the log must outlive the queue
// that holds the callback.
XJAutoImportMaker makerFor(RunLog* log) {
    return [log](XJClientTask** out, const char* id, int cls, unsigned flags,
                 XJClientTaskReference* source, IKTURI* dest) {
        *out = new LoggedTask(log, XJTASK_AUTOIMPORT, id, cls, flags, source, dest);
        // Automatic imports start canceled; loadState resumes or keeps them so.
        (*out)->cancelTask();
        return 0;
    };
}

KTRef<KTPropertiesPOSIX> storeAt(const std::string& path) {
    KTRef<KTPropertiesPOSIX> store(new KTPropertiesPOSIX(path.c_str(), 0, nullptr, 0, nullptr));
    // The result is ignored on purpose of the callers: on first use the file does not exist yet. A
    // second store opened on the same path sees only what an earlier one wrote to the file.
    store->readStore(path.c_str());
    return store;
}

}  // namespace

TEST(XJClientTaskQueueTest, RunsTasksOneAtATimeInQueueOrder) {
    RunLog log;
    // The gate has to be closed before the first enqueue, as the worker may start that task
    // immediately.
    log.gateOpen = false;
    KTRef<XJClientTaskQueue> queueRef = xjtest::newQueue(XJTASKQ_NOSELFSAVE, {});
    XJClientTaskQueue& queue = *queueRef;
    std::vector<std::string> ids;
    for (int i = 0; i < 6; ++i) {
        ids.push_back("t" + std::to_string(i));
        // The types come out as 1, 2, 3, 1, 2, 3, two tasks for each. Tasks are listed by type,
        // but the run order checked below goes across the types.
        auto task = newTask(&log, ids.back().c_str(), 1 + i % 3);
        ASSERT_EQ(queue.enqueue(task.get(), task->getTaskType()), 0);
    }
    // The first task holds the worker: nothing else may start meanwhile.
    ASSERT_TRUE(log.waitStarted(1));
    // Six were queued and the worker took one, which leaves five waiting.
    EXPECT_EQ(queue.pendingIDs().size(), 5u);
    log.open();
    ASSERT_TRUE(log.waitFinished(6));
    EXPECT_EQ(log.started, ids);
    EXPECT_EQ(log.maxRunning, 1);
    for (int type = 1; type <= 3; ++type) {
        std::vector<KTRef<XJClientTask>> tasks;
        ASSERT_EQ(queue.getTasks(type, &tasks), 0);
        // Finished tasks stay in the list of their type; running a task does not remove it.
        EXPECT_EQ(tasks.size(), 2u);
        for (const auto& task : tasks) EXPECT_EQ(task->getTaskState(), XJTASK_FINISHED);
    }
    std::vector<KTRef<XJClientTask>> none;
    // No task of type 4 was ever queued, so there is no list for it, which is an error rather than
    // an empty result.
    EXPECT_EQ(queue.getTasks(4, &none), ZR_ENOENT);
}

TEST(XJClientTaskQueueTest, ActivityAnswersAndReEnqueueMovesToTheEnd) {
    RunLog log;
    KTRef<XJClientTaskQueue> queueRef = xjtest::newQueue(XJTASKQ_NOSELFSAVE, {});
    XJClientTaskQueue& queue = *queueRef;
    // The rows run in order on one queue and build on each other. A new queue already runs, so
    // "running" has nothing to do; the fourth row really stops it, and the fifth finds it stopped.
    // That row also shows that a class below "disk" is accepted, so "disk.usb" fails for its
    // request, not for its class.
    struct {
        const char* cls;
        const char* request;
        int rc;
    } const before[] = {
        {"disk", "running", ZR_EHANDLED},   {"net", "stopped", ZR_EUNSUPP},
        {"disk.usb", "paused", ZR_EUNSUPP}, {"disk", "stopped", 0},
        {"disk.x", "stopped", ZR_EHANDLED},
    };
    for (const auto& c : before) EXPECT_EQ(queue.onActivity(c.cls, c.request), c.rc) << c.cls;

    auto a = newTask(&log, "A"), b = newTask(&log, "B"), c = newTask(&log, "C");
    qbtest::LogCapture capture(8, qbtest::LogCapture::kAllThreads);
    // The queue is stopped by now, so all of these wait. Queuing A again moves its entry from the
    // front to the back, giving B, C, A, and adds no second entry to the list of imports.
    for (auto* task : {a.get(), b.get(), c.get(), a.get()}) queue.enqueue(task, XJTASK_IMPORT);
    EXPECT_EQ(queue.pendingIDs(), (std::vector<std::string>{"B", "C", "A"}));
    EXPECT_TRUE(capture.saw("--- Task[A] Already waiting to run!"));
    std::vector<KTRef<XJClientTask>> imports;
    queue.getTasks(XJTASK_IMPORT, &imports);
    EXPECT_EQ(imports.size(), 3u);

    // The first task holds the worker, so the other two still wait when "stopped" comes.
    log.gateOpen = false;
    // The gate could be closed without the log's lock just before this, because no task runs while
    // the queue is stopped. From here on the worker may read it.
    EXPECT_EQ(queue.onActivity("disk", "running"), 0);
    ASSERT_TRUE(log.waitStarted(1));
    // B is at the gate, so the stop is answered with busy. It does not hold back the waiting tasks
    // either: C and A still run once the gate opens.
    EXPECT_EQ(queue.onActivity("disk", "stopped"), ZR_EBUSY);
    log.open();
    ASSERT_TRUE(log.waitFinished(3));
    EXPECT_EQ(log.started, (std::vector<std::string>{"B", "C", "A"}));
}

TEST(XJClientTaskQueueTest, EngineLeavingFullSpeedCancelsEveryTaskAndKeepsThem) {
    RunLog log;
    KTRef<XJClientTaskQueue> queueRef = xjtest::newQueue(XJTASKQ_NOSELFSAVE, {});
    XJClientTaskQueue& queue = *queueRef;
    // With the queue stopped the tasks stay pending, so any change of state below comes from the
    // property and not from the worker.
    ASSERT_EQ(queue.onActivity("disk", "stopped"), 0);
    auto a = newTask(&log, "A"), b = newTask(&log, "B", XJTASK_EXPORT);
    queue.enqueue(a.get(), XJTASK_IMPORT);
    queue.enqueue(b.get(), XJTASK_EXPORT);
    queue.onPropertyChanged("ktcore.state", "fullspeed");
    // Neither reaching full speed nor the value "idle" under another key may cancel anything; only
    // ktcore.state counts.
    queue.onPropertyChanged("other", "idle");
    EXPECT_EQ(a->getTaskState(), XJTASK_PENDING);
    qbtest::LogCapture capture(8, qbtest::LogCapture::kAllThreads);
    queue.onPropertyChanged("ktcore.state", "idle");
    EXPECT_TRUE(capture.saw("*** Pausing all tasks!"));
    EXPECT_EQ(a->getTaskState(), XJTASK_CANCELED);
    EXPECT_EQ(b->getTaskState(), XJTASK_CANCELED);
    XJClientTask* found = nullptr;
    // The lookup takes no type and has to find B among the exports, while A is an import.
    // Canceling has left both tasks known to the queue.
    ASSERT_EQ(queue.getTask(&found, "B"), 0);
    KTRef<XJClientTask> held(found);
    EXPECT_EQ(found, b.get());

    // Removed tasks leave their list; a canceled waiting entry ends at once when its turn comes.
    EXPECT_EQ(queue.removeTask(a.get(), XJTASKQ_REMOVE_CANCEL), 0);
    EXPECT_EQ(queue.removeTask(a.get(), 0), ZR_ENOENT);
    EXPECT_EQ(queue.getTask(&found, "A"), ZR_ENOENT);
    queue.onActivity("disk", "running");
    // Two are counted although A was removed: removal takes it off its list, but its waiting entry
    // still gets its turn. Neither passes beginPreparing, so started stays empty.
    ASSERT_TRUE(log.waitFinished(2));
    EXPECT_TRUE(log.started.empty());
}

TEST(XJClientTaskQueueTest, SavedAutoImportsReloadIdenticallyWithoutACap) {
    qbtest::TempDir dir;
    const std::string path = dir.path() + "/ktsrvc.conf";
    RunLog log;
    std::vector<KTRef<XJClientTask>> tasks;
    // Far above the 8191 bytes a fixed buffer would hold.
    for (int n = 0; n < 60; ++n) tasks.push_back(savedTask(&log, n, "gen"));
    // One task paused by the user makes the comparison below cover both states: this one must come
    // back canceled, the other 59 pending.
    tasks[3]->setTaskPaused(1);
    {
        KTRef<XJClientTaskQueue> queueRef = xjtest::newQueue(XJTASKQ_NOSELFSAVE, {});
        XJClientTaskQueue& queue = *queueRef;
        auto store = storeAt(path);
        ASSERT_EQ(queue.saveState(store.get(), &tasks), 0);
        // Called without a buffer, to learn the length of the stored value only.
        EXPECT_GT(store->getString("autoimports", nullptr, 0), 8191);
    }
    // A fresh store reads the file, as after a restart.
    auto store = storeAt(path);
    KTRef<XJClientTaskQueue> queueRef = xjtest::newQueue(XJTASKQ_NOSELFSAVE, makerFor(&log));
    XJClientTaskQueue& queue = *queueRef;
    // Stopped before loading, because resumed imports are queued at once. A running worker would
    // change their states before they are compared.
    ASSERT_EQ(queue.onActivity("disk", "stopped"), 0);
    std::vector<KTRef<XJClientTask>> loaded;
    ASSERT_EQ(queue.loadState(store.get(), &loaded), 0);
    ASSERT_EQ(loaded.size(), tasks.size());
    for (size_t i = 0; i < tasks.size(); ++i)
        EXPECT_EQ(describe(loaded[i].get()), describe(tasks[i].get())) << i;
    // The paused import is among the waiting entries as well, so the count is the full 60.
    EXPECT_EQ(queue.pendingIDs().size(), tasks.size());
}

TEST(XJClientTaskQueueTest, OnlyTheUsersPauseSurvivesARestart) {
    qbtest::TempDir dir;
    const std::string path = dir.path() + "/ktsrvc.conf";
    RunLog log;
    // What the user did before the engine left full speed, and the state after a restart.
    const struct {
        const char* what;
        void (*before)(XJClientTask*);
        int reloaded;
    } cases[] = {
        {"nothing", [](XJClientTask*) {}, XJTASK_PENDING},
        {"paused", [](XJClientTask* t) { t->setTaskPaused(1); }, XJTASK_CANCELED},
        {"paused, resumed",
         [](XJClientTask* t) {
             t->setTaskPaused(1);
             t->setTaskPaused(0);
         },
         XJTASK_PENDING},
    };
    {
        KTRef<XJClientTaskQueue> queueRef = xjtest::newQueue(XJTASKQ_NOSELFSAVE, {});
        XJClientTaskQueue& queue = *queueRef;
        ASSERT_EQ(queue.onActivity("disk", "stopped"), 0);
        for (int n = 0; n < int(std::size(cases)); ++n) {
            auto task = savedTask(&log, n, "pause");
            queue.enqueue(task.get(), XJTASK_AUTOIMPORT);
            cases[n].before(task.get());
        }
        // This cancels the tasks that are still pending, so at the time of saving all three are
        // canceled. Only the remembered pause of the user can then lead to different states after
        // the reload.
        queue.onPropertyChanged("ktcore.state", "idle");
        auto store = storeAt(path);
        // Without a task list, the queue saves the automatic imports it holds itself.
        ASSERT_EQ(queue.saveState(store.get(), nullptr), 0);
    }
    auto store = storeAt(path);
    KTRef<XJClientTaskQueue> queueRef = xjtest::newQueue(XJTASKQ_NOSELFSAVE, makerFor(&log));
    XJClientTaskQueue& queue = *queueRef;
    ASSERT_EQ(queue.onActivity("disk", "stopped"), 0);
    std::vector<KTRef<XJClientTask>> loaded;
    ASSERT_EQ(queue.loadState(store.get(), &loaded), 0);
    ASSERT_EQ(loaded.size(), std::size(cases));
    // Entries load in the order they were saved, so index n still belongs to case n.
    for (size_t n = 0; n < loaded.size(); ++n)
        EXPECT_EQ(loaded[n]->getTaskState(), cases[n].reloaded) << cases[n].what;
}

TEST(XJClientTaskQueueTest, LoadSkipsIncompleteEntriesAndUnreadableValues) {
    qbtest::TempDir dir;
    RunLog log;
    auto store = storeAt(dir.path() + "/ktsrvc.conf");
    KTRef<XJClientTaskQueue> queueRef = xjtest::newQueue(XJTASKQ_NOSELFSAVE, makerFor(&log));
    XJClientTaskQueue& queue = *queueRef;
    ASSERT_EQ(queue.onActivity("disk", "stopped"), 0);
    // The first entry has no source and the second no destination, so both are dropped. The third
    // gives its destination as a reference with a URI list instead of taskDestURI, and is
    // accepted. The last two are cut-off JSON and no JSON at all.
    struct {
        const char* value;
        size_t loaded;
    } const cases[] = {
        {"{\"autoImports\":[{\"taskID\":\"a\",\"taskClass\":\"1\",\"taskDestURI\":\"xxjqb://"
         "d:s:f\"}]}",
         0},
        {"{\"autoImports\":[{\"taskID\":\"a\",\"taskClass\":\"1\",\"taskSrcRef\":{\"taskRefID\":"
         "\"r\",\"taskRefURIs\":[]}}]}",
         0},
        {"{\"autoImports\":[{\"taskID\":\"a\",\"taskClass\":\"1\",\"taskState\":\"5\","
         "\"taskSrcRef\":{\"taskRefID\":\"r\",\"taskRefURIs\":[]},\"taskDestRef\":{\"taskRefID\":"
         "\"x\",\"taskRefURIs\":[\"xxjqb://d:s:f\"]}}]}",
         1},
        {"{\"autoImports\":[{\"taskID\":\"a\"", 0},
        {"not json", 0},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(store->setString("autoimports", c.value), 0);
        std::vector<KTRef<XJClientTask>> loaded;
        // Skipped entries and unreadable text are no error for the caller: loading succeeds and
        // simply yields fewer tasks, so a damaged setting does not make the load fail.
        EXPECT_EQ(queue.loadState(store.get(), &loaded), 0);
        ASSERT_EQ(loaded.size(), c.loaded) << c.value;
        if (c.loaded) {
            // The maker already hands over a canceled task, so this shows that loadState did not
            // resume it.
            EXPECT_EQ(loaded[0]->getTaskState(), XJTASK_CANCELED);
        }
    }
}

TEST(XJClientTaskQueueTest, SaveKilledMidwayLeavesTheOldOrTheNewValue) {
    qbtest::TempDir dir;
    const std::string path = dir.path() + "/ktsrvc.conf";
    const size_t kTasks = 40;
    // The child saves generation after generation with its own queue-free writer path.
    ASSERT_TRUE(qbtest::killWriterMidway(5, [&](int gen) {
        RunLog log;
        std::vector<KTRef<XJClientTask>> tasks;
        // Each generation writes the same 40 tasks with only the tag changed, so a value mixed
        // from two generations shows up as differing tags.
        for (size_t n = 0; n < kTasks; ++n)
            tasks.push_back(savedTask(&log, static_cast<int>(n), "gen" + std::to_string(gen)));
        auto store = storeAt(path);
        return store->setString("autoimports", XJClientTaskQueue__formatAutoImports(tasks).c_str());
    }));
    RunLog log;
    auto store = storeAt(path);
    KTRef<XJClientTaskQueue> queueRef = xjtest::newQueue(XJTASKQ_NOSELFSAVE, makerFor(&log));
    XJClientTaskQueue& queue = *queueRef;
    ASSERT_EQ(queue.onActivity("disk", "stopped"), 0);
    std::vector<KTRef<XJClientTask>> loaded;
    ASSERT_EQ(queue.loadState(store.get(), &loaded), 0);
    ASSERT_EQ(loaded.size(), kTasks);
    // Every entry comes from one and the same generation.
    const std::string gen = describe(loaded[0].get()).refName;
    // Takes the text between the first two quotes. In a name beginning Trip "gen7" the quotes are
    // at 5 and 10, so the tag starts at 6 and has 10 - 5 - 1 = 4 characters: gen7.
    const std::string tag =
        gen.substr(gen.find('"') + 1, gen.find('"', gen.find('"') + 1) - gen.find('"') - 1);
    for (size_t n = 0; n < kTasks; ++n) {
        RunLog unused;
        // Rebuilds the whole entry from the tag of the first one. Which generation survived is
        // left open, but all 40 entries must match it in every field.
        auto expected = savedTask(&unused, static_cast<int>(n), tag);
        Saved want = describe(expected.get());
        want.state = XJTASK_PENDING;  // resumed on load
        EXPECT_EQ(describe(loaded[n].get()), want) << n;
    }
}

TEST(XJClientTaskQueueTest, SavedSourcesRoundTripAndSignOutDropsTasks) {
    qbtest::TempDir dir;
    const std::string path = dir.path() + "/ktsrvc.conf";
    RunLog log;
    std::vector<std::string> expected;
    {
        KTRef<XJClientTaskQueue> queueRef = xjtest::newQueue(XJTASKQ_NOSELFSAVE, {});
        XJClientTaskQueue& queue = *queueRef;
        for (int n = 0; n < 4; ++n) {
            auto task = savedTask(&log, n, "src");
            KTRef<XJClientTaskReference> ref;
            ASSERT_EQ(task->getTaskSource(ref.put()), 0);
            ref->setSaved(n != 2);  // an unsaved source is never written
            ASSERT_EQ(queue.addSource(ref.get(), 0), 0);
            // The expected texts are collected in the order of adding, without number 2, so the
            // comparison after loading checks the order as well as the content.
            if (n != 2) expected.push_back(XJClientTaskReference__toJSON(ref.get()));
        }
        auto store = storeAt(path);
        ASSERT_EQ(queue.saveUserSources(store.get()), 0);
    }
    KTRef<XJClientTaskQueue> queueRef = xjtest::newQueue(XJTASKQ_NOSELFSAVE, {});
    XJClientTaskQueue& queue = *queueRef;
    auto store = storeAt(path);
    ASSERT_EQ(queue.loadUserSources(store.get()), 0);
    std::vector<std::string> loaded;
    for (const auto& ref : queue.getSources())
        loaded.push_back(XJClientTaskReference__toJSON(ref.get()));
    EXPECT_EQ(loaded, expected);

    XJClientTaskReference* found = nullptr;
    ASSERT_EQ(queue.getSource(&found, "ref\"1"), 0);
    // Holds the source for the rest of the test, since found is passed to removeSource a second
    // time after the queue has let go of it.
    KTRef<XJClientTaskReference> held(found);
    EXPECT_EQ(queue.removeSource(found), 0);
    EXPECT_EQ(queue.removeSource(found), ZR_ENOENT);
    EXPECT_EQ(queue.getSource(&found, "ref\"1"), ZR_ENOENT);

    // Signed in with some token, then signed out: every task is canceled and removed, and the
    // saved sources go with the user.
    ASSERT_EQ(queue.onActivity("disk", "stopped"), 0);
    auto task = newTask(&log, "A");
    queue.enqueue(task.get(), XJTASK_IMPORT);
    ASSERT_EQ(queue.setUser("not a token"), 0);
    // The same token again must not count as a change of user: the queued task is still pending
    // afterwards.
    ASSERT_EQ(queue.setUser("not a token"), 0);
    EXPECT_EQ(task->getTaskState(), XJTASK_PENDING);
    ASSERT_EQ(queue.setUser(nullptr), 0);
    EXPECT_EQ(task->getTaskState(), XJTASK_CANCELED);
    std::vector<KTRef<XJClientTask>> imports;
    queue.getTasks(XJTASK_IMPORT, &imports);
    EXPECT_TRUE(imports.empty());
    // The sources with n = 0 and n = 3 were still there before signing out, so this is not empty
    // merely because of the removal above.
    EXPECT_TRUE(queue.getSources().empty());
}

namespace {

// The cloud drive stood in for by a real volume of this machine: the marker (a name of this
// process) at the root of /dev/shm, a tmpfs of its own. Removed when the object goes.
class DriveVolume {
  public:
    // Each failed step returns early and leaves folder_ empty, which usable reports. entry_ and
    // folder_ are set only once the file or folder has been made, so the destructor removes
    // nothing that this object did not create.
    DriveVolume() : marker_(".qbtest-drive-" + std::to_string(getpid())) {
        char root[256];
        // The root found for the path must be the path itself. Where /dev/shm is just a folder on
        // another volume, a marker in it would not be at a volume's root.
        if (KTFile__volumeRoot(kRoot, root, sizeof root) != 0 || strcmp(root, kRoot) != 0) return;
        const std::string entry = std::string(kRoot) + "/" + marker_;
        const std::string folder = std::string(kRoot) + "/qbtest-drive-" + std::to_string(getpid());
        // The x mode makes fopen fail if the file exists, so a file left by someone else is
        // neither overwritten nor deleted later.
        FILE* made = fopen(entry.c_str(), "wx");
        if (made == nullptr) return;
        fclose(made);
        entry_ = entry;
        if (mkdir(folder.c_str(), 0700) != 0) return;
        folder_ = folder;
    }
    ~DriveVolume() {
        // rmdir removes only an empty folder, so tests must not leave anything in it.
        if (!folder_.empty()) rmdir(folder_.c_str());
        if (!entry_.empty()) unlink(entry_.c_str());
    }
    bool usable() const { return !folder_.empty(); }
    // A folder on the drive, and the settings that tell the drive by its marker.
    const std::string& folder() const { return folder_; }
    XJClientTaskSettings settings() const {
        XJClientTaskSettings settings;
        snprintf(settings.drive.virtualDriveMarker, sizeof settings.drive.virtualDriveMarker, "%s",
                 marker_.c_str());
        return settings;
    }
    static constexpr const char* kRoot = "/dev/shm";

  private:
    std::string marker_, entry_, folder_;
};

// A path as a file URL; any other text as a qb:// URI, else as a URL.
KTRef<IKTURI> uriOf(const std::string& text) {
    KTURL* url = nullptr;
    if (text[0] == '/') {
        EXPECT_EQ(KTURL__newFromPath(&url, text.c_str()), 0) << text;
        return KTRef<IKTURI>(url);
    }
    KTQBURI* qb = nullptr;
    // The device form is tried first, and only text it refuses goes on to the general URL parser.
    // The order decides how a text is typed, and with it whether the drive check applies.
    if (KTQBURI__newFromString(&qb, text.c_str()) == 0) return KTRef<IKTURI>(qb);
    EXPECT_EQ(KTURL__newFromString(&url, text.c_str()), 0) << text;
    return KTRef<IKTURI>(url);
}

}  // namespace

// Folders on the cloud drive are refused as sources, by the drive settings the queue was given;
// a folder beside it whose name begins the same, and everything else, pass.
TEST(XJClientTaskQueueTest, ReferencesRefuseFoldersOnTheCloudDrive) {
    DriveVolume drive;
    if (!drive.usable()) GTEST_SKIP() << DriveVolume::kRoot << " is no volume of its own here";
    qbtest::TempDir local("xjqueue_local");
    KTRef<XJClientTaskQueue> queueRef = xjtest::newQueue(XJTASKQ_NOSELFSAVE, {});
    // Set before any reference is created, so that the references made below are checked against
    // this marker.
    queueRef->setTaskSettings(drive.settings());
    // The second row shows that a path need not exist to be refused. The http row has the drive's
    // path inside it but does not name a local file, so it passes.
    const struct {
        std::string uri;  // a path becomes a file URL
        int rc;
    } cases[] = {
        {drive.folder(), ZR_EINVAL},
        {drive.folder() + "/Photos/2024/not-made-yet.jpg", ZR_EINVAL},
        {DriveVolume::kRoot, ZR_EINVAL},
        {std::string(DriveVolume::kRoot) + "/", ZR_EINVAL},
        {std::string(DriveVolume::kRoot) + "x/Photos", 0},  // same prefix, another volume
        {std::string(DriveVolume::kRoot) + "-x", 0},
        {local.path(), 0},
        {"/", 0},
        {"xxjqb://dev:svc:0", 0},
        {std::string("http://127.0.0.1") + DriveVolume::kRoot + "/a", 0},
    };
    for (const auto& c : cases) {
        KTRef<IKTURI> uri = uriOf(c.uri);
        ASSERT_TRUE(uri) << c.uri;
        // A new reference for each case, so the count below is exactly 1 when the URI was taken
        // and 0 when it was refused.
        XJClientTaskReference* made = nullptr;
        ASSERT_EQ(queueRef->createReference(&made, "user", "Source", nullptr, 1), 0);
        KTRef<XJClientTaskReference> ref(made);
        // The capture is new for each case as well, which ties the log line to this one call: it
        // must appear on a refusal and be absent otherwise.
        qbtest::LogCapture capture(ZRLOG_DEBUG);
        EXPECT_EQ(ref->appendURI(uri.get()), c.rc) << c.uri;
        EXPECT_EQ(ref->getURICount(), c.rc == 0 ? 1 : 0) << c.uri;
        EXPECT_EQ(capture.saw("Not allowing autoimporting Quillbox Drive path"), c.rc != 0)
            << c.uri;
    }

    // A saved source on the drive comes back without that folder; the others are kept.
    qbtest::TempDir dir("xjqueue_drive");
    const std::string path = dir / "settings";
    {
        auto store = storeAt(path);
        // The URIs are put into the JSON without escaping, which holds only as long as their texts
        // contain no quote or backslash.
        const std::string text = "{\"userSources\":[{\"taskRefID\":\"r1\",\"taskRefURIs\":[\"" +
                                 XJClientTask__uriText(uriOf(drive.folder()).get()) + "\",\"" +
                                 XJClientTask__uriText(uriOf(local.path()).get()) + "\"]}]}";
        ASSERT_EQ(store->setString("usersources", text.c_str()), 0);
    }
    ASSERT_EQ(queueRef->loadUserSources(storeAt(path).get()), 0);
    auto sources = queueRef->getSources();
    ASSERT_EQ(sources.size(), 1u);
    EXPECT_EQ(sources[0]->getURITexts(),
              std::vector<std::string>{XJClientTask__uriText(uriOf(local.path()).get())});

    // Without the queue's settings the default marker is looked for, which this volume lacks.
    KTRef<XJClientTaskQueue> plain = xjtest::newQueue(XJTASKQ_NOSELFSAVE, {});
    XJClientTaskReference* made = nullptr;
    ASSERT_EQ(plain->createReference(&made, nullptr, nullptr, nullptr, 0), 0);
    KTRef<XJClientTaskReference> ref(made);
    // The very folder refused above is accepted here, so the refusal depends on the configured
    // marker and not on the path.
    EXPECT_EQ(ref->appendURI(uriOf(drive.folder()).get()), 0);
}

// The queue's interface makes references and automatic imports as its owner asks.
TEST(XJClientTaskQueueTest, InterfaceMakesReferencesAndAutomaticImports) {
    RunLog log;
    KTRef<XJClientTaskQueue> queueRef = xjtest::newQueue(XJTASKQ_NOSELFSAVE, makerFor(&log));
    IXJClientTaskQueue* queue = queueRef.get();
    // Passing no place for the result only asks whether the interface is supported, so there is no
    // reference to release.
    EXPECT_EQ(queue->getifc(KTTYPE_IID_IKTOBJ, nullptr), 0);
    EXPECT_EQ(queue->getifc(XJTASK_IID_IXJCLIENTTASK, nullptr), ZR_ENOENT);
    // Keeps the import queued below in the waiting list, where pendingIDs can be compared without
    // racing the worker.
    ASSERT_EQ(queueRef->onActivity("disk", "stopped"), 0);

    XJClientTaskReference* made = nullptr;
    ASSERT_EQ(queue->createReference(&made, "photo", "Trip", nullptr, 1), 0);
    KTRef<XJClientTaskReference> source(made);
    // Without a given ID the queue makes one up. strspn counts the leading characters from the
    // set, so 32 means the ID begins with exactly 32 lowercase hex digits.
    EXPECT_EQ(strspn(source->getReferenceID(), "0123456789abcdef"), 32u);
    EXPECT_STREQ(source->getReferenceClass(), "photo");
    EXPECT_EQ(source->getURICount(), 0);
    EXPECT_TRUE(queue->getSources().empty()) << "not saved until added";
    EXPECT_EQ(queue->createReference(nullptr, nullptr, nullptr, nullptr, 0), ZR_EINVAL);

    KTRef<IKTURI> dest = deviceURI("dev", "svc", "dst");
    KTRef<XJClientTask> task;
    // One call both creates the task through the maker and queues it: it appears in the list of
    // automatic imports and among the waiting entries under its generated ID.
    ASSERT_EQ(queue->queueAutoImport(task.put(), source.get(), dest.get(), XJTASK_PHOTO, 0x80u), 0);
    ASSERT_TRUE(task);
    EXPECT_EQ(strlen(task->getTaskID()), 32u);
    EXPECT_EQ(task->getTaskClass(), XJTASK_PHOTO);
    EXPECT_EQ(task->getTaskFlags(), 0x80u);
    std::vector<KTRef<XJClientTask>> autos;
    ASSERT_EQ(queue->getTasks(XJTASK_AUTOIMPORT, &autos), 0);
    ASSERT_EQ(autos.size(), 1u);
    EXPECT_EQ(autos[0].get(), task.get());
    EXPECT_EQ(queueRef->pendingIDs(), std::vector<std::string>{task->getTaskID()});
    EXPECT_EQ(queue->queueAutoImport(nullptr, nullptr, dest.get(), 0, 0), ZR_EINVAL);

    KTRef<XJClientTaskQueue> noMaker = xjtest::newQueue(XJTASKQ_NOSELFSAVE);
    KTRef<XJClientTask> none;
    // Without a maker the queue cannot create an import. The call fails, the output stays empty
    // and nothing is left waiting.
    EXPECT_EQ(noMaker->queueAutoImport(none.put(), source.get(), dest.get(), 0, 0), ZR_EINVAL);
    EXPECT_FALSE(none);
    EXPECT_TRUE(noMaker->pendingIDs().empty());
    EXPECT_EQ(XJClientTaskQueue__new(nullptr, 0), ZR_EINVAL);
}
