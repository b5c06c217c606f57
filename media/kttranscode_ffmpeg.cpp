// The video transcoder: its decisions (format lines, probe, geometry, argv) and the object that
// runs ffmpeg through its process operations.
#include "media/kttranscode_ffmpeg.h"

#include <fcntl.h>
#include <strings.h>

#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/ktfilestream.h"
#include "core/ktjson.h"
#include "core/ktstr.h"
#include "media/ktqtfaststart.h"
#include "media/kttranscode_ffmpeg_win32.h"
#include "runtime/ktfile.h"
#include "runtime/zrerror.h"
#include "runtime/zrlog.h"
#include "runtime/zrthread.h"
#include "runtime/zrwin32.h"

namespace {

const char kTag[] = "KTXCFF";
// Bounds both sides of an MP4 when the request names no size, and is the point down to which
// decoder scaling halves the picture.
constexpr int kMaxSide = 480;

// 269 becomes 270 and 480 stays. H.264 with the usual 4:2:0 colour needs even sides.
int evenUp(int v) {
    return v + (v & 1);
}

bool startsWith(const std::string& text, const char* prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// Tested before atoi, which would turn a field such as "stereo" into 0 without saying so.
bool startsWithNumber(const std::string& part) {
    return !part.empty() && part[0] >= '0' && part[0] <= '9';
}

// The comma-separated parts of `text`, leading blanks skipped.
std::vector<std::string> parts(const char* text) {
    // "h264, yuv420p, 640x480" gives three parts. A null text gives none, and an empty text or a
    // trailing comma gives an empty part, so callers must accept empty ones.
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

// The largest picture side taken from ffmpeg's description; a larger one is a forged header.
constexpr int kMaxSourceSide = 32768;

void parseResolution(const std::string& part, KTXCodeFFMPEG_source* src) {
    // All six numbers have to be read before the aspect ratio is used. The pixel ratio (pn:pd) is
    // there only to get past it in the text; the correction works from the display ratio alone.
    int w = 0, h = 0, pn = 0, pd = 0, dn = 0, dd = 0;
    if (std::sscanf(part.c_str(), "%dx%d [PAR %d:%d DAR %d:%d]", &w, &h, &pn, &pd, &dn, &dd) == 6) {
        // Corrects the width when the pixels are not square: "720x576 [PAR 16:15 DAR 4:3]" has 720
        // * 3 = 2160 against 576 * 4 = 2304, so the width becomes 2304 / 3 = 768. The bounds on h
        // and dn keep the quotient at or below 32768 * 32768 = 2^30, which fits an int.
        if (dd > 0 && dn > 0 && h > 0 && h <= kMaxSourceSide && dn <= kMaxSourceSide &&
            dd <= kMaxSourceSide && int64_t(w) * dd != int64_t(h) * dn) {
            const int corrected = evenUp(int(int64_t(h) * dn / dd));
            zrlog__print(kTag, ZRLOG_VERBOSE, "Parsed source resolution: %dx%d -> %dx%d\n", w, h,
                         corrected, h);
            w = corrected;
        }
    } else if (std::sscanf(part.c_str(), "%dx%d", &w, &h) != 2) {
        return;
    }
    // Also drops fields that only look like a size: the tag "0x0021" scans as width 0 and height
    // 21. The flag stays clear, so parseVideo tries the next field.
    if (w <= 0 || h <= 0 || w > kMaxSourceSide || h > kMaxSourceSide) return;
    src->width = w;
    src->height = h;
    src->flags |= KTXCFF_PARSED_RESOLUTION;
}

void parseVideo(const char* codec, const std::string& streamId, KTXCodeFFMPEG_source* src) {
    src->videoCodec = upToComma(codec);
    src->videoStream = streamId;
    const std::vector<std::string> fields = parts(codec);
    // Field 0 is the codec name. The order matters: nothing is taken as a frame rate until a
    // resolution has been found, and then the first field that begins with a digit is.
    for (size_t i = 1; i < fields.size(); ++i) {
        if (!(src->flags & KTXCFF_PARSED_RESOLUTION)) {
            parseResolution(fields[i], src);
        } else if (!(src->flags & KTXCFF_PARSED_FRAMERATE) && startsWithNumber(fields[i])) {
            // atoi cuts the fraction, so 59.94 becomes 59 and 29.97 becomes 29. The argument
            // builder compares with these cut values.
            src->frameRate = std::atoi(fields[i].c_str());
            src->flags |= KTXCFF_PARSED_FRAMERATE;
        }
    }
}

void parseAudio(const char* codec, const std::string& streamId, KTXCodeFFMPEG_source* src) {
    src->audioCodec = upToComma(codec);
    src->audioStream = streamId;
    const std::vector<std::string> fields = parts(codec);
    // The channel layout is looked for only after the sample rate, in the field right behind it:
    // "aac, 44100 Hz, stereo, s16" gives 44100 and 2. A layout in digits is cut at the point, so
    // "5.1" gives 5.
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
        // Set even when the layout was not understood, so that a later field is not taken for it.
        // That is why the argument builder also asks for a channel count above 0.
        src->flags |= KTXCFF_PARSED_CHANNELS;
        break;
    }
}

}  // namespace

// Called once for each line of ffmpeg's description and gathers what it finds in src. An "Input #"
// or "Stream #" line is used for that alone; another line may give both duration and bitrate, as
// ffmpeg prints them together. The first duration and the first bitrate that can be read are kept.
void KTXCodeFFMPEG__parseFormatLine(const char* line, KTXCodeFFMPEG_source* src) {
    if (const char* input = std::strstr(line, "Input #")) {
        // The separator is a comma with a blank, because the container name has commas of its own:
        // "Input #0, mov,mp4,m4a, from 'x.mp4'" gives "mov,mp4,m4a". planMp4 tests for that
        // leading "mov,".
        const char* first = std::strstr(input, ", ");
        const char* next = first ? std::strstr(first + 2, ", ") : nullptr;
        if (next) src->container.assign(first + 2, size_t(next - first - 2));
        return;
    }
    if (const char* stream = std::strstr(line, "Stream #")) {
        int major = 0, minor = 0;
        char id[32] = "";
        // "Stream #0.1" gives the id "0.1"; a number written in another form leaves the id empty,
        // while the codec is still read.
        if (std::sscanf(stream + 8, "%d.%d", &major, &minor) == 2)
            std::snprintf(id, sizeof id, "%d.%d", major, minor);
        if (const char* video = std::strstr(stream, "Video: ")) {
            parseVideo(video + 7, id, src);
        } else if (const char* audio = std::strstr(stream, "Audio:")) {
            parseAudio(audio[6] == ' ' ? audio + 7 : audio + 6, id, src);
        }
        return;
    }
    int seconds = 0;
    const char* duration = std::strstr(line, "Duration:");
    // duration[9] is at worst the terminator, since strstr has matched the nine characters before
    // it. "Duration: N/A" fails in the clock parser and leaves the flag clear, so a later line can
    // still supply the value.
    if (duration && !(src->flags & KTXCFF_PARSED_DURATION) && duration[9] == ' ' &&
        KTMediaProg__parseClock(duration + 9, &seconds) == 0) {
        src->duration = seconds;
        src->flags |= KTXCFF_PARSED_DURATION;
    }
    int kbps = 0;
    const char* bitrate = std::strstr(line, "bitrate:");
    // Up to 2 Gb/s: a rate past that is no video's, and would not fit once made bits.
    if (bitrate && !(src->flags & KTXCFF_PARSED_BITRATE) && bitrate[8] == ' ' &&
        KTMediaProg__leadingNumber(bitrate + 9, 2000000, &kbps) == 0) {
        // The largest accepted rate becomes 2000000000, just below the int limit of 2147483647.
        src->bitrate = kbps * 1000;
        src->flags |= KTXCFF_PARSED_BITRATE;
    }
}

// Fills the bitrate and sizes of an MP4 plan from the probed source, so it has to run after the
// probe. When the request names a width or height, the output size is left open for
// KTXCodeFFMPEG__geometry. A source of unknown size (0x0) comes out as 0x0, and geometry then
// refuses it.
void KTXCodeFFMPEG__planMp4(const KTXCodeFFMPEG_source& src, bool accel, KTXCodeFFMPEG_plan* plan) {
    zrlog__print(kTag, ZRLOG_INFO, "--- CHECKING BEST XCODE OPTION '%s' '%s'\n",
                 src.container.c_str(), src.videoCodec.c_str());
    if (plan->targetBitrate == 0) plan->targetBitrate = 384000;
    int w = plan->scaledWidth ? plan->scaledWidth : src.width;
    int h = plan->scaledHeight ? plan->scaledHeight : src.height;
    if (src.videoCodec == "mjpeg" ||
        (accel && (startsWith(src.videoCodec, "mpeg") || src.videoCodec == "h264"))) {
        zrlog__print(kTag, ZRLOG_INFO, "---    ACCELERATE VIA DECODE SCALE\n");
        // Each lowres step makes the decoder deliver half the width and height, which saves
        // decoding work. 1920x1080 goes to 960x540 and then 480x270, with lowres 2. From here on
        // the plan counts in the halved size, since that is what the scaler will receive.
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
        // Fits the longer side to 480 and keeps the ratio in fixed point with 4096 steps. For
        // 854x480 the ratio is 480 * 4096 / 854 = 2302, the height 2302 * 480 / 4096 = 269, and
        // the output 480x270 once made even.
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
    // The branches from here on only log; the plan is already settled.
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

// Settles the output size from the decoded size (after lowres, if any) and the requested one.
// There are three cases: keep the size, cut a centred square, or shrink to fit inside the request.
// It needs a known source size and leaves the plan's output untouched when it has none.
int KTXCodeFFMPEG__geometry(const KTXCodeFFMPEG_source& src, KTXCodeFFMPEG_plan* plan) {
    int w = plan->scaledWidth ? plan->scaledWidth : src.width;
    int h = plan->scaledHeight ? plan->scaledHeight : src.height;
    if (w <= 0 || h <= 0) {
        zrlog__print(kTag, ZRLOG_ERROR, "Can't scale image\n");
        return ZR_EINVAL;
    }
    const int tw = plan->targetWidth, th = plan->targetHeight;
    // A picture that already fits the request is not enlarged. A request with only one side given
    // also lands here and keeps the source size.
    if (tw <= 0 || th <= 0 || (tw >= w && th >= h)) {
        zrlog__print(kTag, ZRLOG_INFO, "Not scaling %dx%d -> %dx%d\n", w, h, tw, th);
        plan->outWidth = evenUp(w);
        plan->outHeight = evenUp(h);
    } else if (plan->crop) {
        // The square is cut from the middle, with the same amount taken off two opposite sides.
        // For 640x480 and a request of 160x160, 80 columns go on the left and 80 on the right, and
        // the remaining 480x480 is scaled to 160x160. The requested height has no part in the
        // output size.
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
        // The smaller factor makes both sides fit: 1280x720 into 320x320 has 0.25 and 0.44, so the
        // result is 320x180.
        const float r = ry < rx ? ry : rx;
        plan->outWidth = evenUp(int(float(w) * r));
        plan->outHeight = evenUp(int(float(h) * r));
        zrlog__print(kTag, ZRLOG_DEBUG, "Scaling image %dx%d -> %dx%d\n", w, h, plan->outWidth,
                     plan->outHeight);
    }
    // Now the size before the final scaling, after any crop. The argument builder compares the
    // output with it to decide on "-s".
    plan->scaledWidth = w;
    plan->scaledHeight = h;
    return 0;
}

std::vector<std::string> KTXCodeFFMPEG__commandLine(const std::string& ffmpegPath,
                                                    const std::string& sourcePath,
                                                    const std::string& resultPath,
                                                    const KTXCodeFFMPEG_source& src,
                                                    const KTXCodeFFMPEG_plan& plan) {
    // "-y" is needed because makeResultPath has already created the result file; without it ffmpeg
    // would not simply overwrite it.
    std::vector<std::string> argv = {ffmpegPath, "-y"};
    auto add = [&argv](std::initializer_list<std::string> items) {
        argv.insert(argv.end(), items);
    };
    // ffmpeg applies an option to the next file named, so the decoder's option and the input guard
    // have to stand before "-i", and those for the result after it.
    if (plan.lowres > 0) add({"-lowres", std::to_string(plan.lowres)});
    // Without a path the source arrives on ffmpeg's standard input, and the guard then admits the
    // pipe protocol instead of file.
    const std::string input = sourcePath.empty() ? "-" : sourcePath;
    const std::vector<std::string> guard = KTMediaProg__inputGuard(input);
    argv.insert(argv.end(), guard.begin(), guard.end());
    add({"-i", input});
    if (!plan.mp4) {
        // A still picture is a single video frame without sound; one MJPEG frame is a JPEG image.
        add({"-f", "mjpeg", "-an", "-r", "1", "-vframes", "1"});
    } else {
        add({"-f", "mp4", "-vcodec", "libx264"});
        if (!plan.presetPath.empty()) add({"-fpre", plan.presetPath});
        if (plan.durationLimit > 0) add({"-t", std::to_string(plan.durationLimit)});
        // The bitrate is only ever lowered: a source of 1205000 gets "-b 384000", one of 250000
        // gets none. An unknown source rate of 0 also gets none, which leaves the choice to the
        // encoder or its preset.
        if (plan.targetBitrate < src.bitrate)
            add({"-b", std::to_string(plan.targetBitrate)});
        else
            zrlog__print(kTag, ZRLOG_INFO, "Not overriding source bitrate! %d < %d\n", src.bitrate,
                         plan.targetBitrate);
        // 59 stands for 59.94 after atoi; halving the rate drops every second frame evenly.
        if (src.frameRate == 59) add({"-r", "29.97"});
        if (src.frameRate == 60) add({"-r", "30"});
        const bool rateRead = src.flags & KTXCFF_PARSED_SAMPLERATE;
        // 22050 and 44100 are kept, while 8000 and 48000 become 44100. The JSON probe sets no
        // flags, so a source read that way gets 44100 and no "-ac".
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
    // The result has to come last, as ffmpeg applies to an output the options written before it.
    argv.push_back(resultPath);
    return argv;
}

// ---- the JSON probe ---------------------------------------------------------------------------

namespace {

// The leading whole number of a text ("25.000000" gives 25); 0 when it has none.
int leadingInt(const char* text) {
    // A null text, one such as "N/A" and a negative number all give 0, which the planning code
    // treats as not known and the duration limit as no limit.
    if (!text) return 0;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    return end == text || value < 0 || value > INT32_MAX ? 0 : int(value);
}

}  // namespace

int KTXCodeFFMPEG__readProbe(IKTMap* json, KTXCodeFFMPEG_source* src) {
    if (!json || !src) return ZR_EINVAL;
    KTMediaProgProbe probe;
    const int rc = KTMediaProg__probeParts(json, "v", "a", &probe);
    // Read before rc is looked at, because the parts found are handed out even when the stream
    // list is missing.
    if (probe.format) {
        src->container = KTMediaProg__text(probe.format.get(), "format_name");
        // Taken over as bits per second, whereas the text line gives kb/s that parseFormatLine
        // multiplies by 1000.
        src->bitrate = leadingInt(probe.format->getString("bit_rate"));
    }
    if (rc != 0) return rc;
    if (IKTMap* video = probe.video.get()) {
        src->videoCodec = KTMediaProg__text(video, "codec_name");
        src->width = leadingInt(video->getString("width"));
        src->height = leadingInt(video->getString("height"));
        src->duration = leadingInt(video->getString("duration"));
    }
    if (probe.audio) src->audioCodec = KTMediaProg__text(probe.audio.get(), "codec_name");
    // Also the answer when there is no video stream; the missing size is then caught by
    // KTXCodeFFMPEG__geometry.
    return 0;
}

// ---- the transcoder object ----------------------------------------------------------------------

namespace {

constexpr int kPollMs = 50;
constexpr int kProgressEveryMs = 1000;
// One byte is kept for the terminator, so up to 4095 characters are handled as one line.
constexpr int kLineBuffer = 4096;

bool isKnownTarget(const std::string& type) {
    return type == "image/jpeg" || type == "video/mp4";
}

// A name that does not exist yet in `folder`, made from "ktxcXXXXXX" and created empty (0600),
// so that nobody else can take it before ffmpeg writes it.
int uniqueFile(std::string folder, std::string* path) {
    if (!folder.empty() && folder.back() != '/' && folder.back() != '\\') folder += '/';
    static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static std::atomic<uint64_t> counter{0};
    // The counter gives calls within the same millisecond different seeds, also when they come
    // from several threads.
    uint64_t seed = uint64_t(zrtime__getTimeMs()) * 6364136223846793005ull ^
                    (uintptr_t(&folder) >> 4) ^ counter.fetch_add(0x9E3779B97F4A7C15ull);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = folder + "ktxc";
        for (int i = 0; i < 6; ++i) {
            seed = seed * 6364136223846793005ull + 1442695040888963407ull;
            // Takes the upper bits, because the low bits of such a multiply-and-add generator
            // repeat after few steps. The - 1 leaves out the string's terminator, so 62 letters
            // remain.
            name += kLetters[(seed >> 33) % (sizeof kLetters - 1)];
        }
        const int fd = KTFile__open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
        // Only a name already in use is worth another try; an error such as a missing folder would
        // come back each time.
        if (fd == ZR_EEXIST) continue;
        if (fd < 0) return fd;
        KTFile__close(fd);
        *path = name;
        return 0;
    }
    return ZR_EEXIST;
}

}  // namespace

KTXCodeFFMPEG::KTXCodeFFMPEG(const KTXCodeFFMPEGParams& params, IKTStream* source,
                             const KTMediaProgSettings& settings)
    : settings_(settings), params_(params) {
    zrmutex__new_named(&lock_, "KTXCodeFFMPEG");
    KTRef<IKTFileStream> named;
    char name[ZRPATH_MAX] = "";
    // A stream that can name its file is replaced by that path, so ffmpeg opens the file itself
    // and can seek in it. Otherwise the stream is retained and handed to the process at its start.
    if (source && named.query(source, KTTYPE_IID_IKTFILESTREAM) == 0 &&
        named->getFileName(name, sizeof name) > 0)
        sourcePath_ = name;
    if (sourcePath_.empty()) {
        sourcePath_ = params.sourcePath;
        source_ = KTRef<IKTStream>::retain(source);
    }
    plan_.mp4 = params.dstMimeType == "video/mp4";
    plan_.targetWidth = params.width;
    plan_.targetHeight = params.height;
    plan_.crop = params.crop != 0;
    plan_.durationLimit = leadingInt(params.durationLimit.c_str());
}

KTXCodeFFMPEG::~KTXCodeFFMPEG() {
    // Removes the result file as well: it lives no longer than this object, so whoever was given
    // its path through "url" must keep the object.
    close();
    if (lock_) zrmutex__destroy(lock_);
}

int KTXCodeFFMPEG::getifc(unsigned iid, void** out) {
    // The class has two interface bases, and the casts pick the address that belongs to the one
    // asked for.
    if (iid == KTTYPE_IID_IKTTRANSCODE) return KTObj__answer(static_cast<IKTTranscode*>(this), out);
    if (iid == KTTYPE_IID_IKTTRANSCODEIMPL)
        return KTObj__answer(static_cast<IKTTranscodeImpl*>(this), out);
    zrlog__print(kTag, ZRLOG_WARNING, "%s(): Unsupported IID: %d\n", "KTXCodeFFMPEG::getifc",
                 int(iid));
    return ZR_ENOENT;
}

int KTXCodeFFMPEG::read(void* buf, int len) {
    // result_ is opened as the last step of a successful run; until then there is nothing to read,
    // even if ffmpeg has already written part of the file.
    if (!result_) {
        zrlog__print(kTag, ZRLOG_ERROR, "Conversion not yet done!\n");
        return ZR_EBUSY;
    }
    return result_->read(buf, len);
}

int64_t KTXCodeFFMPEG::seek(int64_t offset, int whence) {
    if (!result_) {
        zrlog__print(kTag, ZRLOG_ERROR, "Conversion not yet done!\n");
        return ZR_EBUSY;
    }
    return result_->seek(offset, whence);
}

int KTXCodeFFMPEG::write(const void*, int) {
    zrlog__print(kTag, ZRLOG_WARNING, "%s unsupported!\n", "KTXCodeFFMPEG::write");
    return ZR_EINVAL;
}

int KTXCodeFFMPEG::sync() {
    zrlog__print(kTag, ZRLOG_WARNING, "%s unsupported!\n", "KTXCodeFFMPEG::sync");
    return ZR_EINVAL;
}

int KTXCodeFFMPEG::close() {
    // The stream is closed before its file is removed. Clearing the path makes a second call
    // harmless, which the destructor needs after an explicit close.
    if (result_) result_->close();
    result_.reset();
    // The exact names a run makes, never a pattern: the folder may be a share's, and a
    // prefix match there could take a user's file.
    if (!resultPath_.empty()) {
        KTFile__unlink((resultPath_ + "-").c_str());
        KTFile__unlink(resultPath_.c_str());
        resultPath_.clear();
    }
    return 0;
}

int64_t KTXCodeFFMPEG::sendTo(IKTStream* dst, int64_t size) {
    return KTStream__genericSendTo(this, dst, size);
}

int KTXCodeFFMPEG::getProperty(const char* name, char* buffer, int length) {
    if (!name) return ZR_EINVAL;
    if (std::strcmp(name, "url") == 0) {
        if (resultPath_.empty()) {
            zrlog__print(kTag, ZRLOG_WARNING, "Final URL not yet available\n");
            return ZR_EAGAIN;
        }
        return KTStr__copyOut(buffer, length, resultPath_.c_str(), -1);
    }
    if (std::strcmp(name, "mimetype") == 0) {
        if (params_.dstMimeType.empty()) {
            zrlog__print(kTag, ZRLOG_WARNING, "Final mime type available\n");
            return ZR_EAGAIN;
        }
        return KTStr__copyOut(buffer, length, params_.dstMimeType.c_str(), -1);
    }
    // Both sides are known once prepare has settled the plan, before the conversion itself starts.
    const struct {
        const char* name;
        int value;
        const char* missing;
    } sides[] = {{"width", plan_.outWidth, "Final width not yet available"},
                 {"height", plan_.outHeight, "Final height not yet available"}};
    for (const auto& side : sides) {
        if (std::strcmp(name, side.name) != 0) continue;
        if (side.value <= 0) {
            zrlog__print(kTag, ZRLOG_WARNING, "%s\n", side.missing);
            return ZR_EAGAIN;
        }
        return KTStr__formatInt(buffer, length, side.value);
    }
    if (std::strcmp(name, "size") != 0) return ZR_ENOENT;
    // The exact size exists only after openResult. Before that the size is estimated from duration
    // and bitrate: 90 s at 384000 bits per second give 90 * 384000 / 8 = 4320000 bytes. The
    // product is made in 64 bits because about 5600 s at that rate would already pass an int.
    if (resultSize_ >= 0) return KTStr__formatInt64(buffer, length, resultSize_);
    const int64_t rate = plan_.targetBitrate > 0 ? plan_.targetBitrate : src_.bitrate;
    const uint64_t estimate = uint64_t(int64_t(src_.duration) * rate / 8);
    if (estimate == 0) {
        zrlog__print(kTag, ZRLOG_WARNING, "Final size not yet available\n");
        return ZR_EAGAIN;
    }
    zrlog__print(kTag, ZRLOG_WARNING, "Returning estimated file size: %llu\n",
                 (unsigned long long)estimate);
    return KTStr__formatInt64(buffer, length, int64_t(estimate));
}

int KTXCodeFFMPEG::cancel() {
    zrlog__print(kTag, ZRLOG_INFO, "cancelling transcode of '%s'...\n", sourcePath_.c_str());
    // The flag and the process state change under one lock. waitFFMPEG clears running_ in the same
    // hold in which it learns of the exit, so a kill cannot reach a process whose end has been
    // collected. The flag is not reset here, and later starts are refused.
    ZRMutexLock hold(lock_);
    cancelled_ = true;
    if (running_) osKillFFMPEG();
    return 0;
}

// Lets the factory recognise an object of its own kind before it casts the pointer.
kttranscode_factory_t KTXCodeFFMPEG::getFactory() {
    return kttranscode_ffmpeg__factory;
}

// The three process operations do nothing in this class and are left to a platform class; without
// one, a start fails with ZR_EUNSUPP.
int KTXCodeFFMPEG::osForkFFMPEG(const std::vector<std::string>&, IKTStream*, IKTStream**) {
    return ZR_EUNSUPP;
}

int KTXCodeFFMPEG::osKillFFMPEG() {
    return ZR_EUNSUPP;
}

int KTXCodeFFMPEG::osWaitFFMPEG(int*) {
    return ZR_EUNSUPP;
}

bool KTXCodeFFMPEG::cancelled() {
    ZRMutexLock hold(lock_);
    return cancelled_;
}

int KTXCodeFFMPEG::startFFMPEG(const std::vector<std::string>& argv, IKTStream** stderrOut) {
    ZRMutexLock hold(lock_);
    // One process at a time: the probe has to be waited for before the conversion starts.
    assert(!running_);
    // Check and start share one lock hold, so no cancel can slip in between. It is either seen
    // here or comes after running_ is set and then kills the process.
    if (cancelled_) return ZR_ECANCELED;
    const int rc = osForkFFMPEG(argv, source_.get(), stderrOut);
    if (rc == 0) running_ = true;
    return rc;
}

// Polls for the end of the process and releases the lock during each sleep, so that cancel can get
// in. It looks at least once even with ms 0, and a negative ms waits without limit. An answer
// other than ZR_ETIMEDOUT, errors included, clears running_.
int KTXCodeFFMPEG::waitFFMPEG(int ms, int* exitCode) {
    const int64_t start = zrtime__getTimeMs();
    for (;;) {
        {
            ZRMutexLock hold(lock_);
            const int rc = osWaitFFMPEG(exitCode);
            if (rc != ZR_ETIMEDOUT) {
                running_ = false;
                return rc;
            }
        }
        if (ms >= 0 && zrtime__getTimeMs() - start >= ms) return ZR_ETIMEDOUT;
        zrtime__sleep(kPollMs);
    }
}

int KTXCodeFFMPEG::waitEnd(const char* lateLine, int* exitCode) {
    const int waited = waitFFMPEG(settings_.msExitWait, exitCode);
    if (waited != ZR_ETIMEDOUT) return waited;
    zrlog__print(kTag, ZRLOG_WARNING, "%s\n", lateLine);
    killFFMPEG();
    // No time limit this time: the process has just been killed, and its end must be collected
    // before another can start.
    return waitFFMPEG(-1, exitCode);
}

void KTXCodeFFMPEG::killFFMPEG() {
    ZRMutexLock hold(lock_);
    if (running_) osKillFFMPEG();
}

// Splits ffmpeg's output into lines for onLine and watches for a standstill. It ends with 0 when
// the output ends, with a nonzero answer of onLine, with ZR_ECANCELED, or with ZR_ETIMEDOUT after
// too long a silence or, with watchResult, too long without a change of the result file. The
// process is left running; the caller has to wait for it or kill it.
template <class OnLine>
int KTXCodeFFMPEG::readLines(IKTStream* err, bool watchResult, OnLine onLine) {
    char buffer[kLineBuffer];
    int held = 0;
    int64_t lastByte = zrtime__getTicks();
    int64_t lastStatCheck = lastByte;
    // Wall-clock time, because it is compared with the file's modification time; the silence check
    // needs only the difference of two tick counts.
    int64_t lastSeenChange = zrtime__getTimeMs();
    for (;;) {
        if (cancelled()) return ZR_ECANCELED;
        // The request never shrinks to 0: a buffer filled without a line end is emptied below, and
        // otherwise the finished lines have made room.
        const int n = err->read(buffer + held, kLineBuffer - 1 - held);
        const int64_t now = zrtime__getTicks();
        if (n == ZR_ETIMEDOUT || n == ZR_EAGAIN) {
            if (now - lastByte > settings_.msFFMPEGSilence) {
                zrlog__print(kTag, ZRLOG_ERROR,
                             "FFMPEG_TIMEOUT: %llds elapsed with nothing from stdout/stderr\n",
                             (long long)((now - lastByte) / 1000));
                return ZR_ETIMEDOUT;
            }
        } else if (n <= 0) {
            return 0;
        } else {
            lastByte = now;
            held += n;
            int start = 0;
            for (int i = 0; i < held; ++i) {
                // ffmpeg ends its progress lines with a carriage return so that they overwrite
                // each other; waiting for a newline would hold them back. The empty line between
                // "\r" and "\n" is skipped below.
                if (buffer[i] != '\r' && buffer[i] != '\n') continue;
                buffer[i] = '\0';
                if (i > start) {
                    const int rc = onLine(buffer + start);
                    if (rc != 0) return rc;
                }
                start = i + 1;
            }
            // A line longer than the buffer is taken as it stands, so that the reader moves on.
            if (start == 0 && held == kLineBuffer - 1) {
                buffer[held] = '\0';
                const int rc = onLine(buffer);
                if (rc != 0) return rc;
                start = held;
            }
            // Moves the unfinished line to the front, where the next read continues it.
            std::memmove(buffer, buffer + start, size_t(held - start));
            held -= start;
        }
        if (!watchResult || now - lastStatCheck < 1000) continue;
        lastStatCheck = now;
        const int64_t wallNow = zrtime__getTimeMs();
        // The file is not looked at until the last known change is older than the bound. With
        // 600000 ms the first look comes after ten minutes; if the file changed 3 s before that,
        // the count restarts from there. A missing file counts as unchanged.
        if (wallNow - lastSeenChange <= settings_.msResultStale) continue;
        KTFile_stat_s st;
        if (KTFile__stat(resultPath_.c_str(), &st) == 0 && st.mtime > lastSeenChange)
            lastSeenChange = st.mtime;
        if (wallNow - lastSeenChange > settings_.msResultStale) {
            zrlog__print(kTag, ZRLOG_ERROR,
                         "FFMPEG_TIMEOUT: %llds elapsed with no change to output file: %s\n",
                         (long long)((wallNow - lastSeenChange) / 1000), resultPath_.c_str());
            return ZR_ETIMEDOUT;
        }
    }
}

int KTXCodeFFMPEG::makeResultPath() {
    // The request's own folder comes first, then the data folder, then the system's temporary
    // folder.
    std::string folder = params_.workFolder;
    if (folder.empty()) folder = settings_.datadir;
    if (folder.empty()) {
        char temp[ZRPATH_MAX];
        if (KTFile__getTempDir(temp, sizeof temp) != 0) return ZR_EINVAL;
        folder = temp;
    }
    const int rc = uniqueFile(folder, &resultPath_);
    if (rc != 0)
        zrlog__print(kTag, ZRLOG_ERROR, "Failed to make a result file in '%s': %d\n",
                     folder.c_str(), rc);
    return rc;
}

int KTXCodeFFMPEG::findPrograms() {
    // The search is made once per object, and a missing ffmpeg stays missing for it. The preset
    // and the JSON probe are optional: without the first, "-fpre" is left out, and without the
    // second, ffmpeg itself describes the source.
    if (searched_) return ffmpegPath_.empty() ? ZR_ENOENT : 0;
    searched_ = true;
    zrlog__print(kTag, ZRLOG_INFO, "Searching for FFMPEG in '%s'!\n", settings_.installdir.c_str());
    char preset[64] = "xxj.ffpreset";
    if (!params_.quality.empty())
        std::snprintf(preset, sizeof preset, "xxj.%s.ffpreset", params_.quality.c_str());
    const struct {
        const char* name;
        std::string* path;
        const char* found;
        const char* missing;
    } programs[] = {
        {preset, &presetPath_, "Found ffmpeg preset path: '%s'\n",
         "Couldn't find ffmpeg preset path: %s!\n"},
        {"vuzo_ruvar.exe", &probePath_, "Found vuzo_ruvar.exe: '%s'\n",
         "Couldn't find vuzo_ruvar.exe: %s!\n"},
        {"ffmpeg.exe", &ffmpegPath_, "Found ffmpeg.exe: '%s'\n", "Couldn't find ffmpeg.exe: %s!\n"},
    };
    for (const auto& p : programs) {
        if (KTMediaProg__find(settings_.installdir, p.name, p.path) == 0)
            zrlog__print(kTag, ZRLOG_INFO, p.found, p.path->c_str());
        else
            zrlog__print(kTag, ZRLOG_WARNING, p.missing, p.name);
    }
    plan_.presetPath = presetPath_;
    return ffmpegPath_.empty() ? ZR_ENOENT : 0;
}

int KTXCodeFFMPEG::probeWithJSON() {
    zrlog__print(kTag, ZRLOG_INFO, "--- USING VUZO_RUVAR: \"%s\" \"%s\"\n", probePath_.c_str(),
                 sourcePath_.c_str());
    const char* argv[] = {probePath_.c_str(), sourcePath_.c_str(), nullptr};
    KTMediaProgOutput output;
    // Runs outside startFFMPEG, so running_ stays false and cancel only sets its flag, which run
    // looks at once the probe is over. The time is bounded by the settings.
    int rc = KTMediaProg__run(kTag, argv, settings_, &output);
    if (rc != 0) return rc;
    KTRef<KTMap> json;
    rc = KTJSONParser__parseString(json.put(), output.bytes.c_str(), int(output.bytes.size()));
    if (rc < 0 || !json) {
        zrlog__print(kTag, ZRLOG_ERROR, "Failed to parse the probe's output: %d\n", rc);
        return rc < 0 ? rc : ZR_EINVAL;
    }
    KTMap__forEach(json.get(), [](const char* key, unsigned kttype, void* value) {
        zrlog__print(kTag, ZRLOG_VERBOSE, "  [%s] -> %s\n", key,
                     kttype == KTTYPE_STRING ? static_cast<const char*>(value) : "(object)");
    });
    rc = KTXCodeFFMPEG__readProbe(json.get(), &src_);
    if (rc != 0) zrlog__print(kTag, ZRLOG_ERROR, "Failed to parse source format! %d\n", rc);
    return rc;
}

// Starts ffmpeg with an input and no output file: it prints the description of the source and ends
// with an error. Exit code 1 is therefore accepted as success below, along with 0.
int KTXCodeFFMPEG::probeWithFFMPEG() {
    const int64_t start = zrtime__getTicks();
    const std::string input = sourcePath_.empty() ? "-" : sourcePath_;
    std::vector<std::string> argv = {ffmpegPath_};
    const std::vector<std::string> guard = KTMediaProg__inputGuard(input);
    argv.insert(argv.end(), guard.begin(), guard.end());
    argv.insert(argv.end(), {"-i", input});
    KTRef<IKTStream> err;
    int rc = startFFMPEG(argv, err.put());
    if (rc != 0) return rc;
    rc = readLines(err.get(), false, [this](const char* line) {
        KTXCodeFFMPEG__parseFormatLine(line, &src_);
        return 0;
    });
    err->close();
    if (rc != 0) {
        zrlog__print(kTag, ZRLOG_ERROR, "Failed to parse source format! %d\n", rc);
        // Without the kill, the wait below could spend its whole exit time on a process that is
        // stuck.
        killFFMPEG();
    }
    const unsigned needed = KTXCFF_PARSED_RESOLUTION | KTXCFF_PARSED_DURATION;
    // Only a warning. A missing size is refused later by the geometry, and a missing duration just
    // takes away the size estimate and the total in progress reports.
    if ((src_.flags & needed) != needed)
        zrlog__print(kTag, ZRLOG_WARNING, "Failed to parse source format -- needed bits: 0x%x!\n",
                     needed & ~src_.flags);
    int code = 0;
    const int waited = waitEnd(
        "format ffmpeg invocation did not exit within 10 seconds! Killing it and retrying wait...",
        &code);
    // Taken as an end by a signal, which is what killing the process leads to.
    if (waited == ZR_ECANCELED) {
        zrlog__print(kTag, ZRLOG_WARNING, "ffmpeg format invocation received signal %d.\n", 9);
        rc = ZR_ECANCELED;
    } else if (waited != 0) {
        rc = waited;
    } else if (code != 0 && code != 1) {
        zrlog__print(kTag, ZRLOG_ERROR, "External transcoder error! %d\n", code);
        rc = ZR_EFAULT;
    }
    zrlog__print(kTag, ZRLOG_INFO, "[%s] took %llums ==> %d\n", sourcePath_.c_str(),
                 (unsigned long long)(zrtime__getTicks() - start), rc);
    return rc;
}

int KTXCodeFFMPEG::probe() {
    // The choice depends on probePath_, so findPrograms has to run first.
    return probePath_.empty() ? probeWithFFMPEG() : probeWithJSON();
}

int KTXCodeFFMPEG::prepareOnce() {
    int rc = findPrograms();
    if (rc != 0) return rc;
    // Made before the probe, so a folder that cannot be written is noticed before any program
    // runs.
    if (resultPath_.empty() && (rc = makeResultPath()) != 0) return rc;
    if ((rc = probe()) != 0) return rc;
    if (plan_.mp4) KTXCodeFFMPEG__planMp4(src_, settings_.accelmpeg, &plan_);
    // Still open for a still picture, and for an MP4 whose size the request names; planMp4 has
    // settled it otherwise.
    if (plan_.outWidth <= 0 || plan_.outHeight <= 0) {
        rc = KTXCodeFFMPEG__geometry(src_, &plan_);
        if (rc != 0)
            zrlog__print(kTag, ZRLOG_ERROR, "Failed to calculate scaled resolution! %d\n", rc);
    }
    return rc;
}

int KTXCodeFFMPEG::prepare() {
    if (!prepared_) {
        // A failure is remembered just like a success, so a second call answers the same without
        // running the programs again.
        prepareResult_ = prepareOnce();
        prepared_ = true;
    }
    return prepareResult_;
}

int KTXCodeFFMPEG::transcode(IKTTranscodeEventSink* sink) {
    const int64_t start = zrtime__getTicks();
    const std::vector<std::string> argv =
        KTXCodeFFMPEG__commandLine(ffmpegPath_, sourcePath_, resultPath_, src_, plan_);
    KTRef<IKTStream> err;
    int rc = startFFMPEG(argv, err.put());
    if (rc != 0) return rc;
    int seconds = 0, hundredths = 0;
    rc = readLines(err.get(), true, [&](const char* line) {
        zrlog__print(kTag, ZRLOG_VERBOSE2, "LINE: '%s'\n", line);
        // Without a sink nobody needs the position, and the lines are only logged. With one,
        // "time=12.34" gives 12 seconds; a line of another form is passed over.
        const char* time = sink ? std::strstr(line, "time=") : nullptr;
        if (!time || std::sscanf(time + 5, "%d.%d", &seconds, &hundredths) != 2) return 0;
        zrlog__print(kTag, ZRLOG_DEBUG, "Parsed time: %d.%d\n", seconds, hundredths);
        position_ = seconds;
        const int64_t now = zrtime__getTicks();
        // At most one report a second, though position_ follows every line, so the closing report
        // has the latest value.
        if (now - lastProgressMs_ < kProgressEveryMs) return 0;
        lastProgressMs_ = now;
        zrlog__print(kTag, ZRLOG_DEBUG, "PROGRESS %llu: %d.%d\n", (unsigned long long)now, seconds,
                     hundredths);
        const KTTranscodeProgress report = {1, 1, src_.duration, position_};
        // A nonzero answer of the sink ends the reading loop.
        return sink->progress(this, &report);
    });
    err->close();
    zrlog__print(kTag, ZRLOG_INFO, "FINAL PROGRESS (RET: %d) %llu: %d.%d (Saved)\n", rc,
                 (unsigned long long)zrtime__getTicks(), seconds, hundredths);
    // Sent whatever the outcome and without the one-second limit; its answer is not used.
    if (sink) {
        const KTTranscodeProgress report = {1, 1, src_.duration, position_};
        sink->progress(this, &report);
    }
    int code = 0;
    const int waited = waitEnd(
        "Transcode ffmpeg invocation did not exit within 10 seconds! Killing it and retrying "
        "wait...",
        &code);
    if (waited == 0) {
        zrlog__print(kTag, ZRLOG_INFO, "FFMPEG RETURN CODE: %d\n", code);
        // The exit code decides: anything but 0 is ZR_EFAULT. With code 0 the reading loop's
        // result is kept only when it is ZR_ECANCELED.
        rc = code != 0 ? int(ZR_EFAULT) : rc == ZR_ECANCELED ? rc : 0;
    } else {
        zrlog__print(kTag, ZRLOG_WARNING, "Transcode ffmpeg invocation recieved signal %d.\n", 9);
        rc = ZR_EFAULT;
    }
    zrlog__print(kTag, ZRLOG_INFO, "[%s] took %llums ==> %d\n", sourcePath_.c_str(),
                 (unsigned long long)(zrtime__getTicks() - start), rc);
    return rc;
}

// ffmpeg's file steps aside under the name with "-" added, and the rewriter writes to the original
// name, so resultPath_ names the result throughout. close knows both names in case a run ends in
// between.
int KTXCodeFFMPEG::finishMp4() {
    const std::string unordered = resultPath_ + "-";
    int rc = KTFile__rename(resultPath_.c_str(), unordered.c_str());
    if (rc != 0) return rc;
    const int64_t start = zrtime__getTicks();
    // The rewriter does not read the first entry, so it may be empty.
    const char* argv[] = {"", unordered.c_str(), resultPath_.c_str(), nullptr};
    rc = qtfaststart__main(3, argv);
    zrlog__print(kTag, ZRLOG_INFO, "[qtfs] took %llums\n",
                 (unsigned long long)(zrtime__getTicks() - start));
    if (rc != 0) zrlog__print(kTag, ZRLOG_ERROR, "Failed to qtfs! %d\n", rc);
    // A failed rewrite, or one that had nothing to move and wrote nothing, leaves the ffmpeg
    // output as the result: it plays, only not before it is whole.
    if (rc != 0 || KTFile__stat(resultPath_.c_str(), nullptr) != 0)
        return KTFile__rename(unordered.c_str(), resultPath_.c_str());
    KTFile__unlink(unordered.c_str());
    return 0;
}

int KTXCodeFFMPEG::openResult() {
    KTFile_stat_s st;
    int rc = KTFile__stat(resultPath_.c_str(), &st);
    if (rc != 0) return rc;
    // From here on getProperty("size") gives the real size instead of the estimate.
    resultSize_ = st.size;
    zrlog__print(kTag, ZRLOG_INFO, "Created [%s] %dx%d of %llu bytes\n", resultPath_.c_str(),
                 plan_.outWidth, plan_.outHeight, (unsigned long long)st.size);
    return KTStreamWin32__open(result_.put(), resultPath_.c_str(), KTSTREAM_O_READ);
}

// Prepares, converts, reorders an MP4, opens the result and copies it to output if there is one.
// The sink hears nothing of a failure or cancel before started; after started it gets exactly one
// of finished or failed. Without output the caller reads the result through this object.
int KTXCodeFFMPEG::run(IKTTranscodeEventSink* sink, IKTStream* output) {
    if (cancelled()) return ZR_ECANCELED;
    int rc = prepare();
    if (rc != 0) return rc;
    if (cancelled()) return ZR_ECANCELED;
    if (sink) sink->started(this);
    rc = transcode(sink);
    // A cancel kills ffmpeg, which transcode reports as ZR_EFAULT; the flag restores the real
    // reason. It also keeps a cancelled run from going on to the rewrite.
    if (cancelled()) rc = ZR_ECANCELED;
    if (rc == 0 && plan_.mp4) rc = finishMp4();
    if (rc == 0) rc = openResult();
    if (sink) {
        if (rc >= 0)
            sink->finished(this);
        else
            sink->failed(this);
    }
    if (rc != 0 || !output) return rc;
    // Runs after finished has been reported, so a failure to copy shows only in the return value.
    const int64_t sent = result_->sendTo(output, -1);
    return sent < 0 ? int(sent) : 0;
}

// ---- the factory --------------------------------------------------------------------------------

namespace {

bool startsWithNoCase(const char* text, const char* prefix) {
    return strncasecmp(text, prefix, std::strlen(prefix)) == 0;
}

// A whole decimal number (a sign allowed); false for anything else.
bool parseDecimal(const char* text, int* out) {
    if (!text || !*text) return false;
    // strtol sets errno only on overflow, so an old value would look like an error.
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    // Trailing characters are refused, so "320px" is malformed. The range check matters where long
    // is wider than int.
    if (errno != 0 || *end != '\0' || value < INT32_MIN || value > INT32_MAX) return false;
    *out = int(value);
    return true;
}

// The destination list into params; false (logged) for an option it does not know.
bool parseDestination(const char* options, KTXCodeFFMPEGParams* params) {
    // The list is a row of terminated strings closed by an empty one, such as
    // "mimetype=video/mp4", "width=320", "".
    for (const char* option = options; option && *option; option += std::strlen(option) + 1) {
        bool ok = true;
        if (std::strncmp(option, "mimetype=", 9) == 0) {
            // An unknown type is not malformed here; it leaves the type unset, and the factory
            // refuses a request that ends up without one.
            if (isKnownTarget(option + 9)) params->dstMimeType = option + 9;
        } else if (std::strncmp(option, "width=", 6) == 0) {
            ok = parseDecimal(option + 6, &params->width);
        } else if (std::strncmp(option, "height=", 7) == 0) {
            ok = parseDecimal(option + 7, &params->height);
        } else if (std::strncmp(option, "crop=", 5) == 0) {
            ok = parseDecimal(option + 5, &params->crop);
        } else if (std::strncmp(option, "quality=", 8) == 0) {
            const char* q = option + 8;
            // Only the first letters count, in either case: "HIGH" gives "high". Another word
            // gives an empty quality, for which findPrograms looks up the preset without a quality
            // in its name.
            params->quality = startsWithNoCase(q, "low")   ? "low"
                              : startsWithNoCase(q, "med") ? "medium"
                              : startsWithNoCase(q, "hi")  ? "high"
                                                           : "";
        } else {
            zrlog__print(kTag, ZRLOG_VERBOSE, "Unsupported destination format element: '%s'\n",
                         option);
            return false;
        }
        if (!ok) {
            zrlog__print(kTag, ZRLOG_VERBOSE, "Malformed destination format element: '%s'\n",
                         option);
            return false;
        }
    }
    return true;
}

std::string fileNameOf(IKTStream* stream) {
    KTRef<IKTFileStream> named;
    char name[ZRPATH_MAX] = "";
    if (named.query(stream, KTTYPE_IID_IKTFILESTREAM) != 0 ||
        named->getFileName(name, sizeof name) <= 0)
        return "";
    return name;
}

}  // namespace

// Accepts a request for a video source with a supported target, tries to derive the answer from
// the previous result, and otherwise creates a new transcoder.
int kttranscode_ffmpeg__factory(IKTTranscode** out, IKTTranscodeImpl* previous,
                                const KTTranscodeRequest* request, IKTStream* source) {
    if (!out || !request) return ZR_EINVAL;
    *out = nullptr;
    // The previous object may come from another factory; the comparison has to precede the cast.
    KTXCodeFFMPEG* earlier = previous && previous->getFactory() == kttranscode_ffmpeg__factory
                                 ? static_cast<KTXCodeFFMPEG*>(previous)
                                 : nullptr;
    const char* type = request->srcMimeType;
    if (!type || std::strncmp(type, "video/", 6) != 0) {
        zrlog__print(kTag, ZRLOG_VERBOSE4, "Failed to discern video\n");
        return ZR_EINVAL;
    }
    zrlog__print(kTag, ZRLOG_VERBOSE3, "Identified video\n");
    KTXCodeFFMPEGParams params;
    // Source options other than the duration are ignored, whereas an unknown destination option
    // fails the request.
    for (const char* option = request->srcOptions; option && *option;
         option += std::strlen(option) + 1) {
        if (std::strncmp(option, "duration=", 9) == 0) params.durationLimit = option + 9;
    }
    if (!parseDestination(request->dstOptions, &params)) return ZR_EINVAL;
    if (params.dstMimeType.empty()) return ZR_EINVAL;
    params.workFolder = request->workFolder ? request->workFolder : "";

    // A finished result can stand in for the source when it comes from the same file and is at
    // least as large: a 480x270 picture can serve a request for 320x180. A cropped one has lost
    // its edges and is not used. A source without a file name never matches, because the earlier
    // path must not be empty.
    if (earlier && earlier->result_ && !earlier->plan_.crop &&
        earlier->params_.dstMimeType == params.dstMimeType &&
        earlier->plan_.outWidth >= params.width && earlier->plan_.outHeight >= params.height &&
        !earlier->sourcePath_.empty() && earlier->sourcePath_ == fileNameOf(source) &&
        earlier->result_->seek(0, KTSTREAM_SEEK_SET) == 0) {
        zrlog__print(kTag, ZRLOG_VERBOSE, "Reusing previous transcode result!\n");
        // Of the two terminators, the first ends the option and the second forms the empty string
        // that ends the list.
        const std::string srcList = "mimetype=" + params.dstMimeType + std::string(2, '\0');
        // The earlier result becomes the source of a new request under its own type. If no
        // transcoder takes it, the original source is converted afresh.
        if (kttranscode__findTranscode(out, nullptr, srcList.c_str(), request->dstOptions,
                                       earlier->result_.get(), request->workFolder) == 0)
            return 0;
    }
    return KTXCodeFFMPEGWin32__create(out, params, source);
}

int kttranscode_ffmpeg__init() {
    return kttranscode__registerTranscode(kttranscode_ffmpeg__factory);
}
