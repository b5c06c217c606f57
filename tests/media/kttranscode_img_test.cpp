/*
 * Drives the two picture transcoders end to end: generated pictures go through the transcoder
 * search with source and destination option lists, and the bytes that come out are identified,
 * measured or compared. Registration happens once per process, before a picture is opened. The
 * tests share one temporary folder of source pictures, so their results go under other names. The
 * helper that searches, runs and sends gives success, a refused search and a failed run three
 * different forms of text, so one table column can state the whole outcome. Thumbnails and
 * previews are also read back through typed opens of a plain path.
 */
#include "media/kttranscode_img.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/ktfilestream.h"
#include "media/kttranscode_gd.h"
#include "runtime/zrerror.h"
#include "tests/media/img_testutil.h"
#include "tests/support/testutil.h"

namespace {

using imgtest::identify;
using imgtest::makePicture;
using imgtest::openFile;

// The engine's order: the JPEG scaler first, then the image-library scaler; and the typed opens.
void registerScalers() {
    // The static's initialiser runs on the first call only, so later calls cannot register the
    // transcoders twice. The EXPECTs inside report a failed init but still let done become true,
    // so no later call tries again.
    static const bool done = [] {
        EXPECT_EQ(kttranscode_img__init(), 0);
        EXPECT_EQ(kttranscode_gd__init(), 0);
        kttranscode__installTypedOpen(nullptr);
        return true;
    }();
    (void)done;
}

// Builds an option list: a NUL follows each item and one more closes the list, so "a=1" and "b=2"
// become a=1, NUL, b=2, NUL, NUL. No items at all give a single NUL. Since the string holds NULs
// inside, text functions that stop at the first one see just the first item.
std::string list(std::initializer_list<const char*> items) {
    std::string out;
    for (const char* item : items) {
        out += item;
        out.push_back('\0');
    }
    out.push_back('\0');
    return out;
}

class Scalers : public ::testing::Test {
  protected:
    // Runs once for the suite, since making a 4000 x 3000 picture for each test would be slow. The
    // scalers are registered first, and the pictures then stay unchanged for the tests that
    // follow.
    static void SetUpTestSuite() {
        registerScalers();
        dir_ = new qbtest::TempDir("qbscale");
        makePicture(*dir_ / "big.jpg", 4000, 3000);
        makePicture(*dir_ / "small.jpg", 100, 80);
        makePicture(*dir_ / "photo.png", 800, 600, "PNG");
        makePicture(*dir_ / "anim.gif", 640, 480, "GIF");
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static std::string path(const std::string& name) { return *dir_ / name; }

    // Finds a transcoder for the file, runs it and writes its bytes to `out` (when it ran).
    // The class that served ("KTXCodeIMG", "KTXCodeGD"), or the search's or run's code as text.
    static std::string convert(const std::string& file, const std::string& src,
                               const std::string& dst, const std::string& out) {
        KTRef<IKTStream> source = openFile(file);
        KTRef<IKTTranscode> xc;
        // The search gets the open source stream besides the two lists, so it can look at the
        // content as well as the declared type.
        int rc = kttranscode__findTranscode(xc.put(), nullptr, src.data(), dst.data(), source.get(),
                                            nullptr);
        // A refused search gives the bare code, such as "-3", while a failed run gives the class
        // and the code, such as "KTXCodeIMG -3". The tables rely on this difference to tell at
        // which stage a picture was turned down.
        if (rc != 0) return std::to_string(rc);
        KTRef<IKTTranscodeImpl> impl;
        EXPECT_EQ(impl.query(xc.get(), KTTYPE_IID_IKTTRANSCODEIMPL), 0);
        // Only the JPEG scaler's factory is compared; any other factory is reported as
        // "KTXCodeGD". A third picture transcoder would need its own branch here.
        const std::string who =
            impl->getFactory() == kttranscode_img__factory ? "KTXCodeIMG" : "KTXCodeGD";
        rc = xc->run(nullptr, nullptr);
        if (rc != 0) return who + " " + std::to_string(rc);
        KTRef<IKTStream> sink;
        EXPECT_EQ(KTFile__openStream(sink.put(), out.c_str(), 0,
                                     KTSTREAM_O_WRITE | KTSTREAM_O_CREATE | KTSTREAM_O_TRUNCATE),
                  0);
        EXPECT_GT(xc->sendTo(sink.get(), -1), 0);
        // The sink is closed before the file is read back, so that the length compared below is
        // that of the finished file.
        sink->close();
        char size[32] = "";
        // The size property is text, so the file's length is turned into text to match it. It is
        // read before close, after which the size is no longer available.
        EXPECT_GT(xc->getProperty("size", size, sizeof size), 0);
        EXPECT_EQ(std::to_string(qbtest::readFile(out).size()), size);
        xc->close();
        source->close();
        return who;
    }
    static qbtest::TempDir* dir_;
};

qbtest::TempDir* Scalers::dir_ = nullptr;

TEST_F(Scalers, RegistryPicksTheScalerAndTheResultReadsElsewhere) {
    const std::string thumb = list({"mimetype=image/jpeg", "width=160", "height=160", "crop=1"});
    const std::string preview = list({"mimetype=image/jpeg", "width=1400", "height=1400"});
    const struct {
        const char* file;
        const char* srcType;
        std::string dst;
        const char* served;  // the class, or the code
        const char* identified;
    } cases[] = {
        {"big.jpg", "image/jpeg", thumb, "KTXCodeIMG", "160x160 JPEG"},
        {"big.jpg", "image/pjpeg", preview, "KTXCodeIMG", "1400x1049 JPEG"},
        {"big.jpg", "image/jpg", thumb, "KTXCodeGD", "160x160 JPEG"},
        {"big.jpg", "image/jpg", preview, "KTXCodeGD", "1000x750 JPEG"},  // decoded at 1/4
        {"small.jpg", "image/jpeg", thumb, "KTXCodeIMG", "100x80 JPEG"},  // never enlarged
        {"small.jpg", "image/jpg", thumb, "KTXCodeGD", "100x80 JPEG"},
        {"photo.png", "image/png", thumb, "KTXCodeGD", "160x160 JPEG"},
        {"photo.png", "image/png", preview, "KTXCodeGD", "800x600 JPEG"},  // smaller: unchanged
        {"anim.gif", "image/gif", preview, "KTXCodeGD", "640x480 JPEG"},
        {"anim.gif", "image/gif", thumb, "KTXCodeGD", "160x160 JPEG"},
        // Refusals: the MIME type and magic bytes disagree, an unknown option, no size.
        {"photo.png", "image/gif", thumb, "-3", ""},
        {"anim.gif", "image/jpeg", thumb, "KTXCodeIMG -3", ""},
        {"big.jpg", "image/jpeg",
         list({"mimetype=image/jpeg", "width=160", "height=160", "rotate=90"}), "-3", ""},
        {"big.jpg", "image/jpeg", list({"mimetype=image/jpeg"}), "-3", ""},
        {"big.jpg", "image/jpeg", list({"mimetype=image/png", "width=160", "height=160"}), "-3",
         ""},
        {"big.jpg", "image/jpeg", list({"mimetype=image/jpeg", "width=0", "height=160"}), "-3", ""},
        {"big.jpg", "image/jpeg", list({"mimetype=image/jpeg", "width=16x", "height=160"}), "-3",
         ""},
    };
    // Each case writes to a file of its own, so a picture left by an earlier case cannot satisfy
    // the check of a later one.
    int n = 0;
    for (const auto& c : cases) {
        const std::string out = path("out" + std::to_string(n++) + ".jpg");
        // The url item names a .bin file, so nothing in that name hints at a picture type; the
        // declared MIME type and the content have to decide.
        const std::string src =
            list({"url=/x/whatever.bin", (std::string("mimetype=") + c.srcType).c_str()});
        const std::string label = std::string(c.file) + " as " + c.srcType;
        EXPECT_EQ(convert(path(c.file), src, c.dst, out), c.served) << label;
        // Refused cases leave this text empty: convert returned before it opened the output, so
        // there is no file to identify.
        if (*c.identified) {
            EXPECT_EQ(identify(out), c.identified) << label;
        }
    }
}

TEST_F(Scalers, PropertiesBeforeAndAfterARunAndRepeatedRuns) {
    // The JPEG scaler decodes at 1/4 and fits; the image-library scaler decodes at 1/8 (500 x 375),
    // which is smaller than the box and so copied unchanged.
    const struct {
        const char* type;
        const char *width, *height;
    } cases[] = {{"image/jpeg", "640", "479"}, {"image/jpg", "500", "375"}};
    for (const auto& c : cases) {
        KTRef<IKTStream> source = openFile(path("big.jpg"));
        const std::string src = list({(std::string("mimetype=") + c.type).c_str()});
        const std::string dst = list({"mimetype=image/jpeg", "width=640", "height=480"});
        KTRef<IKTTranscode> xc;
        ASSERT_EQ(kttranscode__findTranscode(xc.put(), nullptr, src.data(), dst.data(),
                                             source.get(), nullptr),
                  0);
        char buf[32];
        // A property's return value is the length of its text: "image/jpeg" has 10 characters.
        // Before a run, width is known but not ready (ZR_EAGAIN), while url is no property of the
        // result at all (ZR_ENOENT).
        EXPECT_EQ(xc->getProperty("mimetype", buf, sizeof buf), 10) << c.type;
        EXPECT_STREQ(buf, "image/jpeg");
        EXPECT_EQ(xc->getProperty("width", buf, sizeof buf), ZR_EAGAIN) << c.type;
        EXPECT_EQ(xc->getProperty("url", buf, sizeof buf), ZR_ENOENT) << c.type;
        EXPECT_EQ(xc->read(buf, sizeof buf), ZR_EUNSPEC) << c.type;
        EXPECT_EQ(xc->write(buf, 1), ZR_EUNSPEC) << c.type;
        EXPECT_EQ(xc->prepare(), ZR_EUNSUPP) << c.type;
        void* face = nullptr;
        EXPECT_EQ(xc->getifc(KTTYPE_IID_IKTSTREAM, &face), ZR_ENOENT) << c.type;
        // Two runs give the same result: the second scales what the first made.
        for (int run = 0; run < 2; ++run) {
            ASSERT_EQ(xc->run(nullptr, nullptr), 0) << c.type;
            EXPECT_GT(xc->getProperty("width", buf, sizeof buf), 0);
            EXPECT_STREQ(buf, c.width) << c.type;
            EXPECT_GT(xc->getProperty("height", buf, sizeof buf), 0);
            EXPECT_STREQ(buf, c.height) << c.type;
        }
        xc->close();
        // Closing drops the result, so size goes back to the not-ready answer that width gave
        // before the first run.
        EXPECT_EQ(xc->getProperty("size", buf, sizeof buf), ZR_EAGAIN) << c.type;
        source->close();
    }
}

TEST_F(Scalers, PlainResizingStillMakesTheSizes) {
    // The setting outlives this test, so it is handed back with null at the end. The checks
    // between are EXPECTs, which do not return early, so that last call is reached even when one
    // fails.
    kttranscode_gd__applyResample("false");
    const std::string dst = list({"mimetype=image/jpeg", "width=160", "height=160", "crop=1"});
    EXPECT_EQ(convert(path("photo.png"), list({"mimetype=image/png"}), dst, path("plain.jpg")),
              "KTXCodeGD");
    EXPECT_EQ(identify(path("plain.jpg")), "160x160 JPEG");
    kttranscode_gd__applyResample(nullptr);
}

TEST_F(Scalers, BrokenAndOversizedSourcesFailWithTheirCodes) {
    const std::string good = qbtest::readFile(path("big.jpg"));
    const std::string png = qbtest::readFile(path("photo.png"));
    std::string hugePng = png;
    // IHDR declaring 10000 x 7000 (the library never gets to read it).
    const uint8_t dims[8] = {0, 0, 0x27, 0x10, 0, 0, 0x1B, 0x58};
    // A PNG starts with 8 bytes of signature, 4 of chunk length and 4 of chunk type, so the width
    // begins at offset 16 and the height at 20. Both are big-endian: 0x2710 is 10000 and 0x1B58 is
    // 7000.
    memcpy(&hugePng[16], dims, 8);
    const struct {
        const char* name;
        std::string bytes;
        const char* type;
        const char* served;
    } cases[] = {
        {"cut.jpg", good.substr(0, 300), "image/jpeg", "KTXCodeIMG -1"},
        {"cut2.jpg", good.substr(0, 300), "image/jpg", "KTXCodeGD -15"},
        {"cut.png", png.substr(0, png.size() / 3), "image/png", "KTXCodeGD -15"},
        {"cut.gif", "GIF89a" + std::string(20, '\x01'), "image/gif", "KTXCodeGD -15"},
        {"huge.png", hugePng, "image/png", "KTXCodeGD -12"},
        {"empty.jpg", "", "image/jpeg", "KTXCodeIMG -24"},
    };
    const std::string dst = list({"mimetype=image/jpeg", "width=160", "height=160", "crop=1"});
    for (const auto& c : cases) {
        // The broken bytes are written under the case's own name, leaving the shared good pictures
        // as they were for the other tests.
        qbtest::writeFile(path(c.name), c.bytes);
        const std::string src = list({(std::string("mimetype=") + c.type).c_str()});
        EXPECT_EQ(convert(path(c.name), src, dst, path("x.jpg")), c.served) << c.name;
    }
}

TEST_F(Scalers, TypedOpensMakeThumbnailsAndPreviews) {
    // A path longer than the 198 characters the old source list kept still finds its type.
    std::string deep = path(std::string(120, 'd'));
    ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
    deep += "/" + std::string(100, 'p') + ".jpg";
    // A hard link gives the same photo a second, long name without copying it. The path is split
    // over a folder and a file because a single name may not exceed 255 bytes on usual Linux file
    // systems.
    ASSERT_EQ(link(path("big.jpg").c_str(), deep.c_str()), 0);
    const struct {
        int kind;
        std::string file;
        int rc;
        const char* identified;
    } cases[] = {
        {2, path("big.jpg"), 0, "160x160 JPEG"},
        {1, path("big.jpg"), 0, "640x479 JPEG"},
        {2, deep, 0, "160x160 JPEG"},
        {2, path("photo.png"), 0, "160x160 JPEG"},
        {3, path("big.jpg"), ZR_ENOENT, ""},  // no video transcoder takes a photo
        {7, path("big.jpg"), ZR_EUNSPEC, ""},
        {2, path("none.jpg"), ZR_ENOENT, ""},
    };
    for (const auto& c : cases) {
        KTRef<IKTStream> stream;
        const int rc = KTFile__openStream(stream.put(), c.file.c_str(), c.kind, KTSTREAM_O_READ);
        EXPECT_EQ(rc, c.rc) << c.kind << " " << c.file.size();
        // A failed open leaves no stream to read, so the loop moves on once the code has been
        // compared.
        if (rc != 0) continue;
        std::string bytes;
        char buf[4096];
        // The loop ends at 0, the end of the data, and also on a negative code. A read cut short
        // therefore shows up as a picture that does not identify as expected.
        for (int n; (n = stream->read(buf, sizeof buf)) > 0;) bytes.append(buf, size_t(n));
        stream->close();
        qbtest::writeFile(path("typed.jpg"), bytes);
        EXPECT_EQ(identify(path("typed.jpg")), c.identified) << c.kind;
    }
}

// Our 160-pixel thumbnail against ImageMagick's of the same photo (fitted into the same square,
// then cut to its centre): both decoded by our decoder, compared pixel by pixel. Area averaging
// over a 1/8 reduced decode and ImageMagick's filtered resize differ only in fine detail.
TEST_F(Scalers, ThumbnailQualityAgainstImageMagick) {
    constexpr double kMinPSNR = 36.0;  // dB; measured 41.9 on this photo
    KTRef<IKTStream> ours;
    ASSERT_EQ(KTFile__openStream(ours.put(), path("big.jpg").c_str(), 2, KTSTREAM_O_READ), 0);
    std::string bytes;
    char buf[4096];
    for (int n; (n = ours->read(buf, sizeof buf)) > 0;) bytes.append(buf, size_t(n));
    ours->close();
    qbtest::writeFile(path("ours.jpg"), bytes);
    // The ^ makes 160 x 160 the least size instead of the greatest: 4000 x 3000 becomes about 213
    // x 160, and the centred extent then cuts the width to 160. Without it the picture would be
    // 160 x 120 with padding, and the pixels would not line up with ours.
    qbtest::runChild({"convert", path("big.jpg"), "-thumbnail", "160x160^", "-gravity", "center",
                      "-extent", "160x160", "-quality", "95", path("theirs.jpg")});
    KTRef<KTImg> a = imgtest::decodeWhole(path("ours.jpg"));
    KTRef<KTImg> b = imgtest::decodeWhole(path("theirs.jpg"));
    // These checks are fatal because the comparison below needs two decoded pictures of the same
    // size.
    ASSERT_TRUE(a && b);
    ASSERT_EQ(a->getWidth(), b->getWidth());
    ASSERT_EQ(a->getHeight(), b->getHeight());
    const double db = imgtest::psnr(a.get(), b.get());
    EXPECT_GT(db, kMinPSNR);
    RecordProperty("psnr_db", std::to_string(db));
}

}  // namespace
