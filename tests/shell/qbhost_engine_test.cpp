// The real qbhost program with its engine, headless, against the cloud double: the engine comes
// up behind the local pipe, its control RPC shares a folder and lists it, SIGTERM ends program
// and engine together with exit 0, and the control RPC's "shutdown" ends the program with the
// engine's 123. Neither leaves a socket or a held lock behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "shell/qbhost_options.h"
#include "tests/support/devicecloud.h"
#include "tests/support/qbhostchild.h"
#include "tests/support/testutil.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

class QbhostEngine : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(dir_ / "shared");
        qbtest::writeFile(dir_ / "shared/a.txt", "hello");
    }
    void start() { qbhost_.start(); }
    // Bounded, so that an engine that does not stop fails here with its log instead of hanging
    // the test until the runner's time-out.
    int wait() {
        int status = 0;
        for (int i = 0; i < 6000; ++i) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            usleep(10000);
        }
        ADD_FAILURE() << "qbhost did not exit within 60 s; its log:\n" << log() << output();
        return -1;  // the helper kills it when the test ends
    }
    std::string log() { return qbhost_.log(); }
    std::string output() { return qbhost_.output(); }
    std::string pipePath() { return qbhost_.pipePath(); }
    // The bound only keeps a broken program from hanging the test.
    bool waitFor(const std::function<bool()>& done) {
        for (int i = 0; i < 6000; ++i) {
            if (done()) return true;
            if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return done();
            }
            usleep(10000);
        }
        return false;
    }
    // One control call over the engine's pipe: the whole answer, "" when nobody answered.
    std::string control(const std::string& call) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", pipePath().c_str());
        std::string answer;
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            std::string request = "GET /svc/ktremote/json/" + call +
                                  " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
            if (write(fd, request.data(), request.size()) == ssize_t(request.size())) {
                char buf[4096];
                ssize_t n;
                while ((n = read(fd, buf, sizeof buf)) > 0) answer.append(buf, size_t(n));
            }
        }
        close(fd);
        return answer;
    }
    static bool ok(const std::string& answer) {
        return answer.rfind("HTTP/1.1 200 OK\r\n", 0) == 0 &&
               answer.find("\"error\"") == std::string::npos;
    }
    // Nothing of the instance is left: no socket in the runtime folder, no lock held.
    void expectNothingLeft() {
        EXPECT_FALSE(fs::exists(pipePath()));
        EXPECT_FALSE(fs::exists(dir_ / "run/quillbox/" QBHOST_UI_PIPE));
        EXPECT_FALSE(fs::exists(dir_ / "run/quillbox/" QBHOST_LOCK_NAME));
        int fd = open((dir_ / "engine/ktcore.lock").c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0) << "the data folder is still locked";
        close(fd);
    }
    // Starts qbhost and waits until its engine shares folders.
    void startAndShare() {
        start();
        std::string added;
        ASSERT_TRUE(waitFor([&] {
            added = control("addService?name=Shared&path=" + (dir_ / "shared"));
            return ok(added);
        })) << added
            << log() << output();
        EXPECT_NE(added.find("\"mountpoint\""), std::string::npos) << added;
    }

    qbtest::TempDir dir_{"qbhost_engine"};
    qbtest::DeviceCloud cloud_{dir_};
    qbtest::QbhostChild qbhost_{dir_, cloud_, "qbhosttest", 17};
    pid_t& pid_ = qbhost_.pid;
};

TEST_F(QbhostEngine, ServesThePipeSharesAFolderAndSigtermEndsBoth) {
    startAndShare();
    std::string listed = control("listServices");
    EXPECT_TRUE(ok(listed)) << listed;
    EXPECT_NE(listed.find(dir_ / "shared"), std::string::npos) << listed;
    EXPECT_NE(log().find("Running ktcore on this thread"), std::string::npos);

    kill(pid_, SIGTERM);
    EXPECT_EQ(wait(), 0) << output();
    std::string text = log();
    EXPECT_NE(text.find("Application Shutting down on signal [15]..."), std::string::npos) << text;
    EXPECT_NE(text.find("Application Gracefully exiting (0)..."), std::string::npos) << text;
    EXPECT_EQ(output().find("LeakSanitizer"), std::string::npos) << output();
    expectNothingLeft();
}

// A clean start and stop is not a fault: the listeners closing at the stop and the settings
// that were never there to remove leave no failure line in the log.
TEST_F(QbhostEngine, CleanStartAndStopLogNoAcceptOrRemovalFailure) {
    startAndShare();
    kill(pid_, SIGTERM);
    EXPECT_EQ(wait(), 0) << output();
    const std::string text = log();
    EXPECT_NE(text.find("Application Gracefully exiting (0)..."), std::string::npos) << text;
    for (const char* failure : {"Failed to accept", "Registry removal"})
        EXPECT_EQ(text.find(failure), std::string::npos) << failure << " in:\n" << text;
}

TEST_F(QbhostEngine, ControlShutdownEndsTheProgramWithTheEnginesCode) {
    startAndShare();
    EXPECT_TRUE(ok(control("shutdown")));
    EXPECT_EQ(wait(), 123) << output();
    std::string text = log();
    EXPECT_NE(text.find("The engine stopped (123): quitting"), std::string::npos) << text;
    EXPECT_NE(text.find("Application Gracefully exiting (123)..."), std::string::npos) << text;
    expectNothingLeft();
}

}  // namespace
