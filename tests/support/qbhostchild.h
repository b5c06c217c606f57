// Test helper: the real qbhost program as a child of the test, headless, against the cloud double:
//   its install folder "bin" with the certificates folder "etc/certs" beside it trusting the
//   double's CA, the XDG folders "run", "data" and "config" under the test's folder, settings
//   naming the double, and its stdout and stderr in "qbhost.out". The sanitizer options of the
//   test pass on to it.
// Threads: one test thread. Requires: the test program defines QBHOST_PROGRAM (its build names
//   the program) and the double's CA is "ca.pem" in the folder (DeviceCloud made there).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/devicecloud.h"
#include "tests/support/qbhosthome.h"
#include "tests/support/testutil.h"

extern char** environ;

namespace qbtest {

class QbhostChild {
  public:
    // Makes the folders and writes the settings ("sysfp" and "logseverity" as given).
    QbhostChild(const TempDir& dir, DeviceCloud& cloud, const std::string& sysfp, int logSeverity)
        : home_(dir.path()) {
        prepareQbhostHome(dir, cloud, sysfp, "logseverity=" + std::to_string(logSeverity) + "\n");
    }
    ~QbhostChild() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    QbhostChild(const QbhostChild&) = delete;
    QbhostChild& operator=(const QbhostChild&) = delete;

    // Links the helper programs and presets built beside qbhost into its install folder "bin",
    // as the run script does: the engine runs its helpers from the folder its settings name.
    void installHelpers() const {
        namespace fs = std::filesystem;
        const fs::path built = fs::path(QBHOST_PROGRAM).parent_path();
        for (const char* name : {"ffmpeg", "ffmpeg.exe", "vuzo_ruvar.exe", "dcraw.exe", "qbvseg",
                                 "xxj.ffpreset", "xxj.low.ffpreset", "xxj.medium.ffpreset",
                                 "xxj.high.ffpreset", "xxj.veryhigh.ffpreset"})
            fs::create_symlink(built / name, home_ + "/bin/" + name);
    }

    void start() {
        std::vector<std::string> env = qbhostEnvironment(home_);
        env.push_back("PATH=/usr/bin:/bin");
        for (char** e = environ; *e; ++e)
            if (strncmp(*e, "ASAN_OPTIONS=", 13) == 0 || strncmp(*e, "UBSAN_OPTIONS=", 14) == 0)
                env.push_back(*e);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string program = QBHOST_PROGRAM;
        const std::string out = home_ + "/qbhost.out";
        std::vector<char*> argv = {program.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
    }
    // Polls `done` every 100 ms for at most `seconds`, so that a broken program fails the test
    // instead of hanging it; a program that ended is reaped (pid -1) and `done` asked once more.
    bool waitFor(const std::function<bool()>& done, int seconds) {
        for (int i = 0; i < seconds * 10; ++i) {
            if (done()) return true;
            if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = -1;
                return done();
            }
            usleep(100000);
        }
        return false;
    }
    // One call of the control RPC over the local pipe ("listServices"): the whole answer.
    std::string control(const std::string& call) const {
        return pipeGet(pipePath(), "/svc/ktremote/json/" + call);
    }
    // Starts the program and shares `folder` as "Shared" unless *serviceId is known (a later
    // start finds the share again): *serviceId, and in *port the TCP port this start's log names.
    // False when either is missing after 60 s.
    bool startSharing(const std::string& folder, std::string* serviceId, int* port) {
        const size_t from = log().size();
        start();
        const bool known = !serviceId->empty();
        std::smatch m;
        std::string answer;  // the match points into it
        static const std::regex id("\"serviceid\"\\s*:\\s*\"([^\"]+)\"");
        static const std::regex bound("Bound TCP socket on 0\\.0\\.0\\.0:(\\d+)");
        if (!waitFor(
                [&] {
                    answer =
                        control(known ? "listServices" : "addService?name=Shared&path=" + folder);
                    return std::regex_search(answer, m, id);
                },
                60))
            return false;
        *serviceId = m[1];
        const std::string text = log().substr(from);
        if (!std::regex_search(text, m, bound)) return false;
        *port = std::stoi(m[1]);
        return true;
    }
    std::string logPath() const { return home_ + "/data/Quillbox/qbhost.log"; }
    std::string log() const { return readFile(logPath()); }
    std::string output() const { return readFile(home_ + "/qbhost.out"); }
    std::string pipePath() const { return home_ + "/run/quillbox/xxjktcore"; }

    pid_t pid = -1;  // -1 when not running (or reaped)

  private:
    std::string home_;
};

}  // namespace qbtest
