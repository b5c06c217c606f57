// Shared helpers of the companion programs' tests: the programs started as real child processes
// with an environment of the test's choosing and their output in a file, bounded waits, kthelper
// answering on its pipe, and the execve trace that shows which programs a child started.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/testutil.h"

extern char** environ;

namespace companions {

// A program of the build, started with argv, our environment plus `extra` ("NAME=value"),
// standard output in `outFile` and standard error in `errFile` (empty: the output file). Killed
// (SIGKILL) and reaped when the object goes, unless it was waited for.
class Program {
  public:
    Program(const std::vector<std::string>& argv, const std::vector<std::string>& extra,
            const std::string& outFile, const std::string& errFile = "")
        : outFile_(outFile) {
        std::vector<std::string> env = extra;
        // The leak checker cannot work under a tracer; the other checks still do.
        if (argv[0] == "strace") env.push_back("ASAN_OPTIONS=detect_leaks=0");
        for (char** e = environ; *e; ++e) {
            std::string entry = *e;
            std::string name = entry.substr(0, entry.find('='));
            bool replaced = false;
            for (const std::string& x : env)
                if (x.compare(0, name.size() + 1, name + "=") == 0) replaced = true;
            if (!replaced) env.push_back(entry);
        }
        std::vector<char*> envp, args;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> copy = argv;
        for (auto& a : copy) args.push_back(a.data());
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        if (errFile.empty())
            posix_spawn_file_actions_adddup2(&actions, 1, 2);
        else
            posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            pid_ = -1;
            ADD_FAILURE() << argv[0] << " could not be started: " << strerror(rc);
        }
    }
    ~Program() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    pid_t pid() const { return pid_; }
    std::string output() const { return qbtest::readFile(outFile_); }
    // The exit code once the program ended within the bound (60 s), -1 for a death by signal,
    // -2 when it still runs (then it is left running).
    int wait() {
        int status = 0;
        for (int i = 0; i < 6000 && pid_ > 0; ++i) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            usleep(10000);
        }
        return -2;
    }
    void signal(int sig) {
        if (pid_ > 0) kill(pid_, sig);
    }
    // For a program started under strace: signals the traced program itself (the tracer ends
    // when it does). False when it was not found.
    bool signalTraced(int sig) {
        std::string children = qbtest::readFile("/proc/" + std::to_string(pid_) + "/task/" +
                                                std::to_string(pid_) + "/children");
        int child = atoi(children.c_str());
        return child > 0 && kill(child, sig) == 0;
    }

  private:
    std::string outFile_;
    pid_t pid_ = -1;
};

// Polls `done` every 10 ms; false when it did not hold within 60 s. The bound only keeps a
// broken program from hanging the test.
inline bool waitUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 6000; ++i) {
        if (done()) return true;
        usleep(10000);
    }
    return done();
}

// Waits (bounded) until the kthelper behind the pipe at `pipePath` answers "getVersion".
inline bool kthelperAnswers(const std::string& pipePath) {
    return waitUntil([&] {
        return qbtest::pipeGet(pipePath, "/svc/kthelper/json/getVersion")
                   .rfind("HTTP/1.1 200 OK", 0) == 0;
    });
}

// Whether strace can trace here (installed, and ptrace allowed).
inline bool straceWorks() {
    pid_t pid = -1;
    const char* argv[] = {"strace", "-f", "-qq", "-e", "trace=none", "true", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawnp(&pid, "strace", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    return rc == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// The argv prefix that traces every execve of a program and its children into `traceFile`.
inline std::vector<std::string> straced(const std::string& traceFile,
                                        std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"strace", "-f", "-qq", "-e", "trace=execve", "-o", traceFile});
    return argv;
}

// The programs a trace shows started (the first argument of each successful execve).
inline std::vector<std::string> startedPrograms(const std::string& traceFile) {
    std::vector<std::string> programs;
    std::string text = qbtest::readFile(traceFile);
    size_t at = 0;
    while ((at = text.find("execve(\"", at)) != std::string::npos) {
        at += 8;
        size_t end = text.find('"', at);
        size_t line = text.find('\n', at);
        std::string rest = text.substr(at, line - at);
        if (rest.find("= -1") == std::string::npos) programs.push_back(text.substr(at, end - at));
    }
    return programs;
}

// True for a program that is a shell.
inline bool isShell(const std::string& program) {
    std::string base = program.substr(program.rfind('/') + 1);
    for (const char* shell : {"sh", "bash", "dash", "zsh", "ksh", "busybox"})
        if (base == shell) return true;
    return false;
}

}  // namespace companions
