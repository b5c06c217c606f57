// qbhost_gtk: the desktop layer of qbhost (log tag "QBSERVER"): the main (preferences) and
//   sign-in windows with their web views, the "res" scheme that serves the carried web UI and
//   answers the script bridge, the tray icon and its menu, and the desktop notifications.
// Threads: everything runs on the UI thread (the one that called qbhost_desktopOpen); other
//   threads reach it only through qbhost_desktopShow and qbhost_desktopUpgrade, which post.
// Ownership: the desktop borrows the wrapper, the stores and the upgrade check until
//   qbhost_desktopClose.
// Errors: qbhost_desktopOpen answers null when no display can be opened (the caller stays
//   headless).
// Why the bridge rides on the "res" scheme: a page's synchronous request to its own origin is
//   the one way a page waits for the program's answer, and no other origin can read it.
#pragma once

#include <string>

#include "runtime/zrsocket.h"
#include "shell/qbhost_options.h"

class KTProperties;
class QBServerKTCore;
class QBHostUpgrade;
struct QBHostDesktop;

struct QBHostDesktopSetup {
    QBHostOptions options;
    std::string language;   // the web UI's language folder, "" for the top folder
    std::string testUIDir;  // files served before the carried ones (tests), "" for none
    KTProperties* store = nullptr;
    KTProperties* machine = nullptr;
    QBServerKTCore* core = nullptr;
    zrsocket_t commands = ZRSOCKET_INVALID;  // the other instances' socket (may be invalid)
    zrsocket_t wake = ZRSOCKET_INVALID;      // readable when the program should look at quit
    // Answers true with the exit code when the program should end (a quit signal, the engine's
    // end).
    bool (*shouldQuit)(int* code) = nullptr;
};

// Opens the display and creates the windows and the tray icon; null without a display.
QBHostDesktop* qbhost_desktopOpen(const QBHostDesktopSetup& setup);
// The engine wrapper's UI callback (any thread): shows preferences (1) or sign-in (2).
void qbhost_desktopShow(void* desktop, int what);
// Runs the UI loop until the quit, with the upgrade check's first timer after firstCheckMs: the
// exit code.
int qbhost_desktopRun(QBHostDesktop* desktop, QBHostUpgrade* upgrade, int firstCheckMs);
// The upgrade check's notification (any thread).
void qbhost_desktopUpgrade(void* desktop, int what, const char* url);
// Removes the tray icon and the windows.
void qbhost_desktopClose(QBHostDesktop* desktop);
