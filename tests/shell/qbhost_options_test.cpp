// qbhost's option table, and the single instance across real qbhost processes: a second start
// hands "open" to the first and exits 123, --shutdown makes the first quit, SIGTERM ends it
// cleanly, and the lock of a killed instance does not block the next.
#include "shell/qbhost_options.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/testutil.h"

extern char** environ;

namespace {

using qbtest::TempDir;

TEST(QbhostOptions, TableOfCommandLines) {
    struct Case {
        std::vector<const char*> args;
        QBHostAction action;
        bool hidden;
        const char* uipath;
        const char* signinpath;
    } cases[] = {
        {{}, QBHOST_RUN, false, "", ""},
        {{"--version"}, QBHOST_VERSION_LONG, false, "", ""},
        {{"--ver"}, QBHOST_VERSION_SHORT, false, "", ""},
        {{"--shutdown"}, QBHOST_SHUTDOWN, false, "", ""},
        {{"--runnonelevated"}, QBHOST_RUN_NONELEVATED, false, "", ""},
        {{"--unregisterDevice"}, QBHOST_UNREGISTER_DEVICE, false, "", ""},
        {{"plain", "--starthidden"}, QBHOST_RUN, true, "", ""},
        {{"--bogus", "-x", "--starthidden"}, QBHOST_RUN, true, "", ""},
        {{"--ver", "--version"}, QBHOST_VERSION_SHORT, false, "", ""},
        {{"--uipath", "http://a/", "--signinpath", "res://s"},
         QBHOST_RUN,
         false,
         "http://a/",
         "res://s"},
        {{"--starthidden", "--uipath"}, QBHOST_RUN, true, "", ""},
        {{"-version", "version"}, QBHOST_RUN, false, "", ""},
    };
    for (const Case& c : cases) {
        std::vector<const char*> argv = {"qbhost"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        QBHostOptions o = qbhost_parseOptions(int(argv.size()), argv.data());
        std::string label = argv.size() > 1 ? argv[1] : "(none)";
        EXPECT_EQ(o.action, c.action) << label;
        EXPECT_EQ(o.startHidden, c.hidden) << label;
        EXPECT_EQ(o.uipath, c.uipath) << label;
        EXPECT_EQ(o.signinpath, c.signinpath) << label;
    }
}

// A qbhost process with its own per-user folders and no display.
class Qbhost {
  public:
    Qbhost(const TempDir& home, const std::vector<std::string>& args, const std::string& out)
        : home_(home.path()) {
        // The engine's data folder in the test's home, and a cloud on a loopback port nobody
        // serves: the engine waits for it until the stop.
        std::string key = home_ + "/config/quillbox/SOFTWARE/Quillbox/ktcore.key";
        if (access(key.c_str(), F_OK) != 0) {
            std::filesystem::create_directories(home_ + "/config/quillbox/SOFTWARE/Quillbox");
            qbtest::writeFile(key, "datadir=" + home_ +
                                       "/engine\n"
                                       "svcurl=https://127.0.0.1:1/svc/api\n"
                                       "svcurlcrypto=https://127.0.0.1:1/svc/xconnect\n");
        }
        std::vector<std::string> env = {
            "XDG_RUNTIME_DIR=" + home_ + "/run", "XDG_DATA_HOME=" + home_ + "/data",
            "XDG_CONFIG_HOME=" + home_ + "/config", "HOME=" + home_, "PATH=/usr/bin:/bin"};
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> all = {QBHOST_PROGRAM};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Qbhost() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // The exit code (-1 after a signal).
    int wait() {
        int status = 0;
        EXPECT_EQ(waitpid(pid_, &status, 0), pid_);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    void signal(int sig) { kill(pid_, sig); }

  private:
    std::string home_;
    pid_t pid_ = -1;
};

class QbhostInstance : public ::testing::Test {
  protected:
    std::string socketPath() { return home_ / "run/quillbox/" QBHOST_UI_PIPE; }
    std::string lockPath() { return home_ / "run/quillbox/" QBHOST_LOCK_NAME; }
    std::string log() { return qbtest::readFile(home_ / "data/Quillbox/qbhost.log"); }
    // Waits until the first instance listens (or the log holds `text`); the bound only keeps a
    // broken program from hanging the test.
    bool waitFor(const std::function<bool()>& done) {
        for (int i = 0; i < 3000; ++i) {
            if (done()) return true;
            usleep(10000);
        }
        return false;
    }
    // True when a live instance takes a connection on the socket (an empty one is ignored).
    bool accepts() {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sun = {};
        sun.sun_family = AF_UNIX;
        snprintf(sun.sun_path, sizeof sun.sun_path, "%s", socketPath().c_str());
        bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun) == 0;
        close(fd);
        return ok;
    }
    bool listening() {
        return waitFor([&] { return access(socketPath().c_str(), F_OK) == 0; });
    }
    TempDir home_{"qbhost"};
};

TEST_F(QbhostInstance, SecondStartOpensTheFirstAndShutdownQuitsIt) {
    Qbhost first(home_, {"--starthidden"}, home_ / "first.out");
    ASSERT_TRUE(listening());
    // The file appears at bind and gets its mode a moment later (its private folder keeps
    // others out meanwhile).
    EXPECT_TRUE(waitFor([&] {
        struct stat st;
        return stat(socketPath().c_str(), &st) == 0 && (st.st_mode & 0777) == 0600u;
    }));

    Qbhost second(home_, {}, home_ / "second.out");
    EXPECT_EQ(second.wait(), 123);
    EXPECT_EQ(qbtest::readFile(home_ / "second.out"), "ktcore is already running!\n");
    EXPECT_TRUE(waitFor([&] { return log().find("Open requested") != std::string::npos; }));

    Qbhost shutdown(home_, {"--shutdown"}, home_ / "shutdown.out");
    EXPECT_EQ(shutdown.wait(), 0);
    EXPECT_EQ(first.wait(), 0);
    EXPECT_NE(access(socketPath().c_str(), F_OK), 0);
    EXPECT_NE(access(lockPath().c_str(), F_OK), 0);
    std::string text = log();
    EXPECT_NE(text.find("Application Started [VERSION '1.2.0.6' 'WIN32 RARAZUV - 4.5.5.26']"),
              std::string::npos);
    EXPECT_NE(text.find("No display: running the engine headless"), std::string::npos);
    EXPECT_NE(text.find("Application Gracefully exiting (0)..."), std::string::npos);
}

TEST_F(QbhostInstance, SigtermEndsCleanlyAndShutdownWithoutInstanceDoesNothing) {
    Qbhost alone(home_, {"--shutdown"}, home_ / "alone.out");
    EXPECT_EQ(alone.wait(), 0);
    EXPECT_NE(access((home_ / "data/Quillbox/qbhost.log").c_str(), F_OK), 0);

    Qbhost first(home_, {}, home_ / "first.out");
    ASSERT_TRUE(listening());
    first.signal(SIGTERM);
    EXPECT_EQ(first.wait(), 0);
    EXPECT_NE(access(socketPath().c_str(), F_OK), 0);
    EXPECT_NE(access(lockPath().c_str(), F_OK), 0);
    EXPECT_NE(log().find("Application Gracefully exiting (0)..."), std::string::npos);
}

TEST_F(QbhostInstance, LockOfAKilledInstanceDoesNotBlockTheNext) {
    {
        Qbhost first(home_, {}, home_ / "first.out");
        ASSERT_TRUE(listening());
        first.signal(SIGKILL);
        EXPECT_EQ(first.wait(), -1);
    }
    ASSERT_EQ(access(lockPath().c_str(), F_OK), 0) << "a killed instance leaves its files";
    EXPECT_FALSE(accepts()) << "the dead instance's socket takes no one";
    Qbhost next(home_, {}, home_ / "next.out");
    // It listens once it took the lock and put a socket of its own in place of the dead one.
    ASSERT_TRUE(waitFor([&] { return accepts(); }));
    Qbhost shutdown(home_, {"--shutdown"}, home_ / "shutdown.out");
    EXPECT_EQ(shutdown.wait(), 0);
    EXPECT_EQ(next.wait(), 0);
    EXPECT_NE(access(lockPath().c_str(), F_OK), 0);
}

TEST_F(QbhostInstance, VersionOptionsPrint) {
    Qbhost ver(home_, {"--ver"}, home_ / "ver.out");
    EXPECT_EQ(ver.wait(), 0);
    EXPECT_EQ(qbtest::readFile(home_ / "ver.out"), "1.2.0.6\n");
    Qbhost version(home_, {"--version"}, home_ / "version.out");
    EXPECT_EQ(version.wait(), 0);
    EXPECT_EQ(qbtest::readFile(home_ / "version.out"),
              "Version:    1.2.0.6 [4.5.5.26]\nBuild Date: Feb 11 2015 15:07:09\n");
}

}  // namespace
