// kttranscode_ffmpeg: the video transcoder's decisions, apart from running ffmpeg: what the
//   source is (read from the lines ffmpeg prints for "-i" alone), the output geometry, and the
//   exact argument vector of a JPEG-frame or MP4 run.
// Threads: pure functions over the caller's records; any thread.
// Ownership: the caller owns every record; out-records are only filled on success.
// Errors: 0, or -6 (ZR_EINVAL) for a geometry without a known source size.
// Why a plain argument vector: the child is started from it as it stands, never through a shell,
//   so names from a share (quotes, ";", "$( )") stay one argument each.
#pragma once

#include <string>
#include <vector>

// What the format lines told (parse flags in `flags`).
enum : unsigned {
    KTXCFF_PARSED_RESOLUTION = 0x1,
    KTXCFF_PARSED_DURATION = 0x2,
    KTXCFF_PARSED_BITRATE = 0x4,
    KTXCFF_PARSED_SAMPLERATE = 0x8,
    KTXCFF_PARSED_CHANNELS = 0x10,
    KTXCFF_PARSED_FRAMERATE = 0x20,
};

struct KTXCodeFFMPEG_source {
    std::string container;    // "mov,mp4,m4a,3gp,3g2,mj2"
    std::string videoCodec;   // "h264"
    std::string audioCodec;   // "aac"
    std::string videoStream;  // "%d.%d"
    std::string audioStream;
    int width = 0, height = 0;
    int duration = 0;  // whole seconds
    int bitrate = 0;   // bits per second
    int frameRate = 0, sampleRate = 0, channels = 0;
    unsigned flags = 0;
};

// Reads one line of ffmpeg's "-i" output into `src` (a line that tells nothing changes nothing).
void KTXCodeFFMPEG__parseFormatLine(const char* line, KTXCodeFFMPEG_source* src);

// What a run makes and how.
struct KTXCodeFFMPEG_plan {
    bool mp4 = false;     // false: one JPEG frame
    int targetWidth = 0;  // asked for; 0 or below: none
    int targetHeight = 0;
    bool crop = false;
    int outWidth = 0, outHeight = 0;  // decided by KTXCodeFFMPEG__geometry
    int cropLeft = 0, cropTop = 0;
    int scaledWidth = 0, scaledHeight = 0;  // the source size the "-s" test compares against
    int lowres = 0;                         // decode-scale steps
    int targetBitrate = 0;                  // MP4: bits per second
    int durationLimit = 0;                  // MP4: seconds, 0 none
    std::string presetPath;                 // MP4: "" when none was found
};

// The MP4 choices of the source (decode scale, target size, bit rate); `accel` is the
// `accelmpeg` switch. Logs under "KTXCFF".
void KTXCodeFFMPEG__planMp4(const KTXCodeFFMPEG_source& src, bool accel, KTXCodeFFMPEG_plan* plan);
// The output size (and crop) for the plan's target. 0, or -6 (ZR_EINVAL) without a source size.
int KTXCodeFFMPEG__geometry(const KTXCodeFFMPEG_source& src, KTXCodeFFMPEG_plan* plan);
// The whole argument vector, argv[0] the ffmpeg path; `sourcePath` "" reads standard input.
std::vector<std::string> KTXCodeFFMPEG__commandLine(const std::string& ffmpegPath,
                                                    const std::string& sourcePath,
                                                    const std::string& resultPath,
                                                    const KTXCodeFFMPEG_source& src,
                                                    const KTXCodeFFMPEG_plan& plan);
