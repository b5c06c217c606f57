// The segmenter's packet state machine (see tssegment.h).
#include "tssegment.h"

#include <cstring>

namespace tsseg {

namespace {

// PTS values count a 90 kHz clock, so the window's whole seconds are multiplied by this before any
// comparison.
constexpr int64_t kTicksPerSecond = 90000;
// A PTS has 33 bits and wraps after about 26.5 hours; unwrap() turns it into a signed distance
// from base_.
constexpr int64_t kPtsModulo = int64_t(1) << 33;
// Past the window's end every other stream must begin a PES at or after the cut; one that never
// does (it ended early) is given up once the reference stream is this far past the cut.
constexpr int64_t kTailTicks = 5 * kTicksPerSecond;
// Packets of other streams held back until the first keyframe (about 9 MB): a bound against a
// stream whose reference never shows a keyframe.
constexpr size_t kMaxHeld = 50000;
// Used negated as well, as the open lower bound; unlike INT64_MIN, this value can be negated
// without overflow.
constexpr int64_t kNoBound = INT64_MAX;

// A type in neither this list nor isAudioType() gets keep == false in readPmt(), and feed() then
// drops its packets.
bool isVideoType(uint8_t t) {
    return t == 0x01 || t == 0x02 || t == 0x10 || t == 0x1B || t == 0x24 || t == 0x42 || t == 0xEA;
}
bool isAudioType(uint8_t t) {
    return t == 0x03 || t == 0x04 || t == 0x0F || t == 0x11 || t == 0x81 || t == 0x82 || t == 0x87;
}

// The CRC that ends a PSI section: most significant bit first, starting from all ones, with no
// final inversion. zlib's crc32 works bit-reflected and gives other values.
uint32_t crc32Mpeg(const uint8_t* data, size_t n) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        crc ^= uint32_t(data[i]) << 24;
        for (int b = 0; b < 8; ++b) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

// Offset of the payload in the packet, or -1 when it has none (or a bad adaptation length).
int payloadOffset(const uint8_t* p) {
    // Bit 0 says a payload is present, bit 1 an adaptation field, whose length byte p[4] does not
    // count itself. With both bits set and p[4] = 7 the payload starts at 4 + 1 + 7 = 12; with
    // p[4] = 183 it would start at 188, outside the packet, so the answer is -1.
    const int control = (p[3] >> 4) & 3;
    if (!(control & 1)) return -1;
    int offset = 4;
    if (control & 2) offset += 1 + p[4];
    return offset < kPacketSize ? offset : -1;
}

// The PTS of a PES header that begins at the payload, or -1.
int64_t pesPts(const uint8_t* p, int offset) {
    const uint8_t* b = p + offset;
    // The 14 bytes are the nine fixed header bytes plus the five of the PTS, so no read below
    // leaves the packet.
    if (offset + 14 > kPacketSize || b[0] != 0 || b[1] != 0 || b[2] != 1) return -1;
    if (!(b[7] & 0x80)) return -1;
    // The 33 bits lie in groups of 3, 15 and 15, each followed by a marker bit that the masks and
    // the last shift drop.
    return (int64_t(b[9] & 0x0E) << 29) | (int64_t(b[10]) << 22) | (int64_t(b[11] & 0xFE) << 14) |
           (int64_t(b[12]) << 7) | (int64_t(b[13]) >> 1);
}

// The section of a table that starts in this packet, with its length; null when it does not fit.
const uint8_t* sectionStart(const uint8_t* p, int* length) {
    const int offset = payloadOffset(p);
    if (offset < 0 || !(p[1] & 0x40)) return nullptr;
    // The byte at the payload's start counts the bytes to skip before the section. With a bare
    // 4-byte header and a count of 0 the section starts at 5, which leaves room for at most 183
    // bytes.
    const int start = offset + 1 + p[offset];
    if (start + 3 > kPacketSize) return nullptr;
    const uint8_t* s = p + start;
    *length = 3 + (((s[1] & 0x0F) << 8) | s[2]);
    return start + *length <= kPacketSize ? s : nullptr;
}

}  // namespace

Segmenter::Segmenter(const Window& window, std::function<bool(const uint8_t*)> sink,
                     std::function<void(const char*)> warn)
    : window_(window), sink_(std::move(sink)), warn_(std::move(warn)) {}

Step Segmenter::fail(const std::string& text) {
    error_ = text;
    return Step::Failed;
}

void Segmenter::readPat(const uint8_t* packet) {
    int length = 0;
    const uint8_t* s = sectionStart(packet, &length);
    if (!s || s[0] != 0x00 || length < 12) return;
    // Entries of four bytes run from the 8-byte header to the CRC. A 16-byte section holds one: i
    // = 8 passes (12 <= 12), i = 12 does not. The first entry with a nonzero program number wins.
    for (int i = 8; i + 4 <= length - 4; i += 4) {
        const int program = (s[i] << 8) | s[i + 1];
        if (program == 0) continue;  // the network table
        pmtPid_ = ((s[i + 2] & 0x1F) << 8) | s[i + 3];
        pat_.assign(packet, packet + kPacketSize);
        return;
    }
}

void Segmenter::skipTable(const char* why) {
    ++skippedTables_;
    if (warn_ && skippedTables_ <= kMaxTableWarnings) warn_(why);
}

void Segmenter::readPmt(const uint8_t* packet) {
    int length = 0;
    const uint8_t* s = sectionStart(packet, &length);
    if (!s || s[0] != 0x02) return;
    // 16 bytes are the 12 fixed ones plus the CRC, so s[10] and s[11] can be read below.
    if (length < 16) return skipTable("skipped a program map table shorter than its header");
    // Every length inside the section is bounded by the section, itself bounded by the packet
    // (sectionStart): the program descriptors and each stream entry with its descriptors must end
    // before the CRC.
    const int infoLength = ((s[10] & 0x0F) << 8) | s[11];
    if (12 + infoLength > length - 4)
        return skipTable("skipped a program map table whose descriptors pass its end");
    std::vector<uint8_t> kept(s, s + 12 + infoLength);  // header and program descriptors
    // Collected apart from streams_, so that a table found broken halfway through leaves the known
    // streams and pmt_ as they were.
    std::vector<std::pair<uint16_t, uint8_t>> entries;  // pid and stream type
    for (int i = 12 + infoLength; i < length - 4;) {
        if (i + 5 > length - 4)
            return skipTable("skipped a program map table with a cut stream entry");
        const uint8_t type = s[i];
        const uint16_t pid = uint16_t(((s[i + 1] & 0x1F) << 8) | s[i + 2]);
        const int entryLength = 5 + (((s[i + 3] & 0x0F) << 8) | s[i + 4]);
        if (i + entryLength > length - 4)
            return skipTable("skipped a program map table whose stream entry passes its end");
        entries.emplace_back(pid, type);
        if (!window_.audioOnly || isAudioType(type))
            kept.insert(kept.end(), s + i, s + i + entryLength);
        i += entryLength;
    }
    // Whole: its streams are taken.
    for (const auto& [pid, type] : entries) {
        // Tables repeat throughout a stream; a PID already known keeps its entry, because sending,
        // ended and pesPts describe a PES in progress.
        if (streams_.count(pid)) continue;
        Stream& stream = streams_[pid];
        stream.type = type;
        stream.audio = isAudioType(type);
        stream.video = isVideoType(type);
        stream.keep = window_.audioOnly ? stream.audio : (stream.audio || stream.video);
    }
    // Chosen once and then kept, since base_ and both cuts are measured on this stream. The map is
    // ordered by PID, so the lowest video PID wins, else the lowest audio PID.
    if (referencePid_ < 0) {
        for (const auto& [pid, stream] : streams_)
            if (stream.video && !window_.audioOnly) {
                referencePid_ = pid;
                break;
            }
        for (const auto& [pid, stream] : streams_)
            if (referencePid_ < 0 && stream.audio) referencePid_ = pid;
    }
    if (!window_.audioOnly) {
        pmt_.assign(packet, packet + kPacketSize);
        return;
    }
    // Only the audio streams stay listed, and no stream carries the clock any more.
    kept[8] = 0xFF;
    // Together with kept[8] this sets the clock PID to 0x1FFF, the value for "none".
    kept[9] = 0xFF;
    // The length field counts what follows its own three-byte start, CRC included. One audio entry
    // without descriptors gives 12 + 5 = 17 bytes kept, a length of 18 and a section of 21 bytes.
    // It must be set before the CRC is computed over it.
    const int sectionLength = int(kept.size()) + 4 - 3;
    kept[1] = uint8_t((kept[1] & 0xF0) | ((sectionLength >> 8) & 0x0F));
    kept[2] = uint8_t(sectionLength & 0xFF);
    const uint32_t crc = crc32Mpeg(kept.data(), kept.size());
    for (int shift = 24; shift >= 0; shift -= 8) kept.push_back(uint8_t(crc >> shift));
    if (5 + kept.size() > size_t(kPacketSize))  // cannot happen: the section fits its packet
        return skipTable("skipped a program map table too long to rewrite");
    // The 0xFF fill is the stuffing that follows a section. The copied header keeps the PID and
    // the unit-start flag; emit() sets the counter.
    pmt_.assign(kPacketSize, 0xFF);
    std::memcpy(pmt_.data(), packet, 4);
    pmt_[3] = uint8_t((pmt_[3] & 0x0F) | 0x10);  // payload only
    pmt_[4] = 0;                                 // pointer field
    std::memcpy(pmt_.data() + 5, kept.data(), kept.size());
}

bool Segmenter::isKeyframe(const Stream& s, const uint8_t* packet) const {
    if (!s.video) return true;  // every audio frame starts cleanly
    // The flags byte exists only when the adaptation field is not empty, hence the test of
    // packet[4]; 0x40 is the random-access flag.
    if (((packet[3] >> 4) & 2) && packet[4] > 0 && (packet[5] & 0x40)) return true;
    if (s.type != 0x1B) return false;
    // A muxer that sets no random-access flag: a sequence parameter set or an IDR slice in the
    // first packet of the frame.
    const int offset = payloadOffset(packet);
    if (offset < 0) return false;
    // Starts behind the nine fixed PES header bytes, so the PES start code itself is not taken for
    // a NAL unit.
    for (int i = offset + 9; i + 3 < kPacketSize; ++i) {
        if (packet[i] == 0 && packet[i + 1] == 0 && packet[i + 2] == 1) {
            const int nal = packet[i + 3] & 0x1F;
            if (nal == 5 || nal == 7) return true;
        }
    }
    return false;
}

int64_t Segmenter::unwrap(int64_t pts) const {
    // With base_ = 8589934000 and pts = 500, just after a wrap, the remainder is -8589933500 and
    // becomes 1092 ticks. A PTS 3600 ticks before base_ lands in the upper half and comes back as
    // -3600.
    int64_t d = (pts - base_) % kPtsModulo;
    if (d < 0) d += kPtsModulo;
    return d >= kPtsModulo / 2 ? d - kPtsModulo : d;
}

bool Segmenter::emit(const uint8_t* packet) {
    uint8_t out[kPacketSize];
    std::memcpy(out, packet, kPacketSize);
    const uint16_t pid = uint16_t(((out[1] & 0x1F) << 8) | out[2]);
    uint8_t& next = counters_[pid];
    // The counter advances only on packets with a payload; one without repeats the last number
    // sent on its PID. After a payload packet numbered 15, next is 0 and an adaptation-only packet
    // gets 15 again.
    if ((out[3] >> 4) & 1) {
        out[3] = uint8_t((out[3] & 0xF0) | next);
        next = uint8_t((next + 1) & 0x0F);
    } else {
        out[3] = uint8_t((out[3] & 0xF0) | ((next - 1) & 0x0F));
    }
    return sink_(out);
}

bool Segmenter::emitTables() {
    return (pat_.empty() || emit(pat_.data())) && (pmt_.empty() || emit(pmt_.data()));
}

// Only a unit start with a PTS can move the cut; the packets in between just follow s.sending. For
// start 10 and length 10 with keyframes every 4 s from 0, the segment runs from 12 to 20, and the
// window starting at 20 opens on that same keyframe.
Step Segmenter::onReference(Stream& s, const uint8_t* packet, bool unitStart, int64_t pts) {
    if (unitStart && pts >= 0) {
        if (base_ < 0) base_ = pts;
        const int64_t at = unwrap(pts);
        const bool key = isKeyframe(s, packet);
        if (!started_ && key && at >= window_.startSeconds * kTicksPerSecond) {
            started_ = true;
            cutStart_ = at;
            if (!emitTables()) return fail("the output was closed");
            for (const Held& held : held_) {
                if (held.pts < 0 && window_.startSeconds > 0) continue;
                // held.pts is the raw PTS, so it is unwrapped here, once base_ is known.
                if (held.pts >= 0 && window_.startSeconds > 0 && unwrap(held.pts) < cutStart_)
                    continue;
                if (!emit(held.bytes)) return fail("the output was closed");
            }
            held_.clear();
            // Packets of a PES already under way must continue as its held part was treated, so
            // sending follows the same test as the held packets.
            for (auto& [pid, other] : streams_)
                if (int(pid) != referencePid_)
                    other.sending = window_.startSeconds == 0 ||
                                    (other.pesPts >= 0 && unwrap(other.pesPts) >= cutStart_);
            s.sending = true;
        } else if (started_ && !stopping_ && window_.lengthSeconds > 0 && key &&
                   at >= (window_.startSeconds + window_.lengthSeconds) * kTicksPerSecond) {
            cutEnd_ = at;
            stopping_ = true;
            // Cleared before the emit below, so the closing keyframe stays out and belongs to the
            // next window.
            s.sending = false;
        }
        if (stopping_) {
            bool othersEnded = true;
            for (const auto& [pid, other] : streams_)
                if (int(pid) != referencePid_ && other.keep && !other.ended) othersEnded = false;
            if (othersEnded || at >= cutEnd_ + kTailTicks) return Step::Done;
        }
    }
    if (started_ && s.sending && !emit(packet)) return fail("the output was closed");
    return Step::Continue;
}

Step Segmenter::onOther(uint16_t pid, Stream& s, const uint8_t* packet, bool unitStart,
                        int64_t pts) {
    // Continuation packets carry no PTS and use the one of their PES, both for holding and for the
    // cut.
    if (unitStart) s.pesPts = pts;
    if (!started_) {
        // When full, the oldest packet gives way, as the newest are the likeliest to lie past the
        // cut.
        if (held_.size() >= kMaxHeld) held_.pop_front();
        held_.push_back(Held{pid, s.pesPts, {}});
        std::memcpy(held_.back().bytes, packet, kPacketSize);
        return Step::Continue;
    }
    if (unitStart) {
        const int64_t at = pts >= 0 ? unwrap(pts) : -1;
        const int64_t lower = window_.startSeconds > 0 ? cutStart_ : -kNoBound;
        const int64_t upper = cutEnd_ >= 0 ? cutEnd_ : kNoBound;
        // Decided at the first packet and kept for the rest of the PES, so no PES is split. One
        // without a PTS goes out, unless its stream has already ended.
        s.sending = pts < 0 || (at >= lower && at < upper);
        if (pts >= 0 && at >= upper) s.ended = true;
    }
    if (s.sending && !s.ended && !emit(packet)) return fail("the output was closed");
    if (stopping_) {
        // The last kept stream to end completes the segment; until then packets continue to be
        // taken.
        for (const auto& [otherPid, other] : streams_)
            if (int(otherPid) != referencePid_ && other.keep && !other.ended) return Step::Continue;
        return Step::Done;
    }
    return Step::Continue;
}

Step Segmenter::feed(const uint8_t* packet) {
    if (packet[0] != 0x47)
        return fail(sawSync_ ? "lost packet sync" : "not an MPEG-TS stream (no sync byte)");
    sawSync_ = true;
    if (packet[1] & 0x80) return Step::Continue;  // the muxer marked it damaged
    const uint16_t pid = uint16_t(((packet[1] & 0x1F) << 8) | packet[2]);
    const bool unitStart = (packet[1] & 0x40) != 0;
    // pmtPid_ is -1 until a PAT was read, which no PID equals.
    if (pid == 0 || pid == pmtPid_) {
        if (pid == 0) {
            readPat(packet);
        } else {
            readPmt(packet);
        }
        // The stored table goes out, not the packet just read: in audio mode that is the rewritten
        // one, and after a skipped table the last good one.
        const std::vector<uint8_t>& table = pid == 0 ? pat_ : pmt_;
        if (started_ && !stopping_ && !table.empty() && !emit(table.data()))
            return fail("the output was closed");
        return Step::Continue;
    }
    auto found = streams_.find(pid);
    if (found == streams_.end() || !found->second.keep || referencePid_ < 0) return Step::Continue;
    const int offset = payloadOffset(packet);
    const int64_t pts = unitStart && offset >= 0 ? pesPts(packet, offset) : -1;
    if (int(pid) == referencePid_) return onReference(found->second, packet, unitStart, pts);
    return onOther(pid, found->second, packet, unitStart, pts);
}

Step Segmenter::finish() {
    // An input that ends before the closing keyframe still gives a segment, up to its last packet.
    // The checks below follow the order in which a stream is recognised, so the message names the
    // first stage not reached.
    if (started_) return Step::Done;
    if (pat_.empty() || pmtPid_ < 0) return fail("no program tables (PAT/PMT) in the input");
    if (referencePid_ < 0)
        return fail(window_.audioOnly ? "no audio stream in the input"
                                      : "no audio or video stream in the input");
    if (base_ < 0) return fail("no timestamped packet of the reference stream in the input");
    return fail("no keyframe at or after " + std::to_string(window_.startSeconds) +
                " s in the input");
}

}  // namespace tsseg
