// zrinstlock: the per-user single-instance lock that stands in for a named session mutex: an
//   exclusive flock() on a lock file in the folder of the per-user pipe sockets.
// Threads: any thread; a lock belongs to the process (the descriptor is close-on-exec).
// Ownership: zrinstlock__acquire hands out a lock the caller gives back with zrinstlock__release.
// Errors: 0 acquired; -23 (ZR_EEXIST) a live process holds it; -6 (ZR_EINVAL) a bad name; a mapped
//   errno (-17 (ZR_EACCES), -12 (ZR_ENOSPC), ...) when the folder or file cannot be made.
// Why flock and an inode check: the kernel drops the lock when its holder dies (a SIGKILLed
//   instance blocks no one), and the holder removes the file on release; a process that opened
//   the file just before that removal locks a file no longer in the folder, so it checks the
//   folder's entry still is its file and starts over when it is not.
#pragma once

struct zrinstlock_s;

// Takes the lock "<pipe folder>/<name>" (name: [A-Za-z0-9._-], at most 61 characters) without
// waiting. *out is null after a failure.
int zrinstlock__acquire(zrinstlock_s** out, const char* name);
// Removes the lock file and drops the lock. Null is a harmless no-op.
void zrinstlock__release(zrinstlock_s* lock);
