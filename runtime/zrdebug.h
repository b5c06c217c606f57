// zrdebug: the frame tracer: nested enter/exit pairs logged under "STACK" with their depth, the
//   stack they use and how long they took, and frames slower than 400 ms reported; and the
//   fatal-signal hook that writes the log's held lines before the process dies.
// Threads: configure may come from any thread at any time; enter and exit act on the calling
//   thread's own frame stack and take no lock (the thread list is locked only when a thread
//   traces its first frame).
// Ownership: a thread's frame records live from its first traced frame to the end of the
//   process; frame names are borrowed and must outlive their frame (literals in practice).
// Errors: none; a mismatched exit is logged and not fatal.
// Why nothing happens while tracing is off: enter and exit sit on hot paths; off costs one
//   atomic read.
#pragma once

#include <cstdint>

enum : int {
    ZRDEBUG_TRACE = 0x100,   // tracing on
    ZRDEBUG_REPORT = 0x007,  // any of these bits: report every enter and exit
    ZRDEBUG_SLOW = 0x010,    // report frames of 401 ms or more at level 2
};
enum { ZRDEBUG_SLOW_MS = 401, ZRDEBUG_DEFAULT_LEVEL = 32 };

// Mode bits (debug_reportstyle, default 0) and report level (debug_reportlevel, default 32). 0.
int zrdebug__configure(int mode, int reportLevel);
void zrdebug__enter(intptr_t value1, intptr_t value2, const char* name);
void zrdebug__exit(intptr_t value1, intptr_t value2, const char* name);

// While on, a fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) first has the global log
// sink write the lines it holds (zrlog__flush in its crash form), then takes the course the
// signal had before (the default: the process dies of it; a sanitizer's report). Off puts the
// earlier dispositions back where this hook is still installed. Calls nest: each on needs an off.
// Threads: any thread; on and off are serialised. 0, or a mapped errno when sigaction refuses.
int zrdebug__catchFatalSignals(bool on);

// Test hook: the tick clock of frame durations (null: the real one).
void zrdebug__TEST_setClock(int64_t (*ticksMs)());
