// Streams a folder as a zip archive to standard output the way the folder download does: every
// file's CRC read first (4096-byte blocks), then its bytes stored through the library's streaming
// close, over a standard I/O table with a 16 KiB buffer. Used by bench/zip_vs_tar.sh.
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "vfs/zip/zip.h"

namespace {

struct FileEntry {
    std::string path;
    std::string name;
    int fd = -1;
};

std::vector<FileEntry> gFiles;
size_t gBaseLen = 0;

int collect(const char* path, const struct stat* st, int type, struct FTW*) {
    if (type == FTW_F && S_ISREG(st->st_mode)) gFiles.push_back({path, path + gBaseLen});
    return 0;
}

int64_t fileSource(void* state, void* data, uint64_t len, zip_source_cmd cmd) {
    auto* f = static_cast<FileEntry*>(state);
    switch (cmd) {
        case ZIP_SOURCE_OPEN:
            f->fd = open(f->path.c_str(), O_RDONLY | O_CLOEXEC);
            return f->fd < 0 ? -1 : 0;
        case ZIP_SOURCE_READ: {
            ssize_t n = read(f->fd, data, size_t(len));
            return n < 0 ? -1 : int64_t(n);
        }
        case ZIP_SOURCE_CLOSE:
            close(f->fd);
            f->fd = -1;
            return 0;
        case ZIP_SOURCE_STAT: {
            auto* st = static_cast<zip_stat*>(data);
            int fd = open(f->path.c_str(), O_RDONLY | O_CLOEXEC);
            struct stat s;
            if (fd < 0 || fstat(fd, &s) != 0) return -1;
            uLong crc = crc32(0, nullptr, 0);
            unsigned char buf[4096];
            for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) crc = crc32(crc, buf, uInt(n));
            close(fd);
            st->size = uint64_t(s.st_size);
            st->mtime = s.st_mtime;
            st->crc = uint32_t(crc);
            st->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME | ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD;
            return int64_t(sizeof(zip_stat));
        }
        case ZIP_SOURCE_ERROR: {
            int* e = static_cast<int*>(data);
            e[0] = ZIP_ER_READ;
            e[1] = errno;
            return int64_t(2 * sizeof(int));
        }
        default:
            return 0;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s FOLDER > archive.zip\n", argv[0]);
        return 2;
    }
    std::string root = argv[1];
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    size_t slash = root.rfind('/');
    gBaseLen = slash == std::string::npos ? 0 : slash + 1;
    if (nftw(root.c_str(), collect, 64, FTW_PHYS) != 0) {
        perror("nftw");
        return 1;
    }
    static char outBuf[16384];
    setvbuf(stdout, outBuf, _IOFBF, sizeof outBuf);
    zipio_s io{};
    zipio__fillStdio(&io, stdout);
    int err = 0;
    zip_t* za = zip_open_zipio(&io, 0, &err);
    if (!za) return 1;
    for (FileEntry& f : gFiles) {
        zip_source_t* src = zip_source_function(za, fileSource, &f);
        if (zip_file_add(za, f.name.c_str(), src, ZIP_FL_ENC_UTF_8) < 0) {
            fprintf(stderr, "%s: %s\n", f.name.c_str(), zip_strerror(za));
            zip_source_free(src);
        }
    }
    if (zip_close(za, 1) != 0) {
        fprintf(stderr, "zip_close: %s\n", zip_strerror(za));
        zip_discard(za);
        return 1;
    }
    return 0;
}
