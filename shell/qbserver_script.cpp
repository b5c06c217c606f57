/*
 * Serves calls that web pages make to the bridge object. The generated page script gives the page
 * one function per entry of the method table, and each call becomes a synchronous request. Parsing
 * turns the request's query back into argument texts, invoke checks them against the same table
 * and runs the work on the engine wrapper, the property stores or the host's callbacks, and the
 * answer step wraps the result as the JSON the page script unpacks. A change to the encoding on
 * one side must be matched on the other.
 */
#include "shell/qbserver_script.h"

#include <cstdio>
#include <cstring>

#include "core/ktiter.h"
#include "core/ktproperties.h"
#include "core/ktrpcencoding.h"
#include "runtime/zrerror.h"
#include "runtime/zrhttputil.h"
#include "runtime/zrlog.h"
#include "shell/qbhost_options.h"
#include "shell/qbhost_ui.h"
#include "shell/qbhost_upgrade.h"
#include "shell/qbserver_ktcore.h"

namespace {

const char* const kTag = "SCRIPT";

// Negative, so it can never equal a real argument count.
enum Arity { ANY = -1 };

struct Method {
    const char* name;
    int arguments;  // ANY: not supported (answers "no such member")
};

// The registration order the pages see.
const Method kMethods[] = {
    {"log", 1},
    {"brlog", ANY},
    {"loginUser", 1},
    {"logoutUser", 0},
    {"getVersion", 0},
    {"getValtoken", 0},
    {"getServiceURL", 0},
    {"getUserProperty", 1},
    {"setUserProperty", 2},
    {"openBrowserWindowAt", 1},
    {"addRemoteAccessFromSource", 1},
    {"getRemoteAccessInfo", 0},
    {"setRemoteAccessEnabled", 1},
    {"listRemoteAccessServices", 0},
    {"removeRemoteAccessService", 1},
    {"doAddRemoteAccessServiceDialog", 0},
    {"getSoftwareOrigin", ANY},
};

// Reads the text as a C string, so anything after an embedded NUL is dropped.
std::string jsonString(const std::string& text) {
    std::string out;
    KTRPCJSON__writeString(&out, text.c_str());
    return out;
}

// "ui." + name; the name at most 60 bytes.
std::string userKey(const std::string& name) {
    // The prefix keeps page-chosen names apart from the store's own keys: a page asking for
    // "valtoken" reaches "ui.valtoken". Names that agree in their first 60 bytes share one key.
    return "ui." + name.substr(0, 60);
}

// Last component of a path, ignoring trailing slashes: for "/srv/music/" end is 9 and start is 4,
// giving the 5 characters "music". A path that is empty or all slashes comes back unchanged.
std::string baseName(const std::string& path) {
    size_t end = path.find_last_not_of('/');
    if (end == std::string::npos) return path;
    size_t start = path.find_last_of('/', end);
    // Without a slash start is npos, and the unsigned end - npos wraps to end + 1, the whole
    // name's length.
    return path.substr(start == std::string::npos ? 0 : start + 1, end - start);
}

// The user's standard folder of a source: "folder:music" and the four others.
const char* folderKind(const std::string& source) {
    static const char* const kSources[][2] = {
        {"folder:music", "music"},     {"folder:photos", "pictures"},
        {"folder:movies", "videos"},   {"folder:documents", "documents"},
        {"folder:desktop", "desktop"},
    };
    for (const auto& row : kSources)
        if (source == row[0]) return row[1];
    // An unknown source makes addRemoteAccessFromSource share nothing.
    return nullptr;
}

}  // namespace

// Looks up the name, checks the argument count, then dispatches. The returned code covers only
// those two checks: when the engine or a store refuses the work, the call still returns 0 and at
// most the JSON answer shows it.
uint32_t QBServerScript::invoke(const std::string& name, const std::vector<std::string>& args,
                                std::string* json) {
    const Method* method = nullptr;
    for (const Method& m : kMethods)
        if (name == m.name) method = &m;
    if (!method || method->arguments == ANY) {
        zrlog__print(kTag, ZRLOG_ERROR,
                     "Invoke Unsupported '%s' [0x1 - METHOD ] (%d args) (0 named args) -> %p\n",
                     name.c_str(), static_cast<int>(args.size()), static_cast<void*>(json));
        return QBSCRIPT_MEMBERNOTFOUND;
    }
    // Logs the number of arguments but not their values; loginUser's argument is the valtoken.
    zrlog__print(kTag, 19, "Invoke [0x1 - METHOD ] (%d args) (0 named args) -> %p\n",
                 static_cast<int>(args.size()), static_cast<void*>(json));
    // The exact match is what lets setUserProperty below read args[1] without a check of its own.
    if (static_cast<int>(args.size()) != method->arguments) return QBSCRIPT_BADPARAMCOUNT;

    // Stays "null" for methods without a result and for lookups that find nothing.
    std::string answer = "null";
    const std::string arg0 = args.empty() ? "" : args[0];
    char value[512];
    if (name == "log") {
        zrlog__print(kTag, ZRLOG_INFO, "%s\n", arg0.c_str());
    } else if (name == "loginUser") {
        if (host_.store) host_.store->setString("valtoken", arg0.c_str());
        // Sign-in continues on its own thread, so the page's null answer does not mean the user is
        // signed in.
        core_->startLoginThread(arg0.c_str());
    } else if (name == "logoutUser") {
        if (host_.store) host_.store->setString("valtoken", nullptr);
        core_->logout();
        answer = "\"\"";
    } else if (name == "getVersion") {
        std::string token;
        // The token only serves as a test: the version is given while the wrapper holds a
        // valtoken, otherwise null.
        if (core_->getValtoken(&token) == 0) answer = jsonString(QBHOST_VERSION);
    } else if (name == "getValtoken") {
        // Reads the user's store, whereas getVersion asks the wrapper.
        if (host_.store && host_.store->getString("valtoken", value, sizeof value) >= 0)
            answer = jsonString(value);
    } else if (name == "getServiceURL") {
        if (!core_->getServiceURL().empty()) answer = jsonString(core_->getServiceURL());
    } else if (name == "getUserProperty") {
        // "softwareorigin" is read from the machine store under its bare name. Setting it through
        // setUserProperty writes "ui.softwareorigin" to the user's store, which this lookup does
        // not read.
        KTProperties* store = arg0 == "softwareorigin" ? host_.machine : host_.store;
        std::string key = arg0 == "softwareorigin" ? arg0 : userKey(arg0);
        if (store && store->getString(key.c_str(), value, sizeof value) >= 0)
            answer = jsonString(value);
    } else if (name == "setUserProperty") {
        if (host_.store)
            host_.store->setString(userKey(arg0).c_str(), args[1].substr(0, 511).c_str());
    } else if (name == "openBrowserWindowAt") {
        if (!qbhost_isWebURL(arg0.c_str()))
            zrlog__print(kTag, ZRLOG_WARNING, "Not opening a URL that is not http or https\n");
        else if (host_.openURL)
            host_.openURL(host_.arg, arg0.c_str());
    } else if (name == "addRemoteAccessFromSource") {
        const char* kind = folderKind(arg0);
        // An unknown source is dropped here, so the host callback never receives a null kind.
        std::string path = kind && host_.userFolder ? host_.userFolder(host_.arg, kind) : "";
        if (!path.empty()) core_->addService(path.c_str(), baseName(path).substr(0, 259).c_str());
    } else if (name == "getRemoteAccessInfo") {
        std::string id;
        // With no device id, no service node and no registration yet, the answer is
        // {"deviceid":null,"enabled":false,"running":true,"registrationstatus":-1}.
        answer = "{\"deviceid\":";
        answer += core_->getDeviceId(&id) == 0 ? jsonString(id) : "null";
        answer += core_->isEnabled() ? ",\"enabled\":true" : ",\"enabled\":false";
        answer += ",\"running\":true,\"registrationstatus\":" +
                  std::to_string(core_->getRegistrationStatus()) + "}";
    } else if (name == "setRemoteAccessEnabled") {
        // Any nonzero number is passed on as 1.
        core_->setEnabled(static_cast<int>(zrstrtoul(arg0.c_str(), nullptr, 0)) != 0);
    } else if (name == "listRemoteAccessServices") {
        KTRef<IKTIter> services;
        if (core_->listServices(services.put()) == 0) {
            // Cleared only after success, so a failed listing still answers null.
            answer.clear();
            KTRPCJSON__writeObject(&answer, services.get());
        }
    } else if (name == "removeRemoteAccessService") {
        core_->removeService(arg0.c_str());
    } else if (name == "doAddRemoteAccessServiceDialog") {
        // Also the answer when there is no folder picker or the share could not be added, so the
        // page cannot tell these from a cancel.
        int result = ZR_ECANCELED;
        std::string path;
        if (host_.chooseFolder &&
            host_.chooseFolder(host_.arg, qbhost_string(210, host_.language), &path) == 0) {
            std::string folderName = baseName(path);
            zrlog__print(kTag, ZRLOG_INFO, "User chose '%s' @ '%s'\n", folderName.c_str(),
                         path.c_str());
            if (core_->addService(path.c_str(), folderName.c_str()) == 0) result = 0;
        }
        answer = std::to_string(result);
    }
    *json = answer;
    return 0;
}

const std::vector<std::string>& QBServerScript__methods() {
    // Built once on the first call; the returned reference stays valid afterwards. Unsupported
    // methods are listed too, so pages see them as functions that fail when called.
    static const std::vector<std::string> kNames = [] {
        std::vector<std::string> names;
        for (const Method& m : kMethods) names.push_back(m.name);
        return names;
    }();
    return kNames;
}

// Splits at '&' before decoding, so an encoded "%26" stays inside its argument: "a=x%26y&a=" gives
// "x&y" and "". An empty query gives no arguments, while "a=" gives one empty one. After a failure
// args may hold the arguments parsed so far.
int QBServerScript__parseQuery(const std::string& query, std::vector<std::string>* args) {
    args->clear();
    size_t at = 0;
    while (at < query.size()) {
        size_t end = query.find('&', at);
        if (end == std::string::npos) end = query.size();
        // Also rejects an empty part between two '&', though a single trailing '&' is accepted
        // because the loop has ended by then.
        if (query.compare(at, 2, "a=") != 0) return ZR_EINVAL;
        std::string encoded = query.substr(at + 2, end - at - 2);
        // Percent-decoding never lengthens a text, so the encoded size plus a terminator is
        // enough.
        std::string decoded(encoded.size() + 1, '\0');
        int n = KTURL__decodePath(encoded.c_str(), decoded.data(), decoded.size());
        if (n < 0) return ZR_EINVAL;
        decoded.resize(strlen(decoded.c_str()));
        args->push_back(decoded);
        at = end + 1;
    }
    return 0;
}

// The json text is inserted as it is, so it must already be valid JSON.
std::string QBServerScript__answer(uint32_t code, const std::string& json) {
    if (code == 0) return "{\"v\":" + json + "}";
    char text[32];
    snprintf(text, sizeof text, "{\"e\":\"0x%08x\"}", code);
    return text;
}

// The script leaves before defining anything unless the page is on "res:" or its origin, port
// included, equals a listed one. Arguments pass through String(), so an explicit undefined arrives
// as the text "undefined" and counts as an argument. A failure is thrown as an Error whose number
// is the code as a signed 32-bit value: 0x8002000e becomes -2147352562. window.xxj is set even if
// the page's window.external refuses the new property.
std::string QBServerScript__pageScript(const std::vector<std::string>& origins,
                                       const std::string& base) {
    std::string list = "[", names = "[";
    // The comma after the last element is fine because this is a JavaScript array literal, where
    // it adds no element; a JSON parser would reject it.
    for (const std::string& origin : origins) list += jsonString(origin) + ",";
    for (const std::string& n : QBServerScript__methods()) names += jsonString(n) + ",";
    list += "]";
    names += "]";
    // The snapshot of getRemoteAccessInfo reads as its default value where a text is wanted.
    return "(function () {\n"
           "  var origins = " +
           list + ", names = " + names + ", base = " + jsonString(base) +
           ";\n"
           "  if (location.protocol !== 'res:' && origins.indexOf(location.origin) < 0) return;\n"
           "  var seq = 0;\n"
           "  function call(name, args) {\n"
           "    var q = [];\n"
           "    for (var i = 0; i < args.length; i++) q.push('a=' + "
           "encodeURIComponent(String(args[i])));\n"
           "    var x = new XMLHttpRequest();\n"
           "    x.open('GET', base + '/' + (++seq) + '/' + name + '?' + q.join('&'), false);\n"
           "    x.send(null);\n"
           "    var r = JSON.parse(x.responseText);\n"
           "    if (r.e) { var err = new Error('Bridge call ' + name + ' failed: ' + r.e);\n"
           "      err.number = parseInt(r.e, 16) | 0; throw err; }\n"
           "    var v = r.v;\n"
           "    if (name === 'getRemoteAccessInfo' && v) {\n"
           "      v.toString = v.valueOf = function () { return '---RA INFO---'; };\n"
           "    }\n"
           "    return v;\n"
           "  }\n"
           "  var bridge = {};\n"
           "  names.forEach(function (n) {\n"
           "    bridge[n] = function () { return call(n, Array.prototype.slice.call(arguments)); "
           "};\n"
           "  });\n"
           "  Object.freeze(bridge);\n"
           "  var ext = window.external;\n"
           "  if (!ext || typeof ext !== 'object') {\n"
           "    ext = {};\n"
           "    try { Object.defineProperty(window, 'external', {value: ext, configurable: true}); "
           "}\n"
           "    catch (e) {}\n"
           "  }\n"
           "  try { ext.qbsrv = bridge; } catch (e) {}\n"
           "  window.xxj = bridge;\n"
           "})();\n";
}
