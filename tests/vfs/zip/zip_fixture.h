// Helpers of the zip library's tests: an in-memory I/O table, sources over strings, and child
// programs that read an archive from a pipe.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/testutil.h"
#include "vfs/zip/zip.h"

namespace ziptest {

// An archive I/O table over a string. Unseekable tables refuse every seek; all count seeks.
struct MemIo {
    zipio_s io{};
    std::string data;
    size_t pos = 0;
    bool seekable = false;
    bool failWrites = false;
    int seeks = 0;
    int closes = 0;
    int err = 0;
    std::vector<size_t> writeStarts;  // where each write (or put byte) began

    explicit MemIo(bool canSeek = false) : seekable(canSeek) {
        io.user = this;
        io.putByte = [](int b, zipio_s* t) {
            char c = char(b);
            return of(t)->put(&c, 1) ? b & 0xff : -1;
        };
        io.write = [](const void* d, size_t size, size_t count, zipio_s* t) {
            return of(t)->put(d, size * count) ? count : size_t(0);
        };
        io.seek = [](zipio_s* t, int64_t off, int whence) {
            MemIo* m = of(t);
            ++m->seeks;
            if (!m->seekable) return -1;
            int64_t base = whence == 0   ? 0
                           : whence == 1 ? int64_t(m->pos)
                                         : int64_t(m->data.size());
            if (base + off < 0) return -1;
            m->pos = size_t(base + off);
            return 0;
        };
        io.tell = [](zipio_s* t) { return int64_t(of(t)->pos); };
        io.read = [](void*, size_t, size_t, zipio_s*) { return size_t(0); };
        io.stat = [](zipio_s*, struct stat*) { return -1; };
        io.clearError = [](zipio_s* t) { of(t)->err = 0; };
        io.error = [](zipio_s* t) { return of(t)->err; };
        io.close = [](zipio_s* t) {
            ++of(t)->closes;
            return 0;
        };
    }
    static MemIo* of(zipio_s* t) { return static_cast<MemIo*>(t->user); }
    bool put(const void* d, size_t n) {
        if (failWrites) {
            err = 1;
            errno = ENOSPC;
            return false;
        }
        writeStarts.push_back(pos);
        if (pos + n > data.size()) data.resize(pos + n);
        memcpy(&data[pos], d, n);
        pos += n;
        return true;
    }
};

inline uint32_t crcOf(const std::string& s) {
    return uint32_t(crc32(0, reinterpret_cast<const Bytef*>(s.data()), uInt(s.size())));
}

// CRC of a sparse test file: `size` bytes of zeros (a whole number of MiB) whose last bytes are
// `tail`, without reading gigabytes.
inline uint32_t zerosThenTailCrc(uint64_t size, const std::string& tail) {
    std::string mib(1 << 20, '\0');
    const uLong crcMib = crc32(0, reinterpret_cast<const Bytef*>(mib.data()), uInt(mib.size()));
    uLong crc = crc32(0, nullptr, 0);
    for (uint64_t i = 0; i < (size >> 20) - 1; ++i) crc = crc32_combine(crc, crcMib, 1 << 20);
    memcpy(&mib[mib.size() - tail.size()], tail.data(), tail.size());
    return uint32_t(crc32(crc, reinterpret_cast<const Bytef*>(mib.data()), uInt(mib.size())));
}

// A function source that serves `body` and answers its stat with what the test sets.
struct MemSource {
    std::string body;
    uint64_t valid = ZIP_STAT_SIZE | ZIP_STAT_CRC | ZIP_STAT_MTIME | ZIP_STAT_COMP_METHOD;
    uint64_t size = 0;
    uint64_t compSize = 0;
    uint32_t crc = 0;
    time_t mtime = 1700000000;
    bool failRead = false;  // reads answer -1; the error command then tells ZIP_ER_READ / EIO
    size_t pos = 0;

    explicit MemSource(std::string b = "")
        : body(std::move(b)), size(body.size()), crc(crcOf(body)) {}
    static int64_t callback(void* state, void* data, uint64_t len, zip_source_cmd cmd) {
        auto* m = static_cast<MemSource*>(state);
        switch (cmd) {
            case ZIP_SOURCE_OPEN:
                m->pos = 0;
                return 0;
            case ZIP_SOURCE_READ: {
                if (m->failRead) return -1;
                size_t n = std::min<size_t>(size_t(len), m->body.size() - m->pos);
                memcpy(data, m->body.data() + m->pos, n);
                m->pos += n;
                return int64_t(n);
            }
            case ZIP_SOURCE_STAT: {
                auto* st = static_cast<zip_stat*>(data);
                st->valid = m->valid;
                st->size = m->size;
                st->comp_size = m->compSize;
                st->crc = m->crc;
                st->mtime = m->mtime;
                st->comp_method = ZIP_CM_STORE;
                return int64_t(sizeof(zip_stat));
            }
            case ZIP_SOURCE_ERROR: {
                int* e = static_cast<int*>(data);
                e[0] = ZIP_ER_READ;
                e[1] = EIO;
                return int64_t(2 * sizeof(int));
            }
            default:
                return 0;
        }
    }
    zip_source_t* source(zip_t* za) { return zip_source_function(za, callback, this); }
};

// A program reading its standard input from a pipe we write into; its stdout and stderr go to a
// file.
class PipeChild {
  public:
    PipeChild(const std::vector<std::string>& args, const std::string& outPath) : out_(outPath) {
        signal(SIGPIPE, SIG_IGN);
        int fds[2];
        EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
        int outFd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
        posix_spawn_file_actions_adddup2(&actions, outFd, 1);
        posix_spawn_file_actions_adddup2(&actions, outFd, 2);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[0]);
        close(outFd);
        EXPECT_EQ(rc, 0) << args[0] << " could not be started";
        if (rc != 0) pid_ = -1;
        fd_ = fds[1];
    }
    ~PipeChild() { finish(); }
    int fd() const { return fd_; }
    // Takes the write end over as a FILE (for a standard I/O table).
    FILE* file() {
        FILE* f = fdopen(fd_, "wb");
        fd_ = -1;
        return f;
    }
    void closeInput() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    // Waits for the program: its exit code (-1 when it did not exit normally).
    int finish() {
        closeInput();
        if (pid_ < 0) return status_;
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return status_;
    }
    std::string output() const { return qbtest::readFile(out_); }

  private:
    std::string out_;
    pid_t pid_ = -1;
    int fd_ = -1;
    int status_ = -1;
};

inline void writeAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += size_t(n);
    }
}

// Waits until every object under `dir` last changed more than `seconds` ago (what the folder
// streamer calls settled).
inline void waitUntilSettled(const std::string& dir, int seconds) {
    time_t newest = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        struct stat st;
        if (lstat(e.path().c_str(), &st) == 0 && st.st_ctim.tv_sec > newest)
            newest = st.st_ctim.tv_sec;
    }
    for (;;) {
        struct timespec now;
        clock_gettime(CLOCK_REALTIME_COARSE, &now);
        if (now.tv_sec > newest + seconds) return;
        usleep(100 * 1000);
    }
}

}  // namespace ziptest
