// xjimportengine: the cache and manager adapters, and the engine's import queue.
#include "client/xjimport/xjimportengine.h"

#include "client/xjimport/xjsvccache.h"
#include "core/ktstr.h"
#include "core/kturl.h"
#include "runtime/zrerror.h"
#include "runtime/zrlog.h"

namespace {

// Connects the import queue to the process-wide service cache and to a VFS manager. create fills
// one context with the adapters and settings, gives the queue makers that point at it, and then
// starts the cache if asked; tasks the queue makes reach the cache and the manager through the
// adapters. The context must keep its address while the queue runs, and it does because it is a
// member of the heap-allocated engine. shutdown ends the queue before the cache.
const char kTag[] = "IMPORT";

// Takes over the caller's reference and drops it on return, so the text is copied into the result
// first. A null object and a null text both give an empty string.
std::string textOf(IKTStr* owned) {
    KTRef<IKTStr> held(owned);
    const char* text = held ? held->getString() : nullptr;
    return text ? text : "";
}

}  // namespace

std::string XJSVCCacheImportServices::getServiceVersion(const char* deviceId,
                                                        const char* serviceId) {
    return textOf(XJSVCCache__getServiceVersion(deviceId, serviceId));
}

std::string XJSVCCacheImportServices::getAPIURL(const char* deviceId, const char* serviceId) {
    KTRef<IKTURL> url(XJSVCCache__getAPIURL(deviceId, serviceId));
    return url ? textOf(url->toStringObject()) : "";
}

int64_t XJSVCCacheImportServices::getSpace(const char* deviceId, const char* serviceId) {
    return XJSVCCache__getSpace(deviceId, serviceId);
}

void XJSVCCacheImportServices::useSpace(const char* deviceId, const char* serviceId,
                                        int64_t bytes) {
    XJSVCCache__useSpace(deviceId, serviceId, bytes);
}

void XJSVCCacheImportServices::updateService(const char* deviceId, const char* serviceId) {
    XJSVCCache__updateService(deviceId, serviceId);
}

std::string XJSVCCacheImportServices::getValtoken() {
    return textOf(XJSVCCache__getValtoken());
}

int XJVFSManagerOpener::openVFS(const char* valtoken, const char* deviceId, const char* serviceId,
                                IKTVFS** out) {
    if (out == nullptr) return ZR_EINVAL;
    *out = nullptr;
    if (manager_ == nullptr) return ZR_EINVAL;
    IKTVFS* vfs = nullptr;
    const int rc = manager_->getVFS(&vfs, valtoken, deviceId, serviceId);
    // Wrapped before the code is looked at, so an object delivered along with an error is still
    // released.
    KTRef<IKTVFS> held(vfs);
    if (rc != 0) return rc;
    if (!held) return ZR_EINVAL;
    *out = held.release();
    return 0;
}

XJImportEngine::XJImportEngine(IKTVFSManager* vfsManager) : opener_(vfsManager) {}

int XJImportEngine::create(std::unique_ptr<XJImportEngine>* out, IKTVFSManager* vfsManager,
                           IKTSVCNode* node, const XJImportEngineSettings& settings) {
    if (out == nullptr || vfsManager == nullptr) return ZR_EINVAL;
    std::unique_ptr<XJImportEngine> engine(new XJImportEngine(vfsManager));
    XJAutoImportContext& context = engine->context_;
    context.services = &engine->services_;
    context.opener = &engine->opener_;
    context.taskSettings = settings.taskSettings;
    context.importSettings = settings.importSettings;
    // The maker reads the context at every call, so the queue can be filled in after it is made.
    XJClientTaskQueue__new(engine->queue_.put(), settings.queueFlags,
                           XJClientAutoImportTask__maker(&engine->context_));
    context.queue = engine->queue_.get();
    engine->queue_->setTaskSettings(settings.taskSettings);
    const XJAutoImportContext* shared = &engine->context_;
    // Services, opener and import settings are read through the pointer when a task is made, so
    // the maker must not run once the engine is gone. The task settings come with the call
    // instead.
    engine->queue_->setImportMaker([shared](XJClientTask** made, int cls, unsigned flags,
                                            XJClientTaskReference* source, IKTURI* dest,
                                            const XJClientTaskSettings& taskSettings) {
        XJClientImportTask* task = nullptr;
        const int rc =
            XJClientImportTask::create(&task, nullptr, cls, flags, source, dest, taskSettings,
                                       shared->importSettings, shared->services, shared->opener);
        *made = task;
        return rc;
    });

    if (settings.startCache) {
        // The listener and the API URL are in place before setUser starts the worker, so an early
        // online event is noticed and the first listing has a URL to ask.
        if (node) XJSVCCache__listenTo(node);
        std::string api = settings.apiUrl;
        if (api.empty() && node) {
            KTRef<IKTURL> nodeApi(node->getURL(1));
            if (nodeApi) api = textOf(nodeApi->toStringObject());
        }
        const int rc = XJSVCCache__setAPIURLIfUnset(api.c_str());
        if (rc != 0 && rc != ZR_EHANDLED)
            zrlog__print(kTag, ZRLOG_WARNING, "No API URL for the service cache: '%s' %d\n",
                         api.c_str(), rc);
        // The null valtoken makes the cache queue a question for the owner's; one stored earlier
        // is cleared.
        XJSVCCache__setUser(nullptr, XJSVCCACHE_START_WORKER);
        engine->cacheStarted_ = true;
    }
    *out = std::move(engine);
    return 0;
}

XJImportEngine::~XJImportEngine() {
    shutdown();
}

// The queue goes first because its running task may still read the cache. Clearing cacheStarted_
// makes a second call, such as the destructor's, leave the cache alone.
void XJImportEngine::shutdown() {
    if (queue_) queue_->shutdown();
    if (cacheStarted_) {
        cacheStarted_ = false;
        XJSVCCache__shutdown();
    }
}
