// The install folder's ffmpeg with the transcoder's own command lines: real ffmpeg runs on a
// video made here, the format lines read back, a cropped frame, and an MP4 rendition that the
// fast-start rewriter puts in streaming order.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "media/ktqtfaststart.h"
#include "media/kttranscode_ffmpeg.h"
#include "media/ktvfs_fsdbmeta_hls.h"
#include "runtime/zrchild.h"
#include "tests/support/testutil.h"

namespace ffcompattest {

using qbtest::readFile;
using qbtest::runChild;
using qbtest::TempDir;

struct ChildRun {
    int exitCode = -1;
    std::string stderrText;
};

// Runs argv through the runtime's child layer and keeps the standard error.
ChildRun runForStderr(const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    ChildRun run;
    int pid = -1, fds[3] = {-1, -1, -1};
    EXPECT_EQ(zrchild__spawn(argv.data(), ZRCHILD_PIPE_STDERR, &pid, fds), 0);
    if (pid < 0) return run;
    char buf[4096];
    for (;;) {
        if (zrchild__waitFd(fds[2], false, 120000) != 0) break;
        const int n = zrchild__read(fds[2], buf, sizeof buf);
        if (n == -11) continue;
        if (n <= 0) break;
        run.stderrText.append(buf, size_t(n));
    }
    zrchild__closeFd(fds[2]);
    EXPECT_EQ(zrchild__wait(pid, -1, &run.exitCode), 0);
    return run;
}

std::vector<std::string> stderrLines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t end; (end = text.find_first_of("\r\n", start)) != std::string::npos;
         start = end + 1)
        out.push_back(text.substr(start, end - start));
    return out;
}

// The first video stream's profile and pixel format, as "High,yuv420p" (a transport stream also
// lists the stream under its program: the first line is kept).
std::string videoFormat(const std::string& path) {
    const std::string text =
        runChild({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                  "stream=pix_fmt,profile", "-of", "csv=p=0", path});
    return text.substr(0, text.find('\n'));
}

std::string frameSize(const std::string& path) {
    return runChild({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                     "stream=width,height", "-of", "csv=p=0", path});
}

class FfmpegCompat : public ::testing::Test {
  protected:
    void SetUp() override {
        // A folder and a name a shell would split, expand and run.
        folder_ = dir_ / "share \"q\"; $(touch QBMARK) x";
        ASSERT_EQ(mkdir(folder_.c_str(), 0700), 0);
        video_ = folder_ + "/clip $(touch QBMARK); \"a\".mp4";
        runChild({"ffmpeg",  "-v",        "error", "-y",
                  "-f",      "lavfi",     "-i",    "testsrc=duration=25:size=640x360:rate=5",
                  "-f",      "lavfi",     "-i",    "sine=duration=25:sample_rate=48000",
                  "-ac",     "2",         "-c:v",  "libx264",
                  "-preset", "ultrafast", "-c:a",  "aac",
                  video_});
        const ChildRun probe = runForStderr({FFMPEG_COMPAT_PROGRAM, "-i", video_});
        EXPECT_EQ(probe.exitCode, 1);  // no output named: ffmpeg's usage error, accepted here
        for (const std::string& line : stderrLines(probe.stderrText))
            KTXCodeFFMPEG__parseFormatLine(line.c_str(), &src_);
    }
    void TearDown() override {
        // A shell would have made the marker in the current folder (or in the share's).
        EXPECT_NE(access("QBMARK", F_OK), 0);
        EXPECT_NE(access((dir_ / "QBMARK").c_str(), F_OK), 0);
        EXPECT_NE(access((folder_ + "/QBMARK").c_str(), F_OK), 0);
    }

    // The folder the install folder's ffmpeg was built in, beside its presets.
    static std::string installDir() {
        const std::string program = FFMPEG_COMPAT_PROGRAM;
        return program.substr(0, program.rfind('/'));
    }
    // The live transcode's command line ("high") for the fixture's video.
    std::vector<std::string> liveArgs(const std::string& output) const {
        KTVFSFSDBVideoInfo info;
        info.width = src_.width;
        info.height = src_.height;
        return ktvfs_fsdbmeta_hls__transcodeArgs(installDir(), video_, info, "high", output);
    }

    TempDir dir_;
    std::string folder_, video_;
    KTXCodeFFMPEG_source src_;
};

TEST_F(FfmpegCompat, FormatLinesReadAsTheTranscoderExpects) {
    EXPECT_EQ(src_.container, "mov,mp4,m4a,3gp,3g2,mj2");
    EXPECT_EQ(src_.videoCodec, "h264");
    EXPECT_EQ(src_.videoStream, "0.0");
    EXPECT_EQ(src_.audioCodec, "aac");
    EXPECT_EQ(src_.audioStream, "0.1");
    EXPECT_EQ(src_.width, 640);
    EXPECT_EQ(src_.height, 360);
    EXPECT_EQ(src_.frameRate, 5);
    EXPECT_EQ(src_.duration, 25);
    EXPECT_GT(src_.bitrate, 0);
    EXPECT_EQ(src_.sampleRate, 48000);
    EXPECT_EQ(src_.channels, 2);
}

TEST_F(FfmpegCompat, CroppedThumbnailAndPreviewFrames) {
    struct Case {
        int width, height;
        bool crop;
        const char* expected;
    };
    const Case cases[] = {{160, 160, true, "160,160"}, {480, 480, false, "480,270"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        KTXCodeFFMPEG_plan plan;
        plan.targetWidth = c.width;
        plan.targetHeight = c.height;
        plan.crop = c.crop;
        ASSERT_EQ(KTXCodeFFMPEG__geometry(src_, &plan), 0);
        const std::string result = folder_ + "/ktxc; $(touch QBMARK)";
        const ChildRun run = runForStderr(
            KTXCodeFFMPEG__commandLine(FFMPEG_COMPAT_PROGRAM, video_, result, src_, plan));
        ASSERT_EQ(run.exitCode, 0) << run.stderrText;
        EXPECT_EQ(readFile(result).substr(0, 2), "\xFF\xD8");
        EXPECT_EQ(frameSize(result), std::string(c.expected) + "\n");
        unlink(result.c_str());
    }
}

TEST_F(FfmpegCompat, Mp4RenditionPlaysAndStreamsAfterTheRewrite) {
    KTXCodeFFMPEG_plan plan;
    plan.mp4 = true;
    plan.durationLimit = 6;
    plan.targetBitrate = 100000;
    const std::string program = FFMPEG_COMPAT_PROGRAM;
    plan.presetPath = program.substr(0, program.rfind('/')) + "/xxj.low.ffpreset";
    KTXCodeFFMPEG__planMp4(src_, false, &plan);
    const std::string result = folder_ + "/ktxc $(touch QBMARK)";
    const std::vector<std::string> argv =
        KTXCodeFFMPEG__commandLine(FFMPEG_COMPAT_PROGRAM, video_, result + "-", src_, plan);
    const ChildRun run = runForStderr(argv);
    ASSERT_EQ(run.exitCode, 0) << run.stderrText;
    // Progress reads as seconds and hundredths, never as a clock.
    EXPECT_TRUE(std::regex_search(run.stderrText, std::regex("time=[0-9]+\\.[0-9]+ ")))
        << run.stderrText;
    EXPECT_EQ(run.stderrText.find("time=00:"), std::string::npos);
    const std::string unordered = result + "-";
    const char* rewrite[] = {"", unordered.c_str(), result.c_str(), nullptr};
    ASSERT_EQ(qtfaststart__main(3, rewrite), 0);
    runChild({"ffmpeg", "-v", "error", "-i", result, "-f", "null", "-"});
    const std::string bytes = readFile(result);
    EXPECT_LT(bytes.find("moov"), bytes.find("mdat"));
    EXPECT_EQ(frameSize(result), "480,270\n");
}

// The fixture is 4:4:4 (a generated RGB picture keeps its full colour planes in H.264), which
// players that need a rendition mostly cannot decode: the live stream and the MP4 rendition are
// 4:2:0 whatever the source's sampling.
TEST_F(FfmpegCompat, RenditionsAreFourTwoZeroWhateverTheSource) {
    ASSERT_EQ(videoFormat(video_), "High 4:4:4 Predictive,yuv444p");
    const std::string live = folder_ + "/live $(touch QBMARK).ts";
    std::vector<std::string> argv = liveArgs(live);
    argv.insert(argv.begin() + 1, {"-t", "2"});
    const ChildRun run = runForStderr(argv);
    ASSERT_EQ(run.exitCode, 0) << run.stderrText;
    EXPECT_EQ(videoFormat(live), "High,yuv420p");

    KTXCodeFFMPEG_plan plan;
    plan.mp4 = true;
    plan.durationLimit = 2;
    plan.targetBitrate = 100000;
    plan.presetPath = installDir() + "/xxj.low.ffpreset";
    KTXCodeFFMPEG__planMp4(src_, false, &plan);
    const std::string mp4 = folder_ + "/ktxc.mp4";
    const ChildRun rendition =
        runForStderr(KTXCodeFFMPEG__commandLine(FFMPEG_COMPAT_PROGRAM, video_, mp4, src_, plan));
    ASSERT_EQ(rendition.exitCode, 0) << rendition.stderrText;
    const std::string format = videoFormat(mp4);
    EXPECT_EQ(format.substr(format.find(',')), ",yuv420p") << format;
}

// The presets' own suite: it keeps the time limit of the other transcodes' suite as it was.
class FfmpegCompatPresets : public FfmpegCompat {};

// The installed ffmpeg reads a preset's "sws_flags=" line without handing it to its scaler: the
// install folder's ffmpeg gives it on the command line. ffmpeg's own debug lines show the option
// it was given and the value its scaler was set to; the last line of a preset wins, as ffmpeg's
// options do.
TEST_F(FfmpegCompatPresets, ScalerFlagsReachTheScaler) {
    struct Case {
        const char* name;
        const char* preset;
        const char* flags;  // "" for none given
    };
    const Case cases[] = {{"without the line", "preset=ultrafast\n", ""},
                          {"with the line", "preset=ultrafast\nsws_flags=bilinear\n", "bilinear"},
                          {"two lines", "sws_flags=neighbor\n# sws_flags=bicubic\nsws_flags=area\n", "area"}};
    const std::regex given("Reading option '-sws_flags' \\.\\.\\. matched as AVOption 'sws_flags' "
                           "with argument '([^']*)'");
    const std::regex scaler("\\[scaler_out[^\\]]*\\] Setting 'sws_flags' to value '([^']*)'");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string preset = folder_ + "/p $(touch QBMARK).ffpreset";
        qbtest::writeFile(preset, c.preset);
        const std::string out = folder_ + "/scaled.mp4";
        const ChildRun run =
            runForStderr({FFMPEG_COMPAT_PROGRAM, "-v", "debug", "-y", "-i", video_, "-t", "1",
                          "-f", "mp4", "-s", "320x180", "-fpre", preset, "-vcodec", "libx264",
                          "-acodec", "libfaac", out});
        ASSERT_EQ(run.exitCode, 0) << run.stderrText;
        std::smatch m;
        EXPECT_EQ(std::regex_search(run.stderrText, m, given) ? m[1].str() : "", c.flags);
        EXPECT_EQ(std::regex_search(run.stderrText, m, scaler) ? m[1].str() : "", c.flags);
        EXPECT_EQ(frameSize(out), "320,180\n");
    }
}

// An encode with a preset (the live transcode, a rendition) reports its progress every 0.1 s, so
// that a paced transcode is stopped close to where it should be; other commands keep ffmpeg's
// own period. ffmpeg's debug lines show the option it was given.
// A suite of its own, beside the time limit of the presets' suite.
class FfmpegCompatProgress : public FfmpegCompat {};

TEST_F(FfmpegCompatProgress, EncodesWithAPresetReportTheirProgressOftener) {
    const std::string live = folder_ + "/live.ts";
    const std::regex given(
        "Reading option '-stats_period' \\.\\.\\. matched as option "
        "'stats_period' \\([^)]*\\) with argument '([^']*)'");
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        const char* period;  // "" for none given
    };
    std::vector<std::string> liveArgv = liveArgs(live);
    liveArgv.insert(liveArgv.begin() + 1, {"-v", "debug", "-t", "1"});
    const Case cases[] = {
        {"the live transcode", liveArgv, "0.1"},
        {"an encode without a preset",
         {FFMPEG_COMPAT_PROGRAM, "-v", "debug", "-y", "-i", video_, "-t", "1", "-f", "mpegts",
          "-vcodec", "libx264", "-acodec", "libfaac", live},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ChildRun run = runForStderr(c.argv);
        ASSERT_EQ(run.exitCode, 0) << run.stderrText;
        std::smatch m;
        EXPECT_EQ(std::regex_search(run.stderrText, m, given) ? m[1].str() : "", c.period)
            << run.stderrText;
        EXPECT_NE(run.stderrText.find("time="), std::string::npos);
    }
}

// Every preset the install folder ships, on the live transcode's command line: each of its
// options reaches the encoder or the scaler it is meant for (ffmpeg names any option no stream
// used), and the output keeps its codecs and size.
TEST_F(FfmpegCompatPresets, ShippedPresetsReachTheEncodersAndTheScaler) {
    const std::string live = folder_ + "/live.ts";
    for (const char* preset : {"xxj.ffpreset", "xxj.low.ffpreset", "xxj.medium.ffpreset",
                               "xxj.high.ffpreset", "xxj.veryhigh.ffpreset"}) {
        SCOPED_TRACE(preset);
        std::vector<std::string> argv = liveArgs(live);
        for (std::string& arg : argv)
            if (arg == installDir() + "/xxj.high.ffpreset") arg = installDir() + "/" + preset;
        argv.insert(argv.begin() + 1, {"-v", "debug", "-t", "1"});
        const ChildRun run = runForStderr(argv);
        ASSERT_EQ(run.exitCode, 0) << run.stderrText;
        EXPECT_EQ(run.stderrText.find("has not been used"), std::string::npos) << run.stderrText;
        EXPECT_NE(run.stderrText.find("Setting 'sws_flags' to value 'area'"), std::string::npos);
        const std::string streams =
            runChild({"ffprobe", "-v", "error", "-show_entries",
                      "stream=codec_name,width,height", "-of", "csv=p=0", live});
        EXPECT_EQ(streams.substr(0, streams.find("\n\n")), "h264,640,360\naac") << streams;
    }
}

}  // namespace ffcompattest

namespace ffcompattest {

// A share's "x.mp4" that is really a manifest or a playlist names a video outside the share: the
// install folder's ffmpeg and probe program read only the one file they are given, with a video
// container's demuxer, whatever whitelist a caller passes; a real video still reads.
TEST(FfmpegCompatInputs, ManifestsSavedAsVideosAreNotRead) {
    TempDir dir("ffcompat_inputs");
    const std::string secret = dir / "secret.mp4";
    runChild({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=duration=1:size=64x48",
              "-c:v", "libx264", "-preset", "ultrafast", secret});
    qbtest::writeFile(dir / "dash.mp4",
                      "<?xml version=\"1.0\"?>\n<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" "
                      "profiles=\"urn:mpeg:dash:profile:isoff-on-demand:2011\" type=\"static\" "
                      "mediaPresentationDuration=\"PT1S\" minBufferTime=\"PT1S\"><Period>"
                      "<AdaptationSet mimeType=\"video/mp4\"><Representation id=\"1\" "
                      "bandwidth=\"1000\"><BaseURL>file://" +
                          secret +
                          "</BaseURL><SegmentBase/></Representation></AdaptationSet></Period>"
                          "</MPD>\n");
    qbtest::writeFile(dir / "hls.mp4", "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:1.0,\n" +
                                           secret + "\n#EXT-X-ENDLIST\n");
    qbtest::writeFile(dir / "concat.mp4", "ffconcat version 1.0\nfile 'file:" + secret + "'\n");
    struct Case {
        const char* name;
        bool reads;
    };
    const Case cases[] = {
        {"secret.mp4", true}, {"dash.mp4", false}, {"hls.mp4", false}, {"concat.mp4", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string input = dir / c.name;
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{FFMPEG_COMPAT_PROGRAM, "-i", input, "-f", "null", "-"},
              std::vector<std::string>{FFMPEG_COMPAT_PROGRAM, "-protocol_whitelist",
                                       "file,http,crypto,data", "-format_whitelist",
                                       "dash,hls,concat,mov", "-i", input, "-f", "null", "-"}}) {
            const ChildRun run = runForStderr(args);
            EXPECT_EQ(run.exitCode == 0, c.reads) << run.stderrText;
            if (!c.reads) {
                EXPECT_NE(run.stderrText.find("not on whitelist"), std::string::npos)
                    << run.stderrText;
            }
        }
        const ChildRun probe = runForStderr({MEDIAPROBE_PROGRAM, input});
        EXPECT_EQ(probe.exitCode == 0, c.reads);
    }
}

}  // namespace ffcompattest
