// The tracked allocator: heap blocks behind a 16-byte header, counted under one lock.
#include "runtime/zralloc.h"

#include <malloc.h>
#include <pthread.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <mutex>
#include <new>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "runtime/zrerror.h"
#include "runtime/zrlog.h"

// Changed here only under statsLock. The byte counts hold the sizes callers asked for, without the
// headers.
zrmem_stats_s zrmem_stats = {};

// The callbacks must match the libraries' own types exactly, or the hooks would be miscalled.

namespace {

const char* const kTag = "ZRMEM";

// Sits directly in front of the pointer the caller gets. The reserved field pads it to 16 bytes,
// so that pointer keeps the 16-byte alignment of malloc's own result.
struct Header {
    uint32_t size;
    uint32_t tag;
    uint64_t reserved;
};
static_assert(sizeof(Header) == ZRMEM_HEADER_SIZE);

// Statically initialised and never destroyed: libraries free through us from atexit handlers.
pthread_mutex_t statsLock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
// Live user pointers, guarded by statsLock; created on first use and never freed for the same
// reason.
std::unordered_set<void*>* liveBlocks;

Header* headerOf(void* ptr) {
    return reinterpret_cast<Header*>(static_cast<char*>(ptr) - 16);
}

// The callers here give up their hold on statsLock first, so the logger does not run inside it.
void warnNotAllocated(void* ptr, const char* file, int line) {
    const char* where = file ? file : "?";
    fprintf(stderr, "WARNING: POINTER NOT ALLOCATED: %p -- %s:%d!\n", ptr, where, line);
    zrlog__print(kTag, ZRLOG_ERROR, "pointer %p handed back at %s:%d is not a live block\n", ptr,
                 where, line);
}

// Takes the block out of the live set when it is ours and its header is intact. Requires the
// lock. False: report, and leave the memory alone.
bool claimLocked(void* ptr) {
    // The set is asked before the header is read: in front of a foreign pointer there may be no
    // readable memory at all.
    if (!liveBlocks || liveBlocks->find(ptr) == liveBlocks->end()) return false;
    Header* h = headerOf(ptr);
    if (h->tag != ZRMEM_TAG) return false;
    // The entry must go before the caller frees the memory. Once freed, the same address may be
    // handed to another thread, whose insert would then meet the old entry.
    liveBlocks->erase(ptr);
    h->tag = ~ZRMEM_TAG;
    zrmem_stats.nBlocks--;
    zrmem_stats.nBytes -= h->size;
    return true;
}

void* allocBlock(size_t size, bool zero) {
    // The header keeps the size in 32 bits, so a larger size would be cut and the byte count would
    // go wrong on release. Size 0 passes and yields a valid pointer to an empty block.
    if (size > UINT32_MAX) {
        zrlog__print(kTag, ZRLOG_WARNING, "refusing a block of %zu bytes\n", size);
        return nullptr;
    }
    void* raw = zero ? calloc(1, size + ZRMEM_HEADER_SIZE) : malloc(size + ZRMEM_HEADER_SIZE);
    if (!raw) return nullptr;
    auto* h = static_cast<Header*>(raw);
    h->size = static_cast<uint32_t>(size);
    h->tag = ZRMEM_TAG;
    void* ptr = h + 1;
    pthread_mutex_lock(&statsLock);
    bool recorded = true;
    // Creating the set and inserting into it can both throw. The exception is held here so that
    // the lock is released below; an unrecorded block is given back, since zrmem__free would
    // refuse it.
    try {
        if (!liveBlocks) liveBlocks = new std::unordered_set<void*>();
        liveBlocks->insert(ptr);
    } catch (...) {
        recorded = false;
    }
    if (recorded) {
        zrmem_stats.nAllocs++;
        zrmem_stats.nBlocks++;
        zrmem_stats.nBytes += size;
        if (zrmem_stats.nBlocks > zrmem_stats.maxBlocks)
            zrmem_stats.maxBlocks = zrmem_stats.nBlocks;
        if (zrmem_stats.nBytes > zrmem_stats.maxBytes) zrmem_stats.maxBytes = zrmem_stats.nBytes;
    }
    pthread_mutex_unlock(&statsLock);
    if (!recorded) {
        free(raw);
        return nullptr;
    }
    return ptr;
}

}  // namespace

void* zrmem__alloc(size_t size, const char* file, int line) {
    return allocBlock(size, false);
}

void* zrmem__calloc(size_t count, size_t size, const char* file, int line) {
    // Without this test the product could wrap: 2^33 items of 2^31 bytes would come out as 0 and
    // yield an empty block. The size test keeps the division from dividing by zero.
    if (size != 0 && count > SIZE_MAX / size) return nullptr;
    return allocBlock(count * size, true);
}

// Always moves the block, even when it shrinks, and size 0 yields an empty block instead of a
// release. Both blocks count as live during the copy, so growing 100 bytes to 300 can push the
// peak by 400.
void* zrmem__realloc(void* ptr, size_t size, const char* file, int line) {
    if (!ptr) return allocBlock(size, false);
    pthread_mutex_lock(&statsLock);
    bool live = liveBlocks && liveBlocks->count(ptr) && headerOf(ptr)->tag == ZRMEM_TAG;
    uint32_t oldSize = live ? headerOf(ptr)->size : 0;
    pthread_mutex_unlock(&statsLock);
    if (!live) {
        warnNotAllocated(ptr, file, line);
        return nullptr;
    }
    // The new block comes first so that a refusal leaves the old one whole.
    void* fresh = allocBlock(size, false);
    if (!fresh) return nullptr;
    memcpy(fresh, ptr, size < oldSize ? size : oldSize);
    pthread_mutex_lock(&statsLock);
    bool claimed = claimLocked(ptr);
    pthread_mutex_unlock(&statsLock);
    if (claimed) {
        free(headerOf(ptr));
    } else {
        // Another thread released it meanwhile: that caller's error, already reported there.
        warnNotAllocated(ptr, file, line);
    }
    return fresh;
}

void zrmem__free(void* ptr, const char* file, int line) {
    if (!ptr) return;
    pthread_mutex_lock(&statsLock);
    bool claimed = claimLocked(ptr);
    // Counted here and not in claimLocked, so a block replaced by zrmem__realloc raises nAllocs
    // but not nFrees.
    if (claimed) zrmem_stats.nFrees++;
    pthread_mutex_unlock(&statsLock);
    if (!claimed) {
        warnNotAllocated(ptr, file, line);
        return;
    }
    // Done outside the lock: the claim let just one caller through, so a second release of the
    // same pointer ends in the warning above.
    free(headerOf(ptr));
}

void* zrmem__memdup(const void* ptr, size_t length, const char* file, int line) {
    if (!ptr) return nullptr;
    void* copy = allocBlock(length, false);
    if (copy) memcpy(copy, ptr, length);
    return copy;
}

void* zrmem__strdup(const char* text, const char* file, int line) {
    if (!text) return nullptr;
    return zrmem__memdup(text, strlen(text) + 1, file, line);
}

void* zrmem__strndup(const char* text, size_t maximum, const char* file, int line) {
    if (!text) return nullptr;
    // Reads at most maximum bytes, so the text needs no terminator within them: "abcdef" with
    // maximum 4 gives n = 4 and a 5-byte block.
    size_t n = strnlen(text, maximum);
    auto* copy = static_cast<char*>(allocBlock(n + 1, false));
    if (!copy) return nullptr;
    memcpy(copy, text, n);
    copy[n] = '\0';
    return copy;
}

void* zrmem__wcsdup(const wchar_t* text, const char* file, int line) {
    if (!text) return nullptr;
    return zrmem__memdup(text, (wcslen(text) + 1) * sizeof(wchar_t), file, line);
}

size_t zrmem__size(const void* ptr) {
    if (!ptr) return 0;
    pthread_mutex_lock(&statsLock);
    void* p = const_cast<void*>(ptr);
    size_t size = liveBlocks && liveBlocks->count(p) ? headerOf(p)->size : 0;
    pthread_mutex_unlock(&statsLock);
    return size;
}

// The lock is recursive, so its holder may still call the allocator. Each call needs its own
// zrmem__unlock on the same thread.
void zrmem__lock() {
    pthread_mutex_lock(&statsLock);
}
void zrmem__unlock() {
    pthread_mutex_unlock(&statsLock);
}

void zrmem__getStats(zrmem_stats_s* out) {
    if (!out) return;
    pthread_mutex_lock(&statsLock);
    *out = zrmem_stats;
    pthread_mutex_unlock(&statsLock);
}

int zrmem__enableTracking() {
    return ZR_OK;
}
int zrmem__disableTracking() {
    return ZR_OK;
}
int zrmem__clearAllocs() {
    return ZR_OK;
}
int zrmem__dumpAllocs(FILE* stream) {
    return ZR_OK;
}

int zrmem__limitHeapArenas(int arenas) {
    if (arenas < 1) return ZR_EINVAL;
    return mallopt(M_ARENA_MAX, arenas) == 1 ? 0 : ZR_EUNSUPP;
}

// The 16-byte header counts towards the threshold, so a request 16 bytes below it is already
// mapped on its own. Setting it also ends glibc's automatic adjustment of the threshold.
int zrmem__mapBlocksFrom(size_t bytes) {
    if (bytes == 0 || bytes > size_t(INT_MAX)) return ZR_EINVAL;
    return mallopt(M_MMAP_THRESHOLD, int(bytes)) == 1 ? 0 : ZR_EUNSUPP;
}

namespace {

// CPU time of all threads of the process together; time spent sleeping or waiting does not count.
int64_t processCpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

struct QuietReleases {
    std::mutex lock;
    std::vector<std::pair<zrmem_release_fn, void*>> entries;  // guarded by lock
};

// Never destroyed: owners may remove their registration while statics are torn down.
QuietReleases& quietReleases() {
    static QuietReleases* releases = new QuietReleases;
    return *releases;
}

void runQuietReleases() {
    QuietReleases& releases = quietReleases();
    // Held while the callbacks run, so once zrmem__removeQuietRelease returns, that registration
    // is no longer being called. In return a callback must not add or remove registrations: this
    // mutex is not recursive.
    std::lock_guard<std::mutex> hold(releases.lock);
    for (const auto& [fn, arg] : releases.entries) fn(arg);
}

}  // namespace

int zrmem__addQuietRelease(zrmem_release_fn fn, void* arg) {
    if (!fn) return ZR_EINVAL;
    QuietReleases& releases = quietReleases();
    std::lock_guard<std::mutex> hold(releases.lock);
    try {
        releases.entries.emplace_back(fn, arg);
    } catch (const std::bad_alloc&) {
        return ZR_ENOMEM;
    }
    return 0;
}

void zrmem__removeQuietRelease(zrmem_release_fn fn, void* arg) {
    QuietReleases& releases = quietReleases();
    std::lock_guard<std::mutex> hold(releases.lock);
    // Takes out one match only: a pair added twice runs twice per pass and needs two removals. An
    // unknown pair is ignored.
    for (auto it = releases.entries.begin(); it != releases.entries.end(); ++it) {
        if (it->first == fn && it->second == arg) {
            releases.entries.erase(it);
            return;
        }
    }
}

// Meant to be called repeatedly with the same state, which is used without a lock. Trims once
// after work followed by enough quiet calls in a row: with quietCpuMs 50 and quietPeriods 3, calls
// that see 400, 10, 20 and 5 ms return 0, 0, 0 and 1. Later quiet calls return 0 until one sees
// more than 50 ms again.
int zrmem__trimHeapWhenQuiet(zrmem_quiet_s* state, int64_t quietCpuMs, int quietPeriods) {
    if (!state) return 0;
    const int64_t now = processCpuMs();
    // The first call takes all CPU time since the process started, so heavy startup work earns a
    // trim too.
    const int64_t used = state->started ? now - state->lastCpuMs : now;
    state->started = true;
    state->lastCpuMs = now;
    if (used > quietCpuMs) {
        state->workedSince = true;
        state->quietPeriods = 0;
        return 0;
    }
    if (!state->workedSince || ++state->quietPeriods < quietPeriods) return 0;
    state->workedSince = false;
    state->quietPeriods = 0;
    // Runs before the trim, so that heap memory the callbacks free can go back to the system in
    // the same pass.
    runQuietReleases();
    malloc_trim(0);
    // The walk's own time is no work to trim after.
    state->lastCpuMs = processCpuMs();
    return 1;
}
