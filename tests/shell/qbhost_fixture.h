// Test helper of the shell tests: the real qbhost program, headless, in a folder of its own (its
// settings, data and runtime folders) against the cloud double: start it, call its control RPC
// over the engine's pipe, wait for it (bounded), read its log.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "shell/qbhost_options.h"
#include "tests/support/devicecloud.h"
#include "tests/support/qbhosthome.h"
#include "tests/support/testutil.h"

extern char** environ;

namespace qbhosttest {

namespace fs = std::filesystem;

class QbhostEngine : public ::testing::Test {
  protected:
    void SetUp() override {
        qbtest::prepareQbhostHome(dir_, cloud_, "qbhosttest", "logseverity=17\n");
        qbtest::writeFile(dir_ / "shared/a.txt", "hello");
    }
    void TearDown() override {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    void start() {
        std::string home = dir_.path();
        std::vector<std::string> env = qbtest::qbhostEnvironment(home);
        env.push_back("PATH=/usr/bin:/bin");
        for (char** e = environ; *e; ++e)
            if (strncmp(*e, "ASAN_OPTIONS=", 13) == 0 || strncmp(*e, "UBSAN_OPTIONS=", 14) == 0)
                env.push_back(*e);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string program = QBHOST_PROGRAM;
        std::string out = home + "/qbhost.out";
        std::vector<char*> argv = {program.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        ASSERT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
    }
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
        return -1;  // TearDown kills it
    }
    std::string log() { return qbtest::readFile(dir_ / "data/Quillbox/qbhost.log"); }
    std::string output() { return qbtest::readFile(dir_ / "qbhost.out"); }
    std::string pipePath() { return dir_ / "run/quillbox/xxjktcore"; }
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
        return qbtest::pipeGet(pipePath(), "/svc/ktremote/json/" + call);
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
    pid_t pid_ = -1;
};

}  // namespace qbhosttest
