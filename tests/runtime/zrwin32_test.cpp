/*
 * Checks the file, path, string and tree-walk functions, using real files in a temporary folder
 * where a test needs them. The walk tests hand zrftw a recording callback and a context that
 * carries the start path. The callback turns the reported path into one relative to that start,
 * stores what it was told, and returns the answer that steers the walk. The recorded visits are
 * then compared with the tree that was built, mainly as maps, because the order among siblings is
 * left open.
 */
#include "runtime/zrwin32.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "runtime/zrerror.h"
#include "runtime/zrlog.h"
#include "tests/support/testutil.h"

namespace {

// The unprivileged child of the permission test must enter the folder.
class Win32TempDir : public qbtest::TempDir {
  public:
    Win32TempDir() : qbtest::TempDir("zrwin32_test") { chmod(path().c_str(), 0755); }
};

using qbtest::writeFile;

// One callback call, kept for checking after the walk. The fields pre and level come from the walk
// state at that moment, and nameAtBase is the tail of the path starting at state->base.
struct Visit {
    std::string rel;
    int64_t mtime;
    int type;
    bool pre;
    int level;
    std::string nameAtBase;
};

struct Walk {
    // Has to be the exact text the reported paths begin with, since record cuts it off by length
    // alone.
    std::string root;
    std::vector<Visit> visits;
    std::map<std::string, int> answers;  // relative path → answer
};

int record(const char* path, const zrfile_stat_s* st, int type, zrftw_s* state, void* context) {
    auto* w = static_cast<Walk*>(context);
    std::string p = path;
    // With root "/tmp/x" and path "/tmp/x/b/c", 7 characters are dropped and "b/c" remains. The
    // start itself is no longer than root and becomes the empty string.
    std::string rel = p.size() > w->root.size() ? p.substr(w->root.size() + 1) : "";
    w->visits.push_back(Visit{rel, st->mtime, type, (state->flags & ZRFTW_PRE) != 0, state->level,
                              std::string(path + state->base)});
    auto it = w->answers.find(rel);
    // An entry without a scripted answer gets 0, which lets the walk go on.
    return it == w->answers.end() ? 0 : it->second;
}

// Reduces the visits to one type per path and fails on a repeated path, so it suits only walks
// that report each folder once, not those with ZRFTW_DEPTH and ZRFTW_PRE together.
std::map<std::string, int> kinds(const Walk& w) {
    std::map<std::string, int> out;
    for (const Visit& v : w.visits) {
        EXPECT_EQ(out.count(v.rel), 0u) << "visited twice: " << v.rel;
        out[v.rel] = v.type;
    }
    return out;
}

// root/{a, .hidden, star*name, b/{c, d/{e}}, b/loop -> .., dang -> missing, flink -> a}
void buildTree(const Win32TempDir& t) {
    writeFile(t / "a");
    writeFile(t / ".hidden");
    writeFile(t / "star*name");
    mkdir((t / "b").c_str(), 0755);
    writeFile(t / "b/c");
    mkdir((t / "b/d").c_str(), 0755);
    writeFile(t / "b/d/e");
    // The link points back at the root, so a walk that followed it would meet the same tree again
    // below b/loop.
    ASSERT_EQ(symlink("..", (t / "b/loop").c_str()), 0);
    // A link without a target is expected as ZRFTW_SLN, while flink below has a target and is
    // expected as ZRFTW_SL.
    ASSERT_EQ(symlink("missing", (t / "dang").c_str()), 0);
    ASSERT_EQ(symlink("a", (t / "flink").c_str()), 0);
}

}  // namespace

TEST(ZrFile, StatReportsModeSizeAndTimes) {
    Win32TempDir t;
    writeFile(t / "f", "hello");
    zrfile_stat_s s{}, ms{};
    ASSERT_EQ(zrfile__stat((t / "f").c_str(), &s), 0);
    ASSERT_EQ(zrfile__statMs((t / "f").c_str(), &ms), 0);
    // The top four bits of the mode hold the file type: 0x8000 is a regular file, 0x4000 a folder.
    EXPECT_EQ(s.mode & 0xF000, 0x8000u);
    EXPECT_EQ(s.size, 5);
    // statMs gives the same time in milliseconds, so dropping the last three digits must give the
    // seconds of the plain call.
    EXPECT_EQ(ms.mtime / 1000, s.mtime);
    EXPECT_GT(s.ctime, 0);
    EXPECT_LE(s.ctime, s.mtime + 1);
    ASSERT_EQ(zrfile__stat(t.path().c_str(), &s), 0);
    EXPECT_EQ(s.mode & 0xF000, 0x4000u);

    zrfile_stat_s untouched{};
    // A marker value: a failing call must leave the caller's struct as it was.
    untouched.size = 42;
    EXPECT_EQ(zrfile__stat((t / "missing").c_str(), &untouched), ZR_ENOENT);
    EXPECT_EQ(untouched.size, 42);
    // A path too long to handle is told apart from a missing file: ZR_EINVAL, not ZR_ENOENT.
    std::string longPath(5000, 'a');
    EXPECT_EQ(zrfile__stat(longPath.c_str(), &untouched), ZR_EINVAL);
}

TEST(ZrFile, UtimesSetsTimesAndReportsFailure) {
    Win32TempDir t;
    writeFile(t / "f");
    // The first element is the access time, the second the modification time. 1234567890 s plus
    // 500000 µs makes the 1234567890500 ms expected below.
    timeval times[2] = {{1000000000, 0}, {1234567890, 500000}};
    ASSERT_EQ(zrfile__utimes((t / "f").c_str(), times), 0);
    zrfile_stat_s ms{};
    ASSERT_EQ(zrfile__statMs((t / "f").c_str(), &ms), 0);
    EXPECT_EQ(ms.mtime, 1234567890500LL);
    struct stat st;
    ASSERT_EQ(stat((t / "f").c_str(), &st), 0);
    EXPECT_EQ(st.st_atime, 1000000000);
    // A null array means the current time, so the modification time must move past the one set
    // above. It is read with zrfile__stat this time, so ms holds seconds here.
    ASSERT_EQ(zrfile__utimes((t / "f").c_str(), nullptr), 0);
    ASSERT_EQ(zrfile__stat((t / "f").c_str(), &ms), 0);
    EXPECT_GT(ms.mtime, 1234567890LL);
    EXPECT_EQ(zrfile__utimes((t / "missing").c_str(), times), ZR_ENOENT);
    EXPECT_EQ(zrfile__setCreationTime((t / "f").c_str(), &times[0]), 0);
    // The missing file is reported even though no time is passed.
    EXPECT_EQ(zrfile__setCreationTime((t / "missing").c_str(), nullptr), ZR_ENOENT);
}

TEST(ZrFile, FileTimeConversions) {
    // File times count 100 ns ticks from 1601, and this many ticks lie between that start and
    // 1970, so it converts to Unix time 0.
    const uint64_t epoch1970 = 116444736000000000ull;
    EXPECT_EQ(zrtime__fileTimeToUnix(epoch1970, 0), 0);
    // 9466848000000000 ticks are 946684800 s and 12345678 ticks are 1.2345678 s. The sum is cut,
    // not rounded: 946684801 in seconds, 946684801234 in milliseconds when the second argument is
    // 1.
    EXPECT_EQ(zrtime__fileTimeToUnix(epoch1970 + 9466848000000000ull + 12345678, 0), 946684801);
    EXPECT_EQ(zrtime__fileTimeToUnix(epoch1970 + 9466848000000000ull + 12345678, 1),
              946684801234LL);
    EXPECT_EQ(zrtime__unixToFileTime(946684800, 0), epoch1970 + 9466848000000000ull);
    // Past 2038 the 64-bit arithmetic still holds.
    EXPECT_EQ(zrtime__fileTimeToUnix(zrtime__unixToFileTime(4102444800LL, 0), 0), 4102444800LL);
    EXPECT_EQ(zrtime__fileTimeToUnix(zrtime__unixToFileTime(4102444800123LL, 1), 1),
              4102444800123LL);
}

TEST(ZrFile, RealpathIsLexicalAndNeverCut) {
    char buf[ZRPATH_MAX];
    // None of these paths has to exist: dots, doubled slashes and a trailing slash are resolved in
    // the text alone. A ".." at the root stays at the root, so "/../x" becomes "/x".
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"/a/./b//c/", "/a/b/c"}, {"/a/b/../c", "/a/c"}, {"/../x", "/x"}, {"/", "/"},
        {"/a/b/c/../../..", "/"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(zrfile__realpath(c.in, buf, sizeof buf), 0) << c.in;
        EXPECT_STREQ(buf, c.out) << c.in;
    }
    char cwd[ZRPATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(zrfile__realpath("x/y", buf, sizeof buf), 0);
    // A relative path is placed behind the working folder. When that is "/" itself, no second
    // slash may be added.
    EXPECT_EQ(std::string(buf), std::string(cwd) == "/" ? "/x/y" : std::string(cwd) + "/x/y");
    // "/abcd" needs 6 bytes with its terminator. The call must fail and leave an empty string
    // rather than a shortened path that could name another file.
    char small[4];
    EXPECT_EQ(zrfile__realpath("/abcd", small, sizeof small), ZR_EINVAL);
    EXPECT_EQ(small[0], '\0');
    std::string longPath = "/" + std::string(5000, 'a');
    EXPECT_EQ(zrfile__realpath(longPath.c_str(), buf, sizeof buf), ZR_EINVAL);
    EXPECT_EQ(zrfile__realpath("", buf, sizeof buf), ZR_EINVAL);
}

TEST(ZrFtw, VisitsEveryEntryOnceAndNeverFollowsLinks) {
    Win32TempDir t;
    buildTree(t);
    Walk w{t.path(), {}, {}};
    ASSERT_EQ(zrftw(t.path().c_str(), record, -1, 0, &w), 0);
    // Nothing is listed below b/loop, so a walk that entered the link would fail the comparison.
    // Hidden names and names with a wildcard character count like ordinary ones.
    std::map<std::string, int> expected = {
        {"", ZRFTW_D},        {"a", ZRFTW_F},      {".hidden", ZRFTW_F}, {"star*name", ZRFTW_F},
        {"b", ZRFTW_D},       {"b/c", ZRFTW_F},    {"b/d", ZRFTW_D},     {"b/d/e", ZRFTW_F},
        {"b/loop", ZRFTW_SL}, {"dang", ZRFTW_SLN}, {"flink", ZRFTW_SL},
    };
    EXPECT_EQ(kinds(w), expected);
    for (const Visit& v : w.visits) {
        std::string name =
            v.rel.substr(v.rel.rfind('/') == std::string::npos ? 0 : v.rel.rfind('/') + 1);
        // The start has no relative name to compare with.
        if (!v.rel.empty()) {
            EXPECT_EQ(v.nameAtBase, name);
        }
        // The start is level 0 and each slash adds one: "b" is level 1, "b/d/e" has two slashes
        // and is level 3.
        EXPECT_EQ(v.level, v.rel.empty()
                               ? 0
                               : 1 + static_cast<int>(std::count(v.rel.begin(), v.rel.end(), '/')));
    }
    // Pre-order: a folder comes before its contents.
    auto pos = [&](const std::string& rel) {
        // Gives the index of the first visit with this path, or visits.size(), one past the last
        // index, when there is none.
        for (size_t i = 0; i < w.visits.size(); i++)
            if (w.visits[i].rel == rel) return i;
        return w.visits.size();
    };
    EXPECT_LT(pos("b"), pos("b/c"));
    EXPECT_LT(pos("b/d"), pos("b/d/e"));
    zrfile_stat_s a{};
    ASSERT_EQ(zrfile__stat((t / "a").c_str(), &a), 0);
    EXPECT_EQ(w.visits[pos("a")].mtime, a.mtime);  // seconds, as zrfile__stat
}

TEST(ZrFtw, UrlFormWalksThePathPart) {
    Win32TempDir t;
    mkdir((t / "sp ace").c_str(), 0755);
    writeFile(t / "sp ace/f");
    // The root is the decoded path with a real space. The keys "" and "f" come out only if the
    // walk reports plain paths, without the URL scheme and with %20 already turned into a space.
    Walk w{t / "sp ace", {}, {}};
    std::string url = "file://" + t.path() + "/sp%20ace";
    ASSERT_EQ(zrftw(url.c_str(), record, -1, 0, &w), 0);
    std::map<std::string, int> expected = {{"", ZRFTW_D}, {"f", ZRFTW_F}};
    EXPECT_EQ(kinds(w), expected);
}

TEST(ZrFtw, DepthFirstWithPreReportsFoldersTwice) {
    Win32TempDir t;
    buildTree(t);
    Walk w{t.path(), {}, {}};
    ASSERT_EQ(zrftw(t.path().c_str(), record, -1, ZRFTW_DEPTH | ZRFTW_PRE, &w), 0);
    std::vector<size_t> bPre, bPost, bc;
    for (size_t i = 0; i < w.visits.size(); i++) {
        // A folder is called twice here, told apart by ZRFTW_PRE in the state: once before its
        // contents with the flag set, once after them without it.
        if (w.visits[i].rel == "b") (w.visits[i].pre ? bPre : bPost).push_back(i);
        if (w.visits[i].rel == "b/c") bc.push_back(i);
    }
    ASSERT_EQ(bPre.size(), 1u);
    ASSERT_EQ(bPost.size(), 1u);
    ASSERT_EQ(bc.size(), 1u);
    EXPECT_LT(bPre[0], bc[0]);
    EXPECT_LT(bc[0], bPost[0]);
    EXPECT_EQ(w.visits.back().rel, "");  // the start folder is reported last
    EXPECT_FALSE(w.visits.back().pre);

    Walk post{t.path(), {}, {}};
    ASSERT_EQ(zrftw(t.path().c_str(), record, -1, ZRFTW_DEPTH, &post), 0);
    // The start and the ten entries made by buildTree give 11, and kinds fails if any of them
    // comes twice.
    EXPECT_EQ(kinds(post).size(), 11u);  // without 0x1000 each folder once, after its contents
}

TEST(ZrFtw, AnswersSteerTheWalk) {
    Win32TempDir t;
    buildTree(t);
    {
        // Skipping a subtree still reports b itself and leaves its siblings alone.
        Walk w{t.path(), {}, {{"b", ZRFTW_SKIP_SUBTREE}}};
        ASSERT_EQ(zrftw(t.path().c_str(), record, -1, 0, &w), 0);
        auto k = kinds(w);
        EXPECT_EQ(k.count("b"), 1u);
        EXPECT_EQ(k.count("b/c"), 0u);
        EXPECT_EQ(k.count("a"), 1u);
    }
    {
        Walk w{t.path(), {}, {{"b/c", ZRFTW_SKIP_SIBLINGS}, {"b/d", ZRFTW_SKIP_SIBLINGS}}};
        ASSERT_EQ(zrftw(t.path().c_str(), record, -1, 0, &w), 0);
        auto k = kinds(w);
        // Whichever of b's entries comes first ends b; the walk goes on with root's entries.
        EXPECT_EQ(k.count("b/c") + k.count("b/d"), 1u);
        EXPECT_EQ(k.count("a"), 1u);
        // Absent in either order: if b/c comes first, b/d is not reached, and if b/d comes first,
        // its answer also keeps the walk out of its contents.
        EXPECT_EQ(k.count("b/d/e"), 0u);
    }
    {
        Walk w{t.path(), {}, {{"b/d", ZRFTW_STOP}}};
        // A stop asked for by the callback comes back as 1, unlike the skip answers, which still
        // end in 0. No visit may follow the one that stopped.
        EXPECT_EQ(zrftw(t.path().c_str(), record, -1, 0, &w), 1);
        EXPECT_EQ(w.visits.back().rel, "b/d");
    }
    {
        Walk w{t.path(), {}, {}};
        ASSERT_EQ(zrftw(t.path().c_str(), record, 0, 0, &w), 0);
        ASSERT_EQ(w.visits.size(), 1u);  // depth limit 0: the start only
        EXPECT_EQ(w.visits[0].type, ZRFTW_D);
    }
    {
        Walk w{t.path(), {}, {}};
        // With limit 1 the start's direct entries are reported, folders included, but those
        // folders are not opened.
        ASSERT_EQ(zrftw(t.path().c_str(), record, 1, 0, &w), 0);
        auto k = kinds(w);
        EXPECT_EQ(k.count("b"), 1u);
        EXPECT_EQ(k.count("b/c"), 0u);
    }
}

TEST(ZrFtw, MissingStartIsReportedAsNoStatus) {
    Win32TempDir t;
    Walk w{t / "nope", {}, {}};
    // A start that does not exist is no error of the call: it returns 0 and the callback gets a
    // single ZRFTW_NS visit. Only a null path is refused outright.
    ASSERT_EQ(zrftw((t / "nope").c_str(), record, -1, 0, &w), 0);
    ASSERT_EQ(w.visits.size(), 1u);
    EXPECT_EQ(w.visits[0].type, ZRFTW_NS);
    EXPECT_EQ(zrftw(nullptr, record, -1, 0, &w), ZR_EINVAL);
}

TEST(ZrFtw, UnreadableFolderIsReported) {
    Win32TempDir t;
    mkdir((t / "locked").c_str(), 0755);
    writeFile(t / "locked/inside");
    chmod((t / "locked").c_str(), 0);
    // Gives its result as a number, 0 for success or the step that failed, so that it can also
    // serve as the exit status of the child process below.
    auto check = [&]() -> int {
        Walk w{t.path(), {}, {}};
        if (zrftw(t.path().c_str(), record, -1, 0, &w) != 0) return 1;
        auto k = kinds(w);
        if (k.count("locked") != 1 || k["locked"] != ZRFTW_DNR) return 2;
        if (k.count("locked/inside") != 0) return 3;
        return 0;
    };
    if (geteuid() != 0) {
        EXPECT_EQ(check(), 0);
        return;
    }
    // Root reads every folder: check from a child that has given up its privileges.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The group must go first, because after setuid the process may no longer change its
        // group. 77 lies outside the 0 to 3 that check returns, so the parent can tell a failed
        // drop from a failed check.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(77);
        // _exit leaves without running destructors or exit handlers, so the child does not clean
        // up what still belongs to the parent and does not run the remaining tests.
        _exit(check());
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot drop to uid 65534";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ZrFtw, OverLongPathsAreReportedNotCut) {
    Win32TempDir t;
    // Nest folders of 200-byte names until a path passes 4096 bytes.
    std::string name(200, 'n');
    // Each folder is made and opened relative to its parent's descriptor, since the system refuses
    // a full path of this length.
    int fd = open(t.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    size_t len = t.path().size();
    // Each round adds 201 bytes, a slash and the name. The last path is at least ZRPATH_MAX + 300
    // long and its parent at least ZRPATH_MAX + 99, so more than one folder lies beyond the limit.
    while (len < ZRPATH_MAX + 300) {
        ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0);
        int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
        close(fd);
        ASSERT_GE(next, 0);
        fd = next;
        len += 1 + name.size();
    }
    close(fd);
    Walk w{t.path(), {}, {}};
    ASSERT_EQ(zrftw(t.path().c_str(), record, -1, 0, &w), 0);
    int tooLong = 0;
    for (const Visit& v : w.visits) {
        if (v.type == ZRFTW_NS) {
            tooLong++;
            EXPECT_GE(t.path().size() + 1 + v.rel.size(), static_cast<size_t>(ZRPATH_MAX));
        } else {
            EXPECT_EQ(v.type, ZRFTW_D);
            EXPECT_LT(t.path().size() + 1 + v.rel.size(), static_cast<size_t>(ZRPATH_MAX));
        }
    }
    // Only the first path that is too long is reported. The walk cannot enter it, so the folders
    // nested below it do not show up.
    EXPECT_EQ(tooLong, 1);
}

// The descriptors this process has open.
size_t ftwOpenDescriptors() {
    size_t n = 0;
    // The iterator holds a descriptor of its own that is counted too. That is the same in every
    // call, so results may be compared with each other but are not exact counts.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++n;
    }
    return n;
}

// What a walk reported of each entry: its kind and status, by relative path.
struct FtwSeen {
    int type;
    int64_t size;
    int64_t mtime;
};
struct FtwStatusWalk {
    std::string root;
    std::map<std::string, FtwSeen> seen;
    // May be left empty, in which case every answer is 0. It is also asked on calls made before a
    // folder's contents, which seen does not record.
    std::function<int(const std::string& rel, zrftw_s* state)> onVisit;
};

int ftwRecordStatus(const char* path, const zrfile_stat_s* st, int type, zrftw_s* state,
                    void* ctx) {
    auto* w = static_cast<FtwStatusWalk*>(ctx);
    std::string p = path;
    std::string rel = p.size() > w->root.size() ? p.substr(w->root.size() + 1) : "";
    // Calls made before a folder's contents are left out, so the entry in seen comes from the
    // final report of the folder.
    if (!(state->flags & ZRFTW_PRE)) w->seen[rel] = FtwSeen{type, st->size, st->mtime};
    return w->onVisit ? w->onVisit(rel, state) : 0;
}

// Entries are statted relative to their open folder for the first levels and by full path
// below: both give each entry's own status, odd names included, and no way out of the walk
// leaves a folder open.
TEST(ZrFtw, EveryLevelGivesItsOwnStatusAndNoDescriptorStaysOpen) {
    Win32TempDir t;
    const int kDepth = 80;  // past the levels whose folders the walk keeps open
    const std::vector<std::string> oddNames = {
        "back\\slash", "new\nline", " lead space", "trail space ",
        "per%41cent",  "q\"uote'",  "caf\xc3\xa9", "cafe\xcc\x81",
        "*",           "-dash",     ".dot",        std::string(250, 'L')};
    std::map<std::string, int64_t> sizes;
    std::string rel;
    for (int level = 1; level <= kDepth; ++level) {
        rel += (level > 1 ? "/" : "") + std::string("d");
        ASSERT_EQ(mkdir((t / rel).c_str(), 0755), 0) << level;
        const std::string file = rel + "/f";
        // The file's size equals its level, so a status taken from the wrong folder shows up as a
        // wrong size although every file is named f.
        writeFile(t / file, std::string(size_t(level), 'x'));
        sizes[file] = level;
    }
    // Each odd name exists twice, in the root with sizes 1 to 12 and in the deepest folder with
    // 100 to 111, so a mix-up of the two places is seen. The percent sign must stay as it is,
    // since the start is a plain path and not a URL.
    for (size_t i = 0; i < oddNames.size(); ++i) {
        writeFile(t / oddNames[i], std::string(i + 1, 'o'));
        sizes[oddNames[i]] = int64_t(i + 1);
        const std::string deep = rel + "/" + oddNames[i];
        writeFile(t / deep, std::string(i + 100, 'o'));
        sizes[deep] = int64_t(i + 100);
    }
    const size_t before = ftwOpenDescriptors();
    for (int flags : {0, ZRFTW_DEPTH | ZRFTW_PRE}) {
        FtwStatusWalk w{t.path(), {}, {}};
        ASSERT_EQ(zrftw(t.path().c_str(), ftwRecordStatus, -1, flags, &w), 0);
        EXPECT_EQ(ftwOpenDescriptors(), before);
        // The start, 80 folders and 80 + 24 files make 185 entries.
        EXPECT_EQ(w.seen.size(), 1 + size_t(kDepth) + sizes.size()) << flags;
        for (const auto& [path, size] : sizes) {
            ASSERT_EQ(w.seen.count(path), 1u) << path;
            EXPECT_EQ(w.seen[path].type, ZRFTW_F) << path;
            EXPECT_EQ(w.seen[path].size, size) << path;
            zrfile_stat_s st{};
            ASSERT_EQ(zrfile__stat((t / path).c_str(), &st), 0);
            EXPECT_EQ(w.seen[path].mtime, st.mtime) << path;
        }
    }
    // Stopped or cut short deep down, on either side of the held levels.
    const struct {
        int level;
        int answer;
    } exits[] = {{3, ZRFTW_STOP},  {3, ZRFTW_SKIP_SIBLINGS},  {63, ZRFTW_SKIP_SUBTREE},
                 {66, ZRFTW_STOP}, {70, ZRFTW_SKIP_SIBLINGS}, {kDepth, ZRFTW_STOP}};
    for (const auto& e : exits) {
        FtwStatusWalk w{t.path(), {}, [&](const std::string&, zrftw_s* state) {
                            // The answer goes to whatever is met at that level, on the first as
                            // well as the second call for a folder.
                            return state->level == e.level ? e.answer : 0;
                        }};
        int walked = zrftw(t.path().c_str(), ftwRecordStatus, -1, ZRFTW_DEPTH | ZRFTW_PRE, &w);
        EXPECT_EQ(walked, e.answer == ZRFTW_STOP ? 1 : 0) << e.level;
        EXPECT_EQ(ftwOpenDescriptors(), before) << e.level << " " << e.answer;
    }
}

// What the callback changes while the walk is inside a folder shows in what the walk reports of
// the entries it has not reached yet: an entry is statted when it is visited.
TEST(ZrFtw, EntriesChangedDuringTheWalkAreReportedAsTheyAreWhenVisited) {
    Win32TempDir t;
    mkdir((t / "b").c_str(), 0755);
    writeFile(t / "b/gone", "x");
    writeFile(t / "b/grows", "x");
    mkdir((t / "b/swapped").c_str(), 0755);
    writeFile(t / "b/swapped/inside", "x");
    mkdir((t / "outside").c_str(), 0755);
    writeFile(t / "outside/secret", "x");
    FtwStatusWalk w{t.path(), {}, [&](const std::string& rel, zrftw_s* state) {
                        // Acts once, on the call made before b's contents. The later call for b
                        // has no ZRFTW_PRE and changes nothing.
                        if (rel != "b" || !(state->flags & ZRFTW_PRE)) return 0;
                        // After b's names are read, before any of them is visited.
                        unlink((t / "b/gone").c_str());
                        writeFile(t / "b/grows", "grown");
                        std::filesystem::rename(t / "b/swapped", t / "b/moved-away");
                        EXPECT_EQ(symlink((t / "outside").c_str(), (t / "b/swapped").c_str()), 0);
                        return 0;
                    }};
    ASSERT_EQ(zrftw(t.path().c_str(), ftwRecordStatus, -1, ZRFTW_DEPTH | ZRFTW_PRE, &w), 0);
    // A name that vanished after the listing is still reported, without a status, and the walk
    // still returns 0.
    EXPECT_EQ(w.seen["b/gone"].type, ZRFTW_NS);
    EXPECT_EQ(w.seen["b/grows"].type, ZRFTW_F);
    EXPECT_EQ(w.seen["b/grows"].size, 5);
    // The listing named a folder, but at the visit it is a link, so the walk must not enter it.
    // Otherwise outside/secret would appear under b/swapped.
    EXPECT_EQ(w.seen["b/swapped"].type, ZRFTW_SL);
    EXPECT_EQ(w.seen.count("b/swapped/secret"), 0u);
    EXPECT_EQ(w.seen.count("b/swapped/inside"), 0u);
    EXPECT_EQ(w.seen.count("b/moved-away"), 0u);  // named after the listing was read
    EXPECT_EQ(w.seen["b"].type, ZRFTW_D);
}

TEST(ZrPath, SplitUsesTheFirstSeparatorMet) {
    // Whichever of the two slashes comes first becomes the separator and the other stays part of
    // the piece. Empty pieces are dropped. With capacity 2, "a/b/c/d" gives "a" and "b", and the
    // rest is lost rather than kept in the last piece.
    const struct {
        const char* in;
        int capacity;
        std::vector<std::string> out;
    } cases[] = {
        {"a/b\\c", 16, {"a", "b\\c"}},
        {"\\x\\y/z", 16, {"x", "y/z"}},
        {"//a//b/", 16, {"a", "b"}},
        {"a/b/c/d", 2, {"a", "b"}},
        {"", 16, {}},
        {"plain", 16, {"plain"}},
    };
    for (const auto& c : cases) {
        std::string buf = c.in;
        char* pieces[16];
        int n = zrpath__split(buf.data(), pieces, c.capacity);
        std::vector<std::string> got(pieces, pieces + n);
        EXPECT_EQ(got, c.out) << c.in;
    }
    std::string csv = "k=v;x=y";
    char* pieces[4];
    ASSERT_EQ(zrstr__split(csv.data(), pieces, 4, ";&"), 2);
    EXPECT_STREQ(pieces[1], "x=y");
}

TEST(ZrPath, SanitizeNameReplacesReservedCharacters) {
    // The size includes the terminator, so "abcdef" in 4 bytes keeps three letters. The two-byte
    // letter after "ab" would leave no room for it and is dropped whole. Each reserved character
    // gives its own underscore, and stray bytes that are not valid UTF-8 pass unchanged.
    const struct {
        const char* in;
        size_t size;
        const char* out;
    } cases[] = {
        {"AC/DC: \"Live\" <1>?*|\\", 64, "AC_DC_ _Live_ _1_____"},
        {"Beyonc\xc3\xa9", 64, "Beyonc\xc3\xa9"},
        {"ab\xc3\xa9", 4, "ab"},  // never ends inside a sequence
        {"abcdef", 4, "abc"},
        {"lat\xe9n", 64, "lat\xe9n"},
        {"\x80x", 64, "\x80x"},
    };
    for (const auto& c : cases) {
        char buf[64];
        // Filled beforehand so that a missing terminator is noticed by the comparison.
        memset(buf, 'Z', sizeof buf);
        int n = zrpath__sanitizeName(c.in, buf, c.size);
        EXPECT_STREQ(buf, c.out) << c.in;
        EXPECT_EQ(n, static_cast<int>(strlen(c.out)));
    }
    char buf[8];
    EXPECT_EQ(zrpath__sanitizeName(nullptr, buf, sizeof buf), ZR_EINVAL);
}

TEST(ZrPath, Utf8SequenceLength) {
    // Continuation bytes, 0x80 to 0xBF, cannot start a sequence and give -1. 0xFE and 0xFF count
    // as single bytes, and the long forms of five and six bytes are still recognized.
    const struct {
        unsigned char lead;
        int length;
    } cases[] = {{0x41, 1}, {0x80, -1}, {0xBF, -1}, {0xC3, 2}, {0xE2, 3},
                 {0xF0, 4}, {0xF8, 5},  {0xFC, 6},  {0xFE, 1}, {0xFF, 1}};
    for (const auto& c : cases) EXPECT_EQ(zrutf8__sequenceLength(c.lead), c.length) << c.lead;
}

TEST(ZrPath, AddSlashAndNumberSuffix) {
    // The slash takes the fourth byte and the terminator the fifth, an exact fit. The second call
    // needs no room because nothing is added.
    char buf[5] = "abc";
    EXPECT_EQ(zrpath__addSlash(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "abc/");
    EXPECT_EQ(zrpath__addSlash(buf, sizeof buf), 0);  // already ends in '/'
    char full[5] = "abcd";
    EXPECT_EQ(zrpath__addSlash(full, sizeof full), ZR_ENOSPC);
    // An empty path is refused although a slash would fit, so it does not turn into the root
    // folder.
    char empty[4] = "";
    EXPECT_EQ(zrpath__addSlash(empty, sizeof empty), ZR_ENOSPC);

    char prefix[8];
    int number = -1;
    EXPECT_EQ(zrstr__splitNumberSuffix("disk_12", prefix, sizeof prefix, &number), 0);
    EXPECT_STREQ(prefix, "disk");
    EXPECT_EQ(number, 12);
    // The last underscore divides the name from its number, so earlier ones stay in the prefix.
    // Anything but digits after it is refused.
    EXPECT_EQ(zrstr__splitNumberSuffix("a_b_7", prefix, sizeof prefix, &number), 0);
    EXPECT_STREQ(prefix, "a_b");
    EXPECT_EQ(zrstr__splitNumberSuffix("nounderscore", prefix, sizeof prefix, &number), ZR_EINVAL);
    EXPECT_EQ(zrstr__splitNumberSuffix("x_1a", prefix, sizeof prefix, &number), ZR_EINVAL);
    EXPECT_EQ(zrstr__splitNumberSuffix("longprefix_1", prefix, sizeof prefix, &number), ZR_ENOSPC);
}
