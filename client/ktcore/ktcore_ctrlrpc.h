// ktcore_ctrlrpc: the engine's local control interface (KTCoreCtrlRPC; log tags "KTREMOTE",
//   "CTLRPC", "CTRLSVC"): an RPC method table bound on the engine's HTTP server at
//   "/svc/ktremote", through which a local client reads version and status, stops the engine,
//   switches the cloud connection, names the device, lists, adds, removes and re-indexes shared
//   folders, reports power and network changes, unregisters the device and asks whether the
//   machine may sleep.
// Threads: methods run on the HTTP server's pool threads, several at once. setObjects, setSettings
//   and shutdown may come from any thread; the object references and the settings are replaced
//   under one mutex and each call works on its own copy of them.
// Ownership: KTCoreCtrlRPC__new hands out one reference. The object holds the HTTP server, its RPC
//   server, the property store and (once set) the service manager, multiplexer and service node;
//   the RPC server holds the object as its private object until shutdown. Requires: the owner
//   calls shutdown before its last dnref (that breaks the server's hold on the object). The event
//   manager is borrowed and must outlive the object.
// Errors: RPC faults 606 a caller that is not local, 600 a missing or malformed argument (also an
//   addService path that is not an existing folder's absolute path), 806 an engine object that
//   does not exist yet (or an engine hook the engine did not give), 802 a service id that is not
//   exported (removeService, reindexService), 808 a folder shared already (addService), 818 an
//   unknown device state or plug-in removal, 500 no event manager or property store, or a failed
//   cloud call; other errors of the service manager pass through unchanged.
// Trust: only the real socket peer counts (the admission rule's peer test, KTRPC__admitPeer): a
//   local-pipe peer (the pipe layer admits only our own uid), a loopback TCP peer of our uid or
//   root, or a peer in the trusted subnet; no valtoken opens these controls; "X-XJFORWARDED-FOR"
//   never decides, and relayed exchanges (no socket peer) are refused. Plug-in pipe names are
//   limited to [A-Za-z0-9._-], at most 64 characters, so that a caller cannot point the engine at a
//   host.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "client/ktcore/ktcoremgr.h"
#include "client/ktcore/ktcryptokey.h"
#include "client/ktcore/ktsvc_plex.h"
#include "core/ktproperties.h"
#include "core/ktrpcserver.h"
#include "core/ktsystemactivitymonitor.h"
#include "net/kthttpserver.h"
#include "net/ktsvcnode.h"
#include "runtime/zrevent.h"
#include "runtime/zrsettings.h"

#define KTCORECTRLRPC_PATH "/svc/ktremote"

enum : unsigned {
    KTTYPE_CID_KTCORECTRLRPC = 0x38000fffu,  // shared with KTTPDiag, as the object model says
    KTCORECTRLRPC_PIPE_NAME_MAX = 64,
    KTCORECTRLRPC_FEATURES_MAX = 1024,  // characters of "advertise_features" compared
};

// The built-in key of the derived "svcid": 16 bytes as 32 hexadecimal digits.
#define KTCORECTRLRPC_SVCID_KEY "5162b04c9a7de3f1086e2dcb4f93a715"

inline constexpr ZRSettingRow KTSETTINGS_CTRLRPC[] = {
    {"xconnecturlsecure", "", "URL",
     "the cloud endpoint of unregisterDevice (else " KTCORE_SECURE_ENDPOINT ")"},
    {"trusted_subnet", "", "a.b.c.d/n", "callers from this subnet are admitted as local ones"},
    {"tcpport", "3528", "port", "appended to a LAN address without port for advertise_tcp"},
    {"udpport", "4365", "port", "appended to a LAN address without port for advertise_udp"},
    {"svcidkey", KTCORECTRLRPC_SVCID_KEY, "32 hex digits",
     "the HMAC-SHA1 key from which svcid is derived from the SKU and the MAC address"},
};

// Filled by the composition root from the property store (names as in the table above).
struct KTCoreCtrlRPCSettings {
    std::string xconnecturlsecure;  // 255 characters at most are used
    std::string secureEndpoint = KTCORE_SECURE_ENDPOINT;
    KTRPCSubnet trustedSubnet;  // KTRPCSubnet__parse of "trusted_subnet"
    std::string tcpport = "3528";
    std::string udpport = "4365";
    std::string svcidkey = KTCORECTRLRPC_SVCID_KEY;  // a malformed key refuses the MAC change
};

// What the control RPC needs of the engine itself. Every hook gets `context`; a null hook makes
// the methods that need it answer 806 (logged), except stopEventLoop, whose absence stops the
// event manager directly (zrem__stop).
struct KTCoreCtrlRPCEngine {
    void* context = nullptr;
    // Stops the engine's event loop with `code`: 123 for "shutdown", 0 to restart after a
    // changed device state. 0 or an error.
    int (*stopEventLoop)(void* context, int code) = nullptr;
    // Writes "ktcore.enabled" and starts or stops the service node. 0 or an error.
    int (*setEnabled)(void* context, int enabled) = nullptr;
    // The engine's property store (referenced): "devicename", "ktcore.state", "advertise_*",
    // "svcid" are read and written there. Null: the methods that need it answer 500.
    KTProperties* store = nullptr;
};

class IKTCoreCtrlRPC : public IKTObj {
  public:
    // Unbinds "/svc/ktremote", clears the RPC server's private object and releases the server.
    // A second call does nothing. 0.
    virtual int shutdown() = 0;
    // Replaces the three references (each may be null) and posts "ktcore.status.change" with
    // the multiplexer's device id (nothing without a multiplexer). 0.
    virtual int setObjects(IKTCoreManager* manager, IKTSVCMultiplex* multiplexer,
                           IKTSVCNode* node) = 0;
};

namespace ktctrlrpc {
// The face through which the control RPC asks the activity monitor for state changes.
class ActivityFace : public IKTSystemActivityClient {
  public:
    const char* getName() override { return "KTCoreCtrlRPC"; }
};
}  // namespace ktctrlrpc

class KTCoreCtrlRPC : public KTObjImpl<IKTCoreCtrlRPC, ktctrlrpc::ActivityFace> {
  public:
    // IKTObj, and the class id KTTYPE_CID_KTCORECTRLRPC; -3 otherwise.
    int getifc(unsigned iid, void** out) override;
    int shutdown() override;
    int setObjects(IKTCoreManager* manager, IKTSVCMultiplex* multiplexer,
                   IKTSVCNode* node) override;

    // Replaces the settings; calls that start afterwards use them.
    void setSettings(const KTCoreCtrlRPCSettings& settings);

    // A copy of what one call works with (references held by the copy).
    struct Objects {
        KTRef<IKTCoreManager> manager;
        KTRef<IKTSVCMultiplex> multiplexer;
        KTRef<IKTSVCNode> node;
        KTRef<KTProperties> store;
        KTCoreCtrlRPCSettings settings;
    };
    Objects objects();
    zrem_s* eventManager() const { return em_; }
    const KTCoreCtrlRPCEngine& engine() const { return engine_; }
    // Stops the engine's loop through the hook, else through the event manager. 500 without
    // either.
    int stopEngine(int code);
    IKTSystemActivityClient* activityClient() { return this; }

  private:
    friend int KTCoreCtrlRPC__new(KTCoreCtrlRPC** out, zrem_s* em, IKTHTTPServer* http,
                                  IKTCoreManager* manager, IKTSVCMultiplex* multiplexer,
                                  IKTSVCNode* node, const KTCoreCtrlRPCEngine& engine,
                                  const KTCoreCtrlRPCSettings& settings);
    KTCoreCtrlRPC() = default;
    ~KTCoreCtrlRPC() override;

    zrem_s* em_ = nullptr;
    KTCoreCtrlRPCEngine engine_;
    KTRef<IKTHTTPServer> http_;
    std::mutex mutex_;  // guards everything below
    KTRef<KTRPCServer> server_;
    bool bound_ = false;
    KTRef<KTProperties> store_;
    KTRef<IKTCoreManager> manager_;
    KTRef<IKTSVCMultiplex> multiplexer_;
    KTRef<IKTSVCNode> node_;
    KTCoreCtrlRPCSettings settings_;
};

// The access list of the control RPC (KTTYPE_IID_IKTRPCACL): the caller's real socket peer must
// be a local pipe, IPv4 loopback or in the control RPC's trusted subnet, else 606 after
// "Access denied to remote host '%s'". It finds the control RPC as the server's private object.
class KTCoreCtrlRPCACL : public KTObjImpl<IKTRPCACL> {
  public:
    int getifc(unsigned iid, void** out) override;
    int check(const KTRPCMethod_s* method, IKTRPCContext* context, IKTRPCEnvelope* request,
              IKTRPCEnvelope* response) override;
    int admitsPeer(IKTRPCContext* context) override;
};

// One shared folder in answers: the record "service" with the text fields deviceid, serviceid,
// sclass, type, name, version, online, msgpending, apiurl, space, readonly, flags, onlan and
// mountpoint (space, readonly and flags never have a value). getifc: IKTObj and
// IKTRPCSerializable. The texts are taken when the record is made.
class KTCoreCtrlRPCService : public KTObjImpl<IKTRPCSerializable> {
  public:
    // Without `service` the folder record's exported entry gives the details; without `folder`
    // the mount point is absent (logged).
    KTCoreCtrlRPCService(KTCoreCtrlRPC* control, IKTExportedService* service,
                         IKTPluggedVFSData* folder);
    // The device id from `multiplexer` (null: none).
    KTCoreCtrlRPCService(IKTSVCMultiplex* multiplexer, IKTExportedService* service,
                         IKTPluggedVFSData* folder);
    int getifc(unsigned iid, void** out) override;
    const char* getRPCTypeName() override { return "service"; }
    const KTRPCField* getRPCFields(IKTRPCPath*) override;
    int getRPCObjectField(int, unsigned*, void**) override { return ZR_ENOENT; }
    int getRPCFieldText(int index, char* buffer, int size) override;

  protected:
    ~KTCoreCtrlRPCService() override = default;

  private:
    enum { kFieldCount = 14 };
    std::string values_[kFieldCount];
    bool present_[kFieldCount] = {};
};

// Makes one service record (the shell's service list makes its own kind).
typedef KTCoreCtrlRPCService* (*KTCoreCtrlRPCServiceMaker)(IKTSVCMultiplex* multiplexer,
                                                           IKTExportedService* service,
                                                           IKTPluggedVFSData* folder);

// The exported services of `node` as service records in a list named "service": `manager` (may
// be null) gives each one's shared folder, `multiplexer` (may be null) the device id; `make` null
// makes plain KTCoreCtrlRPCService records. 0 and *out (a KTListIterator), -6 (ZR_EINVAL) without
// node or out, the node's error, or -19 (ZR_ENOMEM) (*out null).
int KTCoreCtrlRPCService__list(IKTSVCNode* node, IKTCoreManager* manager,
                               IKTSVCMultiplex* multiplexer, KTCoreCtrlRPCServiceMaker make,
                               IKTIter** out);

// Makes the control RPC and binds it at "/svc/ktremote" on `http` (referenced). manager,
// multiplexer and node may be null (setObjects gives them later); engine.store is referenced.
// 0 and *out; -6 (ZR_EINVAL) without out or HTTP server, -19 (ZR_ENOMEM), or the binding's error
// (*out null: nothing stays bound).
int KTCoreCtrlRPC__new(KTCoreCtrlRPC** out, zrem_s* em, IKTHTTPServer* http,
                       IKTCoreManager* manager, IKTSVCMultiplex* multiplexer, IKTSVCNode* node,
                       const KTCoreCtrlRPCEngine& engine, const KTCoreCtrlRPCSettings& settings);

// The method table (18 rows and the end row).
extern const KTRPCMethod_s KTCoreCtrlRPC__methods[];

// 1 when `name` may name a plug-in's pipe: 1 to 64 characters of [A-Za-z0-9._-]. Else 0.
int KTCoreCtrlRPC__isValidPipeName(const char* name);
