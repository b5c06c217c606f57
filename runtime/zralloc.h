// zralloc: the tracked allocator the linked libraries take their memory from (their hooks are in
//   runtime/zrallochooks.h, so that programs without those libraries do not link them).
// Threads: any thread; counts change under one process-wide (recursive) lock.
// Ownership: a zrmem__* block goes back through zrmem__free or zrmem__realloc only.
// Errors: allocations answer null when the heap refuses or the size exceeds the 32-bit header.
//   A pointer that is not a live block of ours (foreign, or freed already) is reported on stderr
//   and in the log and left alone.
// Untracked: libgd and libjpeg take memory straight from the C heap and cannot be hooked short
//   of rebuilding them, so their blocks never appear in these counts.
// Why a set of live blocks beside the header tag: checking only the tag would read memory we no
//   longer own on a double free or a foreign pointer; the tag still catches a clobbered header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Written in front of every block while it is allocated; complemented once it is handed back.
constexpr uint32_t ZRMEM_TAG = 0x5A726D58u;
// Bytes of header in front of every block; keeps the heap's 16-byte alignment.
constexpr size_t ZRMEM_HEADER_SIZE = 16;

// Process-wide counts. Read them under zrmem__lock, or take a copy with zrmem__getStats.
// The byte counts are 64-bit so that they cannot wrap.
struct zrmem_stats_s {
    int64_t nAllocs;     // blocks ever handed out
    int64_t nFrees;      // blocks handed back through zrmem__free
    uint32_t nBlocks;    // blocks in use
    uint32_t maxBlocks;  // highest nBlocks so far
    uint64_t nBytes;     // requested bytes in use
    uint64_t maxBytes;   // highest nBytes so far
};
extern zrmem_stats_s zrmem_stats;

// The file and line name the caller for the warning line; they are not stored.
void* zrmem__alloc(size_t size, const char* file, int line);
// count * size zeroed bytes; null also when the product overflows.
void* zrmem__calloc(size_t count, size_t size, const char* file, int line);
// Null allocates. A pointer that is not a live block is reported and answered with null, the
// block untouched. Otherwise a new block receives the smaller of the two sizes and the old block
// is released; when the new block cannot be had, null is answered and the old block stays valid.
void* zrmem__realloc(void* ptr, size_t size, const char* file, int line);
// Null is a no-op; a pointer that is not a live block is reported and not released.
void zrmem__free(void* ptr, const char* file, int line);
void* zrmem__memdup(const void* ptr, size_t length, const char* file, int line);
void* zrmem__strdup(const char* text, const char* file, int line);
// Copies at most `maximum` bytes and always ends the copy with a NUL.
void* zrmem__strndup(const char* text, size_t maximum, const char* file, int line);
void* zrmem__wcsdup(const wchar_t* text, const char* file, int line);
// Requested size of a live block (0 for null); what SQLite's size query needs.
size_t zrmem__size(const void* ptr);

// The statistics lock (recursive), for readers of zrmem_stats.
void zrmem__lock();
void zrmem__unlock();
void zrmem__getStats(zrmem_stats_s* out);

// Caps the arenas of the C heap (the one every block above comes from) at `arenas` for the whole
// process. Left alone, glibc gives each thread that meets contention an arena of its own, up to
// eight per core; each arena keeps the memory its threads freed, so a server whose dozens of loop
// and pool threads all serve bursts holds megabytes per thread afterwards and never gives them
// back. Call before the threads start. 0; -6 (ZR_EINVAL) for a count below 1; -16 (ZR_EUNSUPP)
// when the heap in use does not take the setting (a sanitizer's allocator).
int zrmem__limitHeapArenas(int arenas);

// Serves every block of `bytes` or more from pages of its own, handed back to the system when
// the block is freed, for the whole process. glibc otherwise raises that bound to the size of
// each such block freed (up to 32 MiB), after which blocks of a few megabytes (decoded pictures,
// encoder buffers) come from the arenas and stay resident there once freed. 0; -6 (ZR_EINVAL)
// for 0; -16 (ZR_EUNSUPP) when the heap in use does not take the setting.
int zrmem__mapBlocksFrom(size_t bytes);

// Hands the free pages of every arena of the C heap back to the system once a burst of work is
// over: pages freed by the work stay resident otherwise, wherever they lie in the heap, not only
// at its top. Call once a period from one thread, with `state` zeroed before the first call. A
// period in which the whole process used more than `quietCpuMs` of CPU time is work (the time
// before the first call counts as work); once `quietPeriods` periods in a row after work have
// had at most that much, the last of them trims, once. Each arena is locked while it is walked
// and every free run in it is handed back with a system call of its own, so a burst that starts
// during the walk waits for it: asking for a few quiet periods keeps bursts that follow each
// other closely (a sync run again, a page of listings) from paying for a trim between them; an
// idle process still walks once. 1 when it trimmed, else 0.
struct zrmem_quiet_s {
    int64_t lastCpuMs;
    int quietPeriods;  // quiet periods in a row since the last work
    bool workedSince;
    bool started;
};
int zrmem__trimHeapWhenQuiet(zrmem_quiet_s* state, int64_t quietCpuMs, int quietPeriods = 1);

// Caches that let go of what they hold once a burst of work is over: zrmem__trimHeapWhenQuiet
// calls every registered function, in the order of registration, right before it trims, so that
// the pages they free go back with the rest. A cache bounded for the busy case (kept rows, kept
// descriptors, page caches) would otherwise keep its busiest size for good. The function runs on
// the trimming thread and must not register or remove (the registry's lock is held while it
// runs). 0; -6 (ZR_EINVAL) without a function; -19 (ZR_ENOMEM).
typedef void (*zrmem_release_fn)(void* arg);
int zrmem__addQuietRelease(zrmem_release_fn fn, void* arg);
// Removes the registration of fn with arg (absent: a no-op). Once it returns the function no
// longer runs and is not running, so its owner may go.
void zrmem__removeQuietRelease(zrmem_release_fn fn, void* arg);

// Per-block tracking controls of the logging page. No per-block list is kept, so they change
// nothing and dumpAllocs writes nothing. 0.
int zrmem__enableTracking();
int zrmem__disableTracking();
int zrmem__clearAllocs();
int zrmem__dumpAllocs(FILE* stream);
