// A 3 GiB download (offsets past 2^31) through the file server, checked by sha256 of both ends
// (labelled slow: it moves 3 GiB over loopback).
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/support/nethelp.h"
#include "tests/support/testutil.h"
#include "tests/vfs/ktvfs_folder.h"
#include "vfs/ktmetaapifileserver.h"

namespace {

TEST(RestSlow, ThreeGiBArriveByteIdentical) {
    qbtest::TempDir root("restbig");
    const std::string path = root / "big.bin";
    const int64_t size = 3LL * 1024 * 1024 * 1024 + 12345;
    {
        // Sparse, with marks at the start, across the 2 GiB border and near the end.
        FILE* f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        for (int64_t at : {int64_t(0), int64_t((1LL << 31) - 7), int64_t(size - 4096)}) {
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
    // openssl's digest uses the CPU's SHA instructions: a quarter of sha256sum's time here.
    const std::string source =
        qbtest::runChild({"openssl", "dgst", "-sha256", "-r", path}).substr(0, 64);
    const std::string whole =
        qbtest::runChild({"sh", "-c", "curl -sS -f '" + url + "' | openssl dgst -sha256 -r"})
            .substr(0, 64);
    EXPECT_EQ(whole, source);
    // A range across the 2 GiB border arrives exactly.
    const std::string tail =
        qbtest::runChild({"sh", "-c",
                          "curl -sS -f -r " + std::to_string((1LL << 31) - 7) + "-" +
                              std::to_string((1LL << 31) + 5) + " '" + url + "'"});
    EXPECT_EQ(tail, "quillbox-mark");
}

}  // namespace
