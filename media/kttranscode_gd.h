// kttranscode_gd: the image-library scaler KTXCodeGD: JPEG, PNG or GIF in, JPEG out, on libgd.
//   It takes what the JPEG scaler leaves: "image/jpg", PNG and GIF photos.
// Threads: as the JPEG scaler (kttranscode_img.h); the resample switch is one atomic word any
//   thread may set.
// Ownership: the factory hands out one reference (or one more on a reused earlier scaler); the
//   scaler holds its source stream and its image until it goes.
// Errors: the factory answers -6 (ZR_EINVAL) for a request it cannot serve; run answers -15
//   (ZR_EFAULT) for a source the library cannot read, -12 (ZR_ENOSPC) for a PNG or GIF whose
//   header names more than KTIMG_MAX_PIXELS, the codec's code for a JPEG; read before a run -1.
// Why JPEG goes through the node's codec here too: libgd has no reduced-size JPEG load, and a
//   12-megapixel photo decoded whole for a 160-pixel result costs eight times the memory.
#pragma once

#include "vfs/xcode/kttranscode.h"

// The image-library scaler's factory: "image/jpeg", "image/pjpeg", "image/jpg" with JPEG magic,
// "image/png" with the PNG signature, "image/gif" beginning "GIF".
int kttranscode_gd__factory(IKTTranscode** out, IKTTranscodeImpl* previous,
                            const KTTranscodeRequest* request, IKTStream* source);
// Registers the factory (after the JPEG scaler's). The registry's code.
int kttranscode_gd__init();
// Applies the setting "gd_resample": a text beginning "0", "f" or "F" switches copies to plain
// resizing; anything else, and null (absent), keeps resampling.
void kttranscode_gd__applyResample(const char* gdResample);
