// Test helper: the cloud double over https with its device registry and its certificate
//   signing CA (tests/fixtures/cloud/device.py), and the https client of this process trusting
//   the double's server certificate.
// In `dir`: ca.pem (the server's test CA), cloud.pem/cloud.key (the double's server certificate
//   for "localhost") and signca/ca.pem (the CA that signs device certificates).
// Threads: one test thread. The https client's context is process-wide: one per test process.
#pragma once

#include <string>
#include <vector>

#include "runtime/zrhttp.h"
#include "runtime/zrhttp_ssl.h"
#include "tests/support/childpeer.h"
#include "tests/support/testca.h"
#include "tests/support/testutil.h"

namespace qbtest {

class DeviceCloud {
  public:
    explicit DeviceCloud(const TempDir& dir) : dir_(dir.path()) {
        makeTestCA(dir_, {{"cloud", "DNS:localhost"}});
        peer_ = std::make_unique<ChildPeer>(std::vector<std::string>{
            "python3", "-u", fixturePath("cloud/cloud.py"), "--tls", dir_ + "/cloud.pem",
            dir_ + "/cloud.key", "--signing-ca", dir_ + "/signca"});
        EXPECT_EQ(zrhttp_ssl__init((dir_ + "/ca.pem").c_str(), nullptr), 0);
    }
    ~DeviceCloud() { zrhttp_ssl__cleanup(); }

    std::string endpoint() const {
        return "https://localhost:" + std::to_string(peer_->port()) + "/svc/xconnect";
    }
    std::string signingCA() const { return dir_ + "/signca/ca.pem"; }

    // One request to the double; answers the body, the status in *status.
    std::string request(const char* method, const std::string& path, const std::string& body,
                        int* status = nullptr) {
        ZRHTTPConnection_s* c = nullptr;
        std::string out;
        int rc = ZRHTTPConnection__new(&c, "https", "localhost", uint16_t(peer_->port()), 0, 10000,
                                       30000, 10000);
        EXPECT_EQ(rc, 0);
        if (rc != 0) return out;
        ZRHTTPRequest_s* r = nullptr;
        EXPECT_EQ(ZRHTTPConnection__newRequest(c, &r, method, path.c_str(), nullptr), 0);
        ZRHTTPRequest__addRequestHeader(r, "Content-Length", std::to_string(body.size()).c_str());
        if (!body.empty()) ZRHTTPRequest__writeRequestBody(r, body.data(), body.size());
        int s = ZRHTTPRequest__receiveResponseHeader(r, nullptr, 0, nullptr, 0);
        if (status) *status = s;
        char buf[4096];
        int n;
        while ((n = ZRHTTPRequest__receiveResponseBody(r, buf, sizeof buf)) > 0)
            out.append(buf, size_t(n));
        ZRHTTPRequest__destroy(r);
        ZRHTTPConnection__destroy(c);
        return out;
    }
    // POST /__control/device with a JSON object.
    void control(const std::string& json) {
        int status = 0;
        request("POST", "/__control/device", json, &status);
        EXPECT_EQ(status, 200);
    }
    // POST /__control/table with a JSON object of method entries.
    void table(const std::string& json) {
        int status = 0;
        request("POST", "/__control/table", json, &status);
        EXPECT_EQ(status, 200);
    }
    // A value out of GET /__control/device or /__control/stats by a Python expression over `s`:
    // its first line, or (queryText) the whole text.
    std::string query(const std::string& which, const std::string& expression) {
        std::string text = queryText(which, expression);
        return text.substr(0, text.find('\n'));
    }
    std::string queryText(const std::string& which, const std::string& expression) {
        std::string state = request("GET", "/__control/" + which, "");
        return runChild(
            {"python3", "-c",
             "import json,sys; s=json.load(sys.stdin); sys.stdout.write(str(" + expression + "))"},
            state);
    }

  private:
    std::string dir_;
    std::unique_ptr<ChildPeer> peer_;
};

}  // namespace qbtest
