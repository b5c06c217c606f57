// qbhost_relaunch: starting the program again as the ordinary desktop user when it was started
//   elevated (an installer running as root starts it with --runnonelevated).
// Threads: the UI thread at start-up, before other threads exist (the start forks).
// Ownership: nothing is kept.
// Errors: system error numbers as the relaunch's callers know them: 0 started; 1 elevated and no
//   desktop user to start it as; 1400 elevated and no display session; otherwise the runtime's
//   negative code of the failed start.
#pragma once

#include <sys/types.h>

enum { QBHOST_RELAUNCH_NO_USER = 1, QBHOST_RELAUNCH_NO_SHELL = 1400 };

// How the relaunch goes, from the facts it depends on.
struct QBRelaunchPlan {
    int answer = 0;       // 0, or QBHOST_RELAUNCH_* (then nothing is started)
    bool asUser = false;  // start as uid/gid; else a plain child of our own identity
    uid_t uid = 0;
    gid_t gid = 0;
};
// elevated: effective uid 0; userFound/uid/gid: the desktop user; display: a display session.
QBRelaunchPlan qbhost_planRelaunch(bool elevated, bool userFound, uid_t uid, gid_t gid,
                                   bool display);

// Starts `applicationPath` without arguments (commandLine must be null: nothing else is passed)
// as the plan for this process says.
int qbhost_runNonElevated(const char* applicationPath, const char* commandLine);
