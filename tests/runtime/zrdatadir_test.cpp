/*
 * Checks how the data folder's path is chosen and created, using real folders under a temporary
 * root. Each case points the environment variables at that root, calls zrsys__getDataDir, then
 * compares the returned text, which ends in a slash, and the permission bits found on disk. The
 * environment belongs to the whole process, so the fixture saves both variables before a case and
 * puts them back afterwards.
 */
#include "runtime/zrdatadir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/testutil.h"

namespace {

// Runs each case with its own XDG_DATA_HOME and HOME inside a fresh temporary folder.
class ZrDataDir : public ::testing::Test {
  protected:
    void SetUp() override {
        saveEnv("XDG_DATA_HOME", savedXdg, hadXdg);
        saveEnv("HOME", savedHome, hadHome);
    }
    void TearDown() override {
        restoreEnv("XDG_DATA_HOME", savedXdg, hadXdg);
        restoreEnv("HOME", savedHome, hadHome);
    }
    // The flag keeps an unset variable apart from one set to an empty string, so that restoreEnv
    // can unset the first and set the second.
    static void saveEnv(const char* name, std::string& value, bool& had) {
        const char* v = getenv(name);
        had = v != nullptr;
        if (v) value = v;
    }
    static void restoreEnv(const char* name, const std::string& value, bool had) {
        if (had) {
            setenv(name, value.c_str(), 1);
        } else {
            unsetenv(name);
        }
    }
    // Gives the permission bits without the file type, or 0 if the path cannot be read, so a
    // folder that was not created fails a comparison with 0700.
    static unsigned modeOf(const std::string& path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
    }
    qbtest::TempDir tmp{"zrdatadir_test"};
    // Takes its value from tmp, which must therefore stay declared before it.
    std::string root = tmp.path(), savedXdg, savedHome;
    bool hadXdg = false, hadHome = false;
};

}  // namespace

TEST_F(ZrDataDir, UsesXdgDataHomeAndCreatesOwnerOnlyFolder) {
    // The trailing slash must not be doubled in the result, and neither xdg nor data exists yet,
    // so parents have to be created too.
    setenv("XDG_DATA_HOME", (root + "/xdg/data/").c_str(), 1);
    char buf[4096];
    ASSERT_EQ(zrsys__getDataDir(buf, sizeof buf), 0);
    EXPECT_EQ(std::string(buf), root + "/xdg/data/Quillbox/");
    EXPECT_EQ(modeOf(root + "/xdg/data/Quillbox"), 0700u);
    EXPECT_EQ(modeOf(root + "/xdg"), 0700u);
    // A second call finds the folder.
    ASSERT_EQ(zrsys__getDataDir(buf, sizeof buf), 0);
}

TEST_F(ZrDataDir, FallsBackToHomeForUnsetOrRelativeXdg) {
    setenv("HOME", root.c_str(), 1);
    // Unset, relative and empty values must all lead to the same folder under HOME. The first pass
    // creates it and the later ones find it.
    for (const char* xdg : {static_cast<const char*>(nullptr), "relative/dir", ""}) {
        if (xdg) {
            setenv("XDG_DATA_HOME", xdg, 1);
        } else {
            unsetenv("XDG_DATA_HOME");
        }
        char buf[4096];
        ASSERT_EQ(zrsys__getDataDir(buf, sizeof buf), 0);
        EXPECT_EQ(std::string(buf), root + "/.local/share/Quillbox/");
    }
    EXPECT_EQ(modeOf(root + "/.local/share/Quillbox"), 0700u);
}

TEST_F(ZrDataDir, ExistingFolderKeepsItsMode) {
    setenv("XDG_DATA_HOME", root.c_str(), 1);
    // A mode other than 0700 shows whether the call changes the permissions of a folder it did not
    // create.
    ASSERT_EQ(mkdir((root + "/Quillbox").c_str(), 0750), 0);
    char buf[4096];
    ASSERT_EQ(zrsys__getDataDir(buf, sizeof buf), 0);
    EXPECT_EQ(modeOf(root + "/Quillbox"), 0750u);
}

TEST_F(ZrDataDir, RefusesBadBuffersAndUncreatableFolders) {
    setenv("XDG_DATA_HOME", root.c_str(), 1);
    // Eight bytes cannot hold the path. The old text is there to show that a refusal leaves an
    // empty string, not stale or cut-off content.
    char small[8] = "keep";
    EXPECT_EQ(zrsys__getDataDir(small, sizeof small), -12);
    EXPECT_STREQ(small, "");
    EXPECT_EQ(zrsys__getDataDir(nullptr, 10), -6);
    char buf[4096];
    EXPECT_EQ(zrsys__getDataDir(buf, 0), -6);
    // A file where the folder should be.
    setenv("XDG_DATA_HOME", (root + "/file").c_str(), 1);
    FILE* f = fopen((root + "/file").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    EXPECT_LT(zrsys__getDataDir(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "");
}
