// A peer program run as a child process for the length of a test: it prints its port on its first
// line of output; the child is ended (SIGTERM, then reaped) when the object goes.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/testutil.h"

extern char** environ;

namespace qbtest {

class ChildPeer {
  public:
    explicit ChildPeer(const std::vector<std::string>& args) {
        int fds[2], in[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        if (pipe2(in, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        // The child's standard input stays open while this process lives: a test that dies
        // leaves no peer behind.
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        close(in[0]);
        in_ = in[1];
        if (rc != 0) {
            pid_ = -1;
            close(fds[0]);
            ADD_FAILURE() << args[0] << " could not be started";
            return;
        }
        std::string line;
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
        out_ = fds[0];
        port_ = atoi(line.c_str());
        EXPECT_GT(port_, 0) << "peer printed no port: '" << line << "'";
    }
    ~ChildPeer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            // A peer that ignores SIGTERM is stopped for good after a while.
            for (int i = 0; i < 500 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(10000);
            if (waitpid(pid_, &status, WNOHANG) == 0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
            }
        }
        if (out_ >= 0) close(out_);
        if (in_ >= 0) close(in_);
    }
    ChildPeer(const ChildPeer&) = delete;
    ChildPeer& operator=(const ChildPeer&) = delete;

    int port() const { return port_; }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    int in_ = -1;
    int port_ = 0;
};

}  // namespace qbtest
