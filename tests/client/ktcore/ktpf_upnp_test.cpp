// The feature factory "upnp" as the engine's start-up makes it, over a real TCP and HTTP server
// on loopback: the server it makes, the faces it answers, and what it refuses.
#include "client/ktcore/ktpf_upnp.h"

#include <gtest/gtest.h>

#include "core/ktevent.h"
#include "core/ktproperties_posix.h"
#include "runtime/zrerror.h"
#include "tests/client/ktcore/svcnode_double.h"
#include "tests/support/eventrecorder.h"
#include "tests/support/nethelp.h"
#include "tests/support/testutil.h"
#include "tests/vfs/ktvfs_folder.h"

namespace upnpfactorytest {

const char kDeviceId[] = "AAAABBBBCCCCDDDDEEEEFFFF22223333";

// The factory and its server over the test's loopback servers, without shared albums.
int create(nettest::Server& server, const KTUPNPMSSettings& settings,
           KTRef<IKTSVCFeatureFactory>* factory, KTRef<KTUPNPMSServer>* media) {
    return KTUPNPMSFeatureFactory__create(factory->put(), server.tcp, server.http, server.loop_.em,
                                          kDeviceId, settings, nullptr, nullptr, media->put());
}

TEST(UPNPFeatureFactory, CreateRefusesWhatItCannotMakeAServerOf) {
    nettest::Server server(nullptr, "/unused/");
    ASSERT_EQ(server.rcListen, 0);
    const KTUPNPMSSettings settings;
    const struct {
        const char* what;
        bool tcp, http, em;
        const char* deviceId;
    } kCases[] = {
        {"no TCP server", false, true, true, kDeviceId},
        {"no HTTP server", true, false, true, kDeviceId},
        {"no event manager", true, true, false, kDeviceId},
        {"no device id", true, true, true, nullptr},
        {"an empty device id", true, true, true, ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        KTRef<IKTSVCFeatureFactory> factory;
        KTRef<KTUPNPMSServer> media;
        EXPECT_EQ(KTUPNPMSFeatureFactory__create(factory.put(), c.tcp ? server.tcp : nullptr,
                                                 c.http ? server.http : nullptr,
                                                 c.em ? server.loop_.em : nullptr, c.deviceId,
                                                 settings, nullptr, nullptr, media.put()),
                  ZR_EINVAL);
        EXPECT_FALSE(factory);
        EXPECT_FALSE(media);
    }
    KTRef<KTUPNPMSServer> media;
    EXPECT_EQ(KTUPNPMSFeatureFactory__create(nullptr, server.tcp, server.http, server.loop_.em,
                                             kDeviceId, settings, nullptr, nullptr, media.put()),
              ZR_EINVAL);
    EXPECT_FALSE(media);
}

TEST(UPNPFeatureFactory, CreateMakesTheServerAndAnswersItsListenerFace) {
    nettest::Server server(nullptr, "/unused/");
    ASSERT_EQ(server.rcListen, 0);
    KTUPNPMSSettings settings;
    settings.deviceName = "Den";
    KTRef<IKTSVCFeatureFactory> factory;
    KTRef<KTUPNPMSServer> media;
    ASSERT_EQ(create(server, settings, &factory, &media), 0);
    ASSERT_TRUE(factory);
    ASSERT_TRUE(media);
    // The server is the one the device id makes: the same UDN on every start.
    KTRef<KTUPNPMSServer> alone;
    ASSERT_EQ(KTUPNPMSServer__new(alone.put(), server.tcp, server.http, server.loop_.em, kDeviceId,
                                  settings),
              0);
    EXPECT_STREQ(media->getUDN(), alone->getUDN());
    alone->shutdown();

    void* face = nullptr;
    ASSERT_EQ(factory->getifc(KTTYPE_IID_IKTOBJ, &face), 0);
    EXPECT_EQ(face, static_cast<void*>(static_cast<IKTObj*>(factory.get())));
    static_cast<IKTObj*>(face)->dnref();
    KTRef<IKTCoreNetMgrListener> listener;
    ASSERT_EQ(
        factory->getifc(KTTYPE_IID_IKTCORENETMGRLISTENER, reinterpret_cast<void**>(listener.put())),
        0);
    EXPECT_EQ(listener.get(), static_cast<IKTCoreNetMgrListener*>(media.get()));
    face = nullptr;
    EXPECT_EQ(factory->getifc(KTTYPE_IID_IKTHTTPSERVERHANDLER, &face), ZR_ENOENT);
    EXPECT_EQ(face, nullptr);
    // No folder is shown: an interface that comes up is not bound.
    EXPECT_EQ(listener->onInterfaceEvent(KTCORENETMGR_INTERFACE_UP, KTTYPE_STRING, "lo"), 0);
    EXPECT_EQ(media->getBoundInterfaceCount(), 0);
    EXPECT_EQ(factory->supportsService(nullptr), ZR_EUNSUPP);
    KTRef<IKTSVCFeature> feature;
    EXPECT_EQ(factory->createFeature(feature.put(), nullptr, nullptr), ZR_EUNSUPP);
    media->shutdown();
}

// A folder's feature follows its settings store: a change of its switch that leaves neither
// "upnpms.mode" nor "sku-upnpms.mode" readable takes the folder off the server; while one of them
// can still be read, or when another setting changes, the feature stays as it is.
TEST(UPNPFeatureFactory, AFeatureSwitchesOffOnlyWhenNeitherOfItsSettingsCanBeRead) {
    ASSERT_EQ(KTEvent__init(), 0);
    nettest::Server server(nullptr, "/svc/xpl/");
    ASSERT_EQ(server.rcListen, 0);
    zrtp__setDefault(server.pool);
    qbtest::TempDir root;
    KTRef<KTVFSFolder> vfs;
    ASSERT_EQ(KTVFSFolder__new(vfs.put(), root.path().c_str(), "svcA"), 0);
    KTRef<svctest::TestNode> node{new svctest::TestNode()};
    KTRef<KTSVCMultiplex> mux;
    ASSERT_EQ(KTSVCMultiplex__new(mux.put(), node.get(), nullptr, server.http, "/svc/xpl",
                                  server.loop_.em, server.pool),
              0);
    qbtest::writeFile(root.path() + "/.settings", "upnpms.mode=1\nsku-upnpms.mode=1\n");
    KTPropertiesPOSIX* made = nullptr;
    ASSERT_EQ(
        KTPropertiesPOSIX__newForFile(&made, (root.path() + "/.settings").c_str(), 0, nullptr), 0);
    KTRef<KTPropertiesPOSIX> store(made);
    KTRef<IKTSVCMuxService> entry;
    ASSERT_EQ(
        mux->exportVFSService(entry.put(), "xxj:plugfs", "svcA", "Music", vfs.get(), store.get()),
        0);

    const KTUPNPMSSettings settings;
    KTRef<IKTSVCFeatureFactory> factory;
    KTRef<KTUPNPMSServer> media;
    ASSERT_EQ(create(server, settings, &factory, &media), 0);
    KTRef<IKTSVCFeature> feature;
    ASSERT_EQ(factory->createFeature(feature.put(), nullptr, entry.get()), 0);
    EXPECT_TRUE(feature->getState() & KTSVCFEATURE_ACTIVE);

    // Subscribed after the feature, the recorder hears each change once the feature has.
    KTRef<qbtest::EventRecorder> heard(new qbtest::EventRecorder);
    ASSERT_EQ(KTEvent__subscribe(&KTEVENT_TOPIC_PROPERTY_CHANGED, heard.get(), 0), 0);
    const struct {
        const char* name;
        bool activeAfter;
    } kSteps[] = {
        {"devicename", true},       // another setting
        {"upnpms.mode", true},      // gone, the product's default still readable
        {"sku-upnpms.mode", true},  // both gone, but the event names the default
        {"upnpms.mode", false},     // both gone: the switch's own change turns it off
    };
    size_t events = 0;
    for (const auto& step : kSteps) {
        SCOPED_TRACE(step.name);
        if (strcmp(step.name, "devicename") == 0)
            ASSERT_EQ(store->setString(step.name, "Den"), 0);
        else if (store->getString(step.name, nullptr, 0) >= 0)
            ASSERT_EQ(store->setString(step.name, nullptr), 0);
        else
            KTProperties__postChanged(store.get(), step.name);
        ASSERT_TRUE(heard->waitForCount(++events));
        EXPECT_EQ(bool(feature->getState() & KTSVCFEATURE_ACTIVE), step.activeAfter);
    }

    KTEvent__unsubscribeAll(heard.get());
    feature.reset();
    media->shutdown();
    mux->shutdown();
    mux.reset();
    zrtp__setDefault(nullptr);
    KTEvent__shutdown();
}

// The switch is read from the folder's own store and, where it is not set there, from the
// engine's: the engine-wide value switches every folder, a folder's own value wins for it.
TEST(UPNPFeatureFactory, TheEngineWideSwitchTurnsOnEveryFolderNotSwitchedAlone) {
    nettest::Server server(nullptr, "/svc/xpl/");
    ASSERT_EQ(server.rcListen, 0);
    zrtp__setDefault(server.pool);
    KTRef<svctest::TestNode> node{new svctest::TestNode()};
    KTRef<KTSVCMultiplex> mux;
    ASSERT_EQ(KTSVCMultiplex__new(mux.put(), node.get(), nullptr, server.http, "/svc/xpl",
                                  server.loop_.em, server.pool),
              0);
    const KTUPNPMSSettings settings;
    KTRef<IKTSVCFeatureFactory> factory;
    KTRef<KTUPNPMSServer> media;
    ASSERT_EQ(create(server, settings, &factory, &media), 0);
    const struct {
        const char* own;
        const char* engine;
        bool active;
    } kCases[] = {
        {"", "upnpms.mode=1\n", true},
        {"", "sku-upnpms.mode=1\n", true},
        {"", "upnpms.mode=0\nsku-upnpms.mode=1\n", false},
        {"upnpms.mode=0\n", "upnpms.mode=1\n", false},
        {"upnpms.mode=1\n", "upnpms.mode=0\n", true},
        {"sku-upnpms.mode=0\n", "upnpms.mode=1\n", true},
        {"", "", false},
    };
    int n = 0;
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string("own [") + c.own + "] engine [" + c.engine + "]");
        qbtest::TempDir root;
        qbtest::writeFile(root.path() + "/.settings", c.own);
        qbtest::writeFile(root.path() + "/engine.conf", c.engine);
        KTPropertiesPOSIX* made = nullptr;
        ASSERT_EQ(
            KTPropertiesPOSIX__newForFile(&made, (root.path() + "/.settings").c_str(), 0, nullptr),
            0);
        KTRef<KTPropertiesPOSIX> own(made);
        ASSERT_EQ(KTPropertiesPOSIX__newForFile(&made, (root.path() + "/engine.conf").c_str(), 0,
                                                nullptr),
                  0);
        KTRef<KTPropertiesPOSIX> engine(made);
        ASSERT_EQ(KTProperties__setInstance(engine.get()), 0);
        const std::string id = "svc" + std::to_string(++n);
        KTRef<KTVFSFolder> vfs;
        ASSERT_EQ(KTVFSFolder__new(vfs.put(), root.path().c_str(), id.c_str()), 0);
        KTRef<IKTSVCMuxService> entry;
        ASSERT_EQ(mux->exportVFSService(entry.put(), "xxj:plugfs", id.c_str(), "Music", vfs.get(),
                                        own.get()),
                  0);
        KTRef<IKTSVCFeature> feature;
        ASSERT_EQ(factory->createFeature(feature.put(), nullptr, entry.get()), 0);
        EXPECT_EQ(bool(feature->getState() & KTSVCFEATURE_ACTIVE), c.active);
        // A folder's own switch is written to its own store, never the engine's.
        if (c.active) {
            ASSERT_EQ(feature->setActive(0), 0);
            EXPECT_FALSE(feature->getState() & KTSVCFEATURE_ACTIVE);
            char value[8] = "";
            EXPECT_GE(own->getString("upnpms.mode", value, sizeof value), 0);
            EXPECT_STREQ(value, "0");
            EXPECT_EQ(qbtest::readFile(root.path() + "/engine.conf"), c.engine);
        }
        feature.reset();
        KTProperties__setInstance(nullptr);
        mux->unexportService(id.c_str());
    }
    media->shutdown();
    mux->shutdown();
    mux.reset();
    zrtp__setDefault(nullptr);
}

}  // namespace upnpfactorytest
