// ktvfs_xcodebg: the media-task policy bound to the background queue: it takes the media work a
//   changed catalogue file needs (the pure decisions of vfs/xcode/ktxcodepolicy.h, with the media
//   settings it holds) and queues, re-prioritises, de-duplicates and removes media tasks.
//   KTVFSBGXcodeAPI is the command face of the queue's commands for one VFS (or none): it keeps
//   the three media modes and writes changes made through it back to the settings store.
// Threads: a KTVFSBGXcode may be called from any thread (stream closes on pool threads, scans on
//   "BGQ", RPC threads); its queue walks run under the queue's lock. Settings are replaced whole
//   (setSettings, any thread); a reader sees the old or the new ones. The API's modes are plain
//   integers that setMode and setSettings write without a lock.
// Ownership: KTVFSBGXcode__new and createAPI hand out one reference; the policy holds its queue,
//   the API its settings store (may be none), and, when bound to a catalogue, the catalogue and
//   policy. The policy knows the APIs it made (borrowed) until they shut down.
// Errors: the policy answers flag words, modes and task counts. The API's commands answer 0 or
//   an RPC fault: 600 bad or missing argument, 804 no such file, 818 the VFS cannot do what was
//   asked.
// Why the settings come in: the composition root fills them from the property store and hands
//   them in again after a change; the store is only written, by the mode commands.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "catalogue/ktvfs_fsdb.h"
#include "catalogue/ktvfs_fsdb_tasks.h"
#include "core/ktproperties.h"
#include "vfs/ktvfsbgqifc.h"
#include "vfs/xcode/ktxcodepolicy.h"

class KTVFSBGXcodeAPI;
class KTVFSFSDBMetadata;

// Where the thumbnails a scan asks for wait: behind the scan that asks for the work one held
// back, so that the metadata of every file of a first scan runs before any of them.
enum : uint32_t { KTVFSBGXCODE_PRIORITY_SCAN_THUMBNAIL = KTVFSFSDB_PRIORITY_SCAN_DELAYED + 1000 };

// The policy. Its interface query answers only IKTObj. As the catalogue's hooks it takes the
// media work a record's commit (or a stream close) asks for, and tells its stream mode.
class KTVFSBGXcode : public KTObjImpl<IKTObj>, public IKTVFSFSDBHooks {
  public:
    // The command face of the queue's own instance (no VFS): modes from `settings`, changes made
    // through it written to `store` (may be null: nothing is written, "targetbitrate" is not
    // reported). Not known to any policy: its owner hands it new settings itself. 0.
    static int createAPI(KTProperties* store, const KTVFSBGXcodeSettings& settings,
                         KTVFSBGXcodeAPI** out);

    int getifc(unsigned iid, void** out) override;
    // The media work a catalogue object needs now, with the held settings: the object's type,
    // size, name, MIME type, modification time and stamps, as KTXcodePolicy__getAutoTaskFlags.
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
    int removeFileTasks(KTVFSFSDB* vfs, const char* fileId, unsigned flags) override;
    // Runs the matcher over the queued tasks of `vfs` (of one file when fileId is given; a
    // running one included) for a request of `flags`: removes what it says, queues nothing.
    // *kept (may be null) gets the kinds left in place. The number removed.
    int walkFileTasks(KTVFSFSDB* vfs, const char* fileId, uint32_t flags, uint32_t* kept = nullptr);
    // Removes every queued or running task of `vfs` that answers class id `classId`. 0.
    int removeKindTasks(KTVFSFSDB* vfs, unsigned classId);
    // The command face bound to `vfs`, with the held settings: file lookups, task removals and
    // scans go to it; later settings reach it until it shuts down. 0.
    int createAPI(KTVFSFSDB* vfs, KTVFSBGXcodeAPI** out);
    // The held "xcode.stream" mode folded: 0 never, 2 remote, 1 anything else.
    int getStreamMode(KTVFSFSDB* vfs) override;
    // Called by the queue's owner before it releases the policy. -16 (ZR_EUNSUPP).
    int shutdown();
    // Replaces the held settings and hands them to every command face it made (any thread).
    void setSettings(const KTVFSBGXcodeSettings& settings);
    // The held settings (never null).
    std::shared_ptr<const KTVFSBGXcodeSettings> settings() const { return settings_.load(); }
    // Called by a command face it made when that shuts down: no settings reach it any more.
    void forgetAPI(KTVFSBGXcodeAPI* api);

    // IKTVFSFSDBHooks: addFileTasks with each task's own priority.
    void addFileTasks(KTVFSFSDB* db, KTVFSFSDBMetadata* record, unsigned flags) override;
    // IKTVFSFSDBHooks, the scan's request: addFileTasks with the metadata task's own priority
    // and the thumbnail at KTVFSBGXCODE_PRIORITY_SCAN_THUMBNAIL. *waiting gets the queue's count
    // less the thumbnails waiting there: the work a held scan's successor waits for, which the
    // scan bounds (thumbnails behind it would otherwise fill that bound, and each later walk
    // would ask for fewer files).
    int queueFileTasks(KTVFSFSDB* db, KTVFSFSDBMetadata* record, unsigned flags,
                       int* waiting) override;

  private:
    friend int KTVFSBGXcode__new(KTVFSBGXcode** out, IKTVFSBackgroundQueue* queue,
                                 const KTVFSBGXcodeSettings* settings);
    KTVFSBGXcode() = default;
    ~KTVFSBGXcode() override = default;
    int queueWork(KTVFSFSDB* vfs, KTVFSFSDBMetadata* object, uint32_t flags, uint32_t priority,
                  bool scan, int* queued);

    KTRef<IKTVFSBackgroundQueue> queue_;
    // Scan-asked thumbnails queued and not yet started (each task leaves the count itself).
    std::shared_ptr<std::atomic<int>> heldThumbnails_ = std::make_shared<std::atomic<int>>(0);
    std::atomic<std::shared_ptr<const KTVFSBGXcodeSettings>> settings_{
        std::make_shared<const KTVFSBGXcodeSettings>()};
    std::mutex apisLock_;
    std::vector<KTVFSBGXcodeAPI*> apis_;  // guarded by apisLock_; borrowed until forgetAPI
};

// A policy over `queue` (referenced) with the media settings `settings` (copied; null: the
// defaults, every mode "always"). 0; -6 without a queue or out.
int KTVFSBGXcode__new(KTVFSBGXcode** out, IKTVFSBackgroundQueue* queue,
                      const KTVFSBGXcodeSettings* settings);

// RPC faults of the mode and queue commands.
enum {
    KTVFSBGXCODE_FAULT_ARGUMENT = KTFAULT_INVALID_ARGUMENT,
    KTVFSBGXCODE_FAULT_NOFILE = KTFAULT_NO_FILE,
    KTVFSBGXCODE_FAULT_NOINTERNAL = KTFAULT_UNSUPPORTED,
};

// The command face. Its modes start from the settings it is made with and follow the settings
// handed in later (setSettings: by its policy, or by the owner of the queue's own face).
class KTVFSBGXcodeAPI : public KTObjImpl<IKTVFSBackgroundQueueAPIHooks> {
  public:
    // IKTObj and IKTVFSBackgroundQueueAPIHooks; without a VFS anything else -3.
    int getifc(unsigned iid, void** out) override;
    // "fileid", "tasktype", "priority" (decimal digits), "valtoken".
    int addQueue(IKTRPCEnvelope* args) override;
    // "fileid", "tasktype", "valtoken".
    int removeQueue(IKTRPCEnvelope* args) override;
    // Sets "metadata", "thumbnail", "stream" and, with a store, "targetbitrate". 0.
    int getMode(IKTRPCEnvelope* args, IKTRPCEnvelope* result) override;
    // "tasktype", "value", "targetbitrate" (decimal digits only, at most 10). The changed mode
    // or rate is held at once and written to the store, whose change then comes back as
    // settings.
    int setMode(IKTRPCEnvelope* args) override;
    // Takes the three modes and the target bit rate of `settings` (any thread).
    void setSettings(const KTVFSBGXcodeSettings& settings);
    // A bound API removes the tasks of its VFS from the queue, leaves its policy and releases
    // the VFS and the policy. Later calls do nothing. 0.
    virtual int shutdown();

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

    KTRef<KTProperties> store_;  // written by setMode only
    // Written by setMode and setSettings, read by any: one word each, no lock.
    std::atomic<int> metadata_{KTVFSBGXCODE_MODE_ALWAYS};
    std::atomic<int> thumbnail_{KTVFSBGXCODE_MODE_ALWAYS};
    std::atomic<int> stream_{KTVFSBGXCODE_MODE_ALWAYS};
    std::mutex rateLock_;
    std::string targetBitrate_ = "384000";  // guarded by rateLock_
};
