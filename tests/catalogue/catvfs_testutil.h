// A catalogue VFS over a temporary folder for the catalogue's VFS, stream and object-operation
// tests: media hooks and an event log that keep what they hear, and row reads by SQLite itself.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "catalogue/ktvfs_fsdb.h"
#include "catalogue/ktvfs_fsdb_int.h"
#include "catalogue/ktvfs_fsdbmeta.h"
#include "core/ktiter.h"
#include "core/ktrpcserial.h"
#include "runtime/zrthreadpool.h"
#include "tests/catalogue/catalogue_testutil.h"
#include "tests/support/testutil.h"
#include "vfs/xcode/ktxcodepolicy.h"

namespace cattest {

// Records the media work asked for, as "<id> 0x<flags>"; decides what a record needs as the
// media-task policy does with its default settings.
struct Hooks : IKTVFSFSDBHooks {
    int getAutoTaskFlags(KTVFSFSDB*, KTVFSFSDBMetadata* record) override {
        auto stamp = [&](const char* key) {
            unsigned type = KTTYPE_INT64;
            int64_t value = 0;
            return record->getProperty(key, &type, static_cast<void*>(&value)) == 0 ? value : 0;
        };
        KTVFSBGXcodeFile file;
        file.id = record->getID();
        file.name = record->getName();
        file.mimeType = record->getMimeType();
        file.type = record->getFileType();
        file.size = record->getFileSize();
        file.modified = record->getModifiedTime();
        file.mdstamp = stamp("mdstamp");
        file.tnstamp = stamp("tnstamp");
        file.xcstamp = stamp("xcstamp");
        return KTXcodePolicy__getAutoTaskFlags(file, KTVFSBGXcodeSettings());
    }
    void addFileTasks(KTVFSFSDB*, KTVFSFSDBMetadata* record, unsigned flags) override {
        std::lock_guard<std::mutex> lock(mutex);
        char text[16];
        snprintf(text, sizeof text, "0x%x", flags);
        tasks.push_back(std::string(record->getID()) + " " + text);
    }
    std::vector<std::string> taken() {
        std::lock_guard<std::mutex> lock(mutex);
        auto out = tasks;
        tasks.clear();
        return out;
    }
    std::mutex mutex;
    std::vector<std::string> tasks;
};

// Every event of the catalogue, as "<mask> <id>" (closed-stream events with "r<read> w<written>").
class EventLog : public KTObjImpl<IKTVFSEventListenerExt> {
  public:
    int getifc(unsigned, void**) override { return ZR_ENOENT; }
    void notifyVFSEvent(const KTVFSEventRecord* r) override {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string line = std::to_string(r->mask) + " " + r->fileId;
        if (r->mask == KTVFSEVENT_CLOSED)
            line += " r" + std::to_string(r->bytesRead) + " w" + std::to_string(r->bytesWritten);
        events_.push_back(line);
    }
    // The events of one id, in order, and forgets all.
    std::vector<std::string> of(const std::string& id) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> out;
        for (const std::string& e : events_) {
            size_t space = e.find(' ');
            std::string rest = e.substr(space + 1);
            if (rest.compare(0, id.size(), id) == 0 &&
                (rest.size() == id.size() || rest[id.size()] == ' '))
                out.push_back(e.substr(0, space) + rest.substr(id.size()));
        }
        events_.clear();
        return out;
    }

    // Every event as "<mask> <id>[ r.. w..]", sorted, and forgets all.
    std::vector<std::string> all() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> out;
        out.swap(events_);
        std::sort(out.begin(), out.end());
        return out;
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> events_;
};

// Runs after every task queued before it at a lower priority number.
class QueueMarker : public KTObjImpl<IKTVFSBackgroundTask> {
  public:
    int getifc(unsigned, void**) override { return ZR_ENOENT; }
    int doTask() override {
        done.set_value();
        return 0;
    }
    int cancel(int) override { return 0; }
    int describe(char* buf, int size) override { return snprintf(buf, size_t(size), "marker"); }
    const char* getKey() override { return "marker"; }
    uint32_t getPriority() override { return 0xF0000000u; }
    std::promise<void> done;
};

// Waits until the queue ran everything queued so far.
inline void drainQueue(IKTVFSBackgroundQueue* queue) {
    KTRef<QueueMarker> marker(new QueueMarker);
    auto done = marker->done.get_future();
    ASSERT_EQ(queue->addTask(marker.get(), marker->getPriority(), 0, 0, nullptr), 0);
    done.wait();
}

using Names = std::vector<std::string>;

// Every record an iterator of a listing or search hands out, by name, in order.
inline Names drainNames(IKTIter* iter) {
    Names names;
    for (;;) {
        unsigned tag = KTTYPE_ANY;
        void* value = nullptr;
        if (iter->getNext(&tag, &value) < 0) break;
        EXPECT_EQ(tag, KTTYPE_IID_IKTMETADATAFILE);
        auto* file = static_cast<IKTMetadataFile*>(value);
        names.push_back(file->getName() ? file->getName() : "?");
        file->dnref();
    }
    return names;
}

// The total a windowed iterator reports, as text, or "absent" ("no window" when it has none).
inline std::string windowTotal(IKTIter* iter) {
    KTRef<IKTWindowedIterator> window;
    if (window.query(iter, KTTYPE_IID_IKTWINDOWEDITERATOR) != 0) return "no window";
    KTRef<IKTRPCArgumentValue> value;
    if (window->getTotalCountArgument(value.put()) != 0) return "absent";
    unsigned tag = KTTYPE_ANY;
    void* text = nullptr;
    if (value->getRPCArgumentValue(&tag, &text) != 0) return "absent";
    return static_cast<const char*>(text);
}

// Gives a record the description and rating the move tests follow ("about <n>", "r<n>"), commits
// it, and with `thumbnail` writes it the thumbnail "tn<n>".
inline void describeRecord(IKTMetadataFile* f, const std::string& n, bool thumbnail) {
    f->setProperty("description", KTTYPE_STRING, (void*)("about " + n).c_str());
    f->setProperty("rating", ("r" + n).c_str());
    ASSERT_EQ(f->commitChanges(0), 0);
    if (!thumbnail) return;
    KTRef<IKTStream> tn;
    ASSERT_EQ(f->openMetadataFileStream(KTVFS_RES_TN, KTVFS_OPEN_WRITE_NEW, tn.put(), "image/jpeg",
                                        nullptr, nullptr),
              0);
    ASSERT_EQ(tn->write(("tn" + n).c_str(), int(2 + n.size())), int(2 + n.size()));
    tn->close();
}

// Everything a stream reads until its end or first failure.
inline std::string readAllOf(IKTStream* s) {
    std::string out;
    char buf[4096];
    for (int n; (n = s->read(buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
    return out;
}

inline std::string idOf(const std::string& path) {
    char id[KTVFSFSDB_ID_SIZE];
    char scratch[KTVFSFSDB_CNAME_SIZE];
    KTVFSFSDBMetadata__getIDFromPath(path.c_str(), nullptr, 0, id, sizeof id, scratch,
                                     sizeof scratch);
    return id;
}

// One catalogue over `root` (made inside a temporary parent, so tests can watch the parent).
class Catalogue {
  public:
    explicit Catalogue(IKTVFSBackgroundQueue* queue = nullptr, bool withHooks = true) {
        root = parent.path() + "/share";
        std::filesystem::create_directories(root);
        zrtp__new(&pool, "MIG", 1, -1);
        KTVFSFSDBSettings settings;
        settings.basePath = root.c_str();
        settings.workerPool = pool;
        settings.deviceId = "DEV";
        settings.hooks = withHooks ? &hooks : nullptr;
        settings.queue = queue;
        KTVFSFSDB* made = nullptr;
        rcNew = KTVFSFSDB__new(&made, settings);
        db.reset(made);
        if (db) db->getEventManager()->addGlobalListener(events.get());
        qbtest::drainPool(pool);
        // A new catalogue scans its folder first; the tests start once that scan is over.
        if (db && queue) drainQueue(queue);
    }
    // A view of a catalogue another owner makes over `root` (the service manager, for tests that
    // reach the catalogue through the engine): adopt() gives it the catalogue; the owner ends it.
    struct Adopted {};
    explicit Catalogue(Adopted) {
        root = parent.path() + "/share";
        std::filesystem::create_directories(root);
    }
    void adopt(IKTVFS* made) { db = KTRef<KTVFSFSDB>::retain(dynamic_cast<KTVFSFSDB*>(made)); }
    ~Catalogue() {
        if (!pool) return;
        if (db) db->notifyVFSShutdown();
        db.reset();
        zrtp__shutdown(pool, 1);
    }
    IKTVFS* vfs() { return static_cast<IKTVFS*>(db.get()); }
    std::string path(const std::string& rel) { return root + "/" + rel; }

    // One value of the row of `id`, read by SQLite directly ("<no row>", "NULL").
    std::string column(const char* name, const std::string& id) {
        return query(std::string("SELECT ") + name + " FROM vfs_files WHERE f_fileid=?", id);
    }
    std::string property(const std::string& id, const char* key) {
        return query(
            std::string("SELECT pr_value FROM vfs_property WHERE pr_fileid=? AND pr_key='") + key +
                "'",
            id);
    }
    std::string query(const std::string& sql, const std::string& arg) {
        return qbtest::queryOne(db.get(), sql, arg);
    }
    void exec(const std::string& sql) {
        sqlite3* conn = nullptr;
        ASSERT_EQ(db->dbOpenStandalone(&conn), 0);
        EXPECT_EQ(sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
        sqlite3_close(conn);
    }
    KTRef<IKTMetadataFile> byId(const std::string& id, int* rc = nullptr) {
        KTRef<IKTMetadataFile> file;
        int result = vfs()->getFileByID(nullptr, id.c_str(), 0, file.put());
        if (rc) *rc = result;
        return file;
    }
    KTRef<IKTMetadataFile> byPath(const std::string& path, int* rc = nullptr) {
        KTRef<IKTMetadataFile> folder, file;
        int result =
            vfs()->getFileByPath(nullptr, path.c_str(), 0, folder.put(), file.put(), nullptr, 0);
        if (rc) *rc = result;
        return file;
    }
    static KTVFSFSDBMetadata* record(IKTMetadataFile* file) {
        return dynamic_cast<KTVFSFSDBMetadata*>(file);
    }

    qbtest::TempDir parent{"qbcatvfs"};
    std::string root;
    zrtp_s* pool = nullptr;
    Hooks hooks;
    KTRef<EventLog> events{new EventLog};
    KTRef<KTVFSFSDB> db;
    int rcNew = 0;
};

}  // namespace cattest
