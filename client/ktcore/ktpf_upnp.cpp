// The feature "upnp": the switch of one folder in the media server.
#include "client/ktcore/ktpf_upnp.h"

#include <cstring>
#include <new>

#include "client/ktcore/ktpf_advfeature.h"
#include "core/ktevent.h"
#include "core/ktfault.h"
#include "core/ktproperties.h"
#include "runtime/zrerror.h"
#include "runtime/zrlog.h"

namespace {

const char kTag[] = "KTUPNPMS";
const uint32_t kInitialState = KTSVCFEATURE_ENABLED | KTSVCFEATURE_USERCTRL;

// The folder's settings store, kept as the entry's extra object; null when it has none.
KTRef<KTProperties> settingsStoreOf(IKTSVCMuxService* entry) {
    KTRef<IKTObj> extra;
    if (!entry || entry->getExtraObject(extra.put()) != 0) return {};
    return KTRef<KTProperties>::retain(dynamic_cast<KTProperties*>(extra.get()));
}

// The engine's settings store: the catalogue's (in the engine, the engine's own store), else the
// process-wide one; null when there is none.
KTRef<KTProperties> engineStoreOf(IKTVFS* vfs) {
    KTRef<KTProperties> store(vfs ? vfs->getVFSProperties() : nullptr);
    if (!store) KTProperties__getInstance(store.put());
    return store;
}

// 1 or 0 when the setting is read, -1 when it cannot be.
int readSwitch(KTProperties* store, const char* name) {
    char value[8] = "";
    if (!store || store->getString(name, value, sizeof value) < 0) return -1;
    return value[0] == '1' ? 1 : 0;
}

// The folder's wish: "upnpms.mode", else "sku-upnpms.mode", each read from the folder's own
// store (where its switch is written) and, when it is not there, from the engine's, so that the
// engine-wide value switches every folder that has not been switched by itself. -1 when neither
// can be read anywhere.
int readWish(KTProperties* own, KTProperties* engine) {
    for (const char* name : {"upnpms.mode", "sku-upnpms.mode"}) {
        int wish = readSwitch(own, name);
        if (wish < 0 && engine != own) wish = readSwitch(engine, name);
        if (wish >= 0) return wish;
    }
    return -1;
}

class UPNPFeature : public KTSVCFeatureBase {
  public:
    UPNPFeature(IKTSVCMuxService* entry, KTUPNPMSServer* server)
        : KTSVCFeatureBase(kInitialState),
          entry_(KTRef<IKTSVCMuxService>::retain(entry)),
          server_(KTRef<KTUPNPMSServer>::retain(server)),
          store_(settingsStoreOf(entry)) {
        entry->getVFS(vfs_.put());
        engine_ = engineStoreOf(vfs_.get());
        const int wish = readWish(store_.get(), engine_.get());
        setState(vfs_ && wish == 1 ? uint32_t(KTSVCFEATURE_ACTIVE) : 0u, KTSVCFEATURE_ACTIVE);
        // Without a bus the feature still works; it just never sees its setting go away.
        if (KTEvent__subscribe(&KTEVENT_TOPIC_PROPERTY_CHANGED, sink_.get(), 0) != 0) sink_.reset();
    }
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ) return KTObj__answer(static_cast<IKTObj*>(this), out);
        return ZR_ENOENT;
    }
    int setActive(int on) override {
        setState(on ? uint32_t(KTSVCFEATURE_ACTIVE) : 0u, KTSVCFEATURE_ACTIVE);
        if (store_) store_->setString("upnpms.mode", on ? "1" : "0");
        return 0;
    }
    int serviceCommand(const KTRPCMethod_s*, IKTRPCContext*, IKTRPCEnvelope*,
                       IKTRPCEnvelope*) override {
        return KTFAULT_NOT_IMPLEMENTED;
    }

  private:
    // The bus holds the sink, not the feature: the sink's subscription ends before the feature
    // does, and unsubscribing waits out a delivery already under way.
    class ModeSink : public KTObjImpl<IKTEventSink> {
      public:
        explicit ModeSink(UPNPFeature* owner) : owner_(owner) {}
        int getifc(unsigned iid, void** out) override {
            if (iid == KTTYPE_IID_IKTOBJ) return KTObj__answer(static_cast<IKTObj*>(this), out);
            return ZR_ENOENT;
        }
        int onEvent(unsigned, IKTStr*, IKTObj* value, IKTObj*) override {
            KTRef<IKTStr> name;
            if (name.query(value, KTTYPE_IID_IKTSTR) == 0 && name->getString() &&
                strcmp(name->getString(), "upnpms.mode") == 0)
                owner_->onModeChanged();
            return 0;
        }

      private:
        UPNPFeature* owner_;
    };

    ~UPNPFeature() override {
        if (sink_) KTEvent__unsubscribe(&KTEVENT_TOPIC_PROPERTY_CHANGED, sink_.get());
        setState(0, KTSVCFEATURE_ACTIVE);
    }
    // A folder whose switch can no longer be read at all (both settings gone from both stores)
    // is taken off the media server; a switch still readable is left to set-enabled, which
    // wrote it.
    void onModeChanged() {
        if (readWish(store_.get(), engine_.get()) < 0) setState(0, KTSVCFEATURE_ACTIVE);
    }
    void onActiveChanged(bool active) override {
        const char* id = entry_->getID() ? entry_->getID() : "";
        zrlog__print(kTag, ZRLOG_INFO,
                     active ? "Activating UPnP Feature on service [%s]\n"
                            : "Deactivating UPnP Feature on service [%s]\n",
                     id);
        int rc = active ? (vfs_ ? server_->activateService(id, entry_->getName(), vfs_.get())
                                : ZR_EINVAL)
                        : server_->deactivateService(id);
        if (rc != 0)
            zrlog__print(kTag, ZRLOG_WARNING, "UPnP feature of service [%s] not %s: %d (%s)\n", id,
                         active ? "activated" : "deactivated", rc, zrerror__name(rc));
    }

    KTRef<IKTSVCMuxService> entry_;
    KTRef<KTUPNPMSServer> server_;
    KTRef<KTProperties> store_;   // the folder's own: its switch is written here
    KTRef<KTProperties> engine_;  // the engine's: the switch of every folder not switched alone
    KTRef<IKTVFS> vfs_;
    KTRef<ModeSink> sink_{new ModeSink(this)};
};

class UPNPFactory : public KTObjImpl<IKTSVCFeatureFactory> {
  public:
    explicit UPNPFactory(KTUPNPMSServer* server) : server_(KTRef<KTUPNPMSServer>::retain(server)) {}
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ) return KTObj__answer(static_cast<IKTObj*>(this), out);
        // Interface changes are the server's to act on: it binds and announces.
        if (iid == KTTYPE_IID_IKTCORENETMGRLISTENER) return server_->getifc(iid, out);
        return ZR_ENOENT;
    }
    int supportsService(IKTSVCMuxService* entry) override {
        const char* type = entry ? entry->getType() : nullptr;
        return type && strncmp(type, KTSVCMUX_TYPE_PLUGFS, strlen(KTSVCMUX_TYPE_PLUGFS)) == 0
                   ? 0
                   : ZR_EUNSUPP;
    }
    int createFeature(IKTSVCFeature** out, const KTSVCFeatureFactoryRecord*,
                      IKTSVCMuxService* entry) override {
        if (!out) return ZR_EINVAL;
        *out = nullptr;
        if (supportsService(entry) != 0) return ZR_EUNSUPP;
        *out = new (std::nothrow) UPNPFeature(entry, server_.get());
        return *out ? 0 : ZR_ENOMEM;
    }
    int deviceCommand(const KTRPCMethod_s*, IKTRPCContext*, IKTRPCEnvelope*,
                      IKTRPCEnvelope*) override {
        return KTPFFeatureFactory__noDeviceCommand(kTag);
    }

  private:
    KTRef<KTUPNPMSServer> server_;
};

}  // namespace

int KTPFUPNPFeatureFactory__new(IKTSVCFeatureFactory** out, KTUPNPMSServer* server,
                                const KTPFUPNPAlbumSettings* albums, IKTHTTPConnPool* pool) {
    if (!out) return ZR_EINVAL;
    *out = nullptr;
    if (!server) return ZR_EINVAL;
    if (albums) {
        KTRef<IKTUPNPMSAlbumSource> source;
        int rc = KTPFUPNPAlbumSource__new(source.put(), *albums, pool);
        if (rc == 0)
            server->getContentDirectory()->setAlbumSource(source.get());
        else
            zrlog__print(kTag, ZRLOG_WARNING, "No shared albums: %d (%s)\n", rc, zrerror__name(rc));
    }
    *out = new (std::nothrow) UPNPFactory(server);
    return *out ? 0 : ZR_ENOMEM;
}

int KTUPNPMSFeatureFactory__create(IKTSVCFeatureFactory** out, IKTTCPServer* tcp,
                                   IKTHTTPServer* http, zrem_s* em, const char* deviceId,
                                   const KTUPNPMSSettings& settings,
                                   const KTPFUPNPAlbumSettings* albums, IKTHTTPConnPool* pool,
                                   KTUPNPMSServer** server) {
    if (server) *server = nullptr;
    if (!out) return ZR_EINVAL;
    *out = nullptr;
    KTRef<KTUPNPMSServer> made;
    int rc = KTUPNPMSServer__new(made.put(), tcp, http, em, deviceId, settings);
    if (rc == 0) rc = KTPFUPNPFeatureFactory__new(out, made.get(), albums, pool);
    if (rc != 0) {
        if (made) made->shutdown();
        return rc;
    }
    if (server) *server = made.release();
    return 0;
}
