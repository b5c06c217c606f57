// The real qbhost program with its engine, headless, against the cloud double: the engine comes
// up behind the local pipe, its control RPC shares a folder and lists it, SIGTERM ends program
// and engine together with exit 0, and the control RPC's "shutdown" ends the program with the
// engine's 123. Neither leaves a socket or a held lock behind.
#include <gtest/gtest.h>

#include <string>

#include "tests/shell/qbhost_fixture.h"
#include "tests/support/testutil.h"

namespace {

using qbhosttest::QbhostEngine;

TEST_F(QbhostEngine, ServesThePipeSharesAFolderAndSigtermEndsBoth) {
    startAndShare();
    std::string listed = control("listServices");
    EXPECT_TRUE(ok(listed)) << listed;
    EXPECT_NE(listed.find(dir_ / "shared"), std::string::npos) << listed;
    EXPECT_NE(log().find("Running ktcore on this thread"), std::string::npos);

    kill(pid_, SIGTERM);
    EXPECT_EQ(wait(), 0) << output();
    std::string text = log();
    EXPECT_NE(text.find("Application Shutting down on signal [15]..."), std::string::npos) << text;
    EXPECT_NE(text.find("Application Gracefully exiting (0)..."), std::string::npos) << text;
    EXPECT_EQ(output().find("LeakSanitizer"), std::string::npos) << output();
    expectNothingLeft();
}

// A clean start and stop is not a fault: the listeners closing at the stop and the settings
// that were never there to remove leave no failure line in the log.
TEST_F(QbhostEngine, CleanStartAndStopLogNoAcceptOrRemovalFailure) {
    startAndShare();
    kill(pid_, SIGTERM);
    EXPECT_EQ(wait(), 0) << output();
    const std::string text = log();
    EXPECT_NE(text.find("Application Gracefully exiting (0)..."), std::string::npos) << text;
    for (const char* failure : {"Failed to accept", "Registry removal"})
        EXPECT_EQ(text.find(failure), std::string::npos) << failure << " in:\n" << text;
}

TEST_F(QbhostEngine, ControlShutdownEndsTheProgramWithTheEnginesCode) {
    startAndShare();
    EXPECT_TRUE(ok(control("shutdown")));
    EXPECT_EQ(wait(), 123) << output();
    std::string text = log();
    EXPECT_NE(text.find("The engine stopped (123): quitting"), std::string::npos) << text;
    EXPECT_NE(text.find("Application Gracefully exiting (123)..."), std::string::npos) << text;
    expectNothingLeft();
}

// Without a display the desktop layer and its toolkit stay out of the process: they would double
// a headless engine's resident memory.
TEST_F(QbhostEngine, HeadlessEngineMapsNoDesktopLibrary) {
    startAndShare();
    const std::string maps = qbtest::readFile("/proc/" + std::to_string(pid_) + "/maps");
    ASSERT_NE(maps.find("libsqlite3"), std::string::npos) << maps;  // the maps were read
    for (const char* library : {"qbhost_desktop.so", "libgtk-3", "libwebkit2gtk"})
        EXPECT_EQ(maps.find(library), std::string::npos) << library << " is mapped";
    EXPECT_NE(log().find("No display: running the engine headless"), std::string::npos) << log();
}

}  // namespace
