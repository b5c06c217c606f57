// Tests of the zip archive library: archives it writes are read back by independent programs
// (python's zipfile, unzip, 7z, bsdtar from a pipe) and by its own directory reader.
#include "vfs/zip/zip.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <set>

#include "tests/support/testutil.h"
#include "tests/vfs/zip/zip_fixture.h"
#include "vfs/zip/zipint.h"

using namespace ziptest;

namespace {

// Lists an archive file: one line per entry "name|size|method|crc|flags|crc of the data read|
// Y-M-D H:M:S|local" where local is "ok" when the local header's CRC and sizes match the central
// record or bit 3 is set, then "TEST None" when every CRC checks out.
const char* kPyList = R"(
import sys, zipfile, zlib, struct
z = zipfile.ZipFile(sys.argv[1])
f = open(sys.argv[1], 'rb')
out = []
for i in z.infolist():
    d = z.read(i)
    f.seek(i.header_offset)
    h = struct.unpack('<IHHHHHIIIHH', f.read(30))
    local = 'ok'
    if not (h[2] & 8):
        extra = f.read(h[9] + h[10])[h[9]:]
        cs, us = h[7], h[8]
        while len(extra) >= 4:
            eid, ln = struct.unpack('<HH', extra[:4])
            if eid == 1 and ln >= 16:
                us, cs = struct.unpack('<QQ', extra[4:20])
            extra = extra[4 + ln:]
        if (h[6], cs, us) != (i.CRC, i.compress_size, i.file_size):
            local = 'bad'
    out.append('%s|%d|%d|%08x|%d|%08x|%04d-%02d-%02d %02d:%02d:%02d|%s' % ((i.filename, i.file_size,
        i.compress_type, i.CRC, i.flag_bits & 0x808, zlib.crc32(d)) + i.date_time + (local,)))
out.append('TEST %s' % z.testzip())
sys.stdout.buffer.write(('\n'.join(out) + '\n').encode('utf-8'))
)";

// One expected entry. The tests fill it with brace lists such as {"photos", "", true}, so the
// member order matters. A folder keeps an empty body and a name without the trailing slash, which
// entryName adds.
struct Item {
    std::string name;  // as given to the library
    std::string body;
    bool folder = false;
};

// A linear congruential generator: the same n and seed give the same bytes on every run, so a
// failure repeats exactly and expected CRCs can be worked out again from the body.
std::string randomBytes(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        // The low bits of such a generator repeat after short cycles (the lowest one simply
        // alternates), so each byte is taken from bits 16 to 23.
        s[i] = char(seed >> 16);
    }
    return s;
}

// Covers the kinds of entry a reader may treat differently: short text, a non-ASCII path with
// bytes that hardly compress, an empty file, a folder and a long repetitive text. Archives are
// compared with this list by index, so the order here is also the expected directory order.
std::vector<Item> sampleItems() {
    std::string text;
    while (text.size() < 300000) text += "The quick brown fox jumps over the lazy dog. ";
    // The phrase above has 45 characters, so the loop stops after 6667 copies with `text` at
    // 300015 bytes.
    return {
        {"hello.txt", "hello world\n"},
        {"\xD0\xA4\xD0\xBE\xD1\x82\xD0\xBE/\xC3\xA9t\xC3\xA9 2024.bin", randomBytes(10000, 7)},
        {"empty.txt", ""},
        {"photos", "", true},
        {"docs/long.txt", text},
    };
}

// The name as it should stand in the archive: zip_dir_add stores "photos" as "photos/", while file
// names stay as given.
std::string entryName(const Item& it) {
    return it.folder ? it.name + "/" : it.name;
}

// Adds the items with function sources that know size and CRC (as the folder streamer's do), less
// the stat fields in `drop`.
void addItems(zip_t* za, std::vector<Item>& items, std::vector<std::unique_ptr<MemSource>>* keep,
              uint64_t drop = 0) {
    // Items are added in list order, so on a fresh archive the entry index equals the index in
    // `items`.
    for (Item& it : items) {
        // Each source hands its own address to the library, so it lives on the heap: growth of the
        // vector then moves the pointers and not the objects. The bodies are read during
        // zip_close, so the caller must keep `keep` alive until that returns.
        keep->push_back(std::make_unique<MemSource>(it.body));
        // Clears just the valid bits. The size and CRC members keep their values, but the stat no
        // longer vouches for them.
        keep->back()->valid &= ~drop;
        zip_source_t* src = keep->back()->source(za);
        // A fatal assertion in a helper leaves this function and not the test that called it; the
        // test goes on with whatever was added so far.
        ASSERT_NE(src, nullptr);
        int64_t index = it.folder ? zip_dir_add(za, it.name.c_str(), ZIP_FL_ENC_UTF_8, src)
                                  : zip_file_add(za, it.name.c_str(), src, ZIP_FL_ENC_UTF_8);
        ASSERT_GE(index, 0) << it.name << ": " << zip_strerror(za);
    }
}

// Formats a time the way kPyList prints an entry's date. Zip's basic time field holds local time
// in steps of two seconds, hence localtime_r and the cleared lowest bit of the seconds: 59 becomes
// 58, 20 stays 20.
std::string localTimeText(time_t t) {
    struct tm tm;
    localtime_r(&t, &tm);
    char buf[32];
    snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec & ~1);
    return buf;
}

// Checks an archive file with python's zipfile, unzip -t and 7z t. descriptorBit 0 or 1: every
// entry has general purpose bit 3 clear or set (-1: not checked).
void checkWithReaders(const std::string& path, const std::vector<Item>& items, bool expectDeflate,
                      int descriptorBit = -1) {
    std::vector<std::string> got;
    {
        // The script ends its output with a newline, and getline makes no extra empty line of
        // that, so `got` holds one line per entry and the TEST line.
        std::istringstream in(qbtest::runChild({"python3", "-c", kPyList, path}));
        for (std::string line; std::getline(in, line);) got.push_back(line);
    }
    // Must be fatal: the loop below indexes `got` by item.
    ASSERT_EQ(got.size(), items.size() + 1);
    EXPECT_EQ(got.back(), "TEST None");
    for (size_t i = 0; i < items.size(); ++i) {
        const Item& it = items[i];
        char crc[16];
        snprintf(crc, sizeof crc, "%08x", crcOf(it.body));
        bool nonAscii = false;
        // Goes through unsigned char because plain char may be signed, and then bytes such as 0xD0
        // would be negative and never reach 0x80.
        for (unsigned char c : it.name) nonAscii = nonAscii || c >= 0x80;
        // Method 8 is deflate and 0 is stored. Entries without data, folders among them, are
        // expected to be stored even when the archive deflates.
        int method = expectDeflate && !it.body.empty() ? 8 : 0;
        // The leading fields of the line, with the CRC from the central record. For hello.txt in a
        // stored archive it starts "hello.txt|12|0|". The rfind at position 0 below is a
        // starts-with test.
        std::string want = entryName(it) + "|" + std::to_string(it.body.size()) + "|" +
                           std::to_string(method) + "|" + crc + "|";
        EXPECT_EQ(got[i].rfind(want, 0), 0u) << got[i] << " vs " << want;
        // The second half of the line: the CRC of the data python really unpacked, the time and
        // the verdict on the local header. The fixed time is the default mtime of MemSource, so
        // sources checked here must leave both it and its valid bit alone.
        EXPECT_NE(got[i].find(std::string("|") + crc + "|" + localTimeText(1700000000) + "|ok"),
                  std::string::npos)
            << got[i];
        // The UTF-8 flag (0x800) is set exactly for the non-ASCII name.
        std::string flags = got[i].substr(want.size(), got[i].find('|', want.size()) - want.size());
        // `flags` is the decimal text between `want` and the next bar. The script masks the value
        // with 0x808, so it can be 0, 8, 2048 or 2056; the last means both the UTF-8 flag and bit
        // 3.
        EXPECT_EQ((std::stoi(flags) & 0x800) != 0, nonAscii) << got[i];
        if (descriptorBit >= 0) {
            EXPECT_EQ((std::stoi(flags) & 8) != 0, descriptorBit == 1) << got[i];
        }
    }
    // Both tools are judged by the success line they print, and their whole output is shown when
    // it is absent.
    std::string unzip = qbtest::runChild(qbtest::inUtf8Locale({"unzip", "-t", path}));
    EXPECT_NE(unzip.find("No errors detected"), std::string::npos) << unzip;
    std::string sevenZ = qbtest::runChild(qbtest::inUtf8Locale({"7z", "t", path}));
    EXPECT_NE(sevenZ.find("Everything is Ok"), std::string::npos) << sevenZ;
}

// Feeds archive bytes to `bsdtar -xf -` through a pipe and compares what it unpacked.
void checkBsdtarExtract(const qbtest::TempDir& dir, const std::string& bytes,
                        const std::vector<Item>& items, const std::string& sub) {
    // `sub` names both the folder to unpack into and the log beside it, so each call on the same
    // `dir` needs a different one.
    std::string into = dir / sub;
    mkdir(into.c_str(), 0700);
    PipeChild child(qbtest::inUtf8Locale({"bsdtar", "-xf", "-", "-C", into}), dir / (sub + ".log"));
    // writeAll gives up quietly when a write fails. PipeChild ignores SIGPIPE, so a child that
    // quits early does not kill the test; the exit code or the comparison below shows the trouble
    // instead.
    writeAll(child.fd(), bytes);
    // finish() closes the write end before it waits. That gives bsdtar its end of input, and the
    // log is complete by the time output() reads it.
    ASSERT_EQ(child.finish(), 0) << child.output();
    for (const Item& it : items) {
        struct stat st;
        // A folder's path ends in a slash here, so stat succeeds for it only when the path leads
        // to a directory.
        std::string path = into + "/" + entryName(it);
        ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
        if (it.folder)
            EXPECT_TRUE(S_ISDIR(st.st_mode)) << path;
        else
            EXPECT_EQ(qbtest::readFile(path), it.body) << path;
    }
}

}  // namespace

// The text is a fixed message, followed by a colon and a detail when the code's kind has one:
// strerror for system errors, zlib's own text for zlib errors. Code 20 is given a second number of
// 5 to show that other kinds ignore it. Codes without a message, such as 40 and -1, are printed as
// numbers.
TEST(ZipError, TextsAndSystemErrorKinds) {
    struct Case {
        int code, sys;
        std::string text;
    } cases[] = {
        {0, 0, "No error"},
        {6, EPIPE, std::string("Write error: ") + strerror(EPIPE)},
        {13, Z_DATA_ERROR, "Zlib error: data error"},
        {18, 0, "Invalid argument"},
        {20, 5, "Internal error"},
        {21, 0, "Zip archive inconsistent"},
        {27, 0, "Wrong password provided"},
        {40, 0, "Unknown error 40"},
        {-1, 0, "Unknown error -1"},
    };
    for (const Case& c : cases) {
        char buf[128];
        int n = zip_error_to_str(buf, sizeof buf, c.code, c.sys);
        EXPECT_EQ(buf, c.text) << c.code;
        // The return value counts the characters without the terminating null.
        EXPECT_EQ(n, int(c.text.size()));
    }
    // The codes whose second number is an errno. Code 13 carries a zlib status, and the remaining
    // ones from -1 to 28 carry nothing.
    std::set<int> sys = {2, 3, 4, 5, 6, 11, 12, 22};
    for (int code = -1; code <= 28; ++code) {
        int want = sys.count(code) ? ZIP_ET_SYS : code == 13 ? ZIP_ET_ZLIB : ZIP_ET_NONE;
        EXPECT_EQ(zip_error_get_sys_type(code), want) << code;
    }
}

// The streamed entries' CRC against zlib's: every length up to a few folds, at every alignment,
// continued from a previous value, and in pieces as the copy feeds it.
TEST(ZipCrc, MatchesZlibAtEveryLengthAndAlignment) {
    // Long enough for both parts of the test: the short runs near its start and the five large
    // pieces at the end.
    const std::string data = randomBytes(300000, 11);
    const auto* p = reinterpret_cast<const uint8_t*>(data.data());
    // Sixteen neighbouring starting points hit every remainder modulo 16, wherever the string's
    // own buffer happens to begin.
    for (size_t offset = 0; offset < 16; ++offset) {
        // Length 0 is included: it must hand back the starting value unchanged. Fatal assertions
        // stop at the first mismatch instead of reporting up to 6416 combinations twice.
        for (size_t len = 0; len <= 400; ++len) {
            const uint32_t want = uint32_t(crc32(0, p + offset, uInt(len)));
            ASSERT_EQ(zipCrc__update(0, p + offset, len), want) << offset << " " << len;
            // The CRC of the first five bytes merely serves as a starting value other than 0. Both
            // functions continue from it, so it need not belong to the bytes just before p +
            // offset.
            const uint32_t from = uint32_t(crc32(0, p, 5));
            ASSERT_EQ(zipCrc__update(from, p + offset, len),
                      uint32_t(crc32(from, p + offset, uInt(len))))
                << offset << " " << len;
        }
    }
    uint32_t pieces = 0;
    // One byte more than 64 KiB, so each piece starts at a new alignment: 0, 65537, 131074, 196611
    // and 262148. The last piece is the remaining 37852 bytes.
    for (size_t at = 0; at < data.size(); at += 65537)
        pieces = zipCrc__update(pieces, p + at, std::min<size_t>(65537, data.size() - at));
    EXPECT_EQ(pieces, crcOf(data));
}

// With no entries there is neither a local header nor a directory, in either mode. The 22 bytes
// left are the signature and 18 zero bytes: disk numbers, counts, directory size and offset, and
// comment length.
TEST(ZipClose, EmptyArchiveIsOnlyTheEndRecord) {
    for (int streaming : {0, 1}) {
        MemIo io;
        int err = -1;
        zip_t* za = zip_open_zipio(&io.io, 0, &err);
        ASSERT_NE(za, nullptr);
        ASSERT_EQ(zip_close(za, streaming), 0);
        EXPECT_EQ(io.data, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
        // A successful zip_close also runs the table's close operation, once.
        EXPECT_EQ(io.closes, 1);
    }
    // A null archive is an error for zip_close and simply accepted by zip_discard, for which
    // returning at all is the check.
    EXPECT_EQ(zip_close(nullptr, 1), -1);
    zip_discard(nullptr);
}

// Each way of writing, read back by every independent reader; the unseekable forms also go
// through bsdtar reading from a pipe, which sees only the local headers and descriptors.
TEST(ZipClose, ArchivesPassIndependentReaders) {
    // A streamed header is complete when the stat has size and CRC; dropping the CRC forces a
    // descriptor. Deflated sizes are known only after the data, so they go into a descriptor when
    // the output cannot seek and back into the header when it can. MemIo counts refused seeks too,
    // so the limit of 1 leaves room for a single attempt.
    struct Mode {
        const char* label;
        int streaming;
        bool seekable;
        int seeksAtMost;
        uint64_t drop;  // stat fields the sources leave out
    } modes[] = {
        {"streamed", 1, false, 0, 0},
        {"streamed-descriptors", 1, false, 0, ZIP_STAT_CRC},
        {"deflated-descriptors", 0, false, 1, 0},
        {"deflated-rewritten", 0, true, 100, 0},
    };
    qbtest::TempDir dir("qbzip");
    for (const Mode& m : modes) {
        SCOPED_TRACE(m.label);
        auto items = sampleItems();
        // Declared inside the loop but ahead of the archive, so the sources outlive the zip_close
        // that reads them.
        std::vector<std::unique_ptr<MemSource>> sources;
        MemIo io(m.seekable);
        zip_t* za = zip_open_zipio(&io.io, 0, nullptr);
        ASSERT_NE(za, nullptr);
        addItems(za, items, &sources, m.drop);
        ASSERT_EQ(zip_close(za, m.streaming), 0);
        EXPECT_LE(io.seeks, m.seeksAtMost);
        // With seeks refused, only put() moves the position. Equality with the size shows that the
        // archive was purely appended.
        if (!m.seekable) {
            EXPECT_EQ(io.pos, io.data.size());
        }
        if (m.streaming) {
            // Headers and descriptors go out with the next entry's data: one write per entry
            // with data, and one for what is held when the directory starts.
            const size_t cd = io.data.find(std::string("PK\x01\x02", 4));
            ASSERT_NE(cd, std::string::npos);
            // Three of the sample items have a body, so at most four writes may begin before the
            // directory. A header written on its own for each entry would exceed that.
            size_t withData = 0, before = 0;
            for (const Item& it : items) withData += it.body.empty() ? 0 : 1;
            for (size_t at : io.writeStarts) before += at < cd ? 1 : 0;
            EXPECT_LE(before, withData + 1);
        }
        std::string path = dir / (std::string(m.label) + ".zip");
        qbtest::writeFile(path, io.data);
        // Streaming stores and the other mode deflates, hence the expectDeflate argument. Bit 3 is
        // checked for the streamed modes alone: set when the CRC was dropped, clear otherwise.
        checkWithReaders(path, items, m.streaming == 0,
                         m.streaming ? (m.drop & ZIP_STAT_CRC ? 1 : 0) : -1);
        // Only the append-only archives are tried; the label serves as a folder name of its own
        // for each mode.
        if (!m.seekable) checkBsdtarExtract(dir, io.data, items, m.label);
    }
}

// The standard I/O table straight over a pipe: the output cannot seek, and bsdtar unpacks the
// archive as it arrives.
TEST(ZipClose, WritesIntoAPipeThroughTheStandardTable) {
    qbtest::TempDir dir("qbzip");
    for (int streaming : {1, 0}) {
        auto items = sampleItems();
        std::vector<std::unique_ptr<MemSource>> sources;
        std::string into = dir / ("out" + std::to_string(streaming));
        // The folder has to exist before the child starts, because bsdtar changes into it (-C)
        // first.
        mkdir(into.c_str(), 0700);
        PipeChild child(qbtest::inUtf8Locale({"bsdtar", "-xf", "-", "-C", into}), into + ".log");
        zipio_s io{};
        // child.file() gives the pipe's write end away, so finish() has nothing left to close.
        // From here on the table owns the stream.
        ASSERT_EQ(zipio__fillStdio(&io, child.file()), 0);
        zip_t* za = zip_open_zipio(&io, 0, nullptr);
        ASSERT_NE(za, nullptr);
        addItems(za, items, &sources);
        ASSERT_EQ(zip_close(za, streaming), 0) << zip_strerror(za);
        // bsdtar ends when its input does, so this wait also relies on zip_close having closed the
        // stream through the table. If it stayed open, the test would hang here.
        ASSERT_EQ(child.finish(), 0) << child.output();
        for (const Item& it : items) {
            // Folders have no content to read; the exit code covers them here.
            if (it.folder) continue;
            EXPECT_EQ(qbtest::readFile(into + "/" + it.name), it.body) << it.name;
        }
    }
}

// A source without a size in its stat: the local header carries a Zip64 field and the data
// descriptor has 64-bit sizes; readers that stream and readers that seek agree.
TEST(ZipClose, UnknownSizeGetsZip64Descriptor) {
    qbtest::TempDir dir("qbzip");
    MemSource src(randomBytes(70000, 3));
    // Size and CRC are withheld although the members still hold them. The time stays valid because
    // checkWithReaders compares it.
    src.valid = ZIP_STAT_MTIME;
    MemIo io;
    zip_t* za = zip_open_zipio(&io.io, 0, nullptr);
    ASSERT_GE(zip_file_add(za, "unsized.bin", src.source(za), 0), 0);
    // Not the streaming form: that one refuses a source without a size, as
    // StreamedEntriesFollowTheirStat shows.
    ASSERT_EQ(zip_close(za, 0), 0);
    // Descriptor: signature, CRC, 8-byte compressed and uncompressed sizes, then the directory.
    size_t cd = io.data.find(std::string("PK\x01\x02", 4));
    ASSERT_NE(cd, std::string::npos);
    // The descriptor takes 4 + 4 + 8 + 8 = 24 bytes. This is the only entry, so its descriptor
    // ends right where the directory begins.
    ASSERT_GE(cd, 24u);
    std::string desc = io.data.substr(cd - 24, 24);
    EXPECT_EQ(desc.substr(0, 4), std::string("PK\x07\x08", 4));
    uint64_t usize = 0;
    // The plain size follows the signature, the CRC and the compressed size: 4 + 4 + 8 = 16. The
    // bytes are copied as they stand, which takes a little-endian host for granted.
    memcpy(&usize, desc.data() + 16, 8);
    EXPECT_EQ(usize, 70000u);
    std::string path = dir / "unsized.zip";
    qbtest::writeFile(path, io.data);
    std::vector<Item> items = {{"unsized.bin", src.body}};
    // Deflate (method 8) is expected even though the body is pseudo-random and hardly shrinks.
    checkWithReaders(path, items, true);
    checkBsdtarExtract(dir, io.data, items, "x");
}

// A streamed local header goes out before the data, so it depends on the stat. The size is
// required, the CRC may be left for a descriptor, and a body of another length than promised fails
// the close. Each case adds one 16-byte entry and then closes.
TEST(ZipClose, StreamedEntriesFollowTheirStat) {
    struct Case {
        const char* label;
        uint64_t dropValid;
        int64_t sizeDelta;  // stat size minus the bytes served
        bool giveCompSize;
        int wantError;
    } cases[] = {
        {"no CRC", ZIP_STAT_CRC, 0, false, 0},
        {"no size", ZIP_STAT_SIZE, 0, false, ZIP_ER_INTERNAL},
        {"no size nor CRC", ZIP_STAT_SIZE | ZIP_STAT_CRC, 0, false, ZIP_ER_INTERNAL},
        {"file grew", 0, -5, false, ZIP_ER_INCONS},
        {"file shrank", 0, 5, false, ZIP_ER_INCONS},
        {"no CRC, file grew", ZIP_STAT_CRC, -5, false, ZIP_ER_INCONS},
        {"no CRC, file shrank", ZIP_STAT_CRC, 5, false, ZIP_ER_INCONS},
        {"compressed size given", 0, 0, true, 0},
        {"read fails", 0, 0, false, ZIP_ER_READ},
        {"no CRC, read fails", ZIP_STAT_CRC, 0, false, ZIP_ER_READ},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        MemSource src("0123456789abcdef");
        src.valid &= ~c.dropValid;
        // Signed arithmetic, since the delta may be negative: 16 - 5 = 11 promised for a file that
        // grew, 16 + 5 = 21 for one that shrank.
        src.size = uint64_t(int64_t(src.body.size()) + c.sizeDelta);
        src.failRead = c.wantError == ZIP_ER_READ;
        // A wrong value on purpose. Streamed data is stored, so the header must carry the plain
        // size 16 and not this 3.
        if (c.giveCompSize) {
            src.valid |= ZIP_STAT_COMP_SIZE;
            src.compSize = 3;
        }
        MemIo io;
        zip_t* za = zip_open_zipio(&io.io, 0, nullptr);
        // Adding succeeds in every case, the failing ones included; the errors appear in
        // zip_close, when the source is read.
        ASSERT_GE(zip_file_add(za, "f.txt", src.source(za), 0), 0);
        int rc = zip_close(za, 1);
        if (c.wantError == 0) {
            ASSERT_EQ(rc, 0);
            // No Zip64 field in the local header (extra length 0).
            EXPECT_EQ(io.data[28], 0);
            EXPECT_EQ(io.seeks, 0);
            uint32_t crc = 0, comp = 0, plain = 0;
            // In the 30-byte fixed part of a local header the flags start at offset 6, the
            // compressed size at 18 and the extra field length at 28.
            memcpy(&comp, io.data.data() + 18, 4);
            if (!(c.dropValid & ZIP_STAT_CRC)) {
                EXPECT_EQ(io.data[6] & 8, 0);
                EXPECT_EQ(comp, 16u);  // the size used as compressed size
                continue;
            }
            // Bit 3: CRC and sizes zero in the header, then in a 32-bit descriptor after the data.
            EXPECT_EQ(io.data[6] & 8, 8);
            EXPECT_EQ(comp, 0u);
            // Fixed header, then the name "f.txt", then the data: the descriptor starts at 51.
            const size_t at = 30 + 5 + 16;
            // Covers the copies below, which read up to 16 bytes past `at`: signature, CRC and two
            // 4-byte sizes.
            ASSERT_GE(io.data.size(), at + 16);
            EXPECT_EQ(io.data.substr(at, 4), std::string("PK\x07\x08", 4));
            memcpy(&crc, io.data.data() + at + 4, 4);
            memcpy(&comp, io.data.data() + at + 8, 4);
            memcpy(&plain, io.data.data() + at + 12, 4);
            EXPECT_EQ(crc, crcOf(src.body));
            EXPECT_EQ(comp, 16u);
            EXPECT_EQ(plain, 16u);
            // The directory starts straight after the descriptor, at 67, which also rules out
            // 8-byte sizes.
            EXPECT_EQ(io.data.substr(at + 16, 4), std::string("PK\x01\x02", 4));
            continue;
        }
        ASSERT_EQ(rc, -1);
        int ze = 0, se = 0;
        // After a failed close the archive object is still there: its error can be read, and
        // zip_discard has to release it.
        zip_error_get(za, &ze, &se);
        EXPECT_EQ(ze, c.wantError) << zip_strerror(za);
        // For a failed read the source's error command supplies EIO as the second number; the
        // other failures have none.
        EXPECT_EQ(se, c.wantError == ZIP_ER_READ ? EIO : 0);
        EXPECT_EQ(io.closes, 1);
        zip_discard(za);
        EXPECT_EQ(io.closes, 1);  // the close operation ran once
        EXPECT_EQ(io.seeks, 0);
    }
}

TEST(ZipClose, WriteFailureIsErrorSixAndTheCloseRunsOnce) {
    MemSource src("data");
    MemIo io;
    // Every put() now fails with ENOSPC, and that errno must come through as the second number of
    // the error.
    io.failWrites = true;
    zip_t* za = zip_open_zipio(&io.io, 0, nullptr);
    ASSERT_GE(zip_file_add(za, "a", src.source(za), 0), 0);
    ASSERT_EQ(zip_close(za, 1), -1);
    int ze = 0, se = 0;
    zip_error_get(za, &ze, &se);
    EXPECT_EQ(ze, ZIP_ER_WRITE);
    EXPECT_EQ(se, ENOSPC);
    EXPECT_EQ(std::string(zip_strerror(za)), std::string("Write error: ") + strerror(ENOSPC));
    EXPECT_EQ(zip_close(za, 1), -1);  // the output is gone: nothing is written twice
    zip_error_get(za, &ze, &se);
    // A second attempt reports the closed state and not the old write error.
    EXPECT_EQ(ze, ZIP_ER_ZIPCLOSED);
    zip_discard(za);
    // One close for the failed zip_close; neither the repeated call nor the discard runs it again.
    EXPECT_EQ(io.closes, 1);
}

// Past 65534 entries the end record cannot hold the count: the Zip64 end record and locator
// carry it.
TEST(ZipClose, ManyEntriesGetZip64EndRecords) {
    constexpr int kCount = 66000;
    MemIo io;
    zip_t* za = zip_open_zipio(&io.io, 0, nullptr);
    for (int i = 0; i < kCount; ++i) {
        char name[16];
        snprintf(name, sizeof name, "f%05d", i);
        // Empty sources keep the archive small. The result must equal i, since indexes are given
        // out in order from 0.
        ASSERT_EQ(zip_file_add(za, name, zip_source_buffer(za, nullptr, 0, 0), 0), i);
    }
    ASSERT_EQ(zip_close(za, 1), 0);
    qbtest::TempDir dir("qbzip");
    qbtest::writeFile(dir / "many.zip", io.data);
    auto lines = qbtest::runPython("import zipfile\nz=zipfile.ZipFile('" + dir / "many.zip" +
                                       "')\nn=z.namelist()\nprint(len(n), n[0], n[-1])\n",
                                   "");
    EXPECT_EQ(lines, std::vector<std::string>{"66000 f00000 f65999"});
    // The last 98 bytes are the Zip64 end record (56), its locator (20) and the ordinary end
    // record (22, with no comment). That puts the two signatures at 0 and 56.
    std::string tail = io.data.substr(io.data.size() - 98);
    EXPECT_EQ(tail.substr(0, 4), std::string("PK\x06\x06", 4));
    EXPECT_EQ(tail.substr(56, 4), std::string("PK\x06\x07", 4));
    int err = 0;
    za = zip_open((dir / "many.zip").c_str(), 0, &err);
    ASSERT_NE(za, nullptr) << err;
    // The last name can be reached only if the library's own reader takes the count from the Zip64
    // record, as 66000 does not fit in 16 bits.
    EXPECT_STREQ(zip_get_name(za, kCount - 1, 0), "f65999");
    zip_discard(za);
}

// Folders get a trailing slash unless they have one, and accepted names are otherwise stored
// unchanged: a single dot or an inner backslash is fine. Refused are empty names, bytes that are
// not UTF-8 under the UTF-8 flag, names that start at a root, and ".." parts, with either kind of
// slash.
TEST(ZipArchive, EntryNames) {
    struct Case {
        const char* name;
        zip_flags_t flags;
        bool folder;
        const char* stored;  // null: refused with `error`
        int error;
    } cases[] = {
        {"photos", 0, true, "photos/", 0},
        {"pics/", 0, true, "pics/", 0},
        {"a\\b.txt", 0, false, "a\\b.txt", 0},
        {"caf\xC3\xA9.txt", ZIP_FL_ENC_UTF_8, false, "caf\xC3\xA9.txt", 0},
        {"dir/./x", 0, false, "dir/./x", 0},
        {"caf\xE9.txt", ZIP_FL_ENC_UTF_8, false, nullptr, ZIP_ER_INVAL},
        {"/etc/passwd", 0, false, nullptr, ZIP_ER_INVAL},
        {"\\windows\\x", 0, false, nullptr, ZIP_ER_INVAL},
        {"../up", 0, false, nullptr, ZIP_ER_INVAL},
        {"a/../../up", 0, false, nullptr, ZIP_ER_INVAL},
        {"a\\..\\..\\up", 0, false, nullptr, ZIP_ER_INVAL},
        {"..", 0, true, nullptr, ZIP_ER_INVAL},
        {"", 0, false, nullptr, ZIP_ER_INVAL},
        {"hello.txt", 0, false, nullptr, ZIP_ER_EXISTS},
    };
    MemIo io;
    zip_t* za = zip_open_zipio(&io.io, 0, nullptr);
    MemSource first("x");
    // Takes index 0 under the name that the last case of the table tries again, which is what
    // makes that case a duplicate.
    ASSERT_EQ(zip_file_add(za, "hello.txt", first.source(za), 0), 0);
    std::vector<std::unique_ptr<MemSource>> keep;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        keep.push_back(std::make_unique<MemSource>(""));
        zip_source_t* src = keep.back()->source(za);
        int64_t index = c.folder ? zip_dir_add(za, c.name, c.flags, src)
                                 : zip_file_add(za, c.name, src, c.flags);
        // A refused zip_file_add leaves the source with the caller, who has to free it.
        if (!c.stored) {
            EXPECT_EQ(index, -1);
            int ze = 0;
            zip_error_get(za, &ze, nullptr);
            EXPECT_EQ(ze, c.error);
            if (!c.folder) zip_source_free(src);  // zip_dir_add frees it itself
            continue;
        }
        ASSERT_GE(index, 0);
        EXPECT_STREQ(zip_get_name(za, uint64_t(index), 0), c.stored);
        EXPECT_EQ(zip_name_locate(za, c.stored, 0), index);
    }
    // ZIP_FL_OVERWRITE takes the existing entry's place.
    MemSource again("y");
    // Returns the index of the replaced entry, 0, instead of a new one at the end.
    EXPECT_EQ(zip_file_add(za, "hello.txt", again.source(za), ZIP_FL_OVERWRITE), 0);
    EXPECT_EQ(zip_name_locate(za, "HELLO.TXT", ZIP_FL_NOCASE), 0);
    // ZIP_FL_NODIR compares just the part after the last slash, so "x" finds "dir/./x".
    EXPECT_EQ(zip_name_locate(za, "x", ZIP_FL_NODIR), zip_name_locate(za, "dir/./x", 0));
    EXPECT_EQ(zip_name_locate(za, "nothere", 0), -1);
    zip_stat st;
    ASSERT_EQ(zip_stat_index(za, 0, 0, &st), 0);
    EXPECT_EQ(st.size, 1u);
    EXPECT_STREQ(st.name, "hello.txt");
    // An index past the last entry is an error.
    EXPECT_EQ(zip_stat_index(za, 99, 0, &st), -1);
    zip_discard(za);
    // Entries are written by zip_close alone, so discarding the archive leaves the output empty.
    EXPECT_EQ(io.data.size(), 0u);
}

TEST(ZipArchive, StatInitAndFlagsAndComment) {
    zip_stat st;
    // Fills the struct with a non-zero pattern, so that a field zip_stat_init forgot would show up
    // below.
    memset(&st, 0x5a, sizeof st);
    zip_stat_init(&st);
    EXPECT_EQ(st.valid, 0u);
    EXPECT_EQ(st.name, nullptr);
    // Index 0 is a real entry and time 0 a real time, so "not set" is the largest index and -1 for
    // the time.
    EXPECT_EQ(st.index, UINT64_MAX);
    EXPECT_EQ(st.size, 0u);
    EXPECT_EQ(st.mtime, time_t(-1));
    EXPECT_EQ(st.crc, 0u);
    EXPECT_EQ(st.comp_method, ZIP_CM_STORE);

    qbtest::TempDir dir("qbzip");
    MemIo io;
    zip_t* za = zip_open_zipio(&io.io, 0, nullptr);
    EXPECT_EQ(zip_get_archive_flag(za, ZIP_AFL_RDONLY, 0), 0);
    EXPECT_EQ(zip_archive_set_tempdir(za, "/tmp"), 0);
    // 0xE9 opens a three-byte UTF-8 sequence, and nothing follows it.
    EXPECT_EQ(zip_set_archive_comment(za, "caf\xE9", 4), -1);  // not UTF-8
    ASSERT_EQ(zip_set_archive_comment(za, "made here", 9), 0);
    // A null source is allowed for a folder; the name gains its slash, as the list below shows.
    ASSERT_GE(zip_dir_add(za, "empty", 0, nullptr), 0);  // an empty buffer source
    ASSERT_EQ(zip_close(za, 1), 0);
    std::string path = dir / "c.zip";
    qbtest::writeFile(path, io.data);
    auto lines = qbtest::runPython(
        "import zipfile,sys\nz=zipfile.ZipFile(sys.argv[1] if len(sys.argv)>1 else '" + path +
            "')\nprint(z.comment.decode())\nprint(z.namelist())\n",
        "");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "made here");
    EXPECT_EQ(lines[1], "['empty/']");
}

// A file source reads a window of a standard I/O file; the deflated archive is written to a new
// file by zip_open and read back by the library's own reader and by python.
TEST(ZipOpen, CreateWriteAndReadBack) {
    qbtest::TempDir dir("qbzip");
    std::string body = randomBytes(50000, 9);
    qbtest::writeFile(dir / "in.bin", body);
    std::string path = dir / "out.zip";
    int err = 0;
    // ZIP_EXCL makes an existing file an error, so this also relies on the fresh temporary folder.
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_EXCL, &err);
    ASSERT_NE(za, nullptr) << err;
    zipio_s in{};
    ASSERT_EQ(zipio__fillStdio(&in, fopen((dir / "in.bin").c_str(), "rb")), 0);
    // Start 1000 and length 20000 cover bytes 1000 to 20999 of the 50000, the same range as
    // python's [1000:21000] below.
    ASSERT_GE(zip_file_add(za, "window.bin", zip_source_filep(za, &in, 1000, 20000), 0), 0);
    std::string greek = "\xCE\xB1\xCE\xB2\xCE\xB3.txt";
    ASSERT_GE(zip_file_add(za, greek.c_str(), zip_source_buffer(za, "abc", 3, 0), ZIP_FL_ENC_UTF_8),
              0);
    ASSERT_EQ(zip_close(za, 0), 0);

    auto lines =
        qbtest::runPython("import zipfile\nz=zipfile.ZipFile('" + path +
                              "')\nprint(z.testzip())\nprint(z.read('window.bin')==open('" +
                              dir / "in.bin" + "','rb').read()[1000:21000])\n",
                          "");
    EXPECT_EQ(lines, (std::vector<std::string>{"None", "True"}));

    za = zip_open(path.c_str(), ZIP_CHECKCONS, &err);
    ASSERT_NE(za, nullptr) << err;
    // The archive opened from the existing file answers that it is read-only, and the attempt to
    // add an entry below is refused for that reason.
    EXPECT_EQ(zip_get_archive_flag(za, ZIP_AFL_RDONLY, 0), 1);
    EXPECT_EQ(zip_name_locate(za, greek.c_str(), 0), 1);
    zip_stat st;
    ASSERT_EQ(zip_stat_index(za, 0, 0, &st), 0);
    EXPECT_EQ(st.size, 20000u);
    // Size and CRC describe the window and not the whole input file.
    EXPECT_EQ(st.crc, crcOf(body.substr(1000, 20000)));
    EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE);
    EXPECT_STREQ(st.name, "window.bin");
    MemSource more("x");
    zip_source_t* src = more.source(za);
    EXPECT_EQ(zip_file_add(za, "new", src, 0), -1);
    int ze = 0;
    zip_error_get(za, &ze, nullptr);
    EXPECT_EQ(ze, ZIP_ER_RDONLY);
    // The refused add did not take the source over.
    zip_source_free(src);
    EXPECT_EQ(zip_close(za, 0), 0);  // nothing to write back

    struct Case {
        const char* label;
        std::string file;
        int flags;
        int error;
    } cases[] = {
        {"missing", dir / "none.zip", 0, ZIP_ER_OPEN},
        {"exclusive", path, ZIP_EXCL, ZIP_ER_EXISTS},
        {"negative flags", path, -1, ZIP_ER_INVAL},
        {"not a zip", dir / "in.bin", 0, ZIP_ER_NOZIP},
    };
    for (const Case& c : cases) {
        // Reset for each case, so that a code left by the previous one cannot pass for this one's.
        err = 0;
        EXPECT_EQ(zip_open(c.file.c_str(), c.flags, &err), nullptr) << c.label;
        EXPECT_EQ(err, c.error) << c.label;
    }
}

// Archives written by python: Zip64 records, data descriptors, a CP437 name, a torrent comment,
// and damaged copies.
TEST(ZipOpen, ReadsForeignArchives) {
    qbtest::TempDir dir("qbzip");
    std::string path = dir / "py.zip";
    // Pipe offers no seek, so zipfile has to write data descriptors; its tell() supplies the
    // offsets for the directory. Both forms of the renamed file have eight bytes, so lengths and
    // offsets in the archive stay true. The torrent copy keeps the first 20 bytes of the end
    // record and replaces the comment length and comment. The cut copy loses 5 of that record's 22
    // bytes.
    qbtest::runChild({"python3", "-c", R"(
import zipfile, zlib, struct, sys
class Pipe:
    def __init__(s, f): s.f = f; s.n = 0
    def write(s, b): s.f.write(b); s.n += len(b); return len(b)
    def tell(s): return s.n
    def flush(s): pass
path = sys.argv[1]
f = open(path, 'wb')
z = zipfile.ZipFile(Pipe(f), 'w', zipfile.ZIP_DEFLATED)
with z.open('streamed.txt', 'w', force_zip64=True) as w: w.write(b'abc' * 1000)
z.writestr('cp437-XX.txt', b'hi')
z.writestr('Dir/Name.TXT', b'')
z.close()
f.close()
data = bytearray(open(path, 'rb').read())
# Turn the name into CP437 bytes (0x81 is u-umlaut there) everywhere it appears.
data = bytes(data).replace(b'cp437-XX', b'cp437-\x81\x81')
open(path, 'wb').write(data)
# Torrent comment: the CRC of the central directory.
eocd = data.rindex(b'PK\x05\x06')
cd_size, cd_off = struct.unpack('<II', data[eocd+12:eocd+20])
crc = zlib.crc32(data[cd_off:cd_off+cd_size])
comment = ('TORRENTZIPPED-%08X' % crc).encode()
t = data[:eocd+20] + struct.pack('<H', len(comment)) + comment
open(path + '.torrent', 'wb').write(t)
open(path + '.cut', 'wb').write(data[:-5])
bad = bytearray(data); bad[cd_off + 20] ^= 0xff  # a central compressed size
open(path + '.incons', 'wb').write(bytes(bad))
)",
                      path});

    int err = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_CHECKCONS, &err);
    ASSERT_NE(za, nullptr) << err;
    // The flag is off for this archive because it has no torrent comment.
    EXPECT_EQ(zip_get_archive_flag(za, ZIP_AFL_TORRENT, 0), 0);
    zip_stat st;
    ASSERT_EQ(zip_stat_index(za, 0, 0, &st), 0);
    EXPECT_STREQ(st.name, "streamed.txt");
    EXPECT_EQ(st.size, 3000u);
    std::string abc;
    for (int i = 0; i < 1000; ++i) abc += "abc";
    EXPECT_EQ(st.crc, crcOf(abc));
    // Without the UTF-8 flag the stored bytes are read as CP437 and handed out as UTF-8: 0x81
    // becomes the two bytes C3 BC. ZIP_FL_ENC_RAW returns them as stored.
    EXPECT_STREQ(zip_get_name(za, 1, 0), "cp437-\xC3\xBC\xC3\xBC.txt");
    EXPECT_STREQ(zip_get_name(za, 1, ZIP_FL_ENC_RAW), "cp437-\x81\x81.txt");
    // Both flags together: the folder part "Dir/" is skipped and case is ignored, so "Name.TXT" at
    // index 2 matches.
    EXPECT_EQ(zip_name_locate(za, "name.txt", ZIP_FL_NOCASE | ZIP_FL_NODIR), 2);
    EXPECT_EQ(zip_close(za, 0), 0);

    za = zip_open((path + ".torrent").c_str(), 0, &err);
    ASSERT_NE(za, nullptr) << err;
    // The comment holds the CRC of this very directory in eight hex digits, computed by the script
    // after the name was changed.
    EXPECT_EQ(zip_get_archive_flag(za, ZIP_AFL_TORRENT, 0), 1);
    zip_discard(za);

    struct Case {
        const char* suffix;
        int flags;
        int error;
    } cases[] = {{".cut", 0, ZIP_ER_NOZIP}, {".incons", ZIP_CHECKCONS, ZIP_ER_INCONS}};
    // The cut copy is refused with no flags at all, while the changed size is tested with
    // ZIP_CHECKCONS, which asks for the consistency checks.
    for (const Case& c : cases) {
        err = 0;
        EXPECT_EQ(zip_open((path + c.suffix).c_str(), c.flags, &err), nullptr) << c.suffix;
        EXPECT_EQ(err, c.error) << c.suffix;
    }
}

// Damaged archives: every truncation of the tail and a few thousand byte flips either open or
// fail with an error code; whatever opens can be listed.
TEST(ZipOpen, DamagedArchivesFailCleanly) {
    MemIo io;
    zip_t* za = zip_open_zipio(&io.io, 0, nullptr);
    auto items = sampleItems();
    std::vector<std::unique_ptr<MemSource>> sources;
    addItems(za, items, &sources);
    MemSource unsized("abc");
    // With nothing valid in its stat this entry brings Zip64 fields into the archive, so that the
    // damage below can hit those as well.
    unsized.valid = 0;
    ASSERT_GE(zip_file_add(za, "z64", unsized.source(za), 0), 0);
    ASSERT_EQ(zip_set_archive_comment(za, "comment", 7), 0);
    ASSERT_EQ(zip_close(za, 0), 0);
    const std::string good = io.data;

    qbtest::TempDir dir("qbzip");
    std::string path = dir / "d.zip";
    unsigned seed = 12345;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        // Drops the low eight bits, which vary least from one step to the next. The fixed seed
        // makes every run damage the same places.
        return seed >> 8;
    };
    // The first central record. Everything from here to the end is the span that gets cut or
    // altered.
    size_t cd = good.find(std::string("PK\x01\x02", 4));
    int opened = 0, refused = 0;
    for (int round = 0; round < 1500; ++round) {
        std::string bad = good;
        if (round < 300) {
            // Cuts at least one byte: round 0 removes 1, round 299 removes 300. The remainder
            // keeps the cut within the directory and end records.
            bad.resize(good.size() - 1 - size_t(round) % (good.size() - cd));
        } else {
            // Flip bytes in the central directory and end records, where the reader looks.
            for (int k = 0; k < 3; ++k)
                bad[cd + next() % (good.size() - cd)] ^= char(1 << (next() % 8));
        }
        qbtest::writeFile(path, bad);
        // Each damaged copy is opened twice, since the consistency checks may refuse what a plain
        // open accepts.
        for (int flags : {0, int(ZIP_CHECKCONS)}) {
            int err = 0;
            zip_t* r = zip_open(path.c_str(), flags, &err);
            if (!r) {
                EXPECT_GT(err, 0);
                // A refusal must carry a known error code; a value outside 1 to 27 would mean that
                // err was left unset or overwritten.
                EXPECT_LE(err, 27);
                ++refused;
                continue;
            }
            ++opened;
            zip_stat st;
            // Stops at the first index without a name. The stat results are ignored, because
            // damaged values are allowed here; the calls only have to return.
            for (uint64_t i = 0; zip_get_name(r, i, 0); ++i) zip_stat_index(r, i, 0, &st);
            zip_discard(r);
        }
    }
    // Both counters must move, otherwise the damage would have exercised just one of the two
    // outcomes.
    EXPECT_GT(opened, 0);
    EXPECT_GT(refused, 0);
}
