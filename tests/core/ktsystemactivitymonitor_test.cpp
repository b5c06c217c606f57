#include "core/ktsystemactivitymonitor.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "net/ktdiag.h"
#include "tests/net/http_exchange.h"

namespace {

// An activity that answers a fixed code, remembers the states it was asked for, and reports
// the state it leaves.
class FakeActivity : public KTObjImpl<IKTSystemActivity> {
  public:
    FakeActivity(std::string name, int answer) : name_(std::move(name)), answer_(answer) {}
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ)
            return KTObj__answer(static_cast<IKTSystemActivity*>(this), out);
        return ZR_ENOENT;
    }
    const char* getName() override { return name_.c_str(); }
    int setState(const char*, const char* state, IKTSystemActivityClient*,
                 IKTStr** prior) override {
        calls.push_back(state);
        if (onCall) onCall();
        if (answer_ != 0) return answer_;
        if (prior) *prior = new KTStrHeap(current_.c_str());
        current_ = state;
        return 0;
    }
    std::vector<std::string> calls;
    std::function<void()> onCall;

  private:
    std::string name_;
    int answer_;
    std::string current_ = "running";
};

struct Monitor {
    Monitor() { KTSystemActivityMonitor__getInstance(m.put()); }
    ~Monitor() {
        for (auto* a : registered) m->unregisterActivity(a);
    }
    KTRef<FakeActivity> add(const std::string& name, int answer) {
        KTRef<FakeActivity> a(new FakeActivity(name, answer));
        EXPECT_EQ(m->registerActivity(a.get()), 0);
        registered.push_back(a.get());
        return a;
    }
    KTRef<IKTSystemActivityMonitor> m;
    std::vector<IKTSystemActivity*> registered;
};

TEST(SystemActivityMonitor, SameStateTwiceCallsNoActivityTheSecondTime) {
    Monitor mon;
    auto a = mon.add("a", 0);
    EXPECT_EQ(mon.m->putActivitiesInState("cls.twice", "paused", nullptr), 0);
    EXPECT_EQ(mon.m->putActivitiesInState("cls.twice", "paused", nullptr), ZR_EHANDLED);
    EXPECT_EQ(a->calls, std::vector<std::string>{"paused"});
    KTRef<IKTStr> st(mon.m->getClassState("cls.twice"));
    ASSERT_TRUE(st);
    EXPECT_STREQ(st->getString(), "paused");
}

TEST(SystemActivityMonitor, AFailureRevertsTheActivitiesAlreadyMoved) {
    Monitor mon;
    auto first = mon.add("first", 0);
    auto second = mon.add("second", ZR_EUNSUPP);
    auto third = mon.add("third", ZR_EIO);
    EXPECT_EQ(mon.m->putActivitiesInState("cls.revert", "paused", nullptr), ZR_EIO);
    EXPECT_EQ(first->calls, (std::vector<std::string>{"paused", "running"}));
    EXPECT_EQ(second->calls, std::vector<std::string>{"paused"});
    EXPECT_EQ(third->calls, std::vector<std::string>{"paused"});
    EXPECT_EQ(mon.m->getClassState("cls.revert"), nullptr);
}

TEST(SystemActivityMonitor, ASecondChangeWhileOneRunsIsRefused) {
    Monitor mon;
    auto a = mon.add("busy", 0);
    int nested = 0;
    IKTStr* during = reinterpret_cast<IKTStr*>(1);
    a->onCall = [&] {
        nested = mon.m->putActivitiesInState("cls.other", "x", nullptr);
        during = mon.m->getClassState("cls.busy");
    };
    EXPECT_EQ(mon.m->putActivitiesInState("cls.busy", "paused", nullptr), 0);
    EXPECT_EQ(nested, ZR_EBUSY);
    EXPECT_EQ(during, nullptr);
    EXPECT_EQ(mon.m->unregisterActivity(KTGenericSystemActivity__xjimport()), ZR_ENOENT);
}

int64_t g_now = 0;
int64_t fakeClock() {
    return g_now;
}

TEST(SystemActivityMonitor, AgeIsThatOfTheLatestNotificationOfTheClass) {
    Monitor mon;
    KTSystemActivityMonitor__TEST_setClock(fakeClock);
    g_now = 100000;
    mon.m->notifyState("disk.io", "running", KTGenericSystemActivity__svcMultiplex());
    g_now = 104000;
    mon.m->notifyState("disk.io", "running", KTGenericSystemActivity__catalogueScan());
    mon.m->notifyState("disk.iox", "running", nullptr);  // another class, though it begins alike
    g_now = 105000;
    EXPECT_EQ(mon.m->getLastActivityAge("disk.io", nullptr), 1000);
    EXPECT_EQ(mon.m->getLastActivityAge("disk.io", "running"), 1000);
    EXPECT_EQ(mon.m->getLastActivityAge("disk.io", "idle"), -1);
    EXPECT_EQ(mon.m->getLastActivityAge("never.heard", nullptr), -1);
    // A notification without requester counts for its class too.
    g_now = 106000;
    mon.m->notifyState("scan", "idle", nullptr);
    g_now = 106500;
    EXPECT_EQ(mon.m->getLastActivityAge("scan", "idle"), 500);
    EXPECT_EQ(KTSystemActivityMonitor__notifyDiskIO(nullptr), 0);
    EXPECT_EQ(mon.m->getLastActivityAge("disk.io", nullptr), 0);
    KTSystemActivityMonitor__TEST_setClock(nullptr);
}

// Threads repeat a notification without the monitor's lock; a state another thread put in
// between still counts, and the next repeat of the old state replaces it again.
TEST(SystemActivityMonitor, RepeatsFromThreadsFollowStateChangesBetween) {
    Monitor mon;
    KTSystemActivityMonitor__TEST_setClock(fakeClock);
    IKTSystemActivity* who = KTGenericSystemActivity__catalogueScan();
    auto onThreads = [&](const char* state) {
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < 100; ++i) mon.m->notifyState("cls.repeat", state, who);
            });
        for (auto& t : threads) t.join();
    };
    g_now = 200000;
    onThreads("running");
    g_now = 201000;
    mon.m->notifyState("cls.repeat", "stopped", who);
    g_now = 201500;
    EXPECT_EQ(mon.m->getLastActivityAge("cls.repeat", "stopped"), 500);
    EXPECT_EQ(mon.m->getLastActivityAge("cls.repeat", "running"), -1);
    g_now = 202000;
    onThreads("running");
    g_now = 202250;
    EXPECT_EQ(mon.m->getLastActivityAge("cls.repeat", "running"), 250);
    EXPECT_EQ(mon.m->getLastActivityAge("cls.repeat", "stopped"), -1);
    KTSystemActivityMonitor__TEST_setClock(nullptr);
}

// The quick answer of a class's state follows every change, asked again on the same thread.
TEST(SystemActivityMonitor, ClassInStateFollowsChanges) {
    Monitor mon;
    auto a = mon.add("a", 0);
    EXPECT_EQ(KTSystemActivityMonitor__isClassInState("cls.quick", "stopped"), 0);
    EXPECT_EQ(mon.m->putActivitiesInState("cls.quick", "stopped", nullptr), 0);
    EXPECT_EQ(KTSystemActivityMonitor__isClassInState("cls.quick", "stopped"), 1);
    EXPECT_EQ(KTSystemActivityMonitor__isClassInState("cls.quick", "running"), 0);
    EXPECT_EQ(mon.m->putActivitiesInState("cls.quick", "running", nullptr), 0);
    EXPECT_EQ(KTSystemActivityMonitor__isClassInState("cls.quick", "stopped"), 0);
    EXPECT_EQ(KTSystemActivityMonitor__isClassInState(nullptr, "stopped"), 0);
}

TEST(SystemActivityMonitor, PageShowsStatesActivitiesAndTrackersEscaped) {
    Monitor mon;
    auto a = mon.add("<b>evil</b>", 0);
    mon.m->putActivitiesInState("cls.page", "<i>paused</i>", nullptr);
    mon.m->notifyState("cls.page", "x", a.get());

    nettest::Server server(nullptr, "/");
    KTDiagSettings s;
    s.diagauth = "cGFnZTp0ZXN0";
    ASSERT_EQ(KTDiag__bindHTTPServer(server.http, "/wvdiag/", &s, nullptr), 0);
    KTRef<IKTDiagWebUI> page;
    ASSERT_EQ(page.query(mon.m.get(), KTTYPE_IID_IKTDIAGWEBUI), 0);
    ASSERT_EQ(KTDiag__registerWebUI(page.get()), 0);
    auto r = nettest::httpExchange(server.port, "GET", "/wvdiag/KTSystemActivityMonitor",
                                   {"Authorization: Basic cGFnZTp0ZXN0"});
    EXPECT_EQ(r.status, 200);
    for (const char* expected :
         {"Client-Specified System Activity States", "Registered System Activities",
          "System Activity Notification Trackers", "&lt;i&gt;paused&lt;/i&gt;",
          "&lt;b&gt;evil&lt;/b&gt;", "Notification Tracker Key: &#x27;cls.page:"})
        EXPECT_NE(r.body.find(expected), std::string::npos) << expected;
    EXPECT_EQ(r.body.find("<b>evil"), std::string::npos);
    KTDiag__shutdown(server.http);
}

}  // namespace
