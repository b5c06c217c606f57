// The per-service progress cache: a least-recently-used list of at most ten files.
#include "vfs/ktprogresstracker.h"

#include <list>
#include <new>
#include <string>

#include "runtime/zrthread.h"

// Keeps the last progress numbers by file id, in a list ordered by use. Reports and queries both
// search through find, which moves a hit to the front, so a query also delays eviction. Both hold
// the mutex throughout, since even a lookup relinks the list.
struct KTProgressTrackerEntry {
    std::string fileId;
    int64_t done;
    int64_t total;
};

// Newest first; ten entries make a linear search cheaper than any index.
struct KTProgressTrackerCache {
    std::list<KTProgressTrackerEntry> entries;

    KTProgressTrackerEntry* find(const char* fileId) {
        for (auto it = entries.begin(); it != entries.end(); ++it) {
            if (it->fileId == fileId) {
                entries.splice(entries.begin(), entries, it);
                return &entries.front();
            }
        }
        return nullptr;
    }
};

int KTProgressTracker__new(KTProgressTracker** out) {
    *out = nullptr;
    KTProgressTracker* tracker = new (std::nothrow) KTProgressTracker();
    if (!tracker) return ZR_ENOMEM;
    tracker->cache_ = new (std::nothrow) KTProgressTrackerCache();
    if (!tracker->cache_ ||
        zrmutex__new_named(&tracker->mutex_, "ktprogresstracker.cpp:129") != 0) {
        // The destructor copes with a null cache or mutex, so dropping the sole reference cleans
        // up after either failed step.
        tracker->dnref();
        return ZR_ENOMEM;
    }
    *out = tracker;
    return 0;
}

KTProgressTracker::~KTProgressTracker() {
    delete cache_;
    if (mutex_) zrmutex__destroy(mutex_);
}

int KTProgressTracker::getifc(unsigned iid, void** out) {
    if (iid == KTTYPE_IID_IKTOBJ)
        return KTObj__answer(static_cast<IKTVFSProgressTracker*>(this), out);
    return ZR_EUNSUPP;
}

void KTProgressTracker::setProgressStatus(const char* fileId, int64_t done, int64_t total) {
    // Equality also covers -1 of -1, so a report with both numbers unknown never creates an entry.
    if (!fileId || done == total) return;
    ZRMutexLock lock(mutex_);
    KTProgressTrackerEntry* entry = cache_->find(fileId);
    if (entry) {
        // With 50 of 100 stored, a report of 70 of -1 leaves 70 of 100.
        if (done > 0) entry->done = done;
        if (total > 0) entry->total = total;
        return;
    }
    cache_->entries.push_front({fileId, done, total});
    // The new entry is already at the front, so an eleventh file pushes out the tail, never
    // itself.
    if (cache_->entries.size() > KTPROGRESSTRACKER_CAPACITY) cache_->entries.pop_back();
}

int KTProgressTracker::getProgressStatus(const char* fileId, int64_t* done, int64_t* total) {
    if (!fileId) return ZR_ENOENT;
    ZRMutexLock lock(mutex_);
    const KTProgressTrackerEntry* entry = cache_->find(fileId);
    if (!entry) return ZR_ENOENT;
    if (done) *done = entry->done;
    if (total) *total = entry->total;
    return 0;
}
