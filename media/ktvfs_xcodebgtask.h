// ktvfs_xcodebgtask: the media tasks that run on the background queue for catalogue files: their
//   base KTVFSBGXcodeTask (also the base of the catalogue's own background tasks), which
//   describes a task as the record "taskdata"; the metadata task (format parsers, results into
//   the record, "mdstamp"); the thumbnail task (preview and thumbnail from an embedded picture
//   or the file itself, "tnstamp"); and the search key by which the policy walks a file's tasks.
// Threads: doTask runs on the queue's worker "BGQ" (a thumbnail batch's pixel work on media
//   workers it starts and joins, "MediaWork"; every catalogue write stays on "BGQ"). describe,
//   getKey, cancel and the "taskdata" record may be read from any thread while it runs; they read
//   fields fixed at construction (progress and flags are atomics).
// Ownership: tasks start with one reference (the creator's); the queue takes its own. A task
//   holds one reference on its catalogue, so a task still queued when the catalogue goes
//   cannot reach freed memory.
// Errors: doTask answers 0 or the first failure (logged, tag "KTVFSBG"): -3 (ZR_ENOENT) the file
//   is gone, -16 (ZR_EUNSUPP) no format parser for the file, the transcoder lookup's -3 when no
//   transcoder makes the preview, an open's error, -2 (ZR_EAGAIN) a file that changed while
//   its metadata was parsed. The stamps record every other attempt anyway, so the policy does
//   not ask again for the same version of the file.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "catalogue/ktvfs_fsdb.h"
#include "core/ktrpcserial.h"
#include "media/ktvfs_xcodebg.h"
#include "runtime/zrthread.h"
#include "vfs/ktvfsbgqifc.h"
#include "vfs/xcode/kttranscode.h"

class KTVFSFSDBMetadata;

// Set in a task's flags by a cancel request.
enum : uint32_t { KTVFSBGXCODE_TASK_CANCELLED = 2 };

// The bounds of one metadata batch: files, milliseconds spent reading them before their writes,
// and bytes of embedded pictures (a camera file's preview can take megabytes) held meanwhile and
// converted under the write lock.
enum { KTVFSBGXCODE_DATA_BATCH = 256, KTVFSBGXCODE_DATA_BATCH_MS = 500 };
// One thumbnail batch: at most this many files, converted by at most this many media workers at
// this nice value: below the request threads (0), so downloads keep their CPU, and below a live
// stream's transcode catching up (5), so a player waits for no thumbnail. Each worker holds a
// preview's pixels (1400 x 1050: 4.4 MB) while it makes one; three keep a photo folder's first
// pass within a few tens of megabytes, and leave a core of four to the batch's catalogue
// writes and the requests.
enum {
    KTVFSBGXCODE_THUMBNAIL_BATCH = 64,
    KTVFSBGXCODE_MEDIA_WORKERS = 3,
    KTVFSBGXCODE_MEDIA_NICE = 10,
};
constexpr int64_t KTVFSBGXCODE_DATA_BATCH_PICTURES = 8 << 20;

// Requires: every task that answers KTTYPE_CID_KTVFSBGXCODETASK derives from this class (the
// catalogue's own tasks included): the policy's queue walks rely on it.
// getifc: IKTObj, IKTVFSBackgroundTask and KTTYPE_CID_KTVFSBGXCODETASK give the task,
// IKTRPCSerializable its record "taskdata" ("tasktype"; "serviceid" with a VFS id; "fileid"
// when not empty; "progress" with a file id and a progress of 0 or more), the class's own id
// the task; anything else -3.
class KTVFSBGXcodeTask : public KTObjImpl<IKTVFSBackgroundTask, IKTRPCSerializable> {
  public:
    int getifc(unsigned iid, void** out) override;
    // Sets KTVFSBGXCODE_TASK_CANCELLED; the media tasks do not look at it while they run. 0.
    int cancel(int reason) override;
    // The class's description with the file id. The text's length.
    int describe(char* buf, int size) override;
    const char* getKey() override { return fileId_; }
    uint32_t getPriority() override { return priority_; }

    const char* getRPCTypeName() override { return "taskdata"; }
    const KTRPCField* getRPCFields(IKTRPCPath* path) override;
    int getRPCObjectField(int index, unsigned* kttype, void** value) override;
    int getRPCFieldText(int index, char* buffer, int size) override;

    // The catalogue (borrowed while the task lives), file id and type name.
    KTVFSFSDB* getVFS() const { return vfs_.get(); }
    const char* getFileID() const { return fileId_; }
    const char* getTypeName() const { return typeName_; }
    uint32_t getFlags() const { return flags_.load(); }
    int getProgress() const { return progress_.load(); }

  protected:
    // vfs referenced (may be null); fileId copied (null: empty; cut to 48 characters);
    // typeName static.
    KTVFSBGXcodeTask(KTVFSFSDB* vfs, uint32_t priority, const char* fileId, const char* typeName,
                     uint32_t flags);
    ~KTVFSBGXcodeTask() override = default;
    // The class id answered besides the base ids (0: none), and the description format.
    virtual unsigned classId() const = 0;
    virtual const char* descriptionFormat() const = 0;
    void setProgress(int percent) { progress_.store(percent); }

  private:
    KTRef<KTVFSFSDB> vfs_;
    std::atomic<uint32_t> flags_;
    const char* typeName_;
    std::atomic<int> progress_{-1};
    char fileId_[49] = {0};  // up to 48 characters
    uint32_t priority_;
};

// Metadata extraction: "metadata", 700 with KTVFSBGXCODE_USER else 100700, "FSDB Data: %s".
class KTVFSBGXcodeData : public KTVFSBGXcodeTask {
  public:
    // queue: the queue that runs the task (borrowed; only doTask, on its worker, uses it; null:
    // the task does its own file alone).
    KTVFSBGXcodeData(KTVFSFSDB* vfs, const char* fileId, uint32_t flags,
                     IKTVFSBackgroundQueue* queue = nullptr);
    // Stores the parser's text items on the record, makes the preview and thumbnail from an
    // embedded picture, then sets "mdstamp" and commits (also when no parser serves the type).
    // -3 when the file no longer exists (no stamp), the open's error (no stamp), -2 (ZR_EAGAIN)
    // when the file changed between its parse and the writes (no stamp: the change asks for the
    // work again, and the row never takes what the parser found in the earlier version), else
    // the parser's or the conversion's error, or 0.
    // The file is parsed before the write lock is taken; under it the row is looked up again and
    // written only if the file's status (size, times, inode) is still the one parsed.
    // The writes are one transaction (a failed commit leaves the rows as they were, unstamped).
    // While the queue's next entry is a metadata task of the same catalogue, the task takes it
    // and parses its file too, up to KTVFSBGXCODE_DATA_BATCH files, KTVFSBGXCODE_DATA_BATCH_MS or
    // KTVFSBGXCODE_DATA_BATCH_PICTURES bytes of embedded pictures, and not past a cancel; then
    // all of them are written in the same transaction: a sync of the log per batch instead of
    // per file. A stop loses at most the batch, whose files are
    // unstamped and so asked for again.
    // The date folders the batch files into are recounted once, just before its COMMIT.
    int doTask() override;

  private:
    // One file as parsed before the write lock: its status when it was looked up, and what the
    // parser found (null items: nothing).
    struct Parsed {
        std::string id;
        KTFile_stat_s seen{};
        KTRef<IKTMap> items;
        int64_t pictureBytes = 0;  // of the pictures among the items
        int result = 0;            // the parser's error, or the lookup's or the open's
        bool opened = false;       // found and opened: the writes are due
    };
    Parsed parse(KTVFSFSDB* vfs, const char* id);
    int write(KTVFSFSDB* vfs, const Parsed& file);
    bool isCancelled() const { return (getFlags() & KTVFSBGXCODE_TASK_CANCELLED) != 0; }
    // Takes the queue's next metadata tasks of this catalogue and parses their files.
    void parseMore(KTVFSFSDB* vfs, std::vector<Parsed>* batch);
    IKTVFSBackgroundQueue* queue_;
    unsigned classId() const override { return KTTYPE_CID_KTVFSBGXCODEDATA; }
    const char* descriptionFormat() const override { return "FSDB Data: %s"; }
};

// Thumbnail and preview: "thumbnail", 1000 with KTVFSBGXCODE_USER else 101000,
// "FSDB Thumbnail: %s".
class KTVFSBGXcodeThumbnail : public KTVFSBGXcodeTask {
  public:
    // held (may be null): a count of waiting thumbnails the task is in from here until it
    // starts or goes unrun.
    // queue: the queue that runs the task (borrowed; only doTask, on its worker, uses it; null:
    // the task does its own file alone).
    KTVFSBGXcodeThumbnail(KTVFSFSDB* vfs, const char* fileId, uint32_t flags,
                          std::shared_ptr<std::atomic<int>> held = nullptr,
                          IKTVFSBackgroundQueue* queue = nullptr);
    // From an embedded picture when a parser finds one; else from the file itself, with
    // "tnstamp" -1 committed first so that a conversion that stops the process is not retried.
    // "tnstamp" ends as the time of the attempt. The lookup's error when the file is gone, the
    // conversion's error, or 0.
    // While the queue's next entry is a thumbnail task of the same catalogue, the task takes it
    // too, up to KTVFSBGXCODE_THUMBNAIL_BATCH files and not past a cancel. The files' pixel work
    // runs on media workers (one per CPU the process may use, at most
    // KTVFSBGXCODE_MEDIA_WORKERS, at nice KTVFSBGXCODE_MEDIA_NICE so that requests keep their
    // CPU); every catalogue write stays on this thread: the "trying" marks of the batch in one
    // transaction, each file's derived files as soon as they are made, the final stamps in one
    // more.
    int doTask() override;

  private:
    // One file of a batch.
    struct Job;
    // Converts the jobs' files on the media workers and writes each one's result as it comes.
    void convertAll(std::vector<Job>* jobs);
    ~KTVFSBGXcodeThumbnail() override { leaveHeld(); }
    void leaveHeld() {
        if (held_) held_->fetch_sub(1);
        held_ = nullptr;
    }
    unsigned classId() const override { return KTTYPE_CID_KTVFSBGXCODETHUMBNAIL; }
    const char* descriptionFormat() const override { return "FSDB Thumbnail: %s"; }
    bool isCancelled() const { return (getFlags() & KTVFSBGXCODE_TASK_CANCELLED) != 0; }
    std::shared_ptr<std::atomic<int>> held_;  // touched by the worker only once queued
    IKTVFSBackgroundQueue* queue_;
};

// Transcode to MP4 into the object's stream resource: "stream", 5000 with KTVFSBGXCODE_USER
// else 105000, "FSDB Transcode: %s". Nothing in the system queues it yet. Its progress events
// set the task's progress; cancel also cancels the transcoder it runs.
class KTVFSBGXcodeTranscode : public KTVFSBGXcodeTask, public IKTTranscodeEventSink {
  public:
    // The quality asked for is the one of `settings` (null: the default).
    KTVFSBGXcodeTranscode(KTVFSFSDB* vfs, const char* fileId, uint32_t flags,
                          const KTVFSBGXcodeSettings* settings);
    // 0 when the file is gone. Otherwise "xcstamp" becomes the modification time seen at the
    // start (with "streamtype" -1 and the stream flag on the record) on success, -1 on a failure
    // other than a cancel (-18, ZR_ECANCELED). The transcoder lookup's -3 when none serves.
    int doTask() override;
    int cancel(int reason) override;

    int started(IKTTranscode*) override { return 0; }
    int progress(IKTTranscode* transcoder, const KTTranscodeProgress* progress) override;
    int finished(IKTTranscode*) override { return 0; }
    int failed(IKTTranscode*) override { return 0; }

  private:
    ~KTVFSBGXcodeTranscode() override;
    unsigned classId() const override { return KTTYPE_CID_KTVFSBGXCODETRANSCODE; }
    const char* descriptionFormat() const override { return "FSDB Transcode: %s"; }

    std::string quality_;             // "xcode.quality"
    zrmutex_s* lock_ = nullptr;       // guards transcoder_
    KTRef<IKTTranscode> transcoder_;  // the one running, if any
};

// The search key of a walk over one file's queued tasks; never queued, no work of its own.
class KTVFSBGXcodePreMatch : public KTVFSBGXcodeTask {
  public:
    KTVFSBGXcodePreMatch(KTVFSFSDB* vfs, const char* fileId);
    int doTask() override { return 0; }

  private:
    unsigned classId() const override { return 0; }
    const char* descriptionFormat() const override { return "FSDB PreMatch: %s"; }
};

// The catalogue object of `fileId`, looked up without a valtoken: 0 and a new reference in
// *out; -3 (ZR_ENOENT) when there is no row or the file is gone (the row is then purged), -10
// (ZR_ENOCONN) without a connection, -1 a failed statement. *out null on failure.
int KTVFSBGXcodeTask__lookup(KTVFSFSDB* vfs, const char* fileId, KTVFSFSDBMetadata** out);
