// The log sink: callers format their lines into buffers of their own thread; one writer thread
// takes them in the order they were logged and does all output under the sink lock, so the file,
// the console and the ring belong to whoever holds the busy flag. The mutex guards only the flag.
#include "runtime/ktlogsink.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <queue>
#include <string>
#include <thread>
#include <vector>

#include "runtime/zrdatadir.h"
#include "runtime/zrdebug.h"
#include "runtime/zrerror.h"
#include "runtime/zrlog.h"
#include "runtime/zrthread.h"

namespace {

const int kLockWaitMs = 250;
const size_t kMessageSize = KTLOGSINK_MESSAGE_MAX + 1;
const size_t kLineSize = kMessageSize + 128;
const size_t kFallbackSize = 2048;
const size_t kDumpBatch = 16384;
const size_t kPathMax = 1023;
const long long kOldLogBytes = 1048576;
const char kMemlogCaughtUp[] = "(((MEMLOG WPTR CAUGHT UP)))\n";
// A thread's held lines: with the longest line a little over 4 KiB, room for at least 15 of
// them, and a few hundred access lines.
const size_t kThreadBufferBytes = 64 * 1024;
// How long a thread whose buffer is full waits for the writer before it drops the line.
const int kFullWaitMs = 1000;
// The writer's pause between two batches while lines keep coming: what makes a batch. Each
// pause ends with a wake-up on a core the request loops run on, so it is long enough for a busy
// loop's lines to make one write, and short against the time a busy loop takes to fill its buffer
// (a few hundred access lines); a buffer that passes half full ends the pause early.
const std::chrono::milliseconds kBatchPause{4};
// How long the writer waits for a line whose number was taken but not yet published before it
// writes the later ones (the publishing thread was preempted in between).
const int kGapWaitMs = 50;
const std::chrono::milliseconds kFlushWait{5000};

// Line formats, all in local time: the file's carries the date, the console's and the ring's
// only the time; both end with the caller's message, which brings its own "\n".
#define KT_FILE_HEAD "[%04d%02d%02d-%02d%02d%02d.%03u][%-6.6s][%-6.6s][%02x] "
#define KT_CONSOLE_FORMAT "[%02d%02d%02d.%03u][%-6.6s][%-6.6s][%02x] %s"
#define KT_ROTATING_FORMAT \
    "[%04d%02d%02d-%02d%02d%02d][%-6.6s][%-6.6s][%02x] -------- ROTATING LOG FILE --------\n"
#define KT_ROTATED_FORMAT \
    "[%04d%02d%02d-%02d%02d%02d][%-6.6s][%-6.6s][%02x] -------- LOG FILE ROTATED --------\n"
#define KT_DROPPED_MESSAGE "%llu log lines dropped: the log writer fell behind\n"

struct SinkState {
    int refs = 0;
    std::string processName;
    std::string logPath;  // empty: no path
    int fd = -1;          // the open log file, or -1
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
    // The writer's batch: file and console bytes not yet written, and the thread column of the
    // line being written (the rotation markers carry it), or null outside the writer.
    std::string filePending;
    std::string consolePending;
    const char* lineThread = nullptr;
    char line[kLineSize];
};

// Guarded by the busy flag: only the holder of ktlogsink__lock reads or changes it.
SinkState* gState = nullptr;
// Serialises start and stop, which let go of the busy flag while the writer drains.
std::mutex gLifecycle;
// Set while the sink runs: lines are taken only then (lines logged while it is stopped are lost).
std::atomic<bool> gRunning{false};
// The log file's descriptor for the fatal-signal path, which can take no lock.
std::atomic<int> gCrashFd{-1};

// The mutex and condition variable are made once and never destroyed: a writer that passed the
// level test just before the last close may still wait on them.
// Ownership passes straight from the releasing thread to a waiting one (a grant), and a newcomer
// does not take the flag while others wait: otherwise a thread taking it in a loop takes the flag
// back before the woken waiter runs, and that waiter is held back for many rounds, not one.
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

// Takes the sink lock as ktlogsink__lock does, waiting up to `deadline` (tick clock).
bool lockSinkUntil(int64_t deadline);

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

// Answers the line's length, cut to the buffer.
// The file line's head, as KT_FILE_HEAD spells it, into out (kHeadRoom bytes); answers its length.
// Every line has one: the usual fields are written without the printf parser, whose second pass
// over each line (the message was already formatted once) showed in the access line's cost.
const size_t kHeadRoom = 96;
size_t formatHead(char* out, const LineTime& t, const char* thread, const char* tag, int level) {
    const int year = t.tm.tm_year + 1900;
    const unsigned code = levelField(level);
    if (year < 1000 || year > 9999 || code > 0xff || t.ms > 999) {
        const int n = snprintf(out, kHeadRoom, KT_FILE_HEAD, year, t.tm.tm_mon + 1, t.tm.tm_mday,
                               t.tm.tm_hour, t.tm.tm_min, t.tm.tm_sec, t.ms, thread, tag, code);
        return n < 0 ? 0 : std::min(static_cast<size_t>(n), kHeadRoom - 1);
    }
    char* at = out;
    auto digits = [&at](unsigned value, int width) {
        for (int i = width - 1; i >= 0; --i, value /= 10) at[i] = static_cast<char>('0' + value % 10);
        at += width;
    };
    // "%-6.6s": at most six characters, padded with spaces to six.
    auto column = [&at](const char* text) {
        if (!text) text = "(null)";  // as printf spells it
        *at++ = '[';
        size_t n = 0;
        while (n < 6 && text[n]) ++n;
        memcpy(at, text, n);
        memset(at + n, ' ', 6 - n);
        at += 6;
        *at++ = ']';
    };
    *at++ = '[';
    digits(static_cast<unsigned>(year), 4);
    digits(static_cast<unsigned>(t.tm.tm_mon + 1) % 100, 2);
    digits(static_cast<unsigned>(t.tm.tm_mday) % 100, 2);
    *at++ = '-';
    digits(static_cast<unsigned>(t.tm.tm_hour) % 100, 2);
    digits(static_cast<unsigned>(t.tm.tm_min) % 100, 2);
    digits(static_cast<unsigned>(t.tm.tm_sec) % 100, 2);
    *at++ = '.';
    digits(t.ms, 3);
    *at++ = ']';
    column(thread);
    column(tag);
    *at++ = '[';
    *at++ = "0123456789abcdef"[code >> 4];
    *at++ = "0123456789abcdef"[code & 15];
    *at++ = ']';
    *at++ = ' ';
    *at = '\0';
    return static_cast<size_t>(at - out);
}

// The head and the message, cut to `size`; answers the line's length.
size_t formatFile(char* out, size_t size, const LineTime& t, const char* thread, const char* tag,
                  int level, const char* message) {
    char head[kHeadRoom];
    const size_t headBytes = std::min(formatHead(head, t, thread, tag, level), size - 1);
    memcpy(out, head, headBytes);
    const size_t messageBytes = std::min(strlen(message), size - 1 - headBytes);
    memcpy(out + headBytes, message, messageBytes);
    out[headBytes + messageBytes] = '\0';
    return headBytes + messageBytes;
}

// The whole of a buffer, written on; false when the file refused it (the bytes are then lost).
bool writeAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        ssize_t n = write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// ---- Per-thread line buffers ----------------------------------------------------------------

// What precedes each line in a thread's buffer. `dateBytes` is the date part of the file line
// ("YYYYMMDD-") after its '[': without it the line is the console's. `threadAt` is where the
// thread column starts.
struct RecordHead {
    uint64_t seq;
    int64_t ticks;
    uint32_t length;
    uint16_t dateBytes;
    uint16_t threadAt;
    uint8_t targets;
};
enum : uint8_t { kToFile = 1, kToConsole = 2, kToRing = 4, kToAll = 7 };

// One thread's lines on their way to the writer: a ring of bytes the owner appends to (head) and
// the writer consumes from (tail), each counting bytes since the buffer was made. A buffer
// outlives its thread: the next thread to start logging takes it over, so their number is that
// of the threads that log at once, and the fatal-signal path may walk them without a lock.
struct LineBuffer {
    std::atomic<uint64_t> head{0};      // stored by the owner
    std::atomic<uint64_t> tail{0};      // stored by the writer
    std::atomic<uint64_t> dropped{0};   // lines dropped, counted by the owner
    std::atomic<uint64_t> reported{0};  // of those, the ones the writer has said
    std::atomic<bool> owned{true};
    char dropThread[8] = {};  // the owner's thread column at its first unreported drop
    LineBuffer* next = nullptr;
    // The owner's own: the local time of the second last used, and the formatting space.
    int64_t cachedSecond = -1;
    struct tm cachedTm {};
    char line[kLineSize];
    char data[kThreadBufferBytes];
};

std::atomic<LineBuffer*> gBuffers{nullptr};
std::atomic<uint64_t> gSeq{0};  // the number of the next line logged
thread_local LineBuffer* tlsBuffer = nullptr;
thread_local bool tlsInSink = false;

void copyIn(LineBuffer* b, uint64_t pos, const void* src, size_t n) {
    size_t at = static_cast<size_t>(pos % kThreadBufferBytes);
    size_t first = std::min(n, kThreadBufferBytes - at);
    memcpy(b->data + at, src, first);
    memcpy(b->data, static_cast<const char*>(src) + first, n - first);
}

void copyOut(const LineBuffer* b, uint64_t pos, void* dst, size_t n) {
    size_t at = static_cast<size_t>(pos % kThreadBufferBytes);
    size_t first = std::min(n, kThreadBufferBytes - at);
    memcpy(dst, b->data + at, first);
    memcpy(static_cast<char*>(dst) + first, b->data, n - first);
}

void retireBuffer(void* p) {
    tlsBuffer = nullptr;
    static_cast<LineBuffer*>(p)->owned.store(false, std::memory_order_release);
}

// The calling thread's buffer: its own, one a finished thread left, or a new one; null when
// memory ran out.
LineBuffer* threadBuffer() {
    if (tlsBuffer) return tlsBuffer;
    // A thread's end hands its buffer back, whoever started the thread.
    static pthread_key_t retireKey;
    static const bool keyMade = pthread_key_create(&retireKey, retireBuffer) == 0;
    LineBuffer* b = gBuffers.load(std::memory_order_acquire);
    // Only a buffer the writer has emptied: a new owner must neither wait behind the old
    // owner's lines nor inherit its dropping. Nobody appends to a buffer without an owner, so
    // it stays empty once seen empty.
    for (; b; b = b->next) {
        bool taken = false;
        if (!b->owned.load(std::memory_order_acquire) &&
            b->tail.load(std::memory_order_acquire) == b->head.load(std::memory_order_relaxed) &&
            b->reported.load(std::memory_order_acquire) ==
                b->dropped.load(std::memory_order_relaxed) &&
            b->owned.compare_exchange_strong(taken, true, std::memory_order_acquire))
            break;
    }
    if (!b) {
        b = new (std::nothrow) LineBuffer;
        if (!b) return nullptr;
        LineBuffer* first = gBuffers.load(std::memory_order_relaxed);
        do {
            b->next = first;
        } while (!gBuffers.compare_exchange_weak(first, b, std::memory_order_release,
                                                 std::memory_order_relaxed));
    }
    tlsBuffer = b;
    if (keyMade) pthread_setspecific(retireKey, b);
    return b;
}

// ---- The writer thread ----------------------------------------------------------------------

struct WriterControl {
    std::mutex mutex;
    std::condition_variable wake;      // the writer waits here
    std::condition_variable progress;  // flushes and threads with a full buffer wait here
    std::atomic<bool> idle{false};     // the writer sleeps until a line comes
    std::atomic<uint64_t> written{0};  // every line numbered below it is written (or given up)
    bool stop = false;                 // guarded by mutex
    bool hold = false;                 // guarded by mutex (test hook)
    zrthread_s* thread = nullptr;      // owned by start and stop
};

WriterControl& control() {
    static auto* c = new WriterControl;
    return *c;
}

// Writer-only: the number of the next line to write, and since when it has been missing.
uint64_t gWriterSeq = 0;
int64_t gGapSince = 0;

// Wakes an idle writer. The fence pairs with the writer's between setting idle and looking for
// lines: one of the two sees the other, so no line waits for a writer that went to sleep.
// hurry: the writer is woken from its pause between batches too.
void nudgeWriter(bool hurry) {
    WriterControl& c = control();
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (hurry) {
        c.idle.store(false);
    } else if (!c.idle.load(std::memory_order_relaxed) || !c.idle.exchange(false)) {
        return;
    }
    { std::lock_guard<std::mutex> lock(c.mutex); }
    c.wake.notify_one();
}

bool anythingHeld() {
    for (LineBuffer* b = gBuffers.load(std::memory_order_acquire); b; b = b->next) {
        if (b->head.load(std::memory_order_acquire) != b->tail.load(std::memory_order_relaxed) ||
            b->dropped.load(std::memory_order_acquire) !=
                b->reported.load(std::memory_order_relaxed))
            return true;
    }
    return false;
}

}  // namespace

namespace {

// Writes the file bytes of the batch; on failure they are lost, as a failed line always was.
void writeFilePending(SinkState* st) {
    if (st->fd >= 0 && !st->filePending.empty())
        writeAll(st->fd, st->filePending.data(), st->filePending.size());
    st->filePending.clear();
}

void writeConsolePending(SinkState* st) {
    FILE* console = (st->flags & KTLOGSINK_STDOUT)   ? stdout
                    : (st->flags & KTLOGSINK_STDERR) ? stderr
                                                     : nullptr;
    if (console && !st->consolePending.empty()) {
        fwrite(st->consolePending.data(), 1, st->consolePending.size(), console);
        fflush(console);
    }
    st->consolePending.clear();
}

// Answers the bytes written (0 when the write failed).
int writeMarker(SinkState* st, bool rotated) {
    LineTime t = splitTime(nowWallMs());
    const char* thread = st->lineThread ? st->lineThread : threadName();
    char text[160];
    int n = snprintf(text, sizeof text, rotated ? KT_ROTATED_FORMAT : KT_ROTATING_FORMAT,
                     t.tm.tm_year + 1900, t.tm.tm_mon + 1, t.tm.tm_mday, t.tm.tm_hour, t.tm.tm_min,
                     t.tm.tm_sec, thread, "LOGROT", levelField(ZRLOG_INFO));
    if (n <= 0) return 0;
    size_t length = std::min(static_cast<size_t>(n), sizeof text - 1);
    return writeAll(st->fd, text, length) ? static_cast<int>(length) : 0;
}

// Log files are private to the user: created 0600, appended, never inherited by children.
int openLog(const std::string& path) {
    return open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

// Opens the sink's log path and counts what the file already holds; false when it cannot.
bool openSinkFile(SinkState* st) {
    st->fd = openLog(st->logPath);
    struct stat sb;
    st->fileBytes = st->fd >= 0 && fstat(st->fd, &sb) == 0 ? sb.st_size : 0;
    gCrashFd.store(st->fd, std::memory_order_release);
    return st->fd >= 0;
}

void closeSinkFile(SinkState* st) {
    if (st->fd < 0) return;
    writeFilePending(st);
    gCrashFd.store(-1, std::memory_order_release);
    close(st->fd);
    st->fd = -1;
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

// Prints the console line at the write position into the space left, as a bounded print would:
// what fits, then a NUL.
void putRing(SinkState* st, const char* text, size_t len) {
    size_t n = std::min(len, st->spaceLeft - 1);
    memcpy(st->ring.get() + st->writePos, text, n);
    st->ring[st->writePos + n] = '\0';
    if (len < st->spaceLeft) {
        st->writePos += len;
        st->spaceLeft -= len;
        return;
    }
    // The cut start stays at the end of the ring; the whole line goes again at its start.
    st->writePos = 0;
    st->spaceLeft = st->ringSize;
    n = std::min(len, st->spaceLeft - 1);
    memcpy(st->ring.get(), text, n);
    st->ring[n] = '\0';
    st->writePos += n;
    st->spaceLeft -= n;
    st->wraps += 1;
}

// Puts one file line (of `length` bytes in st->line) into the batch: file, console, ring.
// Requires: the sink lock.
void emitLine(SinkState* st, size_t length, size_t dateBytes, size_t threadAt, int64_t ticks,
              uint8_t targets) {
    char* line = st->line;
    if ((targets & kToFile) && st->fd >= 0) {
        // The line's length decides a rotation by size, and the whole line then goes into one
        // file or the other, never split at the switch.
        st->lineThread = threadAt + 6 <= length ? line + threadAt : nullptr;
        ktlogsink__rotateIfDue(ticks, length);
        st->lineThread = nullptr;
        if (st->fd >= 0) {
            st->filePending.append(line, length);
            st->fileBytes += static_cast<int64_t>(length);
        }
    }
    if (dateBytes >= length) return;
    // The console line is the file line without its date.
    char* console = line + dateBytes;
    const size_t consoleLength = length - dateBytes;
    console[0] = '[';
    if ((targets & kToConsole) && (st->flags & (KTLOGSINK_STDOUT | KTLOGSINK_STDERR)))
        st->consolePending.append(console, consoleLength);
    if ((targets & kToRing) && st->ring) putRing(st, console, consoleLength);
}

// Formats a line of the given fields into st->line. Answers its length; the date part of a file
// line is "[" and the 9 bytes after it.
// Where the date ends and the thread column starts in a file line of `length` bytes at out.
void markLine(const char* out, size_t length, size_t* dateBytes, size_t* threadAt) {
    const char* dash = static_cast<const char*>(memchr(out, '-', std::min<size_t>(length, 16)));
    const char* close = static_cast<const char*>(memchr(out, ']', std::min<size_t>(length, 32)));
    *dateBytes = dash ? static_cast<size_t>(dash - out) : 0;
    *threadAt = close ? static_cast<size_t>(close - out) + 2 : length;
}

size_t formatInto(char* out, const char* thread, const char* tag, int level, const LineTime& t,
                  const char* message, size_t* dateBytes, size_t* threadAt) {
    const size_t length = formatFile(out, kLineSize, t, thread, tag, level, message);
    markLine(out, length, dateBytes, threadAt);
    return length;
}

// Says how many lines the buffer's thread dropped since last said, in that thread's column.
void emitDropNotice(SinkState* st, LineBuffer* b) {
    const uint64_t dropped = b->dropped.load(std::memory_order_acquire);
    const uint64_t reported = b->reported.load(std::memory_order_relaxed);
    if (dropped == reported) return;
    char message[96];
    snprintf(message, sizeof message, KT_DROPPED_MESSAGE,
             static_cast<unsigned long long>(dropped - reported));
    char thread[sizeof b->dropThread];
    memcpy(thread, b->dropThread, sizeof thread);
    thread[sizeof thread - 1] = '\0';
    size_t dateBytes, threadAt;
    size_t length = formatInto(st->line, thread, "KTLOG", ZRLOG_WARNING, splitTime(nowWallMs()),
                               message, &dateBytes, &threadAt);
    emitLine(st, length, dateBytes, threadAt, nowTicks(), kToAll);
    b->reported.store(dropped, std::memory_order_release);
}

struct Cursor {
    LineBuffer* buffer;
    uint64_t pos, end;
    RecordHead head;
};

// One batch: every line published so far, in the order of their numbers, into the file, the
// console and the ring; then the buffers' room is given back. Answers the lines written; `retry`
// is set when a line is missing in the order (its thread is publishing it). Requires: the sink
// lock, which also guards the sequence state below, whoever writes the batch.
size_t drainLocked(bool* retry) {
    SinkState* st = gState;
    if (!st) return 0;
    std::vector<Cursor> cursors;
    for (LineBuffer* b = gBuffers.load(std::memory_order_acquire); b; b = b->next) {
        Cursor c{b,
                 b->tail.load(std::memory_order_relaxed),
                 b->head.load(std::memory_order_acquire),
                 {}};
        if (c.pos == c.end) continue;
        copyOut(b, c.pos, &c.head, sizeof c.head);
        cursors.push_back(c);
    }
    auto later = [&cursors](size_t a, size_t b) {
        return cursors[a].head.seq > cursors[b].head.seq;
    };
    std::priority_queue<size_t, std::vector<size_t>, decltype(later)> next(later);
    for (size_t i = 0; i < cursors.size(); ++i) next.push(i);
    size_t lines = 0;
    while (!next.empty()) {
        Cursor& c = cursors[next.top()];
        if (c.head.seq > gWriterSeq) {
            const int64_t now = zrtime__getTicks();
            if (gGapSince == 0) gGapSince = now;
            if (now - gGapSince < kGapWaitMs) {
                *retry = true;
                break;
            }
        }
        gGapSince = 0;
        const size_t length = std::min<size_t>(c.head.length, kLineSize - 1);
        copyOut(c.buffer, c.pos + sizeof c.head, st->line, length);
        st->line[length] = '\0';
        emitLine(st, length, c.head.dateBytes, c.head.threadAt, c.head.ticks, c.head.targets);
        gWriterSeq = std::max(gWriterSeq, c.head.seq + 1);
        c.pos += sizeof c.head + c.head.length;
        next.pop();
        if (c.pos < c.end) {
            copyOut(c.buffer, c.pos, &c.head, sizeof c.head);
            next.push(static_cast<size_t>(&c - cursors.data()));
        } else {
            emitDropNotice(st, c.buffer);  // the dropped lines came after the kept ones
        }
        ++lines;
    }
    for (LineBuffer* b = gBuffers.load(std::memory_order_acquire); b; b = b->next)
        emitDropNotice(st, b);
    writeFilePending(st);
    writeConsolePending(st);
    // Room is given back only once the lines are out: until then the fatal-signal path finds
    // them in the buffers.
    for (const Cursor& c : cursors) c.buffer->tail.store(c.pos, std::memory_order_release);
    control().written.store(gWriterSeq, std::memory_order_release);
    return lines;
}

// Wakes the flushes and the threads that wait for lines to be written.
void tellProgress() {
    WriterControl& c = control();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.progress.notify_all();
}

// The writer's batch: as drainLocked, with `retry` also set when the lock was busy.
size_t drainBatch(bool* retry) {
    if (!ktlogsink__lock()) {
        *retry = true;
        return 0;
    }
    const size_t lines = drainLocked(retry);
    ktlogsink__unlock();
    return lines;
}

void* writerMain(void*) {
    WriterControl& c = control();
    // The writer wakes every few milliseconds on the cores the request loops run on; woken into
    // a running loop's turn it would hold back whatever that loop serves next. Its lines lose
    // nothing by waiting for the loop to block: a thread whose buffer fills writes it itself.
    // The batch class keeps the writer's share of the CPU but gives up preempting on wake-up.
    const sched_param batch{};
    pthread_setschedparam(pthread_self(), SCHED_BATCH, &batch);
    for (;;) {
        bool hold;
        {
            std::lock_guard<std::mutex> lock(c.mutex);
            hold = c.hold && !c.stop;
        }
        bool retry = false;
        const size_t lines = hold ? 0 : drainBatch(&retry);
        std::unique_lock<std::mutex> lock(c.mutex);
        if (lines > 0) c.progress.notify_all();
        if (c.stop && !retry && lines == 0 && !anythingHeld()) break;
        if (lines > 0 || retry || hold || c.stop) {
            c.wake.wait_for(lock, kBatchPause);
            continue;
        }
        c.idle.store(true);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (anythingHeld()) {
            c.idle.store(false);
            continue;
        }
        c.wake.wait(lock, [&c] { return !c.idle.load() || c.stop; });
        c.idle.store(false);
    }
    return nullptr;
}

// Out of the fatal-signal handler: the lines held in the buffers, in the order of their numbers,
// straight to the log file. Async-signal-safe: atomics, memcpy and write only. Lines the writer
// was just writing may appear twice; none is lost.
void writeHeldLinesOnCrash() {
    static std::atomic<bool> done{false};
    const int fd = gCrashFd.load(std::memory_order_acquire);
    if (fd < 0 || done.exchange(true)) return;
    static char line[kLineSize];
    for (;;) {
        LineBuffer* best = nullptr;
        RecordHead bestHead{};
        uint64_t bestPos = 0;
        for (LineBuffer* b = gBuffers.load(std::memory_order_acquire); b; b = b->next) {
            const uint64_t pos = b->tail.load(std::memory_order_acquire);
            if (pos == b->head.load(std::memory_order_acquire)) continue;
            RecordHead head;
            copyOut(b, pos, &head, sizeof head);
            if (!best || head.seq < bestHead.seq) {
                best = b;
                bestHead = head;
                bestPos = pos;
            }
        }
        if (!best) return;
        const size_t length = std::min<size_t>(bestHead.length, sizeof line);
        copyOut(best, bestPos + sizeof bestHead, line, length);
        if (bestHead.targets & kToFile) writeAll(fd, line, length);
        // The buffer is the crashing process's last use of it: consuming here keeps the walk short.
        best->tail.store(bestPos + sizeof bestHead + bestHead.length, std::memory_order_release);
    }
}

void flushSink(void*, bool crashing) {
    if (crashing) {
        writeHeldLinesOnCrash();
        return;
    }
    ktlogsink__flush();
}

bool hasRoom(const LineBuffer* b, size_t need) {
    const uint64_t head = b->head.load(std::memory_order_relaxed);
    return kThreadBufferBytes - (head - b->tail.load(std::memory_order_acquire)) >= need;
}

// Makes room for `need` bytes in the calling thread's full buffer by writing the held lines of
// every thread itself, in the writer's order, rather than stall until the writer gets a core.
// The thread takes its turn at the sink lock behind whoever holds it (the writer, another thread
// doing the same, a settings call) and looks again once it has the lock: a holder's batch need not
// have taken this buffer's latest lines. A line missing in the order (its thread is between taking
// its number and publishing it) makes it try again. All of it within kFullWaitMs, once: a thread
// that already dropped lines not yet said drops at once, so a stuck sink costs each thread one
// wait, not one per line.
bool makeRoom(LineBuffer* b, size_t need) {
    if (b->dropped.load(std::memory_order_relaxed) != b->reported.load(std::memory_order_acquire))
        return false;
    const int64_t deadline = zrtime__getTicks() + kFullWaitMs;
    for (;;) {
        if (!lockSinkUntil(deadline)) return hasRoom(b, need);
        bool retry = false;
        const size_t lines = drainLocked(&retry);
        ktlogsink__unlock();
        if (lines > 0) tellProgress();
        if (hasRoom(b, need)) return true;
        // Without a gap every line of this buffer was written: no room means no sink.
        if (!retry || zrtime__getTicks() >= deadline) return false;
        std::this_thread::yield();
    }
}

void dropLine(LineBuffer* b, const char* thread) {
    if (b->dropped.load(std::memory_order_relaxed) == b->reported.load(std::memory_order_acquire))
        snprintf(b->dropThread, sizeof b->dropThread, "%s", thread);
    b->dropped.fetch_add(1, std::memory_order_release);
}

// The local time of a wall-clock reading, the conversion (which takes the C library's time-zone
// lock) made once per second per thread.
LineTime lineTime(LineBuffer* b, int64_t wallMs) {
    LineTime t{};
    const int64_t second = wallMs / 1000;
    t.ms = static_cast<unsigned>(wallMs % 1000);
    if (second != b->cachedSecond) {
        time_t secs = static_cast<time_t>(second);
        localtime_r(&secs, &b->cachedTm);
        b->cachedSecond = second;
    }
    t.tm = b->cachedTm;
    return t;
}

// Publishes the line of `length` bytes formatted in b->line to the writer; no lock.
void publishFormatted(LineBuffer* b, const char* thread, int64_t ticks, size_t length,
                      uint8_t targets) {
    size_t dateBytes, threadAt;
    markLine(b->line, length, &dateBytes, &threadAt);
    const size_t need = sizeof(RecordHead) + length;
    if (!hasRoom(b, need) && !makeRoom(b, need)) {
        dropLine(b, thread);
        return;
    }
    const uint64_t head = b->head.load(std::memory_order_relaxed);
    // The number is taken last, just before publishing, so that the writer rarely finds a
    // number taken and its line not yet there.
    RecordHead record{gSeq.fetch_add(1, std::memory_order_relaxed),
                      ticks,
                      static_cast<uint32_t>(length),
                      static_cast<uint16_t>(dateBytes),
                      static_cast<uint16_t>(threadAt),
                      targets};
    copyIn(b, head, &record, sizeof record);
    copyIn(b, head + sizeof record, b->line, length);
    b->head.store(head + need, std::memory_order_release);
    // Once per filling (the line that passes half): the writer then has the other half's time to
    // get a core before this thread has to write the lines itself.
    const uint64_t held = head + need - b->tail.load(std::memory_order_relaxed);
    nudgeWriter(held >= kThreadBufferBytes / 2 && held - need < kThreadBufferBytes / 2);
}

// Formats the line into the calling thread's buffer and publishes it to the writer; no lock.
void publishLine(LineBuffer* b, const char* thread, const char* tag, int level, int64_t wallMs,
                 int64_t ticks, const char* message, uint8_t targets) {
    const size_t length =
        formatFile(b->line, kLineSize, lineTime(b, wallMs), thread, tag, level, message);
    publishFormatted(b, thread, ticks, length, targets);
}

// Starts the writer thread. Requires: gLifecycle held, the writer stopped.
int startWriter() {
    WriterControl& c = control();
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        c.stop = false;
    }
    return zrthread__new(&c.thread, writerMain, nullptr, "LOGWRT");
}

// Lets the writer write every line held, then ends it. Requires: gLifecycle held.
void stopWriter() {
    WriterControl& c = control();
    if (!c.thread) return;
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        c.stop = true;
        c.idle.store(false);
    }
    c.wake.notify_one();
    zrthread__destroy(c.thread);
    c.thread = nullptr;
}

void flushAtExit() {
    if (gRunning.load()) ktlogsink__flush();
}

int startSink(const char* processName, const char* fileName, const char* upload, int flags,
              int copies, bool setCopies) {
    std::lock_guard<std::mutex> life(gLifecycle);
    if (!ktlogsink__lock()) return ZR_EBUSY;
    std::string oldLogCheck;
    bool pathRefused = false;
    bool started = false;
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
        gRunning.store(true);
        zrlog__setSinkEx(ktlogsink__write, flushSink, nullptr);
        oldLogCheck = st->logPath;
        started = true;
    }
    gState->refs += 1;
    if (setCopies) gState->copies = copies;
    ktlogsink__unlock();

    if (started) {
        // Lines held for the writer are written before the process ends: at exit, and before a
        // fatal signal takes its course.
        static const bool exitHook = atexit(flushAtExit) == 0;
        (void)exitHook;
        zrdebug__catchFatalSignals(true);
        if (startWriter() != 0) fprintf(stderr, "ktlogsink: no writer thread, no log lines\n");
    }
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
    std::lock_guard<std::mutex> life(gLifecycle);
    if (!ktlogsink__lock()) return ZR_EBUSY;
    SinkState* st = gState;
    if (!st) {
        ktlogsink__unlock();
        return ZR_EBADSTATE;
    }
    if (--st->refs > 0) {
        ktlogsink__unlock();
        return 0;
    }
    zrlog__removeSink(ktlogsink__write, nullptr);
    gRunning.store(false);
    ktlogsink__unlock();
    // Everything logged up to here is written by the writer before it ends.
    stopWriter();
    zrdebug__catchFatalSignals(false);
    while (!ktlogsink__lock()) {
    }
    closeSinkFile(st);
    gState = nullptr;
    delete st;
    ktlogsink__unlock();
    return 0;
}

int ktlogsink__flush() {
    if (!gRunning.load()) return ZR_EBADSTATE;
    WriterControl& c = control();
    const uint64_t target = gSeq.load();
    c.idle.store(false);
    std::unique_lock<std::mutex> lock(c.mutex);
    c.wake.notify_one();
    const bool done = c.progress.wait_for(lock, kFlushWait, [&c, target] {
        return c.written.load(std::memory_order_acquire) >= target;
    });
    return done ? 0 : ZR_ETIMEDOUT;
}

int ktlogsink__setLevel(int level) {
    return zrlog__setLevel(level);
}

int ktlogsink__lock() {
    return lockSinkUntil(zrtime__getTicks() + kLockWaitMs) ? 1 : 0;
}

namespace {

bool lockSinkUntil(int64_t deadline) {
    SinkLock& l = sinkLock();
    ZRMutexLock lock(l.mutex);
    if (!l.busy && l.waiters == 0) {
        l.busy = true;
        return true;
    }
    l.waiters += 1;
    bool got = false;
    for (;;) {
        if (l.grants > 0) {
            l.grants -= 1;  // the flag stays set: it is ours now
            got = true;
            break;
        }
        if (!l.busy) {
            l.busy = true;
            got = true;
            break;
        }
        int64_t left = deadline - zrtime__getTicks();
        if (left <= 0) break;
        zrcond__timedwait(l.cond, l.mutex, static_cast<int>(left));
    }
    l.waiters -= 1;
    return got;
}

}  // namespace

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
    if (!st || st->fd < 0) return;
    if (st->copies < st->nextCopy) st->nextCopy = 1;
    // The lines before the rotation end the old file.
    writeFilePending(st);
    st->fileBytes += writeMarker(st, false);
    closeSinkFile(st);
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
    st->fileBytes += writeMarker(st, true);
    st->nextCopy += 1;
}

int ktlogsink__rotateIfDue(int64_t ticks, size_t lineBytes) {
    SinkState* st = gState;
    if (!st || st->fd < 0 || (st->flags & KTLOGSINK_NOROTATE)) return 0;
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
    if (level > zrlog__getLevel() || !format || !gRunning.load(std::memory_order_relaxed)) return;
    if (!tag) tag = "";
    const int64_t ticks = nowTicks();
    const int64_t wallMs = nowWallMs();
    const char* thread = threadName();
    LineBuffer* b = tlsInSink ? nullptr : threadBuffer();
    if (!b) {
        // A line logged from inside the sink on this thread (a signal handler that logs), or
        // without memory for a buffer: standard error only.
        LineTime t = splitTime(wallMs);
        char priv[kFallbackSize];
        expandMessage(priv, sizeof priv, format, args);
        fprintf(stderr, KT_CONSOLE_FORMAT, t.tm.tm_hour, t.tm.tm_min, t.tm.tm_sec, t.ms, thread,
                tag, levelField(level), priv);
        fflush(stderr);
        return;
    }
    tlsInSink = true;
    // The message is formatted once, in place behind the head (the line has room for both).
    static_assert(kLineSize >= kHeadRoom + kMessageSize, "a line holds a head and a message");
    const size_t head = formatHead(b->line, lineTime(b, wallMs), thread, tag, level);
    const size_t length = head + expandMessage(b->line + head, kMessageSize, format, args);
    publishFormatted(b, thread, ticks, length, kToAll);
    tlsInSink = false;
}

int ktlogsink__dumpMemory(ktlogsink_dump_fn writeFn, void* ctx) {
    if (!writeFn) return ZR_EINVAL;
    // The ring shows every line logged before the dump, and before each later batch of it.
    ktlogsink__flush();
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
        ktlogsink__flush();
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
    const int64_t ticks = nowTicks();
    const int64_t wallMs = nowWallMs();
    LineTime t = splitTime(wallMs);
    char message[kMessageSize];
    va_list args;
    va_start(args, format);
    expandMessage(message, sizeof message, format, args);
    va_end(args);
    fprintf(stdout, KT_CONSOLE_FORMAT, t.tm.tm_hour, t.tm.tm_min, t.tm.tm_sec, t.ms, "FORKPID", tag,
            levelField(level), message);
    fflush(stdout);
    // The file line joins the others on their way to the writer, which writes it when a file is
    // open.
    LineBuffer* b = gRunning.load() && !tlsInSink ? threadBuffer() : nullptr;
    if (!b) return;
    tlsInSink = true;
    publishLine(b, "FORKPID", tag, level, wallMs, ticks, message, kToFile);
    tlsInSink = false;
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
    out->fileOpen = st->fd >= 0;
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
    // Lines logged before the change are written as the settings were when they were logged.
    ktlogsink__flush();
    if (!ktlogsink__lock()) return ZR_EBUSY;
    SinkState* st = gState;
    if (!st) {
        ktlogsink__unlock();
        return ZR_EBADSTATE;
    }
    int rc = 0;
    st->flags &= ~(KTLOGSINK_STDOUT | KTLOGSINK_STDERR);
    if (console == KTLOGSINK_STDOUT || console == KTLOGSINK_STDERR) st->flags |= console;
    if (toFile && st->fd < 0) {
        if (st->logPath.empty() || !openSinkFile(st)) rc = ZR_ENOENT;
    } else if (!toFile && st->fd >= 0) {
        closeSinkFile(st);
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

void ktlogsink__TEST_holdWriter(bool hold) {
    WriterControl& c = control();
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        c.hold = hold;
        c.idle.store(false);
    }
    c.wake.notify_one();
}
