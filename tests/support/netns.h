// Test helper: runs one (disabled) test of the running test program again inside a new user and
// network namespace (unshare -rn), with an environment variable set that tells the test it is
// inside. For tests that need interfaces of their own (TUN devices, addresses).
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace qbtest {

struct NamespaceRun {
    bool skipped = false;  // the kernel refused the namespace, or the test skipped inside
    std::string why;       // the reason of a skip
    bool passed = false;
    std::string output;  // the inner run's output
};

// Runs `test` ("Suite.DISABLED_Name") with `envName`=1 inside the namespace.
inline NamespaceRun runInNetNamespace(const char* envName, const std::string& test) {
    NamespaceRun run;
    FILE* probe = popen("unshare -rn true 2>&1", "r");
    char why[256] = "";
    size_t got = probe ? fread(why, 1, sizeof why - 1, probe) : 0;
    why[got] = '\0';
    if (!probe || pclose(probe) != 0) {
        run.skipped = true;
        run.why =
            std::string("the kernel refuses a user and network namespace (unshare -rn): ") + why;
        return run;
    }
    char self[4096];
    ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
    if (len <= 0) return run;
    self[len] = '\0';
    std::string cmd = std::string("env ") + envName + "=1 unshare -rn " + self +
                      " --gtest_also_run_disabled_tests --gtest_filter=" + test + " 2>&1";
    FILE* f = popen(cmd.c_str(), "r");
    if (f == nullptr) return run;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) run.output.append(buf, n);
    int status = pclose(f);
    const bool exited = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    // A test program whose every test skipped exits 77 (tests/support/qbtest_main.cpp).
    const bool skipped = WIFEXITED(status) && WEXITSTATUS(status) == 77;
    if ((exited || skipped) && run.output.find("[  SKIPPED ]") != std::string::npos) {
        size_t at = run.output.find("Skipped\n");
        run.skipped = true;
        run.why = at != std::string::npos ? run.output.substr(at, 200) : run.output;
        return run;
    }
    run.passed = exited && run.output.find("[  PASSED  ] 1 test") != std::string::npos;
    return run;
}

}  // namespace qbtest
