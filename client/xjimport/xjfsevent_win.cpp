// xjfsevent_win: the local-folder eventer over kernel change watches.
#include "client/xjimport/xjfsevent_win.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "client/xjimport/xjclienttask.h"
#include "client/xjimport/xjeventloop.h"
#include "platform/zrfswatch.h"
#include "runtime/zrlog.h"

namespace {

// Turns changes in a local folder tree into one tree event for the sinks. Creation opens the
// kernel watch, builds the eventer and enters it in the one loop that all eventers here share.
// From then on loopDrain reduces the kernel's notifications to a time stamp, and loopWork compares
// the stamps with the clock and notifies the sinks. lastChange_, under mutex_, is what passes from
// one to the other. The destructor takes the eventer out of the loop before it closes the watch.
const char kTag[] = "XJFSEV";

XJEventLoop& loop() {
    // An eventer released late, even while statics are being destroyed, still reaches a live loop
    // from its destructor.
    static XJEventLoop* instance = new XJEventLoop("FSEVENT", kTag);  // never destroyed
    return *instance;
}

class XJFSEventerWin final : public XJFSEventer, public XJEventLoopClient {
  public:
    XJFSEventerWin(IKTURI* uri, unsigned flags, zrfswatch_s* watch, int64_t now)
        : XJFSEventer(uri, flags), watch_(watch), lastFallback_(now) {}

    int loopFd() override { return zrfswatch__getFd(watch_); }
    void loopDrain(int64_t now) override;
    int64_t loopWork(int64_t now) override;
    // The table holds no reference, so the loop has to gain one before it uses an eventer, and
    // gives it back with loopRelease.
    bool loopRetain() override { return tryUpref(); }
    void loopRelease() override { dnref(); }

    // The watch is incomplete or missing: report the whole folder every fallback period.
    bool fallback() const { return watch_ == nullptr || !zrfswatch__isComplete(watch_); }
    // Once: the watch limit left folders unwatched (a new folder may hit it later).
    void logLimit() {
        // A null watch is left out because XJFSEventerWin__new logs that case with its own
        // message.
        if (watch_ == nullptr || zrfswatch__isComplete(watch_) || limitLogged_) return;
        limitLogged_ = true;
        zrlog__print(kTag, 1,
                     "FS listener '%s' reached the kernel's watch limit "
                     "(fs.inotify.max_user_watches): some folders are not watched; reporting "
                     "the whole folder every %d s\n",
                     getWatchedText().c_str(), XJFSEVENTER_WIN_FALLBACK_MS / 1000);
    }

  private:
    ~XJFSEventerWin() override;

    zrfswatch_s* watch_;        // null when the kernel gave no watch instance
    int64_t lastChange_ = 0;    // guarded by mutex_; 0: none
    int64_t lastFallback_ = 0;  // guarded by mutex_
    // Set once the loop has given a slot; the destructor calls remove only then.
    bool inTable_ = false;
    bool limitLogged_ = false;  // loop thread, and the creator before the loop knows it
    friend int ::XJFSEventerWin__new(IXJFSEventer**, IKTURI*, unsigned);
};

XJFSEventerWin::~XJFSEventerWin() {
    zrlog__print(kTag, 8, "Removing FS listener: '%s': %p ...\n", getWatchedText().c_str(),
                 static_cast<void*>(this));
    // Leaves the table first, while the watch is still open, because loopFd and loopDrain use
    // watch_.
    if (inTable_ && loop().remove(this) >= 0)
        zrlog__print(kTag, 8, "Removed FS listener: '?': %p\n", static_cast<void*>(this));
    zrfswatch__close(watch_);
}

void XJFSEventerWin::loopDrain(int64_t now) {
    const int changes = zrfswatch__drain(watch_);
    if (changes < 0) {
        zrlog__print(kTag, 1, "FindNextChangeNotification(%p) failed: %d\n",
                     static_cast<void*>(this), changes);
        return;
    }
    logLimit();
    if (changes == 0) return;
    ZRMutexLock lock(mutex_);
    // Each further change moves the stamp and so restarts the quiet period: changes at 1000 and
    // 21000 ms give a report once the clock is past 51000, not 31000.
    lastChange_ = now;
}

int64_t XJFSEventerWin::loopWork(int64_t now) {
    ZRMutexLock lock(mutex_);
    int64_t wait = -1;
    bool due = false;
    if (lastChange_ != 0) {
        const int64_t elapsed = now - lastChange_;
        // Strictly greater: at exactly 30000 ms the tree does not yet count as quiet. Clearing the
        // stamp makes one burst of changes give one report.
        if (elapsed > XJFSEVENTER_WIN_QUIET_MS) {
            lastChange_ = 0;
            due = true;
        } else {
            wait = elapsed + 200;
        }
    }
    if (fallback()) {
        const int64_t since = now - lastFallback_;
        if (since >= XJFSEVENTER_WIN_FALLBACK_MS) due = true;
        const int64_t period = XJFSEVENTER_WIN_FALLBACK_MS;
        // With 100000 ms gone of the 300000, 200000 are left; after a report the full period
        // counts again.
        const int64_t left = due ? period : period - since;
        wait = wait < 0 ? left : std::min(wait, left);
    }
    if (!due) return wait;
    // A report after a quiet period restarts the fallback period too, since it already covered the
    // whole folder.
    lastFallback_ = now;
    lock.unlock();
    zrlog__print(kTag, 8, "Notify FS Event Sinks: '%s'\n", getWatchedText().c_str());
    KTRef<XJFSEvent> event(
        new XJFSEvent(XJFSEVENT_KIND_TREE, getWatchedURI(), XJFSEVENT_FLAG_FOLDER));
    notifyEvent(event.get());
    return wait;
}

}  // namespace

int XJFSEventerWin__new(IXJFSEventer** out, IKTURI* uri, unsigned flags) {
    if (out == nullptr) return ZR_EINVAL;
    *out = nullptr;
    KTRef<IKTURL> url;
    if (uri == nullptr || url.query(uri, KTTYPE_IID_IKTURL) != 0 || url->getScheme() == nullptr ||
        strcmp(url->getScheme(), "file") != 0 || url->getPath() == nullptr ||
        url->getPath()[0] != '/')
        return ZR_EINVAL;
    const char* path = url->getPath();
    struct stat st;
    // Comes before the watch is opened so that a missing folder yields its own error code; a
    // failed open, other than at the limit, yields just ZR_EUNSPEC.
    if (stat(path, &st) != 0) return zrerror__fromErrno(errno);
    zrfswatch_s* watch = nullptr;
    const int rc = zrfswatch__open(&watch, path);
    if (rc != 0 && rc != ZR_ENOSPC) {
        zrlog__print(kTag, 1, "Failed to add FS listener: '%s': %d\n", path, rc);
        return ZR_EUNSPEC;
    }
    if (rc == ZR_ENOSPC) {
        zrlog__print(kTag, 1, "Failed to add FS listener: '%s': %d\n", path, rc);
        zrlog__print(kTag, 1,
                     "FS listener '%s': the kernel's limit of watch instances is reached "
                     "(fs.inotify.max_user_instances); reporting the whole folder every %d s\n",
                     path, XJFSEVENTER_WIN_FALLBACK_MS / 1000);
    }
    // The creation time serves as the last fallback report, so the first one comes a full period
    // later and not at once.
    auto* eventer = new XJFSEventerWin(uri, flags, watch, XJEventClock__now());
    zrlog__print(kTag, 8, "New FS listener: '%s': %p\n", path, static_cast<void*>(eventer));
    eventer->logLimit();
    const int slot = loop().add(eventer);
    if (slot < 0) {
        zrlog__print(kTag, 1, "No room for FS listener: '%s': %p\n", path,
                     static_cast<void*>(eventer));
        zrfswatch__close(eventer->watch_);
        eventer->watch_ = nullptr;
    } else {
        eventer->inTable_ = true;
    }
    *out = eventer;
    return 0;
}

void XJFSEventerWin__shutdown() {
    loop().shutdown();
}

bool XJFSEventerWin__TEST_settle() {
    return loop().TEST_settle();
}
