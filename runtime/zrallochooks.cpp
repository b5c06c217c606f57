// The library hooks of the tracked allocator.
#include "runtime/zrallochooks.h"

#include <openssl/crypto.h>
#include <png.h>
#include <sqlite3.h>
#include <zlib.h>

#include <climits>
#include <cstdint>
#include <type_traits>

#include "runtime/zralloc.h"
#include "runtime/zrerror.h"
#include "runtime/zrlog.h"

// The callbacks must match the libraries' own types exactly.
static_assert(std::is_same_v<decltype(&zrmem__zalloc), alloc_func>);
static_assert(std::is_same_v<decltype(&zrmem__zfree), free_func>);
static_assert(std::is_same_v<decltype(&zrmem__pngMalloc), png_malloc_ptr>);
static_assert(std::is_same_v<decltype(&zrmem__pngFree), png_free_ptr>);
// OpenSSL passes a file and line with each call, as the tracked allocator does, so its three
// callbacks need no wrappers.
static_assert(std::is_same_v<decltype(&zrmem__alloc), CRYPTO_malloc_fn>);
static_assert(std::is_same_v<decltype(&zrmem__realloc), CRYPTO_realloc_fn>);
static_assert(std::is_same_v<decltype(&zrmem__free), CRYPTO_free_fn>);

namespace {

const char kTag[] = "ZRMEM";

// A negative count cast to size_t would turn into a huge request, so it is answered with null, as
// a refused allocation is.
void* sqliteMalloc(int n) {
    return n < 0 ? nullptr : zrmem__alloc(size_t(n), "sqlite", 0);
}
void sqliteFree(void* p) {
    zrmem__free(p, "sqlite", 0);
}
// A negative size is refused before the allocator sees it, so the old block stays valid and still
// belongs to SQLite.
void* sqliteRealloc(void* p, int n) {
    return n < 0 ? nullptr : zrmem__realloc(p, size_t(n), "sqlite", 0);
}
// The cast loses nothing for SQLite's own blocks, because their sizes came in as non-negative
// ints.
int sqliteSize(void* p) {
    return static_cast<int>(zrmem__size(p));
}
// Rounds up to a multiple of 8: 13 gives 20 & ~7 = 16, and 16 stays 16. Within 7 of INT32_MAX the
// addition would overflow, so such a size is returned as it is.
int sqliteRoundup(int n) {
    return n > INT32_MAX - 7 ? n : (n + 7) & ~7;
}
int sqliteInit(void*) {
    return SQLITE_OK;
}
void sqliteShutdown(void*) {}

}  // namespace

int zrallochooks__install(unsigned libraries) {
    int rc = ZR_OK;
    if (libraries & ZRALLOCHOOKS_SQLITE) {
        int one = zrmem__hookSqlite();
        if (rc == ZR_OK) rc = one;
    }
    if (libraries & ZRALLOCHOOKS_OPENSSL) {
        int one = zrmem__hookOpenSSL();
        if (rc == ZR_OK) rc = one;
    }
    return rc;
}

int zrmem__hookSqlite() {
    // The closing null is the argument SQLite passes to sqliteInit and sqliteShutdown, which
    // ignore it.
    static const sqlite3_mem_methods methods = {sqliteMalloc,   sqliteFree,    sqliteRealloc,
                                                sqliteSize,     sqliteRoundup, sqliteInit,
                                                sqliteShutdown, nullptr};
    int rc = sqlite3_config(SQLITE_CONFIG_MALLOC, &methods);
    if (rc != SQLITE_OK) {
        zrlog__print(kTag, ZRLOG_ERROR, "SQLite is already running: its memory stays untracked\n");
        return ZR_EBADSTATE;
    }
    return ZR_OK;
}

int zrmem__hookOpenSSL() {
    if (!CRYPTO_set_mem_functions(zrmem__alloc, zrmem__realloc, zrmem__free)) {
        zrlog__print(kTag, ZRLOG_ERROR,
                     "OpenSSL has already allocated: its memory stays untracked\n");
        return ZR_EBADSTATE;
    }
    return ZR_OK;
}

// The two factors go on unmultiplied, so that zrmem__calloc can check the product for overflow.
void* zrmem__zalloc(void* opaque, unsigned items, unsigned size) {
    return zrmem__calloc(items, size, "zlib", 0);
}

void zrmem__zfree(void* opaque, void* address) {
    zrmem__free(address, "zlib", 0);
}

int zrmem__hookZStream(z_stream_s* stream) {
    if (!stream) return ZR_EFAULT;
    // Both callbacks are set together: a block from zrmem__zalloc carries the tracked header, so
    // only zrmem__zfree can release it.
    stream->zalloc = zrmem__zalloc;
    stream->zfree = zrmem__zfree;
    stream->opaque = Z_NULL;
    return ZR_OK;
}

void* zrmem__pngMalloc(png_struct_def* png, size_t size) {
    return zrmem__alloc(size, "libpng", 0);
}

void zrmem__pngFree(png_struct_def* png, void* ptr) {
    zrmem__free(ptr, "libpng", 0);
}
