// ktcoremgr: the engine's service manager: each folder the user shares becomes an exported
//   catalogue service of the multiplexer, the shared folders are remembered in the process-wide
//   property store ("vfsdir0".."vfsdir63" = "name,path") and restored at start-up, and each folder
//   keeps a stable disk id (the service id) in the property file ".xjid" at its top. With a
//   background queue each catalogue gets the command hooks of the queue's commands for its files
//   before it is exported, so that its service's queue feature finds them.
// Threads: every operation runs on any thread. The manager mutex guards the path and id tables
//   and the flag-listener list; exports, unexports and catalogue creation run outside it. The
//   restore runs once on the thread pool after the "PMGR-MNTS" timer fired.
// Ownership: KTCoreManager__new hands out one reference; the restore holds one until it ends, and
//   the start-up timer one until its remove callback has run.
//   shutdown() (run by the owner, or by the last release) saves the folder list, unexports every
//   service and empties the tables. Records handed out carry a new reference.
// Errors: 0 on success; -3 (ZR_ENOENT) no record; -6 (ZR_EINVAL) a path on the cloud drive, no
//   path, or one that is not the absolute path of an existing folder (nothing is exported, kept
//   or saved for it); -23 (ZR_EEXIST) a folder already exported; -15 (ZR_EFAULT) the multiplexer
//   refused the export; -4 (ZR_ENOTIMPL)
//   what this platform cannot do (disks of a hot-plug source, plug-in services); a catalogue's own
//   error (-27 (ZR_EROFS) read-only, ...) from addService when the service was exported all the
//   same. Device commands answer RPC codes: 0, 600 (KTFAULT_INVALID_ARGUMENT) a bad argument, 602
//   (KTFAULT_NOT_IMPLEMENTED) an unknown command.
// Device-wide state (ktcoremgr_cmds.cpp): the flags word with its listeners, the provisioning
//   flags handed to every feature of every service ("setProvFlags"), the status events
//   ("ktcore.status.change", "ktcore.status.error") posted when the service node's flags change,
//   the device commands of the feature factory "manager", the disk events forwarded to the
//   long-poll clients, and the feature-pack request to kthelper over its local pipe.
// Why a folder is exported even when its catalogue fails: the user then sees the service with a
//   message that says what is wrong, instead of a share that silently vanished.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "catalogue/ktvfs_fsdb.h"
#include "client/ktcore/ktsvc_plex.h"
#include "client/ktcore/ktvfs_bgq.h"
#include "core/ktevent.h"
#include "core/kturl.h"
#include "runtime/zrevent.h"
#include "runtime/zrthread.h"
#include "runtime/zrthreadpool.h"
#include "vfs/xcode/ktxcodepolicy.h"

enum {
    KTCOREMGR_MAX_FOLDERS = 64,  // vfsdir0 to vfsdir63
    KTCOREMGR_ID_FIELD = 48,     // 47 characters of disk or service id
    KTCOREMGR_NAME_MAX = 127,    // service name characters
    KTCOREMGR_VALUE_MAX = 4095,  // characters of a saved "name,path" value
};

// addService flags.
enum : unsigned {
    KTCOREMGR_ADD_REPAIR = 2,   // no catalogue; message 1007
    KTCOREMGR_ADD_REBUILD = 4,  // the catalogue is built new
};

// Service message codes attached to an exported folder.
enum {
    KTCOREMGR_MSG_UNSUPPORTED = 1000,  // "Unsupported Filesystem [%s]: %d [%s]"
    KTCOREMGR_MSG_NOSPACE = 1001,
    KTCOREMGR_MSG_UNSUPPORTED_FS = 1002,
    KTCOREMGR_MSG_READONLY = 1003,  // "Read-only Filesystem [%s]: %d [%s]"
    KTCOREMGR_MSG_DIRTY = 1004,
    KTCOREMGR_MSG_UNKNOWN_DEVICE = 1006,
    KTCOREMGR_MSG_REPAIRING = 1007,
};

// One exported folder: its id, path, name, catalogue and exported service.
class IKTPluggedVFSData : public IKTObj {
  public:
    virtual const char* getId() = 0;    // borrowed while the record lives
    virtual const char* getPath() = 0;  // borrowed; null for none
    // New references; -3 (ZR_ENOENT) when there is none.
    virtual int getService(IKTSVCMuxService** out) = 0;
    virtual int getVFS(IKTVFS** out) = 0;
};

// A service whose files another process serves (a plug-in of the control RPC), as the manager
// reads it (KTTYPE_IID_IKTMETAVFSSERVICE; also answers KTTYPE_IID_IKTMETASERVICE). Texts are
// borrowed while the object lives.
class IKTMetaVFSService : public IKTObj {
  public:
    virtual const char* getId() = 0;
    virtual int getState() = 0;
    virtual const char* getType() = 0;
    virtual const char* getName() = 0;
    virtual const char* getVersion() = 0;
    virtual int reserved1() = 0;  // answers 0
    virtual int setName(const char* name) = 0;
    virtual int reserved2(int value) = 0;  // answers 0
    virtual void reserved3(int a, int b) = 0;
    virtual int64_t getTime() = 0;                          // monotonic ms
    virtual int reserved4(int a, int b, int c, int d) = 0;  // answers -4 (ZR_ENOTIMPL)
    // The service's VFS with a new reference; -3 (ZR_ENOENT) when it has none.
    virtual int getVFS(IKTVFS2** out) = 0;
};

class KTPluggedVFSData : public KTObjImpl<IKTPluggedVFSData, IKTSVC> {
  public:
    KTPluggedVFSData(const char* id, IKTSVCMuxService* service, IKTVFS* vfs, const char* path,
                     const char* name);
    int getifc(unsigned iid, void** out) override;  // IKTObj only
    const char* getId() override { return id_; }
    const char* getPath() override { return path_.empty() ? nullptr : path_.c_str(); }
    int getService(IKTSVCMuxService** out) override;
    int getVFS(IKTVFS** out) override;
    // IKTSVC: the id; 0; -4 (ZR_ENOTIMPL); an empty answer (0, *out null).
    const char* getIdentifier() override { return id_; }
    int onLifecycle(int, IKTSVCMultiplex*, IKTSVCMuxService*, const char*) override { return 0; }
    int getHTTPBinding(IKTHTTPServerHandler** out) override;
    int getDetails(IKTExportedService** out) override;

    const std::string& name() const { return name_; }  // the name the folder was added with
    // A plug-in record's service, exported after the record was made (as a generic service).
    void setService(IKTSVCMuxService* service) {
        service_ = KTRef<IKTSVCMuxService>::retain(service);
    }
    IKTVFS* vfs() const { return vfs_.get(); }

  private:
    ~KTPluggedVFSData() override = default;
    char id_[KTCOREMGR_ID_FIELD] = {0};
    KTRef<IKTSVCMuxService> service_;
    KTRef<IKTVFS> vfs_;
    std::string path_;
    std::string name_;
};

// Filled by the composition root.
struct KTCoreManagerSettings {
    KTURLSettings url;     // the cloud drive's marker: folders there are refused
    std::string deviceId;  // this device's id, handed to each catalogue
    // The property "installdir": where the feature pack is looked for (empty: the current
    // folder).
    std::string installdir;
    // kthelper's RPC endpoint, reached over its local pipe.
    std::string helperURL = "http://xxjlxxjkthelper/svc/kthelper";
    // The property "childcountscanperiodms": milliseconds between a catalogue's child-count scans.
    int64_t childcountscanperiodms = KTVFSFSDB_CHILDCOUNT_PERIOD_MS;
    // The media settings of the catalogues' media-task policy.
    KTVFSBGXcodeSettings media;
};

// The feature pack's marker file in the install folder; kthelper fetches the pack when it is
// missing.
#define KTCOREMGR_FEATURE_PACK "vuzo_ruvar.exe"

// One disk as listDisks reports it.
struct KTCoreDiskEntry {
    char id[KTCOREMGR_ID_FIELD];
    uint8_t statistics[80];  // cleared, then filled by the disk's catalogue
};

// Told of each change of the manager's flags word: code 1, the kttype KTTYPE_INT and the flags
// as they were before the change. Called outside the manager mutex, on the caller's thread.
class IKTCoreManagerFlagListener : public IKTObj {
  public:
    virtual int onFlagsChanged(int code, uint32_t kttype, int32_t previous) = 0;
};

class IKTCoreManager : public IKTObj {
  public:
    virtual int shutdown() = 0;
    // Exports `path` (disks need a hot-plug source: -4 (ZR_ENOTIMPL) on this platform). *out
    // (may be null) gets the record with a reference. The catalogue's status when exported.
    virtual int addService(const char* path, IKTObj* disk, unsigned flags, const char* name,
                           IKTPluggedVFSData** out) = 0;
    // 0 (the finders give a reference), or -3 (ZR_ENOENT) when there is no such service.
    virtual int removeService(const char* path) = 0;
    virtual int findByPath(IKTPluggedVFSData** out, const char* path) = 0;
    virtual int findById(IKTPluggedVFSData** out, const char* id) = 0;
    virtual int unexportService(const char* id) = 0;
    // Unexports and adds again with a rebuilt catalogue, keeping the name.
    virtual int reindexService(const char* id) = 0;
    // Fills up to `capacity` entries with the disks of the hot-plug source; folders are not
    // disks. The number filled (0 on this platform, which has no hot-plug source); -6 (ZR_EINVAL)
    // for a negative capacity or no array with room.
    virtual int listDisks(KTCoreDiskEntry* entries, int capacity) = 0;
    virtual uint32_t getFlags() = 0;
    // New flags = (value AND mask) OR (old AND NOT mask); the listeners hear of a change. 0.
    virtual int setFlags(uint32_t value, uint32_t mask) = 0;
    virtual int saveFolders() = 0;
    // Appends with a reference (-6 (ZR_EINVAL) for null); removes: 0, or -3 (ZR_ENOENT) when
    // absent.
    virtual int addFlagListener(IKTCoreManagerFlagListener* listener) = 0;
    virtual int removeFlagListener(IKTCoreManagerFlagListener* listener) = 0;
    // A service that another process serves: -4 (ZR_ENOTIMPL) until plug-in services have their
    // remote catalogue.
    virtual int addPluginService(IKTObj* plugin) = 0;
    // Posts the status event: code 0 on "ktcore.status.change" (message `text`, else "Status
    // Update"), any other code on "ktcore.status.error" (message `text`, else the code's text).
    // The value is a map of "errcode", "message", "svcnode", "plugmgr", "svcplex", "deviceid",
    // "svcurl", "svcflags", "enabled"; no source. 0.
    virtual int postStatus(int code, const char* text) = 0;
};

class KTVFSBGXcode;

class KTCoreManager : public KTObjImpl<IKTCoreManager, IKTEventSink, IKTServiceCommandHandler,
                                       IKTSVCFeatureFactory, IKTServiceEventListener> {
  public:
    int getifc(unsigned iid, void** out) override;
    int shutdown() override;
    int addService(const char* path, IKTObj* disk, unsigned flags, const char* name,
                   IKTPluggedVFSData** out) override;
    int removeService(const char* path) override;
    int findByPath(IKTPluggedVFSData** out, const char* path) override;
    int findById(IKTPluggedVFSData** out, const char* id) override;
    int unexportService(const char* id) override;
    int reindexService(const char* id) override;
    int listDisks(KTCoreDiskEntry* entries, int capacity) override;
    uint32_t getFlags() override;
    int setFlags(uint32_t value, uint32_t mask) override;
    int saveFolders() override;
    int addFlagListener(IKTCoreManagerFlagListener* listener) override;
    int removeFlagListener(IKTCoreManagerFlagListener* listener) override;
    int addPluginService(IKTObj* plugin) override;
    int postStatus(int code, const char* text) override;

    // IKTEventSink: "ktcore.disk.full" and "ktcore.disk.error" go on to the long-poll clients
    // with the multiplexer's device id and the disk id as service id; other topics are ignored.
    int onEvent(unsigned flags, IKTStr* domain, IKTObj* value, IKTObj* source) override;
    // The multiplexer's service commands: "eject" answers 0 (folders have no disk to eject);
    // any other command -16 (ZR_EUNSUPP).
    int handleServiceCommand(const char* serviceId, const char* command,
                             const KTRPCMethod_s* method, IKTRPCContext* context,
                             IKTRPCEnvelope* request, IKTRPCEnvelope* response) override;
    // The factory "manager" makes no features (-16 (ZR_EUNSUPP)); its device commands are
    // "getStatus", "setEnabled", "setProvFlags", "resetSettings" and "notifyreg".
    int supportsService(IKTSVCMuxService* entry) override;
    int createFeature(IKTSVCFeature** out, const KTSVCFeatureFactoryRecord* record,
                      IKTSVCMuxService* entry) override;
    int deviceCommand(const KTRPCMethod_s* method, IKTRPCContext* context, IKTRPCEnvelope* args,
                      IKTRPCEnvelope* result) override;
    // From the service node: code 6 brings new provisioning flags (field 0 of the message),
    // handed to every service's features; any call that sees the node's flags changed posts
    // one status event. Never vetoes: 0.
    int onServiceEvent(KTPKTMessage* message, const KTSVCTableEntry* entry, int code) override;

    void setSettings(const KTCoreManagerSettings& settings);
    // Hands new media settings to the catalogues' media-task policy (any thread).
    void setMediaSettings(const KTVFSBGXcodeSettings& settings);
    // Blocks until the start-up restore has run (or was never queued). For tests.
    void TEST_waitForRestore();

  private:
    friend int KTCoreManager__new(KTCoreManager** out, IKTObj* hotPlug, IKTSVCMultiplex* mux,
                                  IKTVFSBackgroundQueue* queue, IKTObj* networkManager, zrem_s* em,
                                  zrtp_s* pool, IKTSVCNode* node,
                                  const KTCoreManagerSettings* settings);
    KTCoreManager() = default;
    ~KTCoreManager() override;

    void restore();
    static int runRestore(void* arg);
    static void dropRestore(void* arg);
    static int onTimer(zrevent_s* event, int kind, uint32_t flags, int unused, void* pointer);
    static void onTimerRemoved(void* data);
    void restoreFinished();
    int dropRecord(KTRef<KTPluggedVFSData> record);
    int removeLocked(KTPluggedVFSData* record);
    // Writes vfsdir<n> for each folder record of `records`, deletes the rest up to 63.
    static int writeFolders(const std::vector<KTRef<KTPluggedVFSData>>& records);
    // Asks kthelper for the feature pack when its marker file is missing.
    void checkFeaturePack();
    // Hands the provisioning flags to every feature of `service`.
    void sendProvFlags(IKTSVCMuxService* service, uint32_t flags);
    // Every exported service of the id table, with a reference each.
    std::vector<KTRef<IKTSVCMuxService>> exportedServices();
    void setProvisioningFlags(uint32_t flags);
    int commandResetSettings();
    int commandNotifyReg(IKTRPCEnvelope* args);

    KTRef<IKTSVCMultiplex> mux_;
    KTRef<IKTVFSBackgroundQueue> queue_;
    // The catalogues' media-task policy over queue_ (none without a queue); outlives them.
    KTRef<KTVFSBGXcode> policy_;
    KTRef<IKTSVCNode> node_;
    zrem_s* em_ = nullptr;
    zrtp_s* pool_ = nullptr;
    zrmutex_s* mutex_ = nullptr;  // "ktcore_mgr:671": the tables, flags, listeners, settings
    std::unordered_map<std::string, KTPluggedVFSData*> byPath_;  // one reference each
    std::unordered_map<std::string, KTPluggedVFSData*> byId_;    // one reference each
    std::vector<std::string> pathOrder_;  // paths in the order they were added, for the saves
    KTCoreManagerSettings settings_;
    std::vector<KTRef<IKTCoreManagerFlagListener>> flagListeners_;  // guarded by mutex_
    uint32_t flags_ = 0;                                            // guarded by mutex_
    uint32_t provisioningFlags_ = 0;                                // guarded by mutex_
    uint32_t lastNodeFlags_ = 0;                                    // guarded by mutex_
    bool shutDown_ = false;
    bool registered_ = false;
    bool subscribed_ = false;

    zrevent_s* timer_ = nullptr;
    std::mutex restoreMutex_;
    std::condition_variable restoreCond_;
    bool restorePending_ = false;  // guarded by restoreMutex_
    bool restoreQueued_ = false;   // read and written on the event loop's thread
};

// The manager with one reference (log tag "KTPMGR"): registers the feature factory "manager" and
// the service command handler on `mux`, listens to the node's service events (node may be null)
// and to the disk events of the bus, and queues the feature-pack check and the restore of the
// saved folders (through the "PMGR-MNTS" timer on `em`; without one straight on `pool`). The
// bus and the node hold the manager until shutdown(). The hot-plug source and the network manager
// must be null on this platform. 0; -6 (ZR_EINVAL) without a multiplexer, a pool or out, or with a
// hot-plug source. `settings` (may be null) are in force before the first job runs; setSettings
// replaces them.
int KTCoreManager__new(KTCoreManager** out, IKTObj* hotPlug, IKTSVCMultiplex* mux,
                       IKTVFSBackgroundQueue* queue, IKTObj* networkManager, zrem_s* em,
                       zrtp_s* pool, IKTSVCNode* node,
                       const KTCoreManagerSettings* settings = nullptr);
