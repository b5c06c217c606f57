// Test helper of the shell tests: the plain-http cloud double and its control requests.
#pragma once

#include <string>

#include "runtime/zrhttp.h"
#include "tests/support/clouddouble.h"
#include "tests/support/testutil.h"

namespace qbtest {

// Speaks plain HTTP to the double on the loopback port. Each request makes its own connection and
// destroys it after reading the answer, so calls share none. Queries hand the JSON answer to a
// Python child instead of parsing it here.
class ShellCloud : public CloudDouble {
  public:
    ShellCloud() : CloudDouble("cloud.py") {}
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port()) + path;
    }
    std::string request(const char* method, const std::string& path, const std::string& body) {
        ZRHTTPConnection_s* c = nullptr;
        std::string out;
        // A failure here marks the test failed but returns "", so the caller runs on.
        if (ZRHTTPConnection__new(&c, "http", "127.0.0.1", uint16_t(port()), 0, 10000, 30000,
                                  10000) != 0) {
            ADD_FAILURE() << "no connection to the cloud double";
            return out;
        }
        ZRHTTPRequest_s* r = nullptr;
        EXPECT_EQ(ZRHTTPConnection__newRequest(c, &r, method, path.c_str(), nullptr), 0);
        ZRHTTPRequest__addRequestHeader(r, "Content-Length", std::to_string(body.size()).c_str());
        if (!body.empty()) ZRHTTPRequest__writeRequestBody(r, body.data(), body.size());
        // Another status also only marks the failure; the body is still read and returned.
        EXPECT_EQ(ZRHTTPRequest__receiveResponseHeader(r, nullptr, 0, nullptr, 0), 200);
        char buf[4096];
        int n;
        // Zero and negative results both end the loop, so a broken-off body comes back as the part
        // received.
        while ((n = ZRHTTPRequest__receiveResponseBody(r, buf, sizeof buf)) > 0)
            out.append(buf, size_t(n));
        ZRHTTPRequest__destroy(r);
        ZRHTTPConnection__destroy(c);
        return out;
    }
    // A value out of GET /__control/<which> by a Python expression over `s`.
    std::string query(const std::string& which, const std::string& expression) {
        // str() turns a null into "None", and write() adds no newline, so len(s) over two entries
        // gives exactly "2".
        return runChild(
            {"python3", "-c",
             "import json,sys; s=json.load(sys.stdin); sys.stdout.write(str(" + expression + "))"},
            request("GET", "/__control/" + which, ""));
    }
};

}  // namespace qbtest
