/*
 * Fetches the TCP server's diagnostic page over HTTP and checks its text. One TCP server plays
 * both parts: it carries the HTTP server that answers under /wvdiag/ and is itself the subject of
 * the page. A factory with markup in its name and a connection left unrecognised supply the
 * entries worth checking.
 */
#include "net/kttcpdiag.h"

#include <gtest/gtest.h>

#include <string>

#include "net/ktdiag.h"
#include "runtime/zrerror.h"
#include "tests/net/http_exchange.h"

namespace {

// Carries the same token as diagauth in the test; the request sent without it ends in 401.
const std::string kTcpAuth = "Authorization: Basic dGNwOmRpYWc=";

// A protocol that never matches, with markup in its name.
class OddFactory : public KTObjImpl<IKTTCPServerClientFactory> {
  public:
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ) return KTObj__answer(this, out);
        return ZR_ENOENT;
    }
    const char* getName() override { return "<odd&proto>"; }
    // Refusing every input keeps this factory from being chosen, so the create methods below only
    // have to fail.
    int probe(const char*, size_t) override { return ZR_EINVAL; }
    int createClientFromBuffer(IKTTCPServerClient**, IKTTCPServer*, zrsocket_t, IKTStream*, char*,
                               size_t, size_t) override {
        return ZR_EUNSUPP;
    }
    int createClient(IKTTCPServerClient**, IKTTCPServer*, zrsocket_t, const zrsockaddr_s*,
                     int) override {
        return ZR_EUNSUPP;
    }
};

TEST(TcpServerPage, ListenersFactoriesAndClientsEscaped) {
    nettest::Server server(nullptr, "/");
    KTDiagSettings s;
    s.diagauth = "dGNwOmRpYWc=";
    ASSERT_EQ(KTDiag__bindHTTPServer(server.http, "/wvdiag/", &s, nullptr), 0);
    KTRef<OddFactory> odd(new OddFactory);
    ASSERT_EQ(server.tcp->addFactory(odd.get(), 0), 0);
    KTRef<IKTDiagWebUI> page;
    ASSERT_EQ(KTTCPDiag__new(page.put(), server.tcp), 0);
    EXPECT_STREQ(page->getName(), "TEST");
    ASSERT_EQ(KTDiag__registerWebUI(page.get()), 0);

    // A connection that has sent too little to be recognised.
    int idle = nettest::connectTo(server.port);
    ASSERT_GE(idle, 0);
    ASSERT_TRUE(nettest::sendAll(idle, "GE"));
    std::string body;
    // The server may not have taken in the idle connection by the first fetch, so up to 50 are
    // made; the checks below read the last body.
    for (int i = 0; i < 50 && body.find("UNPROBPED") == std::string::npos; ++i)
        body = nettest::httpExchange(server.port, "GET", "/wvdiag/TEST", {kTcpAuth}).body;
    std::string port = std::to_string(server.port);
    // The factory's name must arrive with its angle brackets and ampersand escaped, while the
    // page's own bold tags stay markup.
    for (const std::string& expected :
         {std::string("Current Configuration"), std::string("Client Details"),
          "127.0.0.1:" + port + " (", std::string("&lt;odd&amp;proto&gt;"), std::string(" of 64"),
          std::string("<b>Client Address</b>"), std::string("UNPROBPED"), std::string(">http<")})
        EXPECT_NE(body.find(expected), std::string::npos) << expected << "\n" << body;
    EXPECT_EQ(body.find("<odd"), std::string::npos);
    // Without the credential nothing is shown.
    EXPECT_EQ(nettest::httpExchange(server.port, "GET", "/wvdiag/TEST").status, 401);
    close(idle);
    EXPECT_EQ(KTDiag__unregisterWebUI(page.get()), 0);
    server.tcp->removeFactory(odd.get());
    KTDiag__shutdown(server.http);
}

}  // namespace
