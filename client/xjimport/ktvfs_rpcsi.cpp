// The service-info cache: entries by (device, service), refreshed by one thread at a time.
#include "client/xjimport/ktvfs_rpcsi.h"

#include <strings.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/ktrpcgeneric.h"
#include "runtime/zrerror.h"
#include "runtime/zrlog.h"
#include "runtime/zrthread.h"

namespace {

const char kTag[] = "VFSRPC";
constexpr int kTries = 4;
constexpr int kBusyWaitMs = 500;

struct NoCase {
    bool operator()(const std::pair<std::string, std::string>& a,
                    const std::pair<std::string, std::string>& b) const {
        int c = strcasecmp(a.first.c_str(), b.first.c_str());
        if (c != 0) return c < 0;
        return strcasecmp(a.second.c_str(), b.second.c_str()) < 0;
    }
};

// An entry does not hold its cache: the cache's tree holds the entries, and a reference back
// would keep both alive for ever. The record has a lock of its own for the same reason.
class SvcInfo : public KTObjImpl<IKTVFSRPCSvcInfo> {
  public:
    SvcInfo(const char* device, const char* service) : deviceId(device), serviceId(service) {
        zrmutex__new_named(&mutex_, "ktvfs_rpcsi.cpp:SvcInfo");
    }

    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ || iid == KTTYPE_IID_IKTMAP)
            return KTObj__answer(static_cast<IKTVFSRPCSvcInfo*>(this), out);
        return ZR_ENOENT;
    }
    int get(const char* key, unsigned* kttype, void** value) override {
        KTRef<IKTMap> r = record();
        return r ? r->get(key, kttype, value) : ZR_EFAULT;
    }
    const char* getString(const char* key) override {
        // Texts stay valid while the record lives: the caller reads them right after the lookup,
        // and a refresh keeps the old record alive in `retired_` until the entry goes.
        KTRef<IKTMap> r = record();
        return r ? r->getString(key) : nullptr;
    }
    int newIterator(IKTIter** out) override {
        KTRef<IKTMap> r = record();
        return r ? r->newIterator(out) : ZR_EFAULT;
    }

    KTRef<IKTMap> record();
    void setRecord(IKTMap* record);

    const std::string deviceId;
    const std::string serviceId;
    // Guarded by the cache's mutex.
    int64_t stamp = 0;
    bool refreshed = false;
    bool updating = false;

  private:
    ~SvcInfo() override { zrmutex__destroy(mutex_); }
    zrmutex_s* mutex_ = nullptr;
    KTRef<IKTMap> record_;  // guarded by mutex_
    // Records replaced by refreshes (guarded by mutex_): texts a caller got from getString stay
    // valid while the entry lives.
    std::vector<KTRef<IKTMap>> retired_;
};

class SvcInfoCache : public KTObjImpl<IKTVFSRPCSvcInfoCache> {
  public:
    SvcInfoCache(IKTHTTPConnPool* pool, const char* apiUrl, const char* valtoken)
        : pool_(KTRef<IKTHTTPConnPool>::retain(pool)),
          apiUrl_(apiUrl),
          valtoken_(valtoken ? valtoken : "") {
        zrmutex__new_named(&mutex_, "ktvfs_rpcsi.cpp:SvcInfoCache");
    }

    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ)
            return KTObj__answer(static_cast<IKTVFSRPCSvcInfoCache*>(this), out);
        return ZR_ENOENT;
    }
    IKTVFSRPCSvcInfo* lookup(const char* deviceId, const char* serviceId) override;
    int store(const char* deviceId, const char* serviceId, IKTMap* record) override;
    int flush() override;

  private:
    ~SvcInfoCache() override {
        flush();
        zrmutex__destroy(mutex_);
    }
    // The entry with a new reference, made when absent. Requires: mutex_ held.
    KTRef<SvcInfo> findOrCreate(const char* deviceId, const char* serviceId);
    int refresh(SvcInfo* entry, int64_t now);

    KTRef<IKTHTTPConnPool> pool_;
    const std::string apiUrl_;
    const std::string valtoken_;
    zrmutex_s* mutex_ = nullptr;
    // Guarded by mutex_.
    std::map<std::pair<std::string, std::string>, KTRef<SvcInfo>, NoCase> entries_;
};

KTRef<IKTMap> SvcInfo::record() {
    ZRMutexLock lock(mutex_);
    return KTRef<IKTMap>::retain(record_.get());
}

void SvcInfo::setRecord(IKTMap* record) {
    ZRMutexLock lock(mutex_);
    if (record_) retired_.push_back(std::move(record_));
    record_ = KTRef<IKTMap>::retain(record);
}

KTRef<SvcInfo> SvcInfoCache::findOrCreate(const char* deviceId, const char* serviceId) {
    auto key = std::make_pair(std::string(deviceId), std::string(serviceId));
    auto it = entries_.find(key);
    if (it != entries_.end()) {
        zrlog__print(kTag, ZRLOG_VERBOSE, "[%s][%s] Found existing service\n", deviceId, serviceId);
        return KTRef<SvcInfo>::retain(it->second.get());
    }
    KTRef<SvcInfo> entry(new SvcInfo(deviceId, serviceId));
    entries_.emplace(std::move(key), KTRef<SvcInfo>::retain(entry.get()));
    zrlog__print(kTag, ZRLOG_VERBOSE, "[%s][%s] Created new service\n", deviceId, serviceId);
    return entry;
}

IKTVFSRPCSvcInfo* SvcInfoCache::lookup(const char* deviceId, const char* serviceId) {
    if (!deviceId || !serviceId) return nullptr;
    zrlog__print(kTag, ZRLOG_VERBOSE, "[%s][%s] Looking up service\n", deviceId, serviceId);
    KTRef<SvcInfo> entry;
    {
        ZRMutexLock lock(mutex_);
        entry = findOrCreate(deviceId, serviceId);
    }
    for (int i = 0; i < kTries; ++i) {
        if (refresh(entry.get(), zrtime__getTicks()) != ZR_EBUSY) return entry.release();
        zrtime__sleep(kBusyWaitMs);
    }
    zrlog__print(kTag, ZRLOG_WARNING, "[%s][%s] Service didn't update in time!\n", deviceId,
                 serviceId);
    return nullptr;
}

int SvcInfoCache::refresh(SvcInfo* entry, int64_t now) {
    {
        ZRMutexLock lock(mutex_);
        if (entry->updating) return ZR_EBUSY;
        if (entry->refreshed && now - entry->stamp < KTVFSRPCSVCINFO_REFRESH_MS) return 0;
        entry->updating = true;
    }
    const char* device = entry->deviceId.c_str();
    const char* service = entry->serviceId.c_str();
    zrlog__print(kTag, ZRLOG_VERBOSE, "[%s][%s] Service updating...\n", device, service);
    zrlog__print(kTag, ZRLOG_VERBOSE, "GETSERVICE [%s][%s]\n", device, service);
    KTRef<KTRPCGeneric> rpc(new KTRPCGeneric(apiUrl_.c_str(), 0, nullptr, pool_.get(), 0));
    KTRef<IKTMap> record;
    if (KTRPCGeneric__call(rpc.get(), "getService", "valtoken", valtoken_.c_str(), "deviceid",
                           device, "serviceid", service, nullptr) == 0)
        record = KTRef<IKTMap>(rpc->getArgmentMap("service"));
    ZRMutexLock lock(mutex_);
    if (record) entry->setRecord(record.get());
    // Also after a failed call: a failing service is asked again only after the period.
    entry->stamp = now;
    entry->refreshed = true;
    entry->updating = false;
    return 0;
}

int SvcInfoCache::store(const char* deviceId, const char* serviceId, IKTMap* record) {
    if (!deviceId || !serviceId || !record) return ZR_EINVAL;
    ZRMutexLock lock(mutex_);
    KTRef<SvcInfo> entry = findOrCreate(deviceId, serviceId);
    entry->setRecord(record);
    entry->stamp = zrtime__getTicks();
    entry->refreshed = true;
    return 0;
}

int SvcInfoCache::flush() {
    std::map<std::pair<std::string, std::string>, KTRef<SvcInfo>, NoCase> gone;
    {
        ZRMutexLock lock(mutex_);
        gone.swap(entries_);
    }
    return 0;  // the entries are dropped here, outside the lock
}

}  // namespace

int KTVFSRPCSvcInfoCache__new(IKTVFSRPCSvcInfoCache** out, IKTHTTPConnPool* pool,
                              const char* apiUrl, const char* valtoken) {
    if (!out || !pool || !apiUrl) return ZR_EINVAL;
    *out = new SvcInfoCache(pool, apiUrl, valtoken);
    return 0;
}
