// ktfilecopytracker: tree copies between VFSs (KTVFS2Copy over the new interfaces, KTVFSCopy over
//   the old ones) and the copy trackers a client polls and cancels by progress id
//   (KTFileCopyTracker, kept by KTFileCopyTrackerManager).
// Threads: a copy runs on one thread (a pool thread when queued); trackers are read and
//   cancelled from any other. A tracker's texts and numbers change under its mutex, its
//   counters by atomic adds; the manager's table changes under the manager's mutex.
// Ownership: objects start with one reference. getTracker hands out a new reference; the
//   manager holds one per tracker until it expires (three minutes after its last getTracker).
//   A queued run holds the copy object, the four VFS objects and its own valtoken copy.
// Errors: -3 (ZR_ENOENT) a missing VFS object, name or tracker face; -6 (ZR_EINVAL) a
//   destination folder that is the source folder or lies below it; -18 (ZR_ECANCELED)
//   cancelled; -10 (ZR_ENOCONN) a cross-VFS variant copy that ended short; -16 (ZR_EUNSUPP) an
//   id the tracker does not answer; else the VFS's own codes.
// Why a depth cap on every pass: a tree deeper than 32 levels below the copied object is not
//   copied below that level, so that a self-feeding or hostile tree cannot exhaust the stack.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "vfs/ktvfs.h"

struct zrmutex_s;
struct zrtp_s;

enum { KTVFSCOPY_MAX_DEPTH = 32, KTFILECOPYTRACKER_EXPIRY_MS = 180000 };

// Interface id KTTYPE_IID_IKTFILECOPYTRACKER. setProgressStatus reports the current file's
// progress (a new file id restarts the byte delta); getProgressStatus answers the current file's
// numbers whatever id is asked.
class IKTFileCopyTracker : public IKTVFSProgressTracker {
  public:
    // Copies the current name, cut to len (terminated). 0.
    virtual int getCurrentName(char* buf, int len) = 0;
    // Null clears it; cut to 383 characters. 0.
    virtual int setCurrentName(const char* name) = 0;
    virtual int isDone() = 0;
    virtual int setDone(int done) = 0;
    virtual int getFileCount() = 0;
    virtual void addFileCount(int n) = 0;
    virtual int getFileIndex() = 0;
    virtual void addFileIndex(int n) = 0;
    virtual int64_t getTotalSize() = 0;
    virtual void addTotalSize(int64_t n) = 0;
    virtual int64_t getCopiedSize() = 0;
    virtual void addCopiedSize(int64_t n) = 0;
    // The run's result once done (0 success), so that a failed copy is visible to its poller.
    virtual int getError() = 0;
    virtual void setError(int error) = 0;
};

enum { KTFILECOPYTRACKER_NAME_MAX = 383 };

// Faces IKTFileCopyTracker (primary, also for IKTObj) and IKTVFSOpCanceller; -16 (ZR_EUNSUPP)
// otherwise. File ids are kept whole (never cut), so two long ids with a common beginning stay
// distinct.
class KTFileCopyTracker : public KTObjImpl<IKTFileCopyTracker, IKTVFSOpCanceller> {
  public:
    int getifc(unsigned iid, void** out) override;
    void setProgressStatus(const char* fileId, int64_t done, int64_t total) override;
    int getProgressStatus(const char* fileId, int64_t* done, int64_t* total) override;
    int getCurrentName(char* buf, int len) override;
    int setCurrentName(const char* name) override;
    int isDone() override { return __atomic_load_n(&done_, __ATOMIC_SEQ_CST); }
    int setDone(int done) override;
    int getFileCount() override { return __atomic_load_n(&fileCount_, __ATOMIC_SEQ_CST); }
    void addFileCount(int n) override;
    int getFileIndex() override { return __atomic_load_n(&fileIndex_, __ATOMIC_SEQ_CST); }
    void addFileIndex(int n) override;
    int64_t getTotalSize() override { return __atomic_load_n(&totalSize_, __ATOMIC_SEQ_CST); }
    void addTotalSize(int64_t n) override;
    int64_t getCopiedSize() override { return __atomic_load_n(&copiedSize_, __ATOMIC_SEQ_CST); }
    void addCopiedSize(int64_t n) override;
    int getError() override { return __atomic_load_n(&error_, __ATOMIC_SEQ_CST); }
    void setError(int error) override { __atomic_store_n(&error_, error, __ATOMIC_SEQ_CST); }
    int isCancelled() override { return __atomic_load_n(&cancelled_, __ATOMIC_SEQ_CST); }
    int setCancelled(int cancelled) override;

    // The id the manager knows the tracker by, and its last-use stamp (monotonic ms).
    std::string getProgressID();
    void setProgressID(const char* id);
    int64_t stamp = 0;  // guarded by the manager's mutex

  private:
    friend int KTFileCopyTracker__create(KTFileCopyTracker** out);
    KTFileCopyTracker();
    ~KTFileCopyTracker() override;

    zrmutex_s* mutex_ = nullptr;  // "ktfilecopytracker.cpp:236"
    std::string firstFileId_;     // guarded by mutex_
    std::string currentFileId_;   // guarded by mutex_
    std::string progressId_;      // guarded by mutex_
    std::string currentName_;     // guarded by mutex_
    int64_t lastDone_ = 0;        // guarded by mutex_
    int64_t doneBytes_ = 0;       // guarded by mutex_
    int64_t totalBytes_ = 0;      // guarded by mutex_
    int32_t done_ = 0;
    int32_t cancelled_ = 0;
    int32_t error_ = 0;
    int32_t fileCount_ = 0;
    int32_t fileIndex_ = 0;
    int64_t totalSize_ = 0;
    int64_t copiedSize_ = 0;
};

// A tracker with everything zero. 0, or -19 (ZR_ENOMEM) with *out null.
int KTFileCopyTracker__create(KTFileCopyTracker** out);

class IKTFileCopyTrackerManager : public IKTObj {
  public:
    // The tracker of `progressId` (a new, empty one when unknown) with a new reference; drops
    // trackers unused for more than three minutes. 0, or -19 (ZR_ENOMEM).
    virtual int getTracker(IKTFileCopyTracker** out, const char* progressId) = 0;
};

// getifc answers IKTObj only, else -16 (ZR_EUNSUPP). Destruction releases every tracker.
class KTFileCopyTrackerManager : public KTObjImpl<IKTFileCopyTrackerManager> {
  public:
    int getifc(unsigned iid, void** out) override;
    int getTracker(IKTFileCopyTracker** out, const char* progressId) override;
    // The same with an explicit clock reading (monotonic ms), for tests of the expiry.
    int TEST_getTrackerAt(IKTFileCopyTracker** out, const char* progressId, int64_t nowMs);

  private:
    friend int KTFileCopyTrackerManager__create(KTFileCopyTrackerManager** out);
    KTFileCopyTrackerManager();
    ~KTFileCopyTrackerManager() override;

    zrmutex_s* mutex_ = nullptr;                                // "ktfilecopytracker.cpp:339"
    std::map<std::string, KTRef<KTFileCopyTracker>> trackers_;  // guarded by mutex_
};

int KTFileCopyTrackerManager__create(KTFileCopyTrackerManager** out);

// The new-interface copy. getifc answers IKTObj only, else -3 (ZR_ENOENT).
class IKTVFS2Copy : public IKTObj {
  public:
    // With a pool: queues the run and answers the queue's result; without: runs it here and
    // answers its result. The objects are referenced by the run; the valtoken is copied.
    virtual int startCopy(zrtp_s* pool, const char* valtoken, IKTVFS2* sourceVFS,
                          IKTVFSFile* sourceFile, IKTVFS2* destinationVFS,
                          IKTVFSFile* destinationFolder) = 0;
};

class KTVFS2Copy : public KTObjImpl<IKTVFS2Copy> {
  public:
    int getifc(unsigned iid, void** out) override;
    int startCopy(zrtp_s* pool, const char* valtoken, IKTVFS2* sourceVFS, IKTVFSFile* sourceFile,
                  IKTVFS2* destinationVFS, IKTVFSFile* destinationFolder) override;

    // One run on the calling thread (what a queued run does).
    int run(const char* valtoken, IKTVFS2* sourceVFS, IKTVFSFile* sourceFile,
            IKTVFS2* destinationVFS, IKTVFSFile* destinationFolder);

  private:
    friend int KTVFS2Copy__create(KTVFS2Copy** out, IKTFileCopyTracker* tracker);
    explicit KTVFS2Copy(IKTFileCopyTracker* tracker);
    ~KTVFS2Copy() override = default;

    bool cancelled() { return canceller_ && canceller_->isCancelled(); }
    int count(IKTVFSFile* file, int depth);
    int sameCopy(IKTVFS2* vfs, IKTVFSFile* file, IKTVFSFile* folder, int depth);
    int crossCopy(IKTVFS2* sourceVFS, IKTVFSFile* file, IKTVFS2* destinationVFS, IKTVFSFile* folder,
                  int depth);
    int copyResource(IKTVFSFile* file, IKTVFSFile* copy, int kind, int64_t* running);

    KTRef<IKTFileCopyTracker> tracker_;
    KTRef<IKTVFSOpCanceller> canceller_;
    std::string currentId_;  // the file whose bytes the block callback reports
};

// A copy over `tracker` (referenced; may be null, then nothing is counted). 0, or -19 (ZR_ENOMEM).
int KTVFS2Copy__create(KTVFS2Copy** out, IKTFileCopyTracker* tracker);

// The old-interface copy. getifc answers IKTObj only, else -3 (ZR_ENOENT).
class IKTVFSCopy : public IKTObj {
  public:
    // Runs on the calling thread.
    virtual int copyObject(const char* valtoken, IKTVFS* sourceVFS, IKTMetadataFile* source,
                           IKTVFS* destinationVFS, IKTMetadataFile* destinationFolder) = 0;
    // Queues the run on the pool and answers the queue's result.
    virtual int queueCopyObject(zrtp_s* pool, const char* valtoken, IKTVFS* sourceVFS,
                                IKTMetadataFile* source, IKTVFS* destinationVFS,
                                IKTMetadataFile* destinationFolder) = 0;
};

class KTVFSCopy : public KTObjImpl<IKTVFSCopy> {
  public:
    int getifc(unsigned iid, void** out) override;
    int copyObject(const char* valtoken, IKTVFS* sourceVFS, IKTMetadataFile* source,
                   IKTVFS* destinationVFS, IKTMetadataFile* destinationFolder) override;
    int queueCopyObject(zrtp_s* pool, const char* valtoken, IKTVFS* sourceVFS,
                        IKTMetadataFile* source, IKTVFS* destinationVFS,
                        IKTMetadataFile* destinationFolder) override;
    // What a queued run does.
    int run(const char* valtoken, IKTVFS* sourceVFS, IKTMetadataFile* source,
            IKTVFS* destinationVFS, IKTMetadataFile* destinationFolder) {
        return copyObject(valtoken, sourceVFS, source, destinationVFS, destinationFolder);
    }

  private:
    friend int KTVFSCopy__create(KTVFSCopy** out, IKTFileCopyTracker* tracker);
    explicit KTVFSCopy(IKTFileCopyTracker* tracker);
    ~KTVFSCopy() override = default;

    bool cancelled() { return canceller_ && canceller_->isCancelled(); }
    int count(IKTMetadataFile* object, int depth);
    int copy(const char* valtoken, IKTVFS* sourceVFS, IKTMetadataFile* object,
             IKTVFS* destinationVFS, IKTMetadataFile* folder, int depth);

    KTRef<IKTFileCopyTracker> tracker_;
    KTRef<IKTVFSOpCanceller> canceller_;
};

int KTVFSCopy__create(KTVFSCopy** out, IKTFileCopyTracker* tracker);
