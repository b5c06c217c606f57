// kttranscode_img: the JPEG scaler KTXCodeIMG (JPEG in, JPEG out, on the codec of ktimg.h), and
//   what both image scalers share: the destination grammar and the result-stream faces.
// Threads: one thread drives a scaler at a time; nothing is locked. The factory runs on any
//   thread (the registry's searches).
// Ownership: the factory hands out one reference; the scaler holds one reference on its source
//   stream (or, reusing an earlier scaler's work, on its decoded image) until it goes.
// Errors: the factory answers -6 (ZR_EINVAL) for a request it cannot serve, so the registry asks
//   the next; run answers the codec's code (-12 (ZR_ENOSPC) above the pixel limit, -24 (ZR_EOF)
//   an empty source, -1 (ZR_EUNSPEC) broken data); read before a run -1; write and seek -1.
// Why a scaler may run more than once: each run first drops the previous result, and the decoded
//   image is kept, so a second, smaller run scales what the first one decoded.
#pragma once

#include "core/ktstream.h"
#include "media/ktimg.h"
#include "vfs/xcode/kttranscode.h"

class KTMemStream;

// The JPEG quality of the JPEG scaler's results.
enum { KTXCODEIMG_QUALITY = 85 };

// A destination list both scalers take: "mimetype=" image/jpeg or image/pjpeg, "width=" and
// "height=" decimal above 0, "crop=" decimal (non-zero: crop). Any other option is logged
// ("Unsupported destination format element: '%s'", tag `tag`).
struct KTXCodeImageTarget {
    int width = -1;
    int height = -1;
    int crop = -1;
};

// 0 with *out filled, or -6 (ZR_EINVAL) for an unknown option, a malformed number or a list
// without the JPEG type, a positive width and a positive height.
int KTXCodeImage__parseTarget(const char* dstOptions, const char* tag, KTXCodeImageTarget* out);

// The faces both scalers share: getifc answers IKTTranscode and IKTTranscodeImpl only; read
// gives the result's bytes; write and seek are unsupported (-1), sync too (0); close drops the
// result and the final values; getProperty "width", "height", "size" (-2 (ZR_EAGAIN) while
// below 1) and "mimetype" ("image/jpeg"); prepare -16 (ZR_EUNSUPP); cancel 0, no effect.
class KTXCodeImageBase : public KTObjImpl<IKTTranscodeImpl> {
  public:
    int getifc(unsigned iid, void** out) override;
    int read(void* buf, int len) override;
    int write(const void* buf, int len) override;
    int64_t seek(int64_t offset, int whence) override;
    int sync() override;
    int close() override;
    int64_t sendTo(IKTStream* dst, int64_t size) override;
    int getProperty(const char* name, char* buffer, int length) override;
    int prepare() override { return ZR_EUNSUPP; }
    int cancel() override { return 0; }
    // The size and crop the next run makes (the factories set them).
    void setTarget(const KTXCodeImageTarget& target) { target_ = target; }

  protected:
    // className names the log lines ("KTXCodeIMG"), tag their tag.
    KTXCodeImageBase(const char* className, const char* tag) : className_(className), tag_(tag) {}
    ~KTXCodeImageBase() override;
    // read's answer without a result.
    virtual int noResult() { return ZR_EUNSPEC; }
    // Takes `jpeg` (its bytes become the result, or go to `output` when given) and the final
    // values. 0, or the copy's error.
    int keepResult(KTMemStream* jpeg, int width, int height, IKTStream* output);

    const char* className_;
    const char* tag_;
    KTXCodeImageTarget target_;
    KTMemStream* result_ = nullptr;  // owned; null before a run
    int finalSize_ = 0, finalWidth_ = 0, finalHeight_ = 0;
};

// The JPEG scaler's factory: source MIME type exactly "image/jpeg" or "image/pjpeg".
int kttranscode_img__factory(IKTTranscode** out, IKTTranscodeImpl* previous,
                             const KTTranscodeRequest* request, IKTStream* source);
// Registers the factory (the engine root calls it first of the transcoders). The registry's code.
int kttranscode_img__init();
