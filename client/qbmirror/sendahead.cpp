/*
 * Runs jobs on worker threads while one calling thread gives them out and takes them back in
 * order. A queued job stands in two queues: given_ owns it until handBack passes it to the
 * callback, waiting_ only points at it until a worker takes it. One mutex guards both; queued_
 * wakes the workers, ended_ wakes handBack. SendGate is a separate counter with a lock of its own.
 */
#include "client/qbmirror/sendahead.h"

#include <algorithm>
#include <utility>

#include "runtime/zrerror.h"

SendAhead::SendAhead(unsigned workers, size_t window, std::function<void()> tick)
    : window_(std::max<size_t>(window, 1)), tick_(std::move(tick)) {
    // This return and the two after it leave threads_ empty, which is how submit and handBack know
    // to work without a queue.
    if (workers == 0) return;
    if (zrmutex__new_named(&mutex_, "sendahead.cpp:queue") != 0) return;
    if (zrcond__new(&queued_) != 0 || zrcond__new(&ended_) != 0) return;
    for (unsigned i = 0; i < workers; ++i) {
        zrthread_s* thread = nullptr;
        if (zrthread__new(&thread, workerMain, this, "QBMIRROR-SEND") != 0) break;
        threads_.push_back(thread);
    }
}

SendAhead::~SendAhead() {
    if (mutex_ && queued_) {
        ZRMutexLock lock(mutex_);
        stop_ = true;
        zrcond__broadcast(queued_);
    }
    // The workers use the mutex and both conditions until they return, so these are destroyed only
    // after the threads.
    for (zrthread_s* thread : threads_) zrthread__destroy(thread);
    if (ended_) zrcond__destroy(ended_);
    if (queued_) zrcond__destroy(queued_);
    if (mutex_) zrmutex__destroy(mutex_);
}

void* SendAhead::workerMain(void* self) {
    static_cast<SendAhead*>(self)->work();
    return nullptr;
}

void SendAhead::work() {
    ZRMutexLock lock(mutex_);
    for (;;) {
        while (!stop_ && waiting_.empty()) zrcond__wait(queued_, mutex_);
        if (waiting_.empty()) return;  // stopping, nothing left
        Job* job = waiting_.front();
        waiting_.pop_front();
        lock.unlock();
        job->run();
        lock.lock();
        job->ended = true;
        zrcond__broadcast(ended_);
    }
}

void SendAhead::submit(std::unique_ptr<Job> job, const Done& done) {
    if (threads_.empty()) {
        job->run();
        job->ended = true;
        done(*job);
        return;
    }
    {
        ZRMutexLock lock(mutex_);
        // The bare pointer stays good because given_ keeps the job until `ended` is set.
        waiting_.push_back(job.get());
        given_.push_back(std::move(job));
        zrcond__signal(queued_);
    }
    // Leaves room for one more: with open_ at 4 it returns once 3 are out, with open_ at 1 it
    // waits for this very job.
    handBack(done, open_ - 1, true);
}

void SendAhead::collect(const Done& done) {
    handBack(done, 0, false);
}

void SendAhead::drain(const Done& done) {
    handBack(done, 0, true);
}

void SendAhead::handBack(const Done& done, size_t keepAtMost, bool wait) {
    if (threads_.empty()) return;
    for (;;) {
        std::unique_ptr<Job> front;
        {
            ZRMutexLock lock(mutex_);
            if (given_.empty()) return;
            const bool owed = wait && given_.size() > keepAtMost;
            while (owed && !given_.front()->ended) {
                if (zrcond__timedwait(ended_, mutex_, 250) != ZR_EAGAIN || !tick_) continue;
                // The job may end during the tick, so the loop tests it again under the lock.
                lock.unlock();
                tick_();
                lock.lock();
            }
            if (!given_.front()->ended) return;
            front = std::move(given_.front());
            given_.pop_front();
        }
        // With a window of 6, successes open it 1, 2, 4, 6.
        open_ = front->ok ? std::min(open_ * 2, window_) : 1;
        // Outside the lock: the callback prints and may call out.
        done(*front);
    }
}

SendGate::SendGate(unsigned limit) : limit_(std::max(limit, 1u)) {
    if (zrmutex__new_named(&mutex_, "sendahead.cpp:gate") != 0) return;
    if (zrcond__new(&left_) != 0) left_ = nullptr;
}

SendGate::~SendGate() {
    if (left_) zrcond__destroy(left_);
    if (mutex_) zrmutex__destroy(mutex_);
}

void SendGate::enter() {
    if (!mutex_ || !left_) return;  // without its parts the gate lets everyone through
    ZRMutexLock lock(mutex_);
    while (inside_ >= limit_) zrcond__wait(left_, mutex_);
    ++inside_;
}

void SendGate::leave() {
    if (!mutex_ || !left_) return;
    ZRMutexLock lock(mutex_);
    --inside_;
    zrcond__signal(left_);
}
