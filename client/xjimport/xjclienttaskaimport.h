// xjclienttaskaimport: the automatic import (log tag "AIMPORT"): an import task that keeps its
//   source folders copied to a device folder. It decides file by file from its file map
//   (xjfilemap) whether a file still has to be sent, records what was sent, and starts again by
//   itself when its folders change (file-system eventers), when the network comes back (network
//   eventer), up to three times after a run with errors, and after a new destination.
// Threads: the queue's worker runs it and sends ticks; FS batches arrive on "FSEVENT", network
//   events on "NETEVENT", commands on any thread. The task's mutex guards the file map, the
//   pending batch and the flags below; the run's walk and the sinks never hold it across a call
//   to another object.
// Ownership: born with one reference, the creator's, and in state 5 (canceled) until
//   setTaskPaused(0). It holds its eventers; they reach it through small forwarders that it
//   detaches when removed (notifyTask 4 or 5) or destroyed, so no cycle keeps it alive. The
//   queue is borrowed and must outlive the task's last run.
// Errors: setTaskPaused(0) -5 (ZR_EBADSTATE) outside state 5; setTaskDestination -6
//   (ZR_EINVAL) null, -25 (ZR_EHANDLED) the same destination; onFSEvents -22 (ZR_EINPROGRESS)
//   while the task is not finished (the eventer offers the changes again); filterFile -3
//   (ZR_ENOENT) without a file map.
// Why every run walks the whole source: the map makes a walk over unchanged files cheap (one
//   indexed lookup each), and a walk cannot miss what an event batch failed to name.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "client/xjimport/xjclienttask.h"
#include "client/xjimport/xjclienttaskqueue.h"
#include "client/xjimport/xjfilemap.h"
#include "client/xjimport/xjfsevent.h"
#include "client/xjimport/xjnetevent_win.h"

class XJClientAutoImportTask;

// The import work of one run: the walks over the source that send what filterFile lets through
// and record it (the import task's). Answers the run's result.
using XJAutoImportRunner = std::function<int(XJClientAutoImportTask* task, const char* valtoken)>;

enum : int {
    XJAUTOIMPORT_RETRY_DELAY_MS = 60000,  // a failed run is retried after more than this
    XJAUTOIMPORT_MAX_RETRIES = 3,
};

class XJClientAutoImportTask : public XJClientTask {
  public:
    // Loads the file map (XDG data folder, "QBFileMap_<id>.db") and migrates an older JSON map,
    // makes an FS eventer for every source URI that has one and a network eventer. A new
    // reference in *out; -6 (ZR_EINVAL) without a queue.
    static int create(XJClientAutoImportTask** out, const char* id, int cls, unsigned flags,
                      XJClientTaskReference* source, IKTURI* dest, XJClientTaskQueue* queue,
                      const XJClientTaskSettings& settings, XJAutoImportRunner runner);

    // Non-zero cancels; zero restarts a canceled task (state 0, retries cleared, queued).
    int setTaskPaused(int paused) override;
    // A new destination cancels a running walk; the next tick after the run deletes the file
    // map, starts a new one and sends everything again.
    int setTaskDestination(IKTURI* uri) override;
    // Ticks (retries, new destination), run start and end, removal (4) and removal with the
    // task's data (5: the file map is deleted).
    int notifyTask(int event) override;
    int runTask(const char* valtoken) override;

    // The decision for one file or folder (folders with time and size 0): 1 to send, 0 to skip
    // (unchanged). QBFILEMAP_PHASE_RECORD records it after a successful send. The row goes to
    // *out when given.
    int filterFile(int phase, const std::string& key, int64_t modTime, int64_t size,
                   QBFileMapNode* out);
    // The device id of the folder of `key`: the one the map knows, else made by `create` and
    // recorded. -3 (ZR_ENOENT) without a file map; `create`'s error.
    int createFolder(const std::string& key, const std::function<int(std::string* id)>& create,
                     std::string* folderId);

    // The eventers' faces (called through forwarders).
    int onFSEvents(IKTIter* events);
    int onNetEvent(IXJNetEvent* event);

    // Snapshots, for the owner and tests.
    bool isNetworkPaused();
    std::string fileMapPath();
    int getRetryCount();

  protected:
    bool mutableFace() const override { return true; }

  private:
    XJClientAutoImportTask(const char* id, int cls, unsigned flags, XJClientTaskReference* source,
                           IKTURI* dest, XJClientTaskQueue* queue,
                           const XJClientTaskSettings& settings, XJAutoImportRunner runner);
    ~XJClientAutoImportTask() override;
    void loadFileDB();    // Requires: mutex_ held.
    void dropEventers();  // detaches and releases the eventers

    XJClientTaskQueue* queue_;  // borrowed
    XJAutoImportRunner runner_;
    QBFileMap map_;                                // guarded by mutex_
    std::vector<KTRef<IXJFSEventer>> fsEventers_;  // guarded by mutex_
    KTRef<IXJNetEventer> netEventer_;              // guarded by mutex_
    KTRef<IXJFSEventSink> fsSink_;                 // the forwarder the eventers hold
    KTRef<IXJNetEventSink> netSink_;               // the forwarder the eventer holds
    KTRef<IKTIter> pendingBatch_;                  // guarded by mutex_
    int64_t retryStamp_ = 0;                       // guarded by mutex_; 0: unset
    int retryCount_ = 0;                           // guarded by mutex_
    bool networkPaused_ = false;                   // guarded by mutex_
    bool destinationChanged_ = false;              // guarded by mutex_
};
