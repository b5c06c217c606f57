// The real qbhost program with its engine, headless, against the cloud double: the engine comes
// up behind the local pipe, its control RPC shares a folder and lists it, SIGTERM ends program
// and engine together with exit 0, and the control RPC's "shutdown" ends the program with the
// engine's 123. Neither leaves a socket or a held lock behind.
#include <gtest/gtest.h>

#include <string>

#include "tests/shell/qbhost_fixture.h"

namespace {

using qbhosttest::QbhostEngine;

TEST_F(QbhostEngine, ServesThePipeSharesAFolderAndSigtermEndsBoth) {
    startAndShare();
    std::string listed = control("listServices");
    EXPECT_TRUE(ok(listed)) << listed;
    EXPECT_NE(listed.find(dir_ / "shared"), std::string::npos) << listed;
    EXPECT_NE(log().find("Running ktcore on this thread"), std::string::npos);

    kill(pid_, SIGTERM);
    EXPECT_EQ(wait(), 0) << output();
    std::string text = log();
    EXPECT_NE(text.find("Application Shutting down on signal [15]..."), std::string::npos) << text;
    EXPECT_NE(text.find("Application Gracefully exiting (0)..."), std::string::npos) << text;
    EXPECT_EQ(output().find("LeakSanitizer"), std::string::npos) << output();
    expectNothingLeft();
}

// A clean start and stop is not a fault: the listeners closing at the stop and the settings
// that were never there to remove leave no failure line in the log.
TEST_F(QbhostEngine, CleanStartAndStopLogNoAcceptOrRemovalFailure) {
    startAndShare();
    kill(pid_, SIGTERM);
    EXPECT_EQ(wait(), 0) << output();
    const std::string text = log();
    EXPECT_NE(text.find("Application Gracefully exiting (0)..."), std::string::npos) << text;
    for (const char* failure : {"Failed to accept", "Registry removal"})
        EXPECT_EQ(text.find(failure), std::string::npos) << failure << " in:\n" << text;
}

TEST_F(QbhostEngine, ControlShutdownEndsTheProgramWithTheEnginesCode) {
    startAndShare();
    EXPECT_TRUE(ok(control("shutdown")));
    EXPECT_EQ(wait(), 123) << output();
    std::string text = log();
    EXPECT_NE(text.find("The engine stopped (123): quitting"), std::string::npos) << text;
    EXPECT_NE(text.find("Application Gracefully exiting (123)..."), std::string::npos) << text;
    expectNothingLeft();
}

// The client of the catalogue's own files: asks for them and tries to replace them by id (the
// ids their names give, and an older catalogue's row), printing "<target> <call> <status>".
const char kOwnFilesClient[] = R"PY(
import base64, hashlib, json, os, sqlite3, sys, urllib.error, urllib.request
base, folder = sys.argv[1:3]
def call(url, data=None, method="GET", headers={}):
    try:
        with urllib.request.urlopen(urllib.request.Request(url, data=data, method=method,
                                                           headers=headers), timeout=60) as r:
            return r.status, r.read().decode(errors="replace")
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode(errors="replace")
# The id a name at the top of the share is given; checked against a listed file's.
def pathId(name):
    digest = hashlib.sha1(("FILE:[0][0]" + name).encode()).digest()
    return base64.urlsafe_b64encode(digest).decode().rstrip("=").translate(str.maketrans("-_", "_-"))
listed = json.loads(call(base + "api/json/listFiles?parentid=0")[1])["files"]
print("scheme", [f["fileid"] for f in listed] == [pathId("a.txt")])
db = sqlite3.connect(folder + "/.xjdata/xjdb", timeout=30)
db.execute("INSERT INTO vfs_files (f_fileid, f_type, f_parentid, f_name, f_path) VALUES "
           "('OLDDISKID', 0, '0', '.xjid', '.xjid')")
db.commit()
db.close()
form = (b"--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x.txt\"\r\n\r\n"
        b"diskid=x\r\n--XyZ--\r\n")
for target, id in ((".xjid", pathId(".xjid")), (".xjdata", pathId(".xjdata")),
                   ("row", "OLDDISKID")):
    print(target, "get", call(base + "files/" + id)[0])
    print(target, "put", call(base + "files/" + id, b"diskid=x", "PUT")[0])
    print(target, "post", call(base + "files/" + id, form, "POST",
                               {"Content-Type": "multipart/form-data; boundary=XyZ"})[0])
    fault = json.loads(call(base + "api/json/getFile?fileid=" + id)[1])
    print(target, "api", fault.get("KT-EXCEPTION", {}).get("ecode"))
print("names", sorted(os.listdir(folder)))
)PY";

// The catalogue's folder and the disk id file are no objects by id either: not by the ids their
// names give them, nor by an older catalogue's row; nothing is read, replaced or created.
TEST_F(QbhostEngine, TheCataloguesOwnFilesAreNoObjectsById) {
    std::string service;
    int port = 0;
    ASSERT_TRUE(qbhost_.startSharing(dir_ / "shared", &service, &port)) << log() << output();
    const std::string idFile = dir_ / "shared/.xjid";
    const std::string kept = qbtest::readFile(idFile);
    const std::string base =
        "http://127.0.0.1:" + std::to_string(port) + "/svc/xpl/" + service + "/";
    const std::string found =
        qbtest::runChild({"python3", "-c", kOwnFilesClient, base, dir_ / "shared"});
    EXPECT_NE(found.find("scheme True"), std::string::npos) << found;
    for (const char* target : {".xjid", ".xjdata", "row"}) {
        for (const char* line : {" get 404", " put 404", " post 404", " api 822"})
            EXPECT_NE(found.find(target + std::string(line)), std::string::npos)
                << target << line << "\n"
                << found;
    }
    EXPECT_NE(found.find("names ['.xjdata', '.xjid', 'a.txt']"), std::string::npos) << found;
    EXPECT_EQ(qbtest::readFile(idFile), kept);
}

}  // namespace
