// The import's production seams with the engine's real objects: the service cache started by the
// import engine signs in at the cloud double (https) and lists a second engine's service; the
// real multiplexer opens this engine's exported service and the second engine's as a remote VFS
// found through the cloud; an import queued on the engine's task queue sends a local tree and an
// exported folder to the second engine, byte for byte. The running engine (a child process)
// starts the cache, which signs in with the owner's credential and lists the services at the
// node's API URL, and stops the queue's and the cache's threads when it ends.
#include "client/xjimport/xjimportengine.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "client/xjimport/xjsvccache.h"
#include "core/ktqburi.h"
#include "runtime/zrcodec.h"
#include "runtime/zrerror.h"
#include "tests/client/ktcore/xplengine.h"
#include "tests/support/devicecloud.h"
#include "tests/support/engineprocess.h"
#include "tests/support/logcapture.h"
#include "tests/support/secondengine.h"
#include "tests/support/testutil.h"

namespace importengine_test {

namespace fs = std::filesystem;

const char kOwner[] = "tok-owner";
const int64_t kSpace = 5368709120;  // above 4 GiB: the count is 64-bit all the way

// Bounded: polls until `done` or about 60 s.
template <class Fn>
bool eventually(Fn done) {
    for (int i = 0; i < 6000; ++i) {
        if (done()) return true;
        usleep(10000);
    }
    return false;
}

class ImportEngine : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(b_.serviceId().empty()) << b_.output();
        // The cloud knows the second engine's service and hands out the owner's credential.
        const std::string record =
            R"({"deviceid": ")" + b_.deviceId() + R"(", "serviceid": ")" + b_.serviceId() +
            R"(", "type": "xxj:plugfs", "name": "Shared", "version": "4.5.5.26", "space": ")" +
            std::to_string(kSpace) + R"(/10737418240", "apiurl": ")" + b_.apiURL() +
            R"(", "fileurl": ")" + b_.filesURL() + R"("})";
        int status = 0;
        b_.cloud().request("POST", "/__control/services",
                           R"({"services": [)" + record + R"(], "ownertoken": ")" + kOwner + "\"}",
                           &status);
        ASSERT_EQ(status, 200);
        const std::string endpoint = b_.cloud().endpoint();
        cloudBase_ = endpoint.substr(0, endpoint.rfind('/'));
        XJSVCCache__setSettings({endpoint, ""});
        // The cache's API URL is process-wide and set once; an earlier test's cloud is gone.
        ASSERT_EQ(XJSVCCache__setAPIURL((cloudBase_ + "/api").c_str()), 0);
        // This engine reaches the cloud's API and files as its node reports them.
        a_ = std::make_unique<xpltest::Engine>();
        ASSERT_EQ(a_->rcStart, 0);
        ASSERT_EQ(a_->start(), 0);
        const std::string urls[] = {"", cloudBase_ + "/api", cloudBase_ + "/files"};
        for (int kind = 1; kind <= 2; ++kind) {
            KTRef<KTURL> url;
            ASSERT_EQ(KTURL__newFromString(url.put(), urls[kind].c_str()), 0);
            a_->node->urls[kind] = KTRef<IKTURL>(url.release());
        }
    }
    void TearDown() override {
        // The import's threads first, then the multiplexer they borrow.
        if (engine_) engine_->shutdown();
        engine_.reset();
        a_.reset();
        XJSVCCache__shutdown();
    }
    // The engine over the real multiplexer, its cache started; returns once the cache lists
    // the second engine's service.
    void startEngine() {
        ASSERT_EQ(XJImportEngine::create(&engine_, a_->mux.get(), a_->node.get(), {}), 0);
        ASSERT_TRUE(eventually([&] {
            return XJSVCCache__getSpace(b_.deviceId().c_str(), b_.serviceId().c_str()) >= 0;
        })) << "the cache never listed the second engine's service";
    }
    // This engine's node id as a device id.
    std::string ownDevice() {
        char text[64] = "";
        EXPECT_GE(zrbase32__encode(a_->node->id, sizeof a_->node->id, text, sizeof text), 0);
        return text;
    }
    std::string destURI(const std::string& fileId = "0") {
        return "xxjqb://" + b_.deviceId() + ":" + b_.serviceId() + ":" + fileId;
    }

    qbtest::TempDir dir_{"import_engine"};
    qbtest::SecondEngine b_;
    std::string cloudBase_;
    std::unique_ptr<xpltest::Engine> a_;
    std::unique_ptr<XJImportEngine> engine_;
};

TEST_F(ImportEngine, ServicesAnswerFromTheCacheItStarted) {
    startEngine();
    IXJImportServices* services = engine_->services();
    const char* dev = b_.deviceId().c_str();
    const char* svc = b_.serviceId().c_str();
    EXPECT_EQ(services->getValtoken(), kOwner);
    EXPECT_EQ(services->getAPIURL(dev, svc), b_.apiURL());
    EXPECT_EQ(services->getServiceVersion(dev, svc), "4.5.5.26");
    EXPECT_EQ(services->getSpace(dev, svc), kSpace);
    services->useSpace(dev, svc, 1 << 20);
    EXPECT_EQ(services->getSpace(dev, svc), kSpace - (1 << 20));
    // A refresh of one entry asks the cloud again.
    services->updateService(dev, svc);
    EXPECT_EQ(services->getSpace(dev, svc), kSpace);

    // Nothing known: empty texts, no space.
    EXPECT_EQ(services->getAPIURL(dev, "nosuch"), "");
    EXPECT_EQ(services->getServiceVersion("nodev", svc), "");
    EXPECT_EQ(services->getSpace("nodev", "nosuch"), -1);
}

TEST_F(ImportEngine, OpenerHandsOutOwnAndOtherDevicesServices) {
    startEngine();
    fs::create_directories(dir_ / "own");
    const std::string own = a_->add(dir_ / "own", "Own");
    ASSERT_FALSE(own.empty());
    const std::string hello = "hello from this engine";
    ASSERT_FALSE(a_->upload(own, "hello.txt", hello).empty());

    struct Case {
        const char* name;
        std::string device, service;
        int rc;
        const char* file;  // a path the VFS must find, or null
    } cases[] = {
        {"this engine's service", ownDevice(), own, 0, "hello.txt"},
        {"another engine's service", b_.deviceId(), b_.serviceId(), 0, nullptr},
        {"a service this engine does not export", ownDevice(), "nosuch", ZR_EINVAL, nullptr},
        {"a device id that is no id", "not*an*id", own, ZR_EINVAL, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IKTVFS* raw = reinterpret_cast<IKTVFS*>(&cases);  // must come back null on failure
        const int rc =
            engine_->opener()->openVFS(kOwner, c.device.c_str(), c.service.c_str(), &raw);
        EXPECT_EQ(rc, c.rc);
        if (rc != 0) {
            EXPECT_EQ(raw, nullptr);
            continue;
        }
        KTRef<IKTVFS> vfs(raw);
        ASSERT_TRUE(vfs);
        // The root answers from the service's own device (the other one through the cloud).
        KTRef<IKTMetadataFile> root;
        EXPECT_EQ(vfs->getFileByID(kOwner, "0", 0, root.put()), 0);
        if (!c.file) continue;
        KTRef<IKTMetadataFile> found;
        EXPECT_EQ(vfs->getFileByPath(nullptr, c.file, 0, nullptr, found.put(), nullptr, 0), 0);
    }
    XJVFSManagerOpener none(nullptr);
    IKTVFS* out = nullptr;
    EXPECT_EQ(none.openVFS(kOwner, ownDevice().c_str(), own.c_str(), &out), ZR_EINVAL);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(engine_->opener()->openVFS(kOwner, ownDevice().c_str(), own.c_str(), nullptr),
              ZR_EINVAL);
}

TEST_F(ImportEngine, QueuedImportSendsLocalAndExportedFoldersToTheSecondEngine) {
    startEngine();
    // A local tree: top/{a.txt, sub/b.bin}.
    const fs::path top = dir_ / "top";
    fs::create_directories(top / "sub");
    std::string big(3 << 20, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = char((i * 13) ^ (i >> 9));
    qbtest::writeFile(top / "a.txt", "alpha");
    qbtest::writeFile(top / "sub/b.bin", big);
    // An exported folder of this engine: album/{c.txt, deep/d.bin}.
    fs::create_directories(dir_ / "own");
    const std::string own = a_->add(dir_ / "own", "Own");
    ASSERT_FALSE(own.empty());
    const std::string album =
        xpltest::fileIdOf(a_->api(own, "createFile", {{"filename", "album"}, {"type", "1"}}).body);
    ASSERT_FALSE(album.empty());
    const std::string deep = xpltest::fileIdOf(
        a_->api(own, "createFile", {{"filename", "deep"}, {"type", "1"}, {"parentid", album}})
            .body);
    ASSERT_FALSE(deep.empty());
    const std::string d(700001, 'd');
    ASSERT_FALSE(a_->upload(own, "c.txt", "gamma", {{"parentid", album}}).empty());
    ASSERT_FALSE(a_->upload(own, "d.bin", d, {{"parentid", deep}}).empty());

    KTRef<XJClientTaskReference> ref;
    ASSERT_EQ(XJClientTaskReference::create(ref.put(), nullptr, "import", nullptr, 0), 0);
    KTRef<KTURL> local;
    ASSERT_EQ(KTURL__newFromString(local.put(), ("file://" + top.string()).c_str()), 0);
    ref->appendURI(local.get());
    KTRef<KTQBURI> exported;
    ASSERT_EQ(KTQBURI__newFromString(exported.put(),
                                     ("xxjqb://" + ownDevice() + ":" + own + ":" + album).c_str()),
              0);
    ref->appendURI(exported.get());
    KTRef<KTQBURI> dest;
    ASSERT_EQ(KTQBURI__newFromString(dest.put(), destURI().c_str()), 0);

    qbtest::LogCapture log(ZRLOG_INFO, qbtest::LogCapture::kAllThreads);
    XJClientTask* raw = nullptr;
    ASSERT_EQ(engine_->queue()->queueImport(&raw, ref.get(), dest.get(), XJTASK_USER,
                                            XJTASK_FLAG_FOLDERS),
              0);
    KTRef<XJClientTask> task(raw);
    ASSERT_TRUE(task);
    EXPECT_EQ(task->getTaskType(), XJTASK_IMPORT);
    std::vector<KTRef<XJClientTask>> imports;
    ASSERT_EQ(engine_->queue()->getTasks(XJTASK_IMPORT, &imports), 0);
    ASSERT_EQ(imports.size(), 1u);
    EXPECT_EQ(imports[0].get(), task.get());

    ASSERT_TRUE(eventually([&] { return task->getTaskState() == XJTASK_FINISHED; }))
        << "state " << task->getTaskState() << "\n"
        << log.text();
    EXPECT_EQ(task->getErrorCount(), 0) << log.text() << b_.output();
    const fs::path shared = b_.sharedFolder();
    EXPECT_EQ(qbtest::readFile(shared / "top/a.txt"), "alpha");
    EXPECT_TRUE(qbtest::readFile(shared / "top/sub/b.bin") == big);
    EXPECT_EQ(qbtest::readFile(shared / "album/c.txt"), "gamma");
    EXPECT_TRUE(qbtest::readFile(shared / "album/deep/d.bin") == d);
    // The sends were counted against the service's cached space.
    EXPECT_LT(XJSVCCache__getSpace(b_.deviceId().c_str(), b_.serviceId().c_str()), kSpace);
}

TEST_F(ImportEngine, QueueImportWithoutSourceQueuesNothing) {
    startEngine();
    KTRef<KTQBURI> dest;
    ASSERT_EQ(KTQBURI__newFromString(dest.put(), destURI().c_str()), 0);
    XJClientTask* raw = reinterpret_cast<XJClientTask*>(&dest);
    EXPECT_EQ(engine_->queue()->queueImport(&raw, nullptr, dest.get(), XJTASK_USER, 0), 0);
    EXPECT_EQ(raw, nullptr);
    std::vector<KTRef<XJClientTask>> imports;
    ASSERT_EQ(engine_->queue()->getTasks(XJTASK_IMPORT, &imports), 0);
    EXPECT_TRUE(imports.empty());
    EXPECT_EQ(XJImportEngine::create(nullptr, a_->mux.get(), nullptr, {}), ZR_EINVAL);
    std::unique_ptr<XJImportEngine> none;
    EXPECT_EQ(XJImportEngine::create(&none, nullptr, nullptr, {}), ZR_EINVAL);
}

TEST(ImportEngineProcess, TheRunningEngineStartsTheCacheAndStopsItsThreads) {
    namespace fs = std::filesystem;
    qbtest::TempDir dir{"import_engine_process"};
    qbtest::DeviceCloud cloud{dir};
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "etc/certs");
    fs::create_directories(dir / "run");
    fs::copy_file(dir / "ca.pem", dir / "etc/certs/ca.pem");
    qbtest::runChild({"openssl", "rehash", dir / "etc/certs"});
    const std::string secret = "tok-owner-c0ffee-5ecret";
    cloud.table(R"({"checkin": {"answer": {"period": "60000"}}})");
    int status = 0;
    cloud.request("POST", "/__control/services",
                  R"({"ownertoken": ")" + secret +
                      R"(", "services": [{"deviceid": "dev9", "serviceid": "svc9", "type":
                      "xxj:plugfs", "apiurl": "http://127.0.0.1:9/svc/api"}]})",
                  &status);
    ASSERT_EQ(status, 200);
    const std::string endpoint = cloud.endpoint();
    const std::string api = endpoint.substr(0, endpoint.rfind('/')) + "/api";
    const std::string conf = dir / "ktsrvc.conf";
    qbtest::writeFile(conf, "installdir=" + (dir / "bin") + "\ndatadir=" + (dir / "data") +
                                "\nsvcurl=" + api + "\nsvcurlcrypto=" + endpoint +
                                "\nsvcurlsecure=" + endpoint +
                                "\nsysfp=importengine\ncryptokey_first_ms=1\nlogseverity=17\n");
    qbtest::EngineProcess engine(
        conf, {"XDG_DATA_HOME=" + (dir / "xdg"), "XDG_RUNTIME_DIR=" + (dir / "run")});
    // The owner's credential comes from the cloud (shown masked), and the services are listed
    // with it.
    ASSERT_TRUE(eventually([&] {
        return engine.output().find("Retrieved valtoken from central service: ") !=
               std::string::npos;
    })) << engine.output();
    ASSERT_TRUE(eventually([&] {
        return cloud.query("stats",
                           "len([c for c in s['calls'] if c['method'] == "
                           "'listServices' and c['args'].get('valtoken') == '" +
                               secret + "'])") != "0";
    })) << engine.output();
    ASSERT_TRUE(eventually([&] {
        return engine.output().find("NEW SERVICE: [dev9:svc9]") != std::string::npos;
    })) << engine.output();

    engine.signal(SIGTERM);
    EXPECT_EQ(engine.wait(), 0) << engine.output();
    const std::string out = engine.output();
    EXPECT_EQ(out.find(secret), std::string::npos) << "the owner's credential in clear";
    EXPECT_NE(out.find("ENGINE EXIT 0 THREADS 1"), std::string::npos) << out;
}

}  // namespace importengine_test
