// The catalogue's operations that change the tree: creation (with the filing of uploads that
// come without a folder), move, copy and the row steps of moves and deletes.
#include <fcntl.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "catalogue/ktvfs_fsdb.h"
#include "catalogue/ktvfs_fsdb_int.h"
#include "catalogue/ktvfs_fsdb_tasks.h"
#include "catalogue/ktvfs_fsdbmeta.h"
#include "catalogue/ktvfs_fsdbstream.h"
#include "catalogue/ktvfs_fsdbvfolders.h"
#include "core/ktfilestream.h"
#include "core/ktmap.h"
#include "core/ktstream.h"
#include "runtime/ktfile.h"
#include "runtime/zrcodec.h"
#include "runtime/zrcrypto_openssl.h"
#include "runtime/zrerror.h"
#include "runtime/zrlog.h"
#include "runtime/zrstring.h"
#include "runtime/zrthread.h"
#include "runtime/zrwin32.h"
#include "vfs/ktmetaapi.h"

namespace {

const char* const kTag = "FSDB";
using KTVFSFSDBInt::climbs;
using KTVFSFSDBInt::kDataFolder;
const size_t kPathMax = 4096;

using KTVFSFSDBInt::recordOf;

// Whether a relative path names the catalogue's hidden folder or something in it.
bool inDataFolder(const std::string& path) {
    size_t n = strlen(kDataFolder);
    return path.compare(0, n, kDataFolder) == 0 && (path.size() == n || path[n] == '/');
}

// "a/b" of a folder's relative path and a name; the base folder's "." is left out.
std::string join(const char* folder, const char* name) {
    if (!folder || !*folder || strcmp(folder, ".") == 0) return name;
    return std::string(folder) + "/" + name;
}

const char* property(IKTMap* properties, const char* key) {
    const char* value = properties ? properties->getString(key) : nullptr;
    return value && *value ? value : nullptr;
}

int64_t msOf(IKTMap* properties, const char* key) {
    const char* value = property(properties, key);
    return value ? int64_t(zrstrtoull(value, nullptr, 10)) : 0;
}

bool isTrueText(const char* text) {
    return text && strchr("YyTt1", text[0]) != nullptr && text[0];
}

// A folder name made from a tag: characters a Windows name may not hold become '_'. Empty when
// the tag gives none; -6 for a name that would climb or stay in place ("." and "..").
int folderName(const char* tag, std::string* out) {
    out->clear();
    if (!tag || !*tag) return 0;
    char buffer[256];
    if (zrpath__sanitizeName(tag, buffer, sizeof buffer) < 0) return ZR_EINVAL;
    if (strcmp(buffer, ".") == 0 || strcmp(buffer, "..") == 0) {
        zrlog__print(kTag, ZRLOG_ERROR, "Refusing the folder name '%s'\n", buffer);
        return ZR_EINVAL;
    }
    *out = buffer;
    return 0;
}

std::string derivedPrefix(const char* name) {
    if (strncmp(name, "PV", 2) == 0) return KTVFSFSDB_PREFIX_ST;
    if (strncmp(name, "TN-1", 4) == 0) return KTVFSFSDB_PREFIX_TN;
    if (strncmp(name, "TN", 2) == 0) return KTVFSFSDB_PREFIX_PV;
    char prefix[8];
    char a = name[0] ? name[0] : 'X';
    char b = name[0] && name[1] ? name[1] : 'X';
    snprintf(prefix, sizeof prefix, "XXJ%c%c-", toupper(static_cast<unsigned char>(a)),
             toupper(static_cast<unsigned char>(b)));
    return prefix;
}

using IdPairs = std::vector<std::pair<std::string, std::string>>;

// The row steps of a move, each statement prepared once for all the rows a folder's move
// rewrites. Runs inside the caller's transaction.
class RowMover {
  public:
    RowMover(KTVFSFSDB* db, sqlite3* conn) : db_(db), conn_(conn) {}

    // The row of oldId (when there is one) becomes the row of `path`: its path id, parent, name
    // and path; its property rows follow. *newId gets the path id. 0 or -1.
    int move(const char* oldId, const std::string& path, std::string* newId) {
        *newId = idOf(path);
        size_t slash = path.rfind('/');
        std::string parentId = slash == std::string::npos ? "0" : idOf(path.substr(0, slash));
        std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        const bool rekey = *newId != oldId;
        // A stale row at the new id goes, and the name may hide the row: the date counts follow.
        const std::string stale = rekey ? KTVFSFSDB__storedDateMember(db_, newId->c_str()) : "";
        const std::string before = KTVFSFSDB__storedDateMember(db_, oldId);
        int rc = 0;
        if (rekey) {
            rc = step(&drop_, "DELETE FROM vfs_files WHERE f_fileid=?", {newId->c_str()});
        }
        if (rc == 0) {
            rc = step(&update_,
                      "UPDATE vfs_files SET f_fileid=?, f_parentid=?, f_name=?, f_path=? "
                      "WHERE f_fileid=?",
                      {newId->c_str(), parentId.c_str(), name.c_str(), path.c_str(), oldId});
        }
        // Properties already kept under the new id (a stale object) give way to the moved ones.
        if (rc == 0 && rekey) {
            rc = step(&properties_,
                      "UPDATE OR REPLACE vfs_property SET pr_fileid=? WHERE pr_fileid=?",
                      {newId->c_str(), oldId});
        }
        if (rc == 0) {
            KTVFSFSDB__moveDateMember(db_, stale, "");
            KTVFSFSDB__moveDateMember(db_, before,
                                      KTVFSFSDB__storedDateMember(db_, newId->c_str()));
        }
        return rc;
    }

    // Every row whose path lies below oldPath moves below newPath. *changed gets the (old id,
    // new id) of each row whose id changed. 0 or -1.
    int moveBelow(const std::string& oldPath, const std::string& newPath, IdPairs* changed) {
        // The paths that begin with "old/" are exactly those from "old/" up to "old0" ('0'
        // follows '/'), compared byte by byte: no pattern characters to escape, and "old/x"
        // never matches "oldx/..." or "old-x".
        const std::string from = oldPath + "/";
        const std::string upTo = oldPath + "0";
        std::vector<std::pair<std::string, std::string>> rows;  // (id, path)
        {
            KTVFSFSDBStmt select;
            if (db_->dbPrepare_(kHolder, conn_,
                                "SELECT f_fileid, f_path FROM vfs_files WHERE f_path >= ? AND "
                                "f_path < ?",
                                &select) != 0) {
                return ZR_EUNSPEC;
            }
            sqlite3_bind_text(select.get(), 1, from.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(select.get(), 2, upTo.c_str(), -1, SQLITE_TRANSIENT);
            int rc;
            while ((rc = sqlite3_step(select.get())) == SQLITE_ROW) {
                const unsigned char* id = sqlite3_column_text(select.get(), 0);
                const unsigned char* path = sqlite3_column_text(select.get(), 1);
                if (id && path) {
                    rows.emplace_back(reinterpret_cast<const char*>(id),
                                      reinterpret_cast<const char*>(path));
                }
            }
            if (rc != SQLITE_DONE) {
                db_->dbLogError_(conn_, kHolder, sqlite3_sql(select.get()));
                return ZR_EUNSPEC;
            }
        }
        for (const auto& [id, path] : rows) {
            if (path.compare(0, from.size(), from) != 0) continue;
            std::string newId;
            if (move(id.c_str(), newPath + "/" + path.substr(from.size()), &newId) != 0)
                return ZR_EUNSPEC;
            if (newId != id) changed->emplace_back(id, newId);
        }
        return 0;
    }

  private:
    static constexpr const char* kHolder = "KTVFSFSDB::dbExecute";

    std::string idOf(const std::string& path) const {
        char id[KTVFSFSDB_ID_SIZE], scratch[KTVFSFSDB_CNAME_SIZE];
        KTVFSFSDBMetadata__getIDFromPath(path.c_str(), nullptr, db_->getFlags(), id, sizeof id,
                                         scratch, sizeof scratch);
        return id;
    }
    int step(KTVFSFSDBStmt* stmt, const char* sql, std::initializer_list<const char*> values) {
        if (!*stmt && db_->dbPrepare_(kHolder, conn_, sql, stmt) != 0) return ZR_EUNSPEC;
        sqlite3_reset(stmt->get());
        int at = 1;
        for (const char* value : values)
            sqlite3_bind_text(stmt->get(), at++, value, -1, SQLITE_TRANSIENT);
        return db_->dbStepStmt_(kHolder, stmt->get(), true, conn_);
    }

    KTVFSFSDB* db_;
    sqlite3* conn_;
    KTVFSFSDBStmt drop_, update_, properties_;
};

// Renames on disk and rewrites the rows (with a folder's, the rows below it) in one transaction
// that holds the write lock from before the rename to after the rows: a lookup that meets a file
// missing decides on its purge under the same lock, so it never sees the file moved while its
// row still names the old path. The rename is undone when the rows cannot follow.
int renameWithRows(KTVFSFSDB* db, const std::string& oldId, const std::string& oldPath,
                   const std::string& target, bool folder, IdPairs* below) {
    static const char kHolder[] = "KTVFSFSDB::moveObject";
    KTVFSFSDBWrite txn(db, kHolder);
    if (!txn) return ZR_ENOCONN;
    if (!txn.own() && sqlite3_get_autocommit(txn.get()) != 0) return ZR_EUNSPEC;
    int rc = 0;
    if (db->osStat(target.c_str(), nullptr) == 0 && !oldPath.empty() &&
        zrstrcasecmp(oldPath.c_str(), target.c_str()) != 0) {
        zrlog__print(kTag, ZRLOG_WARNING,
                     "[%s:%s] Renaming [%s] -> [%s] Failed: File at destination exists!\n",
                     db->getVFSID(), oldId.c_str(), oldPath.c_str(), target.c_str());
        rc = ZR_EEXIST;
    } else if ((rc = db->osRename(oldPath.c_str(), target.c_str())) != 0) {
        zrlog__print(kTag, ZRLOG_WARNING, "[%s:%s] Renaming [%s] -> [%s] Failed: %d\n",
                     db->getVFSID(), oldId.c_str(), oldPath.c_str(), target.c_str(), rc);
    } else {
        rc = db->moveDBObjectWithPath(oldId.c_str(), target.c_str(),
                                      folder ? oldPath.c_str() : nullptr, below);
        if (rc == 0 && txn.commit() != 0) rc = ZR_EUNSPEC;
        if (rc != 0) {
            below->clear();
            // The rows stay where they were, and so does the file.
            if (db->osRename(target.c_str(), oldPath.c_str()) != 0) {
                zrlog__print(kTag, ZRLOG_ERROR, "[%s:%s] Failed to move [%s] back to [%s]\n",
                             db->getVFSID(), oldId.c_str(), target.c_str(), oldPath.c_str());
            }
        }
    }
    if (rc != 0) txn.rollback();
    return rc;
}

}  // namespace

// ---- Creation ----

namespace {

// The refusals of a name a request gives a new object in `parentRecord` (null: the root). 0, or
// the code, logged.
int refuseNewName(KTVFSFSDBMetadata* parentRecord, const char* name, IKTMap* properties) {
    if (parentRecord && parentRecord->getFileType() == KTVFS_TYPE_FILE) {
        zrlog__print(kTag, ZRLOG_ERROR, "STOP CALLING CREATE OBJECT UNDER A NORMAL FILE!\n");
        return ZR_EUNSUPP;
    }
    if (name && strncmp(name, KTVFSFSDB_PREFIX_MARKER, 6) == 0) {
        zrlog__print(kTag, ZRLOG_ERROR, "DENYING CREATION OF 'XXJID-'-PREFIXED FILENAME: %s\n",
                     name);
        return ZR_EINVAL;
    }
    if (!name || !*name) {
        zrlog__print(kTag, ZRLOG_ERROR, "DENYING CREATION OF EMPTY FILENAME\n");
        return ZR_EINVAL;
    }
    // A request's name stays one component of the shared folder, outside the hidden folder
    // (an upload with a type is filed into a folder of its kind instead).
    std::string target = parentRecord ? join(parentRecord->getPath(), name) : name;
    bool filed = !parentRecord && property(properties, "mimetype");
    if (!KTMetaApiRPC__isValidName(name) || (!filed && inDataFolder(target))) {
        zrlog__print(kTag, ZRLOG_ERROR, "DENYING CREATION OF FILENAME: '%s'\n", name);
        return ZR_EINVAL;
    }
    return 0;
}

}  // namespace

int KTVFSFSDB::createObject(const char* valtoken, IKTMetadataFile* parent, const char* name,
                            int type, unsigned flags, IKTMap* properties, IKTMetadataFile** out) {
    KTVFSFSDBMetadata* parentRecord = recordOf(parent);
    if (parent && !parentRecord) return ZR_EINVAL;
    if (int refused = refuseNewName(parentRecord, name, properties); refused != 0) return refused;
    const char* ctime = property(properties, "ctime");
    const char* mtime = property(properties, "mtime");
    bool keepParentTime =
        parentRecord && ctime && mtime && strcmp(ctime, "0") != 0 && strcmp(mtime, "0") != 0;
    int64_t parentTime = keepParentTime ? parentRecord->getModifiedTime() : 0;
    // The new row, its dated folder and count, and the parent's kept time are written in one
    // transaction: one sync of the log makes them all durable before the caller is answered,
    // where a sync for each of them made every new file wait for four or five.
    static const char kHolder[] = "KTVFSFSDB::createObject";
    KTVFSFSDBWrite txn(this, kHolder);
    int rc = createObjectInt(valtoken, parent, name, type, flags, properties, out);
    if (rc == 0 && keepParentTime) parentRecord->setModifiedTime(parentTime);
    // What a failed create wrote is committed too, as each step's own commit did before.
    if (txn.commit() != 0) {
        if (rc == 0) {
            if (out && *out) (*out)->dnref();
            if (out) *out = nullptr;
            rc = ZR_EIO;
        }
    }
    return rc;
}

namespace {

// The path of a new object named `name` in the folder record `parentRecord`. 0;
// -28 (ZR_ENAMETOOLONG) when the full path would not fit.
int pathInFolder(size_t basePathLength, KTVFSFSDBMetadata* parentRecord, const char* name,
                 std::string* path) {
    const char* parentPath = parentRecord->getPath() ? parentRecord->getPath() : "";
    size_t needed = basePathLength + strlen(parentPath) + 1 + strlen(name);
    if (needed >= kPathMax - 1) {
        zrlog__print(kTag, ZRLOG_ERROR, "   -- Path name too long! %lld >= %llu\n",
                     static_cast<long long>(needed), static_cast<unsigned long long>(kPathMax));
        zrlog__print(kTag, ZRLOG_VERBOSE3, "CREATE_OBJECT [%s] -> FAIL: %d\n", name,
                     ZR_ENAMETOOLONG);
        return ZR_ENAMETOOLONG;
    }
    *path = join(parentPath, name);
    return 0;
}

// The id of a derived file `name` of the file record `parentRecord`, and its path under
// ".xjdata/tn/" (left empty for a name of no known kind under a record that is no file).
void derivedPathOf(KTVFSFSDB* db, KTVFSFSDBMetadata* parentRecord, const char* name,
                   std::string* path, std::string* derivedId) {
    std::string prefix = derivedPrefix(name);
    bool known = strncmp(name, "PV", 2) == 0 || strncmp(name, "TN", 2) == 0;
    *derivedId = prefix + parentRecord->getID();
    if (derivedId->size() > 63) derivedId->resize(63);
    char tn[1024];
    if ((parentRecord->getFileType() == KTVFS_TYPE_FILE || known) &&
        db->getTNPathPrefix(tn, sizeof tn, parentRecord->getID(), false) >= 0) {
        *path = std::string(tn) + name;
    }
}

// The folders an upload without a folder is filed in by its kind (and, for all but music, its
// date: *dated). 0; -6 (ZR_EINVAL) for an artist or album that makes no folder name.
int filingFolders(IKTMap* properties, std::vector<std::string>* chain, bool* dated) {
    const char* mime = property(properties, "mimetype");
    if (mime) {
        if (strncmp(mime, "video/", 6) == 0) {
            chain->push_back("Videos");
            *dated = true;
        } else if (strncmp(mime, "image/", 6) == 0) {
            chain->push_back("Photos");
            *dated = true;
        } else if (strncmp(mime, "audio/", 6) == 0) {
            chain->push_back("Music");
            std::string artist, album;
            const char* artistTag = property(properties, "albumArtist");
            if (!artistTag) artistTag = property(properties, "artist");
            if (folderName(artistTag, &artist) != 0 ||
                folderName(property(properties, "album"), &album) != 0) {
                return ZR_EINVAL;
            }
            if (!artist.empty()) chain->push_back(artist);
            if (!album.empty()) chain->push_back(album);
        } else {
            *dated = true;
        }
    }
    if (*dated) {
        int64_t ms = 0;
        for (const char* key : {"EXIF-DateTimeOriginal", "origtime", "ctime", "mtime"}) {
            ms = msOf(properties, key);
            if (ms != 0) break;
        }
        if (ms == 0) ms = zrtime__getTimeMs();
        time_t seconds = time_t(ms / 1000);
        struct tm utc {};
        gmtime_r(&seconds, &utc);
        char year[16], month[8];
        snprintf(year, sizeof year, "%04d", utc.tm_year + 1900);
        snprintf(month, sizeof month, "%02d", utc.tm_mon + 1);
        chain->push_back(year);
        chain->push_back(month);
    }
    return 0;
}

// An upload without a folder is filed by its kind and date: the folders are made (each new one
// with its row) and *path gets the upload's path in them. 0, or the first refusal.
int filedPath(KTVFSFSDB* db, IKTMap* properties, const char* name, std::string* path, bool* dated) {
    std::vector<std::string> chain;
    int rc = filingFolders(properties, &chain, dated);
    if (rc != 0) return rc;
    for (const std::string& folder : chain) {
        *path = path->empty() ? folder : *path + "/" + folder;
        int made = db->osMkdir(path->c_str(), 0777);
        if (made == 0) {
            KTVFSFSDBMetadata* record = nullptr;
            KTVFSFSDBMetadata__newByPath(&record, db, nullptr, nullptr, nullptr, path->c_str(),
                                         KTVFS_TYPE_DIRECTORY, nullptr, nullptr);
            if (record) record->dnref();
        } else if (made != ZR_EEXIST) {
            zrlog__print(kTag, ZRLOG_VERBOSE3, "CREATE_OBJECT [%s] -> FAIL: %d\n", path->c_str(),
                         made);
            return made;
        }
    }
    *path = path->empty() ? name : *path + "/" + name;
    return 0;
}

// Name conflicts of filed uploads: the same item (same origin and origin id) reuses its
// file; another one gets "NAME 1.EXT", "NAME 2.EXT" and so on.
void settleNameConflict(KTVFSFSDB* db, const char* name, const char* origin, const char* originId,
                        std::string* path) {
    size_t slash = path->rfind('/');
    std::string folder = slash == std::string::npos ? "" : path->substr(0, slash + 1);
    const char* dot = strrchr(name, '.');
    for (int counter = 0; db->osStat(path->c_str(), nullptr) == 0;) {
        KTVFSFSDBMetadata* existing = nullptr;
        int rc = 0;
        KTVFSFSDBMetadata__newByID(&existing, db, nullptr, path->c_str(), nullptr, nullptr, nullptr,
                                   nullptr, &rc, false);
        KTRef<KTVFSFSDBMetadata> held(existing);
        unsigned t = KTTYPE_STRING;
        const char* theirs = nullptr;
        std::string theirOrigin, theirOriginId;
        if (existing && existing->getProperty("origin", &t, &theirs) == 0 && theirs)
            theirOrigin = theirs;
        t = KTTYPE_STRING;
        theirs = nullptr;
        bool hasTheirId =
            existing && existing->getProperty("originid", &t, &theirs) == 0 && theirs && *theirs;
        if (hasTheirId) theirOriginId = theirs;
        if (theirOrigin == origin && (!originId || !hasTheirId || theirOriginId == originId)) break;
        zrlog__print(kTag, ZRLOG_VERBOSE, "   -- Name Conflict Different Origin: '%s'\n",
                     path->c_str());
        ++counter;
        char numbered[1024];
        if (dot) {
            snprintf(numbered, sizeof numbered, "%-.*s %d%s", int(dot - name), name, counter, dot);
        } else {
            snprintf(numbered, sizeof numbered, "%s %d", name, counter);
        }
        *path = folder + numbered;
    }
}

// Makes the new file (empty) or folder at `path`; other types have nothing on the disk. 0, or
// the refusal of the open or of the folder's creation.
int makeOnDisk(KTVFSFSDB* db, int type, const std::string& path, IKTMap* properties) {
    if ((type == KTVFS_TYPE_FILE || type == KTVFS_TYPE_SUBSTREAM) && !path.empty()) {
        unsigned openFlags = 0x1002;
        const char* overwrite = properties ? properties->getString("overwrite") : nullptr;
        if (overwrite) openFlags = isTrueText(overwrite) ? 0x3002 : 0x5002;
        KTRef<IKTStream> stream;
        int rc = db->osOpenStream(stream.put(), path.c_str(), openFlags, 0666);
        if (rc != 0) {
            zrlog__print(kTag, ZRLOG_VERBOSE3, "CREATE_OBJECT [%s] -> FAIL: %d\n", path.c_str(),
                         rc);
            return rc;
        }
        stream->close();
    } else if (type == KTVFS_TYPE_DIRECTORY) {
        int rc = db->osMkdir(path.c_str(), 0777);
        if (rc != 0) {
            zrlog__print(kTag, ZRLOG_VERBOSE3, "CREATE_OBJECT [%s] -> FAIL: %d\n", path.c_str(),
                         rc);
            return rc;
        }
    }
    return 0;
}

// The record of the new object (a new reference, or null): a derived file's by its id, with
// its parent's access; else one by its path (none for virtual types), owned by the valtoken's
// user.
KTVFSFSDBMetadata* newRecord(KTVFSFSDB* db, const char* valtoken, const char* name, int type,
                             KTVFSFSDBMetadata* parentRecord, const std::string& path,
                             const std::string& derivedId, IKTMap* properties, int* rc) {
    KTVFSFSDBMetadata* record = nullptr;
    if (!derivedId.empty()) {
        KTVFSFSDBMetadata__newByID(&record, db, derivedId.c_str(), path.c_str(), nullptr, nullptr,
                                   nullptr, properties, rc, false);
        if (record) record->inheritAccess(parentRecord);
        *rc = 0;
    } else {
        char owner[40] = "";
        zrvaltoken_s token;
        if (valtoken && zrvaltoken__parse(valtoken, -1, &token, sizeof token) == 0)
            zruuid__format(token.userId, owner, sizeof owner, ZRUUID_PLAIN);
        if (type >= KTVFS_TYPE_FILE && type <= KTVFS_TYPE_SUBSTREAM) {
            KTVFSFSDBMetadata__newByPath(&record, db, name, parentRecord, nullptr, path.c_str(),
                                         type, owner[0] ? owner : nullptr, properties);
        } else {
            KTVFSFSDBMetadata__newByPath(&record, db, name, parentRecord, nullptr, nullptr, type,
                                         owner[0] ? owner : nullptr, properties);
        }
    }
    return record;
}

}  // namespace

int KTVFSFSDB::createObjectInt(const char* valtoken, IKTMetadataFile* parent, const char* name,
                               int type, unsigned, IKTMap* properties, IKTMetadataFile** out) {
    if (!name || !*name) return ZR_EINVAL;
    KTVFSFSDBMetadata* parentRecord = recordOf(parent);
    if (parent && !parentRecord) return ZR_EINVAL;
    std::string path;
    std::string derivedId;
    bool dated = false;
    const char* origin = property(properties, "origin");
    const char* originId = property(properties, "originid");
    if (parentRecord && parentRecord->getFileType() == KTVFS_TYPE_DIRECTORY) {
        int rc = pathInFolder(basePathLength_, parentRecord, name, &path);
        if (rc != 0) return rc;
    } else if (parentRecord) {
        derivedPathOf(this, parentRecord, name, &path, &derivedId);
    } else if (properties) {
        int rc = filedPath(this, properties, name, &path, &dated);
        if (rc != 0) return rc;
    } else {
        path = name;
    }
    if (dated && origin) settleNameConflict(this, name, origin, originId, &path);
    int rc = makeOnDisk(this, type, path, properties);
    if (rc != 0) return rc;

    KTVFSFSDBMetadata* record =
        newRecord(this, valtoken, name, type, parentRecord, path, derivedId, properties, &rc);
    KTRef<KTVFSFSDBMetadata> held(record);
    if (!record) return ZR_ENOMEM;
    zrlog__print(kTag, ZRLOG_VERBOSE3, "CREATE_OBJECT [%s] -> [%s]\n", path.c_str(),
                 record->getID());
    if (out) *out = static_cast<IKTMetadataFile*>(held.release());
    return rc;
}

// ---- Whole uploads ----

namespace {

const char* const kPartsFolder = ".xjdata/parts";
const char* const kPartMark = ".xjpart-";
const size_t kTokenDigits = 12;
const size_t kNameRoom = 255;  // bytes of one name on the file systems a share lives on

// ".<name>.xjpart-<token>": a hidden name, which listings and scans pass by. A name too long to
// carry the rest is cut, before a whole UTF-8 character.
std::string besideName(const std::string& name, const char* token) {
    const size_t room = kNameRoom - 1 - strlen(kPartMark) - strlen(token);
    size_t keep = name.size() < room ? name.size() : room;
    while (keep > 0 && keep < name.size() &&
           (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80)
        --keep;
    return "." + name.substr(0, keep) + kPartMark + token;
}

// Whether the last component of a relative path has the form besideName gives.
bool isBesideName(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t mark = name.rfind(kPartMark);
    if (name.empty() || name[0] != '.' || mark == std::string::npos ||
        name.size() - mark - strlen(kPartMark) != kTokenDigits)
        return false;
    for (size_t i = mark + strlen(kPartMark); i < name.size(); ++i)
        if (!isxdigit(static_cast<unsigned char>(name[i]))) return false;
    return true;
}

}  // namespace

int KTVFSFSDB::realBelowBase(const char* relPath, std::string* out) const {
    // The confinement's own resolution of the path, links followed, is the answer: the base and
    // the path are resolved once.
    std::string full, below;
    int rc = fullPath(relPath, &full, true, true, &below);
    if (rc != 0) return rc;
    if (below.empty()) {
        // Nothing there (the confinement stopped at a parent), or the base folder itself.
        char real[PATH_MAX];
        return realpath(full.c_str(), real) ? ZR_EACCES : zrerror__fromErrno(errno);
    }
    KTFile_stat_s st;
    if (KTFile__stat((std::string(basePath_, basePathLength_) + below).c_str(), &st) != 0)
        return ZR_ENOENT;
    if ((st.mode & 0xF000) != KTFILE_MODE_REG) return ZR_EINVAL;
    *out = below.substr(1);
    return 0;
}

int KTVFSFSDB::writeBeside(const std::string& target, bool replace, IKTStream* source,
                           const char* fileId, int64_t size, IKTVFSProgressTracker* tracker) {
    uint8_t random[kTokenDigits / 2];
    char token[kTokenDigits + 1] = "";
    if (zrcrypto__random(nullptr, random, sizeof random) != 1 ||
        zrhex__encode(random, sizeof random, token, kTokenDigits) != int(kTokenDigits))
        return ZR_EUNSPEC;
    const size_t slash = target.rfind('/');
    const size_t nameAt = slash == std::string::npos ? 0 : slash + 1;
    const std::string beside = target.substr(0, nameAt) + besideName(target.substr(nameAt), token);
    // Noted before the file exists: no beside-file outlives a crash without its note.
    const std::string note = std::string(kPartsFolder) + "/" + token;
    KTRef<IKTStream> noted;
    if (osOpenStream(noted.put(), note.c_str(), 0x5002, 0600) == 0) {
        noted->write(beside.data(), int(beside.size()));
        noted->close();
    } else {
        zrlog__print(kTag, ZRLOG_WARNING, "Could not note the upload '%s'\n", beside.c_str());
    }
    KTRef<IKTStream> out;
    int rc = osOpenStream(out.put(), beside.c_str(), 0x5002, 0666);
    const bool made = rc == 0;
    if (made) {
        rc =
            KTVFSGeneric__copyInto(out.get(), source, fileId, -1, size, tracker, getCopySettings());
        const int closed = out->close();
        if (rc == 0) rc = closed;
    }
    if (rc == 0 && !replace) {
        rc = osRename(beside.c_str(), target.c_str());
    } else if (rc == 0) {
        std::string from, to;
        rc = fullPath(beside.c_str(), &from, true);
        if (rc == 0) rc = fullPath(target.c_str(), &to, true);
        forgetOpen(target.c_str());
        if (rc == 0) rc = KTFile__rename(from.c_str(), to.c_str());
    }
    if (rc != 0) {
        zrlog__print(kTag, ZRLOG_WARNING, "Upload to '%s' not put in place: %d\n", target.c_str(),
                     rc);
        if (made) osUnlink(beside.c_str());
    }
    osUnlink(note.c_str());
    return rc;
}

int KTVFSFSDB::writeIntoEmpty(const std::string& target, IKTStream* source, const char* fileId,
                              int64_t size, IKTVFSProgressTracker* tracker, bool asItStands) {
    if (size <= 0 || size > KTVFSFSDB_IN_PLACE_BYTES) return ZR_ENOTEMPTY;
    KTRef<IKTStream> out;
    if (asItStands) {
        // Not waiting on the open: the regular file the path showed may have been replaced by
        // one that would hold it (a pipe), which the check below then passes by.
        if (!baseRoot_ || climbs(target.c_str())) return ZR_ENOTEMPTY;
        const int fd =
            KTFile__openBeneathRoot(baseRoot_, target.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY, 0,
                                    KTFILE_BENEATH_NO_LINKS);
        if (fd < 0) return ZR_ENOTEMPTY;
        auto* opened = new (std::nothrow) KTStreamWin32(fd, KTSTREAM_O_WRITE, nullptr);
        if (!opened) {
            KTFile__close(fd);
            return ZR_ENOTEMPTY;
        }
        out.reset(opened);
    } else if (osOpenStream(out.put(), target.c_str(), KTSTREAM_O_WRITE, 0) != 0) {
        return ZR_ENOTEMPTY;
    }
    auto* file = dynamic_cast<KTStreamWin32*>(out.get());
    if (!file || KTFile__isEmptyAndAlone(file->getDescriptor()) != 1) {
        out->close();
        return ZR_ENOTEMPTY;
    }
    // The whole body first: a client that stops early leaves the file as empty as it was.
    KTMemStream* held = nullptr;
    int rc = KTMemStream__new(
        &held, nullptr, int(size),
        KTMEMSTREAM_READ | KTMEMSTREAM_WRITE | KTMEMSTREAM_OWNBUFFER | KTMEMSTREAM_ALLOCATE);
    KTRef<KTMemStream> body(held);
    if (rc == 0)
        rc = KTVFSGeneric__copyInto(body.get(), source, fileId, -1, size, tracker,
                                    getCopySettings());
    void* data = nullptr;
    int length = 0;
    if (rc == 0 && (body->getBuffer(&data, &length) != 0 || length != size)) rc = ZR_EOF;
    for (int done = 0; rc == 0 && done < length;) {
        const int n = out->write(static_cast<const char*>(data) + done, length - done);
        if (n <= 0) {
            rc = n < 0 ? n : ZR_EIO;
            // What the failed write left is no content anyone sent whole.
            if (file->reserveSpace(0) != 0)
                zrlog__print(kTag, ZRLOG_ERROR, "Could not empty '%s' after a failed write\n",
                             target.c_str());
            zrlog__print(kTag, ZRLOG_WARNING, "Upload to '%s' not written: %d\n", target.c_str(),
                         rc);
        }
        done += n > 0 ? n : 0;
    }
    const int closed = out->close();
    return rc != 0 ? rc : closed < 0 ? closed : 0;
}

int KTVFSFSDB::pushStream(KTVFSContext* ctx, IKTStream* source, int64_t offset, int64_t size,
                          int reserved, IKTVFSProgressTracker* tracker) {
    if (!ctx || !source) return ZR_EINVAL;
    KTVFSFSDBMetadata* record = recordOf(ctx->object);
    KTVFSFSDBMetadata* folder = recordOf(ctx->folder);
    const bool whole = offset == -1 && !isReadOnly();
    const bool fresh = whole && !ctx->object &&
                       (!ctx->folder || (folder && folder->getFileType() == KTVFS_TYPE_DIRECTORY));
    const bool replacing =
        whole && record && record->isRegularObject() &&
        (record->getFileType() == KTVFS_TYPE_FILE || record->getFileType() == KTVFS_TYPE_LINK);
    if (!fresh && !replacing)
        return KTVFSGeneric::pushStream(ctx, source, offset, size, reserved, tracker);
    std::string path;  // what the write replaces or makes, relative to the base folder
    bool replace = replacing;
    // A small whole upload into the empty file that createFile made goes into it in place: a
    // note, a file beside and a rename over the empty one would make and drop two inodes a file.
    // The regular file the lookup saw at the record's own path is opened there as the path
    // stands, when no link lies on the way: the path is then its real one, and the look for
    // where it really leads (two more opens and the kernel's names for them) is not needed.
    int rc = ZR_ENOTEMPTY;
    if (replacing && record->getFileType() == KTVFS_TYPE_FILE && record->getPath() &&
        (record->getStat().mode & 0xF000) == KTFILE_MODE_REG) {
        rc = writeIntoEmpty(record->getPath(), source, record->getID(), size, tracker, true);
    }
    const bool inPlace = rc == 0;
    if (rc == ZR_ENOTEMPTY) {
        rc = 0;
        if (replacing) {
            KTVFSFSDBMetadata* target = record;
            if (record->getFileType() == KTVFS_TYPE_LINK)
                target =
                    record->loadLinkedFile() == 0 ? recordOf(record->getLinkedFile()) : nullptr;
            rc = target && target->getPath() ? realBelowBase(target->getPath(), &path) : ZR_ENOENT;
        } else if ((rc = refuseNewName(folder, ctx->path, nullptr)) == 0) {
            path = folder ? join(folder->getPath(), ctx->path) : ctx->path;
            // A name taken already is that file's new content, as a write to it would be.
            replace = osStat(path.c_str(), nullptr) == 0;
            if (replace) rc = realBelowBase(std::string(path).c_str(), &path);
        }
        if (rc != 0) {
            zrlog__print(kTag, ZRLOG_WARNING, "Refused a whole upload to '%s': %d\n",
                         record ? record->getID() : ctx->path, rc);
            return rc;
        }
        char id[KTVFSFSDB_ID_SIZE], scratch[KTVFSFSDB_CNAME_SIZE];
        if (record) {
            snprintf(id, sizeof id, "%s", record->getID());
        } else {
            KTVFSFSDBMetadata__getIDFromPath(path.c_str(), nullptr, getFlags(), id, sizeof id,
                                             scratch, sizeof scratch);
        }
        rc = replace ? writeIntoEmpty(path, source, id, size, tracker) : ZR_ENOTEMPTY;
        if (rc == ZR_ENOTEMPTY) rc = writeBeside(path, replace, source, id, size, tracker);
    }
    if (rc != 0) return rc;
    KTRef<IKTMetadataFile> made;
    IKTMetadataFile* file = ctx->object;
    if (!file) {
        rc = createObject(ctx->valtoken, ctx->folder, ctx->path, KTVFS_TYPE_FILE,
                          KTVFS_CREATE_RESERVED, nullptr, made.put());
        if (rc != 0) {
            if (!replace) osUnlink(path.c_str());
            return rc;
        }
        file = made.get();
    }
    if (ctx->mimetype) file->setMimeType(ctx->mimetype);
    // The close of the catalogue's own writing stream brings the row to the new content and
    // announces it (the stream events, the media work a written file needs).
    KTRef<IKTStream> written;
    const char* clientType = ctx->caller ? ctx->caller->clientType : nullptr;
    if (openStreamInt(file, KTVFS_OPEN_WRITE_AT, clientType, ctx->caller, written.put()) == 0) {
        KTFile_stat_s st{};
        auto* stream = dynamic_cast<KTVFSFSDBStream*>(written.get());
        // What went in place is the whole body into an empty file: its size is the file's.
        if (stream && inPlace) {
            stream->addBytesWritten(size);
        } else if (stream && osStat(path.c_str(), &st) == 0) {
            stream->addBytesWritten(st.size);
        }
        written->close();
    }
    if (made) ctx->object = made.release();
    return 0;
}

void KTVFSFSDB::removeLeftoverUploads() {
    std::string folder;
    if (fullPath(kPartsFolder, &folder, true, true) != 0 || KTFile__stat(folder.c_str(), nullptr))
        return;
    std::vector<std::string> notes;
    zrftw(
        folder.c_str(),
        [](const char* path, const zrfile_stat_s*, int type, zrftw_s* state, void* context) {
            if (state->level == 1 && type == ZRFTW_F)
                static_cast<std::vector<std::string>*>(context)->push_back(path + state->base);
            return int(ZRFTW_CONTINUE);
        },
        1, 0, &notes);
    for (const std::string& name : notes) {
        const std::string note = std::string(kPartsFolder) + "/" + name;
        std::string beside;
        KTRef<IKTStream> in;
        if (osOpenStream(in.put(), note.c_str(), KTSTREAM_O_READ, 0) == 0) {
            char buffer[4096];
            int n;
            while ((n = in->read(buffer, sizeof buffer)) > 0) beside.append(buffer, size_t(n));
            in->close();
        }
        if (isBesideName(beside) && osUnlink(beside.c_str()) == 0)
            zrlog__print(kTag, ZRLOG_WARNING, "Removed the unfinished upload '%s'\n",
                         beside.c_str());
        osUnlink(note.c_str());
    }
}

// ---- Move ----

int KTVFSFSDB::moveObject(const char*, IKTMetadataFile* object, IKTMetadataFile* newParent,
                          const char* newName, unsigned, IKTVFSProgressTracker*,
                          IKTMetadataFile** out) {
    KTVFSFSDBMetadata* record = recordOf(object);
    KTVFSFSDBMetadata* parentRecord = recordOf(newParent);
    if (!record || (newParent && !parentRecord)) return ZR_EINVAL;
    const std::string oldId = record->getID();
    const std::string oldPath = record->getPath() ? record->getPath() : "";
    // A new name comes from a request; the record's own came from the disk.
    const bool renamed = newName && *newName;
    const char* name = renamed ? newName : record->getName();
    if (renamed ? !KTMetaApiRPC__isValidName(name) : !name || !*name) {
        zrlog__print(kTag, ZRLOG_ERROR, "[%s:%s] Refusing the new name '%s'\n", vfsId_.c_str(),
                     oldId.c_str(), name ? name : "");
        return ZR_EINVAL;
    }
    std::string target;
    // The rows below a moved folder whose ids changed: (old id, new id).
    IdPairs below;
    bool onDisk = parentRecord && parentRecord->getPath() && parentRecord->getPath()[0];
    if (onDisk) {
        std::string joined = join(parentRecord->getPath(), name);
        if (joined.size() >= kPathMax) return ZR_ENAMETOOLONG;
        std::vector<char> canon(joined.begin(), joined.end());
        canon.push_back('\0');
        if (zrpath__canon(canon.data()) != 0) return ZR_EINVAL;
        target = canon.data();
        // Never into the hidden folder, and never a folder into itself.
        if (inDataFolder(target) || target == "." ||
            (!oldPath.empty() && target.compare(0, oldPath.size() + 1, oldPath + "/") == 0)) {
            zrlog__print(kTag, ZRLOG_ERROR, "[%s:%s] Refusing to move [%s] -> [%s]\n",
                         vfsId_.c_str(), oldId.c_str(), oldPath.c_str(), target.c_str());
            return ZR_EINVAL;
        }
        zrlog__print(kTag, ZRLOG_VERBOSE, "[%s:%s] Renaming [%s] -> [%s]\n", vfsId_.c_str(),
                     oldId.c_str(), oldPath.c_str(), target.c_str());
        int rc = renameWithRows(this, oldId, oldPath, target,
                                record->getFileType() == KTVFS_TYPE_DIRECTORY, &below);
        if (rc != 0) return rc;
    } else {
        target = name;
        int rc = moveDBObjectWithoutPath(oldId.c_str(), target.c_str());
        if (rc != 0) return rc;
    }

    KTVFSFSDBMetadata* moved = nullptr;
    int rc = 0;
    if (onDisk) {
        KTVFSFSDBMetadata__newByID(&moved, this, nullptr, target.c_str(), nullptr, nullptr, nullptr,
                                   nullptr, &rc, false);
    } else {
        KTRef<IKTMetadataFile> found;
        rc = getFileByIDInt(nullptr, oldId.c_str(), 0, found.put(), nullptr);
        moved = found ? recordOf(found.get()) : nullptr;
        if (moved) moved->upref();
    }
    KTRef<KTVFSFSDBMetadata> held(moved);
    if (!moved) return rc ? rc : ZR_ENOENT;
    const std::string newId = moved->getID();
    if (newId != oldId) moveObjectMetadata(oldId.c_str(), newId.c_str(), moved);
    int type = moved->getFileType();
    if ((type == KTVFS_TYPE_FILE || type == KTVFS_TYPE_SUBSTREAM) && getHooks())
        getHooks()->removeFileTasks(this, oldId.c_str(), 0);
    if (!below.empty()) {
        KTRef<KTVFSFSDBBGMove> task(
            new KTVFSFSDBBGMove(this, oldId.c_str(), newId.c_str(), std::move(below)));
        if (queueTask(task.get(), task->getPriority(), nullptr) != 0) {
            zrlog__print(kTag, ZRLOG_WARNING, "Failed creating background task on user xc req: %s",
                         oldId.c_str());
            // The derived files are carried over here instead of being left behind.
            task->doTask();
        }
    }
    moved->commitChanges();
    if (out) *out = static_cast<IKTMetadataFile*>(held.release());
    return 0;
}

int KTVFSFSDB::moveDBObjectWithPath(const char* oldId, const char* newPath, const char* oldPath,
                                    std::vector<std::pair<std::string, std::string>>* moved) {
    static const char kHolder[] = "KTVFSFSDB::dbExecute";
    std::string path = newPath ? newPath : "";
    if (!path.empty() && path.back() == '/') path.pop_back();
    KTVFSFSDBConn conn(this, kHolder);
    if (!conn) return ZR_ENOCONN;
    // The moved row wins over a row already at the new id (a listing made before the move, or a
    // stale row): all steps run as one, so the moved values are never lost.
    if (dbExecConn_(kHolder, "SAVEPOINT move_row", true, conn.get()) != 0) return ZR_EUNSPEC;
    RowMover mover(this, conn.get());
    std::string newId;
    int rc = mover.move(oldId, path, &newId);
    std::vector<std::pair<std::string, std::string>> changed;
    if (rc == 0 && oldPath && *oldPath) rc = mover.moveBelow(oldPath, path, &changed);
    if (rc != 0) dbExecConn_(kHolder, "ROLLBACK TO move_row", true, conn.get());
    dbExecConn_(kHolder, "RELEASE move_row", true, conn.get());
    if (rc == 0 && moved) *moved = std::move(changed);
    return rc;
}

int KTVFSFSDB::moveDBObjectWithoutPath(const char* oldId, const char* newName) {
    static const char kHolder[] = "KTVFSFSDB::dbExecute";
    KTVFSFSDBConn conn(this, kHolder);
    if (!conn) return ZR_ENOCONN;
    KTVFSFSDBStmt stmt;
    int rc =
        dbPrepare_(kHolder, conn.get(), "UPDATE vfs_files SET f_name=? WHERE f_fileid=?", &stmt);
    if (rc != 0) return rc;
    sqlite3_bind_text(stmt.get(), 1, newName, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt.get(), 2, oldId, -1, SQLITE_TRANSIENT);
    return dbStepStmt_(kHolder, stmt.get(), true, conn.get());
}

int KTVFSFSDB::moveObjectMetadata(const char* oldId, const char* newId,
                                  KTVFSFSDBMetadata* newObject) {
    char oldPrefix[512], newPrefix[512];
    int oldLength = getTNPathPrefix(oldPrefix, sizeof oldPrefix, oldId, false);
    if (oldLength >= 0) {
        std::string oldFolder(oldPrefix, size_t(strrchr(oldPrefix, '/') - oldPrefix));
        // Only objects with derived files get folders for them.
        if (osStat(oldFolder.c_str(), nullptr) == 0 &&
            getTNPathPrefix(newPrefix, sizeof newPrefix, newId, true) >= 0) {
            int64_t mtime = newObject ? newObject->getModifiedTime() : 0;
            static const struct {
                const char* name;
                const char* stamp;
            } kFiles[] = {{"TN-126", "tnstamp"}, {"TN-640", "tnstamp"}, {"PV", "xcstamp"}};
            for (const auto& f : kFiles) {
                std::string from = std::string(oldPrefix) + f.name;
                std::string to = std::string(newPrefix) + f.name;
                if (osRename(from.c_str(), to.c_str()) == 0 && newObject)
                    newObject->setProperty(f.stamp, KTTYPE_INT64, static_cast<const void*>(&mtime));
            }
            std::string folder = oldFolder;
            for (;;) {
                if (folder.size() <= strlen(".xjdata/tn") || osRmdir(folder.c_str(), false) != 0)
                    break;
                size_t slash = folder.rfind('/');
                if (slash == std::string::npos) break;
                folder.resize(slash);
            }
        }
    }
    // The music index names objects by id: the moved track is filed again under its new one.
    if (newObject) newObject->moveMusicIndex(oldId);
    return 0;
}

int KTVFSFSDB::deleteObjectBGQRecursed(const char* id) {
    static const char kHolder[] = "KTVFSFSDB::deleteObjectBGQRecursed";
    std::vector<std::string> children;
    {
        KTVFSFSDBConn conn(this, kHolder);
        if (!conn) return ZR_ENOCONN;
        KTVFSFSDBStmt stmt;
        if (dbPrepare_(kHolder, conn.get(), "SELECT f_fileid FROM vfs_files WHERE f_parentid=?",
                       &stmt) == 0) {
            sqlite3_bind_text(stmt.get(), 1, id, -1, SQLITE_TRANSIENT);
            while (sqlite3_step(stmt.get()) == SQLITE_ROW) {
                const unsigned char* child = sqlite3_column_text(stmt.get(), 0);
                if (child) children.emplace_back(reinterpret_cast<const char*>(child));
            }
        }
    }
    int result = 0;
    for (const std::string& child : children) result = deleteObjectBGQRecursed(child.c_str());
    KTRef<IKTMetadataFile> found;
    if (getFileByIDInt(nullptr, id, 0, found.put(), nullptr) == 0) {
        KTRef<IKTVFSDBMeta> meta;
        if (meta.query(found.get(), KTTYPE_IID_IKTVFSDBMETA) == 0)
            meta->deleteMetadataImpl(0, true);
    }
    return result;
}

int KTVFSFSDB::queueBackgroundDelete(const char* id) {
    KTRef<KTVFSFSDBBGDelete> task(new KTVFSFSDBBGDelete(this, id));
    if (queueTask(task.get(), task->getPriority(), nullptr) != 0) {
        zrlog__print(kTag, ZRLOG_WARNING, "Failed creating background task on user del req: %s",
                     id);
        return ZR_EBUSY;
    }
    return 0;
}

// ---- Copy ----

namespace {

// The record of the copy made at `target`, with the source's own columns.
void recordCopy(KTVFSFSDB* db, KTVFSFSDBMetadata* source, const std::string& target) {
    KTVFSFSDBMetadata* made = nullptr;
    int built = 0;
    KTVFSFSDBMetadata__newByID(&made, db, nullptr, target.c_str(), nullptr, nullptr, nullptr,
                               nullptr, &built, false);
    KTRef<KTVFSFSDBMetadata> held(made);
    if (!made) return;
    int copied = source->copyColumnProperties(made);
    if (copied != 0) {
        zrlog__print(kTag, ZRLOG_WARNING, "Failed to copy metadata '%s' %d\n",
                     source->getPath() ? source->getPath() : "", copied);
    }
    made->commitChanges();
}

int copyTree(KTVFSFSDB* db, KTVFSFSDBMetadata* source, const std::string& target, int depth) {
    if (depth > 256) return ZR_EINVAL;
    const char* sourcePath = source->getPath() ? source->getPath() : "";
    if (source->getFileType() == KTVFS_TYPE_DIRECTORY) {
        int rc = db->osMkdir(target.c_str(), 0777);
        if (rc != 0) {
            zrlog__print(kTag, ZRLOG_WARNING, "Failed to create directory '%s' errno=%d\n",
                         target.c_str(), rc);
            return rc;
        }
        recordCopy(db, source, target);
        // The folder's entries as the disk has them (links are not followed).
        std::vector<std::string> names;
        std::string full = std::string(db->getBasePath()) + "/" + sourcePath;
        auto collect = [](const char* path, const zrfile_stat_s*, int type, zrftw_s* state,
                          void* context) -> int {
            if (state->level == 1 && (type == ZRFTW_F || type == ZRFTW_D))
                static_cast<std::vector<std::string>*>(context)->emplace_back(path + state->base);
            return ZRFTW_CONTINUE;
        };
        zrftw(full.c_str(), collect, 1, 0, &names);
        for (const std::string& name : names) {
            // A name the catalogue could not split back out of a path is left behind.
            if (name.find_first_of("/\\") != std::string::npos || name == kDataFolder) continue;
            KTVFSFSDBMetadata* child = nullptr;
            int childRc = 0;
            std::string childPath = join(sourcePath, name.c_str());
            KTVFSFSDBMetadata__newByID(&child, db, nullptr, childPath.c_str(), nullptr, nullptr,
                                       nullptr, nullptr, &childRc, false);
            KTRef<KTVFSFSDBMetadata> childHeld(child);
            if (child && childRc == 0) copyTree(db, child, target + "/" + name, depth + 1);
        }
        return 0;
    }
    int rc = db->osCopyFile(sourcePath, target.c_str());
    if (rc < 0) return rc;
    recordCopy(db, source, target);
    return 0;
}

}  // namespace

int KTVFSFSDB::copyObject(const char*, IKTMetadataFile* source, IKTMetadataFile* destinationFolder,
                          const char* name, unsigned, IKTVFSProgressTracker*,
                          IKTMetadataFile** out) {
    KTVFSFSDBMetadata* record = recordOf(source);
    KTVFSFSDBMetadata* folder = recordOf(destinationFolder);
    if (!record || !record->getPath() || (destinationFolder && !folder)) return ZR_EINVAL;
    if (name && *name) {
        if (!KTMetaApiRPC__isValidName(name)) return ZR_EINVAL;
    } else {
        name = record->getName();
        if (!name || !*name) return ZR_EINVAL;
    }
    std::string target = folder ? join(folder->getPath(), name) : name;
    std::string sourcePath = record->getPath();
    // Never into the hidden folder, and never a folder into itself (the copy would keep
    // finding what it just made).
    if (inDataFolder(target) || sourcePath == "." || target == sourcePath ||
        target.compare(0, sourcePath.size() + 1, sourcePath + "/") == 0) {
        zrlog__print(kTag, ZRLOG_ERROR, "Refusing to copy '%s' to '%s'\n", sourcePath.c_str(),
                     target.c_str());
        return ZR_EINVAL;
    }
    int rc = copyTree(this, record, target, 0);
    if (rc != 0) return rc;
    KTVFSFSDBMetadata* made = nullptr;
    int built = 0;
    KTVFSFSDBMetadata__newByID(&made, this, nullptr, target.c_str(), nullptr, nullptr, nullptr,
                               nullptr, &built, false);
    KTRef<KTVFSFSDBMetadata> held(made);
    if (!made) return ZR_ENOENT;
    if (out) *out = static_cast<IKTMetadataFile*>(held.release());
    return 0;
}
