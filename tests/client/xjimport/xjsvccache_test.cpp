// The service cache against the cloud double over https (tests/fixtures/cloud): services and
// album roots merge with their URLs, names, versions and space; entries expire 45 minutes after
// they were last listed (an injected clock); a refused credential flushes the cache and the
// worker signs in again; the owner's credential is asked only over verified TLS; hostile
// answers never crash the cache nor drop what it knows.
#include "client/xjimport/xjsvccache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/zrerror.h"
#include "runtime/zrhttp_ssl.h"
#include "tests/support/devicecloud.h"
#include "tests/support/logcapture.h"
#include "tests/support/testca.h"

namespace svccache_test {

// Milliseconds, as the XJSVCCACHE_*_MS constants are added to it. It is atomic because a cache
// worker may read it while a test moves it on. Nothing sets it back, so each test starts from the
// time the one before it left.
std::atomic<int64_t> gTicks{1000000000};
int64_t ticks() {
    return gTicks.load();
}

// Takes over the caller's reference, which KTRef drops on return, so a getter's result can be
// passed straight in. A null object and an object with a null string both read "<null>", which
// keeps them apart from an empty text.
std::string text(IKTStr* s) {
    KTRef<IKTStr> held(s);
    return held && held->getString() ? held->getString() : "<null>";
}

// Owns the reference as text() does. The comparison is with the URL as the object prints it, not
// with the raw text of the cloud's record.
std::string url(IKTURL* u) {
    KTRef<IKTURL> held(u);
    if (!held) return "<null>";
    char buf[512];
    held->toString(buf, sizeof buf);
    return buf;
}

// What the valtoken listener heard, in order.
struct Heard {
    // Guards valtokens, since the cache's worker may call the listener while the test thread reads
    // the list.
    std::mutex lock;
    std::vector<std::string> valtokens;
};
// Process-wide and not cleared between tests. The exact list expected below holds because a single
// test registers the listener.
Heard gHeard;
// Stores a copy, so the pointer need not outlive the call. It must not be null, as a std::string
// is built from it; the loss of a credential arrives as an empty text.
void hear(const char* valtoken) {
    std::lock_guard<std::mutex> hold(gHeard.lock);
    gHeard.valtokens.push_back(valtoken);
}
std::vector<std::string> heard() {
    std::lock_guard<std::mutex> hold(gHeard.lock);
    return gHeard.valtokens;
}

// Each test gets its own directory and cloud double, but the cache is process-wide state reached
// through free functions, so SetUp points it at the new double and TearDown has to put it back.
class ServiceCache : public ::testing::Test {
  protected:
    void SetUp() override {
        XJSVCCache__TEST_setClock(&ticks);
        std::string endpoint = cloud_.endpoint();
        api_ = endpoint.substr(0, endpoint.rfind('/')) + "/api";
        ASSERT_EQ(XJSVCCache__setAPIURL(api_.c_str()), 0);
        XJSVCCache__setSettings({endpoint, ""});
    }
    // The shutdown comes before the clock is put back, so that a running worker does not jump from
    // test ticks to real time. The node event follows because one test reports event 1, and that
    // state would otherwise reach the next test.
    void TearDown() override {
        XJSVCCache__shutdown();
        XJSVCCache__onNodeEvent(2);
        XJSVCCache__TEST_setClock(nullptr);
    }
    // A field left out of the JSON keeps its earlier value in the double: a later post of an owner
    // token alone leaves the services listed. A failed ASSERT leaves only this helper, and the
    // calling test goes on.
    void services(const std::string& json) {
        int status = 0;
        cloud_.request("POST", "/__control/services", json, &status);
        ASSERT_EQ(status, 200) << json;
    }
    // The double evaluates the expression over the calls it recorded and answers with text. The
    // method name is pasted between single quotes, so it must not contain one.
    int calls(const std::string& method) {
        return atoi(
            cloud_.query("stats", "len([c for c in s['calls'] if c['method'] == '" + method + "'])")
                .c_str());
    }
    // Bounded: polls until `done` or about 30 s.
    template <class Fn>
    static bool eventually(Fn done) {
        for (int i = 0; i < 3000; ++i) {
            if (done()) return true;
            usleep(10000);
        }
        return false;
    }

    // Declared before cloud_, which is built from it; members are constructed in this order and
    // destroyed in reverse.
    qbtest::TempDir dir_{"svccache"};
    qbtest::DeviceCloud cloud_{dir_};
    std::string api_;
};

// The type decides for listed services: "xxj:plugfs" and "xxj:plugfs:photos" are kept,
// "xxj:mediaserver" is not. An album's root is kept whatever its type, here "xxj:anything".
TEST_F(ServiceCache, ServicesAndAlbumRootsMergeWithTheirFields) {
    services(R"({"services": [
        {"deviceid": "d1", "serviceid": "own", "type": "xxj:plugfs:photos", "name": "Photos",
         "version": "3.2.0.1", "apiurl": "http://10.0.0.7:3528/svc/xpl/own/api",
         "space": "1000/2000"},
        {"deviceid": "d1", "serviceid": "bare", "type": "xxj:plugfs"},
        {"deviceid": "d1", "serviceid": "other", "type": "xxj:mediaserver", "name": "Media"}],
      "albums": [{"name": "Trip", "root": {"deviceid": "d2", "serviceid": "alb",
                  "type": "xxj:anything", "name": "Trip root", "space": "77/100"}}]})");
    // Without XJSVCCACHE_START_WORKER the test drives each refresh through update(), so the checks
    // after it see a completed listing.
    ASSERT_EQ(XJSVCCache__setUser("tok-merge", 0), 0);
    ASSERT_EQ(XJSVCCache__update(), 0);

    EXPECT_EQ(url(XJSVCCache__getAPIURL("d1", "own")), "http://10.0.0.7:3528/svc/xpl/own/api");
    EXPECT_EQ(url(XJSVCCache__getAPIURL("d1", "bare")), api_) << "no apiurl: the cache's own";
    EXPECT_EQ(url(XJSVCCache__getAPIURL("d1", "other")), "<null>") << "not a plug-in service";
    EXPECT_EQ(url(XJSVCCache__getAPIURL("d9", "own")), "<null>");
    EXPECT_EQ(text(XJSVCCache__getServiceName("d1", "own")), "Photos");
    EXPECT_EQ(text(XJSVCCache__getServiceVersion("d1", "own")), "3.2.0.1");
    EXPECT_EQ(text(XJSVCCache__getServiceName("d1", "bare")), "<null>");
    EXPECT_EQ(text(XJSVCCache__getServiceName("d2", "alb")), "Trip root") << "album root";
    // The first number of "77/100" is what counts. A record without a space gives
    // XJSVCCACHE_NO_LIMIT, while -1 stands for an entry the cache does not hold.
    EXPECT_EQ(XJSVCCache__getSpace("d2", "alb"), 77);
    EXPECT_EQ(XJSVCCache__getSpace("d1", "bare"), XJSVCCACHE_NO_LIMIT);
    EXPECT_EQ(XJSVCCache__getSpace("d1", "other"), -1);
    EXPECT_EQ(text(XJSVCCache__getValtoken()), "tok-merge");
    // The credential went with each listing.
    EXPECT_EQ(cloud_.query("stats",
                           "[c for c in s['calls'] if c['method'] == 'listAlbums'][-1]"
                           "['args']['valtoken']"),
              "tok-merge");
}

TEST_F(ServiceCache, SpaceIsSixtyFourBitAndUploadsLowerItToZeroAtMost) {
    struct Case {
        const char* space;  // the record's "space"; null: none
        int64_t stored;
        int64_t used;
        int64_t after;
    };
    // 1000 less 1500 stops at 0. In the third case 6442450944 - 4294967297 = 2147483647; cut to 32
    // bits the operands would be 2147483648 and 1, with the same difference, so the stored value
    // is checked as well. Texts without a slash, "lots" and "12", give -1, and use leaves that
    // unchanged.
    const Case cases[] = {
        {"1000/2000", 1000, 1500, 0},
        {nullptr, XJSVCCACHE_NO_LIMIT, 100, XJSVCCACHE_NO_LIMIT - 100},
        {"6442450944/9000000000", 6442450944LL, 4294967297LL, 2147483647LL},
        {"0/10", 0, 5, 0},
        {"lots", -1, 5, -1},
        {"12", -1, 5, -1},
    };
    std::string records;
    // The index ties each record to its case: case 0 becomes service "s0" with space "1000/2000",
    // and case 1 becomes "s1" with no space field at all.
    for (size_t i = 0; i < std::size(cases); ++i) {
        records += std::string(i ? "," : "") + R"({"deviceid": "d", "type": "xxj:plugfs", )" +
                   R"("serviceid": "s)" + std::to_string(i) + "\"" +
                   (cases[i].space ? std::string(R"(, "space": ")") + cases[i].space + "\"" : "") +
                   "}";
    }
    services(R"({"services": [)" + records + "]}");
    ASSERT_EQ(XJSVCCache__setUser("tok-space", 0), 0);
    ASSERT_EQ(XJSVCCache__update(), 0);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const std::string id = "s" + std::to_string(i);
        SCOPED_TRACE(cases[i].space ? cases[i].space : "(none)");
        EXPECT_EQ(XJSVCCache__getSpace("d", id.c_str()), cases[i].stored);
        // The result is -1 whether or not the space was lowered, so the effect has to be read back
        // with getSpace.
        EXPECT_EQ(XJSVCCache__useSpace("d", id.c_str(), cases[i].used), -1);
        EXPECT_EQ(XJSVCCache__getSpace("d", id.c_str()), cases[i].after);
    }
}

TEST_F(ServiceCache, AnEntryNotListedForFortyFiveMinutesGoesAtTheNextRefresh) {
    services(R"({"services": [{"deviceid": "d", "serviceid": "s", "type": "xxj:plugfs"}]})");
    ASSERT_EQ(XJSVCCache__setUser("tok-expiry", 0), 0);
    ASSERT_EQ(XJSVCCache__update(), 0);
    ASSERT_EQ(XJSVCCache__getSpace("d", "s"), XJSVCCACHE_NO_LIMIT);

    // The service is no longer listed, and later the listing fails: the entry stays until it is
    // 45 minutes old, then goes.
    cloud_.table(R"({"listServices": {"answer": {"services": []}}})");
    // A successful listing that lacks the service neither removes the entry nor renews its age.
    gTicks += XJSVCCACHE_REFRESH_MS;
    EXPECT_EQ(XJSVCCache__update(), 0);
    EXPECT_EQ(XJSVCCache__getSpace("d", "s"), XJSVCCACHE_NO_LIMIT);
    cloud_.table(R"({"listServices": {"fault": {"errorCode": "900", "errorDescription": "x"}}})");
    // Brings the total since the last listing to exactly XJSVCCACHE_EXPIRE_MS. The limit is
    // exclusive, so the entry survives here and goes one millisecond later, even though that
    // refresh meets the same fault.
    gTicks += XJSVCCACHE_EXPIRE_MS - XJSVCCACHE_REFRESH_MS;
    EXPECT_EQ(XJSVCCache__update(), ZR_EFAULT);
    EXPECT_EQ(XJSVCCache__getSpace("d", "s"), XJSVCCACHE_NO_LIMIT) << "exactly 45 minutes old";

    qbtest::LogCapture log(ZRLOG_INFO);
    gTicks += 1;
    XJSVCCache__update();
    EXPECT_EQ(XJSVCCache__getSpace("d", "s"), -1);
    EXPECT_TRUE(log.saw("  -- EXPIRING STALE SERVICE: [d:s]\n")) << log.text();
    cloud_.table(R"({"listServices": null})");
}

TEST_F(ServiceCache, ARefusedCredentialFlushesAndTheWorkerSignsInAgain) {
    services(R"({"services": [{"deviceid": "d", "serviceid": "s", "type": "xxj:plugfs"}]})");
    // Captures all threads because the sign-in messages come from the worker, not from the test
    // thread.
    qbtest::LogCapture log(ZRLOG_INFO, qbtest::LogCapture::kAllThreads);
    XJSVCCache__setValtokenListener(hear);
    // No owner credential yet (fault 801) while the node is offline: the worker waits for the
    // node, and signs in once it comes online.
    ASSERT_EQ(XJSVCCache__setUser(nullptr, XJSVCCACHE_START_WORKER), 0);
    // Waiting for this message proves that the first attempt found no credential. The owner token
    // is then posted before the node event, so that the woken worker finds it.
    ASSERT_TRUE(eventually([&] { return log.saw("Waiting for plug to go online...\n"); }))
        << log.text();
    services(R"({"ownertoken": "owner-1"})");
    XJSVCCache__onNodeEvent(1);
    ASSERT_TRUE(eventually([] { return XJSVCCache__getSpace("d", "s") != -1; })) << log.text();
    EXPECT_TRUE(log.saw("Plug went online\n"));
    EXPECT_EQ(text(XJSVCCache__getValtoken()), "owner-1");
    EXPECT_FALSE(log.saw("owner-1")) << "the credential is never logged";

    // The cloud revokes it: the next refresh flushes, and the worker fetches the new one and
    // lists again.
    const int asked = calls("getOwnerAuth");
    services(R"({"revoked": ["owner-1"], "ownertoken": "owner-2"})");
    log.clear();
    // The refused listing fails this call, and the flush drops the credential. The worker started
    // by setUser is still running and does the new sign-in, hence the polling below.
    EXPECT_EQ(XJSVCCache__update(), ZR_EFAULT);
    EXPECT_TRUE(log.saw("Flushing cache...\n"));
    ASSERT_TRUE(eventually([] { return text(XJSVCCache__getValtoken()) == "owner-2"; }));
    ASSERT_TRUE(eventually([] { return XJSVCCache__getSpace("d", "s") != -1; })) << log.text();
    EXPECT_EQ(calls("getOwnerAuth"), asked + 1);
    // The listener heard every change once: none at first, the sign-in, the flush, the new one.
    XJSVCCache__setValtokenListener(nullptr);
    EXPECT_EQ(heard(), (std::vector<std::string>{"", "owner-1", "", "owner-2"}));
}

TEST_F(ServiceCache, TheOwnerCredentialIsAskedOnlyOverVerifiedTLS) {
    const std::string endpoint = cloud_.endpoint();
    // A plain-http setting is asked over https all the same (the double speaks only TLS).
    std::string plain = "http" + endpoint.substr(5);
    // Dropping the five characters of "https" and putting "http" in front keeps the host and port.
    // The other setting is empty, so this is the only address given.
    XJSVCCache__setSettings({"", plain});
    EXPECT_EQ(XJSVCCache__getOwnerAuth(), XJSVCCACHE_ENOCREDENTIAL)
        << "reached the double, which has no owner yet";

    // The owner must exist before the wrong CA is tried; otherwise the missing credential would
    // prove nothing.
    services(R"({"ownertoken": "owner-tls"})");
    qbtest::TempDir other{"svccache_otherca"};
    qbtest::makeTestCA(other.path(), {});
    ASSERT_EQ(zrhttp_ssl__reinit((other.path() + "/ca.pem").c_str(), nullptr), 0);
    // The result is kept and checked only after the right CA is back, because the TLS setup is
    // shared by the whole process.
    const int wrongCA = XJSVCCache__getOwnerAuth();
    ASSERT_EQ(zrhttp_ssl__reinit((dir_.path() + "/ca.pem").c_str(), nullptr), 0);
    EXPECT_LT(wrongCA, 0);
    // ENOCREDENTIAL would mean that the double had answered, so another negative code shows the
    // exchange failed before that.
    EXPECT_NE(wrongCA, XJSVCCACHE_ENOCREDENTIAL);
    EXPECT_EQ(text(XJSVCCache__getValtoken()), "<null>") << "nothing taken from an unverified peer";

    EXPECT_EQ(XJSVCCache__getOwnerAuth(), 0);
    EXPECT_EQ(text(XJSVCCache__getValtoken()), "owner-tls");
    // Fault 800 means there is no owner and maps to ENOOWNER, unlike the 801 behind ENOCREDENTIAL.
    cloud_.table(R"({"getOwnerAuth": {"fault": {"errorCode": "800"}}})");
    XJSVCCache__flush();
    EXPECT_EQ(XJSVCCache__getOwnerAuth(), XJSVCCACHE_ENOOWNER);
    cloud_.table(R"({"getOwnerAuth": null})");
}

TEST_F(ServiceCache, HostileOrBrokenAnswersKeepWhatTheCacheKnows) {
    services(R"({"services": [{"deviceid": "d", "serviceid": "s", "type": "xxj:plugfs",
                                "space": "5/9"}]})");
    ASSERT_EQ(XJSVCCache__setUser("tok-hostile", 0), 0);
    ASSERT_EQ(XJSVCCache__update(), 0);
    const char* answers[] = {
        R"({"answer": {"services": "not a list"}})",
        R"({"answer": {"services": ["text", {"type": "xxj:plugfs"}, {"deviceid": "x",
            "type": "xxj:plugfs"}, {"deviceid": "", "serviceid": "", "type": "xxj:plugfs"}]}})",
        R"({"answer": {"services": [{"deviceid": "h", "serviceid": "h", "type": "xxj:plugfs",
            "apiurl": "::::", "space": "-5/-9", "name": ""}]}})",
        R"({"answer": {}})",
        R"({"answer": {"services": [{"deviceid": "d", "serviceid": "s", "type": "xxj:plugfs",
            "space": "5/9"}]}, "cut": true})",
        R"({"status": 500})",
        R"({"status": 302})",
        R"({"fault": {"errorDescription": "no code"}})",
    };
    // All the answers hit the same cache, and the clock stands still, so nothing expires and the
    // "h" record from the third answer is still there after the loop.
    for (const char* answer : answers) {
        SCOPED_TRACE(answer);
        cloud_.table(std::string(R"({"listServices": )") + answer + "}");
        // The result is ignored because some answers are accepted and others fail; what counts is
        // the state left behind.
        XJSVCCache__update();
        EXPECT_EQ(XJSVCCache__getSpace("d", "s"), 5);
        EXPECT_EQ(text(XJSVCCache__getValtoken()), "tok-hostile");
        EXPECT_EQ(XJSVCCache__getSpace("x", ""), -1);
        EXPECT_EQ(XJSVCCache__getSpace("", ""), -1);
    }
    // A record with an unreadable URL and negative space is kept with the cache's URL and the
    // space as given; uploads never raise a negative space.
    EXPECT_EQ(url(XJSVCCache__getAPIURL("h", "h")), api_);
    EXPECT_EQ(XJSVCCache__getSpace("h", "h"), -5);
    // Stopping at zero alone would turn -5 less 3 into 0, giving the service more space than it
    // reported.
    XJSVCCache__useSpace("h", "h", 3);
    EXPECT_EQ(XJSVCCache__getSpace("h", "h"), -5);
    cloud_.table(R"({"listServices": null})");
}

TEST_F(ServiceCache, AnotherUserEmptiesTheTableAndSignOutForgetsTheCredential) {
    services(R"({"services": [{"deviceid": "d", "serviceid": "s", "type": "xxj:plugfs"}]})");
    ASSERT_EQ(XJSVCCache__setUser("tok-a", 0), 0);
    ASSERT_EQ(XJSVCCache__update(), 0);
    qbtest::LogCapture log(ZRLOG_VERBOSE);
    ASSERT_EQ(XJSVCCache__setUser("tok-a", 0), 0);
    EXPECT_EQ(XJSVCCache__getSpace("d", "s"), XJSVCCACHE_NO_LIMIT) << "the same user";
    // A different credential without a flush in between empties the table, so one user's services
    // are not shown to the next.
    ASSERT_EQ(XJSVCCache__setUser("tok-b", 0), 0);
    EXPECT_TRUE(log.saw("USER CHANGE WITHOUT FLUSH!  Compensating\n"));
    EXPECT_EQ(XJSVCCache__getSpace("d", "s"), -1);
    EXPECT_EQ(text(XJSVCCache__getValtoken()), "tok-b");
    ASSERT_EQ(XJSVCCache__setUser(nullptr, 0), 0);
    EXPECT_EQ(text(XJSVCCache__getValtoken()), "<null>");
    log.clear();
    // Being signed out is not an error: the refresh returns 0 after logging that it was skipped.
    EXPECT_EQ(XJSVCCache__update(), 0);
    EXPECT_TRUE(log.saw("Skipping Update - Not logged in...\n")) << log.text();
}

}  // namespace svccache_test
