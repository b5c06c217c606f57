// xjclienttaskimport_file: sending one local file to a device of the personal cloud (log tag
//   "IMPORT"): "createFile" with the file's times, type and parsed metadata, then its bytes by an
//   HTTP PUT to the device's file server. Devices older than firmware 3.2 get the file filed into
//   dated folders ("Photos/YYYY/MM") and a preview and thumbnail made here; a file created for a
//   send that then fails is removed again, so no empty or partial file is left looking complete.
// Threads: runs on the caller's thread (the queue's worker) and blocks for every exchange. The
//   bytes-done counter and the progress state are atomic words that other threads read.
// Ownership: a request borrows everything it points to for the call.
// Errors: 0 (also a file skipped by the media filter, or already present with flag 0x80); the
//   negated fault code of a refused call (-606, -802, -808, -817, ...); -12 (ZR_ENOSPC) the
//   destination's known free space is below the file (before any byte goes), or a short send with
//   less free space than was missing; -11 (ZR_ETIMEDOUT) another short send, -8 (ZR_EIO) a short
//   send with no space known; -15 (ZR_EFAULT) a PUT answered outside 2xx; -18 (ZR_ECANCELED)
//   canceled; -6 (ZR_EINVAL) a folder; the stat and open errors of the local file.
// Why a seam for the service cache: the import needs only six answers of it (version, API URL,
//   space and its bookkeeping, the credential), and the composition root decides which cache.
// Why a run keeps the dated folders it found: with older firmware every photo of a month goes
//   into one folder, and asking the device for it again before each file doubled the calls. A
//   kept folder that has gone from the device meanwhile is looked up (and made) again once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "core/ktfault.h"
#include "core/kthttpconnpoolifc.h"
#include "core/ktmap.h"
#include "runtime/zrwin32.h"
#include "vfs/xcode/kttranscode.h"

// What the import asks of the cache of the user's cloud services. Any thread.
class IXJImportServices {
  public:
    virtual ~IXJImportServices() = default;
    // The service's firmware version text; "" when the cache has none.
    virtual std::string getServiceVersion(const char* deviceId, const char* serviceId) = 0;
    // The URL of the service's API ("http://host:port/.../api"); "" when there is no entry.
    virtual std::string getAPIURL(const char* deviceId, const char* serviceId) = 0;
    // Free bytes at the service; -1 when there is no entry.
    virtual int64_t getSpace(const char* deviceId, const char* serviceId) = 0;
    // Lowers a known, positive free space by `bytes` (not below 0).
    virtual void useSpace(const char* deviceId, const char* serviceId, int64_t bytes) = 0;
    // Asks the cloud for the service's record again. May block.
    virtual void updateService(const char* deviceId, const char* serviceId) = 0;
    // The credential the cache holds; "" when none.
    virtual std::string getValtoken() = 0;
};

// Faults of the device's service API as the import answers them (the negated fault codes).
enum : int {
    XJIMPORT_FAULT_NOTAUTHORIZED = -KTFAULT_NOT_AUTHORIZED,  // the credential was refused
    XJIMPORT_FAULT_NOSERVICE = -KTFAULT_NO_SERVICE,          // the service no longer exists
    XJIMPORT_FAULT_EXISTS = -KTFAULT_FILE_EXISTS,            // the name is taken
    XJIMPORT_FAULT_NOSPACE = -KTFAULT_NO_SPACE,  // insufficient space, or the file is too big
};

// Flags a request adds for its own use.
enum : unsigned {
    XJIMPORT_FLAG_OLDFIRMWARE = 0x10000,  // the destination runs firmware older than 3.2
};

// One file to send. Every pointer is borrowed; only the services and the texts are required.
struct XJImportFileRequest {
    const char* valtoken = nullptr;
    const char* deviceId = nullptr;
    const char* serviceId = nullptr;
    const char* parentId = nullptr;  // the folder to create the file in (flag 0x4); may be null
    const char* apiUrl = nullptr;    // overrides the cache's API URL; may be null
    unsigned flags = 0;              // the task's XJTASK_FLAG_* bits; older firmware adds 0x10000
    IXJImportServices* services = nullptr;
    IKTHTTPConnPool* pool = nullptr;  // null: the process-wide pool (calls and PUTs alike)
    // The dated folders of older firmware found so far in the run, by parent and path; may be
    // null (every file looks its folder up).
    std::map<std::string, std::string>* datedFolders = nullptr;
    std::function<bool()> canceled;             // may be empty
    std::atomic<int64_t>* bytesDone = nullptr;  // bytes of the current stream sent; may be null
    std::atomic<int>* progressState = nullptr;  // XJTASK_PROGRESS_*; may be null
};

// A file made on the device whose bytes have not been sent yet.
struct XJImportCreated {
    KTRef<IKTStream> stream;  // the local file, open at its start; null: nothing to send
    KTRef<IKTMap> meta;       // its parsed metadata; may be null
    std::string fileId;       // empty: nothing was made
};

// Sends the file at `path` (a local path or a "file://" URL). A stat failure answers its code
// (logged "Failed to stat file: '%s'\n"); a folder answers -6 (ZR_EINVAL).
int XJClientImportTask__importFile(XJImportFileRequest* request, const char* path);
// Sends the file at the local `path` whose status is `st` (times in milliseconds).
int XJClientImportTask__importFileStream(XJImportFileRequest* request, const char* path,
                                         const zrfile_stat_s* st);
// importFileStream in two halves, so that a caller may make the next file while this one's
// bytes go: the checks, the parse and "createFile" into *out (nothing to send after a skip or
// an exact match), then the sends by type, which remove the made file when they fail. The
// request's flags gain the older-firmware bit in the first half; give the second the same flags.
int XJClientImportTask__createForSend(XJImportFileRequest* request, const char* path,
                                      const zrfile_stat_s* st, XJImportCreated* out);
int XJClientImportTask__sendCreated(XJImportFileRequest* request, const char* path,
                                    XJImportCreated* created);
// Removes a made file that will not be sent ("removeFile"; its outcome is not looked at).
void XJClientImportTask__removeCreated(XJImportFileRequest* request, XJImportCreated* created);
// PUTs `stream` (from its current position) to the file `fileId`, as its sub-resource `part`
// ("pv", "tn", "st") or, with part null, as its content. `label` names the stream in the log.
int XJClientImportTask__sendStream(XJImportFileRequest* request, const char* label,
                                   const char* fileId, const char* part, IKTStream* stream);
// The file `fileId` made of the photo in `stream`: a JPEG of at most 1024 pixels, sent as the
// file itself or (flag 0x1) as its "pv" with the photo itself after it, and a 160-pixel square
// "tn" (none for older firmware, which with flag 0x1 gets the photo alone). Any failure on the
// way is the answer.
int XJClientImportTask__sendImage(XJImportFileRequest* request, const char* path,
                                  const char* fileId, IKTStream* stream);
// The file `fileId` made of the video at `path` (open in `stream`, parsed into `meta`, may be
// null): a thumbnail from its embedded picture, else a 160-pixel frame as "tn"; an MP4 of 480
// pixels as "st" with flag 0x1, else as the file itself; with flag 0x1 the video itself last.
// Older firmware with flag 0x1 gets the video alone. The transcodes run the install folder's
// ffmpeg (-3 (ZR_ENOENT) without it) and stop with -18 (ZR_ECANCELED) once canceled. Any
// failure on the way is the answer.
int XJClientImportTask__sendVideo(XJImportFileRequest* request, const char* path,
                                  const char* fileId, IKTStream* stream, IKTMap* meta);
// A preview ("pv", 1024 pixels) and a thumbnail ("tn", 160 pixels, a centre square with `crop`)
// of the picture `meta` holds as its thumbnail item. -3 (ZR_ENOENT) when it holds none (or the
// item's lookup code); else 0, also when they could not be made or sent (logged
// "Failed to import embedded thumbnail, ignoring: %d\n").
int XJClientImportTask__sendEmbeddedThumbnail(XJImportFileRequest* request, const char* path,
                                              const char* fileId, IKTMap* meta, bool crop);

// The progress sink of the import's video transcodes: logs each step as "%d of %d\n" (the
// position reached and the duration, in seconds) and asks the transcoder to stop (-18
// (ZR_ECANCELED)) once the request is canceled. Borrows the request; lives on the caller's stack
// for one run.
class XJIXCodeEvtSink final : public IKTTranscodeEventSink {
  public:
    explicit XJIXCodeEvtSink(XJImportFileRequest* request);
    int started(IKTTranscode* transcoder) override;
    int progress(IKTTranscode* transcoder, const KTTranscodeProgress* progress) override;
    int finished(IKTTranscode* transcoder) override;
    int failed(IKTTranscode* transcoder) override;

  private:
    XJImportFileRequest* request_;
};

// Finds the folder `folderPath` ("Photos/2024/05") below the request's parent (or the root),
// creating what is missing; its id into *id (unchanged after a failure).
int XJClientImportTask__lookupPath(XJImportFileRequest* request, const char* folderPath,
                                   std::string* id);
// The same, one element after the other with "getFile", and "createFile" where it is missing.
int XJClientImportTask__createPath(XJImportFileRequest* request, const char* folderPath,
                                   std::string* id);
