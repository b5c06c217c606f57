// The share monitor on the engine's real road: the "share" command through the device control
// RPC, files uploaded through "/svc/xpl/..." into a shared folder of a real catalogue, and the
// cloud notifier's "shareUpdated" reaching the cloud-service double (a child process).
#include "client/ktcore/ktsharemon.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <regex>
#include <thread>

#include "tests/client/ktcore/acctengine.h"
#include "tests/client/ktcore/xplenginetest.h"
#include "tests/support/clouddouble.h"

namespace {

using accttest::featureCommand;
using accttest::fieldOf;

// A notifier that counts what it was told.
class CountingNotifier : public KTObjImpl<IKTShareNotifier> {
  public:
    int getifc(unsigned, void**) override { return ZR_EUNSUPP; }
    int getKind() override { return 2; }
    // The text is copied into a std::string, so nothing here depends on how long the monitor keeps
    // folderId alive. The lock is needed because the monitor's job may call this on a pool thread
    // while the test thread polls told().
    int notifyShare(IKTVFS*, const char*, const char* folderId) override {
        std::lock_guard<std::mutex> lock(mutex);
        folders.push_back(folderId);
        return 0;
    }
    // Returns a copy made under the lock, so callers can take its size or index it while further
    // notifications arrive.
    std::vector<std::string> told() {
        std::lock_guard<std::mutex> lock(mutex);
        return folders;
    }
    std::mutex mutex;
    std::vector<std::string> folders;
};

// Each test calls startWith first: it creates the monitor and fills id and folder, which share,
// property and uploadInto rely on. It returns void because the ASSERT macros need that, so results
// go into members.
class ShareMonitorTest : public xpltest::EngineTest {
  protected:
    // The monitor without a timer (the test ticks it) and a quiet time of `delayMs`, with the
    // cloud notifier on the double and a counting notifier, registered as "sharing".
    void startWith(int64_t delayMs) {
        ASSERT_GT(cloud.port(), 0);
        KTShareMonitorSettings settings;
        settings.notifyDelayMs = delayMs;
        ASSERT_EQ(KTShareMonitor__new(monitor.put(), nullptr, server.pool, settings), 0);
        KTRef<IKTShareNotifier> conn;
        ASSERT_EQ(
            KTShareConnNotifier__new(conn.put(), "DEVICE26CHARSBASE32XXXXXXX", cloudUrl().c_str()),
            0);
        // The order matters: the cloud notifier goes in ahead of the counting one, so once the
        // counter has heard of a folder, the call to the double has already been made or skipped.
        ASSERT_EQ(monitor->addNotifier(conn.get()), 0);
        ASSERT_EQ(monitor->addNotifier(counter.get()), 0);
        ASSERT_EQ(mux->registerFeatureFactory("sharing", monitor.get(), 0), 0);
        start();
        id = add(folderA.path(), "Shared");
        ASSERT_FALSE(id.empty());
        // The watched folder is "party", made directly under the root "0". Its type "1" makes it a
        // folder; uploadInto leaves the type out to get plain files.
        folder = xpltest::fileIdOf(
            api(id, "createFile", {{"parentid", "0"}, {"filename", "party"}, {"type", "1"}}).body);
        ASSERT_FALSE(folder.empty());
    }
    void TearDown() override {
        EngineTest::TearDown();
        // The monitor is still null if startWith stopped at its first check.
        if (monitor) monitor->shutdown();
    }
    std::string cloudUrl() {
        return "http://127.0.0.1:" + std::to_string(cloud.port()) + "/svc/api";
    }
    // The caller's arguments go behind the fixed command and folder, so a test names just the
    // flags it changes.
    nettest::HttpReply share(const xpltest::Args& args) {
        xpltest::Args all{{"command", "share"}, {"fileid", folder}};
        all.insert(all.end(), args.begin(), args.end());
        return featureCommand(*this, "sharing", id, all);
    }
    std::string property(const std::string& name) {
        KTRef<IKTMetadataFile> object;
        if (vfsOf(id)->getFileByID(nullptr, folder.c_str(), 0, object.put()) != 0) return "<none>";
        // The tag works both ways: it goes in as "any type" and comes back as the type of the
        // stored value.
        unsigned tag = KTTYPE_ANY;
        void* value = nullptr;
        if (object->getProperty(name.c_str(), &tag, &value) != 0) return "<none>";
        if (tag != KTTYPE_STRING) {
            // An object value arrives with a reference that belongs to the caller, so it is
            // dropped even though the value itself is not used.
            if (KTTYPE__isObject(tag) && value) static_cast<IKTObj*>(value)->dnref();
            return "<other>";
        }
        return value ? static_cast<const char*>(value) : "";
    }
    // The "shareUpdated" calls the double received, as their recorded JSON.
    std::vector<std::string> shareCalls() {
        const std::string stats =
            nettest::httpExchange(cloud.port(), "GET", "/__control/stats").body;
        std::vector<std::string> calls;
        // The match ends at the first closing brace, so it relies on each recorded call being a
        // flat object. The space after the colon must match the way the double prints its JSON.
        static const std::regex call("\\{\"method\": \"shareUpdated\"[^}]*\\}");
        for (auto it = std::sregex_iterator(stats.begin(), stats.end(), call);
             it != std::sregex_iterator(); ++it)
            calls.push_back(it->str());
        return calls;
    }
    void uploadInto(const std::string& name) {
        const std::string file = xpltest::fileIdOf(
            api(id, "createFile", {{"parentid", folder}, {"filename", name}}).body);
        EXPECT_FALSE(file.empty()) << name;
    }
    // Ticks until the counting notifier heard `n` folders (bounded), then waits for the job's
    // other notifier, which stamps "mailnotif_sent" after its call.
    void tickUntilTold(size_t n) {
        // At most 400 rounds of 25 ms, about 10 seconds of sleeping. Ticking is repeated because
        // the quiet time has to run out first and the job then needs time to finish. The count n
        // is a total since the start, so a second wait passes 2, not 1.
        for (int i = 0; i < 400 && counter->told().size() < n; ++i) {
            monitor->tick();
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        ASSERT_EQ(counter->told().size(), n);
    }

    // Declared before the monitor and therefore destroyed after it, so the double outlives this
    // fixture's reference to the monitor.
    qbtest::CloudDouble cloud{"cloud.py"};
    KTRef<KTShareMonitor> monitor;
    KTRef<CountingNotifier> counter{new CountingNotifier()};
    std::string id, folder;
};

TEST_F(ShareMonitorTest, TheShareCommandSetsTheFlagsAndStartsListening) {
    startWith(KTSHAREMON_NOTIFY_DELAY_MS);
    // The steps share one folder, so each starts from the flags the last one left. An unknown
    // network changes nothing. In the fourth step mailnotify falls to "0" but share stays "1",
    // because twitter is still on; the last step turns that off too and share becomes "0".
    struct Step {
        xpltest::Args args;
        const char* mailnotify;
        const char* twitter;
        const char* shared;
    } steps[] = {
        {{{"sharevalue", "1"}, {"autonotify_msg", "look!"}}, "1", "<none>", "1"},
        {{{"socialnotif", "1"}, {"network", "elsewhere"}}, "1", "<none>", "1"},
        {{{"socialnotif", "1"}, {"network", "twitter"}}, "1", "1", "1"},
        {{{"sharevalue", "0"}}, "0", "1", "1"},
        {{{"socialnotif", "0"}, {"network", "twitter"}}, "0", "0", "0"},
    };
    for (const Step& s : steps) {
        auto reply = share(s.args);
        EXPECT_EQ(xpltest::faultOf(reply.body), 0) << reply.body;
        EXPECT_EQ(property("mailnotify"), s.mailnotify) << s.args[0].second;
        EXPECT_EQ(property("socialnotif_twitter"), s.twitter) << s.args[0].second;
        EXPECT_EQ(property("share"), s.shared) << s.args[0].second;
    }
    // The first step stored "look!"; by the end the property is still there but empty.
    EXPECT_EQ(property("mailnotif_msg"), "");
    // A command without "fileid" or for an unknown folder changes nothing and answers 0.
    EXPECT_EQ(xpltest::faultOf(featureCommand(*this, "sharing", id, {{"command", "share"}}).body),
              0);
    EXPECT_EQ(xpltest::faultOf(share({{"fileid", "nosuch"}, {"sharevalue", "1"}}).body), 0);
}

TEST_F(ShareMonitorTest, ABurstOfNewFilesGivesOneNotificationAfterTheQuietTime) {
    startWith(1);
    ASSERT_EQ(
        xpltest::faultOf(share({{"sharevalue", "1"}, {"autonotify_msg", "New pictures"}}).body), 0);
    // No tick happens between the uploads, so all five files are waiting when the first tick comes
    // and must be merged into one notification.
    for (int i = 0; i < 5; ++i) uploadInto("p" + std::to_string(i) + ".jpg");
    tickUntilTold(1);
    EXPECT_EQ(counter->told()[0], folder);
    // The cloud notifier ran in the same job, before the counting one.
    auto calls = shareCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_NE(calls[0].find("\"fileid\": \"" + folder + "\""), std::string::npos) << calls[0];
    EXPECT_NE(calls[0].find("\"serviceid\": \"" + id + "\""), std::string::npos) << calls[0];
    EXPECT_NE(calls[0].find("\"mailnotif_msg\": \"New pictures\""), std::string::npos) << calls[0];
    EXPECT_NE(calls[0].find("\"deviceid\": \"DEVICE26CHARSBASE32XXXXXXX\""), std::string::npos);
    EXPECT_NE(property("mailnotif_sent"), "<none>");
    // Nothing new: later ticks tell nobody again.
    monitor->tick();
    monitor->tick();
    EXPECT_EQ(counter->told().size(), 1u);
    // A new file starts a new quiet period and, after it, one more notification.
    uploadInto("later.jpg");
    tickUntilTold(2);
    EXPECT_EQ(shareCalls().size(), 2u);
}

TEST_F(ShareMonitorTest, NothingIsToldBeforeTheQuietTimePassed) {
    startWith(KTSHAREMON_NOTIFY_DELAY_MS);
    ASSERT_EQ(xpltest::faultOf(share({{"sharevalue", "1"}}).body), 0);
    uploadInto("p.jpg");
    monitor->tick();
    EXPECT_TRUE(counter->told().empty());
    EXPECT_TRUE(shareCalls().empty());
}

TEST_F(ShareMonitorTest, AFolderWithoutMailIsToldOnlyToTheOtherNotifiers) {
    startWith(1);
    // Sharing through twitter alone leaves mailnotify unset, so the folder is watched but the
    // cloud notifier has no mail to announce.
    ASSERT_EQ(xpltest::faultOf(share({{"socialnotif", "1"}, {"network", "twitter"}}).body), 0);
    uploadInto("p.jpg");
    tickUntilTold(1);
    // The counter is told after the cloud notifier's turn, so an empty list here means the call
    // was skipped, not that it is late.
    EXPECT_TRUE(shareCalls().empty());
    EXPECT_EQ(property("mailnotif_sent"), "<none>");
}

TEST_F(ShareMonitorTest, AnUnsharedFolderIsNoLongerWatched) {
    startWith(1);
    ASSERT_EQ(xpltest::faultOf(share({{"sharevalue", "1"}}).body), 0);
    ASSERT_EQ(xpltest::faultOf(share({{"sharevalue", "0"}}).body), 0);
    // The upload comes after unsharing; with mail off and twitter never set, no flag keeps the
    // folder watched.
    uploadInto("p.jpg");
    for (int i = 0; i < 3; ++i) monitor->tick();
    EXPECT_TRUE(counter->told().empty());
}

TEST(ShareMonitorSettings, AreReadAsDecimalsWithTheirDefaults) {
    // A value counts only if the whole string is a plain decimal: "0x10" does not become 16, nor
    // "12abc" 12. Negative, empty and absent values give the default as well.
    struct Case {
        const char* interval;
        const char* delay;
        int wantInterval;
        int64_t wantDelay;
    } cases[] = {
        {nullptr, nullptr, KTSHAREMON_EVENT_INTERVAL_MS, KTSHAREMON_NOTIFY_DELAY_MS},
        {"5000", "60000", 5000, 60000},
        {"0x10", "12abc", KTSHAREMON_EVENT_INTERVAL_MS, KTSHAREMON_NOTIFY_DELAY_MS},
        {"-5", "", KTSHAREMON_EVENT_INTERVAL_MS, KTSHAREMON_NOTIFY_DELAY_MS},
    };
    qbtest::TempDir dir;
    for (const Case& c : cases) {
        KTRef<KTPropertiesPOSIX> store;
        ASSERT_EQ(KTPropertiesPOSIX__newForFile(store.put(), (dir / "s.conf").c_str(), 0, nullptr),
                  0);
        // All rows use the same file name, so both keys are set each time.
        store->setString("ktsharemon_eventinterval", c.interval);
        store->setString("ktsharemon_notifydelay", c.delay);
        KTShareMonitorSettings settings;
        // A malformed value is not an error: the call still returns 0 and the default stands.
        ASSERT_EQ(KTShareMonitor__fillSettings(store.get(), &settings), 0);
        // A null pointer must not be streamed as text, so "-" stands in for it in the failure
        // message.
        EXPECT_EQ(settings.eventIntervalMs, c.wantInterval) << (c.interval ? c.interval : "-");
        EXPECT_EQ(settings.notifyDelayMs, c.wantDelay) << (c.delay ? c.delay : "-");
    }
}

}  // namespace
