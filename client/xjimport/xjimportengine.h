// xjimportengine: the import's two seams as the running engine answers them, and the task queue
//   they serve. XJSVCCacheImportServices answers IXJImportServices from the process-wide cache of
//   the user's cloud services (xjsvccache); XJVFSManagerOpener answers IXJImportVFSOpener from a
//   VFS manager (the service multiplexer: a service of this device is its exported VFS, one of
//   another device a remote VFS). XJImportEngine bundles both with the client task queue, whose
//   imports and automatic imports it makes, and starts the cache, for the folder-sync feature.
// Threads: the adapters may be called from any thread and block as the cache and the manager do.
//   XJImportEngine's create and shutdown run on the owner's thread; its getters on any.
// Ownership: the VFS manager and the service node are borrowed: they must outlive the engine's
//   shutdown (the owner shuts the engine down before the multiplexer). The engine owns the
//   adapters and the queue; context() points into the engine and lives as long as it.
// Errors: the adapters answer as the cache and the manager do (openVFS: 0, or -6 (ZR_EINVAL) no
//   such service of this device, or the remote VFS's creation error; *out null after a failure).
//   create answers -6 (ZR_EINVAL) without an out or a VFS manager.
// Why the opener borrows the manager: the multiplexer holds the features that hold the engine,
//   so a reference back would keep both alive after the engine's stop.
#pragma once

#include <memory>
#include <string>

#include "client/xjimport/xjclienttaskaimport.h"
#include "client/xjimport/xjclienttaskimport.h"
#include "client/xjimport/xjclienttaskqueue.h"
#include "net/ktsvcnode.h"
#include "vfs/ktmetaapi.h"

// IXJImportServices over XJSVCCache__*: every answer is the cache's at the time of the call.
class XJSVCCacheImportServices final : public IXJImportServices {
  public:
    std::string getServiceVersion(const char* deviceId, const char* serviceId) override;
    std::string getAPIURL(const char* deviceId, const char* serviceId) override;
    int64_t getSpace(const char* deviceId, const char* serviceId) override;
    void useSpace(const char* deviceId, const char* serviceId, int64_t bytes) override;
    void updateService(const char* deviceId, const char* serviceId) override;
    std::string getValtoken() override;
};

// IXJImportVFSOpener over a VFS manager (borrowed).
class XJVFSManagerOpener final : public IXJImportVFSOpener {
  public:
    explicit XJVFSManagerOpener(IKTVFSManager* manager) : manager_(manager) {}
    // -6 (ZR_EINVAL) without an out or a manager.
    int openVFS(const char* valtoken, const char* deviceId, const char* serviceId,
                IKTVFS** out) override;

  private:
    IKTVFSManager* manager_;
};

// What the composition root fills for XJImportEngine.
struct XJImportEngineSettings {
    unsigned queueFlags = XJTASKQ_NOSELFSAVE;  // the folder-sync feature saves per service
    XJClientTaskSettings taskSettings;
    XJImportSettings importSettings;
    // Start the cache: listen to the node, set its API URL when none is set (this text, else
    // the node's API URL), and start its worker without a valtoken (it asks for the owner's).
    bool startCache = true;
    std::string apiUrl;
};

class XJImportEngine {
  public:
    // The adapters over `vfsManager`, the queue (its automatic imports and imports made with
    // context()) and, when the settings say so, the cache started. `node` may be null (then the
    // cache is not told when the node goes online, and apiUrl must be given). A new engine in
    // *out; -6 (ZR_EINVAL) without out or manager.
    static int create(std::unique_ptr<XJImportEngine>* out, IKTVFSManager* vfsManager,
                      IKTSVCNode* node, const XJImportEngineSettings& settings);
    ~XJImportEngine();
    XJImportEngine(const XJImportEngine&) = delete;
    XJImportEngine& operator=(const XJImportEngine&) = delete;

    XJClientTaskQueue* queue() { return queue_.get(); }
    IXJImportServices* services() { return &services_; }
    IXJImportVFSOpener* opener() { return &opener_; }
    // What every automatic import of the engine is made with (queue, services, opener, settings).
    const XJAutoImportContext* context() const { return &context_; }

    // Stops the queue (its worker finishes the task it runs) and, when this engine started it,
    // the cache's worker; so no thread of the import outlives the engine's stop. Idempotent;
    // the destructor calls it.
    void shutdown();

  private:
    explicit XJImportEngine(IKTVFSManager* vfsManager);

    XJSVCCacheImportServices services_;
    XJVFSManagerOpener opener_;
    XJAutoImportContext context_;
    KTRef<XJClientTaskQueue> queue_;
    bool cacheStarted_ = false;
};
