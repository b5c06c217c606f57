// zrallochooks: the hooks that route SQLite's, OpenSSL's, zlib's and libpng's memory through the
//   tracked allocator (runtime/zralloc.h). A program that uses these libraries installs the
//   hooks first thing in main, before any of them allocates; a program that uses none of them
//   does not link this module, nor the libraries.
// Threads: install before other threads start; the callbacks then run on any thread.
// Ownership: blocks the libraries take through the hooks go back through the same hooks.
// Errors: 0, or -5 (ZR_EBADSTATE) when a library already allocated (it keeps its own allocator,
//   logged); -15 (ZR_EFAULT) for a null stream.
// Untracked: libgd and libjpeg take memory straight from the C heap and cannot be hooked short
//   of rebuilding them.
#pragma once

#include <cstddef>

enum : unsigned {
    ZRALLOCHOOKS_SQLITE = 0x1,
    ZRALLOCHOOKS_OPENSSL = 0x2,
};

// Installs the process-wide hooks of the libraries named (zlib and libpng take theirs per
// stream and per struct, below). Answers the first failure; the other hooks are still tried.
int zrallochooks__install(unsigned libraries);

// Routes SQLite's memory through the allocator. Requires: no SQLite call before it in the process
// (or after sqlite3_shutdown); else -5 (ZR_EBADSTATE) and SQLite keeps its own allocator.
int zrmem__hookSqlite();
// Routes OpenSSL's memory through the allocator. Requires: before the first OpenSSL allocation
// (program start); else -5 (ZR_EBADSTATE). Calling it again once it took effect answers 0.
int zrmem__hookOpenSSL();

// zlib: callbacks for a stream's zalloc / zfree (opaque unused). zrmem__hookZStream sets both on a
// stream and clears opaque; call it before deflateInit / inflateInit. 0, or -15 (ZR_EFAULT) for
// null.
struct z_stream_s;
void* zrmem__zalloc(void* opaque, unsigned items, unsigned size);
void zrmem__zfree(void* opaque, void* address);
int zrmem__hookZStream(z_stream_s* stream);

// libpng: the malloc and free callbacks for png_create_read_struct_2 / png_create_write_struct_2
// (pass null as the memory pointer).
struct png_struct_def;
void* zrmem__pngMalloc(png_struct_def* png, size_t size);
void zrmem__pngFree(png_struct_def* png, void* ptr);
