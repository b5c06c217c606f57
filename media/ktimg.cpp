// The image codec: pixel buffers, JPEG and PNG decoding, area-averaging scaling, quarter turns
// and JPEG encoding.
//
// The library error paths jump (setjmp/longjmp) out of C frames into the function that set the
// jump. Those functions hold only plain locals (pointers, ints; volatile where changed after the
// jump was set), so no destructor is skipped; what needs freeing lives in the decoder object.
#include "media/ktimg.h"

#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

// clang-format off: jpeglib.h uses FILE without including what declares it.
#include <jpeglib.h>
// clang-format on

#include "runtime/zrerror.h"
#include "runtime/zrlog.h"

namespace {

const char kTagImg[] = "KTIMG";
const char kTagJpeg[] = "IMGJPEG";
const char kTagPng[] = "PNG";

constexpr int kChunk = 8192;
constexpr int kHintMax = 512;
// Rows a scaling decode asks the library for at a time.
constexpr int kScaledRows = 8;
// Images above this many pixels are encoded without optimised tables (see KTImg__encodeJPEG).
constexpr int64_t kLargeEncodePixels = 1 << 20;
// A stream that keeps answering "try again" is given up after this many tries, so a decode never
// spins for ever on the background worker.
constexpr int kRetries = 100;

bool retryable(int rc) {
    return rc == ZR_EAGAIN || rc == ZR_ETIMEDOUT;
}

// One read, repeated while the stream answers "try again": the bytes read, 0 at the end, or the
// error.
int readSome(IKTStream* stream, uint8_t* buffer, int length) {
    int rc = 0;
    for (int tries = 0; tries < kRetries; ++tries) {
        rc = stream->read(buffer, length);
        if (!retryable(rc)) return rc;
    }
    return rc;
}

// Writes all bytes: 0, or the stream's error (a stream taking nothing counts as -12).
int writeAll(IKTStream* stream, const uint8_t* data, int length) {
    int tries = 0;
    while (length > 0) {
        const int rc = stream->write(data, length);
        if (rc > 0) {
            data += rc;
            length -= rc;
            tries = 0;
        } else if ((rc == 0 || retryable(rc)) && ++tries < kRetries) {
            continue;
        } else {
            return rc < 0 ? rc : ZR_ENOSPC;
        }
    }
    return 0;
}

// ---- JPEG plumbing --------------------------------------------------------------------------

struct JpegError {
    jpeg_error_mgr pub;
    jmp_buf jump;
};

[[noreturn]] void jpegErrorExit(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<JpegError*>(cinfo->err);
    char text[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, text);
    zrlog__print(kTagJpeg, ZRLOG_VERBOSE, "libjpeg: %s\n", text);
    longjmp(err->jump, 1);
}

void jpegOutputMessage(j_common_ptr cinfo) {
    char text[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, text);
    zrlog__print(kTagJpeg, ZRLOG_VERBOSE, "libjpeg: %s\n", text);
}

void jpegInitError(JpegError* err) {
    jpeg_std_error(&err->pub);
    err->pub.error_exit = jpegErrorExit;
    err->pub.output_message = jpegOutputMessage;
}

// The source: first the hint already in the buffer, then the stream in chunks; the end of the
// data (or a read error) feeds an EOI marker so that a truncated file ends the decode.
struct JpegSource {
    jpeg_source_mgr pub;
    IKTStream* stream;
    JOCTET buffer[kChunk];
};

void jpegInitSource(j_decompress_ptr) {}

boolean jpegFillInput(j_decompress_ptr cinfo) {
    auto* src = reinterpret_cast<JpegSource*>(cinfo->src);
    int n = readSome(src->stream, src->buffer, kChunk);
    if (n < 0) {
        zrlog__print(kTagJpeg, ZRLOG_WARNING, "Error while reading: %d\n", n);
    } else if (n == 0) {
        zrlog__print(kTagJpeg, ZRLOG_VERBOSE, "EOF while reading: %d\n", n);
    }
    if (n <= 0) {
        src->buffer[0] = 0xFF;
        src->buffer[1] = JPEG_EOI;
        n = 2;
    }
    src->pub.next_input_byte = src->buffer;
    src->pub.bytes_in_buffer = size_t(n);
    return TRUE;
}

void jpegSkipInput(j_decompress_ptr cinfo, long count) {
    auto* src = reinterpret_cast<JpegSource*>(cinfo->src);
    if (count <= 0) return;
    while (size_t(count) > src->pub.bytes_in_buffer) {
        count -= long(src->pub.bytes_in_buffer);
        jpegFillInput(cinfo);
    }
    src->pub.next_input_byte += count;
    src->pub.bytes_in_buffer -= size_t(count);
}

void jpegTermSource(j_decompress_ptr) {}

unsigned readU16(const uint8_t* p, bool little) {
    return little ? unsigned(p[0] | p[1] << 8) : unsigned(p[0] << 8 | p[1]);
}

// The orientation of an APP1 "Exif\0\0" segment: the entries that follow the TIFF header and the
// entry count are read in order until tag 0x0112 (its value's low byte), the Exif sub-directory
// pointer 0x8769 (which ends the search) or the segment's end. 0 when there is none.
int exifOrientation(const uint8_t* data, unsigned length) {
    static const uint8_t kExif[6] = {'E', 'x', 'i', 'f', 0, 0};
    if (length < sizeof kExif + 10 || memcmp(data, kExif, sizeof kExif) != 0) return 0;
    const uint8_t* tiff = data + sizeof kExif;
    const unsigned size = length - unsigned(sizeof kExif);
    bool little = false;
    if (tiff[0] == 'I' && tiff[1] == 'I') {
        little = true;
    } else if (!(tiff[0] == 'M' && tiff[1] == 'M')) {
        return 0;
    }
    for (unsigned at = 10; at + 12 <= size; at += 12) {
        const unsigned tag = readU16(tiff + at, little);
        if (tag == 0x0112) return int(readU16(tiff + at + 8, little) & 0xFF);
        if (tag == 0x8769) break;
    }
    return 0;
}

// ---- scaling --------------------------------------------------------------------------------

// The footprint of each target index along one axis: the source positions it touches and the
// covered fraction of each (1/4096 pixel units).
struct Axis {
    std::vector<int> first;   // per target: first source position
    std::vector<int> count;   // per target: positions touched
    std::vector<int> offset;  // per target: index of its first weight in `weights`
    std::vector<int> weights;
};

void buildAxis(Axis* axis, int origin, int span, int target) {
    int64_t step = int64_t(span) * 4096 / target;
    if (step < 1) step = 1;
    axis->first.resize(size_t(target));
    axis->count.resize(size_t(target));
    axis->offset.resize(size_t(target));
    axis->weights.clear();
    for (int i = 0; i < target; ++i) {
        const int64_t from = i * step, to = (i + 1) * step;
        const int64_t px0 = from / 4096;
        int64_t px1 = (to - 1) / 4096;
        if (px1 >= span) px1 = span - 1;
        axis->first[size_t(i)] = origin + int(px0);
        axis->offset[size_t(i)] = int(axis->weights.size());
        int n = 0;
        for (int64_t px = px0; px <= px1; ++px, ++n) {
            const int64_t lo = std::max(from, px * 4096), hi = std::min(to, (px + 1) * 4096);
            axis->weights.push_back(int(hi > lo ? hi - lo : 0));
        }
        axis->count[size_t(i)] = n;
    }
}

// What a scale to a box makes of a source of srcWidth x srcHeight: the source area it reads
// (the centred square with KTIMG_FLAG_CROP) and the target's size.
struct ScalePlan {
    int x0 = 0, y0 = 0, spanX = 0, spanY = 0;
    int width = 0, height = 0;
};

ScalePlan planScale(int srcWidth, int srcHeight, int width, int height, unsigned flags) {
    ScalePlan plan;
    plan.spanX = srcWidth;
    plan.spanY = srcHeight;
    int targetWidth = width, targetHeight = height;
    if (flags & KTIMG_FLAG_CROP) {
        const int side = std::min(srcWidth, srcHeight);
        if (srcWidth > srcHeight) {
            plan.x0 = (srcWidth - srcHeight) / 2;
        } else {
            plan.y0 = (srcHeight - srcWidth) / 2;
        }
        plan.spanX = plan.spanY = side;
    } else {
        const int64_t g =
            std::min(int64_t(width) * 4096 / srcWidth, int64_t(height) * 4096 / srcHeight);
        const int fitWidth = int(srcWidth * g / 4096), fitHeight = int(srcHeight * g / 4096);
        if (fitWidth + 2 < width) {
            targetWidth = fitWidth;
            targetHeight = fitHeight + 2 < height ? fitHeight : height;
        } else {
            targetWidth = width;
            targetHeight = fitHeight;
        }
    }
    plan.width = std::max(targetWidth, 1);
    plan.height = std::max(targetHeight, 1);
    return plan;
}

// The area-averaging scaler, fed the source's rows in order: each row is reduced across once
// into a small ring of the rows still needed (as averages, 0 to 255), and a target row is made
// as soon as its last source row arrived. So a decoder can scale while it decodes and never hold
// the whole source.
class RowScaler {
  public:
    // Requires: target is the plan's size and depth (1, 3 or 4 bytes a pixel).
    void init(KTImg* target, int channels, const ScalePlan& plan) {
        target_ = target;
        channels_ = channels;
        buildAxis(&xs_, plan.x0, plan.spanX, plan.width);
        buildAxis(&ys_, plan.y0, plan.spanY, plan.height);
        ring_ = 1;
        for (int n : ys_.count) ring_ = std::max(ring_, n);
        xInverse_.resize(size_t(plan.width));
        for (int tx = 0; tx < plan.width; ++tx) {
            int64_t total = 0;
            for (int i = 0; i < xs_.count[size_t(tx)]; ++i)
                total += xs_.weights[size_t(xs_.offset[size_t(tx)] + i)];
            xInverse_[size_t(tx)] = 1.0f / float(total > 0 ? total : 1);
        }
        rowLength_ = size_t(plan.width) * size_t(channels);
        rows_.assign(size_t(ring_) * rowLength_, 0.0f);
        sum_.assign(rowLength_, 0.0f);
    }
    // Source row `y` (rows come in order from 0).
    void push(int y, const uint8_t* row) {
        if (next_ >= int(ys_.first.size())) return;
        if (y < ys_.first[size_t(next_)]) return;
        float* out = &rows_[size_t(y % ring_) * rowLength_];
        switch (channels_) {
            case 3:
                reduceAcross<3>(row, out);
                break;
            case 4:
                reduceAcross<4>(row, out);
                break;
            default:
                reduceAcross<1>(row, out);
                break;
        }
        while (next_ < int(ys_.first.size()) &&
               ys_.first[size_t(next_)] + ys_.count[size_t(next_)] - 1 <= y)
            emit(next_++);
    }

  private:
    template <int kChannels>
    void reduceAcross(const uint8_t* row, float* out) const {
        const int width = int(xs_.first.size());
        const int* first = xs_.first.data();
        const int* count = xs_.count.data();
        const int* offset = xs_.offset.data();
        for (int tx = 0; tx < width; ++tx, out += kChannels) {
            const int* wx = xs_.weights.data() + offset[tx];
            const uint8_t* src = row + int64_t(first[tx]) * kChannels;
            int64_t s[kChannels] = {};
            for (int i = 0; i < count[tx]; ++i, src += kChannels) {
                for (int c = 0; c < kChannels; ++c) s[c] += int64_t(src[c]) * wx[i];
            }
            for (int c = 0; c < kChannels; ++c) out[c] = float(s[c]) * xInverse_[size_t(tx)];
        }
    }
    void emit(int ty) {
        const int* wy = ys_.weights.data() + ys_.offset[size_t(ty)];
        const int first = ys_.first[size_t(ty)], count = ys_.count[size_t(ty)];
        int64_t total = 0;
        for (int j = 0; j < count; ++j) total += wy[j];
        const float inverse = 1.0f / float(total > 0 ? total : 1);
        float* sum = sum_.data();
        const size_t n = rowLength_;
        for (size_t i = 0; i < n; ++i) sum[i] = 0.5f;  // rounds the conversion below
        for (int j = 0; j < count; ++j) {
            const float w = float(wy[j]) * inverse;
            const float* src = &rows_[size_t((first + j) % ring_) * rowLength_];
            for (size_t i = 0; i < n; ++i) sum[i] += src[i] * w;
        }
        uint8_t* dst = target_->getRow(ty);
        for (size_t i = 0; i < n; ++i) dst[i] = uint8_t(sum[i] >= 255.0f ? 255 : int(sum[i]));
    }

    KTImg* target_ = nullptr;  // borrowed
    int channels_ = 3;
    Axis xs_, ys_;
    std::vector<float> xInverse_;  // per target column: 1 / its weights' sum
    int ring_ = 1;                 // the most source rows one target row takes
    size_t rowLength_ = 0;
    std::vector<float> rows_;  // ring_ rows reduced across
    std::vector<float> sum_;   // the target row being made
    int next_ = 0;             // the next target row to make
};

// ---- decoders -------------------------------------------------------------------------------

class KTImageDecoderJPEG final : public KTObjImpl<IKTImgDecoder> {
  public:
    KTImageDecoderJPEG() {
        jpegInitError(&err_);
        source_.pub.init_source = jpegInitSource;
        source_.pub.fill_input_buffer = jpegFillInput;
        source_.pub.skip_input_data = jpegSkipInput;
        source_.pub.resync_to_restart = jpeg_resync_to_restart;
        source_.pub.term_source = jpegTermSource;
    }
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ) return KTObj__answer(static_cast<IKTImgDecoder*>(this), out);
        return ZR_ENOENT;
    }
    int readHeader(KTImgDecodeInfo* info, const uint8_t* hint, int hintLength,
                   IKTStream* stream) override;
    int decode(KTImg** out, KTImgDecodeInfo* info, IKTStream* stream) override;

  private:
    ~KTImageDecoderJPEG() override {
        if (created_) jpeg_destroy_decompress(&cinfo_);
        free(rowBuffer_);
    }
    int orient(KTImg** image);

    JpegError err_;
    JpegSource source_;
    jpeg_decompress_struct cinfo_;
    bool created_ = false;
    bool headerRead_ = false;
    // The scaler and the decoded row it is fed, kept off the decoding frame (the error jump).
    std::unique_ptr<RowScaler> scaler_;
    uint8_t* rowBuffer_ = nullptr;
    int orientation_ = 0;
};

int KTImageDecoderJPEG::readHeader(KTImgDecodeInfo* info, const uint8_t* hint, int hintLength,
                                   IKTStream* stream) {
    if (!info || !stream || created_ || hintLength < 0 || hintLength > kChunk) return ZR_EINVAL;
    source_.stream = stream;
    if (hintLength > 0) memcpy(source_.buffer, hint, size_t(hintLength));
    source_.pub.next_input_byte = source_.buffer;
    source_.pub.bytes_in_buffer = size_t(hintLength);
    cinfo_.err = &err_.pub;
    jpeg_create_decompress(&cinfo_);
    created_ = true;
    cinfo_.src = &source_.pub;
    if (setjmp(err_.jump)) {
        zrlog__print(kTagJpeg, ZRLOG_ERROR, "Error while reading header!\n");
        return ZR_EUNSPEC;
    }
    jpeg_save_markers(&cinfo_, JPEG_APP0 + 1, 0xFFFF);
    if (info->flags & KTIMG_FLAG_ICC) jpeg_save_markers(&cinfo_, JPEG_APP0 + 2, 0xFFFF);
    jpeg_read_header(&cinfo_, TRUE);
    headerRead_ = true;
    cinfo_.out_color_space = JCS_RGB;
    cinfo_.scale_num = 1;
    cinfo_.scale_denom = 1;
    cinfo_.dct_method = JDCT_ISLOW;
    cinfo_.do_fancy_upsampling = FALSE;
    cinfo_.quantize_colors = FALSE;
    cinfo_.raw_data_out = FALSE;
    for (jpeg_saved_marker_ptr m = cinfo_.marker_list; m; m = m->next) {
        if (m->marker == JPEG_APP0 + 1) {
            orientation_ = exifOrientation(m->data, m->data_length);
            if (orientation_ != 0) break;
        }
    }
    info->width = int(cinfo_.image_width);
    info->height = int(cinfo_.image_height);
    if (orientation_ >= 5 && orientation_ <= 8) {
        zrlog__print(kTagJpeg, ZRLOG_VERBOSE, "JPEG ORIENTATION -- %d -- Rotated camera\n",
                     orientation_);
        info->width = int(cinfo_.image_height);
        info->height = int(cinfo_.image_width);
    }
    return 0;
}

int KTImageDecoderJPEG::decode(KTImg** out, KTImgDecodeInfo* info, IKTStream* stream) {
    if (!out) return ZR_EINVAL;
    *out = nullptr;
    if (!info || !headerRead_) return ZR_EBADSTATE;
    source_.stream = stream;
    int boxWidth = info->width, boxHeight = info->height;
    if (orientation_ >= 5 && orientation_ <= 8) {
        boxWidth = info->height;
        boxHeight = info->width;
    }
    const int64_t fullWidth = cinfo_.image_width, fullHeight = cinfo_.image_height;
    // Scaled while decoding unless the decoded image is the result: then the library reduces
    // only to the smallest of its eighths that still covers the target, which costs less to
    // decode than the next power of two and loses nothing the area average would keep.
    const bool streamed = !(info->flags & (KTIMG_FLAG_NOSCALE | KTIMG_FLAG_FIT)) && boxWidth >= 1 &&
                          boxHeight >= 1 && (fullWidth > boxWidth || fullHeight > boxHeight);
    unsigned num = 1, denom = 1;
    if (streamed) {
        const ScalePlan want =
            planScale(int(fullWidth), int(fullHeight), boxWidth, boxHeight, info->flags);
        const bool crop = (info->flags & KTIMG_FLAG_CROP) != 0;
        const int64_t side = std::min(fullWidth, fullHeight);
        denom = 8;
        for (num = 1; num < 8; ++num) {
            const int64_t w = (fullWidth * num + 7) / 8, h = (fullHeight * num + 7) / 8;
            const bool covers = crop ? (side * num + 7) / 8 >= std::max(want.width, want.height)
                                     : w >= want.width && h >= want.height;
            if (covers) break;
        }
    } else if (boxWidth != fullWidth || boxHeight != fullHeight) {
        int64_t w = fullWidth, h = fullHeight;
        if (info->flags & KTIMG_FLAG_FIT) {
            while (denom < 8 && (w > boxWidth || h > boxHeight)) {
                denom *= 2;
                w /= 2;
                h /= 2;
            }
        } else {
            while (denom < 8 && (w / 2 > boxWidth || h / 2 > boxHeight)) {
                denom *= 2;
                w /= 2;
                h /= 2;
            }
        }
        while (denom < 8 && w * h > KTIMG_MAX_PIXELS) {
            denom *= 2;
            w /= 2;
            h /= 2;
        }
    }
    cinfo_.scale_num = num;
    cinfo_.scale_denom = denom;
    KTImg* volatile image = nullptr;
    volatile int lines = 0;
    if (setjmp(err_.jump)) {
        zrlog__print(kTagJpeg, ZRLOG_ERROR, "Error while decoding JPEG: scan %d of %d\n", lines,
                     int(cinfo_.output_height));
        zrlog__print(kTagJpeg, ZRLOG_ERROR, "FAILED DECODING: %d\n", ZR_EUNSPEC);
        if (image) image->dnref();
        scaler_.reset();
        jpeg_abort_decompress(&cinfo_);
        return ZR_EUNSPEC;
    }
    jpeg_calc_output_dimensions(&cinfo_);
    const int64_t outWidth = cinfo_.output_width, outHeight = cinfo_.output_height;
    if (outWidth * outHeight > KTIMG_MAX_PIXELS) {
        zrlog__print(kTagJpeg, ZRLOG_WARNING,
                     "Image too large to decode: %d x %d (scaled %d x %d)\n", int(fullWidth),
                     int(fullHeight), int(outWidth), int(outHeight));
        return ZR_ENOSPC;
    }
    // The scaled image when the decoded one is larger than the box, else the decoded one.
    const bool scaling = streamed && (outWidth > boxWidth || outHeight > boxHeight);
    ScalePlan plan;
    plan.width = int(outWidth);
    plan.height = int(outHeight);
    if (scaling) plan = planScale(int(outWidth), int(outHeight), boxWidth, boxHeight, info->flags);
    KTImg* made = nullptr;
    int rc = KTImg__new(&made, 0, plan.width, plan.height, 24);
    if (rc != 0) return rc;
    image = made;
    if (scaling) {
        scaler_.reset(new (std::nothrow) RowScaler());
        free(rowBuffer_);
        rowBuffer_ = static_cast<uint8_t*>(calloc(size_t(outWidth) * kScaledRows, 3));
        if (!scaler_ || !rowBuffer_) {
            made->dnref();
            scaler_.reset();
            return ZR_ENOMEM;
        }
        scaler_->init(made, 3, plan);
    }
    jpeg_start_decompress(&cinfo_);
    while (cinfo_.output_scanline < cinfo_.output_height) {
        const int y = int(cinfo_.output_scanline);
        // Several rows a call when scaling: a merged upsampler makes two at a time and copies
        // through a spare row when asked for one.
        JSAMPROW rows[kScaledRows];
        int wanted = 1;
        if (scaling) {
            wanted = kScaledRows;
            for (int i = 0; i < kScaledRows; ++i) rows[i] = rowBuffer_ + size_t(outWidth) * 3 * i;
        } else {
            rows[0] = image->getRow(y);
        }
        const int got = int(jpeg_read_scanlines(&cinfo_, rows, JDIMENSION(wanted)));
        if (got < 1) {
            zrlog__print(kTagJpeg, ZRLOG_WARNING, "FAILED TO READ SCANLINE!\n");
            break;
        }
        if (scaling) {
            for (int i = 0; i < got; ++i) scaler_->push(y + i, rows[i]);
        }
        lines = lines + got;
    }
    if (scaling) {
        // Rows a truncated file lacks count as black, as in an unscaled decode.
        memset(rowBuffer_, 0, size_t(outWidth) * 3);
        for (int y = lines; y < int(outHeight); ++y) scaler_->push(y, rowBuffer_);
        scaler_.reset();
    }
    zrlog__print(kTagJpeg, ZRLOG_VERBOSE, "Decoded %d of %d scanlines\n", lines,
                 int(cinfo_.output_height));
    // Saved markers live in the library's image memory, which finishing the decode frees.
    KTImg* decoded = image;
    if (info->flags & KTIMG_FLAG_ICC) {
        for (jpeg_saved_marker_ptr m = cinfo_.marker_list; m; m = m->next) {
            if (m->marker == JPEG_APP0 + 2 && m->data_length > 10 &&
                memcmp(m->data, "ICC_PROFILE", 11) == 0) {
                decoded->setICC(m->data, int(m->data_length));
                zrlog__print(kTagJpeg, ZRLOG_VERBOSE, "Image has ICC data of length %u\n",
                             m->data_length);
            }
        }
    }
    if (lines == int(cinfo_.output_height)) {
        jpeg_finish_decompress(&cinfo_);
    } else {
        jpeg_abort_decompress(&cinfo_);
    }
    const int turned = orient(&decoded);
    if (turned != 0) {
        decoded->dnref();
        return turned;
    }
    *out = decoded;
    return 0;
}

// Turns *image upright by the EXIF orientation, replacing it.
int KTImageDecoderJPEG::orient(KTImg** image) {
    int (*turn)(KTImg**, KTImg*) = nullptr;
    switch (orientation_) {
        case 0:
        case 1:
            return 0;
        case 3:
            turn = KTImg__rotate180;
            break;
        case 6:
            turn = KTImg__rotate90;
            break;
        case 8:
            turn = KTImg__rotate270;
            break;
        default:
            zrlog__print(kTagJpeg, ZRLOG_WARNING, "UNHANDLED ORIENTATION: %d\n", orientation_);
            return 0;
    }
    KTImg* turned = nullptr;
    const int rc = turn(&turned, *image);
    if (rc != 0) return rc;
    turned->setICC((*image)->getICC().data(), int((*image)->getICC().size()));
    (*image)->dnref();
    *image = turned;
    return 0;
}

class KTImageDecoderPNG final : public KTObjImpl<IKTImgDecoder> {
  public:
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ) return KTObj__answer(static_cast<IKTImgDecoder*>(this), out);
        return ZR_ENOENT;
    }
    int readHeader(KTImgDecodeInfo* info, const uint8_t* hint, int hintLength,
                   IKTStream* stream) override;
    int decode(KTImg** out, KTImgDecodeInfo* info, IKTStream* stream) override;

  private:
    ~KTImageDecoderPNG() override = default;
    static void onError(png_structp png, png_const_charp text);
    static void onWarning(png_structp png, png_const_charp text);
    static void onRead(png_structp png, png_bytep data, size_t length);

    uint8_t hint_[kHintMax];
    int hintLength_ = -1;
    int hintUsed_ = 0;
    IKTStream* stream_ = nullptr;  // borrowed for the decode
    std::vector<png_bytep> rows_;  // the row pointers of the decode's image
};

void KTImageDecoderPNG::onError(png_structp png, png_const_charp text) {
    zrlog__print(kTagPng, ZRLOG_ERROR, "PNG ERROR: %s\n", text);
    png_longjmp(png, 1);
}

void KTImageDecoderPNG::onWarning(png_structp png, png_const_charp text) {
    zrlog__print(kTagPng, ZRLOG_WARNING, "PNG WARN: %s\n", text);
    if (strstr(text, "iCCP: CRC error")) png_longjmp(png, 1);
}

void KTImageDecoderPNG::onRead(png_structp png, png_bytep data, size_t length) {
    auto* self = static_cast<KTImageDecoderPNG*>(png_get_io_ptr(png));
    while (length > 0) {
        int n;
        if (self->hintUsed_ < self->hintLength_) {
            n = int(std::min(length, size_t(self->hintLength_ - self->hintUsed_)));
            memcpy(data, self->hint_ + self->hintUsed_, size_t(n));
            self->hintUsed_ += n;
        } else {
            n = readSome(self->stream_, data, int(std::min(length, size_t(1) << 30)));
            if (n <= 0) png_error(png, n < 0 ? "read error" : "unexpected end of data");
        }
        data += n;
        length -= size_t(n);
    }
}

int KTImageDecoderPNG::readHeader(KTImgDecodeInfo* info, const uint8_t* hint, int hintLength,
                                  IKTStream* stream) {
    if (!info || !stream || !hint || hintLength < 1 || hintLength > kHintMax) return ZR_EINVAL;
    const int signature = hintLength < 4 ? hintLength : 4;
    if (png_sig_cmp(hint, 0, size_t(signature)) != 0) return ZR_EUNSUPP;
    memcpy(hint_, hint, size_t(hintLength));
    hintLength_ = hintLength;
    hintUsed_ = signature;
    return 0;
}

int KTImageDecoderPNG::decode(KTImg** out, KTImgDecodeInfo*, IKTStream* stream) {
    if (!out) return ZR_EINVAL;
    *out = nullptr;
    if (hintLength_ < 0 || !stream) return ZR_EBADSTATE;
    stream_ = stream;
    // The library checks that major and minor versions match the header it was built with.
    png_structp png = png_create_read_struct(
        PNG_LIBPNG_VER_STRING, this, KTImageDecoderPNG::onError, KTImageDecoderPNG::onWarning);
    if (!png) return ZR_ENOMEM;
    png_infop pinfo = png_create_info_struct(png);
    if (!pinfo) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return ZR_ENOMEM;
    }
    KTImg* volatile image = nullptr;
    if (setjmp(png_jmpbuf(png))) {
        zrlog__print(kTagPng, ZRLOG_ERROR, "Failed decoding PNG!\n");
        if (image) image->dnref();
        png_destroy_read_struct(&png, &pinfo, nullptr);
        return ZR_EUNSPEC;
    }
    png_set_read_fn(png, this, KTImageDecoderPNG::onRead);
    png_set_sig_bytes(png, hintUsed_);
    png_read_info(png, pinfo);
    const png_uint_32 width = png_get_image_width(png, pinfo);
    const png_uint_32 height = png_get_image_height(png, pinfo);
    if (int64_t(width) * height > KTIMG_MAX_PIXELS) {
        zrlog__print(kTagPng, ZRLOG_WARNING, "Image too large to decode: %u x %u\n", width, height);
        png_destroy_read_struct(&png, &pinfo, nullptr);
        return ZR_ENOSPC;
    }
    const int colorType = png_get_color_type(png, pinfo);
    // Only plain greyscale becomes RGB: greyscale with alpha keeps one channel after the alpha
    // is stripped and is refused below.
    if (colorType == PNG_COLOR_TYPE_GRAY) {
        png_set_expand_gray_1_2_4_to_8(png);
        png_set_gray_to_rgb(png);
    }
    if (colorType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    png_set_strip_16(png);
    if (png_get_valid(png, pinfo, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
    png_set_strip_alpha(png);
    const int passes = png_set_interlace_handling(png);
    (void)passes;
    png_read_update_info(png, pinfo);
    const int channels = png_get_channels(png, pinfo);
    const int depth = png_get_bit_depth(png, pinfo);
    if (channels != 3 || depth != 8) {
        zrlog__print(kTagPng, ZRLOG_WARNING, "Unsupported bit depth: %d\n", channels * depth);
        png_destroy_read_struct(&png, &pinfo, nullptr);
        return ZR_EINVAL;
    }
    const size_t rowBytes = png_get_rowbytes(png, pinfo);
    KTImg* made = nullptr;
    const int rc = KTImg__new(&made, int(rowBytes), int(width), int(height), 24);
    if (rc != 0) {
        png_destroy_read_struct(&png, &pinfo, nullptr);
        return rc;
    }
    image = made;
    rows_.resize(height);
    for (png_uint_32 y = 0; y < height; ++y) rows_[y] = made->getRow(int(y));
    png_read_image(png, rows_.data());
    png_destroy_read_struct(&png, &pinfo, nullptr);
    rows_.clear();
    *out = image;
    return 0;
}

}  // namespace

KTImg::~KTImg() {
    free(pixels_);
}

int KTImg::getifc(unsigned iid, void** out) {
    if (iid == KTTYPE_IID_IKTOBJ) return KTObj__answer(static_cast<IKTImg*>(this), out);
    return ZR_ENOENT;
}

int KTImg__new(KTImg** out, int stride, int width, int height, int bpp) {
    if (!out) return ZR_EINVAL;
    *out = nullptr;
    int c = 0, d = 0;
    switch (bpp) {
        case 8:
            c = d = 1;
            break;
        case 15:
        case 16:
            c = d = 2;
            break;
        case 24:
            c = 3;
            d = 4;
            break;
        case 32:
            c = d = 4;
            break;
        default:
            return ZR_EINVAL;
    }
    if (width < 1 || height < 1) return ZR_EINVAL;
    if (int64_t(width) * height > KTIMG_MAX_PIXELS) return ZR_ENOSPC;
    int64_t rowBytes = std::max<int64_t>(stride, int64_t(c) * width);
    rowBytes = (rowBytes + d - 1) / d * d;
    const int64_t size = rowBytes * (height + d - (int64_t(c) * height) % d);
    zrlog__print(kTagImg, ZRLOG_VERBOSE, "Image %d x %d (%d) -- Allocating %d bytes\n", width,
                 height, bpp, int(size));
    auto* pixels = static_cast<uint8_t*>(calloc(size_t(size), 1));
    if (!pixels) return ZR_ENOMEM;
    KTImg* image = new (std::nothrow) KTImg();
    if (!image) {
        free(pixels);
        return ZR_ENOMEM;
    }
    image->width_ = width;
    image->height_ = height;
    image->stride_ = int(rowBytes);
    image->bpp_ = bpp;
    image->size_ = size;
    image->pixels_ = pixels;
    *out = image;
    return 0;
}

int KTImg__scale(KTImg** out, KTImg* image, int width, int height, unsigned flags) {
    if (!out) return ZR_EINVAL;
    *out = nullptr;
    if (!image) return ZR_EINVAL;
    const int bpp = image->getBitsPerPixel();
    if (bpp != 8 && bpp != 24 && bpp != 32) return ZR_EINVAL;
    const ScalePlan plan = planScale(image->getWidth(), image->getHeight(), width, height, flags);
    KTImg* scaled = nullptr;
    int rc = KTImg__new(&scaled, 0, plan.width, plan.height, bpp);
    if (rc != 0) return rc;
    RowScaler scaler;
    scaler.init(scaled, bpp / 8, plan);
    for (int y = 0; y < image->getHeight(); ++y) scaler.push(y, image->getRow(y));
    *out = scaled;
    return 0;
}

namespace {

// A turned copy: target pixel (x, y) takes source pixel at(x, y).
template <class Source>
int turn(KTImg** out, KTImg* image, bool swap, Source at) {
    if (!out) return ZR_EINVAL;
    *out = nullptr;
    if (!image || image->getBitsPerPixel() != 24) return ZR_EINVAL;
    const int w = swap ? image->getHeight() : image->getWidth();
    const int h = swap ? image->getWidth() : image->getHeight();
    KTImg* turned = nullptr;
    const int rc = KTImg__new(&turned, 0, w, h, 24);
    if (rc != 0) return rc;
    for (int y = 0; y < h; ++y) {
        uint8_t* dst = turned->getRow(y);
        for (int x = 0; x < w; ++x, dst += 3) {
            int sx = 0, sy = 0;
            at(x, y, &sx, &sy);
            const uint8_t* src = image->getRow(sy) + int64_t(sx) * 3;
            dst[0] = src[0];
            dst[1] = src[1];
            dst[2] = src[2];
        }
    }
    *out = turned;
    return 0;
}

}  // namespace

int KTImg__rotate90(KTImg** out, KTImg* image) {
    const int srcHeight = image ? image->getHeight() : 0;
    return turn(out, image, true, [srcHeight](int x, int y, int* sx, int* sy) {
        *sx = y;
        *sy = srcHeight - 1 - x;
    });
}

int KTImg__rotate180(KTImg** out, KTImg* image) {
    const int w = image ? image->getWidth() : 0, h = image ? image->getHeight() : 0;
    return turn(out, image, false, [w, h](int x, int y, int* sx, int* sy) {
        *sx = w - 1 - x;
        *sy = h - 1 - y;
    });
}

int KTImg__rotate270(KTImg** out, KTImg* image) {
    const int srcWidth = image ? image->getWidth() : 0;
    return turn(out, image, true, [srcWidth](int x, int y, int* sx, int* sy) {
        *sx = srcWidth - 1 - y;
        *sy = x;
    });
}

int KTImageDecoderJPEG__new(IKTImgDecoder** out) {
    if (!out) return ZR_EINVAL;
    *out = new (std::nothrow) KTImageDecoderJPEG();
    return *out ? 0 : ZR_ENOMEM;
}

int KTImageDecoderPNG__new(IKTImgDecoder** out) {
    if (!out) return ZR_EINVAL;
    *out = new (std::nothrow) KTImageDecoderPNG();
    return *out ? 0 : ZR_ENOMEM;
}

int KTImg__openDecoder(IKTImgDecoder** out, KTImgDecodeInfo* info, IKTStream* stream) {
    if (!out) return ZR_EINVAL;
    *out = nullptr;
    if (!stream || !info) return ZR_EINVAL;
    uint8_t hint[kHintMax];
    int hintLength = 0;
    while (hintLength < kHintMax) {
        const int n = readSome(stream, hint + hintLength, kHintMax - hintLength);
        if (n < 0) return n;
        if (n == 0) break;
        hintLength += n;
    }
    if (hintLength == 0) return ZR_EOF;
    KTRef<IKTImgDecoder> decoder;
    int rc = 0;
    if (hintLength >= 2 && hint[0] == 0xFF && hint[1] == 0xD8) {
        rc = KTImageDecoderJPEG__new(decoder.put());
    } else if (hintLength >= 4 && memcmp(hint + 1, "PNG", 3) == 0) {
        rc = KTImageDecoderPNG__new(decoder.put());
    } else {
        return ZR_ENOENT;
    }
    if (rc != 0) return rc;
    rc = decoder->readHeader(info, hint, hintLength, stream);
    if (rc != 0) return rc;
    *out = decoder.release();
    return 0;
}

int KTImg__decode(KTImg** out, IKTStream* stream, int width, int height, unsigned flags) {
    if (!out) return ZR_EINVAL;
    *out = nullptr;
    KTImgDecodeInfo info;
    info.flags = flags;
    KTRef<IKTImgDecoder> decoder;
    int rc = KTImg__openDecoder(decoder.put(), &info, stream);
    if (rc != 0) return rc;
    if (width > 0 || height > 0) {
        info.width = width;
        info.height = height;
    }
    KTRef<KTImg> decoded;
    rc = decoder->decode(decoded.put(), &info, stream);
    if (rc != 0) return rc;
    if (!(flags & KTIMG_FLAG_NOSCALE) &&
        (decoded->getWidth() > width || decoded->getHeight() > height)) {
        zrlog__print(kTagImg, ZRLOG_VERBOSE, "NEED TO POST-DECODE SCALE -- %dx%d -> %dx%d\n",
                     decoded->getWidth(), decoded->getHeight(), width, height);
        KTImg* scaled = nullptr;
        rc = KTImg__scale(&scaled, decoded.get(), width, height, flags);
        if (rc != 0) return rc;
        scaled->setICC(decoded->getICC().data(), int(decoded->getICC().size()));
        decoded.reset(scaled);
        zrlog__print(kTagImg, ZRLOG_VERBOSE, "POST-DECODE SCALE COMPLETE -> %dx%d\n",
                     decoded->getWidth(), decoded->getHeight());
    }
    *out = decoded.release();
    return 0;
}

// ---- encoding -------------------------------------------------------------------------------

namespace {

struct JpegDest {
    jpeg_destination_mgr pub;
    IKTStream* stream;
    JpegError* err;
    JOCTET buffer[kChunk];
};

void jpegInitDest(j_compress_ptr cinfo) {
    auto* dest = reinterpret_cast<JpegDest*>(cinfo->dest);
    dest->pub.next_output_byte = dest->buffer;
    dest->pub.free_in_buffer = kChunk;
}

// Writes the buffer's first `length` bytes; a refusal ends the encode through the error jump.
void jpegFlush(JpegDest* dest, int length) {
    const int rc = writeAll(dest->stream, dest->buffer, length);
    if (rc != 0) {
        zrlog__print(kTagJpeg, ZRLOG_ERROR, "Failed writing to stream: %d %s\n", rc,
                     zrerror__name(rc) ? zrerror__name(rc) : "");
        longjmp(dest->err->jump, 1);
    }
    dest->pub.next_output_byte = dest->buffer;
    dest->pub.free_in_buffer = kChunk;
}

boolean jpegEmptyOutput(j_compress_ptr cinfo) {
    jpegFlush(reinterpret_cast<JpegDest*>(cinfo->dest), kChunk);
    return TRUE;
}

void jpegTermDest(j_compress_ptr cinfo) {
    auto* dest = reinterpret_cast<JpegDest*>(cinfo->dest);
    jpegFlush(dest, kChunk - int(dest->pub.free_in_buffer));
}

// The compressor and its destination, kept off the encoding function's frame.
struct JpegEncoder {
    JpegError err;
    JpegDest dest;
    jpeg_compress_struct cinfo;
};

}  // namespace

int KTImg__encodeJPEG(KTImg* image, IKTStream* stream, int quality) {
    if (!image || !stream || image->getBitsPerPixel() != 24) return ZR_EINVAL;
    auto* enc = static_cast<JpegEncoder*>(calloc(1, sizeof(JpegEncoder)));
    if (!enc) return ZR_ENOMEM;
    jpegInitError(&enc->err);
    enc->cinfo.err = &enc->err.pub;
    enc->dest.stream = stream;
    enc->dest.err = &enc->err;
    enc->dest.pub.init_destination = jpegInitDest;
    enc->dest.pub.empty_output_buffer = jpegEmptyOutput;
    enc->dest.pub.term_destination = jpegTermDest;
    volatile int lines = 0;
    if (setjmp(enc->err.jump)) {
        zrlog__print(kTagJpeg, ZRLOG_ERROR, "Error while encoding JPEG: scanline %d of %d!\n",
                     lines, image->getHeight());
        jpeg_destroy_compress(&enc->cinfo);
        free(enc);
        return ZR_EUNSPEC;
    }
    jpeg_create_compress(&enc->cinfo);
    enc->cinfo.dest = &enc->dest.pub;
    enc->cinfo.image_width = JDIMENSION(image->getWidth());
    enc->cinfo.image_height = JDIMENSION(image->getHeight());
    enc->cinfo.input_components = 3;
    enc->cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&enc->cinfo);
    jpeg_set_quality(&enc->cinfo, quality < 0 ? 0 : quality > 100 ? 100 : quality, FALSE);
    // Optimised Huffman tables need the whole image's coefficients in memory (about the pixels'
    // size again) for a few percent of its bytes: large images, made side by side by the media
    // workers, take the standard tables and stream instead.
    enc->cinfo.optimize_coding =
        int64_t(image->getWidth()) * image->getHeight() > kLargeEncodePixels ? FALSE : TRUE;
    enc->cinfo.dct_method = JDCT_ISLOW;
    jpeg_start_compress(&enc->cinfo, TRUE);
    const std::vector<uint8_t>& icc = image->getICC();
    if (!icc.empty() && icc.size() <= 65533)
        jpeg_write_marker(&enc->cinfo, JPEG_APP0 + 2, icc.data(), unsigned(icc.size()));
    while (enc->cinfo.next_scanline < enc->cinfo.image_height) {
        JSAMPROW row = image->getRow(int(enc->cinfo.next_scanline));
        jpeg_write_scanlines(&enc->cinfo, &row, 1);
        lines = lines + 1;
    }
    jpeg_finish_compress(&enc->cinfo);
    zrlog__print(kTagJpeg, ZRLOG_VERBOSE, "Encoded %d of %d scanlines\n", lines,
                 image->getHeight());
    jpeg_destroy_compress(&enc->cinfo);
    free(enc);
    return 0;
}
