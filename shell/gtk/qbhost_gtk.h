// qbhost_gtk: the desktop layer of qbhost (log tag "QBSERVER"): the main (preferences) and
//   sign-in windows with their web views, the "res" scheme that serves the carried web UI and
//   answers the script bridge, the tray icon and its menu, and the desktop notifications.
// Threads: everything runs on the UI thread (the one that called qbhost_desktopOpen); other
//   threads reach it only through qbhost_desktopShow and qbhost_desktopUpgrade, which post.
// Ownership: the desktop borrows the wrapper, the stores and the upgrade check until
//   qbhost_desktopClose.
// Errors: qbhost_desktopOpen answers null when no display can be opened (the caller stays
//   headless).
// Built as the module of shell/qbhost_desktop.h: the program reaches these calls only through
//   the table qbhost_desktopCalls answers, and the module calls back only into the parts of the
//   program that shell/qbhost_desktop.dynlist exports.
// Why the bridge rides on the "res" scheme: a page's synchronous request to its own origin is
//   the one way a page waits for the program's answer, and no other origin can read it.
#pragma once

#include "shell/qbhost_desktop.h"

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
// The module's entry (looked up by name, QBHOST_DESKTOP_ENTRY): the table of the calls above.
extern "C" const QBHostDesktopCalls* qbhost_desktopCalls();
