#include "runtime/ktlogsink.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "runtime/zrerror.h"
#include "runtime/zrlog.h"
#include "runtime/zrthread.h"
#include "tests/support/testutil.h"

namespace {

// 2023-11-14 22:13:20.123 UTC.
const int64_t kWallMs = 1700000000123LL;
std::atomic<int64_t> gTicks{1000};
int64_t fakeTicks() {
    return gTicks.load();
}
int64_t fakeWall() {
    return kWallMs;
}

const char kConsolePrefix[] = "[221320.123][MAIN  ]";
const char kFilePrefix[] = "[20231114-221320.123][MAIN  ]";

// The file once the lines logged so far are written (a no-op without a running sink).
std::string readFile(const std::string& path) {
    ktlogsink__flush();
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

unsigned modeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

int collect(void* ctx, const void* data, size_t length) {
    static_cast<std::vector<std::string>*>(ctx)->emplace_back(static_cast<const char*>(data),
                                                              length);
    return 0;
}

std::string dump() {
    std::vector<std::string> parts;
    EXPECT_EQ(ktlogsink__dumpMemory(collect, &parts), 0);
    std::string all;
    for (const auto& p : parts) all += p;
    return all;
}

// A ring line of exactly 100 bytes: 33 bytes of prefix and a 67-byte message.
std::string messageOf100(int i) {
    char buf[80];
    snprintf(buf, sizeof buf, "line %05d ", i);
    std::string m = buf;
    m.resize(66, '.');
    return m + "\n";
}

class KtLogSink : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* xdg = getenv("XDG_DATA_HOME");
        hadXdg = xdg != nullptr;
        if (xdg) savedXdg = xdg;
        setenv("XDG_DATA_HOME", root.c_str(), 1);
        setenv("TZ", "UTC", 1);
        tzset();
        gTicks = 1000;
        ktlogsink__TEST_setClock(fakeTicks, fakeWall);
        zrthread__setName("MAIN");
        zrlog__setLevel(ZRLOG_INFO);
        logPath = root + "/Quillbox/qbhost.log";
    }
    void TearDown() override {
        while (ktlogsink__close() == 0) {
        }
        ktlogsink__TEST_setClock(nullptr, nullptr);
        zrlog__setLevel(ZRLOG_INFO);
        if (hadXdg) {
            setenv("XDG_DATA_HOME", savedXdg.c_str(), 1);
        } else {
            unsetenv("XDG_DATA_HOME");
        }
    }
    qbtest::TempDir tmp{"ktlogsink_test"};
    std::string root = tmp.path(), savedXdg, logPath;
    bool hadXdg = false;
};

}  // namespace

TEST_F(KtLogSink, FileLinesHaveTheExactFormat) {
    ASSERT_EQ(ktlogsink__init("qbhost", "qbhost.log", nullptr, 0), 0);
    zrlog__print("KTSRVC", ZRLOG_INFO, "hello %d\n", 5);
    zrlog__print("GETTICKS", ZRLOG_ERROR, "tag cut to six\n");
    zrlog__print("X", ZRLOG_VERBOSE, "filtered\n");
    ktlogsink__setLevel(ZRLOG_VERBOSE2);
    zrlog__print("X", ZRLOG_VERBOSE2, "verbose\n");
    EXPECT_EQ(readFile(logPath), std::string(kFilePrefix) + "[KTSRVC][08] hello 5\n" + kFilePrefix +
                                     "[GETTIC][01] tag cut to six\n" + kFilePrefix +
                                     "[X     ][11] verbose\n");
    EXPECT_EQ(modeOf(logPath), 0600u);
    EXPECT_EQ(modeOf(root + "/Quillbox"), 0700u);
}

// The thread and tag columns are cut or padded to six characters, whatever the names' lengths.
TEST_F(KtLogSink, ColumnsAreCutOrPaddedToSix) {
    ASSERT_EQ(ktlogsink__init("qbhost", "qbhost.log", nullptr, 0), 0);
    const std::pair<const char*, const char*> rows[] = {
        {"A", ""}, {"SIXSIX", "SIXSIX"}, {"SEVENTH", "SEVENTH"}, {"A-LONG-THREAD", "A-LONG-TAG"}};
    std::string want;
    for (const auto& [thread, tag] : rows) {
        zrthread__setName(thread);
        zrlog__print(tag, ZRLOG_WARNING, "%s %d\n", "row", 1);
        char line[96];
        snprintf(line, sizeof line, "[20231114-221320.123][%-6.6s][%-6.6s][%02x] row 1\n", thread,
                 tag, unsigned(ZRLOG_WARNING));
        want += line;
    }
    zrthread__setName("MAIN");
    EXPECT_EQ(readFile(logPath), want);
}

TEST_F(KtLogSink, PathWithSlashIsUsedAsGivenAndAppended) {
    std::string path = root + "/own.log";
    { std::ofstream(path) << "old\n"; }
    ASSERT_EQ(ktlogsink__init("p", path.c_str(), nullptr, 0), 0);
    zrlog__print("T", ZRLOG_INFO, "new\n");
    EXPECT_EQ(readFile(path), "old\n" + std::string(kFilePrefix) + "[T     ][08] new\n");
    EXPECT_FALSE(std::filesystem::exists(root + "/Quillbox"));
}

TEST_F(KtLogSink, LongMessagesAreCutTo4095BytesAndLinesAlwaysEnd) {
    ASSERT_EQ(ktlogsink__init("p", "qbhost.log", nullptr, 0), 0);
    std::string big(5000, 'a');
    zrlog__print("T", ZRLOG_INFO, "%s\n", big.c_str());
    zrlog__print("T", ZRLOG_INFO, "no line feed");
    std::string content = readFile(logPath);
    EXPECT_EQ(content, std::string(kFilePrefix) + "[T     ][08] " + std::string(4094, 'a') + "\n" +
                           kFilePrefix + "[T     ][08] no line feed\n");
}

TEST_F(KtLogSink, SecretsNeverReachFileRingOrConsole) {
    ASSERT_EQ(ktlogsink__init("p", "qbhost.log", nullptr, KTLOGSINK_MEMORY | KTLOGSINK_STDOUT), 0);
    testing::internal::CaptureStdout();
    zrlog__print("SOAP", ZRLOG_INFO, "      '%s' -> '%s'\n", "password", "hunter2");
    zrlog__print("HTTP", ZRLOG_INFO, "GET /rpc?valtoken=%s\n", "c2VjcmV0");
    ASSERT_EQ(ktlogsink__flush(), 0);
    std::string out = testing::internal::GetCapturedStdout();
    for (const std::string& text : {readFile(logPath), dump(), out}) {
        EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
        EXPECT_EQ(text.find("c2VjcmV0"), std::string::npos) << text;
        EXPECT_NE(text.find("'password' -> 'XXXXXXXXXXXX'\n"), std::string::npos) << text;
        EXPECT_NE(text.find("valtoken=XXXXXXXXXXXX\n"), std::string::npos) << text;
    }
}

TEST_F(KtLogSink, ConsoleLinesGoToTheChosenStream) {
    ASSERT_EQ(ktlogsink__init("p", "x.log", nullptr, KTLOGSINK_STDERR | KTLOGSINK_NOFILE), 0);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    zrlog__print("KTSRVC", ZRLOG_WARNING, "warn\n");
    ASSERT_EQ(ktlogsink__flush(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string(kConsolePrefix) + "[KTSRVC][02] warn\n");
    EXPECT_FALSE(std::filesystem::exists(root + "/Quillbox/x.log"));
}

TEST_F(KtLogSink, ReferencesAreCountedAndTheLastCloseStops) {
    ASSERT_EQ(ktlogsink__init("p", "qbhost.log", nullptr, 0), 0);
    ASSERT_EQ(ktlogsink__init("q", "ignored.log", nullptr, KTLOGSINK_NOFILE, nullptr), 0);
    EXPECT_EQ(ktlogsink__close(), 0);
    zrlog__print("T", ZRLOG_INFO, "one\n");
    EXPECT_EQ(ktlogsink__close(), 0);
    zrlog__print("T", ZRLOG_INFO, "lost\n");
    EXPECT_EQ(ktlogsink__close(), -5);
    EXPECT_EQ(readFile(logPath), std::string(kFilePrefix) + "[T     ][08] one\n");
    EXPECT_FALSE(std::filesystem::exists(root + "/Quillbox/ignored.log"));
    EXPECT_FALSE(zrlog__removeSink(ktlogsink__write, nullptr) == 0);
}

TEST_F(KtLogSink, LargeOldLogIsAnnounced) {
    std::filesystem::create_directories(root + "/Quillbox");
    { std::ofstream(logPath) << std::string(1048577, 'x'); }
    ASSERT_EQ(ktlogsink__init("p", "qbhost.log", nullptr, KTLOGSINK_MEMORY), 0);
    EXPECT_EQ(dump(), std::string(kConsolePrefix) +
                          "[KTSRVC][08] Uploading Old Log in ktlogsink__init...\n");
}

TEST_F(KtLogSink, RotatesAfterTwelveHoursWithMarkers) {
    std::filesystem::create_directories(root + "/Quillbox");
    { std::ofstream(logPath + ".toupload") << "stale copy\n"; }
    ASSERT_EQ(ktlogsink__init("qbhost", "qbhost.log", nullptr, 0), 0);
    zrlog__print("T", ZRLOG_INFO, "first\n");  // the clock of rotation starts here
    gTicks += KTLOGSINK_ROTATE_MS;
    zrlog__print("T", ZRLOG_INFO, "at twelve hours\n");
    EXPECT_FALSE(readFile(logPath + ".toupload") != "stale copy\n");
    gTicks += 1;
    zrlog__print("T", ZRLOG_INFO, "after\n");
    const std::string marker = "[20231114-221320][MAIN  ][LOGROT][08] -------- ";
    EXPECT_EQ(readFile(logPath + ".toupload"), std::string(kFilePrefix) + "[T     ][08] first\n" +
                                                   kFilePrefix + "[T     ][08] at twelve hours\n" +
                                                   marker + "ROTATING LOG FILE --------\n");
    EXPECT_EQ(readFile(logPath),
              marker + "LOG FILE ROTATED --------\n" + kFilePrefix + "[T     ][08] after\n");
    EXPECT_EQ(modeOf(logPath), 0600u);
    // The next rotation is measured from this one.
    gTicks += KTLOGSINK_ROTATE_MS;
    zrlog__print("T", ZRLOG_INFO, "no rotation yet\n");
    EXPECT_EQ(readFile(logPath).find("ROTATING"), std::string::npos);
}

TEST_F(KtLogSink, SeveralCopiesCycleThroughTheirIndexes) {
    ASSERT_EQ(ktlogsink__initEx("qbhost", "qbhost.log", nullptr, 0, 3), 0);
    for (int i = 1; i <= 4; ++i) {
        zrlog__print("T", ZRLOG_INFO, "gen %d\n", i);
        gTicks += KTLOGSINK_ROTATE_MS + 1;
    }
    zrlog__print("T", ZRLOG_INFO, "gen 5\n");
    EXPECT_FALSE(std::filesystem::exists(logPath + ".toupload"));
    EXPECT_NE(readFile(logPath + ".toupload.1").find("gen 4\n"), std::string::npos);
    EXPECT_NE(readFile(logPath + ".toupload.2").find("gen 2\n"), std::string::npos);
    EXPECT_NE(readFile(logPath + ".toupload.3").find("gen 3\n"), std::string::npos);
    EXPECT_NE(readFile(logPath).find("gen 5\n"), std::string::npos);
}

TEST_F(KtLogSink, NoRotationFlagKeepsOneFile) {
    ASSERT_EQ(ktlogsink__init("p", "qbhost.log", nullptr, KTLOGSINK_NOROTATE), 0);
    zrlog__print("T", ZRLOG_INFO, "a\n");
    gTicks += 3LL * KTLOGSINK_ROTATE_MS;
    zrlog__print("T", ZRLOG_INFO, "b\n");
    EXPECT_FALSE(std::filesystem::exists(logPath + ".toupload"));
}

TEST_F(KtLogSink, RingDumpsLinesInOrder) {
    ASSERT_EQ(ktlogsink__init("p", nullptr, nullptr, KTLOGSINK_MEMORY), 0);
    EXPECT_EQ(dump(), "");
    zrlog__print("T", ZRLOG_INFO, "one\n");
    zrlog__print("T", ZRLOG_INFO, "two\n");
    EXPECT_EQ(dump(), std::string(kConsolePrefix) + "[T     ][08] one\n" + kConsolePrefix +
                          "[T     ][08] two\n");
}

TEST_F(KtLogSink, RingWrapShowsTheLinesAfterTheWritePositionFirst) {
    ASSERT_EQ(ktlogsink__init("p", nullptr, nullptr, KTLOGSINK_MEMORY), 0);
    // 655 lines of 100 bytes fill 65500 bytes; the 656th does not fit the 36 left and wraps.
    const int m = 10;
    std::vector<std::string> lines;
    for (int i = 0; i < 656 + m; ++i) {
        std::string msg = messageOf100(i);
        zrlog__print("T", ZRLOG_INFO, "%s", msg.c_str());
        lines.push_back(std::string(kConsolePrefix) + "[T     ][08] " + msg);
        ASSERT_EQ(lines.back().size(), 100u);
    }
    // The write position is (m + 1) * 100; its NUL replaced the first byte of line m + 1,
    // whose remainder opens the dump. The cut start of line 655 at the ring's end is skipped.
    std::string expected = lines[m + 1].substr(1);
    for (int i = m + 2; i < 655; ++i) expected += lines[i];
    for (int i = 655; i < 656 + m; ++i) expected += lines[i];
    std::vector<std::string> parts;
    ASSERT_EQ(ktlogsink__dumpMemory(collect, &parts), 0);
    std::string all;
    for (const auto& p : parts) {
        EXPECT_LE(p.size(), 16384u);
        all += p;
    }
    EXPECT_EQ(all, expected);
    EXPECT_GT(parts.size(), 3u);
}

namespace {

struct Overtaker {
    std::vector<std::string> parts;
    bool logged = false;
};

int overtake(void* ctx, const void* data, size_t length) {
    auto* o = static_cast<Overtaker*>(ctx);
    o->parts.emplace_back(static_cast<const char*>(data), length);
    if (!o->logged) {
        o->logged = true;
        for (int i = 0; i < 700; ++i) zrlog__print("T", ZRLOG_INFO, "%s", messageOf100(i).c_str());
    }
    return 0;
}

int failing(void* ctx, const void*, size_t) {
    ++*static_cast<int*>(ctx);
    return -35;
}

}  // namespace

TEST_F(KtLogSink, DumpOvertakenByWritersEndsWithMarker) {
    ASSERT_EQ(ktlogsink__init("p", nullptr, nullptr, KTLOGSINK_MEMORY), 0);
    for (int i = 0; i < 600; ++i) zrlog__print("T", ZRLOG_INFO, "%s", messageOf100(i).c_str());
    Overtaker o;
    ASSERT_EQ(ktlogsink__dumpMemory(overtake, &o), 0);
    ASSERT_EQ(o.parts.size(), 2u);
    EXPECT_EQ(o.parts[0].size(), 16300u);
    EXPECT_EQ(o.parts[1], "(((MEMLOG WPTR CAUGHT UP)))\n");
}

TEST_F(KtLogSink, DumpStopsAtAWriteError) {
    ASSERT_EQ(ktlogsink__init("p", nullptr, nullptr, KTLOGSINK_MEMORY), 0);
    for (int i = 0; i < 600; ++i) zrlog__print("T", ZRLOG_INFO, "%s", messageOf100(i).c_str());
    int calls = 0;
    EXPECT_EQ(ktlogsink__dumpMemory(failing, &calls), -35);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(ktlogsink__dumpMemory(nullptr, nullptr), -6);
}

TEST_F(KtLogSink, DumpWithoutRingWritesNothing) {
    ASSERT_EQ(ktlogsink__init("p", "qbhost.log", nullptr, 0), 0);
    zrlog__print("T", ZRLOG_INFO, "x\n");
    EXPECT_EQ(dump(), "");
}

namespace {

void* tryLock(void* p) {
    *static_cast<int*>(p) = ktlogsink__lock();
    return nullptr;
}

void* logFromOtherThread(void*) {
    zrlog__print("T", ZRLOG_INFO, "while locked\n");
    return nullptr;
}

}  // namespace

// The sink lock keeps other holders out for 250 ms at most; a thread that logs meanwhile does not
// wait for it: its line waits for the writer, which writes it once the lock is free.
TEST_F(KtLogSink, BusySinkMakesOthersGiveUpButLoggingThreadsGoOn) {
    ASSERT_EQ(ktlogsink__init("p", "qbhost.log", nullptr, KTLOGSINK_MEMORY), 0);
    ASSERT_EQ(ktlogsink__lock(), 1);
    int got = -1;
    zrthread_s* t = nullptr;
    ASSERT_EQ(zrthread__new(&t, tryLock, &got, "LOCKER"), 0);
    zrthread__destroy(t);
    EXPECT_EQ(got, 0);
    testing::internal::CaptureStderr();
    ASSERT_EQ(zrthread__new(&t, logFromOtherThread, nullptr, "WRITER"), 0);
    zrthread__destroy(t);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ktlogsink__unlock();
    EXPECT_EQ(readFile(logPath), "[20231114-221320.123][WRITER][T     ][08] while locked\n");
    EXPECT_EQ(dump(), "[221320.123][WRITER][T     ][08] while locked\n");
    // Released: another thread gets it at once.
    ASSERT_EQ(zrthread__new(&t, tryLock, &got, "LOCKER"), 0);
    zrthread__destroy(t);
    EXPECT_EQ(got, 1);
    ktlogsink__unlock();
}

TEST_F(KtLogSink, ForkpidWritesConsoleAndFileButNotTheRing) {
    ASSERT_EQ(ktlogsink__init("p", "qbhost.log", nullptr, KTLOGSINK_MEMORY), 0);
    testing::internal::CaptureStdout();
    ktlogsink__forkpid("CHILD", ZRLOG_VERBOSE, "child says %s\n", "hi");
    ASSERT_EQ(ktlogsink__flush(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[221320.123][FORKPI][CHILD ][10] child says hi\n");
    EXPECT_EQ(readFile(logPath), "[20231114-221320.123][FORKPI][CHILD ][10] child says hi\n");
    EXPECT_EQ(dump(), "");
}

namespace {

struct Follower {
    std::vector<std::string> parts;
    int extraLines = 0;
};

int logWhileDumping(void* ctx, const void* data, size_t length) {
    auto* f = static_cast<Follower*>(ctx);
    f->parts.emplace_back(static_cast<const char*>(data), length);
    for (int i = 0; i < f->extraLines; ++i)
        zrlog__print("T", ZRLOG_INFO, "%s", messageOf100(100 + i).c_str());
    f->extraLines = 0;
    return 0;
}

}  // namespace

TEST_F(KtLogSink, DumpFollowsAWriterThatWrapsDuringIt) {
    ASSERT_EQ(ktlogsink__init("p", nullptr, nullptr, KTLOGSINK_MEMORY), 0);
    std::string expected;
    for (int i = 0; i < 660; ++i)
        expected += std::string(kConsolePrefix) + "[T     ][08] " + messageOf100(i);
    for (int i = 0; i < 100; ++i) zrlog__print("T", ZRLOG_INFO, "%s", messageOf100(i).c_str());
    // The first batch holds all 100 lines; while it is written 560 more wrap the ring to 500,
    // still behind the reader, which goes on to the ring's end and then from its start.
    Follower f;
    f.extraLines = 560;
    ASSERT_EQ(ktlogsink__dumpMemory(logWhileDumping, &f), 0);
    std::string all;
    for (const auto& p : f.parts) all += p;
    EXPECT_EQ(all, expected);
}

namespace {

void* writeLines(void* p) {
    int id = *static_cast<int*>(p);
    for (int i = 0; i < 200; ++i) zrlog__print("T", ZRLOG_INFO, "writer %d line %03d\n", id, i);
    return nullptr;
}

}  // namespace

TEST_F(KtLogSink, ConcurrentWritersNeverInterleaveOrLoseLines) {
    ASSERT_EQ(ktlogsink__init("p", "qbhost.log", nullptr, KTLOGSINK_MEMORY), 0);
    int ids[4] = {0, 1, 2, 3};
    zrthread_s* threads[4];
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(
            zrthread__new(&threads[i], writeLines, &ids[i], ("W" + std::to_string(i)).c_str()), 0);
    for (zrthread_s* t : threads) zrthread__destroy(t);
    std::istringstream in(readFile(logPath));
    std::string line;
    int next[4] = {0, 0, 0, 0};
    int count = 0;
    while (std::getline(in, line)) {
        int id = -1, n = -1;
        char thread[8] = {};
        ASSERT_EQ(
            sscanf(line.c_str(), "[20231114-221320.123][%6[^]]][T     ][08] writer %d line %d",
                   thread, &id, &n),
            3)
            << line;
        ASSERT_TRUE(id >= 0 && id < 4);
        EXPECT_EQ(std::string(thread), "W" + std::to_string(id) + "    ");
        EXPECT_EQ(n, next[id]++);  // each writer's lines in its order
        ++count;
    }
    EXPECT_EQ(count, 800);
    std::string ring = dump();
    EXPECT_EQ(std::count(ring.begin(), ring.end(), '\n'), 800);
}

namespace {

// The log and its rotated copies in the data folder, by name.
std::vector<std::string> logFiles(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The messages of every file, each file's in order, the files ordered by their first message;
// rotation markers are left out. A line that is not whole fails.
std::vector<std::string> keptLines(const std::string& folder) {
    std::vector<std::vector<std::string>> files;
    for (const std::string& name : logFiles(folder)) {
        std::istringstream in(readFile(folder + "/" + name));
        std::vector<std::string> lines;
        std::string line;
        while (std::getline(in, line)) {
            if (line.find("[LOGROT][08] -------- ") != std::string::npos) continue;
            const size_t text = line.find("][08] ");
            EXPECT_TRUE(line.rfind("[20231114-221320.123][", 0) == 0 && text == 36)
                << name << ": " << line;
            lines.push_back(line.substr(text + 6));
        }
        if (!lines.empty()) files.push_back(lines);
    }
    std::sort(files.begin(), files.end());
    std::vector<std::string> all;
    for (const auto& f : files) all.insert(all.end(), f.begin(), f.end());
    return all;
}

}  // namespace

// Past its size limit the log moves to the next copy whole lines at a time; the copies cycle, so
// the folder holds the log and N copies however much is written, and what they keep runs without
// a gap up to the last line.
TEST_F(KtLogSink, RotatesBySizeIntoABoundedNumberOfCopies) {
    const struct {
        int copies;
        std::vector<std::string> files;
    } cases[] = {
        {1, {"qbhost.log", "qbhost.log.toupload"}},
        {3,
         {"qbhost.log", "qbhost.log.toupload.1", "qbhost.log.toupload.2", "qbhost.log.toupload.3"}},
    };
    const std::string folder = root + "/Quillbox";
    for (const auto& c : cases) {
        std::filesystem::remove_all(folder);
        ASSERT_EQ(ktlogsink__init("qbhost", "qbhost.log", nullptr, 0), 0);
        ktlogsink_rotation_s rotation;
        rotation.maxBytes = 2000;
        rotation.copies = c.copies;
        ASSERT_EQ(ktlogsink__setRotation(rotation), 0);
        const int kLines = 400;  // about 60 bytes each: a dozen rotations
        for (int i = 0; i < kLines; ++i) zrlog__print("T", ZRLOG_INFO, "size line %04d\n", i);
        ASSERT_EQ(ktlogsink__close(), 0);

        EXPECT_EQ(logFiles(folder), c.files) << c.copies;
        for (const std::string& name : c.files)
            EXPECT_LE(std::filesystem::file_size(folder + "/" + name), 2000u + 80u) << name;
        const std::vector<std::string> kept = keptLines(folder);
        ASSERT_GT(kept.size(), size_t(25 * c.copies)) << c.copies;
        for (size_t i = 0; i < kept.size(); ++i) {
            char want[32];
            snprintf(want, sizeof want, "size line %04d", int(kLines - kept.size() + i));
            EXPECT_EQ(kept[i], want) << c.copies;
        }
    }
}

TEST_F(KtLogSink, ConcurrentWritersLoseNoLineAcrossSizeRotations) {
    ASSERT_EQ(ktlogsink__init("p", "qbhost.log", nullptr, 0), 0);
    ktlogsink_rotation_s rotation;
    rotation.maxBytes = 4096;
    rotation.copies = 100;  // more than are made: every line stays
    ASSERT_EQ(ktlogsink__setRotation(rotation), 0);
    int ids[4] = {0, 1, 2, 3};
    zrthread_s* threads[4];
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(
            zrthread__new(&threads[i], writeLines, &ids[i], ("W" + std::to_string(i)).c_str()), 0);
    for (zrthread_s* t : threads) zrthread__destroy(t);
    ktlogsink__forkpid("T", ZRLOG_INFO, "child output\n");
    ASSERT_EQ(ktlogsink__close(), 0);
    const std::string folder = root + "/Quillbox";
    EXPECT_GT(logFiles(folder).size(), 10u);
    // Each writer's lines whole and in order, across the files in the order they were made: the
    // copies by their index, then the log.
    int next[4] = {0, 0, 0, 0};
    int count = 0;
    const size_t copies = logFiles(folder).size() - 1;
    for (size_t i = 1; i <= copies + 1; ++i) {
        const std::string name =
            i <= copies ? "qbhost.log.toupload." + std::to_string(i) : "qbhost.log";
        EXPECT_LE(std::filesystem::file_size(folder + "/" + name), 4096u + 80u) << name;
        std::istringstream in(readFile(folder + "/" + name));
        std::string line;
        while (std::getline(in, line)) {
            int id = -1, n = -1;
            if (sscanf(line.c_str(), "[20231114-221320.123][%*6[^]]][T     ][08] writer %d line %d",
                       &id, &n) != 2)
                continue;
            ASSERT_TRUE(id >= 0 && id < 4) << line;
            EXPECT_EQ(n, next[id]++) << name << ": " << line;
            ++count;
        }
    }
    EXPECT_EQ(count, 800);
    EXPECT_NE(readFile(folder + "/qbhost.log").find("child output"), std::string::npos);
}

TEST_F(KtLogSink, RotationSettingsAreCheckedAndNeedARunningSink) {
    ktlogsink_rotation_s rotation;
    EXPECT_EQ(ktlogsink__setRotation(rotation), ZR_EBADSTATE);
    ASSERT_EQ(ktlogsink__init("p", "qbhost.log", nullptr, 0), 0);
    rotation.copies = 0;
    EXPECT_EQ(ktlogsink__setRotation(rotation), ZR_EINVAL);
    rotation.copies = 1;
    rotation.maxBytes = -1;
    EXPECT_EQ(ktlogsink__setRotation(rotation), ZR_EINVAL);
    // By default the size limit applies and time rotation stays as it was.
    EXPECT_EQ(ktlogsink_rotation_s{}.maxBytes, KTLOGSINK_MAX_BYTES);
    EXPECT_EQ(ktlogsink_rotation_s{}.copies, 1);
}

TEST_F(KtLogSink, SettingsAreReadAndChangedUnderTheLock) {
    ktlogsink_settings_s info;
    EXPECT_EQ(ktlogsink__getSettings(&info), -5);
    EXPECT_EQ(ktlogsink__applySettings(0, true, false, false), -5);
    ASSERT_EQ(ktlogsink__init("qbhost", "qbhost.log", "upload-target",
                              KTLOGSINK_MEMORY | KTLOGSINK_COMPRESS | KTLOGSINK_NOFILE),
              0);
    ASSERT_EQ(ktlogsink__getSettings(&info), 0);
    EXPECT_STREQ(info.processName, "qbhost");
    EXPECT_EQ(std::string(info.logPath), logPath);
    EXPECT_FALSE(info.fileOpen);
    EXPECT_EQ(info.console, 0);
    EXPECT_TRUE(info.compress);
    EXPECT_TRUE(info.hasUploadText);
    EXPECT_TRUE(info.upload);
    EXPECT_EQ(info.ringSize, 65536u);

    // File on: the log path is opened; console to standard error.
    ASSERT_EQ(ktlogsink__applySettings(KTLOGSINK_STDERR, true, false, false), 0);
    testing::internal::CaptureStderr();
    zrlog__print("T", ZRLOG_INFO, "now in file\n");
    ASSERT_EQ(ktlogsink__flush(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string(kConsolePrefix) + "[T     ][08] now in file\n");
    ASSERT_EQ(ktlogsink__getSettings(&info), 0);
    EXPECT_TRUE(info.fileOpen);
    EXPECT_EQ(info.console, KTLOGSINK_STDERR);
    EXPECT_FALSE(info.compress);
    EXPECT_FALSE(info.upload);
    // File off again: later lines stay out of it.
    ASSERT_EQ(ktlogsink__applySettings(0, false, false, false), 0);
    zrlog__print("T", ZRLOG_INFO, "not in file\n");
    EXPECT_EQ(readFile(logPath), std::string(kFilePrefix) + "[T     ][08] now in file\n");
    EXPECT_EQ(ktlogsink__getSettings(nullptr), -6);
}

TEST_F(KtLogSink, FileOutputCannotBeTurnedOnWithoutAPath) {
    ASSERT_EQ(ktlogsink__init("p", nullptr, nullptr, KTLOGSINK_MEMORY), 0);
    EXPECT_EQ(ktlogsink__applySettings(KTLOGSINK_STDOUT, true, true, false), -3);
    ktlogsink_settings_s info;
    ASSERT_EQ(ktlogsink__getSettings(&info), 0);
    EXPECT_STREQ(info.logPath, "");
    EXPECT_FALSE(info.fileOpen);
    EXPECT_EQ(info.console, KTLOGSINK_STDOUT);
    EXPECT_TRUE(info.compress);
    EXPECT_FALSE(info.hasUploadText);
}

namespace {

struct Burst {
    int id;
    int lines;
};

void* writeBurst(void* p) {
    const Burst* burst = static_cast<const Burst*>(p);
    for (int i = 0; i < burst->lines; ++i)
        zrlog__print("T", ZRLOG_INFO, "burst %d line %05d %s\n", burst->id, i,
                     "with some text to make the line a little longer");
    return nullptr;
}

// The numbers of each burst's lines in the file, in file order; a line that is not whole fails.
std::vector<std::vector<int>> burstLines(const std::string& text, int bursts, std::string* others) {
    std::vector<std::vector<int>> seen(static_cast<size_t>(bursts));
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        int id = -1, n = -1;
        char tail[64] = {};
        if (sscanf(line.c_str(),
                   "[20231114-221320.123][%*6[^]]][T     ][08] burst %d line %d %63[^\n]", &id, &n,
                   tail) != 3) {
            *others += line + "\n";
            continue;
        }
        EXPECT_STREQ(tail, "with some text to make the line a little longer") << line;
        if (id >= 0 && id < bursts) seen[size_t(id)].push_back(n);
    }
    return seen;
}

}  // namespace

// More threads than cores write more than their buffers hold: the threads write the held lines
// themselves or wait their turn to, rather than lose a line; every line is whole, each thread's in
// its order, and a line logged after another (here: before the threads start, after they end)
// comes after it in the file.
TEST_F(KtLogSink, ManyThreadsLoseNoLineAndKeepTheirOrder) {
    ASSERT_EQ(ktlogsink__init("p", "qbhost.log", nullptr, KTLOGSINK_MEMORY), 0);
    const int kThreads = 8, kLines = 3000;  // about 100 bytes each: 300 KB per thread
    zrlog__print("T", ZRLOG_INFO, "first\n");
    std::vector<Burst> bursts;
    for (int i = 0; i < kThreads; ++i) bursts.push_back({i, kLines});
    std::vector<zrthread_s*> threads(kThreads);
    for (int i = 0; i < kThreads; ++i)
        ASSERT_EQ(zrthread__new(&threads[size_t(i)], writeBurst, &bursts[size_t(i)], "BURST"), 0);
    for (zrthread_s* t : threads) zrthread__destroy(t);
    zrlog__print("T", ZRLOG_INFO, "last\n");
    const std::string text = readFile(logPath);
    std::string others;
    const auto seen = burstLines(text, kThreads, &others);
    for (int i = 0; i < kThreads; ++i) {
        ASSERT_EQ(seen[size_t(i)].size(), size_t(kLines)) << i;
        for (int n = 0; n < kLines; ++n) ASSERT_EQ(seen[size_t(i)][size_t(n)], n) << i;
    }
    EXPECT_EQ(others, std::string(kFilePrefix) + "[T     ][08] first\n" + kFilePrefix +
                          "[T     ][08] last\n");
    EXPECT_EQ(text.rfind(kFilePrefix, 0), 0u);
    EXPECT_EQ(text.substr(text.size() - 5), "last\n");
}

// A sink that cannot write (its lock held here, and the writer held) makes a full buffer's thread
// wait once, then drop its lines; the writer then says how many were dropped, in that thread's
// column, after the lines kept, and the thread's later lines are kept again.
TEST_F(KtLogSink, LinesOverTheBoundAreDroppedCountedAndSaid) {
    ASSERT_EQ(ktlogsink__init("p", "qbhost.log", nullptr, 0), 0);
    ktlogsink__TEST_holdWriter(true);
    ASSERT_EQ(ktlogsink__lock(), 1);
    Burst burst{0, 2000};  // 2000 lines of about 140 bytes do not fit 64 KiB
    zrthread_s* t = nullptr;
    ASSERT_EQ(zrthread__new(&t, writeBurst, &burst, "DROPS"), 0);
    zrthread__destroy(t);
    ktlogsink__unlock();
    ktlogsink__TEST_holdWriter(false);
    Burst after{1, 3};
    writeBurst(&after);
    std::string others;
    const std::string text = readFile(logPath);
    const auto seen = burstLines(text, 2, &others);
    const size_t kept = seen[0].size();
    ASSERT_GT(kept, 100u);
    ASSERT_LT(kept, 2000u);
    for (size_t n = 0; n < kept; ++n) ASSERT_EQ(seen[0][n], int(n));
    EXPECT_EQ(others, "[20231114-221320.123][DROPS ][KTLOG ][02] " + std::to_string(2000 - kept) +
                          " log lines dropped: the log writer fell behind\n");
    EXPECT_LT(text.find("DROPS ][KTLOG"), text.find("burst 1 line 00000"));
    EXPECT_EQ(seen[1], (std::vector<int>{0, 1, 2}));
}

namespace {

// Runs one thread per burst, named `name`, and waits for them all.
void runBursts(std::vector<Burst>& bursts, const char* name) {
    std::vector<zrthread_s*> threads(bursts.size());
    for (size_t i = 0; i < bursts.size(); ++i)
        ASSERT_EQ(zrthread__new(&threads[i], writeBurst, &bursts[i], name), 0);
    for (zrthread_s* t : threads) zrthread__destroy(t);
}

// Every burst's lines, whole, each burst's exactly once and in its order, and no other line.
void expectEveryBurstLine(const std::string& text, const std::vector<Burst>& bursts) {
    std::string others;
    const auto seen = burstLines(text, int(bursts.size()), &others);
    for (size_t i = 0; i < bursts.size(); ++i) {
        ASSERT_EQ(seen[i].size(), size_t(bursts[i].lines)) << "burst " << i;
        for (size_t n = 0; n < seen[i].size(); ++n) ASSERT_EQ(seen[i][n], int(n)) << "burst " << i;
    }
    EXPECT_EQ(others, "");
}

}  // namespace

// A writer that gets no core (held here) stalls no thread and loses no line: a thread whose buffer
// is full writes the held lines itself, or takes its turn after another thread doing so, whose
// batch may have missed its latest lines; everything is whole and in order while the writer still
// sleeps. Bursts of different lengths make threads end while others still fill their buffers.
TEST_F(KtLogSink, FullBufferIsWrittenByItsThreadWhenTheWriterDoesNotRun) {
    ASSERT_EQ(ktlogsink__init("p", "qbhost.log", nullptr, KTLOGSINK_MEMORY), 0);
    ktlogsink__TEST_holdWriter(true);
    // About 140 bytes a line: 2,000 lines are four buffers' worth, 500 one.
    std::vector<Burst> bursts{{0, 2000}, {1, 2000}, {2, 500}, {3, 1200}};
    runBursts(bursts, "SELF");
    std::string others;
    // As the file is now: a flush would wait for the held writer.
    std::ifstream in(logPath, std::ios::binary);
    const std::string now((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto early = burstLines(now, int(bursts.size()), &others);
    for (size_t i = 0; i < bursts.size(); ++i) {
        // At most the last buffer's worth of a burst waits for the writer.
        ASSERT_GE(early[i].size() + 470u, size_t(bursts[i].lines)) << "burst " << i;
        for (size_t n = 0; n < early[i].size(); ++n) ASSERT_EQ(early[i][n], int(n)) << i;
    }
    EXPECT_EQ(others, "");
    ktlogsink__TEST_holdWriter(false);
    ASSERT_EQ(ktlogsink__flush(), 0);
    expectEveryBurstLine(readFile(logPath), bursts);
}

// Lines not yet written when the sink stops are written by the last close, also when their
// threads wrote earlier lines themselves.
TEST_F(KtLogSink, EveryHeldLineIsInTheFileAfterTheLastClose) {
    for (const int lines : {200, 1500}) {
        std::filesystem::remove(logPath);
        ASSERT_EQ(ktlogsink__init("p", "qbhost.log", nullptr, 0), 0);
        ktlogsink__TEST_holdWriter(true);
        std::vector<Burst> bursts{{0, lines}, {1, lines}, {2, lines}};
        runBursts(bursts, "HELD");
        ASSERT_EQ(ktlogsink__close(), 0);
        ktlogsink__TEST_holdWriter(false);
        SCOPED_TRACE(lines);
        expectEveryBurstLine(readFile(logPath), bursts);
    }
}

// Threads that write their held lines themselves rotate the log by size as the writer would: the
// log and its copies, in the order they were made, hold every line whole and in its order.
TEST_F(KtLogSink, LinesWrittenByTheirThreadsLoseNoneAcrossSizeRotations) {
    ASSERT_EQ(ktlogsink__init("p", "qbhost.log", nullptr, 0), 0);
    ktlogsink_rotation_s rotation;
    rotation.maxBytes = 32768;
    rotation.copies = 100;  // more than are made: every line stays
    ASSERT_EQ(ktlogsink__setRotation(rotation), 0);
    ktlogsink__TEST_holdWriter(true);
    std::vector<Burst> bursts{{0, 1500}, {1, 1500}, {2, 700}};  // about 520 KB: 16 files
    runBursts(bursts, "ROT");
    ASSERT_EQ(ktlogsink__close(), 0);
    ktlogsink__TEST_holdWriter(false);
    const std::string folder = root + "/Quillbox";
    const size_t copies = logFiles(folder).size() - 1;
    EXPECT_GT(copies, 10u);
    std::string all;
    for (size_t i = 1; i <= copies + 1; ++i) {
        const std::string name =
            i <= copies ? "qbhost.log.toupload." + std::to_string(i) : "qbhost.log";
        EXPECT_LE(std::filesystem::file_size(folder + "/" + name), 32768u + 200u) << name;
        std::istringstream in(readFile(folder + "/" + name));
        std::string line;
        while (std::getline(in, line))
            if (line.find("[LOGROT][08] -------- ") == std::string::npos) all += line + "\n";
    }
    expectEveryBurstLine(all, bursts);
}

// A real child logs from several threads while its writer writes nothing, then dies of a fatal
// signal: the lines are in its file all the same, those its threads wrote themselves (bursts
// longer than a buffer) and those still held.
TEST_F(KtLogSink, ChildKilledByAFatalSignalHasItsLinesInTheFile) {
    const struct {
        const char* how;
        int lines;
    } cases[] = {{"segv", 100}, {"abort", 100}, {"segv", 1500}, {"abort", 1500}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.how) + " " + std::to_string(c.lines));
        const std::string path = root + "/child-" + c.how + std::to_string(c.lines) + ".log";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The sanitizer's report of the fault is no concern here.
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::string program = QB_LOGCRASH_CHILD;
        std::string mode = c.how;
        std::string file = path;
        std::string count = std::to_string(c.lines);
        char* argv[] = {program.data(), file.data(), mode.data(), count.data(), nullptr};
        pid_t pid = -1;
        ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        std::vector<Burst> bursts{{0, c.lines}, {1, c.lines}, {2, c.lines}};
        expectEveryBurstLine(readFile(path), bursts);
    }
}

// The writer wakes every few milliseconds on the request loops' cores: it runs in the batch
// scheduling class, which does not preempt a running loop, while the threads that log keep theirs.
TEST_F(KtLogSink, WriterRunsInTheBatchClassAndLeavesTheLoggingThreadsAlone) {
    // The policy is the 41st field of a task's stat line, the 39th after the name's ')'.
    auto policyOf = [](const std::string& task) {
        std::ifstream in("/proc/self/task/" + task + "/stat");
        std::string line;
        std::getline(in, line);
        std::istringstream fields(line.substr(line.rfind(')') + 2));
        std::string field;
        for (int i = 0; i < 39 && fields >> field; ++i) {
        }
        return field.empty() ? -1 : std::stoi(field);
    };
    auto writerTask = [] {
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            if (std::getline(comm, name) && name == "LOGWRT") return task.path().filename().string();
        }
        return std::string();
    };
    ASSERT_EQ(ktlogsink__init("p", "qbhost.log", nullptr, 0), 0);
    zrlog__print("T", ZRLOG_INFO, "line\n");
    EXPECT_NE(readFile(logPath).find("line\n"), std::string::npos);
    const std::string writer = writerTask();
    ASSERT_FALSE(writer.empty());
    EXPECT_EQ(policyOf(writer), SCHED_BATCH);
    EXPECT_EQ(policyOf(std::to_string(gettid())), SCHED_OTHER);
}
