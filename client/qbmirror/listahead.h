// listahead: qbmirror's remote folder listings, and the workers that list folders ahead of the
//   walk. Pass 1 finds the local folders in the order pass 2 will enter them; each becomes a
//   job for the remote folder of the same path. Worker threads (each listing on a connection of
//   its own) list those folders while the walk is still counting or comparing earlier ones, so
//   that the service makes the listings of several folders at once. The walk still decides
//   everything in its own order from a listing taken here as if it had just made it: what the
//   run prints and sends does not change, only when the listings' requests go out.
// Threads: add, markNeeded and seal run on the walk's thread during pass 1; take on the walk's
//   thread during pass 2; the workers only list. One mutex guards the jobs. take blocks while
//   the folder's listing is on its way. On the stop signal or in the destructor the workers stop
//   (a listing at its next entry; a page on its way is let go); the destructor joins them.
// Bounds: at most kAhead listings fetched ahead and not yet taken, and no new one begins while
//   those hold kRecordBudget entries (one running listing per worker may pass it). The entries
//   bound the memory; the count is set well above what pass 1 finds while the workers list, so
//   that the service keeps listing through pass 1 instead of waiting for pass 2 to take some.
// Errors: a listing that failed is handed to the walk with its code, where the walk would have
//   listed the folder itself. The stop signal cuts short only listings the walk does not wait
//   for; one cut short is not handed over (the walk then lists the folder itself, as before).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "client/xjimport/ktvfs_rpc.h"
#include "core/ktobj.h"
#include "runtime/zrthread.h"
#include "vfs/ktvfs.h"

// The children of one remote folder by name (NFC, the form the remote VFS lists names in): the
// listing's records, each made an object only when the walk goes on with it (most unchanged files
// are decided from the records alone), and the objects the walk made in the folder since.
// `byName`: the listing cannot decide for that name, which is then looked up on its own: two
// remote names share the form, a name not in NFC was met (the service compares names byte for
// byte), or a failed step left the object's state unknown.
class FolderListing {
  public:
    struct Child {
        uint32_t nameAt, nameLength;  // in the records' texts, or in added_ when `added`
        int32_t record;               // the listing's record, -1 none
        bool added;
        bool byName;
        KTRef<IKTMetadataFile> object;  // made or added; null while only the record is known
    };

    bool listed = false;
    // The code of a listing that would not end (-14, ZR_ETOOMANY): the folder is not listed
    // again in this run, and every name in it answers that code.
    int failed = 0;

    void clear();
    // Every child of `folder` (see KTVFSRPCChildren::list); the listing is read once `listed`.
    int list(IKTMetadataFile* folder, bool (*cancelled)(void* arg), void* arg);
    // An object the walk made in the folder.
    void add(std::string_view key, IKTMetadataFile* object);
    // The name is looked up on its own from now on.
    void markByName(std::string_view key);
    // The child of that name, or null.
    Child* find(std::string_view key);
    // The child's object (a new reference), made from its record at the first call.
    int object(Child* child, KTRef<IKTMetadataFile>* out);
    const KTVFSRPCChildren& records() const { return records_; }
    size_t size() const { return children_.size(); }
    std::string_view name(const Child& child) const;
    // Calls fn(name, child) for every child.
    template <typename Fn>
    void each(Fn fn) {
        for (Child& child : children_) fn(name(child), child);
    }

  private:
    Child* insert(std::string_view key, int32_t record, bool* fresh);
    void rehash(size_t slots);

    KTVFSRPCChildren records_;
    std::string added_;
    std::vector<Child> children_;
    std::vector<uint32_t> slots_;  // open addressing: a child's index plus one, 0 free
};

// Whether `name` is its own NFC form; ASCII always is, and most names are.
bool listahead__isComposed(const char* name);

// Every child of `folder` into `listing`: 0 or the transport's code (the listing stays unread).
// `cancelled(arg)` (may be null) is asked before each entry: once true, the listing ends with -18
// (ZR_ECANCELED).
int listahead__listFolder(IKTMetadataFile* folder, FolderListing* listing,
                          bool (*cancelled)(void* arg), void* arg);

class ListAhead {
  public:
    static constexpr size_t kAhead = 64;
    static constexpr size_t kRecordBudget = 20000;

    // Job 0 is `root`, the folder the walk's names at stack level 0 are looked up in. `workers`
    // threads (0: none; nothing is then listed ahead). The workers stop as soon as *stopSignal
    // is not 0 (the run's stop signal).
    ListAhead(IKTMetadataFile* root, unsigned workers, const std::atomic<int>* stopSignal);
    ~ListAhead();
    ListAhead(const ListAhead&) = delete;
    ListAhead& operator=(const ListAhead&) = delete;

    // The folder `name` in the folder of job `parent`: the new job's index. Jobs are added in the
    // order pass 2 enters their folders.
    size_t add(size_t parent, const char* name);
    // The walk will look a name up in the folder of `job`: only such folders are listed.
    void markNeeded(size_t job);
    // Pass 1 is over: no job is added or marked any more.
    void seal();
    // The listing of `folder` (true; *rc its code, *out its entries): fetched ahead, awaited, or
    // made here when no worker has begun it. False when the folder has no job left to take: the
    // caller lists it itself. Jobs before the one taken are let go.
    bool take(IKTMetadataFile* folder, FolderListing* out, int* rc);

  private:
    enum class State { Pending, Running, Done, Taken, Dropped, Off };
    struct Job {
        size_t parent = 0;
        std::string name;
        bool needed = false;
        State state = State::Pending;
        KTRef<IKTMetadataFile> folder;
        FolderListing listing;
        int rc = 0;
        bool cancelled = false;
        // The walk waits for this listing: the stop signal does not cut it short, as it would
        // not cut short a listing the walk makes itself.
        std::atomic<bool> awaited{false};
        // The job's subfolders by name, known once its listing succeeded; kept after the listing
        // is taken, for the jobs of those subfolders.
        bool dirsKnown = false;
        std::unordered_map<std::string, KTRef<IKTMetadataFile>> dirs;
    };

    struct Listing {
        ListAhead* ahead;
        Job* job;
    };
    static void* workerMain(void* self);
    // Whether the workers are to stop.
    bool stopping() const;
    // Whether the listing of a Listing is to stop.
    static bool cancelled(void* listing);
    void work();
    // Lists the Running job `index` with `lock` (on mutex_) held on entry and on return, released
    // meanwhile; the job is then Done, or its listing dropped.
    void list(size_t index, ZRMutexLock& lock);
    // The index of the next job to list, now Running, or -1; with mutex_ held.
    long pick();
    // Resolves a pending job's folder from its parent's subfolders: false while it cannot yet,
    // or never (the job is then Off).
    bool resolve(size_t index);
    // The walk has passed the job: it is not listed, or its listing is freed.
    void letGo(size_t index);

    zrmutex_s* mutex_ = nullptr;
    zrcond_s* changed_ = nullptr;
    std::vector<zrthread_s*> threads_;
    std::atomic<bool> stop_{false};
    const std::atomic<int>* stopSignal_;
    // Guarded by mutex_. A deque: a job stays where it is while jobs are added.
    std::deque<Job> jobs_;
    std::unordered_map<std::string, size_t> byId_;  // resolved jobs by their folder's id
    size_t cursor_ = 0;                             // the walk has passed every job before this one
    size_t firstOpen_ = 0;                          // no job before this one is Pending
    size_t outstanding_ = 0;                        // jobs Running, or Done and not taken
    size_t heldRecords_ = 0;                        // entries of Done listings not taken
    bool sealed_ = false;
    // The walk's thread only: jobs already marked needed.
    std::vector<bool> neededSeen_;
};
