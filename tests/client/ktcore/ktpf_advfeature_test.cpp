// Advertised features on the real multiplexer: the names of "advertise_features" become feature
// factories, every later export gets one feature per name, and those features accept only the
// provisioning command.
#include "client/ktcore/ktpf_advfeature.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/ktstr.h"
#include "tests/client/ktcore/svcnode_double.h"
#include "tests/support/ktrender.h"
#include "tests/support/logcapture.h"
#include "tests/support/nethelp.h"
#include "tests/support/testutil.h"
#include "tests/vfs/ktvfs_folder.h"

namespace {

// Runs advertised features through a multiplexer built on a test node, a temporary folder and a
// test server. Names go in through KTPFAdvertisedFeature__registerAll, which has to come before
// exportVFSService, because a service gets its features from the factories registered when it is
// exported. The tests then fetch each feature by name from the exported service and check its
// state, numeric answers and log lines. The server's pool is the process default from SetUp until
// TearDown.
class AdvFeatureTest : public ::testing::Test {
  protected:
    void SetUp() override {
        zrtp__setDefault(server.pool);
        ASSERT_EQ(KTVFSFolder__new(vfs.put(), root.path().c_str(), "svcA"), 0);
        ASSERT_EQ(KTSVCMultiplex__new(mux.put(), node.get(), nullptr, server.http, "/svc/xpl",
                                      server.loop_.em, server.pool),
                  0);
    }
    void TearDown() override {
        // SetUp may stop at a failed assertion before mux exists, hence the check. The multiplexer
        // is shut down and released while the default pool is still set.
        if (mux) mux->shutdown();
        mux.reset();
        zrtp__setDefault(nullptr);
    }
    std::vector<std::string> factoryNames() {
        KTRef<IKTIter> it;
        if (mux->listFeatureFactories(it.put(), nullptr) != 0) return {};
        return qbtest::stringsOf(it.get());
    }
    // The feature's answer to a service command (null: none given).
    int command(IKTSVCFeature* feature, const char* name) {
        KTRef<KTRPCEnvelope> args, result;
        EXPECT_EQ(KTRPCEnvelope__new(args.put()), 0);
        EXPECT_EQ(KTRPCEnvelope__new(result.put()), 0);
        // With a null name the "command" argument is left out altogether, which is how the 806
        // case below is reached.
        if (name) args->setString("command", name);
        return feature->serviceCommand(nullptr, nullptr, args.get(), result.get());
    }

    // Declared first and so destroyed last: the multiplexer is built with this server's HTTP
    // object, loop and pool.
    nettest::Server server{nullptr, "/"};
    qbtest::TempDir root;
    KTRef<svctest::TestNode> node{new svctest::TestNode()};
    KTRef<KTVFSFolder> vfs;
    KTRef<KTSVCMultiplex> mux;
};

TEST_F(AdvFeatureTest, TwoNamesGiveEveryLaterExportTwoFeaturesThatTakeProvFlags) {
    {
        qbtest::LogCapture log(ZRLOG_INFO);
        ASSERT_EQ(KTPFAdvertisedFeature__registerAll(mux.get(), "dlna,backup"), 0);
        EXPECT_TRUE(log.saw("ADVERTISING FEATURE: dlna"));
        EXPECT_TRUE(log.saw("ADVERTISING FEATURE: backup"));
    }
    EXPECT_EQ(factoryNames(), (std::vector<std::string>{"dlna", "backup"}));

    KTRef<IKTSVCMuxService> entry;
    ASSERT_EQ(mux->exportVFSService(entry.put(), "xxj:plugfs", "svcA", "Music", vfs.get(), nullptr),
              0);
    for (const char* name : {"dlna", "backup"}) {
        SCOPED_TRACE(name);
        KTRef<IKTSVCFeature> feature;
        ASSERT_EQ(entry->getFeature(name, feature.put(), nullptr), 0);
        EXPECT_EQ(feature->getState(),
                  KTSVCFEATURE_ENABLED | KTSVCFEATURE_ACTIVE | KTSVCFEATURE_USERCTRL);
        // While active, a feature answers 0 to the provisioning command, 602 to another word and
        // 806 when no word is given.
        const struct {
            const char* command;
            int answer;
        } cases[] = {{"setProvFlags", 0}, {"activate", 602}, {nullptr, 806}};
        for (const auto& c : cases)
            EXPECT_EQ(command(feature.get(), c.command), c.answer) << (c.command ? c.command : "-");

        KTRef<IKTSVCFeatureFactory> factory;
        ASSERT_EQ(mux->getFeatureFactory(name, factory.put(), nullptr), 0);
        EXPECT_EQ(factory->deviceCommand(nullptr, nullptr, nullptr, nullptr), 602);
    }

    // Switched off, a feature answers nothing; switched on again, it takes the command again.
    KTRef<IKTSVCFeature> feature;
    ASSERT_EQ(entry->getFeature("dlna", feature.put(), nullptr), 0);
    {
        qbtest::LogCapture log(ZRLOG_INFO);
        // The call answers ZR_EINVAL and still switches the feature off, as the log line and the
        // 806 below show, so this return value does not mean that nothing changed.
        EXPECT_EQ(feature->setActive(0), ZR_EINVAL);
        EXPECT_TRUE(log.saw("Deactivating Advertised Feature on service [svcA]"));
    }
    EXPECT_EQ(command(feature.get(), "setProvFlags"), 806);
    EXPECT_EQ(feature->setActive(1), 0);
    EXPECT_EQ(command(feature.get(), "setProvFlags"), 0);
}

TEST_F(AdvFeatureTest, NoNamesRegisterNothing) {
    // A null list, an empty one and one of bare commas all succeed, and empty names between commas
    // make no factory.
    for (const char* names : {static_cast<const char*>(nullptr), "", ",,"}) {
        EXPECT_EQ(KTPFAdvertisedFeature__registerAll(mux.get(), names), 0);
    }
    EXPECT_TRUE(factoryNames().empty());
    KTRef<IKTSVCMuxService> entry;
    ASSERT_EQ(mux->exportVFSService(entry.put(), "xxj:plugfs", "svcA", "Music", vfs.get(), nullptr),
              0);
    KTRef<IKTSVCFeature> feature;
    EXPECT_EQ(entry->getFeature("dlna", feature.put(), nullptr), ZR_ENOENT);
    // Shutting down with nothing registered also succeeds.
    EXPECT_EQ(KTPFAdvertisedFeature__shutdown(mux.get()), 0);
}

}  // namespace
