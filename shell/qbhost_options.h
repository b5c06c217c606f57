// qbhost_options: qbhost's command line: the option table, the texts of the version options, and
//   the per-user socket through which a second start reaches the running instance.
// Threads: the UI thread at start-up; the socket calls block briefly on a local connection.
// Ownership: the options hold copies of their texts; the UI socket belongs to its creator.
// Errors: qbhost_postCommand 0 delivered, -3 (ZR_ENOENT) no running instance listens, or the
//   socket's code; the UI socket's calls answer the socket layer's codes.
// Why a socket beside the lock: the lock only says that an instance runs; the socket is how a
//   second start hands it "open" (114) or "quit" (118), one line each.
#pragma once

#include <string>

#include "runtime/zrsocket.h"

#define QBHOST_VERSION "1.2.0.6"
#define QBHOST_ENGINE_BUILD "WIN32 RARAZUV - 4.5.5.26"
#define QBHOST_ENGINE_VERSION "4.5.5.26"
#define QBHOST_BUILD_DATE "Feb 11 2015 15:07:09"
#define QBHOST_UI_PIPE "qbhost-ui"
#define QBHOST_LOCK_NAME "ktcore.lock"

enum {
    QBHOST_EXIT_ANOTHER_INSTANCE = 123,
};

// The option that ends the program, when one was given (the first one decides).
enum QBHostAction {
    QBHOST_RUN = 0,
    QBHOST_VERSION_LONG,       // --version
    QBHOST_VERSION_SHORT,      // --ver
    QBHOST_SHUTDOWN,           // --shutdown
    QBHOST_RUN_NONELEVATED,    // --runnonelevated
    QBHOST_UNREGISTER_DEVICE,  // --unregisterDevice
};

struct QBHostOptions {
    QBHostAction action = QBHOST_RUN;
    bool startHidden = false;
    std::string uipath;      // --uipath <url>
    std::string signinpath;  // --signinpath <url>
};

// Reads argv[1..]: only arguments that begin with "--" are options, other arguments and unknown
// options are skipped; --uipath and --signinpath take the next argument (ignored as the last).
QBHostOptions qbhost_parseOptions(int argc, const char* const* argv);
// What --version and --ver print on standard output.
std::string qbhost_versionText(QBHostAction action);

// Connects to the running instance's socket and sends the command (a tray menu id of
// shell/qbhost_ui.h). 0 or -3 (ZR_ENOENT).
int qbhost_postCommand(int command);
// The running instance's side: binds the socket (0600 in the 0700 runtime folder). The socket
// or ZRSOCKET_INVALID (logged).
zrsocket_t qbhost_listenCommands();
// Reads one command from an accepted connection (waits at most ms). The command
// (QBHOST_MENU_OPEN or QBHOST_MENU_SHUTDOWN), or a negative code for anything else.
int qbhost_readCommand(zrsocket_t connection, int ms);
// Closes the listening socket and removes its file.
void qbhost_closeCommands(zrsocket_t socket);
