// The video transcoder's decisions: the source facts read from ffmpeg's "-i" lines, the output
// geometry and the exact argument vector.
#include "media/kttranscode_ffmpeg.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/ktjson.h"

namespace xcfftest {

// All lines fill the same source, so facts from separate lines add up, as they do over a whole
// ffmpeg header.
KTXCodeFFMPEG_source parse(const std::vector<std::string>& lines) {
    KTXCodeFFMPEG_source src;
    for (const std::string& line : lines) KTXCodeFFMPEG__parseFormatLine(line.c_str(), &src);
    return src;
}

// Joining with spaces makes the expected text readable but hides where one argument ends. The test
// of odd paths therefore looks at the vector itself.
std::string joined(const std::vector<std::string>& argv) {
    std::string out;
    for (const std::string& a : argv) out += (out.empty() ? "" : " ") + a;
    return out;
}

TEST(FfmpegFormatLines, ReadsContainerStreamsDurationAndBitrate) {
    const KTXCodeFFMPEG_source src = parse({
        "Input #0, mov,mp4,m4a,3gp,3g2,mj2, from '/share/a b.mp4':",
        "  Duration: 00:01:25.04, start: 0.000000, bitrate: 2048 kb/s",
        "    Stream #0.0(und): Video: h264, yuv420p, 1280x720 [PAR 1:1 DAR 16:9], 59.94 fps, "
        "59.94 tbr",
        "    Stream #0.1(und): Audio: aac, 48000 Hz, stereo, fltp, 128 kb/s",
    });
    // Fractions are cut off, not rounded: 59.94 fps gives 59 and 1:25.04 gives 85 seconds. The bit
    // rate is the container's 2048 kb/s in bits per second, not the 128 kb/s of the audio stream.
    EXPECT_EQ(src.container, "mov,mp4,m4a,3gp,3g2,mj2");
    EXPECT_EQ(src.videoCodec, "h264");
    EXPECT_EQ(src.videoStream, "0.0");
    EXPECT_EQ(src.audioCodec, "aac");
    EXPECT_EQ(src.audioStream, "0.1");
    EXPECT_EQ(src.width, 1280);
    EXPECT_EQ(src.height, 720);
    EXPECT_EQ(src.frameRate, 59);
    EXPECT_EQ(src.duration, 85);
    EXPECT_EQ(src.bitrate, 2048000);
    EXPECT_EQ(src.sampleRate, 48000);
    EXPECT_EQ(src.channels, 2);
    EXPECT_EQ(src.flags, 0x3Fu);
}

// One line at a time: the display ratio and the channel forms, and the numbers of a forged header,
// which are bounded before any arithmetic: a duration past 48 hours, a rate past 2 Gb/s and sides
// past 32768 are not read; within the bounds they are.
TEST(FfmpegFormatLines, RatiosChannelsAndForgedNumbers) {
    struct Case {
        const char* line;
        int width, height, channels, duration, bitrate;
    };
    // The width follows from the height and the display ratio: 576 * 16 / 9 is 1024 for a stored
    // width of 720, and 480 * 4 / 3 is 640 for a stored width of 641. An absurd ratio leaves the
    // stored 720. One side out of bounds drops both, and 99 in the minutes field drops the
    // duration.
    const Case cases[] = {
        {"Stream #0.0: Video: mpeg2video, yuv420p, 720x576 [PAR 64:45 DAR 16:9], 25 fps", 1024, 576,
         0, 0, 0},
        {"Stream #0.0: Video: mpeg4, yuv420p, 641x480 [PAR 1:1 DAR 4:3], 25 fps", 640, 480, 0, 0,
         0},
        {"Stream #0.0: Video: mjpeg, yuvj420p, 320x240, 30 tbr", 320, 240, 0, 0, 0},
        {"Stream #0.1: Audio: mp3, 22050 Hz, mono, s16", 0, 0, 1, 0, 0},
        {"Stream #0.1: Audio: ac3, 48000 Hz, 6 channels, s16", 0, 0, 6, 0, 0},
        {"Stream #0.1: Audio: pcm, 8000 Hz, quad, s16", 0, 0, 0, 0, 0},
        {"  Duration: 596524:00:00.00, start: 0.000000, bitrate: 2147483647 kb/s", 0, 0, 0, 0, 0},
        {"  Duration: 48:00:00.00, start: 0.000000, bitrate: 2000000 kb/s", 0, 0, 0, 172800,
         2000000000},
        {"  Duration: 48:00:01.00, start: 0.000000, bitrate: 99999999999999999999 kb/s", 0, 0, 0, 0,
         0},
        {"  Duration: 00:99:00.00, start: 0.000000, bitrate: N/A", 0, 0, 0, 0, 0},
        {"Stream #0.0: Video: h264, yuv420p, 32769x480, 25 fps", 0, 0, 0, 0, 0},
        {"Stream #0.0: Video: h264, yuv420p, 720x576 [PAR 1:1 DAR 2147483647:1], 25 fps", 720, 576,
         0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Each line gets a fresh source, so a zero in the result means that this line gave no
        // value.
        const KTXCodeFFMPEG_source src = parse({c.line});
        EXPECT_EQ(src.width, c.width);
        EXPECT_EQ(src.height, c.height);
        EXPECT_EQ(src.channels, c.channels);
        EXPECT_EQ(src.duration, c.duration);
        EXPECT_EQ(src.bitrate, c.bitrate);
    }
}

// Builds a source as if ffmpeg's lines had been parsed. A bit rate of 0 stands for unknown and
// leaves its flag clear.
KTXCodeFFMPEG_source video(int w, int h, int bitrate, const char* codec = "h264") {
    KTXCodeFFMPEG_source src;
    src.container = "mov,mp4,m4a,3gp,3g2,mj2";
    src.videoCodec = codec;
    src.width = w;
    src.height = h;
    src.bitrate = bitrate;
    src.flags = KTXCFF_PARSED_RESOLUTION | (bitrate ? unsigned(KTXCFF_PARSED_BITRATE) : 0u);
    return src;
}

// The geometry step must come before the command line, because it fills in the plan's output size
// and crop from the wanted size. The plan is left with its default mp4 setting, which gives an
// mjpeg command.
std::string jpegFrame(const KTXCodeFFMPEG_source& src, int w, int h, bool crop) {
    KTXCodeFFMPEG_plan plan;
    plan.targetWidth = w;
    plan.targetHeight = h;
    plan.crop = crop;
    EXPECT_EQ(KTXCodeFFMPEG__geometry(src, &plan), 0);
    return joined(
        KTXCodeFFMPEG__commandLine("/opt/qb/ffmpeg.exe", "/s/v.mp4", "/t/ktxc1", src, plan));
}

std::string rendition(const KTXCodeFFMPEG_source& src) {
    KTXCodeFFMPEG_plan plan;
    plan.mp4 = true;
    KTXCodeFFMPEG__planMp4(src, false, &plan);
    // A plan that already holds an output width keeps it; the geometry step runs only while the
    // width is still 0.
    if (plan.outWidth == 0) {
        EXPECT_EQ(KTXCodeFFMPEG__geometry(src, &plan), 0);
    }
    return joined(
        KTXCodeFFMPEG__commandLine("/opt/qb/ffmpeg.exe", "/s/v.mp4", "/t/ktxc1", src, plan));
}

TEST(FfmpegCommandLine, JpegFrames) {
    struct Case {
        int w, h, tw, th;
        bool crop;
        const char* expected;
    };
    // The source is read with its own protocol and a video container's demuxer only.
    const std::string head = std::string("/opt/qb/ffmpeg.exe -y -protocol_whitelist file ") +
                             "-format_whitelist " + KTMEDIAPROG_VIDEO_FORMATS +
                             " -i /s/v.mp4 -f mjpeg -an -r 1 -vframes 1 ";
    // Cropping cuts the longer side to a square first: (1920 - 1080) / 2 is 420 from each end.
    // Without cropping the picture is fitted into the box, so 1920x1080 in 640x640 becomes
    // 640x360. A source smaller than its box is not enlarged and gets no -s.
    const Case cases[] = {
        {1920, 1080, 160, 160, true, "-cropleft 420 -cropright 420 -s 160x160 /t/ktxc1"},
        {1080, 1920, 160, 160, true, "-croptop 420 -cropbottom 420 -s 160x160 /t/ktxc1"},
        {1920, 1080, 640, 640, false, "-s 640x360 /t/ktxc1"},
        {320, 240, 640, 480, false, "/t/ktxc1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(jpegFrame(video(c.w, c.h, 0), c.tw, c.th, c.crop), head + c.expected);
    }
}

TEST(FfmpegCommandLine, Mp4Renditions) {
    const std::string head = std::string("/opt/qb/ffmpeg.exe -y -protocol_whitelist file ") +
                             "-format_whitelist " + KTMEDIAPROG_VIDEO_FORMATS +
                             " -i /s/v.mp4 -f mp4 -vcodec libx264 ";
    KTXCodeFFMPEG_source rate59 = video(1280, 720, 2000000);
    // The rate is set without any flag for it, so -r has to follow from the field alone.
    rate59.frameRate = 59;
    KTXCodeFFMPEG_source audio48k = video(640, 360, 300000);
    audio48k.sampleRate = 48000;
    audio48k.channels = 6;
    audio48k.flags |= KTXCFF_PARSED_SAMPLERATE | KTXCFF_PARSED_CHANNELS;
    // The copy keeps the flags for sample rate and channels, so the new values count as parsed.
    KTXCodeFFMPEG_source audio22k = audio48k;
    audio22k.sampleRate = 22050;
    audio22k.channels = 1;
    struct Case {
        KTXCodeFFMPEG_source src;
        const char* expected;
    };
    // Limits apply downwards only. 2000000 bits per second is cut to 384000, while 300000 gets no
    // -b. A rate of 59 becomes 29.97, 48000 Hz becomes 44100 and six channels become two, but
    // 22050 Hz mono stays. Without a parsed sample rate the command still asks for 44100.
    const Case cases[] = {
        {video(1280, 720, 2000000), "-b 384000 -ar 44100 -s 480x270 /t/ktxc1"},
        {video(1280, 720, 300000), "-ar 44100 -s 480x270 /t/ktxc1"},
        {rate59, "-b 384000 -r 29.97 -ar 44100 -s 480x270 /t/ktxc1"},
        {audio48k, "-ar 44100 -ac 2 -s 480x270 /t/ktxc1"},
        {audio22k, "-ar 22050 -ac 1 -s 480x270 /t/ktxc1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(rendition(c.src), head + c.expected);
    }
}

// With -lowres 2 the decoder itself yields a quarter of each side, 1920x1080 giving 480x270, so no
// -s follows. The option stands before -i because it applies to the input. The unknown bit rate
// leaves out -b.
TEST(FfmpegCommandLine, MjpegSourceIsDecodedSmallerInsteadOfScaled) {
    EXPECT_EQ(rendition(video(1920, 1080, 0, "mjpeg")),
              std::string("/opt/qb/ffmpeg.exe -y -lowres 2 -protocol_whitelist file ") +
                  "-format_whitelist " + KTMEDIAPROG_VIDEO_FORMATS +
                  " -i /s/v.mp4 -f mp4 -vcodec libx264 -ar 44100 /t/ktxc1");
}

TEST(FfmpegCommandLine, GeometryNeedsTheSourceSize) {
    KTXCodeFFMPEG_plan plan;
    // The wanted size is set, so the missing source size is what brings the answer -6.
    plan.targetWidth = plan.targetHeight = 160;
    EXPECT_EQ(KTXCodeFFMPEG__geometry(KTXCodeFFMPEG_source(), &plan), -6);
}

// Each name from a share stays one argument, whatever it holds.
TEST(FfmpegCommandLine, PathsStayOneArgumentEach) {
    const std::string odd = "/s/a \"b\"; $(touch x) c.mp4";
    KTXCodeFFMPEG_plan plan;
    const std::vector<std::string> argv =
        KTXCodeFFMPEG__commandLine("/opt/qb/ffmpeg.exe", odd, odd + "-out", video(2, 2, 0), plan);
    // Index 7 follows the program, -y, the two whitelist options with their values, and -i. A new
    // option ahead of the input moves it, and this number must then change too.
    EXPECT_EQ(argv[7], odd);
    EXPECT_EQ(argv.back(), odd + "-out");
}

}  // namespace xcfftest

namespace xcfftest {

TEST(FfmpegProbeJSON, ReadsTheFormatAndTheFirstVideoAndAudioStreams) {
    struct Case {
        const char* json;
        int rc;
        const char *container, *video, *audio;
        int width, height, duration, bitrate;
    };
    // Durations are cut to whole seconds, 25.96 giving 25. The later mjpeg stream with width 64
    // must not replace the 320 of the first video stream. A streams list without video or audio is
    // still answered with 0, while a missing list gives -3, with the format's facts already filled
    // in.
    const Case cases[] = {
        {R"({"format": {"format_name": "mov,mp4", "bit_rate": "2000000"},
             "streams": [{"codec_type": "video", "codec_name": "h264", "width": 1280,
                          "height": 720, "duration": "25.960000"},
                         {"codec_type": "audio", "codec_name": "aac"}]})",
         0, "mov,mp4", "h264", "aac", 1280, 720, 25, 2000000},
        // Only the first stream of each kind counts; numbers may come as texts.
        {R"({"streams": [{"codec_type": "audio", "codec_name": "mp3"},
                         {"codec_type": "video", "codec_name": "mpeg4", "width": "320",
                          "height": "240", "duration": "7"},
                         {"codec_type": "video", "codec_name": "mjpeg", "width": 64},
                         {"codec_type": "audio", "codec_name": "aac"}]})",
         0, "", "mpeg4", "mp3", 320, 240, 7, 0},
        {R"({"streams": [{"codec_type": "subtitle", "codec_name": "mov_text"}]})", 0, "", "", "", 0,
         0, 0, 0},
        {R"({"format": {"format_name": "avi", "bit_rate": "1"}})", -3, "avi", "", "", 0, 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        KTRef<KTMap> json;
        ASSERT_GT(KTJSONParser__parseString(json.put(), c.json, -1), 0);
        KTXCodeFFMPEG_source src;
        EXPECT_EQ(KTXCodeFFMPEG__readProbe(json.get(), &src), c.rc);
        EXPECT_EQ(src.container, c.container);
        EXPECT_EQ(src.videoCodec, c.video);
        EXPECT_EQ(src.audioCodec, c.audio);
        EXPECT_EQ(src.width, c.width);
        EXPECT_EQ(src.height, c.height);
        EXPECT_EQ(src.duration, c.duration);
        EXPECT_EQ(src.bitrate, c.bitrate);
        // Reading a probe fills the values but sets no parse flags, even where width and bit rate
        // are known. Code that looks at the flags cannot tell from them that a probe answered.
        EXPECT_EQ(src.flags, 0u);
    }
}

}  // namespace xcfftest
