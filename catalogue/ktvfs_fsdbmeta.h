// ktvfs_fsdbmeta: the catalogue's object record and the file ids that name its objects.
// Threads: the id functions are pure and may run on any thread.
// Ownership: the caller owns every buffer; ids are plain ASCII text.
// Errors: 0 on success; -6 (ZR_EINVAL) a missing path or buffer; -12 (ZR_ENOSPC) a scratch
//   buffer too small for a canonical name (out is then empty).
// Why ids come from paths: the same path always yields the same id, so the catalogue can name
//   any path without a database lookup and a rebuilt catalogue gives every file its old id.
#pragma once

#include <cstddef>

enum {
    KTVFSFSDB_ID_SIZE = 48,        // callers hold an id in this many bytes
    KTVFSFSDB_CNAME_SIZE = 512,    // and a canonical name in this many
    KTVFSFSDB_ID_COLUMN_MAX = 32,  // the id columns hold at most this many characters
    KTVFSFSDB_PATH_ID_LENGTH = 27,
    KTVFSFSDB_RANDOM_ID_LENGTH = 22,
    KTVFSFSDB_COMPONENT_MAX = 383,  // a longer path component is hashed by its first 383 bytes
};

// Flag bit 0 of a catalogue: ids ignore the case of ASCII letters. New catalogues on a
// case-sensitive file system leave it clear; one created with it keeps it.
enum { KTVFSFSDB_FLAG_LOWERCASE_IDS = 1 };

// Prefixes of the ids of an object's derived resources, and of the marker names of the music
// index ("XXJID-" followed by an id names that object, not a file).
#define KTVFSFSDB_PREFIX_TN "XXJTN-"
#define KTVFSFSDB_PREFIX_PV "XXJPV-"
#define KTVFSFSDB_PREFIX_ST "XXJST-"
#define KTVFSFSDB_PREFIX_MARKER "XXJID-"

// The path id of `path` below the object whose id is `startId` (null: the base folder, "0"; at
// most 32 characters are taken). Each component c turns the current id p into the hashed id of
// the canonical name "FILE:[0][p]c"; runs of '/' and "." components are passed over, ".." is an
// ordinary name, components are cut to 383 bytes, and with KTVFSFSDB_FLAG_LOWERCASE_IDS ASCII
// letters are lower-cased first. A path without components gives the start id. out receives
// the id cut to outSize - 1 characters; scratch receives each canonical name in turn (512 bytes
// always suffice). 0; -6 for a null path or out; -12 for a scratch too small.
int KTVFSFSDBMetadata__getIDFromPath(const char* path, const char* startId, unsigned flags,
                                     char* out, size_t outSize, char* scratch, size_t scratchSize);

// "o." followed by the hashed id of the origin text's bytes, cut to size - 1 characters. 0; -6
// for a null origin or buffer.
int KTVFSFSDBMetadata__makeOriginID(const char* origin, char* buffer, size_t size);

// 22 characters of the id alphabet from 16 random bytes: the id of an object without a path.
// 0; -12 when size is below 23; -1 when the random source fails.
int KTVFSFSDBMetadata__makeRandomID(char* buffer, size_t size);

// Which derived resource an id names by its prefix: 1 thumbnail ("XXJTN-"), 2 preview
// ("XXJPV-"), 4 streamnail ("XXJST-"), 0 none (also for null).
int KTVFSFSDBMetadata__resourceKind(const char* id);
