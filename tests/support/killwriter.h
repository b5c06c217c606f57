// Test helper: kill -9 a writer in the middle of its writes, for tests that a store survives a
//   crash with a complete file (the old one or the new one, never a torn one).
// Threads: forks; only the calling thread lives on in the child, so no other thread of the test
//   may hold a lock the child's writes need (stop the event bus first, for instance).
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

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

}  // namespace qbtest
