// The service manager's device-wide part: the feature-pack request, provisioning flags handed to
// features, status events, the device commands of the factory "manager", disk events for the
// long-poll clients and the "eject" service command.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "client/ktcore/ktcore_diag.h"
#include "client/ktcore/ktcoremgr.h"
#include "core/ktfault.h"
#include "core/ktmap.h"
#include "core/ktrpcgeneric.h"
#include "core/ktstr.h"
#include "net/ktrpcevtsrv.h"
#include "runtime/zrerror.h"
#include "runtime/zrlog.h"
#include "runtime/zrwin32.h"
#include "vfs/ktvfsadapter.h"

namespace {

// Handles the manager's work that concerns the device as a whole rather than one shared folder.
// RPC commands enter through deviceCommand and service-node events through onServiceEvent; both
// can lead to setProvisioningFlags, which stores the flags and passes them to the features of each
// exported service. Changes of the node's flags end in postStatus, while disk events go from
// onEvent to the long-poll server. For the tables, flags and settings the pattern is to copy
// values or take references under mutex_, release it, and then call features, the event bus or the
// RPC helper.
const char kTag[] = "KTPMGR";
const char kPackTag[] = "PLUGMGR";

// RPC answers of the device commands.
enum { kBadArgument = KTFAULT_INVALID_ARGUMENT, kUnknownCommand = KTFAULT_NOT_IMPLEMENTED };

// What "resetSettings" deletes, in this order.
const char* const kResetKeys[] = {
    "devicename",    "xcode.stream",         "xcode.thumbnail", "xcode.metadata",
    "xcode.quality", "xcode2.targetbitrate", "upnpms.mode",     "dropbear.isenabled",
};

// Logs and returns, so a caller must handle the failure itself: sendProvFlags gives up, while
// onEvent carries on without a device id. The line argument is printed as passed, for example
// "ktcore_mgr:2467 VERIFY(...) failed!".
void softCheckFailed(int line, const char* what) {
    zrlog__print(kTag, ZRLOG_ERROR, "%s:%d VERIFY(%s) failed!\n", "ktcore_mgr", line, what);
}

// A null value deletes the key; an empty string would be a value of its own.
void deleteKeys(KTProperties* store) {
    for (const char* key : kResetKeys) store->setString(key, nullptr);
}

// A string argument as a new string object, or null for none.
KTRef<KTStrHeap> stringObject(const char* text) {
    // Null stays a null reference instead of becoming an empty string, so receivers can tell a
    // missing id from an empty one.
    if (!text) return {};
    return KTRef<KTStrHeap>(new KTStrHeap(text));
}

}  // namespace

// ---- feature pack -----------------------------------------------------------------------------

void KTCoreManager::checkFeaturePack() {
    // The settings are copied because setSettings can replace them on another thread, and the file
    // check and the RPC call below should not run under the mutex.
    KTCoreManagerSettings settings;
    {
        ZRMutexLock lock(mutex_);
        settings = settings_;
    }
    std::string folder = settings.installdir;
    if (folder.empty()) {
        std::error_code ec;
        folder = std::filesystem::current_path(ec).string();
    }
    std::string file = folder;
    // Adds a slash only where one is lacking: both "/opt/kt" and "/opt/kt/" give "/opt/kt/" plus
    // the marker name. The empty() test must come first, since back() on an empty string is
    // undefined and current_path yields an empty path when it fails.
    if (file.empty() || file.back() != '/') file += '/';
    file += KTCOREMGR_FEATURE_PACK;
    zrfile_stat_s st;
    if (zrfile__statMs(file.c_str(), &st) == 0) {
        zrlog__print(kPackTag, ZRLOG_INFO, "->    PATH [%s] already exists...\n", file.c_str());
        return;
    }
    zrlog__print(kPackTag, ZRLOG_INFO, "->    PATH [%s] not present -- downloading...\n",
                 file.c_str());
    KTRef<KTRPCGeneric> rpc(new (std::nothrow)
                                KTRPCGeneric(settings.helperURL.c_str(), 0, nullptr, nullptr, 0));
    if (!rpc) return;
    // The answer is not examined: the next start asks again while the pack is missing.
    int rc =
        KTRPCGeneric__call(rpc.get(), "downloadFeaturePack", "installdir", folder.c_str(), nullptr);
    if (rc != 0)
        zrlog__print(kPackTag, ZRLOG_INFO,
                     "downloadFeaturePack: kthelper not reached or refused: %d (%s)\n", rc,
                     zrerror__name(rc));
}

// ---- provisioning flags -----------------------------------------------------------------------

void KTCoreManager::sendProvFlags(IKTSVCMuxService* service, uint32_t flags) {
    if (!service) return;
    char text[16];
    snprintf(text, sizeof text, "%u", flags);
    KTRef<KTSVCMultiplex> mux;
    if (KTSVCMultiplex__getInstance(mux.put()) != 0) {
        softCheckFailed(2467, "KTSVCMultiplex__getInstance(&mux)==0");
        return;
    }
    KTRef<IKTIter> names;
    if (mux->listFeatureFactories(names.put(), nullptr) != 0 || !names) return;
    unsigned type = KTTYPE_IID_IKTSTR;
    void* value = nullptr;
    for (; names->getNext(&type, &value) == 0 && value; type = KTTYPE_IID_IKTSTR, value = nullptr) {
        KTRef<IKTStr> name(static_cast<IKTStr*>(value));
        const char* feature = name->getString();
        if (!feature) continue;
        zrlog__print(kTag, ZRLOG_VERBOSE, "Checking for feature: %s\n", feature);
        KTRef<IKTSVCFeature> found;
        if (service->getFeature(feature, found.put(), nullptr) != 0 || !found) continue;
        zrlog__print(kTag, ZRLOG_VERBOSE, "Found feature: %s\n", feature);
        KTRef<KTRPCEnvelope> args, result;
        if (KTRPCEnvelope__new(args.put()) != 0 || KTRPCEnvelope__new(result.put()) != 0) return;
        args->setString("feature", feature);
        args->setString("command", "setProvFlags");
        args->setString("provflags", text);
        if (found->serviceCommand(nullptr, nullptr, args.get(), result.get()) == 0)
            zrlog__print(kTag, ZRLOG_VERBOSE, "Sent feature command: %s!\n", feature);
        else
            zrlog__print(kTag, ZRLOG_WARNING, "Feature command failed: %s\n", feature);
    }
}

std::vector<KTRef<IKTSVCMuxService>> KTCoreManager::exportedServices() {
    std::vector<KTRef<IKTSVCMuxService>> services;
    ZRMutexLock lock(mutex_);
    for (auto& [id, record] : byId_) {
        KTRef<IKTSVCMuxService> service;
        if (record->getService(service.put()) == 0) services.push_back(std::move(service));
    }
    return services;
}

void KTCoreManager::setProvisioningFlags(uint32_t flags) {
    {
        ZRMutexLock lock(mutex_);
        provisioningFlags_ = flags;
    }
    // Features are told outside the mutex: a feature may call back into the manager.
    for (auto& service : exportedServices()) sendProvFlags(service.get(), flags);
}

// ---- status events ----------------------------------------------------------------------------

int KTCoreManager::postStatus(int code, const char* text) {
    KTRef<IKTSVCNode> node;
    KTRef<IKTSVCMultiplex> mux;
    {
        ZRMutexLock lock(mutex_);
        node = node_;
        mux = mux_;
    }
    KTRef<KTMap> map(KTMap__new(nullptr, 0, 0, nullptr));
    if (!map) return ZR_ENOMEM;
    char number[16];
    snprintf(number, sizeof number, "%d", code);
    map->setStringAtKey("errcode", number, 0);
    map->setStringAtKey("message", text ? text : code == 0 ? "Status Update" : zrstrerror(code), 0);
    if (node) map->setAtKey("svcnode", KTTYPE_IID_IKTOBJ, static_cast<IKTObj*>(node.get()), 0);
    map->setAtKey("plugmgr", KTTYPE_IID_IKTOBJ, obj(), 0);
    if (mux) {
        map->setAtKey("svcplex", KTTYPE_IID_IKTOBJ, static_cast<IKTObj*>(mux.get()), 0);
        map->setStringAtKey("deviceid", mux->getDeviceIDText(), 0);
    }
    // Without a service node the engine cannot be reached from the cloud: no URL, no node
    // flags, and the status reads as not enabled.
    if (node) {
        KTRef<IKTURL> url(node->getURL(0));
        KTRef<IKTStr> urlText;
        if (url) urlText.reset(url->toStringObject());
        if (urlText && urlText->getString() && *urlText->getString())
            map->setAtKey("svcurl", KTTYPE_IID_IKTSTR, urlText.get(), 0);
        const uint32_t flags = node->getFlags();
        char hex[16];
        snprintf(hex, sizeof hex, "0x%x", flags);
        map->setStringAtKey("svcflags", hex, 0);
        map->setStringAtKey("enabled", (flags & KTSVCNODE_OFFLINE) ? "0" : "1", 0);
    } else {
        map->setStringAtKey("enabled", "0", 0);
    }
    KTEvent__post(0, code == 0 ? &KTEVENT_TOPIC_STATUS_CHANGE : &KTEVENT_TOPIC_STATUS_ERROR,
                  map->obj(), nullptr);
    return 0;
}

int KTCoreManager::onServiceEvent(KTPKTMessage* message, const KTSVCTableEntry*, int code) {
    if (code == KTSVCNODE_EVENT_PROVFLAGS && message)
        setProvisioningFlags(uint32_t(message->getSInt(0)));
    KTRef<IKTSVCNode> node;
    {
        ZRMutexLock lock(mutex_);
        node = node_;
    }
    if (!node) return 0;
    const uint32_t flags = node->getFlags();
    bool changed;
    {
        ZRMutexLock lock(mutex_);
        changed = flags != lastNodeFlags_;
        lastNodeFlags_ = flags;
    }
    if (changed) postStatus(0, nullptr);
    return 0;
}

// ---- disk events ------------------------------------------------------------------------------

int KTCoreManager::onEvent(unsigned, IKTStr* domain, IKTObj* value, IKTObj*) {
    const char* topic = domain ? domain->getString() : nullptr;
    if (!topic || (strcmp(topic, KTEVENT_TOPIC_DISK_FULL.getString()) != 0 &&
                   strcmp(topic, KTEVENT_TOPIC_DISK_ERROR.getString()) != 0))
        return 0;
    KTRef<KTStrHeap> deviceId;
    KTRef<KTSVCMultiplex> mux;
    if (KTSVCMultiplex__getInstance(mux.put()) != 0)
        softCheckFailed(2283, "KTSVCMultiplex__getInstance(&mux)==0");
    else
        deviceId = stringObject(mux->getDeviceIDText());
    KTRef<IKTStr> diskId;
    if (value) diskId.query(value, KTTYPE_IID_IKTSTR);
    KTRPCEventServer__post(deviceId.get(), diskId.get(), domain, nullptr);
    return 0;
}

// ---- commands ---------------------------------------------------------------------------------

int KTCoreManager::handleServiceCommand(const char*, const char* command, const KTRPCMethod_s*,
                                        IKTRPCContext*, IKTRPCEnvelope*, IKTRPCEnvelope*) {
    if (!command || strcmp(command, "eject") != 0) return ZR_EUNSUPP;
    // Only a disk of a hot-plug source can be ejected; folder records have none and this
    // platform has no hot-plug source, so there is nothing to eject.
    return 0;
}

int KTCoreManager::supportsService(IKTSVCMuxService*) {
    return ZR_EUNSUPP;
}

int KTCoreManager::createFeature(IKTSVCFeature** out, const KTSVCFeatureFactoryRecord*,
                                 IKTSVCMuxService*) {
    if (out) *out = nullptr;
    return ZR_EUNSUPP;
}

int KTCoreManager::commandResetSettings() {
    KTRef<KTProperties> engine;
    KTProperties__getInstance(engine.put());
    std::vector<KTRef<KTPluggedVFSData>> records;
    KTCore__beginConfigWrite();
    if (engine) deleteKeys(engine.get());
    {
        ZRMutexLock lock(mutex_);
        for (auto& [id, record] : byId_) records.push_back(KTRef<KTPluggedVFSData>::retain(record));
    }
    for (auto& record : records) {
        if (!record->vfs()) continue;
        KTRef<KTProperties> own(record->vfs()->getVFSProperties());
        if (own && own.get() != engine.get()) deleteKeys(own.get());
    }
    KTCore__endConfigWrite();
    records.clear();
    KTEvent__post(0, &KTEVENT_TOPIC_SETTINGS_RESET, nullptr, obj());
    return 0;
}

int KTCoreManager::commandNotifyReg(IKTRPCEnvelope* args) {
    const char* valtoken = args->getArgument("valtoken");
    const char* deviceId = args->getArgument("deviceid");
    const char* userId = args->getArgument("userid");
    const char* email = args->getArgument("email");
    KTRef<KTMap> user;
    if (valtoken && *valtoken && userId && *userId) {
        KTRef<KTStrHeap> token(new KTStrHeap(valtoken));
        KTEvent__post(0, &KTEVENT_TOPIC_REGISTERED, token->obj(), nullptr);
        user.reset(KTMap__new("user", 0, 0, nullptr));
        if (user) {
            user->setStringAtKey("userid", userId, 0);
            if (email) user->setStringAtKey("email", email, 0);
        }
    }
    KTRef<KTStrHeap> device = stringObject(deviceId);
    KTRPCEventServer__post(device.get(), nullptr, &KTEVENT_TOPIC_STATUS_OWNER,
                           user ? user->obj() : nullptr);
    return 0;
}

int KTCoreManager::deviceCommand(const KTRPCMethod_s*, IKTRPCContext*, IKTRPCEnvelope* args,
                                 IKTRPCEnvelope*) {
    const char* command = args ? args->getArgument("command") : nullptr;
    if (!command) return kUnknownCommand;
    if (strcmp(command, "getStatus") == 0 || strcmp(command, "setEnabled") == 0) return 0;
    if (strcmp(command, "setProvFlags") == 0) {
        const char* text = args->getArgument("provflags");
        char* end = nullptr;
        errno = 0;
        const long long value = text ? strtoll(text, &end, 10) : 0;
        if (!text || !*text || *end || errno || value < INT32_MIN || value > UINT32_MAX) {
            zrlog__print(kTag, ZRLOG_WARNING, "setProvFlags: not a 32-bit number: '%s'\n",
                         text ? text : "");
            return kBadArgument;
        }
        setProvisioningFlags(uint32_t(value));
        return 0;
    }
    if (strcmp(command, "resetSettings") == 0) return commandResetSettings();
    if (strcmp(command, "notifyreg") == 0) return commandNotifyReg(args);
    return kUnknownCommand;
}

// ---- disks and plug-ins -----------------------------------------------------------------------

int KTCoreManager::listDisks(KTCoreDiskEntry* entries, int capacity) {
    if (capacity < 0 || (capacity > 0 && !entries)) return ZR_EINVAL;
    // Disks come only from a hot-plug source, and this platform has none: folder records are
    // not disks, so there is nothing to list.
    return 0;
}

int KTCoreManager::addPluginService(IKTObj* plugin) {
    KTRef<IKTMetaVFSService> service;
    if (!plugin || service.query(plugin, KTTYPE_IID_IKTMETAVFSSERVICE) != 0 || !service->getId())
        return ZR_EINVAL;
    if (!mux_) return ZR_EBADSTATE;
    char id[KTCOREMGR_ID_FIELD];
    KTStr__copyOut(id, sizeof id, service->getId(), -1);
    // The plug-in's VFS speaks the new generation; the multiplexer serves the old one.
    KTRef<IKTVFS2> served;
    KTRef<KTVFSBaseAdapter> vfs;
    if (service->getVFS(served.put()) == 0 && served)
        KTVFSBaseAdapter__new(vfs.put(), served.get());
    KTRef<IKTSVCMuxService> exported;
    if (vfs)
        mux_->exportVFSService(exported.put(), service->getType(), id, service->getName(),
                               static_cast<IKTVFS*>(vfs.get()), nullptr);
    KTRef<KTPluggedVFSData> record(new KTPluggedVFSData(
        id, exported.get(), exported ? static_cast<IKTVFS*>(vfs.get()) : nullptr, nullptr,
        service->getName()));
    if (!exported) {
        int rc = mux_->exportService(exported.put(), static_cast<IKTSVC*>(record.get()));
        if (!exported) {
            zrlog__print(kTag, ZRLOG_WARNING, "Failed to export plug-in service: %s: %d\n", id, rc);
            return rc != 0 ? rc : ZR_EFAULT;
        }
        record->setService(exported.get());
    }
    zrlog__print(kTag, ZRLOG_INFO, "Plug-in service exported: [%s] '%s'\n", id,
                 service->getName() ? service->getName() : "");
    ZRMutexLock lock(mutex_);
    // A plug-in has no folder: it lives in the id table only, and is never saved as a share.
    KTPluggedVFSData* held = record.release();
    byId_[held->getId()] = held;
    return 0;
}
