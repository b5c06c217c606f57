// ktvfs_foldersyncmgr: the older folder-sync engine (log tag "FSYNC"): one manager per shared
//   folder keeps its folder syncs (each copies one source folder of the share into a folder of
//   another device's service), saves them in the share's ".xjdata/xjfoldersync", follows the
//   share's VFS events, and runs each sync as a task of the background queue: changed folders by
//   the tree copy, whole trees by qbmirror (through the runner). Timers retry failed syncs every
//   five minutes and run a full sync of every sync once a day.
// Threads: every call may come from any thread. Syncs run on the queue's worker, VFS events
//   arrive on the thread that caused them, timers on the event manager's thread. A sync's mutex
//   is never held while it calls the queue, a VFS, qbmirror or the event server; the manager's
//   table mutex is never held while it calls a sync that may wait. Abort and deletion wait for a
//   running sync and must not come from the queue's worker.
// Ownership: KTVFSFolderSyncManager__new hands out one reference. The manager holds its syncs,
//   the VFS, the VFS manager and the queue; each timer holds one reference on the manager until
//   shutdown removes it; queued tasks and the VFS's event manager hold the sync. A sync's pointer
//   to its manager is borrowed: shutdown (which the owner must call before its last dnref) aborts
//   every sync, takes its tasks out of the queue and its listener off the VFS, and removes the
//   timers. Out-parameters hand out new references; they are null after a failure.
// Errors: createFolderSync -23 (ZR_EEXIST) a sync with that id, -6 (ZR_EINVAL) a missing argument
//   or a failed id digest; get/delete -3 (ZR_ENOENT) no such sync (or another sub-device); a
//   sync's run -6 before its credential came, -10 (ZR_ENOCONN) a sync that is not online (disabled,
//   outside its time range, or a folder or the destination not found), else the copy's or
//   qbmirror's error; -5 (ZR_EBADSTATE) after shutdown.
// Why the credential is fetched by a task of its own: the owner's valtoken comes from the cloud
//   service, which may be out of reach for hours; a sync waits for it on the queue instead of
//   holding a thread, and the answer is kept per sub-device for every sync of the manager.
#pragma once

#include <cstdint>
#include <string>

#include "client/xjimport/ktqbmirror.h"
#include "core/ktiter.h"
#include "core/ktobj.h"
#include "vfs/ktmetaapi.h"
#include "vfs/ktvfsbgqifc.h"

struct zrem_s;
struct tm;

// Interface id of a folder sync (the table in core/ktobj.h keeps it for folder syncs).
enum : uint32_t { KTTYPE_IID_IKTFOLDERSYNC = 0x100000a2u };

enum {
    KTFOLDERSYNC_ID_MAX = 47,
    KTFOLDERSYNC_CHANGED_MAX = 21,    // changed folders kept; one more makes the next run full
    KTFOLDERSYNC_PATH_MAX = 384,      // bytes of a changed folder's path below the source
    KTFOLDERSYNC_RETRY_MS = 300000,   // timer "SYNC_TIMEOUT": failed syncs run again
    KTFOLDERSYNC_FULL_MS = 86400000,  // timer "SYNC_FULLSYNC": every sync runs in full
    KTFOLDERSYNC_INIT_RETRY_MS = 60000,
};

// States (a sync's record "state"); the event of each is "ktcore.feature.foldersync.state.<name>".
enum KTFolderSyncState {
    KTFOLDERSYNC_UNINITIALIZED = 0,
    KTFOLDERSYNC_PENDING = 1,
    KTFOLDERSYNC_SYNCING = 2,
    KTFOLDERSYNC_UPTODATE = 3,
    KTFOLDERSYNC_ERROR = 4,
    KTFOLDERSYNC_PENDINGRETRY = 5,
};

// When a sync may run: interval 0 always, 1 daily from start to stop (hour and minute), 2 weekly
// (weekday 0 is Sunday). A stop before the start reaches into the next day.
struct KTFolderSyncTimeRange {
    int interval = 0;
    int startHour = 0;
    int startMin = 0;
    int startWeekday = 0;
    int stopHour = 0;
    int stopMin = 0;
    int stopWeekday = 0;
};

// Whether `now` (local time) lies in the range; an unknown interval counts as always (and says so
// in the log).
bool KTFolderSync__isInActiveTimeRange(const KTFolderSyncTimeRange& range, const struct tm& now);

// One folder sync; also the record "foldersync" (IKTRPCSerializable). Texts are borrowed and
// valid while the sync lives and its destination is not changed.
class IKTFolderSync : public IKTObj {
  public:
    virtual const char* getID() = 0;
    virtual const char* getSrcFileID() = 0;
    virtual const char* getDstFileID() = 0;
    virtual const char* getDstDeviceID() = 0;
    virtual const char* getDstServiceID() = 0;
    virtual const char* getSubDevID() = 0;  // "" when none
    virtual int isEnabled() = 0;
    // 0 aborts a running sync (waits for it); 1 queues the source folder. The settings file is
    // written. 0.
    virtual int setEnabled(int enabled) = 0;
    virtual int getActiveTimeRange(KTFolderSyncTimeRange* out) = 0;
    // -6 (ZR_EINVAL) for an interval other than 0, 1 or 2 (logged; nothing changes). The settings
    // file is written.
    virtual int setActiveTimeRange(const KTFolderSyncTimeRange& range) = 0;
    // Aborts a running sync, takes the new destination and queues the source folder. -6 for a
    // missing id.
    virtual int setDestination(const char* deviceId, const char* serviceId, const char* fileId) = 0;
    // 100 when idle; during a run the share copied so far.
    virtual int getProgress() = 0;
    virtual int getState() = 0;  // KTFolderSyncState
};

class IKTFolderSyncManager : public IKTObj {
  public:
    // A new sync (enabled 0 or 1, range null: always) registered and saved; its id is the
    // digest of its five ids (see Errors).
    virtual int createFolderSync(IKTFolderSync** out, const char* srcFileId,
                                 const char* dstDeviceId, const char* dstServiceId,
                                 const char* dstFileId, const char* subDevId, int enabled,
                                 const KTFolderSyncTimeRange* range) = 0;
    // subDevFilter null matches every sync; "" only those without a sub-device.
    virtual int getFolderSync(IKTFolderSync** out, const char* id, const char* subDevFilter) = 0;
    // Writes the settings file. 0 or the write's error.
    virtual int store() = 0;
    // An iterator of IKTFolderSync (tag KTTYPE_IID_IKTFOLDERSYNC) in the manager's order; null
    // filters match everything.
    virtual int listFolderSyncs(IKTIter** out, const char* subDevFilter,
                                const char* srcFileFilter) = 0;
    // Aborts the sync, takes it out of the queue and off the VFS, and saves. Waits.
    virtual int deleteFolderSync(const char* id, const char* subDevFilter) = 0;
    virtual int deleteFolderSync(IKTFolderSync* sync) = 0;
    // 0 aborts every sync and queues no more until 1. 0.
    virtual int setEnabled(int enabled) = 0;
    // Aborts every sync, drops every task, listener and timer (see Ownership). Waits; once only.
    virtual int shutdown() = 0;
};

// The engine's settings (composition root): "svcurl" (null or empty: the built-in service URL) is
// made the API URL qbmirror talks to; "svcurlsecure", else "svcurl", else the built-in secure URL
// is where the owner's valtoken is asked for, always over https.
struct KTFolderSyncSettings {
    std::string svcurl;
    std::string svcurlsecure;
    std::string deviceId;  // this device's id: the first id of the state events
    // The key of the sync id digest ("foldersync_idkey"): ids made under another key differ.
    std::string idKey = "qbfs5";
    int64_t msInitRetry = KTFOLDERSYNC_INIT_RETRY_MS;
    KTQBMirrorSettings mirror;
};

// The manager of the shared folder `vfs` (a local VFS with an event manager and a root path). It
// reads the settings file from the folder's ".xjdata"; without one it brings over the syncs the
// catalogue keeps (when the VFS has them) and writes the file. Syncs are registered at once: each
// waits on the queue for its credential, then runs. VFS, VFS manager, queue and event manager are
// required (-6 (ZR_EINVAL) without one; -19 (ZR_ENOMEM)).
int KTVFSFolderSyncManager__new(IKTFolderSyncManager** out, IKTVFS* vfs, IKTVFSManager* vfsManager,
                                IKTVFSBackgroundQueue* queue, const KTFolderSyncSettings& settings,
                                zrem_s* em);
