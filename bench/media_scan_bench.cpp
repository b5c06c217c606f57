// The first scan of a shared folder with its media work, as the engine runs it: an empty
// catalogue on <tree>, the real background queue and media-task policy, the catalogue's scan
// task, then every metadata task it queued. Thumbnails are left out ("xcode.thumbnail" never)
// unless asked for, as the engine's default makes them. Prints the files per second, from the
// scan's start until the queue is empty.
// Usage: media_scan_bench <tree> [thumbnails]   (the catalogue is made in <tree>/.xjdata)
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>

#include "catalogue/ktvfs_fsdb.h"
#include "catalogue/ktvfs_fsdb_tasks.h"
#include "client/ktcore/ktvfs_bgq.h"
#include "core/ktstr.h"
#include "media/ktvfs_xcodebg.h"
#include "runtime/zrthreadpool.h"

namespace {

// Queued last, below every priority the scan and the media work use: when it runs, the queue
// holds nothing else.
class LastTask : public KTObjImpl<IKTVFSBackgroundTask> {
  public:
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ)
            return KTObj__answer(static_cast<IKTVFSBackgroundTask*>(this), out);
        return ZR_ENOENT;
    }
    int doTask() override {
        ran.set_value();
        return 0;
    }
    int cancel(int) override { return 0; }
    int describe(char* buf, int size) override { return KTStr__copyOut(buf, size, "last", 4); }
    const char* getKey() override { return ""; }
    uint32_t getPriority() override { return kPriority; }
    static constexpr uint32_t kPriority = 0x7FFFFFFF;
    std::promise<void> ran;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s <tree>\n", argv[0]);
        return 2;
    }
    zrtp_s* pool = nullptr;
    KTRef<KTVFSBackgroundQueue> queue;
    KTRef<KTVFSBGXcode> policy;
    if (zrtp__new(&pool, "MIG", 1, -1) != 0 ||
        KTVFSBackgroundQueue__new(queue.put(), nullptr, nullptr) != 0 ||
        KTVFSBGXcode__new(policy.put(), queue.get(), nullptr) != 0)
        return 1;
    KTVFSBGXcodeSettings media;
    if (argc < 3 || strcmp(argv[2], "thumbnails") != 0) media.thumbnail = KTVFSBGXCODE_MODE_NEVER;
    policy->setSettings(media);
    KTVFSFSDBSettings settings;
    settings.basePath = argv[1];
    settings.workerPool = pool;
    settings.hooks = policy.get();
    settings.queue = queue.get();
    KTRef<KTVFSFSDB> db;
    // The open queues the first scan itself, as it does in the engine.
    auto start = std::chrono::steady_clock::now();
    if (KTVFSFSDB__new(db.put(), settings) != 0) return 1;
    KTRef<LastTask> last(new LastTask);
    std::future<void> idle = last->ran.get_future();
    if (queue->addTask(last.get(), LastTask::kPriority, 0, 0, nullptr) != 0) return 1;
    idle.wait();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    sqlite3* conn = nullptr;
    long rows = 0, stamped = 0;
    if (db->dbOpenStandalone(&conn) == 0) {
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(conn,
                           "SELECT COUNT(*), COUNT(NULLIF(f_mdstamp, 0)) FROM vfs_files "
                           "WHERE f_type=0",
                           -1, &stmt, nullptr);
        if (sqlite3_step(stmt) == SQLITE_ROW) {
            rows = sqlite3_column_int64(stmt, 0);
            stamped = sqlite3_column_int64(stmt, 1);
        }
        sqlite3_finalize(stmt);
        sqlite3_close(conn);
    }
    printf("engine: %ld file rows, %ld with metadata done, in %.2f s: %.0f files/s\n", rows,
           stamped, seconds, rows / seconds);
    queue->shutdown();
    db->notifyVFSShutdown();
    db = {};
    zrtp__shutdown(pool, 1);
    return 0;
}
