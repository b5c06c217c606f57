// zrsession: the desktop session as the shell sees it: whether the process runs elevated, which
//   ordinary user the desktop belongs to, whether a display is there, and starting a program as
//   that user.
// Threads: any thread; zrsession__startAs forks, so call it before other threads hold locks the
//   child would need (it only calls async-signal-safe functions between fork and exec).
// Ownership: nothing is kept.
// Errors: -3 (ZR_ENOENT) no desktop user can be found; -6 (ZR_EINVAL) a bad argument; -1
//   (ZR_EUNSPEC) the system refused to start the program or to switch to the user (the child's
//   errno is logged).
// Why SUDO_UID/PKEXEC_UID: an elevated process has lost the desktop user's identity; the tools
//   that elevate it keep the caller's uid in these variables, and nothing else names that user
//   reliably. uid 0 found there is refused: it would start the program elevated again.
#pragma once

#include <sys/types.h>

// True when the effective uid is 0.
bool zrsession__isElevated();
// The ordinary user who elevated this process, from SUDO_UID, else PKEXEC_UID, with the user's
// primary group from the password database. 0, -3 (ZR_ENOENT) when neither names a known
// non-root user.
int zrsession__findDesktopUser(uid_t* uid, gid_t* gid);
// True when a display server is named (DISPLAY or WAYLAND_DISPLAY not empty).
bool zrsession__hasDisplay();
// Starts argv[0] (an absolute path) with argv as the user uid/gid (supplementary groups of that
// user, HOME, USER and LOGNAME from the password database) in a session of its own; the child is
// not waited for. 0, -6 (ZR_EINVAL), -1 (ZR_EUNSPEC).
int zrsession__startAs(const char* const* argv, uid_t uid, gid_t gid);
