// ktvfs_fsdb_tasks: the catalogue's own background tasks. The move: after a folder was moved on
//   disk and its own row rewritten, the task rewrites the rows of everything below it (new path
//   ids, derived files, properties) on the queue's worker. The delete: after a folder was
//   deleted, the rows of everything below it go.
// Threads: doTask runs on the queue's worker; cancel and describe may come from any thread.
// Ownership: the task holds one reference on its catalogue until it is destroyed.
// Errors: doTask answers the walk's result (the queue does not look at it); -3 when the moved
//   object is gone.
// Why in the background: a folder may hold thousands of rows; the caller's move answers once the
//   folder itself has moved.
#pragma once

#include <atomic>
#include <string>

#include "core/ktobj.h"
#include "vfs/ktvfsbgqifc.h"

class KTVFSFSDB;

class KTVFSFSDBBGMove : public KTObjImpl<IKTVFSBackgroundTask> {
  public:
    KTVFSFSDBBGMove(KTVFSFSDB* db, const char* oldId, const char* newId);
    int getifc(unsigned iid, void** out) override;
    int doTask() override;
    int cancel(int reason) override;
    int describe(char* buf, int size) override;
    const char* getKey() override { return newId_.c_str(); }
    uint32_t getPriority() override { return KTVFSBGQ_PRIORITY_MOVE_DELETE; }

  private:
    ~KTVFSFSDBBGMove() override;
    KTRef<KTVFSFSDB> db_;
    std::string oldId_, newId_;
    std::atomic<bool> cancelled_{false};
};

class KTVFSFSDBBGDelete : public KTObjImpl<IKTVFSBackgroundTask> {
  public:
    KTVFSFSDBBGDelete(KTVFSFSDB* db, const char* id);
    int getifc(unsigned iid, void** out) override;
    int doTask() override;
    int cancel(int) override { return 0; }
    int describe(char* buf, int size) override;
    const char* getKey() override { return id_.c_str(); }
    uint32_t getPriority() override { return KTVFSBGQ_PRIORITY_MOVE_DELETE; }

  private:
    ~KTVFSFSDBBGDelete() override = default;
    KTRef<KTVFSFSDB> db_;
    std::string id_;
};
