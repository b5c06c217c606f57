// zrlockfile: an exclusive lock on a file that lasts while its holder lives, so that two
//   processes never work on one data folder at once.
// Threads: any thread; a lock belongs to the process (an open file description), not a thread.
// Ownership: zrlockfile__acquire hands out a descriptor that holds the lock; the holder frees
//   it with zrlockfile__release. The kernel drops the lock when the process ends however it
//   ends, so a crash never leaves a stale lock behind.
// Errors: -9 (ZR_EBUSY) another holder has the lock; -6 (ZR_EINVAL) no path or out; an open's
//   mapped errno (-17 (ZR_EACCES), -3 (ZR_ENOENT), ...). Nothing is logged: the caller knows
//   what the lock guards and says so.
// Why flock and not a pid file: a pid file outlives a crash and needs guessing whether its pid
//   is still ours; an flock lock cannot outlive its holder.
#pragma once

// Creates `path` when absent (0600) and takes its exclusive lock without waiting. *fd holds
// the descriptor on success and -1 after a failure.
int zrlockfile__acquire(const char* path, int* fd);
// Drops the lock and closes the descriptor; a negative one is a harmless no-op. 0.
int zrlockfile__release(int fd);
