// Test helper: a second device for tests that reach another device's files: the real engine as a
//   child process (the engine driver, QB_ENGINE_DRIVER) with its own data folder, pipe folder and
//   TCP port, signed in to its own cloud double (tests/fixtures/cloud over https), sharing one
//   folder through its control RPC.
// Threads: one test thread. The cloud double's https client context is process-wide (see
//   devicecloud.h): one such helper per test process at a time.
// Ownership: the engine and the double end with the object; its folders are removed.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

#include <filesystem>
#include <memory>
#include <string>

#include "tests/support/devicecloud.h"
#include "tests/support/engineprocess.h"
#include "tests/support/testutil.h"

namespace qbtest {

class SecondEngine {
  public:
    SecondEngine() {
        namespace fs = std::filesystem;
        fs::create_directories(dir_ / "bin");
        fs::create_directories(dir_ / "etc/certs");
        fs::create_directories(dir_ / "run");
        fs::create_directories(dir_ / "shared");
        fs::copy_file(dir_ / "ca.pem", dir_ / "etc/certs/ca.pem");
        runChild({"openssl", "rehash", dir_ / "etc/certs"});
        cloud_.table(R"({"checkin": {"answer": {"period": "60000"}}})");
        std::string endpoint = cloud_.endpoint();
        std::string api = endpoint.substr(0, endpoint.rfind('/')) + "/api";
        std::string conf = dir_ / "engine.conf";
        writeFile(conf, "installdir=" + (dir_ / "bin") + "\ndatadir=" + (dir_ / "data") +
                            "\nsvcurl=" + api + "\nsvcurlcrypto=" + endpoint +
                            "\nsysfp=secondengine\ncryptokey_first_ms=1\nlogseverity=8\n");
        engine_ = std::make_unique<EngineProcess>(
            conf, std::vector<std::string>{"XDG_DATA_HOME=" + (dir_ / "xdg"),
                                           "XDG_RUNTIME_DIR=" + (dir_ / "run")});
        if (!seen("Bound TCP socket on 0.0.0.0:") || !seen("CRYPTO KEY: VALID")) {
            ADD_FAILURE() << "the second engine did not come up:\n" << engine_->output();
            return;
        }
        port_ = atoi(engine_->after("Bound TCP socket on 0.0.0.0:").c_str());
        std::string added;
        for (int i = 0; i < 600 && serviceId_.empty(); ++i) {
            if (i) usleep(100000);
            added = control("addService?name=Shared&path=" + (dir_ / "shared"));
            serviceId_ = textOf(added, "serviceid");
        }
        deviceId_ = textOf(control("getStatus"), "deviceid");
        if (serviceId_.empty() || deviceId_.empty())
            ADD_FAILURE() << "the second engine shares nothing: " << added;
    }
    SecondEngine(const SecondEngine&) = delete;
    SecondEngine& operator=(const SecondEngine&) = delete;

    int port() const { return port_; }
    const std::string& serviceId() const { return serviceId_; }
    const std::string& deviceId() const { return deviceId_; }
    std::string sharedFolder() const { return dir_ / "shared"; }
    // The shared service's file API and files, as another device reaches them.
    std::string apiURL() const {
        return "http://127.0.0.1:" + std::to_string(port_) + "/svc/xpl/" + serviceId_ + "/api";
    }
    std::string filesURL() const {
        return "http://127.0.0.1:" + std::to_string(port_) + "/svc/xpl/" + serviceId_ + "/files";
    }
    DeviceCloud& cloud() { return cloud_; }
    std::string output() { return engine_ ? engine_->output() : ""; }

    // One control RPC call over the engine's pipe ("method?query"): the whole answer.
    std::string control(const std::string& call) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", (dir_ / "run/quillbox/xxjktcore").c_str());
        timeval limit{20, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        std::string answer;
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            std::string request = "GET /svc/ktremote/json/" + call +
                                  " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
            if (write(fd, request.data(), request.size()) == ssize_t(request.size())) {
                char buf[4096];
                ssize_t n;
                while ((n = read(fd, buf, sizeof buf)) > 0) answer.append(buf, size_t(n));
            }
        }
        close(fd);
        return answer;
    }
    // The text value of the first `key` in a JSON answer, "" when there is none.
    static std::string textOf(const std::string& answer, const std::string& key) {
        size_t at = answer.find("\"" + key + "\"");
        if (at == std::string::npos) return "";
        size_t open = answer.find('"', answer.find(':', at) + 1);
        return answer.substr(open + 1, answer.find('"', open + 1) - open - 1);
    }

  private:
    // Bounded, so that an engine that never says it is only fails the test.
    bool seen(const std::string& text) {
        for (int i = 0; i < 6000; ++i) {
            if (engine_->output().find(text) != std::string::npos) return true;
            usleep(10000);
        }
        return false;
    }

    TempDir dir_{"second_engine"};
    DeviceCloud cloud_{dir_};
    std::unique_ptr<EngineProcess> engine_;
    int port_ = 0;
    std::string serviceId_;
    std::string deviceId_;
};

}  // namespace qbtest
