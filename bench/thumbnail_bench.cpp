// Thumbnails of photos through the engine's typed open of kind 2 (the registry, the JPEG scaler,
// the codec's reduced decoding): bench/thumbnail_vs_vips.sh runs it beside vipsthumbnail.
// Usage: thumbnail_bench OUT_DIR PHOTO... ; prints "thumbnails N ms M" on stdout.
#include <chrono>
#include <cstdio>
#include <string>

#include "core/ktfilestream.h"
#include "media/kttranscode_gd.h"
#include "media/kttranscode_img.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s OUT_DIR PHOTO...\n", argv[0]);
        return 2;
    }
    kttranscode_img__init();
    kttranscode_gd__init();
    kttranscode__installTypedOpen(nullptr);
    const auto start = std::chrono::steady_clock::now();
    int made = 0;
    for (int i = 2; i < argc; ++i) {
        KTRef<IKTStream> thumb;
        if (KTFile__openStream(thumb.put(), argv[i], 2, KTSTREAM_O_READ) != 0) {
            fprintf(stderr, "failed: %s\n", argv[i]);
            continue;
        }
        const std::string out = std::string(argv[1]) + "/tn" + std::to_string(i) + ".jpg";
        KTRef<IKTStream> file;
        if (KTFile__openStream(file.put(), out.c_str(), 0,
                               KTSTREAM_O_WRITE | KTSTREAM_O_CREATE | KTSTREAM_O_TRUNCATE) == 0) {
            thumb->sendTo(file.get(), -1);
            file->close();
            ++made;
        }
        thumb->close();
    }
    printf("thumbnails %d ms %lld\n", made,
           (long long)std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now() - start)
               .count());
    return made == argc - 2 ? 0 : 1;
}
