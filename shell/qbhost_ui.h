// qbhost_ui: what the desktop windows show, without the toolkit: the string table (ids 201-214),
//   the tray menu's items and states, the web UI's language folder and page URLs, and which
//   pages may reach the script bridge.
// Threads: pure functions; any thread.
// Ownership: answers are values.
// Errors: none; unknown ids answer an empty text.
// Why a model apart from the toolkit: the tray host may be missing or invisible on a desktop, so
//   the texts and states are decided (and tested) here and the toolkit layer only draws them.
#pragma once

#include <string>
#include <vector>

// The tray menu's command ids. A second start hands the running instance one of them over the
// UI socket (open or shutdown) and the instance runs it as if it were chosen from the menu, so
// the socket's numbers are these ids and must stay as they are.
enum QBHostCommand {
    QBHOST_MENU_STATE = 111,
    QBHOST_MENU_USER = 112,
    QBHOST_MENU_VERSION = 113,
    QBHOST_MENU_OPEN = 114,
    QBHOST_MENU_WEBACCESS = 115,
    QBHOST_MENU_HELP = 116,
    QBHOST_MENU_UPGRADE = 117,
    QBHOST_MENU_SHUTDOWN = 118,
};

// The text of a string id (201 to 214) in a web UI language folder ("" English), or "" for an
// id the table lacks.
const char* qbhost_string(int id, const std::string& language = std::string());

struct QBHostMenuItem {
    int id = 0;  // 0: a separator
    std::string text;
    bool enabled = true;
    bool isDefault = false;
};

struct QBHostTrayFacts {
    int state = 0;  // QBSERVER_STARTING ... QBSERVER_FIREWALLED, 4 error, other: unknown
    bool signedIn = false;
    std::string screenName;
    bool upgradeKnown = false;
    std::string language;  // the web UI's language folder, "" for English
};

// The tray menu, in order, for the given facts.
std::vector<QBHostMenuItem> qbhost_trayMenu(const QBHostTrayFacts& facts);

// The web UI's language folder for a Windows locale id ("" for a language without one).
std::string qbhost_languageFolder(unsigned lcid);
// The URL of a page ("preferences.html", "signin.html") in the folder; the override when given.
std::string qbhost_pageURL(const std::string& override, const std::string& folder,
                           const char* page);
// Whether a page at url may see the bridge: our own resources ("res:"), or the origin of an
// explicitly given page URL (scheme, host and port equal).
bool qbhost_isBridgeOrigin(const char* url, const std::string& givenPage);
