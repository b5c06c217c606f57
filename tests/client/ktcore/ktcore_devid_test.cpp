// The device id from the cloud double over https: issue, faults, hostile answers, the transport
// retry and its end by shut-down, and the --unregisterDevice flow with a key and certificate made
// by the key job.
#include "client/ktcore/ktcore_devid.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "client/ktcore/ktsysfp.h"
#include "runtime/zrerror.h"
#include "runtime/zrevent.h"
#include "runtime/zrlog.h"
#include "runtime/zrthreadpool.h"
#include "tests/support/devicecloud.h"
#include "tests/support/logcapture.h"
#include "tests/support/testutil.h"

namespace {

// A temporary folder stands in for the machine's root and holds the key paths, while the cloud
// double answers over https. Tests call the service through `engine_` and `settings_`, then
// compare the engine's state with what the double recorded.
class DeviceId : public ::testing::Test {
  protected:
    // The fingerprint is read below a made-up root, so it does not depend on the host. The cache
    // has to be cleared after the root is set, or a value taken under an earlier root could be
    // served. Waits of 1 ms and 0 ms keep the retry tests short.
    void SetUp() override {
        std::filesystem::create_directories(dir_ / "root/etc");
        qbtest::writeFile(dir_ / "root/etc/machine-id", "5c0ffee\n");
        KTSysFP__TEST_setRoot((dir_ / "root").c_str());
        KTSysFP__TEST_clearCache();
        settings_.secureEndpoint = cloud_.endpoint();
        settings_.retryWaitMs = 1;
        settings_.unregisterRetryStepMs = 0;
        settings_.caFile = dir_ / "ca.pem";
        settings_.keyPath = dir_ / "data/ktcore.key";
        settings_.certPath = dir_ / "data/ktcore.cert";
    }
    // The root override outlives the fixture, so it is reset before the temporary folder it points
    // into goes away.
    void TearDown() override { KTSysFP__TEST_setRoot(nullptr); }
    std::string fingerprint() {
        char fp[64] = "";
        EXPECT_EQ(KTSysFP__get(fp, sizeof fp), 0);
        return fp;
    }
    // Asks the double, not the engine, so the two sides can be compared; "" when nothing was
    // issued for this fingerprint.
    std::string issuedId() {
        return cloud_.query("device", "s['issued'].get('" + fingerprint() + "', '')");
    }
    // Counts over the double's whole call log, so the numbers add up across a test and also
    // include requests it dropped.
    int calls(const char* method) {
        return atoi(
            cloud_
                .query("stats", std::string("len([c for c in s['calls'] if c['method'] == '") +
                                    method + "'])")
                .c_str());
    }
    std::string getDeviceIDArgs() {
        return cloud_.query("stats",
                            "[c['args'] for c in s['calls'] if c['method'] == 'getDeviceID'][0]");
    }

    // Declared before `cloud_`, which is constructed with this folder.
    qbtest::TempDir dir_{"ktcore_devid"};
    qbtest::DeviceCloud cloud_{dir_};
    KTCoreDeviceIDSettings settings_;
    KTCoreDeviceID engine_;
};

TEST_F(DeviceId, TheServiceHandsOutTheIdForTheFingerprint) {
    ASSERT_EQ(KTCore__getDeviceIDFromService(&engine_, settings_), 0);
    EXPECT_EQ(engine_.deviceId(), issuedId());
    EXPECT_EQ(engine_.deviceId().size(), 36u);
    EXPECT_EQ(getDeviceIDArgs(), "{'system_fingerprint': '" + fingerprint() + "'}");
    EXPECT_FALSE(engine_.needKey());

    // The second call reuses the engine, so the 36-character id must be replaced by this
    // 26-character one. The "yes" in regencert is what turns needKey() on.
    cloud_.table(
        R"({"getDeviceID": {"answer": {"deviceid": "AB23CD45EF67GH23JK45LM67NP", "regencert": "yes"}}})");
    ASSERT_EQ(KTCore__getDeviceIDFromService(&engine_, settings_), 0);
    EXPECT_EQ(engine_.deviceId(), "AB23CD45EF67GH23JK45LM67NP");
    EXPECT_TRUE(engine_.needKey());
}

TEST_F(DeviceId, FaultsMapToTheirResults) {
    // Codes 819 and 606 mean access refused; 500 and 1 stand for other codes, which come back as a
    // plain fault.
    const struct {
        const char* code;
        int expected;
    } cases[] = {{"819", ZR_EACCES}, {"606", ZR_EACCES}, {"500", ZR_EFAULT}, {"1", ZR_EFAULT}};
    for (const auto& c : cases) {
        cloud_.table(std::string(R"({"getDeviceID": {"fault": {"errorCode": ")") + c.code +
                     R"(", "errorDescription": "No <device>", "errorContext": "ctx"}}})");
        // A fresh capture for each case, so the lines matched cannot come from the fault before.
        qbtest::LogCapture log(ZRLOG_WARNING);
        EXPECT_EQ(KTCore__getDeviceIDFromService(&engine_, settings_), c.expected) << c.code;
        EXPECT_TRUE(log.saw(std::string("  Fault Code:  ") + c.code));
        EXPECT_TRUE(log.saw("  Description: No <device>"));
        EXPECT_TRUE(log.saw("  Context:     ctx"));
    }
    EXPECT_EQ(engine_.deviceId(), "");
}

TEST_F(DeviceId, TransportFailuresAreAskedAgain) {
    // Two requests are dropped and the third is answered, hence three calls in the log.
    cloud_.control(R"({"dropDeviceID": 2})");
    qbtest::LogCapture log(ZRLOG_WARNING);
    ASSERT_EQ(KTCore__getDeviceIDFromService(&engine_, settings_), 0);
    EXPECT_EQ(calls("getDeviceID"), 3);
    EXPECT_TRUE(log.saw("Retrying in 30 seconds..."));
    EXPECT_EQ(engine_.deviceId(), issuedId());
}

// Answers that carry no usable id are asked again; a shut-down ends the asking with -3.
TEST_F(DeviceId, AnswersWithoutAUsableIdAreNeverKept) {
    const char* answers[] = {
        R"({"deviceid": ""})",
        R"({"deviceid": {"nested": "map"}})",
        R"({"deviceid": ["a", "b"]})",
        R"({"deviceid": "../../etc"})",
        R"({"deviceid": "id with/slash"})",
        R"({"deviceid": "LONG"})",
        R"({"other": "1"})",
    };
    // Called before the first question and still in force for all seven answers. Without it an
    // unusable answer would be asked for again and the loop would not get on.
    engine_.shutdown();  // every retry wait ends at once
    for (std::string answer : answers) {
        // Builds an id of 100000 characters in place of the marker, to show that length alone
        // rules an answer out; the failure text is cut to 60 characters for the same reason.
        if (answer.find("LONG") != std::string::npos)
            answer.replace(answer.find("LONG"), 4, std::string(100000, 'a'));
        cloud_.table(R"({"getDeviceID": {"answer": )" + answer + "}}");
        EXPECT_EQ(KTCore__getDeviceIDFromService(&engine_, settings_), ZR_ENOENT)
            << answer.substr(0, 60);
        EXPECT_EQ(engine_.deviceId(), "");
    }
}

TEST_F(DeviceId, ShutDownEndsTheWaitForTheNetwork) {
    cloud_.control(R"({"dropDeviceID": 1000000})");
    // Ten minutes between attempts: the test can only finish soon if the shut-down cuts the wait
    // short.
    settings_.retryWaitMs = 600000;
    // The asking runs on the async thread, so a capture of this thread alone would miss its lines.
    qbtest::LogCapture log(ZRLOG_WARNING, qbtest::LogCapture::kAllThreads);
    auto asking = std::async(std::launch::async,
                             [&] { return KTCore__getDeviceIDFromService(&engine_, settings_); });
    // May arrive before the first request or in the middle of the wait; both must end the call.
    // The result is therefore only checked to be negative and not one of the two fault results.
    engine_.shutdown();
    int rc = asking.get();
    EXPECT_LT(rc, 0);
    EXPECT_NE(rc, ZR_EFAULT);
    EXPECT_NE(rc, ZR_EACCES);
    EXPECT_TRUE(log.saw("Shutting down while waiting for network!"));
}

TEST_F(DeviceId, AnEndpointThatDoesNotParseSendsNothing) {
    // The fixture's valid secureEndpoint is still set, so this also shows that svcurlcrypto wins
    // and that there is no falling back when it does not parse.
    settings_.svcurlcrypto = "not a url";
    EXPECT_EQ(KTCore__getDeviceIDFromService(&engine_, settings_), ZR_EUNSPEC);
    EXPECT_EQ(calls("getDeviceID"), 0);
}

// The key job's callback takes no argument, so the promise reaches it through this global. It must
// be set before the job starts, and the callback may run only once per promise, as a second
// set_value() throws.
std::promise<void>* gKeyReady = nullptr;
int devidOnKeyValid() {
    gKeyReady->set_value();
    return 0;
}

TEST_F(DeviceId, UnregisterDetachesTheDeviceThatOwnsTheCertificate) {
    EXPECT_EQ(KTCore__unregisterDevice(settings_), ZR_EINVAL);  // no key, no certificate
    ASSERT_EQ(KTCore__getDeviceIDFromService(&engine_, settings_), 0);
    const std::string id = engine_.deviceId();

    // Key and certificate from the key job, as the engine makes them.
    std::promise<zrem_s*> made;
    // zrem__run blocks this thread until the loop is stopped, so the pointer is handed out first.
    // A failed zrem__new hands out null and skips the run.
    std::thread loop([&made] {
        zrem_s* em = nullptr;
        zrem__new(&em, 32, nullptr);
        made.set_value(em);
        if (em) zrem__run(em);
    });
    zrem_s* em = made.get_future().get();
    zrtp_s* pool = nullptr;
    ASSERT_EQ(zrtp__new(&pool, "MTP", 1, 16), 0);
    KTCryptoKeySettings keySettings;
    keySettings.secureEndpoint = cloud_.endpoint();
    keySettings.firstDelayMs = 1;
    KTCryptoKey__setSettings(keySettings);
    std::promise<void> ready;
    gKeyReady = &ready;
    // ZR_EINPROGRESS is the good result here: the job goes on in the background and reports
    // through the callback, which the next step awaits for at most 120 seconds.
    ASSERT_EQ(KTCryptoKey__startJob(em, pool, id.c_str(), settings_.keyPath.c_str(),
                                    settings_.certPath.c_str(), devidOnKeyValid),
              ZR_EINPROGRESS);
    ASSERT_EQ(ready.get_future().wait_for(std::chrono::seconds(120)), std::future_status::ready);
    // The order matters: the loop's thread is stopped and joined first, then the key job and the
    // pool end, and the loop is destroyed last, when no thread is running it.
    zrem__stop(em, 0);
    loop.join();
    KTCryptoKey__shutdown();
    zrtp__shutdown(pool, 1);
    zrem__destroy(em);

    // Five transport failures give up with the transport's error, nothing unregistered.
    cloud_.control(R"({"dropDeviceID": 5})");
    int rc = KTCore__unregisterDevice(settings_);
    EXPECT_LT(rc, 0);
    EXPECT_NE(rc, ZR_EFAULT);
    // One call from the start of the test plus the five dropped ones. The sum also shows that the
    // first attempt, without key and certificate, asked the service nothing.
    EXPECT_EQ(calls("getDeviceID"), 1 + 5);
    EXPECT_EQ(calls("unregisterDevice"), 0);

    qbtest::LogCapture log(ZRLOG_INFO);
    // The five drops are used up, so the id arrives, matches the one in the certificate and is
    // detached.
    ASSERT_EQ(KTCore__unregisterDevice(settings_), 0);
    EXPECT_TRUE(log.saw("CRYPTO KEY: VALID"));
    EXPECT_TRUE(log.saw("unregisterDevice('" + id + "') succeeded"));
    EXPECT_EQ(cloud_.query("device", "s['unregistered']"), "['" + id + "']");
    std::string args = cloud_.query(
        "stats", "[c['args'] for c in s['calls'] if c['method'] == 'unregisterDevice'][0]");
    EXPECT_EQ(args, "{'system_fingerprint': '" + fingerprint() + "', 'deviceid': '" + id + "'}");

    // Now the service hands out a new id: the certificate names another device, nothing is sent.
    log.clear();
    ASSERT_EQ(KTCore__unregisterDevice(settings_), 0);
    EXPECT_TRUE(log.saw("CRYPTO KEY: INVALID"));
    // Still the one call from before: the mismatch ends with 0, but without a second request.
    EXPECT_EQ(calls("unregisterDevice"), 1);
}

}  // namespace
