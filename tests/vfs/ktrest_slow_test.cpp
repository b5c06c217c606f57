// A 3 GiB download (offsets past 2^31) through the file server, checked by sha256 of both ends
// (labelled slow: it moves 3 GiB over loopback).
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <vector>

#include "tests/support/nethelp.h"
#include "tests/support/testutil.h"
#include "tests/vfs/ktvfs_folder.h"
#include "vfs/ktmetaapifileserver.h"

namespace {

// Digests what curl downloads (into a 1 MiB pipe: a default one costs a wake-up per 16 KiB write)
// and the content the file was made with: zeros with the mark at the given offsets. Digesting the
// sparse file itself would cost twice the time, in the kernel zeroing its holes.
const char* kPyDigests = R"(
import sys, hashlib, fcntl, subprocess
url, size, marks = sys.argv[1], int(sys.argv[2]), [int(m) for m in sys.argv[3:]]
mark = b'quillbox-mark'
curl = subprocess.Popen(['curl', '-sS', '-f', url], stdout=subprocess.PIPE, bufsize=0)
fcntl.fcntl(curl.stdout.fileno(), fcntl.F_SETPIPE_SZ, 1 << 20)
got, buf = hashlib.sha256(), bytearray(1 << 20)
view = memoryview(buf)
while True:
    n = curl.stdout.readinto(buf)
    if not n:
        break
    got.update(view[:n])
assert curl.wait() == 0, 'curl failed'
want, zero, pos = hashlib.sha256(), bytes(1 << 20), 0
while pos < size:
    n = min(len(zero), size - pos)
    piece = zero[:n]
    for m in marks:
        if m < pos + n and m + len(mark) > pos:
            piece = bytearray(piece)
            for i, c in enumerate(mark):
                if pos <= m + i < pos + n:
                    piece[m + i - pos] = c
    want.update(piece)
    pos += n
print(got.hexdigest(), want.hexdigest())
)";

TEST(RestSlow, ThreeGiBArriveByteIdentical) {
    qbtest::TempDir root("restbig");
    const std::string path = root / "big.bin";
    const int64_t size = 3LL * 1024 * 1024 * 1024 + 12345;
    const int64_t marks[] = {0, (1LL << 31) - 7, size - 4096};
    {
        // Sparse, with marks at the start, across the 2 GiB border and near the end.
        FILE* f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        for (int64_t at : marks) {
            fseeko(f, at, SEEK_SET);
            fputs("quillbox-mark", f);
        }
        fclose(f);
        ASSERT_EQ(truncate(path.c_str(), size), 0);
    }
    KTRef<KTVFSFolder> vfs;
    ASSERT_EQ(KTVFSFolder__new(vfs.put(), root.path().c_str(), "svc1"), 0);
    KTRef<IKTHTTPServerHandler> files;
    ASSERT_EQ(KTMetaApiFileServer__create(files.put(), vfs.get(), nullptr, "/svc/xpl/svc1/files"),
              0);
    nettest::ServerOptions options;
    options.writeMs = 60000;
    nettest::Server server(files.get(), "/svc/xpl/svc1/", options);
    ASSERT_EQ(server.rcListen, 0);
    const std::string url = server.url("/svc/xpl/svc1/files/big.bin");
    std::vector<std::string> args{"python3", "-c", kPyDigests, url, std::to_string(size)};
    for (int64_t at : marks) args.push_back(std::to_string(at));
    std::istringstream digests(qbtest::runChild(args));
    std::string whole, source;
    digests >> whole >> source;
    EXPECT_EQ(source.size(), 64u);
    EXPECT_EQ(whole, source);
    // A range across the 2 GiB border arrives exactly.
    const std::string tail =
        qbtest::runChild({"sh", "-c",
                          "curl -sS -f -r " + std::to_string((1LL << 31) - 7) + "-" +
                              std::to_string((1LL << 31) + 5) + " '" + url + "'"});
    EXPECT_EQ(tail, "quillbox-mark");
}

}  // namespace
