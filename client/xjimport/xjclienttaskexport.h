// xjclienttaskexport: the export task (XJClientExportTask, type 2; log tag "EXPORT", downloads
//   "IMPORT"): copies folders of a device of the owner's cloud into a local folder. Each source
//   URI (a device folder) is walked with xjrpcftw; its folders are made below the destination and
//   each file is fetched with a GET from the device's file server into a new local file.
// Threads: runTask runs on the queue's worker; progress and counters may be read from any thread
//   (the per-file size and bytes done under the task's lock).
// Ownership: create hands out the task with one reference; the task holds its source and
//   destination.
// Errors: exportFile answers 0, -18 (ZR_ECANCELED) the task was canceled, -6 (ZR_EINVAL) the
//   target folder is missing or not a folder, or a name that may not become a local name ("",
//   ".", ".."), -12 (ZR_ENOSPC) not enough room at the destination or a download cut short,
//   -23 (ZR_EEXIST) the local file exists already (it is never overwritten), -15 (ZR_EFAULT) the
//   device answered a status outside 2xx, -802 a service that no longer exists, or the
//   transport's code. Every failed file is counted and recorded (bits: 0x8 service gone, 0x2 no
//   space, 0x4 no connection, else 0x1) and the export goes on.
// Why names from the device are checked at every level and files are opened below the
//   destination only: the names come from another machine; "..", "/" or a NUL in one must never
//   make the export write outside the folder the user chose.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "client/xjimport/xjclienttask.h"
#include "core/ktmap.h"
#include "core/ktqburi.h"

// One file's download: where it goes and what it may use.
struct XJExportRequest {
    const char* valtoken;
    const char* deviceId;
    const char* serviceId;
    const char* root;          // the destination folder: nothing is written outside it
    const char* folder;        // the local folder of this file (the root or below it)
    IKTURL* apiUrl;            // null: the service cache's URL of the device and service
    const XJClientTask* task;  // whose cancel flag stops the download (null: none)
    unsigned flags;
    std::atomic<int64_t>* bytesDone;  // bytes received of this file (may be null)
};

// A file name from a peer made safe for a local folder: the characters other systems refuse
// ('"', '*', '/', ':', '<', '>', '?', '\', '|' and control characters) become '_'. -6 (ZR_EINVAL)
// (out untouched) for a null, empty, "." or ".." name.
int XJClientExportTask__safeName(const char* name, std::string* out);

// Fetches one file into request->folder. `file` (the device's record; null: asked with
// "getFile") must be of type "0": other types are logged and answer 0.
int XJClientExportTask__exportFile(const XJExportRequest* request, IKTMap* file, IKTQBURI* uri);

class XJClientExportTask : public XJClientTask {
  public:
    // A new export (class 0, flags 0, a new id) of `source`'s qb:// URIs into the local folder
    // `dest` (a file URL; null: every source fails). 0, -6 (ZR_EINVAL) without a source.
    static int create(XJClientExportTask** out, XJClientTaskReference* source, IKTURI* dest,
                      const XJClientTaskSettings& settings);

    // Prepare (count), then export every source URI. A task canceled while it waited ends at
    // once, canceled. 0.
    int runTask(const char* valtoken) override;
    // Brings the percentages up to date first.
    int getTaskProgress(XJClientTaskProgress* out) override;
    using XJClientTask::getTaskProgress;

  private:
    XJClientExportTask(XJClientTaskReference* source, IKTURI* dest,
                       const XJClientTaskSettings& settings)
        : XJClientTask(XJTASK_EXPORT, nullptr, XJTASK_USER, 0, source, dest, settings) {}
    ~XJClientExportTask() override = default;

    struct Walk;
    std::vector<KTRef<IKTURI>> sourceURIs();
    void prepare(const char* valtoken);
    void perform(const char* valtoken);
    static int countEntry(const char* path, IKTObj* entry, IKTQBURI* uri, int kind,
                          const struct XJFTWRecord* record, void* data);
    static int exportEntry(const char* path, IKTObj* entry, IKTQBURI* uri, int kind,
                           const struct XJFTWRecord* record, void* data);
    int exportOne(Walk* walk, size_t level, IKTMap* file, IKTQBURI* uri, const char* path);
    void setCurrent(int64_t size, IKTURI* source);

    int64_t currentSize_ = 0;              // guarded by mutex_
    std::atomic<int64_t> currentDone_{0};  // bytes of the current file
};
