// qbhost_desktop: the boundary between qbhost and its desktop layer (shell/gtk/), which is a
//   module of its own ("qbhost_desktop.so" beside the program) mapped only when a display is
//   there: what the program hands the layer, the calls the layer answers, and the loader.
// Threads: qbhost_loadDesktop on the main thread before the engine starts; the calls as
//   shell/gtk/qbhost_gtk.h says.
// Ownership: the table is the module's and lives as long as the process (a module is never
//   unmapped); the setup's pointers are borrowed as qbhost_gtk.h says.
// Errors: qbhost_loadDesktop 0 with the table, else -20 (ZR_ENOFILE) no module beside the
//   program (a headless build), -6 (ZR_EINVAL) a module that does not load or was built for
//   another program (the reason is logged), -3 (ZR_ENOENT) a module without the entry.
// Why a module: the toolkit and the web view pull in some hundred and thirty shared libraries;
//   linked into the program they were mapped and relocated on every start, doubling a headless
//   engine's resident memory for windows it never shows.
#pragma once

#include <cstddef>
#include <string>

#include "runtime/zrsocket.h"
#include "shell/qbhost_options.h"

class KTProperties;
class QBServerKTCore;
class QBHostUpgrade;
struct QBHostDesktop;

#define QBHOST_DESKTOP_MODULE "qbhost_desktop.so"
#define QBHOST_DESKTOP_ENTRY "qbhost_desktopCalls"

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

// The module's calls (shell/gtk/qbhost_gtk.h says what each does). The first three fields let
// the loader refuse a module left from another version, whose structures may differ from ours.
struct QBHostDesktopCalls {
    const char* version = nullptr;  // QBHOST_VERSION of the module
    size_t setupSize = 0;           // sizeof(QBHostDesktopSetup) in the module
    size_t callsSize = 0;           // sizeof(QBHostDesktopCalls) in the module
    QBHostDesktop* (*open)(const QBHostDesktopSetup& setup) = nullptr;
    void (*show)(void* desktop, int what) = nullptr;
    int (*run)(QBHostDesktop* desktop, QBHostUpgrade* upgrade, int firstCheckMs) = nullptr;
    void (*upgrade)(void* desktop, int what, const char* url) = nullptr;
    void (*close)(QBHostDesktop* desktop) = nullptr;
};
// Maps the desktop module found in `folder` (the program's own) and answers its table in *out
// (null after a failure). Requires: a display is there (the caller checked).
int qbhost_loadDesktop(const std::string& folder, const QBHostDesktopCalls** out);
