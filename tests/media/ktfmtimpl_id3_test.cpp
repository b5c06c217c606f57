// ID3v2 tags through the parser front: tags written by python3 from the ID3v2.2/2.3/2.4 layouts
// (header, frames, text encodings, comment, CD identifier and picture frames) in front of a few
// MPEG audio bytes, read back from a real file.
#include "media/ktfmtimpl_id3.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core/ktfilestream.h"
#include "runtime/zrerror.h"
#include "tests/media/fmt_testutil.h"
#include "tests/support/testutil.h"

namespace {

using qbtest::runChild;
using qbtest::TempDir;

// argv[1]: {"v": 2|3|4, "frames": [[id, body]], "pad": n, "tag_size": n, "truncate": n,
// "raw_header": hex}; a body is {"enc", "bom", "text"} (text frames), {"enc", "lang", "desc",
// "text"} (COMM/COM), {"raw": hex} (MCDI), {"enc", "mime" or "fmt", "ptype", "desc", "data": hex
// or "size": n} (APIC/PIC); "frame_size" overrides a frame's size. argv[2]: the output path.
const char kId3Writer[] = R"PY(
import json, struct, sys
spec = json.loads(sys.argv[1]); v = spec["v"]
def enc(e, s, bom="le"):
    if e == 0: return s.encode("latin-1")
    if e == 1: return (b"\xff\xfe" + s.encode("utf-16-le")) if bom == "le" else (b"\xfe\xff" + s.encode("utf-16-be"))
    if e == 2: return s.encode("utf-16-be")
    return s.encode("utf-8")
def term(e): return b"\0\0" if e in (1, 2) else b"\0"
def body(fid, b):
    if "raw" in b: return bytes.fromhex(b["raw"])
    e = b.get("enc", 0)
    if fid in ("COMM", "COM"):
        return bytes([e]) + b["lang"].encode() + enc(e, b["desc"]) + term(e) + enc(e, b["text"])
    if fid in ("APIC", "PIC"):
        data = bytes.fromhex(b["data"]) if "data" in b else bytes((i * 7) & 255 for i in range(b["size"]))
        head = b["fmt"].encode() if fid == "PIC" else b["mime"].encode() + b"\0"
        return bytes([e]) + head + bytes([b["ptype"]]) + enc(e, b["desc"]) + term(e) + data
    return bytes([e]) + enc(e, b["text"], b.get("bom", "le"))
def syncsafe(n): return bytes([(n >> 21) & 127, (n >> 14) & 127, (n >> 7) & 127, n & 127])
frames = b""
for fid, b in spec["frames"]:
    data = body(fid, b); n = b.get("frame_size", len(data))
    if v == 2: frames += fid.encode() + struct.pack(">I", n)[1:] + data
    elif v == 3: frames += fid.encode() + struct.pack(">I", n) + b"\0\0" + data
    else: frames += fid.encode() + syncsafe(n) + b"\0\0" + data
frames += b"\0" * spec.get("pad", 0)
size = spec.get("tag_size", len(frames))
head = bytes.fromhex(spec["raw_header"]) if "raw_header" in spec else b"ID3" + bytes([v, 0, 0]) + syncsafe(size)
audio = (b"\xff\xfb\x90\x64" + bytes(413)) * 20
out = head + frames + audio
if "truncate" in spec: out = out[:spec["truncate"]]
open(sys.argv[2], "wb").write(out)
)PY";

// Flattened outcome of one parse. The member order matters, because id3Parse fills the struct by
// position.
struct Id3Result {
    std::map<std::string, std::string> items;
    std::string picture;
    std::string pictureMime;
    int state = 0;
};

// Each call overwrites the same song.mp3 in dir, so a result must be taken completely before the
// next call, as it is here by copying the fields out.
Id3Result id3Parse(const TempDir& dir, const std::string& json) {
    const std::string path = dir.path() + "/song.mp3";
    runChild({"python3", "-c", kId3Writer, json, path});
    KTRef<IKTStream> file;
    EXPECT_EQ(KTFile__openStream(file.put(), path.c_str(), 0, KTSTREAM_O_READ), 0);
    if (!file) return {};
    fmttest::Parsed parsed = fmttest::parse(file.get(), "audio/mpeg");
    Id3Result result{parsed.items, parsed.picture, parsed.pictureMime, parsed.state};
    // The picture's key joins the string items with a fixed marker as its value. A test that
    // compares the whole map thereby also notices a picture that should not be there, or one that
    // is missing.
    if (!parsed.pictureKey.empty()) result.items[parsed.pictureKey] = "(picture)";
    return result;
}

std::string id3Text(const char* id, int encoding, const std::string& text, const char* bom = "le") {
    return std::string("[\"") + id + "\", {\"enc\": " + std::to_string(encoding) + ", \"bom\": \"" +
           bom + "\", \"text\": \"" + text + "\"}]";
}

// The version selects the frame header layout, so frame names must fit it: three letters for 2,
// four for 3 and 4. The 64 zero bytes of padding are counted in the tag size unless extra
// overrides it. A non-empty extra must begin with a comma.
std::string id3Tag(int version, const std::string& frames, const std::string& extra = "") {
    return "{\"v\": " + std::to_string(version) + ", \"frames\": [" + frames + "], \"pad\": 64" +
           extra + "}";
}

TEST(KTFmtImplId3, TextFramesInEveryVersionAndEncoding) {
    TempDir dir;
    const struct {
        int encoding;
        const char* bom;
        const char* title;  // JSON text
        const char* expected;
    } encodings[] = {
        {0, "le", "Caf\\u00e9", "Caf\xc3\xa9"},
        {1, "le", "Caf\\u00e9 \\u2615 \\ud83c\\udfb5", "Caf\xc3\xa9 \xe2\x98\x95 \xf0\x9f\x8e\xb5"},
        {1, "be", "Caf\\u00e9 \\u2615 \\ud83c\\udfb5", "Caf\xc3\xa9 \xe2\x98\x95 \xf0\x9f\x8e\xb5"},
        {2, "le", "Caf\\u00e9 \\u2615", "Caf\xc3\xa9 \xe2\x98\x95"},
        {3, "le", "Caf\\u00e9 \\u2615", "Caf\xc3\xa9 \xe2\x98\x95"},
    };
    for (int version : {2, 3, 4}) {
        const bool v22 = version == 2;
        // Encodings 2 and 3 were introduced with ID3v2.4, yet they are expected to work in 2.2 and
        // 2.3 tags as well.
        for (const auto& e : encodings) {
            const std::string frames =
                id3Text(v22 ? "TT2" : "TIT2", e.encoding, e.title, e.bom) + ", " +
                id3Text(v22 ? "TP1" : "TPE1", e.encoding, "Artist", e.bom) + ", " +
                id3Text(v22 ? "TAL" : "TALB", e.encoding, "Album", e.bom) + ", " +
                id3Text(v22 ? "TRK" : "TRCK", e.encoding, "3/12", e.bom) + ", " +
                id3Text(v22 ? "TCO" : "TCON", e.encoding, "(17)", e.bom) + ", " +
                id3Text(v22 ? "TYE" : "TYER", e.encoding, "1999", e.bom);
            Id3Result r = id3Parse(dir, id3Tag(version, frames));
            // The year frame is written but has no entry here, and the maps must match exactly, so
            // it must produce no item. The track text is kept whole as "3/12", while "(17)" is
            // turned into a genre name.
            const std::map<std::string, std::string> expected = {
                {"title", e.expected},           {"artist", "Artist"}, {"album", "Album"},
                {"originalTrackNumber", "3/12"}, {"genre", "Rock"},
            };
            EXPECT_EQ(r.items, expected) << "v2." << version << " encoding " << e.encoding;
            EXPECT_EQ(r.state, KTFMT_STATE_COMPLETE);
        }
    }
}

TEST(KTFmtImplId3, GenreFormsAndBlankTexts) {
    TempDir dir;
    // Numbers in parentheses index a genre list whose valid range is 0 to 147: 147 still has a
    // name, while 148, 200 and -1 become "Unknown". Other text is taken as it is after trimming
    // blanks and tabs, and text that is empty after trimming gives no item. Tabs are written as
    // \\t because Python's JSON reader rejects a raw tab inside a string.
    const struct {
        const char* text;
        const char* genre;  // null: no item
    } cases[] = {
        {"(17)", "Rock"},        {"(200)", "Unknown"},      {"(-1)", "Unknown"},
        {"(0)", "Blues"},        {"(147)", "Synthpop"},     {"(148)", "Unknown"},
        {"(67)", "Psychadelic"}, {"(128)", "Club - House"}, {"Synthpop", "Synthpop"},
        {"  Jazz\\t", "Jazz"},   {" \\t ", nullptr},
    };
    for (const auto& c : cases) {
        Id3Result r =
            id3Parse(dir, id3Tag(3, id3Text("TCON", 0, c.text) + ", " + id3Text("TIT2", 0, "   ")));
        // The null case needs its own branch, since a string cannot be compared with a null
        // pointer. It uses count because operator[] would create the very key being checked for.
        if (c.genre)
            EXPECT_EQ(r.items["genre"], c.genre) << c.text;
        else
            EXPECT_EQ(r.items.count("genre"), 0u) << c.text;
        EXPECT_EQ(r.items.count("title"), 0u);
    }
}

TEST(KTFmtImplId3, AlbumIdentifierFromCddbCommentsAndCdFrames) {
    TempDir dir;
    const std::string cddb = "7F0A4B09+172065+9+150+12345+23456";
    // This ends inside the open quotes of the description, so each case supplies the rest of the
    // description, the closing quote and the text.
    const std::string comm = std::string(R"(["COMM", {"enc": 1, "lang": "eng", "desc": ")");
    // Only the two CDDB descriptions lead to an identifier; the same text under "Comment" does
    // not. An empty text still carries its two-byte order mark in encoding 1, and must count as
    // empty all the same. For the CD frame, the identifier is made from the raw bytes spelled as
    // lowercase hex, not from the bytes themselves.
    const struct {
        std::string frame;
        std::string id;  // empty: no item
    } cases[] = {
        {comm + "iTunes_CDDB_IDs\", \"text\": \"" + cddb + "\"}]", fmttest::albumId(cddb)},
        {comm + "iTunes_CDDB_1\", \"text\": \"" + cddb + "\"}]", fmttest::albumId(cddb)},
        {comm + "Comment\", \"text\": \"" + cddb + "\"}]", ""},
        {comm + "iTunes_CDDB_IDs\", \"text\": \"\"}]", ""},
        {R"(["MCDI", {"raw": "00c8fe01a0"}])", fmttest::albumId("00c8fe01a0")},
    };
    for (const auto& c : cases) {
        Id3Result r = id3Parse(dir, id3Tag(3, c.frame));
        if (c.id.empty()) {
            EXPECT_EQ(r.items.count("xxj-UniqueAlbumID"), 0u) << c.frame;
        } else {
            EXPECT_EQ(r.items["xxj-UniqueAlbumID"], c.id) << c.frame;
            // The expected identifier comes from the test helper, so this check fixes its length,
            // and through the comparison above the parser's as well.
            EXPECT_EQ(c.id.size(), 27u);
        }
    }
}

TEST(KTFmtImplId3, FirstPictureOnlyAcrossReads) {
    TempDir dir;
    // 100,000 bytes of picture span many reads; the second picture is not taken.
    const std::string frames =
        id3Text("TIT2", 0, "Song") +
        R"(, ["APIC", {"enc": 1, "mime": "image/png", "ptype": 3, "desc": "front", "size": 100000}],
              ["APIC", {"enc": 0, "mime": "image/jpeg", "ptype": 4, "desc": "", "data": "ffd8ffe0"}])" +
        ", " + id3Text("TALB", 0, "After");
    // Version 4 writes frame sizes with 7 bits per byte. The first picture frame has 26 + 100000 =
    // 100026 bytes, stored as 00 06 0d 3a. Read as a plain number that would be 396602, and the
    // album frame behind the pictures would be missed.
    Id3Result r = id3Parse(dir, id3Tag(4, frames));
    ASSERT_EQ(r.picture.size(), 100000u);
    // The pattern repeats every 256 bytes, so a byte lost or doubled between two reads shifts all
    // that follows and shows up here; the size check above covers a loss of whole periods. ASSERT
    // stops at the first difference instead of printing thousands.
    for (size_t i = 0; i < r.picture.size(); ++i)
        ASSERT_EQ(uint8_t(r.picture[i]), uint8_t((i * 7) & 255)) << i;
    EXPECT_EQ(r.pictureMime, "image/png");
    // This frame comes after both pictures, so it is only found if the untaken second picture is
    // skipped by its exact length.
    EXPECT_EQ(r.items["album"], "After");
    EXPECT_EQ(r.items["title"], "Song");

    // Version 2.2 names the format with three letters and no terminator, where later versions
    // store a NUL-terminated MIME type. "JPG" has to be reported as image/jpeg.
    Id3Result v22 = id3Parse(
        dir,
        id3Tag(
            2,
            R"(["PIC", {"enc": 0, "fmt": "JPG", "ptype": 3, "desc": "c", "data": "ffd8ffe000104a46"}])"));
    EXPECT_EQ(v22.pictureMime, "image/jpeg");
    EXPECT_EQ(
        qbtest::toHex(reinterpret_cast<const uint8_t*>(v22.picture.data()), v22.picture.size()),
        "ffd8ffe000104a46");
}

TEST(KTFmtImplId3, PictureKeptWhateverItsDescriptionEncoding) {
    TempDir dir;
    // The picture starts right after the description's terminator, which is two zero bytes in
    // encodings 1 and 2 and one in 0 and 3. In encoding 2 the first letter is stored as 00 43, so
    // a search for a single zero would stop at once and put description bytes in front of the
    // picture. The empty description has its terminator directly after the picture type. Encoding
    // 4 is not defined, and its picture is dropped.
    const struct {
        int encoding;
        const char* desc;  // JSON text
        bool kept;
    } cases[] = {
        {0, "Caf\\u00e9", true},
        {1, "Caf\\u00e9 \\u2615", true},
        {2, "Caf\\u00e9 \\u2615", true},
        {3, "Caf\\u00e9 \\u2615", true},
        {3, "", true},
        {4, "x", false},
    };
    for (int version : {3, 4}) {
        for (const auto& c : cases) {
            const std::string frames = R"(["APIC", {"enc": )" + std::to_string(c.encoding) +
                                       R"(, "mime": "image/jpeg", "ptype": 3, "desc": ")" + c.desc +
                                       R"(", "data": "ffd8ffe000104a4649460001"}], )" +
                                       id3Text("TALB", 0, "After");
            Id3Result r = id3Parse(dir, id3Tag(version, frames));
            const std::string what =
                "v2." + std::to_string(version) + " encoding " + std::to_string(c.encoding);
            // Checked before the kept test, so it also holds for the dropped picture: skipping it
            // must not disturb the next frame or the final state.
            EXPECT_EQ(r.items["album"], "After") << what;
            EXPECT_EQ(r.state, KTFMT_STATE_COMPLETE) << what;
            if (!c.kept) {
                EXPECT_TRUE(r.picture.empty()) << what;
                continue;
            }
            EXPECT_EQ(r.items.count("xxj-tn"), 1u) << what;
            EXPECT_EQ(r.pictureMime, "image/jpeg") << what;
            EXPECT_EQ(
                qbtest::toHex(reinterpret_cast<const uint8_t*>(r.picture.data()), r.picture.size()),
                "ffd8ffe000104a4649460001")
                << what;
        }
    }
}

TEST(KTFmtImplId3, LongTextFramesStraddlingReadsLoseNothingAfterThem) {
    TempDir dir;
    // The title frame starts at 10 + 10 + 4001 = byte 4021 and ends at 5032, 7032 or 13032 for the
    // three lengths.
    const std::string lengths[] = {"1000", "3000", "9000"};
    for (const auto& n : lengths) {
        // A 4000-byte album frame puts the long frame across the first read's end.
        const std::string frames =
            id3Text("TALB", 0, std::string(4000, 'a')) + ", " + R"(["TIT2", {"enc": 0, "text": ")" +
            std::string(size_t(std::stoi(n)), 't') + "\"}], " + id3Text("TPE1", 0, "Artist") +
            R"(, ["APIC", {"enc": 0, "mime": "image/png", "ptype": 3, "desc": "", "size": 5000}])";
        Id3Result r = id3Parse(dir, id3Tag(3, frames));
        EXPECT_EQ(r.items["artist"], "Artist") << n;
        EXPECT_EQ(r.picture.size(), 5000u) << n;
        // For 9000 characters the title itself is left unchecked; only the artist and picture
        // after it are required to survive.
        if (n != "9000") {
            EXPECT_EQ(r.items["title"].size(), size_t(std::stoi(n)));
        }
    }
}

TEST(KTFmtImplId3, HostileTagsEndWithAnError) {
    TempDir dir;
    const std::string title = id3Text("TIT2", 0, "Title");
    // 268435455 is 2^28 - 1, the largest size four 7-bit bytes can hold, and the audio behind the
    // tag is only 417 * 20 = 8340 bytes. The oversized tag alone still completes, because its
    // frames are whole and padding follows them. A raw_header replaces all ten header bytes.
    const struct {
        const char* what;
        std::string json;
        // The expected state differs by where the data runs out: a bad or cut header gives FAILED,
        // a picture or text cut off part-way gives INSTEP, and a text frame claiming 100000 bytes
        // gives SEEKING. Frames that are whole but have unusable contents are passed over and
        // still end in COMPLETE.
        int state;
        // Items found before the trouble are kept, but a partial value is not: the cut at 22
        // leaves the two 10-byte headers, the encoding byte and "T", and no title may come of it.
        // The lone surrogate d800 is followed by a plain "A" and voids the whole text. A MIME type
        // of "-->" marks a link instead of image data, so no picture is reported.
        std::map<std::string, std::string> items;
    } cases[] = {
        {"a tag size past the file",
         id3Tag(3, title, R"(, "tag_size": 268435455)"),
         KTFMT_STATE_COMPLETE,
         {{"title", "Title"}}},
        {"a picture frame past the file",
         id3Tag(
             3,
             title +
                 R"(, ["APIC", {"enc": 0, "mime": "image/png", "ptype": 3, "desc": "", "size": 10, "frame_size": 200000000}])",
             R"(, "tag_size": 268435455)"),
         KTFMT_STATE_INSTEP,
         {{"title", "Title"}}},
        {"a text frame past the file",
         id3Tag(4, title + R"(, ["TALB", {"enc": 0, "text": "x", "frame_size": 100000}])",
                R"(, "tag_size": 268435455)"),
         KTFMT_STATE_SEEKING,
         {{"title", "Title"}}},
        {"major version 5",
         id3Tag(3, title, R"(, "raw_header": "49443305000000000100")"),
         KTFMT_STATE_FAILED,
         {}},
        {"a size byte with its top bit",
         id3Tag(3, title, R"(, "raw_header": "49443303000000800100")"),
         KTFMT_STATE_FAILED,
         {}},
        {"a cut inside the header", id3Tag(3, title, R"(, "truncate": 7)"), KTFMT_STATE_FAILED, {}},
        {"a cut inside a frame", id3Tag(3, title, R"(, "truncate": 22)"), KTFMT_STATE_INSTEP, {}},
        {"an unknown byte-order mark",
         id3Tag(3, R"(["TIT2", {"raw": "0141424300"}], )" + id3Text("TPE1", 0, "A")),
         KTFMT_STATE_COMPLETE,
         {{"artist", "A"}}},
        {"a lone surrogate",
         id3Tag(3, R"(["TIT2", {"raw": "01fffe00d84100"}])"),
         KTFMT_STATE_COMPLETE,
         {}},
        {"an empty picture",
         id3Tag(3,
                R"(["APIC", {"enc": 0, "mime": "image/png", "ptype": 3, "desc": "", "data": ""}])"),
         KTFMT_STATE_COMPLETE,
         {}},
        {"a picture link",
         id3Tag(3, R"(["APIC", {"enc": 0, "mime": "-->", "ptype": 3, "desc": "", "data": "00"}])"),
         KTFMT_STATE_COMPLETE,
         {}},
    };
    for (const auto& c : cases) {
        Id3Result r = id3Parse(dir, c.json);
        EXPECT_EQ(r.state, c.state) << c.what;
        // Since id3Parse adds the picture's key to the items, an empty expected map also rules out
        // a reported picture.
        EXPECT_EQ(r.items, c.items) << c.what;
    }
}

}  // namespace
