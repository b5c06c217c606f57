// ktpf_advfeature: advertised features (log tag "ADVFEAT"): feature factories that exist only so
//   that a feature name shows in the multiplexer's feature lists and on every exported service.
//   Their features do nothing but accept the provisioning command "setProvFlags".
// Threads: any thread; a feature's state word is atomic.
// Ownership: KTPFAdvertisedFeature__registerAll leaves each factory to the multiplexer (the
//   registration holds its reference). A feature holds its service entry and the entry's
//   settings store until its last dnref.
// Errors: deviceCommand answers 602 (KTFAULT_NOT_IMPLEMENTED); serviceCommand answers 806
//   (KTFAULT_NOT_AVAILABLE) while inactive or without "command", 0 for "setProvFlags" and 602
//   (KTFAULT_NOT_IMPLEMENTED) for anything else; setActive -6 (ZR_EINVAL) when the feature did not
//   end up active.
// Why the names come in as a value: the composition root reads "advertise_features" (stored by
//   the control RPC's notifyDeviceState) and hands it in; this module never reads the store.
#pragma once

#include <atomic>
#include <cstdint>

#include "client/ktcore/ktsvc_plex.h"
#include "core/ktproperties.h"

enum { KTPFADVFEATURE_NAMES_MAX = 1024 };  // characters of "advertise_features" used

class KTPFAdvertisedFeatureFactory : public KTObjImpl<IKTSVCFeatureFactory> {
  public:
    KTPFAdvertisedFeatureFactory() = default;
    int getifc(unsigned iid, void** out) override;  // IKTObj only, else -3 (ZR_ENOENT)
    int supportsService(IKTSVCMuxService*) override { return 0; }
    int createFeature(IKTSVCFeature** out, const KTSVCFeatureFactoryRecord* record,
                      IKTSVCMuxService* entry) override;
    int deviceCommand(const KTRPCMethod_s* method, IKTRPCContext* context, IKTRPCEnvelope* args,
                      IKTRPCEnvelope* result) override;

  private:
    ~KTPFAdvertisedFeatureFactory() override = default;
};

class KTPFAdvertisedFeature : public KTSVCFeatureBase {
  public:
    // Takes a reference on the entry (may be null) and on its settings store when it has one.
    // Starts enabled, active and user-switchable (7); a change of the active bit is logged.
    explicit KTPFAdvertisedFeature(IKTSVCMuxService* entry);
    int getifc(unsigned iid, void** out) override;  // IKTObj only, else -3 (ZR_ENOENT)
    int setActive(int on) override;
    int serviceCommand(const KTRPCMethod_s* method, IKTRPCContext* context, IKTRPCEnvelope* args,
                       IKTRPCEnvelope* result) override;

  private:
    ~KTPFAdvertisedFeature() override;
    void onActiveChanged(bool active) override;
    KTRef<IKTSVCMuxService> entry_;
    KTRef<KTProperties> settings_;
};

// The answer of a factory that has no device commands: logs " -- DEVICE COMMAND -- " under
// `tag` (level 8) and answers 602 (KTFAULT_NOT_IMPLEMENTED).
int KTPFFeatureFactory__noDeviceCommand(const char* tag);

// Registers one factory per name of `names` (the "advertise_features" value, comma-separated;
// null or empty registers nothing; empty names are skipped) on `multiplexer` with flags 0,
// logging "ADVERTISING FEATURE: %s" for each. 0; -6 (ZR_EINVAL) without a multiplexer when there
// are names. A name the multiplexer refuses is logged and skipped.
int KTPFAdvertisedFeature__registerAll(IKTSVCMultiplex* multiplexer, const char* names);
// The engine's tear-down hook: the factories stay with the multiplexer until it shuts down. 0.
int KTPFAdvertisedFeature__shutdown(IKTSVCMultiplex* multiplexer);
