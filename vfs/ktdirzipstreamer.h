// ktdirzipstreamer: streams a folder of a VFS as a zip archive straight into an output stream
//   that cannot seek (an HTTP response), entry by entry as the folder walk hands the objects
//   over; nothing is staged on disk, and no file is held in memory.
//   Also the listing-writer interface the folder walk feeds.
// Threads: a streamer belongs to the one request that made it; nothing here locks.
// Ownership: KTDirZipStreamer__create hands out one reference and takes references on the
//   output stream, the VFS and the folder until the streamer goes. The output stays open.
// Errors: begin -1 (ZR_EUNSPEC) when the archive cannot be opened; addFile -1 (ZR_EUNSPEC) when the
//   archive refuses the entry (a name that is not UTF-8, longer than 65535 bytes, or in use); end
//   the archive's error code (21 (ZIP_ER_INCONS) for a file that changed while it was streamed,
//   which the caller must answer by ending the response abnormally, since the archive would be
//   corrupt).
// Why settled files are read once and others twice: a settled regular file (its last change more
//   than kSettleSeconds old) is read once, its CRC-32 taken by the archive as the bytes go out and
//   written with its sizes in a data descriptor after them; its status (size, change and
//   modification times) is checked again when its data has gone out. Only settled files go this
//   way, so that a change cannot hide inside one timestamp tick.
//   Any other file (or a stream with no descriptor) is read for its CRC first, which its local
//   header then carries, and read a second time for its data, checked against the first read
//   (byte count and CRC). Either way a file changed in between can never yield a valid-looking
//   but wrong entry: the archive fails with 21.
// Why 64-bit sizes and positions: folders of 4 GiB and more are ordinary; the archive library
//   writes Zip64 records when they are needed.
#pragma once

#include <cstdint>
#include <string>

#include "core/ktstream.h"
#include "vfs/ktrssstreamer.h"
#include "vfs/ktvfs.h"
#include "vfs/zip/zip.h"

class KTDirZipStreamer : public KTObjImpl<IKTFileListStreamer> {
  public:
    // Answers IKTObj (0x10000000) and -16 (ZR_EUNSUPP) for anything else.
    int getifc(unsigned iid, void** out) override;
    // Opens the archive over the output; title, vfs and folder are not used.
    int begin(const char* title, IKTVFS* vfs, IKTMetadataFile* folder) override;
    // Adds a file entry, or a directory entry for an empty folder; its name is the path from the
    // archive's folder (whose own name comes first) down to the object, "\" read as "_".
    int addFile(IKTVFS* vfs, IKTMetadataFile* object) override;
    // Writes every entry's data and the central directory, then syncs the output.
    int end(IKTVFS* vfs, IKTMetadataFile* folder) override;

    // Only files whose last change is more than this many seconds old are read once: a change
    // within the same timestamp tick (two seconds on FAT, the coarsest) would leave the file's
    // times as they were, and only a second read would see it.
    static constexpr int kSettleSeconds = 2;

    // The archive bytes handed to the output so far.
    uint64_t bytesWritten() const { return written_; }

  private:
    friend int KTDirZipStreamer__create(KTDirZipStreamer** out, KTMemStream* output, IKTVFS* vfs,
                                        const char* valtoken, IKTMetadataFile* folder,
                                        const KTRPCCaller* caller);
    KTDirZipStreamer() = default;
    ~KTDirZipStreamer() override;

    int buildPath(IKTMetadataFile* object, std::string* path);
    int writeAll(const uint8_t* data, size_t size);

    static int ioPutByte(int byte, zipio_s* io);
    static size_t ioWrite(const void* data, size_t size, size_t count, zipio_s* io);
    static int ioSeek(zipio_s* io, int64_t offset, int whence);
    static int64_t ioTell(zipio_s* io);
    static size_t ioRead(void* buffer, size_t size, size_t count, zipio_s* io);
    static int ioStat(zipio_s* io, struct stat* out);
    static void ioClearError(zipio_s* io);
    static int ioError(zipio_s* io);
    static int ioClose(zipio_s* io);

    KTRef<IKTMetadataFile> root_;
    zip_t* archive_ = nullptr;
    KTRef<IKTVFS> vfs_;
    KTRef<KTMemStream> output_;
    const char* valtoken_ = nullptr;       // borrowed
    const KTRPCCaller* caller_ = nullptr;  // borrowed
    int lastError_ = 0;
    uint64_t written_ = 0;
    zipio_s io_{};
};

// A streamer writing into `output` with one reference in *out; the streams and listings it makes
// name `caller` (may be null; borrowed while the streamer lives) in their events. 0, -6
// (ZR_EINVAL) for a missing argument, -19 (ZR_ENOMEM).
int KTDirZipStreamer__create(KTDirZipStreamer** out, KTMemStream* output, IKTVFS* vfs,
                             const char* valtoken, IKTMetadataFile* folder,
                             const KTRPCCaller* caller);
