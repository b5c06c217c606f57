// Lookups by id on a no-wait reader (as the file server makes them on its event loops) keep the
// rows they read: against a real folder, a real SQLite file and the real background queue, every
// committed change (through the VFS, by SQL on another connection, by the scan) shows at the next
// lookup, a rolled-back one never does, and a record built from a kept row equals one built from
// SQLite.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "catalogue/ktvfs_fsdb.h"
#include "catalogue/ktvfs_fsdb_tasks.h"
#include "catalogue/ktvfs_fsdbmeta.h"
#include "client/ktcore/ktvfs_bgq.h"
#include "core/ktrpcserial.h"
#include "tests/catalogue/catvfs_testutil.h"

namespace {

using cattest::Catalogue;
using cattest::idOf;
namespace fs = std::filesystem;

// The calling thread's no-wait hold for one scope.
class Held {
  public:
    explicit Held(KTVFSFSDB* db) : db_(db) { EXPECT_EQ(db_->beginNoWaitReads(), 0); }
    ~Held() { db_->endNoWaitReads(); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

  private:
    KTVFSFSDB* db_;
};

// A text property ("<absent>" when there is none).
std::string prop(IKTMetadataFile* f, const char* key) {
    unsigned tag = KTTYPE_STRING;
    void* value = nullptr;
    if (!f) return "<no file>";
    if (f->getProperty(key, &tag, &value) != 0 || !value) return "<absent>";
    return static_cast<const char*>(value);
}

// Everything the file API shows of a record: every text field of the record "file", the
// "linkref" and access values, and which columns the record holds and must write.
std::string shown(IKTMetadataFile* file) {
    if (!file) return "<no file>";
    KTRef<IKTRPCSerializable> record;
    if (record.query(file, KTTYPE_IID_IKTRPCSERIALIZABLE) != 0) return "<no record>";
    std::string out;
    for (int i = 0; KTVFSFile__localFields[i].name; ++i) {
        std::string text;
        if (KTRPCSerializable__fieldText(record.get(), i, &text))
            out += std::string(KTVFSFile__localFields[i].name) + "=" + text + "\n";
    }
    KTVFSFSDBMetadata* r = Catalogue::record(file);
    out += "linkref=" + prop(file, "linkref") + "\nprivate=" + prop(file, "private") +
           "\nowner=" + prop(file, "ownerid") +
           "\npresent=" + std::to_string(r->getPresentFlags()) +
           "\nmodified=" + std::to_string(r->getModifiedFlags()) +
           "\nchildren=" + std::to_string(r->getChildCount()) + "\n";
    return out;
}

class RowCacheTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(KTVFSBackgroundQueue__new(queue_.put(), nullptr, nullptr), 0);
        c_ = std::make_unique<Catalogue>(queue_.get());
        ASSERT_EQ(c_->rcNew, 0);
    }
    void TearDown() override {
        queue_->shutdown();
        c_.reset();
    }
    // A lookup as the file server makes it.
    KTRef<IKTMetadataFile> held(const std::string& id, int* rc = nullptr) {
        Held hold(c_->db.get());
        return c_->byId(id, rc);
    }
    // Looks `id` up on a reader until the row is kept (a first lookup may still write what it
    // finds on disk); true when the last came from the kept row.
    bool keep(const std::string& id) {
        held(id);
        held(id);
        const uint64_t before = c_->db->TEST_rowCacheHits();
        held(id);
        // A link's lookup takes its target's row too.
        return c_->db->TEST_rowCacheHits() > before;
    }
    KTRef<IKTMetadataFile> file(const std::string& rel, const std::string& body = "bytes") {
        fs::create_directories(fs::path(c_->path(rel)).parent_path());
        qbtest::writeFile(c_->path(rel), body);
        return c_->byPath(rel);
    }
    KTRef<KTVFSBackgroundQueue> queue_;
    std::unique_ptr<Catalogue> c_;
};

// Each change, made after the row was kept, shows at the next lookup on the reader.
TEST_F(RowCacheTest, CommittedChangesShowAtTheNextLookup) {
    KTRef<IKTMetadataFile> folder = file("d/keep.txt");
    ASSERT_TRUE(c_->byPath("d"));
    struct Case {
        const char* name;
        // Makes the change; the probe tells what a lookup of the file's old id shows.
        std::function<void(IKTMetadataFile*)> change;
        std::function<std::string(const std::string& id)> probe;
        const char* before;
        const char* after;
    };
    auto found = [&](const std::string& id) {
        int rc = 0;
        KTRef<IKTMetadataFile> f = held(id, &rc);
        return f ? std::string("found ") + f->getName() : "rc " + std::to_string(rc);
    };
    auto property = [&](const char* key) {
        return [&, key](const std::string& id) { return prop(held(id).get(), key); };
    };
    KTRef<IKTMetadataFile> d = c_->byPath("d");
    KTRef<IKTMetadataFile> root = c_->byId("0");
    auto move = [&](IKTMetadataFile* f, IKTMetadataFile* parent, const char* name) {
        KTRef<IKTMetadataFile> moved;
        ASSERT_EQ(c_->vfs()->moveObject(nullptr, f, parent, name, 0, nullptr, moved.put()), 0);
    };
    const Case cases[] = {
        // Without a parent only the row's name changes; on disk the path, and with it the id.
        {"rename of the row", [&](IKTMetadataFile* f) { move(f, nullptr, "named.txt"); }, found,
         "found f0.txt", "found named.txt"},
        {"rename on disk", [&](IKTMetadataFile* f) { move(f, root.get(), "renamed.txt"); }, found,
         "found f1.txt", "rc -3"},
        {"move into a folder", [&](IKTMetadataFile* f) { move(f, d.get(), nullptr); }, found,
         "found f2.txt", "rc -3"},
        {"remove", [&](IKTMetadataFile* f) { ASSERT_EQ(f->deleteMetadata(0), 0); }, found,
         "found f3.txt", "rc -3"},
        {"private flag",
         [&](IKTMetadataFile* f) {
             ASSERT_EQ(f->setProperty("private", KTTYPE_STRING, (void*)"1"), 0);
             ASSERT_EQ(f->commitChanges(0), 0);
         },
         property("private"), "0", "1"},
        {"linkref",
         [&](IKTMetadataFile* f) {
             ASSERT_EQ(f->setProperty("linkref", KTTYPE_STRING, (void*)"xxjqb://OTHER:else:F2"), 0);
             ASSERT_EQ(f->commitChanges(0), 0);
         },
         property("linkref"), "<absent>", "xxjqb://OTHER:else:F2"},
        {"description by SQL on another connection",
         [&](IKTMetadataFile* f) {
             c_->exec(std::string("UPDATE vfs_files SET f_description='later' WHERE f_fileid='") +
                      f->getID() + "'");
         },
         property("description"), "<absent>", "later"},
    };
    int n = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const std::string name = "f" + std::to_string(n++) + ".txt";
        KTRef<IKTMetadataFile> f = file(name);
        ASSERT_TRUE(f);
        const std::string id = f->getID();
        ASSERT_TRUE(keep(id));
        EXPECT_EQ(k.probe(id), k.before);
        k.change(f.get());
        EXPECT_EQ(k.probe(id), k.after);
    }
}

// A rolled-back write leaves the kept row in use and right; a write of the reader's own open
// transaction shows to its own lookups, and goes with the rollback.
TEST_F(RowCacheTest, RolledBackWritesLeaveTheKeptRowRight) {
    const std::string id = file("r.txt")->getID();
    const std::string update =
        "UPDATE vfs_files SET f_description='%s' WHERE f_fileid='" + id + "'";
    auto set = [&](const char* text) {
        char sql[256];
        snprintf(sql, sizeof sql, update.c_str(), text);
        return std::string(sql);
    };
    ASSERT_TRUE(keep(id));
    const std::string before = shown(held(id).get());

    sqlite3* other = nullptr;
    ASSERT_EQ(c_->db->dbOpenStandalone(&other), 0);
    ASSERT_EQ(
        sqlite3_exec(other, ("BEGIN IMMEDIATE;" + set("gone")).c_str(), nullptr, nullptr, nullptr),
        SQLITE_OK);
    EXPECT_EQ(prop(held(id).get(), "description"), "<absent>");
    ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    EXPECT_TRUE(keep(id));
    EXPECT_EQ(shown(held(id).get()), before);

    {
        Held hold(c_->db.get());
        sqlite3* own = c_->db->dbGetConn_("test");
        ASSERT_TRUE(own);
        ASSERT_EQ(sqlite3_exec(own, ("BEGIN IMMEDIATE;" + set("inside")).c_str(), nullptr, nullptr,
                               nullptr),
                  SQLITE_OK);
        EXPECT_EQ(prop(c_->byId(id).get(), "description"), "inside");
        ASSERT_EQ(sqlite3_exec(own, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
        EXPECT_EQ(prop(c_->byId(id).get(), "description"), "<absent>");
        c_->db->dbReleaseConn_(own, "test");
    }
    EXPECT_EQ(shown(held(id).get()), before);
}

// A file changed on disk and a new file beside it, rescanned: the scan's rows show.
TEST_F(RowCacheTest, ScannedChangesShow) {
    KTRef<IKTMetadataFile> first = file("s/one.txt", "1");
    ASSERT_TRUE(c_->byPath("s"));
    const std::string folder = idOf("s"), one = first->getID();
    first.reset();
    ASSERT_TRUE(keep(folder));
    ASSERT_TRUE(keep(one));
    auto children = [&] { return Catalogue::record(held(folder).get())->getChildCount(); };
    const int before = children();
    EXPECT_EQ(std::to_string(before), c_->column("f_childcount", folder));

    qbtest::writeFile(c_->path("s/one.txt"), "longer now");
    qbtest::writeFile(c_->path("s/two.txt"), "2");
    ASSERT_EQ(c_->db->queueScan(), 0);
    cattest::drainQueue(queue_.get());
    EXPECT_EQ(c_->column("f_dbsize", one), "10");

    const uint64_t hits = c_->db->TEST_rowCacheHits();
    EXPECT_EQ(children(), before + 1);
    EXPECT_EQ(std::to_string(before + 1), c_->column("f_childcount", folder));
    KTRef<IKTMetadataFile> changed = held(one);
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->getFileSize(), 10);
    // Nothing left to write: the row read is the scan's.
    EXPECT_EQ(Catalogue::record(changed.get())->getModifiedFlags(), 0u);
    EXPECT_EQ(c_->db->TEST_rowCacheHits(), hits);
}

// Rows kept through one loop's reader serve the lookups of another loop, for more files than one
// loop keeps alone: a loop serves any file of the share, so each row is read from SQLite once.
TEST_F(RowCacheTest, RowsKeptByOneReaderServeAnother) {
    constexpr int kFiles = 1200;
    std::vector<std::string> ids;
    for (int i = 0; i < kFiles; ++i) {
        KTRef<IKTMetadataFile> f = file("many/f" + std::to_string(i) + ".bin");
        ASSERT_TRUE(f);
        ids.push_back(f->getID());
    }
    Held first(c_->db.get());
    // Twice: a first lookup may still write what it finds on disk.
    for (int pass = 0; pass < 2; ++pass)
        for (const std::string& id : ids) ASSERT_TRUE(c_->byId(id)) << id;
    const uint64_t before = c_->db->TEST_rowCacheHits();
    // The first reader is still held, so the other thread's hold takes another.
    std::thread other([&] {
        Held second(c_->db.get());
        for (const std::string& id : ids) EXPECT_TRUE(c_->byId(id)) << id;
    });
    other.join();
    EXPECT_EQ(c_->db->TEST_rowCacheHits() - before, uint64_t(kFiles));
}

// What the catalogue lets go at a quiet time (from the heap keeper's thread) costs the next
// lookup a read, never an answer: the kept row is read again, a reader that another thread holds
// meanwhile keeps serving, and rows are kept again afterwards.
TEST_F(RowCacheTest, ReleasedCachesCostAReadNotAnAnswer) {
    const std::string id = file("quiet/kept.txt", "twelve bytes")->getID();
    ASSERT_TRUE(keep(id));
    const std::string before = shown(held(id).get());
    {
        Held busy(c_->db.get());
        std::thread keeper([&] { c_->db->releaseCaches(); });
        keeper.join();
        const uint64_t hits = c_->db->TEST_rowCacheHits();
        KTRef<IKTMetadataFile> f = c_->byId(id);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->getFileSize(), 12);
        EXPECT_EQ(c_->db->TEST_rowCacheHits(), hits) << "the row was still kept";
    }
    EXPECT_EQ(shown(held(id).get()), before);
    EXPECT_TRUE(keep(id));
    EXPECT_EQ(shown(held(id).get()), before);
}

// A record built from a kept row answers from that row after the cache let it go, and its
// setters' values are its own (the sanitizer build reports a read of a freed row).
TEST_F(RowCacheTest, RecordOutlivesTheKeptRowItWasBuiltFrom) {
    const std::string id = file("a folder/kept record.txt")->getID();
    ASSERT_TRUE(keep(id));
    KTRef<IKTMetadataFile> early = held(id);
    ASSERT_TRUE(early);
    auto* r = Catalogue::record(early.get());
    ASSERT_EQ(r->setOwnerID("user-2"), 0);
    ASSERT_EQ(r->setMimeType("text/x-own"), 0);
    const std::string before = shown(early.get());
    // A committed write: the next lookup on the reader drops every row kept before it.
    c_->exec("UPDATE vfs_files SET f_description='later' WHERE f_fileid='" + id + "'");
    EXPECT_EQ(prop(held(id).get(), "description"), "later");
    ASSERT_TRUE(keep(id));
    EXPECT_EQ(shown(early.get()), before);
    EXPECT_STREQ(early->getID(), id.c_str());
    EXPECT_STREQ(early->getName(), "kept record.txt");
    EXPECT_STREQ(r->getPath(), "a folder/kept record.txt");
    EXPECT_STREQ(early->getParentID(), idOf("a folder").c_str());
    EXPECT_STREQ(early->getMimeType(), "text/x-own");
    EXPECT_EQ(prop(early.get(), "ownerid"), "user-2");
    EXPECT_EQ(prop(early.get(), "description"), "<absent>");
}

// Records from kept rows equal those SQLite's rows build, for a plain file, a private file of
// an owner with a described row, a folder and a link.
TEST_F(RowCacheTest, KeptRowBuildsTheSameRecord) {
    file("plain.txt");
    KTRef<IKTMetadataFile> owned = file("docs/owned.txt", "owned");
    auto* r = Catalogue::record(owned.get());
    ASSERT_EQ(r->setProperty("private", KTTYPE_STRING, "1"), 0);
    ASSERT_EQ(r->setOwnerID("user-1"), 0);
    ASSERT_EQ(r->setProperty("description", KTTYPE_STRING, "about it"), 0);
    ASSERT_EQ(r->setProperty("latitude", KTTYPE_STRING, "48.5"), 0);
    ASSERT_EQ(owned->commitChanges(0), 0);
    KTRef<IKTMetadataFile> link;
    ASSERT_EQ(c_->vfs()->createObject(nullptr, nullptr, "lnk", KTVFSFSDB_TYPE_LINK, 0, nullptr,
                                      link.put()),
              0);
    ASSERT_EQ(link->setProperty("linkref", KTTYPE_STRING,
                                (void*)("xxjqb://DEV:VFS1:" + idOf("plain.txt")).c_str()),
              0);
    ASSERT_EQ(link->commitChanges(0), 0);
    ASSERT_TRUE(c_->byPath("docs"));
    for (const std::string& id :
         {idOf("plain.txt"), idOf("docs/owned.txt"), idOf("docs"), std::string(link->getID())}) {
        SCOPED_TRACE(id);
        const std::string fromSQLite = shown(c_->byId(id).get());
        ASSERT_TRUE(keep(id));
        EXPECT_EQ(shown(held(id).get()), fromSQLite);
    }
}

}  // namespace

namespace {

// Records made on several threads (each counting its reference in its own slot) and let go on
// other threads keep their catalogue alive after its owner has let it go, and the last one ends
// it: the sanitizer build reports a use of a freed catalogue, or one never freed.
TEST(CatalogueHoldTest, RecordsKeepTheirCatalogueUntilTheLastGoesOnAnyThread) {
    Catalogue c;
    ASSERT_EQ(c.rcNew, 0);
    { std::ofstream(c.path("a.txt")) << "a"; }
    const std::string id = c.byPath("a.txt")->getID();
    constexpr int kThreads = 4, kEach = 50;
    std::vector<std::vector<KTRef<IKTMetadataFile>>> made(kThreads);
    {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < kEach; ++i) made[size_t(t)].push_back(c.byId(id));
            });
        for (auto& thread : threads) thread.join();
    }
    for (auto& mine : made)
        for (auto& record : mine) ASSERT_TRUE(record);
    KTVFSFSDB* db = c.db.get();
    db->notifyVFSShutdown();
    c.db.reset();
    // Each thread lets go of another's records, half of them while the others still run.
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            auto& theirs = made[size_t((t + 1) % kThreads)];
            for (auto& record : theirs) {
                EXPECT_EQ(Catalogue::record(record.get())->getCatalogue(), db);
                record.reset();
            }
        });
    for (auto& thread : threads) thread.join();
}

}  // namespace
