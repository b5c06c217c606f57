// MP4 boxes through the parser front: files made by ffmpeg, and box trees written by python3
// from the MP4 box layout, read back from real files or from a counting stream standing in for
// a 2 GiB file.
#include "media/ktfmtimpl_aac.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "core/ktfilestream.h"
#include "runtime/zrerror.h"
#include "tests/media/fmt_testutil.h"
#include "tests/support/testutil.h"

namespace {

using qbtest::runChild;
using qbtest::TempDir;

// argv[1]: {"boxes": [box], "virtual_mdat": {"at": index, "size": n}}; a box is [type, body,
// {"size": n} or {"large": n}]; a body is a list of boxes (a "meta" gets its 4 bytes of version
// and flags), {"hex": h}, {"data": type word, "text": t or "bin": h} or {"text": t} (mean and
// name, after 4 bytes of version and flags). A virtual mdat is a header of 64-bit size whose
// payload is not written; the offset where it would begin is printed. argv[2]: the output path.
const char kMp4Writer[] = R"PY(
import json, struct, sys
spec = json.loads(sys.argv[1])
def build(node):
    t = node[0].encode("latin-1"); body = node[1]
    if isinstance(body, list): payload = (b"\0\0\0\0" if t == b"meta" else b"") + b"".join(build(c) for c in body)
    elif "hex" in body: payload = bytes.fromhex(body["hex"])
    elif "data" in body: payload = struct.pack(">I", body["data"]) + b"\0\0\0\0" + (body["text"].encode() if "text" in body else bytes.fromhex(body["bin"]))
    else: payload = b"\0\0\0\0" + body["text"].encode()
    opts = node[2] if len(node) > 2 else {}
    if "large" in opts: return struct.pack(">I", 1) + t + struct.pack(">Q", opts["large"]) + payload
    return struct.pack(">I", opts.get("size", 8 + len(payload))) + t + payload
out = b""; virtual = spec.get("virtual_mdat")
for i, node in enumerate(spec["boxes"]):
    if virtual and virtual["at"] == i:
        out += struct.pack(">I", 1) + b"mdat" + struct.pack(">Q", 16 + virtual["size"])
        print(len(out))
    out += build(node)
open(sys.argv[2], "wb").write(out)
)PY";

// Appends unit to itself `times` times, giving an empty string for zero. The long-title cases
// build both the written text and the expected, shorter text with it. The count is in units, not
// bytes: 2039 copies of a two-byte character are 4078 bytes.
std::string mp4Repeat(const std::string& unit, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += unit;
    return out;
}

// A box in the writer's JSON form, not raw bytes. Its 16-byte body makes a 24-byte box, so
// whatever follows it in a written file begins at offset 24.
const char kFtyp[] = R"(["ftyp", {"hex": "4d344120000002004d34412069736f6d"}])";

// mvhd version 0: created and modified (seconds since 1904), time scale, duration, then zeros.
std::string mp4Mvhd(const char* createdHex) {
    // createdHex must be exactly eight hex digits, because it fills two 32-bit fields, created and
    // modified. The time scale and the duration are both 0x3e8 (1000), and the 160 zero digits are
    // 80 bytes, so the body is 100 bytes and the whole box 108. A longer or shorter createdHex
    // would shift the fields behind it.
    return std::string(R"(["mvhd", {"hex": "00000000)") + createdHex + createdHex +
           "000003e8000003e8" + std::string(160, '0') + "\"}]";
}

// Wraps tag boxes in the moov/udta/meta/ilst nesting the parser has to descend. `ilst` is a
// comma-separated run of JSON boxes without the outer brackets, and may be empty. The default mvhd
// has a creation time of zero, which the parser still reports as a date, so tests using it must
// expect or erase that item.
std::string mp4Tags(const std::string& ilst, const std::string& mvhd = mp4Mvhd("00000000")) {
    return "[\"moov\", [" + mvhd + R"(, ["udta", [["meta", [["hdlr", {"hex": "00"}], ["ilst", [)" +
           ilst + "]]]]]]]]";
}

// An MP4 parse: string items, the cover's type and size.
struct Mp4Result {
    std::map<std::string, std::string> items;
    std::string pictureMime;
    // Only the length is kept, not the picture's bytes. Zero means that no picture was reported,
    // or that it was empty.
    size_t pictureSize = 0;
    int state = 0;
};

// Runs the shared pump and cuts its result down to what these tests compare. Failures to make the
// parser or to pump it are recorded inside fmttest::parse, so a caller may get a partial result
// and still has to check the state.
Mp4Result mp4Parse(IKTStream* source, const char* mime = "audio/mp4") {
    fmttest::Parsed parsed = fmttest::parse(source, mime);
    return {parsed.items, parsed.pictureMime, parsed.picture.size(), parsed.state};
}

Mp4Result mp4ParseFile(const std::string& path, const char* mime = "audio/mp4") {
    KTRef<IKTStream> file;
    // EXPECT and not ASSERT, since gtest's fatal assertions need a function returning void. When
    // the open fails, the empty result with state 0 goes back and the caller's own comparisons run
    // against it.
    EXPECT_EQ(KTFile__openStream(file.put(), path.c_str(), 0, KTSTREAM_O_READ), 0);
    if (!file) return {};
    return mp4Parse(file.get(), mime);
}

// Lets python3 write the boxes to a real file and parses that. `boxes` is a comma-separated list
// without brackets. The path is the same for every call with one TempDir, so a later call
// overwrites the earlier file; results hold copies and stay valid.
Mp4Result mp4Written(const TempDir& dir, const std::string& boxes) {
    const std::string path = dir.path() + "/tags.m4a";
    runChild({"python3", "-c", kMp4Writer, "{\"boxes\": [" + boxes + "]}", path});
    return mp4ParseFile(path);
}

// Without -movflags ffmpeg puts the moov box after the media, and with +faststart before it. Both
// layouts must give the same items, so the parser may not depend on meeting the tags before the
// media data.
TEST(KTFmtImplAac, FfmpegFilesWithTheMovieAfterOrBeforeTheMedia) {
    TempDir dir;
    const std::string cover = dir.path() + "/cover.png";
    runChild({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
              "color=red:s=16x16", "-frames:v", "1", cover});
    // The cover goes in with "-c:v copy", so its PNG bytes are not encoded again and the embedded
    // picture must be as long as this file.
    const std::string size = std::to_string(qbtest::readFile(cover).size());
    for (const std::string layout : {"", "+faststart"}) {
        const std::string path = dir.path() + "/song" + layout + ".m4a";
        std::vector<std::string> args = {"ffmpeg",
                                         "-hide_banner",
                                         "-loglevel",
                                         "error",
                                         "-y",
                                         "-f",
                                         "lavfi",
                                         "-i",
                                         "sine=d=2",
                                         "-i",
                                         cover,
                                         "-map",
                                         "0",
                                         "-map",
                                         "1",
                                         "-c:a",
                                         "aac",
                                         "-c:v",
                                         "copy",
                                         "-disposition:v",
                                         "attached_pic",
                                         "-metadata",
                                         "title=Le Titre",
                                         "-metadata",
                                         "artist=Artist",
                                         "-metadata",
                                         "album=Album",
                                         "-metadata",
                                         "genre=Synthpop",
                                         "-metadata",
                                         "track=3/12",
                                         "-metadata",
                                         "creation_time=2010-07-04T12:30:00Z"};
        // ffmpeg applies options to the output named after them, so the layout flag has to be
        // added before the path.
        if (!layout.empty()) args.insert(args.end(), {"-movflags", layout});
        args.push_back(path);
        runChild(args);
        Mp4Result r = mp4ParseFile(path);
        // The date comes from creation_time: 2010-07-04T12:30:00Z is 1278246600 seconds after
        // 1970, reported in milliseconds.
        const std::map<std::string, std::string> expected = {
            {"title", "Le Titre"},
            {"artist", "Artist"},
            {"album", "Album"},
            {"genre", "Synthpop"},
            {"originalTrackNumber", "3/12"},
            {"EXIF-DateTimeOriginal", "1278246600000"},
        };
        // The map is compared whole, so an extra item fails the test. The thumbnail entry is taken
        // out first because the picture is checked by its type and size below.
        r.items.erase(KTFMT_ITEM_THUMBNAIL);
        EXPECT_EQ(r.items, expected) << layout;
        EXPECT_EQ(r.pictureMime, "image/png") << layout;
        EXPECT_EQ(std::to_string(r.pictureSize), size) << layout;
        EXPECT_EQ(r.state, KTFMT_STATE_COMPLETE) << layout;
    }
}

TEST(KTFmtImplAac, TagBoxes) {
    TempDir dir;
    const std::string freeform =
        R"(["----", [["mean", {"text": "com.apple.iTunes"}], ["name", {"text": "iTunes_CDDB_IDs"}],
                     ["data", {"data": 1, "text": "CDDB+1"}]]])";
    // The genre number counts from 1, and 0 and 149 (0x95) fall outside the known names. A track
    // box needs its total: the four-byte form gives no item. The long titles stop at 4080 bytes,
    // which is 4096 less the 16 bytes that stand before the text in a data box. With "x" in front,
    // 2039 two-byte characters reach 4079 bytes; one more would end at 4081, so it is dropped
    // whole.
    const struct {
        const char* what;
        std::string ilst;
        std::map<std::string, std::string> items;
    } cases[] = {
        {"gnre 18", R"(["gnre", [["data", {"data": 0, "bin": "0012"}]]])", {{"genre", "Rock"}}},
        {"gnre 0", R"(["gnre", [["data", {"data": 0, "bin": "0000"}]]])", {{"genre", "Unknown"}}},
        {"gnre 149", R"(["gnre", [["data", {"data": 0, "bin": "0095"}]]])", {{"genre", "Unknown"}}},
        {"trkn 3 of 12",
         R"(["trkn", [["data", {"data": 0, "bin": "00000003000c0000"}]]])",
         {{"originalTrackNumber", "3/12"}}},
        {"a short trkn", R"(["trkn", [["data", {"data": 0, "bin": "00000003"}]]])", {}},
        {"a freeform CDDB id", freeform, {{"xxj-UniqueAlbumID", fmttest::albumId("CDDB+1")}}},
        {"a freeform tag of another name",
         R"(["----", [["mean", {"text": "com.apple.iTunes"}], ["name", {"text": "Other"}],
                      ["data", {"data": 1, "text": "CDDB+1"}]]])",
         {}},
        {"plID",
         R"(["plID", [["data", {"data": 21, "bin": "0102030405060708"}]]])",
         {{"xxj-UniqueAlbumID", fmttest::albumId("0102030405060708")}}},
        {"a title longer than a read",
         R"(["\u00a9nam", [["data", {"data": 1, "text": ")" + std::string(3000, 'n') + "\"}]]]",
         {{"title", std::string(3000, 'n')}}},
        {"an unknown data type", R"(["\u00a9ART", [["data", {"data": 7, "text": "x"}]]])", {}},
        // Past one read: the text one read holds after the box heads, cut where a character
        // begins; the walk goes on after the box.
        {"a title longer than the text buffer",
         R"(["\u00a9nam", [["data", {"data": 1, "text": ")" + std::string(6000, 'n') +
             R"("}]]], ["\u00a9ART", [["data", {"data": 1, "text": "after"}]]])",
         {{"title", std::string(4080, 'n')}, {"artist", "after"}}},
        {"a long title cut inside a character",
         R"(["\u00a9nam", [["data", {"data": 1, "text": "x)" + mp4Repeat("\u00e9", 3000) +
             R"("}]]], ["\u00a9ART", [["data", {"data": 1, "text": "after"}]]])",
         {{"title", "x" + mp4Repeat("\u00e9", 2039)}, {"artist", "after"}}},
    };
    for (const auto& c : cases) {
        Mp4Result r = mp4Written(dir, std::string(kFtyp) + ", " + mp4Tags(c.ilst));
        // The default mvhd adds the same date to each of these files; without this the exact
        // comparison would fail in every case.
        r.items.erase("EXIF-DateTimeOriginal");
        EXPECT_EQ(r.items, c.items) << c.what;
        EXPECT_EQ(r.state, KTFMT_STATE_COMPLETE) << c.what;
    }
}

TEST(KTFmtImplAac, CoversAndCreationTimes) {
    TempDir dir;
    // A JPEG with EXIF (FF D8 FF E1) is no recognised cover; the PNG after it is taken.
    const std::string covers =
        R"(["covr", [["data", {"data": 13, "bin": "ffd8ffe1aabbccdd"}], ["data", {"data": 14, "bin": "89504e470d0a1a0a0000"}],
                     ["data", {"data": 13, "bin": "ffd8ffe000"}]]])";
    // Three pictures are offered and one is kept. The size of 10 shows it is the second: the
    // first, 8 bytes long, is passed over, and the third, 5 bytes long, does not replace a cover
    // already taken.
    Mp4Result r = mp4Written(dir, std::string(kFtyp) + ", " + mp4Tags(covers));
    EXPECT_EQ(r.pictureMime, "image/png");
    EXPECT_EQ(r.pictureSize, 10u);
    // A creation time of zero means 1904, which is 2082844800 seconds before 1970. It is reported
    // as a negative number of milliseconds and not left out.
    EXPECT_EQ(r.items["EXIF-DateTimeOriginal"], "-2082844800000");

    // The stored value counts from 1904. 0xc8562f48 is 3361091400, and less 2082844800 that is
    // 1278246600 seconds. 0x7c25b080 is 2082844800 itself, so it gives "0", which must still be
    // reported as an item.
    const struct {
        const char* created;
        const char* ms;
    } times[] = {{"c8562f48", "1278246600000"}, {"7c25b080", "0"}};
    for (const auto& t : times) {
        Mp4Result m = mp4Written(dir, std::string(kFtyp) + ", " + mp4Tags("", mp4Mvhd(t.created)));
        EXPECT_EQ(m.items["EXIF-DateTimeOriginal"], t.ms) << t.created;
    }
}

// Sizes that contradict the file must end in a definite state, with parseAll still answering 0, as
// the shared helper expects. The two 64-bit sizes, 2^64-1 and 2^63, do not fit a signed 64-bit
// offset. Where a valid title follows a box that stops the walk, the empty item map shows that the
// parser did not go on to it.
TEST(KTFmtImplAac, InconsistentBoxesEndWithoutOverreading) {
    TempDir dir;
    const std::string title = R"(["\u00a9nam", [["data", {"data": 1, "text": "T"}]]])";
    const struct {
        const char* what;
        std::string boxes;
        int state;
        std::map<std::string, std::string> items;
    } cases[] = {
        {"a box of size 0xFFFFFFFFFFFFFFFF",
         std::string(kFtyp) + R"(, ["mdat", {"hex": "00"}, {"large": 18446744073709551615}], )" +
             mp4Tags(title),
         KTFMT_STATE_FAILED,
         {}},
        {"a box of size 0x8000000000000000",
         std::string(kFtyp) + R"(, ["mdat", {"hex": "00"}, {"large": 9223372036854775808}], )" +
             mp4Tags(title),
         KTFMT_STATE_FAILED,
         {}},
        {"a box smaller than its header",
         std::string(kFtyp) + R"(, ["free", {"hex": ""}, {"size": 4}])",
         KTFMT_STATE_FAILED,
         {}},
        {"a box of size 0 ends the walk",
         std::string(kFtyp) + R"(, ["mdat", {"hex": ""}, {"size": 0}], )" + mp4Tags(title),
         KTFMT_STATE_COMPLETE,
         {}},
        {"a child past its parent's end",
         std::string(kFtyp) + R"(, ["moov", [["udta", {"hex": "00"}, {"size": 4096}]]], )" +
             mp4Tags(title),
         KTFMT_STATE_COMPLETE,
         {}},
        {"a data box past its tag box",
         std::string(kFtyp) + ", " +
             mp4Tags(R"(["\u00a9nam", [["data", {"data": 1, "text": "T"}, {"size": 300}]]], )" +
                     title),
         KTFMT_STATE_COMPLETE,
         {{"EXIF-DateTimeOriginal", "-2082844800000"}, {"title", "T"}}},
        {"a media box past the file's end",
         std::string(kFtyp) + R"(, ["mdat", {"hex": "00"}, {"size": 4000000000}])",
         KTFMT_STATE_SEEKING,
         {}},
    };
    for (const auto& c : cases) {
        Mp4Result r = mp4Written(dir, c.boxes);
        EXPECT_EQ(r.state, c.state) << c.what;
        // Compared whole, date included, so items from a moov behind the broken box would show up
        // here.
        EXPECT_EQ(r.items, c.items) << c.what;
    }
}

TEST(KTFmtImplAac, MovieAfterTwoGibibytesOfMediaTakesAFewReads) {
    TempDir dir;
    const std::string path = dir.path() + "/big.m4a";
    // More than 2^31 bytes, so an offset kept in a signed 32-bit integer would overflow on the way
    // to the moov box.
    const int64_t gap = (int64_t(2) << 30) + 12345;
    const std::string json =
        std::string("{\"virtual_mdat\": {\"at\": 1, \"size\": ") + std::to_string(gap) +
        "}, \"boxes\": [" + kFtyp + ", " +
        mp4Tags(R"(["\u00a9nam", [["data", {"data": 1, "text": "Far"}]]])", mp4Mvhd("c8562f48")) +
        "]}";
    const std::string printed = runChild({"python3", "-c", kMp4Writer, json, path});
    const std::string bytes = qbtest::readFile(path);
    // The writer prints where the media's payload would begin: 24 bytes of ftyp and a 16-byte mdat
    // header make 40. std::stoul stops at the newline that follows the number.
    const size_t gapAt = size_t(std::stoul(printed));
    // Something must follow the cut, or the stream would have no moov box to find after the gap.
    ASSERT_LT(gapAt, bytes.size());
    // Puts the gap back between the two halves, so that the offsets agree with the 64-bit size in
    // the mdat header although the zeros are not stored anywhere.
    KTRef<fmttest::CountingStream> source(
        new fmttest::CountingStream(bytes.substr(0, gapAt), gap, bytes.substr(gapAt)));
    Mp4Result r = mp4Parse(source.get(), "video/mp4");
    const std::map<std::string, std::string> expected = {
        {"title", "Far"}, {"EXIF-DateTimeOriginal", "1278246600000"}};
    EXPECT_EQ(r.items, expected);
    EXPECT_EQ(r.state, KTFMT_STATE_COMPLETE);
    // The parser has to seek over the media. Reading through it 4096 bytes at a time would take
    // more than half a million reads.
    EXPECT_LE(source->reads, 3);
    EXPECT_LE(source->bytesRead, 3 * 4096);
}

}  // namespace
