// ktvfsdownloadifc: the faces by which a download (and a walk that only counts) reaches a VFS's
//   files without stream objects: IKTVFSNoWaitReads (a VFS whose lookups an event loop may run),
//   IKTVFSFileOpener (a VFS that hands a download an open file and its status), IKTVFSFileBytes
//   (a stream whose bytes a download may send from their descriptor) and IKTVFSBriefLister (a
//   VFS that lists a folder as plain values, for a walk that only counts).
// Threads: as each operation says; none waits on the VFS's writers.
// Ownership: an opened file holds its descriptor until the object goes; listed entries are
//   plain values owned by the caller.
// Errors: each operation's comment names its codes.
// Why apart from the multiplexer's faces: whoever serves or walks a VFS's files (the
//   multiplexer's gate, the REST download, the import walk) asks these of the VFS itself and
//   needs nothing of the exported entries.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/ktobj.h"
#include "runtime/ktfile.h"
#include "vfs/ktvfs.h"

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
    // close as a stream of the file, opened for the same send, tells them. The caller (may be
    // null) is the one the download serves; the events name it.
    virtual void noteDownloadOpened(IKTMetadataFile* file, const KTRPCCaller* caller) = 0;
    virtual void noteDownloadClosed(IKTMetadataFile* file, int64_t bytesSent,
                                    const KTRPCCaller* caller) = 0;
    // IKTVFS::openStream, IKTMetadataFile::openMetadataFileStream and iterateChildren for an
    // exchange's caller (may be null): the events the stream's open and close and the listing
    // post name it. The caller is borrowed until the stream closes: whoever opens one for an
    // exchange closes it before the exchange ends. Results as of the operations named; a
    // variant or listing of an object not of this VFS is the object's own, naming no caller.
    virtual int openStreamFor(IKTMetadataFile* file, unsigned flags, const KTRPCCaller* caller,
                              IKTStream** out) = 0;
    virtual int openVariantFor(IKTMetadataFile* file, int kind, unsigned flags,
                               const char* mimetype, const char* options, const KTRPCCaller* caller,
                               IKTStream** out, IKTMetadataFileStreamInfo** info) = 0;
    virtual int listChildrenFor(IKTMetadataFile* folder, unsigned flags, const char* sort,
                                const char* criteria, int offset, int count,
                                const KTRPCCaller* caller, IKTIter** out) = 0;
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
