// The service manager's device-wide part with the real multiplexer, real catalogues, the real
// event bus and the real long-poll event server on loopback: the device commands of "manager",
// provisioning flags reaching every feature, status events in order, disk events for the
// long-poll clients, "eject", and the feature-pack request to kthelper over its local pipe (the
// real kthelper as a child process).
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <regex>
#include <string>

#include "core/ktevent.h"
#include "core/ktpktmessage.h"
#include "net/ktrpcevtsrv.h"
#include "runtime/zrerror.h"
#include "runtime/zrsocket.h"
#include "tests/client/ktcore/coremgr_fixture.h"
#include "tests/companions/companions.h"
#include "tests/support/eventrecorder.h"
#include "tests/support/logcapture.h"

namespace {

using coremgrtest::CommandLog;
using coremgrtest::CoreMgrTest;
using coremgrtest::RecordingFactory;

// The node double with flags the test sets, a service URL, and the listener the manager adds.
class FlagNode : public svctest::TestNode {
  public:
    int addEventListener(IKTServiceEventListener* l) override {
        listener = KTRef<IKTServiceEventListener>::retain(l);
        return 0;
    }
    int removeEventListener(IKTServiceEventListener* l) override {
        if (listener.get() != l) return ZR_ENOENT;
        listener.reset();
        return 0;
    }
    uint32_t getFlags() override { return flags; }
    IKTURL* getURL(int kind) override {
        KTRef<KTURL> url;
        if (kind != 0 || KTURL__newFromString(url.put(), "https://cloud.quillbox.example/svc") != 0)
            return nullptr;
        return url.release();
    }
    std::atomic<uint32_t> flags{0};
    KTRef<IKTServiceEventListener> listener;
};

// Status events as "<topic> errcode=.. message=.. svcflags=.. enabled=.. svcurl=.." with the
// objects they must carry checked on the way.
class StatusRecorder : public KTObjImpl<IKTEventSink> {
  public:
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ) return KTObj__answer(obj(), out);
        return ZR_ENOENT;
    }
    int onEvent(unsigned, IKTStr* domain, IKTObj* value, IKTObj* source) override {
        KTRef<IKTMap> map;
        std::string line = domain->getString();
        if (!value || map.query(value, KTTYPE_IID_IKTMAP) != 0) {
            line += " <no map>";
        } else {
            for (const char* key : {"errcode", "message", "svcflags", "enabled", "svcurl"}) {
                unsigned type = KTTYPE_ANY;
                void* v = nullptr;
                if (map->get(key, &type, &v) != 0) continue;
                const char* text = type == KTTYPE_IID_IKTSTR ? static_cast<IKTStr*>(v)->getString()
                                                             : map->getString(key);
                if (type == KTTYPE_IID_IKTSTR) static_cast<IKTStr*>(v)->dnref();
                line += std::string(" ") + key + "=" + (text ? text : "");
            }
            for (const char* key : {"plugmgr", "svcplex", "svcnode"}) {
                unsigned type = KTTYPE_ANY;
                void* v = nullptr;
                if (map->get(key, &type, &v) == 0 && v) {
                    static_cast<IKTObj*>(v)->dnref();
                } else {
                    line += std::string(" missing:") + key;
                }
            }
            if (!map->getString("deviceid")) line += " missing:deviceid";
        }
        if (source) line += " <source>";
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(line);
        return 0;
    }
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> lock(mutex);
        return std::move(lines);
    }
    std::mutex mutex;
    std::vector<std::string> lines;
};

std::string cmdsField(const std::string& body, const std::string& name) {
    std::smatch m;
    if (std::regex_search(body, m, std::regex("\"" + name + "\"\\s*:\\s*\"([^\"]*)\"")))
        return m[1];
    return "";
}

class CoreMgrCmdsTest : public CoreMgrTest {
  protected:
    svctest::TestNode* makeNode() override { return flagNode = new FlagNode(); }
    void SetUp() override {
        CoreMgrTest::SetUp();
        ASSERT_EQ(KTEvent__init(), 0);
        KTSVCMultiplex__setInstance(mux.get());
        ASSERT_EQ(KTRPCEventServer__new(evt.put(), server.loop_.em, server.pool, nullptr, nullptr),
                  0);
        ASSERT_EQ(server.http->registerHandler("/svc/evt", evt.get()), 0);
        KTRPCEventServer__setInstance(evt.get());
    }
    void TearDown() override {
        KTEvent__unsubscribeAll(bus.get());
        KTEvent__unsubscribeAll(status.get());
        CoreMgrTest::TearDown();
        KTRPCEventServer__setInstance(nullptr);
        server.http->unregisterHandler("/svc/evt", evt.get());
        evt->shutdown();
        KTSVCMultiplex__setInstance(nullptr);
    }
    // The manager's answer to a device command given as "name=value&...".
    int command(const std::string& query) {
        KTRef<KTRPCEnvelope> args, result;
        EXPECT_EQ(KTRPCEnvelope__newFromQueryString(args.put(), query.c_str()), 0);
        EXPECT_EQ(KTRPCEnvelope__new(result.put()), 0);
        KTRef<IKTSVCFeatureFactory> factory;
        EXPECT_EQ(mux->getFeatureFactory("manager", factory.put(), nullptr), 0);
        return factory ? factory->deviceCommand(nullptr, nullptr, args.get(), result.get()) : -1;
    }
    // A long-poll client's sink for one topic, and its next event's fields.
    std::string sink(const std::string& domain) {
        return cmdsField(evtCall("createEventSink", "domain=" + domain), "esinkid");
    }
    std::string evtCall(const std::string& method, const std::string& query) {
        return nettest::httpExchange(server.port, "GET", "/svc/evt/json/" + method + "?" + query)
            .body;
    }
    std::string nextEvent(const std::string& id) {
        return evtCall("getEvent", "esinkid=" + id + "&peek=1");
    }
    // Events posted on the bus are delivered on "EVT" one at a time, in posting order: once a
    // marker posted after them has arrived, everything posted before it has too. The wait is for
    // this marker itself, numbered, not for a count of events: an event still on its way (or an
    // earlier marker) would meet a count and end the wait before the rest had come.
    void drainBus() {
        static KTStrStatic marker("ktcore.test.marker");
        KTRef<KTStrHeap> number(new KTStrHeap(std::to_string(++markers).c_str()));
        KTEvent__post(0, &marker, number->obj(), nullptr);
        const std::string line = std::string("ktcore.test.marker:") + number->getString();
        // The bound only keeps a broken bus from hanging the test.
        ASSERT_TRUE(bus->waitForLine(line, std::chrono::seconds(5)))
            << "no " << line << " after 5 s; seen: " << ::testing::PrintToString(bus->lines());
    }
    std::vector<std::string> busLines() {
        drainBus();
        std::vector<std::string> out;
        for (const std::string& l : bus->lines())
            if (l.rfind("ktcore.test.marker:", 0) != 0) out.push_back(l);
        bus->clear();
        return out;
    }

    FlagNode* flagNode = nullptr;
    KTRef<IKTRPCEventServer> evt;
    KTRef<qbtest::EventRecorder> bus{new qbtest::EventRecorder()};
    KTRef<StatusRecorder> status{new StatusRecorder()};
    int markers = 0;
};

// The device commands of "manager": main paths and faults, with what each leaves behind on the
// bus, in the property store and with the features of the exported services.
TEST_F(CoreMgrCmdsTest, DeviceCommands) {
    auto log = std::make_shared<CommandLog>();
    KTRef<RecordingFactory> factory(new RecordingFactory(log, 0));
    ASSERT_EQ(mux->registerFeatureFactory("recorder", factory.get(), 0), 0);
    start();
    add(folderA.path(), "Music");
    add(folderB.path(), "Photos");
    // A new service gets the current provisioning flags at once.
    EXPECT_EQ(log->take(), (std::vector<std::string>{"Music recorder/setProvFlags/0",
                                                     "Photos recorder/setProvFlags/0"}));
    static KTStrStatic ktcore("ktcore");
    ASSERT_EQ(KTEvent__subscribe(&ktcore, bus.get(), 0), 0);
    for (const char* key : {"devicename", "xcode.quality", "upnpms.mode", "dropbear.isenabled"})
        store->setString(key, "set");
    store->setString("keptname", "kept");
    busLines();

    struct Case {
        const char* query;
        int answer;
        std::vector<std::string> features;  // sorted
        std::vector<std::string> events;
    };
    const Case cases[] = {
        {"", 602, {}, {}},
        {"command=noSuchCommand", 602, {}, {}},
        {"command=getStatus", 0, {}, {}},
        {"command=setEnabled&enabled=0", 0, {}, {}},
        {"command=setProvFlags&provflags=12",
         0,
         {"Music recorder/setProvFlags/12", "Photos recorder/setProvFlags/12"},
         {}},
        {"command=setProvFlags&provflags=4294967295",
         0,
         {"Music recorder/setProvFlags/4294967295", "Photos recorder/setProvFlags/4294967295"},
         {}},
        {"command=setProvFlags&provflags=12x", 600, {}, {}},
        {"command=setProvFlags", 600, {}, {}},
        {"command=setProvFlags&provflags=99999999999", 600, {}, {}},
        {"command=resetSettings", 0, {}, {"ktcore.settings.reset"}},
        {"command=notifyreg&valtoken=tok1&deviceid=dev1&userid=u1&email=a%40b.example",
         0,
         {},
         {"ktcore.registered:tok1"}},
        {"command=notifyreg&valtoken=tok1&deviceid=dev1&userid=", 0, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(command(c.query), c.answer);
        std::vector<std::string> features = log->take();
        std::sort(features.begin(), features.end());
        EXPECT_EQ(features, c.features);
        EXPECT_EQ(busLines(), c.events);
    }
    for (const char* key : {"devicename", "xcode.quality", "upnpms.mode", "dropbear.isenabled"})
        EXPECT_EQ(value(key), "<none>") << key;
    EXPECT_EQ(value("keptname"), "kept");
    // The folders are still saved: a reset touches settings, not shares.
    EXPECT_EQ(mgr->saveFolders(), 0);
    EXPECT_EQ(value("vfsdir1"), "Photos," + folderB.path());

    // A service added later gets the last flags; a failing feature is logged and the next one is
    // still told.
    auto failing = std::make_shared<CommandLog>();
    KTRef<RecordingFactory> refusing(new RecordingFactory(failing, 600));
    ASSERT_EQ(mux->registerFeatureFactory("refuser", refusing.get(), 0), 0);
    qbtest::TempDir folderC;
    {
        qbtest::LogCapture seen(ZRLOG_VERBOSE);
        add(folderC.path(), "Video");
        EXPECT_TRUE(seen.saw("Feature command failed: refuser"));
        EXPECT_TRUE(seen.saw("Sent feature command: recorder!"));
    }
    EXPECT_EQ(log->take(), (std::vector<std::string>{"Video recorder/setProvFlags/4294967295"}));
    EXPECT_EQ(failing->take(), (std::vector<std::string>{"Video refuser/setProvFlags/4294967295"}));
    mux->unregisterFeatureFactory("refuser", refusing.get());
    mux->unregisterFeatureFactory("recorder", factory.get());
}

// "notifyreg" reaches the long-poll clients as "ktcore.status.owner": with the user map when the
// user is known, without it otherwise.
TEST_F(CoreMgrCmdsTest, OwnerEventsForLongPollClients) {
    start();
    const std::string owner = sink("ktcore.status.owner");
    ASSERT_FALSE(owner.empty());
    EXPECT_EQ(command("command=notifyreg&valtoken=tok1&deviceid=dev1&userid=u1&email=a%40b.ex"), 0);
    std::string body = nextEvent(owner);
    EXPECT_EQ(cmdsField(body, "deviceid"), "dev1") << body;
    EXPECT_EQ(cmdsField(body, "userid"), "u1") << body;
    EXPECT_EQ(cmdsField(body, "email"), "a@b.ex") << body;
    EXPECT_EQ(command("command=notifyreg&valtoken=tok1&userid="), 0);
    body = nextEvent(owner);
    EXPECT_EQ(cmdsField(body, "domain"), "ktcore.status.owner") << body;
    EXPECT_EQ(cmdsField(body, "deviceid"), "") << body;
    EXPECT_EQ(body.find("userid"), std::string::npos) << body;
}

// Disk events go on to the long-poll clients with the device id and the disk id as service id;
// a read-only folder's own event is among them. "eject" answers 0 for a folder; other service
// commands are not the manager's. Folders are not disks.
TEST_F(CoreMgrCmdsTest, DiskEventsEjectAndDisks) {
    start();
    const std::string disks = sink("ktcore.disk");
    ASSERT_FALSE(disks.empty());
    qbtest::writeFile(folderA / ".xjdata", "in the way");
    KTRef<IKTPluggedVFSData> readOnly;
    ASSERT_EQ(mgr->addService(folderA.path().c_str(), nullptr, 0, "RO", readOnly.put()), ZR_EROFS);
    KTRef<KTStrHeap> full(new KTStrHeap("disk-9"));
    KTEvent__post(0, &KTEVENT_TOPIC_DISK_FULL, full->obj(), nullptr);
    std::vector<std::string> seen;
    // The bus delivers on its own thread: a request held until then ends empty when the event
    // arrives, and the client asks again.
    for (int asked = 0; asked < 6 && seen.size() < 2; ++asked) {
        std::string body = evtCall("getEvent", "esinkid=" + disks);
        if (cmdsField(body, "domain").empty()) continue;
        seen.push_back(cmdsField(body, "domain") + " " + cmdsField(body, "serviceid") + " " +
                       cmdsField(body, "deviceid"));
    }
    const std::string device = mux->getDeviceIDText();
    EXPECT_FALSE(device.empty());
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "ktcore.disk.error " + std::string(readOnly->getId()) + " " + device,
                        "ktcore.disk.full disk-9 " + device}));

    KTRef<KTRPCEnvelope> args, result;
    ASSERT_EQ(KTRPCEnvelope__new(args.put()), 0);
    ASSERT_EQ(KTRPCEnvelope__new(result.put()), 0);
    EXPECT_EQ(mux->serviceCommandFallback(readOnly->getId(), "eject", nullptr, nullptr, args.get(),
                                          result.get()),
              0);
    EXPECT_EQ(mux->serviceCommandFallback(readOnly->getId(), "format", nullptr, nullptr, args.get(),
                                          result.get()),
              ZR_EUNSUPP);
    EXPECT_EQ(mux->serviceCommandFallback(readOnly->getId(), nullptr, nullptr, nullptr, args.get(),
                                          result.get()),
              ZR_EUNSUPP);

    KTCoreDiskEntry entries[4];
    EXPECT_EQ(mgr->listDisks(entries, 4), 0);
    EXPECT_EQ(mgr->listDisks(nullptr, 0), 0);
    EXPECT_EQ(mgr->listDisks(nullptr, 4), ZR_EINVAL);
    EXPECT_EQ(mgr->listDisks(entries, -1), ZR_EINVAL);
    EXPECT_EQ(mgr->addPluginService(nullptr), ZR_EINVAL);
}

// Status events in order: a change of the node's flags seen by any listener call posts exactly
// one, a call without a change none; code 6 hands the message's flags to the features; posts
// of the manager's own carry the code and text.
TEST_F(CoreMgrCmdsTest, StatusEventsInOrder) {
    auto log = std::make_shared<CommandLog>();
    KTRef<RecordingFactory> factory(new RecordingFactory(log, 0));
    ASSERT_EQ(mux->registerFeatureFactory("recorder", factory.get(), 0), 0);
    start();
    add(folderA.path(), "Music");
    log->take();
    ASSERT_TRUE(flagNode->listener);
    ASSERT_EQ(KTEvent__subscribe(&KTEVENT_TOPIC_STATUS_CHANGE, status.get(), KTEVENT_SYNC), 0);
    ASSERT_EQ(KTEvent__subscribe(&KTEVENT_TOPIC_STATUS_ERROR, status.get(), KTEVENT_SYNC), 0);
    IKTServiceEventListener* listener = flagNode->listener.get();

    KTRef<KTPKTMessage> flags6(KTPKTMessage__new(nullptr));
    ASSERT_TRUE(flags6);
    flags6->setSInt(0, 7);
    const std::string url = " svcurl=https://cloud.quillbox.example/svc";
    struct Step {
        uint32_t nodeFlags;
        int code;
        std::vector<std::string> events;
        std::vector<std::string> features;
    };
    const Step steps[] = {
        {0x0, KTSVCNODE_EVENT_ACK, {}, {}},
        {0x41,
         KTSVCNODE_EVENT_ACK,
         {"ktcore.status.change errcode=0 message=Status Update svcflags=0x41 enabled=1" + url},
         {}},
        {0x41, KTSVCNODE_EVENT_UNANSWERED, {}, {}},
        {0x41, KTSVCNODE_EVENT_PROVFLAGS, {}, {"Music recorder/setProvFlags/7"}},
        {0x1041,
         KTSVCNODE_EVENT_EXPIRED,
         {"ktcore.status.change errcode=0 message=Status Update svcflags=0x1041 enabled=0" + url},
         {}},
        {0x1041, KTSVCNODE_EVENT_ACK, {}, {}},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.code);
        flagNode->flags = s.nodeFlags;
        EXPECT_EQ(listener->onServiceEvent(s.code == 6 ? flags6.get() : nullptr, nullptr, s.code),
                  0);
        EXPECT_EQ(status->take(), s.events);
        EXPECT_EQ(log->take(), s.features);
    }
    EXPECT_EQ(mgr->postStatus(ZR_ENOENT, nullptr), 0);
    EXPECT_EQ(mgr->postStatus(ZR_EIO, "disk gone"), 0);
    EXPECT_EQ(mgr->postStatus(0, "All fine"), 0);
    const std::string tail = " svcflags=0x1041 enabled=0" + url;
    EXPECT_EQ(
        status->take(),
        (std::vector<std::string>{
            "ktcore.status.error errcode=-3 message=" + std::string(zrstrerror(ZR_ENOENT)) + tail,
            "ktcore.status.error errcode=-8 message=disk gone" + tail,
            "ktcore.status.change errcode=0 message=All fine" + tail,
        }));
    mux->unregisterFeatureFactory("recorder", factory.get());
}

// The feature pack: asked for from kthelper over its pipe when the marker file is missing (the
// call fails cleanly without kthelper, and reaches the real kthelper when it runs); not asked for
// when the marker exists.
TEST_F(CoreMgrCmdsTest, FeaturePackRequest) {
    // kthelper puts its pipe below its root folder: the engine is pointed there.
    qbtest::TempDir root("qbhelper");
    const std::string pipeFolder = root / "run/quillbox";
    std::filesystem::create_directories(pipeFolder);
    std::filesystem::permissions(pipeFolder, std::filesystem::perms::owner_all);
    zrsocket_setPipeAccess(pipeFolder.c_str(), -1);
    char pipePath[512];
    ASSERT_GT(zrsocket_pipePath("xxjkthelper", pipePath, sizeof pipePath), 0);
    KTCoreManagerSettings settings;
    settings.installdir = install.path();
    auto restartWith = [&] {
        if (mgr) mgr->shutdown();
        mgr.reset();
        start(settings);
    };
    {
        qbtest::LogCapture seen(ZRLOG_INFO, qbtest::LogCapture::kAllThreads);
        restartWith();
        EXPECT_TRUE(seen.saw("->    PATH [" + install.path() +
                             "/" KTCOREMGR_FEATURE_PACK "] not present -- downloading..."))
            << seen.text();
        EXPECT_TRUE(seen.saw("downloadFeaturePack: kthelper not reached")) << seen.text();
    }
    {
        // The helper accepts only its own install folder; its download goes nowhere.
        std::filesystem::create_directories(root / "etc/quillbox/SOFTWARE/Quillbox");
        qbtest::writeFile(
            root / "etc/quillbox/SOFTWARE/Quillbox/kthelper.key",
            "installdir=" + install.path() + "\nupgradeurl=http://127.0.0.1:9/svc/upgrade/pack\n");
        companions::Program helper({KTHELPER_PROGRAM, "--run"}, {"KTHELPER_ROOT=" + root.path()},
                                   root / "kthelper.out");
        ASSERT_TRUE(companions::kthelperAnswers(pipePath)) << helper.output();
        const char* call = "SOAP(downloadFeaturePack)\" 200";
        auto calls = [&] {
            const std::string out = helper.output();
            size_t n = 0;
            for (size_t at = out.find(call); at != std::string::npos; at = out.find(call, at + 1))
                ++n;
            return n;
        };
        {
            qbtest::LogCapture seen(ZRLOG_INFO, qbtest::LogCapture::kAllThreads);
            restartWith();
            EXPECT_TRUE(seen.saw("not present -- downloading...")) << seen.text();
            EXPECT_FALSE(seen.saw("downloadFeaturePack: kthelper")) << seen.text();
        }
        EXPECT_TRUE(companions::waitUntil([&] {
            return calls() == 1 &&
                   helper.output().find("Downloading feature set...") != std::string::npos;
        })) << helper.output();
        qbtest::writeFile(install / KTCOREMGR_FEATURE_PACK, "");
        qbtest::LogCapture seen(ZRLOG_INFO, qbtest::LogCapture::kAllThreads);
        restartWith();
        EXPECT_TRUE(seen.saw("already exists...")) << seen.text();
        EXPECT_EQ(calls(), 1u) << helper.output();
    }
    zrsocket_setPipeAccess(nullptr, -1);
}

}  // namespace
