// Network eventer: address changes made in a network namespace of the test's own are reported
// once they have been quiet for more than 10 s, with the availability measured then.
#include "client/xjimport/xjnetevent_win.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "client/xjimport/xjfsevent.h"
#include "tests/support/netns.h"
#include "tests/support/testutil.h"

namespace {

std::atomic<int64_t> gNetNow{7000000};
int64_t netClock() {
    return gNetNow.load();
}

class NetSink : public KTObjImpl<IXJNetEventSink> {
  public:
    int getifc(unsigned, void**) override { return ZR_ENOENT; }
    int onNetEvent(IXJNetEvent* event) override {
        std::lock_guard<std::mutex> lock(mutex_);
        seen_.push_back(event->getEventKind() * 10 + event->isAvailable());
        return 0;
    }
    std::vector<int> seen() {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }

  private:
    std::mutex mutex_;
    std::vector<int> seen_;  // kind * 10 + availability
};

TEST(XJNetEventerWin, AddressChangesInANamespaceAreReportedOnceQuiet) {
    qbtest::NamespaceRun run = qbtest::runInNetNamespace(
        "QB_NETEVENT_INNER", "XJNetEventerWin.DISABLED_AddressChangesInsideTheNamespace");
    if (run.skipped) GTEST_SKIP() << run.why;
    EXPECT_TRUE(run.passed) << run.output;
}

// The ip program; it lives outside a plain user's PATH on Debian.
std::string ipProgram() {
    for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
        if (access(path, X_OK) == 0) return path;
    return "ip";
}

// Whether `ip` can make a veth pair here (and cleans up after itself).
bool vethAllowed(const std::string& ip, std::string* why) {
    std::string command =
        ip + " link add qbprobe0 type veth peer name qbprobe1 2>&1 && " + ip + " link del qbprobe0";
    FILE* f = popen(command.c_str(), "r");
    char text[256] = "";
    size_t got = f ? fread(text, 1, sizeof text - 1, f) : 0;
    text[got] = '\0';
    *why = text;
    return f != nullptr && pclose(f) == 0;
}

TEST(XJNetEventerWin, DISABLED_AddressChangesInsideTheNamespace) {
    if (getenv("QB_NETEVENT_INNER") == nullptr) GTEST_SKIP() << "runs inside a namespace";
    const std::string ip = ipProgram();
    std::string why;
    if (!vethAllowed(ip, &why)) GTEST_SKIP() << "the kernel refuses a veth pair here: " << why;
    XJEventClock__TEST_set(&netClock);
    KTRef<IXJNetEventer> eventer;
    ASSERT_EQ(XJNetEventer__new(eventer.put(), 0), 0);
    KTRef<NetSink> sink(new NetSink);
    ASSERT_EQ(eventer->addSink(sink.get(), 0), 0);
    EXPECT_EQ(eventer->refresh(), 0) << "a new namespace has only loopback, and it is down";

    auto settleAfter = [&](int64_t ms) {
        EXPECT_TRUE(XJNetEventerWin__TEST_settle());
        gNetNow += ms;
        EXPECT_TRUE(XJNetEventerWin__TEST_settle());
        return sink->seen();
    };
    // The kernel reports a link's carrier a moment after the command: wait for it (bounded), so
    // that every message of a step is there before the clock moves.
    auto waitRunning = [&](const char* link) {
        for (int i = 0; i < 200; ++i) {
            if (qbtest::runChild({ip, "-o", "link", "show", link}).find("state UP") !=
                std::string::npos)
                return true;
            usleep(50000);
        }
        return false;
    };
    struct Step {
        const char* name;
        std::vector<std::vector<std::string>> commands;
        const char* running;  // a link to wait for, or null
        int expected;         // kind * 10 + availability of the one event the step brings
    } steps[] = {
        {"loopback up", {{"link", "set", "lo", "up"}}, nullptr, 10},
        {"a veth pair with an address",
         {{"link", "add", "qbv0", "type", "veth", "peer", "name", "qbv1"},
          {"addr", "add", "10.77.0.1/24", "dev", "qbv0"},
          {"link", "set", "qbv1", "up"},
          {"link", "set", "qbv0", "up"}},
         "qbv0",
         11},
        {"a second address", {{"addr", "add", "10.77.1.1/24", "dev", "qbv0"}}, nullptr, 11},
        {"the pair removed", {{"link", "del", "qbv0"}}, nullptr, 10},
    };
    size_t count = 0;
    for (const Step& step : steps) {
        for (auto command : step.commands) {
            command.insert(command.begin(), ip);
            qbtest::runChild(command);
        }
        if (step.running) {
            ASSERT_TRUE(waitRunning(step.running)) << step.name;
        }
        EXPECT_EQ(settleAfter(0).size(), count) << step.name << ": nothing before quiet";
        EXPECT_EQ(settleAfter(XJNETEVENTER_QUIET_MS).size(), count)
            << step.name << ": 10 s is not yet quiet";
        std::vector<int> seen = settleAfter(1);
        ASSERT_EQ(seen.size(), ++count) << step.name;
        EXPECT_EQ(seen.back(), step.expected) << step.name;
    }
    EXPECT_EQ(settleAfter(10 * XJNETEVENTER_QUIET_MS).size(), count);
    eventer->removeSink(sink.get());
    eventer.reset();
    XJNetEventerWin__shutdown();
    XJEventClock__TEST_set(nullptr);
}

}  // namespace
