/*
 * Covers the file-backed property store and the parser for version texts. A lookup tries the
 * program arguments, the environment, the file and then the built-in defaults, and tests give one
 * name to several of these to see which wins. The fixture starts the event bus with a recorder
 * before each test, and afterwards stops the bus and clears the process-wide store so that neither
 * carries over. Writes are judged by the file text, the posted change events and the return codes,
 * and a child process killed while writing shows whether the file stays readable.
 */
#include "core/ktproperties_posix.h"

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
#include <vector>

#include "core/ktevent.h"
#include "core/ktstr.h"
#include "runtime/ktfile.h"
#include "tests/support/eventrecorder.h"
#include "tests/support/killwriter.h"
#include "tests/support/testutil.h"

namespace {

using qbtest::readFile;
using qbtest::writeFile;

class PropertiesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(KTEvent__init(), 0);
        sink_.reset(new qbtest::EventRecorder);
        static KTStrStatic domain("core.property.changed");
        // With a synchronous subscription a test can read the recorded names straight after a set,
        // with no waiting.
        ASSERT_EQ(KTEvent__subscribe(&domain, sink_.get(), KTEVENT_SYNC), 0);
    }
    // The recorder leaves the bus before the fixture releases it. The kill test has already
    // unsubscribed and shut down by the time this runs, so both calls have to bear being repeated.
    void TearDown() override {
        KTEvent__unsubscribeAll(sink_.get());
        KTEvent__shutdown();
        KTProperties__setInstance(nullptr);
    }
    std::string path(const char* name) const { return dir_ + "/" + name; }
    // A failed lookup comes out as its code in angle brackets, such as "<-3>" for a missing name,
    // so it cannot be mistaken for an empty value.
    static std::string get(KTProperties* store, const char* name) {
        char buf[256];
        int rc = store->getString(name, buf, sizeof buf);
        return rc < 0 ? "<" + std::to_string(rc) + ">" : std::string(buf);
    }
    KTRef<qbtest::EventRecorder> sink_;
    // Must stay declared before dir_, which is initialised from it.
    qbtest::TempDir tmp_{"ktprops"};
    std::string dir_ = tmp_.path();
};

// "file" is also set in the test's file, so its default here must lose; "fallback" is found
// nowhere else. The null pair ends the table.
const KTPropertyDefault kDefaults[] = {
    {"fallback", "dflt"}, {"file", "not-this"}, {nullptr, nullptr}};

TEST_F(PropertiesTest, FileFormatAndLookupOrder) {
    // \r, \r\n and \n each end a line. A line with no equals sign is ignored, the later "dup"
    // replaces the earlier, and the first equals sign alone splits a line, so "eq=a=b" gives
    // "a=b".
    writeFile(path("a.conf"), "file=one\rdup=1\r\nnoequals\ndup=2\nempty=\neq=a=b\nBL.x=y\n");
    KTPropertiesPOSIX* s = nullptr;
    ASSERT_EQ(KTPropertiesPOSIX__newForFile(&s, path("a.conf").c_str(), 0, kDefaults), 0);
    KTRef<KTPropertiesPOSIX> store(s);
    EXPECT_EQ(get(s, "file"), "one");
    EXPECT_EQ(get(s, "dup"), "2");
    EXPECT_EQ(get(s, "empty"), "");
    EXPECT_EQ(get(s, "eq"), "a=b");
    EXPECT_EQ(get(s, "BL.x"), "y");
    EXPECT_EQ(get(s, "noequals"), "<-3>");
    EXPECT_EQ(get(s, "fallback"), "dflt");
    EXPECT_EQ(get(s, "Fallback"), "<-3>");
    EXPECT_EQ(s->getString("file", nullptr, 0), 3);
    char small[3];
    // small holds two characters and a terminator, but the result is 4, the full length of "dflt",
    // which lets the caller see that the text was cut.
    EXPECT_EQ(s->getString("fallback", small, sizeof small), 4);
    EXPECT_STREQ(small, "df");

    // The environment is searched under the upper-case form of the name, and at the time of the
    // lookup, so a change made after the store was opened still counts.
    setenv("FILE", "from-env", 1);
    EXPECT_EQ(get(s, "file"), "from-env");
    unsetenv("FILE");

    void* face = nullptr;
    ASSERT_EQ(s->getifc(KTTYPE_IID_KTPROPERTIESPOSIX, &face), 0);
    static_cast<KTProperties*>(face)->dnref();
    EXPECT_EQ(s->getifc(KTTYPE_IID_IKTSTREAM, &face), ZR_ENOENT);
}

TEST_F(PropertiesTest, ArgumentsWinOverEnvironmentAndFile) {
    writeFile(path("prog.conf"), "logseverity=4\nbare=x\n");
    char cwd[512];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    std::string arg0 = dir_ + "/bin/prog";
    const char* argv[] = {arg0.c_str(), "logseverity=16", "bare", nullptr};
    setenv("LOGSEVERITY", "9", 1);
    setenv("BARE", "env", 1);
    KTPropertiesPOSIX* s = nullptr;
    ASSERT_EQ(KTPropertiesPOSIX__newAndInstall(&s, 3, argv, 0, nullptr), 0);
    KTRef<KTPropertiesPOSIX> store(s);
    ASSERT_EQ(chdir(cwd), 0);
    // The name comes from the last part of arg0 with ".conf" added. The file is the one directly
    // in dir_, the working directory during the call, and not one in the bin folder that arg0
    // names.
    EXPECT_EQ(std::string(s->getFilePath()), dir_ + "/prog.conf");
    EXPECT_EQ(get(s, "logseverity"), "16");
    // An argument without an equals sign is present with an empty value, so it hides both the
    // environment and the file.
    EXPECT_EQ(get(s, "bare"), "");
    EXPECT_EQ(s->getString("bare", nullptr, 0), 0);
    const char* argv2[] = {arg0.c_str(), nullptr};
    KTPropertiesPOSIX* t = nullptr;
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    ASSERT_EQ(KTPropertiesPOSIX__newAndInstall(&t, 1, argv2, 0, nullptr), 0);
    ASSERT_EQ(chdir(cwd), 0);
    KTRef<KTPropertiesPOSIX> store2(t);
    // This store was given no settings as arguments, so the environment answers, and removing the
    // variable uncovers the value in the file.
    EXPECT_EQ(get(t, "logseverity"), "9");
    unsetenv("LOGSEVERITY");
    unsetenv("BARE");
    EXPECT_EQ(get(t, "logseverity"), "4");
    EXPECT_EQ(KTProperties__getInt("logseverity", 8), 4);  // the second one was installed
    KTProperties* held = nullptr;
    ASSERT_EQ(KTProperties__getInstance(&held), 0);
    EXPECT_EQ(held, static_cast<KTProperties*>(t));
    // getInstance hands out a counted reference, which has to be dropped here.
    held->dnref();
}

TEST_F(PropertiesTest, SetKeepsOrderWritesPrivateFileAndPostsChanges) {
    writeFile(path("o.conf"), "zeta=1\nalpha=2\nFS.cache=3\n");
    KTPropertiesPOSIX* s = nullptr;
    ASSERT_EQ(
        KTPropertiesPOSIX__newForFile(&s, path("o.conf").c_str(), KTPROPERTIES_KEEP_ORDER, nullptr),
        0);
    KTRef<KTPropertiesPOSIX> store(s);
    EXPECT_EQ(s->setString("mid", "x"), 0);
    EXPECT_EQ(readFile(path("o.conf")), "zeta=1\nalpha=2\nmid=x\n");
    EXPECT_EQ(get(s, "FS.cache"), "<-3>");   // dropped by the write
    EXPECT_EQ(s->setString("mid", "x"), 0);  // unchanged: no event
    // A changed name keeps its place in the file, while a new one goes to the end.
    EXPECT_EQ(s->setInt("zeta", -5), 0);
    EXPECT_EQ(s->setInt64("big", 1LL << 40), 0);
    // A null value removes the name; doing it again finds nothing to remove.
    EXPECT_EQ(s->setString("alpha", nullptr), 0);
    EXPECT_EQ(s->setString("alpha", nullptr), ZR_ENOENT);
    EXPECT_EQ(readFile(path("o.conf")), "zeta=-5\nmid=x\nbig=1099511627776\n");
    // Six calls give four events: the repeated "mid" and the second removal of "alpha" changed
    // nothing.
    EXPECT_EQ(sink_->values(), (std::vector<std::string>{"mid", "zeta", "big", "alpha"}));
    struct stat st;
    ASSERT_EQ(stat(path("o.conf").c_str(), &st), 0);
    // The write leaves the file readable and writable by its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Without the order flag the file is sorted by name.
    KTPropertiesPOSIX* u = nullptr;
    ASSERT_EQ(KTPropertiesPOSIX__newForFile(&u, path("o.conf").c_str(), 0, nullptr), 0);
    KTRef<KTPropertiesPOSIX> unordered(u);
    EXPECT_EQ(u->setString("b", "1"), 0);
    EXPECT_EQ(readFile(path("o.conf")), "b=1\nbig=1099511627776\nmid=x\nzeta=-5\n");
}

TEST_F(PropertiesTest, LineBreaksAndEqualsCannotAddASetting) {
    KTPropertiesPOSIX* s = nullptr;
    ASSERT_EQ(KTPropertiesPOSIX__newForFile(&s, path("inj.conf").c_str(), 0, nullptr), 0);
    KTRef<KTPropertiesPOSIX> store(s);
    // A line break in a value would start a new line in the file: "device" set to
    // "mine\nwebroot=/" would be read back as two settings. An equals sign in a name would move
    // the point where the line is split.
    struct {
        const char* name;
        const char* value;
    } refused[] = {
        {"device", "mine\nwebroot=/"},
        {"device", "mine\rwebroot=/"},
        {"web=root", "/"},
        {"a\nwebroot", "/"},
        {"", "x"},
        {nullptr, "x"},
    };
    for (const auto& c : refused) EXPECT_EQ(s->setString(c.name, c.value), ZR_EINVAL);
    EXPECT_EQ(get(s, "webroot"), "<-3>");
    // The file was not even created, so the refusal comes before the write.
    EXPECT_EQ(KTFile__stat(path("inj.conf").c_str(), nullptr), ZR_ENOENT);
    EXPECT_TRUE(sink_->values().empty());
}

TEST_F(PropertiesTest, IntegersWithBaseDetectionAndDefaults) {
    writeFile(path("n.conf"),
              "hex=0x10\noct=010\ndec= -42\nbad=12abc\nhuge=99999999999\n"
              "long=123456789012345678901234567890123\n");
    KTPropertiesPOSIX* s = nullptr;
    ASSERT_EQ(KTPropertiesPOSIX__newForFile(&s, path("n.conf").c_str(), 0, nullptr), 0);
    KTRef<KTPropertiesPOSIX> store(s);
    struct {
        const char* name;
        int rc;
        int value;
    } cases[] = {
        {"hex", 0, 16},
        {"oct", 0, 8},
        {"dec", 0, -42},
        {"bad", ZR_EINVAL, 7},
        {"huge", ZR_ERANGE, 7},
        {"long", ZR_ERANGE, 7},
        {"missing", ZR_ENOENT, 7},
    };
    for (const auto& c : cases) {
        // v keeps its 7 when the call fails, so a caller can load its default first. Base
        // detection reads 0x10 as 16 and 010 as 8, and the space before -42 is accepted.
        // 99999999999 is out of range for an int but fits 64 bits.
        int v = 7;
        EXPECT_EQ(s->getInt(c.name, &v), c.rc) << c.name;
        EXPECT_EQ(v, c.value) << c.name;
    }
    int64_t big = 0;
    EXPECT_EQ(s->getInt64("huge", &big), 0);
    EXPECT_EQ(big, 99999999999LL);

    EXPECT_EQ(KTProperties__getInt("hex", 3), 3);  // no process-wide store yet
    EXPECT_EQ(KTProperties__getString("hex", nullptr, 0), ZR_ENOENT);
    KTProperties__setInstance(s);
    EXPECT_EQ(KTProperties__getInt("hex", 3), 16);
    // These helpers return the default for a malformed value just as for a missing one, so the
    // caller cannot tell the two apart.
    EXPECT_EQ(KTProperties__getInt("bad", 3), 3);
    EXPECT_EQ(KTProperties__getInt64("huge", 3), 99999999999LL);
    EXPECT_EQ(KTProperties__getInt64("missing", -1), -1);
    EXPECT_EQ(KTProperties__getString("oct", nullptr, 0), 3);
}

TEST_F(PropertiesTest, RefusalsAndUnreadableFilesAreNeverReplaced) {
    KTPropertiesPOSIX* s = nullptr;
    ASSERT_EQ(
        KTPropertiesPOSIX__newForFile(&s, path("ro.conf").c_str(), KTPROPERTIES_READONLY, nullptr),
        0);
    KTRef<KTPropertiesPOSIX> ro(s);
    EXPECT_EQ(s->setString("a", "b"), ZR_EROFS);

    // s just receives the pointer and can be reused, as each store is already held by its own
    // KTRef. With no path there is nowhere to write, so setting a value fails.
    ASSERT_EQ(KTPropertiesPOSIX__newForFile(&s, nullptr, 0, nullptr), 0);
    KTRef<KTPropertiesPOSIX> nofile(s);
    EXPECT_EQ(s->setString("a", "b"), ZR_ENOENT);
    EXPECT_EQ(s->deleteStore(), ZR_ENOFILE);
    EXPECT_EQ(s->writeStore(), ZR_ENOENT);

    // The file is larger than the store will read. Opening still succeeds, but with an empty
    // table, and writing that table out would wipe the file, so setString answers ZR_EBADSTATE.
    std::string large = "k=" + std::string(70000, 'v') + "\n";
    writeFile(path("big.conf"), large);
    ASSERT_EQ(KTPropertiesPOSIX__newForFile(&s, path("big.conf").c_str(), 0, nullptr), 0);
    KTRef<KTPropertiesPOSIX> big(s);
    EXPECT_EQ(get(s, "k"), "<-3>");
    EXPECT_EQ(s->readStore(path("big.conf").c_str()), ZR_ENOMEM);
    EXPECT_EQ(s->setString("a", "b"), ZR_EBADSTATE);
    EXPECT_EQ(readFile(path("big.conf")), large);

    // A file whose folder disappeared: the write fails, is reported, and the table is kept.
    ASSERT_EQ(mkdir(path("sub").c_str(), 0700), 0);
    ASSERT_EQ(KTPropertiesPOSIX__newForFile(&s, path("sub/x.conf").c_str(), 0, nullptr), 0);
    KTRef<KTPropertiesPOSIX> gone(s);
    EXPECT_EQ(s->setString("a", "1"), 0);
    ASSERT_EQ(KTFile__rmdir(path("sub").c_str(), KTFILE_RMDIR_RECURSIVE), 0);
    EXPECT_LT(s->setString("a", "2"), 0);
    EXPECT_EQ(get(s, "a"), "1");
    EXPECT_EQ(sink_->values(), (std::vector<std::string>{"a"}));

    ASSERT_EQ(mkdir(path("sub").c_str(), 0700), 0);
    // The earlier failure is not lasting: once the folder is back, the same store can write again.
    EXPECT_EQ(s->setString("a", "3"), 0);
    EXPECT_EQ(s->deleteStore(), 0);
    EXPECT_EQ(KTFile__stat(path("sub/x.conf").c_str(), nullptr), ZR_ENOENT);
}

TEST_F(PropertiesTest, KillDuringWritesLeavesAParsableFile) {
    // The child must not inherit a bus thread's lock: fork with no bus running.
    KTEvent__unsubscribeAll(sink_.get());
    KTEvent__shutdown();
    const std::string big(2000, 'v');
    std::string file = path("kill.conf");
    for (int round = 0; round < 3; ++round) {
        KTPropertiesPOSIX* writer = nullptr;  // opened in the child
        // The child opens its store on the first call and keeps it for later generations. The
        // codes 2 and 3 tell a failed open from a failed set.
        ASSERT_TRUE(qbtest::killWriterMidway(1 + round * 3, [&](int gen) {
            if (!writer && KTPropertiesPOSIX__newForFile(&writer, file.c_str(), 0, nullptr) != 0)
                return 2;
            // The number in front makes each generation's value differ from the last, so the set
            // has a real change to write.
            const std::string value = std::to_string(gen) + ":" + big;
            for (const char* name : {"first", "second", "third"}) {
                if (writer->setString(name, value.c_str()) != 0) return 3;
            }
            return 0;
        }));

        KTPropertiesPOSIX* s = nullptr;
        ASSERT_EQ(KTPropertiesPOSIX__newForFile(&s, file.c_str(), 0, nullptr), 0);
        KTRef<KTPropertiesPOSIX> store(s);
        // The kill may fall between two sets, so the names can carry different generations. What
        // must hold is that each is present and has its full 2000 characters after the colon.
        for (const char* name : {"first", "second", "third"}) {
            char value[4096];
            ASSERT_GT(s->getString(name, value, sizeof value), 0) << name;
            const char* colon = strchr(value, ':');
            ASSERT_NE(colon, nullptr) << name;
            EXPECT_EQ(std::string(colon + 1), big) << name;
        }
    }
}

TEST(KTVersionTest, ParseAndReleaseBuild) {
    struct {
        const char* text;
        unsigned v[4];
    } cases[] = {
        {"Build 4.5.5.26", {4, 5, 5, 26}},
        {"4.5", {4, 5, 0, 0}},
        {"LINUX X - 1_2_3_4", {1, 2, 3, 4}},
        {"7.8x9", {7, 8, 0, 0}},
        {"", {0, 0, 0, 0}},
    };
    // v starts at 9 so that a part left unwritten shows up. Text before the first number is
    // skipped, dots and underscores both separate, and missing parts become 0. The one row with a
    // lower-case x expects ZR_EINVAL, yet the parts read before the x are still stored.
    for (const auto& c : cases) {
        unsigned v[4] = {9, 9, 9, 9};
        EXPECT_EQ(KTVersion__parse(c.text, v), strchr(c.text, 'x') ? ZR_EINVAL : 0) << c.text;
        for (int i = 0; i < 4; ++i) EXPECT_EQ(v[i], c.v[i]) << c.text << " " << i;
    }
    EXPECT_EQ(KTVersion__parse(nullptr, nullptr), ZR_EINVAL);
    EXPECT_EQ(KTVersion__isReleaseBuild(), 1);
    EXPECT_NE(KTVersion__getBuildText(), nullptr);
}

}  // namespace
