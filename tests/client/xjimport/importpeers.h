// Test helpers of the import tests: the device double (tests/fixtures/device.py) as a child
//   process with its control channel read into plain records, a service cache of fixed answers
//   standing in for the cache of the user's services, and an opener of other devices' VFSs.
// Threads: one test thread; the services may be read from the import's threads.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "client/xjimport/ktvfs_rpc.h"
#include "client/xjimport/xjclienttaskimport.h"
#include "client/xjimport/xjclienttaskimport_file.h"
#include "core/ktfilestream.h"
#include "core/ktjson.h"
#include "media/ktimg.h"
#include "runtime/zrerror.h"
#include "tests/net/http_exchange.h"
#include "tests/support/childpeer.h"
#include "tests/support/testutil.h"

namespace importtest {

using Record = std::map<std::string, std::string>;

struct Call {
    std::string method;
    Record args;
    std::string port;  // the caller's port: which connection carried the call
};

// What the double has seen and holds.
struct DeviceState {
    std::vector<Call> calls;
    std::vector<Record> puts;  // "path" and the request's headers
    std::vector<Record> files;
    std::map<std::string, long long> content;  // file id (or "id/tn") -> length

    int count(const std::string& method) const {
        int n = 0;
        for (const Call& c : calls) n += c.method == method;
        return n;
    }
    // The records below `parent` named `name` (normally one).
    std::vector<Record> named(const std::string& parent, const std::string& name) const {
        std::vector<Record> out;
        for (const Record& f : files)
            if (get(f, "parentid") == parent && get(f, "filename") == name) out.push_back(f);
        return out;
    }
    // The id of the path "a/b/c" below the root, "" when any part is missing or doubled.
    std::string idOf(const std::string& path) const {
        std::string parent = "0";
        size_t at = 0;
        while (at <= path.size()) {
            size_t slash = path.find('/', at);
            std::string part = path.substr(at, slash == std::string::npos ? slash : slash - at);
            auto found = named(parent, part);
            if (found.size() != 1) return "";
            parent = get(found[0], "fileid");
            if (slash == std::string::npos) break;
            at = slash + 1;
        }
        return parent;
    }
    static std::string get(const Record& r, const std::string& key) {
        auto it = r.find(key);
        return it == r.end() ? "" : it->second;
    }
};

inline Record recordOf(IKTMap* map) {
    Record r;
    KTMap__forEach(map, [&](const char* key, unsigned kttype, void* value) {
        if (kttype == KTTYPE_STRING && value) r[key] = static_cast<const char*>(value);
    });
    return r;
}

template <class Fn>
void eachMap(IKTMap* top, const char* key, Fn fn) {
    unsigned tag = KTTYPE_IID_IKTITER;
    void* value = nullptr;
    if (top->get(key, &tag, &value) != 0 || !value) return;
    KTRef<IKTIter> it(static_cast<IKTIter*>(value));
    for (;;) {
        unsigned t = KTTYPE_IID_IKTMAP;
        void* item = nullptr;
        if (it->getNext(&t, &item) != 0) break;
        KTRef<IKTMap> m(static_cast<IKTMap*>(item));
        fn(m.get());
    }
}

// A photo of width x height as a JPEG file at `path`.
inline void writePhoto(const std::string& path, int width, int height) {
    KTRef<KTImg> img;
    ASSERT_EQ(KTImg__new(img.put(), 0, width, height, 24), 0);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            uint8_t* p = img->getRow(y) + 3 * x;
            p[0] = uint8_t(x), p[1] = uint8_t(y), p[2] = uint8_t(x ^ y);
        }
    KTRef<IKTStream> out;
    ASSERT_EQ(KTStreamWin32__open(out.put(), path.c_str(),
                                  KTSTREAM_O_WRITE | KTSTREAM_O_CREATE | KTSTREAM_O_TRUNCATE),
              0);
    ASSERT_EQ(KTImg__encodeJPEG(img.get(), out.get(), 90), 0);
    out->close();
}

class DeviceDouble {
  public:
    int port() const { return peer_.port(); }
    std::string api(const char* host = "127.0.0.1") const {
        return std::string("http://") + host + ":" + std::to_string(port()) + "/svc/api";
    }
    void control(const std::string& json) {
        ASSERT_EQ(nettest::httpExchange(port(), "POST", "/__control", {}, json).status, 200)
            << json;
    }
    DeviceState state() {
        DeviceState out;
        std::string body = nettest::httpExchange(port(), "GET", "/__control").body;
        KTRef<KTMap> top;
        EXPECT_GE(KTJSONParser__parseString(top.put(), body.c_str(), int(body.size())), 0);
        if (!top) return out;
        eachMap(top.get(), "calls", [&](IKTMap* m) {
            Call c;
            c.method = m->getString("method") ? m->getString("method") : "";
            unsigned tag = KTTYPE_IID_IKTMAP;
            void* args = nullptr;
            if (m->get("args", &tag, &args) == 0 && args) {
                KTRef<IKTMap> a(static_cast<IKTMap*>(args));
                c.args = recordOf(a.get());
            }
            c.port = m->getString("port") ? m->getString("port") : "";
            out.calls.push_back(c);
        });
        eachMap(top.get(), "puts", [&](IKTMap* m) {
            unsigned tag = KTTYPE_IID_IKTMAP;
            void* headers = nullptr;
            Record put;
            if (m->get("headers", &tag, &headers) == 0 && headers) {
                KTRef<IKTMap> h(static_cast<IKTMap*>(headers));
                put = recordOf(h.get());
            }
            put["path"] = m->getString("path") ? m->getString("path") : "";
            put["port"] = m->getString("port") ? m->getString("port") : "";
            out.puts.push_back(put);
        });
        eachMap(top.get(), "files", [&](IKTMap* m) { out.files.push_back(recordOf(m)); });
        unsigned tag = KTTYPE_IID_IKTMAP;
        void* content = nullptr;
        if (top->get("content", &tag, &content) == 0 && content) {
            KTRef<IKTMap> c(static_cast<IKTMap*>(content));
            for (auto& [k, v] : recordOf(c.get())) out.content[k] = atoll(v.c_str());
        }
        return out;
    }
    // Whether a PUT is held ("holdput").
    bool holding() {
        return nettest::httpExchange(port(), "GET", "/__control").body.find("\"held\"") !=
               std::string::npos;
    }
    // The path of the PUT held last ("holdput"; kept after its release), "" before any.
    std::string heldPath() {
        std::string body = nettest::httpExchange(port(), "GET", "/__control").body;
        KTRef<KTMap> top;
        EXPECT_GE(KTJSONParser__parseString(top.put(), body.c_str(), int(body.size())), 0);
        const char* held = top ? top->getString("held") : nullptr;
        return held ? held : "";
    }
    // Puts a record into the tree and, for a file, its bytes.
    void add(const std::string& id, const std::string& parent, const std::string& name,
             const std::string* bytes, const std::string& mtime = "1600000000000") {
        control(R"({"records": [{"fileid": ")" + id + R"(", "parentid": ")" + parent +
                R"(", "filename": ")" + name + R"(", "type": ")" + (bytes ? "0" : "1") +
                R"(", "mtime": ")" + mtime + R"(", "ctime": ")" + mtime + R"("}]})");
        if (!bytes) return;
        ASSERT_EQ(
            nettest::httpExchange(port(), "PUT", "/svc/files/dev1/svc1/" + id, {}, *bytes).status,
            200);
    }
    // Removes a file or folder (with its contents) through the device's API.
    void remove(const std::string& id) {
        const std::string call = "<?xml version=\"1.0\"?><Envelope><Body><removeFile><fileid>" +
                                 id +
                                 "</fileid><recurse>1</recurse></removeFile></Body></Envelope>";
        EXPECT_EQ(nettest::httpExchange(port(), "POST", "/svc/api", {}, call).status, 200);
    }
    // The bytes of a file (or "id/tn") as the device serves them.
    std::string download(const std::string& id) {
        return nettest::httpExchange(port(), "GET", "/svc/files/dev1/svc1/" + id).body;
    }

  private:
    qbtest::ChildPeer peer_{{"python3", "-u", qbtest::fixturePath("device.py")}};
};

// A service cache with fixed answers; space goes down as uploads use it.
class FixedServices : public IXJImportServices {
  public:
    explicit FixedServices(std::string api) : api_(std::move(api)) {}
    std::string getServiceVersion(const char*, const char*) override {
        std::lock_guard<std::mutex> l(m_);
        return version_;
    }
    std::string getAPIURL(const char*, const char*) override { return api_; }
    int64_t getSpace(const char*, const char*) override { return space_; }
    void useSpace(const char*, const char*, int64_t bytes) override {
        if (space_ > 0) space_ = std::max<int64_t>(0, space_ - bytes);
    }
    void updateService(const char*, const char*) override { ++updates_; }
    std::string getValtoken() override { return "tok-import"; }

    void setVersion(const std::string& v) {
        std::lock_guard<std::mutex> l(m_);
        version_ = v;
    }
    std::atomic<int64_t> space_{0x0FFFFFFFFFFFFFFF};
    std::atomic<int> updates_{0};

  private:
    std::mutex m_;
    std::string api_;
    std::string version_ = "3.2.0.0";
};

// Opens remote VFSs by device id: each device named here is reached at its API and files URLs.
class RemoteOpener : public IXJImportVFSOpener {
  public:
    struct Endpoint {
        std::string api, files, device, service;
    };
    void add(const std::string& device, Endpoint e) { endpoints_[device] = std::move(e); }
    int openVFS(const char* valtoken, const char* deviceId, const char*, IKTVFS** out) override {
        *out = nullptr;
        auto it = endpoints_.find(deviceId ? deviceId : "");
        if (it == endpoints_.end()) return ZR_ENOENT;
        KTVFSRPCCredential credential{1, valtoken, nullptr};
        KTRef<IKTVFS> vfs;
        int rc = KTVFSRPC__newWithURLs(vfs.put(), &credential, nullptr, nullptr,
                                       it->second.device.c_str(), it->second.service.c_str(),
                                       nullptr, it->second.api.c_str(), it->second.files.c_str(),
                                       nullptr, KTVFSRPC_CLIENTTYPE);
        if (rc != 0) return rc;
        *out = vfs.release();
        return 0;
    }

  private:
    std::map<std::string, Endpoint> endpoints_;
};

}  // namespace importtest
