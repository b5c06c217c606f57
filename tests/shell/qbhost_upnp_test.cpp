// The real qbhost with the media server, inside a network namespace of the test's own (loopback
// only, so nothing reaches a real network): a folder whose settings switch the feature "upnp" on
// brings the server up when it is shared, binds the loopback interface, withdraws the device
// from it first and then announces it there with the engine's port; the device description
// answers a loopback peer with a UDN that stays the same when the program starts again; at the
// end the device is withdrawn and the interface unbound. The switch in the engine's settings
// file turns every share's server on, and a real control point on the same machine finds the
// engine by itself and browses and downloads through it.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <regex>
#include <string>

#include "runtime/zrcrypto_openssl.h"
#include "tests/media/upnp_testutil.h"
#include "tests/shell/qbhost_fixture.h"

namespace {

using qbhosttest::QbhostEngine;
namespace fs = std::filesystem;
using namespace upnptest;

const char kNetnsEnv[] = "QB_QBHOST_UPNP_NETNS";

std::string sha1Hex(const std::string& data) {
    uint8_t digest[20];
    zrcrypto__sha1(data.data(), data.size(), digest, sizeof digest);
    return qbtest::toHex(digest, sizeof digest);
}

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
        // The engine listens on the wildcard, which stands for loopback's address too: the
        // device is withdrawn there, then announced with the engine's port.
        const std::string location =
            "http://127.0.0.1:" + std::to_string(tcpPort(logStart)) + "/upnpms/dev";
        // Logged as the interface is bound; the announcements follow it, as soon as the server
        // gets the CPU to send them.
        std::vector<std::string> announced;
        EXPECT_TRUE(waitFor([&] {
            for (std::string& m : queued(group, true)) announced.push_back(std::move(m));
            return announced.size() >= 12;
        })) << log();
        EXPECT_EQ(announced.size(), 12u);
        for (size_t i = 0; i < announced.size(); ++i) {
            EXPECT_EQ(field(announced[i], "NTS"), i < 6 ? "ssdp:byebye" : "ssdp:alive");
            if (i >= 6) {
                EXPECT_EQ(field(announced[i], "LOCATION"), location);
            }
        }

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

TEST_F(QbhostMediaServer, EngineWideSwitchServesTheShareToALocalControlPoint) {
    passesInNamespace(
        kNetnsEnv, "QbhostMediaServer.DISABLED_EngineWideSwitchServesTheShareToALocalControlPoint");
}

TEST_F(QbhostMediaServer, DISABLED_EngineWideSwitchServesTheShareToALocalControlPoint) {
    if (!getenv(kNetnsEnv)) GTEST_SKIP() << "runs only inside its network namespace";
    if (!ready) GTEST_SKIP() << why;
    // The engine's settings file switches the feature on; the folder's own settings say nothing.
    const std::string settings = dir_ / "config/quillbox/SOFTWARE/Quillbox/ktcore.key";
    qbtest::writeFile(settings, qbtest::readFile(settings) + "upnpms.mode=1\n");
    std::string song;
    for (int i = 0; i < 30000; ++i) song += char((i * 7919) % 251);
    fs::create_directories(dir_ / "shared/Music");
    qbtest::writeFile(dir_ / "shared/Music/song.mp3", song);
    const int group = ssdpSocket("0.0.0.0", true);
    startAndShare();
    ASSERT_TRUE(waitFor([&] {
        for (const std::string& m : queued(group, true))
            if (field(m, "NTS") == "ssdp:alive") return true;
        return false;
    })) << log();
    EXPECT_NE(log().find("Activating UPnP Feature on service ["), std::string::npos);
    const int port = tcpPort(0);
    ASSERT_NE(port, 0) << log();

    // The control point finds the engine by itself; the song is listed once the share's scan
    // has recorded it, so the walk is tried until then (bounded).
    std::map<std::string, std::string> seen;
    std::vector<std::string> lines;
    // The bound only keeps a broken engine from holding the test (each walk may wait a minute).
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    for (int i = 0; seen["sha1"].empty() && std::chrono::steady_clock::now() < giveUp; ++i) {
        if (i > 0) usleep(500000);
        lines = qbtest::runPython(qbtest::readFile(QB_UPNP_CONTROL_POINT), "discover\n");
        seen.clear();
        for (auto& line : lines) {
            size_t eq = line.find('=');
            if (eq != std::string::npos) seen[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    EXPECT_EQ(seen["location"], "http://127.0.0.1:" + std::to_string(port) + "/upnpms/dev");
    EXPECT_EQ(seen["path"], "Local Drives/Shared/Music/song.mp3");
    EXPECT_EQ(seen["sha1"], sha1Hex(song));
    EXPECT_EQ(lines.empty() ? "" : lines.back(), "END");
    kill(pid_, SIGTERM);
    EXPECT_EQ(wait(), 0) << output();
    close(group);
}

}  // namespace
