// ktsvc_plex: the service multiplexer: the registry of the services the node exports and the
//   front door through which HTTP reaches them. Exporting a folder's VFS gives it the URLs
//   "<base>/<id>/files" (its file server) and "<base>/<id>/api" (its file API), a display name
//   no other service uses, and one feature from every registered feature factory. The shim bound
//   at the base path routes each request to the service's handler after the service event
//   listeners had their say; the multiplexer tells web clients when the services turn busy and
//   idle ("ktcore.sleep.notifyuser") and shows its services on the diagnostics page "SVCMUX".
// Threads: exports, unexports, lookups and routing run on any thread at once. The multiplexer's
//   mutex guards the factory list, the service table and the listener places; an entry's mutex
//   its handlers, features and operation listeners. Neither is held while a factory, feature,
//   listener, handler or the service node is called: lists are copied with references first.
//   The activity state has its own mutex; its check runs on the default pool, one at a time.
//   Requests find their service in copies of the table (its routes), one per slot of threads,
//   and a request's check keeps its route with the exchange (KTHTTP_KEPT_ROUTE) for its handle,
//   and for the pool's pass of an exchange the loop declined, so that a request looks its
//   service up once and writes no count or lock that other slots' threads write.
//   The shim is a loop handler of the HTTP server: a GET or HEAD of a service's files from a
//   local or trusted peer, of a VFS whose lookups never wait (IKTVFSNoWaitReads), runs on the
//   event loop with the VFS's no-wait reads held; every other request is declined there before
//   it is touched and runs on a pool thread. So listeners may be asked on the loop: they must
//   answer without waiting. A request the file server gives up on the loop after the listeners
//   were asked is not asked about again on its pool thread: the exchange keeps that they were.
// Ownership: KTSVCMultiplex__new hands out one reference. The shim, the diagnostics site and the
//   "SYSACT-CTLRPC" timer hold the multiplexer until shutdown(), which the owner must call; the
//   service table holds one reference per entry, an entry holds the multiplexer until its
//   tear-down. Handlers, features and records handed out carry new references.
// Errors: -9 (ZR_EBUSY) an id already exported or an entry already torn down; -10 (ZR_ENOCONN)
//   no service node; -6 (ZR_EINVAL) a bad id or type, or a file server or file API that cannot be
//   made; -3 (ZR_ENOENT) not exported, not registered, or refused to a subdevice; -12
//   (ZR_ENOSPC) all listener places taken; -23 (ZR_EEXIST) a command handler added twice; -16
//   (ZR_EUNSUPP) a command nobody handles; -4 (ZR_ENOTIMPL) a VFS of another device.
// Trust: the shim hands a request only to the handlers of the one service its id names; ids that
//   are not exported are answered 404 and ids longer than the id field are refused, never cut
//   (a cut id could name another service). Access to the files and the API is decided by those
//   handlers. The page toggles features only on a POST the diagnostics site allows, and escapes
//   every name and message it shows.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/ktdiagifc.h"
#include "core/ktproperties.h"
#include "core/ktrpcserver.h"
#include "core/ktsystemactivitymonitor.h"
#include "net/kthttpserver.h"
#include "net/ktsvcnode.h"
#include "runtime/zrevent.h"
#include "runtime/zrthread.h"
#include "runtime/zrthreadpool.h"
#include "vfs/ktmetaapi.h"
#include "vfs/ktsvcfeatureifc.h"
#include "vfs/ktsvcmuxifc.h"
#include "vfs/ktsvcvfsdetails.h"
#include "vfs/ktvfsdownloadifc.h"

// Interface ids of the multiplexer's faces (see ktobj.h for the reserved ones).
enum : unsigned {
    KTTYPE_IID_IKTVFSMANAGER = 0x1000005cu,
    KTTYPE_IID_IKTSVCMULTIPLEX = 0x10000094u,
    KTTYPE_IID_IKTSVCMULTIPLEX2 = 0x100000c7u,
};

// The type of the exported folder services, and the prefix of their variants.
#define KTSVCMUX_TYPE_PLUGFS "xxj:plugfs"

enum {
    KTSVCMUX_ID_MAX = 64,       // service ids used from a request path
    KTSVCMUX_SUBPATH_MAX = 32,  // sub-path words ("files", "api", ...)
    KTSVCMUX_LISTENERS = 4,     // service event listener places, per multiplexer and entry
    KTSVCMUX_BASE_MAX = 62,     // characters of the base path kept
    KTSVCMUX_IDLE_MS = 60000,   // no disk activity for longer than this is "idle"
    KTSVCMUX_CHECK_MS = 60000,  // interval of the "SYSACT-CTLRPC" busy check
};

// Lifecycle codes told to a generic service.
enum {
    KTSVC_LIFE_EXPORTING = 1,
    KTSVC_LIFE_EXPORTED = 2,
    KTSVC_LIFE_UNEXPORTING = 3,
    KTSVC_LIFE_UNEXPORTED = 4,
    KTSVC_LIFE_FAILED = 5,
};

class IKTSVCMultiplex;
class IKTSVCMuxService;

// What an upgrade host asks before it restarts the program.
class IKTUpgradeCriticalTimer : public IKTObj {
  public:
    virtual int64_t getLastOperationTime() = 0;
};

// Listeners told of every file request and file API method of a service
// (IKTServiceEventListener::onServiceOperation) are declared in core/ktsvcexpifc.h.

// The feature faces (IKTSVCFeatureFactory, IKTSVCFeature, KTSVCFeatureBase) are declared in
// vfs/ktsvcfeatureifc.h.

// A service that is not a VFS: it serves its own URL below "<base>/<id>/".
class IKTSVC : public IKTObj {
  public:
    virtual const char* getIdentifier() = 0;
    // KTSVC_LIFE_* with the multiplexer, the entry and the service's URL; a non-zero answer to
    // KTSVC_LIFE_EXPORTING stops the export.
    virtual int onLifecycle(int code, IKTSVCMultiplex* multiplexer, IKTSVCMuxService* entry,
                            const char* url) = 0;
    virtual int getHTTPBinding(IKTHTTPServerHandler** out) = 0;
    virtual int getDetails(IKTExportedService** out) = 0;
};

// The multiplexer's main face (KTTYPE_IID_IKTOBJ, _IKTSVCMULTIPLEX, _IKTSVCMULTIPLEX2).
class IKTSVCMultiplex : public IKTSVCMuxDirectory {
  public:
    virtual int shutdown() = 0;
    virtual int exportService(IKTSVCMuxService** out, IKTSVC* service) = 0;
    virtual int unexportService(const char* serviceId) = 0;
    // `out` may be null; the settings store may be null. Without a VFS the service is announced
    // (with its messages) but serves neither files nor the file API.
    virtual int exportVFSService(IKTSVCMuxService** out, const char* type, const char* serviceId,
                                 const char* name, IKTVFS* vfs, KTProperties* settings) = 0;
    virtual int unexportVFSService(const char* serviceId) = 0;
    virtual int setServiceCommandHandler(IKTServiceCommandHandler* handler) = 0;
    virtual int getUpgradeTimerHost(IKTObj** out) = 0;
    virtual int registerFeatureFactory(const char* name, IKTSVCFeatureFactory* factory,
                                       uint32_t flags) = 0;
    virtual int unregisterFeatureFactory(const char* name, IKTSVCFeatureFactory* factory) = 0;
    // Both leave out what a subdevice may not use when the caller (null: the system's own work)
    // speaks for one.
    virtual int getFeatureFactory(const char* name, IKTSVCFeatureFactory** out,
                                  const KTRPCCaller* caller) = 0;
    // A list of string objects (item type "feature").
    virtual int listFeatureFactories(IKTIter** out, const KTRPCCaller* caller) = 0;
    virtual int addServiceEventListener(IKTServiceEventListener* listener) = 0;
    virtual int removeServiceEventListener(IKTServiceEventListener* listener) = 0;
    // The node's URL of that kind, new reference; null without node.
    virtual IKTURL* getNodeURL(int kind) = 0;
    // The node's 16-byte id; null without node.
    virtual const uint8_t* getNodeID() = 0;
    // A list of the entries (KTTYPE_IID_IKTSVCMUXSERVICE), item type "service".
    virtual int listServices(IKTIter** out) = 0;
    virtual int getServiceNode(IKTSVCNode** out) = 0;
    // The fall-back handler's answer; -16 when none is set.
    virtual int serviceCommandFallback(const char* serviceId, const char* command,
                                       const KTRPCMethod_s* method, IKTRPCContext* context,
                                       IKTRPCEnvelope* args, IKTRPCEnvelope* result) = 0;
};

// Filled by the composition root; applies to every exported service, before and after it is set.
struct KTSVCMultiplexSettings {
    // The access rules of every service's file API (valtoken validator, trusted subnet).
    KTMetaApiRPCSettings fileApi;
};

namespace ktsvcplex {
class KTSVCMuxEntry;
class KTSVCMuxShim;
struct FactoryRecord;
struct Route;

// The services requests can reach, for lookups on every thread at once. Each of a few slots keeps
// its own copy of the table under its own mutex, and a thread reads only its slot's: a lookup
// writes no cache line the threads of other slots write, and each slot's copy of a route has a
// reference count of its own. Changes (export, unexport, shutdown: rare) write every slot.
class RouteTable {
  public:
    using Routes = std::vector<std::pair<std::string, std::shared_ptr<const Route>>>;
    // The route of the service id, with a reference; null when it is not in the table.
    std::shared_ptr<const Route> find(std::string_view id);
    void add(const std::string& id, const std::shared_ptr<const Route>& route);
    // Takes the id's route out of every slot, or all routes (null id), into `gone`: the slots'
    // references, for the caller to drop once it holds no lock.
    void remove(const std::string* id, Routes* gone);

  private:
    static constexpr unsigned kSlots = 16;
    struct alignas(64) Slot {
        std::mutex mutex;
        Routes routes;
    };
    Slot slots_[kSlots];
};

// Faces whose operations share names with others of the same object.
class DiagFace : public IKTDiagWebUI {
  public:
    const char* getName() override { return "SVCMUX"; }
};
class ActivityFace : public IKTSystemActivityClient {
  public:
    const char* getName() override { return "KTSVCMultiplex"; }
};
}  // namespace ktsvcplex

class KTSVCMultiplex
    : public KTObjImpl<IKTSVCMultiplex, ktsvcplex::DiagFace, IKTVFSManager, IKTUpgradeCriticalTimer,
                       IKTSVCVFSFeaturesAccessor, ktsvcplex::ActivityFace> {
  public:
    int getifc(unsigned iid, void** out) override;

    int64_t getLastOperationTime() override { return lastOperation_.load(); }
    int shutdown() override;
    int exportService(IKTSVCMuxService** out, IKTSVC* service) override;
    int unexportService(const char* serviceId) override;
    int exportVFSService(IKTSVCMuxService** out, const char* type, const char* serviceId,
                         const char* name, IKTVFS* vfs, KTProperties* settings) override;
    int unexportVFSService(const char* serviceId) override { return unexportService(serviceId); }
    int setServiceCommandHandler(IKTServiceCommandHandler* handler) override;
    int getUpgradeTimerHost(IKTObj** out) override;
    int getService(IKTSVCMuxService** out, const char* serviceId) override;
    int registerFeatureFactory(const char* name, IKTSVCFeatureFactory* factory,
                               uint32_t flags) override;
    int unregisterFeatureFactory(const char* name, IKTSVCFeatureFactory* factory) override;
    int getFeatureFactory(const char* name, IKTSVCFeatureFactory** out,
                          const KTRPCCaller* caller) override;
    int listFeatureFactories(IKTIter** out, const KTRPCCaller* caller) override;
    int addServiceEventListener(IKTServiceEventListener* listener) override;
    int removeServiceEventListener(IKTServiceEventListener* listener) override;
    IKTURL* getNodeURL(int kind) override;
    const uint8_t* getNodeID() override;
    const char* getDeviceIDText() override;
    int listServices(IKTIter** out) override;
    int getServiceNode(IKTSVCNode** out) override;
    int serviceCommandFallback(const char* serviceId, const char* command,
                               const KTRPCMethod_s* method, IKTRPCContext* context,
                               IKTRPCEnvelope* args, IKTRPCEnvelope* result) override;

    // Diagnostics page "SVCMUX".
    int render(KTDiagWebData_s* data) override;
    // IKTVFSManager: a VFS of this node by service id (-6 when not exported); for another
    // device's id a new remote VFS over the node's service URLs, or its creation error.
    int getVFS(IKTVFS** out, const char* valtoken, const char* deviceId,
               const char* serviceId) override;
    // IKTSVCVFSFeaturesAccessor: the feature names of the record's service.
    int getFeatureNames(KTSVCVFSDetails* details, IKTVFS* vfs, IKTIter** out) override;

    // Notes an operation of `entry`: reports disk activity, queues the busy check, asks the
    // listeners of the multiplexer and then of the entry, and records the times. 0 or the veto.
    int noteOperation(ktsvcplex::KTSVCMuxEntry* entry, const char* operation);
    // Queues the busy check unless one is queued (what the "SYSACT-CTLRPC" timer does). 0.
    int queueActivityCheck();
    // Whether the "disk.io" class stands in "stopped".
    static bool diskIOStopped();

    // Replaces the settings; the file servers and file APIs of the services exported already take
    // the new access settings as well.
    void setSettings(const KTSVCMultiplexSettings& settings);
    KTSVCMultiplexSettings getSettings();
    const char* getBasePath() const { return basePath_; }
    // The entry of a request path with a new reference, and the sub-path word; -3 when the path
    // does not parse, names no exported service, or is too long for the fields.
    int findForPath(const char* path, ktsvcplex::KTSVCMuxEntry** out, char* subpath, size_t size);
    // The same as a route (the entry with its file handler and no-wait reads, as they stand
    // while the service is exported); null for -3 above. Takes no lock another thread's lookup
    // takes.
    std::shared_ptr<const ktsvcplex::Route> routeForPath(const char* path, char* subpath,
                                                         size_t size);

  private:
    friend int KTSVCMultiplex__new(KTSVCMultiplex** out, IKTSVCNode* node, IKTObj* upgradeHost,
                                   IKTHTTPServer* http, const char* basePath, zrem_s* em,
                                   zrtp_s* pool);
    friend class ktsvcplex::KTSVCMuxEntry;
    KTSVCMultiplex() = default;
    ~KTSVCMultiplex() override;

    // The subdevice the caller speaks for (an RPC call's "subdevid"), or null.
    static const char* subdeviceOf(const KTRPCCaller* caller) {
        return caller && caller->subdevice ? caller->subdevice : nullptr;
    }
    int lookup(const char* serviceId, ktsvcplex::KTSVCMuxEntry** out);
    int remoteVFS(IKTVFS** out, const char* valtoken, const char* deviceId, const char* serviceId);
    int insert(ktsvcplex::KTSVCMuxEntry* entry);
    std::string uniqueName(const char* requested);
    void createFeatures(ktsvcplex::KTSVCMuxEntry* entry);
    static int runActivityCheck(void* arg);
    static void dropActivityCheck(void* arg);
    void activityCheck();
    static int onTimer(zrevent_s* event, int kind, uint32_t flags, int unused, void* pointer);
    static void onTimerRemoved(void* data);

    KTRef<IKTSVCNode> node_;
    KTRef<IKTObj> upgradeHost_;
    KTRef<IKTHTTPServer> http_;
    zrem_s* em_ = nullptr;
    zrtp_s* pool_ = nullptr;
    char basePath_[KTSVCMUX_BASE_MAX + 2] = {0};
    size_t baseLength_ = 0;
    zrmutex_s* deviceIdMutex_ = nullptr;
    char deviceId_[64] = {0};
    KTRef<ktsvcplex::KTSVCMuxShim> shim_;  // guarded by mutex_ once shutdown may run
    KTRef<KTRPCServer> deviceRpc_;         // the device control RPC; guarded as shim_

    zrmutex_s* mutex_ = nullptr;  // factories, services, listeners, shim
    std::vector<ktsvcplex::FactoryRecord*> factories_;
    std::vector<std::pair<std::string, ktsvcplex::KTSVCMuxEntry*>> services_;  // one reference each
    // The services_ that requests can reach, changed with them (mutex_ held).
    ktsvcplex::RouteTable routes_;
    KTRef<IKTServiceEventListener> listeners_[KTSVCMUX_LISTENERS];
    std::atomic<int> listenerCount_{0};  // places taken, for a look without the mutex
    KTRef<IKTServiceCommandHandler> commandHandler_;
    bool shutDown_ = false;
    KTSVCMultiplexSettings settings_;  // guarded by mutex_

    std::atomic<int64_t> lastOperation_{0};
    zrmutex_s* activityMutex_ = nullptr;
    // 1 check queued, 2 operation seen since idle, 4 "busy" posted. Changed under
    // activityMutex_; a request that finds 2 and 4 set reads it without the mutex.
    std::atomic<uint32_t> activity_{6};
    zrevent_s* timer_ = nullptr;
    bool registeredPage_ = false;
};

// The multiplexer with one reference (log tag "SVCMUX"): holds the node (may be null: exports
// then answer -10), the upgrade host (may be null) and the HTTP server (may be null: nothing is
// bound); binds its shim at the base path (at most 62 characters, "/" added) and the device
// control RPC at "/svc/api" and "/svc/files"; registers the page "SVCMUX", the features accessor
// of the service records and, with an event manager, the timer "SYSACT-CTLRPC". The pool is
// borrowed (the file APIs' copies run on it). 0, -6 without base path, -19.
int KTSVCMultiplex__new(KTSVCMultiplex** out, IKTSVCNode* node, IKTObj* upgradeHost,
                        IKTHTTPServer* http, const char* basePath, zrem_s* em, zrtp_s* pool);
// The process-wide instance with a new reference; -3 when none is installed.
int KTSVCMultiplex__getInstance(KTSVCMultiplex** out);
// Replaces the process-wide instance (null clears it), which is the VFS layer's
// KTSVCMuxDirectory slot. 0. Set once by the engine.
int KTSVCMultiplex__setInstance(KTSVCMultiplex* multiplexer);

// How the file server of a VFS service is made; tests replace it (null restores the real one).
typedef int (*KTSVCMultiplex_fileServer_fn)(IKTHTTPServerHandler** out, IKTVFS* vfs,
                                            IKTVFSProgressTracker* tracker, const char* prefix);
void KTSVCMultiplex__TEST_setFileServerFactory(KTSVCMultiplex_fileServer_fn factory);
