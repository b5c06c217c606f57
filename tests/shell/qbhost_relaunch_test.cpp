// The non-elevated relaunch: the rule that picks how the program starts again, and a real start
// as another user when this test runs elevated.
#include "shell/qbhost_relaunch.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/zrsession.h"
#include "tests/support/testutil.h"

namespace {

// qbhost_planRelaunch gets its facts as arguments, so the rule is tested without an elevated run.
// The rows also fix the order of the checks: without elevation nothing else counts, and a missing
// user is answered before a missing display, so {true, false, false} gives QBHOST_RELAUNCH_NO_USER
// and not QBHOST_RELAUNCH_NO_SHELL.
TEST(QbhostRelaunch, RuleTable) {
    struct Case {
        bool elevated, userFound, display;
        int answer;
        bool asUser;
    } cases[] = {
        {false, false, false, 0, false},  // not elevated: a plain child
        {false, true, true, 0, false},
        {true, false, true, QBHOST_RELAUNCH_NO_USER, false},
        {true, false, false, QBHOST_RELAUNCH_NO_USER, false},
        {true, true, false, QBHOST_RELAUNCH_NO_SHELL, false},
        {true, true, true, 0, true},
    };
    for (const Case& c : cases) {
        QBRelaunchPlan p = qbhost_planRelaunch(c.elevated, c.userFound, 1000, 1000, c.display);
        EXPECT_EQ(p.answer, c.answer) << c.elevated << c.userFound << c.display;
        EXPECT_EQ(p.asUser, c.asUser) << c.elevated << c.userFound << c.display;
        if (p.asUser) {
            EXPECT_EQ(p.uid, 1000u);
        }
    }
}

// The id must name an account other than root, and the whole text must be a number: "0" and
// "12abc" both find nobody to run as.
TEST(QbhostRelaunch, DesktopUserComesFromTheElevatingTool) {
    struct passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    std::string uid = std::to_string(nobody->pw_uid);
    struct Case {
        const char* sudo;
        const char* pkexec;
        bool found;
    } cases[] = {
        {uid.c_str(), nullptr, true}, {nullptr, uid.c_str(), true}, {"0", nullptr, false},
        {"12abc", nullptr, false},    {nullptr, nullptr, false},    {"", "0", false},
    };
    for (const Case& c : cases) {
        // Each case sets or clears both variables, so neither the previous case nor a test run
        // started through sudo decides the answer.
        c.sudo ? setenv("SUDO_UID", c.sudo, 1) : unsetenv("SUDO_UID");
        c.pkexec ? setenv("PKEXEC_UID", c.pkexec, 1) : unsetenv("PKEXEC_UID");
        uid_t u = 0;
        gid_t g = 0;
        EXPECT_EQ(zrsession__findDesktopUser(&u, &g) == 0, c.found)
            << (c.sudo ? c.sudo : "-") << " " << (c.pkexec ? c.pkexec : "-");
        if (c.found) {
            EXPECT_EQ(u, nobody->pw_uid);
        }
    }
    // The environment belongs to the whole process, so later tests would otherwise see the last
    // case's values.
    unsetenv("SUDO_UID");
    unsetenv("PKEXEC_UID");
}

TEST(QbhostRelaunch, ElevatedStartRunsAsTheDesktopUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs an elevated test run";
    struct passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    qbtest::TempDir dir("qbrelaunch");
    // The started shell runs as another user and has to create its files here; chmod, unlike a
    // mode given at creation, is not cut by the umask.
    chmod(dir.path().c_str(), 0777);
    std::string out = dir / "id.out";
    // The started program writes its own uid; the file appears when it has run.
    std::string script = "id -u > " + out + ".tmp && mv " + out + ".tmp " + out;
    const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    ASSERT_EQ(zrsession__startAs(argv, nobody->pw_uid, nobody->pw_gid), 0);
    // Waits at most 3000 times 10 ms, about 30 seconds. The script writes to a .tmp name and
    // renames it, so once the file exists its line is complete.
    for (int i = 0; i < 3000 && access(out.c_str(), F_OK) != 0; ++i) usleep(10000);
    EXPECT_EQ(qbtest::readFile(out), std::to_string(nobody->pw_uid) + "\n");
    // An absolute path with no program behind it answers -1, while a path that is not absolute
    // answers -6.
    const char* missing[] = {"/nonexistent/program", nullptr};
    EXPECT_EQ(zrsession__startAs(missing, nobody->pw_uid, nobody->pw_gid), -1);
    const char* relative[] = {"sh", nullptr};
    EXPECT_EQ(zrsession__startAs(relative, nobody->pw_uid, nobody->pw_gid), -6);
}

TEST(QbhostRelaunch, ElevatedWithoutDesktopUserStartsNothing) {
    if (geteuid() != 0) GTEST_SKIP() << "needs an elevated test run";
    unsetenv("SUDO_UID");
    unsetenv("PKEXEC_UID");
    // The program named here exists, so the answer comes from the cleared variables and not from a
    // failed start.
    EXPECT_EQ(qbhost_runNonElevated("/bin/true", nullptr), QBHOST_RELAUNCH_NO_USER);
}

}  // namespace
