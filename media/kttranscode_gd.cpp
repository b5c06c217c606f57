// The image-library scaler: JPEG, PNG or GIF in, JPEG out, on libgd.
#include "media/kttranscode_gd.h"

#include <gd.h>
#include <gd_errors.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "core/ktstream.h"
#include "media/ktimg.h"
#include "media/kttranscode_img.h"
#include "runtime/zrerror.h"
#include "runtime/zrlog.h"
#include "vfs/ktsvcexp.h"

namespace {

// Scales a JPEG, PNG or GIF to a JPEG with libgd. The factory checks the MIME type against the
// hint's first bytes, then hands out a new scaler or the earlier one with a new target. A run
// decodes the source if no image is held, JPEG through the node's codec and the others through
// libgd callbacks over the stream. It then copies, crops or scales, encodes, puts in our comment
// and passes the bytes to keepResult. The image a run makes replaces the decoded one, so a next
// run starts from it.
const char kTag[] = "XCGD";
const char kBuild[] = "WIN32 RARAZUV - " KTSVCEXP_VERSION;

enum SourceType { kJpeg = 1, kPng = 2, kGif = 3 };

std::atomic<bool> gResample{true};

// ---- an I/O context over a stream -------------------------------------------------------------

struct StreamCtx {
    gdIOCtx ctx;  // first: the library hands this pointer back
    IKTStream* stream;
    int read;
    int written;
};

StreamCtx* streamOf(gdIOCtxPtr ctx) {
    return reinterpret_cast<StreamCtx*>(ctx);
}

// A stream may give fewer bytes than asked, so this reads on until `wanted` is reached or the
// stream ends or fails. An error shows only as a short count, 0 if nothing came.
int ioGetBuf(gdIOCtxPtr ctx, void* buf, int wanted) {
    zrlog__print(kTag, ZRLOG_VERBOSE4, "GDIO: GETBUF %d\n", wanted);
    StreamCtx* s = streamOf(ctx);
    int got = 0;
    while (got < wanted) {
        const int n = s->stream->read(static_cast<uint8_t*>(buf) + got, wanted - got);
        if (n <= 0) break;
        got += n;
    }
    s->read += got;
    return got;
}

// Bytes come back as 0 to 255, which leaves -1 free to mark the end or an error.
int ioGetC(gdIOCtxPtr ctx) {
    zrlog__print(kTag, ZRLOG_VERBOSE4, "GDIO: GETC\n");
    StreamCtx* s = streamOf(ctx);
    uint8_t byte = 0;
    if (s->stream->read(&byte, 1) != 1) return -1;
    ++s->read;
    return byte;
}

int ioPutBuf(gdIOCtxPtr ctx, const void* buf, int size) {
    zrlog__print(kTag, ZRLOG_VERBOSE4, "GDIO: PUTBUF %d\n", size);
    StreamCtx* s = streamOf(ctx);
    const int n = s->stream->write(buf, size);
    if (n > 0) s->written += n;
    return n;
}

void ioPutC(gdIOCtxPtr ctx, int c) {
    zrlog__print(kTag, ZRLOG_VERBOSE4, "GDIO: PUTC 0x%x\n", unsigned(c));
    const uint8_t byte = uint8_t(c);
    StreamCtx* s = streamOf(ctx);
    if (s->stream->write(&byte, 1) == 1) ++s->written;
}

// libgd expects 1 for success and 0 for failure, so the position reached is compared with the one
// asked for.
int ioSeek(gdIOCtxPtr ctx, const int pos) {
    zrlog__print(kTag, ZRLOG_VERBOSE4, "GDIO: SEEK %d\n", pos);
    return streamOf(ctx)->stream->seek(pos, KTSTREAM_SEEK_SET) == pos ? 1 : 0;
}

long ioTell(gdIOCtxPtr ctx) {
    zrlog__print(kTag, ZRLOG_VERBOSE4, "GDIO: TELL\n");
    return long(streamOf(ctx)->stream->seek(0, KTSTREAM_SEEK_CUR));
}

// Undoes newStreamCtx: gives back the stream reference and frees the context, so `ctx` must not be
// used afterwards.
void ioFree(gdIOCtxPtr ctx) {
    zrlog__print(kTag, ZRLOG_VERBOSE4, "GDIO: FREE\n");
    StreamCtx* s = streamOf(ctx);
    zrlog__print(kTag, ZRLOG_VERBOSE4, "  Read %d bytes, Wrote %d bytes\n", s->read, s->written);
    s->stream->dnref();
    delete s;
}

// A context over `stream` (referenced until the context's free).
gdIOCtxPtr newStreamCtx(IKTStream* stream) {
    zrlog__print(kTag, ZRLOG_VERBOSE4, "GDIO: NEW\n");
    auto* s = new (std::nothrow) StreamCtx{};
    if (!s) return nullptr;
    s->ctx.getC = ioGetC;
    s->ctx.getBuf = ioGetBuf;
    s->ctx.putC = ioPutC;
    s->ctx.putBuf = ioPutBuf;
    s->ctx.seek = ioSeek;
    s->ctx.tell = ioTell;
    s->ctx.gd_free = ioFree;
    stream->upref();
    s->stream = stream;
    return &s->ctx;
}

void logLibraryError(int priority, const char* format, va_list args) {
    char text[512];
    vsnprintf(text, sizeof text, format, args);
    // libgd priorities follow syslog, where a lower number is more severe, so GD_ERROR and worse
    // become warnings.
    zrlog__print(kTag, priority <= GD_ERROR ? ZRLOG_WARNING : ZRLOG_VERBOSE, "libgd: %s", text);
}

// ---- the scaler -------------------------------------------------------------------------------

// The pixel count a PNG or GIF header in the hint declares; -1 when the hint does not say.
int64_t declaredPixels(int type, const uint8_t* hint, int length) {
    if (type == kPng && length >= 24) {
        const auto be32 = [](const uint8_t* p) {
            return int64_t(uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 |
                           p[3]);
        };
        // After the 8-byte signature come 4 bytes of chunk length and 4 of type, so width sits at
        // 16 and height at 20, both big-endian. 4000 by 3000 gives 12000000.
        return be32(hint + 16) * be32(hint + 20);
    }
    // The screen size follows the 6-byte signature, low byte first: 0x40 0x01 at 6 and 7 give a
    // width of 320.
    if (type == kGif && length >= 10)
        return int64_t(hint[6] | hint[7] << 8) * int64_t(hint[8] | hint[9] << 8);
    return -1;
}

// The source's JPEG at the library's reduced size: per axis the smallest factor of 1, 2, 4 that
// makes the image smaller than the target, else 8; the smaller factor of the two wins.
gdImagePtr decodeJpeg(IKTStream* source, int targetWidth, int targetHeight, int* rc) {
    KTImgDecodeInfo info;
    KTRef<IKTImgDecoder> decoder;
    *rc = KTImg__openDecoder(decoder.put(), &info, source);
    if (*rc != 0) return nullptr;
    const auto factor = [](int size, int target) {
        // Sizes are rounded up. For 300x200 and a 160x160 target both axes stop at 2 (150 and
        // 100), so 150x100 is asked for; 4000x3000 is still too large at 4 and takes 8, giving
        // 500x375.
        for (int s = 1; s <= 4; s *= 2)
            if ((size + s - 1) / s < target) return s;
        return 8;
    };
    const int f = std::min(factor(info.width, targetWidth), factor(info.height, targetHeight));
    info.width = (info.width + f - 1) / f;
    info.height = (info.height + f - 1) / f;
    info.flags = KTIMG_FLAG_FIT | KTIMG_FLAG_NOSCALE;
    KTRef<KTImg> image;
    *rc = decoder->decode(image.put(), &info, source);
    if (*rc != 0) return nullptr;
    gdImagePtr im = gdImageCreateTrueColor(image->getWidth(), image->getHeight());
    if (!im) return nullptr;
    for (int y = 0; y < image->getHeight(); ++y) {
        const uint8_t* p = image->getRow(y);
        for (int x = 0; x < image->getWidth(); ++x, p += 3)
            im->tpixels[y][x] = gdTrueColor(p[0], p[1], p[2]);
    }
    return im;
}

// The library's JPEG with its own comment segments replaced by ours, right after SOI and any
// APP0. The bytes go into a new memory stream.
int withComment(const uint8_t* jpeg, int size, KTMemStream** out) {
    *out = nullptr;
    KTMemStream* stream = nullptr;
    int rc = KTMemStream__new(&stream, nullptr, size + 64, 0x70003);
    if (rc != 0) return rc;
    KTRef<KTMemStream> held(stream);
    char text[64];
    const int textLength = snprintf(text, sizeof text, "MISKELT version %s", kBuild);
    // The length field is big-endian and counts its own two bytes but not the marker: a text of 40
    // characters gives 42, stored as 0x00 0x2A.
    const uint8_t com[4] = {0xFF, 0xFE, uint8_t((textLength + 2) >> 8), uint8_t(textLength + 2)};
    int at = 2;
    bool commented = false;
    held->write(jpeg, 2);
    // Segments up to the start of scan; the scan and what follows are copied as they are.
    while (at + 4 <= size && jpeg[at] == 0xFF && jpeg[at + 1] != 0xDA) {
        const int length = 2 + (jpeg[at + 2] << 8 | jpeg[at + 3]);
        // A segment claiming more bytes than are left ends the walk; the last write then copies
        // the rest unchanged.
        if (at + length > size) break;
        // The first segment that is not APP0 brings ours in ahead of it, even if it is itself a
        // comment about to be dropped, so APP0 stays right behind SOI.
        if (!commented && jpeg[at + 1] != 0xE0) {
            held->write(com, 4);
            held->write(text, textLength);
            commented = true;
        }
        if (jpeg[at + 1] != 0xFE) held->write(jpeg + at, length);
        at += length;
    }
    if (held->write(jpeg + at, size - at) != size - at) return ZR_ENOMEM;
    *out = held.release();
    return 0;
}

// One scaler bound to one source; the factory sets type_ and declaredPixels_ once. image_ is
// owned, null until a decode succeeds, and left alone by close, which lets a reused scaler skip
// decoding.
class KTXCodeGD final : public KTXCodeImageBase {
  public:
    KTXCodeGD() : KTXCodeImageBase("KTXCodeGD", kTag) {}
    int run(IKTTranscodeEventSink* sink, IKTStream* output) override;
    kttranscode_factory_t getFactory() override { return kttranscode_gd__factory; }

    KTRef<IKTStream> source_;
    int type_ = 0;
    int64_t declaredPixels_ = -1;
    gdImagePtr image_ = nullptr;

  private:
    ~KTXCodeGD() override {
        if (image_) gdImageDestroy(image_);
    }
    int noResult() override {
        zrlog__print(kTag, ZRLOG_ERROR, "Conversion not yet done!\n");
        return ZR_EUNSPEC;
    }
    int decodeSource();
};

int KTXCodeGD::decodeSource() {
    zrlog__print(kTag, ZRLOG_VERBOSE4, " +++ GD SOURCE DECODE\n");
    // This comes before libgd allocates the image. A count of -1 (unknown) passes; JPEGs have that
    // value here and meet the limit in the codec instead.
    if (declaredPixels_ > KTIMG_MAX_PIXELS) {
        zrlog__print(kTag, ZRLOG_WARNING, "Image too large to decode: %lld pixels\n",
                     (long long)declaredPixels_);
        return ZR_ENOSPC;
    }
    int rc = 0;
    if (type_ == kJpeg) {
        image_ = decodeJpeg(source_.get(), target_.width, target_.height, &rc);
        // Only the pixel limit keeps its own code; other decoder failures leave image_ null and
        // end as ZR_EFAULT below.
        if (rc == ZR_ENOSPC) return rc;
    } else {
        gdIOCtxPtr ctx = newStreamCtx(source_.get());
        if (!ctx) return ZR_ENOMEM;
        image_ = type_ == kPng ? gdImageCreateFromPngCtx(ctx) : gdImageCreateFromGifCtx(ctx);
        // The libgd loaders do not free a context they are given, so it is freed here whether or
        // not an image came out.
        ctx->gd_free(ctx);
    }
    zrlog__print(kTag, ZRLOG_VERBOSE4, " --- GD SOURCE DECODE: %p\n", static_cast<void*>(image_));
    if (!image_) {
        zrlog__print(kTag, ZRLOG_ERROR, "Failed to create image from stream!\n");
        return ZR_EFAULT;
    }
    return 0;
}

int KTXCodeGD::run(IKTTranscodeEventSink*, IKTStream* output) {
    // The old result must go first, since keepResult overwrites result_ without releasing it.
    close();
    // Read once, so the copy function and the log text agree even if the setting changes during
    // the run.
    const bool resample = gResample.load();
    if (!image_) {
        const int rc = decodeSource();
        if (rc != 0) return rc;
    }
    const int width = gdImageSX(image_), height = gdImageSY(image_);
    const char* how = resample ? "resampled" : "resized";
    const auto copy = resample ? gdImageCopyResampled : gdImageCopyResized;
    gdImagePtr made = nullptr;
    // Both axes must be strictly below the target; such an image is neither enlarged nor cropped,
    // even with crop set.
    if (width < target_.width && height < target_.height) {
        zrlog__print(kTag, ZRLOG_DEBUG, "Copying image unmodified %dx%d\n", width, height);
        made = gdImageCreateTrueColor(width, height);
        if (made) gdImageCopy(made, image_, 0, 0, 0, 0, width, height);
    } else if (target_.crop > 0) {
        // Takes the largest centred square: 640x480 gives side 480 at x 80, y 0.
        const int side = std::min(width, height);
        const int x = width > height ? (width - height) / 2 : 0;
        const int y = width > height ? 0 : (height - width) / 2;
        zrlog__print(kTag, ZRLOG_VERBOSE4, " +++ GD IMAGE SCALE/CROP: (%s)\n", how);
        zrlog__print(kTag, ZRLOG_VERBOSE3, "Scaling and cropping image %dx%d+%d+%d -> %dx%d%s\n",
                     side, side, x, y, target_.width, target_.height,
                     resample ? " [RESAMPLED]" : "");
        made = gdImageCreateTrueColor(target_.width, target_.height);
        if (made) copy(made, image_, 0, 0, x, y, target_.width, target_.height, side, side);
    } else {
        const float rw = float(target_.width) / float(width);
        const float rh = float(target_.height) / float(height);
        // The smaller ratio makes both axes fit: 640x480 into 160x160 has ratios 0.25 and 0.33 and
        // becomes 160x120. The minimum of 1 is for thin images: 2000x10 into 100x100 would
        // otherwise get height 0.
        const float r = rw < rh ? rw : rh;
        const int w = std::max(int(float(width) * r), 1), h = std::max(int(float(height) * r), 1);
        zrlog__print(kTag, ZRLOG_VERBOSE4, " +++ GD IMAGE SCALE (%s)\n", how);
        zrlog__print(kTag, ZRLOG_VERBOSE3, "Scaling image %dx%d -> %dx%d%s\n", width, height, w, h,
                     resample ? " [RESAMPLED]" : "");
        made = gdImageCreateTrueColor(w, h);
        if (made) copy(made, image_, 0, 0, 0, 0, w, h, width, height);
    }
    if (!made) return ZR_ENOMEM;
    int size = 0;
    void* jpeg = gdImageJpegPtr(made, &size, -1);
    KTMemStream* result = nullptr;
    const int rc = jpeg ? withComment(static_cast<uint8_t*>(jpeg), size, &result) : ZR_EUNSPEC;
    if (jpeg) gdFree(jpeg);
    // The swap comes before rc is looked at, so `made` has an owner on the error path too.
    gdImageDestroy(image_);
    image_ = made;
    if (rc != 0) return rc;
    void* bytes = nullptr;
    int length = 0;
    result->getBuffer(&bytes, &length);
    zrlog__print(kTag, ZRLOG_VERBOSE4, "Created %dx%d thumbnail of %d bytes\n", gdImageSX(made),
                 gdImageSY(made), length);
    return keepResult(result, gdImageSX(made), gdImageSY(made), output);
}

}  // namespace

int kttranscode_gd__factory(IKTTranscode** out, IKTTranscodeImpl* previous,
                            const KTTranscodeRequest* request, IKTStream* source) {
    if (!out || !request || !source) return ZR_EINVAL;
    *out = nullptr;
    // Comparing factories is the type check that makes the static_cast valid; a scaler from
    // another factory counts as none.
    KTXCodeGD* earlier = previous && previous->getFactory() == kttranscode_gd__factory
                             ? static_cast<KTXCodeGD*>(previous)
                             : nullptr;
    static const uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    const char* mime = request->srcMimeType ? request->srcMimeType : "";
    const uint8_t* hint = request->hint;
    const int n = hint ? request->hintLength : 0;
    int type = 0;
    if (strcmp(mime, "image/jpeg") == 0 || strcmp(mime, "image/pjpeg") == 0 ||
        strcmp(mime, "image/jpg") == 0) {
        if (n >= 3 && hint[0] == 0xFF && hint[1] == 0xD8 && hint[2] == 0xFF) type = kJpeg;
    } else if (strcmp(mime, "image/png") == 0) {
        if (n >= 8 && memcmp(hint, kPngSignature, 8) == 0) type = kPng;
    } else if (strcmp(mime, "image/gif") == 0) {
        if (n >= 3 && memcmp(hint, "GIF", 3) == 0) type = kGif;
    } else {
        zrlog__print(kTag, ZRLOG_VERBOSE4, "Failed to discern image type:\n");
        if (n > 0) zrlog__hexdump(kTag, ZRLOG_VERBOSE4, hint, size_t(n), nullptr);
    }
    static const char* const kIdentified[] = {"", "Identified JPEG image", "Identified PNG image",
                                              "Identified GIF image"};
    if (type != 0) zrlog__print(kTag, ZRLOG_VERBOSE4, "%s\n", kIdentified[type]);
    KTXCodeImageTarget target;
    if (type == 0 || KTXCodeImage__parseTarget(request->dstOptions, kTag, &target) != 0)
        return ZR_EINVAL;
    // With the same type and the same stream object the earlier scaler keeps its image and gets
    // only a new target. close drops its old result, and upref gives the caller a reference of its
    // own.
    if (earlier && earlier->type_ == type && earlier->source_.get() == source) {
        zrlog__print(kTag, ZRLOG_VERBOSE, "Reusing previous transcoder!\n");
        earlier->close();
        earlier->setTarget(target);
        earlier->upref();
        *out = earlier;
        return 0;
    }
    auto* made = new (std::nothrow) KTXCodeGD();
    if (!made) return ZR_ENOMEM;
    // The added reference keeps the stream alive for the decode, which happens only in run.
    made->source_ = KTRef<IKTStream>::retain(source);
    made->type_ = type;
    made->declaredPixels_ = declaredPixels(type, hint, n);
    made->setTarget(target);
    *out = made;
    return 0;
}

int kttranscode_gd__init() {
    gdSetErrorMethod(logLibraryError);
    return kttranscode__registerTranscode(kttranscode_gd__factory);
}

void kttranscode_gd__applyResample(const char* gdResample) {
    // Only the first character counts, so "false" switches resampling off while "off" does not.
    const bool plain =
        gdResample && (gdResample[0] == '0' || gdResample[0] == 'f' || gdResample[0] == 'F');
    gResample.store(!plain);
}
