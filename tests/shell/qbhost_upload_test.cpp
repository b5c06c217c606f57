// Uploads into the real qbhost survive a SIGKILL that comes right after their answer: the file
// is whole on disk and its catalogue row (id, size and, where the uploader set it, time) is in
// the share's SQLite file as the killed process left it, and the next start serves the same row.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/net/http_exchange.h"
#include "tests/support/devicecloud.h"
#include "tests/support/qbhostchild.h"
#include "tests/support/testutil.h"

namespace upload_test {

// The value of "key" in a JSON answer whose values hold no quote.
std::string field(const std::string& answer, const std::string& key) {
    std::smatch m;
    const std::regex pattern("\"" + key + "\"\\s*:\\s*\"([^\"]*)\"");
    return std::regex_search(answer, m, pattern) ? m[1].str() : "";
}

struct Row {
    std::string id;
    long long size = -1;
    long long mtime = -1;
};

// The catalogue row of `name`, read from the database file itself.
Row rowOf(const std::string& db, const std::string& name) {
    Row row;
    sqlite3* conn = nullptr;
    if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(conn,
                               "SELECT f_fileid, f_dbsize, f_modtime FROM vfs_files "
                               "WHERE f_name = ?",
                               -1, &st, nullptr) == SQLITE_OK) {
            sqlite3_bind_text(st, 1, name.c_str(), -1, SQLITE_TRANSIENT);
            if (sqlite3_step(st) == SQLITE_ROW) {
                const unsigned char* id = sqlite3_column_text(st, 0);
                row.id = id ? reinterpret_cast<const char*>(id) : "";
                row.size = sqlite3_column_int64(st, 1);
                row.mtime =
                    sqlite3_column_type(st, 2) == SQLITE_NULL ? -1 : sqlite3_column_int64(st, 2);
            }
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(conn);
    return row;
}

// A body no two cases share, large enough to be streamed to the file in several writes.
std::string bodyFor(const std::string& name) {
    std::string body;
    for (size_t i = 0; body.size() < 300 * 1024; ++i) body += name + ":" + std::to_string(i) + "\n";
    return body;
}

TEST(QbhostUpload, AnAnsweredUploadSurvivesAKillRightAfterTheAnswer) {
    qbtest::TempDir dir{"qbhost_upload"};
    qbtest::DeviceCloud cloud{dir};
    qbtest::QbhostChild host{dir, cloud, "qbhostupload", 8};
    const std::string shared = dir / "shared";
    std::string service;
    int port = 0;
    ASSERT_TRUE(host.startSharing(shared, &service, &port)) << host.log() << host.output();
    const std::string base = "/svc/xpl/" + service;
    const long long kTime = 1500000000000;  // set by the uploader after the body, as qbmirror does

    struct Case {
        const char* name;
        // Sends `body` as `name`: the status of the last answer.
        int (*send)(int port, const std::string& base, const std::string& name,
                    const std::string& body);
        bool timed;
    };
    const Case cases[] = {
        {"put-by-folder.bin",
         [](int port, const std::string& base, const std::string& name, const std::string& body) {
             return nettest::httpExchange(port, "PUT", base + "/files/0/" + name, {}, body).status;
         },
         false},
        {"created-then-put.bin",
         [](int port, const std::string& base, const std::string& name, const std::string& body) {
             const auto made = nettest::httpExchange(
                 port, "GET", base + "/api/json/createFile?parentid=0&type=0&filename=" + name);
             const std::string id = field(made.body, "fileid");
             if (id.empty()) return -1;
             const int put =
                 nettest::httpExchange(port, "PUT", base + "/files/" + id, {}, body).status;
             if (put != 200) return put;
             return nettest::httpExchange(
                        port, "GET",
                        base + "/api/json/updateFile?fileid=" + id + "&mtime=1500000000000")
                 .status;
         },
         true},
        {"form-post.bin",
         [](int port, const std::string& base, const std::string& name, const std::string& body) {
             const std::string form =
                 "--QbB\r\nContent-Disposition: form-data; name=\"file\"; "
                 "filename=\"" +
                 name + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + body +
                 "\r\n--QbB--\r\n";
             return nettest::httpExchange(port, "POST", base + "/files/0/" + name,
                                          {"Content-Type: multipart/form-data; boundary=QbB"}, form)
                 .status;
         },
         false},
    };
    std::vector<Row> sent;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string body = bodyFor(c.name);
        ASSERT_EQ(c.send(port, base, c.name, body), 200) << host.log();
        kill(host.pid, SIGKILL);
        ASSERT_TRUE(host.waitFor([&] { return host.pid <= 0; }, 30));
        // Every upload so far, this one right before the kill.
        const size_t last = sent.size();
        for (size_t i = 0; i <= last; ++i) {
            const Case& done = cases[i];
            SCOPED_TRACE(done.name);
            const std::string onDisk = qbtest::readFile(shared + "/" + done.name);
            EXPECT_TRUE(onDisk == bodyFor(done.name)) << onDisk.size() << " bytes on disk";
            const Row row = rowOf(shared + "/.xjdata/xjdb", done.name);
            EXPECT_FALSE(row.id.empty()) << "no row";
            EXPECT_EQ(row.size, (long long)bodyFor(done.name).size());
            if (done.timed) {
                EXPECT_EQ(row.mtime, kTime);
            }
            if (i == last) {
                sent.push_back(row);
            } else {
                EXPECT_EQ(row.id, sent[i].id);
            }
        }
        ASSERT_TRUE(host.startSharing(shared, &service, &port)) << host.log() << host.output();
        for (size_t i = 0; i < sent.size(); ++i) {
            const auto got = nettest::httpExchange(
                port, "GET", base + "/api/json/getFile?filename=" + cases[i].name);
            EXPECT_EQ(field(got.body, "fileid"), sent[i].id) << got.body;
        }
    }
    kill(host.pid, SIGTERM);
    EXPECT_TRUE(host.waitFor([&] { return host.pid <= 0; }, 60)) << host.log();
}

}  // namespace upload_test
