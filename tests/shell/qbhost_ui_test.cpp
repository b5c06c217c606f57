// What the desktop shows, decided without the toolkit: the tray menu's texts and states for each
// engine state and sign-in, the web UI's language folder per locale, the page URLs, and which
// pages may reach the script bridge.
#include "shell/qbhost_ui.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>

namespace qbui_test {

const QBHostMenuItem* item(const std::vector<QBHostMenuItem>& menu, int id) {
    for (const QBHostMenuItem& i : menu)
        if (i.id == id) return &i;
    return nullptr;
}

TEST(TrayMenu, ItemsInOrderWithSeparators) {
    std::vector<QBHostMenuItem> menu = qbhost_trayMenu(QBHostTrayFacts());
    const int order[] = {111, 112, 113, 0, 114, 115, 116, 117, 0, 118};
    ASSERT_EQ(menu.size(), std::size(order));
    for (size_t i = 0; i < menu.size(); ++i) EXPECT_EQ(menu[i].id, order[i]) << i;
    EXPECT_EQ(item(menu, 113)->text, "Version: 1.2.0.6");
    EXPECT_EQ(item(menu, 114)->text, "Open Quillbox PC...");
    EXPECT_TRUE(item(menu, 114)->isDefault);
    EXPECT_EQ(item(menu, 118)->text, "Shutdown Quillbox PC...");
    for (int grayed : {111, 112, 113}) EXPECT_FALSE(item(menu, grayed)->enabled) << grayed;
}

TEST(TrayMenu, StateUserAndUpgradeTexts) {
    struct Case {
        int state;
        bool signedIn;
        const char* screenName;
        bool upgrade;
        const char* stateText;
        const char* userText;
        const char* upgradeText;
        bool userItemsEnabled;
    } cases[] = {
        {0, false, "", false, "Quillbox PC Starting Up...", "Registered To: Unregistered",
         "Check for update...", false},
        {1, false, "Ann", false, "Quillbox PC Connecting...", "Registered To: Unregistered",
         "Check for update...", false},
        {2, true, "Ann", true, "Quillbox PC Running", "Registered To: Ann", "Download update now",
         true},
        {3, true, "", false, "Quillbox PC Firewalled", "Registered To: Unregistered",
         "Check for update...", true},
        {4, true, "Ann", false, "Quillbox PC Error", "Registered To: Ann", "Check for update...",
         true},
        {7, false, "", false, "Quillbox PC (NULL)", "Registered To: Unregistered",
         "Check for update...", false},
    };
    for (const Case& c : cases) {
        QBHostTrayFacts facts;
        facts.state = c.state;
        facts.signedIn = c.signedIn;
        facts.screenName = c.screenName;
        facts.upgradeKnown = c.upgrade;
        std::vector<QBHostMenuItem> menu = qbhost_trayMenu(facts);
        EXPECT_EQ(item(menu, 111)->text, c.stateText) << c.state;
        EXPECT_EQ(item(menu, 112)->text, c.userText) << c.state;
        EXPECT_EQ(item(menu, 117)->text, c.upgradeText) << c.state;
        EXPECT_EQ(item(menu, 115)->enabled, c.userItemsEnabled) << c.state;
        EXPECT_EQ(item(menu, 116)->enabled, c.userItemsEnabled) << c.state;
    }
}

TEST(Strings, TableAndUnknownIds) {
    EXPECT_STREQ(qbhost_string(202), "Quillbox PC Update Available");
    EXPECT_STREQ(qbhost_string(210), "Select folder to add to your Quillbox account");
    EXPECT_STREQ(qbhost_string(214), "QBPC1");
    EXPECT_STREQ(qbhost_string(213), "");
    EXPECT_STREQ(qbhost_string(0), "");
}

TEST(LanguageFolder, PrimaryAndSubLanguage) {
    struct Case {
        unsigned lcid;
        const char* folder;
    } cases[] = {
        {0x404, "zh_TW"},  {0x804, "zh"},  {0x407, "de"}, {0x40a, "es"},    {0x80a, "es_US"},
        {0x540a, "es_US"}, {0x580a, "es"}, {0x40c, "fr"}, {0xc0c, "fr_CA"}, {0x410, "it"},
        {0x411, "ja"},     {0x412, "ko"},  {0x413, "nl"}, {0x415, "pl"},    {0x416, "pt_BR"},
        {0x816, "pt"},     {0x419, "ru"},  {0x41f, "tr"}, {0x409, ""},      {0x41d, ""},
        {0, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(qbhost_languageFolder(c.lcid), c.folder) << c.lcid;
}

TEST(PageURL, FolderOverrideAndLength) {
    EXPECT_EQ(qbhost_pageURL("", "", "signin.html"), "res://qbhost.exe/ui/signin.html");
    EXPECT_EQ(qbhost_pageURL("", "pt_BR", "preferences.html"),
              "res://qbhost.exe/ui/pt_BR/preferences.html");
    EXPECT_EQ(qbhost_pageURL("http://127.0.0.1:8080/p.html", "de", "signin.html"),
              "http://127.0.0.1:8080/p.html");
    EXPECT_EQ(qbhost_pageURL("", std::string(300, 'x'), "signin.html").size(), 255u);
}

TEST(BridgeOrigin, OwnPagesAndTheGivenOriginOnly) {
    struct Case {
        const char* url;
        const char* given;
        bool allowed;
    } cases[] = {
        {"res://qbhost.exe/ui/signin.html", "", true},
        {"RES://qbhost.exe/ui/de/preferences.html", "", true},
        {"http://127.0.0.1:8080/page.html", "", false},
        {"http://127.0.0.1:8080/other.html", "http://127.0.0.1:8080/page.html", true},
        {"http://127.0.0.1:8081/page.html", "http://127.0.0.1:8080/page.html", false},
        {"https://127.0.0.1:8080/page.html", "http://127.0.0.1:8080/page.html", false},
        {"http://127.0.0.1:8080.evil.example/", "http://127.0.0.1:8080/page.html", false},
        {"file:///etc/passwd", "", false},
        {"about:blank", "", false},
        {nullptr, "", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(qbhost_isBridgeOrigin(c.url, c.given), c.allowed) << (c.url ? c.url : "null");
}

}  // namespace qbui_test
