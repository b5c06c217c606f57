// Test helper of the shell tests: the real qbhost program, headless, in a folder of its own (its
// settings, data and runtime folders) against the cloud double: start it, call its control RPC
// over the engine's pipe, wait for it (bounded), read its log.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "shell/qbhost_options.h"
#include "tests/support/devicecloud.h"
#include "tests/support/qbhostchild.h"
#include "tests/support/testutil.h"

namespace qbhosttest {

namespace fs = std::filesystem;

class QbhostEngine : public ::testing::Test {
  protected:
    void SetUp() override { qbtest::writeFile(dir_ / "shared/a.txt", "hello"); }

    void start() { qbhost_.start(); }
    // Bounded, so that an engine that does not stop fails here with its log instead of hanging
    // the test until the runner's time-out.
    int wait() {
        int status = 0;
        for (int i = 0; i < 18000; ++i) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            usleep(10000);
        }
        ADD_FAILURE() << "qbhost did not exit within 180 s; its log:\n" << log() << output();
        return -1;  // TearDown kills it
    }
    std::string log() { return qbhost_.log(); }
    std::string output() { return qbhost_.output(); }
    std::string pipePath() { return qbhost_.pipePath(); }
    // The bound (180 s) only keeps a broken program from hanging the test: a sanitized engine on
    // a loaded machine may take most of a minute over a start.
    bool waitFor(const std::function<bool()>& done) {
        for (int i = 0; i < 18000; ++i) {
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
    qbtest::QbhostChild qbhost_{dir_, cloud_, "qbhosttest", 17};  // kills a left-over run
    pid_t& pid_ = qbhost_.pid;
};

}  // namespace qbhosttest
