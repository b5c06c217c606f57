// Scans a tree into an empty catalogue with the catalogue's own scan task, on this thread, and
// prints the files per second. The media work the policy's pure rules ask for is counted as
// queued and never run (a live queue would make the scan give way at 5000 waiting tasks).
// Usage: catalogue_scan_bench <tree>   (the catalogue is made in <tree>/.xjdata)
#include <sqlite3.h>

#include <chrono>
#include <cstdio>

#include "catalogue/ktvfs_fsdb.h"
#include "catalogue/ktvfs_fsdb_tasks.h"
#include "catalogue/ktvfs_fsdbmeta.h"
#include "runtime/zrthreadpool.h"
#include "vfs/xcode/ktxcodepolicy.h"

namespace {

// Decides with the policy's pure rules and counts what it would queue.
struct CountingPolicy : IKTVFSFSDBHooks {
    void addFileTasks(KTVFSFSDB*, KTVFSFSDBMetadata*, unsigned) override {}
    int getAutoTaskFlags(KTVFSFSDB*, KTVFSFSDBMetadata* record) override {
        KTVFSBGXcodeFile file;
        file.id = record->getID();
        file.name = record->getName();
        file.mimeType = record->getMimeType();
        file.type = record->getFileType();
        file.size = record->getFileSize();
        file.modified = record->getModifiedTime();
        return KTXcodePolicy__getAutoTaskFlags(file, KTVFSBGXcodeSettings());
    }
    int queueFileTasks(KTVFSFSDB*, KTVFSFSDBMetadata*, unsigned flags, int* waiting) override {
        int n =
            ((flags & KTVFSBGXCODE_METADATA) ? 1 : 0) + ((flags & KTVFSBGXCODE_THUMBNAIL) ? 1 : 0);
        queued += n;
        *waiting = 0;
        return n;
    }
    long queued = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s <tree>\n", argv[0]);
        return 2;
    }
    zrtp_s* pool = nullptr;
    zrtp__new(&pool, "MIG", 1, -1);
    CountingPolicy policy;
    KTVFSFSDBSettings settings;
    settings.basePath = argv[1];
    settings.workerPool = pool;
    settings.hooks = &policy;
    KTVFSFSDB* db = nullptr;
    if (KTVFSFSDB__new(&db, settings) != 0) return 1;
    auto start = std::chrono::steady_clock::now();
    KTRef<KTVFSFSDBBGScan> scan(new KTVFSFSDBBGScan(db));
    scan->doTask();
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    sqlite3* conn = nullptr;
    long rows = 0;
    if (db->dbOpenStandalone(&conn) == 0) {
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(conn, "SELECT COUNT(*) FROM vfs_files WHERE f_type=0", -1, &stmt,
                           nullptr);
        if (sqlite3_step(stmt) == SQLITE_ROW) rows = sqlite3_column_int64(stmt, 0);
        sqlite3_finalize(stmt);
        sqlite3_close(conn);
    }
    printf("scan: %ld file rows in %.2f s: %.0f files/s, %ld media tasks queued\n", rows, seconds,
           rows / seconds, policy.queued);
    scan = {};
    db->notifyVFSShutdown();
    db->dnref();
    zrtp__shutdown(pool, 1);
    return 0;
}
