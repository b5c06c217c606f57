// XJBriefAhead: the brief listings of a tree walk's folders, made on a thread of their own ahead
//   of the walk, and handed to the walk in its own order.
// Threads: one walk thread calls take(); the lister thread ("IMPLIST") only lists. The brief
//   lister must answer from any thread (IKTVFSBriefLister promises it).
// Ownership: the lister and the start folder are retained for the object's life; the destructor
//   stops the lister thread and waits for it.
// Errors: take() answers what listBrief answered for that folder, where the walk asks for it.
// Why: a second sync over an unchanged tree spends about half its walk reading folders and
//   taking statuses; the other half (the file map, the decisions, the log lines) needs only the
//   listings. Two threads do the two halves at once. The walk visits folders in the order the
//   lister lists them, so a listing the walk does not ask for (a subtree it skips) is dropped
//   where the walk passes it, and every other is taken in turn.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "core/ktobj.h"
#include "vfs/ktsvcmuxifc.h"

struct zrthread_s;
struct zrmutex_s;
struct zrcond_s;

class XJBriefAhead {
  public:
    // How far the lister may run ahead: listings not yet taken, and their entries together (one
    // listing is always allowed, however large).
    struct Limits {
        size_t listings = 64;
        size_t entries = 20000;
    };
    // `enter(entry)`: whether the walk may go into that folder entry (a folder it surely skips
    // is not listed). `canceled()`: asked between listings; true ends the lister.
    XJBriefAhead(IKTVFSBriefLister* lister, IKTMetadataFile* start,
                 std::function<bool(const KTVFSBriefEntry&)> enter,
                 std::function<bool()> canceled, Limits limits);
    ~XJBriefAhead();
    XJBriefAhead(const XJBriefAhead&) = delete;
    XJBriefAhead& operator=(const XJBriefAhead&) = delete;

    // Starts listing the folders below the start folder, whose own entries the walk listed.
    // Without a thread (it cannot start, or the limits allow no listing) every take() lists in
    // place.
    void begin(const std::vector<KTVFSBriefEntry>& startEntries);
    // The listing of `below` (names joined by "/" from the start folder down), as
    // lister->listBrief(start, below, out) answers it.
    int take(const std::string& below, std::vector<KTVFSBriefEntry>* out);
    // Stops the lister at once (a listing under way ends first). take() then lists in place.
    void stop();

  private:
    struct Listing {
        std::string below;
        int rc = 0;
        std::vector<KTVFSBriefEntry> entries;
    };
    static void* run(void* self);
    void listAll(std::vector<std::string> folders);
    bool hand(Listing&& listing);
    bool stopping();

    KTRef<IKTVFSBriefLister> lister_;
    KTRef<IKTMetadataFile> start_;
    std::function<bool(const KTVFSBriefEntry&)> enter_;
    std::function<bool()> canceled_;
    Limits limits_;
    zrmutex_s* mutex_ = nullptr;
    zrcond_s* changed_ = nullptr;
    zrthread_s* thread_ = nullptr;
    std::vector<std::string> pending_;  // the start's folders, until the thread takes them
    // Under the mutex:
    std::deque<Listing> ready_;
    size_t readyEntries_ = 0;
    bool stop_ = false;
    bool done_ = true;  // the lister has ended (or never began): nothing more comes
};
