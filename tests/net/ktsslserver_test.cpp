/*
 * Drives the TLS server from outside with curl, openssl and a Python script, and checks what
 * reaches an HTTP handler behind it. The fixture adds the TLS factory to a TCP server that already
 * speaks plain HTTP, so both kinds of connection arrive at one port and end in the same handler.
 * That handler answers with the scheme and body size, or with the facts of the current TLS
 * context, which lets a test judge a connection by its response body. Certificates come from test
 * authorities written to temporary directories. Tests without the fixture cover creation from
 * settings or a property store, and the probe that recognises TLS.
 */
#include "net/ktsslserver.h"

#include <gtest/gtest.h>

#include <string>

#include "core/ktproperties_posix.h"
#include "runtime/zrerror.h"
#include "tests/net/http_exchange.h"
#include "tests/support/logcapture.h"
#include "tests/support/testca.h"
#include "tests/support/testutil.h"

namespace {

// Answers the request's scheme and the number of body bytes it read.
class SchemeHandler : public KTObjImpl<IKTHTTPServerHandler> {
  public:
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ || iid == KTTYPE_IID_IKTHTTPSERVERHANDLER)
            return KTObj__answer(static_cast<IKTHTTPServerHandler*>(this), out);
        return ZR_ENOENT;
    }
    int check(IKTHTTPServerClientExt*, IKTHTTPServerRequestExt*) override { return 0; }
    int handle(IKTHTTPServerClientExt*, IKTHTTPServerRequestExt* rq,
               IKTHTTPServerResponseExt* rs) override {
        if (std::string(rq->getPath()) == "/ctx") return answer(rs, contextFacts());
        size_t got = 0;
        char buf[4096];
        // Zero and negative results both end the loop, so a read error shows up as a byte count
        // that is too small.
        for (int n; (n = rq->read(buf, sizeof buf)) > 0;) got += size_t(n);
        return answer(rs, std::string(rq->getScheme()) + " " + std::to_string(got));
    }

  private:
    static int answer(IKTHTTPServerResponseExt* rs, const std::string& text) {
        // The length lets a client find the end of the answer while the connection stays open,
        // which two requests on one session depend on.
        rs->setHeader("Content-Length", std::to_string(text.size()).c_str());
        return rs->write(text.data(), int(text.size())) == int(text.size()) ? 0 : ZR_EIO;
    }
    // What the thread's TLS context tells about the peer.
    static std::string contextFacts() {
        // Without a context the error code itself becomes the answer, so a plain HTTP request to
        // /ctx returns ZR_ENOENT as text.
        IKTSSLContext* ctx = nullptr;
        int rc = KTSSLServer__getCurrentContext(&ctx);
        if (rc != 0) return std::to_string(rc);
        std::string text = "has context, cert " + std::to_string(ctx->hasPeerCertificate()) +
                           ", verified " + std::to_string(ctx->isPeerVerified());
        char subject[256], issuer[256];
        // The names are added only when both can be read; for a client without a certificate the
        // text ends after the verified flag.
        if (ctx->getPeerSubject(subject, sizeof subject) == 0 &&
            ctx->getPeerIssuer(issuer, sizeof issuer) == 0)
            text += std::string(", ") + subject + " by " + issuer;
        return text;
    }
};

class TlsPort : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new qbtest::TempDir();
        qbtest::makeTestCA(dir_->path(),
                           {{"node", "DNS:localhost,IP:127.0.0.1"}, {"peer", "DNS:peer"}});
        // A certificate from a CA the server does not trust.
        other_ = new qbtest::TempDir();
        // Both authorities carry the same name, as the expected issuer texts show, so the name
        // alone cannot tell a stranger's certificate from a good one.
        qbtest::makeTestCA(other_->path(), {{"stranger", "DNS:stranger"}});
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
        delete other_;
        other_ = nullptr;
    }
    void SetUp() override {
        server_ = std::make_unique<nettest::Server>(&handler_, "/", opts());
        KTSSLServerSettings s;
        s.ssl_chain = dir_->path() + "/node.pem";
        s.ssl_key = dir_->path() + "/node.key";
        s.ssl_cafile = dir_->path() + "/ca.pem";
        ASSERT_EQ(KTSSLServer__new(ssl_.put(), &s, server_->http), 0);
        ASSERT_EQ(server_->tcp->addFactory(ssl_.get(), -1), 0);
    }
    void TearDown() override {
        // The server goes first, while the fixture still holds the factory that was added to it.
        server_.reset();
        ssl_.reset();
    }
    static nettest::ServerOptions opts() {
        nettest::ServerOptions o;
        o.threads = 1;  // one pool thread: a client holding it would stall every other
        return o;
    }
    // Returns the response body. With -s a failed connection or a rejected server certificate
    // leaves it empty, which is what tests of a refused connection compare with.
    std::string curl(const std::string& args, int* status = nullptr,
                     const std::string& path = "/x") {
        return nettest::run("curl -s --max-time 20 --cacert " + dir_->path() + "/ca.pem " + args +
                                " https://127.0.0.1:" + std::to_string(server_->port) + path,
                            status);
    }
    // The input is a printf format inside single quotes: callers write \\r\\n for printf to turn
    // into line ends, and must avoid percent signs and single quotes. -quiet also keeps s_client
    // from quitting when its input ends, which happens before the answer arrives. Error messages
    // are merged into the result.
    std::string sClient(const std::string& args, const std::string& input, int* status) {
        return nettest::run("printf '" + input + "' | timeout 20 openssl s_client -quiet -CAfile " +
                                dir_->path() + "/ca.pem -connect 127.0.0.1:" +
                                std::to_string(server_->port) + " " + args + " 2>&1",
                            status);
    }

    static qbtest::TempDir* dir_;
    static qbtest::TempDir* other_;
    // Declared before the server that points to it, so it is destroyed after it.
    SchemeHandler handler_;
    std::unique_ptr<nettest::Server> server_;
    KTRef<IKTTCPServerClientFactory> ssl_;
};
qbtest::TempDir* TlsPort::dir_ = nullptr;
qbtest::TempDir* TlsPort::other_ = nullptr;

TEST_F(TlsPort, HandlersSeeThePeerCertificateOfTheirSession) {
    const std::string d = dir_->path(), o = other_->path();
    struct Case {
        std::string args, want;
    } cases[] = {
        {"", "has context, cert 0, verified 0"},
        {"--cert " + d + "/peer.pem --key " + d + "/peer.key",
         "has context, cert 1, verified 1, /CN=peer by /CN=Quillbox Test CA"},
        // Served all the same; only the handler learns the certificate failed.
        {"--cert " + o + "/stranger.pem --key " + o + "/stranger.key",
         "has context, cert 1, verified 0, /CN=stranger by /CN=Quillbox Test CA"},
    };
    for (const auto& c : cases) EXPECT_EQ(curl(c.args, nullptr, "/ctx"), c.want) << c.args;
    EXPECT_EQ(nettest::httpExchange(server_->port, "GET", "/ctx").body, std::to_string(ZR_ENOENT));
}

TEST_F(TlsPort, TlsAndPlainHttpShareThePort) {
    EXPECT_EQ(curl(""), "https 0");
    EXPECT_EQ(curl("--tlsv1.3"), "https 0");
    EXPECT_EQ(curl("--tlsv1.2 --tls-max 1.2"), "https 0");
    // A body of several TLS records, read by the handler past what the loop gathered.
    std::string body(50000, 'b');
    qbtest::writeFile(dir_->path() + "/body", body);
    // A TLS record carries at most 16384 bytes, so 50000 bytes need at least four, and the
    // handler's 4096-byte buffer needs at least 13 reads.
    EXPECT_EQ(curl("--data-binary @" + dir_->path() + "/body"), "https 50000");
    // Two requests on one session.
    int st = 0;
    // Only the second request asks for the connection to be closed. That keeps the session open
    // after the first answer and ends s_client before its time limit.
    std::string two = sClient("-verify_return_error",
                              "GET /a HTTP/1.1\\r\\nHost: h\\r\\n\\r\\n"
                              "GET /b HTTP/1.1\\r\\nHost: h\\r\\nConnection: close\\r\\n\\r\\n",
                              &st);
    size_t first = two.find("https 0");
    // This must stop the test: npos + 1 wraps to 0, and the next search would start from the
    // beginning again.
    ASSERT_NE(first, std::string::npos) << two;
    EXPECT_NE(two.find("https 0", first + 1), std::string::npos) << two;
    auto plain = nettest::httpExchange(server_->port, "GET", "/x");
    EXPECT_EQ(plain.status, 200);
    EXPECT_EQ(plain.body, "http 0");
}

TEST_F(TlsPort, ShutdownStopsNewTlsConnectionsOnly) {
    EXPECT_EQ(KTSSLServer__shutdown(ssl_.get()), 0);
    EXPECT_EQ(KTSSLServer__shutdown(ssl_.get()), 0);  // a second call does nothing
    // The plain HTTP factory is not a TLS server and is refused, so it goes on serving below.
    EXPECT_EQ(KTSSLServer__shutdown(server_->http), ZR_EINVAL);
    EXPECT_EQ(curl(""), "");
    EXPECT_EQ(nettest::httpExchange(server_->port, "GET", "/x").body, "http 0");
}

TEST_F(TlsPort, CleanTlsCloseFromThePeerClosesTheConnection) {
    // Sends a request, reads the answer, closes the session cleanly and reports whether the
    // server then ended the connection.
    const std::string script = dir_->path() + "/closer.py";
    // unwrap() ends the TLS session and gives back the plain socket, where an empty recv means
    // that the server closed too. TimeoutError is caught ahead of OSError, its base class; in the
    // other order a connection left open would be reported as closed.
    qbtest::writeFile(script, R"(import socket, ssl, sys
ctx = ssl.create_default_context(cafile=sys.argv[2])
raw = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
raw.settimeout(20)
s = ctx.wrap_socket(raw, server_hostname="127.0.0.1")
s.sendall(b"GET /x HTTP/1.1\r\nHost: h\r\n\r\n")
data = b""
while b"https 0" not in data:
    chunk = s.recv(4096)
    if not chunk:
        break
    data += chunk
try:
    closed = s.unwrap().recv(1) == b""
except TimeoutError:
    closed = False
except (ssl.SSLError, OSError):
    closed = True
print("served" if b"https 0" in data else "not served", "closed" if closed else "open")
)");
    // Capture starts before the client runs and covers all threads, because the server does not
    // log from the test's own thread.
    qbtest::LogCapture log(ZRLOG_VERBOSE, qbtest::LogCapture::kAllThreads);
    EXPECT_EQ(nettest::run("python3 " + script + " " + std::to_string(server_->port) + " " +
                           dir_->path() + "/ca.pem"),
              "served closed\n");
    // The script would also print "closed" for a connection that was simply cut; this line shows
    // that the close message itself was received.
    EXPECT_TRUE(log.saw("Received Close-Notify from Peer on socket [")) << log.text();
    EXPECT_EQ(curl(""), "https 0");  // the server goes on serving
}

TEST_F(TlsPort, OldProtocolVersionsAreRefused) {
    for (const char* v : {"-tls1", "-tls1_1"}) {
        int st = 0;
        // Security level 0 lets the client offer these versions at all. At a higher level openssl
        // may refuse them itself, and the test would say nothing about the server.
        std::string out = sClient(std::string(v) + " -cipher DEFAULT@SECLEVEL=0",
                                  "GET / HTTP/1.1\\r\\nHost: h\\r\\n\\r\\n", &st);
        EXPECT_EQ(out.find("https 0"), std::string::npos) << v << out;
    }
    EXPECT_EQ(curl(""), "https 0");  // the server goes on serving
}

TEST_F(TlsPort, StalledHandshakeHoldsNoThread) {
    // The start of a ClientHello record that announces more than is sent.
    int fd = nettest::connectTo(server_->port);
    ASSERT_GE(fd, 0);
    // The record header announces 0x0200 = 512 bytes, but only 6 follow its 5 header bytes. The
    // explicit length 11 is needed because the literal contains zero bytes, where a plain C string
    // would end.
    ASSERT_TRUE(
        nettest::sendAll(fd, std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)));
    // With the only pool thread free, both kinds of client are served meanwhile.
    EXPECT_EQ(curl(""), "https 0");
    EXPECT_EQ(nettest::httpExchange(server_->port, "GET", "/x").body, "http 0");
    // Closed only now, since closing earlier would end the stall that both exchanges have to get
    // past.
    close(fd);
}

TEST(TlsServer, MissingCertificateFilesFailCreation) {
    KTSSLServerSettings s;
    s.ssl_cert = "/nonexistent/cert.pem";
    s.ssl_key = "/nonexistent/key.pem";
    KTRef<IKTTCPServerClientFactory> f;
    EXPECT_EQ(KTSSLServer__new(f.put(), &s, nullptr), ZR_EINVAL);
    EXPECT_EQ(f.get(), nullptr);
}

KTRef<KTPropertiesPOSIX> tlsStore(const std::string& file, const std::string& text) {
    qbtest::writeFile(file, text);
    KTPropertiesPOSIX* raw = nullptr;
    // EXPECT and not ASSERT, because the latter returns without a value and cannot be used in this
    // function.
    EXPECT_EQ(KTPropertiesPOSIX__newForFile(&raw, file.c_str(), 0, nullptr), 0);
    return KTRef<KTPropertiesPOSIX>(raw);
}

// The server made from a property store: its certificate, key and client CA come from the
// store's entries, and files that cannot be read (the guessed defaults included) fail it.
TEST(TlsServer, NewFromPropertiesReadsTheFilesOfTheStore) {
    qbtest::TempDir dir;
    qbtest::makeTestCA(dir.path(), {{"node", "DNS:localhost,IP:127.0.0.1"}, {"peer", "DNS:peer"}});
    const std::string d = dir.path();
    SchemeHandler handler;
    nettest::ServerOptions o;
    o.threads = 1;
    nettest::Server server(&handler, "/", o);
    KTRef<KTPropertiesPOSIX> store = tlsStore(
        d + "/tls.conf", "ssl_cert=" + d + "/node.pem\nssl_key=" + d +
                             "/node.key\nssl_cafile=" + d + "/ca.pem\nalwaysgetcert=yes\n");
    KTRef<IKTTCPServerClientFactory> ssl;
    ASSERT_EQ(KTSSLServer__newFromProperties(ssl.put(), store.get(), server.http), 0);
    ASSERT_EQ(server.tcp->addFactory(ssl.get(), -1), 0);
    // One exchange proves all three files: curl accepts the server only with the right certificate
    // and key, and "verified 1" needs the client CA.
    EXPECT_EQ(nettest::run("curl -s --max-time 20 --cacert " + d + "/ca.pem --cert " + d +
                               "/peer.pem --key " + d + "/peer.key https://127.0.0.1:" +
                               std::to_string(server.port) + "/ctx",
                           nullptr),
              "has context, cert 1, verified 1, /CN=peer by /CN=Quillbox Test CA");

    struct Case {
        std::string text;
        const char* line;  // a log line the failure leaves
    } cases[] = {
        {"ssl_cert=" + d + "/none.pem\nssl_key=" + d + "/node.key\n",
         "Failed reading certificate file: "},
        {"ssl_chain=" + d + "/node.pem\nssl_key=" + d + "/none.key\n", "Failed reading key file: "},
        {"", "No ssl_chain or ssl_cert specified, guessing!"},
    };
    for (const Case& c : cases) {
        // A fresh capture for each case, so a line logged by one cannot satisfy the next.
        qbtest::LogCapture log(ZRLOG_DEBUG);
        KTRef<IKTTCPServerClientFactory> bad;
        // The temporary store lives until the end of the full expression, so it is still there
        // during the call.
        EXPECT_EQ(KTSSLServer__newFromProperties(bad.put(), tlsStore(d + "/bad.conf", c.text).get(),
                                                 nullptr),
                  ZR_EINVAL)
            << c.text;
        EXPECT_EQ(bad.get(), nullptr);
        EXPECT_TRUE(log.saw(c.line)) << c.text;
    }
    KTRef<IKTTCPServerClientFactory> none;
    EXPECT_EQ(KTSSLServer__newFromProperties(none.put(), nullptr, nullptr), ZR_EINVAL);
}

TEST(TlsServer, ProbeRecognisesClientHellos) {
    // A result of 0 means the bytes are taken as TLS. With 01 as the third byte, three bytes are
    // enough. With 03 there, the cases differ in the sixth byte, the handshake type: 01, a
    // ClientHello, is accepted and 02 is not. Lengths are given where the literal contains a zero
    // byte.
    struct Case {
        std::string bytes;
        int rc;
    } cases[] = {
        {"\x16\x03", ZR_EINVAL},              // too short to tell
        {std::string("\x16\x03\x01", 3), 0},  // record version ending in 1
        {std::string("\x16\x03\x03\x00\x10\x01", 6), 0},
        {std::string("\x16\x03\x03\x00\x10\x02", 6), ZR_EINVAL},
        {"GET / HTTP/1.1\r\n", ZR_EINVAL},
    };
    qbtest::TempDir dir;
    qbtest::makeTestCA(dir.path(), {{"n", "DNS:localhost"}});
    KTSSLServerSettings s;
    s.ssl_cert = dir.path() + "/n.pem";
    s.ssl_key = dir.path() + "/n.key";
    KTRef<IKTTCPServerClientFactory> f;
    // No HTTP server is passed: creation and probing work without one.
    ASSERT_EQ(KTSSLServer__new(f.put(), &s, nullptr), 0);
    EXPECT_STREQ(f->getName(), "SSL");
    for (const auto& c : cases)
        EXPECT_EQ(f->probe(c.bytes.data(), c.bytes.size()), c.rc) << c.bytes;
}

}  // namespace
