// zipint: the zip library's own structures and helpers, shared by its .cpp files only.
// Threads: as zip.h: one thread per archive at a time.
// Ownership: an archive owns its entries, their directory records and the sources handed to it.
// Errors: helpers answer false / -1 after storing the ZIP_ER_ code in the zip_error_s they get.
// Why std containers inside a C interface: names, extra fields and entry lists grow freely, and
//   every public entry point catches allocation failure and turns it into ZIP_ER_MEMORY.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "vfs/zip/zip.h"

inline constexpr const char* kZipTag = "ZIP";

// Record signatures and sizes.
inline constexpr uint32_t kLocalMagic = 0x04034b50;
inline constexpr uint32_t kCentralMagic = 0x02014b50;
inline constexpr uint32_t kEocdMagic = 0x06054b50;
inline constexpr uint32_t kEocd64Magic = 0x06064b50;
inline constexpr uint32_t kEocd64LocMagic = 0x07064b50;
inline constexpr uint32_t kDescriptorMagic = 0x08074b50;
inline constexpr size_t kLocalSize = 30;
inline constexpr size_t kCentralSize = 46;
inline constexpr size_t kEocdSize = 22;
inline constexpr size_t kEocd64Size = 56;
inline constexpr size_t kEocd64LocSize = 20;
inline constexpr uint16_t kExtraZip64 = 0x0001;
inline constexpr uint16_t kExtraUtf8Name = 0x7075;
inline constexpr uint16_t kFlagEncrypted = 0x0001;
inline constexpr uint16_t kFlagDataDescriptor = 0x0008;
inline constexpr uint16_t kFlagStrongEncryption = 0x0040;
inline constexpr uint16_t kFlagUtf8 = 0x0800;
inline constexpr uint64_t kMax32 = 0xffffffffu;
inline constexpr uint64_t kMax16 = 0xffffu;
// Deflate can grow incompressible data slightly; above this size a deflated entry may pass
// 4 GiB and so gets a Zip64 field up front.
inline constexpr uint64_t kMaxDeflateSize32 = 0xFFEC0183u;
// Replaced entries keep the method the archive chooses, like new ones.
inline constexpr int kCmReplacedDefault = -2;

struct zip_error_s {
    int zipErr = 0;
    int sysErr = 0;
    std::string text;  // zip_strerror's buffer
};
void zipError__set(zip_error_s* error, int zipErr, int sysErr);

// Name and comment texts keep their stored bytes and what is known of their encoding.
enum ZipEncoding { kEncUnknown, kEncAscii, kEncUtf8Guessed, kEncUtf8Known, kEncCp437, kEncError };
struct ZipString {
    std::string raw;
    ZipEncoding encoding = kEncUnknown;
    std::string utf8;  // the CP437 text converted, once asked for
    bool converted = false;
};
// Guesses (and remembers) the encoding; with an expected encoding other than unknown, answers
// kEncError when the bytes do not fit it (ASCII always fits).
ZipEncoding zipString__guess(ZipString* s, ZipEncoding expected);
// The text as zip_get_name gives it under `flags`.
const char* zipString__get(ZipString* s, zip_flags_t flags);
// kEncUnknown, kEncUtf8Known or kEncCp437 from the ZIP_FL_ENC_ flags; kEncError for a mix.
ZipEncoding zipString__expected(zip_flags_t flags);

// One central directory record (or local header).
struct ZipDirent {
    uint16_t versionMadeBy = (3 << 8) | 63;  // Unix, APPNOTE 6.3
    uint16_t versionNeeded = 20;
    uint16_t bitflags = 0;
    int32_t compMethod = ZIP_CM_DEFAULT;
    time_t lastMod = 0;
    uint32_t crc = 0;
    uint64_t compSize = 0;
    uint64_t uncompSize = 0;
    ZipString name;
    ZipString comment;
    uint32_t diskNumber = 0;
    uint16_t intAttrib = 0;
    uint32_t extAttrib = 0;
    uint64_t offset = 0;
    std::string extra;  // as read (local or central form)
};

// Parses one record from `p` (`avail` bytes); `*used` gets its length. false and error 19 (no
// signature), 17 (truncated) or 21 (inconsistent) on failure.
bool zipDirent__read(const uint8_t* p, size_t avail, bool local, ZipDirent* de, size_t* used,
                     zip_error_s* error);

// DOS date and time (local time, 1980 to 2107) and back.
void zipTime__toDos(time_t t, uint16_t* dosTime, uint16_t* dosDate);
time_t zipTime__fromDos(uint16_t dosTime, uint16_t dosDate);

// Writes through an I/O table and remembers the first failure as error 6 (or 4 for tell).
// An output whose tell fails from the start (a pipe behind standard I/O) has its positions
// counted from 0 instead.
// While `holding`, records are kept back in `held` (and counted in positions) until the next bulk
// data goes out with them in one write (bytesAfterHeld) or flushHeld: a streamed entry's header
// and the previous entry's descriptor then travel with its first piece of data instead of as
// small writes of their own, which an output without a buffer (a socket) sends one by one.
struct ZipOut {
    zipio_s* io;
    zip_error_s* error;
    bool failed = false;
    bool counting = false;
    bool holding = false;
    uint64_t count = 0;
    std::string held{};
    void start();
    void fail(int code);
    void u8(uint8_t v);
    void u16(uint16_t v);
    void u32(uint32_t v);
    void u64(uint64_t v);
    void block(const void* data, size_t size);  // one item of `size` bytes (names, extras)
    void bytes(const void* data, size_t size);  // bulk data, size items of 1 byte
    // Bulk data at `data`, with at least `room` bytes free in front of it: the held bytes are
    // moved there and go out in the same write when they fit, else first on their own.
    void bytesAfterHeld(uint8_t* data, size_t size, size_t room);
    void flushHeld();
    int64_t tell();  // -1 (error 4) on failure
};

// What the writer knows when it writes a record.
struct ZipWriteForm {
    bool local = false;
    bool forceZip64 = false;  // local: a Zip64 field even when the sizes fit
    bool sizesAtEnd = false;  // local: bit 3; CRC and sizes follow in a descriptor
};
// Writes the record; logs the filename lines. 1 when a Zip64 field was written, 0 when not, -1
// on a write failure (out.failed).
int zipDirent__write(ZipOut* out, ZipDirent* de, const ZipWriteForm& form);
// Version needed to extract: 45 with Zip64, 20 for deflate or a folder, else 10.
uint16_t zipDirent__versionNeeded(const ZipDirent& de, bool zip64);

struct ZipEntry {
    std::unique_ptr<ZipDirent> orig;     // as read from the archive; null for a new entry
    std::unique_ptr<ZipDirent> changes;  // the record to write; null while unchanged
    zip_source* source = nullptr;        // new data, owned
};

struct zip {
    zipio_s* io = nullptr;  // the table in use (the caller's, or ownIo)
    zipio_s ownIo{};        // zip_open's standard I/O table
    bool ioOpen = false;    // the close operation has not run yet
    bool readOnly = false;
    std::string path;
    int openFlags = 0;
    unsigned int flags = 0;    // ZIP_AFL_
    unsigned int chFlags = 0;  // flags as read
    zip_error_s error;
    std::vector<ZipEntry> entries;
    // Names of a writable archive's entries (as zip_get_name gives them) to their indexes.
    std::unordered_map<std::string, size_t> nameIndex;
    ZipString commentOrig;
    std::unique_ptr<ZipString> commentChanged;
    std::string tempdir;
};

struct zip_source {
    zip_source_callback callback = nullptr;
    void* state = nullptr;
    bool isOpen = false;
    zip* archive = nullptr;  // borrowed: where errors of creation go
};

// Source calls. Each answers -1 after storing the source's error in `error`.
int zipSource__stat(zip_source* src, zip_stat* st, zip_error_s* error);
int zipSource__open(zip_source* src, zip_error_s* error);
int64_t zipSource__read(zip_source* src, void* data, uint64_t len, zip_error_s* error);
void zipSource__close(zip_source* src);
// The source's own error (ZIP_SOURCE_ERROR) copied into `error`.
void zipSource__errorInto(zip_source* src, zip_error_s* error);

// zlib's crc32 continued over `len` bytes (0 to start), the same answer, faster on processors
// with carry-less multiplication.
uint32_t zipCrc__update(uint32_t crc, const void* data, size_t len);

// A name's path form is safe to extract: not empty, not absolute, no ".." component.
bool zipName__isSafe(const std::string& name);
