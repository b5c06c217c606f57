// Test helper of the shell tests: the real qbhost program, headless, in a folder of its own (its
// settings, data and runtime folders) against the cloud double: start it, call its control RPC
// over the engine's pipe, wait for it (bounded), read its log.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "shell/qbhost_options.h"
#include "tests/support/devicecloud.h"
#include "tests/support/testutil.h"

extern char** environ;

namespace qbhosttest {

namespace fs = std::filesystem;

class QbhostEngine : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(dir_ / "bin");
        fs::create_directories(dir_ / "etc/certs");
        fs::create_directories(dir_ / "config/quillbox/SOFTWARE/Quillbox");
        fs::copy_file(dir_ / "ca.pem", dir_ / "etc/certs/ca.pem");
        qbtest::runChild({"openssl", "rehash", dir_ / "etc/certs"});
        cloud_.table(R"({"checkin": {"answer": {"period": "60000"}}})");
        std::string endpoint = cloud_.endpoint();
        std::string api = endpoint.substr(0, endpoint.rfind('/')) + "/api";
        // The double is trusted through the certificates folder beside the install folder.
        qbtest::writeFile(dir_ / "config/quillbox/SOFTWARE/Quillbox/ktcore.key",
                          "installdir=" + (dir_ / "bin") + "\ndatadir=" + (dir_ / "engine") +
                              "\nsvcurl=" + api + "\nsvcurlcrypto=" + endpoint +
                              "\nsysfp=qbhosttest\ncryptokey_first_ms=1\nlogseverity=17\n");
        fs::create_directories(dir_ / "shared");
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
        std::vector<std::string> env = {
            "XDG_RUNTIME_DIR=" + home + "/run", "XDG_DATA_HOME=" + home + "/data",
            "XDG_CONFIG_HOME=" + home + "/config", "HOME=" + home, "PATH=/usr/bin:/bin"};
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
    pid_t pid_ = -1;
};

}  // namespace qbhosttest
