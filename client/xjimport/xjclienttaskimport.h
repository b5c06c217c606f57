// xjclienttaskimport: the import task (XJClientImportTask; log tag "IMPORT"): copies the folders
//   of its source reference into a destination folder on a device of the user's cloud. A run is
//   a counting walk ("prepare") that sizes the job and a copying walk ("perform") that creates
//   the folders (an existing one, fault 808, is reused) and copies every file: files of an
//   exported service VFS to VFS, local files through the device's API (xjclienttaskimport_file).
//   Failures set error bits by one table; out-of-space failures may let the run go on.
// Threads: runTask runs on the queue's worker only. getTaskProgress and the diagnostics read
//   from any thread: the current file's size, bytes done and progress state are atomic words,
//   and the task's lock is held only to swap the current source or copy a snapshot, never across
//   a call that waits on a device or a disk. While a local file's bytes go on a thread of
//   their own, the worker makes the next file on the device ("createFile" on a second
//   connection): one file ahead at most, removed again when the run stops before sending it.
// Ownership: born with one reference, its creator's. The services and the VFS opener are
//   borrowed and must outlive the task.
// Errors: create answers -6 (ZR_EINVAL) without an out, services or opener; runTask answers 0
//   (what went wrong is in the error count, mask and records). createFolder answers the negated
//   fault code (-808 is looked up, not answered), -3 (ZR_ENOENT) a reply without "fileid", or
//   the local error of the call.
// Why folder ids grow with the walk: an exported service's folder may be deeper than any fixed
//   table, and a file must never land in a folder other than its own.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "client/xjimport/xjclienttask.h"
#include "client/xjimport/xjclienttaskimport_file.h"
#include "core/ktqburi.h"
#include "vfs/ktvfs.h"

// Limits of the out-of-space rule, read once per task.
struct XJImportSettings {
    int maxOutOfSpaceErrors = 10;  // "import.max_out_of_space_errors"
    int64_t minOutOfSpaceFileSizeToRetry =
        10485760;  // "import.min_out_of_space_file_size_to_retry"
    int32_t minOutOfSpaceFreeSpaceToRetry =
        10485760;  // "import.min_out_of_space_free_space_to_retry"
};

// The three settings' texts (any may be null) with base prefixes ("0x" hexadecimal, a leading
// "0" octal, else decimal); a missing or malformed text keeps the default.
XJImportSettings XJImportSettings__fromTexts(const char* maxErrors, const char* minFileSize,
                                             const char* minFreeSpace);

// Opens the VFS of a service for the copies of exported folders.
class IXJImportVFSOpener {
  public:
    virtual ~IXJImportVFSOpener() = default;
    // The service's VFS (for another device's service, a remote VFS), with a new reference in
    // *out. 0, or a negative code with *out null. Any thread; may block.
    virtual int openVFS(const char* valtoken, const char* deviceId, const char* serviceId,
                        IKTVFS** out) = 0;
};

// The key of a local path: the SHA-1 of the text as unpadded standard Base64 (27 characters).
std::string XJClientImportTask__makeFileKey(const char* path);

// The destination's name for a root folder, whose own name is empty: a drive root ("C:" or
// "C:/") is "C_ROOT"; this system's one root, "/", has no volume label to ask and is "ROOT".
std::string XJClientImportTask__rootFolderName(const char* path);

// Tests: how many folder listings a walk over a folder listed from the disk may hold ahead of
// its visits (XJBriefAhead); 0 makes the walk list each folder where it enters it. Set it while
// no walk runs.
void XJClientImportTask__TEST_setListingsAhead(size_t listings);

class XJClientImportTask : public XJClientTask {
  public:
    // id null: a new id. source and dest are referenced. With all three media bits in `flags`,
    // the source's class narrows them ("music" 0x10, "photo" 0x60, "movie" 0x40).
    static int create(XJClientImportTask** out, const char* id, int cls, unsigned flags,
                      XJClientTaskReference* source, IKTURI* dest,
                      const XJClientTaskSettings& taskSettings, const XJImportSettings& settings,
                      IXJImportServices* services, IXJImportVFSOpener* opener);

    int runTask(const char* valtoken) override;
    int getTaskProgress(XJClientTaskProgress* out) override;
    using XJClientTask::getTaskProgress;

    // Phase 1 asks whether to import, phase 2 reports a file imported. 1 import, 0 skip.
    virtual int filterFile(int phase, const char* key, const char* mime, int64_t mtime,
                           int64_t size);
    // Creates (or, on fault 808, finds) the folder `name` for an entry at `level` and keeps its
    // id as the parent of level + 1. 0 or the error above.
    virtual int createFolder(int level, const char* key, const char* name, int64_t ctime);

    // The run's out-of-space failures so far.
    int getOutOfSpaceCount() const { return outOfSpace_; }

    // The walks of a run (internal to the module).
    struct Walk;

  protected:
    // `type`: XJTASK_IMPORT, or the automatic import's.
    XJClientImportTask(int type, const char* id, int cls, unsigned flags,
                       XJClientTaskReference* source, IKTURI* dest,
                       const XJClientTaskSettings& taskSettings, const XJImportSettings& settings,
                       IXJImportServices* services, IXJImportVFSOpener* opener);
    ~XJClientImportTask() override = default;

    // The keys of a folder's entries, once the walk has listed the folder and before it visits
    // them (ids of an exported service's entries). The import itself keeps nothing.
    virtual void lookAhead(const std::string_view* keys, size_t count);
    // The id of the folder that holds entries of `level`.
    std::string parentOf(int level) const;
    // The folder id kept for `level`; empty: none.
    std::string folderIdAt(int level) const;
    void setFolderId(int level, const std::string& id);

  private:
    int prepare(const char* valtoken);
    int perform(const char* valtoken);
    // The destination's qb face and the run's credential (the given one, else the cache's):
    // false without a credential.
    bool takeValtoken(const char* given);
    void dropRunState();
    // Walks every source URI (none without a credential; the copying walk counts that), then
    // drops the run's destination and credential.
    void walkSources(const char* valtoken, bool perform);
    void walkSource(const std::string& uri, bool perform);
    // Whether the error rules stop the walk after a file failed with `rc`; sets the bit.
    bool failFile(int rc, bool local, int64_t size, IKTURI* record);
    // Current file fields, under the lock only for the source object.
    void beginFile(int64_t size, IKTURI* source);
    void endFile();

    XJImportSettings settings_;
    IXJImportServices* services_;
    IXJImportVFSOpener* opener_;
    KTRef<IKTQBURI> destQB_;              // during a run
    std::string valtoken_;                // during a run
    std::vector<std::string> folderIds_;  // by level; empty: none
    // The older firmware's dated folders found in this run, kept for its later files.
    std::map<std::string, std::string> datedFolders_;
    int outOfSpace_ = 0;
    std::atomic<int64_t> currentSize_{0};
    std::atomic<int64_t> currentDone_{0};
    std::atomic<int> progressState_{XJTASK_PROGRESS_SENDING_ORIGINAL};
};
