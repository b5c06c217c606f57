// Test fixture of the service manager: the real multiplexer on the HTTP server on loopback, the
//   process-wide property store in a temporary folder, the service-node double, and helpers to
//   add folders and to upload and read files through "/svc/xpl/<id>/"; a feature factory whose
//   features keep the commands they are sent.
// Ownership: TearDown shuts the manager and the multiplexer down before their last references go.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "client/ktcore/ktcoremgr.h"
#include "core/ktproperties_posix.h"
#include "tests/client/ktcore/svcnode_double.h"
#include "tests/net/http_exchange.h"
#include "tests/support/nethelp.h"
#include "tests/support/testutil.h"

namespace coremgrtest {

// The named fields of a JSON answer as "name=value ...", or "fault=<code>".
inline std::string summary(const std::string& body, const std::vector<std::string>& names) {
    std::smatch m;
    if (std::regex_search(body, m, std::regex("\"ecode\"\\s*:\\s*(-?\\d+)")))
        return "fault=" + m[1].str();
    std::string out;
    for (const std::string& name : names) {
        if (!std::regex_search(body, m, std::regex("\"" + name + "\"\\s*:\\s*\"([^\"]*)\"")))
            continue;
        out += (out.empty() ? "" : " ") + name + "=" + m[1].str();
    }
    return out;
}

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
        ASSERT_EQ(KTCoreManager__new(mgr.put(), nullptr, mux.get(), queue, nullptr, server.loop_.em,
                                     server.pool, node.get(), &settings),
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
    IKTVFSBackgroundQueue* queue = nullptr;  // borrowed; handed to the manager when set
};

// What the features of every service were sent: "<service> <feature>/<command>/<provflags>".
struct CommandLog {
    std::mutex mutex;
    std::vector<std::string> lines;
    void add(const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(line);
    }
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> lock(mutex);
        return std::move(lines);
    }
};

class RecordingFeature : public KTObjImpl<IKTSVCFeature> {
  public:
    RecordingFeature(std::shared_ptr<CommandLog> log, std::string service, int answer,
                     uint32_t state)
        : log_(std::move(log)), service_(std::move(service)), answer_(answer), state_(state) {}
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ) return KTObj__answer(obj(), out);
        return ZR_ENOENT;
    }
    uint32_t getState() override { return state_; }
    int setState(uint32_t, uint32_t) override { return 0; }
    int setActive(int on) override {
        state_ = on ? state_ | KTSVCFEATURE_ACTIVE : state_ & ~uint32_t(KTSVCFEATURE_ACTIVE);
        return 0;
    }
    int serviceCommand(const KTRPCMethod_s*, IKTRPCContext*, IKTRPCEnvelope* args,
                       IKTRPCEnvelope*) override {
        auto text = [&](const char* name) {
            const char* v = args->getArgument(name);
            return std::string(v ? v : "-");
        };
        log_->add(service_ + " " + text("feature") + "/" + text("command") + "/" +
                  text("provflags"));
        return answer_;
    }

  private:
    std::shared_ptr<CommandLog> log_;
    std::string service_;
    int answer_;
    std::atomic<uint32_t> state_;
};

// Gives every service a feature; `answer` is what its features answer to commands, `state` the
// features' state bits to begin with.
class RecordingFactory : public KTObjImpl<IKTSVCFeatureFactory> {
  public:
    RecordingFactory(std::shared_ptr<CommandLog> log, int answer,
                     uint32_t state = KTSVCFEATURE_ENABLED | KTSVCFEATURE_ACTIVE)
        : log_(log), answer_(answer), state_(state) {}
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ) return KTObj__answer(obj(), out);
        return ZR_ENOENT;
    }
    int supportsService(IKTSVCMuxService*) override { return 0; }
    int createFeature(IKTSVCFeature** out, const KTSVCFeatureFactoryRecord*,
                      IKTSVCMuxService* entry) override {
        *out =
            new RecordingFeature(log_, entry->getName() ? entry->getName() : "", answer_, state_);
        return 0;
    }
    int deviceCommand(const KTRPCMethod_s*, IKTRPCContext*, IKTRPCEnvelope*,
                      IKTRPCEnvelope*) override {
        return 602;
    }

  private:
    std::shared_ptr<CommandLog> log_;
    int answer_;
    uint32_t state_;
};

}  // namespace coremgrtest
