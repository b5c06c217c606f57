// ktsentry: the command-line splitter and the restart pacing by table, and the real program
// watching real children: a child killed with SIGKILL is started again, exit code 123 ends the
// watch, a first command line that cannot start gives way to the next, children that die at
// once are not restarted in a tight loop, and no child is started through a shell.
#include "client/ktsentry/ktsentry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "runtime/zrerror.h"
#include "runtime/zrthread.h"
#include "tests/companions/companions.h"

namespace {

using Words = std::vector<std::string>;

TEST(KtsentrySplit, WordsOfACommandLine) {
    struct Case {
        const char* line;
        int rc;
        Words words;
    } cases[] = {
        {"qbhost", 0, {"qbhost"}},
        {"  qbhost   --run\t-x ", 0, {"qbhost", "--run", "-x"}},
        {"\"/opt/Quill box/qbhost\" a", 0, {"/opt/Quill box/qbhost", "a"}},
        {"a\"b c\"d", 0, {"ab cd"}},
        {"prog \"\"", 0, {"prog", ""}},
        {"prog \\\"quoted\\\"", 0, {"prog", "\"quoted\""}},
        {"prog a\\\\b", 0, {"prog", "a\\b"}},
        {"prog a\\b", 0, {"prog", "a\\b"}},
        // Nothing a shell would read is special here.
        {"prog $HOME;rm *|x>y", 0, {"prog", "$HOME;rm", "*|x>y"}},
        {"prog 'single quoted'", 0, {"prog", "'single", "quoted'"}},
        {"prog \"open", ZR_EINVAL, {}},
        {"", ZR_EINVAL, {}},
        {"   \t ", ZR_EINVAL, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Words words = {"left over"};
        EXPECT_EQ(ktsentry__splitCommandLine(c.line, &words), c.rc);
        EXPECT_EQ(words, c.words);
    }
    Words words;
    EXPECT_EQ(ktsentry__splitCommandLine(nullptr, &words), ZR_EINVAL);
}

TEST(KtsentryPacing, QuickDeathsBackOffAndALongLifeResets) {
    KTSentryPacing pacing;
    pacing.quickLifeMs = 1000;
    pacing.firstDelayMs = 100;
    pacing.maxDelayMs = 700;
    struct Step {
        long long livedMs;
        int delayMs;
    } steps[] = {
        {5000, 0}, {10, 0},   {10, 100}, {999, 200}, {10, 400},
        {10, 700}, {10, 700}, {1000, 0}, {10, 0},    {10, 100},
    };
    int quickDeaths = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.livedMs);
        EXPECT_EQ(ktsentry__restartDelay(pacing, s.livedMs, &quickDeaths), s.delayMs);
    }
}

class KtsentryProgram : public ::testing::Test {
  protected:
    std::unique_ptr<companions::Program> start(const std::vector<std::string>& lines,
                                               bool traced = false) {
        std::vector<std::string> argv = {KTSENTRY_PROGRAM};
        argv.insert(argv.end(), lines.begin(), lines.end());
        if (traced) argv = companions::straced(dir_ / "trace", argv);
        return std::make_unique<companions::Program>(argv, std::vector<std::string>{},
                                                     dir_ / "out");
    }
    // A python child that appends its pid to `file` and then runs `then`.
    std::string child(const std::string& file, const std::string& then) {
        return "python3 -c \"import os,sys,time; open('" + file +
               "','a').write(str(os.getpid())+'\\\\n'); " + then + "\"";
    }
    std::vector<int> pids(const std::string& file) {
        std::vector<int> out;
        std::istringstream in(qbtest::readFile(file));
        for (int pid; in >> pid;) out.push_back(pid);
        return out;
    }
    static size_t count(const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }
    void TearDown() override {
        // Children live in process groups of their own: end whatever the watch left running.
        for (int pid : pids(dir_ / "pids")) kill(pid, SIGKILL);
    }

    qbtest::TempDir dir_{"ktsentry"};
};

TEST_F(KtsentryProgram, NoCommandLineExitsOne) {
    auto sentry = start({});
    EXPECT_EQ(sentry->wait(), 1);
    EXPECT_NE(sentry->output().find("--- Command line \""), std::string::npos);
}

TEST_F(KtsentryProgram, AFirstLineThatCannotStartGivesWayAndExit123EndsTheWatch) {
    const std::string missing = dir_ / "no-such-program --flag";
    auto sentry = start({missing, child(dir_ / "pids", "sys.exit(123)")}, true);
    EXPECT_EQ(sentry->wait(), 0) << sentry->output();
    const std::string out = sentry->output();
    EXPECT_NE(out.find("Spawning '" + missing + "'..."), std::string::npos) << out;
    EXPECT_NE(out.find("  -- Failed to spawn '" + missing + "': "), std::string::npos) << out;
    EXPECT_NE(out.find("PROCESS EXITED: 123\n - Graceful shutdown\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Respawning"), std::string::npos) << out;
    EXPECT_EQ(pids(dir_ / "pids").size(), 1u);
    if (!companions::straceWorks()) GTEST_SKIP() << "strace cannot trace here";
    std::vector<std::string> started = companions::startedPrograms(dir_ / "trace");
    EXPECT_FALSE(started.empty());
    for (const std::string& program : started)
        EXPECT_FALSE(companions::isShell(program)) << program;
}

TEST_F(KtsentryProgram, AChildKilledWithSigkillIsStartedAgain) {
    auto sentry = start({child(dir_ / "pids", "time.sleep(600)")});
    ASSERT_TRUE(companions::waitUntil([&] { return pids(dir_ / "pids").size() == 1; }))
        << sentry->output();
    kill(pids(dir_ / "pids")[0], SIGKILL);
    ASSERT_TRUE(companions::waitUntil([&] { return pids(dir_ / "pids").size() == 2; }))
        << sentry->output();
    const std::string out = sentry->output();
    EXPECT_NE(out.find("PROCESS EXITED: 255\nRespawning '"), std::string::npos) << out;
    std::vector<int> both = pids(dir_ / "pids");
    EXPECT_NE(both[0], both[1]);
    EXPECT_EQ(kill(both[1], 0), 0) << "the new child runs";
}

// A child that ends at once with code 0 is started again and again, but not in a tight loop:
// the restarts seen in a window stay within what the back-off allows for its length (a slow
// machine sees fewer, never more; without the back-off there would be hundreds).
TEST_F(KtsentryProgram, ChildrenThatDieAtOnceAreRestartedWithoutSpinning) {
    const int64_t started = zrtime__getTicks();
    auto sentry = start({"true"});
    ASSERT_TRUE(companions::waitUntil([&] {
        return count(sentry->output(), "Respawning 'true'...") >= 4;
    })) << sentry->output();
    sentry->signal(SIGKILL);
    sentry->wait();
    const double elapsedMs = double(zrtime__getTicks() - started);
    const size_t restarts = count(sentry->output(), "Respawning 'true'...");
    // Quick deaths are restarted after 0, 250, 500, 1000 ... ms: within t ms at most
    // 2 + log2(t / 250 + 1) restarts; one more for the line being written as we looked.
    const double allowed = 3 + std::log2(elapsedMs / 250 + 1);
    EXPECT_LE(double(restarts), allowed) << "in " << elapsedMs << " ms:\n" << sentry->output();
    EXPECT_NE(sentry->output().find("PROCESS EXITED: 0\nRespawning 'true'..."), std::string::npos);
}

}  // namespace
