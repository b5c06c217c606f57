// A shared photo's derived resources over the real qbhost program (headless, against the cloud
// double): once its media task has run, the listing names its thumbnail and preview, and their
// ids answer JPEGs that ImageMagick reads, with a cache validator; HEAD and Range behave as for
// any file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/media/img_testutil.h"
#include "tests/support/devicecloud.h"
#include "tests/support/testutil.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Asks the engine over HTTP, as a client would: shares the folder through the control pipe, waits
// (bounded) for the listing to name the thumbnail, then fetches the derived resources. Prints one
// "name value" line per finding.
const char kClient[] = R"PY(
import json, subprocess, sys, time, urllib.parse, urllib.request
pipe, folder, log, out = sys.argv[1:5]
def control(call):
    r = subprocess.run(["curl", "-s", "--unix-socket", pipe, "http://x/svc/ktremote/json/" + call],
                       capture_output=True)
    return r.stdout.decode(errors="replace")
def until(what, check):
    for _ in range(1200):
        v = check()
        if v: return v
        time.sleep(0.05)
    sys.exit("timed out waiting for " + what)
def added():
    a = control("addService?name=Photos&path=" + urllib.parse.quote(folder, safe=""))
    return '"mountpoint"' in a and '"error"' not in a
until("the share", added)
port = until("the TCP port", lambda: [l.rsplit(":", 1)[1].strip() for l in open(log, errors="replace")
                                      if "Bound TCP socket on" in l][:1])[0]
services = json.loads(control("listServices"))["services"]
base = "http://127.0.0.1:%s/svc/xpl/%s" % (port, services[0]["serviceid"])
def listed():
    try:
        files = json.load(urllib.request.urlopen(base + "/api/json/listFiles?parentid=0"))["files"]
    except Exception:
        return None
    # The thumbnail is written after the preview; a local caller sees where it lies.
    return [f for f in files if f.get("name") == "photo.jpg" and f.get("localpath_tn")]
f = until("the thumbnail", listed)[0]
print("thumbnail", f["thumbnail"] == "XXJTN-" + f["fileid"])
print("preview", f.get("preview") == "XXJPV-" + f["fileid"])
def fetch(method, name, headers={}):
    rq = urllib.request.Request(base + "/files/" + name, method=method, headers=headers)
    with urllib.request.urlopen(rq) as r:
        return r.status, {k.lower(): v for k, v in r.headers.items()}, r.read()
status, h, body = fetch("GET", f["thumbnail"])
open(out + "/tn.jpg", "wb").write(body)
print("get", status, h.get("content-type"), len(body) == int(h.get("content-length", -1)))
print("validator", bool(h.get("etag") or h.get("last-modified")))
status, h2, head = fetch("HEAD", f["thumbnail"])
print("head", status, h2.get("content-length") == str(len(body)), len(head))
status, h3, part = fetch("GET", f["thumbnail"], {"Range": "bytes=0-99"})
print("range", status, part == body[:100], h3.get("content-range") == "bytes 0-99/%d" % len(body))
status, h4, pv = fetch("GET", f["preview"])
open(out + "/pv.jpg", "wb").write(pv)
print("preview-get", status, h4.get("content-type"))
)PY";

class ThumbnailsOverQbhost : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(dir_ / "bin");
        fs::create_directories(dir_ / "shared");
        fs::create_directories(dir_ / "out");
        fs::create_directories(dir_ / "config/quillbox/SOFTWARE/Quillbox");
        // The certificates folder beside the install folder makes qbhost trust the double.
        fs::create_directories(dir_ / "etc/certs");
        fs::copy_file(dir_ / "ca.pem", dir_ / "etc/certs/ca.pem");
        qbtest::runChild({"openssl", "rehash", dir_ / "etc/certs"});
        cloud_.table(R"({"checkin": {"answer": {"period": "60000"}}})");
        const std::string endpoint = cloud_.endpoint();
        const std::string api = endpoint.substr(0, endpoint.rfind('/')) + "/api";
        qbtest::writeFile(dir_ / "config/quillbox/SOFTWARE/Quillbox/ktcore.key",
                          "installdir=" + (dir_ / "bin") + "\ndatadir=" + (dir_ / "engine") +
                              "\nsvcurl=" + api + "\nsvcurlcrypto=" + endpoint +
                              "\nsysfp=qbthumbtest\ncryptokey_first_ms=1\nlogseverity=8\n");
        imgtest::makePicture(dir_ / "shared/photo.jpg", 4000, 3000);
    }
    void TearDown() override {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    void start() {
        const std::string home = dir_.path();
        std::vector<std::string> env = {
            "XDG_RUNTIME_DIR=" + home + "/run", "XDG_DATA_HOME=" + home + "/data",
            "XDG_CONFIG_HOME=" + home + "/config", "HOME=" + home, "PATH=/usr/bin:/bin"};
        for (char** e = environ; *e; ++e)
            if (strncmp(*e, "ASAN_OPTIONS=", 13) == 0 || strncmp(*e, "UBSAN_OPTIONS=", 14) == 0)
                env.push_back(*e);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string program = QBHOST_PROGRAM;
        const std::string out = home + "/qbhost.out";
        std::vector<char*> argv = {program.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        ASSERT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
    }

    qbtest::TempDir dir_{"qbthumbhost"};
    qbtest::DeviceCloud cloud_{dir_};
    pid_t pid_ = -1;
};

TEST_F(ThumbnailsOverQbhost, DerivedResourcesAnswerJPEGsWithValidatorsHeadAndRange) {
    start();
    const std::string found =
        qbtest::runChild({"python3", "-c", kClient, dir_ / "run/quillbox/xxjktcore",
                          dir_ / "shared", dir_ / "data/Quillbox/qbhost.log", dir_ / "out"});
    for (const char* line :
         {"thumbnail True", "preview True", "get 200 image/jpeg True", "validator True",
          "head 200 True 0", "range 206 True True", "preview-get 200 image/jpeg"})
        EXPECT_NE(found.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << found;
    EXPECT_EQ(imgtest::identify(dir_ / "out/tn.jpg"), "160x160 JPEG");
    EXPECT_EQ(imgtest::identify(dir_ / "out/pv.jpg"), "1400x1049 JPEG");
}

}  // namespace
