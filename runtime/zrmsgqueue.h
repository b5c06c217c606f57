// zrmsgqueue: a bounded FIFO of {value, data} messages between threads.
// Threads: any number of producers and consumers; put and get block (put only with its wait
//   flag, get up to its time-out); zrmsgqueue__count reads without the lock.
// Ownership: the creator frees the queue with zrmsgqueue__destroy once no thread uses it;
//   queued data is dropped with it, nothing is called for it.
// Errors: -1 (ZR_EUNSPEC) a full queue without the wait flag, or no memory; -2 (ZR_EAGAIN) a get
//   whose time-out passed; -6 (ZR_EINVAL) a missing queue or capacity below 1.
// Why the data is pointer-sized: callers pass a command code and a pointer; a 32-bit slot would
//   cut the pointer on a 64-bit build.
#pragma once

#include <cstdint>

struct zrmsgqueue_s;

// Creates a queue of `capacity` messages. *out is null after a failure.
int zrmsgqueue__new(zrmsgqueue_s** out, int capacity);
// Null is a no-op answering 0.
int zrmsgqueue__destroy(zrmsgqueue_s* queue);
// Appends {value, data}. When full: wait 1 blocks without limit until there is room; wait 0
// answers -1 (ZR_EUNSPEC) at once.
int zrmsgqueue__put(zrmsgqueue_s* queue, uint32_t value, uintptr_t data, int wait);
// Takes the oldest message; ms -1 waits without limit. 0, -2 (ZR_EAGAIN) when the time-out passed
// with the queue still empty (the outputs are unchanged then), -1 (ZR_EUNSPEC) on failure.
int zrmsgqueue__get(zrmsgqueue_s* queue, uint32_t* value, uintptr_t* data, int ms);
// The number of queued messages, read without the lock (a hint for diagnostics).
int zrmsgqueue__count(zrmsgqueue_s* queue);
