// xjeventloop: the shared eventer thread.
#include "client/xjimport/xjeventloop.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "client/xjimport/xjfsevent.h"
#include "platform/zrwaitset.h"
#include "runtime/zrerror.h"
#include "runtime/zrlog.h"
#include "runtime/zrthread.h"

// Serves up to 64 clients from one background thread. Each pass of run copies the live clients out
// of the slots under mutex_, waits on their descriptors, drains the readable ones, lets every
// copied client work and then counts itself in passes_. The shortest delay the clients ask for
// becomes the limit of the next wait. add, remove and shutdown each wake the wait set after their
// change, because the thread looks at slots_ and stopping_ only between waits.
XJEventLoop::XJEventLoop(const char* name, const char* tag) : name_(name), tag_(tag) {
    zrmutex__new_named(&mutex_, "xjeventloop.cpp:13");
    zrcond__new(&passed_);
}

bool XJEventLoop::ensureStarted() {
    if (thread_ != nullptr) return true;
    if (waiter_ == nullptr && zrwaitset__new(&waiter_) != 0) return false;
    stopping_ = false;
    return zrthread__new(&thread_, &XJEventLoop::threadMain, this, name_) == 0;
}

int XJEventLoop::add(XJEventLoopClient* client) {
    ZRMutexLock lock(mutex_);
    if (!ensureStarted()) return ZR_EUNSPEC;
    for (int i = 0; i < kSlots; ++i) {
        if (slots_[i] == nullptr) {
            slots_[i] = client;
            zrwaitset__wake(waiter_);
            return i;
        }
    }
    return ZR_ENOSPC;
}

// A pass already under way may still call the client after this returns, as run works on its own
// retained copy of the list.
int XJEventLoop::remove(XJEventLoopClient* client) {
    ZRMutexLock lock(mutex_);
    for (int i = 0; i < kSlots; ++i) {
        if (slots_[i] == client) {
            slots_[i] = nullptr;
            zrwaitset__wake(waiter_);
            return i;
        }
    }
    return ZR_ENOENT;
}

void XJEventLoop::wake() {
    ZRMutexLock lock(mutex_);
    zrwaitset__wake(waiter_);
}

void XJEventLoop::shutdown() {
    ZRMutexLock lock(mutex_);
    zrthread_s* thread = thread_;
    if (thread == nullptr) return;
    stopping_ = true;
    zrwaitset__wake(waiter_);
    // run takes mutex_ to see stopping_, so a join with the mutex held would never end.
    lock.unlock();
    zrthread__destroy(thread);  // joins; the thread drops no lock it does not hold
    lock.lock();
    thread_ = nullptr;
    zrcond__broadcast(passed_);
}

bool XJEventLoop::TEST_settle() {
    ZRMutexLock lock(mutex_);
    if (thread_ == nullptr) return false;
    // The pass under way when asked may have drained before the call; the one after it began
    // later, so two passes on, everything pending at the call has been drained and worked on.
    const uint64_t target = passes_ + 2;
    const int64_t deadline = zrtime__getTicks() + 60000;
    while (passes_ < target && thread_ != nullptr) {
        if (zrtime__getTicks() > deadline) return false;
        zrwaitset__wake(waiter_);
        zrcond__timedwait(passed_, mutex_, 100);
    }
    return passes_ >= target;
}

void* XJEventLoop::threadMain(void* self) {
    static_cast<XJEventLoop*>(self)->run();
    return nullptr;
}

void XJEventLoop::run() {
    int64_t wait = -1;
    for (;;) {
        std::vector<XJEventLoopClient*> clients;
        std::vector<int> fds;
        {
            ZRMutexLock lock(mutex_);
            if (stopping_) return;
            for (XJEventLoopClient* client : slots_) {
                if (client == nullptr || !client->loopRetain()) continue;
                clients.push_back(client);
                fds.push_back(client->loopFd());
            }
        }
        std::unique_ptr<bool[]> readable(new bool[clients.size() + 1]());
        // A wish of 5000 ms is cut to 1000, while -1 stays a wait without a limit.
        const int timeout = wait < 0 ? -1 : static_cast<int>(std::min<int64_t>(wait, 1000));
        const int rc = zrwaitset__wait(waiter_, fds.data(), static_cast<int>(fds.size()),
                                       readable.get(), timeout);
        if (rc < 0) {
            zrlog__print(tag_, 1, "WaitForMultipleObjects(%d) returned %d: %d\n",
                         static_cast<int>(fds.size()), rc, rc);
            zrtime__sleep(100);  // a failing wait must not spin
        }
        // Index i means the same client in clients, fds and readable. A timeout or a failed wait
        // drains nobody, but the work below still runs.
        for (size_t i = 0; rc > 0 && i < clients.size(); ++i)
            if (readable[i]) clients[i]->loopDrain(XJEventClock__now());
        wait = -1;
        for (XJEventLoopClient* client : clients) {
            const int64_t want = client->loopWork(XJEventClock__now());
            // Answers of -1, 400 and 250 leave wait at 250; it stays -1 only when no client names
            // a time.
            if (want >= 0 && (wait < 0 || want < wait)) wait = want;
        }
        // Released before mutex_ is taken, because a client that ends here takes itself out
        // through remove, which locks the same mutex.
        for (XJEventLoopClient* client : clients) client->loopRelease();
        ZRMutexLock lock(mutex_);
        ++passes_;
        zrcond__broadcast(passed_);
    }
}
