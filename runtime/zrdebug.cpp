// The frame tracer.
#include "runtime/zrdebug.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <vector>

#include "runtime/zrerror.h"
#include "runtime/zrlog.h"
#include "runtime/zrthread.h"

namespace {

// Keeps a stack of open frames for each thread and logs entries, exits and durations as the mode
// bits ask. zrdebug__enter pushes a frame stamped by now(); zrdebug__exit pops it and measures the
// time between, both reaching the stack through self(). Mode, level and clock are atomics shared
// by the threads. Apart from that, a counted hook saves the earlier signal dispositions for its
// first user and puts them back after its last.
const char* const kTag = "STACK";
const int kMaxIndent = 31;

std::atomic<int> g_mode{0};
std::atomic<int> g_level{ZRDEBUG_DEFAULT_LEVEL};
std::atomic<int64_t (*)()> g_clock{nullptr};

int64_t now() {
    auto clock = g_clock.load();
    return clock ? clock() : zrtime__getTicks();
}

struct Frame {
    const char* name;
    int depth;
    int64_t entered;
    intptr_t value1, value2;
};

struct ThreadFrames {
    const char* threadName;
    std::vector<Frame> frames;
};

// Every thread that ever traced, kept to the end of the process.
std::mutex g_threadsMutex;  // "zrdebug.c:51"
// Allocated and never deleted, so a thread that first traces during static destruction still finds
// the list intact.
std::vector<ThreadFrames*>* g_threads = new std::vector<ThreadFrames*>();

ThreadFrames* self() {
    thread_local ThreadFrames* frames = nullptr;
    if (!frames) {
        frames = new ThreadFrames{zrthread__getName(zrthread__self()), {}};
        std::lock_guard<std::mutex> lock(g_threadsMutex);
        g_threads->push_back(frames);
    }
    return frames;
}

// out must hold kMaxIndent * 2 + 1 bytes. A depth of 40 is cut to 31, giving 62 spaces and the
// terminator.
void indent(char* out, int depth) {
    int n = depth < kMaxIndent ? depth : kMaxIndent;
    if (n < 0) n = 0;
    memset(out, ' ', size_t(n) * 2);
    out[n * 2] = '\0';
}

const int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
const size_t kFatalCount = sizeof kFatalSignals / sizeof kFatalSignals[0];
std::mutex g_fatalMutex;
int g_fatalUsers = 0;  // guarded by g_fatalMutex
struct sigaction g_fatalBefore[kFatalCount];

void onFatalSignal(int signal, siginfo_t* info, void*) {
    const int savedErrno = errno;
    zrlog__flush(true);
    // The earlier disposition must be back before the signal comes again, or this handler would
    // catch it once more and never let go.
    for (size_t i = 0; i < kFatalCount; ++i) {
        if (kFatalSignals[i] == signal) sigaction(signal, &g_fatalBefore[i], nullptr);
    }
    // A signal that was sent (abort, kill) is raised again and meets the earlier disposition once
    // this handler returns; a fault simply happens again when the instruction is run again.
    if (!info || info->si_code <= 0) raise(signal);
    errno = savedErrno;
}

}  // namespace

int zrdebug__catchFatalSignals(bool on) {
    std::lock_guard<std::mutex> lock(g_fatalMutex);
    // Each test moves the count only for its own direction. With two users, the first on goes from
    // 0 to 1 and installs, the second only counts; the first off goes from 2 to 1 and returns, the
    // second reaches 0 and restores. An off without a user changes nothing.
    if (on && g_fatalUsers++ > 0) return 0;
    if (!on && (g_fatalUsers == 0 || --g_fatalUsers > 0)) return 0;
    int rc = 0;
    for (size_t i = 0; i < kFatalCount; ++i) {
        if (on) {
            struct sigaction action {};
            action.sa_sigaction = onFatalSignal;
            sigemptyset(&action.sa_mask);
            // SA_ONSTACK runs the handler on the thread's alternate stack where one is set, which
            // a fault from an exhausted stack needs.
            action.sa_flags = SA_SIGINFO | SA_ONSTACK;
            // A refusal neither ends the loop nor takes the count back, so the caller still owes
            // an off; rc keeps the last failure.
            if (sigaction(kFatalSignals[i], &action, &g_fatalBefore[i]) != 0)
                rc = zrerror__fromErrno(errno);
            continue;
        }
        struct sigaction now {};
        // Another handler may have been installed over this one since, and restoring blindly would
        // throw it away.
        if (sigaction(kFatalSignals[i], nullptr, &now) == 0 && (now.sa_flags & SA_SIGINFO) &&
            now.sa_sigaction == onFatalSignal)
            sigaction(kFatalSignals[i], &g_fatalBefore[i], nullptr);
    }
    return rc;
}

int zrdebug__configure(int mode, int reportLevel) {
    g_mode.store(mode);
    g_level.store(reportLevel);
    return 0;
}

void zrdebug__enter(intptr_t value1, intptr_t value2, const char* name) {
    int mode = g_mode.load(std::memory_order_relaxed);
    if (!(mode & ZRDEBUG_TRACE)) return;
    ThreadFrames* t = self();
    int depth = t->frames.empty() ? 1 : t->frames.back().depth + 1;
    // Pushed even when no report bit is set, so that the exit can still pair the frame and time it
    // for ZRDEBUG_SLOW.
    t->frames.push_back({name ? name : "", depth, now(), value1, value2});
    if (!(mode & ZRDEBUG_REPORT)) return;
    void* marker = nullptr;
    size_t size = 0;
    zrthread__getStackInfo(zrthread__self(), &marker, &size);
    char here;
    // The address of a local stands for the current stack position; its distance from the marker
    // is taken in whichever direction is positive.
    size_t used = marker ? size_t(reinterpret_cast<char*>(marker) > &here
                                      ? reinterpret_cast<char*>(marker) - &here
                                      : &here - reinterpret_cast<char*>(marker))
                         : 0;
    char pad[kMaxIndent * 2 + 1];
    indent(pad, depth);
    // Comparing first keeps the unsigned subtraction from wrapping. With a size of 8192, 4096
    // bytes used passes and 4097 warns.
    if (size > used && size - used > 4095)
        zrlog__print(kTag, g_level.load(), "%s+++ [0x%x/0x%x] %s\n", pad, unsigned(used),
                     unsigned(size), name ? name : "");
    else
        zrlog__print(kTag, ZRLOG_WARNING, "%s+++ STACK CLOSE TO OVERFLOW: [0x%x/0x%x] %s\n", pad,
                     unsigned(used), unsigned(size), name ? name : "");
}

void zrdebug__exit(intptr_t, intptr_t, const char* name) {
    int mode = g_mode.load(std::memory_order_relaxed);
    if (!(mode & ZRDEBUG_TRACE)) return;
    ThreadFrames* t = self();
    // Happens when tracing was switched on between a frame's enter and its exit.
    if (t->frames.empty()) {
        zrlog__print(kTag, ZRLOG_ERROR, "No Current Frame when exiting: %s\n", name ? name : "");
        return;
    }
    Frame f = t->frames.back();
    t->frames.pop_back();
    // A mismatch still consumes the top frame, and the report below uses that frame's name, not
    // the caller's.
    if (name && strcmp(f.name, name) != 0)
        zrlog__print(kTag, ZRLOG_WARNING, "Current Frame: %s but exiting: %s \n", f.name, name);
    int64_t took = now() - f.entered;
    // 401 ms counts as slow, 400 does not. A slow frame is logged even without report bits, and as
    // a warning instead of at the configured level.
    bool slow = (mode & ZRDEBUG_SLOW) && took >= ZRDEBUG_SLOW_MS;
    if (!(mode & ZRDEBUG_REPORT) && !slow) return;
    char pad[kMaxIndent * 2 + 1];
    indent(pad, f.depth);
    zrlog__print(kTag, slow ? int(ZRLOG_WARNING) : g_level.load(), "%s--- %s[%lld] %s\n", pad,
                 slow ? "[SLOW FRAME] " : "", (long long)took, f.name);
}

void zrdebug__TEST_setClock(int64_t (*ticksMs)()) {
    g_clock.store(ticksMs);
}
