// A catalogue record beyond its own row: derived files and their resources, streams of content
// and derived files, links, the record's own fields of the record "file", and deletion with
// everything that hangs on an object.
#include "catalogue/ktvfs_fsdbres.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "catalogue/ktsearchcrit.h"
#include "catalogue/ktvfs_fsdb.h"
#include "catalogue/ktvfs_fsdb_int.h"
#include "catalogue/ktvfs_fsdbmeta.h"
#include "catalogue/ktvfs_fsdbsearch.h"
#include "catalogue/ktvfs_fsdbvfolders.h"
#include "core/ktiter.h"
#include "core/ktmap.h"
#include "core/ktqburi.h"
#include "core/ktrpcserver.h"
#include "core/ktstr.h"
#include "runtime/zrerror.h"
#include "runtime/zrlog.h"

namespace {

const char* const kTag = "FSDBMD";
using KTVFSFSDBInt::kDataFolder;

using KTVFSFSDBInt::str;

// One kind of derived file, with the texts of its log lines.
struct Derived {
    int kind;            // the resource kind of a stream open
    const char* suffix;  // after the derived-file prefix
    int64_t bit;         // in f_dbflags
    const char* mimeType;
    const char* stamp;  // the stamp a rename hands to the other record
    const char* unlinked;
    const char* removed;
    const char* found;
    const char* renamed;
    const char* copied;
    // Null for the streamnail: stealResources, which prints this text, walks the thumbnail and
    // preview kinds alone. A kind added to that loop needs a text here.
    const char* stole;
};
// updateTN walks this table for each mode, building a path as prefix plus suffix, so a thumbnail's
// file name ends in "___TN-126". A kind listed here also needs its case in resourceOf, because
// updateTN dereferences that result without a test.
const Derived kDerived[] = {
    {KTVFS_RES_TN, "TN-126", KTVFSFSDB_DBFLAG_TN, "image/jpeg", "tnstamp",
     "UPDATE-TN: Unlinked thumbnail '%s'\n", "UPDATE-TN: Removed thumbnail '%s'\n",
     "UPDATE-TN: Found a thumbnail %s: '%s'\n", "UPDATE-TN: Renamed thumbnail '%s' -> '%s'\n",
     "UPDATE-TN: Copied thumbnail '%s' -> '%s'\n",
     "UPDATE-TN: Stole a thumbnail for '%s' from '%s': '%s'\n"},
    {KTVFS_RES_PV, "TN-640", KTVFSFSDB_DBFLAG_PV, "image/jpeg", "tnstamp",
     "UPDATE-TN: Unlinked preview '%s'\n", "UPDATE-TN: Removed preview '%s'\n",
     "UPDATE-TN: Found a preview %s: '%s'\n", "UPDATE-TN: Renamed preview '%s' -> '%s'\n",
     "UPDATE-TN: Copied preview '%s' -> '%s'\n",
     "UPDATE-TN: Stole a preview for '%s' from '%s': '%s'\n"},
    {KTVFS_RES_ST, "PV", KTVFSFSDB_DBFLAG_ST, "video/mp4", "xcstamp",
     "UPDATE-TN: Unlinked streamnail '%s'\n", "UPDATE-TN: Removed streamnail '%s'\n",
     "UPDATE-PV: Found a streamnail %s: '%s'\n", "UPDATE-PV: Renamed streamnail '%s' -> '%s'\n",
     "UPDATE-PV: Copied streamnail '%s' -> '%s'\n", nullptr},
};

// Null tells openMetadataFileStreamFor that the kind has no derived file, and so is never opened
// for writing as one.
const Derived* derivedOf(int kind) {
    for (const Derived& d : kDerived) {
        if (d.kind == kind) return &d;
    }
    return nullptr;
}

// Plain ASCII ranges, independent of the locale. A slash is not among them, so an id that passes
// adds no path level of its own.
bool isIdCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.';
}

// The derived-file prefix of `id` ("...___", below the base folder) in *out; false when the id
// names no derived files or the path would not fit the 1024 bytes every caller allows.
bool derivedPrefix(KTVFSFSDB* db, const char* id, bool create, std::string* out) {
    if (!KTVFSFSDBMetadata__isDerivableID(id)) return false;
    char prefix[1024];
    if (db->getTNPathPrefix(prefix, sizeof prefix, id, create) < 0) return false;
    *out = prefix;
    return true;
}

// Removes the empty folders of a derived-file path upward, from the file's own folder to the
// first level below ".xjdata/tn" (never that folder itself), until one still holds something.
void removeEmptyDerivedFolders(KTVFSFSDB* db, std::string path) {
    static const char kRoot[] = ".xjdata/tn/";
    const size_t rootLength = sizeof kRoot - 1;
    // A path elsewhere is left alone, so the climb cannot start among the user's own folders.
    if (path.compare(0, rootLength, kRoot) != 0) return;
    // What follows the last slash is dropped first, so both a file path and a bare prefix will do.
    // With ".xjdata/tn/ab/cd/x" the slash at 16 gives ".xjdata/tn/ab/cd", the one at 13 gives
    // ".xjdata/tn/ab", and the one at 10 is not above the root length of 11, which ends the loop.
    for (size_t slash; (slash = path.rfind('/')) != std::string::npos && slash > rootLength;) {
        path.resize(slash);
        // A folder that could not be removed still sits in its parents, so trying them would be
        // pointless.
        if (db->osRmdir(path.c_str(), false) != 0) break;
    }
}

using KTVFSFSDBInt::recordOf;

// The folders below ".xjdata" whose contents the catalogue's virtual folders own.
const char* const kIndexFolders[] = {"pdate", "vdate", "malbum", "martist", "malbumuid", "mgenre"};

// Links followed on this thread right now, and folders taking their children's thumbnails: a
// chain or cycle of links, or rows naming their own ancestors, end at a fixed depth.
thread_local int t_linkDepth = 0;
thread_local int t_stealDepth = 0;
// Deletions of links nested in one another: deleting a link looks in turn for links to that link.
thread_local int t_unlinkDepth = 0;

// Counts a level up for the life of a scope, so that each early return counts it down again. Users
// test the limit before making the guard, so a refused call leaves the counter as it was.
struct DepthGuard {
    explicit DepthGuard(int* depth) : depth_(depth) { ++*depth_; }
    ~DepthGuard() { --*depth_; }
    int* depth_;
};

}  // namespace

// An allocation failure comes back as ZR_ENOMEM with *out null instead of an exception. On success
// the caller gets the new object and has to release it.
int KTVFSFSDBMetadataFileStreamInfo__new(KTVFSFSDBMetadataFileStreamInfo** out, int kind,
                                         const char* mimeType, int64_t size, int64_t mtime,
                                         int64_t ctime) {
    if (!out) return ZR_EINVAL;
    *out = new (std::nothrow) KTVFSFSDBMetadataFileStreamInfo();
    if (!*out) return ZR_ENOMEM;
    (*out)->kind = kind;
    (*out)->setMimeTypeText(mimeType);
    (*out)->size = size;
    (*out)->mtime = mtime;
    (*out)->ctime = ctime;
    return 0;
}

// Accepts 7 to 63 id characters and then looks at the pairs at offsets 0, 2 and 4, none of which
// may be "..". So "ab..cd7" is refused for its second pair, while "a..bcd7" passes because its
// pairs are "a.", ".b" and "cd".
bool KTVFSFSDBMetadata__isDerivableID(const char* id) {
    if (!id) return false;
    // The count stops at 64, so an overlong or unterminated id reads as 64 and fails the upper
    // limit without being scanned further. The lower limit of 7 keeps the pair checks below inside
    // the string.
    size_t n = strnlen(id, 64);
    if (n < 7 || n > 63) return false;
    for (size_t i = 0; i < n; ++i) {
        if (!isIdCharacter(id[i])) return false;
    }
    for (size_t level = 0; level < 3; ++level) {
        if (id[2 * level] == '.' && id[2 * level + 1] == '.') return false;
    }
    return true;
}

// ---- Derived files ----

KTRef<KTVFSResource>* KTVFSFSDBMetadata::resourceOf(int kind) {
    // Hands out the address of the member itself, so that callers can fill, share or drop the
    // resource in place. Kinds without a derived file give null.
    switch (kind) {
        case KTVFS_RES_TN:
            return &thumbnail_;
        case KTVFS_RES_PV:
            return &preview_;
        case KTVFS_RES_ST:
            return &stream_;
        default:
            return nullptr;
    }
}

// An unknown kind, no held resource and an empty location all give null, which a rename or copy in
// updateTN takes as nothing to move.
const char* KTVFSFSDBMetadata::getResourcePath(int kind) {
    KTRef<KTVFSResource>* held = resourceOf(kind);
    if (!held || !*held) return nullptr;
    const char* location = (*held)->getLocation();
    return location && *location ? location : nullptr;
}

// Runs one mode over the three derived kinds, keeping files, held resources and the bits of
// f_dbflags in step. Paths are built from the id of `other` when it is given, otherwise from the
// own id. The mode constants must keep their order, with REMOVE lowest and RENAME and COPY
// highest, since both the range check and the folder creation below compare them by size.
int KTVFSFSDBMetadata::updateTN(int mode, KTVFSFSDBMetadata* other) {
    if (mode < KTVFSFSDB_TN_REMOVE || mode > KTVFSFSDB_TN_COPY) return ZR_EINVAL;
    if ((mode == KTVFSFSDB_TN_RENAME || mode == KTVFSFSDB_TN_COPY) && !other) return ZR_EINVAL;
    const char* own = str(id_);
    const char* id = other ? str(other->id_) : own;
    // Id "0" is the shared folder, which has no derived files, so there is nothing to do and no
    // error. A call that passes a different record as `other` still goes on.
    if (strcmp(own, "0") == 0 && (!other || strcmp(id, "0") == 0)) return 0;
    if (!*own || !*id) {
        zrlog__print(kTag, ZRLOG_WARNING,
                     "Couldn't updateTN because metadata for %s lacks id!!!!!\n",
                     hasPath_ ? path_.c_str() : str(name_));
        return ZR_EINVAL;
    }
    // A derived resource has no derived files of its own.
    if (!isRegularObject() && !other) return 0;
    // Flags that were loaded or set before are taken at their word. Otherwise a refresh works them
    // out from the disk.
    const bool known = (present_ & KTVFSFSDB_COL_DBFLAGS) != 0;
    int64_t flags = dbflags_;
    std::string prefix;
    // A refresh of known flags that name no derived file, on a record holding none (the record
    // of every plain download), has no file to look at and no resource to make or drop.
    const bool nothingToRefresh =
        mode == KTVFSFSDB_TN_REFRESH && known &&
        !(flags & (KTVFSFSDB_DBFLAG_TN | KTVFSFSDB_DBFLAG_PV | KTVFSFSDB_DBFLAG_ST)) &&
        !thumbnail_ && !preview_ && !stream_;
    // The other record's folders are made: a rename or copy into a missing folder would fail.
    if (!nothingToRefresh && derivedPrefix(db_.get(), id, mode >= KTVFSFSDB_TN_RENAME, &prefix)) {
        // The three files share one folder: when it is missing (most objects), one look suffices;
        // a scan of a share without derived files knows it is missing.
        KTVFSFSDBScanRows* scan = KTVFSFSDBScanRows::current(db_.get());
        // -1 means not looked at yet, 0 missing and 1 present. The value outlives one round of the
        // loop, so the folder is looked up at most once for the three kinds.
        int folderState = scan && scan->noDerivedFiles() ? 0 : -1;
        for (const Derived& d : kDerived) {
            KTRef<KTVFSResource>& held = *resourceOf(d.kind);
            const std::string path = prefix + d.suffix;
            switch (mode) {
                case KTVFSFSDB_TN_REMOVE:
                    // Tried whatever the flags say, so a file that f_dbflags does not claim goes
                    // too. A failed unlink is not an error here, as the file is often not there at
                    // all.
                    if (db_->osUnlink(path.c_str()) == 0)
                        zrlog__print(kTag, ZRLOG_VERBOSE3, d.unlinked, path.c_str());
                    if (held) {
                        zrlog__print(kTag, ZRLOG_VERBOSE3, d.removed, str(id_));
                        held.reset();
                    }
                    flags &= ~d.bit;
                    break;
                case KTVFSFSDB_TN_REFRESH: {
                    if (!known) {
                        if (folderState < 0) {
                            // The prefix ends in the start of a file name, so cutting at the last
                            // slash leaves the shared folder.
                            std::string folder = prefix.substr(0, prefix.rfind('/'));
                            folderState = db_->osStat(folder.c_str(), nullptr) == 0 ? 1 : 0;
                        }
                        KTFile_stat_s st;
                        // An empty file counts as missing. With a 5000-byte thumbnail, a 0-byte
                        // preview and no streamnail, the thumbnail's bit alone ends up set.
                        if (folderState == 1 && db_->osStat(path.c_str(), &st) == 0 &&
                            st.size > 0) {
                            flags |= d.bit;
                        } else {
                            flags &= ~d.bit;
                        }
                    }
                    // Brings the held resource in line with the bit: a set bit without a resource
                    // makes one, a resource without its bit is dropped. If making it fails the bit
                    // stays, so a later refresh can try again.
                    if ((flags & d.bit) && !held) {
                        KTVFSResource* made = nullptr;
                        if (KTVFSResource__new(&made, d.mimeType, path.c_str()) == 0) {
                            held.reset(made);
                            zrlog__print(kTag, ZRLOG_VERBOSE4, d.found, id, path.c_str());
                        }
                    } else if (!(flags & d.bit) && held) {
                        held.reset();
                    }
                    break;
                }
                case KTVFSFSDB_TN_RENAME: {
                    const char* from = getResourcePath(d.kind);
                    // Leaves the switch, not the loop: a kind without a file, or one that will not
                    // move, does not keep the others from moving.
                    if (!from || db_->osRename(from, path.c_str()) != 0) break;
                    // The value has to match the name in d.stamp: the streamnail goes with
                    // xcstamp_, the two pictures share tnstamp_.
                    int64_t stamp = d.bit == KTVFSFSDB_DBFLAG_ST ? xcstamp_ : tnstamp_;
                    other->setProperty(d.stamp, KTTYPE_INT64, static_cast<const void*>(&stamp));
                    // The other record learns of its new file here, but commitChanges below is
                    // called for this record alone.
                    other->setDBFlags(other->getDBFlags() | d.bit);
                    // Printed before the reset, because `from` was obtained from the resource that
                    // the reset lets go.
                    zrlog__print(kTag, ZRLOG_VERBOSE4, d.renamed, from, path.c_str());
                    held.reset();
                    flags &= ~d.bit;
                    break;
                }
                case KTVFSFSDB_TN_COPY: {
                    // Unlike a rename, a copy keeps this record's resource and bit and hands over
                    // no stamp.
                    const char* from = getResourcePath(d.kind);
                    if (!from || db_->osCopyFile(from, path.c_str()) != 0) break;
                    other->setDBFlags(other->getDBFlags() | d.bit);
                    zrlog__print(kTag, ZRLOG_VERBOSE2, d.copied, from, path.c_str());
                    break;
                }
            }
        }
        // Has to wait for the end of the loop, as the folder cannot be empty while one of the
        // three files is left.
        if (mode == KTVFSFSDB_TN_REMOVE) removeEmptyDerivedFolders(db_.get(), prefix);
    }
    // Written only when the value changes (a new row holds 0 already).
    bool modified = flags != dbflags_;
    dbflags_ = flags;
    // Marked as known even when nothing changed, so the next refresh goes by the flags and spares
    // the disk.
    present_ |= KTVFSFSDB_COL_DBFLAGS;
    // When unknown flags start at 0 and no file is found, the value is still 0 and no write
    // follows.
    if (modified) {
        modified_ |= KTVFSFSDB_COL_DBFLAGS;
        commitChanges();
    }
    if (mode == KTVFSFSDB_TN_REFRESH && (!thumbnail_ || !preview_) &&
        type_ != KTVFSFSDB_TYPE_FILE && type_ != KTVFSFSDB_TYPE_FOLDER &&
        type_ != KTVFSFSDB_TYPE_LINK) {
        // Borrowed pictures set no bit in dbflags_. A later refresh that reaches the loop above
        // therefore finds a resource without its bit, drops it and comes here again, so the folder
        // follows its children as they change.
        stealResources();
    }
    return 0;
}

// A virtual folder without pictures of its own shows those of its first children that have some;
// the resources are shared, not copied.
void KTVFSFSDBMetadata::stealResources() {
    // Two runs may be nested on one thread; a third returns at once and leaves its folder without
    // borrowed pictures.
    if (t_stealDepth >= 2) return;
    DepthGuard guard(&t_stealDepth);
    KTRef<IKTIter> children;
    int rc = iterateChildren(children.put(), 0x9000, nullptr, nullptr, 0, 3);
    if (rc != 0 || !children) {
        zrlog__print(kTag, ZRLOG_WARNING, "Failed to search %s: %d\n", str(id_), rc);
        return;
    }
    // The loop counts to three itself, whatever number of children the iterator would deliver.
    // Skipped children count as looked at.
    for (int looked = 0; looked < 3; ++looked) {
        unsigned tag = KTTYPE_IID_IKTMETADATAFILE;
        void* item = nullptr;
        if (children->getNext(&tag, &item) != 0) break;
        // Adopts the reference that getNext delivered, so each child is released at the end of its
        // round.
        KTRef<IKTMetadataFile> child(static_cast<IKTMetadataFile*>(item));
        KTVFSFSDBMetadata* giver = recordOf(child.get());
        // A link is asked through its target, since the picture belongs to the target. A link that
        // cannot be followed gives null and is skipped below.
        if (giver && giver->type_ == KTVFSFSDB_TYPE_LINK) {
            giver = giver->loadLinkedFile() == 0
                        ? recordOf(static_cast<IKTMetadataFile*>(giver->getLinkedFile()))
                        : nullptr;
        }
        // A private picture is its owner's alone: a folder never shows it to everyone.
        if (!giver || ((giver->present_ & KTVFSFSDB_COL_PRIVATE) && giver->private_ > 0)) continue;
        bool gave = false;
        for (int kind : {KTVFS_RES_TN, KTVFS_RES_PV}) {
            KTRef<KTVFSResource>& mine = *resourceOf(kind);
            KTRef<KTVFSResource>& theirs = *giver->resourceOf(kind);
            // A picture the folder already has is kept: with a thumbnail but no preview, it takes
            // just the preview.
            if (mine || !theirs) continue;
            mine = theirs;
            zrlog__print(kTag, ZRLOG_VERBOSE2, derivedOf(kind)->stole, str(id_), giver->getID(),
                         theirs->getLocation() ? theirs->getLocation() : "");
            gave = true;
        }
        // The first child that gave anything ends the search, so pictures taken in one run come
        // from one child. If that child had a thumbnail but no preview, the folder's missing
        // preview stays missing.
        if (gave) break;
    }
}

// ---- Streams ----

int KTVFSFSDBMetadata::openMetadataFileStream(int kind, unsigned flags, IKTStream** out,
                                              const char* mimetype, const char* options,
                                              IKTMetadataFileStreamInfo** info) {
    // Without a caller, openStreamInt gets null in its place.
    return openMetadataFileStreamFor(kind, flags, out, mimetype, options, info, nullptr);
}

// Live hooks are asked first. After that a derived kind opened for writing gets a new file, the
// primary kind uses this record, and other kinds are looked up by their resource name. All three
// meet in one openStreamInt call, and the bookkeeping for a written file follows it.
int KTVFSFSDBMetadata::openMetadataFileStreamFor(int kind, unsigned flags, IKTStream** out,
                                                 const char* mimetype, const char* options,
                                                 IKTMetadataFileStreamInfo** info,
                                                 const KTRPCCaller* caller) {
    zrlog__print(kTag, ZRLOG_INFO, "OMFS: [%s] %d 0x%x '%s' '%s'\n", str(id_), kind, flags,
                 mimetype ? mimetype : "", options ? options : "");
    if (!out) return ZR_EINVAL;
    if (info) *info = nullptr;
    if (const KTVFSFSDBLiveHooks* live = KTVFSFSDB__liveHooks()) {
        // ZR_EUNSUPP alone means that the hook leaves the request to the code below. Any other
        // answer, a failure included, is final.
        const int rc = live->openResource(db_.get(), this, kind, flags, out, options, info);
        if (rc != ZR_EUNSUPP) return rc;
    }
    // These have no file to open here, so a live hook is the one source that could have served
    // them.
    if (kind == KTVFS_RES_HD ||
        (kind == KTVFS_RES_PRIMARY && getFileType() == KTVFS_TYPE_DIRECTORY))
        return ZR_EUNSUPP;
    const Derived* derived = derivedOf(kind);
    // The flag 0x1000 starts the creation path for derived kinds alone. For other kinds it is
    // passed on to openStreamInt without creating a record here.
    const bool writing = derived && (flags & 0x1000u) != 0;
    KTRef<IKTMetadataFile> object;
    int rc = 0;
    if (writing) {
        rc = db_->createObjectInt(nullptr, this, derived->suffix, KTVFS_TYPE_FILE,
                                  KTVFS_CREATE_RESERVED, nullptr, object.put());
        if (rc == 0 && mimetype && *mimetype) object->setMimeType(mimetype);
    } else if (kind == KTVFS_RES_PRIMARY) {
        // `object` releases what it holds on return, so this record needs an extra reference of
        // its own.
        object = KTRef<IKTMetadataFile>::retain(static_cast<IKTMetadataFile*>(this));
    } else {
        char name[KTVFSFSDB_ID_SIZE + 16];
        rc = getResourceName(kind, name, sizeof name);
        // getResourceName returns the length it needed, so a value at or above the buffer size
        // means a cut name. That becomes an error, as a cut name could match another record. A
        // length that fits is then overwritten by the result of the lookup.
        if (rc >= int(sizeof name)) rc = ZR_ENOSPC;
        if (rc >= 0) rc = db_->getFileByID(nullptr, name, 0, object.put());
    }
    // A lookup that reports success but delivers no object counts as not found.
    if (rc != 0 || !object) return rc != 0 ? rc : ZR_ENOENT;
    rc = db_->openStreamInt(object.get(), flags, options, caller, out);
    if (writing) {
        if (rc != 0) {
            // No empty derived file may stay behind for f_dbflags to claim.
            db_->deleteObject(nullptr, nullptr, object.get(), 0);
            return rc;
        }
        object->commitChanges(0);
        // The bit comes before the refresh, because a refresh of known flags makes the resource
        // from the bit. A look at the disk might find the new file still at 0 bytes and take it
        // for missing.
        setDBFlags(dbflags_ | derived->bit);
        updateTN(KTVFSFSDB_TN_REFRESH, nullptr);
        commitChanges();
    }
    // The description is an extra: if it cannot be made, *info stays null and the open still
    // succeeds.
    if (rc == 0 && info) {
        KTVFSFSDBMetadataFileStreamInfo* made = nullptr;
        if (KTVFSFSDBMetadataFileStreamInfo__new(&made, kind, object->getMimeType(),
                                                 object->getFileSize(), object->getModifiedTime(),
                                                 object->getCreationTime()) == 0) {
            *info = made;
        }
    }
    return rc;
}

// ---- Links ----

int KTVFSFSDBMetadata::loadLinkedFile() {
    // Finds the target once and keeps it in linkedFile_. The id comes from lref_, or, when that is
    // empty, from the URI in the property "linkref". Failures are not remembered, so the next call
    // tries again.
    if (type_ != KTVFSFSDB_TYPE_LINK) return ZR_EUNSUPP;
    if (linkedFile_) return 0;
    // Has to come before lref_ is read, which may not have been loaded from the row yet.
    ensureLoaded();
    std::string target = lref_;
    if (target.empty()) {
        static const char kHolder[] = "KTVFSFSDBMetadata::loadLinkedFile";
        std::string uriText;
        {
            // The block gives the statement and the connection back before the target is looked
            // up, so this call does not hold one connection while the lookup asks for another.
            KTVFSFSDBConn conn(db_.get(), kHolder);
            KTVFSFSDBCachedStmt stmt;
            if (!conn ||
                db_->dbPrepareCached_(
                    kHolder, conn.get(),
                    "SELECT pr_value FROM vfs_property WHERE pr_fileid=? AND pr_key=?", &stmt) != 0)
                return ZR_ENOENT;
            sqlite3_bind_text(stmt.get(), 1, str(id_), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(stmt.get(), 2, "linkref", -1, SQLITE_STATIC);
            if (sqlite3_step(stmt.get()) != SQLITE_ROW) return ZR_ENOENT;
            const unsigned char* value = sqlite3_column_text(stmt.get(), 0);
            // A NULL column must be caught here, since a std::string cannot be built from a null
            // pointer.
            if (!value) return ZR_ENOENT;
            uriText = reinterpret_cast<const char*>(value);
        }
        zrlog__print(kTag, ZRLOG_INFO, "[%p] LINK: '%s' ==> '%s'\n", static_cast<void*>(this),
                     str(id_), uriText.c_str());
        KTQBURI* uri = nullptr;
        if (KTQBURI__newFromString(&uri, uriText.c_str()) != 0) return ZR_ENOENT;
        KTRef<KTQBURI> held(uri);
        if (!uri->getFileID() || !*uri->getFileID()) return ZR_ENOENT;
        target = uri->getFileID();
    }
    // A link to itself would otherwise load and hold its own record as target.
    if (target == str(id_)) return ZR_ENOENT;
    // Counts lookups that run inside one another on this thread. The guard ends with this call, so
    // links followed one after the other do not add up.
    if (t_linkDepth >= KTVFSFSDB_LINK_DEPTH) {
        zrlog__print(kTag, ZRLOG_WARNING, "[%p] LINK: '%s' ==> '%s': too many links in a row\n",
                     static_cast<void*>(this), str(id_), target.c_str());
        return ZR_ENOENT;
    }
    DepthGuard guard(&t_linkDepth);
    KTRef<IKTMetadataFile> found;
    if (db_->getFileByID(nullptr, target.c_str(), 0, found.put()) != 0 || !found) return ZR_ENOENT;
    KTVFSFSDBMetadata* record = recordOf(found.get());
    if (!record) return ZR_ENOENT;
    // `found` gives up its reference on return; this second one keeps the target alive as long as
    // the link record holds it.
    linkedFile_ = KTRef<KTVFSMetadata>::retain(record);
    return 0;
}

// ---- The record "file" ----

KTRPCFieldText KTVFSFSDBMetadata::fieldText(int index, KTRPCTextScratch* scratch) {
    // A link is its target under its own name, id and title.
    if (type_ == KTVFSFSDB_TYPE_LINK && loadLinkedFile() == 0 && linkedFile_ && index != 0 &&
        index != 1 && index != 12 && index != 25) {
        return linkedFile_->fieldText(index, scratch);
    }
    // A link whose target cannot be loaded also ends here and shows its own values.
    return ownFieldText(index, scratch);
}

// The local path and the three fields after it are built from the base folder; other fields come
// from the base class. A picture or streamnail that is not held falls through to the base class as
// well.
KTRPCFieldText KTVFSFSDBMetadata::ownFieldText(int index, KTRPCTextScratch* scratch) {
    if (index == KTVFSFILE_FIELD_LOCALPATH) {
        if (!hasPath_) return {nullptr, ZR_ENOENT};
        return scratch->join(db_->getBasePath(), "/", path_.c_str());
    }
    if (index > KTVFSFILE_FIELD_LOCALPATH && index <= KTVFSFILE_FIELD_LOCALPATH + 3) {
        // The order must match the three fields after the local path: field
        // KTVFSFILE_FIELD_LOCALPATH + 2 gives index 1, the preview.
        static const int kKinds[] = {KTVFS_RES_TN, KTVFS_RES_PV, KTVFS_RES_ST};
        const char* path = getResourcePath(kKinds[index - KTVFSFILE_FIELD_LOCALPATH - 1]);
        if (path) return scratch->join(db_->getBasePath(), "/", path);
    }
    // No reader is known here, so stream mode 2 does not apply yet. getRPCFieldTexts passes the
    // text through streamText again with the reader.
    return streamText(index, KTVFSMetadata::fieldText(index, scratch), nullptr);
}

KTRPCFieldText KTVFSFSDBMetadata::streamText(int index, KTRPCFieldText text,
                                             const KTRPCCaller* reader) {
    // A length of 0 or below is an empty text or an error code, and goes back unchanged.
    if ((index != 18 && index != 19) || text.length <= 0) return text;
    // "livestream" and "flvstream": the stream mode says who may stream.
    IKTVFSFSDBHooks* hooks = db_->getHooks();
    // Mode 0 withholds the text from everyone and mode 2 from readers on the LAN. Other modes pass
    // it on, as does a catalogue without hooks, which counts as mode 1.
    switch (hooks ? hooks->getStreamMode(db_.get()) : 1) {
        case 0:
            return {nullptr, ZR_ENOENT};
        case 2: {
            if (!reader) return text;
            // A value of 0 or more was settled earlier and is used as it is; a negative one means
            // the peer has to be examined now. A result of exactly 1 withholds the text.
            const int lan = reader->lan >= 0 ? reader->lan : KTRPC__isLANPeer(reader->client, 0, 3);
            return lan == 1 ? KTRPCFieldText{nullptr, ZR_ENOENT} : text;
        }
        default:
            return text;
    }
}

// Fills texts[i] for string fields alone; entries of other types are not written here. The two
// stream fields are filtered last, once their texts exist, because that is where the reader
// counts.
bool KTVFSFSDBMetadata::getRPCFieldTexts(const KTRPCField* fields, int count, KTRPCFieldText* texts,
                                         KTRPCTextScratch* scratch, const KTRPCCaller* reader) {
    if (type_ == KTVFSFSDB_TYPE_LINK) {
        // Field by field, since a link mixes its own texts with those of its target and the single
        // base call cannot do that.
        for (int i = 0; i < count; ++i) {
            if (fields[i].kttype == KTTYPE_STRING) texts[i] = fieldText(i, scratch);
        }
        for (int i : {18, 19}) {
            if (i < count && fields[i].kttype == KTTYPE_STRING)
                texts[i] = streamText(i, texts[i], reader);
        }
        return true;
    }
    // Most records: the base's texts in one call, then what this class changes.
    const int shared = count < KTVFSFILE_FIELD_LOCALPATH ? count : KTVFSFILE_FIELD_LOCALPATH;
    // Stops before the local path, whose texts the base class does not build. When fewer fields
    // are asked for, `shared` equals `count` and the last loop does nothing.
    baseFieldTexts(fields, shared, texts, scratch);
    for (int i : {18, 19}) {
        if (i < shared && fields[i].kttype == KTTYPE_STRING)
            texts[i] = streamText(i, texts[i], reader);
    }
    for (int i = shared; i < count; ++i) {
        if (fields[i].kttype == KTTYPE_STRING) texts[i] = ownFieldText(i, scratch);
    }
    return true;
}

int KTVFSFSDBMetadata::newPropertiesMap(KTMap** out) {
    *out = nullptr;
    // A set listedProperties_ forces a reload even though properties are there. It is cleared
    // first, so the next call uses what this one loaded, and the hooks below are asked again just
    // when there was a reload.
    if (!propertiesLoaded_ || listedProperties_) {
        listedProperties_ = false;
        loadProperties();
        if (IKTVFSFSDBHooks* hooks = db_->getHooks()) {
            int tasks = hooks->getAutoTaskFlags(db_.get(), this);
            if (tasks) {
                zrlog__print(kTag, ZRLOG_VERBOSE,
                             " -- PRIORITIZING METADATA FOR USER API: '%s' 0x%x\n", str(id_),
                             tasks);
                hooks->addFileTasks(db_.get(), this, unsigned(tasks) | 0x500u);
            }
        }
    }
    // No properties is reported as ZR_ENOENT with *out null, not as an empty map.
    if (properties_.empty()) return ZR_ENOENT;
    // Held until the end, so that a failed insertion frees the half-filled map. On success the
    // release hands it to the caller, who may add to it without touching properties_.
    KTRef<KTMap> map(KTMap__new(nullptr, 16, 16, nullptr));
    if (!map) return ZR_ENOMEM;
    for (const auto& [key, entry] : properties_) {
        int rc = map->setStringAtKey(key.c_str(), entry.value.c_str(), 0);
        if (rc != 0) return rc;
    }
    *out = map.release();
    return 0;
}

// The query goes from links to their parents: f1 is a row whose f_lref names this image, f0 the
// parent of that row, kept if its type is 22. If a link L with f_lref X lies in P, and P has type
// 22, then the faces of X include P. An image without faces gives an empty iterator and success.
int KTVFSFSDBMetadata::newFacesIterator(IKTIter** out) {
    static const char kHolder[] = "KTVFSFSDBMetadata::getSerializableObjectField";
    // clang-format off
    static const char kFaces[] = "SELECT f0.f_fileid, f0.f_type, f0.f_parentid, f0.f_mtype, f0.f_name, f0.f_path, f0.f_creation, f0.f_tnstamp, f0.f_origtime, f0.f_mdstamp, f0.f_xcstamp, f0.f_streamtype, f0.f_origin, f0.f_latitude, f0.f_longitude, f0.f_ownerid, f0.f_dbctime, f0.f_dbmtime, f0.f_description, f0.f_private, f0.f_favorite, f0.f_importance, f0.f_childcount, f0.f_modtime, f0.f_dbflags, f0.f_dbsize, f0.f_lref FROM vfs_files AS f0 INNER JOIN vfs_files AS f1 ON f0.f_fileid=f1.f_parentid WHERE f1.f_lref=? and f0.f_type=?";
    // clang-format on
    *out = nullptr;
    KTRef<KTListIterator> list(
        new KTListIterator(nullptr, KTTYPE_IID_IKTMETADATAFILE, KTLISTITER_OWNLIST, "face"));
    KTVFSFSDBConn conn(db_.get(), kHolder);
    if (!conn) return ZR_ENOCONN;
    // Kept prepared: every image record of a listing answer asks for its faces.
    KTVFSFSDBCachedStmt stmt;
    if (db_->dbPrepareCached_(kHolder, conn.get(), kFaces, &stmt) != 0) return ZR_EUNSPEC;
    sqlite3_bind_text(stmt.get(), 1, str(id_), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(stmt.get(), 2, 22);
    while (sqlite3_step(stmt.get()) == SQLITE_ROW) {
        KTVFSFSDBMetadata* face = nullptr;
        int rc = 0;
        KTVFSFSDBMetadata__newByID(&face, db_.get(), nullptr, nullptr, nullptr, nullptr, stmt.get(),
                                   nullptr, &rc, true);
        KTRef<KTVFSFSDBMetadata> held(face);
        // A row that cannot be made into a record is left out, and the rest of the list still
        // stands.
        if (face && rc == 0) list->append(static_cast<IKTMetadataFile*>(face));
    }
    *out = list.release();
    return 0;
}

// For a link the target answers first, and the link's own answer is used when the target has none.
// Properties are the exception: the target's map is extended with "linkref", so the receiver can
// still tell that this is a link.
int KTVFSFSDBMetadata::getSerializableObjectField(int index, unsigned* kttype, void** value) {
    if (type_ == KTVFSFSDB_TYPE_LINK && loadLinkedFile() == 0) {
        KTVFSFSDBMetadata* target = recordOf(static_cast<IKTMetadataFile*>(linkedFile_.get()));
        if (target && index == KTVFSFILE_FIELD_PROPERTIES) {
            KTMap* raw = nullptr;
            if (target->newPropertiesMap(&raw) == 0) {
                KTRef<KTMap> map(raw);
                std::string linkref;
                unsigned type = KTTYPE_STRING;
                const char* text = nullptr;
                if (!lref_.empty()) {
                    int n = KTVFS__formatField(nullptr, 0, "xxjqb://%s:%s:%s", db_->getDeviceID(),
                                               db_->getVFSID(), lref_.c_str());
                    // A negative length becomes a buffer of one zero byte, hence an empty linkref,
                    // which is then not put into the map.
                    std::vector<char> uri(size_t(n > 0 ? n : 0) + 1);
                    KTVFS__formatField(uri.data(), int(uri.size()), "xxjqb://%s:%s:%s",
                                       db_->getDeviceID(), db_->getVFSID(), lref_.c_str());
                    linkref = uri.data();
                } else if (getProperty("linkref", &type, &text) == 0 && text) {
                    linkref = text;
                }
                if (!linkref.empty()) map->setStringAtKey("linkref", linkref.c_str(), 0);
                return KTRPCSerializable__getObjectField(
                    kttype, value, static_cast<IKTMap*>(map.get()), KTTYPE_IID_IKTMAP);
            }
        } else if (target && target->getSerializableObjectField(index, kttype, value) == 0) {
            return 0;
        }
    }
    switch (index) {
        case KTVFSFILE_FIELD_PROPERTIES: {
            KTMap* raw = nullptr;
            int rc = newPropertiesMap(&raw);
            if (rc != 0) return rc;
            KTRef<KTMap> map(raw);
            return KTRPCSerializable__getObjectField(kttype, value, static_cast<IKTMap*>(map.get()),
                                                     KTTYPE_IID_IKTMAP);
        }
        case KTVFSFILE_FIELD_FACES: {
            const char* mime = getMimeType();
            // Spares other records the query for faces. A link does not get past this test either;
            // its faces come from the target above.
            if (type_ != KTVFSFSDB_TYPE_FILE || !mime || strncmp(mime, "image/", 6) != 0)
                return ZR_ENOENT;
            KTRef<IKTIter> faces;
            int rc = newFacesIterator(faces.put());
            if (rc != 0) return rc;
            return KTRPCSerializable__getObjectField(kttype, value, faces.get(),
                                                     KTTYPE_IID_IKTITER);
        }
        default:
            return ZR_ENOENT;
    }
}

// ---- Deletion ----

bool KTVFSFSDBMetadata::mayRemoveOnDisk() {
    // Reduces the path to its real parts and decides from those, so "./photos//a.jpg" is judged as
    // "photos/a.jpg". A ".." anywhere refuses the path, as the remaining parts would no longer say
    // where it leads.
    std::vector<std::string> parts;
    // With "<=" an empty path or one ending in a slash has a last, empty part, which is dropped
    // like other empty ones.
    for (size_t at = 0; at <= path_.size();) {
        size_t end = path_.find('/', at);
        if (end == std::string::npos) end = path_.size();
        std::string part = path_.substr(at, end - at);
        if (part == "..") return false;
        if (!part.empty() && part != ".") parts.push_back(part);
        at = end + 1;
    }
    if (parts.empty()) return false;  // the shared folder itself
    if (parts[0] != kDataFolder) return true;
    // The data folder and its direct entries, such as the whole "tn" folder, may not be deleted
    // through a record.
    if (parts.size() < 3) return false;
    // Derived resources may go from "tn" and nowhere else in the data folder; regular records may
    // go from the index folders but not from "tn".
    if (!isRegularObject()) return parts[1] == "tn";
    for (const char* folder : kIndexFolders) {
        if (parts[1] == folder) return true;
    }
    return false;
}

// The order is disk, derived files, row, then whatever referred to the row. With dbOnly the
// object's own file or folder stays on disk. A derived resource leaves early, because it has no
// row and just its owner's flags need care.
int KTVFSFSDBMetadata::deleteMetadataImpl(unsigned flags, bool dbOnly) {
    const std::string id = str(id_);
    if (id.empty() || id == "0" || (hasPath_ && path_ == ".")) {
        zrlog__print(kTag, ZRLOG_ERROR, "Refusing to delete the shared folder itself ('%s')\n",
                     id.c_str());
        return ZR_EINVAL;
    }
    // The row tells the type and origin (a derived resource has none).
    if (isRegularObject()) ensureLoaded();
    const bool folder = (stat_.mode & KTFILE_MODE_DIR) || type_ == KTVFSFSDB_TYPE_FOLDER;
    int result = 0;
    if (!dbOnly && hasPath_) {
        if (!mayRemoveOnDisk()) {
            zrlog__print(kTag, ZRLOG_ERROR, "Refusing to delete '%s': the catalogue's own data\n",
                         path_.c_str());
            return ZR_EACCES;
        }
        // Exact names only: '*' is a name character, never a pattern.
        result = folder ? db_->osRmdir(path_.c_str(), (flags & 0x1000000) != 0)
                        : db_->osUnlink(path_.c_str());
        // A file that is already gone must not keep its row alive.
        if (result == ZR_ENOENT) result = 0;
        // The row stays when the disk refuses, so the catalogue goes on showing what still exists.
        if (result != 0) return result;
    }
    // A derived resource has no row: its file goes, and its owner stops claiming it.
    if (!isRegularObject()) {
        if (hasPath_ && !dbOnly) removeEmptyDerivedFolders(db_.get(), path_);
        KTRef<IKTMetadataFile> found;
        KTVFSFSDBMetadata* owner = nullptr;
        // A derived id carries six characters in front of the id of its owner, so the owner's id
        // starts at offset 6.
        if (db_->getFileByID(nullptr, id.c_str() + 6, 0, found.put()) == 0)
            owner = recordOf(found.get());
        int64_t bit = derivedOf(KTVFSFSDBMetadata__resourceKind(id.c_str()))->bit;
        if (owner && (owner->getDBFlags() & bit) && !dbOnly) {
            owner->setDBFlags(owner->getDBFlags() & ~bit);
            // With the bit cleared, the refresh drops the resource the owner still holds for the
            // deleted file.
            owner->updateTN(KTVFSFSDB_TN_REFRESH, nullptr);
            owner->commitChanges();
        }
        return result;
    }
    // Copied now, because present_ is cleared below and the origin is needed at the very end.
    const std::string origin = (present_ & KTVFSFSDB_COL_ORIGIN) ? str(origin_) : "";
    // Done while the row exists, since clearing the flags may commit a change to it.
    updateTN(KTVFSFSDB_TN_REMOVE, nullptr);

    static const char kHolder[] = "KTVFSFSDB::dbExecute";
    bool removed = false;
    // The row and its place in a date folder's count go in one transaction.
    KTVFSFSDBWrite txn(db_.get(), kHolder);
    // Asked for before the DELETE, while the stored row can still be read.
    const std::string member = KTVFSFSDB__storedDateMember(db_.get(), id.c_str());
    {
        // The block ends the statement and returns the connection before the commit.
        KTVFSFSDBConn conn(db_.get(), kHolder);
        KTVFSFSDBStmt stmt;
        if (conn && db_->dbPrepare_(kHolder, conn.get(), "DELETE FROM vfs_files WHERE f_fileid=?",
                                    &stmt) == 0) {
            sqlite3_bind_text(stmt.get(), 1, id.c_str(), -1, SQLITE_TRANSIENT);
            removed = db_->dbStepStmt_(kHolder, stmt.get(), true, conn.get()) == 0;
        }
    }
    // An empty second place means that the object leaves its date folder without entering another.
    if (removed) KTVFSFSDB__moveDateMember(db_.get(), member, "");
    // A failed commit undoes the DELETE as well, so `removed` falls back to false and the clean-up
    // that relies on the missing row is skipped.
    if (txn.commit() != 0) {
        removed = false;
    }
    if (removed) {
        zrlog__print(kTag, ZRLOG_VERBOSE, "[%p] DELETE: '%s':\n", static_cast<void*>(this),
                     id.c_str());
        // The object leaves the music index, and its date folder once that has no member left
        // (the row is gone already, so the folder's search no longer counts it).
        cleanUpMusicIndex(id.c_str());
        // Needs origtime_, which is cleared just below.
        if (present_ & KTVFSFSDB_COL_ORIGTIME) updateDateFolder(origtime_, true, -1);
        tnstamp_ = 0;
        origtime_ = 0;
        // Nothing counts as loaded any more, so later code cannot take the old column values for
        // those of a living row.
        present_ = 0;
        changeParentChildCount(nullptr, -1);
        deleteLinksTo();
    }
    if (!folder) {
        if (IKTVFSFSDBHooks* hooks = db_->getHooks())
            hooks->removeFileTasks(db_.get(), id.c_str(), 0);
    } else if (!dbOnly) {
        // What lies inside a folder is left to the background queue, so this call does not wait
        // for a large tree. Without dbOnly the folder itself is already off the disk by now.
        db_->queueBackgroundDelete(id.c_str());
    }
    // Comes after the DELETE, because the search inside would otherwise still find this record and
    // keep the origin.
    if (!origin.empty()) deleteOriginIfLast(origin);
    return result;
}

// The links that stand for a deleted object go with it: a path id comes back when a file is made
// at the same path, and a link must not then show that other file.
void KTVFSFSDBMetadata::deleteLinksTo() {
    // Each link found is deleted through deleteMetadataImpl, which calls this method for the link
    // in turn. The limit ends chains and cycles of links.
    if (t_unlinkDepth >= KTVFSFSDB_LINK_DEPTH) return;
    DepthGuard guard(&t_unlinkDepth);
    static const char kHolder[] = "KTVFSFSDBMetadata::deleteLinksTo";
    const std::string id = str(id_);
    // The ids are gathered first and the links deleted after the block, so no open SELECT runs
    // over vfs_files while its rows are being removed.
    std::vector<std::string> links;
    {
        KTVFSFSDBConn conn(db_.get(), kHolder);
        if (!conn) return;
        KTVFSFSDBStmt stmt;
        if (db_->dbPrepare_(kHolder, conn.get(),
                            "SELECT f_fileid FROM vfs_files WHERE f_lref=? AND f_type=3",
                            &stmt) == 0) {
            sqlite3_bind_text(stmt.get(), 1, id.c_str(), -1, SQLITE_TRANSIENT);
            while (sqlite3_step(stmt.get()) == SQLITE_ROW) {
                const unsigned char* link = sqlite3_column_text(stmt.get(), 0);
                if (link) links.emplace_back(reinterpret_cast<const char*>(link));
            }
        }
        // Links by URI name the file id last; the URI itself decides.
        KTVFSFSDBStmt byUri;
        // Covers links without f_lref, which the first query cannot find. The negative substr
        // start takes as many characters from the end of the URI as the id has. Both places use
        // ?1, so one bind serves them.
        if (db_->dbPrepare_(kHolder, conn.get(),
                            "SELECT f_fileid, pr_value FROM vfs_files INNER JOIN vfs_property ON "
                            "pr_fileid=f_fileid WHERE f_type=3 AND (f_lref IS NULL OR f_lref='') "
                            "AND pr_key='linkref' AND substr(pr_value, -length(?1))=?1",
                            &byUri) == 0) {
            sqlite3_bind_text(byUri.get(), 1, id.c_str(), -1, SQLITE_TRANSIENT);
            while (sqlite3_step(byUri.get()) == SQLITE_ROW) {
                const unsigned char* link = sqlite3_column_text(byUri.get(), 0);
                const unsigned char* text = sqlite3_column_text(byUri.get(), 1);
                KTQBURI* uri = nullptr;
                if (!link || !text ||
                    KTQBURI__newFromString(&uri, reinterpret_cast<const char*>(text)) != 0)
                    continue;
                KTRef<KTQBURI> held(uri);
                // The match on the ending can be too wide: for the id "abc1" the query also
                // returns a URI whose file id is "zabc1". Comparing the whole file id drops that
                // one.
                if (uri->getFileID() && id == uri->getFileID())
                    links.emplace_back(reinterpret_cast<const char*>(link));
            }
        }
    }
    for (const std::string& link : links) {
        KTRef<IKTMetadataFile> found;
        // A link that has gone in the meantime, perhaps with an earlier one in this list, is
        // passed over.
        if (db_->getFileByIDInt(nullptr, link.c_str(), 0, found.put(), nullptr) != 0) continue;
        KTRef<IKTVFSDBMeta> meta;
        if (meta.query(found.get(), KTTYPE_IID_IKTVFSDBMETA) == 0) {
            zrlog__print(kTag, ZRLOG_VERBOSE, "[%p] DELETE: link '%s' to '%s'\n",
                         static_cast<void*>(this), link.c_str(), id.c_str());
            // With dbOnly set the link's row goes, but nothing is deleted at its path on disk.
            meta->deleteMetadataImpl(0, true);
        }
    }
}

// An origin record lives while files or folders with that origin do. Only a search that finds
// nothing removes it: a failed one keeps it.
void KTVFSFSDBMetadata::deleteOriginIfLast(const std::string& origin) {
    // Builds (type = 0 or type = 1) and origin = value as a tree, searches with it, and deletes
    // the origin record if nothing matches. The row of the deleted object must already be gone
    // when this runs.
    zrlog__print(kTag, ZRLOG_INFO,
                 "Origin left: (type = \"0\" or type = \"1\") and origin = \"%s\"\n",
                 origin.c_str());
    // The origin is a value of the tree, never text inside criteria.
    KTSearchNode *file = nullptr, *folder = nullptr, *either = nullptr, *same = nullptr,
                 *tree = nullptr;
    if (ktsp__newRelation("type", KTSP_OP_EQ, "0", &file) != 0 ||
        ktsp__newRelation("type", KTSP_OP_EQ, "1", &folder) != 0) {
        ktsp__freeTree(file);
        return;
    }
    // From here on the two leaves belong to the joined node, so freeing `either`, and later
    // `tree`, frees everything below it.
    if (ktsp__newLogical(file, KTSP_LOGICAL_OR, folder, &either) != 0) return;
    if (ktsp__newRelation("origin", KTSP_OP_EQ, origin.c_str(), &same) != 0) {
        ktsp__freeTree(either);
        return;
    }
    if (ktsp__newLogical(either, KTSP_LOGICAL_AND, same, &tree) != 0) return;
    int empty = KTVFSFSDB__advSearchTreeIsEmpty(db_.get(), tree);
    ktsp__freeTree(tree);
    // 1 means that nothing was found, 0 that something still has this origin, and a negative value
    // that the search failed. Deleting on anything but 1 could take the record from files that
    // still need it.
    if (empty != 1) {
        if (empty < 0) {
            zrlog__print(kTag, ZRLOG_WARNING, "Keeping the origin record of '%s': %d\n",
                         origin.c_str(), empty);
        }
        return;
    }
    // The record's id is computed from the origin text, so it is found directly, without another
    // search. An origin without such a record needs no further work.
    char originId[KTVFSFSDB_ID_SIZE];
    if (KTVFSFSDBMetadata__makeOriginID(origin.c_str(), originId, sizeof originId) != 0) return;
    KTRef<IKTMetadataFile> record;
    if (db_->getFileByIDInt(nullptr, originId, 0, record.put(), nullptr) == 0 && record)
        record->deleteMetadata(0);
}
