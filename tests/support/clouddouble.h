// Test helper: runs a program of the cloud-service double (tests/fixtures/cloud/) as a child
//   process on a loopback port of its own choosing, for tests of the node's cloud connection.
// The program's side: it listens on port 0 of 127.0.0.1, writes the port it got as the first line
//   of its standard output, and serves until it receives SIGTERM.
// Threads: one test thread owns the object. Ownership: the child lives as long as the object;
//   the destructor stops it (SIGTERM, then SIGKILL when it does not go) and reaps it.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/testutil.h"

namespace qbtest {

class CloudDouble {
  public:
    // Starts `python3 tests/fixtures/cloud/<program> <args...>` and reads its port. A program that
    // cannot start, or ends before it writes a port, fails the current test and leaves port() 0.
    explicit CloudDouble(const std::string& program, const std::vector<std::string>& args = {}) {
        std::vector<std::string> argv = {"python3", fixturePath("cloud/" + program)};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> cargv;
        for (auto& a : argv) cargv.push_back(a.data());
        cargv.push_back(nullptr);
        // Unbuffered, so that the port line arrives before the program blocks in its loop.
        std::vector<std::string> env = {"PYTHONUNBUFFERED=1"};
        for (char** e = environ; *e; ++e) env.push_back(*e);
        std::vector<char*> cenv;
        for (auto& e : env) cenv.push_back(e.data());
        cenv.push_back(nullptr);

        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe for " << program;
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        const int rc = posix_spawnp(&pid_, "python3", &actions, nullptr, cargv.data(), cenv.data());
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        if (rc != 0) {
            pid_ = -1;
            close(out[0]);
            ADD_FAILURE() << program << " could not be started";
            return;
        }
        stdout_ = out[0];
        const std::string line = readLine();
        port_ = atoi(line.c_str());
        if (port_ <= 0 || port_ > 65535) {
            ADD_FAILURE() << program << " wrote no port, but '" << line << "'";
            port_ = 0;
        }
    }
    ~CloudDouble() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            // A program that ignores SIGTERM is stopped for good after a while.
            for (int i = 0; i < 500 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(10000);
            if (waitpid(pid_, &status, WNOHANG) == 0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
            }
        }
        if (stdout_ >= 0) close(stdout_);
    }
    CloudDouble(const CloudDouble&) = delete;
    CloudDouble& operator=(const CloudDouble&) = delete;

    int port() const { return port_; }
    std::string url(const std::string& path = "/") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    // The program's next line of standard output (without its newline); empty at its end.
    std::string readLine() {
        std::string line;
        char c;
        for (;;) {
            pollfd p = {stdout_, POLLIN, 0};
            // The bound keeps a stuck program from hanging the suite; it times nothing.
            if (poll(&p, 1, 30000) != 1 || read(stdout_, &c, 1) != 1 || c == '\n') break;
            line += c;
        }
        return line;
    }

  private:
    pid_t pid_ = -1;
    int stdout_ = -1;
    int port_ = 0;
};

}  // namespace qbtest
