// Test helper: the device double (tests/fixtures/device.py) as a service of the owner's cloud:
//   the cloud double (plain http) lists it as device "dev1", service "svc1", named "Device Share",
//   and the process-wide service cache has listed it, so that walks and downloads find its URL.
// Threads: one test thread. Ownership: both doubles end with the object; the cache is flushed.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/xjimport/xjsvccache.h"
#include "tests/net/http_exchange.h"
#include "tests/support/childpeer.h"
#include "tests/support/clouddouble.h"

namespace qbtest {

class CachedDevice {
  public:
    CachedDevice() {
        if (device_.port() <= 0 || cloud_.port() <= 0) {
            ADD_FAILURE() << "the doubles did not start";
            return;
        }
        const std::string cloud = "http://127.0.0.1:" + std::to_string(cloud_.port()) + "/svc/api";
        post(cloud_.port(), "/__control/services",
             R"({"services": [{"deviceid": "dev1", "serviceid": "svc1", "type": "xxj:plugfs",
                 "name": "Device Share", "apiurl": "http://127.0.0.1:)" +
                 std::to_string(device_.port()) + R"(/svc/api"}]})");
        EXPECT_EQ(XJSVCCache__setAPIURL(cloud.c_str()), 0);
        EXPECT_EQ(XJSVCCache__setUser(kToken, 0), 0);
        EXPECT_EQ(XJSVCCache__update(), 0);
    }
    ~CachedDevice() { XJSVCCache__flush(); }
    CachedDevice(const CachedDevice&) = delete;
    CachedDevice& operator=(const CachedDevice&) = delete;

    static constexpr const char* kToken = "tok-device";

    int port() const { return device_.port(); }
    // POST /__control of the device double.
    void control(const std::string& json) { post(device_.port(), "/__control", json); }
    // Records put into the device's tree: {fileid, parentid, filename, type}; the name is
    // inserted as JSON text (escapes allowed).
    void tree(const std::vector<std::vector<std::string>>& records) {
        std::string json = R"({"records": [)";
        for (size_t i = 0; i < records.size(); ++i) {
            const auto& r = records[i];
            json += std::string(i ? "," : "") + R"({"fileid": ")" + r[0] + R"(", "parentid": ")" +
                    r[1] + R"(", "filename": ")" + r[2] + R"(", "type": ")" + r[3] + "\"}";
        }
        control(json + "]}");
    }
    // The content of a file of the tree.
    void content(const std::string& fileId, const std::string& bytes) {
        EXPECT_EQ(nettest::httpExchange(device_.port(), "PUT", "/svc/files/dev1/svc1/" + fileId, {},
                                        bytes)
                      .status,
                  200);
    }
    // GET /__control of the device double.
    std::string state() { return nettest::httpExchange(device_.port(), "GET", "/__control").body; }

  private:
    static void post(int port, const std::string& path, const std::string& json) {
        EXPECT_EQ(nettest::httpExchange(port, "POST", path, {}, json).status, 200) << json;
    }

    ChildPeer device_{{"python3", "-u", fixturePath("device.py")}};
    CloudDouble cloud_{"cloud.py"};
};

}  // namespace qbtest
