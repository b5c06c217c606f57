// ktvfs_fsdbsearch: searches and filtered listings of a catalogue: criteria trees turned into an
//   SQL statement over vfs_files with bound parameters, rows filtered again in memory where a
//   criterion has no column, sorted in SQL or in memory, capped, and handed out through a
//   windowed iterator of catalogue records; a search scoped to a folder walks the folder on disk.
// Threads: any thread; a search holds one pooled connection while it reads its rows, and loads
//   records on the calling thread (also later, in getNext, with lazy loading). An iterator is
//   used by one thread at a time.
// Ownership: out iterators come with one reference (dnref to release); each holds one on its
//   catalogue. Records handed out by getNext carry a new reference. Trees given to the tree
//   forms are borrowed for the call.
// Errors: 0 on success; -6 (ZR_EINVAL) criteria that do not parse, an unknown key, an operator a
//   key cannot take, a number that does not parse, a WHERE text past 2048 bytes, a start folder
//   that is no catalogue folder; -10 (ZR_ENOCONN) no pooled connection; -1 (ZR_EUNSPEC) a statement
//   that fails (logged "SQLERR:"); -15 (ZR_EFAULT) a failed disk walk; -16 (ZR_EUNSUPP) an
//   emptiness test scoped to a folder.
// Why one evaluator for SQL and memory: a criterion means the same whichever side answers it, so
//   the in-memory filter follows SQLite's own rules (LIKE folds ASCII case only, NULL matches
//   nothing, REAL columns compare as numbers) and the SQL escapes LIKE's wildcards.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "catalogue/ktsearchcrit.h"
#include "core/ktiter.h"
#include "runtime/ktfile.h"

class KTVFSFSDB;
class IKTMetadataFile;
struct KTVFSContext;

// Search flags of the caller.
enum : unsigned {
    KTVFSFSDB_SEARCH_HIDE_DOT = 0x1,       // leave out objects whose name begins with "."
    KTVFSFSDB_SEARCH_SQL_LIMIT = 0x1000,   // apply the window's count in SQL
    KTVFSFSDB_SEARCH_COUNT_ONLY = 0x2000,  // count only: the total, no items
    KTVFSFSDB_SEARCH_SQL_OFFSET = 0x4000,  // apply the window's offset in SQL
};

enum {
    KTVFSFSDB_SEARCH_MAX_ROWS = 16384,  // rows read (or entries walked) before a search stops
    KTVFSFSDB_SEARCH_WHERE_MAX = 2048,  // bytes of the WHERE text
    KTVFSFSDB_SEARCH_WALK_DEPTH = 256,  // folder levels a disk search enters
};

// Settings of every catalogue's search, filled by the composition root (re-applied when they
// change).
struct KTVFSFSDBSearchSettings {
    // "search.lazyload": records are loaded when the iterator hands them out, not while the
    // rows are read.
    bool lazyLoad = false;
    // The signed-in user's id as 32 hexadecimal digits (from the cache of the user's cloud
    // services); a criterion "ownerid" equal to it also matches objects without an owner. Empty:
    // nobody is signed in.
    std::string signedInUserId;
};
void KTVFSFSDBSearch__applySettings(const KTVFSFSDBSearchSettings& settings);

// The result of a search (IKTObj, IKTIter, IKTWindowedIterator). getNext hands out records as
// IKTMetadataFile (KTTYPE_ANY, written back) or the face asked for (a refusal is answered), and
// skips records that cannot be loaded (their file is gone); -7 (ZR_ERANGE) at the end of the
// window. The count value is the number handed out; the total value is, by mode: counting (the
// number of results, known since every row was read), final (a count-only search, or setTotal),
// or absent (the SQL applied the window, or the row cap was hit): getTotalCountArgument then
// answers -3 (ZR_ENOENT). Both values answer text only (KTTYPE_STRING or KTTYPE_ANY; else
// -6 (ZR_EINVAL)).
class KTVFSFSDBAdvSearchIterator;
// Sets the total to a number (final mode); a negative number makes it absent. 0; -6 (ZR_EINVAL) for
// null.
int KTVFSFSDBAdvSearchIterator__setTotal(IKTIter* iter, int64_t total);

// A result list filled by its caller (the disk listing of a folder), handed out like a search's.
// The list is an IKTWindowedIterator that hands out nothing until it is finished. 0; -19
// (ZR_ENOMEM).
int KTVFSFSDBAdvSearchIterator__newList(KTVFSFSDB* db, const char* sort, IKTIter** out);
// Adds the object at relPath below the base folder (its record made by path, its row made when
// missing; a marker of the music index adds the object it names). 1 taken, 0 not (the object is
// gone), -10 (ZR_ENOCONN), -6 (ZR_EINVAL) not a list or already finished.
int KTVFSFSDBAdvSearchIterator__addPath(IKTIter* list, const char* relPath);
// addPath for each of relPaths in order, up to the first not taken; the rows of the objects the
// catalogue knows are read together. The number taken before it; -10 (ZR_ENOCONN), -6
// (ZR_EINVAL) not a list or already finished, -1 (ZR_EUNSPEC) the rows could not be read.
int KTVFSFSDBAdvSearchIterator__addPaths(IKTIter* list, std::span<const std::string> relPaths);
// What an unfinished list has cost so far: records made, and bytes of its own memory. 0;
// -6 (ZR_EINVAL).
int KTVFSFSDBAdvSearchIterator__listStats(IKTIter* list, unsigned* instances, size_t* bytes);
// The order of a finished list: for each item as handed out, the number of the addPath call that
// added it (0 the first). 0; -6 (ZR_EINVAL) not a list.
int KTVFSFSDBAdvSearchIterator__listOrder(IKTIter* list, std::vector<unsigned>* out);
// Sorts by the list's sort keys (equal keys keep the order of adding) and opens the window
// (offset, count; count 0 or below: all). total: the final total, or below 0: none.
int KTVFSFSDBAdvSearchIterator__finishList(IKTIter* list, int offset, int count, int64_t total);

// The order a list sorted by `sort` (newList) gives the entries at relPaths (below the base
// folder, in the order they would be added), read from the entries' rows alone in one statement
// (their ids bound), with no record made and no status taken. 1 with *order the entries'
// numbers in list order; 0 with *order empty when the rows alone cannot give it: a key with no
// column or one that making a record may rewrite (dbmtime), an entry without a row (its record
// makes it), a marker of the music index, a derived resource, two entries of one id. -10
// (ZR_ENOCONN), -1 (ZR_EUNSPEC) the rows could not be read, -6 (ZR_EINVAL) null db or order.
// Why: a sorted listing needs every entry's keys but only the window's records.
int KTVFSFSDB__listOrderFromRows(KTVFSFSDB* db, const char* sort,
                                 const std::vector<std::string>& relPaths,
                                 std::vector<unsigned>* order);

// Searches the whole catalogue, or with ctx->folder set to a folder other than the root, the
// folder's tree on disk (depth 256; dot folders are not entered with KTVFSFSDB_SEARCH_HIDE_DOT,
// the catalogue's own ".xjdata" never). sort: keys separated by ",", each optionally after "+"
// or "-". The window (offset, count; count 0 or below: all) applies in SQL with the flags
// above when nothing must be filtered in memory, else in memory.
int KTVFSFSDB__advSearchFiles(KTVFSFSDB* db, KTVFSContext* ctx, const char* criteria,
                              const char* sort, int offset, int count, unsigned flags,
                              IKTIter** out);
// Lists the children of a folder (null: the base folder "0") that also meet the criteria (null
// or empty: all); the folder condition is joined to the parsed criteria as a tree, so no
// criteria text can reach outside the folder.
int KTVFSFSDB__advSearchChildren(KTVFSFSDB* db, IKTMetadataFile* folder, const char* criteria,
                                 const char* sort, int offset, int count, unsigned flags,
                                 IKTIter** out);
// 1 when nothing meets the criteria, 0 when something does, else a negative error. Only the
// SQL conditions decide (parts that need the in-memory filter are not tested); a start folder
// in ctx gives -16 (ZR_EUNSUPP).
int KTVFSFSDB__advSearchFilesIsEmpty(KTVFSFSDB* db, KTVFSContext* ctx, const char* criteria);

// The same over trees built in code (null: no criteria), for the catalogue's own searches
// (date folders, origins), whose values must never be formatted into criteria text.
int KTVFSFSDB__advSearchTree(KTVFSFSDB* db, IKTMetadataFile* startFolder, const KTSearchNode* tree,
                             const char* sort, int offset, int count, unsigned flags,
                             IKTIter** out);
int KTVFSFSDB__advSearchTreeIsEmpty(KTVFSFSDB* db, const KTSearchNode* tree);

// Listed entries (paths relative to the catalogue's base, names joined by "/") come in runs that
// share their folder: what each entry would make again from its folder is made once per run.
// Used by one thread at a time.

// The id of an entry's folder: null when the path has no plain folder part (an entry of the
// base) or the folder's id cannot be made. Hashing the entry's own name onto it gives the id of
// the whole path, since an id chains one hash per component.
class KTVFSFSDBFolderIds {
  public:
    explicit KTVFSFSDBFolderIds(unsigned flags) : flags_(flags) {}
    const char* of(const std::string& rel);

  private:
    unsigned flags_;
    bool known_ = false;
    std::string folder_;
    std::string folderId_;
};

// The status of entries through their folder, kept open while the entries share it: a status by
// full path would look every component of the path up again for each entry.
class KTVFSFSDBFolderStats {
  public:
    explicit KTVFSFSDBFolderStats(const char* base) : base_(base) {}
    ~KTVFSFSDBFolderStats() { closeFolder(); }
    KTVFSFSDBFolderStats(const KTVFSFSDBFolderStats&) = delete;
    KTVFSFSDBFolderStats& operator=(const KTVFSFSDBFolderStats&) = delete;
    // The status of `rel` in *out, or null when it cannot be had here (gone, a link to nothing,
    // an empty, "." or ".." name, a folder that does not open).
    const KTFile_stat_s* of(const std::string& rel, KTFile_stat_s* out);

  private:
    void closeFolder();
    std::string base_;
    std::string folder_;
    bool opened_ = false;
    int fd_ = -1;
};
