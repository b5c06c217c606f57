// A folder holding a 4 GiB sparse file downloaded through the file server as a zip archive: the
// archive needs Zip64 sizes, descriptors and records. Python copies it from the HTTP stream into a
// sparse file, checks the big entry's bytes against the CRC in the directory and the one worked
// out here, and reads the directory and the small entry with zipfile; unzip, 7z and bsdtar check
// the copy. Labelled slow: it moves 4 GiB over loopback.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/nethelp.h"
#include "tests/support/testutil.h"
#include "tests/vfs/ktvfs_folder.h"
#include "tests/vfs/zip/zip_fixture.h"
#include "vfs/ktdirzipstreamer.h"
#include "vfs/ktmetaapifileserver.h"

namespace {

// Just past what 32-bit sizes hold.
constexpr uint64_t kBigSize = 4ull << 30;

// Python reads the HTTP stream itself in 1 MiB pieces (curl into a pipe spent the test in system
// calls, one per 8 KiB), copies it into a sparse file, and takes the CRC of the big entry's data as
// it streams past: its local header is in the first piece, before any data of its own. Reading the
// copy back (zipfile's testzip) cost as much again, in the kernel zeroing the holes.
const char* kPyCheck = R"(
import sys, zipfile, zlib, struct, http.client, urllib.parse
url, path, size = urllib.parse.urlsplit(sys.argv[1]), sys.argv[2], int(sys.argv[3])
conn = http.client.HTTPConnection(url.hostname, url.port)
conn.request('GET', url.path)
resp = conn.getresponse()
assert resp.status == 200, resp.status
f = open(path, 'wb')
zero = bytes(1 << 20)
buf = bytearray(1 << 20)
pos, crc, start = 0, 0, None
while True:
    n = resp.readinto(buf)
    if not n:
        break
    b = buf if n == len(buf) else buf[:n]
    if start is None:
        at = b.find(b'PK\x03\x04')
        while at >= 0 and start is None:
            nlen, xlen = struct.unpack('<HH', b[at + 26:at + 30])
            if b[at + 30:at + 30 + nlen] == b'big/big.bin':
                start = at + 30 + nlen + xlen
            at = b.find(b'PK\x03\x04', at + 4)
        assert start is not None, 'no local header for big/big.bin in the first piece'
    lo, hi = max(start, pos), min(start + size, pos + n)
    if lo < hi:
        crc = zlib.crc32(b[lo - pos:hi - pos], crc)
    if b == zero[:n]:
        f.seek(n, 1)
    else:
        f.write(b)
    pos += n
f.truncate()
f.close()
z = zipfile.ZipFile(path)
for i in sorted(z.infolist(), key=lambda i: i.filename):
    print(i.filename, i.file_size, i.compress_type, i.flag_bits & 8)
print('DIRCRC %08x' % z.getinfo('big/big.bin').CRC)
print('STREAMCRC %08x' % crc)
print('AFTER', z.read('big/after.txt').decode().strip())
with open(path, 'rb') as g:
    g.seek(-200, 2)
    t = g.read()
print('ZIP64END', b'PK\x06\x06' in t and b'PK\x06\x07' in t)
)";

TEST(FileServerSlow, AFolderWithAFourGiBFileStreamsAsZip64) {
    qbtest::TempDir dir("qbfsbig");
    std::filesystem::create_directories(dir / "share/big");
    const std::string big = dir / "share/big/big.bin";
    int fd = open(big.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, off_t(kBigSize)), 0);
    ASSERT_EQ(pwrite(fd, "tail", 4, off_t(kBigSize - 4)), 4);
    close(fd);
    qbtest::writeFile(dir / "share/big/after.txt", "written after 4 GiB\n");
    qbtest::writeFile(dir / "share/big/empty", "");
    qbtest::writeFile(dir / "share/big/Ωmega 空.txt", "non-ASCII name\n");
    std::filesystem::create_directories(dir / "share/big/Nothing");
    // Settled files are read once, their sizes in Zip64 data descriptors after their data.
    ziptest::waitUntilSettled(dir / "share", KTDirZipStreamer::kSettleSeconds);

    KTRef<KTVFSFolder> vfs;
    ASSERT_EQ(KTVFSFolder__new(vfs.put(), (dir / "share").c_str(), "svc1"), 0);
    KTRef<IKTHTTPServerHandler> files;
    ASSERT_EQ(KTMetaApiFileServer__create(files.put(), vfs.get(), nullptr, "/svc/xpl/svc1/files"),
              0);
    nettest::ServerOptions options;
    options.writeMs = 120000;
    nettest::Server server(files.get(), "/svc/xpl/svc1/", options);
    const std::string url = server.url("/svc/xpl/svc1/files/big/dl/x");
    const std::string out = qbtest::runChild(
        {"python3", "-c", kPyCheck, url, dir / "copy.zip", std::to_string(kBigSize)});
    char crc[32];
    snprintf(crc, sizeof crc, "%08x\n", ziptest::zerosThenTailCrc(kBigSize, "tail"));
    EXPECT_NE(out.find(std::string("DIRCRC ") + crc), std::string::npos) << out;
    EXPECT_NE(out.find(std::string("STREAMCRC ") + crc), std::string::npos) << out;
    EXPECT_NE(out.find("AFTER written after 4 GiB"), std::string::npos) << out;
    EXPECT_NE(out.find("ZIP64END True"), std::string::npos) << out;
    EXPECT_NE(out.find("big/big.bin " + std::to_string(kBigSize) + " 0 8\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("big/Nothing/ 0 0 0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("big/empty 0 0 8\n"), std::string::npos) << out;
    EXPECT_NE(out.find("big/Ωmega 空.txt 15 0 8\n"), std::string::npos) << out;
    // Independent readers of the copy (holes read back as zeros).
    const std::string copy = dir / "copy.zip";
    qbtest::runChild(qbtest::inUtf8Locale({"unzip", "-tq", copy}));
    qbtest::runChild(qbtest::inUtf8Locale({"7z", "t", copy}));
    const std::string listing = qbtest::runChild(qbtest::inUtf8Locale({"bsdtar", "-tf", copy}));
    EXPECT_NE(listing.find("big/big.bin\n"), std::string::npos) << listing;
    EXPECT_NE(listing.find("big/Ωmega 空.txt\n"), std::string::npos) << listing;
}

}  // namespace
