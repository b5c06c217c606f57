// Writing an archive out: every entry as local header and data (deflated with the header
// rewritten, deflated with a data descriptor when the output cannot seek, or streamed as the
// source gives it), then the central directory and the end records.
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "runtime/zralloc.h"
#include "runtime/zrlog.h"
#include "vfs/zip/zipint.h"

namespace {

constexpr size_t kCopyBlock = 8192;
// The streaming copy's piece: large, so that an output without a buffer of its own (a pipe, a
// socket) gets few large writes, a write buffer in front of one (which passes writes larger than
// itself straight through) copies nothing, and a source reading a file gets few large reads. One
// such buffer per close, for all its entries.
constexpr size_t kStreamBlock = 1024 * 1024;

bool deflateLike(int method) {
    return method == ZIP_CM_DEFLATE || method == ZIP_CM_DEFAULT || method == kCmReplacedDefault;
}

// Closes the source on every way out of an entry's copy.
struct OpenSource {
    zip_source* src;
    ~OpenSource() { zipSource__close(src); }
};

void logMismatch(const ZipDirent& de, const char* what, uint64_t got, uint64_t want) {
    zrlog__print(kZipTag, ZRLOG_WARNING,
                 "zip_close: entry %s gave %s %llu where its stat said %llu; the file changed "
                 "while it was read\n",
                 de.name.raw.c_str(), what, (unsigned long long)got, (unsigned long long)want);
}

bool writeDescriptor(ZipOut* out, const ZipDirent& de, bool zip64) {
    out->u32(kDescriptorMagic);
    out->u32(de.crc);
    if (zip64) {
        out->u64(de.compSize);
        out->u64(de.uncompSize);
    } else {
        out->u32(uint32_t(de.compSize));
        out->u32(uint32_t(de.uncompSize));
    }
    return !out->failed;
}

// Room in front of the streaming copy's piece for the held header (and the previous entry's
// descriptor), so that they go out in the same write as the entry's first data.
constexpr size_t kHeadRoom = 64 * 1024;

// Streaming form, stored data, never a seek. A stat with the CRC puts size and CRC into the local
// header, and the CRC is not taken a second time: the caller already read the data once for it,
// and a second pass would cost as much as the copy. A stat without the CRC (the caller reads the
// data only here) gets general purpose bit 3: the CRC is taken as the bytes go out and a data
// descriptor after them carries it with the sizes, 64-bit when the local header has a Zip64
// field. Either way the number of bytes copied must match the stat's size. `buf` holds kHeadRoom
// and then kStreamBlock bytes.
bool writeStreamed(zip* za, ZipOut* out, ZipEntry* e, uint8_t* buf) {
    ZipDirent* de = e->changes.get();
    zip_stat st;
    if (zipSource__stat(e->source, &st, &za->error) < 0) return false;
    if (!(st.valid & ZIP_STAT_COMP_METHOD)) {
        st.comp_method = ZIP_CM_STORE;
        st.valid |= ZIP_STAT_COMP_METHOD;
    }
    const uint64_t need = ZIP_STAT_SIZE | ZIP_STAT_COMP_METHOD;
    if ((st.valid & need) != need) {
        zipError__set(&za->error, ZIP_ER_INTERNAL, 0);
        return false;
    }
    ZipWriteForm form;
    form.local = true;
    form.sizesAtEnd = !(st.valid & ZIP_STAT_CRC);
    if (!(st.valid & ZIP_STAT_COMP_SIZE)) {
        bool deflating = deflateLike(de->compMethod);
        form.forceZip64 = (deflating && st.size > kMaxDeflateSize32) ||
                          (!deflating && de->compMethod != ZIP_CM_STORE);
    }
    de->lastMod = (st.valid & ZIP_STAT_MTIME) ? st.mtime : time(nullptr);
    de->uncompSize = de->compSize = st.size;
    de->crc = form.sizesAtEnd ? 0 : st.crc;
    de->compMethod = st.comp_method;
    int64_t offset = out->tell();
    if (offset < 0) return false;
    de->offset = uint64_t(offset);
    de->versionNeeded =
        zipDirent__versionNeeded(*de, form.forceZip64 || st.size >= kMax32 || de->offset >= kMax32);
    const int zip64 = zipDirent__write(out, de, form);
    if (zip64 < 0) return false;

    if (zipSource__open(e->source, &za->error) < 0) return false;
    OpenSource guard{e->source};
    uint8_t* data = buf + kHeadRoom;
    uint64_t total = 0;
    uint32_t crc = 0;
    for (;;) {
        int64_t n = zipSource__read(e->source, data, kStreamBlock, &za->error);
        if (n < 0) return false;
        if (n == 0) break;
        if (uint64_t(n) > st.size - total) {
            // Never write past what the header announced: the rest of the archive would move.
            logMismatch(*de, "more than", total + uint64_t(n), st.size);
            zipError__set(&za->error, ZIP_ER_INCONS, 0);
            return false;
        }
        total += uint64_t(n);
        if (form.sizesAtEnd) crc = zipCrc__update(crc, data, size_t(n));
        out->bytesAfterHeld(data, size_t(n), kHeadRoom);
        if (out->failed) return false;
    }
    if (total != st.size) {
        logMismatch(*de, "bytes", total, st.size);
        zipError__set(&za->error, ZIP_ER_INCONS, 0);
        return false;
    }
    if (!form.sizesAtEnd) return true;
    de->crc = crc;
    return writeDescriptor(out, *de, zip64 == 1);
}

// Deflates from the source into the output; counts and checksums the plain bytes.
class Compressor {
  public:
    ~Compressor() {
        if (ready_) deflateEnd(&zs_);
    }
    bool init(zip_error_s* error) {
        memset(&zs_, 0, sizeof zs_);
        int rc = deflateInit2(&zs_, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, MAX_MEM_LEVEL,
                              Z_DEFAULT_STRATEGY);
        if (rc != Z_OK) {
            zipError__set(error, ZIP_ER_ZLIB, rc);
            return false;
        }
        ready_ = true;
        return true;
    }
    // Feeds `n` bytes (0 with finish to end the stream) and writes what comes out.
    bool feed(const uint8_t* data, size_t n, bool finish, ZipOut* out, uint64_t* written) {
        zs_.next_in = const_cast<Bytef*>(data);
        zs_.avail_in = uInt(n);
        for (;;) {
            zs_.next_out = buf_;
            zs_.avail_out = sizeof buf_;
            int rc = deflate(&zs_, finish ? Z_FINISH : Z_NO_FLUSH);
            if (rc == Z_STREAM_ERROR) {
                zipError__set(out->error, ZIP_ER_ZLIB, rc);
                return false;
            }
            size_t produced = sizeof buf_ - zs_.avail_out;
            out->bytes(buf_, produced);
            if (out->failed) return false;
            *written += produced;
            if (finish ? rc == Z_STREAM_END : (zs_.avail_in == 0 && zs_.avail_out != 0)) break;
        }
        return true;
    }

  private:
    z_stream zs_;
    bool ready_ = false;
    uint8_t buf_[kCopyBlock];
};

// Compressing form: deflate (stored when empty); the final CRC and sizes go back into the local
// header by seeking, or, on an output that cannot seek, into a data descriptor after the data.
bool writeCompressed(zip* za, ZipOut* out, ZipEntry* e, bool seekable) {
    ZipDirent* de = e->changes.get();
    zip_stat st;
    if (zipSource__stat(e->source, &st, &za->error) < 0) return false;
    if (!(st.valid & ZIP_STAT_COMP_METHOD)) st.comp_method = ZIP_CM_STORE;
    bool raw = st.comp_method != ZIP_CM_STORE;  // the source gives compressed data
    int method;
    if (raw) {
        if (!deflateLike(de->compMethod) && de->compMethod != st.comp_method) {
            zipError__set(&za->error, ZIP_ER_COMPNOTSUPP, 0);
            return false;
        }
        method = st.comp_method;
    } else if (deflateLike(de->compMethod)) {
        method = (st.valid & ZIP_STAT_SIZE) && st.size == 0 ? ZIP_CM_STORE : ZIP_CM_DEFLATE;
    } else if (de->compMethod == ZIP_CM_STORE) {
        method = ZIP_CM_STORE;
    } else {
        zipError__set(&za->error, ZIP_ER_COMPNOTSUPP, 0);
        return false;
    }
    bool sizeKnown = st.valid & ZIP_STAT_SIZE;
    // Everything about an empty stored entry is known before its data.
    bool knownUpFront = method == ZIP_CM_STORE && !raw && sizeKnown && st.size == 0;
    ZipWriteForm form;
    form.local = true;
    form.forceZip64 = !sizeKnown || st.size > kMaxDeflateSize32 ||
                      (raw && (!(st.valid & ZIP_STAT_COMP_SIZE) || st.comp_size >= kMax32));
    form.sizesAtEnd = !seekable && !knownUpFront;
    de->compMethod = method;
    de->lastMod = (st.valid & ZIP_STAT_MTIME) ? st.mtime : time(nullptr);
    de->crc = 0;
    de->compSize = 0;
    de->uncompSize = 0;
    int64_t offset = out->tell();
    if (offset < 0) return false;
    de->offset = uint64_t(offset);
    de->versionNeeded = zipDirent__versionNeeded(*de, form.forceZip64 || de->offset >= kMax32);
    int zip64 = zipDirent__write(out, de, form);
    if (zip64 < 0) return false;

    if (zipSource__open(e->source, &za->error) < 0) return false;
    OpenSource guard{e->source};
    Compressor deflater;
    bool deflating = method == ZIP_CM_DEFLATE && !raw;
    if (deflating && !deflater.init(&za->error)) return false;
    uint8_t buf[kCopyBlock];
    uint64_t total = 0, written = 0;
    uLong crc = crc32(0, nullptr, 0);
    for (;;) {
        int64_t n = zipSource__read(e->source, buf, sizeof buf, &za->error);
        if (n < 0) return false;
        if (n == 0) break;
        total += uint64_t(n);
        if (sizeKnown && total > st.size) {
            logMismatch(*de, "more than", total, st.size);
            zipError__set(&za->error, ZIP_ER_INCONS, 0);
            return false;
        }
        if (!raw) crc = crc32(crc, buf, uInt(n));
        if (deflating) {
            if (!deflater.feed(buf, size_t(n), false, out, &written)) return false;
        } else {
            out->bytes(buf, size_t(n));
            if (out->failed) return false;
            written += uint64_t(n);
        }
    }
    if (deflating && !deflater.feed(nullptr, 0, true, out, &written)) return false;
    zipSource__close(e->source);
    if (sizeKnown && total != st.size) {
        logMismatch(*de, "bytes", total, st.size);
        zipError__set(&za->error, ZIP_ER_INCONS, 0);
        return false;
    }
    if (raw) {
        // A source of compressed data knows its CRC only once it has been read.
        zip_stat after;
        if (zipSource__stat(e->source, &after, &za->error) < 0) return false;
        if ((after.valid & (ZIP_STAT_CRC | ZIP_STAT_SIZE)) != (ZIP_STAT_CRC | ZIP_STAT_SIZE)) {
            zipError__set(&za->error, ZIP_ER_INTERNAL, 0);
            return false;
        }
        de->crc = after.crc;
        de->uncompSize = after.size;
    } else {
        de->crc = uint32_t(crc);
        de->uncompSize = total;
    }
    de->compSize = written;
    if (!form.forceZip64 && (de->compSize >= kMax32 || de->uncompSize >= kMax32)) {
        // The header went out without room for 64-bit sizes.
        logMismatch(*de, "bytes", de->uncompSize, st.size);
        zipError__set(&za->error, ZIP_ER_INCONS, 0);
        return false;
    }
    if (form.sizesAtEnd) return writeDescriptor(out, *de, zip64 == 1);
    if (knownUpFront) return true;
    int64_t end = out->tell();
    if (end < 0) return false;
    if (out->io->seek(out->io, offset, SEEK_SET) != 0) {
        zipError__set(&za->error, ZIP_ER_SEEK, errno);
        return false;
    }
    int again = zipDirent__write(out, de, form);
    if (again < 0) return false;
    if (again != zip64) {
        zipError__set(&za->error, ZIP_ER_INTERNAL, 0);
        return false;
    }
    if (out->io->seek(out->io, end, SEEK_SET) != 0) {
        zipError__set(&za->error, ZIP_ER_SEEK, errno);
        return false;
    }
    return true;
}

bool writeCentral(zip* za, ZipOut* out) {
    int64_t cdOffset = out->tell();
    if (cdOffset < 0) return false;
    bool zip64 = false;
    uint64_t n = 0;
    for (ZipEntry& e : za->entries) {
        ZipDirent* de = e.changes ? e.changes.get() : e.orig.get();
        int rc = zipDirent__write(out, de, ZipWriteForm{});
        if (rc < 0) return false;
        zip64 = zip64 || rc == 1;
        ++n;
    }
    int64_t cdEnd = out->tell();
    if (cdEnd < 0) return false;
    uint64_t cdSize = uint64_t(cdEnd - cdOffset);
    zip64 = zip64 || n >= kMax16 || cdSize >= kMax32 || uint64_t(cdOffset) >= kMax32;
    if (zip64) {
        out->u32(kEocd64Magic);
        out->u64(kEocd64Size - 12);
        out->u16(45);
        out->u16(45);
        out->u32(0);
        out->u32(0);
        out->u64(n);
        out->u64(n);
        out->u64(cdSize);
        out->u64(uint64_t(cdOffset));
        out->u32(kEocd64LocMagic);
        out->u32(0);
        out->u64(uint64_t(cdEnd));
        out->u32(1);
    }
    const ZipString& comment = za->commentChanged ? *za->commentChanged : za->commentOrig;
    uint16_t n16 = uint16_t(n >= kMax16 ? kMax16 : n);
    out->u32(kEocdMagic);
    out->u16(0);
    out->u16(0);
    out->u16(n16);
    out->u16(n16);
    out->u32(uint32_t(cdSize >= kMax32 ? kMax32 : cdSize));
    out->u32(uint32_t(uint64_t(cdOffset) >= kMax32 ? kMax32 : uint64_t(cdOffset)));
    out->u16(uint16_t(comment.raw.size()));
    out->block(comment.raw.data(), comment.raw.size());
    if (!out->failed && out->io->error(out->io)) out->fail(ZIP_ER_WRITE);
    return !out->failed;
}

bool writeArchive(zip* za, int streaming) {
    ZipOut out{za->io, &za->error};
    out.start();
    bool seekable = false;
    if (!streaming && !out.counting) {
        // One probe decides between rewriting headers and data descriptors for every entry.
        seekable = za->io->seek(za->io, 0, SEEK_CUR) == 0;
        za->io->clearError(za->io);
    }
    std::unique_ptr<uint8_t[]> streamBuf;
    if (streaming) streamBuf.reset(new uint8_t[kHeadRoom + kStreamBlock]);  // bad_alloc: 14
    out.holding = streaming;
    for (ZipEntry& e : za->entries) {
        if (!e.changes || !e.source) {
            zipError__set(&za->error, ZIP_ER_INTERNAL, 0);
            return false;
        }
        bool ok = streaming ? writeStreamed(za, &out, &e, streamBuf.get())
                            : writeCompressed(za, &out, &e, seekable);
        if (!ok) {
            if (!za->error.zipErr) zipError__set(&za->error, ZIP_ER_INTERNAL, 0);
            return false;
        }
    }
    out.holding = false;
    out.flushHeld();
    return writeCentral(za, &out);
}

}  // namespace

extern "C" {

int zip_close(zip_t* archive, int streaming) {
    if (!archive) return -1;
    if (!archive->ioOpen) {
        // A failed close already ended the output; nothing can be written through it again.
        zipError__set(&archive->error, ZIP_ER_ZIPCLOSED, 0);
        return -1;
    }
    bool ok = true;
    if (!archive->readOnly) {
        zipError__set(&archive->error, 0, 0);
        try {
            ok = writeArchive(archive, streaming);
        } catch (const std::bad_alloc&) {
            zipError__set(&archive->error, ZIP_ER_MEMORY, 0);
            ok = false;
        }
    }
    if (archive->ioOpen) {
        archive->ioOpen = false;
        if (archive->io->close(archive->io) != 0 && ok) {
            zipError__set(&archive->error, ZIP_ER_CLOSE, errno);
            ok = false;
        }
    }
    if (!ok) return -1;
    zip_discard(archive);
    return 0;
}

}  // extern "C"
