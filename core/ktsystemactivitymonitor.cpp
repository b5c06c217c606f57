// The system activity monitor, its notification trackers and the generic named activity.
#include "core/ktsystemactivitymonitor.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/zrlog.h"
#include "runtime/zrthread.h"

namespace {

const char* const kTag = "SYSACT";

// The change log lines, kept whole so that they can be searched for.
// clang-format off
const char* const kDonePutting = "+++ Done Putting Activity '%s' From State '%s' Into State '%s' For Class '%s' By '%s'\n";
const char* const kFailedPutting = "+++ Failed Putting Activity '%s' Into State '%s' For Class '%s' By '%s': %d\n";
const char* const kFailedReverting = "+++ Failed Reverting Activity '%s' Into State '%s' For Class '%s' By '%s': %d\n";
// clang-format on

std::atomic<int64_t (*)()> g_clock{nullptr};

// Every time stamp and age here is read through this one clock, in milliseconds. A clock installed
// by the test hook takes precedence over the system ticks.
int64_t now() {
    auto clock = g_clock.load();
    return clock ? clock() : zrtime__getTicks();
}

// The answer is borrowed from the object, or is the fallback itself. A null object and an object
// with a null name both give the fallback.
const char* nameOf(IKTSystemActivityClient* who, const char* none) {
    const char* name = who ? who->getName() : nullptr;
    return name ? name : none;
}

// Makes a state printable: a null object and an object without text look the same in the log and
// on the page.
const char* textOf(IKTStr* s) {
    return s && s->getString() ? s->getString() : "(NULL)";
}

// An activity that is nothing but a name. It suits code that only reports what it does and cannot
// be switched: its setState refuses, and putActivitiesInState treats that refusal as no obstacle.
class KTGenericSystemActivity : public KTObjImpl<IKTSystemActivity> {
  public:
    // A null name is remembered apart from an empty one, because both leave name_ empty.
    explicit KTGenericSystemActivity(const char* name) : name_(name ? name : ""), hasName_(name) {}
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ)
            return KTObj__answer(static_cast<IKTSystemActivity*>(this), out);
        return ZR_ENOENT;
    }
    const char* getName() override { return hasName_ ? name_.c_str() : "(NULL)"; }
    // The prior state is left unset. The monitor counts this answer as done, goes on to the next
    // activity and never tries to revert this one.
    int setState(const char*, const char*, IKTSystemActivityClient*, IKTStr**) override {
        return ZR_EUNSUPP;
    }

  private:
    std::string name_;
    bool hasName_;
};

// Holds the latest report of one requester for one class. The class, name and requester are fixed
// at construction. The state changes only under the monitor's mutex, while the version and the
// time are atomic because repeated reports touch them without it.
class KTSystemActivityNotificationTracker : public KTObjImpl<IKTObj> {
  public:
    KTSystemActivityNotificationTracker(const char* cls, const char* requesterName,
                                        const void* requester)
        : cls_(cls),
          hasName_(requesterName != nullptr),
          requesterName_(requesterName ? requesterName : ""),
          requester_(requester) {}
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ) return KTObj__answer(static_cast<IKTObj*>(this), out);
        return ZR_ENOENT;
    }
    // Under the monitor's mutex.
    void setState(const char* text) {
        // The version moves only on a real change, so repeats leave the threads' remembered
        // notices valid. Null and empty text are different states: going from null to "" leaves
        // lastState_ equal but flips hasState_, and that counts as a change.
        if (hasState_ != (text != nullptr) || (text && lastState_ != text)) {
            lastState_ = text ? text : "";
            hasState_ = text != nullptr;
            stateVersion_.fetch_add(1);
        }
        // The time moves even when the state did not change.
        lastHeard_.store(now());
    }
    // A repeat of the state the tracker holds: only the time moves, without the monitor's
    // mutex. Within one tick of the clock nothing is written, so the threads that report the
    // same activity many times a millisecond share the line without taking it from each other.
    void heardAgain() {
        const int64_t t = now();
        if (lastHeard_.load() != t) lastHeard_.store(t);
    }

    std::string cls_;
    bool hasName_;
    std::string requesterName_;
    const void* requester_;  // compared and shown only, never called
    std::string lastState_;  // guarded by the monitor's mutex, as hasState_
    bool hasState_ = false;
    std::atomic<unsigned> stateVersion_{0};  // moves whenever lastState_ or hasState_ does
    std::atomic<int64_t> lastHeard_{0};      // 0: never
};

// What a thread last reported to a tracker, so that a repeat finds it without the key, the
// map or the monitor's mutex. Trackers are never removed, so the pointer stays good.
struct RecentNotice {
    const void* monitor = nullptr;
    const void* requester = nullptr;
    std::string cls, name, state;
    bool hasName = false, hasState = false;
    KTSystemActivityNotificationTracker* tracker = nullptr;
    // The tracker's stateVersion_ right after this thread's report was stored. A different value
    // now means that someone has changed the state since.
    unsigned version = 0;

    // The texts are compared in one pass each (strcmp), not measured first: every request of
    // the service multiplexer reports through here.
    bool matches(const void* m, const char* c, const char* n, const void* r, const char* st) const {
        // The tracker test comes first, so an unused slot is never followed. The version comes
        // last and catches other threads: A reports "running" (version 1), B reports "idle" on the
        // same tracker (version 2), and A's next "running" fails on 2 against 1, takes the mutex
        // and puts "running" back. Without it the tracker would go on showing "idle". The class
        // must not be null; notifyState has checked that.
        return tracker && monitor == m && requester == r && hasName == (n != nullptr) &&
               hasState == (st != nullptr) && strcmp(cls.c_str(), c) == 0 &&
               (!n || strcmp(name.c_str(), n) == 0) && (!st || strcmp(state.c_str(), st) == 0) &&
               tracker->stateVersion_.load() == version;
    }
};
// Each thread remembers this many notices, so one that alternates between a few classes or
// requesters still finds its repeats.
constexpr int kRecentNotices = 4;
thread_local RecentNotice t_recent[kRecentNotices];
thread_local unsigned t_recentNext = 0;

// Two flows meet here. Reports come in through notifyState and are kept in trackers, which
// getLastActivityAge searches. Commands go out through putActivitiesInState, which calls every
// registered activity and records the class's new state for getClassState and isClassInState. The
// mutex guards the containers only: setState of an activity is called without it, so an activity
// may call back into the monitor. Keep it so when adding calls.
class KTSystemActivityMonitor : public KTObjImpl<IKTSystemActivityMonitor, IKTDiagWebUI> {
  public:
    KTSystemActivityMonitor() { zrmutex__new_named(&mutex_, "ktsystemactivitymonitor.cpp:95"); }

    int getifc(unsigned iid, void** out) override {
        // IKTObj is answered with the monitor face, so whoever asks for the plain object gets the
        // same pointer.
        if (iid == KTTYPE_IID_IKTOBJ)
            return KTObj__answer(static_cast<IKTSystemActivityMonitor*>(this), out);
        if (iid == KTTYPE_IID_IKTDIAGWEBUI)
            return KTObj__answer(static_cast<IKTDiagWebUI*>(this), out);
        return ZR_ENOENT;
    }

    int registerActivity(IKTSystemActivity* activity) override {
        if (!activity) return ZR_EINVAL;
        ZRMutexLock lock(mutex_);
        // Duplicates are not looked for: an activity registered twice is called twice per change
        // and needs two unregister calls. A new activity is not told of states set earlier.
        activities_.push_back(KTRef<IKTSystemActivity>::retain(activity));
        return 0;
    }
    int unregisterActivity(IKTSystemActivity* activity) override {
        // Takes the reference over from the vector, so that the erase below releases nothing.
        // Declared before the lock, it is also destroyed after it.
        KTRef<IKTSystemActivity> dropped;
        ZRMutexLock lock(mutex_);
        for (auto it = activities_.begin(); it != activities_.end(); ++it) {
            if (it->get() != activity) continue;
            dropped = std::move(*it);
            activities_.erase(it);
            lock.unlock();  // the last reference may go here, never under our lock
            return 0;
        }
        return ZR_ENOENT;
    }
    int notifyState(const char* cls, const char* state,
                    IKTSystemActivityClient* requester) override;
    int putActivitiesInState(const char* cls, const char* state,
                             IKTSystemActivityClient* requester) override;
    // Answers a new reference, or null when the class has no state. Null is also the answer while
    // a change runs, even one for another class, because the activities may then be partly
    // switched.
    IKTStr* getClassState(const char* cls) override {
        if (!cls) return nullptr;
        ZRMutexLock lock(mutex_);
        if (changing_.load() > 0) return nullptr;
        auto it = classStates_.find(cls);
        if (it == classStates_.end() || !it->second) return nullptr;
        // The reference is taken while the mutex is held: a change that finishes later replaces
        // the string in the map and drops the map's own reference.
        it->second->upref();
        return it->second.get();
    }
    int64_t getLastActivityAge(const char* cls, const char* state) override;
    bool isClassInState(const char* cls, const char* state);

    const char* getName() override { return "KTSystemActivityMonitor"; }
    int render(KTDiagWebData_s* data) override;

  private:
    ~KTSystemActivityMonitor() override { zrmutex__destroy(mutex_); }
    void revert(const std::vector<KTRef<IKTSystemActivity>>& done,
                const std::vector<KTRef<IKTStr>>& priors, const char* cls,
                IKTSystemActivityClient* requester);

    zrmutex_s* mutex_ = nullptr;
    std::vector<KTRef<IKTSystemActivity>> activities_;                            // guarded
    // Keyed by "class:" or "class:name:pointer". The order of the map matters: all trackers of a
    // class lie together, and getLastActivityAge walks just that range.
    std::map<std::string, KTRef<KTSystemActivityNotificationTracker>> trackers_;  // guarded
    std::map<std::string, KTRef<IKTStr>> classStates_;                            // guarded
    // The putActivitiesInState calls now inside, including those about to be refused as busy.
    // Above 0, class states are withheld from getClassState and the page.
    std::atomic<int> changing_{0};
    // Moves with every change of classStates_ and of changing_, so that a thread's remembered
    // answer of isClassInState is known to be stale.
    std::atomic<unsigned> statesVersion_{0};
};

// A thread's last answer of isClassInState.
struct RecentClassState {
    const void* monitor = nullptr;
    unsigned version = 0;
    std::string cls, state;
    bool answer = false;
};
thread_local RecentClassState t_classState;

// Answers from the thread's memory when neither the question nor the version has changed, without
// the mutex. During a change the answer is false for every class and state. That false is
// remembered too, and the version step at the end of the change retires it.
bool KTSystemActivityMonitor::isClassInState(const char* cls, const char* state) {
    if (!cls || !state) return false;
    RecentClassState& recent = t_classState;
    // Read before the answer is made: a change meanwhile leaves the answer stale, never current.
    const unsigned version = statesVersion_.load();
    if (recent.monitor == this && recent.version == version &&
        strcmp(recent.cls.c_str(), cls) == 0 && strcmp(recent.state.c_str(), state) == 0)
        return recent.answer;
    // Takes over the reference that getClassState handed out.
    KTRef<IKTStr> current(getClassState(cls));
    recent.monitor = this;
    recent.version = version;
    recent.cls = cls;
    recent.state = state;
    recent.answer = current && current->getString() && strcmp(current->getString(), state) == 0;
    return recent.answer;
}

// Has a fast and a slow path. A repeat of something this thread reported lately only moves the
// tracker's time. Anything else builds the key, finds or makes the tracker under the mutex, stores
// the state and remembers the notice for next time. A null state is allowed and is kept as "no
// state".
int KTSystemActivityMonitor::notifyState(const char* cls, const char* state,
                                         IKTSystemActivityClient* requester) {
    if (!cls) return ZR_EINVAL;
    const char* name = requester ? requester->getName() : nullptr;
    if (zrlog__wanted(ZRLOG_VERBOSE2))
        zrlog__print(kTag, ZRLOG_VERBOSE2,
                     "+++ System Activity State Notification: '%s' In State '%s' For Class '%s'\n",
                     name ? name : "?", state ? state : "(NULL)", cls);
    // Only the address serves as identity, together with the class and name. The tracker keeps it
    // without a reference, so it must not be used to call the requester later.
    const void* key = requester;
    for (RecentNotice& recent : t_recent) {
        if (!recent.matches(this, cls, requester ? name : nullptr, key, state)) continue;
        recent.tracker->heardAgain();
        return 0;
    }
    char text[1024];
    // The colon after the class is what the prefix search of getLastActivityAge relies on, so both
    // forms must keep it. Without a requester the key for "disk.io" is just "disk.io:".
    if (requester)
        snprintf(text, sizeof text, "%s:%s:%p", cls, name ? name : "(NULL)", (void*)requester);
    else
        snprintf(text, sizeof text, "%s:", cls);
    KTSystemActivityNotificationTracker* tracker;
    unsigned version;
    {
        ZRMutexLock lock(mutex_);
        // One lookup serves both cases: an unknown key gets an empty reference, which is filled at
        // once under the same lock.
        auto& held = trackers_[text];
        if (!held) held.reset(new KTSystemActivityNotificationTracker(cls, name, requester));
        held->setState(state);
        tracker = held.get();
        // Must be read before the mutex is released. Read later, it could already belong to
        // another thread's state, and this thread's slot would then match although the tracker
        // holds something else.
        version = held->stateVersion_.load();
    }
    // Slots are replaced in turn. A slot whose state was superseded is not searched for and
    // reused; its old version keeps it from matching until its turn comes. A thread that switches
    // one tracker between two states therefore takes the slow path at each switch.
    RecentNotice& slot = t_recent[t_recentNext++ % kRecentNotices];
    slot.monitor = this;
    slot.requester = key;
    slot.cls = cls;
    slot.hasName = requester && name;
    slot.name = slot.hasName ? name : "";
    slot.hasState = state != nullptr;
    slot.state = state ? state : "";
    slot.tracker = tracker;
    slot.version = version;
    return 0;
}

// The age in milliseconds of the newest report for the class, over all requesters, or -1 when
// there is none. A null state accepts reports of any state.
int64_t KTSystemActivityMonitor::getLastActivityAge(const char* cls, const char* state) {
    if (!cls) return -1;
    // With the colon, "disk.io:" does not take in keys of a class named "disk.io2". The walk
    // starts at the first key not below the prefix and stops at the first that does not begin with
    // it.
    std::string prefix = std::string(cls) + ":";
    int64_t heard = 0;
    std::string lastState;
    bool hasState = false;
    {
        ZRMutexLock lock(mutex_);
        for (auto it = trackers_.lower_bound(prefix);
             it != trackers_.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
            const auto& t = *it->second;
            if (t.lastHeard_ == 0) continue;
            // Only a tracker's latest state counts. If its one requester reported "running" at
            // 5000 and "idle" at 6000, then at 7000 the question for "running" finds nothing and
            // answers -1, while the question with a null state answers 1000.
            if (state && (!t.hasState_ || t.lastState_ != state)) continue;
            if (t.lastHeard_ > heard) {
                heard = t.lastHeard_;
                lastState = t.lastState_;
                hasState = t.hasState_;
            }
        }
    }
    if (heard == 0) {
        zrlog__print(kTag, ZRLOG_VERBOSE2,
                     "+++ No Recent System Activity In State '%s' For Class '%s'\n",
                     state ? state : "(NULL)", cls);
        return -1;
    }
    int64_t age = now() - heard;
    zrlog__print(kTag, ZRLOG_VERBOSE2,
                 "+++ System Activity %lldms Ago: '%s' In State '%s' For Class '%s'\n",
                 (long long)age, hasState ? lastState.c_str() : "?", state ? state : "(NULL)", cls);
    return age;
}

// Undoes a partly made change, in the order it was made. The two lists run in step: priors[i] is
// the state done[i] was in before. A failure is logged and the rest are still reverted; the caller
// gets the original error, not this one.
void KTSystemActivityMonitor::revert(const std::vector<KTRef<IKTSystemActivity>>& done,
                                     const std::vector<KTRef<IKTStr>>& priors, const char* cls,
                                     IKTSystemActivityClient* requester) {
    const char* by = nameOf(requester, "(NULL)");
    for (size_t i = 0; i < done.size(); ++i) {
        const char* prior = priors[i] ? priors[i]->getString() : nullptr;
        // No prior text means there is nothing to go back to: the activity refused the change, had
        // already made it, or named no earlier state.
        if (!prior || !*prior) continue;
        const char* name = nameOf(done[i].get(), "(NULL)");
        zrlog__print(kTag, ZRLOG_VERBOSE2,
                     "+++ Reverting Activity '%s' Into State '%s' For Class '%s' By '%s'...\n",
                     name, prior, cls, by);
        int rc = done[i]->setState(cls, prior, requester, nullptr);
        if (rc == 0)
            zrlog__print(
                kTag, ZRLOG_VERBOSE2,
                "+++ Done Reverting Activity '%s' Into State '%s' For Class '%s' By '%s'\n", name,
                prior, cls, by);
        else
            zrlog__print(kTag, ZRLOG_ERROR, kFailedReverting, name, prior, cls, by, rc);
    }
}

// Puts every registered activity into the state, or reverts those already switched when one fails.
// Only one change runs at a time, whatever the class. Answers 0, ZR_EBUSY while another change
// runs, ZR_EHANDLED when the class is already in the state, or the error of the activity that
// failed. The class's state is recorded only on full success.
int KTSystemActivityMonitor::putActivitiesInState(const char* cls, const char* state,
                                                  IKTSystemActivityClient* requester) {
    if (!cls || !state) return ZR_EINVAL;
    // Leaves the change on every return, the refused ones included. The count must fall before the
    // version moves: the other way round, a thread could make its answer while states are still
    // withheld and keep that false under the final version.
    struct Counter {
        std::atomic<int>& c;
        std::atomic<unsigned>& version;
        ~Counter() {
            --c;
            ++version;
        }
    } counter{changing_, statesVersion_};
    // Counting first and testing the result lets exactly one of two simultaneous callers through:
    // one sees 1 and goes on, the other sees 2, answers busy and takes its count back. The version
    // moves after the count, so an answer remembered from before the change cannot pass as current
    // during it.
    const int running = ++changing_;
    ++statesVersion_;
    if (running > 1) return ZR_EBUSY;

    const char* by = nameOf(requester, "(NULL)");
    std::vector<KTRef<IKTSystemActivity>> snapshot;
    {
        ZRMutexLock lock(mutex_);
        auto it = classStates_.find(cls);
        // Asking for the state the class already has calls no activity.
        if (it != classStates_.end() && it->second && it->second->getString() &&
            strcmp(it->second->getString(), state) == 0) {
            zrlog__print(kTag, ZRLOG_INFO,
                         "+++ Not Putting %d Activities Into State '%s' For Class '%s' By '%s'\n",
                         int(activities_.size()), state, cls, by);
            return ZR_EHANDLED;
        }
        // The copy holds references, so an activity unregistered during the change stays alive
        // until the end, and may still be called.
        snapshot = activities_;
    }
    zrlog__print(kTag, ZRLOG_INFO,
                 "+++ Putting %d Activities Into State '%s' For Class '%s' By '%s'...\n",
                 int(snapshot.size()), state, cls, by);

    std::vector<KTRef<IKTSystemActivity>> done;
    std::vector<KTRef<IKTStr>> priors;
    int result = 0;
    for (const auto& activity : snapshot) {
        const char* name = nameOf(activity.get(), "(NULL)");
        zrlog__print(kTag, ZRLOG_INFO,
                     "+++ Putting Activity '%s' Into State '%s' For Class '%s' By '%s'...\n", name,
                     state, cls, by);
        KTRef<IKTStr> prior;
        // The activity hands out its previous state here, which is what revert would put back.
        int rc = activity->setState(cls, state, requester, prior.put());
        if (rc == 0) {
            zrlog__print(kTag, ZRLOG_INFO, kDonePutting, name, textOf(prior.get()), state, cls, by);
            done.push_back(activity);
            priors.push_back(std::move(prior));
            continue;
        }
        zrlog__print(kTag, ZRLOG_ERROR, kFailedPutting, name, state, cls, by, rc);
        // These two answers do not end the change, although they are logged as failures above. The
        // empty prior keeps both lists the same length.
        if (rc == ZR_EUNSUPP || rc == ZR_EHANDLED) {
            done.push_back(activity);
            priors.emplace_back();  // an empty prior: never reverted
            continue;
        }
        zrlog__print(kTag, ZRLOG_INFO,
                     "+++ Reverting %d Activities Into Prior States For Class '%s' By '%s'...\n",
                     int(done.size()), cls, by);
        // The failing activity is not in the list, so it is not reverted. With A switched from
        // "idle", B unsupported and C failing, the list holds A and B: A goes back to "idle", B is
        // skipped, and C's error is returned.
        result = rc;
        break;
    }
    if (result != 0) {
        revert(done, priors, cls, requester);
        return result;
    }
    ZRMutexLock lock(mutex_);
    // Readers still get no state at this point, since the count is above 0. The lock, declared
    // after the counter, is released before the count falls, so the first reader let through finds
    // the new state.
    classStates_[cls].reset(new KTStrHeap(state));
    ++statesVersion_;
    return 0;
}

// One label cell plus a value spanning four columns; writeTitleRow spans the same five. Only fixed
// markup goes out raw, while label and value pass through KTDiagWeb__text.
void writeRow(KTDiagWebData_s* data, const char* label, const char* value) {
    KTDiagWeb__raw(data, "<tr><td width=\"200\" bgcolor=\"#e9e9e9\">");
    KTDiagWeb__text(data, label);
    KTDiagWeb__raw(data, "</td><td width=\"600\" colspan=\"4\" bgcolor=\"#ffffff\">");
    KTDiagWeb__text(data, value);
    KTDiagWeb__raw(data, "</td></tr>\n");
}

void writeTitleRow(KTDiagWebData_s* data, const char* title) {
    KTDiagWeb__raw(data, "<tr><td colspan=\"5\"><b>");
    KTDiagWeb__text(data, title);
    KTDiagWeb__raw(data, "</b></td></tr>\n");
}

int KTSystemActivityMonitor::render(KTDiagWebData_s* data) {
    IKTDiag* d = data->diag;
    int rc = d->beginPage(data, getName());
    // A HEAD request ends after the page's beginning, with its answer of 0.
    if (rc != 0 || data->request->getMethod() == KTHTTP_HEAD) return rc;

    // Copies under the lock; the page is written without it.
    struct TrackerCopy {
        std::string key, cls, name, lastState;
        bool hasName, hasState;
        const void* requester;
        int64_t lastHeard;
    };
    std::vector<std::pair<std::string, std::string>> states;
    std::vector<std::pair<std::string, const void*>> activities;
    std::vector<TrackerCopy> trackers;
    {
        ZRMutexLock lock(mutex_);
        // During a change the section stays empty, for the same reason getClassState answers null.
        if (changing_.load() == 0)
            for (const auto& [cls, st] : classStates_) states.emplace_back(cls, textOf(st.get()));
        // No reference is taken, so the copied address is for display only and must not be
        // followed once the lock is gone. The name is fetched under the mutex, unlike the calls to
        // setState.
        for (const auto& a : activities_)
            activities.emplace_back(nameOf(a.get(), "(NULL)"), (const void*)a.get());
        for (const auto& [key, t] : trackers_)
            trackers.push_back({key, t->cls_, t->requesterName_, t->lastState_, t->hasName_,
                                t->hasState_, t->requester_, t->lastHeard_});
    }

    d->beginSection(data, "Client-Specified System Activity States");
    d->beginTable(data, nullptr);
    for (const auto& [cls, st] : states) {
        writeRow(data, "Class", cls.c_str());
        writeRow(data, "State", st.c_str());
    }
    d->endTable(data);
    d->endSection(data);

    d->beginSection(data, "Registered System Activities");
    d->beginTable(data, nullptr);
    for (const auto& [name, ptr] : activities) {
        writeTitleRow(data, "System Activity");
        writeRow(data, "Name", name.c_str());
        snprintf(data->scratch, sizeof data->scratch, "0x%lx", (unsigned long)(uintptr_t)ptr);
        writeRow(data, "Pointer", data->scratch);
    }
    d->endTable(data);
    d->endSection(data);

    d->beginSection(data, "System Activity Notification Trackers");
    d->beginTable(data, nullptr);
    // Read once, after the copies were made, so that all ages on the page refer to the same
    // moment.
    int64_t t = now();
    for (const auto& tr : trackers) {
        // Large enough for the longest key: 1023 characters, 28 for the text around it and the
        // terminator make 1052.
        char title[1100];
        snprintf(title, sizeof title, "Notification Tracker Key: '%s'", tr.key.c_str());
        writeTitleRow(data, title);
        writeRow(data, "Class", tr.cls.c_str());
        writeRow(data, "Name", tr.hasName ? tr.name.c_str() : "(NULL)");
        snprintf(data->scratch, sizeof data->scratch, "%p", tr.requester);
        writeRow(data, "Pointer", data->scratch);
        writeRow(data, "Last State", tr.hasState ? tr.lastState.c_str() : "(NULL)");
        if (tr.lastHeard == 0) {
            writeRow(data, "Last Heard", "Never");
        } else {
            int64_t age = t - tr.lastHeard;
            // Up to one second the age is shown in milliseconds, above that in whole seconds
            // rounded down: 1000 gives "1000ms ago", 1001 gives "1s ago" and 2999 gives "2s ago".
            if (age <= 1000)
                snprintf(data->scratch, sizeof data->scratch, "%lldms ago", (long long)age);
            else
                snprintf(data->scratch, sizeof data->scratch, "%llds ago", (long long)(age / 1000));
            writeRow(data, "Last Heard", data->scratch);
        }
    }
    d->endTable(data);
    d->endSection(data);
    return d->endPage(data);
}

std::once_flag g_once;
KTSystemActivityMonitor* g_monitor = nullptr;  // never destroyed

// Ready-made activities in static storage, lent out by the functions at the end. They are not
// registered with the monitor here.
KTGenericSystemActivity g_svcMultiplex("KTSVCMultiplex");
KTGenericSystemActivity g_catalogueScan("KTVFSFSDBBGScan");
KTGenericSystemActivity g_clientImportTask("XJClientImportTask");
KTGenericSystemActivity g_xjimport("xjimport");

}  // namespace

namespace {
// The process-wide monitor, borrowed: it is never destroyed, and a reference taken and dropped
// on every request would only move its count between the cores.
KTSystemActivityMonitor* instance() {
    // Threads arriving together wait until the one monitor is made, so the pointer read below is
    // set for all of them.
    std::call_once(g_once, [] { g_monitor = new KTSystemActivityMonitor(); });
    return g_monitor;
}
}  // namespace

int KTSystemActivityMonitor__getInstance(IKTSystemActivityMonitor** out) {
    if (!out) return ZR_EINVAL;
    KTSystemActivityMonitor* monitor = instance();
    // The caller gets a reference of its own to drop. The one from creation stays with g_monitor
    // and keeps the object alive.
    monitor->upref();
    *out = monitor;
    return 0;
}

// Cheap enough to call on each disk access: a thread's repeats with the same requester normally
// skip the monitor's mutex. The requester may be null.
int KTSystemActivityMonitor__notifyDiskIO(IKTSystemActivityClient* requester) {
    return instance()->notifyState("disk.io", "running", requester);
}

int KTSystemActivityMonitor__isClassInState(const char* cls, const char* state) {
    return instance()->isClassInState(cls, state) ? 1 : 0;
}

// Null brings the system ticks back. Times already stored are not converted, so ages that span a
// switch of clocks mean nothing.
void KTSystemActivityMonitor__TEST_setClock(int64_t (*ticksMs)()) {
    g_clock.store(ticksMs);
}

// The name is copied and may be null. The new object's first reference goes to the caller.
int KTGenericSystemActivity__new(const char* name, IKTSystemActivity** out) {
    if (!out) return ZR_EINVAL;
    *out = new KTGenericSystemActivity(name);
    return 0;
}

// Borrowed, as with the three below: no reference is added, so the caller must not drop one it did
// not take.
IKTSystemActivity* KTGenericSystemActivity__svcMultiplex() {
    return &g_svcMultiplex;
}
IKTSystemActivity* KTGenericSystemActivity__catalogueScan() {
    return &g_catalogueScan;
}
IKTSystemActivity* KTGenericSystemActivity__clientImportTask() {
    return &g_clientImportTask;
}
IKTSystemActivity* KTGenericSystemActivity__xjimport() {
    return &g_xjimport;
}
