// The fast-start rewriter: atom trees built here byte by byte, and MP4 files made by ffmpeg whose
// frames must decode the same after the rewrite.
#include "media/ktqtfaststart.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/logcapture.h"
#include "tests/support/testutil.h"

namespace qtfstest {

using qbtest::LogCapture;
using qbtest::readFile;
using qbtest::runChild;
using qbtest::TempDir;
using qbtest::writeFile;

// The braces make a string of exactly four bytes, high byte first, and zero bytes stay in it: 512
// becomes 00 00 02 00.
std::string be32(uint32_t v) {
    return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

// The high word goes first, so 0xFFFFFFFF becomes four zero bytes followed by four FF bytes.
std::string be64(uint64_t v) {
    return be32(uint32_t(v >> 32)) + be32(uint32_t(v));
}

// The size field counts its own 8-byte header, so an atom with an empty body has size 8.
std::string atom(const std::string& type, const std::string& body) {
    return be32(uint32_t(8 + body.size())) + type + body;
}

// An atom with a 64-bit size.
std::string wideAtom(const std::string& type, const std::string& body) {
    // A 32-bit size of 1 says that the real size follows the type as 64 bits. The header is then
    // 16 bytes, so a 40-byte body gives size 56.
    return be32(1) + type + be64(16 + body.size()) + body;
}

// The count is passed apart from the entries so that a test can declare more entries than the atom
// holds.
std::string stco(const std::vector<uint32_t>& entries, uint32_t count) {
    std::string body = be32(0) + be32(count);
    for (uint32_t e : entries) body += be32(e);
    return atom("stco", body);
}

std::string co64(const std::vector<uint64_t>& entries) {
    std::string body = be32(0) + be32(uint32_t(entries.size()));
    for (uint64_t e : entries) body += be64(e);
    return atom("co64", body);
}

// Five nested headers of 8 bytes surround the offset table. A two-entry stco is 24 bytes, which
// makes the whole moov 64; a two-entry co64 is 32 bytes and makes it 72.
std::string moov(const std::string& chunkOffsets) {
    return atom("moov", atom("trak", atom("mdia", atom("minf", atom("stbl", chunkOffsets)))));
}

int rewrite(const std::string& in, const std::string& out) {
    const char* argv[] = {"qt-faststart", in.c_str(), out.c_str(), nullptr};
    return qtfaststart__main(3, argv);
}

bool exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

TEST(QtFastStart, MovesMoovFrontAndShiftsEveryChunkOffset) {
    TempDir dir;
    // This atom is 24 bytes long, so with the 16-byte header of the wide mdat the media data
    // starts at offset 40.
    const std::string ftyp = atom("ftyp", "isom" + be32(512) + "isomiso2");
    const std::string mdat = wideAtom("mdat", std::string(40, 'D'));
    struct Case {
        const char* name;
        std::string offsets;   // the chunk-offset atom before the rewrite
        std::string expected;  // the same atom after it, for a moov of `moovSize`
    };
    // The size depends on the number of entries and not on their values, so zeros are enough to
    // measure the shift before the real tables are built.
    const uint32_t moovSize = uint32_t(moov(stco({0, 0}, 2)).size());
    const uint64_t moov64 = moov(co64({0, 0})).size();
    // The first entry points at the media data and moves from 40 to 104 for stco. The second sits
    // near the 32-bit limit: in co64, 0xFFFFFFFF plus 72 must carry into the high word.
    const Case cases[] = {
        {"stco", stco({uint32_t(ftyp.size() + 16), 0xFFFFFFF0u}, 2),
         stco({uint32_t(ftyp.size() + 16 + moovSize), 0xFFFFFFF0u + moovSize}, 2)},
        {"co64", co64({ftyp.size() + 16, 0xFFFFFFFFull}),
         co64({ftyp.size() + 16 + moov64, 0xFFFFFFFFull + moov64})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = dir / (std::string(c.name) + ".mp4");
        const std::string out = in + ".out";
        // A free atom stands between mdat and moov, so the comparison below also proves that the
        // atoms behind ftyp keep their order when moov moves ahead of them.
        writeFile(in, ftyp + mdat + atom("free", "") + moov(c.offsets));
        EXPECT_EQ(rewrite(in, out), 0);
        EXPECT_EQ(readFile(out), ftyp + moov(c.expected) + mdat + atom("free", ""));
    }
}

TEST(QtFastStart, LeavesAloneOrRefusesWhatItCannotRewrite) {
    TempDir dir;
    const std::string ftyp = atom("ftyp", "isom");
    const std::string mdat = atom("mdat", "DATA");
    struct Case {
        const char* name;
        std::string file;
        int rc;
        const char* logged;
    };
    // Answer 0 means the input was left as it is, and 1 means it was refused. The damaged inputs
    // each break one size: a stco of 64 bytes in a 20-byte moov, 1000 entries declared with one
    // present, and a moov of 4000 bytes with 16 present.
    const Case cases[] = {
        {"moov already first", ftyp + moov(stco({8}, 1)) + mdat, 0,
         "last atom in file was not a moov atom"},
        {"not a QuickTime file", atom("RIFF", "WAVE") + moov(stco({8}, 1)), 0,
         "encountered non-QT top-level atom (is this a Quicktime file?)"},
        {"empty file", "", 0, "last atom in file was not a moov atom"},
        {"atom of size 0", ftyp + be32(0) + "mdat" + moov(stco({8}, 1)), 1, "INVALID ATOM SIZE: 0"},
        {"compressed moov", ftyp + mdat + atom("moov", atom("cmov", std::string(8, 0))), 1,
         "this utility does not support compressed moov atoms yet"},
        {"stco past the moov", ftyp + mdat + atom("moov", be32(64) + "stco" + be32(0)), 1,
         " bad atom size"},
        {"entry count past the atom", ftyp + mdat + moov(stco({8}, 1000)), 1, " bad atom size"},
        {"moov cut short", ftyp + mdat + be32(4000) + "moov" + std::string(8, 0), 1,
         " bad atom size"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = dir / "in.mp4";
        const std::string out = dir / "out.mp4";
        writeFile(in, c.file);
        // Two cases expect the same message, so the capture is made anew for each case and not
        // shared by the loop.
        LogCapture log(ZRLOG_INFO);
        EXPECT_EQ(rewrite(in, out), c.rc);
        EXPECT_TRUE(log.saw(c.logged)) << log.text();
        if (c.rc == 0) {
            EXPECT_FALSE(exists(out));
        }
        // The cases share one output path, so a file left by one would make a later check for its
        // absence fail.
        unlink(out.c_str());
    }
}

TEST(QtFastStart, UsageAndMissingInput) {
    TempDir dir;
    LogCapture log(ZRLOG_INFO);
    const char* two[] = {"qt-faststart", "x", nullptr};
    EXPECT_EQ(qtfaststart__main(2, two), 0);
    EXPECT_TRUE(log.saw("Usage: qt-faststart <infile.mov> <outfile.mov>"));
    EXPECT_EQ(rewrite(dir / "missing.mp4", dir / "out.mp4"), 1);
    EXPECT_TRUE(log.saw(dir / "missing.mp4"));
    EXPECT_FALSE(exists(dir / "out.mp4"));
}

// The top-level atom types of an MP4 file, in order.
std::vector<std::string> topLevel(const std::string& bytes) {
    std::vector<std::string> types;
    // A type is read only when a full 8-byte header is left, so trailing bytes shorter than that
    // are ignored.
    for (size_t pos = 0; pos + 8 <= bytes.size();) {
        // The casts to uint8_t keep bytes of 0x80 and above from being sign-extended into the
        // higher bits.
        uint64_t size = (uint64_t(uint8_t(bytes[pos])) << 24) | (uint8_t(bytes[pos + 1]) << 16) |
                        (uint8_t(bytes[pos + 2]) << 8) | uint8_t(bytes[pos + 3]);
        types.push_back(bytes.substr(pos + 4, 4));
        // A size of 0 would never advance the loop, and a size of 1 means a 64-bit size, which is
        // not read here. The type is already recorded when the walk ends.
        if (size < 8) break;
        pos += size;
    }
    return types;
}

// The framemd5 output has a hash for each decoded frame of every mapped stream, so equal texts
// mean equal pictures and sound whatever the atom order.
std::string framemd5(const std::string& path) {
    return runChild({"ffmpeg", "-v", "error", "-i", path, "-map", "0", "-f", "framemd5", "-"});
}

TEST(QtFastStart, FfmpegOutputDecodesTheSameAfterTheRewrite) {
    TempDir dir;
    const std::string in = dir / "late index.mp4";
    const std::string out = dir / "fast start.mp4";
    runChild({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
              "testsrc=duration=3:size=160x120:rate=10", "-f", "lavfi", "-i", "sine=duration=3",
              "-c:v", "libx264", "-c:a", "aac", "-shortest", in});
    const std::vector<std::string> before = topLevel(readFile(in));
    ASSERT_FALSE(before.empty());
    // The input must really end in moov, or the rewriter would have nothing to move and would
    // write no output to compare.
    ASSERT_EQ(before.back(), "moov");
    ASSERT_EQ(rewrite(in, out), 0);
    const std::vector<std::string> after = topLevel(readFile(out));
    ASSERT_GE(after.size(), 3u);
    EXPECT_EQ(after[0], "ftyp");
    EXPECT_EQ(after[1], "moov");
    // Moving moov and adding to its offsets in place changes no atom's size, so the file length
    // must stay the same.
    EXPECT_EQ(readFile(out).size(), readFile(in).size());
    EXPECT_EQ(framemd5(out), framemd5(in));
}

}  // namespace qtfstest
