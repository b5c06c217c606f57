// MP4 boxes: a walk along moov/udta/meta/ilst with a stack of open boxes, skipping every other
// box by asking for its end.
#include "media/ktfmtimpl_aac.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "media/ktfmtimpl_id3.h"
#include "runtime/zrcodec.h"
#include "runtime/zrerror.h"
#include "runtime/zrlog.h"

namespace {

// Each parseSlice call works on the window of file bytes in ctx and either takes some of them,
// asks for another offset, asks for more bytes, or ends the walk. step() first serves a picture
// being collected, then a pending skip, and otherwise reads a box header at the window's start.
// The number of open boxes decides which type is wanted next: wanted containers are pushed with
// just their head consumed, so their children come next, and other boxes are skipped by their end
// offset. Values found at the innermost level go to the sink straight away, while a cover picture
// is gathered over several slices.
const char kTag[] = "AAC";
constexpr int kStackMax = 10;
// Limit in bytes for a text value. A box may be 24 bytes longer and still be read whole: a 16-byte
// header plus the 8 bytes of type word and locale, so 4120 in all.
constexpr int64_t kTextMax = 4096;
// Seconds from 1904-01-01 to 1970-01-01.
constexpr int64_t kMacEpoch = 2082844800;

// A type as printable letters: the 0xA9 that begins the iTunes tag names shows as a blank.
struct BoxName {
    // Only the first byte is replaced. The result serves log lines; comparisons use the raw type
    // bytes.
    explicit BoxName(const uint8_t* t) {
        for (int i = 0; i < 4; ++i) c[i] = i == 0 && t[0] == 0xA9 ? ' ' : char(t[i]);
    }
    char c[4];
};

// The bytes are widened to unsigned before the shift, since a first byte of 0x80 or more would
// overflow a signed int. The bytes 00 00 01 02 give 258.
uint32_t be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

uint64_t be64(const uint8_t* p) {
    return uint64_t(be32(p)) << 32 | be32(p + 4);
}

bool isType(const uint8_t* t, const char* name) {
    return memcmp(t, name, 4) == 0;
}

// The tag boxes under "ilst" and the item their text gives (null: no text item).
struct TagRule {
    const char type[5];
    const char* textItem;
};
// Some names are split into two literals because a hex escape swallows every hex digit after it:
// the A of "ART" would become part of the 0xA9 escape, while the n of "nam" cannot. Rows with a
// null item must stay, as a type missing here is never opened and its "data" box never seen.
const TagRule kTagBoxes[] = {
    {"\xA9nam", "title"},
    {"\xA9"
     "ART",
     "artist"},
    {"\xA9"
     "alb",
     "album"},
    {"\xA9gen", "genre"},
    {"trkn", "originalTrackNumber"},
    {"gnre", nullptr},
    {"covr", nullptr},
    {"plID", nullptr},
    {"----", nullptr},
};

class KTFmtImplAac : public KTFmtImplBase {
  public:
    explicit KTFmtImplAac(IKTFormatImplSink* sink) : KTFmtImplBase(sink) {}
    int parseSlice(KTFormatImplInfo_t* ctx) override;

  private:
    int step(KTFormatImplInfo_t* ctx);
    struct Box {
        int64_t start;
        int64_t end;
        uint8_t type[4];
        unsigned flags;  // 1 "mean" matched, 2 "name" matched (freeform tags)
    };

    int pop();
    int readHeader(KTFormatImplInfo_t* ctx);
    int skip(KTFormatImplInfo_t* ctx, int64_t end);
    // 1 when the box [start, end) is at hand whole; else *rc says what to answer.
    int wholeBox(KTFormatImplInfo_t* ctx, int64_t start, int64_t end, int* rc);
    void readMovieHeader(const uint8_t* body, int64_t length);
    int readData(KTFormatImplInfo_t* ctx, int64_t start, int64_t end, int header);
    // Asks for the bytes from `start` again, once per box. 0.
    int refetch(KTFormatImplInfo_t* ctx, int64_t start);
    // A text "data" box longer than one read can hold (its head at hand).
    bool longText(KTFormatImplInfo_t* ctx, int64_t start, int64_t end, int header);
    // Takes the text at hand (at most kTextMax bytes) from such a box and skips the rest.
    int readLongText(KTFormatImplInfo_t* ctx, int64_t end, int header);
    void readRaw(const uint8_t* payload, int64_t length);
    void readText(const uint8_t* payload, int64_t length);
    void reportAlbumId(const std::string& text);

    bool started_ = false;
    bool done_ = false;
    // The first depth_ entries are the open boxes, outermost first. A "data" box is never pushed,
    // so while one is read the top entry is the tag it belongs to.
    Box stack_[kStackMax];
    int depth_ = 0;
    // File offset where a skip under way ends, 0 for none. It outlives the call because the target
    // may lie beyond the window.
    int64_t skipUntil_ = 0;
    // Start of the box last asked for again. It keeps a box that still does not fit from being
    // requested without end; -1 matches no box.
    int64_t refetchedAt_ = -1;
    // Set when the collector finishes with 0, so a picture that fails leaves room for a later one.
    bool pictureTaken_ = false;
    int64_t pictureEnd_ = 0;  // the end of the picture being collected, 0 for none
    KTFmtPictureCollector picture_;
};

// Closes the innermost box; the stack must not be empty. Answers 0 while a parent remains open and
// KTFMT_DONE once "moov" is closed, since nothing after it is wanted.
int KTFmtImplAac::pop() {
    const Box& box = stack_[depth_ - 1];
    const uint8_t* parent =
        depth_ > 1 ? stack_[depth_ - 2].type : reinterpret_cast<const uint8_t*>("    ");
    BoxName b(box.type), p(parent);
    zrlog__print(kTag, 17, "[%d]Box Pop: '%c%c%c%c' <<- '%c%c%c%c'\n", depth_, p.c[0], p.c[1],
                 p.c[2], p.c[3], b.c[0], b.c[1], b.c[2], b.c[3]);
    --depth_;
    if (depth_ == 0 && isType(box.type, "moov")) {
        zrlog__print(kTag, ZRLOG_VERBOSE,
                     "[%d]Box-Done: '%c%c%c%c': No further interesting boxes!\n", depth_, b.c[0],
                     b.c[1], b.c[2], b.c[3]);
        done_ = true;
        return KTFMT_DONE;
    }
    return depth_ > 0 ? 0 : ZR_ENOENT;
}

// Moves to the file offset `end`. With offset 1000 and 500 bytes at hand, an end of 1200 takes 200
// bytes, while an end of 9000 takes all 500, asks for offset 9000 and remembers it.
int KTFmtImplAac::skip(KTFormatImplInfo_t* ctx, int64_t end) {
    const int64_t gap = end - ctx->offset;
    // The window already starts beyond the target, so the pending skip is given up and the
    // innermost box is closed.
    if (gap < 0) {
        zrlog__print(kTag, ZRLOG_WARNING,
                     "[%d]Box Skip: Out of bounds? Bytes used would be negative! %lld < %lld\n",
                     depth_, (long long)end, (long long)ctx->offset);
        skipUntil_ = 0;
        return depth_ > 0 ? pop() : ZR_ENOENT;
    }
    if (gap > ctx->available) {
        zrlog__print(kTag, 17, "[%d]Box Skip: Ask for offset %lld+%lld\n", depth_,
                     (long long)ctx->offset, (long long)gap);
        ctx->used = ctx->available;
        ctx->wantedOffset = end;
        // Kept so that step() goes on skipping if the next window starts before the target.
        skipUntil_ = end;
        return 0;
    }
    ctx->used = int(gap);
    skipUntil_ = 0;
    return 0;
}

int KTFmtImplAac::wholeBox(KTFormatImplInfo_t* ctx, int64_t start, int64_t end, int* rc) {
    *rc = 0;
    const int64_t length = end - start;
    if (ctx->available >= length) return 1;
    // A short box is worth waiting for, so the window is asked to grow.
    if (length < 256) {
        *rc = KTFMT_MORE;
        return 0;
    }
    // A medium box is asked for again from its own start, once. If it is still not whole on the
    // second try it is skipped like a large one. In both cases *rc is an answer the caller can
    // return as it is.
    if (length <= kTextMax + 24 && refetchedAt_ != start) return refetch(ctx, start);
    *rc = skip(ctx, end);
    return 0;
}

// The version byte picks the layout: version 0 has 32-bit times at bytes 4 and 8, version 1 has
// 64-bit times at bytes 4 and 12. That is why 12 and 20 bytes are required.
void KTFmtImplAac::readMovieHeader(const uint8_t* body, int64_t length) {
    const int version = body[0];
    int64_t created = 0, modified = 0;
    if (version == 0 && length >= 12) {
        created = be32(body + 4);
        modified = be32(body + 8);
    } else if (version == 1 && length >= 20) {
        const uint64_t c = be64(body + 4), m = be64(body + 12);
        // Larger values would turn negative in the signed type.
        if (c > uint64_t(INT64_MAX) || m > uint64_t(INT64_MAX)) return;
        created = int64_t(c);
        modified = int64_t(m);
    } else {
        zrlog__print(kTag, ZRLOG_VERBOSE, "[%d]Box 'mvhd': Skipping unknown version: %d\n", depth_,
                     version);
        return;
    }
    int64_t ms = 0;
    // A 64-bit time can be too large for milliseconds, and then no date is reported. A creation
    // time of 2082844801 gives 1 second and the text "1000"; times before 1970 come out negative.
    if (__builtin_mul_overflow(created - kMacEpoch, int64_t(1000), &ms)) return;
    if (zrlog__wanted(18)) {
        const time_t seconds = time_t(created - kMacEpoch);
        struct tm utc = {};
        // The structure was zeroed above, so the log below prints defined values even if the year
        // cannot be represented.
        gmtime_r(&seconds, &utc);
        zrlog__print(kTag, 18,
                     "Mac UTC crtime: %lld, mtime: %lld --> Exif DateTimeOriginal: %lld --> "
                     "'%d-%d-%d %d:%d:%d'\n",
                     (long long)created, (long long)modified, (long long)ms, utc.tm_year + 1900,
                     utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    }
    char text[24];
    snprintf(text, sizeof text, "%lld", (long long)ms);
    sink_->notifyItemFound("EXIF-DateTimeOriginal", KTTYPE_STRING, text);
}

// Text that KTFmtImplId3__albumId does not accept is dropped silently. The pointer given to the
// sink is valid until this method returns.
void KTFmtImplAac::reportAlbumId(const std::string& text) {
    std::string id;
    if (KTFmtImplId3__albumId(text.data(), text.size(), &id) != 0) return;
    BoxName t(stack_[depth_ - 1].type);
    zrlog__print(kTag, ZRLOG_VERBOSE, "[%d]Box 'data' Text '%c%c%c%c': ==> '%s'\n", depth_, t.c[0],
                 t.c[1], t.c[2], t.c[3], id.c_str());
    sink_->notifyItemFound("xxj-UniqueAlbumID", KTTYPE_STRING, const_cast<char*>(id.c_str()));
}

// Handles payloads that are not marked as text; the enclosing tag decides how the bytes are read.
void KTFmtImplAac::readRaw(const uint8_t* payload, int64_t length) {
    const uint8_t* tag = stack_[depth_ - 1].type;
    BoxName t(tag);
    if (isType(tag, "gnre") && length >= 2) {
        // The stored genre number counts from one and the name lookup from zero: a stored 18
        // becomes 17.
        const long n = long(payload[0] << 8 | payload[1]) - 1;
        const char* name = KTFmtImplId3__genreName(n);
        sink_->notifyItemFound("genre", KTTYPE_STRING, const_cast<char*>(name));
    } else if (isType(tag, "trkn")) {
        if (length < 6) {
            zrlog__print(kTag, ZRLOG_WARNING,
                         "[%d]Box 'data' Data '%c%c%c%c': Malformed track number!\n", depth_,
                         t.c[0], t.c[1], t.c[2], t.c[3]);
            return;
        }
        // Bytes 2 and 3 hold the track, 4 and 5 the total: 00 00 00 03 00 0C gives "3/12". The
        // longest result, "65535/65535", fits with its terminator.
        char text[16];
        snprintf(text, sizeof text, "%hu/%hu", (unsigned short)(payload[2] << 8 | payload[3]),
                 (unsigned short)(payload[4] << 8 | payload[5]));
        sink_->notifyItemFound("originalTrackNumber", KTTYPE_STRING, text);
    } else if (isType(tag, "plID") && length >= 8) {
        // Eight bytes give 16 digits and a terminator. Each pass writes its own terminator, which
        // the next pass overwrites.
        char hex[17];
        for (int i = 0; i < 8; ++i) snprintf(hex + 2 * i, 3, "%02x", payload[i]);
        reportAlbumId(hex);
    } else {
        zrlog__print(kTag, 17, "[%d]Box-Ign 'data' Data '%c%c%c%c'\n", depth_, t.c[0], t.c[1],
                     t.c[2], t.c[3]);
    }
}

void KTFmtImplAac::readText(const uint8_t* payload, int64_t length) {
    const Box& tagBox = stack_[depth_ - 1];
    std::string text(reinterpret_cast<const char*>(payload), size_t(length));
    // The text ends at its first NUL, if it has one inside the payload.
    text.resize(strnlen(text.c_str(), text.size()));
    if (isType(tagBox.type, "----")) {
        // Both bits must be set already, so a freeform tag counts only when its matching "mean"
        // and "name" boxes come before its "data" box.
        if (tagBox.flags == 3) reportAlbumId(text);
        return;
    }
    for (const TagRule& rule : kTagBoxes)
        if (rule.textItem && isType(tagBox.type, rule.type))
            sink_->notifyItemFound(rule.textItem, KTTYPE_STRING, const_cast<char*>(text.c_str()));
}

int KTFmtImplAac::refetch(KTFormatImplInfo_t* ctx, int64_t start) {
    // Recorded before asking, as callers compare it with the box start to tell the second visit
    // from the first.
    refetchedAt_ = start;
    ctx->used = ctx->available;
    ctx->wantedOffset = start;
    return 0;
}

// The size test uses the same limit as wholeBox, so it picks out exactly the texts which that
// method would not ask for again.
bool KTFmtImplAac::longText(KTFormatImplInfo_t* ctx, int64_t start, int64_t end, int header) {
    return end - start > kTextMax + 24 && ctx->available >= header + 8 &&
           (be32(ctx->data + header) & 0xFFFFFF) == 1;
}

int KTFmtImplAac::readLongText(KTFormatImplInfo_t* ctx, int64_t end, int header) {
    // The 8 bytes are the type word and the locale. A 10000-byte box with an 8-byte header has
    // 9984 bytes of text, of which at most 4096 are taken.
    const int64_t payloadLength = end - ctx->offset - header - 8;
    int64_t taken = ctx->available - header - 8;
    if (taken > payloadLength) taken = payloadLength;
    if (taken > kTextMax) taken = kTextMax;
    // Cut where a character begins: a title is not left with half of one.
    const uint8_t* payload = ctx->data + header + 8;
    // Needed only when text was really cut off. The loop steps back over at most three
    // continuation bytes, as a UTF-8 character has no more than that.
    if (taken < payloadLength && taken > 0) {
        int64_t lead = taken - 1;
        while (lead > 0 && taken - lead < 4 && (payload[lead] & 0xC0) == 0x80) --lead;
        const uint8_t first = payload[lead];
        const int64_t length = first < 0x80 ? 1 : first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : 2;
        // If the last character needs more bytes than were kept, the cut moves to its first byte.
        // With 4096 bytes taken and E2 82 as the last two, the lead is at 4094, needs 3 bytes, and
        // 4094 remain.
        if (first >= 0xC0 && lead + length > taken) taken = lead;
    }
    readText(payload, taken);
    BoxName t(stack_[depth_ - 1].type);
    zrlog__print(kTag, ZRLOG_WARNING,
                 "[%d]Box 'data' Text '%c%c%c%c': Wrong text length? %lld left...\n", depth_,
                 t.c[0], t.c[1], t.c[2], t.c[3], (long long)(payloadLength - taken));
    return skip(ctx, end);
}

// A "data" box (whole at hand unless it holds a picture): type word, locale, payload.
int KTFmtImplAac::readData(KTFormatImplInfo_t* ctx, int64_t start, int64_t end, int header) {
    const uint8_t* body = ctx->data + header;
    const int64_t payloadLength = end - start - header - 8;
    // Too short for the type word and the locale, so it is left before either is read.
    if (payloadLength < 0) return skip(ctx, end);
    // The kind is in the low 24 bits; the top byte is ignored.
    const uint32_t kind = be32(body) & 0xFFFFFF;
    const uint8_t* payload = body + 8;
    const bool image = kind == 13 || kind == 14;
    zrlog__print(kTag, 17, "[%d]Box 'data' Hdr: 0x%x%s\n", depth_, kind,
                 kind == 1 ? " (TEXT)"
                 : image   ? " (IMG)"
                           : "");
    BoxName t(stack_[depth_ - 1].type);
    if (kind == 0 || kind == 21) {
        readRaw(payload, payloadLength);
    } else if (kind == 1) {
        readText(payload, payloadLength);
    } else if (image) {
        // The first picture collected successfully wins, whichever tag box holds it.
        if (pictureTaken_) {
            zrlog__print(kTag, ZRLOG_VERBOSE,
                         "[%d]Box 'data' Img '%c%c%c%c': Skipping multiple Imgs!\n", depth_, t.c[0],
                         t.c[1], t.c[2], t.c[3]);
        } else if (payloadLength == 0) {
            zrlog__print(kTag, ZRLOG_VERBOSE,
                         "[%d]Box 'data' Img '%c%c%c%c': Skipping empty Img!\n", depth_, t.c[0],
                         t.c[1], t.c[2], t.c[3]);
        } else if (payloadLength >= 4 &&
                   (be32(payload) == 0xFFD8FFE0u || be32(payload) == 0x89504E47u)) {
            // The first four bytes were matched against the JPEG and PNG beginnings, so the first
            // byte alone is enough to tell them apart here.
            picture_.start(payload[0] == 0xFF ? "image/jpeg" : "image/png", payloadLength);
            zrlog__print(kTag, 17, "[%d]Box 'data' Img '%c%c%c%c': START\n", depth_, t.c[0], t.c[1],
                         t.c[2], t.c[3]);
            // From now on step() treats the bytes as picture data up to this offset. Just the head
            // is consumed, so the next slice starts at the picture's first byte, and the skip at
            // the end of this method must not run.
            pictureEnd_ = end;
            ctx->used = header + 8;
            return 0;
        } else {
            zrlog__print(kTag, ZRLOG_VERBOSE,
                         "[%d]Box 'data' Img '%c%c%c%c': Skipping Img with unknown magic: "
                         "%02x%02x%02x%02x\n",
                         depth_, t.c[0], t.c[1], t.c[2], t.c[3], payloadLength > 0 ? payload[0] : 0,
                         payloadLength > 1 ? payload[1] : 0, payloadLength > 2 ? payload[2] : 0,
                         payloadLength > 3 ? payload[3] : 0);
        }
    } else {
        zrlog__print(kTag, 17, "[%d]Box-Ign 'data'\n", depth_);
    }
    return skip(ctx, end);
}

int KTFmtImplAac::readHeader(KTFormatImplInfo_t* ctx) {
    const uint8_t* p = ctx->data;
    const int64_t start = ctx->offset;
    // Checked before asking for 8 bytes, because there may be none left after the last child.
    if (depth_ > 0 && start >= stack_[depth_ - 1].end) {
        zrlog__print(kTag, 16, "[%d]Box Check: End of parent box [%d]%lld\n", depth_, depth_ - 1,
                     (long long)stack_[depth_ - 1].end);
        return pop();
    }
    if (ctx->available < 8) return KTFMT_MORE;
    uint64_t size = be32(p);
    int header = 8;
    // A size of 1 means that the real size follows the type as a 64-bit number, which makes the
    // header 16 bytes long.
    if (size == 1) {
        if (ctx->available < 16) return KTFMT_MORE;
        size = be64(p + 8);
        header = 16;
    }
    const uint8_t* type = p + 4;
    BoxName t(type);
    zrlog__print(kTag, 17, "[%d]Box Hdr: '%c%c%c%c' %lld @ %lld\n", depth_, t.c[0], t.c[1], t.c[2],
                 t.c[3], (long long)size, (long long)start);
    // A size of 0 means the box runs to the end of the file, so no box can follow it.
    if (size == 0) {
        done_ = true;
        return KTFMT_DONE;
    }
    const int64_t parentEnd = depth_ > 0 ? stack_[depth_ - 1].end : INT64_MAX;
    // The order matters: the second test proves that start plus size fits 64 bits before the third
    // one adds them.
    if (size < uint64_t(header) || size > uint64_t(INT64_MAX - start) ||
        start + int64_t(size) > parentEnd) {
        zrlog__print(kTag, ZRLOG_ERROR,
                     "[%d]Box Check: Beyond end of parent box! [%d]%lld < [%d]%lld\n", depth_,
                     depth_ - 1, (long long)parentEnd, depth_, (long long)(start + int64_t(size)));
        if (depth_ == 0) return ZR_ENOENT;
        // The walk goes on after the closed box, not inside it.
        const int64_t closedEnd = stack_[depth_ - 1].end;
        // The end was copied first because pop() gives up the entry. Closing "moov" answers
        // KTFMT_DONE here and the skip is not reached.
        const int rc = pop();
        if (rc != 0) return rc;
        return skip(ctx, closedEnd);
    }
    const int64_t end = start + int64_t(size);
    const uint8_t* parent = depth_ > 0 ? stack_[depth_ - 1].type : nullptr;
    bool container = false;
    int extra = 0;
    // A type counts only at its own level, so an "ilst" outside "meta" is skipped like an unknown
    // box.
    switch (depth_) {
        case 0:
            container = isType(type, "moov");
            break;
        case 1:
            if (isType(type, "mvhd")) {
                // Twenty bytes after the header cover both layouts of the times. A 108-byte box
                // thus needs 28 bytes at hand, and a shorter box is limited to its own size.
                const int64_t need = header + 20 < int64_t(size) ? header + 20 : int64_t(size);
                if (ctx->available < need) return KTFMT_MORE;
                readMovieHeader(p + header, need - header);
                return skip(ctx, end);
            }
            container = isType(type, "udta");
            break;
        case 2:
            container = isType(type, "meta");
            // "meta" has 4 bytes of version and flags before its first child; without consuming
            // them the next header would be read 4 bytes too early.
            extra = 4;
            break;
        case 3:
            container = isType(type, "ilst");
            break;
        case 4:
            for (const TagRule& rule : kTagBoxes) container = container || isType(type, rule.type);
            break;
        case 5: {
            const bool data = isType(type, "data");
            const bool part =
                isType(parent, "----") && (isType(type, "mean") || isType(type, "name"));
            if (!data && !part) break;
            if (data && header + 12 <= int64_t(size)) {
                // Pictures flow through; only their head must be at hand.
                if (ctx->available < header + 12) return KTFMT_MORE;
                const uint32_t kind = be32(p + header) & 0xFFFFFF;
                if (kind == 13 || kind == 14) return readData(ctx, start, end, header);
            }
            int rc = 0;
            // Tested before wholeBox, which would skip a text of this size when it is not all at
            // hand. The first visit asks for the box again, the second takes the text.
            if (data && longText(ctx, start, end, header)) {
                if (refetchedAt_ != start) return refetch(ctx, start);
                return readLongText(ctx, end, header);
            }
            if (wholeBox(ctx, start, end, &rc) != 1) return rc;
            if (data) return readData(ctx, start, end, header);
            // "mean" and "name" carry 4 bytes of version and flags before their text.
            if (size >= uint64_t(header) + 4) {
                std::string text(reinterpret_cast<const char*>(p + header + 4),
                                 size_t(size) - header - 4);
                text.resize(strnlen(text.c_str(), text.size()));
                // The bits gather on the enclosing tag box, and 1 and 2 together make the 3 that
                // readText looks for.
                if (isType(type, "mean") && text == "com.apple.iTunes")
                    stack_[depth_ - 1].flags |= 1;
                if (isType(type, "name") && text == "iTunes_CDDB_IDs")
                    stack_[depth_ - 1].flags |= 2;
            }
            return skip(ctx, end);
        }
        default:
            break;
    }
    if (!container) {
        zrlog__print(kTag, 17, "[%d]Box-Ign: '%c%c%c%c'\n", depth_, t.c[0], t.c[1], t.c[2], t.c[3]);
        return skip(ctx, end);
    }
    if (depth_ >= kStackMax - 1) {
        zrlog__print(kTag, ZRLOG_WARNING, "[%d]Box Push: Too deep!\n", depth_);
        return skip(ctx, end);
    }
    // Asked for before the push, so that the repeated call does not push the same box twice.
    if (ctx->available < header + extra) return KTFMT_MORE;
    Box& box = stack_[depth_++];
    box.start = start;
    box.end = end;
    memcpy(box.type, type, 4);
    // The entry may have held an earlier tag, whose matches must not carry over.
    box.flags = 0;
    ctx->used = header + extra;
    return 0;
}

int KTFmtImplAac::parseSlice(KTFormatImplInfo_t* ctx) {
    int rc = step(ctx);
    // Boxes that end where the bytes used end are closed now: a moov that ends the file ends
    // the walk without a read past it.
    const int64_t position = ctx->offset + ctx->used;
    // Nested boxes often end together: when "ilst", "meta", "udta" and "moov" share one end, four
    // passes close them and the last answers KTFMT_DONE. While a picture is being collected the
    // stack stays as it is.
    while (rc == 0 && pictureEnd_ == 0 && depth_ > 0 && position >= stack_[depth_ - 1].end)
        rc = pop();
    return rc;
}

int KTFmtImplAac::step(KTFormatImplInfo_t* ctx) {
    if (done_) return KTFMT_DONE;
    if (!started_) {
        // The file must begin with "ftyp". No bytes are claimed for it here, so that box then
        // passes through readHeader and is skipped as an unwanted one.
        if (ctx->available < 12) return KTFMT_MORE;
        if (!isType(ctx->data + 4, "ftyp")) return ZR_ENOENT;
        started_ = true;
        return 0;
    }
    // Must come before the header reading, as these bytes are picture data and not a box.
    if (pictureEnd_ > 0) {
        const int64_t left = pictureEnd_ - ctx->offset;
        // Takes no more than the picture has left: with 50000 bytes to go and 4096 at hand it
        // takes 4096, and the last slice stops at the end of the box.
        const int n = left < ctx->available ? int(left) : ctx->available;
        if (n < 0 || !picture_.append(ctx->data, n)) {
            picture_.drop();
            pictureEnd_ = 0;
            return 0;
        }
        ctx->used = n;
        BoxName t(stack_[depth_ - 1].type);
        zrlog__print(kTag, 18, "[%d]Box 'data' Img '%c%c%c%c': WRITE %u\n", depth_, t.c[0], t.c[1],
                     t.c[2], t.c[3], unsigned(n));
        if (ctx->offset + n == pictureEnd_) {
            zrlog__print(kTag, 17, "[%d]Box 'data' Img '%c%c%c%c': DONE%s\n", depth_, t.c[0],
                         t.c[1], t.c[2], t.c[3], "");
            pictureTaken_ = picture_.finish(sink_.get()) == 0;
            pictureEnd_ = 0;
        }
        return 0;
    }
    // A window that starts before the target is still being skipped; reading a header there would
    // take media bytes for a box.
    if (skipUntil_ > 0 && ctx->offset < skipUntil_) return skip(ctx, skipUntil_);
    skipUntil_ = 0;
    return readHeader(ctx);
}

class KTFmtImplFactAac : public IKTFormatImplFact {
  public:
    const char* name() override { return "AAC"; }
    // Looks at the second word alone; the size and the brand around it are not checked.
    int probe(KTFormatImplInfo_t* ctx, IKTFormatImpl** out) override {
        if (ctx->available < 12 || !isType(ctx->data + 4, "ftyp")) return ZR_EINVAL;
        *out = new KTFmtImplAac(ctx->sink);
        return 0;
    }
};

}  // namespace

IKTFormatImplFact* KTFmtImplFactAac__get() {
    // Created on the first call; it has no fields, so all callers can share it.
    static KTFmtImplFactAac factory;
    return &factory;
}
