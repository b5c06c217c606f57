// The RPC client (KTRPCGeneric over KTSoap) against the cloud double's RPC endpoint (a child
// process on loopback), in SOAP and in packet messages.
#include "core/ktrpcgeneric.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <string>

#include "net/kthttpconnpool.h"
#include "runtime/zrerror.h"
#include "runtime/zrhttp_ssl.h"
#include "runtime/zrlog.h"
#include "tests/support/childpeer.h"
#include "tests/support/nethelp.h"
#include "tests/support/testca.h"
#include "tests/support/testutil.h"

namespace {

// The double's script, keyed by method name: the answer, fault or bare HTTP status it sends. The
// values suit the checks below: "0x10" for hexadecimal, 8589934592 (2 to the 33rd) for more than
// 32 bits, markup characters for escaping. LONGTEXT is a mark that SetUp replaces.
const char* kGenericTable = R"({
  "getUser": {"answer": {"userid": "42", "name": "Ann <&>", "size": "0x10",
              "big": "8589934592", "profile": {"city": "Oslo"},
              "services": [{"id": "a"}, {"id": "b"}]}},
  "failing": {"fault": {"errorCode": "806", "errorDescription": "Device <unknown>",
              "errorContext": "ctx & more"}},
  "bare500": {"status": 500},
  "missing": {"status": 404},
  "echoArgs": {"answer": {"ok": "1"}},
  "cutShort": {"answer": {"a": "1", "b": "2", "c": "3"}, "cut": true},
  "longText": {"answer": {"cert": "LONGTEXT"}}
})";

const KTSoapType_s kHints[] = {{"services", 1}, {nullptr, 0}};

// gtest builds a new fixture for each test, so a test has a double, a port and connection counts
// of its own, and no count carries over from another test.
class CloudRpc : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string table = kGenericTable;
        // The 8 is the length of LONGTEXT. The mark has to stay in the table, since a failed find
        // would make replace throw. The q's need no JSON escaping.
        table.replace(table.find("LONGTEXT"), 8, std::string(20000, 'q'));
        qbtest::writeFile(dir_ / "table.json", table);
        cloud_ = std::make_unique<qbtest::ChildPeer>(std::vector<std::string>{
            "python3", qbtest::fixturePath("cloud/cloud.py"), "--table", dir_ / "table.json"});
    }
    std::string base() { return "http://127.0.0.1:" + std::to_string(cloud_->port()); }

    KTRef<KTRPCGeneric> client(const std::string& path, IKTHTTPConnPool* pool = nullptr,
                               const char* basic = nullptr) {
        KTRef<KTRPCGeneric> rpc(new KTRPCGeneric((base() + path).c_str(), 0, basic, pool, 0));
        rpc->setSoapType(kHints);
        return rpc;
    }

    // The double's statistics as JSON text, read over a connection of its own.
    std::string stats() {
        // Raw HTTP calls read the statistics, so the client under test is not involved and no
        // pooled connection is taken. The price is one more connection in the double's count.
        ZRHTTPConnection_s* c = nullptr;
        EXPECT_EQ(ZRHTTPConnection__new(&c, "http", "127.0.0.1", uint16_t(cloud_->port()), 0, 5000,
                                        5000, 5000),
                  0);
        ZRHTTPRequest_s* r = nullptr;
        EXPECT_EQ(ZRHTTPConnection__newRequest(c, &r, "GET", "/__control/stats", nullptr), 0);
        EXPECT_EQ(ZRHTTPRequest__receiveResponseHeader(r, nullptr, 0, nullptr, 0), 200);
        std::string body;
        char buf[4096];
        int n;
        while ((n = ZRHTTPRequest__receiveResponseBody(r, buf, sizeof buf)) > 0)
            body.append(buf, size_t(n));
        ZRHTTPRequest__destroy(r);
        ZRHTTPConnection__destroy(c);
        return body;
    }
    int connections() {
        std::string s = stats();
        // The 15 is the length of the searched key with its quotes, colon and space, so atoi
        // starts at the first digit. A count of 2 in the text gives 1. Readings made earlier in
        // the same test stay in the count.
        return atoi(s.c_str() + s.find("\"connections\": ") + 15) - 1;  // less this one
    }

    // Declared before cloud_ and so destroyed after it: the child's holder goes first, while the
    // directory still stands.
    qbtest::TempDir dir_{"ktrpcgeneric"};
    std::unique_ptr<qbtest::ChildPeer> cloud_;
};

TEST_F(CloudRpc, TypedResultsInSoapAndPacketMessages) {
    for (const char* path : {"/svc/soap", "/svc/pktm/"}) {
        KTRef<KTRPCGeneric> rpc = client(path);
        // Arguments are name and value pairs ended by a null pointer; without it the variadic call
        // would read past its arguments.
        ASSERT_EQ(KTRPCGeneric__call(rpc.get(), "getUser", "name", "x", nullptr), 0) << path;
        EXPECT_EQ(rpc->getLastStatus(), 200);
        EXPECT_EQ(rpc->getErrorCode(), -1);
        EXPECT_STREQ(rpc->getArgmentByName("userid"), "42") << path;
        EXPECT_STREQ(rpc->getArgmentByName("name"), "Ann <&>") << path;
        EXPECT_EQ(rpc->getArgmentInt("size"), 16);
        EXPECT_EQ(rpc->getArgmentInt64("big"), 8589934592LL);
        EXPECT_EQ(rpc->getArgmentInt("absent"), 0);
        EXPECT_EQ(rpc->getArgmentByName("profile"), nullptr) << "a map is not a string";
        KTRef<IKTMap> profile(rpc->getArgmentMap("profile"));
        ASSERT_TRUE(profile) << path;
        EXPECT_STREQ(profile->getString("city"), "Oslo");
        KTRef<IKTIter> services(rpc->getArgmentIterator("services"));
        ASSERT_TRUE(services) << path;
        int count = 0;
        unsigned tag = KTTYPE_ANY;
        // getNext takes the tag by address, so it is set back to KTTYPE_ANY before the next call
        // instead of passing on what the last one left there. The first nonzero result ends the
        // loop.
        while (services->getNext(&tag, nullptr) == 0) {
            ++count;
            tag = KTTYPE_ANY;
        }
        EXPECT_EQ(count, 2) << path;
        EXPECT_EQ(rpc->getArgmentIterator("userid"), nullptr);
    }
}

TEST_F(CloudRpc, FaultFieldsInSoapAndPacketMessages) {
    for (const char* path : {"/svc/soap", "/svc/pktm/"}) {
        KTRef<KTRPCGeneric> rpc = client(path);
        ASSERT_EQ(KTRPCGeneric__call(rpc.get(), "failing", nullptr), ZR_EFAULT) << path;
        EXPECT_EQ(rpc->getLastStatus(), 500);
        EXPECT_EQ(rpc->getErrorCode(), 806) << path;
        EXPECT_STREQ(rpc->getArgmentByName("errorDescription"), "Device <unknown>");
        EXPECT_STREQ(rpc->getArgmentByName("errorContext"), "ctx & more");
        char xml[512];
        // The third argument is added to the end of errorContext and escaped with it: "ctx & more"
        // and " <extra>" come out as one text. The result is positive when a fault was written and
        // -1 when there is none.
        ASSERT_GT(rpc->formatErrorXML(xml, sizeof xml, " <extra>"), 0);
        EXPECT_STREQ(xml,
                     "<XJError><errorCode>806</errorCode><errorDescription>Device "
                     "&lt;unknown&gt;</errorDescription><errorContext>ctx &amp; more "
                     "&lt;extra&gt;</errorContext></XJError>");
        // Statuses without fault fields: an RPC failure with the generic code.
        for (const char* method : {"bare500", "missing"}) {
            EXPECT_EQ(KTRPCGeneric__call(rpc.get(), method, nullptr), ZR_EFAULT) << method;
            EXPECT_EQ(rpc->getErrorCode(), 400) << method;
        }
        EXPECT_EQ(rpc->getLastStatus(), 404);
        // A success clears the fault.
        ASSERT_EQ(KTRPCGeneric__call(rpc.get(), "getUser", nullptr), 0);
        EXPECT_EQ(rpc->formatErrorXML(xml, sizeof xml, nullptr), -1);
    }
}

TEST_F(CloudRpc, AnswerCutShortFailsAndLongTextsArriveWhole) {
    for (const char* path : {"/svc/soap", "/svc/pktm/"}) {
        KTRef<KTRPCGeneric> rpc = client(path);
        // The double breaks this answer off. The call must fail, but not with ZR_EFAULT, so a
        // caller can tell a lost answer from a refusal. The same client makes the next call, so
        // the failure must not leave it unusable.
        int rc = KTRPCGeneric__call(rpc.get(), "cutShort", nullptr);
        EXPECT_LT(rc, 0) << path;
        EXPECT_NE(rc, ZR_EFAULT) << path;
        ASSERT_EQ(KTRPCGeneric__call(rpc.get(), "longText", nullptr), 0) << path;
        const char* cert = rpc->getArgmentByName("cert");
        ASSERT_NE(cert, nullptr) << path;
        EXPECT_EQ(std::string(cert), std::string(20000, 'q')) << path;
    }
}

TEST_F(CloudRpc, CallsReuseOnePooledConnection) {
    KTRef<KTHTTPConnPool> pool;
    ASSERT_EQ(KTHTTPConnPool__new(pool.put(), nullptr, -1, 64), 0);
    // KTRPCGeneric__new below is given a URL and no pool, so this shared instance is the way the
    // pool reaches the client.
    ASSERT_EQ(KTHTTPConnPool__setInstance(pool.get()), 0);
    KTRef<KTURL> url;
    ASSERT_EQ(KTURL__newFromString(url.put(), (base() + "/svc/soap").c_str()), 0);
    KTRef<KTRPCGeneric> soap, pktm;
    ASSERT_EQ(KTRPCGeneric__new(url.get(), soap.put()), 0);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(KTRPCGeneric__call(soap.get(), "getUser", nullptr), 0);
    // The fault comes between successes, so it also shows that an HTTP 500 leaves the connection
    // fit for the next call. Five calls then count as one connection.
    EXPECT_EQ(KTRPCGeneric__call(soap.get(), "failing", nullptr), ZR_EFAULT);
    EXPECT_EQ(KTRPCGeneric__call(soap.get(), "getUser", nullptr), 0);
    EXPECT_EQ(connections(), 1);
    // The instance is cleared before the KTRef lets the pool go, so later tests do not find it.
    KTHTTPConnPool__setInstance(nullptr);
}

// A call in two halves: the answer waits on the connection until it is read, the earlier result
// stays readable meanwhile, and a call started and let go closes its connection, so that no
// later call reads its answer.
TEST_F(CloudRpc, AStartedCallIsAnsweredWhenCompletedAndOneLetGoClosesItsConnection) {
    KTRef<KTHTTPConnPool> pool;
    ASSERT_EQ(KTHTTPConnPool__new(pool.put(), nullptr, -1, 64), 0);
    for (const char* path : {"/svc/soap", "/svc/pktm/"}) {
        KTRef<KTRPCGeneric> rpc = client(path, pool.get());
        EXPECT_EQ(rpc->complete(), ZR_EBADSTATE) << path;
        ASSERT_EQ(KTRPCGeneric__call(rpc.get(), "echoArgs", nullptr), 0) << path;
        const char* pairs[] = {"a", "1", nullptr};
        // start sends the request and returns without reading the answer. Until complete is
        // called, a second start is refused with ZR_EBUSY without disturbing the first, and
        // getArgmentByName still reads the result of echoArgs.
        ASSERT_EQ(rpc->start("getUser", 0, nullptr, pairs), 0) << path;
        EXPECT_EQ(rpc->start("getUser", 0, nullptr, pairs), ZR_EBUSY) << path;
        EXPECT_STREQ(rpc->getArgmentByName("ok"), "1") << path;
        ASSERT_EQ(rpc->complete(), 0) << path;
        EXPECT_STREQ(rpc->getArgmentByName("userid"), "42") << path;
        EXPECT_EQ(rpc->getArgmentByName("ok"), nullptr) << path;
        EXPECT_EQ(rpc->complete(), ZR_EBADSTATE) << path;
        ASSERT_EQ(rpc->start("failing", 0, nullptr, pairs), 0) << path;
        EXPECT_EQ(rpc->complete(), ZR_EFAULT) << path;
        EXPECT_EQ(rpc->getErrorCode(), 806) << path;
    }
    // connections() leaves out the connection it reads over, but a later reading counts that one
    // too. With one pooled connection the double has seen 2 and before is 1; the next client opens
    // a third, the second reading a fourth, and 4 less 1 is before + 2.
    const int before = connections();
    {
        KTRef<KTRPCGeneric> rpc = client("/svc/soap", pool.get());
        ASSERT_EQ(KTRPCGeneric__call(rpc.get(), "longText", nullptr), 0);
        // The request is out but its answer unread when the block ends and the client is
        // destroyed. Were that connection given back to the pool, the next client would read
        // userid where it expects ok.
        ASSERT_EQ(rpc->start("getUser", 0, nullptr, nullptr), 0);
    }  // let go with the answer on its way
    KTRef<KTRPCGeneric> next = client("/svc/soap", pool.get());
    ASSERT_EQ(KTRPCGeneric__call(next.get(), "echoArgs", nullptr), 0);
    EXPECT_STREQ(next->getArgmentByName("ok"), "1");
    EXPECT_EQ(next->getArgmentByName("userid"), nullptr);
    // One new connection, and the one that read `before`.
    EXPECT_EQ(connections(), before + 2) << "the connection of the call let go was not reused";
}

TEST_F(CloudRpc, TypedArgumentsReachTheServiceAndSecretsStayOutOfTheLog) {
    struct Capture {
        std::string text;
    } capture;
    auto sink = [](void* context, const char*, int, const char* format, va_list args) {
        char line[4096];
        vsnprintf(line, sizeof line, format, args);
        static_cast<Capture*>(context)->text += line;
        static_cast<Capture*>(context)->text += "\n";
    };
    int oldLevel = zrlog__getLevel();
    zrlog__setLevel(36);
    // The sink belongs to this thread, on which the calls below run. It is removed before capture
    // goes out of scope, and before stats() runs, whose own lines are not wanted here.
    zrlog__setThreadSink(sink, 36, &capture, nullptr);
    for (const char* path : {"/svc/soap", "/svc/pktm/"}) {
        KTRef<KTRPCGeneric> rpc = client(path, nullptr, "dXNlcjpzZWNyZXRQYXNz");
        KTRef<KTMap> folder(KTMap__new(nullptr, 256, 256, nullptr));
        folder->setStringAtKey("path", "/music", 0);
        // A text marked as one, a text with type 0, and an object passed by pointer with its
        // interface id. The count 3 goes along with the array, which has no null entry at its end.
        KTRPCTypedArgument args[] = {{"valtoken", "tokSecret1234", KTTYPE_STRING},
                                     {"password", "pwSecret5678", 0},
                                     {"folder", folder.get(), KTTYPE_IID_IKTMAP}};
        ASSERT_EQ(rpc->callWithArgs("echoArgs", 3, args), 0) << path;
    }
    zrlog__setThreadSink(nullptr, 0, nullptr, nullptr);
    zrlog__setLevel(oldLevel);
    std::string s = stats();
    // Each secret is looked for twice. Its absence from the log proves something because the
    // double did receive it; a client that dropped the argument would pass the first check alone.
    for (const char* secret : {"tokSecret1234", "pwSecret5678", "dXNlcjpzZWNyZXRQYXNz"}) {
        EXPECT_EQ(capture.text.find(secret), std::string::npos) << secret;
        EXPECT_NE(s.find(secret), std::string::npos) << secret << " did not reach the service";
    }
    EXPECT_NE(s.find("\"folder\": {\"path\": \"/music\"}"), std::string::npos) << s;
    EXPECT_NE(s.find("\"encoding\": \"pktm\""), std::string::npos);
}

TEST_F(CloudRpc, TransportFailureIsNoFault) {
    KTRef<KTRPCGeneric> rpc(
        new KTRPCGeneric("http://127.0.0.1:1/svc/soap", 0, nullptr, nullptr, 0));
    int rc = KTRPCGeneric__call(rpc.get(), "getUser", nullptr);
    EXPECT_LT(rc, 0);
    EXPECT_NE(rc, ZR_EFAULT);
    EXPECT_EQ(rpc->getErrorCode(), -1);
    // Method names that cannot be elements never reach the wire.
    KTRef<KTRPCGeneric> ok = client("/svc/soap");
    EXPECT_EQ(KTRPCGeneric__call(ok.get(), "bad name><x", nullptr), ZR_EINVAL);
    EXPECT_EQ(KTRPCGeneric__call(ok.get(), "getUser", "a b", "v", nullptr), ZR_EINVAL);
}

TEST_F(CloudRpc, HttpsToTheDoubleVerifiesItWithTheTestCA) {
    // The certificate is made out to the DNS name localhost, so the URL below uses that name and
    // not the numeric address. The files must exist before the second double starts with their
    // paths.
    qbtest::makeTestCA(dir_.path(), {{"cloud", "DNS:localhost"}});
    qbtest::ChildPeer tls({"python3", qbtest::fixturePath("cloud/cloud.py"), "--table",
                           dir_ / "table.json", "--tls", dir_ / "cloud.pem", dir_ / "cloud.key"});
    std::string url = "https://localhost:" + std::to_string(tls.port()) + "/svc/pktm/";
    // Without the test CA the double is a stranger: the call fails in transport, no fault.
    ASSERT_EQ(zrhttp_ssl__init(nullptr, nullptr), 0);
    KTRef<KTRPCGeneric> rpc(new KTRPCGeneric(url.c_str(), 0, nullptr, nullptr, 0));
    int rc = KTRPCGeneric__call(rpc.get(), "getUser", nullptr);
    EXPECT_EQ(rc, ZR_ENOCONN);
    EXPECT_EQ(rpc->getErrorCode(), -1);
    ASSERT_EQ(zrhttp_ssl__reinit((dir_ / "ca.pem").c_str(), nullptr), 0);
    KTRef<KTRPCGeneric> trusted(new KTRPCGeneric(url.c_str(), 0, nullptr, nullptr, 0));
    ASSERT_EQ(KTRPCGeneric__call(trusted.get(), "getUser", nullptr), 0);
    EXPECT_STREQ(trusted->getArgmentByName("userid"), "42");
    EXPECT_EQ(KTRPCGeneric__call(trusted.get(), "failing", nullptr), ZR_EFAULT);
    EXPECT_EQ(trusted->getErrorCode(), 806);
    zrhttp_ssl__cleanup();
}

// A started call's request is whole at the server before its answer is asked for, its body's
// last chunk included: the server can make the answer while the caller does other work, and no
// server thread waits meanwhile on the end of a body the caller has already written.
TEST(RpcRequest, AStartedCallIsWholeAtTheServerBeforeItIsCompleted) {
    const size_t kValueBytes[] = {10, 9000};  // one chunk; three chunks of at most 4096 bytes
    for (const size_t valueBytes : kValueBytes) {
        const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(listener, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The zeroed address leaves the port at 0, so the kernel picks a free one; getsockname
        // then writes it into address for the URL.
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(listen(listener, 1), 0);
        ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
        const std::string url =
            "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/svc/soap";
        KTRef<KTRPCGeneric> rpc(new KTRPCGeneric(url.c_str(), 0, nullptr, nullptr, 0));
        const std::string value(valueBytes, 'v');
        const char* pairs[] = {"a", value.c_str(), nullptr};
        // The client runs on this same thread. The kernel completes the connection through the
        // listen backlog and its buffers take the request, so start can return before accept is
        // called.
        ASSERT_EQ(rpc->start("getUser", 0, nullptr, pairs), 0) << valueBytes;

        const int peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(peer, 0);
        // A chunked body ends with a chunk of size 0, so reading stops there. Nothing has been
        // answered and complete has not been called: had start kept the last chunk back, dechunk
        // would find no end.
        const std::string request = nettest::readUntil(peer, "\r\n0\r\n\r\n", 1, 3000);
        const size_t headEnd = request.find("\r\n\r\n");
        ASSERT_NE(headEnd, std::string::npos) << valueBytes;
        EXPECT_NE(request.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
        std::string body;
        ASSERT_TRUE(nettest::dechunk(request.substr(headEnd + 4), &body))
            << valueBytes << ": the body's end did not come before the answer was asked for";
        EXPECT_NE(body.find("<a xsi:type=\"xsd:string\">" + value + "</a>"), std::string::npos);
        // 19 is the length of the closing envelope tag, so this compares the very end of the body.
        EXPECT_EQ(body.substr(body.size() - 19), "</soapenv:Envelope>");

        const std::string answer =
            "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\">"
            "<soapenv:Body><getUserResponse><userid>42</userid></getUserResponse></soapenv:Body>"
            "</soapenv:Envelope>";
        ASSERT_TRUE(nettest::sendAll(peer,
                                     "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n"
                                     "Content-Length: " +
                                         std::to_string(answer.size()) + "\r\n\r\n" + answer));
        EXPECT_EQ(rpc->complete(), 0) << valueBytes;
        EXPECT_STREQ(rpc->getArgmentByName("userid"), "42");
        close(peer);
        close(listener);
    }
}

}  // namespace
