// EXIF and TIFF through the parser front: JPEG files written by python3 from the TIFF layout
// (directories, entries, out-of-line values), read back from a real file.
#include "media/ktfmtimpl_exif.h"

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

// argv[1]: a JSON description, argv[2]: the output path. Directories "ifd0", "exif", "gps" hold
// [tag, type, count or null, value]; a value is {"s": text} (ASCII, written as given), {"r":
// [[num, den] x3]}, {"ptr": directory}, {"ss": n} (a signed short) or {"h": hex}. "gps_first"
// places the GPS directory before the first one; "ifd0_offset" overrides the header's pointer;
// "truncate" cuts the file; "tiff_only" writes the TIFF data without the JPEG around it.
const char kExifWriter[] = R"PY(
import json, struct, sys
spec = json.loads(sys.argv[1]); o = spec.get("order", "<")
def val(v):
    if "s" in v: return v["s"].encode("latin-1"), 2
    if "r" in v: return b"".join(struct.pack(o + "II", n, d) for n, d in v["r"]), 3
    if "ss" in v: return struct.pack(o + "h", v["ss"]), 1
    if "h" in v: return bytes.fromhex(v["h"]), len(bytes.fromhex(v["h"]))
    return None, 1
def size(ents):
    n = 2 + 12 * len(ents) + 4
    for t, ty, c, v in ents:
        b, _ = val(v)
        if b is not None and len(b) > 4: n += len(b) + (len(b) & 1)
    return n
names = ["gps", "ifd0", "exif"] if spec.get("gps_first") else ["ifd0", "exif", "gps"]
dirs = {k: spec[k] for k in names if spec.get(k) is not None}
offs = {}; pos = 8
for k in names:
    if k in dirs: offs[k] = pos; pos += size(dirs[k])
out = bytearray((b"II" if o == "<" else b"MM") + struct.pack(o + "HI", 42, spec.get("ifd0_offset", offs["ifd0"])))
for k in names:
    if k not in dirs: continue
    ents = dirs[k]; data_at = offs[k] + 2 + 12 * len(ents) + 4
    body = bytearray(struct.pack(o + "H", len(ents))); extra = bytearray()
    for t, ty, c, v in ents:
        b, n = val(v)
        if b is None: b = struct.pack(o + "I", offs[v["ptr"]])
        if c is None: c = n if "s" not in v else len(b)
        if len(b) <= 4: body += struct.pack(o + "HHI", t, ty, c) + b.ljust(4, b"\0")
        else:
            body += struct.pack(o + "HHII", t, ty, c, data_at + len(extra))
            extra += b + (b"\0" if len(b) & 1 else b"")
    out += body + struct.pack(o + "I", 0) + extra
tiff = bytes(out)
if spec.get("tiff_only"): data = tiff
else:
    app0 = b"\xff\xe0" + struct.pack(">H", 16) + b"JFIF\0\x01\x01\0\0\x01\0\x01\0\0"
    app1 = b"\xff\xe1" + struct.pack(">H", 8 + len(tiff)) + b"Exif\0\0" + tiff
    data = b"\xff\xd8" + app0 + app1 + b"\xff\xda" + bytes(range(256)) * 64 + b"\xff\xd9"
if "truncate" in spec: data = data[:spec["truncate"]]
open(sys.argv[2], "wb").write(data)
)PY";

// Degrees, minutes and seconds as three fractions: 48 + 51/60 + 29.6/3600 = 48.858222 to six
// decimals. The seconds are stored as 296/10, so the expected text only comes out if denominators
// are applied.
const char kParis[] = R"({"r": [[48, 1], [51, 1], [296, 10]]})";
// 2 + 17/60 + 40.2/3600 = 2.294500. The trailing zeros matter, because the tests compare text and
// not numbers.
const char kTower[] = R"({"r": [[2, 1], [17, 1], [402, 10]]})";

std::string exifJson(const std::string& order, const std::string& gps, const std::string& extra) {
    return R"({"order": ")" + order +
           R"(", "ifd0": [[271, 2, null, {"s": "Canon\u0000"}], [272, 2, null, {"s": "AB\u0000"}],
               [34665, 4, 1, {"ptr": "exif"}], [34853, 4, 1, {"ptr": "gps"}]],
           "exif": [[36867, 2, null, {"s": "2010:07:04 12:30:00\u0000"}],
                    [34858, 8, 1, {"ss": -5}]],
           "gps": )" +
           gps + extra + "}";
}

// The writer appends out-of-line values in entry order, so longitudeFirst swaps the two 24-byte
// coordinate values in the file as well as their entries. The references are 2 bytes with their
// NUL and stay inline.
std::string gpsJson(const char* latRef, const char* lonRef, bool longitudeFirst) {
    std::string lat =
        std::string(R"([1, 2, 2, {"s": ")") + latRef + R"(\u0000"}], [2, 5, 3, )" + kParis + "]";
    std::string lon =
        std::string(R"([3, 2, 2, {"s": ")") + lonRef + R"(\u0000"}], [4, 5, 3, )" + kTower + "]";
    return "[" + (longitudeFirst ? lon + ", " + lat : lat + ", " + lon) + "]";
}

// Writes the file, pumps it through a parser for `mime` and answers its string items.
std::map<std::string, std::string> exifItems(const TempDir& dir, const std::string& json,
                                             const char* mime = "image/jpeg",
                                             int* state = nullptr) {
    const std::string path = dir.path() + "/photo.jpg";
    runChild({"python3", "-c", kExifWriter, json, path});
    // A failed open is reported without stopping the function, because the fatal gtest macros need
    // a void return type. The null check below then keeps the parser from being handed a missing
    // stream; state stays untouched on that path.
    KTRef<IKTStream> file;
    EXPECT_EQ(KTFile__openStream(file.put(), path.c_str(), 0, KTSTREAM_O_READ), 0);
    if (!file) return {};
    fmttest::Parsed parsed = fmttest::parse(file.get(), mime);
    if (state) *state = parsed.state;
    return parsed.items;
}

TEST(KTFmtImplExif, ReportsCameraDateAndPositionInBothByteOrders) {
    TempDir dir;
    // The whole map is compared, so an unexpected extra item fails too: the signed short under tag
    // 34858 must add no string item. The date is milliseconds since 1970 with 2010:07:04 12:30:00
    // taken as UTC, 1278246600 seconds times 1000.
    const std::map<std::string, std::string> expected = {
        {"EXIF-Make", "Canon"},
        {"EXIF-Model", "AB"},
        {"EXIF-DateTimeOriginal", "1278246600000"},
        {"EXIF-GPSCoordinates", "48.858222,2.294500"},
    };
    // "<" writes an II header with little-endian numbers and ">" an MM header with big-endian
    // ones; the result must not depend on which was used.
    for (const char* order : {"<", ">"}) {
        int state = 0;
        EXPECT_EQ(
            exifItems(dir, exifJson(order, gpsJson("N", "E", false), ""), "image/jpeg", &state),
            expected)
            << order;
        EXPECT_EQ(state, KTFMT_STATE_COMPLETE);
    }
}

TEST(KTFmtImplExif, PositionSignsAndOrder) {
    TempDir dir;
    const struct {
        const char* latRef;
        const char* lonRef;
        bool longitudeFirst;
        const char* text;
    } cases[] = {
        {"S", "W", false, "-48.858222,-2.294500"},
        {"N", "W", false, "48.858222,-2.294500"},
        // The latitude's value lies after the longitude's: both still count.
        {"N", "E", true, "48.858222,2.294500"},
    };
    for (const auto& c : cases) {
        auto items =
            exifItems(dir, exifJson("<", gpsJson(c.latRef, c.lonRef, c.longitudeFirst), ""));
        // If the item is missing, operator[] inserts an empty string, so the comparison fails
        // instead of crashing. That is harmless here because items is local to each pass.
        EXPECT_EQ(items["EXIF-GPSCoordinates"], c.text) << c.latRef << c.lonRef;
    }
}

TEST(KTFmtImplExif, GpsDirectoryBeforeTheFirstIsNotRead) {
    TempDir dir;
    // With gps_first the GPS directory sits at TIFF offset 8 and takes 2 + 4*12 + 4 + 48 = 102
    // bytes, which puts the first directory at 110. Its GPS pointer therefore leads backwards,
    // while the one to the EXIF directory still leads forwards. Only the backward one is expected
    // to yield nothing.
    auto items = exifItems(dir, exifJson(">", gpsJson("N", "E", false), R"(, "gps_first": true)"));
    EXPECT_EQ(items.count("EXIF-GPSCoordinates"), 0u);
    EXPECT_EQ(items["EXIF-Make"], "Canon");
    EXPECT_EQ(items["EXIF-DateTimeOriginal"], "1278246600000");
}

TEST(KTFmtImplExif, TiffDataAloneThroughTheTiffFactory) {
    TempDir dir;
    const std::string path = dir.path() + "/raw.tif";
    runChild({"python3", "-c", kExifWriter,
              exifJson(">", gpsJson("S", "E", false), R"(, "tiff_only": true)"), path});
    KTRef<IKTStream> file;
    ASSERT_EQ(KTFile__openStream(file.put(), path.c_str(), 0, KTSTREAM_O_READ), 0);
    KTRef<IKTFormatParser> parser;
    // The factory is named outright here, whereas exifItems picks the parser by MIME type. The
    // data starts directly with the TIFF header, with no JPEG segments in front.
    ASSERT_EQ(KTFmtParser__createWithImpl(file.get(), KTFmtImplFactTiff__get(), parser.put()), 0);
    EXPECT_EQ(parser->parseAll(), 0);
    KTRef<IKTMap> items;
    parser->getResults(items.put());
    EXPECT_STREQ(items->getString("EXIF-Model"), "AB");
    EXPECT_STREQ(items->getString("EXIF-GPSCoordinates"), "-48.858222,2.294500");
    parser->close();
    // The EXIF factory does not take bare TIFF data.
    KTRef<IKTStream> again;
    // A fresh stream is opened for the second attempt, so it starts from the beginning of the file
    // whatever the first parser did to its own stream.
    ASSERT_EQ(KTFile__openStream(again.put(), path.c_str(), 0, KTSTREAM_O_READ), 0);
    EXPECT_EQ(KTFmtParser__createWithImpl(again.get(), KTFmtImplFactExif__get(), parser.put()),
              ZR_ENOENT);
    again->close();
}

TEST(KTFmtImplExif, HostileDirectoriesEndWithoutOverreading) {
    TempDir dir;
    // The text and its NUL fill 34 bytes while the entry claims 2147483647. The expected item is
    // the full 33 characters, so reading has to end at the NUL and not follow the count.
    const std::string make =
        R"([271, 2, 2147483647, {"s": "Nikon Corporation and a long tail\u0000"}])";
    // The offset 4294967280 is 16 below 2^32, so adding a directory's size to it in 32 bits would
    // wrap to a small number. The bad date has the right length of 20 and fails on its contents
    // alone: month 13, day 44, hour 99. Fractions over zero count as 0, and with no N/S or E/W
    // entry the position stays positive.
    const struct {
        const char* what;
        std::string json;
        // In the cut files the TIFF data starts at byte 30. Cutting at 50 leaves the directory's
        // count and 10 bytes of its first 12-byte entry, so nothing is reported. Cutting at 140
        // leaves 12 of the date's 20 bytes, which run from 128 to 148; Make and Model lie earlier
        // and must survive.
        std::map<std::string, std::string> items;
    } cases[] = {
        {"a Make count of 0x7FFFFFFF",
         R"({"ifd0": [)" + make + "]}",
         {{"EXIF-Make", "Nikon Corporation and a long tail"}}},
        {"a first directory far past the end", R"({"ifd0": [], "ifd0_offset": 4294967280})", {}},
        {"a first directory inside the header", R"({"ifd0": [], "ifd0_offset": 2})", {}},
        {"a date that is no date",
         R"({"ifd0": [[34665, 4, 1, {"ptr": "exif"}]], "exif": [[36867, 2, 20, {"s": "2010:13:44 99:00:00\u0000"}]]})",
         {}},
        {"a zero denominator",
         R"({"ifd0": [[34853, 4, 1, {"ptr": "gps"}]], "gps": [[2, 5, 3, {"r": [[1, 0], [0, 0], [0, 0]]}], [4, 5, 3, {"r": [[1, 1], [0, 1], [0, 1]]}]]})",
         {{"EXIF-GPSCoordinates", "0.000000,1.000000"}}},
        {"a cut inside the first directory",
         exifJson("<", gpsJson("N", "E", false), R"(, "truncate": 50)"),
         {}},
        {"a cut before the date's value",
         exifJson("<", gpsJson("N", "E", false), R"(, "truncate": 140)"),
         {{"EXIF-Make", "Canon"}, {"EXIF-Model", "AB"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(exifItems(dir, c.json), c.items) << c.what;
}

}  // namespace
