// Sources: entry data from a caller's callback, a memory buffer or a standard I/O file.
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "vfs/zip/zipint.h"

namespace {

// Turns entry data into a zip_source, which pairs one callback with an opaque state pointer and
// answers commands to open, read, stat, close, report errors and free. The buffer and file
// constructors allocate a state struct and pair it with their callback, while zip_source_function
// takes both from the caller. The zipSource__ wrappers send the commands and turn a negative
// answer into a stored error by asking the source for its own codes. The read position lives in
// the state, so a source serves one reader at a time: open rewinds, reads advance, close ends the
// pass, and zip_source_free ends the source's life.
struct BufferState {
    const uint8_t* data;
    uint64_t length;
    uint64_t pos = 0;
    bool freeData;
    time_t mtime;
    uint32_t crc = 0;
    bool crcKnown = false;
};

int64_t bufferCallback(void* state, void* data, uint64_t len, zip_source_cmd cmd) {
    auto* b = static_cast<BufferState*>(state);
    switch (cmd) {
        case ZIP_SOURCE_OPEN:
            b->pos = 0;
            return 0;
        case ZIP_SOURCE_READ: {
            // pos never passes length, so the subtraction cannot wrap. With length 10, pos 8 and
            // len 4 this gives 2, and the next read gives 0, which marks the end.
            uint64_t n = std::min(len, b->length - b->pos);
            // An empty buffer may have a null data pointer, which memcpy must not be given even
            // for zero bytes.
            if (n) memcpy(data, b->data + b->pos, size_t(n));
            b->pos += n;
            return int64_t(n);
        }
        case ZIP_SOURCE_CLOSE:
            return 0;
        case ZIP_SOURCE_STAT: {
            if (len < sizeof(zip_stat)) return -1;
            auto* st = static_cast<zip_stat*>(data);
            // The CRC is computed at the first stat and then kept, so the bytes must not change
            // after that.
            if (!b->crcKnown) {
                // The whole buffer is at hand, so the CRC costs one pass and lets a buffer be
                // streamed like any source whose stat knows its CRC.
                uLong crc = crc32(0, nullptr, 0);
                const uint8_t* p = b->data;
                for (uint64_t left = b->length; left > 0;) {
                    // zlib takes the length as uInt, usually 32 bits, so a 64-bit length goes in
                    // pieces of at most 1 GiB: 2.5 GiB takes three passes of 1, 1 and 0.5 GiB.
                    uInt chunk = uInt(std::min<uint64_t>(left, 1u << 30));
                    crc = crc32(crc, p, chunk);
                    p += chunk;
                    left -= chunk;
                }
                b->crc = uint32_t(crc);
                b->crcKnown = true;
            }
            st->mtime = b->mtime;
            st->size = b->length;
            st->comp_size = b->length;
            st->comp_method = ZIP_CM_STORE;
            st->encryption_method = ZIP_EM_NONE;
            st->crc = b->crc;
            st->valid |= ZIP_STAT_MTIME | ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC |
                         ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
            return int64_t(sizeof(zip_stat));
        }
        case ZIP_SOURCE_ERROR: {
            if (len < 2 * sizeof(int)) return -1;
            int* e = static_cast<int*>(data);
            e[0] = e[1] = 0;
            return int64_t(2 * sizeof(int));
        }
        case ZIP_SOURCE_FREE:
            // An owned buffer is released with free(), so it must have come from malloc or its
            // kin.
            if (b->freeData) free(const_cast<uint8_t*>(b->data));
            delete b;
            return 0;
    }
    return -1;
}

// State of a source reading a window of a stdio file. `done` counts bytes delivered since the last
// open, and the two error fields hold the last failure until ZIP_SOURCE_ERROR collects them.
struct FileState {
    zipio_s* io;
    uint64_t start;
    int64_t length;  // -1: to the end
    uint64_t done = 0;
    int zipErr = 0;
    int sysErr = 0;
};

// Relies on the table's user pointer being a FILE*; zip_source_filep can only check that it is not
// null.
FILE* fileOf(FileState* f) {
    return static_cast<FILE*>(f->io->user);
}

int64_t fileCallback(void* state, void* data, uint64_t len, zip_source_cmd cmd) {
    auto* f = static_cast<FileState*>(state);
    switch (cmd) {
        case ZIP_SOURCE_OPEN:
            // Seeking at every open lets the source be read more than once. Reads do not seek
            // again, so nothing else may move this FILE while the source is open.
            if (fseeko(fileOf(f), off_t(f->start), SEEK_SET) != 0) {
                f->zipErr = ZIP_ER_SEEK;
                f->sysErr = errno;
                return -1;
            }
            f->done = 0;
            return 0;
        case ZIP_SOURCE_READ: {
            uint64_t want = len;
            // Keeps the read inside the window: with length 100, done 90 and len 64, only 10 bytes
            // are asked for.
            if (f->length >= 0) want = std::min(want, uint64_t(f->length) - f->done);
            if (want == 0) return 0;
            size_t n = fread(data, 1, size_t(want), fileOf(f));
            // A short read that got some bytes counts as success; only an empty one is checked, to
            // tell an error from the end of the file.
            if (n == 0 && ferror(fileOf(f))) {
                f->zipErr = ZIP_ER_READ;
                f->sysErr = errno;
                return -1;
            }
            f->done += n;
            return int64_t(n);
        }
        case ZIP_SOURCE_CLOSE:
            return 0;
        case ZIP_SOURCE_STAT: {
            if (len < sizeof(zip_stat)) return -1;
            auto* st = static_cast<zip_stat*>(data);
            struct stat fst;
            if (fstat(fileno(fileOf(f)), &fst) != 0) {
                f->zipErr = ZIP_ER_READ;
                f->sysErr = errno;
                return -1;
            }
            st->mtime = fst.st_mtime;
            st->valid |= ZIP_STAT_MTIME;
            if (f->length >= 0) {
                st->size = uint64_t(f->length);
                st->valid |= ZIP_STAT_SIZE;
            } else if (S_ISREG(fst.st_mode)) {
                // Only a regular file has a meaningful st_size; for a pipe the size stays unmarked
                // in `valid`. A 1000-byte file with start 200 gives 800, and a start of 1200 gives
                // 0 instead of wrapping.
                uint64_t size = uint64_t(fst.st_size);
                st->size = size > f->start ? size - f->start : 0;
                st->valid |= ZIP_STAT_SIZE;
            }
            return int64_t(sizeof(zip_stat));
        }
        case ZIP_SOURCE_ERROR: {
            if (len < 2 * sizeof(int)) return -1;
            int* e = static_cast<int*>(data);
            e[0] = f->zipErr;
            e[1] = f->sysErr;
            return int64_t(2 * sizeof(int));
        }
        case ZIP_SOURCE_FREE:
            // The source owns the I/O table from its creation on, so freeing it closes the file.
            f->io->close(f->io);
            delete f;
            return 0;
    }
    return -1;
}

// On failure `state` is left untouched, so the caller still has to dispose of it.
zip_source* newSource(zip* archive, zip_source_callback callback, void* state) {
    auto* src = new (std::nothrow) zip_source;
    if (!src) {
        if (archive) zipError__set(&archive->error, ZIP_ER_MEMORY, 0);
        return nullptr;
    }
    src->callback = callback;
    src->state = state;
    src->archive = archive;
    return src;
}

}  // namespace

void zipSource__errorInto(zip_source* src, zip_error_s* error) {
    int e[2] = {0, 0};
    // The cast keeps the comparison signed. Without it an answer of -1 would convert to a huge
    // unsigned value and pass for a full reply.
    if (src->callback(src->state, e, sizeof e, ZIP_SOURCE_ERROR) < int64_t(sizeof e))
        zipError__set(error, ZIP_ER_INTERNAL, 0);
    else
        zipError__set(error, e[0], e[1]);
}

int zipSource__stat(zip_source* src, zip_stat* st, zip_error_s* error) {
    // Callbacks only OR bits into `valid`, so it has to start at zero.
    zip_stat_init(st);
    if (src->callback(src->state, st, sizeof *st, ZIP_SOURCE_STAT) < 0) {
        zipSource__errorInto(src, error);
        return -1;
    }
    return 0;
}

int zipSource__open(zip_source* src, zip_error_s* error) {
    // A second open would rewind the position under the first reader, so it is refused.
    if (src->isOpen) {
        zipError__set(error, ZIP_ER_INTERNAL, 0);
        return -1;
    }
    if (src->callback(src->state, nullptr, 0, ZIP_SOURCE_OPEN) < 0) {
        zipSource__errorInto(src, error);
        return -1;
    }
    src->isOpen = true;
    return 0;
}

// Returns the bytes read, 0 at the end, or -1 with `error` set. Fewer than `len` bytes is not an
// error.
int64_t zipSource__read(zip_source* src, void* data, uint64_t len, zip_error_s* error) {
    int64_t n = src->callback(src->state, data, len, ZIP_SOURCE_READ);
    if (n < 0) {
        zipSource__errorInto(src, error);
        return -1;
    }
    if (uint64_t(n) > len) {
        // A callback that claims more than the room it was given broke its contract.
        zipError__set(error, ZIP_ER_INTERNAL, 0);
        return -1;
    }
    return n;
}

// Does nothing on a source that is not open, so callers may close without tracking the state. The
// callback's answer is ignored.
void zipSource__close(zip_source* src) {
    if (!src->isOpen) return;
    src->callback(src->state, nullptr, 0, ZIP_SOURCE_CLOSE);
    src->isOpen = false;
}

extern "C" {

zip_source_t* zip_source_function(zip_t* archive, zip_source_callback callback, void* state) {
    if (!callback) {
        if (archive) zipError__set(&archive->error, ZIP_ER_INVAL, 0);
        return nullptr;
    }
    return newSource(archive, callback, state);
}

zip_source_t* zip_source_buffer(zip_t* archive, const void* data, uint64_t length, int free_data) {
    // Null data is accepted with length 0, which makes an empty entry.
    if (!data && length > 0) {
        if (archive) zipError__set(&archive->error, ZIP_ER_INVAL, 0);
        return nullptr;
    }
    auto* b = new (std::nothrow) BufferState;
    if (!b) {
        if (archive) zipError__set(&archive->error, ZIP_ER_MEMORY, 0);
        return nullptr;
    }
    b->data = static_cast<const uint8_t*>(data);
    b->length = length;
    b->freeData = free_data != 0;
    b->mtime = time(nullptr);
    zip_source* src = newSource(archive, bufferCallback, b);
    // Only the state is deleted here, not through ZIP_SOURCE_FREE: on failure the data remains the
    // caller's, even with free_data set.
    if (!src) delete b;
    return src;
}

zip_source_t* zip_source_filep(zip_t* archive, zipio_s* table, uint64_t start, int64_t length) {
    // -1 is the one negative length allowed and means up to the end of the file.
    if (!table || !table->user || length < -1) {
        if (archive) zipError__set(&archive->error, ZIP_ER_INVAL, 0);
        return nullptr;
    }
    auto* f = new (std::nothrow) FileState;
    if (!f) {
        if (archive) zipError__set(&archive->error, ZIP_ER_MEMORY, 0);
        return nullptr;
    }
    f->io = table;
    f->start = start;
    f->length = length;
    zip_source* src = newSource(archive, fileCallback, f);
    // The table is not closed on this path, so after a null return the caller still owns it.
    if (!src) delete f;
    return src;
}

void zip_source_free(zip_source_t* source) {
    if (!source) return;
    // Close must come before ZIP_SOURCE_FREE, because the built-in callbacks delete their state
    // there and no command may follow.
    zipSource__close(source);
    source->callback(source->state, nullptr, 0, ZIP_SOURCE_FREE);
    delete source;
}

// With `valid` at 0 no field counts as known; index UINT64_MAX and mtime -1 are placeholders that
// do not look like real values.
void zip_stat_init(zip_stat* stat) {
    if (!stat) return;
    stat->valid = 0;
    stat->name = nullptr;
    stat->index = UINT64_MAX;
    stat->size = 0;
    stat->comp_size = 0;
    stat->mtime = time_t(-1);
    stat->crc = 0;
    stat->comp_method = ZIP_CM_STORE;
    stat->encryption_method = ZIP_EM_NONE;
    stat->flags = 0;
}

}  // extern "C"
