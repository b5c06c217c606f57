/*
 * Runs catalogue searches against a SQLite-backed database in a temporary folder and compares the
 * names, order, totals and error codes that come back. The fixture opens a new database for each
 * test, fills it through the record API and adjusts columns with direct SQL. Most tests go through
 * one helper that starts a search, drains its iterator into a list of names and then reads the
 * total. The search settings are applied without a database handle, so they outlive any one
 * database and are put back to defaults on both sides of a test.
 */
#include "catalogue/ktvfs_fsdbsearch.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "catalogue/ktvfs_fsdb.h"
#include "catalogue/ktvfs_fsdbmeta.h"
#include "runtime/zrerror.h"
#include "runtime/zrlog.h"
#include "runtime/zrthreadpool.h"
#include "tests/catalogue/catvfs_testutil.h"
#include "tests/support/logcapture.h"
#include "tests/support/testutil.h"
#include "vfs/ktvfs.h"

namespace {

using cattest::Names;

// Takes a copy, so the order in which a search returned its names survives for later checks. The
// order is by bytes: '.' comes before capitals, capitals before '_', and '_' before small letters.
// Expected lists compared with the result must be written that way.
Names sorted(Names names) {
    std::sort(names.begin(), names.end());
    return names;
}

class KTVFSFSDBSearchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The pool comes first because the database is handed it through its settings; TearDown
        // undoes the two in the opposite order.
        ASSERT_EQ(zrtp__new(&pool_, "MIG", 1, -1), 0);
        KTVFSFSDBSettings settings;
        settings.basePath = dir_.path().c_str();
        settings.workerPool = pool_;
        settings.deviceId = "DEV";
        KTVFSFSDB* db = nullptr;
        ASSERT_EQ(KTVFSFSDB__new(&db, settings), 0);
        db_.reset(db);
        qbtest::drainPool(pool_);
        KTVFSFSDBSearch__applySettings(KTVFSFSDBSearchSettings());
    }
    void TearDown() override {
        KTVFSFSDBSearch__applySettings(KTVFSFSDBSearchSettings());
        db_.reset();
        zrtp__shutdown(pool_, 1);
    }

    // A file or folder on disk with its row, made through the record API.
    KTRef<KTVFSFSDBMetadata> add(const std::string& path, bool folder = false) {
        // Parents must be added before their children, since neither branch creates missing
        // folders: "sub" has to exist before "sub/inner.jpg".
        if (folder) {
            mkdir((dir_ / path).c_str(), 0755);
        } else {
            // The content fixes the size at eight bytes plus the length of the path, so
            // "IMG_1.png" holds 8 + 9 = 17 bytes. The sort test relies on such equal sizes.
            qbtest::writeFile(dir_ / path, "data of " + path);
        }
        return lookup(path);
    }
    // The outcome arrives through the result argument. The check is an EXPECT because a fatal
    // ASSERT cannot be used in a function that returns a value, so a failure here is recorded and
    // the test goes on.
    KTRef<KTVFSFSDBMetadata> lookup(const std::string& path) {
        KTVFSFSDBMetadata* r = nullptr;
        int result = 0;
        KTVFSFSDBMetadata__newByID(&r, db_.get(), nullptr, path.c_str(), nullptr, nullptr, nullptr,
                                   nullptr, &result, false);
        EXPECT_EQ(result, 0) << path;
        return KTRef<KTVFSFSDBMetadata>(r);
    }
    // Works on a connection of its own and goes round the record API, which lets a test set
    // columns directly. The statement commits by itself, so the next search can see it. The EXPECT
    // lets the close run even when the statement fails.
    void sql(const std::string& text) {
        sqlite3* conn = nullptr;
        ASSERT_EQ(db_->dbOpenStandalone(&conn), 0);
        EXPECT_EQ(sqlite3_exec(conn, text.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << text;
        sqlite3_close(conn);
    }
    // Names found by a search over the whole catalogue, or the error.
    int search(const std::string& criteria, Names* out, const char* sort = nullptr, int offset = 0,
               int count = 0, unsigned flags = 0, std::string* totalText = nullptr,
               IKTMetadataFile* folder = nullptr) {
        // With a null folder the search covers the whole catalogue; a folder turns it into a walk
        // of that folder on disk.
        KTVFSContext ctx = {};
        ctx.folder = folder;
        KTRef<IKTIter> iter;
        int rc = KTVFSFSDB__advSearchFiles(db_.get(), &ctx, criteria.c_str(), sort, offset, count,
                                           flags, iter.put());
        // On an error the caller's list and total stay as they were, so they mean something only
        // when the result is 0.
        if (rc < 0) return rc;
        *out = cattest::drainNames(iter.get());
        // Read after the drain, so the total reflects the iterator once its rows have been handed
        // out.
        if (totalText) *totalText = cattest::windowTotal(iter.get());
        return 0;
    }

    // A small catalogue of files and folders with a few column values set.
    void smallCatalogue() {
        // The names are picked for their near misses: BEACH and beach2 differ in case, and IMG_1
        // and IMGX1 differ just where a LIKE wildcard '_' would match both. Columns not set below
        // stay as the record API left them, which the negative and owner tests depend on.
        add("BEACH.JPG");
        add("beach2.jpg");
        add("notes.txt");
        add("IMG_1.png");
        add("IMGX1.png");
        add(".hidden");
        sub_ = add("sub", true);
        add("sub/inner.jpg");
        sql("UPDATE vfs_files SET f_favorite=1, f_latitude=12.5, f_origin='cam' "
            "WHERE f_name='BEACH.JPG'");
        sql("UPDATE vfs_files SET f_latitude=-3, f_ownerid='00112233445566778899aabbccddeeff' "
            "WHERE f_name='notes.txt'");
        sql("UPDATE vfs_files SET f_ownerid='ffffffffffffffffffffffffffffffff' "
            "WHERE f_name='IMG_1.png'");
    }

    // Members are destroyed in reverse order, so being declared first keeps the folder on disk
    // until the references below are gone.
    qbtest::TempDir dir_{"qbsearch"};
    zrtp_s* pool_ = nullptr;
    KTRef<KTVFSFSDB> db_;
    // Null until smallCatalogue has run; the folder tests take their scope from it.
    KTRef<KTVFSFSDBMetadata> sub_;
};

struct Expect {
    const char* criteria;
    Names names;  // sorted
};

// Each criterion finds the same objects whether SQL answers it or the in-memory filter does: an
// "or" with a criterion of no column leaves the whole test to the filter.
TEST_F(KTVFSFSDBSearchTest, OneMeaningInSQLAndInMemory) {
    smallCatalogue();
    KTVFSFSDBSearchSettings settings;
    // Capitals here against small letters in the column and the criteria show that ids compare
    // without regard to case. Rows with no owner of their own count as this user's, so the search
    // for this id returns all but IMG_1.png, whose owner is another id.
    settings.signedInUserId = "00112233445566778899AABBCCDDEEFF";
    KTVFSFSDBSearch__applySettings(settings);
    const Names images = {"BEACH.JPG", "IMGX1.png", "IMG_1.png", "beach2.jpg", "inner.jpg"};
    // Some expectations are easy to misread. "img_" finds IMG_1.png and not IMGX1.png, because '_'
    // and '%' are plain characters in a value. The stored latitude -3 matches the text "-3.0". An
    // unset origin fails even "!=" and "doesNotContain", so those cases return BEACH.JPG alone.
    // Suffix and prefix tests ignore case.
    const Expect cases[] = {
        {"name contains \"beach\"", {"BEACH.JPG", "beach2.jpg"}},
        {"name containsSuffix \".jpg\"", {"BEACH.JPG", "beach2.jpg", "inner.jpg"}},
        {"name containsSuffix \"g\"", images},
        {"name containsSuffix \"jp\"", {}},
        {"name doesNotContainSuffix \"G\"", {".hidden", "notes.txt", "sub"}},
        {"name containsPrefix \"img_\"", {"IMG_1.png"}},
        {"name containsPrefix \"IMG\"", {"IMGX1.png", "IMG_1.png"}},
        {"name contains \"%\"", {}},
        {"name doesNotContainPrefix \".\" and type = \"1\"", {"sub"}},
        {"mediatype = \"image\"", images},
        {"latitude > \"10\"", {"BEACH.JPG"}},
        {"latitude = \"12.5\"", {"BEACH.JPG"}},
        {"latitude < \"0\"", {"notes.txt"}},
        {"latitude contains \"12.5\"", {"BEACH.JPG"}},
        {"latitude contains \"-3.0\"", {"notes.txt"}},
        {"favorite = \"1\" or favorite = \"0x2\"", {"BEACH.JPG"}},
        {"origin = \"cam\"", {"BEACH.JPG"}},
        {"origin != \"x\"", {"BEACH.JPG"}},
        {"origin doesNotContain \"x\"", {"BEACH.JPG"}},
        {"ownerid = \"00112233445566778899aabbccddeeff\"",
         {".hidden", "BEACH.JPG", "IMGX1.png", "beach2.jpg", "inner.jpg", "notes.txt", "sub"}},
        {"ownerid = \"ffffffffffffffffffffffffffffffff\"", {"IMG_1.png"}},
        {"name exists \"x\"", {}},
        {"name derivedfrom \"x\" or name containedBy \"y\"", {}},
        {"type = \"1\" and name = \"sub\"", {"sub"}},
        {"parentid = \"0\" and type = \"0\" and name containsPrefix \"b\"",
         {"BEACH.JPG", "beach2.jpg"}},
    };
    for (const Expect& c : cases) {
        Names found;
        ASSERT_EQ(search(c.criteria, &found), 0) << c.criteria;
        EXPECT_EQ(sorted(found), c.names) << "SQL: " << c.criteria;
        // The parentheses keep the criterion a single operand whatever operators it holds. No size
        // is below -1, so the added half matches nothing and the expected names stay the same.
        std::string inMemory = std::string("(") + c.criteria + ") or size < \"-1\"";
        ASSERT_EQ(search(inMemory, &found), 0) << inMemory;
        EXPECT_EQ(sorted(found), c.names) << "memory: " << c.criteria;
    }
}

// Without a sort a search hands out its rows in the table's order, whether the statement reads
// the table or (for LIKE tests that one index holds) the index first.
TEST_F(KTVFSFSDBSearchTest, UnsortedResultsKeepTheTableOrder) {
    smallCatalogue();
    Names tableOrder;
    {
        sqlite3* conn = nullptr;
        ASSERT_EQ(db_->dbOpenStandalone(&conn), 0);
        sqlite3_stmt* stmt = nullptr;
        // Ordering by rowid states the table's order outright, giving a reference that does not
        // depend on which index SQLite picks.
        ASSERT_EQ(sqlite3_prepare_v2(conn, "SELECT f_name FROM vfs_files ORDER BY rowid", -1, &stmt,
                                     nullptr),
                  SQLITE_OK);
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            const unsigned char* name = sqlite3_column_text(stmt, 0);
            // SQLite returns a null pointer for a NULL column, and a string cannot be built from
            // one. The text is copied here because the next step or the finalize invalidates the
            // pointer.
            tableOrder.push_back(name ? reinterpret_cast<const char*>(name) : "");
        }
        sqlite3_finalize(stmt);
        sqlite3_close(conn);
    }
    // The cases vary which columns the LIKE tests touch: one column, two joined by "or", and one
    // beside a plain comparison. The mimetype half of the last case adds no name, as notes.txt
    // already has an "e"; it only brings in a second column.
    const Expect cases[] = {
        {"name contains \"i\"", {".hidden", "IMGX1.png", "IMG_1.png", "inner.jpg"}},
        {"name containsSuffix \"g\" and name doesNotContain \"x\"",
         {"BEACH.JPG", "IMG_1.png", "beach2.jpg", "inner.jpg"}},
        {"mediatype = \"image\"",
         {"BEACH.JPG", "IMGX1.png", "IMG_1.png", "beach2.jpg", "inner.jpg"}},
        {"latitude contains \".\"", {"BEACH.JPG", "notes.txt"}},
        {"origin contains \"a\" or name contains \"2\"", {"BEACH.JPG", "beach2.jpg"}},
        {"name contains \"e\" and type = \"0\"",
         {".hidden", "BEACH.JPG", "beach2.jpg", "inner.jpg", "notes.txt"}},
        {"name contains \"e\" or mimetype contains \"text\"",
         {".hidden", "BEACH.JPG", "beach2.jpg", "inner.jpg", "notes.txt"}},
    };
    for (const Expect& c : cases) {
        Names found;
        ASSERT_EQ(search(c.criteria, &found), 0) << c.criteria;
        EXPECT_EQ(sorted(found), c.names) << c.criteria;
        // Walking the table's names and keeping those found gives the expected order. This works
        // because no two objects in the small catalogue share a name; a duplicate would be counted
        // twice.
        Names inTableOrder;
        for (const std::string& name : tableOrder) {
            if (std::count(found.begin(), found.end(), name)) inTableOrder.push_back(name);
        }
        EXPECT_EQ(found, inTableOrder) << c.criteria;
    }
}

// Each string breaks a rule of its own: a number with trailing text, an unknown key, a text
// operator on a numeric key, a dangling "and", a word where a size belongs, a number too large for
// 32 bits, and a text operator on mediatype.
TEST_F(KTVFSFSDBSearchTest, BadCriteriaFailBeforeAnyStatement) {
    smallCatalogue();
    for (const char* bad :
         {"type = \"1x\"", "nokey = \"1\"", "type contains \"1\"", "name = \"x\" and",
          "size > \"big\"", "type = \"99999999999\"", "mediatype contains \"image\""}) {
        Names found;
        EXPECT_EQ(search(bad, &found), ZR_EINVAL) << bad;
    }
    std::string longCriteria = "name = \"" + std::string(3000, 'x') + "\"";
    Names found;
    EXPECT_EQ(search(longCriteria, &found), 0) << "values are bound, not part of the text";
    std::string many = "name = \"a\"";
    // This makes 201 tests in 2,810 characters, less text than the 3,009 characters accepted
    // above. What is refused is therefore the number of tests, not the length.
    for (int i = 0; i < 200; ++i) many += " or name = \"a\"";
    EXPECT_EQ(search(many, &found), ZR_EINVAL);
}

// Covers a sort on a column, a sort that needs sizes, and a sort applied to rows the in-memory
// filter has picked. A leading '-' reverses one key, while '+' or no sign means ascending.
TEST_F(KTVFSFSDBSearchTest, SortInSQLOrInMemory) {
    smallCatalogue();
    Names found;
    ASSERT_EQ(search("type = \"0\"", &found, "-name"), 0);
    // Bytes order the names, as SQLite's BINARY collation does ('X' before '_').
    EXPECT_EQ(found, (Names{"notes.txt", "inner.jpg", "beach2.jpg", "IMG_1.png", "IMGX1.png",
                            "BEACH.JPG", ".hidden"}));
    // A key without a column moves the whole sort into memory; equal sizes fall to the name.
    ASSERT_EQ(search("type = \"0\" and name containsSuffix \"png\"", &found, "+size, name"), 0);
    // Both files are 17 bytes, so the size key ties and the name decides: 'X' sorts before '_'.
    // Reversing only the name key in the next search swaps the pair.
    EXPECT_EQ(found, (Names{"IMGX1.png", "IMG_1.png"}));
    ASSERT_EQ(search("type = \"0\" and name containsSuffix \"png\"", &found, "size,-name"), 0);
    EXPECT_EQ(found, (Names{"IMG_1.png", "IMGX1.png"}));
    // An unknown sort key is passed over, whereas an unknown key in the criteria is an error. Key
    // names are matched without regard to case.
    ASSERT_EQ(search("name containsSuffix \"png\" or size < \"-1\"", &found, "nokey,-NAME"), 0);
    EXPECT_EQ(found, (Names{"IMG_1.png", "IMGX1.png"}));
}

TEST_F(KTVFSFSDBSearchTest, HiddenNamesAndEmptiness) {
    smallCatalogue();
    Names found;
    // Empty criteria match everything, and a count of 0 sets no limit, so the flag alone accounts
    // for the missing .hidden.
    ASSERT_EQ(search("", &found, "name", 0, 0, KTVFSFSDB_SEARCH_HIDE_DOT), 0);
    EXPECT_EQ(found, (Names{"BEACH.JPG", "IMGX1.png", "IMG_1.png", "beach2.jpg", "inner.jpg",
                            "notes.txt", "sub"}));
    // The answer has three outcomes: 0 when something matches, 1 when nothing does, and a negative
    // error code. Callers must not treat it as a plain true or false.
    EXPECT_EQ(KTVFSFSDB__advSearchFilesIsEmpty(db_.get(), nullptr, "name = \"notes.txt\""), 0);
    EXPECT_EQ(KTVFSFSDB__advSearchFilesIsEmpty(db_.get(), nullptr, "name = \"none\""), 1);
    EXPECT_EQ(KTVFSFSDB__advSearchFilesIsEmpty(db_.get(), nullptr, "name ="), ZR_EINVAL);
    KTVFSContext ctx = {};
    ctx.folder = sub_.get();
    // The criteria are valid; it is the folder in the context that this call does not support.
    EXPECT_EQ(KTVFSFSDB__advSearchFilesIsEmpty(db_.get(), &ctx, "type = \"0\""), ZR_EUNSUPP);
    // A value with quotes from a tree built in code stays a value.
    KTSearchNode* tree = nullptr;
    // Pasted into criteria text, the value would read as origin = "x" or origin != "", which
    // BEACH.JPG with its origin "cam" would satisfy. An answer of 1, empty, shows that the whole
    // string was compared as one value.
    ASSERT_EQ(ktsp__newRelation("origin", KTSP_OP_EQ, "x\" or origin != \"", &tree), 0);
    EXPECT_EQ(KTVFSFSDB__advSearchTreeIsEmpty(db_.get(), tree), 1);
    // The search leaves the tree with its caller, who has to free it.
    ktsp__freeTree(tree);
}

// A listing's filter is joined to the folder test as a tree, so no criteria can list anything
// outside the folder.
TEST_F(KTVFSFSDBSearchTest, ListingFilterStaysInItsFolder) {
    smallCatalogue();
    add("sub/.secret.jpg");
    add("sub/other.txt");
    const std::string subId = sub_->getID();
    // Joined as plain text, an "or" in these strings could escape the folder test, because "and"
    // binds tighter. Some, such as parentid = "0", contradict the folder test and may return no
    // rows; the loop below checks whatever does come back.
    const char* attempts[] = {
        "type = \"0\" or type = \"1\"",
        "parentid = \"0\"",
        "parentid = \"0\" or parentid != \"0\"",
        "name contains \"\" or size >= \"0\"",
        "(((name contains \"beach\"))) or mediatype = \"image\"",
        "name = \"1\" () type != \"0\"",
    };
    for (const char* criteria : attempts) {
        for (unsigned flags : {0u, unsigned(KTVFSFSDB_SEARCH_HIDE_DOT)}) {
            KTRef<IKTIter> iter;
            ASSERT_EQ(KTVFSFSDB__advSearchChildren(db_.get(), sub_.get(), criteria, "name", 0, 0,
                                                   flags, iter.put()),
                      0)
                << criteria;
            for (;;) {
                // The tag is passed by address, so it is set afresh for each call.
                unsigned tag = KTTYPE_ANY;
                void* value = nullptr;
                if (iter->getNext(&tag, &value) < 0) break;
                auto* file = static_cast<IKTMetadataFile*>(value);
                EXPECT_EQ(std::string(file->getParentID()), subId) << criteria;
                if (flags) {
                    EXPECT_NE(file->getName()[0], '.') << criteria;
                }
                // Each record comes out of the iterator with a reference that the loop has to give
                // back.
                file->dnref();
            }
        }
    }
    KTRef<IKTIter> iter;
    // Placed between parentheses as text, this would balance into (a = "1") or (type != "0").
    // Parsed by itself it is malformed, and the call has to refuse it.
    EXPECT_EQ(KTVFSFSDB__advSearchChildren(db_.get(), sub_.get(), "a = \"1\") or (type != \"0\"",
                                           nullptr, 0, 0, 0, iter.put()),
              ZR_EINVAL);
    // Null criteria mean no filter, so only the dot flag removes .secret.jpg from the three files
    // in the folder.
    ASSERT_EQ(KTVFSFSDB__advSearchChildren(db_.get(), sub_.get(), nullptr, "name", 0, 0,
                                           KTVFSFSDB_SEARCH_HIDE_DOT, iter.put()),
              0);
    EXPECT_EQ(cattest::drainNames(iter.get()), (Names{"inner.jpg", "other.txt"}));
    ASSERT_EQ(KTVFSFSDB__advSearchChildren(db_.get(), nullptr, "type = \"1\"", nullptr, 0, 0, 0,
                                           iter.put()),
              0);
    EXPECT_EQ(cattest::drainNames(iter.get()), (Names{"sub"}));
}

// A search scoped to a folder walks it on disk: files without rows get them, dot folders are not
// entered when dot names are hidden, the catalogue's own folder never.
TEST_F(KTVFSFSDBSearchTest, FolderSearchWalksTheDisk) {
    smallCatalogue();
    // These folders and files are made directly on disk and not through add, so the walk has to
    // find them without rows.
    mkdir((dir_ / "sub/.dot").c_str(), 0755);
    mkdir((dir_ / "sub/deeper").c_str(), 0755);
    qbtest::writeFile(dir_ / "sub/.dot/deep.jpg");
    qbtest::writeFile(dir_ / "sub/deeper/new.jpg");
    Names found;
    ASSERT_EQ(search("name containsSuffix \".jpg\"", &found, "name", 0, 0, 0, nullptr, sub_.get()),
              0);
    EXPECT_EQ(found, (Names{"deep.jpg", "inner.jpg", "new.jpg"}));
    // deep.jpg drops out because its parent is a dot folder, though its own name has no dot. The
    // SQL limit flag must make no difference to a search that walks the disk.
    ASSERT_EQ(search("name containsSuffix \".jpg\"", &found, "-name", 0, 0,
                     KTVFSFSDB_SEARCH_HIDE_DOT | KTVFSFSDB_SEARCH_SQL_LIMIT, nullptr, sub_.get()),
              0);
    EXPECT_EQ(found, (Names{"new.jpg", "inner.jpg"}));
    // The walk made the new file's row: a search over the database now finds it.
    ASSERT_EQ(search("name = \"new.jpg\"", &found), 0);
    EXPECT_EQ(found, (Names{"new.jpg"}));
    std::string count;
    // A count-only search hands out no rows; the answer is carried by the total alone.
    ASSERT_EQ(search("type = \"1\"", &found, nullptr, 0, 0, KTVFSFSDB_SEARCH_COUNT_ONLY, &count,
                     sub_.get()),
              0);
    EXPECT_TRUE(found.empty());
    EXPECT_EQ(count, "2");  // .dot and deeper
}

// Windows in SQL or in memory, the three total modes, and the cap of 16384 rows.
TEST_F(KTVFSFSDBSearchTest, WindowsTotalsAndCap) {
    // Records are made only for what the windows hand out.
    KTVFSFSDBSearchSettings settings;
    settings.lazyLoad = true;
    KTVFSFSDBSearch__applySettings(settings);
    KTRef<KTVFSFSDBMetadata> folder = add("big", true);
    // One child through the record API; the other 16,999 copy its row through the catalogue's
    // own statement call, with names f00000 to f16999.
    KTVFSFSDBMetadata* first = nullptr;
    KTVFSFSDBMetadata__newByPath(&first, db_.get(), "f00000", folder.get(), nullptr, nullptr, 0,
                                 nullptr, nullptr);
    ASSERT_NE(first, nullptr);
    const std::string firstId = first->getID();
    first->dnref();
    // The recursive part yields 1 to 16999 and is crossed with the single row of the first child,
    // giving 16,999 copies with distinct ids. Zero padding makes the byte order of the names equal
    // their numeric order, which the windows below rely on.
    ASSERT_EQ(db_->dbExecute("test",
                             ("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                              "WHERE i < 16999) INSERT INTO vfs_files (f_fileid, f_type, "
                              "f_parentid, f_mtype, f_name, f_creation, f_dbctime, f_dbmtime) "
                              "SELECT printf('bulk%05d', i), f_type, f_parentid, f_mtype, "
                              "printf('f%05d', i), f_creation, f_dbctime, f_dbmtime FROM n, "
                              "vfs_files WHERE f_fileid = '" +
                              firstId + "'")
                                 .c_str(),
                             true),
              0);
    {
        // Must exist before the search starts, or the warning about the cap would not be captured.
        qbtest::LogCapture log(ZRLOG_WARNING);
        KTRef<IKTIter> iter;
        // The folder holds 17,000 children, but rows past the first 16,384 are cut off. From
        // offset 16380 that leaves 16384 - 16380 = 4 names, f16380 to f16383. No total is given,
        // since the cut answer cannot supply the true one.
        ASSERT_EQ(KTVFSFSDB__advSearchChildren(db_.get(), folder.get(), nullptr, "name", 16380, 0,
                                               0, iter.put()),
                  0);
        EXPECT_EQ(cattest::drainNames(iter.get()), (Names{"f16380", "f16381", "f16382", "f16383"}));
        EXPECT_EQ(cattest::windowTotal(iter.get()), "absent");
        EXPECT_TRUE(log.saw("advSearch: MAX RESULT SET SIZE HIT!")) << log.text();
    }
    struct Window {
        const char* criteria;
        const char* sort;
        int offset, count;
        unsigned flags;
        Names names;
        const char* total;
    };
    // With either flag SQL applies part of the window itself, and the expected total is then
    // "absent".
    const unsigned sqlWindow = KTVFSFSDB_SEARCH_SQL_LIMIT | KTVFSFSDB_SEARCH_SQL_OFFSET;
    // Prefix "f0001" covers f00010 to f00019, ten rows, so offset 8 with count 5 yields just two.
    // Prefix "f1" descends from f16999, and skipping 100 lands on f16899. The last case counts
    // 17,000 rows, so the cap does not apply to a count.
    const Window windows[] = {
        {"name containsPrefix \"f0001\"", "name", 2, 3, 0, {"f00012", "f00013", "f00014"}, "10"},
        {"name containsPrefix \"f0001\"", "-name", 0, 2, 0, {"f00019", "f00018"}, "10"},
        {"name containsPrefix \"f0001\"", "name", 8, 5, 0, {"f00018", "f00019"}, "10"},
        {"name containsPrefix \"f1\"",
         "-name",
         100,
         3,
         sqlWindow,
         {"f16899", "f16898", "f16897"},
         "absent"},
        {"name containsPrefix \"f1\"",
         "name",
         5,
         2,
         KTVFSFSDB_SEARCH_SQL_LIMIT,
         {"f10005", "f10006"},
         "absent"},
        {"name containsPrefix \"f1\"",
         "name",
         5,
         2,
         KTVFSFSDB_SEARCH_SQL_OFFSET,
         {"f10005", "f10006"},
         "absent"},
        // Rows the in-memory filter may drop keep the window out of SQL.
        {"name containsPrefix \"f0001\" and (size >= \"0\" or size < \"0\")",
         "name",
         2,
         3,
         sqlWindow,
         {"f00012", "f00013", "f00014"},
         "10"},
        {"name containsPrefix \"f0\"", nullptr, 0, 0, KTVFSFSDB_SEARCH_COUNT_ONLY, {}, "10000"},
        {"name containsPrefix \"f0\" or size < \"-1\"",
         nullptr,
         0,
         0,
         KTVFSFSDB_SEARCH_COUNT_ONLY,
         {},
         "10000"},
        {"name containsPrefix \"f\"", nullptr, 0, 0, KTVFSFSDB_SEARCH_COUNT_ONLY, {}, "17000"},
    };
    for (const Window& w : windows) {
        Names found;
        std::string totalText;
        ASSERT_EQ(search(w.criteria, &found, w.sort, w.offset, w.count, w.flags, &totalText), 0)
            << w.criteria;
        EXPECT_EQ(found, w.names) << w.criteria << " " << w.offset << "+" << w.count;
        EXPECT_EQ(totalText, w.total) << w.criteria << " " << w.offset << "+" << w.count;
    }
    KTRef<IKTIter> iter;
    ASSERT_EQ(KTVFSFSDB__advSearchFiles(db_.get(), nullptr, "name = \"f00001\"", nullptr, 0, 0, 0,
                                        iter.put()),
              0);
    // The total can be replaced after the search, and a negative number takes it away again.
    EXPECT_EQ(KTVFSFSDBAdvSearchIterator__setTotal(iter.get(), 42), 0);
    EXPECT_EQ(cattest::windowTotal(iter.get()), "42");
    EXPECT_EQ(KTVFSFSDBAdvSearchIterator__setTotal(iter.get(), -1), 0);
    EXPECT_EQ(cattest::windowTotal(iter.get()), "absent");
}

// A window read by itself hands out the same slice, with the same total, as the whole answer
// read at once, for orders SQL gives and for the table's own order, with records made as rows are
// read and as they are handed out.
TEST_F(KTVFSFSDBSearchTest, WindowIsTheSliceOfTheWholeAnswer) {
    add("deep", true);
    // For example, i = 8 gives deep/pic1-8.txt: 8 % 3 is not 0, 8 % 7 is 1, 8 is even, and 8 % 4
    // is 0. The number i in the name keeps names unique across both folders, so the update by name
    // touches one row. With the folder there are 25 objects.
    for (int i = 0; i < 24; ++i) {
        // Sizes repeat, so the size order has ties for the id to settle.
        const std::string name = (i % 3 ? "pic" : "Doc") + std::to_string(i % 7) + "-" +
                                 std::to_string(i) + (i % 2 ? ".jpg" : ".txt");
        add((i % 4 ? "" : "deep/") + name);
        if (i % 5 == 0) sql("UPDATE vfs_files SET f_favorite=1 WHERE f_name='" + name + "'");
    }
    struct Query {
        const char* criteria;
        const char* sort;
    };
    const Query queries[] = {
        {"", nullptr},
        {"", "name"},
        {"name contains \"pic\"", "-name"},
        {"name contains \"pic\"", nullptr},
        {"type = \"0\"", "size"},
        {"type = \"0\"", "-size,name"},
        {"favorite = \"1\" or name containsPrefix \"doc\"", "name"},
        {"name contains \"nothing like this\"", "name"},
    };
    struct Window {
        int offset, count;
    };
    // Against the 25 objects of the widest query, {22, 3} ends exactly at the last row, {25, 2}
    // starts just past it, {40, 10} lies well beyond, and {10, 100} overruns the end.
    const Window windows[] = {{0, 1}, {0, 5}, {3, 4}, {10, 100}, {22, 3}, {25, 2}, {40, 10}};
    // Each pass deletes a file at its end, so the eager pass starts with a row whose file the lazy
    // pass removed.
    for (const bool lazy : {true, false}) {
        KTVFSFSDBSearchSettings settings;
        settings.lazyLoad = lazy;
        KTVFSFSDBSearch__applySettings(settings);
        for (const Query& q : queries) {
            Names whole;
            std::string wholeTotal;
            ASSERT_EQ(search(q.criteria, &whole, q.sort, 0, 0, 0, &wholeTotal), 0) << q.criteria;
            for (const Window& w : windows) {
                SCOPED_TRACE(testing::Message()
                             << (lazy ? "lazy" : "eager") << " '" << q.criteria << "' by "
                             << (q.sort ? q.sort : "(none)") << " " << w.offset << "+" << w.count);
                Names part;
                std::string partTotal;
                ASSERT_EQ(search(q.criteria, &part, q.sort, w.offset, w.count, 0, &partTotal), 0);
                // Both ends are clamped to the size, so an offset of 40 gives an empty slice at
                // the end and not an iterator outside the list.
                const size_t from = std::min(size_t(w.offset), whole.size());
                const size_t to = std::min(from + size_t(w.count), whole.size());
                EXPECT_EQ(part, Names(whole.begin() + long(from), whole.begin() + long(to)));
                EXPECT_EQ(partTotal, wholeTotal);
            }
        }
        // A file gone from the disk gives way to the row after the window, as in a whole read;
        // the total still counts its row, as a whole read's does.
        Names before;
        std::string beforeTotal;
        ASSERT_EQ(search("type = \"0\"", &before, "name", 0, 0, 0, &beforeTotal), 0);
        ASSERT_GE(before.size(), 8u);
        // The list holds bare names, so the file may lie at the top or in deep. The second unlink
        // runs only if the first one fails.
        ASSERT_TRUE(unlink((dir_ / before[3]).c_str()) == 0 ||
                    unlink((dir_ / ("deep/" + before[3])).c_str()) == 0);
        Names part;
        std::string partTotal;
        ASSERT_EQ(search("type = \"0\"", &part, "name", 2, 4, 0, &partTotal), 0);
        // Offset 2 and count 4 would normally give entries 2 to 5. With entry 3 gone from the
        // disk, entry 6 moves up to fill the window.
        EXPECT_EQ(part, (Names{before[2], before[4], before[5], before[6]})) << lazy;
        EXPECT_EQ(partTotal, beforeTotal) << lazy;
    }
}

// A window of a large answer reads its own rows only: records are made for those rows as they
// are read (eager) or none before they are handed out (lazy), never one for every row.
TEST_F(KTVFSFSDBSearchTest, AWindowMakesRecordsForItsRowsOnly) {
    for (int i = 0; i < 120; ++i) add("pic" + std::to_string(i) + ".jpg");
    struct Case {
        bool lazy;
        const char* instances;
    };
    // The newline is part of the match; without it, "Instances: 5" would also accept 50 or 57.
    const Case cases[] = {{false, "Instances: 5\n"}, {true, "Instances: 0\n"}};
    for (const Case& c : cases) {
        KTVFSFSDBSearchSettings settings;
        settings.lazyLoad = c.lazy;
        KTVFSFSDBSearch__applySettings(settings);
        qbtest::LogCapture log(ZRLOG_INFO);
        Names found;
        std::string total;
        // The window asks for 5 of 120 matching rows. The total has to be 120 all the same, so the
        // other rows are counted without records being made for them.
        ASSERT_EQ(search("name contains \"pic\"", &found, nullptr, 10, 5, KTVFSFSDB_SEARCH_HIDE_DOT,
                         &total),
                  0);
        EXPECT_EQ(found.size(), 5u) << c.lazy;
        EXPECT_EQ(total, "120") << c.lazy;
        EXPECT_TRUE(log.saw(c.instances)) << c.lazy << "\n" << log.text();
    }
}

// The file is deleted after the search has returned and before the first row is read, which is the
// gap that lazy loading opens. Draining first would hand out both names and prove nothing.
TEST_F(KTVFSFSDBSearchTest, LazyRecordsOfVanishedFilesAreSkipped) {
    smallCatalogue();
    KTVFSFSDBSearchSettings settings;
    settings.lazyLoad = true;
    KTVFSFSDBSearch__applySettings(settings);
    KTRef<IKTIter> iter;
    ASSERT_EQ(KTVFSFSDB__advSearchFiles(db_.get(), nullptr, "name contains \"beach\"", "name", 0, 0,
                                        0, iter.put()),
              0);
    ASSERT_EQ(unlink((dir_ / "BEACH.JPG").c_str()), 0);
    EXPECT_EQ(cattest::drainNames(iter.get()), (Names{"beach2.jpg"}));
    KTRef<IKTWindowedIterator> window;
    ASSERT_EQ(window.query(iter.get(), KTTYPE_IID_IKTWINDOWEDITERATOR), 0);
    KTRef<IKTRPCArgumentValue> count;
    ASSERT_EQ(window->getCountArgument(count.put()), 0);
    // The count is offered as text only: asking for an integer is refused, and the tag is then set
    // again for the second request.
    unsigned tag = KTTYPE_INT;
    void* text = nullptr;
    EXPECT_EQ(count->getRPCArgumentValue(&tag, &text), ZR_EINVAL);
    tag = KTTYPE_STRING;
    ASSERT_EQ(count->getRPCArgumentValue(&tag, &text), 0);
    // Two rows matched, and the one whose file vanished is not in the total once the iterator has
    // been drained.
    EXPECT_STREQ(static_cast<const char*>(text), "1");
}

}  // namespace
