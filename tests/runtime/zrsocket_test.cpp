// Sockets on loopback and local pipes in a temporary folder: addresses, streams, datagrams,
// would-block answers, polls over mixed sets, and the pipe peer check.
#include "runtime/zrsocket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "runtime/zrerror.h"
#include "runtime/zrfault.h"
#include "tests/support/logcapture.h"
#include "tests/support/otheruser.h"
#include "tests/support/testutil.h"

namespace {

// Text without a port gives port 0, which makes a later bind take a port chosen by the system.
zrsockaddr_s ipv4(const char* text) {
    zrsockaddr_s a{};
    int len = ZRSOCKADDR_LEN;
    EXPECT_EQ(0, zrsocket_strtoaddr(text, &a, &len)) << text;
    return a;
}

unsigned portOf(const zrsockaddr_s& a) {
    // The port comes first in the data, high byte first, and the IPv4 address follows in bytes 2
    // to 5. Port 8080 is stored as 31 and 144: 31 * 256 + 144 = 8080.
    return (unsigned(a.data[0]) << 8) | a.data[1];
}

std::string ipText(const zrsockaddr_s& a) {
    char buf[32];
    snprintf(buf, sizeof(buf), "%u.%u.%u.%u", a.data[2], a.data[3], a.data[4], a.data[5]);
    return buf;
}

void setNonBlocking(zrsocket_t s) {
    uint32_t on = 1;
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_EQ(0, zrsocket_setsockopt(s, ZRSOCKET_SOL_SOCKET, ZRSOCKET_SO_NONBLOCK, &on, 4));
}

// False on expiry, on an error and on events other than POLLIN. Tests call it before reading from
// a blocking socket, so that missing data fails the test after ms instead of hanging it.
bool waitReadable(zrsocket_t s, int ms) {
    zrsocket_pollfd_s e{s, ZRSOCKET_POLLIN, 0};
    return zrsocket_poll(&e, 1, ms) == 1 && (e.revents & ZRSOCKET_POLLIN);
}

// A listening TCP socket on 127.0.0.1 with a system-chosen port.
struct TcpPair {
    // All three are owned and closed by the destructor. A test that closes one early must set it
    // to ZRSOCKET_INVALID, or the destructor would close the same number again, by then perhaps
    // another socket's. Closing ZRSOCKET_INVALID is harmless and answers 0.
    zrsocket_t listener, client, server;
    // One thread can play both ends, because the kernel completes the handshake into the listen
    // queue before accept is called. The checks are EXPECTs because ASSERT macros return and
    // cannot be used in a constructor.
    TcpPair() {
        listener = zrsocket_socket(ZRSOCKET_FAMILY_IPV4, ZRSOCKET_STREAM, 0);
        zrsockaddr_s a = ipv4("127.0.0.1");
        EXPECT_EQ(0, zrsocket_bind(listener, &a, ZRSOCKADDR_LEN));
        EXPECT_EQ(0, zrsocket_listen(listener, 8));
        int len = ZRSOCKADDR_LEN;
        // Replaces port 0 in a with the port the system chose, which the connect below needs.
        EXPECT_EQ(0, zrsocket_getsockname(listener, &a, &len));
        client = zrsocket_socket(ZRSOCKET_FAMILY_IPV4, ZRSOCKET_STREAM, 0);
        EXPECT_EQ(0, zrsocket_connect(client, &a, ZRSOCKADDR_LEN));
        zrsockaddr_s peer{};
        len = ZRSOCKADDR_LEN;
        server = zrsocket_accept(listener, &peer, &len);
        EXPECT_NE(ZRSOCKET_INVALID, server);
        EXPECT_EQ("127.0.0.1", ipText(peer));
    }
    ~TcpPair() {
        zrsocket_close(client);
        zrsocket_close(server);
        zrsocket_close(listener);
    }
};

// Gives each test its own pipe folder. The folder setting belongs to the process, not to a socket,
// so TearDown resets it for the tests that follow; -1 means that no group is allowed in.
class PipeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // This subfolder is not created here, so the library has to make it, and tests can check
        // the mode it gets.
        folder_ = root_ + "/pipes";
        ASSERT_EQ(0, zrsocket_setPipeAccess(folder_.c_str(), -1));
    }
    void TearDown() override { zrsocket_setPipeAccess(nullptr, -1); }
    zrsockaddr_s pipeAddress(const char* name) {
        std::string text = std::string("xxjl") + name;
        zrsockaddr_s a{};
        int len = ZRSOCKADDR_LEN;
        EXPECT_EQ(0, zrsocket_strtoaddr(text.c_str(), &a, &len));
        return a;
    }
    zrsocket_t server(const char* name) {
        zrsocket_t s = zrsocket_socket(ZRSOCKET_FAMILY_PIPE, 0, 0);
        zrsockaddr_s a = pipeAddress(name);
        EXPECT_EQ(0, zrsocket_bind(s, &a, ZRSOCKADDR_LEN));
        EXPECT_EQ(0, zrsocket_listen(s, 5));
        return s;
    }
    // expect is the connect result the test wants. The socket is returned even when connecting
    // fails, and the caller closes it in both cases.
    zrsocket_t client(const char* name, int expect = 0) {
        zrsocket_t s = zrsocket_socket(ZRSOCKET_FAMILY_PIPE, 0, 0);
        zrsockaddr_s a = pipeAddress(name);
        EXPECT_EQ(expect, zrsocket_connect(s, &a, ZRSOCKADDR_LEN));
        return s;
    }
    // Must stay declared before root_, since members are initialised in declaration order and
    // root_ reads its path.
    qbtest::TempDir tmp_{"zrsock"};
    std::string root_ = tmp_.path(), folder_;
};

TEST(ZrsocketAddress, TextForms) {
    struct Case {
        const char* text;
        int rc;
        int family;
        const char* ip;
        unsigned port;
    } cases[] = {
        {"192.168.1.10:8080", 0, 2, "192.168.1.10", 8080},
        {"10.0.0.1", 0, 2, "10.0.0.1", 0},
        {"http://127.0.0.1:80", 0, 2, "127.0.0.1", 80},
        {"localhost:99", 0, 2, "127.0.0.1", 99},
        {"localhost:99999", 0, 2, "127.0.0.1", 0},
        {"0.0.0.0", ZR_EINVAL, 0, nullptr, 0},
        {"fe80::1", ZR_EUNSUPP, 0, nullptr, 0},
        {"", 0, 0, "0.0.0.0", 0},
    };
    for (const Case& c : cases) {
        zrsockaddr_s a{};
        memset(&a, 0x55, sizeof(a));
        int len = ZRSOCKADDR_LEN;
        int rc = zrsocket_strtoaddr(c.text, &a, &len);
        EXPECT_EQ(c.rc, rc) << c.text;
        if (rc != 0) continue;
        EXPECT_EQ(c.family, a.family) << c.text;
        EXPECT_EQ(ZRSOCKADDR_LEN, len);
        EXPECT_EQ(c.ip, ipText(a)) << c.text;
        EXPECT_EQ(c.port, portOf(a)) << c.text;
    }
}

TEST(ZrsocketAddress, NamesThatAreNotDottedQuadsAreLookedUp) {
    // Neither is refused as malformed: both go to the resolver, which knows neither.
    for (const char* text : {"300.1.1.1", "1st.host.invalid"}) {
        zrsockaddr_s a{};
        int len = ZRSOCKADDR_LEN;
        int rc = zrsocket_strtoaddr(text, &a, &len);
        // The exact code depends on how the resolver fails on this host, so only a negative answer
        // other than ZR_EINVAL is required.
        EXPECT_LT(rc, 0) << text;
        EXPECT_NE(ZR_EINVAL, rc) << text;
    }
}

TEST(ZrsocketAddress, PipeNames) {
    zrsockaddr_s a{};
    int len = ZRSOCKADDR_LEN;
    // The leading xxjl selects the pipe family and is not kept; what follows is the pipe's name.
    ASSERT_EQ(0, zrsocket_strtoaddr("xxjlxxjktcore", &a, &len));
    EXPECT_EQ(ZRSOCKET_FAMILY_PIPE, a.family);
    EXPECT_STREQ("xxjktcore", reinterpret_cast<char*>(a.data));
    std::string longName = "xxjl" + std::string(80, 'n');
    ASSERT_EQ(0, zrsocket_strtoaddr(longName.c_str(), &a, &len));
    // An overlong name is cut without an error: of 80 characters 61 remain, so two long names with
    // the same first 61 characters mean the same pipe.
    EXPECT_EQ(61u, strlen(reinterpret_cast<char*>(a.data)));
    // The count covers the prefix too: 7 characters are the 4 of xxjl and then abc.
    EXPECT_EQ(0, zrsocket_strntoaddr("xxjlabcdef", 7, &a, &len));
    EXPECT_STREQ("abc", reinterpret_cast<char*>(a.data));
}

TEST(ZrsocketAddress, ToTextAndCompare) {
    char buf[32];
    zrsockaddr_s a = ipv4("192.168.1.10:8080");
    // The result is the text length without the terminating zero: 12 for the address, 1 for the
    // colon and 4 for the port make 17. A port of 0 is left out, as b shows below.
    EXPECT_EQ(17, zrsocket_addrtostr(&a, 0, buf, sizeof(buf)));
    EXPECT_STREQ("192.168.1.10:8080", buf);
    zrsockaddr_s b = ipv4("192.168.1.10");
    EXPECT_EQ(12, zrsocket_addrtostr(&b, 0, buf, sizeof(buf)));
    EXPECT_STREQ("192.168.1.10", buf);
    EXPECT_EQ(ZR_ERANGE, zrsocket_addrtostr(&a, 0, buf, 8));
    zrsockaddr_s p{};
    int len = ZRSOCKADDR_LEN;
    zrsocket_strtoaddr("xxjlname", &p, &len);
    EXPECT_EQ(-1, zrsocket_addrtostr(&p, 0, buf, sizeof(buf)));

    EXPECT_EQ(0, zrsocket_addrcmp(&a, 64, &b, 64));  // the port is not compared
    EXPECT_NE(0, zrsocket_addrcmp(&a, 64, nullptr, 64));
    // Two missing addresses do not count as equal, and neither do addresses given with different
    // lengths.
    EXPECT_NE(0, zrsocket_addrcmp(nullptr, 64, nullptr, 64));
    zrsockaddr_s c = ipv4("192.168.1.11");
    EXPECT_LT(zrsocket_addrcmp(&b, 64, &c, 64), 0);
    EXPECT_NE(0, zrsocket_addrcmp(&a, 64, &b, 16));
    // A pipe address is not equal even to itself here, so this comparison cannot be used to match
    // pipes.
    EXPECT_NE(0, zrsocket_addrcmp(&p, 64, &p, 64));
    // -1 only says that the ports differ and gives no order: 8080 is compared with 0 here, and the
    // larger port comes first.
    EXPECT_EQ(-1, zrsocket_portcmp(&a, 64, &b, 64));
    EXPECT_EQ(0, zrsocket_portcmp(&b, 64, &c, 64));
    EXPECT_EQ(-1, zrsocket_addrportcmp(&a, 64, &b, 64));
    EXPECT_EQ(0, zrsocket_addrportcmp(&a, 64, &a, 64));
    EXPECT_EQ(-1, zrsocket_addrportcmp(&a, 64, &a, 32));
    EXPECT_EQ(0, zrsocket_addrportcmpAnyLength(&a, &a));
    EXPECT_EQ(-1, zrsocket_addrportcmpAnyLength(&a, &p));
}

TEST(ZrsocketTcp, StreamPartialReadsVectorsAndOrderlyClose) {
    TcpPair t;
    ASSERT_EQ(10, zrsocket_send(t.client, "0123456789", 10, 0));
    char buf[16] = {};
    ASSERT_TRUE(waitReadable(t.server, 2000));
    ASSERT_EQ(4, zrsocket_recv(t.server, buf, 4, 0));
    EXPECT_EQ(0, memcmp(buf, "0123", 4));
    int n = 0;
    // A stream keeps no message boundaries, so the remaining six bytes may take more than one
    // read.
    while (n < 6) {
        int rc = zrsocket_recv(t.server, buf + n, 6 - n, 0);
        ASSERT_GT(rc, 0);
        n += rc;
    }
    EXPECT_EQ(0, memcmp(buf, "456789", 6));

    // Small vectors are copied into one send, large ones gathered; both arrive whole.
    std::vector<char> big(10000, 'b');
    for (int mode : {1, 0}) {
        zrsocket_setWritevMode(mode, 34);
        for (size_t size : {size_t(100), big.size()}) {
            zrsocket_iovec_s v[3] = {
                {const_cast<char*>("head"), 4}, {big.data(), size}, {const_cast<char*>("tail"), 4}};
            int sent = zrsocket_writev(t.client, v, 3);
            ASSERT_EQ(static_cast<int>(size + 8), sent) << mode;
            std::vector<char> got(size + 8);
            size_t have = 0;
            while (have < got.size()) {
                // The first buffer takes at most 4 bytes and the second the rest, so a read has to
                // spill from one into the other. With 108 bytes wanted the lengths are 4 and 104;
                // with 2 left they are 2 and 0.
                zrsocket_iovec_s r[2] = {
                    {got.data() + have, 4 > got.size() - have ? got.size() - have : 4},
                    {got.data() + have + 4, 0}};
                if (got.size() - have > 4) r[1].length = got.size() - have - 4;
                int rc = zrsocket_readv(t.server, r, 2);
                ASSERT_GT(rc, 0);
                have += static_cast<size_t>(rc);
            }
            EXPECT_EQ(0, memcmp(got.data(), "head", 4));
            EXPECT_EQ(0, memcmp(got.data() + size + 4, "tail", 4));
        }
    }
    // The mode is set without naming a socket, so it would carry over into later tests.
    zrsocket_setWritevMode(1, 34);

    setNonBlocking(t.server);
    // On TCP and datagram sockets a read that would block answers ZR_ETIMEDOUT, while a pipe
    // answers ZR_EAGAIN. Code that handles both kinds has to accept either.
    EXPECT_EQ(ZR_ETIMEDOUT, zrsocket_recv(t.server, buf, sizeof(buf), 0));
    uint32_t on = 0;
    int len = 4;
    ASSERT_EQ(0,
              zrsocket_getsockopt(t.server, ZRSOCKET_SOL_SOCKET, ZRSOCKET_SO_NONBLOCK, &on, &len));
    EXPECT_EQ(1u, on);

    zrsocket_close(t.client);
    t.client = ZRSOCKET_INVALID;
    // The end of the stream also counts as readable; the read then gives 0, which sets it apart
    // from the negative would-block answer.
    ASSERT_TRUE(waitReadable(t.server, 2000));
    EXPECT_EQ(0, zrsocket_recv(t.server, buf, sizeof(buf), 0));
}

// After the server's half-close its peer reads the end, and can still send to the server.
void expectHalfClose(zrsocket_t server, zrsocket_t peer) {
    ASSERT_EQ(0, zrsocket_sysShutdown(server, ZRSOCKET_SHUT_WR));
    char buf[8];
    ASSERT_TRUE(waitReadable(peer, 2000));
    EXPECT_EQ(0, zrsocket_recv(peer, buf, sizeof buf, 0));
    ASSERT_EQ(2, zrsocket_send(peer, "ok", 2, 0));
    // This wait is needed because the pipe test passes a non-blocking server, whose read would
    // fail if the two bytes had not arrived yet.
    ASSERT_TRUE(waitReadable(server, 2000));
    EXPECT_EQ(2, zrsocket_recv(server, buf, sizeof buf, 0));
}

TEST(ZrsocketTcp, SystemShutdownHalfClosesAndChecksItsArguments) {
    TcpPair t;
    expectHalfClose(t.server, t.client);
    EXPECT_EQ(ZR_EINVAL, zrsocket_sysShutdown(t.server, 3));
    EXPECT_EQ(ZR_EINVAL, zrsocket_sysShutdown(ZRSOCKET_INVALID, ZRSOCKET_SHUT_WR));
    // A listener shut down in both directions takes no more connections.
    EXPECT_EQ(0, zrsocket_sysShutdown(t.listener, ZRSOCKET_SHUT_RDWR));
    zrsockaddr_s a{};
    int len = ZRSOCKADDR_LEN;
    // A shutdown does not close the socket, so its port can still be read and tried.
    ASSERT_EQ(0, zrsocket_getsockname(t.listener, &a, &len));
    zrsocket_t late = zrsocket_socket(ZRSOCKET_FAMILY_IPV4, ZRSOCKET_STREAM, 0);
    EXPECT_NE(0, zrsocket_connect(late, &a, ZRSOCKADDR_LEN));
    zrsocket_close(late);
}

// A listener its owner shut down has ended: accepting on it answers nothing and is no fault to
// log, while accepting on a socket that never listened still is one.
TEST(ZrsocketTcp, AcceptOnAShutDownListenerIsQuietButOnANonListenerIsAFault) {
    TcpPair t;
    ASSERT_EQ(0, zrsocket_sysShutdown(t.listener, ZRSOCKET_SHUT_RDWR));
    // Capturing starts after the shutdown, so the log holds only what the accepts below write.
    qbtest::LogCapture log(ZRLOG_DEBUG5);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(ZRSOCKET_INVALID, zrsocket_accept(t.listener, nullptr, nullptr));
    EXPECT_EQ(log.text(), "");

    zrsocket_t never = zrsocket_socket(ZRSOCKET_FAMILY_IPV4, ZRSOCKET_STREAM, 0);
    ASSERT_NE(ZRSOCKET_INVALID, never);
    EXPECT_EQ(ZRSOCKET_INVALID, zrsocket_accept(never, nullptr, nullptr));
    EXPECT_TRUE(log.saw("ZRSOCK/1/Failed to accept")) << log.text();
    zrsocket_close(never);
}

TEST(ZrsocketTcp, WritingToAResetPeerAnswersAnErrorNotASignal) {
    TcpPair t;
    zrsocket_close(t.server);
    t.server = ZRSOCKET_INVALID;
    char block[4096] = {};
    int rc = 0;
    // The first sends can succeed, because the reset only comes back in answer to data sent to the
    // closed end. The loop sends until the error shows, at most 100 times. If the library let
    // SIGPIPE through, the signal would end the test program here.
    for (int i = 0; i < 100 && rc >= 0; ++i) rc = zrsocket_send(t.client, block, sizeof(block), 0);
    EXPECT_EQ(ZR_ECONNRESET, rc);
}

TEST(ZrsocketTcp, ConnectWaitTimesOutWhileTheHandshakeIsPending) {
    zrsocket_t listener = zrsocket_socket(ZRSOCKET_FAMILY_IPV4, ZRSOCKET_STREAM, 0);
    zrsockaddr_s a = ipv4("127.0.0.1");
    ASSERT_EQ(0, zrsocket_bind(listener, &a, ZRSOCKADDR_LEN));
    ASSERT_EQ(0, zrsocket_listen(listener, 0));
    int len = ZRSOCKADDR_LEN;
    ASSERT_EQ(0, zrsocket_getsockname(listener, &a, &len));
    // With the accept queue full, the kernel drops further handshakes, so a connect stays
    // pending; never accepted, the first few fill the queue.
    std::vector<zrsocket_t> clients;
    bool sawPending = false;
    for (int i = 0; i < 8 && !sawPending; ++i) {
        zrsocket_t c = zrsocket_socket(ZRSOCKET_FAMILY_IPV4, ZRSOCKET_STREAM, 0);
        setNonBlocking(c);
        // On a non-blocking socket 0 means only that the connect has started; connectWait tells
        // how it went.
        ASSERT_EQ(0, zrsocket_connect(c, &a, ZRSOCKADDR_LEN));
        // -1 is not an endless wait here: it answers 0 even for the connect that the next line
        // finds still pending.
        EXPECT_EQ(0, zrsocket_connectWait(c, -1));
        if (zrsocket_connectWait(c, 200) == ZR_ETIMEDOUT) {
            // A timeout does not end the attempt; asking again without waiting still reports it as
            // pending.
            EXPECT_EQ(ZR_ETIMEDOUT, zrsocket_connectWait(c, 0));
            sawPending = true;
        }
        // Kept open until the end, since the connections already made must go on filling the
        // accept queue.
        clients.push_back(c);
    }
    EXPECT_TRUE(sawPending);
    for (zrsocket_t c : clients) zrsocket_close(c);
    zrsocket_close(listener);
}

TEST(ZrsocketTcp, RefusedConnectAndOptions) {
    zrsocket_t s = zrsocket_socket(ZRSOCKET_FAMILY_IPV4, ZRSOCKET_STREAM, 0);
    int one = 1;
    EXPECT_EQ(0, zrsocket_setsockopt(s, ZRSOCKET_SOL_SOCKET, ZRSOCKET_SO_REUSEADDR, &one, 4));
    // This option is accepted with a length of one byte, where the other calls pass four.
    EXPECT_EQ(0, zrsocket_setsockopt(s, ZRSOCKET_SOL_TCP, ZRSOCKET_TCP_NODELAY, &one, 1));
    EXPECT_EQ(0, zrsocket_setsockopt(s, ZRSOCKET_SOL_TCP, ZRSOCKET_TCP_CORK, &one, 4));
    int corked = 0, corkedLen = 4;
    EXPECT_EQ(0, zrsocket_getsockopt(s, ZRSOCKET_SOL_TCP, ZRSOCKET_TCP_CORK, &corked, &corkedLen));
    EXPECT_EQ(1, corked);
    int size = 65536;
    EXPECT_EQ(0, zrsocket_setsockopt(s, ZRSOCKET_SOL_SOCKET, ZRSOCKET_SO_SNDBUF, &size, 4));
    int got = 0, len = 4;
    EXPECT_EQ(0, zrsocket_getsockopt(s, ZRSOCKET_SOL_SOCKET, ZRSOCKET_SO_REUSEADDR, &got, &len));
    EXPECT_EQ(1, got);
    // An unknown level and an unsupported option of a known level have different codes, ZR_ENOENT
    // and ZR_EUNSUPP.
    EXPECT_EQ(ZR_ENOENT, zrsocket_setsockopt(s, 0x1234, 1, &one, 4));
    EXPECT_EQ(ZR_EUNSUPP, zrsocket_setsockopt(s, ZRSOCKET_SOL_IP, 24, &one, 4));
    // This call is only a stub that reports ZR_ENOTIMPL; shutting down a connection goes through
    // zrsocket_sysShutdown.
    EXPECT_EQ(ZR_ENOTIMPL, zrsocket_shutdown(s, 2));
    EXPECT_GT(zrsocket_getHandle(s), 0);
    // Port 1 on loopback has no listener (tests run unprivileged services only).
    zrsockaddr_s a = ipv4("127.0.0.1:1");
    EXPECT_LT(zrsocket_connect(s, &a, ZRSOCKADDR_LEN), 0);
    zrsocket_close(s);
    EXPECT_EQ(ZRSOCKET_INVALID, zrsocket_socket(3, ZRSOCKET_STREAM, 0));
    EXPECT_EQ(0, zrsocket_close(ZRSOCKET_INVALID));
}

// Faults the real loopback will not produce on demand: a refused connect to a live listener,
// a short send, a reset in the middle of a stream.
int socketFaults(void*, int op, int, size_t) {
    // A negative errno makes the operation fail with that error, a positive count limits how much
    // is transferred, and 0 lets the real operation run.
    switch (op) {
        case ZRFAULT_SOCKET_CONNECT:
            return -ECONNREFUSED;
        case ZRFAULT_SOCKET_SEND:
            return 3;
        case ZRFAULT_SOCKET_RECV:
            return -ECONNRESET;
        default:
            return 0;
    }
}

TEST(ZrsocketTcp, FaultSeamRefusesConnectsCutsSendsAndResetsReads) {
    TcpPair p;
    zrsockaddr_s a{};
    int len = ZRSOCKADDR_LEN;
    ASSERT_EQ(0, zrsocket_getsockname(p.listener, &a, &len));
    zrsocket_t other = zrsocket_socket(ZRSOCKET_FAMILY_IPV4, ZRSOCKET_STREAM, 0);
    // Installed only after the pair is connected and other is created, because the hook would
    // refuse the pair's own connect as well.
    zrfault__set(&socketFaults, nullptr);
    EXPECT_EQ(ZR_EUNSPEC, zrsocket_connect(other, &a, ZRSOCKADDR_LEN));
    // Three of the six bytes really go out, and the caller is told 3, as with a true short send.
    EXPECT_EQ(3, zrsocket_send(p.client, "abcdef", 6, 0));
    char buf[8];
    EXPECT_EQ(ZR_ECONNRESET, zrsocket_recv(p.server, buf, sizeof buf, 0));
    zrfault__set(nullptr, nullptr);
    // The simulated reset never touched the connection, so the three bytes sent before it are
    // still waiting to be read.
    EXPECT_EQ(3, zrsocket_recv(p.server, buf, sizeof buf, 0));
    EXPECT_EQ(0, memcmp(buf, "abc", 3));
    zrsocket_close(other);
}

TEST(ZrsocketUdp, DatagramsCarryTheirSender) {
    zrsocket_t a = zrsocket_socket(ZRSOCKET_FAMILY_IPV4, ZRSOCKET_DGRAM, 0);
    zrsocket_t b = zrsocket_socket(ZRSOCKET_FAMILY_IPV4, ZRSOCKET_DGRAM, 0);
    zrsockaddr_s la = ipv4("127.0.0.1"), lb = ipv4("127.0.0.1");
    ASSERT_EQ(0, zrsocket_bind(a, &la, ZRSOCKADDR_LEN));
    ASSERT_EQ(0, zrsocket_bind(b, &lb, ZRSOCKADDR_LEN));
    int len = ZRSOCKADDR_LEN;
    // Both sockets were bound to port 0. Their real ports are needed, b's as the destination and
    // a's to recognise the sender.
    zrsocket_getsockname(a, &la, &len);
    zrsocket_getsockname(b, &lb, &len);
    ASSERT_EQ(5, zrsocket_sendto(a, "hello", 5, 0, &lb, ZRSOCKADDR_LEN));
    ASSERT_TRUE(waitReadable(b, 2000));
    char buf[16];
    zrsockaddr_s from{};
    len = ZRSOCKADDR_LEN;
    ASSERT_EQ(5, zrsocket_recvfrom(b, buf, sizeof(buf), 0, &from, &len));
    EXPECT_EQ(0, zrsocket_addrportcmp(&from, len, &la, ZRSOCKADDR_LEN));
    setNonBlocking(b);
    EXPECT_EQ(ZR_ETIMEDOUT, zrsocket_recvfrom(b, buf, sizeof(buf), 0, &from, &len));
    zrsocket_pollfd_s e{b, ZRSOCKET_POLLIN, 0};
    EXPECT_EQ(0, zrsocket_poll(&e, 1, 20));  // a bounded wait that expires
    zrsocket_close(a);
    zrsocket_close(b);
}

TEST_F(PipeTest, ServerClientStreamAndEnd) {
    zrsocket_t srv = server("xxjktest");
    struct stat st {};
    ASSERT_EQ(0, stat(folder_.c_str(), &st));
    // The mask 07777 includes the setuid, setgid and sticky bits, so this also proves that none of
    // them is set.
    EXPECT_EQ(0700u, st.st_mode & 07777);
    char path[128];
    ASSERT_GT(zrsocket_pipePath("xxjktest", path, sizeof(path)), 0);
    EXPECT_EQ(folder_ + "/xxjktest", path);
    ASSERT_EQ(0, lstat(path, &st));
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(0600u, st.st_mode & 0777);

    zrsocket_t c = client("xxjktest");
    EXPECT_EQ(0, zrsocket_connectWait(c, 0));
    ASSERT_TRUE(waitReadable(srv, 2000));
    zrsockaddr_s peer{};
    int len = ZRSOCKADDR_LEN;
    zrsocket_t s = zrsocket_accept(srv, &peer, &len);
    ASSERT_NE(ZRSOCKET_INVALID, s);
    // The client never bound a name of its own, so the accepted end reports the server's name, the
    // same one the client sees as its peer.
    EXPECT_STREQ("xxjktest", reinterpret_cast<char*>(peer.data));
    len = ZRSOCKADDR_LEN;
    ASSERT_EQ(0, zrsocket_getpeername(c, &peer, &len));
    EXPECT_EQ(ZRSOCKET_FAMILY_PIPE, peer.family);
    EXPECT_STREQ("xxjktest", reinterpret_cast<char*>(peer.data));

    ASSERT_EQ(11, zrsocket_send(c, "hello world", 11, 0));
    char buf[32] = {};
    // A pipe is a stream as well: the 11 bytes sent at once can be read as 5 and then 6.
    ASSERT_EQ(5, zrsocket_recv(s, buf, 5, 0));
    ASSERT_EQ(6, zrsocket_recv(s, buf + 5, sizeof(buf) - 5, 0));
    EXPECT_STREQ("hello world", buf);
    zrsocket_iovec_s v[2] = {{const_cast<char*>("ab"), 2}, {const_cast<char*>("cd"), 2}};
    ASSERT_EQ(4, zrsocket_writev(s, v, 2));
    ASSERT_TRUE(waitReadable(c, 2000));
    ASSERT_EQ(4, zrsocket_recvfrom(c, buf, sizeof(buf), 0, nullptr, nullptr));

    setNonBlocking(s);
    EXPECT_EQ(ZR_EAGAIN, zrsocket_recv(s, buf, sizeof(buf), 0));
    uint32_t on = 0;
    len = 4;
    EXPECT_EQ(0, zrsocket_getsockopt(s, ZRSOCKET_SOL_SOCKET, ZRSOCKET_SO_NONBLOCK, &on, &len));
    EXPECT_EQ(1u, on);
    int one = 1;
    // A TCP option is accepted on a pipe, so callers can set it without asking which kind of
    // socket they hold.
    EXPECT_EQ(0, zrsocket_setsockopt(s, ZRSOCKET_SOL_TCP, ZRSOCKET_TCP_NODELAY, &one, 4));

    expectHalfClose(s, c);

    zrsocket_close(c);
    ASSERT_TRUE(waitReadable(s, 2000));
    EXPECT_EQ(0, zrsocket_recv(s, buf, sizeof(buf), 0));
    // The end is lasting: each further read answers 0 again and does not turn into an error.
    EXPECT_EQ(0, zrsocket_recv(s, buf, sizeof(buf), 0));
    zrsocket_close(s);
    zrsocket_close(srv);
}

TEST_F(PipeTest, OneLiveServerPerNameAndStaleFilesReplaced) {
    zrsocket_t first = server("xxjkone");
    zrsocket_t second = zrsocket_socket(ZRSOCKET_FAMILY_PIPE, 0, 0);
    zrsockaddr_s a = pipeAddress("xxjkone");
    // The two refusals differ: ZR_EEXIST says that a live server holds the name, ZR_EBADSTATE that
    // this very socket is already bound.
    EXPECT_EQ(ZR_EEXIST, zrsocket_bind(second, &a, ZRSOCKADDR_LEN));
    EXPECT_EQ(ZR_EBADSTATE, zrsocket_bind(first, &a, ZRSOCKADDR_LEN));
    zrsocket_close(second);
    zrsocket_close(first);  // the file stays behind, as after a crash

    // Binding succeeds although the old file exists, because no server answers behind it. The
    // connect below proves that the name now leads to the new listener.
    zrsocket_t again = server("xxjkone");
    zrsocket_t c = client("xxjkone");
    ASSERT_TRUE(waitReadable(again, 2000));
    zrsocket_t s = zrsocket_accept(again, nullptr, nullptr);
    EXPECT_NE(ZRSOCKET_INVALID, s);
    zrsocket_close(s);
    zrsocket_close(c);
    zrsocket_close(again);
}

TEST_F(PipeTest, BadNamesAndMissingServers) {
    zrsocket_t s = zrsocket_socket(ZRSOCKET_FAMILY_PIPE, 0, 0);
    for (const char* name : {"", "a/b", "..", "."}) {
        // Built by hand to test the check inside bind itself. The zeroed structure supplies the
        // terminating zero that memcpy leaves out.
        zrsockaddr_s a{};
        a.family = ZRSOCKET_FAMILY_PIPE;
        memcpy(a.data, name, strlen(name));
        EXPECT_EQ(ZR_EINVAL, zrsocket_bind(s, &a, ZRSOCKADDR_LEN)) << name;
    }
    zrsocket_close(s);
    zrsocket_t c = client("nobody-here", ZR_ENOENT);
    zrsocket_close(c);

    // A folder so deep that the path would not fit a socket address is refused, not cut.
    std::string deep = root_ + "/" + std::string(90, 'd');
    ASSERT_EQ(0, zrsocket_setPipeAccess(deep.c_str(), -1));
    s = zrsocket_socket(ZRSOCKET_FAMILY_PIPE, 0, 0);
    // The name alone is short enough to be kept whole. The path is what fails: 90 + 40 characters
    // and two slashes, even before root_, exceed the 108 bytes Linux gives a socket path.
    zrsockaddr_s a = pipeAddress(std::string(40, 'n').c_str());
    EXPECT_EQ(ZR_EINVAL, zrsocket_bind(s, &a, ZRSOCKADDR_LEN));
    zrsocket_close(s);
}

TEST_F(PipeTest, DefaultFolderFollowsTheRuntimeDirectory) {
    // SetUp chose an explicit folder, which has to be dropped before the environment can decide.
    ASSERT_EQ(0, zrsocket_setPipeAccess(nullptr, -1));
    const char* old = getenv("XDG_RUNTIME_DIR");
    // Copied, because the pointer from getenv may no longer be valid once the variable is changed.
    std::string saved = old ? old : "";
    setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
    char path[128];
    ASSERT_GT(zrsocket_pipePath("xxjktcore", path, sizeof(path)), 0);
    EXPECT_EQ(root_ + "/quillbox/xxjktcore", path);
    unsetenv("XDG_RUNTIME_DIR");
    setenv("XDG_DATA_HOME", root_.c_str(), 1);
    // With no runtime directory set, the user's data folder is used, under a folder name that
    // differs in its capital letter.
    ASSERT_GT(zrsocket_pipePath("xxjktcore", path, sizeof(path)), 0);
    EXPECT_EQ(root_ + "/Quillbox/xxjktcore", path);
    unsetenv("XDG_DATA_HOME");
    if (old) setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
}

// The system service's pipe is one path for every user, whatever their own folders say; a
// staged root moves it, a relative one does not.
TEST_F(PipeTest, TheSystemPipeIsTheMachines) {
    ASSERT_EQ(0, zrsocket_setPipeAccess(nullptr, -1));
    const char* old = getenv(ZRSOCKET_SYSTEM_ROOT_ENV);
    const std::string saved = old ? old : "";
    const char* oldRun = getenv("XDG_RUNTIME_DIR");
    const std::string savedRun = oldRun ? oldRun : "";
    setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
    // Only xxjkthelper is the system pipe. The last row asks for xxjktcore with a staged root set,
    // and its path still follows the runtime directory. The root /staged/ shows that a trailing
    // slash is not doubled.
    struct Case {
        const char* root;  // null: unset
        const char* name;
        std::string path;
    } cases[] = {
        {nullptr, "xxjkthelper", "/run/quillbox/xxjkthelper"},
        {"relative/root", "xxjkthelper", "/run/quillbox/xxjkthelper"},
        {"/staged/", "xxjkthelper", "/staged/run/quillbox/xxjkthelper"},
        {"/staged", "xxjktcore", root_ + "/quillbox/xxjktcore"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.root ? c.root : "(unset)") + " " + c.name);
        if (c.root)
            setenv(ZRSOCKET_SYSTEM_ROOT_ENV, c.root, 1);
        else
            unsetenv(ZRSOCKET_SYSTEM_ROOT_ENV);
        char path[128];
        ASSERT_GT(zrsocket_pipePath(c.name, path, sizeof(path)), 0);
        EXPECT_EQ(c.path, path);
    }
    // A variable that was not set before is removed again, since an empty value is not the same as
    // none.
    if (oldRun)
        setenv("XDG_RUNTIME_DIR", savedRun.c_str(), 1);
    else
        unsetenv("XDG_RUNTIME_DIR");
    if (old)
        setenv(ZRSOCKET_SYSTEM_ROOT_ENV, saved.c_str(), 1);
    else
        unsetenv(ZRSOCKET_SYSTEM_ROOT_ENV);
}

TEST_F(PipeTest, PollOverAMixOfSocketsAndPipes) {
    TcpPair t;
    zrsocket_t srv = server("xxjkmix");
    zrsocket_t c = client("xxjkmix");
    ASSERT_TRUE(waitReadable(srv, 2000));
    zrsocket_t s = zrsocket_accept(srv, nullptr, nullptr);
    ASSERT_NE(ZRSOCKET_INVALID, s);
    zrsocket_t pair[2];
    // A socket pair adds a third kind of socket to the set, next to TCP and the named pipe.
    ASSERT_EQ(0, zrsocket_socketpair(pair));

    zrsocket_pollfd_s e[4] = {{t.server, ZRSOCKET_POLLIN, 0},
                              {s, ZRSOCKET_POLLIN, 0},
                              {pair[0], ZRSOCKET_POLLIN, 0},
                              {c, ZRSOCKET_POLLOUT, 0}};
    EXPECT_EQ(1, zrsocket_poll(e, 4, 0));  // only the pipe client is writable
    EXPECT_EQ(ZRSOCKET_POLLOUT, e[3].revents);
    // An idle pipe is writable all the time, so asking for POLLOUT again would keep adding one to
    // the count.
    e[3].events = ZRSOCKET_POLLIN;
    ASSERT_EQ(1, zrsocket_send(c, "p", 1, 0));
    ASSERT_EQ(1, zrsocket_send(t.client, "t", 1, 0));
    int n = 0;
    // Poll returns as soon as one entry is ready, and the two bytes may show up at different
    // moments. It is repeated until both are seen, for at most 50 * 100 ms = 5 s.
    for (int i = 0; i < 50 && n < 2; ++i) n = zrsocket_poll(e, 4, 100);
    EXPECT_EQ(2, n);
    EXPECT_EQ(ZRSOCKET_POLLIN, e[0].revents);
    EXPECT_EQ(ZRSOCKET_POLLIN, e[1].revents);
    EXPECT_EQ(0, e[2].revents);
    // This entry held POLLOUT after the first poll, so 0 proves that old results are cleared.
    EXPECT_EQ(0, e[3].revents);

    zrsocket_pollfd_s bad[2] = {{pair[0], ZRSOCKET_POLLIN, 0},
                                {ZRSOCKET_INVALID, ZRSOCKET_POLLIN, 0}};
    // An invalid entry counts as ready, so even a wait without limit returns at once with 1.
    EXPECT_EQ(1, zrsocket_poll(bad, 2, -1));
    EXPECT_EQ(ZRSOCKET_POLLNVAL, bad[1].revents);

    zrsocket_close(pair[0]);
    zrsocket_close(pair[1]);
    zrsocket_close(s);
    zrsocket_close(c);
    zrsocket_close(srv);
}

// Forks a child that becomes uid/gid 65534 and connects; answers whether the server accepted.
bool acceptFromOtherUser(zrsocket_t srv, const std::string& path) {
    pid_t pid = fork();
    if (pid == 0) {
        // The group has to change first, since a process that has given up root may no longer
        // change it. The exit codes are 3 for a failed change of user, 4 for a failed connect, 5
        // for a connection closed without an answer and 0 for an accepted one.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un sun{};
        sun.sun_family = AF_UNIX;
        snprintf(sun.sun_path, sizeof(sun.sun_path), "%s", path.c_str());
        if (connect(fd, reinterpret_cast<sockaddr*>(&sun), sizeof(sun)) != 0) _exit(4);
        char c;
        ssize_t n = read(fd, &c, 1);  // the server's answer, or the end when refused
        // _exit skips the exit handlers and buffered output copied from the parent, so the child
        // does not run the test program's cleanup.
        _exit(n == 1 ? 0 : 5);
    }
    bool accepted = false;
    if (waitReadable(srv, 5000)) {
        zrsocket_t s = zrsocket_accept(srv, nullptr, nullptr);
        if (s != ZRSOCKET_INVALID) {
            accepted = true;
            zrsocket_send(s, "y", 1, 0);
            zrsocket_close(s);
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    // Both sides must tell the same story. Codes 3 and 4 fail here, so a child stopped by file
    // modes is not mistaken for one turned away by the peer check.
    EXPECT_EQ(accepted ? 0 : 5, WEXITSTATUS(status));
    return accepted;
}

TEST_F(PipeTest, PeersOfAnotherUserAreRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user (uid 65534)";
    zrsocket_t srv = server("xxjkguard");
    // Keeps accept from waiting for another peer when the only one in the queue is turned away.
    setNonBlocking(srv);
    char path[128];
    ASSERT_GT(zrsocket_pipePath("xxjkguard", path, sizeof(path)), 0);
    // Open the file modes wide so that only the peer check stands in the way.
    ASSERT_EQ(0, chmod(root_.c_str(), 0755));
    ASSERT_EQ(0, chmod(folder_.c_str(), 0755));
    // On Linux connecting needs write permission on the socket file and search permission on the
    // folders above it.
    ASSERT_EQ(0, chmod(path, 0666));
    EXPECT_FALSE(acceptFromOtherUser(srv, path));

    // An allowed group admits its members.
    ASSERT_EQ(0, zrsocket_setPipeAccess(folder_.c_str(), 65534));
    // The same listener, bound before the group was allowed, now admits the child, so the setting
    // takes effect at accept time and needs no new bind.
    EXPECT_TRUE(acceptFromOtherUser(srv, path));
    zrsocket_close(srv);
}

TEST_F(PipeTest, AnAllowedGroupOpensFolderAndSocketToIt) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to hand files to group 65534";
    // Set before the server binds, because folder and socket receive their modes and group when
    // they are made.
    ASSERT_EQ(0, zrsocket_setPipeAccess(folder_.c_str(), 65534));
    zrsocket_t srv = server("xxjkgroup");
    struct stat st {};
    ASSERT_EQ(0, stat(folder_.c_str(), &st));
    // The group may enter the folder but not add or remove files there; compare 0700 without a
    // group. The socket gets 0660 because connecting needs write permission.
    EXPECT_EQ(0750u, st.st_mode & 07777);
    EXPECT_EQ(65534u, st.st_gid);
    ASSERT_EQ(0, lstat((folder_ + "/xxjkgroup").c_str(), &st));
    EXPECT_EQ(0660u, st.st_mode & 0777);
    EXPECT_EQ(65534u, st.st_gid);
    zrsocket_close(srv);
}

}  // namespace

namespace {

TEST(ZrsocketPoll, LargeSetsHaveNoSixtyFourEntryLimit) {
    std::vector<zrsocket_t> ends;
    std::vector<zrsocket_pollfd_s> entries;
    for (int i = 0; i < 100; ++i) {
        zrsocket_t pair[2];
        ASSERT_EQ(0, zrsocket_socketpair(pair));
        ends.push_back(pair[1]);
        entries.push_back({pair[0], ZRSOCKET_POLLIN, 0});
    }
    // Only the last entry, far beyond index 63, gets data, so a set cut at 64 would report
    // nothing.
    ASSERT_EQ(1, zrsocket_send(ends[99], "x", 1, 0));
    ASSERT_EQ(1, zrsocket_poll(entries.data(), 100, 2000));
    EXPECT_EQ(ZRSOCKET_POLLIN, entries[99].revents);
    EXPECT_EQ(0, entries[0].revents);
    for (size_t i = 0; i < ends.size(); ++i) {
        zrsocket_close(entries[i].socket);
        zrsocket_close(ends[i]);
    }
}

// The kernel's socket table names the user behind the other end of a loopback connection, read
// from netlink and, with netlink refused, from /proc: our own uid, another user's, and nobody once
// that user's socket is closed.
int refuseSocketDiag(void*, int op, int, size_t) {
    // Fails only the netlink query; 0 lets the other operations run, so connections can still be
    // made while this is installed.
    return op == ZRFAULT_SOCKET_DIAG ? -EPROTONOSUPPORT : 0;
}

TEST(ZrsocketPeerUid, NamesTheUserHoldingTheOtherEnd) {
    if (!qbtest::canActAsOtherUser()) GTEST_SKIP() << "needs root to act as another user";
    for (bool proc : {false, true}) {
        SCOPED_TRACE(proc ? "from /proc" : "from netlink");
        if (proc) zrfault__set(&refuseSocketDiag, nullptr);
        qbtest::LogCapture log(ZRLOG_VERBOSE);
        TcpPair own;
        zrsockaddr_s local{}, peer{};
        int localLength = ZRSOCKADDR_LEN, peerLength = ZRSOCKADDR_LEN;
        ASSERT_EQ(0, zrsocket_getsockname(own.server, &local, &localLength));
        ASSERT_EQ(0, zrsocket_getpeername(own.server, &peer, &peerLength));
        unsigned uid = 12345;
        // Asked from the server's side: local is the accepted end, and the answer is the user
        // holding the socket at peer, which here is the pair's own client.
        EXPECT_EQ(0, zrsocket_peerUid(&local, localLength, &peer, peerLength, &uid));
        EXPECT_EQ(unsigned(geteuid()), uid);
        // A connection that does not exist names nobody.
        zrsockaddr_s nowhere = peer;
        // Flips the lowest bit of the port, turning 40000 into 40001 or back, so the query names a
        // port next to the real one.
        nowhere.data[1] ^= 1;
        EXPECT_EQ(ZR_ENOENT, zrsocket_peerUid(&local, localLength, &nowhere, peerLength, &uid));

        {
            // An accepted socket shares its listener's port, so the port in local is also the one
            // to connect to. The block ends this connection before the query that must find
            // nobody.
            qbtest::OtherUserConnection other(int(portOf(local)), "");
            ASSERT_TRUE(other.connected());
            zrsocket_t accepted = zrsocket_accept(own.listener, &peer, &peerLength);
            ASSERT_NE(ZRSOCKET_INVALID, accepted);
            ASSERT_EQ(0, zrsocket_getsockname(accepted, &local, &localLength));
            EXPECT_EQ(0, zrsocket_peerUid(&local, localLength, &peer, peerLength, &uid));
            EXPECT_EQ(qbtest::kOtherUid, uid);
            EXPECT_EQ(0, zrsocket_isOwnUser(uid));
            // Has to come before answer(), because closing this end is what lets the child finish.
            zrsocket_close(accepted);
            // The child sees the end of the stream and exits: its socket lingers without owner.
            EXPECT_EQ("", other.answer());
        }
        // The addresses are the same as in the successful query; only the owner is gone, and a
        // socket without one must not be credited to any user.
        EXPECT_EQ(ZR_ENOENT, zrsocket_peerUid(&local, localLength, &peer, peerLength, &uid));
        // The refusal is logged when the /proc tables had to step in, and not when netlink
        // answered.
        EXPECT_EQ(proc, log.saw("Socket table query refused")) << log.text();
        zrfault__set(nullptr, nullptr);
    }
    // Root counts as an own user, next to the user the process runs as.
    EXPECT_EQ(1, zrsocket_isOwnUser(0));
    EXPECT_EQ(1, zrsocket_isOwnUser(unsigned(geteuid())));
    zrsockaddr_s pipe{};
    pipe.family = ZRSOCKET_FAMILY_PIPE;
    unsigned uid = 0;
    EXPECT_EQ(ZR_EINVAL, zrsocket_peerUid(&pipe, ZRSOCKADDR_LEN, &pipe, ZRSOCKADDR_LEN, &uid));
}

// One thread asks about many connections in turn, present and absent ones mixed, with the
// netlink path refused in between: each answer is the one to its own question.
TEST(ZrsocketPeerUid, AnswersEachQuestionAskedInTurn) {
    // Held by pointer because a copied TcpPair would close the same three sockets twice.
    std::vector<std::unique_ptr<TcpPair>> pairs;
    for (int i = 0; i < 4; ++i) pairs.push_back(std::make_unique<TcpPair>());
    struct Case {
        int pair;
        bool absent;   // the peer's port changed: a connection nobody holds
        bool refused;  // netlink refused: the /proc tables answer
    };
    // The present connections all belong to the same user, so a reply left over from an earlier
    // question shows only where present and absent ones alternate. Pair 1 follows a refused query
    // to check that netlink answers correctly again.
    const Case cases[] = {{0, false, false}, {1, true, false},  {2, false, false},
                          {3, true, false},  {0, false, true},  {1, false, false},
                          {2, true, true},   {3, false, false}, {3, true, false}};
    for (int round = 0; round < 3; ++round) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "round " << round << " pair " << c.pair
                                            << (c.absent ? " absent" : " present")
                                            << (c.refused ? " from /proc" : ""));
            TcpPair& pair = *pairs[size_t(c.pair)];
            zrsockaddr_s local{}, peer{};
            int localLength = ZRSOCKADDR_LEN, peerLength = ZRSOCKADDR_LEN;
            ASSERT_EQ(0, zrsocket_getsockname(pair.server, &local, &localLength));
            ASSERT_EQ(0, zrsocket_getpeername(pair.server, &peer, &peerLength));
            if (c.absent) peer.data[1] ^= 1;
            if (c.refused) zrfault__set(&refuseSocketDiag, nullptr);
            unsigned uid = 12345;
            const int rc = zrsocket_peerUid(&local, localLength, &peer, peerLength, &uid);
            // Removed before the next case starts. The ASSERTs that could leave the test early all
            // come before the hook is installed, so it cannot stay behind.
            zrfault__set(nullptr, nullptr);
            if (c.absent) {
                EXPECT_EQ(ZR_ENOENT, rc);
            } else {
                EXPECT_EQ(0, rc);
                EXPECT_EQ(unsigned(geteuid()), uid);
            }
        }
    }
}

}  // namespace
