// xjfsevent: the change event, the eventer base, the clock and the factory.
#include "client/xjimport/xjfsevent.h"

#include <cstring>

#include "client/xjimport/xjclienttask.h"
#include "client/xjimport/xjfsevent_vfs.h"
#include "client/xjimport/xjfsevent_win.h"
#include "client/xjimport/xjnetevent_win.h"
#include "core/ktqburi.h"
#include "runtime/zrlog.h"

namespace {

// Holds what the eventers of local folders and exported services share: the clock, the change
// event, the sink list and the choice of eventer by URI scheme. notifySinks and notifyEvent both
// turn their input into a vector of references and end in notifyBatch, which copies the sink list
// under the mutex and calls the sinks with it released. The code notifyBatch returns decides
// whether a subclass keeps its changes or falls back to the whole folder.
int64_t (*volatile gClock)() = nullptr;

}  // namespace

int64_t XJEventClock__now() {
    // Read once into a local, so that the null test and the call use the same pointer even if the
    // clock is replaced in between.
    int64_t (*clock)() = gClock;
    return clock ? clock() : zrtime__getTicks();
}

void XJEventClock__TEST_set(int64_t (*clock)()) {
    gClock = clock;
}

void XJEventers__shutdown() {
    XJFSEventerWin__shutdown();
    XJFSEventerVFS__shutdown();
    XJNetEventerWin__shutdown();
}

// ---- event

XJFSEvent::XJFSEvent(int kind, IKTURI* uri, unsigned flags)
    : kind_(kind), uri_(KTRef<IKTURI>::retain(uri)), flags_(flags) {}

int XJFSEvent::getifc(unsigned iid, void** out) {
    if (iid == KTTYPE_IID_IKTOBJ || iid == XJTASK_IID_IXJFSEVENT)
        return KTObj__answer<IXJFSEvent>(this, out);
    return ZR_ENOENT;
}

IKTURI* XJFSEvent::getEventURI() {
    // This reference belongs to the caller; without it the caller's release would use up the
    // event's own.
    if (uri_) uri_->upref();
    return uri_.get();
}

// ---- eventer base

XJFSEventer::XJFSEventer(IKTURI* uri, unsigned flags)
    : uri_(KTRef<IKTURI>::retain(uri)), text_(XJClientTask__uriText(uri)), flags_(flags) {
    zrmutex__new_named(&mutex_, "xjfsevent.cpp:47");
}

XJFSEventer::~XJFSEventer() {
    sinks_.clear();
    zrmutex__destroy(mutex_);
}

int XJFSEventer::getifc(unsigned iid, void** out) {
    if (iid == KTTYPE_IID_IKTOBJ) return KTObj__answer<IXJFSEventer>(this, out);
    return ZR_ENOENT;
}

int XJFSEventer::addSink(IXJFSEventSink* sink, int) {
    return sinks_.add(mutex_, sink);
}

int XJFSEventer::removeSink(IXJFSEventSink* sink) {
    return sinks_.remove(mutex_, sink);
}

int XJFSEventer::notifyBatch(const std::vector<KTRef<IXJFSEvent>>& events) {
    // The copies hold their own references, so a sink may call removeSink from inside onFSEvents;
    // one removed after this point still gets this batch.
    const std::vector<KTRef<IXJFSEventSink>> sinks = sinks_.snapshot(mutex_);
    int answer = 0;
    for (const auto& sink : sinks) {
        // Each sink needs its own iterator, since reading one uses it up.
        KTRef<KTListIterator> iter(new KTListIterator(nullptr, XJTASK_IID_IXJFSEVENT, 0, "events"));
        for (const auto& event : events) iter->append(event.get());
        const int rc = sink->onFSEvents(iter.get());
        // A lone sink's code passes through, so the caller can tell busy from failed. With two
        // sinks, one answering -22 makes the result -1 even if the other took the batch.
        if (rc != 0) answer = sinks.size() == 1 ? rc : ZR_EUNSPEC;
    }
    return answer;
}

int XJFSEventer::notifySinks(IKTIter* events) {
    if (events == nullptr) return ZR_EINVAL;
    std::vector<KTRef<IXJFSEvent>> batch;
    for (;;) {
        unsigned tag = XJTASK_IID_IXJFSEVENT;
        void* value = nullptr;
        if (events->getNext(&tag, &value) != 0) break;
        // Takes over the reference getNext handed out, whereas notifyEvent must add one because
        // its caller keeps its own.
        if (value != nullptr) batch.emplace_back(static_cast<IXJFSEvent*>(value));
    }
    return notifyBatch(batch);
}

int XJFSEventer::notifyEvent(IXJFSEvent* event) {
    if (event == nullptr) return ZR_EINVAL;
    std::vector<KTRef<IXJFSEvent>> batch{KTRef<IXJFSEvent>::retain(event)};
    return notifyBatch(batch);
}

// ---- factory

int XJFSEventer__newForURI(IXJFSEventer** out, IKTURI* uri, unsigned flags) {
    if (out == nullptr) return ZR_EINVAL;
    *out = nullptr;
    if (uri == nullptr) return ZR_EINVAL;
    const char* scheme = uri->getScheme();
    if (scheme != nullptr && strcmp(scheme, "xxjqb") == 0) {
        KTRef<IKTQBURI> qb;
        if (qb.query(uri, KTTYPE_IID_IKTQBURI) != 0) return ZR_EUNSUPP;
        return XJFSEventerVFS__new(out, qb.get(), flags);
    }
    if (scheme != nullptr && strcmp(scheme, "file") == 0) {
        // A file URL with no path, or one not starting with '/', is refused before an eventer is
        // made.
        KTRef<IKTURL> url;
        if (url.query(uri, KTTYPE_IID_IKTURL) != 0 || url->getPath() == nullptr ||
            url->getPath()[0] != '/')
            return ZR_EUNSUPP;
        return XJFSEventerWin__new(out, uri, flags);
    }
    return ZR_EUNSUPP;
}
