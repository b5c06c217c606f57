#include "shell/qbhost_ui.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "shell/qbhost_options.h"

namespace {

struct StringRow {
    int id;
    const char* text;
};

const StringRow kStrings[] = {
    {201, "A new version of Quillbox PC is available. Please click here to download the update."},
    {202, "Quillbox PC Update Available"},
    {203, "Download update now"},
    {204, "Unregistered"},
    {205, "Starting Up..."},
    {206, "Connecting..."},
    {207, "Running"},
    {208, "Firewalled"},
    {209, "Error"},
    {210, "Select folder to add to your Quillbox account"},
    {211, "No Update Currently Available."},
    {212, "Quillbox PC Update"},
    {214, "QBPC1"},
};

const char* stateText(int state) {
    static const int kIds[] = {205, 206, 207, 208, 209};
    if (state < 0 || state > 4) return "(NULL)";
    return qbhost_string(kIds[state]);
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

const char* qbhost_string(int id) {
    for (const StringRow& row : kStrings)
        if (row.id == id) return row.text;
    return "";
}

std::vector<QBHostMenuItem> qbhost_trayMenu(const QBHostTrayFacts& facts) {
    char text[512];
    std::vector<QBHostMenuItem> items;
    auto add = [&items](int id, std::string itemText, bool enabled) {
        QBHostMenuItem item;
        item.id = id;
        item.text = std::move(itemText);
        item.enabled = enabled;
        items.push_back(item);
    };
    snprintf(text, sizeof text, "Quillbox PC %s", stateText(facts.state));
    add(QBHOST_MENU_STATE, text, false);
    bool named = facts.signedIn && !facts.screenName.empty();
    snprintf(text, sizeof text, "Registered To: %s%s", named ? facts.screenName.c_str() : "",
             named ? "" : qbhost_string(204));
    add(QBHOST_MENU_USER, text, false);
    snprintf(text, sizeof text, "Version: %s", QBHOST_VERSION);
    add(QBHOST_MENU_VERSION, text, false);
    add(0, "", true);
    add(QBHOST_MENU_OPEN, "Open Quillbox PC...", true);
    items.back().isDefault = true;
    add(QBHOST_MENU_WEBACCESS, "Web access...", facts.signedIn);
    add(QBHOST_MENU_HELP, "Help...", facts.signedIn);
    add(QBHOST_MENU_UPGRADE, facts.upgradeKnown ? qbhost_string(203) : "Check for update...", true);
    add(0, "", true);
    add(QBHOST_MENU_SHUTDOWN, "Shutdown Quillbox PC...", true);
    return items;
}

std::string qbhost_languageFolder(unsigned lcid) {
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
    return url.substr(0, 255);
}

bool qbhost_isBridgeOrigin(const char* url, const std::string& givenPage) {
    if (!url) return false;
    if (strncasecmp(url, "res:", 4) == 0) return true;
    if (givenPage.empty()) return false;
    std::string origin = originOf(givenPage.c_str());
    return !origin.empty() && origin == originOf(url);
}
