/*
 * Drives the RPC event server through real HTTP calls over loopback. Tests create a sink with
 * filters, post events directly on the server object, and fetch them with getEvent, reading the
 * JSON answers with regular expressions. A sink has to exist before the event meant for it is
 * posted. Fault 806 is the common sign of an empty queue, an unknown sink or a refused creation,
 * so some checks need a second call to tell these apart. The access rule is tested separately,
 * with a fake client in place of a connection.
 */
#include "net/ktrpcevtsrv.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "tests/net/http_exchange.h"

namespace {

using nettest::httpExchange;

// The event server bound at "/svc/evt" on the real HTTP server, reached over loopback.
class EventServer : public ::testing::Test {
  protected:
    void start(KTRPCEventServerSettings settings = {}, IKTRPCACL* acl = nullptr) {
        ASSERT_EQ(KTRPCEventServer__new(evt_.put(), server_.loop_.em, server_.pool, acl, &settings),
                  0);
        ASSERT_EQ(server_.http->registerHandler("/svc/evt", evt_.get()), 0);
    }
    // Unregistering first keeps new requests from reaching a server that is shutting down. evt_ is
    // empty when no server was created.
    void TearDown() override {
        if (!evt_) return;
        server_.http->unregisterHandler("/svc/evt", evt_.get());
        evt_->shutdown();
    }
    std::string call(const std::string& method, const std::string& query = "") {
        return httpExchange(server_.port, "GET", "/svc/evt/json/" + method + "?" + query).body;
    }
    std::string createSink(const std::string& filters = "") {
        std::smatch m;
        std::string body = call("createEventSink", filters);
        if (!std::regex_search(body, m, std::regex("\"esinkid\"\\s*:\\s*\"([A-Z0-9]+)\"")))
            return "";
        return m[1];
    }
    // The domain of the next event, "806" for that fault, else the raw answer.
    std::string next(const std::string& id) {
        // With peek=1 an empty queue is answered at once with fault 806, where a plain getEvent
        // would be held open until an event comes.
        std::string body = call("getEvent", "esinkid=" + id + "&peek=1");
        std::smatch m;
        if (std::regex_search(body, m, std::regex("\"domain\"\\s*:\\s*\"([^\"]*)\""))) return m[1];
        if (body.find("806") != std::string::npos) return "806";
        return body;
    }
    // Sends a held getEvent; the socket stays open.
    int holdGetEvent(const std::string& id) {
        int fd = nettest::connectTo(server_.port);
        nettest::sendAll(
            fd, "GET /svc/evt/json/getEvent?esinkid=" + id + " HTTP/1.1\r\nHost: x\r\n\r\n");
        return fd;
    }
    // True when the peer closed the connection without a byte of answer.
    static bool closedSilently(int fd, int ms) {
        // The socket is closed whatever the outcome, so this can be asked once per socket.
        bool closed = false;
        std::string got = nettest::readAll(fd, ms, &closed);
        close(fd);
        return closed && got.empty();
    }

    // Declared before evt_, so evt_ is released first, while the loop and pool it was created with
    // still exist.
    nettest::Server server_{nullptr, "/"};
    KTRef<IKTRPCEventServer> evt_;
};

TEST_F(EventServer, DomainFilterPassesTheDomainAndItsDottedChildrenOnly) {
    start();
    std::string id = createSink("domain=ktcore");
    ASSERT_FALSE(id.empty());
    for (const char* d :
         {"ktcore.status.change", "ktcoreX.status", "ktcore", "core.property.changed"})
        evt_->postEventTextValue(nullptr, nullptr, d, "v");
    // Events come out in the order they were posted. The 806 after these two shows that
    // "ktcoreX.status" and "core.property.changed" were not queued.
    EXPECT_EQ(next(id), "ktcore.status.change");
    EXPECT_EQ(next(id), "ktcore");
    EXPECT_EQ(next(id), "806");

    // Device and service filters pass events without those ids.
    std::string dev = createSink("deviceid=D1&serviceid=S1");
    evt_->postEventTextValue("D2", nullptr, "a", "v");
    evt_->postEventTextValue(nullptr, nullptr, "b", "v");
    evt_->postEventTextValue("D1", "S2", "c", "v");
    evt_->postEventTextValue("D1", "S1", "d", "v");
    EXPECT_EQ(next(dev), "b");
    EXPECT_EQ(next(dev), "d");
    EXPECT_EQ(next(dev), "806");

    // Updating replaces all filters; removal makes the id unknown.
    EXPECT_EQ(call("updateEventSink", "esinkid=" + dev + "&domain=x").find("806"),
              std::string::npos);
    // The old filter on D1 would have dropped this event from D9, so its arrival shows that the
    // device filter is gone.
    evt_->postEventTextValue("D9", nullptr, "x.y", "v");
    EXPECT_EQ(next(dev), "x.y");
    call("removeEventSink", "esinkid=" + dev);
    EXPECT_EQ(next(dev), "806");
    // next() gives 806 for an empty queue as well, so the removal is proved by this update, which
    // gives no 806 for a sink that exists.
    EXPECT_NE(call("updateEventSink", "esinkid=" + dev).find("806"), std::string::npos);
    EXPECT_NE(call("getVersion").find("WIN32 RARAZUV - 4.5.5.26"), std::string::npos);
}

TEST_F(EventServer, QueueKeepsTheFirst32EventsInOrder) {
    start();
    std::string id = createSink();
    // One more than the queue holds: d0 to d31 stay and d32, the newest, is dropped.
    for (int i = 0; i < 33; ++i)
        evt_->postEventTextValue(nullptr, nullptr, ("d" + std::to_string(i)).c_str(), "v");
    for (int i = 0; i < 32; ++i) EXPECT_EQ(next(id), "d" + std::to_string(i));
    EXPECT_EQ(next(id), "806");
}

TEST_F(EventServer, HeldRequestIsClosedByAnEventAndTheNextCallGetsIt) {
    start();
    std::string id = createSink("domain=ktcore");
    int fd = holdGetEvent(id);
    bool closed = true;
    EXPECT_EQ(nettest::readAll(fd, 200, &closed), "");  // held: nothing, still open
    EXPECT_FALSE(closed);
    evt_->postEventTextValue(nullptr, nullptr, "other", "v");  // filtered out: still held
    EXPECT_EQ(nettest::readAll(fd, 100, &closed), "");
    EXPECT_FALSE(closed);
    evt_->postEventTextValue(nullptr, nullptr, "ktcore.feature.bgq.work.start", "v");
    // The event closes the held request without being sent on it. It stays in the queue, so the
    // client has to ask again to get it.
    EXPECT_TRUE(closedSilently(fd, 5000));
    EXPECT_EQ(next(id), "ktcore.feature.bgq.work.start");

    // A second held request on the same sink closes the first.
    int first = holdGetEvent(id);
    // Gives the server 100 ms to take up the first request, so that the second one really comes
    // later.
    nettest::readAll(first, 100);
    int second = holdGetEvent(id);
    EXPECT_TRUE(closedSilently(first, 5000));
    evt_->postEventTextValue(nullptr, nullptr, "ktcore", "v");
    EXPECT_TRUE(closedSilently(second, 5000));
}

TEST_F(EventServer, UnusedSinksGoAtTheCheckHeldOnesStay) {
    KTRPCEventServerSettings s;
    s.rpcevt_client_timeout = -1;  // every sink without a held client counts as unused
    start(s);
    std::string idle = createSink();
    std::string held = createSink();
    int fd = holdGetEvent(held);
    nettest::readAll(fd, 100);
    KTRPCEventServer__validate(evt_.get());
    EXPECT_EQ(next(idle), "806");
    // Asks through updateEventSink because next() would give 806 for the held sink's empty queue
    // too.
    EXPECT_EQ(call("updateEventSink", "esinkid=" + held).find("806"), std::string::npos);
    close(fd);  // the client gives up: the next check finds the closed socket
    KTRPCEventServer__validate(evt_.get());
    EXPECT_NE(call("updateEventSink", "esinkid=" + held).find("806"), std::string::npos);
}

TEST_F(EventServer, SinksAreBounded) {
    KTRPCEventServerSettings s;
    s.maxSinks = 2;
    start(s);
    EXPECT_FALSE(createSink().empty());
    EXPECT_FALSE(createSink().empty());
    EXPECT_NE(call("createEventSink").find("806"), std::string::npos);
}

TEST_F(EventServer, ProcessWideSlotPostsToTheHeldServer) {
    start();
    EXPECT_EQ(KTRPCEventServer__postStringValue(nullptr, nullptr, "x", "v"), ZR_ENOENT);
    KTRPCEventServer__setInstance(evt_.get());
    std::string id = createSink();
    EXPECT_EQ(KTRPCEventServer__postStringValue("D", "S", "via.slot", "v"), 0);
    EXPECT_EQ(next(id), "via.slot");
    // Empties the process-wide slot before TearDown shuts this server down, so that later posts
    // find no server.
    KTRPCEventServer__setInstance(nullptr);
    EXPECT_EQ(KTRPCEventServer__post(nullptr, nullptr, nullptr, nullptr), ZR_ENOENT);
}

// A connection whose peer is a given IPv4 address, for the access rule.
class FakeClient : public KTObjImpl<IKTHTTPServerClient> {
  public:
    explicit FakeClient(const char* ip) { inet_pton(AF_INET, ip, &addr_); }
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ)
            return KTObj__answer(static_cast<IKTHTTPServerClient*>(this), out);
        return ZR_ENOENT;
    }
    int getPeerAddress(zrsockaddr_s* a, int* length) override {
        char text[32];
        inet_ntop(AF_INET, &addr_, text, sizeof text);
        return zrsocket_strtoaddr((std::string(text) + ":5000").c_str(), a, length);
    }
    int getLocalAddress(zrsockaddr_s*, int*) override { return ZR_ENOCONN; }
    int setFlags(int, int) override { return 0; }
    int getTimeouts(int*, int*) override { return 0; }
    int setTimeouts(int, int) override { return 0; }
    int getAccessLogLevel() override { return 0; }

  private:
    in_addr addr_{};
};

// The token may be null, so that is checked before strcmp reads it.
int acceptGood(const char* token, void*) {
    return token && strcmp(token, "good") == 0 ? 0 : -17;
}

TEST(EventServerAccess, LocalTrustedOrValidTokenOnly) {
    KTRPCAccess access;
    access.validateValtoken = acceptGood;
    ASSERT_EQ(KTRPCSubnet__parse("10.1.0.0/16", &access.trustedSubnet), 0);
    KTRef<IKTRPCACL> acl;
    ASSERT_EQ(KTRPCEventServer__newACL(acl.put(), access), 0);
    struct Case {
        const char* peer;
        const char* token;
        int answer;
    } cases[] = {
        // A loopback address with no socket of our user behind it is a remote caller.
        {"127.0.0.1", nullptr, 606}, {"127.0.0.1", "good", 0},   {"192.168.7.9", nullptr, 606},
        {"192.168.7.9", "bad", 606}, {"192.168.7.9", "good", 0}, {"10.1.2.3", nullptr, 0},
        {"10.2.0.1", nullptr, 606},
    };
    for (const auto& c : cases) {
        KTRef<FakeClient> client(new FakeClient(c.peer));
        KTRef<KTRPCEnvelope> request;
        KTRPCEnvelope__new(request.put());
        // A row without a token leaves the field out altogether instead of sending an empty one.
        if (c.token) request->setString("valtoken", c.token);
        KTRef<KTRPCContext> context;
        KTRPCContext__new(context.put(), client.get(), nullptr, nullptr, request.get(), nullptr, 0,
                          nullptr);
        EXPECT_EQ(acl->check(nullptr, context.get(), request.get(), nullptr), c.answer)
            << c.peer << " " << (c.token ? c.token : "-");
    }
}

}  // namespace
