// The device key and certificate: the check over real files, and the key job against the cloud
// double over https with a real event loop and pool, its certificates checked with the openssl
// command.
#include "client/ktcore/ktcryptokey.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <regex>
#include <string>
#include <thread>

#include "runtime/zrevent.h"
#include "runtime/zrlog.h"
#include "runtime/zrthreadpool.h"
#include "tests/support/devicecloud.h"
#include "tests/support/logcapture.h"
#include "tests/support/testutil.h"

namespace {

// A self-signed certificate with these subject fields ("/CN=a/CN=b") and its key.
void makeCert(const std::string& base, const std::string& subject) {
    qbtest::runChild({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                      "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj", subject,
                      "-keyout", base + ".key", "-out", base + ".cert"});
}

TEST(CheckNeedKey, FilesAndCommonNames) {
    qbtest::TempDir dir("ktcryptokey");
    const std::string d = dir.path();
    makeCert(d + "/one", "/O=Maker/CN=dev-1");
    makeCert(d + "/many", "/CN=other/OU=x/CN=dev-2/CN=third");
    qbtest::writeFile(d + "/bad.cert",
                      "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
    qbtest::writeFile(d + "/big.cert", std::string(5000, '\n') + qbtest::readFile(d + "/one.cert"));
    struct Case {
        std::string key, cert;
        const char* deviceId;
        int expected;
    } cases[] = {
        {d + "/one.key", d + "/missing.cert", nullptr, 1},
        {d + "/missing.key", d + "/one.cert", nullptr, 1},
        {d + "/one.key", d + "/one.cert", nullptr, 0},  // without an id, both files suffice
        {d + "/one.key", d + "/one.cert", "dev-1", 0},
        {d + "/one.key", d + "/one.cert", "dev-9", 1},
        {d + "/many.key", d + "/many.cert", "dev-2", 0},  // any of several commonNames
        {d + "/one.key", d + "/many.cert", "dev-2", 1},   // a certificate for another key
        {d + "/bad.cert", d + "/one.cert", "dev-1", 1},   // a key file that holds no key
        {d + "/one.key", d + "/bad.cert", "dev-1", 1},
        {d + "/one.key", d + "/big.cert", "dev-1", 1},  // the certificate past the first 4096 bytes
    };
    for (const Case& c : cases)
        EXPECT_EQ(checkNeedKey(c.key.c_str(), c.cert.c_str(), c.deviceId), c.expected)
            << c.cert << " " << (c.deviceId ? c.deviceId : "(none)");
    qbtest::LogCapture log(ZRLOG_WARNING);
    checkNeedKey((d + "/one.key").c_str(), (d + "/one.cert").c_str(), "dev-9");
    EXPECT_TRUE(log.saw("checkNeedKey: Device ID mismatch CERT:'dev-1' != RPC:'dev-9'"));
}

TEST(KeyJobSchedule, TenShortWaitsThenLongOnes) {
    KTCryptoKeySettings s;
    const int expected[][2] = {{1, 6000}, {10, 6000}, {11, 1800000}, {12, 1800000}, {100, 1800000}};
    for (const auto& [failures, ms] : expected)
        EXPECT_EQ(KTCryptoKey__retryDelay(s, failures), ms) << failures;
}

TEST(KeyJobSchedule, EndpointOrder) {
    KTCryptoKeySettings s;
    EXPECT_EQ(KTCryptoKey__endpoint(s), KTCORE_SECURE_ENDPOINT);
    s.svcurl = "https://a/svc/api";
    EXPECT_EQ(KTCryptoKey__endpoint(s), "https://a/svc/api");
    s.xconnecturlsecure = "https://b/svc/xconnect";
    EXPECT_EQ(KTCryptoKey__endpoint(s), "https://b/svc/xconnect");
    s.svcurlcrypto = "https://c/svc/xconnect";
    EXPECT_EQ(KTCryptoKey__endpoint(s), "https://c/svc/xconnect");
}

std::promise<void>* gDone = nullptr;
int onKeyValid() {
    gDone->set_value();
    return 0;
}

// An event loop on its own thread and a pool, torn down in the engine's order.
class KeyJob : public ::testing::Test {
  protected:
    void SetUp() override {
        std::promise<zrem_s*> made;
        loop_ = std::thread([&made] {
            zrem_s* em = nullptr;
            zrem__new(&em, 64, nullptr);
            made.set_value(em);
            if (em) zrem__run(em);
        });
        em_ = made.get_future().get();
        ASSERT_NE(em_, nullptr);
        ASSERT_EQ(zrtp__new(&pool_, "MTP", 2, 64), 0);
        gDone = &done_;
        KTCryptoKeySettings s;
        s.secureEndpoint = cloud_.endpoint();
        s.firstDelayMs = 1;
        s.retryDelayMs = 1;
        KTCryptoKey__setSettings(s);
        key_ = dir_ / "data/ktcore.key";
        cert_ = dir_ / "data/ktcore.cert";
        deviceId_ = "b1a5e7d0-0000-4000-8000-000000000001";
    }
    void TearDown() override {
        zrem__stop(em_, 0);
        loop_.join();
        KTCryptoKey__shutdown();
        zrtp__shutdown(pool_, 1);
        zrem__destroy(em_);
        gDone = nullptr;
    }
    // Starts the job and waits for its completion (bounded, so a broken job fails, not hangs).
    void runJob() {
        ASSERT_EQ(KTCryptoKey__startJob(em_, pool_, deviceId_.c_str(), key_.c_str(), cert_.c_str(),
                                        onKeyValid),
                  -22);
        ASSERT_EQ(done_.get_future().wait_for(std::chrono::seconds(120)),
                  std::future_status::ready);
    }
    void expectVerifiedCertificate() {
        std::string verified =
            qbtest::runChild({"openssl", "verify", "-CAfile", cloud_.signingCA(), cert_});
        EXPECT_NE(verified.find(": OK"), std::string::npos) << verified;
        // The certificate holds the public half of the stored key.
        std::string fromCert =
            qbtest::runChild({"openssl", "x509", "-in", cert_, "-noout", "-pubkey"});
        std::string fromKey = qbtest::runChild({"openssl", "pkey", "-in", key_, "-pubout"});
        EXPECT_EQ(fromCert, fromKey);
        EXPECT_EQ(checkNeedKey(key_.c_str(), cert_.c_str(), deviceId_.c_str()), 0);
    }

    qbtest::TempDir dir_{"ktcryptokey"};
    qbtest::DeviceCloud cloud_{dir_};
    std::thread loop_;
    zrem_s* em_ = nullptr;
    zrtp_s* pool_ = nullptr;
    std::promise<void> done_;
    std::string key_, cert_, deviceId_;
};

TEST_F(KeyJob, MakesAKeyAndStoresTheSignedCertificate) {
    runJob();
    expectVerifiedCertificate();
    struct stat st;
    ASSERT_EQ(stat(key_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((dir_ / "data").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_NE(qbtest::readFile(key_).find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
    EXPECT_NE(qbtest::runChild({"openssl", "rsa", "-in", key_, "-noout", "-text"}).find("2048 bit"),
              std::string::npos);

    // The request: subject fields in order, the device id as common name, signed with SHA-1.
    std::string csr = cloud_.queryText("device", "s['csrs'][0]['pem']");
    std::string path = cloud_.query("device", "s['csrs'][0]['path']");
    std::string text = qbtest::runChild({"openssl", "req", "-noout", "-text"}, csr);
    EXPECT_NE(text.find("sha1WithRSAEncryption"), std::string::npos) << text;
    std::smatch m;
    std::string subject = text.substr(text.find("Subject:"));
    subject = subject.substr(0, subject.find('\n'));
    EXPECT_TRUE(std::regex_search(
        subject, m,
        std::regex("Subject: C = NO, ST = Oslo, L = Oslo, O = Quillbox, (OU = ([0-9a-f:]{17}), )?"
                   "CN = " +
                   deviceId_ + "$")))
        << subject;
    std::string mac = m.size() > 2 ? m[2].str() : "";
    EXPECT_EQ(path, "/svc/csr/" + mac + "/" + deviceId_);
}

TEST_F(KeyJob, AKeyThatIsThereIsKept) {
    std::filesystem::create_directories(dir_ / "data");
    qbtest::runChild({"openssl", "genrsa", "-out", key_, "2048"});
    std::string before = qbtest::readFile(key_);
    runJob();
    EXPECT_EQ(qbtest::readFile(key_), before);
    expectVerifiedCertificate();
}

// Hostile or failed answers are never stored: each counts as a failed attempt, and the next
// attempt (signed properly) completes the job.
TEST_F(KeyJob, BadAnswersAreRetriedNeverStored) {
    for (const char* mode : {"status:404", "garbage", "huge", "othercn", "otherkey"}) {
        SCOPED_TRACE(mode);
        cloud_.control(std::string("{\"csr\": [\"") + mode + "\", \"sign\"], \"csrs\": []}");
        qbtest::LogCapture log(ZRLOG_MESSAGE, qbtest::LogCapture::kAllThreads);
        std::filesystem::remove(cert_);
        done_ = std::promise<void>();
        runJob();
        EXPECT_EQ(cloud_.query("device", "len(s['csrs'])"), "2");
        EXPECT_EQ(log.text().find("*** WE GOT A GOOD CERTIFICATE ***"),
                  log.text().rfind("*** WE GOT A GOOD CERTIFICATE ***"));  // once: the good one
        expectVerifiedCertificate();
    }
}

TEST_F(KeyJob, ShutDownWithTheTimerArmedLeavesNothingBehind) {
    KTCryptoKeySettings s;
    s.secureEndpoint = cloud_.endpoint();
    s.firstDelayMs = 600000;
    KTCryptoKey__setSettings(s);
    ASSERT_EQ(KTCryptoKey__startJob(em_, pool_, "dev", key_.c_str(), cert_.c_str(), onKeyValid),
              -22);
    // TearDown stops the loop and the job; the leak checker sees the record freed.
}

TEST(KeyJobStart, RefusesMissingArguments) {
    zrem_s* em = nullptr;
    ASSERT_EQ(zrem__new(&em, 8, nullptr), 0);
    zrtp_s* pool = nullptr;
    ASSERT_EQ(zrtp__new(&pool, "MTP", 1, 4), 0);
    EXPECT_EQ(KTCryptoKey__startJob(nullptr, pool, "d", "k", "c", nullptr), -6);
    EXPECT_EQ(KTCryptoKey__startJob(em, nullptr, "d", "k", "c", nullptr), -6);
    EXPECT_EQ(KTCryptoKey__startJob(em, pool, "", "k", "c", nullptr), -6);
    EXPECT_EQ(KTCryptoKey__startJob(em, pool, "d", nullptr, "c", nullptr), -6);
    zrtp__shutdown(pool, 1);
    zrem__destroy(em);
}

}  // namespace
