// A shared video's thumbnail and preview over the real qbhost program (headless, against the
// cloud double), made by the install folder's ffmpeg and probe program: the share's folder and
// the file's name hold characters a shell would act on, and no shell ever sees them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/media/img_testutil.h"
#include "tests/media/qbhost_share_client.h"
#include "tests/support/devicecloud.h"
#include "tests/support/qbhostchild.h"
#include "tests/support/testutil.h"

namespace videohosttest {

namespace fsv = std::filesystem;

const char kShare[] = "shared/films \"q\"; $(touch QBMARK)";
const char kVideo[] = "clip $(touch QBMARK); \"a\".mp4";

// Shares the folder through the control pipe, waits (bounded) for the listing to name the video's
// thumbnail, then fetches the thumbnail and the preview into the out folder.
const std::string kClient = std::string(qbhostclient::kSharePrelude) + R"PY(
name, out = sys.argv[4:6]
def listed():
    try:
        files = json.load(urllib.request.urlopen(base + "/api/json/listFiles?parentid=0"))["files"]
    except Exception:
        return None
    return [f for f in files if f.get("name") == name and f.get("localpath_tn")]
f = until("the thumbnail", listed)[0]
for kind in ("thumbnail", "preview"):
    with urllib.request.urlopen(base + "/files/" + f[kind]) as r:
        open(out + "/" + kind + ".jpg", "wb").write(r.read())
        print(kind, r.status, r.headers.get("content-type"))
)PY";

class VideoThumbnailsOverQbhost : public qbhostclient::ShareTest {
  protected:
    VideoThumbnailsOverQbhost() : ShareTest("qbvideohost", "qbvideotest") {}

    void SetUp() override {
        fsv::create_directories(dir_ / kShare);
        fsv::create_directories(dir_ / "out");
        qbtest::runChild({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                          "testsrc=duration=25:size=640x360:rate=5", "-c:v", "libx264", "-preset",
                          "ultrafast", dir_ / kShare + "/" + kVideo});
        // The programs of the build's install folder, in the test's install folder.
        const std::string built = FFMPEG_COMPAT_PROGRAM;
        const std::string folder = built.substr(0, built.rfind('/'));
        for (const char* name :
             {"ffmpeg.exe", "vuzo_ruvar.exe", "xxj.ffpreset", "xxj.low.ffpreset"})
            ASSERT_EQ(symlink((folder + "/" + name).c_str(), (dir_ / "bin/" + name).c_str()), 0)
                << name;
    }
};

TEST_F(VideoThumbnailsOverQbhost, VideoInAShareGetsThumbnailAndPreview) {
    qbhost_.start();
    const std::string found =
        qbhostclient::runClient(qbhost_, kClient, dir_ / kShare, {kVideo, dir_ / "out"});
    EXPECT_NE(found.find("thumbnail 200 image/jpeg\n"), std::string::npos) << found;
    EXPECT_NE(found.find("preview 200 image/jpeg\n"), std::string::npos) << found;
    EXPECT_EQ(imgtest::identify(dir_ / "out/thumbnail.jpg"), "160x160 JPEG");
    EXPECT_EQ(imgtest::identify(dir_ / "out/preview.jpg"), "640x360 JPEG");
    for (const std::string& folder : {dir_ / kShare, dir_.path(), dir_ / "bin", std::string(".")})
        EXPECT_NE(access((folder + "/QBMARK").c_str(), F_OK), 0) << "a shell ran in " << folder;
}

}  // namespace videohosttest
