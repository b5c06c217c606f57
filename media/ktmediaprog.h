// ktmediaprog: the outside programs of the install folder that media work runs ("ffmpeg.exe",
//   "vuzo_ruvar.exe", "dcraw.exe"): the settings they run under, where one is found, and a run
//   that collects a program's standard output with bounds on time and size.
// Threads: any thread. The settings are one process-wide record behind a lock; readers get a
//   copy. A run blocks its caller up to the bounds it is given.
// Ownership: the caller owns every argument and out-record.
// Errors: find answers -3 (ZR_ENOENT) for a missing program and -6 (ZR_EINVAL) without an
//   absolute install folder; a run answers the start's code (-1 (ZR_EUNSPEC), -6), -11
//   (ZR_ETIMEDOUT) when the output stalls past the read bound, -12 (ZR_ENOSPC) past the size
//   bound (the child is killed in both cases), else 0 with what came and the exit code.
// Why only the install folder: a program taken from the current folder or another relative
//   place could be one a user of the share planted there.
#pragma once

#include <string>
#include <vector>

#include "core/ktmap.h"
#include "runtime/zrsettings.h"

// The demuxers a video given to ffmpeg or ffprobe may be read with: containers that hold their
// media themselves. ffmpeg picks its demuxer by the content, not by the name, so without this a
// share's "x.mp4" that is really a playlist or a manifest (HLS, DASH, concat, an image sequence)
// would make it read the files that one names, which may lie outside the share.
inline constexpr char KTMEDIAPROG_VIDEO_FORMATS[] =
    "mov,matroska,avi,mpegts,mpeg,flv,asf,ogg,rm,mpegvideo,h264,hevc,m4v,dv,nut,wtv,ivf";

// The options that keep ffmpeg or ffprobe to the one input named after them (put just before its
// "-i"): its own protocol only ("pipe" for "-", else "file") and a demuxer of
// KTMEDIAPROG_VIDEO_FORMATS.
inline std::vector<std::string> KTMediaProg__inputGuard(const std::string& input) {
    return {"-protocol_whitelist", input == "-" ? "pipe" : "file", "-format_whitelist",
            KTMEDIAPROG_VIDEO_FORMATS};
}

// The longest video the engine takes on: 48 hours. A longer duration, or a segment that starts or
// lasts longer, is read from a forged header or a forged name, and is refused before any
// arithmetic or allocation follows from it (a playlist has one entry per 10 s of it).
inline constexpr int KTMEDIAPROG_MAX_SECONDS = 48 * 3600;

// Reads the whole number at the start of `text` (blanks before it skipped; what follows it, such
// as a fraction, ignored) into *out when it lies within [0, max]. 0, -6 (ZR_EINVAL) when the text
// begins with no digit, or -7 (ZR_ERANGE) past max (any count of digits).
int KTMediaProg__leadingNumber(const char* text, int max, int* out);
// Reads "H:M:S" at the start of `text` (blanks before it skipped; a fraction of S ignored) as
// whole seconds, at most KTMEDIAPROG_MAX_SECONDS; minutes and seconds below 60. 0, -6
// (ZR_EINVAL) for a text of another form, or -7 (ZR_ERANGE) past the bound.
int KTMediaProg__parseClock(const char* text, int* seconds);

// The most "streams" entries of a probe's answer looked at: a container holds a handful, so more
// is a forged answer and the rest is not walked.
inline constexpr int KTMEDIAPROG_MAX_STREAMS = 1000;

// The parts of the probe program's JSON answer that media work reads: the "format" object and the
// first entries of the "streams" list whose "codec_type" begins with the video and the audio type
// asked for; each null when there is none.
struct KTMediaProgProbe {
    KTRef<IKTMap> format;
    KTRef<IKTMap> video;
    KTRef<IKTMap> audio;
};

// Finds the parts in `json` (at most KTMEDIAPROG_MAX_STREAMS streams). 0, -6 (ZR_EINVAL) without
// json, or -3 (ZR_ENOENT) when it holds no "streams" list; *out holds what was found either way.
int KTMediaProg__probeParts(IKTMap* json, const char* videoType, const char* audioType,
                            KTMediaProgProbe* out);
// The text of `key` in `map`; empty when there is none.
std::string KTMediaProg__text(IKTMap* map, const char* key);

// The settings the engine root reads for these programs (besides "installdir" and "datadir").
inline constexpr ZRSettingRow KTSETTINGS_MEDIAPROG[] = {
    {"accelmpeg", "", "flag", "exactly 1: MP4 renditions of MPEG and H.264 sources decode scaled"},
};

struct KTMediaProgSettings {
    std::string installdir;  // property "installdir", absolute; empty: no program is found
    std::string datadir;     // property "datadir": the transcoder's result folder
    bool accelmpeg = false;  // property "accelmpeg" exactly "1"
    // Bounds of the runs. The transcoder's two 600-second time-outs (no byte from ffmpeg, no
    // change of its output file) and the 10-second exit wait shared by every run; a probe's or
    // dcraw's output that stalls for msOutputStall, or grows past maxOutputBytes, ends the run.
    int msFFMPEGSilence = 600000;
    int msResultStale = 600000;
    int msExitWait = 10000;
    int msOutputStall = 60000;
    int maxOutputBytes = 64 * 1024 * 1024;
};

// Replaces the process-wide settings (the engine root, at start-up and after a change).
void KTMediaProg__applySettings(const KTMediaProgSettings& settings);
// A copy of the process-wide settings (defaults until the first apply).
KTMediaProgSettings KTMediaProg__settings();

// The path of `name` in the install folder: the folder, a "/" when it does not end with one, the
// name. 0 with *path when that file exists.
int KTMediaProg__find(const std::string& installdir, const char* name, std::string* path);

// KTMediaProg__find in the process-wide install folder, remembered once found (per name and
// folder); a program not found is looked for again on the next call.
int KTMediaProg__locate(const char* name, std::string* path);

// What a run gave.
struct KTMediaProgOutput {
    std::string bytes;  // the whole standard output (as much as came before a failure)
    int exitCode = -1;  // 255 when the program was killed
};

// Runs argv (argv[0] an absolute path; null-terminated) with its standard output on a pipe,
// reads the output to its end, then waits up to settings.msExitWait for the exit and kills the
// program (and its process group) when it has not ended. `tag` names the log lines.
int KTMediaProg__run(const char* tag, const char* const* argv, const KTMediaProgSettings& settings,
                     KTMediaProgOutput* out);
