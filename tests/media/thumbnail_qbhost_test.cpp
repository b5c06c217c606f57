// A shared photo's derived resources over the real qbhost program (headless, against the cloud
// double): once its media task has run, the listing names its thumbnail and preview, and their
// ids answer JPEGs that ImageMagick reads, with a cache validator; HEAD and Range behave as for
// any file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/media/img_testutil.h"
#include "tests/media/qbhost_share_client.h"
#include "tests/support/devicecloud.h"
#include "tests/support/qbhostchild.h"
#include "tests/support/testutil.h"

namespace {

namespace fs = std::filesystem;

// Asks the engine over HTTP, as a client would: shares the folder through the control pipe, waits
// (bounded) for the listing to name the thumbnail, then fetches the derived resources. Prints one
// "name value" line per finding.
const std::string kClient = std::string(qbhostclient::kSharePrelude) + R"PY(
out = sys.argv[4]
def listed():
    try:
        files = json.load(urllib.request.urlopen(base + "/api/json/listFiles?parentid=0"))["files"]
    except Exception:
        return None
    # The thumbnail is written after the preview; a local caller sees where it lies.
    return [f for f in files if f.get("name") == "photo.jpg" and f.get("localpath_tn")]
f = until("the thumbnail", listed)[0]
print("thumbnail", f["thumbnail"] == "XXJTN-" + f["fileid"])
print("preview", f.get("preview") == "XXJPV-" + f["fileid"])
def fetch(method, name, headers={}):
    rq = urllib.request.Request(base + "/files/" + name, method=method, headers=headers)
    with urllib.request.urlopen(rq) as r:
        return r.status, {k.lower(): v for k, v in r.headers.items()}, r.read()
status, h, body = fetch("GET", f["thumbnail"])
open(out + "/tn.jpg", "wb").write(body)
print("get", status, h.get("content-type"), len(body) == int(h.get("content-length", -1)))
print("validator", bool(h.get("etag") or h.get("last-modified")))
status, h2, head = fetch("HEAD", f["thumbnail"])
print("head", status, h2.get("content-length") == str(len(body)), len(head))
status, h3, part = fetch("GET", f["thumbnail"], {"Range": "bytes=0-99"})
print("range", status, part == body[:100], h3.get("content-range") == "bytes 0-99/%d" % len(body))
status, h4, pv = fetch("GET", f["preview"])
open(out + "/pv.jpg", "wb").write(pv)
print("preview-get", status, h4.get("content-type"))
)PY";

class ThumbnailsOverQbhost : public qbhostclient::ShareTest {
  protected:
    ThumbnailsOverQbhost() : ShareTest("qbthumbhost", "qbthumbtest") {}

    void SetUp() override {
        fs::create_directories(dir_ / "shared");
        fs::create_directories(dir_ / "out");
        imgtest::makePicture(dir_ / "shared/photo.jpg", 4000, 3000);
    }
};

TEST_F(ThumbnailsOverQbhost, DerivedResourcesAnswerJPEGsWithValidatorsHeadAndRange) {
    qbhost_.start();
    const std::string found =
        qbhostclient::runClient(qbhost_, kClient, dir_ / "shared", {dir_ / "out"});
    for (const char* line :
         {"thumbnail True", "preview True", "get 200 image/jpeg True", "validator True",
          "head 200 True 0", "range 206 True True", "preview-get 200 image/jpeg"})
        EXPECT_NE(found.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << found;
    EXPECT_EQ(imgtest::identify(dir_ / "out/tn.jpg"), "160x160 JPEG");
    EXPECT_EQ(imgtest::identify(dir_ / "out/pv.jpg"), "1400x1049 JPEG");
}

}  // namespace
