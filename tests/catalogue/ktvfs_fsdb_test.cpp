#include "catalogue/ktvfs_fsdb.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "catalogue/ktvfs_fsdb_int.h"
#include "core/ktmap.h"
#include "runtime/zrlog.h"
#include "runtime/zrthreadpool.h"
#include "tests/catalogue/catalogue_testutil.h"
#include "tests/support/testutil.h"

namespace {

const std::string kSchemaFile = std::string(QB_TEST_SOURCE_DIR) + "/xjdb_schema.sql";

// Builds catalogue files of older structure versions with python's own sqlite3: the current
// tables without the columns that later upgrade steps add. Input: the schema file, then one line
// per file: database path, structure version ("-": no version row), data version ("-": no row).
const char* const kBuildOld = R"PY(
import sys, sqlite3
lines = sys.stdin.read().split('\n')
schema = open(lines[0]).read().split('\n')
added = {7: ['fs_subdevid'],
         8: ['f_origin', 'f_latitude', 'f_longitude', 'f_ownerid', 'f_dbctime', 'f_dbmtime'],
         9: ['f_description'], 10: ['f_private', 'f_favorite'], 11: ['f_importance'],
         12: ['f_childcount'], 13: ['f_modtime'], 14: ['f_dbflags'], 15: ['f_dbsize'],
         16: ['f_lref']}
for spec in lines[1:]:
    if not spec:
        continue
    db, ver, dver = spec.split('\t')
    v = 17 if ver == '-' else int(ver)
    missing = [c for step, cols in added.items() if step >= v for c in cols]
    c = sqlite3.connect(db)
    for line in schema:
        if not line.startswith('CREATE TABLE vfs_'):
            continue
        head, body = line.rstrip(';').split('(', 1)
        parts = [p.strip() for p in body[:-1].split(',  ')]
        parts = [p for p in parts if p.split()[0] not in missing]
        c.execute(head + '(' + ', '.join(parts) + ')')
    if ver != '-':
        c.execute('INSERT INTO vfs_dbversion VALUES (1, ?)', (int(ver),))
    if dver != '-':
        c.execute('INSERT INTO vfs_dbversion VALUES (2, ?)', (int(dver),))
    for i in (1, 2, 3):
        c.execute("INSERT INTO vfs_files (f_fileid, f_type, f_parentid, f_mtype, f_name, "
                  "f_path, f_creation) VALUES (?, 0, '0', 'image/jpeg', ?, ?, ?)",
                  ('id%d' % i, 'n%d.jpg' % i, 'd/n%d.jpg' % i, 1000 * i))
    props = [('id1', 'origin', 'camera'), ('id2', 'originid', 'phone'),
             ('id1', 'EXIF-GPSCoordinates', '48.1,11.5'),
             ('id2', 'EXIF-GPSCoordinates', 'nocomma'), ('id3', 'share', '1'),
             ('', 'origin', 'orphan')]
    c.executemany('INSERT INTO vfs_property VALUES (?, ?, ?)', props)
    c.execute("INSERT INTO vfs_folder_syncs (fs_srcfileid, fs_dstfileid, fs_dstdeviceid, "
              "fs_dstserviceid) VALUES ('s', 'd', 'dev', 'svc')")
    c.commit()
    c.close()
)PY";

// Prints, for each database path on its input, what a test compares: the columns of two tables,
// the version rows, the rows of vfs_files, the properties and the integrity check; the dumps are
// separated by lines "=====".
const char* const kDump = R"PY(
import sys, sqlite3
for path in sys.stdin.read().split('\n'):
    if not path:
        continue
    c = sqlite3.connect(path)
    for t in ('vfs_files', 'vfs_folder_syncs'):
        print(t, '|'.join('%s:%s:%s:%s' % (r[1], r[2], r[3], r[4])
                          for r in c.execute('PRAGMA table_info(%s)' % t)))
    print('versions', c.execute('SELECT dbv_versionid, dbv_versionnum FROM vfs_dbversion '
                                'ORDER BY 1').fetchall())
    for r in c.execute('SELECT f_fileid, f_type, f_name, f_path, f_creation, f_origin, '
                       'f_latitude, f_longitude FROM vfs_files ORDER BY f_type, f_fileid'):
        print('file', r)
    for r in c.execute('SELECT * FROM vfs_property ORDER BY 1, 2'):
        print('prop', r)
    print('syncs', c.execute('SELECT count(*) FROM vfs_folder_syncs').fetchone()[0])
    print('integrity', c.execute('PRAGMA integrity_check').fetchone()[0])
    print('journal', c.execute('PRAGMA journal_mode').fetchone()[0])
    c.close()
    print('=====')
)PY";

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Collects the log lines of every thread so that a test can wait for a line that says another
// thread has reached a wait, instead of sleeping.
class LogCapture {
  public:
    explicit LogCapture(int level) : oldLevel_(zrlog__getLevel()) {
        zrlog__setLevel(level);
        zrlog__setSink(&LogCapture::sink, this);
    }
    ~LogCapture() {
        zrlog__removeSink(&LogCapture::sink, this);
        zrlog__setLevel(oldLevel_);
    }
    void waitFor(const std::string& text) {
        std::unique_lock<std::mutex> lock(mutex_);
        cond_.wait(lock, [&] { return seenLocked(text); });
    }
    bool seen(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        return seenLocked(text);
    }

  private:
    bool seenLocked(const std::string& text) {
        for (const auto& l : lines_)
            if (has(l, text)) return true;
        return false;
    }
    static void sink(void* context, const char*, int, const char* format, va_list args) {
        char line[1024];
        vsnprintf(line, sizeof line, format, args);
        auto* self = static_cast<LogCapture*>(context);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->lines_.push_back(line);
        self->cond_.notify_all();
    }
    int oldLevel_;
    std::mutex mutex_;
    std::condition_variable cond_;
    std::vector<std::string> lines_;
};

class KTVFSFSDBTest : public ::testing::Test {
  public:
    void SetUp() override { ASSERT_EQ(zrtp__new(&pool_, "MIG", 1, -1), 0); }
    void TearDown() override { zrtp__shutdown(pool_, 1); }

    // Waits until the jobs queued so far (the data migration) have run.
    void finishJobs() { qbtest::drainPool(pool_); }

    // A base folder of its own for each case of a table.
    std::string base(const std::string& name) {
        std::string path = dir_ / name;
        mkdir(path.c_str(), 0700);
        mkdir((path + "/.xjdata").c_str(), 0700);
        return path;
    }
    static std::string dbFile(const std::string& base) { return base + "/.xjdata/xjdb"; }

    int open(const std::string& basePath, KTRef<KTVFSFSDB>* out, unsigned flags = 0,
             int64_t fileCheckPeriodMs = KTVFSFSDB_FILE_CHECK_MS) {
        KTVFSFSDBSettings settings;
        settings.basePath = basePath.c_str();
        settings.flags = flags;
        settings.fileCheckPeriodMs = fileCheckPeriodMs;
        settings.workerPool = pool_;
        KTVFSFSDB* db = nullptr;
        int rc = KTVFSFSDB__new(&db, settings);
        out->reset(db);
        return rc;
    }
    // Opens, lets the migration finish, and closes.
    int openAndClose(const std::string& basePath) {
        KTRef<KTVFSFSDB> db;
        int rc = open(basePath, &db);
        finishJobs();
        return rc;
    }

    struct OldFile {
        std::string base, version, data;
    };
    void buildOld(const std::vector<OldFile>& files) {
        std::string input = kSchemaFile + "\n";
        for (const auto& f : files)
            input += dbFile(f.base) + "\t" + f.version + "\t" + f.data + "\n";
        qbtest::runPython(kBuildOld, input);
    }
    std::vector<std::string> dump(const std::vector<std::string>& bases) {
        std::string input;
        for (const auto& b : bases) input += dbFile(b) + "\n";
        std::vector<std::string> dumps(1);
        for (const auto& line : qbtest::runPython(kDump, input)) {
            if (line == "=====") {
                dumps.emplace_back();
            } else {
                dumps.back() += line + "\n";
            }
        }
        dumps.pop_back();
        return dumps;
    }
    // The first two lines of a dump: the column lists every upgrade must reach.
    static std::string columns(const std::string& dumped) {
        size_t second = dumped.find('\n', dumped.find('\n') + 1);
        return dumped.substr(0, second + 1);
    }

    // Holds the pool's one thread until it goes out of scope, so that whatever is queued
    // meanwhile (the data migration) runs after what the test does in that scope.
    class PoolGate {
      public:
        explicit PoolGate(zrtp_s* pool) : released_(gate_.get_future().share()) {
            auto wait = [](void* arg) {
                static_cast<std::shared_future<void>*>(arg)->wait();
                return 0;
            };
            EXPECT_EQ(zrtp__dowork(pool, wait, &released_), 0);
        }
        ~PoolGate() { gate_.set_value(); }

      private:
        std::promise<void> gate_;
        std::shared_future<void> released_;
    };

    // A photo upload with an origin and an origin id (filed by its date); the new object's id.
    static std::string upload(KTVFSFSDB* db, const char* name, const char* origin,
                              const char* originId) {
        KTRef<KTMap> p(KTMap__new(nullptr, 16, 16, nullptr));
        p->setStringAtKey("mimetype", "image/jpeg", 0);
        p->setStringAtKey("EXIF-DateTimeOriginal", "1331000000000", 0);
        p->setStringAtKey("origin", origin, 0);
        p->setStringAtKey("originid", originId, 0);
        KTRef<IKTMetadataFile> made;
        EXPECT_EQ(db->createObject(nullptr, nullptr, name, KTVFS_TYPE_FILE, 0, p.get(), made.put()),
                  0);
        return made ? std::string(made->getID()) : std::string("<none>");
    }
    // "<f_origin> / <originid property>" of an object, as stored.
    static std::string originOf(KTVFSFSDB* db, const std::string& id) {
        return qbtest::queryOne(db, "SELECT f_origin FROM vfs_files WHERE f_fileid=?", id) + " / " +
               qbtest::queryOne(
                   db, "SELECT pr_value FROM vfs_property WHERE pr_fileid=? AND pr_key='originid'",
                   id);
    }

    qbtest::TempDir dir_{"qbcat"};
    zrtp_s* pool_ = nullptr;
};

TEST_F(KTVFSFSDBTest, NewFolderGetsSchemaVersionsAndHiddenDataFolder) {
    std::string b = dir_.path();
    ASSERT_EQ(openAndClose(b), 0);
    struct stat st;
    ASSERT_EQ(stat((b + "/.xjdata").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(qbtest::runChild({"sqlite3", dbFile(b), ".schema"}), qbtest::readFile(kSchemaFile));
    std::string d = dump({b})[0];
    EXPECT_TRUE(has(d, "versions [(1, 17), (2, 2)]")) << d;
    EXPECT_TRUE(has(d, "integrity ok")) << d;
    EXPECT_TRUE(has(d, "journal wal")) << d;
}

// Every older structure version the upgrade chain knows, with rows (in files of a rollback
// journal): the columns end as a new catalogue's, no row is lost, the property rows move into
// their columns, and the file turns to a write-ahead log.
TEST_F(KTVFSFSDBTest, UpgradesEveryOlderVersionAndMigratesData) {
    std::vector<OldFile> files;
    std::vector<std::string> bases = {base("fresh")};
    for (int version = 7; version <= 16; ++version) {
        files.push_back({base("v" + std::to_string(version)), std::to_string(version), "-"});
        bases.push_back(files.back().base);
    }
    buildOld(files);
    for (const auto& b : bases) EXPECT_EQ(openAndClose(b), 0) << b;
    auto dumps = dump(bases);
    ASSERT_EQ(dumps.size(), bases.size());
    const char* expected[] = {
        "versions [(1, 17), (2, 2)]",
        "file ('id1', 0, 'n1.jpg', 'd/n1.jpg', 1000, 'camera', 48.1, 11.5)",
        "file ('id2', 0, 'n2.jpg', 'd/n2.jpg', 2000, 'phone', None, None)",
        "file ('id3', 0, 'n3.jpg', 'd/n3.jpg', 3000, None, None, None)",
        "102, 'camera', '', 0, None",
        "102, 'phone', '', 0, None",
        "prop ('', 'origin', 'orphan')",
        "prop ('id2', 'EXIF-GPSCoordinates', 'nocomma')",
        "prop ('id3', 'share', '1')",
        "syncs 1",
        "integrity ok",
        "journal wal",
    };
    for (size_t i = 1; i < dumps.size(); ++i) {
        const std::string& d = dumps[i];
        SCOPED_TRACE(bases[i]);
        EXPECT_EQ(columns(d), columns(dumps[0]));
        for (const char* e : expected) EXPECT_TRUE(has(d, e)) << e << "\n" << d;
        EXPECT_FALSE(has(d, "prop ('id1'")) << d;
        EXPECT_FALSE(has(d, "'originid'")) << d;
    }
}

// The data version decides which stages run: 1 moves only positions, a current or unknown
// version moves nothing.
TEST_F(KTVFSFSDBTest, DataVersionSelectsMigrationStages) {
    struct {
        const char* data;
        const char* versions;
        bool originsMoved, positionsMoved;
    } cases[] = {
        {"0", "[(1, 17), (2, 2)]", true, true},
        {"1", "[(1, 17), (2, 2)]", false, true},
        {"2", "[(1, 17), (2, 2)]", false, false},
        {"300", "[(1, 17), (2, 300)]", false, false},
    };
    std::vector<OldFile> files;
    std::vector<std::string> bases;
    for (const auto& c : cases) {
        files.push_back({base(std::string("d") + c.data), "17", c.data});
        bases.push_back(files.back().base);
    }
    buildOld(files);
    for (const auto& b : bases) EXPECT_EQ(openAndClose(b), 0) << b;
    auto dumps = dump(bases);
    ASSERT_EQ(dumps.size(), bases.size());
    for (size_t i = 0; i < bases.size(); ++i) {
        const auto& c = cases[i];
        const std::string& d = dumps[i];
        SCOPED_TRACE(c.data);
        EXPECT_TRUE(has(d, std::string("versions ") + c.versions)) << d;
        EXPECT_EQ(!has(d, "prop ('id1', 'origin', 'camera')"), c.originsMoved) << d;
        EXPECT_EQ(!has(d, "prop ('id1', 'EXIF-GPSCoordinates'"), c.positionsMoved) << d;
    }
}

// A new catalogue holds no rows of an older form: what it is given before its worker pool gets
// round to anything stays as written. An upload's origin id is a property row, and moving it
// into the origin column would file the same item again under a new name.
TEST_F(KTVFSFSDBTest, NewCatalogueKeepsWhatItIsGivenBeforeItsJobsRun) {
    KTRef<KTVFSFSDB> db;
    std::string first;
    {
        PoolGate gate(pool_);
        ASSERT_EQ(open(dir_.path(), &db), 0);
        first = upload(db.get(), "IMG.JPG", "A", "1");
    }
    finishJobs();
    EXPECT_EQ(originOf(db.get(), first), "A / 1");
    EXPECT_EQ(upload(db.get(), "IMG.JPG", "A", "1"), first);
    EXPECT_NE(upload(db.get(), "IMG.JPG", "B", "1"), first);
}

// A catalogue upgraded from version 7 moves the origins of its older rows while it is already
// in use. Uploads made before the job gets to run, and while it runs, keep their origin and
// their origin id; the older rows still move, and an older object with both rows keeps its
// "origin" in the column and its "originid" as a property, as an upload has them.
TEST_F(KTVFSFSDBTest, UpgradedCatalogueKeepsOriginsOfUploadsMadeDuringItsMigration) {
    const std::string b = base("v7");
    buildOld({{b, "7", "-"}});
    // Enough older rows for the job to take several batches.
    qbtest::runPython(R"PY(
import sys, sqlite3
c = sqlite3.connect(sys.stdin.read().strip())
for i in range(300):
    c.execute("INSERT INTO vfs_files (f_fileid, f_type, f_parentid, f_mtype, f_name, f_path, "
              "f_creation) VALUES (?, 0, '0', 'image/jpeg', ?, ?, 1)",
              ('old%d' % i, 'o%d.jpg' % i, 'o%d.jpg' % i))
    c.execute("INSERT INTO vfs_property VALUES (?, 'origin', ?)", ('old%d' % i, 'cam%d' % i))
c.execute("INSERT INTO vfs_files (f_fileid, f_type, f_parentid, f_mtype, f_name, f_path, "
          "f_creation) VALUES ('both', 0, '0', 'image/jpeg', 'both.jpg', 'both.jpg', 1)")
c.executemany("INSERT INTO vfs_property VALUES ('both', ?, ?)",
              [('originid', '77'), ('origin', 'tablet')])
c.commit()
)PY",
                      dbFile(b));
    KTRef<KTVFSFSDB> db;
    struct Upload {
        std::string id, origin;
    };
    std::vector<Upload> uploads;
    auto add = [&](int i) {
        const std::string n = std::to_string(i);
        uploads.push_back(
            {upload(db.get(), ("IMG" + n + ".JPG").c_str(), ("dev" + n).c_str(), n.c_str()),
             "dev" + n + " / " + n});
    };
    {
        PoolGate gate(pool_);
        ASSERT_EQ(open(b, &db), 0);
        for (int i = 0; i < 3; ++i) add(i);
    }
    for (int i = 3; i < 12; ++i) add(i);
    finishJobs();
    for (const Upload& u : uploads) EXPECT_EQ(originOf(db.get(), u.id), u.origin) << u.id;
    EXPECT_EQ(upload(db.get(), "IMG0.JPG", "dev0", "0"), uploads[0].id);

    const std::string d = dump({b})[0];
    for (const char* e : {"versions [(1, 17), (2, 2)]", "'camera', 48.1, 11.5)", "'phone', None",
                          "prop ('both', 'originid', '77')", "integrity ok"})
        EXPECT_TRUE(has(d, e)) << e << "\n" << d;
    EXPECT_EQ(originOf(db.get(), "both"), "tablet / 77");
    EXPECT_EQ(originOf(db.get(), "old299"), "cam299 / <no row>");
    EXPECT_FALSE(has(d, "'origin', 'cam")) << d;
}

// Files that hold no usable catalogue are kept as "xjdb_bad" and a new catalogue is built.
TEST_F(KTVFSFSDBTest, UnusableFilesAreKeptAsideAndRebuilt) {
    const char* names[] = {"version 5", "no version row", "version 300", "text file",
                           "garbled header"};
    buildOld({{base("version 5"), "5", "-"},
              {base("no version row"), "-", "-"},
              {base("version 300"), "300", "-"},
              {base("garbled header"), "17", "2"}});
    std::string text;
    for (int i = 0; i < 200; ++i) text += "this is not a database\n";
    qbtest::writeFile(dbFile(base("text file")), text);
    std::string header = qbtest::readFile(dbFile(base("garbled header")));
    header.replace(0, 100, std::string(100, '\xab'));
    qbtest::writeFile(dbFile(base("garbled header")), header);

    std::vector<std::string> bases, before;
    for (const char* name : names) {
        bases.push_back(base(name));
        before.push_back(qbtest::readFile(dbFile(bases.back())));
        KTRef<KTVFSFSDB> db;
        EXPECT_EQ(open(bases.back(), &db), 0) << name;
        EXPECT_FALSE(db->isReadOnly());
    }
    finishJobs();
    auto dumps = dump(bases);
    ASSERT_EQ(dumps.size(), bases.size());
    for (size_t i = 0; i < bases.size(); ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(qbtest::readFile(dbFile(bases[i]) + "_bad"), before[i]);
        EXPECT_TRUE(has(dumps[i], "versions [(1, 17), (2, 2)]")) << dumps[i];
        EXPECT_FALSE(has(dumps[i], "file (")) << dumps[i];
        EXPECT_TRUE(has(dumps[i], "integrity ok")) << dumps[i];
    }
}

// The write-ahead log and its index go aside with the file they belong to, never into the new
// catalogue.
TEST_F(KTVFSFSDBTest, UnopenableDatabaseMovesAsideWithItsLog) {
    std::string b = base("b");
    ASSERT_EQ(mkdir(dbFile(b).c_str(), 0700), 0);
    qbtest::writeFile(dbFile(b) + "/inside", "kept");
    qbtest::writeFile(dbFile(b) + "-wal", "log");
    qbtest::writeFile(dbFile(b) + "-shm", "index");
    EXPECT_EQ(openAndClose(b), 0);
    EXPECT_EQ(qbtest::readFile(dbFile(b) + "_bad/inside"), "kept");
    EXPECT_EQ(qbtest::readFile(dbFile(b) + "_bad-wal"), "log");
    EXPECT_EQ(qbtest::readFile(dbFile(b) + "_bad-shm"), "index");
    const std::string d = dump({b})[0];
    EXPECT_TRUE(has(d, "integrity ok")) << d;
    EXPECT_TRUE(has(d, "journal wal")) << d;
}

// Without a place for the file the catalogue runs on an empty in-memory database, and says so.
TEST_F(KTVFSFSDBTest, NoPlaceForTheFileRunsReadOnlyInMemory) {
    std::string b = dir_.path();
    qbtest::writeFile(b + "/.xjdata", "a file where the data folder belongs");
    KTRef<KTVFSFSDB> db;
    ASSERT_EQ(open(b, &db), -27);
    ASSERT_TRUE(db);
    EXPECT_TRUE(db->isReadOnly());
    EXPECT_TRUE(db->getFlags() & KTVFSFSDB_FLAG_READONLY);
    EXPECT_EQ(db->dbExecute("t", "INSERT INTO vfs_property VALUES ('a', 'b', 'c')", true), 0);
    // Two threads share the one in-memory connection, one after the other.
    sqlite3* mine = db->dbGetConn_("main");
    ASSERT_NE(mine, nullptr);
    auto other = std::async(std::launch::async, [&] {
        KTVFSFSDBConn conn(db.get(), "other");
        return conn.get();
    });
    db->dbReleaseConn_(mine, "main");
    EXPECT_EQ(other.get(), mine);
    finishJobs();
    EXPECT_EQ(qbtest::readFile(b + "/.xjdata"), "a file where the data folder belongs");
}

// An upgrade step that cannot run leaves the file exactly as it was and the catalogue in memory;
// a step whose column a cut-short older upgrade already added counts as done.
TEST_F(KTVFSFSDBTest, UpgradeFailureLeavesFileAloneAndHalfUpgradeCompletes) {
    std::string failing = base("failing"), half = base("half"), fresh = base("fresh");
    buildOld({{failing, "7", "2"}, {half, "12", "2"}});
    qbtest::runPython(
        "import sys,sqlite3\n"
        "a,b=sys.stdin.read().split()\n"
        "c=sqlite3.connect(a)\n"
        "c.execute('DROP TABLE vfs_folder_syncs')\n"
        "c.execute('CREATE VIEW vfs_folder_syncs AS SELECT 1 AS fs_id')\n"
        "c.commit()\n"
        "c=sqlite3.connect(b)\n"
        "c.execute('ALTER TABLE vfs_files ADD f_childcount INTEGER NOT NULL DEFAULT -1')\n"
        "c.commit()\n",
        dbFile(failing) + "\n" + dbFile(half));
    std::string before = qbtest::readFile(dbFile(failing));
    {
        KTRef<KTVFSFSDB> db;
        EXPECT_EQ(open(failing, &db), -27);
        EXPECT_TRUE(db->isReadOnly());
        finishJobs();
    }
    EXPECT_EQ(qbtest::readFile(dbFile(failing)), before);

    EXPECT_EQ(openAndClose(half), 0);
    EXPECT_EQ(openAndClose(fresh), 0);
    auto dumps = dump({half, fresh});
    ASSERT_EQ(dumps.size(), 2u);
    EXPECT_EQ(columns(dumps[0]), columns(dumps[1]));
    EXPECT_TRUE(has(dumps[0], "versions [(1, 17), (2, 2)]")) << dumps[0];
}

TEST_F(KTVFSFSDBTest, DerivedFilePrefix) {
    KTRef<KTVFSFSDB> db;
    ASSERT_EQ(open(dir_.path(), &db), 0);
    char buf[1024];
    int n = db->getTNPathPrefix(buf, sizeof buf, "AbCdEfGhIjKlMnOpQrStUvWxYz0", true);
    EXPECT_STREQ(buf, ".xjdata/tn/ab/cd/ef/GhIjKlMnOpQrStUvWxYz0___");
    EXPECT_EQ(n, int(strlen(buf)));
    struct stat st;
    EXPECT_EQ(stat((dir_ / ".xjdata/tn/ab/cd/ef").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // 32 characters of id always fit a 1024-byte buffer with any suffix; a short buffer is -1.
    EXPECT_GT(db->getTNPathPrefix(buf, sizeof buf, "XXJTN-AbCdEfGhIjKlMnOpQrStUvWxYz", false), 0);
    EXPECT_EQ(db->getTNPathPrefix(buf, 40, "AbCdEfGhIjKlMnOpQrStUvWxYz0", false), -1);
}

// ---- Pool ----

TEST_F(KTVFSFSDBTest, NestedTakeOnOneThreadSharesTheConnection) {
    KTRef<KTVFSFSDB> db;
    ASSERT_EQ(open(dir_.path(), &db), 0);
    finishJobs();
    sqlite3* outer = db->dbGetConn_("outer");
    sqlite3* inner = db->dbGetConn_("inner");
    ASSERT_NE(outer, nullptr);
    EXPECT_EQ(inner, outer);
    EXPECT_EQ(db->TEST_slotsInUse(), 1);
    db->dbReleaseConn_(inner, "inner");
    EXPECT_EQ(db->TEST_slotsInUse(), 1);
    db->dbReleaseConn_(outer, "outer");
    EXPECT_EQ(db->TEST_slotsInUse(), 0);
}

TEST_F(KTVFSFSDBTest, SixthTakerWaitsForAReturnedSlot) {
    KTRef<KTVFSFSDB> db;
    ASSERT_EQ(open(dir_.path(), &db), 0);
    finishJobs();
    LogCapture log(ZRLOG_INFO);
    std::promise<void> go[5];
    std::promise<sqlite3*> got[5];
    std::vector<std::thread> holders;
    for (int i = 0; i < 5; ++i) {
        holders.emplace_back([&, i] {
            KTVFSFSDBConn conn(db.get(), "holder");
            got[i].set_value(conn.get());
            go[i].get_future().wait();
        });
    }
    std::vector<sqlite3*> conns;
    for (auto& g : got) conns.push_back(g.get_future().get());
    for (size_t i = 0; i < conns.size(); ++i) {
        ASSERT_NE(conns[i], nullptr);
        for (size_t j = 0; j < i; ++j) EXPECT_NE(conns[i], conns[j]);
    }
    EXPECT_EQ(db->TEST_slotsInUse(), 5);
    auto sixth = std::async(std::launch::async, [&] {
        KTVFSFSDBConn conn(db.get(), "sixth");
        return conn.get();
    });
    log.waitFor("sixth: Waiting for 1 of 5 connections to be released");
    go[2].set_value();
    EXPECT_EQ(sixth.get(), conns[2]);
    for (int i : {0, 1, 3, 4}) go[i].set_value();
    for (auto& t : holders) t.join();
    EXPECT_EQ(db->TEST_slotsInUse(), 0);
}

// A connection held by another thread until release(), which first checks that it still
// works: a rebuild or shutdown must not have closed it under its holder.
struct HeldConnection {
    explicit HeldConnection(KTVFSFSDB* db) {
        std::promise<sqlite3*> held;
        thread = std::thread([this, db, &held] {
            KTVFSFSDBConn c(db, "holder");
            held.set_value(c.get());
            go.get_future().wait();
            EXPECT_EQ(db->dbExecConn_("holder", "SELECT 1", true, c.get()), 0);
        });
        conn = held.get_future().get();
    }
    ~HeldConnection() { release(); }
    void release() {
        if (!thread.joinable()) return;
        go.set_value();
        thread.join();
    }
    sqlite3* conn = nullptr;
    std::promise<void> go;
    std::thread thread;
};

// Fills the catalogue with enough rows to span many pages, then overwrites one page of
// vfs_files in the middle of the file with garbage.
void garbleMiddlePage(KTVFSFSDBTest* t, const std::string& base) {
    {
        KTRef<KTVFSFSDB> db;
        ASSERT_EQ(t->open(base, &db), 0);
        KTVFSFSDBConn conn(db.get(), "fill");
        ASSERT_EQ(db->dbExecConn_("fill", "BEGIN", true, conn.get()), 0);
        KTVFSFSDBStmt stmt;
        ASSERT_EQ(db->dbPrepare_(
                      "fill", conn.get(),
                      "INSERT INTO vfs_files (f_fileid, f_type, f_path) VALUES (?, 0, ?)", &stmt),
                  0);
        std::string pad(200, 'p');
        for (int i = 0; i < 2000; ++i) {
            std::string id = "row" + std::to_string(i);
            sqlite3_bind_text(stmt.get(), 1, id.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(stmt.get(), 2, pad.c_str(), -1, SQLITE_TRANSIENT);
            ASSERT_EQ(sqlite3_step(stmt.get()), SQLITE_DONE);
            sqlite3_reset(stmt.get());
        }
        stmt.reset();
        ASSERT_EQ(db->dbExecConn_("fill", "COMMIT", true, conn.get()), 0);
    }
    t->finishJobs();
    qbtest::runPython(
        "import sys,sqlite3\n"
        "path=sys.stdin.read().strip()\n"
        "c=sqlite3.connect(path)\n"
        "size=c.execute('PRAGMA page_size').fetchone()[0]\n"
        "pages=[r[0] for r in c.execute(\"SELECT pageno FROM dbstat WHERE name='vfs_files' "
        "AND pagetype='leaf' ORDER BY pageno\")]\n"
        "c.close()\n"
        "f=open(path,'r+b'); f.seek((pages[len(pages)//2]-1)*size); f.write(b'\\xab'*size)\n",
        KTVFSFSDBTest::dbFile(base));
}

// A corrupt page found while the catalogue runs: the rebuild waits until every holder has
// returned its connection, then keeps the old file aside with its bytes and builds a new one,
// which works.
TEST_F(KTVFSFSDBTest, CorruptionRebuildsOnlyWhenIdle) {
    garbleMiddlePage(this, dir_.path());
    const std::string corrupt = qbtest::readFile(dbFile(dir_.path()));
    ASSERT_GT(corrupt.size(), 100000u);
    KTRef<KTVFSFSDB> db;
    ASSERT_EQ(open(dir_.path(), &db), 0);
    finishJobs();
    LogCapture log(ZRLOG_INFO);

    HeldConnection holder(db.get());
    ASSERT_NE(holder.conn, nullptr);

    EXPECT_EQ(db->dbExecute("scan", "SELECT count(*), sum(length(f_path)) FROM vfs_files", true),
              -1);
    EXPECT_TRUE(db->TEST_rebuildPending());
    auto taker = std::async(std::launch::async, [&] {
        KTVFSFSDBConn conn(db.get(), "taker");
        return conn.get() != nullptr;
    });
    log.waitFor("taker: Waiting for rebuild...");
    EXPECT_NE(qbtest::readFile(dbFile(dir_.path())).size(), 0u);
    struct stat st;
    EXPECT_NE(stat((dbFile(dir_.path()) + "_bad").c_str(), &st), 0);
    holder.release();
    EXPECT_TRUE(taker.get());
    finishJobs();  // the rebuilt catalogue's data migration, which logs too
    EXPECT_TRUE(log.seen("taker: Doing delayed rebuild now..."));
    EXPECT_FALSE(db->TEST_rebuildPending());
    EXPECT_TRUE(qbtest::readFile(dbFile(dir_.path()) + "_bad") == corrupt)
        << "the old file is kept as it was, not replaced by a second rebuild";
    EXPECT_EQ(db->dbExecute("t", "INSERT INTO vfs_property VALUES ('a', 'b', 'kept')", true), 0);
    EXPECT_EQ(
        qbtest::queryOne(db.get(), "SELECT pr_value FROM vfs_property WHERE pr_fileid=?", "a"),
        "kept");
    db.reset();
    std::string d = dump({dir_.path()})[0];
    EXPECT_NE(d.find("integrity ok"), std::string::npos) << d;
    EXPECT_EQ(d.find("file ("), std::string::npos) << d;
    EXPECT_NE(d.find("prop ('a', 'b', 'kept')"), std::string::npos) << d;
}

TEST_F(KTVFSFSDBTest, ShutdownWaitsForTheHolderWhoseReturnCloses) {
    KTRef<KTVFSFSDB> db;
    ASSERT_EQ(open(dir_.path(), &db), 0);
    finishJobs();
    LogCapture log(ZRLOG_VERBOSE3);
    HeldConnection holder(db.get());
    sqlite3* conn = holder.conn;
    ASSERT_NE(conn, nullptr);
    auto shutdown = std::async(std::launch::async, [&] { db->dbCloseAll(); });
    log.waitFor("connections still in use");
    holder.release();
    shutdown.get();
    EXPECT_TRUE(log.seen("holder:  -- Asked to destroy this connection"));
    EXPECT_EQ(db->TEST_slotsInUse(), 0);
    // A closed pool stays closed; handing back what the shutdown already closed does nothing.
    EXPECT_EQ(db->dbGetConn_("late"), nullptr);
    EXPECT_EQ(db->dbExecute("late", "SELECT 1", true), -10);
    db->dbReleaseConn_(conn, "stale");
}

// The shared folder deleted and put back from a copy while the catalogue runs: the next write
// goes into the file now at the path, not into the removed one the connections had open.
TEST_F(KTVFSFSDBTest, ReplacedFileIsReopenedAndTakesLaterWrites) {
    const std::string share = base("share"), copy = dir_ / "copy";
    KTRef<KTVFSFSDB> db;
    ASSERT_EQ(open(share, &db, 0, 0), 0);
    finishJobs();
    auto write = [&](const char* id) {
        const std::string sql =
            std::string("INSERT INTO vfs_property VALUES ('") + id + "', 'description', 'kept')";
        return db->dbExecute("t", sql.c_str(), true);
    };
    auto has = [&](const char* id) {
        return qbtest::queryOne(db.get(), "SELECT pr_value FROM vfs_property WHERE pr_fileid=?",
                                id) == "kept";
    };
    ASSERT_EQ(write("before"), 0);
    // A copy of the running catalogue takes its write-ahead log along.
    std::filesystem::copy(share, copy, std::filesystem::copy_options::recursive);
    std::filesystem::remove_all(share);
    std::filesystem::copy(copy, share, std::filesystem::copy_options::recursive);
    LogCapture log(ZRLOG_INFO);
    ASSERT_EQ(write("after"), 0);
    EXPECT_TRUE(log.seen("Database file replaced, reopening"));
    EXPECT_TRUE(has("before"));
    EXPECT_TRUE(has("after"));
    ASSERT_EQ(write("later"), 0);
    db.reset();
    const std::string d = dump({share})[0];
    for (const char* id : {"before", "after", "later"})
        EXPECT_TRUE(::has(d, std::string("prop ('") + id + "', 'description', 'kept')")) << d;
    EXPECT_TRUE(::has(d, "integrity ok")) << d;
}

}  // namespace

// ---- The write gate ----

// Until `done` holds, or a minute passes (a loaded machine is slow, a hang is a failure).
bool within(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::yield();
    }
    return true;
}

// A writer's transaction held open on another thread: BEGIN IMMEDIATE, one row, then the end the
// test asks for.
struct OpenWrite {
    OpenWrite(KTVFSFSDB* db, const std::string& id) {
        std::promise<void> begun;
        thread = std::thread([this, db, id, &begun] {
            KTVFSFSDBConn c(db, "gate-holder");
            EXPECT_EQ(db->dbExecConn_("gate-holder", "BEGIN IMMEDIATE", true, c.get()), 0);
            EXPECT_EQ(
                db->dbExecConn_("gate-holder",
                                ("INSERT INTO vfs_files (f_fileid, f_type, f_path) VALUES ('" + id +
                                 "', 0, '" + id + "')")
                                    .c_str(),
                                true, c.get()),
                0);
            begun.set_value();
            std::string end = ending.get_future().get();
            // Raw: a transaction ended outside dbExecConn_, as a failed statement ends one.
            if (end == "raw")
                EXPECT_EQ(sqlite3_exec(c.get(), "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
            else
                EXPECT_EQ(db->dbExecConn_("gate-holder", end.c_str(), true, c.get()), 0);
        });
        begun.get_future().wait();
    }
    void end(const std::string& how) {
        ending.set_value(how);
        thread.join();
    }
    std::promise<std::string> ending;
    std::thread thread;
};

std::string rowCount(KTVFSFSDB* db, const std::string& like) {
    return qbtest::queryOne(db, "SELECT count(*) FROM vfs_files WHERE f_fileid LIKE ?", like);
}

// A lookup's write in a no-wait hold (a purge, a new row) runs on the event loop: while another
// writer holds the file it fails at once instead of waiting in line for the gate, and its reader
// keeps failing at once afterwards; once the file is free it writes.
TEST_F(KTVFSFSDBTest, ANoWaitHoldsWriteFailsAtOnceWhileTheFileIsHeld) {
    KTRef<KTVFSFSDB> db;
    ASSERT_EQ(open(base("nowait"), &db), 0);
    finishJobs();
    // Each attempt on a thread of its own, so that a wait shows as a time-out, not a hang.
    auto attempt = [&db] {
        return std::async(std::launch::async, [&db] {
            if (db->beginNoWaitReads() != 0) return std::string("no hold");
            sqlite3* conn = db->dbGetConn_("nowait");
            std::string outcome =
                db->dbExecConn_("nowait", "BEGIN IMMEDIATE", false, conn) == 0 ? "begun" : "busy";
            if (outcome == "begun") db->dbExecConn_("nowait", "ROLLBACK", false, conn);
            sqlite3_stmt* stmt = nullptr;
            sqlite3_prepare_v2(conn, "PRAGMA busy_timeout", -1, &stmt, nullptr);
            if (sqlite3_step(stmt) == SQLITE_ROW)
                outcome += " " + std::to_string(sqlite3_column_int(stmt, 0));
            sqlite3_finalize(stmt);
            db->dbReleaseConn_(conn, "nowait");
            db->endNoWaitReads();
            return outcome;
        });
    };
    {
        OpenWrite holder(db.get(), "held");
        for (int i = 0; i < 2; ++i) {
            std::future<std::string> held = attempt();
            ASSERT_EQ(held.wait_for(std::chrono::seconds(20)), std::future_status::ready)
                << "the event loop's write waited for the holder";
            EXPECT_EQ(held.get(), "busy 0");
        }
        holder.end("COMMIT");
    }
    EXPECT_EQ(attempt().get(), "begun 0");
}

// Uploads that come while a writer (a media task's stamp, a scan batch) holds the file wait in
// line at the gate, not in SQLite's sleeps, and begin in the order they came once it ends; every
// one commits, however the holder's transaction ended.
TEST_F(KTVFSFSDBTest, WritersWaitInLineAtTheGateAndAllCommit) {
    struct Case {
        const char* end;
        const char* holderRows;  // the holder's row kept: "1" or "0"
    };
    const Case cases[] = {{"COMMIT", "1"}, {"ROLLBACK", "0"}, {"raw", "1"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.end);
        const std::string folder = base(std::string("gate-") + c.end);
        KTRef<KTVFSFSDB> db;
        ASSERT_EQ(open(folder, &db), 0);
        finishJobs();
        const uint64_t waitsBefore = db->TEST_gateWaits();
        OpenWrite holder(db.get(), "held");
        constexpr int kUploads = 4;
        std::vector<std::future<std::string>> uploads;
        for (int i = 0; i < kUploads; ++i) {
            const std::string name = "photo" + std::to_string(i) + ".jpg";
            uploads.push_back(std::async(std::launch::async, [&db, name] {
                KTRef<KTMap> p(KTMap__new(nullptr, 16, 16, nullptr));
                p->setStringAtKey("mimetype", "image/jpeg", 0);
                KTRef<IKTMetadataFile> made;
                EXPECT_EQ(db->createObject(nullptr, nullptr, name.c_str(), KTVFS_TYPE_FILE, 0,
                                           p.get(), made.put()),
                          0);
                return made ? std::string(made->getID()) : std::string();
            }));
            // One at a time, so that the line has a known order.
            ASSERT_TRUE(within([&] { return db->TEST_gateWaiting() == i + 1; }))
                << db->TEST_gateWaiting() << " waiting for upload " << i;
        }
        holder.end(c.end);
        std::vector<std::string> ids;
        for (auto& u : uploads) {
            ASSERT_EQ(u.wait_for(std::chrono::seconds(60)), std::future_status::ready);
            ids.push_back(u.get());
        }
        EXPECT_EQ(db->TEST_gateWaiting(), 0);
        EXPECT_EQ(db->TEST_gateTimeouts(), 0u);
        EXPECT_GE(db->TEST_gateWaits() - waitsBefore, uint64_t(kUploads));
        EXPECT_EQ(rowCount(db.get(), "held"), c.holderRows);
        // Committed in the order they came: their rows were inserted one after another.
        std::string previous = "0";
        for (const std::string& id : ids) {
            ASSERT_FALSE(id.empty());
            const std::string rowid =
                qbtest::queryOne(db.get(), "SELECT rowid FROM vfs_files WHERE f_fileid=?", id);
            EXPECT_GT(std::stoll(rowid), std::stoll(previous)) << id;
            previous = rowid;
        }
    }
}

// Writers that come while an earlier commit is made and its log synced share the next commit
// and sync: every write is in, with fewer commits than writes, and the log stays within its
// checkpoints.
TEST_F(KTVFSFSDBTest, CommitsThatComeDuringASyncShareTheNextOne) {
    KTRef<KTVFSFSDB> db;
    ASSERT_EQ(open(dir_.path(), &db), 0);
    finishJobs();
    constexpr int kWriters = 8;
    constexpr int kEach = 25;
    const uint64_t commitsBefore = db->TEST_commits();
    const uint64_t syncsBefore = db->TEST_logSyncs();
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&db, w] {
            for (int i = 0; i < kEach; ++i) {
                const std::string name = "w" + std::to_string(w) + "-" + std::to_string(i);
                KTRef<IKTMetadataFile> made;
                EXPECT_EQ(db->createObject(nullptr, nullptr, name.c_str(), KTVFS_TYPE_FILE, 0,
                                           nullptr, made.put()),
                          0)
                    << name;
            }
        });
    }
    for (std::thread& t : writers) t.join();
    EXPECT_EQ(
        qbtest::queryOne(db.get(), "SELECT count(*) FROM vfs_files WHERE f_name LIKE ?", "w%"),
        std::to_string(kWriters * kEach));
    // Writes that came while a commit was made joined the next one: fewer commits than writes,
    // and no more syncs than commits.
    const uint64_t commits = db->TEST_commits() - commitsBefore;
    const uint64_t syncs = db->TEST_logSyncs() - syncsBefore;
    EXPECT_GT(commits, 0u);
    EXPECT_LT(commits, uint64_t(kWriters * kEach)) << "every write committed alone";
    EXPECT_GT(syncs, 0u);
    EXPECT_LE(syncs, commits);
    // The log still starts over after its checkpoints: it never held much more than the
    // checkpoint's threshold of frames (1,000 by default) at once.
    struct stat log {};
    ASSERT_EQ(stat((dir_.path() + "/.xjdata/xjdb-wal").c_str(), &log), 0);
    EXPECT_LT(log.st_size, 2 * 1000 * (4096 + 24)) << "the log grew without bound";
}

// A reader whose read transaction turns into a write while the gate is held is refused at once
// by SQLite (it never waits on the gate), and the writers in line still commit; one that turns
// into a write while the gate is free writes, and the next gated writer waits for its commit.
TEST_F(KTVFSFSDBTest, ReaderThatStartsWritingNeverDeadlocksWithTheGate) {
    KTRef<KTVFSFSDB> db;
    ASSERT_EQ(open(dir_.path(), &db), 0);
    finishJobs();
    const char* kUpgrade =
        "INSERT INTO vfs_files (f_fileid, f_type, f_path) VALUES ('upgraded', 0, 'upgraded')";
    // A reader on a connection of its own, its snapshot taken before the holder writes.
    sqlite3* reader = nullptr;
    ASSERT_EQ(db->dbOpenStandalone(&reader), 0);
    ASSERT_EQ(db->dbExecConn_("reader", "BEGIN", true, reader), 0);
    ASSERT_EQ(db->dbExecConn_("reader", "SELECT count(*) FROM vfs_files", true, reader), 0);
    {
        OpenWrite holder(db.get(), "held");
        auto waiter = std::async(std::launch::async, [&] {
            KTVFSFSDBConn c(db.get(), "gate-waiter");
            if (db->dbExecConn_("gate-waiter", "BEGIN IMMEDIATE", true, c.get()) != 0) return -1;
            db->dbExecConn_("gate-waiter",
                            "INSERT INTO vfs_files (f_fileid, f_type, f_path) "
                            "VALUES ('waited', 0, 'waited')",
                            true, c.get());
            return db->dbExecConn_("gate-waiter", "COMMIT", true, c.get());
        });
        ASSERT_TRUE(within([&] { return db->TEST_gateWaiting() == 1; }));
        auto upgrade = std::async(std::launch::async, [&] {
            return sqlite3_exec(reader, kUpgrade, nullptr, nullptr, nullptr);
        });
        ASSERT_EQ(upgrade.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        EXPECT_EQ(upgrade.get() & 0xff, SQLITE_BUSY);
        EXPECT_EQ(db->dbExecConn_("reader", "ROLLBACK", true, reader), 0);
        holder.end("COMMIT");
        ASSERT_EQ(waiter.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        EXPECT_EQ(waiter.get(), 0);
    }
    // The gate free: the reader's write takes the file, and a gated writer waits for its commit.
    ASSERT_EQ(db->dbExecConn_("reader", "BEGIN", true, reader), 0);
    ASSERT_EQ(db->dbExecConn_("reader", "SELECT count(*) FROM vfs_files", true, reader), 0);
    ASSERT_EQ(sqlite3_exec(reader, kUpgrade, nullptr, nullptr, nullptr), SQLITE_OK);
    auto writer = std::async(std::launch::async, [&] {
        KTVFSFSDBConn c(db.get(), "gated");
        if (db->dbExecConn_("gated", "BEGIN IMMEDIATE", true, c.get()) != 0) return -1;
        return db->dbExecConn_("gated", "COMMIT", true, c.get());
    });
    EXPECT_EQ(db->dbExecConn_("reader", "COMMIT", true, reader), 0);
    ASSERT_EQ(writer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(writer.get(), 0);
    sqlite3_close(reader);
    EXPECT_EQ(rowCount(db.get(), "upgraded"), "1");
    EXPECT_EQ(rowCount(db.get(), "waited"), "1");
    EXPECT_EQ(rowCount(db.get(), "held"), "1");
    EXPECT_EQ(db->TEST_gateTimeouts(), 0u);
}

// ---- Batches of writes ----

namespace {

// A disk that fills up at SQLite's file layer, on the test's word: the default file system
// with every call passed through, except that writes of a commit's last frame to a write-ahead
// log fail as a full disk fails them, for the commits the test picks (counted from 1 as they
// reach the disk). Installed as the default for the connections opened while it lives.
class FullDisk {
  public:
    FullDisk() {
        real_ = sqlite3_vfs_find(nullptr);
        vfs_ = *real_;
        vfs_.zName = "qbtest-fulldisk";
        vfs_.szOsFile = int(sizeof(File)) + real_->szOsFile;
        vfs_.pAppData = this;
        vfs_.xOpen = open;
        EXPECT_EQ(sqlite3_vfs_register(&vfs_, 1), SQLITE_OK);
    }
    ~FullDisk() { sqlite3_vfs_unregister(&vfs_); }
    // Commits whose number `fails` says yes to fail; the count starts again.
    void failCommits(std::function<bool(int)> fails) {
        std::lock_guard<std::mutex> held(lock_);
        fails_ = std::move(fails);
        commits_ = 0;
    }
    int failed() {
        std::lock_guard<std::mutex> held(lock_);
        return failed_;
    }

  private:
    struct File {
        sqlite3_file base;
        sqlite3_file* real;
        FullDisk* disk;
        bool log;
    };
    static sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }
    // A frame's header is written alone; a commit's last frame names the database's size.
    bool failWrite(const void* data, int amount) {
        if (amount != 24) return false;
        const auto* header = static_cast<const unsigned char*>(data);
        if ((header[4] | header[5] | header[6] | header[7]) == 0) return false;
        std::lock_guard<std::mutex> held(lock_);
        if (!fails_ || !fails_(++commits_)) return false;
        ++failed_;
        return true;
    }
    static int open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags,
                    int* outFlags) {
        auto* disk = static_cast<FullDisk*>(vfs->pAppData);
        auto* f = reinterpret_cast<File*>(file);
        f->base.pMethods = nullptr;
        f->real = reinterpret_cast<sqlite3_file*>(f + 1);
        f->disk = disk;
        f->log = (flags & SQLITE_OPEN_WAL) != 0;
        const int rc = disk->real_->xOpen(disk->real_, name, f->real, flags, outFlags);
        if (rc == SQLITE_OK && f->real->pMethods) f->base.pMethods = &kMethods;
        return rc;
    }
    static const sqlite3_io_methods kMethods;
    sqlite3_vfs* real_ = nullptr;
    sqlite3_vfs vfs_{};
    std::mutex lock_;
    std::function<bool(int)> fails_;
    int commits_ = 0;
    int failed_ = 0;
};

const sqlite3_io_methods FullDisk::kMethods = {
    3,
    [](sqlite3_file* f) {
        const int rc = real(f)->pMethods->xClose(real(f));
        f->pMethods = nullptr;
        return rc;
    },
    [](sqlite3_file* f, void* data, int amount, sqlite3_int64 at) {
        return real(f)->pMethods->xRead(real(f), data, amount, at);
    },
    [](sqlite3_file* f, const void* data, int amount, sqlite3_int64 at) {
        auto* file = reinterpret_cast<File*>(f);
        if (file->log && file->disk->failWrite(data, amount)) return SQLITE_FULL;
        return real(f)->pMethods->xWrite(real(f), data, amount, at);
    },
    [](sqlite3_file* f, sqlite3_int64 size) { return real(f)->pMethods->xTruncate(real(f), size); },
    [](sqlite3_file* f, int flags) { return real(f)->pMethods->xSync(real(f), flags); },
    [](sqlite3_file* f, sqlite3_int64* size) {
        return real(f)->pMethods->xFileSize(real(f), size);
    },
    [](sqlite3_file* f, int lock) { return real(f)->pMethods->xLock(real(f), lock); },
    [](sqlite3_file* f, int lock) { return real(f)->pMethods->xUnlock(real(f), lock); },
    [](sqlite3_file* f, int* out) { return real(f)->pMethods->xCheckReservedLock(real(f), out); },
    [](sqlite3_file* f, int op, void* arg) {
        return real(f)->pMethods->xFileControl(real(f), op, arg);
    },
    [](sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); },
    [](sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); },
    [](sqlite3_file* f, int region, int size, int extend, void volatile** out) {
        return real(f)->pMethods->xShmMap(real(f), region, size, extend, out);
    },
    [](sqlite3_file* f, int offset, int n, int flags) {
        return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
    },
    [](sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); },
    [](sqlite3_file* f, int remove) { return real(f)->pMethods->xShmUnmap(real(f), remove); },
    [](sqlite3_file* f, sqlite3_int64 at, int amount, void** out) {
        return real(f)->pMethods->xFetch(real(f), at, amount, out);
    },
    [](sqlite3_file* f, sqlite3_int64 at, void* page) {
        return real(f)->pMethods->xUnfetch(real(f), at, page);
    },
};

// A row of its own written in one write scope on another thread, begun once the gate is free.
// `failing` adds a statement that fails (a second row with the same id) and rolls the scope's
// part back. The scope's commit result.
std::future<int> writeRow(KTVFSFSDB* db, const std::string& id, bool failing) {
    return std::async(std::launch::async, [db, id, failing] {
        KTVFSFSDBWrite txn(db, "batch-writer");
        const std::string insert = "INSERT INTO vfs_files (f_fileid, f_type, f_path) VALUES ('" +
                                   id + "', 0, '" + id + "')";
        if (db->dbExecConn_("batch-writer", insert.c_str(), true, txn.get()) != 0) return -100;
        if (failing) {
            if (db->dbExecConn_("batch-writer", insert.c_str(), false, txn.get()) == 0) return -101;
            txn.rollback();
            return -1;
        }
        return txn.commit();
    });
}

}  // namespace

// Writers that come while another connection writes wait in line and then make one batch: one
// commit for all of them, each writer's part its own (one whose statement failed rolls back its
// part alone, and only it is told), and every kept row is in the file when it is opened again.
TEST_F(KTVFSFSDBTest, OneWritersFailedPartLeavesTheOthersRowsInTheBatch) {
    const std::string folder = base("parts");
    {
        KTRef<KTVFSFSDB> db;
        ASSERT_EQ(open(folder, &db), 0);
        finishJobs();
        OpenWrite holder(db.get(), "held");
        const uint64_t commitsBefore = db->TEST_commits();
        constexpr int kWriters = 5;
        constexpr int kFailing = 2;
        std::vector<std::future<int>> writers;
        for (int i = 0; i < kWriters; ++i) {
            writers.push_back(writeRow(db.get(), "part" + std::to_string(i), i == kFailing));
            ASSERT_TRUE(within([&] { return db->TEST_gateWaiting() == i + 1; }));
        }
        holder.end("COMMIT");
        for (int i = 0; i < kWriters; ++i) {
            ASSERT_EQ(writers[i].wait_for(std::chrono::seconds(60)), std::future_status::ready);
            EXPECT_EQ(writers[i].get(), i == kFailing ? -1 : 0) << i;
        }
        // The holder's commit and the batch's.
        EXPECT_EQ(db->TEST_commits() - commitsBefore, 2u);
        EXPECT_EQ(db->TEST_gateTimeouts(), 0u);
    }
    KTRef<KTVFSFSDB> again;
    ASSERT_EQ(open(folder, &again), 0);
    finishJobs();
    EXPECT_EQ(rowCount(again.get(), "held"), "1");
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(rowCount(again.get(), "part" + std::to_string(i)), i == 2 ? "0" : "1") << i;
}

// A commit that cannot reach the disk fails every writer whose part it held, and none of their
// rows is in the file opened again; the next batch commits as before.
TEST_F(KTVFSFSDBTest, AFailedCommitFailsEveryWriterOfItsBatch) {
    const std::string folder = base("full");
    FullDisk disk;
    std::vector<std::string> names;
    {
        KTRef<KTVFSFSDB> db;
        ASSERT_EQ(open(folder, &db), 0);
        finishJobs();
        constexpr int kUploads = 4;
        std::vector<std::future<int>> uploads;
        {
            OpenWrite holder(db.get(), "held");
            for (int i = 0; i < kUploads; ++i) {
                names.push_back("lost" + std::to_string(i) + ".jpg");
                uploads.push_back(std::async(std::launch::async, [&db, name = names.back()] {
                    KTRef<IKTMetadataFile> made;
                    return db->createObject(nullptr, nullptr, name.c_str(), KTVFS_TYPE_FILE, 0,
                                            nullptr, made.put());
                }));
                ASSERT_TRUE(within([&] { return db->TEST_gateWaiting() == i + 1; }));
            }
            // The holder commits; the one commit after it, the batch's, fails.
            disk.failCommits([](int n) { return n == 2; });
            holder.end("COMMIT");
        }
        for (auto& u : uploads) {
            ASSERT_EQ(u.wait_for(std::chrono::seconds(60)), std::future_status::ready);
            EXPECT_NE(u.get(), 0);
        }
        EXPECT_EQ(disk.failed(), 1);
        KTRef<IKTMetadataFile> later;
        EXPECT_EQ(db->createObject(nullptr, nullptr, "later.jpg", KTVFS_TYPE_FILE, 0, nullptr,
                                   later.put()),
                  0);
    }
    KTRef<KTVFSFSDB> again;
    ASSERT_EQ(open(folder, &again), 0);
    finishJobs();
    for (const std::string& name : names) {
        EXPECT_EQ(
            qbtest::queryOne(again.get(), "SELECT count(*) FROM vfs_files WHERE f_name=?", name),
            "0")
            << name;
    }
    EXPECT_EQ(
        qbtest::queryOne(again.get(), "SELECT count(*) FROM vfs_files WHERE f_name=?", "later.jpg"),
        "1");
}

// Many writers at once, every third commit failing on a full disk: each writer told its file was
// made finds it in the file opened again, none told it failed does, and the writes took fewer
// commits than there were writes.
TEST_F(KTVFSFSDBTest, EveryWriterIsToldWhatItsBatchKept) {
    const std::string folder = base("many");
    FullDisk disk;
    constexpr int kWriters = 8;
    constexpr int kEach = 20;
    struct Outcome {
        std::string name;
        int rc = -1;
    };
    std::vector<Outcome> outcomes(kWriters * kEach);
    uint64_t commits = 0;
    {
        KTRef<KTVFSFSDB> db;
        ASSERT_EQ(open(folder, &db), 0);
        finishJobs();
        const uint64_t commitsBefore = db->TEST_commits();
        disk.failCommits([](int n) { return n % 3 == 0; });
        std::vector<std::thread> writers;
        for (int w = 0; w < kWriters; ++w) {
            writers.emplace_back([&, w] {
                for (int i = 0; i < kEach; ++i) {
                    Outcome& outcome = outcomes[w * kEach + i];
                    outcome.name = "w" + std::to_string(w) + "-" + std::to_string(i);
                    KTRef<IKTMetadataFile> made;
                    outcome.rc = db->createObject(nullptr, nullptr, outcome.name.c_str(),
                                                  KTVFS_TYPE_FILE, 0, nullptr, made.put());
                }
            });
        }
        for (std::thread& t : writers) t.join();
        disk.failCommits(nullptr);
        commits = db->TEST_commits() - commitsBefore;
    }
    KTRef<KTVFSFSDB> again;
    ASSERT_EQ(open(folder, &again), 0);
    finishJobs();
    int done = 0, failed = 0;
    for (const Outcome& outcome : outcomes) {
        const std::string rows = qbtest::queryOne(
            again.get(), "SELECT count(*) FROM vfs_files WHERE f_name=?", outcome.name);
        EXPECT_EQ(rows, outcome.rc == 0 ? "1" : "0") << outcome.name << " told " << outcome.rc;
        (outcome.rc == 0 ? done : failed)++;
    }
    EXPECT_GT(done, 0);
    EXPECT_GT(failed, 0);
    EXPECT_GT(disk.failed(), 0);
    EXPECT_LT(commits, uint64_t(done)) << "every write committed alone";
}
