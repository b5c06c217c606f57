// Inserts a record for every file of a tree through the catalogue record's own insert path, in
// one transaction on the walking thread's pooled connection, as a folder scan does. Prints the
// records per second and the share of the time spent walking and stat-ing versus recording.
// Usage: catalogue_insert_bench <tree> [page cache KiB]   (the catalogue is made in <tree>/.xjdata)
//   page cache: the connection's cache for the transaction, as the folder scan sets for its
//   batches (16384); without it the connection keeps SQLite's default.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "catalogue/ktvfs_fsdb.h"
#include "catalogue/ktvfs_fsdb_int.h"
#include "catalogue/ktvfs_fsdbmeta.h"
#include "runtime/zrthreadpool.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s <tree>\n", argv[0]);
        return 2;
    }
    using Clock = std::chrono::steady_clock;
    zrtp_s* pool = nullptr;
    zrtp__new(&pool, "MIG", 1, -1);
    KTVFSFSDBSettings settings;
    settings.basePath = argv[1];
    settings.workerPool = pool;
    KTVFSFSDB* db = nullptr;
    if (KTVFSFSDB__new(&db, settings) != 0) return 1;
    std::string base = db->getBasePath();

    auto start = Clock::now();
    Clock::duration walking{}, recording{};
    long records = 0;
    {
        KTVFSFSDBConn conn(db, "bench");
        if (argc > 2) {
            const std::string pragma = std::string("PRAGMA cache_size=-") + argv[2];
            db->dbExecConn_("bench", pragma.c_str(), true, conn.get());
        }
        db->dbExecConn_("bench", "BEGIN", true, conn.get());
        std::error_code ec;
        auto it = std::filesystem::recursive_directory_iterator(base, ec);
        for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            auto t0 = Clock::now();
            std::string full = it->path().string();
            std::string rel = full.substr(base.size() + 1);
            if (rel.rfind(".xjdata", 0) == 0) {
                it.disable_recursion_pending();
                continue;
            }
            KTFile_stat_s st;
            if (KTFile__stat(full.c_str(), &st) != 0) continue;
            auto t1 = Clock::now();
            KTVFSFSDBMetadata* record = nullptr;
            int rc = 0;
            KTVFSFSDBMetadata__newByID(&record, db, nullptr, rel.c_str(), &st, nullptr, nullptr,
                                       nullptr, &rc, false);
            record->dnref();
            records += rc == 0 ? 1 : 0;
            auto t2 = Clock::now();
            walking += t1 - t0;
            recording += t2 - t1;
        }
        db->dbExecConn_("bench", "COMMIT", true, conn.get());
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    printf("records %ld in %.2f s: %.0f records/s (walk and stat %.2f s, records %.2f s)\n",
           records, seconds, records / seconds, std::chrono::duration<double>(walking).count(),
           std::chrono::duration<double>(recording).count());
    db->dnref();
    zrtp__shutdown(pool, 1);
    return 0;
}
