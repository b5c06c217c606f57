// Live streaming of catalogued videos (see the header).
#include "media/ktvfs_fsdbmeta_hls.h"

#include <fcntl.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string_view>

#include "catalogue/ktvfs_fsdb.h"
#include "catalogue/ktvfs_fsdb_tasks.h"
#include "catalogue/ktvfs_fsdbmeta.h"
#include "catalogue/ktvfs_fsdbres.h"
#include "core/ktfilestream.h"
#include "core/ktfork2.h"
#include "core/ktjson.h"
#include "core/ktmap.h"
#include "core/ktstream.h"
#include "media/ktmediaprog.h"
#include "media/ktvfs_fsdbvidstream.h"
#include "runtime/ktfile.h"
#include "runtime/zrchild.h"
#include "runtime/zrerror.h"
#include "runtime/zrlog.h"
#include "runtime/zrthread.h"

namespace {

const char* const kTag = "FSDBHL";
const char* const kTaskTag = "FSDBBG";
const char kMaster[] =
    "#EXTM3U\n#EXT-X-STREAM-INF:PROGRAM-ID=1,BANDWIDTH=400000\na.xxj.als.lb.m3u8\n";
const char kPlaylistMime[] = "application/vnd.apple.mpegurl";
// clang-format off
const char kHangLine[] = "HANG-CHECK: %lldms since last update, xcode process is hung *** KILLING XCODE PROCESS ***\n";
// clang-format on
enum { kPathMax = 1024, kInfoTimeoutMs = 60000, kSegmentTimeoutMs = 60000, kXcTimeoutMs = 1000 };
// The probe's answer is a few kilobytes; more is not a description of one video.
enum { kProbeMaxBytes = 1 << 20 };
// The largest picture side taken from the probe: a larger one is a forged header.
enum { kMaxProbeSide = 32768 };

std::atomic<int64_t (*)()> gPaceClock{nullptr};

// The pacing's clock: the real one, or a test's.
int64_t paceTicks() {
    int64_t (*clock)() = gPaceClock.load(std::memory_order_acquire);
    return clock ? clock() : zrtime__getTicks();
}

std::string cut31(std::string text) {
    if (text.size() > 31) text.resize(31);
    return text;
}

// A field of decimal digits alone: 0 with its value, -7 (ZR_ERANGE) when that passes
// KTMEDIAPROG_MAX_SECONDS, -6 (ZR_EINVAL) for any other text.
int secondsField(std::string_view text, int* out) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
        return ZR_EINVAL;
    int64_t value = 0;
    for (const char c : text) {
        value = value * 10 + (c - '0');
        if (value > KTMEDIAPROG_MAX_SECONDS) return ZR_ERANGE;
    }
    *out = int(value);
    return 0;
}

bool fileExists(const std::string& path) {
    return KTFile__stat(path.c_str(), nullptr) == 0;
}

// An empty file at path (the marker, or a fresh TS file before ffmpeg writes it).
void touch(const std::string& path) {
    const int fd = KTFile__open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) KTFile__close(fd);
}

// "%s/<name>" of the install folder.
std::string installed(const std::string& installDir, const char* format, const char* extra = "") {
    char path[kPathMax + 64];
    snprintf(path, sizeof path, format, installDir.c_str(), extra);
    return path;
}

std::vector<const char*> argvOf(const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    return argv;
}

// ---- The live transcode ----

// The hang time as the settings give it now: a change applies to the running transcode too.
int hangMsNow();
// The settings as they are now.
KTLiveStreamSettings settingsNow();

// What every live transcode has: a catalogue task's face, its lock, its output path and the
// source's description.
class KTVFSFSDBBGXCBase : public KTVFSFSDBBGTask {
  public:
    const std::string& output() const { return output_; }
    const KTVFSFSDBVideoInfo& info() const { return info_; }

  protected:
    KTVFSFSDBBGXCBase(KTVFSFSDB* db, const char* fileId, const char* typeName, std::string output,
                      const KTVFSFSDBVideoInfo& info)
        : KTVFSFSDBBGTask(db, KTVFSBGQ_PRIORITY_TRANSCODE, fileId, typeName, 0),
          output_(std::move(output)),
          info_(info) {}
    unsigned classId() const override { return 0; }

    std::mutex lock_;
    const std::string output_;
    const KTVFSFSDBVideoInfo info_;
};

// The ffmpeg transcode of one catalogue's video.
class KTVFSFSDBBGFFXC : public KTVFSFSDBBGXCBase {
  public:
    KTVFSFSDBBGFFXC(KTVFSFSDB* db, const char* fileId, std::string output,
                    const KTVFSFSDBVideoInfo& info)
        : KTVFSFSDBBGXCBase(db, fileId, "ffxc", std::move(output), info), fileId_(fileId) {
        char text[96];
        snprintf(text, sizeof text, "FFXC: %s", fileId_.c_str());
        description_ = text;
    }
    bool isFor(KTVFSFSDB* db, const char* fileId) const {
        return db == getVFS() && fileId_ == fileId;
    }
    // Ended without a whole output: its TS must not be served as the video's.
    bool failed() {
        std::lock_guard<std::mutex> lock(lock_);
        return failed_;
    }
    std::string description() const override { return description_; }

    // Runs ffmpeg to its end (on the "XC" thread, not on the background queue). 0, or -1
    // (ZR_EUNSPEC) when it ended without a whole output.
    int doTask() override {
        run(settingsNow());
        return failed() ? ZR_EUNSPEC : 0;
    }
    // Kills ffmpeg, stopped or not; the transcode then counts as failed. 0.
    int cancel(int) override {
        std::lock_guard<std::mutex> lock(lock_);
        cancelled_ = true;
        failed_ = true;
        if (child_) {
            setStoppedLocked(false);
            setPausedLocked(false);
            zrlog__print(kTaskTag, ZRLOG_INFO, "SIGKILLing ffmpeg\n");
            child_->kill();
        }
        return 0;
    }

    // A player asked for the segment [offset, offset + length) (seconds of the video): the
    // transcode goes on when that brings it within the lead.
    void segmentAsked(int offset, int length) {
        std::lock_guard<std::mutex> lock(lock_);
        const int64_t now = paceTicks();
        // A player that starts, or jumps past what is made or back behind where it plays, plays
        // from this segment once it is made.
        if (paceFrom_ < 0 || offset > std::max(progress_, paceEnd_) ||
            (paceAt_ >= 0 && int64_t(offset + length - paceFrom_) * 1000 < now - paceAt_)) {
            paceFrom_ = offset;
            paceEnd_ = offset + length;
            paceAt_ = -1;
        }
        askedEnd_ = offset + length;
        placeLocked(now);
        if (stopped_ && progress_ <= askedEnd_ + kLeadSeconds) setStoppedLocked(false);
    }
    // No progress line for a while (a transcode given no CPU writes none): the player's pace
    // has gone on meanwhile.
    void paceTick() {
        std::lock_guard<std::mutex> lock(lock_);
        placeLocked(paceTicks());
    }
    // A reader of the whole output (the whole TS, the FLV stream) reads as fast as it can and
    // tells nobody how far it has come: the transcode runs free from now on.
    void runFree() {
        std::lock_guard<std::mutex> lock(lock_);
        free_ = true;
        placeLocked(paceTicks());
        setStoppedLocked(false);
    }

  private:
    // Seconds of video the transcode may be ahead of the end of the newest segment asked for:
    // three segments keep a player that fetches one or two ahead from ever waiting.
    enum { kLeadSeconds = 30 };
    // The transcode takes only CPU time nobody else wants (the idle class) while it is this
    // many seconds of video ahead of where the player plays, or this many past the end of the
    // newest segment asked for (a player that paused). Closer than that, before a player has
    // asked for anything, or while the segment a player starts from is not made yet, it runs at
    // its nice value, fast enough to make the next segment within one segment's playing time
    // even on a machine whose CPUs are never idle, where the idle class alone would leave the
    // player waiting. The player's place is counted from the moment the segment it started
    // from was made (it cannot play before), at the pace of the video's own seconds.
    enum { kPaceLeadSeconds = 15, kIdleLeadSeconds = 10 };
    // Even its nice value is too weak when the request threads keep every CPU busy: nice 19
    // weighs 15 against 1024 for a busy thread at nice 0, about 1.5% of a core, where keeping
    // the player's pace takes about a quarter of one. So while a player waits for a segment
    // that is not made yet, or the transcode is less than kBoostLeadSeconds of video ahead of
    // its place (a player fetches the next segment while one plays: it needs a whole segment
    // of lead, and a little more), the transcode runs at kBoostNice: weight 335 against 1024
    // is about a quarter of each busy core it shares, twice the pace, so it gains about a
    // second of lead per second. It stays there until it is kBoostUntilSeconds ahead (or as
    // far past the newest segment asked for as makes a paused player's idle class). Any lead
    // past that is built at the weak priority: at a stream's start the player asks for its
    // second segment as soon as the first is made, and boosting on to a long lead then made
    // half a minute of video at kBoostNice in the first seconds, the burst that took the
    // downloads' share. A player's next ask boosts the segment it asks for anyway.
    enum { kBoostLeadSeconds = 12, kBoostUntilSeconds = 15 };

  public:
    enum { kBoostNice = 5 };

  private:
    // Without the privilege to lower a child's nice value (a user's default RLIMIT_NICE) a
    // transcode once made nicer could never have its weight back, and nice 19 stalls a player
    // whenever the request threads keep every CPU busy. Such a transcode starts at kBoostNice
    // and keeps it; where the privileged one would drop to nice 19 or the idle class, it is
    // stopped instead (it takes nothing then, and always goes on at once). A stopped transcode
    // makes nothing, where one at nice 19 still creeps on, so it goes on from a player's wait or
    // less than kPaceGoSeconds of lead, and is stopped again kPaceHoldSeconds ahead, or 10 s past
    // the newest segment asked for. A player fetches a segment as the one before it starts to
    // play, 20 s of video before it needs the segment's end: it finds at least 16 of those 20 s
    // made, and the rest is made at once for its ask, well before it is needed. Every second of
    // video it runs ahead beyond that is made at kBoostNice, and at a stream's start all of it
    // would be made in the first seconds, while the downloads need their share; in steady play
    // the video is made at the pace it is watched either way. Before a player has asked for a
    // segment it stops at kBoostUntilSeconds of video, the first segment and some of the next.
    enum { kPaceGoSeconds = 16, kPaceHoldSeconds = 20 };
    // That lead is built slowly at a player's start: the moment the segment it starts from is
    // made it asks for the next one, made at once as any segment waited for is, and needs
    // nothing more for a whole segment's playing time. So the lead allowed then is that segment
    // and a margin, kRampFromSeconds, and it grows to kPaceHoldSeconds over kRampSeconds, the
    // first two segments' playing time. Ten seconds in it is kRampFromSeconds + 4, so a
    // segment asked for then finds at least its start made even where the child goes on only
    // at the lower line (4 s short of the higher one), as the second one did; and the first
    // seconds of a stream make about 20 s of video, not the 30 that took the downloads' share.
    enum { kRampFromSeconds = 12, kRampSeconds = 20 };
    // ffmpeg's progress line (XC thread): the transcode stops once it is past the lead.
    void progressed(int seconds) {
        std::lock_guard<std::mutex> lock(lock_);
        // A thread ffmpeg was starting at the moment of a change may have kept the old value;
        // by its first progress line it has started them all.
        if (progress_ < 0 && boosted_ && !paces_) boostLocked(true);
        progress_ = seconds;
        placeLocked(paceTicks());
        if (!free_ && !cancelled_ && askedEnd_ >= 0 && progress_ > askedEnd_ + kLeadSeconds)
            setStoppedLocked(true);
    }
    // The ticks of the child's running time: they stand still while it is held back (stopped,
    // or in the idle class, where a busy machine may give it no CPU at all), so the hang check
    // never counts a pause the player's lead allows.
    int64_t runTicks() {
        std::lock_guard<std::mutex> lock(lock_);
        const int64_t now = paceTicks();
        return now - heldMs_ - (halted_ || idle_ ? now - heldAt_ : 0);
    }
    // Requires: lock_ is held; wasHeld tells whether the child was held back before a change.
    void heldChangedLocked(bool wasHeld) {
        const bool held = halted_ || idle_;
        if (held == wasHeld) return;
        const int64_t now = paceTicks();
        if (held) {
            heldAt_ = now;
        } else {
            heldMs_ += now - heldAt_;
        }
    }
    // Requires: lock_ is held. Stops the child or lets it go on; whether it is so now.
    bool haltLocked(bool stop) {
        if (stop == halted_) return true;
        if (child_ && KTFork2__setStopped(child_.get(), stop) != 0 && stop) return false;
        const bool wasHeld = halted_ || idle_;
        halted_ = stop;
        heldChangedLocked(wasHeld);
        return true;
    }
    // Requires: lock_ is held. The stop for being kLeadSeconds past the newest segment asked for.
    void setStoppedLocked(bool stop) {
        if (stop == stopped_ || !haltLocked(stop || paused_)) return;
        stopped_ = stop;
        zrlog__print(kTaskTag, ZRLOG_INFO, "XC Task %s: %d s transcoded, %d s asked for\n",
                     stop ? "PAUSE" : "RESUME", progress_, askedEnd_);
    }
    // Requires: lock_ is held. The stop that paces a transcode that may not be given its weight
    // back (see paces_).
    void setPausedLocked(bool pause) {
        if (pause == paused_ || !haltLocked(pause || stopped_)) return;
        paused_ = pause;
        zrlog__print(kTaskTag, ZRLOG_INFO, "XC Task %s: %d s transcoded, %d s asked for\n",
                     pause ? "HOLD" : "GO", progress_, askedEnd_);
    }

    // Requires: lock_ is held. Whether the transcode is far enough ahead of the player (see
    // kPaceLeadSeconds) at `now`; from the moment the segment a player starts from is made, the
    // player's place counts from there.
    bool aheadLocked(int64_t now) {
        if (paceAt_ < 0 && paceFrom_ >= 0 && progress_ >= paceEnd_) paceAt_ = now;
        if (askedEnd_ >= 0 && progress_ >= askedEnd_ + kIdleLeadSeconds) return true;
        return paceAt_ >= 0 &&
               int64_t(progress_ - paceFrom_ - kPaceLeadSeconds) * 1000 > now - paceAt_;
    }
    // Requires: lock_ is held. Whether a player waits, or soon would (see kBoostLeadSeconds).
    bool behindLocked(int64_t now) const {
        if (!child_ || free_ || cancelled_ || paceFrom_ < 0) return false;
        if (paceAt_ < 0 || progress_ < askedEnd_) return true;
        if (askedEnd_ >= 0 && progress_ >= askedEnd_ + kIdleLeadSeconds) return false;
        const int lead = boosted_ ? int(kBoostUntilSeconds) : int(kBoostLeadSeconds);
        return int64_t(progress_ - paceFrom_ - lead) * 1000 < now - paceAt_;
    }
    // Requires: lock_ is held; a child runs. Gives the child kBoostNice (boost) or its starting
    // nice value back. Whether it took it.
    bool boostLocked(bool boost) {
        const int rc =
            KTFork2__setNice(child_.get(), boost ? kBoostNice : int(ZRCHILD_LOW_PRIORITY_NICE));
        if (rc == ZR_EACCES && boost) {
            // This process may not raise a child's priority: it stays at its nice value.
            boostRefused_ = true;
            zrlog__print(kTaskTag, ZRLOG_WARNING, "XC Task stays at its nice value: %d\n", rc);
        }
        return rc == 0;
    }
    // Requires: lock_ is held.
    void setBoostedLocked(bool boost) {
        if (boost == boosted_ || !boostLocked(boost)) return;
        boosted_ = boost;
        zrlog__print(kTaskTag, ZRLOG_INFO, "XC Task NICE %d: %d s transcoded, %d s asked for\n",
                     boost ? int(kBoostNice) : int(ZRCHILD_LOW_PRIORITY_NICE), progress_,
                     askedEnd_);
    }
    // Requires: lock_ is held.
    void setIdleLocked(bool idle) {
        if (idle == idle_) return;
        const int rc = KTFork2__setIdle(child_.get(), idle);
        if (rc == ZR_EACCES && idle) {
            // This process could not bring the child back: it stays at its nice value throughout.
            idleRefused_ = true;
            zrlog__print(kTaskTag, ZRLOG_WARNING, "XC Task stays at its priority: %d\n", rc);
            return;
        }
        if (rc != 0) return;
        const bool wasHeld = halted_ || idle_;
        idle_ = idle;
        heldChangedLocked(wasHeld);
        zrlog__print(kTaskTag, ZRLOG_INFO, "XC Task %s: %d s transcoded, %d s asked for\n",
                     idle ? "IDLE" : "NORMAL", progress_, askedEnd_);
    }
    // Requires: lock_ is held. The scheduling class and nice value the pacing state asks for,
    // applied to the child when they change.
    void placeLocked(int64_t now) {
        const bool ahead = aheadLocked(now);
        if (paces_) {
            paceLocked(now);
            return;
        }
        const bool boost = behindLocked(now) && !boostRefused_;
        // The nice value goes down before the child enters the idle class, so that it comes
        // back from there at its starting value, and up only once it has left it.
        if (!boost) setBoostedLocked(false);
        setIdleLocked(ahead && !boosted_ && child_ && !free_ && !cancelled_ && !idleRefused_);
        if (boost && !idle_) setBoostedLocked(true);
        // The idle class is not free on a server whose request threads wait for the network
        // every few microseconds: it runs in each gap and is preempted at each wake-up. A lead of
        // half a minute built so at a stream's start took the downloads' share as nice 5 did, so
        // past the paced transcode's lead it is stopped as that one is.
        setPausedLocked(farAheadLocked(now));
    }

    // Requires: lock_ is held. Whether the transcode is far enough ahead to be stopped (see
    // kPaceHoldSeconds), on either path: before a player has asked for a segment, at
    // kBoostUntilSeconds of video; never while a player waits for what is not made yet. A
    // segment is whole only once the transcode is past its end: the segmenter ends it at the
    // keyframe that starts the next one, and a child stopped at exactly the end the player asked
    // for (the lead as a player starts allows no more) left its segment open until it went on.
    bool farAheadLocked(int64_t now) const {
        if (!child_ || free_ || cancelled_ || ended_) return false;
        if (paceFrom_ < 0) return progress_ >= kBoostUntilSeconds;
        if (paceAt_ < 0 || progress_ <= askedEnd_) return false;
        if (askedEnd_ >= 0 && progress_ >= askedEnd_ + kIdleLeadSeconds) return true;
        const int64_t played = now - paceAt_;
        const int64_t leadMs =
            paceLeadMs(played) - (paused_ ? int64_t(kPaceHoldSeconds - kPaceGoSeconds) * 1000 : 0);
        return int64_t(progress_ - paceFrom_) * 1000 - leadMs >= played;
    }
    // The lead (ms of video ahead of the player's place) at which the transcode is stopped,
    // `played` ms after the segment the player starts from was made (see kRampFromSeconds).
    static int64_t paceLeadMs(int64_t played) {
        const int64_t from = int64_t(kRampFromSeconds) * 1000,
                      full = int64_t(kPaceHoldSeconds) * 1000;
        return std::min(full, from + std::max<int64_t>(played, 0) * (full - from) /
                                         (int64_t(kRampSeconds) * 1000));
    }

    // Requires: lock_ is held; paces_. The stop or run the pacing state asks for (see paces_).
    void paceLocked(int64_t now) {
        if (!child_) return;
        // A reader of the whole output sets no pace from now on: the lowest priority, for good.
        if (free_ && boosted_) setBoostedLocked(false);
        setPausedLocked(farAheadLocked(now));
    }

    struct HangCheck {
        KTVFSFSDBBGFFXC* task;
        int64_t lastCheck = -1, lastUpdate = -1;
        int64_t size = -1, mtime = -1;
        bool hung = false;
    };
    static int onLine(IKTStream*, const char*, void* context);
    void fail(const char* why, int rc) {
        zrlog__print(kTaskTag, ZRLOG_ERROR, "[%p] FFXC TASK: '%s': %s: %d\n",
                     static_cast<void*>(this), fileId_.c_str(), why, rc);
        std::lock_guard<std::mutex> lock(lock_);
        failed_ = true;
    }

    void run(const KTLiveStreamSettings& settings);

    const std::string fileId_;
    std::string description_;
    KTRef<IKTFork2> child_;   // guarded by lock_, while ffmpeg runs
    bool cancelled_ = false;  // guarded by lock_
    bool failed_ = false;     // guarded by lock_
    // Pacing, guarded by lock_: seconds transcoded (ffmpeg's "time="; -1 before its first
    // progress line), the end of the newest segment asked for (-1: none yet), the segment the
    // player plays from ([paceFrom_, paceEnd_), -1: none yet) and when it was made (-1: not
    // yet), whether a reader of the whole output lets the transcode run free, whether the child
    // is stopped, whether it is in the idle scheduling class (and whether it may never be),
    // whether it runs at kBoostNice (and whether it may never), whether it paces by stops alone
    // (paces_) and is stopped for that, whether the child is stopped for either reason, whether
    // its run is over, and the time it was held back in any way.
    int progress_ = -1;
    int askedEnd_ = -1;
    int paceFrom_ = -1, paceEnd_ = -1;
    int64_t paceAt_ = -1;
    bool free_ = false;
    bool stopped_ = false;
    bool idle_ = false;
    bool idleRefused_ = false;
    bool boosted_ = false, boostRefused_ = false;
    bool paces_ = false, paused_ = false, halted_ = false, ended_ = false;
    int64_t heldAt_ = 0, heldMs_ = 0;
};

int KTVFSFSDBBGFFXC::onLine(IKTStream*, const char* line, void* context) {
    auto* check = static_cast<HangCheck*>(context);
    const char* time = strstr(line, "time=");
    int seconds = 0;
    // ffmpeg's own clock, bounded as the video is: the pacing does arithmetic with it.
    if (time && KTMediaProg__leadingNumber(time + 5, KTMEDIAPROG_MAX_SECONDS, &seconds) == 0)
        check->task->progressed(seconds);
    else
        check->task->paceTick();
    const int64_t now = check->task->runTicks();
    if (check->lastCheck >= 0 && now - check->lastCheck < 1000) return 0;
    check->lastCheck = now;
    KTFile_stat_s st{};
    if (KTFile__stat(check->task->output_.c_str(), &st) == 0 &&
        (check->lastUpdate < 0 || int64_t(st.size) > check->size || st.mtime > check->mtime)) {
        check->size = int64_t(st.size);
        check->mtime = st.mtime;
        check->lastUpdate = now;
    }
    if (check->lastUpdate < 0) check->lastUpdate = now;
    if (now - check->lastUpdate >= hangMsNow()) {
        zrlog__print(kTaskTag, ZRLOG_ERROR, kHangLine,
                     static_cast<long long>(now - check->lastUpdate));
        check->hung = true;
        check->task->cancel(0);
        return 1;
    }
    return 0;
}

void KTVFSFSDBBGFFXC::run(const KTLiveStreamSettings& settings) {
    KTRef<IKTMetadataFile> object;
    if (getVFS()->getFileByID(nullptr, fileId_.c_str(), 0, object.put()) != 0 || !object) {
        fail("Failed FFXCing", ZR_ENOENT);
        return;
    }
    char source[kPathMax + 1];
    const int length = getVFS()->getOSPath(object.get(), source, sizeof source);
    if (length < 0 || length > kPathMax) {
        fail("Failed FFXCing", length < 0 ? length : ZR_ENAMETOOLONG);
        return;
    }
    const std::string rate = settings.targetBitrate ? settings.targetBitrate() : std::string();
    const char* quality = ktvfs_fsdbmeta_hls__quality(info_.highQuality != 0, rate.c_str());
    if (settings.installDir.empty()) {
        zrlog__print(kTaskTag, ZRLOG_ERROR, "doFFXC failed to get XC installdir\n");
        fail("Failed FFXCing", ZR_ENOENT);
        return;
    }
    const std::vector<std::string> args =
        ktvfs_fsdbmeta_hls__transcodeArgs(settings.installDir, source, info_, quality, output_);
    KTRef<IKTFork2> child;
    // The transcode runs ahead of playback with CPU to spare; at a lower priority it leaves the
    // request threads (other downloads) their share.
    int rc = KTFork2__new(KTFORK2_STDERR | KTFORK2_LOW_PRIORITY, child.put());
    if (rc != 0) {
        zrlog__print(kTaskTag, ZRLOG_ERROR, "Failed to instantiate fork: %d\n", rc);
        fail("Failed FFXCing", rc);
        return;
    }
    const bool paces = !zrchild__canLowerNice(ZRCHILD_LOW_PRIORITY_NICE, kBoostNice);
    if (paces) {
        zrlog__print(kTaskTag, ZRLOG_INFO, "XC Task paces by stops at nice %d\n", int(kBoostNice));
        KTFork2__setStartNice(child.get(), kBoostNice);
    }
    child->setIOTimeout(kXcTimeoutMs);
    rc = child->fork(argvOf(args).data(), nullptr);
    if (rc != 0) {
        zrlog__print(kTaskTag, ZRLOG_ERROR, "Failed invoking '%s': %d\n", args[0].c_str(), rc);
        fail("Failed FFXCing", rc);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(lock_);
        child_ = child;
        paces_ = paces;
        boosted_ = paces;
        // A cancel that came while ffmpeg was being started kills it now.
        if (cancelled_) {
            zrlog__print(kTaskTag, ZRLOG_INFO, "SIGKILLing ffmpeg\n");
            child->kill();
        }
        // A player that asked while ffmpeg was being started may be waiting already.
        placeLocked(paceTicks());
    }
    KTRef<IKTStream> errors;
    rc = child->getStream(KTFORK2_STREAM_STDERR, errors.put());
    HangCheck check{this};
    if (rc == 0) {
        rc = KTStream__readLines(errors.get(), ZRLOG_VERBOSE2, onLine, &check);
        if (rc < 0) zrlog__print(kTaskTag, ZRLOG_ERROR, "Failed to read from stderr: %d\n", rc);
    }
    {
        std::lock_guard<std::mutex> lock(lock_);
        ended_ = true;
        setStoppedLocked(false);
        setPausedLocked(false);
    }
    child->kill();
    int exitCode = -1;
    child->wait(-1, &exitCode);
    {
        std::lock_guard<std::mutex> lock(lock_);
        child_.reset();
    }
    if (check.hung || exitCode != 0) fail("Failed FFXCing", exitCode);
}

// ---- Process-wide state ----

struct LiveState {
    std::mutex lock;                 // the live-stream lock
    KTRef<KTVFSFSDBBGFFXC> current;  // guarded by lock
    zrthread_s* thread = nullptr;    // guarded by lock; kept until the next kill
    std::mutex settingsLock;
    KTLiveStreamSettings settings;  // guarded by settingsLock
};

LiveState& state() {
    static auto* live = new LiveState;  // lives as long as the process: threads may outlast exit
    return *live;
}

KTLiveStreamSettings settingsNow() {
    std::lock_guard<std::mutex> lock(state().settingsLock);
    return state().settings;
}

int hangMsNow() {
    std::lock_guard<std::mutex> lock(state().settingsLock);
    return state().settings.hangMs > 0 ? state().settings.hangMs : 60000;
}

void* ktvfs_fsdbmeta_hls__xcThread(void* arg) {
    KTRef<KTVFSFSDBBGFFXC> task(static_cast<KTVFSFSDBBGFFXC*>(arg));  // the thread's reference
    zrlog__print(kTag, ZRLOG_INFO, "XC Task Thread START\n");
    task->doTask();
    touch(task->output() + "-DONE");
    zrlog__print(kTag, ZRLOG_INFO, "XC Task DONE: '%s' [%s]\n", task->output().c_str(),
                 task->description().c_str());
    return nullptr;
}

// Requires: the live-stream lock is held and there is a current task.
void ktvfs_fsdbmeta_hls__killTranscode(LiveState& live) {
    KTRef<KTVFSFSDBBGFFXC> task = std::move(live.current);
    zrlog__print(kTag, ZRLOG_INFO, "XC Task KILL: '%s'\n", task->description().c_str());
    task->cancel(0);
    KTVFSFSDBVidStream__abortPath(task->output().c_str());
    if (live.thread) {
        zrthread__destroy(live.thread);
        live.thread = nullptr;
    }
    // The exact names: the output and its marker; nothing is matched by pattern.
    KTFile__unlink(task->output().c_str());
    KTFile__unlink((task->output() + "-DONE").c_str());
}

// The catalogue path of the object's "TS" derived file, its folders made; "" on failure.
std::string tsPathOf(KTVFSFSDB* db, IKTMetadataFile* object) {
    char prefix[kPathMax];
    const char* id = object->getID();
    if (!id || db->getTNPathPrefix(prefix, sizeof prefix, id, true) < 0) return "";
    return std::string(db->getBasePath()) + "/" + prefix + "TS";
}

int memoryStream(const std::string& text, IKTStream** out) {
    KTMemStream* stream = nullptr;
    const int rc = KTMemStream__new(&stream, nullptr, int(text.size()) + 1,
                                    KTMEMSTREAM_READ | KTMEMSTREAM_WRITE | KTMEMSTREAM_ALLOCATE |
                                        KTMEMSTREAM_OWNBUFFER | KTMEMSTREAM_GROWABLE);
    if (rc != 0) return rc;
    stream->writeString(text.c_str());
    *out = stream;
    return 0;
}

int openSegment(const std::string& installDir, const std::string& tsPath, bool follow,
                const KTLiveName& name, IKTStream** out) {
    if (installDir.empty()) {
        zrlog__print(kTag, ZRLOG_ERROR, "openALSM2TS failed to generate path to qbvseg\n");
        return ZR_ENOENT;
    }
    const std::vector<std::string> args =
        ktvfs_fsdbmeta_hls__segmentArgs(installDir, tsPath, follow, name);
    KTRef<IKTFork2> child;
    int rc = KTFork2__new(KTFORK2_STDOUT, child.put());
    if (rc != 0) {
        zrlog__print(kTag, ZRLOG_ERROR, "Failed to instantiate fork: %d\n", rc);
        return rc;
    }
    child->setIOTimeout(kSegmentTimeoutMs);
    rc = child->fork(argvOf(args).data(), nullptr);
    if (rc != 0) {
        zrlog__print(kTag, ZRLOG_ERROR, "Failed to invoke '%s': %d\n", args[0].c_str(), rc);
        return rc;
    }
    KTRef<IKTStream> output;
    rc = child->getStream(KTFORK2_STREAM_STDOUT, output.put());
    if (rc == 0)
        rc = KTVFSFSDBVidStream__new(out, tsPath.c_str(), output.get(), child.get(), false);
    if (rc != 0) {
        zrlog__print(kTag, ZRLOG_ERROR, "Failed to read from stdout: %d\n", rc);
        child->kill();
        child->wait(-1, nullptr);
    }
    return rc;
}

int openFLV(const std::string& installDir, const std::string& path, bool follow, IKTStream** out) {
    if (installDir.empty()) {
        zrlog__print(kTag, ZRLOG_ERROR, "Failed to obtain installdir path during openFLV\n");
        return ZR_ENOENT;
    }
    // The input is the transcode's own MPEG-TS and is read as nothing else.
    std::vector<std::string> args = {installed(installDir, "%s/ffmpeg"), "-f", "mpegts"};
    const std::vector<std::string> guard = KTMediaProg__inputGuard("-");
    args.insert(args.end(), guard.begin(), guard.end());
    args.insert(args.end(), {"-i", "-", "-f", "flv", "-vcodec", "copy", "-ar", "44100", "-"});
    return KTVFSFSDBVidStream__newFLV(out, path.c_str(), argvOf(args).data(), follow);
}

// What a read of the transcode's output tells its pacing: how far a player has come, or that a
// reader takes the whole output.
void notePlayer(KTVFSFSDBBGFFXC* task, const KTLiveName& name) {
    if (name.kind == KTLIVE_FLV ||
        (name.kind == KTLIVE_SEGMENT &&
         (name.length <= 0 || strcasecmp(name.profile.c_str(), "xx") == 0)))
        task->runFree();
    else if (name.kind == KTLIVE_SEGMENT)
        task->segmentAsked(name.offset, name.length);
}

// Steps of a kind-0 open under the live-stream lock: the TS file, and a transcode when this
// video has none. 0 with the TS path and the task's description.
int prepareTranscode(KTVFSFSDB* db, KTVFSFSDBMetadata* object, const std::string& source,
                     const std::string& name, const KTLiveName& parsed, unsigned flags,
                     std::string* tsPath, KTVFSFSDBVideoInfo* info) {
    LiveState& live = state();
    std::lock_guard<std::mutex> lock(live.lock);
    const char* id = object->getID() ? object->getID() : "";
    const bool mine = live.current && live.current->isFor(db, id);
    const bool starts = name == "als.m3u8" || name == "als.xx.m3u8" || name == "als.flv";
    if (!starts && !mine) {
        zrlog__print(kTag, ZRLOG_WARNING, "Not transcoding this file!\n");
        return ZR_EUNSPEC;
    }
    KTRef<IKTMetadataFile> ts;
    int rc = db->createObjectInt(nullptr, object, "TS", KTVFS_TYPE_FILE, KTVFS_CREATE_RESERVED,
                                 nullptr, ts.put());
    *tsPath = rc == 0 && ts ? tsPathOf(db, object) : std::string();
    if (rc != 0 || tsPath->empty()) {
        if (rc == 0) rc = ZR_ENAMETOOLONG;
        zrlog__print(kTag, ZRLOG_ERROR, "Failed to create TS subfile! %d\n", rc);
        return rc;
    }
    if (mine && (!live.current->failed() || !starts)) {
        zrlog__print(kTag, ZRLOG_INFO, "XC Task EXIST: '%s'\n",
                     live.current->description().c_str());
        notePlayer(live.current.get(), parsed);
        *info = live.current->info();
        return 0;
    }
    if (live.current) ktvfs_fsdbmeta_hls__killTranscode(live);
    KTVFSFSDBVideoInfo described;
    rc = ktvfs_fsdbmeta_hls__getVideoInfo(source.c_str(), &described);
    if (rc == 0 && (described.width <= 0 || described.height <= 0)) rc = ZR_EUNSPEC;
    if (rc != 0) {
        zrlog__print(kTag, ZRLOG_ERROR, "Failed to get source video info! %d\n", rc);
        return rc;
    }
    if (flags & 0x10000000u) {
        zrlog__print(kTag, ZRLOG_INFO, "Forcing HQ transcode for LAN client\n");
        described.highQuality = 1;
    }
    // A TS left by an earlier run must not be read as this one's output.
    KTFile__unlink((*tsPath + "-DONE").c_str());
    touch(*tsPath);
    KTRef<KTVFSFSDBBGFFXC> task(new (std::nothrow) KTVFSFSDBBGFFXC(db, id, *tsPath, described));
    if (!task) return ZR_ENOMEM;
    notePlayer(task.get(), parsed);
    live.current = task;
    if (!live.thread) {
        KTVFSFSDBBGFFXC* threadRef = KTRef<KTVFSFSDBBGFFXC>::retain(task.get()).release();
        rc = zrthread__new(&live.thread, ktvfs_fsdbmeta_hls__xcThread, threadRef, "XC");
        if (rc != 0) {
            threadRef->dnref();
            live.current.reset();
            return rc;
        }
    }
    *info = described;
    return 0;
}

int describe(int kind, const char* mime, int64_t size, KTVFSFSDBMetadata* object,
             IKTMetadataFileStreamInfo** info) {
    KTVFSFSDBMetadataFileStreamInfo* made = nullptr;
    const int rc = KTVFSFSDBMetadataFileStreamInfo__new(
        &made, kind, mime, size, object->getModifiedTime(), object->getCreationTime());
    if (rc == 0) *info = made;
    return rc;
}

int installedOpen(KTVFSFSDB* db, KTVFSFSDBMetadata* object, int kind, unsigned flags,
                  IKTStream** out, const char* name, IKTMetadataFileStreamInfo** info) {
    return ktvfs_fsdbmeta_hls__openResource(db, object, kind, flags, out, name, info);
}

void installedStop(KTVFSFSDB* db) {
    // A catalogue that goes stops its own video's transcode, never another catalogue's.
    if (db) ktvfs_fsdbmeta_hls__stopTranscode(db);
}

const KTVFSFSDBLiveHooks kHooks = {installedOpen, installedStop};

}  // namespace

// ---- Names, playlists, descriptions ----

int ktvfs_fsdbmeta_hls__parseName(const char* name, KTLiveName* out) {
    if (!name || strncmp(name, "als.", 4) != 0) return ZR_EUNSUPP;
    *out = KTLiveName{};
    const std::string_view rest(name + 4);
    if (rest.substr(0, 3) == "flv") {
        out->kind = KTLIVE_FLV;
        return 0;
    }
    const size_t dot = rest.find('.');
    if (dot == std::string_view::npos || dot == 0 || dot > 2) return 0;  // the master
    const std::string_view profile = rest.substr(0, dot);
    const std::string_view tail = rest.substr(dot + 1);
    auto isExt = [](std::string_view e, const char* want) {
        return e.size() == strlen(want) && strncasecmp(e.data(), want, e.size()) == 0;
    };
    if (isExt(tail, "m3u8")) {
        out->kind = KTLIVE_PLAYLIST;
        out->profile = std::string(profile);
        return 0;
    }
    if (isExt(tail, "ts") || isExt(tail, "aac")) {
        out->kind = KTLIVE_SEGMENT;
        out->profile = std::string(profile);
        return 0;
    }
    const size_t under = tail.find('_');
    const size_t ext = tail.find('.', under == std::string_view::npos ? 0 : under);
    int offset = 0, length = 0;
    if (under == std::string_view::npos || ext == std::string_view::npos ||
        !(isExt(tail.substr(ext + 1), "ts") || isExt(tail.substr(ext + 1), "aac")))
        return 0;
    const int offsetRead = secondsField(tail.substr(0, under), &offset);
    const int lengthRead = secondsField(tail.substr(under + 1, ext - under - 1), &length);
    // A segment past the longest video there may be names no segment at all.
    if (offsetRead == ZR_ERANGE || lengthRead == ZR_ERANGE) return ZR_ERANGE;
    if (offsetRead == 0 && lengthRead == 0) {
        out->kind = KTLIVE_SEGMENT;
        out->profile = std::string(profile);
        out->offset = offset;
        out->length = length;
    }
    return 0;
}

std::string ktvfs_fsdbmeta_hls__writeSegmentPlaylist(int duration, const std::string& profile) {
    std::string text = "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXT-X-MEDIA-SEQUENCE:1\n";
    const bool audio = strcasecmp(profile.c_str(), "ao") == 0;
    // A duration past the longest video is no video's: no entries, as for an unknown one (the
    // bound keeps the text under a megabyte).
    if (duration > KTMEDIAPROG_MAX_SECONDS) duration = -1;
    if (duration >= 0) text.reserve(text.size() + size_t(duration / 10 + 1) * 40);
    for (int offset = 0; duration >= 0 && offset <= duration; offset += 10) {
        const int seconds = duration - offset < 10 ? duration - offset : 10;
        char entry[160];
        snprintf(entry, sizeof entry,
                 audio ? "#EXTINF:%d,\na.xxj.als.%s.%d_10.aac\n"
                       : "#EXTINF:%d,\na.xxj.als.%s.%d_10.ts\n",
                 seconds, profile.c_str(), offset);
        text += entry;
    }
    return text + "#EXT-X-ENDLIST\n";
}

std::string ktvfs_fsdbmeta_hls__writeSinglePlaylist(int duration) {
    char text[1024];
    snprintf(text, sizeof text,
             "#EXTM3U\n#EXT-X-TARGETDURATION:%d\n#EXT-X-MEDIA-SEQUENCE:1\n#EXTINF:%d,\n"
             "a.xxj.als.%s.ts\n#EXT-X-ENDLIST\n",
             duration, duration, "xx");
    return text;
}

int ktvfs_fsdbmeta_hls__readProbe(const char* text, size_t length, KTVFSFSDBVideoInfo* info) {
    if (!info) return ZR_EINVAL;
    *info = KTVFSFSDBVideoInfo{};
    if (!text || length == 0 || length > kProbeMaxBytes) return ZR_EINVAL;
    KTRef<KTMap> json;
    if (KTJSONParser__parseString(json.put(), text, int(length)) < 0 || !json) return ZR_EINVAL;
    const auto textOf = KTMediaProg__text;
    // A picture side within [1, kMaxProbeSide], else 0.
    auto sideOf = [](IKTMap* map, const char* key) {
        int side = 0;
        return KTMediaProg__leadingNumber(map->getString(key), kMaxProbeSide, &side) == 0 ? side
                                                                                          : 0;
    };
    // Whole seconds of a "duration" text ("25.023000"); -1 when there is none.
    auto secondsOf = [](IKTMap* map, int* out) {
        const char* value = map->getString("duration");
        if (!value) return 0;
        int seconds = 0;
        const int rc = KTMediaProg__leadingNumber(value, KTMEDIAPROG_MAX_SECONDS, &seconds);
        if (rc == ZR_ERANGE) return rc;
        if (rc == 0 && *out < 0) *out = seconds;
        return 0;
    };
    KTMediaProgProbe probe;
    const int found = KTMediaProg__probeParts(json.get(), "video", "audio", &probe);
    int rc = 0;
    if (IKTMap* format = probe.format.get()) {
        info->container = cut31(textOf(format, "format_name"));
        rc = secondsOf(format, &info->duration);
    }
    if (rc == ZR_ERANGE) {
        *info = KTVFSFSDBVideoInfo{};
        return rc;
    }
    if (found != 0) return found;
    if (IKTMap* video = probe.video.get()) {
        info->videoCodec = cut31(textOf(video, "codec_name"));
        int w = sideOf(video, "width"), h = sideOf(video, "height");
        // A display aspect other than the stored one: the width it is shown at.
        int a = 0, b = 0;
        const std::string aspect = textOf(video, "display_aspect_ratio");
        const size_t colon = aspect.find(':');
        if (w > 0 && h > 0 && colon != std::string::npos &&
            KTMediaProg__leadingNumber(aspect.c_str(), kMaxProbeSide, &a) == 0 &&
            KTMediaProg__leadingNumber(aspect.c_str() + colon + 1, kMaxProbeSide, &b) == 0 &&
            a > 0 && b > 0 && int64_t(a) * h != int64_t(b) * w) {
            const int64_t shown = int64_t(h) * a / b;
            if (shown > 0 && shown < kMaxProbeSide) w = int(shown % 2 ? shown + 1 : shown);
        }
        info->width = w;
        info->height = h;
        rc = secondsOf(video, &info->duration);
    }
    if (probe.audio) info->audioCodec = cut31(textOf(probe.audio.get(), "codec_name"));
    if (rc == ZR_ERANGE) *info = KTVFSFSDBVideoInfo{};
    return rc;
}

const char* ktvfs_fsdbmeta_hls__quality(bool highQuality, const char* targetBitrate) {
    if (highQuality) return "high";
    long rate = 0;
    const std::string_view text(targetBitrate ? targetBitrate : "");
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), rate);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return "low";
    if (rate < 716800) return "low";
    if (rate < 1048576) return "medium";
    if (rate <= 10485759) return "high";
    return "veryhigh";
}

int ktvfs_fsdbmeta_hls__scaledSize(int width, int height, int* outWidth, int* outHeight) {
    if (width <= 0 || height <= 0) return ZR_EINVAL;
    // The smaller of 640 / width and 480 / height, in whole numbers so that no rounding of a
    // quotient shifts a side by one.
    int64_t w, h;
    if (int64_t(640) * height <= int64_t(480) * width) {
        w = 640;
        h = int64_t(height) * 640 / width;
    } else {
        h = 480;
        w = int64_t(width) * 480 / height;
    }
    *outWidth = int(w % 2 ? w + 1 : w);
    *outHeight = int(h % 2 ? h + 1 : h);
    return 0;
}

std::vector<std::string> ktvfs_fsdbmeta_hls__transcodeArgs(const std::string& installDir,
                                                           const std::string& source,
                                                           const KTVFSFSDBVideoInfo& info,
                                                           const char* quality,
                                                           const std::string& output) {
    int w = 0, h = 0;
    ktvfs_fsdbmeta_hls__scaledSize(info.width, info.height, &w, &h);
    zrlog__print(kTaskTag, ZRLOG_INFO, "Scaling image %dx%d -> %dx%d\n", info.width, info.height, w,
                 h);
    return {installed(installDir, "%s/ffmpeg"),
            "-y",
            "-protocol_whitelist",
            "file",
            "-format_whitelist",
            KTMEDIAPROG_VIDEO_FORMATS,
            "-i",
            source,
            "-f",
            "mpegts",
            "-s",
            std::to_string(w) + "x" + std::to_string(h),
            "-r",
            "30",
            "-fpre",
            installed(installDir, "%s/xxj.%s.ffpreset", quality),
            "-vcodec",
            "libx264",
            "-acodec",
            "libfaac",
            "-ar",
            "44100",
            "-ac",
            "2",
            output};
}

std::vector<std::string> ktvfs_fsdbmeta_hls__segmentArgs(const std::string& installDir,
                                                         const std::string& tsPath, bool follow,
                                                         const KTLiveName& name) {
    std::vector<std::string> args = {installed(installDir, "%s/qbvseg"), "-i", tsPath, "-f",
                                     "mpegts"};
    if (follow) args.push_back("-F");
    if (name.length > 0) args.insert(args.end(), {"-t", std::to_string(name.length)});
    if (name.offset >= 1) args.insert(args.end(), {"-s", std::to_string(name.offset)});
    if (strcasecmp(name.profile.c_str(), "ao") == 0) args.push_back("-a");
    return args;
}

// ---- Children and the open ----

int ktvfs_fsdbmeta_hls__getVideoInfo(const char* path, KTVFSFSDBVideoInfo* info) {
    *info = KTVFSFSDBVideoInfo{};
    const std::string installDir = settingsNow().installDir;
    std::string probe;
    if (installDir.empty() || KTMediaProg__find(installDir, "vuzo_ruvar.exe", &probe) != 0) {
        zrlog__print(kTag, ZRLOG_ERROR, "Failed to obtain the probe program's path\n");
        return ZR_EUNSPEC;
    }
    // The description comes from the probe's structured answer: ffmpeg's own text echoes the
    // file's name and its tags, which may hold lines that read like a description.
    KTMediaProgSettings bounds;
    bounds.msOutputStall = kInfoTimeoutMs;
    bounds.maxOutputBytes = kProbeMaxBytes;
    KTMediaProgOutput output;
    const char* argv[] = {probe.c_str(), path, nullptr};
    int rc = KTMediaProg__run(kTag, argv, bounds, &output);
    if (rc == 0 && output.exitCode != 0) {
        // The probe reads only a video container that holds its media itself.
        zrlog__print(kTag, ZRLOG_ERROR, "Not a video the live stream reads: '%s' (probe exit %d)\n",
                     path, output.exitCode);
        return ZR_EUNSPEC;
    }
    if (rc == 0) rc = ktvfs_fsdbmeta_hls__readProbe(output.bytes.data(), output.bytes.size(), info);
    if (rc == ZR_ERANGE) {
        zrlog__print(kTag, ZRLOG_ERROR, "Video duration out of range (at most %d s): '%s'\n",
                     int(KTMEDIAPROG_MAX_SECONDS), path);
        return ZR_EUNSPEC;
    }
    if (rc != 0) {
        zrlog__print(kTag, ZRLOG_ERROR, "Failed to parse the probe's output: %d\n", rc);
        return ZR_EUNSPEC;
    }
    return 0;
}

namespace {

int openResourceOf(KTVFSFSDB* db, KTVFSFSDBMetadata* object, int kind, unsigned flags,
                   IKTStream** out, const char* name, IKTMetadataFileStreamInfo** info) {
    KTLiveName parsed;
    if (!db || !object || !out) return ZR_EUNSUPP;
    const int named = ktvfs_fsdbmeta_hls__parseName(name, &parsed);
    if (named == ZR_ERANGE) {
        zrlog__print(kTag, ZRLOG_WARNING, "No such live stream segment: '%s'\n", name);
        return ZR_ENOENT;
    }
    if (named != 0) return ZR_EUNSUPP;
    char local[kPathMax + 1];
    const int length = db->getOSPath(object, local, sizeof local);
    if (length < 0 || length > kPathMax) return ZR_EUNSUPP;
    std::string path = local;
    bool follow = false;
    KTVFSFSDBVideoInfo described;
    if (kind == KTVFS_RES_PRIMARY) {
        const char* mime = object->getMimeType();
        if (!mime || strncmp(mime, "video/", 6) != 0) return ZR_EUNSPEC;
        follow = true;
        const int rc = prepareTranscode(db, object, local, name, parsed, flags, &path, &described);
        if (rc != 0) return rc;
    } else if (kind != KTVFS_RES_ST) {
        return ZR_EUNSPEC;
    } else if (parsed.kind == KTLIVE_FLV ||
               (parsed.kind == KTLIVE_SEGMENT && strcasecmp(parsed.profile.c_str(), "xx") != 0)) {
        // The segmenter and the FLV remux read only what the live transcode wrote; a stored
        // stream resource may have been put there by anyone who can write the file.
        zrlog__print(kTag, ZRLOG_ERROR,
                     "Live stream refused: '%s' is a stored resource, not a live transcode's\n",
                     name);
        return ZR_EUNSPEC;
    }

    const std::string installDir = settingsNow().installDir;
    const char* mime = kPlaylistMime;
    int64_t size = -1;
    int rc = 0;
    KTRef<IKTStream> stream;
    switch (parsed.kind) {
        case KTLIVE_SEGMENT:
            if (!fileExists(path)) {
                zrlog__print(kTag, ZRLOG_WARNING, "Tried to livestream missing file: '%s'\n",
                             path.c_str());
                return ZR_EUNSPEC;
            }
            mime = strcasecmp(parsed.profile.c_str(), "ao") == 0 ? "audio/x-m4a" : "video/MP2T";
            if (strcasecmp(parsed.profile.c_str(), "xx") == 0) {
                KTRef<IKTStream> file;
                rc = KTFile__openStream(file.put(), path.c_str(), 0, KTSTREAM_O_READ);
                if (rc == 0)
                    rc = KTVFSFSDBVidStream__new(stream.put(), path.c_str(), file.get(), nullptr,
                                                 follow);
            } else {
                rc = openSegment(installDir, path, follow, parsed, stream.put());
            }
            break;
        case KTLIVE_PLAYLIST: {
            if (described.duration < 0) ktvfs_fsdbmeta_hls__getVideoInfo(local, &described);
            const std::string text =
                strcasecmp(parsed.profile.c_str(), "xx") == 0
                    ? ktvfs_fsdbmeta_hls__writeSinglePlaylist(described.duration)
                    : ktvfs_fsdbmeta_hls__writeSegmentPlaylist(described.duration, parsed.profile);
            size = int64_t(text.size());
            rc = memoryStream(text, stream.put());
            break;
        }
        case KTLIVE_FLV:
            if (!fileExists(path)) {
                zrlog__print(kTag, ZRLOG_WARNING, "Tried to flvstream missing file: '%s'\n",
                             path.c_str());
                return ZR_EUNSPEC;
            }
            mime = "video/x-flv";
            rc = openFLV(installDir, path, follow, stream.put());
            break;
        case KTLIVE_MASTER:
            size = int64_t(sizeof kMaster - 1);
            rc = memoryStream(kMaster, stream.put());
            break;
    }
    if (rc != 0) return rc;
    if (info) {
        rc = describe(kind, mime, size, object, info);
        if (rc != 0) {
            stream->close();
            return rc;
        }
    }
    *out = stream.release();
    return 0;
}

}  // namespace

int ktvfs_fsdbmeta_hls__openResource(KTVFSFSDB* db, KTVFSFSDBMetadata* object, int kind,
                                     unsigned flags, IKTStream** out, const char* name,
                                     IKTMetadataFileStreamInfo** info) {
    if (out) *out = nullptr;
    if (info) *info = nullptr;
    // A request answers with a code, whatever it asks for: no exception leaves it.
    try {
        return openResourceOf(db, object, kind, flags, out, name, info);
    } catch (const std::bad_alloc&) {
        zrlog__print(kTag, ZRLOG_ERROR, "Out of memory opening '%s'\n", name ? name : "");
        return ZR_ENOMEM;
    }
}

void ktvfs_fsdbmeta_hls__stopTranscode(KTVFSFSDB* db) {
    LiveState& live = state();
    std::lock_guard<std::mutex> lock(live.lock);
    if (live.current && (!db || live.current->getVFS() == db))
        ktvfs_fsdbmeta_hls__killTranscode(live);
}

int ktvfs_fsdbmeta_hls__getCurrentTask(KTVFSFSDBBGTask** out) {
    if (!out) return ZR_EINVAL;
    LiveState& live = state();
    std::lock_guard<std::mutex> lock(live.lock);
    *out = live.current.get();
    if (!*out) return ZR_ENOENT;
    (*out)->upref();
    return 0;
}

void ktvfs_fsdbmeta_hls__configure(const KTLiveStreamSettings& settings) {
    std::lock_guard<std::mutex> lock(state().settingsLock);
    state().settings = settings;
}

void ktvfs_fsdbmeta_hls__TEST_setClock(int64_t (*clock)()) {
    gPaceClock.store(clock, std::memory_order_release);
}

void ktvfs_fsdbmeta_hls__install() {
    KTVFSFSDB__setLiveHooks(&kHooks);
}
