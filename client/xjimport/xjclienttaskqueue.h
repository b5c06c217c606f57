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
// Ownership: XJClientTaskQueue__new hands out the queue with one reference; the last dnref
//   shuts it down and frees it. The queue holds one reference on each task of a list and one
//   per run-list entry; getTask, getTasks, getSource and the queue* calls hand out new
//   references.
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
class XJClientTaskQueue;

// A new queue with one reference in *out: its worker "TQUEUE" started, subscribed to the event
// bus (when it runs), registered with the activity monitor and with the diagnostics site (when
// there is one). `maker` makes the automatic imports (empty: loadState loads nothing and
// queueAutoImport queues nothing). 0; -6 (ZR_EINVAL) for a null out.
int XJClientTaskQueue__new(XJClientTaskQueue** out, unsigned flags, XJAutoImportMaker maker = {});

// What the folder-sync feature and the other owners of tasks ask of the queue.
class IXJClientTaskQueue : public IKTObj {
  public:
    // Leaves the event bus, the activity monitor and the diagnostics site, stops the worker after
    // its current task and empties the run list. Idempotent; 0.
    virtual int shutdown() = 0;
    // Follows the signed-in user (valtoken null: signed out). The same token does nothing;
    // another one first saves, cancels and removes every task and drops the saved sources;
    // a token of another user than the known one saves the emptied lists and loads nothing;
    // else the saved sources and automatic imports of the process-wide store are loaded. 0.
    virtual int setUser(const char* valtoken) = 0;
    // The first task of that id in the import, export, then automatic-import list, with a new
    // reference; -3 (ZR_ENOENT) when none, -6 (ZR_EINVAL) for a null argument.
    virtual int getTask(XJClientTask** out, const char* id) = 0;
    // The list of type 1, 2 or 3 with new references; -3 (ZR_ENOENT) for another type.
    virtual int getTasks(int type, std::vector<KTRef<XJClientTask>>* out) = 0;
    // Cancels (XJTASKQ_REMOVE_CANCEL), notifies 4 or 5 (XJTASKQ_REMOVE_DELETE), and drops the
    // task from its type list; -3 (ZR_ENOENT) when it is not there. A waiting run-list entry stays
    // and ends at once.
    virtual int removeTask(XJClientTask* task, unsigned flags) = 0;
    // The saved sources, each with a new reference.
    virtual std::vector<KTRef<XJClientTaskReference>> getSources() = 0;
    // The first saved source of that id with a new reference; -3 (ZR_ENOENT) when none.
    virtual int getSource(XJClientTaskReference** out, const char* id) = 0;
    // Appended without a duplicate check (flag 1: "usersources" written at once); -6 (ZR_EINVAL)
    // for null.
    virtual int addSource(XJClientTaskReference* ref, unsigned flags) = 0;
    // Drops the first saved source with the same id; -3 (ZR_ENOENT) when none.
    virtual int removeSource(XJClientTaskReference* ref) = 0;
    // A new reference object (not added to the saved sources) with an empty URI list, refusing
    // folders on the cloud drive as the queue's task settings tell; a null id gets a new one.
    // One reference in *out. 0; -6 (ZR_EINVAL) for a null out; -1 (ZR_EUNSPEC) without an id
    // when the random source fails.
    virtual int createReference(XJClientTaskReference** out, const char* cls, const char* name,
                                const char* id, unsigned saved) = 0;
    // A new import task of `source`'s URIs into `dest` (type 1, a new id) through the import
    // maker, queued on the run list and the import list; *out (when given) gets it with a new
    // reference. 0, also when nothing was queued (no source, no maker, or the maker failed:
    // logged).
    virtual int queueImport(XJClientTask** out, XJClientTaskReference* source, IKTURI* dest,
                            int cls, unsigned flags) = 0;
    // A new export task (type 2, class 0, flags 0, a new id) of `source`'s device folders into
    // the local folder `dest`, queued on the run list and the export list; *out (when given)
    // gets it with a new reference. 0; -6 (ZR_EINVAL) without a source.
    virtual int queueExport(XJClientTask** out, XJClientTaskReference* source, IKTURI* dest) = 0;
    // A new automatic import (type 3, a new id; it starts canceled) through the automatic-import
    // maker, queued on the run list and the automatic-import list; unless XJTASKQ_NOSELFSAVE,
    // "autoimports" and "usersources" are written. *out (when given) gets it with a new
    // reference. 0; -6 (ZR_EINVAL) without a source or a maker; the maker's error.
    virtual int queueAutoImport(XJClientTask** out, XJClientTaskReference* source, IKTURI* dest,
                                int cls, unsigned flags) = 0;
    // Writes "autoimports" into the store: the given tasks, or the automatic-import list. A task
    // is saved paused (5) only when the user paused it; one the system paused is saved as 0.
    // The store's answer (a store that refuses the size refuses the whole value).
    virtual int saveState(KTProperties* store, const std::vector<KTRef<XJClientTask>>* tasks) = 0;
    // Reads "autoimports", creates the tasks through the maker, queues them and resumes or
    // pauses each by its saved state. The new tasks go to *out when asked. 0 (a missing or
    // unreadable value loads nothing).
    virtual int loadState(KTProperties* store, std::vector<KTRef<XJClientTask>>* out) = 0;
};

// The queue. Answers IKTObj only. Born with one reference, its creator's; the last dnref shuts
// it down (joining the worker) and frees it, so it must not come from a task the worker runs.
class XJClientTaskQueue : public KTObjImpl<IXJClientTaskQueue> {
  public:
    int getifc(unsigned iid, void** out) override;

    int shutdown() override;
    int setUser(const char* valtoken) override;
    int getTask(XJClientTask** out, const char* id) override;
    int getTasks(int type, std::vector<KTRef<XJClientTask>>* out) override;
    int removeTask(XJClientTask* task, unsigned flags) override;
    std::vector<KTRef<XJClientTaskReference>> getSources() override;
    int getSource(XJClientTaskReference** out, const char* id) override;
    int addSource(XJClientTaskReference* ref, unsigned flags) override;
    int removeSource(XJClientTaskReference* ref) override;
    int createReference(XJClientTaskReference** out, const char* cls, const char* name,
                        const char* id, unsigned saved) override;
    int queueImport(XJClientTask** out, XJClientTaskReference* source, IKTURI* dest, int cls,
                    unsigned flags) override;
    int queueExport(XJClientTask** out, XJClientTaskReference* source, IKTURI* dest) override;
    int queueAutoImport(XJClientTask** out, XJClientTaskReference* source, IKTURI* dest, int cls,
                        unsigned flags) override;
    int saveState(KTProperties* store, const std::vector<KTRef<XJClientTask>>* tasks) override;
    int loadState(KTProperties* store, std::vector<KTRef<XJClientTask>>* out) override;

    // Puts the task at the end of the run list (an entry already waiting moves to the end) and,
    // for a type 1 to 3, into that type's list when not there yet. 0; -6 (ZR_EINVAL) null.
    int enqueue(XJClientTask* task, int typeList);
    // The maker queueImport uses (empty: queueImport queues nothing). Set before imports are
    // queued; any thread.
    void setImportMaker(XJImportMaker maker);
    // The settings every task and reference made from now on gets (the error limit, the cloud
    // drive's marker).
    void setTaskSettings(const XJClientTaskSettings& settings);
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

    // Writes every saved source whose saved flag is set as "usersources"; the store's answer.
    int saveUserSources(KTProperties* store);
    // Appends the sources of "usersources" (saved flag 1). 0 (a missing or unreadable value
    // loads nothing).
    int loadUserSources(KTProperties* store);

  private:
    friend int XJClientTaskQueue__new(XJClientTaskQueue** out, unsigned flags,
                                      XJAutoImportMaker maker);
    XJClientTaskQueue(unsigned flags, XJAutoImportMaker maker);
    ~XJClientTaskQueue() override;

    static void* workerMain(void* self);
    void work();
    std::vector<KTRef<XJClientTask>>* listOf(int type);
    // Tells every task of the three lists XJTASK_NOTIFY_TICK, outside the mutex.
    void tickAll();
    // "autoimports" and "usersources" into the process-wide store, unless XJTASKQ_NOSELFSAVE.
    void selfSave();
    // The cloud drive's marker of the task settings, for the references the queue makes.
    KTURLSettings driveSettings();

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
// nor as URLs, and folders on the cloud drive as `drive` tells, are dropped. A new reference in
// *out; -6 (ZR_EINVAL) for null arguments.
int XJClientTaskReference__fromJSON(XJClientTaskReference** out, KTMap* map,
                                    const KTURLSettings& drive = {});
// A reference as its saved JSON object.
std::string XJClientTaskReference__toJSON(XJClientTaskReference* ref);
