// ktprogresstracker: how long VFS operations report progress per file and learn that they were
//   cancelled (IKTVFSProgressTracker, IKTVFSOpCanceller), and KTProgressTracker, the small
//   per-service cache of upload progress that the file API reads back.
// Threads: KTProgressTracker may be written and read from any thread at once (one mutex, never
//   held while calling out). Cancellers are read by the copying thread and set by any other.
// Ownership: a tracker starts with one reference, its creator's; it holds copies of numbers and
//   ids only, never references.
// Errors: getProgressStatus answers 0, or -3 (ZR_ENOENT) for a file it does not know;
//   KTProgressTracker__new answers 0 or -19 (ZR_ENOMEM).
// Why the tracker keeps ten files: it serves the uploads running now, not a history; the least
//   recently used entry makes room.
#pragma once

#include <cstdint>

#include "core/ktobj.h"

// Progress of one file. No class answers an id for this face alone: callers are handed the
// tracker itself (copy trackers extend it as IKTFileCopyTracker).
class IKTVFSProgressTracker : public IKTObj {
  public:
    // Records `done` of `total` bytes of the file; -1 stands for unknown.
    virtual void setProgressStatus(const char* fileId, int64_t done, int64_t total) = 0;
    // The last recorded progress; either out may be null. 0 or -3 (ZR_ENOENT).
    virtual int getProgressStatus(const char* fileId, int64_t* done, int64_t* total) = 0;
};

// A cancel flag (interface id KTTYPE_IID_IKTVFSOPCANCELLER).
class IKTVFSOpCanceller : public IKTObj {
  public:
    // Non-zero once the operation was cancelled.
    virtual int isCancelled() = 0;
    virtual int setCancelled(int cancelled) = 0;
};

enum { KTPROGRESSTRACKER_CAPACITY = 10 };

struct zrmutex_s;
struct KTProgressTrackerCache;

// The per-service tracker. getifc answers IKTObj only and -16 (ZR_EUNSUPP) for every other
// id, so a copy reporting into it finds no canceller. Ids are kept whole (never cut), so two
// long ids that share a beginning stay two entries.
class KTProgressTracker : public KTObjImpl<IKTVFSProgressTracker> {
  public:
    int getifc(unsigned iid, void** out) override;
    // A report whose done equals its total changes nothing (the final report keeps the last
    // partial numbers). Known file: a done or total above 0 replaces the stored one; 0 and
    // negative values keep it. New file: stored exactly as given.
    void setProgressStatus(const char* fileId, int64_t done, int64_t total) override;
    int getProgressStatus(const char* fileId, int64_t* done, int64_t* total) override;

  private:
    friend int KTProgressTracker__new(KTProgressTracker** out);
    KTProgressTracker() = default;
    ~KTProgressTracker() override;

    zrmutex_s* mutex_ = nullptr;               // "ktprogresstracker.cpp:129"
    KTProgressTrackerCache* cache_ = nullptr;  // guarded by mutex_
};

// A new tracker with one reference in *out (null after a failure).
int KTProgressTracker__new(KTProgressTracker** out);
