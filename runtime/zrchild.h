// zrchild: the OS side of child processes: start a program from an argument vector (never a
//   shell string) with any of its standard streams on pipes, wait with a time-out, kill it with
//   its whole process group, and move bytes over the pipe ends with a time-out.
// Threads: every call may come from any thread; wait, waitFd and the reads and writes block up
//   to the time-out they are given. Two threads may use the different pipe ends of one child.
// Ownership: the caller owns the pipe ends that zrchild__spawn hands out and closes them with
//   zrchild__closeFd; the pid belongs to the caller until a wait reports the end.
// Errors: -6 (ZR_EINVAL) a missing or over-long argument vector, -3 (ZR_ENOENT) a program that
//   cannot be found, -1 (ZR_EUNSPEC) a start or wait the system refused, -11 (ZR_ETIMEDOUT) a
//   time-out, -10 (ZR_ENOCONN) a pipe whose other end is closed.
// Why a process group per child: a program that starts helpers of its own (a shell, a
//   transcoder with workers) must be ended as a whole; killing only the first process would
//   leave the others holding our pipes, and the reader would never see the end.
#pragma once

#include <cstddef>

enum : unsigned {
    ZRCHILD_PIPE_STDIN = 0x001,
    ZRCHILD_PIPE_STDOUT = 0x002,
    ZRCHILD_PIPE_STDERR = 0x004,
    // The child's standard error goes where its standard output goes: the output pipe, or,
    // without one, the parent's own standard output.
    ZRCHILD_STDERR_TO_STDOUT = 0x100,
    // The child runs at nice ZRCHILD_LOW_PRIORITY_NICE, the lowest CPU priority, from its first
    // instruction, with every thread it starts: a background job (a transcode) gives way to
    // requests, yet still gets enough of a busy machine to keep ahead of a player. Nice counts
    // per thread, so at a middle value a job of several busy threads takes a share that grows
    // with its thread count.
    ZRCHILD_LOW_PRIORITY = 0x200,
};

enum { ZRCHILD_LOW_PRIORITY_NICE = 19 };

// Exit code reported for a child that ended by a signal (a kill included).
enum { ZRCHILD_KILLED_EXIT_CODE = 255 };

// Finds the program of argv[0] the way children are started: a name holding '/' is used as
// given; a bare name is looked for in `installDir` (may be null) first, then in the absolute
// folders of PATH, never in the current folder. 0 and the path in `out`, -3 (ZR_ENOENT) when not
// found, -6 (ZR_EINVAL) when it does not fit.
int zrchild__findProgram(const char* name, const char* installDir, char* out, size_t room);

// Starts argv[0] (found as zrchild__findProgram finds it, with the folder of the running
// program as install folder) with argv in a new process group whose id is its pid. The child
// inherits the environment and current folder, has the default action for every signal and an
// empty signal mask. `pipes` selects the ZRCHILD_* pipes (STDERR with STDERR_TO_STDOUT:
// -6 (ZR_EINVAL)) and ZRCHILD_LOW_PRIORITY; fds[0..2] receive the parent's ends (stdin writer,
// stdout reader, stderr reader; -1 when not piped); all pipe ends are close-on-exec. 0 and *pid;
// after a failure nothing stays open and fds are -1. -6 (ZR_EINVAL) when argv is empty or its
// total size passes the system's limit (never cut).
int zrchild__spawn(const char* const* argv, unsigned pipes, int* pid, int fds[3]);

// zrchild__spawn with the child at nice `nice` (-20 .. 19) from its first instruction, with
// every thread it starts; a value below the caller's that this process may not set leaves the
// child at the caller's own. -6 (ZR_EINVAL) for a value out of range or with
// ZRCHILD_LOW_PRIORITY; otherwise as zrchild__spawn.
int zrchild__spawnNice(const char* const* argv, unsigned pipes, int nice, int* pid, int fds[3]);

// Waits for the child's end, polling every 50 ms (every `ms` when that is smaller); ms -1 waits
// without limit, 0 only looks. 0 and the exit code (ZRCHILD_KILLED_EXIT_CODE after a signal);
// -11 (ZR_ETIMEDOUT) when it still runs after `ms`; -1 (ZR_EUNSPEC) when the wait fails (no such
// child). After 0 or -1 (ZR_EUNSPEC) the pid is gone and must not be used again.
int zrchild__wait(int pid, int ms, int* exitCode);

// Lets the child run on without the caller: a thread of its own waits for the child's end, so
// that a child nobody waits for (a browser opener) never stays behind as a zombie. The pid must
// not be used again. 0, or -1 (ZR_EUNSPEC) when no thread could be started (the child then
// stays the caller's).
int zrchild__release(int pid);

// Sends SIGKILL to the child's process group (and to the child itself, should it have left
// the group). Requires: the child has not been waited for. 0, or -1 (ZR_EUNSPEC).
int zrchild__kill(int pid);

// Stops the child's process group (SIGSTOP) or lets it go on (SIGCONT), reaching the same
// processes as zrchild__kill. A stopped child still dies of zrchild__kill. Requires: the child
// has not been waited for. 0, or -1 (ZR_EUNSPEC).
int zrchild__stop(int pid);
int zrchild__continue(int pid);

// Moves every thread of the child process (those of /proc/<pid>/task) to the idle scheduling
// class (idle true), where a thread runs only on a CPU no other thread wants and gives way at
// once to any other that wakes, or back to the normal class (idle false) with its nice value
// kept. Threads the child starts later take the class of the thread that starts them; threads of
// other processes in its group keep theirs. Requires: the child has not been waited for.
// 0; -17 (ZR_EACCES) when this process could not bring the child back from the idle class (see
// zrchild__canLeaveIdle): it is then left where it is; -1 (ZR_EUNSPEC) when the child is gone
// or a thread could not be moved.
int zrchild__setIdle(int pid, bool idle);

// Gives every thread of every process in the child's process group (the child's own threads and
// helpers it forked) the nice value `nice` (-20 .. 19). Threads started later take the value of
// the thread that starts them; one being started at the very moment of the change may keep the
// old value. Raising the value needs no privilege; lowering it needs the privilege to
// raise priorities or a limit on raising them (RLIMIT_NICE) that allows it. Requires: the child
// has not been waited for. 0; -17 (ZR_EACCES) when this process may not lower it (the threads
// keep their values); -6 (ZR_EINVAL) for a value out of range; -1 (ZR_EUNSPEC) when the child is
// gone.
int zrchild__setNice(int pid, int nice);

// Whether this process may bring a thread at `nice` back from the idle class to the normal one.
// Without the privilege to raise priorities that needs a limit on raising them (RLIMIT_NICE)
// that allows the nice value, so it is tried on a short-lived thread of our own.
bool zrchild__canLeaveIdle(int nice);

// Whether this process may take a child at nice `from` to the lower value `to` (a higher
// priority): without the privilege to raise priorities that needs a limit on raising them
// (RLIMIT_NICE) that allows `to`, so it is tried on a short-lived thread of our own. A value out
// of range: false.
bool zrchild__canLowerNice(int from, int to);

// Waits until the pipe end can be read (write false) or written (write true): 0 ready (also at
// the other end's close), -11 (ZR_ETIMEDOUT) after ms (-1: no limit), -1 (ZR_EUNSPEC) on a poll
// failure.
int zrchild__waitFd(int fd, bool write, int ms);
// One read (the parent's ends never block): the count, 0 when the writer has closed,
// -11 (ZR_ETIMEDOUT) when nothing is there yet, -1 (ZR_EUNSPEC) on error.
int zrchild__read(int fd, void* buffer, int size);
// One write: the count taken (maybe fewer than asked), -11 (ZR_ETIMEDOUT) when the pipe is full,
// -10 (ZR_ENOCONN) when the reader has closed, -1 (ZR_EUNSPEC) on error. Never raises SIGPIPE.
int zrchild__write(int fd, const void* buffer, int size);
// Closes a pipe end; -1 is a no-op. 0.
int zrchild__closeFd(int fd);

// The folder of the running program, without a trailing '/'. 0, -6 (ZR_EINVAL) when it does not
// fit, -1 (ZR_EUNSPEC) when the system does not say.
int zrchild__getProgramDir(char* out, size_t room);
