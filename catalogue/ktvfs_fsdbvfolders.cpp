#include "catalogue/ktvfs_fsdbvfolders.h"

#include <sqlite3.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/ktsearchcrit.h"
#include "catalogue/ktvfs_fsdb.h"
#include "catalogue/ktvfs_fsdb_int.h"
#include "catalogue/ktvfs_fsdb_tasks.h"
#include "catalogue/ktvfs_fsdbmeta.h"
#include "catalogue/ktvfs_fsdbsearch.h"
#include "core/ktfilestream.h"
#include "core/ktstream.h"
#include "runtime/ktfile.h"
#include "runtime/zrcodec.h"
#include "runtime/zrerror.h"
#include "runtime/zrlog.h"
#include "runtime/zrthread.h"
#include "runtime/zrwin32.h"
#include "vfs/ktvfs_em.h"
#include "vfs/ktvfsdownloadifc.h"

namespace {

const char* const kTag = "FSDBMD";
// How long a sorted disk listing is reused at most, and how long its folder must have been
// unchanged for it to be kept at all.
constexpr int64_t kCachedListingMs = 5000;
constexpr int64_t kSettledNs = 1000000000;

const char* str(const KTVFSText& text) {
    return text.get() ? text.get() : "";
}

// A search tree that frees itself.
struct Tree {
    KTSearchNode* node = nullptr;
    ~Tree() { ktsp__freeTree(node); }
    // Joins `other` (taken) with "and"; a null side keeps the other.
    int andWith(KTSearchNode* other) {
        return ktsp__newLogical(node, KTSP_LOGICAL_AND, other, &node);
    }
    int andRelation(const char* key, int op, const char* value) {
        KTSearchNode* relation = nullptr;
        int rc = ktsp__newRelation(key, op, value, &relation);
        return rc < 0 ? rc : andWith(relation);
    }
};

// The total of a listing as a number; -1 when it has none.
int64_t listingTotal(IKTIter* iter) {
    KTRef<IKTWindowedIterator> window;
    if (window.query(iter, KTTYPE_IID_IKTWINDOWEDITERATOR) != 0) return -1;
    KTRef<IKTRPCArgumentValue> value;
    if (window->getTotalCountArgument(value.put()) != 0 || !value) return -1;
    unsigned tag = KTTYPE_ANY;
    void* text = nullptr;
    if (value->getRPCArgumentValue(&tag, &text) != 0 || !text) return -1;
    char* end = nullptr;
    long long n = strtoll(static_cast<const char*>(text), &end, 10);
    return end && *end == '\0' && end != text ? n : -1;
}

// The first instant of a local month, in ms; false when the system cannot place it. The zone's
// offset is the one in force at the result itself (it may differ from the day before when summer
// time starts or ends on the 1st), found by settling on it.
bool localMonthStart(int year, int month, int64_t* ms) {
    struct tm fields = {};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = 1;
    const int64_t asUtc = zrtime__timegmMs(&fields);
    if (asUtc == -1) {
        errno = EINVAL;
        return false;
    }
    int64_t guess = asUtc;
    for (int round = 0; round < 3; ++round) {
        struct tm local;
        int64_t seconds = guess >= 0 ? guess / 1000 : -((-guess + 999) / 1000);
        if (zrtime__localtime(seconds, &local) < 0) {
            errno = EINVAL;
            return false;
        }
        const int64_t next = asUtc - int64_t(local.tm_gmtoff) * 1000;
        if (next == guess) break;
        guess = next;
    }
    *ms = guess;
    return true;
}

// A path made by one of the index's patterns; the values are folder names (or the unique album
// id), so the result never holds more than the pattern's components.
std::string indexPath(const char* pattern, const char* a, const char* b = "") {
    char buffer[3 * KTVFSFSDB_INDEX_NAME_SIZE];
    int n = snprintf(buffer, sizeof buffer, pattern, a, b);
    return n < 0 || size_t(n) >= sizeof buffer ? std::string() : std::string(buffer);
}

// Creates an empty marker file (write, create; mode 0666) and closes it at once.
int touch(KTVFSFSDB* db, const std::string& relPath) {
    KTRef<IKTStream> stream;
    int rc =
        db->osOpenStream(stream.put(), relPath.c_str(), KTSTREAM_O_WRITE | KTSTREAM_O_CREATE, 0666);
    if (rc == 0 && stream) stream->close();
    zrlog__print(kTag, ZRLOG_VERBOSE3, "TOUCH '%s': %d\n", relPath.c_str(), rc);
    return rc;
}

// The record of a catalogue object below the base folder, or null (nothing there).
KTRef<KTVFSFSDBMetadata> lookupRecord(KTVFSFSDB* db, const char* relPath) {
    KTVFSContext ctx = {};
    ctx.path = relPath;
    int rc = db->lookupPath(&ctx, 0, nullptr, 0);
    KTRef<IKTMetadataFile> object(ctx.object);
    if (ctx.folder) ctx.folder->dnref();
    KTRef<KTVFSFSDBMetadata> record;
    if (rc == 0 && object) record.query(object.get(), KTVFSFSDB_CID_METADATA);
    return record;
}

// Whether the catalogue has a row for the object at `relPath`, read on this thread's connection.
// 1 when the row of the path is there, 0 when it is not, a negative code when the catalogue
// cannot tell.
int rowOfPathExists(KTVFSFSDB* db, const char* relPath) {
    static const char kHolder[] = "KTVFSFSDBMetadata::updateDateFolder";
    char id[KTVFSFSDB_ID_SIZE], scratch[KTVFSFSDB_CNAME_SIZE];
    KTVFSFSDBMetadata__getIDFromPath(relPath, nullptr, db->getFlags(), id, sizeof id, scratch,
                                     sizeof scratch);
    KTVFSFSDBConn conn(db, kHolder);
    KTVFSFSDBCachedStmt stmt;
    if (!conn || db->dbPrepareCached_(kHolder, conn.get(),
                                      "SELECT 1 FROM vfs_files WHERE f_fileid=?", &stmt) != 0)
        return ZR_EBUSY;
    sqlite3_bind_text(stmt.get(), 1, id, -1, SQLITE_TRANSIENT);
    const int step = sqlite3_step(stmt.get());
    if (step == SQLITE_ROW) return 1;
    return step == SQLITE_DONE ? 0 : ZR_EBUSY;
}

// One more (delta 1) or one fewer (-1) member in the count of the folder at `relPath`.
int changeDateCount(KTVFSFSDB* db, const std::string& relPath, int delta) {
    static const char kHolder[] = "KTVFSFSDB__moveDateMember";
    char id[KTVFSFSDB_ID_SIZE], scratch[KTVFSFSDB_CNAME_SIZE];
    KTVFSFSDBMetadata__getIDFromPath(relPath.c_str(), nullptr, db->getFlags(), id, sizeof id,
                                     scratch, sizeof scratch);
    const char* sql = delta > 0 ? "UPDATE vfs_files SET f_childcount=f_childcount+1, f_dbmtime=? "
                                  "WHERE f_fileid=? AND f_type IN (20, 30)"
                                : "UPDATE vfs_files SET f_childcount=f_childcount-1, f_dbmtime=? "
                                  "WHERE f_fileid=? AND f_type IN (20, 30)";
    KTVFSFSDBConn conn(db, kHolder);
    KTVFSFSDBCachedStmt stmt;
    int rc = ZR_EUNSPEC;
    if (conn && db->dbPrepareCached_(kHolder, conn.get(), sql, &stmt) == 0) {
        sqlite3_bind_int64(stmt.get(), 1, zrtime__getTimeMs());
        sqlite3_bind_text(stmt.get(), 2, id, -1, SQLITE_TRANSIENT);
        rc = db->dbStepStmt_(kHolder, stmt.get(), true, conn.get());
    }
    zrlog__print(kTag, ZRLOG_VERBOSE,
                 rc == 0 ? "DB-UPDATE: [%s] [%s]: %s\n" : "DB-UPDATE FAILED: [%s] [%s]: %s\n", id,
                 relPath.c_str(), sql);
    return rc == 0 ? 0 : ZR_EUNSPEC;
}

// The date folders this thread filed into under a KTVFSFSDBRecountBatch of `db`.
struct PendingRecounts {
    KTVFSFSDB* db = nullptr;
    std::set<std::string> folders;
};
thread_local PendingRecounts t_recounts;

// The disk listing's walk: counters are 32-bit and compared unsigned, so a count of "all" is the
// largest value.
struct WalkState {
    IKTIter* list;
    std::string base;  // the base folder as the walk spells it
    uint32_t seen = 0, kept = 0, total = 0;
    uint32_t offset = 0, count = 0;
    unsigned flags = 0;
    bool sorted = false;
    // Unsorted: every path is also kept (in `added`), so that the listing can serve the next
    // pages; counting then goes on past the window.
    bool keepAll = false;
    // Unsorted and unwindowed: the records are made after the walk, from the entries' rows read
    // a slice at a time, instead of a row read per entry.
    bool batch = false;
    bool uncounted = false;          // keepAll: a plain walk would have stopped counting here
    bool capped = false;             // the walk stopped at KTVFSFSDB_LIST_MAX_SORT
    std::vector<std::string> added;  // sorted, keepAll or batch: each path in walk order
};

// The entry's path below the base folder, or null when it is never listed.
const char* listedEntry(const WalkState& w, const char* path, const char* name) {
    // The catalogue's own data folder and a foreign system's private folder are never content.
    if (strncmp(name, ".xj", 3) == 0 || strncmp(name, ".HFS+ Private", 13) == 0) return nullptr;
    if ((w.flags & KTVFSFSDB_LIST_HIDE_DOT) && name[0] == '.') return nullptr;
    if (strncmp(path, w.base.c_str(), w.base.size()) != 0 || path[w.base.size()] != '/')
        return nullptr;
    return path + w.base.size() + 1;
}

// Counts one more entry met; false stops the listing at its cap.
bool seenEntry(WalkState* w) {
    if (++w->seen >= KTVFSFSDB_LIST_MAX_SORT) {
        zrlog__print(kTag, ZRLOG_INFO, "Stopping list -- Hit MAX_SORT!\n");
        w->capped = true;
        return false;
    }
    return true;
}

// Makes the records of an unsorted window and counts the entries around it, in walk order. The
// window's entries are made together, their rows read in one statement; one not taken (gone, a
// link to nothing) leaves its place to the next entry, as when each entry was made alone.
void walkWindow(WalkState* w, std::span<const std::string> entries) {
    size_t i = 0;
    while (i < entries.size()) {
        if (w->seen >= w->offset && w->kept < w->count) {
            const size_t wanted = std::min(size_t(w->count - w->kept), entries.size() - i);
            int taken = KTVFSFSDBAdvSearchIterator__addPaths(w->list, entries.subspan(i, wanted));
            size_t tried = std::min(wanted, size_t(taken) + 1);
            if (taken < 0) {
                // The rows could not be read together: this entry alone, as its record reads it.
                taken = KTVFSFSDBAdvSearchIterator__addPath(w->list, entries[i].c_str()) == 1;
                tried = 1;
            }
            w->kept += uint32_t(taken);
            w->total += uint32_t(taken);
            for (size_t k = i; k < i + tried; ++k) {
                zrlog__print(kTag, ZRLOG_VERBOSE, "   -- Adding [UNSORTED] (%s)\n",
                             entries[k].c_str());
                if (!seenEntry(w)) return;
            }
            i += tried;
            continue;
        }
        if (!w->uncounted && w->seen >= w->offset &&
            w->seen - w->count - w->offset >= KTVFSFSDB_LIST_COUNT_PAST) {
            w->uncounted = true;
            if (!w->keepAll) {
                zrlog__print(kTag, ZRLOG_INFO,
                             "Stopping list -- Unsortted, windowed, and too long to count!\n");
                return;
            }
        }
        // Outside the window an entry is counted, not made into a record.
        ++w->total;
        if (!seenEntry(w)) return;
        ++i;
    }
}

// Lists the folder at start (its real path is taken first, as the base's is) into the walk state.
// 0, also for a start that is no readable folder (nothing listed); below 0 when the start has no
// real path.
int collectFolder(WalkState* w, const std::string& start) {
    char folder[ZRPATH_MAX];
    int rc = zrfile__realpath(start.c_str(), folder, sizeof folder);
    if (rc != 0) return rc;
    std::vector<std::string> names;
    // Only names: a listing window needs no status per name, and a large folder's statuses cost
    // more than the whole window. A path that is no readable folder (a link included) lists empty.
    if (KTFile__listNames(folder, &names) != 0) return 0;
    // The entries the walk can meet, up to its cap.
    std::vector<std::string> entries;
    entries.reserve(std::min(names.size(), size_t(KTVFSFSDB_LIST_MAX_SORT)));
    std::string path(folder);
    const size_t length = path.size();
    for (const std::string& name : names) {
        path.resize(length);
        path += '/';
        path += name;
        zrlog__print(kTag, ZRLOG_VERBOSE3, "    %s (%s)\n", name.c_str(), path.c_str());
        const char* rel = listedEntry(*w, path.c_str(), name.c_str());
        if (!rel) continue;
        entries.emplace_back(rel);
        if (entries.size() >= KTVFSFSDB_LIST_MAX_SORT) break;
    }
    if (w->sorted || w->batch) {
        // The names alone here; the order (sorted) and the records come after the walk.
        for (size_t i = 0; i < entries.size(); ++i) {
            if (!seenEntry(w)) break;
        }
        w->added = std::move(entries);
        return 0;
    }
    walkWindow(w, entries);
    if (w->keepAll) w->added = std::move(entries);
    return 0;
}

// A record for each walked entry of a sorted listing, in walk order, for the list to sort.
void addSortedRecords(WalkState* w) {
    for (const std::string& rel : w->added) {
        zrlog__print(kTag, ZRLOG_VERBOSE, "   -- Adding [SORTED] (%s)\n", rel.c_str());
        if (KTVFSFSDBAdvSearchIterator__addPath(w->list, rel.c_str()) == 1) {
            ++w->kept;
            ++w->total;
        }
    }
}

// The records of a batch listing, in walk order. 0, or the catalogue's read error.
int addBatchedRecords(WalkState* w) {
    const int taken = KTVFSFSDBAdvSearchIterator__addPaths(w->list, w->added);
    if (taken < 0) return taken;
    w->kept += uint32_t(taken);
    w->total += uint32_t(taken);
    return 0;
}

// The window of a sorted listing from its entries' rows: the sort keys of every entry are read
// in one statement and sorted, and records are made for the window alone. False (nothing made)
// when the rows cannot give the order (ktvfs_fsdbsearch.h), or an entry of the window has gone
// since the walk: the listing then makes a record for every entry, as it always did. On success
// *ordered holds every entry in listing order, for the next pages.
bool sortedWindowFromRows(KTVFSFSDB* db, const char* sort, const WalkState& w,
                          std::vector<std::string>* ordered, IKTIter** out) {
    std::vector<unsigned> order;
    if (KTVFSFSDB__listOrderFromRows(db, sort, w.added, &order) != 1) return false;
    const size_t n = order.size();
    const size_t from = std::min(size_t(w.offset), n);
    const size_t to = from + std::min(size_t(w.count), n - from);
    std::vector<std::string> window;
    window.reserve(to - from);
    for (size_t i = from; i < to; ++i) window.push_back(w.added[order[i]]);
    KTRef<IKTIter> list;
    if (KTVFSFSDBAdvSearchIterator__newList(db, nullptr, list.put()) < 0) return false;
    if (KTVFSFSDBAdvSearchIterator__addPaths(list.get(), window) != int(window.size()))
        return false;
    if (KTVFSFSDBAdvSearchIterator__finishList(list.get(), 0, 0, int64_t(n)) < 0) return false;
    zrlog__print(kTag, ZRLOG_INFO, "      Sorted by rows: %u of %u items\n",
                 unsigned(window.size()), unsigned(n));
    ordered->clear();
    ordered->reserve(n);
    for (unsigned entry : order) ordered->push_back(w.added[entry]);
    *out = list.release();
    return true;
}

// A folder's change stamp: adding, removing or renaming an entry changes it.
struct FolderStamp {
    dev_t dev = 0;
    ino_t ino = 0;
    int64_t mtimeNs = 0, ctimeNs = 0;
    bool operator==(const FolderStamp&) const = default;
};

bool folderStamp(const char* folder, FolderStamp* out, bool* settled) {
    struct stat st;
    if (stat(folder, &st) != 0) return false;
    out->dev = st.st_dev;
    out->ino = st.st_ino;
    out->mtimeNs = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    out->ctimeNs = int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    // A folder whose entries changed within the clock's last tick may change again without a new
    // stamp: its listing is not kept. (Entries change the modification time; the change time
    // also moves with a mere change of the folder's own times.)
    const int64_t nowNs = zrtime__getTimeMs() * 1000000;
    *settled = nowNs - out->mtimeNs >= kSettledNs;
    return true;
}

// The last disk listings, so that the pages of a large folder cost their window: a sorted
// listing makes a record for every entry to sort them, an unsorted one reads every name of the
// folder, and a client pages through the same folder in that same order. A listing is reused
// while its folder's stamp is unchanged and for a few seconds at most, since an entry's own
// change (its size, its time) leaves the folder as it is.
struct CachedListing {
    std::string key;  // base folder, listed folder, sort, dot names left out or not
    FolderStamp stamp;
    int64_t takenMs = 0;
    // Below the base folder, in listing order. Shared with the pages being answered from it, so
    // that a page takes its window's paths without copying them.
    std::shared_ptr<const std::vector<std::string>> paths;
    uint32_t total = 0;
};

std::mutex gListingsLock;
std::vector<CachedListing> gListings;  // the most recently used last

std::string listingKey(const WalkState& w, const char* folder, const char* sort) {
    std::string key = w.base;
    key += '\0';
    key += folder;
    key += '\0';
    key += sort;
    key += (w.flags & KTVFSFSDB_LIST_HIDE_DOT) ? "\1" : "\0";
    return key;
}

// The paths of the window of a kept listing (held in *listing), when one is still good for the
// folder.
bool cachedWindow(const std::string& key, const FolderStamp& stamp, uint32_t offset, uint32_t count,
                  std::shared_ptr<const std::vector<std::string>>* listing,
                  std::span<const std::string>* paths, uint32_t* total) {
    std::lock_guard<std::mutex> held(gListingsLock);
    for (size_t i = 0; i < gListings.size(); ++i) {
        CachedListing& kept = gListings[i];
        if (kept.key != key) continue;
        if (!(kept.stamp == stamp) || zrtime__getTicks() - kept.takenMs > kCachedListingMs) {
            gListings.erase(gListings.begin() + long(i));
            return false;
        }
        const size_t from = std::min(size_t(offset), kept.paths->size());
        const size_t to = from + std::min(size_t(count), kept.paths->size() - from);
        *listing = kept.paths;
        *paths = std::span<const std::string>(*kept.paths).subspan(from, to - from);
        *total = kept.total;
        std::rotate(gListings.begin() + long(i), gListings.begin() + long(i) + 1, gListings.end());
        return true;
    }
    return false;
}

void dropListing(const std::string& key) {
    std::lock_guard<std::mutex> held(gListingsLock);
    std::erase_if(gListings, [&](const CachedListing& kept) { return kept.key == key; });
}

void keepListing(std::string key, const FolderStamp& stamp, int64_t takenMs, uint32_t total,
                 std::vector<std::string> paths) {
    CachedListing listing;
    listing.key = std::move(key);
    listing.stamp = stamp;
    listing.takenMs = takenMs;
    listing.total = total;
    listing.paths = std::make_shared<const std::vector<std::string>>(std::move(paths));
    std::lock_guard<std::mutex> held(gListingsLock);
    std::erase_if(gListings, [&](const CachedListing& kept) { return kept.key == listing.key; });
    if (gListings.size() >= KTVFSFSDB_LIST_CACHED) gListings.erase(gListings.begin());
    gListings.push_back(std::move(listing));
}

// The window of a kept listing as a finished list; false (nothing made) when no listing is
// kept for the folder, or an entry of the window has gone since (its folder is then listed
// again, as without one).
bool listFromCache(KTVFSFSDB* db, const std::string& key, const FolderStamp& stamp, uint32_t offset,
                   uint32_t count, IKTIter** out) {
    std::shared_ptr<const std::vector<std::string>> listing;
    std::span<const std::string> paths;
    uint32_t total = 0;
    if (!cachedWindow(key, stamp, offset, count, &listing, &paths, &total)) return false;
    KTRef<IKTIter> list;
    if (KTVFSFSDBAdvSearchIterator__newList(db, nullptr, list.put()) < 0) return false;
    {
        KTVFSFSDBConn conn(db, "KTVFSFSDBMetadata::iterateChildren");
        if (!conn) return false;
        if (KTVFSFSDBAdvSearchIterator__addPaths(list.get(), paths) != int(paths.size())) {
            dropListing(key);
            return false;
        }
    }
    zrlog__print(kTag, ZRLOG_INFO, "      Kept listing: %u of %u items\n", unsigned(paths.size()),
                 total);
    if (KTVFSFSDBAdvSearchIterator__finishList(list.get(), 0, 0, int64_t(total)) < 0) return false;
    *out = list.release();
    return true;
}

}  // namespace

size_t KTVFSFSDB__cachedListings() {
    std::lock_guard<std::mutex> held(gListingsLock);
    return gListings.size();
}

// ---- Children listing ----

int KTVFSFSDBMetadata::searchChildren(IKTIter** out, KTSearchNode* scope, const char* criteria,
                                      const char* sort, int offset, int count, unsigned flags) {
    Tree tree;
    tree.node = scope;
    KTSearchNode* filter = nullptr;
    int rc = ktsp__parse(criteria, &filter);
    if (rc < 0) return rc;
    if (flags & KTVFSFSDB_LIST_HIDE_DOT)
        rc = tree.andRelation("name", KTSP_OP_DOESNOTCONTAINPREFIX, ".");
    if (rc == 0) {
        rc = tree.andWith(filter);
    } else {
        ktsp__freeTree(filter);
    }
    if (rc < 0) return rc;
    return KTVFSFSDB__advSearchTree(db_.get(), nullptr, tree.node, sort, offset, count, flags, out);
}

int KTVFSFSDBMetadata::iterateChildren(IKTIter** out, unsigned flags, const char* sort,
                                       const char* criteria, int offset, int count) {
    return iterateChildrenFor(out, flags, sort, criteria, offset, count, nullptr);
}

int KTVFSFSDBMetadata::iterateChildrenFor(IKTIter** out, unsigned flags, const char* sort,
                                          const char* criteria, int offset, int count,
                                          const KTRPCCaller* caller) {
    if (!out) return ZR_EINVAL;
    *out = nullptr;
    ensureLoaded();
    zrlog__print(kTag, ZRLOG_INFO, "List Children of: %d - '%s'\n", type_, str(name_));
    if (!(flags & KTVFSFSDB_LIST_NO_EVENT))
        db_->postVFSEvent(KTVFSEVENT_LISTED, getParentID(), str(id_), 0, 0, caller);
    const unsigned searchFlags = flags & ~KTVFSFSDB_LIST_NO_EVENT;
    const bool filtered = criteria && *criteria;
    int rc;

    if (type_ == KTVFSFSDB_TYPE_PHOTO_DATE || type_ == KTVFSFSDB_TYPE_VIDEO_DATE) {
        char text[512];
        rc = makeDateCriteria(text, sizeof text);
        if (rc != 0) return rc;
        // Numbers and a fixed word only: the text parses into the folder's scope.
        KTSearchNode* scope = nullptr;
        rc = ktsp__parse(text, &scope);
        if (rc < 0) return rc;
        return searchChildren(out, scope, criteria, sort, offset, count, searchFlags);
    }

    if (type_ == KTVFSFSDB_TYPE_ORIGIN) {
        // The origin is the record's name as it came from the uploader: a value in a node, never
        // text inside the criteria.
        Tree scope;
        rc = filtered ? 0 : scope.andRelation("type", KTSP_OP_EQ, "0");
        if (rc == 0) rc = scope.andRelation("origin", KTSP_OP_EQ, str(name_));
        if (rc < 0) return rc;
        KTSearchNode* node = scope.node;
        scope.node = nullptr;
        return searchChildren(out, node, criteria, sort, offset, count, searchFlags);
    }

    if (!(stat_.mode & KTFILE_MODE_DIR)) {
        if (type_ == KTVFSFSDB_TYPE_FILE || type_ == KTVFSFSDB_TYPE_SUBSTREAM) {
            zrlog__print(kTag, ZRLOG_INFO, "      Failed:    %s\n", zrerror__name(ZR_EUNSUPP));
            return ZR_EUNSUPP;
        }
        if (type_ != KTVFSFSDB_TYPE_FOLDER) {
            Tree scope;
            rc = scope.andRelation("parentid", KTSP_OP_EQ, str(id_));
            if (rc < 0) return rc;
            KTSearchNode* node = scope.node;
            scope.node = nullptr;
            return searchChildren(out, node, criteria, sort, offset, count, searchFlags);
        }
    }

    if ((!db_->isReadOnly() && filtered) || (flags & KTVFSFSDB_LIST_FROM_DB)) {
        return KTVFSFSDB__advSearchChildren(db_.get(), this, criteria, sort, offset, count,
                                            searchFlags, out);
    }
    // A read-only catalogue lists the disk as it is: its filter is not applied.
    return listFromDisk(out, flags, sort, offset, count);
}

int KTVFSFSDBMetadata::listFromDisk(IKTIter** out, unsigned flags, const char* sort, int offset,
                                    int count) {
    const int64_t started = zrtime__getTicks();
    const bool sorted = sort && *sort && strcmp(sort, "none") != 0;
    KTRef<IKTIter> list;
    int rc = KTVFSFSDBAdvSearchIterator__newList(db_.get(), sorted ? sort : nullptr, list.put());
    if (rc < 0) return rc;
    std::string start = std::string(db_->getBasePath()) + "/" + (hasPath_ ? path_ : ".");
    zrlog__print(kTag, ZRLOG_VERBOSE, "NFTW Pass across '%s'\n", start.c_str());
    char real[ZRPATH_MAX];
    if (zrfile__realpath(db_->getBasePath(), real, sizeof real) != 0) return ZR_EINVAL;

    WalkState w;
    w.list = list.get();
    w.base = real;
    w.offset = offset > 0 ? uint32_t(offset) : 0;
    w.count = count > 0 ? uint32_t(count) : uint32_t(-1);
    w.flags = flags;
    w.sorted = sorted;
    w.batch = !sorted && w.offset == 0 && w.count == uint32_t(-1);
    char folder[ZRPATH_MAX];
    FolderStamp stamp;
    bool settled = false;
    std::string key;
    if (zrfile__realpath(start.c_str(), folder, sizeof folder) == 0 &&
        folderStamp(folder, &stamp, &settled)) {
        key = listingKey(w, folder, sorted ? sort : "");
        if (listFromCache(db_.get(), key, stamp, w.offset, w.count, out)) return 0;
        w.keepAll = !sorted && settled;
    }
    {
        // One connection for the whole walk: every entry's record takes it again.
        KTVFSFSDBConn conn(db_.get(), "KTVFSFSDBMetadata::iterateChildren");
        if (!conn) return ZR_ENOCONN;
        rc = collectFolder(&w, start);
        if (rc == 0 && w.batch) rc = addBatchedRecords(&w);
        if (rc < 0) {
            zrlog__print(kTag, ZRLOG_INFO, "      Failed:    %s\n", zrerror__name(rc));
            return rc;
        }
        if (sorted) {
            std::vector<std::string> ordered;
            KTRef<IKTIter> window;
            if (sortedWindowFromRows(db_.get(), sort, w, &ordered, window.put())) {
                if (settled && !key.empty()) {
                    const uint32_t total = uint32_t(ordered.size());
                    keepListing(std::move(key), stamp, started, total, std::move(ordered));
                }
                zrlog__print(kTag, ZRLOG_INFO, "      Time:      %lld ms\n",
                             static_cast<long long>(zrtime__getTicks() - started));
                *out = window.release();
                return 0;
            }
            addSortedRecords(&w);
        }
    }
    unsigned instances = 0;
    size_t bytes = 0;
    KTVFSFSDBAdvSearchIterator__listStats(list.get(), &instances, &bytes);
    zrlog__print(kTag, ZRLOG_INFO, "      Looked at: %u items\n", w.seen);
    zrlog__print(kTag, ZRLOG_INFO, "      Kept:      %u items\n", w.kept);
    zrlog__print(kTag, ZRLOG_INFO, "      Instances: %u\n", instances);
    zrlog__print(kTag, ZRLOG_INFO, "      Memory:    %u bytes\n", unsigned(bytes));
    zrlog__print(kTag, ZRLOG_INFO, "      Time:      %lld ms\n",
                 static_cast<long long>(zrtime__getTicks() - started));
    if (!sorted) {
        // The walk applied the window: the list is the window. A walk that saw the whole folder
        // keeps it in walk order for the next pages.
        const bool whole = w.keepAll && !w.capped;
        const int64_t total = whole ? int64_t(w.added.size()) : w.uncounted ? -1 : int64_t(w.total);
        rc = KTVFSFSDBAdvSearchIterator__finishList(list.get(), 0, 0, total);
        if (rc == 0 && whole)
            keepListing(std::move(key), stamp, started, uint32_t(total), std::move(w.added));
    } else {
        zrlog__print(kTag, ZRLOG_INFO, "      Windowing: %d - %d\n", offset,
                     count > 0 ? offset + count : count);
        rc = KTVFSFSDBAdvSearchIterator__finishList(list.get(), offset, count, int64_t(w.kept));
        std::vector<unsigned> order;
        if (rc == 0 && settled && !key.empty() &&
            KTVFSFSDBAdvSearchIterator__listOrder(list.get(), &order) == 0) {
            std::vector<std::string> paths;
            paths.reserve(order.size());
            for (unsigned row : order) paths.push_back(w.added[row]);
            keepListing(std::move(key), stamp, started, w.kept, std::move(paths));
        }
    }
    if (rc < 0) return rc;
    *out = list.release();
    return 0;
}

namespace {

// Whether `below` is names joined by single slashes, none of them "." or "..".
bool plainNames(const std::string& below) {
    size_t from = 0;
    for (;;) {
        const size_t slash = below.find('/', from);
        const std::string_view name(below.data() + from,
                                    (slash == std::string::npos ? below.size() : slash) - from);
        if (name.empty() || name == "." || name == "..") return false;
        if (slash == std::string::npos) return true;
        from = slash + 1;
    }
}

}  // namespace

int KTVFSFSDBMetadata::listBrief(const std::string& below, std::vector<KTVFSBriefEntry>* out) {
    if (!out) return ZR_EINVAL;
    out->clear();
    ensureLoaded();
    // Only what iterateChildren lists from the disk without flags.
    if (type_ == KTVFSFSDB_TYPE_PHOTO_DATE || type_ == KTVFSFSDB_TYPE_VIDEO_DATE ||
        type_ == KTVFSFSDB_TYPE_ORIGIN || !(stat_.mode & KTFILE_MODE_DIR) ||
        (!below.empty() && !plainNames(below)))
        return ZR_EUNSUPP;
    std::string start = std::string(db_->getBasePath()) + "/" + (hasPath_ ? path_ : ".");
    if (!below.empty()) start += "/" + below;
    char real[ZRPATH_MAX];
    if (zrfile__realpath(db_->getBasePath(), real, sizeof real) != 0) return ZR_EINVAL;
    // The names of the listing, filtered and capped as its records are.
    WalkState w;
    w.list = nullptr;
    w.base = real;
    w.count = uint32_t(-1);
    w.batch = true;
    if (collectFolder(&w, start) != 0) return 0;  // gone: no real path
    out->reserve(w.added.size());
    KTVFSFSDBFolderIds folderIds(db_->getFlags());
    KTVFSFSDBFolderStats stats(w.base.c_str());
    char scratch[KTVFSFSDB_CNAME_SIZE];
    for (const std::string& rel : w.added) {
        const size_t slash = rel.rfind('/');
        KTVFSBriefEntry entry;
        entry.name.assign(rel, slash == std::string::npos ? 0 : slash + 1);
        const char* folderId = folderIds.of(rel);
        char id[KTVFSFSDB_ID_SIZE];
        if (KTVFSFSDBMetadata__getIDFromPath(folderId ? entry.name.c_str() : rel.c_str(), folderId,
                                             db_->getFlags(), id, sizeof id, scratch,
                                             sizeof scratch) != 0)
            continue;
        entry.id = id;
        // Without a status (a link to nothing, an entry gone since its name was read) the record
        // is still made: a file, its time and size 0.
        KTFile_stat_s st{};
        if (!stats.of(rel, &st)) st = KTFile_stat_s{};
        entry.folder = (st.mode & KTFILE_MODE_DIR) != 0;
        entry.modifiedMs = st.mtime;
        entry.size = st.size;
        out->push_back(std::move(entry));
    }
    return 0;
}

// ---- Child counts ----

int KTVFSFSDBMetadata::recountChildren() {
    ensureLoaded();
    if (type_ == KTVFSFSDB_TYPE_FILE || type_ == KTVFSFSDB_TYPE_SUBSTREAM) return 0;
    KTRef<IKTIter> children;
    int rc = iterateChildren(children.put(), KTVFSFSDB_LIST_FROM_DB | KTVFSFSDB_LIST_HIDE_DOT,
                             nullptr, nullptr, 0, -1);
    if (rc != 0) return rc;
    int64_t total = listingTotal(children.get());
    if (total < 0) return 0;
    setChildCount(int32_t(total));
    return commitChanges();
}

// ---- Date folders ----

int KTVFSFSDBMetadata::makeDateCriteria(char* buffer, size_t size) {
    if (!buffer || size == 0) return ZR_EINVAL;
    buffer[0] = '\0';
    const char* name = str(name_);
    int year = 0, month = 0;
    if (sscanf(name, "%d-%d", &year, &month) != 2 || month < 1 || month > 12) {
        zrlog__print(kTag, ZRLOG_WARNING, "Invalid PHOTO_DATE name: '%s'\n", name);
        return KTVFSFSDB_FAULT_BAD_DATE_FOLDER;
    }
    int64_t low = 0, high = 0;
    if (!localMonthStart(year, month, &low)) {
        zrlog__print(kTag, ZRLOG_WARNING, "Failed to create low PHOTO_DATE name: '%s': %s\n", name,
                     strerror(errno));
        return KTVFSFSDB_FAULT_BAD_DATE_FOLDER;
    }
    if (!localMonthStart(month == 12 ? year + 1 : year, month == 12 ? 1 : month + 1, &high)) {
        zrlog__print(kTag, ZRLOG_WARNING, "Failed to create high PHOTO_DATE name: '%s': %s\n", name,
                     strerror(errno));
        return KTVFSFSDB_FAULT_BAD_DATE_FOLDER;
    }
    snprintf(buffer, size,
             "type = \"0\" and origtime >= \"%lld\" and origtime < \"%lld\" and mediatype = \"%s\"",
             static_cast<long long>(low), static_cast<long long>(high),
             type_ == KTVFSFSDB_TYPE_VIDEO_DATE ? "video" : "image");
    zrlog__print(kTag, ZRLOG_INFO, "Turning listFiles('%s':0x%x) into searchFiles('%s')...\n", name,
                 unsigned(type_), buffer);
    return 0;
}

int KTVFSFSDBMetadata::updateDateFolder(int64_t msContentTime, bool remove, int kind) {
    if (kind < 0) {
        const char* mime = getMimeType();
        if (!mime) return 0;
        if (strncmp(mime, "image/", 6) == 0) {
            kind = KTVFSFSDB_TYPE_PHOTO_DATE;
        } else if (strncmp(mime, "video/", 6) == 0) {
            kind = KTVFSFSDB_TYPE_VIDEO_DATE;
        } else {
            return 0;
        }
    }
    if (kind != KTVFSFSDB_TYPE_PHOTO_DATE && kind != KTVFSFSDB_TYPE_VIDEO_DATE) return ZR_EINVAL;
    const bool photo = kind == KTVFSFSDB_TYPE_PHOTO_DATE;
    char path[1024] = "";
    if (zrtime__strftime(msContentTime, photo ? ".xjdata/pdate/%Y-%m" : ".xjdata/vdate/%Y-%m", path,
                         sizeof path) < 0)
        path[0] = '\0';

    if (!remove) {
        int rc = db_->osMkdir(photo ? ".xjdata/pdate" : ".xjdata/vdate", 0755);
        if (!path[0]) return 0;
        rc = db_->osMkdir(path, 0755);
        if (rc != 0 && rc != ZR_EEXIST)
            zrlog__print(kTag, ZRLOG_WARNING, "ACK: Failed to create photo dir! '%s'\n", path);
        // A folder whose row is there needs nothing for one more member: the member's own row
        // moves the count, and the folder's row is brought to its folder by the next lookup.
        // Making its record here searched the month's first members for pictures at every
        // filing, on the path of each new photo.
        const int known = rowOfPathExists(db_.get(), path);
        if (known == 1) return 0;
        // Not known to be new: the count is left to the members' steps.
        const bool fresh = known == 0;
        KTVFSFSDBMetadata* made = nullptr;
        KTVFSFSDBMetadata__newByPath(&made, db_.get(), nullptr, nullptr, nullptr, path, kind,
                                     nullptr, nullptr);
        KTRef<KTVFSFSDBMetadata> folder(made);
        if (!folder) return ZR_ENOMEM;
        folder->commitChanges();
        // The members' own changes keep a folder's count; a new row may have members already
        // (a month whose folder went while rows remained), counted once here.
        if (!fresh) return 0;
        if (t_recounts.db == db_.get())
            t_recounts.folders.insert(path);
        else
            folder->recountChildren();
        return 0;
    }

    if (!path[0]) return 0;
    KTRef<KTVFSFSDBMetadata> folder = lookupRecord(db_.get(), path);
    if (!folder) return 0;
    int empty;
    const int folderType = folder->getFileType();
    if (folderType == KTVFSFSDB_TYPE_PHOTO_DATE || folderType == KTVFSFSDB_TYPE_VIDEO_DATE) {
        char criteria[512];
        empty = folder->makeDateCriteria(criteria, sizeof criteria);
        if (empty == 0) empty = KTVFSFSDB__advSearchFilesIsEmpty(db_.get(), nullptr, criteria);
    } else {
        zrlog__print(kTag, ZRLOG_WARNING, "ACK: Doing it the slow way!\n");
        KTRef<IKTIter> children;
        empty = folder->iterateChildren(children.put(), KTVFSFSDB_LIST_NO_EVENT, nullptr, nullptr,
                                        0, 1);
        if (empty == 0) {
            unsigned tag = KTTYPE_ANY;
            void* child = nullptr;
            empty = children->getNext(&tag, &child) == 0 ? 0 : 1;
            if (child) static_cast<IKTMetadataFile*>(child)->dnref();
        }
    }
    // Only a definite "empty" deletes the folder: a failed test keeps it and its members. The
    // member's own delete took it off the count.
    if (empty == 1) return folder->deleteMetadata(0);
    if (empty == 0) return 0;
    zrlog__print(kTag, ZRLOG_WARNING,
                 "Date folder '%s' kept: its members could not be counted: %d\n", path, empty);
    return empty < 0 ? empty : ZR_EUNSPEC;
}

std::string KTVFSFSDB__dateMember(int type, const char* mime, const char* name, bool hasTime,
                                  int64_t msContentTime) {
    if (type != KTVFSFSDB_TYPE_FILE || !hasTime || !mime || !name || name[0] == '.') return "";
    // The folder's search asks for a MIME type "like" the word: a prefix, in any case.
    const char* pattern;
    if (strncasecmp(mime, "image", 5) == 0) {
        pattern = ".xjdata/pdate/%Y-%m";
    } else if (strncasecmp(mime, "video", 5) == 0) {
        pattern = ".xjdata/vdate/%Y-%m";
    } else {
        return "";
    }
    char path[64];
    if (zrtime__strftime(msContentTime, pattern, path, sizeof path) < 0) return "";
    return path;
}

std::string KTVFSFSDB__storedDateMember(KTVFSFSDB* db, const char* id) {
    static const char kHolder[] = "KTVFSFSDB__storedDateMember";
    if (!db || !id) return "";
    KTVFSFSDBConn conn(db, kHolder);
    KTVFSFSDBCachedStmt stmt;
    if (!conn || db->dbPrepareCached_(kHolder, conn.get(),
                                      "SELECT f_type, f_mtype, f_name, f_origtime FROM vfs_files "
                                      "WHERE f_fileid=?",
                                      &stmt) != 0)
        return "";
    sqlite3_bind_text(stmt.get(), 1, id, -1, SQLITE_TRANSIENT);
    if (sqlite3_step(stmt.get()) != SQLITE_ROW) return "";
    sqlite3_stmt* row = stmt.get();
    const char* mime = reinterpret_cast<const char*>(sqlite3_column_text(row, 1));
    const char* name = reinterpret_cast<const char*>(sqlite3_column_text(row, 2));
    return KTVFSFSDB__dateMember(sqlite3_column_int(row, 0), mime, name,
                                 sqlite3_column_type(row, 3) != SQLITE_NULL,
                                 sqlite3_column_int64(row, 3));
}

int KTVFSFSDB__moveDateMember(KTVFSFSDB* db, const std::string& from, const std::string& to) {
    if (!db || from == to) return 0;
    int rc = from.empty() ? 0 : changeDateCount(db, from, -1);
    const int added = to.empty() ? 0 : changeDateCount(db, to, +1);
    return rc != 0 ? rc : added;
}

KTVFSFSDBRecountBatch::KTVFSFSDBRecountBatch(KTVFSFSDB* db)
    : db_(db), owner_(db && !t_recounts.db) {
    if (owner_) t_recounts.db = db;
}

KTVFSFSDBRecountBatch::~KTVFSFSDBRecountBatch() {
    if (!owner_) return;
    flush();
    t_recounts.db = nullptr;
}

int KTVFSFSDBRecountBatch::flush() {
    if (!owner_) return 0;
    int result = 0;
    while (!t_recounts.folders.empty()) {
        const std::string path = *t_recounts.folders.begin();
        t_recounts.folders.erase(t_recounts.folders.begin());
        KTRef<KTVFSFSDBMetadata> folder = lookupRecord(db_, path.c_str());
        const int rc = folder ? folder->recountChildren() : 0;
        if (rc != 0 && result == 0) result = rc;
    }
    return result;
}

// ---- Music index ----

int KTVFSFSDBMetadata::sanitizeIndexName(const char* value, char* buffer, size_t size) {
    if (!value || !buffer || size == 0) return ZR_EINVAL;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(value);
    bool changed = false;
    while (*p == ' ' || *p == '\t') {
        ++p;
        changed = true;
    }
    size_t n = 0;
    for (; *p && n + 1 < size; ++p) {
        unsigned char c = *p;
        if (c == '/') {
            c = '-';
            changed = true;
        } else if (c < 32 || strchr("\"*:<>?\\^|", c)) {
            c = '_';
            changed = true;
        }
        buffer[n++] = char(c);
    }
    if (*p) changed = true;  // cut to the buffer
    while (n > 0 && (buffer[n - 1] == ' ' || buffer[n - 1] == '\t')) {
        --n;
        changed = true;
    }
    buffer[n] = '\0';
    if (n == 0) return ZR_EINVAL;
    if (buffer[n - 1] == '.') buffer[n - 1] = '_';
    return changed ? 1 : 0;
}

int KTVFSFSDBMetadata::updateMusicIndex(const char* key, const char* value) {
    if (!key || !value) return ZR_EINVAL;
    int folderType;
    if (strcmp(key, "album") == 0) {
        folderType = KTVFSFSDB_TYPE_ALBUM;
    } else if (strcmp(key, "artist") == 0) {
        folderType = KTVFSFSDB_TYPE_ARTIST;
    } else if (strcmp(key, "genre") == 0) {
        folderType = KTVFSFSDB_TYPE_GENRE;
    } else {
        return 0;
    }
    loadProperties();
    auto property = [this](const char* name) -> const char* {
        auto found = properties_.find(name);
        return found == properties_.end() || found->second.value.empty()
                   ? nullptr
                   : found->second.value.c_str();
    };
    char name[KTVFSFSDB_INDEX_NAME_SIZE];
    const int changed = sanitizeIndexName(value, name, sizeof name);
    if (changed < 0) {
        zrlog__print(kTag, ZRLOG_WARNING, "ACK: Normalize failed! '%s' %d\n", value, ZR_EINVAL);
        return ZR_EINVAL;
    }
    // Copies: filing the artist below may reload nothing, but the map's texts must not be
    // borrowed across calls that commit.
    const std::string artist = property("artist") ? property("artist") : "";
    const std::string albumId = property("xxj-UniqueAlbumID") ? property("xxj-UniqueAlbumID") : "";
    char artistName[KTVFSFSDB_INDEX_NAME_SIZE] = "";
    std::string path;
    switch (folderType) {
        case KTVFSFSDB_TYPE_ARTIST:
            db_->osMkdir(".xjdata/martist", 0755);
            path = indexPath(".xjdata/martist/%s", name);
            break;
        case KTVFSFSDB_TYPE_GENRE:
            db_->osMkdir(".xjdata/mgenre", 0755);
            path = indexPath(".xjdata/mgenre/%s", name);
            break;
        default:
            if (!artist.empty() &&
                sanitizeIndexName(artist.c_str(), artistName, sizeof artistName) < 0) {
                zrlog__print(kTag, ZRLOG_WARNING, "ACK: Normalize failed! '%s' %d\n",
                             artist.c_str(), ZR_EINVAL);
                return ZR_EINVAL;
            }
            if (!albumId.empty()) {
                db_->osMkdir(".xjdata/malbumuid", 0755);
                db_->osMkdir(indexPath(".xjdata/malbumuid/%s", albumId.c_str()).c_str(), 0755);
                path = indexPath(".xjdata/malbumuid/%s/%s", albumId.c_str(), name);
            } else if (!artist.empty()) {
                updateMusicIndex("artist", artist.c_str());
                path = indexPath(".xjdata/martist/%s/%s", artistName, name);
            } else {
                zrlog__print(kTag, ZRLOG_WARNING, "ACK: Album without artist! '%s'\n", value);
                db_->osMkdir(".xjdata/malbum", 0755);
                path = indexPath(".xjdata/malbum/%s", name);
            }
            break;
    }
    if (path.empty()) return 0;
    int rc = db_->osMkdir(path.c_str(), 0755);
    if (rc != 0 && rc != ZR_EEXIST)
        zrlog__print(kTag, ZRLOG_WARNING, "ACK: Failed to create music dir! '%s'\n", path.c_str());
    KTVFSFSDBMetadata* made = nullptr;
    KTVFSFSDBMetadata__newByPath(&made, db_.get(), nullptr, nullptr, nullptr, path.c_str(),
                                 folderType, nullptr, nullptr);
    KTRef<KTVFSFSDBMetadata> folder(made);
    if (!folder) return ZR_ENOMEM;
    // The final "." made "_" does not count: only a name that lost or changed characters
    // carries the value as its title.
    if (changed == 1) folder->setPropertyText("title", value);
    if (folderType == KTVFSFSDB_TYPE_ALBUM && !artist.empty()) {
        folder->setPropertyText("artist", artist.c_str());
        if (!albumId.empty()) {
            touch(db_.get(), indexPath(".xjdata/martist/%s/XXJID-%s", artistName, folder->getID()));
        }
    }
    folder->commitChanges();
    folder.reset();
    if (type_ == KTVFSFSDB_TYPE_FILE) touch(db_.get(), path + indexPath("/XXJID-%s", str(id_)));
    return 0;
}

int KTVFSFSDBMetadata::isFolderEmpty(const char* relPath) {
    if (!relPath) return ZR_EINVAL;
    std::string full = std::string(db_->getBasePath()) + "/" + relPath;
    if (db_->osStat(relPath, nullptr) != 0) return ZR_ENOENT;
    struct Seen {
        bool any = false;
    } seen;
    auto visit = [](const char*, const zrfile_stat_s*, int, zrftw_s* state, void* context) {
        if (state->level == 0) return int(ZRFTW_CONTINUE);
        static_cast<Seen*>(context)->any = true;
        return int(ZRFTW_STOP);
    };
    int rc = zrftw(full.c_str(), visit, 1, 0, &seen);
    if (rc < 0) return rc;
    if (seen.any) {
        zrlog__print(kTag, ZRLOG_INFO, "      -- Not Empty '%s'\n", relPath);
        return 0;
    }
    return 1;
}

int KTVFSFSDBMetadata::removeIndexMarker(const char* id, char* folderPath, size_t folderLength,
                                         size_t size) {
    if (!id || !folderPath || folderLength >= size) return ZR_EINVAL;
    folderPath[folderLength] = '\0';
    int n = snprintf(folderPath + folderLength, size - folderLength, "/XXJID-%s", id);
    if (n < 0 || size_t(n) >= size - folderLength) {
        folderPath[folderLength] = '\0';
        return ZR_ENOSPC;
    }
    zrlog__print(kTag, ZRLOG_INFO, "      -- Checking '%s'\n", folderPath);
    if (db_->osStat(folderPath, nullptr) != 0) {
        folderPath[folderLength] = '\0';
        return 0;
    }
    zrlog__print(kTag, ZRLOG_INFO, "      -- Exists -- Removing...\n");
    db_->osUnlink(folderPath);
    folderPath[folderLength] = '\0';
    zrlog__print(kTag, ZRLOG_INFO, "      -- Check Empty '%s'\n", folderPath);
    if (isFolderEmpty(folderPath) != 1) return 0;
    KTRef<KTVFSFSDBMetadata> folder = lookupRecord(db_.get(), folderPath);
    if (!folder) return 0;
    zrlog__print(kTag, ZRLOG_INFO, "      -- Deleting Empty '%s'\n", folderPath);
    return folder->deleteMetadata(0);
}

int KTVFSFSDBMetadata::cleanUpMusicIndex(const char* id) {
    if (!id) return ZR_EINVAL;
    ensureLoaded();
    if (type_ != KTVFSFSDB_TYPE_FILE && type_ != KTVFSFSDB_TYPE_ALBUM &&
        type_ != KTVFSFSDB_TYPE_ARTIST)
        return 0;
    zrlog__print(kTag, ZRLOG_INFO, "Attempting To Clean Up Music Metadata for [%s] '%s'\n", id,
                 str(name_));
    loadProperties();
    auto property = [this](const char* key) {
        auto found = properties_.find(key);
        return found == properties_.end() ? std::string() : found->second.value;
    };
    const std::string album = property("album"), artist = property("artist"),
                      genre = property("genre"), albumId = property("xxj-UniqueAlbumID");
    char albumName[KTVFSFSDB_INDEX_NAME_SIZE] = "", artistName[KTVFSFSDB_INDEX_NAME_SIZE] = "",
         genreName[KTVFSFSDB_INDEX_NAME_SIZE] = "";
    const bool hasAlbum = sanitizeIndexName(album.c_str(), albumName, sizeof albumName) >= 0;
    const bool hasArtist = sanitizeIndexName(artist.c_str(), artistName, sizeof artistName) >= 0;
    const bool hasGenre = sanitizeIndexName(genre.c_str(), genreName, sizeof genreName) >= 0;
    char folder[4096];
    auto removeFrom = [&](const std::string& path) {
        if (path.empty() || path.size() >= sizeof folder) return;
        memcpy(folder, path.c_str(), path.size() + 1);
        removeIndexMarker(id, folder, path.size(), sizeof folder);
    };
    if (type_ == KTVFSFSDB_TYPE_FILE && hasAlbum) {
        zrlog__print(kTag, ZRLOG_INFO, "  -- Removing album reference [%s]\n", album.c_str());
        removeFrom(indexPath(".xjdata/malbum/%s", albumName));
        if (hasArtist) removeFrom(indexPath(".xjdata/martist/%s/%s", artistName, albumName));
        if (!albumId.empty()) {
            removeFrom(indexPath(".xjdata/malbumuid/%s/%s", albumId.c_str(), albumName));
            std::string idFolder = indexPath(".xjdata/malbumuid/%s", albumId.c_str());
            zrlog__print(kTag, ZRLOG_INFO, "      -- Check Empty '%s'\n", idFolder.c_str());
            if (isFolderEmpty(idFolder.c_str()) == 1) {
                zrlog__print(kTag, ZRLOG_INFO, "      -- Unlinking empty directory '%s'\n",
                             idFolder.c_str());
                db_->osRmdir(idFolder.c_str(), false);
            }
        }
    }
    if ((type_ == KTVFSFSDB_TYPE_FILE || type_ == KTVFSFSDB_TYPE_ALBUM) && hasArtist) {
        zrlog__print(kTag, ZRLOG_INFO, "  -- Removing artist reference [%s]\n", artist.c_str());
        removeFrom(indexPath(".xjdata/martist/%s", artistName));
    }
    if (hasGenre) {
        zrlog__print(kTag, ZRLOG_INFO, "  -- Removing genre reference [%s]\n", genre.c_str());
        removeFrom(indexPath(".xjdata/mgenre/%s", genreName));
    }
    return 0;
}

int KTVFSFSDBMetadata::fileMusicProperties() {
    loadProperties();
    // Copies: filing commits folder records, which must not see this map change under them.
    std::vector<std::pair<std::string, std::string>> entries;
    for (const auto& [key, entry] : properties_) entries.emplace_back(key, entry.value);
    for (const auto& [key, value] : entries) updateMusicIndex(key.c_str(), value.c_str());
    return 0;
}

int KTVFSFSDBMetadata::moveMusicIndex(const char* oldId) {
    if (!oldId) return ZR_EINVAL;
    const char* mime = getMimeType();
    if (mime && strncmp(mime, "audio/", 6) != 0) return 0;
    // The map is read again from the rows now under the new id; changes not yet written stay.
    for (auto it = properties_.begin(); it != properties_.end();) {
        it = it->second.modified ? std::next(it) : properties_.erase(it);
    }
    propertiesLoaded_ = false;
    fileMusicProperties();
    return cleanUpMusicIndex(oldId);
}

int KTVFSFSDBMetadata::reindexVirtualFolders() {
    ensureLoaded();
    const char* mime = getMimeType();
    if (!mime) return 0;
    if (strncmp(mime, "image/", 6) == 0 || strncmp(mime, "video/", 6) == 0) {
        if (present_ & KTVFSFSDB_COL_ORIGTIME) return updateDateFolder(origtime_, false, -1);
        // Filed by the next commit, which writes the time.
        origtime_ = ctime_;
        present_ |= KTVFSFSDB_COL_ORIGTIME;
        modified_ |= KTVFSFSDB_COL_ORIGTIME;
        return 0;
    }
    if (strncmp(mime, "audio/", 6) == 0) return fileMusicProperties();
    return 0;
}
