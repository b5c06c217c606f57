// The microblog feature against a stand-in microblog service (tests/fixtures/microblog.py, a
// child process on loopback that checks every OAuth 1.0a signature on its own), driven through
// the device control RPC of the engine's real road.
#include "client/ktcore/ktpf_twitter.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/ktfault.h"
#include "core/ktoauth.h"
#include "tests/client/ktcore/acctengine.h"
#include "tests/client/ktcore/xplenginetest.h"
#include "tests/support/childpeer.h"
#include "tests/support/logcapture.h"

namespace {

using accttest::featureCommand;
using accttest::fieldOf;

// Checks the microblog feature from linking an account to posting, with a child process playing
// the remote service. Commands travel through the device control RPC to the feature, which signs
// its own requests to the fake; the tests then read the fake's state report and the share's stored
// settings to see what really happened. Most steps need link() first, which stores the access
// token that later posts use. The last tests need no engine and check the text helpers and the
// settings reader directly.
const char kKey1[] = "firstKey";
// The "&" and "/" matter: OAuth percent-encodes each secret before joining them with "&" into the
// signing key, so this one has to enter it as "first%26secret%2F1". A signer that skips the
// encoding fails the fake's check.
const char kSecret1[] = "first&secret/1";
const char kKey2[] = "secondKey";
const char kSecret2[] = "second secret 2";

class MicroblogTest : public xpltest::EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        ASSERT_GT(fake.port(), 0);
        settings.scheme = "http";
        settings.host = "127.0.0.1";
        settings.port = fake.port();
        settings.consumerKey[0] = kKey1;
        settings.consumerSecret[0] = kSecret1;
        settings.consumerKey[1] = kKey2;
        settings.consumerSecret[1] = kSecret2;
        KTRef<IKTSVCFeatureFactory> factory;
        ASSERT_EQ(KTPFTwitterFeatureFactory__new(factory.put(), settings), 0);
        // The factory is registered before the engine starts and the folder is added, so the new
        // share gets the "twitter" feature.
        ASSERT_EQ(mux->registerFeatureFactory("twitter", factory.get(), 0), 0);
        start();
        id = add(folderA.path(), "Linked");
        ASSERT_FALSE(id.empty());
    }
    nettest::HttpReply command(const std::string& word, const xpltest::Args& args = {}) {
        xpltest::Args all{{"command", word}};
        all.insert(all.end(), args.begin(), args.end());
        return featureCommand(*this, "twitter", id, all);
    }
    int fault(const std::string& word, const xpltest::Args& args = {}) {
        return xpltest::faultOf(command(word, args).body);
    }
    std::string state() {
        // The control path is asked directly, without a signature, and returns the fake's whole
        // record as JSON text.
        return nettest::httpExchange(fake.port(), "GET", "/__control/state").body;
    }
    // The request token's pin, as the service shows it to the approving user.
    std::string pinFor(const std::string& token) { return fieldOf(state(), token); }
    // Links the account: request token, approval, access token.
    void link() {
        // The order is fixed: the pin belongs to the request token just issued, and
        // get_access_token is given only the pin, so the feature itself has to remember the token
        // between the two commands.
        auto reply = command("get_req_token");
        ASSERT_EQ(xpltest::faultOf(reply.body), 0) << reply.body;
        const std::string token = fieldOf(reply.body, "token");
        ASSERT_FALSE(token.empty()) << reply.body;
        ASSERT_EQ(fault("get_access_token", {{"pin", pinFor(token)}}), 0);
    }
    std::vector<std::string> posts() {
        const std::string s = state();
        std::vector<std::string> out;
        // The marker is 10 characters long, hence the 10 in the next step. The list ends at the
        // first "]", so the posts made by these tests must not contain one.
        const size_t at = s.find("\"posts\": [");
        if (at == std::string::npos) return out;
        std::string list = s.substr(at + 10, s.find(']', at) - at - 10);
        // Matches one quoted JSON string, stepping over escaped characters so that \" does not end
        // it. The captured text keeps its escapes undecoded.
        static const std::regex item("\"((?:[^\"\\\\]|\\\\.)*)\"");
        for (auto it = std::sregex_iterator(list.begin(), list.end(), item);
             it != std::sregex_iterator(); ++it)
            out.push_back((*it)[1]);
        return out;
    }
    std::string setting(const char* name) {
        KTRef<IKTSVCMuxService> entry;
        KTRef<IKTObj> extra;
        // This text stays when the share or its extra object cannot be reached, so a failed lookup
        // is not mistaken for an empty setting.
        char value[1024] = "<none>";
        if (mux->getService(entry.put(), id.c_str()) == 0 &&
            entry->getExtraObject(extra.put()) == 0)
            dynamic_cast<KTProperties*>(extra.get())->getString(name, value, sizeof value);
        return value;
    }

    // As a member it is started anew for each test, before SetUp asks for its port, so its
    // counters and posts never carry over. It gets both consumer pairs because the feature may
    // sign with either, and its screen name is what the tests expect as the account name.
    qbtest::ChildPeer fake{{"python3", "-u", qbtest::fixturePath("microblog.py"), "--consumer",
                            std::string(kKey1) + "=" + kSecret1, "--consumer",
                            std::string(kKey2) + "=" + kSecret2, "--screen-name", "holiday_pics"}};
    KTPFTwitterSettings settings;
    std::string id;
};

TEST_F(MicroblogTest, TheAccountIsLinkedPostsAreSignedAndSecretsStayOutOfTheLog) {
    // All threads are captured at a very detailed level, since the feature's work need not run on
    // the test's own thread.
    qbtest::LogCapture log(ZRLOG_DEBUG5, qbtest::LogCapture::kAllThreads);
    EXPECT_EQ(fault("is_authorized"), KTFAULT_NOT_AVAILABLE);
    link();
    auto authorized = command("is_authorized");
    EXPECT_EQ(xpltest::faultOf(authorized.body), 0) << authorized.body;
    EXPECT_EQ(fieldOf(authorized.body, "accname"), "holiday_pics");
    EXPECT_EQ(setting("ktpftwitter_accname"), "holiday_pics");
    EXPECT_EQ(setting("ktpftwitter_ver"), "2");
    ASSERT_EQ(fault("post", {{"text", "Hello from the node & friends"}, {"fileid", "F1"}}), 0);
    EXPECT_EQ(posts(), (std::vector<std::string>{"Hello from the node & friends"}));
    // The time of the last post is kept per file, with the file id at the end of the setting's
    // name.
    EXPECT_NE(setting("ktpftwitter_lastpost_F1"), "<none>");
    auto has = command("has_notify", {{"fileid", "F1"}});
    // Posting about a file does not switch its notification on: "notify" stays 0 while "lastpost"
    // is filled.
    EXPECT_EQ(fieldOf(has.body, "notify"), "0");
    EXPECT_NE(fieldOf(has.body, "lastpost"), "0");
    // Every request the fake saw carried a signature it could check.
    EXPECT_NE(state().find("\"refused\": 0"), std::string::npos) << state();
    // Capture ends before the search, so the later calls add nothing to the text being searched.
    log.stop();
    for (const char* secret : {"acsecret", "rqsecret", kSecret1, kSecret2}) {
        EXPECT_FALSE(log.saw(secret)) << secret;
    }
    EXPECT_FALSE(log.saw(setting("ktpftwitter_access_token") + "\"")) << "access token in the log";
}

TEST_F(MicroblogTest, AFreshServiceSignsWithTheFirstPairAndThenWithTheSecond) {
    // No account yet: the post is refused and clears what there is, choosing the second pair.
    EXPECT_EQ(fault("post", {{"text", "too early"}}), KTFAULT_NOT_AVAILABLE);
    // The refused post has already moved the stored choice to the second pair, before any account
    // is linked.
    EXPECT_EQ(setting("ktpftwitter_ver"), "2");
    link();
    const std::string s = state();
    const size_t first = s.find("\"consumer\": \"");
    ASSERT_NE(first, std::string::npos);
    // 13 is the length of the text up to and including the value's opening quote, and 1 more takes
    // the closing quote, so a longer key that merely starts with kKey1 would not match.
    EXPECT_EQ(s.substr(first, 13 + strlen(kKey1) + 1),
              "\"consumer\": \"" + std::string(kKey1) + "\"");
    // Searching from first + 1 skips the match just checked; the first key must not appear in a
    // later entry.
    EXPECT_EQ(s.find("\"consumer\": \"" + std::string(kKey1) + "\"", first + 1), std::string::npos);
}

TEST_F(MicroblogTest, TheFakeRefusesAWrongSignature) {
    char signedPath[2048];
    ASSERT_GT(genSignature("GET", 0, "127.0.0.1", fake.port(), "/oauth/request_token", kKey1,
                           "not the secret", "", "", "", signedPath, sizeof signedPath, "", "", 0),
              0);
    EXPECT_EQ(nettest::httpExchange(fake.port(), "GET", signedPath).status, 401);
    // The same request with only the secret changed to the right one. Its 200 shows that the 401
    // above came from the signature and not from the path or the key, and the refused count stays
    // at 1.
    ASSERT_GT(genSignature("GET", 0, "127.0.0.1", fake.port(), "/oauth/request_token", kKey1,
                           kSecret1, "", "", "", signedPath, sizeof signedPath, "", "", 0),
              0);
    EXPECT_EQ(nettest::httpExchange(fake.port(), "GET", signedPath).status, 200);
    EXPECT_NE(state().find("\"refused\": 1"), std::string::npos);
}

TEST_F(MicroblogTest, ShareNotificationsPostTheFolderTextWithAGrowingSuffix) {
    link();
    ASSERT_EQ(fault("set_notify", {{"fileid", "D7"}, {"text", "New photos http://x.example/a"}}),
              0);
    auto authorized = command("is_authorized", {{"fileid", "D7"}});
    // The answer shows the text without its trailing link, while the posts below carry the full
    // text with the link.
    EXPECT_EQ(fieldOf(authorized.body, "notify_text"), "New photos");
    EXPECT_EQ(fieldOf(command("has_notify", {{"fileid", "D7"}}).body, "notify"), "1");
    KTRef<IKTShareNotifier> notifier;
    ASSERT_EQ(KTPFTwitterNotifier__new(notifier.put(), "DEV", "http://127.0.0.1:1/svc/api",
                                       mux.get(), settings),
              0);
    // The posts are read right after these calls, so the test relies on notifyShare having posted
    // by the time it returns.
    for (int i = 0; i < 3; ++i) notifier->notifyShare(nullptr, id.c_str(), "D7");
    // A folder without a stored text must add no post, which is why three are expected and not
    // four.
    notifier->notifyShare(nullptr, id.c_str(), "no-text-folder");
    auto made = posts();
    ASSERT_EQ(made.size(), 3u);
    // The suffix counter is the process's: consecutive posts add one dot more, 1 after 5.
    auto dots = [](const std::string& post) {
        // Counts the trailing dots: "a .." has 4 characters and its last other character at index
        // 1, so 4 - 1 - 1 = 2.
        return int(post.size() - post.find_last_not_of('.') - 1);
    };
    // Earlier tests in the same process may have moved the counter, so each post is compared only
    // with the one before: 2 dots lead to 3, and 5 lead back to 1.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(made[i].substr(0, made[i].find_last_not_of('.') + 1),
                  "New photos http://x.example/a ");
        if (i > 0) {
            EXPECT_EQ(dots(made[i]), dots(made[i - 1]) % 5 + 1);
        }
    }
    // Switching the text off.
    ASSERT_EQ(fault("set_notify", {{"fileid", "D7"}, {"text", ""}}), 0);
    EXPECT_EQ(fieldOf(command("has_notify", {{"fileid", "D7"}}).body, "notify"), "0");
    // A missing text is an error, unlike the empty text above, which switches the notification
    // off.
    EXPECT_EQ(fault("set_notify", {{"fileid", "D7"}}), KTFAULT_SERVER);  // -6 as the RPC answers it
}

TEST_F(MicroblogTest, APostRefusedAsUnauthorizedUnlinksTheAccount) {
    link();
    // Makes the fake answer posts with 401 although the account is properly linked.
    nettest::httpExchange(fake.port(), "POST", "/__control/config", {}, "{\"post_status\": 401}");
    EXPECT_EQ(fault("post", {{"text", "hello"}}), KTFAULT_NOT_AVAILABLE);
    EXPECT_EQ(fault("is_authorized"), KTFAULT_NOT_AVAILABLE);
    // The stored token and name are emptied too, so the account has to be linked again before the
    // next post.
    EXPECT_EQ(setting("ktpftwitter_access_token"), "");
    EXPECT_EQ(setting("ktpftwitter_accname"), "");
}

TEST_F(MicroblogTest, CommandsWhileInactiveOrUnknownAreRefused) {
    EXPECT_EQ(fault("frobnicate"), KTFAULT_NOT_IMPLEMENTED);
    EXPECT_EQ(fault("get_access_token"), KTFAULT_NOT_AVAILABLE);  // no verifier
    EXPECT_EQ(fault("post"), KTFAULT_NOT_AVAILABLE);              // no text
    // Stores a token directly, without the linking steps, so the feature holds an account when it
    // is switched off below.
    ASSERT_EQ(fault("set_raw_tokens",
                    {{"ktpftwitter_access_token", "a"}, {"ktpftwitter_accname", "raw"}}),
              0);
    auto raw = command("get_raw_tokens");
    EXPECT_EQ(fieldOf(raw.body, "ktpftwitter_accname"), "raw");
    EXPECT_EQ(fieldOf(raw.body, "ktpftwitter_token"), "");
    featureCommand(*this, "twitter", id, {{"command", "deactivate"}});
    EXPECT_EQ(fault("post", {{"text", "hello"}}), KTFAULT_NOT_AVAILABLE);
    // Nothing may have been posted at the fake, whatever fault the command returned.
    EXPECT_TRUE(posts().empty());
}

// A post holds at most 159 characters, suffix included. The suffix is one space and the dots, or
// nothing for 0 dots, and it is the text that gets shortened: with 3 dots 155 characters remain,
// as 155 + 1 + 3 = 159.
TEST(MicroblogText, PostsKeepToTheLengthAndEndWithTheirSuffix) {
    const std::string long160(160, 'a');
    const std::string euro = "\xE2\x82\xAC";  // one character, three bytes
    // The limit counts characters and not bytes. 159 of these take 477 bytes, while a cut at 159
    // bytes would leave only 53 of them.
    std::string euros;
    for (int i = 0; i < 160; ++i) euros += euro;
    struct Case {
        std::string text;
        int dots;
        std::string want;
    } cases[] = {
        {"Hello", 0, "Hello"},
        {"Hello", 1, "Hello ."},
        {"Hello", 5, "Hello ....."},
        {long160, 0, std::string(159, 'a')},
        {long160, 3, std::string(155, 'a') + " ..."},
        {euros, 0,
         [&] {
             std::string s;
             for (int i = 0; i < 159; ++i) s += euro;
             return s;
         }()},
        {euros, 2,
         [&] {
             // Two dots and their space take 3 of the 159 characters, which leaves 156.
             std::string s;
             for (int i = 0; i < 156; ++i) s += euro;
             return s + " ..";
         }()},
        {"", 1, " ."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(KTPFTwitter__postText(c.text.c_str(), c.dots), c.want)
            << c.text.substr(0, 12) << " dots " << c.dots;
}

TEST(MicroblogText, TheNotifyTextLosesItsTrailingLink) {
    // Only the last link goes, together with the space before it. A text that is nothing but a
    // link has no such space and stays whole.
    const std::pair<std::string, std::string> cases[] = {
        {"New photos http://x.example/a", "New photos"},
        {"No link here", "No link here"},
        {"a http://one http://two", "a http://one"},
        {"", ""},
        {"http://start", "http://start"},
    };
    for (const auto& [text, want] : cases)
        EXPECT_EQ(KTPFTwitter__notifyTextWithoutLink(text), want) << text;
}

TEST(MicroblogSettings, ComeFromTheStoreWithTheBuiltInDefaults) {
    qbtest::TempDir dir;
    KTRef<KTPropertiesPOSIX> store;
    ASSERT_EQ(KTPropertiesPOSIX__newForFile(store.put(), (dir / "s.conf").c_str(), 0, nullptr), 0);
    KTPFTwitterSettings s;
    // With nothing stored, each checked field comes from the built-in defaults.
    ASSERT_EQ(KTPFTwitter__fillSettings(store.get(), &s), 0);
    EXPECT_EQ(s.scheme, "https");
    EXPECT_EQ(s.port, 443);
    EXPECT_EQ(s.consumerKey[0], "Jk4Ws9PbLx2Qm7Vt3Rz");
    EXPECT_EQ(s.consumerSecret[1], "Hq8Wn2Qb9Jr1Tx0Yr5Ji3Sx5Rp2Mw7Cw8Nt4Vk8Hm8U");
    store->setString("ktpftwitter_scheme", "http");
    store->setString("ktpftwitter_host", "127.0.0.1");
    store->setString("ktpftwitter_port", "8080");
    // Names in the store count from 1 and the array from 0, so "key2" fills consumerKey[1].
    store->setString("ktpftwitter_consumer_key2", "mine");
    ASSERT_EQ(KTPFTwitter__fillSettings(store.get(), &s), 0);
    EXPECT_EQ(s.scheme, "http");
    EXPECT_EQ(s.host, "127.0.0.1");
    EXPECT_EQ(s.port, 8080);
    EXPECT_EQ(s.consumerKey[1], "mine");
    // 99999 is above 65535, the highest port, and "gopher" is not an accepted scheme. Both fall
    // back to the defaults, not to the 8080 and "http" that s still holds from the previous fill.
    store->setString("ktpftwitter_port", "99999");
    store->setString("ktpftwitter_scheme", "gopher");
    ASSERT_EQ(KTPFTwitter__fillSettings(store.get(), &s), 0);
    EXPECT_EQ(s.scheme, "https");
    EXPECT_EQ(s.port, 443);
}

}  // namespace
