/*
 * Checks the engine's diagnostics page from outside and the hooks that give fixed answers. The
 * page test binds the diagnostics to a live server, adds TLS to the same listener, registers the
 * page and sends one query both ways, so any difference comes from the transport. The page is
 * registered apart from the server, so it has to be unregistered on its own, which the test does
 * while the server still answers. The hooks are called directly, with no server.
 */
#include "client/ktcore/ktcore_diag.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "net/ktdiag.h"
#include "net/ktsslserver.h"
#include "tests/net/http_exchange.h"
#include "tests/support/logcapture.h"
#include "tests/support/nethelp.h"
#include "tests/support/testca.h"
#include "tests/support/testutil.h"

namespace {

// The token must equal `settings.diagauth` below, or the requests would not be let in.
const char kAuth[] = "Authorization: Basic YmdxOmRpYWc=";

// The page over plain HTTP and over TLS on one port: only TLS shows the command form, and a
// command given in the query comes back escaped and is never run.
TEST(KTCoreDiagPage, OnlyOverTlsCommandEchoedEscapedNeverRun) {
    qbtest::TempDir ca;
    // curl checks the certificate against the host in the URL, so it has to name 127.0.0.1.
    qbtest::makeTestCA(ca.path(), {{"node", "DNS:localhost,IP:127.0.0.1"}});
    nettest::Server server{nullptr, "/"};
    KTDiagSettings settings;
    settings.diagauth = "YmdxOmRpYWc=";
    ASSERT_EQ(KTDiag__bindHTTPServer(server.http, "/wvdiag/", &settings, nullptr), 0);
    KTSSLServerSettings tls;
    tls.ssl_chain = ca / "node.pem";
    tls.ssl_key = ca / "node.key";
    KTRef<IKTTCPServerClientFactory> ssl;
    ASSERT_EQ(KTSSLServer__new(ssl.put(), &tls, server.http), 0);
    // From here one port answers both plain HTTP and TLS.
    ASSERT_EQ(server.tcp->addFactory(ssl.get(), -1), 0);
    KTCoreDiag__register();

    // Decoded, the command is `<script>x</script>;touch` and this path, so the file would appear
    // if a shell ever got it.
    const std::string marker = ca / "ran";
    const std::string query =
        "?action=command&command=%3Cscript%3Ex%3C%2Fscript%3E%3Btouch%20" + marker;
    std::string plain =
        nettest::httpExchange(server.port, "GET", "/wvdiag/KTCore" + query, {kAuth}).body;
    EXPECT_NE(plain.find("KTCore Diagnostics"), std::string::npos);
    EXPECT_NE(plain.find("Diagnostics only available over HTTPS"), std::string::npos);
    EXPECT_EQ(plain.find("Execute Command"), std::string::npos);
    // Over plain HTTP not even the text of the command may come back.
    EXPECT_EQ(plain.find("touch"), std::string::npos);

    // The server answers off this thread while the test waits for curl, so every thread is
    // captured. Starting here keeps the plain request out of the count below.
    qbtest::LogCapture log(ZRLOG_ERROR, qbtest::LogCapture::kAllThreads);
    // The URL is in single quotes because the shell would otherwise split it at "&".
    std::string secure = nettest::run(
        "curl -s --max-time 20 --cacert " + ca / "ca.pem" + " -H '" + kAuth +
        "' 'https://127.0.0.1:" + std::to_string(server.port) + "/wvdiag/KTCore" + query + "'");
    EXPECT_EQ(secure.find("only available over HTTPS"), std::string::npos);
    EXPECT_NE(secure.find("Execute Command"), std::string::npos);
    EXPECT_NE(secure.find("<b>&gt;&gt;&gt;</b> &lt;script&gt;x&lt;/script&gt;;touch " + marker),
              std::string::npos)
        << secure;
    EXPECT_EQ(secure.find("<script>"), std::string::npos);
    log.stop();
    int popen = 0;
    // Whole lines are compared, tag and newline included; the one request over TLS logs this line
    // three times.
    for (const std::string& line : log.lines())
        popen += line == "KTCORE/1/IMPLEMENT POPEN/PCLOSE ON WINDOWS!!!\n";
    EXPECT_EQ(popen, 3);
    EXPECT_NE(access(marker.c_str(), F_OK), 0);

    // Without action=command the section stays empty.
    std::string bare = nettest::run("curl -s --max-time 20 --cacert " + ca / "ca.pem" + " -H '" +
                                    kAuth + "' https://127.0.0.1:" + std::to_string(server.port) +
                                    "/wvdiag/KTCore?command=x");
    EXPECT_NE(bare.find("KTCore Diagnostics"), std::string::npos);
    EXPECT_EQ(bare.find("Execute Command"), std::string::npos);
    EXPECT_EQ(bare.find("&gt;&gt;&gt;"), std::string::npos);

    // The page must be gone while the server and its diagnostics are still up.
    EXPECT_EQ(KTCoreDiag__unregister(), 0);
    EXPECT_EQ(nettest::httpExchange(server.port, "GET", "/wvdiag/KTCore", {kAuth})
                  .body.find("KTCore Diagnostics"),
              std::string::npos);
    KTDiag__shutdown(server.http);
}

TEST(KTCoreHooks, FixedAnswers) {
    EXPECT_EQ(KTCore__beginConfigWrite(), 0);
    EXPECT_EQ(KTCore__endConfigWrite(), 0);
    // A made-up non-null pointer, never followed: it shows that the failing call sets its result
    // to null.
    IKTObj* manager = reinterpret_cast<IKTObj*>(1);
    EXPECT_EQ(KTCoreNetMgr__new(&manager, nullptr, nullptr, nullptr, nullptr), ZR_EUNSUPP);
    EXPECT_EQ(manager, nullptr);
    qbtest::LogCapture log(ZRLOG_WARNING);
    EXPECT_EQ(KTCore__rescanHotPlug(), 0);
    // Comparing the whole list also proves that nothing else was logged at this level.
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"KTCORE/2/NOT Rescanning hotplug devices...\n"});
    // Starting and stopping succeed, so a caller can run it like a working one, while sinks and
    // eject report that they are not implemented.
    KTRef<KTHotPlugNOOP> hotplug;
    ASSERT_EQ(KTHotPlugNOOP__new(hotplug.put()), 0);
    EXPECT_EQ(hotplug->getifc(KTTYPE_IID_IKTOBJ, nullptr), ZR_ENOENT);
    EXPECT_EQ(hotplug->start(), 0);
    EXPECT_EQ(hotplug->addSink(nullptr), ZR_ENOTIMPL);
    EXPECT_EQ(hotplug->removeSink(nullptr), ZR_ENOTIMPL);
    EXPECT_EQ(hotplug->stop(), 0);
    EXPECT_EQ(hotplug->eject("sdb", 0), ZR_ENOTIMPL);
}

}  // namespace
