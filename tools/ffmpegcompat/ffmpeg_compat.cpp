// The "ffmpeg" of the install folder: runs the system's ffmpeg with the arguments and the
// standard-error lines the transcoder speaks, where the installed ffmpeg changed them.
// Arguments: "-acodec libfaac" becomes "-acodec aac"; "-b" becomes "-b:v" (a bare "-b" would
// also set the audio rate); "-cropleft/-cropright/-croptop/-cropbottom N" become one
// "-vf crop=..." before the output (the "-s" scaling applies after it); "-vcodec libx264" without
// a "-pix_fmt" also gets "-pix_fmt yuv420p": the transcoder's renditions are for players that
// cannot play the source, and most of them decode 4:2:0 only, while the installed ffmpeg would
// keep a 4:2:2 or 4:4:4 source's sampling in a profile they refuse. A "-fpre" preset's
// "sws_flags=" line is also given as "-sws_flags" after the "-fpre": the installed ffmpeg reads
// the line but no longer hands it to its scaler. An encode with a "-fpre" preset (a live
// transcode, a rendition) reports its progress every 0.1 s, not every 0.5 s: its caller stops
// a live transcode at the progress line that shows it far enough ahead, and between two lines
// half a second apart an encoder with a free core made about 4 s of video past that point, the
// CPU the downloads beside a stream's start need. Standard error, line by
// line: "Stream #0:1" reads "Stream #0.1", "[SAR" reads "[PAR", a codec's "(profile) (tag)" words
// and a video stream's "kb/s" field are dropped, and "time=HH:MM:SS.cc" reads "time=S.cc".
// Every input is read with its own protocol only and with a demuxer of the video containers
// (see KTMEDIAPROG_VIDEO_FORMATS): whatever whitelist the caller gave is replaced by that one, so
// that no file a share holds makes ffmpeg open other files, whoever builds the command line.
// Why ffmpeg replaces this process and the filter is a forked child: the exit status is
// ffmpeg's own, and both stay in the caller's process group, so the caller's group kill ends
// them together and nothing outlives it.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "media/ktmediaprog.h"

namespace {

const char kFfmpeg[] = "/usr/bin/ffmpeg";

// The value of the preset file's last "sws_flags=" line ("" without one, or when the file
// cannot be read: ffmpeg itself then reports the preset).
std::string presetScalerFlags(const char* path) {
    static const std::string kKey = "sws_flags=";
    std::ifstream preset(path);
    std::string line, flags;
    while (std::getline(preset, line))
        if (line.compare(0, kKey.size(), kKey) == 0) flags = line.substr(kKey.size());
    return flags;
}

std::vector<std::string> translate(int argc, char** argv) {
    std::vector<std::string> out = {kFfmpeg};
    long crop[4] = {0, 0, 0, 0};  // left, right, top, bottom
    bool cropped = false;
    bool pixelFormat = false;
    bool preset = false;
    for (int i = 1; i < argc; ++i)
        pixelFormat = pixelFormat || std::strcmp(argv[i], "-pix_fmt") == 0;
    static const char* const kCrop[4] = {"-cropleft", "-cropright", "-croptop", "-cropbottom"};
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        bool isCrop = false;
        for (int c = 0; c < 4 && i + 1 < argc; ++c) {
            if (arg != kCrop[c]) continue;
            crop[c] = std::strtol(argv[++i], nullptr, 10);
            cropped = isCrop = true;
        }
        if (isCrop) continue;
        if ((arg == "-protocol_whitelist" || arg == "-format_whitelist") && i + 1 < argc) {
            ++i;  // the caller's own list gives way to the one set before each input
        } else if (arg == "-i" && i + 1 < argc) {
            const std::vector<std::string> guard = KTMediaProg__inputGuard(argv[i + 1]);
            out.insert(out.end(), guard.begin(), guard.end());
            out.insert(out.end(), {arg, argv[++i]});
        } else if (arg == "-b") {
            out.push_back("-b:v");
        } else if (arg == "libfaac" && !out.empty() && out.back() == "-acodec") {
            out.push_back("aac");
        } else if (arg == "libx264" && !pixelFormat && !out.empty() && out.back() == "-vcodec") {
            out.insert(out.end(), {arg, "-pix_fmt", "yuv420p"});
        } else if (arg == "-fpre" && i + 1 < argc) {
            out.insert(out.end(), {arg, argv[++i]});
            preset = true;
            const std::string flags = presetScalerFlags(argv[i]);
            if (!flags.empty()) out.insert(out.end(), {"-sws_flags", flags});
        } else {
            out.push_back(arg);
        }
    }
    if (preset) out.insert(out.begin() + 1, {"-stats_period", "0.1"});
    if (cropped && out.size() > 1) {
        char filter[160];
        std::snprintf(filter, sizeof filter, "crop=iw-%ld-%ld:ih-%ld-%ld:%ld:%ld", crop[0], crop[1],
                      crop[2], crop[3], crop[0], crop[2]);
        out.insert(out.end() - 1, {"-vf", filter});
    }
    return out;
}

std::string legacyLine(std::string line) {
    static const std::regex streamId("Stream #(\\d+):(\\d+)");
    static const std::regex codecWords("((?:Video|Audio): [^ ,]+)(?: \\([^)]*\\))+");
    static const std::regex rateField(", [0-9.]+ kb/s(?=, [0-9.]+ fps)");
    static const std::regex clock("time=(-?)(\\d+):(\\d+):(\\d+)\\.(\\d+)");
    if (line.find("Stream #") != std::string::npos) {
        line = std::regex_replace(line, streamId, "Stream #$1.$2");
        line = std::regex_replace(line, codecWords, "$1");
        line = std::regex_replace(line, rateField, "");
        const size_t sar = line.find("[SAR ");
        if (sar != std::string::npos) line.replace(sar, 5, "[PAR ");
    }
    std::smatch m;
    if (std::regex_search(line, m, clock)) {
        const long seconds = std::stol(m[2]) * 3600 + std::stol(m[3]) * 60 + std::stol(m[4]);
        const std::string text =
            "time=" + std::string(m[1]) + std::to_string(seconds) + "." + std::string(m[5]);
        line.replace(size_t(m.position(0)), size_t(m.length(0)), text);
    }
    return line;
}

void writeAll(int fd, const std::string& text) {
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += size_t(n);
    }
}

// Copies `in` to standard error with each line (ended by CR or LF) in its legacy form.
void filter(int in) {
    std::string pending;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buf, size_t(n));
        size_t start = 0;
        for (size_t end; (end = pending.find_first_of("\r\n", start)) != std::string::npos;
             start = end + 1)
            writeAll(2, legacyLine(pending.substr(start, end - start)) + pending[end]);
        pending.erase(0, start);
    }
    if (!pending.empty()) writeAll(2, legacyLine(pending));
}

}  // namespace

int main(int argc, char** argv) {
    int fds[2];
    if (pipe(fds) != 0) {
        std::perror("pipe");
        return 1;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        std::perror("fork");
        return 1;
    }
    if (pid == 0) {
        close(fds[1]);
        filter(fds[0]);
        _exit(0);
    }
    close(fds[0]);
    if (dup2(fds[1], 2) < 0) return 1;
    close(fds[1]);
    const std::vector<std::string> args = translate(argc, argv);
    std::vector<char*> cargs;
    for (const std::string& a : args) cargs.push_back(const_cast<char*>(a.c_str()));
    cargs.push_back(nullptr);
    execv(kFfmpeg, cargs.data());
    std::perror(kFfmpeg);
    return 127;
}
