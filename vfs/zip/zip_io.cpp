// The standard I/O archive table and the writer the library puts its records through.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "vfs/zip/zipint.h"

namespace {

// The table's user pointer holds the FILE that zipio__fillStdio put there; the callbacks below
// depend on it.
FILE* fileOf(zipio_s* io) {
    return static_cast<FILE*>(io->user);
}

// A byte passed as 0 to 255 comes back as itself, so a negative result can only mean failure.
int stdioPutByte(int byte, zipio_s* io) {
    return fputc(byte, fileOf(io)) == EOF ? -1 : byte;
}
size_t stdioWrite(const void* data, size_t size, size_t count, zipio_s* io) {
    return fwrite(data, size, count, fileOf(io));
}
int stdioSeek(zipio_s* io, int64_t offset, int whence) {
    return fseeko(fileOf(io), off_t(offset), whence) == 0 ? 0 : -1;
}
int64_t stdioTell(zipio_s* io) {
    return int64_t(ftello(fileOf(io)));
}
size_t stdioRead(void* buffer, size_t size, size_t count, zipio_s* io) {
    return fread(buffer, size, count, fileOf(io));
}
int stdioStat(zipio_s* io, struct stat* out) {
    return fstat(fileno(fileOf(io)), out) == 0 ? 0 : -1;
}
void stdioClearError(zipio_s* io) {
    clearerr(fileOf(io));
}
int stdioError(zipio_s* io) {
    return ferror(fileOf(io));
}
int stdioClose(zipio_s* io) {
    return fclose(fileOf(io)) == 0 ? 0 : -1;
}

}  // namespace

// The table borrows the FILE until its close callback runs, which closes it. Nothing is changed if
// either pointer is null.
int zipio__fillStdio(zipio_s* io, FILE* file) {
    if (!io || !file) return -1;
    io->putByte = stdioPutByte;
    io->write = stdioWrite;
    io->seek = stdioSeek;
    io->tell = stdioTell;
    io->read = stdioRead;
    io->stat = stdioStat;
    io->clearError = stdioClearError;
    io->error = stdioError;
    io->close = stdioClose;
    io->user = file;
    return 0;
}

// Only the first failure is recorded, together with errno at that moment. Later writes then do
// nothing, so callers can check once at the end.
void ZipOut::fail(int code) {
    if (failed) return;
    failed = true;
    zipError__set(error, code, errno);
}

// An output that cannot tell its position, such as a pipe, is handled by counting the bytes
// written. The failed tell may have left an error behind, which must not be taken for a write
// error later.
void ZipOut::start() {
    if (io->tell(io) < 0) {
        counting = true;
        io->clearError(io);
    }
}

// Held bytes are counted as they are kept, not when they reach the output.
void ZipOut::u8(uint8_t v) {
    if (failed) return;
    if (holding) {
        held.push_back(char(v));
        ++count;
    } else if (io->putByte(v, io) < 0)
        fail(ZIP_ER_WRITE);
    else
        ++count;
}

void ZipOut::u16(uint16_t v) {
    u8(uint8_t(v));
    u8(uint8_t(v >> 8));
}

void ZipOut::u32(uint32_t v) {
    u16(uint16_t(v));
    u16(uint16_t(v >> 16));
}

void ZipOut::u64(uint64_t v) {
    u32(uint32_t(v));
    u32(uint32_t(v >> 32));
}

// Passes the data as one item, so anything but 1 is a failure. While holding, it is appended to
// the held bytes instead.
void ZipOut::block(const void* data, size_t size) {
    if (failed || size == 0) return;
    if (holding) {
        held.append(static_cast<const char*>(data), size);
        count += size;
    } else if (io->write(data, size, 1, io) != 1)
        fail(ZIP_ER_WRITE);
    else
        count += size;
}

// Held bytes come earlier in the archive and must go out first. Unlike block, this writes straight
// through even while holding.
void ZipOut::bytes(const void* data, size_t size) {
    if (failed || size == 0) return;
    flushHeld();
    if (failed) return;
    if (io->write(data, 1, size, io) != size)
        fail(ZIP_ER_WRITE);
    else
        count += size;
}

// Joins the held bytes and the data in a single write by copying the former in front of data. The
// caller must own at least room writable bytes before data, and they are overwritten. If the held
// bytes do not fit, two writes are made.
void ZipOut::bytesAfterHeld(uint8_t* data, size_t size, size_t room) {
    if (failed || size == 0) return;
    if (held.empty() || held.size() > room) return bytes(data, size);
    uint8_t* start = data - held.size();
    memcpy(start, held.data(), held.size());
    const size_t total = held.size() + size;
    held.clear();
    if (io->write(start, 1, total, io) != total)
        fail(ZIP_ER_WRITE);
    else
        count += size;  // the held bytes were counted when they were kept
}

// Leaves count alone, because these bytes were added to it when they were held.
void ZipOut::flushHeld() {
    if (failed || held.empty()) return;
    if (io->write(held.data(), 1, held.size(), io) != held.size()) fail(ZIP_ER_WRITE);
    held.clear();
}

int64_t ZipOut::tell() {
    if (failed) return -1;
    if (counting) return int64_t(count);
    int64_t pos = io->tell(io);
    if (pos < 0) fail(ZIP_ER_SEEK);
    // The output has not seen the held bytes yet, so they are added to give the position the next
    // byte will have.
    return pos < 0 ? pos : pos + int64_t(held.size());
}
