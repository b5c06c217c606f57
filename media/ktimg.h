// ktimg: the node's own small imaging layer: a pixel buffer (KTImg), a JPEG decoder and encoder
//   on libjpeg-turbo that decodes at a reduced size when only a smaller image is wanted (and
//   scales to the box while it decodes, never holding the larger image), turns photos upright by
//   their EXIF orientation and carries ICC profiles through, a PNG decoder on libpng, an
//   area-averaging scaler with optional square crop, and quarter turns.
// Threads: every call works on its own arguments; images are immutable once handed out, so any
//   thread may read one. A decoder serves one decode on one thread.
// Ownership: every __new, decode, scale and rotate hands out one new reference in *out (the
//   caller drops it with dnref); *out is null after a failure. Streams are borrowed for the call.
// Errors: 0 on success, else -24 (ZR_EOF) empty stream, -3 (ZR_ENOENT) neither JPEG nor PNG,
//   -12 (ZR_ENOSPC) above KTIMG_MAX_PIXELS, -1 (ZR_EUNSPEC) a library error (broken data), -6
//   (ZR_EINVAL) a PNG layout not turned into 24-bit RGB or a bad argument, -16 (ZR_EUNSUPP) a
//   PNG hint whose signature does not match, -19 (ZR_ENOMEM) no memory.
// Why buffers are cleared: a truncated file fills only the rows it decoded, and the rest of an
//   uncleared buffer would be old heap memory served as a thumbnail.
#pragma once

#include <cstdint>
#include <vector>

#include "core/ktobj.h"
#include "core/ktstream.h"

enum : unsigned {
    KTIMG_FLAG_CROP = 0x4,     // crop to a centred square when scaling after decoding
    KTIMG_FLAG_NOSCALE = 0x8,  // the decoded image is the result, whatever its size
    KTIMG_FLAG_ICC = 0x10,     // keep the ICC profile (APP2 "ICC_PROFILE" segments)
    KTIMG_FLAG_FIT = 0x20,     // choose the JPEG reduction so the decoded image fits the box
};

enum : int64_t {
    // One decode holds at most this many pixels of 3 bytes (192 MiB).
    KTIMG_MAX_PIXELS = 67108864,
};

// A pixel buffer: width, height, stride (bytes per row) and bits per pixel. getifc answers
// IKTObj only.
class IKTImg : public IKTObj {
  public:
    virtual int getWidth() = 0;
    virtual int getHeight() = 0;
    virtual int getStride() = 0;
    virtual int getBitsPerPixel() = 0;
};

class KTImg final : public KTObjImpl<IKTImg> {
  public:
    int getifc(unsigned iid, void** out) override;
    int getWidth() override { return width_; }
    int getHeight() override { return height_; }
    int getStride() override { return stride_; }
    int getBitsPerPixel() override { return bpp_; }
    // Rows top to bottom, pixels left to right, R G B for the decoders here. Borrowed for the
    // image's life.
    uint8_t* getRow(int y) { return pixels_ + int64_t(y) * stride_; }
    int64_t getBufferSize() const { return size_; }
    // The attached ICC profile: the whole APP2 segment data ("ICC_PROFILE" and its header
    // included); empty by default.
    const std::vector<uint8_t>& getICC() const { return icc_; }
    void setICC(const uint8_t* data, int length) { icc_.assign(data, data + length); }

  private:
    friend int KTImg__new(KTImg** out, int stride, int width, int height, int bpp);
    KTImg() = default;
    ~KTImg() override;
    int width_ = 0, height_ = 0, stride_ = 0, bpp_ = 0;
    int64_t size_ = 0;
    uint8_t* pixels_ = nullptr;
    std::vector<uint8_t> icc_;
};

// A cleared image. bpp 8, 15, 16, 24 or 32; the stride is the larger of `stride` and the row's
// bytes, raised to the row alignment (1, 2, 4, 4), and spare rows follow the last one. -6
// (ZR_EINVAL) for a size below 1 or another depth, -12 (ZR_ENOSPC) above KTIMG_MAX_PIXELS, -19
// (ZR_ENOMEM).
int KTImg__new(KTImg** out, int stride, int width, int height, int bpp);

// What a decode is asked and answers: readHeader sets the image's size (upright), the caller
// then puts the wanted bounding box in; flags KTIMG_FLAG_*.
struct KTImgDecodeInfo {
    int width = 0;
    int height = 0;
    unsigned flags = 0;
};

// A decoder for one image. readHeader takes the first bytes already read (the hint, at most 512)
// and reads on from the stream; decode makes a new 24-bit image (one reference in *out).
class IKTImgDecoder : public IKTObj {
  public:
    virtual int readHeader(KTImgDecodeInfo* info, const uint8_t* hint, int hintLength,
                           IKTStream* stream) = 0;
    virtual int decode(KTImg** out, KTImgDecodeInfo* info, IKTStream* stream) = 0;
};

// New decoders (one reference).  0 or -19 (ZR_ENOMEM).
int KTImageDecoderJPEG__new(IKTImgDecoder** out);
int KTImageDecoderPNG__new(IKTImgDecoder** out);

// Reads the first bytes of the stream (from its current position), picks the decoder by them
// (JPEG: FF D8; PNG: "PNG" in bytes 1 to 3) and reads the header: *out holds the decoder (one
// reference) and info the image's size. info->flags must be set before the call. -24 (ZR_EOF) for
// an empty stream, -3 (ZR_ENOENT) for another format, the decoder's code.
int KTImg__openDecoder(IKTImgDecoder** out, KTImgDecodeInfo* info, IKTStream* stream);
// Decodes the stream (from its current position) into an image bounded by width x height; with
// neither KTIMG_FLAG_NOSCALE nor a fitting decode the image is scaled after decoding (same flags).
int KTImg__decode(KTImg** out, IKTStream* stream, int width, int height, unsigned flags);
// A new image of the same depth fitted into width x height (KTIMG_FLAG_CROP: the centred square
// scaled to exactly that size). Sizes below 1 become 1.
int KTImg__scale(KTImg** out, KTImg* image, int width, int height, unsigned flags);
// A new 24-bit image turned clockwise by 90, by 180, or counter-clockwise by 90 degrees. -6
// (ZR_EINVAL) for another depth.
int KTImg__rotate90(KTImg** out, KTImg* image);
int KTImg__rotate180(KTImg** out, KTImg* image);
int KTImg__rotate270(KTImg** out, KTImg* image);
// Writes a 24-bit image as a JPEG at `quality` (0 to 100), its ICC profile as an APP2 segment.
// 0, or -1 (ZR_EUNSPEC) when the stream refused bytes or the library failed (logged).
int KTImg__encodeJPEG(KTImg* image, IKTStream* stream, int quality);
