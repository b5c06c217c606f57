#include "client/xjimport/xjbriefahead.h"

#include <utility>

#include "runtime/zrthread.h"

XJBriefAhead::XJBriefAhead(IKTVFSBriefLister* lister, IKTMetadataFile* start,
                           std::function<bool(const KTVFSBriefEntry&)> enter,
                           std::function<bool()> canceled, Limits limits)
    : lister_(KTRef<IKTVFSBriefLister>::retain(lister)),
      start_(KTRef<IKTMetadataFile>::retain(start)),
      enter_(std::move(enter)),
      canceled_(std::move(canceled)),
      limits_(limits) {}

XJBriefAhead::~XJBriefAhead() {
    stop();
    zrthread__destroy(thread_);
    if (changed_) zrcond__destroy(changed_);
    if (mutex_) zrmutex__destroy(mutex_);
}

void XJBriefAhead::begin(const std::vector<KTVFSBriefEntry>& startEntries) {
    if (thread_ || limits_.listings == 0 || limits_.entries == 0) return;
    std::vector<std::string> folders;
    for (const KTVFSBriefEntry& e : startEntries)
        if (e.folder && enter_(e)) folders.push_back(e.name);
    if (folders.empty()) return;
    if (zrmutex__new_named(&mutex_, "xjbriefahead.cpp:30") != 0 || zrcond__new(&changed_) != 0)
        return;
    pending_ = std::move(folders);
    done_ = false;
    if (zrthread__new(&thread_, &XJBriefAhead::run, this, "IMPLIST") != 0) {
        thread_ = nullptr;
        done_ = true;
    }
}

void* XJBriefAhead::run(void* self) {
    auto* ahead = static_cast<XJBriefAhead*>(self);
    ahead->listAll(std::move(ahead->pending_));
    ZRMutexLock hold(ahead->mutex_);
    ahead->done_ = true;
    zrcond__broadcast(ahead->changed_);
    return nullptr;
}

// Depth first, folders in listing order: the order in which the walk enters them.
void XJBriefAhead::listAll(std::vector<std::string> folders) {
    struct Frame {
        std::string below;
        std::vector<std::string> folders;
        size_t next = 0;
    };
    std::vector<Frame> stack(1);
    stack[0].folders = std::move(folders);
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next == top.folders.size()) {
            stack.pop_back();
            continue;
        }
        if (stopping()) return;
        const std::string& name = top.folders[top.next++];
        Listing listing;
        listing.below = top.below.empty() ? name : top.below + "/" + name;
        listing.rc = lister_->listBrief(start_.get(), listing.below, &listing.entries);
        Frame inner;
        inner.below = listing.below;
        for (const KTVFSBriefEntry& e : listing.entries)
            if (e.folder && enter_(e)) inner.folders.push_back(e.name);
        if (!hand(std::move(listing))) return;
        if (!inner.folders.empty()) stack.push_back(std::move(inner));
    }
}

bool XJBriefAhead::stopping() {
    const bool canceled = canceled_ && canceled_();
    ZRMutexLock hold(mutex_);
    stop_ = stop_ || canceled;
    return stop_;
}

// Queues a listing once the limits leave room for it; false when the lister must stop.
bool XJBriefAhead::hand(Listing&& listing) {
    ZRMutexLock hold(mutex_);
    while (!stop_ && !ready_.empty() &&
           (ready_.size() >= limits_.listings ||
            readyEntries_ + listing.entries.size() > limits_.entries))
        zrcond__wait(changed_, mutex_);
    if (stop_) return false;
    readyEntries_ += listing.entries.size();
    ready_.push_back(std::move(listing));
    zrcond__broadcast(changed_);
    return true;
}

int XJBriefAhead::take(const std::string& below, std::vector<KTVFSBriefEntry>* out) {
    if (thread_) {
        ZRMutexLock hold(mutex_);
        for (;;) {
            while (ready_.empty() && !done_) zrcond__wait(changed_, mutex_);
            if (ready_.empty()) break;
            Listing listing = std::move(ready_.front());
            ready_.pop_front();
            readyEntries_ -= listing.entries.size();
            zrcond__broadcast(changed_);
            if (listing.below != below) continue;  // a subtree the walk skipped
            *out = std::move(listing.entries);
            return listing.rc;
        }
    }
    return lister_->listBrief(start_.get(), below, out);
}

void XJBriefAhead::stop() {
    if (!mutex_) return;
    ZRMutexLock hold(mutex_);
    stop_ = true;
    ready_.clear();
    readyEntries_ = 0;
    zrcond__broadcast(changed_);
}
