/*
 * Runs a background task queue through its direct calls, its RPC commands, its diagnostic page,
 * its events and its role as a feature factory. Tests hand TestTask objects to the queue, its
 * worker calls doTask, and each finished task writes its name into a Journal that the test waits
 * on and compares. A blocking task holds the worker at a known point, while a paused queue keeps
 * entries in place for inspection. The journal also counts living tasks, so a test must shut down
 * and release the queue and drop its own references before expecting zero.
 */
#include "client/ktcore/ktvfs_bgq.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/ktmap.h"
#include "core/ktproperties_posix.h"
#include "net/ktdiag.h"
#include "net/ktrpcevtsrv.h"
#include "tests/client/ktcore/coremgr_fixture.h"
#include "tests/net/http_exchange.h"
#include "tests/support/nethelp.h"
#include "tests/support/testutil.h"

namespace {

// What the tasks of one test did, in order.
struct Journal {
    // Guards the list of names; the counter below is atomic and is changed without it.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> ran;
    // Tasks constructed and not yet destroyed. The last reference may be dropped by the worker or
    // by the test, hence the atomic.
    std::atomic<int> alive{0};

    void add(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex);
        ran.push_back(name);
        changed.notify_all();
    }
    // Waits until `count` tasks ran; the bound only keeps a broken queue from hanging the test.
    bool waitFor(size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        // The condition is also checked before sleeping, so tasks that ran before the call count
        // too. The result is false if the time runs out first.
        return changed.wait_for(lock, std::chrono::seconds(30),
                                [&] { return ran.size() >= count; });
    }
    // Returns a copy, so the caller can compare it without holding the lock while the worker goes
    // on.
    std::vector<std::string> snapshot() {
        std::lock_guard<std::mutex> lock(mutex);
        return ran;
    }
};

// A task that records its run and, when built with blocks set, stays inside doTask until cancel is
// called. The journal must outlive it, because the destructor still writes to the journal's
// counter.
class TestTask : public KTObjImpl<IKTVFSBackgroundTask> {
  public:
    TestTask(Journal* journal, std::string name, std::string key = "", bool blocks = false)
        : journal_(journal), name_(std::move(name)), key_(std::move(key)), blocks_(blocks) {
        ++journal_->alive;
    }
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ) return KTObj__answer(static_cast<IKTObj*>(this), out);
        return ZR_ENOENT;
    }
    int doTask() override {
        doneAt = 0;
        startedAt = zrtime__getTicks();
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // Set under the mutex and announced, so waitStarted cannot miss it. The wait below
            // releases the mutex, which lets cancel get in; a cancel that came earlier is seen as
            // well, since the flag is never reset.
            started_ = true;
            changed_.notify_all();
            if (blocks_) changed_.wait(lock, [&] { return cancelled_; });
        }
        doneAt = zrtime__getTicks();
        // Set before the journal entry, so whoever has seen the name in the journal also finds
        // this flag true.
        returned = true;
        journal_->add(name_);
        return 0;
    }
    // Only raises the flag and does not wait for doTask to return, so a caller that needs the task
    // finished must wait by other means. A task that does not block ignores the flag.
    int cancel(int) override {
        std::lock_guard<std::mutex> lock(mutex_);
        cancelled_ = true;
        changed_.notify_all();
        return 0;
    }
    int describe(char* buf, int size) override {
        return snprintf(buf, (size_t)size, "%s", name_.c_str());
    }
    const char* getKey() override { return key_.c_str(); }
    // The same for every task, so the orders the tests expect come from the priority passed to
    // addTask.
    uint32_t getPriority() override { return 0; }

    // The task must be queued and free to run before this is called, because the wait has no time
    // limit.
    void waitStarted() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return started_; });
    }

    // Written by the worker and read by the test without the mutex, hence atomic.
    std::atomic<bool> returned{false};
    std::atomic<int64_t> startedAt{0}, doneAt{0};

  private:
    // Private, so a task cannot live on the stack or be deleted directly; it goes away when its
    // last reference is released.
    ~TestTask() override { --journal_->alive; }
    Journal* journal_;
    std::string name_, key_;
    bool blocks_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool started_ = false, cancelled_ = false;
};

// Tests often pass the temporary result straight to addTask. It dies at the end of that statement,
// so from then on the queue's own reference keeps the task alive.
KTRef<TestTask> task(Journal& j, const char* name, const char* key = "", bool blocks = false) {
    return KTRef<TestTask>(new TestTask(&j, name, key, blocks));
}

// The prior state is looked at only on success, since a refused request need not fill it. The same
// word is expected for pausing and for resuming.
int setState(KTVFSBackgroundQueue* q, const char* cls, const char* state) {
    KTRef<IKTStr> prior;
    int rc = q->setState(cls, state, nullptr, prior.put());
    if (rc == 0) {
        EXPECT_STREQ(prior->getString(), "stopped");
    }
    return rc;
}

class Queue : public ::testing::Test {
  protected:
    // No multiplexer and no event manager, so the worker does its own waiting for delayed entries.
    void SetUp() override { ASSERT_EQ(KTVFSBackgroundQueue__new(q_.put(), nullptr, nullptr), 0); }
    void TearDown() override {
        // Shutdown ends the worker, and releasing the queue gives up what it still holds; only
        // then is the count of living tasks final. The check covers a queue that was never
        // created.
        if (q_) q_->shutdown();
        q_ = {};
        EXPECT_EQ(journal_.alive.load(), 0);  // every task reference was given back
    }
    // Declared before the queue and therefore destroyed after it, so a task released late still
    // finds its journal.
    Journal journal_;
    KTRef<KTVFSBackgroundQueue> q_;
};

TEST_F(Queue, PausedWorkWaitsThenRunsByPriorityThenOrderAdded) {
    // The rows build on each other: the first pauses the queue, so the second, on a name below
    // "disk", finds it already paused. Other classes and other states are refused.
    const struct {
        const char* cls;
        const char* state;
        int rc;
    } requests[] = {
        {"disk", "stopped", 0},
        {"disk.io", "stopped", ZR_EHANDLED},
        {"net", "running", ZR_EUNSUPP},
        {"disk", "sleeping", ZR_EUNSUPP},
    };
    for (const auto& r : requests) EXPECT_EQ(setState(q_.get(), r.cls, r.state), r.rc) << r.state;

    int waiting = 0;
    for (const auto& [name, priority] : {std::pair<const char*, uint32_t>{"first 1000", 1000},
                                         {"700", 700},
                                         {"second 1000", 1000}}) {
        // Each call reports how many tasks wait with the new one included, so the last value left
        // here is 3.
        ASSERT_EQ(q_->addTask(task(journal_, name).get(), priority, 0, 0, &waiting), 0);
    }
    EXPECT_EQ(waiting, 3);
    // Paused: the three wait (counted by a match that removes nothing).
    int seen = 0;
    // Returning 0 keeps the entry. The lambda captures nothing so that it can be passed as a plain
    // function pointer; the counter travels through the context argument.
    auto count = [](IKTVFSBackgroundQueue*, IKTVFSBackgroundTask*, int running, uint32_t, void* n) {
        if (!running) ++*static_cast<int*>(n);
        return 0;
    };
    EXPECT_EQ(q_->removeMatchingTasks(count, &seen, nullptr), 0);
    EXPECT_EQ(seen, 3);
    EXPECT_TRUE(journal_.snapshot().empty());

    EXPECT_EQ(setState(q_.get(), "disk", "running"), 0);
    EXPECT_EQ(setState(q_.get(), "disk", "running"), ZR_EHANDLED);
    ASSERT_TRUE(journal_.waitFor(3));
    // The lower number runs first, so 700 goes ahead of both 1000s, and the two equal ones keep
    // the order in which they were added.
    EXPECT_EQ(journal_.snapshot(), (std::vector<std::string>{"700", "first 1000", "second 1000"}));
}

TEST_F(Queue, CancelAndWaitReturnsOnlyOnceTheTaskStopped) {
    auto running = task(journal_, "long", "k", true);
    auto absent = task(journal_, "never queued");
    // A task the queue does not hold is reported as not found rather than ignored.
    EXPECT_EQ(q_->removeTask(absent.get()), ZR_ENOENT);
    ASSERT_EQ(q_->addTask(running.get(), 500, 0, 0, nullptr), 0);
    running->waitStarted();
    // Pausing between tasks only.
    EXPECT_EQ(setState(q_.get(), "disk", "stopped"), ZR_EBUSY);

    // The task blocks until cancelled, so this call has to cancel it and then wait for doTask to
    // return. The next line checks the flag without waiting, which would fail if removal returned
    // early.
    EXPECT_EQ(q_->removeTask(running.get()), 0);
    EXPECT_TRUE(running->returned);
    // With no task running any more, the pause that was refused as busy now succeeds.
    EXPECT_EQ(setState(q_.get(), "disk", "stopped"), 0);
    EXPECT_EQ(setState(q_.get(), "disk", "running"), 0);
}

TEST_F(Queue, SearchKeyVisitsOnlyThatKeysRange) {
    // Paused, so the worker cannot take entries away while they are being visited.
    ASSERT_EQ(setState(q_.get(), "disk", "stopped"), 0);
    for (const char* key : {"a", "ab", "abc", "abd", "b", "aa"})
        ASSERT_EQ(q_->addTask(task(journal_, key, key).get(), 100, 0, 0, nullptr), 0);
    struct Visit {
        std::vector<std::string> keys;
    } visit;
    auto record = [](IKTVFSBackgroundQueue*, IKTVFSBackgroundTask* t, int running, uint32_t,
                     void* v) {
        if (!running) static_cast<Visit*>(v)->keys.push_back(t->getKey());
        // Accepting "abc" removes that entry but does not end the search: "abd" is still visited
        // afterwards.
        return strcmp(t->getKey(), "abc") == 0 ? 1 : 0;
    };
    // Only the key of this task matters; it is never queued. The key "ab" selects every entry
    // whose key begins with it, so "a", "aa" and "b" are not offered to the match.
    auto key = task(journal_, "search", "ab");
    EXPECT_EQ(q_->removeMatchingTasks(record, &visit, key.get()), 1);
    EXPECT_EQ(visit.keys, (std::vector<std::string>{"ab", "abc", "abd"}));
    // Without a match function: the entries of the task given as context.
    auto twice = task(journal_, "twice", "t");
    // The same task may be queued more than once, each time as an entry of its own. Removal by
    // task takes out both and returns 2, after which the task is unknown to the queue.
    ASSERT_EQ(q_->addTask(twice.get(), 1, 0, 0, nullptr), 0);
    ASSERT_EQ(q_->addTask(twice.get(), 2, 0, 0, nullptr), 0);
    EXPECT_EQ(q_->removeMatchingTasks(nullptr, twice.get(), nullptr), 2);
    EXPECT_EQ(q_->removeTask(twice.get()), ZR_ENOENT);
}

// A running task takes the entry the worker would run next, only that one and only when its
// match accepts it; a delayed entry is passed over, and a paused queue hands out nothing.
TEST_F(Queue, TakingTheNextTaskKeepsEveryOtherEntrysTurn) {
    // Keeps the worker occupied, so the entries added below can leave the queue only through
    // takeNextTask.
    auto blocker = task(journal_, "blocker", "", true);
    ASSERT_EQ(q_->addTask(blocker.get(), 1, 0, 0, nullptr), 0);
    blocker->waitStarted();
    // Its priority of 50 would put it ahead of b, c and d, but its delay does not run out during
    // the test.
    ASSERT_EQ(q_->addTask(task(journal_, "later").get(), 50, 0, 60000, nullptr), 0);
    for (const auto& [name, priority] :
         {std::pair<const char*, uint32_t>{"b", 100}, {"c", 200}, {"d", 200}})
        ASSERT_EQ(q_->addTask(task(journal_, name).get(), priority, 0, 0, nullptr), 0);
    struct Ask {
        std::string accept;
        std::vector<std::string> asked;
    };
    auto byName = [](IKTVFSBackgroundQueue*, IKTVFSBackgroundTask* t, int running, uint32_t,
                     void* a) {
        auto* ask = static_cast<Ask*>(a);
        char name[16];
        t->describe(name, sizeof name);
        // A running entry would be recorded with a prefix. The expected lists contain none, which
        // shows that the blocker is never offered.
        ask->asked.push_back(std::string(running ? "running " : "") + name);
        return ask->accept == name ? 1 : 0;
    };
    // Each row works on what the earlier ones left. Asking for c offers only b, and the refusal
    // leaves b in place. Once b is taken, asking for d offers only c, which was added before d at
    // the same priority. After c and d are gone, only the delayed entry is left and the match is
    // not called.
    const struct {
        const char* accept;
        int rc;
        std::vector<std::string> asked;
    } steps[] = {
        {"c", ZR_ENOENT, {"b"}},                           // c waits behind b
        {"b", 0, {"b"}},         {"d", ZR_ENOENT, {"c"}},  // equal priorities keep the order added
        {"c", 0, {"c"}},         {"d", 0, {"d"}},         {"later", ZR_ENOENT, {}},  // not due
    };
    for (const auto& step : steps) {
        Ask ask{step.accept, {}};
        IKTVFSBackgroundTask* taken = nullptr;
        EXPECT_EQ(q_->takeNextTask(byName, &ask, &taken), step.rc) << step.accept;
        EXPECT_EQ(ask.asked, step.asked) << step.accept;
        // The caller owns the reference handed out, so it is wrapped here to be released;
        // otherwise the count checked in TearDown would not reach zero. When nothing was taken the
        // pointer is null.
        KTRef<IKTVFSBackgroundTask> owned(taken);
        if (step.rc == 0) {
            char name[16];
            ASSERT_NE(taken, nullptr);
            taken->describe(name, sizeof name);
            EXPECT_STREQ(name, step.accept);
        }
    }
    // The blocker has to end first, because pausing is refused while a task runs.
    EXPECT_EQ(q_->removeTask(blocker.get()), 0);
    ASSERT_EQ(setState(q_.get(), "disk", "stopped"), 0);
    ASSERT_EQ(q_->addTask(task(journal_, "e").get(), 100, 0, 0, nullptr), 0);
    Ask any{"e", {}};
    IKTVFSBackgroundTask* taken = nullptr;
    EXPECT_EQ(q_->takeNextTask(byName, &any, &taken), ZR_ENOENT);
    // The match was not even asked, although it would have accepted e.
    EXPECT_TRUE(any.asked.empty());
    EXPECT_EQ(setState(q_.get(), "disk", "running"), 0);
    ASSERT_TRUE(journal_.waitFor(2));  // the blocker and e; taken tasks were never run
    EXPECT_EQ(journal_.snapshot(), (std::vector<std::string>{"blocker", "e"}));
}

// An event loop on its own thread, destroyed only after that thread ended.
class TimerLoop {
  public:
    TimerLoop() {
        std::promise<zrem_s*> ready;
        auto started = ready.get_future();
        thread_ = std::thread([&ready] {
            zrem_s* m = nullptr;
            zrem__new(&m, 64, "generic");
            ready.set_value(m);
            zrem__run(m);
        });
        // Blocks until the thread has created the loop, so the pointer can be given to a queue as
        // soon as the constructor returns. It also keeps the local promise alive until its value
        // is set.
        em = started.get();
    }
    ~TimerLoop() {
        // Stopping makes the run call return, which lets the join finish. The loop is destroyed
        // last because its thread uses it until then.
        zrem__stop(em, 0);
        thread_.join();
        zrem__destroy(em);
    }
    zrem_s* em = nullptr;

  private:
    std::thread thread_;
};

// Delays are honoured with the event manager's timer and with the worker's own wait.
TEST(QueueDelay, DelayedTaskWaitsWithoutHoldingBackOthers) {
    for (bool withTimer : {true, false}) {
        SCOPED_TRACE(withTimer ? "timer" : "worker wait");
        Journal journal;
        // Declared before the queue, so the queue is gone before the loop whose timer it uses.
        std::unique_ptr<TimerLoop> loop(withTimer ? new TimerLoop() : nullptr);
        KTRef<KTVFSBackgroundQueue> q;
        ASSERT_EQ(KTVFSBackgroundQueue__new(q.put(), nullptr, loop ? loop->em : nullptr), 0);
        auto longWait = task(journal, "long wait");
        auto delayed = task(journal, "delayed");
        auto now = task(journal, "now");
        auto zero = task(journal, "zero");
        // Has the best priority of the four but a delay that outlasts the test, so the others must
        // be able to overtake it.
        ASSERT_EQ(q->addTask(longWait.get(), 1, 0, 600000, nullptr), 0);
        // Once "now" ran the worker waits for the long delay; a shorter delay added then is
        // not held back by it.
        ASSERT_EQ(q->addTask(now.get(), 2, 0, -1, nullptr), 0);
        ASSERT_TRUE(journal.waitFor(1));
        // Read before the task is added, so the difference measured below cannot come out shorter
        // than the delay because of time spent in addTask.
        int64_t added = zrtime__getTicks();
        ASSERT_EQ(q->addTask(delayed.get(), 1, 0, 150, nullptr), 0);
        ASSERT_EQ(q->addTask(zero.get(), 3, 0, 0, nullptr), 0);
        ASSERT_TRUE(journal.waitFor(3));
        // Task "zero" has priority 3 and still runs before "delayed" with priority 1, because
        // priority counts only among tasks that are due.
        EXPECT_EQ(journal.snapshot(), (std::vector<std::string>{"now", "zero", "delayed"}));
        EXPECT_GE(delayed->startedAt - added, 150);
        // Shutdown leaves the delayed task unrun and gives back its reference.
        EXPECT_EQ(q->shutdown(), 0);
        EXPECT_FALSE(longWait->returned);
        // After shutdown the queue still answers calls but accepts no new work.
        EXPECT_EQ(q->addTask(now.get(), 1, 0, 0, nullptr), ZR_EBUSY);
        // Each remaining reference is dropped by hand, because the count is read while these
        // variables are still in scope.
        q = {};
        longWait = {};
        delayed = {};
        now = {};
        zero = {};
        EXPECT_EQ(journal.alive.load(), 0);
    }
}

TEST(QueueShutdown, RunningTaskCancelledRunnableOnesRunNothingHangs) {
    Journal journal;
    KTRef<KTVFSBackgroundQueue> q;
    ASSERT_EQ(KTVFSBackgroundQueue__new(q.put(), nullptr, nullptr), 0);
    auto running = task(journal, "running", "r", true);
    ASSERT_EQ(q->addTask(running.get(), 500, 0, 0, nullptr), 0);
    running->waitStarted();
    // These are due but stuck behind the blocking task when shutdown begins. Unlike a delayed
    // entry, they are still run.
    for (const char* name : {"queued 1", "queued 2"})
        ASSERT_EQ(q->addTask(task(journal, name).get(), 101000, 0, 0, nullptr), 0);
    // Several callers at once: each returns, and only after the worker ended.
    std::vector<std::thread> callers;
    for (int i = 0; i < 3; ++i) callers.emplace_back([&] { EXPECT_EQ(q->shutdown(), 0); });
    EXPECT_EQ(q->shutdown(), 0);
    for (auto& t : callers) t.join();
    EXPECT_TRUE(running->returned);
    // No waiting on the journal is needed: shutdown returned, so the worker has ended and all
    // three names are in. The cancelled task comes first because it had to return before the next
    // could start.
    EXPECT_EQ(journal.snapshot(), (std::vector<std::string>{"running", "queued 1", "queued 2"}));
    q = {};
    running = {};
    EXPECT_EQ(journal.alive.load(), 0);
}

TEST_F(Queue, ListQueueAndCommandWords) {
    // Paused, so all 60 entries remain pending while they are listed.
    ASSERT_EQ(setState(q_.get(), "disk", "stopped"), 0);
    for (int i = 0; i < 60; ++i)
        ASSERT_EQ(q_->addTask(task(journal_, "t").get(), 1000 + i, 0, 0, nullptr), 0);
    KTRef<KTRPCEnvelope> args, result;
    ASSERT_EQ(KTRPCEnvelope__new(args.put()), 0);
    ASSERT_EQ(KTRPCEnvelope__new(result.put()), 0);
    args->setString("command", "listQueue");
    ASSERT_EQ(q_->command(nullptr, args.get(), result.get()), 0);
    EXPECT_STREQ(result->getArgument("pendingtasks"), "60");
    // With nothing running this is still present and is a map, so a client need not handle a
    // missing object.
    KTRef<IKTObj> current(result->getObject("currtask"));
    ASSERT_TRUE(current);
    KTRef<IKTMap> empty;
    ASSERT_EQ(empty.query(current.get(), KTTYPE_IID_IKTMAP), 0);
    KTRef<IKTObj> list(result->getObject("tasks"));
    KTRef<IKTIter> tasks;
    ASSERT_EQ(tasks.query(list.get(), KTTYPE_IID_IKTITER), 0);
    int listed = 0;
    for (;;) {
        // Passed to getNext by address, so the wanted interface is set afresh for each call.
        unsigned tag = KTTYPE_IID_IKTRPCSERIALIZABLE;
        void* value = nullptr;
        if (tasks->getNext(&tag, &value) != 0) break;
        KTRef<IKTRPCSerializable> record(static_cast<IKTRPCSerializable*>(value));
        char text[32];
        EXPECT_STREQ(record->getRPCTypeName(), "task");
        // Field 1 is the priority as text. The entries were added with 1000 and upwards, so the
        // n-th record must read 1000 plus n.
        ASSERT_GT(record->getRPCFieldText(1, text, sizeof text), 0);
        EXPECT_EQ(std::string(text), std::to_string(1000 + listed));  // priority order
        EXPECT_LE(record->getRPCFieldText(2, text, sizeof text), 0);  // not started: no runtime
        ++listed;
    }
    // The list stops at 50 entries, priorities 1000 to 1049, while "pendingtasks" counts all 60.
    EXPECT_EQ(listed, 50);

    // Command words are matched with their exact case: "setProvFlags" succeeds, the same word in
    // lower case is unknown, and so is an empty one.
    const std::pair<const char*, int> words[] = {{"setProvFlags", 0},
                                                 {"setprovflags", KTVFSBGQ_FAULT_UNKNOWN},
                                                 {"getmode", KTVFSBGQ_FAULT_UNKNOWN},
                                                 {"listqueue", KTVFSBGQ_FAULT_UNKNOWN},
                                                 {"", KTVFSBGQ_FAULT_UNKNOWN}};
    for (const auto& [word, rc] : words) {
        args->setString("command", word);
        EXPECT_EQ(q_->command(nullptr, args.get(), result.get()), rc) << word;
    }
}

TEST(QueuePage, StatsCurrentAndPendingTasksEscaped) {
    nettest::Server server{nullptr, "/"};
    KTDiagSettings s;
    s.diagauth = "YmdxOmRpYWc=";
    // Bound before the queue is created, so the diagnostic pages have a server when the queue's
    // page appears.
    ASSERT_EQ(KTDiag__bindHTTPServer(server.http, "/wvdiag/", &s, nullptr), 0);
    Journal journal;
    KTRef<KTVFSBackgroundQueue> q;
    ASSERT_EQ(KTVFSBackgroundQueue__new(q.put(), nullptr, nullptr), 0);
    // The markup in the name shows whether the page escapes it. Blocking keeps the task current
    // while the page is fetched, and the flags 0x100 passed below must show up in hexadecimal.
    auto running = task(journal, "<b>run&</b>", "r", true);
    ASSERT_EQ(q->addTask(running.get(), 500, 0x100, 0, nullptr), 0);
    running->waitStarted();
    ASSERT_EQ(q->addTask(task(journal, "next <i>").get(), 700, 0, 0, nullptr), 0);

    std::string page = nettest::httpExchange(server.port, "GET", "/wvdiag/BGQueue",
                                             {"Authorization: Basic YmdxOmRpYWc="})
                           .body;
    // The queue numbers tasks in the order added, so the waiting one is "Task ID 2".
    for (const char* expected :
         {"Background Queue Stats", "Num Tasks Completed", "Max Queue Depth", "Average Task Time",
          "Num Pending Tasks", "Current Task", "&lt;b&gt;run&amp;&lt;/b&gt;", "0x100", "Run Time",
          "Next Pending Tasks", "Task ID 2", "next &lt;i&gt;", "Queue Time"})
        EXPECT_NE(page.find(expected), std::string::npos) << expected;
    EXPECT_EQ(page.find("<b>run"), std::string::npos);

    EXPECT_EQ(q->shutdown(), 0);
    // The diagnostic handler is still bound at this point, so the missing text shows that shutdown
    // withdrew the queue's page.
    EXPECT_EQ(nettest::httpExchange(server.port, "GET", "/wvdiag/BGQueue",
                                    {"Authorization: Basic YmdxOmRpYWc="})
                  .body.find("Background Queue Stats"),
              std::string::npos);
    KTDiag__shutdown(server.http);
    q = {};
    running = {};
    EXPECT_EQ(journal.alive.load(), 0);
}

}  // namespace

namespace {

// Long-poll clients hear when work starts and when the queue runs dry, through the real event
// server on loopback.
TEST(QueueEvents, WorkStartAndDonePostedOncePerBusyPeriod) {
    nettest::Server server{nullptr, "/"};
    KTRef<IKTRPCEventServer> evt;
    ASSERT_EQ(KTRPCEventServer__new(evt.put(), server.loop_.em, server.pool, nullptr, nullptr), 0);
    ASSERT_EQ(server.http->registerHandler("/svc/evt", evt.get()), 0);
    // The queue is not given the event server when it is created, so the server must be installed
    // as the process-wide instance before any work starts.
    ASSERT_EQ(KTRPCEventServer__setInstance(evt.get()), 0);
    auto call = [&](const std::string& method, const std::string& query) {
        return nettest::httpExchange(server.port, "GET", "/svc/evt/json/" + method + "?" + query)
            .body;
    };
    std::smatch m;
    // The sink is created before the queue does any work, so that it receives the start event too.
    // Its domain is a prefix of the two event domains expected below.
    std::string created = call("createEventSink", "domain=ktcore.feature.bgq");
    ASSERT_TRUE(std::regex_search(created, m, std::regex("\"esinkid\"\\s*:\\s*\"([A-Z0-9]+)\"")));
    std::string sink = m[1];

    Journal journal;
    KTRef<KTVFSBackgroundQueue> q;
    ASSERT_EQ(KTVFSBackgroundQueue__new(q.put(), nullptr, nullptr), 0);
    // Both tasks are added while paused so that they form one busy period. Otherwise the first
    // could finish before the second arrived, and the queue would report start and done twice.
    ASSERT_EQ(setState(q.get(), "disk", "stopped"), 0);
    for (const char* name : {"one", "two"})
        ASSERT_EQ(q->addTask(task(journal, name).get(), 100, 0, 0, nullptr), 0);
    ASSERT_EQ(setState(q.get(), "disk", "running"), 0);
    ASSERT_TRUE(journal.waitFor(2));

    // A held request ends without an answer when an event arrives: then ask again.
    std::vector<std::string> domains;
    // Six requests at most, so a missing event makes the test fail instead of looping forever. An
    // answer without a domain only uses up one of them.
    for (int asked = 0; asked < 6 && domains.size() < 2; ++asked) {
        std::string body = call("getEvent", "esinkid=" + sink);
        if (std::regex_search(body, m, std::regex("\"domain\"\\s*:\\s*\"([^\"]*)\"")))
            domains.push_back(m[1]);
    }
    EXPECT_EQ(domains, (std::vector<std::string>{"ktcore.feature.bgq.work.start",
                                                 "ktcore.feature.bgq.work.done"}));
    // No further event is waiting: two tasks in one busy period gave a single pair.
    EXPECT_EQ(call("getEvent", "esinkid=" + sink + "&peek=1").find("ktcore.feature"),
              std::string::npos);

    EXPECT_EQ(q->shutdown(), 0);
    // The queue is already shut down and posts nothing more, so the instance can be cleared before
    // the handler is taken off and the event server ends.
    KTRPCEventServer__setInstance(nullptr);
    server.http->unregisterHandler("/svc/evt", evt.get());
    evt->shutdown();
}

}  // namespace

namespace {

// The queue's own hooks (no VFS) keep the media modes and write them to the settings store.
TEST(QueueCommands, ModesThroughTheQueuesOwnHooks) {
    qbtest::TempDir dir;
    KTRef<KTPropertiesPOSIX> store;
    ASSERT_EQ(KTPropertiesPOSIX__newForFile(store.put(), (dir.path() + "/ktsrvc.conf").c_str(), 0,
                                            nullptr),
              0);
    KTVFSBGXcodeSettings modes;
    // Differs from the defaults, so reading "never" back below shows that the settings passed in
    // are used, while the other modes keep their defaults.
    modes.metadata = KTVFSBGXCODE_MODE_NEVER;
    KTRef<KTVFSBackgroundQueue> q;
    ASSERT_EQ(KTVFSBackgroundQueue__new(q.put(), nullptr, nullptr, store.get(), &modes), 0);

    auto run = [&](std::vector<std::pair<const char*, const char*>> args,
                   KTRef<KTRPCEnvelope>* result = nullptr) {
        // New envelopes for every call, so no argument or result of an earlier command is carried
        // over.
        KTRef<KTRPCEnvelope> a, r;
        KTRPCEnvelope__new(a.put());
        KTRPCEnvelope__new(r.put());
        for (const auto& [name, value] : args) a->setString(name, value);
        int rc = q->command(nullptr, a.get(), r.get());
        if (result) *result = std::move(r);
        return rc;
    };
    auto mode = [&](const char* name) {
        KTRef<KTRPCEnvelope> r;
        EXPECT_EQ(run({{"command", "getMode"}}, &r), 0);
        const char* v = r->getArgument(name);
        // getArgument can give null, from which a std::string must not be built; the substitute
        // text makes a missing mode show up as a failed comparison.
        return std::string(v ? v : "(absent)");
    };
    EXPECT_EQ(mode("metadata"), "never");
    EXPECT_EQ(mode("thumbnail"), "always");
    EXPECT_EQ(mode("targetbitrate"), "384000");

    // The rows run in order on one queue, and a refused setMode must leave the old value in place:
    // "thumbnail" is still "always" afterwards. The bitrate with a line break is refused as a
    // whole although it begins with digits. For addQueue, a missing task type or file id gives
    // 600, while a scan gives 818 because these hooks have no catalogue.
    const struct {
        std::vector<std::pair<const char*, const char*>> args;
        int rc;
    } commands[] = {
        {{{"command", "setMode"}, {"tasktype", "metadata"}, {"value", "always"}}, 0},
        {{{"command", "setMode"}, {"tasktype", "stream"}, {"value", "remote"}}, 0},
        {{{"command", "setMode"}, {"tasktype", "thumbnail"}, {"value", "bogus"}}, 600},
        {{{"command", "setMode"}, {"tasktype", "zzz"}, {"value", "never"}}, 600},
        {{{"command", "setMode"}, {"targetbitrate", "500000\nvaltoken=x"}}, 600},
        {{{"command", "setMode"}, {"targetbitrate", "500000"}}, 0},
        {{{"command", "addQueue"}}, 600},
        {{{"command", "addQueue"}, {"tasktype", "scan"}}, 818},
        {{{"command", "addQueue"}, {"tasktype", "metadata"}}, 600},
        {{{"command", "addQueue"}, {"tasktype", "metadata"}, {"fileid", "f"}}, 804},
        {{{"command", "removeQueue"}, {"tasktype", "sync"}, {"fileid", "f"}}, 0},
        {{{"command", "removeQueue"}, {"tasktype", "thumbnail"}, {"fileid", "f"}}, 804},
    };
    for (const auto& c : commands)
        EXPECT_EQ(run(c.args), c.rc) << c.args[1].first << "=" << c.args[1].second;
    EXPECT_EQ(mode("metadata"), "always");
    EXPECT_EQ(mode("stream"), "remote");
    EXPECT_EQ(mode("thumbnail"), "always");
    EXPECT_EQ(mode("targetbitrate"), "500000");
    char stored[64];
    // Read directly from the store, to show that the change was written there and not only kept in
    // the queue.
    ASSERT_GT(store->getString("xcode.metadata", stored, sizeof stored), 0);
    EXPECT_STREQ(stored, "always");

    EXPECT_EQ(q->shutdown(), 0);
    // Once shut down, the queue answers even a valid command word as unknown.
    EXPECT_EQ(run({{"command", "getMode"}}), KTVFSBGQ_FAULT_UNKNOWN);
}

}  // namespace

namespace {

using coremgrtest::summary;

// The queue as the multiplexer's feature factory "xcode2", with the real service manager, its
// catalogues and the device control RPC on loopback: the commands of a folder's feature reach
// that folder's catalogue, those without a service the queue's own hooks.
class QueueFeature : public coremgrtest::CoreMgrTest {
  protected:
    void SetUp() override {
        CoreMgrTest::SetUp();
        ASSERT_EQ(KTVFSBackgroundQueue__new(q.put(), static_cast<IKTSVCMultiplex*>(mux.get()),
                                            server.loop_.em, store.get()),
                  0);
        // The factory has to be registered before start and before the folder is added, so that
        // the folder's service gets its "xcode2" feature from this queue.
        ASSERT_EQ(
            mux->registerFeatureFactory("xcode2", static_cast<IKTSVCFeatureFactory*>(q.get()), 0),
            0);
        queue = q.get();
        start();
        id = add(folderA.path(), "Photos");
        ASSERT_FALSE(id.empty());
    }
    void TearDown() override {
        // The base goes first: the service manager uses features made by the queue, so the queue
        // must still be there while the services are taken down.
        CoreMgrTest::TearDown();
        q->shutdown();
    }
    nettest::HttpReply command(const std::string& args) {
        return get("/svc/api/json/featureCommand?valtoken=v&deviceid=d&feature=xcode2&" + args);
    }
    // With this prefix a command goes to the folder's feature; the same command without it is
    // answered by the queue's own hooks.
    std::string service(const std::string& args) { return "serviceid=" + id + "&" + args; }
    // Bounded: true once `done` holds.
    static bool eventually(const std::function<bool()>& done) {
        // A thousand rounds of 20 ms make about 20 seconds, with one last check after the final
        // sleep.
        for (int i = 0; i < 1000; ++i) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return done();
    }
    bool idle() {
        const std::string body = command("command=listQueue").body;
        // Both conditions are needed, since a running task is no longer pending: the count can be
        // 0 while a scan is still at work.
        return summary(body, {"pendingtasks"}) == "pendingtasks=0" &&
               body.find("\"currtask\":{}") != std::string::npos;
    }
    // Whether the catalogue (not the disk) knows a file of this name.
    bool catalogued(const std::string& name) {
        // The criterion decodes to name = "...", with quotes around the name. The name is inserted
        // without encoding, so it must consist of characters that a URL takes as they are.
        return get("/svc/xpl/" + id + "/api/json/searchFiles?searchcrit=name%20%3D%20%22" + name +
                   "%22")
                   .body.find("\"" + name + "\"") != std::string::npos;
    }

    KTRef<KTVFSBackgroundQueue> q;
    std::string id;
};

TEST_F(QueueFeature, FolderCommandsReachItsCatalogueAndNewFilesAreScannedIn) {
    const std::string state = "enabled=1 active=1 userctrl=1";
    const std::vector<std::string> bits = {"enabled", "active", "userctrl"};
    EXPECT_EQ(summary(command(service("command=getstate")).body, bits), state);
    EXPECT_EQ(summary(command(service("command=deactivate")).body, bits),
              "enabled=1 active=0 userctrl=1");
    EXPECT_EQ(summary(command(service("command=activate")).body, bits), state);
    // Any scan started so far must be over before the file is written, or it could pick the file
    // up and the check that it is still unknown would fail.
    ASSERT_TRUE(eventually([&] { return idle(); }));

    // A file copied into the folder is catalogued by a scan asked for by "addQueue".
    qbtest::writeFile(folderA / "fresh.txt", "new");
    EXPECT_FALSE(catalogued("fresh.txt"));
    // An empty summary means that the answer carried no fault; a refused command would give
    // "fault=" and its number.
    EXPECT_EQ(summary(command(service("command=addQueue&tasktype=scan")).body, {}), "");
    EXPECT_TRUE(eventually([&] { return catalogued("fresh.txt"); }));

    // Back from "never", the folder is scanned again.
    ASSERT_TRUE(eventually([&] { return idle(); }));
    const std::vector<std::string> modes = {"metadata", "thumbnail", "stream", "targetbitrate"};
    EXPECT_EQ(summary(command(service("command=getMode")).body, modes),
              "metadata=always thumbnail=always stream=always targetbitrate=384000");
    EXPECT_EQ(summary(command(service("command=setMode&tasktype=metadata&value=never")).body, {}),
              "");
    EXPECT_EQ(summary(command(service("command=getMode")).body, {"metadata"}), "metadata=never");
    // Written while the mode is "never". No addQueue follows, so only the change back to "always"
    // can bring about the scan that finds it.
    qbtest::writeFile(folderA / "later.txt", "new");
    EXPECT_EQ(summary(command(service("command=setMode&tasktype=metadata&value=always")).body, {}),
              "");
    EXPECT_TRUE(eventually([&] { return catalogued("later.txt"); }));

    // "removeQueue" of a scan takes the waiting scan out again.
    ASSERT_TRUE(eventually([&] { return idle(); }));
    // Pausing keeps the scan in the queue long enough to be counted and removed. It is refused
    // while a task runs, which is why the queue had to be idle first.
    ASSERT_EQ(setState(q.get(), "disk", "stopped"), 0);
    EXPECT_EQ(summary(command(service("command=addQueue&tasktype=scan")).body, {}), "");
    EXPECT_EQ(summary(command("command=listQueue").body, {"pendingtasks"}), "pendingtasks=1");
    EXPECT_EQ(summary(command(service("command=removeQueue&tasktype=scan")).body, {}), "");
    EXPECT_EQ(summary(command("command=listQueue").body, {"pendingtasks"}), "pendingtasks=0");
    ASSERT_EQ(setState(q.get(), "disk", "running"), 0);

    const struct {
        std::string args;
        std::string expected;
    } faults[] = {
        {service("command=addQueue"), "fault=600"},
        {service("command=addQueue&tasktype=metadata&fileid=nosuch"), "fault=804"},
        {service("command=removeQueue&tasktype=metadata"), "fault=600"},
        {service("command=listqueue"), "fault=602"},
        {service("command=setProvFlags"), ""},
        // Without a service the queue's own hooks answer: they have no catalogue to scan.
        {"command=addQueue&tasktype=scan", "fault=818"},
        {"command=getMode", "metadata=always"},
    };
    // Only faults and the "metadata" mode are summarised, so a command that succeeds without
    // returning a mode, such as setProvFlags, gives an empty string.
    for (const auto& f : faults)
        EXPECT_EQ(summary(command(f.args).body, {"metadata"}), f.expected) << f.args;
}

// The factory face is found by its id; without a folder service there is no feature.
TEST(QueueFactory, FaceByIdAndNoFeatureWithoutAFolder) {
    KTRef<KTVFSBackgroundQueue> q;
    ASSERT_EQ(KTVFSBackgroundQueue__new(q.put(), nullptr, nullptr), 0);
    void* face = nullptr;
    ASSERT_EQ(q->getifc(KTTYPE_IID_IKTVFSBACKGROUNDQUEUE, &face), 0);
    // For this id the queue hands out its factory interface as an untyped pointer, so it must be
    // cast to exactly that type. The wrapper then releases the reference.
    KTRef<IKTSVCFeatureFactory> factory(static_cast<IKTSVCFeatureFactory*>(face));
    EXPECT_EQ(factory->supportsService(nullptr), ZR_EUNSUPP);
    KTRef<IKTSVCFeature> feature;
    EXPECT_EQ(factory->createFeature(feature.put(), nullptr, nullptr), ZR_EUNSUPP);
    // An id the queue does not know is answered as not found, so there is no reference to release
    // here.
    EXPECT_EQ(q->getifc(0x12345678u, &face), ZR_ENOENT);
    q->shutdown();
}

}  // namespace
