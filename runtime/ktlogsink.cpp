// The log sink: one shared message buffer and all output state, owned by whoever holds the busy
// flag. The mutex guards only the flag.
#include "runtime/ktlogsink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "runtime/zrdatadir.h"
#include "runtime/zrerror.h"
#include "runtime/zrlog.h"
#include "runtime/zrthread.h"

namespace {

const int kLockWaitMs = 250;
const size_t kMessageSize = KTLOGSINK_MESSAGE_MAX + 1;
const size_t kFallbackSize = 2048;
const size_t kDumpBatch = 16384;
const size_t kPathMax = 1023;
const long long kOldLogBytes = 1048576;
const char kMemlogCaughtUp[] = "(((MEMLOG WPTR CAUGHT UP)))\n";

// Line formats, all in local time: the file's carries the date, the console's and the ring's
// only the time; both end with the caller's message, which brings its own "\n".
#define KT_FILE_FORMAT "[%04d%02d%02d-%02d%02d%02d.%03u][%-6.6s][%-6.6s][%02x] %s"
#define KT_CONSOLE_FORMAT "[%02d%02d%02d.%03u][%-6.6s][%-6.6s][%02x] %s"
#define KT_ROTATING_FORMAT \
    "[%04d%02d%02d-%02d%02d%02d][%-6.6s][%-6.6s][%02x] -------- ROTATING LOG FILE --------\n"
#define KT_ROTATED_FORMAT \
    "[%04d%02d%02d-%02d%02d%02d][%-6.6s][%-6.6s][%02x] -------- LOG FILE ROTATED --------\n"

struct SinkState {
    int refs = 0;
    std::string processName;
    std::string logPath;  // empty: no path
    FILE* file = nullptr;
    int flags = 0;
    bool compress = false;
    bool uploadFlag = false;
    std::string uploadText;
    std::unique_ptr<char[]> ring;  // null: ring off
    size_t ringSize = 0;
    size_t writePos = 0;
    size_t spaceLeft = 0;
    uint32_t wraps = 0;
    int64_t lastRotateTicks = 0;
    int copies = 1;
    int nextCopy = 1;
    int64_t maxBytes = KTLOGSINK_MAX_BYTES;  // 0: no size limit
    int64_t fileBytes = 0;                   // in the open file, counted as written
    char message[kMessageSize];
    char line[kMessageSize + 128];
};

// Guarded by the busy flag: only the holder of ktlogsink__lock reads or changes it.
SinkState* gState = nullptr;

// The mutex and condition variable are made once and never destroyed: a writer that passed the
// level test just before the last close may still wait on them.
// Ownership passes straight from the releasing thread to a waiting one (a grant), and a newcomer
// does not take the flag while others wait: otherwise a thread logging in a loop takes the flag
// back before the woken waiter runs, and that waiter is held back for many lines, not one.
struct SinkLock {
    zrmutex_s* mutex = nullptr;
    zrcond_s* cond = nullptr;
    bool busy = false;  // guarded by mutex
    int waiters = 0;    // guarded by mutex
    int grants = 0;     // guarded by mutex; grants <= waiters
};

SinkLock& sinkLock() {
    static SinkLock* lock = [] {
        auto* l = new SinkLock;
        zrmutex__new_named(&l->mutex, "ktlogsink.cpp:297");
        zrcond__new(&l->cond);
        return l;
    }();
    return *lock;
}

std::atomic<int64_t (*)()> testTicks{nullptr};
std::atomic<int64_t (*)()> testWall{nullptr};

int64_t nowTicks() {
    auto fn = testTicks.load(std::memory_order_relaxed);
    return fn ? fn() : zrtime__getTicks();
}

int64_t nowWallMs() {
    auto fn = testWall.load(std::memory_order_relaxed);
    return fn ? fn() : zrtime__getTimeMs();
}

struct LineTime {
    struct tm tm;
    unsigned ms;
};

LineTime splitTime(int64_t wallMs) {
    LineTime t{};
    time_t secs = static_cast<time_t>(wallMs / 1000);
    t.ms = static_cast<unsigned>(wallMs % 1000);
    localtime_r(&secs, &t.tm);
    return t;
}

const char* threadName() {
    return zrthread__getName(zrthread__self());
}

unsigned levelField(int level) {
    return static_cast<unsigned>(level);
}

// vsnprintf into buf, mask secrets, end in a line feed; answers the length (at most size - 1).
size_t expandMessage(char* buf, size_t size, const char* format, va_list args) {
    int n = vsnprintf(buf, size, format, args);
    if (n < 0) {
        buf[0] = '\0';
        n = 0;
    }
    size_t len = static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1;
    len = zrlog__maskSecrets(buf, len, size);
    // Every line ends in a line feed, also when a caller's format lacks one or the message was
    // cut: otherwise the next line would run on and a reader could not tell the two apart.
    if (len == 0 || buf[len - 1] != '\n') {
        if (len + 1 < size) ++len;
        buf[len - 1] = '\n';
        buf[len] = '\0';
    }
    return len;
}

int formatConsole(char* out, size_t size, const LineTime& t, const char* thread, const char* tag,
                  int level, const char* message) {
    return snprintf(out, size, KT_CONSOLE_FORMAT, t.tm.tm_hour, t.tm.tm_min, t.tm.tm_sec, t.ms,
                    thread, tag, levelField(level), message);
}

int formatFile(char* out, size_t size, const LineTime& t, const char* thread, const char* tag,
               int level, const char* message) {
    return snprintf(out, size, KT_FILE_FORMAT, t.tm.tm_year + 1900, t.tm.tm_mon + 1, t.tm.tm_mday,
                    t.tm.tm_hour, t.tm.tm_min, t.tm.tm_sec, t.ms, thread, tag, levelField(level),
                    message);
}

// Answers the bytes written (0 when the write failed).
int writeMarker(FILE* file, bool rotated) {
    LineTime t = splitTime(nowWallMs());
    const char* thread = threadName();
    int n;
    if (rotated) {
        n = fprintf(file, KT_ROTATED_FORMAT, t.tm.tm_year + 1900, t.tm.tm_mon + 1, t.tm.tm_mday,
                    t.tm.tm_hour, t.tm.tm_min, t.tm.tm_sec, thread, "LOGROT",
                    levelField(ZRLOG_INFO));
    } else {
        n = fprintf(file, KT_ROTATING_FORMAT, t.tm.tm_year + 1900, t.tm.tm_mon + 1, t.tm.tm_mday,
                    t.tm.tm_hour, t.tm.tm_min, t.tm.tm_sec, thread, "LOGROT",
                    levelField(ZRLOG_INFO));
    }
    fflush(file);
    return n > 0 ? n : 0;
}

// Log files are private to the user: created 0600, appended, never inherited by children.
FILE* openLog(const std::string& path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    FILE* f = fdopen(fd, "a");
    if (!f) close(fd);
    return f;
}

// Opens the sink's log path and counts what the file already holds; false when it cannot.
bool openSinkFile(SinkState* st) {
    st->file = openLog(st->logPath);
    struct stat sb;
    st->fileBytes = st->file && fstat(fileno(st->file), &sb) == 0 ? sb.st_size : 0;
    return st->file != nullptr;
}

// A bare file name goes into the data folder; the path is never cut: too long means no path.
std::string chooseLogPath(const char* fileName) {
    if (!fileName || !fileName[0]) return std::string();
    std::string path = fileName;
    char dir[4096];
    if (!strchr(fileName, '/') && !strchr(fileName, '\\') &&
        zrsys__getDataDir(dir, sizeof dir) == 0)
        path = std::string(dir) + fileName;
    if (path.size() > kPathMax) return std::string();
    return path;
}

void putRing(SinkState* st, const LineTime& t, const char* thread, const char* tag, int level,
             const char* message) {
    char* at = st->ring.get() + st->writePos;
    int n = formatConsole(at, st->spaceLeft, t, thread, tag, level, message);
    if (n < 0) return;
    size_t len = static_cast<size_t>(n);
    if (len < st->spaceLeft) {
        st->writePos += len;
        st->spaceLeft -= len;
        return;
    }
    // The cut start stays at the end of the ring; the whole line goes again at its start.
    st->writePos = 0;
    st->spaceLeft = st->ringSize;
    n = formatConsole(st->ring.get(), st->spaceLeft, t, thread, tag, level, message);
    len = n < 0 ? 0 : static_cast<size_t>(n);
    if (len >= st->spaceLeft) len = st->spaceLeft - 1;
    st->writePos += len;
    st->spaceLeft -= len;
    st->wraps += 1;
}

int startSink(const char* processName, const char* fileName, const char* upload, int flags,
              int copies, bool setCopies) {
    if (!ktlogsink__lock()) return ZR_EBUSY;
    std::string oldLogCheck;
    bool pathRefused = false;
    if (!gState) {
        auto* st = new (std::nothrow) SinkState;
        if (!st) {
            ktlogsink__unlock();
            return ZR_ENOMEM;
        }
        st->processName = processName ? processName : "";
        st->logPath = chooseLogPath(fileName);
        pathRefused = fileName && fileName[0] && st->logPath.empty();
        st->flags = flags;
        st->compress = (flags & KTLOGSINK_COMPRESS) != 0;
        if (upload) {
            st->uploadText = upload;
            st->uploadFlag = true;
        }
        if (!st->logPath.empty() && !(flags & KTLOGSINK_NOFILE)) openSinkFile(st);
        if (flags & KTLOGSINK_MEMORY) {
            st->ring.reset(new (std::nothrow) char[KTLOGSINK_RING_SIZE]);
            if (st->ring) {
                st->ringSize = KTLOGSINK_RING_SIZE;
                st->spaceLeft = st->ringSize;
                st->ring[0] = '\0';
            }
        }
        gState = st;
        zrlog__setSink(ktlogsink__write, nullptr);
        oldLogCheck = st->logPath;
    }
    gState->refs += 1;
    if (setCopies) gState->copies = copies;
    ktlogsink__unlock();

    if (pathRefused)
        zrlog__print("KTSRVC", ZRLOG_ERROR, "Log path too long, no log file: %.64s...\n", fileName);
    struct stat sb;
    if (!oldLogCheck.empty() && stat(oldLogCheck.c_str(), &sb) == 0 && sb.st_size > kOldLogBytes)
        zrlog__print("KTSRVC", ZRLOG_INFO, "Uploading Old Log in ktlogsink__init...\n");
    return 0;
}

}  // namespace

int ktlogsink__init(const char* processName, const char* fileName, const char* upload, int flags) {
    return startSink(processName, fileName, upload, flags, 1, false);
}

int ktlogsink__init(const char* processName, const char* fileName, const void* /*reserved*/,
                    int flags, const void* /*reserved2*/) {
    return startSink(processName, fileName, nullptr, flags, 1, false);
}

int ktlogsink__initEx(const char* processName, const char* fileName, const char* upload, int flags,
                      int copies) {
    return startSink(processName, fileName, upload, flags, copies, true);
}

int ktlogsink__close() {
    if (!ktlogsink__lock()) return ZR_EBUSY;
    SinkState* st = gState;
    if (!st) {
        ktlogsink__unlock();
        return ZR_EBADSTATE;
    }
    if (--st->refs == 0) {
        zrlog__removeSink(ktlogsink__write, nullptr);
        if (st->file) fclose(st->file);
        gState = nullptr;
        delete st;
    }
    ktlogsink__unlock();
    return 0;
}

int ktlogsink__setLevel(int level) {
    return zrlog__setLevel(level);
}

int ktlogsink__lock() {
    SinkLock& l = sinkLock();
    ZRMutexLock lock(l.mutex);
    if (!l.busy && l.waiters == 0) {
        l.busy = true;
        return 1;
    }
    l.waiters += 1;
    int64_t deadline = zrtime__getTicks() + kLockWaitMs;
    int got = 0;
    for (;;) {
        if (l.grants > 0) {
            l.grants -= 1;  // the flag stays set: it is ours now
            got = 1;
            break;
        }
        if (!l.busy) {
            l.busy = true;
            got = 1;
            break;
        }
        int64_t left = deadline - zrtime__getTicks();
        if (left <= 0) break;
        zrcond__timedwait(l.cond, l.mutex, static_cast<int>(left));
    }
    l.waiters -= 1;
    return got;
}

void ktlogsink__unlock() {
    SinkLock& l = sinkLock();
    zrmutex__lock(l.mutex);
    if (l.waiters > l.grants) {
        l.grants += 1;
        zrcond__signal(l.cond);
    } else {
        l.busy = false;
    }
    zrmutex__unlock(l.mutex);
}

void ktlogsink__rotate() {
    SinkState* st = gState;
    if (!st || !st->file) return;
    if (st->copies < st->nextCopy) st->nextCopy = 1;
    st->fileBytes += writeMarker(st->file, false);
    fclose(st->file);
    st->file = nullptr;
    // The log path has at most kPathMax bytes, so the copy name always fits.
    char copy[kPathMax + 32];
    if (st->copies == 1) {
        snprintf(copy, sizeof copy, "%s.toupload", st->logPath.c_str());
    } else {
        snprintf(copy, sizeof copy, "%s.toupload.%d", st->logPath.c_str(), st->nextCopy);
    }
    unlink(copy);
    bool renamed = rename(st->logPath.c_str(), copy) == 0;
    // After a failed rename the old file is reopened and writing goes on in it; its size counts
    // from here, so the next try waits for another limit's worth of lines, not the next line.
    if (!openSinkFile(st)) return;
    if (!renamed) {
        st->fileBytes = 0;
        return;
    }
    st->fileBytes += writeMarker(st->file, true);
    st->nextCopy += 1;
}

int ktlogsink__rotateIfDue(int64_t ticks, size_t lineBytes) {
    SinkState* st = gState;
    if (!st || !st->file || (st->flags & KTLOGSINK_NOROTATE)) return 0;
    if (st->lastRotateTicks == 0) st->lastRotateTicks = ticks;
    const bool timeDue = ticks - st->lastRotateTicks > KTLOGSINK_ROTATE_MS;
    // A line longer than the limit still goes whole into a file of its own.
    const bool sizeDue = st->maxBytes > 0 && st->fileBytes > 0 &&
                         st->fileBytes + static_cast<int64_t>(lineBytes) > st->maxBytes;
    if (!timeDue && !sizeDue) return 0;
    ktlogsink__rotate();
    st->lastRotateTicks = ticks;
    return 1;
}

int ktlogsink__setRotation(const ktlogsink_rotation_s& rotation) {
    if (rotation.maxBytes < 0 || rotation.copies < 1) return ZR_EINVAL;
    if (!ktlogsink__lock()) return ZR_EBUSY;
    SinkState* st = gState;
    if (!st) {
        ktlogsink__unlock();
        return ZR_EBADSTATE;
    }
    st->maxBytes = rotation.maxBytes;
    st->copies = rotation.copies;
    ktlogsink__unlock();
    return 0;
}

void ktlogsink__write(void* /*context*/, const char* tag, int level, const char* format,
                      va_list args) {
    if (level > zrlog__getLevel() || !format) return;
    if (!tag) tag = "";
    int64_t ticks = nowTicks();
    LineTime t = splitTime(nowWallMs());
    const char* thread = threadName();
    if (!ktlogsink__lock()) {
        char priv[kFallbackSize];
        expandMessage(priv, sizeof priv, format, args);
        fprintf(stderr, KT_CONSOLE_FORMAT, t.tm.tm_hour, t.tm.tm_min, t.tm.tm_sec, t.ms, thread,
                tag, levelField(level), priv);
        fflush(stderr);
        return;
    }
    SinkState* st = gState;
    if (!st) {
        ktlogsink__unlock();
        return;
    }
    expandMessage(st->message, sizeof st->message, format, args);

    // The file line is made first: its length decides a rotation by size, and the whole line
    // then goes into one file or the other, never split at the switch.
    int fileLength = 0;
    if (st->file) {
        fileLength = formatFile(st->line, sizeof st->line, t, thread, tag, level, st->message);
        if (fileLength < 0) fileLength = 0;
        if (static_cast<size_t>(fileLength) >= sizeof st->line) fileLength = sizeof st->line - 1;
        ktlogsink__rotateIfDue(ticks, static_cast<size_t>(fileLength));
    }
    FILE* console = (st->flags & KTLOGSINK_STDOUT)   ? stdout
                    : (st->flags & KTLOGSINK_STDERR) ? stderr
                                                     : nullptr;
    if (st->file) {
        fputs(st->line, st->file);
        st->fileBytes += fileLength;
        if (!(st->flags & KTLOGSINK_NOFLUSH)) fflush(st->file);
    }
    if (console) {
        formatConsole(st->line, sizeof st->line, t, thread, tag, level, st->message);
        fputs(st->line, console);
        fflush(console);
    }
    if (st->ring) putRing(st, t, thread, tag, level, st->message);
    ktlogsink__unlock();
}

int ktlogsink__dumpMemory(ktlogsink_dump_fn writeFn, void* ctx) {
    if (!writeFn) return ZR_EINVAL;
    if (!ktlogsink__lock()) return 0;
    SinkState* st = gState;
    if (!st || !st->ring) {
        ktlogsink__unlock();
        return 0;
    }
    const SinkState* const dumped = st;
    const size_t size = st->ringSize;
    // A segment of the ring in writer order; epoch is the writer's wrap count when it wrote it,
    // so epoch * size + position orders reader and writer on one line.
    struct Segment {
        size_t begin, end;
        uint64_t epoch;
    };
    std::vector<Segment> segments;
    if (st->wraps > 0 && st->spaceLeft > 0) {
        segments.push_back({st->writePos, size, st->wraps - 1u});
        segments.push_back({0, st->writePos, st->wraps});
    } else {
        segments.push_back({0, st->writePos, st->wraps});
    }
    size_t cur = 0;
    size_t pos = segments[0].begin;
    if (pos < segments[0].end && st->ring[pos] == '\0') ++pos;
    std::unique_ptr<char[]> batch(new (std::nothrow) char[kDumpBatch]);
    if (!batch) {
        ktlogsink__unlock();
        return ZR_ENOMEM;
    }
    size_t used = 0;
    for (;;) {
        bool exhausted = false;
        const char* ring = st->ring.get();
        while (!exhausted) {
            Segment& seg = segments[cur];
            size_t q = pos;
            while (q < seg.end && ring[q] != '\n' && ring[q] != '\0') ++q;
            if (q >= seg.end) {
                // Incomplete text at a segment's end: skipped at the end of an earlier segment
                // (the cut start of a wrapped line); at the end of the last it waits for more.
                if (cur + 1 < segments.size()) {
                    pos = segments[++cur].begin;
                } else {
                    exhausted = true;
                }
                continue;
            }
            if (ring[q] == '\0') {  // text cut by a terminator is no line
                pos = q + 1;
                continue;
            }
            size_t lineLength = q + 1 - pos;
            size_t copyLength = lineLength < kDumpBatch ? lineLength : kDumpBatch;
            if (used + copyLength > kDumpBatch) break;
            memcpy(batch.get() + used, ring + pos, copyLength);
            used += copyLength;
            pos = q + 1;
        }
        if (used == 0 && exhausted) break;

        uint32_t notedWraps = st->wraps;
        size_t notedPos = st->writePos;
        ktlogsink__unlock();
        int rc = writeFn(ctx, batch.get(), used);
        used = 0;
        if (!ktlogsink__lock()) return rc < 0 && rc != ZR_EAGAIN ? rc : 0;
        if (rc < 0 && rc != ZR_EAGAIN) {
            ktlogsink__unlock();
            return rc;
        }
        st = gState;
        if (st != dumped || !st->ring) break;  // the sink stopped during the write
        if (st->wraps == notedWraps && st->writePos == notedPos) {
            if (exhausted) break;
            continue;
        }
        Segment& seg = segments[cur];
        uint64_t writer = static_cast<uint64_t>(st->wraps) * size + st->writePos;
        uint64_t reader = seg.epoch * size + pos;
        if (writer > reader + size) {
            ktlogsink__unlock();
            writeFn(ctx, kMemlogCaughtUp, sizeof kMemlogCaughtUp - 1);
            return 0;
        }
        if (cur + 1 == segments.size() && st->wraps > seg.epoch) {
            seg.end = size;
            segments.push_back({0, st->writePos, seg.epoch + 1});
            continue;
        }
        if (exhausted) break;
    }
    ktlogsink__unlock();
    return 0;
}

void ktlogsink__forkpid(const char* tag, int level, const char* format, ...) {
    if (!format) return;
    if (!tag) tag = "";
    LineTime t = splitTime(nowWallMs());
    char message[kMessageSize];
    va_list args;
    va_start(args, format);
    expandMessage(message, sizeof message, format, args);
    va_end(args);
    fprintf(stdout, KT_CONSOLE_FORMAT, t.tm.tm_hour, t.tm.tm_min, t.tm.tm_sec, t.ms, "FORKPID", tag,
            levelField(level), message);
    fflush(stdout);
    // The file may be rotated or closed by another thread: touch it only under the sink lock.
    if (!ktlogsink__lock()) return;
    SinkState* st = gState;
    if (st && st->file) {
        char line[kMessageSize + 128];
        int n = snprintf(line, sizeof line, KT_FILE_FORMAT, t.tm.tm_year + 1900, t.tm.tm_mon + 1,
                         t.tm.tm_mday, t.tm.tm_hour, t.tm.tm_min, t.tm.tm_sec, t.ms, "FORKPID", tag,
                         levelField(level), message);
        if (n < 0) n = 0;
        if (static_cast<size_t>(n) >= sizeof line) n = sizeof line - 1;
        ktlogsink__rotateIfDue(nowTicks(), static_cast<size_t>(n));
        if (st->file) {
            fputs(line, st->file);
            st->fileBytes += n;
            if (!(st->flags & KTLOGSINK_NOFLUSH)) fflush(st->file);
        }
    }
    ktlogsink__unlock();
}

int ktlogsink__getSettings(ktlogsink_settings_s* out) {
    if (!out) return ZR_EINVAL;
    memset(out, 0, sizeof *out);
    if (!ktlogsink__lock()) return ZR_EBUSY;
    SinkState* st = gState;
    if (!st) {
        ktlogsink__unlock();
        return ZR_EBADSTATE;
    }
    snprintf(out->processName, sizeof out->processName, "%s", st->processName.c_str());
    snprintf(out->logPath, sizeof out->logPath, "%s", st->logPath.c_str());
    out->fileOpen = st->file != nullptr;
    out->console = st->flags & (KTLOGSINK_STDOUT | KTLOGSINK_STDERR);
    if (out->console == (KTLOGSINK_STDOUT | KTLOGSINK_STDERR)) out->console = KTLOGSINK_STDOUT;
    out->compress = st->compress;
    out->hasUploadText = !st->uploadText.empty();
    out->upload = st->uploadFlag;
    out->ringSize = st->ring ? st->ringSize : 0;
    ktlogsink__unlock();
    return 0;
}

int ktlogsink__applySettings(int console, bool toFile, bool compress, bool upload) {
    if (!ktlogsink__lock()) return ZR_EBUSY;
    SinkState* st = gState;
    if (!st) {
        ktlogsink__unlock();
        return ZR_EBADSTATE;
    }
    int rc = 0;
    st->flags &= ~(KTLOGSINK_STDOUT | KTLOGSINK_STDERR);
    if (console == KTLOGSINK_STDOUT || console == KTLOGSINK_STDERR) st->flags |= console;
    if (toFile && !st->file) {
        if (st->logPath.empty() || !openSinkFile(st)) rc = ZR_ENOENT;
    } else if (!toFile && st->file) {
        fclose(st->file);
        st->file = nullptr;
    }
    st->compress = compress;
    st->uploadFlag = upload;
    ktlogsink__unlock();
    return rc;
}

void ktlogsink__TEST_setClock(int64_t (*ticksMs)(), int64_t (*wallMs)()) {
    testTicks.store(ticksMs, std::memory_order_relaxed);
    testWall.store(wallMs, std::memory_order_relaxed);
}
