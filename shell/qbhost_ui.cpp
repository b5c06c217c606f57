/*
 * Turns engine state, locale ids and URLs into what the desktop windows show, without touching a
 * window. Numbered texts come from one row of the per-folder string table, and the tray menu reads
 * the same row, so its entries stay in one language. The folder worked out from a locale id is the
 * key for both the texts and the page URLs. The bridge check compares origins to decide which page
 * may script the shell.
 */
#include "shell/qbhost_ui.h"

#include <strings.h>

#include <cstring>

#include "shell/qbhost_options.h"
#include "shell/qbhost_strings.h"

namespace {

const char* stateText(int state, const std::string& language) {
    static const int kIds[] = {205, 206, 207, 208, 209};
    if (state < 0 || state > 4) return "(NULL)";
    return qbhost_string(kIds[state], language);
}

// "scheme://host[:port]" of a URL, lower-cased scheme and host; "" when it has no host.
std::string originOf(const char* url) {
    const char* sep = strstr(url, "://");
    if (!sep || sep == url) return "";
    const char* host = sep + 3;
    size_t hostLength = strcspn(host, "/?#\\");
    if (hostLength == 0) return "";
    std::string origin(url, host + hostLength);
    for (char& c : origin)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return origin;
}

}  // namespace

const char* qbhost_string(int id, const std::string& language) {
    // The product SKU sent with the upgrade check is the same in every language.
    if (id == 214) return "QBPC1";
    // The row holds twelve texts: 201 reads index 0, 212 reads index 11, and 213 answers the empty
    // text.
    if (id < 201 || id > 212) return "";
    return qbhost_texts(language).strings[id - 201];
}

std::vector<QBHostMenuItem> qbhost_trayMenu(const QBHostTrayFacts& facts) {
    const QBHostTexts& texts = qbhost_texts(facts.language);
    std::vector<QBHostMenuItem> items;
    auto add = [&items](int id, std::string itemText, bool enabled) {
        QBHostMenuItem item;
        item.id = id;
        item.text = id == 0 ? std::string() : std::move(itemText);
        item.enabled = enabled;
        items.push_back(item);
    };
    add(QBHOST_MENU_STATE, qbhost_fill(texts.menu[0], {stateText(facts.state, facts.language)}),
        false);
    // Without both a sign-in and a name, the first value is empty and text 204 fills the second.
    bool named = facts.signedIn && !facts.screenName.empty();
    add(QBHOST_MENU_USER,
        qbhost_fill(texts.menu[1], {named ? facts.screenName : std::string(),
                                    named ? "" : qbhost_string(204, facts.language)}),
        false);
    add(QBHOST_MENU_VERSION, qbhost_fill(texts.menu[2], {QBHOST_VERSION}), false);
    add(0, "", true);
    add(QBHOST_MENU_OPEN, texts.menu[3], true);
    items.back().isDefault = true;
    add(QBHOST_MENU_WEBACCESS, texts.menu[4], facts.signedIn);
    add(QBHOST_MENU_HELP, texts.menu[5], facts.signedIn);
    add(QBHOST_MENU_UPGRADE,
        facts.upgradeKnown ? qbhost_string(203, facts.language) : texts.menu[6], true);
    add(0, "", true);
    add(QBHOST_MENU_SHUTDOWN, texts.menu[7], true);
    return items;
}

std::string qbhost_languageFolder(unsigned lcid) {
    // The low 10 bits are the language and the next 6 its regional variant: 0x0416 splits into
    // 0x16 and 1, which gives pt_BR.
    unsigned primary = lcid & 0x3ff, sub = (lcid >> 10) & 0x3f;
    switch (primary) {
        case 0x04:
            return sub == 1 ? "zh_TW" : "zh";
        case 0x07:
            return "de";
        case 0x0a:
            return sub >= 2 && sub <= 21 ? "es_US" : "es";
        case 0x0c:
            return sub == 3 ? "fr_CA" : "fr";
        case 0x10:
            return "it";
        case 0x11:
            return "ja";
        case 0x12:
            return "ko";
        case 0x13:
            return "nl";
        case 0x15:
            return "pl";
        case 0x16:
            return sub == 1 ? "pt_BR" : "pt";
        case 0x19:
            return "ru";
        case 0x1f:
            return "tr";
        default:
            return "";
    }
}

// The pages load their scripts and styles by relative names, which only "/" separates in a URL
// of our own scheme: the folder is joined with "/".
std::string qbhost_pageURL(const std::string& override, const std::string& folder,
                           const char* page) {
    if (!override.empty()) return override;
    std::string url = "res://qbhost.exe/ui/";
    if (!folder.empty()) url += folder + "/";
    url += page;
    // Only a built URL is cut to 255 characters; an override has already been returned whole.
    return url.substr(0, 255);
}

bool qbhost_isBridgeOrigin(const char* url, const std::string& givenPage) {
    if (!url) return false;
    if (strncasecmp(url, "res:", 4) == 0) return true;
    if (givenPage.empty()) return false;
    std::string origin = originOf(givenPage.c_str());
    // An empty origin must fail here, or two URLs without a host would compare equal.
    return !origin.empty() && origin == originOf(url);
}
