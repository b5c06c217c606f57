// The video probe implementation: the recording date read with its zone, and, over real files
// made here, what the probe program and the MP4 boxes report with and without the program.
#include "media/ktfmtqbxcprobe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/ktfilestream.h"
#include "media/ktmediaprog.h"
#include "tests/media/fmt_testutil.h"
#include "tests/media/mediaprog_testutil.h"
#include "tests/support/testutil.h"

namespace fmtqbxctest {

using qbtest::runChild;

// Each result is the local time minus its signed zone, in milliseconds since 1970 UTC. 12:30 at
// -0700 is 19:30 UTC, nine hours after the 10:30 UTC that four other rows share. The sign covers
// the minutes too: 07:00 at -0330 is 10:30, where signing only the hours would give 09:30. A text
// without a zone is refused with -6.
TEST(VideoProbeDate, ZoneIsHoursAndMinutes) {
    struct Case {
        const char* text;
        int rc;
        int64_t ms;
    };
    const Case cases[] = {
        {"2010-07-04T12:30:00-0700", 0, 1278271800000},
        {"2010-07-04T12:30:00+0200", 0, 1278239400000},
        {"2010-07-04T10:30:00+0000", 0, 1278239400000},
        {"2010-07-04T16:00:00+0530", 0, 1278239400000},
        {"2010-07-04T07:00:00-0330", 0, 1278239400000},
        {"1969-12-31T23:59:59+0000", 0, -1000},
        {"2000-02-29T00:00:00+0000", 0, 951782400000},
        {"2010-07-04T12:30:00", -6, 0},
        {"2010-07-04", -6, 0},
        {"", -6, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Starts at 0 so that the refused rows also check that no partial result is left behind.
        int64_t ms = 0;
        EXPECT_EQ(KTFmtImplQBXCProbe__parseDate(c.text, &ms), c.rc);
        EXPECT_EQ(ms, c.ms);
    }
}

class VideoProbe : public mediaprogtest::ProgramFolders {
  protected:
    void SetUp() override {
        ProgramFolders::SetUp();
        const std::string cover = dir_ / "cover.jpg";
        makeJpeg(cover);
        // An MP4 with a title, a cover and a UTC creation time; a QuickTime file whose
        // recording date carries its zone.
        mp4_ = share_ + "/clip $(x); \"y\".mp4";
        // Input 0 is the test picture and input 1 the cover. The cover is copied, not encoded
        // again, so it stays a JPEG, and the attached_pic mark makes it cover art instead of a
        // second video track. The odd file name comes through only if the path reaches the program
        // as one unaltered argument.
        makeVideo({"-i", cover, "-map", "0", "-map", "1", "-c:v:0", "libx264", "-preset",
                   "ultrafast", "-c:v:1", "copy", "-disposition:v:1", "attached_pic", "-metadata",
                   "title=Holiday", "-metadata", "creation_time=2010-07-04T10:30:00Z", mp4_});
        mov_ = share_ + "/phone.MOV";
        // 12:30 at +0200 is the same instant as the MP4's creation time, so one expected value
        // serves both files. Without use_metadata_tags ffmpeg would not write this key.
        makeVideo({"-c:v", "libx264", "-preset", "ultrafast", "-metadata",
                   "com.apple.quicktime.creationdate=2010-07-04T12:30:00+0200", "-movflags",
                   "use_metadata_tags", mov_});
    }
    // Two seconds of ffmpeg's test picture, then `args`.
    static void makeVideo(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {
            "ffmpeg", "-v",    "error", "-y",
            "-f",     "lavfi", "-i",    "testsrc=duration=2:size=320x240:rate=5"};
        // The first input comes before these, so they may add further inputs and output options;
        // the output path has to be last.
        argv.insert(argv.end(), args.begin(), args.end());
        runChild(argv);
    }
    fmttest::Parsed parseFile(const std::string& path) {
        KTRef<IKTStream> source;
        EXPECT_EQ(KTStreamWin32__open(source.put(), path.c_str(), KTSTREAM_O_READ), 0);
        fmttest::Parsed parsed = fmttest::parse(source.get(), nullptr);
        // Closed before the result is returned, which works because the items and the picture are
        // held as strings of their own.
        source->close();
        return parsed;
    }

    std::string mp4_, mov_;
};

// 2010-07-04 10:30:00 UTC.
const char kRecorded[] = "1278239400000";

TEST_F(VideoProbe, ProgramGivesTheDateAndTheBoxesOnlyTheCover) {
    // The link puts the probe program under the name looked for in the install folder. The other
    // test makes no such link and so covers the fallback.
    ASSERT_EQ(symlink(MEDIAPROBE_PROGRAM, (install_ + "/vuzo_ruvar.exe").c_str()), 0);
    const fmttest::Parsed mp4 = parseFile(mp4_);
    // The whole map is compared, so the title in the MP4's boxes must not appear while the program
    // supplies the data.
    EXPECT_EQ(mp4.items,
              (std::map<std::string, std::string>{{"EXIF-DateTimeOriginal", kRecorded}}));
    EXPECT_EQ(mp4.pictureKey, "xxj-tn");
    EXPECT_EQ(mp4.pictureMime, "image/jpeg");
    // The two bytes that open every JPEG stream.
    EXPECT_EQ(mp4.picture.substr(0, 2), "\xFF\xD8");
    const fmttest::Parsed mov = parseFile(mov_);
    EXPECT_EQ(mov.items,
              (std::map<std::string, std::string>{{"EXIF-DateTimeOriginal", kRecorded}}));
    EXPECT_TRUE(mov.picture.empty());
}

TEST_F(VideoProbe, WithoutTheProgramTheBoxesReadTheFile) {
    const fmttest::Parsed mp4 = parseFile(mp4_);
    // The count guards the lookup, since at() throws for a missing key; a missing item then shows
    // as a plain mismatch.
    EXPECT_EQ(mp4.items.count("title") ? mp4.items.at("title") : "", "Holiday");
    EXPECT_EQ(mp4.items.count("EXIF-DateTimeOriginal") ? mp4.items.at("EXIF-DateTimeOriginal") : "",
              kRecorded);
    EXPECT_EQ(mp4.pictureMime, "image/jpeg");
}

}  // namespace fmtqbxctest
