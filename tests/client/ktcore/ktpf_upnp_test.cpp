// The feature factory "upnp" as the engine's start-up makes it, over a real TCP and HTTP server
// on loopback: the server it makes, the faces it answers, and what it refuses.
#include "client/ktcore/ktpf_upnp.h"

#include <gtest/gtest.h>

#include "runtime/zrerror.h"
#include "tests/support/nethelp.h"

namespace upnpfactorytest {

const char kDeviceId[] = "AAAABBBBCCCCDDDDEEEEFFFF22223333";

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
    ASSERT_EQ(
        KTUPNPMSFeatureFactory__create(factory.put(), server.tcp, server.http, server.loop_.em,
                                       kDeviceId, settings, nullptr, nullptr, media.put()),
        0);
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

}  // namespace upnpfactorytest
