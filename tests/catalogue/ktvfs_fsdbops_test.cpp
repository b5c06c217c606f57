// The catalogue's object operations through the file API and the file server's uploads and
// downloads of a folder the service manager shares (the engine's road on the real HTTP server):
// uploads filed by kind and date, moves that keep every mark of a folder's files, copies, and
// hostile names that never leave the share.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "client/ktcore/ktvfs_bgq.h"
#include "runtime/ktfile.h"
#include "tests/catalogue/catalogue_testutil.h"
#include "tests/catalogue/catvfs_testutil.h"
#include "tests/client/ktcore/xplenginetest.h"
#include "tests/media/tagged_writer.h"

namespace {

using cattest::Catalogue;
using cattest::idOf;

using xpltest::fileIdOf;
using xpltest::percent;

class CatalogueOpsTest : public xpltest::EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_EQ(KTVFSBackgroundQueue__new(queue.put(), nullptr, nullptr), 0);
        start();
        ASSERT_FALSE(HasFatalFailure());
        svc = add(c->root, "Share");
        ASSERT_NE(svc, "");
        c->adopt(vfsOf(svc).get());
        ASSERT_TRUE(c->db);
    }
    void TearDown() override {
        stop();
        c.reset();
    }
    // One file API call in JSON; its answer's body.
    std::string api(const std::string& method, const xpltest::Args& args) {
        return Engine::api(svc, method, args).body;
    }
    static int fault(const std::string& body) { return xpltest::faultOf(body); }
    int put(const std::string& path, const std::string& body,
            const std::vector<std::string>& headers = {}) {
        return Engine::put(files(path), body, headers).status;
    }
    nettest::HttpReply download(const std::string& path) { return get(files(path)); }
    std::string files(const std::string& path) { return "/svc/xpl/" + svc + "/files/" + path; }
    // Waits until the queue ran everything queued so far.
    void drainQueue() { cattest::drainQueue(queue.get()); }

    std::unique_ptr<Catalogue> c = std::make_unique<Catalogue>(Catalogue::Adopted{});
    std::string svc;  // the share's service id
};

TEST_F(CatalogueOpsTest, UploadsAreFiledByKindDateAndOrigin) {
    const std::string march2012 = "1331000000000";  // 2012-03-06 UTC
    struct Case {
        const char* label;
        std::vector<std::pair<std::string, std::string>> args;
        const char* path;
    } cases[] = {
        {"first",
         {{"filename", "IMG.JPG"},
          {"mimetype", "image/jpeg"},
          {"origin", "A"},
          {"originid", "1"},
          {"EXIF-DateTimeOriginal", march2012}},
         "Photos/2012/03/IMG.JPG"},
        {"other origin",
         {{"filename", "IMG.JPG"},
          {"mimetype", "image/jpeg"},
          {"origin", "B"},
          {"EXIF-DateTimeOriginal", march2012}},
         "Photos/2012/03/IMG 1.JPG"},
        {"same item again",
         {{"filename", "IMG.JPG"},
          {"mimetype", "image/jpeg"},
          {"origin", "A"},
          {"originid", "1"},
          {"EXIF-DateTimeOriginal", march2012}},
         "Photos/2012/03/IMG.JPG"},
        {"third origin",
         {{"filename", "IMG.JPG"},
          {"mimetype", "image/jpeg"},
          {"origin", "C"},
          {"EXIF-DateTimeOriginal", march2012}},
         "Photos/2012/03/IMG 2.JPG"},
        {"video by origtime",
         {{"filename", "clip"}, {"mimetype", "video/mp4"}, {"origtime", "1000000000000"}},
         "Videos/2001/09/clip"},
        {"music",
         {{"filename", "song.mp3"},
          {"mimetype", "audio/mpeg"},
          {"albumArtist", "AC/DC"},
          {"artist", "Bon"},
          {"album", "Live"}},
         "Music/AC_DC/Live/song.mp3"},
        {"artist only",
         {{"filename", "s2.mp3"}, {"mimetype", "audio/mpeg"}, {"artist", "a\\b"}},
         "Music/a_b/s2.mp3"},
        {"no type", {{"filename", "doc.txt"}, {"origin", "A"}}, "doc.txt"},
    };
    for (const Case& k : cases) {
        std::string body = api("createFile", k.args);
        std::string id = fileIdOf(body);
        ASSERT_EQ(id, idOf(k.path)) << k.label << " " << body;
        ASSERT_EQ(put(id, std::string(k.label)), 200) << k.label;
        EXPECT_EQ(qbtest::readFile(c->path(k.path)), k.label) << k.label;
        // The row follows the file: size and time as stat gives them.
        struct stat st {};
        ASSERT_EQ(stat(c->path(k.path).c_str(), &st), 0);
        EXPECT_EQ(c->column("f_dbsize", id), std::to_string(st.st_size)) << k.label;
        EXPECT_EQ(c->column("f_modtime", id), std::to_string(int64_t(st.st_mtime) * 1000));
    }
    EXPECT_FALSE(std::filesystem::exists(c->path("Music/AC")));
    // Folders made for filing have rows.
    EXPECT_EQ(c->column("f_type", idOf("Photos/2012/03")), "1");
    EXPECT_EQ(c->column("f_parentid", idOf("Photos/2012/03")), idOf("Photos/2012"));
    // A download leaves the row as it was.
    const std::string id = idOf("Photos/2012/03/IMG 1.JPG");
    const std::string dbmtime = c->column("f_dbmtime", id);
    auto got = download(id);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, "other origin");
    EXPECT_EQ(c->column("f_dbmtime", id), dbmtime);
}

// A photo made by createFile is durable when the call answers, with its dated folder and that
// folder's count, in one commit: the times the answer sets again are those already written.
TEST_F(CatalogueOpsTest, CreatedPhotoIsCommittedOnceWithItsDatedFolder) {
    ASSERT_EQ(fileIdOf(api("createFile", {{"filename", "in"}, {"type", "1"}})), idOf("in"));
    const std::string may2024 = "1715000000000";  // 2024-05-06 UTC
    for (const char* name : {"a.jpg", "b.jpg"}) {
        drainQueue();
        const uint64_t before = c->db->TEST_commits();
        const std::string body = api("createFile", {{"parentid", idOf("in")},
                                                    {"filename", name},
                                                    {"mimetype", "image/jpeg"},
                                                    {"mtime", may2024},
                                                    {"ctime", may2024},
                                                    {"origtime", may2024}});
        ASSERT_EQ(fileIdOf(body), idOf(std::string("in/") + name)) << body;
        EXPECT_EQ(c->db->TEST_commits() - before, 1u) << name;
    }
    const std::string month = idOf(".xjdata/pdate/2024-05");
    ASSERT_NE(month, "");
    EXPECT_EQ(c->column("f_childcount", month), "2");
}

// A photo an import makes with createFile (its times in milliseconds) and fills with a PUT to its
// id costs no more commits than the same photo uploaded by name, media work included: the create
// writes its row once, and the PUT's lookup of it finds nothing to write. The row ends as the
// upload leaves it, read by SQLite: the time as the file's stat reads it, the rest as given.
TEST_F(CatalogueOpsTest, ImportedPhotoCostsNoMoreCommitsThanOneUploadedByName) {
    ASSERT_EQ(fileIdOf(api("createFile", {{"filename", "in"}, {"type", "1"}})), idOf("in"));
    drainQueue();
    const std::string photo(200 * 1024, 'p');
    const std::string mtime = "1715000000456", ctime = "1715000000123";  // 2024-05-06 UTC
    uint64_t before = c->db->TEST_commits();
    const std::string id = fileIdOf(api("createFile", {{"valtoken", "local"},
                                                       {"serviceid", svc},
                                                       {"parentid", idOf("in")},
                                                       {"filename", "imported.jpg"},
                                                       {"origin", "host"},
                                                       {"type", "0"},
                                                       {"size", std::to_string(photo.size())},
                                                       {"mtime", mtime},
                                                       {"mimetype", "image/jpeg"},
                                                       {"ctime", ctime},
                                                       {"origtime", ctime}}));
    ASSERT_EQ(id, idOf("in/imported.jpg"));
    EXPECT_EQ(c->db->TEST_commits() - before, 1u) << "createFile";
    ASSERT_EQ(put(id, photo, {"X-WVClientType: 512; purpose=import", "Cookie: valtoken=local"}),
              200);
    drainQueue();
    const uint64_t imported = c->db->TEST_commits() - before;
    before = c->db->TEST_commits();
    ASSERT_EQ(put(idOf("in") + "/uploaded.jpg", photo, {"Content-Type: image/jpeg"}), 200);
    drainQueue();
    EXPECT_LE(imported, c->db->TEST_commits() - before);

    const std::pair<const char*, std::string> row[] = {
        {"f_type", "0"},
        {"f_parentid", idOf("in")},
        {"f_mtype", "image/jpeg"},
        {"f_name", "imported.jpg"},
        {"f_path", "in/imported.jpg"},
        {"f_creation", ctime},
        {"f_origtime", ctime},
        {"f_origin", "host"},
        {"f_modtime", "1715000000000"},
        {"f_dbsize", "204800"},
        {"f_childcount", "0"},
        {"f_dbflags", "0"},
        {"f_private", "0"},
        {"f_lref", "NULL"},
    };
    for (const auto& [column, value] : row) EXPECT_EQ(c->column(column, id), value) << column;
    EXPECT_EQ(c->query("SELECT count(*) FROM vfs_property WHERE pr_fileid=?", id), "0");
    struct stat st {};
    ASSERT_EQ(stat(c->path("in/imported.jpg").c_str(), &st), 0);
    EXPECT_EQ(int64_t(st.st_mtime), 1715000000);
}

// A photo made by createFile gets its media work once its content has come: the PUT that fills
// it, the import's (which puts the photo's own time back) as a plain one, leads to one metadata
// run and one thumbnail run, and the metadata is the photo's own; a photo made and never filled
// gets no run. The runs are counted on the real catalogue file by triggers on the stamp each run
// writes last.
TEST_F(CatalogueOpsTest, CreatedPhotoGetsItsMediaWorkOnceItsContentHasCome) {
    qbtest::TempDir made("qbtaggedphoto");
    qbtest::runChild(
        {"python3", "-c", mediatest::kTaggedWriter, made / "photo.jpg", made / "song.mp3"});
    const std::string photo = qbtest::readFile(made / "photo.jpg");
    c->exec("CREATE TABLE test_runs (kind TEXT, fileid TEXT)");
    for (const std::string kind : {"md", "tn"}) {
        c->exec("CREATE TRIGGER test_" + kind + " AFTER UPDATE OF f_" + kind +
                "stamp ON vfs_files WHEN NEW.f_" + kind +
                "stamp > 0 BEGIN INSERT INTO test_runs VALUES ('" + kind + "', NEW.f_fileid); END");
    }
    ASSERT_EQ(fileIdOf(api("createFile", {{"filename", "in"}, {"type", "1"}})), idOf("in"));
    const struct {
        const char* name;
        std::vector<std::string> headers;  // of the PUT; none for a photo never filled
        bool filled;
    } cases[] = {
        {"imported.jpg", {"X-WVClientType: 512; purpose=import", "Cookie: valtoken=local"}, true},
        {"plain.jpg", {"Cookie: valtoken=local"}, true},
        {"never-filled.jpg", {}, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const std::string id = fileIdOf(api("createFile", {{"valtoken", "local"},
                                                           {"parentid", idOf("in")},
                                                           {"filename", k.name},
                                                           {"type", "0"},
                                                           {"mtime", "1715000000000"},
                                                           {"mimetype", "image/jpeg"}}));
        ASSERT_EQ(id, idOf(std::string("in/") + k.name));
        if (k.filled) {
            ASSERT_EQ(put(id, photo, k.headers), 200);
        }
        drainQueue();
        const std::string runs = c->query(
            "SELECT ifnull(group_concat(kind, ' '), '') FROM (SELECT kind FROM test_runs "
            "WHERE fileid=? ORDER BY kind)",
            id);
        EXPECT_EQ(runs, k.filled ? "md tn" : "");
        if (k.filled) {
            EXPECT_EQ(c->column("f_origtime", id), "1278246600000");
        }
    }
}

// SQLite's default file layer with the syncs of catalogue logs (".xjdata/xjdb-wal") counted.
// Each opened log keeps the default layer's methods but its sync, which counts and passes on.
class LogSyncCounter {
  public:
    static void install() {
        real_ = sqlite3_vfs_find(nullptr);
        counting_ = *real_;
        counting_.zName = "qbtest-logsyncs";
        counting_.xOpen = open;
        sqlite3_vfs_register(&counting_, 1);
    }
    static void uninstall() {
        sqlite3_vfs_unregister(&counting_);
        sqlite3_vfs_register(real_, 1);
    }
    static int syncs() { return syncs_.load(); }

  private:
    static int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags,
                    int* outFlags) {
        const int rc = real_->xOpen(real_, name, file, flags, outFlags);
        const std::string path = name ? name : "";
        const std::string log = ".xjdata/xjdb-wal";
        if (rc != SQLITE_OK || !file->pMethods || path.size() < log.size() ||
            path.compare(path.size() - log.size(), log.size(), log) != 0)
            return rc;
        std::lock_guard<std::mutex> lock(mutex_);
        if (!realMethods_) {
            realMethods_ = file->pMethods;
            counted_ = *realMethods_;
            counted_.xSync = sync;
        }
        if (file->pMethods == realMethods_) file->pMethods = &counted_;
        return rc;
    }
    static int sync(sqlite3_file* file, int flags) {
        syncs_.fetch_add(1);
        return realMethods_->xSync(file, flags);
    }
    static inline sqlite3_vfs* real_ = nullptr;
    static inline sqlite3_vfs counting_{};
    static inline std::mutex mutex_;
    static inline const sqlite3_io_methods* realMethods_ = nullptr;
    static inline sqlite3_io_methods counted_{};
    static inline std::atomic<int> syncs_{0};
};

class CatalogueSyncTest : public CatalogueOpsTest {
  protected:
    void SetUp() override {
        LogSyncCounter::install();
        CatalogueOpsTest::SetUp();
    }
    void TearDown() override {
        CatalogueOpsTest::TearDown();
        LogSyncCounter::uninstall();
    }
};

// The media work of an imported photo (its metadata and thumbnail runs) syncs no log: its
// commits are made durable by the next request's, so the requests that wait for the file's
// write lock meanwhile never wait for a sync of it. The connections it used sync every later
// request's commit again, and a request answered is on the disk as before.
TEST_F(CatalogueSyncTest, MediaWorkLeavesItsSyncsToTheRequests) {
    qbtest::TempDir made("qbtaggedphoto");
    qbtest::runChild(
        {"python3", "-c", mediatest::kTaggedWriter, made / "photo.jpg", made / "song.mp3"});
    const std::string photo = qbtest::readFile(made / "photo.jpg");
    ASSERT_EQ(fileIdOf(api("createFile", {{"filename", "in"}, {"type", "1"}})), idOf("in"));
    drainQueue();
    for (int round = 0; round < 3; ++round) {
        const std::string name = "photo" + std::to_string(round) + ".jpg";
        SCOPED_TRACE(name);
        int before = LogSyncCounter::syncs();
        const std::string id = fileIdOf(api("createFile", {{"valtoken", "local"},
                                                           {"parentid", idOf("in")},
                                                           {"filename", name},
                                                           {"type", "0"},
                                                           {"mtime", "1715000000000"},
                                                           {"mimetype", "image/jpeg"}}));
        ASSERT_EQ(id, idOf("in/" + name));
        EXPECT_GE(LogSyncCounter::syncs() - before, 1) << "createFile";
        ASSERT_EQ(put(id, photo, {"X-WVClientType: 512; purpose=import", "Cookie: valtoken=local"}),
                  200);
        before = LogSyncCounter::syncs();
        drainQueue();
        EXPECT_EQ(LogSyncCounter::syncs() - before, 0) << "media work";
        EXPECT_NE(c->column("f_mdstamp", id), "0");
        EXPECT_NE(c->column("f_tnstamp", id), "0");
        EXPECT_EQ(c->column("f_origtime", id), "1278246600000");
    }
    // Every pooled connection, the media work's among them, syncs a request's commit.
    for (int n = 0; n < 2 * KTVFSFSDB_POOL_SIZE; ++n) {
        const int before = LogSyncCounter::syncs();
        const std::string name = "f" + std::to_string(n);
        ASSERT_EQ(fileIdOf(api("createFile", {{"parentid", idOf("in")}, {"filename", name}})),
                  idOf("in/" + name));
        EXPECT_GE(LogSyncCounter::syncs() - before, 1) << name;
    }
}

TEST_F(CatalogueOpsTest, ImportersKeepTheirModificationTimes) {
    const std::string when = "1300000000000";
    for (bool import : {true, false}) {
        const std::string name = import ? "imported.txt" : "plain.txt";
        std::string id = fileIdOf(api("createFile", {{"filename", name}, {"mtime", when}}));
        ASSERT_EQ(id, idOf(name));
        std::vector<std::string> headers;
        if (import) headers.push_back("X-WVClientType: app=sync;purpose=import");
        ASSERT_EQ(put(id, "content", headers), 200);
        struct stat st {};
        ASSERT_EQ(stat(c->path(name).c_str(), &st), 0);
        if (import) {
            EXPECT_EQ(std::to_string(int64_t(st.st_mtime) * 1000), when);
        } else {
            EXPECT_GT(int64_t(st.st_mtime) * 1000, std::stoll(when));
        }
        EXPECT_EQ(c->column("f_modtime", id), std::to_string(int64_t(st.st_mtime) * 1000));
        EXPECT_EQ(c->column("f_dbsize", id), "7");
    }
}

TEST_F(CatalogueOpsTest, MovedFolderKeepsEveryMarkOfItsFiles) {
    drainQueue();
    const int kFiles = 50;
    std::filesystem::create_directories(c->path("trip"));
    std::filesystem::create_directories(c->path("dest"));
    for (int i = 0; i < kFiles; ++i)
        qbtest::writeFile(c->path("trip/f" + std::to_string(i) + ".jpg"), "p" + std::to_string(i));
    KTRef<IKTMetadataFile> trip = c->byPath("trip"), dest = c->byPath("dest");
    for (int i = 0; i < kFiles; ++i) {
        KTRef<IKTMetadataFile> f = c->byPath("trip/f" + std::to_string(i) + ".jpg");
        const std::string n = std::to_string(i);
        f->setProperty("favorite", KTTYPE_STRING, (void*)(i % 2 ? "1" : "0"));
        f->setProperty("private", KTTYPE_STRING, (void*)(i % 3 ? "0" : "1"));
        cattest::describeRecord(f.get(), n, i % 5 == 0);
    }
    std::string body = api("moveFile", {{"fileid", trip->getID()}, {"parentid", dest->getID()}});
    ASSERT_EQ(fileIdOf(body), idOf("dest/trip")) << body;
    drainQueue();
    EXPECT_FALSE(std::filesystem::exists(c->path("trip")));
    for (int i = 0; i < kFiles; ++i) {
        const std::string n = std::to_string(i);
        const std::string oldId = idOf("trip/f" + n + ".jpg");
        const std::string id = idOf("dest/trip/f" + n + ".jpg");
        EXPECT_EQ(c->column("f_fileid", oldId), "<no row>") << i;
        EXPECT_EQ(c->column("f_parentid", id), idOf("dest/trip")) << i;
        EXPECT_EQ(c->column("f_path", id), "dest/trip/f" + n + ".jpg") << i;
        EXPECT_EQ(c->column("f_favorite", id), i % 2 ? "1" : "0") << i;
        EXPECT_EQ(c->column("f_private", id), i % 3 ? "0" : "1") << i;
        EXPECT_EQ(c->column("f_description", id), "about " + n) << i;
        EXPECT_EQ(c->property(id, "rating"), "r" + n) << i;
        int rc = 0;
        KTRef<IKTMetadataFile> tn = c->byId("XXJTN-" + id, &rc);
        if (i % 5 == 0) {
            ASSERT_EQ(rc, 0) << i;
            EXPECT_EQ(qbtest::readFile(c->path(Catalogue::record(tn.get())->getPath())), "tn" + n);
        } else {
            EXPECT_EQ(rc, ZR_ENOENT) << i;
        }
    }
    // The old derived-file folders went with their files.
    char prefix[1024];
    ASSERT_GT(c->db->getTNPathPrefix(prefix, sizeof prefix, idOf("trip/f0.jpg").c_str(), false), 0);
    EXPECT_FALSE(std::filesystem::exists(c->path(prefix).substr(0, c->path(prefix).rfind('/'))));
}

TEST_F(CatalogueOpsTest, RenamesNeverReplaceAndCopiesKeepMarks) {
    qbtest::writeFile(c->path("a.txt"), "a");
    qbtest::writeFile(c->path("b.txt"), "b");
    KTRef<IKTMetadataFile> a = c->byPath("a.txt");
    a->setProperty("favorite", KTTYPE_STRING, (void*)"1");
    a->commitChanges(0);
    EXPECT_EQ(fault(api("moveFile", {{"fileid", a->getID()}, {"filename", "b.txt"}})), 808);
    EXPECT_EQ(qbtest::readFile(c->path("b.txt")), "b");
    // A change of letter case alone is a rename like any other here.
    std::string body = api("moveFile", {{"fileid", a->getID()}, {"filename", "A.TXT"}});
    ASSERT_EQ(fileIdOf(body), idOf("A.TXT")) << body;
    EXPECT_EQ(qbtest::readFile(c->path("A.TXT")), "a");
    EXPECT_EQ(c->column("f_favorite", idOf("A.TXT")), "1");
    // Names that differ in letter case alone are two files here: neither replaces the other.
    qbtest::writeFile(c->path("c.txt"), "c");
    qbtest::writeFile(c->path("C.TXT"), "C");
    EXPECT_EQ(
        fault(api("moveFile", {{"fileid", c->byPath("c.txt")->getID()}, {"filename", "C.TXT"}})),
        808);
    EXPECT_EQ(qbtest::readFile(c->path("C.TXT")), "C");
    EXPECT_EQ(qbtest::readFile(c->path("c.txt")), "c");
    // A stale row at the target gives way to the moved one.
    c->exec("INSERT INTO vfs_files (f_fileid, f_type, f_path, f_name, f_favorite) VALUES ('" +
            idOf("z.txt") + "', 0, 'z.txt', 'z.txt', 0)");
    body = api("moveFile", {{"fileid", idOf("A.TXT")}, {"filename", "z.txt"}});
    ASSERT_EQ(fileIdOf(body), idOf("z.txt")) << body;
    EXPECT_EQ(c->column("f_favorite", idOf("z.txt")), "1");

    std::filesystem::create_directories(c->path("tree/sub"));
    qbtest::writeFile(c->path("tree/sub/x"), "x");
    KTRef<IKTMetadataFile> tree = c->byPath("tree"), sub = c->byPath("tree/sub");
    KTRef<IKTMetadataFile> z = c->byPath("z.txt"), copied;
    ASSERT_EQ(c->vfs()->copyObject(nullptr, z.get(), sub.get(), "z2.txt", 0, nullptr, copied.put()),
              0);
    EXPECT_EQ(qbtest::readFile(c->path("tree/sub/z2.txt")), "a");
    EXPECT_EQ(c->column("f_favorite", idOf("tree/sub/z2.txt")), "1");
    // A folder copy takes everything below it, marks included.
    ASSERT_EQ(
        c->vfs()->copyObject(nullptr, sub.get(), tree.get(), "sub2", 0, nullptr, copied.put()), 0);
    EXPECT_EQ(qbtest::readFile(c->path("tree/sub2/x")), "x");
    EXPECT_EQ(qbtest::readFile(c->path("tree/sub2/z2.txt")), "a");
    EXPECT_EQ(c->column("f_favorite", idOf("tree/sub2/z2.txt")), "1");
    // A folder never into itself.
    EXPECT_EQ(
        c->vfs()->copyObject(nullptr, tree.get(), sub.get(), "again", 0, nullptr, copied.put()),
        ZR_EINVAL);
    EXPECT_EQ(
        c->vfs()->moveObject(nullptr, tree.get(), sub.get(), "again", 0, nullptr, copied.put()),
        ZR_EINVAL);
    // Delete through the file API: file and row go.
    EXPECT_EQ(fault(api("removeFile", {{"fileid", idOf("tree/sub/z2.txt")}})), 0);
    EXPECT_FALSE(std::filesystem::exists(c->path("tree/sub/z2.txt")));
    EXPECT_EQ(c->column("f_fileid", idOf("tree/sub/z2.txt")), "<no row>");
    // A folder that still holds files is refused without "recurse", and kept with its row.
    EXPECT_EQ(fault(api("removeFile", {{"fileid", idOf("tree")}})), 814);
    EXPECT_TRUE(std::filesystem::exists(c->path("tree/sub/x")));
    EXPECT_EQ(c->column("f_fileid", idOf("tree")), idOf("tree"));
    // A folder with everything below it: the rows below go in the background.
    ASSERT_TRUE(c->byPath("tree/sub/x"));
    ASSERT_EQ(c->column("f_fileid", idOf("tree/sub/x")), idOf("tree/sub/x"));
    EXPECT_EQ(fault(api("removeFile", {{"fileid", idOf("tree")}, {"recurse", "1"}})), 0);
    drainQueue();
    EXPECT_FALSE(std::filesystem::exists(c->path("tree")));
    for (const char* gone : {"tree", "tree/sub", "tree/sub/x", "tree/sub2/x"})
        EXPECT_EQ(c->column("f_fileid", idOf(gone)), "<no row>") << gone;
    EXPECT_TRUE(std::filesystem::exists(c->root));
}

// A folder nested until its path would pass the system's limit: the catalogue refuses the next
// name as too long (-28, which has a row of its own), and the file API answers fault 812.
TEST_F(CatalogueOpsTest, ANameThatMakesTooLongAPathIsFault812) {
    const std::string name(250, 'n');
    std::string parent = "0";
    std::string body;
    int depth = 0;
    for (; depth < 32; depth++) {
        body = api("createFile", {{"filename", name}, {"type", "1"}, {"parentid", parent}});
        const std::string made = xpltest::fileIdOf(body);
        if (made.empty()) break;
        parent = made;
    }
    EXPECT_EQ(fault(body), 812) << body;
    EXPECT_NE(body.find("Name too long"), std::string::npos) << body;
    // It is the path, not the name: the folders above it all took the same name.
    const size_t length = c->root.size() + size_t(depth + 1) * (name.size() + 1);
    EXPECT_GE(length, 4096u - name.size()) << depth;
    EXPECT_LT(length, 4096u + name.size()) << depth;
    KTRef<IKTMetadataFile> folder = c->byId(parent);
    ASSERT_TRUE(folder);
    KTRef<IKTMetadataFile> out;
    EXPECT_EQ(c->vfs()->createObject(nullptr, folder.get(), name.c_str(), 0, 0, nullptr, out.put()),
              ZR_ENAMETOOLONG);
    EXPECT_STREQ(zrerror__name(ZR_ENAMETOOLONG), "ZR_ENAMETOOLONG");
}

TEST_F(CatalogueOpsTest, HostileNamesNeverWriteOutsideTheShare) {
    qbtest::writeFile(c->path("f.jpg"), "f");
    KTRef<IKTMetadataFile> f = c->byPath("f.jpg");
    KTRef<IKTMetadataFile> data = c->byPath(".xjdata");
    ASSERT_TRUE(data);
    int watch = inotify_init1(IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, c->parent.path().c_str(),
                                IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE),
              0);

    for (const char* name : {"../evil", "..", "a/b", "..\\evil", ".xjdata", "x/../../evil"}) {
        EXPECT_EQ(fault(api("createFile", {{"filename", name}})), 822) << name;
        EXPECT_EQ(fault(api("createFile", {{"filename", name}, {"type", "1"}})), 822) << name;
        EXPECT_EQ(fault(api("moveFile", {{"fileid", f->getID()}, {"filename", name}})), 822)
            << name;
        EXPECT_EQ(fault(api("getFile", {{"filename", name}})), 809) << name;
        // The file server splits the decoded path: "0/x/../../evil" reads as a valtoken, a
        // device, a service, an unknown id and the name "evil", which a PUT files in the top
        // folder. Any other of these names is refused.
        if (strcmp(name, "x/../../evil") == 0) {
            EXPECT_EQ(put("0/" + percent(name), "evil"), 200);
            EXPECT_EQ(qbtest::readFile(c->path("evil")), "evil");
        } else {
            EXPECT_GE(put("0/" + percent(name), "evil"), 400) << name;
        }
        auto got = download(percent(name));
        EXPECT_NE(got.status, 200) << name;
    }
    for (const char* tag : {"..", "."}) {
        EXPECT_EQ(
            fault(api("createFile",
                      {{"filename", "s.mp3"}, {"mimetype", "audio/mpeg"}, {"albumArtist", tag}})),
            822)
            << tag;
        EXPECT_EQ(fault(api("createFile", {{"filename", "s.mp3"},
                                           {"mimetype", "audio/mpeg"},
                                           {"artist", "x"},
                                           {"album", tag}})),
                  822)
            << tag;
    }
    // Nothing goes into the catalogue's own folder either.
    EXPECT_EQ(fault(api("createFile", {{"filename", "x"}, {"parentid", data->getID()}})), 822);
    EXPECT_NE(fault(api("moveFile", {{"fileid", f->getID()}, {"parentid", data->getID()}})), 0);
    EXPECT_GE(put(std::string(data->getID()) + "/x", "evil"), 400);
    // The catalogue refuses on its own, whoever calls it.
    KTRef<IKTMetadataFile> out;
    KTRef<IKTMetadataFile> root = c->byId("0");
    for (const char* name : {"../evil", "..", "a/b", "a\\b"}) {
        EXPECT_EQ(c->vfs()->createObject(nullptr, root.get(), name, 0, 0, nullptr, out.put()),
                  ZR_EINVAL)
            << name;
        EXPECT_EQ(c->vfs()->createObject(nullptr, nullptr, name, 0, 0, nullptr, out.put()),
                  ZR_EINVAL)
            << name;
        EXPECT_EQ(c->vfs()->moveObject(nullptr, f.get(), root.get(), name, 0, nullptr, out.put()),
                  ZR_EINVAL)
            << name;
        EXPECT_EQ(c->vfs()->copyObject(nullptr, f.get(), root.get(), name, 0, nullptr, out.put()),
                  ZR_EINVAL)
            << name;
    }
    EXPECT_EQ(c->vfs()->createObject(nullptr, root.get(), ".xjdata", 1, 0, nullptr, out.put()),
              ZR_EINVAL);
    EXPECT_EQ(c->vfs()->createObject(nullptr, nullptr, ".xjdata", 1, 0, nullptr, out.put()),
              ZR_EINVAL);
    EXPECT_EQ(c->vfs()->copyObject(nullptr, root.get(), nullptr, "all", 0, nullptr, out.put()),
              ZR_EINVAL);

    char events[4096];
    std::vector<std::string> outside;
    for (ssize_t n; (n = read(watch, events, sizeof events)) > 0;) {
        for (char* p = events; p < events + n;) {
            auto* e = reinterpret_cast<inotify_event*>(p);
            std::string name = e->len ? e->name : "";
            if (name != "share") outside.push_back(name);
            p += sizeof(inotify_event) + e->len;
        }
    }
    close(watch);
    EXPECT_TRUE(outside.empty()) << outside.front();
    for (const auto& entry : std::filesystem::directory_iterator(c->parent.path()))
        EXPECT_EQ(entry.path().filename(), "share");
    EXPECT_EQ(qbtest::readFile(c->path("f.jpg")), "f");
}

// kill -9 of the serving process in the middle of two uploads, one of a new file and one over
// an old file: at the next open no part of the new file is listed or left on disk, and the old
// file is whole and listed as it was.
// A small file downloaded again is served from the bytes the open-file cache holds once its times
// have settled; changed on disk between two downloads in any way, it is served as it is now.
TEST_F(CatalogueOpsTest, ASmallFileChangedBetweenDownloadsIsServedAsItIsNow) {
    struct Case {
        const char* name;
        void (*change)(const std::string& f);
        const char* now;
    };
    const Case cases[] = {
        {"same-size.txt",
         [](const std::string& f) {
             const int fd = open(f.c_str(), O_WRONLY);
             ASSERT_EQ(pwrite(fd, "CONTENT", 7, 0), 7);
             close(fd);
         },
         "CONTENT one"},
        {"time-put-back.txt",
         [](const std::string& f) {
             struct stat st {};
             ASSERT_EQ(stat(f.c_str(), &st), 0);
             const int fd = open(f.c_str(), O_WRONLY);
             ASSERT_EQ(pwrite(fd, "ONE", 3, 8), 3);
             const struct timespec times[2] = {st.st_atim, st.st_mtim};
             ASSERT_EQ(futimens(fd, times), 0);
             close(fd);
         },
         "content ONE"},
        {"grown.txt", [](const std::string& f) { qbtest::writeFile(f, "content one, and more"); },
         "content one, and more"},
        {"replaced.txt",
         [](const std::string& f) {
             qbtest::writeFile(f + ".new", "new");
             ASSERT_EQ(rename((f + ".new").c_str(), f.c_str()), 0);
         },
         "new"},
    };
    std::vector<std::string> ids;
    for (const Case& k : cases) {
        ids.push_back(fileIdOf(api("createFile", {{"filename", k.name}})));
        ASSERT_EQ(put(ids.back(), "content one"), 200) << k.name;
    }
    // Settled: the second download of each is the one served from memory.
    std::this_thread::sleep_for(std::chrono::milliseconds(KTFILE_CONTENT_SETTLED_MS + 100));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& k = cases[i];
        SCOPED_TRACE(k.name);
        for (int round = 0; round < 2; ++round) {
            const nettest::HttpReply got = download(ids[i]);
            EXPECT_EQ(got.status, 200);
            EXPECT_EQ(got.body, "content one");
        }
        k.change(c->path(k.name));
        const nettest::HttpReply got = download(ids[i]);
        EXPECT_EQ(got.status, 200);
        EXPECT_EQ(got.body, k.now);
        EXPECT_TRUE(got.hasHeader("Content-Length: " + std::to_string(strlen(k.now)) + "\r\n"));
    }
}

// A PUT to the id of a file createFile made: the whole body becomes its content and size, small
// or large; a body cut short leaves it empty, its row too; a second name the empty file had keeps
// what it had.
TEST_F(CatalogueOpsTest, APutToACreatedFileIsWholeOrLeavesItEmpty) {
    struct Case {
        const char* name;
        size_t bytes;
        bool cutShort;
        bool linked;  // the empty file has a second name before the PUT
    };
    const Case cases[] = {
        {"small.bin", 4096, false, false},       {"large.bin", 300 * 1024, false, false},
        {"small-cut.bin", 4096, true, false},    {"large-cut.bin", 300 * 1024, true, false},
        {"small-linked.bin", 4096, false, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const std::string id = fileIdOf(api("createFile", {{"filename", k.name}}));
        ASSERT_NE(id, "");
        ASSERT_TRUE(qbtest::readFile(c->path(k.name)).empty());
        const std::string other = c->path(std::string("other-") + k.name);
        if (k.linked) {
            ASSERT_EQ(link(c->path(k.name).c_str(), other.c_str()), 0);
        }
        std::string body(k.bytes, '\0');
        for (size_t i = 0; i < body.size(); ++i) body[i] = char('a' + (i * 7 + k.bytes) % 26);
        if (k.cutShort) {
            // Announces more than it sends, then goes away.
            const int fd = nettest::connectTo(server.port);
            ASSERT_GE(fd, 0);
            ASSERT_TRUE(nettest::sendAll(
                fd, "PUT " + files(id) + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                        std::to_string(body.size() + 100) + "\r\n\r\n" + body));
            shutdown(fd, SHUT_WR);
            nettest::readAll(fd, 10000);
            close(fd);
        } else {
            ASSERT_EQ(put(id, body), 200);
        }
        const std::string want = k.cutShort ? "" : body;
        EXPECT_TRUE(qbtest::readFile(c->path(k.name)) == want);
        EXPECT_EQ(c->column("f_dbsize", id), std::to_string(want.size()));
        const nettest::HttpReply got = download(id);
        EXPECT_TRUE(got.body == want) << got.body.size() << " bytes served";
        if (k.linked) {
            EXPECT_TRUE(qbtest::readFile(other).empty());
        }
    }
}

TEST(UploadCrashTest, AnUploadKilledMidwayLeavesNoPartOfItsFile) {
    qbtest::TempDir root("uploadcrash");
    qbtest::writeFile(root / "old.bin", "old content");
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string program = QB_UPLOAD_CHILD;
    std::string base = root.path();
    char* argv[] = {program.data(), base.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string line;
    char c;
    while (line.find('\n') == std::string::npos && read(out[0], &c, 1) == 1) line += c;
    close(out[0]);
    const int port = atoi(line.c_str());
    ASSERT_GT(port, 0) << "the child gave no port";

    // Both bodies announce 8 MiB and send 3 MiB, which the child writes and then waits on.
    const size_t sent = 3 << 20;
    std::vector<int> clients;
    for (const char* name : {"new.bin", "old.bin"}) {
        const int fd = nettest::connectTo(port);
        ASSERT_GE(fd, 0);
        clients.push_back(fd);
        ASSERT_TRUE(nettest::sendAll(
            fd, std::string("PUT /files/0/") + name + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                    std::to_string(8 << 20) + "\r\n\r\n" + std::string(sent, 'x')));
    }
    // Bounded: each upload's bytes reach a file of the folder whose name holds its name.
    auto written = [&](const std::string& name) {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(root.path(), ec)) {
            const std::string seen = entry.path().filename();
            if (seen.find(name) != std::string::npos && entry.is_regular_file(ec) &&
                entry.file_size(ec) >= sent)
                return true;
        }
        return false;
    };
    for (int i = 0; i < 6000 && !(written("new.bin") && written("old.bin")); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(written("new.bin") && written("old.bin"));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    for (int fd : clients) close(fd);
    ASSERT_TRUE(WIFSIGNALED(status));

    // The next open.
    KTVFSFSDBSettings settings;
    settings.basePath = base.c_str();
    KTVFSFSDB* raw = nullptr;
    ASSERT_EQ(KTVFSFSDB__new(&raw, settings), 0);
    KTRef<KTVFSFSDB> db(raw);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(root.path()))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".xjdata", "old.bin"}));
    EXPECT_TRUE(qbtest::readFile(root / "old.bin") == "old content");
    EXPECT_EQ(
        qbtest::queryOne(db.get(), "SELECT count(*) FROM vfs_files WHERE f_name=?", "new.bin"),
        "0");
    KTRef<IKTMetadataFile> file, folder;
    EXPECT_NE(db->getFileByPath(nullptr, "new.bin", 0, folder.put(), file.put(), nullptr, 0), 0);
    ASSERT_EQ(db->getFileByPath(nullptr, "old.bin", 0, folder.put(), file.put(), nullptr, 0), 0);
    EXPECT_EQ(file->getFileSize(), int64_t(strlen("old content")));
    db->notifyVFSShutdown();
}

}  // namespace
