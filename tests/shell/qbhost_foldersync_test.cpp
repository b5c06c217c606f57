// Folder sync end to end: engine A is the real qbhost against its cloud double, which lists a
// service of engine B (the engine driver with a share of its own) as one of the owner's. A sync
// made through A's "/svc/api/json/featureCommand" copies A's share into B's folder, as a folder
// named after the share, and keeps it copied; its file map, its record and its saved state are
// read from the outside. Two shares synced into one folder each get their own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "runtime/zrhttp_ssl.h"
#include "tests/net/http_exchange.h"
#include "tests/support/devicecloud.h"
#include "tests/support/qbhostchild.h"
#include "tests/support/secondengine.h"
#include "tests/support/testutil.h"

namespace {

namespace fs = std::filesystem;
using qbtest::SecondEngine;

// The https client of this process is made once, for the first double's CA; A's double has a
// CA of its own, trusted from here on (B's double is only called while B starts).
struct TrustDouble {
    explicit TrustDouble(const qbtest::TempDir& dir) {
        EXPECT_EQ(zrhttp_ssl__reinit((dir.path() + "/ca.pem").c_str(), nullptr), 0);
    }
};

// A folder's files and folders below `root` ("name/" for a folder, the bytes for a file), the
// catalogue's hidden ".xjdata" and ".xjid" left out.
std::map<std::string, std::string> treeOf(const fs::path& root) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename();
        if (name == ".xjdata" || name == ".xjid") {
            if (it->is_directory()) it.disable_recursion_pending();
            continue;
        }
        const std::string rel = fs::relative(it->path(), root).string();
        if (it->is_directory())
            out[rel + "/"] = "";
        else
            out[rel] = qbtest::readFile(it->path());
    }
    return out;
}

class QbhostFolderSync : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(b.serviceId().empty()) << b.output();
        fs::create_directories(dirA / "shared/trip/night");
        qbtest::writeFile(dirA / "shared/a.txt", "hello");
        qbtest::writeFile(dirA / "shared/trip/day 1.txt", std::string(70000, 'd'));
        qbtest::writeFile(dirA / "shared/trip/night/quote's.txt", "it's");
        fs::create_directories(dirA / "shared/empty");
        ASSERT_EQ(treeOf(dirA / "shared").size(), 6u) << "the source tree as written";
    }

    bool waitFor(const std::function<bool()>& done, int seconds) {
        return a.waitFor(done, seconds);
    }
    // One exchange with an engine. The wait for its answer only bounds a hang: a loaded machine
    // may take many seconds over a call that saves, and a call given up on here may still have
    // done its work there (a sync made but never counted as answered).
    static nettest::HttpReply exchange(int port, const std::string& method, const std::string& path,
                                       const std::string& body = "") {
        return nettest::httpExchange(port, method, path, {}, body, 120000);
    }
    std::string control(const std::string& call) { return a.control(call); }
    // Starts A, shares its folder (a later start finds it shared) and learns its ids and port.
    void startA() {
        ASSERT_TRUE(a.startSharing(dirA / "shared", &serviceA, &portA)) << a.log() << a.output();
        deviceA = SecondEngine::textOf(control("getStatus"), "deviceid");
    }
    void stopA(int signal) {
        if (a.pid <= 0) return;
        kill(a.pid, signal);
        EXPECT_TRUE(waitFor([&] { return a.pid <= 0; }, 180)) << a.log();
    }
    // The owner's account lists B's share; the cache gets the owner's credential from the double.
    void listB() {
        int status = 0;
        cloudA.request(
            "POST", "/__control/services",
            R"({"ownertoken": "owner-token-a", "services": [{"deviceid": ")" + b.deviceId() +
                R"(", "serviceid": ")" + b.serviceId() +
                R"(", "type": "xxj:plugfs", "name": "Shared", "online": "1", "version": "4.5.5.26", )"
                R"("space": "1073741824/10737418240", "apiurl": ")" +
                b.apiURL() + R"(", "fileurl": ")" + b.filesURL() + R"("}]})",
            &status);
        ASSERT_EQ(status, 200);
    }
    // One folder-sync command at A's device control RPC for a share of A (the first one unless
    // named): the answer's body.
    std::string sync(const std::string& command, const std::string& args,
                     const std::string& service = "") {
        const std::string path = "/svc/api/json/featureCommand?valtoken=v&deviceid=" + deviceA +
                                 "&serviceid=" + (service.empty() ? serviceA : service) +
                                 "&feature=foldersync&command=" + command + args;
        return exchange(portA, "GET", path).body;
    }
    // A sync of a share's top folder into B's top folder.
    std::string createSync(const std::string& more = "", const std::string& service = "") {
        return sync("createFolderSync",
                    "&srcfileid=0&dstdeviceid=" + b.deviceId() + "&dstserviceid=" + b.serviceId() +
                        "&dstfileid=0" + more,
                    service);
    }
    // Where B holds the copy of A's share "Shared".
    fs::path copyAtB() const { return fs::path(b.sharedFolder()) / "Shared"; }
    std::set<std::string> listedIds() {
        std::set<std::string> ids;
        const std::string body = sync("listFolderSyncs", "&serviceid=" + serviceA);
        static const std::regex id("\"syncid\"\\s*:\\s*\"([^\"]+)\"");
        for (auto it = std::sregex_iterator(body.begin(), body.end(), id);
             it != std::sregex_iterator(); ++it)
            ids.insert((*it)[1]);
        return ids;
    }
    // The value of `key` in the record of sync `id` in listFolderSyncs, "" when not listed.
    std::string listed(const std::string& id, const std::string& key) {
        const std::string body = sync("listFolderSyncs", "&serviceid=" + serviceA);
        static const std::regex object("\\{[^{}]*\\}");
        for (auto it = std::sregex_iterator(body.begin(), body.end(), object);
             it != std::sregex_iterator(); ++it)
            if (SecondEngine::textOf(it->str(), "syncid") == id)
                return SecondEngine::textOf(it->str(), key);
        return "";
    }

    SecondEngine b;  // first: the process's https client is made for B's double
    qbtest::TempDir dirA{"foldersync_a"};
    qbtest::DeviceCloud cloudA{dirA};
    TrustDouble trust{dirA};
    qbtest::QbhostChild a{dirA, cloudA, "foldersynca", 8};
    std::string serviceA, deviceA;
    int portA = 0;
};

TEST_F(QbhostFolderSync, AShareIsMirroredIntoAnotherDeviceAndKeptThere) {
    listB();
    startA();
    const std::string made = createSync();
    const std::string id = SecondEngine::textOf(made, "syncid");
    ASSERT_FALSE(id.empty()) << made << a.log();

    // The mirror: B's folder holds A's share as a folder named after it, without A's catalogue.
    const auto source = treeOf(dirA / "shared");
    ASSERT_TRUE(waitFor([&] { return treeOf(copyAtB()) == source; }, 180)) << a.log() << b.output();
    EXPECT_EQ(treeOf(b.sharedFolder()).count("Shared/"), 1u);
    ASSERT_TRUE(
        waitFor([&] { return listed(id, "state") == "3" && listed(id, "progress") == "100"; }, 120))
        << sync("listFolderSyncs", "&serviceid=" + serviceA);

    // A nested path names a file or folder of either share, with or without a leading "/"; a
    // name differing in case (names are case-sensitive here) or one not there answers 809.
    struct Lookup {
        const char* filename;  // percent-encoded
        const char* name;      // what "file" names; empty: fault 809
    };
    const Lookup lookups[] = {{"trip%2Fday%201.txt", "day 1.txt"},
                              {"%2Ftrip%2Fnight%2Fquote%27s.txt", "quote's.txt"},
                              {"trip%2Fnight", "night"},
                              {"TRIP%2Fday%201.txt", ""},
                              {"trip%2Fnone.txt", ""}};
    struct Share {
        int port;
        std::string api;
        std::string below;  // the folder that holds the copy, percent-encoded
    };
    for (const Share& share :
         {Share{portA, "/svc/xpl/" + serviceA + "/api/json/getFile", ""},
          Share{b.port(), "/svc/xpl/" + b.serviceId() + "/api/json/getFile", "Shared%2F"}})
        for (const Lookup& l : lookups) {
            const int port = share.port;
            std::string filename = l.filename;
            filename.insert(filename.rfind("%2F", 0) == 0 ? 3 : 0, share.below);
            const std::string body =
                exchange(port, "GET", share.api + "?filename=" + filename).body;
            if (*l.name) {
                EXPECT_EQ(SecondEngine::textOf(body, "name"), l.name) << port << " " << body;
            } else {
                EXPECT_NE(body.find("809"), std::string::npos) << port << " " << body;
            }
        }

    // The file map: the table's columns, and a row per file and folder sent.
    const std::string mapPath = (dirA / "data/Quillbox/QBFileMap_") + id + ".db";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(mapPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK)
        << mapPath;
    std::vector<std::string> columns;
    int rows = 0;
    sqlite3_exec(
        db, "PRAGMA table_info(filedb)",
        [](void* out, int, char** values, char**) {
            static_cast<std::vector<std::string>*>(out)->push_back(values[1]);
            return 0;
        },
        &columns, nullptr);
    sqlite3_exec(
        db, "SELECT COUNT(DISTINCT f_id) FROM filedb",
        [](void* out, int, char** values, char**) {
            *static_cast<int*>(out) = atoi(values[0]);
            return 0;
        },
        &rows, nullptr);
    sqlite3_close(db);
    EXPECT_EQ(columns, (std::vector<std::string>{"f_id", "f_modTime", "f_fileSize", "f_fileID",
                                                 "f_updateID"}));
    EXPECT_EQ(rows, int(source.size()) + 1) << "a row per file and folder, the share's own too";

    // A file uploaded into A arrives at B after the quiet period.
    const int status =
        exchange(portA, "PUT", "/svc/xpl/" + serviceA + "/files/0/late.txt", "uploaded later")
            .status;
    ASSERT_TRUE(status == 200 || status == 201) << status;
    // Made first and filled after: the bytes tell that it arrived.
    const fs::path late = copyAtB() / "late.txt";
    EXPECT_TRUE(waitFor([&] { return qbtest::readFile(late) == "uploaded later"; }, 30 + 180))
        << a.log();
    stopA(SIGTERM);
}

// Each file below `root` (A's catalogue left out) with its inode and change time: a file the
// sync wrote again has another.
std::map<std::string, std::pair<ino_t, int64_t>> stampsOf(const fs::path& root) {
    std::map<std::string, std::pair<ino_t, int64_t>> out;
    for (const auto& [rel, bytes] : treeOf(root)) {
        struct stat st {};
        if (rel.back() == '/' || stat((root / rel).c_str(), &st) != 0) continue;
        out[rel] = {st.st_ino, int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
    }
    return out;
}

// A second sync over a share that changed while the sync was paused copies what changed and
// leaves every other file at B as it was: a file rewritten with its size kept, a new folder
// with a file in it; a file removed at A stays at B (a sync copies, it never deletes).
TEST_F(QbhostFolderSync, ASecondSyncCopiesExactlyWhatChanged) {
    qbtest::writeFile(dirA / "shared/gone.txt", "removed at A later");
    listB();
    startA();
    const std::string id = SecondEngine::textOf(createSync(), "syncid");
    ASSERT_FALSE(id.empty()) << a.log();
    auto expected = treeOf(dirA / "shared");
    ASSERT_TRUE(
        waitFor([&] { return treeOf(copyAtB()) == expected && listed(id, "state") == "3"; }, 180))
        << a.log() << b.output();
    const auto before = stampsOf(copyAtB());
    sync("updateFolderSync", "&syncid=" + id + "&isenabled=0");
    ASSERT_TRUE(waitFor([&] { return listed(id, "isenabled") == "0"; }, 120));

    const std::string api = "/svc/xpl/" + serviceA + "/api/json/";
    auto put = [&](const std::string& folderId, const std::string& name, const std::string& body) {
        const int status =
            exchange(portA, "PUT", "/svc/xpl/" + serviceA + "/files/" + folderId + "/" + name, body)
                .status;
        EXPECT_TRUE(status == 200 || status == 201) << name << " " << status;
    };
    // Times are compared to the second, and the first copy may have come within this one.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    put("0", "a.txt", "HELLO");  // the same size, a later time
    const nettest::HttpReply found = exchange(portA, "GET", api + "getFile?filename=gone.txt");
    const std::string gone = SecondEngine::textOf(found.body, "fileid");
    ASSERT_FALSE(gone.empty()) << found.head << found.body;
    ASSERT_EQ(exchange(portA, "GET", api + "removeFile?fileid=" + gone).status, 200);
    const std::string folder = SecondEngine::textOf(
        exchange(portA, "GET", api + "createFile?parentid=0&filename=new&type=1").body, "fileid");
    ASSERT_FALSE(folder.empty());
    put(folder, "inside.txt", "new one");
    ASSERT_FALSE(fs::exists(dirA / "shared/gone.txt"));

    sync("updateFolderSync", "&syncid=" + id + "&isenabled=1");
    expected["a.txt"] = "HELLO";
    expected["new/"] = "";
    expected["new/inside.txt"] = "new one";
    ASSERT_TRUE(waitFor(
        [&] {
            return treeOf(copyAtB()) == expected && listed(id, "state") == "3" &&
                   listed(id, "progress") == "100";
        },
        180))
        << a.log() << b.output();
    const auto after = stampsOf(copyAtB());
    for (const auto& [rel, stamp] : before)
        if (rel != "a.txt") {
            EXPECT_EQ(after.at(rel), stamp) << rel << " was written again";
        }
    EXPECT_NE(after.at("a.txt"), before.at("a.txt"));
    stopA(SIGTERM);
}

// Two shares of A synced into B's one folder each arrive as a folder named after the share, with
// their own files: files of the same name in both stay apart, and nothing lands in B's folder
// itself.
TEST_F(QbhostFolderSync, TwoSharesSyncedIntoOneFolderNeverMix) {
    fs::create_directories(dirA / "other/trip");
    qbtest::writeFile(dirA / "other/a.txt", "the other a");
    qbtest::writeFile(dirA / "other/trip/day 1.txt", "the other day");
    listB();
    startA();
    std::string serviceOther;
    ASSERT_TRUE(waitFor(
        [&] {
            serviceOther = SecondEngine::textOf(
                control("addService?name=Other&path=" + (dirA / "other")), "serviceid");
            return !serviceOther.empty();
        },
        180))
        << a.log();
    const std::string first = SecondEngine::textOf(createSync(), "syncid");
    const std::string second = SecondEngine::textOf(createSync("", serviceOther), "syncid");
    ASSERT_FALSE(first.empty()) << a.log();
    ASSERT_FALSE(second.empty()) << a.log();

    std::map<std::string, std::string> expected;
    expected["Shared/"] = expected["Other/"] = "";
    for (const auto& [rel, bytes] : treeOf(dirA / "shared")) expected["Shared/" + rel] = bytes;
    for (const auto& [rel, bytes] : treeOf(dirA / "other")) expected["Other/" + rel] = bytes;
    EXPECT_TRUE(waitFor([&] { return treeOf(b.sharedFolder()) == expected; }, 180))
        << a.log() << b.output();
    stopA(SIGTERM);
}

// Syncs are saved whole before they are answered: A killed with SIGKILL while it creates syncs
// one after another comes back with every sync it answered, plus at most the one it was saving.
TEST_F(QbhostFolderSync, SavedSyncsSurviveAKillAtAnyMoment) {
    startA();
    std::set<std::string> answered;
    for (int round = 0; round < 3; ++round) {
        std::atomic<int> made{0};
        std::atomic<bool> stop{false};
        std::mutex lock;
        std::thread creator([&] {
            while (!stop) {
                // Paused, so that no run competes with the saves.
                const std::string id = SecondEngine::textOf(createSync("&isenabled=0"), "syncid");
                if (id.empty()) continue;
                std::lock_guard<std::mutex> hold(lock);
                answered.insert(id);
                ++made;
            }
        });
        // Ended on every way out of the round, a failed wait's too (a thread left running would
        // abort the whole program).
        struct Ending {
            std::function<void()> end;
            ~Ending() { end(); }
        } stopCreator{[&] {
            stop = true;
            if (creator.joinable()) creator.join();
        }};
        ASSERT_TRUE(waitFor([&] { return made >= 2 + 3 * round; }, 240)) << a.log();
        stopA(SIGKILL);
        stopCreator.end();
        startA();
        std::lock_guard<std::mutex> hold(lock);
        // The share comes back before its syncs are loaded.
        std::set<std::string> back;
        waitFor(
            [&] {
                back = listedIds();
                return std::includes(back.begin(), back.end(), answered.begin(), answered.end());
            },
            120);
        for (const std::string& id : answered) EXPECT_EQ(back.count(id), 1u) << id;
        EXPECT_LE(back.size(), answered.size() + 1) << "round " << round;
        answered = back;
    }
    stopA(SIGTERM);
}

}  // namespace
