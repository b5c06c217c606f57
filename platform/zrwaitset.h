// zrwaitset: one thread's wait for any of several descriptors to become readable, with a wake
//   that other threads use to end the wait early (an eventfd).
// Threads: one thread waits; any thread may wake. A wake with nobody waiting ends the next wait.
// Ownership: zrwaitset__new hands out a set the caller destroys (null: no-op) once no thread
//   waits on it; the descriptors stay their owners'.
// Errors: -6 (ZR_EINVAL) null arguments; mapped errno codes of eventfd and poll.
// Why here: the eventers above the runtime watch descriptors of the platform's watches
//   (zrfswatch, zrnetwatch) and must sleep without a time limit while nothing is pending.
#pragma once

struct zrwaitset_s;

int zrwaitset__new(zrwaitset_s** out);
void zrwaitset__destroy(zrwaitset_s* set);
void zrwaitset__wake(zrwaitset_s* set);
// Waits for one of `fds` (negative entries are skipped) to be readable, a wake, or `ms` (-1: no
// limit). readable[i] tells which are readable. The number of readable descriptors (0 after a
// wake or the time limit; a wake is consumed), or an error.
int zrwaitset__wait(zrwaitset_s* set, const int* fds, int count, bool* readable, int ms);
