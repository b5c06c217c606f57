// ktsvcfeatureifc: the faces of the multiplexer's per-service features: a feature factory
//   (IKTSVCFeatureFactory) registered on the multiplexer under a name, the feature it makes for
//   each exported service it supports (IKTSVCFeature), and the state word every feature shares
//   (KTSVCFeatureBase).
// Threads: a feature's state may change on any thread; commands run on pool threads.
// Ownership: createFeature hands out a new reference; a record refers to its factory.
// Errors: 0 or a negative runtime code, -16 (ZR_EUNSUPP) for a service a factory does not
//   support; commands answer 0 or an RPC fault (core/ktfault.h).
// Why here, below the engine: features live in the engine and in the sync layer beneath it (the
//   folder-sync feature), and both make them for the engine's multiplexer; the multiplexer
//   itself is client/ktcore/ktsvc_plex.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/ktobj.h"
#include "core/ktrpcserver.h"
#include "vfs/ktsvcmuxifc.h"

enum {
    KTSVCMUX_NAME_FIELD = 64,  // factory and feature names, last operation texts
};

// Factory flags.
enum : uint32_t { KTSVCMUX_FACTORY_SUBDEVICES = 0x1 };
// Feature state bits.
enum : uint32_t {
    KTSVCFEATURE_ENABLED = 0x1,
    KTSVCFEATURE_ACTIVE = 0x2,
    KTSVCFEATURE_USERCTRL = 0x4,
};

class IKTSVCFeatureFactory;

// What a factory is registered as.
struct KTSVCFeatureFactoryRecord {
    char name[KTSVCMUX_NAME_FIELD];
    IKTSVCFeatureFactory* factory;  // referenced by the record
    uint32_t flags;                 // KTSVCMUX_FACTORY_*
};

// One feature of one service.
class IKTSVCFeature : public IKTObj {
  public:
    virtual uint32_t getState() = 0;  // KTSVCFEATURE_* bits
    // Changes the bits in `mask` to those of `value`. 0 or an error.
    virtual int setState(uint32_t value, uint32_t mask) = 0;
    virtual int setActive(int on) = 0;
    // A command of the feature; 0 or an RPC fault code.
    virtual int serviceCommand(const KTRPCMethod_s* method, IKTRPCContext* context,
                               IKTRPCEnvelope* args, IKTRPCEnvelope* result) = 0;
};

// The state word of a feature, shared by every kind: setState changes the bits of mask to those
// of value at once (any thread) and tells a change of the active bit to onActiveChanged.
class KTSVCFeatureBase : public KTObjImpl<IKTSVCFeature> {
  public:
    uint32_t getState() override { return state_.load(); }
    // Unchanged when mask is 0 or the masked state already equals value. The new state.
    int setState(uint32_t value, uint32_t mask) override {
        uint32_t state = state_.load();
        uint32_t next;
        do {
            if (mask == 0 || (state & mask) == value) return int(state);
            next = (state & ~mask) | (value & mask);
        } while (!state_.compare_exchange_weak(state, next));
        if ((state ^ next) & KTSVCFEATURE_ACTIVE)
            onActiveChanged((next & KTSVCFEATURE_ACTIVE) != 0);
        return int(next);
    }

  protected:
    explicit KTSVCFeatureBase(uint32_t state) : state_(state) {}
    ~KTSVCFeatureBase() override = default;
    // After the active bit changed (on the thread that changed it); the feature logs it.
    virtual void onActiveChanged(bool active) = 0;

  private:
    std::atomic<uint32_t> state_;
};

// Makes the feature of its kind for a service.
class IKTSVCFeatureFactory : public IKTObj {
  public:
    // 0 when the factory has a feature for this service, -16 otherwise.
    virtual int supportsService(IKTSVCMuxService* entry) = 0;
    // -16 for a service it does not support.
    virtual int createFeature(IKTSVCFeature** out, const KTSVCFeatureFactoryRecord* record,
                              IKTSVCMuxService* entry) = 0;
    virtual int deviceCommand(const KTRPCMethod_s* method, IKTRPCContext* context,
                              IKTRPCEnvelope* args, IKTRPCEnvelope* result) = 0;
};
