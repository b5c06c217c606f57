// The image codec's bounded decode (JPEG or PNG, EXIF orientation, ICC profile, scaling to a
// cropped thumbnail) over arbitrary bytes: any answer but a crash, a hang or a leak is fine.
#include <cstddef>
#include <cstdint>

#include "core/ktstream.h"
#include "media/ktimg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    KTRef<KTMemStream> stream;
    if (KTMemStream__new(stream.put(), const_cast<uint8_t*>(data), int(size), KTMEMSTREAM_READ) !=
        0)
        return 0;
    KTRef<KTImg> image;
    if (KTImg__decode(image.put(), stream.get(), 160, 160, KTIMG_FLAG_CROP | KTIMG_FLAG_ICC) == 0) {
        KTRef<KTMemStream> out;
        if (KTMemStream__new(out.put(), nullptr, 4096, 0x70003) == 0)
            KTImg__encodeJPEG(image.get(), out.get(), 85);
    }
    return 0;
}
