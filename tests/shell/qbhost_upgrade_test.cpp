// The upgrade check against the cloud double: what is asked, which answers give an upgrade URL
// (only http and https), and what the user is told.
#include "shell/qbhost_upgrade.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/shell/cloudcontrol.h"

namespace {

TEST(QbhostUpgrade, OperatingSystemTextTable) {
    // Sets only the version numbers and marks them as available; every other field keeps its
    // default, so each case below changes just what it is about.
    auto v = [](unsigned major, unsigned minor) {
        QBHostOSVersion o;
        o.available = true;
        o.major = major;
        o.minor = minor;
        return o;
    };
    QBHostOSVersion win7 = v(6, 1);
    win7.productType = 48;
    QBHostOSVersion server2008 = v(6, 0);
    server2008.workstation = false;
    server2008.productType = 8;
    QBHostOSVersion vistaOdd = v(6, 0);
    // A product type without a text of its own leaves the bare system name, "VISTA".
    vistaOdd.productType = 5;
    QBHostOSVersion xpHome = v(5, 1);
    xpHome.personalSuite = true;
    QBHostOSVersion xp64 = v(5, 2);
    xp64.x64Processor = true;
    QBHostOSVersion r2 = v(5, 2);
    // Version 5.2 is shared by several systems, told apart by flags. With this flag and x64 both
    // set the answer is "SERVER2003R2", so the second release must be tested before x64; x64 alone
    // gives "XP64", and no flag at all gives "SERVER2003".
    r2.secondServerRelease = true;
    r2.x64Processor = true;
    QBHostOSVersion home = v(5, 2);
    home.homeServerSuite = true;
    home.workstation = false;
    struct Case {
        QBHostOSVersion version;
        const char* text;
    } cases[] = {
        {QBHostOSVersion(), "UNKNOWN"},
        {win7, "WINDOWS7 PRO"},
        {server2008, "SERVER2008 DATACENTER"},
        {vistaOdd, "VISTA"},
        {v(6, 2), ""},
        {v(5, 0), "WINDOWS2000"},
        {xpHome, "XP HOME"},
        {v(5, 1), "XP PRO"},
        {xp64, "XP64"},
        {r2, "SERVER2003R2"},
        {home, "HOMESERVER"},
        {v(5, 2), "SERVER2003"},
        {v(10, 0), ""},
    };
    // Two kinds of not knowing are kept apart: a version that could not be read is "UNKNOWN",
    // while one that was read but has no name, such as 6.2 or 10.0, gives an empty text.
    for (const Case& c : cases)
        EXPECT_EQ(qbhost_osVersionText(c.version), c.text)
            << c.version.major << "." << c.version.minor;
}

struct Seen {
    std::vector<std::pair<int, std::string>> notes;
};
// A null URL is kept as an empty string, since building a std::string from null is undefined.
void note(void* arg, int what, const char* url) {
    static_cast<Seen*>(arg)->notes.push_back({what, url ? url : ""});
}

// A refused URL counts as no upgrade: it is not kept, and the user hears of it only after asking.
// A found upgrade is reported even when nobody asked. The scheme may be in capitals, and the URL
// is kept as it was sent.
TEST(QbhostUpgrade, AnswersOfTheCheck) {
    qbtest::ShellCloud cloud;
    struct Case {
        const char* table;  // the checkUpgrade entry
        bool asked;
        const char* url;  // the kept upgrade URL
        int note;         // 0: none
    } cases[] = {
        {R"({"answer": {"upgurl": "https://dl.example.org/qb.deb"}})", false,
         "https://dl.example.org/qb.deb", QBHOST_UPGRADE_FOUND},
        {R"({"answer": {"upgurl": "HTTP://dl.example.org/x"}})", false, "HTTP://dl.example.org/x",
         QBHOST_UPGRADE_FOUND},
        {R"({"answer": {"upgurl": "file:///etc/passwd"}})", false, "", 0},
        {R"({"answer": {"upgurl": "javascript:alert"}})", true, "", QBHOST_UPGRADE_NONE_ASKED},
        {R"({"answer": {"upgurl": "/usr/bin/xterm"}})", false, "", 0},
        {R"({"answer": {"upgurl": "http://"}})", false, "", 0},
        {R"({"answer": {}})", true, "", QBHOST_UPGRADE_NONE_ASKED},
        {R"({"answer": {}})", false, "", 0},
        {R"({"fault": {"errorCode": "602", "errorDescription": "Not implemented"}})", true, "",
         QBHOST_UPGRADE_NONE_ASKED},
    };
    for (const Case& c : cases) {
        // One cloud double serves all cases, so the answer is set anew before each check.
        cloud.request("POST", "/__control/table",
                      std::string(R"({"checkUpgrade": )") + c.table + "}");
        QBHostUpgradeSettings settings;
        settings.upgradeurl = cloud.url("/svc/xconnect");
        // Declared before the upgrade object, so that it is destroyed after it and the callback's
        // argument stays valid throughout.
        Seen seen;
        QBHostUpgrade upgrade(settings, note, &seen);
        // A check asked for by the user runs on its own thread and must be joined before the
        // results are read; runCheck does its work in the calling thread.
        if (c.asked) {
            ASSERT_EQ(upgrade.askedByUser(), 0);
            upgrade.join();
        } else {
            upgrade.runCheck();
        }
        EXPECT_EQ(upgrade.upgradeURL(), c.url) << c.table;
        if (c.note == 0) {
            EXPECT_TRUE(seen.notes.empty()) << c.table;
        } else {
            ASSERT_EQ(seen.notes.size(), 1u) << c.table;
            EXPECT_EQ(seen.notes[0].first, c.note) << c.table;
        }
        // With no URL kept there is nothing to open, and the call answers -3.
        if (!*c.url) {
            EXPECT_EQ(upgrade.openUpgradeURL(), -3) << c.table;
        }
    }
    // The calls add up over the loop, so this looks at the first one. Its "UNKNOWN" system and
    // empty nid come from settings that were left at their defaults.
    EXPECT_EQ(cloud.query("stats", "[c['args'] for c in s['calls']][0]"),
              "{'product': 'quillbox', 'sku': 'QBPC1', 'hwversion': 'WIN', 'swversion': "
              "'1.2.0.6', 'osversion': 'UNKNOWN', 'fsversion': '0.0', 'nid': ''}");
}

TEST(QbhostUpgrade, FoundUrlStopsTheTimer) {
    qbtest::ShellCloud cloud;
    cloud.request("POST", "/__control/table",
                  R"({"checkUpgrade": {"answer": {"upgurl": "https://dl.example.org/n"}}})");
    QBHostUpgradeSettings settings;
    settings.upgradeurl = cloud.url("/svc/xconnect");
    // The callback may be null; the URL is then kept without a note to anyone.
    QBHostUpgrade upgrade(settings, nullptr, nullptr);
    // The timer starts a check and returns the wait until its next run. Once a URL is known it
    // returns -1 and asks nothing more, which is why the double has seen just one call at the end.
    EXPECT_EQ(upgrade.onTimer(), QBHOST_UPGRADE_PERIOD_MS);
    upgrade.join();
    EXPECT_EQ(upgrade.onTimer(), -1);
    EXPECT_EQ(cloud.query("stats", "len(s['calls'])"), "1");
}

TEST(QbhostUpgrade, WebUrlRule) {
    for (const char* ok : {"http://a", "https://a.b/c?d", "HTTPS://x:8080/"})
        EXPECT_TRUE(qbhost_isWebURL(ok)) << ok;
    for (const char* bad : {"", "ftp://a", "file:///x", "http:/a", "https://", "http:///x",
                            "http://a b", "data:text/html,x", "http://a\n"})
        EXPECT_FALSE(qbhost_isWebURL(bad)) << bad;
}

}  // namespace
