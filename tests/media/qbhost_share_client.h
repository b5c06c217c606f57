// Shared by the tests that ask the real qbhost over HTTP as a client would: the start of their
// Python client. It reads the control pipe, the folder to share and qbhost's log from argv[1..3],
// shares the folder through the pipe, finds the TCP port in the log, and leaves `base` (the
// share's URL), `control(call)` and `until(what, check[, tries])` (a bounded wait) to the rest.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/devicecloud.h"
#include "tests/support/qbhostchild.h"
#include "tests/support/testutil.h"

namespace qbhostclient {

inline constexpr char kSharePrelude[] = R"PY(
import json, subprocess, sys, time, urllib.parse, urllib.request
pipe, folder, log = sys.argv[1:4]
def control(call):
    r = subprocess.run(["curl", "-s", "--unix-socket", pipe, "http://x/svc/ktremote/json/" + call],
                       capture_output=True)
    return r.stdout.decode(errors="replace")
def until(what, check, tries=2400):
    for _ in range(tries):
        v = check()
        if v: return v
        time.sleep(0.05)
    sys.exit("timed out waiting for " + what)
def added():
    a = control("addService?name=Media&path=" + urllib.parse.quote(folder, safe=""))
    return '"mountpoint"' in a and '"error"' not in a
until("the share", added)
port = until("the TCP port", lambda: [l.rsplit(":", 1)[1].strip() for l in open(log, errors="replace")
                                      if "Bound TCP socket on" in l][:1])[0]
services = json.loads(control("listServices"))["services"]
base = "http://127.0.0.1:%s/svc/xpl/%s" % (port, services[0]["serviceid"])
)PY";

// Runs `client` (a script that begins with kSharePrelude) against the started qbhost, sharing
// `folder`; `more` follows the prelude's three arguments. Answers what the client printed.
inline std::string runClient(const qbtest::QbhostChild& qbhost, const std::string& client,
                             const std::string& folder, const std::vector<std::string>& more = {}) {
    std::vector<std::string> args{"python3",         "-c",   client,
                                  qbhost.pipePath(), folder, qbhost.logPath()};
    args.insert(args.end(), more.begin(), more.end());
    return qbtest::runChild(args);
}

// A test against the real qbhost: its own folder (named from `folder`), the cloud double and
// qbhost (with `sysfp`) set up there, not yet started.
class ShareTest : public ::testing::Test {
  protected:
    ShareTest(const char* folder, const char* sysfp)
        : dir_{folder}, qbhost_{dir_, cloud_, sysfp, 8} {}

    qbtest::TempDir dir_;
    qbtest::DeviceCloud cloud_{dir_};
    qbtest::QbhostChild qbhost_;
};

// Writes a 64x48 H.264 clip with an AAC tone, `seconds` long at `rate` pictures a second, to
// `path`; `extra` are output options put before it.
inline void makeClip(const std::string& path, const std::string& seconds, int rate,
                     const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{
        "ffmpeg",  "-v",
        "error",   "-y",
        "-f",      "lavfi",
        "-i",      "testsrc=s=64x48:r=" + std::to_string(rate) + ":d=" + seconds,
        "-f",      "lavfi",
        "-i",      "sine=duration=" + seconds,
        "-c:v",    "libx264",
        "-preset", "ultrafast",
        "-c:a",    "aac"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(path);
    qbtest::runChild(args);
}

}  // namespace qbhostclient
