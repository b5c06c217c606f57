// The task queue as the engine reaches it: the engine-state event on the real event bus cancels
// every task and leaves them listed; the real activity monitor stops and restarts disk work
// through the queue (and is refused while tasks wait); the diagnostics page, served by the real
// site over loopback, shows saved sources, tasks and waiting ids, escaped, and is gone after
// shutdown.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "client/xjimport/xjclienttaskqueue.h"
#include "core/ktevent.h"
#include "core/ktproperties_posix.h"
#include "core/ktsystemactivitymonitor.h"
#include "net/ktdiag.h"
#include "runtime/zrerror.h"
#include "tests/client/xjimport/taskqueue.h"
#include "tests/net/http_exchange.h"
#include "tests/support/nethelp.h"
#include "tests/support/testutil.h"

namespace wiring_test {

// Runs until it is canceled (bounded), so that a test can see a running task canceled.
class HeldTask : public XJClientTask {
  public:
    explicit HeldTask(const char* id)
        : XJClientTask(XJTASK_EXPORT, id, 0, 0, nullptr, nullptr, {}) {}
    // A task that beginPreparing turns away ends here with started still false, so a test that
    // waits for started knows the task got past preparing.
    int runTask(const char*) override {
        if (beginPreparing() != 0) return 0;
        started = true;
        // 6000 naps of 10 ms hold the task for about 60 s at most, so a test that fails before it
        // cancels or releases the task does not hang for good.
        for (int i = 0; i < 6000 && !isCancelRequested() && !release; ++i) usleep(10000);
        // Canceled and released tasks both leave by this path; the tests then expect
        // XJTASK_CANCELED for the one and XJTASK_FINISHED for the other.
        beginRunning();
        endRun();
        return 0;
    }
    // Both flags are atomic because the test reads and sets them while the task runs on another
    // thread.
    std::atomic<bool> started{false};
    std::atomic<bool> release{false};
};

// Polls for about 30 s (3000 times 10 ms) and answers false on timeout. That is half of HeldTask's
// own bound, so a held task does not normally run out during a single wait.
template <class Fn>
bool eventually(Fn done) {
    for (int i = 0; i < 3000; ++i) {
        if (done()) return true;
        usleep(10000);
    }
    return false;
}

TEST(TaskQueueWiring, LeavingFullSpeedOnTheEventBusCancelsEveryTaskAndKeepsItListed) {
    // The bus and the property store are set up before the queue and taken down after the inner
    // block has dropped the queue and its tasks.
    ASSERT_EQ(KTEvent__init(), 0);
    qbtest::TempDir dir{"queue_wiring"};
    KTRef<KTPropertiesPOSIX> store(
        new KTPropertiesPOSIX((dir.path() + "/props").c_str(), 0, nullptr, 0, nullptr));
    ASSERT_EQ(KTProperties__setInstance(store.get()), 0);
    {
        KTRef<XJClientTaskQueue> queueRef = xjtest::newQueue(XJTASKQ_NOSELFSAVE, {});
        XJClientTaskQueue& queue = *queueRef;
        KTRef<HeldTask> running(new HeldTask("running"));
        KTRef<HeldTask> waiting(new HeldTask("waiting"));
        ASSERT_EQ(queue.enqueue(running.get(), XJTASK_EXPORT), 0);
        ASSERT_EQ(queue.enqueue(waiting.get(), XJTASK_EXPORT), 0);
        // Without this wait the state change could arrive while both tasks still wait, and the
        // cancel of a running task would go untested.
        ASSERT_TRUE(eventually([&] { return running->started.load(); }));

        // Back at full speed, or another property: nothing happens.
        ASSERT_EQ(store->setString("ktcore.state", "fullspeed"), 0);
        // The test posts each change itself after storing the value; the post is what carries the
        // property's name to listeners.
        KTProperties__postChanged(store.get(), "ktcore.state");
        ASSERT_EQ(store->setString("other", "sleep"), 0);
        KTProperties__postChanged(store.get(), "other");
        ASSERT_EQ(store->setString("ktcore.state", "standby"), 0);
        KTProperties__postChanged(store.get(), "ktcore.state");
        // The running task has to notice the cancel and end on its own thread, hence the polling.
        // The waiting one has no code to unwind and is checked directly.
        ASSERT_TRUE(eventually([&] { return running->getTaskState() == XJTASK_CANCELED; }));
        EXPECT_EQ(waiting->getTaskState(), XJTASK_CANCELED);
        std::vector<KTRef<XJClientTask>> listed;
        ASSERT_EQ(queue.getTasks(XJTASK_EXPORT, &listed), 0);
        EXPECT_EQ(listed.size(), 2u);
        queue.shutdown();
    }
    KTProperties__setInstance(nullptr);
    KTEvent__shutdown();
}

TEST(TaskQueueWiring, TheActivityMonitorStopsAndRestartsDiskWork) {
    KTRef<IKTSystemActivityMonitor> monitor;
    ASSERT_EQ(KTSystemActivityMonitor__getInstance(monitor.put()), 0);
    KTRef<XJClientTaskQueue> queueRef = xjtest::newQueue(XJTASKQ_NOSELFSAVE, {});
    XJClientTaskQueue& queue = *queueRef;
    // The queue is still empty here, so this stop is accepted, unlike the one further down.
    ASSERT_EQ(monitor->putActivitiesInState("disk.io", "stopped", nullptr), 0);
    KTRef<HeldTask> first(new HeldTask("first"));
    // Released in advance, the task finishes as soon as it is run; that it is still pending below
    // shows that it was not started.
    first->release = true;
    ASSERT_EQ(queue.enqueue(first.get(), XJTASK_EXPORT), 0);
    EXPECT_EQ(queue.pendingIDs(), std::vector<std::string>{"first"}) << "disk work stopped";
    // No second enqueue follows: the restart alone has to pick up the task left waiting.
    ASSERT_EQ(monitor->putActivitiesInState("disk.io", "running", nullptr), 0);
    ASSERT_TRUE(eventually([&] { return first->getTaskState() == XJTASK_FINISHED; }));

    // While a task waits behind a running one, the queue cannot stop: the change is refused.
    KTRef<HeldTask> blocker(new HeldTask("blocker"));
    KTRef<HeldTask> second(new HeldTask("second"));
    second->release = true;
    ASSERT_EQ(queue.enqueue(blocker.get(), XJTASK_EXPORT), 0);
    // The blocker must be running before the second task is queued, so that the second is certain
    // to be the one that waits.
    ASSERT_TRUE(eventually([&] { return blocker->started.load(); }));
    ASSERT_EQ(queue.enqueue(second.get(), XJTASK_EXPORT), 0);
    EXPECT_EQ(monitor->putActivitiesInState("disk.io", "stopped", nullptr), ZR_EBUSY);
    // The refused stop must have left the queue working: the second task finishes with no
    // "running" call in between.
    blocker->release = true;
    ASSERT_TRUE(eventually([&] { return second->getTaskState() == XJTASK_FINISHED; }));
    queue.shutdown();
}

TEST(TaskQueueWiring, TheDiagnosticsPageShowsSourcesTasksAndWaitingWork) {
    nettest::Server server{nullptr, "/"};
    KTDiagSettings settings;
    ASSERT_EQ(KTDiag__bindHTTPServer(server.http, "/wvdiag/", &settings, nullptr), 0);
    const std::string auth = "Authorization: Basic " KTDIAG_DIAGAUTH_DEFAULT;
    {
        KTRef<XJClientTaskQueue> queueRef = xjtest::newQueue(XJTASKQ_NOSELFSAVE, {});
        XJClientTaskQueue& queue = *queueRef;
        XJClientTaskReference* made = nullptr;
        // The name holds markup on purpose, so that the page can be checked for the escaped form
        // and for the absence of the raw one.
        ASSERT_EQ(XJClientTaskReference::create(&made, "photos", "<b>Trip</b>", "ref-1", 1), 0);
        KTRef<XJClientTaskReference> ref(made);
        ASSERT_EQ(queue.addSource(ref.get(), 0), 0);
        // Called on the queue directly, without the monitor. With disk work stopped the export
        // below stays waiting, which gives the page its one pending task.
        ASSERT_EQ(queue.onActivity("disk", "stopped"), 0);
        KTRef<XJClientTask> task;
        ASSERT_EQ(queue.queueExport(task.put(), ref.get(), nullptr), 0);

        auto page = nettest::httpExchange(server.port, "GET", "/wvdiag/XJClientTaskQueue", {auth});
        ASSERT_EQ(page.status, 200) << page.head;
        const std::string id = task->getTaskID();
        // Each search starts where the previous part was found, which checks the order as well as
        // the presence. The id appears twice in the list, for the task table and for the waiting
        // list; the parts between them move the position past the first one.
        size_t at = 0;
        for (const std::string& part :
             {std::string("Saved Sources"), std::string("ref-1"), std::string("&lt;b&gt;Trip"),
              std::string("Import Tasks"), std::string("Export Tasks"), id,
              std::string("Source Reference"), std::string("Progress"),
              std::string("Auto-Import Tasks"), std::string("1 Tasks Pending Work"), id}) {
            at = page.body.find(part, at);
            EXPECT_NE(at, std::string::npos) << part << " in order in\n" << page.body;
            // A search from npos finds nothing, so going on would report each remaining part as
            // missing too.
            if (at == std::string::npos) break;
        }
        EXPECT_EQ(page.body.find("<b>Trip"), std::string::npos) << "escaped";
        queue.shutdown();
        // The server is still up and answers this request; just the queue's page must be gone.
        auto gone = nettest::httpExchange(server.port, "GET", "/wvdiag/XJClientTaskQueue", {auth});
        EXPECT_EQ(gone.body.find("Saved Sources"), std::string::npos) << "the page left the site";
    }
    EXPECT_EQ(KTDiag__shutdown(server.http), 0);
}

}  // namespace wiring_test
