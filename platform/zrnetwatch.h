// zrnetwatch: a routing-socket subscription (rtnetlink) to the machine's interface, IPv4
//   address and IPv4 route changes, read as "something changed" counts.
// Threads: one thread drains a watch at a time; the descriptor may be polled from that thread.
//   zrnetwatch__close only once nobody polls or drains it.
// Ownership: zrnetwatch__open hands out a watch the caller closes with zrnetwatch__close (null:
//   no-op).
// Errors: -6 (ZR_EINVAL) a null argument; otherwise the mapped errno of the socket calls.
// Why a count and no decoded messages: the owner asks the interfaces afresh once changes have
//   settled; what a single message said is stale by then.
#pragma once

struct zrnetwatch_s;

// *out is null after a failure.
int zrnetwatch__open(zrnetwatch_s** out);
// The descriptor to poll for reading (owned by the watch).
int zrnetwatch__getFd(zrnetwatch_s* watch);
// Reads every pending message without waiting: the number of change messages (a receive
// buffer overrun, where messages were lost, counts as one), 0 when none; a mapped errno when
// reading fails.
int zrnetwatch__drain(zrnetwatch_s* watch);
void zrnetwatch__close(zrnetwatch_s* watch);
