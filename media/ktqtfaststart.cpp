/*
 * Moves a closing moov atom to the front of an MP4, reading the input twice. walk steps through
 * the top-level atoms by their headers, keeps the ftyp bytes and tells whether moov comes last.
 * The moov is then loaded whole, checked, and its chunk offset tables are raised by its own size,
 * because the media data will sit that much later in the output. Only after that is the output
 * created and written as ftyp, patched moov and the bytes that lay between the two. Helpers report
 * failure by their return value, and the first failure ends the run.
 */
#include "media/ktqtfaststart.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "core/ktfilestream.h"
#include "core/ktobj.h"
#include "runtime/zrerror.h"
#include "runtime/zrlog.h"

namespace {

const char kTag[] = "QTFS";
constexpr int kLevel = ZRLOG_INFO;
constexpr uint32_t kHeader = 8;
constexpr int kCopyBlock = 1024;

uint32_t be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

uint64_t be64(const uint8_t* p) {
    return (uint64_t(be32(p)) << 32) | be32(p + 4);
}

void putBe32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

bool isType(const uint8_t* p, const char* type) {
    return std::memcmp(p, type, 4) == 0;
}

// walk takes a type outside this list as a sign that the file is not QuickTime and ends with
// nothing to rewrite.
bool acceptedTopLevel(const uint8_t* type) {
    static const char* const kTypes[] = {"free", "junk", "mdat", "moov", "pnot",
                                         "skip", "wide", "PICT", "ftyp"};
    for (const char* t : kTypes)
        if (isType(type, t)) return true;
    return false;
}

void logError(const char* path, int rc) {
    zrlog__print(kTag, kLevel, "%s: %s\n", path, zrstrerror(rc));
}

// Reads exactly `n` bytes: 0, or the stream's error (-24 (ZR_EOF) at a short end).
int readFully(IKTStream* in, void* buf, int64_t n) {
    auto* p = static_cast<uint8_t*>(buf);
    while (n > 0) {
        // Stream calls count in int, so a large atom goes in pieces of at most 1 MiB. A short read
        // only moves p and n on, and the loop asks again.
        const int want = n > (1 << 20) ? (1 << 20) : int(n);
        const int got = in->read(p, want);
        if (got < 0) return got;
        // walk relies on this code: no more bytes where the next atom header should start is how a
        // file normally ends.
        if (got == 0) return ZR_EOF;
        p += got;
        n -= got;
    }
    return 0;
}

int writeFully(IKTStream* out, const void* buf, int64_t n) {
    auto* p = static_cast<const uint8_t*>(buf);
    while (n > 0) {
        const int want = n > (1 << 20) ? (1 << 20) : int(n);
        const int put = out->write(p, want);
        if (put < 0) return put;
        // A write that takes nothing would otherwise be repeated for ever.
        if (put == 0) return ZR_EIO;
        p += put;
        n -= put;
    }
    return 0;
}

// Room for a whole atom, or false after the allocation failed.
bool allocate(std::vector<uint8_t>* buf, uint64_t size) {
    // Past its maximum size a vector throws std::length_error, which the catch below does not
    // take, so such sizes are refused first.
    if (size > uint64_t(SIZE_MAX / 2)) return false;
    try {
        buf->resize(size_t(size));
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// Adds the moov size to every entry of each "stco" and "co64" inside the moov bytes. 0, or 1
// for an atom that would pass the end of the moov (its entry count included).
int patchChunkOffsets(std::vector<uint8_t>& moov) {
    const uint64_t moovSize = moov.size();
    uint8_t* m = moov.data();
    // Looks for the type bytes at every offset instead of descending through the container atoms.
    // It begins at 4 because an atom's size field lies just before its type.
    for (uint64_t i = 4; i + 4 <= moovSize - 4; ++i) {
        const bool stco = isType(m + i, "stco");
        if (!stco && !isType(m + i, "co64")) continue;
        zrlog__print(kTag, kLevel, stco ? " patching stco atom...\n" : " patching co64 atom...\n");
        const uint64_t start = i - 4;
        const uint64_t atomSize = be32(m + start);
        const uint64_t entrySize = stco ? 4 : 8;
        // Size, type, version word and entry count take 16 bytes, and the count is read only once
        // these are known to lie inside the moov. A table of 28 bytes with 4-byte entries holds 3
        // of them (16 + 12 = 28); a count of 4 would need 32 and is refused.
        bool fits = atomSize >= 16 && start + atomSize <= moovSize;
        const uint64_t count = fits ? be32(m + i + 8) : 0;
        fits = fits && 16 + count * entrySize <= atomSize;
        if (!fits) {
            zrlog__print(kTag, kLevel, " bad atom size\n");
            return 1;
        }
        uint8_t* entry = m + start + 16;
        for (uint64_t e = 0; e < count; ++e, entry += entrySize) {
            if (stco) {
                putBe32(entry, uint32_t(be32(entry) + uint32_t(moovSize)));
            } else {
                const uint64_t moved = be64(entry) + moovSize;
                putBe32(entry, uint32_t(moved >> 32));
                putBe32(entry + 4, uint32_t(moved));
            }
        }
        // With the loop's increment the scan goes on at the byte after this table, so entry bytes
        // are never mistaken for another table.
        i = start + atomSize - 1;
    }
    return 0;
}

int openFile(KTRef<IKTStream>* out, const char* path, unsigned flags) {
    const int rc = KTStreamWin32__open(out->put(), path, flags);
    if (rc != 0) logError(path, rc);
    return rc;
}

// Walks the top-level atoms. 0 with the ftyp bytes, the position after ftyp and the moov size
// when the last atom is "moov"; 1 on failure; -1 when there is nothing to rewrite.
int walk(IKTStream* in, const char* path, std::vector<uint8_t>* ftyp, int64_t* restStart,
         uint64_t* moovSize) {
    uint8_t header[kHeader] = {};
    uint64_t lastMoovSize = 0;  // 0 unless the last atom read is "moov"
    int64_t pos = 0;
    for (;;) {
        const int rc = readFully(in, header, kHeader);
        if (rc == ZR_EOF) break;
        if (rc != 0) {
            logError(path, rc);
            return 1;
        }
        if (!acceptedTopLevel(header + 4)) {
            zrlog__print(kTag, kLevel,
                         "encountered non-QT top-level atom (is this a Quicktime file?)\n");
            // Forgets a moov read before this atom, so that the walk ends with -1 and no rewrite
            // is tried.
            lastMoovSize = 0;
            break;
        }
        uint64_t size = be32(header);
        if (size == 0) {
            zrlog__print(kTag, kLevel, "INVALID ATOM SIZE: 0\n");
            return 1;
        }
        uint64_t headerLen = kHeader;
        // A 32-bit size of 1 says that the real size follows the type as 64 bits, which makes the
        // header 16 bytes long.
        if (size == 1) {
            uint8_t wide[8];
            if (readFully(in, wide, 8) != 0) break;
            size = be64(wide);
            headerLen = 16;
        }
        // The subtraction of the header length below is unsigned: a size of 5 would wrap to a huge
        // distance.
        if (size < headerLen) {
            zrlog__print(kTag, kLevel, "INVALID ATOM SIZE: %llu\n", (unsigned long long)size);
            return 1;
        }
        if (isType(header + 4, "ftyp")) {
            if (!allocate(ftyp, size)) {
                zrlog__print(kTag, kLevel, "could not allocate 0x%llX byte for ftyp atom\n",
                             (unsigned long long)size);
                return 1;
            }
            // The header has already been taken from the stream; it is put back in front so that
            // the buffer can be written out as a complete atom.
            std::memcpy(ftyp->data(), header, kHeader);
            const int got = readFully(in, ftyp->data() + kHeader, int64_t(size - kHeader));
            // After a 64-bit size the extra 8 bytes have been consumed and are missing from the
            // buffer, so such an ftyp is refused.
            if (got != 0 || headerLen != kHeader) {
                logError(path, got != 0 ? got : ZR_EINVAL);
                return 1;
            }
            *restStart = pos + int64_t(size);
        } else if (in->seek(int64_t(size - headerLen), KTSTREAM_SEEK_CUR) < 0) {
            break;
        }
        pos += int64_t(size);
        // Overwritten by each further atom: a moov followed by a free atom leaves 0 here.
        lastMoovSize = isType(header + 4, "moov") ? size : 0;
    }
    if (lastMoovSize == 0) {
        zrlog__print(kTag, kLevel, "last atom in file was not a moov atom\n");
        return -1;
    }
    *moovSize = lastMoovSize;
    return 0;
}

}  // namespace

int qtfaststart__main(int argc, const char* const* argv) {
    if (argc != 3 || !argv || !argv[1] || !argv[2]) {
        zrlog__print(kTag, kLevel, "Usage: qt-faststart <infile.mov> <outfile.mov>\n");
        return 0;
    }
    const char* inPath = argv[1];
    const char* outPath = argv[2];
    KTRef<IKTStream> in;
    if (openFile(&in, inPath, KTSTREAM_O_READ) != 0) return 1;

    std::vector<uint8_t> ftyp;
    int64_t restStart = 0;
    uint64_t moovSize = 0;
    const int walked = walk(in.get(), inPath, &ftyp, &restStart, &moovSize);
    if (walked != 0) {
        in->close();
        return walked < 0 ? 0 : 1;
    }

    const int64_t moovOffset = in->seek(-int64_t(moovSize), KTSTREAM_SEEK_END);
    std::vector<uint8_t> moov;
    // Catches a failed seek too, since restStart is never negative.
    if (moovOffset < restStart) {
        zrlog__print(kTag, kLevel, " bad atom size\n");
        in->close();
        return 1;
    }
    if (!allocate(&moov, moovSize)) {
        zrlog__print(kTag, kLevel, "could not allocate 0x%llX byte for moov atom\n",
                     (unsigned long long)moovSize);
        in->close();
        return 1;
    }
    int rc = readFully(in.get(), moov.data(), int64_t(moovSize));
    if (rc != 0) {
        logError(inPath, rc);
        in->close();
        return 1;
    }
    // The seek counts back from the end by the declared size. If a moov at 900 in a file of 1000
    // bytes claims 150, the seek lands at 850 and the type is not found here.
    if (!isType(moov.data() + 4, "moov")) {  // a moov cut short by the end of the file
        zrlog__print(kTag, kLevel, " bad atom size\n");
        in->close();
        return 1;
    }
    // Offset 12 is the type of the moov's first child (8 bytes of moov header, 4 of child size).
    // In a compressed moov the offset tables are packed, so the byte scan could not find them.
    if (moovSize >= 16 && isType(moov.data() + 12, "cmov")) {
        zrlog__print(kTag, kLevel, "this utility does not support compressed moov atoms yet\n");
        in->close();
        return 1;
    }
    in->close();
    if (patchChunkOffsets(moov) != 0) return 1;

    if (openFile(&in, inPath, KTSTREAM_O_READ) != 0) return 1;
    if (in->seek(restStart, KTSTREAM_SEEK_SET) != restStart) {
        logError(inPath, ZR_EIO);
        return 1;
    }
    KTRef<IKTStream> out;
    // Truncation destroys what outPath held, so the output is opened only once the moov has been
    // checked and patched; an earlier failure leaves it untouched.
    if (openFile(&out, outPath, KTSTREAM_O_WRITE | KTSTREAM_O_CREATE | KTSTREAM_O_TRUNCATE) != 0)
        return 1;
    if (!ftyp.empty()) {
        zrlog__print(kTag, kLevel, " writing ftyp atom...\n");
        if ((rc = writeFully(out.get(), ftyp.data(), int64_t(ftyp.size()))) != 0) {
            logError(outPath, rc);
            return 1;
        }
    }
    zrlog__print(kTag, kLevel, " writing moov atom...\n");
    if ((rc = writeFully(out.get(), moov.data(), int64_t(moov.size()))) != 0) {
        logError(outPath, rc);
        return 1;
    }
    zrlog__print(kTag, kLevel, " copying rest of file...\n");
    uint8_t block[kCopyBlock];
    // Stops where the old moov begins, which has already been written at the front.
    for (int64_t left = moovOffset - restStart; left > 0;) {
        const int n = left > kCopyBlock ? kCopyBlock : int(left);
        if ((rc = readFully(in.get(), block, n)) != 0) {
            logError(inPath, rc);
            return 1;
        }
        if ((rc = writeFully(out.get(), block, n)) != 0) {
            logError(outPath, rc);
            return 1;
        }
        left -= n;
    }
    in->close();
    // A failed close counts as a failed rewrite, because the last bytes may not have reached the
    // file.
    return out->close() == 0 ? 0 : 1;
}
