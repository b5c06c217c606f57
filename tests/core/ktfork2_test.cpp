#include "core/ktfork2.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "core/ktproperties_posix.h"
#include "runtime/zrerror.h"
#include "runtime/zrlog.h"
#include "tests/support/testutil.h"

namespace {

struct LogCapture {
    std::vector<std::string> lines;
    explicit LogCapture(int level) { zrlog__setThreadSink(sink, level, this, nullptr); }
    ~LogCapture() { zrlog__setThreadSink(nullptr, 0, nullptr, nullptr); }
    static void sink(void* ctx, const char* tag, int, const char* format, va_list args) {
        char buf[2048];
        vsnprintf(buf, sizeof buf, format, args);
        static_cast<LogCapture*>(ctx)->lines.push_back(std::string(tag) + "|" + buf);
    }
    std::vector<std::string> tagged(const std::string& tag) const {
        std::vector<std::string> out;
        for (const auto& l : lines)
            if (l.rfind(tag + "|", 0) == 0) out.push_back(l.substr(tag.size() + 1));
        return out;
    }
};

KTRef<IKTFork2> start(unsigned pipes, std::vector<const char*> argv) {
    argv.push_back(nullptr);
    KTRef<IKTFork2> child;
    EXPECT_EQ(KTFork2__new(pipes, child.put()), 0);
    EXPECT_EQ(child->fork(argv.data(), nullptr), 0);
    return child;
}

// Reads the stream to its end (or to an error other than a time-out).
std::string readToEnd(IKTStream* s) {
    std::string out;
    char buf[4096];
    for (;;) {
        int n = s->read(buf, sizeof buf);
        if (n == ZR_ETIMEDOUT) continue;
        if (n <= 0) return out;
        out.append(buf, size_t(n));
    }
}

TEST(KTFork2, ArgumentsReachTheChildWholeWithoutAShell) {
    // A blank, a quote and shell syntax are plain characters of one argument each.
    auto child =
        start(KTFORK2_STDOUT, {"python3", "-c", "import sys; print('|'.join(sys.argv[1:]))",
                               "/a folder/x", "say \"hi\"", "$(echo no); rm -rf x"});
    KTRef<IKTStream> out;
    ASSERT_EQ(child->getStream(KTFORK2_STREAM_STDOUT, out.put()), 0);
    EXPECT_EQ(readToEnd(out.get()), "/a folder/x|say \"hi\"|$(echo no); rm -rf x\n");
    int code = -1;
    EXPECT_EQ(child->wait(-1, &code), 0);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(child->wait(0, &code), ZR_EHANDLED);
}

TEST(KTFork2, StdinRoundTripAndWrongDirections) {
    auto child = start(KTFORK2_STDIN | KTFORK2_STDOUT, {"cat"});
    KTRef<IKTStream> in, out, err;
    ASSERT_EQ(child->getStream(KTFORK2_STREAM_STDIN, in.put()), 0);
    ASSERT_EQ(child->getStream(KTFORK2_STREAM_STDOUT, out.put()), 0);
    EXPECT_EQ(child->getStream(KTFORK2_STREAM_STDERR, err.put()), ZR_ENOENT);
    char c;
    EXPECT_EQ(in->read(&c, 1), ZR_EINVAL);
    EXPECT_EQ(out->write("x", 1), ZR_EINVAL);
    EXPECT_EQ(in->write("hello", 5), 5);
    in->close();
    EXPECT_EQ(in->write("x", 1), ZR_EINVAL);
    EXPECT_EQ(readToEnd(out.get()), "hello");
    int code = -1;
    EXPECT_EQ(child->wait(-1, &code), 0);
    EXPECT_EQ(code, 0);
}

TEST(KTFork2, WriteToAChildThatClosedItsInputIsBrokenPipe) {
    auto child = start(KTFORK2_STDIN, {"true"});
    int code = -1;
    ASSERT_EQ(child->wait(-1, &code), 0);
    KTRef<IKTStream> in;
    ASSERT_EQ(child->getStream(KTFORK2_STREAM_STDIN, in.put()), 0);
    EXPECT_EQ(in->write("x", 1), ZR_ENOCONN);
}

TEST(KTFork2, QuietChildTimesOutThenEnds) {
    auto child = start(KTFORK2_STDIN | KTFORK2_STDOUT, {"cat"});
    child->setIOTimeout(50);
    KTRef<IKTStream> in, out;
    ASSERT_EQ(child->getStream(KTFORK2_STREAM_STDIN, in.put()), 0);
    ASSERT_EQ(child->getStream(KTFORK2_STREAM_STDOUT, out.put()), 0);
    char buf[16];
    EXPECT_EQ(out->read(buf, sizeof buf), ZR_ETIMEDOUT);
    EXPECT_EQ(child->wait(0, nullptr), ZR_ETIMEDOUT);
    in->close();  // cat ends at the end of its input
    child->setIOTimeout(-1);
    EXPECT_EQ(out->read(buf, sizeof buf), 0);
    EXPECT_EQ(child->wait(-1, nullptr), 0);
}

TEST(KTFork2, KillEndsAChildIgnoringTermWithItsWholeGroup) {
    // The shell ignores SIGTERM and leaves a grandchild holding the output pipe: the pipe only
    // reaches its end when every process of the group is gone.
    auto child =
        start(KTFORK2_STDOUT, {"sh", "-c", "trap '' TERM; sleep 300 & echo started; sleep 300"});
    KTRef<IKTStream> out;
    ASSERT_EQ(child->getStream(KTFORK2_STREAM_STDOUT, out.put()), 0);
    child->setIOTimeout(-1);
    char buf[64];
    ASSERT_GT(out->read(buf, sizeof buf), 0);  // "started": the grandchild runs
    EXPECT_EQ(child->wait(0, nullptr), ZR_ETIMEDOUT);
    EXPECT_EQ(child->kill(), 0);
    EXPECT_EQ(readToEnd(out.get()), "");
    int code = -1;
    EXPECT_EQ(child->wait(-1, &code), 0);
    EXPECT_EQ(code, 255);
}

TEST(KTFork2, ParentReadingStdoutIsNeverHeldByAFloodedStderr) {
    // The child fills its error pipe (nobody reads it) and then blocks; reading the output
    // answers time-outs, and the kill ends it.
    auto child = start(KTFORK2_STDOUT | KTFORK2_STDERR,
                       {"python3", "-c", "import sys\nwhile True: sys.stderr.write('e' * 65536)"});
    child->setIOTimeout(20);
    KTRef<IKTStream> out;
    ASSERT_EQ(child->getStream(KTFORK2_STREAM_STDOUT, out.put()), 0);
    char buf[16];
    EXPECT_EQ(out->read(buf, sizeof buf), ZR_ETIMEDOUT);
    child->kill();
    int code = -1;
    EXPECT_EQ(child->wait(-1, &code), 0);
    EXPECT_EQ(code, 255);
}

TEST(KTFork2, RunLogsEveryLineAndAnswersTheExitCode) {
    const char* argv[] = {"sh", "-c", "echo one; echo two >&2; echo three; exit 3", nullptr};
    LogCapture log(ZRLOG_INFO);
    EXPECT_EQ(KTFork2__runLogged(argv, nullptr), 3);
    EXPECT_EQ(log.tagged("CHILD"), (std::vector<std::string>{"one", "two", "three"}));
}

// The shell runner takes one command text; its own shell splits it, joins the error output to
// the output and answers the last command's exit code.
TEST(KTFork2, RunShellRunsTheCommandTextThroughTheShell) {
    LogCapture log(ZRLOG_INFO);
    EXPECT_EQ(KTFork2__runShell("echo 'a b' | tr ' ' _; echo two >&2; exit 4", nullptr), 4);
    EXPECT_EQ(log.tagged("CHILD"), (std::vector<std::string>{"a_b", "two"}));
    EXPECT_EQ(KTFork2__runShell("qb-no-such-program 2>/dev/null", nullptr), 127);
    EXPECT_EQ(KTFork2__runShell(nullptr, nullptr), ZR_EINVAL);
}

TEST(KTFork2, RunReadsAFloodOfErrorOutputToTheEnd) {
    // 1 MiB of error lines: far more than a pipe holds, so the runner must read while it runs.
    const char* argv[] = {"python3", "-c",
                          "import sys\nfor i in range(16384): sys.stderr.write('e' * 63 + '\\n')\n"
                          "sys.exit(7)",
                          nullptr};
    LogCapture log(ZRLOG_INFO);
    EXPECT_EQ(KTFork2__run(KTFORK2_RUN_STDERR, argv, nullptr), 7);
    EXPECT_EQ(log.tagged("CHILD").size(), 16384u);
}

TEST(KTFork2, RunCutsLongLinesForTheLog) {
    const char* argv[] = {"python3", "-c", "print('x' * 3000)", nullptr};
    LogCapture log(ZRLOG_INFO);
    EXPECT_EQ(KTFork2__run(KTFORK2_RUN_STDOUT, argv, nullptr), 0);
    auto lines = log.tagged("CHILD");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].size(), 1023u);
}

TEST(KTFork2, UsageErrorsAndStartFailures) {
    IKTFork2* bad = reinterpret_cast<IKTFork2*>(1);
    EXPECT_EQ(KTFork2__new(KTFORK2_STDERR | KTFORK2_STDERR_TO_STDOUT, &bad), ZR_EINVAL);
    EXPECT_EQ(bad, nullptr);

    KTRef<IKTFork2> child;
    ASSERT_EQ(KTFork2__new(KTFORK2_STDOUT, child.put()), 0);
    EXPECT_EQ(child->wait(0, nullptr), ZR_EHANDLED);
    const char* missing[] = {"qb-no-such-program", nullptr};
    EXPECT_EQ(child->fork(missing, nullptr), ZR_EUNSPEC);
    KTRef<IKTStream> out;
    EXPECT_EQ(child->getStream(KTFORK2_STREAM_STDOUT, out.put()), ZR_ENOENT);
    EXPECT_EQ(KTFork2__run(0, missing, nullptr), ZR_EUNSPEC);

    // An argument vector past the system limit is refused, never cut.
    std::string huge(size_t(sysconf(_SC_ARG_MAX)), 'a');
    const char* tooLong[] = {"true", huge.c_str(), nullptr};
    EXPECT_EQ(child->fork(tooLong, nullptr), ZR_EINVAL);
}

TEST(KTFork2, DestroyingARunningChildStopsIt) {
    pid_t pid = 0;
    {
        auto child = start(KTFORK2_STDOUT, {"sh", "-c", "echo $$; trap '' TERM; exec sleep 300"});
        KTRef<IKTStream> out;
        ASSERT_EQ(child->getStream(KTFORK2_STREAM_STDOUT, out.put()), 0);
        child->setIOTimeout(-1);
        char buf[32] = {0};
        ASSERT_GT(out->read(buf, sizeof buf - 1), 0);
        pid = atoi(buf);
        // The object waits its grace period, then kills; the test does not wait for it here:
        // a kill first makes the destructor's wait short.
        child->kill();
    }
    EXPECT_NE(kill(pid, 0), 0);  // reaped: no such process
}

// The install folder is the "installdir" setting of the process-wide store, whatever folder the
// program runs from; a program found there runs.
TEST(KTFork2, InstallDirIsTheInstalldirSetting) {
    qbtest::TempDir tmp("ktfork2_install");
    const std::string install = tmp / "install";
    ASSERT_EQ(mkdir(install.c_str(), 0755), 0);
    qbtest::writeFile(install + "/helper", "#!/bin/sh\necho \"found $0\"\nexit 7\n");
    ASSERT_EQ(chmod((install + "/helper").c_str(), 0755), 0);
    qbtest::writeFile(tmp / "file", "not a folder");
    char dir[4096];
    ASSERT_EQ(KTProperties__setInstance(nullptr), 0);
    EXPECT_EQ(KTFork2__getInstallDir(dir, sizeof dir), ZR_ENOENT);  // no store

    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(tmp.path().c_str()), 0);  // the relative value names a folder that exists
    struct Case {
        std::string settings;
        int rc;
    };
    const Case cases[] = {
        {"", ZR_ENOENT},
        {"installdir=" + install + "\n", 0},
        {"installdir=" + (tmp / "missing") + "\n", ZR_ENOENT},
        {"installdir=" + (tmp / "file") + "\n", ZR_ENOENT},
        {"installdir=install\n", ZR_ENOENT},
        {"installdir=\n", ZR_ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        qbtest::writeFile(tmp / "ktcore.conf", c.settings);
        KTPropertiesPOSIX* made = nullptr;
        ASSERT_EQ(KTPropertiesPOSIX__newForFile(&made, (tmp / "ktcore.conf").c_str(), 0, nullptr),
                  0);
        KTRef<KTPropertiesPOSIX> store(made);
        ASSERT_EQ(KTProperties__setInstance(store.get()), 0);
        EXPECT_EQ(KTFork2__getInstallDir(dir, sizeof dir), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(std::string(dir), install);
        }
    }
    ASSERT_EQ(chdir(cwd), 0);

    // A buffer that cannot hold the whole path gives no folder, and is still terminated.
    char tiny[8];
    EXPECT_EQ(KTFork2__getInstallDir(tiny, sizeof tiny), ZR_ENOENT);
    EXPECT_EQ(tiny[sizeof tiny - 1], '\0');

    qbtest::writeFile(tmp / "ktcore.conf", "installdir=" + install + "\n");
    KTPropertiesPOSIX* made = nullptr;
    ASSERT_EQ(KTPropertiesPOSIX__newForFile(&made, (tmp / "ktcore.conf").c_str(), 0, nullptr), 0);
    KTRef<KTPropertiesPOSIX> store(made);
    ASSERT_EQ(KTProperties__setInstance(store.get()), 0);
    ASSERT_EQ(KTFork2__getInstallDir(dir, sizeof dir), 0);
    const std::string helper = std::string(dir) + "/helper";
    const char* argv[] = {helper.c_str(), nullptr};
    LogCapture log(ZRLOG_INFO);
    EXPECT_EQ(KTFork2__run(KTFORK2_RUN_STDOUT, argv, nullptr), 7);
    EXPECT_EQ(log.tagged("CHILD"), std::vector<std::string>{"found " + install + "/helper"});
    KTProperties__setInstance(nullptr);
}

}  // namespace
