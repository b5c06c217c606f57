// ktlogsink: the process-wide log sink: formats each line with date, time, thread, tag and
//   level and writes it to the log file (rotated every 12 hours and when it would pass its size
//   limit, into a bounded number of copies), the console and a 64 KiB memory ring that the
//   diagnostics page dumps.
// Threads: any thread may log and never waits for another: the line is formatted on the calling
//   thread into a buffer of that thread's own and published; one writer thread ("LOGWRT") takes
//   the lines of all threads in the order they were logged and writes them in batches (a
//   millisecond apart while lines keep coming). Each thread's lines stay whole and in order. A
//   thread's buffer holds 64 KiB; when it is full the thread writes the held lines of every
//   thread itself, in the writer's order, taking its turn at the sink lock (a writer that gets no
//   core would otherwise stall it); when that takes more than 1 s it drops its lines until the
//   writer has said how many it dropped ("N log lines dropped"). All output runs under the sink
//   lock (a busy flag under a mutex), which the writer, the settings calls and a thread with a
//   full buffer take. Held lines are written at the last close, at exit, by ktlogsink__flush,
//   before a rotation and before a fatal signal takes its course.
// Ownership: the sink is reference counted: each successful init adds one reference, close drops
//   one; the last close stops it. Texts passed in are copied.
// Errors: 0 or a negative runtime code: -9 (ZR_EBUSY) the sink lock could not be had within 250 ms,
//   -5 (ZR_EBADSTATE) no running sink, -6 (ZR_EINVAL) a missing argument.
// Why secrets are masked here: every line of every module passes through this sink, so masking
//   "password" and "valtoken" values in it means no caller can leak one into a file or the ring.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

enum ktlogsink_flags_e {
    KTLOGSINK_COMPRESS = 0x01,  // only shown and toggled on the diagnostics page
    KTLOGSINK_STDOUT = 0x02,    // console lines to standard output
    KTLOGSINK_STDERR = 0x04,    // console lines to standard error (only without 0x02)
    KTLOGSINK_MEMORY = 0x08,    // the memory ring
    KTLOGSINK_NOFILE = 0x10,    // no log file
    KTLOGSINK_NOROTATE = 0x20,  // no rotation, by time or by size
    KTLOGSINK_NOFLUSH = 0x40,   // accepted; every batch goes to the file in one write anyway
};

enum {
    KTLOGSINK_RING_SIZE = 65536,
    KTLOGSINK_MESSAGE_MAX = 4095,               // longer messages are cut
    KTLOGSINK_ROTATE_MS = 12 * 60 * 60 * 1000,  // rotation interval
};
// The default size limit of the log file: a busy engine's log fills no disk.
inline constexpr int64_t KTLOGSINK_MAX_BYTES = 16 * 1024 * 1024;

// Starts the sink, or only adds a reference when it runs already. A file name containing '/' is
// used as given; a bare name goes into the per-user data folder (zrsys__getDataDir), or stays bare
// when that folder is unknown. The file is opened for appending (created 0600); when it cannot be
// opened the sink runs without a file. `upload` (may be null) is kept for the diagnostics page.
// Installs ktlogsink__write as the global sink, starts the writer thread and has fatal signals
// write the held lines first (zrdebug__catchFatalSignals). 0, or -9 (ZR_EBUSY) (no reference
// taken).
int ktlogsink__init(const char* processName, const char* fileName, const char* upload, int flags);
// The five-argument form other modules call: the third and fifth arguments are reserved and
// ignored (no upload text); otherwise the same as the four-argument form.
int ktlogsink__init(const char* processName, const char* fileName, const void* reserved, int flags,
                    const void* reserved2);
// The same as ktlogsink__init, then sets the number of rotated copies kept: 1 keeps one copy named
// "<log>.toupload"; more keep "<log>.toupload.1" ... "<log>.toupload.N" in turn.
int ktlogsink__initEx(const char* processName, const char* fileName, const char* upload, int flags,
                      int copies);
// Drops a reference; the last one removes the global sink, lets the writer write every line
// logged before, ends it and closes the file. 0, -5 (ZR_EBADSTATE) when the sink is not running,
// -9 (ZR_EBUSY) when the lock could not be had (the reference stays).
int ktlogsink__close();
// Waits until every line logged before the call, by any thread, is in the file, on the console
// and in the ring. 0; -5 (ZR_EBADSTATE) the sink is not running; -11 (ZR_ETIMEDOUT) the writer
// did not get there within 5 s. Requires: the caller does not hold the sink lock.
int ktlogsink__flush();
// Sets the global level (the same as zrlog__setLevel). 0.
int ktlogsink__setLevel(int level);

// The global sink callback (context unused). Lines above the global level are dropped at once;
// the others are formatted and handed to the writer without a lock.
void ktlogsink__write(void* context, const char* tag, int level, const char* format, va_list args);

// Takes the sink lock: 1 when taken, 0 after 250 ms without it. Not re-entrant. While it is held
// nothing is written; lines logged meanwhile wait in their threads' buffers (a thread whose buffer
// fills waits for the lock, up to 1 s, then drops).
int ktlogsink__lock();
void ktlogsink__unlock();

// Rotates the log file now: the lines of the writer's batch so far, marker line, rename to the
// copy name, reopen, marker line. The markers carry the thread column of the line being written
// (the caller's name outside the writer). A no-op without an open file. Requires: the caller
// holds the sink lock.
void ktlogsink__rotate();
// The one rotation decision, for whoever writes a file line (the writers here, or a writer
// thread): rotates when more than 12 hours (KTLOGSINK_ROTATE_MS) passed since the last rotation
// or the first line, or when a line of `lineBytes` would take a non-empty file past the size
// limit. The line is then written whole into the new file. `ticks` is the tick clock's reading
// (milliseconds). 1 when it rotated, else 0 (also without a file or with KTLOGSINK_NOROTATE).
// Requires: the caller holds the sink lock.
int ktlogsink__rotateIfDue(int64_t ticks, size_t lineBytes);

// How far the log file may grow and how many rotated copies are kept ("<log>.toupload" for one,
// "<log>.toupload.1" ... "<log>.toupload.N" in turn for more), so that the log and its copies
// hold at most about (copies + 1) * maxBytes.
struct ktlogsink_rotation_s {
    int64_t maxBytes = KTLOGSINK_MAX_BYTES;  // 0: rotation by time only
    int copies = 1;
};
// Applies `rotation` to the running sink under the sink lock. 0; -6 (ZR_EINVAL) a negative size or
// fewer than one copy (nothing changed); -5 (ZR_EBADSTATE) the sink is not running; -9 (ZR_EBUSY)
// the lock could not be had within 250 ms.
int ktlogsink__setRotation(const ktlogsink_rotation_s& rotation);

// The writer that ktlogsink__dumpMemory feeds: answers 0 (or a count) on success or a negative
// code; -2 means "not now" and the dump goes on with the next batch, any other negative code ends
// the dump. It runs without the sink lock held, so it may log. An IKTStream adapts to it by
// passing itself as ctx and its write as the function.
typedef int (*ktlogsink_dump_fn)(void* ctx, const void* data, size_t length);
// Writes the memory ring, oldest complete line first, in batches of at most 16384 bytes, each cut
// after the lines logged before it are written (ktlogsink__flush). When the
// writers overtake the reader during the dump, the line "(((MEMLOG WPTR CAUGHT UP)))\n" ends it. 0
// when done (also when there is no ring or the lock could not be had), -6 (ZR_EINVAL) without a
// writer, or the writer's error that ended the dump.
int ktlogsink__dumpMemory(ktlogsink_dump_fn writeFn, void* ctx);

// Writes one line of a child process's output with "FORKPID" as its thread: console format to
// standard output (flushed) at once, and file format to the log file, when one is open, by the
// writer in its turn. No level test and no memory ring.
void ktlogsink__forkpid(const char* tag, int level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// What the logging diagnostics page shows and changes; a copy taken under the sink lock.
struct ktlogsink_settings_s {
    char processName[128];  // cut to fit
    char logPath[1024];     // empty: the sink has no log path
    bool fileOpen;          // lines go to the log file
    int console;            // 0, KTLOGSINK_STDOUT or KTLOGSINK_STDERR: where console lines go
    bool compress;          // the "compress" flag
    bool hasUploadText;     // an upload text was given to init
    bool upload;            // the upload flag
    size_t ringSize;        // 0 without a memory ring
};
// Fills `out` with the sink's settings. 0; -5 (ZR_EBADSTATE) the sink is not running; -9 (ZR_EBUSY)
// the lock could not be had within 250 ms; -6 (ZR_EINVAL) no out. `out` is cleared on failure.
int ktlogsink__getSettings(ktlogsink_settings_s* out);
// Applies the page's choices under the sink lock, once the lines logged before are written: console
// (0, KTLOGSINK_STDOUT or KTLOGSINK_STDERR), file output on (opens the log path for appending when
// no file is open) or off (closes it), and the compress and upload flags. 0; -5 (ZR_EBADSTATE) not
// running; -9 (ZR_EBUSY) lock not had (nothing changed); -3 (ZR_ENOENT) file output asked for
// without a log path, or the file could not be opened (the other settings are applied).
int ktlogsink__applySettings(int console, bool toFile, bool compress, bool upload);

// Test hook: replaces the tick clock (rotation) and the wall clock (line time) by the given
// functions; null restores the real clock. Not for production callers.
void ktlogsink__TEST_setClock(int64_t (*ticksMs)(), int64_t (*wallMs)());
// Test hook: while held, the writer writes nothing (as a writer stuck on a slow disk); the last
// close still writes everything. Not for production callers.
void ktlogsink__TEST_holdWriter(bool hold);
