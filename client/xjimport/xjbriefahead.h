// XJBriefAhead: the brief listings of a tree walk's folders, made on threads of their own ahead
//   of the walk, and handed to the walk in its own order.
// Threads: one walk thread calls take(); the lister threads ("IMPLIST", "IMPLIST2", ...) only
//   list. The brief lister must answer from any thread (IKTVFSBriefLister promises it).
// Ownership: the lister and the start folder are retained for the object's life; the destructor
//   stops the lister threads and waits for them.
// Errors: take() answers what listBrief answered for that folder, where the walk asks for it.
// Why: a second sync over an unchanged tree spends most of its walk reading folders and taking
//   statuses; the rest (the file map, the decisions, the log lines) needs only the listings. The
//   walk and the listers do the two parts at once, and the listers list several folders at once,
//   each folder's status calls being independent of the others'. The folders are kept in the
//   order the walk visits them (a folder's subfolders follow it as soon as it is listed), so a
//   listing the walk does not ask for (a subtree it skips) is dropped where the walk passes it,
//   and every other is taken in turn.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <string>
#include <vector>

#include "core/ktobj.h"
#include "vfs/ktvfsdownloadifc.h"

struct zrthread_s;
struct zrmutex_s;
struct zrcond_s;

class XJBriefAhead {
  public:
    // How far the listers may run ahead: listings made or under way and not yet taken (one more
    // may be under way), and the entries of those made (one listing is always allowed, however
    // large); and how many threads list.
    struct Limits {
        size_t listings = 64;
        size_t entries = 20000;
        size_t threads = 2;
    };
    // `enter(entry)`: whether the walk may go into that folder entry (a folder it surely skips
    // is not listed). `canceled()`: asked before each listing; true ends the listers.
    XJBriefAhead(IKTVFSBriefLister* lister, IKTMetadataFile* start,
                 std::function<bool(const KTVFSBriefEntry&)> enter,
                 std::function<bool()> canceled, Limits limits);
    ~XJBriefAhead();
    XJBriefAhead(const XJBriefAhead&) = delete;
    XJBriefAhead& operator=(const XJBriefAhead&) = delete;

    // Starts listing the folders below the start folder, whose own entries the walk listed.
    // Without a thread (none can start, or the limits allow no listing) every take() lists in
    // place.
    void begin(const std::vector<KTVFSBriefEntry>& startEntries);
    // The listing of `below` (names joined by "/" from the start folder down), as
    // lister->listBrief(start, below, out) answers it.
    int take(const std::string& below, std::vector<KTVFSBriefEntry>* out);
    // Stops the listers at once (listings under way end first). take() then lists in place.
    void stop();

  private:
    struct Listing {
        enum State { kWaiting, kListing, kMade };
        std::string below;
        State state = kWaiting;
        int rc = 0;
        std::vector<KTVFSBriefEntry> entries;
    };
    static void* run(void* self);
    void listAll();
    // Under the mutex: the first folder waiting to be listed, when the limits leave room for it.
    std::list<Listing>::iterator nextToList();
    void queueFolders(std::list<Listing>::iterator after, const std::string& below,
                      const std::vector<KTVFSBriefEntry>& entries);

    KTRef<IKTVFSBriefLister> lister_;
    KTRef<IKTMetadataFile> start_;
    std::function<bool(const KTVFSBriefEntry&)> enter_;
    std::function<bool()> canceled_;
    Limits limits_;
    zrmutex_s* mutex_ = nullptr;
    zrcond_s* changed_ = nullptr;
    std::vector<zrthread_s*> threads_;
    // Under the mutex:
    std::list<Listing> order_;  // the folders in the walk's order; the front is the next taken
    size_t ahead_ = 0;          // of order_, listings made or under way
    size_t madeEntries_ = 0;    // the entries of the listings made
    size_t listing_ = 0;        // listings under way
    bool stop_ = false;         // stop(): nothing more is listed or taken
    bool ended_ = true;         // no listing starts any more (all listed, canceled or stopped)
};
