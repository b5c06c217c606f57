// The video transcoder's process operations on the runtime's child processes.
#include "media/kttranscode_ffmpeg_win32.h"

#include <new>

#include "core/ktfork2.h"
#include "runtime/zrerror.h"
#include "runtime/zrlog.h"

namespace {

// Starts, kills and reaps one ffmpeg child through three hooks of the base transcoder. The fork
// hook either waits for the child itself, when no stderr stream is wanted, or keeps it in child_
// and hands that stream out. The wait hook then polls child_ and drops it at its end; killed_
// carries a kill over to that last answer.
const char kTag[] = "XCFFMPEG";

class KTXCodeFFMPEGWin32 final : public KTXCodeFFMPEG {
  public:
    KTXCodeFFMPEGWin32(const KTXCodeFFMPEGParams& params, IKTStream* source,
                       const KTMediaProgSettings& settings)
        : KTXCodeFFMPEG(params, source, settings) {}

  protected:
    int osForkFFMPEG(const std::vector<std::string>& argv, IKTStream* input,
                     IKTStream** stderrOut) override;
    int osKillFFMPEG() override;
    int osWaitFFMPEG(int* exitCode) override;

  private:
    ~KTXCodeFFMPEGWin32() override {
        // A child still running here was never waited for: end it with its group.
        if (child_) {
            child_->kill();
            child_->wait(-1, nullptr);
        }
    }

    KTRef<IKTFork2> child_;
    bool killed_ = false;
};

int KTXCodeFFMPEGWin32::osForkFFMPEG(const std::vector<std::string>& argv, IKTStream* input,
                                     IKTStream** stderrOut) {
    if (input) {
        for (int i = 0; i < 3; ++i)
            zrlog__print(kTag, ZRLOG_ERROR,
                         "!!! IMPLEMENT KTXCodeFFMPEGWin32::osForkFFMPEG(istrm) !!!\n");
        return ZR_EUNSUPP;
    }
    std::vector<const char*> args;
    for (const std::string& a : argv) args.push_back(a.c_str());
    // fork gets no count, so the null entry marks the end of the arguments.
    args.push_back(nullptr);
    KTRef<IKTFork2> child;
    int rc = KTFork2__new(stderrOut ? unsigned(KTFORK2_STDERR) : 0u, child.put());
    if (rc != 0) return rc;
    rc = child->fork(args.data(), nullptr);
    if (rc != 0) {
        zrlog__print(kTag, ZRLOG_ERROR, "Failed to start '%s': %d\n", args[0], rc);
        return rc;
    }
    killed_ = false;
    // Without a taker for stderr the call blocks until the child ends and returns its exit code;
    // child_ is not set.
    if (!stderrOut) {
        int code = 0;
        rc = child->wait(-1, &code);
        return rc != 0 ? rc : code;
    }
    rc = child->getStream(KTFORK2_STREAM_STDERR, stderrOut);
    if (rc != 0) {
        // The child runs already but is not in child_ yet, so the destructor would not end it.
        child->kill();
        child->wait(-1, nullptr);
        return rc;
    }
    child_ = std::move(child);
    return 0;
}

int KTXCodeFFMPEGWin32::osKillFFMPEG() {
    killed_ = true;
    if (child_) child_->kill();
    return 0;
}

int KTXCodeFFMPEGWin32::osWaitFFMPEG(int* exitCode) {
    if (!child_) return ZR_EHANDLED;
    int code = 0;
    // A time-out of 0 makes this a poll: ZR_ETIMEDOUT leaves child_ for the next call, while any
    // other answer drops it, so a further call gets ZR_EHANDLED.
    const int rc = child_->wait(0, &code);
    if (rc == ZR_ETIMEDOUT) return rc;
    child_.reset();
    if (exitCode) *exitCode = code;
    if (rc != 0) return rc;
    return killed_ ? int(ZR_ECANCELED) : 0;
}

}  // namespace

int KTXCodeFFMPEGWin32__create(IKTTranscode** out, const KTXCodeFFMPEGParams& params,
                               IKTStream* source) {
    if (!out) return ZR_EINVAL;
    *out = new (std::nothrow) KTXCodeFFMPEGWin32(params, source, KTMediaProg__settings());
    return *out ? 0 : int(ZR_ENOMEM);
}
