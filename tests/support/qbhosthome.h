// Test helper: the home of a real qbhost run against the cloud double: its folders, the settings
// that point its engine at the double (trusted through a certificates folder beside the install
// folder), and the environment that keeps everything of the run inside the test's folder.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/devicecloud.h"
#include "tests/support/testutil.h"

namespace qbtest {

// Makes bin/, etc/certs/ (trusting the double's CA), shared/ and the engine's settings in
// `dir`, which holds the double's ca.pem; `extraSettings` are more "name=value\n" lines.
inline void prepareQbhostHome(const TempDir& dir, DeviceCloud& cloud, const std::string& sysfp,
                              const std::string& extraSettings = "") {
    namespace fs = std::filesystem;
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "etc/certs");
    fs::create_directories(dir / "config/quillbox/SOFTWARE/Quillbox");
    fs::copy_file(dir / "ca.pem", dir / "etc/certs/ca.pem");
    runChild({"openssl", "rehash", dir / "etc/certs"});
    cloud.table(R"({"checkin": {"answer": {"period": "60000"}}})");
    std::string endpoint = cloud.endpoint();
    std::string api = endpoint.substr(0, endpoint.rfind('/')) + "/api";
    writeFile(dir / "config/quillbox/SOFTWARE/Quillbox/ktcore.key",
              "installdir=" + (dir / "bin") + "\ndatadir=" + (dir / "engine") + "\nsvcurl=" + api +
                  "\nsvcurlcrypto=" + endpoint + "\nsysfp=" + sysfp + "\ncryptokey_first_ms=1\n" +
                  extraSettings);
    fs::create_directories(dir / "shared");
}

// The environment variables that put qbhost's runtime, data and configuration folders in `home`.
inline std::vector<std::string> qbhostEnvironment(const std::string& home) {
    return {"XDG_RUNTIME_DIR=" + home + "/run", "XDG_DATA_HOME=" + home + "/data",
            "XDG_CONFIG_HOME=" + home + "/config", "HOME=" + home};
}

}  // namespace qbtest
