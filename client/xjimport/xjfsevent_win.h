// xjfsevent_win: the eventer of a local folder: kernel change watches (zrfswatch) on the folder
//   and every folder below it; once the tree has been quiet for more than 30 s, its sinks get one
//   event of kind 1 for the folder itself. All instances share the thread "FSEVENT".
// Threads: any thread creates and releases; the thread drains the watches and calls the sinks
//   outside every mutex. XJFSEventerWin__shutdown stops and joins the thread (the engine's
//   shut-down; eventers that remain stay silent until a new eventer starts it again).
// Ownership: the thread's table holds eventers without a reference; an eventer leaves it in its
//   destructor. XJFSEventerWin__new hands out a new reference.
// Errors: -6 (ZR_EINVAL) not a "file" URL with a local path; -3 (ZR_ENOENT) no such folder; -1
//   (ZR_EUNSPEC) the kernel refuses the watch for another reason than its limits.
// Why a fallback instead of a failure at the watch limits: the kernel caps watches and watch
//   instances per user; an eventer that cannot watch (all of) its tree logs so once and reports
//   a change of the whole folder every 5 minutes, so that changes are late, never missed.
#pragma once

#include "client/xjimport/xjfsevent.h"

enum : int {
    XJFSEVENTER_WIN_QUIET_MS = 30000,        // quiet time before a change is reported
    XJFSEVENTER_WIN_FALLBACK_MS = 5 * 60000  // period of the reports when not fully watched
};

int XJFSEventerWin__new(IXJFSEventer** out, IKTURI* uri, unsigned flags);
// Stops the shared thread and waits for its end. Idempotent.
void XJFSEventerWin__shutdown();
// Test hook: see XJEventLoop::TEST_settle.
bool XJFSEventerWin__TEST_settle();
