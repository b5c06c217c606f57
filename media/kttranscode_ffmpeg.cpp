#include "media/kttranscode_ffmpeg.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/zrerror.h"
#include "runtime/zrlog.h"

namespace {

const char kTag[] = "KTXCFF";
constexpr int kMaxSide = 480;

int evenUp(int v) {
    return v + (v & 1);
}

bool startsWith(const std::string& text, const char* prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

bool startsWithNumber(const std::string& part) {
    return !part.empty() && part[0] >= '0' && part[0] <= '9';
}

// The comma-separated parts of `text`, leading blanks skipped.
std::vector<std::string> parts(const char* text) {
    std::vector<std::string> out;
    for (const char* p = text; p;) {
        while (*p == ' ') ++p;
        const char* comma = std::strchr(p, ',');
        out.emplace_back(p, comma ? size_t(comma - p) : std::strlen(p));
        p = comma ? comma + 1 : nullptr;
    }
    return out;
}

std::string upToComma(const char* text) {
    const char* comma = std::strchr(text, ',');
    return comma ? std::string(text, size_t(comma - text)) : std::string(text);
}

void parseResolution(const std::string& part, KTXCodeFFMPEG_source* src) {
    int w = 0, h = 0, pn = 0, pd = 0, dn = 0, dd = 0;
    if (std::sscanf(part.c_str(), "%dx%d [PAR %d:%d DAR %d:%d]", &w, &h, &pn, &pd, &dn, &dd) == 6) {
        if (dd > 0 && h > 0 && int64_t(w) * dd != int64_t(h) * dn) {
            const int corrected = evenUp(int(int64_t(h) * dn / dd));
            zrlog__print(kTag, ZRLOG_VERBOSE, "Parsed source resolution: %dx%d -> %dx%d\n", w, h,
                         corrected, h);
            w = corrected;
        }
    } else if (std::sscanf(part.c_str(), "%dx%d", &w, &h) != 2) {
        return;
    }
    if (w <= 0 || h <= 0) return;
    src->width = w;
    src->height = h;
    src->flags |= KTXCFF_PARSED_RESOLUTION;
}

void parseVideo(const char* codec, const std::string& streamId, KTXCodeFFMPEG_source* src) {
    src->videoCodec = upToComma(codec);
    src->videoStream = streamId;
    const std::vector<std::string> fields = parts(codec);
    for (size_t i = 1; i < fields.size(); ++i) {
        if (!(src->flags & KTXCFF_PARSED_RESOLUTION)) {
            parseResolution(fields[i], src);
        } else if (!(src->flags & KTXCFF_PARSED_FRAMERATE) && startsWithNumber(fields[i])) {
            src->frameRate = std::atoi(fields[i].c_str());
            src->flags |= KTXCFF_PARSED_FRAMERATE;
        }
    }
}

void parseAudio(const char* codec, const std::string& streamId, KTXCodeFFMPEG_source* src) {
    src->audioCodec = upToComma(codec);
    src->audioStream = streamId;
    const std::vector<std::string> fields = parts(codec);
    for (size_t i = 1; i < fields.size(); ++i) {
        if (!(src->flags & KTXCFF_PARSED_SAMPLERATE)) {
            if (!startsWithNumber(fields[i])) continue;
            src->sampleRate = std::atoi(fields[i].c_str());
            src->flags |= KTXCFF_PARSED_SAMPLERATE;
            continue;
        }
        if (src->flags & KTXCFF_PARSED_CHANNELS) break;
        if (startsWithNumber(fields[i]))
            src->channels = std::atoi(fields[i].c_str());
        else if (startsWith(fields[i], "st"))
            src->channels = 2;
        else if (startsWith(fields[i], "mo"))
            src->channels = 1;
        else
            zrlog__print(kTag, ZRLOG_WARNING, "Failed to parse channels!\n");
        src->flags |= KTXCFF_PARSED_CHANNELS;
        break;
    }
}

}  // namespace

void KTXCodeFFMPEG__parseFormatLine(const char* line, KTXCodeFFMPEG_source* src) {
    if (const char* input = std::strstr(line, "Input #")) {
        const char* first = std::strstr(input, ", ");
        const char* next = first ? std::strstr(first + 2, ", ") : nullptr;
        if (next) src->container.assign(first + 2, size_t(next - first - 2));
        return;
    }
    if (const char* stream = std::strstr(line, "Stream #")) {
        int major = 0, minor = 0;
        char id[32] = "";
        if (std::sscanf(stream + 8, "%d.%d", &major, &minor) == 2)
            std::snprintf(id, sizeof id, "%d.%d", major, minor);
        if (const char* video = std::strstr(stream, "Video: ")) {
            parseVideo(video + 7, id, src);
        } else if (const char* audio = std::strstr(stream, "Audio:")) {
            parseAudio(audio[6] == ' ' ? audio + 7 : audio + 6, id, src);
        }
        return;
    }
    int h = 0, m = 0, s = 0;
    const char* duration = std::strstr(line, "Duration:");
    if (duration && !(src->flags & KTXCFF_PARSED_DURATION) &&
        std::sscanf(duration + 9, " %d:%d:%d", &h, &m, &s) == 3 && duration[9] == ' ') {
        src->duration = h * 3600 + m * 60 + s;
        src->flags |= KTXCFF_PARSED_DURATION;
    }
    int kbps = 0;
    const char* bitrate = std::strstr(line, "bitrate:");
    if (bitrate && !(src->flags & KTXCFF_PARSED_BITRATE) && bitrate[8] == ' ' &&
        std::sscanf(bitrate + 9, "%d", &kbps) == 1) {
        src->bitrate = kbps * 1000;
        src->flags |= KTXCFF_PARSED_BITRATE;
    }
}

void KTXCodeFFMPEG__planMp4(const KTXCodeFFMPEG_source& src, bool accel, KTXCodeFFMPEG_plan* plan) {
    zrlog__print(kTag, ZRLOG_INFO, "--- CHECKING BEST XCODE OPTION '%s' '%s'\n",
                 src.container.c_str(), src.videoCodec.c_str());
    if (plan->targetBitrate == 0) plan->targetBitrate = 384000;
    int w = plan->scaledWidth ? plan->scaledWidth : src.width;
    int h = plan->scaledHeight ? plan->scaledHeight : src.height;
    if (src.videoCodec == "mjpeg" ||
        (accel && (startsWith(src.videoCodec, "mpeg") || src.videoCodec == "h264"))) {
        zrlog__print(kTag, ZRLOG_INFO, "---    ACCELERATE VIA DECODE SCALE\n");
        while (w > kMaxSide || h > kMaxSide) {
            w /= 2;
            h /= 2;
            ++plan->lowres;
        }
    }
    plan->scaledWidth = w;
    plan->scaledHeight = h;
    if (plan->targetWidth <= 0 && plan->targetHeight <= 0) {
        int tw = w, th = h;
        if (tw > kMaxSide || th > kMaxSide) {
            if (tw > th) {
                th = int(int64_t(th) * 4096 / tw * kMaxSide / 4096);
                tw = kMaxSide;
            } else {
                tw = int(int64_t(tw) * 4096 / th * kMaxSide / 4096);
                th = kMaxSide;
            }
        }
        plan->targetWidth = tw;
        plan->targetHeight = th;
        plan->outWidth = evenUp(tw);
        plan->outHeight = evenUp(th);
    }
    if (startsWith(src.container, "mov,") && src.videoCodec == "h264") {
        zrlog__print(kTag, ZRLOG_INFO, "---    MP4,h264 -- %d x %d (bitrate %d)\n", src.width,
                     src.height, src.bitrate);
        if (src.width > kMaxSide || src.height > kMaxSide || src.bitrate > 300000)
            zrlog__print(kTag, ZRLOG_INFO, "---    MP4,h264 -- Need to downscale or downrate!\n");
        else
            zrlog__print(kTag, ZRLOG_INFO, "---    MP4,h264 -- Accelerate via streamify\n");
    } else {
        zrlog__print(kTag, ZRLOG_INFO, "---    Unsupported acceleration\n");
    }
}

int KTXCodeFFMPEG__geometry(const KTXCodeFFMPEG_source& src, KTXCodeFFMPEG_plan* plan) {
    int w = plan->scaledWidth ? plan->scaledWidth : src.width;
    int h = plan->scaledHeight ? plan->scaledHeight : src.height;
    if (w <= 0 || h <= 0) {
        zrlog__print(kTag, ZRLOG_ERROR, "Can't scale image\n");
        return ZR_EINVAL;
    }
    const int tw = plan->targetWidth, th = plan->targetHeight;
    if (tw <= 0 || th <= 0 || (tw >= w && th >= h)) {
        zrlog__print(kTag, ZRLOG_INFO, "Not scaling %dx%d -> %dx%d\n", w, h, tw, th);
        plan->outWidth = evenUp(w);
        plan->outHeight = evenUp(h);
    } else if (plan->crop) {
        const int side = w < h ? w : h;
        if (w > h)
            plan->cropLeft = evenUp((w - h) / 2);
        else
            plan->cropTop = evenUp((h - w) / 2);
        w = h = side;
        plan->outWidth = plan->outHeight = evenUp(tw);
        zrlog__print(kTag, ZRLOG_DEBUG, "Scaling and cropping image %dx%d -> %dx%d\n", w, h,
                     plan->outWidth, plan->outHeight);
    } else {
        const float ry = float(th) / float(h), rx = float(tw) / float(w);
        const float r = ry < rx ? ry : rx;
        plan->outWidth = evenUp(int(float(w) * r));
        plan->outHeight = evenUp(int(float(h) * r));
        zrlog__print(kTag, ZRLOG_DEBUG, "Scaling image %dx%d -> %dx%d\n", w, h, plan->outWidth,
                     plan->outHeight);
    }
    plan->scaledWidth = w;
    plan->scaledHeight = h;
    return 0;
}

std::vector<std::string> KTXCodeFFMPEG__commandLine(const std::string& ffmpegPath,
                                                    const std::string& sourcePath,
                                                    const std::string& resultPath,
                                                    const KTXCodeFFMPEG_source& src,
                                                    const KTXCodeFFMPEG_plan& plan) {
    std::vector<std::string> argv = {ffmpegPath, "-y"};
    auto add = [&argv](std::initializer_list<std::string> items) {
        argv.insert(argv.end(), items);
    };
    if (plan.lowres > 0) add({"-lowres", std::to_string(plan.lowres)});
    add({"-i", sourcePath.empty() ? "-" : sourcePath});
    if (!plan.mp4) {
        add({"-f", "mjpeg", "-an", "-r", "1", "-vframes", "1"});
    } else {
        add({"-f", "mp4", "-vcodec", "libx264"});
        if (!plan.presetPath.empty()) add({"-fpre", plan.presetPath});
        if (plan.durationLimit > 0) add({"-t", std::to_string(plan.durationLimit)});
        if (plan.targetBitrate < src.bitrate)
            add({"-b", std::to_string(plan.targetBitrate)});
        else
            zrlog__print(kTag, ZRLOG_INFO, "Not overriding source bitrate! %d < %d\n", src.bitrate,
                         plan.targetBitrate);
        if (src.frameRate == 59) add({"-r", "29.97"});
        if (src.frameRate == 60) add({"-r", "30"});
        const bool rateRead = src.flags & KTXCFF_PARSED_SAMPLERATE;
        const bool keepRate = rateRead && src.sampleRate >= 22000 && src.sampleRate <= 44100;
        add({"-ar", keepRate ? std::to_string(src.sampleRate) : "44100"});
        if ((src.flags & KTXCFF_PARSED_CHANNELS) && src.channels > 0)
            add({"-ac", src.channels >= 2 ? "2" : "1"});
    }
    if (plan.cropLeft > 0)
        add({"-cropleft", std::to_string(plan.cropLeft), "-cropright",
             std::to_string(plan.cropLeft)});
    if (plan.cropTop > 0)
        add({"-croptop", std::to_string(plan.cropTop), "-cropbottom",
             std::to_string(plan.cropTop)});
    const int w = plan.scaledWidth ? plan.scaledWidth : src.width;
    const int h = plan.scaledHeight ? plan.scaledHeight : src.height;
    if (plan.outWidth > 0 && plan.outHeight > 0 && plan.outWidth != w && plan.outHeight != h)
        add({"-s", std::to_string(plan.outWidth) + "x" + std::to_string(plan.outHeight)});
    argv.push_back(resultPath);
    return argv;
}
