// The service node as the multiplexer and the service manager see it: keeps the announced
// records and answers the rest of the node's face with fixed values.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "net/ktsvcnode.h"
#include "runtime/zrerror.h"

namespace svctest {

// The service node as the multiplexer sees it: keeps the announced records.
class TestNode : public KTObjImpl<IKTSVCNode> {
  public:
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ) return KTObj__answer(static_cast<IKTObj*>(this), out);
        return ZR_ENOENT;
    }
    int addExportedService(IKTExportedService* s) override {
        std::lock_guard<std::mutex> lock(mutex);
        if (refuse) return ZR_ENOSPC;
        services.push_back(KTRef<IKTExportedService>::retain(s));
        return 0;
    }
    int removeExportedService(IKTExportedService* s) override {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto it = services.begin(); it != services.end(); ++it) {
            if (it->get() == s) {
                services.erase(it);
                return 0;
            }
        }
        return ZR_ENOENT;
    }
    int notifyChanged(void*) override {
        ++notified;
        return 0;
    }
    int newServicesIterator(IKTIter**) override { return ZR_ENOTIMPL; }
    // The URLs a test sets (check-in, API, files), each handed out with a new reference.
    IKTURL* getURL(int kind) override {
        if (kind < 0 || kind > 2 || !urls[kind]) return nullptr;
        return KTRef<IKTURL>::retain(urls[kind].get()).release();
    }
    const uint8_t* getNodeID() override { return id; }
    // The rest of the node is not the multiplexer's business.
    int addPacketListener(IKTObj*) override { return ZR_ENOTIMPL; }
    int removePacketListener(IKTObj*) override { return ZR_ENOTIMPL; }
    int sendToAll(const void*, size_t, const zrsockaddr_s*, int) override { return ZR_ENOTIMPL; }
    int getAddresses(int, zrsockaddr_s*, int*) override { return 0; }
    int setUpstreamHandler(IKTNodePacketHandler*) override { return ZR_ENOTIMPL; }
    int bindUDP(zrsockaddr_s*, int) override { return ZR_ENOTIMPL; }
    int unbindUDP(const zrsockaddr_s*, int) override { return ZR_ENOTIMPL; }
    int addEventListener(IKTServiceEventListener*) override { return ZR_ENOTIMPL; }
    int removeEventListener(IKTServiceEventListener*) override { return ZR_ENOTIMPL; }
    int goOffline() override { return 0; }
    int goOnline() override { return 0; }
    int setFlags(uint32_t, uint32_t) override { return ZR_EUNSUPP; }
    uint32_t getFlags() override { return 0; }
    std::vector<std::string> names() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> out;
        for (auto& s : services) out.push_back(s->getName() ? s->getName() : "");
        return out;
    }

    std::mutex mutex;
    std::vector<KTRef<IKTExportedService>> services;
    std::atomic<int> notified{0};
    bool refuse = false;
    uint8_t id[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    KTRef<IKTURL> urls[3];
};

}  // namespace svctest
