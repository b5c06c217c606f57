// ktsystemactivitymonitor: the process-wide register of long-running background work (scans,
//   transcodes, imports): activities of a class can be put into a state together (paused while
//   the machine should sleep, and back), and anything can report that a class is in a state, so
//   the engine can ask how long ago a class was last active. It also renders a diagnostics page.
// Threads: every call may come from any thread. The mutex guards the activity list, the
//   trackers and the class states; activities are called from a snapshot, outside the mutex.
//   Only one state change runs at a time: a second one is refused (-9 (ZR_EBUSY)), not queued. A
//   thread that repeats a notification it made before moves the tracker's time without the mutex.
// Ownership: the monitor is created on first use and never destroyed; getInstance hands out a
//   new reference. Registered activities are referenced; requesters are not (they are only
//   named and compared). getClassState hands out a new reference.
// Errors: -9 (ZR_EBUSY) a state change already running, -25 (ZR_EHANDLED) the class is already
//   in that state, -3 (ZR_ENOENT) unregistering an activity that is not registered, -1 (ZR_EUNSPEC)
//   no activity heard for a class (getLastActivityAge), or an activity's own error.
// Why a failed change is reverted: a half-paused set of activities would leave the machine in a
//   state nobody asked for; the activities already moved go back to their prior states.
#pragma once

#include <cstdint>

#include "core/ktdiagifc.h"
#include "core/ktobj.h"
#include "core/ktstr.h"

// Anything that can ask for a state change or report one: its name is its first operation.
class IKTSystemActivityClient : public IKTObj {
  public:
    // Borrowed; may be null.
    virtual const char* getName() = 0;
};

// A piece of background work that can be put into a state.
class IKTSystemActivity : public IKTSystemActivityClient {
  public:
    // Moves into `state` for `cls`. On 0, *prior (when asked) gets the state left, with a new
    // reference (may be null). -16 (ZR_EUNSUPP) or -25 (ZR_EHANDLED): not applicable, skipped;
    // other errors stop the change.
    virtual int setState(const char* cls, const char* state, IKTSystemActivityClient* requester,
                         IKTStr** prior) = 0;
};

class IKTSystemActivityMonitor : public IKTObj {
  public:
    // Appends the activity with a reference. 0.
    virtual int registerActivity(IKTSystemActivity* activity) = 0;
    // -3 (ZR_ENOENT) when it was not registered.
    virtual int unregisterActivity(IKTSystemActivity* activity) = 0;
    // Records that `requester` (may be null) saw `cls` in `state` now. 0.
    virtual int notifyState(const char* cls, const char* state,
                            IKTSystemActivityClient* requester) = 0;
    // Puts every registered activity into `state` for `cls` (see the contract above); on
    // success the class's state is recorded.
    virtual int putActivitiesInState(const char* cls, const char* state,
                                     IKTSystemActivityClient* requester) = 0;
    // The class's recorded state with a new reference; null when none or while a change runs.
    virtual IKTStr* getClassState(const char* cls) = 0;
    // Milliseconds since the last notification for `cls` (and, when given, in `state`); -1 when
    // none was ever heard.
    virtual int64_t getLastActivityAge(const char* cls, const char* state) = 0;
};

// The process-wide monitor with a new reference (created on first use). Its getifc answers
// IKTObj and its page face, IKTDiagWebUI ("KTSystemActivityMonitor"). 0.
int KTSystemActivityMonitor__getInstance(IKTSystemActivityMonitor** out);
// notifyState("disk.io", "running", requester) on the process-wide monitor. A repeat of what
// the calling thread reported last only moves the tracker's time, without the monitor's mutex.
int KTSystemActivityMonitor__notifyDiskIO(IKTSystemActivityClient* requester);
// 1 when the process-wide monitor holds `state` for `cls` (as getClassState would answer, so
// never while a change runs), else 0. A repeat on the same thread, with no change between,
// answers without the monitor's mutex.
int KTSystemActivityMonitor__isClassInState(const char* cls, const char* state);
// Test hook: the tick clock of notifications and ages (null: the real one).
void KTSystemActivityMonitor__TEST_setClock(int64_t (*ticksMs)());

// An activity that is only a name: getName answers it ("(NULL)" for none), setState
// -16 (ZR_EUNSUPP). A new one with one reference in *out. 0.
int KTGenericSystemActivity__new(const char* name, IKTSystemActivity** out);
// The program's four named requesters (static storage, borrowed, never destroyed).
IKTSystemActivity* KTGenericSystemActivity__svcMultiplex();      // "KTSVCMultiplex"
IKTSystemActivity* KTGenericSystemActivity__catalogueScan();     // "KTVFSFSDBBGScan"
IKTSystemActivity* KTGenericSystemActivity__clientImportTask();  // "XJClientImportTask"
IKTSystemActivity* KTGenericSystemActivity__xjimport();          // "xjimport"
