/*
 * Checks the SNMP message class by itself, then the SNMP client against an agent on loopback. The
 * message test takes a request from bindings to an ASN.1 tree, to BER bytes and back again,
 * comparing the two ends. The client tests share a fixture whose agent is a Python child process:
 * its UDP port is read from the child's output and becomes the client's agent port. The agent's
 * answers name the tags it received, so one string comparison covers both the request and the
 * response. The agent must be running before the client is made, and the client goes before its
 * manager.
 */
#include "net/ktsnmp.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "../support/testutil.h"
#include "runtime/zrevent.h"
#include "runtime/zrsocket.h"

namespace {

using Bytes = std::vector<uint8_t>;

// An SNMP agent written against the wire format alone: it answers each request with a
// GetResponse echoing the request id and the first binding's name, whose value tells what it
// saw ("answer-<pdu tag>-<value tag>"). Before each answer it sends a datagram that is not SNMP.
// It ends on "quit" or after 20 idle seconds.
const char* const kAgent = R"PY(
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(('127.0.0.1', 0))
print(s.getsockname()[1], flush=True)
s.settimeout(20)
def rd(b, i):
    t = b[i]; n = b[i + 1]; i += 2
    if n & 0x80:
        k = n & 0x7f; n = int.from_bytes(b[i:i + k], 'big'); i += k
    return t, i, i + n
def tlv(t, b):
    return bytes([t, len(b)]) + b
while True:
    try:
        data, addr = s.recvfrom(2048)
    except socket.timeout:
        break
    if data == b'quit':
        break
    _, a, _ = rd(data, 0)
    _, _, e = rd(data, a)
    _, ca, ce = rd(data, e)
    pdu, pa, _ = rd(data, ce)
    _, ra, re = rd(data, pa)
    _, _, e = rd(data, re)
    _, _, e = rd(data, e)
    _, la, _ = rd(data, e)
    _, ba, _ = rd(data, la)
    _, _, oe = rd(data, ba)
    vt, _, _ = rd(data, oe)
    value = tlv(4, b'answer-%02x-%02x' % (pdu, vt))
    binding = tlv(0x30, tlv(0x30, data[ba:oe] + value))
    body = tlv(2, data[ra:re]) + tlv(2, b'\x00') + tlv(2, b'\x00') + binding
    reply = tlv(0x30, tlv(2, b'\x00') + tlv(4, data[ca:ce]) + tlv(0xa2, body))
    s.sendto(b'\xff\x03not snmp', addr)
    s.sendto(reply, addr)
)PY";

// Runs the script as a child process. The script travels in an environment variable that the shell
// expands inside double quotes, so its own quotes need no escaping. The constructor blocks until
// the child prints its port, and the socket is bound by then, so a later request cannot come too
// early. Port 0 means that no number was read.
struct Agent {
    FILE* pipe = nullptr;
    int port = 0;
    Agent() {
        std::string cmd = "python3 -c \"$QB_AGENT\"";
        setenv("QB_AGENT", kAgent, 1);
        pipe = popen(cmd.c_str(), "r");
        if (pipe && fscanf(pipe, "%d", &port) != 1) port = 0;
    }
    // The quit datagram goes out before pclose, which waits for the child to exit; without it that
    // wait would last until the agent's idle limit.
    ~Agent() {
        zrsocket_t s = zrsocket_socket(ZRSOCKET_FAMILY_IPV4, ZRSOCKET_DGRAM, 0);
        zrsockaddr_s to;
        int len = ZRSOCKADDR_LEN;
        zrsocket_strtoaddr(("127.0.0.1:" + std::to_string(port)).c_str(), &to, &len);
        zrsocket_sendto(s, "quit", 4, 0, &to, len);
        zrsocket_close(s);
        if (pipe) pclose(pipe);
    }
};

// Gives a marker text instead of failing, so a missing map or binding shows up in the caller's
// comparison and a null pointer never reaches std::string.
std::string stringBinding(IKTSNMPMessage* m, const char* oid) {
    KTRef<KTMap> bindings;
    if (m->getVarBindings(bindings.put()) != 0) return "(none)";
    const char* text = bindings->getString(oid);
    return text ? text : "(absent)";
}

TEST(KTSNMPMessage, BuildsTheRequestTreeAndReadsItBack) {
    KTRef<IKTSNMPMessage> m;
    ASSERT_EQ(KTSNMPMessage__new(m.put(), 0x1234, KTSNMP_PDU_GET, 0, 0, 0, nullptr), 0);
    int32_t seven = -7;
    ASSERT_EQ(KTSNMPMessage__addVarBinding(m.get(), "1.3.6.1.2.1.1.5.0", KTTYPE_NONE, nullptr), 0);
    ASSERT_EQ(KTSNMPMessage__addVarBinding(m.get(), "1.3.6.1.4.1.200.1", KTTYPE_STRING, "v"), 0);
    // The arc 0x10 is read as hexadecimal, which is why this binding is looked up as
    // 1.3.6.1.4.1.16.2 after decoding.
    ASSERT_EQ(KTSNMPMessage__addVarBinding(m.get(), "1.3.6.1.4.1.0x10.2", KTTYPE_INT, &seven), 0);
    KTRef<IKTASN1Object> tree;
    ASSERT_EQ(KTSNMPMessage__getASN1Object(m.get(), tree.put()), 0);
    EXPECT_STREQ(tree->getName(), "SNMP_Message");
    // Building the tree closes the message: a binding added now would be missing from the tree
    // already handed out.
    EXPECT_EQ(KTSNMPMessage__addVarBinding(m.get(), "1.3", KTTYPE_NONE, nullptr), ZR_EBADSTATE);

    KTRef<IKTASN1Converter> c;
    KTASN1Converter__new(c.put(), KTASN1_RULES_BER);
    uint8_t wire[KTSNMP_MAX_REQUEST];
    int n = c->encode(wire, sizeof(wire), tree.get());
    ASSERT_GT(n, 0);
    // The first binding's name, as the protocol writes 1.3.6.1.2.1.1.5.0.
    std::string hex = qbtest::toHex(wire, size_t(n));
    // 06 is the identifier tag and 08 the length. The first two arcs share a byte, 1 * 40 + 3 = 43
    // = 0x2b, and the other seven take one byte each.
    EXPECT_NE(hex.find("06082b06010201010500"), std::string::npos) << hex;

    KTRef<IKTASN1Object> decoded;
    ASSERT_EQ(c->decode(decoded.put(), wire, size_t(n)), n);
    KTRef<IKTSNMPMessage> back;
    ASSERT_EQ(KTSNMPMessage__newFromASN1(back.put(), decoded.get()), 0);
    EXPECT_EQ(back->getRequestID(), 0x1234);
    EXPECT_EQ(back->getPDUType(), KTSNMP_PDU_GET);
    EXPECT_STREQ(KTSNMPMessage__getCommunity(back.get()), "public");
    KTRef<KTMap> bindings;
    ASSERT_EQ(back->getVarBindings(bindings.put()), 0);
    EXPECT_EQ(bindings->getCount(), 3);
    EXPECT_EQ(bindings->getEntry("1.3.6.1.2.1.1.5.0")->kttype, unsigned(KTTYPE_NONE));
    EXPECT_STREQ(bindings->getString("1.3.6.1.4.1.200.1"), "v");
    const KTMapEntry* e = bindings->getEntry("1.3.6.1.4.1.16.2");
    ASSERT_NE(e, nullptr);
    // The integer was passed in by address, but the decoded entry holds the number itself in its
    // pointer field. Narrowing to 32 bits restores the sign.
    EXPECT_EQ(int32_t(intptr_t(e->value)), -7);

    // Names that are not identifiers of one-byte arcs are refused when the tree is built.
    for (const char* bad : {"1.3.6.1.256", "1..3", "3.1", "1.40", "abc", "1.3."}) {
        // 256 exceeds one byte, and a first arc of 3 is out of range. 1.40 fails because the
        // shared first byte would be 1 * 40 + 40 = 80, which already means 2.0. The others have an
        // empty arc or no digits.
        SCOPED_TRACE(bad);
        KTRef<IKTSNMPMessage> b;
        KTSNMPMessage__new(b.put(), 1, KTSNMP_PDU_GET, 0, 0, 0, nullptr);
        KTSNMPMessage__addVarBinding(b.get(), bad, KTTYPE_NONE, nullptr);
        KTRef<IKTASN1Object> t;
        EXPECT_EQ(KTSNMPMessage__getASN1Object(b.get(), t.put()), ZR_EINVAL);
    }
    // A tree that is not an SNMP message.
    KTRef<IKTASN1Object> seq;
    KTASN1Object__new(seq.put(), KTASN1_SEQUENCE, nullptr);
    KTRef<IKTSNMPMessage> none;
    EXPECT_EQ(KTSNMPMessage__newFromASN1(none.put(), seq.get()), ZR_EINVAL);
}

class KTSNMPClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(zrem__new(&manager_, 8, nullptr), 0);
        // A failed assertion here skips the test body but still runs TearDown, with no client made
        // yet; hence the null check there.
        ASSERT_NE(agent_.port, 0);
        settings_.requestPort = 0;
        settings_.trapPort = 0;
        settings_.agentPort = agent_.port;
        ASSERT_EQ(KTSNMPClient__new(client_.put(), manager_, settings_), 0);
    }
    void TearDown() override {
        if (client_) client_->shutdown();
        client_.reset();
        zrem__destroy(manager_);
    }
    Agent agent_;
    zrem_s* manager_ = nullptr;
    KTSNMPClientSettings settings_;
    KTRef<IKTSNMPClient> client_;
};

TEST_F(KTSNMPClientTest, RequestsGetTheirAnswersOverLoopbackUdp) {
    const char* oid = "1.3.6.1.2.1.1.5.0";
    // The URL's own port is ignored: every request goes to the agent port.
    const char* url = "snmp://127.0.0.1:9/";
    // Lambdas without captures convert to plain function pointers, so three methods with different
    // parameters fit one table.
    struct Row {
        const char* what;
        int (*call)(IKTSNMPClient*, IKTSNMPMessage**, const char*, const char*);
        const char* answer;
    } rows[] = {
        {"get",
         [](IKTSNMPClient* c, IKTSNMPMessage** out, const char* u, const char* o) {
             return c->getRequest(out, u, o, 5000);
         },
         "answer-a0-05"},
        {"get next",
         [](IKTSNMPClient* c, IKTSNMPMessage** out, const char* u, const char* o) {
             return c->getNext(out, u, o, 5000);
         },
         "answer-a1-05"},
        {"get with string",
         [](IKTSNMPClient* c, IKTSNMPMessage** out, const char* u, const char* o) {
             return c->getWithString(out, u, o, "x", 5000);
         },
         "answer-a0-0c"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        KTRef<IKTSNMPMessage> response;
        // Success also shows that the client passes over the datagram that is not SNMP, since the
        // agent sends it ahead of each answer.
        ASSERT_EQ(row.call(client_.get(), response.put(), url, oid), 0);
        EXPECT_EQ(response->getPDUType(), KTSNMP_PDU_RESPONSE);
        EXPECT_EQ(stringBinding(response.get(), oid), row.answer);
    }
    KTSNMPIntegerRequest_s request{nullptr, url, oid, 42, 1000};
    // This variant returns its answer in the struct's first field instead of through an out
    // parameter.
    ASSERT_EQ(client_->getWithInteger(&request), 0);
    KTRef<IKTSNMPMessage> held(request.response);
    EXPECT_EQ(stringBinding(request.response, oid), "answer-a0-02");

    // A request that does not fit 128 bytes is never sent.
    KTRef<IKTSNMPMessage> none;
    EXPECT_EQ(client_->getWithString(none.put(), url, oid, std::string(200, 'v').c_str(), 100),
              ZR_EINVAL);
    // The code tells a refused argument from a wait that ran out, which would give ZR_ETIMEDOUT.
    EXPECT_EQ(client_->getRequest(none.put(), "not a url", oid, 100), ZR_EINVAL);
    EXPECT_EQ(client_->getRequest(none.put(), url, "1.3.x", 100), ZR_EINVAL);
}

TEST_F(KTSNMPClientTest, SilenceTimesOutAndShutdownEndsRequests) {
    // Nobody listens on the agent port of a closed socket.
    zrsocket_t s = zrsocket_socket(ZRSOCKET_FAMILY_IPV4, ZRSOCKET_DGRAM, 0);
    zrsockaddr_s any;
    int len = ZRSOCKADDR_LEN;
    zrsocket_strtoaddr("127.0.0.1:0", &any, &len);
    zrsocket_bind(s, &any, len);
    zrsocket_getsockname(s, &any, &len);
    // The address data starts with the port, high byte first: bytes 31 and 144 give 31 * 256 + 144
    // = 8080.
    int deadPort = any.data[0] * 256 + any.data[1];
    zrsocket_close(s);
    KTSNMPClientSettings quiet = settings_;
    quiet.agentPort = deadPort;
    KTRef<IKTSNMPClient> lonely;
    ASSERT_EQ(KTSNMPClient__new(lonely.put(), manager_, quiet), 0);
    KTRef<IKTSNMPMessage> none;
    // The system may report a closed loopback port as unreachable, yet the caller is to see a
    // plain timeout.
    EXPECT_EQ(lonely->getRequest(none.put(), "snmp://127.0.0.1/", "1.3.6.1", 50), ZR_ETIMEDOUT);
    EXPECT_FALSE(none);
    lonely->shutdown();
    EXPECT_EQ(lonely->getRequest(none.put(), "snmp://127.0.0.1/", "1.3.6.1", 50), ZR_EBADSTATE);

    EXPECT_STREQ(client_->getCommunity(), "public");
    EXPECT_EQ(client_->setCommunity(nullptr), ZR_ENULLVALUE);
    EXPECT_EQ(client_->setCommunity("private"), 0);
    EXPECT_STREQ(client_->getCommunity(), "private");
}

// The process-wide slot: empty as the engine leaves it, the installed client while set, and a
// cleared client shut down, as at the engine's shut-down.
TEST_F(KTSNMPClientTest, InstanceSlotHandsOutTheInstalledClientAndClearingShutsItDown) {
    KTRef<IKTSNMPClient> got;
    // The slot outlives a single test, so any test that installs a client has to clear it again or
    // this check fails.
    EXPECT_EQ(KTSNMPClient__getInstance(got.put()), ZR_ENOENT);
    EXPECT_FALSE(got);
    EXPECT_EQ(KTSNMPClient__getInstance(nullptr), ZR_EINVAL);

    ASSERT_EQ(KTSNMPClient__setInstance(client_.get()), 0);
    ASSERT_EQ(KTSNMPClient__getInstance(got.put()), 0);
    EXPECT_EQ(got.get(), client_.get());
    KTRef<IKTSNMPMessage> response;
    EXPECT_EQ(got->getRequest(response.put(), "snmp://127.0.0.1/", "1.3.6.1.2.1.1.5.0", 5000), 0);

    EXPECT_EQ(KTSNMPClient__setInstance(nullptr), 0);
    EXPECT_EQ(KTSNMPClient__getInstance(got.put()), ZR_ENOENT);
    // The fixture still holds its reference, so the object is alive but refuses work. TearDown
    // shuts it down a second time, which shutdown() must therefore tolerate.
    EXPECT_EQ(client_->getRequest(response.put(), "snmp://127.0.0.1/", "1.3.6.1", 50),
              ZR_EBADSTATE);
}

}  // namespace
