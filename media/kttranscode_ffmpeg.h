// kttranscode_ffmpeg: the video transcoder KTXCodeFFMPEG: one JPEG frame or an MP4 rendition of
//   a video, made by the install folder's "ffmpeg.exe" after a probe of the source (the probe
//   program "vuzo_ruvar.exe" when installed, else ffmpeg's lines for "-i" alone). Also its pure
//   decisions: the format lines, the JSON probe, the output geometry and the exact argv.
// Threads: prepare and run block on the calling thread; cancel may come from any thread (the
//   cancelled and running flags and the kill are guarded by the transcoder's lock, which the
//   exit wait releases while it sleeps). The pure functions run on any thread.
// Ownership: the create call and the factory hand out one reference; the transcoder holds its
//   source stream only when the stream has no file name, and its result stream after a run.
// Errors: prepare -3 (ZR_ENOENT) without "ffmpeg.exe", -6 (ZR_EINVAL) no source size; run -18
//   (ZR_ECANCELED) cancelled, -15 (ZR_EFAULT) ffmpeg failed (exit code not 0, or killed at a
//   time-out), -16 (ZR_EUNSUPP) a source without a file name; read and seek -9 (ZR_EBUSY) before a
//   result; write and sync -6.
// Why a plain argument vector: the child is started from it as it stands, never through a shell,
//   so names from a share (quotes, ";", "$( )") stay one argument each.
#pragma once

#include <string>
#include <vector>

#include "core/ktmap.h"
#include "media/ktmediaprog.h"
#include "vfs/xcode/kttranscode.h"

struct zrmutex_s;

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
// The whole argument vector, argv[0] the ffmpeg path; `sourcePath` "" reads standard input. The
// input is read only as KTMediaProg__inputGuard allows.
std::vector<std::string> KTXCodeFFMPEG__commandLine(const std::string& ffmpegPath,
                                                    const std::string& sourcePath,
                                                    const std::string& resultPath,
                                                    const KTXCodeFFMPEG_source& src,
                                                    const KTXCodeFFMPEG_plan& plan);

// Reads the probe program's JSON: "format" gives the container ("format_name") and the bit rate
// ("bit_rate"); in "streams" the first entry whose "codec_type" begins "v" gives the video codec,
// "width", "height" and "duration" (the leading whole seconds), the first beginning "a" the audio
// codec. Sets no parse flag. 0, or -3 (ZR_ENOENT) without a "streams" list.
int KTXCodeFFMPEG__readProbe(IKTMap* json, KTXCodeFFMPEG_source* src);

// What a transcoder is made for.
struct KTXCodeFFMPEGParams {
    std::string dstMimeType;  // "image/jpeg" or "video/mp4"
    int width = 0;            // target size; 0 or below: none
    int height = 0;
    int crop = 0;               // non-zero: a square cut from the middle
    std::string quality;        // "low", "medium", "high", or "" for none
    std::string sourcePath;     // used only when the source stream has no file name
    std::string workFolder;     // where the result goes; "" for "datadir"
    std::string durationLimit;  // MP4: decimal seconds; "" for none
};

class KTXCodeFFMPEG : public KTObjImpl<IKTTranscodeImpl> {
  public:
    int getifc(unsigned iid, void** out) override;
    int read(void* buf, int len) override;
    int write(const void* buf, int len) override;
    int64_t seek(int64_t offset, int whence) override;
    int sync() override;
    // Drops the result stream and deletes the result file and its pre-fast-start copy. 0.
    int close() override;
    int64_t sendTo(IKTStream* dst, int64_t size) override;
    int getProperty(const char* name, char* buffer, int length) override;
    // Once: the result path, the programs, the probe, the output size; later calls answer the
    // first one's result.
    int prepare() override;
    int run(IKTTranscodeEventSink* sink, IKTStream* output) override;
    int cancel() override;
    kttranscode_factory_t getFactory() override;

  protected:
    // `settings` is copied; the source is held only when it has no file name.
    KTXCodeFFMPEG(const KTXCodeFFMPEGParams& params, IKTStream* source,
                  const KTMediaProgSettings& settings);
    ~KTXCodeFFMPEG() override;

    // The process operations, empty here: start argv with its standard error on a pipe (the
    // input stream, when given, on its standard input), handing out the pipe's stream;
    // kill it; look whether it ended: -11 (ZR_ETIMEDOUT) while it runs, else 0 with the exit code,
    // or -18 (ZR_ECANCELED) when it was killed. Called under the transcoder's lock.
    virtual int osForkFFMPEG(const std::vector<std::string>& argv, IKTStream* input,
                             IKTStream** stderrOut);
    virtual int osKillFFMPEG();
    virtual int osWaitFFMPEG(int* exitCode);

  private:
    friend int kttranscode_ffmpeg__factory(IKTTranscode**, IKTTranscodeImpl*,
                                           const KTTranscodeRequest*, IKTStream*);
    int makeResultPath();
    int findPrograms();
    int probe();
    int probeWithJSON();
    int probeWithFFMPEG();
    int prepareOnce();
    int transcode(IKTTranscodeEventSink* sink);
    int finishMp4();
    int openResult();
    // The running child: start (refused when cancelled), the bounded wait, the kill.
    int startFFMPEG(const std::vector<std::string>& argv, IKTStream** stderrOut);
    int waitFFMPEG(int ms, int* exitCode);
    // The exit wait of the settings; past it, `lateLine` is logged, the child killed and waited
    // for without limit.
    int waitEnd(const char* lateLine, int* exitCode);
    void killFFMPEG();
    bool cancelled();
    // Feeds each line of standard error to onLine until its end, cancel (-18), silence past
    // the setting (-11), or (watchResult) a result file unchanged past the setting (-11); a
    // non-zero answer of onLine ends the reading with it.
    template <class OnLine>
    int readLines(IKTStream* err, bool watchResult, OnLine onLine);

    KTMediaProgSettings settings_;
    KTXCodeFFMPEGParams params_;
    std::string sourcePath_;   // "" when the stream is held instead
    KTRef<IKTStream> source_;  // only without a file name
    KTRef<IKTStream> result_;  // after a run
    std::string resultPath_;   // made by prepare, forgotten by close
    std::string ffmpegPath_, presetPath_, probePath_;
    bool searched_ = false;
    KTXCodeFFMPEG_source src_;
    KTXCodeFFMPEG_plan plan_;
    bool prepared_ = false;
    int prepareResult_ = 0;
    int64_t resultSize_ = -1;
    int position_ = 0;  // seconds reached
    int64_t lastProgressMs_ = 0;
    zrmutex_s* lock_ = nullptr;
    bool cancelled_ = false;  // guarded by lock_
    bool running_ = false;    // guarded by lock_
};

// The registry's factory: a "video/" source to "image/jpeg" or "video/mp4"; it reuses an earlier
// ffmpeg transcoder's result of this source when that is large enough and uncropped.
int kttranscode_ffmpeg__factory(IKTTranscode** out, IKTTranscodeImpl* previous,
                                const KTTranscodeRequest* request, IKTStream* source);
// Registers the factory (third, after the two image scalers). The registry's code.
int kttranscode_ffmpeg__init();
