// The transcoder registry: a fixed table of factories asked in registration order.
#include "vfs/xcode/kttranscode.h"

#include <cstring>

#include "runtime/zrlog.h"
#include "runtime/zrwin32.h"

namespace {

// Filled on the engine thread before any search; read-only afterwards.
kttranscode_factory_t gFactories[KTTRANSCODE_MAX_FACTORIES];

}  // namespace

int kttranscode__registerTranscode(kttranscode_factory_t factory) {
    if (!factory) return ZR_EINVAL;
    for (kttranscode_factory_t& slot : gFactories) {
        if (!slot) {
            slot = factory;
            return 0;
        }
    }
    zrlog__print("XCODE", ZRLOG_WARNING, "No room for another transcoder factory\n");
    return ZR_ENOSPC;
}

int kttranscode__findTranscode(IKTTranscode** out, IKTTranscode* previous, const char* srcOptions,
                               const char* dstOptions, IKTStream* source, const char* workFolder) {
    if (!out || !source || !srcOptions || !dstOptions) return ZR_EINVAL;
    zrlog__print("XCODE", ZRLOG_INFO, "FIND TRANSCODE...\n");

    const int64_t offset = source->seek(0, KTSTREAM_SEEK_CUR);
    if (offset < 0) {
        zrlog__print("XCODE", ZRLOG_WARNING,
                     "Failed to get current stream byte offset, ignoring: %lld\n",
                     (long long)offset);
    } else if (offset > 0) {
        source->seek(0, KTSTREAM_SEEK_SET);
    }

    uint8_t hint[KTTRANSCODE_HINT_MAX];
    int hintLength = 0;
    while (hintLength < KTTRANSCODE_HINT_MAX) {
        const int n = source->read(hint + hintLength, KTTRANSCODE_HINT_MAX - hintLength);
        if (n <= 0) {
            if (n < 0 && hintLength == 0) {
                zrlog__print("XCODE", ZRLOG_ERROR, "Failed to read from source stream: %d\n", n);
            }
            break;
        }
        hintLength += n;
    }
    if (hintLength > 0) zrlog__hexdump("XCODE", ZRLOG_VERBOSE, hint, size_t(hintLength), "  HINT ");

    KTTranscodeRequest request{};
    request.srcOptions = srcOptions;
    request.dstOptions = dstOptions;
    request.hint = hintLength > 0 ? hint : nullptr;
    request.hintLength = hintLength;
    request.workFolder = workFolder;
    for (const char* option = srcOptions; *option; option += strlen(option) + 1) {
        zrlog__print("XCODE", ZRLOG_VERBOSE4, "SRC FORMAT OPTION: %s\n", option);
        if (strncmp(option, "url=", 4) == 0 && !request.srcMimeType) {
            request.srcMimeType = zrmime__typeForPath(option + 4);
        } else if (strncmp(option, "mimetype=", 9) == 0) {
            request.srcMimeType = option + 9;
        }
    }
    for (const char* option = dstOptions; *option; option += strlen(option) + 1)
        zrlog__print("XCODE", ZRLOG_VERBOSE4, "DEST FORMAT OPTION: %s\n", option);

    IKTTranscodeImpl* previousImpl = nullptr;
    if (previous) {
        void* face = nullptr;
        if (previous->getifc(KTTYPE_IID_IKTTRANSCODEIMPL, &face) == 0)
            previousImpl = static_cast<IKTTranscodeImpl*>(face);
    }
    int rc = ZR_ENOENT;
    for (kttranscode_factory_t factory : gFactories) {
        if (!factory) continue;
        IKTTranscode* found = nullptr;
        if (factory(&found, previousImpl, &request, source) == 0 && found) {
            zrlog__print("XCODE", ZRLOG_VERBOSE, "  FOUND TRANSCODER\n");
            *out = found;
            rc = 0;
            break;
        }
    }
    if (rc != 0) zrlog__print("XCODE", ZRLOG_INFO, "  NO TRANSCODER FOUND\n");

    if (offset >= 0) {
        zrlog__print("XCODE", ZRLOG_VERBOSE, "Restoring stream byte offset to %lld\n",
                     (long long)offset);
        source->seek(offset, KTSTREAM_SEEK_SET);
    }
    if (previousImpl) previousImpl->dnref();
    return rc;
}
