// The catalogue's lookups: by path below the shared folder, by virtual path and by id.
#include <fcntl.h>
#include <stdio.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "catalogue/ktvfs_fsdb.h"
#include "catalogue/ktvfs_fsdb_int.h"
#include "catalogue/ktvfs_fsdb_tasks.h"
#include "catalogue/ktvfs_fsdbmeta.h"
#include "catalogue/ktvfs_fsdbsearch.h"
#include "catalogue/ktvfs_fsdbstream.h"
#include "core/ktfilestream.h"
#include "core/ktiter.h"
#include "core/ktmap.h"
#include "runtime/ktfile.h"
#include "runtime/zrlog.h"
#include "runtime/zrstring.h"
#include "runtime/zrthread.h"
#include "runtime/zrwin32.h"

namespace {

const char* const kTag = "FSDB";
const size_t kPathMax = 4096;

using KTVFSFSDBInt::recordOf;

// Whether a row's path is the catalogue's own: the hidden folder or anything in it, or the
// service's disk file at the top. Compared in any case, as names from requests are.
bool isCatalogueOwn(const char* path) {
    if (!path) return false;
    while (path[0] == '.' && path[1] == '/') path += 2;
    while (*path == '/') ++path;
    const char* end = strchr(path, '/');
    const size_t n = end ? size_t(end - path) : strlen(path);
    return (n == 7 && strncasecmp(path, ".xjdata", 7) == 0) ||
           (!end && strcasecmp(path, ".xjid") == 0);
}

// Whether `id` is the path id the catalogue's own folder or the disk id file would have. They
// have no rows, but their ids can be worked out from their names, and an id without a row is
// taken as the name of a new upload.
bool isCatalogueOwnId(const char* id, unsigned flags) {
    for (const char* own : {".xjdata", ".xjid"}) {
        char ownId[KTVFSFSDB_ID_SIZE];
        char scratch[KTVFSFSDB_CNAME_SIZE];
        if (KTVFSFSDBMetadata__getIDFromPath(own, nullptr, flags, ownId, sizeof ownId, scratch,
                                             sizeof scratch) == 0 &&
            strcmp(id, ownId) == 0)
            return true;
    }
    return false;
}

}  // namespace

int KTVFSFSDB::lookupPath(KTVFSContext* ctx, unsigned flags, char* name, unsigned size) {
    if (!ctx) return ZR_EINVAL;
    IKTMetadataFile* start = ctx->folder;
    // The caller drops what the context holds on return: the start gets a reference of its own.
    if (start) start->upref();
    ctx->object = nullptr;
    KTVFSFSDBMetadata* startRecord = recordOf(start);
    if (startRecord && startRecord->getFileType() >= KTVFS_TYPE_LINK)
        return lookupVirtualPath(ctx, flags, name, size);
    const char* given = ctx->path ? ctx->path : "";
    if (*given == '/') ++given;
    std::string joined;
    if (startRecord && startRecord->getPath()) {
        joined = std::string(startRecord->getPath()) + "/" + given;
    } else {
        joined = given;
    }
    if (joined.size() >= kPathMax) return ZR_ENOENT;
    std::vector<char> path(joined.begin(), joined.end());
    path.push_back('\0');
    // A path the canonical form cannot place below the base folder is not found.
    if (zrpath__canon(path.data()) != 0) {
        zrlog__print(kTag, ZRLOG_VERBOSE3, "Looking up path [%s] -> STAT FAIL: %d\n",
                     joined.c_str(), ZR_EINVAL);
        return ZR_ENOENT;
    }
    const char* p = path.data();
    while (*p == '/') ++p;
    std::string rel = *p ? p : ".";
    size_t dots = rel.find("/..");
    if (rel.compare(0, 2, "..") == 0 ||
        (dots != std::string::npos && (dots + 3 == rel.size() || rel[dots + 3] == '/'))) {
        return ZR_ENOENT;
    }
    KTFile_stat_s st;
    if (osStat(rel.c_str(), &st) != 0) {
        zrlog__print(kTag, ZRLOG_VERBOSE3, "Looking up path [%s] -> STAT FAIL: %d\n", rel.c_str(),
                     errno);
        return ZR_ENOENT;
    }
    if ((flags & KTVFS_LOOKUP_EXISTING) && rel != ".") return lookupExisting(ctx, rel, name, size);
    KTVFSFSDBMetadata* record = nullptr;
    int rc = 0;
    if (rel == ".") {
        KTRef<IKTMetadataFile> root;
        rc = getFileByIDInt(ctx->valtoken, "0", 0, root.put(), nullptr);
        if (rc != 0) return rc;
        ctx->object = root.release();
    } else {
        KTVFSFSDBMetadata__newByID(&record, this, nullptr, rel.c_str(), &st, nullptr, nullptr,
                                   nullptr, &rc, false);
        if (rc != 0 && rc != ZR_EUNSPEC) {
            if (record) record->dnref();
            return ZR_ENOENT;
        }
        ctx->object = record;
    }
    zrlog__print(kTag, ZRLOG_VERBOSE3, "Looking up path [%s] -> [%s]\n", rel.c_str(),
                 ctx->object->getID());
    if (name && size > 0) snprintf(name, size, "%s", ctx->object->getName());
    return 0;
}

// The row the path's id already has, when the path stays beneath the base folder: a look that
// records nothing.
int KTVFSFSDB::lookupExisting(KTVFSContext* ctx, const std::string& rel, char* name,
                              unsigned size) {
    std::string full;
    if (fullPath(rel.c_str(), &full, true, true) != 0) return ZR_ENOENT;
    char id[KTVFSFSDB_ID_SIZE];
    char scratch[KTVFSFSDB_CNAME_SIZE];
    if (KTVFSFSDBMetadata__getIDFromPath(rel.c_str(), nullptr, getFlags(), id, sizeof id, scratch,
                                         sizeof scratch) != 0)
        return ZR_ENOENT;
    KTRef<IKTMetadataFile> found;
    if (getFileByIDInt(ctx->valtoken, id, 0, found.put(), nullptr) != 0 || !found) return ZR_ENOENT;
    zrlog__print(kTag, ZRLOG_VERBOSE3, "Looking up recorded path [%s] -> [%s]\n", rel.c_str(), id);
    if (name && size > 0) snprintf(name, size, "%s", found->getName());
    ctx->object = found.release();
    return 0;
}

int KTVFSFSDB::lookupVirtualPath(KTVFSContext* ctx, unsigned, char* name, unsigned size) {
    static const char kHolder[] = "KTVFSFSDB::lookupVirtualPath";
    std::string path = ctx->path ? ctx->path : "";
    if (path.size() > 4095) path.resize(4095);
    size_t skip = path.find_first_not_of('/');
    path = skip == std::string::npos ? "" : path.substr(skip);
    size_t dots = path.find("/..");
    if (path.compare(0, 2, "..") == 0 ||
        (dots != std::string::npos && (dots + 3 == path.size() || path[dots + 3] == '/'))) {
        return ZR_ENOENT;
    }
    if (path.empty()) path = ".";
    const char* startId = ctx->folder ? ctx->folder->getID() : "0";
    KTRef<IKTMetadataFile> current = KTRef<IKTMetadataFile>::retain(ctx->folder);
    KTVFSFSDBConn conn(this, kHolder);
    if (!conn) return ZR_ENOCONN;
    size_t at = 0;
    while (at <= path.size()) {
        size_t end = path.find('/', at);
        if (end == std::string::npos) end = path.size();
        std::string component = path.substr(at, end - at);
        at = end + 1;
        if (component.empty() || component == ".") {
            if (at > path.size()) break;
            continue;
        }
        KTVFSFSDBCachedStmt stmt;
        if (dbPrepareCached_(kHolder, conn.get(),
                             KTVFSFSDB_ROW_SELECT " WHERE f_parentid=? AND f_name=?", &stmt) != 0) {
            return ZR_EUNSPEC;
        }
        const char* currentId = current ? current->getID() : "0";
        sqlite3_bind_text(stmt.get(), 1, currentId, -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(stmt.get(), 2, component.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(stmt.get()) != SQLITE_ROW) {
            zrlog__print(kTag, ZRLOG_VERBOSE2, "Looking up path [%s]%s -> FAIL: %d\n", startId,
                         path.c_str(), ZR_ENOENT);
            return ZR_ENOENT;
        }
        KTVFSFSDBMetadata* next = nullptr;
        int rc = 0;
        KTVFSFSDBMetadata__newByID(&next, this, nullptr, nullptr, nullptr, nullptr, stmt.get(),
                                   nullptr, &rc, true);
        current.reset(next);
    }
    if (!current) return ZR_ENOENT;
    zrlog__print(kTag, ZRLOG_VERBOSE2, "Looking up path [%s]%s -> [%s]\n", startId, path.c_str(),
                 current->getID());
    if (name && size > 0) snprintf(name, size, "%s", current->getName());
    ctx->object = current.release();
    return 0;
}

int KTVFSFSDB::getFileByID(const char* valtoken, const char* id, unsigned flags,
                           IKTMetadataFile** out) {
    if (shuttingDown_.load()) return ZR_EBUSY;
    holdSlots_[zrthread__slot(kHoldSlots)].lookups.fetch_add(1, std::memory_order_relaxed);
    const int rc = getFileByIDInt(valtoken, id, flags, out, nullptr);
    if (rc == ZR_ENOENT && id && isCatalogueOwnId(id, getFlags())) {
        zrlog__print(kTag, ZRLOG_ACCESS, "[%s:%s] Refusing the catalogue's own file by id\n",
                     vfsId_.c_str(), id);
        return ZR_EINVAL;
    }
    // A plain file or folder row an older catalogue kept for its own files is no object of the
    // share. What it serves from there on purpose stays: derived files are reached through
    // their owners' ids, and virtual folders, substreams and links have types of their own.
    if (rc == 0 && KTVFSFSDBMetadata__resourceKind(id) == 0) {
        KTVFSFSDBMetadata* record = recordOf(*out);
        const int type = record ? record->getFileType() : -1;
        if ((type == KTVFSFSDB_TYPE_FILE || type == KTVFSFSDB_TYPE_FOLDER) &&
            isCatalogueOwn(record->getPath())) {
            zrlog__print(kTag, ZRLOG_ACCESS, "[%s:%s] Refusing the catalogue's own file by id\n",
                         vfsId_.c_str(), id);
            (*out)->dnref();
            *out = nullptr;
            return ZR_EINVAL;
        }
    }
    return rc;
}

int KTVFSFSDB::getFileByIDInt(const char* valtoken, const char* id, unsigned flags,
                              IKTMetadataFile** out, sqlite3* conn) {
    if (!id || !out) return ZR_EINVAL;
    int kind = KTVFSFSDBMetadata__resourceKind(id);
    if (kind != 0) {
        KTRef<IKTMetadataFile> found;
        if (getFileByID(valtoken, id + 6, flags, found.put()) != 0) return ZR_ENOENT;
        KTVFSFSDBMetadata* owner = recordOf(found.get());
        if (!owner) return ZR_ENOENT;
        // The resource the owner holds: its own derived file, or the one a virtual folder
        // shows of a child.
        if (!owner->getResourcePath(kind)) return ZR_ENOENT;
        std::string path = owner->getResourcePath(kind);
        KTVFSFSDBMetadata* resource = nullptr;
        int rc = 0;
        KTVFSFSDBMetadata__newByID(&resource, this, id, path.c_str(), nullptr, nullptr, nullptr,
                                   nullptr, &rc, false);
        KTRef<KTVFSFSDBMetadata> held(resource);
        if (osStat(path.c_str(), nullptr) != 0) return ZR_ENOENT;
        // A resource answers for its owner's access, so the private filter hides it too.
        resource->inheritAccess(owner);
        *out = static_cast<IKTMetadataFile*>(held.release());
        return 0;
    }
    KTVFSFSDBMetadata* record = nullptr;
    int rc = 0;
    if (strcmp(id, "0") == 0) {
        if (osStat(".", nullptr) != 0) {
            rc = ZR_ENOENT;
            zrlog__print(kTag, ZRLOG_ERROR, "ACK! Failed to lookup root for service: '%s' %d\n",
                         vfsId_.c_str(), rc);
            noteRootMissing(true);
            zrlog__print(kTag, ZRLOG_VERBOSE3, "GETFILEBYID [%s] NOENT!\n", id);
            return rc;
        }
        noteRootMissing(false);
        KTVFSFSDBMetadata__newByPath(&record, this, nullptr, nullptr, "0", ".",
                                     KTVFS_TYPE_DIRECTORY, nullptr, nullptr);
    } else {
        static const char kHolder[] = "KTVFSFSDB::getFileByIDInt";
        KTVFSFSDBConn pooled(conn ? nullptr : this, kHolder);
        sqlite3* c = conn ? conn : pooled.get();
        if (!c) return ZR_ENOCONN;
        // A row read since the last committed write is taken again without SQLite (see
        // rowCacheUsable); the generation is read before the row, so that a write committed
        // after it leaves the copy unused.
        uint64_t generation = 0;
        const bool keep = rowCacheUsable(c, &generation);
        std::shared_ptr<const KTVFSFSDBRow> kept = keep ? rowCacheFind(id, generation) : nullptr;
        if (!kept) {
            // The "linkref" row comes along in the same read: a download asks for it, and a load
            // of every property would cost a second transaction.
            KTVFSFSDBCachedStmt stmt;
            if (dbPrepareCached_(kHolder, c,
                                 "SELECT " KTVFSFSDB_ROW_COLUMNS
                                 ", (SELECT pr_value FROM vfs_property WHERE pr_fileid=f_fileid "
                                 "AND pr_key='linkref') FROM vfs_files WHERE f_fileid=?",
                                 &stmt) != 0)
                return ZR_EUNSPEC;
            sqlite3_bind_text(stmt.get(), 1, id, -1, SQLITE_STATIC);
            if (sqlite3_step(stmt.get()) != SQLITE_ROW) {
                zrlog__print(kTag, ZRLOG_VERBOSE3, "GETFILEBYID [%s] NOENT!\n", id);
                return ZR_ENOENT;
            }
            auto row = std::make_shared<KTVFSFSDBRow>();
            row->capture(stmt.get());
            // The read ends here, before the record's own work (stat, writes) begins: a write
            // begun on this connection while the read still held its snapshot would be refused
            // as soon as another writer had committed since.
            stmt.reset();
            if (keep) rowCacheKeep(id, generation, row);
            kept = std::move(row);
        }
        if (kept) {
            // Read before the record takes the row over; it keeps the row alive.
            const char* linkRef = kept->text(kept->columnCount() - 1);
            KTVFSFSDBMetadata__newByRow(&record, this, std::move(kept), &rc);
            if (record) record->noteStoredLinkRef(reinterpret_cast<const unsigned char*>(linkRef));
        }
    }
    KTRef<KTVFSFSDBMetadata> held(record);
    if (rc == 0 && record &&
        (record->getFileType() > 2 || (record->getPath() && record->getPath()[0]))) {
        zrlog__print(kTag, ZRLOG_VERBOSE3, "GETFILEBYID [%s] '%s'\n", id,
                     record->getPath() ? record->getPath() : "");
        *out = static_cast<IKTMetadataFile*>(held.release());
        return 0;
    }
    zrlog__print(kTag, ZRLOG_VERBOSE3, "GETFILEBYID [%s] NOENT!\n", id);
    return ZR_ENOENT;
}

uint64_t KTVFSFSDB::TEST_lookupsByID() const {
    uint64_t n = 0;
    for (const HoldSlot& slot : holdSlots_) n += slot.lookups.load(std::memory_order_relaxed);
    return n;
}

int KTVFSFSDB::dbLazyLoadFile(KTVFSFSDBMetadata* record) {
    static const char kHolder[] = "KTVFSFSDB::dbLazyLoadFile";
    KTVFSFSDBConn conn(this, kHolder);
    if (!conn) return ZR_ENOCONN;
    KTVFSFSDBCachedStmt stmt;
    if (dbPrepareCached_(kHolder, conn.get(), KTVFSFSDB_ROW_SELECT " WHERE f_fileid=?", &stmt) !=
        0) {
        return ZR_EUNSPEC;
    }
    sqlite3_bind_text(stmt.get(), 1, record->getID(), -1, SQLITE_TRANSIENT);
    int rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_ROW) return record->loadRow(stmt.get());
    if (rc == SQLITE_DONE) return ZR_ENOENT;
    dbLogError_(conn.get(), kHolder, sqlite3_sql(stmt.get()));
    return ZR_EUNSPEC;
}
