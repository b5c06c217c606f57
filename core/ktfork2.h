// ktfork2: a child process whose standard streams are pipes offered as streams with a time-out
//   on every read and write (KTFork2), and the command runner that runs a program to its end and
//   copies its output lines into the log (KTFork2__run).
// Threads: one thread uses a KTFork2 at a time; the streams of one child may be read and written
//   by different threads. Stream calls block up to the I/O time-out; wait up to its argument;
//   KTFork2__run until the child ends; the last dnref of a running child up to 10 s.
// Ownership: KTFork2__new gives one reference; getStream hands out a new reference. A stream
//   outlives its KTFork2 safely (it keeps its own pipe end and time-out).
// Errors: -1 (ZR_EUNSPEC) a start or wait the system refused, -3 (ZR_ENOENT) a stream that was not
//   piped or a missing install folder, -6 (ZR_EINVAL) a usage error (wrong direction, closed
//   stream, 0x100 with 0x004), -10 (ZR_ENOCONN) a write to a child that closed its input,
//   -11 (ZR_ETIMEDOUT) a time-out, -25 (ZR_EHANDLED) a wait with no child.
// Why no command line: the program gets the argument vector as it is (no shell, no quoting), so
//   no argument can inject another; a child that ignores its time-out is killed with its group.
#pragma once

#include <cstddef>

#include "core/ktobj.h"
#include "core/ktstream.h"

enum : unsigned {
    KTFORK2_STDIN = 0x001,
    KTFORK2_STDOUT = 0x002,
    KTFORK2_STDERR = 0x004,
    KTFORK2_STDERR_TO_STDOUT = 0x100,
    // The child runs at a lower CPU priority than the engine (ZRCHILD_LOW_PRIORITY).
    KTFORK2_LOW_PRIORITY = 0x200,
};

// Stream ids of getStream.
enum { KTFORK2_STREAM_STDIN = 1, KTFORK2_STREAM_STDOUT = 2, KTFORK2_STREAM_STDERR = 3 };

// Run flags of KTFork2__run: 0x2 pipe and log the output, 0x4 the error output (joined to the
// output with 0x2, else alone).
enum { KTFORK2_RUN_STDOUT = 0x2, KTFORK2_RUN_STDERR = 0x4 };

enum { KTFORK2_DEFAULT_IO_TIMEOUT_MS = 1000, KTFORK2_DESTROY_WAIT_MS = 5000 };

class IKTFork2 : public IKTObj {
  public:
    // Starts the child with argv (null-terminated; argv[0] is found in the install folder, then
    // in PATH, never in the current folder). `env` is not used: the child inherits ours. 0, -1
    // (also for a second fork), -6 (ZR_EINVAL) for an argument vector past the system limit.
    virtual int fork(const char* const* argv, const char* const* env) = 0;
    // Kills the running child and its process group; its wait then reports 255. 0.
    virtual int kill() = 0;
    // The time-out of every stream read and write; negative waits without limit. 0.
    virtual int setIOTimeout(int ms) = 0;
    // The stream of KTFORK2_STREAM_* with a new reference; -3 (ZR_ENOENT) when it was not piped.
    virtual int getStream(int id, IKTStream** out) = 0;
    // Waits up to ms (-1: no limit, 0: only looks). 0 with *exitCode (may be null),
    // -11 (ZR_ETIMEDOUT) still running (wait again later), -1 (ZR_EUNSPEC) the wait failed,
    // -25 (ZR_EHANDLED) no child (none started or waited).
    virtual int wait(int ms, int* exitCode) = 0;
    // Does nothing. 0.
    virtual int reserved() = 0;
};

// Stops the running child with its process group (stopped true) or lets it go on; kill still
// ends a stopped child. 0; -25 (ZR_EHANDLED) when no child runs; -6 (ZR_EINVAL) for an object
// not made by KTFork2__new; -1 (ZR_EUNSPEC) when the system refused the signal.
int KTFork2__setStopped(IKTFork2* child, bool stopped);
// Moves the running child's threads to the idle scheduling class (idle true) or back to the
// normal one (zrchild__setIdle). 0; -17 (ZR_EACCES) when this process could not bring it back
// from the idle class (the child is then left as it is); -25 (ZR_EHANDLED) when no child runs;
// -6 (ZR_EINVAL) for an object not made by KTFork2__new; -1 (ZR_EUNSPEC) when the system refused.
int KTFork2__setIdle(IKTFork2* child, bool idle);
// Gives the running child's threads, and those of its process group, the nice value `nice`
// (zrchild__setNice). 0; -17 (ZR_EACCES) when this process may not lower it; -25 (ZR_EHANDLED)
// when no child runs; -6 (ZR_EINVAL) for an object not made by KTFork2__new or a value out of
// range; -1 (ZR_EUNSPEC) when the system refused.
int KTFork2__setNice(IKTFork2* child, int nice);
// The nice value (-20 .. 19) the child starts at, with every thread it starts, in place of
// KTFORK2_LOW_PRIORITY's (zrchild__spawnNice). Set before fork. 0; -25 (ZR_EHANDLED) when the
// child runs already; -6 (ZR_EINVAL) for an object not made by KTFork2__new or a value out of
// range.
int KTFork2__setStartNice(IKTFork2* child, int nice);
// A new child object with the pipes of KTFORK2_* in *out. -6 (logged under "ASSERT") for
// KTFORK2_STDERR_TO_STDOUT with KTFORK2_STDERR; *out is then null.
int KTFork2__new(unsigned pipes, IKTFork2** out);
// Runs argv to its end: with KTFORK2_RUN_STDOUT the output (and with KTFORK2_RUN_STDERR the error
// output joined to it), or with KTFORK2_RUN_STDERR alone the error output, is read line by line
// (at most 1023 characters each) and logged under "CHILD" at level 8. Answers the exit code,
// -1 (ZR_EUNSPEC) when the child could not start, or the wait's error.
int KTFork2__run(int runFlags, const char* const* argv, const char* const* env);
// KTFork2__run with both output flags.
int KTFork2__runLogged(const char* const* argv, const char* const* env);
// Runs `command` through the system shell ("/bin/sh -c") with both output flags, as
// KTFork2__runLogged. Requires: the command is the program's own text. The shell reads
// every character of it, so nothing that came from outside (a request, a file name, a
// setting) may ever be part of it; such values go to KTFork2__run as separate arguments.
// Answers as KTFork2__run; -6 (ZR_EINVAL) without a command.
int KTFork2__runShell(const char* command, const char* const* env);
// The install folder, the setting "installdir" of the process-wide property store, into buffer
// (always terminated). 0 when it names an existing folder by an absolute path; -3 (ZR_ENOENT)
// when there is no store, no such setting, a value the buffer cannot hold whole, a relative one,
// or no such folder; -6 (ZR_EINVAL) without a buffer.
int KTFork2__getInstallDir(char* buffer, size_t size);
