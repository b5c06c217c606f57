// The real qbhost program with its engine, headless, against the cloud double: the engine comes
// up behind the local pipe, its control RPC shares a folder and lists it, SIGTERM ends program
// and engine together with exit 0, and the control RPC's "shutdown" ends the program with the
// engine's 123. Neither leaves a socket or a held lock behind. The start names the transcoders it
// registered. A search for the signed-in owner's objects also finds objects without an owner,
// following sign-in, sign-out and a new owner as the cloud hands out the credential.
#include <gtest/gtest.h>

#include <string>

#include "tests/net/http_exchange.h"
#include "tests/shell/qbhost_fixture.h"
#include "tests/support/rpcforms.h"
#include "tests/support/secondengine.h"
#include "tests/support/testutil.h"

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

// The start names each transcoder once, as registered, and nothing as missing from the build.
TEST_F(QbhostEngine, StartLogsEachRegisteredTranscoderOnce) {
    startAndShare();
    const std::string text = log();
    EXPECT_EQ(text.find("not available in this build"), std::string::npos) << text;
    for (const char* name : {"JPEG scaler", "image-library scaler", "ffmpeg"}) {
        const std::string line = std::string("Transcoder \"") + name + "\": registered\n";
        const size_t first = text.find(line);
        EXPECT_NE(first, std::string::npos) << line << text;
        EXPECT_EQ(text.find(line, first + 1), std::string::npos) << line;
    }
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

// Owner credentials as the cloud hands them out: kind 0x2F, the user id in bytes 8-23, in Base64
// with the system's alphabet (62 is '_', 63 '-').
struct Owner {
    const char* valtoken;
    const char* userId;
};
const Owner kOwnerA = {"LwAAAAAAAAAAESIzRFVmd4iZqrvM3e7-AAAAAAAAAAcAAAAAAAAAAAAAAAAAAAAAAAAAAA",
                       "00112233445566778899AABBCCDDEEFF"};
const Owner kOwnerB = {"LwAAAAAAAAD_3LqYdlQyEAEjRWeJq83vAAAAAAAAAAcAAAAAAAAAAAAAAAAAAAAAAAAAAA",
                       "FEDCBA98765432100123456789ABCDEF"};

TEST_F(QbhostEngine, SearchForTheSignedInOwnerAlsoFindsUnownedObjects) {
    auto setOwner = [&](const char* valtoken) {
        int status = 0;
        cloud_.request("POST", "/__control/services",
                       std::string("{\"ownertoken\": ") +
                           (valtoken ? "\"" + std::string(valtoken) + "\"" : "null") + "}",
                       &status);
        ASSERT_EQ(status, 200);
    };
    setOwner(kOwnerA.valtoken);
    std::string service;
    int port = 0;
    ASSERT_TRUE(qbhost_.startSharing(dir_ / "shared", &service, &port)) << log() << output();
    const std::string device = qbtest::SecondEngine::textOf(control("getStatus"), "deviceid");
    // Whether a search of the share lists "a.txt", which has no owner.
    auto finds = [&](const std::string& criteria) {
        const std::string body =
            nettest::httpExchange(port, "GET",
                                  "/svc/xpl/" + service + "/api/json/searchFiles?searchcrit=" +
                                      rpctest::percent(criteria))
                .body;
        return body.find("\"a.txt\"") != std::string::npos;
    };
    auto ownedBy = [](const Owner& owner) {
        return std::string("ownerid = \"") + owner.userId + "\"";
    };
    // A new registration makes the engine forget the credential and fetch the owner's again.
    auto registered = [&] {
        const std::string body =
            nettest::httpExchange(port, "GET",
                                  "/svc/api/json/featureCommand?valtoken=v&deviceid=" + device +
                                      "&feature=manager&command=notifyreg&userid=u")
                .body;
        EXPECT_EQ(body.find("\"error\""), std::string::npos) << body;
    };
    ASSERT_TRUE(qbhost_.waitFor([&] { return finds("name = \"a.txt\""); }, 60)) << log();
    EXPECT_TRUE(qbhost_.waitFor([&] { return finds(ownedBy(kOwnerA)); }, 30)) << log();
    EXPECT_FALSE(finds(ownedBy(kOwnerB)));

    struct Step {
        const char* cloudOwner;  // the credential the cloud hands out next; null: none
        const Owner* signedIn;   // null: nobody
    };
    const Step steps[] = {{nullptr, nullptr}, {kOwnerB.valtoken, &kOwnerB}};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.cloudOwner ? step.cloudOwner : "signed out");
        setOwner(step.cloudOwner);
        registered();
        for (const Owner* owner : {&kOwnerA, &kOwnerB}) {
            const bool expected = owner == step.signedIn;
            EXPECT_TRUE(qbhost_.waitFor([&] { return finds(ownedBy(*owner)) == expected; }, 30))
                << owner->userId << " expected " << expected << "\n"
                << log();
        }
    }
}

// Without a display the desktop layer and its toolkit stay out of the process: they would double
// a headless engine's resident memory.
TEST_F(QbhostEngine, HeadlessEngineMapsNoDesktopLibrary) {
    startAndShare();
    const std::string maps = qbtest::readFile("/proc/" + std::to_string(pid_) + "/maps");
    ASSERT_NE(maps.find("libsqlite3"), std::string::npos) << maps;  // the maps were read
    for (const char* library : {"qbhost_desktop.so", "libgtk-3", "libwebkit2gtk"})
        EXPECT_EQ(maps.find(library), std::string::npos) << library << " is mapped";
    EXPECT_NE(log().find("No display: running the engine headless"), std::string::npos) << log();
}

}  // namespace
