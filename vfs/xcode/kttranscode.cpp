// The transcoder registry: a fixed table of factories asked in registration order.
#include "vfs/xcode/kttranscode.h"

#include <cstring>
#include <mutex>
#include <string>

#include "core/ktfilestream.h"
#include "runtime/zrerror.h"
#include "runtime/zrlog.h"
#include "runtime/zrwin32.h"

namespace {

// Filled on the engine thread before any search; read-only afterwards.
kttranscode_factory_t gFactories[KTTRANSCODE_MAX_FACTORIES];

std::mutex gQualityLock;
std::string gVideoQuality = "low";  // guarded by gQualityLock

// An option list of the items in order: each NUL-terminated, the list ended by an empty item.
// Items that would pass `limit` bytes (both final NULs included) are cut to fit.
std::string optionList(std::initializer_list<std::string> items, size_t limit) {
    std::string list;
    for (const std::string& item : items) {
        // Two bytes stay reserved, one for the item's own NUL and one for the NUL that ends the
        // list. With a limit of 256 a long first item keeps 254 characters, the list then holds
        // 255 bytes, the next pass stops here and the closing NUL makes 256. Stopping at equality
        // matters too: with no room left an item would be cut to nothing, and an empty item reads
        // as the end of the list.
        if (list.size() + 2 >= limit) break;
        list.append(item, 0, limit - 2 - list.size());
        list.push_back('\0');
    }
    list.push_back('\0');
    return list;
}

}  // namespace

int kttranscode__registerTranscode(kttranscode_factory_t factory) {
    if (!factory) return ZR_EINVAL;
    // Slots fill from the front and are never cleared, so table order is registration order. A
    // factory registered twice takes two slots.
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
    // A stream that cannot tell its position is still searched: the hint is read from wherever it
    // stands, and nothing is restored at the end.
    if (offset < 0) {
        zrlog__print("XCODE", ZRLOG_WARNING,
                     "Failed to get current stream byte offset, ignoring: %lld\n",
                     (long long)offset);
    } else if (offset > 0) {
        source->seek(0, KTSTREAM_SEEK_SET);
    }

    uint8_t hint[KTTRANSCODE_HINT_MAX];
    int hintLength = 0;
    // A read may give fewer bytes than asked, so reading goes on until the hint is full or the
    // stream ends. An error after some bytes keeps what has arrived; an error on the first read
    // leaves the hint null.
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
    // Each step skips one text and its NUL; the empty text ends the walk. The type taken from
    // "mimetype=" points into srcOptions, so it lives only as long as the caller's list.
    for (const char* option = srcOptions; *option; option += strlen(option) + 1) {
        zrlog__print("XCODE", ZRLOG_VERBOSE4, "SRC FORMAT OPTION: %s\n", option);
        // The extension counts only while no type is known, whereas "mimetype=" overwrites, so it
        // wins in either order.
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
        // A successful getifc yields a reference, which is dropped after the search. A previous
        // transcoder without this face is treated as none.
        if (previous->getifc(KTTYPE_IID_IKTTRANSCODEIMPL, &face) == 0)
            previousImpl = static_cast<IKTTranscodeImpl*>(face);
    }
    int rc = ZR_ENOENT;
    for (kttranscode_factory_t factory : gFactories) {
        if (!factory) continue;
        IKTTranscode* found = nullptr;
        // Acceptance needs both a 0 and a transcoder; any other answer moves on to the next
        // factory and its code is dropped. The source is not rewound between factories, so one
        // that reads it has to seek first.
        if (factory(&found, previousImpl, &request, source) == 0 && found) {
            zrlog__print("XCODE", ZRLOG_VERBOSE, "  FOUND TRANSCODER\n");
            *out = found;
            rc = 0;
            break;
        }
    }
    if (rc != 0) zrlog__print("XCODE", ZRLOG_INFO, "  NO TRANSCODER FOUND\n");

    // This applies to offset 0 as well, since reading the hint moved the stream.
    if (offset >= 0) {
        zrlog__print("XCODE", ZRLOG_VERBOSE, "Restoring stream byte offset to %lld\n",
                     (long long)offset);
        source->seek(offset, KTSTREAM_SEEK_SET);
    }
    if (previousImpl) previousImpl->dnref();
    return rc;
}

int kttranscode__openStream(IKTStream** out, const char* path, int kind, unsigned flags,
                            const char* displayName) {
    if (!out) return ZR_EINVAL;
    *out = nullptr;
    const char* name = displayName ? displayName : "";
    if (kind < 0 || kind > 3) {
        zrlog__print("XCODE", ZRLOG_WARNING, "Unsupported stream type: %d\n", kind);
        return ZR_EUNSPEC;
    }
    KTRef<IKTStream> file;
    int rc = KTStreamWin32__open(file.put(), path, flags);
    if (rc < 0) {
        if (kind == 0) {
            zrlog__print("XCODE", ZRLOG_ERROR, "  -- Failed to open file '%s' @ '%s'\n", name,
                         path ? path : "");
        } else {
            zrlog__print("XCODE", ZRLOG_ERROR, "  -- Failed to open file '%s'\n", name);
        }
        return rc;
    }
    if (kind == 0) {
        *out = file.release();
        return 0;
    }
    const char* type = zrmime__typeForPath(path);
    const std::string src = optionList(
        {std::string("url=") + path, std::string("mimetype=") + type}, KTTRANSCODE_SRC_OPTIONS_MAX);
    std::string dst;
    if (kind == 1) {
        dst = optionList({"mimetype=image/jpeg", "width=640", "height=480"}, 256);
    } else if (kind == 2) {
        dst = optionList({"mimetype=image/jpeg", "width=160", "height=160", "crop=1"}, 256);
    } else {
        // The lock covers only the building of dst, which copies the quality; the search below
        // runs without it.
        std::lock_guard<std::mutex> hold(gQualityLock);
        // The cut at 172 keeps the list within its limit: 19 bytes for the type, up to 181 for the
        // quality and the closing NUL make 201 of 256.
        dst = optionList({"mimetype=video/mp4", "quality=" + gVideoQuality.substr(0, 172)}, 256);
    }
    KTRef<IKTTranscode> transcoder;
    rc = kttranscode__findTranscode(transcoder.put(), nullptr, src.data(), dst.data(), file.get(),
                                    nullptr);
    file.reset();  // the transcoder holds its own
    if (rc != 0) return rc;
    if (kind != 3) {
        // Without a sink or an output the result is read back from the transcoder itself. If the
        // run fails, the reference is dropped on return and *out stays null.
        rc = transcoder->run(nullptr, nullptr);
        if (rc != 0) {
            zrlog__print("XCODE", ZRLOG_WARNING, "  -- Failed to transcode file '%s'\n", name);
            return rc;
        }
    }
    *out = transcoder.release();
    return 0;
}

void kttranscode__installTypedOpen(const char* videoQuality) {
    {
        std::lock_guard<std::mutex> hold(gQualityLock);
        // The text is copied, so the caller's string may go away afterwards. The quality is set
        // before the hook is installed, so the first typed open already sees it.
        gVideoQuality = videoQuality && *videoQuality ? videoQuality : "low";
    }
    KTFile__setTypedOpen(kttranscode__openStream);
}
