// Child processes: posix_spawn with an argument vector, pipes, process groups, waits.
#include "runtime/zrchild.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/zrerror.h"
#include "runtime/zrlog.h"
#include "runtime/zrthread.h"

extern char** environ;

namespace {

const char* const kTag = "FORK2";

bool isExecutableFile(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode) && access(path, X_OK) == 0;
}

int copyOut(const std::string& text, char* out, size_t room) {
    if (text.size() + 1 > room) return ZR_EINVAL;
    memcpy(out, text.c_str(), text.size() + 1);
    return 0;
}

// A peer that closed its end must answer -10 on write, not end the process.
void ignoreSigpipe() {
    struct sigaction old;
    if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL)
        signal(SIGPIPE, SIG_IGN);
}

void closePair(int pair[2]) {
    for (int i = 0; i < 2; ++i) {
        if (pair[i] >= 0) close(pair[i]);
        pair[i] = -1;
    }
}

// One posix_spawn, run on a thread of its own for a child of low priority.
struct SpawnCall {
    const char* program;
    const posix_spawn_file_actions_t* actions;
    const posix_spawnattr_t* attr;
    char* const* argv;
    int nice;  // kKeepNice: the caller's
    pid_t child = -1;
    int error = 0;
};

const int kKeepNice = INT_MIN;

// A nice value belongs to a thread, and a new process starts with its parent thread's: started
// from a short-lived thread given the value, the child has it before its first instruction.
// Given it after its start, it could already have started threads that keep the old value.
void* spawnWith(void* arg) {
    auto* call = static_cast<SpawnCall*>(arg);
    // Raising one's own nice value needs no privilege; a value below ours that we may not take
    // leaves the child at ours, the nearest it can have.
    if (call->nice != kKeepNice && setpriority(PRIO_PROCESS, 0, call->nice) != 0 &&
        errno != EACCES && errno != EPERM) {
        call->error = errno ? errno : EPERM;
        return nullptr;
    }
    call->error =
        posix_spawn(&call->child, call->program, call->actions, call->attr, call->argv, environ);
    return nullptr;
}

}  // namespace

int zrchild__getProgramDir(char* out, size_t room) {
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ZR_EUNSPEC;
    path[n] = '\0';
    char* slash = strrchr(path, '/');
    if (!slash) return ZR_EUNSPEC;
    *slash = '\0';
    return copyOut(path[0] ? path : "/", out, room);
}

int zrchild__findProgram(const char* name, const char* installDir, char* out, size_t room) {
    if (!name || !*name || !out) return ZR_EINVAL;
    if (strchr(name, '/')) return copyOut(name, out, room);
    if (installDir && *installDir) {
        std::string candidate = std::string(installDir) + "/" + name;
        if (isExecutableFile(candidate.c_str())) return copyOut(candidate, out, room);
    }
    const char* path = getenv("PATH");
    if (!path) path = "/usr/local/bin:/usr/bin:/bin";
    // Empty and relative entries would mean the current folder: they are skipped.
    for (const char* p = path; *p;) {
        const char* end = strchr(p, ':');
        size_t len = end ? size_t(end - p) : strlen(p);
        if (len > 0 && p[0] == '/') {
            std::string candidate = std::string(p, len) + "/" + name;
            if (isExecutableFile(candidate.c_str())) return copyOut(candidate, out, room);
        }
        if (!end) break;
        p = end + 1;
    }
    return ZR_ENOENT;
}

namespace {

int spawnAt(const char* const* argv, unsigned pipes, int nice, int* pid, int fds[3]) {
    for (int i = 0; fds && i < 3; ++i) fds[i] = -1;
    if (!argv || !argv[0] || !pid || !fds) return ZR_EINVAL;
    if ((pipes & ZRCHILD_STDERR_TO_STDOUT) && (pipes & ZRCHILD_PIPE_STDERR)) return ZR_EINVAL;
    // The kernel's limit for arguments and environment together; the vector is never cut.
    size_t total = 0;
    for (int i = 0; argv[i]; ++i) total += strlen(argv[i]) + 1 + sizeof(char*);
    for (char** e = environ; e && *e; ++e) total += strlen(*e) + 1 + sizeof(char*);
    long argMax = sysconf(_SC_ARG_MAX);
    if (argMax > 0 && total >= size_t(argMax)) {
        zrlog__print(kTag, ZRLOG_ERROR, "  +++ Argument vector of %zu bytes passes the limit %ld\n",
                     total, argMax);
        return ZR_EINVAL;
    }
    char dir[PATH_MAX] = "";
    zrchild__getProgramDir(dir, sizeof dir);
    char program[PATH_MAX];
    int rc = zrchild__findProgram(argv[0], dir, program, sizeof program);
    if (rc != 0) {
        zrlog__print(kTag, ZRLOG_ERROR, "  +++ Program not found: '%s'\n", argv[0]);
        return rc;
    }
    ignoreSigpipe();

    int in[2] = {-1, -1}, outp[2] = {-1, -1}, err[2] = {-1, -1};
    auto cleanup = [&] {
        closePair(in);
        closePair(outp);
        closePair(err);
    };
    if (((pipes & ZRCHILD_PIPE_STDIN) && pipe2(in, O_CLOEXEC) != 0) ||
        ((pipes & ZRCHILD_PIPE_STDOUT) && pipe2(outp, O_CLOEXEC) != 0) ||
        ((pipes & ZRCHILD_PIPE_STDERR) && pipe2(err, O_CLOEXEC) != 0)) {
        zrlog__print(kTag, ZRLOG_ERROR, "CreatePipe() failed %d\n", errno);
        cleanup();
        return ZR_EUNSPEC;
    }

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // dup2 onto 0, 1 and 2 clears close-on-exec there; every other pipe end closes at exec.
    if (in[0] >= 0) posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    if (outp[1] >= 0) posix_spawn_file_actions_adddup2(&actions, outp[1], 1);
    if (err[1] >= 0) posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    if (pipes & ZRCHILD_STDERR_TO_STDOUT) {
        if (outp[1] >= 0)
            posix_spawn_file_actions_adddup2(&actions, outp[1], 2);
        else
            posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    // Our ignored SIGPIPE and blocked signals must not reach the program.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    SpawnCall call{program, &actions, &attr, const_cast<char* const*>(argv), nice};
    if (call.nice != kKeepNice) {
        zrthread_s* thread = nullptr;
        if (zrthread__new(&thread, spawnWith, &call, "ZRCHILD") != 0)
            call.error = EAGAIN;
        else
            zrthread__destroy(thread);
    } else {
        spawnWith(&call);
    }
    const pid_t child = call.child;
    const int err0 = call.error;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (err0 != 0) {
        zrlog__print(kTag, ZRLOG_ERROR, "CreateProcess('%s') failed %d\n", program, err0);
        cleanup();
        return ZR_EUNSPEC;
    }
    // The child's ends belong to the child now.
    if (in[0] >= 0) close(in[0]);
    if (outp[1] >= 0) close(outp[1]);
    if (err[1] >= 0) close(err[1]);
    fds[0] = in[1];
    fds[1] = outp[0];
    fds[2] = err[0];
    // Our ends never block: a write takes what fits, so no call outlasts its time-out.
    for (int i = 0; i < 3; ++i)
        if (fds[i] >= 0) fcntl(fds[i], F_SETFL, fcntl(fds[i], F_GETFL) | O_NONBLOCK);
    *pid = child;
    return 0;
}

}  // namespace

int zrchild__spawn(const char* const* argv, unsigned pipes, int* pid, int fds[3]) {
    return spawnAt(argv, pipes,
                   (pipes & ZRCHILD_LOW_PRIORITY) ? int(ZRCHILD_LOW_PRIORITY_NICE) : kKeepNice, pid,
                   fds);
}

int zrchild__spawnNice(const char* const* argv, unsigned pipes, int nice, int* pid, int fds[3]) {
    for (int i = 0; fds && i < 3; ++i) fds[i] = -1;
    if (nice < -20 || nice > 19 || (pipes & ZRCHILD_LOW_PRIORITY)) return ZR_EINVAL;
    return spawnAt(argv, pipes, nice, pid, fds);
}

int zrchild__wait(int pid, int ms, int* exitCode) {
    if (pid <= 0) return ZR_EUNSPEC;
    int step = (ms >= 0 && ms < 50) ? ms : 50;
    int64_t start = zrtime__getTicks();
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            int code = WIFEXITED(status) ? WEXITSTATUS(status) : int(ZRCHILD_KILLED_EXIT_CODE);
            if (exitCode) *exitCode = code;
            return 0;
        }
        if (r < 0 && errno != EINTR) return ZR_EUNSPEC;
        if (ms >= 0 && zrtime__getTicks() - start >= ms) return ZR_ETIMEDOUT;
        if (step > 0) zrtime__sleep(step);
    }
}

namespace {

void* reapChild(void* arg) {
    pid_t pid = static_cast<pid_t>(reinterpret_cast<intptr_t>(arg));
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return nullptr;
}

}  // namespace

int zrchild__release(int pid) {
    if (pid <= 0) return ZR_EUNSPEC;
    zrthread_s* thread = nullptr;
    if (zrthread__new(&thread, reapChild, reinterpret_cast<void*>(intptr_t(pid)), "ZRCHILD") != 0)
        return ZR_EUNSPEC;
    zrthread__detach(thread);
    return 0;
}

namespace {

int signalGroup(int pid, int sig) {
    if (pid <= 0) return ZR_EUNSPEC;
    int a = kill(-pid, sig);
    int b = kill(pid, sig);
    return (a == 0 || b == 0) ? 0 : ZR_EUNSPEC;
}

}  // namespace

int zrchild__kill(int pid) {
    return signalGroup(pid, SIGKILL);
}

int zrchild__stop(int pid) {
    return signalGroup(pid, SIGSTOP);
}

int zrchild__continue(int pid) {
    return signalGroup(pid, SIGCONT);
}

namespace {

struct PriorityProbe {
    int from, to;  // nice values
    bool viaIdle;  // leave the idle class at `from`, rather than go from `from` to `to`
    bool allowed = false;
};

// The kernel's own rule, tried: this thread takes the nice value `from`, then enters the idle
// class and asks to leave it, or asks for `to`.
void* probePriority(void* arg) {
    auto* probe = static_cast<PriorityProbe*>(arg);
    const sched_param none{};
    if (setpriority(PRIO_PROCESS, 0, probe->from) != 0) return nullptr;
    probe->allowed = probe->viaIdle ? sched_setscheduler(0, SCHED_IDLE, &none) == 0 &&
                                          sched_setscheduler(0, SCHED_OTHER, &none) == 0
                                    : setpriority(PRIO_PROCESS, 0, probe->to) == 0;
    return nullptr;
}

bool tryPriority(PriorityProbe probe) {
    zrthread_s* thread = nullptr;
    if (zrthread__new(&thread, probePriority, &probe, "ZRCHILD") != 0) return false;
    zrthread__destroy(thread);
    return probe.allowed;
}

// The ids of the child's threads; empty when it is gone.
std::vector<pid_t> threadsOf(int pid) {
    std::vector<pid_t> tids;
    const std::string folder = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(folder.c_str());
    if (!dir) return tids;
    while (const dirent* entry = readdir(dir)) {
        char* end = nullptr;
        const long tid = strtol(entry->d_name, &end, 10);
        if (tid > 0 && end && *end == '\0') tids.push_back(pid_t(tid));
    }
    closedir(dir);
    return tids;
}

}  // namespace

bool zrchild__canLeaveIdle(int nice) {
    return tryPriority({nice, nice, true});
}

bool zrchild__canLowerNice(int from, int to) {
    if (from < -20 || from > 19 || to < -20 || to > 19) return false;
    return tryPriority({from, to, false});
}

int zrchild__setIdle(int pid, bool idle) {
    if (pid <= 0) return ZR_EUNSPEC;
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, id_t(pid));
    if (nice == -1 && errno != 0) return ZR_EUNSPEC;
    // A child that could not come back would starve whenever the machine is busy.
    if (idle && !zrchild__canLeaveIdle(nice)) return ZR_EACCES;
    const std::vector<pid_t> tids = threadsOf(pid);
    if (tids.empty()) return ZR_EUNSPEC;
    const sched_param none{};
    int rc = 0;
    for (const pid_t tid : tids) {
        // A thread that has ended since the listing is no failure.
        if (sched_setscheduler(tid, idle ? SCHED_IDLE : SCHED_OTHER, &none) != 0 && errno != ESRCH)
            rc = errno == EPERM ? ZR_EACCES : ZR_EUNSPEC;
    }
    return rc;
}

int zrchild__setNice(int pid, int nice) {
    if (pid <= 0) return ZR_EUNSPEC;
    if (nice < -20 || nice > 19) return ZR_EINVAL;
    // The group's form reaches each thread, where the process's form would change only the
    // thread whose id is the pid.
    if (setpriority(PRIO_PGRP, id_t(pid), nice) == 0) return 0;
    return errno == EACCES || errno == EPERM ? ZR_EACCES : ZR_EUNSPEC;
}

int zrchild__waitFd(int fd, bool write, int ms) {
    pollfd p = {fd, short(write ? POLLOUT : POLLIN), 0};
    int64_t start = zrtime__getTicks();
    for (;;) {
        int left = ms;
        if (ms >= 0) {
            left = int(ms - (zrtime__getTicks() - start));
            if (left < 0) left = 0;
        }
        int n = poll(&p, 1, left);
        if (n > 0) return 0;
        if (n == 0) return ZR_ETIMEDOUT;
        if (errno != EINTR) return ZR_EUNSPEC;
    }
}

int zrchild__read(int fd, void* buffer, int size) {
    for (;;) {
        ssize_t n = ::read(fd, buffer, size_t(size));
        if (n >= 0) return int(n);
        if (errno == EINTR) continue;
        return (errno == EAGAIN || errno == EWOULDBLOCK) ? ZR_ETIMEDOUT : ZR_EUNSPEC;
    }
}

int zrchild__write(int fd, const void* buffer, int size) {
    for (;;) {
        ssize_t n = ::write(fd, buffer, size_t(size));
        if (n >= 0) return int(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return ZR_ETIMEDOUT;
        return errno == EPIPE ? ZR_ENOCONN : ZR_EUNSPEC;
    }
}

int zrchild__closeFd(int fd) {
    if (fd >= 0) close(fd);
    return 0;
}
