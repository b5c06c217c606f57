// zrfswatch: change watches on a folder and on every folder below it (inotify), read as "something
//   changed" counts, for eventers that only need to know when a tree stops changing.
// Threads: one thread drains a watch at a time; the descriptor may be polled from that thread.
//   zrfswatch__close only once nobody polls or drains it.
// Ownership: zrfswatch__open hands out a watch the caller closes with zrfswatch__close (null:
//   no-op). Paths are copied.
// Errors: -3 (ZR_ENOENT) no such folder; -6 (ZR_EINVAL) null arguments or not a folder; -12
//   (ZR_ENOSPC) the user's inotify instance limit is reached (fs.inotify.max_user_instances);
//   other errno codes mapped.
// Why "complete" is a state of its own: the kernel caps watches per user
//   (fs.inotify.max_user_watches); a tree that outgrows the cap is only partly watched, and an
//   owner must know that changes can go unseen there, rather than trust silence.
#pragma once

struct zrfswatch_s;

// Watches `path` and every folder below it (symbolic links are not followed). *out is null
// after a failure. A folder that cannot be watched for the watch limit leaves the watch
// incomplete (zrfswatch__isComplete); one that vanishes meanwhile is skipped.
int zrfswatch__open(zrfswatch_s** out, const char* path);
// The descriptor to poll for reading (owned by the watch).
int zrfswatch__getFd(zrfswatch_s* watch);
// False once a folder of the tree could not be watched because the watch limit was reached.
bool zrfswatch__isComplete(zrfswatch_s* watch);
// Reads every pending event without waiting and watches folders created or moved in meanwhile.
// Answers the number of changes read (a lost-events overflow counts as one), 0 when none; a
// mapped errno when reading fails.
int zrfswatch__drain(zrfswatch_s* watch);
void zrfswatch__close(zrfswatch_s* watch);
