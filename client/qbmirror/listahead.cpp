#include "client/qbmirror/listahead.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "client/xjimport/ktvfs_rpc.h"
#include "runtime/zrerror.h"
#include "runtime/zrutf8norm.h"

bool listahead__isComposed(const char* name) {
    const char* at = name;
    while (*at && static_cast<unsigned char>(*at) < 0x80) ++at;
    if (!*at) return true;
    char composed[2048];
    return zrutf8__normalize(name, -1, composed, sizeof composed) >= 0 &&
           strcmp(composed, name) == 0;
}

int listahead__listFolder(IKTMetadataFile* folder, FolderListing* listing,
                          bool (*cancelled)(void* arg), void* arg) {
    listing->clear();
    KTRef<IKTIter> children;
    // Read to its end at once: each page is made by the service while the one before is read.
    int rc =
        folder->iterateChildren(children.put(), KTVFSRPC_ITER_SENDAHEAD, nullptr, nullptr, 0, -1);
    if (rc != 0) return rc;
    for (;;) {
        if (cancelled && cancelled(arg)) {
            listing->clear();
            return ZR_ECANCELED;
        }
        unsigned tag = KTTYPE_IID_IKTMETADATAFILE;
        void* item = nullptr;
        rc = children->getNext(&tag, &item);
        if (rc == ZR_ERANGE) break;
        if (rc != 0) {
            listing->clear();
            return rc;
        }
        KTRef<IKTMetadataFile> child(static_cast<IKTMetadataFile*>(item));
        if (child && child->getName()) listing->add(child->getName(), child.get());
    }
    listing->listed = true;
    return 0;
}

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

long ListAhead::pick() {
    if (outstanding_ >= kAhead || heldRecords_ >= kRecordBudget) return -1;
    while (firstOpen_ < jobs_.size() && jobs_[firstOpen_].state != State::Pending) ++firstOpen_;
    for (size_t i = std::max(cursor_, firstOpen_); i < jobs_.size(); ++i) {
        Job& job = jobs_[i];
        if (job.state != State::Pending) continue;
        if (!job.needed) {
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
        Listing about{this, &jobs_[size_t(index)]};
        KTRef<IKTMetadataFile> folder = KTRef<IKTMetadataFile>::retain(about.job->folder.get());
        lock.unlock();
        FolderListing listing;
        const int rc = listahead__listFolder(folder.get(), &listing, cancelled, &about);
        std::unordered_map<std::string, KTRef<IKTMetadataFile>, NameHash, std::equal_to<>> dirs;
        if (rc == 0) {
            for (auto& [name, child] : listing.children) {
                if (!child.byName && child.object &&
                    child.object->getFileType() == KTVFS_TYPE_DIRECTORY)
                    dirs.emplace(name, KTRef<IKTMetadataFile>::retain(child.object.get()));
            }
        }
        lock.lock();
        Job& job = jobs_[size_t(index)];
        job.dirs = std::move(dirs);
        job.dirsKnown = rc == 0;
        if (job.state == State::Dropped) {
            --outstanding_;
        } else {
            job.rc = rc;
            job.cancelled = rc != 0 && cancelled(&about);
            heldRecords_ += listing.children.size();
            job.listing = std::move(listing);
            job.state = State::Done;
        }
        zrcond__broadcast(changed_);
    }
}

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
            heldRecords_ -= job.listing.children.size();
            job.listing.clear();
            job.state = State::Taken;
            break;
        default:
            break;
    }
}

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
    for (size_t i = cursor_; i < index; ++i) letGo(i);
    cursor_ = index + 1;
    zrcond__broadcast(changed_);
    Job& job = jobs_[index];
    if (job.state == State::Pending) {
        job.state = State::Taken;
        return false;
    }
    job.awaited = true;
    while (job.state == State::Running) zrcond__wait(changed_, mutex_);
    if (job.state != State::Done) return false;
    --outstanding_;
    heldRecords_ -= job.listing.children.size();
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
