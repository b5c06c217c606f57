// Test fixture of the service manager: the real multiplexer on the HTTP server on loopback, the
//   process-wide property store in a temporary folder, the service-node double, and helpers to
//   add folders and to upload and read files through "/svc/xpl/<id>/".
// Ownership: TearDown shuts the manager and the multiplexer down before their last references go.
#pragma once

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "client/ktcore/ktcoremgr.h"
#include "core/ktproperties_posix.h"
#include "tests/client/ktcore/svcnode_double.h"
#include "tests/net/http_exchange.h"
#include "tests/support/nethelp.h"
#include "tests/support/testutil.h"

namespace coremgrtest {

class CoreMgrTest : public ::testing::Test {
  protected:
    // The service node the manager and the multiplexer get; tests may give a richer double.
    virtual svctest::TestNode* makeNode() { return new svctest::TestNode(); }
    void SetUp() override {
        node.reset(makeNode());
        zrtp__setDefault(server.pool);
        openStore();
        ASSERT_EQ(KTSVCMultiplex__new(mux.put(), node.get(), nullptr, server.http, "/svc/xpl",
                                      server.loop_.em, server.pool),
                  0);
    }
    void TearDown() override {
        if (mgr) mgr->shutdown();
        mgr.reset();
        if (mux) mux->shutdown();
        mux.reset();
        KTProperties__setInstance(nullptr);
        zrtp__setDefault(nullptr);
    }
    // A fresh store object over the same file, as a new start of the program reads it.
    void openStore() {
        store.reset();
        ASSERT_EQ(KTPropertiesPOSIX__newForFile(store.put(), (config / "ktsrvc.conf").c_str(), 0,
                                                nullptr),
                  0);
        KTProperties__setInstance(store.get());
    }
    void start() { start(defaultSettings()); }
    void start(const KTCoreManagerSettings& settings) {
        ASSERT_EQ(KTCoreManager__new(mgr.put(), nullptr, mux.get(), nullptr, nullptr,
                                     server.loop_.em, server.pool, node.get(), &settings),
                  0);
        mgr->TEST_waitForRestore();
    }
    // No feature pack is asked for: the marker is looked for in the test's own folder.
    KTCoreManagerSettings defaultSettings() {
        KTCoreManagerSettings settings;
        settings.installdir = install.path();
        qbtest::writeFile(install / KTCOREMGR_FEATURE_PACK, "");
        return settings;
    }
    void restart() {
        mgr->shutdown();
        mgr.reset();
        openStore();
        start();
    }
    std::string add(const std::string& path, const char* name) {
        KTRef<IKTPluggedVFSData> record;
        EXPECT_EQ(mgr->addService(path.c_str(), nullptr, 0, name, record.put()), 0) << path;
        return record ? record->getId() : "";
    }
    std::string value(const char* key) {
        char buf[4096];
        return store->getString(key, buf, sizeof buf) >= 0 ? buf : "<none>";
    }
    nettest::HttpReply get(const std::string& path) {
        return nettest::httpExchange(server.port, "GET", path);
    }
    // Uploads a file into the service's top folder through its file API and file server; the
    // new file's id.
    std::string upload(const std::string& id, const std::string& name, const std::string& body) {
        nettest::HttpReply made = get("/svc/xpl/" + id + "/api/json/createFile?filename=" + name);
        std::smatch m;
        static const std::regex fileId("\"fileid\"\\s*:\\s*\"([^\"]+)\"");
        if (!std::regex_search(made.body, m, fileId)) {
            ADD_FAILURE() << made.body;
            return "";
        }
        const std::string fileIdText = m[1].str();
        const int status =
            nettest::httpExchange(server.port, "PUT", "/svc/xpl/" + id + "/files/" + fileIdText, {},
                                  body)
                .status;
        EXPECT_TRUE(status == 200 || status == 201) << status;
        return fileIdText;
    }

    nettest::Server server{nullptr, "/"};
    qbtest::TempDir folderA, folderB, config, install;
    KTRef<KTPropertiesPOSIX> store;
    KTRef<svctest::TestNode> node;
    KTRef<KTSVCMultiplex> mux;
    KTRef<KTCoreManager> mgr;
};

}  // namespace coremgrtest
