// tssegment: cuts one time window out of an MPEG-TS stream fed to it 188-byte packet by packet,
//   for the segmenter program qbvseg.
// Threads: one object is fed by one thread.
// Ownership: the caller owns the packets it feeds; the sink is borrowed for the object's life.
// Errors: feed answers Continue, Done (the window is complete: feed no more) or Failed with a
//   text in error(); finish answers the same for the end of the input. A program map table
//   whose lengths pass its section (or the section its packet) is skipped whole, told to the
//   warning sink (the first kMaxTableWarnings of them).
// Why the window is cut on keyframes of one reference stream (the first video, else the first
//   audio): a segment must start with a picture a decoder can show. Its bounds are the first
//   keyframe at or after the asked start and the first one at or after the asked end, so the
//   segments of consecutive windows meet without gap or overlap; every other stream keeps exactly
//   its whole PES packets whose PTS lies between those two keyframes (the first window takes
//   everything before its end), whatever their order in the file. PAT and PMT open each segment,
//   and continuity counters are renumbered so that the dropped packets leave no gap in them.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tsseg {

enum { kPacketSize = 188 };

struct Window {
    int64_t startSeconds = 0;   // asked start from the first PTS of the reference stream
    int64_t lengthSeconds = 0;  // 0: up to the end of the input
    bool audioOnly = false;     // keep only audio streams (the PMT is rewritten to list only them)
};

enum class Step { Continue, Done, Failed };

class Segmenter {
  public:
    // The sink receives output packets (each kPacketSize bytes); false stops the work (Failed).
    // warn (may be empty) receives the text of each of the first kMaxTableWarnings skipped
    // tables.
    Segmenter(const Window& window, std::function<bool(const uint8_t*)> sink,
              std::function<void(const char*)> warn = {});
    enum { kMaxTableWarnings = 10 };

    Step feed(const uint8_t* packet);
    // The input has ended (a trailing partial packet is the caller's to drop).
    Step finish();
    const std::string& error() const { return error_; }

  private:
    struct Stream {
        uint8_t type = 0;
        bool audio = false;
        bool video = false;
        bool keep = false;     // whole PES packets of it may go out
        bool sending = false;  // the current PES goes out
        bool ended = false;    // a PES at or past the window's end has begun
        int64_t pesPts = -1;   // unwrapped PTS of the current PES, -1 when it has none
    };
    struct Held {
        uint16_t pid;
        int64_t pts;
        uint8_t bytes[kPacketSize];
    };

    Step fail(const std::string& text);
    void readPat(const uint8_t* packet);
    void readPmt(const uint8_t* packet);
    void skipTable(const char* why);
    bool isKeyframe(const Stream& s, const uint8_t* packet) const;
    int64_t unwrap(int64_t pts) const;
    bool emit(const uint8_t* packet);
    bool emitTables();
    Step onReference(Stream& s, const uint8_t* packet, bool unitStart, int64_t pts);
    Step onOther(uint16_t pid, Stream& s, const uint8_t* packet, bool unitStart, int64_t pts);

    Window window_;
    std::function<bool(const uint8_t*)> sink_;
    std::function<void(const char*)> warn_;
    int skippedTables_ = 0;
    std::string error_;
    bool sawSync_ = false;
    int pmtPid_ = -1;
    std::vector<uint8_t> pat_, pmt_;  // the latest tables as they go out (PMT rewritten for audio)
    std::map<uint16_t, Stream> streams_;
    int referencePid_ = -1;
    int64_t base_ = -1;                    // first PTS of the reference stream
    int64_t cutStart_ = -1, cutEnd_ = -1;  // keyframe PTS bounds, unwrapped; -1 not yet seen
    bool started_ = false, stopping_ = false;
    std::deque<Held> held_;                 // PES of other streams seen before the first keyframe
    std::map<uint16_t, uint8_t> counters_;  // next continuity counter per output PID
};

}  // namespace tsseg
