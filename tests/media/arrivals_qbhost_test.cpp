// Files that reach a running share over the real qbhost program (headless, against the cloud
// double): photos copied in beside qbhost (the top folder, a folder it knows, a new folder), once
// a client has listed them, get their metadata (date taken) and thumbnail without any scan; a
// video uploaded with PUT, without a type of its own, is typed by its name in its row, gets its
// media work, and its live stream starts. The catalogue's own SQLite file is read to see what the
// rows hold.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/media/img_testutil.h"
#include "tests/media/qbhost_share_client.h"
#include "tests/support/devicecloud.h"
#include "tests/support/qbhostchild.h"
#include "tests/support/testutil.h"

namespace arrivalstest {

namespace fs = std::filesystem;

// argv[4]: the folder holding the photos and the video to bring in. Prints one "name value" line
// per finding.
const std::string kClient = std::string(qbhostclient::kSharePrelude) + R"PY(
import datetime, os, shutil, sqlite3
src = sys.argv[4]
def api(call):
    return json.load(urllib.request.urlopen(base + "/api/json/" + call))
def row(path):
    c = sqlite3.connect("file:" + folder + "/.xjdata/xjdb?mode=ro", uri=True, timeout=30)
    try:
        return c.execute("SELECT f_fileid, ifnull(f_mtype, ''), ifnull(f_tnstamp, 0), "
                         "ifnull(f_mdstamp, 0), ifnull(f_origtime, 0) FROM vfs_files "
                         "WHERE f_path=?", (path,)).fetchone()
    except sqlite3.Error:
        return None
    finally:
        c.close()
def done(path):
    r = row(path)
    return r if r and r[2] > 0 and r[3] > 0 else None
# The folder qbhost knows: its photo was recorded and given its work by the first scan.
until("the first scan", lambda: done("old/before.jpg"))
arrivals = {"top.jpg": "top.jpg", "old/known.jpg": "known.jpg", "new/fresh.jpg": "fresh.jpg"}
os.makedirs(folder + "/new")
for path, name in arrivals.items():
    shutil.copy(src + "/" + name, folder + "/" + path)
# A client lists each folder once, as a user browsing to the new photos would.
def children(parent):
    try:
        return {f["name"]: f["fileid"] for f in api("listFiles?parentid=" + parent)["files"]}
    except Exception:
        return None
def listing(parent, names):
    found = children(parent)
    return found if found and all(n in found for n in names) else None
top = until("the top listing", lambda: listing("0", ("old", "new", "top.jpg")))
until("the listing of old", lambda: listing(top["old"], ("known.jpg",)))
until("the listing of new", lambda: listing(top["new"], ("fresh.jpg",)))
# Bounded: all of them, or what there is after 90 s.
for _ in range(1800):
    if all(done(path) for path in arrivals): break
    time.sleep(0.05)
for path in arrivals:
    r = done(path)
    if not r:
        print("arrival", path, "none", row(path))
        continue
    taken = datetime.datetime.utcfromtimestamp(r[4] / 1000).year if r[4] > 0 else 0
    try:
        with urllib.request.urlopen(base + "/files/XXJTN-" + r[0]) as t:
            served = "%d %s" % (t.status, t.headers.get("content-type"))
    except urllib.error.HTTPError as e:
        served = str(e.code)
    print("arrival", path, r[1], taken, served)
# A video PUT without a type of its own.
subprocess.run(["curl", "-s", "-o", "/dev/null", "-T", src + "/clip.mp4", base + "/files/0/clip.mp4"],
               check=True)
r = until("the uploaded row", lambda: row("clip.mp4"))
print("upload-type", r[1] or "(none)")
# Its close asked for its media work too.
for _ in range(1800):
    if done("clip.mp4"): break
    time.sleep(0.05)
print("upload-work", bool(done("clip.mp4")))
try:
    with urllib.request.urlopen(base + "/files/" + r[0] + "/clip.xxj.als.m3u8", timeout=120) as m:
        print("live", m.status, m.read().startswith(b"#EXTM3U"))
except urllib.error.HTTPError as e:
    print("live", e.code)
)PY";

class ArrivalsOverQbhost : public qbhostclient::ShareTest {
  protected:
    ArrivalsOverQbhost() : ShareTest("qbarrivals", "qbarrivaltest") {}

    void SetUp() override {
        qbhost_.installHelpers();
        fs::create_directories(dir_ / "shared/old");
        fs::create_directories(dir_ / "src");
        imgtest::makePicture(dir_ / "shared/old/before.jpg", 320, 240);
        for (const char* name : {"top.jpg", "known.jpg", "fresh.jpg"}) {
            const std::string path = dir_ / (std::string("src/") + name);
            imgtest::makePicture(path, 640, 480);
            qbtest::runChild({"exiftool", "-q", "-overwrite_original",
                              "-DateTimeOriginal=2019:07:04 10:30:00", path});
        }
        qbhostclient::makeClip(dir_ / "src/clip.mp4", "3", 10);
    }
};

TEST_F(ArrivalsOverQbhost, CopiedPhotosGetTheirWorkAndAnUploadItsType) {
    qbhost_.start();
    const std::string found =
        qbhostclient::runClient(qbhost_, kClient, dir_ / "shared", {dir_ / "src"});
    for (const char* line : {"arrival top.jpg image/jpeg 2019 200 image/jpeg\n",
                             "arrival old/known.jpg image/jpeg 2019 200 image/jpeg\n",
                             "arrival new/fresh.jpg image/jpeg 2019 200 image/jpeg\n",
                             "upload-type video/mp4\n", "upload-work True\n", "live 200 True\n"})
        EXPECT_NE(found.find(line), std::string::npos) << line << found;
}

}  // namespace arrivalstest
