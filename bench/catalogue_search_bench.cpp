// Times the catalogue's "name contains" search: each run parses the criteria, reads the matching
// rows, builds a record for each and hands every record out, as a file API search does. Prints
// one line per run ("run <n> <ms> ms <records> records <cpu ms> cpu-ms", the last the thread's
// processor time) for bench/catalogue_search_vs_sqlite.sh.
// Usage: catalogue_search_bench <shared folder with its catalogue> <text> <runs> [lazy]
//   lazy: records are made as the iterator hands them out ("search.lazyload").
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "catalogue/ktvfs_fsdb.h"
#include "catalogue/ktvfs_fsdbsearch.h"
#include "runtime/zrthreadpool.h"
#include "vfs/ktvfs.h"

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: %s <folder> <text> <runs>\n", argv[0]);
        return 2;
    }
    zrtp_s* pool = nullptr;
    zrtp__new(&pool, "MIG", 1, -1);
    KTVFSFSDBSettings settings;
    settings.basePath = argv[1];
    settings.workerPool = pool;
    KTVFSFSDB* db = nullptr;
    if (KTVFSFSDB__new(&db, settings) != 0) return 1;
    KTVFSFSDBSearchSettings search;
    search.lazyLoad = argc > 4 && std::string(argv[4]) == "lazy";
    KTVFSFSDBSearch__applySettings(search);
    const std::string criteria = std::string("name contains \"") + argv[2] + "\"";
    const int runs = atoi(argv[3]);
    auto cpuMs = [] {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return double(ts.tv_sec) * 1000 + double(ts.tv_nsec) / 1e6;
    };
    for (int run = 0; run < runs; ++run) {
        auto start = std::chrono::steady_clock::now();
        const double cpuStart = cpuMs();
        IKTIter* iter = nullptr;
        if (KTVFSFSDB__advSearchFiles(db, nullptr, criteria.c_str(), nullptr, 0, 0, 0, &iter) !=
            0) {
            fprintf(stderr, "search failed\n");
            return 1;
        }
        long records = 0;
        for (;;) {
            unsigned tag = KTTYPE_ANY;
            void* value = nullptr;
            if (iter->getNext(&tag, &value) < 0) break;
            static_cast<IKTMetadataFile*>(value)->dnref();
            ++records;
        }
        iter->dnref();
        double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
        printf("run %d %.3f ms %ld records %.3f cpu-ms\n", run, ms, records, cpuMs() - cpuStart);
    }
    db->dnref();
    zrtp__shutdown(pool, 1);
    return 0;
}
