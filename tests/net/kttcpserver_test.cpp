// The TCP server with small line protocols on loopback: probing, records, time-outs, detach.
#include "net/kttcpserver.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "runtime/zrerror.h"
#include "runtime/zrnetif.h"
#include "tests/support/nethelp.h"
#include "tests/support/schedhelp.h"

using nettest::connectTo;
using nettest::readAll;
using nettest::sendAll;

namespace {

// While set, a "WAIT" line keeps the thread serving it (for a "LOOP" client: the event loop)
// until it is cleared; gWaiting tells that one is waiting.
std::atomic<bool> gHoldWait{false};
std::atomic<bool> gWaiting{false};

// The time slice the kernel keeps for the calling thread, in nanoseconds (sched_getattr's
// runtime field; 0 where it has none).
uint64_t threadSlice() {
    schedtest::Record record;
    return schedtest::read(&record) ? record.runtime : 0;
}

// Echoes complete lines; "HOLD" connections never consume; "DETACH" lines detach the socket;
// "SLICE" lines are answered with the serving thread's time slice.
// A client of a "LOOP" factory serves its lines on the event loop (isReady 2).
class LineClient : public KTObjImpl<IKTTCPServerClient> {
  public:
    LineClient(IKTTCPServer* server, zrsocket_t s, bool onLoop)
        : server_(server), s_(s), onLoop_(onLoop) {}
    int getifc(unsigned, void**) override { return ZR_ENOENT; }
    int isReady(const char* buffer, size_t length, int*) override {
        if (!onLoop_) return length > 0 ? 1 : 0;
        return memchr(buffer, '\n', length) ? 2 : 0;
    }
    int notifyIncomingData(char* buf, size_t, size_t* len) override {
        if (*len >= 4 && memcmp(buf, "HOLD", 4) == 0) return 0;
        char* nl = static_cast<char*>(memchr(buf, '\n', *len));
        if (!nl) return 0;
        size_t n = size_t(nl - buf) + 1;
        if (n >= 7 && memcmp(buf, "DETACH", 6) == 0) {
            IKTTCPServerExt* ext = nullptr;
            server_->getifc(KTTYPE_IID_IKTTCPSERVEREXT, reinterpret_cast<void**>(&ext));
            zrsocket_t s = ZRSOCKET_INVALID;
            int rc = ext->detachSocket(&s);
            ext->dnref();
            const char text[] = "detached\n";
            if (rc == 0) zrsocket_send(s, text, sizeof text - 1, 0);
            zrsocket_close(s);
        } else if (memmem(buf, n, "SLICE", 5)) {
            char text[32];
            const int length =
                snprintf(text, sizeof text, "%llu\n", static_cast<unsigned long long>(threadSlice()));
            zrsocket_send(s_, text, size_t(length), 0);
        } else {
            if (memmem(buf, n, "WAIT", 4)) {
                gWaiting.store(true);
                while (gHoldWait.load()) std::this_thread::yield();
                gWaiting.store(false);
            }
            zrsocket_send(s_, buf, n, 0);
        }
        memmove(buf, buf + n, *len - n);
        *len -= n;
        return 0;
    }

  private:
    IKTTCPServer* server_;
    zrsocket_t s_;
    bool onLoop_;
};

class LineFactory : public KTObjImpl<IKTTCPServerClientFactory> {
  public:
    explicit LineFactory(const char* word) : word_(word) {}
    int getifc(unsigned, void**) override { return ZR_ENOENT; }
    const char* getName() override { return word_.c_str(); }
    int probe(const char* bytes, size_t length) override {
        ++probes;
        size_t n = std::min(length, word_.size());
        if (memcmp(bytes, word_.data(), n) != 0) return ZR_EINVAL;
        return length < word_.size() ? ZR_EAGAIN : 0;
    }
    int createClientFromBuffer(IKTTCPServerClient**, IKTTCPServer*, zrsocket_t, IKTStream*, char*,
                               size_t, size_t) override {
        return ZR_EUNSUPP;
    }
    int createClient(IKTTCPServerClient** out, IKTTCPServer* server, zrsocket_t s,
                     const zrsockaddr_s*, int) override {
        *out = new LineClient(server, s, word_ == "LOOP");
        return 0;
    }
    std::atomic<int> probes{0};

  private:
    std::string word_;
};

class TcpTest : public ::testing::Test {
  protected:
    void SetUp() override {
        zrtp__new(&pool_, "TCPT", 4, -1);
        KTTCPServer__new(&tcp_, loop_.em, pool_, nullptr, 8, 500);
        factory_ = new LineFactory("ECHO");
        ASSERT_EQ(tcp_->addFactory(factory_, 0), 0);
        zrsockaddr_s a{};
        int n = ZRSOCKADDR_LEN;
        zrsocket_strtoaddr("127.0.0.1:0", &a, &n);
        ASSERT_EQ(tcp_->addListener(&a, n, 5), 0);
        port_ = (a.data[0] << 8) | a.data[1];
        tcp_->start();
    }
    void TearDown() override {
        tcp_->stop();
        zrtp__shutdown(pool_, 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        tcp_->dnref();
        factory_->dnref();
    }
    void waitClients(int n) {
        for (int i = 0; i < 300 && tcp_->getClientCount() != n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(tcp_->getClientCount(), n);
    }
    nettest::Loop loop_;
    zrtp_s* pool_ = nullptr;
    IKTTCPServerExt* tcp_ = nullptr;
    LineFactory* factory_ = nullptr;
    int port_ = 0;
};

// A wildcard listener stands for every interface's address but the tunnel's, loopback's too:
// whoever looks for the listener on an interface (discovery announcing its address) finds it.
TEST_F(TcpTest, WildcardListenerCountsForEveryInterfaceLoopbackIncluded) {
    zrsockaddr_s any{};
    any.family = ZRSOCKET_FAMILY_IPV4;
    ASSERT_EQ(tcp_->addListener(&any, ZRSOCKADDR_LEN, 5), 0);
    const int wildcardPort = (any.data[0] << 8) | any.data[1];
    zrsockaddr_s listed[32];
    int lengths[32];
    for (int& length : lengths) length = ZRSOCKADDR_LEN;
    const int count = tcp_->getListenerAddresses(32, listed, lengths);
    auto text = [](const zrsockaddr_s& a) {
        return std::to_string(a.data[2]) + "." + std::to_string(a.data[3]) + "." +
               std::to_string(a.data[4]) + "." + std::to_string(a.data[5]) + ":" +
               std::to_string((a.data[0] << 8) | a.data[1]);
    };
    std::vector<std::string> got, want = {"127.0.0.1:" + std::to_string(port_)};
    for (int i = 0; i < count; ++i) got.push_back(text(listed[i]));
    zrnetif_s ifs[10];
    const int all = zrnetif__getInterfaces(ifs, 10);
    const int k = std::min(all, 10);
    bool loopback = false;
    for (int i = 0; i < k; ++i) {
        if (ifs[i].flags & ZRNETIF_TUNNEL) continue;
        loopback = loopback || (ifs[i].flags & ZRNETIF_LOOPBACK);
        ifs[i].address.data[0] = any.data[0];
        ifs[i].address.data[1] = any.data[1];
        want.push_back(text(ifs[i].address));
    }
    EXPECT_EQ(got, want);
    // Loopback is listed last, so only a machine of more than ten interfaces leaves it out.
    if (all <= 10) {
        EXPECT_TRUE(loopback) << "no loopback interface listed";
        EXPECT_NE(std::find(got.begin(), got.end(), "127.0.0.1:" + std::to_string(wildcardPort)),
                  got.end());
    }
}

TEST_F(TcpTest, PartialFirstBytesAreHeldUntilTheProtocolIsKnown) {
    int fd = connectTo(port_);
    sendAll(fd, "EC");
    EXPECT_EQ(readAll(fd, 100), "");
    sendAll(fd, "HO one\n");
    EXPECT_EQ(nettest::readUntil(fd, "\n", 1, 5000), "ECHO one\n");
    sendAll(fd, "two\nthree\n");
    EXPECT_EQ(nettest::readUntil(fd, "\n", 2, 5000), "two\nthree\n");
    close(fd);
    waitClients(0);
}

TEST_F(TcpTest, UnknownBytesAndSilentClientsAreClosed) {
    bool closed = false;
    int fd = connectTo(port_);
    sendAll(fd, "NOPE\n");
    readAll(fd, 2000, &closed);
    EXPECT_TRUE(closed);
    close(fd);
    fd = connectTo(port_);
    readAll(fd, 3000, &closed);  // the 500 ms client time-out closes it
    EXPECT_TRUE(closed);
    close(fd);
    waitClients(0);
}

// A connection takes a record only once its first bytes came: one that has said nothing yet is
// not among the clients while another that spoke after it is served, and once it speaks it is
// served as any other.
TEST_F(TcpTest, ConnectionTakesARecordOnceItSpeaks) {
    const auto connected = std::chrono::steady_clock::now();
    const int quiet = connectTo(port_);
    const int speaking = connectTo(port_);
    sendAll(speaking, "ECHO a\n");
    EXPECT_EQ(nettest::readUntil(speaking, "\n", 1, 5000), "ECHO a\n");
    // The kernel holds a silent connection for a second; a machine slow enough to pass that
    // mark leaves nothing to see here.
    if (std::chrono::steady_clock::now() - connected < std::chrono::milliseconds(800)) {
        EXPECT_EQ(tcp_->getClientCount(), 1);
    }
    sendAll(quiet, "ECHO b\n");
    EXPECT_EQ(nettest::readUntil(quiet, "\n", 1, 5000), "ECHO b\n");
    EXPECT_EQ(tcp_->getClientCount(), 2);
    close(quiet);
    close(speaking);
    waitClients(0);
}

TEST_F(TcpTest, ClientThatNeverConsumesIsDropped) {
    int fd = connectTo(port_);
    sendAll(fd, "ECHO\nHOLD");  // echoes the first line, then holds
    bool closed = false;
    std::string big(5000, 'h');
    sendAll(fd, big);
    readAll(fd, 3000, &closed);
    EXPECT_TRUE(closed);
    close(fd);
    waitClients(0);
}

TEST_F(TcpTest, RecordTableDeniesBeyondItsSize) {
    std::vector<int> fds;
    for (int i = 0; i < 10; ++i) fds.push_back(connectTo(port_));
    waitClients(8);
    // The two beyond the table are closed at once; the others stay open.
    int closedCount = 0;
    for (int tries = 0; tries < 200 && closedCount < 2; ++tries) {
        closedCount = 0;
        for (int fd : fds) {
            pollfd p = {fd, POLLIN, 0};
            closedCount += poll(&p, 1, 0) == 1;
        }
        if (closedCount < 2) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(closedCount, 2);
    for (int fd : fds) close(fd);
    waitClients(0);
}

// Connections whose requests came before the loop could accept them (it was busy serving): each
// is read at its accept and served on the loop or handed to the pool as on readiness, and one
// that has sent nothing yet is waited for as usual.
TEST_F(TcpTest, RequestsWaitingAtTheAcceptAreServedAsOnReadiness) {
    auto* onLoop = new LineFactory("LOOP");
    ASSERT_EQ(tcp_->addFactory(onLoop, 1), 0);
    gHoldWait.store(true);
    const int blocker = connectTo(port_);
    sendAll(blocker, "LOOP WAIT\n");
    for (int i = 0; i < 3000 && !gWaiting.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(gWaiting.load());
    struct Case {
        const char* first;  // sent before the loop is free again; "" nothing
        const char* later;  // sent once it served the first
    };
    const Case cases[] = {
        {"LOOP a\n", "b\n"},
        {"ECHO c\n", "d\n"},
        {"", "ECHO e\n"},
        {"LOOP f\nLOOP g\n", ""},
    };
    std::vector<int> fds;
    for (const Case& c : cases) {
        fds.push_back(connectTo(port_));
        sendAll(fds.back(), c.first);
    }
    gHoldWait.store(false);
    EXPECT_EQ(nettest::readUntil(blocker, "\n", 1, 5000), "LOOP WAIT\n");
    for (size_t i = 0; i < fds.size(); ++i) {
        const std::string first = cases[i].first;
        const int lines = int(std::count(first.begin(), first.end(), '\n'));
        if (lines > 0) {
            EXPECT_EQ(nettest::readUntil(fds[i], "\n", lines, 5000), first) << i;
        }
        sendAll(fds[i], cases[i].later);
        if (*cases[i].later) {
            EXPECT_EQ(nettest::readUntil(fds[i], "\n", 1, 5000), cases[i].later) << i;
        }
    }
    for (int fd : fds) close(fd);
    close(blocker);
    waitClients(0);
    tcp_->removeFactory(onLoop);
    onLoop->dnref();
}

TEST_F(TcpTest, DetachHandsTheSocketOverAndFreesTheRecord) {
    zrsocket_t s = ZRSOCKET_INVALID;
    EXPECT_EQ(tcp_->detachSocket(&s), ZR_ENOENT);
    int fd = connectTo(port_);
    sendAll(fd, "ECHO x\nDETACH\n");
    bool closed = false;
    EXPECT_EQ(nettest::readUntil(fd, "\n", 2, 5000), "ECHO x\ndetached\n");
    readAll(fd, 5000, &closed);
    EXPECT_TRUE(closed);
    close(fd);
    waitClients(0);
}

TEST_F(TcpTest, SlotLimitsAndFactoryOrder) {
    std::vector<LineFactory*> extra;
    int rc = 0;
    for (int i = 0; i < 16 && rc == 0; ++i) {
        extra.push_back(new LineFactory("X"));
        rc = tcp_->addFactory(extra.back(), 0);
    }
    EXPECT_EQ(rc, ZR_EBUSY);
    EXPECT_EQ(extra.size(), 16u);  // slot 0 was taken by the fixture's factory
    for (auto* f : extra) {
        tcp_->removeFactory(f);
        f->dnref();
    }
    EXPECT_EQ(tcp_->removeFactory(extra[0]), ZR_ENOENT);

    // The factory added at -1 is probed first.
    auto* first = new LineFactory("ECHO");
    ASSERT_EQ(tcp_->addFactory(first, -1), 0);
    int fd = connectTo(port_);
    sendAll(fd, "ECHO y\n");
    EXPECT_EQ(nettest::readUntil(fd, "\n", 1, 5000), "ECHO y\n");
    close(fd);
    EXPECT_GE(first->probes.load(), 1);
    EXPECT_EQ(factory_->probes.load(), 0);
    tcp_->removeFactory(first);
    first->dnref();

    int listeners = tcp_->getListenerAddresses(0, nullptr, nullptr);
    EXPECT_EQ(listeners, 1);
    for (int i = 1; i < 17; ++i) {
        zrsockaddr_s a{};
        int n = ZRSOCKADDR_LEN;
        zrsocket_strtoaddr("127.0.0.1:0", &a, &n);
        rc = tcp_->addListener(&a, n, 5000);
        if (i < 16) {
            EXPECT_EQ(rc, 0);
        } else {
            EXPECT_EQ(rc, ZR_EBUSY);
        }
    }
    zrsockaddr_s any{};
    int n = ZRSOCKADDR_LEN;
    zrsocket_strtoaddr("127.0.0.1", &any, &n);
    int removed = 0;
    while (tcp_->removeListener(&any) == 0) ++removed;
    EXPECT_EQ(removed, 16);
    EXPECT_EQ(tcp_->getListenerAddresses(0, nullptr, nullptr), 0);
}

// Starts a server with `loops` event loops of its own and the factories in their order, listening
// on a loopback port: answers the port, or 0 after a failure (reported).
int startOwnLoops(zrtp_s** pool, IKTTCPServerExt** tcp, const char* name, int clients, int loops,
                  std::initializer_list<LineFactory*> factories, int timeoutMs = 60000) {
    zrtp__new(pool, name, 4, -1);
    KTTCPServerSettings settings;
    settings.clientCount = clients;
    settings.eventLoops = loops;
    settings.clientTimeoutMs = timeoutMs;
    if (KTTCPServer__newWithSettings(tcp, *pool, name, &settings) != 0) {
        ADD_FAILURE() << "no server";
        return 0;
    }
    int position = 0;
    for (LineFactory* factory : factories) {
        if ((*tcp)->addFactory(factory, position++) != 0) {
            ADD_FAILURE() << "factory " << factory->getName() << " refused";
            return 0;
        }
    }
    zrsockaddr_s a{};
    int n = ZRSOCKADDR_LEN;
    zrsocket_strtoaddr("127.0.0.1:0", &a, &n);
    if ((*tcp)->addListener(&a, n, 64) != 0) {
        ADD_FAILURE() << "no listener";
        return 0;
    }
    (*tcp)->start();
    return (a.data[0] << 8) | a.data[1];
}

// The server's own loops serve with a time slice shorter than the kernel gives other threads
// (the test's own), so that a woken loop does not wait out other programs' slices; on every loop.
TEST(TcpLoopTest, OwnLoopsServeWithAShortSlice) {
    const uint64_t usual = threadSlice();
    if (usual == 0) GTEST_SKIP() << "this kernel keeps no slice per thread";
    zrtp_s* pool = nullptr;
    IKTTCPServerExt* tcp = nullptr;
    auto* factory = new LineFactory("LOOP");
    const int port = startOwnLoops(&pool, &tcp, "SLICT", 16, 2, {factory});
    ASSERT_NE(port, 0);
    // Connections spread over the loops by their ports: enough of them reach both.
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        int fd = connectTo(port);
        ASSERT_TRUE(sendAll(fd, "LOOP SLICE\n"));
        bool closed = false;
        const std::string answer = nettest::readUntil(fd, "\n", 1, 10000, &closed);
        close(fd);
        const uint64_t slice = std::strtoull(answer.c_str(), nullptr, 10);
        EXPECT_GT(slice, 0u) << answer;
        EXPECT_LT(slice, usual) << answer;
    }
    tcp->stop();
    zrtp__shutdown(pool, 1);
    tcp->dnref();
    factory->dnref();
}

// A stop while connections are in the middle of exchanges, on several loops and pool threads,
// closes every one of them, whichever thread holds each connection when the stop comes.
TEST(TcpStopTest, StopDuringTrafficClosesEveryConnection) {
    zrtp_s* pool = nullptr;
    IKTTCPServerExt* tcp = nullptr;
    auto* echo = new LineFactory("ECHO");
    auto* loop = new LineFactory("LOOP");
    const int port = startOwnLoops(&pool, &tcp, "STOPT", 32, 3, {echo, loop});
    ASSERT_NE(port, 0);

    const int kClients = 16;
    std::atomic<int> exchanges{0};
    std::atomic<int> ended{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&, i] {
            int fd = connectTo(port);
            const std::string line = std::string(i % 2 ? "LOOP " : "ECHO ") + "x\n";
            // Bounded: the stop comes long before the last round.
            for (int round = 0; round < 100000; ++round) {
                bool closed = false;
                if (!sendAll(fd, line) || nettest::readUntil(fd, "\n", 1, 10000, &closed) != line ||
                    closed)
                    break;
                ++exchanges;
            }
            close(fd);
            ++ended;
        });
    }
    for (int i = 0; i < 1000 && exchanges.load() < kClients * 50; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(exchanges.load(), kClients * 50);
    tcp->stop();
    for (auto& t : clients) t.join();
    EXPECT_EQ(ended.load(), kClients);
    for (int i = 0; i < 500 && tcp->getClientCount() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(tcp->getClientCount(), 0);
    zrtp__shutdown(pool, 1);
    tcp->dnref();
    echo->dnref();
    loop->dnref();
}

// Pool passes give their connections back to the loops (epoll) from the pool threads: many
// keep-alive clients, some sending two requests in one piece, some leaving before their answer,
// are all served, and every connection left silent afterwards is closed by its idle time-out,
// which the give-back armed.
TEST(TcpLoopTest, PoolPassesGiveConnectionsBackWithTheirTimeOut) {
    zrtp_s* pool = nullptr;
    IKTTCPServerExt* tcp = nullptr;
    auto* echo = new LineFactory("ECHO");
    // Records to spare: a full table would evict the idle keep-alive connections (as it should).
    const int port = startOwnLoops(&pool, &tcp, "BACKT", 256, 2, {echo}, 300);
    ASSERT_NE(port, 0);
    enum Kind { kOneAtATime, kTwoInOnePiece, kLeavesBeforeTheAnswer };
    const Kind kinds[] = {kOneAtATime, kTwoInOnePiece, kLeavesBeforeTheAnswer};
    const int kPerKind = 4;
    const int kRounds = 150;
    std::atomic<int> served{0};
    std::atomic<int> closedByServer{0};
    std::vector<std::thread> clients;
    for (Kind kind : kinds) {
        for (int i = 0; i < kPerKind; ++i) {
            clients.emplace_back([&, kind, i] {
                int fd = connectTo(port);
                for (int round = 0; round < kRounds; ++round) {
                    const std::string one = "ECHO " + std::to_string(i) + "." +
                                            std::to_string(round) + "\n";
                    if (kind == kLeavesBeforeTheAnswer) {
                        sendAll(fd, one);
                        close(fd);
                        fd = connectTo(port);
                        continue;
                    }
                    const std::string sent = kind == kTwoInOnePiece ? one + one : one;
                    bool closed = false;
                    if (!sendAll(fd, sent) ||
                        nettest::readUntil(fd, "\n", kind == kTwoInOnePiece ? 2 : 1, 10000,
                                           &closed) != sent || closed) {
                        ADD_FAILURE() << "round " << round << " of client " << kind << "." << i
                                      << (closed ? ": closed" : ": no answer");
                        break;
                    }
                    ++served;
                }
                bool closed = false;
                if (kind == kLeavesBeforeTheAnswer) {
                    // One whole exchange on the last connection, then silent as the others.
                    const std::string last = "ECHO last\n";
                    if (!sendAll(fd, last) ||
                        nettest::readUntil(fd, "\n", 1, 10000, &closed) != last || closed)
                        ADD_FAILURE() << "last exchange of client " << kind << "." << i;
                }
                // Silent from now on: the server's idle time-out ends the connection.
                nettest::readUntil(fd, "never", 1, 10000, &closed);
                if (closed) ++closedByServer;
                close(fd);
            });
        }
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(served.load(), 2 * kPerKind * kRounds);
    EXPECT_EQ(closedByServer.load(), 3 * kPerKind);
    for (int i = 0; i < 500 && tcp->getClientCount() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(tcp->getClientCount(), 0);
    tcp->stop();
    zrtp__shutdown(pool, 1);
    tcp->dnref();
    echo->dnref();
}

}  // namespace
