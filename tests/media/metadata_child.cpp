// A child program for the metadata crash test: shares the folder in argv[1] with the real
// queue and media-task policy (no thumbnails), and at the argv[2]-th file its media work opens
// prints "stopped" and waits there, inside the metadata transaction, until it is killed.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "catalogue/ktvfs_fsdb.h"
#include "client/ktcore/ktvfs_bgq.h"
#include "core/ktproperties_posix.h"
#include "media/ktvfs_xcodebg.h"
#include "runtime/zrfault.h"
#include "runtime/zrthreadpool.h"

namespace {

struct Stop {
    std::atomic<int> opens{0};
    int at = -1;
};

int stopAtOpen(void* context, int op, int, size_t) {
    auto* stop = static_cast<Stop*>(context);
    if (op != ZRFAULT_FILE_OPEN || ++stop->opens != stop->at) return 0;
    printf("stopped\n");
    fflush(stdout);
    for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    KTRef<KTPropertiesPOSIX> store;
    if (KTPropertiesPOSIX__newForFile(store.put(), argv[3], 0, nullptr) != 0 ||
        store->setString("xcode.thumbnail", "never") != 0)
        return 1;
    KTVFSBGXcodeSettings media;
    if (KTXcodePolicy__fillSettings(store.get(), &media) != 0) return 1;
    KTRef<KTVFSBackgroundQueue> queue;
    KTRef<KTVFSBGXcode> policy;
    zrtp_s* pool = nullptr;
    if (KTVFSBackgroundQueue__new(queue.put(), nullptr, nullptr) != 0 ||
        KTVFSBGXcode__new(policy.put(), queue.get(), nullptr) != 0 ||
        zrtp__new(&pool, "MIG", 1, -1) != 0)
        return 1;
    policy->setSettings(media);
    Stop stop;
    stop.at = atoi(argv[2]);
    // Opens only count from here: the scan itself opens no file.
    zrfault__set(stopAtOpen, &stop);
    KTVFSFSDBSettings settings;
    settings.basePath = argv[1];
    settings.workerPool = pool;
    settings.hooks = policy.get();
    settings.queue = queue.get();
    KTRef<KTVFSFSDB> db;
    if (KTVFSFSDB__new(db.put(), settings) != 0) return 1;
    for (;;) pause();
}
