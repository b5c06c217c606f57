// zrevent: the event manager `zrem`, a single-threaded loop over a fixed table of timer and
//   socket-watch slots, each with a callback.
// Threads: the thread that calls zrem__new owns the manager; only it dispatches, and every
//   callback runs on it, without the manager's lock. Any thread may create, update and remove
//   events: changes from other threads are queued and applied at the owner's next pass, and the
//   owner is woken at once through a socket pair (a socket event's update with the "epoll"
//   backend applies at once instead; see zrem__updateEvent). zrem__stop may come from any thread.
// Ownership: the manager owns its slots. An event starts with one reference held by the
//   manager; an out handle of zrem__newEvent adds one that the caller drops with
//   zrevent__dnref. A slot is reused once removed and unreferenced. The callback, data, socket
//   and name fields are read by callbacks directly; the rest belongs to the manager.
// Errors: -6 (ZR_EINVAL) bad arguments, -12 (ZR_ENOSPC) no free slot (logged with the slot table),
//   -3 (ZR_ENOENT) removing an event that is already removed, -5 (ZR_EBADSTATE) a usage error
//   (dispatch from another thread, a second update before the owner applied the first), -8 (ZR_EIO)
//   no wake socket. Nothing aborts.
// Why fixed slots: creating and removing events allocates nothing on the engine's hot path.
// Out-parameters: zrem__new and zrem__newEvent(Ex) store null in *out after a failure.
#pragma once

#include <cstdint>

#include "runtime/zrsocket.h"

struct zrem_s;
struct zrevent_s;
struct zrcond_s;

enum { ZREVENT_TYPE_TIMER = 1, ZREVENT_TYPE_SOCKET = 2 };

// Interest and result flags; the 0x0100-0x0800 results are delivered whether asked or not.
enum : uint32_t {
    ZREVENT_READ = 0x0001,
    ZREVENT_WRITE = 0x0002,
    ZREVENT_TIME = 0x0004,  // a timer's expiry, or a socket event's idle time-out
    ZREVENT_RDHUP = 0x0100,
    ZREVENT_PRI = 0x0200,
    ZREVENT_HUP = 0x0400,
    ZREVENT_ERR = 0x0800,
    // State kept by the manager; callers never pass these.
    ZREVENT_ACTIVE = 0x1000,
    ZREVENT_PENDADD = 0x2000,
    ZREVENT_PENDREMOVE = 0x4000,
    ZREVENT_PENDUPDATE = 0x8000,
};

// Removal flags: close the event's socket; wait (from another thread) until it is removed.
enum { ZREVENT_REMOVE_CLOSE = 0x0001, ZREVENT_REMOVE_WAIT = 0x0002 };

// kind 1: a timer or time-out firing, flags ZREVENT_TIME, pointer to the pass's tick reading
// (int64_t). kind 2: socket readiness with the result flags, pointer null. Result ignored.
typedef int (*zrevent_callback_fn)(zrevent_s* event, int kind, uint32_t flags, int unused,
                                   void* pointer);
// Called with the data pointer once the event is gone.
typedef void (*zrevent_remove_fn)(void* data);

struct zrevent_s {
    int kind;
    uint32_t flags;
    int interval;  // milliseconds; -1: no time interest
    zrsocket_t socket;
    // The socket's number as it was when the event was made: log lines print this, because an
    // event removed without closing may outlive its socket once another owner closed it.
    long long socketHandle;
    zrevent_callback_fn callback;
    void* data;
    zrevent_remove_fn removeCallback;
    char name[32];
    // Statistics for the diagnostics page, written by the owner only.
    uint64_t fireCount;
    int64_t lastFire;
    int64_t sumBetween, maxBetween, minBetween;
    int64_t sumCallback, maxCallback, minCallback;
    // Manager state.
    zrem_s* manager;
    int64_t nextFire;
    int64_t timeKey;  // next firing while in the time order, else 0
    uint32_t pendingFlags;
    int pendingInterval;
    int removeFlags;
    zrcond_s* removeWaiter;
    volatile int32_t refs;
    zrevent_s* listNext;
    zrevent_s* listPrev;
    int list;
    int heapIndex;
    uint64_t heapSeq;
    int pollIndex;    // the backend's place for the event; > 0 while the backend watches it
    uint32_t lowTag;  // the backend's mark of the current watch (epoll: results of an old one)
    bool inSocketSet;
    bool timerInFlight;  // taken from the time order for the firing under way
};

// Creates a manager owned by the calling thread with `slots` event slots. `lowHandler` names
// the readiness backend: "generic" (poll over a table of every watched socket) or "epoll" (the
// kernel keeps the watched set, so a pass costs what is ready, not what is watched); an unknown or
// null name keeps "generic".
int zrem__new(zrem_s** out, int slots, const char* lowHandler);
// Calls the remove callbacks of queued removals and frees everything; active events are not
// called back. Handles still held become invalid. Requires: the loop is not running.
int zrem__destroy(zrem_s* manager);
int zrem__setDefault(zrem_s* manager);
// The process default (borrowed), or null.
zrem_s* zrem__getDefault();

// Creates an event; `out` may be null (no handle is kept). A timer needs interval >= 0 and
// always has ZREVENT_TIME; a socket event needs ZREVENT_TIME when interval > 0 and must not
// have it with a negative interval. It becomes active at the owner's next pass, first firing
// one interval after that pass. -6 (ZR_EINVAL) bad arguments, -12 (ZR_ENOSPC) no free slot.
int zrem__newEvent(zrem_s* manager, zrevent_s** out, const char* name, int kind, uint32_t flags,
                   int interval, zrsocket_t socket, zrevent_callback_fn callback, void* data);
int zrem__newEventEx(zrem_s* manager, zrevent_s** out, const char* name, int kind, uint32_t flags,
                     int interval, zrsocket_t socket, zrevent_callback_fn callback, void* data,
                     zrevent_remove_fn removeCallback);
// Changes interest flags and interval (-1 takes a timer out of the time order). On the owner it
// applies at once; from another thread at the next pass, or, with the "epoll" backend and an
// active socket event whose time-out is not firing, at once on the calling thread (as if the
// owner made the change: during its callback, the firing's end sets the next firing), the owner
// woken only when its wait must end sooner for the new time-out; an event not added yet is added
// as changed. -3 (ZR_ENOENT) for a removed event (also one whose removal is queued), -5
// (ZR_EBADSTATE) when an earlier change is still pending.
int zrem__updateEvent(zrevent_s* event, uint32_t flags, int interval);
// Removes an event; the remove callback runs afterwards (on the owner thread, or on the caller
// for an event that never became active). A waiting removal asked after the loop has ended is
// carried out by the caller itself, since no loop pass will come to do it. -3 (ZR_ENOENT) when
// already removed or being removed.
int zrem__removeEvent(zrevent_s* event, int removeFlags);
int zrevent__upref(zrevent_s* event);
// Drops a reference; the slot is checked and freed at zero. Null is a no-op.
int zrevent__dnref(zrevent_s* event);

// One pass on the owner thread (ms -1: wait without limit). The number of events fired, the
// backend's error, or -5 (ZR_EBADSTATE) (logged) from another thread.
int zrem__dispatch(zrem_s* manager, int unused, int ms);
// Dispatches until zrem__stop; answers the stop code. Each wait lasts at most 10 s (an idle
// loop turns that often), so another thread's change needs a wake-up only for a time-out due
// sooner. A stopped manager cannot run again. Returns
// only after every zrem__stop has finished waking the loop and every removal still queued has been
// carried out (waking its waiter), so the manager may be destroyed at once.
int zrem__run(zrem_s* manager);
int zrem__stop(zrem_s* manager, int code);
// Message events do not exist: logs and answers -4 (ZR_ENOTIMPL).
int zrem__signalMessage(zrem_s* manager, int message, void* data);

// What the diagnostics page shows of a manager, copied under its lock.
struct zrem_snapshot_s {
    int dispatching;  // passes running (0 or 1)
    int slotCount;
    int nFree;
    int nPendingAdd;
    int nPendingRemove;
};
// Copies the counters and up to `room` slots (table order) so that a page renders without the
// lock; the copied slots are inert records. Answers the slots copied, or -6 (ZR_EINVAL) for bad
// arguments.
int zrem__snapshot(zrem_s* manager, zrem_snapshot_s* out, zrevent_s* slots, int room);
