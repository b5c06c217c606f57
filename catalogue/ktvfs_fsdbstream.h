// ktvfs_fsdbstream: the stream through which every read or write of a catalogued file goes. It
//   wraps the operating system's file stream and keeps the catalogue row in step with the file:
//   each write and a writing stream's close refresh the row's size and modification time (an
//   importer's stream keeps the time the importer set); the close posts the stream events and,
//   after a write, stamps the owner of a derived file ("tnstamp", "xcstamp") and asks the
//   media-task policy for the work a written file needs. A read-only stream's close leaves the
//   row alone. A download sends a plain file's bytes straight from its descriptor
//   (IKTVFSFileBytes) and tells the stream how many left.
// Threads: one thread uses a stream at a time; close may come from the catalogue's shutdown on
//   another thread once the user let go of it, and runs once.
// Ownership: the stream holds one reference on its record and its file stream; the catalogue it
//   reaches through the record's reference (a record of another catalogue: one of its own). The
//   catalogue's open-streams lists hold none (the stream removes itself when it closes).
// Errors: read, write, seek and sendTo answer the file stream's results; read and sendTo answer
//   0 while the known position differs from the position; close answers the file's close.
// Why writes commit the row: the row is current while an upload still runs, so listings and the
//   accounting see the growing file.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "core/ktfilestream.h"
#include "core/ktobj.h"
#include "core/ktstream.h"
#include "vfs/ktvfsdownloadifc.h"

class KTVFSFSDB;
class KTVFSFSDBMetadata;

class KTVFSFSDBStream : public KTObjImpl<IKTStream, IKTFileStream, IKTVFSFileBytes> {
  public:
    // IKTObj and IKTStream the stream; IKTFileStream its name face; IKTVFSFileBytes over a plain
    // file; else -3 (ZR_ENOENT).
    int getifc(unsigned iid, void** out) override;
    int read(void* buf, int len) override;
    int write(const void* buf, int len) override;
    int64_t seek(int64_t offset, int whence) override;
    int sync() override;
    int close() override;
    int64_t sendTo(IKTStream* destination, int64_t size) override;
    // "%s/%s" of the base folder and the record's path (buf null: the size needed).
    int getFileName(char* buf, int len) override;
    // The plain file's descriptor while the known position is the position; else -16.
    int getReadDescriptor(int64_t* position) override;
    void noteSent(int64_t bytes) override;

    KTVFSFSDBMetadata* getRecord() const { return record_.get(); }
    int64_t getBytesRead() const { return bytesRead_; }
    int64_t getBytesWritten() const { return bytesWritten_; }
    // Counts `n` bytes as written by this stream: for the stream that announces content written
    // beside the file, so that its close tells listeners the size of the upload.
    void addBytesWritten(int64_t n) { bytesWritten_ += n; }

  private:
    // Moves the position and the read count on after `n` bytes left the stream (n <= 0: none).
    void countRead(int64_t n);
    // The record's id, which stays as it was made for the record's life ("" for none).
    const char* id() const;
    friend int KTVFSFSDBStream__new(KTVFSFSDBStream** out, KTVFSFSDB* db, KTVFSFSDBMetadata* record,
                                    IKTStream* inner, unsigned flags, const char* clientType,
                                    const KTRPCCaller* caller);
    KTVFSFSDBStream() = default;
    ~KTVFSFSDBStream() override;
    // Whether this stream's writes and close keep the importer's modification time.
    bool countsAsImport();
    // Moves the file's position to position_ after a sendfile copy left it behind. 0 or
    // -8 (ZR_EIO).
    int catchUp();
    void stampOwner(const char* prefix, const char* key, const char* line, bool refile);
    void queueMediaWork();

    friend class KTVFSFSDB;  // links the stream into its open-streams lists

    KTRef<KTVFSFSDBMetadata> record_;
    KTRef<IKTStream> inner_;
    // inner_ as a plain file, whose descriptor a download sends from; else null.
    KTStreamWin32* file_ = nullptr;
    // The catalogue: the record holds a reference on its own catalogue for its whole life, and
    // record_ is let go of only after the destructor's close, the last use of db_; so the stream
    // takes one (ownDb_) only for a record of another catalogue. Every download would otherwise
    // write the catalogue's count, a line every event loop shares, twice more.
    KTVFSFSDB* db_ = nullptr;
    KTRef<KTVFSFSDB> ownDb_;
    // Its place among the catalogue's open streams: the list (-1 none yet) set once before it
    // is linked; the links guarded by that list's lock.
    int openShard_ = -1;
    bool listed_ = false;
    KTVFSFSDBStream* openPrev_ = nullptr;
    KTVFSFSDBStream* openNext_ = nullptr;
    unsigned flags_ = 0;
    // Whom the stream serves, named by its open and close events; borrowed until the close.
    const KTRPCCaller* caller_ = nullptr;
    int64_t knownPosition_ = 0;
    int64_t position_ = 0;
    int64_t bytesRead_ = 0;
    int64_t bytesWritten_ = 0;
    std::atomic<int> state_{0};  // 0 open; the failing write's result; 1 closed
    bool imported_ = false;
    bool innerBehind_ = false;  // the file's own position lags position_ (after sendfile)
};

// Wraps `inner` (referenced; freshly opened, so at its start) for `record`: posts event 0x04
// (stream opened) and notes the import flag from the client type. `caller` (may be null; borrowed
// until the stream closes) is named by the stream's events. The opener adds it to the
// catalogue's open streams. 0.
int KTVFSFSDBStream__new(KTVFSFSDBStream** out, KTVFSFSDB* db, KTVFSFSDBMetadata* record,
                         IKTStream* inner, unsigned flags, const char* clientType,
                         const KTRPCCaller* caller);
