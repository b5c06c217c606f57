// xjclienttaskqueue: owns the client tasks of the process and runs them one at a time on its
//   worker thread "TQUEUE"; stops starting new work on the activity monitor's request and
//   cancels everything when the engine leaves full speed (and resumes the automatic imports when
//   it returns); saves and loads the automatic imports as JSON text in a property store. While
//   it lives it is subscribed to "core.property.changed" on the event bus, registered as the
//   activity "XJClientTaskQueue" with the system activity monitor, and shows the diagnostics
//   page "XJClientTaskQueue".
// Threads: every method may run on any thread; one mutex guards the lists and the enabled
//   flag. Tasks are run, canceled and notified outside the mutex. shutdown joins the worker
//   (it finishes the task it runs first).
// Ownership: the queue holds one reference on each task of a list and one per run-list entry;
//   getTask and getTasks hand out new references.
// Errors: -3 (ZR_ENOENT) a task or type that is not there; -9 (ZR_EBUSY) "stopped" asked while
//   tasks wait; -25 (ZR_EHANDLED) a request for the state already in force; -16 (ZR_EUNSUPP) an
//   unknown request or activity class; the store's write errors from saveState.
// Why the saved text is escaped and never cut: values come from callers (ids, names, URIs); an
//   unescaped quote or a cut text would make the whole saved value unreadable and lose every
//   saved task at the next start.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "client/xjimport/xjclienttask.h"
#include "core/ktdiagifc.h"
#include "core/ktmap.h"
#include "core/ktproperties.h"

enum : unsigned {
    XJTASKQ_NOSELFSAVE = 0x2,  // queue flag: the owner saves; the queue never writes the store
};

enum : unsigned {
    XJTASKQ_REMOVE_CANCEL = 0x0008,  // removeTask: cancel first
    XJTASKQ_REMOVE_DELETE = 0x0010,  // removeTask: the task's data is to be deleted
};

// Makes an automatic-import task from saved values (the task kind lives above this module).
// A new reference in *out, or an error.
using XJAutoImportMaker =
    std::function<int(XJClientTask** out, const char* id, int cls, unsigned flags,
                      XJClientTaskReference* source, IKTURI* dest)>;
// Makes an import task (a new id) with the queue's current task settings; the import lives
// above this module too. A new reference in *out, or an error.
using XJImportMaker =
    std::function<int(XJClientTask** out, int cls, unsigned flags, XJClientTaskReference* source,
                      IKTURI* dest, const XJClientTaskSettings& settings)>;

class XJClientTaskQueueFaces;

class XJClientTaskQueue {
  public:
    // Starts the worker, subscribes to the event bus (when it runs), registers with the activity
    // monitor and with the diagnostics site (when there is one). `maker` may be empty (loadState
    // then loads nothing).
    XJClientTaskQueue(unsigned flags, XJAutoImportMaker maker);
    // Calls shutdown.
    ~XJClientTaskQueue();
    XJClientTaskQueue(const XJClientTaskQueue&) = delete;
    XJClientTaskQueue& operator=(const XJClientTaskQueue&) = delete;

    // Leaves the event bus, the activity monitor and the diagnostics site, stops the worker after
    // its current task and empties the run list. Idempotent.
    void shutdown();

    // Puts the task at the end of the run list (an entry already waiting moves to the end) and,
    // for a type 1 to 3, into that type's list when not there yet. 0; -6 (ZR_EINVAL) null.
    int enqueue(XJClientTask* task, int typeList);
    // A new export task (type 2, class 0, flags 0, a new id) of `source`'s device folders into
    // the local folder `dest`, queued on the run list and the export list; *out (when given)
    // gets it with a new reference. 0; -6 (ZR_EINVAL) without a source.
    int queueExport(XJClientTask** out, XJClientTaskReference* source, IKTURI* dest);
    // A new import task of `source`'s URIs into `dest` (type 1, a new id) through the import
    // maker, queued on the run list and the import list; *out (when given) gets it with a new
    // reference. 0, also when nothing was queued (no source, no maker, or the maker failed:
    // logged).
    int queueImport(XJClientTask** out, XJClientTaskReference* source, IKTURI* dest, int cls,
                    unsigned flags);
    // The maker queueImport uses (empty: queueImport queues nothing). Set before imports are
    // queued; any thread.
    void setImportMaker(XJImportMaker maker);
    // The settings every task made from now on gets (the error limit).
    void setTaskSettings(const XJClientTaskSettings& settings);
    // The first task of that id in the import, export, then automatic-import list.
    int getTask(XJClientTask** out, const char* id);
    // The list of type 1, 2 or 3 with new references; -3 (ZR_ENOENT) for another type.
    int getTasks(int type, std::vector<KTRef<XJClientTask>>* out);
    // Cancels (XJTASKQ_REMOVE_CANCEL), notifies 4 or 5, and drops the task from its type list;
    // -3 (ZR_ENOENT) when it is not there. A waiting run-list entry stays and ends at once.
    int removeTask(XJClientTask* task, unsigned flags);
    // The ids waiting on the run list, in order.
    std::vector<std::string> pendingIDs();

    // The activity monitor: class "disk" or "disk.*", request "running" or "stopped".
    int onActivity(const char* activityClass, const char* requested);
    // A property-change event: "ktcore.state" other than "fullspeed" cancels every task (they
    // stay in their lists); "fullspeed" resumes the automatic imports it canceled
    // (resumeAfterSystemPause: not those the user paused).
    void onPropertyChanged(const char* name, const char* value);
    // Cancels every task; with removal also empties the type lists and notifies 4.
    void cancelAll(bool remove);
    // The diagnostics page: saved sources, the tasks of each list, the tasks waiting to run.
    int renderPage(KTDiagWebData_s* data);

    // Follows the signed-in user (valtoken null: signed out). The same token does nothing;
    // another one first saves, cancels and removes every task and drops the saved sources;
    // a token of another user than the known one saves the emptied lists and loads nothing;
    // else the saved sources and automatic imports of the process-wide store are loaded. 0.
    int setUser(const char* valtoken);

    // Saved sources: appended without a duplicate check (flag 1: "usersources" written at once);
    // -6 (ZR_EINVAL) for null.
    int addSource(XJClientTaskReference* ref, unsigned flags);
    // Drops the first saved source with the same id; -3 (ZR_ENOENT) when none.
    int removeSource(XJClientTaskReference* ref);
    // The first saved source of that id with a new reference; -3 (ZR_ENOENT) when none.
    int getSource(XJClientTaskReference** out, const char* id);
    std::vector<KTRef<XJClientTaskReference>> getSources();
    // Writes every saved source whose saved flag is set as "usersources"; the store's answer.
    int saveUserSources(KTProperties* store);
    // Appends the sources of "usersources" (saved flag 1). 0 (a missing or unreadable value
    // loads nothing).
    int loadUserSources(KTProperties* store);

    // Writes "autoimports" into the store: the given tasks, or the automatic-import list. A task
    // is saved paused (5) only when the user paused it; one the system paused is saved as 0.
    // The store's answer (a store that refuses the size refuses the whole value).
    int saveState(KTProperties* store, const std::vector<KTRef<XJClientTask>>* tasks);
    // Reads "autoimports", creates the tasks through the maker, queues them and resumes or
    // pauses each by its saved state. The new tasks go to *out when asked. 0 (a missing or
    // unreadable value loads nothing).
    int loadState(KTProperties* store, std::vector<KTRef<XJClientTask>>* out);

  private:
    static void* workerMain(void* self);
    void work();
    std::vector<KTRef<XJClientTask>>* listOf(int type);
    // Tells every task of the three lists XJTASK_NOTIFY_TICK, outside the mutex.
    void tickAll();
    // "autoimports" and "usersources" into the process-wide store, unless XJTASKQ_NOSELFSAVE.
    void selfSave();

    unsigned flags_;
    XJAutoImportMaker maker_;
    XJImportMaker importMaker_;          // guarded by mutex_
    XJClientTaskSettings taskSettings_;  // guarded by mutex_
    zrmutex_s* mutex_ = nullptr;
    zrcond_s* cond_ = nullptr;
    zrthread_s* thread_ = nullptr;
    bool stopping_ = false;                                             // guarded by mutex_
    bool enabled_ = true;                                               // guarded by mutex_
    std::vector<KTRef<XJClientTask>> imports_, exports_, autoImports_;  // guarded by mutex_
    std::vector<KTRef<XJClientTask>> runList_;                          // guarded by mutex_
    std::vector<KTRef<XJClientTaskReference>> sources_;                 // guarded by mutex_
    std::string valtoken_;  // empty: none; guarded by mutex_
    std::string userId_;    // "ui.user-id", then the signed-in user's id
    // The bus's, the monitor's and the site's view of the queue; detached at shutdown.
    KTRef<XJClientTaskQueueFaces> faces_;
};

// The "autoimports" text of these tasks (tasks without source or destination are left out).
std::string XJClientTaskQueue__formatAutoImports(const std::vector<KTRef<XJClientTask>>& tasks);
// A reference (saved flag 1) from its saved JSON object; URIs that parse neither as qb:// URIs
// nor as URLs are dropped. A new reference in *out; -6 (ZR_EINVAL) for null arguments.
int XJClientTaskReference__fromJSON(XJClientTaskReference** out, KTMap* map);
// A reference as its saved JSON object.
std::string XJClientTaskReference__toJSON(XJClientTaskReference* ref);
