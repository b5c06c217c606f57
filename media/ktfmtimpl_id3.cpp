// ID3v2: the tag header, then frame by frame, taking the text, comment, CD identifier and
// picture frames the catalogue files music by.
#include "media/ktfmtimpl_id3.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "runtime/zrcodec.h"
#include "runtime/zrcrypto_openssl.h"
#include "runtime/zrerror.h"
#include "runtime/zrlog.h"
#include "runtime/zrstring.h"

namespace {

// Reads an ID3v2 tag of version 2.2, 2.3 or 2.4 and reports title, artist, album, track, genre, an
// album identifier and a cover picture. KTFmtImplId3::parseSlice steps from the tag header over an
// optional extended header to the frames; each frame header is matched against kFrames, and the
// body is then taken or skipped. Small frames are handled whole, while a picture's bytes flow
// through KTFmtPictureCollector slice by slice. Skips are made by setting skipUntil_, which
// parseSlice works off before the next step. Both album identifier frames end in
// KTFmtImplId3__albumId.
const char kTag[] = "ID3";
// Size of the conversion buffer, terminator included, so decoded texts are limited to 4095 bytes
// of UTF-8.
constexpr int kTextRoom = 4096;
// The largest whole frame fetched again from its start: one read of the front.
constexpr int64_t kRefetchMax = 4096;
// Pictures grow from this first buffer at most, whatever size a frame claims.
constexpr int64_t kPictureFirstMax = 4 << 20;

// The position is the genre number, so entries must not be sorted, removed or inserted: "(17)" has
// to find "Rock". Spellings are reported to the sink as they stand here.
const char* const kGenres[] = {
    "Blues",
    "Classic Rock",
    "Country",
    "Dance",
    "Disco",
    "Funk",
    "Grunge",
    "Hip-Hop",
    "Jazz",
    "Metal",
    "New Age",
    "Oldies",
    "Other",
    "Pop",
    "R&B",
    "Rap",
    "Reggae",
    "Rock",
    "Techno",
    "Industrial",
    "Alternative",
    "Ska",
    "Death Metal",
    "Pranks",
    "Soundtrack",
    "Euro-Techno",
    "Ambient",
    "Trip-Hop",
    "Vocal",
    "Jazz+Funk",
    "Fusion",
    "Trance",
    "Classical",
    "Instrumental",
    "Acid",
    "House",
    "Game",
    "Sound Clip",
    "Gospel",
    "Noise",
    "AlternRock",
    "Bass",
    "Soul",
    "Punk",
    "Space",
    "Meditative",
    "Instrumental Pop",
    "Instrumental Rock",
    "Ethnic",
    "Gothic",
    "Darkwave",
    "Techno-Industrial",
    "Electronic",
    "Pop-Folk",
    "Eurodance",
    "Dream",
    "Southern Rock",
    "Comedy",
    "Cult",
    "Gangsta",
    "Top 40",
    "Christian Rap",
    "Pop/Funk",
    "Jungle",
    "Native American",
    "Cabaret",
    "New Wave",
    "Psychadelic",
    "Rave",
    "Showtunes",
    "Trailer",
    "Lo-Fi",
    "Tribal",
    "Acid Punk",
    "Acid Jazz",
    "Polka",
    "Retro",
    "Musical",
    "Rock & Roll",
    "Hard Rock",
    "Folk",
    "Folk-Rock",
    "National Folk",
    "Swing",
    "Fast Fusion",
    "Bebob",
    "Latin",
    "Revival",
    "Celtic",
    "Bluegrass",
    "Avantgarde",
    "Gothic Rock",
    "Progressive Rock",
    "Psychedelic Rock",
    "Symphonic Rock",
    "Slow Rock",
    "Big Band",
    "Chorus",
    "Easy Listening",
    "Acoustic",
    "Humour",
    "Speech",
    "Chanson",
    "Opera",
    "Chamber Music",
    "Sonata",
    "Symphony",
    "Booty Bass",
    "Primus",
    "Porn Groove",
    "Satire",
    "Slow Jam",
    "Club",
    "Tango",
    "Samba",
    "Folklore",
    "Ballad",
    "Power Ballad",
    "Rhythmic Soul",
    "Freestyle",
    "Duet",
    "Punk Rock",
    "Drum Solo",
    "A capella",
    "Euro-House",
    "Dance Hall",
    "Goa",
    "Drum & Bass",
    "Club - House",
    "Hardcore",
    "Terror",
    "Indie",
    "BritPop",
    "Negerpunk",
    "Polsk Punk",
    "Beat",
    "Christian Gangsta Rap",
    "Heavy Metal",
    "Black Metal",
    "Crossover",
    "Contemporary Christian",
    "Christian Rock",
    "Merengue",
    "Salsa",
    "Thrash Metal",
    "Anime",
    "JPop",
    "Synthpop",
};
// Also catches a lost comma, which would silently join two neighbouring names and shift the
// numbers after them.
static_assert(sizeof kGenres / sizeof kGenres[0] == 148, "the genre list has 148 names");

// What a frame is taken for.
enum FrameKind { kSkip, kText, kComment, kCdId, kPicture };

// Ties a frame's identifiers to its handling: id22 is compared for version 2 tags, id23 for
// versions 3 and 4. Only text frames take their item name from here; the other kinds name theirs
// where they report.
struct FrameRule {
    const char* id22;
    const char* id23;
    FrameKind kind;
    const char* item;
};

// A frame that is missing from this table is skipped by its size. The comment and CD identifier
// frames both report the same item.
const FrameRule kFrames[] = {
    {"TT2", "TIT2", kText, "title"},
    {"TP1", "TPE1", kText, "artist"},
    {"TAL", "TALB", kText, "album"},
    {"TRK", "TRCK", kText, "originalTrackNumber"},
    {"TCO", "TCON", kText, "genre"},
    {"COM", "COMM", kComment, "xxj-UniqueAlbumID"},
    {"MCI", "MCDI", kCdId, "xxj-UniqueAlbumID"},
    {"PIC", "APIC", kPicture, KTFMT_ITEM_THUMBNAIL},
};

// Seven bits count in each byte, 28 in all, so the top bits stay clear: 00 00 02 01 is 2 * 128 + 1
// = 257, where be32 would give 513.
uint32_t synchsafe(const uint8_t* p) {
    return uint32_t(p[0] & 0x7F) << 21 | uint32_t(p[1] & 0x7F) << 14 | uint32_t(p[2] & 0x7F) << 7 |
           (p[3] & 0x7F);
}

uint32_t be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// The size bytes must have their top bits clear and the version bytes must not be FF, which weeds
// out chance matches of the three letters. Whether the version can be read is left to the callers.
bool isTagHeader(const uint8_t* p, int available) {
    return available >= 10 && memcmp(p, "ID3", 3) == 0 && p[3] != 0xFF && p[4] != 0xFF &&
           p[6] < 0x80 && p[7] < 0x80 && p[8] < 0x80 && p[9] < 0x80;
}

// Where a text of `encoding` in p[0..length) ends: the terminator's offset, or length. *next is
// the offset after the terminator (length when there is none).
int textEnd(int encoding, const uint8_t* p, int length, int* next) {
    // Two-byte encodings are searched in steps of two, so that zeros of neighbouring characters
    // are not taken for a terminator. In 41 00 00 00 (a little-endian "A") a bytewise search would
    // stop at 1; this one returns 2 and sets *next to 4.
    const bool wide = encoding == 1 || encoding == 2;
    for (int i = 0; wide ? i + 1 < length : i < length; i += wide ? 2 : 1) {
        if (p[i] == 0 && (!wide || p[i + 1] == 0)) {
            *next = i + (wide ? 2 : 1);
            return i;
        }
    }
    *next = length;
    return length;
}

// The text at p (up to its terminator or `length`) as UTF-8; false for an unknown encoding or
// byte-order mark, or text that does not convert.
bool decodeText(int encoding, const uint8_t* p, int length, std::string* out) {
    int next = 0;
    const int end = textEnd(encoding, p, length, &next);
    // Cleared before anything can fail, so a false return leaves an empty string. takeComment
    // relies on that.
    out->clear();
    char buf[kTextRoom];
    if (encoding == 0) {
        zrlatin1to8(reinterpret_cast<const char*>(p), end, buf, sizeof buf);
        *out = buf;
        return true;
    }
    if (encoding == 3) {
        // UTF-8 is copied without conversion, cut to the same 4095 bytes that the other encodings
        // can produce.
        out->assign(reinterpret_cast<const char*>(p),
                    size_t(end < kTextRoom ? end : kTextRoom - 1));
        return true;
    }
    if (encoding != 1 && encoding != 2) {
        zrlog__print(kTag, ZRLOG_WARNING, "ID3 Str-Err: (UNK ENC BYTE: 0x%x)\n", encoding);
        return false;
    }
    // Encoding 2 has no byte-order mark and is big-endian; only encoding 1 looks at its first two
    // bytes.
    bool bigEndian = true;
    int at = 0;
    if (encoding == 1) {
        // Too short even for a byte-order mark: an empty text, not an error.
        if (end < 2) return true;
        if (p[0] == 0xFF && p[1] == 0xFE) {
            bigEndian = false;
        } else if (!(p[0] == 0xFE && p[1] == 0xFF)) {
            zrlog__print(kTag, ZRLOG_WARNING, "ID3 Str-Err: (UNK UNI BOM: 0x%x)\n",
                         unsigned(p[0] << 8 | p[1]));
            return false;
        }
        at = 2;
    }
    // Units are put together byte by byte, so neither the machine's byte order nor the alignment
    // of p matters. An odd last byte is left out.
    std::vector<uint16_t> units;
    for (int i = at; i + 1 < end; i += 2)
        units.push_back(bigEndian ? uint16_t(p[i] << 8 | p[i + 1])
                                  : uint16_t(p[i + 1] << 8 | p[i]));
    if (units.empty()) return true;
    if (zrutf16to8(units.data(), int64_t(units.size()), buf, sizeof buf) < 0) return false;
    *out = buf;
    return true;
}

// Keeps the walk's state between slices: step_ says what comes next, skipUntil_ where it may
// begin, and frameStart_ and frameEnd_ bound the current frame. These are absolute offsets,
// because the slice in ctx starts somewhere else on each call.
class KTFmtImplId3 : public KTFmtImplBase {
  public:
    explicit KTFmtImplId3(IKTFormatImplSink* sink) : KTFmtImplBase(sink) {}
    int parseSlice(KTFormatImplInfo_t* ctx) override;

  private:
    enum Step { kHeader, kExtendedHeader, kFrameHeader, kFrameBody, kPictureData, kDone };

    int readHeader(KTFormatImplInfo_t* ctx);
    int readFrameHeader(KTFormatImplInfo_t* ctx);
    int readFrameBody(KTFormatImplInfo_t* ctx);
    // Whole-unit access: 1 when [start, start+length) is at hand, 0 when the front was asked for
    // it (or must carry), negative to skip it.
    int whole(KTFormatImplInfo_t* ctx, int64_t length, int* rc);
    // Only records the jump; the bytes are passed by the next parseSlice calls, so this works from
    // any point inside the frame.
    void skipFrame() {
        skipUntil_ = frameEnd_;
        step_ = kFrameHeader;
    }
    void takeText(const FrameRule& rule, const uint8_t* p, int length);
    void takeComment(const uint8_t* p, int length);
    void takeCdId(const uint8_t* p, int length);
    bool startPicture(const uint8_t* p, int length, int* dataOffset);
    void reportAlbumId(const char* frame, const void* data, size_t length, const char* shown);

    Step step_ = kHeader;
    int version_ = 0;
    // File offset just after the tag; no frame header is read at or beyond it.
    int64_t tagEnd_ = 0;
    int64_t skipUntil_ = 0;
    char frameId_[5] = {0};
    // Points into kFrames. Set before step_ becomes kFrameBody, the step that reads it.
    const FrameRule* rule_ = nullptr;
    int64_t frameStart_ = 0;  // the body's offset
    int64_t frameEnd_ = 0;
    // Allows one refetch per frame, so a front that cannot deliver the whole frame does not cause
    // an endless loop.
    bool refetched_ = false;
    // Becomes true only when a picture was delivered, so after a failed one a later picture frame
    // still gets its chance.
    bool pictureTaken_ = false;
    int pictureOffset_ = 0;  // where the picture's bytes begin in the frame's body
    KTFmtPictureCollector picture_;
};

int KTFmtImplId3::readHeader(KTFormatImplInfo_t* ctx) {
    const uint8_t* p = ctx->data;
    if (ctx->available < 10) return KTFMT_MORE;
    // The probe checks the same things, but this step reads the bytes again at the offset it is
    // given and does not rely on that result.
    if (!isTagHeader(p, ctx->available) || p[3] < 2 || p[3] > 4) return ZR_ENOENT;
    version_ = p[3];
    const uint32_t size = synchsafe(p + 6);
    zrlog__print(kTag, ZRLOG_VERBOSE, "ID3 Hdr: ID3v2.%d.%d 0x%x %u @ %lld\n", p[3], p[4], p[5],
                 size, (long long)ctx->offset);
    // The stored size leaves out the 10-byte header: a tag at offset 0 with size 257 ends at 267.
    tagEnd_ = ctx->offset + 10 + size;
    ctx->used = 10;
    // In version 2 this bit means compression, so the tag is given up; in later versions it
    // announces an extended header.
    if (p[5] & 0x40) {
        if (version_ == 2) {
            step_ = kDone;
            return KTFMT_DONE;
        }
        step_ = kExtendedHeader;
    } else {
        step_ = kFrameHeader;
    }
    return 0;
}

int KTFmtImplId3::readFrameHeader(KTFormatImplInfo_t* ctx) {
    const uint8_t* p = ctx->data;
    const int headerSize = version_ == 2 ? 6 : 10;
    // A zero byte cannot begin a frame identifier, so it marks the padding that fills the rest of
    // the tag. Reaching the tag's end is tested here too, before a full header is demanded.
    if (ctx->offset >= tagEnd_ || p[0] == 0) {
        if (ctx->offset < tagEnd_)
            zrlog__print(kTag, 17, "ID3 Pad: 0x00 x %u @ %lld\n", unsigned(tagEnd_ - ctx->offset),
                         (long long)ctx->offset);
        step_ = kDone;
        return KTFMT_DONE;
    }
    if (ctx->available < headerSize) return KTFMT_MORE;
    // Whatever a previous frame left half collected must not run into this one.
    picture_.drop();
    refetched_ = false;
    uint32_t size;
    unsigned flags = 0;
    if (version_ == 2) {
        memcpy(frameId_, p, 3);
        frameId_[3] = 0;
        size = uint32_t(p[3]) << 16 | uint32_t(p[4]) << 8 | p[5];
        zrlog__print(kTag, 17, "ID3 Frm: %c%c%c (0x%06x) %u @ %lld\n", p[0], p[1], p[2],
                     unsigned(p[0] << 16 | p[1] << 8 | p[2]), size, (long long)ctx->offset);
    } else {
        memcpy(frameId_, p, 4);
        frameId_[4] = 0;
        // Version 4 stores frame sizes with seven bits to a byte, version 3 as a plain 32-bit
        // number. Mixing them up misplaces the frames after any body of 128 bytes or more.
        size = version_ == 4 ? synchsafe(p + 4) : be32(p + 4);
        flags = unsigned(p[8] << 8 | p[9]);
        zrlog__print(kTag, 17, "ID3 Frm: %c%c%c%c (0x%08x) %u 0x%x @ %lld\n", p[0], p[1], p[2],
                     p[3], be32(p), size, flags, (long long)ctx->offset);
    }
    ctx->used = headerSize;
    // The size counts the body only, so both limits are taken from the end of the header.
    frameStart_ = ctx->offset + headerSize;
    frameEnd_ = frameStart_ + size;
    rule_ = nullptr;
    for (const FrameRule& rule : kFrames)
        if (strcmp(frameId_, version_ == 2 ? rule.id22 : rule.id23) == 0) rule_ = &rule;
    if (!rule_) {
        const uint8_t* id = p;
        if (version_ == 2)
            zrlog__print(kTag, 17, "ID3 Frm-Ign: %c%c%c (0x%06x) %u\n", id[0], id[1], id[2],
                         unsigned(id[0] << 16 | id[1] << 8 | id[2]), size);
        else
            zrlog__print(kTag, 17, "ID3 Frm-Ign: %c%c%c%c (0x%08x) %u 0x%x\n", id[0], id[1], id[2],
                         id[3], be32(id), size, flags);
        // Runs after frameEnd_ is set, since that is where the skip leads.
        skipFrame();
        return 0;
    }
    step_ = kFrameBody;
    return 0;
}

// Decides how to get `length` bytes from the body's start in one piece. Returns 1 when they are at
// hand; otherwise 0, with *rc set to what parseSlice has to return and any movement already
// arranged in ctx.
int KTFmtImplId3::whole(KTFormatImplInfo_t* ctx, int64_t length, int* rc) {
    *rc = 0;
    if (ctx->offset == frameStart_ && ctx->available >= length) return 1;
    // Short pieces can simply wait for more bytes to be added to the slice.
    if (ctx->offset == frameStart_ && length < 256) {
        *rc = KTFMT_MORE;
        return 0;
    }
    // For 256 to 4096 bytes, the whole slice is given up and a new read is requested from the
    // frame's start. With 300 bytes needed and 200 at hand, all 200 are consumed and wantedOffset
    // points back to the frame.
    if (ctx->offset == frameStart_ && length <= kRefetchMax && !refetched_) {
        refetched_ = true;
        ctx->used = ctx->available;
        ctx->wantedOffset = frameStart_;
        return 0;
    }
    if (ctx->offset < frameStart_) {
        // Bytes of an earlier read that the front shows again before the refetched frame.
        ctx->used = int(frameStart_ - ctx->offset < ctx->available ? frameStart_ - ctx->offset
                                                                   : ctx->available);
        return 0;
    }
    // Reached when the piece is larger than kRefetchMax, when the refetch did not bring enough, or
    // when the front is already past the frame's start. The frame is lost, but the tag is read on.
    zrlog__print(kTag, ZRLOG_WARNING, "ID3 Frm-Skip: %s %lld bytes not at hand\n", frameId_,
                 (long long)length);
    skipFrame();
    return 0;
}

// Gets the needed part of the body through whole, then hands it to the routine for the frame's
// kind. Text, comment and CD identifier frames need the entire body, a picture frame only its
// beginning.
int KTFmtImplId3::readFrameBody(KTFormatImplInfo_t* ctx) {
    const int64_t size = frameEnd_ - frameStart_;
    int64_t need = size;
    if (rule_->kind == kPicture) {
        if (pictureTaken_) {
            zrlog__print(kTag, ZRLOG_VERBOSE, "ID3 Fld [APIC]: Skipping multiple APICs!\n");
            skipFrame();
            return 0;
        }
        const int64_t prefix = version_ == 2 ? 133 : 165;
        // A picture's head has to fit into this prefix, since startPicture sees nothing beyond it.
        // Both limits are below 256, so whole waits for the bytes instead of refetching: a
        // 400000-byte APIC frame needs only 165 here.
        need = size < prefix ? size : prefix;
    }
    int rc = 0;
    if (whole(ctx, need, &rc) != 1) return rc;
    const uint8_t* p = ctx->data;
    // Fits an int, because whole has just found that many bytes available.
    const int length = int(need);
    switch (rule_->kind) {
        case kText:
            takeText(*rule_, p, length);
            break;
        case kComment:
            takeComment(p, length);
            break;
        case kCdId:
            takeCdId(p, length);
            break;
        case kPicture: {
            int dataOffset = 0;
            if (startPicture(p, length, &dataOffset)) {
                // Consumes only the head, so the next slice begins with the picture's first byte.
                ctx->used = dataOffset;
                step_ = kPictureData;
                return 0;
            }
            break;
        }
        case kSkip:
            break;
    }
    // Also reached for a refused picture, where length is just the prefix; skipFrame covers the
    // remaining bytes.
    ctx->used = length;
    skipFrame();
    return 0;
}

void KTFmtImplId3::takeText(const FrameRule& rule, const uint8_t* p, int length) {
    std::string text;
    // The first byte gives the encoding and the rest is the text up to its first terminator. Empty
    // texts are not reported.
    if (length < 1 || !decodeText(p[0], p + 1, length - 1, &text) || text.empty()) return;
    if (strcmp(rule.item, "genre") == 0) {
        long number = 0;
        int end = 0;
        // sscanf returns 1 even when the closing bracket is missing, but %n is then not reached
        // and end stays 0. So "(17)" and "(17)Hard Rock" both become "Rock", while "(17" and "17"
        // are kept as written.
        if (sscanf(text.c_str(), "(%ld)%n", &number, &end) == 1 && end > 0) {
            const char* name = KTFmtImplId3__genreName(number);
            zrlog__print(kTag, ZRLOG_VERBOSE, "ID3 Fld [%s]: '%s' --> '%s'\n", frameId_,
                         text.c_str(), name);
            text = name;
        }
    }
    zrlog__print(kTag, ZRLOG_VERBOSE, "ID3 Fld [%s]: '%s'\n", frameId_, text.c_str());
    sink_->notifyItemFound(rule.item, KTTYPE_STRING, const_cast<char*>(text.c_str()));
}

// Turns the data into an identifier and reports it; if hashing or encoding fails, nothing is
// reported. `shown` only chooses the log line and may be null.
void KTFmtImplId3::reportAlbumId(const char* frame, const void* data, size_t length,
                                 const char* shown) {
    std::string id;
    if (KTFmtImplId3__albumId(data, length, &id) != 0) return;
    if (shown)
        zrlog__print(kTag, ZRLOG_VERBOSE, "ID3 Fld [MCDI]: 0x%s ==> '%s'\n", shown, id.c_str());
    else
        zrlog__print(kTag, ZRLOG_VERBOSE, "ID3 Fld [COMM]: ==HASH==> '%s'\n", id.c_str());
    sink_->notifyItemFound("xxj-UniqueAlbumID", KTTYPE_STRING, const_cast<char*>(id.c_str()));
}

void KTFmtImplId3::takeComment(const uint8_t* p, int length) {
    // One encoding byte and three language bytes come before the description.
    if (length < 4) return;
    const int encoding = p[0];
    const uint8_t* language = p + 1;
    std::string description, comment;
    int next = 0;
    // Finds where the comment begins, since decodeText does not tell. Without a terminator next
    // equals the remaining length, which leaves the comment empty.
    textEnd(encoding, p + 4, length - 4, &next);
    if (!decodeText(encoding, p + 4, length - 4, &description)) return;
    // The result needs no test: a comment that fails to decode is empty and is turned away below.
    decodeText(encoding, p + 4 + next, length - 4 - next, &comment);
    // The language bytes are only logged, and as hex if one of them is not printable ASCII.
    const bool printable = language[0] >= 32 && language[0] <= 126 && language[1] >= 32 &&
                           language[1] <= 126 && language[2] >= 32 && language[2] <= 126;
    if (printable)
        zrlog__print(kTag, ZRLOG_VERBOSE, "ID3 Fld [COMM]: [%c%c%c] '%s' '%s'\n", language[0],
                     language[1], language[2], description.c_str(),
                     comment.empty() ? ".(empty)" : comment.c_str());
    else
        zrlog__print(kTag, ZRLOG_VERBOSE, "ID3 Fld [COMM]: [0x%02x%02x%02x] '%s' '%s'\n",
                     language[0], language[1], language[2], description.c_str(),
                     comment.empty() ? ".(empty)" : comment.c_str());
    // Only comments under these two descriptions serve as album identifiers; ordinary comments are
    // logged and dropped.
    if (comment.empty() || (description != "iTunes_CDDB_IDs" && description != "iTunes_CDDB_1"))
        return;
    reportAlbumId("COMM", comment.data(), comment.size(), nullptr);
}

void KTFmtImplId3::takeCdId(const uint8_t* p, int length) {
    std::string hex;
    static const char kDigits[] = "0123456789abcdef";
    // The hash is taken over the lowercase hex text, not the raw bytes. Changing the case or the
    // form would change the identifier of every album reported this way.
    for (int i = 0; i < length; ++i) {
        hex.push_back(kDigits[p[i] >> 4]);
        hex.push_back(kDigits[p[i] & 15]);
    }
    reportAlbumId("MCDI", hex.data(), hex.size(), hex.c_str());
}

// The picture frame's head; *dataOffset is where the picture's bytes begin in the body.
bool KTFmtImplId3::startPicture(const uint8_t* p, int length, int* dataOffset) {
    // Reads encoding, image type, picture type and description in turn, checking the length before
    // each, and returns false if the picture cannot be used. Example for APIC: encoding at 0,
    // "image/jpeg" with its terminator at 1 to 11, picture type at 12, an empty description's
    // terminator at 13, so the picture begins at 14.
    if (length < 2) return false;
    const int encoding = p[0];
    std::string mime;
    int at = 1;
    if (version_ == 2) {
        if (length < 5) return false;
        // Version 2 stores a fixed three-letter format instead of a terminated MIME type, so the
        // picture type is at offset 4.
        if (memcmp(p + 1, "PNG", 3) == 0) {
            mime = "image/png";
        } else if (memcmp(p + 1, "JPG", 3) == 0) {
            mime = "image/jpeg";
        } else {
            zrlog__print(kTag, ZRLOG_WARNING, "ID3 Fld [PIC]: Unknown Image format: %c%c%c\n", p[1],
                         p[2], p[3]);
            return false;
        }
        at = 4;
    } else {
        int next = 0;
        // The MIME type is searched as single-byte text whatever the frame's encoding says; that
        // byte applies to the description.
        const int end = textEnd(0, p + 1, length - 1, &next);
        if (end >= 256) {
            zrlog__print(kTag, ZRLOG_WARNING, "ID3 Fld [APIC]: Impossibly long mime type!\n");
            return false;
        }
        // Equal offsets are how textEnd reports a missing terminator.
        if (next == end) {
            zrlog__print(kTag, ZRLOG_WARNING, "ID3 Fld [APIC]: Truncated Field!\n");
            return false;
        }
        mime.assign(reinterpret_cast<const char*>(p + 1), size_t(end));
        // A leading '-' marks the "-->" form, where the frame holds a link and not the image
        // itself.
        if (!mime.empty() && mime[0] == '-') {
            zrlog__print(kTag, ZRLOG_WARNING, "ID3 Fld [APIC]: Image Link Unsupported!\n");
            return false;
        }
        at = 1 + next;
    }
    if (at >= length) return false;
    const int pictureType = p[at++];
    // Every text encoding of the tag's version may describe a picture: 2.4 writers commonly
    // choose UTF-8 (3), and the picture is wanted whatever its description is written in.
    if (encoding < 0 || encoding > 3) {
        zrlog__print(kTag, ZRLOG_WARNING, "ID3 Fld-Err [APIC]: (UNK ENC BYTE: 0x%x)\n", encoding);
        return false;
    }
    int next = 0;
    const int end = textEnd(encoding, p + at, length - at, &next);
    if (next == end) {
        const bool wide = encoding == 1 || encoding == 2;
        zrlog__print(
            kTag, ZRLOG_WARNING,
            wide ? "ID3 Fld-Err [APIC]: Malformed Field!\n" : "ID3 Fld [APIC]: Truncated Field!\n");
        return false;
    }
    std::string description;
    // The description is only logged, so one that does not convert does not cost the picture.
    decodeText(encoding, p + at, end, &description);
    *dataOffset = at + next;
    pictureOffset_ = *dataOffset;
    zrlog__print(kTag, ZRLOG_VERBOSE, "ID3 Fld [APIC]: '%s' 0x%x '%s' [%u] @ %lld\n", mime.c_str(),
                 pictureType, description.c_str(), unsigned(frameEnd_ - frameStart_ - *dataOffset),
                 (long long)(frameStart_ + *dataOffset));
    // The size passed is what remains of the frame after the head. A failure to get memory shows
    // up later, when append returns false.
    picture_.start(mime.c_str(), frameEnd_ - frameStart_ - *dataOffset);
    return true;
}

int KTFmtImplId3::parseSlice(KTFormatImplInfo_t* ctx) {
    // Works off a pending skip before any step looks at the data. The header step is left out
    // because no skip can be pending yet.
    if (step_ != kHeader && step_ != kDone && ctx->offset < skipUntil_) {
        const int64_t gap = skipUntil_ - ctx->offset;
        if (gap > ctx->available) {
            ctx->used = ctx->available;
            // Asks the front to go straight to the target, so a large unwanted frame need not be
            // read through.
            ctx->wantedOffset = skipUntil_;
        } else {
            ctx->used = int(gap);
        }
        return 0;
    }
    switch (step_) {
        case kHeader:
            return readHeader(ctx);
        case kExtendedHeader: {
            if (ctx->available < 6) return KTFMT_MORE;
            const int64_t size =
                version_ == 3 ? 4 + int64_t(be32(ctx->data)) : int64_t(synchsafe(ctx->data));
            zrlog__print(kTag, 17, "ID3 Ext Hdr: %u 0x%x @ %lld\n", unsigned(size),
                         unsigned(ctx->data[4] << 8 | ctx->data[5]), (long long)ctx->offset);
            skipUntil_ = ctx->offset + size;
            step_ = kFrameHeader;
            return 0;
        }
        case kFrameHeader:
            return readFrameHeader(ctx);
        case kFrameBody:
            return readFrameBody(ctx);
        case kPictureData: {
            const int64_t left = frameEnd_ - ctx->offset;
            // The frame ends where its picture should begin, or the front has moved past it, so
            // there is nothing to report.
            if (left <= 0) {
                picture_.drop();
                skipFrame();
                return 0;
            }
            // Never takes bytes beyond the frame, as the next frame's header may be in the same
            // slice.
            const int n = left < ctx->available ? int(left) : ctx->available;
            if (ctx->offset == frameStart_ + pictureOffset_)
                zrlog__print(kTag, 17, "ID3 Fld [APIC]: START\n");
            zrlog__print(kTag, 18, "ID3 Fld [APIC]: WRITE %u\n", unsigned(n));
            // On failure ctx->used is not advanced; the skip starts from this offset and runs to
            // the frame's end.
            if (!picture_.append(ctx->data, n)) {
                skipFrame();
                return 0;
            }
            ctx->used = n;
            if (ctx->offset + n == frameEnd_) {
                zrlog__print(kTag, 17, "ID3 Fld [APIC]: DONE\n");
                // Reported only once the last byte is in, so the sink never gets a partial
                // picture.
                pictureTaken_ = picture_.finish(sink_.get()) == 0;
                skipFrame();
            }
            return 0;
        }
        default:
            return KTFMT_DONE;
    }
}

class KTFmtImplFactId3 : public IKTFormatImplFact {
  public:
    const char* name() override { return "ID3"; }
    int probe(KTFormatImplInfo_t* ctx, IKTFormatImpl** out) override {
        for (int i = 0; i + 3 <= ctx->available; ++i) {
            const uint8_t* p = ctx->data + i;
            if (memcmp(p, "ID3", 3) != 0) continue;
            // The first "ID3" found decides, and it needs its full ten header bytes in the slice.
            if (!isTagHeader(p, ctx->available - i)) return ZR_EINVAL;
            if (p[3] < 2 || p[3] > 4) {
                zrlog__print(kTag, ZRLOG_WARNING, "ID3v2.%d.%d unsupported!\n", p[3], p[4]);
                return ZR_EINVAL;
            }
            // Number of bytes before the tag.
            ctx->used = i;
            *out = new KTFmtImplId3(ctx->sink);
            return 0;
        }
        return ZR_EINVAL;
    }
};

}  // namespace

IKTFormatImplFact* KTFmtImplFactId3__get() {
    static KTFmtImplFactId3 factory;
    return &factory;
}

// Negative or too large numbers give "Unknown", never null, so callers can use the result
// directly.
const char* KTFmtImplId3__genreName(long n) {
    if (n < 0 || n >= long(sizeof kGenres / sizeof kGenres[0])) return "Unknown";
    return kGenres[n];
}

int KTFmtImplId3__albumId(const void* data, size_t length, std::string* out) {
    uint8_t digest[20];
    char text[32];
    // A SHA-1 digest is 20 bytes, which unpadded base64 writes as 27 characters; the 32-byte
    // buffer holds them with room to spare. *out is changed only on success.
    if (zrcrypto__sha1(data, length, digest, sizeof digest) != 20) return ZR_EUNSPEC;
    const int n =
        zrbase64__encode(digest, sizeof digest, text, sizeof text, ZRBASE64_NOPAD | ZRBASE64_URL);
    if (n < 0) return ZR_EUNSPEC;
    out->assign(text, size_t(n));
    return 0;
}

// Opens a growable memory stream for one picture. The first buffer is kept between 1 byte and 4
// MiB, so a frame claiming 200 MiB costs memory only as its bytes really arrive.
void KTFmtPictureCollector::start(const char* mimeType, int64_t expected) {
    mimeType_ = mimeType;
    KTMemStream* mem = nullptr;
    const int first = int(expected > kPictureFirstMax ? kPictureFirstMax
                          : expected < 1              ? 1
                                                      : expected);
    if (KTMemStream__new(&mem, nullptr, first,
                         KTMEMSTREAM_READ | KTMEMSTREAM_WRITE | KTMEMSTREAM_OWNBUFFER |
                             KTMEMSTREAM_GROWABLE | KTMEMSTREAM_ALLOCATE) == 0)
        stream_.reset(mem);
}

bool KTFmtPictureCollector::append(const uint8_t* data, int length) {
    if (!stream_) return false;
    // A short write drops the stream, so an incomplete picture cannot be finished later: append
    // and finish both fail from then on.
    if (length > 0 && stream_->write(data, length) != length) {
        stream_.reset();
        return false;
    }
    return true;
}

// Wraps the collected bytes in a stream that carries the MIME type and hands it to the sink. The
// sink's answer is returned, and the caller counts the picture as taken only if it is 0.
int KTFmtPictureCollector::finish(IKTFormatImplSink* sink) {
    if (!stream_) return ZR_EBADSTATE;
    KTRef<IKTStream> typed;
    int rc = KTStreamWithMimeType__new(stream_.get(), mimeType_.c_str(), typed.put());
    // Let go before rc is looked at, so the collector is empty afterwards whether or not the
    // wrapping worked.
    stream_.reset();
    if (rc != 0) return rc;
    return sink->notifyItemFound(KTFMT_ITEM_THUMBNAIL, KTTYPE_IID_IKTSTREAM, typed.get());
}
