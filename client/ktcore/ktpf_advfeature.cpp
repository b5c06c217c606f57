// Advertised features: placeholder factories whose names travel in the feature lists.
#include "client/ktcore/ktpf_advfeature.h"

#include <cstring>
#include <new>
#include <string>

#include "core/ktfault.h"
#include "runtime/zrerror.h"
#include "runtime/zrlog.h"

namespace {

const char kTag[] = "ADVFEAT";

enum {
    kFaultUnknownCommand = KTFAULT_NOT_IMPLEMENTED,
    kFaultInactive = KTFAULT_NOT_AVAILABLE,
};

}  // namespace

// Answers only for IKTObj and refuses other interface ids with ZR_ENOENT.
int KTPFAdvertisedFeatureFactory::getifc(unsigned iid, void** out) {
    if (iid == KTTYPE_IID_IKTOBJ) return KTObj__answer(static_cast<IKTObj*>(this), out);
    return ZR_ENOENT;
}

// The record is ignored and the entry may be null. A failed nothrow new leaves null in *out, which
// is what the return value tests.
int KTPFAdvertisedFeatureFactory::createFeature(IKTSVCFeature** out,
                                                const KTSVCFeatureFactoryRecord*,
                                                IKTSVCMuxService* entry) {
    if (!out) return ZR_EINVAL;
    *out = new (std::nothrow) KTPFAdvertisedFeature(entry);
    return *out ? 0 : ZR_ENOMEM;
}

int KTPFFeatureFactory__noDeviceCommand(const char* tag) {
    zrlog__print(tag, ZRLOG_INFO, " -- DEVICE COMMAND -- \n");
    return kFaultUnknownCommand;
}

int KTPFAdvertisedFeatureFactory::deviceCommand(const KTRPCMethod_s*, IKTRPCContext*,
                                                IKTRPCEnvelope*, IKTRPCEnvelope*) {
    return KTPFFeatureFactory__noDeviceCommand(kTag);
}

KTPFAdvertisedFeature::KTPFAdvertisedFeature(IKTSVCMuxService* entry)
    : KTSVCFeatureBase(KTSVCFEATURE_ENABLED | KTSVCFEATURE_ACTIVE | KTSVCFEATURE_USERCTRL),
      entry_(KTRef<IKTSVCMuxService>::retain(entry)) {
    // dynamic_cast yields null for an extra object of another type, so settings_ then stays empty
    // and construction still succeeds.
    KTRef<IKTObj> extra;
    if (entry && entry->getExtraObject(extra.put()) == 0)
        settings_ = KTRef<KTProperties>::retain(dynamic_cast<KTProperties*>(extra.get()));
}

KTPFAdvertisedFeature::~KTPFAdvertisedFeature() {
    // The active bit is cleared while entry_ is still held, because the log line of
    // onActiveChanged reads the entry's id. It has to happen in this body: once the base
    // destructor runs, the override can no longer be reached.
    setState(0, KTSVCFEATURE_ACTIVE);
    settings_.reset();
    entry_.reset();
}

int KTPFAdvertisedFeature::getifc(unsigned iid, void** out) {
    if (iid == KTTYPE_IID_IKTOBJ) return KTObj__answer(static_cast<IKTObj*>(this), out);
    return ZR_ENOENT;
}

void KTPFAdvertisedFeature::onActiveChanged(bool active) {
    const char* id = entry_ && entry_->getID() ? entry_->getID() : "--";
    zrlog__print(kTag, ZRLOG_INFO,
                 active ? "Activating Advertised Feature on service [%s]\n"
                        : "Deactivating Advertised Feature on service [%s]\n",
                 id);
}

int KTPFAdvertisedFeature::setActive(int on) {
    // The second argument is the mask of the bits to change, so the enabled and user-switchable
    // bits keep their values. The answer is read back from the state word, which is why
    // setActive(0) returns ZR_EINVAL once the bit is cleared.
    setState(on ? uint32_t(KTSVCFEATURE_ACTIVE) : 0u, KTSVCFEATURE_ACTIVE);
    return (getState() & KTSVCFEATURE_ACTIVE) ? 0 : ZR_EINVAL;
}

int KTPFAdvertisedFeature::serviceCommand(const KTRPCMethod_s*, IKTRPCContext*,
                                          IKTRPCEnvelope* args, IKTRPCEnvelope*) {
    if (!(getState() & KTSVCFEATURE_ACTIVE)) {
        zrlog__print(kTag, ZRLOG_WARNING, " -- SERVICE COMMAND WHILE NOT ACTIVE -- \n");
        return kFaultInactive;
    }
    const char* command = args ? args->getArgument("command") : nullptr;
    if (!command) return kFaultInactive;
    zrlog__print(kTag, ZRLOG_VERBOSE, " -- SERVICE COMMAND: \"%s\" -- \n", command);
    // Accepted without reading any further argument or storing anything.
    if (strcmp(command, "setProvFlags") == 0) return 0;
    zrlog__print(kTag, ZRLOG_WARNING, " -- INVALID SERVICE COMMAND: \"%s\" -- \n", command);
    return kFaultUnknownCommand;
}

int KTPFAdvertisedFeature__registerAll(IKTSVCMultiplex* multiplexer, const char* names) {
    if (!names || !*names) return 0;
    if (!multiplexer) return ZR_EINVAL;
    // The copy is bounded by strnlen, so no more than KTPFADVFEATURE_NAMES_MAX characters are read
    // from names.
    const std::string all(names, strnlen(names, KTPFADVFEATURE_NAMES_MAX));
    size_t start = 0;
    // With "a,,b" (size 4), start goes 0, 2, 3 and 5, giving "a", an empty name that is skipped,
    // and "b". The <= lets a trailing comma end in one more empty name. Names are not trimmed, so
    // a space after a comma stays part of the name.
    while (start <= all.size()) {
        size_t comma = all.find(',', start);
        if (comma == std::string::npos) comma = all.size();
        const std::string name = all.substr(start, comma - start);
        start = comma + 1;
        if (name.empty()) continue;
        zrlog__print(kTag, ZRLOG_INFO, "ADVERTISING FEATURE: %s\n", name.c_str());
        // The local reference ends with each round, so a registered factory lives on through the
        // multiplexer's reference and a refused one is freed here.
        KTRef<KTPFAdvertisedFeatureFactory> factory(new (std::nothrow)
                                                        KTPFAdvertisedFeatureFactory());
        // Running out of memory ends the loop and leaves the names registered so far in place,
        // whereas a refused name below is logged and the loop goes on.
        if (!factory) return ZR_ENOMEM;
        int rc = multiplexer->registerFeatureFactory(name.c_str(), factory.get(), 0);
        if (rc != 0)
            zrlog__print(kTag, ZRLOG_WARNING, "Cannot register feature '%s': %d\n", name.c_str(),
                         rc);
    }
    return 0;
}

int KTPFAdvertisedFeature__shutdown(IKTSVCMultiplex*) {
    return 0;
}
