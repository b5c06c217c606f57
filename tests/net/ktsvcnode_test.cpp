// The service node end to end on loopback: check-in with the cloud double (SOAP, packet
// message, https), the UDP heartbeat with the double's UDP peer, firewall detection, the
// service's PING, CONNECT and RESET, and going offline and online.
#include "net/ktsvcnode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/kthttpserver.h"
#include "runtime/zrcodec.h"
#include "runtime/zrhttp_ssl.h"
#include "tests/support/clouddouble.h"
#include "tests/support/logcapture.h"
#include "tests/support/nethelp.h"
#include "tests/support/testca.h"
#include "tests/support/testutil.h"

namespace {

// Waits for a condition the node or a peer reaches on its own. The bound only keeps a broken
// test from hanging; it measures nothing.
bool eventually(const std::function<bool()>& done) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// One HTTP exchange with a double's control endpoint; the answer's body.
std::string http(int port, const std::string& method, const std::string& path,
                 const std::string& body = "") {
    int fd = nettest::connectTo(port);
    if (fd < 0) return "";
    nettest::sendAll(fd, method + " " + path +
                             " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                             "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    std::string answer = nettest::readAll(fd, 10000);
    close(fd);
    size_t head = answer.find("\r\n\r\n");
    return head == std::string::npos ? "" : answer.substr(head + 4);
}

// The number after "key": in a JSON text; -1 when absent.
int jsonInt(const std::string& json, const std::string& key) {
    size_t at = json.find("\"" + key + "\": ");
    return at == std::string::npos ? -1 : atoi(json.c_str() + at + key.size() + 4);
}

// The heartbeat peer of the cloud double.
class UdpPeer {
  public:
    UdpPeer() : peer_("udppeer.py") { udp = jsonInt(state(), "udp"); }
    std::string state() { return http(peer_.port(), "GET", "/state"); }
    int count(const std::string& key) { return jsonInt(state(), key); }
    int acks(const char* command) {
        std::string s = state();
        return jsonInt(s.substr(s.find("\"acks\"")), command);
    }
    void answer(bool on) {
        http(peer_.port(), "POST", "/answer", on ? "{\"on\": true}" : "{\"on\": false}");
    }
    void send(const std::string& json) { http(peer_.port(), "POST", "/send", json); }
    void answerProbes(int upto, bool broken) {
        http(peer_.port(), "POST", "/mtu",
             "{\"upto\": " + std::to_string(upto) + ", \"broken\": " + (broken ? "true" : "false") +
                 "}");
    }
    // The sequence and the filler bytes of each path-MTU probe that arrived, in order.
    std::vector<std::pair<int, int>> probes() {
        std::string s = state();
        size_t at = s.find("\"probes\": [");
        std::vector<std::pair<int, int>> out;
        if (at == std::string::npos) return out;
        std::vector<int> numbers;
        const char* p = s.c_str() + at + 11;
        for (int depth = 1; *p && depth > 0; ++p) {
            if (*p == '[') ++depth;
            if (*p == ']') --depth;
            if (*p >= '0' && *p <= '9') {
                char* end = nullptr;
                numbers.push_back(int(strtol(p, &end, 10)));
                p = end - 1;
            }
        }
        for (size_t i = 0; i + 1 < numbers.size(); i += 2)
            out.emplace_back(numbers[i], numbers[i + 1]);
        return out;
    }
    // A PING from the service and the node's ACK: everything the node sent before has reached
    // the peer once this returns.
    bool roundTrip() {
        int before = acks("0x91");
        send(R"({"what": "ping"})");
        return eventually([&] { return acks("0x91") > before; });
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(udp); }
    int udp = 0;

  private:
    qbtest::CloudDouble peer_;
};

// What the node told its listeners.
class Events : public KTObjImpl<IKTServiceEventListener> {
  public:
    int getifc(unsigned iid, void** out) override {
        if (iid != KTTYPE_IID_IKTOBJ) return ZR_ENOENT;
        return KTObj__answer(static_cast<IKTObj*>(this), out);
    }
    int onServiceEvent(KTPKTMessage* message, const KTSVCTableEntry* entry, int code) override {
        std::lock_guard<std::mutex> lock(mutex_);
        Seen seen{code, entry != nullptr, entry ? *entry : KTSVCTableEntry{}, -1, ""};
        if (message && code == KTSVCNODE_EVENT_PROVFLAGS) seen.value = message->getSInt(0);
        if (message && code == KTSVCNODE_EVENT_CONNECT) {
            KTRef<KTPKTMessage> child(message->getMessage(0));
            char id[64] = "";
            if (child) child->copyString(0, id, sizeof id - 1);
            seen.text = id;
        }
        seen_.push_back(seen);
        return 0;
    }
    struct Seen {
        int code;
        bool hasEntry;
        KTSVCTableEntry entry;
        int64_t value;
        std::string text;
    };
    std::vector<Seen> of(int code) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<Seen> out;
        for (const Seen& s : seen_)
            if (s.code == code) out.push_back(s);
        return out;
    }

  private:
    std::mutex mutex_;
    std::vector<Seen> seen_;
};

const char* kNid = "00112233445566778899aabbccddeeff";

TEST(SvcNodeId, TextsGiveOneIdOrAreRefused) {
    nettest::Loop loop_;
    zrtp_s* pool_ = nullptr;
    zrtp__new(&pool_, "SVCT", 1, -1);
    KTSVCNodeSettings settings_;
    uint8_t id[16];
    ASSERT_EQ(zruuid__parse(kNid, id), 0);
    char b32[32];
    zrbase32__encode(id, 16, b32, sizeof b32);
    for (const char* text : {kNid, static_cast<const char*>(b32)}) {
        KTRef<IKTSVCNode> node;
        ASSERT_EQ(KTSVCNode__new(node.put(), text, nullptr, nullptr, loop_.em, pool_, nullptr,
                                 nullptr, "", "", 0, nullptr, nullptr, 0x1000, settings_),
                  0)
            << text;
        EXPECT_EQ(memcmp(node->getNodeID(), id, 16), 0) << text;
        EXPECT_EQ(node->setFlags(0xffff, 0x2), ZR_EUNSUPP);
        EXPECT_EQ(node->getFlags(), 0x1000u) << "only the creator's kept flags";
    }
    qbtest::LogCapture log(ZRLOG_ERROR);
    KTRef<IKTSVCNode> bad;
    EXPECT_EQ(KTSVCNode__new(bad.put(), "zz112233445566778899aabbccd", nullptr, nullptr, loop_.em,
                             pool_, nullptr, nullptr, "", "", 0, nullptr, nullptr, 0, settings_),
              ZR_EINVAL);
    EXPECT_FALSE(bad);
    EXPECT_TRUE(log.saw("Invalid svcnode ID format: 'zz112233445566778899aabbccd'"));
    zrtp__shutdown(pool_, 1);
}

TEST(SvcNodeId, PlacesListenersAndUrls) {
    nettest::Loop loop;
    zrtp_s* pool = nullptr;
    zrtp__new(&pool, "SVCT", 1, -1);
    KTSVCNodeSettings settings;
    settings.svcurl = "https://cloud.example/svc/api";
    {
        KTRef<IKTSVCNode> node;
        ASSERT_EQ(
            KTSVCNode__new(node.put(), kNid, nullptr, nullptr, loop.em, pool, nullptr, nullptr,
                           "https://cloud.example/svc/api", "https://cloud.example/files", 0,
                           nullptr, nullptr, KTSVCNODE_OFFLINE, settings),
            0);
        for (int i = 0; i < KTSVCNODE_LISTENERS; ++i) {
            zrsockaddr_s a{};
            int n = ZRSOCKADDR_LEN;
            zrsocket_strtoaddr("127.0.0.1:0", &a, &n);
            ASSERT_EQ(node->bindUDP(&a, n), 0) << i;
        }
        zrsockaddr_s a{};
        int n = ZRSOCKADDR_LEN;
        zrsocket_strtoaddr("127.0.0.1:0", &a, &n);
        EXPECT_EQ(node->bindUDP(&a, n), ZR_EBUSY);
        EXPECT_EQ(node->getAddresses(0, nullptr, nullptr), KTSVCNODE_LISTENERS);
        EXPECT_EQ(node->unbindUDP(&a, n), 0) << "port 0 matches any listener of the address";
        EXPECT_EQ(node->getAddresses(0, nullptr, nullptr), KTSVCNODE_LISTENERS - 1);
        zrsocket_strtoaddr("10.9.9.9:0", &a, &n);
        EXPECT_EQ(node->unbindUDP(&a, n), ZR_ENOENT);

        std::vector<KTRef<Events>> listeners;
        for (int i = 0; i < KTSVCNODE_LISTENERS; ++i) {
            listeners.emplace_back(new Events);
            ASSERT_EQ(node->addEventListener(listeners.back().get()), 0);
        }
        KTRef<Events> extra(new Events);
        EXPECT_EQ(node->addEventListener(extra.get()), ZR_EBUSY);
        EXPECT_EQ(node->removeEventListener(extra.get()), ZR_ENOENT);
        EXPECT_EQ(node->removeEventListener(listeners[3].get()), 0);

        char text[256];
        KTRef<IKTURL> checkin(node->getURL(0));
        ASSERT_TRUE(checkin);
        checkin->toString(text, sizeof text);
        EXPECT_STREQ(text, "https://cloud.example/svc/xconnect");
        KTRef<IKTURL> files(node->getURL(2));
        ASSERT_TRUE(files);
        files->toString(text, sizeof text);
        EXPECT_STREQ(text, "https://cloud.example/files");
        EXPECT_EQ(node->getURL(7), nullptr);
    }
    zrtp__shutdown(pool, 1);
}

class SvcNode : public ::testing::Test {
  protected:
    void SetUp() override { zrtp__new(&pool_, "SVCT", 2, -1); }
    void TearDown() override {
        node_.reset();  // while the loop runs: the node waits for its events to go
        zrtp__shutdown(pool_, 1);
    }

    // The cloud double answering check-ins with this period and the peer's address.
    void startCloud(int periodMs, const std::vector<std::string>& extra = {}) {
        std::string table = R"({"checkin": {"answer": {"period": ")" + std::to_string(periodMs) +
                            R"(", "xconnudp": ")" + peer_.address() + R"(", "provflags": "5"}}})";
        qbtest::writeFile(dir_ / "table.json", table);
        std::vector<std::string> args = {"--table", dir_ / "table.json"};
        args.insert(args.end(), extra.begin(), extra.end());
        cloud_ = std::make_unique<qbtest::CloudDouble>("cloud.py", args);
    }
    std::string cloudUrl(const std::string& path) {
        return "http://127.0.0.1:" + std::to_string(cloud_->port()) + path;
    }
    // Replaces the check-in answer, adding `more` (JSON members) to period and address.
    void answerCheckin(int periodMs, const std::string& more) {
        http(cloud_->port(), "POST", "/__control/table",
             R"({"checkin": {"answer": {"period": ")" + std::to_string(periodMs) +
                 R"(", "xconnudp": ")" + peer_.address() + "\", " + more + "}}}");
    }
    std::string stats() { return http(cloud_->port(), "GET", "/__control/stats"); }
    int checkins() {
        std::string s = stats();
        int n = 0;
        for (size_t p = s.find("\"method\": \"checkin\""); p != std::string::npos;
             p = s.find("\"method\": \"checkin\"", p + 1))
            ++n;
        return n;
    }

    void makeNode(const std::string& checkinUrl, const char* serviceUdp = nullptr,
                  uint32_t flags = 0) {
        settings_.xconnecturl = checkinUrl;
        ASSERT_EQ(KTSVCNode__new(node_.put(), kNid, http_.get(), nullptr, loop_.em, pool_, nullptr,
                                 serviceUdp, "http://api.example/api", "http://api.example/files",
                                 0, nullptr, "xxj:test", flags, settings_),
                  0);
        ASSERT_EQ(node_->addEventListener(&events_), 0);
        zrsockaddr_s a{};
        int n = ZRSOCKADDR_LEN;
        zrsocket_strtoaddr("127.0.0.1:0", &a, &n);
        ASSERT_EQ(node_->bindUDP(&a, n), 0);
        EXPECT_NE(a.data[0] | a.data[1], 0) << "the chosen port is copied back";
    }
    bool flagsHave(uint32_t bits) {
        return eventually([&] { return (node_->getFlags() & bits) == bits; });
    }

    qbtest::TempDir dir_{"ktsvcnode"};
    nettest::Loop loop_;
    zrtp_s* pool_ = nullptr;
    UdpPeer peer_;
    std::unique_ptr<qbtest::CloudDouble> cloud_;
    KTSVCNodeSettings settings_ = [] {
        KTSVCNodeSettings s;
        s.devicename = "Test Box";
        s.timerMs = 10;
        s.notifyMs = 50;
        // A name the TUN device refuses before the kernel is asked, as where the process lacks
        // CAP_NET_ADMIN: tunnel mode runs without a tunnel, and nothing touches the host.
        s.tunnel.tunifname = "no tun!";
        s.tunnel.helperURL = "http://127.0.0.1:9/svc/kthelper";
        return s;
    }();
    Events events_;
    KTRef<IKTHTTPServer> http_;  // the reverse HTTP client's target, when a test sets one
    KTRef<IKTSVCNode> node_;
};

TEST_F(SvcNode, ChecksInThenPingsAtThePeriodTheAnswerSets) {
    startCloud(250);
    struct Case {
        const char* path;
        const char* encoding;
    };
    for (const Case& c : {Case{"/svc/xconnect", "soap"}, Case{"/svc/pktm/", "pktm"}}) {
        SCOPED_TRACE(c.path);
        makeNode(cloudUrl(c.path));
        ASSERT_TRUE(flagsHave(KTSVCNODE_CHECKED_IN | KTSVCNODE_UDP_KNOWN | KTSVCNODE_ACKED));
        ASSERT_FALSE(events_.of(KTSVCNODE_EVENT_ACK).empty());
        EXPECT_TRUE(eventually([&] { return KTSVCNode__TEST_timerInterval(node_.get()) == 250; }));

        std::string s = stats();
        EXPECT_NE(s.find("\"encoding\": \"" + std::string(c.encoding) + "\""), std::string::npos);
        EXPECT_NE(s.find("\"nid\": \"" + std::string(kNid) + "\""), std::string::npos);
        EXPECT_NE(s.find("\"flags\": \"0x0\""), std::string::npos) << s;
        // The ping data the double decoded: the node id, the device name, the fixed OS text.
        EXPECT_NE(s.find("\"0\": [\"" + std::string(kNid) + "\"]"), std::string::npos) << s;
        EXPECT_NE(s.find("\"6\": [\"Test Box\"]"), std::string::npos);
        EXPECT_NE(s.find("\"7\": [\"WIN32 RARAZUV - 4.5.5.26\"]"), std::string::npos);
        EXPECT_NE(s.find("\"9\": [\"xxj:test\"]"), std::string::npos);

        std::string ping = peer_.state();
        EXPECT_GE(jsonInt(ping, "pings"), 1);
        size_t at = ping.find("\"1\": [");
        ASSERT_NE(at, std::string::npos) << ping;
        unsigned flags = unsigned(atoi(ping.c_str() + at + 6));
        EXPECT_EQ(flags & 0x28u, 0x28u) << "UDP known, and 0x0008 in every ping: " << ping;
        node_.reset();
    }
    auto prov = events_.of(KTSVCNODE_EVENT_PROVFLAGS);
    ASSERT_FALSE(prov.empty());
    EXPECT_EQ(prov[0].value, 5);
}

TEST_F(SvcNode, SilenceRebindsFourTimesThenMarksFirewalledUntilAnAck) {
    startCloud(20);
    peer_.answer(false);
    makeNode(cloudUrl("/svc/xconnect"));
    ASSERT_TRUE(flagsHave(KTSVCNODE_FIREWALLED | KTSVCNODE_ACKED));
    std::string s = peer_.state();
    // The first port and one new system-chosen port per re-bind.
    std::string ports = s.substr(s.find("\"ports\""));
    ports = ports.substr(0, ports.find(']'));
    EXPECT_EQ(std::count(ports.begin(), ports.end(), ','), 4) << ports;
    EXPECT_FALSE(events_.of(KTSVCNODE_EVENT_UNANSWERED).empty());
    EXPECT_TRUE(eventually([&] { return KTSVCNode__TEST_timerInterval(node_.get()) == 20; }));

    peer_.answer(true);
    ASSERT_TRUE(eventually([&] { return !(node_->getFlags() & KTSVCNODE_FIREWALLED); }));
    // A later silence marks the node firewalled again without more re-binds.
    peer_.answer(false);
    ASSERT_TRUE(flagsHave(KTSVCNODE_FIREWALLED));
    s = peer_.state();
    std::string after = s.substr(s.find("\"ports\""));
    after = after.substr(0, after.find(']'));
    EXPECT_EQ(after, ports);
}

// The node's HTTP server's handler behind "/t/": what the relay hands over ends here.
class Hello : public KTObjImpl<IKTHTTPServerHandler> {
  public:
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ || iid == KTTYPE_IID_IKTHTTPSERVERHANDLER)
            return KTObj__answer(static_cast<IKTHTTPServerHandler*>(this), out);
        return ZR_ENOENT;
    }
    int check(IKTHTTPServerClientExt*, IKTHTTPServerRequestExt*) override { return 0; }
    int handle(IKTHTTPServerClientExt*, IKTHTTPServerRequestExt* rq,
               IKTHTTPServerResponseExt* rs) override {
        std::string text = std::string("hello from ") + rq->getPath();
        rs->setHeader("Content-Length", std::to_string(text.size()).c_str());
        return rs->write(text.data(), int(text.size())) == int(text.size()) ? 0 : ZR_EIO;
    }
};

TEST_F(SvcNode, FirewalledNodeChecksInAtThePacketMessageEndpointInRelayMode) {
    const char relayPath[] = "/revhttp/node1";
    qbtest::CloudDouble relay("relay.py", {"--path", relayPath});
    IKTHTTPServerExt* server = nullptr;
    ASSERT_EQ(KTHTTPServer__new(&server), 0);
    http_.reset(server);
    KTRef<Hello> hello(new Hello);
    ASSERT_EQ(server->registerHandler("/t/", hello.get()), 0);

    startCloud(20);
    peer_.answer(false);
    // The relay is named from the first answer on, while the node is still in tunnel mode.
    answerCheckin(20, "\"pmrpc\": \"" + cloudUrl("/svc/pm/pktm/") +
                          "\", \"xconnhttp\": \"http://127.0.0.1:" + std::to_string(relay.port()) +
                          relayPath + "\"");
    makeNode(cloudUrl("/svc/xconnect"), nullptr, KTSVCNODE_PM_ALLOWED);
    ASSERT_TRUE(flagsHave(KTSVCNODE_FIREWALLED | KTSVCNODE_RELAY | KTSVCNODE_PM_ALLOWED |
                          KTSVCNODE_REVHTTP));
    std::string s = stats();
    EXPECT_NE(s.find("\"path\": \"/svc/pm/pktm/checkin\""), std::string::npos) << s;
    EXPECT_NE(s.find("\"encoding\": \"pktm\""), std::string::npos);

    // A request to the relay reaches the node's HTTP server through the node's long polls.
    EXPECT_EQ(http(relay.port(), "GET", "/t/relayed"), "hello from /t/relayed");

    // Relay mode without a tunnel: going offline tells the service once.
    ASSERT_EQ(node_->goOffline(), 0);
    EXPECT_TRUE(eventually([&] { return peer_.count("byebyes") == 1; }));
    node_.reset();  // shuts the relay client down while the relay still answers
    server->unregisterHandler("/t/", hello.get());
}

TEST_F(SvcNode, ControlPacketsCountOnlyFromTheServiceAddress) {
    startCloud(60000);
    makeNode(cloudUrl("/svc/xconnect"));
    ASSERT_TRUE(flagsHave(KTSVCNODE_ACKED));
    ASSERT_TRUE(peer_.roundTrip()) << "the node answers the service's PING";

    const char* a = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
    const char* b = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
    peer_.send(std::string(R"({"what": "connect", "stranger": true, "ttl": 60000, "nid": ")") + a +
               R"(", "addr": "127.0.0.1:4000"})");
    peer_.send(R"({"what": "reset", "stranger": true})");
    peer_.send(std::string(R"({"what": "connect", "ttl": 60000, "nid": ")") + b +
               R"(", "addr": "127.0.0.1:4001"})");
    ASSERT_TRUE(eventually([&] { return !events_.of(KTSVCNODE_EVENT_CONNECT).empty(); }));
    ASSERT_TRUE(peer_.roundTrip());
    auto connects = events_.of(KTSVCNODE_EVENT_CONNECT);
    ASSERT_EQ(connects.size(), 1u) << "the stranger's announcement is dropped";
    EXPECT_EQ(connects[0].text, b);
    ASSERT_TRUE(connects[0].hasEntry);
    EXPECT_EQ(connects[0].entry.tunnelAddress.data[2], 10);
    EXPECT_EQ(peer_.acks("0x92"), 1);
    EXPECT_EQ(peer_.count("byebyes"), 0) << "the stranger's RESET is dropped";

    // An announcement without the child's address is acknowledged and reported without entry;
    // one without the child is malformed.
    peer_.send(R"({"what": "connect", "child": false})");
    peer_.send(std::string(R"({"what": "connect", "nid": ")") + a + R"("})");
    ASSERT_TRUE(eventually([&] { return events_.of(KTSVCNODE_EVENT_CONNECT).size() == 2; }));
    EXPECT_FALSE(events_.of(KTSVCNODE_EVENT_CONNECT)[1].hasEntry);
    // The listener hears of the announcement before its ACK reaches the peer.
    ASSERT_TRUE(peer_.roundTrip());
    EXPECT_EQ(peer_.acks("0x92"), 2);

    // Tunnelled IP data counts only from the service (or the sender's address on record) and
    // only when addressed to this node.
    qbtest::LogCapture log(ZRLOG_MESSAGE, qbtest::LogCapture::kAllThreads);
    std::string ip = "4500001c000000004011000a0a436502";
    std::string zero(32, '0');
    peer_.send(std::string(R"({"what": "raw", "stranger": true, "sender": ")") + b +
               R"(", "dest": ")" + kNid + R"(", "data": ")" + ip + "\"}");
    peer_.send(R"({"what": "raw", "sender": ")" + zero + R"(", "dest": ")" + kNid +
               R"(", "data": ")" + ip + "\"}");
    peer_.send(R"({"what": "raw", "sender": ")" + zero + R"(", "dest": ")" + b + R"(", "data": ")" +
               ip + "\"}");
    ASSERT_TRUE(peer_.roundTrip());
    std::string text = log.text();
    size_t dropped = 0;
    for (size_t p = text.find("Dropping IP data"); p != std::string::npos;
         p = text.find("Dropping IP data", p + 1))
        ++dropped;
    EXPECT_EQ(dropped, 2u) << text;
    log.stop();

    // The service's RESET: three BYEBYE and a new check-in.
    int before = checkins();
    peer_.send(R"({"what": "reset"})");
    ASSERT_TRUE(eventually([&] { return peer_.count("byebyes") == 3; }));
    ASSERT_TRUE(eventually([&] { return checkins() > before; }));
    ASSERT_TRUE(flagsHave(KTSVCNODE_CHECKED_IN | KTSVCNODE_UDP_KNOWN));
}

// The path-MTU probe climbs in steps of 50 bytes while the service answers, tries the first
// unanswered size 11 times, and ends at 1350 bytes or at an answer that comes back broken.
TEST_F(SvcNode, PathMtuProbeClimbsWhileAnsweredAndStopsAsItsRulesSay) {
    startCloud(60000);
    settings_.xconnecturl = cloudUrl("/svc/xconnect");
    KTRef<IKTSVCNode> early;
    ASSERT_EQ(KTSVCNode__new(early.put(), kNid, nullptr, nullptr, loop_.em, pool_, nullptr, nullptr,
                             nullptr, nullptr, 0, nullptr, nullptr, KTSVCNODE_OFFLINE, settings_),
              0);
    EXPECT_EQ(KTSVCNode__startMTUProbe(early.get(), 10), ZR_ENOENT) << "no service address yet";
    EXPECT_EQ(KTSVCNode__getPathMTU(early.get()), 0);
    early.reset();

    makeNode(cloudUrl("/svc/xconnect"));
    ASSERT_TRUE(flagsHave(KTSVCNODE_ACKED));
    // The peer answers by the filler a probe carries: a hundred bytes per full hundred of its
    // size. An answer may come after the next send of its probe, which then goes out once more:
    // the sizes (the probes' sequences) are compared in order without repeats, and a size no
    // answer ends is sent 11 times.
    struct Case {
        int upto;  // filler bytes answered
        bool broken;
        int mtu;
        int last;  // the last size probed
        int lastTimes;
    } cases[] = {
        // Late answers of one case are answers the next would give too.
        {0, false, 0, 550, 11},
        {700, false, 750, 800, 11},
        {5000, false, 1350, 1350, 0},
        {600, true, 650, 700, 0},
    };
    size_t seen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.upto);
        peer_.answerProbes(c.upto, c.broken);
        ASSERT_EQ(KTSVCNode__startMTUProbe(node_.get(), 20), 0);
        EXPECT_EQ(KTSVCNode__startMTUProbe(node_.get(), 20), ZR_EBUSY);
        ASSERT_TRUE(eventually([&] { return KTSVCNode__getPathMTU(node_.get()) != ZR_EBUSY; }));
        EXPECT_EQ(KTSVCNode__getPathMTU(node_.get()), c.mtu);
        ASSERT_TRUE(peer_.roundTrip());
        auto all = peer_.probes();
        ASSERT_GT(all.size(), seen);
        std::vector<int> distinct, want;
        int lastTimes = 0;
        for (size_t i = seen; i < all.size(); ++i) {
            auto [size, filler] = all[i];
            EXPECT_EQ(filler, size / 100 * 100) << size;
            if (distinct.empty() || distinct.back() != size) distinct.push_back(size);
            if (size == c.last) ++lastTimes;
        }
        seen = all.size();
        for (int size = 550; size <= c.last; size += 50) want.push_back(size);
        EXPECT_EQ(distinct, want);
        if (c.lastTimes > 0) {
            EXPECT_EQ(lastTimes, c.lastTimes);
        }
    }
}

// In tunnel mode, where no TUN device can be opened (as without CAP_NET_ADMIN).
TEST_F(SvcNode, OfflineStopsTheHeartbeatAndOnlineResumesIt) {
    startCloud(20);
    qbtest::LogCapture log(ZRLOG_WARNING, qbtest::LogCapture::kAllThreads);
    makeNode(cloudUrl("/svc/pktm/"));
    // The tunnel's failure is its own code (-1 a device that cannot be opened, -3 no TUN
    // device at all) with one line; the node runs on without a tunnel.
    const std::string failed =
        "IP tunnel 10.67.101.1/255.255.255.0 (index 0) could not be created: ";
    auto failures = [&] {
        std::string text = log.text();
        int n = 0;
        for (size_t p = text.find(failed); p != std::string::npos; p = text.find(failed, p + 1)) {
            std::string code = text.substr(p + failed.size(), 2);
            EXPECT_TRUE(code == "-1" || code == "-3") << text;
            ++n;
        }
        return n;
    };
    EXPECT_EQ(failures(), 1) << log.text();
    ASSERT_TRUE(flagsHave(KTSVCNODE_ACKED | KTSVCNODE_CHECKED_IN));
    ASSERT_TRUE(eventually([&] { return KTSVCNode__TEST_checkinCount(node_.get()) >= 1; }));
    ASSERT_EQ(node_->goOffline(), 0);
    EXPECT_TRUE(node_->getFlags() & KTSVCNODE_OFFLINE);
    // Pings that left before are in once a round trip is done; then the count stands still
    // while the period passes several times.
    ASSERT_TRUE(peer_.roundTrip());
    int pings = peer_.count("pings");
    int checked = KTSVCNode__TEST_checkinCount(node_.get());
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(peer_.roundTrip());
    EXPECT_EQ(peer_.count("pings"), pings);
    EXPECT_EQ(KTSVCNode__TEST_checkinCount(node_.get()), checked);

    EXPECT_EQ(peer_.count("byebyes"), 0) << "no tunnel to shut down, and not in relay mode";

    ASSERT_EQ(node_->goOnline(), 0);
    EXPECT_FALSE(node_->getFlags() & KTSVCNODE_OFFLINE);
    EXPECT_EQ(failures(), 2) << "going online tries the tunnel again";
    EXPECT_TRUE(eventually([&] { return peer_.count("pings") > pings; }));
}

// A service record as the file API makes them.
class Service : public KTObjImpl<IKTExportedService> {
  public:
    int getifc(unsigned iid, void** out) override {
        if (iid != KTTYPE_IID_IKTOBJ) return ZR_ENOENT;
        return KTObj__answer(static_cast<IKTObj*>(this), out);
    }
    uint32_t getServiceClass() override { return 1; }
    const char* getType() override { return "xxj:vfs"; }
    const char* getID() override { return "svc-1"; }
    const char* getName() override { return "Photos"; }
    const char* getVersion() override { return "4.5.5.26"; }
    const char* getAPIPath() override { return "/svc/vfs"; }
    KTPKTMessage* getStatusRecord(KTPKTMessage*) override { return nullptr; }
    int getMessageCount() override { return 2; }
    int getMessages(IKTIter**) override { return ZR_ENOENT; }
    int removeMessage(int) override { return ZR_ENOENT; }
    int setName(const char*) override { return 0; }
    int getFeatureNames(IKTIter**) override { return ZR_ENOENT; }
};

TEST_F(SvcNode, ChangesAnnounceThemselvesWithOnePing) {
    // A fixed service address: no check-in answer is read, and a long timer leaves the pings
    // to the announcements.
    startCloud(60000);
    settings_.timerMs = 3600000;
    settings_.notifyMs = 200;
    std::string udp = peer_.address();
    makeNode(cloudUrl("/svc/xconnect"), udp.c_str());
    EXPECT_EQ(node_->getFlags() & 0x30u, 0x30u);

    KTSVCNodeSettings s = settings_;
    s.devicename = "First";
    s.advertiseUdp = "192.0.2.7:4000";
    ASSERT_EQ(KTSVCNode__setSettings(node_.get(), s), 0);
    s.devicename = "Second";
    ASSERT_EQ(KTSVCNode__setSettings(node_.get(), s), 0);
    ASSERT_TRUE(eventually([&] { return peer_.count("pings") == 1; }));
    std::string ping = peer_.state();
    EXPECT_NE(ping.find("\"6\": [\"Second\"]"), std::string::npos) << ping;
    EXPECT_NE(ping.find("\"4\": [\"192.0.2.7:4000\"]"), std::string::npos) << ping;

    Service service;
    ASSERT_EQ(node_->addExportedService(&service), 0);
    ASSERT_TRUE(eventually([&] { return peer_.count("pings") >= 2; }));
    EXPECT_EQ(peer_.count("pings"), 2) << "two quick changes sent one ping";
    ping = peer_.state();
    EXPECT_NE(ping.find(R"("8": [{"0": [1], "1": ["xxj:vfs"], "2": ["svc-1"], "3": ["Photos"])"),
              std::string::npos)
        << ping;
    KTRef<IKTIter> it;
    ASSERT_EQ(node_->newServicesIterator(it.put()), 0);
    unsigned tag = KTTYPE_ANY;
    void* value = nullptr;
    ASSERT_EQ(it->getNext(&tag, &value), 0);
    EXPECT_EQ(tag, KTTYPE_IID_IKTEXPORTEDSERVICE);
    KTRef<IKTObj> held(static_cast<IKTObj*>(value));
    EXPECT_EQ(node_->removeExportedService(&service), 0);
    EXPECT_EQ(node_->removeExportedService(&service), ZR_ENOENT);
    node_.reset();
}

TEST_F(SvcNode, HttpsCheckinVerifiesTheCertificate) {
    qbtest::makeTestCA(dir_.path(), {{"cloud", "DNS:localhost"}});
    startCloud(60000, {"--tls", dir_ / "cloud.pem", dir_ / "cloud.key"});
    ASSERT_EQ(zrhttp_ssl__init(nullptr, nullptr), 0);
    makeNode("https://localhost:" + std::to_string(cloud_->port()) + "/svc/xconnect");
    // The double's certificate is not from a CA the node trusts: no check-in reaches it.
    ASSERT_TRUE(eventually([&] { return KTSVCNode__TEST_checkinCount(node_.get()) >= 2; }));
    EXPECT_FALSE(node_->getFlags() & KTSVCNODE_CHECKED_IN);
    ASSERT_EQ(zrhttp_ssl__reinit((dir_ / "ca.pem").c_str(), nullptr), 0);
    EXPECT_TRUE(flagsHave(KTSVCNODE_CHECKED_IN | KTSVCNODE_ACKED));
    node_.reset();
    zrhttp_ssl__cleanup();
}

}  // namespace
