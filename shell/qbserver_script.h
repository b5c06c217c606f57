// qbserver_script: the script bridge of the web UI (log tag "SCRIPT"): the methods of
//   window.external.qbsrv (and window.xxj) as the pages call them, run against the engine
//   wrapper and the user's property store; and the script a page gets at its start to reach them
//   through synchronous requests.
// Threads: the UI thread (the toolkit layer calls invoke from its request handler).
// Ownership: the wrapper, the stores and the host's callbacks are borrowed for the bridge's life.
// Errors: invoke answers 0 or the page-visible failure code: 0x80020006 (no such method, or a
//   method registered without support), 0x8002000E (wrong number of arguments).
// Why synchronous requests: the pages call the bridge as plain functions and use the answer at
//   once; a request that the toolkit layer answers before the page goes on keeps that contract.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class KTProperties;
class QBServerKTCore;

enum : uint32_t {
    QBSCRIPT_MEMBERNOTFOUND = 0x80020006,
    QBSCRIPT_BADPARAMCOUNT = 0x8002000E,
};

// What the bridge needs from the desktop besides the engine wrapper.
struct QBServerScriptHost {
    KTProperties* store = nullptr;    // the user's store
    KTProperties* machine = nullptr;  // the installer's values (read-only), may be null
    std::string language;             // the web UI's language folder, "" for English
    void* arg = nullptr;
    // Opens an http or https URL in the user's browser (the bridge refuses other schemes).
    int (*openURL)(void* arg, const char* url) = nullptr;
    // The user's standard folder of a kind ("music", "pictures", "videos", "documents",
    // "desktop"): its path, or "" when the user has none.
    std::string (*userFolder)(void* arg, const char* kind) = nullptr;
    // The folder picker titled `title`: 0 with the chosen path, else cancelled.
    int (*chooseFolder)(void* arg, const char* title, std::string* path) = nullptr;
};

class QBServerScript {
  public:
    QBServerScript(QBServerKTCore* core, const QBServerScriptHost& host)
        : core_(core), host_(host) {}

    // Runs the method with the page's arguments (already texts); *json gets the answer as JSON
    // (null, a string, a number, a boolean, an object or an array of objects). 0 or a failure
    // code (*json then untouched).
    uint32_t invoke(const std::string& name, const std::vector<std::string>& args,
                    std::string* json);

  private:
    QBServerKTCore* core_;
    QBServerScriptHost host_;
};

// The bridge's method names, in the order the pages see them.
const std::vector<std::string>& QBServerScript__methods();
// The arguments of a bridge request's query ("a=<text>&a=<text>", percent-encoded; "" none).
// 0, or -6 (ZR_EINVAL) for a malformed query.
int QBServerScript__parseQuery(const std::string& query, std::vector<std::string>* args);
// The body of a bridge answer: {"v":<json>} after 0, else {"e":"0x8002000e"}.
std::string QBServerScript__answer(uint32_t code, const std::string& json);
// The script run at the start of every page: on our own "res" pages and on pages of the given
// origins ("http://host:port") only, it defines window.external.qbsrv and window.xxj, whose
// methods request "<base>/<method>?<query>" synchronously.
std::string QBServerScript__pageScript(const std::vector<std::string>& origins,
                                       const std::string& base);
