// ktvfs_xcodebg: the media-task policy: which media work (metadata extraction, thumbnail) a
//   changed catalogue file needs, given its facts and the media modes; how the media modes are
//   read from and written to their settings; which queued media tasks a new request replaces,
//   keeps or removes; and the policy object bound to the background queue that queues them.
//   KTVFSBGXcodeAPI is the command face of the queue's commands for one VFS (or none): it keeps
//   the three media modes and writes them back to the settings store.
// Threads: the static policy functions are pure, any thread. A KTVFSBGXcode may be called from
//   any thread (stream closes on pool threads, scans on "BGQ", RPC threads); its queue walks run
//   under the queue's lock. The API's modes are plain integers that setMode and reloadModes
//   write without a lock; a reader may see the old or the new mode.
// Ownership: texts are borrowed for the call; mode names are static. KTVFSBGXcode__new and
//   createAPI hand out one reference; the policy holds its queue and settings store, the API
//   its settings store (may be none), and, when bound to a catalogue, the catalogue and policy.
// Errors: the policy answers flag words, modes and task counts; unreadable settings count as
//   "always". The API's commands answer 0 or an RPC fault: 600 bad or missing argument, 804 no
//   such file, 818 the VFS cannot do what was asked.
// Why two halves: the pure decisions link with the transcoder registry below the VFS, so the
//   catalogue may ask them; the queue-bound half creates the media tasks, which read and write
//   catalogue records, and links above the catalogue (library qbmedia).
#pragma once

#include <atomic>
#include <cstdint>

#include "catalogue/ktvfs_fsdb.h"
#include "core/ktevent.h"
#include "core/ktproperties.h"
#include "media/ktvfs_xcodebgsettings.h"
#include "vfs/ktvfsbgqifc.h"

// The media modes of "xcode.metadata", "xcode.thumbnail" and "xcode.stream".
enum KTVFSBGXcodeMode : int {
    KTVFSBGXCODE_MODE_NEVER = 0,
    KTVFSBGXCODE_MODE_ALWAYS = 1,
    KTVFSBGXCODE_MODE_IO = 2,
    KTVFSBGXCODE_MODE_REMOTE = 3,
};

// Task-request flags.
enum : uint32_t {
    KTVFSBGXCODE_USER = 0x100,          // user request: the user priorities, kept in the task
    KTVFSBGXCODE_REPLACE = 0x200,       // look at queued tasks of the file and replace matches
    KTVFSBGXCODE_REPRIORITY = 0x400,    // keep user-priority or running matches, replace others
    KTVFSBGXCODE_REMOVEALL = 0x800,     // remove every task of the file or VFS
    KTVFSBGXCODE_KEEP = 0x1000,         // every match stays unchanged
    KTVFSBGXCODE_METADATA = 0x2000,     // a metadata task is wanted
    KTVFSBGXCODE_THUMBNAIL = 0x4000,    // a thumbnail task is wanted
    KTVFSBGXCODE_RESTART = 0x10000000,  // with REPRIORITY or KEEP: a running match is replaced
};

// Class ids the media tasks answer, by which the queue's entries are told apart.
enum : uint32_t {
    KTTYPE_CID_KTVFSBGXCODETASK = 0x38032001u,       // any media or catalogue task
    KTTYPE_CID_KTVFSBGXCODEDATA = 0x38032002u,       // metadata
    KTTYPE_CID_KTVFSBGXCODETHUMBNAIL = 0x38032003u,  // thumbnail
    KTTYPE_CID_KTVFSBGXCODETRANSCODE = 0x38032004u,  // transcode
};

// What the policy needs of one catalogue object. Times and stamps are ms since 1970; an absent
// stamp is 0, a stamp of -1 marks an attempt that began and never finished.
struct KTVFSBGXcodeFile {
    const char* id = nullptr;
    const char* name = nullptr;
    const char* mimeType = nullptr;
    int type = 0;  // 0 a plain file; anything else needs nothing
    int64_t size = 0;
    int64_t modified = 0;
    int64_t mdstamp = 0, tnstamp = 0, xcstamp = 0;
};


// The kinds of a queued task the matcher tells apart.
enum KTVFSBGXcodeKind : int {
    KTVFSBGXCODE_KIND_OTHER = 0,  // a catalogue task or another media task
    KTVFSBGXCODE_KIND_METADATA,
    KTVFSBGXCODE_KIND_THUMBNAIL,
    KTVFSBGXCODE_KIND_TRANSCODE,
};

// The matcher's state over one walk of the queue.
struct KTVFSBGXcodeMatch {
    const char* fileId = nullptr;  // for the log lines; null: the whole VFS
    uint32_t flags = 0;
    uint32_t priority = 0;  // the requested priority (0: each kind's user priority counts)
    int matches = 0;        // media tasks of this VFS (and file) seen
    uint32_t kept = 0;      // KTVFSBGXCODE_METADATA / _THUMBNAIL of matches left in place
};

class KTVFSBGXcodeAPI;
class KTVFSFSDBMetadata;

// The policy. Its interface query answers only IKTObj. As the catalogue's hooks it takes the
// media work a record's commit (or a stream close) asks for.
class KTVFSBGXcode : public KTObjImpl<IKTObj>, public IKTVFSFSDBHooks {
  public:
    // ---- Pure decisions (any thread) ----

    // The command face of the queue's own instance (no VFS): modes from `settings`, written back
    // to `store` (may be null: nothing is written, "targetbitrate" is not reported). 0.
    static int createAPI(KTProperties* store, const KTVFSBGXcodeSettings& settings,
                         KTVFSBGXcodeAPI** out);
    // A stored mode text by its first letter: "i" io, "n" never, "r" remote, else (and null)
    // always.
    static int parseMode(const char* text);
    // "never", "always", "io", "remote"; null outside 0-3.
    static const char* modeName(int mode);
    // The media work `file` needs: 0, KTVFSBGXCODE_METADATA, KTVFSBGXCODE_THUMBNAIL or both.
    // Logs (tag "VFSDB", level 2) when a stamp of -1 holds back an automatic request.
    static int getAutoTaskFlags(const KTVFSBGXcodeFile& file, const KTVFSBGXcodeSettings& s);
    // The "xcode.stream" setting folded: 0 never, 2 remote, 1 anything else (also absent).
    static int getStreamMode(const char* setting);
    // Whether a queued media task of this VFS (and file, when the walk names one) is removed
    // (1) or stays (0) for a request of m->flags; counts it and notes the kinds kept.
    static int matchTask(KTVFSBGXcodeMatch* m, KTVFSBGXcodeKind kind, int running,
                         uint32_t taskPriority);
    // The priority a new task of `kind` gets: the user one with KTVFSBGXCODE_USER, else the
    // automatic one; 0 for kinds without a task.
    static uint32_t taskPriority(KTVFSBGXcodeKind kind, uint32_t flags);

    // ---- Bound to the queue (library qbmedia) ----

    int getifc(unsigned iid, void** out) override;
    // The media work a catalogue object needs now, with the modes of the settings store: the
    // object's type, size, name, MIME type, modification time and stamps, as getAutoTaskFlags.
    int getAutoTaskFlags(KTVFSFSDB* vfs, KTVFSFSDBMetadata* object) override;
    // Queues the tasks `flags` ask for (KTVFSBGXCODE_METADATA, _THUMBNAIL) for the object,
    // after the matcher walked its queued tasks when REPLACE, REPRIORITY, REMOVEALL or KEEP is
    // set. priority 0: each task's own. *queued (may be null) gets the queue's waiting count.
    // The number of tasks queued (0, 1 or 2).
    int addFileTasks(KTVFSFSDB* vfs, KTVFSFSDBMetadata* object, uint32_t flags, uint32_t priority,
                     int* queued);
    // Adds any task (priority 0: its own). The queue's answer: 0 or -9 (ZR_EBUSY).
    int queueTask(IKTVFSBackgroundTask* task, uint32_t priority, int* queued);
    // Removes every queued or running media and catalogue task of `vfs` (of one file when
    // fileId is given); cancels and waits for a running one. Requires: not called from a task
    // of another file. 0.
    int removeFileTasks(KTVFSFSDB* vfs, const char* fileId, uint32_t flags);
    // Runs the matcher over the queued tasks of `vfs` (of one file when fileId is given; a
    // running one included) for a request of `flags`: removes what it says, queues nothing.
    // *kept (may be null) gets the kinds left in place. The number removed.
    int walkFileTasks(KTVFSFSDB* vfs, const char* fileId, uint32_t flags, uint32_t* kept = nullptr);
    // Removes every queued or running task of `vfs` that answers class id `classId`. 0.
    int removeKindTasks(KTVFSFSDB* vfs, unsigned classId);
    // The command face bound to `vfs`: file lookups, task removals and scans go to it. 0.
    int createAPI(KTVFSFSDB* vfs, KTVFSBGXcodeAPI** out);
    // The "xcode.stream" setting of the settings store folded as getStreamMode(text): 0 never,
    // 2 remote, 1 anything else (also without a store or setting).
    int getStreamMode(KTVFSFSDB* vfs);
    // Called by the queue's owner before it releases the policy. -16 (ZR_EUNSUPP).
    int shutdown();

    // IKTVFSFSDBHooks: addFileTasks with each task's own priority.
    void addFileTasks(KTVFSFSDB* db, KTVFSFSDBMetadata* record, unsigned flags) override;
    // IKTVFSFSDBHooks: addFileTasks with each task's own priority, telling the queue's count.
    int queueFileTasks(KTVFSFSDB* db, KTVFSFSDBMetadata* record, unsigned flags,
                       int* waiting) override {
        return addFileTasks(db, record, flags, 0, waiting);
    }

  private:
    friend int KTVFSBGXcode__new(KTVFSBGXcode** out, IKTVFSBackgroundQueue* queue,
                                 KTProperties* store);
    KTVFSBGXcode() = default;
    ~KTVFSBGXcode() override = default;

    KTRef<IKTVFSBackgroundQueue> queue_;
    KTRef<KTProperties> store_;  // the catalogues' settings store, or none (defaults)
};

// A policy over `queue` (referenced), reading the media modes from `store` (referenced; may be
// null: every mode is "always"). 0; -6 without a queue or out.
int KTVFSBGXcode__new(KTVFSBGXcode** out, IKTVFSBackgroundQueue* queue, KTProperties* store);

// RPC faults of the mode and queue commands.
enum {
    KTVFSBGXCODE_FAULT_ARGUMENT = 600,
    KTVFSBGXCODE_FAULT_NOFILE = 804,
    KTVFSBGXCODE_FAULT_NOINTERNAL = 818,
};

// Subscribed to "core.property.changed" from its creation until shutdown (the bus holds a
// reference meanwhile, so shutdown must be called): a change of an "xcode." setting in its
// settings store reloads that mode.
class KTVFSBGXcodeAPI : public KTObjImpl<IKTVFSBackgroundQueueAPIHooks, IKTEventSink> {
  public:
    // IKTObj and IKTVFSBackgroundQueueAPIHooks; without a VFS anything else -3.
    int getifc(unsigned iid, void** out) override;
    // "fileid", "tasktype", "priority" (decimal digits), "valtoken".
    int addQueue(IKTRPCEnvelope* args) override;
    // "fileid", "tasktype", "valtoken".
    int removeQueue(IKTRPCEnvelope* args) override;
    // Sets "metadata", "thumbnail", "stream" and, with a store, "targetbitrate". 0.
    int getMode(IKTRPCEnvelope* args, IKTRPCEnvelope* result) override;
    // "tasktype", "value", "targetbitrate" (decimal digits only, at most 10).
    int setMode(IKTRPCEnvelope* args) override;
    // Reads the mode of `name` ("xcode.metadata", "xcode.thumbnail", "xcode.stream"; null: all
    // three) from `settings` again, as after a change of that setting.
    void reloadModes(const char* name, const KTVFSBGXcodeSettings& settings);
    // Unsubscribes from the event bus; a bound API also removes the tasks of its VFS from the
    // queue and releases the VFS and the policy. Later calls do nothing. 0.
    virtual int shutdown();
    // "core.property.changed" whose value names an "xcode." setting: reloads that mode from the
    // settings store.
    int onEvent(unsigned flags, IKTStr* domain, IKTObj* value, IKTObj* source) override;

  protected:
    friend class KTVFSBGXcode;
    KTVFSBGXcodeAPI() = default;
    ~KTVFSBGXcodeAPI() override = default;
    // What only an API bound to a VFS can do; this base has none. A catalogue scan: 818 (logged).
    virtual int queueScan();
    // Removal of every queued or running task of the VFS: 818 (logged).
    virtual int dropQueuedWork();
    // Queues the work of `taskType` for the file: 804 (no file without a VFS), 600 for an
    // unknown task type, else 0.
    virtual int addFileWork(const char* valtoken, const char* fileId, const char* taskType,
                            uint32_t priority);
    // Removes the file's queued or running tasks of `taskType` ("sync": every kind): "sync" 0,
    // else 804; 600 for an unknown task type.
    virtual int removeFileWork(const char* valtoken, const char* fileId, const char* taskType);
    // Removes the VFS's queued or running tasks of class id `classId` (a mode went to "never").
    virtual void dropKind(unsigned classId) {}
    int noInternal();
    // Subscribes to "core.property.changed" (nothing when there is no bus).
    void subscribe();

    KTRef<KTProperties> store_;
    // Written by setMode and the bus thread, read by any: one word each, no lock.
    std::atomic<int> metadata_{KTVFSBGXCODE_MODE_ALWAYS};
    std::atomic<int> thumbnail_{KTVFSBGXCODE_MODE_ALWAYS};
    std::atomic<int> stream_{KTVFSBGXCODE_MODE_ALWAYS};
    std::atomic<bool> subscribed_{false};
};
