#include "client/xjimport/xjbriefahead.h"

#include <iterator>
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
    for (zrthread_s* thread : threads_) zrthread__destroy(thread);
    if (changed_) zrcond__destroy(changed_);
    if (mutex_) zrmutex__destroy(mutex_);
}

void XJBriefAhead::begin(const std::vector<KTVFSBriefEntry>& startEntries) {
    if (!threads_.empty() || limits_.listings == 0 || limits_.entries == 0 ||
        limits_.threads == 0)
        return;
    if (zrmutex__new_named(&mutex_, "xjbriefahead.cpp:30") != 0 || zrcond__new(&changed_) != 0)
        return;
    ZRMutexLock hold(mutex_);
    queueFolders(order_.begin(), "", startEntries);
    if (order_.empty()) return;
    ended_ = false;
    for (size_t i = 0; i < limits_.threads; ++i) {
        const std::string name = i == 0 ? "IMPLIST" : "IMPLIST" + std::to_string(i + 1);
        zrthread_s* thread = nullptr;
        if (zrthread__new(&thread, &XJBriefAhead::run, this, name.c_str()) != 0) break;
        threads_.push_back(thread);
    }
    if (threads_.empty()) {
        order_.clear();
        ended_ = true;
    }
}

// Queues the folders the walk enters among `entries` (the listing of `below`) before `at`, in
// listing order: the walk visits them right after the folder they are in.
void XJBriefAhead::queueFolders(std::list<Listing>::iterator at, const std::string& below,
                                const std::vector<KTVFSBriefEntry>& entries) {
    for (const KTVFSBriefEntry& e : entries) {
        if (!e.folder || !enter_(e)) continue;
        Listing folder;
        folder.below = below.empty() ? e.name : below + "/" + e.name;
        order_.insert(at, std::move(folder));
    }
}

void* XJBriefAhead::run(void* self) {
    static_cast<XJBriefAhead*>(self)->listAll();
    return nullptr;
}

std::list<XJBriefAhead::Listing>::iterator XJBriefAhead::nextToList() {
    // Made listings wait at the front for the walk, so this passes at most the limit's.
    auto next = order_.begin();
    while (next != order_.end() && next->state != Listing::kWaiting) ++next;
    // The folder the walk waits for is listed whatever the limits: the listings ahead of it in
    // the limits may all be later ones, made before it was known.
    const bool room = next == order_.begin() || (ahead_ <= limits_.listings &&
                                                 (madeEntries_ < limits_.entries || ahead_ == 0));
    return room ? next : order_.end();
}

void XJBriefAhead::listAll() {
    ZRMutexLock hold(mutex_);
    while (!ended_) {
        auto next = nextToList();
        if (next == order_.end()) {
            // All listed (none waiting, none under way to add more), or no room yet.
            bool waiting = false;
            for (auto it = order_.begin(); it != order_.end() && !waiting; ++it)
                waiting = it->state == Listing::kWaiting;
            if (!waiting && listing_ == 0) {
                ended_ = true;
                zrcond__broadcast(changed_);
                break;
            }
            zrcond__wait(changed_, mutex_);
            continue;
        }
        next->state = Listing::kListing;
        ++ahead_;
        ++listing_;
        const std::string below = next->below;
        hold.unlock();
        const bool canceled = canceled_ && canceled_();
        std::vector<KTVFSBriefEntry> entries;
        const int rc = canceled ? 0 : lister_->listBrief(start_.get(), below, &entries);
        hold.lock();
        --listing_;
        if (canceled || stop_) {
            // Not made: the walk lists it in place, should it still ask.
            next->state = Listing::kWaiting;
            --ahead_;
            ended_ = true;
            if (stop_) order_.erase(next);
            zrcond__broadcast(changed_);
            break;
        }
        queueFolders(std::next(next), below, entries);
        next->rc = rc;
        next->entries = std::move(entries);
        next->state = Listing::kMade;
        madeEntries_ += next->entries.size();
        zrcond__broadcast(changed_);
    }
}

int XJBriefAhead::take(const std::string& below, std::vector<KTVFSBriefEntry>* out) {
    if (!threads_.empty()) {
        ZRMutexLock hold(mutex_);
        while (!stop_ && !order_.empty()) {
            Listing& front = order_.front();
            if (front.state != Listing::kMade) {
                // Waiting with no lister left to make it: listed in place.
                if (front.state == Listing::kWaiting && ended_) break;
                zrcond__wait(changed_, mutex_);
                continue;
            }
            Listing listing = std::move(front);
            order_.pop_front();
            --ahead_;
            madeEntries_ -= listing.entries.size();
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
    ended_ = true;
    // Listings under way stay until their listers end with them.
    for (auto it = order_.begin(); it != order_.end();) {
        if (it->state == Listing::kListing) {
            ++it;
            continue;
        }
        if (it->state == Listing::kMade) {
            --ahead_;
            madeEntries_ -= it->entries.size();
        }
        it = order_.erase(it);
    }
    zrcond__broadcast(changed_);
}
