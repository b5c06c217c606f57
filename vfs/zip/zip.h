// zip: the zip archive library: builds archives over any writer through an archive I/O table
//   and reads the directory of existing archives.
// Threads: an archive and its sources belong to one thread at a time; nothing here locks.
// Ownership: zip_open / zip_open_zipio hand out an archive that zip_close (success) or
//   zip_discard frees. A source handed to zip_file_add / zip_file_replace / zip_dir_add belongs to
//   the archive once the call succeeds; after a failed call the caller still frees it (zip_dir_add
//   frees it itself). The caller's I/O table must outlive the archive.
// Errors: each archive keeps its last error as one of the ZIP_ER_ codes below (0 to 27) plus a
//   system error (errno, or a zlib code for ZIP_ER_ZLIB); zip_error_get reads it.
// Why 64-bit positions and Zip64: an archive streamed into an HTTP response passes 4 GiB in
//   ordinary use; offsets and sizes are never cut to 32 bits, and Zip64 records appear when needed.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>

struct stat;

typedef uint32_t zip_flags_t;

// Error codes, with zip_error_to_str's texts.
enum {
    ZIP_ER_OK = 0,            // "No error"
    ZIP_ER_MULTIDISK = 1,     // "Multi-disk zip archives not supported"
    ZIP_ER_RENAME = 2,        // "Renaming temporary file failed"
    ZIP_ER_CLOSE = 3,         // "Closing zip archive failed"
    ZIP_ER_SEEK = 4,          // "Seek error"
    ZIP_ER_READ = 5,          // "Read error"
    ZIP_ER_WRITE = 6,         // "Write error"
    ZIP_ER_CRC = 7,           // "CRC error"
    ZIP_ER_ZIPCLOSED = 8,     // "Containing zip archive was closed"
    ZIP_ER_NOENT = 9,         // "No such file"
    ZIP_ER_EXISTS = 10,       // "File already exists"
    ZIP_ER_OPEN = 11,         // "Can't open file"
    ZIP_ER_TMPOPEN = 12,      // "Failure to create temporary file"
    ZIP_ER_ZLIB = 13,         // "Zlib error"
    ZIP_ER_MEMORY = 14,       // "Malloc failure"
    ZIP_ER_CHANGED = 15,      // "Entry has been changed"
    ZIP_ER_COMPNOTSUPP = 16,  // "Compression method not supported"
    ZIP_ER_EOF = 17,          // "Premature EOF"
    ZIP_ER_INVAL = 18,        // "Invalid argument"
    ZIP_ER_NOZIP = 19,        // "Not a zip archive"
    ZIP_ER_INTERNAL = 20,     // "Internal error"
    ZIP_ER_INCONS = 21,       // "Zip archive inconsistent"
    ZIP_ER_REMOVE = 22,       // "Can't remove file"
    ZIP_ER_DELETED = 23,      // "Entry has been deleted"
    ZIP_ER_ENCRNOTSUPP = 24,  // "Encryption method not supported"
    ZIP_ER_RDONLY = 25,       // "Read-only archive"
    ZIP_ER_NOPASSWD = 26,     // "No password provided"
    ZIP_ER_WRONGPASSWD = 27,  // "Wrong password provided"
};

// Kinds of system error that go with a code (zip_error_get_sys_type).
enum { ZIP_ET_NONE = 0, ZIP_ET_SYS = 1, ZIP_ET_ZLIB = 2 };

// zip_open flags.
enum { ZIP_CREATE = 1, ZIP_EXCL = 2, ZIP_CHECKCONS = 4, ZIP_TRUNCATE = 8 };

// Flags of the entry calls.
enum : zip_flags_t {
    ZIP_FL_NOCASE = 1,          // zip_name_locate: ignore case
    ZIP_FL_NODIR = 2,           // zip_name_locate: compare the last component only
    ZIP_FL_UNCHANGED = 8,       // the entry as read from the archive
    ZIP_FL_ENC_GUESS = 0,       // guess a name's encoding
    ZIP_FL_ENC_RAW = 64,        // names as stored, unconverted
    ZIP_FL_ENC_STRICT = 128,    // stored names are CP437 unless flagged UTF-8
    ZIP_FL_LOCAL = 256,         // (directory records) the local header form
    ZIP_FL_CENTRAL = 512,       // (directory records) the central directory form
    ZIP_FL_FORCE_ZIP64 = 1024,  // (directory records) a Zip64 extra field even when not needed
    ZIP_FL_ENC_UTF_8 = 2048,    // the name is UTF-8 (and is flagged so in the archive)
    ZIP_FL_ENC_CP437 = 4096,    // the name is CP437
    ZIP_FL_OVERWRITE = 8192,    // zip_file_add: replace an entry of the same name
};

// Archive flags (zip_get_archive_flag).
enum { ZIP_AFL_TORRENT = 1, ZIP_AFL_RDONLY = 2 };

// Compression and encryption methods.
enum {
    ZIP_CM_DEFAULT = -1,  // deflate, unless the entry is empty
    ZIP_CM_STORE = 0,
    ZIP_CM_DEFLATE = 8,
};
enum { ZIP_EM_NONE = 0, ZIP_EM_TRAD_PKWARE = 1, ZIP_EM_UNKNOWN = 0xffff };

// Validity bits of zip_stat.
enum : uint64_t {
    ZIP_STAT_NAME = 0x0001,
    ZIP_STAT_INDEX = 0x0002,
    ZIP_STAT_SIZE = 0x0004,
    ZIP_STAT_COMP_SIZE = 0x0008,
    ZIP_STAT_MTIME = 0x0010,
    ZIP_STAT_CRC = 0x0020,
    ZIP_STAT_COMP_METHOD = 0x0040,
    ZIP_STAT_ENCRYPTION_METHOD = 0x0080,
    ZIP_STAT_FLAGS = 0x0100,
};

struct zip_stat {
    uint64_t valid;    // ZIP_STAT_ bits of the fields that hold a value
    const char* name;  // borrowed from the archive
    uint64_t index;
    uint64_t size;  // uncompressed
    uint64_t comp_size;
    time_t mtime;
    uint32_t crc;  // CRC-32 of the uncompressed data
    uint16_t comp_method;
    uint16_t encryption_method;
    uint32_t flags;
};

// Commands a function source answers (zip_source_function).
enum zip_source_cmd {
    ZIP_SOURCE_OPEN = 0,   // prepare to read: 0, or -1
    ZIP_SOURCE_READ = 1,   // fill data (len bytes of room): bytes placed, 0 at the end, or -1
    ZIP_SOURCE_CLOSE = 2,  // reading is done: 0
    ZIP_SOURCE_STAT = 3,   // data is a zip_stat already cleared by zip_stat_init: fill what is
                           // known; sizeof(zip_stat), or -1
    ZIP_SOURCE_ERROR = 4,  // data is int[2]: library code and system error; 2 * sizeof(int)
    ZIP_SOURCE_FREE = 5,   // the source goes away: release the state; 0
};
typedef int64_t (*zip_source_callback)(void* state, void* data, uint64_t len,
                                       enum zip_source_cmd cmd);

struct zip;
struct zip_source;
typedef struct zip zip_t;
typedef struct zip_source zip_source_t;

// The archive I/O table: nine operations and the caller's state. Each operation gets the table
// itself last (first for seek, tell, stat, clearError, error, close) and finds its state through
// `user`. Positions are 64-bit. Whence: 0 from the start, 1 from the current position, 2 from the
// end. The library writes header fields byte by byte through putByte, so it must be cheap.
struct zipio_s {
    int (*putByte)(int byte, zipio_s* io);                                      // byte, or -1
    size_t (*write)(const void* data, size_t size, size_t count, zipio_s* io);  // items written
    int (*seek)(zipio_s* io, int64_t offset, int whence);                       // 0, or -1
    int64_t (*tell)(zipio_s* io);                                               // position, or -1
    size_t (*read)(void* buffer, size_t size, size_t count, zipio_s* io);       // items read
    int (*stat)(zipio_s* io, struct stat* out);                                 // 0, or -1
    void (*clearError)(zipio_s* io);                                            // forget an error
    int (*error)(zipio_s* io);                                                  // non-zero: error
    int (*close)(zipio_s* io);                                                  // 0, or -1
    void* user;
};

// Fills `io` with the standard I/O implementation over `file` (the user pointer): each operation
// forwards to the matching stdio call (fputc, fwrite, fseeko, ftello, fread, fstat, clearerr,
// ferror, fclose). 0, or -1 for a null table or file.
int zipio__fillStdio(zipio_s* io, FILE* file);

extern "C" {

// Opens the archive at `path`. Missing: ZIP_CREATE makes it at once ("w+") and gives an empty
// archive, else error 11. Existing: ZIP_EXCL refuses with 10; otherwise the file is opened for
// reading, its central directory read (ZIP_CHECKCONS also checks every entry against its local
// header), or with ZIP_TRUNCATE the archive starts empty. An archive read from an existing file
// is read-only (ZIP_AFL_RDONLY): changes answer 25 and zip_close writes nothing. Null and *error
// set on failure (18 for negative flags, 19 not a zip archive, 21 inconsistent, 1 multi-disk).
zip_t* zip_open(const char* path, int flags, int* error);
// A new, empty archive written through `table` (nothing is read). Null and *error = 14 (or 18
// for a null table) on failure.
zip_t* zip_open_zipio(zipio_s* table, int flags, int* error);
// Writes the archive and frees it. streaming 0: entries are deflated (empty ones stored); each
// local header is rewritten by seeking back, or, when the output cannot seek, carries general
// purpose bit 3 and a data descriptor follows the data. streaming 1: never seeks, compresses
// nothing; each source's stat must give the size (else 20), and the number of bytes copied must
// match it (else 21). A stat with the CRC puts CRC and size into the local header; without it the
// entry carries general purpose bit 3 and the CRC taken during the copy goes into a data
// descriptor after the data, so that the source is read once. On failure: -1, the I/O table is
// closed, the error stays readable and the caller frees the archive with zip_discard (a second
// zip_close answers -1 with 8). Success: 0 (a failing close operation is 3, -1). Null: -1.
int zip_close(zip_t* archive, int streaming);
// Frees the archive without writing; closes its I/O unless zip_close already did. Null: no-op.
void zip_discard(zip_t* archive);

// Adds an entry; the index, or -1 (18 without a name or source, an empty, absolute or ".."
// name, or a name that is not valid UTF-8 under ZIP_FL_ENC_UTF_8; 10 for a name in use without
// ZIP_FL_OVERWRITE; 25 read-only).
int64_t zip_file_add(zip_t* archive, const char* name, zip_source_t* source, zip_flags_t flags);
// Gives entry `index` new data. 0, or -1 (18 bad index or null source, 25 read-only).
int zip_file_replace(zip_t* archive, uint64_t index, zip_source_t* source, zip_flags_t flags);
// Adds a directory entry (a "/" is appended when missing); without a source an empty buffer
// source is used. The index, or -1 (as zip_file_add); the source is freed when the add fails.
int64_t zip_dir_add(zip_t* archive, const char* name, zip_flags_t flags, zip_source_t* source);

// Sources. Null on failure (the archive's error: 14, or 18 for bad arguments).
zip_source_t* zip_source_function(zip_t* archive, zip_source_callback callback, void* state);
// Data is borrowed until the source is freed; free_data non-zero hands it to free() then.
// The stat gives size, time of creation, CRC and method 0.
zip_source_t* zip_source_buffer(zip_t* archive, const void* data, uint64_t length, int free_data);
// Reads the stdio file behind `table` (a table filled by zipio__fillStdio) from `start`, `length`
// bytes or to the end (-1); the table is closed when the source is freed. The stat gives size
// and modification time.
zip_source_t* zip_source_filep(zip_t* archive, zipio_s* table, uint64_t start, int64_t length);
// Closes an open source, lets it release its state and frees it. Null: no-op.
void zip_source_free(zip_source_t* source);

// Clears a stat record: valid 0, name null, index -1, sizes 0, time -1, CRC 0, method stored.
void zip_stat_init(zip_stat* stat);
// Stat of entry `index` (its source's stat for a new entry). 0, or -1 (18 bad index, 15 the
// source's stat failed).
int zip_stat_index(zip_t* archive, uint64_t index, zip_flags_t flags, zip_stat* stat);
// Name of entry `index`, converted to UTF-8 unless ZIP_FL_ENC_RAW; borrowed until the archive is
// freed. Null (18) for a bad index.
const char* zip_get_name(zip_t* archive, uint64_t index, zip_flags_t flags);
// Index of the entry named `name`, or -1 (9 when absent, 18 without a name).
int64_t zip_name_locate(zip_t* archive, const char* name, zip_flags_t flags);
// 1 when the ZIP_AFL_ flag is set, 0 when not, -1 for a null archive.
int zip_get_archive_flag(zip_t* archive, unsigned int flag, zip_flags_t flags);
// Sets the archive comment (valid UTF-8, or ASCII). 0, or -1 (18, 25 read-only).
int zip_set_archive_comment(zip_t* archive, const char* comment, uint16_t length);
// Remembers a folder for temporary files; this library writes none. 0, or -1.
int zip_archive_set_tempdir(zip_t* archive, const char* directory);

// The archive's last error; either pointer may be null.
void zip_error_get(zip_t* archive, int* zipError, int* systemError);
// ZIP_ET_SYS for codes 2 to 6, 11, 12 and 22; ZIP_ET_ZLIB for 13; else ZIP_ET_NONE.
int zip_error_get_sys_type(int zipError);
// Writes "text", or "text: system text" for codes with a system error kind, or
// "Unknown error N"; answers what snprintf answers.
int zip_error_to_str(char* buffer, uint64_t length, int zipError, int systemError);
// The text of the archive's last error, valid until the next call on the archive.
const char* zip_strerror(zip_t* archive);

}  // extern "C"
