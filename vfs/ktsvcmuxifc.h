// ktsvcmuxifc: the faces by which an exported service's entry in the multiplexer and the VFS it
//   exports know each other: IKTSVCMuxService (one exported service: its messages, command
//   handlers, record, features and operation listeners), IKTSVCMuxee (a VFS told of its entry)
//   IKTVFSNoWaitReads (a VFS whose lookups an event loop may run), IKTVFSFileOpener (a VFS
//   that hands a download an open file and its status), IKTVFSFileBytes (a stream whose
//   bytes a download may send from their descriptor), IKTVFSBriefLister (a VFS that lists a
//   folder as plain values, for a walk that only counts), and IKTSVCMuxDirectory with
//   its process-wide slot (the running multiplexer as code below the engine may ask it: its
//   services and the device id). The feature faces are vfs/ktsvcfeatureifc.h; the multiplexer
//   itself is client/ktcore/ktsvc_plex.
// Threads: as each implementation says; entries are used from any thread.
// Ownership: texts are borrowed while the entry lives; objects handed out are new references; a
//   VFS told of its entry may keep it with a reference until clearEntry.
// Errors: each operation's comment names its codes.
// Why here: a VFS (the catalogue, below the engine) posts service messages to its entry, and a
//   copy names a copied root after its exported service, so the faces live below both.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/ktobj.h"
#include "core/ktsvcexpifc.h"
#include "runtime/ktfile.h"
#include "vfs/ktmetaapi.h"
#include "vfs/ktvfs.h"

class IKTSVCFeature;

// The first operation of the multiplexer's and the entries' main faces.
class IKTVFSIOStatus : public IKTObj {
  public:
    // Monotonic milliseconds (zrtime__getTicks) of the last operation let through.
    virtual int64_t getLastOperationTime() = 0;
};

// One exported service (KTTYPE_IID_IKTSVCMUXSERVICE).
class IKTSVCMuxService : public IKTVFSIOStatus {
  public:
    // Queues a message on the service's record and has the node announce it again. -9 (ZR_EBUSY)
    // once torn down, -16 (ZR_EUNSUPP) when the record keeps no messages.
    virtual int postMessage(int32_t code, const char* description, IKTObj* details) = 0;
    // add: -23 (ZR_EEXIST) when there; remove: -3 (ZR_ENOENT) when absent.
    virtual int addCommandHandler(IKTServiceCommandHandler* handler) = 0;
    virtual int removeCommandHandler(IKTServiceCommandHandler* handler) = 0;
    // Of the record (borrowed while the entry lives); null without one.
    virtual const char* getType() = 0;
    virtual const char* getID() = 0;
    virtual const char* getName() = 0;
    // New references; -3 (ZR_ENOENT) when there is none.
    virtual int getDetails(IKTExportedService** out) = 0;
    virtual int getVFS(IKTVFS** out) = 0;
    virtual int getExtraObject(IKTObj** out) = 0;
    // The first feature of that name; -3 (ZR_ENOENT) when absent or refused to a subdevice caller.
    // The device control RPC's "featureCommand" reaches features through it.
    virtual int getFeature(const char* name, IKTSVCFeature** out) = 0;
    // add: -12 (ZR_ENOSPC) full; remove: -3 (ZR_ENOENT) absent.
    virtual int addOperationListener(IKTServiceEventListener* listener) = 0;
    virtual int removeOperationListener(IKTServiceEventListener* listener) = 0;
    // The last operation's text (at most 63 characters) into buf; its length.
    virtual int getLastOperationText(char* buf, int size) = 0;
};

// A VFS whose lookups can be kept from waiting (KTTYPE_IID_IKTVFSNOWAITREADS), so that the
// multiplexer may serve small downloads of it on the HTTP server's event loop. Between
// beginNoWaitReads and endNoWaitReads on one thread, that thread's finds and reads of objects
// (by id, with their properties and files) wait on no writer, no connection another thread
// holds and no lock held across slow work; they do not write.
class IKTVFSNoWaitReads : public IKTObj {
  public:
    // 0 when the calling thread holds such reads now (end them on the same thread); -9
    // (ZR_EBUSY) when that cannot be had at once: no free connection, a lock taken, an open or
    // rebuild or shutdown under way, or a store whose readers wait on writers. Never blocks.
    virtual int beginNoWaitReads() = 0;
    // Ends what the thread's last successful beginNoWaitReads began.
    virtual void endNoWaitReads() = 0;
};

// A plain file a VFS opened for a download: the descriptor of its content and the status a
// download answers from (size, modification time; the validators are made of these), with the
// hold that keeps the descriptor open. The hold is given back when the object goes.
struct KTVFSOpenedFile {
    // Read only by position (KTFile__pread, sendfile with an offset): others may read the same
    // descriptor at once. Valid while the object holds it; never closed by the user.
    int fd = -1;
    int64_t size = -1;
    int64_t modifiedMs = 0;  // ms since 1970
    KTFileShared_s* hold = nullptr;

    KTVFSOpenedFile() = default;
    ~KTVFSOpenedFile() { KTFileShared__release(hold); }
    KTVFSOpenedFile(const KTVFSOpenedFile&) = delete;
    KTVFSOpenedFile& operator=(const KTVFSOpenedFile&) = delete;
};

// A VFS that opens a plain file for a download without stream objects
// (KTTYPE_IID_IKTVFSFILEOPENER): one open of the file (from the open-file cache where the VFS
// keeps one) and nothing to close. The download answers and sends; the VFS knows no HTTP.
class IKTVFSFileOpener : public IKTObj {
  public:
    // Opens `file`'s content for reading into *out (empty before the call). 0; -16 (ZR_EUNSUPP)
    // when this road does not apply (not a plain file of this VFS, a shutdown under way) and any
    // failure to open (*out stays empty): the caller then opens a stream, which answers for the
    // case in full. Any thread; does not wait on the VFS's writers.
    virtual int openForDownload(IKTMetadataFile* file, KTVFSOpenedFile* out) = 0;
    // Called on the download's thread right before the bytes of a file opened here are sent, and
    // after, with what left (< 0: nothing): the VFS tells its event listeners of an open and a
    // close as a stream of the file, opened for the same send, tells them.
    virtual void noteDownloadOpened(IKTMetadataFile* file) = 0;
    virtual void noteDownloadClosed(IKTMetadataFile* file, int64_t bytesSent) = 0;
};

// One entry of a brief listing: what a walk that counts a tree needs of it.
struct KTVFSBriefEntry {
    std::string name;
    std::string id;  // the id the entry's record carries
    bool folder = false;
    int64_t modifiedMs = 0;  // from its status, taken during the listing
    int64_t size = 0;
};

// A VFS that lists a folder of its own briefly (KTTYPE_IID_IKTVFSBRIEFLISTER): the entries a
// listing of the folder without flags, window or sort hands out as records, in the same order,
// each as its name, id, kind, time and size from the disk, with no record made and no row of
// the VFS read or written (an entry the VFS does not know yet gets its row when records are
// next made of it). An entry without a status (a link to nothing, one gone since its name was
// read) is a file of time and size 0, as the record made for it without a row is.
class IKTVFSBriefLister : public IKTObj {
  public:
    // The entries of the folder `below` (names joined by "/" from `folder` down; empty: `folder`
    // itself) into *out, cleared first. 0, also for a folder that is gone (nothing listed);
    // -16 (ZR_EUNSUPP) when `folder` is not a folder of this VFS listed from the disk (a virtual
    // or searched folder) or `below` holds an empty, "." or ".." name: the caller then lists
    // records. Any thread; does not wait on the VFS's writers.
    virtual int listBrief(IKTMetadataFile* folder, const std::string& below,
                          std::vector<KTVFSBriefEntry>* out) = 0;
};

// A VFS's stream whose bytes lie in a file descriptor (KTTYPE_IID_IKTVFSFILEBYTES): a download
// sends them with the kernel's copy (sendfile) and tells the stream what left, so that the stream
// counts it as read. The stream knows nothing of where the bytes went.
class IKTVFSFileBytes : public IKTObj {
  public:
    // The descriptor (read it by position only; the stream keeps it) and, in *position, where the
    // stream stands; -16 (ZR_EUNSUPP) when the stream has none now.
    virtual int getReadDescriptor(int64_t* position) = 0;
    // `bytes` (<= 0: none) were sent from the position: the stream moves on as if it read them.
    virtual void noteSent(int64_t bytes) = 0;
};

// A VFS that wants to know its service entry (KTTYPE_IID_IKTSVCMUXEE).
class IKTSVCMuxee : public IKTObj {
  public:
    // Called once the entry is filled; the VFS may keep the entry with a reference.
    virtual int setEntry(IKTSVCMuxService* entry) = 0;
    // Called at the entry's tear-down; the VFS drops what it kept.
    virtual int clearEntry() = 0;
};

// The services the running multiplexer exports, by id: the multiplexer's own lookup, as the
// VFS layer sees it.
class IKTSVCMuxDirectory : public IKTVFSIOStatus {
  public:
    // The entry of the exported service with that id, with a new reference; -3 (ZR_ENOENT) when
    // none.
    virtual int getService(IKTSVCMuxService** out, const char* serviceId) = 0;
    // The base32 text of the node id (empty without node); borrowed for the multiplexer's life.
    virtual const char* getDeviceIDText() = 0;
};

// The process-wide slot of the running multiplexer (KTSVCMultiplex__setInstance and
// __getInstance keep it). Installs `directory` (referenced; null empties the slot), dropping
// the previous one's reference. 0.
int KTSVCMuxDirectory__setInstance(IKTSVCMuxDirectory* directory);
// The installed one with a new reference; -3 (ZR_ENOENT) when none (or without `out`).
int KTSVCMuxDirectory__getInstance(IKTSVCMuxDirectory** out);
