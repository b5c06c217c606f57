// KTSoap's asynchronous calls on an event manager against the cloud double's RPC endpoint (a
// child process on loopback), in SOAP and in packet messages.
#include "core/ktsoap.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "runtime/zrerror.h"
#include "runtime/zrevent.h"
#include "runtime/zrhttp_ssl.h"
#include "tests/support/childpeer.h"
#include "tests/support/testca.h"
#include "tests/support/testutil.h"

namespace {

// Canned replies keyed by method name. The markup characters in "Ann <&>" and "Device <unknown>"
// check that escaping survives the round trip in both message formats.
const char* kSoapTable = R"({
  "getUser": {"answer": {"userid": "42", "name": "Ann <&>"}},
  "failing": {"fault": {"errorCode": "806", "errorDescription": "Device <unknown>"}},
  "missing": {"status": 404},
  "cutShort": {"answer": {"a": "1", "b": "2", "c": "3"}, "cut": true},
  "longText": {"answer": {"cert": "LONGTEXT"}}
})";

// Records completions in arrival order, with methods[i] and statuses[i] describing the same call,
// and can start one follow-up call from inside the callback.
class Sink : public KTObjImpl<IKTSoapComplete> {
  public:
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ) return KTObj__answer(static_cast<IKTObj*>(this), out);
        return ZR_ENOENT;
    }
    int onSoapComplete(KTSoap* soap, const char* method, int status) override {
        methods.push_back(method);
        statuses.push_back(status);
        // The call is over: the next one may start from here.
        if (next) {
            // Starting a call here requires that the object no longer counts as busy when it
            // reports completion. Clearing next afterwards keeps the follow-up's own completion
            // from starting another call.
            EXPECT_EQ(soap->callAsync(next, nextResult, 0, nullptr, nullptr, this), 0);
            next = nullptr;
        }
        return 0;
    }
    std::vector<std::string> methods;
    std::vector<int> statuses;
    // Set next and nextResult together before the completion that should use them. Both are plain
    // pointers, so the map must outlive the follow-up call.
    const char* next = nullptr;
    KTMap* nextResult = nullptr;
};

class AsyncSoap : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string table = kSoapTable;
        // The search is case-sensitive, so it skips the method name "longText" and finds the
        // 8-character placeholder, which becomes 20000 letters. The table must be written before
        // the child process starts, since its path is passed on the command line.
        table.replace(table.find("LONGTEXT"), 8, std::string(20000, 'q'));
        qbtest::writeFile(dir_ / "table.json", table);
        cloud_ = std::make_unique<qbtest::ChildPeer>(std::vector<std::string>{
            "python3", qbtest::fixturePath("cloud/cloud.py"), "--table", dir_ / "table.json"});
        ASSERT_EQ(zrem__new(&em_, 64, nullptr), 0);
    }
    void TearDown() override {
        // Passes with a zero wait let work still queued on the manager run before it is destroyed.
        // The test body's local soap references are already gone by this point.
        for (int i = 0; i < 5; ++i) zrem__dispatch(em_, 0, 0);
        zrem__destroy(em_);
    }
    // Port 0 selects the cloud double's port; any other value overrides it. The 1 passed to the
    // constructor selects event-driven use, which also needs the manager set here before callAsync
    // is accepted.
    KTRef<KTSoap> soap(const std::string& path, int port = 0) {
        std::string url = "http://127.0.0.1:" + std::to_string(port ? port : cloud_->port()) + path;
        KTRef<KTSoap> s(new KTSoap(url.c_str(), 1, nullptr, nullptr, 0));
        s->setEventManager(em_);
        return s;
    }
    // Runs the loop until the sink heard `n` completions (at most `passes` passes of at most
    // 50 ms; a pass ends early on every firing, as while a long body goes out).
    bool runUntil(Sink* sink, size_t n, int passes = 200) {
        // The count is checked again after the loop, so a completion in the last pass still
        // counts. With the default 200 passes of 50 ms, the waiting adds up to about 10 seconds at
        // most.
        for (int i = 0; i < passes && sink->statuses.size() < n; ++i) zrem__dispatch(em_, 0, 50);
        return sink->statuses.size() >= n;
    }
    static KTRef<KTMap> map() { return KTRef<KTMap>(KTMap__new(nullptr, 256, 256, nullptr)); }

    // Members are destroyed in reverse order, so the child process object goes before the
    // directory holding its table.
    qbtest::TempDir dir_{"ktsoap"};
    std::unique_ptr<qbtest::ChildPeer> cloud_;
    zrem_s* em_ = nullptr;
};

TEST_F(AsyncSoap, AnswersFaultsAndFailuresArriveThroughTheSink) {
    for (const char* path : {"/svc/soap", "/svc/pktm/"}) {
        KTRef<KTSoap> s = soap(path);
        KTRef<Sink> sink(new Sink);
        KTRef<KTMap> user = map(), fault = map(), missing = map(), cut = map(), longText = map();
        // A flat list of name and value pointers, ended by nullptr; here it is the single pair
        // name=x.
        const char* const pairs[] = {"name", "x", nullptr};
        ASSERT_EQ(s->callAsync("getUser", user.get(), 0, nullptr, pairs, sink.get()), 0) << path;
        // One call at a time, and the blocking call is not offered on this object.
        EXPECT_EQ(s->callAsync("getUser", user.get(), 0, nullptr, nullptr, sink.get()), ZR_EBUSY);
        EXPECT_EQ(s->call("getUser", user.get(), 0, nullptr, nullptr), ZR_EBUSY);
        // There is still time to set the follow-up: the ZR_EBUSY results above show that getUser
        // is still running, and the loop is not dispatched until runUntil.
        sink->next = "failing";
        sink->nextResult = fault.get();
        // Waits for two completions because the first one starts "failing" from within the sink.
        ASSERT_TRUE(runUntil(sink.get(), 2)) << path;
        EXPECT_EQ(sink->methods, (std::vector<std::string>{"getUser", "failing"}));
        EXPECT_EQ(sink->statuses[0], 200) << path;
        EXPECT_STREQ(user->getString("userid"), "42") << path;
        EXPECT_STREQ(user->getString("name"), "Ann <&>") << path;
        // A fault comes with status 500, yet its fields still land in the result map, unlike the
        // 404 below.
        EXPECT_EQ(sink->statuses[1], 500) << path;
        EXPECT_STREQ(fault->getString("errorCode"), "806") << path;
        EXPECT_STREQ(fault->getString("errorDescription"), "Device <unknown>") << path;

        // A text past the receive buffer arrives whole; a 404 is not parsed; an answer cut
        // short is never a success.
        const std::pair<const char*, KTMap*> more[] = {
            {"longText", longText.get()}, {"missing", missing.get()}, {"cutShort", cut.get()}};
        for (const auto& [method, result] : more) {
            // The sink keeps its results across calls, so each wait is for one more than it
            // already holds. Two earlier completions plus these three give the five checked below,
            // at indices 2 to 4 in the order of the array.
            size_t before = sink->statuses.size();
            ASSERT_EQ(s->callAsync(method, result, 0, nullptr, nullptr, sink.get()), 0) << method;
            ASSERT_TRUE(runUntil(sink.get(), before + 1)) << path << " " << method;
        }
        ASSERT_EQ(sink->statuses.size(), 5u);
        EXPECT_EQ(sink->statuses[2], 200) << path;
        ASSERT_NE(longText->getString("cert"), nullptr) << path;
        EXPECT_EQ(std::string(longText->getString("cert")), std::string(20000, 'q'));
        EXPECT_EQ(sink->statuses[3], 404) << path;
        // A negative status marks a failure of the exchange itself, which keeps it apart from HTTP
        // codes such as 404 and 500.
        EXPECT_LT(sink->statuses[4], 0) << path;
        // The object stays usable after a failed call.
        ASSERT_EQ(s->callAsync("getUser", user.get(), 0, nullptr, nullptr, sink.get()), 0);
        ASSERT_TRUE(runUntil(sink.get(), 6)) << path;
        EXPECT_EQ(sink->statuses[5], 200) << path;
    }
}

TEST_F(AsyncSoap, RefusedConnectionIsAnErrorAndWrongModesAreRefused) {
    // A port nobody listens on: the failure comes through the sink, or at once.
    int closed = 0;
    {
        // Binding to port 0 makes the system pick a free port, getsockname reads it back, and
        // closing the socket leaves nothing listening there.
        zrsocket_t probe = zrsocket_socket(ZRSOCKET_FAMILY_IPV4, ZRSOCKET_STREAM, 0);
        zrsockaddr_s a{};
        int n = ZRSOCKADDR_LEN;
        zrsocket_strtoaddr("127.0.0.1:0", &a, &n);
        ASSERT_EQ(zrsocket_bind(probe, &a, ZRSOCKADDR_LEN), 0);
        zrsocket_getsockname(probe, &a, &n);
        // The port is in network byte order in the first two bytes: 0x1F and 0x90 would give 31 *
        // 256 + 144 = 8080.
        closed = (a.data[0] << 8) | a.data[1];
        zrsocket_close(probe);
    }
    KTRef<KTSoap> s = soap("/svc/soap", closed);
    KTRef<Sink> sink(new Sink);
    KTRef<KTMap> result = map();
    int rc = s->callAsync("getUser", result.get(), 0, nullptr, nullptr, sink.get());
    // The failure must be reported one way only: either callAsync returns 0 and the sink gets a
    // negative status, or it returns a negative code and the sink hears nothing.
    if (rc == 0) {
        ASSERT_TRUE(runUntil(sink.get(), 1));
        EXPECT_LT(sink->statuses[0], 0);
    } else {
        EXPECT_LT(rc, 0);
        EXPECT_TRUE(sink->statuses.empty());
    }

    // With 0 as the second constructor argument, having a manager is not enough for callAsync.
    KTRef<KTSoap> blocking(new KTSoap("http://127.0.0.1:1/svc/soap", 0, nullptr, nullptr, 0));
    blocking->setEventManager(em_);
    EXPECT_EQ(blocking->callAsync("getUser", result.get(), 0, nullptr, nullptr, sink.get()),
              ZR_EBADSTATE);
    // The reverse case: built for event-driven use but given no manager, the object refuses both
    // callAsync and call.
    KTRef<KTSoap> noManager(new KTSoap("http://127.0.0.1:1/svc/soap", 1, nullptr, nullptr, 0));
    EXPECT_EQ(noManager->callAsync("getUser", result.get(), 0, nullptr, nullptr, sink.get()),
              ZR_EBADSTATE);
    EXPECT_EQ(noManager->call("getUser", result.get(), 0, nullptr, nullptr), ZR_EBADSTATE);
}

TEST_F(AsyncSoap, BodyPastTheSocketBufferGoesOutWholeOverPlainAndVerifiedTls) {
    // The certificate is issued for DNS:localhost, so the TLS URL below must use that name and not
    // 127.0.0.1. This step has to come before the TLS child starts, because it writes the files
    // passed to it.
    qbtest::makeTestCA(dir_.path(), {{"cloud", "DNS:localhost"}});
    qbtest::ChildPeer tls({"python3", qbtest::fixturePath("cloud/cloud.py"), "--table",
                           dir_ / "table.json", "--tls", dir_ / "cloud.pem", dir_ / "cloud.key"});
    // Loads the test CA before the first https call, so that the double's certificate can be
    // verified.
    ASSERT_EQ(zrhttp_ssl__init((dir_ / "ca.pem").c_str(), nullptr), 0);
    // 5u << 20 is 5242880 bytes. The pairs array points into this string, so it must stay
    // unchanged while the calls use it.
    std::string blob(5u << 20, 'b');
    const char* const pairs[] = {"blob", blob.c_str(), nullptr};
    const std::string urls[] = {"http://127.0.0.1:" + std::to_string(cloud_->port()) + "/svc/soap",
                                "https://localhost:" + std::to_string(tls.port()) + "/svc/soap"};
    for (const std::string& url : urls) {
        KTRef<KTSoap> s(new KTSoap(url.c_str(), 1, nullptr, nullptr, 0));
        s->setEventManager(em_);
        KTRef<Sink> sink(new Sink);
        KTRef<KTMap> user = map();
        ASSERT_EQ(s->callAsync("getUser", user.get(), 0, nullptr, pairs, sink.get()), 0) << url;
        // The usual 200 passes would need over 26000 bytes sent per pass to finish this body, so
        // the limit is raised to 20000.
        ASSERT_TRUE(runUntil(sink.get(), 1, 20000)) << url;
        // The double answers 200 only after it read the whole envelope.
        EXPECT_EQ(sink->statuses[0], 200) << url;
        EXPECT_STREQ(user->getString("userid"), "42") << url;
    }
    // Runs after the loop, when the soap references made in it have been released.
    zrhttp_ssl__cleanup();
}

}  // namespace
