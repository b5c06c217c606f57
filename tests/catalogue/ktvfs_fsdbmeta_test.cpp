/*
 * Checks the catalogue's metadata records from several sides: how a path becomes an id, how a row
 * copied from SQLite answers, and how records are created, changed, committed, killed mid-write
 * and sent over RPC. The id tests call plain functions and need no database. The record tests
 * share a fixture that opens a fresh catalogue in a temporary folder, and most of them create
 * files on disk, make a record from the path, change it, call commitChanges and then read the
 * columns back with plain SQL, so the record's own cache can't hide a wrong row. Events and media
 * work are collected as text lines and compared whole. Where a format matters, Python scripts
 * recompute or decode it independently.
 */
#include "catalogue/ktvfs_fsdbmeta.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "catalogue/ktvfs_fsdb.h"
#include "core/ktiter.h"
#include "core/ktmap.h"
#include "core/ktpktmessage.h"
#include "core/ktrpcserver.h"
#include "runtime/zrcodec.h"
#include "runtime/zrlog.h"
#include "runtime/zrthreadpool.h"
#include "tests/catalogue/catalogue_testutil.h"
#include "tests/support/nethelp.h"
#include "tests/support/testutil.h"

namespace {

// Turns a path into its id with buffers of full size and expects success. The flags value 1 asks
// for ASCII lower-casing; start, when given, is the id to continue from in place of the root's.
std::string metaIdOf(const std::string& path, unsigned flags = 0, const char* start = nullptr) {
    char id[KTVFSFSDB_ID_SIZE];
    char scratch[KTVFSFSDB_CNAME_SIZE];
    EXPECT_EQ(KTVFSFSDBMetadata__getIDFromPath(path.c_str(), start, flags, id, sizeof id, scratch,
                                               sizeof scratch),
              0);
    return id;
}

TEST(KTVFSFSDBIdTest, KnownIdsAndEquivalentForms) {
    // Ids of this kind have 27 characters: a SHA-1 digest is 20 bytes, which base64 writes as 28
    // characters, the last of them a padding sign that is dropped.
    const std::string abc = "3iDEIT5ni1m9RVMDuTjlO7bFdN8";
    for (unsigned flags : {0u, 1u}) {
        EXPECT_EQ(metaIdOf("abc", flags), abc);
        EXPECT_EQ(metaIdOf("abc/abc", flags), "RxI1X6eaXQaHBxvSgY_otgZ4Bdk");
        // Empty components and "." add nothing to the walk, so leading, doubled and trailing
        // slashes all lead to the one id.
        for (const char* same : {"./abc", "/abc/", "abc//", "abc/.", "//./abc/./"}) {
            EXPECT_EQ(metaIdOf(same, flags), abc) << same;
        }
        // With no component left to hash, the walk ends where it began, at the root's id "0".
        for (const char* root : {"", "/", "///", ".", "./."}) EXPECT_EQ(metaIdOf(root, flags), "0");
    }
    // An origin's id is "o." followed by 27 characters, so it can't be equal to a path's id, which
    // has no dot in it.
    char origin[256];
    ASSERT_EQ(KTVFSFSDBMetadata__makeOriginID("abc", origin, sizeof origin), 0);
    EXPECT_STREQ(origin, "o.qZk_NkcGgWq6PiVxeFDCbJzQ2J0");
}

// Pins the limits of the walk: which bytes are lower-cased, how much of a component counts, what
// ".." means, and how a start id replaces the root.
TEST(KTVFSFSDBIdTest, CaseLengthDotsAndStartObject) {
    EXPECT_EQ(metaIdOf("ABC", 1), metaIdOf("abc", 1));
    // Without the flag, names that differ only in case are different objects, as they are on a
    // case-sensitive file system.
    EXPECT_NE(metaIdOf("ABC", 0), metaIdOf("abc", 0));
    // Bytes above 0x7F are never touched by lower-casing.
    EXPECT_EQ(metaIdOf("\xc3\x84rger", 1), metaIdOf("\xc3\x84rger", 0));
    // Only A to Z change: the two bytes of the umlaut stay as they are while "RGER" becomes
    // "rger". Lower-casing the umlaut as well would give a different id.
    EXPECT_EQ(metaIdOf("\xc3\x84RGER", 1), metaIdOf("\xc3\x84rger", 0));
    std::string long400(400, 'q');
    // A component counts up to its 383rd byte, so 400 and 383 letters give one id. The next check
    // shows that byte 383 itself still counts, since 382 letters give another.
    EXPECT_EQ(metaIdOf(long400), metaIdOf(long400.substr(0, 383)));
    EXPECT_NE(metaIdOf(long400.substr(0, 383)), metaIdOf(long400.substr(0, 382)));
    // The walk doesn't resolve "..": it is hashed like an ordinary name, so "a/../b" has three
    // levels and differs from "b".
    EXPECT_NE(metaIdOf("a/../b"), metaIdOf("b"));
    std::string x = metaIdOf("x");
    // The id of "x" stands in for the whole path before "c". An empty path on a start id gives
    // that id back unchanged.
    EXPECT_EQ(metaIdOf("c", 0, x.c_str()), metaIdOf("x/c"));
    EXPECT_EQ(metaIdOf("", 0, x.c_str()), x);
}

// A listing makes an entry's id from its folder's id and its own name: the same id as from its
// whole path, for every form of path, with and without lower-casing.
TEST(KTVFSFSDBIdTest, IdOnItsFolderIdIsTheIdOfThePath) {
    const std::string long400(400, 'q');
    // The entries cover each rule of the walk at the point of the cut: an empty or "." part on
    // either side, "..", a name with a leading dot, upper case, and a name beyond 383 bytes both
    // as entry and as folder. Each one needs a slash, because the loop cuts there.
    const std::string paths[] = {
        "x/c",
        "Music/Artist/01 Track.MP3",
        "a//b",
        "./a/./b",
        "a/b/.",
        "a/..",
        "a/.xj.name",
        "\xc3\x84RGER/\xc3\x9c"
        "ber",
        "d/" + long400,
        long400 + "/e",
    };
    for (unsigned flags : {0u, 1u}) {
        for (const std::string& path : paths) {
            // The cut is at the last slash, whatever stands around it. "a//b" gives the folder
            // "a/" and the name "b"; "a/b/." gives the folder "a/b" and the name ".", which adds
            // nothing, so the folder's id is already the answer.
            const size_t slash = path.rfind('/');
            const std::string folder = metaIdOf(path.substr(0, slash), flags);
            EXPECT_EQ(metaIdOf(path.substr(slash + 1), flags, folder.c_str()),
                      metaIdOf(path, flags))
                << path << " flags " << flags;
        }
    }
}

TEST(KTVFSFSDBIdTest, CutOutputAndSmallScratch) {
    // Ten bytes hold nine characters and the terminator. A short output buffer cuts the id and the
    // call still answers 0, so a caller that needs a whole id has to bring KTVFSFSDB_ID_SIZE
    // bytes.
    char id[10];
    char scratch[KTVFSFSDB_CNAME_SIZE];
    ASSERT_EQ(
        KTVFSFSDBMetadata__getIDFromPath("abc", nullptr, 0, id, sizeof id, scratch, sizeof scratch),
        0);
    EXPECT_STREQ(id, "3iDEIT5ni");
    // The scratch buffer is treated more strictly than the output: twelve bytes are refused with
    // -12 although "abc" would fit, and the output is left as an empty string.
    char small[12];
    char full[KTVFSFSDB_ID_SIZE];
    EXPECT_EQ(
        KTVFSFSDBMetadata__getIDFromPath("abc", nullptr, 0, full, sizeof full, small, sizeof small),
        -12);
    EXPECT_STREQ(full, "");
    // A null path is an error, -6, unlike an empty path, which names the root.
    EXPECT_EQ(KTVFSFSDBMetadata__getIDFromPath(nullptr, nullptr, 0, full, sizeof full, scratch,
                                               sizeof scratch),
              -6);
}

// Ids recomputed by python's hashlib and base64 from their own walk of each path.
TEST(KTVFSFSDBIdTest, IdsMatchIndependentReference) {
    // The umlaut's literal is split because a hex escape takes in all hex digits that follow, and
    // the "b" and "e" of the next letters are such digits.
    std::vector<std::string> paths = {
        "Music/Artist/Album/01 Track.mp3",
        "./Photos//2024/./IMG_0001.JPG",
        "Dokumente/\xc3\x9c"
        "bersicht \xe2\x82\xac.pdf",
        "/a//b/.",
        std::string("deep/") + std::string(500, 'z') + "/f",
        "a/../b",
        "Name With Spaces/ and:colons;[brackets]",
    };
    std::string input;
    // Each path ends in a newline, which is why the script drops the last, empty piece of its
    // split. A path with a newline in it would break this framing.
    for (const auto& p : paths) input += p + "\n";
    // Each step hashes "FILE:[0][", the id so far, "]" and the component. For "a/b" that is SHA-1
    // of "FILE:[0][0]a", whose text A then goes into "FILE:[0][A]b". The base64 alphabet puts "_"
    // for "+" and "-" for "/", the reverse of the usual URL form, so a standard URL-safe encoder
    // would give other ids.
    auto expected = qbtest::runPython(
        "import sys,hashlib,base64\n"
        "def h(p,c):\n"
        "  d=hashlib.sha1(b'FILE:[0]['+p+b']'+c).digest()\n"
        "  return base64.b64encode(d,b'_-').rstrip(b'=')\n"
        "def ident(path,lower):\n"
        "  cur=b'0'\n"
        "  for c in path.split(b'/'):\n"
        "    if c in (b'',b'.'): continue\n"
        "    c=c[:383]\n"
        "    if lower: c=bytes(b+32 if 65<=b<=90 else b for b in c)\n"
        "    cur=h(cur,c)\n"
        "  return cur.decode()\n"
        "for l in sys.stdin.buffer.read().split(b'\\n')[:-1]:\n"
        "  print(ident(l,False), ident(l,True))\n",
        input);
    // Must stop the test here on a mismatch, since the loop indexes the output lines by path
    // number.
    ASSERT_EQ(expected.size(), paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
        // Joined by a space to match the script's line, which prints the plain id and then the
        // lower-cased one.
        EXPECT_EQ(metaIdOf(paths[i], 0) + " " + metaIdOf(paths[i], 1), expected[i]) << paths[i];
    }
}

TEST(KTVFSFSDBIdTest, RandomIdsAndResourceKinds) {
    std::set<std::string> seen;
    for (int i = 0; i < 4; ++i) {
        char id[KTVFSFSDB_ID_SIZE];
        ASSERT_EQ(KTVFSFSDBMetadata__makeRandomID(id, sizeof id), 0);
        // 22 characters are what 16 bytes take in unpadded base64: 128 bits at 6 bits each,
        // rounded up. The length tells a random id from a path's id of 27.
        ASSERT_EQ(strlen(id), 22u);
        EXPECT_EQ(strspn(id, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-"),
                  22u);
        seen.insert(id);
    }
    // The set drops duplicates, so four entries mean four different ids.
    EXPECT_EQ(seen.size(), 4u);
    // One byte short, as the terminator needs the 23rd. A random id is refused rather than cut, in
    // contrast to an id made from a path.
    char tiny[22];
    EXPECT_EQ(KTVFSFSDBMetadata__makeRandomID(tiny, sizeof tiny), -12);

    // The kind follows from the upper-case prefix including its hyphen: "XXJTN" alone, the
    // lower-case form, the "XXJID-" prefix and a null id all give 0.
    struct {
        const char* id;
        int kind;
    } kinds[] = {{"XXJTN-abc", 1}, {"XXJPV-abc", 2}, {"XXJST-abc", 4}, {"XXJID-abc", 0},
                 {"xxjtn-abc", 0}, {"XXJTN", 0},     {nullptr, 0}};
    for (const auto& k : kinds) EXPECT_EQ(KTVFSFSDBMetadata__resourceKind(k.id), k.kind);
}

// A row copied out of its statement answers every column as the statement itself does: type,
// integer, real and text, for every kind of value a column can hold, in a row of a catalogue's
// size, in rows wider or with longer texts than a row holds in place, and for texts that begin
// with every byte.
TEST(KTVFSFSDBRowTest, CopyAnswersAsTheStatement) {
    qbtest::TempDir dir("qbrow");
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "rows.db").c_str(), &raw), SQLITE_OK);
    // sqlite3_close refuses while a statement is still open, so both statements of each round are
    // finalized inside the loop, ahead of this owner's end.
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> conn(raw, sqlite3_close);
    // Fourteen values, one for each case of interest: NULL, the ends of the 64-bit range, reals
    // including negative zero, texts, the empty text and a blob. None may contain a comma, because
    // the columns are counted by commas further down.
    const std::string kinds =
        "NULL, 0, -1, 9223372036854775807, -9223372036854775808, 1234567890123, 3.5, 1e300, "
        "-0.0, 'text', '42', '', x'41ff', 'an id of thirty-two characters..'";
    // Five copies of the list make 70 columns.
    std::string wide = kinds;
    for (int i = 0; i < 4; ++i) wide += ", " + kinds;
    std::string longTexts = kinds + ", '" + std::string(1000, 'x') + "', ' 12.5e3 and more', '" +
                            std::string(300, 'y') + "'";
    // Texts that read as numbers, or nearly: every byte a text may begin with, and the words
    // and forms a number parser might take.
    std::string numbers =
        "'inf', '-inf', 'Infinity', 'nan', 'NaN', ' 1', '\t-2.5e3', '+.5', "
        "'.e1', '0x10', '\v7', '\f8', '\r9', '\n10', '-', '+', '.', 'e5'";
    // Starts at 1 because a zero byte would end a C string early. The four tails are nothing,
    // "12", ".5" and "-1", so byte 2b with the tail 2e35 is the text "+.5". Writing the texts as
    // hex keeps quotes and control bytes out of the SQL. The 18 texts above and 255 times 4 here
    // make 1038 columns, below SQLite's default limit of 2000.
    for (int b = 1; b < 256; ++b) {
        char hex[3];
        snprintf(hex, sizeof hex, "%02x", b);
        for (const char* rest : {"", "3132", "2e35", "2d31"})
            numbers += std::string(", CAST(x'") + hex + rest + "' AS TEXT)";
    }
    const std::string values[] = {kinds, wide, longTexts, numbers};
    for (size_t t = 0; t < std::size(values); ++t) {
        SCOPED_TRACE("table " + std::to_string(t));
        int count = 1;
        // One more than the commas: the plain list has 13 of them and so 14 columns.
        for (char c : values[t]) count += c == ',';
        // Columns without a declared type keep each value's own type.
        std::string table = "t" + std::to_string(t);
        std::string create = "CREATE TABLE " + table + " (";
        for (int c = 0; c < count; ++c) create += (c ? ", c" : "c") + std::to_string(c);
        create += ")";
        ASSERT_EQ(sqlite3_exec(conn.get(), create.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        const std::string insert = "INSERT INTO " + table + " VALUES (" + values[t] + ")";
        ASSERT_EQ(sqlite3_exec(conn.get(), insert.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        const std::string select = "SELECT * FROM " + table;
        // Opens a statement of its own and steps it to the table's one row. An ASSERT in here
        // leaves only the lambda, not the whole test.
        auto prepared = [&](sqlite3_stmt** out) {
            ASSERT_EQ(sqlite3_prepare_v2(conn.get(), select.c_str(), -1, out, nullptr), SQLITE_OK);
            ASSERT_EQ(sqlite3_step(*out), SQLITE_ROW);
        };
        // Two statements over the same row, because SQLite may convert a value in place when it is
        // read as another type. Comparing the copy with the statement it was taken from could hide
        // or cause differences.
        sqlite3_stmt* copied = nullptr;
        sqlite3_stmt* direct = nullptr;
        prepared(&copied);
        prepared(&direct);
        KTVFSFSDBRow row;
        row.capture(copied);
        sqlite3_finalize(copied);  // the copy outlives its statement
        ASSERT_EQ(row.columnCount(), sqlite3_column_count(direct));
        ASSERT_EQ(row.columnCount(), count);
        for (int c = 0; c < row.columnCount(); ++c) {
            SCOPED_TRACE("column " + std::to_string(c));
            // Asked in the order every reader asks: the type first.
            EXPECT_EQ(row.type(c), sqlite3_column_type(direct, c));
            EXPECT_EQ(row.int64(c), sqlite3_column_int64(direct, c));
            // Exact equality on purpose. SQLite reads texts such as 'inf', 'nan' and '0x10' as 0,
            // while a C library number parser would take them as infinity, not-a-number and 16.
            EXPECT_EQ(row.real(c), sqlite3_column_double(direct, c));
            // Text comes last for each column, since asking for it can turn a number into text
            // inside the statement and make a later question about the type unreliable.
            const char* text = reinterpret_cast<const char*>(sqlite3_column_text(direct, c));
            // Null has to agree first: a NULL column has no text at all, whereas an empty text
            // gives a pointer to "".
            ASSERT_EQ(row.text(c) == nullptr, text == nullptr);
            if (text) {
                EXPECT_STREQ(row.text(c), text);
            }
        }
        sqlite3_finalize(direct);
    }
}

}  // namespace

// ---- The object record ----

namespace {

// Records the media work the records ask for.
struct Hooks : IKTVFSFSDBHooks {
    // Keeps the id and the flags as one line of text, with the flags in decimal, so that a whole
    // sequence of requests can be compared at once.
    void addFileTasks(KTVFSFSDB*, KTVFSFSDBMetadata* record, unsigned flags) override {
        tasks.push_back(std::string(record->getID()) + " " + std::to_string(flags));
    }
    std::vector<std::string> tasks;
};

// Hears every event of the catalogue's event manager, as any global listener of the VFS would.
class EventLog : public KTObjImpl<IKTVFSEventListenerExt> {
  public:
    int getifc(unsigned, void**) override { return ZR_ENOENT; }
    // Each line is mask, parent id and file id, with "-" where the event has no parent.
    void notifyVFSEvent(const KTVFSEventRecord* r) override {
        events.push_back(std::to_string(r->mask) + " " + (r->parentId ? r->parentId : "-") + " " +
                         r->fileId);
    }
    std::vector<std::string> events;
};

// A listener on one folder, for the events of the objects in it.
class FolderLog : public KTObjImpl<IKTVFSEventListener> {
  public:
    int getifc(unsigned, void**) override { return ZR_ENOENT; }
    // The mask is written in decimal, so a change event of 0x20 appears as "32".
    void onVFSEvent(IKTVFSEvent* e) override {
        events.push_back(std::to_string(e->getEventMask()) + " " + e->getFileID());
    }
    std::vector<std::string> events;
};

// The texts an iterator of property keys hands out.
std::vector<std::string> keysOf(KTVFSFSDBMetadata* r) {
    std::vector<std::string> keys;
    KTRef<IKTIter> iter;
    EXPECT_EQ(r->iteratePropKeys(iter.put()), 0);
    // Tells the iterator to hand out each key as a C string, which the cast in the loop relies on.
    unsigned tag = KTTYPE_STRING;
    void* key = nullptr;
    while (iter && iter->getNext(&tag, &key) == 0) keys.push_back(static_cast<const char*>(key));
    return keys;
}

// Gives each test a new catalogue in its own folder with one pool, a recorder for media work and a
// listener that is already attached. Tests make records from paths relative to that folder and
// look at the rows through column and fileColumn.
class KTVFSFSDBRecordTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(zrtp__new(&pool_, "MIG", 1, -1), 0);
        KTVFSFSDBSettings settings;
        settings.basePath = dir_.path().c_str();
        settings.workerPool = pool_;
        settings.deviceId = "DEV";
        settings.hooks = &hooks_;
        KTVFSFSDB* db = nullptr;
        ASSERT_EQ(KTVFSFSDB__new(&db, settings), 0);
        db_.reset(db);
        // Attached before any test makes a record, so the first creation event is already heard.
        // Tests clear the list when their own preparations have posted events.
        ASSERT_EQ(db_->getEventManager()->addGlobalListener(events_.get()), 0);
        // The new catalogue's data migration runs first, so that no test sees it at work.
        qbtest::drainPool(pool_);
    }
    // The catalogue goes first because it was given the pool and runs its work there. A test's
    // local records are gone by now, as its body has returned.
    void TearDown() override {
        db_.reset();
        zrtp__shutdown(pool_, 1);
    }

    // Looks a path up as a caller without an id or file details would, which inserts the row if
    // the path is new. The result code goes to the optional pointer; a failed lookup is visible
    // only there.
    KTRef<KTVFSFSDBMetadata> record(const std::string& path, int* result = nullptr) {
        KTVFSFSDBMetadata* r = nullptr;
        KTVFSFSDBMetadata__newByID(&r, db_.get(), nullptr, path.c_str(), nullptr, nullptr, nullptr,
                                   nullptr, result, false);
        return KTRef<KTVFSFSDBMetadata>(r);
    }
    // One value of one row, read by SQLite directly.
    std::string column(const std::string& sql, const std::string& id) {
        // A missing row comes back as "<no row>" and a NULL value as the text "NULL", which lets
        // tests tell the two apart. The id is the value for the statement's one placeholder.
        return qbtest::queryOne(db_.get(), sql, id);
    }
    // The column name is pasted into the SQL, because SQLite can't bind a name as a parameter.
    std::string fileColumn(const char* name, const std::string& id) {
        return column(std::string("SELECT ") + name + " FROM vfs_files WHERE f_fileid=?", id);
    }

    qbtest::TempDir dir_{"qbrec"};
    zrtp_s* pool_ = nullptr;
    // Declared ahead of db_, and therefore destroyed after it, since the catalogue is given a
    // pointer to this object.
    Hooks hooks_;
    KTRef<EventLog> events_{new EventLog};
    KTRef<KTVFSFSDB> db_;
};

TEST_F(KTVFSFSDBRecordTest, NewPathInsertsRowAndPostsCreated) {
    mkdir((dir_ / "Photos").c_str(), 0755);
    qbtest::writeFile(dir_ / "Photos/a.jpg", "12345");
    // Set after the file is written, as writing would renew the time. 1600000000 seconds become
    // 1600000000000 in the catalogue, which counts in milliseconds.
    struct timeval times[2] = {{1600000000, 0}, {1600000000, 0}};
    utimes((dir_ / "Photos/a.jpg").c_str(), times);
    // Taken before the record is made, so the row's own creation stamp can't be smaller.
    int64_t before = zrtime__getTimeMs();
    int rc = 1;
    auto folder = record("Photos", &rc);
    EXPECT_EQ(folder->getFileType(), 1);
    // Making the folder's record posted an event of its own, which must not count with the file's.
    events_->events.clear();
    auto r = record("Photos/a.jpg", &rc);
    EXPECT_EQ(rc, 0);
    std::string id = r->getID();
    EXPECT_EQ(id, metaIdOf("Photos/a.jpg"));
    EXPECT_STREQ(r->getParentID(), metaIdOf("Photos").c_str());
    EXPECT_EQ(fileColumn("f_name", id), "a.jpg");
    EXPECT_EQ(fileColumn("f_mtype", id), "image/jpeg");
    EXPECT_EQ(fileColumn("f_childcount", id), "0");
    EXPECT_EQ(fileColumn("f_tnstamp", id), "0");
    // The creation stamp is taken from the file's own times and not from the moment of insertion,
    // which f_dbctime holds.
    EXPECT_EQ(fileColumn("f_creation", id), "1600000000000");
    EXPECT_EQ(fileColumn("f_modtime", id), "1600000000000");
    EXPECT_EQ(fileColumn("f_dbsize", id), "5");
    EXPECT_EQ(fileColumn("f_dbctime", id), fileColumn("f_dbctime", id));
    EXPECT_GE(std::stoll(fileColumn("f_dbctime", id)), before);
    ASSERT_EQ(events_->events.size(), 1u);
    // Mask 1 is the creation event; the folder's id comes before the file's.
    EXPECT_EQ(events_->events[0], "1 " + metaIdOf("Photos") + " " + id);
    EXPECT_EQ(fileColumn("f_childcount", metaIdOf("Photos")), "1");

    // A second lookup finds the row: no new insert, no event.
    auto again = record("Photos/a.jpg", &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(again->isLoaded());
    EXPECT_EQ(events_->events.size(), 1u);

    // A listener on the folder hears the metadata changes of the objects in it, not their
    // creation when it asked for changes only.
    KTRef<FolderLog> folderLog(new FolderLog);
    ASSERT_EQ(
        db_->getEventManager()->addListener(metaIdOf("Photos").c_str(), 0x20, folderLog.get()), 0);
    // The change is heard without any call to commitChanges, so setting the type posts its event
    // by itself.
    EXPECT_EQ(again->setMimeType("image/png"), 0);
    EXPECT_EQ(again->setMimeType("image/png"), 0);  // unchanged: no event
    qbtest::writeFile(dir_ / "Photos/b.jpg", "x");
    record("Photos/b.jpg");
    // Of three steps one is heard. The repeated type changes nothing, and the creation of b.jpg
    // has mask 1, which this listener didn't ask for.
    EXPECT_EQ(folderLog->events, std::vector<std::string>{"32 " + id});
    EXPECT_EQ(
        db_->getEventManager()->removeListener(metaIdOf("Photos").c_str(), 0x20, folderLog.get()),
        0);
}

// A record's parent id is the id of its path's folder part, in whatever form the path is
// written: on the record that inserts the row, in the row it writes, and on a later load.
TEST_F(KTVFSFSDBRecordTest, ParentIdIsTheFolderPartsId) {
    mkdir((dir_ / "A").c_str(), 0755);
    mkdir((dir_ / "A/B").c_str(), 0755);
    for (const char* name : {"c1", "c2", "c3", "c4"})
        qbtest::writeFile(dir_ / (std::string("A/B/") + name), "x");
    // The expected folders follow from dropping one trailing slash and cutting at the last slash
    // left. "A/B/" becomes "A/B" and so has the parent "A"; "A/B//" becomes "A/B/" and has "A/B",
    // as does "A/B/.". A null folder stands for the root.
    const struct {
        const char* path;
        const char* folder;
    } cases[] = {
        {"A/B/c1", "A/B"}, {"./A/B/c2", "A/B"}, {"A//B/c3", "A/B"}, {"A/./B/c4", "A/B"},
        {"A/B/", "A"},     {"A/B/.", "A/B"},    {"A/B//", "A/B"},   {"A", nullptr},
    };
    for (const auto& c : cases) {
        const std::string expected = c.folder ? metaIdOf(c.folder) : "0";
        // For the four files the first pass inserts the row and the second one loads it; both must
        // give the same parent.
        for (int pass = 0; pass < 2; ++pass) {
            int rc = 1;
            auto r = record(c.path, &rc);
            EXPECT_EQ(rc, 0) << c.path;
            // Has to stop on null, since comparing a null pointer with a std::string is undefined.
            ASSERT_NE(r->getParentID(), nullptr) << c.path;
            EXPECT_EQ(r->getParentID(), expected) << c.path << " pass " << pass;
        }
    }
    for (const char* path : {"A/B/c1", "A/B/c2", "A/B/c3", "A/B/c4"})
        EXPECT_EQ(fileColumn("f_parentid", metaIdOf(path)), metaIdOf("A/B")) << path;
    // The row still names "A", although the records made from "A/B/." and "A/B//" answered "A/B".
    // A record's parent id follows the path it was asked for and doesn't rewrite the stored one.
    EXPECT_EQ(fileColumn("f_parentid", metaIdOf("A/B")), metaIdOf("A"));
}

// Inside a write transaction (a scan's batch) records of new and known paths, in any order,
// leave the rows, counts and events that they leave outside one.
TEST_F(KTVFSFSDBRecordTest, NewAndKnownPathsInsideAWriteTransaction) {
    mkdir((dir_ / "F").c_str(), 0755);
    mkdir((dir_ / "F/sub").c_str(), 0755);
    for (const char* name : {"a", "b", "c"})
        qbtest::writeFile(dir_ / (std::string("F/") + name), "12345");
    // The folder needs its row before the batch, so that there is a child count to raise. Its
    // creation event is then cleared.
    record("F");
    events_->events.clear();
    // Makes a record from file details read beforehand, so the size in the row has to come from
    // the structure passed in.
    auto withStat = [&](const std::string& path) {
        KTFile_stat_s st{};
        EXPECT_EQ(KTFile__stat((dir_ / path).c_str(), &st), 0);
        KTVFSFSDBMetadata* r = nullptr;
        int rc = 1;
        KTVFSFSDBMetadata__newByID(&r, db_.get(), nullptr, path.c_str(), &st, nullptr, nullptr,
                                   nullptr, &rc, false);
        EXPECT_EQ(rc, 0) << path;
        EXPECT_TRUE(r->isLoaded()) << path;
        return KTRef<KTVFSFSDBMetadata>(r);
    };
    {
        KTVFSFSDBConn conn(db_.get(), "test");
        // BEGIN IMMEDIATE takes SQLite's single write lock at once, and not at the first insert.
        // COMMIT has to go to the same connection, which is why it is held for the whole block.
        ASSERT_EQ(db_->dbExecConn_("test", "BEGIN IMMEDIATE", true, conn.get()), 0);
        withStat("F/a");
        withStat("F/b");
        EXPECT_EQ(withStat("F/sub")->getFileType(), 1);
        // The file grows from 5 to 9 bytes after its row was written but before the commit, so the
        // second record has to find the uncommitted row and bring its size up to date.
        qbtest::writeFile(dir_ / "F/a", "123456789");
        EXPECT_EQ(withStat("F/a")->getFileSize(), 9);
        withStat("F/c");
        EXPECT_EQ(withStat("F/b")->getFileSize(), 5);
        ASSERT_EQ(db_->dbExecConn_("test", "COMMIT", true, conn.get()), 0);
    }
    const std::string folder = metaIdOf("F");
    // One creation event for each new path, in the order of the calls. The second visits to "a"
    // and "b" add none, even though the size of "a" changed.
    EXPECT_EQ(events_->events,
              (std::vector<std::string>{
                  "1 " + folder + " " + metaIdOf("F/a"), "1 " + folder + " " + metaIdOf("F/b"),
                  "1 " + folder + " " + metaIdOf("F/sub"), "1 " + folder + " " + metaIdOf("F/c")}));
    // The folder's stored count must equal the rows that name it as parent, which the last check
    // counts directly: a, b, sub and c.
    EXPECT_EQ(fileColumn("f_childcount", folder), "4");
    EXPECT_EQ(fileColumn("f_dbsize", metaIdOf("F/a")), "9");
    EXPECT_EQ(fileColumn("f_dbsize", metaIdOf("F/b")), "5");
    EXPECT_EQ(fileColumn("f_type", metaIdOf("F/sub")), "1");
    EXPECT_EQ(fileColumn("f_mtype", metaIdOf("F/c")), fileColumn("f_mtype", metaIdOf("F/a")));
    EXPECT_EQ(column("SELECT COUNT(*) FROM vfs_files WHERE f_parentid=?", folder), "4");
}

TEST_F(KTVFSFSDBRecordTest, GoneFileIsPurgedAndItsPropertiesKept) {
    mkdir((dir_ / "d").c_str(), 0755);
    qbtest::writeFile(dir_ / "d/gone.txt", "x");
    auto folder = record("d");
    std::string id;
    {
        auto r = record("d/gone.txt");
        id = r->getID();
        r->setPropertyText("share", "1");
        EXPECT_EQ(r->commitChanges(), 0);
    }
    EXPECT_EQ(fileColumn("f_childcount", folder->getID()), "1");
    unlink((dir_ / "d/gone.txt").c_str());
    // Starts at 0 so that the -3 below can only come from the lookup; tests that expect 0 start at
    // 1 for the same reason.
    int rc = 0;
    auto r = record("d/gone.txt", &rc);
    EXPECT_EQ(rc, -3);
    EXPECT_EQ(fileColumn("f_fileid", id), "<no row>");
    EXPECT_EQ(fileColumn("f_childcount", folder->getID()), "0");
    // The purge takes the file's row and lowers the folder's count but leaves the rows in
    // vfs_property.
    EXPECT_EQ(column("SELECT pr_value FROM vfs_property WHERE pr_fileid=?", id), "1");
}

TEST_F(KTVFSFSDBRecordTest, TypedPropertiesAndTheirColumns) {
    qbtest::writeFile(dir_ / "v.mp4", "x");
    auto r = record("v.mp4");
    std::string id = r->getID();
    unsigned type = KTTYPE_STRING;
    const char* text = nullptr;

    EXPECT_EQ(r->setProperty("streamtype", KTTYPE_STRING, "full"), 0);
    EXPECT_EQ(r->getProperty("streamtype", &type, &text), 0);
    EXPECT_STREQ(text, "full");
    // A zero integer clears the stream type: the next read answers -3, the code for something not
    // found, and not an empty text.
    int32_t zero = 0;
    EXPECT_EQ(r->setProperty("streamtype", KTTYPE_INT32, &zero), 0);
    EXPECT_EQ(r->getProperty("streamtype", &type, &text), -3);

    // The text is split at the comma into latitude and longitude. The call answers -6 although
    // both are taken, so a caller can't conclude from that code that nothing changed.
    EXPECT_EQ(r->setProperty("EXIF-GPSCoordinates", KTTYPE_STRING, "48.1,11.5"), -6);
    EXPECT_EQ(r->getLatitude(), 48.1);
    EXPECT_EQ(r->getLongitude(), 11.5);

    EXPECT_EQ(r->setProperty("mdstamp", KTTYPE_STRING, "777"), 0);
    EXPECT_EQ(r->setProperty("private", KTTYPE_STRING, "1"), 0);
    // Stored under its standard name: "audio/mp3" becomes "audio/mpeg" in the row.
    EXPECT_EQ(r->setMimeType("audio/mp3"), 0);
    EXPECT_EQ(r->commitChanges(), 0);
    EXPECT_EQ(fileColumn("f_mdstamp", id), "777");
    EXPECT_EQ(fileColumn("f_private", id), "1");
    EXPECT_EQ(fileColumn("f_mtype", id), "audio/mpeg");
    EXPECT_EQ(fileColumn("f_latitude", id), "48.1");

    // Text that is no number: a stamp becomes NULL, a flag keeps its stored value.
    EXPECT_EQ(r->setProperty("mdstamp", KTTYPE_STRING, "soon"), 0);
    EXPECT_EQ(r->setProperty("private", KTTYPE_STRING, "soon"), 0);
    EXPECT_EQ(r->commitChanges(), 0);
    EXPECT_EQ(fileColumn("f_mdstamp", id), "NULL");
    EXPECT_EQ(fileColumn("f_private", id), "1");

    r->setOwnerID("00112233445566778899aabbccddeeff");
    // 42 is a marker. Asking for the owner id as a number answers 0 but leaves the variable alone,
    // so success doesn't prove that the output was filled. Writing a number to a text column or a
    // free key is refused with -6.
    int64_t wide = 42;
    type = KTTYPE_INT64;
    EXPECT_EQ(r->getProperty("ownerid", &type, &wide), 0);
    EXPECT_EQ(wide, 42);
    EXPECT_EQ(r->setProperty("description", KTTYPE_INT64, &wide), -6);
    EXPECT_EQ(r->setProperty("other", KTTYPE_INT64, &wide), -6);
}

TEST_F(KTVFSFSDBRecordTest, StampsOfZeroAskForMediaWork) {
    qbtest::writeFile(dir_ / "p.jpg", "x");
    auto r = record("p.jpg");
    // Making the record may itself have asked for media work; only what the commits ask for is to
    // be compared.
    hooks_.tasks.clear();
    int64_t zero = 0;
    r->setProperty("tnstamp", KTTYPE_INT64, &zero);
    EXPECT_EQ(r->commitChanges(), 0);
    // The second commit asks for both kinds in a single request. Its flags are those of the first
    // plus 0x2000, which is the part that the metadata stamp adds.
    r->setProperty("tnstamp", KTTYPE_INT64, &zero);
    r->setProperty("mdstamp", KTTYPE_INT64, &zero);
    EXPECT_EQ(r->commitChanges(), 0);
    std::string id = r->getID();
    EXPECT_EQ(hooks_.tasks, (std::vector<std::string>{id + " " + std::to_string(0x10004500),
                                                      id + " " + std::to_string(0x10006500)}));
}

// A property written, then written again, is one row; a write that fails is reported and kept
// for the next commit.
TEST_F(KTVFSFSDBRecordTest, PropertyRowsInsertUpdateAndRetry) {
    qbtest::writeFile(dir_ / "f.txt", "x");
    auto r = record("f.txt");
    std::string id = r->getID();
    // group_concat joins the values of all rows, so a second row for "album" would show up as
    // "one,two" instead of "two".
    const std::string sql = "SELECT group_concat(pr_value) FROM vfs_property WHERE pr_fileid=?";
    r->setPropertyText("album", "one");
    EXPECT_EQ(r->commitChanges(), 0);
    r->setPropertyText("album", "two");
    EXPECT_EQ(r->commitChanges(), 0);
    EXPECT_EQ(column(sql, id), "two");

    // Refuses inserts only. "genre" has no row yet and must be inserted, so its commit fails.
    ASSERT_EQ(db_->dbExecute("t",
                             "CREATE TRIGGER refuse BEFORE INSERT ON vfs_property BEGIN "
                             "SELECT RAISE(ABORT, 'refused'); END",
                             true),
              0);
    r->setPropertyText("genre", "jazz");
    EXPECT_EQ(r->commitChanges(), -1);
    ASSERT_EQ(db_->dbExecute("t", "DROP TRIGGER refuse", true), 0);
    // Nothing is set again here: the value that failed is still waiting in the record and is
    // written now.
    EXPECT_EQ(r->commitChanges(), 0);
    EXPECT_EQ(column(sql, id), "two,jazz");
    auto keys = keysOf(r.get());
    EXPECT_NE(std::find(keys.begin(), keys.end(), "genre"), keys.end());
}

// The keys list the column keys that answer, in their fixed order, before the free keys.
TEST_F(KTVFSFSDBRecordTest, PropertyKeysColumnsFirstThenFreeKeys) {
    qbtest::writeFile(dir_ / "k.jpg", "x");
    auto r = record("k.jpg");
    // Set in a mixed order, and "zeta" before "alpha" below, so that the expected order can't come
    // from the order of the calls.
    const char* columns[][2] = {{"favorite", "1"},     {"origin", "cam"},   {"latitude", "1.5"},
                                {"xcstamp", "9"},      {"origtime", "5"},   {"mdstamp", "3"},
                                {"description", "hi"}, {"importance", "2"}, {"streamtype", "full"},
                                {"childcount", "4"},   {"private", "0"},    {"longitude", "2.5"},
                                {"tnstamp", "7"}};
    for (const auto& c : columns) EXPECT_EQ(r->setProperty(c[0], KTTYPE_STRING, c[1]), 0);
    r->setPropertyText("zeta", "z");
    r->setPropertyText("alpha", "a");
    // Read without a commit, so the keys answer from the record's pending values. "private" is
    // listed even though its value is 0, and the free keys come out sorted by name.
    // "EXIF-DateTimeOriginal" appears although the loop never sets it under that name.
    EXPECT_EQ(keysOf(r.get()),
              (std::vector<std::string>{"EXIF-DateTimeOriginal", "mdstamp", "origtime",
                                        "streamtype", "tnstamp", "xcstamp", "origin", "latitude",
                                        "longitude", "description", "private", "favorite",
                                        "importance", "childcount", "alpha", "zeta"}));
}

// "private" of an owned object is the owner's own call to make.
TEST_F(KTVFSFSDBRecordTest, PrivateNeedsTheOwnersToken) {
    qbtest::writeFile(dir_ / "o.jpg", "x");
    auto r = record("o.jpg");
    r->setOwnerID("000102030405060708090a0b0c0d0e0f");
    ASSERT_EQ(r->commitChanges(), 0);
    // With no caller known, a change to "private" of an owned object is refused with -17.
    EXPECT_EQ(r->setProperty("private", KTTYPE_STRING, "1"), -17);

    // Sets "private" in the name of a caller whose token carries 16 owner bytes counting up from
    // firstByte. From 0x00 they are 00 to 0f, the owner set above; from 0x10 they are 10 to 1f,
    // someone else.
    auto callAs = [&](uint8_t firstByte) {
        uint8_t token[52] = {0x2F};
        // The owner's bytes start at offset 8 of the token; apart from them and the first byte it
        // stays zero.
        for (int i = 0; i < 16; ++i) token[8 + i] = uint8_t(firstByte + i);
        // 52 bytes take 70 characters in unpadded base64 (416 bits at 6 each, rounded up), which
        // with the terminator fits in 80.
        char text[80];
        zrbase64__encode(token, sizeof token, text, sizeof text, ZRBASE64_NOPAD);
        KTRPCCaller caller;
        caller.named = text;
        // Needs a name: an unnamed temporary would be destroyed at the end of this statement,
        // before setProperty runs.
        const KTVFSChangesBy changes(r.get(), &caller);
        return r->setProperty("private", KTTYPE_STRING, "1");
    };
    EXPECT_EQ(callAs(0x10), -17);
    EXPECT_EQ(callAs(0x00), 0);
    // The caller is gone by now and the commit still succeeds, so the permission is checked when
    // the value is set, not when it is written.
    EXPECT_EQ(r->commitChanges(), 0);
    EXPECT_EQ(fileColumn("f_private", r->getID()), "1");
}

TEST_F(KTVFSFSDBRecordTest, CreationPropertiesFillColumnsAndHideSecrets) {
    KTMap* map = KTMap__new(nullptr, 256, 256, nullptr);
    KTRef<KTMap> holder(map);
    // One text fills two columns: both the creation time and the original time come out as 1000.
    map->setAtKey("ctime", KTTYPE_STRING, const_cast<char*>("1000"), 0);
    map->setAtKey("mimetype", KTTYPE_STRING, const_cast<char*>("text/plain"), 0);
    map->setAtKey("origin", KTTYPE_STRING, const_cast<char*>("phone"), 0);
    map->setAtKey("album", KTTYPE_STRING, const_cast<char*>("Holiday"), 0);
    map->setAtKey("valtoken", KTTYPE_STRING, const_cast<char*>("SECRETTOKENTEXT"), 0);
    std::vector<std::string> lines;
    // A lambda without captures, so that it converts to the plain function pointer of the log. The
    // list of lines reaches it through the context pointer. Lines are cut at 1023 characters.
    zrlog_sink_fn sink = [](void* context, const char*, int, const char* format, va_list args) {
        char line[1024];
        vsnprintf(line, sizeof line, format, args);
        static_cast<std::vector<std::string>*>(context)->push_back(line);
    };
    int oldLevel = zrlog__getLevel();
    // Raised so that the detailed lines reach the sink too, then put back, because the level is
    // shared by the whole process.
    zrlog__setLevel(ZRLOG_VERBOSE3);
    zrlog__setSink(sink, &lines);
    KTVFSFSDBMetadata* r = nullptr;
    KTVFSFSDBMetadata__newByPath(&r, db_.get(), "note", nullptr, nullptr, nullptr, 0, nullptr, map);
    zrlog__removeSink(sink, &lines);
    zrlog__setLevel(oldLevel);
    KTRef<KTVFSFSDBMetadata> record(r);
    std::string id = r->getID();
    // 22 characters mean a random id: this object is made from properties and not from a path.
    EXPECT_EQ(id.size(), 22u);
    EXPECT_EQ(fileColumn("f_creation", id), "1000");
    EXPECT_EQ(fileColumn("f_origtime", id), "1000");
    EXPECT_EQ(fileColumn("f_mtype", id), "text/plain");
    EXPECT_EQ(fileColumn("f_origin", id), "phone");
    EXPECT_EQ(column("SELECT pr_value FROM vfs_property WHERE pr_fileid=?", id), "Holiday");
    char origin[KTVFSFSDB_ID_SIZE];
    // The origin's id can be recomputed from its text alone, which is how the row of type 102 made
    // for "phone" is found.
    KTVFSFSDBMetadata__makeOriginID("phone", origin, sizeof origin);
    EXPECT_EQ(fileColumn("f_type", origin), "102");
    for (const auto& line : lines) EXPECT_EQ(line.find("SECRETTOKENTEXT"), std::string::npos);
}

}  // namespace

namespace {

// Killed with SIGKILL while it commits records, a process leaves a catalogue that opens as it is
// (no rebuild), passes the integrity check, and holds every commit it answered as done.
TEST(KTVFSFSDBCrashTest, EveryAnsweredCommitSurvivesKill) {
    qbtest::TempDir dir("qbkill");
    int out[2];
    // Both ends close on exec, so the child keeps only the copy that is placed on its standard
    // output.
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string program = QB_COMMIT_CHILD;
    char* argv[] = {program.data(), const_cast<char*>(dir.path().c_str()), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The parent has to give up its write end. Otherwise the pipe would never report its end if
    // the child died, and read would wait forever.
    close(out[1]);

    // Kill once enough commits have been answered: the child is then between two of them, or
    // inside one.
    std::vector<std::string> acked;
    // Holds the part of a line that a read cut off. After "abc\nde", "abc" counts as answered and
    // "de" waits for the rest.
    std::string pending;
    char buf[4096];
    // One read may bring several lines, so the list can end with more than 40 ids; all of them are
    // checked later.
    while (acked.size() < 40) {
        ssize_t n = read(out[0], buf, sizeof buf);
        ASSERT_GT(n, 0) << "the child ended early";
        pending.append(buf, size_t(n));
        for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
            acked.push_back(pending.substr(0, nl));
            pending.erase(0, nl + 1);
        }
    }
    // SIGKILL can't be caught, so the child gets no chance to finish a transaction or close its
    // database.
    kill(pid, SIGKILL);
    int status = 0;
    // Waits until the process is really gone, and its file locks with it, before the catalogue is
    // opened again.
    waitpid(pid, &status, 0);
    close(out[0]);
    // Makes sure the signal ended the child, not an exit of its own that would have closed things
    // properly.
    ASSERT_TRUE(WIFSIGNALED(status));

    zrtp_s* pool = nullptr;
    ASSERT_EQ(zrtp__new(&pool, "MIG", 1, -1), 0);
    KTVFSFSDBSettings settings;
    settings.basePath = dir.path().c_str();
    settings.workerPool = pool;
    KTVFSFSDB* raw = nullptr;
    ASSERT_EQ(KTVFSFSDB__new(&raw, settings), 0);
    KTRef<KTVFSFSDB> db(raw);
    struct stat st;
    EXPECT_NE(stat((dir / ".xjdata/xjdb_bad").c_str(), &st), 0);
    {
        KTVFSFSDBConn conn(db.get(), "check");
        ASSERT_TRUE(conn);
        sqlite3_stmt* stmt = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(conn.get(), "PRAGMA integrity_check", -1, &stmt, nullptr),
                  SQLITE_OK);
        ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
        EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "ok");
        sqlite3_finalize(stmt);
        // The join needs both the file's row and its "note" property, so a commit of which only
        // one table survived gives no row.
        ASSERT_EQ(sqlite3_prepare_v2(conn.get(),
                                     "SELECT f_favorite, pr_value FROM vfs_files JOIN "
                                     "vfs_property ON pr_fileid=f_fileid AND pr_key='note' "
                                     "WHERE f_fileid=?",
                                     -1, &stmt, nullptr),
                  SQLITE_OK);
        for (const auto& id : acked) {
            // SQLite refuses to bind to a statement that has been stepped and not reset.
            sqlite3_reset(stmt);
            sqlite3_bind_text(stmt, 1, id.c_str(), -1, SQLITE_TRANSIENT);
            ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW) << id;
            EXPECT_EQ(sqlite3_column_int(stmt, 0), 1) << id;
            EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)), id.c_str());
        }
        sqlite3_finalize(stmt);
    }
    // The connection went back at the end of the block above; now the catalogue is released, and
    // the pool it used last.
    db.reset();
    zrtp__shutdown(pool, 1);
}

}  // namespace

namespace {

// Derived files left from an earlier catalogue are found again: f_dbflags says which exist.
TEST_F(KTVFSFSDBRecordTest, ExistingDerivedFilesSetTheirFlags) {
    qbtest::writeFile(dir_ / "pic.jpg", "x");
    // Computed from the path alone, because the derived files have to be in place before the
    // record is made for the first time.
    std::string id = metaIdOf("pic.jpg");
    char prefix[1024];
    ASSERT_GT(db_->getTNPathPrefix(prefix, sizeof prefix, id.c_str(), true), 0);
    qbtest::writeFile(dir_ / (std::string(prefix) + "TN-126"), "jpeg");
    qbtest::writeFile(dir_ / (std::string(prefix) + "PV"), "");  // empty: not made
    auto r = record("pic.jpg");
    EXPECT_EQ(r->getDBFlags(), KTVFSFSDB_DBFLAG_TN);
    EXPECT_EQ(fileColumn("f_dbflags", id), "1");
}

}  // namespace

namespace {

// Every row made for a tree on disk carries the id that python recomputes from the row's path
// with hashlib and base64; its parent id is its folder's id.
TEST_F(KTVFSFSDBRecordTest, RowIdsOfATreeMatchIndependentReference) {
    struct Entry {
        std::string path;
        bool folder;
    };
    // Folders come before their contents, since mkdir makes one level only. The two image names
    // differ only in case and must get separate rows, and "a..b" shows that dots inside a name
    // have no meaning.
    const std::vector<Entry> entries = {
        {"Music", true},
        {"Music/\xc3\x9c"
         "ber",
         true},
        {"Music/\xc3\x9c"
         "ber/Track 01.mp3",
         false},
        {"Photos", true},
        {"Photos/" + std::string(250, 'L'), false},
        {"Photos/IMG_0001.JPG", false},
        {"Photos/img_0001.jpg", false},
        {"a..b", true},
        {"a..b/c d", false},
    };
    for (const auto& e : entries) {
        if (e.folder) {
            mkdir((dir_ / e.path).c_str(), 0755);
        } else {
            qbtest::writeFile(dir_ / e.path, "x");
        }
        int rc = 1;
        auto r = record(e.path, &rc);
        EXPECT_EQ(rc, 0) << e.path;
    }
    // Reads the database file itself and compares as bytes, so no text decoding can alter a name.
    // Rows with an empty path are left out. The parent is recomputed from the path without its
    // last component; for "Music" that leaves nothing, which gives "0".
    auto lines = qbtest::runPython(
        "import sys,sqlite3,hashlib,base64\n"
        "def h(p,c):\n"
        "  return base64.b64encode(hashlib.sha1(b'FILE:[0]['+p+b']'+c).digest(),b'_-')"
        ".rstrip(b'=')\n"
        "def ident(path):\n"
        "  cur=b'0'\n"
        "  for c in path.split(b'/'):\n"
        "    if c in (b'',b'.'): continue\n"
        "    cur=h(cur,c[:383])\n"
        "  return cur\n"
        "c=sqlite3.connect(sys.stdin.read().strip())\n"
        "c.text_factory=bytes\n"
        "rows=c.execute(\"SELECT f_fileid,f_parentid,f_path FROM vfs_files WHERE f_path<>''\")"
        ".fetchall()\n"
        "bad=[r for r in rows if r[0]!=ident(r[2]) or r[1]!=ident(b'/'.join(r[2].split(b'/')"
        "[:-1]))]\n"
        "print(len(rows), len(bad))\n",
        dir_ / ".xjdata/xjdb");
    ASSERT_EQ(lines.size(), 1u);
    // The script prints the number of rows and then the number that don't match, so nine entries
    // have to give "9 0".
    EXPECT_EQ(lines[0], std::to_string(entries.size()) + " 0");
}

}  // namespace

// ---- The record on the wire ----

namespace {

// A plain pointer that owns nothing: the test sets it before the server starts and clears it after
// the last request, while its own reference keeps the record alive.
KTVFSFSDBMetadata* gServed = nullptr;  // the record the RPC method answers with

int getFileHandler(const KTRPCMethod_s*, IKTRPCContext*, IKTRPCEnvelope*, IKTRPCEnvelope* rs) {
    return rs->setObject("file", static_cast<IKTRPCSerializable*>(gServed));
}
// Tables end with an entry whose name is null; this one has no other entry, so the method takes no
// arguments.
const KTRPCArgument_s kNoArgs[] = {{nullptr, nullptr, 0, nullptr}};
const KTRPCMethod_s kMethods[] = {{"getFile", 0, kNoArgs, getFileHandler},
                                  {nullptr, 0, nullptr, nullptr}};

// The body of the answer to one raw request on loopback.
std::string call(int port, const std::string& request) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    nettest::sendAll(fd, request);
    // Reads until the server closes the connection, which is why each request asks for
    // "Connection: close".
    std::string raw = nettest::readAll(fd, 5000);
    close(fd);
    // The blank line ends the headers, and its four characters are skipped. An answer without one
    // gives an empty body.
    const size_t end = raw.find("\r\n\r\n");
    return end == std::string::npos ? "" : raw.substr(end + 4);
}

}  // namespace

// The record answers as the record "file" with its own values, read back by the independent
// decoder of the cloud double in the JSON and the packet-message encodings.
TEST_F(KTVFSFSDBRecordTest, RecordTravelsAsFileInJsonAndPacketMessages) {
    qbtest::writeFile(dir_ / "s.jpg", "12345");
    auto r = record("s.jpg");
    const char* columns[][2] = {{"description", "sunset"}, {"favorite", "1"},
                                {"origin", "cam"},         {"origtime", "1500000000000"},
                                {"importance", "3"},       {"latitude", "48.5"}};
    for (const auto& c : columns) EXPECT_EQ(r->setProperty(c[0], KTTYPE_STRING, c[1]), 0);
    r->setPropertyText("title", "Evening");
    ASSERT_EQ(r->commitChanges(), 0);
    // The favourite and its kin change only as properties; the base refuses the plain setters.
    EXPECT_EQ(r->setFavorite(2), -4);
    // The refused setter left the value at the 1 that was written as a property.
    EXPECT_EQ(r->getFavorite(), 1);
    KTRef<IKTVFSDBMeta> dbFace;
    // Asks the object for another of its interfaces; both views must report the same flags.
    ASSERT_EQ(dbFace.query(r->obj(), KTTYPE_IID_IKTVFSDBMETA), 0);
    EXPECT_EQ(dbFace->getDBFlags(), r->getDBFlags());
    gServed = r.get();

    KTRef<KTRPCServer> rpc;
    ASSERT_EQ(KTRPCServer__new(rpc.put(), kMethods, nullptr), 0);
    nettest::Server server(static_cast<IKTHTTPServerHandler*>(rpc.get()), "/rpc/");
    ASSERT_EQ(server.rcListen, 0);
    qbtest::TempDir answers("qbrecrpc");
    qbtest::writeFile(answers / "a.json",
                      call(server.port,
                           "GET /rpc/json/getFile HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                           "Connection: close\r\n\r\n"));
    KTRef<KTPKTMessage> m(KTPKTMessage__new(nullptr));
    // The first call, without a buffer, only gives the size needed; the second one writes the
    // message into a string of that length.
    std::string body(size_t(m->serialize(nullptr, 0)), '\0');
    m->serialize(body.data(), int64_t(body.size()));
    qbtest::writeFile(answers / "a.pktm",
                      call(server.port,
                           "POST /rpc/pktm/getFile HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                           "Connection: close\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body));
    gServed = nullptr;

    const std::string fixtures = qbtest::fixturePath("cloud");
    // The part after the last dot of each answer's file name picks the decoder, so "a.json" and
    // "a.pktm" have to keep their endings. One line is printed for each file.
    const std::string script =
        "import sys\nsys.path.insert(0,sys.argv[1])\nimport rpcanswer as r\n"
        "for n in sys.argv[2:]:\n"
        "  d=r.DECODERS[n.rsplit('.',1)[1]](open(n,'rb').read())['file']\n"
        "  print(' '.join(k+'='+str(d.get(k)) for k in ['name','fileid','mimetype','size',"
        "'type','description','favorite','importance','origin','origtime','latitude','title']))\n";
    // Latitude was set as "48.5" and is expected as "48.500000": it travels as text with six
    // decimals, since Python would print a number as 48.5.
    const std::string expected =
        "name=s.jpg fileid=" + std::string(r->getID()) +
        " mimetype=image/jpeg size=5 type=0 description=sunset favorite=1 importance=3 "
        "origin=cam origtime=1500000000000 latitude=48.500000 title=Evening\n";
    // Both encodings must decode to the same values, hence the same line twice.
    EXPECT_EQ(qbtest::runChild(
                  {"python3", "-c", script, fixtures, answers / "a.json", answers / "a.pktm"}),
              expected + expected);
}
