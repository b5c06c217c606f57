// The event bus: two subscription lists, the runtime's bounded message queue and the delivery
// thread "EVT".
#include "core/ktevent.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "runtime/zrerror.h"
#include "runtime/zrlog.h"
#include "runtime/zrmsgqueue.h"
#include "runtime/zrthread.h"

namespace {

const char kTag[] = "KTEVT";

#define KTEVENT_TEXT_(x) #x
#define KTEVENT_TEXT(x) KTEVENT_TEXT_(x)
#define KTEVENT_HERE __FILE__ ":" KTEVENT_TEXT(__LINE__)

// Shared between its list, the deliveries that have picked it and a running unsubscribe, so it
// outlives its removal from the list until the last of them lets go.
struct Subscription {
    // Null takes events of every domain, those posted without one included.
    KTRef<IKTStr> domain;
    KTRef<IKTEventSink> sink;
    unsigned flags = 0;
    // Both guarded by the bus mutex: set once the subscription leaves its list; the number of
    // calls into its sink running now, on any thread.
    bool removed = false;
    int inCall = 0;
};
using SubRef = std::shared_ptr<Subscription>;

// The subscriptions this thread is calling now (nesting when a sink posts synchronously), so
// that a sink unsubscribing itself does not wait for its own call.
thread_local std::vector<const Subscription*> callingHere;

// What "EVT" takes from its queue: an event (data: a Message it then owns) or the quit.
enum : uint32_t { kEventMessage = 1, kQuitMessage = 2 };

// One queued event. The post returns before "EVT" delivers, so the references here keep the
// domain, value and source alive until then.
struct Message {
    unsigned flags = 0;
    KTRef<IKTStr> domain;
    KTRef<IKTObj> value;
    KTRef<IKTObj> source;
};

// The state behind the public calls. A subscription sits in one of two lists by its KTEVENT_SYNC
// flag. Posting calls the sync list at once on the posting thread, unless the event itself carries
// that flag, and hands the rest to "EVT" through the queue. The mutex is released around every
// onEvent, so a sink may post, subscribe or unsubscribe from inside its call.
class Bus {
  public:
    Bus() {
        zrmutex__new_named(&mutex_, KTEVENT_HERE);
        zrcond__new(&callDone_);
        zrmsgqueue__new(&queue_, KTEVENT_QUEUE_SIZE);
    }
    ~Bus() {
        zrthread__destroy(thread_);
        // Messages posted after the thread left still hold references.
        uint32_t kind;
        uintptr_t data;
        // Takes what is left without waiting. The kind needs no check: data is either a Message or
        // the 0 of a quit, and deleting null does nothing.
        while (queue_ && zrmsgqueue__get(queue_, &kind, &data, 0) == 0)
            delete reinterpret_cast<Message*>(data);
        zrmsgqueue__destroy(queue_);
        zrcond__destroy(callDone_);
        zrmutex__destroy(mutex_);
    }

    // The constructor cannot report an error, so a queue that could not be made shows up here,
    // before a thread would wait on it.
    int start() {
        if (!queue_) return ZR_EUNSPEC;
        return zrthread__new(&thread_, threadMain, this, "EVT");
    }

    // Appends without looking for duplicates: a sink subscribed twice to matching domains is
    // called twice for one event, and one unsubscribe removes both if its predicate accepts both.
    void subscribe(IKTStr* domain, IKTEventSink* sink, unsigned flags) {
        auto sub = std::make_shared<Subscription>();
        sub->domain = KTRef<IKTStr>::retain(domain);
        sub->sink = KTRef<IKTEventSink>::retain(sink);
        sub->flags = flags;
        ZRMutexLock lock(mutex_);
        ((flags & KTEVENT_SYNC) ? syncList_ : queuedList_).push_back(std::move(sub));
    }

    // Removes the sink's subscriptions for which `which` holds, then waits until no other
    // thread is inside one of them. The references drop outside the lock.
    template <class Pred>
    int unsubscribe(IKTEventSink* sink, Pred which) {
        std::vector<SubRef> gone;
        ZRMutexLock lock(mutex_);
        for (auto* list : {&syncList_, &queuedList_}) {
            // Stable, because the list order is the order of delivery. The predicate is true for
            // those that stay, so the ones to remove end up from `keep` on.
            auto keep = std::stable_partition(list->begin(), list->end(), [&](const SubRef& s) {
                return !(s->sink.get() == sink && which(*s));
            });
            // Marking comes before the wait: a delivery that picked the subscription earlier but
            // has not called it yet sees the mark and skips it.
            for (auto it = keep; it != list->end(); ++it) {
                (*it)->removed = true;
                gone.push_back(std::move(*it));
            }
            list->erase(keep, list->end());
        }
        for (const SubRef& s : gone) {
            int own = (int)std::count(callingHere.begin(), callingHere.end(), s.get());
            while (s->inCall > own) zrcond__wait(callDone_, mutex_);
        }
        lock.unlock();
        return gone.empty() ? ZR_ENOENT : 0;
    }

    // Delivers to the matching subscriptions of one list, in list order, without the lock held
    // during the calls.
    void deliver(bool syncList, unsigned flags, IKTStr* domain, IKTObj* value, IKTObj* source) {
        const char* text = domain ? domain->getString() : nullptr;
        // The targets are a snapshot taken under the lock, since the calls below run without it
        // and sinks may change the list meanwhile. A subscription added during the calls misses
        // this event.
        std::vector<SubRef> targets;
        {
            ZRMutexLock lock(mutex_);
            for (const SubRef& s : syncList ? syncList_ : queuedList_) {
                if (matches(*s, text)) targets.push_back(s);
            }
        }
        for (const SubRef& s : targets) {
            // The test of removed and the raising of inCall share one locked section. An
            // unsubscribe therefore either finds the call counted and waits for it, or has set the
            // mark first and the call never starts.
            zrmutex__lock(mutex_);
            bool gone = s->removed;
            if (!gone) ++s->inCall;
            zrmutex__unlock(mutex_);
            if (gone) continue;
            // Pushed and popped around the call, so nested deliveries on this thread leave the
            // list as they found it.
            callingHere.push_back(s.get());
            s->sink->onEvent(flags, domain, value, source);
            callingHere.pop_back();
            zrmutex__lock(mutex_);
            if (--s->inCall == 0 && s->removed) zrcond__broadcast(callDone_);
            zrmutex__unlock(mutex_);
        }
    }

    // Answers 0 when nobody listens as well. An error concerns the queued part alone: sync sinks
    // may already have been called by then, and posting again would call them a second time.
    int post(unsigned flags, IKTStr* domain, IKTObj* value, IKTObj* source) {
        zrmutex__lock(mutex_);
        bool haveSync = !syncList_.empty();
        zrmutex__unlock(mutex_);
        if (!(flags & KTEVENT_SYNC) && haveSync) deliver(true, flags, domain, value, source);

        const char* text = domain ? domain->getString() : nullptr;
        int recipients = 0;
        zrmutex__lock(mutex_);
        // Counts just the lists "EVT" will serve. With one matching sync subscription and no
        // queued one, an event without the flag was delivered above and counts 0, so nothing is
        // queued; with the flag it counts 1 and goes through the queue.
        if (flags & KTEVENT_SYNC) recipients += countMatching(syncList_, text);
        recipients += countMatching(queuedList_, text);
        zrmutex__unlock(mutex_);
        if (recipients == 0) {
            zrlog__print(kTag, ZRLOG_VERBOSE3, ">>> EVENT-POST Ignoring (no recipients)...\n");
            logEvent(text, value);
            return 0;
        }

        // The count was only a filter. "EVT" matches again when it delivers, so a subscription
        // added in between gets the event and one removed in between does not.
        auto* msg = new (std::nothrow) Message;
        if (!msg) return ZR_ENOMEM;
        msg->flags = flags;
        msg->domain = KTRef<IKTStr>::retain(domain);
        msg->value = KTRef<IKTObj>::retain(value);
        msg->source = KTRef<IKTObj>::retain(source);
        // On success the queue owns the message and it must not be touched again, as "EVT" may
        // already have deleted it.
        int rc = zrmsgqueue__put(queue_, kEventMessage, reinterpret_cast<uintptr_t>(msg), 0);
        if (rc < 0) {
            zrlog__print("KTEVENT", ZRLOG_WARNING, "--- EVENT QUEUE OVERFLOW! ---\n");
            delete msg;  // drops its references
            return rc;
        }
        return 0;
    }

    // Empties both lists first, so events still queued ahead of the quit find no subscriber, then
    // stops "EVT" and waits for it to leave.
    void shutdown() {
        std::vector<SubRef> all;
        {
            ZRMutexLock lock(mutex_);
            for (auto* list : {&syncList_, &queuedList_}) {
                for (SubRef& s : *list) {
                    s->removed = true;
                    all.push_back(std::move(s));
                }
                list->clear();
            }
        }
        // Released after the lock is dropped, because letting go of the last reference to a sink
        // may run its destructor, which could call back into the bus.
        all.clear();
        zrlog__print(kTag, ZRLOG_INFO, ">>> Telling thread to shutdown...\n");
        zrmsgqueue__put(queue_, kQuitMessage, 0, 1);
        zrlog__print(kTag, ZRLOG_INFO, ">>> Waiting for thread to shutdown...\n");
        zrthread__join(thread_);
        zrlog__print(kTag, ZRLOG_INFO, ">>> Thread fully shutdown\n");
    }

  private:
    static bool matches(const Subscription& s, const char* domain) {
        return KTEvent__domainMatches(s.domain ? s.domain->getString() : nullptr, domain);
    }
    // The caller must hold the mutex.
    static int countMatching(const std::vector<SubRef>& list, const char* domain) {
        return (int)std::count_if(list.begin(), list.end(),
                                  [&](const SubRef& s) { return matches(*s, domain); });
    }

    static void logEvent(const char* domain, IKTObj* value) {
        // Checked first to spare the interface query and the formatting when the level is off.
        if (!zrlog__wanted(ZRLOG_VERBOSE3)) return;
        zrlog__print(kTag, ZRLOG_VERBOSE3, ">>> EVENT-POST     domain: %s\n",
                     domain ? domain : "(null)");
        if (!value) return;
        zrlog__print(kTag, ZRLOG_VERBOSE3, ">>> EVENT-POST     value: \n");
        KTRef<IKTStr> str;
        // A value that offers the string interface is logged as its text, any other by its
        // address.
        if (str.query(value, KTTYPE_IID_IKTSTR) == 0) {
            const char* text = str->getString();
            zrlog__print(kTag, ZRLOG_VERBOSE3, "    '%s'\n", text ? text : "(null)");
        } else {
            zrlog__print(kTag, ZRLOG_VERBOSE3, "    object %p\n", static_cast<void*>(value));
        }
    }

    static void* threadMain(void* arg) {
        auto* bus = static_cast<Bus*>(arg);
        zrlog__print(kTag, ZRLOG_INFO, ">>> Entering thread\n");
        for (;;) {
            // Preset to quit, so the loop also ends if the kind is left unset.
            uint32_t kind = kQuitMessage;
            uintptr_t data = 0;
            if (zrmsgqueue__get(bus->queue_, &kind, &data, -1) < 0 || kind == kQuitMessage) break;
            // Owns the message for this round; its references drop on "EVT" after the last sink
            // has returned.
            std::unique_ptr<Message> msg(reinterpret_cast<Message*>(data));
            zrlog__print(kTag, ZRLOG_VERBOSE3, ">>> EVENT-POST MESSAGE...\n");
            logEvent(msg->domain ? msg->domain->getString() : nullptr, msg->value.get());
            // Without the flag the sync list was already served by post on the posting thread;
            // calling it here too would deliver twice.
            if (msg->flags & KTEVENT_SYNC)
                bus->deliver(true, msg->flags, msg->domain.get(), msg->value.get(),
                             msg->source.get());
            bus->deliver(false, msg->flags, msg->domain.get(), msg->value.get(), msg->source.get());
        }
        zrlog__print(kTag, ZRLOG_INFO, "<<< Leaving thread\n");
        return nullptr;
    }

    zrmutex_s* mutex_ = nullptr;  // guards both lists and every Subscription's state
    zrcond_s* callDone_ = nullptr;
    // Called on the posting thread, or on "EVT" for events posted with KTEVENT_SYNC.
    std::vector<SubRef> syncList_;
    // Called on "EVT" alone.
    std::vector<SubRef> queuedList_;

    zrmsgqueue_s* queue_ = nullptr;  // Message pointers for "EVT"
    zrthread_s* thread_ = nullptr;
};

// The process-wide bus. Callers copy the pointer under the lock, so a bus being shut down
// stays valid for calls already inside it. The slot is never destroyed: programs end without
// a shutdown, and destroying a live bus at exit would wait forever for "EVT".
zrmutex_s* busLock() {
    // Made on first use, which the language guards against concurrent callers, so the lock exists
    // however early the first call comes.
    static zrmutex_s* lock = [] {
        zrmutex_s* m = nullptr;
        zrmutex__new_named(&m, KTEVENT_HERE);
        return m;
    }();
    return lock;
}
// Read and replaced under busLock(). Empty before the init and after a shutdown, when the calls
// below answer ZR_EBADSTATE.
std::shared_ptr<Bus>& theBus = *new std::shared_ptr<Bus>();

std::shared_ptr<Bus> currentBus() {
    zrmutex__lock(busLock());
    std::shared_ptr<Bus> bus = theBus;
    zrmutex__unlock(busLock());
    return bus;
}

}  // namespace

// Constant-initialized, so the topics can be used from other static initializers. The dots form a
// tree: a subscription to "ktcore" also receives "ktcore.disk.full", but not
// "core.property.changed" or "vfs.file.created".
constinit KTStrStatic KTEVENT_TOPIC_KTCORE("ktcore");
constinit KTStrStatic KTEVENT_TOPIC_STATUS_CHANGE("ktcore.status.change");
constinit KTStrStatic KTEVENT_TOPIC_STATUS_ERROR("ktcore.status.error");
constinit KTStrStatic KTEVENT_TOPIC_REGISTERED("ktcore.registered");
constinit KTStrStatic KTEVENT_TOPIC_STATUS_OWNER("ktcore.status.owner");
constinit KTStrStatic KTEVENT_TOPIC_SETTINGS_RESET("ktcore.settings.reset");
constinit KTStrStatic KTEVENT_TOPIC_DISK_FULL("ktcore.disk.full");
constinit KTStrStatic KTEVENT_TOPIC_DISK_ERROR("ktcore.disk.error");
constinit KTStrStatic KTEVENT_TOPIC_BGQ_WORK_START("ktcore.feature.bgq.work.start");
constinit KTStrStatic KTEVENT_TOPIC_BGQ_WORK_DONE("ktcore.feature.bgq.work.done");
constinit KTStrStatic KTEVENT_TOPIC_SERVICE_ADD("ktcore.service.add");
constinit KTStrStatic KTEVENT_TOPIC_SERVICE_REMOVE("ktcore.service.remove");
constinit KTStrStatic KTEVENT_TOPIC_SLEEP_NOTIFYUSER("ktcore.sleep.notifyuser");
constinit KTStrStatic KTEVENT_TOPIC_XCODE_SCAN_START("ktcore.feature.xcode.scan.start");
constinit KTStrStatic KTEVENT_TOPIC_XCODE_SCAN_STOP("ktcore.feature.xcode.scan.stop");
constinit KTStrStatic KTEVENT_TOPIC_FOLDERSYNC_PENDING("ktcore.feature.foldersync.state.pending");
constinit KTStrStatic KTEVENT_TOPIC_FOLDERSYNC_SYNCING("ktcore.feature.foldersync.state.syncing");
constinit KTStrStatic KTEVENT_TOPIC_FOLDERSYNC_UPTODATE("ktcore.feature.foldersync.state.uptodate");
constinit KTStrStatic KTEVENT_TOPIC_FOLDERSYNC_ERROR("ktcore.feature.foldersync.state.error");
constinit KTStrStatic KTEVENT_TOPIC_FOLDERSYNC_PENDINGRETRY(
    "ktcore.feature.foldersync.state.pendingretry");
constinit KTStrStatic KTEVENT_TOPIC_PROPERTY_CHANGED("core.property.changed");
constinit KTStrStatic KTEVENT_TOPIC_VFS_FILE_CREATED("vfs.file.created");
constinit KTStrStatic KTEVENT_TOPIC_VFS_FILE_UPDATED("vfs.file.updated");
constinit KTStrStatic KTEVENT_TOPIC_VFS_FILE_DELETED("vfs.file.deleted");
constinit KTStrStatic KTEVENT_TOPIC_VFS_RESOURCE_CREATED("vfs.resource.created");
constinit KTStrStatic KTEVENT_TOPIC_VFS_RESOURCE_UPDATED("vfs.resource.updated");
constinit KTStrStatic KTEVENT_TOPIC_VFS_RESOURCE_DELETED("vfs.resource.deleted");

// Matches whole dotted parts: "ktcore.status" takes "ktcore.status" and "ktcore.status.change" but
// not "ktcore.statusbar", where the character after the prefix is neither the end nor a dot. An
// event without a domain reaches just the subscriptions without one.
bool KTEvent__domainMatches(const char* subscribed, const char* domain) {
    if (!subscribed) return true;
    if (!domain) return false;
    size_t n = strlen(subscribed);
    return strncmp(subscribed, domain, n) == 0 && (domain[n] == '\0' || domain[n] == '.');
}

// The lock is held throughout, so concurrent calls start one bus. A repeated call answers 0 and is
// not counted: a single shutdown ends the bus.
int KTEvent__init() {
    ZRMutexLock lock(busLock());
    int rc = 0;
    if (!theBus) {
        auto bus = std::make_shared<Bus>();
        rc = bus->start();
        if (rc == 0)
            theBus = std::move(bus);
        else
            zrlog__print(kTag, ZRLOG_ERROR, "Could not start the event thread: %d\n", rc);
    }
    return rc;
}

int KTEvent__subscribe(IKTStr* domain, IKTEventSink* sink, unsigned flags) {
    std::shared_ptr<Bus> bus = currentBus();
    if (!bus) return ZR_EBADSTATE;
    if (!sink) return ZR_EINVAL;
    bus->subscribe(domain, sink, flags);
    return 0;
}

int KTEvent__subscribeAll(IKTEventSink* sink, unsigned flags) {
    return KTEvent__subscribe(nullptr, sink, flags);
}

// Compares the domain exactly, unlike delivery: "ktcore" does not remove a subscription to
// "ktcore.status.change", and null removes those made without a domain, not all of them.
int KTEvent__unsubscribe(IKTStr* domain, IKTEventSink* sink) {
    std::shared_ptr<Bus> bus = currentBus();
    if (!bus) return ZR_EBADSTATE;
    const char* text = domain ? domain->getString() : nullptr;
    return bus->unsubscribe(sink, [text](const Subscription& s) {
        const char* mine = s.domain ? s.domain->getString() : nullptr;
        if (!mine || !text) return mine == text;
        return strcmp(mine, text) == 0;
    });
}

int KTEvent__unsubscribeAll(IKTEventSink* sink) {
    std::shared_ptr<Bus> bus = currentBus();
    if (!bus) return ZR_EBADSTATE;
    return bus->unsubscribe(sink, [](const Subscription&) { return true; });
}

int KTEvent__post(unsigned flags, IKTStr* domain, IKTObj* value, IKTObj* source) {
    std::shared_ptr<Bus> bus = currentBus();
    if (!bus) return ZR_EBADSTATE;
    return bus->post(flags, domain, value, source);
}

// The slot is emptied under the lock, so of two concurrent calls one gets the bus and the other
// ZR_EBADSTATE. The wait for "EVT" comes after unlocking, since a sink still running there may
// call these functions and would otherwise block on busLock().
int KTEvent__shutdown() {
    zrmutex__lock(busLock());
    std::shared_ptr<Bus> bus = std::move(theBus);
    theBus.reset();
    zrmutex__unlock(busLock());
    if (!bus) return ZR_EBADSTATE;
    bus->shutdown();
    return 0;
}
