// xjclienttaskaimport: the automatic import (log tag "AIMPORT"): an import task
//   (xjclienttaskimport) that keeps its source folders copied to a device folder. It decides file
//   by file from its file map (xjfilemap) whether a file still has to be sent, records what was
//   sent, and starts again by itself when its folders change (file-system eventers), when the
//   network comes back (network eventer), up to three times after a run with errors, and after a
//   new destination.
// Threads: the queue's worker runs it and sends ticks; FS batches arrive on "FSEVENT", network
//   events on "NETEVENT", commands on any thread. The task's mutex guards the file map, the
//   pending batch and the flags below; the run's walk and the sinks never hold it across a call
//   to another object.
// Ownership: born with one reference, the creator's, and in state 5 (canceled) as if the user
//   had paused it, until setTaskPaused(0). It holds its eventers; they reach it through small
//   forwarders that it detaches when removed (notifyTask 4 or 5) or destroyed, so no cycle keeps
//   it alive. The queue is borrowed and must outlive the task's last run.
// Errors: setTaskPaused(0) -5 (ZR_EBADSTATE) outside state 5; setTaskDestination -6
//   (ZR_EINVAL) null or a URI whose text reads back otherwise (XJClientTask__uriReadsBack), -25
//   (ZR_EHANDLED) the same destination; onFSEvents -22 (ZR_EINPROGRESS)
//   while the task is not finished (the eventer offers the changes again). Without a file map
//   nothing is sent and no folder is made ("No file DB!").
// Why every run walks the whole source: the map makes a walk over unchanged files cheap (one
//   indexed lookup each), and a walk cannot miss what an event batch failed to name.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "client/xjimport/xjclienttaskimport.h"
#include "client/xjimport/xjclienttaskqueue.h"
#include "client/xjimport/xjfilemap.h"
#include "client/xjimport/xjfsevent.h"
#include "client/xjimport/xjnetevent_win.h"

enum : int {
    XJAUTOIMPORT_RETRY_DELAY_MS = 60000,  // a failed run is retried after more than this
    XJAUTOIMPORT_MAX_RETRIES = 3,
};

// What every automatic import of a process is made with besides its saved values.
struct XJAutoImportContext {
    XJClientTaskQueue* queue = nullptr;     // borrowed
    IXJImportServices* services = nullptr;  // borrowed
    IXJImportVFSOpener* opener = nullptr;   // borrowed
    XJClientTaskSettings taskSettings;
    XJImportSettings importSettings;
};

class XJClientAutoImportTask : public XJClientImportTask {
  public:
    // Loads the file map (XDG data folder, "QBFileMap_<id>.db") and migrates an older JSON map,
    // makes an FS eventer for every source URI that has one and a network eventer. A new
    // reference in *out; -6 (ZR_EINVAL) without a queue, services or opener, or when a source or
    // the destination URI would read back from its saved text as another URI.
    static int create(XJClientAutoImportTask** out, const char* id, int cls, unsigned flags,
                      XJClientTaskReference* source, IKTURI* dest,
                      const XJAutoImportContext& context);

    // The user's pause. Non-zero cancels; zero restarts a canceled task (state 0, retries
    // cleared, queued).
    int setTaskPaused(int paused) override;
    // Restarts the task unless the user paused it or the network is still away: at once when
    // canceled, when its run ends while that run is still being canceled.
    int resumeAfterSystemPause() override;
    // A new destination cancels a running walk; the next tick after the run deletes the file
    // map, starts a new one and sends everything again. One that would not read back from its
    // saved text is refused (-6 (ZR_EINVAL)) and the old one kept.
    int setTaskDestination(IKTURI* uri) override;
    // Ticks (retries, new destination), run start and end (a clean run clears
    // XJTASK_FLAG_SKIPSAME: the map knows what is there from then on; a resume that came while
    // the run was being canceled restarts it), removal (4) and removal with the task's data (5:
    // the file map is deleted).
    int notifyTask(int event) override;

    // The import's media rule first, then the map: 1 to send, 0 to skip (unchanged, or no
    // file map). Phase 2 records a file (or folder, time and size 0) after it was sent.
    int filterFile(int phase, const char* key, const char* mime, int64_t mtime,
                   int64_t size) override;
    // The folder's device id from the map when it is known there; else the import makes it and
    // the map records it. 0 without a file map (nothing is made); the import's errors.
    int createFolder(int level, const char* key, const char* name, int64_t ctime) override;

    // The eventers' faces (called through forwarders).
    int onFSEvents(IKTIter* events);
    int onNetEvent(IXJNetEvent* event);

    // Snapshots, for the owner and tests.
    bool isNetworkPaused();
    std::string fileMapPath();
    int getRetryCount();

  protected:
    bool mutableFace() const override { return true; }
    // Reads the map's rows of a listed folder's entries in one go, for the lookups that follow.
    void lookAhead(const std::string_view* keys, size_t count) override;

  private:
    XJClientAutoImportTask(const char* id, int cls, unsigned flags, XJClientTaskReference* source,
                           IKTURI* dest, const XJAutoImportContext& context);
    ~XJClientAutoImportTask() override;
    void loadFileDB();    // Requires: mutex_ held.
    void dropEventers();  // detaches and releases the eventers
    // Canceled to pending, retries cleared, queued. 0, or -5 (ZR_EBADSTATE) when not canceled.
    int restart();

    XJClientTaskQueue* queue_;                     // borrowed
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
    bool resumeAtRunEnd_ = false;                  // guarded by mutex_
};

// The queue's maker of automatic imports (the folder syncs it saves and loads): each is made
// with `*context`, read at every call, so its queue may be filled in once the queue is made.
XJAutoImportMaker XJClientAutoImportTask__maker(const XJAutoImportContext* context);
