// The catalogue's listings: records for a listing's response with their properties in one
// query, brief listings, shared files and the old folder-sync rows.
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

// Turns rows of the catalogue, or records already found, into lists that are handed to the caller.
// Where a method queries here, it takes a pooled connection for its own scope and makes the
// statement after it, so the statement is finalized before the connection goes back. Folder syncs
// become plain maps and shared files become records, while the bulk step takes files found earlier
// and fills in their properties with one query. The brief listing runs no query itself but passes
// the work to the folder's record.
const char* const kTag = "FSDB";

using KTVFSFSDBInt::recordOf;

}  // namespace

// Clears *out before anything can fail, so on an error after that the caller finds null there; the
// list is handed over only once the rows have been read.
int KTVFSFSDB::iterateFolderSyncs(IKTIter** out) {
    if (!out) return ZR_EINVAL;
    *out = nullptr;
    static const char kHolder[] = "KTVFSFSDB::iterateFolderSyncs";
    KTVFSFSDBConn pooled(this, kHolder);
    if (!pooled) return ZR_ENOCONN;
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(pooled.get(),
                           "SELECT fs_id, fs_srcfileid, fs_dstfileid, fs_dstdeviceid, "
                           "fs_dstserviceid, fs_isenabled, fs_subdevid FROM vfs_folder_syncs",
                           -1, &raw, nullptr) != SQLITE_OK) {
        sqlite3_finalize(raw);
        return ZR_EUNSPEC;
    }
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, sqlite3_finalize);
    KTRef<KTListIterator> list(
        new (std::nothrow) KTListIterator(nullptr, KTTYPE_IID_IKTMAP, KTLISTITER_OWNLIST, nullptr));
    if (!list) return ZR_ENOMEM;
    // One "foldersync" map per row; a missing sub-device reads "(NULL)", as the rows always did.
    static const char* const kKeys[] = {"syncid",       "srcfileid", "dstfileid", "dstdeviceid",
                                        "dstserviceid", "isenabled", "subdevid"};
    while (sqlite3_step(stmt.get()) == SQLITE_ROW) {
        KTRef<KTMap> record(KTMap__new("foldersync", 0, 0, nullptr));
        if (!record) return ZR_ENOMEM;
        // Column i is stored under kKeys[i], so the SELECT, kKeys and the 7 must change together:
        // column 0, fs_id, becomes "syncid" and column 6, fs_subdevid, becomes "subdevid".
        for (int i = 0; i < 7; ++i) {
            const unsigned char* text = sqlite3_column_text(stmt.get(), i);
            record->setStringAtKey(kKeys[i], text ? reinterpret_cast<const char*>(text) : "(NULL)",
                                   0);
        }
        list->append(static_cast<IKTMap*>(record.get()));
    }
    *out = list.release();
    return 0;
}

// Drains `files` into a new list in the same order. A null `files` gives an empty list, and the
// list comes back even when the property query cannot be prepared.
IKTIter* KTVFSFSDB::prepareBulkResponse(IKTIter* files) {
    static const char kHolder[] = "KTVFSFSDB::prepareBulkResponse";
    zrlog__print(kTag, ZRLOG_VERBOSE, " +++ Preparing Bulk Response (%p)...\n",
                 static_cast<void*>(files));
    auto* list =
        new KTListIterator(nullptr, KTTYPE_IID_IKTMETADATAFILE, KTLISTITER_OWNLIST, nullptr);
    // Borrowed pointers: each file's KTRef ends with its turn of the loop, so the records have to
    // stay alive through the list until the property rows are handed out.
    std::unordered_map<std::string, KTVFSFSDBMetadata*> byId;
    std::vector<std::string> ids;
    while (files) {
        unsigned tag = KTTYPE_IID_IKTMETADATAFILE;
        void* value = nullptr;
        if (files->getNext(&tag, &value) < 0) break;
        KTRef<IKTMetadataFile> file(static_cast<IKTMetadataFile*>(value));
        if (!file) continue;
        list->append(file.get());
        KTVFSFSDBMetadata* record = recordOf(file.get());
        // The emplace comes last so that only records still to be loaded enter the map. Of two
        // files with the same id, only the first is filled here; the second is still listed.
        if (record && !record->arePropertiesLoaded() && record->getID() &&
            byId.emplace(record->getID(), record).second) {
            record->beginBulkProperties();
            ids.push_back(record->getID());
        }
    }
    zrlog__print(kTag, ZRLOG_VERBOSE, "     Bulk Loading %d file property records...\n",
                 int(ids.size()));
    if (!ids.empty()) {
        std::string sql =
            "SELECT pr_key, pr_value, pr_fileid FROM vfs_property WHERE pr_fileid in (";
        // One placeholder per id: three ids give "in (?,?,?)". They are bound below as 1 to 3,
        // since SQLite counts parameters from 1.
        for (size_t i = 0; i < ids.size(); ++i) sql += i ? ",?" : "?";
        sql += ")";
        KTVFSFSDBConn conn(this, kHolder);
        KTVFSFSDBStmt stmt;
        if (conn && dbPrepare_(kHolder, conn.get(), sql.c_str(), &stmt) == 0) {
            for (size_t i = 0; i < ids.size(); ++i)
                sqlite3_bind_text(stmt.get(), int(i + 1), ids[i].c_str(), -1, SQLITE_TRANSIENT);
            while (sqlite3_step(stmt.get()) == SQLITE_ROW) {
                // The pointer is good only until the next step, and NULL reads as "".
                auto text = [&](int c) {
                    const unsigned char* t = sqlite3_column_text(stmt.get(), c);
                    return t ? reinterpret_cast<const char*>(t) : "";
                };
                zrlog__print(kTag, ZRLOG_VERBOSE2, "     Bulk Load:  '%s' '%s' -> '%s'\n", text(2),
                             text(0), text(1));
                // The query sets no order, so each row finds its record by the file id in column
                // 2.
                auto found = byId.find(text(2));
                if (found != byId.end()) found->second->addStoredProperty(text(0), text(1));
            }
        }
    }
    zrlog__print(kTag, ZRLOG_VERBOSE, " --- Bulk response prepared\n");
    return list;
}

// Unlike iterateFolderSyncs, leaves *out untouched on failure. The join yields a row per matching
// property, so a file appears once for each "share" row it has.
int KTVFSFSDB::iterateSharedFiles(IKTIter** out) {
    static const char kHolder[] = "KTVFSFSDB::iterateSharedFiles";
    if (!out) return ZR_EINVAL;
    KTVFSFSDBConn conn(this, kHolder);
    if (!conn) return ZR_ENOCONN;
    KTVFSFSDBStmt stmt;
    if (dbPrepare_(kHolder, conn.get(),
                   KTVFSFSDB_ROW_SELECT
                   " INNER JOIN vfs_property ON pr_fileid=f_fileid WHERE pr_key=?",
                   &stmt) != 0) {
        return ZR_EINVAL;
    }
    sqlite3_bind_text(stmt.get(), 1, "share", -1, SQLITE_STATIC);
    KTRef<KTListIterator> list(
        new KTListIterator(nullptr, KTTYPE_IID_IKTMETADATAFILE, KTLISTITER_OWNLIST, nullptr));
    while (sqlite3_step(stmt.get()) == SQLITE_ROW) {
        KTVFSFSDBMetadata* record = nullptr;
        int rc = 0;
        KTVFSFSDBMetadata__newByID(&record, this, nullptr, nullptr, nullptr, nullptr, stmt.get(),
                                   nullptr, &rc, false);
        // Drops the creation reference at the end of each turn, also for a record that is not
        // listed because rc is not 0.
        KTRef<KTVFSFSDBMetadata> held(record);
        if (rc == 0 && record) list->append(static_cast<IKTMetadataFile*>(record));
    }
    *out = list.release();
    return 0;
}

int KTVFSFSDB::listBrief(IKTMetadataFile* folder, const std::string& below,
                         std::vector<KTVFSBriefEntry>* out) {
    // A folder without a catalogue record, or with one from another catalogue, gets the same
    // ZR_EUNSUPP as a null `out`.
    KTVFSFSDBMetadata* record = recordOf(folder);
    if (!record || !out || record->getCatalogue() != this) return ZR_EUNSUPP;
    return record->listBrief(below, out);
}
