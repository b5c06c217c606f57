// xjnetevent_win: the network eventer over the routing socket.
#include "client/xjimport/xjnetevent_win.h"

#include <vector>

#include "client/xjimport/xjfsevent.h"
#include "platform/zrnetwatch.h"
#include "runtime/zrlog.h"
#include "runtime/zrnetif.h"

namespace {

// Turns bursts of routing changes into single network events. The shared loop thread calls
// loopDrain, which stamps the time of the latest change, and loopWork, which waits until that
// stamp is old enough, then asks for the current availability and tells the sinks. The stamp and
// the sink list share one mutex, which is released before a sink is called. An eventer joins the
// loop in XJNetEventer__new and leaves it in its destructor.
const char kTag[] = "XJNETE";
const char kThreadTag[] = "XJNETEV";

XJEventLoop& loop() {
    static XJEventLoop* instance = new XJEventLoop("NETEVENT", kThreadTag);  // never destroyed
    return *instance;
}

class XJNetEventerWin final : public KTObjImpl<IXJNetEventer>, public XJEventLoopClient {
  public:
    XJNetEventerWin(unsigned flags, zrnetwatch_s* watch) : flags_(flags), watch_(watch) {
        zrmutex__new_named(&mutex_, "xjnetevent_win.cpp:24");
    }

    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ) return KTObj__answer<IXJNetEventer>(this, out);
        return ZR_ENOENT;
    }
    int refresh() override { return XJNetEventer__isNetworkAvailable(); }
    int addSink(IXJNetEventSink* sink, int) override { return sinks_.add(mutex_, sink); }
    int removeSink(IXJNetEventSink* sink) override { return sinks_.remove(mutex_, sink); }
    int notifySinks(IXJNetEvent* event) override {
        // Walks a copy of the list, so a sink may add or remove sinks during its call; such a
        // change counts from the next event on.
        for (const auto& sink : sinks_.snapshot(mutex_)) sink->onNetEvent(event);
        return 0;
    }

    int loopFd() override { return zrnetwatch__getFd(watch_); }
    void loopDrain(int64_t now) override;
    int64_t loopWork(int64_t now) override;
    // The loop's table holds no reference, so an eventer may already be on its way to destruction;
    // tryUpref then refuses and the loop must not use it.
    bool loopRetain() override { return tryUpref(); }
    void loopRelease() override { dnref(); }

    int slot_ = -1;

  private:
    ~XJNetEventerWin() override;

    unsigned flags_;  // kept; no effect
    zrnetwatch_s* watch_;
    zrmutex_s* mutex_ = nullptr;
    XJEventSinks<IXJNetEventSink> sinks_;  // guarded by mutex_
    int64_t lastChange_ = 0;               // guarded by mutex_; 0: none
};

XJNetEventerWin::~XJNetEventerWin() {
    zrlog__print(kTag, 8, "[LOCKED] Removing network interface listener @ %d: %p ...\n", slot_,
                 static_cast<void*>(this));
    // Leaves the loop before the watch is closed, since the loop asks for the watch's descriptor
    // through loopFd. Slot -1 means the eventer was never in the table.
    if (slot_ >= 0 && loop().remove(this) >= 0)
        zrlog__print(kThreadTag, 8, "[LOCKED] Removed network interface listener @ %d: %p\n", slot_,
                     static_cast<void*>(this));
    zrnetwatch__close(watch_);
    sinks_.clear();
    zrmutex__destroy(mutex_);
}

void XJNetEventerWin::loopDrain(int64_t now) {
    const int changes = zrnetwatch__drain(watch_);
    if (changes < 0) {
        zrlog__print(kThreadTag, 1, "[LOCKED] GetOverlappedResult(%p) failed: %d\n",
                     static_cast<void*>(this), changes);
        return;
    }
    if (changes == 0) return;
    ZRMutexLock lock(mutex_);
    // A later change overwrites the stamp, so the quiet time starts again with every drain that
    // finds one.
    lastChange_ = now;
}

int64_t XJNetEventerWin::loopWork(int64_t now) {
    {
        ZRMutexLock lock(mutex_);
        if (lastChange_ == 0) return -1;
        const int64_t elapsed = now - lastChange_;
        // The limit itself still counts as not quiet: with a change at 5000, a call at 15000
        // (elapsed 10000) reports nothing, and one at 15001 does.
        if (elapsed <= XJNETEVENTER_QUIET_MS) return elapsed + 200;
        // Cleared under the mutex before the sinks are told, so one burst gives one event and a
        // later change starts a new wait.
        lastChange_ = 0;
    }
    KTRef<XJNetEvent> event(new XJNetEvent(XJNETEVENT_KIND_CHANGED, refresh()));
    zrlog__print(kThreadTag, 8, "Notify network interface event sinks\n");
    notifySinks(event.get());
    return -1;
}

}  // namespace

int XJNetEvent::getifc(unsigned iid, void** out) {
    if (iid == KTTYPE_IID_IKTOBJ) return KTObj__answer<IXJNetEvent>(this, out);
    return ZR_ENOENT;
}

int XJNetEventer__isNetworkAvailable() {
    std::vector<zrnetif_s> interfaces(64);
    const int count =
        zrnetif__getInterfaces(interfaces.data(), static_cast<int>(interfaces.size()));
    // Bounded by the array as well as by the count, in case more than 64 interfaces are reported.
    // A negative count skips the loop and gives 0, the same answer as no network.
    for (int i = 0; i < count && i < static_cast<int>(interfaces.size()); ++i) {
        if ((interfaces[i].flags & (ZRNETIF_LOOPBACK | ZRNETIF_TUNNEL)) == 0) return 1;
    }
    return 0;
}

int XJNetEventer__new(IXJNetEventer** out, unsigned flags) {
    if (out == nullptr) return ZR_EINVAL;
    *out = nullptr;
    zrnetwatch_s* watch = nullptr;
    const int rc = zrnetwatch__open(&watch);
    if (rc != 0) {
        zrlog__print(kTag, 1, "Failed to add network interface listener: %d\n", rc);
        return ZR_EUNSPEC;
    }
    auto* eventer = new XJNetEventerWin(flags, watch);
    zrlog__print(kTag, 8, "New network interface listener: %p\n", static_cast<void*>(eventer));
    eventer->slot_ = loop().add(eventer);
    if (eventer->slot_ < 0)
        zrlog__print(kTag, 1, "No room for network interface listener: %p\n",
                     static_cast<void*>(eventer));
    *out = eventer;
    return 0;
}

void XJNetEventerWin__shutdown() {
    loop().shutdown();
}

bool XJNetEventerWin__TEST_settle() {
    return loop().TEST_settle();
}
