// The engine's service road as tests and benchmarks build it: the HTTP server on a loopback port,
// the process-wide property store in a file of a private temporary folder, the service node
// double, the real multiplexer at "/svc/xpl" and the real service manager, whose shared folders
// become catalogue services; and the calls a client makes on that road (file API methods in JSON,
// uploads by createFile and PUT). No test framework in here: the benchmark server builds it too.
// Threads: the road serves on the server's pool; the calls below run on the caller's thread.
// Ownership: the engine owns everything it made; stop() (also run by the destructor) shuts the
//   manager, the multiplexer and the queue down in that order, then the server goes.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "client/ktcore/ktcoremgr.h"
#include "client/ktcore/ktsvc_plex.h"
#include "client/ktcore/ktvfs_bgq.h"
#include "core/ktproperties_posix.h"
#include "tests/client/ktcore/svcnode_double.h"
#include "tests/net/http_exchange.h"
#include "tests/support/nethelp.h"

namespace xpltest {

using Args = std::vector<std::pair<std::string, std::string>>;

// Every byte but letters, digits and "-_." as %XX.
inline std::string percent(const std::string& text) {
    std::string out;
    for (unsigned char ch : text) {
        if (isalnum(ch) || ch == '-' || ch == '_' || ch == '.') {
            out += char(ch);
        } else {
            char hex[4];
            snprintf(hex, sizeof hex, "%%%02X", ch);
            out += hex;
        }
    }
    return out;
}

// The "fileid" of a file API answer in JSON, "" for none.
inline std::string fileIdOf(const std::string& body) {
    std::smatch m;
    static const std::regex id("\"fileid\"\\s*:\\s*\"([^\"]+)\"");
    return std::regex_search(body, m, id) ? m[1].str() : "";
}

// The fault code of a file API answer in JSON, 0 for none.
inline int faultOf(const std::string& body) {
    std::smatch m;
    static const std::regex code("\"KT-EXCEPTION\".*\"ecode\"\\s*:\\s*(-?[0-9]+)");
    return std::regex_search(body, m, code) ? std::stoi(m[1].str()) : 0;
}

// The server options of the benchmark servers over this road: long writes, many connections, a
// pool thread per core and event loops of the server's own, one per core, with handlers on the
// pool: as the engine runs.
inline nettest::ServerOptions benchOptions() {
    nettest::ServerOptions options;
    options.writeMs = 60000;
    options.records = 1024;
    options.threads = int(sysconf(_SC_NPROCESSORS_ONLN));
    options.eventLoops = 0;
    return options;
}

class Engine {
  public:
    explicit Engine(const nettest::ServerOptions& options = {}) : server(nullptr, "/", options) {
        char dir[] = "/tmp/qbxplengine.XXXXXX";
        if (mkdtemp(dir)) configDir = dir;
        zrtp__setDefault(server.pool);
        rcStart = openStore();
        if (rcStart == 0)
            rcStart = KTSVCMultiplex__new(mux.put(), node.get(), nullptr, server.http, "/svc/xpl",
                                          server.loop_.em, server.pool);
    }
    ~Engine() {
        stop();
        KTProperties__setInstance(nullptr);
        store.reset();
        zrtp__setDefault(nullptr);
        if (!configDir.empty()) std::filesystem::remove_all(configDir);
    }
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    void stop() {
        if (mgr) mgr->shutdown();
        mgr.reset();
        if (mux) mux->shutdown();
        mux.reset();
        if (queue) queue->shutdown();
        queue.reset();
    }
    // A fresh store object over the same file, as a new start of the program reads it.
    int openStore() {
        store.reset();
        int rc = KTPropertiesPOSIX__newForFile(store.put(), (configDir + "/ktsrvc.conf").c_str(), 0,
                                               nullptr);
        KTProperties__setInstance(store.get());
        return rc;
    }
    // A new manager over the multiplexer (and `queue` when set); returns once its restore ran.
    int start() {
        int rc = KTCoreManager__new(mgr.put(), nullptr, mux.get(), queue.get(), nullptr,
                                    server.loop_.em, server.pool, node.get());
        if (rc == 0) mgr->TEST_waitForRestore();
        return rc;
    }
    // Shuts the manager down and starts a new one over a store read afresh.
    int restart() {
        mgr->shutdown();
        mgr.reset();
        int rc = openStore();
        return rc != 0 ? rc : start();
    }
    // Shares `path`; the new service's id ("" when none was made), the manager's answer in *rc.
    std::string add(const std::string& path, const char* name, int* rc = nullptr) {
        KTRef<IKTPluggedVFSData> record;
        int result = mgr->addService(path.c_str(), nullptr, 0, name, record.put());
        if (rc) *rc = result;
        return record ? record->getId() : "";
    }
    // The catalogue of service `id`, with a reference; null when there is none.
    KTRef<IKTVFS> vfsOf(const std::string& id) {
        KTRef<IKTPluggedVFSData> record;
        KTRef<IKTVFS> vfs;
        if (mgr->findById(record.put(), id.c_str()) == 0) record->getVFS(vfs.put());
        return vfs;
    }
    std::string value(const char* key) {
        char buf[4096];
        return store->getString(key, buf, sizeof buf) >= 0 ? buf : "<none>";
    }

    nettest::HttpReply get(const std::string& path, const std::vector<std::string>& headers = {},
                           const std::string& method = "GET") {
        return nettest::httpExchange(server.port, method, path, headers);
    }
    nettest::HttpReply put(const std::string& path, const std::string& body,
                           std::vector<std::string> headers = {}) {
        // An empty body still says its length: without it the server waits for none.
        if (body.empty()) headers.push_back("Content-Length: 0");
        return nettest::httpExchange(server.port, "PUT", path, headers, body);
    }
    // One file API method of service `id` in JSON, its arguments in the query.
    nettest::HttpReply api(const std::string& id, const std::string& method,
                           const Args& args = {}) {
        std::string query;
        for (const auto& a : args)
            query += (query.empty() ? "?" : "&") + a.first + "=" + percent(a.second);
        return get("/svc/xpl/" + id + "/api/json/" + method + query);
    }
    // A new file made by createFile (with `args` added) and filled by a PUT to its id: the
    // file's id, "" when the API refused; the PUT's status in *status.
    std::string upload(const std::string& id, const std::string& name, const std::string& body,
                       const Args& args = {}, int* status = nullptr) {
        Args all{{"filename", name}};
        all.insert(all.end(), args.begin(), args.end());
        const std::string fileId = fileIdOf(api(id, "createFile", all).body);
        if (fileId.empty()) return "";
        const int answer = put("/svc/xpl/" + id + "/files/" + fileId, body).status;
        if (status) *status = answer;
        return fileId;
    }
    std::string url(const std::string& path) const { return server.url(path); }

    nettest::Server server;
    std::string configDir;
    KTRef<KTPropertiesPOSIX> store;
    KTRef<svctest::TestNode> node{new svctest::TestNode()};
    KTRef<KTSVCMultiplex> mux;
    KTRef<KTCoreManager> mgr;
    // Set before start() for catalogues that run background work (moves, deletes).
    KTRef<KTVFSBackgroundQueue> queue;
    int rcStart = 0;  // of the store and the multiplexer
};

}  // namespace xpltest
