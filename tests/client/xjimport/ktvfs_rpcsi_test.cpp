// The service-info cache against the cloud double (a child process on loopback): entries found
// without regard to case, one "getService" per due entry, stored records used without a call, and
// the wait on another thread's refresh, which ends with the entry or, when that refresh does not
// end, with nothing.
#include "client/xjimport/ktvfs_rpcsi.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "net/kthttpconnpool.h"
#include "tests/net/http_exchange.h"
#include "tests/support/clouddouble.h"

namespace {

// Each test gets its own child process, pool and cache, so the double's call counts start afresh
// and no entry carries over between tests.
class SvcInfoCache : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(KTHTTPConnPool__new(pool_.put(), nullptr, -1, 8), 0);
        std::string api = "http://127.0.0.1:" + std::to_string(cloud_.port()) + "/svc/api";
        ASSERT_EQ(KTVFSRPCSvcInfoCache__new(cache_.put(), pool_.get(), api.c_str(), "tok-1"), 0);
    }
    void control(const std::string& json) {
        EXPECT_EQ(
            nettest::httpExchange(cloud_.port(), "POST", "/__control/services", {}, json).status,
            200);
    }
    // A number from the double's GET /__control/services.
    int counter(const std::string& name) {
        // Finds the text "name": with its one space and reads the digits after it. The 4 covers
        // two quotes, the colon and the space: for "waiting" the number starts 7 + 4 = 11
        // characters past the match. A missing name gives -1, which no expected count equals.
        std::string body = nettest::httpExchange(cloud_.port(), "GET", "/__control/services").body;
        size_t at = body.find("\"" + name + "\": ");
        return at == std::string::npos ? -1 : atoi(body.c_str() + at + name.size() + 4);
    }
    // Bounded: only a broken double keeps it from coming true.
    bool waitFor(const std::string& name, int value) {
        // Up to 2000 polls 10 ms apart, so at least 20 seconds pass before it gives up.
        for (int i = 0; i < 2000; ++i) {
            if (counter(name) == value) return true;
            usleep(10000);
        }
        return false;
    }
    static std::string text(IKTVFSRPCSvcInfo* entry, const char* key) {
        const char* v = entry ? entry->getString(key) : nullptr;
        return v ? v : "<none>";
    }

    // Declared first because members are destroyed in reverse order: the cache reference goes
    // first, then the pool's, and the double is still running until both are dropped.
    qbtest::CloudDouble cloud_{"cloud.py"};
    KTRef<KTHTTPConnPool> pool_;
    KTRef<IKTVFSRPCSvcInfoCache> cache_;
};

TEST_F(SvcInfoCache, OneEntryPerDeviceAndServiceWhateverTheCaseAndOneCallWhileFresh) {
    control(R"({"services": [{"deviceid": "ABC", "serviceid": "x", "apiurl": "http://b/svc/api",
                              "fileurl": "http://b/svc/files", "version": "3.2.0.1"}]})");
    KTRef<IKTVFSRPCSvcInfo> first(cache_->lookup("ABC", "x"));
    ASSERT_TRUE(first);
    EXPECT_EQ(text(first.get(), "apiurl"), "http://b/svc/api");
    EXPECT_EQ(text(first.get(), "version"), "3.2.0.1");
    // Both parts of the key change case here, so a cache that folded only one of them would make a
    // second entry and a second call.
    KTRef<IKTVFSRPCSvcInfo> second(cache_->lookup("abc", "X"));
    EXPECT_EQ(second.get(), first.get()) << "the same entry";
    EXPECT_EQ(counter("getService"), 1) << "a fresh entry is not asked for again";
    EXPECT_EQ(cache_->lookup(nullptr, "x"), nullptr);

    // The entry's map face reads the record.
    unsigned tag = KTTYPE_STRING;
    void* value = nullptr;
    EXPECT_EQ(first->get("fileurl", &tag, &value), 0);
    EXPECT_STREQ(static_cast<const char*>(value), "http://b/svc/files");

    // After a flush the entry is made and asked for again.
    EXPECT_EQ(cache_->flush(), 0);
    // The flush drops the cache's entries, not the references callers hold. As first is still
    // held, its address cannot be reused, which makes comparing the two pointers meaningful.
    KTRef<IKTVFSRPCSvcInfo> third(cache_->lookup("ABC", "x"));
    EXPECT_NE(third.get(), first.get());
    EXPECT_EQ(counter("getService"), 2);
    EXPECT_EQ(text(first.get(), "apiurl"), "http://b/svc/api") << "a held entry stays readable";
}

TEST_F(SvcInfoCache, StoredRecordIsUsedWithoutACall) {
    KTRef<KTMap> record(KTMap__new("service", 0, 0, nullptr));
    record->setStringAtKey("apiurl", "http://stored/svc/api", 0);
    EXPECT_EQ(cache_->store("Dev", "Svc", record.get()), 0);
    EXPECT_EQ(cache_->store("Dev", nullptr, record.get()), ZR_EINVAL);
    EXPECT_EQ(cache_->store("Dev", "Svc", nullptr), ZR_EINVAL);
    // The lookup differs in case from the stored key, so store and lookup must fold names alike.
    KTRef<IKTVFSRPCSvcInfo> entry(cache_->lookup("dev", "svc"));
    EXPECT_EQ(text(entry.get(), "apiurl"), "http://stored/svc/api");
    EXPECT_EQ(counter("getService"), 0);
}

TEST_F(SvcInfoCache, FailedCallLeavesNoRecordAndIsNotRepeatedWhileFresh) {
    // The double was given no services, so the call for this pair yields no record. The lookup
    // still returns an entry, not null.
    KTRef<IKTVFSRPCSvcInfo> entry(cache_->lookup("nobody", "none"));
    ASSERT_TRUE(entry) << "an entry without a record: callers use their own URLs";
    EXPECT_EQ(entry->getString("apiurl"), nullptr);
    unsigned tag = KTTYPE_STRING;
    void* value = nullptr;
    // Without a record, getString answers null while the map calls answer ZR_EFAULT.
    EXPECT_EQ(entry->get("apiurl", &tag, &value), ZR_EFAULT);
    KTRef<IKTIter> keys;
    EXPECT_EQ(entry->newIterator(keys.put()), ZR_EFAULT);
    KTRef<IKTVFSRPCSvcInfo> again(cache_->lookup("nobody", "none"));
    EXPECT_EQ(counter("getService"), 1);
}

TEST_F(SvcInfoCache, LookupDuringAnotherRefreshWaitsForItOrGivesUp) {
    control(R"({"services": [{"deviceid": "d1", "serviceid": "s1", "apiurl": "http://one/api"},
                             {"deviceid": "d2", "serviceid": "s2", "apiurl": "http://two/api"}],
               "hold": true})");
    struct Case {
        const char* device;
        const char* service;
        bool releaseWhileWaiting;  // else only after the waiting lookup has given up
    };
    const Case cases[] = {{"d1", "s1", true}, {"d2", "s2", false}};
    for (const Case& c : cases) {
        // Set again in each round because the round before ended by releasing the hold.
        control(R"({"hold": true})");
        KTRef<IKTVFSRPCSvcInfo> refreshed;
        std::thread refresher(
            [&] { refreshed = KTRef<IKTVFSRPCSvcInfo>(cache_->lookup(c.device, c.service)); });
        // The waiter may start only once the double reports the refresher's call as held. Started
        // earlier, it could become the refreshing thread itself.
        ASSERT_TRUE(waitFor("waiting", 1)) << c.device;
        KTRef<IKTVFSRPCSvcInfo> waited;
        std::thread waiter(
            [&] { waited = KTRef<IKTVFSRPCSvcInfo>(cache_->lookup(c.device, c.service)); });
        // The release may come before the waiter has reached its lookup. It then finds the entry
        // already refreshed, so the result is the same either way.
        if (c.releaseWhileWaiting) control(R"({"hold": false})");
        // In the second case the hold is still on here, so this join returns only because the
        // lookup gave up by itself. Releasing first would let it succeed.
        waiter.join();
        if (!c.releaseWhileWaiting) control(R"({"hold": false})");
        refresher.join();
        ASSERT_TRUE(refreshed) << c.device;
        EXPECT_EQ(text(refreshed.get(), "apiurl").substr(0, 7), "http://") << c.device;
        if (c.releaseWhileWaiting) {
            EXPECT_EQ(waited.get(), refreshed.get()) << "the waiter gets the refreshed entry";
        } else {
            EXPECT_FALSE(waited) << "a refresh that does not end leaves the waiter with nothing";
        }
    }
    EXPECT_EQ(counter("getService"), 2) << "one call per entry, however many wait";
}

}  // namespace
