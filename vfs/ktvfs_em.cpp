// The VFS event manager: a table of per-folder listeners and a list of global ones, both copied
// out under the lock and called without it.
#include "vfs/ktvfs_em.h"

#include <map>
#include <new>
#include <string>
#include <vector>

#include "runtime/zrthread.h"

struct KTVFSFolderListener {
    uint32_t mask;
    IKTVFSEventListener* listener;  // one reference
};

struct KTVFSGlobalListener {
    uint32_t mask;                     // kEveryEvent for a listener added through the interface
    IKTVFSEventListenerExt* listener;  // one reference
};

struct KTVFSEventTables {
    // Equal keys keep their registration order. Folder ids are kept whole (never cut).
    std::multimap<std::string, KTVFSFolderListener> byFolder;
    std::vector<KTVFSGlobalListener> global;
};

namespace {

const size_t kGlobalOnStack = 1024;  // global listeners a dispatch copies to its stack
const uint32_t kEveryEvent = ~0u;

// The event object: the record's texts copied, and the listeners it is delivered to.
class KTVFSEvent : public KTObjImpl<IKTVFSEvent> {
  public:
    KTVFSEvent(const KTVFSEventRecord* record, std::vector<IKTVFSEventListener*>* listeners)
        : parentId_(record->parentId ? record->parentId : ""),
          fileId_(record->fileId ? record->fileId : ""),
          mask_(record->mask),
          listeners_(std::move(*listeners)) {}
    int getifc(unsigned, void**) override { return ZR_ENOTIMPL; }
    const char* getParentID() override { return parentId_.c_str(); }
    const char* getFileID() override { return fileId_.c_str(); }
    uint32_t getEventMask() override { return mask_; }

    // Each listener in order, its reference dropped after its call.
    void deliver() {
        for (IKTVFSEventListener*& listener : listeners_) {
            listener->onVFSEvent(this);
            listener->dnref();
            listener = nullptr;
        }
    }

  private:
    ~KTVFSEvent() override {
        for (IKTVFSEventListener* listener : listeners_)
            if (listener) listener->dnref();
    }
    std::string parentId_;
    std::string fileId_;
    uint32_t mask_;
    std::vector<IKTVFSEventListener*> listeners_;
};

}  // namespace

int KTVFSEventManager__create(KTVFSEventManager** out) {
    *out = nullptr;
    KTVFSEventManager* manager = new (std::nothrow) KTVFSEventManager();
    if (!manager) return ZR_ENOMEM;
    manager->tables_ = new (std::nothrow) KTVFSEventTables();
    if (!manager->tables_ || zrmutex__new_named(&manager->mutex_, "ktvfs_em.cpp:350") != 0) {
        manager->dnref();
        return ZR_ENOMEM;
    }
    *out = manager;
    return 0;
}

KTVFSEventManager::~KTVFSEventManager() {
    if (tables_) {
        for (auto& entry : tables_->byFolder) entry.second.listener->dnref();
        for (KTVFSGlobalListener& entry : tables_->global) entry.listener->dnref();
        delete tables_;
    }
    if (mutex_) zrmutex__destroy(mutex_);
}

int KTVFSEventManager::getifc(unsigned iid, void** out) {
    if (iid == KTTYPE_IID_IKTOBJ || iid == KTTYPE_IID_IKTVFSEVENTMANAGER)
        return KTObj__answer(static_cast<IKTVFSEventManagerExt*>(this), out);
    return ZR_ENOTIMPL;
}

int KTVFSEventManager::addListener(const char* folderId, uint32_t mask,
                                   IKTVFSEventListener* listener) {
    if (!folderId || !listener) return ZR_EINVAL;
    listener->upref();
    ZRMutexLock lock(mutex_);
    tables_->byFolder.emplace(folderId, KTVFSFolderListener{mask, listener});
    rewant();
    return 0;
}

int KTVFSEventManager::removeListener(const char* folderId, uint32_t mask,
                                      IKTVFSEventListener* listener) {
    if (!folderId || !listener) return ZR_ENOENT;
    IKTVFSEventListener* removed = nullptr;
    {
        ZRMutexLock lock(mutex_);
        auto range = tables_->byFolder.equal_range(folderId);
        for (auto it = range.first; it != range.second; ++it) {
            if (it->second.mask == mask && it->second.listener == listener) {
                removed = it->second.listener;
                tables_->byFolder.erase(it);
                rewant();
                break;
            }
        }
    }
    if (!removed) return ZR_ENOENT;
    removed->dnref();  // outside the lock: the listener's end may do anything
    return 0;
}

void KTVFSEventManager::rewant() {
    uint32_t wanted = 0;
    for (const auto& entry : tables_->byFolder) wanted |= entry.second.mask;
    for (const KTVFSGlobalListener& entry : tables_->global) wanted |= entry.mask;
    wanted_.store(wanted, std::memory_order_release);
}

int KTVFSEventManager::addGlobalListener(IKTVFSEventListenerExt* listener) {
    return addGlobalListener(listener, kEveryEvent);
}

int KTVFSEventManager::addGlobalListener(IKTVFSEventListenerExt* listener, uint32_t mask) {
    if (!listener) return ZR_EINVAL;
    listener->upref();
    ZRMutexLock lock(mutex_);
    tables_->global.push_back(KTVFSGlobalListener{mask, listener});
    rewant();
    return 0;
}

int KTVFSEventManager::removeGlobalListener(IKTVFSEventListenerExt* listener) {
    IKTVFSEventListenerExt* removed = nullptr;
    {
        ZRMutexLock lock(mutex_);
        for (auto it = tables_->global.begin(); it != tables_->global.end(); ++it) {
            if (it->listener == listener) {
                removed = it->listener;
                tables_->global.erase(it);
                rewant();
                break;
            }
        }
    }
    if (!removed) return ZR_ENOENT;
    removed->dnref();
    return 0;
}

int KTVFSEventManager::postEvent(IKTVFS* vfs, const char* parentId, const char* fileId,
                                 uint32_t mask) {
    KTVFSEventRecord record{mask, parentId, fileId, 0, 0};
    dispatchEvent(vfs, &record);
    return 0;
}

void KTVFSEventManager::dispatchEvent(IKTVFS* vfs, const KTVFSEventRecord* record) {
    if (!record) return;
    // The kinds change under the lock, after the tables did: a listener added before this post
    // began shows in them. One added while the post runs may miss it, as it would with the lock.
    // A record of no kind still reaches every listener of every event.
    const uint32_t kind = record->mask ? record->mask : kEveryEvent;
    if ((wanted_.load(std::memory_order_acquire) & kind) == 0) return;
    // Copied to the stack, so that an event costs no allocation; a longer list (never seen in
    // practice) to the heap.
    IKTVFSEventListenerExt* onStack[kGlobalOnStack];
    std::vector<IKTVFSEventListenerExt*> onHeap;
    IKTVFSEventListenerExt** global = onStack;
    size_t count = 0;
    bool anyFolderListener = false;
    {
        ZRMutexLock lock(mutex_);
        if (tables_->global.size() > kGlobalOnStack) {
            onHeap.resize(tables_->global.size());
            global = onHeap.data();
        }
        for (const KTVFSGlobalListener& entry : tables_->global) {
            if (entry.mask != kEveryEvent && (entry.mask & record->mask) == 0) continue;
            entry.listener->upref();
            global[count++] = entry.listener;
        }
        anyFolderListener = !tables_->byFolder.empty();
    }
    for (size_t i = 0; i < count; ++i) {
        global[i]->notifyVFSEvent(record);
        global[i]->dnref();
    }
    if (!anyFolderListener || !record->parentId) return;

    std::vector<IKTVFSEventListener*> delivery;
    std::string folder = record->parentId;
    for (int step = 0; step < KTVFSEVENT_MAX_CHAIN; ++step) {
        {
            ZRMutexLock lock(mutex_);
            auto range = tables_->byFolder.equal_range(folder);
            for (auto it = range.first; it != range.second; ++it) {
                if ((it->second.mask & record->mask) == 0) continue;
                it->second.listener->upref();
                delivery.push_back(it->second.listener);
            }
        }
        if (!vfs || folder == "0") break;
        KTRef<IKTMetadataFile> file;
        if (vfs->getFileByID(nullptr, folder.c_str(), 0, file.put()) != 0 || !file) break;
        const char* parent = file->getParentID();
        if (!parent) break;
        folder = parent;
    }
    if (delivery.empty()) return;
    KTRef<KTVFSEvent> event(new (std::nothrow) KTVFSEvent(record, &delivery));
    if (!event) {
        for (IKTVFSEventListener* listener : delivery) listener->dnref();
        return;
    }
    event->deliver();
}
