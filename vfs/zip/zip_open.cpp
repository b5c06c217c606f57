// Opening archives: a new one over a caller's I/O table, or a file whose central directory is
// read (end record, Zip64 locator and record, entries, optional local header checks).
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "runtime/zrlog.h"
#include "vfs/zip/zipint.h"

namespace {

// The end record search covers the largest comment plus the end record and Zip64 locator.
constexpr size_t kSearchSize = 65536 + kEocdSize + kEocd64LocSize;
// Limits how many end record signatures one open will follow up.
constexpr int kMaxCandidates = 64;

uint16_t get16(const uint8_t* p) {
    return uint16_t(p[0] | (p[1] << 8));
}
uint32_t get32(const uint8_t* p) {
    return uint32_t(get16(p)) | (uint32_t(get16(p + 2)) << 16);
}
uint64_t get64(const uint8_t* p) {
    return uint64_t(get32(p)) | (uint64_t(get32(p + 4)) << 32);
}

// Moves the table's position and leaves it after the bytes read, which checkCons uses to carry on
// reading. A short read is ZIP_ER_READ if the stream reports an error and otherwise ZIP_ER_EOF.
bool readAt(zipio_s* io, uint64_t offset, void* buf, size_t n, zip_error_s* error) {
    if (io->seek(io, int64_t(offset), SEEK_SET) != 0) {
        zipError__set(error, ZIP_ER_SEEK, errno);
        return false;
    }
    if (n && io->read(buf, 1, n, io) != n) {
        if (io->error(io))
            zipError__set(error, ZIP_ER_READ, errno);
        else
            zipError__set(error, ZIP_ER_EOF, 0);
        return false;
    }
    return true;
}

// One candidate directory as parsed, kept apart from the archive until findCdir has chosen between
// candidates.
struct Cdir {
    std::vector<ZipDirent> entries;
    uint64_t offset = 0;
    uint64_t size = 0;
    std::string bytes;  // the central directory as stored
    ZipString comment;
};

// Reads the directory that the end record at buf[eocd] describes.
bool readCdir(zipio_s* io, const std::vector<uint8_t>& buf, uint64_t bufOffset, size_t eocd,
              int flags, Cdir* cd, zip_error_s* error) {
    const uint8_t* p = buf.data() + eocd;
    uint64_t disk = get16(p + 4), cdDisk = get16(p + 6), onDisk = get16(p + 8), n = get16(p + 10);
    uint64_t size = get32(p + 12), offset = get32(p + 16);
    size_t commentLen = get16(p + 20);
    // The comment must fit in the buffer, which reaches to the end of the file. With ZIP_CHECKCONS
    // it must end exactly there, so nothing may follow it.
    if (eocd + kEocdSize + commentLen > buf.size() ||
        ((flags & ZIP_CHECKCONS) && eocd + kEocdSize + commentLen != buf.size())) {
        zipError__set(error, ZIP_ER_INCONS, 0);
        return false;
    }
    cd->comment.raw.assign(reinterpret_cast<const char*>(p + kEocdSize), commentLen);
    uint64_t limit = bufOffset + eocd;  // the directory ends before this

    // The Zip64 locator, if there is one, sits directly before the end record. Its record then
    // replaces all the counts and positions read above.
    if (eocd >= kEocd64LocSize && get32(p - kEocd64LocSize) == kEocd64LocMagic) {
        const uint8_t* loc = p - kEocd64LocSize;
        uint64_t at = get64(loc + 8);
        // The record has to be on disk 0 of at most one disk.
        if (get32(loc + 4) != 0 || get32(loc + 16) > 1) {
            zipError__set(error, ZIP_ER_MULTIDISK, 0);
            return false;
        }
        uint8_t rec[kEocd64Size];
        // The record must lie wholly before its locator.
        if (at + kEocd64Size > limit - kEocd64LocSize || !readAt(io, at, rec, sizeof rec, error) ||
            get32(rec) != kEocd64Magic) {
            zipError__set(error, ZIP_ER_INCONS, 0);
            return false;
        }
        disk = get32(rec + 16);
        cdDisk = get32(rec + 20);
        onDisk = get64(rec + 24);
        n = get64(rec + 32);
        size = get64(rec + 40);
        offset = get64(rec + 48);
        // With Zip64 the directory has to end before the Zip64 record, not just before the end
        // record.
        limit = at;
    }
    if (disk != 0 || cdDisk != 0 || onDisk != n) {
        zipError__set(error, ZIP_ER_MULTIDISK, 0);
        return false;
    }
    // Subtracting from limit, once offset is known not to exceed it, avoids a sum that could wrap.
    // The count is held to what size can contain, so the resize below cannot be driven by an
    // invented number: 460 bytes of 46-byte records allow at most ten.
    if (offset > limit || size > limit - offset || n > size / kCentralSize) {
        zipError__set(error, ZIP_ER_INCONS, 0);
        return false;
    }
    cd->offset = offset;
    cd->size = size;
    cd->bytes.resize(size_t(size));
    // A directory starting inside the search buffer also ends inside it, because of the limit
    // check, so it is copied without another read.
    if (offset >= bufOffset) {
        memcpy(cd->bytes.data(), buf.data() + (offset - bufOffset), size_t(size));
    } else if (!readAt(io, offset, cd->bytes.data(), size_t(size), error)) {
        return false;
    }
    const auto* q = reinterpret_cast<const uint8_t*>(cd->bytes.data());
    size_t left = size_t(size);
    cd->entries.resize(size_t(n));
    for (auto& de : cd->entries) {
        size_t used = 0;
        if (!zipDirent__read(q, left, false, &de, &used, error)) {
            // The end record vouched for this data, so a short or unrecognized record here means
            // an inconsistent archive rather than a file that is not a zip.
            if (error->zipErr == ZIP_ER_EOF || error->zipErr == ZIP_ER_NOZIP)
                zipError__set(error, ZIP_ER_INCONS, 0);
            return false;
        }
        q += used;
        left -= used;
    }
    // Bytes left after the last entry are tolerated unless a consistency check was asked for.
    if (left > 0 && (flags & ZIP_CHECKCONS)) {
        zipError__set(error, ZIP_ER_INCONS, 0);
        return false;
    }
    return true;
}

// Checks every entry against its local header and the directory's place; the span the entries
// cover, or -1 (21).
int64_t checkCons(zipio_s* io, const Cdir& cd, zip_error_s* error) {
    uint64_t lo = cd.offset, hi = 0;
    for (const ZipDirent& de : cd.entries) {
        lo = std::min(lo, de.offset);
        // An entry's data must end by the start of the directory. Testing the offset first keeps
        // the subtraction from wrapping.
        if (de.offset > cd.offset || de.compSize > cd.offset - de.offset) {
            zipError__set(error, ZIP_ER_INCONS, 0);
            return -1;
        }
        hi = std::max(hi, de.offset + de.compSize);
        uint8_t head[kLocalSize];
        if (!readAt(io, de.offset, head, sizeof head, error)) return -1;
        std::vector<uint8_t> full(head, head + kLocalSize);
        // The name and extra lengths stand at offsets 26 and 28 of the local header. The rest is
        // read from where readAt stopped, without a new seek.
        full.resize(kLocalSize + get16(head + 26) + get16(head + 28));
        if (full.size() > kLocalSize &&
            io->read(full.data() + kLocalSize, 1, full.size() - kLocalSize, io) !=
                full.size() - kLocalSize) {
            zipError__set(error, ZIP_ER_INCONS, 0);
            return -1;
        }
        ZipDirent local;
        size_t used = 0;
        // Parsing details of the local header are dropped, as any failure here is reported as
        // ZIP_ER_INCONS.
        zip_error_s ignored;
        if (!zipDirent__read(full.data(), full.size(), true, &local, &used, &ignored) ||
            local.compMethod != de.compMethod || local.name.raw != de.name.raw ||
            (!((local.bitflags | de.bitflags) & kFlagDataDescriptor) &&
             (local.crc != de.crc || local.compSize != de.compSize ||
              local.uncompSize != de.uncompSize))) {
            zipError__set(error, ZIP_ER_INCONS, 0);
            return -1;
        }
        // Repeats the bounds check with the real header length, which was unknown before. With the
        // directory at 200, data of 50 and an entry at 100, a 40-byte header ends at 140 and fits
        // below 150.
        if (de.offset + used > cd.offset - de.compSize) {
            zipError__set(error, ZIP_ER_INCONS, 0);
            return -1;
        }
    }
    // Without entries hi stays 0, and taking the smaller value makes the span 0 instead of
    // wrapping around.
    return int64_t(hi - std::min(lo, hi));
}

// Scans the tail of the file for end records and keeps the best directory found. The same four
// bytes can occur in a comment or in data, so a signature alone proves nothing and each candidate
// has to parse.
bool findCdir(zipio_s* io, uint64_t fileLen, int flags, Cdir* best, zip_error_s* error) {
    size_t bufLen = size_t(std::min<uint64_t>(fileLen, kSearchSize));
    // A file shorter than the search size is read whole, and the buffer then starts at offset 0.
    uint64_t bufOffset = fileLen - bufLen;
    std::vector<uint8_t> buf(bufLen);
    if (!readAt(io, bufOffset, buf.data(), bufLen, error)) return false;

    static const uint8_t kMagic[4] = {'P', 'K', 5, 6};
    bool found = false;
    int64_t bestScore = -1;
    zip_error_s last;
    // Stays as the answer when no signature turns up at all. After that it holds the latest
    // candidate's failure.
    zipError__set(&last, ZIP_ER_NOZIP, 0);
    int attempts = 0;
    // The bound leaves room for a full end record, so readCdir can read its fixed fields without a
    // check of its own.
    for (size_t i = 0; i + kEocdSize <= bufLen; ++i) {
        if (memcmp(buf.data() + i, kMagic, 4) != 0) continue;
        // Each candidate may read a whole directory: a comment full of signatures must not
        // turn one open into thousands of reads.
        if (++attempts > kMaxCandidates) break;
        Cdir candidate;
        if (!readCdir(io, buf, bufOffset, i, flags, &candidate, &last)) continue;
        int64_t score = 0;
        // Comparing against local headers costs reads for every entry, so a first candidate is
        // spared it unless ZIP_CHECKCONS is set.
        if ((flags & ZIP_CHECKCONS) || found) {
            score = checkCons(io, candidate, &last);
            if (score < 0) continue;
            if (found && bestScore < 0) bestScore = checkCons(io, *best, &last);
        }
        // A tie keeps the earlier candidate.
        if (!found || score > bestScore) {
            *best = std::move(candidate);
            bestScore = score;
            found = true;
        }
    }
    if (!found) zipError__set(error, last.zipErr, last.sysErr);
    return found;
}

// The comment has to be the 14-character prefix and eight uppercase hex digits, 22 in all, and the
// digits must equal the CRC of the directory bytes as stored. That is why Cdir keeps those bytes
// after parsing.
bool isTorrentZipped(const Cdir& cd) {
    static const char kPrefix[] = "TORRENTZIPPED-";
    const std::string& c = cd.comment.raw;
    if (c.size() != 22 || c.compare(0, 14, kPrefix) != 0) return false;
    uint32_t want = 0;
    for (size_t i = 14; i < 22; ++i) {
        char ch = c[i];
        int v = ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10 : -1;
        if (v < 0) return false;
        // Each digit shifts the earlier ones up four bits, so "0000001F" becomes 1 * 16 + 15 = 31.
        want = (want << 4) | uint32_t(v);
    }
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(cd.bytes.data()), uInt(cd.bytes.size()));
    return uint32_t(crc) == want;
}

void setOut(int* error, int code) {
    if (error) *error = code;
}

// Uses the non-throwing new, so lack of memory becomes ZIP_ER_MEMORY and a null result.
zip* newArchive(int flags, int* error) {
    auto* za = new (std::nothrow) zip;
    if (!za) setOut(error, ZIP_ER_MEMORY);
    if (za) za->openFlags = flags;
    return za;
}

// A new archive whose own stdio table works on the file at path, opened in mode.
zip* openOverFile(const char* path, const char* mode, int flags, int* error) {
    FILE* fp = fopen(path, mode);
    if (!fp) {
        setOut(error, ZIP_ER_OPEN);
        return nullptr;
    }
    zip* za = newArchive(flags, error);
    // No archive exists yet to own the file, so it is closed here.
    if (!za) {
        fclose(fp);
        return nullptr;
    }
    zipio__fillStdio(&za->ownIo, fp);
    // io points into the archive itself, so the object must stay at its address while it is open.
    za->io = &za->ownIo;
    za->ioOpen = true;
    za->path = path;
    return za;
}

}  // namespace

extern "C" {

// Starts an empty archive without reading anything through the table. The table is referenced, not
// copied, and has to outlive its use by the archive.
zip_t* zip_open_zipio(zipio_s* table, int flags, int* error) {
    if (!table) {
        setOut(error, ZIP_ER_INVAL);
        return nullptr;
    }
    zip* za = newArchive(flags, error);
    if (!za) return nullptr;
    za->io = table;
    za->ioOpen = true;
    return za;
}

// A missing path gives a new archive if ZIP_CREATE is set; an existing one is opened for reading
// and its directory loaded. Null is returned on failure, with the reason in *error if the caller
// gave one.
zip_t* zip_open(const char* path, int flags, int* error) {
    if (!path || flags < 0) {
        setOut(error, ZIP_ER_INVAL);
        return nullptr;
    }
    struct stat st;
    if (stat(path, &st) != 0) {
        // Only a path that does not exist may be created. Other stat failures, such as a denied
        // directory, are errors even with ZIP_CREATE.
        if (errno != ENOENT || !(flags & ZIP_CREATE)) {
            setOut(error, ZIP_ER_OPEN);
            return nullptr;
        }
        return openOverFile(path, "w+b", flags, error);
    }
    if (flags & ZIP_EXCL) {
        setOut(error, ZIP_ER_EXISTS);
        return nullptr;
    }
    zip* za = openOverFile(path, "rb", flags, error);
    if (!za) return nullptr;
    // This file's table reads; the archive is never written back over it.
    za->readOnly = true;
    za->flags = za->chFlags = ZIP_AFL_RDONLY;
    // The existing entries are ignored, so the directory is not even looked for.
    if (flags & ZIP_TRUNCATE) return za;

    zip_error_s err;
    try {
        // Stays negative if the seek fails, so both a failed seek and a failed tell end in
        // ZIP_ER_SEEK.
        int64_t fileLen = -1;
        if (za->io->seek(za->io, 0, SEEK_END) == 0) fileLen = za->io->tell(za->io);
        if (fileLen < 0) {
            zipError__set(&err, ZIP_ER_SEEK, errno);
        } else if (fileLen > 0) {
            Cdir cd;
            if (findCdir(za->io, uint64_t(fileLen), flags, &cd, &err)) {
                za->entries.resize(cd.entries.size());
                for (size_t i = 0; i < cd.entries.size(); ++i)
                    za->entries[i].orig = std::make_unique<ZipDirent>(std::move(cd.entries[i]));
                // Has to come before the comment is moved out of cd on the next line, since the
                // test reads it.
                if (isTorrentZipped(cd)) za->flags = za->chFlags = za->flags | ZIP_AFL_TORRENT;
                za->commentOrig = std::move(cd.comment);
                return za;
            }
        } else {
            return za;  // an empty file is an empty archive
        }
    } catch (const std::bad_alloc&) {
        // The directory's vectors and strings may run out of memory; the exception is caught here
        // so that it does not leave a C function.
        zipError__set(&err, ZIP_ER_MEMORY, 0);
    }
    zrlog__print(kZipTag, ZRLOG_INFO, "zip_open: %s is not a readable archive (%d)\n", path,
                 err.zipErr);
    // The code is handed over before the archive is discarded, and err is a local, so it does not
    // depend on za.
    setOut(error, err.zipErr);
    zip_discard(za);
    return nullptr;
}

}  // extern "C"
