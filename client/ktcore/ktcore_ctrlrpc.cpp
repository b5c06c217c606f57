// The engine's control RPC: its method table, access list and service records.
#include "client/ktcore/ktcore_ctrlrpc.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "client/ktcore/ktcore_diag.h"
#include "client/ktcore/ktsysfp.h"
#include "client/xjimport/ktvfs_rpc.h"
#include "core/ktiter.h"
#include "core/ktrpcgeneric.h"
#include "core/ktstr.h"
#include "core/kturl.h"
#include "net/ktrpcevtsrv.h"
#include "runtime/zrcodec.h"
#include "runtime/zrcrypto_openssl.h"
#include "runtime/zrerror.h"
#include "runtime/zrlog.h"
#include "runtime/zrthread.h"
#include "vfs/ktvfsadapter.h"

namespace {

// Serves the engine's control calls over HTTP at KTCORECTRLRPC_PATH: status, naming, shared
// folders, plug-in services, device state changes and stopping. KTCoreCtrlRPC__new builds the
// control, its access list and an RPC server over the method table, then registers that server. A
// method that needs the control goes through run, which finds it in the call's context and passes
// a copy of the shared objects taken under mutex_. Identity and feature changes are written to the
// property store first and stop the event loop afterwards. Shutting down unbinds the server and
// clears its context, after which run answers kFaultServer.
const char kTag[] = "KTREMOTE";
const char kStateTag[] = "CTLRPC";
const char kStatusChange[] = "ktcore.status.change";
// Besides being reported by getVersion, this text is part of the message hashed in
// deriveServiceId, so changing it changes the svcid derived for a given MAC address.
const char kSku[] = "RARAZUV";
// The "version" text in getVersion and the default version of KTCorePluginVFSService repeat this
// number as literals, so the three have to be changed together.
const char kVersion[] = "4.5.5.26";

// RPC faults of the engine's components.
enum {
    kFaultBadArgument = KTFAULT_INVALID_ARGUMENT,
    kFaultRefused = KTFAULT_NOT_AUTHORIZED,
    kFaultNoService = KTFAULT_NO_SERVICE,
    kFaultNotAvailable = KTFAULT_NOT_AVAILABLE,
    kFaultExists = KTFAULT_FILE_EXISTS,
    kFaultUnknownState = KTFAULT_UNSUPPORTED,
    kFaultServer = KTFAULT_SERVER,
};

bool isEmpty(const char* text) {
    return !text || !*text;
}

// The service manager's refusals of addService and removeService as the faults a caller can act
// on; other codes pass unchanged.
int managerFault(int rc) {
    switch (rc) {
        case ZR_EINVAL:  // not the absolute path of an existing folder
            return kFaultBadArgument;
        case ZR_EEXIST:  // the folder is shared already
            return kFaultExists;
        case ZR_ENOENT:  // no service has that id
            return kFaultNoService;
        default:
            return rc;
    }
}

// The control RPC of the call, with a reference; empty once it was shut down.
KTRef<KTCoreCtrlRPC> controlOf(IKTRPCContext* context) {
    // The cast gives null both for a cleared context and for a server object of another class, so
    // callers have one empty case to test. The retained reference keeps the control alive for the
    // whole call, even if its owner lets go of it meanwhile.
    KTRef<IKTObj> object(context->getServerObject());
    return KTRef<KTCoreCtrlRPC>::retain(dynamic_cast<KTCoreCtrlRPC*>(object.get()));
}

// Runs a method with the control RPC of the call and a copy of its objects.
template <int (*Body)(KTCoreCtrlRPC*, const KTCoreCtrlRPC::Objects&, IKTRPCEnvelope*,
                      IKTRPCEnvelope*)>
int run(const KTRPCMethod_s*, IKTRPCContext* context, IKTRPCEnvelope* rq, IKTRPCEnvelope* rs) {
    auto control = controlOf(context);
    if (!control) return kFaultServer;
    return Body(control.get(), control->objects(), rq, rs);
}

int notAvailable(const char* what) {
    zrlog__print(kTag, ZRLOG_WARNING, "%s is not available on this engine\n", what);
    return kFaultNotAvailable;
}

void postStatusChange(const char* deviceId) {
    KTRPCEventServer__postStrings(deviceId, nullptr, kStatusChange, nullptr);
}

// A property write of the engine's persistent state, bracketed as every such write is.
int writeProperty(KTProperties* store, const char* name, const char* value) {
    KTCore__beginConfigWrite();
    int rc = store->setString(name, value);
    KTCore__endConfigWrite();
    if (rc != 0) zrlog__print(kTag, ZRLOG_WARNING, "Failed to write property '%s': %d\n", name, rc);
    return rc;
}

// Here size counts the terminating NUL, so 256 reads at most 255 characters. A property that is
// missing or cannot be read comes back as "", the same as one stored empty. The string keeps a NUL
// of its own behind the buffer, so strlen stops even if the store filled every byte.
std::string readProperty(KTProperties* store, const char* name, int size) {
    std::string buffer(size_t(size), '\0');
    if (store->getString(name, buffer.data(), size) < 0) return "";
    buffer.resize(strlen(buffer.c_str()));
    return buffer;
}

// ---- methods ----------------------------------------------------------------------------------

int getVersion(const KTRPCMethod_s*, IKTRPCContext*, IKTRPCEnvelope*, IKTRPCEnvelope* rs) {
    // SKU and version number are spelled out in this text, so it does not follow kSku and kVersion
    // by itself.
    rs->setString("version", "WIN32 RARAZUV - 4.5.5.26");
    rs->setString("vernum", kVersion);
    rs->setString("builddate", "Feb 11 2015 15:07:09");
    rs->setString("swsku", kSku);
    return 0;
}

int shutdownEngine(KTCoreCtrlRPC* control, const KTCoreCtrlRPC::Objects&, IKTRPCEnvelope*,
                   IKTRPCEnvelope*) {
    if (!control->eventManager()) return kFaultServer;
    zrlog__print(kTag, ZRLOG_INFO, "Shutdown requested through the control RPC\n");
    // The code 123 sets this stop apart from those of notifyDeviceState, which pass 0.
    return control->stopEngine(123);
}

int getStatus(KTCoreCtrlRPC* control, const KTCoreCtrlRPC::Objects& o, IKTRPCEnvelope*,
              IKTRPCEnvelope* rs) {
    // Without a multiplexer the reply is just offline = "1". Otherwise "offline" is left out
    // altogether, so a caller tests for its presence, not for a "0".
    if (!o.multiplexer) {
        rs->setString("offline", "1");
        return 0;
    }
    rs->setString("deviceid", o.multiplexer->getDeviceIDText());
    if (o.node) {
        KTRef<IKTURL> url(o.node->getURL(0));
        char text[1024];
        // A URL that is absent or does not convert leaves "svcurl" out of the reply; the call
        // still succeeds and "enabled" is still given.
        if (url && url->toString(text, sizeof text) >= 0) rs->setString("svcurl", text);
        rs->setString("enabled", (o.node->getFlags() & KTSVCNODE_OFFLINE) ? "0" : "1");
    }
    return 0;
}

int setEnabled(KTCoreCtrlRPC* control, const KTCoreCtrlRPC::Objects& o, IKTRPCEnvelope* rq,
               IKTRPCEnvelope*) {
    if (!o.node) return kFaultNotAvailable;
    const KTCoreCtrlRPCEngine& engine = control->engine();
    if (!engine.setEnabled) return notAvailable("Switching the cloud connection");
    const char* value = rq->getArgument("enabled");
    // Only the first character counts: "1", "true" and "Yes" switch on, while "0", "on" and a
    // missing value switch off. The last test is needed because strchr also finds the terminating
    // NUL, so an empty value would otherwise read as on.
    const bool on = value && strchr("1TYty", value[0]) && value[0];
    int rc = engine.setEnabled(engine.context, on ? 1 : 0);
    // The event is posted after the switch succeeded, and without a device id, unlike the ones
    // from setObjects and unregisterDevice.
    if (rc == 0) postStatusChange(nullptr);
    return rc;
}

int getDeviceName(KTCoreCtrlRPC* control, const KTCoreCtrlRPC::Objects& o, IKTRPCEnvelope*,
                  IKTRPCEnvelope* rs) {
    if (!o.store) return kFaultServer;
    char name[1024] = "";
    // A name set through setDeviceName wins, and the computer's own name is the fallback. If both
    // fail, the buffer is reset so that nothing half written is returned, and the caller gets an
    // empty name with a success code.
    if (o.store->getString("devicename", name, sizeof name) < 0 &&
        zrsys__getComputerName(name, sizeof name) != 0)
        name[0] = '\0';
    rs->setString("name", name);
    return 0;
}

int setDeviceName(KTCoreCtrlRPC* control, const KTCoreCtrlRPC::Objects& o, IKTRPCEnvelope* rq,
                  IKTRPCEnvelope*) {
    if (!o.store) return kFaultServer;
    return writeProperty(o.store.get(), "devicename", rq->getArgument("name"));
}

int listServices(KTCoreCtrlRPC*, const KTCoreCtrlRPC::Objects& o, IKTRPCEnvelope*,
                 IKTRPCEnvelope* rs) {
    if (!o.node) return kFaultNotAvailable;
    KTRef<IKTIter> list;
    // The manager and multiplexer may be empty here: the records then lack "mountpoint" or
    // "deviceid", but the services are still listed. The null maker selects the default
    // KTCoreCtrlRPCService records.
    int rc = KTCoreCtrlRPCService__list(o.node.get(), o.manager.get(), o.multiplexer.get(), nullptr,
                                        list.put());
    if (rc != 0) return rc;
    return rs->setObject("services", list.get());
}

int addService(KTCoreCtrlRPC* control, const KTCoreCtrlRPC::Objects& o, IKTRPCEnvelope* rq,
               IKTRPCEnvelope* rs) {
    if (!o.manager) return kFaultNotAvailable;
    KTRef<IKTPluggedVFSData> record;
    int rc = o.manager->addService(rq->getArgument("path"), nullptr, 0, rq->getArgument("name"),
                                   record.put());
    if (rc != 0) return managerFault(rc);
    // Saved before the reply record is built, so running out of memory below loses the answer but
    // not the new share.
    o.manager->saveFolders();
    // No exported service is at hand, so null is passed and the constructor takes the details from
    // the folder record.
    KTRef<KTCoreCtrlRPCService> entry(new (std::nothrow)
                                          KTCoreCtrlRPCService(control, nullptr, record.get()));
    if (!entry) return ZR_ENOMEM;
    return rs->setObject("service", entry->obj());
}

int removeService(KTCoreCtrlRPC* control, const KTCoreCtrlRPC::Objects& o, IKTRPCEnvelope* rq,
                  IKTRPCEnvelope*) {
    if (!o.manager) return kFaultNotAvailable;
    int rc = o.manager->unexportService(rq->getArgument("serviceid"));
    if (rc != 0) return managerFault(rc);
    o.manager->saveFolders();
    return 0;
}

int reindexService(KTCoreCtrlRPC* control, const KTCoreCtrlRPC::Objects& o, IKTRPCEnvelope* rq,
                   IKTRPCEnvelope*) {
    if (!o.manager) return kFaultNotAvailable;
    int rc = o.manager->reindexService(rq->getArgument("serviceid"));
    // Just the unknown id is translated here, where addService and removeService use managerFault;
    // other codes reach the caller as the manager gave them.
    if (rc == ZR_ENOENT) return kFaultNoService;
    if (rc != 0) return rc;
    o.manager->saveFolders();
    return 0;
}

int remountStorage(const KTRPCMethod_s*, IKTRPCContext*, IKTRPCEnvelope*, IKTRPCEnvelope*) {
    KTCore__rescanHotPlug();
    return 0;
}

// "<address>:<port>" unless the address already names a port.
std::string advertisement(const char* lanip, const std::string& port) {
    std::string text = lanip;
    if (!strchr(lanip, ':')) text += ":" + port;
    return text;
}

// The svcid of this SKU and MAC address: base32 of the first 16 bytes of HMAC-SHA1 under the
// configured key. 0, or -6 (ZR_EINVAL) for a key that is not 32 hex digits.
int deriveServiceId(const std::string& keyHex, const char* mac, char* out, size_t size) {
    uint8_t key[16];
    // Length and dashes are checked apart from decoding, so a text is accepted only when all 32
    // characters are digits of the key, whatever separators the decoder might put up with. 32
    // digits make the 16 bytes that key holds.
    if (keyHex.size() != 32 || keyHex.find('-') != std::string::npos ||
        zrhex__decode(keyHex.c_str(), key, sizeof key) != 16) {
        zrlog__print(kStateTag, ZRLOG_ERROR, "The svcidkey setting is not 32 hex digits\n");
        return ZR_EINVAL;
    }
    char text[300];
    // The exact text, blanks and dash included, is the message that gets hashed. Any change to
    // this format would give the same device another svcid.
    snprintf(text, sizeof text, "%s - %s", kSku, mac);
    zrlog__print(kTag, ZRLOG_VERBOSE2, "   -- Generating svcid from SKU and MAC: '%s'\n", text);
    uint8_t digest[20];
    if (zrcrypto__hmacSha1(key, sizeof key, text, strlen(text), digest) != 20) return ZR_EFAULT;
    // The 16 bytes are 128 bits, which at 5 bits a character need 26 characters, so the caller's
    // 40 bytes are enough. Passing size - 1 keeps one byte back for the NUL, which is written
    // below from the returned length.
    int n = zrbase32__encode(digest, 16, out, size - 1);
    if (n < 0) return n;
    out[n] = '\0';
    zrlog__print(kTag, ZRLOG_VERBOSE2, "   -- Generated svcid from SKU and MAC: '%s'\n", out);
    return 0;
}

// A changed MAC address: the new svcid and a restart; the same one: nothing. 0 or the error.
int noteMacAddress(const KTCoreCtrlRPC::Objects& o, const char* mac, bool* restart) {
    KTProperties* store = o.store.get();
    const std::string previous = readProperty(store, "advertise_hwaddr", 256);
    if (previous == mac) {
        zrlog__print(kTag, ZRLOG_INFO, "  -- MAC Address Notify but not Changed: '%s'\n", mac);
        return 0;
    }
    zrlog__print(kTag, ZRLOG_INFO, "  -- MAC Address Changed from '%s' to '%s'\n", previous.c_str(),
                 mac);
    int rc = writeProperty(store, "advertise_hwaddr", mac);
    if (rc != 0) return rc;
    char svcid[40];
    rc = deriveServiceId(o.settings.svcidkey, mac, svcid, sizeof svcid);
    if (rc != 0) return rc;
    rc = writeProperty(store, "svcid", svcid);
    if (rc != 0) return rc;
    zrlog__print(kStateTag, ZRLOG_MESSAGE, "*** DEVICE STATE CHANGED -- RESTARTING KTCORE ***\n");
    *restart = true;
    return 0;
}

// Handles the state first and the feature set second. The feature set is looked at for any state,
// even an unknown one, whose fault is still returned afterwards. A failed property write returns
// at once, before any stop, so the engine is not restarted on settings that were only partly
// stored.
int notifyDeviceState(KTCoreCtrlRPC* control, const KTCoreCtrlRPC::Objects& o, IKTRPCEnvelope* rq,
                      IKTRPCEnvelope*) {
    if (!o.store) return kFaultServer;
    KTProperties* store = o.store.get();
    const char* state = rq->getArgument("state");
    if (!state) return kFaultBadArgument;
    int answer = kFaultUnknownState;
    bool restart = false;
    if (!strcmp(state, "fullspeed") || !strcmp(state, "useronly") || !strcmp(state, "lowerpower")) {
        int rc = writeProperty(store, "ktcore.state", state);
        if (rc != 0) return rc;
        // Both "fullspeed" and "useronly" report disk activity as running, on behalf of this
        // control's activity client; queryCanSleep reports "stopped" for the same client. A
        // missing monitor is passed over, since the state itself is already stored.
        if (strcmp(state, "lowerpower") != 0) {
            KTRef<IKTSystemActivityMonitor> monitor;
            if (KTSystemActivityMonitor__getInstance(monitor.put()) == 0 && monitor)
                monitor->putActivitiesInState("disk.io", "running", control->activityClient());
        }
        answer = 0;
    } else if (!strcmp(state, "notify")) {
        answer = 0;
    } else if (!strcmp(state, "ipchange")) {
        // Starts as a bad argument and turns to 0 once an address or a MAC address has been
        // handled, so an "ipchange" that carries neither is refused. Either one alone is enough.
        answer = kFaultBadArgument;
        const char* lanip = rq->getArgument("lanip");
        if (!isEmpty(lanip)) {
            // TCP and UDP are completed separately because their configured ports may differ. If
            // lanip already names a port, both properties get that same text.
            const std::string tcp = advertisement(lanip, o.settings.tcpport);
            zrlog__print(kTag, ZRLOG_VERBOSE2, "   -- Setting 'advertise_tcp' to '%s'\n",
                         tcp.c_str());
            int rc = writeProperty(store, "advertise_tcp", tcp.c_str());
            if (rc != 0) return rc;
            const std::string udp = advertisement(lanip, o.settings.udpport);
            zrlog__print(kTag, ZRLOG_VERBOSE2, "   -- Setting 'advertise_udp' to '%s'\n",
                         udp.c_str());
            rc = writeProperty(store, "advertise_udp", udp.c_str());
            if (rc != 0) return rc;
            answer = 0;
        }
        const char* mac = rq->getArgument("macaddress");
        if (!isEmpty(mac)) {
            int rc = noteMacAddress(o, mac, &restart);
            if (rc != 0) return rc;
            answer = 0;
        }
    }
    // An empty feature set equals one that was never stored, because readProperty gives "" for
    // both; it then causes neither a write nor a restart.
    const char* features = rq->getArgument("featureset");
    // Read in full: a longer list cut on reading would differ every time and restart the engine
    // at each notification.
    if (features &&
        readProperty(store, "advertise_features", KTCORECTRLRPC_FEATURES_MAX + 1) != features) {
        int rc = writeProperty(store, "advertise_features", features);
        if (rc != 0) return rc;
        zrlog__print(kStateTag, ZRLOG_MESSAGE,
                     "*** DEVICE FEATURE SET CHANGED -- RESTARTING KTCORE ***\n");
        // Returning here covers a changed MAC address as well: its properties are already stored,
        // so one stop serves both changes and the loop is not stopped twice.
        control->stopEngine(0);
        return answer;
    }
    if (restart) control->stopEngine(0);
    return answer;
}

int unregisterDevice(KTCoreCtrlRPC* control, const KTCoreCtrlRPC::Objects& o, IKTRPCEnvelope*,
                     IKTRPCEnvelope*) {
    if (!o.multiplexer) return kFaultNotAvailable;
    char fingerprint[256] = "";
    if (KTSysFP__get(fingerprint, sizeof fingerprint) < 0) return kFaultServer;
    std::string endpoint = o.settings.secureEndpoint;
    // A configured override replaces the normal endpoint. It is cut to 255 characters, the same
    // length that setSettings logs, so the log shows the address actually used.
    if (!o.settings.xconnecturlsecure.empty())
        endpoint = o.settings.xconnecturlsecure.substr(0, 255);
    KTRef<KTURL> url;
    KTRef<KTRPCGeneric> rpc;
    if (KTURL__newFromString(url.put(), endpoint.c_str()) != 0 ||
        KTRPCGeneric__new(url.get(), rpc.put()) != 0)
        return kFaultServer;
    // Copied before the remote call, so the event posted at the end names the device that was
    // unregistered even if the objects change in between.
    const std::string deviceId = o.multiplexer->getDeviceIDText();
    int rc = KTRPCGeneric__call(rpc.get(), "unregisterDevice", "system_fingerprint", fingerprint,
                                "deviceid", deviceId.c_str(), nullptr);
    if (rc != 0) {
        const int code = rpc->getErrorCode();
        zrlog__print(kTag, ZRLOG_WARNING, "unregisterDevice failed: %d (fault %d)\n", rc, code);
        // Codes from KTFAULT_INVALID_ARGUMENT (600) upwards are faults the caller can read and
        // pass through. Lower ones, such as 599 or 0 after a failed connection, become
        // kFaultServer.
        return code >= KTFAULT_INVALID_ARGUMENT ? code : kFaultServer;
    }
    // Local state is touched only after the remote side has agreed, so a failed call leaves the
    // manager's flags as they were and can be repeated.
    if (o.manager) o.manager->setFlags(1, 1);
    postStatusChange(deviceId.c_str());
    return 0;
}

// Serves both notifyPluginAlive and notifyPluginDead. It checks the form of the pipe name and
// keeps no record of the plug-in.
int notifyPlugin(const KTRPCMethod_s*, IKTRPCContext*, IKTRPCEnvelope* rq, IKTRPCEnvelope*) {
    return KTCoreCtrlRPC__isValidPipeName(rq->getArgument("bindpipe")) ? 0 : kFaultBadArgument;
}

// A service whose VFS lives in another process, reached over that process's pipe: the record
// the service manager exports for "addPluginService".
class KTCorePluginVFSService : public KTObjImpl<IKTMetaVFSService> {
  public:
    KTCorePluginVFSService(const char* id, const char* name, const char* type, const char* version)
        : id_(id ? id : ""),
          name_(name ? name : ""),
          type_(type ? type : "xxj:metafs"),
          version_(version ? version : "4.5.5.26") {}

    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ || iid == KTTYPE_IID_IKTMETASERVICE ||
            iid == KTTYPE_IID_IKTMETAVFSSERVICE)
            return KTObj__answer(static_cast<IKTMetaVFSService*>(this), out);
        zrlog__print("VFSSVC", ZRLOG_WARNING, "*** Asked for interface 0x%x that we don't support!",
                     iid);
        return ZR_ENOENT;
    }
    const char* getId() override { return vfs_ ? vfs_->getVFSID() : id_.c_str(); }
    int getState() override { return 0; }
    const char* getType() override { return type_.c_str(); }
    const char* getName() override { return vfs_ ? vfs_->getVFSName() : name_.c_str(); }
    const char* getVersion() override { return version_.c_str(); }
    int reserved1() override { return 0; }
    // A rename goes to the remote VFS and leaves name_ alone, as getName reads the VFS whenever
    // there is one. Without a VFS there is nothing to rename and the call gives ZR_ENOENT.
    int setName(const char* name) override { return vfs_ ? vfs_->setVFSName(name) : ZR_ENOENT; }
    int reserved2(int) override { return 0; }
    void reserved3(int, int) override {}
    int64_t getTime() override { return zrtime__getTicks(); }
    int reserved4(int, int, int, int) override { return ZR_ENOTIMPL; }
    int getVFS(IKTVFS2** out) override {
        if (!out) return ZR_EINVAL;
        if (!vfs_) return ZR_ENOENT;
        // The cast to IKTVFS2 has to come before the pointer becomes a void*: the receiver reads
        // it as IKTVFS2*, and a base class may lie at another address than the adapter object
        // itself.
        return KTObj__answer(static_cast<IKTVFS2*>(vfs_.get()), reinterpret_cast<void**>(out));
    }

    // The remote VFS over the plug-in's pipe, behind the reverse adapter; without it the
    // service has no VFS (and is exported as a generic service).
    void connect(const char* pipe, IKTVFSManager* manager) {
        // The plug-in trusts its pipe's peer: the token is a placeholder that it never checks.
        static const char kPlaceholder[] = "XJP";
        char api[96], files[96];
        snprintf(api, sizeof api, "http://xxjl%s/svc/api", pipe);
        snprintf(files, sizeof files, "http://xxjl%s/svc/files", pipe);
        KTRef<KTMap> root(KTMap__new("root", 0, 0, nullptr));
        if (!root || root->setStringAtKey("filename", name_.c_str(), 0) != 0) return;
        KTVFSRPCCredential credential{1, kPlaceholder, nullptr};
        KTRef<IKTVFS> remote;
        int rc =
            KTVFSRPC__newWithURLs(remote.put(), &credential, nullptr, root.get(), kPlaceholder,
                                  id_.c_str(), nullptr, api, files, nullptr, KTVFSRPC_CLIENTTYPE);
        if (rc != 0 || !remote) {
            zrlog__print(kTag, ZRLOG_WARNING, "No VFS for plug-in service [%s]: %d\n", id_.c_str(),
                         rc);
            return;
        }
        KTVFSBaseRevAdapter__new(vfs_.put(), manager, remote.get());
    }

  private:
    ~KTCorePluginVFSService() override = default;
    std::string id_, name_, type_, version_;
    KTRef<KTVFSBaseRevAdapter> vfs_;
};

int addPluginService(KTCoreCtrlRPC*, const KTCoreCtrlRPC::Objects& o, IKTRPCEnvelope* rq,
                     IKTRPCEnvelope*) {
    const char* pipe = rq->getArgument("bindpipe");
    // Must come before connect, which puts the name into the host part of two URLs without
    // escaping it.
    if (!KTCoreCtrlRPC__isValidPipeName(pipe)) return kFaultBadArgument;
    if (!o.manager) return kFaultNotAvailable;
    KTRef<KTCorePluginVFSService> service(new (std::nothrow) KTCorePluginVFSService(
        rq->getArgument("serviceid"), rq->getArgument("name"), rq->getArgument("type"),
        rq->getArgument("version")));
    if (!service) return ZR_ENOMEM;
    KTRef<IKTVFSManager> vfsManager;
    // Without a multiplexer the manager reference stays empty and connect is called with null; the
    // service is still handed to the service manager.
    if (o.multiplexer) vfsManager.query(o.multiplexer.get(), KTTYPE_IID_IKTVFSMANAGER);
    service->connect(pipe, vfsManager.get());
    return o.manager->addPluginService(service->obj());
}

int removePluginService(const KTRPCMethod_s*, IKTRPCContext*, IKTRPCEnvelope* rq, IKTRPCEnvelope*) {
    if (!KTCoreCtrlRPC__isValidPipeName(rq->getArgument("bindpipe"))) return kFaultBadArgument;
    return kFaultUnknownState;
}

int queryCanSleep(KTCoreCtrlRPC* control, const KTCoreCtrlRPC::Objects&, IKTRPCEnvelope*,
                  IKTRPCEnvelope*) {
    KTRef<IKTSystemActivityMonitor> monitor;
    // With no activity monitor there is nothing to tell, so the answer is success.
    if (KTSystemActivityMonitor__getInstance(monitor.put()) != 0 || !monitor) return 0;
    int rc = monitor->putActivitiesInState("disk.io", "stopped", control->activityClient());
    // ZR_EHANDLED counts as success here; any other code of the monitor is returned as the answer
    // to the query.
    return rc == ZR_EHANDLED ? 0 : rc;
}

// ---- table ------------------------------------------------------------------------------------

constexpr uint32_t R = KTRPCARG_REQUIRED;
#define ARG(name, flags) \
    { name, nullptr, flags, nullptr }
// An entry with a null name ends an argument list, as the last row ends the method table, so new
// entries go before it.
#define END \
    { nullptr, nullptr, 0, nullptr }

const KTRPCArgument_s kSetEnabled[] = {ARG("enabled", R), END};
const KTRPCArgument_s kSetDeviceName[] = {ARG("name", R), END};
const KTRPCArgument_s kAddService[] = {ARG("name", R), ARG("path", R), END};
const KTRPCArgument_s kServiceIdArgs[] = {ARG("serviceid", R), END};
// Only "state" is required: "lanip" and "macaddress" matter to "ipchange" alone, and "featureset"
// may come with any state.
const KTRPCArgument_s kNotifyDeviceState[] = {ARG("state", R), ARG("featureset", 0),
                                              ARG("lanip", 0), ARG("macaddress", 0), END};
const KTRPCArgument_s kBindPipe[] = {ARG("bindpipe", R), END};
const KTRPCArgument_s kAddPluginService[] = {ARG("bindpipe", R), ARG("serviceid", R),
                                             ARG("type", R),     ARG("name", R),
                                             ARG("version", R),  END};
const KTRPCArgument_s kRemovePluginService[] = {ARG("bindpipe", R), ARG("serviceid", R), END};

#undef ARG
#undef END

}  // namespace

const KTRPCMethod_s KTCoreCtrlRPC__methods[] = {
    {"getVersion", 0, nullptr, getVersion},
    {"shutdown", 0, nullptr, run<shutdownEngine>},
    {"getStatus", 0, nullptr, run<getStatus>},
    {"setEnabled", 0, kSetEnabled, run<setEnabled>},
    {"getDeviceName", 0, nullptr, run<getDeviceName>},
    {"setDeviceName", 0, kSetDeviceName, run<setDeviceName>},
    {"listServices", 0, nullptr, run<listServices>},
    {"addService", 0, kAddService, run<addService>},
    {"removeService", 0, kServiceIdArgs, run<removeService>},
    {"reindexService", 0, kServiceIdArgs, run<reindexService>},
    {"remountStorage", 0, nullptr, remountStorage},
    {"notifyDeviceState", 0, kNotifyDeviceState, run<notifyDeviceState>},
    {"unregisterDevice", 0, nullptr, run<unregisterDevice>},
    {"notifyPluginAlive", 0, kBindPipe, notifyPlugin},
    {"notifyPluginDead", 0, kBindPipe, notifyPlugin},
    {"addPluginService", 0, kAddPluginService, run<addPluginService>},
    {"removePluginService", 0, kRemovePluginService, removePluginService},
    {"queryCanSleep", 0, nullptr, run<queryCanSleep>},
    {nullptr, 0, nullptr, nullptr},
};

// ---- KTCoreCtrlRPC ----------------------------------------------------------------------------

KTCoreCtrlRPC::~KTCoreCtrlRPC() {
    // Covers an owner that did not call shutdown itself. After an earlier call server_ is empty
    // and this one does nothing.
    shutdown();
}

int KTCoreCtrlRPC::getifc(unsigned iid, void** out) {
    if (iid == KTTYPE_IID_IKTOBJ || iid == KTTYPE_CID_KTCORECTRLRPC)
        return KTObj__answer(static_cast<IKTCoreCtrlRPC*>(this), out);
    return ZR_ENOENT;
}

// The server is moved out and the bound flag cleared in one step under the lock, so of two
// concurrent calls one does the work and the other finds no server and returns 0. Unregistering
// happens outside the lock, so a call that is just taking its copy through objects() is not held
// up or deadlocked by it.
int KTCoreCtrlRPC::shutdown() {
    KTRef<KTRPCServer> server;
    bool bound;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        server = std::move(server_);
        bound = bound_;
        bound_ = false;
    }
    if (!server) return 0;
    if (bound && http_) http_->unregisterHandler(KTCORECTRLRPC_PATH, server.get());
    // From here on controlOf finds no control, so a call that still reaches this server through
    // run gets kFaultServer.
    server->setContextObject(nullptr);
    return 0;
}

int KTCoreCtrlRPC::setObjects(IKTCoreManager* manager, IKTSVCMultiplex* multiplexer,
                              IKTSVCNode* node) {
    {
        // All three are replaced together, so a copy from objects() does not mix old and new ones.
        // A null argument clears its object; it does not mean "keep the present one".
        std::lock_guard<std::mutex> lock(mutex_);
        manager_ = KTRef<IKTCoreManager>::retain(manager);
        multiplexer_ = KTRef<IKTSVCMultiplex>::retain(multiplexer);
        node_ = KTRef<IKTSVCNode>::retain(node);
    }
    // Posted after the lock is released, so a listener that asks for the status at once can get
    // through objects(). Clearing the multiplexer posts nothing, as there is no device id to name.
    if (multiplexer) postStatusChange(multiplexer->getDeviceIDText());
    return 0;
}

void KTCoreCtrlRPC::setSettings(const KTCoreCtrlRPCSettings& settings) {
    if (!settings.xconnecturlsecure.empty())
        zrlog__print("MAIN", ZRLOG_INFO, "XCONNECTURLSECURE Override: '%s'\n",
                     settings.xconnecturlsecure.substr(0, 255).c_str());
    std::lock_guard<std::mutex> lock(mutex_);
    settings_ = settings;
}

KTCoreCtrlRPC::Objects KTCoreCtrlRPC::objects() {
    // The lock covers just the copying. Callers then work on their own references without holding
    // mutex_, so a slow method does not block setObjects or shutdown.
    std::lock_guard<std::mutex> lock(mutex_);
    return Objects{manager_, multiplexer_, node_, store_, settings_};
}

int KTCoreCtrlRPC::stopEngine(int code) {
    // The engine's own stop callback goes first, because an engine that supplies one runs its loop
    // its own way. The event manager is the fallback, and with neither the caller learns that
    // nothing was stopped.
    if (engine_.stopEventLoop) return engine_.stopEventLoop(engine_.context, code);
    if (!em_) return kFaultServer;
    zrem__stop(em_, code);
    return 0;
}

int KTCoreCtrlRPCService__list(IKTSVCNode* node, IKTCoreManager* manager,
                               IKTSVCMultiplex* multiplexer, KTCoreCtrlRPCServiceMaker make,
                               IKTIter** out) {
    if (!out) return ZR_EINVAL;
    *out = nullptr;
    if (!node) return ZR_EINVAL;
    KTRef<IKTIter> services;
    int rc = node->newServicesIterator(services.put());
    if (rc != 0) return rc;
    KTRef<KTListIterator> list(
        new (std::nothrow) KTListIterator(nullptr, KTTYPE_IID_IKTRPCSERIALIZABLE, 0, "service"));
    if (!list) return ZR_ENOMEM;
    for (;;) {
        unsigned tag = KTTYPE_IID_IKTEXPORTEDSERVICE;
        void* value = nullptr;
        // The tag tells the iterator which interface is wanted, and it is set anew in each round
        // because the call may overwrite it. Any non-zero code ends the list, so an iteration
        // error looks the same as the end.
        if (services->getNext(&tag, &value) != 0) break;
        KTRef<IKTExportedService> service(static_cast<IKTExportedService*>(value));
        if (!service) continue;
        KTRef<IKTPluggedVFSData> folder;
        // A service without a managed folder leaves this reference empty. It is still listed, only
        // without "mountpoint".
        if (manager && service->getID()) manager->findById(folder.put(), service->getID());
        KTRef<KTCoreCtrlRPCService> entry(make ? make(multiplexer, service.get(), folder.get())
                                               : new (std::nothrow) KTCoreCtrlRPCService(
                                                     multiplexer, service.get(), folder.get()));
        // One record that cannot be made fails the whole call: the partial list is released and
        // *out stays null, so a caller does not take a short list for a complete one.
        if (!entry) return ZR_ENOMEM;
        list->append(entry->obj());
    }
    *out = static_cast<IKTIter*>(list.release());
    return 0;
}

int KTCoreCtrlRPC__new(KTCoreCtrlRPC** out, zrem_s* em, IKTHTTPServer* http,
                       IKTCoreManager* manager, IKTSVCMultiplex* multiplexer, IKTSVCNode* node,
                       const KTCoreCtrlRPCEngine& engine, const KTCoreCtrlRPCSettings& settings) {
    if (!out) return ZR_EINVAL;
    *out = nullptr;
    if (!http) return ZR_EINVAL;
    KTRef<KTCoreCtrlRPC> control(new (std::nothrow) KTCoreCtrlRPC());
    KTRef<KTCoreCtrlRPCACL> acl(new (std::nothrow) KTCoreCtrlRPCACL());
    if (!control || !acl) return ZR_ENOMEM;
    control->em_ = em;
    control->engine_ = engine;
    // The caller's pointer is dropped from the copied struct, so later code reaches the store
    // through the counted reference alone.
    control->engine_.store = nullptr;  // held by store_
    control->store_ = KTRef<KTProperties>::retain(engine.store);
    control->http_ = KTRef<IKTHTTPServer>::retain(http);
    control->manager_ = KTRef<IKTCoreManager>::retain(manager);
    control->multiplexer_ = KTRef<IKTSVCMultiplex>::retain(multiplexer);
    control->node_ = KTRef<IKTSVCNode>::retain(node);
    control->setSettings(settings);
    KTRef<KTRPCServer> server;
    int rc = KTRPCServer__new(server.put(), KTCoreCtrlRPC__methods, acl.get());
    if (rc != 0) return rc;
    // The context is set before the handler is registered, because a call may arrive as soon as
    // registration succeeds and run needs to find the control.
    server->setContextObject(control->obj());
    control->server_ = server;
    rc = http->registerHandler(KTCORECTRLRPC_PATH, server.get());
    if (rc != 0) {
        zrlog__print(kTag, ZRLOG_ERROR, "Cannot bind the control RPC at '%s': %d\n",
                     KTCORECTRLRPC_PATH, rc);
        // bound_ is still false at this point, so this releases the server and clears its context
        // without unregistering a handler that was not installed.
        control->shutdown();
        return rc;
    }
    control->bound_ = true;
    *out = control.release();
    return 0;
}

// Returns 1 for a name of letters, digits, ".", "_" and "-", and 0 for null, empty, "." and "..".
// Slashes, colons and "@" are thereby excluded, so the name cannot add a path, port or user part
// to the URLs that connect builds from it.
int KTCoreCtrlRPC__isValidPipeName(const char* name) {
    if (isEmpty(name) || !strcmp(name, ".") || !strcmp(name, "..")) return 0;
    size_t n = 0;
    for (const char* p = name; *p; ++p, ++n) {
        const char c = *p;
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        // The count n is the index of the present character, so a name of exactly
        // KTCORECTRLRPC_PIPE_NAME_MAX characters passes and the next character fails it.
        if (!ok || n >= KTCORECTRLRPC_PIPE_NAME_MAX) return 0;
    }
    return 1;
}

// ---- KTCoreCtrlRPCACL -------------------------------------------------------------------------

int KTCoreCtrlRPCACL::getifc(unsigned iid, void** out) {
    if (iid == KTTYPE_IID_IKTOBJ || iid == KTTYPE_IID_IKTRPCACL)
        return KTObj__answer(static_cast<IKTRPCACL*>(this), out);
    return ZR_ENOENT;
}

int KTCoreCtrlRPCACL::admitsPeer(IKTRPCContext* context) {
    if (!context) return 0;
    // The one admission rule without a validator: no valtoken opens the engine's controls.
    KTRPCAccess access;
    // After a shutdown there is no control to ask, and the trusted subnet keeps the default of
    // KTRPCAccess.
    if (auto control = controlOf(context))
        access.trustedSubnet = control->objects().settings.trustedSubnet;
    return KTRPC__admitPeer(context->getClient(), access);
}

int KTCoreCtrlRPCACL::check(const KTRPCMethod_s*, IKTRPCContext* context, IKTRPCEnvelope*,
                            IKTRPCEnvelope*) {
    // A call without a context has no peer to judge, so it is refused before anything is read from
    // it.
    if (!context) return kFaultRefused;
    if (admitsPeer(context)) return 0;
    zrsockaddr_s peer{};
    int length = ZRSOCKADDR_LEN;
    char text[32] = "";
    // The address is needed just for the log line. If it cannot be read, the text stays empty and
    // the refusal stands.
    if (context->getPeerAddress(&peer, &length) == 0)
        zrsocket_addrtostr(&peer, 0, text, sizeof text);
    zrlog__print(kTag, ZRLOG_WARNING, "Access denied to remote host '%s'\n", text);
    return kFaultRefused;
}

// ---- KTCoreCtrlRPCService ---------------------------------------------------------------------

namespace {
// Each value is the position of its field in kServiceFields and the index into values_ and
// present_, so the two lists must keep the same order. For example, kMountPoint is 13 and
// "mountpoint" is the fourteenth entry.
enum {
    kDeviceId,
    kServiceId,
    kClass,
    kType,
    kName,
    // Not called kVersion because that name is already taken by the version constant in this
    // file's unnamed namespace.
    kVersionField,
    kOnline,
    kMessages,
    kApiUrl,
    kSpace,
    kReadOnly,
    kFlags,
    kOnLan,
    kMountPoint,
};
const KTRPCField kServiceFields[] = {
    {"deviceid", KTTYPE_STRING}, {"serviceid", KTTYPE_STRING},  {"sclass", KTTYPE_STRING},
    {"type", KTTYPE_STRING},     {"name", KTTYPE_STRING},       {"version", KTTYPE_STRING},
    {"online", KTTYPE_STRING},   {"msgpending", KTTYPE_STRING}, {"apiurl", KTTYPE_STRING},
    {"space", KTTYPE_STRING},    {"readonly", KTTYPE_STRING},   {"flags", KTTYPE_STRING},
    {"onlan", KTTYPE_STRING},    {"mountpoint", KTTYPE_STRING}, {nullptr, 0},
};
}  // namespace

namespace {
KTRef<IKTSVCMultiplex> multiplexerOf(KTCoreCtrlRPC* control) {
    if (!control) return KTRef<IKTSVCMultiplex>();
    return control->objects().multiplexer;
}
}  // namespace

KTCoreCtrlRPCService::KTCoreCtrlRPCService(KTCoreCtrlRPC* control, IKTExportedService* service,
                                           IKTPluggedVFSData* folder)
    : KTCoreCtrlRPCService(multiplexerOf(control).get(), service, folder) {}

KTCoreCtrlRPCService::KTCoreCtrlRPCService(IKTSVCMultiplex* multiplexer,
                                           IKTExportedService* service, IKTPluggedVFSData* folder) {
    KTRef<IKTExportedService> details = KTRef<IKTExportedService>::retain(service);
    // A service given by the caller takes precedence. When only the folder is known, as in
    // addService, its details are fetched through the folder's mux entry; if that fails too, the
    // record keeps "online", "onlan" and whatever the folder and multiplexer provide.
    if (!details && folder) {
        KTRef<IKTSVCMuxService> entry;
        if (folder->getService(entry.put()) == 0 && entry) entry->getDetails(details.put());
    }
    if (!folder)
        zrlog__print("CTRLSVC", ZRLOG_WARNING,
                     "Service doesn't have a pluggedvfsdata interface!\n");
    // A null text leaves its field absent, while "" makes it present but empty. The text is copied
    // into values_, so the temporary strings made from numbers below may be passed in.
    auto set = [this](int index, const char* text) {
        if (!text) return;
        values_[index] = text;
        present_[index] = true;
    };
    if (multiplexer) set(kDeviceId, multiplexer->getDeviceIDText());
    if (details) {
        set(kServiceId, details->getID());
        set(kClass, std::to_string(details->getServiceClass()).c_str());
        set(kType, details->getType());
        set(kName, details->getName());
        set(kVersionField, details->getVersion());
        set(kMessages, std::to_string(details->getMessageCount()).c_str());
        set(kApiUrl, details->getAPIPath());
    }
    set(kOnline, "1");
    set(kOnLan, "1");
    // "space", "readonly" and "flags" are declared in kServiceFields but not filled in here, so
    // getRPCFieldText treats them as absent.
    if (folder) set(kMountPoint, folder->getPath());
}

int KTCoreCtrlRPCService::getifc(unsigned iid, void** out) {
    if (iid == KTTYPE_IID_IKTOBJ || iid == KTTYPE_IID_IKTRPCSERIALIZABLE)
        return KTObj__answer(static_cast<IKTRPCSerializable*>(this), out);
    return ZR_ENOENT;
}

const KTRPCField* KTCoreCtrlRPCService::getRPCFields(IKTRPCPath*) {
    return kServiceFields;
}

int KTCoreCtrlRPCService::getRPCFieldText(int index, char* buffer, int size) {
    // An index out of range and an absent field both give 0 and leave the buffer untouched. The
    // range test must come first, since present_ is read with the same index.
    if (index < 0 || index >= kFieldCount || !present_[index]) return 0;
    return KTStr__copyOut(buffer, size, values_[index].c_str(), int(values_[index].size()));
}
