/*
 * Checks that memory used by SQLite, zlib, libpng and OpenSSL goes through the zrmem allocator
 * once its hooks are in place. A test takes a snapshot of the allocator's counters, makes a
 * library do real work and compares later snapshots with the first. Live counts must rise while
 * the library holds objects and, where the test tears them down, come back to the earlier figures.
 * SQLite and OpenSSL are hooked for the whole process, so before their first use, while zlib is
 * hooked per stream and libpng per struct.
 */
#include "runtime/zrallochooks.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <png.h>
#include <sqlite3.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "runtime/zralloc.h"

namespace {

zrmem_stats_s hookStats() {
    zrmem_stats_s s;
    zrmem__getStats(&s);
    return s;
}

}  // namespace

TEST(ZrMemHooks, InstallTakesEffectForEachLibraryNamed) {
    ASSERT_EQ(zrallochooks__install(ZRALLOCHOOKS_SQLITE | ZRALLOCHOOKS_OPENSSL), 0);
    zrmem_stats_s before = hookStats();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    EXPECT_GT(hookStats().nBlocks, before.nBlocks);
    sqlite3_close(db);
    // Closing the connection leaves the library initialized by sqlite3_open; SQLite takes a new
    // allocator only after a shutdown.
    sqlite3_shutdown();
    EXPECT_EQ(zrallochooks__install(0), 0);
}

TEST(ZrMemHooks, SqliteAllocatesThroughTheAllocator) {
    ASSERT_EQ(zrmem__hookSqlite(), 0);
    zrmem_stats_s before = hookStats();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT);"
                           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n "
                           "WHERE i < 2000) INSERT INTO t(b) SELECT printf('row %d', i) FROM n;",
                           nullptr, nullptr, &err),
              SQLITE_OK)
        << (err ? err : "");
    // Taken while the database is open, as its pages live in memory. The text of the 2000 rows
    // alone is 14893 bytes, above the 10000 asked for below.
    zrmem_stats_s during = hookStats();
    EXPECT_GT(during.nBlocks, before.nBlocks);
    EXPECT_GT(during.nBytes, before.nBytes + 10000);
    ASSERT_EQ(sqlite3_close(db), SQLITE_OK);
    // SQLite may keep global blocks after the last close, so the exact comparison with `before`
    // has to wait for the shutdown.
    ASSERT_EQ(sqlite3_shutdown(), SQLITE_OK);
    zrmem_stats_s after = hookStats();
    EXPECT_EQ(after.nBlocks, before.nBlocks);
    EXPECT_EQ(after.nBytes, before.nBytes);
    EXPECT_GT(after.nFrees, before.nFrees);
}

TEST(ZrMemHooks, SqliteHookRefusedOnceSqliteRuns) {
    ASSERT_EQ(sqlite3_initialize(), SQLITE_OK);
    // SQLite is already initialized here, so the hook must report failure instead of seeming to
    // work.
    EXPECT_EQ(zrmem__hookSqlite(), -5);
    sqlite3_shutdown();
}

TEST(ZrMemHooks, ZlibStreamsAllocateThroughTheAllocator) {
    std::string input;
    for (int i = 0; i < 5000; i++) input += "line " + std::to_string(i % 77) + "\n";
    zrmem_stats_s before = hookStats();

    z_stream def = {};
    // deflateInit allocates through the callbacks it finds in the stream, so the hook has to come
    // first.
    ASSERT_EQ(zrmem__hookZStream(&def), 0);
    ASSERT_EQ(deflateInit(&def, Z_BEST_COMPRESSION), Z_OK);
    EXPECT_GT(hookStats().nBlocks, before.nBlocks);
    EXPECT_GT(hookStats().nBytes, before.nBytes + 100000);  // deflate's window and hash tables
    std::vector<unsigned char> packed(deflateBound(&def, input.size()));
    def.next_in = reinterpret_cast<Bytef*>(input.data());
    def.avail_in = uInt(input.size());
    def.next_out = packed.data();
    def.avail_out = uInt(packed.size());
    ASSERT_EQ(deflate(&def, Z_FINISH), Z_STREAM_END);
    // Cut to the bytes produced, because packed.size() becomes inflate's input length.
    packed.resize(def.total_out);
    ASSERT_EQ(deflateEnd(&def), Z_OK);
    EXPECT_EQ(hookStats().nBlocks, before.nBlocks);

    z_stream inf = {};
    ASSERT_EQ(zrmem__hookZStream(&inf), 0);
    ASSERT_EQ(inflateInit(&inf), Z_OK);
    std::string output(input.size(), '\0');
    inf.next_in = packed.data();
    inf.avail_in = uInt(packed.size());
    inf.next_out = reinterpret_cast<Bytef*>(output.data());
    inf.avail_out = uInt(output.size());
    ASSERT_EQ(inflate(&inf, Z_FINISH), Z_STREAM_END);
    EXPECT_GT(hookStats().nBlocks, before.nBlocks);
    ASSERT_EQ(inflateEnd(&inf), Z_OK);
    EXPECT_EQ(output, input);

    zrmem_stats_s after = hookStats();
    EXPECT_EQ(after.nBlocks, before.nBlocks);
    EXPECT_EQ(after.nBytes, before.nBytes);
    EXPECT_EQ(zrmem__hookZStream(nullptr), -15);
}

TEST(ZrMemHooks, PngStructsAllocateThroughTheAllocator) {
    zrmem_stats_s before = hookStats();
    png_structp png = png_create_write_struct_2(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr,
                                                nullptr, zrmem__pngMalloc, zrmem__pngFree);
    ASSERT_NE(png, nullptr);
    png_infop info = png_create_info_struct(png);
    ASSERT_NE(info, nullptr);
    // At least the png struct and the info struct are live; libpng may hold further blocks, so the
    // count is a lower bound.
    EXPECT_GE(hookStats().nBlocks, before.nBlocks + 2);
    png_destroy_write_struct(&png, &info);
    EXPECT_EQ(hookStats().nBlocks, before.nBlocks);
    EXPECT_EQ(hookStats().nBytes, before.nBytes);
}

TEST(ZrMemHooks, OpenSslAllocatesThroughTheAllocator) {
    // Each test runs in its own process under CTest, so OpenSSL has not allocated yet.
    ASSERT_EQ(zrmem__hookOpenSSL(), 0);
    zrmem_stats_s before = hookStats();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    ASSERT_EQ(EVP_Digest("abc", 3, digest, &length, EVP_sha256(), nullptr), 1);
    EXPECT_EQ(length, 32u);
    // The first digest can leave global state allocated until exit, so the later checks compare
    // with this snapshot and not with `before`.
    zrmem_stats_s warm = hookStats();
    EXPECT_GT(warm.nAllocs, before.nAllocs);  // library start-up went through the allocator

    // Past start-up, one context's blocks come and go.
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr), 1);
    EXPECT_GT(hookStats().nBlocks, warm.nBlocks);
    EVP_MD_CTX_free(ctx);
    EXPECT_EQ(hookStats().nBlocks, warm.nBlocks);
    EXPECT_EQ(zrmem__hookOpenSSL(), 0);  // still ours
}
