// The JPEG scaler and the faces both image scalers share.
#include "media/kttranscode_img.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/ktstr.h"
#include "runtime/zrerror.h"
#include "runtime/zrlog.h"

namespace {

// Scales JPEG to JPEG on the node's codec, and holds the option parser and stream methods shared
// with the libgd scaler. The factory makes a scaler that either holds the source or shares an
// earlier scaler's image. run drops the old result, scales the held image or decodes the source,
// encodes, and gives the bytes to keepResult. They then go to the given output, or stay in result_
// for read.
const char kTag[] = "XCIMG";

bool isJpegType(const char* type) {
    return type && (strcmp(type, "image/jpeg") == 0 || strcmp(type, "image/pjpeg") == 0);
}

// A whole decimal number above or equal to `least`, else false.
bool parseDecimal(const char* text, int least, int* out) {
    // The digit test turns away signs and leading blanks, which strtol would accept; the check of
    // `*end` turns away a tail, as in "160px".
    if (!text || *text < '0' || *text > '9') return false;
    errno = 0;
    char* end = nullptr;
    const long value = strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || value < least || value > 65535) return false;
    *out = int(value);
    return true;
}

// The factory sets either source_ or image_; after a run has decoded, both are held and later runs
// use image_.
class KTXCodeIMG final : public KTXCodeImageBase {
  public:
    KTXCodeIMG() : KTXCodeImageBase("KTXCodeIMG", kTag) {}
    int run(IKTTranscodeEventSink* sink, IKTStream* output) override;
    kttranscode_factory_t getFactory() override { return kttranscode_img__factory; }

    KTRef<IKTStream> source_;      // null when the image came from an earlier scaler
    IKTStream* origin_ = nullptr;  // the source the image was decoded from (identity only)
    KTRef<KTImg> image_;

  private:
    ~KTXCodeIMG() override = default;
};

int KTXCodeIMG::run(IKTTranscodeEventSink*, IKTStream* output) {
    close();
    const unsigned flags = target_.crop > 0 ? unsigned(KTIMG_FLAG_CROP) : 0u;
    if (image_) {
        // One axis above its target is enough to scale; an image within the target on both axes is
        // encoded as it is, not enlarged.
        if (target_.width < image_->getWidth() || target_.height < image_->getHeight()) {
            KTImg* scaled = nullptr;
            const int rc =
                KTImg__scale(&scaled, image_.get(), target_.width, target_.height, flags);
            if (rc != 0) return rc;
            // Only this scaler moves to the new image; another one sharing the old image keeps its
            // reference.
            image_.reset(scaled);
        }
    } else {
        if (!source_) return ZR_EBADSTATE;
        const int rc =
            KTImg__decode(image_.put(), source_.get(), target_.width, target_.height, flags);
        if (rc != 0) return rc;
    }
    KTMemStream* jpeg = nullptr;
    int rc = KTMemStream__new(&jpeg, nullptr, 32768, 0x70003);
    if (rc != 0) return rc;
    rc = KTImg__encodeJPEG(image_.get(), jpeg, KTXCODEIMG_QUALITY);
    if (rc != 0) {
        // keepResult has not taken the stream yet, so this path must release it.
        jpeg->dnref();
        return rc;
    }
    return keepResult(jpeg, image_->getWidth(), image_->getHeight(), output);
}

}  // namespace

int KTXCodeImage__parseTarget(const char* dstOptions, const char* tag, KTXCodeImageTarget* out) {
    if (!dstOptions || !out) return ZR_EINVAL;
    KTXCodeImageTarget t;
    bool jpeg = false;
    // The list is a row of NUL-terminated texts, as in
    // "mimetype=image/jpeg\0width=160\0height=120\0\0", and the empty text at its end stops the
    // loop. A repeated option overrides the earlier one.
    for (const char* option = dstOptions; *option; option += strlen(option) + 1) {
        bool ok = true;
        if (strncmp(option, "mimetype=", 9) == 0) {
            ok = jpeg = isJpegType(option + 9);
        } else if (strncmp(option, "width=", 6) == 0) {
            ok = parseDecimal(option + 6, 1, &t.width);
        } else if (strncmp(option, "height=", 7) == 0) {
            ok = parseDecimal(option + 7, 1, &t.height);
        } else if (strncmp(option, "crop=", 5) == 0) {
            ok = parseDecimal(option + 5, 0, &t.crop);
        } else {
            zrlog__print(tag, ZRLOG_VERBOSE4, "Unsupported destination format element: '%s'\n",
                         option);
            return ZR_EINVAL;
        }
        if (!ok) return ZR_EINVAL;
    }
    // Width and height start at -1, so an option that was left out fails here; crop may stay at
    // -1, which run treats as no crop.
    if (!jpeg || t.width < 1 || t.height < 1) return ZR_EINVAL;
    *out = t;
    return 0;
}

KTXCodeImageBase::~KTXCodeImageBase() {
    if (result_) result_->dnref();
}

int KTXCodeImageBase::getifc(unsigned iid, void** out) {
    if (iid == KTTYPE_IID_IKTTRANSCODE) return KTObj__answer(static_cast<IKTTranscode*>(this), out);
    if (iid == KTTYPE_IID_IKTTRANSCODEIMPL)
        return KTObj__answer(static_cast<IKTTranscodeImpl*>(this), out);
    zrlog__print(tag_, ZRLOG_WARNING, "%s(): Unsupported IID: %d\n",
                 (std::string(className_) + "::getifc").c_str(), int(iid));
    return ZR_ENOENT;
}

int KTXCodeImageBase::read(void* buf, int len) {
    // result_ is also null after a run that wrote to an output, so read has nothing to give then
    // either.
    if (!result_) return noResult();
    return result_->read(buf, len);
}

int KTXCodeImageBase::write(const void*, int) {
    zrlog__print(tag_, ZRLOG_WARNING, "%s unsupported!\n",
                 (std::string(className_) + "::write").c_str());
    return ZR_EUNSPEC;
}

int64_t KTXCodeImageBase::seek(int64_t, int) {
    zrlog__print(tag_, ZRLOG_WARNING, "%s unsupported!\n",
                 (std::string(className_) + "::seek").c_str());
    return ZR_EUNSPEC;
}

int KTXCodeImageBase::sync() {
    zrlog__print(tag_, ZRLOG_WARNING, "%s unsupported!\n",
                 (std::string(className_) + "::sync").c_str());
    // Answers success despite the warning, unlike write and seek.
    return 0;
}

int KTXCodeImageBase::close() {
    // The source, the target and the decoded image stay, so another run can follow.
    if (result_) result_->dnref();
    result_ = nullptr;
    finalSize_ = finalWidth_ = finalHeight_ = 0;
    return 0;
}

int64_t KTXCodeImageBase::sendTo(IKTStream* dst, int64_t size) {
    return KTStream__genericSendTo(this, dst, size);
}

int KTXCodeImageBase::getProperty(const char* name, char* buffer, int length) {
    if (!name) return ZR_EINVAL;
    if (strcmp(name, "mimetype") == 0) return KTStr__copyOut(buffer, length, "image/jpeg", -1);
    const struct {
        const char* name;
        int value;
        const char* missing;
    } finals[] = {{"width", finalWidth_, "Final width not yet available"},
                  {"height", finalHeight_, "Final height not yet available"},
                  {"size", finalSize_, "Final size not yet available"}};
    for (const auto& f : finals) {
        if (strcmp(name, f.name) != 0) continue;
        // The values are 0 before a run and after close; a run that wrote to an output sets them
        // too.
        if (f.value < 1) {
            zrlog__print(tag_, ZRLOG_WARNING, "%s\n", f.missing);
            return ZR_EAGAIN;
        }
        return KTStr__formatInt(buffer, length, f.value);
    }
    return ZR_ENOENT;
}

int KTXCodeImageBase::keepResult(KTMemStream* jpeg, int width, int height, IKTStream* output) {
    void* bytes = nullptr;
    int size = 0;
    jpeg->getBuffer(&bytes, &size);
    // Set before the copy, so the values stand even when sending to `output` fails.
    finalWidth_ = width;
    finalHeight_ = height;
    finalSize_ = size;
    if (!output) {
        // Nothing is released here, so a run has to call close before it gets this far.
        result_ = jpeg;
        return 0;
    }
    const int64_t sent = jpeg->sendTo(output, -1);
    jpeg->dnref();
    return sent < 0 ? int(sent) : 0;
}

int kttranscode_img__factory(IKTTranscode** out, IKTTranscodeImpl* previous,
                             const KTTranscodeRequest* request, IKTStream* source) {
    if (!out || !request || !source) return ZR_EINVAL;
    *out = nullptr;
    KTXCodeIMG* earlier = previous && previous->getFactory() == kttranscode_img__factory
                              ? static_cast<KTXCodeIMG*>(previous)
                              : nullptr;
    KTXCodeImageTarget target;
    if (!isJpegType(request->srcMimeType) ||
        KTXCodeImage__parseTarget(request->dstOptions, kTag, &target) != 0)
        return ZR_EINVAL;
    auto* made = new (std::nothrow) KTXCodeIMG();
    if (!made) return ZR_ENOMEM;
    // The image is shared as the earlier scaler's last run left it, perhaps already scaled down.
    // source_ then stays null and the new scaler works from that image alone; otherwise it holds
    // the source and decodes in run.
    if (earlier && earlier->image_ && earlier->origin_ == source) {
        made->image_ = earlier->image_;
    } else {
        made->source_ = KTRef<IKTStream>::retain(source);
    }
    // Set on both paths, so a scaler that shares an image can pass it on in turn; the pointer is
    // only compared.
    made->origin_ = source;
    made->close();
    made->setTarget(target);
    *out = made;
    return 0;
}

int kttranscode_img__init() {
    return kttranscode__registerTranscode(kttranscode_img__factory);
}
