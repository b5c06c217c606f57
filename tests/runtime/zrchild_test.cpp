#include "runtime/zrchild.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../support/schedhelp.h"
#include "../support/testutil.h"
#include "runtime/zrerror.h"

namespace {

TEST(ZRChild, ProgramsAreFoundInTheInstallFolderThenPathNeverTheCurrentFolder) {
    qbtest::TempDir install("zrchild");
    qbtest::TempDir cwd("zrchild");
    for (const auto* dir : {&install, &cwd}) {
        std::string p = *dir / "qbtool";
        qbtest::writeFile(p, "#!/bin/sh\n");
        chmod(p.c_str(), 0755);
    }
    char out[4096];
    EXPECT_EQ(zrchild__findProgram("qbtool", install.path().c_str(), out, sizeof out), 0);
    EXPECT_EQ(std::string(out), install / "qbtool");

    // A planted program in the current folder is never taken, even with "." or an empty
    // entry in PATH.
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
    ASSERT_EQ(chdir(cwd.path().c_str()), 0);
    setenv("PATH", (".::" + oldPath).c_str(), 1);
    EXPECT_EQ(zrchild__findProgram("qbtool", nullptr, out, sizeof out), ZR_ENOENT);
    EXPECT_EQ(zrchild__findProgram("sh", nullptr, out, sizeof out), 0);
    EXPECT_EQ(out[0], '/');
    setenv("PATH", oldPath.c_str(), 1);
    ASSERT_EQ(chdir(old), 0);

    EXPECT_EQ(zrchild__findProgram("/bin/x y", nullptr, out, sizeof out), 0);
    EXPECT_EQ(zrchild__findProgram("sh", nullptr, out, 2), ZR_EINVAL);
    EXPECT_EQ(zrchild__findProgram("", nullptr, out, sizeof out), ZR_EINVAL);
}

TEST(ZRChild, ChildRunsInItsOwnGroupWithDefaultSignals) {
    // SIGPIPE is ignored in this process; the child must have the default action back.
    signal(SIGPIPE, SIG_IGN);
    // The shell reports its group; grep reports the signals it was started with ignored.
    const char* argv[] = {"sh", "-c",
                          "[ $(ps -o pgid= -p $$) = $$ ] && echo own-group; "
                          "exec grep SigIgn /proc/self/status",
                          nullptr};
    int pid = 0, fds[3];
    ASSERT_EQ(zrchild__spawn(argv, ZRCHILD_PIPE_STDOUT, &pid, fds), 0);
    EXPECT_EQ(fds[0], -1);
    EXPECT_EQ(fds[2], -1);
    std::string out;
    char buf[256];
    for (;;) {
        ASSERT_EQ(zrchild__waitFd(fds[1], false, -1), 0);
        int n = zrchild__read(fds[1], buf, sizeof buf);
        if (n == ZR_ETIMEDOUT) continue;
        if (n <= 0) break;
        out.append(buf, size_t(n));
    }
    zrchild__closeFd(fds[1]);
    int code = -1;
    EXPECT_EQ(zrchild__wait(pid, -1, &code), 0);
    EXPECT_EQ(code, 0);
    ASSERT_EQ(out.rfind("own-group\nSigIgn:\t", 0), 0u) << out;
    unsigned long long ignored = strtoull(out.c_str() + out.find('\t') + 1, nullptr, 16);
    EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << out;
}

// Everything the child writes on its standard output, until it ends; its exit code in *code.
std::string outputOf(const char* const* argv, unsigned flags, int* code) {
    int pid = 0, fds[3];
    if (zrchild__spawn(argv, flags | ZRCHILD_PIPE_STDOUT, &pid, fds) != 0) return "no start";
    std::string out;
    char buf[256];
    for (;;) {
        if (zrchild__waitFd(fds[1], false, -1) != 0) break;
        int n = zrchild__read(fds[1], buf, sizeof buf);
        if (n == ZR_ETIMEDOUT) continue;
        if (n <= 0) break;
        out.append(buf, size_t(n));
    }
    zrchild__closeFd(fds[1]);
    *code = -1;
    zrchild__wait(pid, -1, code);
    return out;
}

TEST(ZRChild, LowPriorityChildAndItsChildrenRunAtTheLowestPriority) {
    errno = 0;
    const int base = getpriority(PRIO_PROCESS, 0);
    ASSERT_EQ(errno, 0);
    // The shell reports its own nice value, then a child of its own reports its.
    const char* argv[] = {"sh", "-c", "nice; sh -c nice", nullptr};
    const struct {
        unsigned flags;
        int nice;
    } cases[] = {
        {0, base},
        {ZRCHILD_LOW_PRIORITY, 19},
    };
    for (const auto& c : cases) {
        int code = -1;
        const std::string expected = std::to_string(c.nice) + "\n";
        EXPECT_EQ(outputOf(argv, c.flags, &code), expected + expected) << "flags " << c.flags;
        EXPECT_EQ(code, 0);
        // The caller keeps its own priority.
        EXPECT_EQ(getpriority(PRIO_PROCESS, 0), base);
    }
}

// The state letter of /proc/<pid>/stat ('T' stopped), '?' once the process is gone.
char stateOf(int pid) {
    const std::string stat = qbtest::readFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// The bound only keeps a broken build from hanging the test.
template <typename Check>
bool eventually(Check check) {
    for (int i = 0; i < 3000; ++i) {
        if (check()) return true;
        usleep(10000);
    }
    return false;
}

TEST(ZRChild, StopAndContinueReachTheWholeGroupAndAStoppedChildStillDiesOfTheKill) {
    // The shell tells the pid of a helper of its own, then waits for it.
    const char* argv[] = {"sh", "-c", "sleep 600 & echo $!; wait", nullptr};
    int pid = 0, fds[3];
    ASSERT_EQ(zrchild__spawn(argv, ZRCHILD_PIPE_STDOUT, &pid, fds), 0);
    std::string out;
    char buf[64];
    while (out.find('\n') == std::string::npos) {
        ASSERT_EQ(zrchild__waitFd(fds[1], false, -1), 0);
        const int n = zrchild__read(fds[1], buf, sizeof buf);
        if (n == ZR_ETIMEDOUT) continue;
        ASSERT_GT(n, 0);
        out.append(buf, size_t(n));
    }
    const int helper = std::stoi(out);
    for (const bool stop : {true, false, true}) {
        SCOPED_TRACE(stop ? "stop" : "continue");
        ASSERT_EQ(stop ? zrchild__stop(pid) : zrchild__continue(pid), 0);
        for (const int p : {pid, helper})
            EXPECT_TRUE(eventually([&] { return (stateOf(p) == 'T') == stop; })) << p;
    }
    ASSERT_EQ(zrchild__kill(pid), 0);
    int code = -1;
    EXPECT_EQ(zrchild__wait(pid, -1, &code), 0);
    EXPECT_EQ(code, ZRCHILD_KILLED_EXIT_CODE);
    EXPECT_TRUE(eventually([&] { return stateOf(helper) == '?' || stateOf(helper) == 'Z'; }));
    zrchild__closeFd(fds[1]);
    EXPECT_EQ(zrchild__stop(0), ZR_EUNSPEC);
}

// The scheduling policy (field 41 of stat) and nice value (field 19) of each thread of pid.
struct ThreadClass {
    int policy, nice;
};
std::vector<ThreadClass> threadClasses(int pid) {
    std::vector<ThreadClass> found;
    std::error_code ec;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        const std::string stat = qbtest::readFile(task.path() / "stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 2));
        std::vector<std::string> f;
        for (std::string field; fields >> field;) f.push_back(field);
        if (f.size() > 38) found.push_back({std::stoi(f[38]), std::stoi(f[16])});
    }
    return found;
}

// Whether every thread of pid has the policy, at nice `nice`, and there are `count` of them.
bool allIn(int pid, int policy, size_t count, int nice = 19) {
    const std::vector<ThreadClass> classes = threadClasses(pid);
    for (const ThreadClass& c : classes)
        if (c.policy != policy || c.nice != nice) return false;
    return classes.size() == count;
}

// A child of several threads: three at its start, one more started by its main thread on a line
// of input; it ends at the next line.
class ThreadedChild {
  public:
    // At the lowest priority, or started at `nice` (zrchild__spawnNice).
    explicit ThreadedChild(int nice = ZRCHILD_LOW_PRIORITY_NICE) {
        const char* argv[] = {"python3", "-c",
                              "import sys, threading\n"
                              "go = threading.Event()\n"
                              "def start():\n"
                              "    t = threading.Thread(target=go.wait); t.start(); return t\n"
                              "ts = [start() for _ in range(3)]\n"
                              "print('ready', flush=True)\n"
                              "sys.stdin.readline(); ts.append(start())\n"
                              "print('more', flush=True)\n"
                              "sys.stdin.readline(); go.set()\n",
                              nullptr};
        const unsigned pipes = ZRCHILD_PIPE_STDIN | ZRCHILD_PIPE_STDOUT;
        started = nice == ZRCHILD_LOW_PRIORITY_NICE
                      ? zrchild__spawn(argv, ZRCHILD_LOW_PRIORITY | pipes, &pid, fds)
                      : zrchild__spawnNice(argv, pipes, nice, &pid, fds);
    }
    ~ThreadedChild() {
        if (started != 0) return;
        zrchild__kill(pid);
        zrchild__wait(pid, -1, nullptr);
        zrchild__closeFd(fds[0]);
        zrchild__closeFd(fds[1]);
    }
    // Writes a line, then reads the child's next line.
    std::string say(const char* line) {
        if (*line) zrchild__write(fds[0], line, int(strlen(line)));
        std::string out;
        char c;
        while (out.empty() || out.back() != '\n') {
            if (zrchild__waitFd(fds[1], false, -1) != 0) break;
            const int n = zrchild__read(fds[1], &c, 1);
            if (n == ZR_ETIMEDOUT) continue;
            if (n <= 0) break;
            out += c;
        }
        return out;
    }

    int pid = 0, fds[3] = {-1, -1, -1};
    int started = -1;
};

// Bringing a child's priority back up needs a privilege an ordinary account lacks: these cases
// form a suite of their own, skipped (saying so) without it.
TEST(ZRChildRaisesPriority,
     IdleClassReachesEveryThreadAndTheNormalClassComesBackAtTheSameNiceValue) {
    if (!schedtest::mayRaisePriority(0)) GTEST_SKIP() << schedtest::kNoNicePrivilege;
    ThreadedChild child;
    ASSERT_EQ(child.started, 0);
    ASSERT_EQ(child.say(""), "ready\n");
    // The main thread and its three.
    ASSERT_TRUE(eventually([&] { return allIn(child.pid, SCHED_OTHER, 4); }));
    const struct {
        bool idle;
        const char* line;  // then said to the child
        int policy;
        size_t threads;
    } steps[] = {
        {true, "", SCHED_IDLE, 4},
        // A thread started by a thread of the idle class is of it too.
        {true, "more\n", SCHED_IDLE, 5},
        {false, "", SCHED_OTHER, 5},
        {false, "", SCHED_OTHER, 5},
        {true, "", SCHED_IDLE, 5},
        {false, "", SCHED_OTHER, 5},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(std::string(step.idle ? "idle" : "normal") + " " + step.line);
        ASSERT_EQ(zrchild__setIdle(child.pid, step.idle), 0);
        if (*step.line) {
            EXPECT_EQ(child.say(step.line), "more\n");
        }
        EXPECT_TRUE(allIn(child.pid, step.policy, step.threads));
    }
    zrchild__kill(child.pid);
    EXPECT_EQ(zrchild__wait(child.pid, -1, nullptr), 0);
    EXPECT_EQ(zrchild__setIdle(child.pid, true), ZR_EUNSPEC);
    EXPECT_EQ(zrchild__setIdle(0, false), ZR_EUNSPEC);
    child.started = -1;
    zrchild__closeFd(child.fds[0]);
    zrchild__closeFd(child.fds[1]);
}

TEST(ZRChildRaisesPriority, NiceValueReachesEveryThreadOfTheGroupBothWays) {
    if (!schedtest::mayRaisePriority(0)) GTEST_SKIP() << schedtest::kNoNicePrivilege;
    ThreadedChild child;
    ASSERT_EQ(child.started, 0);
    ASSERT_EQ(child.say(""), "ready\n");
    ASSERT_TRUE(eventually([&] { return allIn(child.pid, SCHED_OTHER, 4); }));
    const struct {
        int nice;
        const char* line;  // then said to the child
        size_t threads;
    } steps[] = {
        {5, "", 4},
        // A thread started by a thread at the new value has it too.
        {5, "more\n", 5},
        {19, "", 5},
        {10, "", 5},
        {0, "", 5},
        {19, "", 5},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(std::to_string(step.nice) + " " + step.line);
        ASSERT_EQ(zrchild__setNice(child.pid, step.nice), 0);
        if (*step.line) {
            EXPECT_EQ(child.say(step.line), "more\n");
        }
        EXPECT_TRUE(allIn(child.pid, SCHED_OTHER, step.threads, step.nice));
    }
    // A child in the idle class keeps its value for its return.
    ASSERT_EQ(zrchild__setNice(child.pid, 7), 0);
    ASSERT_EQ(zrchild__setIdle(child.pid, true), 0);
    EXPECT_TRUE(allIn(child.pid, SCHED_IDLE, 5, 7));
    ASSERT_EQ(zrchild__setIdle(child.pid, false), 0);
    EXPECT_TRUE(allIn(child.pid, SCHED_OTHER, 5, 7));

    EXPECT_EQ(zrchild__setNice(child.pid, 20), ZR_EINVAL);
    EXPECT_EQ(zrchild__setNice(child.pid, -21), ZR_EINVAL);
    EXPECT_TRUE(allIn(child.pid, SCHED_OTHER, 5, 7));
    zrchild__kill(child.pid);
    EXPECT_EQ(zrchild__wait(child.pid, -1, nullptr), 0);
    EXPECT_EQ(zrchild__setNice(child.pid, 5), ZR_EUNSPEC);
    EXPECT_EQ(zrchild__setNice(0, 5), ZR_EUNSPEC);
    child.started = -1;
    zrchild__closeFd(child.fds[0]);
    zrchild__closeFd(child.fds[1]);
}

// Without the privilege to raise priorities and with no limit (RLIMIT_NICE) that allows nice 19,
// a thread in the idle class could never come back: the child is not moved there at all. Its
// nice value may go up then, never down.
TEST(ZRChild, ChildIsNeverMovedToTheIdleClassWhenItCouldNotComeBack) {
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NICE, &limit), 0);
    if (limit.rlim_max >= 1) {
        GTEST_SKIP() << "RLIMIT_NICE allows a return from the idle class";
    }
    ThreadedChild child;
    ASSERT_EQ(child.started, 0);
    ASSERT_EQ(child.say(""), "ready\n");
    ASSERT_TRUE(eventually([&] { return allIn(child.pid, SCHED_OTHER, 4); }));
    // Capabilities belong to a thread, and the threads it starts (the trial) inherit them: this
    // one gives up the privilege.
    std::thread([&] {
        ASSERT_TRUE(schedtest::dropNicePrivilege());
        const rlimit soft{0, limit.rlim_max};
        ASSERT_EQ(setrlimit(RLIMIT_NICE, &soft), 0);
        EXPECT_FALSE(zrchild__canLeaveIdle(19));
        EXPECT_EQ(zrchild__setIdle(child.pid, true), ZR_EACCES);
        EXPECT_TRUE(allIn(child.pid, SCHED_OTHER, 4));
        EXPECT_EQ(zrchild__setNice(child.pid, 5), ZR_EACCES);
        EXPECT_TRUE(allIn(child.pid, SCHED_OTHER, 4, 19));
        EXPECT_EQ(zrchild__setNice(child.pid, 19), 0);
        // Nor may a child be started below our own value: it starts at ours.
        EXPECT_FALSE(zrchild__canLowerNice(19, 5));
        errno = 0;
        const int own = getpriority(PRIO_PROCESS, 0);
        ASSERT_EQ(errno, 0);
        if (own > -20) {
            ThreadedChild below(own - 1);
            ASSERT_EQ(below.started, 0);
            ASSERT_EQ(below.say(""), "ready\n");
            EXPECT_TRUE(eventually([&] { return allIn(below.pid, SCHED_OTHER, 4, own); }));
        }
        ASSERT_EQ(setrlimit(RLIMIT_NICE, &limit), 0);
    }).join();
}

// A child started at a nice value has it from its first instruction, in every thread it starts.
TEST(ZRChild, ChildStartsAtTheNiceValueAskedForInEveryThread) {
    errno = 0;
    const int own = getpriority(PRIO_PROCESS, 0);
    ASSERT_EQ(errno, 0);
    for (const int nice : {own, (own + 19) / 2, 18}) {
        SCOPED_TRACE(nice);
        ThreadedChild child(nice);
        ASSERT_EQ(child.started, 0);
        ASSERT_EQ(child.say(""), "ready\n");
        EXPECT_TRUE(allIn(child.pid, SCHED_OTHER, 4, nice));
        EXPECT_EQ(child.say("more\n"), "more\n");
        EXPECT_TRUE(allIn(child.pid, SCHED_OTHER, 5, nice));
    }
    // The privilege the other tests of nice values use, where this account has it.
    EXPECT_EQ(zrchild__canLowerNice(19, 0), schedtest::mayRaisePriority(0));
    EXPECT_FALSE(zrchild__canLowerNice(19, 20));
    EXPECT_FALSE(zrchild__canLowerNice(-21, 0));
    const char* argv[] = {"true", nullptr};
    int pid = 0, fds[3] = {7, 7, 7};
    const struct {
        unsigned pipes;
        int nice;
    } refused[] = {{0, 20}, {0, -21}, {ZRCHILD_LOW_PRIORITY, 5}};
    for (const auto& c : refused) {
        SCOPED_TRACE(c.nice);
        EXPECT_EQ(zrchild__spawnNice(argv, c.pipes, c.nice, &pid, fds), ZR_EINVAL);
        EXPECT_EQ(fds[0], -1);
        EXPECT_EQ(fds[2], -1);
    }
}

TEST(ZRChild, ReleasedChildIsReapedWithoutTheCaller) {
    const char* argv[] = {"sh", "-c", "exit 3", nullptr};
    int pid = 0, fds[3];
    ASSERT_EQ(zrchild__spawn(argv, 0, &pid, fds), 0);
    ASSERT_EQ(zrchild__release(pid), 0);
    // Until it is reaped, an ended child keeps its /proc entry (as a zombie).
    std::string proc = "/proc/" + std::to_string(pid);
    bool gone = false;
    for (int i = 0; i < 600 && !gone; ++i) {
        gone = access(proc.c_str(), F_OK) != 0;
        if (!gone) usleep(50 * 1000);
    }
    EXPECT_TRUE(gone) << "the released child was never reaped";
    EXPECT_EQ(zrchild__release(0), ZR_EUNSPEC);
}

}  // namespace
