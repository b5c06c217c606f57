// Test helpers: kill -9 a writer in the middle of its writes, for tests that a store survives a
//   crash with a complete file (the old one or the new one, never a torn one).
// Threads: forks; only the calling thread lives on in the child, so no other thread of the test
//   may hold a lock the child's writes need (stop the event bus first, for instance).
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

extern char** environ;

namespace qbtest {

// Runs writeGeneration(0), writeGeneration(1), ... in a child process without end; a non-zero
// answer ends the child with that status. Once generation `killAfter` is written, the parent
// kills the child with SIGKILL, wherever in its following writes it is, and waits for it.
// Success when the child died of the signal (it never stopped on its own).
inline ::testing::AssertionResult killWriterMidway(int killAfter,
                                                   const std::function<int(int)>& writeGeneration) {
    int ready[2];
    if (pipe(ready) != 0) return ::testing::AssertionFailure() << "pipe failed";
    const pid_t pid = fork();
    if (pid < 0) return ::testing::AssertionFailure() << "fork failed";
    if (pid == 0) {
        close(ready[0]);
        for (int gen = 0;; ++gen) {
            const int rc = writeGeneration(gen);
            if (rc != 0) _exit(rc > 0 && rc < 256 ? rc : 3);
            if (gen == killAfter && write(ready[1], "x", 1) != 1) _exit(4);
        }
    }
    close(ready[1]);
    char c;
    const bool reached = read(ready[0], &c, 1) == 1;
    close(ready[0]);
    if (reached) kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "the writer ended by itself with status " << WEXITSTATUS(status);
}

// Starts the program args[0] with args and, once its standard output holds `line` (where the
// child waits inside its writes), kills it with SIGKILL and waits for it. Success when it died of
// the signal; a failure when it ended before saying `line`.
inline ::testing::AssertionResult killChildAtLine(std::vector<std::string> args,
                                                  const std::string& line) {
    int out[2];
    if (pipe(out) != 0) return ::testing::AssertionFailure() << "pipe failed";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (spawned != 0) {
        close(out[0]);
        return ::testing::AssertionFailure() << "could not start " << args[0];
    }
    std::string seen;
    char buf[4096];
    while (seen.find(line) == std::string::npos) {
        const ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        seen.append(buf, size_t(n));
    }
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    close(out[0]);
    if (seen.find(line) == std::string::npos)
        return ::testing::AssertionFailure() << "the child ended early: " << seen;
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the child was not killed: status " << status;
}

}  // namespace qbtest
