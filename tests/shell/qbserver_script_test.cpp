// The script bridge against a real property store and the engine wrapper: each method's answer
// and effect, the failure codes the pages see (unsupported methods, wrong argument counts), what
// is refused (URLs that are not http or https, unknown folder sources), and the request format
// the page script uses.
#include "shell/qbserver_script.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/ktproperties_reg.h"
#include "platform/zrregistry.h"
#include "shell/qbserver_ktcore.h"
#include "tests/support/testutil.h"

namespace qbscript_test {

using qbtest::TempDir;

// Hands the engine a fixed id, so the getRemoteAccessInfo answer can be compared as exact text,
// with "deviceid":"dev-1" in it.
int deviceId(char* buf, size_t size) {
    snprintf(buf, size, "%s", "dev-1");
    return 0;
}
int preInit(int, const char* const*) {
    return 0;
}

// What the host callbacks below were asked, and what the picker shall answer. It reaches them as
// the host's arg pointer, and as a fixture member it starts empty for each test.
struct Seen {
    std::vector<std::string> opened, folders;
    int pick = -1;  // the picker's answer
    std::string picked;
};

int openURL(void* arg, const char* url) {
    static_cast<Seen*>(arg)->opened.push_back(url);
    return 0;
}
// Only the kind asked for matters to the tests; the returned path is made up from it.
std::string userFolder(void* arg, const char* kind) {
    static_cast<Seen*>(arg)->folders.push_back(kind);
    return "/tmp/qb-nowhere/" + std::string(kind);
}
// The path is filled in even when the answer is -1, so the return value alone tells a cancelled
// picker from a chosen folder.
int chooseFolder(void* arg, const char*, std::string* path) {
    Seen* seen = static_cast<Seen*>(arg);
    *path = seen->picked;
    return seen->pick;
}

class ScriptBridge : public ::testing::Test {
  protected:
    // The order counts: both registry roots point into the temporary directory before a key is
    // opened, which keeps the test away from the real settings. The stores need the open keys, and
    // the bridge needs the initialised engine and a filled-in host.
    void SetUp() override {
        KTEvent__init();
        zrreg__setRoot(ZRREG_HKCU, (dir_ / "config").c_str());
        zrreg__setRoot(ZRREG_HKLM, (dir_ / "etc").c_str());
        std::filesystem::create_directories(dir_ / "etc/SOFTWARE");
        // Backs the machine key opened below. The user's store starts without softwareorigin, so
        // the "bundle7" that getUserProperty answers comes from here.
        qbtest::writeFile(dir_ / "etc/SOFTWARE/ZezoravaDI.key", "softwareorigin=bundle7\n");
        ASSERT_EQ(zrregkey__open(&key_, ZRREG_HKCU, "SOFTWARE\\Quillbox\\ktcore", 1), 0);
        ASSERT_EQ(zrregkey__open(&machineKey_, ZRREG_HKLM, "SOFTWARE\\ZezoravaDI", 0), 0);
        store_ = new KTPropertiesWIN32(key_, 0, nullptr);
        machine_ = new KTPropertiesWIN32(machineKey_, KTPROPERTIES_READONLY, nullptr);
        QBServerKTCoreSettings settings;
        settings.svcurl = "https://api.example.org/svc/api";
        QBServerEngine engine;
        engine.preInit = preInit;
        engine.getDeviceId = deviceId;
        core_ = new QBServerKTCore(settings, engine);
        core_->init(0, nullptr, nullptr, nullptr);
        QBServerScriptHost host;
        host.store = store_;
        host.machine = machine_;
        host.arg = &seen_;
        host.openURL = openURL;
        host.userFolder = userFolder;
        host.chooseFolder = chooseFolder;
        script_ = new QBServerScript(core_, host);
    }
    // Takes things down in reverse: the bridge goes first because it uses the engine and the
    // stores, then the login thread is joined before the engine's reference is dropped. The keys
    // close after the stores built on them, and the roots are reset last so that the next test
    // doesn't inherit this directory.
    void TearDown() override {
        delete script_;
        core_->joinLoginThread();
        KTEvent__unsubscribeAll(core_);
        core_->dnref();
        store_->dnref();
        machine_->dnref();
        zrregkey__close(key_);
        zrregkey__close(machineKey_);
        zrreg__setRoot(ZRREG_HKCU, nullptr);
        zrreg__setRoot(ZRREG_HKLM, nullptr);
    }
    // The answer's JSON, or the failure code as "0x...".
    std::string call(const std::string& name, const std::vector<std::string>& args = {}) {
        std::string json;
        uint32_t code = script_->invoke(name, args, &json);
        if (code == 0) return json;
        // Ten characters and the terminating NUL fit, for example "0x80020006".
        char text[16];
        snprintf(text, sizeof text, "0x%08x", code);
        return text;
    }
    std::string stored(const char* name) {
        // Holds 511 characters and the NUL, which is the length the long-value check expects back.
        char value[512];
        return store_->getString(name, value, sizeof value) >= 0 ? value : "(none)";
    }

    TempDir dir_{"qbscript"};
    zrregkey_s* key_ = nullptr;
    zrregkey_s* machineKey_ = nullptr;
    KTPropertiesWIN32* store_ = nullptr;
    KTPropertiesWIN32* machine_ = nullptr;
    QBServerKTCore* core_ = nullptr;
    QBServerScript* script_ = nullptr;
    Seen seen_;
};

TEST_F(ScriptBridge, AnswersBeforeSignIn) {
    struct Case {
        const char* method;
        std::vector<std::string> args;
        const char* answer;
    } cases[] = {
        {"log", {"hello from the page"}, "null"},
        {"getVersion", {}, "null"},
        {"getValtoken", {}, "null"},
        {"getServiceURL", {}, "\"https://api.example.org/svc/api\""},
        {"getUserProperty", {"lang"}, "null"},
        {"getUserProperty", {"softwareorigin"}, "\"bundle7\""},
        {"getRemoteAccessInfo",
         {},
         R"({"deviceid":"dev-1","enabled":false,"running":true,"registrationstatus":-1})"},
        {"listRemoteAccessServices", {}, "null"},
        {"setRemoteAccessEnabled", {"1"}, "null"},
        {"removeRemoteAccessService", {"svc-1"}, "null"},
        {"addRemoteAccessFromSource", {"folder:elsewhere"}, "null"},
        {"openBrowserWindowAt", {"file:///etc/passwd"}, "null"},
        {"openBrowserWindowAt", {"https://help.example.org/a?b=c"}, "null"},
        // failures the page sees
        {"brlog", {"x"}, "0x80020006"},
        {"getSoftwareOrigin", {}, "0x80020006"},
        {"noSuchMethod", {}, "0x80020006"},
        {"loginUser", {"tok", "extra"}, "0x8002000e"},
        {"getVersion", {"x"}, "0x8002000e"},
        {"setUserProperty", {"lang"}, "0x8002000e"},
        {"log", {}, "0x8002000e"},
    };
    // The cases share one bridge and run in order, so whatever a case leaves behind is there for
    // the later ones.
    for (const Case& c : cases) EXPECT_EQ(call(c.method, c.args), c.answer) << c.method;
    EXPECT_EQ(stored("valtoken"), "(none)") << "loginUser with two arguments started nothing";
    // Both openBrowserWindowAt cases answer "null", so only this record shows that the file: URL
    // was refused and the https one passed on unchanged.
    EXPECT_EQ(seen_.opened, std::vector<std::string>{"https://help.example.org/a?b=c"});
    // "folder:elsewhere" also answered "null"; the empty list shows that the host was never asked
    // for a folder.
    EXPECT_TRUE(seen_.folders.empty());
}

TEST_F(ScriptBridge, UserPropertiesLiveUnderTheirPrefix) {
    EXPECT_EQ(call("setUserProperty", {"lang", "de"}), "null");
    EXPECT_EQ(stored("ui.lang"), "de");
    EXPECT_EQ(call("getUserProperty", {"lang"}), "\"de\"");
    // Both are longer than what is kept: the name is cut to 60 characters after "ui.", making a
    // 63-character key, and the value reads back as its first 511 characters.
    std::string longName(80, 'n'), longValue(600, 'v');
    call("setUserProperty", {longName, longValue});
    EXPECT_EQ(stored(("ui." + longName.substr(0, 60)).c_str()), longValue.substr(0, 511));
    // This name was never set, and its quotes and newline must not disturb the plain "null"
    // answer.
    EXPECT_EQ(call("getUserProperty", {"\"quoted\"\n"}), "null");
}

TEST_F(ScriptBridge, SignInStoresTheTokenAndSignOutClearsIt) {
    EXPECT_EQ(call("loginUser", {"tok-123"}), "null");
    EXPECT_EQ(stored("valtoken"), "tok-123");
    EXPECT_EQ(call("getValtoken"), "\"tok-123\"");
    EXPECT_EQ(call("getVersion"), "\"1.2.0.6\"");
    // Lets the login thread finish, so that sign-out doesn't run alongside it.
    core_->joinLoginThread();
    // Sign-out answers an empty JSON string, not null as loginUser does.
    EXPECT_EQ(call("logoutUser"), "\"\"");
    EXPECT_EQ(stored("valtoken"), "(none)");
    EXPECT_EQ(call("getVersion"), "null");
}

TEST_F(ScriptBridge, FoldersFromSourcesAndThePicker) {
    // Pairs of the page's source and the kind the host is asked for; the words differ for photos
    // (pictures) and movies (videos).
    const char* sources[][2] = {{"folder:music", "music"},
                                {"folder:photos", "pictures"},
                                {"folder:movies", "videos"},
                                {"folder:documents", "documents"},
                                {"folder:desktop", "desktop"}};
    for (const auto& s : sources) EXPECT_EQ(call("addRemoteAccessFromSource", {s[0]}), "null");
    // Stops the test here on a wrong count, because the loop below indexes five entries.
    ASSERT_EQ(seen_.folders.size(), 5u);
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(seen_.folders[i], sources[i][1]);
    // Cancelled, and chosen while the engine has no service manager: both -18.
    EXPECT_EQ(call("doAddRemoteAccessServiceDialog"), "-18");
    // From here the picker reports a chosen folder instead of a cancel.
    seen_.pick = 0;
    seen_.picked = (dir_ / "config").c_str();
    EXPECT_EQ(call("doAddRemoteAccessServiceDialog"), "-18");
}

TEST(ScriptRequest, QueryArguments) {
    struct Case {
        const char* query;
        int rc;
        std::vector<std::string> args;
    } cases[] = {
        {"", 0, {}},
        {"a=", 0, {""}},
        {"a=x&a=", 0, {"x", ""}},
        {"a=caf%C3%A9%20%26%3D", 0, {"caf\xc3\xa9 &="}},
        {"a=1&a=2&a=3", 0, {"1", "2", "3"}},
        {"b=1", -6, {}},
        {"a=1&x", -6, {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args;
        // An empty query gives no arguments, while "a=" gives one empty argument. Decoding comes
        // after splitting, so %26 and %3D end up as "&" and "=" inside one argument. A name other
        // than "a", or a piece without "=", fails the whole query with -6, and the arguments are
        // then not compared.
        EXPECT_EQ(QBServerScript__parseQuery(c.query, &args), c.rc) << c.query;
        if (c.rc == 0) {
            EXPECT_EQ(args, c.args) << c.query;
        }
    }
    // On success the JSON goes under "v" as it stands, without being quoted again; a failure code
    // becomes text under "e".
    EXPECT_EQ(QBServerScript__answer(0, "\"x\""), R"({"v":"x"})");
    EXPECT_EQ(QBServerScript__answer(0x8002000E, ""), R"({"e":"0x8002000e"})");
}

TEST(ScriptRequest, PageScriptNamesEveryMethodAndChecksTheOrigin) {
    // The script is only searched as text here, not run.
    std::string script = QBServerScript__pageScript({"http://127.0.0.1:9"}, "res://h/qbcall");
    for (const std::string& name : QBServerScript__methods())
        EXPECT_NE(script.find("\"" + name + "\""), std::string::npos) << name;
    EXPECT_NE(script.find("location.protocol !== 'res:'"), std::string::npos);
    // The list is matched with the comma that follows its origin, which JavaScript allows before
    // the closing bracket.
    EXPECT_NE(script.find("[\"http://127.0.0.1:9\",]"), std::string::npos);
    // The loop above would still pass if a method dropped out of the list, so the count is pinned
    // too and must change whenever a method is added or removed.
    EXPECT_EQ(QBServerScript__methods().size(), 17u);
}

}  // namespace qbscript_test
