// The engine wrapper and the sign-in against the cloud double: the sign-in's answers, the
// registration of the PC (also when another user owns it), the valtoken's file and the log, and
// the tray state that follows the engine's status events.
#include "shell/qbserver_ktcore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <string>

#include "client/ktcore/ktsysfp.h"
#include "core/ktmap.h"
#include "core/ktproperties_reg.h"
#include "platform/zrregistry.h"
#include "runtime/ktlogsink.h"
#include "runtime/zrlog.h"
#include "shell/qbsignin.h"
#include "tests/shell/cloudcontrol.h"
#include "tests/support/eventrecorder.h"
#include "tests/support/testutil.h"

namespace {

using qbtest::ShellCloud;
using qbtest::TempDir;

// The engine as far as the sign-in needs it: the multiplexer's device id once it exists.
std::atomic<const char*> gDeviceId{nullptr};
// Answers -3 until a test sets an id. The pointer is atomic because the sign-in thread reads it
// while the test's thread may change it, and the text it points to must outlive its use.
int deviceId(char* buf, size_t size) {
    const char* id = gDeviceId.load();
    if (!id) return -3;
    snprintf(buf, size, "%s", id);
    return 0;
}
// Succeeds without doing anything, so the wrapper's init can complete with no engine behind it.
int preInit(int, const char* const*) {
    return 0;
}

// Holds the last window the wrapper asked for; atomic, since the request can come from the sign-in
// thread.
std::atomic<int> gShown{0};
void onUI(void*, int what) {
    gShown = what;
}

// Gives each test a wrapper with its own settings folder, log file and cloud double that knows one
// user. The log sink, the registry root, the fingerprint and the two globals belong to the whole
// process, so SetUp sets them again for every test. The temporary folder is the first member and
// is therefore destroyed last, after everything that keeps files in it.
class SignInTest : public ::testing::Test {
  protected:
    void SetUp() override {
        KTEvent__init();
        // Moves the user's registry root into the temporary folder. This has to come before the
        // key is opened, or the test would work on the settings of whoever runs it.
        zrreg__setRoot(ZRREG_HKCU, (dir_ / "config").c_str());
        ASSERT_EQ(zrregkey__open(&key_, ZRREG_HKCU, "SOFTWARE\\Quillbox\\ktcore", 1), 0);
        store_ = new KTPropertiesWIN32(key_, 0, nullptr);
        // Every line of every level reaches the file: the valtoken must not be in any of them.
        ASSERT_EQ(
            ktlogsink__init("qbtest", (dir_ / "test.log").c_str(), nullptr, KTLOGSINK_NOROTATE), 0);
        zrlog__setLevel(ZRLOG_DEBUG5);
        KTSysFPSettings fp;
        // A fixed fingerprint lets a test register this same PC with the double beforehand, under
        // another owner.
        fp.sysfp = "test-fingerprint";
        KTSysFP__setSettings(fp);
        cloud_.request("POST", "/__control/account",
                       R"({"users": {"ann@example.org": {"password": "right horse",)"
                       R"( "screenname": "Ann"}}})");
        // An earlier test may have left this null or pointing to its own id.
        gDeviceId = "dev-1";
        gShown = 0;
        QBServerKTCoreSettings settings;
        settings.svcurl = cloud_.url("/svc/api");
        settings.xconnecturlsecure = cloud_.url("/svc/xconnect");
        // The sign-in waits in steps for the engine's device id; steps of 1 ms keep the test in
        // which no id ever comes short.
        settings.loginWaitStepMs = 1;
        QBServerEngine engine;
        engine.preInit = preInit;
        engine.getDeviceId = deviceId;
        core_ = new QBServerKTCore(settings, engine);
        // The result of init is a set of status bits, so only the init bit is tested.
        ASSERT_EQ(core_->init(0, nullptr, onUI, nullptr) & QBSERVER_STATUS_INIT,
                  unsigned(QBSERVER_STATUS_INIT));
    }
    void TearDown() override {
        // The sign-in thread uses the wrapper, the settings store and the log, so it must end
        // before any of them goes. After that the objects are released in reverse order: the store
        // before the key it was built on, and the registry root last.
        core_->joinLoginThread();
        KTEvent__unsubscribeAll(core_);
        core_->dnref();
        zrlog__setLevel(ZRLOG_INFO);
        ktlogsink__close();
        store_->dnref();
        zrregkey__close(key_);
        zrreg__setRoot(ZRREG_HKCU, nullptr);
    }
    std::string keyFile() { return dir_ / "config/SOFTWARE/Quillbox/ktcore.key"; }

    TempDir dir_{"qbsignin"};
    ShellCloud cloud_;
    zrregkey_s* key_ = nullptr;
    KTPropertiesWIN32* store_ = nullptr;
    QBServerKTCore* core_ = nullptr;
};

// The first four rows fail on the form itself, so they carry no fault code: no address, a
// one-letter top-level domain, an underscore in the domain and an empty password. The last two
// reach the cloud and return its code, 606 for a wrong password and 800 for an unknown user.
TEST_F(SignInTest, FormAndCredentialsGiveThePageAnswers) {
    struct Case {
        const char* email;
        const char* password;
        int answer;
        int fault;
    } cases[] = {
        {"not-an-address", "x", QBSIGNIN_EMAIL_REQUIRED, 0},
        {"ann@example.o", "x", QBSIGNIN_EMAIL_REQUIRED, 0},
        {"ann@exa_mple.org", "x", QBSIGNIN_EMAIL_REQUIRED, 0},
        {"ann@example.org", "", QBSIGNIN_PASSWORD_REQUIRED, 0},
        {"ann@example.org", "wrong horse", QBSIGNIN_REFUSED, 606},
        {"bob@example.org", "right horse", QBSIGNIN_REFUSED, 800},
    };
    std::string api = cloud_.url("/svc/api");
    for (const Case& c : cases) {
        QBSignInResult r = QBSignIn__signIn(api, c.email, c.password, "PC");
        EXPECT_EQ(r.answer, c.answer) << c.email << " / " << c.password;
        EXPECT_EQ(r.faultCode, c.fault) << c.email;
        EXPECT_TRUE(r.valtoken.empty());
    }
    // Nothing is expected to listen on port 1, so the connection is refused and the answer must be
    // a network failure, distinct from a refusal by the cloud.
    QBSignInResult down =
        QBSignIn__signIn("http://127.0.0.1:1/svc/api", "ann@example.org", "x", "");
    EXPECT_EQ(down.answer, QBSIGNIN_NETWORK_FAILURE);
    EXPECT_EQ(cloud_.query("account", "len(s['signins'])"), "0");
}

TEST_F(SignInTest, RightPasswordRegistersThePcAndKeepsTheTokenPrivate) {
    QBSignInResult r =
        QBSignIn__signIn(cloud_.url("/svc/api"), "ann@example.org", "right horse", "PC");
    ASSERT_EQ(r.answer, 0);
    ASSERT_FALSE(r.valtoken.empty());
    // A successful sign-in only yields the token; the PC is not registered until finish has run.
    EXPECT_EQ(core_->getRegistrationStatus(), -1);
    // Keeps the token in the store and starts the sign-in thread, which registers the PC. Its
    // outcome can be read only after the join below.
    ASSERT_EQ(QBSignIn__finish(store_, core_, r.valtoken.c_str()), 0);
    core_->joinLoginThread();

    EXPECT_EQ(core_->getRegistrationStatus(), 0);
    EXPECT_EQ(core_->getScreenName(), "Ann");
    EXPECT_EQ(gShown.load(), QBSERVER_UI_PREFERENCES);
    EXPECT_EQ(core_->getStatus() & QBSERVER_STATUS_LOGIN, 0u);
    EXPECT_EQ(cloud_.query("account", "s['owners'].get('dev-1')"), "ann@example.org");

    struct stat st;
    ASSERT_EQ(stat(keyFile().c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: the token is in this file, so
    // only its owner may read or write it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(qbtest::readFile(keyFile()).find(r.valtoken), std::string::npos);
    // Lines may still be buffered, and without the flush the checks that the token and the
    // password are absent could pass on an incomplete log.
    ktlogsink__flush();
    std::string log = qbtest::readFile(dir_ / "test.log");
    EXPECT_NE(log.find("LOGIN: Successfully registered device to myself"), std::string::npos);
    EXPECT_EQ(log.find(r.valtoken), std::string::npos) << "the valtoken reached the log";
    EXPECT_EQ(log.find("right horse"), std::string::npos) << "the password reached the log";

    // The user's web pages are reached through the cloud's "go" URLs.
    cloud_.request("POST", "/__control/table",
                   R"({"generateGoURL": {"answer": {"gourl": "https://my.example.org/go/1"}}})");
    // The reference takes over the returned string and releases it at the end; a null result, as
    // after the sign-out below, makes it false.
    KTRef<IKTStr> go(core_->getWebAccessURL());
    ASSERT_TRUE(go);
    EXPECT_STREQ(go->getString(), "https://my.example.org/go/1");
    KTRef<IKTStr> help(core_->getHelpURL());
    EXPECT_TRUE(help);
    EXPECT_EQ(cloud_.query("stats",
                           "[c['args']['path'] for c in s['calls'] if "
                           "c['method']=='generateGoURL']"),
              "['view', 'view?help=1']");

    // Signing out lets the PC go and asks for the sign-in window.
    EXPECT_EQ(core_->logout(), 0);
    EXPECT_EQ(core_->getRegistrationStatus(), -1);
    EXPECT_EQ(gShown.load(), QBSERVER_UI_SIGNIN);
    EXPECT_EQ(cloud_.query("account", "'dev-1' in s['owners']"), "False");
    // With nobody signed in a second sign-out is refused with -5.
    EXPECT_EQ(core_->logout(), -5);
    EXPECT_FALSE(KTRef<IKTStr>(core_->getWebAccessURL())) << "signed out: no go URL";
}

TEST_F(SignInTest, PcOwnedBySomeoneElseIsTakenOverThroughTheSecureEndpoint) {
    // The double knows the PC's fingerprint and device id, and another user owns it.
    cloud_.request("POST", "/svc/xconnect",
                   "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\">"
                   "<soapenv:Body><getDeviceID><system_fingerprint>test-fingerprint"
                   "</system_fingerprint></getDeviceID></soapenv:Body></soapenv:Envelope>");
    // Static because gDeviceId keeps a bare pointer to its characters, and that pointer remains
    // after this test returns, until the next SetUp replaces it.
    static std::string issued;
    issued = cloud_.query("device", "s['issued']['test-fingerprint']");
    // Taken only after the assignment above, which may move the string's buffer.
    gDeviceId = issued.c_str();
    cloud_.request("POST", "/__control/account",
                   R"({"owners": {")" + issued + R"(": "someone@example.org"}})");
    QBSignInResult r =
        QBSignIn__signIn(cloud_.url("/svc/api"), "ann@example.org", "right horse", "");
    ASSERT_EQ(QBSignIn__finish(store_, core_, r.valtoken.c_str()), 0);
    core_->joinLoginThread();
    // The first registration fails because of the other owner; the sign-in then unregisters the PC
    // and registers it again, now for the new user. The two log lines checked below mark that way,
    // so a direct success would not pass.
    EXPECT_EQ(cloud_.query("account", "s['owners'].get('" + issued + "')"), "ann@example.org");
    ktlogsink__flush();
    std::string log = qbtest::readFile(dir_ / "test.log");
    EXPECT_NE(log.find("LOGIN: Failed -- Owned by someone else, try to unregister..."),
              std::string::npos);
    EXPECT_NE(log.find("LOGIN: Successfully re-registered device to myself"), std::string::npos);
    // Exactly one unregister call is expected, and at the secure endpoint, not at the API address
    // used for the sign-in.
    EXPECT_EQ(
        cloud_.query("stats", "[c['path'] for c in s['calls'] if c['method']=='unregisterDevice']"),
        "['/svc/xconnect']");
}

TEST_F(SignInTest, EngineWithoutMultiplexerGivesUpAndStillShowsPreferences) {
    // From here on deviceId answers -3 each time, as if the multiplexer never came up.
    gDeviceId = nullptr;
    ASSERT_EQ(core_->startLoginThread("token-x"), 0);
    EXPECT_EQ(core_->startLoginThread("token-y"), -5) << "one sign-in at a time";
    core_->joinLoginThread();
    EXPECT_EQ(gShown.load(), QBSERVER_UI_PREFERENCES);
    EXPECT_EQ(core_->getRegistrationStatus(), -1);
    ktlogsink__flush();
    std::string log = qbtest::readFile(dir_ / "test.log");
    EXPECT_NE(log.find("LOGIN: Waited too long for ktcore to initialize!"), std::string::npos);
    // Without a device id there is nothing to register, so the cloud must not have been called at
    // all.
    EXPECT_EQ(cloud_.query("stats", "len(s['calls'])"), "0");
}

TEST_F(SignInTest, StatusEventsMoveTheTrayState) {
    // The recorder is subscribed after the wrapper: once it has an event, the wrapper had it.
    KTRef<qbtest::EventRecorder> seen(new qbtest::EventRecorder);
    KTEvent__subscribe(&KTEVENT_TOPIC_STATUS_CHANGE, seen.get(), 0);
    // The recorder's count never goes back, so each post waits for the running total and not for a
    // single event. Without that wait the state could be read before the event has been delivered.
    size_t posted = 0;
    auto post = [&](const char* flags) {
        KTRef<KTMap> map(KTMap__new("status", 4, 4, nullptr));
        map->setStringAtKey("svcflags", flags, 0);
        KTEvent__post(0, &KTEVENT_TOPIC_STATUS_CHANGE, map->obj(), nullptr);
        ASSERT_TRUE(seen->waitForCount(++posted));
    };
    // The state is one field within the status word: the mask isolates it and the shift brings it
    // down to the plain enum value.
    auto state = [&] { return (core_->getStatus() & QBSERVER_STATE_MASK) >> QBSERVER_STATE_SHIFT; };
    // The steps build on each other and their order matters. "0x1" gives connecting at the start,
    // but after "0xc1" it leaves the firewalled state as it is and is logged as unhandled. "0x141"
    // then shows that the wrapper can still leave that state for running.
    struct Step {
        const char* flags;
        unsigned state;
    } steps[] = {{"0x1", QBSERVER_CONNECTING},
                 {"0x41", QBSERVER_RUNNING},
                 {"0xc1", QBSERVER_FIREWALLED},
                 {"0x1", QBSERVER_FIREWALLED},
                 {"0x141", QBSERVER_RUNNING}};
    for (const Step& s : steps) {
        post(s.flags);
        EXPECT_EQ(state(), s.state) << s.flags;
    }
    // The recorder goes away at the end of the test, so it must stop receiving events first.
    KTEvent__unsubscribeAll(seen.get());
    ktlogsink__flush();
    std::string log = qbtest::readFile(dir_ / "test.log");
    EXPECT_NE(log.find("--- UNHANDLED FLAG STATE: 0x1"), std::string::npos);
}

}  // namespace

// Before the engine has made them (or in a program without an engine), the service node,
// manager and multiplexer are missing: every service call answers -5 and starts nothing.
TEST(QBServerKTCoreServices, WithoutTheEnginesObjectsEveryCallAnswersBadState) {
    QBServerEngine engine;
    engine.getServiceNode = [](IKTSVCNode**) { return int(ZR_ENOENT); };
    engine.getManager = [](IKTCoreManager**) { return int(ZR_ENOENT); };
    engine.getMultiplex = [](IKTSVCMultiplex**) { return int(ZR_ENOENT); };
    engine.getDeviceId = [](char*, size_t) { return int(ZR_ENOENT); };
    // Covers both ways of having no engine: getters that are there but fail, and a default engine
    // in which none was set.
    for (const QBServerEngine& e : {engine, QBServerEngine()}) {
        KTRef<QBServerKTCore> core(new QBServerKTCore(QBServerKTCoreSettings(), e));
        // Preset values show that a failing call leaves its output arguments untouched: the id
        // keeps its text and the list stays null.
        std::string id = "unchanged";
        IKTIter* list = nullptr;
        // This one answers a yes-or-no question, so a missing engine reads as "not enabled" and
        // not as an error code.
        EXPECT_EQ(core->isEnabled(), 0);
        EXPECT_EQ(core->setEnabled(1), ZR_EBADSTATE);
        EXPECT_EQ(core->getDeviceId(&id), ZR_EBADSTATE);
        EXPECT_EQ(id, "unchanged");
        EXPECT_EQ(core->addService("/tmp", "tmp"), ZR_EBADSTATE);
        EXPECT_EQ(core->removeService("x"), ZR_EBADSTATE);
        EXPECT_EQ(core->listServices(&list), ZR_EBADSTATE);
        EXPECT_EQ(list, nullptr);
        int code = 0;
        EXPECT_EQ(core->getEngineExit(&code), ZR_EBADSTATE);
    }
}
