// Test helper: the engine as a child process (the engine driver of tests/client/ktcore, built
//   into QB_ENGINE_DRIVER), its merged output read by a thread so that a test can wait for lines.
// Threads: one test thread; the reader thread only appends output under the object's lock.
// Ownership: the child is killed and reaped when the object goes, unless wait() reaped it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace qbtest {

// One engine process; its merged output is read by a thread so the test can wait for lines.
class EngineProcess {
  public:
    // Runs `program` (the engine driver of tests/client/ktcore) with the property file `conf` and
    // `env` added to this process's environment.
    EngineProcess(const std::string& conf, const std::vector<std::string>& env,
                  const std::string& program = QB_ENGINE_DRIVER) {
        int fds[2];
        EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
        std::vector<std::string> envText(env);
        for (char** e = environ; *e; ++e) envText.push_back(*e);
        std::vector<char*> envp;
        for (auto& e : envText) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<char*> argv = {const_cast<char*>(program.c_str()),
                                   const_cast<char*>(conf.c_str()), nullptr};
        EXPECT_EQ(posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()),
                  0);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        reader_ = std::thread([this, fd = fds[0]] {
            char buf[4096];
            ssize_t n;
            while ((n = read(fd, buf, sizeof buf)) > 0) {
                std::lock_guard<std::mutex> lock(mutex_);
                output_.append(buf, size_t(n));
                cond_.notify_all();
            }
            close(fd);
            std::lock_guard<std::mutex> lock(mutex_);
            ended_ = true;
            cond_.notify_all();
        });
    }
    ~EngineProcess() {
        if (pid_ > 0 && status_ < 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (reader_.joinable()) reader_.join();
    }

    // Blocks until a line holding `text` arrived (true) or the output ended (false).
    bool waitFor(const std::string& text) {
        std::unique_lock<std::mutex> lock(mutex_);
        cond_.wait(lock, [&] { return output_.find(text) != std::string::npos || ended_; });
        return output_.find(text) != std::string::npos;
    }
    // The rest of the line after the first `text`.
    std::string after(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t at = output_.find(text);
        if (at == std::string::npos) return "";
        size_t end = output_.find('\n', at);
        return output_.substr(at + text.size(), end - at - text.size());
    }
    std::string output() {
        std::lock_guard<std::mutex> lock(mutex_);
        return output_;
    }
    void signal(int number) { kill(pid_, number); }
    // The exit status after the output ended.
    int wait() {
        if (status_ < 0) {
            int status = 0;
            waitpid(pid_, &status, 0);
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (reader_.joinable()) reader_.join();
        return status_;
    }

  private:
    pid_t pid_ = -1;
    int status_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable cond_;
    std::string output_;
    bool ended_ = false;
};

}  // namespace qbtest
