// xjfsevent_vfs: the eventer of a folder of an exported service: it hears the service VFS's
//   events (created, written, metadata) and, on the shared thread "FSEVENT", coalesces the
//   changed files into the fewest events (a folder's event covers everything below it; 256
//   pending events, or a change of the watched folder itself, become one event for the watched
//   folder) and hands them to its sinks once the folder has been quiet for more than 30 s.
// Threads: VFS events arrive on the posting thread and only note the file under the eventer's
//   mutex; the VFS lookups of coalescing and the sinks run on the thread, outside the mutex.
//   XJFSEventerVFS__shutdown stops and joins the thread.
// Ownership: the VFS's event manager holds a small forwarder, not the eventer, and the thread
//   holds eventers without a reference, so that the creator's last dnref ends the eventer (it
//   unregisters the forwarder then). XJFSEventerVFS__new hands out a new reference.
// Errors: XJFSEventerVFS__new -6 (ZR_EINVAL) a URI without device, service or file; -3
//   (ZR_ENOENT) no running multiplexer or no such service here; -16 (ZR_EUNSUPP) a VFS without
//   an event manager. A sink's -22 (ZR_EINPROGRESS) keeps the batch for another quiet period;
//   another failure turns it into one event for the watched folder.
// Why ids in the pending list and not the VFS's objects: a batch may wait many quiet periods;
//   holding file objects would pin the VFS's caches, and the ids are what the events carry.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "client/xjimport/xjfsevent.h"
#include "core/ktqburi.h"
#include "vfs/ktvfs_em.h"

enum : int {
    XJFSEVENTER_VFS_QUIET_MS = 30000,   // quiet time before changes are handed out
    XJFSEVENTER_VFS_MAX_PENDING = 256,  // pending events at most; beyond, the watched folder
};

// A file as coalescing needs it: its parent's id ("" for none) and whether it is a folder.
struct XJFSVFSNode {
    std::string parentId;
    bool folder = false;
};
// Finds a file by id: 0, or a negative code when it is not there.
using XJFSVFSLookup = std::function<int(const std::string& id, XJFSVFSNode* out)>;

// One pending change.
struct XJFSVFSPending {
    std::string id;
    bool folder = false;
    std::vector<std::string> parents;  // nearest first, up to the watched folder
};

class XJFSEventerVFS final : public XJFSEventer, public XJEventLoopClient {
  public:
    // `lookup` finds files of the watched folder's VFS (see XJFSEventerVFS__new for the real
    // one). Not yet heard by any VFS nor served by the thread (XJFSEventerVFS__new does both).
    XJFSEventerVFS(IKTQBURI* watched, unsigned flags, XJFSVFSLookup lookup);

    // A VFS event (the record borrowed for the call): created, written and metadata changes
    // are noted with the time; others are ignored.
    void notifyVFSEvent(const KTVFSEventRecord* record);
    // One pass of the thread at `now`: coalesces what was noted and hands out what has been
    // quiet long enough. Answers the longest sleep it allows (ms; -1: no limit).
    int64_t runPass(int64_t now);

    // Snapshots, for tests and diagnosis.
    std::vector<std::string> pendingIds();
    bool isEventingRoot();

    int loopFd() override { return -1; }
    void loopDrain(int64_t) override {}
    int64_t loopWork(int64_t now) override { return runPass(now); }
    bool loopRetain() override { return tryUpref(); }
    void loopRelease() override { dnref(); }

  private:
    friend int XJFSEventerVFS__new(IXJFSEventer** out, IKTQBURI* uri, unsigned flags);
    ~XJFSEventerVFS() override;

    // The parents of `id` up to the watched folder; false (and a log line) when the file is
    // not there or not below the watched folder. Outside the mutex (asks the VFS).
    bool resolve(const std::string& id, XJFSVFSPending* out, bool* isWatched);
    // Requires: mutex_ held.
    void merge(XJFSVFSPending change, bool isWatched);
    void eventRoot();
    std::vector<KTRef<IXJFSEvent>> eventsOf(const std::vector<XJFSVFSPending>& batch);

    KTRef<IKTQBURI> watched_;
    std::string watchedId_;
    XJFSVFSLookup lookup_;
    int64_t lastEvent_ = 0;                // guarded by mutex_; 0: none
    std::set<std::string> waiting_;        // guarded by mutex_; ids noted, not yet coalesced
    bool root_ = false;                    // guarded by mutex_
    std::vector<XJFSVFSPending> pending_;  // guarded by mutex_
    // Set by XJFSEventerVFS__new.
    KTRef<IKTVFSEventManager> manager_;
    KTRef<IKTVFSEventListenerExt> forwarder_;
    bool inLoop_ = false;
};

// Finds the VFS of the URI's service through the running multiplexer, registers with its event
// manager and joins the shared thread.
int XJFSEventerVFS__new(IXJFSEventer** out, IKTQBURI* uri, unsigned flags);
// Stops the shared thread and waits for its end. Idempotent.
void XJFSEventerVFS__shutdown();
