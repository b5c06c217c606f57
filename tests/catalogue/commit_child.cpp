// A child program for the crash test: commits records one after another and prints the id of
// each commit that was answered as done, until it is killed.
#include <cstdio>

#include "catalogue/ktvfs_fsdb.h"
#include "catalogue/ktvfs_fsdbmeta.h"
#include "runtime/zrthreadpool.h"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    zrtp_s* pool = nullptr;
    zrtp__new(&pool, "MIG", 1, -1);
    KTVFSFSDBSettings settings;
    settings.basePath = argv[1];
    settings.workerPool = pool;
    KTVFSFSDB* db = nullptr;
    if (KTVFSFSDB__new(&db, settings) != 0) return 1;
    for (int i = 0; i < 10000; ++i) {
        char id[32];
        snprintf(id, sizeof id, "commit%05d", i);
        KTVFSFSDBMetadata* record = nullptr;
        KTVFSFSDBMetadata__newByPath(&record, db, id, nullptr, id, nullptr, 0, nullptr, nullptr);
        int32_t one = 1;
        record->setProperty("favorite", KTTYPE_INT32, &one);
        record->setPropertyText("note", id);
        if (record->commitChanges() == 0) {
            printf("%s\n", id);
            fflush(stdout);
        }
        record->dnref();
    }
    db->dnref();
    zrtp__shutdown(pool, 1);
    return 0;
}
