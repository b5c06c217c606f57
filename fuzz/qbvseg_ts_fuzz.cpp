// The segmenter's MPEG-TS reader over any bytes: the first two bytes choose the window (its
// start and length in seconds, audio only or not), the rest is fed as 188-byte packets, each
// with the sync byte set so that the tables and the PES headers behind it are reached, as the
// program feeds them, then the end of the input.
#include <cstdint>
#include <cstring>

#include "tools/qbvseg/tssegment.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    tsseg::Window window;
    window.startSeconds = data[0] & 0x0F;
    window.lengthSeconds = data[0] >> 4;
    window.audioOnly = (data[1] & 1) != 0;
    size_t out = 0;
    tsseg::Segmenter segmenter(
        window,
        [&](const uint8_t* packet) {
            out += packet[0] == 0x47 ? tsseg::kPacketSize : 0;
            return true;
        },
        [](const char*) {});
    data += 2;
    size -= 2;
    tsseg::Step step = tsseg::Step::Continue;
    uint8_t packet[tsseg::kPacketSize];
    for (; step == tsseg::Step::Continue && size >= tsseg::kPacketSize;
         data += tsseg::kPacketSize, size -= tsseg::kPacketSize) {
        std::memcpy(packet, data, sizeof packet);
        packet[0] = 0x47;
        step = segmenter.feed(packet);
    }
    if (step == tsseg::Step::Continue) segmenter.finish();
    return 0;
}
