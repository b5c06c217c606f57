// xjeventloop: the one background thread an eventer kind shares among its instances (at most
//   64): it polls their descriptors, lets each drain what is readable, then lets each deliver
//   what has been quiet long enough, and sleeps until the earliest instance wants another look.
// Threads: add, remove, wake, shutdown and settle may run on any thread; the clients' drain and
//   work run on the loop's thread, outside the loop's mutex, each with a reference taken under
//   it (a client in its last dnref is passed over). shutdown joins the thread; a later add
//   starts it again.
// XJEventSinks: the sink list every eventer kind keeps.
// Ownership: the loop holds its clients without a reference; a client removes itself before it
//   is destroyed. Loops are process-wide objects that are never destroyed.
// Errors: add -12 (ZR_ENOSPC) with every slot taken, -1 (ZR_EUNSPEC) when the thread cannot
//   start.
// Why a wake: the thread sleeps without a time limit while nothing is pending (idle
//   watches cost no CPU), so additions, removals and stops must be able to end its sleep.
#pragma once

#include <cstdint>
#include <vector>

#include "core/ktobj.h"
#include "runtime/zrthread.h"

struct zrcond_s;
struct zrthread_s;
struct zrwaitset_s;

class XJEventLoopClient {
  public:
    // The descriptor to poll for reading, -1 for none.
    virtual int loopFd() = 0;
    // The descriptor is readable: read what is there (and stamp the time of the change).
    virtual void loopDrain(int64_t now) = 0;
    // Deliver what is due; answers how long the client may sleep at most (ms), -1 for as long as
    // it likes.
    virtual int64_t loopWork(int64_t now) = 0;
    // A new reference unless the client is already being destroyed.
    virtual bool loopRetain() = 0;
    virtual void loopRelease() = 0;

  protected:
    ~XJEventLoopClient() = default;
};

class XJEventLoop {
  public:
    enum { kSlots = 64 };
    // `name` is the thread's name, `tag` the log tag; both static texts.
    XJEventLoop(const char* name, const char* tag);
    XJEventLoop(const XJEventLoop&) = delete;
    XJEventLoop& operator=(const XJEventLoop&) = delete;

    // Takes the first free slot (starting the thread on first use): the slot's index.
    int add(XJEventLoopClient* client);
    // Frees the client's slot; -3 (ZR_ENOENT) when it holds none. Answers the slot's index.
    int remove(XJEventLoopClient* client);
    // Ends the thread's current sleep, so that it looks at its clients again.
    void wake();
    // Stops the thread and waits for its end. Clients stay in their slots.
    void shutdown();
    // Test hook: returns once the thread has finished a whole pass (drain and work) begun after
    // the call; false when the thread does not run or no pass came within 60 s.
    bool TEST_settle();

  private:
    static void* threadMain(void* self);
    void run();
    bool ensureStarted();  // Requires: mutex_ held.

    const char* name_;
    const char* tag_;
    zrmutex_s* mutex_ = nullptr;
    zrcond_s* passed_ = nullptr;
    zrthread_s* thread_ = nullptr;           // guarded by mutex_
    zrwaitset_s* waiter_ = nullptr;          // made with the loop's first thread
    bool stopping_ = false;                  // guarded by mutex_
    uint64_t passes_ = 0;                    // guarded by mutex_
    XJEventLoopClient* slots_[kSlots] = {};  // guarded by mutex_
};

// The sinks of an eventer, each held with a reference, under the eventer's mutex.
template <class Sink>
class XJEventSinks {
  public:
    // -6 (ZR_EINVAL) for null.
    int add(zrmutex_s* mutex, Sink* sink) {
        if (sink == nullptr) return ZR_EINVAL;
        ZRMutexLock lock(mutex);
        sinks_.push_back(KTRef<Sink>::retain(sink));
        return 0;
    }
    // -3 (ZR_ENOENT) when absent. The sink's reference is dropped outside the mutex: its last
    // reference may go with it.
    int remove(zrmutex_s* mutex, Sink* sink) {
        KTRef<Sink> gone;
        ZRMutexLock lock(mutex);
        for (auto it = sinks_.begin(); it != sinks_.end(); ++it) {
            if (it->get() != sink) continue;
            gone = std::move(*it);
            sinks_.erase(it);
            lock.unlock();
            return 0;
        }
        return ZR_ENOENT;
    }
    // The sinks to call outside the mutex.
    std::vector<KTRef<Sink>> snapshot(zrmutex_s* mutex) {
        ZRMutexLock lock(mutex);
        return sinks_;
    }
    void clear() { sinks_.clear(); }

  private:
    std::vector<KTRef<Sink>> sinks_;
};
