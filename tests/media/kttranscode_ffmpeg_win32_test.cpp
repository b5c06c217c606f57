// The video transcoder as the registry hands it out, running real child processes: the install
// folder's ffmpeg and probe program on a video made here, and small stand-in ffmpeg scripts that
// fail, stall or hang, for the time-outs, the exit mapping and cancel. Every share path holds
// characters a shell would act on.
#include "media/kttranscode_ffmpeg_win32.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/ktfilestream.h"
#include "core/ktjson.h"
#include "media/ktmediaprog.h"
#include "media/kttranscode_gd.h"
#include "media/kttranscode_img.h"
#include "runtime/zrchild.h"
#include "runtime/zrthread.h"
#include "tests/media/mediaprog_testutil.h"
#include "tests/support/testutil.h"

namespace xcffrun {

using qbtest::readFile;
using qbtest::writeFile;

// SetUp calls this for every test, but the registration belongs to the whole process, so the once
// flag lets a single call through.
void registerOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        kttranscode_img__init();
        kttranscode_gd__init();
        kttranscode_ffmpeg__init();
    });
}

// The preset files are taken from the folder that holds the ffmpeg program the tests were built
// with.
std::string programDir() {
    const std::string program = FFMPEG_COMPAT_PROGRAM;
    return program.substr(0, program.rfind('/'));
}

struct Output {
    // Stays -1 when the child could not be started, so it cannot be mistaken for a clean exit.
    int exitCode = -1;
    std::string text;  // standard output and error together
};

// Runs argv to its end through the runtime's child layer.
Output runBoth(const std::vector<std::string>& args) {
    // The pointers borrow from args, which must not change until the child has been started. The
    // final null ends the vector.
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    Output out;
    int pid = -1, fds[3] = {-1, -1, -1};
    EXPECT_EQ(
        zrchild__spawn(argv.data(), ZRCHILD_PIPE_STDOUT | ZRCHILD_STDERR_TO_STDOUT, &pid, fds), 0);
    if (pid < 0) return out;
    char buf[4096];
    // The loop ends at the end of the output, on a read error, or when 120 seconds pass with
    // nothing to read, so a stuck child cannot hold it for ever.
    while (zrchild__waitFd(fds[1], false, 120000) == 0) {
        const int n = zrchild__read(fds[1], buf, sizeof buf);
        // This answer means that the read should be tried again. It must be tested before the
        // check below, which would take it for the end of the output.
        if (n == -11) continue;
        if (n <= 0) break;
        out.text.append(buf, size_t(n));
    }
    // The read end is closed before the wait, so a child that is still writing gets a broken pipe
    // and does not block on a full one.
    zrchild__closeFd(fds[1]);
    EXPECT_EQ(zrchild__wait(pid, -1, &out.exitCode), 0);
    return out;
}

// Live processes (zombies aside) whose process group is `pgid`.
int processesInGroup(int pgid) {
    int count = 0;
    DIR* proc = opendir("/proc");
    // A negative answer differs from an empty group, so a /proc that cannot be read does not pass
    // for success in the checks for 0.
    if (!proc) return -1;
    while (dirent* e = readdir(proc)) {
        // Process folders have numeric names; the other entries of /proc are skipped.
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        const std::string stat = readFile(std::string("/proc/") + e->d_name + "/stat");
        // The program name stands in parentheses and may itself hold spaces or a closing
        // parenthesis, so the fields are counted from the last one. In "12 (a) b) S 1 12" that
        // gives state S, parent 1 and group 12.
        const size_t close = stat.rfind(')');
        // A process can end between the listing and the read, and its text then has no parenthesis
        // to find.
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0, pgrp = 0;
        // A zombie has already ended and waits only to be reaped, so it does not count as live.
        if (std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) == 3 &&
            pgrp == pgid && state != 'Z')
            ++count;
    }
    closedir(proc);
    return count;
}

// Waits (bounded) until the group has no live process; answers what was left.
int groupAfterEnd(int pgid) {
    // Killed processes take a moment to vanish, so the count is repeated up to 200 times, 50 ms
    // apart, which allows about 10 seconds.
    int left = processesInGroup(pgid);
    for (int i = 0; i < 200 && left != 0; ++i) {
        zrtime__sleep(50);
        left = processesInGroup(pgid);
    }
    return left;
}

// Counts the transcoder's events and answers 0 to each of them. The counters are atomic because a
// run may be on another thread than the test; the two plain numbers are read after run has
// returned.
class RecordingSink : public IKTTranscodeEventSink {
  public:
    int started(IKTTranscode*) override { return ++starts, 0; }
    int progress(IKTTranscode*, const KTTranscodeProgress* p) override {
        ++reports;
        lastPosition = p->positionSeconds;
        duration = p->durationSeconds;
        return 0;
    }
    int finished(IKTTranscode*) override { return ++finishes, 0; }
    int failed(IKTTranscode*) override { return ++failures, 0; }

    std::atomic<int> starts{0}, reports{0}, finishes{0}, failures{0};
    int lastPosition = 0, duration = 0;
};

// Each item ends in a zero byte and one more zero byte ends the list: "a=1", zero, "b=2", zero,
// zero. The receiver gets a bare pointer without a length, so the double zero is its only end
// mark. An empty item would end the list early.
std::string optionList(const std::vector<std::string>& items) {
    std::string list;
    for (const std::string& item : items) list += item + '\0';
    return list + '\0';
}

class FfmpegTranscoderTest : public mediaprogtest::ProgramFolders {
  protected:
    void SetUp() override {
        registerOnce();
        ProgramFolders::SetUp();
    }
    // The registry's transcoder for `file` (a video) and a destination list.
    KTRef<IKTTranscode> find(const std::string& file, const std::vector<std::string>& dst,
                             KTRef<IKTStream>* source) {
        // The stream goes back to the caller, which keeps it open while the transcoder works and
        // closes it after the transcoder.
        EXPECT_EQ(KTStreamWin32__open(source->put(), file.c_str(), KTSTREAM_O_READ), 0);
        KTRef<IKTTranscode> transcoder;
        const std::string src = optionList({"mimetype=video/mp4"});
        const std::string dstList = optionList(dst);
        // A failure here does not stop the test, so callers check the returned reference before
        // they use it.
        EXPECT_EQ(kttranscode__findTranscode(transcoder.put(), nullptr, src.c_str(),
                                             dstList.c_str(), source->get(), nullptr),
                  0);
        return transcoder;
    }
};

// With crop=1 the picture fills the whole square. Without it, as in the preview list below, width
// and height are a box to fit into, so a 640x360 video stays 640x360 in a 640x480 box.
const std::vector<std::string> kThumbnail = {"mimetype=image/jpeg", "width=160", "height=160",
                                             "crop=1"};
const std::vector<std::string> kPreview = {"mimetype=image/jpeg", "width=640", "height=480"};
const std::vector<std::string> kRendition = {"mimetype=video/mp4", "quality=low"};

// ---- the real ffmpeg --------------------------------------------------------------------------

class RealFfmpeg : public FfmpegTranscoderTest {
  protected:
    void SetUp() override {
        FfmpegTranscoderTest::SetUp();
        // A shell would run the touch in this name. Passed as one argument it is merely part of a
        // file name.
        video_ = share_ + "/clip $(touch QBMARK); \"a\".mp4";
        // Makes 25 seconds of 640x360 video with stereo sound. The tests rely on these numbers for
        // the expected sizes, the duration and the last position.
        runBoth({"ffmpeg",  "-v",        "error", "-y",
                 "-f",      "lavfi",     "-i",    "testsrc=duration=25:size=640x360:rate=5",
                 "-f",      "lavfi",     "-i",    "sine=duration=25:sample_rate=48000",
                 "-ac",     "2",         "-c:v",  "libx264",
                 "-preset", "ultrafast", "-c:a",  "aac",
                 video_});
        // The install folder gets the real ffmpeg and its presets but no probe program, so a test
        // that wants the probe has to call installProbe itself.
        ASSERT_EQ(symlink(FFMPEG_COMPAT_PROGRAM, (install_ + "/ffmpeg.exe").c_str()), 0);
        for (const char* preset : {"xxj.ffpreset", "xxj.low.ffpreset"})
            writeFile(install_ + "/" + preset, readFile(programDir() + "/" + preset));
    }
    void installProbe() {
        // A second call in the same test would fail, because the link would already exist.
        ASSERT_EQ(symlink(MEDIAPROBE_PROGRAM, (install_ + "/vuzo_ruvar.exe").c_str()), 0);
    }
    // Runs the transcoder and keeps its result in `file`.
    void runInto(IKTTranscode* transcoder, RecordingSink* sink, const std::string& file) {
        // A failed assertion here leaves this helper but not the test that called it, so the
        // checks after the call still run.
        ASSERT_EQ(transcoder->run(sink, nullptr), 0);
        KTRef<IKTStream> out;
        ASSERT_EQ(KTStreamWin32__open(out.put(), file.c_str(),
                                      KTSTREAM_O_WRITE | KTSTREAM_O_CREATE | KTSTREAM_O_TRUNCATE),
                  0);
        EXPECT_GT(transcoder->sendTo(out.get(), -1), 0);
        // The file is closed before the caller opens it again by its path to check the bytes.
        out->close();
    }
    // Answers a line such as "160,160" with its newline. Error output is mixed into the text, so a
    // complaint from ffprobe makes the comparison fail as well.
    std::string frameSize(const std::string& file) {
        return runBoth({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                        "stream=width,height", "-of", "csv=p=0", file})
            .text;
    }

    std::string video_;
};

TEST_F(RealFfmpeg, ThumbnailAndPreviewFramesWithEitherProbe) {
    struct Case {
        bool probeProgram;
        const std::vector<std::string>* dst;
        const char* size;
    };
    // The cases without the probe program must come first. Once linked, it stays in the install
    // folder for the rest of the test.
    const Case cases[] = {{false, &kThumbnail, "160,160\n"},
                          {false, &kPreview, "640,360\n"},
                          {true, &kThumbnail, "160,160\n"},
                          {true, &kPreview, "640,360\n"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.probeProgram ? "probe program " : "ffmpeg probe ") + c.size);
        if (c.probeProgram && access((install_ + "/vuzo_ruvar.exe").c_str(), F_OK) != 0)
            installProbe();
        KTRef<IKTStream> source;
        KTRef<IKTTranscode> transcoder = find(video_, *c.dst, &source);
        ASSERT_TRUE(transcoder);
        RecordingSink sink;
        const std::string jpeg = share_ + "/frame; $(touch QBMARK).jpg";
        runInto(transcoder.get(), &sink, jpeg);
        // FF D8 is the marker that starts every JPEG file.
        EXPECT_EQ(readFile(jpeg).substr(0, 2), "\xFF\xD8");
        EXPECT_EQ(frameSize(jpeg), c.size);
        EXPECT_EQ(sink.starts, 1);
        EXPECT_EQ(sink.finishes, 1);
        EXPECT_EQ(sink.failures, 0);
        char url[4096] = "";
        ASSERT_GT(transcoder->getProperty("url", url, sizeof url), 0);
        // Searching backwards from position 0 can match only at the start, so this checks that the
        // result lies in the work folder under the expected prefix.
        EXPECT_EQ(std::string(url).rfind(work_ + "/ktxc", 0), 0u) << url;
        transcoder->close();
        // The result is a temporary file of the transcoder, and close must remove it. Its path is
        // therefore fetched before close.
        EXPECT_NE(access(url, F_OK), 0) << "close leaves the result";
        source->close();
    }
}

TEST_F(RealFfmpeg, RenditionPlaysCleanAndStreamsFromTheStart) {
    installProbe();
    KTRef<IKTStream> source;
    KTRef<IKTTranscode> transcoder = find(video_, kRendition, &source);
    ASSERT_TRUE(transcoder);
    RecordingSink sink;
    const std::string mp4 = share_ + "/out $(touch QBMARK).mp4";
    runInto(transcoder.get(), &sink, mp4);
    // Decoding to the null output reads the whole file, and at this log level ffmpeg prints only
    // errors. Empty text together with exit code 0 means that every frame could be decoded.
    const Output decoded = runBoth({"ffmpeg", "-v", "error", "-i", mp4, "-f", "null", "-"});
    EXPECT_EQ(decoded.exitCode, 0);
    EXPECT_EQ(decoded.text, "");
    const std::string bytes = readFile(mp4);
    ASSERT_NE(bytes.find("mdat"), std::string::npos);
    // A player can start before the whole file has arrived only if the index comes ahead of the
    // media data. A missing moov fails too, since the "not found" position is the largest value.
    EXPECT_LT(bytes.find("moov"), bytes.find("mdat"));
    EXPECT_EQ(frameSize(mp4), "480,270\n");
    EXPECT_EQ(sink.finishes, 1);
    EXPECT_EQ(sink.duration, 25);
    // The last report need not fall on the very end of the 25 seconds, so a position near it is
    // enough.
    EXPECT_GE(sink.lastPosition, 20);
    char text[64] = "";
    ASSERT_GT(transcoder->getProperty("size", text, sizeof text), 0);
    EXPECT_EQ(std::stoll(text), (long long)bytes.size());
    char url[4096] = "";
    ASSERT_GT(transcoder->getProperty("url", url, sizeof url), 0);
    transcoder->close();
    EXPECT_NE(access(url, F_OK), 0);
    // The path with "-" added must be gone as well, not just the result itself.
    EXPECT_NE(access((std::string(url) + "-").c_str(), F_OK), 0);
    source->close();
}

// Checks the chain from the real probe program to the source facts: its output is captured, parsed
// as JSON and read by the same function that the transcoder's unit tests feed with fixed texts.
TEST_F(RealFfmpeg, ProbeProgramAnswersDurationSizeAndCodecs) {
    const char* argv[] = {MEDIAPROBE_PROGRAM, video_.c_str(), nullptr};
    KTMediaProgOutput out;
    ASSERT_EQ(KTMediaProg__run("TEST", argv, settings_, &out), 0);
    EXPECT_EQ(out.exitCode, 0);
    KTRef<KTMap> json;
    ASSERT_GT(KTJSONParser__parseString(json.put(), out.bytes.c_str(), int(out.bytes.size())), 0);
    KTXCodeFFMPEG_source src;
    ASSERT_EQ(KTXCodeFFMPEG__readProbe(json.get(), &src), 0);
    EXPECT_EQ(src.container, "mov,mp4,m4a,3gp,3g2,mj2");
    EXPECT_EQ(src.videoCodec, "h264");
    EXPECT_EQ(src.audioCodec, "aac");
    EXPECT_EQ(src.width, 640);
    EXPECT_EQ(src.height, 360);
    EXPECT_EQ(src.duration, 25);
    // The exact rate depends on the encoder, so it only has to be present.
    EXPECT_GT(src.bitrate, 0);
}

// ---- stand-in ffmpeg scripts ------------------------------------------------------------------

// What the stand-in does when asked to transcode (its "-i" probe always prints a 640x360 video
// and exits 1, as ffmpeg does without an output).
struct Behaviour {
    const char* what;
    const char* probe;      // shell text run for the probe (before its usual lines)
    const char* transcode;  // shell text run for a transcode; $out is the last argument
    const std::vector<std::string>* dst;
    int expected;        // run's answer
    bool started;        // whether the sink heard "started"
    const char* result;  // the result's bytes on success
};

class FakeFfmpeg : public FfmpegTranscoderTest {
  protected:
    void SetUp() override {
        FfmpegTranscoderTest::SetUp();
        // Short limits let the cases that stall end in seconds. The changed settings take effect
        // through the apply call, so they must be set before it.
        settings_.msFFMPEGSilence = 1500;
        settings_.msResultStale = 1500;
        settings_.msExitWait = 1000;
        KTMediaProg__applySettings(settings_);
        video_ = share_ + "/clip $(touch QBMARK); \"a\".mp4";
        writeFile(video_, "not really a video");
    }
    // Installs the stand-in: it records its process group and arguments in the work folder.
    void installFake(const Behaviour& b) {
        const std::string script = install_ + "/ffmpeg.exe";
        // The loop over the arguments leaves the last one in $out. A probe is known by exactly six
        // arguments with -i as the fifth, while a transcode has -y in front and more behind. If
        // the probe's options change, this test must change with them. The stream is a temporary
        // that closes at the end of the statement, so the script is complete before it is run.
        std::ofstream(script) << "#!/bin/sh\n"
                              << "log='" << dir_.path() << "'\n"
                              << "for out; do :; done\n"
                              << "if [ $# -eq 6 ] && [ \"$5\" = -i ]; then\n"
                              << "  echo $$ >\"$log/probe.pid\"\n"
                              << "  " << b.probe << "\n"
                              << "  echo \"Input #0, mov,mp4,m4a,3gp,3g2,mj2, from '$6':\" >&2\n"
                              << "  echo '  Duration: 00:00:25.00, start: 0.0, bitrate: 500 kb/s'"
                                 " >&2\n"
                              << "  echo '    Stream #0.0: Video: h264, yuv420p, 640x360, 5 fps'"
                                 " >&2\n"
                              << "  exit 1\n"
                              << "fi\n"
                              << "printf '%s\\n' \"$@\" >\"$log/args\"\n"
                              << "echo $$ >\"$log/run.pid\"\n"
                              << b.transcode << "\n";
        // The script must be executable, because it is started directly by its path.
        ASSERT_EQ(chmod(script.c_str(), 0700), 0);
    }
    int pidOf(const char* which) {
        const std::string text = readFile(dir_ / which);
        // 0 stands for no recorded pid, which callers use both to wait for a start and to skip a
        // group that never existed.
        return text.empty() ? 0 : std::atoi(text.c_str());
    }

    std::string video_;
};

const std::vector<std::string> kJpeg = {"mimetype=image/jpeg", "width=160", "height=160"};
const std::vector<std::string> kMp4 = {"mimetype=video/mp4"};

TEST_F(FakeFfmpeg, ExitCodesAndTimeoutsMapToResults) {
    // The normal probe exits 1, so an exit of 2 counts as a failure before the run has started.
    // The last three cases never end by themselves. The first of them is silent and leaves a
    // helper behind. The next keeps writing every 0.2 seconds, so silence cannot stop it, but its
    // output file never changes. The last closes stderr, which must not be taken for an exit.
    const Behaviour cases[] = {
        {"exit 0 with a frame", "", "printf 'JPEG' >\"$out\"; exit 0", &kJpeg, 0, true, "JPEG"},
        {"exit 1", "", "echo 'error' >&2; exit 1", &kJpeg, -15, true, nullptr},
        {"exit 2", "", "exit 2", &kJpeg, -15, true, nullptr},
        {"probe exits 2", "exit 2", "exit 0", &kJpeg, -15, false, nullptr},
        // Not a QuickTime file: the rewriter has nothing to move, and the ffmpeg output stays.
        {"MP4 the rewriter leaves", "", "printf 'plain' >\"$out\"; exit 0", &kMp4, 0, true,
         "plain"},
        {"nothing on stderr, a helper too", "", "sleep 600 & sleep 600", &kJpeg, -15, true,
         nullptr},
        {"progress but the output never changes", "",
         "while :; do echo 'frame=1 time=1.00 bitrate=1' >&2; sleep 0.2; done", &kJpeg, -15, true,
         nullptr},
        {"stderr closed, never exits", "", "exec 2>&-; sleep 600", &kJpeg, -15, true, nullptr},
    };
    for (const Behaviour& b : cases) {
        SCOPED_TRACE(b.what);
        // Pid files from the case before would point the group check at the wrong processes.
        for (const char* pidFile : {"probe.pid", "run.pid"}) unlink((dir_ / pidFile).c_str());
        installFake(b);
        KTRef<IKTStream> source;
        KTRef<IKTTranscode> transcoder = find(video_, *b.dst, &source);
        ASSERT_TRUE(transcoder);
        RecordingSink sink;
        EXPECT_EQ(transcoder->run(&sink, nullptr), b.expected);
        EXPECT_EQ(sink.starts, b.started ? 1 : 0);
        EXPECT_EQ(sink.finishes, b.expected == 0 ? 1 : 0);
        // A failure is reported only for a run that was reported as started. When the probe fails,
        // the sink hears nothing and the answer of run is the only sign.
        EXPECT_EQ(sink.failures, b.started && b.expected != 0 ? 1 : 0);
        if (b.result) {
            char bytes[64] = "";
            // One byte less than the buffer is asked for, and a negative answer is turned into an
            // empty text before it is used as a length.
            const int n = transcoder->read(bytes, sizeof bytes - 1);
            EXPECT_EQ(std::string(bytes, n > 0 ? size_t(n) : 0), b.result);
        }
        for (const char* pidFile : {"probe.pid", "run.pid"}) {
            // The script's pid serves as its group id. A group with anything left in it means that
            // a helper such as the background sleep outlived the run.
            if (const int pgid = pidOf(pidFile)) {
                EXPECT_EQ(groupAfterEnd(pgid), 0) << pidFile;
            }
        }
        transcoder->close();
        source->close();
    }
}

TEST_F(FakeFfmpeg, ArgumentsReachTheProgramUnchanged) {
    installFake({"", "", "printf 'JPEG' >\"$out\"; exit 0", &kThumbnail, 0, true, "JPEG"});
    KTRef<IKTStream> source;
    KTRef<IKTTranscode> transcoder = find(video_, kThumbnail, &source);
    ASSERT_TRUE(transcoder);
    // The run must also work without an event sink.
    ASSERT_EQ(transcoder->run(nullptr, nullptr), 0);
    char url[4096] = "";
    ASSERT_GT(transcoder->getProperty("url", url, sizeof url), 0);
    const std::string expected = "-y\n-protocol_whitelist\nfile\n-format_whitelist\n" +
                                 std::string(KTMEDIAPROG_VIDEO_FORMATS) + "\n-i\n" + video_ +
                                 "\n-f\nmjpeg\n-an\n-r\n1\n-vframes\n1\n-cropleft\n140\n"
                                 "-cropright\n140\n-s\n160x160\n" +
                                 url + "\n";
    EXPECT_EQ(readFile(dir_ / "args"), expected);
    transcoder->close();
    source->close();
}

TEST_F(FakeFfmpeg, CancelEndsTheRunAndItsWholeProcessGroup) {
    installFake({"", "", "sleep 600 & while :; do echo 'time=1.00' >&2; sleep 0.2; done", &kJpeg, 0,
                 true, nullptr});
    settings_.msResultStale = 600000;
    KTMediaProg__applySettings(settings_);
    KTRef<IKTStream> source;
    KTRef<IKTTranscode> transcoder = find(video_, kJpeg, &source);
    ASSERT_TRUE(transcoder);
    RecordingSink sink;
    std::atomic<int> rc{1};
    // Since run blocks until the child has ended, it needs its own thread for cancel to reach it
    // from here.
    std::thread runner([&] { rc = transcoder->run(&sink, nullptr); });
    // Waits up to about 30 seconds for the script to record its pid, so the cancel hits a
    // transcode that is really running and not the probe.
    for (int i = 0; i < 600 && pidOf("run.pid") == 0; ++i) zrtime__sleep(50);
    const int pgid = pidOf("run.pid");
    ASSERT_GT(pgid, 0);
    // The script records its pid before it starts its background sleep.
    for (int i = 0; i < 600 && processesInGroup(pgid) < 2; ++i) zrtime__sleep(50);
    EXPECT_GE(processesInGroup(pgid), 2);  // the script and its background sleep at least
    EXPECT_EQ(transcoder->cancel(), 0);
    // After the join the run is over, so its answer and the sink's count are final.
    runner.join();
    EXPECT_EQ(rc, -18);
    EXPECT_EQ(sink.failures, 1);
    EXPECT_EQ(groupAfterEnd(pgid), 0);
    // A cancelled transcoder starts nothing more.
    unlink((dir_ / "run.pid").c_str());
    // The pid file was removed above, so its absence after this call shows that no script was
    // started, besides the repeated answer of -18.
    EXPECT_EQ(transcoder->run(&sink, nullptr), -18);
    EXPECT_EQ(pidOf("run.pid"), 0);
    transcoder->close();
    source->close();
}

}  // namespace xcffrun
