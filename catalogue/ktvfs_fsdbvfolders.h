// ktvfs_fsdbvfolders: what a catalogue record keeps beside its own row: the photo and video date
//   folders, the music index (folders under ".xjdata" holding empty "XXJID-<id>" markers), the
//   child counts of folders, and the children listing of any record (a folder walked on disk or
//   searched in the database, a virtual object searched by its criteria). The functions are
//   methods of KTVFSFSDBMetadata (declared with the record); this header holds their constants.
// Threads: each call runs on the calling thread with the record it was called on. Index and date
//   folders are shared without locks: two threads filing into one folder may both make it (the
//   second finds it) and both build its record (the second finds the row).
// Ownership: listings hand out an iterator with one reference; its records carry a new reference
//   each. Folder records built here are released before the call returns.
// Errors: 0 on success; -16 (ZR_EUNSUPP) listing a file or sub-stream; 600
//   (KTFAULT_INVALID_ARGUMENT) a date folder whose name is not "year-month" (the file API's fault
//   number); -6 (ZR_EINVAL) a filter that does not parse or a music value that leaves no folder
//   name; else the search's, walk's or disk's error.
// Why date folders are bounded in local time: their names are local months, so a member is chosen
//   by the same local month it was filed under; a UTC month would leave pictures near a month edge
//   in a folder that never lists them.
// Why a filter can never leave the listed object: the scope of a listing (parent id, date range,
//   origin) is a tree built in code and joined to the separately parsed filter with "and".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/ktfault.h"

class KTVFSFSDB;

// Types (f_type) of the catalogue's virtual objects, beside 0 to 3 and 102 of the record.
enum {
    KTVFSFSDB_TYPE_SUBSTREAM = 2,
    KTVFSFSDB_TYPE_ALBUM = 10,       // ".xjdata/malbum/<album>", ".xjdata/martist/<artist>/<album>"
                                     // or ".xjdata/malbumuid/<unique album id>/<album>"
    KTVFSFSDB_TYPE_ARTIST = 11,      // ".xjdata/martist/<artist>"
    KTVFSFSDB_TYPE_GENRE = 12,       // ".xjdata/mgenre/<genre>"
    KTVFSFSDB_TYPE_PHOTO_DATE = 20,  // ".xjdata/pdate/<year>-<month>"
    KTVFSFSDB_TYPE_FACE = 22,        // a random id; links (type 3) to pictures
    KTVFSFSDB_TYPE_VIDEO_DATE = 30,  // ".xjdata/vdate/<year>-<month>"
};

// Flags of iterateChildren; other bits go on to the search (ktvfs_fsdbsearch.h), where 0x2000
// counts only: a listing from the database with it gives no records, only its total.
enum : unsigned {
    KTVFSFSDB_LIST_HIDE_DOT = 0x1,     // leave out names that begin with "."
    KTVFSFSDB_LIST_FROM_DB = 0x2000,   // list a folder from the database, not the disk
    KTVFSFSDB_LIST_NO_EVENT = 0x8000,  // post no "listed" event
};

enum {
    // The disk listing looks at no more entries than this; an unsorted window stops counting
    // this many entries past its end and then reports no total (unless its folder has been
    // unchanged for a second: the whole listing is then kept, and counted).
    KTVFSFSDB_LIST_MAX_SORT = 16384,
    KTVFSFSDB_LIST_COUNT_PAST = 1000,
    // Disk listings kept for the next page of the same folder.
    KTVFSFSDB_LIST_CACHED = 8,
    KTVFSFSDB_FAULT_BAD_DATE_FOLDER = KTFAULT_INVALID_ARGUMENT,
    KTVFSFSDB_INDEX_NAME_SIZE = 1024,  // bytes of a music value's folder name, with its NUL
};

// Folder names of a music value (KTVFSFSDBMetadata::sanitizeIndexName): leading blanks and tabs
// go; "/" becomes "-"; bytes 1 to 31 and the characters " * : < > ? \ ^ | become "_"; trailing
// blanks and tabs go; a final "." becomes "_" (so no name is "." or ".."). UTF-8 passes as it is.

// How many disk listings are kept now (at most KTVFSFSDB_LIST_CACHED).
size_t KTVFSFSDB__cachedListings();

// Date-folder counts are kept by steps, in the transaction of the row's own change: a row is a
// member of the month folder of its content time (local month, as the folder's name) when it is
// a file (type 0) with a content time, a MIME type beginning "image" (photo months) or "video"
// (video months) in any case, and a name that does not begin with "." -- the rows the folder's
// search counts. Creates, deletes, moves and changes of content time or type move one member
// from the folder it was counted in to the one it now belongs to; a month folder whose row is
// made is counted once in full (it may have members already). The recount stays for repair.
// Why: a recount of the month at every filing reads all its members, so n photos of one month
// cost n * n / 2 rows read.

// The folder (path below the base folder) whose count holds a row of these values; "" for none.
std::string KTVFSFSDB__dateMember(int type, const char* mime, const char* name, bool hasTime,
                                  int64_t msContentTime);
// The same for the row `id` as it is stored now, read on this thread's connection; "" without a
// row or when it cannot be read.
std::string KTVFSFSDB__storedDateMember(KTVFSFSDB* db, const char* id);
// One member less in the count of folder `from`, one more in `to` ("" for none; nothing when
// both are the same), on this thread's connection (so inside its open transaction). A folder
// without a row is passed by: its count is made when it is filed. 0, or ZR_EUNSPEC when a
// statement failed.
int KTVFSFSDB__moveDateMember(KTVFSFSDB* db, const std::string& from, const std::string& to);

// The month folders made in one batch of records written in one transaction. While a holder
// lives on a thread, a month folder of that catalogue made on that thread is noted instead of
// being counted at once; flush (and the holder's end) counts each noted folder once, just before
// the batch's COMMIT, when all its members of the batch are in.
// Threads: the holder belongs to the thread that made it. A second holder on a thread that has
// one (any catalogue) notes nothing of its own: the outer one keeps noting.
// Requires: `db` outlives the holder.
class KTVFSFSDBRecountBatch {
  public:
    explicit KTVFSFSDBRecountBatch(KTVFSFSDB* db);
    ~KTVFSFSDBRecountBatch();
    KTVFSFSDBRecountBatch(const KTVFSFSDBRecountBatch&) = delete;
    KTVFSFSDBRecountBatch& operator=(const KTVFSFSDBRecountBatch&) = delete;
    // Recounts the folders noted since the last flush, on this thread's connection (so inside
    // its open transaction). 0, or the first failed recount's code (the others still run).
    int flush();

  private:
    KTVFSFSDB* db_;
    bool owner_;
};
