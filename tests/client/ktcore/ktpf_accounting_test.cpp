// The access accounting feature on the engine's real road: downloads, uploads and listings
// through "/svc/xpl/..." on a loopback port become rows of the real SQLite file ".xjdata/xjacct"
// of the shared folder, and the feature's commands answer through the device control RPC.
#include "client/ktcore/ktpf_accounting.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <set>
#include <thread>
#include <tuple>

#include "core/ktfault.h"
#include "tests/client/ktcore/acctengine.h"
#include "tests/client/ktcore/xplenginetest.h"

namespace {

using accttest::featureCommand;
using accttest::recordsOf;
using accttest::tokenFor;

const std::string kUserA = "0123456789abcdef0123456789abcdef";
const std::string kUserB = "fedcba9876543210fedcba9876543210";
const int64_t kNever = 3600000;  // a quiet time no test waits for

class AccountingTest : public xpltest::EngineTest {
  protected:
    // Registers "acct" with these times, starts the engine, shares folderA and switches the
    // feature on through the device control RPC.
    void startWith(int64_t delayMs, int timerMs) {
        KTPFAccountingSettings settings;
        settings.delayMs = delayMs;
        settings.timerMs = timerMs;
        ASSERT_EQ(KTPFAccountingFeatureFactory__new(factory.put(), server.http, server.loop_.em,
                                                    server.pool, settings),
                  0);
        ASSERT_EQ(mux->registerFeatureFactory("acct", factory.get(), 0), 0);
        start();
        id = add(folderA.path(), "Acct");
        ASSERT_FALSE(id.empty());
        auto reply = command({{"command", "activate"}});
        ASSERT_EQ(reply.status, 200) << reply.body;
        ASSERT_EQ(xpltest::faultOf(reply.body), 0) << reply.body;
    }
    nettest::HttpReply command(const xpltest::Args& args) {
        return featureCommand(*this, "acct", id, args);
    }
    KTRef<IKTSVCFeature> feature() {
        KTRef<IKTSVCMuxService> entry;
        KTRef<IKTSVCFeature> found;
        if (mux->getService(entry.put(), id.c_str()) == 0)
            entry->getFeature("acct", found.put(), nullptr);
        return found;
    }
    void flush() { ASSERT_EQ(KTPFAccounting__TEST_flush(feature().get()), 0); }
    std::string databasePath() {
        char path[1024] = "";
        KTPFAccounting__TEST_databasePath(feature().get(), path, sizeof path);
        return path;
    }
    // A new file of `name` in folder `parent` filled by a PUT with these headers; its id.
    std::string putFile(const std::string& name, const std::vector<std::string>& headers,
                        const std::string& parent = "0") {
        const std::string fileId = xpltest::fileIdOf(
            api(id, "createFile", {{"parentid", parent}, {"filename", name}}).body);
        EXPECT_FALSE(fileId.empty()) << name;
        const int status =
            put("/svc/xpl/" + id + "/files/" + fileId, "some content", headers).status;
        EXPECT_TRUE(status == 200 || status == 201) << status;
        return fileId;
    }
    std::string makeFolder(const std::string& name) {
        return xpltest::fileIdOf(
            api(id, "createFile", {{"parentid", "0"}, {"filename", name}, {"type", "1"}}).body);
    }
    void download(const std::string& fileId, const std::vector<std::string>& headers) {
        auto reply = get("/svc/xpl/" + id + "/files/" + fileId, headers);
        EXPECT_EQ(reply.status, 200) << reply.head;
    }
    std::vector<std::map<std::string, std::string>> details(const xpltest::Args& args) {
        xpltest::Args all{{"command", "getAccessDetails"}};
        all.insert(all.end(), args.begin(), args.end());
        auto reply = command(all);
        EXPECT_EQ(xpltest::faultOf(reply.body), 0) << reply.body;
        return recordsOf(reply.body, "action");
    }
    // Rows of the real file, read with SQLite beside the feature.
    int64_t scalar(const std::string& sql) {
        sqlite3* db = nullptr;
        int64_t value = -1;
        if (sqlite3_open(databasePath().c_str(), &db) == SQLITE_OK) {
            sqlite3_stmt* stmt = nullptr;
            if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
                sqlite3_step(stmt) == SQLITE_ROW)
                value = sqlite3_column_int64(stmt, 0);
            sqlite3_finalize(stmt);
        }
        sqlite3_close(db);
        return value;
    }
    // Rows made with SQLite beside the feature: `count` rows of `fileId` with timestamps
    // first, first + 1, ... in one transaction.
    void bulkInsert(int count, const std::string& fileId, int64_t first, const std::string& user) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(databasePath().c_str(), &db), SQLITE_OK);
        sqlite3_busy_timeout(db, 60000);
        ASSERT_EQ(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_stmt* stmt = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO accounting VALUES (?, ?, 1024, 1, ?)", -1,
                                     &stmt, nullptr),
                  SQLITE_OK);
        for (int i = 0; i < count; ++i) {
            sqlite3_bind_text(stmt, 1, user.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(stmt, 2, fileId.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(stmt, 3, first + i);
            ASSERT_EQ(sqlite3_step(stmt), SQLITE_DONE);
            sqlite3_reset(stmt);
        }
        sqlite3_finalize(stmt);
        ASSERT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }

    KTRef<IKTSVCFeatureFactory> factory;
    std::string id;
};

using Row = std::tuple<std::string, std::string, std::string, std::string>;  // action, client,
                                                                             // user, file

std::set<Row> rowsOf(const std::vector<std::map<std::string, std::string>>& records) {
    std::set<Row> rows;
    for (auto r : records) rows.insert({r["action"], r["clienttype"], r["userid"], r["fileid"]});
    return rows;
}

// The flush is run by hand here: a timer flush holds the lock while it writes, and an access
// recorded in that moment is dropped by design (the road never waits for the database), which
// would make the rows below depend on the machine's load.
TEST_F(AccountingTest, AccessesThroughTheRoadBecomeRowsOnceTheirQuietTimePassed) {
    startWith(200, int(kNever));
    const std::string tokenA = "X-XJVALTOKEN: " + tokenFor(kUserA);
    const std::string tokenB = "X-XJVALTOKEN: " + tokenFor(kUserB);
    const std::string file = putFile("a.txt", {tokenA, "User-Agent: RIDODE QUILLBOX/4.5"});
    download(file, {tokenB, "X-WVClientType: 256"});
    download(file, {tokenB, "X-WVClientType: 256"});   // one playback's second close counts once
    download(file, {tokenB, "X-WVClientType: 1024"});  // another client of the same user: its own
    auto listing = get("/svc/xpl/" + id + "/api/json/listFiles?parentid=0",
                       {tokenA, "User-Agent: RIDODE DIZEVEVO"});
    ASSERT_EQ(listing.status, 200);
    // Callers the rule cannot name as a user leave no row.
    download(file, {});
    download(file, {"X-XJVALTOKEN: not-a-token", "X-WVClientType: 256"});

    const std::set<Row> expected = {{"4", "2048", kUserA, file},
                                    {"1", "256", kUserB, file},
                                    {"1", "1024", kUserB, file},
                                    {"2", "512", kUserA, "0"}};
    std::set<Row> rows;
    for (int i = 0; i < 400 && rows.size() < expected.size(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        flush();
        rows = rowsOf(details({}));
    }
    EXPECT_EQ(rows, expected);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM accounting"), 4);
}

// Each source of the caller's token and class (the URL path, a cookie, the header, the RPC
// argument), with two users and their clients mixed on the pool's threads: every access is
// counted for the user and client of its own request, and a request that names a bad token
// wins over a good one beside it.
TEST_F(AccountingTest, EachAccessIsCountedForTheUserAndClientOfItsOwnRequest) {
    startWith(200, int(kNever));
    const std::string file = putFile("a.txt", {});
    // No "/" or "+" in it: it may stand in a path or a cookie as it is.
    const std::string tokenA = tokenFor(kUserA);
    const std::string tokenB = tokenFor(kUserB);
    const std::string files = "/svc/xpl/" + id + "/files/";
    struct Case {
        std::string path;
        std::vector<std::string> headers;
    } cases[] = {
        {files + tokenA + "/" + file + "/dl/a.txt", {"X-WVClientType: 256"}},
        {files + file, {"Cookie: valtoken=" + tokenA, "User-Agent: RIDODE QUILLBOX/4.5"}},
        {files + file, {"X-XJVALTOKEN: " + tokenA, "X-WVUser-Agent: RIDODE DIZEVEVO"}},
        {files + file, {"X-XJVALTOKEN: " + tokenB, "X-WVClientType: 1024"}},
        {files + file, {"X-XJVALTOKEN: " + tokenA}},
        {files + file, {"X-WVClientType: 2048"}},
        {files + "notatoken/" + file + "/dl/a.txt",
         {"X-XJVALTOKEN: " + tokenB, "X-WVClientType: 512"}},
        {"/svc/xpl/" + id + "/api/json/listFiles?parentid=0&valtoken=" + xpltest::percent(tokenB),
         {"X-WVClientType: 256"}},
    };
    for (int round = 0; round < 3; ++round)
        for (const Case& c : cases) EXPECT_EQ(get(c.path, c.headers).status, 200) << c.path;

    const std::set<Row> expected = {{"1", "256", kUserA, file},  {"1", "2048", kUserA, file},
                                    {"1", "512", kUserA, file},  {"1", "1024", kUserB, file},
                                    {"1", "1024", kUserA, file}, {"2", "256", kUserB, "0"}};
    std::set<Row> rows;
    for (int i = 0; i < 400 && rows.size() < expected.size(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        flush();
        rows = rowsOf(details({{"maxcount", "100"}}));
    }
    EXPECT_EQ(rows, expected);
    // The listings write at once, one row each; the downloads one row per user and client.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM accounting WHERE a_action = 1"), 5);
}

TEST_F(AccountingTest, TheTimerWritesACloseOnceItsQuietTimePassed) {
    startWith(200, 50);
    const std::string file = putFile("a.txt", {});
    download(file, {"X-XJVALTOKEN: " + tokenFor(kUserA), "X-WVClientType: 256"});
    int64_t rows = 0;
    for (int i = 0; i < 400 && rows < 1; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        rows = scalar("SELECT COUNT(*) FROM accounting WHERE a_action = 1");
    }
    EXPECT_EQ(rows, 1);
}

TEST_F(AccountingTest, ACloseIsWrittenOnlyAfterItsQuietTime) {
    startWith(kNever, int(kNever));
    const std::string file = putFile("a.txt", {});
    download(file, {"X-XJVALTOKEN: " + tokenFor(kUserA)});
    flush();
    EXPECT_TRUE(details({}).empty());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM accounting"), 0);
}

TEST_F(AccountingTest, TheNewestHundredThousandRowsStay) {
    startWith(0, int(kNever));
    const std::string file = putFile("a.txt", {});
    bulkInsert(KTPFACCT_ROW_LIMIT - 1, "bulk", 1, kUserA);
    ASSERT_EQ(scalar("SELECT COUNT(*) FROM accounting"), KTPFACCT_ROW_LIMIT - 1);
    download(file, {"X-XJVALTOKEN: " + tokenFor(kUserA)});
    flush();
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM accounting"), KTPFACCT_ROW_LIMIT);
    EXPECT_EQ(scalar("SELECT MIN(a_timestamp) FROM accounting"), 1);
    // The row past the cap pushes the oldest out.
    download(file, {"X-XJVALTOKEN: " + tokenFor(kUserB)});
    flush();
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM accounting"), KTPFACCT_ROW_LIMIT);
    EXPECT_EQ(scalar("SELECT MIN(a_timestamp) FROM accounting"), 2);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM accounting WHERE a_fileid = '" + file + "'"), 2);
}

TEST_F(AccountingTest, CountsAnswerPerUserForAFolderTreeAndFollowNewRows) {
    startWith(0, int(kNever));
    const std::string folder = makeFolder("trip");
    ASSERT_FALSE(folder.empty());
    const std::string file = putFile("in.txt", {}, folder);
    const std::string tokenA = "X-XJVALTOKEN: " + tokenFor(kUserA);
    const std::string tokenB = "X-XJVALTOKEN: " + tokenFor(kUserB);
    download(file, {tokenA});
    flush();
    download(file, {tokenA});
    download(file, {tokenB});
    flush();
    ASSERT_EQ(get("/svc/xpl/" + id + "/api/json/listFiles?parentid=" + folder, {tokenA}).status,
              200);

    auto counts = [&](const std::string& fileId) {
        auto reply = command({{"command", "getAccessCounts"}, {"fileid", fileId}});
        EXPECT_EQ(xpltest::faultOf(reply.body), 0) << reply.body;
        std::map<std::string, std::string> byUser;
        for (auto r : recordsOf(reply.body, "ndownloads"))
            byUser[r["userid"]] = r["ndownloads"] + "/" + r["nviews"] + "/" + r["nstreams"];
        return byUser;
    };
    const std::map<std::string, std::string> first = {{kUserA, "2/1/0"}, {kUserB, "1/0/0"}};
    EXPECT_EQ(counts(folder), first);
    EXPECT_EQ(counts("0"), first);
    EXPECT_EQ(counts(file),
              (std::map<std::string, std::string>{{kUserA, "2/0/0"}, {kUserB, "1/0/0"}}));
    // The cached lists of the file and its folders grow with the next row.
    download(file, {tokenB});
    flush();
    EXPECT_EQ(counts(folder)[kUserB], "2/0/0");
    EXPECT_EQ(counts(file)[kUserB], "2/0/0");
    // Uploads change no count.
    EXPECT_EQ(put("/svc/xpl/" + id + "/files/" + file, "new content", {tokenA}).status / 100, 2);
    flush();
    EXPECT_EQ(counts(folder)[kUserA], "2/1/0");
}

TEST_F(AccountingTest, DetailsFiltersAreValuesNeverStatementText) {
    startWith(0, int(kNever));
    const std::string quoted = "q\"uo'te";
    bulkInsert(20, "paged", 100, kUserA);
    bulkInsert(1, quoted, 500, kUserB);
    struct Case {
        xpltest::Args args;
        size_t rows;
        int fault;
    } cases[] = {
        {{{"fileid", quoted}}, 1, 0},
        {{{"userid", "\" OR \"\"=\""}}, 0, 0},
        {{{"userid", "a_userid"}}, 0, 0},
        {{{"fileid", "a_fileid"}}, 0, 0},
        {{{"fileid", "x\"); DROP TABLE accounting; --"}}, 0, 0},
        {{{"userid", kUserB}}, 1, 0},
        {{{"fileid", "0"}, {"action", "1"}}, 21, 0},
        {{{"action", "2"}}, 0, 0},
        {{{"clienttype", "1024"}, {"maxcount", "100"}}, 21, 0},
        {{{"clienttype", "1 OR 1=1"}}, 0, KTFAULT_INVALID_ARGUMENT},
        {{{"action", "x"}}, 0, KTFAULT_INVALID_ARGUMENT},
        {{{"maxcount", "5;"}}, 0, KTFAULT_INVALID_ARGUMENT},
        {{{"offset", "-1"}}, 0, KTFAULT_INVALID_ARGUMENT},
    };
    for (const Case& c : cases) {
        xpltest::Args all{{"command", "getAccessDetails"}};
        all.insert(all.end(), c.args.begin(), c.args.end());
        auto reply = command(all);
        const std::string label = c.args[0].first + "=" + c.args[0].second;
        EXPECT_EQ(xpltest::faultOf(reply.body), c.fault) << label << ": " << reply.body;
        EXPECT_EQ(recordsOf(reply.body, "action").size(), c.rows) << label;
    }
    // The quoted id comes back as it went in.
    auto quotedRows = details({{"fileid", quoted}});
    ASSERT_EQ(quotedRows.size(), 1u);
    EXPECT_EQ(quotedRows[0]["fileid"], "q\\\"uo'te");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM accounting"), 21);
    // A page of the rows in their order: positions 10 to 14; 50 without "maxcount".
    std::vector<std::string> times;
    for (auto r : details({{"offset", "10"}, {"maxcount", "5"}})) times.push_back(r["time"]);
    EXPECT_EQ(times, (std::vector<std::string>{"110", "111", "112", "113", "114"}));
    bulkInsert(60, "more", 1000, kUserA);
    EXPECT_EQ(details({}).size(), size_t(KTPFACCT_PAGE));
}

TEST_F(AccountingTest, SwitchingOffIsKeptAndStopsTheCommands) {
    startWith(0, int(kNever));
    auto counts = command({{"command", "getAccessCounts"}});
    EXPECT_EQ(xpltest::faultOf(counts.body), 0) << counts.body;
    auto off = command({{"command", "deactivate"}});
    EXPECT_NE(xpltest::faultOf(off.body), 0) << off.body;
    EXPECT_FALSE(feature()->getState() & KTSVCFEATURE_ACTIVE);
    EXPECT_EQ(xpltest::faultOf(command({{"command", "getAccessCounts"}}).body),
              KTFAULT_NOT_AVAILABLE);
    KTRef<IKTSVCMuxService> entry;
    ASSERT_EQ(mux->getService(entry.put(), id.c_str()), 0);
    KTRef<IKTObj> extra;
    ASSERT_EQ(entry->getExtraObject(extra.put()), 0);
    char value[16] = "";
    dynamic_cast<KTProperties*>(extra.get())->getString("acct.active", value, sizeof value);
    EXPECT_STREQ(value, "0");
    // setProvFlags bit 1 switches it on again.
    EXPECT_EQ(xpltest::faultOf(command({{"command", "setProvFlags"}, {"provflags", "1"}}).body), 0);
    EXPECT_TRUE(feature()->getState() & KTSVCFEATURE_ACTIVE);
    EXPECT_EQ(xpltest::faultOf(command({{"command", "nosuch"}}).body), KTFAULT_NOT_IMPLEMENTED);
}

}  // namespace
