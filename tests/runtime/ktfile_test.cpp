#include "runtime/ktfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/zrerror.h"
#include "runtime/zrfault.h"
#include "runtime/zrthread.h"
#include "runtime/zrwin32.h"
#include "tests/support/testutil.h"

namespace {

using qbtest::TempDir;
using qbtest::writeFile;

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

}  // namespace

TEST(KTFile, StatGivesModeSizeBlocksAndTimes) {
    TempDir t;
    writeFile(t / "f", std::string(5000, 'a'));
    KTFile_stat_s ms{}, s{};
    ASSERT_EQ(KTFile__stat((t / "f").c_str(), &ms), 0);
    ASSERT_EQ(KTFile__stat_broken((t / "f").c_str(), &s), 0);
    EXPECT_EQ(ms.mode & 0xF000, static_cast<uint32_t>(KTFILE_MODE_REG));
    EXPECT_EQ(ms.size, 5000);
    EXPECT_EQ(ms.blocks, 2);
    EXPECT_EQ(ms.blockSize, 4096u);
    EXPECT_EQ(ms.mtime, s.mtime * 1000);
    EXPECT_EQ(ms.ctime, s.ctime * 1000);
    struct stat st;
    ASSERT_EQ(stat((t / "f").c_str(), &st), 0);
    EXPECT_EQ(s.mtime, st.st_mtime);

    KTFile_stat_s dir{}, dirSlash{};
    ASSERT_EQ(KTFile__stat(t.path().c_str(), &dir), 0);
    ASSERT_EQ(KTFile__stat((t.path() + "/").c_str(), &dirSlash), 0);
    EXPECT_TRUE(dir.mode & KTFILE_MODE_DIR);
    // The same folder either way; only the moment each status was taken may differ.
    EXPECT_LE(dir.identity.takenMs, dirSlash.identity.takenMs);
    dir.identity.takenMs = dirSlash.identity.takenMs = 0;
    EXPECT_EQ(memcmp(&dir, &dirSlash, sizeof dir), 0);

    EXPECT_EQ(KTFile__stat_broken((t / "f").c_str(), nullptr), 0);  // existence test
    EXPECT_EQ(KTFile__stat((t / "missing").c_str(), nullptr), ZR_ENOENT);
    std::string longPath(5000, 'p');
    EXPECT_EQ(KTFile__stat(longPath.c_str(), &s), ZR_EINVAL);
}

TEST(KTFile, MkdirsCreatesParentsAndToleratesExisting) {
    TempDir t;
    std::string deep = t / "one/two/three";
    EXPECT_EQ(KTFile__mkdirs(deep.c_str(), 0750), 0);
    struct stat st;
    ASSERT_EQ(stat(deep.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(KTFile__mkdirs(deep.c_str(), 0750), 0);
    EXPECT_EQ(KTFile__mkdirs((t.path() + "//one//four/").c_str(), 0), 0);
    EXPECT_TRUE(exists(t / "one/four"));
    writeFile(t / "file");
    EXPECT_EQ(KTFile__mkdirs((t / "file/sub").c_str(), 0), ZR_EUNSPEC);
    EXPECT_EQ(KTFile__mkdirs("", 0), ZR_EUNSPEC);
}

TEST(KTFile, UnlinkDeletesALiteralStarNameAsItself) {
    TempDir t;
    writeFile(t / "a*b");
    writeFile(t / "aXb");
    writeFile(t / "ab");
    EXPECT_EQ(KTFile__unlink((t / "a*b").c_str()), 0);
    EXPECT_FALSE(exists(t / "a*b"));
    EXPECT_TRUE(exists(t / "aXb"));
    EXPECT_TRUE(exists(t / "ab"));
}

TEST(KTFile, ListNamesGivesAFolderOwnNamesAndRefusesLinksAndFiles) {
    TempDir t;
    std::filesystem::create_directories(t / "dir/sub/deeper");
    writeFile(t / "dir/a b");
    writeFile(t / "dir/.hidden");
    writeFile(t / "file");
    std::filesystem::create_directory_symlink(t / "dir", t / "link");
    std::vector<std::string> names;
    ASSERT_EQ(KTFile__listNames((t / "dir").c_str(), &names), 0);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".hidden", "a b", "sub"}));
    struct Case {
        std::string path;
        int rc;
    } cases[] = {{t / "link", ZR_EINVAL},
                 {t / "file", ZR_EINVAL},
                 {t / "missing", ZR_ENOENT},
                 {"", ZR_EINVAL}};
    for (const Case& c : cases) {
        std::vector<std::string> none;
        EXPECT_EQ(KTFile__listNames(c.path.c_str(), &none), c.rc) << c.path;
        EXPECT_TRUE(none.empty()) << c.path;
    }
}

TEST(KTFile, UnlinkPatternDeletesMatchingFilesOfOneFolderOnly) {
    TempDir t;
    for (const char* name : {"seg1.ts", "seg2.ts", "keep.m3u8", ".hidden.ts"}) writeFile(t / name);
    mkdir((t / "dir.ts").c_str(), 0755);
    mkdir((t / "sub").c_str(), 0755);
    writeFile(t / "sub/seg3.ts");
    writeFile(t / "target.txt");
    ASSERT_EQ(symlink((t / "target.txt").c_str(), (t / "link.ts").c_str()), 0);

    EXPECT_EQ(KTFile__unlink((t / "*.ts").c_str()), 0);
    EXPECT_FALSE(exists(t / "seg1.ts"));
    EXPECT_FALSE(exists(t / "seg2.ts"));
    EXPECT_FALSE(exists(t / "link.ts"));    // the link itself goes
    EXPECT_TRUE(exists(t / "target.txt"));  // never its target
    EXPECT_TRUE(exists(t / "keep.m3u8"));
    EXPECT_TRUE(exists(t / "dir.ts"));       // folders never
    EXPECT_TRUE(exists(t / "sub/seg3.ts"));  // no recursion
    EXPECT_TRUE(exists(t / ".hidden.ts"));   // hidden names are not swept by a pattern
    EXPECT_EQ(KTFile__unlink((t / "*.none").c_str()), 0);  // nothing matched is success
    // A '*' in a folder component is a name, not a pattern.
    EXPECT_EQ(KTFile__unlink((t / "s*b/seg3.ts").c_str()), ZR_ENOENT);
    EXPECT_TRUE(exists(t / "sub/seg3.ts"));
    EXPECT_EQ(KTFile__unlink((t / "missing").c_str()), ZR_ENOENT);
}

TEST(KTFile, RenameNoReplaceNeverOverwritesAnotherFile) {
    TempDir t;
    writeFile(t / "a", "alpha");
    writeFile(t / "b", "bravo");
    EXPECT_EQ(KTFile__renameNoReplace((t / "a").c_str(), (t / "b").c_str()), ZR_EEXIST);
    EXPECT_EQ(qbtest::readFile(t / "b"), "bravo");
    EXPECT_EQ(qbtest::readFile(t / "a"), "alpha");
    // The same file under a second name (as a case-folding file system shows it) may be renamed.
    ASSERT_EQ(link((t / "a").c_str(), (t / "A").c_str()), 0);
    EXPECT_EQ(KTFile__renameNoReplace((t / "a").c_str(), (t / "A").c_str()), 0);
    EXPECT_EQ(qbtest::readFile(t / "A"), "alpha");
    EXPECT_EQ(KTFile__renameNoReplace((t / "A").c_str(), (t / "c").c_str()), 0);
    EXPECT_EQ(qbtest::readFile(t / "c"), "alpha");
    EXPECT_EQ(KTFile__renameNoReplace((t / "missing").c_str(), (t / "d").c_str()), ZR_ENOENT);
}

TEST(KTFile, TruncateSetsLength) {
    TempDir t;
    writeFile(t / "f", "0123456789");
    EXPECT_EQ(KTFile__truncate((t / "f").c_str(), 4), 0);
    KTFile_stat_s s{};
    ASSERT_EQ(KTFile__stat((t / "f").c_str(), &s), 0);
    EXPECT_EQ(s.size, 4);
    EXPECT_EQ(KTFile__truncate((t / "f").c_str(), 5LL << 30), 0);  // sparse growth past 4 GiB
    ASSERT_EQ(KTFile__stat((t / "f").c_str(), &s), 0);
    EXPECT_EQ(s.size, 5LL << 30);
    EXPECT_EQ(KTFile__truncate((t / "missing").c_str(), 0), ZR_ENOENT);
    EXPECT_EQ(KTFile__truncate((t / "f").c_str(), -1), ZR_EINVAL);
}

TEST(KTFile, HiddenMeansDotName) {
    TempDir t;
    writeFile(t / ".xjdata");
    writeFile(t / "visible");
    EXPECT_EQ(KTFile__getAttributes((t / ".xjdata").c_str()), KTFILE_ATTR_HIDDEN);
    EXPECT_EQ(KTFile__getAttributes((t / "visible").c_str()), 0);
    EXPECT_EQ(KTFile__setAttributes((t / ".xjdata").c_str(), 0), 0);  // never cleared
    EXPECT_EQ(KTFile__getAttributes((t / ".xjdata").c_str()), KTFILE_ATTR_HIDDEN);
    EXPECT_EQ(KTFile__setAttributes((t / "visible").c_str(), KTFILE_ATTR_HIDDEN), 0);
    EXPECT_EQ(KTFile__getAttributes((t / "missing").c_str()), ZR_ENOENT);
    EXPECT_EQ(KTFile__setAttributes((t / "missing").c_str(), KTFILE_ATTR_HIDDEN), ZR_ENOENT);
}

TEST(KTFile, RenameReportsRealErrors) {
    TempDir t;
    writeFile(t / "a", "A");
    EXPECT_EQ(KTFile__rename((t / "a").c_str(), (t / "b").c_str()), 0);
    EXPECT_FALSE(exists(t / "a"));
    EXPECT_TRUE(exists(t / "b"));
    EXPECT_EQ(KTFile__rename((t / "a").c_str(), (t / "c").c_str()), ZR_ENOENT);
    mkdir((t / "full").c_str(), 0755);
    writeFile(t / "full/x");
    mkdir((t / "empty").c_str(), 0755);
    EXPECT_EQ(KTFile__rename((t / "empty").c_str(), (t / "full").c_str()), ZR_ENOTEMPTY);
    EXPECT_EQ(KTFile__rename(nullptr, (t / "c").c_str()), ZR_EINVAL);
}

TEST(KTFile, TempDirEndsWithSlashAndRefusesSmallBuffers) {
    char buf[4096];
    ASSERT_EQ(KTFile__getTempDir(buf, sizeof buf), 0);
    size_t len = strlen(buf);
    ASSERT_GT(len, 1u);
    EXPECT_EQ(buf[0], '/');
    EXPECT_EQ(buf[len - 1], '/');
    char small[3];
    EXPECT_NE(KTFile__getTempDir(small, sizeof small), 0);
    EXPECT_EQ(small[0], '\0');

    TempDir t;
    const char* old = getenv("TMPDIR");
    std::string saved = old ? old : "";
    setenv("TMPDIR", t.path().c_str(), 1);
    ASSERT_EQ(KTFile__getTempDir(buf, sizeof buf), 0);
    EXPECT_EQ(std::string(buf), t.path() + "/");
    setenv("TMPDIR", "relative/dir", 1);  // not absolute: ignored
    ASSERT_EQ(KTFile__getTempDir(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "/tmp/");
    if (old) {
        setenv("TMPDIR", saved.c_str(), 1);
    } else {
        unsetenv("TMPDIR");
    }
}

TEST(KTFile, StatvfsCountsKibInSixtyFourBits) {
    TempDir t;
    KTFile_statvfs_s v{};
    ASSERT_EQ(KTFile__statvfs(t.path().c_str(), &v), 0);
    struct statvfs sv;
    ASSERT_EQ(statvfs(t.path().c_str(), &sv), 0);
    EXPECT_EQ(v.blockSize, 1024u);
    EXPECT_EQ(v.totalBlocks, static_cast<uint64_t>(sv.f_blocks) * sv.f_frsize / 1024);
    EXPECT_EQ(KTFile__statvfs((t / "missing").c_str(), &v), ZR_EIO);

    // 16 TiB of 4 KiB blocks: 2^34 KiB, which a 32-bit count would lose.
    KTFile__statvfsFromCounts(4096, 1ull << 32, 3ull << 30, 1ull << 31, &v);
    EXPECT_EQ(v.totalBlocks, 1ull << 34);
    EXPECT_EQ(v.freeBlocks, 3ull << 32);
    EXPECT_EQ(v.availBlocks, 1ull << 33);
    KTFile__statvfsFromCounts(512, 3, 1, 1, &v);  // fragments smaller than a KiB
    EXPECT_EQ(v.totalBlocks, 1u);
}

TEST(KTFile, RmdirRecursiveNeverFollowsLinks) {
    TempDir t;
    mkdir((t / "outside").c_str(), 0755);
    writeFile(t / "outside/precious");
    mkdir((t / "tree").c_str(), 0755);
    mkdir((t / "tree/sub").c_str(), 0755);
    writeFile(t / "tree/sub/f");
    writeFile(t / "tree/*");
    ASSERT_EQ(symlink((t / "outside").c_str(), (t / "tree/sub/escape").c_str()), 0);
    ASSERT_EQ(symlink("..", (t / "tree/loop").c_str()), 0);

    EXPECT_EQ(KTFile__rmdir((t / "tree").c_str(), 0), ZR_ENOTEMPTY);
    EXPECT_EQ(KTFile__rmdir((t / "tree").c_str(), KTFILE_RMDIR_RECURSIVE), 0);
    EXPECT_FALSE(exists(t / "tree"));
    EXPECT_TRUE(exists(t / "outside/precious"));

    ASSERT_EQ(symlink((t / "outside").c_str(), (t / "dirlink").c_str()), 0);
    EXPECT_EQ(KTFile__rmdir((t / "dirlink").c_str(), KTFILE_RMDIR_RECURSIVE), ZR_EINVAL);
    EXPECT_TRUE(exists(t / "outside/precious"));
    mkdir((t / "empty").c_str(), 0755);
    EXPECT_EQ(KTFile__rmdir((t / "empty").c_str(), 0), 0);
    EXPECT_EQ(KTFile__rmdir((t / "empty").c_str(), 0), ZR_ENOENT);
}

TEST(KTFile, RealpathAndShortcuts) {
    char buf[64];
    EXPECT_EQ(KTFile__realpath("/a/b/../c", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "/a/c");
    EXPECT_EQ(KTFile__resolveShortcut("/x.lnk", buf, sizeof buf), ZR_EUNSPEC);
}

TEST(KTFile, ChownRefusesModeFourAndUnknownAccounts) {
    TempDir t;
    writeFile(t / "f");
    EXPECT_EQ(KTFile__chown((t / "f").c_str(), "root", 4), ZR_EINVAL);
    EXPECT_EQ(KTFile__chown((t / "f").c_str(), "no-such-account-here", 0), ZR_ENOENT);
    int rc = KTFile__chown((t / "f").c_str(), "nobody", 0);
    if (geteuid() == 0) {
        EXPECT_EQ(rc, 0);
        struct stat st;
        ASSERT_EQ(stat((t / "f").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 65534u);
    } else {
        EXPECT_EQ(rc, ZR_EACCES);
    }
}

TEST(ZrStrlcat, AppendsWhatFits) {
    char buf[8] = "abc";
    EXPECT_EQ(zrstrlcat(buf, "de", sizeof buf), buf);
    EXPECT_STREQ(buf, "abcde");
    EXPECT_EQ(zrstrlcat(buf, "fghij", sizeof buf), buf);
    EXPECT_STREQ(buf, "abcdefg");
    char full[4] = {'a', 'b', 'c', 'd'};  // no NUL within size
    EXPECT_EQ(zrstrlcat(full, "x", sizeof full), nullptr);
}

TEST(KTFile, DescriptorCallsReadAtOffsetsAndSendWithoutMovingThePosition) {
    TempDir t;
    writeFile(t / "f", "0123456789");
    int fd = KTFile__open((t / "f").c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    char buf[8] = {};
    EXPECT_EQ(KTFile__pread(fd, buf, 3, 4), 3);
    EXPECT_EQ(std::string(buf, 3), "456");
    EXPECT_EQ(KTFile__read(fd, buf, 2), 2);  // the position was not moved by pread
    EXPECT_EQ(std::string(buf, 2), "01");

    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    int64_t offset = 6;
    EXPECT_EQ(KTFile__sendfile(pair[0], fd, &offset, 100), 4);
    EXPECT_EQ(offset, 10);
    EXPECT_EQ(read(pair[1], buf, sizeof buf), 4);
    EXPECT_EQ(std::string(buf, 4), "6789");
    EXPECT_EQ(KTFile__sendfile(pair[0], fd, &offset, 100), 0);  // the end of the file
    EXPECT_EQ(KTFile__seek(fd, 0, SEEK_CUR), 2);
    KTFile__close(pair[0]);
    KTFile__close(pair[1]);
    EXPECT_EQ(KTFile__close(fd), 0);
    EXPECT_EQ(KTFile__close(-1), 0);
    EXPECT_EQ(KTFile__open((t / "missing").c_str(), O_RDONLY, 0), ZR_ENOENT);
    EXPECT_EQ(KTFile__open((t / "f").c_str(), O_RDONLY | O_CREAT | O_EXCL, 0600), ZR_EEXIST);
}

TEST(KTFile, TempFilesAreNewPrivateAndNamed) {
    char a[ZRPATH_MAX], b[ZRPATH_MAX];
    int fa = KTFile__openTemp(a, sizeof a, O_RDWR);
    int fb = KTFile__openTemp(b, sizeof b, O_RDWR);
    ASSERT_GE(fa, 0);
    ASSERT_GE(fb, 0);
    EXPECT_STRNE(a, b);
    EXPECT_NE(strstr(a, "/xxj_"), nullptr);
    struct stat st;
    ASSERT_EQ(stat(a, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(KTFile__write(fa, "abc", 3), 3);
    KTFile__close(fa);
    KTFile__close(fb);
    unlink(a);
    unlink(b);
    char small[8];
    EXPECT_EQ(KTFile__openTemp(small, sizeof small, O_RDWR), ZR_EINVAL);
}

namespace {

// What one open below the kept root reads, or "rc=<code>".
std::string readBelow(KTFileRoot_s* root, const char* relative, unsigned flags = 0) {
    const int fd = KTFile__openBeneathRoot(root, relative, O_RDONLY, 0, flags);
    if (fd < 0) return "rc=" + std::to_string(fd);
    char buf[64];
    const int n = KTFile__pread(fd, buf, sizeof buf, 0);
    KTFile__close(fd);
    return n < 0 ? "read=" + std::to_string(n) : std::string(buf, size_t(n));
}

int openDescriptors() {
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++n;
    }
    return n;
}

}  // namespace

TEST(KTFile, AKeptRootConfinesOpensAndFollowsWhatItsPathNames) {
    TempDir t;
    const std::string root = t / "root";
    std::filesystem::create_directories(root + "/sub");
    writeFile(root + "/a", "one");
    writeFile(root + "/sub/b", "bee");
    writeFile(t / "outside", "secret");
    ASSERT_EQ(symlink("../outside", (root + "/out").c_str()), 0);
    ASSERT_EQ(symlink("a", (root + "/in").c_str()), 0);
    const int before = openDescriptors();
    KTFileRoot_s* kept = nullptr;
    EXPECT_EQ(KTFileRoot__new(&kept, "relative"), ZR_EINVAL);
    EXPECT_EQ(kept, nullptr);
    ASSERT_EQ(KTFileRoot__new(&kept, (root + "/").c_str()), 0);

    struct Case {
        const char* relative;
        unsigned flags;
        std::string read;
    };
    const Case cases[] = {
        {"a", 0, "one"},
        {"sub/b", 0, "bee"},
        {"in", 0, "one"},  // a link that stays inside
        {"in", KTFILE_BENEATH_NO_LINKS, "rc=" + std::to_string(ZR_EACCES)},
        {"out", 0, "rc=" + std::to_string(ZR_EACCES)},
        {"../outside", 0, "rc=" + std::to_string(ZR_EACCES)},
        {"sub/../../outside", KTFILE_BENEATH_NO_LINKS, "rc=" + std::to_string(ZR_EACCES)},
        {"missing", 0, "rc=" + std::to_string(ZR_ENOENT)},
        {"/etc/passwd", 0, "rc=" + std::to_string(ZR_EINVAL)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(readBelow(kept, c.relative, c.flags), c.read) << c.relative;

    // Renamed away: nothing is served from the old folder under the path.
    ASSERT_EQ(rename(root.c_str(), (t / "old").c_str()), 0);
    EXPECT_EQ(readBelow(kept, "a"), "rc=" + std::to_string(ZR_ENOENT));
    // Another folder in its place is what the path names now.
    std::filesystem::create_directories(root);
    writeFile(root + "/a", "two");
    EXPECT_EQ(readBelow(kept, "a"), "two");
    EXPECT_EQ(readBelow(kept, "sub/b"), "rc=" + std::to_string(ZR_ENOENT));
    // The first one back.
    ASSERT_EQ(rename(root.c_str(), (t / "second").c_str()), 0);
    ASSERT_EQ(rename((t / "old").c_str(), root.c_str()), 0);
    EXPECT_EQ(readBelow(kept, "a"), "one");
    // Each folder change replaced the kept descriptor in place: one descriptor, none leaked.
    EXPECT_EQ(openDescriptors(), before + 1);
    KTFileRoot__free(kept);
    KTFileRoot__free(nullptr);
    EXPECT_EQ(openDescriptors(), before);
}

// Opens from several threads while two folders trade places under the path: every open reads
// the file of one of them and none fails, however the swaps fall between the opens.
TEST(KTFile, AKeptRootServesOpensWhileItsFolderIsSwapped) {
    TempDir t;
    const std::string root = t / "root";
    std::filesystem::create_directories(root);
    std::filesystem::create_directories(t / "other");
    writeFile(root + "/a", "one");
    writeFile(t / "other/a", "two");
    KTFileRoot_s* kept = nullptr;
    ASSERT_EQ(KTFileRoot__new(&kept, root.c_str()), 0);
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0}, reads{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                const std::string got = readBelow(kept, "a");
                if (got != "one" && got != "two") bad.fetch_add(1);
                reads.fetch_add(1);
            }
        });
    }
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(syscall(SYS_renameat2, AT_FDCWD, root.c_str(), AT_FDCWD, (t / "other").c_str(),
                          RENAME_EXCHANGE),
                  0);
        while (reads.load() < i * 4) std::this_thread::yield();
    }
    stop.store(true);
    for (auto& r : readers) r.join();
    EXPECT_EQ(bad.load(), 0);
    // 200 swaps: the first folder is back under the path.
    EXPECT_EQ(readBelow(kept, "a"), "one");
    KTFileRoot__free(kept);
}

namespace {

// Fails every open through the fault seam while it lives: what is served meanwhile was opened
// before.
struct NoOpens {
    NoOpens() {
        zrfault__set([](void*, int op, int, size_t) { return op == ZRFAULT_FILE_OPEN ? -EIO : 0; },
                     nullptr);
    }
    ~NoOpens() { zrfault__set(nullptr, nullptr); }
};

// What one shared open below the kept root reads (the hold given back), or "rc=<code>".
std::string readShared(KTFileRoot_s* root, const char* relative, const KTFile_identity_s* seen,
                       unsigned flags = 0) {
    KTFileShared_s* hold = nullptr;
    const int fd = KTFile__openSharedBeneathRoot(root, relative, flags, seen, &hold);
    if (fd < 0) return "rc=" + std::to_string(fd);
    char buf[64];
    const int n = KTFile__pread(fd, buf, sizeof buf, 0);
    KTFileShared__release(hold);
    return n < 0 ? "read=" + std::to_string(n) : std::string(buf, size_t(n));
}

KTFile_identity_s identityOf(const std::string& path) {
    KTFile_stat_s st{};
    EXPECT_EQ(KTFile__stat(path.c_str(), &st), 0) << path;
    return st.identity;
}

// Returns once the file system's clock has moved past the change time of `path`, so that the
// next change of it shows in its times (they advance in ticks, not in nanoseconds).
void pastChangeTimeOf(const std::string& path, const std::string& scratch) {
    const int64_t then = identityOf(path).ctimeNs;
    for (;;) {
        writeFile(scratch, "t");
        struct stat st {};
        ASSERT_EQ(stat(scratch.c_str(), &st), 0);
        if (st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec > then) return;
        std::this_thread::yield();
    }
}

}  // namespace

// Whatever happened to the file since its descriptor was kept, the next open never serves that
// descriptor: it opens afresh (which the fault seam then refuses) and reads the file as it is.
TEST(KTFileCache, AChangedFileIsNeverServedFromItsKeptDescriptor) {
    TempDir t;
    const std::string root = t / "root";
    std::filesystem::create_directories(root);
    const std::string f = root + "/f";
    struct Case {
        const char* label;
        void (*change)(const std::string& f);
        const char* now;  // the file's content after the change
    };
    const Case cases[] = {
        {"replaced by a rename over it",
         [](const std::string& f) {
             writeFile(f + ".new", "NEW");
             ASSERT_EQ(rename((f + ".new").c_str(), f.c_str()), 0);
         },
         "NEW"},
        {"rewritten in place, same size",
         [](const std::string& f) {
             const int fd = open(f.c_str(), O_WRONLY);
             ASSERT_EQ(pwrite(fd, "XYZ", 3, 0), 3);
             close(fd);
         },
         "XYZ"},
        {"truncated", [](const std::string& f) { ASSERT_EQ(truncate(f.c_str(), 1), 0); }, "o"},
        {"appended to", [](const std::string& f) { std::ofstream(f, std::ios::app) << "+"; },
         "old+"},
        {"removed and made again",
         [](const std::string& f) {
             ASSERT_EQ(unlink(f.c_str()), 0);
             writeFile(f, "new");
         },
         "new"},
        {"its mode changed", [](const std::string& f) { ASSERT_EQ(chmod(f.c_str(), 0640), 0); },
         "old"},
    };
    KTFileRoot_s* kept = nullptr;
    ASSERT_EQ(KTFileRoot__new(&kept, root.c_str()), 0);
    const std::string refused = "rc=" + std::to_string(ZR_EIO);
    for (const Case& c : cases) {
        writeFile(f, "old");
        chmod(f.c_str(), 0644);
        for (bool ownLook : {false, true}) {
            SCOPED_TRACE(std::string(c.label) + (ownLook ? ", looked at by the cache" : ""));
            // Kept by a first open; an unchanged file is served again without an open.
            KTFile_identity_s seen = identityOf(f);
            ASSERT_EQ(readShared(kept, "f", ownLook ? nullptr : &seen), "old");
            {
                NoOpens none;
                seen = identityOf(f);
                EXPECT_EQ(readShared(kept, "f", ownLook ? nullptr : &seen), "old");
            }
            pastChangeTimeOf(f, t / "scratch");
            c.change(f);
            seen = identityOf(f);
            {
                NoOpens none;
                EXPECT_EQ(readShared(kept, "f", ownLook ? nullptr : &seen), refused);
            }
            EXPECT_EQ(readShared(kept, "f", ownLook ? nullptr : &seen), c.now);
            writeFile(f, "old");
        }
    }
    // A status too old to stand for the file now is not taken on trust: the cache looks itself.
    KTFile_identity_s stale = identityOf(f);
    ASSERT_EQ(readShared(kept, "f", &stale), "old");
    pastChangeTimeOf(f, t / "scratch");
    writeFile(f + ".new", "NEW");
    ASSERT_EQ(rename((f + ".new").c_str(), f.c_str()), 0);
    stale.takenMs -= KTFILE_CACHE_SEEN_MS + 1;
    EXPECT_EQ(readShared(kept, "f", &stale), "NEW");
    // A missing file is missing, and confinement holds as on the plain road.
    writeFile(t / "outside", "secret");
    ASSERT_EQ(symlink("../outside", (root + "/out").c_str()), 0);
    EXPECT_EQ(readShared(kept, "missing", nullptr), "rc=" + std::to_string(ZR_ENOENT));
    EXPECT_EQ(readShared(kept, "out", nullptr), "rc=" + std::to_string(ZR_EACCES));
    EXPECT_EQ(readShared(kept, "../outside", nullptr), "rc=" + std::to_string(ZR_EACCES));
    KTFileRoot__free(kept);
}

// What the entry of `relative` holds in memory (the hold given back, the entry kept by the
// cache): its code, where the bytes lie and the bytes.
struct Held {
    int rc;
    const char* at;
    std::string bytes;
};
Held heldContent(KTFileRoot_s* root, const std::string& folder, const char* relative) {
    const KTFile_identity_s seen = identityOf(folder + "/" + relative);
    KTFileShared_s* hold = nullptr;
    if (const int fd = KTFile__openSharedBeneathRoot(root, relative, 0, &seen, &hold); fd < 0)
        return {fd, nullptr, ""};
    const char* data = nullptr;
    size_t length = 0;
    const int rc = KTFileShared__content(hold, &data, &length);
    Held held{rc, data, rc == 0 ? std::string(data, length) : ""};
    KTFileShared__release(hold);
    return held;
}

// A small file whose times have settled is read once and its bytes held: later hand-outs answer
// the same bytes from memory. Files too big, empty or changed too lately are left to their
// descriptor, and a file changed in any way is a new entry that reads what the file holds now.
TEST(KTFileCache, ASmallSettledFileIsHeldInMemoryUntilItChanges) {
    TempDir t;
    const std::string root = t / "root";
    std::filesystem::create_directories(root);
    const std::string edge(KTFILE_CONTENT_MAX_BYTES, 'e');
    struct Kept {
        const char* name;
        std::string content;
        bool held;
    };
    const Kept files[] = {
        {"small", "held bytes", true},
        {"edge", edge, true},
        {"over", edge + "o", false},
        {"empty", "", false},
        {"fresh", "just written", false},  // written after the others settled
    };
    struct Change {
        const char* label;
        void (*change)(const std::string& f);
        const char* now;
    };
    const Change changes[] = {
        {"rewritten in place, same size",
         [](const std::string& f) {
             const int fd = open(f.c_str(), O_WRONLY);
             ASSERT_EQ(pwrite(fd, "HELD", 4, 0), 4);
             close(fd);
         },
         "HELD bytes"},
        {"rewritten, same size, modification time put back",
         [](const std::string& f) {
             struct stat st {};
             ASSERT_EQ(stat(f.c_str(), &st), 0);
             const int fd = open(f.c_str(), O_WRONLY);
             ASSERT_EQ(pwrite(fd, "BYTES", 5, 5), 5);
             const struct timespec times[2] = {st.st_atim, st.st_mtim};
             ASSERT_EQ(futimens(fd, times), 0);
             close(fd);
         },
         "held BYTES"},
        {"appended to", [](const std::string& f) { std::ofstream(f, std::ios::app) << "+"; },
         "held bytes+"},
        {"replaced by a rename over it",
         [](const std::string& f) {
             writeFile(f + ".new", "NEW");
             ASSERT_EQ(rename((f + ".new").c_str(), f.c_str()), 0);
         },
         "NEW"},
    };
    for (const Kept& k : files)
        if (strcmp(k.name, "fresh") != 0) writeFile(root + "/" + k.name, k.content);
    for (const Change& c : changes) writeFile(root + "/" + c.label, "held bytes");
    std::this_thread::sleep_for(std::chrono::milliseconds(KTFILE_CONTENT_SETTLED_MS + 100));
    writeFile(root + "/fresh", "just written");
    KTFileRoot_s* kept = nullptr;
    ASSERT_EQ(KTFileRoot__new(&kept, root.c_str()), 0);
    for (const Kept& k : files) {
        SCOPED_TRACE(k.name);
        const Held first = heldContent(kept, root, k.name);
        const Held again = heldContent(kept, root, k.name);
        EXPECT_EQ(first.rc, k.held ? 0 : ZR_EUNSUPP);
        EXPECT_EQ(again.rc, first.rc);
        if (!k.held) continue;
        EXPECT_TRUE(first.bytes == k.content);
        EXPECT_EQ(again.at, first.at);
    }
    for (const Change& c : changes) {
        SCOPED_TRACE(c.label);
        const std::string f = root + "/" + c.label;
        const Held before = heldContent(kept, root, c.label);
        ASSERT_EQ(before.rc, 0);
        EXPECT_EQ(before.bytes, "held bytes");
        pastChangeTimeOf(f, t / "scratch");
        c.change(f);
        // The new entry's times are fresh: its bytes come from its descriptor, as they are now.
        EXPECT_EQ(heldContent(kept, root, c.label).rc, ZR_EUNSUPP);
        const KTFile_identity_s seen = identityOf(f);
        EXPECT_EQ(readShared(kept, c.label, &seen), c.now);
    }
    KTFileRoot__free(kept);
}

// Several holders of one kept descriptor read by position, each where it stands.
TEST(KTFileCache, HoldersOfOneDescriptorReadAtTheirOwnOffsets) {
    TempDir t;
    std::string data(65536, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 131 / 7);
    writeFile(t / "big", data);
    KTFileRoot_s* kept = nullptr;
    ASSERT_EQ(KTFileRoot__new(&kept, t.path().c_str()), 0);
    KTFileShared_s* first = nullptr;
    const int fd = KTFile__openSharedBeneathRoot(kept, "big", 0, nullptr, &first);
    ASSERT_GE(fd, 0);
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&, r] {
            KTFileShared_s* hold = nullptr;
            if (KTFile__openSharedBeneathRoot(kept, "big", 0, nullptr, &hold) != fd) bad++;
            // Each starts elsewhere and goes round the file in steps of its own size.
            const size_t step = 1000 + 37 * r;
            size_t at = 16384 * r;
            char buf[2048];
            for (int i = 0; i < 300; ++i) {
                const size_t n = std::min(step, data.size() - at);
                if (KTFile__pread(fd, buf, n, int64_t(at)) != int(n) ||
                    memcmp(buf, data.data() + at, n) != 0)
                    bad++;
                at = (at + n) % data.size();
            }
            KTFileShared__release(hold);
        });
    }
    for (auto& r : readers) r.join();
    EXPECT_EQ(bad.load(), 0);
    KTFileShared__release(first);
    KTFileRoot__free(kept);
}

// Kept descriptors are closed when idle, when a writer opens the path, when the path is
// forgotten, past the bound, and all at the root's end; one still held outlives its entry.
TEST(KTFileCache, KeptDescriptorsAreClosedWhenNoLongerWanted) {
    TempDir t;
    const std::string root = t / "root";
    std::filesystem::create_directories(root + "/d");
    for (const char* name : {"a", "b", "d/c"}) writeFile(root + "/" + name, name);
    const int before = openDescriptors();
    KTFileRoot_s* kept = nullptr;
    ASSERT_EQ(KTFileRoot__new(&kept, root.c_str()), 0);
    const std::string refused = "rc=" + std::to_string(ZR_EIO);
    auto keep = [&](const char* name) { EXPECT_EQ(readShared(kept, name, nullptr), name); };
    auto isKept = [&](const char* name) {
        NoOpens none;
        return readShared(kept, name, nullptr) != refused;
    };
    // Kept: the root's own descriptor and one per file.
    keep("a");
    keep("b");
    EXPECT_EQ(openDescriptors(), before + 3);
    EXPECT_TRUE(isKept("a"));
    // Idle for the idle time: closed by the sweep; one in use stays.
    KTFileShared_s* held = nullptr;
    const int heldFd = KTFile__openSharedBeneathRoot(kept, "b", 0, nullptr, &held);
    ASSERT_GE(heldFd, 0);
    KTFileRoot__sweep(kept, zrtime__getTicks() + KTFILE_CACHE_IDLE_MS);
    EXPECT_EQ(openDescriptors(), before + 2);
    EXPECT_FALSE(isKept("a"));
    EXPECT_TRUE(isKept("b"));
    // A writer's open drops the entry; the holder still reads the descriptor it has, which the
    // release then closes.
    const int writer = KTFile__openBeneathRoot(kept, "b", O_WRONLY, 0, 0);
    ASSERT_GE(writer, 0);
    KTFile__close(writer);
    EXPECT_FALSE(isKept("b"));
    char c = 0;
    EXPECT_EQ(KTFile__pread(heldFd, &c, 1, 0), 1);
    EXPECT_EQ(c, 'b');
    KTFileShared__release(held);
    EXPECT_EQ(openDescriptors(), before + 1);
    // A file above the size bound is opened and closed per use: a removed one holds no space.
    writeFile(root + "/big", std::string(KTFILE_CACHE_MAX_BYTES + 1, 'x'));
    EXPECT_EQ(readShared(kept, "big", nullptr), std::string(64, 'x'));
    EXPECT_EQ(openDescriptors(), before + 1);
    EXPECT_FALSE(isKept("big"));
    // Forgetting a folder drops what lies below it, and only that.
    keep("a");
    keep("d/c");
    KTFileRoot__forget(kept, "d");
    EXPECT_FALSE(isKept("d/c"));
    EXPECT_TRUE(isKept("a"));
    // The bound: never more kept than it allows, however many files are read.
    const int bound = 64;
    KTFile__setCacheBound(bound);
    for (int i = 0; i < bound + 50; ++i) {
        const std::string name = "n" + std::to_string(i);
        writeFile(root + "/" + name, "n");
        EXPECT_EQ(readShared(kept, name.c_str(), nullptr), "n");
    }
    EXPECT_LE(openDescriptors(), before + 1 + bound);
    EXPECT_GT(openDescriptors(), before + 1 + bound / 2);
    KTFile__setCacheBound(0);
    // The end of the root closes every one; a hold given out stays readable until released.
    ASSERT_GE(KTFile__openSharedBeneathRoot(kept, "a", 0, nullptr, &held), 0);
    KTFileRoot__free(kept);
    EXPECT_EQ(openDescriptors(), before + 1);
    KTFileShared__release(held);
    EXPECT_EQ(openDescriptors(), before);
}

// The bound counts every root's entries together and follows the process's descriptor limit, so
// a cache never takes the descriptors connections need.
TEST(KTFileCache, TheBoundSpansRootsAndFollowsTheDescriptorLimit) {
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct {
        rlim_t soft;
        size_t bound;
    } const cases[] = {{600, 300}, {1024, 512}, {200000, KTFILE_CACHE_ENTRIES}};
    for (const auto& c : cases) {
        if (c.soft > saved.rlim_max) continue;
        struct rlimit lower = saved;
        lower.rlim_cur = c.soft;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lower), 0);
        KTFile__setCacheBound(0);
        EXPECT_EQ(KTFile__cacheBound(), c.bound) << c.soft;
    }
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

    TempDir t;
    const int bound = 8;
    KTFile__setCacheBound(bound);
    const int before = openDescriptors();
    KTFileRoot_s* roots[2] = {nullptr, nullptr};
    for (int r = 0; r < 2; ++r) {
        const std::string root = t / ("r" + std::to_string(r));
        std::filesystem::create_directories(root);
        ASSERT_EQ(KTFileRoot__new(&roots[r], root.c_str()), 0);
        for (int i = 0; i < bound; ++i) {
            const std::string name = "f" + std::to_string(i);
            writeFile(root + "/" + name, name);
            EXPECT_EQ(readShared(roots[r], name.c_str(), nullptr), name);
        }
    }
    // Each root keeps its own kept folder's descriptor beside the shared bound.
    EXPECT_LE(openDescriptors(), before + 2 + bound);
    for (KTFileRoot_s* root : roots) KTFileRoot__free(root);
    EXPECT_EQ(openDescriptors(), before);
    KTFile__setCacheBound(0);
}

// Threads handing out one hot file and many others at once, while entries are evicted past a
// small bound, forgotten and swept, each read the file they asked for; every descriptor is closed
// once, when its last holder and its entry are gone.
TEST(KTFileCache, ConcurrentHandOutsEvictionsAndForgetsServeTheRightFiles) {
    TempDir t;
    const int kFiles = 40;
    for (int i = 0; i < kFiles; ++i)
        writeFile(t / ("f" + std::to_string(i)), "file " + std::to_string(i));
    KTFile__setCacheBound(8);
    const int before = openDescriptors();
    KTFileRoot_s* kept = nullptr;
    ASSERT_EQ(KTFileRoot__new(&kept, t.path().c_str()), 0);
    std::atomic<int> bad{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> users;
    for (int u = 0; u < 4; ++u) {
        users.emplace_back([&, u] {
            for (int i = 0; i < 3000; ++i) {
                // Every other hand-out is the hot file, the rest walk all files.
                const int which = i % 2 ? 0 : (i * 7 + u) % kFiles;
                const std::string name = "f" + std::to_string(which);
                if (readShared(kept, name.c_str(), nullptr) != "file " + std::to_string(which))
                    bad++;
            }
        });
    }
    std::thread churn([&] {
        for (int i = 0; !done.load(); ++i) {
            KTFileRoot__forget(kept, ("f" + std::to_string(i % kFiles)).c_str());
            if (i % 16 == 0) KTFileRoot__sweep(kept, INT64_MAX / 2);
            std::this_thread::yield();
        }
    });
    for (auto& u : users) u.join();
    done = true;
    churn.join();
    EXPECT_EQ(bad.load(), 0);
    KTFileRoot__free(kept);
    EXPECT_EQ(openDescriptors(), before);
    KTFile__setCacheBound(0);
}

// A miss with a fresh status of the path opens beneath the kept folder without looking at the
// root's path again, and takes the descriptor only when it shows the file that status showed:
// whatever now stands under the root's path, the file served is the one the status named, from
// inside the share, or the open is refused as the plain road refuses it.
TEST(KTFileCache, AFreshStatusOpensBeneathTheKeptFolderOnlyForTheFileItNamed) {
    TempDir t;
    const std::string root = t / "root";
    writeFile(t / "outside", "secret");
    struct Case {
        const char* label;
        void (*replace)(const std::string& root);  // what stands under the path afterwards
        bool statusBefore;  // the status was taken before the change (else after it)
        std::string read;
    };
    const Case cases[] = {
        // The status named the kept folder's file: it is served, with no look at the root.
        {"renamed away after the status",
         [](const std::string& root) {
             ASSERT_EQ(rename(root.c_str(), (root + ".old").c_str()), 0);
         },
         true, "one"},
        {"another folder in its place",
         [](const std::string& root) {
             ASSERT_EQ(rename(root.c_str(), (root + ".old").c_str()), 0);
             std::filesystem::create_directories(root);
             writeFile(root + "/a", "two");
         },
         false, "two"},
        {"another folder whose file is a link out",
         [](const std::string& root) {
             ASSERT_EQ(rename(root.c_str(), (root + ".old").c_str()), 0);
             std::filesystem::create_directories(root);
             ASSERT_EQ(symlink("../outside", (root + "/a").c_str()), 0);
         },
         false, "rc=" + std::to_string(ZR_EACCES)},
        {"its file replaced by a link out",
         [](const std::string& root) {
             ASSERT_EQ(symlink("../outside", (root + "/a.link").c_str()), 0);
             ASSERT_EQ(rename((root + "/a.link").c_str(), (root + "/a").c_str()), 0);
         },
         false, "rc=" + std::to_string(ZR_EACCES)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::filesystem::remove_all(root);
        std::filesystem::remove_all(root + ".old");
        std::filesystem::create_directories(root);
        writeFile(root + "/a", "one");
        writeFile(root + "/b", "bee");
        KTFileRoot_s* kept = nullptr;
        ASSERT_EQ(KTFileRoot__new(&kept, root.c_str()), 0);
        ASSERT_EQ(readShared(kept, "b", nullptr), "bee");  // the kept folder is open
        KTFile_identity_s seen{};
        if (c.statusBefore) seen = identityOf(root + "/a");
        c.replace(root);
        if (!c.statusBefore) seen = identityOf(root + "/a");
        seen.takenMs = zrtime__getTicksCoarse();
        EXPECT_EQ(readShared(kept, "a", &seen), c.read);
        KTFileRoot__free(kept);
    }
}

// While a file of the share and a link out of it keep trading places, and the share's folder
// and a folder whose file is a link out keep trading places, opens with a status of the path
// taken just before never read what lies outside.
TEST(KTFileCache, ALinkRacingAnOpenNeverLeadsOutOfTheShare) {
    TempDir t;
    const std::string root = t / "root";
    const std::string evil = t / "evil";
    std::filesystem::create_directories(root);
    std::filesystem::create_directories(evil);
    writeFile(t / "outside", "secret");
    writeFile(root + "/x", "in");
    writeFile(root + "/y", "why");
    ASSERT_EQ(symlink("../outside", (root + "/x.link").c_str()), 0);
    ASSERT_EQ(symlink("../outside", (evil + "/x").c_str()), 0);
    struct Swap {
        const char* label;
        std::string from, to;
        unsigned flags;
    };
    const Swap swaps[] = {
        {"the file and a link", root + "/x", root + "/x.link", RENAME_EXCHANGE},
        {"the share's folder and another", root, evil, RENAME_EXCHANGE},
    };
    for (const Swap& swap : swaps) {
        SCOPED_TRACE(swap.label);
        KTFileRoot_s* kept = nullptr;
        ASSERT_EQ(KTFileRoot__new(&kept, root.c_str()), 0);
        std::atomic<bool> stop{false};
        std::atomic<int> leaked{0}, reads{0};
        std::vector<std::thread> readers;
        for (int i = 0; i < 3; ++i) {
            readers.emplace_back([&] {
                while (!stop.load()) {
                    KTFile_stat_s st{};
                    const bool seen = KTFile__stat((root + "/x").c_str(), &st) == 0;
                    if (readShared(kept, "x", seen ? &st.identity : nullptr) == "secret")
                        leaked.fetch_add(1);
                    reads.fetch_add(1);
                }
            });
        }
        for (int i = 0; i < 400; ++i) {
            ASSERT_EQ(syscall(SYS_renameat2, AT_FDCWD, swap.from.c_str(), AT_FDCWD, swap.to.c_str(),
                              swap.flags),
                      0);
            while (reads.load() < i * 3) std::this_thread::yield();
        }
        stop.store(true);
        for (auto& r : readers) r.join();
        EXPECT_EQ(leaked.load(), 0);
        KTFileRoot__free(kept);
    }
}
