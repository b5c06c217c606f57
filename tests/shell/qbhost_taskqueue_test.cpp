// The client task queue across restarts of the real qbhost: syncs made through the device control
// RPC are automatic imports of the engine's queue, saved in the share's settings. After a clean
// stop and after a SIGKILL the next start lists the same tasks, in the same order, with the same
// ids, states and values, as the sync records and the queue's diagnostics page show them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "net/ktdiag.h"
#include "tests/net/http_exchange.h"
#include "tests/support/devicecloud.h"
#include "tests/support/qbhostchild.h"
#include "tests/support/rpcforms.h"
#include "tests/support/testutil.h"

namespace taskqueue_test {

using Record = std::map<std::string, std::string>;
using Rows = std::vector<std::pair<std::string, std::string>>;

std::string fromHex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += char(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// The fault code of an RPC answer, 0 when it is none.
int faultOf(const std::string& answer) {
    std::smatch m;
    static const std::regex code("\"KT-EXCEPTION\".*\"ecode\"\\s*:\\s*(-?[0-9]+)");
    return std::regex_search(answer, m, code) ? std::stoi(m[1].str()) : 0;
}

// The value of "key" in a JSON answer whose values hold no quote.
std::string plainField(const std::string& answer, const std::string& key) {
    std::smatch m;
    const std::regex field("\"" + key + "\"\\s*:\\s*\"([^\"]*)\"");
    return std::regex_search(answer, m, field) ? m[1].str() : "";
}

class QbhostTaskQueue : public ::testing::Test {
  protected:
    bool waitFor(const std::function<bool()>& done, int seconds) {
        return host.waitFor(done, seconds);
    }
    // Starts qbhost, shares the folder (a later start finds it shared) and learns its port.
    void start() {
        ASSERT_TRUE(host.startSharing(dir / "shared", &service, &port))
            << host.log() << host.output();
        device = plainField(host.control("getStatus"), "deviceid");
    }
    void stop(int signal) {
        if (host.pid <= 0) return;
        kill(host.pid, signal);
        EXPECT_TRUE(waitFor([&] { return host.pid <= 0; }, 60)) << host.log();
    }
    // One folder-sync command: the answer's body.
    std::string sync(const std::string& command, const rpctest::Args& args) {
        std::string path = "/svc/api/json/featureCommand?valtoken=v&deviceid=" + device +
                           "&serviceid=" + service + "&feature=foldersync&command=" + command;
        for (const auto& [name, value] : args) path += "&" + name + "=" + rpctest::percent(value);
        return nettest::httpExchange(port, "GET", path).body;
    }
    // The sync records in the order listed, their values decoded by an independent JSON reader.
    std::vector<Record> listed() {
        const std::string body = sync("listFolderSyncs", {{"serviceid", service}});
        static const char kDecode[] =
            "import json, sys\n"
            "def walk(v):\n"
            "    if isinstance(v, dict):\n"
            "        if 'syncid' in v:\n"
            "            print(' '.join(k + '=' + str(v[k]).encode().hex() for k in sorted(v)))\n"
            "            return\n"
            "        v = list(v.values())\n"
            "    if isinstance(v, list):\n"
            "        for x in v: walk(x)\n"
            "try:\n"
            "    walk(json.loads(sys.stdin.read()))\n"
            "except ValueError:\n"
            "    print('unreadable')\n";
        std::vector<Record> out;
        for (const std::string& line : qbtest::runPython(kDecode, body)) {
            Record record;
            std::istringstream words(line);
            for (std::string word; words >> word;) {
                const size_t eq = word.find('=');
                if (eq == std::string::npos) return {{{"unreadable", body}}};
                record[word.substr(0, eq)] = fromHex(word.substr(eq + 1));
            }
            out.push_back(record);
        }
        return out;
    }
    // The automatic imports on the queue's diagnostics page: the rows of what a task is made of
    // (what it has done on a run left out), in page order.
    Rows pageTasks() {
        const auto page = nettest::httpExchange(port, "GET", "/wvdiag/XJClientTaskQueue",
                                                {"Authorization: Basic " KTDIAG_DIAGAUTH_DEFAULT});
        const size_t from = page.body.find("Auto-Import Tasks");
        const size_t to = page.body.find("Tasks Pending Work", from);
        if (page.status != 200 || from == std::string::npos || to == std::string::npos)
            return {{"page", page.head + page.body}};
        static const std::set<std::string> kRunRows = {"File Index",
                                                       "Total Files",
                                                       "Skip Count",
                                                       "Error Count",
                                                       "Error Mask",
                                                       "Progress",
                                                       "Current Source URI",
                                                       "Current Destination URI",
                                                       "Current State",
                                                       "Current Progress",
                                                       "Current Overall Progress"};
        static const std::regex row("<th[^>]*>([^<]*)</th><td[^>]*>([^<]*)</td>");
        const std::string section = page.body.substr(from, to - from);
        Rows rows;
        for (auto it = std::sregex_iterator(section.begin(), section.end(), row);
             it != std::sregex_iterator(); ++it)
            if (!kRunRows.count((*it)[1])) rows.emplace_back((*it)[1], (*it)[2]);
        return rows;
    }

    qbtest::TempDir dir{"taskqueue"};
    qbtest::DeviceCloud cloud{dir};
    qbtest::QbhostChild host{dir, cloud, "taskqueue", 8};
    std::string service, device;
    int port = 0;
};

TEST_F(QbhostTaskQueue, SavedTasksComeBackTheSameAfterACleanStopAndAKill) {
    start();
    // Paused syncs keep their state through a restart; the enabled one into a device nobody
    // knows runs again after each start and ends in the same error. Values carry quotes,
    // newlines, non-ASCII text and lengths past a few kilobytes.
    // Two long values per request stay below the server's head limit; together the saved
    // value passes 8 KiB.
    const std::string longId(1400, 'L');
    const struct {
        std::string src, dstDevice, dstService, dstFile;
        bool enabled;
    } kSyncs[] = {
        {"0", "device-1", "service-1", "it's \"quoted\"", false},
        {"folder\nwith newline", "device-2", "service-2", "line one\nline two", false},
        {"dossier été", "appareil-ü", "サービス", "フォルダ ü", false},
        {"0", "nowhere-device", "nowhere-service", "0", true},
        {longId, "device-3", "service-3", longId + "\"", false},
        {"0", "device-5", longId + "\n", longId, false},
        {longId + "é", "device-6", "service-6", longId, false},
    };
    std::vector<std::string> ids;
    for (const auto& s : kSyncs) {
        const std::string made = sync("createFolderSync", {{"srcfileid", s.src},
                                                           {"dstdeviceid", s.dstDevice},
                                                           {"dstserviceid", s.dstService},
                                                           {"dstfileid", s.dstFile},
                                                           {"isenabled", s.enabled ? "1" : "0"}});
        ids.push_back(plainField(made, "syncid"));
        ASSERT_FALSE(ids.back().empty()) << made << host.log();
    }
    // A paused sync given a new destination keeps the new one.
    const std::string updated = sync("updateFolderSync", {{"syncid", ids[0]},
                                                          {"dstdeviceid", "device-4"},
                                                          {"dstserviceid", "service-4"},
                                                          {"dstfileid", "nouveau \"dossier\""}});
    ASSERT_EQ(plainField(updated, "syncid"), ids[0]) << updated;

    // Ids that a saved URI would cut elsewhere (":" and "/" separate its parts) are refused, so
    // no sync can come back naming another device, service or folder.
    const struct {
        const char *src, *dstDevice, *dstService, *dstFile;
    } kRefused[] = {
        {"0", "device:7", "service-7", "0"},        {"0", "device-7", "service:7", "0"},
        {"0", "device-7", "service-7", "folder/7"}, {"0", "device-7", "service-7", "folder:7"},
        {"folder/7", "device-7", "service-7", "0"},
    };
    for (const auto& r : kRefused) {
        const std::string refused = sync("createFolderSync", {{"srcfileid", r.src},
                                                              {"dstdeviceid", r.dstDevice},
                                                              {"dstserviceid", r.dstService},
                                                              {"dstfileid", r.dstFile},
                                                              {"isenabled", "0"}});
        EXPECT_EQ(faultOf(refused), 600)
            << r.src << " " << r.dstDevice << ":" << r.dstService << ":" << r.dstFile << "\n"
            << refused;
    }
    const std::string moved = sync("updateFolderSync", {{"syncid", ids[1]},
                                                        {"dstdeviceid", "device-7"},
                                                        {"dstserviceid", "service-7"},
                                                        {"dstfileid", "folder/7"}});
    EXPECT_NE(faultOf(moved), 0) << moved;

    std::vector<Record> records;
    ASSERT_TRUE(waitFor(
        [&] {
            records = listed();
            return records.size() == std::size(kSyncs) && records[3]["state"] == "4";
        },
        60))
        << ::testing::PrintToString(records) << host.log();
    for (size_t i = 0; i < std::size(kSyncs); ++i) {
        const auto& s = kSyncs[i];
        const bool moved = i == 0;
        EXPECT_EQ(records[i]["syncid"], ids[i]);
        EXPECT_EQ(records[i]["srcfileid"], s.src);
        EXPECT_EQ(records[i]["dstdeviceid"], moved ? "device-4" : s.dstDevice);
        EXPECT_EQ(records[i]["dstserviceid"], moved ? "service-4" : s.dstService);
        EXPECT_EQ(records[i]["dstfileid"], moved ? "nouveau \"dossier\"" : s.dstFile);
        EXPECT_EQ(records[i]["isenabled"], s.enabled ? "1" : "0");
        EXPECT_EQ(records[i]["state"], "4") << "paused, or failed";
    }
    const Rows page = pageTasks();
    ASSERT_EQ(std::count_if(page.begin(), page.end(),
                            [](const auto& r) { return r.first == "Destination URI"; }),
              int(std::size(kSyncs)))
        << ::testing::PrintToString(page);

    // SIGKILL comes after the last answer: every change was saved before it was answered.
    for (const int signal : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(signal == SIGTERM ? "after a clean stop" : "after SIGKILL");
        stop(signal);
        start();
        std::vector<Record> back;
        Rows backPage;
        EXPECT_TRUE(waitFor(
            [&] {
                back = listed();
                backPage = pageTasks();
                return back == records && backPage == page;
            },
            60))
            << host.log();
        EXPECT_EQ(back, records);
        EXPECT_EQ(backPage, page);
    }
    stop(SIGTERM);
}

}  // namespace taskqueue_test
