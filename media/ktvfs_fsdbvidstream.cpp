// Live-streaming answers: growing-file reads, child output, the FLV feeder (see the header).
#include "media/ktvfs_fsdbvidstream.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>

#include "core/ktfilestream.h"
#include "runtime/ktfile.h"
#include "runtime/zrerror.h"
#include "runtime/zrlog.h"
#include "runtime/zrthread.h"

namespace {

// Builds streams over a file that may still be growing or over a child's output, and lets another
// thread end their reads. KTVFSFSDBVidStream__newFLV sets up two flows: a feeder thread copies the
// file into the child's input, while the VidStream handed to the caller reads the child's output.
// The two share one atomic abort flag, which both the stream's close and its abort set. Each
// VidStream enters a process-wide set in its constructor and leaves it in its destructor, and
// KTVFSFSDBVidStream__abortPath searches that set by path. Closing has a fixed order: flag, kill,
// inner stream, feeder, child.
const char* const kTag = "FSDBHL";
enum { kFeedBlock = 4096, kPipeTimeoutMs = 60000 };

using AbortFlag = std::shared_ptr<std::atomic<int>>;

// For "a.ts" this looks for "a.ts-DONE". Only existence counts, and a failing stat reads as "not
// finished yet", so followRead goes on polling until its own time limit.
bool markerExists(const std::string& path) {
    return KTFile__stat((path + "-DONE").c_str(), nullptr) == 0;
}

// Waits (50 ms polls) until `readMore` gives data, the marker exists, the flag is set or the
// follow wait is over; answers readMore's last answer (0 at those ends).
template <typename ReadMore>
int followRead(const std::string& path, const AbortFlag& abort, int* waitedMs, ReadMore readMore) {
    // The clock starts anew with each call, so the limit is on one stretch without data, not on
    // the whole playback.
    const int64_t began = zrtime__getTicks();
    for (;;) {
        const int n = readMore();
        // Errors leave here at once as well: only an empty read is a reason to wait.
        if (n != 0) return n;
        if (markerExists(path)) {
            // What was written before the marker appeared is read first.
            const int last = readMore();
            if (last == 0) zrlog__print(kTag, ZRLOG_VERBOSE, "Read 0 and following -- DONE\n");
            return last;
        }
        if (abort && abort->load()) return 0;
        const int64_t waited = zrtime__getTicks() - began;
        if (waited >= KTVIDSTREAM_FOLLOW_WAIT_MS) {
            zrlog__print(kTag, ZRLOG_WARNING, "Read 0 and following -- TIMEOUT %lldms\n",
                         static_cast<long long>(waited));
            return 0;
        }
        zrtime__sleep(KTVIDSTREAM_POLL_MS);
        // Adds the nominal poll time, not the measured one; the feeder only logs it. The time
        // limit above uses the real clock.
        if (waitedMs) *waitedMs += KTVIDSTREAM_POLL_MS;
    }
}

class VidStream;

// The open streams; a stream leaves the list first thing in its destructor, so a stream found
// under the lock is alive until the lock is left.
std::mutex& listLock() {
    // Allocated once and not deleted, so a stream that ends during process exit still finds a
    // working lock. The set below is kept the same way.
    static std::mutex* lock = new std::mutex;
    return *lock;
}
// Touch the set only with listLock() held, as the constructor, the destructor, the abort and the
// count do.
std::set<VidStream*>& openStreams() {
    static auto* streams = new std::set<VidStream*>;
    return *streams;
}

// Everything the feeder thread works with. KTVFSFSDBVidStream__newFLV fills it and deletes it if
// the thread can't start; otherwise the thread owns it and deletes it on return.
struct Feeder {
    std::string path;
    KTRef<IKTStream> file;
    KTRef<IKTStream> input;  // the child's standard input
    bool follow = false;
    AbortFlag abort;
};

void* ktvfs_fsdbmeta_hls__pipeToStdin(void* arg) {
    // Takes over the argument, so each way out of the loop also releases the file and the child's
    // input.
    std::unique_ptr<Feeder> feeder(static_cast<Feeder*>(arg));
    zrlog__print(kTag, ZRLOG_VERBOSE, "Piping to fork stdin...\n");
    int readTotal = 0, wroteTotal = 0;
    int waitedMs = 0;
    char block[kFeedBlock];
    for (;;) {
        if (feeder->abort->load()) break;
        int n = feeder->file->read(block, sizeof block);
        // Without follow an empty read is the real end of the file; with it, zero comes back only
        // after the marker, an abort or the time limit.
        if (n == 0 && feeder->follow)
            n = followRead(feeder->path, feeder->abort, &waitedMs,
                           [&] { return feeder->file->read(block, sizeof block); });
        if (n < 0) {
            zrlog__print(kTag, ZRLOG_WARNING, "Read failed: %d\n", n);
            break;
        }
        if (n == 0) break;
        readTotal += n;
        int written = 0;
        // A write may take part of a block: if 1000 of 4096 bytes go through, the next one starts
        // at block + 1000 with 3096 left. An answer of 0 ends the loop like an error, so it can't
        // spin.
        while (written < n && !feeder->abort->load()) {
            const int w = feeder->input->write(block + written, n - written);
            if (w <= 0) break;
            written += w;
        }
        wroteTotal += written;
        if (written < n) {
            zrlog__print(kTag, ZRLOG_VERBOSE, "Wrote too little (%d) -- BREAK\n", written);
            break;
        }
    }
    // Closing the input is what tells the child that no more data comes, so that it can finish its
    // output and the reader can reach the end.
    feeder->input->close();
    feeder->file->close();
    zrlog__print(kTag, ZRLOG_VERBOSE,
                 "Piping to fork stdin -- DONE [READ: %d, WROTE: %d, WAITED: %ldms]\n", readTotal,
                 wroteTotal, long(waitedMs));
    return nullptr;
}

class VidStream : public KTObjImpl<IKTStream> {
  public:
    VidStream(const char* path, IKTStream* inner, IKTFork2* child, bool follow, AbortFlag abort)
        : path_(path),
          inner_(KTRef<IKTStream>::retain(inner)),
          child_(KTRef<IKTFork2>::retain(child)),
          abort_(abort ? std::move(abort) : std::make_shared<std::atomic<int>>(0)),
          follow_(follow) {
        // Entering the set is the last step of construction: from here on an abort may come from
        // another thread, and by then the members it uses are set.
        std::lock_guard<std::mutex> lock(listLock());
        openStreams().insert(this);
    }

    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ || iid == KTTYPE_IID_IKTSTREAM)
            return KTObj__answer(static_cast<IKTStream*>(this), out);
        return ZR_ENOENT;
    }

    int read(void* buf, int len) override {
        // An aborted or closed stream answers 0, so its user sees an ordinary end of data, not an
        // error.
        if (closed_ || abort_->load()) return 0;
        const int n = inner_->read(buf, len);
        if (n != 0 || !follow_) return n;
        return followRead(path_, abort_, nullptr, [&] { return inner_->read(buf, len); });
    }
    int write(const void*, int) override { return ZR_EUNSUPP; }
    int64_t seek(int64_t offset, int whence) override {
        return closed_ ? int64_t(ZR_EINVAL) : inner_->seek(offset, whence);
    }
    int sync() override { return 0; }
    int64_t sendTo(IKTStream* dst, int64_t size) override {
        if (closed_) return ZR_EINVAL;
        // A growing file goes through read, where the waits are.
        return follow_ ? KTStream__genericSendTo(this, dst, size) : inner_->sendTo(dst, size);
    }
    // The kill has to precede the join: a feeder blocked writing to a full pipe is released by the
    // child's end, not by the flag. closed_ makes a second call harmless, which the destructor
    // relies on after an explicit close.
    int close() override {
        if (closed_) return 0;
        closed_ = true;
        abort_->store(1);
        killChild();
        inner_->close();
        if (feeder_) {
            zrthread__destroy(feeder_);
            feeder_ = nullptr;
        }
        if (child_) child_->wait(-1, nullptr);
        return 0;
    }

    // Any thread: ends the reads and the child's output; the holder still closes.
    void abort() {
        // The flag goes up before the kill, so a reader or feeder woken by the child's end already
        // finds it set.
        abort_->store(1);
        killChild();
    }
    const std::string& path() const { return path_; }
    void setFeeder(zrthread_s* feeder) { feeder_ = feeder; }

  private:
    ~VidStream() override {
        {
            // The lock is left before close, which may block on the feeder and the child; holding
            // it would stall aborts and counts for all other streams.
            std::lock_guard<std::mutex> lock(listLock());
            openStreams().erase(this);
        }
        close();
    }
    // Runs from close and from abort, possibly at the same time. Once close has passed here, a
    // late abort finds childKilled_ set and doesn't signal a process that was already waited for.
    void killChild() {
        std::lock_guard<std::mutex> lock(childLock_);
        if (child_ && !childKilled_) {
            child_->kill();
            childKilled_ = true;
        }
    }

    const std::string path_;
    KTRef<IKTStream> inner_;
    KTRef<IKTFork2> child_;
    AbortFlag abort_;
    const bool follow_;
    std::atomic<bool> closed_{false};
    std::mutex childLock_;      // one kill, before the holder's wait
    bool childKilled_ = false;  // guarded by childLock_
    zrthread_s* feeder_ = nullptr;
};

}  // namespace

int KTVFSFSDBVidStream__new(IKTStream** out, const char* path, IKTStream* inner, IKTFork2* child,
                            bool follow) {
    *out = nullptr;
    if (!path || !inner) return ZR_EINVAL;
    auto* stream = new (std::nothrow) VidStream(path, inner, child, follow, nullptr);
    if (!stream) return ZR_ENOMEM;
    *out = stream;
    return 0;
}

// Undoing depends on how far it got: before the fork, dropping the references is enough; after it,
// the child must be killed and waited for; once the VidStream exists, its close does both.
int KTVFSFSDBVidStream__newFLV(IKTStream** out, const char* path, const char* const* argv,
                               bool follow) {
    *out = nullptr;
    KTRef<IKTStream> file;
    int rc = KTFile__openStream(file.put(), path, 0, KTSTREAM_O_READ);
    if (rc != 0) {
        zrlog__print(kTag, ZRLOG_ERROR, "Failed to open '%s': %d\n", path, rc);
        return rc;
    }
    KTRef<IKTFork2> child;
    rc = KTFork2__new(KTFORK2_STDIN | KTFORK2_STDOUT, child.put());
    if (rc != 0) {
        zrlog__print(kTag, ZRLOG_ERROR, "Failed to instantiate fork: %d\n", rc);
        return rc;
    }
    child->setIOTimeout(kPipeTimeoutMs);
    rc = child->fork(argv, nullptr);
    if (rc != 0) {
        zrlog__print(kTag, ZRLOG_ERROR, "Failed to invoke '%s': %d\n", argv[0], rc);
        return rc;
    }
    KTRef<IKTStream> output, input;
    rc = child->getStream(KTFORK2_STREAM_STDOUT, output.put());
    if (rc == 0) rc = child->getStream(KTFORK2_STREAM_STDIN, input.put());
    if (rc != 0) {
        zrlog__print(kTag, ZRLOG_ERROR, "Failed to get fork's stdout stream: %d\n", rc);
        child->kill();
        child->wait(-1, nullptr);
        return rc;
    }
    AbortFlag abort = std::make_shared<std::atomic<int>>(0);
    // Passes follow as false because the waiting is the feeder's job; the child's output simply
    // ends. The stream can already be aborted here, and a feeder started afterwards then leaves at
    // its first look at the flag.
    KTRef<VidStream> stream(new (std::nothrow)
                                VidStream(path, output.get(), child.get(), false, abort));
    if (!stream) {
        child->kill();
        child->wait(-1, nullptr);
        return ZR_ENOMEM;
    }
    auto* feeder =
        new (std::nothrow) Feeder{path, std::move(file), std::move(input), follow, abort};
    zrthread_s* thread = nullptr;
    rc = feeder ? zrthread__new(&thread, ktvfs_fsdbmeta_hls__pipeToStdin, feeder, "FLVWR")
                : ZR_ENOMEM;
    if (rc != 0) {
        zrlog__print(kTag, ZRLOG_ERROR, "Failed to spawn flv write thread: %d\n", rc);
        // Frees the file and the child's input, which the feeder had taken over. setFeeder wasn't
        // called, so the close below has no thread to join.
        delete feeder;
        stream->close();
        return rc;
    }
    stream->setFeeder(thread);
    *out = stream.release();
    return 0;
}

// Compares the path text exactly, so the same file under another spelling isn't found. Streams
// stay in the set until they are destroyed, so a second call counts them again.
int KTVFSFSDBVidStream__abortPath(const char* path) {
    std::lock_guard<std::mutex> lock(listLock());
    int found = 0;
    for (VidStream* stream : openStreams()) {
        if (stream->path() != path) continue;
        zrlog__print(kTag, ZRLOG_INFO, "XC Vid Stream KILL: %p\n", static_cast<void*>(stream));
        stream->abort();
        ++found;
    }
    return found;
}

// Includes streams that were closed but whose last reference is still held.
int KTVFSFSDBVidStream__count() {
    std::lock_guard<std::mutex> lock(listLock());
    return int(openStreams().size());
}
