// File map: the send-or-skip decision over a real SQLite file, values that SQL text would
// mangle, older map files (no index, repeated rows, the JSON map), names and removal.
#include "client/xjimport/xjfilemap.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "runtime/zrerror.h"
#include "tests/support/logcapture.h"
#include "tests/support/testutil.h"

namespace {

// What SQLite itself says of the file: one text value of the first row, or "" without a row.
std::string sqlValue(const std::string& path, const std::string& sql) {
    // Opens a connection of its own, so it sees what the map has committed and not what the map
    // holds in memory. A failed open, a bad statement and an SQL NULL give "" too, which no
    // expected count matches.
    sqlite3* db = nullptr;
    std::string value;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0) != nullptr)
            value = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        // The text belongs to the statement, so it is copied into value before this call.
        // Finalizing a null statement, as after a failed prepare, does nothing.
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return value;
}

// Stands in for another program writing to the map file. The create flag lets a test build an old
// map before any load. A failed ASSERT leaves just this helper, and the calling test goes on.
void sqlExec(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
        SQLITE_OK);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
}

TEST(QBFileMap, DecidesFromTimeAndSizeAndRecordsOnlyInTheRecordPhase) {
    qbtest::TempDir dir;
    QBFileMap map("task1");
    ASSERT_EQ(map.load(dir.path() + "/" + QBFileMap::fileNameFor("task1")), 0);
    struct Step {
        const char* what;
        int phase;
        int64_t time, size;
        // What check returns: 1 to send the file, 0 to skip it.
        int answer;
        const char* rows;  // rows of the key afterwards
    } steps[] = {
        {"new file, deciding", QBFILEMAP_PHASE_DECIDE, 1000, 10, 1, "0"},
        {"new file, recorded after sending", QBFILEMAP_PHASE_RECORD, 1000, 10, 1, "1"},
        {"unchanged", QBFILEMAP_PHASE_DECIDE, 1000, 10, 0, "1"},
        {"unchanged, record phase", QBFILEMAP_PHASE_RECORD, 1000, 10, 0, "1"},
        {"size changed, deciding", QBFILEMAP_PHASE_DECIDE, 1000, 11, 1, "1"},
        {"still the old row", QBFILEMAP_PHASE_DECIDE, 1000, 10, 0, "1"},
        {"size changed, recorded", QBFILEMAP_PHASE_RECORD, 1000, 11, 1, "1"},
        {"the new size is known", QBFILEMAP_PHASE_DECIDE, 1000, 11, 0, "1"},
        {"time changed, recorded", QBFILEMAP_PHASE_RECORD, -2000, 11, 1, "1"},
        {"a negative time is kept", QBFILEMAP_PHASE_DECIDE, -2000, 11, 0, "1"},
    };
    // The steps build on one another and share one key. After 1000/10 is recorded, deciding on
    // size 11 answers 1 but leaves the row, so 1000/10 still answers 0; once 11 is recorded,
    // 1000/11 answers 0. The row count stays at 1, so recording a change replaces the row.
    for (const Step& s : steps) {
        QBFileMapNode node;
        EXPECT_EQ(map.check(s.phase, "key/+A", s.time, s.size, &node), s.answer) << s.what;
        // The key is filled in even on the first step, when the map has no row for it.
        EXPECT_EQ(node.key, "key/+A") << s.what;
        EXPECT_EQ(sqlValue(map.path(), "SELECT count(*) FROM filedb WHERE f_id = 'key/+A'"), s.rows)
            << s.what;
    }
    EXPECT_EQ(sqlValue(map.path(), "SELECT f_modTime || ' ' || f_fileSize FROM filedb"), "-2000 11")
        << "signed decimal text";
}

TEST(QBFileMap, ValuesRoundTripWhateverTheyHoldAndTheTableSurvives) {
    qbtest::TempDir dir;
    QBFileMap map("task2");
    ASSERT_EQ(map.load(dir.path() + "/map.db"), 0);
    // Longer than the VARCHAR(255) that older maps declare; SQLite does not enforce such lengths,
    // so the id must come back whole.
    const std::string longId(1000, 'L');
    // The fourth pair would close a double-quoted value list and start a statement of its own if
    // it were pasted into SQL text; it has to be stored as plain data.
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "id1"},
        {"with \"double\" quotes", "dev\"id"},
        {"with 'single' quotes", "it's"},
        {"\", \"1\", \"2\"); DROP TABLE filedb; --", "x\"); DELETE FROM filedb; --"},
        {"f_id", "f_fileID"},  // a quoted text equal to a column name is still a text
        {"f_modTime", "f_modTime"},
        {"long device id", longId},
        {"snow ☃ and tab\t", "ü/ö+ä=="},
    };
    int64_t n = 0;
    for (const auto& [key, fileID] : cases) {
        ++n;
        // Time and size differ per row, 1 and 10 for the first pair and 8 and 80 for the last, so
        // an answer taken from the wrong row shows.
        EXPECT_EQ(map.put({key, n, n * 10, fileID, std::nullopt}), 0) << key;
    }
    for (int64_t i = 0; i < n; ++i) {
        const auto& [key, fileID] = cases[i];
        QBFileMapNode node;
        ASSERT_EQ(map.find(key, &node), 0) << key;
        EXPECT_EQ(node.modTime, i + 1) << key;
        EXPECT_EQ(node.fileSize, (i + 1) * 10) << key;
        ASSERT_TRUE(node.fileID) << key;
        EXPECT_EQ(*node.fileID, fileID) << key;
        EXPECT_FALSE(node.updateID) << key;
    }
    // A dropped table would make this "" and a deleted row would make it less than n.
    EXPECT_EQ(sqlValue(map.path(), "SELECT count(*) FROM filedb"), std::to_string(n));
    EXPECT_EQ(map.remove("\", \"1\", \"2\"); DROP TABLE filedb; --"), 0);
    // A null node asks just whether the key is there.
    EXPECT_EQ(map.find("\", \"1\", \"2\"); DROP TABLE filedb; --", nullptr), ZR_ENOENT);
    EXPECT_EQ(map.find("f_id", nullptr), 0) << "removing one key leaves the others";
    EXPECT_EQ(sqlValue(map.path(), "SELECT count(*) FROM filedb"), std::to_string(n - 1));
}

// What one key's lookup answers, as a text to compare.
std::string lookedUp(QBFileMap& map, const std::string& key) {
    // Gives one line such as "3 9 id3 (null)", or "rc -3" for a key that is not in the map. The
    // "(null)" keeps a missing id apart from an empty one.
    QBFileMapNode node;
    const int rc = map.find(key, &node);
    if (rc != 0) return "rc " + std::to_string(rc);
    auto text = [](const std::optional<std::string>& value) { return value ? *value : "(null)"; };
    return std::to_string(node.modTime) + " " + std::to_string(node.fileSize) + " " +
           text(node.fileID) + " " + text(node.updateID);
}

TEST(QBFileMap, AFoldersRowsReadAheadAnswerAsTheFileDoesAndWritesAreSeen) {
    qbtest::TempDir dir;
    QBFileMap map("task6");
    ASSERT_EQ(map.load(dir.path() + "/map.db"), 0);
    // More keys than one statement takes; keys with several rows, with NULLs, with quotes, and
    // keys the map does not hold.
    std::vector<std::string> keys;
    for (int i = 0; i < 1203; ++i) {
        // Multiples of 7 get quotes added, so keys[7] is k7"' and not k7. The plain k7 used
        // further down is therefore a key without a row.
        keys.push_back("k" + std::to_string(i) + (i % 7 == 0 ? "\"'" : ""));
        // The key stays in the list, so the look-ahead also has to remember which keys have no
        // row.
        if (i % 5 == 0) continue;  // not in the map
        ASSERT_EQ(
            map.put({keys.back(), i, i * 3,
                     i % 2 ? std::optional<std::string>("id" + std::to_string(i)) : std::nullopt,
                     std::nullopt}),
            0);
        // Writes the key a second time: k11 goes from 11/33 with id11 to -11/1 without an id, and
        // lookups must give the later values.
        if (i % 11 == 0) {
            ASSERT_EQ(map.put({keys.back(), -i, 1, std::nullopt, std::nullopt}), 0);
        }
    }
    // Gives k1 a newer row whose time and size are NULL. It hides the earlier 1/3 with id1, and
    // lookups then answer -1 for both numbers.
    sqlExec(map.path(),
            "INSERT INTO filedb (f_id) VALUES ('k1');"
            "UPDATE filedb SET f_updateID = 'u' WHERE f_id = 'k2'");
    keys.push_back("k1");  // twice in one batch
    ASSERT_EQ(map.put({"other", 4, 4, std::nullopt, std::nullopt}), 0);
    std::vector<std::string> oneByOne;
    // Taken from the file before anything is read ahead, these answers are the reference for the
    // held ones.
    for (const std::string& key : keys) oneByOne.push_back(lookedUp(map, key));

    ASSERT_EQ(map.lookAhead(keys), 0);
    // Read once: another connection's later change is not looked up again for these keys.
    sqlExec(map.path(), "UPDATE filedb SET f_fileSize = '999'");
    for (size_t i = 0; i < keys.size(); ++i)
        EXPECT_EQ(lookedUp(map, keys[i]), oneByOne[i]) << keys[i];
    // k3 is odd, so it was stored with an id, and its size is 3 times 3. k2 is even and has no
    // file id, just the update id set by SQL. k5 is a multiple of 5 and was never stored.
    EXPECT_EQ(lookedUp(map, "k3"), "3 9 id3 (null)");
    EXPECT_EQ(lookedUp(map, "k11"), "-11 1 (null) (null)") << "the newest row tells";
    EXPECT_EQ(lookedUp(map, "k1"), "-1 -1 (null) (null)");
    EXPECT_EQ(lookedUp(map, "k2"), "2 6 (null) u");
    EXPECT_EQ(lookedUp(map, "k5"), "rc -3");
    EXPECT_EQ(lookedUp(map, "other"), "4 999 (null) (null)") << "not read ahead: the file answers";

    // A decision on a key read ahead compares the row as it was read.
    const struct {
        const char* key;
        int64_t time, size;
        int send;
    } decisions[] = {{"k3", 3, 9, 0},    {"k3", 4, 9, 1},    {"k3", 3, 999, 1},
                     {"k11", -11, 1, 0}, {"k11", 11, 33, 1}, {"k5", 5, 15, 1},
                     {"k1", -1, -1, 0},  {"k1", 0, 0, 1},    {"other", 4, 999, 0}};
    for (const auto& d : decisions)
        EXPECT_EQ(map.check(QBFILEMAP_PHASE_DECIDE, d.key, d.time, d.size, nullptr), d.send)
            << d.key << " " << d.time << " " << d.size;

    // Writes of keys read ahead are what later lookups see.
    EXPECT_EQ(map.check(QBFILEMAP_PHASE_RECORD, "k3", 3, 10, nullptr), 1) << "changed size";
    EXPECT_EQ(map.check(QBFILEMAP_PHASE_DECIDE, "k3", 3, 10, nullptr), 0);
    // k10 is held as a key without a row, so recording it has to replace that remembered absence.
    EXPECT_EQ(map.check(QBFILEMAP_PHASE_DECIDE, "k10", 1, 1, nullptr), 1) << "not in the map";
    EXPECT_EQ(map.check(QBFILEMAP_PHASE_RECORD, "k10", 1, 1, nullptr), 1);
    EXPECT_EQ(map.check(QBFILEMAP_PHASE_DECIDE, "k10", 1, 1, nullptr), 0) << "recorded";
    EXPECT_EQ(map.remove("k6"), 0);
    EXPECT_EQ(lookedUp(map, "k6"), "rc -3");

    // A later folder's look-ahead reads only keys not held yet: the second walk of a run finds
    // what the first read. Forgetting them drops them all.
    ASSERT_EQ(map.lookAhead({"k7", "other"}), 0);
    // k8 still answers with its size from before the 999 update, so the second look-ahead added to
    // the held rows and did not replace them.
    EXPECT_EQ(lookedUp(map, "k8"), oneByOne[8]);
    EXPECT_EQ(lookedUp(map, "other"), "4 999 (null) (null)");
    map.forgetReadAhead();
    ASSERT_EQ(map.lookAhead({"k7"}), 0);
    // k8 was dropped and not asked for again, so the file answers, with 999.
    EXPECT_EQ(lookedUp(map, "k8"), "8 999 (null) (null)");
    map.close(false);
    EXPECT_EQ(map.lookAhead({"k7"}), ZR_EINVAL);
    EXPECT_EQ(map.find("k7", nullptr), ZR_EINVAL) << "closed: nothing answers from memory";
}

// Look-aheads of every size around the statements' batch sizes hold each key's newest row, and
// only the keys asked for.
TEST(QBFileMap, ReadAheadsOfAnySizeHoldTheNewestRowOfEachKeyAsked) {
    qbtest::TempDir dir;
    QBFileMap map("task8");
    ASSERT_EQ(map.load(dir.path() + "/map.db"), 0);
    // Two rows a key, the newer with size i*3; key i is "k<i>".
    sqlExec(map.path(),
            "BEGIN;"
            "INSERT INTO filedb (f_id,f_modTime,f_fileSize) WITH RECURSIVE n(i) AS (SELECT 0 "
            "UNION ALL SELECT i+1 FROM n WHERE i<1010) SELECT 'k'||i, i, 1 FROM n;"
            "INSERT INTO filedb (f_id,f_modTime,f_fileSize) WITH RECURSIVE n(i) AS (SELECT 0 "
            "UNION ALL SELECT i+1 FROM n WHERE i<1010) SELECT 'k'||i, i, i*3 FROM n;"
            "COMMIT");
    for (const int count : {1, 15, 16, 17, 127, 128, 129, 499, 500, 501, 1000}) {
        // Without this the rows of the previous count would stay held and the next look-ahead
        // would read just the rest, a single key when going from 15 to 16.
        map.forgetReadAhead();
        std::vector<std::string> keys;
        for (int i = 0; i < count; ++i) keys.push_back("k" + std::to_string(i));
        ASSERT_EQ(map.lookAhead(keys), 0) << count;
        // Rows held answer as read; a key not asked for answers from the file.
        sqlExec(map.path(), "UPDATE filedb SET f_fileSize = f_fileSize + 1000000");
        for (int i = 0; i < count; ++i) {
            QBFileMapNode node;
            ASSERT_EQ(map.find(keys[size_t(i)], &node), 0) << count << " " << i;
            EXPECT_EQ(node.key, keys[size_t(i)]);
            EXPECT_EQ(node.fileSize, i * 3) << count << " " << i;
            EXPECT_EQ(map.check(QBFILEMAP_PHASE_DECIDE, keys[size_t(i)], i, i * 3, nullptr), 0)
                << count << " " << i;
        }
        // The first key past those asked for. With a count of 16 it must read "16 1000048 (null)
        // (null)", that is 16*3 plus the million; a size of 48 would mean that it was held too.
        EXPECT_EQ(lookedUp(map, "k" + std::to_string(count)),
                  std::to_string(count) + " " + std::to_string(count * 3 + 1000000) +
                      " (null) (null)")
            << count;
        // Takes the million off again, so that the next count starts from sizes of i*3.
        sqlExec(map.path(), "UPDATE filedb SET f_fileSize = f_fileSize - 1000000");
    }
}

// The whole map read at once: each key's newest row, a key without a row answered without the
// file, writes held in step with the file, and a map too large to hold read key by key again.
TEST(QBFileMap, TheWholeMapReadAtOnceAnswersEveryKeyAndFollowsItsWrites) {
    qbtest::TempDir dir;
    QBFileMap map("task9");
    ASSERT_EQ(map.load(dir.path() + "/map.db"), 0);
    // The values follow the table's column order: key, time, size, file id, update id. k1 has two
    // rows, and the second must win.
    sqlExec(map.path(),
            "INSERT INTO filedb VALUES ('k1', '1', '1', 'old', NULL);"
            "INSERT INTO filedb VALUES ('k1', '2', '3', 'new', 'u');"
            "INSERT INTO filedb (f_id) VALUES ('nulls');"
            "INSERT INTO filedb VALUES ('it''s \"q\"', '5', '6', NULL, NULL);"
            "INSERT INTO filedb VALUES ('gone', '7', '7', NULL, NULL);");
    ASSERT_EQ(map.lookAheadAll(), 0);
    EXPECT_TRUE(map.holdsAll());
    // Another connection's later rows and changes are not read again during the run.
    sqlExec(map.path(),
            "UPDATE filedb SET f_fileSize = '999';"
            "INSERT INTO filedb VALUES ('late', '1', '1', NULL, NULL);");
    // With the whole map held, this succeeds without reading: "late", added to the file a moment
    // ago, still answers as missing below.
    EXPECT_EQ(map.lookAhead({"late", "k1"}), 0) << "nothing left to read";
    const std::pair<const char*, const char*> held[] = {{"k1", "2 3 new u"},
                                                        {"nulls", "-1 -1 (null) (null)"},
                                                        {"it's \"q\"", "5 6 (null) (null)"},
                                                        {"late", "rc -3"},
                                                        {"never", "rc -3"}};
    for (const auto& [key, row] : held) EXPECT_EQ(lookedUp(map, key), row) << key;
    EXPECT_EQ(map.check(QBFILEMAP_PHASE_DECIDE, "k1", 2, 3, nullptr), 0);
    // A missing key is sent even with time 0 and size 0, so its absence is not mistaken for a row
    // of zeros.
    EXPECT_EQ(map.check(QBFILEMAP_PHASE_DECIDE, "never", 0, 0, nullptr), 1);

    // Writes: what later lookups see is what the file holds.
    EXPECT_EQ(map.check(QBFILEMAP_PHASE_RECORD, "k1", 2, 4, nullptr), 1) << "changed size";
    EXPECT_EQ(map.check(QBFILEMAP_PHASE_RECORD, "new", 8, 9, nullptr), 1);
    EXPECT_EQ(map.remove("gone"), 0);
    // Replaces a row that was held as -1/-1, so the next lookup must give 10/11 with the id.
    EXPECT_EQ(map.put({"nulls", 10, 11, std::string("id"), std::nullopt}), 0);
    const std::pair<const char*, const char*> written[] = {{"k1", "2 4 new (null)"},
                                                           {"new", "8 9 (null) (null)"},
                                                           {"gone", "rc -3"},
                                                           {"nulls", "10 11 id (null)"}};
    // The same table is compared twice, here against memory and again after forgetReadAhead
    // against the file. A write that reached just one of the two fails one of the loops.
    for (const auto& [key, row] : written) EXPECT_EQ(lookedUp(map, key), row) << key << ", held";
    EXPECT_EQ(map.check(QBFILEMAP_PHASE_DECIDE, "new", 8, 9, nullptr), 0);
    // The time and size are those of the removed row, so an answer of 0 would mean that the row is
    // still held.
    EXPECT_EQ(map.check(QBFILEMAP_PHASE_DECIDE, "gone", 7, 7, nullptr), 1);
    map.forgetReadAhead();
    EXPECT_FALSE(map.holdsAll());
    for (const auto& [key, row] : written) EXPECT_EQ(lookedUp(map, key), row) << key << ", file";
    EXPECT_EQ(lookedUp(map, "late"), "1 1 (null) (null)") << "the file answers again";

    // One key more than a map holds: nothing is held, and every key is read from the file.
    sqlExec(map.path(),
            "INSERT INTO filedb (f_id,f_modTime,f_fileSize) WITH RECURSIVE n(i) AS (SELECT 0 "
            "UNION ALL SELECT i+1 FROM n WHERE i<" +
                std::to_string(QBFILEMAP_AHEAD_MAX) + ") SELECT 'm'||i, i, 1 FROM n;");
    EXPECT_EQ(map.lookAheadAll(), ZR_ERANGE);
    EXPECT_FALSE(map.holdsAll());
    // Changed after the refused read: a row left over from it would still answer with size 1
    // instead of 5.
    sqlExec(map.path(), "UPDATE filedb SET f_fileSize = '5' WHERE f_id = 'm0'");
    EXPECT_EQ(lookedUp(map, "m0"), "0 5 (null) (null)");
    EXPECT_EQ(lookedUp(map, "k1"), "2 4 new (null)");
    map.close(false);
    EXPECT_EQ(map.lookAheadAll(), ZR_EINVAL);
}

TEST(QBFileMap, FileNamesOfTaskIds) {
    // A plus becomes an underscore and a slash becomes a hyphen, so "a+b/c+/" gives "a_b-c_-". A
    // slash left in place would be taken for a folder separator.
    const std::pair<const char*, const char*> cases[] = {
        {"abc", "QBFileMap_abc.db"},
        {"a+b/c+/", "QBFileMap_a_b-c_-.db"},
        {"9f2c", "QBFileMap_9f2c.db"},
    };
    for (const auto& [id, name] : cases) EXPECT_EQ(QBFileMap::fileNameFor(id), name) << id;
    // The per-user data folder holds them.
    qbtest::TempDir dir;
    setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
    EXPECT_EQ(QBFileMap::pathFor("a+b/c"), dir.path() + "/Quillbox/QBFileMap_a_b-c.db");
    // Cleared so that later tests in this process do not look for maps in a folder that is deleted
    // with dir. The check above is an EXPECT, so this line is reached even when it fails.
    unsetenv("XDG_DATA_HOME");
}

TEST(QBFileMap, AnOlderMapGetsTheIndexAndItsNewestRowTells) {
    qbtest::TempDir dir;
    const std::string path = dir.path() + "/old.db";
    // Built by hand before the load, with no index and with two rows for k; the row inserted later
    // is the newer one.
    sqlExec(path,
            "CREATE TABLE filedb (  f_id VARCHAR(255),   f_modTime VARCHAR(255),   f_fileSize "
            "VARCHAR(255),   f_fileID VARCHAR(255) DEFAULT NULL,  f_updateID VARCHAR(255) "
            "DEFAULT NULL);"
            "INSERT INTO filedb VALUES ('k', '1', '1', 'old', NULL);"
            "INSERT INTO filedb VALUES ('k', '2', '2', 'new', 'u');"
            "INSERT INTO filedb (f_id) VALUES ('nulls');");
    QBFileMap map("task3");
    ASSERT_EQ(map.load(path), 0);
    QBFileMapNode node;
    ASSERT_EQ(map.find("k", &node), 0);
    EXPECT_EQ(node.modTime, 2);
    EXPECT_EQ(*node.fileID, "new");
    EXPECT_EQ(*node.updateID, "u");
    ASSERT_EQ(map.find("nulls", &node), 0);
    EXPECT_EQ(node.modTime, -1);
    EXPECT_EQ(node.fileSize, -1);
    // The node still holds k's file id "new" from the lookup before, so find has to clear it for a
    // NULL.
    EXPECT_FALSE(node.fileID);
    EXPECT_EQ(sqlValue(path, "SELECT name FROM sqlite_master WHERE type = 'index'"), "filedb_f_id");
    // False leaves the file in place; the last test passes true, which deletes it.
    map.close(false);
    EXPECT_TRUE(std::filesystem::exists(path));
}

TEST(QBFileMap, TheJSONMapIsMigratedOnce) {
    qbtest::TempDir dir;
    const std::string base = dir.path() + "/" + QBFileMap::fileNameFor("t+4");
    // Cuts the three characters of ".db", which leaves QBFileMap_t_4 as the name of the JSON map.
    const std::string json = base.substr(0, base.size() - 3);
    qbtest::writeFile(json, R"({"files": [)"
                            R"({"id": "a", "modTime": "5", "fileSize": "6", "fileID": "dev\"a"},)"
                            R"({"id": "b", "modTime": "7", "fileSize": "8"},)"
                            R"({"id": "c", "fileSize": "8"}]})");
    // The first round imports two entries and renames the JSON file. The second opens the same
    // database with no JSON left, and migrateJSON must still answer 0 and leave the count at 2.
    for (int run = 0; run < 2; ++run) {
        QBFileMap map("t+4");
        ASSERT_EQ(map.load(base), 0);
        EXPECT_EQ(map.migrateJSON("t+4"), 0);
        QBFileMapNode node;
        ASSERT_EQ(map.find("a", &node), 0);
        EXPECT_EQ(node.modTime, 5);
        // The JSON escape is decoded on import, so the id is stored with a bare quote and no
        // backslash.
        EXPECT_EQ(*node.fileID, "dev\"a");
        ASSERT_EQ(map.find("b", &node), 0);
        EXPECT_FALSE(node.fileID);
        EXPECT_EQ(map.find("c", nullptr), ZR_ENOENT) << "an entry without a time is left out";
        EXPECT_EQ(sqlValue(base, "SELECT count(*) FROM filedb"), "2") << "run " << run;
    }
    EXPECT_FALSE(std::filesystem::exists(json));
    EXPECT_TRUE(std::filesystem::exists(json + ".migrated"));
}

TEST(QBFileMap, WithoutAMapNothingIsDecidedAndBadFilesAreRefused) {
    qbtest::TempDir dir;
    QBFileMap map("task5");
    {
        qbtest::LogCapture log(8);
        // The error is neither 0 nor 1, so a caller can tell that no decision was made. On the
        // same closed map, find gives ZR_EINVAL instead.
        EXPECT_EQ(map.check(QBFILEMAP_PHASE_DECIDE, "k", 1, 1, nullptr), ZR_ENOENT);
        EXPECT_TRUE(log.saw("[task5]No file DB!"));
    }
    EXPECT_EQ(map.find("k", nullptr), ZR_EINVAL);
    EXPECT_EQ(map.put({"", 1, 1, std::nullopt, std::nullopt}), ZR_EINVAL);
    const std::string garbage = dir.path() + "/garbage.db";
    // Not an SQLite header. SQLite reads the file when it is first used, not when it is opened,
    // and then reports error 26, SQLITE_NOTADB.
    qbtest::writeFile(garbage, std::string(4096, 'g'));
    {
        qbtest::LogCapture log(8);
        // The caller gets a general error, and the SQLite code is found just in the log.
        EXPECT_EQ(map.load(garbage), ZR_EUNSPEC);
        EXPECT_TRUE(log.saw("SQLERR:  26 ")) << log.text();
    }
    EXPECT_FALSE(map.isOpen());
    EXPECT_EQ(map.load(dir.path() + "/new.db"), 0) << "a failed load leaves the map closed";
    // The refused load must not disturb the open map: the close below still deletes new.db.
    EXPECT_EQ(map.load(dir.path() + "/other.db"), ZR_EINVAL) << "already open";
    map.close(true);
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/new.db"));
    EXPECT_EQ(qbtest::readFile(garbage), std::string(4096, 'g')) << "a bad file is not rebuilt";
}

}  // namespace
