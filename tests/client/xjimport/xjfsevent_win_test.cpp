// Local-folder eventer: one report per quiet burst, new folders watched, the watch-limit
// fallback, the factory's choices, and the eventer threads gone after shut-down.
#include "client/xjimport/xjfsevent_win.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "client/xjimport/xjclienttask.h"
#include "client/xjimport/xjnetevent_win.h"
#include "core/ktqburi.h"
#include "core/kturl.h"
#include "tests/support/logcapture.h"
#include "tests/support/netns.h"
#include "tests/support/testutil.h"

namespace {

// Milliseconds read by the eventer's thread and moved by the test in after(), hence atomic. It is
// not set back between tests, so only differences count.
std::atomic<int64_t> gFSWinNow{1000000000};
int64_t fsWinClock() {
    return gFSWinNow.load();
}

// Keeps every event it is handed as "<kind> <flags> <uri>".
class FSWinSink : public KTObjImpl<IXJFSEventSink> {
  public:
    int getifc(unsigned, void**) override { return ZR_ENOENT; }
    // Each event becomes an entry of its own, so the size of seen() is the number of events
    // reported since the sink was registered. Every batch is answered with 0.
    int onFSEvents(IKTIter* events) override {
        std::lock_guard<std::mutex> lock(mutex_);
        for (;;) {
            unsigned tag = XJTASK_IID_IXJFSEVENT;
            void* value = nullptr;
            if (events->getNext(&tag, &value) != 0) break;
            KTRef<IXJFSEvent> event(static_cast<IXJFSEvent*>(value));
            KTRef<IKTURI> uri(event->getEventURI());
            seen_.push_back(std::to_string(event->getEventKind()) + " " +
                            std::to_string(event->getEventFlags()) + " " +
                            XJClientTask__uriText(uri.get()));
        }
        return 0;
    }
    std::vector<std::string> seen() {
        // The eventer's thread may be appending meanwhile, so the caller gets a copy made under
        // the lock.
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> seen_;
};

// A path that cannot be converted is recorded as a failure but does not stop the test, and the
// returned reference is then empty.
KTRef<KTURL> fileURL(const std::string& path) {
    KTRef<KTURL> url;
    EXPECT_EQ(KTURL__newFromPath(url.put(), path.c_str()), 0) << path;
    return url;
}

// Ties an eventer and its sink to a scope: watching starts in the constructor and the sink is
// unregistered when the scope ends.
struct WatchedFolder {
    KTRef<IXJFSEventer> eventer;
    KTRef<FSWinSink> sink{new FSWinSink};
    std::string uriText;
    explicit WatchedFolder(const std::string& path) {
        KTRef<KTURL> url = fileURL(path);
        uriText = XJClientTask__uriText(url.get());
        // gtest's ASSERT macros cannot be used in a constructor, so a failure leaves the eventer
        // empty. Tests that depend on it check it themselves.
        EXPECT_EQ(XJFSEventerWin__new(eventer.put(), url.get(), 0), 0) << path;
        if (eventer) eventer->addSink(sink.get(), 0);
    }
    ~WatchedFolder() {
        // Members are destroyed in reverse order, the sink before the eventer, so the sink has to
        // be unregistered here while both still exist.
        if (eventer) eventer->removeSink(sink.get());
    }
    // Lets the thread take in everything that happened, then moves the clock on and lets it
    // deliver: the events seen so far.
    std::vector<std::string> after(int64_t ms) {
        // Without this first wait the thread might see the changes only after the clock has moved.
        // They would then count as fresh, and the quiet time would not have passed.
        EXPECT_TRUE(XJFSEventerWin__TEST_settle());
        gFSWinNow += ms;
        EXPECT_TRUE(XJFSEventerWin__TEST_settle());
        return sink->seen();
    }
};

class XJFSEventerWinTest : public ::testing::Test {
  protected:
    void SetUp() override { XJEventClock__TEST_set(&fsWinClock); }
    void TearDown() override {
        // The threads stop before the clock is taken away, so none of them reads the time while it
        // is being switched.
        XJFSEventerWin__shutdown();
        XJEventClock__TEST_set(nullptr);
    }
};

TEST_F(XJFSEventerWinTest, BurstOfAThousandChangesIsReportedOnceAfterThirtyQuietSeconds) {
    qbtest::TempDir dir;
    std::filesystem::create_directories(dir.path() + "/sub/deeper");
    WatchedFolder watched(dir.path());
    ASSERT_TRUE(watched.eventer);
    // Creating the folders before the watch started must not count as a change.
    EXPECT_TRUE(watched.after(0).empty());
    // The folder repeats every 3 steps and the name every 400, so no pair of the two comes twice
    // within 1200 steps and each write makes a new file. For instance f0 lands in the top folder
    // at 0, in /sub at 400 and in /sub/deeper at 800.
    for (int i = 0; i < 1000; ++i) {
        const char* folder = i % 3 == 0 ? "" : i % 3 == 1 ? "/sub" : "/sub/deeper";
        qbtest::writeFile(dir.path() + folder + "/f" + std::to_string(i % 400), "change");
    }
    const std::string once = "1 1 " + watched.uriText;
    // Lets the thread take in the burst at the current time, which fixes the start of the quiet
    // period.
    EXPECT_TRUE(watched.after(0).empty());
    EXPECT_TRUE(watched.after(XJFSEVENTER_WIN_QUIET_MS).empty()) << "30 s is not yet quiet";
    // The list holds everything since the start, so one entry means that the whole burst gave a
    // single report, naming the watched folder itself and not a file.
    EXPECT_EQ(watched.after(1), std::vector<std::string>{once});
    EXPECT_EQ(watched.after(10 * XJFSEVENTER_WIN_QUIET_MS), std::vector<std::string>{once})
        << "quiet time brings no second report";

    // A folder made after the start is watched too: a change inside it is reported.
    std::filesystem::create_directories(dir.path() + "/later");
    // Making the folder is a change and brings the second report. The waiting in after() also
    // gives the thread time to watch the new folder before a file is written into it.
    EXPECT_EQ(watched.after(XJFSEVENTER_WIN_QUIET_MS + 1).size(), 2u);
    qbtest::writeFile(dir.path() + "/later/new.txt", "x");
    EXPECT_EQ(watched.after(XJFSEVENTER_WIN_QUIET_MS + 1).size(), 3u);
    // Removal and rename count as changes.
    std::filesystem::rename(dir.path() + "/sub/f1", dir.path() + "/sub/g1");
    std::filesystem::remove(dir.path() + "/f0");
    // The rename inside /sub and the removal at the top fall into one quiet burst, so the count
    // rises by one only.
    EXPECT_EQ(watched.after(XJFSEVENTER_WIN_QUIET_MS + 1).size(), 4u);
}

TEST_F(XJFSEventerWinTest, FactoryPicksTheEventerByScheme) {
    qbtest::TempDir dir;
    struct Case {
        std::string uri;
        int rc;
    } cases[] = {
        {"file://" + dir.path(), 0},
        {"file://" + dir.path() + "/absent", ZR_ENOENT},
        {"http://127.0.0.1/folder", ZR_EUNSUPP},
        {"https://example.invalid/x", ZR_EUNSUPP},
        // No multiplexer runs in this process: the service is not found.
        {"xxjqb://device:service:0", ZR_ENOENT},
    };
    for (const Case& c : cases) {
        KTRef<KTURL> url;
        KTRef<IKTURI> uri;
        if (c.uri.rfind("xxjqb", 0) == 0) {
            KTRef<KTQBURI> qb;
            ASSERT_EQ(KTQBURI__newFromString(qb.put(), c.uri.c_str()), 0);
            // release() and reset() hand the one reference over to the base type, leaving the
            // typed variable empty, so it is dropped once.
            uri.reset(qb.release());
        } else {
            ASSERT_EQ(KTURL__newFromString(url.put(), c.uri.c_str()), 0) << c.uri;
            uri.reset(url.release());
        }
        KTRef<IXJFSEventer> eventer;
        EXPECT_EQ(XJFSEventer__newForURI(eventer.put(), uri.get(), 0), c.rc) << c.uri;
        // The result must agree with the return code: an eventer on success, an empty reference on
        // every error.
        EXPECT_EQ(static_cast<bool>(eventer), c.rc == 0) << c.uri;
    }
}

int threadCount() {
    int n = 0;
    // Linux keeps one directory per thread here, so the count includes the calling thread.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)entry;
        ++n;
    }
    return n;
}

TEST_F(XJFSEventerWinTest, EventerThreadsAreGoneAfterShutdown) {
    // Threads left over from earlier work would be part of the baseline and upset the later
    // comparisons, so both kinds are stopped first.
    XJFSEventerWin__shutdown();
    XJNetEventerWin__shutdown();
    const int before = threadCount();
    qbtest::TempDir dir;
    {
        WatchedFolder watched(dir.path());
        KTRef<IXJNetEventer> net;
        ASSERT_EQ(XJNetEventer__new(net.put(), 0), 0);
        EXPECT_EQ(threadCount(), before + 2) << "one FSEVENT and one NETEVENT thread";
        // The eventers are still referenced here. When the block ends, the sink is removed from an
        // eventer whose thread has already gone, which has to work too.
        XJFSEventerWin__shutdown();
        XJNetEventerWin__shutdown();
        EXPECT_EQ(threadCount(), before) << "stopped while their eventers still live";
    }
    // A new eventer after the shut-down is served again, and stops again.
    WatchedFolder again(dir.path());
    qbtest::writeFile(dir.path() + "/x", "1");
    EXPECT_EQ(again.after(XJFSEVENTER_WIN_QUIET_MS + 1).size(), 1u);
    XJFSEventerWin__shutdown();
    // A second shut-down with nothing left to stop must be harmless.
    XJFSEventerWin__shutdown();
    EXPECT_EQ(threadCount(), before);
}

// The kernel's limits, lowered inside a user namespace of the test's own (the limits of a
// user namespace bind the processes in it): the eventer says so and reports the whole folder
// on a period instead of missing changes.
TEST_F(XJFSEventerWinTest, WatchLimitsGiveALogLineAndAPeriodicReport) {
    // The variable is set in the inner run; skipping there keeps the test from starting itself
    // again.
    if (getenv("QB_FSWATCH_LIMIT_INNER") != nullptr) GTEST_SKIP() << "the outer run only";
    qbtest::NamespaceRun run = qbtest::runInNetNamespace(
        "QB_FSWATCH_LIMIT_INNER", "XJFSEventerWinTest.DISABLED_WatchLimitsInsideANamespace");
    if (run.skipped) GTEST_SKIP() << run.why;
    EXPECT_TRUE(run.passed) << run.output;
}

// The DISABLED_ prefix keeps gtest from running this in an ordinary run; the outer test asks for
// it by name.
TEST_F(XJFSEventerWinTest, DISABLED_WatchLimitsInsideANamespace) {
    if (getenv("QB_FSWATCH_LIMIT_INNER") == nullptr) GTEST_SKIP() << "runs inside a namespace";
    struct Case {
        const char* sysctl;
        const char* value;
        const char* logged;
    } cases[] = {
        {"/proc/sys/user/max_inotify_watches", "3", "(fs.inotify.max_user_watches)"},
        {"/proc/sys/user/max_inotify_instances", "0", "(fs.inotify.max_user_instances)"},
    };
    for (const Case& c : cases) {
        const std::string old = qbtest::readFile(c.sysctl);
        FILE* f = fopen(c.sysctl, "w");
        // The text may sit in the stream's buffer until it is closed, so a refusal by the kernel
        // can surface only in the result of fclose.
        if (f == nullptr || fputs(c.value, f) < 0 || fclose(f) != 0)
            GTEST_SKIP() << "the kernel does not let a user namespace set " << c.sysctl;
        qbtest::TempDir dir;
        // Eight folders and the top one make nine to watch, more than the 3 watches allowed in the
        // first case.
        for (int i = 0; i < 8; ++i)
            std::filesystem::create_directories(dir.path() + "/d" + std::to_string(i));
        // Capturing starts before the eventer is created, since the limit is met while the watches
        // are set up, and covers all threads because the line may come from the eventer's own.
        qbtest::LogCapture log(8, qbtest::LogCapture::kAllThreads);
        {
            WatchedFolder watched(dir.path());
            ASSERT_TRUE(watched.eventer) << c.sysctl;
            EXPECT_TRUE(log.saw(c.logged)) << log.text();
            EXPECT_TRUE(log.saw("Failed to add FS listener") || log.saw("watch limit"))
                << log.text();
            // No file is touched from here on, so only the period can cause a report: none 1 ms
            // before it ends, one at its end, and a second after another full period.
            EXPECT_TRUE(watched.after(XJFSEVENTER_WIN_FALLBACK_MS - 1).empty()) << c.sysctl;
            EXPECT_EQ(watched.after(1).size(), 1u) << "reported without a seen change";
            EXPECT_EQ(watched.after(XJFSEVENTER_WIN_FALLBACK_MS).size(), 2u) << c.sysctl;
        }
        // The old value goes back after the eventer's block has ended, so that the next case meets
        // only its own limit.
        f = fopen(c.sysctl, "w");
        ASSERT_NE(f, nullptr);
        fputs(old.c_str(), f);
        fclose(f);
    }
}

}  // namespace
