// Child processes as objects with pipe streams, and the command runner.
#include "core/ktfork2.h"

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "core/ktproperties.h"
#include "runtime/ktfile.h"
#include "runtime/zrchild.h"
#include "runtime/zrlog.h"

namespace {

const char* const kTag = "FORK2";

// The flags go to the child layer as they are.
static_assert(unsigned(KTFORK2_STDIN) == ZRCHILD_PIPE_STDIN &&
              unsigned(KTFORK2_STDOUT) == ZRCHILD_PIPE_STDOUT &&
              unsigned(KTFORK2_STDERR) == ZRCHILD_PIPE_STDERR &&
              unsigned(KTFORK2_STDERR_TO_STDOUT) == ZRCHILD_STDERR_TO_STDOUT &&
              unsigned(KTFORK2_LOW_PRIORITY) == ZRCHILD_LOW_PRIORITY);

// The I/O time-out lives apart from the child object, so that a stream kept after the object
// is gone still has it and no reference cycle is needed.
using SharedTimeout = std::shared_ptr<std::atomic<int>>;

// One parent-side end of a pipe. id_ fixes the direction: the stdin stream only writes, the other
// two only read, and a call the wrong way answers ZR_EINVAL. The object owns fd_; -1 marks it
// closed.
class KTFork2WinStream : public KTObjImpl<IKTStream> {
  public:
    KTFork2WinStream(int id, int fd, const void* owner, SharedTimeout timeout)
        : id_(id), fd_(fd), owner_(owner), timeout_(std::move(timeout)) {}

    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ) return KTObj__answer(static_cast<IKTStream*>(this), out);
        return ZR_ENOENT;
    }

    // Waits until the pipe is readable, then does one read. Returns the byte count, 0 once the
    // child's side is closed and drained, ZR_ETIMEDOUT when nothing came in time, or another
    // negative code straight from zrchild__read. Fewer than len bytes is a normal answer.
    int read(void* buf, int len) override {
        if (id_ == KTFORK2_STREAM_STDIN) {
            zrlog__print(kTag, ZRLOG_ERROR, "  +++ {%p}{%p} Tried to read from a writer\n", owner_,
                         (void*)this);
            return ZR_EINVAL;
        }
        if (fd_ < 0) {
            zrlog__print(kTag, ZRLOG_ERROR, "  +++ {%p}{%p} Tried to read from an invalid handle\n",
                         owner_, (void*)this);
            return ZR_EINVAL;
        }
        // Loaded once per call, so setIOTimeout on the child object takes effect from the next
        // read or write, not on a wait already under way.
        int ms = timeout_->load();
        if (zrchild__waitFd(fd_, false, ms) == ZR_ETIMEDOUT) {
            zrlog__print(kTag, ZRLOG_WARNING, "  +++ {%p}{%p} Can't read from STDIN after %dms\n",
                         owner_, (void*)this, ms);
            return ZR_ETIMEDOUT;
        }
        int n = zrchild__read(fd_, buf, len);
        if (n == 0) {
            zrlog__print(kTag, ZRLOG_VERBOSE3, "  +++ {%p}{%p} Broken pipe (process exited?)\n",
                         owner_, (void*)this);
        } else if (n == ZR_EUNSPEC) {
            zrlog__print(kTag, ZRLOG_ERROR, "  +++ {%p}{%p} Read error: %lu\n", owner_, (void*)this,
                         (unsigned long)errno);
        } else if (n > 0) {
            zrlog__print(kTag, ZRLOG_VERBOSE3, "  +++ {%p}{%p} Read %d bytes\n", owner_,
                         (void*)this, n);
        }
        return n;
    }

    // Mirrors read for the stdin stream. Nothing here loops: the count from zrchild__write is
    // returned as it is, so a caller with more to send must compare it with len and call again.
    int write(const void* buf, int len) override {
        if (id_ != KTFORK2_STREAM_STDIN) {
            zrlog__print(kTag, ZRLOG_ERROR, "  +++ {%p}{%p} Tried to write to a reader\n", owner_,
                         (void*)this);
            return ZR_EINVAL;
        }
        if (fd_ < 0) {
            zrlog__print(kTag, ZRLOG_ERROR, "  +++ {%p}{%p} Tried to write to an invalid handle\n",
                         owner_, (void*)this);
            return ZR_EINVAL;
        }
        int ms = timeout_->load();
        if (zrchild__waitFd(fd_, true, ms) == ZR_ETIMEDOUT) {
            zrlog__print(kTag, ZRLOG_WARNING, "  +++ {%p}{%p} Can't write to STDIN after! %dms\n",
                         owner_, (void*)this, ms);
            return ZR_ETIMEDOUT;
        }
        int n = zrchild__write(fd_, buf, len);
        if (n == ZR_ENOCONN) {
            zrlog__print(kTag, ZRLOG_VERBOSE3, "  +++ {%p}{%p} Broken pipe (process exited?)\n",
                         owner_, (void*)this);
        } else if (n == ZR_EUNSPEC) {
            zrlog__print(kTag, ZRLOG_ERROR, "  +++ {%p}{%p} Write error: %lu\n", owner_,
                         (void*)this, (unsigned long)errno);
        } else if (n > 0) {
            zrlog__print(kTag, ZRLOG_VERBOSE3, "  +++ {%p}{%p} Wrote %d bytes\n", owner_,
                         (void*)this, n);
        }
        return n;
    }

    int64_t seek(int64_t, int) override { return ZR_EUNSUPP; }
    int sync() override { return ZR_EUNSUPP; }
    // The -1 makes later reads and writes answer ZR_EINVAL and keeps a second close, such as the
    // destructor's, off a descriptor number that may by then belong to something else. Closing the
    // stdin stream is also how the child sees the end of its input.
    int close() override {
        zrchild__closeFd(fd_);
        fd_ = -1;
        return 0;
    }
    int64_t sendTo(IKTStream* dst, int64_t size) override {
        return KTStream__genericSendTo(this, dst, size);
    }

  private:
    ~KTFork2WinStream() override { close(); }

    int id_;
    int fd_;
    const void* owner_;  // for log lines only
    SharedTimeout timeout_;
};

// No nice value of its own asked for: the child starts at ours, or at the lowest priority.
const int kNoStartNice = 100;

// Holds one child at a time. pid_ carries the state: it is positive from a successful fork until
// wait has collected the child or failed, and 0 otherwise. Methods that act on a running child
// answer ZR_EHANDLED at 0, kill excepted, while fork and setStartNice want the opposite state.
class KTFork2Win : public KTObjImpl<IKTFork2> {
  public:
    explicit KTFork2Win(unsigned pipes)
        : pipes_(pipes),
          timeout_(std::make_shared<std::atomic<int>>(KTFORK2_DEFAULT_IO_TIMEOUT_MS)) {}

    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ) return KTObj__answer(static_cast<IKTFork2*>(this), out);
        return ZR_ENOENT;
    }

    int fork(const char* const* argv, const char* const* env) override;

    // Sends the kill but does not collect the child: pid_ stays set, so a wait must still follow.
    // Without a running child it does nothing and still answers 0.
    int kill() override {
        if (pid_ > 0) {
            zrlog__print(kTag, ZRLOG_INFO,
                         "  +++ [%d] (KILL) Terminating child process with code: 255\n", pid_);
            zrchild__kill(pid_);
        }
        return 0;
    }

    int setIOTimeout(int ms) override {
        timeout_->store(ms);
        return 0;
    }

    int getStream(int id, IKTStream** out) override {
        // Ids run from 1 to 3 and the array from 0, so id 2 (stdout) is streams_[1]. An id out of
        // range and a stream that was not piped end the same way, with *out left untouched.
        IKTStream* s = (id >= 1 && id <= 3) ? streams_[id - 1].get() : nullptr;
        if (!s) {
            zrlog__print(kTag, ZRLOG_ERROR, "  +++ [%p] Failed to get stream ID: %d\n", (void*)this,
                         id);
            return ZR_ENOENT;
        }
        s->upref();
        *out = s;
        return 0;
    }

    int wait(int ms, int* exitCode) override {
        if (pid_ <= 0) return ZR_EHANDLED;
        int code = 0;
        int rc = zrchild__wait(pid_, ms, &code);
        if (rc == ZR_ETIMEDOUT) {
            zrlog__print(kTag, ZRLOG_VERBOSE4, "  +++ [%d] (WAIT) waitpid timed out %lu\n", pid_,
                         (unsigned long)ms);
            return rc;
        }
        if (rc != 0) {
            zrlog__print(kTag, ZRLOG_ERROR, "  +++ [%d] (WAIT) waitpid failed %lu\n", pid_,
                         (unsigned long)errno);
            // Forgotten on failure too, unlike after a time-out: a pid no longer tied to our child
            // could be given to another process, and a later kill would hit that one.
            pid_ = 0;
            return ZR_EUNSPEC;
        }
        zrlog__print(kTag, ZRLOG_ERROR, "  +++ [%d] (WAIT) Child process exited: %d\n", pid_, code);
        pid_ = 0;
        if (exitCode) *exitCode = code;
        return 0;
    }

    int reserved() override { return 0; }

    int setStopped(bool stopped) {
        if (pid_ <= 0) return ZR_EHANDLED;
        zrlog__print(kTag, ZRLOG_VERBOSE, "  +++ [%d] %s child process\n", pid_,
                     stopped ? "(STOP) Stopping" : "(CONT) Continuing");
        return (stopped ? zrchild__stop(pid_) : zrchild__continue(pid_)) == 0 ? 0 : ZR_EUNSPEC;
    }

    int setIdle(bool idle) {
        if (pid_ <= 0) return ZR_EHANDLED;
        zrlog__print(kTag, ZRLOG_VERBOSE, "  +++ [%d] %s child process\n", pid_,
                     idle ? "(IDLE) Idling" : "(NORMAL) Scheduling");
        return zrchild__setIdle(pid_, idle);
    }

    int setStartNice(int nice) {
        if (pid_ > 0) return ZR_EHANDLED;
        // The range also keeps out kNoStartNice (100), so no request can be mistaken for "none
        // asked"; a nice of 0 counts as a real request.
        if (nice < -20 || nice > 19) return ZR_EINVAL;
        startNice_ = nice;
        return 0;
    }

    int setNice(int nice) {
        if (pid_ <= 0) return ZR_EHANDLED;
        zrlog__print(kTag, ZRLOG_VERBOSE, "  +++ [%d] (NICE) Nice %d child process\n", pid_, nice);
        return zrchild__setNice(pid_, nice);
    }

  private:
    // The pipes are closed first, so a child waiting for input sees its end and one still writing
    // gets a broken pipe; either may then exit by itself within the first wait. This close also
    // reaches a stream someone else still holds: its later reads and writes answer ZR_EINVAL.
    ~KTFork2Win() override {
        for (auto& s : streams_) {
            if (s) s->close();
            s.reset();
        }
        if (pid_ <= 0) return;
        zrlog__print(kTag, ZRLOG_INFO, "  +++ [%d] (DESTROY) Waiting for child process...\n", pid_);
        int pid = pid_;
        // Only a time-out leads to the kill, and it leaves pid_ set, which kill and the second
        // wait depend on. The longest case is 5000 ms before the kill plus 5000 ms after it.
        if (wait(KTFORK2_DESTROY_WAIT_MS, nullptr) == ZR_ETIMEDOUT) {
            zrlog__print(kTag, ZRLOG_INFO, "  +++ [%d] (DESTROY) Signaling child process [%d]...\n",
                         pid, pid);
            kill();
            wait(KTFORK2_DESTROY_WAIT_MS, nullptr);
        }
    }

    unsigned pipes_;
    int pid_ = 0;
    int startNice_ = kNoStartNice;
    SharedTimeout timeout_;
    KTRef<IKTStream> streams_[3];
};

int KTFork2Win::fork(const char* const* argv, const char* const*) {
    if (pid_ > 0 || !argv || !argv[0]) return ZR_EUNSPEC;
    if (pipes_ & KTFORK2_STDIN) zrlog__print(kTag, ZRLOG_VERBOSE2, "  +++ Writing to stdin\n");
    if (pipes_ & KTFORK2_STDOUT) zrlog__print(kTag, ZRLOG_VERBOSE2, "  +++ Reading from stdout\n");
    if (pipes_ & KTFORK2_STDERR_TO_STDOUT)
        zrlog__print(kTag, ZRLOG_VERBOSE2,
                     (pipes_ & KTFORK2_STDOUT) ? "  +++ Redirecting stderr to NEW stdout\n"
                                               : "  +++ Redirecting stderr to OLD stdout\n");
    else if (pipes_ & KTFORK2_STDERR)
        zrlog__print(kTag, ZRLOG_VERBOSE2, "  +++ Reading from stderr\n");

    if (zrlog__wanted(ZRLOG_INFO)) {
        // Shown for the log only, cut for display; the child gets every argument whole.
        std::string shown;
        for (int i = 0; argv[i] && shown.size() < 1023; ++i) {
            if (i) shown += ' ';
            shown += argv[i];
        }
        if (shown.size() > 1023) shown.resize(1023);
        zrlog__print(kTag, ZRLOG_INFO, "  +++ Forking '%s'...\n", shown.c_str());
    }

    int fds[3];
    int pid = 0;
    // An explicit start nice wins over KTFORK2_LOW_PRIORITY, so that flag is masked out: pipes_
    // 0x202 with a nice of 5 goes down as 0x002 and 5.
    int rc = startNice_ == kNoStartNice
                 ? zrchild__spawn(argv, pipes_, &pid, fds)
                 : zrchild__spawnNice(argv, pipes_ & ~unsigned(KTFORK2_LOW_PRIORITY), startNice_,
                                      &pid, fds);
    // Only ZR_EINVAL keeps its own code. pid_ is still unset here, so the destructor has no child
    // to wait for.
    if (rc != 0) return rc == ZR_EINVAL ? int(ZR_EINVAL) : int(ZR_EUNSPEC);
    pid_ = pid;
    zrlog__print(kTag, ZRLOG_INFO, "  +++ [%lu] Forked child process\n", (unsigned long)pid);
    static const char* const kLines[3] = {
        "  +++ [%lu]{%p}{%p} Writing to child process stdin\n",
        "  +++ [%lu]{%p}{%p} Reading from child process stdout\n",
        "  +++ [%lu]{%p}{%p} Reading from child process stderr\n",
    };
    for (int i = 0; i < 3; ++i) {
        if (fds[i] < 0) continue;
        // Index 0 becomes id 1, matching KTFORK2_STREAM_STDIN. The streams all get the same shared
        // time-out, so one setIOTimeout reaches all of them.
        streams_[i].reset(new KTFork2WinStream(i + 1, fds[i], this, timeout_));
        zrlog__print(kTag, ZRLOG_VERBOSE2, kLines[i], (unsigned long)pid, (void*)this,
                     (void*)streams_[i].get());
    }
    return 0;
}

int logChildLine(IKTStream*, const char* line, void*) {
    // The child's text is passed as an argument, not as the format, so a percent sign in its
    // output is printed and not interpreted.
    zrlog__print("CHILD", ZRLOG_INFO, "%.1023s", line);
    return 0;
}

}  // namespace

// This call and the three below are not part of IKTFork2, so the cast finds the concrete class. A
// null child fails the cast as well and answers ZR_EINVAL.
int KTFork2__setStopped(IKTFork2* child, bool stopped) {
    auto* made = dynamic_cast<KTFork2Win*>(child);
    return made ? made->setStopped(stopped) : ZR_EINVAL;
}

int KTFork2__setIdle(IKTFork2* child, bool idle) {
    auto* made = dynamic_cast<KTFork2Win*>(child);
    return made ? made->setIdle(idle) : ZR_EINVAL;
}

int KTFork2__setStartNice(IKTFork2* child, int nice) {
    auto* made = dynamic_cast<KTFork2Win*>(child);
    return made ? made->setStartNice(nice) : ZR_EINVAL;
}

int KTFork2__setNice(IKTFork2* child, int nice) {
    auto* made = dynamic_cast<KTFork2Win*>(child);
    return made ? made->setNice(nice) : ZR_EINVAL;
}

int KTFork2__new(unsigned pipes, IKTFork2** out) {
    if (!out) return ZR_EINVAL;
    *out = nullptr;
    if ((pipes & KTFORK2_STDERR_TO_STDOUT) && (pipes & KTFORK2_STDERR)) {
        zrlog__print("ASSERT", ZRLOG_ERROR, "!((flags & 0x0100) && (flags & 0x0004))");
        return ZR_EINVAL;
    }
    *out = new KTFork2Win(pipes);
    return 0;
}

int KTFork2__run(int runFlags, const char* const* argv, const char* const* env) {
    unsigned pipes = 0;
    // Maps the run flags so that at most one pipe needs reading: 0x2 gives 0x002, 0x6 gives 0x102,
    // 0x4 gives 0x004 and 0 none. The two stderr flags never meet, so KTFork2__new does not refuse
    // the result.
    if (runFlags & KTFORK2_RUN_STDOUT)
        pipes = KTFORK2_STDOUT |
                ((runFlags & KTFORK2_RUN_STDERR) ? unsigned(KTFORK2_STDERR_TO_STDOUT) : 0u);
    else if (runFlags & KTFORK2_RUN_STDERR)
        pipes = KTFORK2_STDERR;
    KTRef<IKTFork2> child;
    KTFork2__new(pipes, child.put());
    // The runner reads until the child closes its output: no time-out, so no empty lines from
    // quiet spells.
    child->setIOTimeout(-1);
    if (child->fork(argv, env) != 0) return ZR_EUNSPEC;
    if (pipes) {
        KTRef<IKTStream> out;
        int id = (pipes & KTFORK2_STDOUT) ? KTFORK2_STREAM_STDOUT : KTFORK2_STREAM_STDERR;
        if (child->getStream(id, out.put()) == 0) {
            // Reading comes before the wait: a child that fills an unread pipe blocks, and an
            // unlimited wait for it would never return.
            KTStream__readLines(out.get(), ZRLOG_DEBUG5, logChildLine, nullptr);
            // If the reading stopped early, closing our end makes further child output fail
            // instead of blocking, so a full pipe cannot hold up the wait below.
            out->close();
        }
    }
    int code = 0;
    int rc = child->wait(-1, &code);
    return rc == 0 ? code : rc;
}

int KTFork2__runLogged(const char* const* argv, const char* const* env) {
    return KTFork2__run(KTFORK2_RUN_STDOUT | KTFORK2_RUN_STDERR, argv, env);
}

int KTFork2__runShell(const char* command, const char* const* env) {
    if (!command) return ZR_EINVAL;
    const char* argv[] = {"/bin/sh", "-c", command, nullptr};
    return KTFork2__runLogged(argv, env);
}

int KTFork2__getInstallDir(char* buffer, size_t size) {
    if (!buffer || size == 0) return ZR_EINVAL;
    // Terminates the buffer in case the property call writes nothing; the write to the last byte
    // after the call covers a value that was not terminated.
    buffer[0] = '\0';
    if (size > size_t(INT_MAX)) size = size_t(INT_MAX);
    // With size 16, a 14-character path passes the length test below, while 15 characters fill the
    // buffer and count as possibly cut. On ZR_ENOENT the buffer can still hold the rejected text,
    // so callers must go by the return value.
    const int length = KTProperties__getString("installdir", buffer, int(size));
    buffer[size - 1] = '\0';
    // A value that may have been cut by the buffer (it fills it) would name another folder; a
    // relative one the current folder, which nobody chose.
    if (length <= 0 || strlen(buffer) + 1 >= size || buffer[0] != '/') return ZR_ENOENT;
    KTFile_stat_s st;
    if (KTFile__stat(buffer, &st) != 0 || !(st.mode & KTFILE_MODE_DIR)) return ZR_ENOENT;
    return 0;
}
