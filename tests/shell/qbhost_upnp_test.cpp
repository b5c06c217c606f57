// The real qbhost with the media server, inside a network namespace of the test's own (loopback
// only, so nothing reaches a real network): a folder whose settings switch the feature "upnp" on
// brings the server up when it is shared, binds the loopback interface and withdraws the device
// from it first; the device description answers a loopback peer with a UDN that stays the same
// when the program starts again; at the end the device is withdrawn and the interface unbound.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "tests/media/upnp_testutil.h"
#include "tests/shell/qbhost_fixture.h"

namespace {

using qbhosttest::QbhostEngine;
using namespace upnptest;

const char kNetnsEnv[] = "QB_QBHOST_UPNP_NETNS";

// Made before the engine fixture's cloud double, which must reach loopback from its start.
struct NamespaceLoopback {
    NamespaceLoopback() {
        if (getenv(kNetnsEnv)) ready = prepareNamespace(&why);
    }
    bool ready = false;
    std::string why;
};

class QbhostMediaServer : protected NamespaceLoopback, public QbhostEngine {
  protected:
    // The engine's TCP port from its log after `from`, 0 before it is bound.
    int tcpPort(size_t from) {
        std::smatch m;
        const std::string text = log().substr(from);
        if (!std::regex_search(text, m, std::regex("Bound TCP socket on 0\\.0\\.0\\.0:(\\d+)")))
            return 0;
        return std::stoi(m[1]);
    }
    // One run of the program: shares the folder (a later run finds it shared already), reads the
    // description, stops with SIGTERM. The UDN of the description.
    std::string runOnce(int group, bool share) {
        const size_t logStart = log().size();
        if (share)
            startAndShare();
        else
            start();
        EXPECT_TRUE(waitFor([&] {
            return log().find("Activating UPnP Feature on service [", logStart) !=
                       std::string::npos &&
                   log().find("<BOUND>", logStart) != std::string::npos && tcpPort(logStart) != 0;
        })) << log();
        // Loopback's address has no listener of its own (the engine listens on the wildcard),
        // so the device is withdrawn there and not announced alive.
        auto announced = queued(group, true);
        EXPECT_EQ(announced.size(), 6u);
        for (auto& m : announced) EXPECT_EQ(field(m, "NTS"), "ssdp:byebye") << m;

        Reply dev = httpExchange(tcpPort(logStart), request("GET", "/upnpms/dev"));
        EXPECT_EQ(dev.status, 200) << dev.body;
        std::smatch m;
        std::string udn;
        if (std::regex_search(dev.body, m, std::regex("<UDN>uuid:([0-9a-f-]{36})</UDN>")))
            udn = m[1];
        EXPECT_NE(udn, "") << dev.body;

        kill(pid_, SIGTERM);
        EXPECT_EQ(wait(), 0) << output();
        auto withdrawn = queued(group, true);
        EXPECT_EQ(withdrawn.size(), 6u);
        for (auto& w : withdrawn) EXPECT_EQ(field(w, "NTS"), "ssdp:byebye") << w;
        EXPECT_NE(log().find("<UNBOUND>", logStart), std::string::npos) << log();
        return udn;
    }
};

TEST_F(QbhostMediaServer, SharedFolderBringsTheServerUpWithAStableUDN) {
    passesInNamespace(kNetnsEnv,
                      "QbhostMediaServer.DISABLED_SharedFolderBringsTheServerUpWithAStableUDN");
}

TEST_F(QbhostMediaServer, DISABLED_SharedFolderBringsTheServerUpWithAStableUDN) {
    if (!getenv(kNetnsEnv)) GTEST_SKIP() << "runs only inside its network namespace";
    if (!ready) GTEST_SKIP() << why;
    // The folder's own settings file switches the feature on.
    qbtest::writeFile(dir_ / "shared/.xjid", "upnpms.mode=1\n");
    int group = ssdpSocket("0.0.0.0", true);
    const std::string first = runOnce(group, true);
    const std::string second = runOnce(group, false);
    EXPECT_EQ(first, second);
    close(group);
}

}  // namespace
