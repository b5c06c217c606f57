// The camera raw implementation with the real dcraw: a small DNG made here (a 32 x 32 raw image
// and a 64 x 48 JPEG preview in a second directory) named as each camera format, and stand-in
// dcraw scripts that stall or flood, for the bounds on a program's output.
#include "media/ktfmtraw.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "core/ktfilestream.h"
#include "media/ktmediaprog.h"
#include "runtime/zrthread.h"
#include "tests/media/fmt_testutil.h"
#include "tests/media/mediaprog_testutil.h"
#include "tests/support/testutil.h"

namespace fmtrawtest {

using qbtest::readFile;
using qbtest::runChild;

// Writes a DNG holding `jpeg` as its preview: IFD0 the raw image (with Make and Model), IFD1 the
// preview as old-style JPEG data, which dcraw's "-e" hands out as it is.
const char kMakeDng[] = R"(
import struct, sys
jpeg = open(sys.argv[1], 'rb').read()
raw = bytes(32 * 32 * 2)
def ifd(entries, next_off):
    out = struct.pack('<H', len(entries))
    for tag, typ, count, value in sorted(entries):
        if typ == 3 and count == 1:
            out += struct.pack('<HHIHH', tag, typ, count, value, 0)
        else:
            out += struct.pack('<HHII', tag, typ, count, value)
    return out + struct.pack('<I', next_off)
n0, n1 = 15, 9
ifd1_off = 8 + 2 + n0 * 12 + 4
data = ifd1_off + 2 + n1 * 12 + 4
blobs = b''
def blob(b):
    global blobs
    off = data + len(blobs)
    blobs += b + (b'\0' if len(b) % 2 else b'')
    return off
make, model = b'Quillbox\0', b'Test\0'
make_off, model_off, jpeg_off, raw_off = blob(make), blob(model), blob(jpeg), blob(raw)
ifd0 = [(254, 4, 1, 0), (256, 4, 1, 32), (257, 4, 1, 32), (258, 3, 1, 16), (259, 3, 1, 1),
        (262, 3, 1, 32803), (271, 2, len(make), make_off), (272, 2, len(model), model_off),
        (273, 4, 1, raw_off), (277, 3, 1, 1), (279, 4, 1, len(raw)),
        (0x828d, 3, 2, (2 << 16) | 2), (0x828e, 1, 4, 0x02010100), (0xc612, 1, 4, 0x00000401),
        (0xc61d, 4, 1, 65535)]
ifd1 = [(254, 4, 1, 1), (256, 4, 1, 64), (257, 4, 1, 48), (258, 3, 1, 8), (259, 3, 1, 6),
        (262, 3, 1, 6), (273, 4, 1, jpeg_off), (277, 3, 1, 3), (279, 4, 1, len(jpeg))]
out = b'II*\0' + struct.pack('<I', 8) + ifd(ifd0, ifd1_off) + ifd(ifd1, 0)
open(sys.argv[2], 'wb').write(out + blobs)
)";

class CameraRaw : public mediaprogtest::ProgramFolders {
  protected:
    void SetUp() override {
        ProgramFolders::SetUp();
        const std::string preview = dir_ / "preview.jpg";
        makeJpeg(preview);
        dng_ = dir_ / "made.dng";
        runChild({"python3", "-c", kMakeDng, preview, dng_});
    }
    // The DNG under `name` in the share, parsed with the whole probing table.
    fmttest::Parsed parseAs(const std::string& name) {
        const std::string path = share_ + "/" + name;
        qbtest::writeFile(path, readFile(dng_));
        KTRef<IKTStream> source;
        EXPECT_EQ(KTStreamWin32__open(source.put(), path.c_str(), KTSTREAM_O_READ), 0);
        fmttest::Parsed parsed = fmttest::parse(source.get(), nullptr);
        source->close();
        return parsed;
    }
    void installDcraw(const std::string& target) {
        ASSERT_EQ(symlink(target.c_str(), (install_ + "/dcraw.exe").c_str()), 0);
    }
    std::string previewSize(const std::string& jpeg) {
        const std::string file = dir_ / "got.jpg";
        qbtest::writeFile(file, jpeg);
        return runChild({"ffprobe", "-v", "error", "-show_entries",
                         "stream=codec_name,width,height", "-of", "csv=p=0", file});
    }

    std::string dng_;
};

TEST_F(CameraRaw, PreviewByDcrawAndCameraDataByExtension) {
    installDcraw("/usr/bin/dcraw");
    struct Case {
        const char* name;
        bool preview, cameraData;
    };
    const Case cases[] = {
        {"PHOTO.NEF", true, true}, {"shot $(x); \"y\".cr2", true, true},
        {"a.Pef", true, true},     {"b.raf", true, false},
        {"c.dng", false, false},   {"no extension", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fmttest::Parsed parsed = parseAs(c.name);
        EXPECT_EQ(!parsed.picture.empty(), c.preview);
        if (c.preview) {
            EXPECT_EQ(parsed.pictureKey, "xxj-tn");
            EXPECT_EQ(parsed.pictureMime, "image/jpeg");
            EXPECT_EQ(previewSize(parsed.picture), "mjpeg,64,48\n");
        }
        EXPECT_EQ(parsed.items.count("EXIF-Make") ? parsed.items.at("EXIF-Make") : "",
                  c.cameraData ? "Quillbox" : "");
        EXPECT_EQ(parsed.items.count("EXIF-Model") ? parsed.items.at("EXIF-Model") : "",
                  c.cameraData ? "Test" : "");
    }
}

TEST_F(CameraRaw, WithoutDcrawNoImplementationTakesTheFile) {
    const fmttest::Parsed parsed = parseAs("PHOTO.NEF");
    EXPECT_TRUE(parsed.picture.empty());
    EXPECT_TRUE(parsed.items.empty());
}

// A stand-in dcraw that records its arguments and then stalls or floods; either way the run is
// bounded, no preview is reported, and the camera data still are.
TEST_F(CameraRaw, StalledOrFloodingDcrawIsCutOff) {
    settings_.msOutputStall = 1000;
    settings_.maxOutputBytes = 1 << 20;
    settings_.msExitWait = 500;
    KTMediaProg__applySettings(settings_);
    const std::string script = install_ + "/fake-dcraw";
    installDcraw(script);
    const struct {
        const char* what;
        const char* body;
    } cases[] = {
        {"stalls", "printf '\\377\\330'; sleep 600"},
        {"floods", "exec cat /dev/zero"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >'" << dir_.path() << "/args'\n"
                              << c.body << "\n";
        ASSERT_EQ(chmod(script.c_str(), 0700), 0);
        const fmttest::Parsed parsed = parseAs("PHOTO.NEF");
        EXPECT_TRUE(parsed.picture.empty());
        EXPECT_EQ(parsed.items.count("EXIF-Make") ? parsed.items.at("EXIF-Make") : "", "Quillbox");
        EXPECT_EQ(readFile(dir_ / "args"), "-v\n-c\n-e\n" + share_ + "/PHOTO.NEF\n");
    }
}

}  // namespace fmtrawtest
