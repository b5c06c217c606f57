// Test pictures made by independent programs (python3 with PIL, exiftool, ImageMagick) and read
// back by them, so that a shared mistake of our encoder and decoder cannot hide.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>

#include "core/ktfilestream.h"
#include "media/ktimg.h"
#include "tests/support/testutil.h"

namespace imgtest {

// A photo-like picture: smooth gradients with fine noise, and a red block in the top-left corner
// (so turns can be told apart). `format` is PIL's ("JPEG", "PNG", "GIF"); `mode` PIL's mode.
inline void makePicture(const std::string& path, int width, int height,
                        const std::string& format = "JPEG", const std::string& mode = "RGB") {
    const std::string script =
        "import sys\n"
        "from PIL import Image, ImageFilter\n"
        "w, h, path, fmt, mode = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4], "
        "sys.argv[5]\n"
        "r = Image.linear_gradient('L').resize((w, h))\n"
        "g = Image.radial_gradient('L').resize((w, h))\n"
        "b = Image.effect_noise((w, h), 40).filter(ImageFilter.GaussianBlur(2))\n"
        "img = Image.merge('RGB', (r, g, b))\n"
        "img.paste((255, 0, 0), (0, 0, max(1, w // 8), max(1, h // 8)))\n"
        "if mode == 'I': img = img.convert('L').point(lambda v: v * 257, 'I')\n"
        "elif mode != 'RGB': img = img.convert(mode)\n"
        "img.save(path, fmt, **({'quality': 92} if fmt == 'JPEG' else {}))\n";
    qbtest::runChild({"python3", "-c", script, std::to_string(width), std::to_string(height), path,
                      format, mode});
}

inline void setOrientation(const std::string& path, int orientation) {
    qbtest::runChild({"exiftool", "-q", "-overwrite_original", "-n",
                      "-Orientation=" + std::to_string(orientation), path});
}

// What ImageMagick's identify reads: "WIDTHxHEIGHT FORMAT".
inline std::string identify(const std::string& path) {
    return qbtest::runChild({"identify", "-format", "%wx%h %m", path});
}

inline KTRef<IKTStream> openFile(const std::string& path) {
    KTRef<IKTStream> stream;
    EXPECT_EQ(KTFile__openStream(stream.put(), path.c_str(), 0, KTSTREAM_O_READ), 0) << path;
    return stream;
}

// The decoded picture at its own size (no scaling).
inline KTRef<KTImg> decodeWhole(const std::string& path) {
    KTRef<IKTStream> stream = openFile(path);
    KTRef<KTImg> image;
    if (stream) {
        EXPECT_EQ(KTImg__decode(image.put(), stream.get(), 0, 0, KTIMG_FLAG_NOSCALE), 0) << path;
        stream->close();
    }
    return image;
}

// The mean of a block of channel c.
inline double mean(KTImg* image, int x0, int y0, int w, int h, int c) {
    double sum = 0;
    for (int y = y0; y < y0 + h; ++y)
        for (int x = x0; x < x0 + w; ++x) sum += image->getRow(y)[x * 3 + c];
    return sum / (w * h);
}

// Peak signal-to-noise ratio of two 24-bit pictures of one size, in dB.
inline double psnr(KTImg* a, KTImg* b) {
    double squares = 0;
    const int w = a->getWidth(), h = a->getHeight();
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w * 3; ++x) {
            const double d = double(a->getRow(y)[x]) - double(b->getRow(y)[x]);
            squares += d * d;
        }
    const double mse = squares / (double(w) * h * 3);
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace imgtest
