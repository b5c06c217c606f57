/*
 * Checks that registry keys live as text files: each key path becomes folders below a root plus
 * one ".key" file, with a name=value line for each value. The fixture points both roots into a
 * temporary folder before a test and drops the overrides after it, because the roots are shared
 * state outside any key handle. Tests open a key, write through the handle, then read back through
 * the API and, in places, straight from the file. The last test kills a writing process and reads
 * what it left.
 */
#include "platform/zrregistry.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "runtime/ktfile.h"
#include "runtime/zrerror.h"
#include "tests/support/killwriter.h"
#include "tests/support/testutil.h"

namespace {

class RegistryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(zrreg__setRoot(ZRREG_HKCU, (dir_ + "/hkcu").c_str()), 0);
        ASSERT_EQ(zrreg__setRoot(ZRREG_HKLM, (dir_ + "/hklm").c_str()), 0);
    }
    // A null path drops the override, so a later test does not inherit roots inside this test's
    // folder.
    void TearDown() override {
        zrreg__setRoot(ZRREG_HKCU, nullptr);
        zrreg__setRoot(ZRREG_HKLM, nullptr);
    }
    qbtest::TempDir tmp_{"zrregistry"};
    // Initialised from tmp_, so it must stay declared after it.
    std::string dir_ = tmp_.path();
};

// Folds the return code into the text, so one string comparison tells a missing value ("<-3>")
// from an empty one ("").
std::string getValue(zrregkey_s* key, const char* name) {
    char buf[4096];
    int rc = zrregkey__getValue(key, name, buf, sizeof buf);
    return rc < 0 ? "<" + std::to_string(rc) + ">" : std::string(buf);
}

TEST_F(RegistryTest, RootsDefaultAndOverride) {
    char root[512];
    ASSERT_EQ(zrreg__getRoot(ZRREG_HKCU, root, sizeof root), 0);
    EXPECT_EQ(std::string(root), dir_ + "/hkcu/");
    zrreg__setRoot(ZRREG_HKLM, nullptr);
    ASSERT_EQ(zrreg__getRoot(ZRREG_HKLM, root, sizeof root), 0);
    EXPECT_STREQ(root, "/etc/quillbox/");
    zrreg__setRoot(ZRREG_HKCU, nullptr);
    setenv("XDG_CONFIG_HOME", "/xdg", 1);
    ASSERT_EQ(zrreg__getRoot(ZRREG_HKCU, root, sizeof root), 0);
    EXPECT_STREQ(root, "/xdg/quillbox/");
    // Has to go before the HOME check, since the root comes from XDG_CONFIG_HOME while that is
    // set.
    unsetenv("XDG_CONFIG_HOME");
    setenv("HOME", "/home/someone", 1);
    ASSERT_EQ(zrreg__getRoot(ZRREG_HKCU, root, sizeof root), 0);
    EXPECT_STREQ(root, "/home/someone/.config/quillbox/");
    EXPECT_EQ(zrreg__getRoot(7, root, sizeof root), ZR_EINVAL);
    EXPECT_EQ(zrreg__getRoot(ZRREG_HKCU, root, 4), ZR_ENOSPC);
    EXPECT_EQ(zrreg__setRoot(ZRREG_HKCU, "relative"), ZR_EINVAL);
}

TEST_F(RegistryTest, ValuesRoundTripInPrivateFiles) {
    zrregkey_s* key = nullptr;
    EXPECT_EQ(zrregkey__open(&key, ZRREG_HKCU, "SOFTWARE\\Quillbox\\ktcore", 0), ZR_ENOENT);
    ASSERT_EQ(zrregkey__open(&key, ZRREG_HKCU, "SOFTWARE\\Quillbox\\ktcore", 1), 0);
    EXPECT_EQ(getValue(key, "a"), "<-3>");
    EXPECT_EQ(zrregkey__setValue(key, "a", "one"), 0);
    EXPECT_EQ(zrregkey__setValue(key, "b", ""), 0);
    EXPECT_EQ(zrregkey__setValue(key, "a", "two"), 0);
    EXPECT_EQ(getValue(key, "a"), "two");
    EXPECT_EQ(getValue(key, "b"), "");
    // A null buffer of size 0 asks for the length alone: "two" gives 3, without the terminating
    // NUL. The 3-byte buffer below is therefore one byte short.
    EXPECT_EQ(zrregkey__getValue(key, "a", nullptr, 0), 3);
    char small[3];
    EXPECT_EQ(zrregkey__getValue(key, "a", small, sizeof small), ZR_ENOSPC);
    EXPECT_EQ(zrregkey__deleteValue(key, "a"), 0);
    EXPECT_EQ(zrregkey__deleteValue(key, "a"), ZR_ENOENT);
    EXPECT_EQ(getValue(key, "a"), "<-3>");

    std::string file = dir_ + "/hkcu/SOFTWARE/Quillbox/ktcore.key";
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((dir_ + "/hkcu/SOFTWARE/Quillbox").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The deleted "a" leaves no line behind, while the empty "b" keeps its own.
    EXPECT_EQ(qbtest::readFile(file), "b=\n");
    zrregkey__close(key);

    // A second handle (another process would do the same) sees the values.
    ASSERT_EQ(zrregkey__open(&key, ZRREG_HKCU, "SOFTWARE/Quillbox/ktcore", 0), 0);
    // This handle was opened with forward slashes, so both separators name the same key.
    EXPECT_EQ(getValue(key, "b"), "");
    zrregkey__close(key);
    zrregkey__close(nullptr);
}

TEST_F(RegistryTest, LineBreaksAndEqualsCannotAddAValue) {
    zrregkey_s* key = nullptr;
    ASSERT_EQ(zrregkey__open(&key, ZRREG_HKLM, "SOFTWARE\\Quillbox\\qbfs", 1), 0);
    struct {
        const char* name;
        const char* value;
    } cases[] = {
        {"device", "mine\nwebroot=/etc"}, {"cr", "x\r\nwebroot=/"}, {"web=root", "/tmp"},
        {"back\\slash", "a\\nb\\"},       {"eq", "a=b=c"},
    };
    for (const auto& c : cases) ASSERT_EQ(zrregkey__setValue(key, c.name, c.value), 0) << c.name;
    for (const auto& c : cases) EXPECT_EQ(getValue(key, c.name), c.value) << c.name;
    // Would exist if the line break inside the "device" or "cr" value reached the file raw.
    // Likewise "web" would exist if the '=' in the name "web=root" did.
    EXPECT_EQ(getValue(key, "webroot"), "<-3>");
    EXPECT_EQ(getValue(key, "web"), "<-3>");
    std::string text = qbtest::readFile(dir_ + "/hklm/SOFTWARE/Quillbox/qbfs.key");
    int lines = 0;
    for (char ch : text) lines += ch == '\n';
    // One line per value; the raw breaks in "device" and "cr" would make it 7.
    EXPECT_EQ(lines, 5);
    zrregkey__close(key);
}

TEST_F(RegistryTest, BadInputAndUnreadableFilesAreReported) {
    // Starts non-null so that the first refused open is seen to clear it.
    zrregkey_s* key = reinterpret_cast<zrregkey_s*>(0x1);
    const char* bad[] = {"", "a\\..\\b", "a//b", ".", "a\\", nullptr};
    for (const char* p : bad) {
        EXPECT_EQ(zrregkey__open(&key, ZRREG_HKCU, p, 1), ZR_EINVAL) << (p ? p : "null");
        EXPECT_EQ(key, nullptr);
    }
    EXPECT_EQ(zrregkey__open(&key, 9, "a", 1), ZR_EINVAL);

    // A key file that cannot be read is never replaced by a write.
    ASSERT_EQ(zrregkey__open(&key, ZRREG_HKCU, "k", 1), 0);
    // A folder under the key file's name makes reads fail even for root, whom mode bits would not
    // stop. That mkdir succeeds also shows the open created no k.key.
    ASSERT_EQ(mkdir((dir_ + "/hkcu/k.key").c_str(), 0700), 0);
    EXPECT_EQ(zrregkey__setValue(key, "a", "1"), ZR_EIO);
    EXPECT_EQ(zrregkey__getValue(key, "a", nullptr, 0), ZR_EIO);
    EXPECT_EQ(zrregkey__setValue(key, "", "1"), ZR_EINVAL);
    EXPECT_EQ(zrregkey__setValue(key, "a", nullptr), ZR_EINVAL);
    zrregkey__close(key);

    // A folder of the key that is a file.
    FILE* f = fopen((dir_ + "/hkcu/plain").c_str(), "w");
    fclose(f);
    EXPECT_LT(zrregkey__open(&key, ZRREG_HKCU, "plain\\sub", 1), 0);
}

// A writer killed at any moment leaves a complete file: the old one or the new one.
TEST_F(RegistryTest, KillDuringWritesLeavesACompleteFile) {
    // With its generation prefix it still fits the 4096-byte buffer in getValue.
    const std::string big(3000, 'v');
    for (int round = 0; round < 3; ++round) {
        zrregkey_s* writer = nullptr;  // opened in the child
        ASSERT_TRUE(qbtest::killWriterMidway(1 + round * 3, [&](int gen) {
            if (!writer && zrregkey__open(&writer, ZRREG_HKCU, "SOFTWARE\\Quillbox\\kill", 1) != 0)
                return 2;
            const std::string value = std::to_string(gen) + ":" + big;
            for (const char* name : {"first", "second", "third"}) {
                if (zrregkey__setValue(writer, name, value.c_str()) != 0) return 3;
            }
            return 0;
        }));

        zrregkey_s* key = nullptr;
        ASSERT_EQ(zrregkey__open(&key, ZRREG_HKCU, "SOFTWARE\\Quillbox\\kill", 0), 0);
        for (const char* name : {"first", "second", "third"}) {
            std::string v = getValue(key, name);
            size_t colon = v.find(':');
            // A missing value reads as "<-3>", which has no colon, and stops here.
            ASSERT_NE(colon, std::string::npos) << name << " " << v.substr(0, 20);
            // The generation is not compared: a kill between two setValue calls may leave the
            // names at different generations, each value still whole.
            EXPECT_EQ(v.substr(colon + 1), big) << name;
        }
        zrregkey__close(key);
    }
}

}  // namespace
