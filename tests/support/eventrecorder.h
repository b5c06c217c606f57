// Test helper: a sink of the event bus that keeps what it receives, for tests of modules that
//   post events (property stores, the file system's file and resource events).
// Threads: onEvent may run on any thread (the poster's or "EVT"); every call takes the lock.
// Ownership: born with one reference, like every object; each subscription holds another, so
//   the test unsubscribes it (KTEvent__unsubscribeAll) before the last reference goes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "core/ktevent.h"

namespace qbtest {

class EventRecorder : public KTObjImpl<IKTEventSink> {
  public:
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ) return KTObj__answer(static_cast<IKTEventSink*>(this), out);
        return ZR_ENOENT;
    }
    int onEvent(unsigned, IKTStr* domain, IKTObj* value, IKTObj*) override {
        std::string text;
        KTRef<IKTStr> str;
        if (value && str.query(value, KTTYPE_IID_IKTSTR) == 0) text = str->getString();
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back({domain ? domain->getString() : "", text});
        changed_.notify_all();
        return 0;
    }

    // "domain" or "domain:value" (the value when it is a text object), in arrival order.
    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> out;
        for (const Event& e : events_) out.push_back(lineOf(e));
        return out;
    }
    // The text values alone (a property change carries the property's name).
    std::vector<std::string> values() const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> out;
        for (const Event& e : events_) out.push_back(e.value);
        return out;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.clear();
    }
    // Waits until `count` events have arrived (queued events come on the bus thread). The bound
    // only keeps a broken test from hanging; it measures nothing.
    bool waitForCount(size_t count) const {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30),
                                 [&] { return events_.size() >= count; });
    }
    // Waits until an event whose line (as lines() gives it) is `line` has arrived, for at most
    // `limit`; false when it has not.
    bool waitForLine(const std::string& line, std::chrono::milliseconds limit) const {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [&] {
            for (const Event& e : events_)
                if (lineOf(e) == line) return true;
            return false;
        });
    }

  private:
    struct Event {
        std::string domain;
        std::string value;
    };
    static std::string lineOf(const Event& e) {
        return e.value.empty() ? e.domain : e.domain + ":" + e.value;
    }
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Event> events_;
};

}  // namespace qbtest
