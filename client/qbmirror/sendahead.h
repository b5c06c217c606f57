// sendahead: qbmirror's uploads on worker threads. The walk of pass 2 decides what to send and
//   hands each file's create, upload and time setting to a worker as a job, then walks on; a
//   small file costs the service a few round trips, so several in flight keep it busy where one
//   at a time left it idle between them. The jobs come back to the walk in the order it gave
//   them (what the run prints and counts stays in the walk's order), each once it has ended.
// Threads: submit, collect and drain run on the walk's thread only, and so do the `done`
//   callbacks they make; a job's run runs on one worker. One mutex guards the queue.
// Bounds: at most `window` jobs given and not yet handed back; submit waits for the oldest
//   when the window is full (a job holds an open local file). The window opens as jobs succeed:
//   it starts at one job, doubles with each job handed back done, and falls back to one after a
//   job that failed, so that a service that drops requests meets them one at a time.
// A job left waiting when the walk stops still runs: the job itself looks at the stop flag.
// Without workers (0) submit runs the job at once on the walk's thread: the order of old.
// SendGate bounds one part of the jobs' work across the workers: the jobs run several at once,
//   but only so many of them may be in the part that keeps the service waiting on us.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "runtime/zrthread.h"

class SendAhead {
  public:
    struct Job {
        virtual ~Job() = default;
        // On a worker: the job's work, its outcome kept in the job.
        virtual void run() = 0;
        bool ended = false;  // under the queue's mutex
        bool ok = false;     // set by run: the job did its work
    };
    using Done = std::function<void(Job&)>;

    // `tick` runs on the walk's thread about every 250 ms while it waits for a job.
    SendAhead(unsigned workers, size_t window, std::function<void()> tick);
    ~SendAhead();  // hands nothing back: drain first; waits for the workers
    SendAhead(const SendAhead&) = delete;
    SendAhead& operator=(const SendAhead&) = delete;

    // Queues `job` (run at once without workers); hands back the oldest jobs, waiting for
    // them, while the window is full.
    void submit(std::unique_ptr<Job> job, const Done& done);
    // Hands back the jobs at the front that have ended, without waiting.
    void collect(const Done& done);
    // Waits for every job and hands each back.
    void drain(const Done& done);
    bool empty() const { return given_.empty(); }

  private:
    static void* workerMain(void* self);
    void work();
    // Hands back the front while it has ended or `wait` asks for it (and waits for it).
    void handBack(const Done& done, size_t keepAtMost, bool wait);

    std::vector<zrthread_s*> threads_;
    zrmutex_s* mutex_ = nullptr;
    zrcond_s* queued_ = nullptr;  // a job to run, or the end
    zrcond_s* ended_ = nullptr;   // a job ended
    size_t window_;
    size_t open_ = 1;  // the window as far as it is open now; the walk's thread only
    std::function<void()> tick_;
    bool stop_ = false;
    std::deque<std::unique_ptr<Job>> given_;  // in the walk's order, handed back from the front
    std::deque<Job*> waiting_;                // not yet taken by a worker
};

// At most `limit` holders at once, the others wait their turn (a counting semaphore). The jobs
// pass through one for the part of their work that keeps the service waiting on us.
class SendGate {
  public:
    explicit SendGate(unsigned limit);
    ~SendGate();
    SendGate(const SendGate&) = delete;
    SendGate& operator=(const SendGate&) = delete;
    void enter();
    void leave();

    // Holds the gate for a scope; a null gate holds nothing.
    class Hold {
      public:
        explicit Hold(SendGate* gate) : gate_(gate) {
            if (gate_) gate_->enter();
        }
        ~Hold() {
            if (gate_) gate_->leave();
        }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

      private:
        SendGate* gate_;
    };

  private:
    zrmutex_s* mutex_ = nullptr;
    zrcond_s* left_ = nullptr;
    unsigned limit_;
    unsigned inside_ = 0;
};
