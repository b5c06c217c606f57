// ktdht: canonical names of the personal cloud's objects ("FILE:[space][parent]name",
//   "NODE:id", ...), their parser, and the 27-character id a name hashes to (the catalogue's
//   file ids are made this way).
// Threads: every function is reentrant and keeps no state.
// Ownership: the caller owns every buffer and record.
// Errors: formatters and the hash answer -12 (ZR_ENOSPC) for a buffer too small (nothing is
//   written then); the parser -12 (ZR_ENOSPC) for a record too small and -6 (ZR_EINVAL) for a text
//   that is not a parseable canonical name. A null buffer or record asks for the size needed.
// Why the hash is a fixed alphabet: ids travel in URLs and file names, so SHA-1 is written in
//   Base64 with "_" and "-" for 62 and 63, never "+", "/" or (unpadded) "=".
#pragma once

#include <cstddef>
#include <cstdint>

// Kinds of canonical names; 0 is unknown.
enum {
    KTDHT_CNAME_UNKNOWN = 0,
    KTDHT_CNAME_FILE = 1,
    KTDHT_CNAME_PATH = 3,
    KTDHT_CNAME_SPACE = 4,
    KTDHT_CNAME_NODE = 5,
    KTDHT_CNAME_USER = 6,
    KTDHT_CNAME_NGROUP = 7,
    KTDHT_CNAME_NDISK = 8,
    KTDHT_CNAME_CHUNK = 9,
    KTDHT_CNAME_RULE = 10,
    KTDHT_CNAME_MAP = 11,
};

enum {
    KTDHT_HASH_BUFFER = 32,  // room hashCName asks for
    KTDHT_HASH_LENGTH = 27,  // characters of the unpadded id (28 padded)
};

// A parsed name. The fields of the kind follow the fixed part; each is NUL-terminated and cut
// at its limit. The record's size depends on the kind and the text (KTDHT__parseCName with a
// null record answers it); read the fields through the accessors below.
//   FILE: space hash (59 characters), parent hash (59, empty when absent), name (rest)
//   PATH: space hash (47), path (rest)
//   SPACE, USER, MAP: text (255)
//   NODE, NGROUP, NDISK, RULE: id (47)
struct KTDHT_cname_s {
    uint32_t kind;
    uint16_t reserved;
    uint16_t length;  // characters of the parsed text (cut at 65535)
    char fields[48];  // start of the kind's fields; the record may be larger
};

// Field accessors of a parsed record (pointers into it).
const char* KTDHT_cname__spaceHash(const KTDHT_cname_s* record);   // FILE, PATH
const char* KTDHT_cname__parentHash(const KTDHT_cname_s* record);  // FILE
const char* KTDHT_cname__name(const KTDHT_cname_s* record);        // FILE name, PATH path
const char* KTDHT_cname__text(const KTDHT_cname_s* record);        // the other kinds

// Formatters: with a null buffer the size needed; else the characters written, or -12 (ZR_ENOSPC)
// when size is below the size needed. Hashes may be null (FILE); other texts may not
// (-6 (ZR_EINVAL)).
int KTDHT__formatFileCName(char* buffer, size_t size, const char* spaceHash, const char* parentHash,
                           const char* name);
int KTDHT__formatPathCName(char* buffer, size_t size, const char* spaceHash, const char* path);
int KTDHT__formatUserCName(char* buffer, size_t size, const char* key);
int KTDHT__formatSpaceCName(char* buffer, size_t size, const char* name);
int KTDHT__formatNodeCName(char* buffer, size_t size, const char* id);
int KTDHT__formatGroupCName(char* buffer, size_t size, const char* id);
int KTDHT__formatDiskCName(char* buffer, size_t size, const char* id);
int KTDHT__formatRuleCName(char* buffer, size_t size, const char* id);
int KTDHT__formatMapCName(char* buffer, size_t size, const char* id);

// The kind of a text by its prefix (case-sensitive); 0 for 4 characters or fewer, or another
// prefix. length -1: up to the terminator.
int KTDHT__cnameKind(const char* text, ptrdiff_t length);

// Parses into the record; record null: the size it needs. -6 (ZR_EINVAL) for an unknown kind,
// "CHUNK:", and a FILE or PATH name whose bracketed part lacks its "]"; -12 (ZR_ENOSPC) for size
// below the need. Success answers 0 and logs the fields at level 20 under "KTDHT" (disks at level
// 8).
int KTDHT__parseCName(KTDHT_cname_s* record, size_t size, const char* text, ptrdiff_t length);

// Writing a parsed record back as text is not supported: always -4 (ZR_ENOTIMPL).
int KTDHT__serializeCName(char* buffer, size_t size, const KTDHT_cname_s* record);

// The id of a canonical name: SHA-1 of its bytes in Base64 with "_" and "-" for 62 and 63,
// 27 characters unpadded, else 28 ending in "=". Buffer null: 32. size below 32: -12 (ZR_ENOSPC).
// Else the buffer is cleared, the id written, and 32 answered (not the id's length).
int KTDHT__hashCName(const char* text, ptrdiff_t length, char* buffer, size_t size, int unpadded);

// Lower-cases A to Z in place (other bytes, those above 127 included, stay). The bytes seen.
int KTStr__toLowerInPlace(char* text, ptrdiff_t length);
