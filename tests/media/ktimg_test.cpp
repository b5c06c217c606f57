/*
 * Decodes, scales and encodes pictures generated while the tests run, then checks sizes, channel
 * averages and return codes. A decode goes from file to stream to KTImg in up to two stages: a
 * JPEG may first be reduced by a power of two while decoding, then it is scaled to the box unless
 * KTIMG_FLAG_NOSCALE stops it. The ImageCodec tests share one large JPEG that they must only read,
 * so each writes its own files under other names. The scaling tests fill buffers directly and need
 * no files. Several inputs, and the check of the encoded output, rely on python3 with PIL.
 */
#include "media/ktimg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "runtime/zrerror.h"
#include "tests/media/img_testutil.h"
#include "tests/support/testutil.h"

namespace {

using imgtest::decodeWhole;
using imgtest::makePicture;
using imgtest::mean;
using imgtest::openFile;

// The folder is static because it has to outlive the single tests: the framework builds a new
// fixture object for each one, but runs the suite set-up and tear-down once.
class ImageCodec : public ::testing::Test {
  protected:
    // One 12-megapixel photo for the whole suite: making it costs more than any case here.
    static void SetUpTestSuite() {
        // Held by pointer so that it is created and deleted at the suite's own start and end
        // rather than with the program's static objects.
        dir_ = new qbtest::TempDir("qbimg");
        makePicture(*dir_ / "big.jpg", 4000, 3000);
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static std::string path(const std::string& name) { return *dir_ / name; }
    static qbtest::TempDir* dir_;
};

qbtest::TempDir* ImageCodec::dir_ = nullptr;

// Runs one decode and hands back its code. The sizes become -1 when no image came out, so a
// missing image cannot be mistaken for an empty one.
int decodeRc(const std::string& file, int width, int height, unsigned flags, int* w = nullptr,
             int* h = nullptr) {
    KTRef<IKTStream> stream = openFile(file);
    KTRef<KTImg> image;
    const int rc = KTImg__decode(image.put(), stream.get(), width, height, flags);
    if (w) *w = image ? image->getWidth() : -1;
    if (h) *h = image ? image->getHeight() : -1;
    stream->close();
    return rc;
}

// From 4000 x 3000, the 1024 box with FIT takes 1/4, as 1/2 would be 2000 x 1500 and too large.
// Without FIT the NOSCALE result may exceed the box: 500 x 375 for a box of 160. In the fitted
// rows the width meets the box and the height is one below the exact quotient, 119 for 120 and
// 1049 for 1050.
TEST_F(ImageCodec, BigJPEGDecodesReducedThenFitsOrCrops) {
    const struct {
        int boxWidth, boxHeight;
        unsigned flags;
        int width, height;
    } cases[] = {
        {160, 160, KTIMG_FLAG_NOSCALE, 500, 375},                      // 1/8, not scaled
        {1024, 1024, KTIMG_FLAG_FIT | KTIMG_FLAG_NOSCALE, 1000, 750},  // 1/4 fits the box
        {160, 160, 0, 160, 119},                                       // fitted: snaps to the width
        {160, 160, KTIMG_FLAG_CROP, 160, 160},
        {640, 480, 0, 640, 479},
        {1400, 1400, 0, 1400, 1049},  // 1/2, then fitted
    };
    for (const auto& c : cases) {
        int w = 0, h = 0;
        EXPECT_EQ(decodeRc(path("big.jpg"), c.boxWidth, c.boxHeight, c.flags, &w, &h), 0);
        EXPECT_EQ(w, c.width) << c.boxWidth << "x" << c.boxHeight << " flags " << c.flags;
        EXPECT_EQ(h, c.height) << c.boxWidth << "x" << c.boxHeight << " flags " << c.flags;
    }
}

// A photo decoded at a reduced scale and scaled while it decodes gives what a full decode scaled
// afterwards gives, within what the reduced inverse transform loses.
TEST_F(ImageCodec, ReducedDecodeMatchesAFullDecodeScaledAfter) {
    // Decoded once at full size and only read afterwards, so it can serve as the source of every
    // reference.
    const KTRef<KTImg> whole = decodeWhole(path("big.jpg"));
    ASSERT_TRUE(whole);
    const struct {
        int boxWidth, boxHeight;
        unsigned flags;
    } cases[] = {{1400, 1400, 0}, {160, 160, KTIMG_FLAG_CROP}, {300, 900, 0}};
    // The boxes cover a reduction followed by a fit, a crop, and a tall box in which the width is
    // the limit.
    for (const auto& c : cases) {
        KTRef<IKTStream> stream = openFile(path("big.jpg"));
        KTRef<KTImg> reduced, reference;
        ASSERT_EQ(KTImg__decode(reduced.put(), stream.get(), c.boxWidth, c.boxHeight, c.flags), 0);
        stream->close();
        ASSERT_EQ(KTImg__scale(reference.put(), whole.get(), c.boxWidth, c.boxHeight, c.flags), 0);
        // Sizes are asserted, not just expected, because the comparison below goes pixel by pixel
        // and means nothing for images of different shape.
        ASSERT_EQ(reduced->getWidth(), reference->getWidth()) << c.boxWidth << "x" << c.boxHeight;
        ASSERT_EQ(reduced->getHeight(), reference->getHeight()) << c.boxWidth << "x" << c.boxHeight;
        // The two paths round differently, so closeness is measured as a signal-to-noise ratio in
        // decibels rather than as equality.
        EXPECT_GT(imgtest::psnr(reduced.get(), reference.get()), 30.0)
            << c.boxWidth << "x" << c.boxHeight;
        // The red block of the top-left corner stays where it was (a crop cuts it off).
        if (!(c.flags & KTIMG_FLAG_CROP)) {
            // Averages channel 0 over the first 4 x 4 pixels. A shifted or mirrored result could
            // lose the red block here.
            EXPECT_GT(mean(reduced.get(), 0, 0, 4, 4, 0), 200.0)
                << c.boxWidth << "x" << c.boxHeight;
        }
    }
}

// The side that limits meets the box exactly. In these rows the other side is the largest whole
// number strictly below the exact quotient: 2000 x 1000 into 160 gives 79, not 80, and 1000 x 999
// into 500 gives 499 from 499.5.
TEST(ImageScale, FitArithmeticAndCropSquare) {
    const struct {
        int srcWidth, srcHeight, boxWidth, boxHeight;
        unsigned flags;
        int width, height;
    } cases[] = {
        {2000, 1000, 160, 160, 0, 160, 79},
        {1000, 999, 500, 500, 0, 500, 499},
        {1000, 100, 160, 160, 0, 160, 15},
        {100, 1000, 160, 160, 0, 15, 160},
        {50, 40, 160, 160, 0, 160, 127},  // an enlargement fits the box as well
        {3000, 2000, 160, 160, KTIMG_FLAG_CROP, 160, 160},
        {10, 10, 0, 0, 0, 1, 1},  // sizes below 1 become 1
    };
    for (const auto& c : cases) {
        KTRef<KTImg> src, out;
        ASSERT_EQ(KTImg__new(src.put(), 0, c.srcWidth, c.srcHeight, 24), 0);
        ASSERT_EQ(KTImg__scale(out.put(), src.get(), c.boxWidth, c.boxHeight, c.flags), 0);
        EXPECT_EQ(out->getWidth(), c.width) << c.srcWidth << "x" << c.srcHeight;
        EXPECT_EQ(out->getHeight(), c.height) << c.srcWidth << "x" << c.srcHeight;
    }

    // Cropping 3000 x 2000 takes the square at x = 500: columns outside it leave no trace, and
    // the averages of a flat area stay exact.
    KTRef<KTImg> src, out;
    ASSERT_EQ(KTImg__new(src.put(), 0, 3000, 2000, 24), 0);
    // Red is full only outside columns 500 to 2499, the centred 2000-pixel square, and green is
    // the same everywhere.
    for (int y = 0; y < 2000; ++y) {
        uint8_t* row = src->getRow(y);
        for (int x = 0; x < 3000; ++x) {
            row[x * 3] = x < 500 || x >= 2500 ? 255 : 0;
            row[x * 3 + 1] = 200;
        }
    }
    // Each output pixel spans 12.5 source pixels, so some source pixels are shared between
    // neighbours. A filter reaching past the crop edge would raise red above 0, and weights that
    // do not add up exactly would move green off 200.
    ASSERT_EQ(KTImg__scale(out.put(), src.get(), 160, 160, KTIMG_FLAG_CROP), 0);
    EXPECT_EQ(mean(out.get(), 0, 0, 160, 160, 0), 0.0);
    EXPECT_EQ(mean(out.get(), 0, 0, 160, 160, 1), 200.0);
}

TEST(ImageScale, BuffersAreClearedAndLimited) {
    KTRef<KTImg> image;
    ASSERT_EQ(KTImg__new(image.put(), 0, 333, 77, 24), 0);
    // 333 pixels of 3 bytes make 999. Code that walks the pixels must therefore step by getRow or
    // the stride, never by width times 3.
    EXPECT_EQ(image->getStride(), 1000);  // 999 raised to a multiple of 4
    // The assertion stops at the first byte that is not zero instead of reporting up to 76923 of
    // them. The padding byte of each row is not looked at.
    for (int y = 0; y < 77; ++y)
        for (int x = 0; x < 999; ++x) ASSERT_EQ(image->getRow(y)[x], 0) << x << "," << y;
    // The last row is one column wider than an 8192 square, 67117056 pixels, and is refused even
    // at one byte per pixel. A depth of 12 is refused as an invalid argument, not as a matter of
    // size.
    const struct {
        int width, height, bpp, rc;
    } refused[] = {{0, 10, 24, ZR_EINVAL},
                   {10, 10, 12, ZR_EINVAL},
                   {10000, 7000, 24, ZR_ENOSPC},
                   {8193, 8192, 8, ZR_ENOSPC}};
    for (const auto& r : refused) {
        KTRef<KTImg> none;
        EXPECT_EQ(KTImg__new(none.put(), 0, r.width, r.height, r.bpp), r.rc) << r.width;
        // A refusal must also leave the output reference empty.
        EXPECT_FALSE(none);
    }
}

// Values 6 and 8 are quarter turns, so width and height change places: 6 turns clockwise and
// brings the top-left block to the top right, 8 turns the other way and brings it to the bottom
// left. Value 3 is a half turn and keeps the size.
TEST(ImageCodecOrientation, EXIFOrientationTurnsThePhotoUpright) {
    qbtest::TempDir dir("qbimgorient");
    // Where the red block of the top-left corner ends up, by quadrant: 0 top-left, 1 top-right,
    // 2 bottom-left, 3 bottom-right.
    const struct {
        int orientation, width, height, redQuadrant;
    } cases[] = {{1, 400, 300, 0},
                 {3, 400, 300, 3},
                 {6, 300, 400, 1},
                 {8, 300, 400, 2},
                 {2, 400, 300, 0}};  // a mirror is not handled: left as it is
    for (const auto& c : cases) {
        const std::string file = dir / ("o" + std::to_string(c.orientation) + ".jpg");
        makePicture(file, 400, 300);
        // The picture is always stored the same way up; only the tag differs between cases, so any
        // turn seen in the result comes from the decoder.
        imgtest::setOrientation(file, c.orientation);
        KTRef<KTImg> image = decodeWhole(file);
        ASSERT_TRUE(image);
        EXPECT_EQ(image->getWidth(), c.width) << c.orientation;
        EXPECT_EQ(image->getHeight(), c.height) << c.orientation;
        for (int q = 0; q < 4; ++q) {
            // The low bit of q picks left or right and the high bit top or bottom. For orientation
            // 6, q = 1 samples the 20 x 20 square at x = 280, y = 0.
            const int x = q % 2 ? c.width - 20 : 0, y = q / 2 ? c.height - 20 : 0;
            const double red = mean(image.get(), x, y, 20, 20, 0);
            const double green = mean(image.get(), x, y, 20, 20, 1);
            // Green must be low as well, since a white or yellow area has just as much red.
            const bool isRed = red > 200 && green < 60;
            // All four corners are checked, so red must be found in the right one and be missing
            // from the other three.
            EXPECT_EQ(isRed, q == c.redQuadrant) << "orientation " << c.orientation << " q " << q;
        }
    }
}

TEST(ImageCodecPNG, LayoutsBecomeRGBOrAreRefused) {
    qbtest::TempDir dir("qbimgpng");
    const struct {
        const char* mode;
        int rc;
    } cases[] = {{"RGB", 0},  {"L", 0}, {"I", 0} /* 16-bit grey */, {"P", 0},
                 {"RGBA", 0}, {"1", 0}, {"LA", ZR_EINVAL}};
    // Every accepted layout has to come out as 24-bit RGB, whatever the file stores; grey with
    // alpha is the one refused here, although RGBA is accepted.
    for (const auto& c : cases) {
        const std::string file = dir / (std::string("p_") + c.mode + ".png");
        makePicture(file, 64, 48, "PNG", c.mode);
        KTRef<IKTStream> stream = openFile(file);
        KTRef<KTImg> image;
        EXPECT_EQ(KTImg__decode(image.put(), stream.get(), 0, 0, KTIMG_FLAG_NOSCALE), c.rc)
            << c.mode;
        stream->close();
        // There is no image to look at after a refusal.
        if (c.rc != 0) continue;
        EXPECT_EQ(image->getBitsPerPixel(), 24) << c.mode;
        EXPECT_EQ(image->getWidth(), 64) << c.mode;
        EXPECT_EQ(image->getHeight(), 48) << c.mode;
        // Red runs from dark at the top to light at the bottom, and grey follows it.
        EXPECT_LT(mean(image.get(), 24, 8, 16, 4, 0) + 60, mean(image.get(), 24, 40, 16, 4, 0))
            << c.mode;
    }
}

// A PNG head declaring width x height (good CRCs), followed by a cut-off data chunk.
std::string pngHead(int width, int height) {
    // The header asks for 8-bit truecolour. The data chunk claims 1000 bytes but only a few
    // compressed ones follow, with no checksum and no end chunk, so a reader that accepts the
    // header runs out of input inside the chunk.
    const std::string script =
        "import struct, sys, zlib\n"
        "w, h = int(sys.argv[1]), int(sys.argv[2])\n"
        "def chunk(t, d): return struct.pack('>I', len(d)) + t + d + struct.pack('>I', "
        "zlib.crc32(t + d))\n"
        "sys.stdout.buffer.write(b'\\x89PNG\\r\\n\\x1a\\n' + chunk(b'IHDR', "
        "struct.pack('>IIBBBBB', "
        "w, h, 8, 2, 0, 0, 0)) + struct.pack('>I', 1000) + b'IDAT' + zlib.compress(b'\\0' * 50))\n";
    return qbtest::runChild(
        {"python3", "-c", script, std::to_string(width), std::to_string(height)});
}

TEST_F(ImageCodec, BrokenAndOversizedFilesAnswerCodesWithoutCrashing) {
    const std::string good = qbtest::readFile(path("big.jpg"));
    std::string hugeJpeg = qbtest::readFile(path("big.jpg"));
    // The frame header's height and width (after the SOF0 marker, its length and precision).
    const size_t sof = hugeJpeg.find("\xFF\xC0", 2);
    ASSERT_NE(sof, std::string::npos);
    const uint8_t dims[4] = {0x1B, 0x58, 0x27, 0x10};  // 7000 high, 10000 wide
    // Height starts 5 bytes after the marker: 2 for the marker, 2 for the segment length and 1 for
    // the precision. Both values are big-endian, height first, so 1B 58 is 7000 and 27 10 is
    // 10000.
    memcpy(&hugeJpeg[sof + 5], dims, 4);
    std::string garbage = good.substr(0, 2) + std::string(4000, '\x55');
    // The length is given because the text starts with a zero byte and would otherwise end there.
    // Only the first signature byte differs from a real PNG.
    std::string badSignature = std::string("\0PNG", 4) + pngHead(20, 20).substr(4);
    // The codes tell the causes apart: ZR_EOF for no data, ZR_ENOENT for an unknown format,
    // ZR_EUNSUPP for the damaged PNG signature, ZR_EUNSPEC for data that fails inside the decoder
    // and ZR_ENOSPC for too many pixels. The large PNG is refused even though a box of 160 was
    // asked for.
    const struct {
        const char* name;
        std::string bytes;
        int width, height;
        unsigned flags;
        int rc;
    } cases[] = {
        {"empty", "", 160, 160, 0, ZR_EOF},
        {"gif", "GIF89a" + std::string(100, '\0'), 160, 160, 0, ZR_ENOENT},
        {"text", "just some text that is not a picture", 160, 160, 0, ZR_ENOENT},
        {"jpeg garbage after SOI", garbage, 160, 160, 0, ZR_EUNSPEC},
        {"jpeg header cut", good.substr(0, 300), 160, 160, 0, ZR_EUNSPEC},
        {"jpeg above the pixel limit", hugeJpeg, 0, 0, KTIMG_FLAG_NOSCALE, ZR_ENOSPC},
        {"png above the pixel limit", pngHead(10000, 7000), 160, 160, 0, ZR_ENOSPC},
        {"png cut off", pngHead(20, 20), 160, 160, 0, ZR_EUNSPEC},
        {"png signature", badSignature, 160, 160, 0, ZR_EUNSUPP},
    };
    for (const auto& c : cases) {
        const std::string file = path(std::string("broken_") + c.name);
        qbtest::writeFile(file, c.bytes);
        EXPECT_EQ(decodeRc(file, c.width, c.height, c.flags), c.rc) << c.name;
    }

    // A file cut in the middle still decodes to its full size: the rows it had are filled and
    // the rest left cleared.
    const std::string half = path("half.jpg");
    qbtest::writeFile(half, good.substr(0, good.size() / 2));
    int w = 0, h = 0;
    // Unlike the cut PNG above, this answers 0, so a caller cannot tell from the code that rows
    // are missing. The size is the usual 1/8 of 4000 x 3000.
    EXPECT_EQ(decodeRc(half, 160, 160, KTIMG_FLAG_NOSCALE, &w, &h), 0);
    EXPECT_EQ(w, 500);
    EXPECT_EQ(h, 375);
}

TEST_F(ImageCodec, EncodedJPEGCarriesTheICCProfileAndReadsElsewhere) {
    const std::string source = path("icc.jpg");
    const std::string script =
        "import sys\n"
        "from PIL import Image\n"
        "Image.new('RGB', (300, 200), (10, 120, 230)).save(sys.argv[1], 'JPEG', "
        "icc_profile=bytes(range(256)) * 12)\n";
    qbtest::runChild({"python3", "-c", script, source});
    KTRef<IKTStream> in = openFile(source);
    KTRef<KTImg> image;
    // Without KTIMG_FLAG_ICC in the flags this test would not be asking for the profile. The image
    // is also scaled, so the profile has to survive that step.
    ASSERT_EQ(KTImg__decode(image.put(), in.get(), 160, 160, KTIMG_FLAG_ICC), 0);
    in->close();
    // The profile is kept with its JPEG segment header: the name with its zero byte takes 12 bytes
    // and the sequence number and count 2 more. A size above 14 thus means that profile data
    // follow.
    ASSERT_GT(image->getICC().size(), 14u);
    EXPECT_EQ(memcmp(image->getICC().data(), "ICC_PROFILE", 11), 0);

    const std::string encoded = path("icc_out.jpg");
    KTRef<IKTStream> out;
    ASSERT_EQ(KTFile__openStream(out.put(), encoded.c_str(), 0,
                                 KTSTREAM_O_WRITE | KTSTREAM_O_CREATE | KTSTREAM_O_TRUNCATE),
              0);
    ASSERT_EQ(KTImg__encodeJPEG(image.get(), out.get(), 85), 0);
    // Closed before other programs open the file, so that everything written is there for them to
    // read.
    out->close();
    // 300 x 200 fitted to a width of 160 has an exact height of 106.67, which becomes 106.
    EXPECT_EQ(imgtest::identify(encoded), "160x106 JPEG");
    const std::string check =
        "import sys\n"
        "from PIL import Image\n"
        "im = Image.open(sys.argv[1])\n"
        "print(im.info.get('icc_profile') == bytes(range(256)) * 12, im.getpixel((80, 50)))\n";
    // Only the first word is compared: whether PIL reads back the same 3072 profile bytes. The
    // pixel is printed but takes no part in the result.
    EXPECT_EQ(qbtest::runChild({"python3", "-c", check, encoded}).substr(0, 5), "True ");

    // A destination that takes nothing ends the encode with an error, not a crash.
    uint8_t tiny[64];
    KTRef<KTMemStream> full;
    // The stream writes into the 64-byte array, which is declared first and so outlives it. That
    // is far too little room for a JPEG carrying this profile.
    ASSERT_EQ(KTMemStream__new(full.put(), tiny, sizeof tiny, KTMEMSTREAM_WRITE), 0);
    EXPECT_EQ(KTImg__encodeJPEG(image.get(), full.get(), 85), ZR_EUNSPEC);
}

}  // namespace
