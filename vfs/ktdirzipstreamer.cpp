#include "vfs/ktdirzipstreamer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include "core/ktfilestream.h"
#include "core/ktiter.h"
#include "runtime/zrlog.h"
#include "runtime/zrthread.h"
#include "vfs/ktvfsdownloadifc.h"

namespace {

const char* const kTag = "DIRZIP";
// Output writes repeated for one piece before it counts as failed.
const int kMaxWrites = 20;
// The longest entry name the archive format can hold.
const size_t kMaxName = 65535;
// File reads: large blocks keep the system calls per GiB in the thousands instead of the
// hundreds of thousands.
const int kReadBlock = 256 * 1024;
bool isFolderType(int type) {
    return type == KTVFS_TYPE_DIRECTORY || type == KTVFS_TYPE_SUBSTREAM;
}

// One entry's data: owned by the archive's source, freed on ZIP_SOURCE_FREE.
struct EntrySource {
    KTRef<IKTVFS> vfs;
    // The VFS's opener for the archive's caller (null: none, or a VFS without one), so that the
    // entry's stream events name whom the archive is sent to.
    KTRef<IKTVFSFileOpener> opener;
    const KTRPCCaller* caller = nullptr;
    KTRef<IKTMetadataFile> object;
    KTRef<IKTStream> stream;
    int lastError = 0;  // a runtime code (negative), or ZIP_ER_INCONS
    bool folder = false;
    bool statDone = false;
    // A settled regular file read once: the stream opened for the stat stays open for the data,
    // the archive takes the CRC as the bytes go out, and `seen` is the status from before.
    bool once = false;
    int fd = -1;  // the stream's descriptor, when read once
    struct stat seen {};
    uint64_t size = 0;  // the status's size (read once), or counted while the CRC was read
    uint32_t crc = 0;
    uint64_t copied = 0;  // by the data read
    uLong copiedCrc = 0;
    // Read ahead of the library's pieces: [ahead + used, ahead + filled) is still to hand out.
    std::unique_ptr<uint8_t[]> ahead;
    int filled = 0;
    int used = 0;
};

// The next bytes of the open stream into data (at most len): straight into data when it can take
// a whole block, else from the read-ahead block, refilled with one large read when it is empty.
// The count, 0 at the end, or the read's error.
int openEntry(EntrySource* s, IKTStream** out) {
    if (s->opener)
        return s->opener->openStreamFor(s->object.get(), KTVFS_OPEN_READ, s->caller, out);
    return s->vfs->openStream(s->object.get(), KTVFS_OPEN_READ, out);
}

int readAhead(EntrySource* s, void* data, int len) {
    if (s->used == s->filled) {
        if (len >= kReadBlock) {
            const int n = s->stream->read(data, len);
            return n == ZR_EOF ? 0 : n;
        }
        if (!s->ahead) s->ahead.reset(new (std::nothrow) uint8_t[kReadBlock]);
        if (!s->ahead) return ZR_ENOMEM;
        const int n = s->stream->read(s->ahead.get(), kReadBlock);
        if (n <= 0) return n == ZR_EOF ? 0 : n;
        s->filled = n;
        s->used = 0;
    }
    const int n = len < s->filled - s->used ? len : s->filled - s->used;
    memcpy(data, s->ahead.get() + s->used, size_t(n));
    s->used += n;
    return n;
}

bool sameTime(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The open file's size or times differ from `before` (or cannot be read).
bool changedSince(int fd, const struct stat& before) {
    struct stat now;
    if (fstat(fd, &now) != 0) return true;
    return now.st_size != before.st_size || !sameTime(now.st_mtim, before.st_mtim) ||
           !sameTime(now.st_ctim, before.st_ctim);
}

void logChanged(EntrySource* s) {
    zrlog__print(kTag, ZRLOG_ERROR, "File changed while streaming: %s\n", s->object->getName());
}

// Takes the open stream for a read once when it is a settled regular file behind a descriptor
// (its status kept in s->seen, its size in s->size); false when it does not qualify.
bool takeOnce(EntrySource* s, IKTStream* in) {
    auto* file = dynamic_cast<KTStreamWin32*>(in);
    const int fd = file ? file->getDescriptor() : -1;
    if (fd < 0) return false;
    // The present is taken before the status, so a change after it always moves the change time.
    const int64_t presentSec = zrtime__getTimeMs() / 1000;
    struct stat before;
    if (fstat(fd, &before) != 0 || !S_ISREG(before.st_mode)) return false;
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    if (before.st_ctim.tv_sec + KTDirZipStreamer::kSettleSeconds >= presentSec) return false;
    s->once = true;
    s->fd = fd;
    s->seen = before;
    s->size = uint64_t(before.st_size);
    return true;
}

// Prepares the entry's stat: a settled file is kept open for its one read (takeOnce); any other
// is read whole now for its CRC-32 and length, and read again for its data. 0, or a runtime code.
int prepareStat(EntrySource* s) {
    KTRef<IKTStream> in;
    int rc = openEntry(s, in.put());
    if (rc < 0 || !in) return rc < 0 ? rc : ZR_EIO;
    if (takeOnce(s, in.get())) {
        s->stream = std::move(in);
        return 0;
    }
    std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[kReadBlock]);
    if (!block) {
        in->close();
        return ZR_ENOMEM;
    }
    uLong c = crc32(0, nullptr, 0);
    uint64_t total = 0;
    for (;;) {
        int n = in->read(block.get(), kReadBlock);
        if (n < 0 && n != ZR_EOF) {
            rc = n;
            break;
        }
        if (n <= 0) {
            rc = 0;
            break;
        }
        c = crc32_z(c, block.get(), size_t(n));
        total += uint64_t(n);
    }
    in->close();
    s->size = total;
    s->crc = uint32_t(c);
    return rc;
}

// After a data read of n bytes: the entry no longer matches what its header or the first read
// announced (a file changed while it was streamed).
bool dataChanged(EntrySource* s, int n) {
    if (s->copied > s->size) return true;
    if (n != 0) return false;
    if (s->copied != s->size) return true;
    // Read once: nothing to compare the bytes with but the status from before the read.
    return s->once ? changedSince(s->fd, s->seen) : s->copiedCrc != s->crc;
}

int64_t entryCallback(void* state, void* data, uint64_t len, zip_source_cmd cmd) {
    auto* s = static_cast<EntrySource*>(state);
    switch (cmd) {
        case ZIP_SOURCE_OPEN: {
            s->copied = 0;
            s->copiedCrc = crc32(0, nullptr, 0);
            s->filled = s->used = 0;
            if (s->folder || (s->once && s->stream)) return 0;
            int rc = openEntry(s, s->stream.put());
            if (rc < 0 || !s->stream) {
                s->lastError = rc < 0 ? rc : ZR_EIO;
                return -1;
            }
            return 0;
        }
        case ZIP_SOURCE_READ: {
            if (!s->stream) return 0;
            int want = len > (1u << 20) ? (1 << 20) : int(len);
            int n = readAhead(s, data, want);
            if (n < 0) {
                s->lastError = n;
                return -1;
            }
            s->copied += uint64_t(n);
            if (n > 0 && !s->once)
                s->copiedCrc = crc32(s->copiedCrc, static_cast<const Bytef*>(data), uInt(n));
            // A file that changed since its header went out must not end up as a valid-looking
            // entry.
            if (s->statDone && dataChanged(s, n)) {
                logChanged(s);
                s->lastError = ZIP_ER_INCONS;
                return -1;
            }
            return n;
        }
        case ZIP_SOURCE_CLOSE:
            if (s->stream) s->stream->close();
            s->stream.reset();
            s->ahead.reset();  // entries wait for the archive's end: hold no block until then
            s->fd = -1;
            return 0;
        case ZIP_SOURCE_STAT: {
            auto* st = static_cast<zip_stat*>(data);
            zip_stat_init(st);
            IKTMetadataFile* obj = s->object.get();
            st->name = obj->getName();
            int64_t ms = obj->getModifiedTime();
            st->mtime = time_t(ms > 0 ? ms / 1000 : 0);
            st->comp_method = ZIP_CM_STORE;
            if (s->folder) {
                st->size = 0;
                st->crc = 0;
                if (st->mtime == 0) st->mtime = time(nullptr);
            } else {
                if (!s->statDone) {
                    int rc = prepareStat(s);
                    if (rc != 0) {
                        s->lastError = rc;
                        return -1;
                    }
                    s->statDone = true;
                }
                st->size = s->size;
                st->crc = s->crc;
            }
            st->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME | ZIP_STAT_COMP_METHOD;
            // Read once: the archive takes the CRC itself as the data goes out.
            if (!s->once) st->valid |= ZIP_STAT_CRC;
            return int64_t(sizeof(zip_stat));
        }
        case ZIP_SOURCE_ERROR: {
            int* e = static_cast<int*>(data);
            if (s->lastError > 0) {
                e[0] = s->lastError;
                e[1] = 0;
            } else {
                e[0] = ZIP_ER_READ;
                e[1] =
                    s->lastError == ZR_ENOENT ? ENOENT : (s->lastError == ZR_EACCES ? EACCES : EIO);
            }
            return int64_t(2 * sizeof(int));
        }
        case ZIP_SOURCE_FREE:
            if (s->stream) s->stream->close();  // kept open by a stat whose entry never ran
            delete s;
            return 0;
    }
    return -1;
}

}  // namespace

int KTDirZipStreamer__create(KTDirZipStreamer** out, KTMemStream* output, IKTVFS* vfs,
                             const char* valtoken, IKTMetadataFile* folder,
                             const KTRPCCaller* caller) {
    if (!out) return ZR_EINVAL;
    *out = nullptr;
    if (!output || !vfs || !folder) return ZR_EINVAL;
    auto* s = new (std::nothrow) KTDirZipStreamer();
    if (!s) return ZR_ENOMEM;
    s->output_ = KTRef<KTMemStream>::retain(output);
    s->vfs_ = KTRef<IKTVFS>::retain(vfs);
    s->root_ = KTRef<IKTMetadataFile>::retain(folder);
    s->valtoken_ = valtoken;
    s->caller_ = caller;
    using Z = KTDirZipStreamer;
    s->io_ = zipio_s{Z::ioPutByte, Z::ioWrite,      Z::ioSeek,  Z::ioTell,  Z::ioRead,
                     Z::ioStat,    Z::ioClearError, Z::ioError, Z::ioClose, s};
    *out = s;
    return 0;
}

KTDirZipStreamer::~KTDirZipStreamer() {
    // An archive never completed (end not reached, or failed) is dropped unwritten.
    if (archive_) zip_discard(archive_);
}

int KTDirZipStreamer::getifc(unsigned iid, void** out) {
    if (iid == KTTYPE_IID_IKTOBJ) return KTObj__answer(obj(), out);
    return ZR_EUNSUPP;
}

int KTDirZipStreamer::begin(const char*, IKTVFS*, IKTMetadataFile*) {
    if (archive_) return -1;
    int error = 0;
    archive_ = zip_open_zipio(&io_, 0, &error);
    if (archive_) return 0;
    char text[128];
    text[0] = 0;
    zip_error_to_str(text, sizeof text, error, errno);
    if (text[0])
        zrlog__print(kTag, ZRLOG_ERROR, "zip_open_zipio: %s\n", text);
    else
        zrlog__print(kTag, ZRLOG_ERROR, "zip_open_zipio: Failed without error information\n");
    return -1;
}

int KTDirZipStreamer::buildPath(IKTMetadataFile* object, std::string* path) {
    path->clear();
    const char* rootId = root_->getID();
    KTRef<IKTMetadataFile> current = KTRef<IKTMetadataFile>::retain(object);
    for (;;) {
        const char* name = current->getName();
        zrlog__print(kTag, ZRLOG_VERBOSE, "Constructing Zip Path Component: %s\n",
                     name ? name : "");
        std::string part = name ? name : "";
        // Extractors on some systems read "\" as a folder separator.
        for (char& c : part)
            if (c == '\\') c = '_';
        path->insert(0, part);
        if (path->size() > kMaxName) return ZR_ERANGE;
        zrlog__print(kTag, ZRLOG_VERBOSE, "Copied [%u] [%d] from %s to %s\n", unsigned(part.size()),
                     int(path->size()), part.c_str(), path->c_str());
        zrlog__print(kTag, ZRLOG_VERBOSE, "So Far: %s\n", path->c_str());
        const char* id = current->getID();
        if (id && rootId && strcmp(id, rootId) == 0) break;
        const char* parentId = current->getParentID();
        if (!parentId || !parentId[0] || strcmp(parentId, "0") == 0) break;
        KTRef<IKTMetadataFile> parent;
        if (vfs_->getFileByID(valtoken_, parentId, 0, parent.put()) != 0 || !parent) break;
        current = parent;
        path->insert(0, "/");
    }
    return 0;
}

int KTDirZipStreamer::addFile(IKTVFS* vfs, IKTMetadataFile* object) {
    if (!archive_) return 0;
    if (!object) return -1;
    if (!vfs) vfs = vfs_.get();
    bool folder = isFolderType(object->getFileType());
    KTRef<IKTVFSFileOpener> opener;
    if (!caller_ || opener.query(vfs, KTTYPE_IID_IKTVFSFILEOPENER) != 0) opener.reset();
    if (folder) {
        KTRef<IKTIter> children;
        const int listed =
            opener ? opener->listChildrenFor(object, 0, nullptr, nullptr, 0, -1, caller_,
                                             children.put())
                   : object->iterateChildren(children.put(), 0, nullptr, nullptr, 0, -1);
        if (listed == 0 && children) {
            unsigned tag = KTTYPE_IID_IKTMETADATAFILE;
            void* item = nullptr;
            if (children->getNext(&tag, &item) == 0) {
                // Not empty: its files' names carry it.
                KTRef<IKTMetadataFile> child(static_cast<IKTMetadataFile*>(item));
                return 0;
            }
        }
    }
    std::string path;
    if (buildPath(object, &path) != 0) {
        zrlog__print(kTag, ZRLOG_ERROR, "Entry path longer than %u bytes: skipped\n",
                     unsigned(kMaxName));
        return folder ? 0 : -1;
    }
    auto* state = new (std::nothrow) EntrySource();
    if (!state) return -1;
    state->vfs = KTRef<IKTVFS>::retain(vfs);
    state->object = KTRef<IKTMetadataFile>::retain(object);
    state->opener = std::move(opener);
    state->caller = caller_;
    state->folder = folder;
    zip_source_t* source = zip_source_function(archive_, entryCallback, state);
    if (!source) {
        delete state;
        return -1;
    }
    if (folder) {
        zrlog__print(kTag, ZRLOG_VERBOSE, "zip_dir_add: Adding %s\n", path.c_str());
        if (zip_dir_add(archive_, path.c_str(), ZIP_FL_ENC_UTF_8, source) < 0)
            zrlog__print(kTag, ZRLOG_ERROR, "zip_dir_add: %s\n", zip_strerror(archive_));
        return 0;
    }
    zrlog__print(kTag, ZRLOG_VERBOSE, "zip_file_add: Adding %s\n", path.c_str());
    if (zip_file_add(archive_, path.c_str(), source, ZIP_FL_ENC_UTF_8) < 0) {
        zrlog__print(kTag, ZRLOG_ERROR, "zip_file_add: %s\n", zip_strerror(archive_));
        zip_source_free(source);
        return -1;
    }
    return 0;
}

int KTDirZipStreamer::end(IKTVFS*, IKTMetadataFile*) {
    if (!archive_) return 0;
    zrlog__print(kTag, ZRLOG_VERBOSE, "zip_close: Calling close!\n");
    if (zip_close(archive_, 1) != 0) {
        zrlog__print(kTag, ZRLOG_ERROR, "zip_close: %s\n", zip_strerror(archive_));
        int zipError = 0;
        zip_error_get(archive_, &zipError, nullptr);
        zip_discard(archive_);
        archive_ = nullptr;
        // The buffered tail stays back: the caller ends the response abnormally.
        return zipError ? zipError : ZIP_ER_INTERNAL;
    }
    archive_ = nullptr;
    int rc = output_->sync();
    return rc < 0 ? ZIP_ER_WRITE : 0;
}

// ---- archive I/O over the output --------------------------------------------------------------

int KTDirZipStreamer::writeAll(const uint8_t* data, size_t size) {
    size_t total = 0;
    for (int tries = 0; total < size && tries < kMaxWrites; ++tries) {
        size_t piece = size - total;
        if (piece > (1u << 30)) piece = 1u << 30;
        int n = output_->write(data + total, int(piece));
        if (n > 0) total += size_t(n);
    }
    return int(total);
}

int KTDirZipStreamer::ioPutByte(int byte, zipio_s* io) {
    auto* self = static_cast<KTDirZipStreamer*>(io->user);
    uint8_t b = uint8_t(byte);
    int n = self->output_->write(&b, 1);
    if (n < 0) {
        self->lastError_ = n;
        return -1;
    }
    if (n == 0) {
        self->lastError_ = ZR_EWRITE1;
        return -1;
    }
    self->written_ += 1;
    return b;
}

size_t KTDirZipStreamer::ioWrite(const void* data, size_t size, size_t count, zipio_s* io) {
    auto* self = static_cast<KTDirZipStreamer*>(io->user);
    const auto* bytes = static_cast<const uint8_t*>(data);
    if (size == 1) {
        int total = self->writeAll(bytes, count);
        if (size_t(total) != count) {
            zrlog__print(kTag, ZRLOG_ERROR, "zioWrite returning: %d when requested: %u\n", total,
                         unsigned(count));
            self->lastError_ = total < 0 ? total : ZR_EWRITE1;
            return 0;
        }
        self->written_ += count;
        return count;
    }
    for (size_t i = 0; i < count; ++i) {
        int total = self->writeAll(bytes + i * size, size);
        self->written_ += uint64_t(total);
        if (size_t(total) != size) {
            zrlog__print(kTag, ZRLOG_ERROR, "zioWrite returning error (sz=%u): %d\n",
                         unsigned(size), total);
            self->lastError_ = ZR_EWRITE1;
            return 0;
        }
    }
    return count;
}

int KTDirZipStreamer::ioSeek(zipio_s* io, int64_t offset, int whence) {
    auto* self = static_cast<KTDirZipStreamer*>(io->user);
    zrlog__print(kTag, ZRLOG_ERROR, "Called Seek on write only unseekable stream!\n");
    if (whence == 0 && offset >= 0 && uint64_t(offset) == self->written_) return 0;
    self->lastError_ = ZR_EUNSUPP;
    return -1;
}

int64_t KTDirZipStreamer::ioTell(zipio_s* io) {
    return int64_t(static_cast<KTDirZipStreamer*>(io->user)->written_);
}

size_t KTDirZipStreamer::ioRead(void*, size_t, size_t, zipio_s* io) {
    static_cast<KTDirZipStreamer*>(io->user)->lastError_ = ZR_EUNSUPP;
    return 0;
}

int KTDirZipStreamer::ioStat(zipio_s* io, struct stat*) {
    static_cast<KTDirZipStreamer*>(io->user)->lastError_ = ZR_EUNSUPP;
    return -1;
}

void KTDirZipStreamer::ioClearError(zipio_s* io) {
    static_cast<KTDirZipStreamer*>(io->user)->lastError_ = 0;
}

int KTDirZipStreamer::ioError(zipio_s* io) {
    return static_cast<KTDirZipStreamer*>(io->user)->lastError_;
}

int KTDirZipStreamer::ioClose(zipio_s*) {
    return 0;
}
