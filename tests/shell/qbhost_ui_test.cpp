// What the desktop shows, decided without the toolkit: the tray menu's texts and states for each
// engine state and sign-in, the web UI's language folder per locale, the page URLs, and which
// pages may reach the script bridge.
#include "shell/qbhost_ui.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <string>

#include "shell/qbhost_strings.h"

namespace qbui_test {

// Returns a pointer into the caller's vector, so it holds only until that vector is changed or
// reassigned; the tests use it within one expression. The callers dereference it unchecked and so
// ask only for ids the menu has. Separators share id 0, so a search for 0 would give just the
// first of them.
const QBHostMenuItem* item(const std::vector<QBHostMenuItem>& menu, int id) {
    for (const QBHostMenuItem& i : menu)
        if (i.id == id) return &i;
    return nullptr;
}

TEST(TrayMenu, ItemsInOrderWithSeparators) {
    std::vector<QBHostMenuItem> menu = qbhost_trayMenu(QBHostTrayFacts());
    // An id of 0 is a separator: the menu has ten entries, eight items in three groups. The size
    // is asserted before the loop, because a longer menu would make it read past the end of this
    // array.
    const int order[] = {111, 112, 113, 0, 114, 115, 116, 117, 0, 118};
    ASSERT_EQ(menu.size(), std::size(order));
    for (size_t i = 0; i < menu.size(); ++i) EXPECT_EQ(menu[i].id, order[i]) << i;
    EXPECT_EQ(item(menu, 113)->text, "Version: 1.2.0.6");
    EXPECT_EQ(item(menu, 114)->text, "Open Quillbox PC...");
    EXPECT_TRUE(item(menu, 114)->isDefault);
    EXPECT_EQ(item(menu, 118)->text, "Shutdown Quillbox PC...");
    // The state, user and version lines only inform, so they stay grayed whatever the facts say.
    for (int grayed : {111, 112, 113}) EXPECT_FALSE(item(menu, grayed)->enabled) << grayed;
}

// The rows separate facts that are easily confused. State 1 has a screen name but no sign-in and
// still reads "Unregistered"; state 3 is signed in with an empty name, which reads "Unregistered"
// too but leaves the user items enabled. State 7 has no text of its own and gives "(NULL)" instead
// of failing.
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
        // Fresh facts for each case keep one row's values out of the next; the language is left at
        // its default, which gives the English texts.
        QBHostTrayFacts facts;
        facts.state = c.state;
        facts.signedIn = c.signedIn;
        facts.screenName = c.screenName;
        facts.upgradeKnown = c.upgrade;
        std::vector<QBHostMenuItem> menu = qbhost_trayMenu(facts);
        EXPECT_EQ(item(menu, 111)->text, c.stateText) << c.state;
        EXPECT_EQ(item(menu, 112)->text, c.userText) << c.state;
        EXPECT_EQ(item(menu, 117)->text, c.upgradeText) << c.state;
        // Items 115 and 116 follow the sign-in alone, not the engine state: they are enabled even
        // in the error state 4.
        EXPECT_EQ(item(menu, 115)->enabled, c.userItemsEnabled) << c.state;
        EXPECT_EQ(item(menu, 116)->enabled, c.userItemsEnabled) << c.state;
    }
}

TEST(Strings, TableAndUnknownIds) {
    EXPECT_STREQ(qbhost_string(202), "Quillbox PC Update Available");
    EXPECT_STREQ(qbhost_string(210), "Select folder to add to your Quillbox account");
    EXPECT_STREQ(qbhost_string(214), "QBPC1");
    // An id without a text gives an empty string and not null, so a caller can use the result as a
    // C string without a check.
    EXPECT_STREQ(qbhost_string(213), "");
    EXPECT_STREQ(qbhost_string(0), "");
}

// Counts the "%" conversions of a text: a translation must take the values the English text
// takes, and a "%" of its own would be a value slot the code never fills.
int conversions(const char* text) {
    int n = 0;
    // The step past each hit is what ends the search: "%s of %s" counts 2, and a text without "%"
    // counts 0. A doubled "%%" would count as 2 as well.
    for (const char* p = text; (p = strchr(p, '%')) != nullptr; ++p) ++n;
    return n;
}

TEST(Strings, EveryLanguageHasEveryTextWithTheEnglishSlots) {
    size_t count = 0;
    const QBHostTexts* all = qbhost_allTexts(&count);
    ASSERT_EQ(count, 16u);  // with fr_CA speaking French: the web UI's 17 languages
    for (size_t row = 0; row < count; ++row) {
        const QBHostTexts& texts = all[row];
        for (int id = 201; id <= 212; ++id) {
            // The text is fetched by folder name instead of read from the row, so the lookup is
            // tested together with the table.
            const char* text = qbhost_string(id, texts.folder);
            EXPECT_GT(strlen(text), 0u) << texts.folder << " " << id;
            // These twelve texts take no values at all, so even a single "%" in a translation is
            // an error.
            EXPECT_EQ(conversions(text), 0) << texts.folder << " " << id;
            // Row 0 is the English one and is compared with itself, so it is exempt. Id 209 is
            // exempt in every language, because a correct translation of it may be spelled as in
            // English.
            EXPECT_TRUE(row == 0 || strcmp(text, qbhost_string(id)) != 0 || id == 209)
                << texts.folder << " " << id << " left in English";
        }
        // Menu texts may take values, so each is held to the count of its English counterpart in
        // row 0 and not to zero.
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(conversions(texts.menu[i]), conversions(all[0].menu[i]))
                << texts.folder << " menu " << i;
        EXPECT_STREQ(qbhost_string(214, texts.folder), "QBPC1") << texts.folder;
    }
}

// The lookup ignores case ("DE" finds "de") and prefers an exact folder, so "pt_BR" and "pt"
// differ. Without a row of its own a folder falls back to the part before the underscore: "fr_CA"
// gives the French text. "_de" has nothing before the underscore, so like "xx" and the empty
// folder it ends at English.
TEST(Strings, LanguageLookupFallsBackToTheLanguageThenEnglish) {
    struct Case {
        const char* folder;
        int id;
        const char* text;
    } cases[] = {
        {"de", 207, "Läuft"},
        {"DE", 207, "Läuft"},
        {"fr_CA", 209, "Erreur"},
        {"pt_BR", 204, "Não registrado"},
        {"pt", 204, "Não registado"},
        {"es_US", 210, "Seleccione la carpeta que desea agregar a su cuenta de Quillbox"},
        {"zh_TW", 209, "錯誤"},
        {"xx", 207, "Running"},
        {"_de", 207, "Running"},
        {"", 207, "Running"},
    };
    for (const Case& c : cases) EXPECT_STREQ(qbhost_string(c.id, c.folder), c.text) << c.folder;
}

TEST(TrayMenu, TranslatedMenuFillsItsValues) {
    QBHostTrayFacts facts;
    facts.state = 2;
    facts.signedIn = true;
    facts.screenName = "Ann %s";  // a name is a value, never a format
    facts.upgradeKnown = true;
    facts.language = "de";
    std::vector<QBHostMenuItem> menu = qbhost_trayMenu(facts);
    EXPECT_EQ(item(menu, 111)->text, "Quillbox PC Läuft");
    EXPECT_EQ(item(menu, 112)->text, "Registriert für: Ann %s");
    EXPECT_EQ(item(menu, 113)->text, "Version: 1.2.0.6");
    EXPECT_EQ(item(menu, 114)->text, "Quillbox PC öffnen...");
    EXPECT_EQ(item(menu, 117)->text, "Update jetzt herunterladen");
    // The name and the known upgrade stay set from above, so the Japanese "unregistered" text
    // shows that the missing sign-in alone hides the name.
    facts.signedIn = false;
    facts.language = "ja";
    menu = qbhost_trayMenu(facts);
    EXPECT_EQ(item(menu, 112)->text, "登録ユーザー: 未登録");
    EXPECT_EQ(item(menu, 118)->text, "Quillbox PC を終了...");
}

// A Windows locale id holds the primary language in its low 10 bits and the sublanguage above
// them. For example 0x540a is language 0x0a with sublanguage 0x15 and gives "es_US", while 0x580a
// is the same language with sublanguage 0x16 and gives plain "es". English, languages without a
// folder and 0 all give the empty folder.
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
    // A given URL replaces the whole address: neither the language folder nor the page name is
    // added to it.
    EXPECT_EQ(qbhost_pageURL("http://127.0.0.1:8080/p.html", "de", "signin.html"),
              "http://127.0.0.1:8080/p.html");
    // Uncut, this URL would have 20 + 300 + 1 + 11 = 332 characters; the result is limited to 255.
    EXPECT_EQ(qbhost_pageURL("", std::string(300, 'x'), "signin.html").size(), 255u);
}

// Scheme, host and port must all match the given URL, while the path may differ. The
// ".evil.example" row begins with the very text of the given origin, so a plain prefix comparison
// would wrongly accept it. With nothing given, only the program's own res: pages pass, whatever
// the case of the scheme.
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
    // The null URL is printed as a word, because a null char pointer must not be streamed.
    for (const Case& c : cases)
        EXPECT_EQ(qbhost_isBridgeOrigin(c.url, c.given), c.allowed) << (c.url ? c.url : "null");
}

}  // namespace qbui_test
