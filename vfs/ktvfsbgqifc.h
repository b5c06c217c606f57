// ktvfsbgqifc: the faces of background work: a task (IKTVFSBackgroundTask), the one queue that
//   runs tasks (IKTVFSBackgroundQueue) and the command hooks a VFS gives the queue's remote
//   commands (IKTVFSBackgroundQueueAPIHooks).
// Threads: a task's doTask runs on the queue's worker; cancel, describe and getKey may come from
//   any thread while doTask runs, and must answer without waiting for it.
// Ownership: the queue holds one reference per waiting or running entry; describe and getKey
//   answer borrowed texts or fill the caller's buffer.
// Errors: addTask -9 (ZR_EBUSY) when the queue takes no work (not started, shutting down or
//   shut down); removeTask -3 (ZR_ENOENT) when the task was not queued.
// Why the interfaces sit below the engine: the catalogue and the media policy queue work and
//   must not link the engine that owns the queue.
#pragma once

#include <cstdint>

#include "core/ktobj.h"
#include "core/ktrpcserver.h"

// Interface id of the command hooks a VFS answers.
enum : uint32_t { KTTYPE_IID_IKTVFSBACKGROUNDQUEUEAPIHOOKS = 0x100000a0u };

// Priorities of the task classes: lower runs first.
enum : uint32_t {
    KTVFSBGQ_PRIORITY_MOVE_DELETE = 500,
    KTVFSBGQ_PRIORITY_USER_METADATA = 700,
    KTVFSBGQ_PRIORITY_USER_THUMBNAIL = 1000,
    KTVFSBGQ_PRIORITY_USER_TRANSCODE = 5000,
    KTVFSBGQ_PRIORITY_METADATA = 100700,
    KTVFSBGQ_PRIORITY_SCAN = 100900,
    KTVFSBGQ_PRIORITY_CHILDCOUNT = 100920,
    KTVFSBGQ_PRIORITY_FOLDERSYNC = 100950,
    KTVFSBGQ_PRIORITY_THUMBNAIL = 101000,
    KTVFSBGQ_PRIORITY_TRANSCODE = 105000,
};

class IKTVFSBackgroundTask : public IKTObj {
  public:
    // The work, on the queue's worker; the queue does not look at the answer.
    virtual int doTask() = 0;
    // Asks a running doTask to end soon (the queue passes 0). Must not block.
    virtual int cancel(int reason) = 0;
    // One line into buf (size bytes, terminated when size > 0); the text's length.
    virtual int describe(char* buf, int size) = 0;
    // The key the queue indexes the task by (a file id); borrowed; null counts as "".
    virtual const char* getKey() = 0;
    // The task's own priority; callers read it to pass to addTask, the queue never does.
    virtual uint32_t getPriority() = 0;
};

class IKTVFSBackgroundQueue;

// Asked for each candidate entry inside the queue's lock (it must not call the queue): non-zero
// removes the entry. running is 1 for the entry being run (removing it cancels it and waits).
typedef int (*KTVFSBGQMatch_fn)(IKTVFSBackgroundQueue* queue, IKTVFSBackgroundTask* task,
                                int running, uint32_t priority, void* context);

class IKTVFSBackgroundQueue : public IKTObj {
  public:
    // Stops the worker after the runnable waiting tasks; cancels and waits for a running one.
    // Requires: not called from a task. 0.
    virtual int shutdown() = 0;
    // Queues the task (referenced) at priority (compared unsigned, lower first); a delay above 0
    // keeps it waiting that many ms. flags are kept for the diagnostics page. *waiting (when
    // given) gets the number of waiting entries after the add. 0 or -9 (ZR_EBUSY).
    virtual int addTask(IKTVFSBackgroundTask* task, uint32_t priority, uint32_t flags,
                        int64_t msDelay, int* waiting) = 0;
    // Removes the waiting entries of this very task and, when it runs, cancels it and returns
    // once it has stopped. 0, or -3 (ZR_ENOENT) when nothing went. Requires: not called from a
    // task.
    virtual int removeTask(IKTVFSBackgroundTask* task) = 0;
    // Removes the entries `match` accepts (without match: those whose task is `context`). With
    // a search-key task only the waiting tasks whose key begins with its key are asked, plus the
    // running one. The number removed. Requires: not called from a task.
    virtual int removeMatchingTasks(KTVFSBGQMatch_fn match, void* context,
                                    IKTVFSBackgroundTask* searchKey) = 0;
    // For a running task that goes on with work of its own kind: when the entry the worker
    // would run next is a task `match` accepts (asked once, running 0), it leaves the queue and
    // *out gets its task with the entry's reference. 0; -3 (ZR_ENOENT) when nothing is runnable
    // (paused, nothing due) or match declines; -16 (ZR_EUNSUPP) from a queue that cannot.
    virtual int takeNextTask(KTVFSBGQMatch_fn match, void* context, IKTVFSBackgroundTask** out) {
        (void)match, (void)context, (void)out;
        return ZR_EUNSUPP;
    }
};

// The queue's commands a VFS answers for its own files. Each answers 0 or an RPC fault code
// (600 (KTFAULT_INVALID_ARGUMENT) bad argument, 804 (KTFAULT_NO_FILE) no such file, 818
// (KTFAULT_UNSUPPORTED) the VFS cannot do it).
class IKTVFSBackgroundQueueAPIHooks : public IKTObj {
  public:
    virtual int addQueue(IKTRPCEnvelope* args) = 0;
    virtual int removeQueue(IKTRPCEnvelope* args) = 0;
    virtual int getMode(IKTRPCEnvelope* args, IKTRPCEnvelope* result) = 0;
    virtual int setMode(IKTRPCEnvelope* args) = 0;
};
