// A 4 GiB entry (just past what 32-bit sizes hold) streamed into a pipe: the archive needs Zip64
// sizes, a Zip64 offset for the entry after it and the Zip64 end records; python checks the CRC
// of every byte as it streams past and reads the directory back with zipfile.
// Labelled slow: it moves 4 GiB through a pipe.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>

#include "tests/support/testutil.h"
#include "tests/vfs/zip/zip_fixture.h"
#include "vfs/zip/zip.h"

using namespace ziptest;

namespace {

constexpr uint64_t kBigSize = 4ull << 30;

// Serves `size` bytes of zeros that end in "tail", made as they are read (a sparse file would
// cost the kernel as many zeroed pages); the stat carries the size and CRC worked out
// beforehand, as the folder streamer's sources do.
struct ZerosSource {
    uint64_t size = 0;
    uint32_t crc = 0;
    uint64_t pos = 0;
    static int64_t callback(void* state, void* data, uint64_t len, zip_source_cmd cmd) {
        auto* f = static_cast<ZerosSource*>(state);
        switch (cmd) {
            case ZIP_SOURCE_OPEN:
                f->pos = 0;
                return 0;
            case ZIP_SOURCE_READ: {
                const uint64_t n = std::min(len, f->size - f->pos);
                memset(data, 0, size_t(n));
                for (uint64_t i = 0; i < 4; ++i) {
                    const uint64_t at = f->size - 4 + i;
                    if (at >= f->pos && at < f->pos + n)
                        static_cast<char*>(data)[at - f->pos] = "tail"[i];
                }
                f->pos += n;
                return int64_t(n);
            }
            case ZIP_SOURCE_STAT: {
                auto* st = static_cast<zip_stat*>(data);
                st->size = f->size;
                st->crc = f->crc;
                st->mtime = 1700000000;
                st->valid |= ZIP_STAT_SIZE | ZIP_STAT_CRC | ZIP_STAT_MTIME;
                return int64_t(sizeof(zip_stat));
            }
            default:
                return 0;
        }
    }
};

// Copies the archive from stdin into a sparse file (runs of zeros become holes) while taking the
// CRC of the first entry's data as it streams past (its place comes from the local header), then
// lists the copy with zipfile and reads the second entry.
const char* kPyCheck = R"(
import sys, zipfile, zlib, struct
path = sys.argv[1]
f = open(path, 'wb')
zero = bytes(1 << 20)
inp = sys.stdin.buffer
pos, crc, start, end = 0, 0, None, None
while True:
    b = inp.read(1 << 20)
    if not b:
        break
    if start is None:
        n, x = struct.unpack('<HH', b[26:30])
        start = 30 + n + x
        usize = struct.unpack('<I', b[22:26])[0]
        extra = b[30 + n:start]
        if extra[:2] == b'\x01\x00':
            usize = struct.unpack('<Q', extra[4:12])[0]
        end = start + usize
    lo, hi = max(start, pos), min(end, pos + len(b))
    if lo < hi:
        crc = zlib.crc32(b[lo - pos:hi - pos], crc)
    if b == zero[:len(b)]:
        f.seek(len(b), 1)
    else:
        f.write(b)
    pos += len(b)
f.truncate()
f.close()
z = zipfile.ZipFile(path)
for i in z.infolist():
    print(i.filename, i.file_size, i.compress_size, i.header_offset, '%08x' % i.CRC)
print('STREAMCRC %08x' % crc)
print('AFTER', z.read('after.txt').decode().strip())
with open(path, 'rb') as g:
    g.seek(-200, 2)
    t = g.read()
print('ZIP64END', b'PK\x06\x06' in t and b'PK\x06\x07' in t)
)";

}  // namespace

TEST(ZipBig, FourGiBEntryStreamsAsZip64) {
    qbtest::TempDir dir("qbzipbig");
    const uint32_t crc = zerosThenTailCrc(kBigSize, "tail");
    ZerosSource src{kBigSize, crc};
    MemSource after("written after 4 GiB\n");
    PipeChild child({"python3", "-c", kPyCheck, dir / "copy.zip"}, dir / "py.log");
    // Large pipe and stdio buffers: 4 GiB in 8 KiB writes would spend the test in system calls.
    fcntl(child.fd(), F_SETPIPE_SZ, 1 << 20);
    FILE* pipeFile = child.file();
    ASSERT_EQ(setvbuf(pipeFile, nullptr, _IOFBF, 1 << 20), 0);
    zipio_s io{};
    ASSERT_EQ(zipio__fillStdio(&io, pipeFile), 0);
    zip_t* za = zip_open_zipio(&io, 0, nullptr);
    ASSERT_NE(za, nullptr);
    ASSERT_EQ(zip_file_add(za, "big.bin", zip_source_function(za, ZerosSource::callback, &src), 0),
              0);
    ASSERT_EQ(zip_file_add(za, "after.txt", after.source(za), 0), 1);
    ASSERT_EQ(zip_close(za, 1), 0) << zip_strerror(za);
    ASSERT_EQ(child.finish(), 0) << child.output();

    std::istringstream out(child.output());
    std::vector<std::string> lines;
    for (std::string line; std::getline(out, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 5u) << child.output();
    char crcText[16];
    snprintf(crcText, sizeof crcText, "%08x", crc);
    EXPECT_EQ(lines[0], "big.bin " + std::to_string(kBigSize) + " " + std::to_string(kBigSize) +
                            " 0 " + crcText);
    // The second entry starts past 4 GiB: its offset needs the Zip64 field.
    std::istringstream second(lines[1]);
    std::string name;
    uint64_t size = 0, comp = 0, offset = 0;
    second >> name >> size >> comp >> offset;
    EXPECT_EQ(name, "after.txt");
    EXPECT_GT(offset, kBigSize);
    EXPECT_EQ(lines[2], std::string("STREAMCRC ") + crcText);
    EXPECT_EQ(lines[3], "AFTER written after 4 GiB");
    EXPECT_EQ(lines[4], "ZIP64END True");
}
