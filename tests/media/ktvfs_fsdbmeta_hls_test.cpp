// Live streaming over real catalogues: the "als." opens go through the catalogue's record as the
// file server makes them; shell scripts stand in for the probe program and ffmpeg in an install
// folder of the test's own (the probe describes a 320x240 video of 25 s; the transcode either
// grows its output steadily or writes once and stalls), beside the real segmenter. Names,
// playlists, presets and sizes are checked against tables.
#include "media/ktvfs_fsdbmeta_hls.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "catalogue/ktvfs_fsdb.h"
#include "catalogue/ktvfs_fsdb_tasks.h"
#include "catalogue/ktvfs_fsdbmeta.h"
#include "core/ktstream.h"
#include "media/ktmediaprog.h"
#include "media/ktvfs_fsdbvidstream.h"
#include "runtime/zrerror.h"
#include "runtime/zrthreadpool.h"
#include "tests/catalogue/catalogue_testutil.h"
#include "tests/support/logcapture.h"
#include "tests/support/schedhelp.h"
#include "tests/support/testutil.h"

namespace livetest {

namespace fs = std::filesystem;
using qbtest::readFile;
using qbtest::TempDir;
using qbtest::writeFile;

const char kMasterText[] =
    "#EXTM3U\n#EXT-X-STREAM-INF:PROGRAM-ID=1,BANDWIDTH=400000\na.xxj.als.lb.m3u8\n";

// "-i SRC" alone: a description on standard error, as a forged header would give it for a source
// named "forged..." (the engine asks the probe program instead). A transcode
// ("-y ... -i SRC ... OUT") notes its pid and arguments in "runs", then grows OUT every 0.1 s (a
// source named "steady..."), or grows
// it by one byte per second of video, five seconds at a time, with a progress line for each
// ("paced..."), or the same only as far as the seconds the file "allow" holds ("stepped..."),
// or writes it once and stalls. bash, not dash: dash starts commands with vfork, and
// a shell stopped inside one shows as waiting on the disk ("D"), not as stopped ("T").
const char kFakeFfmpeg[] = R"SH(#!/bin/bash
dir=$(dirname "$0")
if [ "$1" = "-i" ]; then
  echo "Input #0, mov,mp4,m4a,3gp,3g2,mj2, from '$2':" >&2
  case "$2" in *forged*) echo "  Duration: 596524:00:00.00, start: 0.000000, bitrate: 100 kb/s" >&2 ;;
    *) echo "  Duration: 00:00:25.00, start: 0.000000, bitrate: 100 kb/s" >&2 ;; esac
  case "$2" in *nosize*) ;; *) echo "    Stream #0.0(und): Video: h264, yuv420p, 320x240, 30 fps" >&2 ;; esac
  echo "    Stream #0.1(und): Audio: aac, 44100 Hz, stereo" >&2
  exit 1
fi
for last; do :; done
source=; prev=
for a; do [ "$prev" = "-i" ] && source=$a; prev=$a; done
echo "$$ $*" >> "$dir/runs"
case "$source" in
  *steady*) while :; do printf x >> "$last"; sleep 0.1; done ;;
  *paced*) i=0; while :; do i=$((i + 5)); printf xxxxx >> "$last"
    printf 'frame=%d fps=30 size=%dkB time=%d.00 bitrate=N/A\r' $((i * 30)) $i $i >&2
    sleep 0.05; done ;;
  *stepped*) i=0; while :; do read -r allow < "$dir/allow"
    if [ "$i" -lt "${allow:-0}" ]; then i=$((i + 5)); printf xxxxx >> "$last"
      printf 'frame=%d fps=30 size=%dkB time=%d.00 bitrate=N/A\r' $((i * 30)) $i $i >&2; fi
    sleep 0.05; done ;;
  *) printf x > "$last"; exec sleep 600 ;;
esac
)SH";

// The probe program: the JSON of a 320x240 video of 25 s (shown at 4:3), without the picture size
// for a source named "nosize...", lasting 596,524 hours for one named "forged...".
const char kFakeProbe[] = R"SH(#!/bin/bash
duration=25.000000; size='"width": 320, "height": 240, '
case "$1" in *nosize*) size= ;; esac
case "$1" in *forged*) duration=2147486400.000000 ;; esac
cat <<END
{"format": {"format_name": "mov,mp4,m4a,3gp,3g2,mj2", "duration": "$duration"}, "streams": [
 {"codec_type": "video", "codec_name": "h264", ${size}"display_aspect_ratio": "4:3"},
 {"codec_type": "audio", "codec_name": "aac"}]}
END
)SH";

bool alive(pid_t pid) {
    return kill(pid, 0) == 0 || errno != ESRCH;
}

// The bound only keeps a broken build from hanging the test. It is wide: the fake ffmpeg runs at
// the lowest CPU priority, which a loaded machine may leave without a CPU for a long while.
template <typename Check>
bool eventually(Check check) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    while (!check()) {
        if (std::chrono::steady_clock::now() > end) return false;
        usleep(10000);
    }
    return true;
}

// The lines of `log` that hold `text`.
size_t countOf(const qbtest::LogCapture& log, const char* text) {
    const std::vector<std::string> lines = log.lines();
    return size_t(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find(text) != std::string::npos;
    }));
}

// The state letter of /proc/<pid>/stat: 'T' stopped; '?' when the process is gone.
char stateOf(pid_t pid) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// Fields 41 and 19 of /proc/<pid>/task/<tid>/stat of every thread of pid: the scheduling policy
// and the nice value of each.
struct ThreadClass {
    int policy, nice;
};
std::vector<ThreadClass> classesOf(pid_t pid) {
    std::vector<ThreadClass> classes;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        const std::string stat = readFile(task.path() / "stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 2));
        std::vector<std::string> f;
        for (std::string field; fields >> field;) f.push_back(field);
        if (f.size() > 38) classes.push_back({std::stoi(f[38]), std::stoi(f[16])});
    }
    return classes;
}

// Whether every thread of pid has the scheduling policy (and the nice value, unless -100).
bool allAt(pid_t pid, int policy, int nice) {
    const std::vector<ThreadClass> classes = classesOf(pid);
    for (const ThreadClass& c : classes)
        if (c.policy != policy || (nice != -100 && c.nice != nice)) return false;
    return !classes.empty();
}
bool allIn(pid_t pid, int policy) {
    return allAt(pid, policy, -100);
}

// Field 19 of /proc/<pid>/stat: the nice value; -100 once the process is gone.
int niceOf(pid_t pid) {
    std::istringstream fields(readFile("/proc/" + std::to_string(pid) + "/stat"));
    std::string field;
    for (int i = 1; i <= 19; ++i)
        if (!(fields >> field)) return -100;
    return std::stoi(field);
}

// The size of a file, 0 while it does not exist.
uintmax_t sizeOf(const std::string& path) {
    std::error_code ec;
    const uintmax_t size = fs::file_size(path, ec);
    return ec ? 0 : size;
}

std::string readAll(IKTStream* stream) {
    std::string text;
    char buf[4096];
    for (int n; (n = stream->read(buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
    return text;
}

class LiveStream : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(bin_ / "");
        writeFile(bin_ / "ffmpeg", kFakeFfmpeg);
        chmod((bin_ / "ffmpeg").c_str(), 0755);
        writeFile(bin_ / "vuzo_ruvar.exe", kFakeProbe);
        chmod((bin_ / "vuzo_ruvar.exe").c_str(), 0755);
        fs::create_symlink(QBVSEG_PROGRAM, bin_ / "qbvseg");
        configure(60000, "");
        ktvfs_fsdbmeta_hls__install();
        ASSERT_EQ(zrtp__new(&pool_, "MIG", 1, -1), 0);
        db_ = openCatalogue(share_);
    }
    void TearDown() override {
        ktvfs_fsdbmeta_hls__stopTranscode(nullptr);
        db_ = {};
        other_ = {};
        KTVFSFSDB__setLiveHooks(nullptr);
        zrtp__shutdown(pool_, 1);
        ktvfs_fsdbmeta_hls__TEST_setClock(nullptr);
        // Every transcode the test started is gone with the catalogues.
        for (pid_t pid : runPids()) EXPECT_FALSE(alive(pid)) << pid;
    }
    // From here on the pacing counts the player's place on the test's clock, which goes on by a
    // millisecond at each reading (as little time as passes between two events on a quick
    // machine) unless the test moves it (setClock): a loaded machine may leave a transcode of the
    // lowest priority, or one in the idle class, without a CPU for seconds while real time, and
    // with it a player's place, goes on. Called before the transcode starts.
    void useTestClock() {
        testClock_ = true;
        nowMs = 1000000;
        ktvfs_fsdbmeta_hls__TEST_setClock([] { return ++nowMs; });
    }
    // Moves the test's clock on to `ms` and waits until the transcode's reader has asked the pace
    // at that time: with no progress line to read, a pipe read times out each second, and at
    // least every other one asks it, so three after the move make sure.
    void setClock(qbtest::LogCapture& log, int64_t ms) {
        // Never back: the readings may have taken it past `ms` already.
        int64_t now = nowMs;
        while (now < ms && !nowMs.compare_exchange_weak(now, ms)) continue;
        const size_t ticks = countOf(log, "READ TIMED OUT");
        ASSERT_TRUE(eventually([&] { return countOf(log, "READ TIMED OUT") >= ticks + 3; }))
            << log.text();
    }
    // Whether the transcode's reader has taken in the progress line of `seconds` (the line is
    // logged, and a read came after it) and has none newer: a stepped fake allowed that far
    // makes no more.
    static bool reached(qbtest::LogCapture& log, int seconds) {
        const std::vector<std::string> lines = log.lines();
        const std::string wanted = " time=" + std::to_string(seconds) + ".00 ";
        bool readAfter = false;
        for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
            if (it->find("READ TIMED OUT") != std::string::npos) readAfter = true;
            if (it->find("LINE: '") != std::string::npos && it->find(" time=") != std::string::npos)
                return readAfter && it->find(wanted) != std::string::npos;
        }
        return false;
    }
    // Waits for `line` (logged after line `from`) from a stepped fake allowed `*allowed` seconds,
    // on the test's clock. Time passes only while nothing else can happen: while the transcode is
    // held by a stop, or has made what it may; then the clock moves on a second at a time (for a
    // change not due before `notBefore` seconds after `startMs`, from a second before that, and
    // to three past it at the most; else for a minute at the most). With `feed` the fake goes on
    // as fast as it may (feedStep).
    bool awaitOnClock(qbtest::LogCapture& log, size_t from, pid_t pid, const char* line,
                      int* allowed, bool feed, int64_t startMs, int notBefore) {
        const int64_t lastMs =
            notBefore > 0 ? startMs + (notBefore + 3) * 1000 : nowMs + int64_t(60000);
        auto seen = [&] {
            const std::vector<std::string> lines = log.lines();
            return std::any_of(
                lines.begin() + std::ptrdiff_t(std::min(from, lines.size())), lines.end(),
                [&](const std::string& logged) { return logged.find(line) != std::string::npos; });
        };
        return eventually([&] {
            if (seen()) return true;
            if (feed && feedStep(log, pid, allowed, from)) return false;
            if ((held(log, pid, from) || reached(log, *allowed)) && nowMs < lastMs)
                setClock(log, std::max(nowMs + 1000, startMs + (notBefore - 1) * 1000));
            return false;
        });
    }
    // Allows a stepped fake one step (5 s) more than `*allowed` when the reader has taken in the
    // last one and no stop (logged after line `from`) holds it: as fast as a transcode may go,
    // and never ahead of what the pacing has seen. Whether it did.
    bool feedStep(qbtest::LogCapture& log, pid_t pid, int* allowed, size_t from = 0) {
        if (!reached(log, *allowed) || held(log, pid, from)) return false;
        *allowed += 5;
        writeFile(bin_ / "allow", std::to_string(*allowed) + "\n");
        return true;
    }
    // Whether the transcode is held by a stop: stopped, and its last stop or going on logged
    // (since line `from`) a stop, which is logged once the child is stopped.
    static bool held(qbtest::LogCapture& log, pid_t pid, size_t from = 0) {
        const std::vector<std::string> lines = log.lines();
        for (auto it = lines.rbegin(); it != lines.rend() - std::ptrdiff_t(from); ++it) {
            if (it->find("XC Task GO") != std::string::npos) return false;
            if (it->find("XC Task HOLD") != std::string::npos) return stateOf(pid) == 'T';
        }
        return false;
    }
    void configure(int hangMs, const std::string& bitrate) {
        KTLiveStreamSettings settings;
        settings.installDir = bin_.path();
        settings.hangMs = hangMs;
        settings.targetBitrate = [bitrate] { return bitrate; };
        ktvfs_fsdbmeta_hls__configure(settings);
    }
    KTRef<KTVFSFSDB> openCatalogue(const TempDir& folder) {
        KTVFSFSDBSettings settings;
        settings.basePath = folder.path().c_str();
        settings.workerPool = pool_;
        KTRef<KTVFSFSDB> db;
        EXPECT_EQ(KTVFSFSDB__new(db.put(), settings), 0);
        qbtest::drainPool(pool_);
        return db;
    }
    KTRef<KTVFSFSDBMetadata> video(KTVFSFSDB* db, const TempDir& folder, const std::string& name) {
        if (!fs::exists(folder / name)) writeFile(folder / name, "not really a movie");
        KTVFSFSDBMetadata* r = nullptr;
        int rc = 0;
        KTVFSFSDBMetadata__newByID(&r, db, nullptr, name.c_str(), nullptr, nullptr, nullptr,
                                   nullptr, &rc, false);
        EXPECT_EQ(rc, 0) << name;
        return KTRef<KTVFSFSDBMetadata>(r);
    }
    // An open as the file server makes it: 0 and the stream, or the error.
    int open(KTVFSFSDBMetadata* record, const char* name, KTRef<IKTStream>* stream,
             unsigned flags = 0x1, std::string* mime = nullptr) {
        KTRef<IKTMetadataFileStreamInfo> info;
        const int rc =
            record->openMetadataFileStream(0, flags, stream->put(), nullptr, name, info.put());
        if (rc == 0 && mime && info && info->getMimeType()) *mime = info->getMimeType();
        return rc;
    }
    std::string tsPath(KTVFSFSDB* db, KTVFSFSDBMetadata* record) {
        char prefix[1024];
        EXPECT_GE(db->getTNPathPrefix(prefix, sizeof prefix, record->getID(), false), 0);
        return std::string(db->getBasePath()) + "/" + prefix + "TS";
    }
    // Asks for the master playlist of `record`, and answers the pid of the transcode it starts.
    pid_t startTranscode(KTVFSFSDBMetadata* record) {
        KTRef<IKTStream> stream;
        EXPECT_EQ(open(record, "als.m3u8", &stream), 0);
        if (stream) stream->close();
        const size_t before = runs().size();
        EXPECT_TRUE(eventually([&] { return runs().size() == before + 1; }));
        return runs().size() == before + 1 ? runPids().back() : -1;
    }
    // Starts the transcode of a "stepped..." record allowed to reach 5 s, and answers its pid
    // once it has (-1 when it did not start).
    pid_t startStepped(KTVFSFSDBMetadata* record) {
        writeFile(bin_ / "allow", "5\n");
        const std::string ts = tsPath(db_.get(), record);
        const pid_t pid = startTranscode(record);
        if (pid > 0) {
            EXPECT_TRUE(eventually([&] { return sizeOf(ts) >= 5; }));
        }
        return pid;
    }
    // Asks for the sub-resource `name` as a player does ("": nothing); a reader of the whole
    // stream ("als.xx.ts") is kept open in *whole.
    void ask(KTVFSFSDBMetadata* record, const char* name, KTRef<IKTStream>* whole) {
        if (!*name) return;
        KTRef<IKTStream> stream;
        ASSERT_EQ(open(record, name, &stream), 0);
        if (strcmp(name, "als.xx.ts") == 0)
            *whole = stream;
        else
            stream->close();
    }
    // A transcode held back since `line` was logged (stopped, or given no CPU) is not taken for a
    // hung one: four pipe reads time out (a second each) with a hang time of 1.5 s, and on the
    // test's clock (useTestClock) 4 s pass meanwhile.
    void expectNoHangCheckAfter(qbtest::LogCapture& log, const char* line) {
        configure(1500, "");
        if (testClock_) {
            ASSERT_NO_FATAL_FAILURE(setClock(log, nowMs + 2000));
            ASSERT_NO_FATAL_FAILURE(setClock(log, nowMs + 2000));
        }
        auto timeoutsSince = [&] {
            size_t n = 0;
            bool seen = false;
            for (const std::string& logged : log.lines()) {
                seen = seen || logged.find(line) != std::string::npos;
                if (seen && logged.find("READ TIMED OUT") != std::string::npos) ++n;
            }
            return n;
        };
        ASSERT_TRUE(eventually([&] { return timeoutsSince() >= 4; })) << log.text();
        EXPECT_FALSE(log.saw("HANG-CHECK")) << log.text();
        configure(60000, "");
    }
    // The transcodes started so far: pid and arguments.
    std::vector<std::string> runs() {
        std::istringstream in(readFile(bin_ / "runs"));
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    std::vector<pid_t> runPids() {
        std::vector<pid_t> pids;
        for (const std::string& line : runs()) pids.push_back(pid_t(std::stol(line)));
        return pids;
    }

    static inline std::atomic<int64_t> nowMs{0};  // the test's clock (see useTestClock)
    bool testClock_ = false;
    TempDir share_{"qblive"};
    TempDir otherShare_{"qblive2"};
    TempDir bin_{"qblivebin"};
    zrtp_s* pool_ = nullptr;
    KTRef<KTVFSFSDB> db_, other_;
};

TEST_F(LiveStream, MasterStartsTheTranscodeAndPlaylistsDescribeTheVideo) {
    auto clip = video(db_.get(), share_, "steady.mp4");
    KTRef<IKTStream> stream;
    std::string mime;
    ASSERT_EQ(open(clip.get(), "als.m3u8", &stream, 0x1, &mime), 0);
    EXPECT_EQ(readAll(stream.get()), kMasterText);
    EXPECT_EQ(mime, "application/vnd.apple.mpegurl");
    stream->close();
    ASSERT_EQ(open(clip.get(), "als.lb.m3u8", &stream), 0);
    EXPECT_EQ(readAll(stream.get()),
              "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXT-X-MEDIA-SEQUENCE:1\n"
              "#EXTINF:10,\na.xxj.als.lb.0_10.ts\n#EXTINF:10,\na.xxj.als.lb.10_10.ts\n"
              "#EXTINF:5,\na.xxj.als.lb.20_10.ts\n#EXT-X-ENDLIST\n");
    stream->close();
    ASSERT_TRUE(eventually([&] { return runs().size() == 1; }));
    const std::string run = runs()[0];
    // The source is read with its own protocol and a video container's demuxer only.
    const std::string guard = std::string(" -y -protocol_whitelist file -format_whitelist ") +
                              KTMEDIAPROG_VIDEO_FORMATS + " -i ";
    for (const char* part : {guard.c_str(), "/steady.mp4 -f mpegts -s 640x480 -r 30 -fpre ",
                             "/xxj.low.ffpreset -vcodec libx264 -acodec libfaac -ar 44100 -ac 2 "})
        EXPECT_NE(run.find(part), std::string::npos) << run;
    EXPECT_NE(run.find(tsPath(db_.get(), clip.get())), std::string::npos) << run;
    // The whole TS reads what the transcode has written so far, and waits for more.
    ASSERT_EQ(open(clip.get(), "als.xx.ts", &stream, 0x1, &mime), 0);
    EXPECT_EQ(mime, "video/MP2T");
    char byte = 0;
    EXPECT_EQ(stream->read(&byte, 1), 1);
    EXPECT_EQ(byte, 'x');
    stream->close();
}

TEST_F(LiveStream, TranscodeIsALowPriorityFfxcTaskWhoseCancelKillsFfmpeg) {
    qbtest::LogCapture log(ZRLOG_INFO, qbtest::LogCapture::kAllThreads);
    KTRef<KTVFSFSDBBGTask> task;
    EXPECT_EQ(ktvfs_fsdbmeta_hls__getCurrentTask(task.put()), ZR_ENOENT);
    EXPECT_FALSE(task);
    auto clip = video(db_.get(), share_, "steady.mp4");
    const std::string ts = tsPath(db_.get(), clip.get());
    const pid_t pid = startTranscode(clip.get());
    ASSERT_GT(pid, 0);
    // The transcode gives way to the requests of other downloads: at the lowest priority where
    // it may be given its weight back later, else at the stronger value it keeps.
    errno = 0;
    const int own = getpriority(PRIO_PROCESS, 0);
    EXPECT_EQ(niceOf(pid), schedtest::mayRaisePriority(5) ? 19 : std::max(5, own));

    ASSERT_EQ(ktvfs_fsdbmeta_hls__getCurrentTask(task.put()), 0);
    ASSERT_TRUE(task);
    void* face = nullptr;
    ASSERT_EQ(task->getifc(KTVFSFSDB_CID_BGTASK, &face), 0);
    static_cast<IKTVFSBackgroundTask*>(face)->dnref();
    EXPECT_STREQ(task->getTypeName(), "ffxc");
    EXPECT_EQ(task->getPriority(), uint32_t(KTVFSBGQ_PRIORITY_TRANSCODE));
    EXPECT_STREQ(task->getKey(), clip->getID());
    EXPECT_EQ(task->getVFS(), db_.get());
    char text[64];
    EXPECT_EQ(task->describe(text, sizeof text), int(strlen("FFXC: ") + strlen(clip->getID())));
    EXPECT_EQ(std::string(text), std::string("FFXC: ") + clip->getID());

    // The cancel of the task's interface is the transcode's own: it kills ffmpeg.
    IKTVFSBackgroundTask* asTask = task.get();
    EXPECT_EQ(asTask->cancel(0), 0);
    ASSERT_TRUE(eventually([&] { return fs::exists(ts + "-DONE"); })) << log.text();
    EXPECT_TRUE(log.saw("SIGKILLing ffmpeg")) << log.text();
    EXPECT_FALSE(alive(pid));
}

TEST_F(LiveStream, StalledTranscodeIsKilledItsTaskEndsAndTheVideoIsTranscodedAgain) {
    qbtest::LogCapture log(ZRLOG_INFO, qbtest::LogCapture::kAllThreads);
    auto clip = video(db_.get(), share_, "stall.mp4");
    const std::string ts = tsPath(db_.get(), clip.get());
    KTRef<IKTStream> stream;
    ASSERT_EQ(open(clip.get(), "als.m3u8", &stream), 0);
    stream->close();
    // The short hang time only once the fake has started and written: a loaded machine may be
    // slow to start a child of the lowest priority, and the check counts from the transcode's
    // start, not from the child's first output.
    ASSERT_TRUE(eventually([&] { return runs().size() == 1 && sizeOf(ts) > 0; }));
    configure(1500, "");
    ASSERT_TRUE(eventually([&] { return fs::exists(ts + "-DONE"); })) << log.text();
    EXPECT_TRUE(log.saw("HANG-CHECK: ")) << log.text();
    EXPECT_TRUE(log.saw("xcode process is hung *** KILLING XCODE PROCESS ***")) << log.text();
    ASSERT_EQ(runPids().size(), 1u);
    EXPECT_FALSE(alive(runPids()[0]));
    // The broken output is not served as the video's: the next master starts again (with the
    // long hang time, so that the new fake cannot be killed before it has noted its start).
    configure(60000, "");
    ASSERT_EQ(open(clip.get(), "als.m3u8", &stream), 0);
    stream->close();
    EXPECT_TRUE(eventually([&] { return runs().size() == 2; }));
}

// A transcode one byte per second of video, going on as fast as it may (feedStep): it stops ahead
// of the player's place, 10 s of video past the newest segment asked for once the lead it may
// have has grown that far, and goes on when the player asks for more.
TEST_F(LiveStream, TranscodeStopsAheadOfThePlayerAndGoesOnWhenItAsksForMore) {
    qbtest::LogCapture log(ZRLOG_VERBOSE2, qbtest::LogCapture::kAllThreads);
    auto clip = video(db_.get(), share_, "stepped.mp4");
    const std::string ts = tsPath(db_.get(), clip.get());
    int allowed = 5;
    writeFile(bin_ / "allow", "5\n");
    const pid_t pid = startTranscode(clip.get());
    ASSERT_GT(pid, 0);
    KTRef<IKTStream> stream;
    ASSERT_EQ(open(clip.get(), "als.lb.0_10.ts", &stream), 0);
    stream->close();
    ASSERT_TRUE(eventually([&] {
        if (log.saw("XC Task HOLD: 20 s transcoded, 10 s asked for") && stateOf(pid) == 'T')
            return true;
        feedStep(log, pid, &allowed);
        return false;
    })) << log.text();
    const uintmax_t first = sizeOf(ts);
    EXPECT_EQ(first, 20u);

    // However long it stays stopped, the hang check does not count it: four pipe reads time out
    // (a second each) with a hang time of 1.5 s.
    configure(1500, "");
    auto timeoutsSincePause = [&] {
        const std::vector<std::string> lines = log.lines();
        size_t n = 0;
        bool paused = false;
        for (const std::string& line : lines) {
            if (line.find("XC Task HOLD: 20 s") != std::string::npos) paused = true;
            if (paused && line.find("READ TIMED OUT") != std::string::npos) ++n;
        }
        return n;
    };
    ASSERT_TRUE(eventually([&] { return timeoutsSincePause() >= 4; })) << log.text();
    EXPECT_EQ(stateOf(pid), 'T');
    EXPECT_FALSE(log.saw("HANG-CHECK")) << log.text();
    EXPECT_EQ(sizeOf(ts), first);
    configure(60000, "");

    // The player asks for 30-40 s: the transcode goes on past it and stops again.
    ASSERT_EQ(open(clip.get(), "als.lb.30_10.ts", &stream), 0);
    stream->close();
    ASSERT_TRUE(eventually([&] {
        if (sizeOf(ts) >= 40 && stateOf(pid) == 'T') return true;
        feedStep(log, pid, &allowed);
        return false;
    })) << sizeOf(ts)
        << "\n"
        << log.text();
    EXPECT_TRUE(log.saw("XC Task GO"));
    // Stopping the stream (a replacement, qbhost's end) ends a stopped child too.
    ktvfs_fsdbmeta_hls__stopTranscode(nullptr);
    EXPECT_FALSE(alive(pid));
    EXPECT_FALSE(log.saw("HANG-CHECK")) << log.text();
}

// The transcode takes only CPU time nobody else wants (the idle class) while it is well ahead of
// where the player plays (15 s of video past the player's place, counted in real time from the
// moment the segment the player started from was made), and its normal share again when the
// player's place comes closer, when the player jumps past what is made, or when a reader of the
// whole stream needs it all. The fake goes on only as far as the test allows, and the player's
// place is counted on the test's clock, so each change is seen at the progress and the time it
// belongs to. A busy machine may give an idle transcode no CPU for long: the hang check does not
// count that time.
// The cases that give a transcode its weight back (out of the idle class, to a stronger nice
// value) need a privilege an ordinary account lacks: a suite of its own, skipped (saying so)
// without it.
class LiveStreamRaisesPriority : public LiveStream {
  protected:
    void SetUp() override {
        if (!schedtest::mayRaisePriority(5)) GTEST_SKIP() << schedtest::kNoNicePrivilege;
        LiveStream::SetUp();
    }
    void TearDown() override {
        if (!IsSkipped()) LiveStream::TearDown();
    }
};

TEST_F(LiveStreamRaisesPriority, TranscodeIsIdleWhileAheadOfThePlayerAndNormalWhenItComesClose) {
    qbtest::LogCapture log(ZRLOG_VERBOSE2, qbtest::LogCapture::kAllThreads);
    useTestClock();
    auto clip = video(db_.get(), share_, "stepped.mp4");
    const pid_t pid = startStepped(clip.get());
    ASSERT_GT(pid, 0);
    // Before a player has asked for a segment.
    EXPECT_TRUE(allIn(pid, SCHED_OTHER));
    const struct {
        const char* ask;    // a segment asked for first ("" none)
        const char* allow;  // then the seconds the fake may reach
        const char* line;   // the change logged
        int policy;
        bool still;     // then left without progress under a short hang time
        int notBefore;  // seconds after the first segment was asked for, at the least
        // The allowance is given only this many seconds after the first change was seen, so
        // that the player's place has passed the progress on the way (0: at once).
        int holdSeconds;
    } steps[] = {
        {"als.lb.0_10.ts", "20", "XC Task IDLE: 20 s transcoded, 10 s asked for", SCHED_IDLE, false,
         0, 0},
        // The next segment is made: the player's place comes within 15 s of it 5 s after the
        // first segment was made, with no ask.
        {"als.lb.10_10.ts", "20", "XC Task NORMAL: 20 s transcoded, 20 s asked for", SCHED_OTHER,
         false, 5, 0},
        // 15 s past the player's place at 25 s only within 10 s of the first segment's making.
        {"", "30", "XC Task IDLE: 30 s transcoded, 20 s asked for", SCHED_IDLE, true, 0, 10},
        // A jump past what is made: the player waits for it.
        {"als.lb.60_10.ts", "30", "XC Task NORMAL: 30 s transcoded, 70 s asked for", SCHED_OTHER,
         false, 0, 0},
        {"", "80", "XC Task IDLE: 80 s transcoded, 70 s asked for", SCHED_IDLE, false, 0, 0},
        {"als.xx.ts", "80", "XC Task NORMAL: 80 s transcoded, 70 s asked for", SCHED_OTHER, false,
         0, 0},
    };
    KTRef<IKTStream> whole;
    const int64_t firstAsk = nowMs;
    int64_t firstChange = -1;
    int allowed = 5;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.line);
        ASSERT_NO_FATAL_FAILURE(ask(clip.get(), step.ask, &whole));
        if (step.holdSeconds > 0) {
            ASSERT_TRUE(eventually([&] { return reached(log, allowed) || held(log, pid); }))
                << log.text();
            ASSERT_NO_FATAL_FAILURE(setClock(log, firstChange + step.holdSeconds * 1000));
        }
        writeFile(bin_ / "allow", std::string(step.allow) + "\n");
        allowed = std::stoi(step.allow);
        ASSERT_TRUE(awaitOnClock(log, 0, pid, step.line, &allowed, false, firstAsk, step.notBefore))
            << log.text();
        if (firstChange < 0) firstChange = nowMs;
        EXPECT_GE(nowMs - firstAsk, step.notBefore * 1000) << log.text();
        EXPECT_TRUE(allIn(pid, step.policy)) << log.text();
        if (step.still) {
            ASSERT_NO_FATAL_FAILURE(expectNoHangCheckAfter(log, step.line));
        }
    }
    // No change at progress other than the ones above.
    size_t changes = 0;
    for (const std::string& line : log.lines())
        changes += line.find("XC Task IDLE") != std::string::npos ||
                   line.find("XC Task NORMAL") != std::string::npos;
    EXPECT_EQ(changes, 6u) << log.text();
    // 10 s past the newest segment asked for (a player that stopped asking) it is also stopped,
    // as a transcode without the privilege is.
    EXPECT_TRUE(log.saw("XC Task HOLD: 20 s transcoded, 10 s asked for")) << log.text();
    whole->close();
}

// While a player waits for a segment not made yet, or would soon (the transcode less than 12 s
// of video ahead of its place), the transcode runs at a stronger nice value, and keeps it until
// it is 15 s ahead, or far enough past the newest segment asked for; the lowest priority again
// then, and for a reader of the whole stream. At a stream's start the player asks for its second
// segment before it is made: that segment is made at the stronger value, and no lead past it.
// Each change is seen at the progress it belongs to, once.
TEST_F(LiveStreamRaisesPriority, TranscodeRunsAtAStrongerNiceValueWhileThePlayerWaitsOrSoonWould) {
    qbtest::LogCapture log(ZRLOG_VERBOSE2, qbtest::LogCapture::kAllThreads);
    useTestClock();
    auto clip = video(db_.get(), share_, "stepped.mp4");
    const pid_t pid = startStepped(clip.get());
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(allAt(pid, SCHED_OTHER, 19));
    const int boost = 5;
    const struct {
        const char* ask;    // a segment asked for first ("" none)
        const char* allow;  // then the seconds the fake may reach
        const char* line;   // the change logged
        int policy, nice;
        int notBefore;  // seconds after the first segment was asked for, at the least
    } steps[] = {
        // The player waits for its first segment.
        {"als.lb.0_10.ts", "5", "XC Task NICE 5: 5 s transcoded, 10 s asked for", SCHED_OTHER,
         boost, 0},
        // The second segment, asked before it is made, is made at the stronger value too; then
        // the transcode is 15 s ahead of the player's place: the lowest priority, then the idle
        // class.
        {"als.lb.10_10.ts", "20", "XC Task NICE 19: 20 s transcoded, 20 s asked for", SCHED_IDLE,
         19, 0},
        // The player's place comes within 15 s of 20 s 5 s after the first segment was made, and
        // within 12 s of it 3 s later.
        {"", "20", "XC Task NORMAL: 20 s transcoded, 20 s asked for", SCHED_OTHER, 19, 5},
        {"", "20", "XC Task NICE 5: 20 s transcoded, 20 s asked for", SCHED_OTHER, boost, 8},
        // 15 s ahead of the player's place again at 25 s.
        {"", "25", "XC Task NICE 19: 25 s transcoded, 20 s asked for", SCHED_IDLE, 19, 0},
        // A jump past what is made: the player waits for it.
        {"als.lb.60_10.ts", "25", "XC Task NICE 5: 25 s transcoded, 70 s asked for", SCHED_OTHER,
         boost, 0},
        // A reader of the whole stream sets no pace.
        {"als.xx.ts", "25", "XC Task NICE 19: 25 s transcoded, 70 s asked for", SCHED_OTHER, 19, 0},
    };
    KTRef<IKTStream> whole;
    const int64_t firstAsk = nowMs;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.line);
        ASSERT_NO_FATAL_FAILURE(ask(clip.get(), step.ask, &whole));
        writeFile(bin_ / "allow", std::string(step.allow) + "\n");
        int allowed = std::stoi(step.allow);
        ASSERT_TRUE(awaitOnClock(log, 0, pid, step.line, &allowed, false, firstAsk, step.notBefore))
            << log.text();
        EXPECT_GE(nowMs - firstAsk, step.notBefore * 1000) << log.text();
        EXPECT_TRUE(eventually([&] { return allAt(pid, step.policy, step.nice); })) << log.text();
    }
    size_t changes = 0;
    for (const std::string& line : log.lines())
        changes += line.find("XC Task NICE") != std::string::npos;
    EXPECT_EQ(changes, 6u) << log.text();
    whole->close();
}

// Runs `body` on a thread without the privilege to lower a nice value (as a user's qbhost runs,
// with the default RLIMIT_NICE of 0): capabilities belong to a thread and pass to the threads it
// starts (the transcode's), the limit to the whole process until it is given back.
template <typename Body>
void withoutNicePrivilege(Body body) {
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NICE, &limit), 0);
    std::thread([&] {
        ASSERT_TRUE(schedtest::dropNicePrivilege());
        const rlimit soft{0, limit.rlim_max};
        ASSERT_EQ(setrlimit(RLIMIT_NICE, &soft), 0);
        body();
        ASSERT_EQ(setrlimit(RLIMIT_NICE, &limit), 0);
    }).join();
}

// Where this process may not give a transcode its weight back, it starts at the stronger nice
// value and keeps it, and is stopped instead of made nicer: at 15 s of video before a player has
// asked for a segment, 12 s past the player's place as it starts, and 10 s past the newest
// segment asked for; it goes on while a player waits (for a segment whose end it has not passed),
// and once within 4 s less of the player's place than it stopped at. A stopped transcode is not
// taken for a hung one, and stopping the stream continues and reaps it.
TEST_F(LiveStream, TranscodeWithoutThePrivilegeKeepsItsNiceValueAndPacesByStops) {
    qbtest::LogCapture log(ZRLOG_VERBOSE2, qbtest::LogCapture::kAllThreads);
    useTestClock();
    withoutNicePrivilege([&] {
        auto clip = video(db_.get(), share_, "stepped.mp4");
        const pid_t pid = startStepped(clip.get());
        ASSERT_GT(pid, 0);
        EXPECT_NE(stateOf(pid), 'T');
        errno = 0;
        const int nice = std::max(5, getpriority(PRIO_PROCESS, 0));
        EXPECT_TRUE(allAt(pid, SCHED_OTHER, nice)) << log.text();
        const struct {
            const char* ask;    // a segment asked for first ("" none)
            const char* allow;  // then the seconds the fake may reach
            const char* line;   // the change logged
            char state;         // then 'T' stopped, 'R' not
            bool still;         // then left stopped under a short hang time
            int notBefore;      // seconds after 70 s was allowed, at the least
            // The allowance is given only this many seconds after 80 s was seen made (70 s, where
            // the player's place starts, before it), so that the place has come within 20 s of
            // every step on the way (0: at once).
            int holdSeconds;
        } steps[] = {
            // A stream's start: the first segment and some of the next, however far it may go.
            {"", "25", "XC Task HOLD: 15 s transcoded, -1 s asked for", 'T', true, 0, 0},
            // A player starts past what is made, and waits for it.
            {"als.lb.60_10.ts", "25", "XC Task GO: 15 s transcoded, 70 s asked for", 'R', false, 0,
             0},
            // The lead a player has as it starts: 12 s past its place.
            {"", "80", "XC Task HOLD: 75 s transcoded, 70 s asked for", 'T', false, 0, 0},
            // On once the player's place, counted from the moment 70 s was made, comes within 8 s
            // (4 s less) of 75 s, plus the 0.4 s the lead grows each second; and stopped again at
            // once, at 80 s.
            {"", "80", "XC Task GO: 75 s transcoded, 70 s asked for", 'T', false, 5, 0},
            {"", "80", "XC Task HOLD: 80 s transcoded, 70 s asked for", 'T', true, 0, 0},
            // The next segment, not whole until the transcode is past its end: on at once.
            {"als.lb.70_10.ts", "80", "XC Task GO: 80 s transcoded, 80 s asked for", 'R', false, 0,
             0},
            {"", "90", "XC Task HOLD: 90 s transcoded, 80 s asked for", 'T', false, 0, 6},
            // The next one too.
            {"als.lb.80_10.ts", "90", "XC Task GO: 90 s transcoded, 90 s asked for", 'R', false, 0,
             0},
            {"", "100", "XC Task HOLD: 100 s transcoded, 90 s asked for", 'T', false, 0, 16},
        };
        int64_t allowed70 = -1, made80 = -1;
        int allowed = 5;
        for (const auto& step : steps) {
            SCOPED_TRACE(step.line);
            KTRef<IKTStream> unused;
            ASSERT_NO_FATAL_FAILURE(ask(clip.get(), step.ask, &unused));
            if (strcmp(step.allow, "80") == 0 && allowed70 < 0) allowed70 = nowMs;
            if (step.holdSeconds > 0) {
                ASSERT_TRUE(eventually([&] { return reached(log, allowed) || held(log, pid); }))
                    << log.text();
                ASSERT_NO_FATAL_FAILURE(setClock(log, made80 + step.holdSeconds * 1000));
            }
            writeFile(bin_ / "allow", std::string(step.allow) + "\n");
            allowed = std::stoi(step.allow);
            ASSERT_TRUE(
                awaitOnClock(log, 0, pid, step.line, &allowed, false, allowed70, step.notBefore))
                << log.text();
            if (strstr(step.line, "HOLD: 80 s") && made80 < 0) made80 = nowMs;
            if (step.notBefore > 0) {
                EXPECT_GE(nowMs - allowed70, step.notBefore * 1000) << log.text();
            }
            EXPECT_TRUE(eventually([&] { return (stateOf(pid) == 'T') == (step.state == 'T'); }))
                << log.text();
            EXPECT_TRUE(allAt(pid, SCHED_OTHER, nice)) << log.text();
            if (!step.still) continue;
            ASSERT_NO_FATAL_FAILURE(expectNoHangCheckAfter(log, step.line));
            EXPECT_EQ(stateOf(pid), 'T');
        }
        size_t changes = 0;
        for (const std::string& line : log.lines())
            changes += line.find("XC Task HOLD") != std::string::npos ||
                       line.find("XC Task GO") != std::string::npos;
        EXPECT_EQ(changes, 9u) << log.text();
        EXPECT_FALSE(log.saw("XC Task NICE")) << log.text();
        EXPECT_FALSE(log.saw("XC Task IDLE")) << log.text();
        EXPECT_FALSE(log.saw("XC Task stays")) << log.text();

        // Stopped, it is continued, killed and reaped when the stream stops.
        ktvfs_fsdbmeta_hls__stopTranscode(nullptr);
        EXPECT_FALSE(alive(pid));
        const std::vector<std::string> lines = log.lines();
        const auto at = [&](const char* text) {
            return std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
                return line.find(text) != std::string::npos;
            });
        };
        EXPECT_LT(at("XC Task GO: 100 s transcoded, 90 s asked for"), at("SIGKILLing ffmpeg"))
            << log.text();
        EXPECT_NE(at("SIGKILLing ffmpeg"), lines.end()) << log.text();
    });
}

// The lead a transcode may build is small as a player starts and grows to the full lead over the
// first two segments' playing time, on both paths (where the transcode's weight may be given back
// and where it may not): at the start only the segment after the first, which the player asks for
// at once and waits for, and 12 s of lead past the player's place; 0.4 s more each second; 20 s
// from 20 s on. The fake goes on as fast as it may, one 5-s step as soon as the pacing has seen
// the last, so each stop is at the lead allowed then (to the step), and each going on no earlier
// than the lead allows; the player's place is counted on the test's clock (useTestClock).
// A suite of its own: its two players take most of a minute, beside the time limit of the others.
class LiveStreamLead : public LiveStream {};

TEST_F(LiveStreamLead, GrowsFromOneSegmentToTheFullLeadAsAPlayerStarts) {
    qbtest::LogCapture log(ZRLOG_VERBOSE2, qbtest::LogCapture::kAllThreads);
    const struct {
        const char* ask;  // a segment asked for first ("" none), this many seconds in at least:
        int askAt;
        const char* line;  // then the change logged
        int notBefore;     // seconds after the player's start, at the least
    } steps[] = {
        // The second segment, waited for, is made at once, past its end; 12 s of lead then.
        {"", 0, "XC Task HOLD: 25 s transcoded, 20 s asked for", 0},
        // On 4 s short of the lead allowed (12 + 0.4 t): 25 < t + 8 + 0.4 t from 12.1 s.
        {"", 0, "XC Task GO: 25 s transcoded, 20 s asked for", 12},
        // 10 s past the newest segment asked for.
        {"", 0, "XC Task HOLD: 30 s transcoded, 20 s asked for", 12},
        // Past the ramp the full 20 s: a player that comes back at 21 s for the segment after
        // 30 s finds it made at once, and 45 s made (40 s would be past a lead of 19 s).
        {"als.lb.30_10.ts", 21, "XC Task GO: 30 s transcoded, 40 s asked for", 21},
        {"", 0, "XC Task HOLD: 45 s transcoded, 40 s asked for", 21},
    };
    useTestClock();
    for (const bool privileged : {true, false}) {
        SCOPED_TRACE(privileged ? "privileged" : "without the privilege");
        const size_t from = log.lines().size();
        auto countSince = [&](const char* text) {
            const std::vector<std::string> lines = log.lines();
            return size_t(std::count_if(
                lines.begin() + std::ptrdiff_t(from), lines.end(),
                [&](const std::string& line) { return line.find(text) != std::string::npos; }));
        };
        auto sawSince = [&](const char* text) { return countSince(text) > 0; };
        auto body = [&] {
            auto clip = video(db_.get(), share_, privileged ? "stepped_a.mp4" : "stepped_b.mp4");
            int allowed = 15;
            writeFile(bin_ / "allow", "15\n");
            const pid_t pid = startTranscode(clip.get());
            ASSERT_GT(pid, 0);
            ASSERT_TRUE(eventually([&] {
                return sawSince("XC Task HOLD: 15 s transcoded, -1 s asked for");
            })) << log.text();
            // A player's start: the first segment, made already, and at once the next.
            const int64_t start = nowMs;
            KTRef<IKTStream> unused;
            ASSERT_NO_FATAL_FAILURE(ask(clip.get(), "als.lb.0_10.ts", &unused));
            ASSERT_NO_FATAL_FAILURE(ask(clip.get(), "als.lb.10_10.ts", &unused));
            for (const auto& step : steps) {
                SCOPED_TRACE(step.line);
                if (nowMs < start + step.askAt * 1000) {
                    ASSERT_TRUE(eventually([&] { return held(log, pid, from); })) << log.text();
                    ASSERT_NO_FATAL_FAILURE(setClock(log, start + step.askAt * 1000));
                }
                ASSERT_NO_FATAL_FAILURE(ask(clip.get(), step.ask, &unused));
                // A change that progress brings comes with the clock standing still; one that
                // time brings, while the transcode is held, on the way to one second past the
                // earliest it may come (from one second before it).
                ASSERT_TRUE(
                    awaitOnClock(log, from, pid, step.line, &allowed, true, start, step.notBefore))
                    << log.text();
                EXPECT_GE(nowMs - start, step.notBefore * 1000) << log.text();
            }
            // Those stops and goings on, from the one before the player came to the last, are
            // all (the replaced transcode's going on to its kill comes before).
            const std::vector<std::string> lines = log.lines();
            const auto at = [&](const char* text) {
                return std::find_if(
                    lines.begin() + std::ptrdiff_t(from), lines.end(),
                    [&](const std::string& line) { return line.find(text) != std::string::npos; });
            };
            const auto first = at("XC Task HOLD: 15 s transcoded, -1 s asked for");
            const auto last = at(steps[std::size(steps) - 1].line);
            ASSERT_NE(last, lines.end());
            const auto changes = std::count_if(first, last + 1, [](const std::string& line) {
                return line.find("XC Task HOLD") != std::string::npos ||
                       line.find("XC Task GO") != std::string::npos;
            });
            EXPECT_EQ(changes, 7) << log.text();
        };
        if (privileged)
            body();
        else
            withoutNicePrivilege(body);
    }
}

TEST_F(LiveStream, ReaderOfTheWholeStreamLetsTheTranscodeRunFree) {
    for (const char* whole : {"als.xx.ts", "als.flv"}) {
        SCOPED_TRACE(whole);
        auto clip = video(db_.get(), share_, std::string("paced_") + (whole + 4) + ".mp4");
        const std::string ts = tsPath(db_.get(), clip.get());
        KTRef<IKTStream> stream, reader;
        ASSERT_EQ(open(clip.get(), "als.m3u8", &stream), 0);
        stream->close();
        ASSERT_EQ(open(clip.get(), whole, &reader), 0);
        ASSERT_EQ(open(clip.get(), "als.lb.0_10.ts", &stream), 0);
        stream->close();
        // Paced, it would stop past 40 s.
        ASSERT_TRUE(eventually([&] { return sizeOf(ts) > 80; })) << sizeOf(ts);
        const pid_t pid = runPids().back();
        EXPECT_NE(stateOf(pid), 'T');
        reader->close();
    }
}

TEST_F(LiveStream, SecondVideoReplacesTheFirstAndEndsItsReaders) {
    auto first = video(db_.get(), share_, "steady_a.mp4");
    auto second = video(db_.get(), share_, "steady_b.mp4");
    const std::string firstTs = tsPath(db_.get(), first.get());
    KTRef<IKTStream> stream, reader;
    ASSERT_EQ(open(first.get(), "als.m3u8", &stream), 0);
    stream->close();
    ASSERT_TRUE(eventually([&] { return runs().size() == 1; }));
    ASSERT_EQ(open(first.get(), "als.xx.ts", &reader), 0);
    // A pool thread inside the reader's wait for more while the replacement comes: it has read
    // what the transcode wrote so far before the second video is asked for.
    std::atomic<size_t> got{0};
    auto reading = std::async(std::launch::async, [&] {
        std::string text;
        char buf[4096];
        for (int n; (n = reader->read(buf, sizeof buf)) > 0;) {
            text.append(buf, size_t(n));
            got = text.size();
        }
        return text;
    });
    ASSERT_TRUE(eventually([&] { return got > 0; }));
    ASSERT_EQ(open(second.get(), "als.m3u8", &stream), 0);
    stream->close();
    ASSERT_EQ(reading.wait_for(std::chrono::seconds(240)), std::future_status::ready);
    EXPECT_FALSE(reading.get().empty());
    reader->close();
    reader = {};
    EXPECT_FALSE(fs::exists(firstTs));
    EXPECT_FALSE(fs::exists(firstTs + "-DONE"));
    ASSERT_TRUE(eventually([&] { return runs().size() == 2; }));
    EXPECT_FALSE(alive(runPids()[0]));
    // A segment of the first video is refused and leaves the second's transcode running.
    EXPECT_EQ(open(first.get(), "als.lb.0_10.ts", &stream), ZR_EUNSPEC);
    EXPECT_EQ(open(first.get(), "als.lb.m3u8", &stream), ZR_EUNSPEC);
    EXPECT_TRUE(alive(runPids()[1]));
    EXPECT_EQ(KTVFSFSDBVidStream__count(), 0);
}

TEST_F(LiveStream, SamePathInAnotherShareIsNotTheRunningTranscode) {
    other_ = openCatalogue(otherShare_);
    auto mine = video(db_.get(), share_, "steady.mp4");
    auto theirs = video(other_.get(), otherShare_, "steady.mp4");
    ASSERT_STREQ(mine->getID(), theirs->getID());
    KTRef<IKTStream> stream;
    ASSERT_EQ(open(mine.get(), "als.m3u8", &stream), 0);
    stream->close();
    EXPECT_EQ(open(theirs.get(), "als.lb.0_10.ts", &stream), ZR_EUNSPEC);
    ASSERT_TRUE(eventually([&] { return runs().size() == 1; }));
    EXPECT_TRUE(alive(runPids()[0]));
}

TEST_F(LiveStream, PresetFollowsTheNetworkAndTheTargetBitrate) {
    struct Case {
        unsigned flags;
        const char* bitrate;
        const char* preset;
    };
    const Case cases[] = {
        {0x10000001u, "20000000", "high"}, {0x1, "800000", "medium"}, {0x1, "20000000", "veryhigh"},
        {0x1, "1048576", "high"},          {0x1, "716799", "low"},    {0x1, "fast", "low"}};
    size_t n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.bitrate) + " " + c.preset);
        configure(60000, c.bitrate);
        auto clip = video(db_.get(), share_, "steady_" + std::to_string(n) + ".mp4");
        KTRef<IKTStream> stream;
        ASSERT_EQ(open(clip.get(), "als.m3u8", &stream, c.flags), 0);
        stream->close();
        ASSERT_TRUE(eventually([&] { return runs().size() == n + 1; }));
        const std::string want = "/xxj." + std::string(c.preset) + ".ffpreset ";
        EXPECT_NE(runs()[n].find(want), std::string::npos) << runs()[n];
        ++n;
    }
}

TEST_F(LiveStream, RefusalsLeaveNothingRunning) {
    auto noSize = video(db_.get(), share_, "nosize.mp4");
    auto text = video(db_.get(), share_, "notes.txt");
    auto clip = video(db_.get(), share_, "steady.mp4");
    auto forged = video(db_.get(), share_, "forged.mp4");
    KTRef<IKTStream> stream;
    qbtest::LogCapture log(ZRLOG_INFO, qbtest::LogCapture::kAllThreads);
    struct Case {
        KTVFSFSDBMetadata* record;
        int kind;
        const char* name;
        int rc;
    };
    const Case cases[] = {
        {noSize.get(), 0, "als.m3u8", ZR_EUNSPEC},      // no picture size to scale
        {text.get(), 0, "als.m3u8", ZR_EUNSPEC},        // not a video
        {clip.get(), 0, "als.lb.0_10.ts", ZR_EUNSPEC},  // nothing transcodes it
        {clip.get(), 1, "als.m3u8", ZR_EUNSPEC},        // a thumbnail has no live stream
        // A stored stream resource is served whole only: the segmenter and the FLV remux read
        // nothing but the live transcode's output.
        {clip.get(), 4, "als.lb.0_10.ts", ZR_EUNSPEC},
        {clip.get(), 4, "als.ao.0_10.aac", ZR_EUNSPEC},
        {clip.get(), 4, "als.flv", ZR_EUNSPEC},
        // A forged header: 596,524 hours.
        {forged.get(), 0, "als.m3u8", ZR_EUNSPEC},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KTRef<IKTMetadataFileStreamInfo> info;
        EXPECT_EQ(c.record->openMetadataFileStream(c.kind, 0x1, stream.put(), nullptr, c.name,
                                                   info.put()),
                  c.rc);
        EXPECT_FALSE(stream);
    }
    EXPECT_TRUE(runs().empty());
    EXPECT_EQ(KTVFSFSDBVidStream__count(), 0);
    EXPECT_TRUE(log.saw("is a stored resource, not a live transcode's")) << log.text();
    EXPECT_TRUE(log.saw("Video duration out of range (at most 172800 s)")) << log.text();
}

// Names from a request are bounded before any arithmetic: a segment past the longest video is no
// segment (the file server answers 404), and the running transcode's pacing never sees it.
TEST_F(LiveStream, SegmentNamesPastTheLongestVideoAreNoSegments) {
    auto clip = video(db_.get(), share_, "paced.mp4");
    const pid_t pid = startTranscode(clip.get());
    ASSERT_GT(pid, 0);
    for (const char* name : {"als.lb.0_2147483647.ts", "als.lb.2147483647_10.ts",
                             "als.lb.172801_10.ts", "als.ao.0_99999999999999999999.aac"}) {
        SCOPED_TRACE(name);
        KTRef<IKTStream> stream;
        EXPECT_EQ(open(clip.get(), name, &stream), ZR_ENOENT);
        EXPECT_FALSE(stream);
    }
    EXPECT_TRUE(alive(pid));
    KTRef<IKTStream> stream;
    ASSERT_EQ(open(clip.get(), "als.lb.0_10.ts", &stream), 0);
    stream->close();
}

// A catalogue that goes (a share removed, re-indexed, or failing its export) stops the live
// transcode of its own video only.
TEST_F(LiveStream, AnotherCatalogueGoingLeavesTheStreamRunning) {
    other_ = openCatalogue(otherShare_);
    auto clip = video(db_.get(), share_, "steady.mp4");
    const pid_t pid = startTranscode(clip.get());
    ASSERT_GT(pid, 0);
    ASSERT_EQ(other_->notifyVFSShutdown(), 0);
    other_ = {};
    EXPECT_TRUE(alive(pid));
    KTRef<KTVFSFSDBBGTask> task;
    EXPECT_EQ(ktvfs_fsdbmeta_hls__getCurrentTask(task.put()), 0);
    task = {};
    KTRef<IKTStream> stream;
    ASSERT_EQ(open(clip.get(), "als.lb.0_10.ts", &stream), 0);
    stream->close();

    ASSERT_EQ(db_->notifyVFSShutdown(), 0);
    EXPECT_FALSE(alive(pid));
    EXPECT_EQ(ktvfs_fsdbmeta_hls__getCurrentTask(task.put()), ZR_ENOENT);
}

TEST(LiveNames, SubResourceNamesAreClassified) {
    struct Case {
        const char* name;
        int rc;
        KTLiveNameKind kind;
        const char* profile;
        int offset, length;
    };
    const Case cases[] = {
        {"als.m3u8", 0, KTLIVE_MASTER, "", 0, 0},
        {"als.whatever", 0, KTLIVE_MASTER, "", 0, 0},
        {"als.lb.m3u8", 0, KTLIVE_PLAYLIST, "lb", 0, 0},
        {"als.XX.M3U8", 0, KTLIVE_PLAYLIST, "XX", 0, 0},
        {"als.lb.20_10.ts", 0, KTLIVE_SEGMENT, "lb", 20, 10},
        {"als.ao.10_10.aac", 0, KTLIVE_SEGMENT, "ao", 10, 10},
        {"als.xx.ts", 0, KTLIVE_SEGMENT, "xx", 0, 0},
        {"als.lb.2x_10.ts", 0, KTLIVE_MASTER, "", 0, 0},
        {"als.lb.-5_10.ts", 0, KTLIVE_MASTER, "", 0, 0},
        {"als.lb.172800_10.ts", 0, KTLIVE_SEGMENT, "lb", 172800, 10},
        {"als.lb.0_2147483647.ts", ZR_ERANGE, KTLIVE_MASTER, "", 0, 0},
        {"als.lb.172801_10.ts", ZR_ERANGE, KTLIVE_MASTER, "", 0, 0},
        {"als.ao.99999999999999999999_10.aac", ZR_ERANGE, KTLIVE_MASTER, "", 0, 0},
        {"als.long.m3u8", 0, KTLIVE_MASTER, "", 0, 0},
        {"als.flv", 0, KTLIVE_FLV, "", 0, 0},
        {"als.flvanything", 0, KTLIVE_FLV, "", 0, 0},
        {"alsm3u8", ZR_EUNSUPP, KTLIVE_MASTER, "", 0, 0},
        {"TN-126", ZR_EUNSUPP, KTLIVE_MASTER, "", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KTLiveName name;
        ASSERT_EQ(ktvfs_fsdbmeta_hls__parseName(c.name, &name), c.rc);
        if (c.rc != 0) continue;
        EXPECT_EQ(name.kind, c.kind);
        EXPECT_EQ(name.profile, c.profile);
        EXPECT_EQ(name.offset, c.offset);
        EXPECT_EQ(name.length, c.length);
    }
    EXPECT_EQ(ktvfs_fsdbmeta_hls__parseName(nullptr, nullptr), ZR_EUNSUPP);
}

TEST(LiveNames, PlaylistsSizesAndSegmenterArguments) {
    const std::string head = "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXT-X-MEDIA-SEQUENCE:1\n";
    EXPECT_EQ(ktvfs_fsdbmeta_hls__writeSegmentPlaylist(20, "lb"),
              head +
                  "#EXTINF:10,\na.xxj.als.lb.0_10.ts\n#EXTINF:10,\na.xxj.als.lb.10_10.ts\n"
                  "#EXTINF:0,\na.xxj.als.lb.20_10.ts\n#EXT-X-ENDLIST\n");
    EXPECT_EQ(ktvfs_fsdbmeta_hls__writeSegmentPlaylist(7, "ao"),
              head + "#EXTINF:7,\na.xxj.als.ao.0_10.aac\n#EXT-X-ENDLIST\n");
    EXPECT_EQ(ktvfs_fsdbmeta_hls__writeSegmentPlaylist(-1, "lb"), head + "#EXT-X-ENDLIST\n");
    // The longest video gives one entry per 10 s; past it, none.
    EXPECT_EQ(ktvfs_fsdbmeta_hls__writeSegmentPlaylist(172801, "lb"), head + "#EXT-X-ENDLIST\n");
    EXPECT_EQ(ktvfs_fsdbmeta_hls__writeSegmentPlaylist(INT32_MAX, "lb"), head + "#EXT-X-ENDLIST\n");
    const std::string longest = ktvfs_fsdbmeta_hls__writeSegmentPlaylist(172800, "lb");
    EXPECT_NE(longest.find("\na.xxj.als.lb.172800_10.ts\n#EXT-X-ENDLIST\n"), std::string::npos);
    EXPECT_LT(longest.size(), size_t(1) << 20);
    EXPECT_EQ(ktvfs_fsdbmeta_hls__writeSinglePlaylist(25),
              "#EXTM3U\n#EXT-X-TARGETDURATION:25\n#EXT-X-MEDIA-SEQUENCE:1\n#EXTINF:25,\n"
              "a.xxj.als.xx.ts\n#EXT-X-ENDLIST\n");

    struct Size {
        int w, h, rc, ow, oh;
    };
    const Size sizes[] = {{1920, 1080, 0, 640, 360}, {320, 240, 0, 640, 480},
                          {480, 640, 0, 360, 480},   {1000, 333, 0, 640, 214},
                          {0, 240, ZR_EINVAL, 0, 0}, {320, 0, ZR_EINVAL, 0, 0}};
    for (const Size& s : sizes) {
        SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h));
        int ow = 0, oh = 0;
        EXPECT_EQ(ktvfs_fsdbmeta_hls__scaledSize(s.w, s.h, &ow, &oh), s.rc);
        EXPECT_EQ(ow, s.ow);
        EXPECT_EQ(oh, s.oh);
    }

    struct Args {
        const char* name;
        bool follow;
        const char* tail;
    };
    const Args args[] = {{"als.lb.0_10.ts", true, "-F -t 10"},
                         {"als.lb.20_10.ts", false, "-t 10 -s 20"},
                         {"als.ao.10_10.aac", true, "-F -t 10 -s 10 -a"}};
    for (const Args& a : args) {
        KTLiveName name;
        ASSERT_EQ(ktvfs_fsdbmeta_hls__parseName(a.name, &name), 0);
        std::string line;
        for (const std::string& s :
             ktvfs_fsdbmeta_hls__segmentArgs("/bin", "/t/TS", a.follow, name))
            line += s + " ";
        EXPECT_EQ(line, std::string("/bin/qbvseg -i /t/TS -f mpegts ") + a.tail + " ");
    }
}

// The description is the probe's JSON: names and tags that hold lines like ffmpeg's own text are
// only texts there; numbers past their bounds are refused or taken as unknown.
TEST(LiveNames, DescriptionFromTheProbe) {
    struct Case {
        const char* json;
        int rc;
        int duration, width, height;
        const char* container;
        const char* videoCodec;
        const char* audioCodec;
    };
    const Case cases[] = {
        {R"({"format": {"format_name": "mov,mp4,m4a,3gp,3g2,mj2", "duration": "3723.500000",
             "filename": "/s/a\n  Duration: 99:00:00.00, start: 0\n",
             "tags": {"title": "x\n  Duration: 47:00:00.00"}},
            "streams": [{"codec_type": "video", "codec_name": "h264", "width": 720,
                         "height": 576, "display_aspect_ratio": "4:3"},
                        {"codec_type": "audio", "codec_name": "aac"}]})",
         0, 3723, 768, 576, "mov,mp4,m4a,3gp,3g2,mj2", "h264", "aac"},
        // Square pixels keep their width; an odd shown width is made even; no format duration:
        // the video stream's.
        {R"({"format": {}, "streams": [{"codec_type": "video", "codec_name": "mpeg4",
             "width": 64, "height": 48, "display_aspect_ratio": "4:3", "duration": "7.2"}]})",
         0, 7, 64, 48, "", "mpeg4", ""},
        {R"({"streams": [{"codec_type": "video", "width": 100, "height": 75,
             "display_aspect_ratio": "3:2"}]})",
         0, -1, 112, 75, "", "", ""},
        // 596,524 hours, and one second past 48 hours.
        {R"({"format": {"duration": "2147486400.000000"}, "streams": []})", ZR_ERANGE, -1, 0, 0, "",
         "", ""},
        {R"({"format": {"duration": "172801"}, "streams": []})", ZR_ERANGE, -1, 0, 0, "", "", ""},
        {R"({"format": {"duration": "172800"}, "streams": []})", 0, 172800, 0, 0, "", "", ""},
        {R"({"streams": [{"codec_type": "video", "duration": "99999999999999999999"}]})", ZR_ERANGE,
         -1, 0, 0, "", "", ""},
        // Sides past 32768, or an aspect past it, are unknown or ignored.
        {R"({"format": {"duration": "N/A"}, "streams": [{"codec_type": "video",
             "width": 2147483647, "height": 99999}]})",
         0, -1, 0, 0, "", "", ""},
        {R"({"streams": [{"codec_type": "video", "width": 32768, "height": 2,
             "display_aspect_ratio": "2147483647:1"}]})",
         0, -1, 32768, 2, "", "", ""},
        {R"({"format": {"duration": "5"}})", ZR_ENOENT, 5, 0, 0, "", "", ""},
        {"Duration: 00:00:25.00", ZR_EINVAL, -1, 0, 0, "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        KTVFSFSDBVideoInfo info;
        EXPECT_EQ(ktvfs_fsdbmeta_hls__readProbe(c.json, strlen(c.json), &info), c.rc);
        EXPECT_EQ(info.duration, c.duration);
        EXPECT_EQ(info.width, c.width);
        EXPECT_EQ(info.height, c.height);
        EXPECT_EQ(info.container, c.container);
        EXPECT_EQ(info.videoCodec, c.videoCodec);
        EXPECT_EQ(info.audioCodec, c.audioCodec);
    }
}

}  // namespace livetest
