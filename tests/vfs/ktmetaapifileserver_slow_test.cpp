// A folder holding a 5 GiB sparse file downloaded through the file server as a zip archive: the
// archive needs Zip64 sizes and records. Python copies it from the HTTP stream into a sparse file
// and checks every CRC with zipfile. Labelled slow: it moves 5 GiB over loopback.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/nethelp.h"
#include "tests/support/testutil.h"
#include "tests/vfs/ktvfs_folder.h"
#include "vfs/ktmetaapifileserver.h"

namespace {

constexpr uint64_t kBigSize = 5ull << 30;

const char* kPyCheck = R"(
import sys, zipfile
path = sys.argv[1]
f = open(path, 'wb')
zero = bytes(1 << 20)
inp = sys.stdin.buffer
while True:
    b = inp.read(1 << 20)
    if not b:
        break
    if b == zero[:len(b)]:
        f.seek(len(b), 1)
    else:
        f.write(b)
f.truncate()
f.close()
z = zipfile.ZipFile(path)
assert z.testzip() is None
for i in sorted(z.infolist(), key=lambda i: i.filename):
    print(i.filename, i.file_size, i.compress_type)
print('AFTER', z.read('big/after.txt').decode().strip())
with open(path, 'rb') as g:
    g.seek(-200, 2)
    t = g.read()
print('ZIP64END', b'PK\x06\x06' in t and b'PK\x06\x07' in t)
)";

TEST(FileServerSlow, AFolderWithAFiveGiBFileStreamsAsZip64) {
    qbtest::TempDir dir("qbfsbig");
    std::filesystem::create_directories(dir / "share/big");
    const std::string big = dir / "share/big/big.bin";
    int fd = open(big.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, off_t(kBigSize)), 0);
    ASSERT_EQ(pwrite(fd, "tail", 4, off_t(kBigSize - 4)), 4);
    close(fd);
    qbtest::writeFile(dir / "share/big/after.txt", "written after 5 GiB\n");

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
        {"sh", "-c", "curl -sf '" + url + "' | python3 -c \"$0\" '" + dir / "copy.zip" + "'",
         kPyCheck});
    EXPECT_NE(out.find("big/big.bin " + std::to_string(kBigSize) + " 0\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("AFTER written after 5 GiB"), std::string::npos) << out;
    EXPECT_NE(out.find("ZIP64END True"), std::string::npos) << out;
}

}  // namespace
