// What the live stream and the transcoder read from a child or a request before doing arithmetic
// with it, over any bytes: the probe's JSON description, each line as ffmpeg's description
// (its "Duration:" clock, its bit rate and picture size), the clock alone, and each line as a
// sub-resource name.
#include <cstdint>
#include <string>

#include "media/ktmediaprog.h"
#include "media/kttranscode_ffmpeg.h"
#include "media/ktvfs_fsdbmeta_hls.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    KTVFSFSDBVideoInfo info;
    ktvfs_fsdbmeta_hls__readProbe(text.data(), text.size(), &info);
    if (info.duration >= 0) ktvfs_fsdbmeta_hls__writeSegmentPlaylist(info.duration, "lb");
    KTXCodeFFMPEG_source source;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        KTXCodeFFMPEG__parseFormatLine(line.c_str(), &source);
        int seconds = 0;
        KTMediaProg__parseClock(line.c_str(), &seconds);
        KTLiveName name;
        if (ktvfs_fsdbmeta_hls__parseName(line.c_str(), &name) == 0 &&
            name.kind == KTLIVE_SEGMENT && name.offset + name.length < 0)
            __builtin_trap();  // bounded names never overflow their sum
        start = end + 1;
    }
    return 0;
}
