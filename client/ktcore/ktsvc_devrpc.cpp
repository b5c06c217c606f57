// The device control RPC: version, upgrade check, feature factories and their commands, device
// name.
#include "client/ktcore/ktsvc_devrpc.h"

#include <cstring>

#include "client/ktcore/ktcore_diag.h"
#include "core/ktproperties.h"
#include "runtime/zrerror.h"
#include "runtime/zrlog.h"

namespace {

const char kTag[] = "SVCMUX";

// RPC answers.
enum {
    kNoFeature = KTFAULT_NOT_IMPLEMENTED,
    kRefused = KTFAULT_NOT_AUTHORIZED,
    kNoService = KTFAULT_NO_SERVICE
};

// Finds the multiplexer that KTSVCDeviceRPC__new attached to the server. The result is null
// without a context or when the server object is of another class, so callers must test it. It
// holds its own reference, because the one in "object" ends with this function.
KTRef<KTSVCMultiplex> muxOf(IKTRPCContext* context) {
    KTRef<IKTObj> object(context ? context->getServerObject() : nullptr);
    return KTRef<KTSVCMultiplex>::retain(dynamic_cast<KTSVCMultiplex*>(object.get()));
}

// The one admission rule, and only the owner passes: another user's valtoken is refused too.
class DeviceACL : public KTObjImpl<IKTRPCACL> {
  public:
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ || iid == KTTYPE_IID_IKTRPCACL)
            return KTObj__answer(static_cast<IKTRPCACL*>(this), out);
        return ZR_ENOENT;
    }
    int check(const KTRPCMethod_s* method, IKTRPCContext* context, IKTRPCEnvelope* request,
              IKTRPCEnvelope*) override {
        KTRef<KTSVCMultiplex> mux = muxOf(context);
        // Without the multiplexer there are no settings to judge the caller by, so the call is
        // refused.
        if (!mux) return kRefused;
        const int verdict = KTRPC__admit(context->getClient(), context->getRequest(),
                                         request->getArgument("valtoken"),
                                         mux->getSettings().fileApi, method->name);
        if (verdict == KTRPC_ADMIT_OWNER) return 0;
        // A known user who is not the owner gets the same refusal as a stranger, but leaves a
        // warning in the log.
        if (verdict == KTRPC_ADMIT_USER)
            zrlog__print(kTag, ZRLOG_WARNING, "Refused '%s': caller is not the device's owner\n",
                         method->name);
        return kRefused;
    }
    // Looks only at the client and the file API settings; no valtoken or method takes part.
    // Without a multiplexer the answer is 0.
    int admitsPeer(IKTRPCContext* context) override {
        KTRef<KTSVCMultiplex> mux = muxOf(context);
        return mux ? KTRPC__admitPeer(context->getClient(), mux->getSettings().fileApi) : 0;
    }
};

// Only the first character counts: with "1Tt" both "1" and "true" pass and "yes" does not. The
// test for empty text is needed because strchr also finds the terminating zero.
bool startsTrue(const char* text, const char* letters) {
    return text && *text && strchr(letters, *text);
}

int methodGetVersion(const KTRPCMethod_s*, IKTRPCContext*, IKTRPCEnvelope*,
                     IKTRPCEnvelope* result) {
    result->setString("version", "WIN32 RARAZUV - 4.5.5.26");
    result->setString("builddate", "Feb 11 2015 15:07:09");
    return 0;
}

// Always answers that no upgrade is available; the reason tells why. The tests run in order, so
// the "skipupgrade" setting (32) hides a missing multiplexer (16). Works without a multiplexer,
// unlike the feature methods.
int methodCheckUpgrade(const KTRPCMethod_s*, IKTRPCContext* context, IKTRPCEnvelope* args,
                       IKTRPCEnvelope* result) {
    const bool perform = startsTrue(args->getArgument("perform"), "1Tt");
    int reason;
    KTRef<KTProperties> store;
    char skip[16] = "";
    if (KTProperties__getInstance(store.put()) == 0 &&
        store->getString("skipupgrade", skip, sizeof skip) > 0 && skip[0] == '1') {
        reason = 32;
    } else if (KTRef<KTSVCMultiplex> mux = muxOf(context); !mux) {
        reason = 16;
    } else {
        KTRef<IKTObj> host;
        // The engine gives the multiplexer no upgrade host; a host's check face is not part of
        // this build, so a host given all the same answers "not implemented".
        const int answer = mux->getUpgradeTimerHost(host.put()) != 0 ? ZR_ENOENT : ZR_ENOTIMPL;
        // Error codes are negative and the reason is reported as a positive number: ZR_ENOENT, -3,
        // becomes "3".
        reason = -answer;
    }
    char text[16];
    snprintf(text, sizeof text, "%d", reason);
    result->setString("available", "0");
    result->setString("reason", text);
    // Only a caller who asked to perform the upgrade is told about progress.
    if (perform) result->setString("progressing", "0");
    return 0;
}

void writeState(IKTRPCEnvelope* result, uint32_t state) {
    result->setString("enabled", (state & KTSVCFEATURE_ENABLED) ? "1" : "0");
    result->setString("active", (state & KTSVCFEATURE_ACTIVE) ? "1" : "0");
    result->setString("userctrl", (state & KTSVCFEATURE_USERCTRL) ? "1" : "0");
}

// Routes a command to a feature. Without a service it goes to the feature's factory as a device
// command; with one, to that service's feature. State queries and switching are handled here, and
// all other commands reach the feature's serviceCommand with the arguments unchanged.
int methodFeatureCommand(const KTRPCMethod_s* method, IKTRPCContext* context, IKTRPCEnvelope* args,
                         IKTRPCEnvelope* result) {
    KTRef<KTSVCMultiplex> mux = muxOf(context);
    if (!mux) return kNoFeature;
    const char* serviceId = args->getArgument("serviceid");
    const char* name = args->getArgument("feature");
    const char* command = args->getArgument("command");
    // An empty service id counts as none.
    if (!serviceId || !*serviceId) {
        KTRef<IKTSVCFeatureFactory> factory;
        if (mux->getFeatureFactory(name, factory.put(), context->getCaller()) != 0)
            return kNoFeature;
        return factory->deviceCommand(method, context, args, result);
    }
    KTRef<IKTSVCMuxService> service;
    if (mux->getService(service.put(), serviceId) != 0) return kNoService;
    KTRef<IKTSVCFeature> feature;
    if (service->getFeature(name, feature.put(), context->getCaller()) != 0 || !feature)
        return kNoFeature;
    // Must come before the comparisons below, since strcmp cannot take null.
    if (!command) return feature->serviceCommand(method, context, args, result);
    if (strcmp(command, "getstate") == 0) {
        writeState(result, feature->getState());
        return 0;
    }
    const bool activate = strcmp(command, "activate") == 0;
    if (activate || strcmp(command, "deactivate") == 0) {
        // Switching needs the feature's consent, while "getstate" above does not. A feature whose
        // state is 0, such as KTShareVFSMonitor, therefore refuses both commands.
        if (!(feature->getState() & KTSVCFEATURE_USERCTRL)) return kRefused;
        const int rc = feature->setActive(activate ? 1 : 0);
        if (rc == 0) {
            // The state is read again, so the answer shows the result of the switch and not the
            // state tested before it.
            writeState(result, feature->getState());
            return 0;
        }
        // This answer from setActive means the feature does not switch that way, so it gets the
        // command itself to handle.
        if (rc == kNoFeature) return feature->serviceCommand(method, context, args, result);
        return rc;
    }
    return feature->serviceCommand(method, context, args, result);
}

int methodListFeatures(const KTRPCMethod_s*, IKTRPCContext* context, IKTRPCEnvelope*,
                       IKTRPCEnvelope* result) {
    KTRef<KTSVCMultiplex> mux = muxOf(context);
    KTRef<IKTIter> features;
    // A missing multiplexer and a failed listing give the caller the same fault.
    if (!mux || mux->listFeatureFactories(features.put(), context->getCaller()) != 0)
        return kNoFeature;
    result->setObject("features", features.get());
    return 0;
}

int methodSetDeviceName(const KTRPCMethod_s*, IKTRPCContext*, IKTRPCEnvelope* args,
                        IKTRPCEnvelope*) {
    // The store is changed between the begin and end calls. The end must run even when no store
    // could be had, so no return may be placed between them.
    KTCore__beginConfigWrite();
    KTRef<KTProperties> store;
    if (KTProperties__getInstance(store.put()) == 0)
        store->setString("devicename", args->getArgument("devicename"));
    KTCore__endConfigWrite();
    return 0;
}

constexpr uint32_t R = KTRPCARG_REQUIRED;
constexpr uint32_t H = KTRPCARG_FROMHEADER;

// Each argument table ends with an entry whose name is null; a method without arguments has just
// that entry.
const KTRPCArgument_s kNoArgs[] = {{nullptr, nullptr, 0, nullptr}};
const KTRPCArgument_s kUpgradeArgs[] = {{"deviceid", nullptr, R, nullptr},
                                        {"perform", nullptr, 0, nullptr},
                                        {nullptr, nullptr, 0, nullptr}};
// "serviceid" and "command" are optional, and methodFeatureCommand tests both for null. "feature"
// is required, so the handler passes it on untested.
const KTRPCArgument_s kFeatureArgs[] = {
    {"valtoken", nullptr, R | H, nullptr}, {"deviceid", nullptr, R, nullptr},
    {"serviceid", nullptr, 0, nullptr},    {"feature", nullptr, R, nullptr},
    {"command", nullptr, 0, nullptr},      {nullptr, nullptr, 0, nullptr}};
const KTRPCArgument_s kListArgs[] = {{"valtoken", nullptr, R | H, nullptr},
                                     {"deviceid", nullptr, R, nullptr},
                                     {nullptr, nullptr, 0, nullptr}};
const KTRPCArgument_s kNameArgs[] = {{"valtoken", nullptr, R, nullptr},
                                     {"devicename", nullptr, R, nullptr},
                                     {nullptr, nullptr, 0, nullptr}};

// Ends with an all-null row, so new methods go above it. The two methods flagged KTRPCMETHOD_NOACL
// declare no valtoken; the other three require one.
const KTRPCMethod_s kMethods[] = {
    {"getVersion", KTRPCMETHOD_NOACL, kNoArgs, methodGetVersion},
    {"checkUpgrade", KTRPCMETHOD_NOACL, kUpgradeArgs, methodCheckUpgrade},
    {"featureCommand", 0, kFeatureArgs, methodFeatureCommand},
    {"listFeatures", 0, kListArgs, methodListFeatures},
    {"setDeviceName", 0, kNameArgs, methodSetDeviceName},
    {nullptr, 0, nullptr, nullptr},
};

}  // namespace

int KTSVCDeviceRPC__new(KTRPCServer** out, KTSVCMultiplex* mux) {
    if (!out) return ZR_EINVAL;
    *out = nullptr;
    if (!mux) return ZR_EINVAL;
    KTRef<DeviceACL> acl(new DeviceACL());
    KTRef<KTRPCServer> server;
    int rc = KTRPCServer__new(server.put(), kMethods, acl.get());
    if (rc != 0) return rc;
    // The handlers and DeviceACL get the multiplexer back through muxOf, so this has to be set
    // before the server is handed out.
    server->setContextObject(static_cast<IKTSVCMultiplex*>(mux));
    *out = server.release();
    return 0;
}
