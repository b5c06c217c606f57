/*
 * Lists folders on worker threads ahead of a walk through the tree, so that a listing can be ready
 * when the walk asks for it. The walk registers folders with add, marks those it will look into
 * with markNeeded, closes the set with seal and collects through take; a false from take leaves
 * the folder to the walk. Workers pick the earliest needed job whose folder object is known,
 * usually from its parent's listing, and read it with the lock released. Job states and counters
 * are shared under one mutex. Each result is a FolderListing, a hash table from name to child.
 */
#include "client/qbmirror/listahead.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "client/xjimport/ktvfs_rpc.h"
#include "runtime/zrerror.h"
#include "runtime/zrutf8norm.h"

// Plain ASCII is answered without normalizing; otherwise the name must come out of the normalizer
// unchanged. One that the normalizer refuses counts as not composed, and resolve then leaves its
// job to the walk.
bool listahead__isComposed(const char* name) {
    const char* at = name;
    while (*at && static_cast<unsigned char>(*at) < 0x80) ++at;
    if (!*at) return true;
    char composed[2048];
    return zrutf8__normalize(name, -1, composed, sizeof composed) >= 0 &&
           strcmp(composed, name) == 0;
}

void FolderListing::clear() {
    listed = false;
    failed = 0;
    records_.clear();
    added_.clear();
    children_.clear();
    slots_.clear();
}

// The view points into added_ or records_, so a later insert that grows added_ can leave it
// dangling. Children keep an offset for the same reason.
std::string_view FolderListing::name(const Child& child) const {
    if (child.added) return std::string_view(added_.data() + child.nameAt, child.nameLength);
    return records_.name(size_t(child.record));
}

// slots must be a power of two, as slots - 1 serves as the mask; insert starts at 64 and doubles.
// A slot holds the child's index plus one, so that 0 can mean free.
void FolderListing::rehash(size_t slots) {
    slots_.assign(slots, 0);
    const size_t mask = slots - 1;
    for (size_t i = 0; i < children_.size(); ++i) {
        size_t at = std::hash<std::string_view>{}(name(children_[i])) & mask;
        while (slots_[at]) at = (at + 1) & mask;
        slots_[at] = uint32_t(i + 1);
    }
}

FolderListing::Child* FolderListing::find(std::string_view key) {
    if (slots_.empty()) return nullptr;
    const size_t mask = slots_.size() - 1;
    // The probe ends at a free slot, and insert keeps at least half of them free.
    for (size_t at = std::hash<std::string_view>{}(key)&mask; slots_[at]; at = (at + 1) & mask) {
        Child& child = children_[slots_[at] - 1];
        if (name(child) == key) return &child;
    }
    return nullptr;
}

// The child of that name, a new one (*fresh) when there was none; at most half the slots in use.
FolderListing::Child* FolderListing::insert(std::string_view key, int32_t record, bool* fresh) {
    if (Child* found = find(key)) {
        *fresh = false;
        return found;
    }
    *fresh = true;
    Child child{};
    child.record = record;
    child.nameLength = uint32_t(key.size());
    if (record < 0) {
        child.added = true;
        child.nameAt = uint32_t(added_.size());
        added_.append(key);
    }
    children_.push_back(std::move(child));
    // The new child is already counted: the 33rd finds 66 > 64 and moves the table to 128 slots.
    // rehash places it along with the others; the other branch places it alone.
    if (children_.size() * 2 > slots_.size()) {
        rehash(std::max<size_t>(64, slots_.size() * 2));
    } else {
        const size_t mask = slots_.size() - 1;
        size_t at = std::hash<std::string_view>{}(key)&mask;
        while (slots_[at]) at = (at + 1) & mask;
        slots_[at] = uint32_t(children_.size());
    }
    return &children_.back();
}

int FolderListing::list(IKTMetadataFile* folder, bool (*cancelled)(void* arg), void* arg) {
    clear();
    const int rc = records_.list(folder, cancelled, arg);
    if (rc != 0) {
        // Drops what was read before the failure, so a partial listing is not taken for a full
        // one.
        clear();
        return rc;
    }
    children_.reserve(records_.size());
    for (size_t i = 0; i < records_.size(); ++i) {
        bool fresh = false;
        Child* child = insert(records_.name(i), int32_t(i), &fresh);
        // A name listed twice keeps its first record, and byName bars the child from being used as
        // a subfolder in ListAhead::list.
        if (!fresh) child->byName = true;
    }
    listed = true;
    return 0;
}

// When the name is there already, its record and object stay as they are and the given object is
// not kept.
void FolderListing::add(std::string_view key, IKTMetadataFile* object) {
    bool fresh = false;
    Child* child = insert(key, -1, &fresh);
    if (!fresh) {
        child->byName = true;
        return;
    }
    child->object = KTRef<IKTMetadataFile>::retain(object);
}

void FolderListing::markByName(std::string_view key) {
    bool fresh = false;
    insert(key, -1, &fresh)->byName = true;
}

int FolderListing::object(Child* child, KTRef<IKTMetadataFile>* out) {
    if (!child->object && child->record >= 0) {
        const int rc = records_.object(size_t(child->record), child->object.put());
        if (rc != 0) return rc;
    }
    *out = KTRef<IKTMetadataFile>::retain(child->object.get());
    return 0;
}

int listahead__listFolder(IKTMetadataFile* folder, FolderListing* listing,
                          bool (*cancelled)(void* arg), void* arg) {
    // Read to its end at once: each page is made by the service while the one before is read.
    return listing->list(folder, cancelled, arg);
}

// The root is job 0. Each early return leaves threads_ empty, which switches the listing ahead
// off: add answers 0, take answers false and the walk lists for itself. If a thread cannot be
// made, those already started carry on.
ListAhead::ListAhead(IKTMetadataFile* root, unsigned workers, const std::atomic<int>* stopSignal)
    : stopSignal_(stopSignal) {
    Job& first = jobs_.emplace_back();
    first.folder = KTRef<IKTMetadataFile>::retain(root);
    neededSeen_.push_back(false);
    if (workers == 0 || !root || !root->getID()) return;
    byId_.emplace(root->getID(), 0);
    if (zrmutex__new_named(&mutex_, "listahead.cpp:jobs") != 0) return;
    if (zrcond__new(&changed_) != 0) return;
    for (unsigned i = 0; i < workers; ++i) {
        zrthread_s* thread = nullptr;
        if (zrthread__new(&thread, workerMain, this, "QBMIRROR-LIST") != 0) break;
        threads_.push_back(thread);
    }
}

ListAhead::~ListAhead() {
    stop_ = true;
    if (mutex_ && changed_) {
        // A worker holds the mutex from its look at stop_ until it waits, so a broadcast under the
        // mutex cannot fall between the two and be missed.
        ZRMutexLock lock(mutex_);
        zrcond__broadcast(changed_);
    }
    for (zrthread_s* thread : threads_) zrthread__destroy(thread);
    if (changed_) zrcond__destroy(changed_);
    if (mutex_) zrmutex__destroy(mutex_);
}

bool ListAhead::stopping() const {
    return stop_.load(std::memory_order_relaxed) ||
           (stopSignal_ && stopSignal_->load(std::memory_order_relaxed) != 0);
}

// A stop of this object cancels every listing; the outer stop signal spares the one the walk is
// waiting for.
bool ListAhead::cancelled(void* listing) {
    const Listing* l = static_cast<const Listing*>(listing);
    if (l->ahead->stop_.load(std::memory_order_relaxed)) return true;
    return l->ahead->stopping() && !l->job->awaited.load(std::memory_order_relaxed);
}

size_t ListAhead::add(size_t parent, const char* name) {
    if (threads_.empty()) return 0;
    ZRMutexLock lock(mutex_);
    Job& job = jobs_.emplace_back();
    job.parent = parent;
    job.name = name;
    neededSeen_.push_back(false);
    return jobs_.size() - 1;
}

void ListAhead::markNeeded(size_t index) {
    // Called for every name the walk will look up: the lock only at a folder's first.
    if (threads_.empty() || neededSeen_[index]) return;
    // neededSeen_ is used here without the lock, so add and markNeeded have to be called from one
    // thread; workers read job.needed instead.
    neededSeen_[index] = true;
    ZRMutexLock lock(mutex_);
    jobs_[index].needed = true;
    zrcond__broadcast(changed_);
}

void ListAhead::seal() {
    if (threads_.empty()) return;
    ZRMutexLock lock(mutex_);
    sealed_ = true;
    zrcond__broadcast(changed_);
}

bool ListAhead::resolve(size_t index) {
    Job& job = jobs_[index];
    if (job.folder) return true;
    const Job& parent = jobs_[job.parent];
    // Asked before the parent's state, because dirs outlives the listing: a parent already taken
    // can still supply its subfolders.
    if (parent.dirsKnown) {
        // A name not in its composed form is looked up by the walk on its own, not from the
        // listing: its folder is not known here.
        auto found = listahead__isComposed(job.name.c_str()) ? parent.dirs.find(job.name)
                                                             : parent.dirs.end();
        if (found == parent.dirs.end() || !found->second->getID()) {
            job.state = State::Off;
            return false;
        }
        job.folder = KTRef<IKTMetadataFile>::retain(found->second.get());
        byId_.emplace(job.folder->getID(), index);
        return true;
    }
    // A parent that will never be listed here leaves its subfolders unknown.
    const bool parentOver = parent.state == State::Off || parent.state == State::Taken ||
                            parent.state == State::Dropped || parent.state == State::Done;
    if (parentOver) job.state = State::Off;
    return false;
}

// Call with the lock held. outstanding_ counts listings that are running or finished but not yet
// taken. Both limits are tested before a start, so one large folder can still carry heldRecords_
// past its budget. No state goes back to Pending, so firstOpen_ only moves forward.
long ListAhead::pick() {
    if (outstanding_ >= kAhead || heldRecords_ >= kRecordBudget) return -1;
    while (firstOpen_ < jobs_.size() && jobs_[firstOpen_].state != State::Pending) ++firstOpen_;
    for (size_t i = std::max(cursor_, firstOpen_); i < jobs_.size(); ++i) {
        Job& job = jobs_[i];
        if (job.state != State::Pending) continue;
        if (!job.needed) {
            // Before seal a job may still be marked needed, so until then it is passed over but
            // stays Pending.
            if (sealed_) job.state = State::Off;
            continue;
        }
        if (!resolve(i)) continue;
        job.state = State::Running;
        ++outstanding_;
        return long(i);
    }
    return -1;
}

void* ListAhead::workerMain(void* self) {
    static_cast<ListAhead*>(self)->work();
    return nullptr;
}

void ListAhead::work() {
    ZRMutexLock lock(mutex_);
    while (!stopping()) {
        const long index = pick();
        if (index < 0) {
            zrcond__wait(changed_, mutex_);
            continue;
        }
        list(size_t(index), lock);
    }
}

// Entered and left with the lock held, but reads the folder without it. about points into jobs_
// meanwhile, so jobs_ must keep its elements in place while add appends.
void ListAhead::list(size_t index, ZRMutexLock& lock) {
    Listing about{this, &jobs_[index]};
    KTRef<IKTMetadataFile> folder = KTRef<IKTMetadataFile>::retain(about.job->folder.get());
    lock.unlock();
    FolderListing listing;
    const int rc = listahead__listFolder(folder.get(), &listing, cancelled, &about);
    std::unordered_map<std::string, KTRef<IKTMetadataFile>> dirs;
    if (rc == 0) {
        listing.each([&](std::string_view name, FolderListing::Child& child) {
            if (child.byName || child.record < 0 ||
                listing.records().fileType(size_t(child.record)) != KTVFS_TYPE_DIRECTORY)
                return;
            KTRef<IKTMetadataFile> object;
            if (listing.object(&child, &object) == 0)
                dirs.emplace(std::string(name), std::move(object));
        });
    }
    lock.lock();
    Job& job = jobs_[index];
    job.dirs = std::move(dirs);
    job.dirsKnown = rc == 0;
    // The walk has gone past this folder: the records are thrown away, but its dirs were stored
    // above for the jobs beneath it.
    if (job.state == State::Dropped) {
        --outstanding_;
    } else {
        job.rc = rc;
        // Tells a stop from a real error: take answers false for the first and hands on rc for the
        // second.
        job.cancelled = rc != 0 && cancelled(&about);
        heldRecords_ += listing.size();
        job.listing = std::move(listing);
        job.state = State::Done;
    }
    zrcond__broadcast(changed_);
}

// A Running job still counts in outstanding_ until list finishes and sees Dropped; a Done one is
// settled here.
void ListAhead::letGo(size_t index) {
    Job& job = jobs_[index];
    switch (job.state) {
        case State::Pending:
            job.state = State::Off;
            break;
        case State::Running:
            job.state = State::Dropped;
            break;
        case State::Done:
            --outstanding_;
            heldRecords_ -= job.listing.size();
            job.listing.clear();
            job.state = State::Taken;
            break;
        default:
            break;
    }
}

// True hands over *out and *rc, where *rc may be an error from the listing; false leaves both
// untouched and the walk lists the folder itself.
bool ListAhead::take(IKTMetadataFile* folder, FolderListing* out, int* rc) {
    if (threads_.empty() || !folder->getID()) return false;
    ZRMutexLock lock(mutex_);
    auto found = byId_.find(folder->getID());
    if (found == byId_.end()) {
        // No worker has reached the folder's job yet. Its parent's listing is known by now (the
        // walk took it), so the job can be matched here: left unmatched, a worker would list
        // the folder again after the walk has listed it itself.
        for (size_t i = std::max(cursor_, firstOpen_); i < jobs_.size(); ++i) {
            if (jobs_[i].state == State::Pending && jobs_[i].needed) resolve(i);
        }
        while (firstOpen_ < jobs_.size() && jobs_[firstOpen_].state != State::Pending) ++firstOpen_;
        found = byId_.find(folder->getID());
    }
    // A folder taken before is listed again by the walk itself (a retry, a second look).
    if (found == byId_.end() || found->second < cursor_) return false;
    const size_t index = found->second;
    // With cursor_ at 4 and index 7, jobs 4 to 6 are let go and cursor_ becomes 8; the broadcast
    // lets workers use any room this made.
    for (size_t i = cursor_; i < index; ++i) letGo(i);
    cursor_ = index + 1;
    zrcond__broadcast(changed_);
    Job& job = jobs_[index];
    job.awaited = true;
    if (job.state == State::Pending) {
        // The walk is here before any worker: it lists the folder as a worker would, so that
        // the folder's subfolders still become known and are listed ahead.
        job.state = State::Running;
        ++outstanding_;
        list(index, lock);
    }
    while (job.state == State::Running) zrcond__wait(changed_, mutex_);
    if (job.state != State::Done) return false;
    --outstanding_;
    heldRecords_ -= job.listing.size();
    job.state = State::Taken;
    zrcond__broadcast(changed_);
    if (job.cancelled) {
        job.listing.clear();
        return false;
    }
    *out = std::move(job.listing);
    job.listing.clear();
    *rc = job.rc;
    return true;
}
