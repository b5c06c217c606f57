// A child program for the scan's crash test: scans the folder in argv[1] on its main thread,
// prints the number of files it has asked media work for after every 100 of them, and at
// argv[2] files (batches of 512) prints "stopped" and waits inside the scan until it is killed.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "catalogue/ktvfs_fsdb.h"
#include "catalogue/ktvfs_fsdb_tasks.h"
#include "catalogue/ktvfs_fsdbmeta.h"
#include "runtime/zrthreadpool.h"

namespace {

// Entries per transaction: small, so that a few of them are committed before the kill.
const int kBatch = 512;

// Asks one task for every file and reports progress; nothing is queued anywhere.
struct CountingHooks : IKTVFSFSDBHooks {
    void addFileTasks(KTVFSFSDB*, KTVFSFSDBMetadata*, unsigned) override {}
    int getAutoTaskFlags(KTVFSFSDB*, KTVFSFSDBMetadata* record) override {
        return record->getFileType() == 0 ? 0x2000 : 0;
    }
    int queueFileTasks(KTVFSFSDB*, KTVFSFSDBMetadata*, unsigned, int* waiting) override {
        if (++files % 100 == 0) {
            printf("%d\n", files);
            fflush(stdout);
        }
        if (files == stopAt) {
            printf("stopped\n");
            fflush(stdout);
            for (;;) pause();
        }
        *waiting = 0;
        return 1;
    }
    int files = 0;
    int stopAt = -1;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    zrtp_s* pool = nullptr;
    zrtp__new(&pool, "MIG", 1, -1);
    CountingHooks hooks;
    if (argc > 2) hooks.stopAt = atoi(argv[2]);
    KTVFSFSDBSettings settings;
    settings.basePath = argv[1];
    settings.workerPool = pool;
    settings.hooks = &hooks;
    KTVFSFSDB* db = nullptr;
    if (KTVFSFSDB__new(&db, settings) != 0) return 1;
    KTRef<KTVFSFSDBBGScan> scan(new KTVFSFSDBBGScan(db, KTVFSBGQ_PRIORITY_SCAN, kBatch));
    scan->doTask();
    printf("done\n");
    fflush(stdout);
    scan = {};
    db->notifyVFSShutdown();
    db->dnref();
    zrtp__shutdown(pool, 1);
    return 0;
}
