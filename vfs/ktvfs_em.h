// ktvfs_em: the event manager of one VFS: the VFS posts a small event whenever something happens
//   to an object (created, written, stream opened or closed, folder listed, metadata changed);
//   global listeners receive every event as a raw record, per-folder listeners an event object
//   for every event whose mask they share on their folder or anywhere below it.
// Threads: any thread may post, add and remove at once. Delivery runs on the posting thread; the
//   manager's lock guards only its table and list and is never held while a listener runs, so a
//   listener may add or remove listeners or post events itself. A post while no listener is
//   registered for its kind takes no lock: every stream's open and close posts, on every event
//   loop, and listeners are rare. A listener whose add returned before the post began hears the
//   event.
// Ownership: the manager starts with one reference, its creator's, and holds one reference per
//   registered listener. A record is the poster's, lent for the call. A listener is referenced
//   for the whole of its call, so a concurrent removal cannot destroy it mid-call.
// Errors: addListener -6 (ZR_EINVAL) for a null folder id or listener; removeListener -3
//   (ZR_ENOENT) for a null argument or no equal entry; removeGlobalListener non-zero when the
//   listener was not in the list; KTVFSEventManager__create -19 (ZR_ENOMEM).
// Why the walk up the chain asks the VFS: a listener on a folder hears about everything below
//   it, and only the VFS knows the parents; the walk is capped so that a damaged store with a
//   parent cycle cannot hang a poster.
#pragma once

#include <atomic>
#include <cstdint>

#include "vfs/ktvfs.h"

// Event masks: an event carries one bit, a listener registers any combination.
enum : uint32_t {
    KTVFSEVENT_CREATED = 0x01,
    KTVFSEVENT_WRITTEN = 0x02,
    KTVFSEVENT_OPENED = 0x04,
    KTVFSEVENT_CLOSED = 0x08,  // carries the stream's byte counters
    KTVFSEVENT_LISTED = 0x10,
    KTVFSEVENT_METADATA = 0x20,
};

enum { KTVFSEVENT_MAX_CHAIN = 4096 };  // folders walked up from one event at most

// The raw event, lent by the poster for the call.
struct KTVFSEventRecord {
    uint32_t mask;
    const char* parentId;  // the folder that holds the object (may be null)
    const char* fileId;
    int64_t bytesRead;  // closed-stream events; 0 otherwise
    int64_t bytesWritten;
    // Whom the stream or listing served, as its endpoint admitted the caller (borrowed for the
    // call); null for the system's own work and for posters that were not told.
    const KTRPCCaller* caller = nullptr;
};

// The event object per-folder listeners receive; getifc answers -4 (ZR_ENOTIMPL) for every id.
class IKTVFSEvent : public IKTObj {
  public:
    virtual const char* getParentID() = 0;  // "" when the record had none
    virtual const char* getFileID() = 0;
    virtual uint32_t getEventMask() = 0;
};

// A per-folder listener (interface id KTTYPE_IID_IKTVFSEVENTLISTENER). The event is borrowed
// for the call (upref to keep it).
class IKTVFSEventListener : public IKTObj {
  public:
    virtual void onVFSEvent(IKTVFSEvent* event) = 0;
};

// A global listener: every event of the VFS, as the raw record (borrowed for the call).
class IKTVFSEventListenerExt : public IKTObj {
  public:
    virtual void notifyVFSEvent(const KTVFSEventRecord* record) = 0;
};

// Interface id KTTYPE_IID_IKTVFSEVENTMANAGER.
class IKTVFSEventManager : public IKTObj {
  public:
    // Dispatches {mask, parentId, fileId} (vfs may be null: then only listeners of the parent
    // folder itself are reached, and every global listener). 0.
    virtual int postEvent(IKTVFS* vfs, const char* parentId, const char* fileId, uint32_t mask) = 0;
    // The listener (referenced) hears events of `mask` on folderId and below.
    virtual int addListener(const char* folderId, uint32_t mask, IKTVFSEventListener* listener) = 0;
    // Removes the first entry of folderId whose mask and listener both equal the arguments.
    virtual int removeListener(const char* folderId, uint32_t mask,
                               IKTVFSEventListener* listener) = 0;
};

class IKTVFSEventManagerExt : public IKTVFSEventManager {
  public:
    // Appends the listener (referenced). 0.
    virtual int addGlobalListener(IKTVFSEventListenerExt* listener) = 0;
    // Removes it and drops its reference; non-zero when it was not in the list.
    virtual int removeGlobalListener(IKTVFSEventListenerExt* listener) = 0;
};

struct zrmutex_s;
struct KTVFSEventTables;

// getifc answers IKTObj and IKTVFSEventManager (this face serves the Ext operations too),
// -4 (ZR_ENOTIMPL) for every other id.
class KTVFSEventManager : public KTObjImpl<IKTVFSEventManagerExt> {
  public:
    int getifc(unsigned iid, void** out) override;
    int postEvent(IKTVFS* vfs, const char* parentId, const char* fileId, uint32_t mask) override;
    int addListener(const char* folderId, uint32_t mask, IKTVFSEventListener* listener) override;
    int removeListener(const char* folderId, uint32_t mask, IKTVFSEventListener* listener) override;
    int addGlobalListener(IKTVFSEventListenerExt* listener) override;
    int removeGlobalListener(IKTVFSEventListenerExt* listener) override;

    // Delivers a record: global listeners in list order, then per-folder listeners whose mask
    // shares a bit, nearest folder first (within a folder in registration order), walking up
    // the parents through vfs->getFileByID until the root "0", a folder the VFS cannot find, or
    // KTVFSEVENT_MAX_CHAIN folders. Posters with byte counters call it directly.
    void dispatchEvent(IKTVFS* vfs, const KTVFSEventRecord* record);
    // addGlobalListener for a listener that reads only the events of `mask`: it is not called
    // for others, and a post of a kind no listener reads costs no lock and no copy.
    int addGlobalListener(IKTVFSEventListenerExt* listener, uint32_t mask);
    // Whether a listener of any kind in `mask` stands now (one added meanwhile may miss a post,
    // as with dispatchEvent): lets a poster skip making what only a listener reads.
    bool hasListeners(uint32_t mask) const {
        return (wanted_.load(std::memory_order_acquire) & mask) != 0;
    }
    // postEvent without a VFS.
    int postEvent(const char* parentId, const char* fileId, uint32_t mask) {
        return postEvent(nullptr, parentId, fileId, mask);
    }

  private:
    friend int KTVFSEventManager__create(KTVFSEventManager** out);
    KTVFSEventManager() = default;
    ~KTVFSEventManager() override;

    zrmutex_s* mutex_ = nullptr;          // "ktvfs_em.cpp:350"
    KTVFSEventTables* tables_ = nullptr;  // guarded by mutex_
    void rewant();                        // requires mutex_
    // The kinds some entry of either table reads (a global listener of every event: all bits);
    // written under mutex_, read by posters without it. In a line of its own, which no write
    // touches while the listeners stay as they are.
    alignas(64) std::atomic<uint32_t> wanted_{0};
};

// A new manager with one reference in *out. 0, or -19 (ZR_ENOMEM) with *out null.
int KTVFSEventManager__create(KTVFSEventManager** out);
